// What a sync peer keeps of the piece connections to its agent and of its
// torrents' connection reports: accepted connections held until they end,
// only the unencrypted ones left after a better tunnel, and the downloads,
// availability and failures each report changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/folder/PeerPairSupport.h"
#include "net/TunnelConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "torrent/PeerWireTestChain.h"
#include "torrent/TorrentFile.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace sync_peer_connections_test {

PeerID MakeId(uint8_t seed) {
    PeerID id;
    for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = uint8_t(seed + i);
    return id;
}

class PieceConnectionsTest : public MessageThreadFixture {
protected:
    void TearDown() override {
        thread.Run([this] {
            for (const std::shared_ptr<PeerConnection>& c : connections) c->Disconnect("test end");
            connections.clear();
            sockets.clear();
        });
        NetTestWaitFor([this] { return thread.users.load() == 0; });
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
        MessageThreadFixture::TearDown();
    }
    // An accepted connection whose socket is encrypted or not.
    void Accept(bool encrypted) {
        auto* feed = new peer_wire_test_chain::WireFeedPipe(&running.pool);
        auto* raw = new PeerConnectionSocket(&running.pool, nullptr, !encrypted, &thread);
        raw->BindWithNextMT(feed);
        auto socket = std::static_pointer_cast<PeerConnectionSocket>(DataPipe::MakeShared(raw));
        sockets.push_back(socket);
        thread.Run([&] {
            auto connection = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
            connection->AcceptIncoming(peer, socket);
            connections.push_back(connection);
        });
        NetTestWaitFor([&] { return socket->state() != DataPipe::kInitial; });
        thread.Settle();
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_test_support::TorrentFolder folder;
    std::shared_ptr<SyncPeer> peer = SyncPeer::Create(folder.f.settings, MakeId(1), nullptr, kPeerPlain, nullptr);
    std::vector<std::shared_ptr<PeerConnectionSocket>> sockets;
    std::vector<std::shared_ptr<PeerConnection>> connections;
    NetTestMsgThread thread;
    NetTestRunningPool running;
};

TEST_F(PieceConnectionsTest, AfterABetterTunnelOnlyTheUnencryptedConnectionsRemainInTheirOrder) {
    for (bool encrypted : {true, false, true, false, false}) Accept(encrypted);
    std::vector<PeerConnection*> registered;
    size_t pending = 0;
    thread.Run([&] {
        registered = peer->GetPeerConnections();
        pending = peer->GetPendingPeerConnectionCount();
    });
    ASSERT_EQ(registered.size(), 5u);
    EXPECT_EQ(pending, 5u);

    const std::weak_ptr<PeerConnection> first = connections[0];
    thread.Run([&] {
        peer->OnBetterTunnel();
        registered = peer->GetPeerConnections();
        pending = peer->GetPendingPeerConnectionCount();
    });
    EXPECT_EQ(registered,
              (std::vector<PeerConnection*>{connections[1].get(), connections[3].get(), connections[4].get()}));
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(peer_pair_support::DisconnectReasons(lines),
              (std::vector<std::string>{"switching tunnels", "switching tunnels"}));
    EXPECT_EQ(connections[0]->GetSyncPeer(), nullptr);

    // The peer no longer keeps the dropped connections alive.
    thread.Run([&] {
        connections.erase(connections.begin());
        sockets.erase(sockets.begin());
    });
    EXPECT_TRUE(first.expired());
}

TEST_F(PieceConnectionsTest, AnEndedConnectionLeavesBothLists) {
    Accept(false);
    const std::weak_ptr<PeerConnection> weak = connections[0];
    size_t registered = 1, pending = 1;
    thread.Run([&] {
        connections[0]->Disconnect("gone");
        connections.clear();
        sockets.clear();
        registered = peer->GetPeerConnections().size();
        pending = peer->GetPendingPeerConnectionCount();
    });
    EXPECT_EQ(registered, 0u);
    EXPECT_EQ(pending, 0u);
    EXPECT_TRUE(weak.expired());
}

// ---- Connection reports of the peer's torrents

class ReportPeer final : public SyncPeer {
public:
    using SyncPeer::SyncPeer;
    void OnFileWantsDownload(SyncFileEntry* entry, bool processNow) override { offers.push_back({entry, processNow}); }
    BaseTorrentFile* ActiveFor(SyncFileEntry* entry) const {
        auto it = activeDownloads_.find(entry);
        return it == activeDownloads_.end() ? nullptr : it->second;
    }
    struct Offer {
        SyncFileEntry* entry;
        bool processNow;
    };
    std::vector<Offer> offers;
};

class TorrentReportsTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        folder.transfer.controller = folder.f.fc;
        entry = folder.AddFile("a.bin", 4 * 65536, 4, false);
        torrent = folder.Bound(entry);
    }
    std::shared_ptr<ReportPeer> Make() {
        auto peer = std::make_shared<ReportPeer>(folder.f.settings, MakeId(1), &folder.transfer, kPeerPlain, nullptr);
        // The peer holds all of the file.
        peer->GetAvailability()->SetAvailability(*entry, 4, {}, 0);
        peer->syncedRemoteState = ByteVector(std::string("state"));
        lines.Clear();
        return peer;
    }
    uint32_t Downloadable(const SyncPeer& peer) const {
        return peer.GetAvailability()->GetPiecesToDownload(*entry, false, true);
    }
    bool Logged(const std::string& text) { return lines.Contains(text); }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_test_support::TorrentFolder folder;
    SyncFileEntry* entry = nullptr;
    std::unique_ptr<torrent_test_support::TestTorrent> torrent;
};

TEST_F(TorrentReportsTest, ConnectReportsRecordTheDownloadUnlessTheEntryIsGone) {
    auto peer = Make();
    peer->OnTorrentConnectionChanged(torrent.get(), false, SE_NET_GOT_BETTER_TUNNEL, "");
    EXPECT_EQ(peer->ActiveFor(entry), nullptr);
    EXPECT_TRUE(Logged("Failed to add file entry for peer"));
    peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
    EXPECT_EQ(peer->ActiveFor(entry), torrent.get());
    peer->OnTorrentConnectionChanged(torrent.get(), true, 0, "done");
    EXPECT_EQ(peer->ActiveFor(entry), nullptr);
    EXPECT_TRUE(peer->offers.empty());
    EXPECT_EQ(peer->syncedRemoteState, ByteVector(std::string("state")));

    // The record goes with its torrent even when the entry no longer
    // resolves, so no stale entry pointer stays behind.
    peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
    entry->SetExists(true, 0, *folder.f.ctx);
    ASSERT_EQ(torrent->GetEntryRef().Get(), nullptr);
    peer->OnTorrentConnectionChanged(torrent.get(), true, SE_NET_STREAM_ERROR, "cut");
    EXPECT_EQ(peer->ActiveFor(entry), nullptr);
}

TEST_F(TorrentReportsTest, DisconnectErrors) {
    struct Row {
        const char* what;
        uint64_t error;
        bool fullAvailability;
        bool seedable;
        bool reset;
        bool stateKept;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"no error", 0, false, true, false, true, nullptr},
        {"cannot seed", SE_TORRENT_FILE_CANT_SEED, false, false, false, false, "set cant seed for file"},
        {"not found", SE_TORRENT_FILE_NOT_FOUND, false, true, true, false, "reset availability for file"},
        {"init error, partial", SE_TORRENT_INIT_ERROR, false, true, false, true, nullptr},
        {"init error, full", SE_TORRENT_INIT_ERROR, true, true, false, true, nullptr},
        {"other error", SE_NET_STREAM_ERROR, false, true, false, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        folder.f.settings->Set<bool>(tsid::merge_full_availability, row.fullAvailability);
        auto peer = Make();
        ASSERT_EQ(peer->GetPartialAvailability() == nullptr, row.fullAvailability);
        const uint32_t before = Downloadable(*peer);
        ASSERT_EQ(before, 4u);
        peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
        peer->OnTorrentConnectionChanged(torrent.get(), true, row.error, "failed");
        EXPECT_EQ(peer->ActiveFor(entry), nullptr);
        EXPECT_EQ(peer->GetAvailability()->IsSeedable(*entry), row.seedable);
        EXPECT_EQ(Downloadable(*peer), row.reset ? 0u : before);
        EXPECT_EQ(!peer->syncedRemoteState.empty(), row.stateKept);
        if (row.line != nullptr) {
            EXPECT_TRUE(Logged(std::string(row.line) + " \"" + folder.f.dir.path() + "/a.bin\""))
                << testing::PrintToString(lines.Lines());
        }
        EXPECT_TRUE(peer->offers.empty());
    }
}

TEST_F(TorrentReportsTest, ADownloadCutForABetterTunnelIsOfferedAgainAtOnceUnlessTheFileIsGone) {
    auto peer = Make();
    peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
    peer->OnTorrentConnectionChanged(torrent.get(), true, SE_NET_GOT_BETTER_TUNNEL, "switching tunnels");
    EXPECT_EQ(peer->ActiveFor(entry), nullptr);
    ASSERT_EQ(peer->offers.size(), 1u);
    EXPECT_EQ(peer->offers[0].entry, entry);
    EXPECT_TRUE(peer->offers[0].processNow);
    EXPECT_EQ(Downloadable(*peer), 4u);

    // The file changed on disk: the torrent's reference no longer resolves.
    entry->SetExists(true, 0, *folder.f.ctx);
    peer->OnTorrentConnectionChanged(torrent.get(), true, SE_NET_GOT_BETTER_TUNNEL, "switching tunnels");
    peer->OnTorrentConnectionChanged(torrent.get(), true, SE_TORRENT_FILE_NOT_FOUND, "gone");
    EXPECT_EQ(peer->offers.size(), 1u);
    EXPECT_FALSE(Logged("reset availability for file"));

    // A detached peer ignores its torrents.
    peer->Detach();
    peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
    EXPECT_EQ(peer->ActiveFor(entry), nullptr);
}

// The file takes a newer version while a download of the older one holds it
// at the peer: the offer of the newer version finds it active and passes it
// by, so the end of that download offers the newer version, however it ends.
// A file deleted meanwhile, or whose newer version is on disk already, is not
// offered.
TEST_F(TorrentReportsTest, ADownloadOfAnOlderVersionOffersTheFileAgainWhenItEnds) {
    struct Row {
        const char* what;
        uint64_t error;
        int change;  // 0 newer version, 1 deleted, 2 newer version on disk
        bool offered;
    };
    const std::vector<Row> rows = {
        {"ended well", 0, 0, true},
        {"old version gone at the peer", SE_TORRENT_FILE_NOT_FOUND, 0, true},
        {"cut", SE_NET_STREAM_ERROR, 0, true},
        {"deleted meanwhile", SE_TORRENT_FILE_NOT_FOUND, 1, false},
        {"newer version on disk", 0, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        entry = folder.AddFile(std::string("v-") + std::to_string(&row - rows.data()) + ".bin", 4 * 65536, 4, false);
        torrent = folder.Bound(entry);
        auto peer = Make();
        peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
        ASSERT_EQ(peer->ActiveFor(entry), torrent.get());
        entry->SetOwnerTimeRaw(entry->GetOwnerTime() + 1);
        if (row.change == 1) entry->MarkDeletedLocally(*folder.f.ctx);
        if (row.change == 2) entry->SetExists(true, 0, *folder.f.ctx);
        ASSERT_EQ(torrent->GetEntryRef().Get(), nullptr);
        peer->OnTorrentConnectionChanged(torrent.get(), true, row.error, "ended");
        EXPECT_EQ(peer->ActiveFor(entry), nullptr);
        if (row.offered) {
            ASSERT_EQ(peer->offers.size(), 1u);
            EXPECT_EQ(peer->offers[0].entry, entry);
            EXPECT_TRUE(peer->offers[0].processNow);
            // Nothing of the older version's refusal lands on the newer one.
            EXPECT_EQ(Downloadable(*peer), 4u);
            EXPECT_FALSE(Logged("reset availability for file"));
        } else {
            EXPECT_TRUE(peer->offers.empty());
        }
        torrent.reset();
    }
}

// A peer that could not load the torrent for now (busy with a merge, its
// uploads at their limit) keeps what it said it holds and gets the file
// offered again after 1, 2, 4, 4, ... s, never later than 4 s for eight
// refusals in a row; later refusals wait for the availability timeout, unless
// the peer served a download since. What the peer said of the file since the
// refusal is not undone.
TEST_F(TorrentReportsTest, APeerThatCouldNotLoadTheFileForNowIsAskedAgainWithinSeconds) {
    folder.transfer.canProcess = true;
    auto peer = Make();
    peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:3838"), TCP, 0x04000000, ByteVector(), kPeerPlain);
    ASSERT_TRUE(peer->HasDownloadTasks());
    ASSERT_NE(peer->GetPartialAvailability(), nullptr);
    const int64_t saved = CoreNow.load();
    const std::string path = "\"a.bin\"";
    const uint32_t held = Downloadable(*peer);
    ASSERT_NE(held, 0u);
    const PartialFilesAvailability::State state = peer->GetPartialAvailability()->GetState(*entry);
    const auto refuse = [&] {
        lines.Clear();
        peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
        peer->OnTorrentConnectionChanged(torrent.get(), true, SE_TORRENT_INIT_ERROR, "No such torrent");
    };
    for (const int64_t backoff : {1, 2, 4, 4, 4, 4, 4, 4}) {
        SCOPED_TRACE(backoff);
        refuse();
        EXPECT_EQ(Downloadable(*peer), held);
        EXPECT_EQ(peer->GetPartialAvailability()->GetState(*entry), state);
        EXPECT_FALSE(Logged("reset availability for file"));
        EXPECT_TRUE(Logged("peer could not load " + path + " now, again in " + std::to_string(backoff) + " s"))
            << testing::PrintToString(lines.Lines());
        EXPECT_TRUE(peer->IsRefusedLoadWaiting(entry));
        peer->offers.clear();
        CoreNow.store(CoreNow.load() + backoff - 1);
        peer->RetryRefusedLoads();
        EXPECT_TRUE(peer->offers.empty());
        CoreNow.store(CoreNow.load() + 1);
        EXPECT_FALSE(peer->IsRefusedLoadWaiting(entry));
        peer->RetryRefusedLoads();
        ASSERT_EQ(peer->offers.size(), 1u);
        EXPECT_EQ(peer->offers[0].entry, entry);
    }
    refuse();
    EXPECT_TRUE(Logged("again in 30 s")) << testing::PrintToString(lines.Lines());
    CoreNow.store(CoreNow.load() + 20);
    peer->offers.clear();
    EXPECT_FALSE(peer->RetryRefusedLoads());
    EXPECT_TRUE(peer->offers.empty());
    EXPECT_TRUE(peer->IsRefusedLoadWaiting(entry));
    CoreNow.store(CoreNow.load() + 10);
    peer->RetryRefusedLoads();
    EXPECT_EQ(peer->offers.size(), 1u);
    // Quiet for the availability timeout: the next refusal starts over.
    CoreNow.store(CoreNow.load() + 31);
    EXPECT_TRUE(peer->RetryRefusedLoads());
    refuse();
    EXPECT_TRUE(Logged("again in 1 s"));
    CoreNow.store(CoreNow.load() + 1);
    peer->RetryRefusedLoads();
    refuse();
    EXPECT_TRUE(Logged("again in 2 s"));
    // A download from the peer ends well meanwhile: it is busy, not
    // refusing, and the next refusal starts over.
    CoreNow.store(CoreNow.load() + 2);
    peer->RetryRefusedLoads();
    peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
    peer->OnTorrentConnectionChanged(torrent.get(), true, 0, "");
    refuse();
    EXPECT_TRUE(Logged("again in 1 s")) << testing::PrintToString(lines.Lines());

    // The peer said since that it lacks the file: that stands.
    peer->GetAvailability()->SetAvailability(*entry, 0, {}, 0);
    CoreNow.store(CoreNow.load() + 1);
    peer->offers.clear();
    peer->RetryRefusedLoads();
    EXPECT_TRUE(peer->offers.empty());
    EXPECT_EQ(Downloadable(*peer), 0u);
    peer->StopDownloadTasks();
    CoreNow.store(saved);
}

TEST_F(TorrentReportsTest, TheAvailabilityKindFollowsTheSettingAndThePartialOneTheVersion) {
    folder.transfer.canProcess = true;
    auto peer = Make();
    ASSERT_NE(peer->GetPartialAvailability(), nullptr);
    EXPECT_EQ(peer->GetPartialAvailability(), peer->GetAvailability());
    peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:3838"), TCP, 0x03FFFFFF, ByteVector(), kPeerPlain);
    EXPECT_EQ(peer->GetPartialAvailability()->GetPeerVersion(), 0x03FFFFFFu);
    peer->SetVersion(0x04000000);
    EXPECT_EQ(peer->GetPartialAvailability()->GetPeerVersion(), 0x04000000u);
    EXPECT_TRUE(peer->HoldsWholeFile(*entry));
    EXPECT_TRUE(peer->HasDownloadTasks());

    // Dropping the record stops what reads it; a reset makes a new one.
    peer->DestroyAvailability();
    EXPECT_EQ(peer->GetAvailability(), nullptr);
    EXPECT_EQ(peer->GetPartialAvailability(), nullptr);
    EXPECT_FALSE(peer->HoldsWholeFile(*entry));
    EXPECT_FALSE(peer->HasDownloadTasks());
    folder.f.settings->Set<bool>(tsid::merge_full_availability, true);
    peer->ResetAvailability();
    ASSERT_NE(peer->GetAvailability(), nullptr);
    EXPECT_EQ(peer->GetPartialAvailability(), nullptr);
    EXPECT_TRUE(peer->HasDownloadTasks());
    peer->StopDownloadTasks();
    folder.f.settings->Set<bool>(tsid::merge_full_availability, false);
}

using torrent_test_support::StreamTransfer;

// A torrent reaches its peer through a tunnel stream of the peer wire's
// kind: a transfer that opens none leaves no connection behind; an opened
// one leaves the connection attached on the stream's socket.

TEST_F(PieceConnectionsTest, ATorrentConnectsItsPeerThroughATunnelStream) {
    StreamTransfer transfer;
    std::shared_ptr<SyncPeer> remote = SyncPeer::Create(folder.f.settings, MakeId(9), &transfer, kPeerPlain, nullptr);
    TunnelConnection::Params params;
    params.pool = &running.pool;
    params.outgoing = true;
    params.config = &thread;
    params.peerVersion = 0x03000000;
    std::shared_ptr<TunnelConnection> tunnel = CreateTunnelConnection(params);
    ASSERT_NE(tunnel, nullptr);
    auto torrent = std::make_unique<TorrentFile>(folder.f.settings);
    thread.Run([&] {
        torrent->Init(folder.AddFile("f.bin", 40000, 2, false), folder.f.fc, nullptr);
        EXPECT_FALSE(torrent->ConnectPeer(remote));
        EXPECT_EQ(torrent->GetAttachedCount(), 0u);
        transfer.tunnel = static_cast<TunnelConnection*>(tunnel.get());
        EXPECT_TRUE(torrent->ConnectPeer(remote));
        EXPECT_EQ(torrent->GetAttachedCount(), 1u);
        EXPECT_TRUE(torrent->ConnectPeer(remote)) << "already connected";
    });
    EXPECT_EQ(transfer.kinds, (std::vector<int>{PeerConnection::kTunnelCommand, PeerConnection::kTunnelCommand}));
    const auto logged = [text = lines.Lines()](const std::string& part) {
        return std::any_of(text.begin(), text.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    };
    EXPECT_TRUE(logged("failed to connect"));
    EXPECT_TRUE(logged("Opened outgoing PC="));
    EXPECT_TRUE(logged("already connected"));
    ASSERT_NE(transfer.made, nullptr);
    // The stream's socket runs over a fed pipe in place of the tunnel.
    auto* feed = new peer_wire_test_chain::WireFeedPipe(&running.pool);
    static_cast<PeerConnectionSocket*>(transfer.made)->BindWithNextMT(feed);
    thread.Run([&] { torrent->KillPeers("test end"); });
    thread.Settle();
    // The connection's last report gives its torrent reference back.
    Cycle();
    thread.Run([&] { torrent.reset(); });
}

}  // namespace sync_peer_connections_test
