// The relay's readers take any bytes in any slicing. The first input byte
// picks the reader (low two bits) and the read size (the rest); the other
// bytes are what the far end sends.
//   0: relay packets: every header parses, a length below 30 is refused and
//      never sizes a payload, and a parsed header writes back the same bytes.
//   1: a SOCKS greeting and request on a SOCKS connection: the only replies
//      are the method reply and, nowhere else, the first BIND reply; any
//      byte off the handshake closes the connection.
// The pipes run on a pool that the target turns by hand, and every pipe is
// gone when an input ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/RelaySocks.h"
#include "net/RelayWire.h"
#include "net/SocketPipe.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

ConnectionPool& FuzzPool() {
    static ConnectionPool pool("fuzz", 1, false, 0, ConnectionPool::kNetDefaultTimeout);
    return pool;
}

void FuzzDrain() {
    ConnectionPool& pool = FuzzPool();
    for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
    Check(pool.pipeCount() == 0);
}

// The bottom of a chain: the input goes up, every write is kept.
class RelayFuzzFeeder final : public TerminalDataPipe {
public:
    explicit RelayFuzzFeeder(ConnectionPool* pool) : TerminalDataPipe(pool, SockAddr(), TCP, true) {}
    void Feed(std::span<const uint8_t> bytes) {
        std::vector<uint8_t> read(bytes.begin(), bytes.end());
        DeliverUp(std::span<uint8_t>(read.data(), read.size()));
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        written.insert(written.end(), buffer.data, buffer.data + buffer.length);
        buffer.Reset();
        return true;
    }
    bool Write(std::span<const uint8_t> data) override {
        written.insert(written.end(), data.begin(), data.end());
        return true;
    }
    bool CanWrite() override { return true; }

    std::vector<uint8_t> written;
};

void FuzzRelayHeaders(std::span<const uint8_t> stream) {
    size_t at = 0;
    while (stream.size() - at >= Relay::kHeaderSize) {
        Relay::PacketHeader header;
        const SYNC_ERROR parsed = Relay::ParseHeader(stream.data() + at, &header);
        Check((parsed == SE_NO_ERROR) == (header.length >= Relay::kHeaderSize));
        if (parsed != SE_NO_ERROR) return;
        uint8_t again[Relay::kHeaderSize];
        Relay::WriteHeader(header, again);
        Check(std::memcmp(again, stream.data() + at, Relay::kHeaderSize) == 0);
        Check(header.GetConnectionID() == (Relay::ConnectionID{header.peer, header.id}));
        at += Relay::kHeaderSize;
        at += std::min<size_t>(header.PayloadSize(), stream.size() - at);
    }
}

void FuzzSocksHandshake(std::span<const uint8_t> stream, size_t slice) {
    static constexpr uint8_t kGreeting[] = {0x05, 0x01, 0x00};
    static constexpr uint8_t kMethodReply[] = {0x05, 0x00};
    static constexpr uint8_t kBind[] = {0x05, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ConnectionPool& pool = FuzzPool();
    auto* feeder = new RelayFuzzFeeder(&pool);
    // No SOCKS server owns it: a finished handshake ends in an error of its own.
    auto* socks = new RelayServer::SocksConnection(&pool, std::weak_ptr<RelayServer::SocksConnections>(), false);
    socks->BindWithNext(feeder);
    feeder->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    socks->StackInitialized();
    for (size_t at = 0; at < stream.size() && socks->state() <= DataPipe::kEstablished; at += slice)
        feeder->Feed(stream.subspan(at, std::min(slice, stream.size() - at)));

    const bool greeted = stream.size() >= sizeof(kGreeting) && std::memcmp(stream.data(), kGreeting, sizeof(kGreeting)) == 0;
    const bool bound = greeted && stream.size() >= sizeof(kGreeting) + sizeof(kBind) &&
                       std::memcmp(stream.data() + sizeof(kGreeting), kBind, sizeof(kBind)) == 0;
    // The method reply follows a sound greeting alone.
    const std::vector<uint8_t> expected = greeted ? std::vector<uint8_t>(kMethodReply, kMethodReply + 2) : std::vector<uint8_t>();
    Check(feeder->written == expected);
    Check(socks->HandshakeDone() == bound);
    // A wrong byte within the handshake's length fails it.
    const bool wrong = (stream.size() >= sizeof(kGreeting) && !greeted) ||
                       (greeted && stream.size() >= sizeof(kGreeting) + sizeof(kBind) && !bound);
    if (wrong || bound) Check(socks->state() > DataPipe::kEstablished);
    socks->DeletePipePtr();
    FuzzDrain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t slice = size_t(data[0] >> 2) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0:
            FuzzRelayHeaders(stream);
            break;
        case 1:
            FuzzSocksHandshake(stream, slice);
            break;
        default:
            break;
    }
    return 0;
}
