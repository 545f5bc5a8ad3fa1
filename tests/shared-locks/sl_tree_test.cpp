// The lock tree on its own: nodes made along a path, the change marks, the
// hashes a client compares, the lock data forms and the child order.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "shared-locks/SLTree.h"
#include "util/bencode/bencoding.h"

namespace sl_tree_test {

// Tests the lock tree through its public calls, checking its hashes against values built here from
// raw bytes. Each test makes its own tree, adds nodes by path and then reads flags, hashes or
// serialized dictionaries. Adding or changing a lock sets change marks up the branch, and RootHash
// clears them, so the tests call RootHash first when they want to see what one later step marks.
// SLTreeH joins its parts without separators, so the order of the parts matters but the boundaries
// between them do not.
ByteVector SLTreeH(std::initializer_list<ByteVector> parts) {
    auto hash = GetSha1Provider().NewEntryHash();
    for (const ByteVector& part : parts) hash->Update(part);
    ByteVector out(hash->DigestSize());
    hash->Final(out.data(), out.size());
    return out;
}

ByteVector SLTreeBytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

SLClientLock SLTreeLock(uint64_t key, uint32_t access, uint32_t share) {
    SLClientLock lock;
    lock.peerKey = key;
    lock.access = access;
    lock.share = share;
    return lock;
}

constexpr uint8_t kBoth = SLNode::kOwnChanged | SLNode::kSubtreeChanged;

// RootHash runs before the add so that the root starts unmarked; the mark seen on it afterwards
// can then only come from AddNode. The parents a and b are made on the way with a null entry, yet
// carry the same two marks as the leaf.
TEST(SLTree, PathMakesParentsWithoutPayload) {
    SLTree tree(GetSha1Provider());
    tree.RootHash();
    EXPECT_EQ(tree.Root().GetFlags() & SLNode::kSubtreeChanged, 0);
    SLNode& c = tree.AddNode("a/b/c", std::make_unique<SLEntry>());
    SLNode* a = tree.Find("a");
    SLNode* b = tree.Find("a/b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tree.Find("a/b/c"), &c);
    EXPECT_EQ(a->Entry(), nullptr);
    EXPECT_EQ(b->Entry(), nullptr);
    EXPECT_NE(c.Entry(), nullptr);
    for (const SLNode* n : std::initializer_list<const SLNode*>{a, b, &c}) EXPECT_EQ(n->GetFlags(), kBoth) << n->Name();
    EXPECT_NE(tree.Root().GetFlags() & SLNode::kSubtreeChanged, 0);
    EXPECT_EQ(c.GetPath(), "a/b/c");
    EXPECT_EQ(tree.Find("a/x"), nullptr);
    EXPECT_EQ(tree.Find(""), &tree.Root());
}

TEST(SLTree, HashesOfNodesAndRoot) {
    SLTree tree(GetSha1Provider());
    // Nothing in the tree: the hash of nothing.
    EXPECT_EQ(tree.RootHash(), SLTreeH({}));

    SLNode& leaf = tree.AddNode("d/f", std::make_unique<SLEntry>());
    leaf.AddOrUpdateLock(SLTreeLock(5, 1, 7));
    SLNode& dir = *tree.Find("d");
    const ByteVector root = tree.RootHash();
    // A leaf gives its own hash; a node with children H(own, subtree).
    EXPECT_EQ(leaf.CombinedHash(tree.Hashes()), leaf.OwnHash());
    // The hashed bytes are the bencoded short lock data followed by the node name. The number
    // packs both modes: access 1 in the high 32 bits and share 7 in the low ones, 4294967296 + 7 =
    // 4294967303.
    EXPECT_EQ(leaf.OwnHash(), SLTreeH({SLTreeBytes("d1:lld1:ai4294967303e1:oi5eeee"), SLTreeBytes("f")}));
    // A node without an entry adds no lock data, so only its name is hashed.
    EXPECT_EQ(dir.OwnHash(), SLTreeH({SLTreeBytes("d")}));
    EXPECT_EQ(dir.SubtreeHash(), SLTreeH({leaf.OwnHash()}));
    EXPECT_EQ(dir.CombinedHash(tree.Hashes()), SLTreeH({dir.OwnHash(), dir.SubtreeHash()}));
    EXPECT_EQ(root, SLTreeH({dir.CombinedHash(tree.Hashes())}));

    // A change rehashes its branch only, and the root moves.
    leaf.SetLockOwner(5);
    // The RootHash call above left no marks, so this one comes from SetLockOwner on the leaf. The
    // root gets the subtree mark alone, as its own data did not change.
    EXPECT_EQ(tree.Root().GetFlags(), SLNode::kSubtreeChanged);
    EXPECT_NE(tree.RootHash(), root);
    // Owner 0 gives back the first hash, so the hash depends on the present state and not on how
    // it was reached.
    leaf.SetLockOwner(0);
    EXPECT_EQ(tree.RootHash(), root);
}

TEST(SLTree, LockDataForms) {
    SLTree tree(GetSha1Provider());
    SLNode& node = tree.AddNode("f", std::make_unique<SLEntry>());
    SLClientLock lock = SLTreeLock(5, 3, 1);
    lock.processName = "p";
    lock.user = "S-1";
    lock.lastSeen = 90;
    lock.openedAt = 80;
    lock.createdAt = 70;
    node.AddOrUpdateLock(lock);

    BencodedDict shortForm;
    node.SerializeLockData(shortForm, SLNode::Form::kShort, 100);
    const BencodedDict& item = *static_cast<const BencodedList*>(shortForm.Get("l"))->GetDict(0);
    EXPECT_EQ(item.GetInt64("a"), (int64_t{3} << 32) + 1);
    // Only the packed modes and the peer key are left; names and times stay out of the short form.
    EXPECT_EQ(item.GetDictMap().size(), 2u);

    node.SetLockOwner(9);
    node.SetIgnoreVersionCheck(true);
    BencodedDict full;
    node.SerializeLockData(full, SLNode::Form::kFull, 100);
    const BencodedDict& fullItem = *static_cast<const BencodedList*>(full.Get("l"))->GetDict(0);
    // Times go out as ages against the passed now of 100, not as timestamps: 100 - 90 = 10, 100 -
    // 80 = 20 and 100 - 70 = 30.
    EXPECT_EQ(fullItem.GetInt64("d"), 10);
    EXPECT_EQ(fullItem.GetInt64("openedAgo"), 20);
    EXPECT_EQ(fullItem.GetInt64("localCreationAgo"), 30);
    EXPECT_EQ(fullItem.GetString("pn"), "p");
    EXPECT_EQ(fullItem.GetString("un"), "S-1");
    EXPECT_EQ(full.GetInt64("o"), 9);
    EXPECT_TRUE(full.GetBool("ignoreVersionCheck"));

    BencodedDict all;
    tree.SerializeLocks(all, 100);
    EXPECT_NE(static_cast<const BencodedDict*>(all.Get(""))->Get("f"), nullptr);
}

TEST(SLTree, OneRecordPerPeer) {
    SLTree tree(GetSha1Provider());
    SLNode& node = tree.AddNode("f", std::make_unique<SLEntry>());
    node.AddOrUpdateLock(SLTreeLock(5, 1, 7));
    tree.RootHash();
    SLClientLock again = SLTreeLock(5, 1, 7);
    again.lastSeen = 50;
    node.AddOrUpdateLock(again);
    ASSERT_EQ(node.Locks().size(), 1u);
    EXPECT_EQ(node.Locks()[0].lastSeen, 50);
    EXPECT_EQ(node.GetFlags(), 0) << "same modes: not marked";
    // Access goes from 1 to 3 for the same peer key, so the record is replaced, not added, and the
    // node's own mark is set.
    node.AddOrUpdateLock(SLTreeLock(5, 3, 7));
    EXPECT_EQ(node.Locks().size(), 1u);
    EXPECT_EQ(node.GetFlags(), SLNode::kOwnChanged);
}

TEST(SLTree, ChildrenInByteOrder) {
    SLTree tree(GetSha1Provider());
    // Added out of order on purpose. Uppercase B (0x42) sorts before lowercase a (0x61), and a
    // name sorts before longer names that begin with it.
    for (const char* path : {"abc", "a", "ab", "B"}) tree.AddNode(path, nullptr);
    std::string order;
    for (const auto& child : tree.Root().Children()) order += child->Name() + ",";
    EXPECT_EQ(order, "B,a,ab,abc,");
}

TEST(SLTree, FileVersionFromDict) {
    BencodedDict d;
    d.InsertInt64("w", 7);
    d.InsertCString("m", "9");  // not an integer: the default
    const SLFileVersion version = SLFileVersion::FromDict(d);
    // The key v is absent, and its default is -1, unlike the 0 that m falls back to.
    EXPECT_EQ(version.v, -1);
    EXPECT_EQ(version.w, 7u);
    EXPECT_EQ(version.m, 0u);
    EXPECT_EQ(version.ToString(), "[-1:7:0]");
}

}  // namespace sl_tree_test
