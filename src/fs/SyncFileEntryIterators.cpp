/*
 * Walks the entries below a start entry in pre-order or post-order, and finds an entry's children
 * and siblings. Both walks keep a stack of frames, one per folder entered, each with a cursor into
 * that folder's child array; current_ is the entry the walk stands on and is null at the end. The
 * pre-order walk asks a filter whether to stop at an entry and, separately, whether to go below
 * it, and tells it of folders entered, left or changed. The post-order walk has no filter and
 * yields a folder after its children. Neither walk yields a start entry that has no parent.
 */
#include "fs/SyncFileEntryIterators.h"

#include <algorithm>

#include "fs/tree/SyncTreeMemAllocator.h"

namespace {

// The arrays of entries without children or without a parent. Made with
// header size 0 they take no block: the allocator is only their argument.
MemAllocator<1024u, 8u>& IteratorsNoBlocks() {
    static MemAllocator<1024u, 8u> unused(0);
    return unused;
}

const FileEntryArray& IteratorsEmptyChildren() {
    static const FileEntryArray empty(0, IteratorsNoBlocks());
    return empty;
}

const FileEntryArray& IteratorsEmptySiblings() {
    static const FileEntryArray empty(0, IteratorsNoBlocks());
    return empty;
}

}  // namespace

// ---- filters ----

void SyncFileEntry::IteratorFilter::OnEnter(SyncFileEntry*) {}
void SyncFileEntry::IteratorFilter::OnLeave(SyncFileEntry*) {}
void SyncFileEntry::IteratorFilter::OnChildrenChanged(SyncFileEntry*) {}
void SyncFileEntry::IteratorFilter::OnResumed(SyncFileEntry*) {}

// All callers share this one instance, so state kept in the filter would leak from one walk into
// another.
SyncFileEntry::IteratorFilter* SyncFileEntry::IteratorFilter::GetDefault() {
    static IteratorSyncableFilter filter;
    return &filter;
}

bool SyncFileEntry::IteratorSyncableFilter::Accept(SyncFileEntry* e) {
    if (e->GetStateRaw() != kCreated) return false;
    if (!e->HasFlag(selected) || e->HasFlag(invalidated) || e->HasFlag(ignored)) return false;
    if (e->GetType() == FT_STREAM || !e->IsInTree()) return true;
    const SyncFileEntry* parent = e->GetParent();
    // An entry directly below the root passes whatever the root's type is; deeper down the parent
    // must be a folder. Streams have returned earlier, so they may sit below a file.
    return parent == nullptr || parent->GetParent() == nullptr || parent->IsFolder();
}

bool SyncFileEntry::IteratorSyncableFilter::ShouldDescend(SyncFileEntry* e) {
    // The root is let through without Accept, since its own state or flags must not end the whole
    // walk.
    return e->GetParent() == nullptr || Accept(e);
}

// ---- pre-order ----

SyncFileEntry::d_iterator::d_iterator(SyncFileEntry* start, IteratorFilter* filter)
    : current_(start), filter_(filter) {
    if (start == nullptr) return;
    // A start with a parent is itself the first candidate and gets no frame for its siblings, so
    // the walk ends with its subtree.
    if (start->GetParent() != nullptr) {
        if (filter_ != nullptr && !filter_->Accept(start)) ++*this;
        return;
    }
    if (start->GetChildren().IsEmpty() || (filter_ != nullptr && !filter_->ShouldDescend(start))) {
        current_ = nullptr;
        return;
    }
    Enter(start);
    if (filter_ != nullptr && !filter_->Accept(current_)) ++*this;
}

// The folder must have children, because the new cursor is read at once. OnEnter runs before the
// child array is fetched.
void SyncFileEntry::d_iterator::Enter(SyncFileEntry* folder) {
    if (filter_ != nullptr) filter_->OnEnter(folder);
    frames_.push_back(Frame{folder, FileEntryArray::Iterator(&folder->GetChildren(), 0), false});
    current_ = *frames_.back().cursor;
}

void SyncFileEntry::d_iterator::ReportChange(Frame& frame) {
    if (frame.changeReported || !frame.cursor.IsInvalidated()) return;
    childrenChanged = true;
    frame.changeReported = true;
    if (filter_ != nullptr) filter_->OnChildrenChanged(frame.folder);
}

// Goes down to the first child if it may, else climbs until some frame has a next sibling, and
// repeats until the filter accepts. Below a root holding a, with child a1, and b, the order is a,
// a1, b.
SyncFileEntry::d_iterator& SyncFileEntry::d_iterator::operator++() {
    while (current_ != nullptr) {
        // A rejected entry is still entered when the filter lets the walk in.
        if (!current_->GetChildren().IsEmpty() && (filter_ == nullptr || filter_->ShouldDescend(current_))) {
            Enter(current_);
        } else {
            current_ = nullptr;
            while (!frames_.empty()) {
                Frame& frame = frames_.back();
                // Checked before the frame can be popped, so a change is also reported for a
                // folder whose last child was just visited.
                ReportChange(frame);
                ++frame.cursor;
                if (!frame.cursor.IsEnd()) {
                    current_ = *frame.cursor;
                    break;
                }
                // Copied out because pop_back destroys the frame that the reference points to.
                SyncFileEntry* folder = frame.folder;
                frames_.pop_back();
                if (filter_ != nullptr) filter_->OnLeave(folder);
            }
            if (current_ == nullptr) break;
        }
        if (filter_ == nullptr || filter_->Accept(current_)) break;
    }
    return *this;
}

void SyncFileEntry::d_iterator::SetFilter(IteratorFilter* filter) {
    filter_ = filter;
    if (current_ == nullptr) return;
    // The new filter must not be null while the walk stands on an entry. It hears only of the
    // direct parent, not of the folders above.
    if (SyncFileEntry* parent = current_->GetParent()) filter_->OnEnter(parent);
    if (!filter_->Accept(current_)) ++*this;
}

void SyncFileEntry::d_iterator::NextToTheRight() {
    if (current_ == nullptr) return;
    if (current_->GetChildren().IsEmpty()) {
        ++*this;
        return;
    }
    // Refuses only the first descent, the one into the current entry, and
    // stops at the first entry after it.
    class SkipOnce : public IteratorFilter {
    public:
        bool Accept(SyncFileEntry*) override { return true; }
        bool ShouldDescend(SyncFileEntry*) override {
            const bool descend = !first_;
            first_ = false;
            return descend;
        }

    private:
        bool first_ = true;
    };
    SkipOnce skip;
    IteratorFilter* saved = filter_;
    filter_ = &skip;
    ++*this;
    // The temporary filter dies with this call, so the walk must not keep pointing at it.
    filter_ = saved;
}

void SyncFileEntry::d_iterator::CheckChildrenChanged() {
    // Looks at one frame per call: the innermost whose change has not been reported yet.
    auto unreported = std::find_if(frames_.rbegin(), frames_.rend(), [](const Frame& f) { return !f.changeReported; });
    if (unreported != frames_.rend()) ReportChange(*unreported);
}

// ---- post-order ----

SyncFileEntry::PostOrderIterator::PostOrderIterator(SyncFileEntry* start) {
    if (start == nullptr) return;
    if (start->GetParent() != nullptr) {
        current_ = start;
        start_ = start;
    } else {
        const FileEntryArray& children = start->GetChildren();
        if (children.IsEmpty()) return;
        frames_.push_back(Frame{start, FileEntryArray::Iterator(&children, 0)});
        current_ = *frames_.back().cursor;
    }
    Descend();
}

void SyncFileEntry::PostOrderIterator::Descend() {
    for (const FileEntryArray* children = &current_->GetChildren(); !children->IsEmpty();
         children = &current_->GetChildren()) {
        frames_.push_back(Frame{current_, FileEntryArray::Iterator(children, 0)});
        current_ = *frames_.back().cursor;
    }
}

// With a, holding a1 and a2, and b below a root, the order is a1, a2, a, b. A start that has a
// parent comes last, so standing on it ends the walk.
SyncFileEntry::PostOrderIterator& SyncFileEntry::PostOrderIterator::operator++() {
    if (current_ == nullptr) return *this;
    if (current_ == start_ || frames_.empty()) {
        current_ = nullptr;
        return *this;
    }
    FileEntryArray::Iterator& cursor = frames_.back().cursor;
    ++cursor;
    if (cursor.IsEnd()) {
        // The folder just finished comes next, or the start entry after the
        // top frame.
        frames_.pop_back();
        current_ = frames_.empty() ? start_ : *frames_.back().cursor;
        return *this;
    }
    current_ = *cursor;
    Descend();
    return *this;
}

// ---- navigation ----

const FileEntryArray& SyncFileEntry::GetChildren() const {
    return children_ != nullptr ? *children_ : IteratorsEmptyChildren();
}

// The result is the parent's whole child array, so it includes this entry too.
const FileEntryArray& SyncFileEntry::GetSiblings() const {
    const SyncFileEntry* parent = GetParent();
    return parent != nullptr && parent->children_ != nullptr ? *parent->children_ : IteratorsEmptySiblings();
}

SyncFileEntry* SyncFileEntry::GetRoot() const { return GetTopmostAncestor(); }

SyncFileEntry* SyncFileEntry::FindChildByDiskName(std::string_view name) const {
    const FileEntryArray& children = GetChildren();
    // The quick lookup goes by name and counts only if the name on disk matches as well. An entry
    // whose two names differ is found by the scan below.
    if (SyncFileEntry* byName = children.Find(name); byName != nullptr && byName->GetNameOnDiskOrNameView() == name) {
        return byName;
    }
    for (auto it = children.begin(); !it.IsEnd(); ++it) {
        if ((*it)->GetNameOnDiskOrNameView() == name) return *it;
    }
    return nullptr;
}

// Call it on an entry without children: the swap hands any old array to other, and those entries
// keep this one as their parent.
void SyncFileEntry::TakeChildren(SyncFileEntry& other) {
    if (other.children_ == nullptr) return;
    std::swap(children_, other.children_);
    for (auto it = children_->begin(); !it.IsEnd(); ++it) (*it)->SetParent(this);
}

void SyncFileEntry::CollectPathFromTop(SyncFileEntry* entry, std::deque<SyncFileEntry*>& out) {
    const size_t top = out.size();
    // Appends behind what out already holds and leaves out the root: for c in a/b/c, an out of [x]
    // becomes [x, a, b, c]. Only the new part is reversed.
    for (SyncFileEntry* e = entry; e->GetParent() != nullptr; e = e->GetParent()) out.push_back(e);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(top), out.end());
}

const SyncFileEntry::PostOrderIterator& SyncFileEntry::end() {
    static const PostOrderIterator endIterator(nullptr);
    return endIterator;
}

const SyncFileEntry::d_iterator& SyncFileEntry::d_end() {
    static const d_iterator endIterator(nullptr, nullptr);
    return endIterator;
}
