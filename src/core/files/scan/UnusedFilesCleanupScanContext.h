#pragma once
// Picks the local copies an on-demand volume frees: the least recently
// accessed eligible files whose sizes cover the bytes to free.
//
// Threads: no lock. CollectCandidates runs inside the folder scan's coroutine
// on the thread that runs the scan; the cleanup jobs read the result after
// the scan has ended, never at the same time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "util/path/PathVector.h"
#include "util/threads/CoTask.h"

class SyncFilesController;
struct ScannedChildren;

// What a strategy keeps for the length of one folder scan.
class StrategyScanContext {
public:
    virtual ~StrategyScanContext() = default;
};

// One item of a scanned folder batch.
struct ScannedItem {
    FileEntryWeakPtr entry;
    // Seconds; absent when the scan has none.
    std::optional<int64_t> accessTime;
};

class UnusedFilesCleanupScanContext : public StrategyScanContext,
                                      public std::enable_shared_from_this<UnusedFilesCleanupScanContext> {
public:
    struct Candidate {
        // Revalidated by whoever frees it: the entry may change after the scan.
        FileEntryWeakPtr entry;
        // The size counted into the selected bytes.
        uint64_t size = 0;
        // Where the entry was: it is looked up there again, so that one
        // removed meanwhile is never touched.
        PathVectorT<std::string> path;

        // The entry when it is still in the tree unchanged, else null.
        SyncFileEntry* Resolve(const SyncFilesController& controller) const;
    };
    // By last-access time, ascending; equal times keep insertion order.
    using Candidates = std::multimap<int64_t, Candidate>;

    explicit UnusedFilesCleanupScanContext(uint64_t bytesToFree) : bytesToFree_(bytesToFree) {}

    // Walks one folder batch of the scan; suspends whenever the scan's yield
    // counter says so. The context must be held by a shared pointer.
    CoTask::EagerTask CollectCandidates(std::shared_ptr<SyncFilesController> controller, SyncFileEntry* folder,
                                        std::vector<ScannedItem> items, CoUtil::Scheduler& yield);
    // The same for the children of one folder listing of the scan, in name
    // order; the task needs nothing of children once this returns.
    CoTask::EagerTask OnFolderScanned(std::shared_ptr<SyncFilesController> controller,
                                      const ScannedChildren& children, CoUtil::Scheduler& yield);

    uint64_t GetBytesToFree() const { return bytesToFree_; }
    uint64_t GetSelectedBytes() const { return selectedBytes_; }
    // -1 while no candidate was dropped again.
    int64_t GetOldestKeptAccessTime() const { return oldestKeptAccessTime_; }
    Candidates& GetCandidates() { return candidates_; }
    const Candidates& GetCandidates() const { return candidates_; }

private:
    static bool IsEligible(const SyncFileEntry& entry);
    void Select(int64_t accessTime, SyncFileEntry* entry);
    void Trim();

    uint64_t bytesToFree_;
    uint64_t selectedBytes_ = 0;
    Candidates candidates_;
    int64_t oldestKeptAccessTime_ = -1;
};
