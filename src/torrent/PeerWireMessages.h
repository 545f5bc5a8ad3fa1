#pragma once
// Payloads of the variable peer-wire messages: the extension message (its
// handshake and the metadata exchange), the peers list, the file entry and
// the error report. Encoders give the payload after the id byte; decoders
// take it and refuse malformed input (false) without reading past it.
//
// Threads: pure functions; called on the core message thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "errors/SyncErrors.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

struct PeerID;

namespace PeerWireMessages {

// Extended ids of QS_EXTENSION as received.
constexpr uint8_t kExtHandshake = 0;
constexpr uint8_t kExtUtMetadata = 2;  // the id this agent advertises
enum class ExtendedKind { Handshake, UtMetadata, Ignored, Invalid };
// 0 handshake, 2 metadata, 1, 5 and 6 ignored, 3, 4 and above 6 invalid.
ExtendedKind ClassifyExtendedId(uint8_t id);

// Metadata travels in pieces of this size; the last one holds the rest.
constexpr uint64_t kMetadataPieceSize = 16384;
constexpr uint64_t MetadataPieceCount(uint64_t size) { return (size + kMetadataPieceSize - 1) / kMetadataPieceSize; }
// Bytes of metadata piece `piece` of a metadata of `size` bytes; 0 past the end.
uint64_t MetadataPieceLength(uint64_t size, uint64_t piece);

// The handshake as this agent writes it fits in this buffer.
constexpr uint64_t kExtHandshakeBufferSize = 1500;
constexpr uint32_t kOwnReqq = 1024;
constexpr uint32_t kOwnMaxReq = 134217728;

// A decoded extension handshake; each value with its own presence flag,
// since a missing key keeps what the connection had. Values come as the
// peer sent them; the connection clamps them.
struct ExtensionHandshake {
    bool hasMetadataSize = false;
    int64_t metadataSize = -1;
    bool hasReqq = false;
    int64_t reqq = 0;
    bool hasMaxReq = false;
    int64_t maxReq = 0;
    bool hasUtMetadata = false;
    int64_t utMetadata = 0;
};

// The QS_EXTENSION payload of the own handshake (extended id 0 first), keys
// "m", "metadata_size" (only with hasMetadata), "reqq", "max_req" in this
// order.
ByteVector EncodeExtensionHandshake(bool hasMetadata, uint64_t metadataSize);

// Splits a QS_EXTENSION payload: extended id, then one bencoded dictionary;
// bytes after it are allowed only for the metadata id and come back in
// rest. False for an empty payload, an invalid id, a value that is not a
// dictionary or does not end inside the payload.
struct ExtensionMessage {
    uint8_t extendedId = 0;
    BencodedDict dict;             // strings refer into the payload
    const uint8_t* rest = nullptr;  // bytes after the dictionary
    uint64_t restLength = 0;
};
bool DecodeExtensionMessage(const uint8_t* payload, uint64_t length, ExtensionMessage& out);
// Reads the handshake keys by name, in any order.
bool ReadExtensionHandshake(const BencodedDict& dict, ExtensionHandshake& out);

// Metadata exchange messages.
enum UtMetadataType : uint8_t { kUtRequest = 0, kUtData = 1, kUtReject = 2 };
struct UtMetadataMessage {
    uint8_t type = 0;  // low 8 bits of "msg_type"
    int64_t piece = 0;
    bool hasTotalSize = false;
    int64_t totalSize = -1;
    const uint8_t* data = nullptr;  // a data message's piece bytes
    uint64_t length = 0;
};
// The QS_EXTENSION payload: the remote's id, {"msg_type", "piece",
// "total_size" for data and reject}, then for data the piece's bytes.
ByteVector EncodeUtMetadata(uint8_t remoteId, uint8_t type, uint64_t piece, uint64_t totalSize,
                            const uint8_t* data = nullptr, uint64_t length = 0);
// From a decoded extension message with the metadata id. A data message
// must carry exactly the piece's bytes for a positive total size; false
// otherwise. Missing "msg_type" and "piece" read as 0.
bool ReadUtMetadata(const ExtensionMessage& message, UtMetadataMessage& out);

// QS_PEERS_LIST: {"peers": [20-byte ids]}.
ByteVector EncodePeersList(const std::vector<PeerID>& peers);
// The payload must decode completely into a dictionary whose "peers" is a
// list; strings of another length than an id are skipped.
bool DecodePeersList(const uint8_t* payload, uint64_t length, std::vector<PeerID>& out);

// QS_FILE_ENTRY, binary form: the entry's network form, then the metadata
// size as 64-bit little-endian.
ByteVector EncodeFileEntryBinary(const ByteVector& entryNetForm, uint64_t metadataSize);
// Fewer than 9 bytes: false.
bool DecodeFileEntryBinary(const uint8_t* payload, uint64_t length, const uint8_t*& entry, uint64_t& entryLength,
                           uint64_t& metadataSize);
// Bencoded form: the entry's peer form with "info_size" added.
ByteVector EncodeFileEntryBencoded(const BencodedDict& entryPeerForm, uint64_t metadataSize);
// The payload must decode completely into a dictionary (its strings refer
// into the payload); "info_size" defaults to 0 and a negative one is refused.
bool DecodeFileEntryBencoded(const uint8_t* payload, uint64_t length, BencodedDict& entry, uint64_t& metadataSize);

// QS_ERROR: {"error": name of the code}.
ByteVector EncodeError(SYNC_ERROR code);
// The payload must decode completely into a dictionary; name is "error"
// (empty when absent), code the value it names (SE_INVALID_ERROR if none).
bool DecodeError(const uint8_t* payload, uint64_t length, std::string& name, SYNC_ERROR& code);

}  // namespace PeerWireMessages
