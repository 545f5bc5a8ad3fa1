/*
 * Turns the variable peer-wire messages into payload bytes and back, keeping no state between
 * calls. Most encoders fill a dictionary and serialize it, while the extension messages are
 * written as bencoded text piece by piece. Decoders check the shape of the payload first and then
 * read single keys through ReadInt and IsText, which treat a value of the wrong kind like a
 * missing one. Extension messages take two steps: DecodeExtensionMessage splits the payload, and
 * ReadExtensionHandshake or ReadUtMetadata interprets the result. Decoded dictionaries and the
 * returned data pointers refer into the payload, which must outlive them.
 */
#include "torrent/PeerWireMessages.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>

#include "events/PeerID.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"

namespace PeerWireMessages {

namespace {

// Accepts null, so the result of a dictionary lookup can be passed in directly.
bool IsText(const BencEntity* v) {
    return v != nullptr && (v->GetType() == BENC_STRING || v->GetType() == BENC_BYTES);
}

// An integer value of the dictionary; false when absent or of another kind.
bool ReadInt(const BencodedDict& dict, const char* key, int64_t& value) {
    const BencEntity* v = dict.Get(key);
    if (v == nullptr || (v->GetType() != BENC_INT && v->GetType() != BENC_BIGINT)) return false;
    // Written only on success; callers rely on this to keep a default they set beforehand.
    value = v->GetInt64(0);
    return true;
}

// One dictionary that must take the whole payload.
bool DecodeWholeDict(const uint8_t* payload, uint64_t length, BencodedDict& out) {
    if (length == 0) return false;
    BencEntity value;
    const uint8_t* end = Bencoding::DecodeView(payload, payload + length, value);
    // Comparing with the exact end refuses trailing bytes as well as a failed decode. The type is
    // checked before the cast below relies on it.
    if (end != payload + length || value.GetType() != BENC_DICT) return false;
    out = std::move(static_cast<BencodedDict&>(value));
    return true;
}

void AppendText(ByteVector& out, const char* text) { out.Append(text, std::strlen(text)); }

// The key comes with its bencoded length prefix: "5:piece" with 3 gives "5:piecei3e".
void AppendInt(ByteVector& out, const char* key, uint64_t value) {
    // The longest key used here has 16 characters; with "i", up to 20 digits, "e" and the
    // terminator that makes 39 bytes. A longer key may need more room, since the returned count is
    // used as the size to append.
    char buf[48];
    const int n = std::snprintf(buf, sizeof(buf), "%si%llue", key, static_cast<unsigned long long>(value));
    out.Append(buf, size_t(n));
}

ByteVector SerializeDict(const BencodedDict& dict) {
    ByteVector out;
    Bencoding::Serialize(out, dict);
    return out;
}

}  // namespace

ExtendedKind ClassifyExtendedId(uint8_t id) {
    switch (id) {
        case kExtHandshake:
            return ExtendedKind::Handshake;
        case kExtUtMetadata:
            return ExtendedKind::UtMetadata;
        case 1:
        case 5:
        case 6:
            return ExtendedKind::Ignored;
        default:
            return ExtendedKind::Invalid;
    }
}

uint64_t MetadataPieceLength(uint64_t size, uint64_t piece) {
    // This check also keeps the subtraction below from wrapping. For 40000 bytes there are 3
    // pieces: 0 and 1 have 16384 bytes, piece 2 has 40000 - 32768 = 7232, and piece 3 gives 0. A
    // size of 0 has no pieces at all.
    if (piece >= MetadataPieceCount(size)) return 0;
    const uint64_t begin = piece * kMetadataPieceSize;
    return std::min<uint64_t>(kMetadataPieceSize, size - begin);
}

ByteVector EncodeExtensionHandshake(bool hasMetadata, uint64_t metadataSize) {
    // Written by hand: remotes expect the keys in this order, not sorted.
    ByteVector out;
    out.reserve(kExtHandshakeBufferSize);
    out.push_back(kExtHandshake);
    // Opens the outer dictionary and holds the whole of "m". The 2 is the id the remote will use
    // towards this side and must match kExtUtMetadata. The outer dictionary is closed by the "e"
    // appended last.
    AppendText(out, "d1:md11:ut_metadatai2ee");
    if (hasMetadata) AppendInt(out, "13:metadata_size", metadataSize);
    AppendInt(out, "4:reqq", kOwnReqq);
    AppendInt(out, "7:max_req", kOwnMaxReq);
    out.push_back('e');
    return out;
}

bool DecodeExtensionMessage(const uint8_t* payload, uint64_t length, ExtensionMessage& out) {
    if (length == 0) return false;
    out = ExtensionMessage();
    out.extendedId = payload[0];
    if (ClassifyExtendedId(out.extendedId) == ExtendedKind::Invalid) return false;
    const uint8_t* first = payload + 1;
    const uint8_t* last = payload + length;
    if (first == last) return false;
    BencEntity value;
    const uint8_t* end = Bencoding::DecodeView(first, last, value);
    if (end == nullptr || value.GetType() != BENC_DICT) return false;
    // Only a metadata message may carry bytes after its dictionary; for other ids they make the
    // payload malformed.
    if (end != last && out.extendedId != kExtUtMetadata) return false;
    out.dict = std::move(static_cast<BencodedDict&>(value));
    // Points into the payload. When the dictionary ends the payload, it is the end pointer and
    // restLength is 0.
    out.rest = end;
    out.restLength = uint64_t(last - end);
    return true;
}

// Returns true for every dictionary: absent keys and values of the wrong kind only leave their
// flags unset.
bool ReadExtensionHandshake(const BencodedDict& dict, ExtensionHandshake& out) {
    out = ExtensionHandshake();
    int64_t v = 0;
    if (ReadInt(dict, "metadata_size", v)) {
        out.hasMetadataSize = true;
        out.metadataSize = v;
    }
    if (ReadInt(dict, "reqq", v)) {
        out.hasReqq = true;
        out.reqq = v;
    }
    if (ReadInt(dict, "max_req", v)) {
        out.hasMaxReq = true;
        out.maxReq = v;
    }
    const BencEntity* m = dict.Get("m");
    if (m != nullptr && m->GetType() == BENC_DICT) {
        const BencodedDict& md = static_cast<const BencodedDict&>(*m);
        // A negative id counts as absent, while the other values are passed on with their sign.
        if (ReadInt(md, "ut_metadata", v) && v >= 0) {
            out.hasUtMetadata = true;
            out.utMetadata = v;
        }
    }
    return true;
}

// remoteId is the number the remote assigned to this message, not the own kExtUtMetadata. With
// remote id 3, a request for piece 2 is the byte 3 followed by "d8:msg_typei0e5:piecei2ee".
ByteVector EncodeUtMetadata(uint8_t remoteId, uint8_t type, uint64_t piece, uint64_t totalSize, const uint8_t* data,
                            uint64_t length) {
    ByteVector out;
    out.reserve(64 + length);
    out.push_back(remoteId);
    out.push_back('d');
    AppendInt(out, "8:msg_type", type);
    AppendInt(out, "5:piece", piece);
    if (type != kUtRequest) AppendInt(out, "10:total_size", totalSize);
    out.push_back('e');
    if (type == kUtData && length != 0) out.Append(data, length);
    return out;
}

bool ReadUtMetadata(const ExtensionMessage& message, UtMetadataMessage& out) {
    out = UtMetadataMessage();
    if (message.extendedId != kExtUtMetadata) return false;
    int64_t v = 0;
    if (ReadInt(message.dict, "msg_type", v)) out.type = uint8_t(v);
    if (ReadInt(message.dict, "piece", v)) out.piece = v;
    if (ReadInt(message.dict, "total_size", v)) {
        out.hasTotalSize = true;
        out.totalSize = v;
    }
    // Requests and rejects end here; their piece number is passed on without a range check.
    if (out.type != kUtData) return true;
    out.data = message.rest;
    out.length = message.restLength;
    // Without a usable size the handler drops the pending requests; with
    // one, the bytes must be exactly that piece.
    if (out.totalSize <= 0) return true;
    if (out.piece < 0) return false;
    const uint64_t expected = MetadataPieceLength(uint64_t(out.totalSize), uint64_t(out.piece));
    // The test for 0 matters: a piece past the end has an expected length of 0, which would
    // otherwise match a message without data. With a total of 40000, piece 2 must bring exactly
    // 7232 bytes.
    return expected != 0 && expected == out.length;
}

ByteVector EncodePeersList(const std::vector<PeerID>& peers) {
    BencodedDict dict;
    BencodedList& list = dict.InsertList("peers");
    for (const PeerID& id : peers) list.AppendString(id.bytes.data(), PeerID::kSize);
    return SerializeDict(dict);
}

bool DecodePeersList(const uint8_t* payload, uint64_t length, std::vector<PeerID>& out) {
    // Cleared first, so the caller gets an empty list when the payload is refused.
    out.clear();
    BencodedDict dict;
    if (!DecodeWholeDict(payload, length, dict)) return false;
    const BencEntity* peers = dict.Get("peers");
    if (peers == nullptr || peers->GetType() != BENC_LIST) return false;
    const BencodedList& list = static_cast<const BencodedList&>(*peers);
    out.reserve(list.GetCount());
    for (const BencEntity& item : list) {
        if (!IsText(&item)) continue;
        const std::string_view bytes = Bencoding::TextOf(item);
        // One odd entry doesn't spoil the list: a 19-byte string is left out and the others are
        // still taken. The length check also guards the fixed-size copy below.
        if (bytes.size() != PeerID::kSize) continue;
        PeerID id;
        std::memcpy(id.bytes.data(), bytes.data(), PeerID::kSize);
        out.push_back(id);
    }
    return true;
}

ByteVector EncodeFileEntryBinary(const ByteVector& entryNetForm, uint64_t metadataSize) {
    ByteVector out;
    out.reserve(entryNetForm.size() + 8);
    out.Append(entryNetForm.data(), entryNetForm.size());
    // Lowest byte first, unlike the big-endian frame fields: 0x0102 becomes 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(metadataSize >> (8 * i)));
    return out;
}

bool DecodeFileEntryBinary(const uint8_t* payload, uint64_t length, const uint8_t*& entry, uint64_t& entryLength,
                           uint64_t& metadataSize) {
    // Eight bytes for the size and at least one for the entry. A payload of 50 bytes splits into
    // an entry of 42 and the size in the last 8. The entry is returned as a pointer into the
    // payload and not parsed here.
    if (length < 9) return false;
    entry = payload;
    entryLength = length - 8;
    metadataSize = 0;
    metadataSize = ByteOrder::LoadLE64(payload + entryLength);
    return true;
}

ByteVector EncodeFileEntryBencoded(const BencodedDict& entryPeerForm, uint64_t metadataSize) {
    // The key is added to a copy, so the caller's entry stays as it was.
    BencodedDict dict = entryPeerForm;
    dict.Set("info_size", [&] {
        BencEntity v;
        v.SetInt64(int64_t(metadataSize));
        return v;
    }());
    return SerializeDict(dict);
}

bool DecodeFileEntryBencoded(const uint8_t* payload, uint64_t length, BencodedDict& entry, uint64_t& metadataSize) {
    if (!DecodeWholeDict(payload, length, entry)) return false;
    int64_t v = 0;
    // The result can be ignored because v keeps its 0 when the key is missing. The key itself
    // stays in the entry that is returned.
    ReadInt(entry, "info_size", v);
    if (v < 0) return false;
    metadataSize = uint64_t(v);
    return true;
}

ByteVector EncodeError(SYNC_ERROR code) {
    BencodedDict dict;
    const std::string name = SyncErrorName(code);
    dict.InsertString("error", name.data(), int64_t(name.size()));
    return SerializeDict(dict);
}

// False means that the payload was not one whole dictionary. A dictionary without a usable "error"
// still returns true, with an empty name, so callers must look at the code too.
bool DecodeError(const uint8_t* payload, uint64_t length, std::string& name, SYNC_ERROR& code) {
    name.clear();
    code = SE_INVALID_ERROR;
    BencodedDict dict;
    if (!DecodeWholeDict(payload, length, dict)) return false;
    const BencEntity* error = dict.Get("error");
    if (IsText(error)) name = std::string(Bencoding::TextOf(*error));
    code = SyncErrorFromName(name);
    return true;
}

}  // namespace PeerWireMessages
