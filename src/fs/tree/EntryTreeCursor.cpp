#include "fs/tree/EntryTreeCursor.h"

#include <algorithm>

#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"

SyncFileEntry* EntryTreeCursor::Step(bool enterCurrent) {
    if (enterCurrent && current_ != nullptr) {
        const FileEntryArray* children = current_->GetChildrenArray();
        if (children != nullptr && !children->IsEmpty()) frames_.push_back(Frame{current_, 0});
    }
    while (!frames_.empty()) {
        Frame& top = frames_.back();
        const FileEntryArray* children = top.folder->GetChildrenArray();
        if (children != nullptr && top.next < children->Size()) return children->At(top.next++);
        frames_.pop_back();
    }
    return nullptr;
}

void EntryTreeCursor::Start(SyncFileEntry* root) {
    frames_.clear();
    names_.clear();
    positions_.clear();
    if (root != nullptr) frames_.push_back(Frame{root, 0});
    current_ = Step(false);
    ended_ = current_ == nullptr;
}

void EntryTreeCursor::Advance() {
    current_ = Step(true);
    ended_ = current_ == nullptr;
}

void EntryTreeCursor::Park() {
    names_.clear();
    positions_.clear();
    if (current_ != nullptr) {
        // frames_[k] holds the folder at depth k, its next position one past
        // the child on the way to current_.
        for (const Frame& frame : frames_) positions_.push_back(frame.next - 1);
        std::vector<const SyncFileEntry*> chain;
        for (const SyncFileEntry* e = current_; e->GetParent() != nullptr; e = e->GetParent()) chain.push_back(e);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) names_.emplace_back((*it)->GetName());
    }
    frames_.clear();
    current_ = nullptr;
}

void EntryTreeCursor::Resume(SyncFileEntry* root) {
    frames_.clear();
    current_ = nullptr;
    if (ended_) return;
    if (root == nullptr || names_.empty() || names_.size() != positions_.size()) {
        ended_ = true;
        return;
    }
    SyncFileEntry* folder = root;
    for (size_t depth = 0; depth < names_.size(); ++depth) {
        const FileEntryArray* children = folder->GetChildrenArray();
        const FileEntryArray::Iterator found = children ? children->FindPosition(names_[depth]) : FileEntryArray::end();
        if (found.IsEnd()) {
            // Gone during the yield: whatever took its position comes next.
            const size_t size = children ? children->Size() : 0;
            frames_.push_back(Frame{folder, std::min(positions_[depth], size)});
            current_ = Step(false);
            ended_ = current_ == nullptr;
            return;
        }
        frames_.push_back(Frame{folder, static_cast<size_t>(found.Index()) + 1});
        folder = *found;
    }
    current_ = folder;
}
