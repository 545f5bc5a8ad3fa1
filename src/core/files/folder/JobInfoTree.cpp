/*
 * Stores job marks as bits on the nodes of a path tree. The running mark is handled apart from the
 * others: MarkRunning and UnmarkRunning also adjust a counter in every ancestor, which lets
 * CanStart detect overlaps by walking a single path. The remaining kinds go through Add and
 * Remove, which keep a total per kind so that PathsWith can skip or cut short its walk. Both
 * removal routes drop nodes that end up with no marks, running descendants or children, but never
 * the root.
 */
#include "core/files/folder/JobInfoTree.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/SyncTreeImpl.h"
#include "util/print/LogPrint.h"

namespace {

constexpr int kLineNotRunning = 102;

}  // namespace

// The header declares the larger members of these templates without bodies; instantiating them
// here provides their code to files that include only the header.
template class SyncNodeBase<JobInfoTreeInfo>;
template class SyncTree<SyncNodeBase<JobInfoTreeInfo>, JobInfoTreeInfo>;

JobInfoTree::JobInfoTree() : SyncTree('/') {
    // The root gets its info at once and is never pruned, so CanStart, IsRootFree and
    // GetRunningCount read it without a null check.
    Insert(nullptr, 0, new Info());
}

bool JobInfoTree::IsEmpty(const Node* node) {
    const Info* info = node->GetInfo();
    return info == nullptr || (info->kinds == 0 && info->runningBelow == 0);
}

void JobInfoTree::Prune(Node* node) {
    while (node != nullptr && node != GetRoot() && node->GetChildren().count == 0 && IsEmpty(node)) {
        Node* parent = node->GetParent();
        RemoveNode(node);
        node = parent;
    }
}

void JobInfoTree::Count(uint32_t kinds, bool added) {
    for (size_t bit = 0; bit < kKindBits; ++bit) {
        // The running bit is left out because its total comes from the root's own mark and
        // counter. Kinds 6, for instance, change the totals of bits 1 and 2.
        if ((kinds & (1u << bit)) == 0 || (1u << bit) == kRunning) continue;
        if (added) ++marked_[bit];
        else if (marked_[bit] > 0) --marked_[bit];
    }
}

bool JobInfoTree::Add(const Path& path, uint32_t kinds) {
    Node* node = FindPath(path);
    if (node != nullptr && node->GetInfo() != nullptr) {
        Info* info = node->GetInfo();
        // One overlapping kind refuses the whole call: on a path that carries 2, adding 6 fails
        // and leaves 4 unset.
        if ((info->kinds & kinds) != 0) return false;
        info->kinds |= kinds;
        Count(kinds, true);
        return true;
    }
    Insert(path.begin(), path.Size(), new Info{kinds, 0});
    Count(kinds, true);
    return true;
}

void JobInfoTree::Remove(const Path& path, uint32_t kinds) {
    Node* node = FindPath(path);
    if (node == nullptr) return;
    if (Info* info = node->GetInfo()) {
        // Counted before the bits are cleared, and only for those really set, so clearing an
        // absent kind does not lower its total.
        Count(info->kinds & kinds, false);
        info->kinds &= ~kinds;
    }
    Prune(node);
}

std::vector<JobInfoTree::Path> JobInfoTree::PathsWith(Kind kind) const {
    std::vector<Path> found;
    // Turns the kind into its bit index, 4 into 2; a combination such as 6 matches no single bit
    // and gives an empty result.
    size_t bit = 0;
    while (bit < kKindBits && (1u << bit) != kind) ++bit;
    if (bit == kKindBits || kind == kRunning || marked_[bit] == 0) return found;
    struct Step {
        const Node* node;
        Path path;
    };
    std::vector<Step> walk;
    walk.push_back(Step{GetRoot(), Path(GetDelimiter())});
    // The total tells when the last marked path has been found, so the rest of the tree is not
    // visited. The paths come in no promised order.
    while (!walk.empty() && found.size() < marked_[bit]) {
        Step step = std::move(walk.back());
        walk.pop_back();
        if (const Info* info = step.node->GetInfo(); info != nullptr && (info->kinds & kind) != 0)
            found.push_back(step.path);
        const Node::Array& children = step.node->GetChildren();
        for (uint32_t i = 0; i < children.count; ++i) {
            Path below = step.path;
            below.push_back(children.items[i]->GetName());
            walk.push_back(Step{children.items[i], std::move(below)});
        }
    }
    return found;
}

bool JobInfoTree::Has(const Path& path, uint32_t kinds) const {
    const Node* node = FindPath(path);
    return node != nullptr && node->GetInfo() != nullptr && (node->GetInfo()->kinds & kinds) != 0;
}

bool JobInfoTree::HasOnPath(const Path& path, uint32_t kinds) const {
    const Node* node = GetRoot();
    for (size_t i = 0;; ++i) {
        if (node->GetInfo() != nullptr && (node->GetInfo()->kinds & kinds) != 0) return true;
        if (i == path.Size()) return false;
        node = node->FindChild(path[i]);
        // Without a node here nothing deeper can carry a mark either.
        if (node == nullptr) return false;
    }
}

// Marking a/b adds one to the counters of the root and of a, and sets the bit on b. The path must
// not be running already, or its ancestors would count it twice while it holds a single bit.
void JobInfoTree::MarkRunning(const Path& path) {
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
    // Read before the node may be deleted; the loop below saves the next parent for the same
    // reason.
    Node* parent = node->GetParent();
    if (node != GetRoot() && node->GetChildren().count == 0 && IsEmpty(node)) RemoveNode(node);
    while (parent != nullptr) {
        Node* next = parent->GetParent();
        // Lowered before the emptiness test, as an ancestor that still counts this job would not
        // be dropped.
        if (parent->GetInfo() != nullptr && parent->GetInfo()->runningBelow > 0) --parent->GetInfo()->runningBelow;
        if (parent != GetRoot() && parent->GetChildren().count == 0 && IsEmpty(parent)) RemoveNode(parent);
        parent = next;
    }
}

// While a/b runs, a is refused by its counter and a/b/c by the mark met on b, but a/d may start.
// The empty path, the root, needs a tree with nothing running.
bool JobInfoTree::CanStart(const std::string_view* components, size_t count) const {
    const Info* rootInfo = GetRoot()->GetInfo();
    if ((rootInfo->kinds & kRunning) != 0) return false;
    if (rootInfo->runningBelow == 0) return true;
    if (count == 0) return false;
    const Node* node = GetRoot();
    for (size_t i = 0; i < count; ++i) {
        node = node->FindChild(components[i]);
        // MarkRunning gives an info to each node it passes, so a missing node or info means
        // nothing runs here or below.
        if (node == nullptr || node->GetInfo() == nullptr) return true;
        if ((node->GetInfo()->kinds & kRunning) != 0) return false;
    }
    return node->GetInfo()->runningBelow == 0;
}

bool JobInfoTree::IsRootFree() const {
    return (GetRoot()->GetInfo()->kinds & kRunning) == 0;
}

uint64_t JobInfoTree::GetRunningCount() const {
    const Info* info = GetRoot()->GetInfo();
    // The counter covers only paths strictly below the root, so a job on the root itself is added
    // separately.
    return ((info->kinds & kRunning) != 0 ? 1 : 0) + static_cast<uint64_t>(info->runningBelow);
}

// The mark is added with the stored path_, as the parameter has been moved from by then; this
// relies on held_ being declared last.
JobInfoTree::ScopedMark::ScopedMark(JobInfoTree& tree, Path path, uint32_t kinds)
    : tree_(&tree), path_(std::move(path)), kinds_(kinds), held_(tree.Add(path_, kinds)) {}

JobInfoTree::ScopedMark::~ScopedMark() {
    if (held_) tree_->Remove(path_, kinds_);
}

JobInfoTree::ScopedMark::ScopedMark(ScopedMark&& other) noexcept
    : tree_(other.tree_), path_(std::move(other.path_)), kinds_(other.kinds_), held_(other.held_) {
    // The source gives up the mark, so that only the new holder removes it.
    other.held_ = false;
}
