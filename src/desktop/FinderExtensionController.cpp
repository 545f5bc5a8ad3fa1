#include "desktop/FinderExtensionController.h"

#include <string_view>

#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/desktop/SyncDesktopLogic.h"
#include "core/errors/SyncErrors.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/FileInfo.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"

namespace finder_status {

constexpr uint32_t kProgressMask = 0x3FF;
constexpr int kSelectiveSyncBit = 10;
constexpr int kOnDemandBit = 11;
constexpr int kSelectedBit = 12;
constexpr int kAlwaysSelectedBit = 13;
constexpr int kReservedBit = 14;
constexpr int kFolderBit = 15;
constexpr int kParentAlwaysSelectedBit = 16;
// Progress moves in steps of this size, so that a download in flight is not
// announced to every client at each piece.
constexpr uint32_t kProgressStep = 5;

// The folder as the user sees it: its on-demand volume while that is in use,
// else its path.
std::string ShownFolderPath(BaseTransfer& folder, const SyncFilesController* fc) {
    SyncFolder* sync = folder.AsSyncFolder();
    if (sync != nullptr && fc != nullptr && fc->IsFuseFolder()) return sync->GetVirtualFolder();
    return folder.GetPath();
}

// Looks watched entries up by their relative paths; neighbours in path order
// mostly share their folder, which is then found once.
class EntryFinder {
public:
    // Null: a folder whose entries cannot be read now; every lookup fails.
    void Reset(const SyncFilesController* fc) {
        root_ = fc != nullptr ? fc->GetRootEntry() : nullptr;
        delimiter_ = fc != nullptr ? fc->GetDelimiter() : '/';
        haveDir_ = false;
        dirEntry_ = nullptr;
    }

    SyncFileEntry* Find(const std::string& relative) {
        if (root_ == nullptr || relative.empty()) return nullptr;
        const size_t cut = relative.rfind(delimiter_);
        const std::string_view dir =
            cut == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, cut);
        const std::string_view name =
            cut == std::string::npos ? std::string_view(relative) : std::string_view(relative).substr(cut + 1);
        if (!haveDir_ || dir != dir_) {
            dir_.assign(dir);
            dirEntry_ = dir.empty() ? root_ : root_->FindByPath(dir, delimiter_);
            haveDir_ = true;
        }
        const FileEntryArray* children = dirEntry_ != nullptr ? dirEntry_->GetChildrenArray() : nullptr;
        return children != nullptr ? children->Find(name) : nullptr;
    }

private:
    SyncFileEntry* root_ = nullptr;
    char delimiter_ = '/';
    bool haveDir_ = false;
    std::string dir_;
    SyncFileEntry* dirEntry_ = nullptr;
};

bool IsWatchable(const SyncFileEntry& entry) {
    const FileType type = entry.GetType();
    return type == FT_FILE || type == FT_DIRECTORY || type == FT_EMPTY_FILE;
}

// The files controller is locked and initialised.
FinderExtensionController::FileStatus ComputeStatus(const SyncFilesController& fc, const SyncFileEntry& entry) {
    FinderExtensionController::FileStatus status;
    status.selectiveSync = fc.IsSelectiveSync();
    status.onDemand = fc.IsFuseFolder();
    status.selected = entry.IsSelected();
    status.alwaysSelected = entry.IsAlwaysSelectedForDownload(true);
    const SyncFileEntry* parent = entry.GetParentFolder();
    status.parentAlwaysSelected = parent != nullptr && parent->IsAlwaysSelectedForDownload(true);
    status.isFolder = entry.IsFolder();
    status.progress = entry.ExistsOnDisk(true)
                          ? 100
                          : FinderExtensionController::PartialProgress(entry.GetType(), entry.GetSize(),
                                                                       entry.GetHavePieces(), entry.GetTotalPieces());
    return status;
}

}  // namespace finder_status

class FinderExtensionController::WatchTask final : public SyncThreadMessage {
public:
    WatchTask(std::weak_ptr<FinderExtensionController> target, std::string token, std::vector<std::string> paths,
              bool announce)
        : target_(std::move(target)), token_(std::move(token)), paths_(std::move(paths)), announce_(announce) {}

    void Process() override {
        const std::shared_ptr<FinderExtensionController> target = target_.lock();
        if (!target) return;
        CoreLockGuard core;
        target->RunWatch(token_, paths_, announce_);
    }

private:
    std::weak_ptr<FinderExtensionController> target_;
    std::string token_;
    std::vector<std::string> paths_;
    bool announce_;
};

// ---- Status numbers

uint32_t FinderExtensionController::FileStatus::Encode() const {
    using namespace finder_status;
    auto bit = [](bool on, int at) { return on ? uint32_t{1} << at : 0u; };
    return (static_cast<uint32_t>(progress) & kProgressMask) | bit(selectiveSync, kSelectiveSyncBit) |
           bit(onDemand, kOnDemandBit) | bit(selected, kSelectedBit) | bit(alwaysSelected, kAlwaysSelectedBit) |
           bit(reserved, kReservedBit) | bit(isFolder, kFolderBit) |
           bit(parentAlwaysSelected, kParentAlwaysSelectedBit);
}

int32_t FinderExtensionController::PartialProgress(int32_t type, uint64_t size, uint32_t havePieces,
                                                   uint32_t totalPieces) {
    using finder_status::kProgressStep;
    if (type != FT_FILE && type != FT_STREAM) return 0;
    // A file whose content is not hashed yet has no pieces: nothing of it is here.
    if (size == 0 || totalPieces == 0) return 0;
    const uint64_t percent = uint64_t{havePieces} * 100 / totalPieces;
    return static_cast<int32_t>(percent - percent % kProgressStep);
}

// ---- Any thread: start, the maps, the posted watches

FinderExtensionController::~FinderExtensionController() {
    SyncManager::RemoveListener(this);
    std::lock_guard<std::mutex> hold(mutex_);
    callback_ = nullptr;
    watched_.clear();
    observed_.clear();
}

void FinderExtensionController::Start(Callback callback) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        callback_ = std::move(callback);
    }
    SyncManager::AddListener(CoreListener{this, kListenerName});
}

void FinderExtensionController::WatchFiles(const std::string& token, std::vector<std::string> paths) {
    SyncMessageThread::Get().AddMessage(new WatchTask(weak_from_this(), token, std::move(paths), true));
}

void FinderExtensionController::WatchFile(const std::string& token, const std::string& path) {
    SyncMessageThread::Get().AddMessage(new WatchTask(weak_from_this(), token, {path}, false));
}

void FinderExtensionController::ClearWatchedFiles(const std::string& token) {
    std::lock_guard<std::mutex> hold(mutex_);
    watched_[token].clear();
}

FinderExtensionController::StatusList FinderExtensionController::GetUpdatedStatuses(const std::string& token) {
    StatusList out;
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [path, file] : watched_[token]) {
        if (!file.changed) continue;
        out.emplace_back(path, file.status);
        file.changed = false;
    }
    return out;
}

void FinderExtensionController::BeginObserving(const std::string& token, const std::string& folderPath) {
    std::lock_guard<std::mutex> hold(mutex_);
    observed_[token].insert(folderPath);
}

void FinderExtensionController::EndObserving(const std::string& token, const std::string& folderPath) {
    std::lock_guard<std::mutex> hold(mutex_);
    observed_[token].erase(folderPath);
}

void FinderExtensionController::Cleanup(const std::string& token) {
    std::lock_guard<std::mutex> hold(mutex_);
    watched_.erase(token);
    observed_.erase(token);
}

// ---- Core thread: watching, the tick, renames

void FinderExtensionController::RunWatch(const std::string& token, const std::vector<std::string>& paths,
                                         bool announce) {
    for (const std::string& path : paths) WatchPath(token, path);
    if (!announce) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (callback_) callback_(token);
}

void FinderExtensionController::WatchPath(const std::string& token, const std::string& path) {
    BaseTransfer* folder = nullptr;
    SyncFileEntry* entry = nullptr;
    // The folder root has no entry of its own: it watches nothing.
    if (SyncDesktopLogic::GetInstance().FindFolderAndEntry(path, folder, entry) != SE_NO_ERROR) return;
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (!fc || !fc->IsInitialized() || entry == nullptr || !finder_status::IsWatchable(*entry)) return;

    const FileStatus status = finder_status::ComputeStatus(*fc, *entry);
    std::lock_guard<std::mutex> hold(mutex_);
    watched_[token][path] = WatchedFile{fc, entry->GetPath(), status, true};
}

void FinderExtensionController::OnSecondsTick(int64_t /*wallSeconds*/) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [token, files] : watched_) {
        bool announce = false;
        // Files of one folder are neighbours: one lock of its controller
        // serves the run.
        std::weak_ptr<SyncFilesController> lastWeak;
        std::shared_ptr<SyncFilesController> fc;
        finder_status::EntryFinder finder;
        bool first = true;
        for (auto& [path, file] : files) {
            const bool same =
                !first && !lastWeak.owner_before(file.controller) && !file.controller.owner_before(lastWeak);
            if (!same) {
                first = false;
                lastWeak = file.controller;
                fc = file.controller.lock();
                finder.Reset(fc && fc->IsInitialized() ? fc.get() : nullptr);
            }
            const SyncFileEntry* entry = finder.Find(file.relative);
            if (entry == nullptr) continue;
            const FileStatus now = finder_status::ComputeStatus(*fc, *entry);
            if (file.changed || !(now == file.status)) {
                file.status = now;
                file.changed = true;
                announce = true;
            }
        }
        if (announce && callback_) callback_(token);
    }
}

void FinderExtensionController::OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry,
                                                   BaseTransfer* transfer) {
    if (newEntry == nullptr || oldEntry == nullptr || transfer == nullptr) return;
    if (transfer->GetJobKind() != 0) return;
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    const std::string shown = finder_status::ShownFolderPath(*transfer, fc.get());
    const std::string oldPath = shown + "/" + oldEntry->GetPath();
    const std::string newPath = shown + "/" + newEntry->GetPath();
    const SyncFileEntry* parent = newEntry->GetParentFolder();
    const std::string parentPath = parent != nullptr ? shown + "/" + parent->GetPath() : shown;

    const bool live = fc && fc->IsInitialized();
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [token, files] : watched_) {
        files.erase(oldPath);
        if (!live) continue;
        const auto observing = observed_.find(token);
        if (observing == observed_.end() || observing->second.count(parentPath) == 0) continue;
        files[newPath] = WatchedFile{fc, newEntry->GetPath(), finder_status::ComputeStatus(*fc, *newEntry), true};
    }
}
