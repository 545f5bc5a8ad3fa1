#include "core/files/jobs/CleanupSlaveTransferJob.h"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "fs/FSBridge.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kCleanupSlaveLogMask = 2;

}  // namespace

// ---- Core thread: construction

CleanupSyncFolderJob::CleanupSyncFolderJob(SyncFilesController& fc)
    : folderPath_(fc.GetPath()),
      serviceFolderName_(fc.GetPrefsFolderName()),
      logName_(fc.LogName()),
      controllerRef_(fc.shared_from_this()) {}

CleanupSyncFolderJob::~CleanupSyncFolderJob() = default;

CleanupSlaveTransferJob::CleanupSlaveTransferJob(SyncFilesController& fc, CleanupSlaveTransferJobListener* listener)
    : CleanupSyncFolderJob(fc), listener_(listener) {}

CleanupSlaveTransferJob::~CleanupSlaveTransferJob() = default;

// ---- Disk pool: the walk

bool CleanupSyncFolderJob::Perform() {
    LogPrintMasked(kCleanupSlaveLogMask, "CLEANUP_JOB[%R]: Cleanup for folder \"%s\"", &logName_,
                   folderPath_.c_str());
    CleanupFolder(folderPath_, true);
    CleanupServiceFolder();
    return true;
}

void CleanupSyncFolderJob::CleanupFolder(const std::string& /*path*/, bool /*topLevel*/) {}

void CleanupSyncFolderJob::RemoveItem(const SyncFileInfo& info) const {
    if (info.IsNull() || info.GetError().HasError() || info.GetFileType() == FT_NONE) return;
    // Confined to the folder and resolved without following any link: a
    // link planted in the folder goes itself, never what it points at.
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(folderPath_, info.GetPath());
    if (relative.empty()) return;
    confined_removal::RemoveUnder(folderPath_, relative);
}

bool CleanupSlaveTransferJob::AbortsForShutdown() const {
    if (!Controller().IsShuttingDown()) return false;
    LogPrintMasked(kCleanupSlaveLogMask, "CLEANUP_JOB[%R]: aborting due to shutdown", &LogName());
    return true;
}

void CleanupSlaveTransferJob::CleanupFolder(const std::string& path, bool topLevel) {
    if (AbortsForShutdown()) return;
    SyncFilesController& fc = Controller();
    // The core thread may set the controller's bridge anew.
    const std::shared_ptr<FSBridgeImplBase> bridge = [&fc] {
        CoreLockGuard lock;
        return fc.GetFSBridge();
    }();
    if (!bridge) return;

    // Looked up without following links: a link is an item of its own.
    std::vector<SyncFileInfo> found;
    SyncDirectoryEnum listing = bridge->OpenDirectoryEnum(path);
    for (bool more = static_cast<bool>(listing); more; more = listing.Next()) {
        if (listing.GetError().HasError()) break;
        SyncFileInfo info = bridge->GetFileInfoForEntry(path, listing.GetEntry());
        if (info.GetPath() == FolderPath()) continue;
        found.push_back(std::move(info));
    }

    // What the tree knows stays; known folders are walked next.
    std::vector<std::string> knownFolders;
    std::vector<bool> keep(found.size(), false);
    {
        CoreLockGuard lock;
        for (size_t i = 0; i < found.size(); ++i) {
            const SyncFileInfo& info = found[i];
            if (info.GetError().HasError()) {
                keep[i] = true;
                continue;
            }
            const std::string& itemPath = info.GetPath();
            const size_t slash = itemPath.rfind('/');
            const std::string_view name =
                slash == std::string::npos ? std::string_view(itemPath) : std::string_view(itemPath).substr(slash + 1);
            if (topLevel && name == ServiceFolderName()) {
                keep[i] = true;
                continue;
            }
            const std::string relative = fc.GetRelativePath(info.GetPath());
            if (relative.empty() || fc.FindEntryByRelativePath(relative) == nullptr) continue;
            keep[i] = true;
            if (info.IsDirectory()) knownFolders.push_back(info.GetPath());
        }
    }

    for (size_t i = 0; i < found.size(); ++i) {
        if (AbortsForShutdown()) return;
        if (keep[i]) continue;
        LogPrintMasked(kCleanupSlaveLogMask, "CLEANUP_JOB[%R]: Will remove unknown entry \"%s\"", &LogName(),
                       found[i].GetPath().c_str());
        RemoveItem(found[i]);
    }
    for (const std::string& folder : knownFolders) CleanupFolder(folder, false);
}

// ---- Core thread: completion

bool CleanupSlaveTransferJob::Complete() {
    if (Controller().IsShuttingDown()) return true;
    if (listener_ != nullptr) listener_->OnCleanupDone();
    return true;
}
