/*
 * Runs two ClusterTransferSocket objects against each other over an in-process pipe pair and
 * checks what the far one hands its listener. The fixture builds the pair, a test sends through
 * near or writes raw bytes below its framing, and the far listener records states, errors and
 * packets. Listener calls run only while the test pumps the message thread object, so checks
 * follow a PumpUntil or Pump. Pipe counters are read through TcpTestRunOn on the pool. Sockets
 * must be released and the pool drained before the listeners are reset or a new pair is opened.
 */
#include "core/scale/ClusterTransferSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/InProcPipe.h"
#include "net/TcpTestPipes.h"
#include "net/TestMsgThreads.h"
#include "core/scale/ClusterTransferDispatch.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

using Scaleout::ClusterTransferPkt;
using Scaleout::ClusterTransferSocket;

// Bytes count up from the seed and wrap at 256, so different seeds give different ids. Byte 0
// equals the seed, which lets a sender be recognised by one number: seed 40 shows up as "from 40".
PeerID ClusterSocketTestPeer(uint8_t seed) {
    PeerID id;
    for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

std::string ClusterSocketTestText(const ClusterTransferPkt& packet) { return std::string(packet.GetText()); }

// The wire bytes of one packet: header (bytes 1 to 3 as given) and body.
std::vector<uint8_t> ClusterSocketTestFrame(uint8_t command, std::string_view body, uint8_t filler = 0) {
    std::vector<uint8_t> bytes(ClusterTransferPkt::kHeaderSize);
    ClusterTransferPkt::WriteHeader(bytes.data(), command, static_cast<uint32_t>(body.size()));
    // Set after WriteHeader so that the filler replaces whatever it left in these three bytes. The
    // command in byte 0 and the length behind byte 3 stay as written.
    bytes[1] = bytes[2] = bytes[3] = filler;
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// What a socket hands its listener, in order (message thread, here the test
// thread). With a receiver, packets go through the coordinator's dispatch.
class ClusterSocketTestListener final : public PipeConnection<ClusterTransferPkt>::ConnectionListener {
public:
    // Stands in for the coordinator: the dispatch is called with this plain struct, which has no
    // base class, so the method names and parameters must keep matching the calls the dispatch
    // makes. Each method records the command number, the body if it gets one, and the sender, as
    // in "9 de from 40".
    struct Receiver {
        // This handler is given the socket and not a peer id, so the sender is read from the
        // socket's adopted remote peer.
        void OnLeaderMinTransferStateReq(ClusterTransferSocket& socket, std::span<const uint8_t> body) {
            heard.push_back("6 " + std::string(body.begin(), body.end()) + Sender(socket.GetRemotePeer()));
        }
        void OnLeaderMinTransferStateResp(const PeerID& sender) { heard.push_back("7" + Sender(sender)); }
        void OnClusterFileAvailable(const PeerID& sender, std::span<const uint8_t> body) {
            heard.push_back("8 " + std::string(body.begin(), body.end()) + Sender(sender));
        }
        void OnSameStorageReq(const PeerID& sender, std::span<const uint8_t> body) {
            heard.push_back("9 " + std::string(body.begin(), body.end()) + Sender(sender));
        }
        void OnSameStorageResp(const PeerID& sender, std::span<const uint8_t> body) {
            heard.push_back("10 " + std::string(body.begin(), body.end()) + Sender(sender));
        }
        static std::string Sender(const PeerID& id) { return " from " + std::to_string(id.bytes[0]); }

        std::vector<std::string> heard;
    };

    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError& error) override {
        states.push_back(state);
        // Only errors with content are kept, so errors can be shorter than states: a plain connect
        // adds a state and no error.
        if (!error.empty()) errors.push_back(error.message());
    }
    void OnData(DataPipe* pipe, ClusterTransferPkt&& packet) override {
        if (receiver != nullptr) {
            static const ByteVector kFolderId(std::string("F00D"));
            // Dispatch must run before the packet is moved into the list below. The cast relies on
            // this listener being adopted only by ClusterTransferSocket objects.
            Scaleout::DispatchClusterTransferPkt(*receiver, kFolderId, *static_cast<ClusterTransferSocket*>(pipe),
                                                 packet);
        }
        // Stored whether or not the dispatch knew the command, so a test can wait on the packet
        // count even when some packets reach no receiver method.
        packets.push_back(std::move(packet));
    }

    Receiver* receiver = nullptr;
    std::vector<DataPipe::State> states;
    std::vector<std::string> errors;
    std::vector<ClusterTransferPkt> packets;
};

// A socket on each pipe of an in-process pair: near on the connecting pipe,
// adopted with its listener at once (the side that opens), far on the
// accepting pipe (the side a stream arrives at), adopted when the test says.
class ClusterTransferSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDebugOptions();
        // Turns on every log bit, because one test reads the log lines written for unsupported
        // commands.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
    }
    void TearDown() override { Release(); }

    // Drops both sockets, then pumps until the pool has no pipes and the message thread object has
    // no users. After that the raw pipe pointers must not be used until OpenPair sets them again.
    // With no sockets open it just checks that everything is already drained.
    void Release() {
        near.reset();
        far.reset();
        EXPECT_TRUE(messages.PumpUntil([&] { return pool.pipeCount() == 0 && messages.users.load() == 0; }));
    }
    void OpenPair(bool adoptFar = true) {
        const PeerID farId = ClusterSocketTestPeer(1);
        const PeerID nearId = ClusterSocketTestPeer(40);
        pool.Listen(farId, false);
        const SockAddr source = pool.Listen(nearId, false);
        near = ClusterTransferSocket::Create(&pool, &messages);
        far = ClusterTransferSocket::Create(&pool, &messages);
        // Near has its listener before the pipe is bound, so its connected state has somewhere to
        // go from the start.
        near->Adopt(farId, &nearListener);
        TcpTestRunOn(pool, [&] {
            // The accept callback has to run inside this call, since accepting is checked and
            // bound right after it.
            connecting = pool.OpenPipePair(nullptr, farId, source,
                                           [&](InProcPipe* pipe, const PeerID&) { accepting = pipe; });
            ASSERT_NE(connecting, nullptr);
            ASSERT_NE(accepting, nullptr);
            // Both sockets are bound to their pipes before either is told that its stack is ready,
            // so neither end starts while the other has nothing to receive with.
            near->BindWithNext(connecting);
            far->BindWithNext(accepting);
            near->StackInitialized();
            far->StackInitialized();
            EXPECT_EQ(near->state(), DataPipe::kConnected);
            EXPECT_EQ(far->state(), DataPipe::kConnected);
        });
        // Adopting after the connection is up still yields a kConnected for the listener; the
        // tests that compare far's states count on it.
        if (adoptFar) far->Adopt(nearId, &farListener);
    }
    // The bytes as one write below near's socket: they reach far in one read.
    void SendRaw(const std::vector<uint8_t>& bytes) {
        // Takes a buffer straight from near and queues it as is, bypassing SendCmd, SendString and
        // SendDict. No header or length check is added, so the caller supplies complete wire bytes
        // and may join, split or falsify frames.
        Memory::ArenaSpan span = near->AllocPacketWithHeader(bytes.size(), 0);
        ASSERT_FALSE(span.empty());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty()) std::memcpy(span.data, bytes.data(), bytes.size());
        near->QueueWrite(std::move(span));
    }
    // Waits for at least count packets, not exactly count; a test that needs the exact number
    // compares the size afterwards.
    bool PumpUntilPackets(size_t count) {
        return messages.PumpUntil([&] { return farListener.packets.size() >= count; });
    }
    // Counts bytes at the pipe below the socket, headers included, so a command without a body
    // adds 8.
    int64_t NearSent() {
        return TcpTestRunOn(pool, [&] { return connecting->SentTotal(); });
    }
    int64_t FarReceived() {
        return TcpTestRunOn(pool, [&] { return accepting->ReceivedTotal(); });
    }

    PumpedCoreThread messages;
    InProcPool pool{Quota::Links{}};
    InProcPipe* connecting = nullptr;
    InProcPipe* accepting = nullptr;
    // The listeners are declared before the sockets, so they are destroyed after them and the
    // pointers given to Adopt stay valid while the sockets exist.
    ClusterSocketTestListener nearListener;
    ClusterSocketTestListener farListener;
    std::shared_ptr<ClusterTransferSocket> near;
    std::shared_ptr<ClusterTransferSocket> far;
};

TEST_F(ClusterTransferSocketTest, HeaderOnlyCommandIsEightBytesAndArrivesWithEmptyBody) {
    OpenPair();
    ASSERT_TRUE(near->SendCmd(ClusterTransferPkt::LeaderMinTransferStateResp));
    ASSERT_TRUE(PumpUntilPackets(1));
    const ClusterTransferPkt& packet = farListener.packets[0];
    EXPECT_EQ(packet.GetCommand(), 7);
    EXPECT_EQ(packet.GetLength(), 0u);
    EXPECT_TRUE(packet.body.empty());
    EXPECT_EQ(NearSent(), 8);
    EXPECT_EQ(farListener.states, std::vector<DataPipe::State>{DataPipe::kConnected});
}

TEST_F(ClusterTransferSocketTest, EachSendArrivesWithItsCommandAndBodyInOrder) {
    OpenPair();
    BencodedDict probe;
    probe.InsertInt64("diskdev", 2049);
    probe.InsertInt64("diskid", -7);
    probe.InsertCString("probe", ".fsprobe-1");
    BencodedDict entry;
    entry.InsertCString("path", "a/b.txt");
    // Past 16 bits of length: the high length bytes are written and read.
    const std::string longState(70000, 's');
    struct Case {
        uint8_t command;
        std::string text;
        const BencodedDict* dict;
    };
    const std::vector<Case> cases = {
        {ClusterTransferPkt::LeaderMinTransferStateReq, "kScriptsDone", nullptr},
        {ClusterTransferPkt::LeaderMinTransferStateReq, longState, nullptr},
        {ClusterTransferPkt::LeaderMinTransferStateResp, "", nullptr},
        {ClusterTransferPkt::ClusterFileAvailable, "", &entry},
        {ClusterTransferPkt::SameStorageReq, "", &probe},
        // Same storage: an empty answer; else the reason.
        {ClusterTransferPkt::SameStorageResp, "", nullptr},
        {ClusterTransferPkt::SameStorageResp, "different storage", nullptr},
    };
    // Expected byte total over all sends, 8 for each header plus the body. "kScriptsDone" has 12
    // characters and adds 20, the 70000 character state adds 70008, and an empty answer adds 8.
    int64_t wire = 0;
    for (const Case& c : cases) {
        if (c.dict != nullptr) {
            ASSERT_TRUE(near->SendDict(*c.dict, c.command));
            ByteVector encoded;
            Bencoding::Serialize(encoded, *c.dict);
            wire += 8 + int64_t(encoded.size());
        } else if (c.command == ClusterTransferPkt::LeaderMinTransferStateResp) {
            ASSERT_TRUE(near->SendCmd(c.command));
            wire += 8;
        } else {
            ASSERT_TRUE(near->SendString(c.text, c.command));
            wire += 8 + int64_t(c.text.size());
        }
    }
    ASSERT_TRUE(PumpUntilPackets(cases.size()));
    ASSERT_EQ(farListener.packets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const ClusterTransferPkt& packet = farListener.packets[i];
        EXPECT_EQ(packet.GetCommand(), cases[i].command);
        EXPECT_EQ(packet.GetLength(), packet.body.length);
        if (cases[i].dict != nullptr) {
            BencodedDict decoded;
            const uint8_t* begin = packet.body.data;
            ASSERT_NE(Bencoding::Decode(begin, decoded, begin + packet.body.length), nullptr);
            ByteVector back;
            ByteVector sent;
            // Dictionaries are compared by encoding both sides again, so a lost or altered key or
            // value shows up as differing bytes.
            Bencoding::Serialize(back, decoded);
            Bencoding::Serialize(sent, *cases[i].dict);
            EXPECT_EQ(back, sent);
        } else {
            EXPECT_EQ(ClusterSocketTestText(packet), cases[i].text);
            EXPECT_EQ(packet.body.empty(), cases[i].text.empty());
        }
    }
    EXPECT_EQ(NearSent(), wire);
}

// How the stream is cut into reads does not change the packets: two whole
// packets in one read, one packet a byte per read, header bytes 1 to 3 set.
TEST_F(ClusterTransferSocketTest, ReadsOfAnyCutGiveTheSamePackets) {
    OpenPair();
    std::vector<uint8_t> two = ClusterSocketTestFrame(ClusterTransferPkt::SameStorageResp, "different storage");
    const std::vector<uint8_t> second = ClusterSocketTestFrame(ClusterTransferPkt::LeaderMinTransferStateResp, "");
    two.insert(two.end(), second.begin(), second.end());
    // This single write holds 33 bytes: 8 + 17 for the first packet and 8 for the second. The
    // reader must go on parsing after the first packet ends.
    SendRaw(two);
    // Thirteen writes of one byte each, 8 for the header and 5 for "state", so the header as well
    // as the body has to be put together across reads. The 0xFF filler would spoil the command or
    // length if either were read from bytes 1 to 3.
    for (uint8_t byte : ClusterSocketTestFrame(ClusterTransferPkt::LeaderMinTransferStateReq, "state", 0xFF))
        SendRaw({byte});
    SendRaw(ClusterSocketTestFrame(ClusterTransferPkt::SameStorageResp, "", 0x5A));
    ASSERT_TRUE(PumpUntilPackets(4));
    ASSERT_EQ(farListener.packets.size(), 4u);
    EXPECT_EQ(farListener.packets[0].GetCommand(), 10);
    EXPECT_EQ(ClusterSocketTestText(farListener.packets[0]), "different storage");
    EXPECT_EQ(farListener.packets[1].GetCommand(), 7);
    EXPECT_TRUE(farListener.packets[1].body.empty());
    EXPECT_EQ(farListener.packets[2].GetCommand(), 6);
    EXPECT_EQ(ClusterSocketTestText(farListener.packets[2]), "state");
    EXPECT_EQ(farListener.packets[3].GetCommand(), 10);
    EXPECT_TRUE(farListener.packets[3].body.empty());
    EXPECT_EQ(farListener.states, std::vector<DataPipe::State>{DataPipe::kConnected});
}

TEST_F(ClusterTransferSocketTest, CommandsOutsideSixToTenAreLoggedAndReachNoExchange) {
    OpenPair();
    ClusterSocketTestListener::Receiver receiver;
    farListener.receiver = &receiver;
    // Discards lines logged so far, so the later call returns only what this stream caused.
    TakeNewLogTexts();
    std::vector<uint8_t> stream;
    // 0 and 11 lie outside the range, 11 directly above it. The unknown command 0 carries a body,
    // which must be consumed for the next header to be found.
    for (const auto& frame : {ClusterSocketTestFrame(0, "x"), ClusterSocketTestFrame(6, "state"),
                              ClusterSocketTestFrame(11, ""), ClusterSocketTestFrame(7, ""),
                              ClusterSocketTestFrame(8, "d4:path1:ae"), ClusterSocketTestFrame(9, "de"),
                              ClusterSocketTestFrame(10, "different storage")})
        stream.insert(stream.end(), frame.begin(), frame.end());
    SendRaw(stream);
    // All seven packets reach the listener, though only five of them reach the receiver.
    ASSERT_TRUE(PumpUntilPackets(7));
    // The sender is the member the socket was adopted for.
    EXPECT_EQ(receiver.heard, (std::vector<std::string>{"6 state from 40", "7 from 40", "8 d4:path1:ae from 40",
                                                         "9 de from 40", "10 different storage from 40"}));
    std::vector<std::string> unsupported;
    for (const std::string& line : TakeNewLogTexts())
        if (line.find("unsupported request") != std::string::npos) unsupported.push_back(line);
    EXPECT_EQ(unsupported,
              (std::vector<std::string>{"CT[F00D]: unsupported request 0", "CT[F00D]: unsupported request 11"}));
    // The stream goes on.
    EXPECT_EQ(farListener.states, std::vector<DataPipe::State>{DataPipe::kConnected});
}

TEST_F(ClusterTransferSocketTest, BodyAtTheCapArrivesWhole) {
    OpenPair();
    std::string body(ClusterTransferPkt::kMaxBodyLength, 'b');
    // Distinct first and last bytes reveal a body that was shifted or cut at either end.
    body.front() = 'F';
    body.back() = 'L';
    ASSERT_TRUE(near->SendString(body, ClusterTransferPkt::ClusterFileAvailable));
    // A packet straight after the large one shows that the reader stopped exactly at the end of
    // the body.
    ASSERT_TRUE(near->SendCmd(ClusterTransferPkt::LeaderMinTransferStateResp));
    ASSERT_TRUE(PumpUntilPackets(2));
    EXPECT_EQ(farListener.packets[0].GetLength(), ClusterTransferPkt::kMaxBodyLength);
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of the maximum size.
    EXPECT_TRUE(farListener.packets[0].GetText() == body);
    EXPECT_EQ(farListener.packets[1].GetCommand(), 7);
    EXPECT_EQ(farListener.states, std::vector<DataPipe::State>{DataPipe::kConnected});
}

// A length above the cap fails the stream at its header: no body memory is
// taken, what came before is delivered, nothing after.
TEST_F(ClusterTransferSocketTest, LengthOverTheCapDropsTheStreamBeforeAllocating) {
    // The first length is the smallest one refused. The second is the largest 32 bits can hold:
    // adding the 8 header bytes in 32-bit arithmetic would wrap to 7 and look small.
    for (const uint32_t length : {ClusterTransferPkt::kMaxBodyLength + 1, uint32_t(0xFFFFFFFF)}) {
        SCOPED_TRACE(length);
        // The old pair has to be gone before the listeners are replaced, or its last events could
        // land in the fresh ones.
        Release();
        nearListener = ClusterSocketTestListener();
        farListener = ClusterSocketTestListener();
        OpenPair();
        std::vector<uint8_t> stream = ClusterSocketTestFrame(ClusterTransferPkt::SameStorageResp, "");
        std::vector<uint8_t> header(ClusterTransferPkt::kHeaderSize);
        ClusterTransferPkt::WriteHeader(header.data(), ClusterTransferPkt::ClusterFileAvailable, length);
        stream.insert(stream.end(), header.begin(), header.end());
        // What a body would start with: a whole packet, never delivered.
        const std::vector<uint8_t> after = ClusterSocketTestFrame(ClusterTransferPkt::LeaderMinTransferStateResp, "");
        stream.insert(stream.end(), after.begin(), after.end());
        SendRaw(stream);
        ASSERT_TRUE(messages.PumpUntil([&] { return farListener.states.size() == 2; }));
        // Delivers anything still queued, so a packet wrongly passed on after the error would be
        // counted below.
        messages.Pump();
        EXPECT_EQ(farListener.states, (std::vector<DataPipe::State>{DataPipe::kConnected, DataPipe::kError}));
        EXPECT_EQ(farListener.errors, std::vector<std::string>{"received packet with invalid size"});
        ASSERT_EQ(farListener.packets.size(), 1u);
        EXPECT_EQ(farListener.packets[0].GetCommand(), 10);
        // Finds the largest memory block held by the pool's incoming buffer. Had the announced
        // length been reserved there, a block of at least the cap would turn up.
        const uint64_t largest = TcpTestRunOn(pool, [&] {
            uint64_t most = 0;
            MemArenaList& blocks = pool.incoming().cursor.blocks();
            for (size_t i = 0; i < blocks.size(); ++i) most = std::max(most, blocks.at(i)->size);
            return most;
        });
        EXPECT_LT(largest, uint64_t(ClusterTransferPkt::kMaxBodyLength));
    }
}

TEST_F(ClusterTransferSocketTest, SendingABodyOverTheCapSendsNothing) {
    OpenPair();
    const std::string body(ClusterTransferPkt::kMaxBodyLength + 1, 'x');
    EXPECT_FALSE(near->SendString(body, ClusterTransferPkt::SameStorageResp));
    BencodedDict dict;
    // The value alone exceeds the cap, before the key and the bencoding around it are counted.
    dict.InsertByteRange("big", reinterpret_cast<const uint8_t*>(body.data()), body.size());
    EXPECT_FALSE(near->SendDict(dict, ClusterTransferPkt::ClusterFileAvailable));
    ASSERT_TRUE(near->SendCmd(ClusterTransferPkt::LeaderMinTransferStateResp));
    ASSERT_TRUE(PumpUntilPackets(1));
    EXPECT_EQ(farListener.packets[0].GetCommand(), 7);
    // Only the 8 bytes of the last command went out, so the refused sends left not even a header
    // behind, and the socket stayed usable.
    EXPECT_EQ(NearSent(), 8);
}

// An incoming socket holds what arrives until the coordinator adopts it; a
// later adoption changes the remote peer but not the listener.
TEST_F(ClusterTransferSocketTest, WhatArrivesBeforeAdoptionIsDeliveredAfterItInOrder) {
    OpenPair(false);
    EXPECT_EQ(far->GetRemotePeer(), PeerID());
    ASSERT_TRUE(near->SendString("first", ClusterTransferPkt::SameStorageResp));
    ASSERT_TRUE(near->SendCmd(ClusterTransferPkt::LeaderMinTransferStateResp));
    // 21 is 8 + 5 for "first" plus 8 for the bare command. Waiting for it proves the bytes have
    // reached far's pipe, so the empty lists below mean held back, not still under way.
    ASSERT_TRUE(messages.PumpUntil([&] { return FarReceived() == 21; }));
    messages.Pump();
    EXPECT_TRUE(farListener.states.empty());
    EXPECT_TRUE(farListener.packets.empty());

    far->Adopt(ClusterSocketTestPeer(40), &farListener);
    EXPECT_EQ(far->GetRemotePeer(), ClusterSocketTestPeer(40));
    ASSERT_TRUE(PumpUntilPackets(2));
    EXPECT_EQ(farListener.states, std::vector<DataPipe::State>{DataPipe::kConnected});
    EXPECT_EQ(ClusterSocketTestText(farListener.packets[0]), "first");
    EXPECT_EQ(farListener.packets[1].GetCommand(), 7);

    ClusterSocketTestListener other;
    far->Adopt(ClusterSocketTestPeer(90), &other);
    EXPECT_EQ(far->GetRemotePeer(), ClusterSocketTestPeer(90));
    ASSERT_TRUE(near->SendCmd(ClusterTransferPkt::LeaderMinTransferStateResp));
    // The third packet is counted on farListener, which shows that the first listener stays in
    // place after the second adoption.
    ASSERT_TRUE(PumpUntilPackets(3));
    EXPECT_TRUE(other.packets.empty());
    EXPECT_TRUE(other.states.empty());
}

// The other end letting go reaches the listener as the error state, once,
// and later sends are dropped without reaching anyone.
TEST_F(ClusterTransferSocketTest, LosingTheOtherEndReachesTheListenerOnce) {
    OpenPair();
    // The test holds far's shared pointer, and letting it go is what ends the connection for near.
    far.reset();
    ASSERT_TRUE(messages.PumpUntil([&] { return nearListener.states.size() >= 2; }));
    near->SendCmd(ClusterTransferPkt::LeaderMinTransferStateResp);
    // Pumps once more after the send, so a second error state or a late event would be seen in the
    // comparison.
    messages.Pump();
    EXPECT_EQ(nearListener.states, (std::vector<DataPipe::State>{DataPipe::kConnected, DataPipe::kError}));
    EXPECT_EQ(NearSent(), 0);
}

}  // namespace
