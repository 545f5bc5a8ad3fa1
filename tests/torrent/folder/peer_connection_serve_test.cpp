// The upload side of a peer connection: the remote's requests checked,
// queued and handed to the sync peer's request issuer, small ones after the
// burst, cancels that match exactly, the queue limit, and the answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/RealFolderFixture.h"
#include "errors/SyncErrors.h"
#include "torrent/RequestIssuer.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "torrent/folder/AcceptedConnectionFixture.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/PeerWireTestChain.h"
#include "torrent/folder/RealFolderTorrentFixture.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentLoginRequisites.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/bencode/bencserial.h"

namespace peer_connection_serve_test {

using peer_wire_test_chain::Be32;
using peer_wire_test_chain::Frame;

// Feeds raw wire frames into an accepted connection and checks both what it writes back and what
// its request issuer counts. The first fixture uses an entry without real data behind it, so its
// tests look at queueing, runs, cancels and rejects. The second writes a real file and also checks
// the bytes sent. In both, Open logs a remote in and notes how many writes the opening took, and
// the parsers then read the messages after that point. Connection and issuer state is read on the
// thread the connection lives on.
constexpr uint32_t kPiece = 65536;
constexpr uint32_t kPieces = 4;
// 4 * 65536 - 100 = 262044 bytes, so the last piece holds 65436 bytes and has an end of its own to
// test against.
constexpr uint64_t kFileSize = uint64_t{kPieces} * kPiece - 100;
constexpr uint32_t kLastPieceSize = kPiece - 100;
constexpr uint32_t kNewRemote = 0x04000000;
// A quarter of a piece: the blocks of a full piece begin at 0, 16384, 32768 and 49152.
constexpr uint32_t kBlock = 16384;

std::string Triple(uint32_t index, uint32_t begin, uint32_t length) {
    return Be32(index) + Be32(begin) + Be32(length);
}
std::string Request(uint32_t index, uint32_t begin, uint32_t length) {
    return Frame(PeerConnData::QS_REQUEST, Triple(index, begin, length));
}
std::string Cancel(uint32_t index, uint32_t begin, uint32_t length) {
    return Frame(PeerConnData::QS_CANCEL, Triple(index, begin, length));
}

uint32_t ReadBe32(const std::string& s, size_t at) {
    // Each char goes through uint8_t first, since a signed char of 0x80 or more would otherwise
    // spread its sign bit over the higher bytes. The caller makes sure that four bytes are there
    // from at on.
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint32_t(uint8_t(s[at + 3]));
}

// One message this side wrote after its opening ones.
struct Sent {
    uint8_t id;
    uint32_t index;
    uint32_t begin;
    // QS_REJECT: the length field; QS_PIECE: the block's size.
    uint32_t length;
    // Filled for QS_PIECE only, and empty for other messages.
    std::string block;
};

// The file's bytes: each byte tells its offset.
char ByteAt(uint64_t offset) { return char((offset * 7 + offset / 251) & 0xFF); }

// Drives the connection through a message thread whose posted work runs when the test says so.
// That lets a test look at the state between a request's arrival and the posted task that starts
// it.
class ServeTest : public accepted_connection_fixture::AcceptedConnectionFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        lines.Clear();
        entry = folder.AddFile("file.bin", kFileSize, kPieces, true);
        folder.transfer.controller = folder.f.fc;
        torrent = accepted_connection_fixture::Registered(controller, folder, entry);
        ASSERT_EQ(torrent->GetState(), BaseTorrentFile::SEED);
        ASSERT_EQ(torrent->GetPieceLength(), kPiece);
        Cycle();
    }
    // A logged-in connection for a remote of version.
    void Open(uint32_t version = kNewRemote) {
        peer = peer_pair_support::MakeVersionPeer(7, version);
        Accept();
        Feed(Login(Keys(version)));
        // One attached connection shows that the login was accepted, and, in tests that reopen for
        // each row, that the row before left none behind.
        ASSERT_EQ(torrent->GetAttachedCount(), 1u);
        // The count of writes so far becomes the index from which ParseSent reads, so opening
        // messages never show up as answers.
        opening = Writes(3).size();
        thread.Run([this] { issuer = connection->GetRequestIssuer(); });
        ASSERT_NE(issuer, nullptr);
    }
    // The test's shared pointer would otherwise keep the issuer alive past the connection it came
    // from.
    void ReleaseOnClose() override { issuer.reset(); }
    // The core thread's posted work (the serve task, sent reports), run where
    // the connection lives.
    void RunPosted() {
        thread.Run([this] { Cycle(); });
        thread.Settle();
    }
    // What this side sent after its opening messages, as messages, once
    // expected of them have reached the pipe (or a while has passed).
    std::vector<Sent> SentSince(size_t expected = 0) {
        std::vector<Sent> out;
        // With expected 0 the condition holds at the first look, so a test that expects silence
        // must have run the posted work before. When the time runs out, the shorter list is
        // returned and the caller's size check fails.
        NetTestWaitFor(
            [&] {
                out = ParseSent();
                return out.size() >= expected;
            },
            std::chrono::seconds(5));
        return out;
    }
    std::vector<Sent> ParseSent() {
        const std::vector<std::string> writes = Writes(opening);
        std::string stream;
        // Writes are joined before parsing because a message need not match a write: one may hold
        // several messages or only a part of one.
        for (size_t i = opening; i < writes.size(); ++i) stream += writes[i];
        std::vector<Sent> out;
        size_t at = 0;
        // A frame is a 4-byte length n, then n bytes that begin with the id. Five bytes are the
        // least that give both length and id.
        while (at + 5 <= stream.size()) {
            const uint32_t n = ReadBe32(stream, at);
            // The tail of the stream may be a message still on its way. It is left alone, and the
            // next poll parses the whole stream again from the start.
            if (at + 4 + n > stream.size()) break;
            Sent m{uint8_t(stream[at + 4]), 0, 0, 0, {}};
            // n counts the id too: 1 + 4 + 4 = 9 bytes hold index and begin, and a length field
            // makes it 13. Shorter messages keep zeros in these fields.
            if (n >= 9) {
                m.index = ReadBe32(stream, at + 5);
                m.begin = ReadBe32(stream, at + 9);
            }
            if (m.id == PeerConnData::QS_PIECE) {
                // The block starts after 4 + 1 + 4 + 4 = 13 bytes and has n - 9 of them. A
                // 16384-byte block comes with n = 16393.
                m.block = stream.substr(at + 13, n - 9);
                m.length = uint32_t(m.block.size());
            } else if (n >= 13) {
                m.length = ReadBe32(stream, at + 13);
            }
            out.push_back(m);
            at += 4 + n;
        }
        return out;
    }
    // Whether a line so far contains the text (the lines are kept).
    bool Logged(const std::string& text) { return lines.Contains(text); }
    uint64_t Outstanding() {
        uint64_t value = 0;
        // The lambda writes to a local by reference, so this relies on Run returning only after
        // the lambda has finished. The other getters here work the same way.
        thread.Run([&] { value = issuer->GetOutstanding(); });
        return value;
    }
    size_t Unstarted() {
        size_t value = 0;
        thread.Run([&] { value = connection->GetUnstartedRequestCount(); });
        return value;
    }
    size_t QueuedRequests() {
        size_t value = 0;
        thread.Run([&] { value = connection->GetQueuedRequestCount(); });
        return value;
    }
    bool Attached() {
        bool value = false;
        thread.Run([&] { value = connection->GetTorrentFile() != nullptr; });
        return value;
    }

    std::shared_ptr<RequestIssuer> issuer;
    size_t opening = 0;
};

// Each row breaks one bound by as little as it can. A block at 65536 - 16384 + 1 = 49153 ends at
// 65537, one past a full piece. Three bytes from 65434 end at 65437, one past the last piece's
// 65436, though they would fit in any other piece.
TEST_F(ServeTest, InvalidRequestsEndTheConnection) {
    struct Row {
        const char* what;
        uint32_t index, begin, length;
    };
    const Row rows[] = {
        {"length 0", 1, 0, 0},
        {"index past the last piece", kPieces, 0, kBlock},
        {"longer than 128 MiB", 1, 0, 134217729},
        {"begin past the piece", 1, kPiece, 1},
        {"end past the piece", 1, kPiece - kBlock + 1, kBlock},
        {"end past the short last piece", kPieces - 1, kLastPieceSize - 2, 3},
    };
    for (const Row& r : rows) {
        lines.Clear();
        // Every row needs a new connection, as the invalid request ends the one it came on.
        Open();
        Feed(Request(r.index, r.begin, r.length));
        // Comparing the whole list means exactly one disconnect with this reason. The lines were
        // cleared at the top of the loop, so earlier rows don't count.
        EXPECT_EQ(peer_pair_support::DisconnectReasons(lines), std::vector<std::string>{"Invalid QS_REQUEST"})
            << r.what;
        Close();
    }
}

TEST_F(ServeTest, FinalBlockStartsAtOnceAndAMiddleBlockAfterTheBurst) {
    Open();
    // Begins at 65436 - 3 = 65433 and so ends exactly with the file. It is started while the
    // request is being handled, before any posted task runs.
    Feed(Request(kPieces - 1, kLastPieceSize - 3, 3));
    EXPECT_EQ(Outstanding(), 3u) << "the last 3 bytes of the file are read at once";
    EXPECT_EQ(Unstarted(), 0u);
    Feed(Request(1, kBlock, kBlock));
    EXPECT_EQ(Outstanding(), 3u) << "a middle block waits for the posted task";
    EXPECT_EQ(Unstarted(), 1u);
    // The queue counts started and unstarted requests alike: the 3-byte one being read and the
    // middle block still waiting.
    EXPECT_EQ(QueuedRequests(), 2u);
    RunPosted();
    EXPECT_EQ(Unstarted(), 0u);
    EXPECT_TRUE(Attached());
}

// Holds the issuer's window full, so that the test gives the connection
// its turns itself.
class WindowFiller final : public RequestSource {
public:
    // One turn claims the whole window and kIdle says there is nothing more to start. The
    // connection's requests then stay unstarted until the test calls IssueNext or removes the
    // filler.
    Issued IssueNext() override { return {RequestIssuer::kMaxWindow, kIdle}; }
};

// A run starts at the oldest request and grows forward through whichever queued request begins
// where it ends, by offset in the file. In the gap row it goes from 0 to 16384, takes the 100
// bytes there and stops at 16484, as the next block begins at 32768. In the last row the block at
// 0 lies before the oldest one, so it takes a second turn.
TEST_F(ServeTest, AdjacentRequestsAreReadAsOneRun) {
    struct Block {
        uint32_t index, begin, length;
    };
    struct Row {
        const char* what;
        std::vector<Block> requests;
        // Bytes each turn starts; the last turn leaves nothing to start.
        std::vector<uint64_t> turns;
    };
    const Row rows[] = {
        {"four adjacent blocks, the rest out of order",
         {{1, 0, kBlock}, {1, 3 * kBlock, kBlock}, {1, 2 * kBlock, kBlock}, {1, kBlock, kBlock}},
         {4 * kBlock}},
        {"across a piece boundary", {{0, 3 * kBlock, kBlock}, {1, 0, kBlock}}, {2 * kBlock}},
        {"a gap ends the run", {{2, 0, kBlock}, {2, 2 * kBlock, kBlock}, {2, kBlock, 100}}, {kBlock + 100, kBlock}},
        {"the oldest starts the run", {{1, kBlock, kBlock}, {1, 0, kBlock}}, {kBlock, kBlock}},
    };
    for (const Row& r : rows) {
        Open();
        WindowFiller filler;
        // The filler has to be in place before the requests arrive, or RunPosted would start them
        // and leave the turns below nothing to issue.
        thread.Run([&] { issuer->AddSource(&filler); });
        std::string burst;
        for (const Block& b : r.requests) burst += Request(b.index, b.begin, b.length);
        Feed(burst);
        RunPosted();
        thread.Run([&] {
            for (size_t i = 0; i < r.turns.size(); ++i) {
                const RequestSource::Issued issued = connection->IssueNext();
                EXPECT_EQ(issued.bytes, r.turns[i]) << r.what << " turn " << i;
                // kIdle must come with the last turn and not before: an early one would claim that
                // nothing is left while requests still wait.
                EXPECT_EQ((issued.flags & RequestSource::kIdle) != 0, i + 1 == r.turns.size()) << r.what << " turn " << i;
            }
            EXPECT_EQ(connection->GetUnstartedRequestCount(), 0u) << r.what;
            // The issuer was given the address of a local, so the filler must be taken out before
            // this pass of the loop ends.
            issuer->RemoveSource(&filler);
        });
        Close();
    }
}

// The rows vary offset and length within piece 1. A cancel that matches in only one of them must
// leave the request to be served.
TEST_F(ServeTest, CancelRemovesOnlyAnExactMatch) {
    struct Row {
        const char* what;
        uint32_t begin, length;
        bool cancelled;
    };
    const Row rows[] = {
        {"same offset and length", kBlock, kBlock, true},
        {"same offset, shorter", kBlock, kBlock / 2, false},
        {"same offset, longer", kBlock, 2 * kBlock, false},
        {"other offset", 2 * kBlock, kBlock, false},
    };
    for (const Row& r : rows) {
        lines.Clear();
        Open();
        // Both messages go in as one feed, so the cancel is handled before the posted task can
        // start the read. The block is a middle one, which isn't started on arrival.
        Feed(Request(1, kBlock, kBlock) + Cancel(1, r.begin, r.length));
        RunPosted();
        const std::vector<Sent> sent = SentSince(r.cancelled ? 1 : 0);
        if (r.cancelled) {
            // The line reads piece:begin->length, here the block of 16384 bytes at 16384.
            EXPECT_TRUE(Logged("Got Cancel: 1:16384->16384")) << r.what;
            ASSERT_EQ(sent.size(), 1u) << r.what;
            EXPECT_EQ(sent[0].id, PeerConnData::QS_REJECT) << r.what;
            EXPECT_EQ(sent[0].begin, kBlock) << r.what;
            EXPECT_EQ(sent[0].length, kBlock) << r.what;
            EXPECT_TRUE(Logged("Wont send piece 1, request was cancelled")) << r.what;
            EXPECT_EQ(Outstanding(), 0u) << r.what;
            EXPECT_EQ(QueuedRequests(), 0u) << r.what;
        } else {
            EXPECT_TRUE(Logged("Got Cancel Unrequested")) << r.what;
            EXPECT_TRUE(sent.empty()) << r.what;
            EXPECT_FALSE(Logged("Wont send piece")) << r.what;
            // The real request is still served.
            EXPECT_EQ(Outstanding(), kBlock) << r.what;
            EXPECT_EQ(QueuedRequests(), 1u) << r.what;
        }
        EXPECT_TRUE(Attached()) << r.what;
        Close();
    }
}

TEST_F(ServeTest, RequestBeyondTheQueueLimitIsRejected) {
    Open();
    std::string burst;
    // The <= sends one request more than the limit: begins 0 to 1023 fill the queue and the one at
    // 1024 is turned away. They are single bytes of piece 0, so none touches the end of the file
    // and starts early.
    for (uint32_t i = 0; i <= PeerConnection::kMaxQueuedRequests; ++i) burst += Request(0, i, 1);
    Feed(burst);
    EXPECT_EQ(QueuedRequests(), PeerConnection::kMaxQueuedRequests);
    thread.Run([&] { EXPECT_EQ(connection->GetRejectedCount(), 1u); });
    EXPECT_TRUE(Logged("Too many requests: 1024, rejecting 0:1024->1"));
    EXPECT_TRUE(Logged("Rejecting 0:1024->1"));
    const std::vector<Sent> sent = SentSince(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, PeerConnData::QS_REJECT);
    EXPECT_EQ(sent[0].begin, 1024u);
    // Going over the limit costs the remote only that request, while an invalid request costs it
    // the connection.
    EXPECT_TRUE(Attached());
}

TEST_F(ServeTest, DisconnectDropsQueuedRequestsAndLeavesTheIssuer) {
    Open();
    Feed(Request(2, 0, kBlock) + Request(2, kBlock, kBlock));
    RunPosted();
    ASSERT_EQ(Outstanding(), 2u * kBlock);
    // Everything is checked in the same turn as the disconnect, so the queue, the registration and
    // the window must be given up by Disconnect itself and not by later work.
    thread.Run([&] {
        connection->Disconnect("test end");
        EXPECT_EQ(connection->GetQueuedRequestCount(), 0u);
        EXPECT_FALSE(issuer->IsRegistered(connection.get()));
        EXPECT_EQ(issuer->GetOutstanding(), 0u) << "the reads in flight no longer hold the window";
    });
}

// ---- The answers, read from a real folder on the core's disk pool. They
// need the torrent's reads (ReadChunks), which deliver nothing until they
// exist.

class ServeRealFolderTest : public real_folder_torrent::RealFolderTorrentFixture {
protected:
    void SetUp() override {
        RealFolderFixture::SetUp();
        lines.Clear();
        std::string data(kFileSize, '\0');
        for (uint64_t i = 0; i < kFileSize; ++i) data[i] = ByteAt(i);
        // The file is on disk before the folder starts, so the initial scan is what finds it.
        Write(Full("file.bin"), data);
        Start([](TransferSettings& settings) {
            // The wait below ends only when the entry has a hash, so hashing must not be put off.
            settings.Set<bool>(tsid::lazy_indexing, false);
            settings.Set<int>(tsid::torrent_min_piece_size, int(kPiece));
        });
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            if (!fc_->IsInitialized() || !fc_->Watch().IsRunning() || fc_->IsInitialScanPending() || !fc_->IsIdle())
                return false;
            const SyncFileEntry* e = fc_->FindEntryByRelativePath("file.bin");
            return e != nullptr && e->ExistsOnDisk(true) && !e->HasNoHash();
        }));
        Locked([&] {
            entry = fc_->FindEntryByRelativePath("file.bin");
            const SyncFilesController::TorrentLoad load = fc_->Torrents().Load(*entry, BaseTorrentFile::kTorrentFile);
            ASSERT_NE(load.torrent, nullptr);
            torrent = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
            // Keeps a reference for the length of the test, and TearDown hands the torrent to
            // UnloadTorrents.
            torrent->AddRef();
        });
        ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return torrent->GetState() == BaseTorrentFile::SEED; }); }));
        ASSERT_EQ(Locked([&] { return torrent->GetPieceLength(); }), kPiece);
    }
    void TearDown() override {
        OnCore([this] {
            // The connection is null if Open never ran, and has no torrent if the test already
            // disconnected it.
            if (connection && connection->GetTorrentFile() != nullptr) connection->Disconnect("test end");
            connection.reset();
            socket.reset();
            issuer.reset();
        });
        // Pipes close on the pool's side after their owners let go, so their end is awaited before
        // the torrent and the folder go away.
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
        UnloadTorrents({torrent});
        RealFolderFixture::TearDown();
    }
    void Open() {
        feed = new peer_wire_test_chain::WireFeedPipe(&running.pool);
        auto* raw = new PeerConnectionSocket(&running.pool, nullptr, true, nullptr);
        raw->BindWithNextMT(feed);
        socket = std::static_pointer_cast<PeerConnectionSocket>(DataPipe::MakeShared(raw));
        std::string keys;
        OnCore([&] {
            BencodedDict dict;
            TorrentLoginRequisites::FromEntry(*entry, kNewRemote, *fc_->GetShareContext()).ToDict(dict);
            Memory::ArenaSpan span = Bencoding::SerializeReserved(dict, 64, 0);
            // Drops the dictionary's leading d and closing e, leaving bare key-value pairs to
            // splice into the login below after the f key. They are copied out before the span is
            // reset.
            keys.assign(reinterpret_cast<const char*>(span.data) + 1, span.length - 2);
            span.Reset();
            connection = std::make_shared<PeerConnection>(fc_->GetSettings(), transfer_.get());
            connection->AcceptIncoming(peer_pair_support::MakeVersionPeer(7, kNewRemote), socket);
        });
        NetTestWaitFor([this] { return socket->state() != DataPipe::kInitial; });
        Feed(peer_wire_test_chain::LoginFrame("d1:f8:file.bin" + keys + "e"));
        NetTestWaitFor([&] { return feed->Writes().size() >= 3; }, std::chrono::seconds(5));
        opening = 3;
        OnCore([&] { issuer = connection->GetRequestIssuer(); });
    }
    void Feed(const std::string& bytes) {
        running.Run([&] { feed->Feed(bytes, false); });
        OnCore([] {});
    }
    // The messages after the opening ones, once expected of them arrived.
    std::vector<Sent> WaitSent(size_t expected) {
        std::vector<Sent> out;
        WaitTicking([&] {
            running.Run([] {});
            // Each poll parses all writes from the opening on, so messages found by the last poll
            // must be dropped or they would appear twice.
            out.clear();
            const std::vector<std::string> writes = feed->Writes();
            std::string stream;
            for (size_t i = opening; i < writes.size(); ++i) stream += writes[i];
            size_t at = 0;
            while (at + 5 <= stream.size()) {
                const uint32_t n = ReadBe32(stream, at);
                if (at + 4 + n > stream.size()) break;
                Sent m{uint8_t(stream[at + 4]), ReadBe32(stream, at + 5), ReadBe32(stream, at + 9), 0, {}};
                if (m.id == PeerConnData::QS_PIECE) {
                    m.block = stream.substr(at + 13, n - 9);
                    m.length = uint32_t(m.block.size());
                } else {
                    m.length = ReadBe32(stream, at + 13);
                }
                out.push_back(m);
                at += 4 + n;
            }
            return out.size() >= expected;
        });
        return out;
    }
    bool Logged(const std::string& text) { return lines.Contains(text); }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    NetTestRunningPool running;
    SyncFileEntry* entry = nullptr;
    TorrentFile* torrent = nullptr;
    peer_wire_test_chain::WireFeedPipe* feed = nullptr;
    std::shared_ptr<PeerConnectionSocket> socket;
    std::shared_ptr<PeerConnection> connection;
    std::shared_ptr<RequestIssuer> issuer;
    size_t opening = 0;
};

TEST_F(ServeRealFolderTest, AdjacentBlocksAreAnsweredInAscendingOrder) {
    Open();
    {
        // One burst: the core thread takes none of them before all four are
        // in, else the oldest left alone would be read on its own.
        CoreLockGuard lock;
        // Feeds the pipe directly, since the Feed helper ends with a turn on the core thread,
        // which can't take the burst while this thread holds the core lock.
        running.Run([&] {
            feed->Feed(Request(1, 0, kBlock) + Request(1, 3 * kBlock, kBlock) + Request(1, 2 * kBlock, kBlock) +
                           Request(1, kBlock, kBlock),
                       false);
        });
    }
    // Comes after the scope that held the lock, so the core thread is free to take the four
    // requests.
    OnCore([] {});
    const std::vector<Sent> sent = WaitSent(4);
    ASSERT_EQ(sent.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i].id, PeerConnData::QS_PIECE) << i;
        EXPECT_EQ(sent[i].index, 1u) << i;
        EXPECT_EQ(sent[i].begin, i * kBlock) << i;
        ASSERT_EQ(sent[i].block.size(), kBlock) << i;
        // Looks at offsets 0, 4099, 8198 and 12297 of each block. The four blocks begin with the
        // byte values 5, 70, 135 and 200, so a block sent under another's offset fails at its
        // first byte.
        for (uint32_t k = 0; k < kBlock; k += 4099) EXPECT_EQ(sent[i].block[k], ByteAt(kPiece + i * kBlock + k)) << i;
    }
    EXPECT_TRUE(Logged("Sending Piece 1:0->16384"));
    // Every byte went out: the issuer is back to nothing committed.
    EXPECT_TRUE(WaitTicking([&] {
        uint64_t committed = 1;
        OnCore([&] { committed = issuer->GetOutstanding() + issuer->GetQueued(); });
        return committed == 0;
    }));
    OnCore([&] {
        EXPECT_EQ(connection->GetQueuedRequestCount(), 0u);
        EXPECT_EQ(torrent->GetUploadedBytes(), 4u * kBlock);
    });
}

// A tunnel switch or the remote's close ends the connection while a read of
// its requests is on the disk: the read's completion finds the connection
// without its torrent and lets the requests go as cancelled ones.
TEST_F(ServeRealFolderTest, ReadThatEndsAfterTheDisconnectSendsNothing) {
    Open();
    WindowFiller filler;
    OnCore([&] { issuer->AddSource(&filler); });
    Feed(Request(1, 0, kBlock) + Request(1, kBlock, kBlock));
    // Both requests must be queued and still unstarted, so that the single IssueNext below takes
    // them as one run of 32768 bytes.
    ASSERT_TRUE(WaitTicking([&] {
        bool waiting = false;
        OnCore([&] { waiting = connection->GetUnstartedRequestCount() == 2 && issuer->IsRegistered(connection.get()); });
        return waiting;
    }));
    OnCore([&] {
        // Both steps in one turn of the core thread: the read cannot end between them.
        EXPECT_EQ(connection->IssueNext().bytes, 2u * kBlock);
        connection->Disconnect("switching tunnels", SE_NET_GOT_BETTER_TUNNEL);
        // Takes the filler's claim off the window too, without which the last check could not find
        // 0 outstanding.
        issuer->RemoveSource(&filler);
    });
    // This line marks that the read's completion has run. Checking the writes sooner would pass
    // even if an answer were still to come.
    EXPECT_TRUE(WaitTicking([&] { return Logged("Wont send piece 1, request was cancelled"); }));
    // An empty turn on the pool lets a write already handed to it reach the pipe before the count
    // is taken.
    running.Run([] {});
    EXPECT_EQ(feed->Writes().size(), opening) << "nothing is written after the opening messages";
    OnCore([&] {
        EXPECT_EQ(torrent->GetUploadedBytes(), 0u);
        EXPECT_EQ(issuer->GetOutstanding(), 0u);
    });
}

}  // namespace peer_connection_serve_test

