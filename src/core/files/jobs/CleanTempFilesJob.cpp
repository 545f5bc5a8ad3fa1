/*
 * Deletes leftover files from one folder by the form of their names, in steps that each return the
 * state to go to next. Prepare picks the folder and, in validated mode, the names to keep;
 * PerformDisk lists the folder; PerformWorker takes the kept names out of the list; a second
 * PerformDisk deletes what is left. Without validation the files are deleted during the listing
 * and the later steps do not run. The name lists pass from step to step without a lock, which
 * holds because the steps do not overlap.
 */
#include "core/files/jobs/CleanTempFilesJob.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/files/controller/FolderTorrents.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/state/links/CloudStorageLink.h"
#include "errors/ErrorInfo.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kCleanTempLogMask = 2;
constexpr std::string_view kPartialSuffix = ".!sync";
constexpr std::string_view kDriveTestPrefix = "drive_test_";

bool CleanTempEndsWith(const std::string& name, std::string_view suffix) {
    // The size test goes first, since the subtraction would wrap for a name shorter than the
    // suffix. "a.!sync" has 7 characters and is compared from position 1; the bare ".!sync"
    // matches as well.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A partial file that must stay: a file or stream still being downloaded.
bool CleanTempIsDownloading(const SyncFileEntry& entry) {
    // A zero size leaves nothing to fetch, and an entry that is on disk already or is not selected
    // has no download to resume, so a partial file of such an entry may go.
    return entry.IsFileWithContent() && entry.GetSize() != 0 && !entry.HasFlag(SyncFileEntry::invalidated) &&
           !entry.HasFlag(SyncFileEntry::ignored) && !entry.ExistsOnDisk(false) && entry.IsCreated(false) &&
           entry.IsSelected();
}

// The last component of path when it lies directly in folder; empty else.
std::string CleanTempNameIn(const std::string& path, const std::string& folder, char separator) {
    // For the folder "/f/p", "/f/p/a.!sync" gives "a.!sync", while "/f/p/b/a.!sync" (deeper) and
    // "/f/px/a.!sync" (no separator after the folder) give an empty string. The size test also
    // makes the index folder.size() valid.
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
        path[folder.size()] != separator)
        return std::string();
    std::string name = path.substr(folder.size() + 1);
    return name.find(separator) == std::string::npos ? name : std::string();
}

}  // namespace

CleanTempFilesJob::CleanTempFilesJob(SyncFilesController& fc, bool validateWithTree)
    : TridentJob(&fc), controller_(fc.shared_from_this()), validateWithTree_(validateWithTree) {
    const ByteVector name = fc.LogName();
    LogPrintMasked(kCleanTempLogMask, "CleanTempFilesJob[%R][%p]: created", &name, this);
}

bool CleanTempFilesJob::IsDriveTestName(const std::string& name) {
    // "drive_test_<digits>_<digits>", nothing else: a user's file that only
    // begins the same way stays.
    if (name.compare(0, kDriveTestPrefix.size(), kDriveTestPrefix) != 0) return false;
    size_t at = kDriveTestPrefix.size();
    // Moves at past a run of digits and fails on an empty run. In "drive_test_12_7" it goes from
    // 11 to 13, the underscore is skipped, and the second run ends at 15, the size of the name.
    // "drive_test_12_7.txt" also stops at 15, short of its 19 characters, and is refused.
    const auto digits = [&name, &at] {
        const size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
        return at > from;
    };
    if (!digits() || at >= name.size() || name[at] != '_') return false;
    ++at;
    return digits() && at == name.size();
}

int32_t CleanTempFilesJob::Prepare(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    if (fc->KeepsNoTempFiles()) {
        LogPrintMasked(kCleanTempLogMask, "CleanTempFilesJob[%R][%p]: no temp files", &name, this);
        return static_cast<int32_t>(EntryJobState::Complete);
    }
    const ShareContext& context = *fc->GetShareContextShared();
    // Partial files and drive test files live in the preferences folder; a
    // folder without one keeps its partial files beside their targets.
    folder_ = context.syncFolderPath.empty() ? fc->GetPathForDiskIO() : context.syncFolderPath;
    if (validateWithTree_ && fc->GetRootEntry() != nullptr) {
        const char separator = context.bridge ? context.bridge->GetSeparator() : '/';
        // Read now, with the tree: a download that begins later records its
        // upload after this.
        CloudStorageLink* cloud = context.bridge && context.bridge->IsCloud() ? GetCloudStorageLink() : nullptr;
        std::vector<std::string> recorded;
        if (cloud != nullptr) recorded = cloud->UploadsUnder(fc->GetPathForDiskIO() + separator);
        // Where a download in progress writes: the object itself, or its
        // partial file where the storage keeps one.
        std::set<std::string> resumed;
        for (SyncFileEntry::PostOrderIterator it(fc->GetRootEntry()); it != SyncFileEntry::end(); ++it) {
            const SyncFileEntry& entry = **it;
            if (!CleanTempIsDownloading(entry)) continue;
            // An empty name means the partial file lies outside the listed folder, where the
            // listing will not meet it, so there is nothing to keep.
            std::string partial = CleanTempNameIn(entry.GetDownloadFilePath(context), folder_, separator);
            if (!partial.empty()) keep_.push_back(std::move(partial));
            // The disk paths are needed just for the comparison with recorded uploads.
            if (recorded.empty()) continue;
            resumed.insert(fc->GetEntryDiskPath(entry));
            resumed.insert(entry.GetDownloadFilePath(context));
        }
        // The same text that was passed to UploadsUnder: the substr below relies on the recorded
        // keys beginning with it.
        const std::string prefix = fc->GetPathForDiskIO() + separator;
        for (const std::string& key : recorded) {
            if (resumed.contains(key)) continue;
            // Marked until the end is over, as a kept upload's end is: a
            // download of the path beginning meanwhile would take the upload
            // up, or have it ended under it. An end already pending ends it.
            std::string relative = key.substr(prefix.size());
            // The key uses the storage's separator, but the job path is split by the controller's
            // delimiter.
            std::replace(relative.begin(), relative.end(), separator, fc->GetDelimiter());
            if (!fc->Torrents().QueueKeptUploadEnd(key, JobInfoTree::Path(relative, fc->GetDelimiter()))) continue;
            LogPrintMasked(LOG_FILES,
                           "CleanTempFilesJob[%R][%p]: no download takes up the upload kept for \"%s\", ending it",
                           &name, this, key.c_str());
        }
    }
    return static_cast<int32_t>(EntryJobState::PerformDisk);
}

int32_t CleanTempFilesJob::PerformDisk(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    // The second pass: PerformWorker has reduced the names to those without a download, and
    // listed_ keeps the folder from being listed again.
    if (listed_) {
        for (const std::string& file : names_) DeleteFile(file);
        names_.clear();
        return static_cast<int32_t>(EntryJobState::Complete);
    }
    listed_ = true;
    LogPrintMasked(kCleanTempLogMask,
                   "CleanTempFilesJob[%R][%p]: will be cleared '%s', validate with tree=%d, recursively=%d", &name,
                   this, folder_.c_str(), validateWithTree_ ? 1 : 0, 0);
    const std::shared_ptr<FSBridgeImplBase>& bridge = controller_->GetShareContextShared()->bridge;
    // DeleteFile uses the bridge without a test of its own and relies on this one.
    if (!bridge) return static_cast<int32_t>(EntryJobState::Complete);
    SyncDirectoryEnum listing = bridge->OpenDirectoryEnum(folder_);
    for (bool more = static_cast<bool>(listing); more; more = listing.Next()) {
        if (listing.GetError().HasError()) {
            const ErrorInfo error = listing.GetError();
            LogPrintMasked(kCleanTempLogMask, "CleanTempFilesJob[%R][%p]: error while walking folder=%s, err=%O",
                           &name, this, folder_.c_str(), &error);
            // The names gathered before the error are still compared and deleted.
            break;
        }
        // Sub-folders are neither entered nor removed.
        if (listing.GetEntryType() == FT_DIRECTORY) continue;
        std::string file = listing.GetName();
        if (CleanTempEndsWith(file, kPartialSuffix)) {
            // Deletion waits for the comparison with keep_; done here, it would take the partial
            // file of a running download.
            if (validateWithTree_) {
                names_.push_back(std::move(file));
            } else {
                DeleteFile(file);
            }
        } else if (IsDriveTestName(file)) {
            // A drive test file has no entry to be checked against, so it goes at once in both
            // modes.
            DeleteFile(file);
        }
    }
    return static_cast<int32_t>(names_.empty() ? EntryJobState::Complete : EntryJobState::Perform);
}

int32_t CleanTempFilesJob::PerformWorker(SyncFilesController* /*fc*/) {
    // Sorted for the binary search; erasing a name leaves the rest in order. With a, b and c
    // listed and b kept, a and c remain. A kept name that was not listed is passed over.
    std::sort(names_.begin(), names_.end());
    for (const std::string& partial : keep_) {
        if (names_.empty()) break;
        const auto found = std::lower_bound(names_.begin(), names_.end(), partial);
        if (found != names_.end() && *found == partial) names_.erase(found);
    }
    keep_.clear();
    // What is left goes back to PerformDisk, since the deletion belongs on the disk pool.
    return static_cast<int32_t>(names_.empty() ? EntryJobState::Complete : EntryJobState::PerformDisk);
}

bool CleanTempFilesJob::Complete(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    LogPrintMasked(kCleanTempLogMask, "CleanTempFilesJob[%R][%p]: completed", &name, this);
    return true;
}

void CleanTempFilesJob::DeleteFile(const std::string& file) const {
    const std::shared_ptr<FSBridgeImplBase>& bridge = controller_->GetShareContextShared()->bridge;
    std::string path = folder_;
    path.push_back(bridge->GetSeparator());
    path.append(file);
    std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(path, FT_FILE);
    ErrorInfo error;
    // A failure is logged and costs just this file; the caller goes on with the next.
    if (handle->Delete(false, &error)) return;
    const ByteVector name = controller_->LogName();
    LogPrintMasked(kCleanTempLogMask, "CleanTempFilesJob[%R][%p]: can't delete file=%s, err=%O", &name, this,
                   path.c_str(), &error);
}
