#pragma once
// What a job's previous run knew of its files: its database becomes the new
// run's database (per-run tables emptied) and its entries are kept in a tree
// of their own, so that a new run takes the hash of a file that did not
// change instead of hashing it again.
//
// Threads: Initialize, PrepareForReuse, MoveDatabase and ReadFiles run on the
// init job's disk step; FindEntry and ReleaseEntry on the core thread after
// the load. Never at the same time.

#include <memory>
#include <string>

#include "util/bencode/bencoding.h"
#include "util/path/PathVector.h"

class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;

class PreviousJobRunContext {
public:
    // previousRunFc: the previous run's "fc" record; controller may be null.
    PreviousJobRunContext(SyncFilesController* controller, const BencEntity& previousRunFc);
    // A context whose previous entries are known already.
    explicit PreviousJobRunContext(std::unique_ptr<SyncFileEntryTree> tree);
    ~PreviousJobRunContext();
    PreviousJobRunContext(const PreviousJobRunContext&) = delete;
    PreviousJobRunContext& operator=(const PreviousJobRunContext&) = delete;

    // ResolveDatabasePath, then OpenDatabase; true when both did.
    bool Initialize();
    // The previous main database file: a plain stored name in the previous
    // run's preferences folder or in the storage folder; false (unresolved)
    // for a missing or unsafe name.
    bool ResolveDatabasePath();
    // The database object, when either of its files exists.
    bool OpenDatabase();
    // Empties the per-run tables ("meta" stays with
    // transfer_job_retain_file_hashes_metadata) and closes the files.
    bool PrepareForReuse();
    // Renames the previous main file to newPath; the entry file stays.
    bool MoveDatabase(const std::string& newPath);
    // The previous entries whose paths mainTree lacks, into a tree sharing
    // mainTree's allocator.
    bool ReadFiles(SyncFileEntryTree& mainTree);
    // The previous run's entry at the path; null when it had none.
    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const;
    // Takes the entry out of the previous run's tree, with the unknown-state
    // folders it leaves empty.
    void ReleaseEntry(SyncFileEntry* entry);
    // The previous database's files go when the context does.
    void MarkDatabaseForRemoval();

    SyncFileEntryTree* GetTree() const { return previousRunTree.get(); }
    const BencEntity& GetPreviousRunConfig() const { return previousRunFc; }
    const std::string& GetDatabasePath() const { return previousRunDbPath; }
    SyncDb* GetDatabase() const { return previousRunDb.get(); }

private:
    // The tree and its entries, whose blocks the main tree reuses.
    void DropTree();

    SyncFilesController* controller = nullptr;
    std::unique_ptr<SyncDb> previousRunDb;
    BencEntity previousRunFc;
    std::unique_ptr<SyncFileEntryTree> previousRunTree;
    std::string previousRunDbPath;
};
