/*
 * Converts between raw values and their text forms: percent coding, XML and hex text, numbers,
 * booleans, versions and IP addresses. The URL functions are thin wrappers over one appending
 * encoder and one decoder that can work in place. The parsers differ in how they report failure:
 * some return a marker value or set an ok flag, while others return 0, which can't be told from a
 * parsed zero. Functions that return char* hand over a heap buffer, from malloc except in the one
 * that uses new[].
 */
#include "util/codec/TextCodecs.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "util/memory/ByteVector.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr char kHexLower[] = "0123456789abcdef";

// Hex digit value, or -1.
inline int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds upper case into lower, 'A' (0x41) to 'a' (0x61). Digits are tested
    // first, on the unchanged value.
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Built at compile time and indexed by unsigned byte. Letters, digits and "-._~" pass through;
// other bytes, including those from 0x80 up, are escaped.
struct UrlSafeTable {
    bool safe[256] = {};
    constexpr UrlSafeTable() {
        for (int c = 'A'; c <= 'Z'; ++c) safe[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) safe[c] = true;
        for (int c = '0'; c <= '9'; ++c) safe[c] = true;
        safe[int('-')] = safe[int('.')] = safe[int('_')] = safe[int('~')] = true;
    }
};
constexpr UrlSafeTable kUrlSafe;

// Counts first so that the string grows once: "a b" has one unsafe byte, so 3 + 2 = 5 characters
// are added for "a%20b". The text must not lie inside out, because the resize may move it.
void UrlEncodeAppend(std::string& out, const char* p, size_t n) {
    size_t extra = 0;
    for (size_t i = 0; i < n; ++i) extra += kUrlSafe.safe[static_cast<unsigned char>(p[i])] ? 0 : 2;
    size_t at = out.size();
    out.resize(at + n + extra);
    char* o = out.data() + at;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (kUrlSafe.safe[c]) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '%';
            *o++ = kHexUpper[c >> 4];
            *o++ = kHexUpper[c & 15];
        }
    }
}

// Decodes [p, p + n) into out (which may alias p: output never runs ahead
// of input). A '%' is decoded only when two hex digits follow; any other
// '%' is kept. Returns the output length, or -1 when an escape gives a NUL
// byte (nothing is written then).
ptrdiff_t PercentDecode(char* out, const char* p, size_t n, bool form) {
    // Check first so that a refused text is left as it was.
    for (size_t i = 0; i + 2 < n; ++i) {
        // Testing the raw text is exact: '%' is no hex digit, so a "%00" found here can't begin
        // inside another escape.
        if (p[i] == '%' && p[i + 1] == '0' && p[i + 2] == '0') return -1;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        // The bound keeps both digit reads inside the text, so a '%' among the last two characters
        // is copied as it is.
        if (c == '%' && i + 2 < n) {
            int hi = HexValue(static_cast<unsigned char>(p[i + 1]));
            int lo = hi < 0 ? -1 : HexValue(static_cast<unsigned char>(p[i + 2]));
            if (lo >= 0) {
                out[o++] = static_cast<char>(hi << 4 | lo);
                // Skips the two digits, so decoded output is not scanned again: "%2541" gives
                // "%41", not "A".
                i += 2;
                continue;
            }
        } else if (form && c == '+') {
            c = ' ';
        }
        out[o++] = c;
    }
    return static_cast<ptrdiff_t>(o);
}

// Whole text as a decimal integer with optional sign; false on overflow.
bool ParseWholeInt(std::string_view s, int64_t* out) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars takes '-' but not '+', so a leading plus is stepped over here.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, *out, 10);
    // The end pointer must reach the end of the text, which refuses trailing characters such as in
    // "12x".
    return r.ec == std::errc() && r.ptr == e && b != e;
}

// Maps each byte to its mirror image: 0x01 becomes 0x80 and 0x06 becomes 0x60.
struct BitReverseTable {
    uint8_t v[256] = {};
    constexpr BitReverseTable() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= 0x80 >> b;
            v[i] = static_cast<uint8_t>(r);
        }
    }
};
constexpr BitReverseTable kBitReverse;

}  // namespace

std::string HexEncode(const void* bytes, size_t n, bool lower) {
    const char* digits = lower ? kHexLower : kHexUpper;
    const auto* b = static_cast<const uint8_t*>(bytes);
    std::string out(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    return out;
}

// ---- Percent coding and escaping ----

std::string UrlEncode(std::string_view text) {
    std::string out;
    UrlEncodeAppend(out, text.data(), text.size());
    return out;
}

std::string UrlEncode(const char* begin, const char* end) {
    std::string out;
    UrlEncodeAppend(out, begin, static_cast<size_t>(end - begin));
    return out;
}

// Appends to out and returns a copy of the whole string, including what it held before the call.
std::string UrlEncode(std::string& out, std::string_view text) {
    UrlEncodeAppend(out, text.data(), text.size());
    return out;
}

std::string UrlEncode(std::string& out, const char* begin, const char* end) {
    UrlEncodeAppend(out, begin, static_cast<size_t>(end - begin));
    return out;
}

// A '+' stays a '+' here, unlike in the form decoders. A refused text and an empty one both give
// an empty string; only ok tells them apart.
std::string UrlDecode(std::string_view text, bool* ok) {
    // Decoding never lengthens a text, so the input size is enough room.
    std::string out(text.size(), '\0');
    ptrdiff_t n = PercentDecode(out.data(), text.data(), text.size(), false);
    if (ok) *ok = n >= 0;
    if (n < 0) return std::string();
    out.resize(static_cast<size_t>(n));
    return out;
}

// On -1 the string keeps its old content and length.
ptrdiff_t UrlDecodeFormInPlace(std::string& s) {
    ptrdiff_t n = PercentDecode(s.data(), s.data(), s.size(), true);
    if (n >= 0) s.resize(static_cast<size_t>(n));
    return n;
}

// Null counts as an empty text. The new NUL always fits, as the result is no longer than the
// input.
ptrdiff_t UrlDecodeFormInPlace(char* s) {
    if (!s) return 0;
    size_t len = std::strlen(s);
    ptrdiff_t n = PercentDecode(s, s, len, true);
    if (n >= 0) s[n] = '\0';
    return n;
}

char* EscapeSpaces(const char* s, size_t* outLength) {
    if (!s) {
        if (outLength) *outLength = 0;
        return nullptr;
    }
    size_t len = 0, spaces = 0;
    for (; s[len]; ++len) spaces += s[len] == ' ';
    // Each space grows from one character to three: "a b" needs 3 + 2 = 5, plus the NUL.
    size_t n = len + 2 * spaces;
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) {
        if (outLength) *outLength = 0;
        return nullptr;
    }
    char* o = out;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] == ' ') {
            *o++ = '%', *o++ = '2', *o++ = '0';
        } else {
            *o++ = s[i];
        }
    }
    *o = '\0';
    if (outLength) *outLength = n;
    return out;
}

std::string EscapeSpaces(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// Null gives an empty string. Text that is already escaped is escaped again, so "&amp;" becomes
// "&amp;amp;".
std::string XmlEscape(const char* s) {
    std::string out;
    if (!s) return out;
    for (; *s; ++s) {
        switch (*s) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += *s;
        }
    }
    return out;
}

// Writes each '&' twice, "a&b" as "a&&b". The result is malloc'd; null comes back for a null input
// or when memory runs out.
char* DoubleAmpersands(const char* s) {
    if (!s) return nullptr;
    size_t len = 0, amps = 0;
    for (; s[len]; ++len) amps += s[len] == '&';
    char* out = static_cast<char*>(std::malloc(len + amps + 1));
    if (!out) return nullptr;
    char* o = out;
    for (size_t i = 0; i < len; ++i) {
        *o++ = s[i];
        if (s[i] == '&') *o++ = '&';
    }
    *o = '\0';
    return out;
}

// The result comes from new[], so it must be released with delete[] and not free(). What counts as
// printable follows the current C locale. A null input gives an empty text, whatever the length.
char* ReplaceNonPrintable(const uint8_t* bytes, size_t length, char replacement) {
    if (!bytes) length = 0;
    char* out = new char[length + 1];
    for (size_t i = 0; i < length; ++i) out[i] = std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : replacement;
    out[length] = '\0';
    return out;
}

// ---- Hexadecimal and bits ----

bool HexDecode(uint8_t* dst, const char* text, size_t n, bool strict) {
    if (n % 2 || !text) return false;
    for (size_t i = 0; i < n; i += 2) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        // A short text ends the decode here rather than reading past its NUL.
        if (!a) return false;
        unsigned char b = static_cast<unsigned char>(text[i + 1]);
        if (!b) return false;
        int hi = HexValue(a), lo = HexValue(b);
        if (hi < 0 || lo < 0) {
            if (strict) return false;
            hi = hi < 0 ? 0 : hi;
            lo = lo < 0 ? 0 : lo;
        }
        dst[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // The text must end exactly at n. This reads one character past the digits, so that character
    // must be readable.
    return text[n] == '\0';
}

size_t AppendHexBytes(const char* text, ByteVector& out) {
    if (!text) return 0;
    size_t len = std::strlen(text);
    out.reserve(out.size() + len / 2);
    for (size_t i = 0; i < len; i += 2) {
        char pair[3] = {text[i], i + 1 < len ? text[i + 1] : '\0', '\0'};
        // strtoul stops at the first character that is no hex digit, so "1G" appends 0x01 and "GG"
        // appends 0x00; nothing is refused.
        out.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return len / 2;
}

// Bits are mirrored within each byte and the byte order is kept. dst may equal src, as each byte
// is read before its place is written.
void ReverseBitsCopy(uint8_t* dst, const uint8_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = kBitReverse.v[src[i]];
}

// ---- Value parsing ----

bool ParseBool(const std::string& s) {
    if (ToLower(s) == "true") return true;
    return std::strtol(s.c_str(), nullptr, 10) != 0;
}

int ParseBoolStrict(const std::string& s) {
    // The limit applies before trimming, so surrounding blanks count towards the 20 characters.
    if (s.size() > 20) return -1;
    std::string t = ToLower(TrimWhitespace(s));
    if (t == "true") return 1;
    if (t == "false") return 0;
    // Accepts zeros followed by at most one final 1, with blanks between them ignored: "001" gives
    // 1, "00" gives 0, while "10" and "11" give -1. A text with no digit at all also gives -1.
    bool one = false, zero = false;
    for (char c : t) {
        if (c == '\t' || c == '\n' || c == ' ') continue;
        if (c == '1') {
            if (one) return -1;
            one = true;
        } else if (c == '0') {
            if (one) return -1;
            zero = true;
        } else {
            return -1;
        }
    }
    return one ? 1 : zero ? 0 : -1;
}

// Packs the first number into the top byte, the second into the next and the third into the low 16
// bits: "1.2.3" gives 0x01020003. A comma separates like a dot, and an empty text is version 0.
uint32_t ParseVersionString(const std::string& s) {
    constexpr uint32_t kFail = 0xFFFFFFFF;
    if (s.size() > 20) return kFail;
    std::string t = TrimWhitespace(s);
    if (t.empty()) return 0;
    if (t[0] < '0' || t[0] > '9') return kFail;
    uint32_t part[3] = {0, 0, 0};
    size_t k = 0;
    for (char c : t) {
        if (c == '.' || c == ',') {
            ++k;
        } else if (c >= '0' && c <= '9') {
            if (k < 3)
                part[k] = part[k] * 10 + uint32_t(c - '0');
            else if (k >= 5)
                return kFail;
        } else {
            return kFail;
        }
    }
    return part[0] << 24 | part[1] << 16 | part[2];
}

// Returns seconds, or -1 on failure. "1:30" gives 90 and ":45" gives 45. Without a colon the
// number is plain seconds and may exceed 59, whereas "1:60" is refused.
int64_t ParseMinutesSeconds(const std::string& s) {
    std::string_view v(s);
    size_t colon = v.find(':');
    int64_t m = 0, sec = 0;
    if (colon == std::string_view::npos) {
        if (!ParseWholeInt(v, &sec) || sec < 0) return -1;
        return sec;
    }
    if (colon > 0 && (!ParseWholeInt(v.substr(0, colon), &m) || m < 0)) return -1;
    if (!ParseWholeInt(v.substr(colon + 1), &sec) || sec < 0 || sec >= 60) return -1;
    // Testing by division avoids the overflow itself: if m passes, m * 60 + sec is at most
    // INT64_MAX.
    if (m > (INT64_MAX - sec) / 60) return -1;
    return m * 60 + sec;
}

// Reads leading digits and stops at the first other character, so "12ab" gives 12. Signs and
// blanks are not skipped, so " 5" gives 0.
uint64_t ParseUInt64Decimal(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n && s[i] == '0') ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
        // The largest 64-bit value has 20 digits. Leading zeros were skipped above and don't
        // count; a 20-digit number that is still too large is caught by the overflow checks.
        if (++digits > 20) return 0;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(s[i] - '0'), &v)) return 0;
    }
    return v;
}

// Takes the number at the start and ignores what follows it. No digits and overflow both give 0.
uint64_t ParseUInt64(const std::string& s) {
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    return r.ec == std::errc() ? v : 0;
}

// Text without a number gives 0, and "5000000000" gives 2147483647.
int ParseInt(const std::string& s) {
    // atoi without its undefined overflow: clamped instead.
    long v = std::strtol(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// stod throws both for text without a number and for a value out of range, so "abc" and "1e999"
// end in the handler with 0. Characters after the number are ignored: "1.5x" gives 1.5.
double ParseDouble(const std::string& s, bool* ok) {
    try {
        double v = std::stod(s);
        if (ok) *ok = true;
        return v;
    } catch (const std::exception&) {
        if (ok) *ok = false;
        return 0;
    }
}

uint32_t ParseIPv4(const char* text, size_t length, bool* ok) {
    constexpr uint32_t kFail = 0xFFFFFFFF;
    if (ok) *ok = false;
    if (!text) return kFail;
    size_t i = 0;
    uint32_t value = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (i >= length || text[i] != '.') return kFail;
            ++i;
        }
        // Records that the octet had a digit, so "0" is valid while an empty octet, as in
        // "1..2.3", fails. Leading zeros do not mean octal: "010" is 10.
        bool any = false;
        while (i < length && text[i] == '0') ++i, any = true;
        uint32_t v = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + uint32_t(text[i] - '0');
            any = true;
            ++i;
            if (v > 255) return kFail;  // also keeps the arithmetic from overflowing
        }
        if (!any) return kFail;
        value = value << 8 | v;
    }
    // Four octets must use up the whole length, so trailing text or a fifth octet fails.
    if (i != length) return kFail;
    if (ok) *ok = true;
    return value;
}

uint32_t ParseIPv4(const char* text, bool* ok) { return ParseIPv4(text, text ? std::strlen(text) : 0, ok); }

SockAddr ParseIpAddress(const char* text, size_t length, bool* ok) {
    if (ok) *ok = false;
    // An embedded NUL would let the parser see only a prefix of the text.
    if (!text || std::memchr(text, '\0', length)) return SockAddr::MakeNone();
    boost::system::error_code ec;
    // The text need not be NUL-terminated, so a string of exactly this length is built for the
    // parser. Errors come back in ec instead of as an exception.
    boost::asio::ip::address a = boost::asio::ip::make_address(std::string(text, length), ec);
    if (ec) return SockAddr::MakeNone();
    SockAddr out;
    if (a.is_v4()) {
        out = SockAddr::FromIPv4(a.to_v4().to_uint(), 0);
    } else {
        // Kept as written: a mapped address stays IPv6 here.
        const boost::asio::ip::address_v6 v6 = a.to_v6();
        const auto bytes = v6.to_bytes();
        // The 16 address bytes are copied in network order, while the IPv4 branch passes a
        // host-order integer.
        std::memcpy(out.addr, bytes.data(), sizeof(out.addr));
        out.scope = static_cast<uint32_t>(v6.scope_id());
        out.family = SockAddr::kFamilyIPv6;
    }
    if (ok) *ok = true;
    return out;
}

SockAddr ParseIpAddress(const char* text, bool* ok) {
    return ParseIpAddress(text, text ? std::strlen(text) : 0, ok);
}

// A negative length copies up to the NUL. Otherwise at most length characters are copied, fewer if
// a NUL comes first, and the source needs no terminator within them.
char* CopyCStringWithLength(const char* s, size_t* outLength, ptrdiff_t length) {
    if (!s) {
        if (outLength) *outLength = 0;
        return nullptr;
    }
    size_t n = length < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(length));
    // Set before the allocation, so a length here does not show that the copy succeeded; the
    // returned pointer does.
    if (outLength) *outLength = n;
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, s, n);
    out[n] = '\0';
    return out;
}
