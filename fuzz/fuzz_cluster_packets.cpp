// The cluster's packet readers take any bytes in any slicing. The first
// input byte picks the reader (low two bits) and the read size (the rest);
// the other bytes are what the other member sends.
//   0: the cluster-transfer socket: the listener gets exactly the whole
//      packets a plain walk over the stream finds, in order, each body of
//      its header's length; a length above the cap fails the stream at its
//      header, with no body memory taken for it; every packet delivered
//      and sent back comes out as the same bytes with header bytes 1 to 3
//      zero; the owner's release ends every pipe down to the connection.
//   1: the election framing: the packets a plain walk finds, in order,
//      until the first length over the limit; no body is asked for above
//      the limit, and what a packet's helpers read stays in its payload.
//   2: the alignment connection: bodies that decode to dictionaries reach
//      the listener in order, others are dropped; a length over the cap
//      fails the stream; the owner's release ends every pipe.
// The pipes run on a pool and a message thread that the target turns by
// hand.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FuzzPipes.h"
#include "net/CmdAndDataPeerConnection.h"
#include "net/ConnectionPool.h"
#include "net/SocketPipe.h"
#include "net/TestMsgThreads.h"
#include "core/scale/AlignmentConnection.h"
#include "core/scale/ClusterTransferSocket.h"
#include "core/scale/RAFTConnection.h"
#include "core/scale/RAFTPkt.h"
#include "util/bencode/bencoding.h"
#include "util/memory/Memory.h"
#include "util/time/MonotonicClock.h"

namespace {

HandRunMsgThread& ClusterFuzzMessages() {
    static HandRunMsgThread messages;
    return messages;
}

void ClusterFuzzTurn() {
    FuzzHandPool::Get().RunCrossThreadTasks();
    FuzzHandPool::Get().FlushWrites();
    ClusterFuzzMessages().RunAll();
}

void ClusterFuzzDrain() {
    for (int i = 0; i < 100 && FuzzHandPool::Get().pipeCount() != 0; ++i) ClusterFuzzTurn();
    FuzzCheck(FuzzHandPool::Get().pipeCount() == 0);
}

using Scaleout::ClusterTransferPkt;
using Scaleout::ClusterTransferSocket;

struct ClusterFuzzPacket {
    uint8_t command = 0;
    std::string body;
    bool operator==(const ClusterFuzzPacket&) const = default;
};

class ClusterFuzzListener final : public PipeConnection<ClusterTransferPkt>::ConnectionListener {
public:
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError&) override {
        if (state >= DataPipe::kError) failed = true;
    }
    void OnData(DataPipe*, ClusterTransferPkt&& packet) override {
        FuzzCheck(packet.GetLength() <= ClusterTransferPkt::kMaxBodyLength);
        FuzzCheck(packet.body.length == packet.GetLength());
        FuzzCheck(packet.body.empty() == (packet.GetLength() == 0));
        packets.push_back({packet.GetCommand(), std::string(packet.GetText())});
    }

    std::vector<ClusterFuzzPacket> packets;
    bool failed = false;
};

void FuzzClusterTransferSocket(std::span<const uint8_t> stream, size_t slice) {
    // What a plain walk finds: whole packets until the first length over the cap.
    std::vector<ClusterFuzzPacket> expected;
    bool overCap = false;
    for (size_t at = 0; stream.size() - at >= ClusterTransferPkt::kHeaderSize;) {
        const uint32_t length = ClusterTransferPkt::ReadLength(stream.data() + at);
        if (length > ClusterTransferPkt::kMaxBodyLength) {
            overCap = true;
            break;
        }
        const size_t body = at + ClusterTransferPkt::kHeaderSize;
        if (stream.size() - body < length) break;
        expected.push_back({stream[at], std::string(reinterpret_cast<const char*>(stream.data() + body), length)});
        at = body + length;
    }

    FuzzHandPool& pool = FuzzHandPool::Get();
    std::vector<uint8_t> written;
    bool wireGone = false;
    ClusterFuzzListener listener;
    auto* wire = new FuzzFeeder(&pool, &written, &wireGone);
    std::shared_ptr<ClusterTransferSocket> socket = ClusterTransferSocket::Create(&pool, &ClusterFuzzMessages());
    socket->BindWithNext(wire);
    socket->StackInitialized();
    wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    PeerID member;
    member.bytes.fill(0x24);
    socket->Adopt(member, &listener);

    for (size_t at = 0; at < stream.size() && !wireGone && socket->state() <= DataPipe::kEstablished; at += slice) {
        wire->Feed(stream.subspan(at, std::min(slice, stream.size() - at)));
        ClusterFuzzTurn();
    }
    ClusterFuzzTurn();
    FuzzCheck(listener.packets == expected);
    FuzzCheck(listener.failed == overCap);
    // No receive block above the cap: a refused length took none.
    uint64_t largestBlock = 0;
    MemArenaList& blocks = pool.incoming().cursor.blocks();
    for (size_t i = 0; i < blocks.size(); ++i) largestBlock = std::max(largestBlock, blocks.at(i)->size);
    FuzzCheck(largestBlock <= std::max<uint64_t>(ConnectionPool::kArenaBlockSize, ClusterTransferPkt::kMaxBodyLength));

    // What was read goes back out as the same packets.
    if (!listener.failed) {
        std::vector<uint8_t> echo;
        for (const ClusterFuzzPacket& packet : listener.packets) {
            FuzzCheck(socket->SendString(packet.body, packet.command));
            uint8_t header[ClusterTransferPkt::kHeaderSize];
            ClusterTransferPkt::WriteHeader(header, packet.command, static_cast<uint32_t>(packet.body.size()));
            echo.insert(echo.end(), header, header + sizeof(header));
            echo.insert(echo.end(), packet.body.begin(), packet.body.end());
        }
        ClusterFuzzTurn();
        FuzzCheck(written == echo);
    }

    // The owner lets go: the chain ends down to the connection.
    socket.reset();
    ClusterFuzzDrain();
    FuzzCheck(wireGone);
}


// ---- The election framing, fed without a pool.

using Scaleout::RAFTPkt;

struct FuzzRaftSeen {
    uint8_t type;
    uint32_t length;
    uint32_t counter;
    uint64_t version;
    std::vector<uint8_t> payload;
    bool operator==(const FuzzRaftSeen&) const = default;
};

uint64_t FuzzRaftLe(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}

class FuzzRaftFramer final : public CmdAndDataFramer<RAFTPkt, FuzzRaftFramer> {
public:
    Memory::ArenaSpan AllocBody(uint64_t length) {
        FuzzCheck(length != 0 && length <= RAFTPkt::kMaxPayload);
        void* block = MemAlloc(length);
        FuzzCheck(block != nullptr);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), length, Memory::Arena::Ptr::Heap(block, length));
    }
    void OnPacket(RAFTPkt&& packet) {
        FuzzCheck(packet.length == (packet.payload.empty() ? 0 : packet.payload.length));
        // What the election would do with it: decide, then read.
        if (Scaleout::RAFTConnection::IsMeaningful(packet)) {
            const std::vector<PeerID> ids = packet.PeerIds();
            FuzzCheck(ids.size() == packet.length / PeerID::kSize);
            BencodedDict config;
            if (packet.type == RAFTPkt::kConfigData) FuzzCheck(packet.ParseConfig(config) && config.GetType() == BENC_DICT);
        }
        FuzzRaftSeen seen{packet.type, packet.length, packet.counter, packet.version, {}};
        if (!packet.payload.empty())
            seen.payload.assign(packet.payload.data, packet.payload.data + packet.payload.length);
        packets.push_back(std::move(seen));
    }
    void OnFramingError(const DataPipeError&) { refused = true; }

    std::vector<FuzzRaftSeen> packets;
    bool refused = false;
};

void FuzzRaftFraming(std::span<const uint8_t> stream, size_t slice) {
    std::vector<FuzzRaftSeen> expected;
    bool overLimit = false;
    for (size_t at = 0; at + RAFTPkt::kHeaderSize <= stream.size();) {
        const uint8_t* h = stream.data() + at;
        const uint32_t length = static_cast<uint32_t>(FuzzRaftLe(h + 4, 4));
        if (length > RAFTPkt::kMaxPayload) {
            overLimit = true;
            break;
        }
        if (at + RAFTPkt::kHeaderSize + length > stream.size()) break;
        const uint8_t* body = h + RAFTPkt::kHeaderSize;
        expected.push_back({h[0], length, static_cast<uint32_t>(FuzzRaftLe(h + 8, 4)), FuzzRaftLe(h + 16, 8),
                            std::vector<uint8_t>(body, body + length)});
        at += RAFTPkt::kHeaderSize + length;
    }

    FuzzRaftFramer framer;
    for (size_t at = 0; at < stream.size() && !framer.refused; at += slice)
        framer.Feed(stream.subspan(at, std::min(slice, stream.size() - at)));
    FuzzCheck(framer.packets == expected);
    FuzzCheck(framer.refused == overLimit);
}

// ---- The alignment connection, on the hand-run pool.

class AlignFuzzListener final : public PipeConnection<Scaleout::BencodedDictPkt>::ConnectionListener {
public:
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError&) override {
        if (state >= DataPipe::kError) failed = true;
    }
    void OnData(DataPipe*, Scaleout::BencodedDictPkt&& packet) override {
        FuzzCheck(packet.dict.GetType() == BENC_DICT);
        ++packets;
    }
    size_t packets = 0;
    bool failed = false;
};

void FuzzAlignmentConnection(std::span<const uint8_t> stream, size_t slice) {
    // What a plain walk finds: the bodies that decode to dictionaries, until
    // the first length over the cap.
    size_t expected = 0;
    bool overCap = false;
    for (size_t at = 0; stream.size() - at >= 4;) {
        const uint32_t length = uint32_t(stream[at]) << 24 | uint32_t(stream[at + 1]) << 16 |
                                uint32_t(stream[at + 2]) << 8 | stream[at + 3];
        if (length > Scaleout::AlignmentConnection::kMaxPacketLength) {
            overCap = true;
            break;
        }
        if (stream.size() - at - 4 < length) break;
        Scaleout::BencodedDictPkt packet;
        if (Scaleout::DecodeAlignmentBody(stream.subspan(at + 4, length), packet)) ++expected;
        at += 4 + size_t(length);
    }

    FuzzHandPool& pool = FuzzHandPool::Get();
    std::vector<uint8_t> written;
    bool wireGone = false;
    AlignFuzzListener listener;
    auto* wire = new FuzzFeeder(&pool, &written, &wireGone);
    auto* raw = new Scaleout::AlignmentConnection(&pool, &ClusterFuzzMessages());
    std::shared_ptr<Scaleout::AlignmentConnection> connection(DataPipe::MakeShared(raw), raw);
    connection->BindWithNext(wire);
    connection->StackInitialized();
    wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    connection->Adopt(&listener);

    for (size_t at = 0; at < stream.size() && !wireGone && connection->state() <= DataPipe::kEstablished;
         at += slice) {
        wire->Feed(stream.subspan(at, std::min(slice, stream.size() - at)));
        ClusterFuzzTurn();
    }
    ClusterFuzzTurn();
    FuzzCheck(listener.packets == expected);
    FuzzCheck(listener.failed == overCap);

    connection.reset();
    ClusterFuzzDrain();
    FuzzCheck(wireGone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t slice = size_t(data[0] >> 2) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0:
            FuzzClusterTransferSocket(stream, slice);
            break;
        case 1:
            FuzzRaftFraming(stream, slice);
            break;
        case 2:
            FuzzAlignmentConnection(stream, slice);
            break;
        default:
            break;
    }
    return 0;
}
