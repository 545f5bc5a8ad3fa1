#pragma once
// A depth-first walk over an entry tree that can let go of the tree between
// steps: parked, it keeps the names and sibling positions on the way to its
// place and finds that place again from the root, so no pointer into the
// tree outlives a yield of the core thread.
//
// Threads: used on the core thread, which owns the tree; not shared.

#include <cstddef>
#include <string>
#include <vector>

class SyncFileEntry;

class EntryTreeCursor {
public:
    void Start(SyncFileEntry* root);
    SyncFileEntry* Current() const { return current_; }
    bool AtEnd() const { return ended_; }
    void Advance();
    // Forgets every pointer into the tree.
    void Park();
    // Finds the parked place again; a removed entry's successor takes its place.
    void Resume(SyncFileEntry* root);

private:
    struct Frame {
        SyncFileEntry* folder;
        size_t next;
    };
    SyncFileEntry* Step(bool enterCurrent);
    std::vector<Frame> frames_;
    SyncFileEntry* current_ = nullptr;
    std::vector<std::string> names_;
    std::vector<size_t> positions_;
    bool ended_ = true;
};
