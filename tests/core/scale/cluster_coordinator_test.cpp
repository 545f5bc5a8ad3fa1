// A folder's cluster coordinator: which folders share a cluster object, the
// identity a configuration gives (a peer id without a secret joins nothing),
// the member records and their sockets as the configuration changes, and
// what the coordinator keeps after its shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/scale/CoordinatorTestTransfer.h"
#include "util/codec/Base64.h"

namespace cluster_coordinator_test {

using coordtest::Config;
using coordtest::Coordinator;
using coordtest::Hex;
using coordtest::Member;

size_t CoordTestLiveClusters() {
    size_t live = 0;
    // The registry hands out weak pointers, so an entry can outlast its cluster. Only those that
    // still lead to an object count as live.
    Coordinator::ForAll([&live](const auto& weak) { live += weak.expired() ? 0 : 1; });
    return live;
}

class ClusterCoordinatorTest : public coordtest::Fixture {};

TEST_F(ClusterCoordinatorTest, FoldersShareAClusterPerSecretAndLocalPeer) {
    const std::vector<PeerID> none;
    // The registry is shared by the whole process, so the counts below are taken relative to what
    // was there before.
    const size_t before = CoordTestLiveClusters();
    {
        Member a(0x30, Config(testsupport::TestSecretText(1), "ha", 1, none), root);
        Member sameSecretSamePeer(0x30, Config(testsupport::TestSecretText(1), "ha", 1, none), root);
        Member otherSecret(0x30, Config(testsupport::TestSecretText(2), "ha", 1, none), root);
        Member otherPeer(0x50, Config(testsupport::TestSecretText(1), "ha", 1, none), root);
        Member plainA(0x30, BencodedDict(), root);
        Member plainB(0x50, BencodedDict(), root);

        // The object is found by secret and local peer together: the same secret under another
        // local peer, or the same peer with another secret, gives a different one.
        EXPECT_EQ(a.coordinator->GetCluster(), sameSecretSamePeer.coordinator->GetCluster());
        EXPECT_NE(a.coordinator->GetCluster(), otherSecret.coordinator->GetCluster());
        EXPECT_NE(a.coordinator->GetCluster(), otherPeer.coordinator->GetCluster());
        EXPECT_EQ(plainA.coordinator->GetCluster(), plainB.coordinator->GetCluster())
            << "every folder without a secret shares one cluster object";
        EXPECT_TRUE(plainA.coordinator->IsSinglePeer());
        EXPECT_FALSE(a.coordinator->IsSinglePeer());
        // Six folders make four clusters: one shared by the first two, one each for the other
        // secret and the other peer, and one shared by the two plain folders despite their
        // different peers.
        EXPECT_EQ(CoordTestLiveClusters(), before + 4);
    }
    EXPECT_EQ(CoordTestLiveClusters(), before);
    size_t entries = 0;
    // Counts every entry, expired or not. An expired entry left behind would not show in the live
    // count above, but would show here.
    Coordinator::ForAll([&entries](const auto&) { ++entries; });
    EXPECT_EQ(entries, before) << "ended clusters leave the registry at the shutdowns";

    // A new folder of the same configuration makes a new cluster.
    Member again(0x30, Config(testsupport::TestSecretText(1), "ha", 1, none), root);
    EXPECT_EQ(CoordTestLiveClusters(), before + 1);
}

struct IdentityRow {
    const char* name;
    bool secret;
    bool peerid;
    const char* type;
    uint8_t clusterType;
    // What GetKind must return: 1 for a secret that carries the peer id, 2 for a secret alone and
    // 0 without a secret.
    uint8_t kind;
};

const IdentityRow kIdentityRows[] = {
    {"secret ending in the peer id's base32", true, true, "ha", 1, 1},
    {"secret alone", true, false, "ha", 2, 2},
    {"gateway", true, false, "gws", 2, 2},
    {"neither", false, false, "ha", 0, 0},
};

TEST_F(ClusterCoordinatorTest, TheConfigurationGivesTypeAndKind) {
    const PeerID clusterPeer = testsupport::CountingPeer(0x24);
    // The 20 bytes of the id are 160 bits, which make exactly 32 base32 characters with no
    // padding. With the leading letter the secret has 33.
    const std::string peerSecret = "A" + Base32Encode(clusterPeer.bytes.data(), clusterPeer.bytes.size());
    for (const IdentityRow& row : kIdentityRows) {
        SCOPED_TRACE(row.name);
        BencodedDict config = Config(!row.secret ? "" : row.peerid ? peerSecret : testsupport::TestSecretText(3), row.type, 1, {});
        if (row.peerid) config.InsertStringChecked("peerid", Hex(clusterPeer));
        Member m(0x30, config, root);
        // The type follows the configured name only when there is a secret. The last row says "ha"
        // and still gives 0.
        const uint8_t expectedType = !row.secret ? 0 : std::string(row.type) == "gws" ? 2 : 1;
        EXPECT_EQ(m.coordinator->GetClusterType(), expectedType);
        EXPECT_EQ(m.coordinator->GetClusterID().GetKind(), row.kind);
    }
}

TEST_F(ClusterCoordinatorTest, APeerIdWithoutSecretJoinsNoCluster) {
    const PeerID clusterPeer = testsupport::CountingPeer(0x24);
    // Holds the object shared by folders without a secret, to compare with the refused folder's
    // cluster below.
    const Member plain(0x30, BencodedDict(), root);
    // Clears what earlier steps logged, so that the refusal found next comes from the new folder.
    TakeNewLogTexts();
    BencodedDict config = Config("", "ha", 3, {testsupport::CountingPeer(0x50)});
    config.InsertStringChecked("peerid", Hex(clusterPeer));

    Member m(0x30, config, root);
    EXPECT_TRUE(Logged("refusing cluster configuration with \"peerid\" but no \"secret\""));
    EXPECT_TRUE(m.coordinator->IsSinglePeer());
    EXPECT_EQ(m.coordinator->GetClusterType(), 0);
    EXPECT_EQ(m.coordinator->GetCluster(), plain.coordinator->GetCluster()) << "the folder stays out of any cluster";
    // The configuration did name a device, 0x50, but a refused configuration leaves no member
    // records either.
    EXPECT_TRUE(m.coordinator->GetMembers().empty());
    const BencodedDict written = m.coordinator->Serialize();
    EXPECT_EQ(written.Get("secret"), nullptr) << "no secret is made from the public peer id";

    // The same refusal applies to a folder that already exists: ApplyConfig reports it by
    // returning false.
    EXPECT_FALSE(m.coordinator->ApplyConfig(config));
    EXPECT_TRUE(Logged("refusing cluster configuration"));
}

class ClusterCoordinatorSocketsTest : public coordtest::Fixture {
protected:
    // Static, as the list serves the initializers of the members below. All three folders get the
    // same list, each including its own device.
    static std::vector<PeerID> Devices() {
        return {testsupport::CountingPeer(0x30), testsupport::CountingPeer(0x50), testsupport::CountingPeer(0x70)};
    }

    const std::string secret = testsupport::TestSecretText(4);
    // Declared before the three folders, so it is destroyed after them: their sockets run on its
    // pool and message thread.
    coordtest::Links links;
    Member a{0x30, Config(secret, "ha", 1, Devices()), root};
    Member b{0x50, Config(secret, "ha", 1, Devices()), root};
    Member c{0x70, Config(secret, "ha", 1, Devices()), root};
};

TEST_F(ClusterCoordinatorSocketsTest, EveryOtherMemberHasARecord) {
    for (const Member* m : {&a, &b, &c}) {
        std::vector<PeerID> recorded;
        for (const auto& [peer, info] : m->coordinator->GetMembers()) recorded.push_back(peer);
        EXPECT_EQ(recorded.size(), 2u);
        // The configuration lists the folder's own device too, so leaving it out is up to the
        // coordinator: three devices give two records.
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), m->Self()), 0) << "never itself";
    }
    EXPECT_TRUE(a.coordinator->IsClusterMember(b.Self()));
    // Configurations name devices, while records and sockets go by the id a device has inside the
    // cluster, which Self() gives. The two are not interchangeable.
    EXPECT_FALSE(a.coordinator->IsClusterMember(b.device)) << "a device id is not of the cluster";
}

TEST_F(ClusterCoordinatorSocketsTest, ADroppedMemberLosesItsSockets) {
    links.Connect(a, b);
    links.Connect(a, c);
    ASSERT_NE(a.coordinator->GetConnectionTo(b.Self()), nullptr);
    ASSERT_NE(a.coordinator->GetConnectionTo(c.Self()), nullptr);
    // Each Connect adds two sockets, the first folder's end and then the second's. Index 0 is a's
    // end towards b, index 2 a's end towards c.
    const std::weak_ptr<Scaleout::ClusterTransferSocket> toB = links.sockets[0];

    ASSERT_TRUE(a.coordinator->ApplyConfig(Config(secret, "ha", 2, {a.device, c.device})));
    EXPECT_EQ(a.transfer.share->clusterVersion, 2u);
    EXPECT_EQ(a.coordinator->GetMembers().count(b.Self()), 0u);
    EXPECT_EQ(a.coordinator->GetConnectionTo(b.Self()), nullptr);
    EXPECT_NE(a.coordinator->GetConnectionTo(c.Self()), nullptr) << "the other member keeps its socket";
    // The record is gone at once, but the socket itself is let go through the message thread, so
    // this needs pumping.
    EXPECT_TRUE(links.PumpUntil([&] { return toB.expired(); })) << "the socket is released";

    // A new member gets an empty record and no socket until it is found.
    const PeerID d = testsupport::CountingPeer(0x90);
    ASSERT_TRUE(a.coordinator->ApplyConfig(Config(secret, "ha", 3, {a.device, c.device, d})));
    // The records are now c and d. They are keyed by cluster id, not by the device id in d, so the
    // loop finds the new one as the record that is not c.
    ASSERT_EQ(a.coordinator->GetMembers().size(), 2u);
    for (const auto& [peer, info] : a.coordinator->GetMembers()) {
        if (!(peer == c.Self())) {
            EXPECT_EQ(info.GetConnection(), nullptr);
        }
    }

    // Older versions and other clusters' configurations change nothing.
    EXPECT_TRUE(a.coordinator->ApplyConfig(Config(secret, "ha", 1, Devices())));
    EXPECT_EQ(a.coordinator->GetMembers().size(), 2u);
    // Version 9 is higher than the version held, but the secret is another one, so this is refused
    // with false, whereas an outdated version of the own cluster returned true.
    EXPECT_FALSE(a.coordinator->ApplyConfig(Config(testsupport::TestSecretText(5), "ha", 9, Devices())));
}

TEST_F(ClusterCoordinatorSocketsTest, AnIncomingSocketOfAStrangerIsReleased) {
    auto stranger = Scaleout::ClusterTransferSocket::Create(&links.pool, &links.messages);
    std::weak_ptr<Scaleout::ClusterTransferSocket> weak = stranger;
    // 0x99 is in no configuration. Ownership moves into the call, so the weak pointer expires only
    // if the coordinator keeps nothing.
    a.coordinator->AcceptConnection(testsupport::CountingPeer(0x99), std::move(stranger));
    EXPECT_TRUE(links.PumpUntil([&] { return weak.expired(); }));
    EXPECT_EQ(a.coordinator->GetMembers().size(), 2u);
}

TEST_F(ClusterCoordinatorSocketsTest, ALostSocketLeavesItsRecordAndAnotherBecomesCurrent) {
    links.Connect(a, b);
    links.Connect(a, b);
    ASSERT_EQ(a.coordinator->GetMembers().at(b.Self()).connected.size(), 2u);
    // Neither runs over an active tunnel: each incoming socket goes in
    // front, so the first stays current.
    Scaleout::ClusterTransferSocket* current = a.coordinator->GetConnectionTo(b.Self());
    // Two connections make four sockets: 0 and 2 are a's ends, 1 and 3 are b's. The first
    // connection, index 0, is the current one.
    EXPECT_EQ(current, links.sockets[0].lock().get());
    TakeNewLogTexts();
    // The other end lets its socket go: this end's error state arrives.
    b.coordinator->RemoveSocket(links.sockets[1].lock().get());
    EXPECT_TRUE(Logged("lost connection"));
    EXPECT_TRUE(links.PumpUntil([&] { return a.coordinator->GetMembers().at(b.Self()).connected.size() == 1; }));
    EXPECT_TRUE(Logged("lost connection"));
    EXPECT_EQ(a.coordinator->GetConnectionTo(b.Self()), links.sockets[2].lock().get());
}

TEST_F(ClusterCoordinatorSocketsTest, SerializeAfterShutdownGivesTheLastConfiguration) {
    ASSERT_TRUE(a.coordinator->ApplyConfig(Config(secret, "ha", 7, Devices())));
    a.coordinator->Shutdown();
    // The cluster object is let go, so the configuration written next must come from what the
    // coordinator itself kept.
    EXPECT_EQ(a.coordinator->GetCluster(), nullptr);
    const BencodedDict kept = a.coordinator->Serialize();
    EXPECT_EQ(kept.GetInt64("v", 0), 7);
    a.coordinator->Shutdown();
    EXPECT_EQ(a.coordinator->Serialize().GetInt64("v", 0), 7) << "a second shutdown does nothing";
}

TEST_F(ClusterCoordinatorSocketsTest, OnlyTheLowerIdOpensAndReopens) {
    // The rest of the test relies on this order: a has the lower id, b the higher.
    ASSERT_TRUE(Scaleout::ClusterPeerSortsBefore(a.Self(), b.Self()));
    // Creating the folders may already have led to asks, so both counters start from zero here,
    // and again after each Connect.
    a.transfer.discoveryAsks = b.transfer.discoveryAsks = 0;
    a.coordinator->OnClusterPeerFound(b.Self());
    b.coordinator->OnClusterPeerFound(a.Self());
    EXPECT_EQ(a.transfer.discoveryAsks, 1) << "the lower id looks for the tunnel";
    EXPECT_EQ(b.transfer.discoveryAsks, 0);

    // The higher id lets go: the lower one has lost its last socket.
    links.Connect(a, b);
    a.transfer.discoveryAsks = b.transfer.discoveryAsks = 0;
    b.coordinator->RemoveSocket(links.sockets[1].lock().get());
    // The loss is noticed on a's side only after pumping. With no socket left to b, a asks once
    // more.
    ASSERT_TRUE(links.PumpUntil([&] { return a.coordinator->GetConnectionTo(b.Self()) == nullptr; }));
    EXPECT_EQ(a.transfer.discoveryAsks, 1) << "and opens again";

    // The lower id lets go: the higher one waits to be reached.
    links.Connect(a, b);
    a.transfer.discoveryAsks = b.transfer.discoveryAsks = 0;
    // The second Connect added indexes 2 and 3, so index 2 is a's new end.
    a.coordinator->RemoveSocket(links.sockets[2].lock().get());
    ASSERT_TRUE(links.PumpUntil([&] { return b.coordinator->GetConnectionTo(a.Self()) == nullptr; }));
    // One more round after the loss has been noticed, so that an ask coming late would still be
    // counted.
    links.Pump();
    EXPECT_EQ(b.transfer.discoveryAsks, 0);
}

// The management client sits above the core: its witness comes through the
// provider, and only a cluster with a secret asks for one.
TEST_F(ClusterCoordinatorTest, AClusterWithASecretTakesTheProvidedWitness) {
    struct Witness final : Scaleout::ElectionWitness {
        void RequestElection(uint64_t, uint32_t, uint32_t) override {}
        void SetCallback(Callback) override {}
    };
    std::vector<std::string> asked;
    auto witness = std::make_shared<Witness>();
    // The provider is set for the whole process and refers to local variables of this test, so it
    // has to be taken out again before they end.
    Scaleout::SetClusterWitnessProvider([&](const Scaleout::ClusterID& id) {
        asked.push_back(id.GetTextId());
        return witness;
    });
    {
        Member withSecret(0x30, Config(testsupport::TestSecretText(7), "ha", 1, {}), root);
        Member plain(0x50, BencodedDict(), root);
        EXPECT_EQ(withSecret.coordinator->GetCluster()->GetWitness(), witness);
        EXPECT_EQ(plain.coordinator->GetCluster()->GetWitness(), nullptr);
        // Two folders were created but only one has a secret, so the provider ran once, with that
        // cluster's id.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], withSecret.coordinator->GetClusterID().GetTextId());
    }
    Scaleout::SetClusterWitnessProvider({});
}

TEST_F(ClusterCoordinatorSocketsTest, TheFilesControllerDecidesWhoLeads) {
    // Without a files controller the cluster answers: an "ha" cluster with
    // members and no election leads nobody.
    EXPECT_FALSE(a.coordinator->IsLeader());
    EXPECT_FALSE(a.coordinator->GetLeaderPeerID().has_value());
    a.AddController(dir.path() + "/a", Scaleout::ClusterID::kTypeHa);
    // The controller's view now decides: a reports b as leader though the cluster itself still has
    // no election.
    a.Follow(b);
    EXPECT_FALSE(a.coordinator->IsLeader());
    EXPECT_EQ(a.coordinator->GetLeaderPeerID(), b.Self());
    a.Lead();
    EXPECT_TRUE(a.coordinator->IsLeader());
    EXPECT_EQ(a.coordinator->GetLeaderPeerID(), a.Self());
}

TEST_F(ClusterCoordinatorSocketsTest, AVersionChangeListsTheMembersInThePeerTable) {
    a.AddController(dir.path() + "/a", Scaleout::ClusterID::kTypeHa);
    const std::shared_ptr<PeerIDStorage>& table = a.transfer.share->peerIds;
    EXPECT_FALSE(table->IsClusterPeer(b.device));
    // The device list is the same as in version 1; the higher version alone is enough to fill the
    // table. It lists device ids, the folder's own among them.
    ASSERT_TRUE(a.coordinator->ApplyConfig(Config(secret, "ha", 2, Devices())));
    for (const Member* m : {&a, &b, &c}) EXPECT_TRUE(table->IsClusterPeer(m->device)) << m->Short();
    EXPECT_FALSE(table->IsClusterPeer(testsupport::CountingPeer(0x90)));
}

// Another cluster's leader reaches only a cluster that leads; without a
// cluster (after the shutdown) the stream is released too.
TEST_F(ClusterCoordinatorSocketsTest, AnAlignmentStreamIsReleasedUnlessTheClusterLeads) {
    const Scaleout::RemoteClusterID remote(std::string_view("another cluster id.."));
    // In the first round the cluster exists but does not lead; in the second the shutdown has
    // taken it away. The order matters, as the shutdown is not undone.
    for (bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown);
        if (shutDown) a.coordinator->Shutdown();
        // MakeShared gives a pointer to the base type, so it is cast back, still sharing the same
        // ownership.
        auto connection = std::static_pointer_cast<Scaleout::AlignmentConnection>(
            DataPipe::MakeShared(new Scaleout::AlignmentConnection(&links.pool, &links.messages)));
        const std::weak_ptr<Scaleout::AlignmentConnection> weak = connection;
        // The test's only strong reference moves into the call, so the weak pointer expires once
        // the coordinator has let the stream go.
        a.coordinator->AcceptConnection(testsupport::CountingPeer(0x99), remote, std::move(connection));
        EXPECT_TRUE(links.PumpUntil([&] { return weak.expired(); }));
    }
}

}  // namespace cluster_coordinator_test
