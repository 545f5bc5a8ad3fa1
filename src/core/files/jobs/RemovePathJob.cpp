#include "core/files/jobs/RemovePathJob.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/files/folder/FolderJobsListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/posix/LocalFS.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kRemoveLogMask = 2;
constexpr const char* kRemoveUnknownSource = QS_ASSERT_SOURCE("fs/jobs/RemoveUnknownPathJob");
constexpr uint32_t kLineUnknownKindZero = 39;

}  // namespace

// ---- RemovePathJob

RemovePathJob::RemovePathJob(SyncFilesController* fc, SyncFileEntry* entry, bool markRemoved)
    : BaseEntryJob(fc, entry), markRemoved_(markRemoved) {}

RemovePathJob::~RemovePathJob() {
    if (copy_ != nullptr) {
        copy_->Delete();
        delete copy_;
    }
}

EntryJobState RemovePathJob::GetNextState(SyncFilesController* fc) {
    SyncFileEntry* entry = GetEntry();
    if (entry == nullptr) return EntryJobState::Skip;
    if (copy_ == nullptr) copy_ = new SyncFileEntry(*entry);
    fullPath_ = fc->GetFullPath(entry->GetPath());
    root_ = fc->GetRootPath();
    const ByteVector name = fc->LogName();
    const bool represented = entry->ExistsOnDisk(true) || entry->IsSystemPlaceholder() || entry->HasDiskSize() ||
                             entry->IsSelected();
    if (!represented) {
        if (markRemoved_) {
            done_ = true;
            LogPrintMasked(kRemoveLogMask, "FC[%R]: Remove entry \"%s\": nothing to delete, will mark entry as removed",
                           &name, fullPath_.c_str());
            return EntryJobState::Complete;
        }
        LogPrintMasked(kRemoveLogMask, "FC[%R]: Won't remove entry \"%s\" - not represented on disk", &name,
                       fullPath_.c_str());
    }
    if (const std::shared_ptr<const ShareContext> context = fc->GetShareContextShared())
        partialPath_ = entry->GetDownloadFilePath(*context);
    // Piece transfers of the file let go of it before it goes.
    entry->UnregisterTorrents("RemovePathJob");
    return EntryJobState::PerformDisk;
}

bool RemovePathJob::Perform(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) return true;
    const SyncFileInfo info = bridge->GetFileInfo(fullPath_, 1);
    if (info.IsNotFound()) {
        LogPrintMasked(kRemoveLogMask,
                       "FC[%R]: Not removed entry \"%s\" from this device - entry does not exists anymore", &name,
                       fullPath_.c_str());
    } else if (info.GetError().HasError()) {
        LogPrintMasked(kRemoveLogMask,
                       "FC[%R]: Unable to remove entry \"%s\" from this device: unable to obtain file info - %O",
                       &name, fullPath_.c_str(), &info.GetError());
        return true;
    } else {
        bool removed = false;
        if (info.GetFileType() == FT_FILE || info.GetFileType() == FT_EMPTY_FILE) {
            if (bridge->SupportsRename()) removed = fc->Removals().DeleteFileByRename(fullPath_, nullptr);
        }
        if (!removed) {
            // Only a path inside the folder is deleted, and no link on the way
            // is followed.
            const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root_, fullPath_);
            const int err = relative.empty() ? EINVAL : confined_removal::RemoveUnder(root_, relative);
            if (err != 0) {
                const ErrorInfo error(static_cast<int32_t>(err));
                LogPrintMasked(kRemoveLogMask, "FC[%R]: Unable to remove entry \"%s\" - %O", &name, fullPath_.c_str(),
                               &error);
                return true;
            }
        }
        LogPrintMasked(kRemoveLogMask, "FC[%R]: Removed entry \"%s\" from this device", &name, fullPath_.c_str());
    }
    fc->Removals().DeleteTempFile(partialPath_);
    done_ = true;
    return true;
}

bool RemovePathJob::Complete(SyncFilesController* fc) {
    if (!done_) return true;
    SyncFileEntry* entry = GetEntry();
    if (entry == nullptr) return true;
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    if (strategy == nullptr) return true;
    strategy->RemoveEntry(entry, markRemoved_);
    fc->GetListener()->OnPathRemoved(entry->GetPath(), markRemoved_ ? 1 : 0, true);
    return true;
}

// ---- RemoveUnknownPathJob

RemoveUnknownPathJob::RemoveUnknownPathJob(SyncFilesController* fc, const std::string& diskPath, FileType kind)
    : BaseEntryCoJob(fc, diskPath), diskPath_(diskPath), kind_(kind) {}

RemoveUnknownPathJob::~RemoveUnknownPathJob() = default;

EntryJobState RemoveUnknownPathJob::CoPrepare(SyncFilesController* /*fc*/) { return EntryJobState::PerformDisk; }

CoTask::EagerTask RemoveUnknownPathJob::CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    const std::string relative = fc->GetRelativePath(diskPath_);
    bool result = false;
    if (kind_ == FT_DIRECTORY) co_await fc->Removals().ArchiveFolder(relative, &result, &scheduler);
    else result = fc->Removals().ArchiveUnknownFile(relative);
    if (!result) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(kRemoveLogMask, "FC[%R]: Unable to remove unknown path \"%s\", will attempt on next periodic rescan",
                       &name, diskPath_.c_str());
    }
    co_return;
}

CoTask::EagerTask RemoveUnknownPathJob::CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    if (kind_ == FT_NONE) ReportAssertFailure(kRemoveUnknownSource, kLineUnknownKindZero, kAssertCode);
    co_return;
}

// ---- RemovePrefsFolderJob

RemovePrefsFolderJob::RemovePrefsFolderJob(const std::string& path) : path_(path) {
    LogPrintMasked(kRemoveLogMask, "RemovePrefsFolderJob: Start");
}

RemovePrefsFolderJob::~RemovePrefsFolderJob() = default;

bool RemovePrefsFolderJob::Perform() {
    LogPrintMasked(kRemoveLogMask, "RemovePrefsFolderJob: Removing %s", path_.c_str());
    std::string p = path_;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    int err = EINVAL;
    // Only an absolute path below "/" with a real last name is removed.
    if (slash != std::string::npos && slash + 1 < p.size()) {
        const std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
        const PathVectorT<std::string> last(std::string_view(p).substr(slash + 1), '/');
        err = confined_removal::RemoveUnder(parent, last);
    }
    if (err != 0) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kRemoveLogMask, "RemovePrefsFolderJob: Unable to remove prefs folder %s - %s", path_.c_str(),
                       error.GetText().c_str());
    }
    return true;
}

bool RemovePrefsFolderJob::Complete() {
    LogPrintMasked(kRemoveLogMask, "RemovePrefsFolderJob: End");
    return true;
}
