// Two folder discoveries in one process over loopback TCP, each told where
// the other listens: with one secret both owners hear of the other on the
// same tunnel; with different secrets nobody is found and each address is
// tried no more than its checks allow. A stream names its folder between
// members of one cluster, and not between agents of two devices.

#include "core/discovery/SyncDiscovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/DiscoveryPairFixture.h"
#include "core/discovery/DiscoveryPeer.h"
#include "core/discovery/KnownHosts.h"
#include "crypto/SyncSecret.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/SyncPacket.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "net/util/DnsResolver.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"

namespace sync_discovery_road_test {

struct Found {
    PeerID id;
    TRANSPORT transport;
    TunnelConnection* tunnel;
};

class Owner final : public SyncDiscoveryCallback {
public:
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT transport,
                     uint32_t, const ByteVector&, TunnelConnection& tunnel, SyncPeerType) override {
        found.push_back({id, transport, &tunnel});
    }
    void OnPeerLost(const PeerID&) override {}
    void OnAccessDenied(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {
        ++denied;
    }
    void OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}
    // Network thread: notes the folder the stream names, and refuses it.
    bool OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket* socket, uint8_t) override {
        std::lock_guard<std::mutex> hold(lock_);
        named_.emplace_back(socket->GetShareId().begin(), socket->GetShareId().end());
        return false;
    }
    void OnNewTunnel(TunnelConnection&) override {}

    // The folders the streams opened to this side named, in order.
    std::vector<std::string> Named() {
        std::lock_guard<std::mutex> hold(lock_);
        return named_;
    }

    std::vector<Found> found;
    int denied = 0;

private:
    std::mutex lock_;
    std::vector<std::string> named_;
};

// Keeps the streams it opened until its discovery goes.
class Agent : public discoverypair::Agent<Owner> {
public:
    using discoverypair::Agent<Owner>::Agent;
    void Release() override {
        opened.clear();
        discoverypair::Agent<Owner>::Release();
    }
    std::vector<std::shared_ptr<DataPipe>> opened;
};

constexpr uint8_t kClusterSecret = 12;

std::string ClusterIdentifier() {
    const std::shared_ptr<FolderKey> key = FolderKey::Create(testsupport::TestSecretText(kClusterSecret), 1);
    const ByteVector& id = key->secret->GetShareID();
    return std::string(id.begin(), id.end());
}

// A member of the cluster: its id made from the device the number gives.
class Member final : public Agent {
public:
    Member(uint8_t first, uint16_t route)
        : Agent(PeerID::CreateClusterPeerID(ClusterIdentifier(), testsupport::CountingPeer(first)), route) {}
};

// Starts both, lets them find each other, opens a stream from a to b that
// names a folder, and answers what b's side saw it name.
template <class AgentT>
::testing::AssertionResult FolderTheStreamNames(PumpedCoreThread& core, AgentT& a, AgentT& b,
                                               std::string& named) {
    // Each hears the other's LAN ping: a cluster's discovery takes no
    // address without the member's id.
    for (auto [from, to] : {std::pair<AgentT*, AgentT*>{&a, &b}, {&b, &a}}) {
        BencodedDict ping;
        ping.InsertCString("m", "ping");
        ping.InsertString("peer", reinterpret_cast<const char*>(from->id.bytes.data()), 20);
        ping.InsertInt("port", from->Address().port);
        ping.InsertByteVector("share", to->key->secret->GetShareID());
        if (!SyncDiscovery::DispatchPacket(ping, SyncPacketMeta(from->Address(), SockAddr(), 2, 0)))
            return ::testing::AssertionFailure() << "a ping was not taken";
    }
    a.discovery->DoSecondsTick(100);
    b.discovery->DoSecondsTick(100);
    if (!core.PumpUntil([&] { return a.discovery->LookupPeerTunnel(b.id) != nullptr; }))
        return ::testing::AssertionFailure() << "no tunnel from a to b";
    const TunnelledSocket* stream = a.discovery->OpenTunnelledConnection(
        b.id,
        [&](TunnelConnection&) -> DataPipe* {
            auto* end = new tunnelchecktest::GreetingStreamEnd(&a.pool, std::string());
            a.opened.push_back(DataPipe::MakeShared(end));
            return end;
        },
        TUNNEL_OPEN, ByteVector(std::string("folder-id")));
    if (stream == nullptr) return ::testing::AssertionFailure() << "no stream opened";
    if (!core.PumpUntil([&] { return !b.owner.Named().empty(); }))
        return ::testing::AssertionFailure() << "the stream did not reach b";
    named = b.owner.Named().front();
    return ::testing::AssertionSuccess();
}

class SyncDiscoveryRoad : public discoverypair::Fixture<Agent> {
protected:
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        discoverypair::Fixture<Agent>::SetUp();
    }
    void Tick(int64_t second) {
        a.discovery->DoSecondsTick(second);
        b.discovery->DoSecondsTick(second);
    }
    // Attempts logged towards the address.
    static int Attempts(const std::vector<std::string>& lines, const SockAddr& to) {
        const std::string target = "connection to " + to.ToTextWithPort() + "/";
        int count = 0;
        for (const std::string& line : lines)
            if (line.find("checking tunnel") != std::string::npos && line.find(target) != std::string::npos) ++count;
        return count;
    }
};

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
    EXPECT_NE(atA.tunnel->IsOutgoing(), atB.tunnel->IsOutgoing());
    EXPECT_EQ(atA.tunnel->GetInterfacePriority(), atB.tunnel->GetInterfacePriority());
    // The unknown peers became the known ones.
    EXPECT_TRUE(a.discovery->GetUnknownPeers().empty());
    EXPECT_TRUE(b.discovery->GetUnknownPeers().empty());
    EXPECT_EQ(a.discovery->GetPeerCount(), 1u);
    EXPECT_EQ(b.discovery->GetPeerCount(), 1u);
}

TEST_F(SyncDiscoveryRoad, AKnownHostIsDialledAsSoonAsItsLookupCompletes) {
    a.Start(settings, 9);
    b.Start(settings, 9);
    const auto resolver = std::make_shared<DnsResolver>();
    const uint32_t queue = resolver->RegisterQueue([] {});
    resolver->SetDefaultQueue(int32_t(queue), nullptr);
    a.context->dnsResolver = resolver;
    KnownHosts hosts(a.context);
    hosts.SetHosts(b.Address().ToTextWithPort());
    hosts.SetUseKnownHosts(true);
    // One discovery tick before the offer, as the core's second runs them;
    // no tick after it.
    Tick(100);
    hosts.OfferHosts(*a.discovery);
    EXPECT_TRUE(core.PumpUntil([&] {
        resolver->ProcessQueue(queue);
        return a.discovery->LookupPeerTunnel(b.id) != nullptr && !b.owner.found.empty();
    }));
    a.context->dnsResolver.reset();
}

// b learns of a only through a's request: its peer has no address of its
// own, only the tunnel it is setting up. A tick meanwhile (on a long path
// the set-up spans several) must not expire that peer and close the tunnel.
TEST_F(SyncDiscoveryRoad, APeerKnownOnlyByATunnelBeingSetUpOutlivesATick) {
    a.Start(settings, 9);
    b.Start(settings, 9);
    ASSERT_TRUE(a.discovery->AddUnknownPeer(b.Address()));
    a.discovery->DoSecondsTick(100);
    ASSERT_TRUE(core.PumpStepsUntil([&] {
        const DiscoveryPeerRef& peer = b.discovery->LookupPeer(a.id);
        return peer && static_cast<DiscoveryPeer*>(peer.get())->GetInitializingCount() != 0;
    }));
    TakeNewLogTexts();
    b.discovery->DoSecondsTick(101);
    for (const std::string& line : TakeNewLogTexts()) EXPECT_EQ(line.find("expired"), std::string::npos) << line;
    ASSERT_TRUE(b.discovery->LookupPeer(a.id));
    EXPECT_TRUE(core.PumpUntil([&] { return !a.owner.found.empty() && !b.owner.found.empty(); }));
    EXPECT_NE(b.discovery->LookupPeerTunnel(a.id), nullptr);
}

TEST_F(SyncDiscoveryRoad, DifferentSecretsFindNobodyAndEachAddressIsTriedAtMostThreeTimes) {
    a.Start(settings, 9);
    b.Start(settings, 10);
    ASSERT_TRUE(a.discovery->AddUnknownPeer(b.Address()));
    ASSERT_TRUE(b.discovery->AddUnknownPeer(a.Address()));
    TakeNewLogTexts();
    std::vector<std::string> lines;
    for (int64_t second = 100; second <= 160; ++second) {
        Tick(second);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        core.PumpUntil([until] { return std::chrono::steady_clock::now() >= until; });
        for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
    }
    EXPECT_TRUE(a.owner.found.empty());
    EXPECT_TRUE(b.owner.found.empty());
    EXPECT_GE(Attempts(lines, b.Address()), 1);
    EXPECT_LE(Attempts(lines, b.Address()), 3);
    EXPECT_GE(Attempts(lines, a.Address()), 1);
    EXPECT_LE(Attempts(lines, a.Address()), 3);
    EXPECT_EQ(a.discovery->GetPeerCount() + b.discovery->GetPeerCount(), 0u);
}

}  // namespace sync_discovery_road_test

namespace sync_discovery_road_test {

// Two agents on two devices outside a cluster have a tunnel for each
// folder: the stream names none.
TEST_F(SyncDiscoveryRoad, AStreamToAnotherDeviceNamesNoFolder) {
    a.Start(settings, 9);
    b.Start(settings, 9);
    std::string named = "unset";
    ASSERT_TRUE(FolderTheStreamNames(core, a, b, named));
    EXPECT_EQ(named, "");
}

class ClusterDiscoveryRoad : public discoverypair::Fixture<Member> {};

// Members of one cluster on two devices share one tunnel for all their
// folders: the stream names its folder, or the other member could not tell
// which of its folders it is for.
TEST_F(ClusterDiscoveryRoad, AStreamToAnotherMemberNamesItsFolder) {
    const Scaleout::RemoteClusterID cluster(ClusterIdentifier());
    a.Start(settings, kClusterSecret, &cluster);
    b.Start(settings, kClusterSecret, &cluster);
    ASSERT_FALSE(a.id.SameDevice(b.id));
    std::string named;
    ASSERT_TRUE(FolderTheStreamNames(core, a, b, named));
    EXPECT_EQ(named, "folder-id");
}

}  // namespace sync_discovery_road_test
