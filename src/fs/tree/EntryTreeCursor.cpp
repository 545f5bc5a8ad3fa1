/*
 * Walks the tree with a stack of frames, each a folder and the index of the child to hand out
 * next. Step makes one raw move, down into the current entry or on to the next sibling, and
 * StepAccepted repeats it until the filter agrees. Park turns the frames into names, positions and
 * child counts, and Resume rebuilds them from the root by looking up each name. Parking again
 * before Resume would erase the saved place.
 */
#include "fs/tree/EntryTreeCursor.h"

#include <algorithm>

#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"

void EntryTreeCursor::Enter(SyncFileEntry* folder) {
    if (filter_ != nullptr) filter_->OnEnter(folder);
    frames_.push_back(Frame{folder, 0});
}

SyncFileEntry* EntryTreeCursor::Step(bool enterCurrent) {
    if (enterCurrent && current_ != nullptr) {
        const FileEntryArray* children = current_->GetChildrenArray();
        if (children != nullptr && !children->IsEmpty() && (filter_ == nullptr || filter_->ShouldDescend(current_)))
            Enter(current_);
    }
    while (!frames_.empty()) {
        Frame& top = frames_.back();
        const FileEntryArray* children = top.folder->GetChildrenArray();
        if (children != nullptr && top.next < children->Size()) return children->At(top.next++);
        // Copied out because pop_back ends the life of the frame that top refers to.
        SyncFileEntry* folder = top.folder;
        frames_.pop_back();
        if (filter_ != nullptr) filter_->OnLeave(folder);
    }
    return nullptr;
}

SyncFileEntry* EntryTreeCursor::StepAccepted(bool enterCurrent) {
    SyncFileEntry* next = Step(enterCurrent);
    while (filter_ != nullptr && next != nullptr && !filter_->Accept(next)) {
        // A rejected entry still becomes current, so the next step can descend into it: Accept
        // hides the entry, not its subtree.
        current_ = next;
        next = Step(true);
    }
    return next;
}

void EntryTreeCursor::Start(SyncFileEntry* root, SyncFileEntry::IteratorFilter* filter) {
    frames_.clear();
    names_.clear();
    positions_.clear();
    sizes_.clear();
    filter_ = filter;
    current_ = nullptr;
    const FileEntryArray* children = root != nullptr ? root->GetChildrenArray() : nullptr;
    if (children != nullptr && !children->IsEmpty() && (filter_ == nullptr || filter_->ShouldDescend(root)))
        Enter(root);
    current_ = StepAccepted(false);
    ended_ = current_ == nullptr;
}

void EntryTreeCursor::Advance() {
    current_ = StepAccepted(true);
    ended_ = current_ == nullptr;
}

void EntryTreeCursor::Park() {
    names_.clear();
    positions_.clear();
    sizes_.clear();
    if (current_ != nullptr) {
        // frames_[k] holds the folder at depth k, its next position one past
        // the child on the way to current_.
        for (const Frame& frame : frames_) {
            // next was already moved past the child handed out, so a frame at 3 stands for child
            // 2.
            positions_.push_back(frame.next - 1);
            const FileEntryArray* children = frame.folder->GetChildrenArray();
            sizes_.push_back(children != nullptr ? children->Size() : 0);
        }
        // The names below the walk's start, one per frame.
        std::vector<const SyncFileEntry*> chain;
        // Climbs from the entry to the start, so the names come out deepest first and are stored
        // in reverse.
        for (const SyncFileEntry* e = current_; e != frames_.front().folder; e = e->GetParent()) chain.push_back(e);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) names_.emplace_back((*it)->GetName());
    }
    // Must run before the frames are cleared, while the innermost folder is still known.
    if (filter_ != nullptr && !frames_.empty()) filter_->OnParked(frames_.back().folder);
    frames_.clear();
    current_ = nullptr;
}

bool EntryTreeCursor::Resume(SyncFileEntry* root) {
    frames_.clear();
    current_ = nullptr;
    if (ended_) return false;
    if (root == nullptr || names_.empty() || names_.size() != positions_.size()) {
        ended_ = true;
        if (filter_ != nullptr) filter_->OnResumed(nullptr);
        return false;
    }
    SyncFileEntry* folder = root;
    for (size_t depth = 0; depth < names_.size(); ++depth) {
        const FileEntryArray* children = folder->GetChildrenArray();
        const size_t size = children ? children->Size() : 0;
        if (filter_ != nullptr && depth < sizes_.size() && size != sizes_[depth]) filter_->OnChildrenChanged(folder);
        const FileEntryArray::Iterator found = children ? children->FindPosition(names_[depth]) : FileEntryArray::end();
        if (found.IsEnd()) {
            // Gone during the yield: whatever took its position comes next.
            frames_.push_back(Frame{folder, std::min(positions_[depth], size)});
            if (filter_ != nullptr) filter_->OnResumed(folder);
            // Current is null here, so nothing is entered. If child 2 of 5 was removed, the frame
            // starts at 2 and yields the former child 3. The result is false although Current may
            // hold an entry the caller has not seen yet.
            current_ = StepAccepted(false);
            ended_ = current_ == nullptr;
            return false;
        }
        // Uses the index found now, not the saved one: a child that moved from 4 to 2 continues at
        // 3.
        frames_.push_back(Frame{folder, static_cast<size_t>(found.Index()) + 1});
        folder = *found;
    }
    if (filter_ != nullptr) filter_->OnResumed(frames_.back().folder);
    // After the last name, folder is the parked entry itself, and the last frame holds its parent.
    current_ = folder;
    return true;
}
