/*
 * Plays the remote end of version 3 direct transfers with hand-made bytes. When the peer asks its
 * transfer for a connection, NewStream builds a socket over a feed pipe and appends both to
 * streams, so a test addresses a stream by the order in which it was made. Feed pushes bytes in on
 * the network thread, then Deliver alternates that thread with the core thread until the effects
 * can be checked. Results are read from the recorded logins, the captured log lines and the peer's
 * waiting lists.
 */
#pragma once
// The version 3 direct-transfer tests' fixture: a sync peer of a 3.0 agent
// whose transfer opens streams over pipes the test feeds, downloads and
// seeds of a real folder, and the core message thread cycled by the test.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MessagePipePair.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "fs/LineCapture.h"
#include "net/NetTestStream.h"
#include "torrent/DirectTorrentV3.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "torrent/PeerWireTestChain.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/bencode/bencoding.h"

namespace direct_v3_fixture {

using peer_wire_test_chain::WireFeedPipe;

// Most significant byte first, so 300 gives 00 00 01 2C; bits above the low 32 are dropped.
inline std::string Be32(uint64_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
// The length prefix counts the dictionary alone, not its own four bytes.
inline std::string Frame(const std::string& dict) { return Be32(dict.size()) + dict; }
inline std::string LoginFrame(const std::string& dict) {
    return std::string(DirectTorrent::kLoginTag, DirectTorrent::kLoginTagSize) + Frame(dict);
}
// The error payload the seeding side of path sends.
inline std::string ErrorFor(const std::string& path) {
    // Path length is in bytes, as bencoding requires: for "a.txt" the dictionary ends in
    // 1:f5:a.txte and is 47 bytes long, so the prefix is 00 00 00 2F.
    return Frame("d5:error25:SE_TORRENT_FILE_CANT_SEED1:f" + std::to_string(path.size()) + ":" + path + "e");
}

// A transfer that opens streams the test feeds and records the logins the
// peer hands it.
class StreamTransfer final : public NullTransfer {
public:
    struct Request {
        const SyncPeer* peer;
        std::string file;
        // Does not keep the socket alive; use it to compare identity with an entry of streams.
        DirectTorrent_v3Socket* socket;
    };
    std::shared_ptr<DirectTorrent_v3Socket> ConnectDirectTorrentV3Socket(const PeerID&) override {
        // Counted before the outcome is known, so an attempt that gets no stream counts too.
        ++opened;
        return open ? open() : nullptr;
    }
    BaseTorrentFile* OnDirectTorrentLoginFromPeer(const SyncPeer* peer, const BencodedDict& login,
                                                  const std::shared_ptr<DirectTorrent_v3Socket>& socket) override {
        // The file name is copied out because the view points into data that need not outlive this
        // call.
        requests.push_back({peer, std::string(login.GetStringView("f")), socket.get()});
        return nullptr;
    }
    std::function<std::shared_ptr<DirectTorrent_v3Socket>()> open;
    int opened = 0;
    std::vector<Request> requests;
};

class DirectV3Fixture : public MessageThreadFixture {
protected:
    struct Stream {
        WireFeedPipe* feed;
        std::shared_ptr<DirectTorrent_v3Socket> socket;
    };

    void SetUp() override {
        MessageThreadFixture::SetUp();
        transfer.open = [this] { return NewStream(); };
        PeerID id;
        id.bytes[19] = 7;
        peer = SyncPeer::Create(folder.f.settings, id, &transfer, kPeerPlain, nullptr);
        peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:3838"), TCP, 0x03000000, ByteVector(), kPeerPlain);
        // Comes last, so that Logged does not count lines written during the setup.
        lines.Clear();
    }
    // Teardown goes from users to what they use: torrents drop their peers, the peer is detached,
    // and only then are the fixture's own socket references released.
    void TearDown() override {
        for (auto& torrent : torrents) torrent->KillPeers("test end");
        Deliver();
        torrents.clear();
        peer->Detach();
        peer.reset();
        streams.clear();
        // Sockets were built with the addresses of the pool and config, so both must be unused
        // before the members are destroyed. Cycling inside the wait lets core-thread work finish
        // meanwhile.
        NetTestWaitFor([this] {
            Cycle();
            return running.pool.pipeCount() == 0 && config.users.load() == 0;
        });
        MessageThreadFixture::TearDown();
    }

    std::shared_ptr<DirectTorrent_v3Socket> NewStream() {
        auto* feed = new WireFeedPipe(&running.pool);
        auto* raw = new DirectTorrent_v3Socket(&running.pool, nullptr, true, &config);
        raw->BindWithNextMT(feed);
        auto socket = std::static_pointer_cast<DirectTorrent_v3Socket>(DataPipe::MakeShared(raw));
        running.Run([raw] { raw->StackInitialized(); });
        streams.push_back({feed, socket});
        return socket;
    }
    // A version 3 download of the entry, not yet connected.
    DirectTorrent_v3* Download(SyncFileEntry* entry) {
        auto torrent = std::make_unique<DirectTorrent_v3>(folder.f.settings);
        torrent->Init(entry, folder.f.fc, nullptr);
        torrents.push_back(std::move(torrent));
        // Owned by torrents; the pointer stays valid when the vector grows, since only the
        // unique_ptr moves.
        return torrents.back().get();
    }
    DirectTorrent_v3* Download(const std::string& path) { return Download(folder.AddFile(path, 1000, 1, false)); }
    // A seeding object of a file on disk, not yet read.
    DirectTorrent_v3* Seed(const std::string& path) { return Download(folder.AddFile(path, 1000, 1, true)); }
    // What the network thread queued has run on the core thread.
    void Deliver() {
        // One round may not be enough: a core task can queue network work whose answer needs
        // another cycle. Three rounds cover such short chains.
        for (int i = 0; i < 3; ++i) {
            running.Run([] {});
            Cycle();
        }
    }
    void Feed(size_t stream, const std::string& bytes) {
        running.Run([&] { streams[stream].feed->Feed(bytes, false); });
        Deliver();
    }
    size_t Logged(const std::string& text) {
        const std::vector<std::string> all = lines.Lines();
        // Counts matching lines, not occurrences: a line holding the text twice adds one.
        return size_t(std::count_if(all.begin(), all.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    std::vector<std::string> WaitingPaths(size_t record = 0) {
        std::vector<std::string> out;
        // Throws std::out_of_range if the peer has no such socket record.
        for (const auto& [path, list] : peer->GetDirectTorrentSockets().at(record).waiting) out.push_back(path);
        // Sorted so that expectations do not depend on the container's order.
        std::sort(out.begin(), out.end());
        return out;
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_test_support::TorrentFolder folder;
    // Declared before peer, and so destroyed after it, because the peer is given this object's
    // address.
    StreamTransfer transfer;
    testsupport::CoreThreadConfig config;
    NetTestRunningPool running;
    std::vector<Stream> streams;
    std::shared_ptr<SyncPeer> peer;
    std::vector<std::unique_ptr<DirectTorrent_v3>> torrents;
};

}  // namespace direct_v3_fixture
