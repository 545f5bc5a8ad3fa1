#pragma once
// A folder's conflict names: the name on disk an entry gets when the storage
// cannot hold its own name beside a sibling's, and the way back once the
// sibling is gone.
//
// Threads: stated per call. Worker-thread calls read the job's copy of the
// entry and the share context; what they need of the tree runs on the core
// thread, where the job hops: no worker waits for the core thread.

#include <cstdint>
#include <string>

#include "util/threads/CoTask.h"

class BaseEntryCoJob;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;

class ConflictNames {
public:
    // The name the storage can hold for an entry; status 0, or 8 when the
    // path is too long or too deep.
    struct SupportedName {
        std::string name;
        int32_t status = 0;
    };
    // Candidates CheckFSConflict tries before the entry gets status 7.
    static constexpr int32_t kMaxCandidates = 1000;

    explicit ConflictNames(SyncFilesController& fc) : fc_(fc) {}
    ConflictNames(const ConflictNames&) = delete;
    ConflictNames& operator=(const ConflictNames&) = delete;

    // base + suffix (+ "." + extension); any thread.
    std::string MakeName(const std::string& name, int32_t counter, bool fitToMaxName) const;
    // Any thread: reads the job's copy and the share context only.
    SupportedName SupportedNameFor(const SyncFileEntry& entry) const;
    // Worker threads: the storage holds candidatePath under another case.
    bool CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry, const std::string& candidatePath,
                           std::string& candidateName, bool nameChanged, bool& abort);
    // The disk part of job, before it places a file: gives entry (the job's
    // copy) and treeEntry (held by the job's path) a free name on disk. The
    // tree's sibling lookups and every change of treeEntry run on the core
    // thread, the job hopping there and back. placed false: nothing is
    // placed in this run (lookup failure, or no free name: status 7). A job
    // dropped during a hop ends there, the tree untouched by that hop.
    CoTask::EagerTask CheckFSConflict(BaseEntryCoJob& job, SyncFileEntry& entry, SyncFileEntry* treeEntry,
                                      bool& placed);
    // Core thread, for an entry that left the folder: queues the job that
    // gives a blocked sibling its name back; true when queued.
    bool FixName(SyncFileEntry* entry);
    // Core thread, for a child the scan found on disk under a name on disk.
    void CheckScannedName(SyncFileEntry* entry, SyncFileEntry* parent);
    // Core thread, after a downloaded file was put in place.
    bool CheckDownloadedName(SyncFileEntry* entry, const SyncFileInfo& placed);

private:
    // Core thread: a sibling in the tree holds candidateName on disk.
    bool TreeHoldsName(SyncFileEntry* treeEntry, const SyncFileEntry& entry, const std::string& candidatePath,
                       const std::string& candidateName, bool nameChanged) const;

    SyncFilesController& fc_;
};
