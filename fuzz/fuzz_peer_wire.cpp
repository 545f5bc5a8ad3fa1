// A logged-in peer's byte stream, cut into reads of any sizes: the opening
// tag, the login, then the frames (have, request, cancel, reject, piece,
// bitfield and the variable messages). Every message the reader hands over
// must lie inside what arrived and match its announced length; the bodies
// of the variable messages then go through their decoders (extension
// handshake and metadata exchange, peers list, both file-entry forms, the
// error report), which may refuse but not read past the payload.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "net/SocketPipe.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWireMessages.h"
#include "torrent/PeerWireReader.h"
#include "util/memory/Memory.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

using namespace PeerConnData;

void DecodeBody(uint8_t id, const uint8_t* data, uint64_t length, bool binaryEntry) {
    switch (id) {
        case QS_EXTENSION: {
            PeerWireMessages::ExtensionMessage message;
            if (!PeerWireMessages::DecodeExtensionMessage(data, length, message)) return;
            Check(message.restLength <= length && (message.rest == nullptr || message.rest + message.restLength <= data + length));
            switch (PeerWireMessages::ClassifyExtendedId(message.extendedId)) {
                case PeerWireMessages::ExtendedKind::Handshake: {
                    PeerWireMessages::ExtensionHandshake handshake;
                    PeerWireMessages::ReadExtensionHandshake(message.dict, handshake);
                    break;
                }
                case PeerWireMessages::ExtendedKind::UtMetadata: {
                    PeerWireMessages::UtMetadataMessage ut;
                    if (PeerWireMessages::ReadUtMetadata(message, ut) && ut.data != nullptr)
                        Check(ut.data >= data && ut.data + ut.length <= data + length);
                    break;
                }
                default:
                    break;
            }
            return;
        }
        case QS_PEERS_LIST: {
            std::vector<PeerID> peers;
            PeerWireMessages::DecodePeersList(data, length, peers);
            return;
        }
        case QS_FILE_ENTRY: {
            uint64_t metadataSize = 0;
            if (binaryEntry) {
                const uint8_t* entry = nullptr;
                uint64_t entryLength = 0;
                if (PeerWireMessages::DecodeFileEntryBinary(data, length, entry, entryLength, metadataSize))
                    Check(entry >= data && entry + entryLength <= data + length);
            } else {
                BencodedDict entry;
                PeerWireMessages::DecodeFileEntryBencoded(data, length, entry, metadataSize);
            }
            return;
        }
        case QS_ERROR: {
            std::string name;
            SYNC_ERROR code = SE_INVALID_ERROR;
            PeerWireMessages::DecodeError(data, length, name, code);
            return;
        }
        default:
            return;
    }
}

class FuzzWire final : public DataPipe, public PeerWireReader<FuzzWire> {
public:
    FuzzWire(uint64_t maxBlock, int64_t bitfieldBytes, bool binaryEntry)
        : DataPipe(nullptr), maxBlock_(maxBlock), bitfieldBytes_(bitfieldBytes), binaryEntry_(binaryEntry) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        ReadStream(data, next);
    }

    Memory::ArenaSpan AllocPayload(uint64_t size) {
        void* block = MemAlloc(size);
        if (!block) return Memory::ArenaSpan();
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), size, Memory::Arena::Ptr::Heap(block, size));
    }
    uint64_t MaxPieceBlock() const { return maxBlock_; }
    int64_t ExpectedBitfieldBytes() const { return bitfieldBytes_; }
    bool OnLoginFrame(ByteVector& body) {
        PeerConnectionSocket::LoginBlock login;
        return PeerConnectionSocket::ParseLogin(body, login);
    }
    void OnLoginV1(const uint8_t*) {}
    void OnPacket(IncomingPkt&& packet) {
        Check(!failed);
        switch (packet.id) {
            case QS_PIECE:
                Check(packet.length > 0 && packet.length <= maxBlock_);
                break;
            case QS_BITFIELD:
                if (bitfieldBytes_ >= 0) Check(packet.length == uint64_t(bitfieldBytes_));
                break;
            case QS_EXTENSION:
            case QS_PEERS_LIST:
            case QS_FILE_ENTRY:
            case QS_ERROR:
                Check(packet.length < kMaxVariableFrame);
                DecodeBody(packet.id, packet.data, packet.length, binaryEntry_);
                break;
            default:
                Check(packet.length == 0);
                break;
        }
        ++packets;
    }
    void OnWireFailure(std::string) {
        Check(!failed);
        failed = true;
    }

    uint64_t packets = 0;
    bool failed = false;

private:
    uint64_t maxBlock_;
    int64_t bitfieldBytes_;
    bool binaryEntry_;
};

class FuzzFeeder final : public TerminalDataPipe {
public:
    FuzzFeeder() : TerminalDataPipe(nullptr) {}
    void Feed(std::span<uint8_t> bytes) { DeliverUp(bytes); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First bytes: the largest read, the connection's limits and the form
    // of the file entry; then the messages. The first bit of the settings
    // byte chooses the own tag and a short login frame, so that short inputs
    // reach the frames; otherwise the stream brings its own tag.
    if (size < 3) return 0;
    const size_t chunk = size_t(data[0]) * 16 + 1;
    const uint8_t settings = data[1];
    const uint64_t maxBlock = uint64_t(data[2]) * 64;
    const int64_t bitfieldBytes = (settings & 2) ? int64_t(settings >> 4) : -1;
    std::vector<uint8_t> stream;
    if (settings & 1) {
        stream.assign(kOwnTag, kOwnTag + kTagSize);
        // A login frame holding {"f":""}.
        static const uint8_t kLogin[] = {0, 0, 0, 7, 'd', '1', ':', 'f', '0', ':', 'e'};
        stream.insert(stream.end(), kLogin, kLogin + sizeof(kLogin));
    }
    stream.insert(stream.end(), data + 3, data + size);

    auto* feeder = new FuzzFeeder();
    auto* wire = new FuzzWire(maxBlock, bitfieldBytes, (settings & 4) != 0);
    wire->BindWithNext(feeder);
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t n = std::min(chunk, stream.size() - at);
        std::vector<uint8_t> read(stream.begin() + at, stream.begin() + at + n);
        feeder->Feed(std::span<uint8_t>(read.data(), read.size()));
    }
    feeder->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
    return 0;
}
