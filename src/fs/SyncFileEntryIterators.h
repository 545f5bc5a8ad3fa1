#pragma once
// Walks over an entry tree: pre-order with a pluggable filter (d_iterator),
// post-order with each folder after its children (PostOrderIterator) and
// upward over ancestors (AncestorIterator). A walk started at a root never
// yields the root; one started at an entry with a parent covers that entry
// and its descendants only.
//
// Threads: none of their own and no lock. The iterators hold raw pointers into
// the tree; its owner (the core thread) keeps the tree alive and deletes no
// entry a walk is inside. Children added to or removed from a folder a walk
// is inside are tolerated: the cursor keeps its index and the change is
// reported once per folder.

#include <iterator>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"

// Decides what a pre-order walk yields and enters, and hears where it goes.
class SyncFileEntry::IteratorFilter {
public:
    // Whether the walk yields the entry.
    virtual bool Accept(SyncFileEntry* entry) = 0;
    // Whether the walk enters the entry's children.
    virtual bool ShouldDescend(SyncFileEntry* entry) = 0;
    // The walk enters the entry's children.
    virtual void OnEnter(SyncFileEntry* entry);
    // The walk has finished the entry's children.
    virtual void OnLeave(SyncFileEntry* entry);
    // The entry's children array changed size while the walk was inside it.
    virtual void OnChildrenChanged(SyncFileEntry* entry);
    // A walk that let go of the tree found its place again inside folder
    // (null: it could not and ends).
    virtual void OnResumed(SyncFileEntry* folder);
    virtual ~IteratorFilter() = default;

    // The shared syncable filter.
    static IteratorFilter* GetDefault();
};

// Yields created, selected entries that are neither invalidated nor ignored
// and hang below a folder (or at the top, or are streams); descends where it
// yields, and always into the root.
class SyncFileEntry::IteratorSyncableFilter : public SyncFileEntry::IteratorFilter {
public:
    bool Accept(SyncFileEntry* entry) override;
    bool ShouldDescend(SyncFileEntry* entry) override;
};

class SyncFileEntry::d_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SyncFileEntry*;
    using difference_type = std::ptrdiff_t;
    using pointer = SyncFileEntry* const*;
    using reference = SyncFileEntry*;

    // Begins a walk of start's subtree; a null filter accepts and descends
    // everywhere; a null start is the end.
    explicit d_iterator(SyncFileEntry* start, IteratorFilter* filter = nullptr);

    SyncFileEntry* operator*() const { return current_; }
    SyncFileEntry* operator->() const { return current_; }
    // The next entry in pre-order that the filter accepts.
    d_iterator& operator++();
    bool operator==(const d_iterator& other) const { return current_ == other.current_; }

    // Replaces the filter (not null): it hears OnEnter of the current entry's
    // parent, and the walk moves on when it rejects the current entry.
    void SetFilter(IteratorFilter* filter);
    // Moves to the next entry outside the current entry's subtree, yielded
    // whatever the filter says; the folders this step leaves are reported to
    // nobody. On an entry without children, the same as the increment.
    void NextToTheRight();
    // Reports a size change of the innermost folder whose change is not yet
    // reported.
    void CheckChildrenChanged();

    // Set when any folder's children changed size during the walk; never
    // cleared by the iterator.
    bool childrenChanged = false;

private:
    struct Frame {
        SyncFileEntry* folder;
        FileEntryArray::Iterator cursor;
        bool changeReported;
    };

    // Enters the folder's children (known to be non-empty) at the first.
    void Enter(SyncFileEntry* folder);
    // Reports the frame's change once when its cursor sees one.
    void ReportChange(Frame& frame);

    SyncFileEntry* current_ = nullptr;
    std::vector<Frame> frames_;
    IteratorFilter* filter_ = nullptr;
};

class SyncFileEntry::PostOrderIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SyncFileEntry*;
    using difference_type = std::ptrdiff_t;
    using pointer = SyncFileEntry* const*;
    using reference = SyncFileEntry*;

    // Begins at the first leaf below start; the start entry comes last unless
    // it is a root, which is never yielded. A null start is the end.
    explicit PostOrderIterator(SyncFileEntry* start);

    SyncFileEntry* operator*() const { return current_; }
    SyncFileEntry* operator->() const { return current_; }
    PostOrderIterator& operator++();
    bool operator==(const PostOrderIterator& other) const { return current_ == other.current_; }

private:
    struct Frame {
        SyncFileEntry* folder;
        FileEntryArray::Iterator cursor;
    };

    // Goes down to the first child while the current entry has children.
    void Descend();

    SyncFileEntry* current_ = nullptr;
    SyncFileEntry* start_ = nullptr;
    std::vector<Frame> frames_;
};

// The entry, then its ancestors up to but not including the root. Started
// only at an entry with a parent; its end is null or any entry to stop at.
class SyncFileEntry::AncestorIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SyncFileEntry*;
    using difference_type = std::ptrdiff_t;
    using pointer = SyncFileEntry* const*;
    using reference = SyncFileEntry*;

    explicit AncestorIterator(SyncFileEntry* entry = nullptr) : current_(entry) {}

    SyncFileEntry* operator*() const { return current_; }
    SyncFileEntry* operator->() const { return current_; }
    AncestorIterator& operator++() {
        SyncFileEntry* parent = current_->GetParent();
        current_ = parent != nullptr && parent->GetParent() != nullptr ? parent : nullptr;
        return *this;
    }
    bool operator==(const AncestorIterator& other) const { return current_ == other.current_; }

private:
    SyncFileEntry* current_;
};
