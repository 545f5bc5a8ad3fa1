#pragma once
// A torrent file the test owns over an entry of a test folder, with
// connections attached without sockets; the controller is the core's.

#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "fs/LineCapture.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace torrent_file_fixture {

class TorrentFileFixture : public MessageThreadFixture {
protected:
    void TearDown() override {
        DropConnections("test end");
        torrent.reset();
        controller.UnloadAll();
        Cycle();
        controller.CheckTorrents();
        Cycle();
        MessageThreadFixture::TearDown();
    }
    // Ended connections give their torrent references back in posted
    // tasks, which the cycle runs.
    void DropConnections(const char* reason) {
        for (const auto& c : connections)
            if (c->GetTorrentFile() != nullptr) c->Disconnect(reason);
        connections.clear();
        Cycle();
    }
    // Ends the connections and the torrent before another one is made.
    void DropTorrent() {
        DropConnections("next torrent");
        torrent.reset();
        Cycle();
    }
    TorrentFile& Bind(SyncFileEntry* entry) {
        torrent = std::make_unique<TorrentFile>(folder.f.settings);
        torrent->Init(entry, folder.f.fc, nullptr);
        return *torrent;
    }
    // An attached connection without a socket.
    std::shared_ptr<PeerConnection> Attach(uint8_t seed) {
        auto peer = torrent_test_support::MakeTestPeer(seed);
        auto c = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
        c->CreateOutgoing(torrent.get(), peer, nullptr);
        connections.push_back(c);
        return c;
    }
    // One of the lines so far contains the text (they are kept).
    bool Logged(const std::string& text) { return lines.Contains(text); }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_test_support::TorrentFolder folder;
    TorrentController controller{nullptr};
    const bool installed_ = (controller.InstallAsCore(), true);
    std::unique_ptr<TorrentFile> torrent;
    std::vector<std::shared_ptr<PeerConnection>> connections;
};

}  // namespace torrent_file_fixture
