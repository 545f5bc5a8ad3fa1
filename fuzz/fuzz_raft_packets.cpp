// Election packets, cut into reads of any sizes, must come out as the
// packets a plain walk over the whole stream finds, in order, until the
// first length over the limit; no body is asked for above the limit, and
// what a packet's helpers read stays inside its payload.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/CmdAndDataPeerConnection.h"
#include "scale/RAFTConnection.h"
#include "scale/RAFTPkt.h"
#include "util/bencode/bencoding.h"
#include "util/memory/Memory.h"

namespace {

using Scaleout::RAFTPkt;

void Check(bool ok) {
    if (!ok) std::abort();
}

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
        Check(length != 0 && length <= RAFTPkt::kMaxPayload);
        void* block = MemAlloc(length);
        Check(block != nullptr);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), length, Memory::Arena::Ptr::Heap(block, length));
    }
    void OnPacket(RAFTPkt&& packet) {
        Check(packet.length == (packet.payload.empty() ? 0 : packet.payload.length));
        // What the election would do with it: decide, then read.
        if (Scaleout::RAFTConnection::IsMeaningful(packet)) {
            const std::vector<PeerID> ids = packet.PeerIds();
            Check(ids.size() == packet.length / PeerID::kSize);
            BencodedDict config;
            if (packet.type == RAFTPkt::kConfigData) Check(packet.ParseConfig(config) && config.GetType() == BENC_DICT);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: the largest read; the rest is the stream.
    const size_t chunk = size_t(data[0]) + 1;
    const std::vector<uint8_t> stream(data + 1, data + size);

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
    for (size_t at = 0; at < stream.size() && !framer.refused; at += chunk) {
        const size_t n = std::min(chunk, stream.size() - at);
        framer.Feed(std::span<const uint8_t>(stream.data() + at, n));
    }
    Check(framer.packets == expected);
    Check(framer.refused == overLimit);
    return 0;
}
