/*
 * Implements a tree of named nodes in which each node owns its children through a sorted array of
 * pointers. Lookup, insertion and deletion all rest on the binary search in LowerBound, so the
 * array must stay ordered by CompareNames and free of duplicate names. SyncTree walks a path one
 * component at a time from the root, which Insert creates on demand.
 */
#pragma once
// The member definitions of SyncNodeBase and SyncTree, for the files that
// instantiate them with an info type of their own.

#include <cstdlib>
#include <cstring>

#include "core/files/folder/JobInfoTree.h"
#include "util/print/LogPrint.h"

namespace synctree_detail {

constexpr int kLineNameAlloc = 89;
constexpr int kLineArrayAlloc = 96;
constexpr int kLineChildMissing = 81;

// Byte order; a prefix sorts first.
inline int CompareNames(std::string_view a, std::string_view b) {
    // "ab" and "abc" agree over two bytes, so the length decides and "ab" comes first. Bytes
    // compare as unsigned, which puts "Z" before "a". The zero case avoids passing memcmp the null
    // pointer an empty view may hold.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace synctree_detail

// Copies the name, so the caller's view may end afterwards. Setting parent_ does not link the node
// into the parent's array; GetOrInsertChild does that.
template <class Info>
SyncNodeBase<Info>::SyncNodeBase(SyncNodeBase* parent, std::string_view name)
    : parent_(parent), nameLength_(static_cast<uint32_t>(name.size())) {
    name_ = static_cast<char*>(std::malloc(name.size() + 1));
    if (name_ == nullptr) AssertFailed(QS_ASSERT_SOURCE("util/util"), synctree_detail::kLineNameAlloc, kAssertCode);
    if (!name.empty()) std::memcpy(name_, name.data(), name.size());
    name_[name.size()] = '\0';
}

// Deletes the whole subtree, recursing as deep as the tree goes. The node does not take itself out
// of its parent's array, so a child must be removed through DeleteChild.
template <class Info>
SyncNodeBase<Info>::~SyncNodeBase() {
    for (uint32_t i = 0; i < children_.count; ++i) delete children_.items[i];
    std::free(children_.items);
    std::free(name_);
}

// Without a match, returns the place where the name belongs. Among a, c, e a search for "d" looks
// at c, then e, and ends at 2, the slot between them.
template <class Info>
uint32_t SyncNodeBase<Info>::LowerBound(std::string_view name, bool& found) const {
    uint32_t lo = 0;
    uint32_t hi = children_.count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = synctree_detail::CompareNames(children_.items[mid]->GetName(), name);
        if (c == 0) {
            found = true;
            return mid;
        }
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    found = false;
    return lo;
}

// A missing name gives the child count, which is no valid index, so compare before using it.
template <class Info>
uint32_t SyncNodeBase<Info>::Find(std::string_view name) const {
    bool found;
    const uint32_t at = LowerBound(name, found);
    return found ? at : children_.count;
}

template <class Info>
SyncNodeBase<Info>* SyncNodeBase<Info>::GetOrInsertChild(std::string_view name) {
    bool found;
    const uint32_t at = LowerBound(name, found);
    if (found) return children_.items[at];
    const uint32_t needed = (children_.count + 1) * static_cast<uint32_t>(sizeof(SyncNodeBase*));
    if (needed > children_.capacityBytes) {
        // Capacity is in bytes and doubles. With 8-byte pointers a third child needs 24, more than
        // the 16 held, and the array grows to 32. One doubling is enough, as children are added
        // singly.
        const uint32_t grown = children_.capacityBytes == 0 ? static_cast<uint32_t>(sizeof(SyncNodeBase*))
                                                            : children_.capacityBytes * 2;
        void* items = std::realloc(children_.items, grown);
        if (items == nullptr) AssertFailed(QS_ASSERT_SOURCE("util/util"), synctree_detail::kLineArrayAlloc, kAssertCode);
        children_.items = static_cast<SyncNodeBase**>(items);
        children_.capacityBytes = grown;
    }
    // Created before the array is shifted, so an exception from new leaves the existing children
    // in order. Nodes keep their address when siblings come and go, but their indexes do not.
    auto* child = new SyncNodeBase(this, name);
    std::memmove(children_.items + at + 1, children_.items + at, (children_.count - at) * sizeof(SyncNodeBase*));
    children_.items[at] = child;
    ++children_.count;
    return child;
}

template <class Info>
void SyncNodeBase<Info>::DeleteChild(SyncNodeBase* child) {
    bool found;
    const uint32_t at = LowerBound(child->GetName(), found);
    // The pointer is compared too, as a node of another parent may bear the same name.
    if (!found || children_.items[at] != child) {
        AssertFailed(QS_ASSERT_SOURCE("fs/tree/SyncNodeBaseArray"), synctree_detail::kLineChildMissing, kAssertCode);
    }
    delete child;
    // Closes the gap by moving pointers only; the array keeps its capacity for later children.
    std::memmove(children_.items + at, children_.items + at + 1, (children_.count - at - 1) * sizeof(SyncNodeBase*));
    --children_.count;
}

// The root has no parent to delete it through, so it is handled here and leaves the tree empty.
// Pointers to the node or anything below it are invalid afterwards.
template <class Node, class Info>
void SyncTree<Node, Info>::RemoveNode(Node* node) {
    if (node == root_) {
        delete root_;
        root_ = nullptr;
        return;
    }
    node->GetParent()->DeleteChild(node);
}

// Null for an empty tree or at the first component not found. A count of 0 gives the root.
template <class Node, class Info>
Node* SyncTree<Node, Info>::Find(const std::string_view* components, size_t count) const {
    Node* node = root_;
    for (size_t i = 0; i < count && node != nullptr; ++i) node = node->FindChild(components[i]);
    return node;
}

// Creates the nodes missing along the path, but sets info on the last one only. Inserting a, b, c
// into an empty tree makes the root and three nodes, and just c receives info. An existing node is
// reused and its info set anew.
template <class Node, class Info>
Node* SyncTree<Node, Info>::Insert(const std::string_view* components, size_t count, Info* info) {
    if (root_ == nullptr) CreateRoot(std::string_view());
    Node* node = root_;
    for (size_t i = 0; i < count; ++i) node = node->GetOrInsertChild(components[i]);
    node->SetInfo(info);
    return node;
}
