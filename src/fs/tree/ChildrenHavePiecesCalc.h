#pragma once
// Recomputes the children-have-pieces marks of a tree in one pre-order walk:
// fed every entry below the root, it sums the pieces present below each
// folder and clears the mark of an unmodified folder whose sum is 0.
//
// Threads: none; used on the core thread with the tree.

#include <cstdint>
#include <utility>
#include <vector>

class SyncFileEntry;

class ChildrenHavePiecesCalc {
public:
    // The next entry of a pre-order walk; the first must be a child of the
    // root.
    void Add(SyncFileEntry* entry);
    // Ends the walk: every folder still open is settled.
    void Finish();

private:
    // Adds the top pair's sum to the pair below and settles its folder.
    void Pop();

    std::vector<std::pair<SyncFileEntry*, uint64_t>> stack_;
};
