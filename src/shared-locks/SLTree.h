#pragma once
// The lock tree of a folder's shared-locks server: one node per path that a
// peer holds open or whose new version the server waits for, with the open
// handles, the lock owner and the hashes by which a client compares its copy
// of the tree with the server's.
//
// Threads: nothing here locks. The server holds its lock exclusively for
// every change and every hash recomputation, and at least shared to read.
// A node keeps only names: the folder's file entry of a path is looked up by
// path on the core thread when needed, never kept.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/PeerID.h"
#include "util/memory/ByteVector.h"

class BencodedDict;
class HashProvider;

// A peer inside the lock tree: bytes 12 to 19 of its id, little-endian; 0 is
// no peer.
inline uint64_t SLPeerKey(const PeerID& id) { return id.GetShortKey(); }
// The "[%04X]" of log lines: bytes 18 and 19 of the id, big-endian.
inline uint32_t SLShortId(uint64_t key) {
    return static_cast<uint32_t>((key >> 56) | ((key >> 40) & 0xFF00));
}

// Access and share bits of a handle.
constexpr uint32_t kSLRead = 1;
constexpr uint32_t kSLWrite = 2;
constexpr uint32_t kSLDelete = 4;
constexpr uint32_t kSLShareAll = 7;

// The version stamp of one file: entry time, owner's lock key, owner time.
struct SLFileVersion {
    int64_t v = -1;
    uint64_t w = 0;
    uint64_t m = 0;

    // "v", "w", "m" as integers; a missing or non-integer value keeps its default.
    static SLFileVersion FromDict(const BencodedDict& dict);
    void Serialize(BencodedDict& dict) const;
    std::string ToString() const;
    bool operator==(const SLFileVersion&) const = default;
};

// One open handle of one peer on one path.
struct SLClientLock {
    uint64_t peerKey = 0;
    uint32_t access = 0;
    uint32_t share = 0;
    uint32_t startupToken = 0;
    std::string processName;
    // The user's SID as the peer reported it.
    std::string user;
    // Core seconds (CoreNow).
    int64_t lastSeen = 0;
    int64_t openedAt = 0;
    int64_t createdAt = 0;

    // Stands for a handle the server does not hold.
    static SLClientLock Placeholder() {
        SLClientLock lock;
        lock.share = kSLShareAll;
        return lock;
    }
};

// What the lock owner reported of a path: the version the server waits for.
struct SLEntry {
    bool changed = false;
    SLFileVersion version;
};

class SLNode {
public:
    enum Flags : uint8_t { kOwnChanged = 1, kSubtreeChanged = 2 };
    enum class Form { kShort, kNormal, kFull };

    // Marks every ancestor's subtree as stale.
    SLNode(std::string name, SLNode* parent);
    SLNode(const SLNode&) = delete;
    SLNode& operator=(const SLNode&) = delete;

    const std::string& Name() const { return name_; }
    SLNode* Parent() const { return parent_; }
    bool IsRoot() const { return parent_ == nullptr; }
    const std::vector<std::unique_ptr<SLNode>>& Children() const { return children_; }
    SLNode* FindChild(std::string_view name) const;
    // The child of that name, created at its sorted place when missing.
    SLNode& GetOrAddChild(std::string_view name);
    // Deletes the child with its subtree; false when it is not a child.
    bool RemoveChild(const SLNode* child);
    // Components joined with '/'; empty for the root.
    std::string GetPath() const;

    const std::vector<SLClientLock>& Locks() const { return locks_; }
    const SLClientLock* FindLock(uint64_t key) const;
    // Appends a new peer's record, or overwrites that peer's; marks the node
    // when a record is added or its modes change.
    void AddOrUpdateLock(const SLClientLock& lock);
    // Removes the peer's record; false when it has none.
    bool RemoveLock(uint64_t key);
    uint64_t LockOwner() const { return lockOwner_; }
    void SetLockOwner(uint64_t key);
    bool IgnoreVersionCheck() const { return ignoreVersionCheck_; }
    void SetIgnoreVersionCheck(bool value);
    SLEntry* Entry() const { return entry_.get(); }
    void SetEntry(std::unique_ptr<SLEntry> entry) { entry_ = std::move(entry); }
    uint8_t GetFlags() const { return flags_; }

    // Locks, a lock owner or the forced flag.
    bool HasLockData() const { return !locks_.empty() || lockOwner_ != 0 || ignoreVersionCheck_; }
    bool IsIdle() const { return !HasLockData() && children_.empty(); }

    // Own lock data marked stale, and every ancestor's subtree with it.
    void MarkChanged();

    // "l" (records), "o" (owner), "ignoreVersionCheck"; now in core seconds.
    // A node without lock data has none to write (fatal).
    void SerializeLockData(BencodedDict& dict, Form form, int64_t now) const;

    void RecalcHashes(const HashProvider& hashes);
    const ByteVector& OwnHash() const { return ownHash_; }
    const ByteVector& SubtreeHash() const { return subtreeHash_; }
    // What the node adds to its parent's subtree hash; hashes up to date.
    ByteVector CombinedHash(const HashProvider& hashes) const;

private:
    void MarkAncestors();

    std::string name_;
    SLNode* parent_;
    // Sorted by name in byte order.
    std::vector<std::unique_ptr<SLNode>> children_;
    std::unique_ptr<SLEntry> entry_;
    ByteVector ownHash_;
    ByteVector subtreeHash_;
    std::vector<SLClientLock> locks_;
    uint64_t lockOwner_ = 0;
    bool ignoreVersionCheck_ = false;
    uint8_t flags_ = kOwnChanged | kSubtreeChanged;
};

class SLTree {
public:
    // hashes: SHA-1 or SHA-256 after the folder key; outlives the tree.
    explicit SLTree(const HashProvider& hashes);

    SLNode& Root() { return *root_; }
    const SLNode& Root() const { return *root_; }
    const HashProvider& Hashes() const { return hashes_; }

    // Components of a '/'-separated path (empty components dropped).
    static std::vector<std::string_view> Split(std::string_view path);
    // The node of the components; null when one is missing. None is the root.
    SLNode* Find(const std::vector<std::string_view>& parts) const;
    SLNode* Find(std::string_view path) const { return Find(Split(path)); }
    // The node of the path, created with its parents as needed; entry
    // replaces the node's own.
    SLNode& AddNode(std::string_view path, std::unique_ptr<SLEntry> entry);
    // Deletes a node other than the root with its subtree.
    void RemoveNode(SLNode* node);

    // The root's subtree hash, recomputed when stale.
    const ByteVector& RootHash();

    // Every node with locks or an owner, under its parent's path and its
    // name, in the full form.
    void SerializeLocks(BencodedDict& dict, int64_t now) const;

    // Calls f(node) for every node below the root, children before their
    // parent. f must not add or remove nodes.
    template <class F>
    void ForEachNode(F&& f) const {
        for (const auto& child : root_->Children()) Walk(*child, f);
    }

private:
    template <class F>
    static void Walk(SLNode& node, F& f) {
        for (const auto& child : node.Children()) Walk(*child, f);
        f(node);
    }

    const HashProvider& hashes_;
    std::unique_ptr<SLNode> root_;
    ByteVector rootHash_;
};
