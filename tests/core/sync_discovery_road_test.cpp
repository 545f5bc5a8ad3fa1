// Two folder discoveries in one process over loopback TCP, each told where
// the other listens: with one secret both owners hear of the other on the
// same tunnel; with different secrets nobody is found and each address is
// tried no more than its checks allow.

#include "core/SyncDiscovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/DiscoveryPairFixture.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/TunnelConnection.h"

namespace sync_discovery_road_test {

// One report of a peer. The tunnel pointer does not own anything and is kept to compare it with
// what LookupPeerTunnel returns.
struct Found {
    PeerID id;
    TRANSPORT transport;
    TunnelConnection* tunnel;
};

class Owner final : public SyncDiscoveryCallback {
public:
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT transport,
                     uint32_t, const ByteVector&, TunnelConnection& tunnel, SyncPeerType) override {
        // Each call is appended and none replaced, as a peer can be reported again when its tunnel
        // changes; the last entry is then the current one.
        found.push_back({id, transport, &tunnel});
    }
    void OnPeerLost(const PeerID&) override {}
    void OnAccessDenied(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {
        ++denied;
    }
    void OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}
    bool OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket*, uint8_t) override { return false; }
    void OnNewTunnel(TunnelConnection&) override {}

    std::vector<Found> found;
    int denied = 0;
};

using Agent = discoverypair::Agent<Owner>;

class SyncDiscoveryRoad : public discoverypair::Fixture<Agent> {
protected:
    void SetUp() override {
        CreateDebugOptions();
        // Turns every log category on. Attempts counts log lines, so a masked category would make
        // the attempts look like none.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        discoverypair::Fixture<Agent>::SetUp();
    }
    // Drives both sides with the same made-up second, so timing inside the discoveries follows the
    // test and not the wall clock.
    void Tick(int64_t second) {
        a.discovery->DoSecondsTick(second);
        b.discovery->DoSecondsTick(second);
    }
    // Attempts logged towards the address.
    static int Attempts(const std::vector<std::string>& lines, const SockAddr& to) {
        // The closing slash ends the port number. Without it a search for port 3000 would also
        // count lines for port 30001.
        const std::string target = "connection to " + to.ToTextWithPort() + "/";
        int count = 0;
        for (const std::string& line : lines)
            if (line.find("checking tunnel") != std::string::npos && line.find(target) != std::string::npos) ++count;
        return count;
    }
};

// Two connections exist between the agents, one opened by each, so both sides must choose the same
// one independently. The checks below compare the two ends to prove it.
TEST_F(SyncDiscoveryRoad, OneSecretTwoAgentsFindEachOtherOnTheSameBestTunnel) {
    a.Start(settings, 9);
    b.Start(settings, 9);
    ASSERT_TRUE(a.discovery->AddUnknownPeer(b.Address()));
    ASSERT_TRUE(b.discovery->AddUnknownPeer(a.Address()));
    Tick(100);
    // Each side opened a check and accepted the other's: two tunnels each.
    ASSERT_TRUE(core.PumpUntil([&] {
        return a.discovery->GetTunnels(b.id).size() == 2 && b.discovery->GetTunnels(a.id).size() == 2 &&
               !a.owner.found.empty() && !b.owner.found.empty();
    })) << a.discovery->GetTunnels(b.id).size() << " " << b.discovery->GetTunnels(a.id).size();

    // Read only after both sides have two tunnels, since a report made with one tunnel may name
    // the one that is later passed over.
    const Found atA = a.owner.found.back();
    const Found atB = b.owner.found.back();
    EXPECT_EQ(atA.id, b.id);
    EXPECT_EQ(atB.id, a.id);
    EXPECT_EQ(atA.transport, TCP);
    EXPECT_EQ(atB.transport, TCP);
    EXPECT_EQ(atA.tunnel, a.discovery->LookupPeerTunnel(b.id));
    EXPECT_EQ(atB.tunnel, b.discovery->LookupPeerTunnel(a.id));
    // The same connection on both ends: one initiator, one summed priority.
    EXPECT_EQ(atA.tunnel->GetInitiatorPeerId(), atB.tunnel->GetInitiatorPeerId());
    // One connection is outgoing at one end and incoming at the other. Had each side picked the
    // tunnel it opened itself, both would be outgoing here.
    EXPECT_NE(atA.tunnel->IsOutgoing(), atB.tunnel->IsOutgoing());
    EXPECT_EQ(atA.tunnel->GetInterfacePriority(), atB.tunnel->GetInterfacePriority());
    // The unknown peers became the known ones.
    EXPECT_TRUE(a.discovery->GetUnknownPeers().empty());
    EXPECT_TRUE(b.discovery->GetUnknownPeers().empty());
    EXPECT_EQ(a.discovery->GetPeerCount(), 1u);
    EXPECT_EQ(b.discovery->GetPeerCount(), 1u);
}

TEST_F(SyncDiscoveryRoad, DifferentSecretsFindNobodyAndEachAddressIsTriedAtMostThreeTimes) {
    a.Start(settings, 9);
    b.Start(settings, 10);
    ASSERT_TRUE(a.discovery->AddUnknownPeer(b.Address()));
    ASSERT_TRUE(b.discovery->AddUnknownPeer(a.Address()));
    // Drops what was logged so far, so that the counts below start with the first tick of this
    // test.
    TakeNewLogTexts();
    std::vector<std::string> lines;
    // Runs 61 ticks, 100 to 160, each followed by about 40 ms of real network time. That is a
    // simulated minute for repeated checks in roughly two and a half seconds.
    for (int64_t second = 100; second <= 160; ++second) {
        Tick(second);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        // The condition is the deadline alone, so this simply keeps the sockets served for that
        // long, whatever happens on them.
        core.PumpUntil([until] { return std::chrono::steady_clock::now() >= until; });
        for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
    }
    EXPECT_TRUE(a.owner.found.empty());
    EXPECT_TRUE(b.owner.found.empty());
    // The lower bound matters as much as the upper one: if no check was made, or the log wording
    // changed, the limit of three would hold without proving anything.
    EXPECT_GE(Attempts(lines, b.Address()), 1);
    EXPECT_LE(Attempts(lines, b.Address()), 3);
    EXPECT_GE(Attempts(lines, a.Address()), 1);
    EXPECT_LE(Attempts(lines, a.Address()), 3);
    EXPECT_EQ(a.discovery->GetPeerCount() + b.discovery->GetPeerCount(), 0u);
}

}  // namespace sync_discovery_road_test
