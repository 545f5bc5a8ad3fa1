/*
 * Keeps marks for paths in a tree with one node per path component, and tells whether work on a
 * path would overlap running work at, above or below it. A node's kinds holds its own marks, while
 * runningBelow counts the running paths strictly beneath it. MarkRunning and UnmarkRunning keep
 * those counters in step along the whole path, so they must be paired. Nodes left without marks
 * and children are removed, but the root and its info stay, and the queries rely on that. The tree
 * takes no lock of its own.
 */
#include "core/JobInfoTree.h"

#include <cstdlib>
#include <utility>

#include "util/print/LogPrint.h"

namespace {

constexpr int kLineNameAlloc = 89;
constexpr int kLineArrayAlloc = 96;
constexpr int kLineChildMissing = 81;
constexpr int kLineNotRunning = 102;

// Byte order; a prefix sorts first.
inline int CompareNames(std::string_view a, std::string_view b) {
    // memcmp is skipped for an empty name, whose data pointer may be null. "ab" against "abc"
    // compares 2 equal bytes, and the shorter length then gives -1.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

template <class Info>
SyncNodeBase<Info>::SyncNodeBase(SyncNodeBase* parent, std::string_view name)
    : parent_(parent), nameLength_(static_cast<uint32_t>(name.size())) {
    name_ = static_cast<char*>(std::malloc(name.size() + 1));
    if (name_ == nullptr) AssertFailed(QS_ASSERT_SOURCE("util/util"), kLineNameAlloc, kAssertCode);
    if (!name.empty()) std::memcpy(name_, name.data(), name.size());
    name_[name.size()] = '\0';
}

template <class Info>
SyncNodeBase<Info>::~SyncNodeBase() {
    // Deleting a child deletes its children in turn, so the whole subtree goes.
    for (uint32_t i = 0; i < children_.count; ++i) delete children_.items[i];
    std::free(children_.items);
    std::free(name_);
}

template <class Info>
uint32_t SyncNodeBase<Info>::LowerBound(std::string_view name, bool& found) const {
    // Without a match, the result is the index that keeps the array sorted. Looking for "b" in
    // {"a", "c"}: mid 1 is greater, so hi becomes 1; mid 0 is smaller, so lo becomes 1, and 1 is
    // returned.
    uint32_t lo = 0;
    uint32_t hi = children_.count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = CompareNames(children_.items[mid]->GetName(), name);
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

template <class Info>
uint32_t SyncNodeBase<Info>::Find(std::string_view name) const {
    bool found;
    const uint32_t at = LowerBound(name, found);
    // The child count, one past the last index, stands for "not found".
    return found ? at : children_.count;
}

template <class Info>
SyncNodeBase<Info>* SyncNodeBase<Info>::GetOrInsertChild(std::string_view name) {
    bool found;
    const uint32_t at = LowerBound(name, found);
    if (found) return children_.items[at];
    // Capacity is counted in bytes. With 8-byte pointers it grows 8, 16, 32: a third child needs
    // 24, which exceeds 16, so it doubles to 32. One doubling is enough because children come one
    // at a time.
    const uint32_t needed = (children_.count + 1) * static_cast<uint32_t>(sizeof(SyncNodeBase*));
    if (needed > children_.capacityBytes) {
        const uint32_t grown = children_.capacityBytes == 0 ? static_cast<uint32_t>(sizeof(SyncNodeBase*))
                                                            : children_.capacityBytes * 2;
        void* items = std::realloc(children_.items, grown);
        if (items == nullptr) AssertFailed(QS_ASSERT_SOURCE("util/util"), kLineArrayAlloc, kAssertCode);
        children_.items = static_cast<SyncNodeBase**>(items);
        children_.capacityBytes = grown;
    }
    auto* child = new SyncNodeBase(this, name);
    std::memmove(children_.items + at + 1, children_.items + at, (children_.count - at) * sizeof(SyncNodeBase*));
    children_.items[at] = child;
    ++children_.count;
    return child;
}

template <class Info>
void SyncNodeBase<Info>::DeleteChild(SyncNodeBase* child) {
    bool found;
    // The lookup reads the child's name, so it has to precede the delete. The pointer comparison
    // catches a node that merely shares its name with a real child.
    const uint32_t at = LowerBound(child->GetName(), found);
    if (!found || children_.items[at] != child) {
        AssertFailed(QS_ASSERT_SOURCE("fs/tree/SyncNodeBaseArray"), kLineChildMissing, kAssertCode);
    }
    delete child;
    std::memmove(children_.items + at, children_.items + at + 1, (children_.count - at - 1) * sizeof(SyncNodeBase*));
    --children_.count;
}

template <class Node, class Info>
void SyncTree<Node, Info>::RemoveNode(Node* node) {
    if (node == root_) {
        delete root_;
        root_ = nullptr;
        return;
    }
    node->GetParent()->DeleteChild(node);
}

template <class Node, class Info>
Node* SyncTree<Node, Info>::Find(const std::string_view* components, size_t count) const {
    Node* node = root_;
    // An empty path yields the root, which is null in a tree without one.
    for (size_t i = 0; i < count && node != nullptr; ++i) node = node->FindChild(components[i]);
    return node;
}

template <class Node, class Info>
Node* SyncTree<Node, Info>::Insert(const std::string_view* components, size_t count, Info* info) {
    if (root_ == nullptr) CreateRoot(std::string_view());
    Node* node = root_;
    for (size_t i = 0; i < count; ++i) node = node->GetOrInsertChild(components[i]);
    node->SetInfo(info);
    return node;
}

template class SyncNodeBase<JobInfoTreeInfo>;
template class SyncTree<SyncNodeBase<JobInfoTreeInfo>, JobInfoTreeInfo>;

JobInfoTree::JobInfoTree() : SyncTree('/') {
    Insert(nullptr, 0, new Info());
}

bool JobInfoTree::IsEmpty(const Node* node) {
    const Info* info = node->GetInfo();
    return info == nullptr || (info->kinds == 0 && info->runningBelow == 0);
}

void JobInfoTree::Prune(Node* node) {
    // The parent is read before RemoveNode frees the node. The climb ends at the first node that
    // still has a mark, a counter or a child.
    while (node != nullptr && node != GetRoot() && node->GetChildren().count == 0 && IsEmpty(node)) {
        Node* parent = node->GetParent();
        RemoveNode(node);
        node = parent;
    }
}

bool JobInfoTree::Add(const Path& path, uint32_t kinds) {
    Node* node = FindPath(path);
    if (node != nullptr && node->GetInfo() != nullptr) {
        Info* info = node->GetInfo();
        // One shared bit refuses the whole request: adding 6 to a node that holds 2 changes
        // nothing and returns false.
        if ((info->kinds & kinds) != 0) return false;
        info->kinds |= kinds;
        return true;
    }
    // Also reached for a node that exists without info; Insert then finds it and just sets the
    // info.
    Insert(path.begin(), path.Size(), new Info{kinds, 0});
    return true;
}

void JobInfoTree::Remove(const Path& path, uint32_t kinds) {
    Node* node = FindPath(path);
    if (node == nullptr) return;
    // Ancestors' counters are not touched here, so a running mark has to be cleared through
    // UnmarkRunning instead.
    if (node->GetInfo() != nullptr) node->GetInfo()->kinds &= ~kinds;
    Prune(node);
}

bool JobInfoTree::Has(const Path& path, uint32_t kinds) const {
    const Node* node = FindPath(path);
    return node != nullptr && node->GetInfo() != nullptr && (node->GetInfo()->kinds & kinds) != 0;
}

bool JobInfoTree::HasOnPath(const Path& path, uint32_t kinds) const {
    const Node* node = GetRoot();
    for (size_t i = 0;; ++i) {
        // The node is tested before the length check, so for a/b the root, a and b are all looked
        // at.
        if (node->GetInfo() != nullptr && (node->GetInfo()->kinds & kinds) != 0) return true;
        if (i == path.Size()) return false;
        node = node->FindChild(path[i]);
        if (node == nullptr) return false;
    }
}

void JobInfoTree::MarkRunning(const Path& path) {
    // For a/b the root and a each gain 1 in runningBelow, and b gets the running bit. Marking a
    // path twice would count it twice above while setting a single bit.
    Node* node = GetRoot();
    for (size_t i = 0; i < path.Size(); ++i) {
        if (node->GetInfo() == nullptr) node->SetInfo(new Info());
        ++node->GetInfo()->runningBelow;
        node = node->GetOrInsertChild(path[i]);
    }
    if (node->GetInfo() == nullptr) node->SetInfo(new Info());
    node->GetInfo()->kinds |= kRunning;
}

void JobInfoTree::UnmarkRunning(const Path& path) {
    Node* node = FindPath(path);
    if (node == nullptr || node->GetInfo() == nullptr || (node->GetInfo()->kinds & kRunning) == 0) {
        AssertFailed(QS_ASSERT_SOURCE("fs/JobInfoTree"), kLineNotRunning, kAssertCode);
    }
    node->GetInfo()->kinds &= ~kRunning;
    Node* parent = node->GetParent();
    // Prune would stop at the ancestors here, since their counters still include this path. The
    // loop below lowers each counter first and then tests that node.
    if (node != GetRoot() && node->GetChildren().count == 0 && IsEmpty(node)) RemoveNode(node);
    while (parent != nullptr) {
        // Fetched first, because the parent may be freed two steps on.
        Node* next = parent->GetParent();
        if (parent->GetInfo() != nullptr && parent->GetInfo()->runningBelow > 0) --parent->GetInfo()->runningBelow;
        if (parent != GetRoot() && parent->GetChildren().count == 0 && IsEmpty(parent)) RemoveNode(parent);
        parent = next;
    }
}

// While a/b runs, a is refused because its runningBelow is 1, a/b/c because it meets the running
// b, and a/c may start.
bool JobInfoTree::CanStart(const std::string_view* components, size_t count) const {
    const Info* rootInfo = GetRoot()->GetInfo();
    if ((rootInfo->kinds & kRunning) != 0) return false;
    if (rootInfo->runningBelow == 0) return true;
    if (count == 0) return false;
    const Node* node = GetRoot();
    for (size_t i = 0; i < count; ++i) {
        node = node->FindChild(components[i]);
        // MarkRunning gives info to every node on its path, so a node without info has nothing
        // running at or below it.
        if (node == nullptr || node->GetInfo() == nullptr) return true;
        if ((node->GetInfo()->kinds & kRunning) != 0) return false;
    }
    return node->GetInfo()->runningBelow == 0;
}

bool JobInfoTree::IsRootFree() const {
    // Tells of the root's own mark alone; paths below may still be running.
    return (GetRoot()->GetInfo()->kinds & kRunning) == 0;
}

uint64_t JobInfoTree::GetRunningCount() const {
    const Info* info = GetRoot()->GetInfo();
    // Each running path below the root has added 1 to the root's counter.
    return ((info->kinds & kRunning) != 0 ? 1 : 0) + static_cast<uint64_t>(info->runningBelow);
}

// Add reads path_, not the moved-from parameter, so path_ has to be declared before held_. When
// Add refuses, held_ is false and the destructor leaves the other holder's mark alone. The tree
// must outlive the mark.
JobInfoTree::ScopedMark::ScopedMark(JobInfoTree& tree, Path path, uint32_t kinds)
    : tree_(&tree), path_(std::move(path)), kinds_(kinds), held_(tree.Add(path_, kinds)) {}

JobInfoTree::ScopedMark::~ScopedMark() {
    if (held_) tree_->Remove(path_, kinds_);
}

JobInfoTree::ScopedMark::ScopedMark(ScopedMark&& other) noexcept
    : tree_(other.tree_), path_(std::move(other.path_)), kinds_(other.kinds_), held_(other.held_) {
    // Disarms the source, so that the mark is removed once.
    other.held_ = false;
}
