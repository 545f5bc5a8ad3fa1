// The cluster's packet readers take any bytes in any slicing. The first
// input byte picks the reader (low two bits) and the read size (the rest);
// the other bytes are what the other member sends.
//   0: the cluster-transfer socket: the listener gets exactly the whole
//      packets a plain walk over the stream finds, in order, each body of
//      its header's length; a length above the cap fails the stream at its
//      header, with no body memory taken for it; every packet delivered
//      and sent back comes out as the same bytes with header bytes 1 to 3
//      zero; the owner's release ends every pipe down to the connection.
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

#include "net/ConnectionPool.h"
#include "net/SocketPipe.h"
#include "net/TestMsgThreads.h"
#include "scale/ClusterTransferSocket.h"
#include "util/time/MonotonicClock.h"

namespace {

// The line of the failed check goes to the crash report.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}

// Turned by hand: its clock starts now, so no time-out runs out during an
// input, and its posted tasks run without a turn's wait.
class ClusterFuzzPool final : public ConnectionPool {
public:
    using ConnectionPool::ConnectionPool;
    using ConnectionPool::RunCrossThreadTasks;
};

ClusterFuzzPool& ClusterFuzzPoolOf() {
    static ClusterFuzzPool pool("fuzz", 1, false, int64_t(GetMonotonicMicros() / 1000000),
                                ConnectionPool::kNetDefaultTimeout);
    return pool;
}

HandRunMsgThread& ClusterFuzzMessages() {
    static HandRunMsgThread messages;
    return messages;
}

void ClusterFuzzTurn() {
    ClusterFuzzPoolOf().RunCrossThreadTasks();
    ClusterFuzzPoolOf().FlushWrites();
    ClusterFuzzMessages().RunAll();
}

void ClusterFuzzDrain() {
    for (int i = 0; i < 100 && ClusterFuzzPoolOf().pipeCount() != 0; ++i) ClusterFuzzTurn();
    Check(ClusterFuzzPoolOf().pipeCount() == 0);
}

// The bottom of a chain: the input goes up, every write goes to written.
// A chain that fails may delete it: gone then reads true.
class ClusterFuzzFeeder final : public TerminalDataPipe {
public:
    ClusterFuzzFeeder(ConnectionPool* pool, std::vector<uint8_t>* written, bool* gone)
        : TerminalDataPipe(pool, SockAddr(), TCP, true), written_(written), gone_(gone) {}
    ~ClusterFuzzFeeder() override { *gone_ = true; }
    void Feed(std::span<const uint8_t> bytes) {
        std::vector<uint8_t> read(bytes.begin(), bytes.end());
        DeliverUp(std::span<uint8_t>(read.data(), read.size()));
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        written_->insert(written_->end(), buffer.data, buffer.data + buffer.length);
        buffer.Reset();
        return true;
    }
    bool Write(std::span<const uint8_t> data) override {
        written_->insert(written_->end(), data.begin(), data.end());
        return true;
    }
    bool CanWrite() override { return true; }

private:
    std::vector<uint8_t>* written_;
    bool* gone_;
};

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
        Check(packet.GetLength() <= ClusterTransferPkt::kMaxBodyLength);
        Check(packet.body.length == packet.GetLength());
        Check(packet.body.empty() == (packet.GetLength() == 0));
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

    ClusterFuzzPool& pool = ClusterFuzzPoolOf();
    std::vector<uint8_t> written;
    bool wireGone = false;
    ClusterFuzzListener listener;
    auto* wire = new ClusterFuzzFeeder(&pool, &written, &wireGone);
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
    Check(listener.packets == expected);
    Check(listener.failed == overCap);
    // No receive block above the cap: a refused length took none.
    uint64_t largestBlock = 0;
    MemArenaList& blocks = pool.incoming().cursor.blocks();
    for (size_t i = 0; i < blocks.size(); ++i) largestBlock = std::max(largestBlock, blocks.at(i)->size);
    Check(largestBlock <= std::max<uint64_t>(ConnectionPool::kArenaBlockSize, ClusterTransferPkt::kMaxBodyLength));

    // What was read goes back out as the same packets.
    if (!listener.failed) {
        std::vector<uint8_t> echo;
        for (const ClusterFuzzPacket& packet : listener.packets) {
            Check(socket->SendString(packet.body, packet.command));
            uint8_t header[ClusterTransferPkt::kHeaderSize];
            ClusterTransferPkt::WriteHeader(header, packet.command, static_cast<uint32_t>(packet.body.size()));
            echo.insert(echo.end(), header, header + sizeof(header));
            echo.insert(echo.end(), packet.body.begin(), packet.body.end());
        }
        ClusterFuzzTurn();
        Check(written == echo);
    }

    // The owner lets go: the chain ends down to the connection.
    socket.reset();
    ClusterFuzzDrain();
    Check(wireGone);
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
        default:
            break;
    }
    return 0;
}
