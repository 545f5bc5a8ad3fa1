// The streams that every version 3 direct download from one agent shares:
// one stream for many downloads, each response routed to the download
// waiting for its file, first come first served per file, cancelled and
// unknown responses dropped with the stream still in use, a failed stream
// forgotten so that the next download opens a new one, logins handed to the
// transfer, and nothing more after the peer is detached.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "torrent/folder/DirectV3Fixture.h"
#include "util/string/strfmt.h"

namespace sync_peer_direct_sockets_test {

using direct_v3_fixture::ErrorFor;
using direct_v3_fixture::Frame;
using direct_v3_fixture::LoginFrame;
using DirectSocketsTest = direct_v3_fixture::DirectV3Fixture;

// The downloads connect one after the other before anything is delivered, so the second must find
// the stream that the first one opened. The answers then arrive in the reverse of the request
// order, which tells routing by file name from routing by position.
TEST_F(DirectSocketsTest, TwoDownloadsShareOneStreamAndEachGetsTheResponseForItsFile) {
    DirectTorrent_v3* a = Download("a.txt");
    DirectTorrent_v3* b = Download("b.txt");
    ASSERT_TRUE(a->ConnectPeer(peer));
    ASSERT_TRUE(b->ConnectPeer(peer));
    EXPECT_EQ(transfer.opened, 1);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(Logged(StrFormat("Created new DTv3 socket for tf=%p ptr=%p", static_cast<void*>(a),
                               static_cast<void*>(streams[0].socket.get()))),
              1u);
    EXPECT_EQ(Logged(StrFormat("Using DTv3 socket=%p for tf=%p", static_cast<void*>(streams[0].socket.get()),
                               static_cast<void*>(b))),
              1u);
    // Logged counts the lines that contain the text, so this short one matches both the "Created
    // new" and the "Using" line. A count of 2 shows that no third socket line was written.
    EXPECT_EQ(Logged("DTv3 socket"), 2u);
    ASSERT_EQ(peer->GetDirectTorrentSockets().size(), 1u);
    EXPECT_EQ(WaitingPaths(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(streams[0].socket->GetListener(), peer.get());

    // Both logins leave once the stream is connected.
    Deliver();
    // The writes may still be on their way when Deliver returns, hence the wait. It has to succeed
    // before writes[0] and writes[1] are indexed below.
    ASSERT_TRUE(NetTestWaitFor([&] { return streams[0].feed->Writes().size() >= 2; }));
    std::vector<std::string> writes = streams[0].feed->Writes();
    ASSERT_EQ(writes.size(), 2u);
    // No order is assumed between the two logins. The comparison is true only when x names a.txt
    // and y does not, so a.txt's login ends up at index 0 and equal elements compare as false, as
    // std::sort requires.
    std::sort(writes.begin(), writes.end(), [](const std::string& x, const std::string& y) {
        return x.find("1:f5:a.txt") != std::string::npos && y.find("1:f5:a.txt") == std::string::npos;
    });
    EXPECT_NE(writes[0].find("1:f5:a.txt"), std::string::npos);
    EXPECT_NE(writes[1].find("1:f5:b.txt"), std::string::npos);

    // Answers come in any order; each reaches the download of its file.
    Feed(0, ErrorFor("b.txt"));
    // a asked first, yet b gets this answer: the file name in the response picks the queue.
    EXPECT_EQ(b->GetPeerError(), SE_TORRENT_FILE_CANT_SEED);
    EXPECT_EQ(a->GetPeerError(), 0u);
    EXPECT_EQ(WaitingPaths(), std::vector<std::string>{"a.txt"});
    Feed(0, ErrorFor("a.txt"));
    EXPECT_EQ(a->GetPeerError(), SE_TORRENT_FILE_CANT_SEED);
    EXPECT_TRUE(WaitingPaths().empty());
    // The stream stays with the peer for later downloads.
    EXPECT_EQ(peer->GetDirectTorrentSockets().size(), 1u);
    EXPECT_EQ(streams[0].socket->state(), DataPipe::kConnected);
}

TEST_F(DirectSocketsTest, ACancelledRequestsResponseIsSkippedAndTheNextOneStillArrives) {
    // Both downloads use one entry and therefore one path, so they wait in the same queue, in the
    // order they connected.
    SyncFileEntry* entry = folder.AddFile("c.txt", 1000, 1, false);
    DirectTorrent_v3* first = Download(entry);
    DirectTorrent_v3* second = Download(entry);
    ASSERT_TRUE(first->ConnectPeer(peer));
    ASSERT_TRUE(second->ConnectPeer(peer));
    Deliver();
    first->KillPeers("cancelled");
    ASSERT_EQ(peer->GetDirectTorrentSockets().size(), 1u);
    // This is a reference into the peer's live queue, so it is read before the next Feed changes
    // that queue.
    const auto& waiting = peer->GetDirectTorrentSockets()[0].waiting.at("c.txt");
    EXPECT_EQ(std::vector<DirectTorrent_v3*>(waiting.begin(), waiting.end()),
              (std::vector<DirectTorrent_v3*>{nullptr, second}));

    // The queue goes from {nullptr, second} to {second} here, and to empty after the next answer.
    // Were the null slot erased on cancelling, this first answer, meant for the cancelled request,
    // would end up with second.
    Feed(0, ErrorFor("c.txt"));
    EXPECT_EQ(Logged("Skipped response for removed torrent for file=c.txt"), 1u);
    EXPECT_EQ(first->GetPeerError(), 0u);
    EXPECT_EQ(second->GetPeerError(), 0u);
    Feed(0, ErrorFor("c.txt"));
    EXPECT_EQ(second->GetPeerError(), SE_TORRENT_FILE_CANT_SEED);
    EXPECT_EQ(first->GetPeerError(), 0u);
    EXPECT_TRUE(WaitingPaths().empty());
}

TEST_F(DirectSocketsTest, UnknownAndMalformedResponsesAreDroppedAndTheStreamStaysInUse) {
    DirectTorrent_v3* a = Download("a.txt");
    ASSERT_TRUE(a->ConnectPeer(peer));
    Deliver();
    Feed(0, ErrorFor("zzz.txt"));
    EXPECT_EQ(Logged("Failed to find torrent for file=zzz.txt, skipped response"), 1u);
    // A list holding the integer 1 is complete bencoding, but it is not a dictionary. The frame
    // after it is a dictionary that lacks its closing "e". Both take the same path and are counted
    // together as 2.
    Feed(0, Frame("li1ee"));
    Feed(0, Frame("d1:f5:a.txt"));
    EXPECT_EQ(Logged("Malformed DTv3 response, failed to parse bencdict, ignored"), 2u);
    EXPECT_EQ(a->GetPeerError(), 0u);
    // The truncated frame named a.txt, but a response that fails to parse must not use up the
    // waiting slot, or the real answer below would find nobody.
    EXPECT_EQ(WaitingPaths(), std::vector<std::string>{"a.txt"});

    Feed(0, ErrorFor("a.txt"));
    EXPECT_EQ(a->GetPeerError(), SE_TORRENT_FILE_CANT_SEED);
    EXPECT_EQ(streams[0].socket->state(), DataPipe::kConnected);
}

TEST_F(DirectSocketsTest, AFailedStreamIsForgottenAndTheNextDownloadOpensANewOne) {
    DirectTorrent_v3* a = Download("a.txt");
    DirectTorrent_v3* b = Download("b.txt");
    ASSERT_TRUE(a->ConnectPeer(peer));
    ASSERT_TRUE(b->ConnectPeer(peer));
    Deliver();
    // Neither download has been answered yet, so both are still waiting when the stream reports
    // its error.
    running.Run([&] { streams[0].feed->RaiseError(DataPipeError(SE_CONNECTION_EOF, "test", "gone")); });
    Deliver();
    EXPECT_TRUE(peer->GetDirectTorrentSockets().empty());
    // Every download that waited on it ends.
    for (DirectTorrent_v3* t : {a, b}) {
        EXPECT_EQ(t->GetPeerError(), SE_CONNECTION_EOF);
        EXPECT_TRUE(t->GetConnections().empty());
    }

    DirectTorrent_v3* c = Download("c.txt");
    ASSERT_TRUE(c->ConnectPeer(peer));
    EXPECT_EQ(transfer.opened, 2);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(Logged("Created new DTv3 socket"), 2u);
    // The peer's list starts again at index 0, because the failed socket was removed from it,
    // while the fixture's streams keeps both. The new socket is therefore streams[1] there.
    EXPECT_EQ(peer->GetDirectTorrentSockets().at(0).socket, streams[1].socket);
}

TEST_F(DirectSocketsTest, NoStreamNoDownload) {
    // With no opener the attempt is still counted, so opened is 1 below although no stream exists.
    transfer.open = nullptr;
    DirectTorrent_v3* a = Download("a.txt");
    // Taken before the attempt: a failed ConnectPeer must leave the state as it was, with no
    // connection and no download peer behind.
    const int32_t before = a->GetState();
    EXPECT_FALSE(a->ConnectPeer(peer));
    EXPECT_EQ(transfer.opened, 1);
    EXPECT_TRUE(peer->GetDirectTorrentSockets().empty());
    EXPECT_TRUE(a->GetConnections().empty());
    EXPECT_EQ(a->GetDownloadPeer(), nullptr);
    EXPECT_EQ(a->GetState(), before);
    EXPECT_EQ(Logged("ConnectPeer failed to connect"), 1u);
}

TEST_F(DirectSocketsTest, LoginsGoToTheTransferAndAnAcceptedStreamServesLaterDownloads) {
    // This stream is handed to the peer as an accepted one and does not come from the transfer's
    // opener, which is why opened is still 0 after the download connects.
    std::shared_ptr<DirectTorrent_v3Socket> accepted = NewStream();
    peer->OnDirectTorrentSocketAccepted(accepted);
    EXPECT_EQ(Logged(StrFormat("Accepted DTv3 socket=%p", static_cast<void*>(accepted.get()))), 1u);
    EXPECT_EQ(accepted->GetListener(), peer.get());
    // Each bencoded length must match its text: "5:x.txt", "20:" before the twenty p's, "3:abc".
    // The last "e" closes the dictionary and is not part of the value of s.
    const std::string login = "d1:f5:x.txt1:p20:pppppppppppppppppppp1:s3:abce";
    Feed(0, LoginFrame(login));
    ASSERT_EQ(transfer.requests.size(), 1u);
    EXPECT_EQ(transfer.requests[0].peer, peer.get());
    EXPECT_EQ(transfer.requests[0].file, "x.txt");
    EXPECT_EQ(transfer.requests[0].socket, accepted.get());

    DirectTorrent_v3* a = Download("a.txt");
    ASSERT_TRUE(a->ConnectPeer(peer));
    EXPECT_EQ(transfer.opened, 0);
    EXPECT_EQ(Logged("Using DTv3 socket="), 1u);

    // A detached peer keeps no stream and hands nothing on.
    peer->Detach();
    EXPECT_TRUE(peer->GetDirectTorrentSockets().empty());
    // The same login was passed on before, so an unchanged request count of 1 is due to the
    // detach. The answer after it names a file that a was waiting for, and a still gets no error.
    Feed(0, LoginFrame(login));
    Feed(0, ErrorFor("a.txt"));
    EXPECT_EQ(transfer.requests.size(), 1u);
    EXPECT_EQ(a->GetPeerError(), 0u);
}

}  // namespace sync_peer_direct_sockets_test
