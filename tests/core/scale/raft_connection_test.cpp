// Election packets over real in-process pipe pairs: what a send puts on the
// wire and what the other end's listener gets on its message thread (the
// test thread pumps it), the framing of header-only and back-to-back
// packets, the length limit, packets that mean nothing, the configuration
// sent once per connection and version, the current connection of a
// member, and the console's side through the witness.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/InProcPipe.h"
#include "net/TcpTestPipes.h"
#include "net/TestMsgThreads.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "core/scale/MCRaftConnection.h"
#include "core/scale/RAFTConnection.h"
#include "core/scale/RAFTConnections.h"
#include "core/scale/RAFTPkt.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/net/RatePool.h"

namespace {

using Scaleout::RAFTConnection;
using Scaleout::RAFTConnections;
using Scaleout::RAFTPkt;

// What one listener heard, in order.
struct RaftConnTestPacket {
    // A copy of the fields as values, so that earlier packets can still be compared after later
    // ones have arrived.
    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t counter = 0;
    uint64_t version = 0;
    std::vector<uint8_t> payload;
};

// Keeps the whole history of states and packets without locking, because the calls arrive on the
// test thread while it pumps.
class RaftConnTestListener final : public PipeConnection<RAFTPkt>::ConnectionListener {
public:
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError& error) override {
        states.push_back(state);
        // Relies on the order of the state values: kError and the states after it carry an error
        // code, and a later one overwrites the code of an earlier one.
        if (state >= DataPipe::kError) errorCode = error.code();
    }
    void OnData(DataPipe*, RAFTPkt&& packet) override {
        RaftConnTestPacket heard{packet.type, packet.length, packet.counter, packet.version, {}};
        // A header-only packet has no payload bytes to point at, so its copy stays an empty
        // vector.
        if (!packet.payload.empty())
            heard.payload.assign(packet.payload.data, packet.payload.data + packet.payload.length);
        packets.push_back(std::move(heard));
        // Must come after the copy above, since moving hands the payload over. Only the newest
        // packet is kept this way, so ParseConfig() can be tried on the last one heard and not on
        // earlier ones.
        last = std::move(packet);
    }
    // Looks through all states reported so far, so a state that was passed quickly is still found,
    // and one that was seen once stays seen.
    bool Saw(DataPipe::State state) const {
        for (DataPipe::State s : states)
            if (s == state) return true;
        return false;
    }

    std::vector<DataPipe::State> states;
    std::vector<RaftConnTestPacket> packets;
    RAFTPkt last;
    SYNC_ERROR errorCode = 0;
};

InProcPool::Identity RaftConnTestIdentity(uint8_t seed) { return testsupport::CountingPeer(seed); }

// The 24-byte header as the wire carries it, little-endian.
std::vector<uint8_t> RaftConnTestHeader(uint8_t type, uint32_t length, uint32_t counter, uint64_t version) {
    // Type sits at byte 0, length at 4, counter at 8 and version at 16; bytes 1 to 3 and 12 to 15
    // stay zero. A counter of 0xA1B2C3D4 is written as D4 C3 B2 A1 in bytes 8 to 11.
    std::vector<uint8_t> bytes(RAFTPkt::kHeaderSize, 0);
    bytes[0] = type;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = uint8_t(length >> (8 * i));
    for (int i = 0; i < 4; ++i) bytes[8 + i] = uint8_t(counter >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[16 + i] = uint8_t(version >> (8 * i));
    return bytes;
}

void RaftConnTestAppend(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> RaftConnTestText(const std::string& text) { return {text.begin(), text.end()}; }

// Pairs of election connections over in-process pipes; deliveries run on
// the test thread when it pumps.
class RaftConnTest : public ::testing::Test {
protected:
    // The connections hold the addresses of the two listeners, so a pair must not move or go away
    // while they can still deliver. That is why pairs are kept by pointer in the vector.
    struct Pair {
        std::shared_ptr<RAFTConnection> near;
        std::shared_ptr<RAFTConnection> far;
        // The lower pipe of the near end, kept to read how many bytes really went out.
        InProcPipe* connecting = nullptr;
        RaftConnTestListener nearHeard;
        RaftConnTestListener farHeard;
    };

    void TearDown() override {
        // The order is strict: let go of the connections, pump until no pipe and no user of the
        // core thread is left, and only then destroy the pairs. Clearing them earlier would leave
        // late deliveries calling into destroyed listeners.
        for (const std::unique_ptr<Pair>& pair : pairs) {
            pair->near.reset();
            pair->far.reset();
        }
        EXPECT_TRUE(core.PumpUntil([&] { return pool.pipeCount() == 0 && core.users.load() == 0; }));
        pairs.clear();
    }

    // near: this agent's end towards the member farPeer.
    Pair& Open(const PeerID& farPeer = RaftConnTestIdentity(0x50)) {
        auto pair = std::make_unique<Pair>();
        Pair& p = *pair;
        pairs.push_back(std::move(pair));
        // The pair is already in the vector, so the first gets 2 and 3 and the second 4 and 5, and
        // no two ends in a test listen under the same identity.
        const uint8_t seed = static_cast<uint8_t>(pairs.size() * 2);
        const InProcPool::Identity server = RaftConnTestIdentity(seed);
        const InProcPool::Identity client = RaftConnTestIdentity(seed + 1);
        pool.Listen(server, false);
        const SockAddr source = pool.Listen(client, false);
        // Building runs on the pool's network thread, so no pipe event can come in between while
        // the stack is half made.
        TcpTestRunOn(pool, [&] {
            InProcPipe* accepting = nullptr;
            p.connecting = pool.OpenPipePair(nullptr, server, source,
                                             [&](InProcPipe* pipe, const InProcPool::Identity&) { accepting = pipe; });
            ASSERT_NE(p.connecting, nullptr);
            // The accepting end must already have been handed over when OpenPipePair() returns, as
            // it is bound a few lines below.
            ASSERT_NE(accepting, nullptr);
            // The near end believes it talks to farPeer, whatever identity the pipe was opened
            // under; that id is what a vote approval leaves out of its peers. The far end gets a
            // fixed peer id.
            auto* near = new RAFTConnection(&pool, &p.nearHeard, farPeer, true, &core);
            auto* far = new RAFTConnection(&pool, &p.farHeard, RaftConnTestIdentity(0x60), true, &core);
            near->BindWithNext(p.connecting);
            far->BindWithNext(accepting);
            p.near = std::static_pointer_cast<RAFTConnection>(std::shared_ptr<DataPipe>(DataPipe::MakeShared(near)));
            p.far = std::static_pointer_cast<RAFTConnection>(std::shared_ptr<DataPipe>(DataPipe::MakeShared(far)));
            // Both ends are bound to their pipes and held by shared pointers before either is
            // started, so neither can talk to an unfinished partner.
            near->StackInitialized();
            far->StackInitialized();
            // Fresh tickets have no allowance until a quota tick.
            p.connecting->tickets().first->base.store(1 << 30);
            accepting->tickets().first->base.store(1 << 30);
        });
        // Returning only after both listeners have heard of the connection lets a test send at
        // once and count packets from zero.
        EXPECT_TRUE(core.PumpUntil(
            [&] { return p.nearHeard.Saw(DataPipe::kConnected) && p.farHeard.Saw(DataPipe::kConnected); }));
        return p;
    }

    // Bytes as written, straight below the near connection's framing.
    void WriteRaw(Pair& p, const std::vector<uint8_t>& bytes) {
        // The bytes bypass the building of packets, so a test can write headers no send method
        // would make, several packets at once or part of one. The buffer is given away with the
        // write.
        Memory::ArenaSpan span = pool.AllocOutgoing(bytes.size());
        ASSERT_FALSE(span.empty());
        std::memcpy(span.data, bytes.data(), bytes.size());
        p.near->QueueWrite(std::move(span));
    }
    // Waits for at least this many. A test that must rule out extra packets also checks the exact
    // size afterwards.
    bool AwaitPackets(RaftConnTestListener& heard, size_t count) {
        return core.PumpUntil([&] { return heard.packets.size() >= count; });
    }
    int64_t SentBy(Pair& p) {
        // Read on the network thread, where the pipe counts. The total includes headers, so it
        // shows whether a refused send left anything on the wire.
        return TcpTestRunOn(pool, [&] { return p.connecting->SentTotal(); });
    }

    // The pool is given the addresses of both quota pools, so they are declared first and outlive
    // it.
    Quota::Pool upload;
    Quota::Pool download;
    InProcPool pool{Quota::Links{&upload, &download}};
    PumpedCoreThread core;
    std::vector<std::unique_ptr<Pair>> pairs;
};

TEST_F(RaftConnTest, SendsCarryTypeTermAndPeers) {
    Pair& p = Open();
    // Sends go through the member object, which passes them to its current connection; with one
    // connection added, that is the near end.
    RAFTConnections member;
    member.AddConnection(p.near, nullptr);
    ASSERT_EQ(member.GetConnection(), p.near);
    // The id the near end was opened with, 0x50 by default, which is the peer that will read the
    // packet.
    const PeerID receiver = p.near->GetPeerId();
    const PeerID a = RaftConnTestIdentity(0x10);
    const PeerID b = RaftConnTestIdentity(0x30);
    constexpr uint64_t kVersion = 0x0102030405060708;

    // The receiver alone in the set: nothing but the header.
    member.SendVoteApproval(kVersion, 7, {receiver});
    ASSERT_TRUE(AwaitPackets(p.farHeard, 1));
    EXPECT_EQ(SentBy(p), 24);
    // Every other peer of the set, in set order.
    member.SendVoteApproval(kVersion, 8, {b, receiver, a});
    // The flag chooses the packet type: true gives a leader heartbeat, false a pre-leader one.
    member.SendHeartbeat(true, kVersion, 9);
    member.SendHeartbeat(false, kVersion, 10);
    member.SendVoteRequest(kVersion, 11);
    member.SendVeto(kVersion, 12);
    member.RequestConfig(kVersion, 13);
    ASSERT_TRUE(AwaitPackets(p.farHeard, 7));

    struct Expected {
        uint8_t type;
        uint32_t counter;
        std::vector<PeerID> peers;
    } expected[] = {
        {RAFTPkt::kVoteApproval, 7, {}},
        {RAFTPkt::kVoteApproval, 8, {a, b}},
        {RAFTPkt::kLeaderHeartbeat, 9, {}},
        {RAFTPkt::kPreLeaderHeartbeat, 10, {}},
        {RAFTPkt::kVoteRequest, 11, {}},
        {RAFTPkt::kVeto, 12, {}},
        {RAFTPkt::kConfigRequest, 13, {}},
    };
    // Seven packets for seven sends, compared in sending order, so a swapped or doubled packet
    // shows up as a wrong type or counter.
    ASSERT_EQ(p.farHeard.packets.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const RaftConnTestPacket& heard = p.farHeard.packets[i];
        EXPECT_EQ(heard.type, expected[i].type);
        EXPECT_EQ(heard.counter, expected[i].counter);
        EXPECT_EQ(heard.version, kVersion);
        // Two peer ids of 20 bytes make a length of 40, and an approval naming nobody else has
        // length 0.
        EXPECT_EQ(heard.length, expected[i].peers.size() * PeerID::kSize);
        std::vector<uint8_t> ids;
        for (const PeerID& id : expected[i].peers) ids.insert(ids.end(), id.bytes.begin(), id.bytes.end());
        EXPECT_EQ(heard.payload, ids);
    }
    // Seven headers make 168 bytes and the two ids add 40, so 208 in all: no padding and nothing
    // sent twice.
    EXPECT_EQ(SentBy(p), 24 * 7 + 40);
    EXPECT_EQ(p.farHeard.errorCode, 0u);
}

TEST_F(RaftConnTest, FramingOfHeaderOnlyAndBackToBackPackets) {
    Pair& p = Open();
    const PeerID a = RaftConnTestIdentity(0x10);
    std::vector<uint8_t> bytes;
    // A header-only packet, a packet with payload and another header-only
    // packet in one write: the zero length is not followed by a read.
    RaftConnTestAppend(bytes, RaftConnTestHeader(RAFTPkt::kLeaderHeartbeat, 0, 0xA1B2C3D4, 0x1122334455667788));
    // The payload is one peer id of 20 bytes, and the next header starts right behind it.
    RaftConnTestAppend(bytes, RaftConnTestHeader(RAFTPkt::kAlignmentUpdate, 20, 0, 0));
    bytes.insert(bytes.end(), a.bytes.begin(), a.bytes.end());
    RaftConnTestAppend(bytes, RaftConnTestHeader(RAFTPkt::kVeto, 0, 3, 4));
    // The reserved bytes are not read.
    bytes[12] = 0xEE;
    WriteRaw(p, bytes);
    ASSERT_TRUE(AwaitPackets(p.farHeard, 3));
    ASSERT_EQ(p.farHeard.packets.size(), 3u);
    EXPECT_EQ(p.farHeard.packets[0].type, RAFTPkt::kLeaderHeartbeat);
    // All bytes of this value differ, as do those of the version, so a wrong byte order or offset
    // cannot go unnoticed.
    EXPECT_EQ(p.farHeard.packets[0].counter, 0xA1B2C3D4u);
    EXPECT_EQ(p.farHeard.packets[0].version, 0x1122334455667788u);
    EXPECT_TRUE(p.farHeard.packets[0].payload.empty());
    EXPECT_EQ(p.farHeard.packets[1].type, RAFTPkt::kAlignmentUpdate);
    EXPECT_EQ(p.farHeard.packets[1].payload, std::vector<uint8_t>(a.bytes.begin(), a.bytes.end()));
    EXPECT_EQ(p.farHeard.packets[2].type, RAFTPkt::kVeto);
    EXPECT_EQ(p.farHeard.packets[2].version, 4u);

    // A header cut across writes is put together.
    const std::vector<uint8_t> header = RaftConnTestHeader(RAFTPkt::kVoteRequest, 0, 5, 6);
    // The cut after 10 bytes falls inside the counter, which takes bytes 8 to 11, so the framer
    // has to join a single field from two writes.
    WriteRaw(p, std::vector<uint8_t>(header.begin(), header.begin() + 10));
    WriteRaw(p, std::vector<uint8_t>(header.begin() + 10, header.end()));
    ASSERT_TRUE(AwaitPackets(p.farHeard, 4));
    EXPECT_EQ(p.farHeard.packets[3].type, RAFTPkt::kVoteRequest);
    EXPECT_EQ(p.farHeard.packets[3].counter, 5u);
}

TEST_F(RaftConnTest, PacketsThatMeanNothingAreDroppedAndTheStreamGoesOn) {
    Pair& p = Open();
    std::vector<uint8_t> bytes;
    struct Junk {
        uint8_t type;
        std::string payload;
    } junk[] = {
        {0, ""},                              // never a type
        {8, ""},                              // between the types
        {9, "abcd"},                          // with a payload
        {200, std::string(100, 'x')},         // far above the types
        {RAFTPkt::kConfigData, "i5e"},        // a value, not a dictionary
        {RAFTPkt::kConfigData, "d1:ai1ee!"},  // a dictionary that does not fill the payload
        {RAFTPkt::kConfigData, "d1:ai1e"},    // a cut dictionary
    };
    // Each junk packet has a correct length. Dropping it must still consume its payload, or the
    // next header would be read from the wrong place.
    for (const Junk& j : junk) {
        RaftConnTestAppend(bytes, RaftConnTestHeader(j.type, uint32_t(j.payload.size()), 1, 1));
        RaftConnTestAppend(bytes, RaftConnTestText(j.payload));
    }
    // The one good packet comes last and is found only if every piece of junk before it was
    // skipped by its exact size. Its dictionary is 8 bytes long, as the header says.
    RaftConnTestAppend(bytes, RaftConnTestHeader(RAFTPkt::kConfigData, 8, 0, 0));
    RaftConnTestAppend(bytes, RaftConnTestText("d1:vi5ee"));
    WriteRaw(p, bytes);
    ASSERT_TRUE(AwaitPackets(p.farHeard, 1));
    // Another pump lets any wrongly accepted packet arrive before the exact count is checked.
    core.Pump();
    ASSERT_EQ(p.farHeard.packets.size(), 1u);
    EXPECT_EQ(p.farHeard.packets[0].type, RAFTPkt::kConfigData);
    BencodedDict config;
    ASSERT_TRUE(p.farHeard.last.ParseConfig(config));
    EXPECT_EQ(config.GetInt64("v", 0), 5);
    // Packets without meaning cost only themselves, unlike a length over the limit, which ends the
    // stream.
    EXPECT_FALSE(p.farHeard.Saw(DataPipe::kError));
}

TEST_F(RaftConnTest, ConfigurationOncePerConnectionAndVersion) {
    Pair& first = Open();
    Pair& second = Open();
    BencodedDict config;
    config.InsertInt("v", 3);
    config.InsertCString("type", "ha");

    RAFTConnections member;
    EXPECT_FALSE(member.SendConfig(3, config));  // no connection yet
    member.AddConnection(first.near, nullptr);
    EXPECT_TRUE(member.SendConfig(3, config));
    // The same version again over the same connection is refused, and the false result means that
    // nothing was sent.
    EXPECT_FALSE(member.SendConfig(3, config));
    BencodedDict newer;
    newer.InsertInt("v", 4);
    newer.InsertCString("type", "ha");
    EXPECT_TRUE(member.SendConfig(4, newer));
    EXPECT_FALSE(member.SendConfig(4, newer));
    ASSERT_TRUE(AwaitPackets(first.farHeard, 2));

    // A new connection has carried nothing yet.
    member.AddConnection(second.near, nullptr);
    // Removed after the second was added, so the member passes to a connection that is already
    // there and never stands without one.
    EXPECT_TRUE(member.RemoveConnection(first.near, nullptr));
    ASSERT_EQ(member.GetConnection(), second.near);
    // Version 4 already went out over the first connection. It goes again because the record of
    // what was sent belongs to the connection and not to the member.
    EXPECT_TRUE(member.SendConfig(4, newer));
    EXPECT_FALSE(member.SendConfig(4, newer));
    ASSERT_TRUE(AwaitPackets(second.farHeard, 1));
    core.Pump();

    // Six calls with a connection present gave three packets: versions 3 and 4 on the first and
    // version 4 on the second. The refused calls left no trace.
    ASSERT_EQ(first.farHeard.packets.size(), 2u);
    ASSERT_EQ(second.farHeard.packets.size(), 1u);
    for (const RaftConnTestPacket* heard :
         {&first.farHeard.packets[0], &first.farHeard.packets[1], &second.farHeard.packets[0]}) {
        EXPECT_EQ(heard->type, RAFTPkt::kConfigData);
        // No term in a configuration packet.
        EXPECT_EQ(heard->counter, 0u);
        EXPECT_EQ(heard->version, 0u);
    }
    BencodedDict heard;
    ASSERT_TRUE(second.farHeard.last.ParseConfig(heard));
    EXPECT_EQ(heard.GetInt64("v", 0), 4);
    EXPECT_EQ(heard.GetStringCopy("type"), "ha");
}

TEST_F(RaftConnTest, LargeConfigurationArrivesWhole) {
    Pair& p = Open();
    // Larger than 64 KiB, with a pattern that repeats every 23 bytes. As 23 shares no factor with
    // a power of two, blocks of such a size that were swapped or repeated would not match.
    std::string blob(70000, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = char('a' + i % 23);
    BencodedDict config;
    config.InsertInt("v", 9);
    config.InsertString("blob", blob.data(), int64_t(blob.size()));
    const ByteVector encoded = config.SerializeToByteVector();
    // Guards the test itself: with a smaller encoding it would no longer cover a payload above
    // 65536 bytes.
    ASSERT_GT(encoded.size(), 65536u);
    ASSERT_TRUE(p.near->SendConfig(9, config));
    // A heartbeat after it is framed right too.
    ASSERT_TRUE(p.near->SendTerm(RAFTPkt::kLeaderHeartbeat, 9, 1));
    ASSERT_TRUE(AwaitPackets(p.farHeard, 2));
    EXPECT_EQ(p.farHeard.packets[0].length, encoded.size());
    EXPECT_EQ(p.farHeard.packets[0].payload, std::vector<uint8_t>(encoded.begin(), encoded.end()));
    EXPECT_EQ(p.farHeard.packets[1].type, RAFTPkt::kLeaderHeartbeat);

    // Above the limit nothing is sent: the receiver would drop the stream.
    BencodedDict huge;
    // The text alone fills the limit, so the key and the other bytes of the encoding push the
    // dictionary over it.
    const std::string tooMuch(RAFTPkt::kMaxPayload, 'z');
    huge.InsertString("blob", tooMuch.data(), int64_t(tooMuch.size()));
    const int64_t before = SentBy(p);
    EXPECT_FALSE(p.near->SendConfig(10, huge));
    // A refused configuration must not be recorded as carried, or a later send of version 10 would
    // be taken for a repeat.
    EXPECT_FALSE(p.near->GetLastConfigVersion() == 10u);
    EXPECT_TRUE(p.near->SendTerm(RAFTPkt::kVeto, 10, 2));
    ASSERT_TRUE(AwaitPackets(p.farHeard, 3));
    // Exactly one header went out, that of the veto. The refused configuration did not even leave
    // its own header, which would have made the receiver wait for a body.
    EXPECT_EQ(SentBy(p), before + 24);
}

TEST_F(RaftConnTest, LengthAtTheLimitIsReadOverItDropsTheStream) {
    Pair& p = Open();
    std::vector<uint8_t> bytes = RaftConnTestHeader(RAFTPkt::kAlignmentUpdate, RAFTPkt::kMaxPayload, 0, 0);
    // Fills the body up to exactly the limit, the largest length that is still accepted.
    bytes.resize(bytes.size() + RAFTPkt::kMaxPayload, 0x42);
    WriteRaw(p, bytes);
    ASSERT_TRUE(AwaitPackets(p.farHeard, 1));
    EXPECT_EQ(p.farHeard.packets[0].payload.size(), RAFTPkt::kMaxPayload);
    EXPECT_FALSE(p.farHeard.Saw(DataPipe::kError));

    // One byte more: only the header is sent, and the stream ends at once,
    // without waiting for a body.
    WriteRaw(p, RaftConnTestHeader(RAFTPkt::kAlignmentUpdate, RAFTPkt::kMaxPayload + 1, 0, 0));
    // No body was written, so the error can arrive only if the length is judged from the header
    // alone.
    ASSERT_TRUE(core.PumpUntil([&] { return p.farHeard.Saw(DataPipe::kError); }));
    EXPECT_EQ(p.farHeard.errorCode, SE_NET_STREAM_ERROR);
    // Still the packet at the limit and no other: the refused one never reaches the listener.
    EXPECT_EQ(p.farHeard.packets.size(), 1u);
}

// An allocator that has nothing to give.
class RaftConnTestNoMemory final : public Memory::ArenaMemAlloc {
public:
    void* Alloc(size_t) override { return nullptr; }
};

TEST_F(RaftConnTest, PacketWithoutSendBufferIsDroppedAndTheConnectionGoesOn) {
    Pair& p = Open();
    RaftConnTestNoMemory none;
    // Half the limit, so the length check lets it through and the missing memory is the one reason
    // to fail.
    const std::vector<uint8_t> ids(RAFTPkt::kMaxPayload / 2, 7);
    // Swapped on the network thread, as arenas are made there; larger than
    // any prepared block, so a new one is needed.
    const bool sent = TcpTestRunOn(pool, [&] {
        // The allocator is shared, so it is swapped, used and put back within one call on the
        // network thread; other work there does not run while it is replaced.
        Memory::ArenaMemAlloc* before = Memory::GetArenaAllocator();
        Memory::SetArenaAllocator(&none);
        const bool result = p.near->SendUntermed(RAFTPkt::kAlignmentUpdate, ids);
        Memory::SetArenaAllocator(before);
        return result;
    });
    EXPECT_FALSE(sent);
    // The next packet is framed correctly and is the first to be heard, so the failed send put no
    // stray header or partial body on the wire.
    EXPECT_TRUE(p.near->SendTerm(RAFTPkt::kLeaderHeartbeat, 1, 2));
    ASSERT_TRUE(AwaitPackets(p.farHeard, 1));
    EXPECT_EQ(p.farHeard.packets[0].type, RAFTPkt::kLeaderHeartbeat);
    EXPECT_FALSE(p.nearHeard.Saw(DataPipe::kError));
}

// The framing alone, to see what it allocates.
class RaftConnTestFramer final : public CmdAndDataFramer<RAFTPkt, RaftConnTestFramer> {
public:
    // Called by the framer for a body once its length is known. Every request is noted before the
    // answer, so a refused one is listed too.
    Memory::ArenaSpan AllocBody(uint64_t length) {
        asked.push_back(length);
        // An empty span tells the framer that there is no memory, which it reports as
        // SE_NOT_ENOUGH_MEMORY.
        if (refuse) return {};
        void* block = MemAlloc(length);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), length, Memory::Arena::Ptr::Heap(block, length));
    }
    void OnPacket(RAFTPkt&& packet) { packets.push_back(packet.type); }
    void OnFramingError(const DataPipeError& error) { errors.push_back(error.code()); }

    std::vector<uint64_t> asked;
    std::vector<uint8_t> packets;
    std::vector<SYNC_ERROR> errors;
    bool refuse = false;
};

// Runs the framer by itself, without pipes or threads, because what it asks to allocate cannot be
// seen from a listener.
TEST(RaftConnTestFraming, NothingIsAllocatedForALengthOverTheLimitNorReadAfterAFailure) {
    struct Case {
        const char* name;
        uint32_t length;
        bool refuse;
        // The lengths expected to reach AllocBody(). It is empty for those over the limit, so even
        // 0xFFFFFFFF in a header must not lead to a request for about 4 GiB.
        std::vector<uint64_t> asked;
        SYNC_ERROR error;
    } cases[] = {
        {"at the limit", RAFTPkt::kMaxPayload, false, {RAFTPkt::kMaxPayload}, 0},
        {"one over", RAFTPkt::kMaxPayload + 1, false, {}, SE_NET_STREAM_ERROR},
        {"the largest length", 0xFFFFFFFF, false, {}, SE_NET_STREAM_ERROR},
        {"no memory", 100, true, {100}, SE_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaftConnTestFramer framer;
        framer.refuse = c.refuse;
        std::vector<uint8_t> bytes = RaftConnTestHeader(RAFTPkt::kAlignmentUpdate, c.length, 0, 0);
        // Only the accepted case gets a body. In the others the veto header follows the failing
        // header directly.
        if (c.error == 0) bytes.resize(bytes.size() + c.length, 1);
        // Whatever follows a failure is not read.
        RaftConnTestAppend(bytes, RaftConnTestHeader(RAFTPkt::kVeto, 0, 0, 0));
        // Everything is fed in one call, so the framer has to stop in the middle of a buffer it
        // already holds.
        framer.Feed(bytes);
        EXPECT_EQ(framer.asked, c.asked);
        if (c.error == 0) {
            EXPECT_EQ(framer.packets, (std::vector<uint8_t>{RAFTPkt::kAlignmentUpdate, RAFTPkt::kVeto}));
            EXPECT_TRUE(framer.errors.empty());
        } else {
            // The veto after the failure is well formed, so its absence shows that reading stopped
            // and not that the bytes were bad.
            EXPECT_TRUE(framer.packets.empty());
            EXPECT_EQ(framer.errors, std::vector<SYNC_ERROR>{c.error});
            EXPECT_TRUE(framer.failed());
        }
    }
}

// ---- The current connection of a member

class RaftConnTestTunnel final : public TunnelConnection {
public:
    using TunnelConnection::TunnelConnection;
    // MakeTunnel() binds no pipe below the tunnel, so a ping would have nowhere to go.
    void SendPing() override {}
};

class RaftConnTestTunnels : public ::testing::Test {
protected:
    void TearDown() override {
        // The streams are plain pointers, so they are detached first, on the network thread, while
        // the connections above them are still held. Connections and tunnels are let go after
        // that, and then the pool is pumped until it is empty.
        for (TunnelledSocket* stream : streams) {
            TcpTestRunOn(pool, [stream] { stream->DetachTunnel(); });
        }
        connections.clear();
        tunnels.clear();
        EXPECT_TRUE(core.PumpUntil([&] { return pool.pipeCount() == 0 && core.users.load() == 0; }));
    }
    TunnelConnection* MakeTunnel() {
        TunnelConnection::Params params;
        params.pool = &pool;
        params.config = &core;
        tunnels.push_back(DataPipe::MakeShared(new RaftConnTestTunnel(params)));
        // The plain pointer stays good as long as the tunnels vector holds the shared one, which
        // is until TearDown().
        return static_cast<TunnelConnection*>(tunnels.back().get());
    }
    // An election connection on a stream of the tunnel.
    std::shared_ptr<RAFTConnection> Over(TunnelConnection* tunnel) {
        // Stream ids count up from 1 across all tunnels, so no two streams of a test share an id.
        auto* stream =
            new TunnelledSocketV2(&pool, 0x03000000, RaftConnTestIdentity(0x50), uint32_t(streams.size() + 1), true,
                                  ByteVector(), kTunnelSocketNoTimeout, SockAddr(), TCP);
        // There is no listener, as these tests ask which connection is current and not what it
        // carries.
        auto* connection = new RAFTConnection(&pool, nullptr, RaftConnTestIdentity(0x50), true, &core);
        connection->BindWithNext(stream);
        auto shared =
            std::static_pointer_cast<RAFTConnection>(std::shared_ptr<DataPipe>(DataPipe::MakeShared(connection)));
        // Attached only after the connection is bound on top of the stream, and on the network
        // thread.
        TcpTestRunOn(pool, [stream, tunnel] { stream->AttachToTunnel(tunnel); });
        streams.push_back(stream);
        connections.push_back(shared);
        return shared;
    }

    InProcPool pool;
    PumpedCoreThread core;
    std::vector<std::shared_ptr<DataPipe>> tunnels;
    std::vector<TunnelledSocket*> streams;
    std::vector<std::shared_ptr<RAFTConnection>> connections;
};

TEST_F(RaftConnTestTunnels, TheBestTunnelsConnectionIsCurrent) {
    TunnelConnection* best = MakeTunnel();
    TunnelConnection* other = MakeTunnel();
    const std::shared_ptr<RAFTConnection> first = Over(other);
    const std::shared_ptr<RAFTConnection> second = Over(other);
    const std::shared_ptr<RAFTConnection> viaBest = Over(best);
    const std::shared_ptr<RAFTConnection> laterViaBest = Over(best);
    EXPECT_TRUE(RAFTConnections::RunsOver(*viaBest, best));
    EXPECT_FALSE(RAFTConnections::RunsOver(*first, best));
    // With no best tunnel known, no connection counts as running over it, so a null argument never
    // makes a connection take over.
    EXPECT_FALSE(RAFTConnections::RunsOver(*first, nullptr));

    RAFTConnections member;
    // The first is current whatever its tunnel; one over the best tunnel takes over.
    member.AddConnection(first, best);
    EXPECT_EQ(member.GetConnection(), first);
    member.AddConnection(second, best);
    // The second runs over the same lesser tunnel as the first, and being newer is no reason to
    // replace it.
    EXPECT_EQ(member.GetConnection(), first);
    member.AddConnection(viaBest, best);
    EXPECT_EQ(member.GetConnection(), viaBest);
    member.AddConnection(laterViaBest, nullptr);
    // The later one uses the best tunnel too, but null was passed for it, and the current
    // connection stays.
    EXPECT_EQ(member.GetConnection(), viaBest);

    // The current goes while another runs over the best tunnel: that one.
    EXPECT_TRUE(member.RemoveConnection(viaBest, best));
    // The first and second are older, yet the later one wins because it runs over the tunnel
    // passed as best. Age decides only when none does.
    EXPECT_EQ(member.GetConnection(), laterViaBest);
    // Already removed, so the second attempt reports false and changes nothing.
    EXPECT_FALSE(member.RemoveConnection(viaBest, best));
    // No other over the best tunnel: the oldest left.
    EXPECT_TRUE(member.RemoveConnection(laterViaBest, best));
    // The first and second are left, both over the other tunnel, so the one added earlier becomes
    // current.
    EXPECT_EQ(member.GetConnection(), first);
    // Not the current: it stays.
    EXPECT_TRUE(member.RemoveConnection(second, best));
    EXPECT_EQ(member.GetConnection(), first);
    EXPECT_TRUE(member.RemoveConnection(first, best));
    // With the last connection gone there is no current one, and the pointer must not keep the
    // removed connection alive.
    EXPECT_EQ(member.GetConnection(), nullptr);
    EXPECT_TRUE(member.GetConnections().empty());
}

// ---- The console's side

class RaftConnTestWitness final : public Scaleout::ElectionWitness {
public:
    // The three arguments of one request, kept in order of arrival, so the test can tell which
    // send caused it.
    struct Request {
        uint64_t version;
        uint32_t counter;
        uint32_t lifetime;
    };
    void RequestElection(uint64_t version, uint32_t counter, uint32_t lifetime) override {
        requests.push_back({version, counter, lifetime});
    }
    // The answer of a witness plays no part here, so the callback is not kept.
    void SetCallback(Callback) override {}
    std::vector<Request> requests;
};

TEST(RaftConnTestConsole, VoteRequestsAndHeartbeatsAskTheWitnessForOneInterval) {
    auto witness = std::make_shared<RaftConnTestWitness>();
    uint32_t interval = 4;
    // The interval is passed as a function and the lambda reads the local variable by reference,
    // so a later change is seen without building the console again.
    Scaleout::MCRaftConnection console(witness, [&] { return interval; });
    console.SendVoteRequest(5, 1);
    // Changed between two sends: the first request must carry 4 and the next 7, which fails if the
    // console keeps the value it saw first.
    interval = 7;
    console.SendHeartbeat(true, 5, 2);
    // Both kinds of heartbeat make the same kind of request; the flag does not reach the witness.
    console.SendHeartbeat(false, 6, 3);
    // The rest means nothing to the console.
    console.SendVeto(5, 4);
    console.RequestConfig(5, 5);
    console.SendVoteApproval(5, 6, {RaftConnTestIdentity(1)});
    BencodedDict config;
    // Reports false, as there is no connection that could carry a configuration.
    EXPECT_FALSE(console.SendConfig(5, config));
    EXPECT_EQ(console.GetConnection(), nullptr);
    EXPECT_FALSE(console.RemoveConnection(nullptr, nullptr));

    // One vote request and two heartbeats make three. The veto, the configuration request, the
    // approval and the configuration added none.
    ASSERT_EQ(witness->requests.size(), 3u);
    EXPECT_EQ(witness->requests[0].version, 5u);
    EXPECT_EQ(witness->requests[0].counter, 1u);
    EXPECT_EQ(witness->requests[0].lifetime, 4u);
    EXPECT_EQ(witness->requests[1].counter, 2u);
    EXPECT_EQ(witness->requests[1].lifetime, 7u);
    EXPECT_EQ(witness->requests[2].version, 6u);
    EXPECT_EQ(witness->requests[2].counter, 3u);
}

}  // namespace
