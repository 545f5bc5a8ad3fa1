// Two folder discoveries in one process over loopback TCP, each told where
// the other listens: with one secret both owners hear of the other on the
// same tunnel; with different secrets nobody is found and each address is
// tried no more than its checks allow.

#include "core/SyncDiscovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/NetworkState.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/settings/GlobalSettings.h"
#include "core/settings/GlobalSettingsValues.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/DiscoverySettings.h"
#include "net/TCPSocketManager.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelCheckTestSupport.h"
#include "net/TunnelConnection.h"
#include "net/util/InterfaceBindings.h"
#include "support/TestFolderKey.h"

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
    bool OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket*, uint8_t) override { return false; }
    void OnNewTunnel(TunnelConnection&) override {}

    std::vector<Found> found;
    int denied = 0;
};

class Agent {
public:
    Agent(uint8_t idFirst, uint16_t route) : id(testsupport::CountingPeer(idFirst)), pool(route) {}

    void Start(const std::shared_ptr<TransferSettings>& root, uint8_t secret) {
        folder = TransferSettings::CreateChild(*root);
        ASSERT_TRUE(folder->Set<std::string>(tsid::tunnel_protocols, "tcp"));
        context->settings = folder;
        key = testsupport::TestFolderKey(secret, id);
        ASSERT_NE(key, nullptr);
        tunnelchecktest::SetToken(key->newerToken, 5);
        settings = std::make_unique<DiscoverySettings>(folder, nullptr, 3);
        pool.StartThreads();
        listener = tunnelchecktest::OwnIdListener::Start(&pool, id, root);
        discovery = SyncDiscovery::Create(context, key, &owner, settings.get(), false);
    }
    SockAddr Address() const { return SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port); }
    void Release() {
        discovery.reset();
        SyncMessageThread::Get().ProcessRemovals();
        listener.reset();
    }

    const PeerID id;
    TCPSocketManager pool;
    std::shared_ptr<TransferSettings> folder;
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<DiscoverySettings> settings;
    std::shared_ptr<tunnelchecktest::OwnIdListener> listener;
    std::shared_ptr<SyncDiscovery> discovery;
    Owner owner;
};

class SyncDiscoveryRoad : public tunnelchecktest::CheckCoreFixture<> {
protected:
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        savedNetwork_ = NetworkState::Instance()->GetConnectionType();
        NetworkState::Instance()->OnNetworkChangeEvent(NetworkState::WIRED_NETWORK, std::string());
        // Nothing leaves for the LAN.
        SyncDiscovery::SetPingSink([](ByteVector&&, uint32_t) {});
        EnterCore({&a.pool, &b.pool});
        InitGlobalSettingsTable();
        g_coreSettings.net_allow_lan_connections = 1;
        g_coreSettings.transfer_peers_limit = 50;
        ASSERT_TRUE(settings->Set<bool>(tsid::lan_encrypt_data, true));
    }
    void TearDown() override {
        a.Release();
        b.Release();
        EXPECT_TRUE(DrainCore([this] { return a.pool.pipeCount() == 0 && b.pool.pipeCount() == 0; }));
        a.pool.Stop();
        b.pool.Stop();
        LeaveCore();
        InterfaceBindings::Reset();
        SyncDiscovery::ResetAllPingCounts();
        SyncDiscovery::SetPingSink({});
        NetworkState::Instance()->OnNetworkChangeEvent(savedNetwork_, std::string());
        InitGlobalSettingsTable();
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

    Agent a{0x21, 0};
    Agent b{0x40, 1};

private:
    NetworkState::ConnectionType savedNetwork_ = NetworkState::NO_NETWORK;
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
