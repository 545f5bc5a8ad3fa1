/*
 * Drives a transfer's peer handling without a network. SetUp swaps process-wide state (settings,
 * connection type, TCP managers, ping sink) for test values; a test then calls Make for a transfer
 * and Found to report a peer to it. A stream the transfer opens goes from OpenTunnelledConnection
 * through its link function to the fixture's Link, which keeps the far end in accepted. Transfers
 * of one test share one controller, one event counter and one pipe pair. TearDown takes the
 * connections apart before it restores the saved state.
 */
#pragma once
// A transfer whose peers come from a test instead of the network: a real
// BaseTransfer with a real discovery, a files controller over a test tree,
// and message streams joined over an in-process pipe pair to sockets the
// test accepts and keeps.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MessagePipePair.h"
#include "core/MessageThreadFixture.h"
#include "core/discovery/NetworkState.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/peers/SyncPeer.h"
#include "core/TreeFilesController.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/tree/TreeFixture.h"
#include "net/ServiceConnection.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"

namespace peer_transfer_fixture {

using Factory = std::function<DataPipe*(TunnelConnection*)>;

constexpr uint32_t kVersion = 0x04000000;

// A files controller that says it is ready (or not) without a folder.
class ReadyController final : public testsupport::TreeFilesController {
public:
    using TreeFilesController::TreeFilesController;
    bool IsReady() const override { return ready; }
    using SyncFilesController::errorSource;
    using SyncFilesController::initialized;
    // Make hands the same controller to each transfer, so clearing this flag makes all of them see
    // an unready folder.
    bool ready = true;
};

class PeerTransfer final : public NullTransfer {
public:
    // An empty link reports failure here; calling it unchecked would throw std::bad_function_call.
    // The peer and the command byte are dropped, so link can't tell streams apart by them.
    bool OpenTunnelledConnection(SyncPeer*, Factory factory, uint8_t) override { return link && link(factory); }
    uint8_t GetClusterType() const override { return clusterType; }

    using BaseTransfer::ApplyPriorityPeers;
    using BaseTransfer::ApplySharedLocksServerPeer;
    using BaseTransfer::DropFilesController;
    using BaseTransfer::UpdateSharedLocksServer;
    using BaseTransfer::clusterInfo;
    using BaseTransfer::discovery;
    using BaseTransfer::discoverySettings;
    using BaseTransfer::downloadErrors;
    using BaseTransfer::filesController;
    using BaseTransfer::folderState;
    using BaseTransfer::folderId;
    using BaseTransfer::knownPeers;
    using BaseTransfer::priorityPeers;
    using BaseTransfer::ResetCluster;
    using BaseTransfer::selfIsPriorityPeer;
    using BaseTransfer::selfIsSharedLocksServer;
    using BaseTransfer::sharedLocksServerPeers;
    using BaseTransfer::stats;
    using BaseTransfer::shareContext;

    // Make points this at the fixture's Link. A test may replace it, for example with a function
    // returning false to play a stream that can't be opened.
    std::function<bool(const Factory&)> link;
    uint8_t clusterType = 0;
};

// Counts what the transfer tells its listeners about its peers.
class PeerEvents final : public SyncCoreListener {
public:
    void OnPeerFound(BaseTransfer*, SyncPeer*) override { ++found; }
    void OnPeerLost(BaseTransfer*, SyncPeer*) override { ++lost; }
    void OnPeerError(BaseTransfer*, SyncPeer*) override { ++errors; }
    void OnPeerChanged(void*, SyncPeer*) override { ++changed; }
    void OnTransferStatusChanged(BaseTransfer*) override { ++status; }

    // The counts are sums over every transfer from Make, since all of them report to the same
    // listener.
    int found = 0;
    int lost = 0;
    int errors = 0;
    int changed = 0;
    int status = 0;
};

class PeerTransferTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        InitGlobalSettingsTable();
        g_coreSettings.net_allow_lan_connections = 1;
        g_coreSettings.transfer_peers_limit = 50;
        // Must be read before the event below changes it, or TearDown would restore the wired
        // type.
        savedNetwork_ = NetworkState::Instance()->GetConnectionType();
        NetworkState::Instance()->OnNetworkChangeEvent(NetworkState::WIRED_NETWORK, std::string());
        savedManagers_ = Net::GetTcpManagers();
        Net::SetTcpManagers({});
        // The sink discards each ping it is handed.
        SyncDiscovery::SetPingSink([](ByteVector&&, uint32_t) {});
    }
    void TearDown() override {
        // Peers are detached while their transfers still exist; the transfers are destroyed only
        // after the accepted ends are closed.
        for (const std::unique_ptr<PeerTransfer>& transfer : transfers) {
            for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) peer->Detach();
        }
        for (const std::shared_ptr<PeerMessageConnection>& connection : accepted) connection->Close();
        accepted.clear();
        transfers.clear();
        pipes.tunnel.reset();
        // A failed expectation doesn't end TearDown, so the global state below is put back even
        // when the pipes don't drain.
        EXPECT_TRUE(CycleUntil([this] { return pipes.Drained(); }));
        mt.ProcessRemovals();
        SyncDiscovery::SetPingSink({});
        Net::SetTcpManagers(savedManagers_);
        NetworkState::Instance()->OnNetworkChangeEvent(savedNetwork_, std::string());
        InitGlobalSettingsTable();
        MessageThreadFixture::TearDown();
    }

    // A transfer of the test folder whose own peer id is own, with a ready
    // files controller; its discovery runs unless told otherwise.
    PeerTransfer& Make(const PeerID& own, bool withDiscovery = true) {
        // Each transfer has its own heap allocation, so the returned reference stays valid when
        // later calls grow the vector.
        transfers.push_back(std::make_unique<PeerTransfer>());
        PeerTransfer& transfer = *transfers.back();
        // Set before InitDiscovery, so discovery starts with this setting already off.
        Settings(transfer).Set<bool>(tsid::folder_defaults_use_tracker, false);
        // The seed is 7 on every call and only own differs, so two calls give two members of one
        // folder.
        transfer.SetKey(testsupport::TestFolderKey(7, own));
        transfer.filesController = controller;
        transfer.AddListener(&events, "peer events");
        transfer.link = [this](const Factory& factory) { return Link(factory); };
        if (withDiscovery) transfer.InitDiscovery();
        return transfer;
    }
    static TransferSettings& Settings(PeerTransfer& transfer) { return *transfer.GetRunContext()->settings; }

    // Discovery reports the peer found at address.
    std::shared_ptr<SyncPeer> Found(PeerTransfer& transfer, const PeerID& id, SyncPeerType type,
                                    const char* address = "10.1.2.3:4000", uint32_t version = kVersion) {
        transfer.OnPeerFound(id, nullptr, testsupport::ParsedAddress(address), TCP, version, ByteVector(),
                             *pipes.tunnel, type);
        return transfer.FindPeer(id);
    }

    // The stream a transfer opened, joined to a socket accepted by a
    // connection that only listens.
    bool Link(const Factory& factory) {
        std::shared_ptr<PeerMessageConnection::Socket> far = pipes.Link(factory);
        // False travels back through OpenTunnelledConnection to the transfer, and accepted stays
        // unchanged.
        if (!far) return false;
        auto incoming = std::make_shared<PeerMessageConnection>(nullptr, nullptr, "accepted");
        incoming->Accept(std::move(far));
        // Kept in opening order: accepted[0] is the far end of the first stream opened. The vector
        // holds the connection until TearDown.
        accepted.push_back(std::move(incoming));
        return true;
    }

    // The log lines since the last call that contain text.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        // Taking the new lines uses up those that don't match too. To check several texts, call
        // Lines once with a text they share and pass the result to Count.
        for (std::string& line : TakeNewLogTexts())
            if (line.find(text) != std::string::npos) out.push_back(std::move(line));
        return out;
    }
    static size_t Count(const std::vector<std::string>& lines, const std::string& text) {
        size_t count = 0;
        // Counts lines, not occurrences: a line holding the text twice adds 1.
        for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    // Declared before controller, which is built from it and is therefore destroyed first.
    tree_fixture::Tree tree;
    std::shared_ptr<ReadyController> controller = std::make_shared<ReadyController>(tree);
    PeerEvents events;
    testsupport::MessagePipePair pipes;
    std::vector<std::shared_ptr<PeerMessageConnection>> accepted;
    std::vector<std::unique_ptr<PeerTransfer>> transfers;

private:
    NetworkState::ConnectionType savedNetwork_ = NetworkState::NO_NETWORK;
    // Raw pointers: the managers listed at SetUp must still exist when TearDown puts them back.
    std::vector<TCPSocketManager*> savedManagers_;
};

}  // namespace peer_transfer_fixture
