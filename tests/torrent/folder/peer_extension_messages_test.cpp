// The side traffic of a connection accepted over a socket the test feeds:
// the peers list it sends and takes, the file entry, the remote's error and
// bad-piece reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events/PeerID.h"
#include "settings/GlobalSettingsValues.h"
#include "torrent/folder/AcceptedConnectionFixture.h"
#include "torrent/PeerConnData.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/PeerWireMessages.h"

namespace peer_extension_messages_test {

using peer_wire_test_chain::Frame;

class PeerExtensionTest : public accepted_connection_fixture::AcceptedConnectionFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        lines.Clear();
        previousPex_ = std::exchange(g_coreSettings.pex, uint8_t(1));
        entry = folder.AddFile("file.bin", 3000, 1, true);
        folder.transfer.controller = folder.f.fc;
        torrent = accepted_connection_fixture::Registered(controller, folder, entry);
        Cycle();
    }
    void TearDown() override {
        Close();
        others.clear();
        AcceptedConnectionFixture::TearDown();
        g_coreSettings.pex = previousPex_;
    }
    void ReleaseOnClose() override {
        for (const auto& c : others)
            if (c->GetTorrentFile() != nullptr) c->Disconnect("test end");
    }
    // count other connections of the torrent, without sockets.
    std::vector<PeerID> AttachOthers(uint8_t count) {
        std::vector<PeerID> ids;
        thread.Run([&] {
            for (uint8_t i = 0; i < count; ++i) {
                auto other = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
                auto p = torrent_test_support::MakeTestPeer(uint8_t(100 + i));
                other->CreateOutgoing(torrent, p, nullptr);
                ids.push_back(p->GetPeerID());
                others.push_back(other);
            }
        });
        return ids;
    }
    // Accepted from a remote of version, logged in.
    void OpenLoggedIn(uint32_t version) {
        peer = peer_pair_support::MakeVersionPeer(7, version);
        Accept();
        Feed(Login(Keys(version)));
        ASSERT_GE(Writes(3).size(), 3u);
        lines.Clear();
    }
    // The payloads of the frames of kind id written so far.
    std::vector<std::string> Sent(uint8_t id) {
        std::vector<std::string> out;
        for (const std::string& w : Writes(0))
            if (w.size() > 4 && uint8_t(w[4]) == id) out.push_back(w.substr(5));
        return out;
    }
    std::vector<std::string> Reasons() { return peer_pair_support::DisconnectReasons(lines); }

    uint8_t previousPex_ = 0;
    std::vector<std::shared_ptr<PeerConnection>> others;
};

// After its login the accepting side names the other peers of the file: all
// of a few, a random 10 of more; none to a remote too old for the list.
TEST_F(PeerExtensionTest, PeersListNamesAtMostTenOthers) {
    struct Case {
        const char* name;
        uint8_t others;
        uint32_t version;
        size_t sent;  // ids in the list; 0: no list
    };
    const Case cases[] = {
        {"three", 3, 0x02050000, 3},
        {"twelve", 12, 0x02050000, 10},
        {"old_remote", 3, 0x02010000, 0},
    };
    for (const Case& c : cases) {
        const std::vector<PeerID> ids = AttachOthers(c.others);
        OpenLoggedIn(c.version);
        const std::vector<std::string> lists = Sent(PeerConnData::QS_PEERS_LIST);
        if (c.sent == 0) {
            EXPECT_TRUE(lists.empty()) << c.name;
        } else {
            ASSERT_EQ(lists.size(), 1u) << c.name;
            std::vector<PeerID> got;
            ASSERT_TRUE(PeerWireMessages::DecodePeersList(reinterpret_cast<const uint8_t*>(lists[0].data()),
                                                          lists[0].size(), got))
                << c.name;
            EXPECT_EQ(got.size(), c.sent) << c.name;
            std::set<std::string> distinct;
            for (const PeerID& id : got) {
                distinct.insert(std::string(id.bytes.begin(), id.bytes.end()));
                EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << c.name;
            }
            EXPECT_EQ(distinct.size(), c.sent) << c.name;
        }
        Close();
        thread.Run([&] { ReleaseOnClose(); });
        others.clear();
    }
}

// A received list reaches the folder with only the peers its discovery
// already knows, and at most 10 of them.
TEST_F(PeerExtensionTest, ReceivedPeersListKeepsKnownPeers) {
    std::vector<PeerID> named;
    for (uint8_t i = 0; i < 12; ++i) named.push_back(torrent_test_support::MakeTestPeer(uint8_t(200 + i))->GetPeerID());
    // Known: two of the first ten, and the eleventh (past the bound).
    for (uint8_t i : {1, 4, 10}) folder.transfer.knownPeers.push_back(torrent_test_support::MakeTestPeer(uint8_t(200 + i)));
    OpenLoggedIn(0x02050000);
    const ByteVector list = PeerWireMessages::EncodePeersList(named);
    Feed(Frame(PeerConnData::QS_PEERS_LIST, std::string(list.begin(), list.end())));
    Cycle();
    thread.Settle();
    EXPECT_TRUE(Reasons().empty());
    ASSERT_EQ(folder.transfer.pexRequests.size(), 1u);
    const auto& peers = folder.transfer.pexRequests[0].peers;
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0]->GetPeerID(), named[1]);
    EXPECT_EQ(peers[1]->GetPeerID(), named[4]);
    EXPECT_EQ(folder.transfer.pexRequests[0].peer, peer.get());
}

// Malformed or unwanted side messages end the connection with their
// reason; a remote's error ends it with the error it names.
TEST_F(PeerExtensionTest, InvalidSideMessagesEndTheConnection) {
    struct Case {
        const char* name;
        uint32_t version;
        bool pex;
        uint8_t id;
        std::string payload;
        const char* reason;  // empty: the connection stays
    };
    const Case cases[] = {
        {"file_entry_of_8_bytes", 0x03000000, true, PeerConnData::QS_FILE_ENTRY, std::string(8, '\0'),
         "Invalid QS_FILE_ENTRY"},
        {"bencoded_entry_not_a_dict", 0x02050000, true, PeerConnData::QS_FILE_ENTRY, "i1e", "Invalid QS_FILE_ENTRY"},
        {"remote_error", 0x02050000, true, PeerConnData::QS_ERROR, "d5:error21:SE_TORRENT_INIT_ERRORe",
         "got error from remote SE_TORRENT_INIT_ERROR"},
        {"error_not_a_dict", 0x02050000, true, PeerConnData::QS_ERROR, "5:error", "Invalid QS_ERROR"},
        {"peers_list_while_pex_off", 0x02050000, false, PeerConnData::QS_PEERS_LIST, "d5:peerslee",
         "Invalid QS_PEERS_LIST"},
        {"peers_not_a_list", 0x02050000, true, PeerConnData::QS_PEERS_LIST, "d5:peersi1ee", "Invalid QS_PEERS_LIST"},
        {"empty_peers_list", 0x02050000, true, PeerConnData::QS_PEERS_LIST, "d5:peerslee", ""},
        {"bad_piece_past_the_file", 0x02050000, true, PeerConnData::QS_BAD_PIECE, std::string("\0\0\0\x01", 4),
         "Invalid QS_BAD_PIECE"},
        {"bad_piece_never_served", 0x02050000, true, PeerConnData::QS_BAD_PIECE, std::string(4, '\0'), ""},
    };
    for (const Case& c : cases) {
        g_coreSettings.pex = c.pex ? 1 : 0;
        OpenLoggedIn(c.version);
        Feed(Frame(c.id, c.payload));
        const std::vector<std::string> reasons = Reasons();
        if (*c.reason == '\0') {
            EXPECT_TRUE(reasons.empty()) << c.name;
        } else {
            EXPECT_EQ(reasons, std::vector<std::string>{c.reason}) << c.name;
        }
        if (std::string(c.name) == "remote_error") {
            const std::vector<std::string> all = lines.Lines();
            EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& line) {
                return line.find("error: SE_TORRENT_INIT_ERROR") != std::string::npos;
            }));
        }
        Close();
    }
}

}  // namespace peer_extension_messages_test
