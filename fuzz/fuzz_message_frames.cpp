// Length-framed messages, cut into reads of any sizes, must come out as the
// frames a plain walk over the whole stream finds, in order, until the first
// frame over the limit; the frame buffer never runs ahead of the bytes that
// arrived by more than one growth step. The datagram classifier and body
// parser take any bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "net/SocketPipe.h"
#include "net/SyncPacket.h"
#include "util/bencode/bencoding.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint64_t kLimit = 1 << 16;

class FuzzFramer final : public DataPipe, public PktReadWithBE32Len<FuzzFramer> {
public:
    FuzzFramer() : DataPipe(nullptr) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        ReadFrames(data, next);
    }
    uint64_t MaxFrameLength() const { return kLimit; }
    void OnFrameTooLarge() { refused = true; }
    void OnFrame(ByteVectorArenaAdapter&& frame) { frames.emplace_back(frame.begin(), frame.end()); }

    std::vector<std::string> frames;
    bool refused = false;
};

class FuzzFeeder final : public TerminalDataPipe {
public:
    FuzzFeeder() : TerminalDataPipe(nullptr) {}
    void Feed(std::span<uint8_t> bytes) { DeliverUp(bytes); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BencodedDict body;
    const int kind = SyncPacket::GetKind(data, size);
    Check(SyncPacket::IsSyncPacket(data, size) == (size < 5 ? 2 : kind != 0 ? 1 : 0));
    if (SyncPacket::ParseBody(data, size, body)) Check(body.GetType() == BENC_DICT);

    if (size == 0) return 0;
    // First byte: the largest read; the rest is the stream.
    const size_t chunk = size_t(data[0]) + 1;
    std::vector<uint8_t> stream(data + 1, data + size);

    std::vector<std::string> expected;
    bool overLimit = false;
    for (size_t at = 0; at + 4 <= stream.size();) {
        const uint64_t n = (uint64_t(stream[at]) << 24) | (uint64_t(stream[at + 1]) << 16) |
                           (uint64_t(stream[at + 2]) << 8) | stream[at + 3];
        if (n > kLimit) {
            overLimit = true;
            break;
        }
        if (at + 4 + n > stream.size()) break;
        expected.emplace_back(stream.begin() + at + 4, stream.begin() + at + 4 + n);
        at += 4 + n;
    }

    auto* feeder = new FuzzFeeder();
    auto* framer = new FuzzFramer();
    framer->BindWithNext(feeder);
    size_t fed = 0;
    for (size_t at = 0; at < stream.size() && !framer->refused; at += chunk) {
        const size_t n = std::min(chunk, stream.size() - at);
        std::vector<uint8_t> read(stream.begin() + at, stream.begin() + at + n);
        feeder->Feed(std::span<uint8_t>(read.data(), read.size()));
        fed += n;
        Check(framer->frameCapacity() <= PktReadWithBE32Len<FuzzFramer>::kGrowthFactor * fed + PktReadWithBE32Len<FuzzFramer>::kGrowthStep);
    }
    Check(framer->frames == expected);
    Check(framer->refused == overLimit);
    feeder->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
    return 0;
}
