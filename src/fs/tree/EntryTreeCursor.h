#pragma once
// A depth-first walk over an entry tree that can let go of the tree between
// steps: parked, it keeps the names and sibling positions on the way to its
// place and finds that place again from the root, so no pointer into the
// tree outlives a yield of the core thread.
//
// With a filter, the walk yields only accepted entries, enters only folders
// the filter lets it into and tells the filter where it goes, as the
// pre-order iterator does; a folder whose children changed while the walk
// was parked inside it is reported once it is found again.
//
// Threads: used on the core thread, which owns the tree; not shared.

#include <cstddef>
#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"

class EntryTreeCursor {
public:
    // Walks root's subtree, the tree's root or any entry; root itself is not
    // yielded, and with a filter it is entered only when the filter lets the
    // walk in.
    void Start(SyncFileEntry* root, SyncFileEntry::IteratorFilter* filter = nullptr);
    SyncFileEntry* Current() const { return current_; }
    bool AtEnd() const { return ended_; }
    // Let go of the tree before its end.
    bool IsParked() const { return !ended_ && current_ == nullptr && !names_.empty(); }
    void Advance();
    // Forgets every pointer into the tree.
    void Park();
    // Finds the parked place again below root, the walk's start as it is
    // now; a removed entry's successor takes its place. True when the parked
    // entry itself was found.
    bool Resume(SyncFileEntry* root);
    // The folders the walk is inside, the root first; empty while parked.
    size_t GetDepth() const { return frames_.size(); }
    SyncFileEntry* GetFolderAt(size_t depth) const { return frames_[depth].folder; }

private:
    struct Frame {
        SyncFileEntry* folder;
        size_t next;
    };
    SyncFileEntry* Step(bool enterCurrent);
    SyncFileEntry* StepAccepted(bool enterCurrent);
    void Enter(SyncFileEntry* folder);

    std::vector<Frame> frames_;
    SyncFileEntry* current_ = nullptr;
    SyncFileEntry::IteratorFilter* filter_ = nullptr;
    std::vector<std::string> names_;
    std::vector<size_t> positions_;
    // Children per parked folder, root first.
    std::vector<size_t> sizes_;
    bool ended_ = true;
};
