#pragma once
// A folder's conflict names: the name on disk an entry gets when the storage
// cannot hold its own name beside a sibling's, and the way back once the
// sibling is gone.
//
// Threads: stated per call. Worker-thread calls read the job's copy of the
// entry and the share context; what they need of the tree they do through
// on the core thread, waited for.

#include <cstdint>
#include <string>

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
    // Worker threads: the sibling lookup runs on the core thread, waited
    // for; a wait broken by shutdown sets abort. True: the name is taken.
    bool CheckTreeDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry, const std::string& candidatePath,
                             std::string& candidateName, bool nameChanged, bool& abort);
    // Worker threads: the storage holds candidatePath under another case.
    bool CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry, const std::string& candidatePath,
                           std::string& candidateName, bool nameChanged, bool& abort);
    // Worker threads, before a job places a file: gives entry (the job's
    // copy) and treeEntry a free name on disk. False: nothing is placed in
    // this run (lookup failure, shutdown, or no free name: status 7).
    bool CheckFSConflict(SyncFileEntry& entry, SyncFileEntry* treeEntry);
    // Core thread, for an entry that left the folder: queues the job that
    // gives a blocked sibling its name back; true when queued.
    bool FixName(SyncFileEntry* entry);
    // Core thread, for a child the scan found on disk under a name on disk.
    void CheckScannedName(SyncFileEntry* entry, SyncFileEntry* parent);
    // Core thread, after a downloaded file was put in place.
    bool CheckDownloadedName(SyncFileEntry* entry, const SyncFileInfo& placed);

private:
    SyncFilesController& fc_;
};
