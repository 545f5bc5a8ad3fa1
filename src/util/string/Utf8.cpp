#include "util/string/Utf8.h"

#include <cstring>

#include "util/string/CStrings.h"

namespace {

// Largest scalar value accepted; U+10FFFF itself is refused.
constexpr uint32_t kMaxCodePoint = 0x10FFFE;

// Length of the valid multi-byte sequence at p (p[0] >= 0x80) lying within
// `avail` bytes, or 0. Only shortest forms are valid, so an encoded '/' or
// '.' can never slip past a byte-wise check; surrogates are refused.
inline size_t ValidSequence(const uint8_t* p, size_t avail) {
    const uint8_t b = p[0];
    size_t len;
    uint32_t cp, min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;  // continuation byte, C0/C1 (always overlong), F5-FF (beyond the range)
    }
    if (len > avail) return 0;
    for (size_t i = 1; i < len; ++i) {
        // A NUL is no continuation byte, so a C string is never read past its end.
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Every one of the n bytes; a NUL byte is invalid.
bool ValidRange(const char* text, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < n) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            // High bit set or a zero byte ends the fast path.
            if ((w & 0x8080808080808080ULL) || ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL)) break;
            i += 8;
        }
        if (i >= n) break;
        uint8_t b = p[i];
        if (b == 0) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len = ValidSequence(p + i, n - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

}  // namespace

bool IsValidUtf8(const char* text, size_t length) {
    if (!text) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    for (;;) {
        uint8_t b = p[i];
        if (b == 0) return true;
        if (i >= length) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len = ValidSequence(p + i, length - i);
        if (!len) return false;
        i += len;
    }
}

std::string ShownUtf8(std::string_view text) {
    if (ValidRange(text.data(), text.size())) return std::string(text);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    std::string out;
    out.reserve(text.size() + kReplacement.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = p[i] < 0x80 ? 1 : ValidSequence(p + i, text.size() - i);
        if (len == 0) {
            out.append(kReplacement);
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string DecodeUtf8(const char* p, ptrdiff_t length, int32_t* validity) {
    if (!p) {
        if (validity) *validity = 0;
        return std::string();
    }
    size_t n = length < 0 ? std::strlen(p) : static_cast<size_t>(length);
    if (validity) *validity = ValidRange(p, n) ? 0 : -1;
    return std::string(p, n);
}

const std::string& ValidateUtf8String(const std::string& s, int32_t* validity) {
    if (validity) *validity = ValidRange(s.data(), s.size()) ? 0 : -1;
    return s;
}

std::string ValidateUtf8String(std::string&& s, int32_t* validity) {
    if (validity) *validity = ValidRange(s.data(), s.size()) ? 0 : -1;
    return std::move(s);
}

const std::string& Utf8StringUnchecked(const std::string& s, int32_t* validity) {
    if (validity) *validity = 0;
    return s;
}

std::string Utf8StringUnchecked(std::string&& s, int32_t* validity) {
    if (validity) *validity = 0;
    return std::move(s);
}

std::string Utf8StringUnchecked(const char* p, ptrdiff_t length, int32_t* validity) {
    if (validity) *validity = 0;
    if (!p) return std::string();
    return std::string(p, length < 0 ? std::strlen(p) : static_cast<size_t>(length));
}

char* DupUtf8(const char* p, size_t* outLength, int32_t* validity, ptrdiff_t length) {
    if (validity) *validity = 0;
    size_t n = 0;
    if (p) n = length < 0 ? std::strlen(p) : static_cast<size_t>(length);
    if (outLength) *outLength = n;
    return StrNDup(p, n);
}
