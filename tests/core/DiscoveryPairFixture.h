#pragma once
// Two folder discoveries in one process over loopback TCP, each with its own
// TCP pool and listener; the test tells each where the other listens.
// Everything runs on the test's pumped core thread.

#include <cstdint>
#include <memory>
#include <string>

#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "net/DiscoverySettings.h"
#include "net/TCPSocketManager.h"
#include "net/TunnelCheckTestSupport.h"
#include "net/util/InterfaceBindings.h"
#include "core/base/ClusterID.h"
#include "support/TestFolderKey.h"

namespace discoverypair {

// One side: a folder of the given secret over TCP only; OwnerT hears what
// its discovery finds.
template <class OwnerT>
class Agent {
public:
    Agent(uint8_t idFirst, uint16_t route) : Agent(testsupport::CountingPeer(idFirst), route) {}
    Agent(const PeerID& own, uint16_t route) : id(own), pool(route) {}
    virtual ~Agent() = default;

    // With a cluster: the discovery of that cluster's members, the secret
    // the cluster's.
    void Start(const std::shared_ptr<TransferSettings>& root, uint8_t secret,
               const Scaleout::RemoteClusterID* cluster = nullptr) {
        folder = TransferSettings::CreateChild(*root);
        ASSERT_TRUE(folder->Set<std::string>(tsid::tunnel_protocols, "tcp"));
        context->settings = folder;
        key = testsupport::TestFolderKey(secret, id);
        ASSERT_NE(key, nullptr);
        tunnelchecktest::SetToken(key->newerToken, 5);
        settings = std::make_unique<DiscoverySettings>(folder, nullptr, 3);
        pool.StartThreads();
        listener = tunnelchecktest::OwnIdListener::Start(&pool, id, root);
        discovery = cluster != nullptr
                        ? SyncDiscovery::CreateForCluster(context, *cluster, key, &owner, settings.get(), false)
                        : SyncDiscovery::Create(context, key, &owner, settings.get(), false);
    }
    SockAddr Address() const { return SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port); }
    // Streams the test kept must go before the discovery does.
    virtual void Release() {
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
    OwnerT owner;
};

// A wired network with LAN connections allowed and nothing sent to the LAN;
// tear-down drains both pools and puts the process's state back.
template <class AgentT>
class Fixture : public tunnelchecktest::CheckCoreFixture<> {
protected:
    void SetUp() override {
        savedNetwork_ = NetworkState::Instance()->GetConnectionType();
        NetworkState::Instance()->OnNetworkChangeEvent(NetworkState::WIRED_NETWORK, std::string());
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

    AgentT a{0x21, 0};
    AgentT b{0x40, 1};

private:
    NetworkState::ConnectionType savedNetwork_ = NetworkState::NO_NETWORK;
};

}  // namespace discoverypair
