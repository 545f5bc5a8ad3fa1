#pragma once
// The bencoded byte form of values: one writer and two decoders (copying and
// referencing). Decoders never throw; a failed decode reports the unexpected
// error "BencodingDecode", empties the output and returns null.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/bencode/bencoding.h"

class BencSink;

namespace Memory {
struct ArenaSpan;
}

// Lists and dictionaries nested deeper than this fail to decode, so hostile
// input cannot exhaust the stack.
constexpr int kBencMaxDepth = 1000;

class Bencoding {
public:
    // Appends the bencoded form of the value. Values bencoding cannot hold
    // (empty, null, double, reference, span, strings of 2^31 bytes or more)
    // are left out, a dictionary entry together with its key, and the result
    // is false; the bytes written are always decodable.
    static bool Serialize(ByteVector& out, const BencEntity& value);

    // Decodes one value starting at first; returns the position after it, or
    // null on failure. An empty input leaves out untouched and returns end.
    // Strings are copied.
    static const uint8_t* Decode(const uint8_t* first, BencEntity& out, const uint8_t* end);
    // The same, but string values become byte ranges into the input; keys are
    // still copied.
    static const uint8_t* DecodeView(const uint8_t* first, const uint8_t* end, BencEntity& out);
    static const uint8_t* DecodeByteVector(const ByteVector& bytes, BencEntity& out);
    // True only when the value ends exactly at the end of the input.
    static bool DecodeAll(const void* data, size_t len, BencEntity& out);

    // Streaming writers, defined in util/bencstream.cpp.
    // Serialize into any sink: the same bytes and result.
    static bool SerializeTo(BencSink& sink, const BencEntity& value);
    // The value's bytes in one MemAlloc block with reserve + 40 free bytes in
    // front of them, so lower layers can prepend headers without a copy.
    // Throws std::bad_alloc when memory runs out.
    static Memory::ArenaSpan SerializeReserved(const BencEntity& value, uint64_t initialSize, uint64_t reserve);

    // Compressed form and by-value decoders, defined in util/benccompress.cpp.
    // The zlib-compressed bytes with reserve free bytes in front; an empty
    // span when compression failed.
    static Memory::ArenaSpan SerializeCompressed(const BencEntity& value, uint64_t initialSize, uint64_t reserve);
    // One value decoded from a zlib stream; empty after a failure.
    static BencEntity DecodeCompressed(const void* data, size_t len);
    // A dictionary decoded as DecodeView does (strings refer into the input);
    // an empty input is an empty dictionary. Anything else that is not a
    // dictionary gives an empty one and *ok false.
    static BencodedDict DecodeDict(const void* data, size_t len, bool* ok = nullptr);
    // One value of any kind, decoded as DecodeView does; empty after a failure.
    static BencEntity DecodeViewValue(const void* data, size_t len);

    // The bytes of a string or byte-range value. Inline with IsWritable:
    // the writers ask both for every entry.
    static std::string_view TextOf(const BencEntity& v) {
        if (v.tag_ == BENC_BYTES) return {reinterpret_cast<const char*>(v.u_.bytes.data), v.u_.bytes.len};
        return v.u_.str ? std::string_view(*v.u_.str) : std::string_view();
    }
    // Whether bencoding can hold the value itself (containers are checked
    // entry by entry while writing).
    static bool IsWritable(const BencEntity& v) {
        switch (v.tag_) {
            case BENC_INT:
            case BENC_BIGINT:
            case BENC_BOOL:
            case BENC_LIST:
            case BENC_DICT:
                return true;
            case BENC_STRING:
            case BENC_BYTES:
                // Lengths are written as signed 32-bit numbers.
                return TextOf(v).size() <= INT32_MAX;
            default:
                return false;
        }
    }

private:
    struct Writer;
    template <bool kView>
    struct Decoder;
    struct InflateDecoder;
    // Token rules every decoder shares. ParseInt starts after the 'i' and
    // returns the position after the number (and its 'e' when present);
    // ParseLength returns the position after the ':' of a length prefix.
    // Both return null for malformed or out-of-range tokens.
    static const uint8_t* ParseInt(const uint8_t* p, const uint8_t* end, int64_t& value);
    static const uint8_t* ParseLength(const uint8_t* p, const uint8_t* end, uint64_t& len);
    template <bool kView>
    static const uint8_t* Run(const uint8_t* first, const uint8_t* end, BencEntity& out);
};
