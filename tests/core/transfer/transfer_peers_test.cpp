// A transfer's peers as its discovery reports them: one sync peer per agent
// across type changes, what its listeners are told, the priority and
// shared-locks lists, the cluster leader named by the folder, turning
// discovery off and the folder id.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/discovery/SyncDiscovery.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "core/transfer/PeerTransferFixture.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"

namespace transfer_peers_test {

using peer_transfer_fixture::kVersion;
using peer_transfer_fixture::PeerTransfer;

// Every test makes its transfer as own and reports other as a remote agent. The two ids have to
// differ, because a transfer recognises its own id in the priority and shared-locks lists and
// treats it unlike a remote one.
class TransferPeers : public peer_transfer_fixture::PeerTransferTest {
protected:
    const PeerID own = testsupport::CountingPeer(0x40);
    const PeerID other = testsupport::CountingPeer(0x50);
};

// A peer object serves a group of types. Going from kPeerPlain to kPeerOtherClusterMember changes
// the type in place, while kPeerOwnClusterFollower makes the transfer swap in a different object
// for the same id.
TEST_F(TransferPeers, OrdinaryTypesShareOnePeerAndASiblingIsMadeAgain) {
    PeerTransfer& transfer = Make(own);
    const std::shared_ptr<SyncPeer> first = Found(transfer, other, kPeerPlain);
    ASSERT_TRUE(first);
    EXPECT_EQ(events.found, 1);
    EXPECT_TRUE(transfer.stats.everConnected);

    // Another ordinary type at the same address: the same object, no news.
    EXPECT_EQ(Found(transfer, other, kPeerOtherClusterMember), first);
    EXPECT_EQ(first->GetType(), kPeerOtherClusterMember);
    EXPECT_EQ(events.found, 1);

    // A sibling needs an object of its own kind.
    const std::shared_ptr<SyncPeer> sibling = Found(transfer, other, kPeerOwnClusterFollower);
    ASSERT_TRUE(sibling);
    // The pointers can be compared because first still holds the old object, so the new one cannot
    // have been placed at the same address.
    EXPECT_NE(sibling, first);
    EXPECT_EQ(sibling->GetType(), kPeerOwnClusterFollower);
    // The sibling takes the old object's place instead of joining it, so one agent still counts as
    // one peer, yet listeners hear of the new object and found goes from 1 to 2.
    EXPECT_EQ(transfer.GetPeers().size(), 1u);
    EXPECT_EQ(events.found, 2);
    // knownPeers is keyed by the device form of an id and gives the full id last reported for that
    // device.
    EXPECT_EQ(transfer.knownPeers.at(other.GetDevicePeerID()), other);
}

// A new address is announced as found, and a new version at the same address only as changed. A
// report with neither is silent.
TEST_F(TransferPeers, OnlyANewAddressOrVersionIsNews) {
    PeerTransfer& transfer = Make(own);
    Found(transfer, other, kPeerPlain, "10.1.2.3:4000", kVersion);
    const int statusBefore = events.status;
    EXPECT_EQ(events.status, 1);  // the first connected peer

    struct Case {
        const char* address;
        uint32_t version;
        int found;
        int changed;
    };
    // The rows run in order on one transfer, each against the state the row before left. The third
    // keeps kVersion + 1 from the second, so that the address is its only difference.
    const Case cases[] = {
        {"10.1.2.3:4000", kVersion, 0, 0},
        {"10.1.2.3:4000", kVersion + 1, 0, 1},
        {"10.9.9.9:4000", kVersion + 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.version));
        // Both counters restart for each row, while the status count is left running, since it is
        // compared over the whole loop.
        events.found = events.changed = 0;
        Found(transfer, other, kPeerPlain, c.address, c.version);
        EXPECT_EQ(events.found, c.found);
        EXPECT_EQ(events.changed, c.changed);
    }
    // No report in the loop altered how many peers are connected, so the status event from the
    // first connection remains the only one.
    EXPECT_EQ(events.status, statusBefore);
    EXPECT_EQ(transfer.stats.peerCounts.connectedPeers, 1u);
}

TEST_F(TransferPeers, WithoutFilesControllerFoundPeersAreIgnored) {
    PeerTransfer& transfer = Make(own);
    transfer.filesController.reset();
    EXPECT_FALSE(Found(transfer, other, kPeerPlain));
    EXPECT_EQ(events.found, 0);
}

TEST_F(TransferPeers, LostPeerStaysDisconnected) {
    PeerTransfer& transfer = Make(own);
    const std::shared_ptr<SyncPeer> peer = Found(transfer, other, kPeerPlain);
    transfer.OnPeerLost(other);
    // Losing a peer leaves the same object in the transfer and only takes it offline.
    EXPECT_EQ(transfer.FindPeer(other), peer);
    EXPECT_FALSE(peer->IsOnline());
    EXPECT_EQ(events.lost, 1);
    EXPECT_EQ(transfer.stats.peerCounts.connectedPeers, 0u);
    EXPECT_EQ(events.status, 2);  // connected, then none
    // An id that was never found has no peer to lose, so listeners hear nothing and lost stays at
    // 1.
    transfer.OnPeerLost(testsupport::CountingPeer(0x60));
    EXPECT_EQ(events.lost, 1);
}

TEST_F(TransferPeers, NamedClusterLeaderIsTakenOnlyAsSibling) {
    PeerTransfer& transfer = Make(own);
    const PeerID leader = testsupport::CountingPeer(0x70);
    // The name has to be in the folder context before the report comes in, as it is at that moment
    // that a reported follower is turned into the leader.
    tree.ctx->clusterLeader = leader;

    // Reported as a sibling, the named leader is this agent's cluster leader.
    const std::shared_ptr<SyncPeer> peer = Found(transfer, leader, kPeerOwnClusterFollower);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->GetType(), kPeerOwnClusterLeader);

    // Named as leader but reported as another type: refused, nothing changes.
    TakeNewLogTexts();
    // A leader of another cluster is refused just like a plain peer. Found still gives the
    // existing object, whose type is left alone.
    for (SyncPeerType type : {kPeerPlain, kPeerOtherClusterLeader}) {
        EXPECT_EQ(Found(transfer, leader, type), peer);
        EXPECT_EQ(peer->GetType(), kPeerOwnClusterLeader);
    }
    EXPECT_EQ(Lines("named as the cluster leader").size(), 2u);

    // Without discovery the naming is not looked at.
    transfer.DisableDiscovery(false);
    // A fresh id is needed here, because the first leader already has a peer whose type was
    // settled while discovery was on.
    const PeerID second = testsupport::CountingPeer(0x71);
    tree.ctx->clusterLeader = second;
    EXPECT_EQ(Found(transfer, second, kPeerPlain)->GetType(), kPeerPlain);
}

TEST_F(TransferPeers, AccessRefusalsMarkThePeerOnce) {
    PeerTransfer& transfer = Make(own);
    const std::shared_ptr<SyncPeer> peer = Found(transfer, other, kPeerPlain);
    const SockAddr address = testsupport::ParsedAddress("10.1.2.3:4000");

    // A timeout is no refusal by the other side, so it leaves no error on the peer.
    transfer.OnAccessDenied(other, address, TCP, SE_NET_TIMEOUT, "timeout");
    EXPECT_EQ(peer->GetLastErrorCode(), SE_NO_ERROR);

    // For this code the text passed in is kept as the peer's error text and listeners are told
    // once.
    transfer.OnAccessDenied(other, address, TCP, SE_NET_TUNNEL_COMPRESSION_MISCONFIG, "compression");
    EXPECT_EQ(peer->GetLastErrorCode(), SE_NET_TUNNEL_COMPRESSION_MISCONFIG);
    EXPECT_EQ(peer->GetLastErrorText(), "compression");
    EXPECT_EQ(events.errors, 1);

    TakeNewLogTexts();
    // The same refusal arrives twice. Each one is logged, giving two lines, but only the first
    // changes the peer's error, so errors goes from 1 to 2 and not to 3.
    for (int i = 0; i < 2; ++i) transfer.OnAccessDenied(other, address, TCP, SE_ENC_FORBIDDEN_BY_REMOTE, "x");
    EXPECT_EQ(peer->GetLastErrorCode(), SE_ENC_FORBIDDEN_BY_REMOTE);
    // The text "x" from the call is dropped in favour of a fixed sentence for this code.
    EXPECT_EQ(peer->GetLastErrorText(), "Access denied. Certificate was revoked by the owner.");
    EXPECT_EQ(events.errors, 2);
    EXPECT_EQ(Lines("access certificate was revoked by the owner").size(), 2u);

    // No such peer: nothing, not even the line.
    transfer.OnAccessDenied(testsupport::CountingPeer(0x60), address, TCP, SE_ENC_FORBIDDEN_BY_REMOTE, "x");
    EXPECT_EQ(events.errors, 2);
    // This search would also match the two lines logged above, so it relies on the earlier Lines
    // call having used them up.
    EXPECT_TRUE(Lines("access certificate").empty());
}

TEST_F(TransferPeers, PriorityPeersLeaveThisAgentOutAndNameClusters) {
    PeerTransfer& transfer = Make(own);
    // Both members carry this 20-byte cluster id with different devices, so its 40 hex digits in a
    // list name the two of them at once.
    const std::string cluster(20, '\x5A');
    const std::string clusterHex = HexEncode(cluster.data(), cluster.size());
    const PeerID memberA = PeerID::CreateClusterPeerID(cluster, testsupport::CountingPeer(0x80));
    const PeerID memberB = PeerID::CreateClusterPeerID(cluster, testsupport::CountingPeer(0x90));
    // The peers must exist before a list is applied, as the loop below looks each one up and uses
    // the result without a null check.
    for (const PeerID& id : {other, memberA, memberB}) Found(transfer, id, kPeerPlain);

    struct Case {
        std::string value;
        bool self;
        size_t kept;
        std::vector<bool> marked;  // other, memberA, memberB
    };
    // With "own;other;" the own id sets the self flag and is not kept, the trailing separator adds
    // nothing, and one entry remains. The cluster row also keeps one entry but marks two peers. An
    // entry that does not parse is dropped without spoiling its neighbour.
    const std::vector<Case> cases = {
        {own.ToBase32(), true, 0, {false, false, false}},
        {own.ToBase32() + ";" + other.ToBase32() + ";", true, 1, {true, false, false}},
        {clusterHex, false, 1, {false, true, true}},
        {"tooshort;" + other.ToBase32(), false, 1, {true, false, false}},
        {"", false, 0, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each call replaces the previous list, marks included: other is marked by the second row
        // and must be unmarked again by the third.
        transfer.ApplyPriorityPeers(c.value);
        EXPECT_EQ(transfer.IsSelfPriorityPeer(), c.self);
        EXPECT_EQ(transfer.priorityPeers.size(), c.kept);
        EXPECT_EQ(transfer.HasPriorityPeers(), c.kept != 0);
        const std::vector<bool> marked = {transfer.FindPeer(other)->IsPriorityServer(),
                                          transfer.FindPeer(memberA)->IsPriorityServer(),
                                          transfer.FindPeer(memberB)->IsPriorityServer()};
        EXPECT_EQ(marked, c.marked);
        const TransferPeerCounts counts = transfer.stats.peerCounts;
        EXPECT_EQ(counts.priorityPeersConfigured, c.kept);
        // The cluster row is the tight one: two marked members are there for a single configured
        // entry, and the connected count still may not go above 1.
        EXPECT_LE(counts.priorityPeersConnected, counts.priorityPeersConfigured);
    }
}

// Unlike the priority list, this one keeps the agent's own id as an entry, so "own;other" has size
// 2 as well as setting the self flag.
TEST_F(TransferPeers, SharedLocksServerListKeepsEveryEntry) {
    PeerTransfer& transfer = Make(own);
    Found(transfer, other, kPeerPlain);

    transfer.ApplySharedLocksServerPeer(other.ToBase32());
    EXPECT_TRUE(transfer.FindPeer(other)->IsSharedLocksServer());
    EXPECT_FALSE(transfer.selfIsSharedLocksServer);
    EXPECT_EQ(transfer.stats.peerCounts.lockServersConnected, 1u);

    // Two servers is a mistake that is reported (not fatal) and kept.
    transfer.ApplySharedLocksServerPeer(own.ToBase32() + ";" + other.ToBase32());
    EXPECT_TRUE(transfer.selfIsSharedLocksServer);
    EXPECT_EQ(transfer.sharedLocksServerPeers.size(), 2u);

    // An empty value takes back everything the previous list set: the mark on the peer, the self
    // flag and the configured count.
    transfer.ApplySharedLocksServerPeer("");
    EXPECT_FALSE(transfer.FindPeer(other)->IsSharedLocksServer());
    EXPECT_FALSE(transfer.selfIsSharedLocksServer);
    EXPECT_EQ(transfer.stats.peerCounts.lockServersConfigured, 0u);
}

TEST_F(TransferPeers, DisablingDiscoveryCanKeepTheSiblings) {
    for (bool keepCluster : {true, false}) {
        SCOPED_TRACE(keepCluster);
        PeerTransfer& transfer = Make(own);
        const std::shared_ptr<SyncPeer> leader = Found(transfer, testsupport::CountingPeer(0x70), kPeerOwnClusterLeader);
        const std::shared_ptr<SyncPeer> sibling =
            Found(transfer, testsupport::CountingPeer(0x71), kPeerOwnClusterFollower);
        const std::shared_ptr<SyncPeer> plain = Found(transfer, other, kPeerPlain);
        transfer.DisableDiscovery(keepCluster);
        EXPECT_FALSE(transfer.GetDiscovery());
        EXPECT_EQ(leader->IsOnline(), keepCluster);
        EXPECT_EQ(sibling->IsOnline(), keepCluster);
        EXPECT_FALSE(plain->IsOnline());
        // Three peers were online. Keeping the cluster leaves the leader and the follower, which
        // makes 2, and otherwise none stays connected.
        EXPECT_EQ(transfer.stats.peerCounts.connectedPeers, keepCluster ? 2u : 0u);
    }
}

TEST_F(TransferPeers, RestartingDiscoveryNeedsAReadyFilesController) {
    PeerTransfer& transfer = Make(own);
    controller->ready = false;
    // A restart while the files controller is not ready leaves the transfer without discovery. The
    // same call works once ready is set, with nothing else changed.
    transfer.RestartDiscovery(false);
    EXPECT_FALSE(transfer.GetDiscovery());
    controller->ready = true;
    transfer.RestartDiscovery(false);
    EXPECT_TRUE(transfer.GetDiscovery());
}

TEST_F(TransferPeers, ResetClusterGivesAFolderIdAndDropsStateTasks) {
    PeerTransfer& transfer = Make(own);
    const std::shared_ptr<SyncPeer> peer = Found(transfer, other, kPeerPlain);
    // There must be a state task to begin with, or the check after the reset would pass without
    // showing anything.
    ASSERT_TRUE(peer->stateTask);

    BencodedDict info;
    info.InsertCString("name", "cluster");
    transfer.ResetCluster(info, true);
    EXPECT_FALSE(peer->stateTask);
    EXPECT_NE(transfer.folderId, 0);
    ASSERT_TRUE(transfer.clusterInfo);
    EXPECT_EQ(transfer.clusterInfo->GetStringCopy("name"), "cluster");
    EXPECT_TRUE(transfer.GetFolderKey()->GetPeerID().IsEmpty());

    // Random ids: positive (the local API names folders by them), and not
    // the same twice in a row.
    for (int i = 0; i < 64; ++i) {
        // Each new id is compared with its direct predecessor only. Repeating the draw matters for
        // the sign, since a random id that could be negative might well come out positive once,
        // but hardly 64 times running.
        const int64_t before = transfer.folderId;
        transfer.ComputeFolderId();
        EXPECT_GT(transfer.folderId, 0);
        EXPECT_NE(transfer.folderId, before);
    }
}

TEST_F(TransferPeers, KnownDeviceFindsItsCurrentPeer) {
    PeerTransfer& transfer = Make(own);
    const std::string cluster(20, '\x33');
    const PeerID device = testsupport::CountingPeer(0x20);
    const PeerID member = PeerID::CreateClusterPeerID(cluster, device);
    const std::shared_ptr<SyncPeer> peer = Found(transfer, member, kPeerOtherClusterMember);
    // The peer was reported under its cluster id, yet the device id alone leads to it, as does the
    // full member id.
    EXPECT_EQ(transfer.FindPeerOrKnown(device.GetDevicePeerID()), peer);
    EXPECT_EQ(transfer.FindPeerOrKnown(member), peer);
    EXPECT_FALSE(transfer.FindPeerOrKnown(other));

    TakeNewLogTexts();
    // Looking up an unknown peer for a message connection returns null and leaves one line in the
    // log.
    EXPECT_FALSE(transfer.FindPeerForMessageConnection(other));
    EXPECT_EQ(Lines("PeerMessageConnection for unknown peer").size(), 1u);
}

TEST(TransferPeerIdList, KeepsTheIdsThatParse) {
    const PeerID a = testsupport::CountingPeer(0x10);
    const PeerID b = testsupport::CountingPeer(0x30);
    // An id is accepted in either of its two text forms. The empty pieces from ";;" and the
    // closing ";" are skipped, and the order of the list is kept.
    EXPECT_EQ(BaseTransfer::ParsePeerIdList(a.ToBase32() + ";;" + b.ToString() + ";"), (std::vector<PeerID>{a, b}));
    EXPECT_TRUE(BaseTransfer::ParsePeerIdList("").empty());
    EXPECT_TRUE(BaseTransfer::ParsePeerIdList(";;").empty());
}

}  // namespace transfer_peers_test
