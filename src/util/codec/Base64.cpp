#include "util/codec/Base64.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/memory/ByteVector.h"
#include "util/string/strfmt.h"

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr int8_t kSkip = -2;
constexpr int8_t kEnd = -3;
constexpr int8_t kBad = -1;
constexpr size_t kMaxDecodeSize = 0x7FFFFFFF;

struct B64Table {
    int8_t v[256];
    constexpr B64Table() : v() {
        for (int i = 0; i < 256; ++i) v[i] = kBad;
        auto at = [this](unsigned char c) -> int8_t& { return v[c]; };
        for (int i = 0; i < 26; ++i) {
            at(static_cast<unsigned char>('A' + i)) = static_cast<int8_t>(i);
            at(static_cast<unsigned char>('a' + i)) = static_cast<int8_t>(26 + i);
        }
        for (int i = 0; i < 10; ++i) at(static_cast<unsigned char>('0' + i)) = static_cast<int8_t>(52 + i);
        at('+') = at('-') = 62;
        at('/') = at('_') = 63;
        at('\t') = at('\n') = at('\v') = at('\r') = at(' ') = kSkip;
        at('=') = kEnd;
    }
};
constexpr B64Table kB64Decode;

// Shared Base64 decoding loop; emit(byte) returns nothing. Returns false on an
// invalid character or a single left-over value.
template <class Emit>
bool Base64DecodeLoop(const char* text, size_t len, Emit&& emit) {
    uint32_t acc = 0;
    int n = 0;
    for (size_t i = 0; i < len; ++i) {
        const int8_t v = kB64Decode.v[static_cast<uint8_t>(text[i])];
        if (v >= 0) {
            acc = (acc << 6) | static_cast<uint32_t>(v);
            if (++n == 4) {
                emit(static_cast<uint8_t>(acc >> 16));
                emit(static_cast<uint8_t>(acc >> 8));
                emit(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        } else if (v == kSkip) {
            continue;
        } else if (v == kEnd) {
            break;
        } else {
            return false;
        }
    }
    if (n == 1) return false;
    if (n == 2) emit(static_cast<uint8_t>(acc >> 4));
    if (n == 3) {
        emit(static_cast<uint8_t>(acc >> 10));
        emit(static_cast<uint8_t>(acc >> 2));
    }
    return true;
}

size_t TrimPadding(const char* text, size_t len) {
    while (len > 0 && text[len - 1] == '=') --len;
    return len;
}

// 0-31, or -1 for a character the identifier decoder rejects, -2 to skip.
int Base32Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    switch (c) {
        case '0': return 14;  // O
        case '1': return 11;  // L
        case '8': return 1;   // B
        case '\t': case '\n': case '\r': case ' ': case '-': return -2;
        default: return -1;
    }
}

}  // namespace

char* Base64EncodeRaw(const void* data, size_t len, size_t* outLen, bool lineBreaks, bool urlSafe) {
    if (!data) return nullptr;
    const char* alpha = urlSafe ? kB64Url : kB64;
    size_t cap = (4 * len) / 3 + 5;
    if (lineBreaks) cap += len / 22 + 2;
    char* out = static_cast<char*>(std::malloc(cap));
    if (!out) return nullptr;
    const auto* p = static_cast<const uint8_t*>(data);
    char* o = out;
    size_t groups = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        o[0] = alpha[v >> 18];
        o[1] = alpha[(v >> 12) & 63];
        o[2] = alpha[(v >> 6) & 63];
        o[3] = alpha[v & 63];
        o += 4;
        if (lineBreaks && ++groups % 15 == 0) {
            *o++ = '\r';
            *o++ = '\n';
        }
    }
    const size_t tail = len - i;
    if (tail == 1) {
        o[0] = alpha[p[i] >> 2];
        o[1] = alpha[(p[i] << 4) & 63];
        o[2] = '=';
        o[3] = '=';
        o += 4;
    } else if (tail == 2) {
        o[0] = alpha[p[i] >> 2];
        o[1] = alpha[((p[i] << 4) | (p[i + 1] >> 4)) & 63];
        o[2] = alpha[(p[i + 1] << 2) & 63];
        o[3] = '=';
        o += 4;
    }
    if (lineBreaks && o != out && !(o - out >= 2 && o[-2] == '\r' && o[-1] == '\n')) {
        *o++ = '\r';
        *o++ = '\n';
    }
    *o = '\0';
    if (outLen) *outLen = static_cast<size_t>(o - out);
    return out;
}

std::string Base64Encode(const void* data, size_t len) {
    static const uint8_t kNothing = 0;
    size_t n = 0;
    char* raw = Base64EncodeRaw(data ? data : &kNothing, data ? len : 0, &n, false, false);
    if (!raw) return {};
    std::string s(raw, n);
    std::free(raw);
    return s;
}

std::string Base64Encode(const ByteVector& bytes) { return Base64Encode(bytes.data(), bytes.size()); }

ByteVector Base64Decode(const std::string& text) {
    ByteVector out;
    const size_t len = TrimPadding(text.data(), text.size());
    if (len == 0 || len > kMaxDecodeSize) return out;
    out.resize(len);
    uint8_t* w = out.data();
    if (!Base64DecodeLoop(text.data(), len, [&](uint8_t b) { *w++ = b; })) {
        out.clear();
        return out;
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

int64_t Base64DecodeInto(void* out, size_t outSize, const char* text, size_t textLen) {
    const size_t len = TrimPadding(text, textLen);
    if (len == 0) return -1;
    if (outSize > kMaxDecodeSize || outSize < (3 * len) / 4) return -1;
    auto* w = static_cast<uint8_t*>(out);
    auto* const start = w;
    auto* const stop = w + outSize;
    bool overflow = false;
    // Whitespace can make the quarter estimate loose in the other direction,
    // so every byte is still checked against the buffer.
    const bool ok = Base64DecodeLoop(text, len, [&](uint8_t b) {
        if (w < stop) *w++ = b; else overflow = true;
    });
    if (!ok || overflow) return -1;
    return w - start;
}

int64_t Base64DecodeAppend(const std::string& text, ByteVector& out) {
    const size_t len = TrimPadding(text.data(), text.size());
    if (len == 0) return -1;
    const size_t before = out.size();
    if (!Base64DecodeLoop(text.data(), len, [&](uint8_t b) { out.push_back(b); })) return -1;
    return static_cast<int64_t>(out.size() - before);
}

std::string Base32Encode(const void* data, size_t len) {
    std::string out;
    if (!data || len == 0) return out;
    out.resize((8 * len + 4) / 5);
    const auto* p = static_cast<const uint8_t*>(data);
    char* o = out.data();
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        acc = (acc << 8) | p[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            *o++ = kB32[(acc >> bits) & 31];
        }
    }
    if (bits > 0) *o++ = kB32[(acc << (5 - bits)) & 31];
    return out;
}

std::string Base32Encode(const ByteVector& bytes) { return Base32Encode(bytes.data(), bytes.size()); }

ByteVector Base32Decode(const char* text, size_t len) {
    ByteVector out;
    if (!text) return out;
    out.reserve(len * 5 / 8 + 1);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        const int v = Base32Value(static_cast<uint8_t>(text[i]));
        if (v == -2) continue;
        if (v < 0) return ByteVector();
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

ByteVector Base32Decode(const std::string& text) { return Base32Decode(text.data(), text.size()); }
ByteVector Base32Decode(const char* text) { return Base32Decode(text, text ? std::strlen(text) : 0); }

bool Base32DecodeInto(void* out, size_t outSize, const char* text, size_t textLen) {
    constexpr size_t kMaxText = kMinThreadStackSize / 2;
    if (textLen >= kMaxText) AssertFailed(QS_ASSERT_SOURCE("util/Base64"), 156, kAssertCode);
    const size_t outLen = (5 * textLen + 7) / 8;
    if (outLen > outSize) return false;
    uint8_t small[64];
    std::vector<uint8_t> big;
    uint8_t* vals = small;
    if (textLen > sizeof(small)) {
        big.resize(textLen);
        vals = big.data();
    }
    size_t i = 0;
    for (; i < textLen; ++i) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c == '=' || c == 0) break;
        if (c >= '2' && c <= '7') vals[i] = static_cast<uint8_t>(c - '2' + 26);
        else if (c >= 'A' && c <= 'Z') vals[i] = static_cast<uint8_t>(c - 'A');
        else if (c >= 'a' && c <= 'z') vals[i] = static_cast<uint8_t>(c - 'a');
        else return false;
    }
    for (; i < textLen; ++i) vals[i] = 0;
    auto* o = static_cast<uint8_t*>(out);
    for (size_t j = 0; j < outLen; ++j) {
        const size_t bit = 8 * j;
        uint32_t w = 0;
        // Two or three five-bit values cover the eight bits starting at `bit`.
        for (size_t k = bit / 5; k <= (bit + 7) / 5; ++k) w = (w << 5) | (k < textLen ? vals[k] : 0);
        const size_t firstBit = (bit / 5) * 5;
        const size_t totalBits = ((bit + 7) / 5 - bit / 5 + 1) * 5;
        o[j] = static_cast<uint8_t>(w >> (totalBits - (bit - firstBit) - 8));
    }
    return true;
}
