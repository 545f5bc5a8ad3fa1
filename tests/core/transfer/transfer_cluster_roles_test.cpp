// A transfer's scale-out cluster role as its files controller reports it:
// downloads stop while no leader is known and start again with one, the
// siblings change class with the leader, the discovery follows the role,
// the transfer's real coordinator takes the cluster's calls; peer list items that name nobody;
// the console's initial syncing state.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/peers/ClusterPeers.h"
#include "core/files/folder/FolderCluster.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/discovery/SyncDiscoveryMode.h"
#include "core/peers/SyncPeer.h"
#include "events/SyncCoreListener.h"
#include "fs/ShareContext.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFolderKey.h"
#include "core/transfer/PeerTransferFixture.h"
#include "core/scale/ClusterTransferT.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace transfer_cluster_roles_test {

using peer_transfer_fixture::PeerTransfer;
using PeerList = std::vector<std::shared_ptr<SyncPeer>>;

const PeerID* RolesPtr(const std::optional<PeerID>& id) { return id ? &*id : nullptr; }

class RoleListener final : public SyncCoreListener {
public:
    void OnTransferFailover(BaseTransfer*) override { ++roleChanges; }
    int roleChanges = 0;
};

// A cluster configuration with this agent as its one member.
BencodedDict RolesConfig(const PeerID& own, const char* name) {
    BencodedDict config;
    config.InsertStringChecked("secret", testsupport::TestSecretText(0x5A));
    config.InsertCString("type", "ha");
    config.InsertInt64("v", 1);
    config.InsertCString("name", name);
    BencodedList& agents = *static_cast<BencodedList*>(&config.InsertList("agents"));
    const std::string hex = HexEncode(own.bytes.data(), own.bytes.size());
    agents.AppendString(hex.data(), hex.size());
    return config;
}

class ClusterRoles : public peer_transfer_fixture::PeerTransferTest {
protected:
    // A transfer whose connected peers may download, in a cluster of its
    // own coordinator.
    PeerTransfer& MakeWithCoordinator(uint8_t clusterType, bool withDiscovery = true) {
        PeerTransfer& transfer = Make(own, withDiscovery);
        transfer.clusterType = clusterType;
        transfer.canProcess = true;
        transfer.shareContext = std::make_shared<ShareContext>();
        transfer.ResetCluster(RolesConfig(own, "east"), false);
        return transfer;
    }

    const PeerID own = testsupport::CountingPeer(0x40);
};

TEST_F(ClusterRoles, DownloadsWaitForAKnownLeader) {
    PeerTransfer& transfer = MakeWithCoordinator(FolderCluster::kTypeNone);
    const PeerID a = testsupport::CountingPeer(0x50);
    const PeerID b = testsupport::CountingPeer(0x60);
    const PeerID gone = testsupport::CountingPeer(0x70);
    const std::shared_ptr<SyncPeer> peerA = Found(transfer, a, kPeerPlain);
    const std::shared_ptr<SyncPeer> peerB = Found(transfer, b, kPeerPlain, "10.1.2.4:4000");
    ASSERT_TRUE(peerA->HasDownloadTasks());
    SyncFileEntry* failed = tree.Add(&tree.root(), "failed", FT_FILE);

    struct Case {
        const char* name;
        std::optional<PeerID> previous;
        std::optional<PeerID> next;
        bool downloading;
        size_t stopLines;
        // Plain peers the cluster names as siblings keep their objects.
        size_t leftLines;
    };
    const std::vector<Case> cases = {
        {"leader lost without a successor", gone, std::nullopt, false, 1, 0},
        {"no leader before or after", std::nullopt, std::nullopt, false, 1, 0},
        {"the same leader again", a, a, true, 0, 0},
        {"a plain peer named as the new leader", gone, a, true, 0, 1},
        {"plain peers named as both leaders", a, b, true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerA->StartDownloadTasksIfReady();
        peerB->StopDownloadTasks();
        transfer.downloadErrors[failed] = CoreNow - 3600;
        TakeNewLogTexts();

        transfer.WaitForLeaderConnection(RolesPtr(c.previous), RolesPtr(c.next));

        const std::vector<std::string> lines = TakeNewLogTexts();
        EXPECT_EQ(peerA->HasDownloadTasks(), c.downloading);
        EXPECT_EQ(peerB->HasDownloadTasks(), c.downloading);
        EXPECT_EQ(Count(lines, "stop all downloads until leader connection is ready"), c.stopLines);
        EXPECT_EQ(Count(lines, "left as it is"), c.leftLines);
        // With a leader the failed files are tried again.
        EXPECT_EQ(transfer.downloadErrors.count(failed), c.downloading ? 0u : 1u);
        EXPECT_EQ(transfer.GetPeers(), (PeerList{peerA, peerB}));
        EXPECT_EQ(peerA->GetTransfer(), &transfer);
    }
}

TEST_F(ClusterRoles, SiblingsChangeClassWithTheLeader) {
    PeerTransfer& transfer = MakeWithCoordinator(FolderCluster::kTypeHa);
    const PeerID leader = testsupport::CountingPeer(0x70);
    const PeerID follower = testsupport::CountingPeer(0x80);
    const PeerID plain = testsupport::CountingPeer(0x90);
    const std::shared_ptr<SyncPeer> oldLeader = Found(transfer, leader, kPeerOwnClusterLeader);
    const std::shared_ptr<SyncPeer> oldFollower = Found(transfer, follower, kPeerOwnClusterFollower, "10.1.2.4:4000");
    const std::shared_ptr<SyncPeer> plainPeer = Found(transfer, plain, kPeerPlain, "10.1.2.5:4000");
    ASSERT_TRUE(dynamic_cast<ClusterLeaderPeer*>(oldLeader.get()));
    ASSERT_TRUE(dynamic_cast<ClusterFollowerPeer*>(oldFollower.get()));
    TakeNewLogTexts();

    // The follower takes the lead: both objects are replaced in place.
    transfer.WaitForLeaderConnection(&leader, &follower);
    std::vector<std::string> lines = TakeNewLogTexts();
    const PeerList& peers = transfer.GetPeers();
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_TRUE(dynamic_cast<ClusterFollowerPeer*>(peers[0].get()));
    EXPECT_EQ(peers[0]->GetPeerID(), leader);
    EXPECT_EQ(peers[0]->GetType(), kPeerOwnClusterFollower);
    EXPECT_TRUE(dynamic_cast<ClusterLeaderPeer*>(peers[1].get()));
    EXPECT_EQ(peers[1]->GetPeerID(), follower);
    EXPECT_EQ(peers[1]->GetEndpoint(), oldFollower->GetEndpoint());
    EXPECT_EQ(peers[2], plainPeer);
    EXPECT_EQ(oldLeader->GetTransfer(), nullptr);
    EXPECT_EQ(oldFollower->GetTransfer(), nullptr);
    EXPECT_EQ(Count(lines, "[8283]: downgrading peer to follower"), 1u);
    EXPECT_EQ(Count(lines, "[9293]: upgrading peer to leader"), 1u);

    // A new leader that leads already is not upgraded again.
    const std::shared_ptr<SyncPeer> newLeader = peers[1];
    transfer.WaitForLeaderConnection(&plain, &follower);
    EXPECT_EQ(transfer.GetPeers()[1], newLeader);

    // Neither before nor after: nobody is replaced.
    transfer.WaitForLeaderConnection(nullptr, nullptr);
    EXPECT_EQ(transfer.GetPeers()[1], newLeader);

    // Without a named old leader the sibling leader steps down; a plain
    // peer named as the new leader keeps its object, and so does one named
    // as the old leader.
    TakeNewLogTexts();
    transfer.WaitForLeaderConnection(nullptr, &plain);
    transfer.WaitForLeaderConnection(&plain, nullptr);
    lines = TakeNewLogTexts();
    EXPECT_TRUE(dynamic_cast<ClusterFollowerPeer*>(transfer.GetPeers()[1].get()));
    EXPECT_EQ(transfer.GetPeers()[2], plainPeer);
    EXPECT_EQ(plainPeer->GetTransfer(), &transfer);
    EXPECT_EQ(Count(lines, "[A2A3]: named as the new leader but no sibling follower: left as it is"), 1u);
    EXPECT_EQ(Count(lines, "[A2A3]: named as the old leader but no sibling leader: left as it is"), 1u);
}

TEST_F(ClusterRoles, LeadingMovesTheDiscoveryAndRestartsDownloads) {
    PeerTransfer& transfer = MakeWithCoordinator(FolderCluster::kTypeNone, false);
    const Scaleout::ClusterID cluster(Scaleout::ClusterID::kTypeHa, transfer.GetFolderKey()->peerId,
                                      Secrets::String(testsupport::TestSecretText(0x5A)), PeerID(), 2, "ha");
    transfer.discovery = SyncDiscovery::Create(transfer.GetRunContext(), transfer.GetFolderKey(), &transfer,
                                               transfer.discoverySettings.get(), false, &cluster);
    ASSERT_EQ(transfer.discovery->GetMode().GetRole(), SyncDiscoveryModes::kRoleExternalFollower);
    const std::shared_ptr<SyncPeer> peer = Found(transfer, testsupport::CountingPeer(0x50), kPeerPlain);
    peer->StopDownloadTasks();

    transfer.OnClusterLeader();
    EXPECT_EQ(transfer.discovery->GetMode().GetRole(), SyncDiscoveryModes::kRoleExternalLeader);
    EXPECT_TRUE(peer->HasDownloadTasks());

    transfer.OnClusterLeaderChanged(1, 5, nullptr, nullptr);
    EXPECT_EQ(transfer.discovery->GetMode().GetRole(), SyncDiscoveryModes::kRoleExternalFollower);

    // Without a files controller no role request goes out and the leader
    // hook of the plain transfer does nothing.
    transfer.filesController = nullptr;
    transfer.NotifyClusterLeadership();
    transfer.NotifyClusterLeaderChanged(std::nullopt, testsupport::CountingPeer(0x60));
    EXPECT_EQ(transfer.discovery->GetMode().GetRole(), SyncDiscoveryModes::kRoleExternalFollower);
}

TEST_F(ClusterRoles, ClusterCallsReachCoordinatorAndListeners) {
    PeerTransfer& transfer = MakeWithCoordinator(FolderCluster::kTypeNone);
    RoleListener listener;
    transfer.AddListener(&listener, "roles");

    // The coordinator keeps the version in the folder's share context.
    transfer.UpdateClusterVersion(7);
    EXPECT_EQ(transfer.GetShareContext()->clusterVersion, 7u);
    transfer.NotifyFailover();
    EXPECT_EQ(listener.roleChanges, 1);
    // A leader of another cluster without a tunnel in the discovery is not
    // announced, and nothing fails.
    Found(transfer, testsupport::CountingPeer(0x50), kPeerOtherClusterLeader);
    transfer.ReportPeerClusterLeaders();
    transfer.OnClusterLeader();
    transfer.WaitForLeaderConnection(nullptr, &own);
}

TEST_F(ClusterRoles, InitialSyncingStateLogsOnlyChanges) {
    PeerTransfer& transfer = Make(own);
    const std::vector<std::pair<int, size_t>> steps = {{3, 1}, {3, 0}, {0, 1}, {0, 0}};
    for (const auto& [state, lines] : steps) {
        SCOPED_TRACE(state);
        TakeNewLogTexts();
        transfer.SetInitialSyncingState(state);
        EXPECT_EQ(transfer.GetInitialSyncingState(), state);
        EXPECT_EQ(Lines("changed initial syncing state to " + std::to_string(state)).size(), lines);
    }
}

// Items of another length than a cluster id (40 hex digits) or a peer id
// (32 Base32 characters), and ids that do not decode, name nobody.
TEST_F(ClusterRoles, PeerListItemsThatNameNobodyAreSkippedWithALine) {
    PeerTransfer& transfer = Make(own);
    const PeerID other = testsupport::CountingPeer(0x50);
    const std::string cluster = HexEncode(std::string(20, '\x5A').data(), 20);
    const std::vector<std::string> bad = {
        cluster.substr(1),           // 39
        cluster + "0",               // 41
        other.ToBase32() + "A",      // 33
        other.ToBase32().substr(1),  // 31
        std::string(39, 'A') + "Z",  // 40, not hex
        std::string(32, '!'),        // 32, not Base32
    };
    for (const std::string& item : bad) {
        SCOPED_TRACE(item);
        TakeNewLogTexts();
        transfer.ApplyPriorityPeers(item + ";" + other.ToBase32());
        EXPECT_EQ(transfer.priorityPeers.size(), 1u);
        EXPECT_EQ(Lines("ignored priority peer entry \"" + item + "\"").size(), 1u);
        transfer.ApplySharedLocksServerPeer(item);
        EXPECT_TRUE(transfer.sharedLocksServerPeers.empty());
        EXPECT_EQ(Lines("ignored shared locks server entry \"" + item + "\"").size(), 1u);
    }
}

// What others ask of the transfer's cluster comes from its coordinator: a
// configuration with a secret makes a cluster, an empty one leaves it.
TEST_F(ClusterRoles, ClusterQueriesAnswerFromTheCoordinator) {
    PeerTransfer& transfer = Make(own);
    struct Case {
        const char* name;
        bool withCluster;
    };
    const Case cases[] = {{"a configured cluster", true}, {"leaving the cluster", false}, {"joining again", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transfer.ResetCluster(c.withCluster ? RolesConfig(own, "east") : BencodedDict(), false);

        EXPECT_EQ(transfer.HasClusterConfig(), c.withCluster);
        EXPECT_EQ(transfer.BaseTransfer::GetClusterName(), c.withCluster ? "east" : "");
        EXPECT_EQ(transfer.BaseTransfer::GetClusterType(), c.withCluster ? 1 : 0);
        EXPECT_EQ(transfer.GetClusterRemoteId().size(), c.withCluster ? 20u : 0u);
        const std::shared_ptr<FolderCluster> seen = transfer.MakeFolderCluster();
        EXPECT_EQ(seen->type, c.withCluster ? FolderCluster::kTypeHa : FolderCluster::kTypeNone);
        EXPECT_EQ(seen->remoteClusterId.size(), c.withCluster ? 20u : 0u);
        // The description is kept whole for the transfer's record.
        ASSERT_NE(transfer.GetClusterDescription(), nullptr);
        EXPECT_EQ(transfer.GetClusterDescription()->GetString("name"), c.withCluster ? "east" : "");
    }
}

// A folder of a configured cluster discovers in the cluster's role (its
// followers admit nobody from outside), and its siblings are reached through
// the cluster's discovery, never through the process-wide slot.
TEST_F(ClusterRoles, AClusterFolderDiscoversInItsRoleAndReachesSiblingsThroughTheCluster) {
    PeerTransfer& transfer = Make(own);
    ASSERT_TRUE(transfer.discovery);
    EXPECT_EQ(transfer.discovery->GetMode().GetRole(), SyncDiscoveryModes::kRolePlain);
    transfer.ResetCluster(RolesConfig(own, "east"), false);
    transfer.RestartDiscovery(false);
    ASSERT_TRUE(transfer.discovery);
    EXPECT_EQ(transfer.discovery->GetMode().GetRole(), SyncDiscoveryModes::kRoleExternalFollower);
    ASSERT_TRUE(transfer.discovery->GetRemoteClusterID());
    EXPECT_EQ(*transfer.discovery->GetRemoteClusterID(), transfer.GetClusterRemoteId());

    std::shared_ptr<SyncDiscovery>& slot = BaseTransfer::GetDiscoveryRef();
    slot = transfer.discovery;
    const std::shared_ptr<SyncDiscovery>& members = transfer.GetClusterCoordinator()->GetCluster()->GetDiscovery();
    EXPECT_EQ(&transfer.GetSiblingDiscovery(), &members);
    EXPECT_EQ(&BaseTransfer::GetDiscoveryRef(transfer.GetClusterCoordinator()), &members);
    EXPECT_EQ(&BaseTransfer::GetDiscoveryRef(nullptr), &slot);
    slot.reset();

    // Out of the cluster again, the folder discovers as any other.
    transfer.ResetCluster(BencodedDict(), false);
    transfer.RestartDiscovery(false);
    ASSERT_TRUE(transfer.discovery);
    EXPECT_EQ(transfer.discovery->GetMode().GetRole(), SyncDiscoveryModes::kRolePlain);
    EXPECT_FALSE(transfer.discovery->GetRemoteClusterID());
}

// The leader's alignment list changes nothing of the transfer's own.
TEST_F(ClusterRoles, AnAlignmentUpdateLeavesThePeersAlone) {
    PeerTransfer& transfer = MakeWithCoordinator(FolderCluster::kTypeHa);
    const PeerID sibling = testsupport::CountingPeer(0x70);
    const std::shared_ptr<SyncPeer> peer = Found(transfer, sibling, kPeerOwnClusterLeader);
    const bool downloading = peer->HasDownloadTasks();
    TakeNewLogTexts();
    transfer.OnAlignedPeersChanged({sibling, testsupport::CountingPeer(0x80)});
    transfer.OnAlignedPeersChanged({});
    EXPECT_EQ(transfer.GetPeers(), PeerList{peer});
    EXPECT_EQ(peer->HasDownloadTasks(), downloading);
    EXPECT_TRUE(TakeNewLogTexts().empty());
}

// The members' same-storage answers belong to one leader's term: the files
// controller's report of a new leader, and of lost leadership, forget them.
TEST_F(ClusterRoles, ANewLeaderOrLostLeadershipForgetsTheStorageAnswers) {
    PeerTransfer& transfer = MakeWithCoordinator(FolderCluster::kTypeHa);
    const PeerID other = testsupport::CountingPeer(0x90);
    auto* coordinator = transfer.GetClusterCoordinator();
    ASSERT_NE(coordinator, nullptr);
    const auto answered = [&] { return coordinator->GetMembers().at(other).probeAnswered != 0; };

    const struct {
        const char* name;
        std::function<void()> report;
    } rows[] = {
        {"another leader", [&] { transfer.WaitForLeaderConnection(&own, &other); }},
        {"no leader", [&] { transfer.WaitForLeaderConnection(&other, nullptr); }},
        {"leadership lost", [&] { transfer.OnClusterLeaderChanged(1, 5, &own, &other); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        coordinator->OnSameStorageResp(other, {});
        ASSERT_TRUE(answered());
        row.report();
        EXPECT_FALSE(answered());
    }
    // The same leader again is no new term.
    coordinator->OnSameStorageResp(other, {});
    transfer.WaitForLeaderConnection(&other, &other);
    EXPECT_TRUE(answered());
}

// A list item's id as the user-interface bridge takes it: its 20 bytes,
// and those bytes as Base32.
TEST_F(ClusterRoles, PeerOrClusterIdsTurnIntoTheirBytesAndBase32) {
    const PeerID peer = testsupport::CountingPeer(0x50);
    const std::string clusterBytes("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x00\xFF"
                                   "\x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0",
                                   20);
    struct Case {
        const char* name;
        std::string item;
        std::string bytes;
    };
    const Case cases[] = {
        {"an agent", peer.ToBase32(), std::string(reinterpret_cast<const char*>(peer.bytes.data()), peer.bytes.size())},
        {"a cluster, upper-case hex", "0123456789ABCDEF00FF102030405060708090A0", clusterBytes},
        {"a cluster, lower-case hex", "0123456789abcdef00ff102030405060708090a0", clusterBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<BaseTransfer::PeerListEntry> id = BaseTransfer::ParsePeerOrClusterId(c.item);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(std::holds_alternative<PeerID>(*id), c.item.size() == 32);
        const ByteVector bytes = BaseTransfer::PeerOrClusterIdToBytes(*id);
        ASSERT_EQ(bytes.size(), 20u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.bytes);
        EXPECT_EQ(BaseTransfer::PeerOrClusterIdToText(*id), Base32Encode(c.bytes.data(), c.bytes.size()));
    }
    EXPECT_EQ(BaseTransfer::PeerOrClusterIdToText(PeerID(peer)), peer.ToBase32());
    for (const std::string& nobody : {std::string(), std::string(39, 'A'), std::string(33, 'A')}) {
        SCOPED_TRACE(nobody);
        EXPECT_FALSE(BaseTransfer::ParsePeerOrClusterId(nobody).has_value());
    }
}

}  // namespace transfer_cluster_roles_test
