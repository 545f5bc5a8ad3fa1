#pragma once
// Recomputes the children-have-pieces marks of a tree in one pre-order walk:
// fed every entry below the root, it sums the pieces present below each
// folder and clears the mark of an unmodified folder whose sum is 0.
//
// Threads: none; used on the core thread with the tree.

#include <cstdint>
#include <utility>
#include <vector>

class EntryTreeCursor;
class SyncFileEntry;

class ChildrenHavePiecesCalc {
public:
    // The next entry of a pre-order walk; the first must be a child of the
    // root.
    void Add(SyncFileEntry* entry);
    // Ends the walk: every folder still open is settled.
    void Finish();

    // For a walk that lets go of the tree between two entries, next being
    // the entry it adds after that: settles the folders whose subtrees are
    // done, so that only folders on next's way stay held.
    void SettleBefore(const SyncFileEntry* next);
    // After the walk found its place again: whether every folder still held
    // is the same object on the cursor's way. When not, one may be gone and
    // the walk drops the calculation (Drop) rather than settle it.
    bool IsOnPath(const EntryTreeCursor& cursor) const;
    void Drop() { stack_.clear(); }

private:
    // Adds the top pair's sum to the pair below and settles its folder.
    void Pop();

    std::vector<std::pair<SyncFileEntry*, uint64_t>> stack_;
};
