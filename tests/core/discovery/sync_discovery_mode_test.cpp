#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/discovery/SyncDiscovery.h"
#include "core/discovery/SyncDiscoveryModeHost.h"
#include "fs/LineCapture.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace sync_discovery_mode_test {

using Mode = SyncDiscovery::Mode;

// Cluster ids end in 12 34 (ours) and 56 78 (another cluster).
const Scaleout::RemoteClusterID kCluster(std::string_view("our-cluster-hash-\x12\x34", 19));
const Scaleout::RemoteClusterID kOtherCluster(std::string_view("another-cluster--\x56\x78", 19));

PeerID Device(uint8_t a, uint8_t b) {
    PeerID id;
    id.bytes[0] = PeerID::kDeviceKind;
    id.bytes[18] = a;
    id.bytes[19] = b;
    return id;
}

const PeerID kPlain = Device(0x00, 0x01);
const PeerID kMember = PeerID::CreateClusterPeerID(kCluster.View(), Device(0x00, 0x02));
const PeerID kOtherMember = PeerID::CreateClusterPeerID(kOtherCluster.View(), Device(0x00, 0x03));
const PeerID kApproved = PeerID::CreateClusterPeerID(kOtherCluster.View(), Device(0x00, 0x04));

// The discovery's side: known peers (id, sent a cluster id and declared
// itself leader) that the mode's refusal expires.
class Host : public SyncDiscoveryModeHost {
public:
    struct Peer {
        PeerID id;
        bool leader;
    };
    explicit Host(std::vector<Peer> peers) : peers_(std::move(peers)) {}
    const ByteVector* LogRef() const override { return &ref_; }
    void ExpirePeersRefusedBy(const Mode& mode) override {
        for (const Peer& p : peers_)
            if (!mode.IsConnectionAllowed(p.leader ? SyncDiscovery::kLeaderFlag : 0, p.id)) expired.push_back(p.id);
    }
    void RestartAnnouncing() override { ++restarts; }

    std::vector<PeerID> expired;
    int restarts = 0;

private:
    ByteVector ref_ = ByteVector(std::string("FOLDER"));
    std::vector<Peer> peers_;
};

TEST(SyncDiscoveryModes, EachModeAdmitsSendsAndReportsAsItsRoleSays) {
    const std::vector<PeerID> approved{kApproved};
    struct Row {
        const char* name;
        std::function<std::unique_ptr<Mode>()> make;
        int role;
        // plain, member, other cluster's member, the same with "cf" 4, an
        // approved leader of another cluster.
        std::array<bool, 5> connect;
        // plain, member, other cluster's member.
        std::array<bool, 3> keep;
        bool sendsCluster;
        bool sendsLeader;
    } rows[] = {
        {"plain", [] { return std::make_unique<Mode>(); }, 0, {1, 1, 1, 1, 1}, {1, 1, 1}, false, false},
        {"cluster base", [] { return std::make_unique<SyncDiscovery::ClusterMode>(kCluster); }, 0, {1, 1, 1, 1, 1},
         {1, 1, 1}, false, false},
        {"internal follower", [] { return std::make_unique<SyncDiscovery::ClusterInternalFollower>(kCluster); }, 3,
         {0, 1, 0, 0, 0}, {0, 1, 0}, false, false},
        {"internal leader", [] { return std::make_unique<SyncDiscovery::ClusterInternalLeader>(kCluster); }, 4,
         {0, 1, 0, 0, 0}, {0, 1, 0}, false, true},
        {"external base", [&] { return std::make_unique<SyncDiscovery::ClusterExternalMode>(kCluster, approved); },
         0, {1, 1, 1, 1, 1}, {1, 1, 1}, false, false},
        {"external leader",
         [&] { return std::make_unique<SyncDiscovery::ClusterExternalLeader>(kCluster, approved); }, 2,
         {1, 1, 0, 1, 1}, {1, 0, 1}, true, true},
        {"external follower",
         [&] { return std::make_unique<SyncDiscovery::ClusterExternalFollower>(kCluster, approved); }, 1,
         {0, 0, 0, 0, 0}, {0, 0, 0}, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Mode> mode = row.make();
        EXPECT_EQ(mode->GetRole(), row.role);
        const std::array<bool, 5> connect{
            mode->IsConnectionAllowed(0, kPlain), mode->IsConnectionAllowed(0, kMember),
            mode->IsConnectionAllowed(0, kOtherMember),
            mode->IsConnectionAllowed(SyncDiscovery::kLeaderFlag, kOtherMember),
            mode->IsConnectionAllowed(0, kApproved)};
        EXPECT_EQ(connect, row.connect);
        const std::array<bool, 3> keep{mode->IsPeerAllowed(kPlain), mode->IsPeerAllowed(kMember),
                                       mode->IsPeerAllowed(kOtherMember)};
        EXPECT_EQ(keep, row.keep);
        BencodedDict keys;
        mode->WriteModeKeys(keys);
        EXPECT_EQ(keys.Get("cm") != nullptr, row.sendsCluster);
        EXPECT_EQ(Scaleout::RemoteClusterID(keys.GetStringCopy("cm")),
                  row.sendsCluster ? kCluster : Scaleout::RemoteClusterID());
        EXPECT_EQ(keys.GetInt("cf", -1), row.sendsLeader ? 4 : -1);
        EXPECT_EQ(mode->GetRemoteClusterID(),
                  std::string(row.name) == "plain" ? Scaleout::RemoteClusterID() : kCluster);
    }
}

TEST(SyncDiscoveryModes, RoleSwitchesKeepTheClusterAndTheApprovedLeaders) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<Mode>()> make;
        int to;
        int role;  // -1: no mode
    } rows[] = {
        {"external leader steps down",
         [] { return std::make_unique<SyncDiscovery::ClusterExternalLeader>(kCluster); }, 1, 1},
        {"external follower leads",
         [] { return std::make_unique<SyncDiscovery::ClusterExternalFollower>(kCluster); }, 2, 2},
        {"internal leader steps down",
         [] { return std::make_unique<SyncDiscovery::ClusterInternalLeader>(kCluster); }, 3, 3},
        {"internal follower leads",
         [] { return std::make_unique<SyncDiscovery::ClusterInternalFollower>(kCluster); }, 4, 4},
        {"plain", [] { return std::make_unique<Mode>(); }, 2, -1},
        {"cluster base", [] { return std::make_unique<SyncDiscovery::ClusterMode>(kCluster); }, 4, -1},
        {"external base", [] { return std::make_unique<SyncDiscovery::ClusterExternalMode>(kCluster); }, 2, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Mode> next = row.make()->SwitchRole(row.to);
        ASSERT_EQ(next == nullptr, row.role < 0);
        if (next == nullptr) continue;
        EXPECT_EQ(next->GetRole(), row.role);
        EXPECT_EQ(next->GetRemoteClusterID(), kCluster);
    }

    // Leader to follower and back: the approved leader went along both times.
    std::unique_ptr<Mode> leader = std::make_unique<SyncDiscovery::ClusterExternalLeader>(
        kCluster, std::vector<PeerID>{kApproved});
    std::unique_ptr<Mode> follower = leader->SwitchRole(SyncDiscovery::kRoleExternalFollower);
    ASSERT_NE(follower, nullptr);
    leader = follower->SwitchRole(SyncDiscovery::kRoleExternalLeader);
    ASSERT_NE(leader, nullptr);
    EXPECT_TRUE(leader->IsConnectionAllowed(0, kApproved));
    EXPECT_FALSE(leader->IsConnectionAllowed(0, kOtherMember));

    // Leaders approved while following are admitted once leading.
    follower = std::make_unique<SyncDiscovery::ClusterExternalFollower>(kCluster);
    Host host({});
    follower->SetApprovedLeaders({kOtherMember}, host);
    leader = follower->SwitchRole(SyncDiscovery::kRoleExternalLeader);
    ASSERT_NE(leader, nullptr);
    EXPECT_TRUE(leader->IsConnectionAllowed(0, kOtherMember));
}

using SyncDiscoveryModesDeathTest = ::testing::Test;

TEST_F(SyncDiscoveryModesDeathTest, ARoleTheModeCannotTakeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(SyncDiscovery::ClusterExternalLeader(kCluster).SwitchRole(2), "");
    EXPECT_DEATH(SyncDiscovery::ClusterExternalFollower(kCluster).SwitchRole(4), "");
    EXPECT_DEATH(SyncDiscovery::ClusterInternalLeader(kCluster).SwitchRole(1), "");
    EXPECT_DEATH(SyncDiscovery::ClusterInternalFollower(kCluster).SwitchRole(3), "");
}

TEST(SyncDiscoveryModes, ApprovingLeadersPrunesRefusedPeersLogsAndAnnouncesAgain) {
    LineCapture& log = LineCapture::ForTest(LOG_DISCOVERY);
    const PeerID otherLeader = PeerID::CreateClusterPeerID(kOtherCluster.View(), Device(0x00, 0x05));
    Host host({{kPlain, false}, {kMember, false}, {kOtherMember, false}, {otherLeader, true}, {kApproved, false}});
    SyncDiscovery::ClusterExternalLeader leader(kCluster, {kApproved});

    // The log joins the leaders' short ids with ", ".
    const std::vector<PeerID> leaders{Device(0x1A, 0x2B), Device(0x3C, 0x4D)};
    leader.SetApprovedLeaders(leaders, host);
    EXPECT_TRUE(log.Has("SD[FOLDER]: leader approved in cluster 1234: 1A2B, 3C4D"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(host.expired, (std::vector<PeerID>{kOtherMember, kApproved})) << "the old approval is gone";
    EXPECT_EQ(host.restarts, 1);

    // None approved: only non-leading members of other clusters go.
    host.expired.clear();
    leader.SetApprovedLeaders({}, host);
    EXPECT_TRUE(log.Has("SD[FOLDER]: leader approved in cluster 1234: "));
    EXPECT_EQ(host.expired, (std::vector<PeerID>{kOtherMember, kApproved}));
    EXPECT_EQ(host.restarts, 2);

    // The plain and internal modes keep no leaders and touch no peer.
    host.expired.clear();
    Mode plain;
    SyncDiscovery::ClusterInternalLeader internal(kCluster);
    for (Mode* mode : {&plain, static_cast<Mode*>(&internal)}) mode->SetApprovedLeaders({kOtherMember}, host);
    EXPECT_TRUE(host.expired.empty());
    EXPECT_EQ(host.restarts, 2);
}

}  // namespace sync_discovery_mode_test
