/*
 * Copies the paths of files with content out of the tree, deletes those files and their partial
 * downloads, then hands the entries that can still be found to the folder's strategy. The
 * collected list and the root path are the state the steps share: GetNextState fills both, Perform
 * reads them on the disk pool, and Complete uses the list alone. A failed deletion is logged and
 * the loop goes on with the next file.
 */
#include "core/files/jobs/CleanDownloadedFilesJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/posix/LocalFS.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kCleanDownloadedLogMask = 2;

// A descriptor closed on scope exit.
class CleanDownloadedFd {
public:
    // Takes ownership of fd; a negative value from a failed open is kept and not closed.
    explicit CleanDownloadedFd(int fd) : fd_(fd) {}
    ~CleanDownloadedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    CleanDownloadedFd(const CleanDownloadedFd&) = delete;
    CleanDownloadedFd& operator=(const CleanDownloadedFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Unlinks a confined relative path below the root descriptor (a link there
// goes, never its target). 0 or errno.
int CleanDownloadedUnlinkUnder(int rootFd, const PathVectorT<std::string>& path) {
    // An empty path would name the root itself, and one with ".." or a leading slash could lead
    // out of it, so both give EINVAL before the disk is touched.
    if (path.empty() || !path.IsConfinedRelative()) return EINVAL;
    return LocalFS::UnlinkUnderRoot(rootFd, path.GetPath(), false);
}

}  // namespace

CleanDownloadedFilesJob::CleanDownloadedFilesJob(SyncFilesController* fc) : BaseEntryJob(fc) {}

CleanDownloadedFilesJob::~CleanDownloadedFilesJob() = default;

EntryJobState CleanDownloadedFilesJob::GetNextState(SyncFilesController* fc) {
    // Without selective sync the local files stay, and without a root entry there is no tree to
    // walk.
    if (!fc->IsSelectiveSync() || fc->GetRootEntry() == nullptr) return EntryJobState::Skip;
    const ByteVector name = fc->LogName();
    const std::shared_ptr<const ShareContext> context = fc->GetShareContextShared();
    root_ = fc->GetRootPath();
    for (SyncFileEntry::d_iterator it(fc->GetRootEntry()); it != SyncFileEntry::d_end(); ++it) {
        SyncFileEntry* entry = *it;
        if (!entry->IsFileWithContent()) continue;
        const auto text = entry->GetFullPathFmt();
        LogPrintMasked(kCleanDownloadedLogMask, "FC[%R]: Clean downloaded files job: add file %O", &name, text.get());
        PathVectorT<std::string> path = entry->GetPathVector();
        // A name that would lead out of the folder is never deleted by path.
        if (!path.IsConfinedRelative()) continue;
        collected_.push_back({std::move(path), entry->GetPath(), entry->GetDownloadFilePath(*context)});
    }
    return EntryJobState::PerformDisk;
}

bool CleanDownloadedFilesJob::Perform(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    // Held open for the whole loop, so the root is resolved once: a folder put in its place
    // meanwhile does not draw the deletions to itself.
    const CleanDownloadedFd rootFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string prefix = root_ + "/";
    for (const Collected& item : collected_) {
        // For the log only: the disk is reached through the root descriptor.
        const std::string full = prefix + item.path.GetPath();
        const int error = rootFd.Get() < 0 ? errno : CleanDownloadedUnlinkUnder(rootFd.Get(), item.path);
        const ErrorInfo info(static_cast<int32_t>(error));
        // A file that is already gone is what the job wants, so it is not logged.
        if (error != 0 && !info.IsNoSuchFile())
            LogPrintMasked(kCleanDownloadedLogMask, "FC[%R]: Clean downloaded files job: unable to delete file %s - %O",
                           &name, full.c_str(), &info);
        // The partial file: below the root it is removed the same confined
        // way; in the preferences or storage folder by its own path.
        int partialError = 0;
        // The slash at the end of the prefix matters: for the root "/data/a", "/data/a/b/x" gives
        // the relative "b/x", while "/data/ab/x" does not match and is unlinked by its own path.
        if (item.partialPath.compare(0, prefix.size(), prefix) == 0) {
            const PathVectorT<std::string> relative(item.partialPath.substr(prefix.size()), '/');
            partialError = rootFd.Get() < 0 ? EBADF : CleanDownloadedUnlinkUnder(rootFd.Get(), relative);
        } else if (!item.partialPath.empty() && ::unlink(item.partialPath.c_str()) != 0) {
            partialError = errno;
        }
        if (partialError != 0 && partialError != ENOENT)
            LogPrintMasked(kCleanDownloadedLogMask,
                           "FC[%R]: Clean downloaded files job: unable to delete temp files for %s - %u", &name,
                           full.c_str(), static_cast<unsigned>(partialError));
    }
    return true;
}

bool CleanDownloadedFilesJob::Complete(SyncFilesController* fc) {
    SyncFileEntryTree* tree = fc->GetTree();
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    if (tree != nullptr && strategy != nullptr) {
        for (const Collected& item : collected_) {
            // Another job may have removed or replaced it in the meantime.
            SyncFileEntry* entry = tree->FindByPath(item.treePath);
            // The type is tested again because the path may by now belong to a folder.
            if (entry != nullptr && entry->IsFileWithContent()) strategy->RemoveEntry(entry, false);
        }
    }
    const ByteVector name = fc->LogName();
    LogPrintMasked(kCleanDownloadedLogMask, "FC[%R]: Clean downloaded files job completed", &name);
    return true;
}
