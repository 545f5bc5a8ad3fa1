#pragma once
// One file's torrent registered with the core's controller, and the
// accepting side of a connection over a socket the test feeds and whose
// writes it reads.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "fs/LineCapture.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWireTestChain.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJobs.h"
#include "torrent/TorrentLoginRequisites.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/bencode/bencserial.h"

namespace accepted_connection_fixture {

// The torrent's data check as the disk pool would end it for an unchanged
// file: the metadata applied (none stored), the check started, its result
// handed in (the partial file holds the pieces had). A file on disk seeds;
// one waiting for metadata asks for it; the others download.
inline void PassCheck(TorrentFile& torrent) {
    BaseTorrentFile::MetadataRecord none;
    ASSERT_TRUE(torrent.ApplyMetadata(none));
    torrent.StartRecheck();
    InitialRecheckJob::Result result;
    result.suffixExists = torrent.GetHaveCount() != 0;
    torrent.OnRecheckCompleted(std::move(result));
}

// A torrent of the entry registered with the controller, past its check.
// checked false: it stays in its check.
inline TorrentFile* Registered(TorrentController& controller, torrent_test_support::TorrentFolder& folder,
                               SyncFileEntry* entry, bool checked = true) {
    auto owned = std::make_unique<TorrentFile>(folder.f.settings);
    TorrentFile* torrent = owned.get();
    torrent->SetHashRequired(true);
    torrent->Init(entry, folder.f.fc, nullptr);
    if (checked) {
        PassCheck(*torrent);
    } else {
        BaseTorrentFile::MetadataRecord none;
        torrent->ApplyMetadata(none);
        torrent->StartRecheck();
    }
    controller.AddTorrent(owned.release());
    return torrent;
}

class AcceptedConnectionFixture : public MessageThreadFixture {
protected:
    void TearDown() override {
        Close();
        Cycle();
        controller.UnloadAll();
        controller.CheckTorrents();
        MessageThreadFixture::TearDown();
    }
    // The connection over a fresh socket, accepted from peer.
    void Accept() {
        feed = new peer_wire_test_chain::WireFeedPipe(&running.pool);
        auto* raw = new PeerConnectionSocket(&running.pool, nullptr, true, &thread);
        raw->BindWithNextMT(feed);
        socket = std::static_pointer_cast<PeerConnectionSocket>(DataPipe::MakeShared(raw));
        thread.Run([this] {
            connection = std::make_shared<PeerConnection>(folder.f.settings, &folder.transfer);
            connection->AcceptIncoming(peer, socket);
        });
        NetTestWaitFor([this] { return socket->state() != DataPipe::kInitial; });
        thread.Settle();
    }
    void Close() {
        if (!connection) return;
        thread.Run([this] {
            if (connection->GetTorrentFile() != nullptr) connection->Disconnect("test end");
            connection.reset();
            socket.reset();
            ReleaseOnClose();
        });
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
        NetTestWaitFor([this] { return thread.users.load() == 0; });
    }
    // On the connection's thread as it closes: what else the test holds of it.
    virtual void ReleaseOnClose() {}
    void Feed(const std::string& bytes) {
        running.Run([&] { feed->Feed(bytes, false); });
        thread.Settle();
    }
    std::string Login(const std::string& keys) {
        return peer_wire_test_chain::LoginFrame("d1:f8:file.bin" + keys + "e");
    }
    // The local entry's requisites for a remote of version, as dictionary keys.
    std::string Keys(uint32_t version) {
        BencodedDict dict;
        TorrentLoginRequisites::FromEntry(*entry, version, *folder.f.ctx).ToDict(dict);
        Memory::ArenaSpan span = Bencoding::SerializeReserved(dict, 64, 0);
        std::string text(reinterpret_cast<const char*>(span.data) + 1, span.length - 2);
        span.Reset();
        return text;
    }
    // What reached the pipe once count writes did, or everything queued
    // before the network thread's next turn.
    std::vector<std::string> Writes(size_t count) {
        thread.Settle();
        NetTestWaitFor([&] { return feed->Writes().size() >= count; }, std::chrono::seconds(5));
        running.Run([] {});
        return feed->Writes();
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_test_support::TorrentFolder folder;
    TorrentController controller{nullptr};
    const bool installed_ = (controller.InstallAsCore(), true);
    SyncFileEntry* entry = nullptr;
    TorrentFile* torrent = nullptr;
    NetTestMsgThread thread;
    NetTestRunningPool running;
    peer_wire_test_chain::WireFeedPipe* feed = nullptr;
    std::shared_ptr<PeerConnectionSocket> socket;
    std::shared_ptr<SyncPeer> peer;
    std::shared_ptr<PeerConnection> connection;
};

}  // namespace accepted_connection_fixture
