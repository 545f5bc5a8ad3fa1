// A cluster's identity made from its configuration: with and without a
// usable secret, the text id of either kind, the short id, the member id
// the key carries, the console's "clid", and the remote id as a map key.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "core/base/ClusterID.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace {

using Scaleout::ClusterID;
using Scaleout::RemoteClusterID;

const PeerID kClusterIdTestLocal = testsupport::CountingPeer(0x20);

// Builds an identity from everything but the secret held fixed. The kind must be 1 or 2: the death
// test below passes 0 and the constructor aborts.
ClusterID ClusterIdTestMake(const std::string& secret, int kind = 2, const PeerID& clusterPeer = PeerID()) {
    return ClusterID(ClusterID::kTypeHa, kClusterIdTestLocal, Secrets::String(secret), clusterPeer, kind, "name");
}

// %R takes a pointer to the byte vector, so GetShortId has to return a reference; the address of a
// temporary could not be taken here.
std::string ClusterIdTestPrefix(const ClusterID& id) { return StrFormat("CL[%R]:", &id.GetShortId()); }

TEST(ClusterIdTest, WithoutAUsableSecretTheIdentityHasNoKey) {
    const ClusterID keyed = ClusterIdTestMake(testsupport::TestSecretText(1));
    // A text that is no secret cannot give half a key: it is taken as none.
    for (const std::string& secret : {std::string(), std::string("not a secret at all")}) {
        SCOPED_TRACE("secret \"" + secret + "\"");
        // Kind 1 is asked for on purpose. The check for kind 0 below then shows that the requested
        // kind is dropped together with the unusable secret.
        const ClusterID id = ClusterIdTestMake(secret, 1);
        EXPECT_FALSE(id.HasKey());
        EXPECT_EQ(id.GetKey(), nullptr);
        EXPECT_EQ(id.GetIdentifier(), nullptr);
        EXPECT_TRUE(id.GetShortId().empty());
        EXPECT_EQ(ClusterIdTestPrefix(id), "CL[]:");
        EXPECT_EQ(id.GetTextId(), "");
        EXPECT_EQ(id.GetKind(), 0);
        EXPECT_TRUE(id.GetSecret().empty());
        EXPECT_TRUE(RemoteClusterID(id).empty());
        // The rest of the configuration is kept.
        EXPECT_EQ(id.GetType(), ClusterID::kTypeHa);
        EXPECT_EQ(id.GetLocalPeerId(), kClusterIdTestLocal);
        EXPECT_EQ(id.GetName(), "name");

        // Two identities without a key match each other, while one with a key and one without
        // never do. Both directions are checked, since Matches could be written to look at its own
        // key alone.
        EXPECT_TRUE(id.Matches(ClusterIdTestMake(std::string())));
        EXPECT_FALSE(id.Matches(keyed));
        EXPECT_FALSE(keyed.Matches(id));
    }
}

TEST(ClusterIdTest, TextIdByKind) {
    const std::string secret = testsupport::TestSecretText(2);
    const PeerID ownPeer = testsupport::CountingPeer(0x70);
    struct Case {
        const char* name;
        int kind;
        PeerID clusterPeer;
        std::string expected;  // empty: the identifier in upper-case hex
    } cases[] = {
        {"kind 1, zero cluster peer id", 1, PeerID(), std::string(32, 'A')},
        {"kind 1, the cluster's peer id", 1, ownPeer, ownPeer.ToBase32()},
        {"kind 2, identifier bytes", 2, ownPeer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClusterID id = ClusterIdTestMake(secret, c.kind, c.clusterPeer);
        ASSERT_TRUE(id.HasKey());
        const ByteVector& identifier = *id.GetIdentifier();
        // An empty expectation selects the hex form, computed from the identifier of this very
        // key, so the test needs no fixed hex text.
        EXPECT_EQ(id.GetTextId(), c.expected.empty() ? HexEncode(identifier.data(), identifier.size()) : c.expected);
        EXPECT_EQ(id.GetKind(), c.kind);
        EXPECT_STREQ(ClusterID::GetKeyName(c.kind), "clid");
    }
}

TEST(ClusterIdTest, KeyCarriesTheMemberIdAndTheSecret) {
    const std::string secret = testsupport::TestSecretText(3);
    const ClusterID id = ClusterIdTestMake(secret);
    ASSERT_TRUE(id.HasKey());
    const RemoteClusterID remote(id);
    EXPECT_EQ(static_cast<const ByteVector&>(remote), id.GetKey()->secret->GetShareID());
    const PeerID member = id.GetKey()->peerId;
    // The member id is derived from the cluster identifier and the local device id together. The
    // checks that follow take it apart again: the kind sits in byte 0, and both the cluster and
    // the device can still be recognised in it.
    EXPECT_EQ(member, PeerID::CreateClusterPeerID(remote.View(), kClusterIdTestLocal));
    EXPECT_EQ(member.bytes[0], PeerID::kClusterMemberKind);
    EXPECT_TRUE(member.IsMemberOfCluster(remote.View()));
    EXPECT_TRUE(member.SameDevice(kClusterIdTestLocal));
    EXPECT_EQ(std::string(id.GetSecret().View()), secret);

    // Same secret, other kind and type: the same cluster. Another secret: not.
    const ClusterID again(ClusterID::kTypeGws, testsupport::CountingPeer(0x40), Secrets::String(secret), PeerID(), 1,
                          "other name");
    EXPECT_TRUE(id.Matches(again));
    EXPECT_FALSE(id.Matches(ClusterIdTestMake(testsupport::TestSecretText(4))));
}

// A secret whose identifier ends in 12 AB (found by trying counting seeds;
// the first assertion keeps the premise honest).
constexpr const char* kClusterIdTest12AB = "A3N5QEAAAAAAAAAAAAAAAAAAAAAAAAAAA";

TEST(ClusterIdTest, ShortIdIsTheLastTwoIdentifierBytes) {
    const ClusterID id = ClusterIdTestMake(kClusterIdTest12AB);
    ASSERT_TRUE(id.HasKey());
    const ByteVector& identifier = *id.GetIdentifier();
    ASSERT_GE(identifier.size(), 2u);
    // The premise uses ASSERT, so a wrong secret ends the test here and is not reported as a short
    // id failure. With 0x12 and 0xAB as the last two bytes, the short id is those bytes in
    // upper-case hex, "12AB".
    ASSERT_EQ(identifier[identifier.size() - 2], 0x12);
    ASSERT_EQ(identifier.back(), 0xAB);
    EXPECT_EQ(std::string(id.GetShortId().begin(), id.GetShortId().end()), "12AB");
    EXPECT_EQ(ClusterIdTestPrefix(id), "CL[12AB]:");
}

TEST(ClusterIdTest, FindInDictTakesOnlyAStringClid) {
    BencodedDict text;
    text.InsertCString("clid", "ABCD");
    BencodedDict number;
    number.InsertInt("clid", 7);
    BencodedDict none;
    none.InsertCString("clv", "ABCD");
    EXPECT_EQ(ClusterID::FindInDict(text), std::optional<std::string>("ABCD"));
    // The key is there but holds an integer, so the result is an engaged optional with an empty
    // string. Callers can tell this from a missing key, which gives nullopt.
    EXPECT_EQ(ClusterID::FindInDict(number), std::optional<std::string>(""));
    EXPECT_EQ(ClusterID::FindInDict(none), std::nullopt);
}

TEST(ClusterIdDeathTest, KindOtherThanOneOrTwoIsAProgrammingError) {
    // EXPECT_DEATH runs the statement in a child process, and the empty pattern accepts whatever
    // it prints.
    EXPECT_DEATH(ClusterID::GetKeyName(3), "");
    EXPECT_DEATH(ClusterIdTestMake(testsupport::TestSecretText(5), 0), "");
}

TEST(ClusterIdTest, MovesLeaveTheSourceEmpty) {
    ClusterID id = ClusterIdTestMake(testsupport::TestSecretText(6));
    // Has to be taken before the move, because afterwards id yields an empty remote id.
    const RemoteClusterID before(id);
    ClusterID moved(std::move(id));
    EXPECT_FALSE(id.HasKey());
    EXPECT_TRUE(id.GetShortId().empty());
    EXPECT_TRUE(RemoteClusterID(id).empty());
    ASSERT_TRUE(moved.HasKey());
    EXPECT_EQ(RemoteClusterID(moved), before);

    RemoteClusterID remote(moved);
    RemoteClusterID taken(std::move(remote));
    EXPECT_TRUE(remote.empty());
    EXPECT_EQ(taken, before);
    RemoteClusterID assigned;
    assigned = std::move(taken);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(assigned, before);
}

TEST(ClusterIdTest, RemoteIdsOrderByUnsignedBytesShorterPrefixFirst) {
    // The lengths are given because a plain C string would end at the first zero byte. The step
    // from 7F FF to 80 catches a comparison by signed char, in which 0x80 is -128 and would sort
    // before 0x7F.
    const std::vector<std::string> sorted = {std::string(),
                                             std::string("\x00", 1),
                                             std::string("\x00\x00", 2),
                                             std::string("\x01", 1),
                                             std::string("\x7F\xFF", 2),
                                             std::string("\x80", 1),
                                             std::string("\x80\x00", 2),
                                             std::string("\xFF", 1)};
    std::map<RemoteClusterID, size_t> map;
    // Inserts from the last entry to the first, so the map has to sort by itself. The test i-- > 0
    // stops at zero before the unsigned index can wrap into the body. A size equal to the input
    // shows that no two keys compare equal.
    for (size_t i = sorted.size(); i-- > 0;) map.emplace(RemoteClusterID(sorted[i]), i);
    ASSERT_EQ(map.size(), sorted.size());
    size_t expected = 0;
    // Each value is the key's place in the sorted list, so walking the map must yield 0, 1, 2 and
    // so on up to 7.
    for (const auto& [key, index] : map) EXPECT_EQ(index, expected++);
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_LT(RemoteClusterID(sorted[i]), RemoteClusterID(sorted[i + 1])) << i;
        EXPECT_FALSE(RemoteClusterID(sorted[i + 1]) < RemoteClusterID(sorted[i])) << i;
    }
}

}  // namespace
