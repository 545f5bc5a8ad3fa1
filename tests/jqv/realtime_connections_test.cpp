// The rows of the "connections" message for peers of a real folder
// discovery: two discoveries in one process find each other over loopback
// TCP, and data flows through their tunnel; a third peer is known without
// ever being reached.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/discovery/Discovery.h"
#include "core/DiscoveryPairFixture.h"
#include "jqv/RealtimeSessions.h"
#include "net/DataPipeInfo.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "util/bencode/bencoding.h"

namespace realtime_connections_test {

// The folder's side of the discovery: keeps every stream the peer opens.
class StreamKeeper final : public SyncDiscoveryCallback {
public:
    void OnPeerFound(const PeerID&, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT, uint32_t,
                     const ByteVector&, TunnelConnection&, SyncPeerType) override {}
    void OnPeerLost(const PeerID&) override {}
    void OnAccessDenied(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}
    void OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}
    bool OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket* socket, uint8_t) override {
        auto* end = new tunnelchecktest::GreetingStreamEnd(socket->owner(), std::string());
        end->SetNextPipe(socket);
        std::lock_guard<std::mutex> hold(lock_);
        kept_.push_back(DataPipe::MakeShared(end));
        return true;
    }
    void OnNewTunnel(TunnelConnection&) override {}

    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        kept_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::shared_ptr<DataPipe>> kept_;
};

// Streams either side kept go before its discovery.
class Agent final : public discoverypair::Agent<StreamKeeper> {
public:
    using discoverypair::Agent<StreamKeeper>::Agent;
    void Release() override {
        opened.clear();
        owner.Clear();
        discoverypair::Agent<StreamKeeper>::Release();
    }

    std::vector<std::shared_ptr<DataPipe>> opened;
};

class RealtimeConnections : public discoverypair::Fixture<Agent> {
protected:
    // A stream from a to b that writes bytes as soon as it is open.
    void Push(TunnelConnection& tunnel) {
        auto* end = new tunnelchecktest::GreetingStreamEnd(&a.pool, std::string(256 * 1024, 'x'));
        a.opened.push_back(DataPipe::MakeShared(end));
        tunnel.ConnectVirtualSocket(end, TUNNEL_OPEN, ByteVector(std::string("rt")), kTunnelSocketDefaultTimeout);
    }
    static const BencodedDict& OnlyRow(const BencodedList& rows) {
        EXPECT_EQ(rows.GetCount(), 1u);
        static const BencodedDict kNone;
        return rows.GetCount() == 1 ? *rows.GetDict(0) : kNone;
    }
};

TEST_F(RealtimeConnections, APeerWithALiveTunnelShowsItsRankAndRatesAndOneWithoutShowsNone) {
    a.Start(settings, 9);
    b.Start(settings, 9);
    ASSERT_TRUE(a.discovery->AddUnknownPeer(b.Address()));
    ASSERT_TRUE(b.discovery->AddUnknownPeer(a.Address()));
    a.discovery->DoSecondsTick(100);
    b.discovery->DoSecondsTick(100);
    // The peer's active tunnel: of the two the agents opened, the one its
    // route runs over.
    std::shared_ptr<TunnelConnection> tunnel;
    const auto active = [&] {
        const DiscoveryPeerRef& record = a.discovery->LookupPeer(b.id);
        tunnel = record ? record->GetActiveTunnel() : nullptr;
        return tunnel != nullptr && tunnel->info() != nullptr;
    };
    ASSERT_TRUE(core.PumpUntil(active));

    // Data flows until a measured upload rate holds still around the row
    // made from it.
    BencodedList rows;
    int64_t sent = 0;
    int64_t received = 0;
    int pushes = 0;
    ASSERT_TRUE(core.PumpUntil([&] {
        if (!active()) return false;
        if (pushes++ % 50 == 0) Push(*tunnel);
        const int64_t sentBefore = tunnel->info()->GetSendRate();
        const int64_t receivedBefore = tunnel->info()->GetReceiveRate();
        rows = BencodedList();
        if (!MCRealtimeActiveConnectionsSession::AppendRow(rows, "share-1", *a.discovery, b.id, 7, 9)) return false;
        std::shared_ptr<TunnelConnection> before = tunnel;
        sent = tunnel->info()->GetSendRate();
        received = tunnel->info()->GetReceiveRate();
        return active() && tunnel == before && sent > 0 && sent == sentBefore && received == receivedBefore;
    }));
    const BencodedDict& live = OnlyRow(rows);
    EXPECT_EQ(live.GetStringCopy("jid"), "share-1");
    EXPECT_EQ(live.GetStringCopy("pid"), b.id.ToBase32());
    EXPECT_EQ(live.GetInt64("t", -5), tunnel->GetConnectionOrder());
    EXPECT_EQ(live.GetInt64("rtt", -5), 0);
    EXPECT_EQ(live.GetInt64("up", -5), sent);
    EXPECT_EQ(live.GetInt64("dn", -5), std::max<int64_t>(received, 0));
    EXPECT_EQ(live.GetInt64("dd", -5), 7);
    EXPECT_EQ(live.GetInt64("ud", -5), 9);

    // Known from a tracker's list, at an address where nobody listens.
    const PeerID absent = testsupport::CountingPeer(0x60);
    BencodedDict list;
    BencodedDict& listed = list.InsertList("peers").AppendDict();
    listed.InsertString("p", reinterpret_cast<const char*>(absent.bytes.data()), 20);
    const char nowhere[6] = {127, 0, 0, 1, 0, 1};
    listed.InsertString("la", nowhere, 6);
    a.discovery->OnPeersList(SockAddr::MakeNone(), SockAddr::MakeNone(), list);
    ASSERT_TRUE(a.discovery->LookupPeer(absent));
    BencodedList none;
    ASSERT_TRUE(MCRealtimeActiveConnectionsSession::AppendRow(none, "share-1", *a.discovery, absent, 0, 0));
    const BencodedDict& idle = OnlyRow(none);
    EXPECT_EQ(idle.GetStringCopy("pid"), absent.ToBase32());
    EXPECT_EQ(idle.GetInt64("t", -5), 0);
    EXPECT_EQ(idle.GetInt64("rtt", -5), -1);
    EXPECT_EQ(idle.GetInt64("dn", -5), 0);
    EXPECT_EQ(idle.GetInt64("up", -5), 0);

    // Unknown to the discovery: no row.
    BencodedList unknown;
    EXPECT_FALSE(MCRealtimeActiveConnectionsSession::AppendRow(unknown, "share-1", *a.discovery,
                                                               testsupport::CountingPeer(0x70), 0, 0));
    EXPECT_EQ(unknown.GetCount(), 0u);
}

}  // namespace realtime_connections_test
