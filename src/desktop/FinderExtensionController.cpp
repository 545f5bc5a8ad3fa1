/*
 * Keeps for each client token a list of watched files with their last known status, and calls back
 * when a token has news. Watch requests travel as tasks to the message thread, which resolves the
 * paths under the core lock and stores a record for each. The seconds tick recomputes every record
 * and marks the changed ones; GetUpdatedStatuses hands out the marked ones and clears the marks.
 * Renames drop the old path and may add the new one. The maps and the callback are guarded by
 * mutex_, which is taken inside the core lock, not around it.
 */
#include "desktop/FinderExtensionController.h"

#include <string_view>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/services/desktop/SyncDesktopLogic.h"
#include "errors/SyncErrors.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/FileInfo.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"

namespace finder_status {

// The low ten bits hold the progress, 0 to 100; the flags start right above them, so a wider mask
// would run into the first flag.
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
    // The rename handler builds its keys from this path. It must give the same text the client
    // used when it asked to watch, or the old record is not found.
    SyncFolder* sync = folder.AsSyncFolder();
    if (sync != nullptr && fc != nullptr && fc->IsFuseFolder()) return sync->GetVirtualFolder();
    return folder.GetPath();
}

bool IsWatchable(const SyncFileEntry& entry) {
    // Other types are turned away by WatchPath and never get a record.
    const FileType type = entry.GetType();
    return type == FT_FILE || type == FT_DIRECTORY || type == FT_EMPTY_FILE;
}

// What every entry of one files controller shares.
struct FolderFlags {
    bool selectiveSync = false;
    bool onDemand = false;
};

// Read once per run of files in the tick rather than once per file.
FolderFlags FlagsOf(const SyncFilesController& fc) { return FolderFlags{fc.IsSelectiveSync(), fc.IsFuseFolder()}; }

// The files controller is locked and initialised.
FinderExtensionController::FileStatus ComputeStatus(const FolderFlags& folder, const SyncFileEntry& entry,
                                                    bool parentAlwaysSelected) {
    FinderExtensionController::FileStatus status;
    status.selectiveSync = folder.selectiveSync;
    status.onDemand = folder.onDemand;
    status.selected = entry.IsSelected();
    status.alwaysSelected = entry.IsAlwaysSelectedForDownload(true);
    status.parentAlwaysSelected = parentAlwaysSelected;
    status.isFolder = entry.IsFolder();
    // An entry that exists on disk counts as complete without looking at its pieces; only the
    // others get a computed share.
    status.progress = entry.ExistsOnDisk(true)
                          ? 100
                          : FinderExtensionController::PartialProgress(entry.GetType(), entry.GetSize(),
                                                                       entry.GetHavePieces(), entry.GetTotalPieces());
    return status;
}

FinderExtensionController::FileStatus ComputeStatus(const SyncFilesController& fc, const SyncFileEntry& entry) {
    // An entry at the folder's root has no parent, which counts as not always selected.
    const SyncFileEntry* parent = entry.GetParentFolder();
    return ComputeStatus(FlagsOf(fc), entry, parent != nullptr && parent->IsAlwaysSelectedForDownload(true));
}

// The folder part of a relative path whose name begins at nameAt.
std::string_view DirOf(const std::string& relative, uint32_t nameAt) {
    // For "docs/a.txt" the name begins at 5 and the result is "docs"; for "a.txt" it begins at 0
    // and the result is empty. The view points into relative and must not outlive it.
    return std::string_view(relative).substr(0, nameAt == 0 ? 0 : nameAt - 1);
}

// The statuses of one files controller's watched files: neighbours mostly
// share their folder, which is then found once.
class FolderRun {
public:
    // Null: a folder whose entries cannot be read now; nothing is found.
    void Reset(const SyncFilesController* fc) {
        // A null root makes every Compute fail until the next Reset. The pointers kept here are
        // raw, so the caller holds the controller for as long as the run uses it.
        root_ = fc != nullptr ? fc->GetRootEntry() : nullptr;
        delimiter_ = fc != nullptr ? fc->GetDelimiter() : '/';
        flags_ = fc != nullptr ? FlagsOf(*fc) : FolderFlags();
        // Folder ids come from the relative text alone, so "docs" in two shared folders has one
        // id. Without this reset the second would be looked up in the first one's entry.
        haveDir_ = false;
        dirEntry_ = nullptr;
    }

    // The entry at the relative path and its status now; false when there
    // is none. dirId names the folder part of relative (equal ids, equal
    // texts). seen and slot tell where the entry was found last time: the
    // record is read only once the slot of its folder still holds it, so a
    // freed one is never touched, and its name must match, so a new entry
    // made in a freed one's memory is not taken for it.
    bool Compute(const std::string& relative, uint32_t nameAt, uint32_t dirId, const SyncFileEntry*& seen,
                 uint32_t& slot, FinderExtensionController::FileStatus& status) {
        // A path that is empty or ends in its delimiter has no name to look for.
        if (root_ == nullptr || nameAt >= relative.size()) return false;
        const std::string_view name = std::string_view(relative).substr(nameAt);
        if (!haveDir_ || dirId != dirId_) EnterDir(DirOf(relative, nameAt), dirId);
        const FileEntryArray* children = dirEntry_ != nullptr ? dirEntry_->GetChildrenArray() : nullptr;
        if (children == nullptr) return false;
        const SyncFileEntry* entry = nullptr;
        if (seen != nullptr && slot < children->Size() && children->At(slot) == seen && seen->GetName() == name) {
            entry = seen;
        } else {
            // Searched by name only when the remembered slot fails. If the entry moved from slot 7
            // to 8, this finds it once and the next tick hits slot 8 directly.
            const FileEntryArray::Iterator at = children->FindPosition(name);
            if (at.IsEnd()) return false;
            entry = *at;
            seen = entry;
            slot = static_cast<uint32_t>(at.Index());
        }
        status = ComputeStatus(flags_, *entry, parentAlwaysSelected_);
        return true;
    }

private:
    void EnterDir(std::string_view dir, uint32_t dirId) {
        dirId_ = dirId;
        // A folder that is not found is remembered as well, so its other files fail at once
        // without another search.
        haveDir_ = true;
        dirEntry_ = dir.empty() ? root_ : root_->FindByPath(dir, delimiter_);
        // At the root the entries have no parent folder.
        parentAlwaysSelected_ = !dir.empty() && dirEntry_ != nullptr && dirEntry_->IsAlwaysSelectedForDownload(true);
    }

    SyncFileEntry* root_ = nullptr;
    char delimiter_ = '/';
    FolderFlags flags_;
    bool haveDir_ = false;
    uint32_t dirId_ = 0;
    SyncFileEntry* dirEntry_ = nullptr;
    bool parentAlwaysSelected_ = false;
};

}  // namespace finder_status

// Carries a watch request to the message thread. It holds the controller weakly, so a queued task
// neither keeps it alive nor touches it after it is gone.
class FinderExtensionController::WatchTask final : public SyncThreadMessage {
public:
    WatchTask(std::weak_ptr<FinderExtensionController> target, std::string token, std::vector<std::string> paths,
              bool announce)
        : target_(std::move(target)), token_(std::move(token)), paths_(std::move(paths)), announce_(announce) {}

    void Process() override {
        const std::shared_ptr<FinderExtensionController> target = target_.lock();
        if (!target) return;
        // Taken before RunWatch because the entries are read there; mutex_ is locked later, inside
        // it.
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
    // A selected file at 45 percent in a selective sync folder gives 45 + 1024 + 4096 = 5165. A
    // change to any bit position changes what clients read, so both sides must agree on them.
    auto bit = [](bool on, int at) { return on ? uint32_t{1} << at : 0u; };
    return (static_cast<uint32_t>(progress) & kProgressMask) | bit(selectiveSync, kSelectiveSyncBit) |
           bit(onDemand, kOnDemandBit) | bit(selected, kSelectedBit) | bit(alwaysSelected, kAlwaysSelectedBit) |
           bit(reserved, kReservedBit) | bit(isFolder, kFolderBit) |
           bit(parentAlwaysSelected, kParentAlwaysSelectedBit);
}

int32_t FinderExtensionController::PartialProgress(int32_t type, uint64_t size, uint32_t havePieces,
                                                   uint32_t totalPieces) {
    using finder_status::kProgressStep;
    // Folders and other types have no partial progress: absent from disk they show 0.
    if (type != FT_FILE && type != FT_STREAM) return 0;
    // A file whose content is not hashed yet has no pieces: nothing of it is here.
    if (size == 0 || totalPieces == 0) return 0;
    // Widened first, because a 32-bit product would overflow from 42,949,673 pieces on.
    const uint64_t percent = uint64_t{havePieces} * 100 / totalPieces;
    // Rounds down: 2 of 3 pieces is 66 percent and shows as 65, 99 of 100 shows as 95, and only
    // the full count gives 100.
    return static_cast<int32_t>(percent - percent % kProgressStep);
}

// ---- One token's watched files

FinderExtensionController::WatchedFile::WatchedFile(std::weak_ptr<SyncFilesController> controller,
                                                    std::string relative, char delimiter, FileStatus status)
    : controller(std::move(controller)), relative(std::move(relative)), status(status), changed(true) {
    // The parameter of the same name has been moved from, hence the explicit member. In
    // "docs/a.txt" the cut is 4 and the name begins at 5. The record starts out as changed, so the
    // client gets its first status without a real change.
    const size_t cut = this->relative.rfind(delimiter);
    nameAt = cut == std::string::npos ? 0 : static_cast<uint32_t>(cut + 1);
}

void FinderExtensionController::WatchedFiles::Set(const std::string& path, WatchedFile file) {
    const std::string_view dir = finder_status::DirOf(file.relative, file.nameAt);
    // The next id is the number of folder texts known so far: the first gets 0, the second 1, and
    // a known text keeps its own. Erase leaves the ids alone, so none is handed out twice before
    // Clear.
    file.dirId = dirIds_.try_emplace(std::string(dir), static_cast<uint32_t>(dirIds_.size())).first->second;
    const auto [at, added] = index_.try_emplace(path, files_.size());
    if (!added) {
        // Watching a path again replaces its record, which is then marked changed, so the client
        // is told the status once more.
        files_[at->second] = std::move(file);
        return;
    }
    files_.push_back(std::move(file));
    // At every position files_ and paths_ describe the same file, and the index entry holds that
    // position. The stored iterators must survive later inserts, which index_'s container has to
    // guarantee.
    paths_.push_back(at);
}

void FinderExtensionController::WatchedFiles::Erase(const std::string& path) {
    const auto at = index_.find(path);
    if (at == index_.end()) return;
    // The last record takes the place of the erased one.
    const size_t gone = at->second;
    index_.erase(at);
    // With a, b and c at 0, 1 and 2, erasing a moves c to 0 and sets its index entry to 0. When
    // the erased record is itself the last, only the pops are needed. The move may separate files
    // of one folder, which costs the tick extra lookups but not correctness.
    if (gone + 1 != files_.size()) {
        files_[gone] = std::move(files_.back());
        paths_[gone] = paths_.back();
        paths_[gone]->second = gone;
    }
    files_.pop_back();
    paths_.pop_back();
}

void FinderExtensionController::WatchedFiles::Clear() {
    dirIds_.clear();
    files_.clear();
    paths_.clear();
    index_.clear();
}

// ---- Any thread: start, the maps, the posted watches

FinderExtensionController::~FinderExtensionController() {
    // Unregistered first and outside mutex_, which the tick and the rename handler take
    // themselves.
    CoreServices::RemoveListener(this);
    std::lock_guard<std::mutex> hold(mutex_);
    callback_ = nullptr;
    watched_.clear();
    observed_.clear();
}

void FinderExtensionController::Start(Callback callback) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Stored before the listener is added, so the first tick already finds it.
        callback_ = std::move(callback);
    }
    CoreServices::AddListener(CoreListener{this, kListenerName});
}

void FinderExtensionController::WatchFiles(const std::string& token, std::vector<std::string> paths) {
    // Returns at once; the callback comes when all the paths have been handled. weak_from_this
    // needs the object to be owned by a shared_ptr, else the task finds no target and does
    // nothing.
    SyncMessageThread::Get().AddMessage(new WatchTask(weak_from_this(), token, std::move(paths), true));
}

void FinderExtensionController::WatchFile(const std::string& token, const std::string& path) {
    // Makes no callback of its own. The new record is marked changed, so the next tick that can
    // read the file announces it.
    SyncMessageThread::Get().AddMessage(new WatchTask(weak_from_this(), token, {path}, false));
}

void FinderExtensionController::ClearWatchedFiles(const std::string& token) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The token stays known with an empty list, and its observed folders remain; Cleanup removes
    // both.
    watched_[token].Clear();
}

FinderExtensionController::StatusList FinderExtensionController::GetUpdatedStatuses(const std::string& token) {
    StatusList out;
    std::lock_guard<std::mutex> hold(mutex_);
    WatchedFiles& files = watched_[token];
    for (const auto& [path, at] : files.Index()) {
        WatchedFile& file = files.Files()[at];
        if (!file.changed) continue;
        out.emplace_back(path, file.status);
        // Each change is handed out once: a second call with no tick or watch in between returns
        // an empty list.
        file.changed = false;
    }
    return out;
}

void FinderExtensionController::BeginObserving(const std::string& token, const std::string& folderPath) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The rename handler compares this text exactly, so it must be the shown folder path, plus "/"
    // and the relative path for a subfolder, without a slash at the end.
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
    // Locked only after the loop, since WatchPath takes the same non-recursive mutex for each
    // path. The callback runs with it held, so it must not call GetUpdatedStatuses or another
    // locking method on this thread.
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
    // The record keeps the controller weakly, so watching a file does not hold its folder's
    // controller in memory.
    watched_[token].Set(path, WatchedFile(fc, entry->GetPath(), fc->GetDelimiter(), status));
}

void FinderExtensionController::OnSecondsTick(int64_t /*wallSeconds*/) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [token, files] : watched_) {
        bool announce = false;
        // Files of one folder are neighbours: one lock of its controller
        // serves the run.
        std::weak_ptr<SyncFilesController> lastWeak;
        std::shared_ptr<SyncFilesController> fc;
        finder_status::FolderRun run;
        bool first = true;
        for (WatchedFile& file : files.Files()) {
            // Neither weak pointer ordering before the other means the same owner. This needs no
            // lock and still works once the controller has gone.
            const bool same =
                !first && !lastWeak.owner_before(file.controller) && !file.controller.owner_before(lastWeak);
            if (!same) {
                first = false;
                lastWeak = file.controller;
                fc = file.controller.lock();
                // With the controller gone or not ready its files are not found; they keep their
                // last status and are tried again on the next tick.
                run.Reset(fc && fc->IsInitialized() ? fc.get() : nullptr);
            }
            FileStatus now;
            if (!run.Compute(file.relative, file.nameAt, file.dirId, file.seen, file.slot, now)) continue;
            // A record the client has not fetched yet is announced again on each tick, so a missed
            // callback is made good a second later.
            if (file.changed || !(now == file.status)) {
                file.status = now;
                file.changed = true;
                announce = true;
            }
        }
        // One call per token and tick, however many files changed. It also runs under mutex_.
        if (announce && callback_) callback_(token);
    }
}

void FinderExtensionController::OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry,
                                                   BaseTransfer* transfer) {
    if (newEntry == nullptr || oldEntry == nullptr || transfer == nullptr) return;
    if (transfer->GetJobKind() != 0) return;
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    const std::string shown = finder_status::ShownFolderPath(*transfer, fc.get());
    // With the folder shown as "/data" and the entry "a/x" the key is "/data/a/x", the form in
    // which the client asked for it.
    const std::string oldPath = shown + "/" + oldEntry->GetPath();
    const std::string newPath = shown + "/" + newEntry->GetPath();
    const SyncFileEntry* parent = newEntry->GetParentFolder();
    // At the root the parent is the shown folder itself.
    const std::string parentPath = parent != nullptr ? shown + "/" + parent->GetPath() : shown;

    const bool live = fc && fc->IsInitialized();
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [token, files] : watched_) {
        // Done for every token, even when the controller is not ready, since the old path no
        // longer names the file. A path that is not watched is ignored.
        files.Erase(oldPath);
        if (!live) continue;
        const auto observing = observed_.find(token);
        // Only a client that observes the new parent folder gets the new path; for the others the
        // file drops out of the list.
        if (observing == observed_.end() || observing->second.count(parentPath) == 0) continue;
        // The new record is marked changed, so the next tick that finds it makes the callback;
        // none is made here.
        files.Set(newPath, WatchedFile(fc, newEntry->GetPath(), fc->GetDelimiter(),
                                       finder_status::ComputeStatus(*fc, *newEntry)));
    }
}
