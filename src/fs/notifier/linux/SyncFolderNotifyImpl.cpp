/*
 * Keeps one inotify stream running over the current set of roots and passes its events to the
 * callback in batches. Root changes only mark the set as changed; Update then replaces the whole
 * stream. The stream's thread appends to a queue under a lock, and a separate dispatch thread
 * swaps that queue out, checks the events against the disk and turns them into change, rename,
 * rescan or attribute notices. A rename half can stay pending across batches until its partner
 * arrives or a batch comes up empty.
 */
#include "fs/notifier/linux/SyncFolderNotifyImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <chrono>
#include <utility>

#include "fs/notifier/linux/InotifyStream.h"
#include "fs/posix/LocalFS.h"
#include "errors/SyncErrors.h"
#include "logging/Log.h"

namespace {

// Indexed by bit position, so the order must follow the flag values: 5 has bits 0 and 2 set and
// prints the first and third names joined by a bar.
constexpr const char* kFlagNames[] = {
    "kFSEventStreamEventFlagMustScanSubDirs",  "kFSEventStreamEventFlagUserDropped",
    "kFSEventStreamEventFlagKernelDropped",    "kFSEventStreamEventFlagEventIdsWrapped",
    "kFSEventStreamEventFlagHistoryDone",      "kFSEventStreamEventFlagRootChanged",
    "kFSEventStreamEventFlagMount",            "kFSEventStreamEventFlagUnmount",
    "kFSEventStreamEventFlagItemCreated",      "kFSEventStreamEventFlagItemRemoved",
    "kFSEventStreamEventFlagItemInodeMetaMod", "kFSEventStreamEventFlagItemRenamed",
    "kFSEventStreamEventFlagItemModified",     "kFSEventStreamEventFlagItemFinderInfoMod",
    "kFSEventStreamEventFlagItemChangeOwner",  "kFSEventStreamEventFlagItemXattrMod",
    "kFSEventStreamEventFlagItemIsFile",       "kFSEventStreamEventFlagItemIsDir",
    "kFSEventStreamEventFlagItemIsSymlink",    "WatchRestarted",
};

constexpr uint32_t kKindFlags = kFolderEventItemIsFile | kFolderEventItemIsDir | kFolderEventItemIsSymlink;
constexpr uint32_t kChangeFlags =
    kFolderEventItemCreated | kFolderEventItemRemoved | kFolderEventItemRenamed | kFolderEventItemModified;
constexpr auto kBatchInterval = std::chrono::milliseconds(1000);

// Renamed plus one kind passes. Renamed together with modified fails, as does a mask with two
// kinds, because a plain rename notice would hide the further change.
bool IsPureRename(uint32_t flags) {
    return (flags & kChangeFlags) == kFolderEventItemRenamed && std::popcount(flags & kKindFlags) == 1;
}

// Whether the item exists under exactly this name and is of a kind the
// flags give.
bool ItemMatches(const std::string& path, uint32_t flags) {
    // lstat looks at a link itself, so a link to a folder matches the symlink flag and not the
    // folder flag.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!LocalFS::IsPathCaseExact(path, nullptr)) return false;
    return ((flags & kFolderEventItemIsFile) && S_ISREG(st.st_mode)) ||
           ((flags & kFolderEventItemIsDir) && S_ISDIR(st.st_mode)) ||
           ((flags & kFolderEventItemIsSymlink) && S_ISLNK(st.st_mode));
}

}  // namespace

std::string FolderEventFlagNames(uint32_t flags) {
    std::string text;
    for (size_t bit = 0; bit < std::size(kFlagNames); ++bit) {
        if (!(flags & (1u << bit))) continue;
        if (!text.empty()) text += " | ";
        text += kFlagNames[bit];
    }
    return text;
}

SyncFolderNotifyImpl::SyncFolderNotifyImpl(SyncFolderNotifyCallback* callback) : SyncFolderNotify(callback) {
    dispatchThread_.Start(DispatchEntry, this);
}

SyncFolderNotifyImpl::~SyncFolderNotifyImpl() {
    {
        // Setting the flag under the sleep lock keeps the dispatch thread from testing it, missing
        // the wake-up and then sleeping out the full interval.
        std::lock_guard<std::mutex> lock(sleepLock_);
        stop_.store(true, std::memory_order_release);
    }
    sleepWake_.notify_all();
    dispatchThread_.Join();
    // With no roots left, RestartStream stops the old stream and returns before it makes a new
    // one.
    roots_.clear();
    RestartStream();
}

void SyncFolderNotifyImpl::AddPath(const std::string& path, bool) {
    // Paths are compared byte by byte: adding the same root twice changes nothing, but a trailing
    // slash makes it a different root.
    if (std::find(roots_.begin(), roots_.end(), path) != roots_.end()) return;
    roots_.push_back(path);
    rootsChanged_ = true;
}

void SyncFolderNotifyImpl::RemovePath(const std::string& path) {
    const auto it = std::find(roots_.begin(), roots_.end(), path);
    if (it == roots_.end()) return;
    roots_.erase(it);
    rootsChanged_ = true;
}

// True only after the stream has published its run loop, which it does once its first walk over
// the roots is done.
bool SyncFolderNotifyImpl::IsWatching(const std::string& path) {
    {
        std::lock_guard<std::recursive_mutex> lock(runLoopLock_);
        if (runLoop_ == nullptr || starting_.load(std::memory_order_acquire)) return false;
    }
    // The roots of the running stream: those added since wait for an Update.
    return std::find(streamRoots_.begin(), streamRoots_.end(), path) != streamRoots_.end();
}

int32_t SyncFolderNotifyImpl::SetConvert83Names(bool) { return 0; }

void SyncFolderNotifyImpl::Update() {
    // A change made while a stream is still starting stays marked, so it takes a later Update call
    // to apply it.
    if (rootsChanged_ && !starting_.load(std::memory_order_acquire)) RestartStream();
}

ErrorInfo SyncFolderNotifyImpl::GetLastError() const {
    std::lock_guard<std::recursive_mutex> lock(runLoopLock_);
    return lastError_;
}

void SyncFolderNotifyImpl::RestartStream() {
    rootsChanged_ = false;
    // Roots watched before and after the restart were unwatched in between.
    std::vector<std::string> carried;
    // Collected before streamRoots_ is cleared. With A and B watched and B and C wanted, only B is
    // carried and reported for a rescan; C is simply new.
    if (stream_) {
        for (const std::string& root : roots_) {
            if (std::find(streamRoots_.begin(), streamRoots_.end(), root) != streamRoots_.end()) {
                carried.push_back(root);
            }
        }
        stream_->Stop();  // joins the run-loop thread after it withdrew
        stream_.reset();
        streamRoots_.clear();
    }
    if (roots_.empty()) return;
    int error = 0;
    std::unique_ptr<InotifyStream> stream = InotifyStream::Create(this, roots_, std::move(carried), &error);
    if (!stream) {
        // Tried again only when the roots change again.
        if (error == EMFILE || error == ENFILE) {
            ErrorInfo info(SE_FS_TOO_MANY_SUBSCRIPTIONS);
            info.system_error = error;
            OnWatchError(info);
        }
        return;
    }
    // Set before the thread starts, since PublishRunLoop clears it on that thread. Set afterwards,
    // it could overwrite that clear, and Update and IsWatching would go on seeing a stream that is
    // starting.
    starting_.store(true, std::memory_order_release);
    if (!stream->Start()) starting_.store(false, std::memory_order_release);
    stream_ = std::move(stream);
    streamRoots_ = roots_;
}

void SyncFolderNotifyImpl::QueueEvents(std::vector<FolderEvent>& events) {
    std::lock_guard<std::recursive_mutex> lock(queueLock_);
    if (queue_.empty()) {
        // An empty queue takes over the whole vector without moving single events; otherwise they
        // are appended, which keeps the order that rename pairing depends on.
        queue_.swap(events);
    } else {
        queue_.insert(queue_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
    // The caller reuses this vector and queues whatever it holds on its next pass, so it must go
    // back empty.
    events.clear();
}

void SyncFolderNotifyImpl::PublishRunLoop(InotifyStream* stream) {
    {
        std::lock_guard<std::recursive_mutex> lock(runLoopLock_);
        runLoop_ = stream;
    }
    // Cleared before the callback runs, so a call to IsWatching or Update from there already finds
    // the stream running.
    starting_.store(false, std::memory_order_release);
    // Told at once, not with the next batch: a folder may hold back its first
    // scan until its root is watched.
    callback_->OnNotifyWatchStarted();
}

void SyncFolderNotifyImpl::WithdrawRunLoop(InotifyStream* stream) {
    std::lock_guard<std::recursive_mutex> lock(runLoopLock_);
    // Only the stream that is still published may clear the pointer.
    if (runLoop_ == stream) runLoop_ = nullptr;
}

void SyncFolderNotifyImpl::OnWatchError(const ErrorInfo& error) {
    std::lock_guard<std::recursive_mutex> lock(runLoopLock_);
    lastError_ = error;
}

void* SyncFolderNotifyImpl::DispatchEntry(void* self) {
    static_cast<SyncFolderNotifyImpl*>(self)->DispatchLoop();
    return nullptr;
}

void SyncFolderNotifyImpl::DispatchLoop() {
    std::vector<FolderEvent> taken;
    while (!stop_.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::recursive_mutex> lock(queueLock_);
            // The lock is held just for the swap, so the stream can go on queueing while callbacks
            // run. The vector handed over is empty because each round ends by clearing it.
            taken.swap(queue_);
        }
        // Begin and end are called on every round, even when no event came in.
        callback_->OnNotifyBatchBegin();
        const bool logging = IsLogMaskEnabled(LOG_MC_EVENTS);
        for (const FolderEvent& event : taken) {
            if (logging) {
                LogPrintMasked(LOG_MC_EVENTS, "SyncFolderNotify: got event for file %s %s", event.path.c_str(),
                               FolderEventFlagNames(event.flags).c_str());
            }
            Dispatch(event);
        }
        // A half left at the end of one batch survives the next if that holds any event; only an
        // empty batch gives it up.
        if (taken.empty() && !pendingRename_.empty()) {
            // The other half never came: the item left the watched tree.
            callback_->OnNotifyFileChange(pendingRename_);
            pendingRename_.clear();
            pendingFlags_ = 0;
        }
        callback_->OnNotifyBatchEnd();
        if (!stop_.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(sleepLock_);
            // The wait ends early only for a stop; new events do not shorten it.
            sleepWake_.wait_for(lock, kBatchInterval, [this] { return stop_.load(std::memory_order_acquire); });
        }
        taken.clear();
    }
}

void SyncFolderNotifyImpl::Dispatch(const FolderEvent& event) {
    const std::string& path = event.path;
    const uint32_t flags = event.flags;
    if (flags & kFolderEventMustScanSubDirs) {
        if (flags & kFolderEventWatchRestarted) callback_->OnNotifyWatchRestarted(path);
        else callback_->OnNotifyEventsLost(path);
        return;
    }
    if (!(flags & (kKindFlags | kFolderEventRootChanged))) {
        ReportAssertFailure(QS_ASSERT_SOURCE("fs/notifier/mac/SyncFolderNotify_osx"), 162, kAssertCode);
        return;
    }
    const bool matches = ItemMatches(path, flags);
    // A source half for a followed by a target half for b, both plain and with b on disk, becomes
    // one rename from a to b. If either half carries another change, both paths are reported as
    // changed instead.
    if ((flags & kFolderEventItemRenamed) && (flags & kFolderEventRenameSource)) {
        // The old half waits for its new half even when something else took
        // its path meanwhile (a swap, a chain of renames in one batch): the
        // item now there is news of its own, not one that stayed.
        if (!pendingRename_.empty()) callback_->OnNotifyFileChange(pendingRename_);
        pendingRename_ = path;
        pendingFlags_ = flags;
    } else if (flags & kFolderEventItemRenamed) {
        if (!pendingRename_.empty()) {
            if (matches) {
                if (IsPureRename(pendingFlags_) && IsPureRename(flags)) {
                    callback_->OnNotifyFileRename(pendingRename_, path);
                } else {
                    callback_->OnNotifyFileChange(pendingRename_);
                    callback_->OnNotifyFileChange(path);
                }
                pendingRename_.clear();
                pendingFlags_ = 0;
            } else {
                // The new name is already gone again, perhaps renamed once more, so it becomes the
                // pending half in turn.
                callback_->OnNotifyFileChange(pendingRename_);
                pendingRename_ = path;
                pendingFlags_ = flags;
            }
        } else if (matches) {
            callback_->OnNotifyFileChange(path);
        } else {
            pendingRename_ = path;
            pendingFlags_ = flags;
        }
    } else if (flags & kFolderEventRootChanged) {
        // An empty new path tells the callback that the root itself has gone.
        callback_->OnNotifyFileRename(path, std::string());
    } else {
        callback_->OnNotifyFileChange(path);
    }
    // Sent in addition to the notice above, and only while the item still exists with the kind the
    // event gave.
    if (matches && (flags & kFolderEventItemXattrMod)) callback_->OnNotifyAttrChange(path);
}
