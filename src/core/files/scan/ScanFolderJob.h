#pragma once
// The scan of one folder for the entry tree: the first job of a chain takes a
// snapshot of the folder entry's children, each job lists one bounded pass of
// the folder on the disk pool, and each completion hands the changed items to
// the controller's file-event handling and builds the next job of the chain,
// which takes over the open listing, the children map and what is left. The
// last job queues the sub-folder scans and settles the children not seen.
//
// Threads: construction, CoPrepare, CoComplete, OnEntryResolved and the
// destructor on the core thread with the core lock held; CoPerform on one
// disk worker at a time, touching only the job's own data, the controller's
// atomic busy counter, the core's seconds counter and the scan state's
// atomic counters. The children map is filled on the core thread before a
// pass and read there after it.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ScanContext.h"
#include "errors/ErrorInfo.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/FileInfo.h"

class FSBridgeImplBase;
class FilesControllerStrategy;
class SyncFileEntryTree;
class SyncIgnoreList;

// One child of a scanned folder: the known entry (if any) and what the
// listing found for its name.
struct ScannedChild {
    enum Flag : uint8_t {
        kSeenOnDisk = 1,
        kIgnored = 2,
        kInvalidated = 4,
        kNeedsCheck = 8,
        // Unchanged by size and times, but recorded at the end of the run
        // before: its content is compared.
        kCompareContent = 16,
    };
    // Empty for a name not in the tree.
    FileEntryWeakPtr entry;
    // The recorded version of a known child present on disk, taken on the
    // core thread and compared on the disk worker: the comparison needs no
    // more of the entry, so no copy of it (path record and blob) is made.
    // Held apart: a first scan lists thousands of names the tree does not
    // know yet, which have none.
    std::unique_ptr<PVInfo> recorded;
    // The recorded kind and mode beside it: a version records no mode, and
    // a change of mode alone on a local disk is a new version too.
    FileType type = FT_NONE;
    uint32_t perm = 0;
    uint8_t flags = kNeedsCheck;
    // The listed item's access time; -1 until listed.
    int32_t accessTime = -1;

    bool Has(Flag flag) const { return (flags & flag) != 0; }
};

struct ScannedNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// The children of a scanned folder by name on disk.
struct ScannedChildren : std::unordered_map<std::string, ScannedChild, ScannedNameHash, std::equal_to<>> {};

class ScanFolderJob final : public IndexingCoJob {
public:
    // folder: the folder entry scanned, null for the root (then diskPath must
    // be the folder's root path).
    ScanFolderJob(SyncFilesController* fc, SyncFileEntry* folder, const std::string& diskPath,
                  const ScanContext& scan);
    // The next pass: takes over everything of previous, which is left empty.
    ScanFolderJob(SyncFilesController* fc, ScanFolderJob& previous);
    ~ScanFolderJob() override;

    std::string GetActivityInfo() const override { return diskPath_; }
    const char* GetName() override { return "ScanFolderJob"; }
    bool CanStartNow() override;
    FCPriority GetPriority() const override;
    void OnEntryResolved(SyncFilesController* fc) override;

    const std::string& GetDiskPath() const { return diskPath_; }
    const ScanContext& GetScanContext() const { return scan_; }
    bool IsListingDone() const { return listingDone_; }
    uint32_t GetPassLimit() const { return passLimit_; }

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    // The child's node in the children map (stable while the map lives).
    using Listed = std::pair<ScannedChildren::value_type*, SyncFileInfo>;

    void TakeSnapshot(SyncFilesController* fc);
    // One disk pass.
    void ListPass(SyncFilesController* fc);
    // Settles one listed item on the core thread.
    void ProcessListed(SyncFilesController* fc, const std::string& name, ScannedChild& child,
                       const SyncFileInfo& info);
    void ReleasePendingMark(SyncFilesController* fc);
    // Null for the root, or when the folder entry went away.
    SyncFileEntry* GetFolderEntry(SyncFilesController* fc) const;
    // A periodic scan that gives way to entry jobs.
    bool Yields() const;

    std::string diskPath_;
    PathVectorT<std::string> scanPath_;
    ScanContext scan_;
    bool ownsPendingMark_ = false;
    uint32_t pendingMask_ = 0;
    bool prepared_ = false;
    bool listingDone_ = false;
    // The pass ended giving way to entry jobs or torrent work.
    bool gaveWay_ = false;
    int64_t passStart_ = 0;
    int64_t timeBudget_ = 3;
    ErrorInfo error_;
    uint32_t passLimit_ = 10000;
    FileEntryWeakPtr folder_;
    bool isRoot_ = false;
    // The running count of the scan is this job's to lower.
    bool countsRunning_ = false;
    // Fixed on the core thread for the disk pass.
    bool criticalError_ = false;
    bool skipSymlinks_ = false;
    // FolderWatch::GetPreviousRunFrom/To as the job was prepared.
    int64_t previousRunFrom_ = -1;
    int64_t previousRunTo_ = -1;
    uint32_t enumFlags_ = 0;
    SyncFileEntryTree* tree_ = nullptr;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::shared_ptr<FilesControllerStrategy> strategy_;
    SyncDirectoryEnum listing_;
    std::unique_ptr<ScannedChildren> children_;
    std::deque<Listed> listed_;
    std::deque<FileEntryWeakPtr> subFolders_;
};
