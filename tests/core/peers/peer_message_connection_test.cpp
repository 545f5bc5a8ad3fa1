// A message connection: the form a dictionary takes towards old and new
// remotes, what the reader delivers, refuses and what follows a refusal,
// the length and inflation caps at their bounds, the merge allow-list, the
// packets that arrive before the connection takes its socket, and closing.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncPeer.h"
#include "fs/LineCapture.h"
#include "net/NetTestStream.h"
#include "net/TunnelConnection.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/PeerWireTestChain.h"
#include "util/bencode/benccompress.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace peer_message_connection_test {

using peer_pair_support::LinkedPipe;
using peer_wire_test_chain::WireFeedPipe;
using Socket = PeerMessageConnection::Socket;

// Two version words one apart, on either side of the change from plain to compressed payloads, so
// a boundary that is off by one shows in the write table.
constexpr uint32_t kPlainVersion = 0x01030000;
constexpr uint32_t kCompressingVersion = 0x01030001;

// Keeps the low 32 bits, highest byte first. The explicit length of 4 matters because the word
// usually holds zero bytes, which would end a C string: 16 becomes 00 00 00 10.
std::string Be32(uint64_t n) {
    const char word[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return std::string(word, 4);
}
// The length word counts the payload alone, not its own four bytes.
std::string Packet(const std::string& payload) { return Be32(payload.size()) + payload; }

// A zlib stream of the text at a compression level (header 78 01 at 1,
// 78 9C at the default, 78 DA at 9), compressed a block at a time so that
// large repetitive texts need not exist whole.
std::string Zlib(const std::string& head, uint64_t zeros, const std::string& tail, int level = Z_DEFAULT_COMPRESSION) {
    // Zeroing the stream leaves the allocator hooks null, which makes zlib use its default ones.
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, level), Z_OK);
    std::string out;
    std::vector<uint8_t> block(1 << 16);
    const std::string zeroBlock(1 << 20, '0');
    auto pump = [&](const char* data, size_t n, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs.avail_in = uInt(n);
        // A full output block may mean deflate still has more to give, so it is called again until
        // it leaves room in the block. Only then has it taken all the input, and the next pump may
        // overwrite next_in.
        do {
            zs.next_out = block.data();
            zs.avail_out = uInt(block.size());
            deflate(&zs, flush);
            out.append(reinterpret_cast<const char*>(block.data()), block.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    };
    pump(head.data(), head.size(), Z_NO_FLUSH);
    // The run of '0' characters goes in by pieces of at most 1 MiB taken from one shared block;
    // the last piece is whatever is left.
    for (uint64_t left = zeros; left != 0;) {
        const uint64_t n = std::min<uint64_t>(left, zeroBlock.size());
        pump(zeroBlock.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    // Z_FINISH must come with the last piece and only there: it pushes out what deflate still
    // holds and writes the closing checksum, without which an inflater sees a cut stream.
    pump(tail.data(), tail.size(), Z_FINISH);
    deflateEnd(&zs);
    return out;
}
std::string Zlib(const std::string& text, int level = Z_DEFAULT_COMPRESSION) { return Zlib(text, 0, "", level); }

std::string Inflate(const std::string& stream) {
    // Room for 64 KiB of text, enough for the small messages written here; a longer text would
    // make uncompress fail, and so the expectation. The size goes in as the capacity and comes out
    // as the real length.
    std::string out(1 << 16, '\0');
    uLongf size = out.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                         reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
              Z_OK);
    out.resize(size);
    return out;
}

// A dictionary whose bencoded text is exactly `total` bytes: one key "x"
// holding a string of '0's.
std::string ZlibDictOfSize(uint64_t total) {
    // The fixed characters are "d1:x", ":" and "e", six in all, so total - 6 is too large by the
    // digits of n and the loop steps down. For 100 it tries 94 (102 bytes), 93 (101) and stops at
    // 92 (100). Not every total can be reached: n = 9 gives 16 and n = 10 gives 18, so 17 has no
    // n.
    uint64_t n = total - 6;
    while (4 + std::to_string(n).size() + 1 + n + 1 != total) --n;
    return Zlib("d1:x" + std::to_string(n) + ":", n, "e");
}

std::string Text(const BencEntity& value) {
    ByteVector bytes;
    Bencoding::Serialize(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Records, on the message thread, what reaches the callback: the bencoded
// text of each dictionary ("de" for an empty one; "big <n>" beyond 200
// bytes) and "connected".
class Recorder final : public PeerMessageConnectionCallback {
public:
    // The line is recorded before the hook runs, so a hook that sends an answer or closes the
    // connection can't change what was noted or the order of the lines.
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        std::string text = Text(message);
        if (text.size() > 200) text = "big " + std::to_string(text.size());
        Add(text);
        if (onMessage) onMessage(connection, message);
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override { Add("connected"); }
    // Returns a copy made under the lock, because the test's thread compares the lines while the
    // message thread may still be adding to them.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    // Message thread.
    std::function<void(PeerMessageConnection*, const BencodedDict&)> onMessage;

private:
    void Add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(std::move(line));
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Only the tunnel's pool and message thread are read of it.
class StubTunnel final : public TunnelConnection {
public:
    using TunnelConnection::TunnelConnection;
    void SendPing() override {}
};

// A peer record that holds its connections (as the real one does: the test
// keeps none) and opens streams by handing the factory's pipe to `link`.
class TestPeer final : public SyncPeer {
public:
    // The id counts up from the seed: 1, 2, 3 and so on for seed 1, and 2, 3, 4 for seed 2.
    // Different seeds therefore give different ids, and the same seed gives the same id in every
    // test.
    TestPeer(uint8_t seed, uint32_t version) : version_(version) {
        for (size_t i = 0; i < PeerID::kSize; ++i) id_.bytes[i] = uint8_t(seed + i);
    }
    PeerID GetPeerID() const override { return id_; }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
    uint32_t GetVersion() const override { return version_; }
    // The kind is noted before anything can fail, so kinds counts attempts and not opened streams.
    // A missing tunnel or a null pipe from the factory returns false without calling link, which
    // must be set before an attempt can succeed.
    bool OpenStream(const std::function<DataPipe*(TunnelConnection*)>& factory, int kind) override {
        kinds.push_back(kind);
        if (tunnel == nullptr) return false;
        DataPipe* pipe = factory(tunnel);
        if (pipe == nullptr) return false;
        link(pipe);
        return true;
    }
    // Erasing the entry may destroy the connection, so the pointers kept in closedNotices serve
    // for counting and comparing only and must not be followed. The loop has to stop after the
    // erase, which invalidates its iterator.
    void OnMessageConnectionClosed(PeerMessageConnection* connection) override {
        closedNotices.push_back(connection);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->get() == connection) {
                connections.erase(it);
                break;
            }
        }
    }

    // Not owned: the fixture holds the tunnel, and a test sets this to null to make opening fail.
    TunnelConnection* tunnel = nullptr;
    std::function<void(DataPipe*)> link;
    std::vector<int> kinds;
    std::vector<PeerMessageConnection*> closedNotices;
    std::vector<std::shared_ptr<PeerMessageConnection>> connections;

private:
    PeerID id_;
    uint32_t version_;
};

class PeerMessageConnectionTest : public ::testing::Test {
protected:
    void TearDown() override {
        thread.Run([this] {
            for (TestPeer* peer : {peerA.get(), peerB.get()}) {
                // Close calls back into OnMessageConnectionClosed, which erases from
                // peer->connections. Looping over a copy keeps the iterators valid and each
                // connection alive until its Close has returned.
                std::vector<std::shared_ptr<PeerMessageConnection>> open = peer->connections;
                for (const std::shared_ptr<PeerMessageConnection>& c : open) c->Close();
                peer->connections.clear();
            }
            fed.reset();
            accepted.reset();
            // The allow-list belongs to the class and not to a connection, so a list left
            // installed would decide the connections of later tests.
            PeerMessageConnection::ResetAllowedMergePeersForTesting();
        });
        // The tunnel goes after the connections that were opened through it, and on the message
        // thread like them.
        if (tunnel) thread.Run([this] { tunnel.reset(); });
        // Pipes end on the pool's own time. The fixture's thread and pool may only be destroyed
        // once no pipe and no user of the thread is left.
        EXPECT_TRUE(NetTestWaitFor([this] { return running.pool.pipeCount() == 0; }));
        EXPECT_TRUE(NetTestWaitFor([this] { return thread.users.load() == 0; }));
    }

    // ---- An incoming connection of peer A over a pipe the test feeds.
    void OpenFed(uint32_t version = kCompressingVersion) {
        // Builds the stack from the bottom up: the pipe the test feeds, the socket bound above it,
        // then the connection. The socket is started on the network thread before the connection
        // accepts it on the message thread. The raw feed and fedSocket pointers stay usable only
        // while that stack is alive.
        peerA = std::make_shared<TestPeer>(1, version);
        feed = new WireFeedPipe(&running.pool);
        fedSocket = new Socket(&running.pool, nullptr, &thread);
        fedSocket->BindWithNextMT(feed);
        std::shared_ptr<Socket> socket = std::static_pointer_cast<Socket>(DataPipe::MakeShared(fedSocket));
        running.Run([s = fedSocket] { s->StackInitialized(); });
        thread.Run([&] {
            fed = Make(peerA, &recA, "incoming merge");
            fed->Accept(std::move(socket));
        });
        Settle();
    }
    // What was queued has reached the callback when this returns.
    void Feed(const std::string& bytes, bool oneAtATime = false) {
        running.Run([&] { feed->Feed(bytes, oneAtATime); });
        Settle();
    }
    void Settle() {
        // Work goes back and forth: a packet read on the network thread is handed to the message
        // thread, whose answer goes to the network thread again. Each round waits for both in
        // turn, and the last Settle takes in what the final network step handed over.
        for (int i = 0; i < 3; ++i) {
            thread.Settle();
            running.Run([] {});
        }
        thread.Settle();
    }
    bool FedOpen() {
        bool open = false;
        // The connection is asked on the message thread, where its state changes, and the answer
        // is carried out in a local.
        thread.Run([&] { open = fed->GetSocket() != nullptr; });
        return open;
    }
    uint32_t FedReceived() {
        uint32_t count = 0;
        thread.Run([&] { count = fed->GetReceivedCount(); });
        return count;
    }

    // ---- Peer B connects to peer A over a linked pair; A's side is an
    // accepted socket that starts before A's connection takes it.
    void MakePair(uint32_t version = kCompressingVersion) {
        peerA = std::make_shared<TestPeer>(1, version);
        peerB = std::make_shared<TestPeer>(2, version);
        TunnelConnection::Params params;
        params.pool = &running.pool;
        params.config = &thread;
        tunnel = std::static_pointer_cast<TunnelConnection>(DataPipe::MakeShared(new StubTunnel(params)));
        peerB->tunnel = tunnel.get();
        auto* pipeA = new LinkedPipe(&running.pool, true);
        acceptedSocket = new Socket(&running.pool, nullptr, &thread);
        acceptedSocket->BindWithNextMT(pipeA);
        accepted = std::static_pointer_cast<Socket>(DataPipe::MakeShared(acceptedSocket));
        running.Run([s = acceptedSocket] { s->StackInitialized(); });
        // Runs inside B's Connect, on the message thread. B's socket is bound at once, but joining
        // and starting are queued to the network thread, with the join first so that a started
        // socket already has A's pipe at its other end.
        peerB->link = [this, pipeA](DataPipe* pipe) {
            auto* socket = static_cast<Socket*>(pipe);
            auto* pipeB = new LinkedPipe(&running.pool, true);
            socket->BindWithNextMT(pipeB);
            running.pool.QueueNT([socket, pipeA, pipeB] {
                LinkedPipe::Join(pipeA, pipeB);
                socket->StackInitialized();
            });
        };
    }
    // On the message thread.
    std::shared_ptr<PeerMessageConnection> Make(const std::shared_ptr<TestPeer>& peer, Recorder* callback,
                                                const std::string& name) {
        auto connection = std::make_shared<PeerMessageConnection>(peer, callback, name);
        // The peer record becomes an owner, so a test may drop its own pointer and the connection
        // lives until the record hears that it closed.
        peer->connections.push_back(connection);
        return connection;
    }
    void AcceptAtA() {
        thread.Run([&] {
            fed = Make(peerA, &recA, "incoming merge");
            // Moves the waiting socket away, so this can be called once for each MakePair.
            fed->Accept(std::move(accepted));
        });
        Settle();
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;
    std::shared_ptr<TunnelConnection> tunnel;
    // Both records exist from the start because TearDown walks both, even when a test sets up only
    // A or none.
    std::shared_ptr<TestPeer> peerA = std::make_shared<TestPeer>(1, kCompressingVersion);
    std::shared_ptr<TestPeer> peerB = std::make_shared<TestPeer>(2, kCompressingVersion);
    Recorder recA;
    Recorder recB;
    WireFeedPipe* feed = nullptr;
    Socket* fedSocket = nullptr;
    Socket* acceptedSocket = nullptr;
    std::shared_ptr<Socket> accepted;
    // Core-thread state, touched inside thread.Run only.
    std::shared_ptr<PeerMessageConnection> fed;
};

// ---- Reading

struct ReadRow {
    const char* name;
    std::string stream;
    // A lone "de" can be an empty message or a refusal. The next two fields tell them apart: a
    // message leaves the connection open and counts as received, a refusal closes it and counts
    // nothing.
    std::vector<std::string> expected;
    bool open;
    uint32_t received;
};

std::vector<ReadRow> ReadRows() {
    const std::string dict = "d1:mi1e1:s3:abce";
    return {
        {"plain", Packet(dict), {dict}, true, 1},
        {"compressed", Packet(Zlib(dict)), {dict}, true, 1},
        {"two_in_one_read_in_order", Packet("d1:ai1ee") + Packet(Zlib("d1:bi2ee")), {"d1:ai1ee", "d1:bi2ee"}, true, 2},
        {"bytes_after_the_value_ignored", Packet(dict + "junk"), {dict}, true, 1},
        // The callback decides what an empty message means.
        {"length_zero", Packet(""), {"de"}, true, 1},
        {"empty_dictionary", Packet("de"), {"de"}, true, 1},
        // Only 78 9C marks a compressed payload.
        {"zlib_level_1_is_plain", Packet(Zlib(dict, 1)), {"de"}, false, 0},
        {"zlib_level_9_is_plain", Packet(Zlib(dict, 9)), {"de"}, false, 0},
        {"list", Packet("li1ee"), {"de"}, false, 0},
        {"integer", Packet("i5e"), {"de"}, false, 0},
        {"compressed_list", Packet(Zlib("li1ee")), {"de"}, false, 0},
        {"cut_dictionary", Packet("d1:mi1e"), {"de"}, false, 0},
        {"broken_zlib", Packet(std::string("\x78\x9C\x01\x02\x03", 5)), {"de"}, false, 0},
        // Nothing after a refusal is read.
        {"nothing_after_invalid", Packet("i5e") + Packet(dict), {"de"}, false, 0},
        {"length_above_the_cap", Be32(PeerMessageConnection::kMaxPacketLength + 1) + dict, {"de"}, false, 0},
        {"length_all_ones", Be32(0xFFFFFFFFu), {"de"}, false, 0},
        // At the cap the connection waits for the rest.
        {"length_at_the_cap", Be32(PeerMessageConnection::kMaxPacketLength) + dict, {}, true, 0},
    };
}

class PeerMessageReadTable : public PeerMessageConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerMessageReadTable, DeliversOrEndsAsTheRowSays) {
    const bool oneAtATime = GetParam();
    for (const ReadRow& row : ReadRows()) {
        SCOPED_TRACE(row.name);
        Recorder rows;
        // Every row gets a new connection, since a refusal in one row closes the connection it
        // used.
        OpenFed();
        // The row's own recorder replaces recA before the first byte is fed, so lines of earlier
        // rows can't mix in.
        thread.Run([&] { fed->SetCallback(&rows); });
        Feed(row.stream, oneAtATime);
        EXPECT_EQ(rows.Lines(), row.expected);
        EXPECT_EQ(FedOpen(), row.open);
        EXPECT_EQ(FedReceived(), row.received);
        // The recorder ends with this pass of the loop, so the connection must be closed, which
        // clears its callback, before that. Waiting for the pipes to go lets the next row start
        // with an empty pool.
        thread.Run([&] {
            fed->Close();
            fed.reset();
        });
        EXPECT_TRUE(NetTestWaitFor([this] { return running.pool.pipeCount() == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, PeerMessageReadTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ByteByByte") : std::string("Whole");
                         });

TEST_F(PeerMessageConnectionTest, ALengthWordSplitTwoAndTwoIsOnePacket) {
    OpenFed();
    const std::string packet = Packet("d1:mi7ee");
    // The whole word is 00 00 00 08. Its first half is all zeros, so a reader that acted on it too
    // early could take it for length zero and deliver an empty message.
    Feed(packet.substr(0, 2));
    EXPECT_TRUE(recA.Lines().empty());
    Feed(packet.substr(2));
    EXPECT_EQ(recA.Lines(), std::vector<std::string>{"d1:mi7ee"});
    EXPECT_TRUE(FedOpen());
}

TEST_F(PeerMessageConnectionTest, AnAnnouncedLengthAloneTakesNoMemory) {
    OpenFed();
    Feed(Be32(PeerMessageConnection::kMaxPacketLength) + "d1:m");
    uint64_t held = 0;
    running.Run([&] { held = fedSocket->frameCapacity(); });
    // Eight bytes came in while the length word announced the largest packet. Staying below 1 MiB
    // shows that the buffer grows with the bytes received and not with the announced length.
    EXPECT_LT(held, uint64_t(1) << 20);
    EXPECT_TRUE(FedOpen());
}

// A small stream that inflates past the cap is an invalid packet; one that
// inflates to the cap exactly is a message.
TEST_F(PeerMessageConnectionTest, InflationStopsAtItsCap) {
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    // Cleared so that only a line logged during this test can satisfy the check at the end.
    lines.Clear();
    const std::string atCap = ZlibDictOfSize(kBencMaxInflatedSize);
    const std::string aboveCap = ZlibDictOfSize(kBencMaxInflatedSize + 1);
    // A run of '0's shrinks to less than 1 MiB here, so it is the inflated size and not the
    // packet's length that is put to the test.
    ASSERT_LT(aboveCap.size(), size_t(1) << 20);

    OpenFed();
    // The accepted message has to go first, because the refusal of the second one closes the
    // connection.
    Feed(Packet(atCap));
    EXPECT_EQ(recA.Lines(), std::vector<std::string>{"big " + std::to_string(kBencMaxInflatedSize)});
    EXPECT_TRUE(FedOpen());
    Feed(Packet(aboveCap));
    EXPECT_EQ(recA.Lines().size(), 2u);
    EXPECT_EQ(recA.Lines().back(), "de");
    EXPECT_FALSE(FedOpen());
    EXPECT_TRUE(lines.Saw("received invalid compressed message: 789C"));
}

// ---- Writing

class PeerMessageWriteTable : public PeerMessageConnectionTest, public ::testing::WithParamInterface<uint32_t> {};

// The written packet is the length and the payload in one buffer, plain to
// 1.3.0 and compressed from 1.3.1 on; read back it is the same dictionary.
TEST_P(PeerMessageWriteTable, TheFormFollowsTheRemoteVersion) {
    const uint32_t version = GetParam();
    OpenFed(version);
    BencodedDict message;
    message.InsertString("m", "get_root");
    message.InsertInt("id", 7);
    const std::string text = Text(message);
    thread.Run([&] { fed->SendMessage(message); });
    // SendMessage only hands the packet on; the write reaches the pipe later on another thread, so
    // the test waits for it before counting.
    NetTestWaitFor([&] { return !feed->Writes().empty(); });
    const std::vector<std::string> writes = feed->Writes();
    ASSERT_EQ(writes.size(), 1u);
    const std::string& packet = writes[0];
    ASSERT_GE(packet.size(), 6u);
    EXPECT_EQ(packet.substr(0, 4), Be32(packet.size() - 4));
    const std::string payload = packet.substr(4);
    if (version >= kCompressingVersion) {
        EXPECT_EQ(payload.substr(0, 2), std::string("\x78\x9C", 2));
        EXPECT_EQ(Inflate(payload), text);
    } else {
        EXPECT_EQ(payload, text);
    }
    // The same connection now reads its own packet. The reader tells the form by the payload's
    // first bytes, so both forms come back as the same text whatever the version.
    Feed(packet);
    EXPECT_EQ(recA.Lines(), std::vector<std::string>{text});
}

// The outer values lie well below and above the boundary, so a comparison that matched just one
// exact version would fail.
INSTANTIATE_TEST_SUITE_P(Versions, PeerMessageWriteTable,
                         ::testing::Values(0x01020000u, kPlainVersion, kCompressingVersion, 0x02050000u));

// ---- A conversation

TEST_F(PeerMessageConnectionTest, ARequestAndItsAnswerAcrossAPair) {
    MakePair();
    std::shared_ptr<PeerMessageConnection> outgoing;
    // Set before A has a connection, so no message can arrive while the hook is being assigned. A
    // message without an id, such as the empty one of a failure, gets no answer.
    recA.onMessage = [](PeerMessageConnection* connection, const BencodedDict& message) {
        if (message.Get("id") == nullptr) return;
        BencodedDict answer;
        answer.InsertString("m", "root");
        answer.InsertInt("id", message.GetInt("id"));
        connection->SendMessage(answer);
    };
    bool connected = false;
    thread.Run([&] {
        outgoing = Make(peerB, &recB, "state notify");
        EXPECT_TRUE(outgoing->Connect([&](PeerMessageConnection* connection) {
            connected = true;
            BencodedDict request;
            request.InsertString("m", "get_root");
            request.InsertInt("id", 3);
            // A's connection has not taken its socket yet, so this request waits there until
            // AcceptAtA.
            connection->SendMessage(request);
        }));
    });
    Settle();
    thread.Run([&] {
        EXPECT_TRUE(connected);
        EXPECT_TRUE(outgoing->IsConnected());
        EXPECT_FALSE(outgoing->IsIncoming());
    });
    EXPECT_EQ(peerB->kinds, std::vector<int>{PeerMessageConnection::kTunnelCommand});
    AcceptAtA();
    Settle();
    // The keys come out in sorted order, "id" before "m", although "m" was inserted first.
    EXPECT_EQ(recA.Lines(), std::vector<std::string>{"d2:idi3e1:m8:get_roote"});
    // No "connected" line appears here: the function given to Connect is called in place of
    // OnPeerConnected. With a null function the callback hears it, as the allow-list tests show.
    EXPECT_EQ(recB.Lines(), std::vector<std::string>{"d2:idi3e1:m4:roote"});
    thread.Run([&] {
        EXPECT_TRUE(fed->IsIncoming());
        EXPECT_TRUE(fed->IsConnected());
        outgoing.reset();
    });
}

// What A's socket received before A's connection took it reaches the
// connection in order after Accept.
TEST_F(PeerMessageConnectionTest, PacketsBeforeAcceptFollowItInOrder) {
    MakePair();
    thread.Run([&] {
        std::shared_ptr<PeerMessageConnection> outgoing = Make(peerB, &recB, "outgoing availability sync");
        outgoing->Connect([](PeerMessageConnection* connection) {
            for (int i = 0; i < 3; ++i) {
                BencodedDict message;
                message.InsertInt("n", i);
                connection->SendMessage(message);
            }
        });
    });
    Settle();
    EXPECT_TRUE(recA.Lines().empty());
    AcceptAtA();
    EXPECT_EQ(recA.Lines(), (std::vector<std::string>{"d1:ni0ee", "d1:ni1ee", "d1:ni2ee"}));
    EXPECT_EQ(FedReceived(), 3u);
}

// The folder lets go of the peer while its state notify is still opening
// (the agent stopping): the folder is gone by the time the stream connects,
// so nothing may reach the request's callback any more.
TEST_F(PeerMessageConnectionTest, ARequestOfADetachedPeerNeverReportsItsConnect) {
    MakePair();
    std::weak_ptr<PeerMessageConnection> weak;
    // Connect and Detach share one task on the message thread. The stream's connect is reported on
    // that same thread, so it can't get in between them.
    thread.Run([&] {
        std::shared_ptr<PeerMessageConnection> notify = Make(peerB, &recB, "state notify");
        weak = notify;
        ASSERT_TRUE(notify->Connect(nullptr));
        peerB->stateNotifyConnection = notify;
        peerB->activeRequests.push_back(notify);
        peerB->Detach();
        EXPECT_EQ(notify->GetSocket(), nullptr);
        EXPECT_EQ(notify->GetCallback(), nullptr);
    });
    Settle();
    AcceptAtA();
    EXPECT_TRUE(recB.Lines().empty());
    // The record held three references: the notify pointer, the active request and the connection
    // list. All must have been dropped for the object to be gone.
    thread.Run([&] { EXPECT_TRUE(weak.expired()); });
}

TEST_F(PeerMessageConnectionTest, ConnectFailsWithoutATunnelOrOnAPausedPool) {
    MakePair();
    thread.Run([&] {
        // With no tunnel, OpenStream gives up before it calls the factory, so no pipe is ever
        // made.
        peerB->tunnel = nullptr;
        std::shared_ptr<PeerMessageConnection> c = Make(peerB, &recB, "no tunnel");
        EXPECT_FALSE(c->Connect(nullptr));
        EXPECT_EQ(c->GetSocket(), nullptr);
        c->Close();
    });
    running.pool.Pause();
    thread.Run([&] {
        // The tunnel is put back so that only the paused pool can make this second attempt fail.
        peerB->tunnel = tunnel.get();
        std::shared_ptr<PeerMessageConnection> c = Make(peerB, &recB, "paused");
        EXPECT_FALSE(c->Connect(nullptr));
        EXPECT_EQ(c->GetSocket(), nullptr);
        c->Close();
    });
    running.pool.Resume();
    // Both attempts got as far as OpenStream. The failure is told by Connect's return value alone,
    // so the callback hears nothing, not even the empty message.
    EXPECT_EQ(peerB->kinds.size(), 2u);
    EXPECT_TRUE(recB.Lines().empty());
}

// ---- The allow-list

struct AllowRow {
    const char* name;
    // No list at all lets every peer through, while an installed list with no ids lets none
    // through; the rows "absent" and "empty" hold these two cases apart.
    bool installed;
    std::vector<std::string_view> ids;  // as text; those naming no peer are left out
    bool bAllowed;                      // B's connection to A proceeds
    bool aAllowed;                      // A's incoming from B proceeds
};

class PeerMessageAllowList : public PeerMessageConnectionTest, public ::testing::WithParamInterface<AllowRow> {};

// The ids as peers 1 and 2 of the fixture have them.
const std::string& HexOfPeer(uint8_t seed) {
    // The table below is built during static initialization. Function-local statics are ready at
    // their first use, and they live on, so the string views that the rows keep into them stay
    // valid.
    static const std::string one = TestPeer(1, 0).GetPeerID().ToString();
    static const std::string two = TestPeer(2, 0).GetPeerID().ToString();
    return seed == 1 ? one : two;
}

TEST_P(PeerMessageAllowList, AConnectionToAPeerNotListedFailsOnceConnected) {
    const AllowRow& row = GetParam();
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    lines.Clear();
    MakePair();
    if (row.installed) thread.Run([&] {
        std::vector<PeerID> ids;
        for (std::string_view id : row.ids)
            if (const PeerID parsed = PeerID::FromString(id); parsed.IsSet()) ids.push_back(parsed);
        PeerMessageConnection::SetAllowedMergePeers(std::move(ids));
    });
    std::shared_ptr<PeerMessageConnection> outgoing;
    thread.Run([&] {
        outgoing = Make(peerB, &recB, "state notify");
        // Connect succeeds even for a peer that is not listed. The list is applied once the stream
        // is up, and the refusal then arrives as an empty message.
        EXPECT_TRUE(outgoing->Connect(nullptr));
    });
    Settle();
    AcceptAtA();
    // For "only_a" the list holds id 1: B's connection belongs to the record with id 2 and ends
    // with "de", while A's belongs to id 1 and stays open. An allowed incoming connection reports
    // nothing, so A's lines are empty.
    EXPECT_EQ(recB.Lines(), std::vector<std::string>{row.bAllowed ? "connected" : "de"});
    EXPECT_EQ(recA.Lines(), row.aAllowed ? std::vector<std::string>{} : std::vector<std::string>{"de"});
    thread.Run([&] {
        EXPECT_EQ(outgoing->GetSocket() != nullptr, row.bAllowed);
        EXPECT_EQ(fed->GetSocket() != nullptr, row.aAllowed);
        EXPECT_EQ(peerB->closedNotices.size(), row.bAllowed ? 0u : 1u);
        outgoing.reset();
    });
    if (row.installed) {
        // Builds the expected log text by the same rule as the installed list: ids that don't
        // parse are skipped and the rest joined by ", ". The "empty" row gives "[]".
        std::string listed;
        for (std::string_view id : row.ids) {
            const PeerID parsed = PeerID::FromString(id);
            if (!parsed.IsSet()) continue;
            listed += (listed.empty() ? "" : ", ") + parsed.ToString();
        }
        EXPECT_TRUE(lines.Has("PMC: allow merge to [" + listed + "]"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PeerMessageAllowList,
    ::testing::Values(AllowRow{"absent", false, {}, true, true}, AllowRow{"empty", true, {}, false, false},
                      AllowRow{"both", true, {HexOfPeer(1), HexOfPeer(2)}, true, true},
                      // A's incoming connection is of peer A's record here: its id decides.
                      AllowRow{"only_a", true, {HexOfPeer(1)}, false, true},
                      AllowRow{"only_b_and_unparsable", true, {"", "zz!", HexOfPeer(2)}, true, false}),
    [](const ::testing::TestParamInfo<AllowRow>& info) { return std::string(info.param.name); });

// ---- Closing

// A failure delivers one empty dictionary and closes; the peer record hears
// it once, drops the last owner inside the notice, and a second Close does
// nothing.
TEST_F(PeerMessageConnectionTest, AFailureEndsOnceAndCloseTwiceIsHarmless) {
    OpenFed();
    std::weak_ptr<PeerMessageConnection> weak;
    thread.Run([&] {
        weak = fed;
        // Leaves the peer record as the only owner, so its erase during the close notice is what
        // frees the connection.
        fed.reset();
    });
    running.Run([&] { feed->RaiseError(DataPipeError(SE_CONNECTION_EOF)); });
    Settle();
    EXPECT_EQ(recA.Lines(), std::vector<std::string>{"de"});
    EXPECT_EQ(peerA->closedNotices.size(), 1u);
    thread.Run([&] { EXPECT_TRUE(weak.expired()); });

    // This makes a new peer record whose notices start at none, but recA keeps its line from the
    // failure above.
    OpenFed();
    thread.Run([&] {
        PeerMessageConnection* raw = fed.get();
        fed->Close();
        EXPECT_EQ(fed->GetCallback(), nullptr);
        EXPECT_FALSE(fed->IsConnected());
        // The fixture's pointer keeps the object alive here, as the first Close already made the
        // peer record drop its own.
        fed->Close();
        EXPECT_EQ(peerA->closedNotices, std::vector<PeerMessageConnection*>{raw});
    });
    // Still the one line of the earlier failure: closing from this side sends the callback no
    // empty message.
    EXPECT_EQ(recA.Lines().size(), 1u);
}

}  // namespace peer_message_connection_test
