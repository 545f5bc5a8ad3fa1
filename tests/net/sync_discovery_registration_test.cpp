/*
 * Checks the static lookups and the walk over the set of live SyncDiscoveryRegistration objects.
 * An object can be found from its construction until its destruction, so the tests steer the set
 * through scopes and unique_ptrs. The lookup tests ask by identity, by share ID and by peer ID.
 * The walk tests map addresses back to names, because the set belongs to the whole process and may
 * hold objects they did not create.
 */
#include "net/SyncDiscoveryRegistration.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "support/TestFolderKey.h"

namespace sync_discovery_registration_test {

using testsupport::CountingPeer;
using testsupport::TestFolderKey;

TEST(SyncDiscoveryLookups, PskIdentityFindsTheShareOnlyWhileItIsRegistered) {
    std::shared_ptr<FolderKey> key = TestFolderKey(21, CountingPeer(5));
    std::shared_ptr<FolderKey> other = TestFolderKey(77, CountingPeer(6));
    ASSERT_NE(key, nullptr);
    ASSERT_NE(other, nullptr);
    const ByteVector shareId = key->secret->GetShareID();
    size_t length = 0;
    uint8_t* identity = SyncDiscoveryRegistration::MakePskIdentity(shareId, &length);
    ASSERT_NE(identity, nullptr);
    ASSERT_EQ(length, 40u);
    // Starts true so that the first EXPECT_FALSE proves the lookup writes the flag on success too.
    bool bad = true;
    {
        // other goes in first, so a lookup that just returned the first entry would fail here.
        SyncDiscoveryRegistration first(other);
        SyncDiscoveryRegistration second(key);
        // Twice: the second answer comes from the cache.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(SyncDiscoveryRegistration::FindKeyByPskIdentity(identity, length, &bad), key);
            EXPECT_FALSE(bad);
        }
        EXPECT_EQ(SyncDiscoveryRegistration::FindKeyByShareId(shareId), key);
        // A changed digest or salt matches nothing.
        for (size_t at : {size_t{0}, size_t{39}}) {
            identity[at] ^= 1;
            EXPECT_EQ(SyncDiscoveryRegistration::FindKeyByPskIdentity(identity, length, &bad), nullptr);
            EXPECT_FALSE(bad);
            // The second XOR restores the byte: the next round again differs from a valid identity
            // in one byte, and the 39-byte check below fails for its length alone.
            identity[at] ^= 1;
        }
        EXPECT_EQ(SyncDiscoveryRegistration::FindKeyByPskIdentity(identity, 39, &bad), nullptr);
        EXPECT_TRUE(bad);
    }
    // Gone with the discovery, though the key itself still lives here; and
    // the cache keeps no key alive.
    std::weak_ptr<FolderKey> watch = key;
    // key is still held here, so the null answer comes from the missing registration and not from
    // an expired key, although this identity was found above.
    EXPECT_EQ(SyncDiscoveryRegistration::FindKeyByPskIdentity(identity, length, &bad), nullptr);
    EXPECT_EQ(SyncDiscoveryRegistration::FindKeyByShareId(shareId), nullptr);
    key.reset();
    EXPECT_TRUE(watch.expired());
    SyncDiscoveryRegistration::FreePskIdentity(identity);
}

TEST(SyncDiscoveryLookups, IncomingCheckGoesToTheFirstOfTheShareWithTheWantedId) {
    std::shared_ptr<FolderKey> keyA = TestFolderKey(31, CountingPeer(1));
    // Same first argument as keyA, so both have one share ID and differ in the peer.
    // CountingPeer(3) below belongs to a registered key too, but of another share, which must not
    // be enough for a match.
    std::shared_ptr<FolderKey> keyB = TestFolderKey(31, CountingPeer(2));
    std::shared_ptr<FolderKey> other = TestFolderKey(32, CountingPeer(3));
    ASSERT_TRUE(keyA && keyB && other);
    SyncDiscoveryRegistration a(keyA);
    SyncDiscoveryRegistration b(keyB);
    SyncDiscoveryRegistration c(other);
    const ByteVector& share = keyA->secret->GetShareID();
    const ByteVector unknown(20, 0x5A);
    struct Row {
        const char* name;
        const ByteVector* share;
        PeerID wanted;
        const SyncDiscoveryRegistration* found;
    } rows[] = {
        {"any id: the first registered", &share, PeerID(), &a},
        {"the second's id", &share, CountingPeer(2), &b},
        {"the first's id", &share, CountingPeer(1), &a},
        {"an id nobody of the share has", &share, CountingPeer(3), nullptr},
        {"an unknown share", &unknown, PeerID(), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SyncDiscoveryRegistration::FindForIncoming(*row.share, row.wanted), row.found);
    }
}

// Registrations with names, and the names a walk visits (others of the
// process are not ours and are left out).
class Walk : public ::testing::Test {
protected:
    void Add(const std::string& name) {
        // No key is needed, as the walk tests look at addresses alone. The address noted in names_
        // outlives the move, which hands over the pointer and leaves the object in place.
        auto r = std::make_unique<SyncDiscoveryRegistration>(nullptr);
        names_[r.get()] = name;
        held_[name] = std::move(r);
    }
    void Drop(const std::string& name) {
        auto it = held_.find(name);
        ASSERT_NE(it, held_.end()) << name;
        // The address must leave names_ too, since a later Add may get the same one from the
        // allocator.
        names_.erase(it->second.get());
        held_.erase(it);
    }
    // at: the visit of this name runs then.
    std::vector<std::string> Visit(const std::string& at = "", const std::function<void()>& then = {}) {
        std::vector<std::string> seen;
        SyncDiscoveryRegistration::ForEachRegistered([&](SyncDiscoveryRegistration& r) {
            auto it = names_.find(&r);
            if (it == names_.end()) return;
            const std::string name = it->second;
            seen.push_back(name);
            // Comes last because then() may destroy r and erase the entry behind it; neither is
            // used afterwards.
            if (name == at && then) then();
        });
        return seen;
    }

    std::map<std::string, std::unique_ptr<SyncDiscoveryRegistration>> held_;
    std::map<const SyncDiscoveryRegistration*, std::string> names_;
};

TEST_F(Walk, RemovalFromTheMiddleMovesTheLastIntoItsPlace) {
    for (const char* name : {"a", "b", "c", "d"}) Add(name);
    EXPECT_EQ(Visit(), (std::vector<std::string>{"a", "b", "c", "d"}));
    // d moves into slot 1, giving a, d, c; dropping a then moves c into slot 0, giving c, d.
    Drop("b");
    EXPECT_EQ(Visit(), (std::vector<std::string>{"a", "d", "c"}));
    Drop("a");
    EXPECT_EQ(Visit(), (std::vector<std::string>{"c", "d"}));
}

// A folder stopped from inside a walk (its owner gives up when a peer is
// lost) must not make the walk skip, repeat or touch a freed one.
TEST_F(Walk, DroppingDuringTheWalkSkipsNothingAndRepeatsNothing) {
    // seen follows the order at the start of the walk, less those dropped before their turn. In
    // "drops itself" the set becomes a, d, c once b is gone: a plain index going on to slot 2
    // would visit c and miss d, yet both are expected.
    struct Row {
        const char* name;
        const char* at;
        std::vector<std::string> drop;
        bool addOne;
        std::vector<std::string> seen;
    } rows[] = {
        {"drops itself", "b", {"b"}, false, {"a", "b", "c", "d"}},
        {"drops an earlier one", "b", {"a"}, false, {"a", "b", "c", "d"}},
        {"drops a later one", "a", {"c"}, false, {"a", "b", "d"}},
        {"drops the last one", "b", {"d"}, false, {"a", "b", "c"}},
        {"drops all", "b", {"a", "b", "c", "d"}, false, {"a", "b"}},
        // The new one may be built at the dropped one's address.
        {"replaces a later one", "a", {"c"}, true, {"a", "b", "d"}},
        {"adds one", "d", {}, true, {"a", "b", "c", "d"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        held_.clear();
        names_.clear();
        for (const char* name : {"a", "b", "c", "d"}) Add(name);
        const std::vector<std::string> seen = Visit(row.at, [&] {
            for (const std::string& name : row.drop) Drop(name);
            if (row.addOne) Add("new");
        });
        EXPECT_EQ(seen, row.seen);
        if (row.addOne) {
            EXPECT_EQ(Visit().back(), "new") << "the next walk has it";
        }
    }
    held_.clear();
}

}  // namespace sync_discovery_registration_test
