#pragma once
// The bencoded byte form of values: one writer and two decoders (copying and
// referencing). Decoders never throw; a failed decode reports the unexpected
// error "BencodingDecode", empties the output and returns null.

#include <cstddef>
#include <cstdint>

class BencEntity;
class ByteVector;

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

private:
    struct Writer;
    template <bool kView>
    struct Decoder;
    template <bool kView>
    static const uint8_t* Run(const uint8_t* first, const uint8_t* end, BencEntity& out);
};
