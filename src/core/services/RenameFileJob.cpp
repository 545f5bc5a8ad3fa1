#include "core/services/RenameFileJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/services/EntryController.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/ShareContext.h"
#include "fs/posix/LocalFS.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kRenameJobLogMask = 2;
// The value the browser's transfer lookup hears for a rename that was not made.
constexpr int64_t kNotRenamedValue = 0;

class RenameJobFd {
public:
    explicit RenameJobFd(int fd) : fd_(fd) {}
    ~RenameJobFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    RenameJobFd(const RenameJobFd&) = delete;
    RenameJobFd& operator=(const RenameJobFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int RenameJobOpenParent(int rootFd, const PathVectorT<std::string>& relative) {
    if (relative.size() < 2) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    return LocalFS::OpenUnderRoot(rootFd, relative.GetParentPath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Renames below root without following a link on the way and never onto an
// existing item, except the same item under a name that differs only in
// letter case on a volume that ignores case. 0 or errno.
int RenameJobRenameUnder(const std::string& root, const PathVectorT<std::string>& from,
                         const PathVectorT<std::string>& to) {
    const RenameJobFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.Get() < 0) return errno;
    const RenameJobFd fromDir(RenameJobOpenParent(rootFd.Get(), from));
    if (fromDir.Get() < 0) return errno;
    const RenameJobFd toDir(RenameJobOpenParent(rootFd.Get(), to));
    if (toDir.Get() < 0) return errno;
    const std::string fromName(from.GetFileName()), toName(to.GetFileName());
    if (::renameat2(fromDir.Get(), fromName.c_str(), toDir.Get(), toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EEXIST) return err;
    struct stat a, b;
    if (::fstatat(fromDir.Get(), fromName.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(toDir.Get(), toName.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0)
        return EEXIST;
    // Two names of one item: only the letter case changes.
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return EEXIST;
    return ::renameat(fromDir.Get(), fromName.c_str(), toDir.Get(), toName.c_str()) == 0 ? 0 : errno;
}

// The folder-relative form of a path the browser gave: a full path inside
// the folder by whole components, or a relative one; empty when it would
// leave the folder.
PathVectorT<std::string> RenameJobRelative(const std::string& root, const std::string& path, char delimiter) {
    if (!path.empty() && path.front() == '/') return confined_removal::RelativeUnder(root, path);
    PathVectorT<std::string> relative(path, delimiter);
    if (relative.empty() || !relative.IsConfinedRelative()) return PathVectorT<std::string>(delimiter);
    return relative;
}

}  // namespace

RenameFileJob::RenameFileJob(SyncFilesController* fc, std::string transferKey, const std::string& oldPath,
                             const std::string& newPath, RenameFileJobCallback* callback)
    : BaseEntryJob(fc),
      transferKey_(std::move(transferKey)),
      oldRelative_(oldPath),
      newRelative_(newPath),
      callback_(callback) {}

RenameFileJob::~RenameFileJob() = default;

void RenameFileJob::ReportNotRenamed() {
    if (callback_ != nullptr) callback_->OnTransferLookup(transferKey_, kNotRenamedValue);
}

EntryJobState RenameFileJob::GetNextState(SyncFilesController* fc) {
    root_ = fc->GetRootPath();
    const char delimiter = fc->GetDelimiter();
    const PathVectorT<std::string> from = RenameJobRelative(root_, oldRelative_, delimiter);
    const PathVectorT<std::string> to = RenameJobRelative(root_, newRelative_, delimiter);
    if (from.empty() || to.empty()) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(kRenameJobLogMask, "FC[%R]: refused to rename \"%s\" to \"%s\" - path outside the folder", &name,
                       oldRelative_.c_str(), newRelative_.c_str());
        ReportNotRenamed();
        return EntryJobState::Skip;
    }
    from_ = from;
    to_ = to;
    oldPath_ = fc->GetFullPath(from.GetPath());
    newPath_ = fc->GetFullPath(to.GetPath());
    oldEntry_ = fc->FindEntry(from);
    SyncFileEntry* newEntry = fc->FindEntry(to);
    const std::shared_ptr<const ShareContext> ctx = fc->GetShareContextShared();
    const bool readWrite = ctx && ctx->folderKey && ctx->folderKey->secret && ctx->folderKey->secret->IsReadWrite();
    if (oldEntry_ != nullptr && readWrite &&
        (newEntry == nullptr || newEntry->GetState(false) == SyncFileEntry::kDeleted) &&
        (!oldEntry_->IsSelected() || oldEntry_->ExistsOnDisk(true)))
        return EntryJobState::PerformDisk;
    ReportNotRenamed();
    return EntryJobState::Skip;
}

bool RenameFileJob::Perform(SyncFilesController* fc) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) return true;
    const SyncFileInfo oldInfo = bridge->GetFileInfo(oldPath_, 1);
    const SyncFileInfo newInfo = bridge->GetFileInfo(newPath_, 1);
    const bool newExists = !newInfo.IsNotFound() && !newInfo.GetError().HasError();
    const bool oldExists = !oldInfo.IsNotFound() && !oldInfo.GetError().HasError();
    if (newExists) {
        renamed_ = false;
    } else if (oldExists) {
        const int err = RenameJobRenameUnder(root_, from_, to_);
        renamed_ = err == 0;
        if (err != 0) {
            const ByteVector name = fc->LogName();
            const ErrorInfo error(static_cast<int32_t>(err));
            LogPrintMasked(kRenameJobLogMask, "FC[%R]: unable to rename \"%s\" to \"%s\" - %O", &name,
                           oldPath_.c_str(), newPath_.c_str(), &error);
        }
    } else {
        renamed_ = newInfo.IsNotFound() && oldInfo.IsNotFound();
    }
    return true;
}

bool RenameFileJob::Complete(SyncFilesController* fc) {
    if (!renamed_) {
        ReportNotRenamed();
        return true;
    }
    SyncFileEntry* newEntry = fc->Renames().ProcessRename(oldPath_, newPath_);
    if (callback_ != nullptr) callback_->OnRenameFinished(transferKey_, oldEntry_, newEntry);
    return true;
}
