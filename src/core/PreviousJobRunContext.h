#pragma once
// What a job's previous run knew of its files: the entries of its database,
// kept in a tree of their own, so that a new run takes the hash of a file
// that did not change instead of hashing it again.
//
// Threads: core thread only; the controller owns it.

#include <memory>
#include <string>

#include "util/path/PathVector.h"

class SyncFileEntry;
class SyncFileEntryTree;

class PreviousJobRunContext {
public:
    explicit PreviousJobRunContext(std::unique_ptr<SyncFileEntryTree> tree);
    ~PreviousJobRunContext();
    PreviousJobRunContext(const PreviousJobRunContext&) = delete;
    PreviousJobRunContext& operator=(const PreviousJobRunContext&) = delete;

    // The previous run's entry at the path; null when it had none.
    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const;
    // Takes the entry out of the previous run's tree.
    void ReleaseEntry(SyncFileEntry* entry);
    SyncFileEntryTree* GetTree() const { return previousRunTree.get(); }

private:
    std::unique_ptr<SyncFileEntryTree> previousRunTree;
};
