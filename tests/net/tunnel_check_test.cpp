/*
 * Exercises the check connection two peers run before a tunnel: its length-prefixed bencoded
 * handshake, the bytes kept behind it, its error replies and the life of accepted checks. One
 * fixture puts a feeder where the socket would be: tests push bytes in with Feed, run the posted
 * callbacks by hand and read the replies from the feeder's writes after a pool turn. The other
 * joins two pools with threads of their own over loopback while the test thread pumps the core. In
 * both, a recorder turns callbacks into text lines that are compared as whole lists, so order and
 * surplus calls count. Both teardowns release the pipes first and then wait for the pools to
 * empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MsgSockTestChain.h"
#include "TcpTestPipes.h"
#include "TunnelCheckTestSupport.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/LineCapture.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/TunnelCheckConnection.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/CachedClock.h"
#include "util/time/MonotonicClock.h"

namespace tunnel_check_test {

using testsupport::CountingPeer;

// A handshake frame: the length, four bytes big-endian, then the body.
std::string Frame(const std::string& body) {
    // The 11-byte body "d1:m4:pinge" gets the length bytes 00 00 00 0B. The length counts the body
    // alone, not its own four bytes.
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + body;
}

// A bencoded dictionary of exactly size bytes ("d1:x<len>:<filler>e").
std::string DictOfSize(size_t size) {
    // Six bytes are fixed ("d1:x", ":" and "e"), and the rest is the filler and the digits of its
    // length, so the digit count has to be found by trial. For 10240 the first four tries leave a
    // five-digit filler length that does not match; with five digits the filler is 10229 and it
    // fits.
    for (size_t digits = 1; digits < 7; ++digits) {
        // A size too small for the guess wraps around to a huge number, whose digit count never
        // matches, so such a guess is passed over.
        const size_t filler = size - 6 - digits;
        if (std::to_string(filler).size() == digits)
            return "d1:x" + std::to_string(filler) + ":" + std::string(filler, 'f') + "e";
    }
    // Some sizes cannot be built: for 17, one digit leaves a filler of 10 and two digits leave 9,
    // and neither matches. The caller then gets an empty string, so a test that relies on an exact
    // size should check it.
    return std::string();
}

std::string Encode(const BencodedDict& dict) {
    ByteVector bytes;
    Bencoding::Serialize(bytes, dict);
    return std::string(bytes.begin(), bytes.end());
}

bool HasLineWith(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Lines "connected", "packet <m>" (the dictionary's "m", or "{}" for an
// empty one), "failed <code>", "extra"; an optional reaction to packets.
class Recorder : public TunnelCheckConnectionCallback {
public:
    void OnTunnelCheckExtraData(TunnelCheckConnection&) override { Add("extra"); }
    void OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) override {
        {
            // The inner scope releases the lock before Add, which takes the same non-recursive
            // mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> hold(lock_);
            packets.push_back(packet);
        }
        // The packet is stored before its event, so a test that has seen the "packet" line finds
        // the dictionary in packets.
        Add(packet.Get("m") != nullptr ? "packet " + packet.GetStringCopy("m") : std::string("packet {}"));
        // The reaction runs with no lock held, so it may send on the check or close it, even if
        // that leads to another recorded event.
        if (onPacket) onPacket(check, packet);
    }
    void OnTunnelCheckConnected(TunnelCheckConnection& check) override {
        Add("connected");
        if (onConnected) onConnected(check);
    }
    void OnTunnelCheckFailed(TunnelCheckConnection& check) override {
        Add("failed " + std::to_string(check.error().code()));
    }

    // Returns a copy made under the lock, so a waiting test can compare it while other threads go
    // on adding events.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }

    // Both reactions are read without the lock, so a test sets them before it starts the
    // connection.
    std::function<void(TunnelCheckConnection&, const BencodedDict&)> onPacket;
    std::function<void(TunnelCheckConnection&)> onConnected;
    std::vector<BencodedDict> packets;

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back(std::move(event));
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

// ---- Framing, driven by hand: the test thread is both the pool's network
// thread and the message thread.

const PeerID kRemote = CountingPeer(0x70);

// One check on top of a feeder, brought to the connected state by its constructor. The two plain
// pointers are for reaching into the stack; held is the shared reference that keeps the check, and
// dropping the Chain gives it up.
struct Chain {
    Chain(ConnectionPool& pool, HandRunMsgThread& thread, TunnelCheckConnectionCallback* callback,
          bool incoming = false, std::shared_ptr<TransferSettings> settings = nullptr)
        : feeder(new MsgSockTestFeeder(&pool)),
          check(new TunnelCheckConnection(&pool, incoming, kRemote, std::move(settings), callback, PeerID(),
                                          &thread)) {
        // The order matters: the check gets its lower pipe and its shared owner before it is told
        // the stack is complete, and the connected state is reported last. That report is what
        // gives the "connected" event at the head of the tests' lists.
        check->BindWithNext(feeder);
        held = DataPipe::MakeShared(check);
        check->StackInitialized();
        feeder->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    }
    MsgSockTestFeeder* feeder;
    TunnelCheckConnection* check;
    std::shared_ptr<DataPipe> held;
};

// No thread is started here. A test calls thread.RunAll to deliver callbacks and pool.RunOnce to
// get queued writes out to the feeder, so nothing happens between those calls.
class TunnelCheckFramingTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Dropping the chains only begins the release; the pipes leave the pool over later turns
        // of the pool and the message thread. The limit of 20 turns makes a pipe that stays behind
        // a failed expectation rather than an endless loop.
        chains.clear();
        for (int i = 0; i < 20 && pool.pipeCount() != 0; ++i) {
            pool.RunOnce();
            thread.RunAll();
        }
        EXPECT_EQ(pool.pipeCount(), 0);
    }
    // Each Chain sits behind its own unique_ptr, so the returned reference stays valid when a
    // later Make lets the vector grow. The chain lives until chains is cleared, which a loop
    // without a clear leaves to TearDown.
    Chain& Make(TunnelCheckConnectionCallback* callback, bool incoming = false,
                std::shared_ptr<TransferSettings> settings = nullptr) {
        chains.push_back(std::make_unique<Chain>(pool, thread, callback, incoming, std::move(settings)));
        return *chains.back();
    }
    // The frames the check wrote, as (body) texts.
    static std::vector<std::string> Written(const Chain& chain) {
        // The writes are joined first because a write need not match a frame: one frame may be
        // spread over several writes, or several may share one.
        std::string stream;
        for (const auto& w : chain.feeder->writes) stream.append(w.begin(), w.end());
        std::vector<std::string> bodies;
        while (stream.size() >= 4) {
            // Each byte goes through uint8_t first, since a plain char may be signed and a value
            // from 0x80 up would spread ones over the higher bits. The bytes 00 00 01 02 give 258.
            const uint32_t n = uint32_t(uint8_t(stream[0])) << 24 | uint32_t(uint8_t(stream[1])) << 16 |
                               uint32_t(uint8_t(stream[2])) << 8 | uint32_t(uint8_t(stream[3]));
            // An incomplete frame is left in the stream, where the check for an empty rest reports
            // it.
            if (stream.size() < 4 + n) break;
            bodies.push_back(stream.substr(4, n));
            stream.erase(0, 4 + n);
        }
        EXPECT_TRUE(stream.empty()) << "a frame was cut";
        return bodies;
    }

    // Whole seconds of the monotonic clock: 5300000 microseconds become 5. It is declared ahead of
    // the pool because members are initialised in that order and the pool's constructor takes it.
    const int64_t start = static_cast<int64_t>(GetMonotonicMicros() / 1000000);
    ConnectionPool pool{"test", 1, false, start};
    HandRunMsgThread thread;
    // The capture is a reference to an object outside the fixture and may still hold earlier
    // lines, so tests that look for a line clear it first.
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    // Declared last and so destroyed first, ahead of the pool and the thread that the checks point
    // to.
    std::vector<std::unique_ptr<Chain>> chains;
};

// The limit of 10240 applies to the body, so the largest accepted frame is 10244 bytes with its
// length word. The refused rows still show "connected", as the connection was up before the bad
// handshake came.
TEST_F(TunnelCheckFramingTest, HandshakesAreCutAtTheirLengthWithinTheLimit) {
    const std::string small = "d1:m4:pinge";
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> events;
        const char* logged;  // a line part, or null for neither refusal line
    } cases[] = {
        {"exactly the largest handshake", {Frame(DictOfSize(10240))}, {"connected", "packet {}"}, nullptr},
        {"one byte over", {Frame(DictOfSize(10241))}, {"connected"}, "handshake size=10241 is too large, aborting"},
        {"length a byte at a time",
         {Frame(small).substr(0, 1), Frame(small).substr(1, 1), Frame(small).substr(2, 1), Frame(small).substr(3, 1),
          small.substr(0, 3), small.substr(3)},
         {"connected", "packet ping"},
         nullptr},
        {"a list is no handshake", {Frame("le")}, {"connected"}, "received an invalid benc-packet"},
        {"an empty body is no handshake", {Frame("")}, {"connected"}, "received an invalid benc-packet"},
    };
    // Guards the boundary rows: an empty or shorter text from DictOfSize would move them off the
    // limit.
    ASSERT_EQ(DictOfSize(10240).size(), 10240u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.Clear();
        Recorder recorder;
        Chain& chain = Make(&recorder);
        // All reads go in before the message thread runs. In the byte-at-a-time row the check has
        // to remember a partial length over four reads and then a partial body over two.
        for (const std::string& read : c.reads) chain.feeder->Feed(read);
        thread.RunAll();
        EXPECT_EQ(recorder.Events(), c.events);
        const std::vector<std::string> logged = lines.Take();
        if (c.logged != nullptr) {
            EXPECT_TRUE(HasLineWith(logged, c.logged));
        } else {
            EXPECT_FALSE(HasLineWith(logged, "is too large"));
            EXPECT_FALSE(HasLineWith(logged, "invalid benc-packet"));
        }
        // The recorder is still alive here, so a callback caused by dropping the chain would land
        // in it. The second RunAll gives a posted one the chance to show.
        chains.clear();
        thread.RunAll();
        EXPECT_EQ(recorder.Events(), c.events) << "a release the owner asked for calls nobody";
    }
}

TEST_F(TunnelCheckFramingTest, TheCheckReadsItsValuesWithTheirDefaults) {
    // "sc" is kept only as far as this side compresses too.
    struct Case {
        const char* body;
        bool compressHere;
        uint16_t pn, pc, sc;
    } cases[] = {
        {"de", true, 0, 1, 0},
        {"d2:pci7e2:pni5e2:sci3ee", true, 5, 7, 1},
        {"d2:sci1ee", true, 0, 1, 1},
        {"d2:sci0ee", true, 0, 1, 0},
        {"d2:sci1ee", false, 0, 1, 0},
        {"d2:sci-1ee", true, 0, 1, 0},
    };
    // The row with "sc" 3 expects 1 when this side compresses, and the row with "sc" 1 expects 0
    // when it does not, so the result is never above this side's own value. A negative "sc" counts
    // as 0. Left out, "pn" reads as 0, "pc" as 1 and "sc" as 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.body) + (c.compressHere ? " compressing" : " plain"));
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        settings->Set<bool>(tsid::tunnel_compress_stream, c.compressHere);
        Recorder recorder;
        Chain& chain = Make(&recorder, false, settings);
        // This side's own value comes from the settings and is known before any packet has
        // arrived.
        EXPECT_EQ(chain.check->GetLocalSc(), c.compressHere ? 1 : 0);
        chain.feeder->Feed(Frame(c.body));
        thread.RunAll();
        // Proves that the packet was delivered; without it the "de" row could pass on values that
        // were never read from a packet.
        ASSERT_EQ(recorder.packets.size(), 1u);
        EXPECT_EQ(chain.check->GetPn(), c.pn);
        EXPECT_EQ(chain.check->GetPc(), c.pc);
        EXPECT_EQ(chain.check->GetSc(), c.sc);
    }
}

TEST_F(TunnelCheckFramingTest, TheHandshakeSaysScOneOnlyWhenThisSideCompresses) {
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        settings->Set<bool>(tsid::tunnel_compress_stream, compress);
        Recorder recorder;
        Chain& chain = Make(&recorder, true, settings);
        BencodedDict packet;
        packet.InsertCString("m", "tunnel_accept");
        // The packet holds only "m"; the "sc" expected below is added by Send itself.
        chain.check->Send(packet);
        chain.check->SendError(DataPipeError(SE_NET_PEER_DISALLOWED, "SyncDiscovery", "no"));
        pool.RunOnce();
        const std::vector<std::string> bodies = Written(chain);
        ASSERT_EQ(bodies.size(), 2u);
        // Bencoded dictionaries keep their keys sorted, "m" before "sc", so the whole text can be
        // compared.
        EXPECT_EQ(bodies[0], compress ? "d1:m13:tunnel_accept2:sci1ee" : "d1:m13:tunnel_accepte");
        EXPECT_EQ(bodies[1].find("2:sc"), std::string::npos) << "an error reply carries no \"sc\"";
    }
}

TEST_F(TunnelCheckFramingTest, BytesBehindTheHandshakeAreKeptInOrderForTheTunnel) {
    Recorder recorder;
    Chain& chain = Make(&recorder);
    // A second frame in the same read is not parsed: it is the tunnel's.
    chain.feeder->Feed(Frame("d1:m3:onee") + Frame("d1:m3:twoe") + "abc");
    chain.feeder->Feed(std::string("def"));
    chain.feeder->Feed(std::string("ghi"));
    thread.RunAll();
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"connected", "packet one"}));
    std::string kept;
    std::vector<ByteVector> blocks = chain.check->TakeExtraData();
    // Three reads leave three blocks. The first read still has 17 bytes after its handshake, the
    // 14-byte second frame and "abc", and with the two later reads of 3 bytes that makes 23.
    ASSERT_EQ(blocks.size(), 3u);
    for (const ByteVector& block : blocks) kept.append(block.begin(), block.end());
    EXPECT_EQ(kept, Frame("d1:m3:twoe") + "abcdefghi");
    EXPECT_TRUE(chain.check->TakeExtraData().empty()) << "taken once";
}

TEST_F(TunnelCheckFramingTest, AnAdoptedCheckTellsItsPeerOfLaterBytesOnce) {
    Recorder discovery;
    Recorder peer;
    Chain& chain = Make(&discovery, true);
    chain.feeder->Feed(Frame("de"));
    thread.RunAll();
    // The handshake's callback has already run, so it went to discovery. What comes after this
    // call is reported to peer.
    chain.check->Adopt(&peer, 120, SockAddr::FromIPv4(0x0A000001, 4000));
    chain.feeder->Feed(std::string("x"));
    chain.feeder->Feed(std::string("y"));
    thread.RunAll();
    EXPECT_EQ(peer.Events(), std::vector<std::string>{"extra"});
    EXPECT_EQ(chain.check->GetCallback(), nullptr) << "taken out before the call";
    EXPECT_EQ(chain.check->GetInterfacePriority(), 120);
    EXPECT_EQ(chain.check->GetPeerAddress(), SockAddr::FromIPv4(0x0A000001, 4000));
    // One notice stands for all the later bytes: the second read is kept although nobody is told
    // of it, so whoever gets "extra" has to take everything there is.
    EXPECT_EQ(chain.check->TakeExtraData().size(), 2u);
}

TEST_F(TunnelCheckFramingTest, KeptBytesAreBoundedAndTheBoundFailsTheConnection) {
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "one byte over" : "exactly the bound");
        Recorder recorder;
        Chain& chain = Make(&recorder);
        chain.feeder->Feed(Frame("de"));
        // The halves have to add up to exactly the bound, which holds because it is even.
        const std::string half(TunnelCheckConnection::kMaxExtraData / 2, 'z');
        chain.feeder->Feed(half);
        chain.feeder->Feed(half);
        if (over) chain.feeder->Feed(std::string("!"));
        thread.RunAll();
        EXPECT_EQ(chain.check->state(), over ? DataPipe::kError : DataPipe::kConnected);
        if (over) {
            EXPECT_EQ(chain.check->error().code(), SE_NET_STREAM_ERROR);
            // Later bytes are dropped, not kept.
            chain.feeder->Feed(std::string("later"));
        }
        // Going over the bound costs the connection but not the bytes already kept: both rounds
        // end with exactly the bound, so neither "!" nor "later" was added.
        uint64_t kept = 0;
        for (const ByteVector& block : chain.check->TakeExtraData()) kept += block.size();
        EXPECT_EQ(kept, TunnelCheckConnection::kMaxExtraData);
    }
}

TEST_F(TunnelCheckFramingTest, ErrorRepliesCarryTheWireCodeAndAMessage) {
    struct Case {
        const char* name;
        DataPipeError error;
        int64_t code;
        std::string message;
    } cases[] = {
        {"disallowed, standard message", DataPipeError(SE_NET_PEER_DISALLOWED), 3, "Peer disallowed"},
        {"restart", DataPipeError(SE_NET_REQUEST_RESTART, "SyncDiscovery", "again"), 2, "again"},
        {"disabled", DataPipeError(SE_NET_PROTOCOL_DISABLED, "SyncDiscovery", "Protocol uTP is disabled"), 4,
         "Protocol uTP is disabled"},
        {"any other", DataPipeError(SE_NET_TIMEOUT, "x", "slow"), 1, "slow"},
    };
    // Three errors have wire codes of their own: restart 2, disallowed 3 and disabled 4. All
    // others share code 1. An error made without a text is sent with the standard message for its
    // code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        Chain& chain = Make(&recorder);
        chain.check->SendError(c.error);
        pool.RunOnce();
        const std::vector<std::string> bodies = Written(chain);
        ASSERT_EQ(bodies.size(), 1u);
        BencodedDict reply;
        ASSERT_NE(Bencoding::Decode(reinterpret_cast<const uint8_t*>(bodies[0].data()), reply,
                                    reinterpret_cast<const uint8_t*>(bodies[0].data()) + bodies[0].size()),
                  nullptr);
        EXPECT_EQ(reply.GetStringCopy("m"), "error");
        EXPECT_EQ(reply.GetInt64("code"), c.code);
        EXPECT_EQ(reply.GetStringCopy("message"), c.message);
        // "p" carries the raw bytes of the peer id the check holds, not a printed form.
        EXPECT_EQ(reply.GetStringCopy("p"), std::string(kRemote.bytes.begin(), kRemote.bytes.end()));
        // And back: the peer's reading of it.
        const DataPipeError back = TunnelCheckConnection::ErrorFromReply(reply);
        // The trip is lossy for code 1: a timeout is sent as 1 and comes back as an unknown error
        // with only its message kept. The location is not taken from the sender either; "x" comes
        // back as "SyncDiscovery".
        EXPECT_EQ(back.code(), c.code == 1 ? SE_UNKNOWN_ERROR : c.error.code());
        EXPECT_EQ(back.location(), "SyncDiscovery");
        EXPECT_EQ(back.message(), c.message);
    }
}

TEST_F(TunnelCheckFramingTest, ReceivedCodesOutsideTheTableAreUnknownErrors) {
    // The values lie on both sides of the known codes 2 to 4, with a negative one as well. The
    // reply has no "message", which must not stop it from being read.
    for (const int64_t code : {int64_t{0}, int64_t{1}, int64_t{5}, int64_t{7}, int64_t{-3}}) {
        SCOPED_TRACE(code);
        BencodedDict reply;
        reply.InsertInt64("code", code);
        const DataPipeError error = TunnelCheckConnection::ErrorFromReply(reply);
        EXPECT_EQ(error.code(), SE_UNKNOWN_ERROR);
        EXPECT_EQ(error.location(), "SyncDiscovery");
    }
}

TEST_F(TunnelCheckFramingTest, AnIncomingCheckAnswersARefusalAndLetsGo) {
    Recorder recorder;
    Chain& chain = Make(&recorder, true);
    // On an incoming check this queues the error reply and also records the error locally; the
    // pool turn then brings the reply to the feeder.
    chain.check->CloseWithError(DataPipeError(SE_NET_PEER_DISALLOWED));
    pool.RunOnce();
    ASSERT_EQ(Written(chain).size(), 1u);
    EXPECT_EQ(chain.check->error().code(), SE_NET_PEER_DISALLOWED) << "stored in the pipe";
    // An outgoing check has nothing to answer.
    Chain& out = Make(&recorder, false);
    out.check->CloseWithError(DataPipeError(SE_NET_PEER_DISALLOWED));
    pool.RunOnce();
    EXPECT_TRUE(Written(out).empty());
    EXPECT_EQ(out.check->error().code(), SE_NET_PEER_DISALLOWED);
}

TEST_F(TunnelCheckFramingTest, ASocketClosedBeforeTheAcceptOnlyShowsItsFailure) {
    lines.Clear();
    auto* socket = new MsgSockTestFeeder(&pool);
    // The failure comes before the check exists, so no state report will reach it. Accept has to
    // look at the socket's state itself and take over the error.
    socket->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
    auto* check = new TunnelCheckConnection(&pool, true, PeerID(), nullptr, nullptr, PeerID(), &thread);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(check);
    check->Accept(socket);
    EXPECT_EQ(check->next(), socket) << "no encryption pipe between";
    EXPECT_EQ(check->state(), DataPipe::kError);
    EXPECT_TRUE(HasLineWith(lines.Take(),
                            "Accept() called for already closed pipe, error " + std::to_string(SE_CONNECTION_EOF)));
    thread.RunAll();
    held.reset();
}

// ---- Two pools on loopback: a real outgoing check against the listener's
// accepted one, TLS-PSK below, the share's discovery registered.

using tunnelchecktest::SetToken;

// The server and client pools run their own threads, while core callbacks run when the test pumps.
// Tests register the share before connecting, so that the accepted check can find it, and the
// registration ends with the test body, before TearDown.
class TunnelCheckLoopbackTest : public tunnelchecktest::CheckCoreFixture<> {
protected:
    void SetUp() override {
        // The transfer links the listener and the outgoing check use refill
        // from the quota thread.
        EnterCore({&client});
        clientKey = testsupport::TestFolderKey(9, CountingPeer(1));
        serverKey = testsupport::TestFolderKey(9, CountingPeer(40));
        // Both ends get the same token value. The SRP test replaces these keys with ones that have
        // none.
        SetToken(clientKey->newerToken, 5);
        SetToken(serverKey->newerToken, 5);
        server.StartThreads();
        client.StartThreads();
        // Port 0 lets the system choose a free port, which Connect later reads from the bound
        // address.
        auto* l = new TcpListenSocketPipe(&server, SockAddr::FromIPv4(0x7F000001, 0), false, false);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(l);
        l->PostStackInitialized();
        // The aliasing constructor gives a pointer of the listener's own type that shares
        // ownership with held, so the pipe outlives this function.
        listener = std::shared_ptr<TcpListenSocketPipe>(held, l);
    }
    void TearDown() override {
        // The pipes are dropped while both pools still run, because the drain waits for the pools'
        // threads to finish the release. The pools stop only after that, and the core is left
        // last.
        outgoing.reset();
        listener.reset();
        EXPECT_TRUE(DrainCore([this] { return server.pipeCount() == 0 && client.pipeCount() == 0; }));
        server.Stop();
        client.Stop();
        LeaveCore();
    }
    void Connect() {
        const SockAddr to = SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port);
        outgoing = TunnelCheckConnection::StartOutgoing(to, TCP, 0, &clientSide, clientKey, CountingPeer(40), settings);
        // A failed assertion ends just this helper; the test goes on and fails at its next wait.
        ASSERT_NE(outgoing, nullptr);
    }
    static BencodedDict ConnectPacket(uint16_t pn) {
        BencodedDict packet;
        packet.InsertCString("m", "tunnel_connect");
        packet.InsertInt("pn", pn);
        packet.InsertInt("sc", 1);
        return packet;
    }
    // Waits for the whole list in order. Events are only ever appended, so once an unexpected one
    // is in, the list can no longer match.
    bool EventsAre(Recorder& recorder, const std::vector<std::string>& events) {
        return core.PumpUntil([&] { return recorder.Events() == events; });
    }

    std::shared_ptr<FolderKey> clientKey;
    std::shared_ptr<FolderKey> serverKey;
    TCPSocketManager server{1};
    TCPSocketManager client{2};
    std::shared_ptr<TcpListenSocketPipe> listener;
    std::shared_ptr<TunnelCheckConnection> outgoing;
    Recorder clientSide;
    Recorder serverSide;
};

TEST_F(TunnelCheckLoopbackTest, AnAcceptedCheckFindsItsShareAndTheTunnelBytesFollowTheReply) {
    // Both sides compress: the connect's "sc" 1 is kept.
    settings->Set<bool>(tsid::tunnel_compress_stream, true);
    // Registered before the connection starts, since the accepted check looks up its share among
    // the registrations.
    SyncDiscoveryRegistration share(serverKey, &serverSide);
    TunnelCheckConnection* accepted = nullptr;
    clientSide.onConnected = [](TunnelCheckConnection& check) { check.Send(ConnectPacket(3)); };
    serverSide.onPacket = [&](TunnelCheckConnection& check, const BencodedDict&) {
        accepted = &check;
        BencodedDict reply;
        reply.InsertCString("m", "tunnel_accept");
        // The reply is queued before the raw bytes, and the client depends on that order: it reads
        // one handshake frame and keeps whatever follows.
        check.Send(reply);
        // The tunnel's first bytes, right behind the reply.
        for (const char* text : {"first tunnel bytes;", "second;"}) {
            const size_t n = std::strlen(text);
            // The span comes from the pool that will write it and is handed over by the move. The
            // lengths, 19 and 7, leave out the terminating zero, so 26 bytes reach the other side.
            Memory::ArenaSpan span = server.AllocOutgoing(n);
            std::memcpy(span.data, text, n);
            check.QueueWrite(std::move(span));
        }
    };
    Connect();
    ASSERT_TRUE(EventsAre(serverSide, {"packet tunnel_connect"}));
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->IsIncoming());
    EXPECT_EQ(accepted->GetPeerId(), CountingPeer(40)) << "the share's own peer id";
    EXPECT_EQ(accepted->GetPn(), 3);
    EXPECT_EQ(accepted->GetSc(), 1);
    EXPECT_EQ(accepted->GetTransport(), TCP);
    EXPECT_EQ(TunnelCheckConnection::PendingCount(), 1u) << "held until a discovery takes it";

    ASSERT_TRUE(EventsAre(clientSide, {"connected", "packet tunnel_accept"}));
    const std::string expected = "first tunnel bytes;second;";
    std::string kept;
    ASSERT_TRUE(core.PumpUntil([&] {
        // The kept blocks belong to the client pool's thread, which may be adding to them, so they
        // are taken there. The bytes can arrive in several pieces and each take empties the store,
        // hence the adding up over the turns.
        for (const ByteVector& block : TcpTestRunOn(client, [&] { return outgoing->TakeExtraData(); }))
            kept.append(block.begin(), block.end());
        // More bytes than expected also end the wait, and the comparison below then shows them.
        return kept.size() >= expected.size();
    }));
    EXPECT_EQ(kept, expected);
}

// Without console tokens, keys that allow the older exchange and a peer of
// that era meet over SRP: the check is encrypted after the handshake, which
// the accepting side demands of a peer off the LAN, and its packets arrive.
TEST_F(TunnelCheckLoopbackTest, AnSrpCheckIsEncryptedAfterItsHandshake) {
    // Fresh keys take the place of the ones from SetUp, which carry tokens. Connect is not used
    // here because it names peer 40, while this server key is made with peer 20.
    clientKey = testsupport::TestFolderKey(9, CountingPeer(1));
    serverKey = testsupport::TestFolderKey(9, CountingPeer(20));
    clientKey->allowOlderKex = serverKey->allowOlderKex = true;
    SyncDiscoveryRegistration share(serverKey, &serverSide);
    clientSide.onConnected = [](TunnelCheckConnection& check) { check.Send(ConnectPacket(2)); };
    const SockAddr to = SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port);
    outgoing = TunnelCheckConnection::StartOutgoing(to, TCP, 0, &clientSide, clientKey, CountingPeer(20), settings);
    ASSERT_NE(outgoing, nullptr);
    ASSERT_TRUE(EventsAre(serverSide, {"packet tunnel_connect"}));
}

TEST_F(TunnelCheckLoopbackTest, ARefusedCheckTellsThePeerWhy) {
    SyncDiscoveryRegistration share(serverKey, &serverSide);
    clientSide.onConnected = [](TunnelCheckConnection& check) { check.Send(ConnectPacket(1)); };
    serverSide.onPacket = [](TunnelCheckConnection& check, const BencodedDict&) {
        check.CloseWithError(DataPipeError(SE_NET_PEER_DISALLOWED));
    };
    Connect();
    ASSERT_TRUE(EventsAre(clientSide, {"connected", "packet error"}));
    // The first dictionary the client got is the refusal itself; the server sent nothing before
    // it.
    const BencodedDict& reply = clientSide.packets.front();
    EXPECT_EQ(reply.GetInt64("code"), 3);
    EXPECT_EQ(reply.GetStringCopy("message"), "Peer disallowed");
    const PeerID own = CountingPeer(40);
    EXPECT_EQ(reply.GetStringCopy("p"), std::string(own.bytes.begin(), own.bytes.end()));
    const DataPipeError error = TunnelCheckConnection::ErrorFromReply(reply);
    EXPECT_EQ(error.code(), SE_NET_PEER_DISALLOWED);
    EXPECT_EQ(error.location(), "SyncDiscovery");
    // The refusal also ended the hold on the accepted check, unlike the answered one above, which
    // stays pending.
    EXPECT_EQ(TunnelCheckConnection::PendingCount(), 0u);
}

TEST_F(TunnelCheckLoopbackTest, PendingChecksLiveUntilReleasedAndNoneAreMadeWhileStopping) {
    SyncDiscoveryRegistration share(serverKey, &serverSide);
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stopping" : "running");
        // While running, the accepted end is held as pending, and the client records "connected"
        // and then a failure. While stopping, no check is made for the accepted socket, so the
        // client records the failure alone.
        link.shuttingDown = stopping;
        Recorder outSide;
        const SockAddr to = SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port);
        // It connects but never sends its handshake.
        outgoing = TunnelCheckConnection::StartOutgoing(to, TCP, 0, &outSide, clientKey, CountingPeer(40), settings);
        ASSERT_NE(outgoing, nullptr);
        if (!stopping) {
            // The release must wait for this count. Run too early it would find nothing to
            // release, and the client would stay connected until the wait below gave up.
            ASSERT_TRUE(core.PumpUntil([] { return TunnelCheckConnection::PendingCount() == 1; }));
            ASSERT_TRUE(EventsAre(outSide, {"connected"}));
            TunnelCheckConnection::ReleaseAllPending();
        }
        // The accepted end closes: the outgoing check fails.
        ASSERT_TRUE(core.PumpUntil([&] { return outSide.Events().size() == (stopping ? 1u : 2u); }));
        // rfind with position 0 matches only at the start, so this asks for the "failed " prefix
        // and leaves the code open.
        EXPECT_EQ(outSide.Events().back().rfind("failed ", 0), 0u) << outSide.Events().back();
        EXPECT_EQ(TunnelCheckConnection::PendingCount(), 0u);
        // The outgoing check is dropped before outSide, the recorder it reports to, goes out of
        // scope at the end of the round.
        outgoing.reset();
    }
    EXPECT_TRUE(serverSide.Events().empty()) << "a released check calls nobody";
}

}  // namespace tunnel_check_test
