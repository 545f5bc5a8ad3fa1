/*
 * Decodes a file's metadata and checks it against what the torrent already knows.
 * DecodeBencodeWithInfoSpan runs InfoSpanDecoder, a recursive descent over the input that also
 * notes the byte range of an "info" value. ParseTorrentMetadata takes the decoded tree, checks the
 * piece length, cuts "pieces" and "rp" into the piece table, and last of all compares the digest
 * of "pieces" with the expected file hash. Decoded strings refer into the caller's buffer, so that
 * buffer has to stay alive while the tree is in use.
 */
#include "torrent/TorrentMetadata.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "lang/LocalizedFormat.h"
#include "lang/SyncLocalization.h"
#include "torrent/PeerConnData.h"
#include "util/bencode/bencoding.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kBaseTorrentSource = QS_ASSERT_SOURCE("torrent/BaseTorrent");
// Texts of the agent's string table.
constexpr int kTextNotBencoding = 145;
constexpr int kTextNoPieceHashes = 146;
constexpr int kTextUnsupportedPieceSize = 147;
// 2^32 - 1 has ten digits.
constexpr int kMaxLengthDigits = 10;

// A decimal length up to the ':' at p; p moves past the ':'.
bool ReadLength(const uint8_t*& p, const uint8_t* end, uint64_t& length) {
    // Works on a copy, so p and length change only on success; ReadBencodedString needs this to
    // leave its input unmoved on failure.
    const uint8_t* q = p;
    while (q != end && *q == '0') ++q;
    uint64_t value = 0;
    int digits = 0;
    for (; q != end && *q >= '0' && *q <= '9'; ++q) {
        // Ten digits keep value below 10^10, far from overflowing 64 bits. 4294967296 passes this
        // test and is refused by the 32-bit check after the loop. Leading zeros were skipped
        // before and do not count.
        if (++digits > kMaxLengthDigits) return false;
        value = value * 10 + uint64_t(*q - '0');
    }
    if (q == end || *q != ':' || value > 0xFFFFFFFFull) return false;
    p = q + 1;
    length = value;
    return true;
}

// All methods share the cursor p_: each is entered with it on the first byte of its value and, on
// success, leaves it just past the last. After a failure the cursor and depth_ are not restored,
// so the decoder must be dropped.
class InfoSpanDecoder {
public:
    InfoSpanDecoder(std::span<const uint8_t> input, MetadataInfoSpan& span)
        : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()), span_(span) {}

    // Appends one value to into.
    bool DecodeOne(BencodedList& into) {
        if (p_ == end_) return false;
        switch (*p_) {
            case 'd':
                // The child is created inside its parent first and then filled in place.
                return DecodeDict(into.AppendDict());
            case 'l':
                return DecodeList(into.AppendList());
            case 'i': {
                int64_t value = 0;
                if (!DecodeInt(value)) return false;
                into.AppendInt64(value);
                return true;
            }
            default: {
                uint64_t length = 0;
                // Compares the length with the bytes left instead of forming p_ + length, which
                // could point past the buffer. "4:ab" fails because 2 < 4. A stray 'e' or another
                // byte that starts no value is refused by ReadLength.
                if (!ReadLength(p_, end_, length) || uint64_t(end_ - p_) < length) return false;
                into.AppendByteRange(p_, length);
                p_ += length;
                return true;
            }
        }
    }

private:
    // Steps over the 'd' or 'l' and counts the level: the 64th nested container is accepted, the
    // 65th refused. This bounds the recursion through DecodeOne.
    bool Enter() {
        ++p_;
        return ++depth_ <= kMetadataMaxDepth;
    }

    bool DecodeDict(BencodedDict& dict) {
        if (!Enter()) return false;
        for (;;) {
            if (p_ == end_) return false;
            if (*p_ == 'e') break;
            // ReadBencodedString moves rest past the key, so its start becomes the new cursor.
            std::span<const uint8_t> rest(p_, size_t(end_ - p_));
            std::string key;
            if (!ReadBencodedString(rest, key)) return false;
            p_ = rest.data();
            const uint8_t* valueStart = p_;
            // DecodeOne can only append to a list, so a list of one element carries the value
            // until it is moved into the dictionary.
            BencodedList holder;
            if (!DecodeOne(holder)) return false;
            // Done after the value is decoded, because only then is its end known. In
            // "d4:infod1:ai1eee" the value begins at offset 7 and ends at 15.
            if (!span_.found && key == "info") {
                span_.found = true;
                span_.begin = uint64_t(valueStart - begin_);
                span_.end = uint64_t(p_ - begin_);
            }
            dict.Emplace(std::move(key), std::move(*holder.At(0)));
        }
        ++p_;
        // Leaving a container gives its level back, so siblings do not add up; only true nesting
        // counts towards the limit.
        --depth_;
        return true;
    }

    bool DecodeList(BencodedList& list) {
        if (!Enter()) return false;
        for (;;) {
            if (p_ == end_) return false;
            if (*p_ == 'e') break;
            if (!DecodeOne(list)) return false;
        }
        ++p_;
        --depth_;
        return true;
    }

    // The number after 'i' and its closing 'e' (required: the indexer
    // always writes it), within 64 bits.
    bool DecodeInt(int64_t& value) {
        ++p_;
        bool negative = false;
        if (p_ != end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        uint64_t magnitude = 0;
        int digits = 0;
        for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_, ++digits) {
            const uint64_t digit = uint64_t(*p_ - '0');
            // Tests before multiplying, so magnitude cannot overflow. After 922337203685477580 a
            // positive number may add 7 at most, a negative one 8, which is exactly INT64_MIN.
            if (magnitude > (uint64_t(INT64_MAX) + (negative ? 1 : 0) - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
        }
        if (digits == 0 || p_ == end_ || *p_ != 'e') return false;
        ++p_;
        // Negated as unsigned, since 2^63 has no positive int64_t to negate.
        value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return true;
    }

    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
    int depth_ = 0;
    MetadataInfoSpan& span_;
};

std::string LanguageText(int id) { return GetLanguageText(id); }

// A key's value in a dictionary; null when absent or not a dictionary.
const BencEntity* FindKey(const BencEntity& dict, const char* key) {
    if (dict.GetType() != BENC_DICT) return nullptr;
    const BencDictMap& map = dict.GetDictMap();
    const auto at = map.find(key);
    return at == map.end() ? nullptr : &at->second;
}

// Takes the null that FindKey returns for an absent key, so callers need no check of their own.
bool IsBytes(const BencEntity* value) {
    return value != nullptr && (value->GetType() == BENC_BYTES || value->GetType() == BENC_STRING);
}

}  // namespace

bool ReadBencodedString(std::span<const uint8_t>& input, std::string& value) {
    const uint8_t* p = input.data();
    const uint8_t* end = p + input.size();
    uint64_t length = 0;
    if (!ReadLength(p, end, length) || uint64_t(end - p) < length) return false;
    value.assign(reinterpret_cast<const char*>(p), size_t(length));
    input = std::span<const uint8_t>(p + length, size_t(end - p - length));
    return true;
}

bool DecodeBencodeWithInfoSpan(std::span<const uint8_t> input, BencEntity& value, MetadataInfoSpan& span) {
    span = MetadataInfoSpan();
    // Counts as success; ParseTorrentMetadata then fails for lack of a dictionary, with an empty
    // error text.
    if (input.empty()) {
        value = BencEntity();
        return true;
    }
    BencodedList holder;
    InfoSpanDecoder decoder(input, span);
    if (!decoder.DecodeOne(holder)) {
        // The decoder may have recorded a span before it met the malformed part.
        span = MetadataInfoSpan();
        return false;
    }
    value = std::move(*holder.At(0));
    return true;
}

bool ParseTorrentMetadata(std::span<const uint8_t> buffer, const MetadataExpectation& expected, ParsedMetadata& out,
                          std::string& error) {
    out = ParsedMetadata();
    error.clear();
    // Also keeps the divisions by pieceCount and the use of hashes below valid.
    if (expected.fileHash.empty() || expected.hashes == nullptr || expected.pieceCount == 0) {
        ReportAssertFailure(kBaseTorrentSource, __LINE__, kAssertCode);
        return false;
    }
    BencEntity root;
    MetadataInfoSpan span;
    if (!DecodeBencodeWithInfoSpan(buffer, root, span)) {
        error = LanguageText(kTextNotBencoding);
        return false;
    }
    const BencEntity* info = FindKey(root, "info");
    if (info == nullptr || info->GetType() != BENC_DICT) return false;
    out.info = span;

    const BencEntity* lengthValue = FindKey(*info, "piece length");
    const bool isInt = lengthValue != nullptr &&
                       (lengthValue->GetType() == BENC_INT || lengthValue->GetType() == BENC_BIGINT);
    // Judged whole: a value beyond 32 bits is not cut down into the range.
    const int64_t pieceLength = isInt ? lengthValue->GetInt64(0) : 0;
    // Stored before the range check, so out shows the value even when it is refused. An absent or
    // non-integer length is 0 and fails the minimum.
    out.pieceLength = uint64_t(pieceLength);
    if (pieceLength < int64_t(kMetadataMinPieceLength) || pieceLength > int64_t(kMetadataMaxPieceLength)) {
        const std::string builtIn(GetBuiltinLanguageText(kTextUnsupportedPieceSize));
        const std::string translated = LanguageText(kTextUnsupportedPieceSize);
        error = StrFormat(PickLocalizedFormat(builtIn.c_str(), translated.c_str()), uint64_t(pieceLength));
        return false;
    }
    // A single piece only has to cover the file.
    if (expected.pieceCount > 1 ? uint64_t(pieceLength) != expected.pieceLength
                                : uint64_t(pieceLength) < expected.fileSize) {
        // A 50000-byte file in one piece accepts any length from 50000 up to the 32 MiB limit.
        error = "wrong piece length";
        return false;
    }

    const BencEntity* piecesValue = FindKey(*info, "pieces");
    if (!IsBytes(piecesValue)) {
        error = LanguageText(kTextNoPieceHashes);
        return false;
    }
    const std::string_view pieces = piecesValue->GetStringView();
    // With three pieces, 60 bytes give hashes of 20; 61 leave a remainder, and 57 give 19, below
    // the minimum.
    const uint64_t hashSize = pieces.size() / expected.pieceCount;
    out.hashSize = hashSize;
    if (pieces.size() % expected.pieceCount != 0 || hashSize < kMetadataMinHashSize) {
        error = "wrong pieces size";
        return false;
    }

    const BencEntity* rpValue = FindKey(*info, "rp");
    const std::string_view rp = IsBytes(rpValue) ? rpValue->GetStringView() : std::string_view();
    // An "rp" of another size is ignored, not an error, and the checksums stay 0. Three pieces
    // need 12 bytes.
    const bool hasRp = rp.size() == 4 * expected.pieceCount;
    // The checks above mean at least 20 input bytes per row, so the table cannot outgrow the
    // buffer.
    out.pieces.resize(expected.pieceCount);
    for (uint64_t i = 0; i < expected.pieceCount; ++i) {
        out.pieces[i].hash = ByteVector(pieces.data() + i * hashSize, hashSize);
        if (hasRp) out.pieces[i].rp = ByteOrder::LoadBE32(reinterpret_cast<const uint8_t*>(rp.data()) + 4 * i);
    }

    // The table is already filled here, so a caller must go by the return value and not by whether
    // out has pieces.
    const std::unique_ptr<BaseHash> hash = expected.hashes->NewFileHash();
    hash->Update(pieces.data(), pieces.size());
    ByteVector digest(hash->DigestSize(), 0);
    hash->Final(digest.data(), digest.size());
    if (digest != expected.fileHash) {
        error = "Failed to verify metadata hash";
        ReportAssertFailure(kBaseTorrentSource, __LINE__, kAssertCode);
        return false;
    }
    return true;
}
