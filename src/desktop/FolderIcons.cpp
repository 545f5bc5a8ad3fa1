/*
 * Turns folder notifications and direct requests into gio runs that set or clear a folder's custom
 * icon. A folder update first runs as a core queue operation, which finds the folder and picks its
 * icon under the core lock, and then becomes a job of the icon queue, whose own thread starts gio.
 * SetIcon goes straight to the icon queue. The operations hold that queue weakly, so one that
 * outlives the object does nothing. The constructor pings the metadata service, and no job runs
 * before a reply has come.
 */
#include "desktop/FolderIcons.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "crypto/SyncSecret.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/CoreQueue.h"
#include "desktop/DesktopBus.h"
#include "desktop/DesktopPlatform.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/SyncPlatformApi.h"
#include "util/posix/ChildProcess.h"
#include "util/print/LogPrint.h"

namespace folder_icons {

// Only the front part of the operation's name; UpdateFolder appends "#" and a serial number.
constexpr const char* kUpdateFolderName = "updateIconForFolder";
// gio only talks to the metadata service; one that answers nothing for this
// long is stopped so that the queue goes on.
constexpr int32_t kGioQuietSeconds = 30;

}  // namespace folder_icons

// ---------------------------------------------------------------- icon queue (its own thread)

class FolderIcons::IconQueue {
public:
    IconQueue(std::string gio, std::string iconFolder)
        : gio_(std::move(gio)), iconFolder_(std::move(iconFolder)), worker_([this] { Run(); }) {}
    ~IconQueue() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so that the worker cannot miss it between testing its condition
            // and going to sleep. Clearing the queue leaves the join with at most the one run in
            // progress.
            stopping_ = true;
            waiting_.clear();
        }
        wake_.notify_all();
        worker_.join();
    }
    IconQueue(const IconQueue&) = delete;
    IconQueue& operator=(const IconQueue&) = delete;

    const std::string& IconFolder() const { return iconFolder_; }

    // Any thread.
    void Add(std::optional<std::string> iconFile, std::string path) {
        {
            std::lock_guard lock(mutex_);
            // In kChecking the job is kept for later. After a negative answer it is dropped here,
            // since no worker run would ever take it out again.
            if (state_ == State::kMissing || stopping_) return;
            waiting_.push_back(Job{std::move(iconFile), std::move(path)});
        }
        wake_.notify_all();
    }
    // The loop: whether the metadata service answered. Without it nothing
    // waiting or asked for later runs.
    void SetServiceFound(bool found) {
        {
            std::lock_guard lock(mutex_);
            state_ = found ? State::kReady : State::kMissing;
            if (!found) waiting_.clear();
        }
        wake_.notify_all();
    }

private:
    // Starts as kChecking; SetServiceFound moves it to one of the other two once the ping is
    // settled.
    enum class State { kChecking, kReady, kMissing };
    struct Job {
        // No value means that the attribute is removed, not that a default icon is used.
        std::optional<std::string> iconFile;
        std::string path;
    };

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // A waiting job alone does not start a run: in kChecking the worker sleeps on, and the
            // wake-up from SetServiceFound lets the collected jobs go.
            wake_.wait(lock, [&] { return stopping_ || (state_ == State::kReady && !waiting_.empty()); });
            if (stopping_) return;
            Job job = std::move(waiting_.front());
            waiting_.pop_front();
            // gio runs without the mutex, so that Add and SetServiceFound never wait for a child
            // process. The job was moved out before, so a queue cleared meanwhile does not touch
            // it.
            lock.unlock();
            Apply(job);
            lock.lock();
        }
    }

    void Apply(const Job& job) const {
        struct stat st {};
        // A folder removed with its path: nothing to say.
        if (::stat(job.path.c_str(), &st) != 0) return;
        ProcessRequest request;
        if (job.iconFile) {
            request.arguments = {gio_, "set", job.path, kAttribute, DesktopPlatform::FileUri(*job.iconFile)};
        } else {
            // With -d gio deletes the attribute, so no value follows its name.
            request.arguments = {gio_, "set", "-d", job.path, kAttribute};
        }
        // gio finds the session bus, and through it the metadata service, by the environment it is
        // started with.
        request.environment = PlatformApi::CurrentEnvironment();
        request.timeoutSeconds = folder_icons::kGioQuietSeconds;
        const ProcessResult result = PlatformApi::RunProcess(request);
        if (result.code != 0) LogPrintAlways("[UI] Failed set icon for path: %s", job.path.c_str());
    }

    const std::string gio_;
    const std::string iconFolder_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    State state_ = State::kChecking;
    bool stopping_ = false;
    // Declared last: the thread starts in the initialiser list and uses the mutex, the queue and
    // the state at once, so these must have been built before it.
    std::thread worker_;
};

// ---------------------------------------------------------------- the loop

FolderIcons::FolderIcons(DesktopBus& bus, CoreEventCenter& center, CoreQueue& coreQueue, Tools tools)
    : icons_(std::make_shared<IconQueue>(
          std::move(tools.gio), tools.iconFolder.empty() ? PlatformApi::GetSyncBundle() + "/icons" : tools.iconFolder)),
      coreQueue_(coreQueue) {
    // Added and changed folders take the same way, since the icon is worked out afresh each time.
    // A notification without a folder id is ignored.
    const auto updated = [this](const CoreEventNotification& n) {
        if (n.folderId) UpdateFolder(*n.folderId);
    };
    subscriptions_.emplace_back(center.Observe("TrovelOnSyncFolderAdded", updated));
    subscriptions_.emplace_back(center.Observe("TrovelOnTransferPropertyChanged", updated));
    subscriptions_.emplace_back(center.Observe("TrovelOnTransferRemoved", [this](const CoreEventNotification& n) {
        // The notification names the folder; a name is no path, and taken as
        // one it would reach a folder of the working directory.
        if (n.path && !n.path->empty() && n.path->front() == '/') RemoveIconForPath(*n.path);
    }));
    CheckMetadataService(bus, tools.metadataService);
}

FolderIcons::FolderIcons(DesktopBus& bus, CoreEventCenter& center, CoreQueue& coreQueue)
    : FolderIcons(bus, center, coreQueue, Tools()) {}

// Members go in reverse order of declaration, so the subscriptions end before the icon queue is
// released and no notification can reach a queue that is gone.
FolderIcons::~FolderIcons() = default;

void FolderIcons::CheckMetadataService(DesktopBus& bus, const std::string& service) {
    if (!bus.Connected()) {
        // No session: the shell has said so.
        icons_->SetServiceFound(false);
        return;
    }
    // The bus starts the service for the ping when it can.
    std::weak_ptr<IconQueue> weak = icons_;
    const bool sent = bus.Call(service.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                               [weak, service](sd_bus_message* reply, const sd_bus_error* error) {
                                   // The reply may come after the object has gone; the weak
                                   // reference then gives nothing.
                                   const std::shared_ptr<IconQueue> icons = weak.lock();
                                   if (!icons) return;
                                   if (!reply)
                                       LogPrintAlways(
                                           "[UI] Folder icons are not set: no GIO metadata service "
                                           "(%s, Debian package gvfs) on the session bus: %s",
                                           service.c_str(), error && error->name ? error->name : "");
                                   // A null reply means no service, and the jobs collected since
                                   // the start are dropped with it.
                                   icons->SetServiceFound(reply != nullptr);
                               });
    if (!sent) {
        LogPrintAlways("[UI] Folder icons are not set: the session bus was not asked for %s", service.c_str());
        // Settled here because no ping went out; left in kChecking, the queue would go on
        // collecting jobs that never run.
        icons_->SetServiceFound(false);
    }
}

// ---------------------------------------------------------------- any thread

void FolderIcons::UpdateFolder(uint64_t folderKey) {
    std::weak_ptr<IconQueue> weak = icons_;
    // Every lookup is an operation of its own: the queue keeps one per name.
    const uint64_t serial = nextSerial_.fetch_add(1, std::memory_order_relaxed);
    // The first two calls are named updateIconForFolder#0 and updateIconForFolder#1, so a lookup
    // of one folder does not displace that of another. Relaxed order is enough for the counter, as
    // only the uniqueness of its numbers matters.
    coreQueue_.AddUnique(std::string(folder_icons::kUpdateFolderName) + "#" + std::to_string(serial), false,
                         [weak, folderKey] {
                             // Declared before the core lock guard and so released after it.
                             // Should this be the last reference, the join in ~IconQueue happens
                             // with this guard's lock already given up.
                             const std::shared_ptr<IconQueue> icons = weak.lock();
                             if (!icons) return;
                             CoreLockGuard core;
                             SyncManager* manager = SyncManager::syncManager;
                             if (manager == nullptr) return;
                             // The operation carries the key and not a pointer, because the folder
                             // may be removed before it runs; the lookup then finds nothing.
                             if (BaseTransfer* folder = manager->FindTransferByKey(folderKey, nullptr))
                                 UpdateLocked(folder, icons->IconFolder(), *icons);
                         });
}

void FolderIcons::ForceUpdateFoldersIcons() {
    std::weak_ptr<IconQueue> weak = icons_;
    // One fixed name for every call, unlike UpdateFolder: a single pass covers all folders, so a
    // second one waiting would add nothing.
    coreQueue_.AddUnique(kUpdateAllName, true, [weak] {
        const std::shared_ptr<IconQueue> icons = weak.lock();
        if (!icons) return;
        CoreLockGuard core;
        SyncManager* manager = SyncManager::syncManager;
        if (manager == nullptr) return;
        // The lock is held for the whole pass, but each step only queues a job, so the pass does
        // not wait for gio.
        for (BaseTransfer* folder : manager->GetFolders()) UpdateLocked(folder, icons->IconFolder(), *icons);
    });
}

void FolderIcons::SetIcon(const std::optional<std::string>& iconFile, const std::string& path) {
    icons_->Add(iconFile, path);
}

void FolderIcons::UpdateIconForFolder(BaseTransfer* folder) { UpdateLocked(folder, icons_->IconFolder(), *icons_); }

// ---------------------------------------------------------------- core lock held

void FolderIcons::UpdateLocked(BaseTransfer* folder, const std::string& iconFolder, IconQueue& icons) {
    if (folder == nullptr || folder->IsPendingDeletion()) return;
    const SyncFolder* syncFolder = folder->AsSyncFolder();
    // A transfer that is no SyncFolder passes this test and gets an icon as well.
    if (syncFolder != nullptr && syncFolder->IsServiceFolder()) return;
    const std::shared_ptr<SyncSecret> secret = folder->GetSecret();
    // A folder without a secret counts as read-only and gets RO_folder.svg.
    const bool readWrite = secret != nullptr && secret->IsReadWrite();
    icons.Add(iconFolder + "/" + IconNameForFolder(readWrite), folder->GetPath());
}

// ---------------------------------------------------------------- names

std::string FolderIcons::IconNameForFolder(bool readWrite) {
    return std::string(readWrite ? "RW_" : "RO_") + "folder.svg";
}

std::string FolderIcons::IconPathForFolder(bool readWrite) const {
    return icons_->IconFolder() + "/" + IconNameForFolder(readWrite);
}

std::string FolderIcons::GetFolderIconPath(bool /*readWrite*/) { return std::string(); }
