/*
 * Holds the lock data of a folder as a tree of names and keeps hashes over it that are recomputed
 * on demand. A change sets a flag on its own node and on the subtrees of its ancestors, and the
 * next RootHash descends through the flagged branches and takes the cached hashes of the rest.
 * Children stay sorted by name, which serves both the binary search and a hash that does not
 * depend on the order of insertion. Lock data is written in three forms, the shortest of which
 * feeds the hashes.
 */
#include "shared-locks/SLTree.h"

#include <algorithm>
#include <cstring>

#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kSLNodeSource = QS_ASSERT_SOURCE("shared-locks/SLNode");
constexpr int kSLNoLockDataLine = 1;
constexpr int kSLNotAChildLine = 2;

// Byte order; the shorter name first when one is a prefix of the other.
bool SLNameLess(std::string_view a, std::string_view b) {
    // Lookup, insertion and the order in which children are hashed all rest on this one
    // comparison; changing it would change the hashes too.
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

ByteVector SLFinish(BaseHash& hash) {
    ByteVector out(hash.DigestSize());
    hash.Final(out.data(), out.size());
    return out;
}

int64_t SLIntOr(const BencodedDict& dict, const char* key, int64_t def) {
    const BencEntity* value = dict.Get(key);
    const bool integer = value != nullptr && (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT);
    return integer ? value->GetInt64(def) : def;
}

}  // namespace

SLFileVersion SLFileVersion::FromDict(const BencodedDict& dict) {
    SLFileVersion version;
    version.v = SLIntOr(dict, "v", -1);
    // Unsigned values travel as signed integers with the same bits: a w with all 64 bits set is
    // written as -1 and read back unchanged.
    version.w = static_cast<uint64_t>(SLIntOr(dict, "w", 0));
    version.m = static_cast<uint64_t>(SLIntOr(dict, "m", 0));
    return version;
}

void SLFileVersion::Serialize(BencodedDict& dict) const {
    dict.InsertInt64("v", v);
    dict.InsertInt64("w", static_cast<int64_t>(w));
    dict.InsertInt64("m", static_cast<int64_t>(m));
}

std::string SLFileVersion::ToString() const {
    return "[" + std::to_string(v) + ":" + std::to_string(w) + ":" + std::to_string(m) + "]";
}

// ---- Nodes

SLNode::SLNode(std::string name, SLNode* parent) : name_(std::move(name)), parent_(parent) { MarkAncestors(); }

void SLNode::MarkAncestors() {
    for (SLNode* p = parent_; p != nullptr; p = p->parent_) p->flags_ |= kSubtreeChanged;
}

void SLNode::MarkChanged() {
    // A node already marked has marked its ancestors as well, and a recalculation from the root
    // clears the child before the parent, so there is nothing left to do.
    if ((flags_ & kOwnChanged) != 0) return;
    flags_ |= kOwnChanged;
    MarkAncestors();
}

SLNode* SLNode::FindChild(std::string_view name) const {
    auto it = std::lower_bound(children_.begin(), children_.end(), name,
                               [](const std::unique_ptr<SLNode>& c, std::string_view n) { return SLNameLess(c->name_, n); });
    // The search stops at the first child not less than name, which may be a different, later
    // name, hence the equality test.
    return it != children_.end() && (*it)->name_ == name ? it->get() : nullptr;
}

SLNode& SLNode::GetOrAddChild(std::string_view name) {
    // The same position serves as the insertion point and keeps the children sorted. Inserting
    // moves the owning pointers but not the nodes, so node pointers held elsewhere stay valid.
    auto it = std::lower_bound(children_.begin(), children_.end(), name,
                               [](const std::unique_ptr<SLNode>& c, std::string_view n) { return SLNameLess(c->name_, n); });
    if (it != children_.end() && (*it)->name_ == name) return **it;
    // The node marks this one and its ancestors itself.
    return **children_.insert(it, std::make_unique<SLNode>(std::string(name), this));
}

bool SLNode::RemoveChild(const SLNode* child) {
    auto it = std::find_if(children_.begin(), children_.end(),
                           [child](const std::unique_ptr<SLNode>& c) { return c.get() == child; });
    if (it == children_.end()) return false;
    children_.erase(it);
    // The erased child can no longer report anything, so its parent marks itself. Its own lock
    // data is untouched and needs no new own hash.
    flags_ |= kSubtreeChanged;
    MarkAncestors();
    return true;
}

std::string SLNode::GetPath() const {
    std::vector<const SLNode*> chain;
    // Stops before the root, whose empty name is not a component of the path.
    for (const SLNode* n = this; n->parent_ != nullptr; n = n->parent_) chain.push_back(n);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += '/';
        path += (*it)->name_;
    }
    return path;
}

const SLClientLock* SLNode::FindLock(uint64_t key) const {
    for (const SLClientLock& lock : locks_)
        if (lock.peerKey == key) return &lock;
    return nullptr;
}

void SLNode::AddOrUpdateLock(const SLClientLock& lock) {
    for (SLClientLock& held : locks_) {
        if (held.peerKey != lock.peerKey) continue;
        // Compared before the record is overwritten. A repeat with the same modes just refreshes
        // times and texts, which the short form leaves out, so the hashes remain valid.
        if (held.access != lock.access || held.share != lock.share) MarkChanged();
        held = lock;
        return;
    }
    locks_.push_back(lock);
    MarkChanged();
}

bool SLNode::RemoveLock(uint64_t key) {
    auto it = std::find_if(locks_.begin(), locks_.end(), [key](const SLClientLock& l) { return l.peerKey == key; });
    if (it == locks_.end()) return false;
    // Erasing invalidates pointers that FindLock returned for this node.
    locks_.erase(it);
    MarkChanged();
    return true;
}

void SLNode::SetLockOwner(uint64_t key) {
    if (lockOwner_ == key) return;
    lockOwner_ = key;
    MarkChanged();
}

void SLNode::SetIgnoreVersionCheck(bool value) {
    if (ignoreVersionCheck_ == value) return;
    ignoreVersionCheck_ = value;
    MarkChanged();
}

void SLNode::SerializeLockData(BencodedDict& dict, Form form, int64_t now) const {
    if (!HasLockData()) AssertFailed(kSLNodeSource, kSLNoLockDataLine, kAssertCode);
    BencodedList& list = dict.InsertList("l");
    for (const SLClientLock& lock : locks_) {
        BencodedDict& item = list.AppendDict();
        item.InsertInt64("o", static_cast<int64_t>(lock.peerKey));
        // Access goes in the high half and share in the low: access 3 with share 7 gives
        // 0x300000007. The modes of ReportRevoke are described the other way round.
        item.InsertInt64("a", static_cast<int64_t>(uint64_t{lock.access} << 32 | lock.share));
        if (form == Form::kShort) continue;
        // Times are written as ages, so a reader needs no knowledge of the core clock: lastSeen 90
        // at now 100 gives 10.
        item.InsertInt64("d", now - lock.lastSeen);
        item.InsertInt64("openedAgo", now - lock.openedAt);
        if (form != Form::kFull) continue;
        item.InsertStringChecked("pn", lock.processName);
        item.InsertStringChecked("un", lock.user);
        item.InsertInt64("localCreationAgo", now - lock.createdAt);
    }
    if (lockOwner_ != 0) dict.InsertInt64("o", static_cast<int64_t>(lockOwner_));
    if (ignoreVersionCheck_) dict.InsertBool("ignoreVersionCheck", true);
}

// The root contributes its subtree alone, a leaf its own hash alone, and a node with children a
// hash over both. A leaf's subtree hash therefore has no influence on its parent.
ByteVector SLNode::CombinedHash(const HashProvider& hashes) const {
    if (IsRoot()) return subtreeHash_;
    if (children_.empty()) return ownHash_;
    auto hash = hashes.NewEntryHash();
    hash->Update(ownHash_);
    hash->Update(subtreeHash_);
    return SLFinish(*hash);
}

void SLNode::RecalcHashes(const HashProvider& hashes) {
    if (flags_ == 0) return;
    if ((flags_ & kSubtreeChanged) != 0) {
        auto hash = hashes.NewEntryHash();
        for (const auto& child : children_) {
            // The child must be brought up to date before its combined hash is read. An unflagged
            // child returns at once, yet its cached hash is still fed in, since the sum covers all
            // children.
            child->RecalcHashes(hashes);
            hash->Update(child->CombinedHash(hashes));
        }
        subtreeHash_ = SLFinish(*hash);
        flags_ &= ~kSubtreeChanged;
    }
    if ((flags_ & kOwnChanged) != 0) {
        auto hash = hashes.NewEntryHash();
        // Only lock data with something in it feeds the hash.
        if (!locks_.empty() || lockOwner_ != 0) {
            BencodedDict data;
            // The zero for now has no effect, because the short form writes no ages; otherwise the
            // hash would change with time.
            SerializeLockData(data, Form::kShort, 0);
            hash->Update(data.SerializeToByteVector());
        }
        // The name is always part of the hash, so two nodes without locks still differ when their
        // names do.
        hash->Update(name_.data(), name_.size());
        ownHash_ = SLFinish(*hash);
        flags_ &= ~kOwnChanged;
    }
}

// ---- Tree

SLTree::SLTree(const HashProvider& hashes) : hashes_(hashes), root_(std::make_unique<SLNode>(std::string(), nullptr)) {}

// The parts are views into path, which must outlive them. "a//b/" yields "a" and "b"; an empty
// path yields no parts, which Find takes as the root.
std::vector<std::string_view> SLTree::Split(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

SLNode* SLTree::Find(const std::vector<std::string_view>& parts) const {
    SLNode* node = root_.get();
    for (std::string_view part : parts) {
        node = node->FindChild(part);
        if (node == nullptr) return nullptr;
    }
    return node;
}

SLNode& SLTree::AddNode(std::string_view path, std::unique_ptr<SLEntry> entry) {
    SLNode* node = root_.get();
    for (std::string_view part : Split(path)) node = &node->GetOrAddChild(part);
    // Replaces the entry of an existing node as well, while its locks, owner and children stay.
    node->SetEntry(std::move(entry));
    return *node;
}

void SLTree::RemoveNode(SLNode* node) {
    if (node == nullptr || node->IsRoot()) return;
    if (!node->Parent()->RemoveChild(node)) AssertFailed(kSLNodeSource, kSLNotAChildLine, kAssertCode);
}

const ByteVector& SLTree::RootHash() {
    // The root's own flag is not tested, because its own hash does not enter the combined one.
    if ((root_->GetFlags() & SLNode::kSubtreeChanged) != 0) {
        root_->RecalcHashes(hashes_);
        rootHash_ = root_->CombinedHash(hashes_);
    }
    return rootHash_;
}

void SLTree::SerializeLocks(BencodedDict& dict, int64_t now) const {
    ForEachNode([&](const SLNode& node) {
        // A node that carries just the ignoreVersionCheck flag is left out. A node that passes has
        // lock data, as SerializeLockData demands.
        if (node.Locks().empty() && node.LockOwner() == 0) return;
        const std::string parent = node.Parent()->GetPath();
        BencEntity* folder = dict.Get(parent);
        // Siblings share one dictionary: "a/b" and "a/c" both land under "a", and nodes directly
        // below the root under the empty key.
        if (folder == nullptr || folder->GetType() != BENC_DICT) folder = &dict.Set(parent.c_str(), BencodedDict());
        auto& names = static_cast<BencodedDict&>(*folder);
        BencodedDict& data = names.InsertDict(std::string(node.Name()));
        node.SerializeLockData(data, SLNode::Form::kFull, now);
    });
}
