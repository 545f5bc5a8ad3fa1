/*
 * Expands printf-like formats, with extra conversions for addresses, hashes, hex bytes, sizes and
 * bit rates, into caller buffers, heap strings, std::string or stdout. Each entry point builds a
 * sink and runs StrFormatEngine, which copies literal runs, parses one conversion at a time and
 * passes its argument to a writer; the writers send their characters on through Emit. Sink and
 * engine share pos and limit: pos counts characters stored, and output past limit is dropped. The
 * engine adds no terminating NUL, so the entry points do that after it returns. Heap results come
 * from malloc and are released with std::free.
 */
#include "util/string/strfmt.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/memory/ByteVector.h"
#include "util/i18n/Localizer.h"
#include "util/net/SockAddr.h"
#include "util/string/StringSerializable.h"
#include "util/string/DigitPairs.h"

#define STRFMT_SOURCE QS_ASSERT_SOURCE("util/string/strfmt")

namespace {

// Line numbers the assertions of this file report; kept fixed so that log
// readers can match them across releases.
constexpr int kAssertLinePadding = 139;
constexpr int kAssertLineUrlEscape = 537;
constexpr int kAssertLineAllEscape = 566;
// Stack scratch of one conversion stays below half of the smallest thread stack.
constexpr uint64_t kStackScratchBound = kMinThreadStackSize / 2;

// Conversion flags: the user's and the engine's own.
enum : unsigned {
    // Left-justifies the field. A negative '*' width sets it too, and in WriteNumber F_ZERO
    // overrides it.
    F_MINUS = 1u << 0,   // '-'
    F_PLUS = 1u << 1,    // '+'
    F_SPACE = 1u << 2,   // ' '
    F_HASH = 1u << 3,    // '#': "0x"
    F_ZERO = 1u << 4,    // '0'
    // The value stays an integer; the precision says how many of its last digits go behind the
    // point, so 12345 with precision 2 is "123.45".
    F_POINT = 1u << 5,   // ':': decimal-point mode
    // From this bit on the flags have no format character: conversions set them, and the gap below
    // keeps them apart from the parsed ones.
    F_UPPER = 1u << 8,   // upper-case digits
    F_SIGNED = 1u << 9,  // signed value
    F_PORT = 1u << 10,   // %A
    F_NOPOINT0 = 1u << 11,  // %Y: no '.' when there are no decimals
};

// Parsed widths and precisions are clamped to this value. It is also the largest count one sink
// call can take, since the callbacks receive an int32_t.
constexpr int32_t kMaxField = 0x7FFFFFFF;
// Literal characters the engine copies one by one before it looks for the
// end of the run with strchrnul.
constexpr int kShortRun = 8;

const char kDigitsLower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kDigitsUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Relies on pos <= limit: the subtraction is unsigned, so a pos beyond the limit would turn into a
// huge room.
inline uint64_t Room(const StrFormatSink* s) { return s->limit - s->pos; }

// One write through the sink, cut to the room left. The fixed-buffer sink is
// written inline: it is the hot path of every log line.
inline void Emit(StrFormatSink* s, const char* p, uint64_t n) {
    // The cut here is what keeps pos within limit; the sink callbacks do no bounds check of their
    // own against it.
    const uint64_t room = Room(s);
    if (n > room) n = room;
    if (n == 0) return;
    // The callback address serves as a type tag: a sink whose out is StringOutput::Out must really
    // be a StringOutput, or the cast below is invalid.
    if (s->out == &StringOutput::Out) {
        auto* so = static_cast<StringOutput*>(s);
        char* c = so->cur;
        if (n <= 16) {
            // Most pieces are a few characters: a library call costs more.
            // Two fixed-size copies that overlap in the middle cover n.
            if (n >= 8) {
                // For n = 11 the head covers bytes 0 to 7 and the tail bytes 3 to 10. The same
                // scheme with 4-byte halves serves 4 to 7.
                uint64_t head, tail;
                std::memcpy(&head, p, 8);
                std::memcpy(&tail, p + n - 8, 8);
                std::memcpy(c, &head, 8);
                std::memcpy(c + n - 8, &tail, 8);
            } else if (n >= 4) {
                uint32_t head, tail;
                std::memcpy(&head, p, 4);
                std::memcpy(&tail, p + n - 4, 4);
                std::memcpy(c, &head, 4);
                std::memcpy(c + n - 4, &tail, 4);
            } else {
                // Covers lengths 1 to 3 without a branch: n = 3 writes indexes 0, 2, 1; n = 2
                // writes 0, 1, 1; n = 1 writes index 0 three times.
                c[0] = p[0];
                c[n - 1] = p[n - 1];
                c[n / 2] = p[n / 2];
            }
        } else {
            std::memcpy(c, p, n);
        }
        // cur and pos advance together; the engine derives the end of the buffer from cur + (limit
        // - pos).
        so->cur = c + n;
        so->pos += n;
        return;
    }
    // Other sinks are called through the pointer, in parts that fit the int32_t count.
    while (n) {
        const int32_t part = n > uint64_t(kMaxField) ? kMaxField : static_cast<int32_t>(n);
        s->out(s, p, part);
        p += part;
        n -= static_cast<uint64_t>(part);
    }
}

inline void EmitChar(StrFormatSink* s, char c) { Emit(s, &c, 1); }

// count copies of c, cut to the room, without the scratch bound (used for
// digits, not padding).
void FillChars(StrFormatSink* s, char c, uint64_t count) {
    // Cutting first bounds the loop by the room, so a precision of two billion costs no more than
    // the sink can hold.
    const uint64_t room = Room(s);
    if (count > room) count = room;
    if (!count) return;
    char chunk[256];
    std::memset(chunk, c, count < sizeof(chunk) ? count : sizeof(chunk));
    while (count) {
        const uint64_t part = count < sizeof(chunk) ? count : sizeof(chunk);
        Emit(s, chunk, part);
        count -= part;
    }
}

// Writes the digits of v in base backwards ending at `end`; returns the start.
char* ToDigits(uint64_t v, unsigned base, bool upper, char* end) {
    // No NUL is written, so callers work out the length as end minus the result. Zero yields the
    // single digit "0" in each base. The buffer must have room for the longest result, 64 digits
    // in base 2.
    char* p = end;
    switch (base) {
        case 10:
            // Two digits per division: 1234 first stores "34" from index 68 of the pair table,
            // then leaves 12, which the branch below stores as one more pair.
            while (v >= 100) {
                const unsigned i = static_cast<unsigned>(v % 100) * 2;
                v /= 100;
                p -= 2;
                p[0] = kDigitPairs[i];
                p[1] = kDigitPairs[i + 1];
            }
            if (v >= 10) {
                const unsigned i = static_cast<unsigned>(v) * 2;
                p -= 2;
                p[0] = kDigitPairs[i];
                p[1] = kDigitPairs[i + 1];
            } else {
                *--p = static_cast<char>('0' + v);
            }
            return p;
        case 16: {
            const char* alpha = upper ? kDigitsUpper : kDigitsLower;
            do {
                *--p = alpha[v & 15];
                v >>= 4;
            } while (v);
            return p;
        }
        case 8:
            do {
                *--p = static_cast<char>('0' + (v & 7));
                v >>= 3;
            } while (v);
            return p;
        case 2:
            do {
                *--p = static_cast<char>('0' + (v & 1));
                v >>= 1;
            } while (v);
            return p;
        // The alphabets hold 36 characters, so base must lie between 2 and 36.
        default: {
            const char* alpha = upper ? kDigitsUpper : kDigitsLower;
            do {
                *--p = alpha[v % base];
                v /= base;
            } while (v);
            return p;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers

// count copies of fill, cut to the room; a run that would not fit the stack
// scratch bound is a programming error.
static void PadOutput(StrFormatSink* s, char fill, int64_t count) {
    if (count <= 0) return;
    uint64_t n = static_cast<uint64_t>(count);
    const uint64_t room = Room(s);
    if (n > room) n = room;
    if (!n) return;
    // Tested after the cut to the room, so a huge width is accepted when the sink has little space
    // left.
    if (n >= kStackScratchBound) AssertFailed(STRFMT_SOURCE, kAssertLinePadding, kAssertCode);
    FillChars(s, fill, n);
}

// Spaces after the text of a left-justified field that started at `start`.
static inline void PadFieldTo(StrFormatSink* s, uint64_t start, int32_t width) {
    if (width <= 0) return;
    // Measured from pos, not from the text, so it covers whatever mix of writers produced the
    // field. For that reason callers save pos before their first write.
    const uint64_t written = s->pos - start;
    if (written < uint64_t(width)) PadOutput(s, ' ', int64_t(width) - int64_t(written));
}

// Writes one integer field as [spaces][sign][0x][zeros][digits][spaces]. The signed and unsigned
// conversions use it, and so do the address, hash, size and floating writers, which mostly pass
// width -1 and pad the finished field themselves.
static void WriteNumber(StrFormatSink* s, uint64_t value, unsigned base, int32_t width, int32_t prec,
                        unsigned flags) {
    char sign = 0;
    uint64_t mag = value;
    if (flags & F_SIGNED) {
        if (static_cast<int64_t>(value) < 0) {
            sign = '-';
            // Unsigned negation gives the magnitude even for the smallest 64-bit value, whose
            // positive counterpart does not fit int64_t.
            mag = 0 - value;
        } else if (flags & F_PLUS) {
            sign = '+';
        } else if (flags & F_SPACE) {
            sign = ' ';
        }
    }
    // 64 binary digits are the longest case; sign, prefix and lead zeros are kept out of this
    // buffer.
    char digitBuf[72];
    char* const dEnd = digitBuf + sizeof(digitBuf);
    const char* d = ToDigits(mag, base, (flags & F_UPPER) != 0, dEnd);
    const uint64_t nd = static_cast<uint64_t>(dEnd - d);
    const uint64_t p = prec < 0 ? 0 : uint64_t(prec);
    const bool point = (flags & F_POINT) && p > 0;

    // Digit text: [lead zeros][digits] or the decimal-point forms.
    uint64_t textLen;
    uint64_t leadZeros;  // zeros before the digits (after "0." in point mode)
    if (point) {
        // With precision 2, the value 5 has one digit, so one lead zero gives "0.05" (length 2 +
        // 2). 45 needs none and gives "0.45".
        if (nd <= p) {
            leadZeros = p - nd;
            textLen = 2 + p;
        } else {
            leadZeros = 0;
            textLen = nd + 1;
        }
    } else {
        // Outside point mode the precision is a minimum digit count: 7 with precision 3 is "007".
        // A longer number is never shortened.
        leadZeros = p > nd ? p - nd : 0;
        textLen = nd + leadZeros;
    }
    const uint64_t prefixLen = (sign ? 1 : 0) + ((flags & F_HASH) ? 2 : 0);
    // Computed in 64-bit signed arithmetic, because prefix and digits can exceed the width; the
    // negative result then becomes zero.
    int64_t pad = width > 0 ? int64_t(width) - int64_t(prefixLen) - int64_t(textLen) : 0;
    if (pad < 0) pad = 0;
    const bool zeroFill = (flags & F_ZERO) != 0;
    // '0' wins over '-': zeros behind the number would change its value.
    const bool left = !zeroFill && (flags & F_MINUS);

    constexpr uint64_t kFast = 160;
    // The bound covers the complete field, so none of the copies below can overrun out. Whatever
    // is longer takes the segment path, which must produce the same text.
    if (uint64_t(pad) + prefixLen + textLen <= kFast) {
        // Common case: assemble the whole field and write it once.
        char out[kFast];
        char* o = out;
        // The library calls cost more than the usual field without padding.
        if (pad != 0 && !zeroFill && !left) {
            std::memset(o, ' ', size_t(pad));
            o += pad;
        }
        if (sign) *o++ = sign;
        if (flags & F_HASH) {
            *o++ = '0';
            *o++ = 'x';
        }
        // Zero fill goes between prefix and digits: -42 in width 6 has a pad of 3 and becomes
        // "-00042".
        if (pad != 0 && zeroFill) {
            std::memset(o, '0', size_t(pad));
            o += pad;
        }
        if (point) {
            if (nd <= p) {
                *o++ = '0';
                *o++ = '.';
                std::memset(o, '0', size_t(leadZeros));
                o += leadZeros;
                std::memcpy(o, d, nd);
                o += nd;
            } else {
                // The first nd - p digits form the integer part: 12345 with p = 2 copies "123",
                // then the point, then "45".
                std::memcpy(o, d, nd - p);
                o += nd - p;
                *o++ = '.';
                std::memcpy(o, d + (nd - p), p);
                o += p;
            }
        } else {
            if (leadZeros != 0) {
                std::memset(o, '0', size_t(leadZeros));
                o += leadZeros;
            }
            std::memcpy(o, d, nd);
            o += nd;
        }
        if (pad != 0 && left) {
            std::memset(o, ' ', size_t(pad));
            o += pad;
        }
        Emit(s, out, uint64_t(o - out));
        return;
    }

    // Wide fields or long precisions: segment by segment.
    if (!zeroFill && !left) PadOutput(s, ' ', pad);
    if (sign) EmitChar(s, sign);
    if (flags & F_HASH) Emit(s, "0x", 2);
    if (zeroFill) PadOutput(s, '0', pad);
    if (point) {
        if (nd <= p) {
            Emit(s, "0.", 2);
            FillChars(s, '0', leadZeros);
            Emit(s, d, nd);
        } else {
            Emit(s, d, nd - p);
            EmitChar(s, '.');
            Emit(s, d + (nd - p), p);
        }
    } else {
        FillChars(s, '0', leadZeros);
        Emit(s, d, nd);
    }
    if (left) PadOutput(s, ' ', pad);
}

// Text rules: s, S, c, m, w, W, V and the IPv6 text of %a/%A.
static void WriteText(StrFormatSink* s, const char* text, uint64_t uncut, int32_t width, unsigned flags) {
    const uint64_t room = Room(s);
    const uint64_t n = uncut > room ? room : uncut;
    // An empty text writes nothing at all, not even the padding of its width.
    if (!n) return;
    int64_t pad = 0;
    if (width > 0 && uncut != uint64_t(width) && uint64_t(width) > n) pad = int64_t(width) - int64_t(n);
    if (!pad) {
        Emit(s, text, n);
    } else if (flags & F_MINUS) {
        Emit(s, text, n);
        PadOutput(s, ' ', pad);
    } else {
        PadOutput(s, ' ', pad);
        Emit(s, text, n);
    }
}

// Indexed by the number of decimals, from 0 to kMaxExactDecimals; raising that constant needs more
// entries here and a larger frac buffer in WriteDouble.
static constexpr uint64_t kPow10[] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull};
// Decimals computed from the double; further ones are zeros (a double has no
// more significant digits to give).
static constexpr int kMaxExactDecimals = 17;
// Below this magnitude the integer part is exact in an unsigned 64-bit value
// even after a rounding carry.
static constexpr double kIntegerPartBound = 9.0e18;

// Floating rules (%f, %Y). A rounding carry out of the fraction increments
// the integer part: 2.999 with 2 decimals is "3.00".
static void WriteDouble(StrFormatSink* s, int32_t width, int32_t decimals, unsigned flags, double value) {
    const uint64_t start = s->pos;
    const int32_t d = decimals < 0 ? 6 : decimals;
    const bool neg = value < 0;
    // Precision is not passed on with these flags, so F_POINT has no effect on the integer part.
    const unsigned intFlags = (flags & (F_PLUS | F_SPACE | F_HASH | F_POINT | F_MINUS | F_ZERO)) | F_SIGNED;

    // Must come before the conversion to uint64_t below, which is undefined for infinities and
    // NaN. These words are never zero filled; the width adds spaces behind them.
    if (!std::isfinite(value)) {
        const char* t = std::isnan(value) ? "nan" : neg ? "-inf" : (flags & F_PLUS) ? "+inf" : (flags & F_SPACE) ? " inf" : "inf";
        Emit(s, t, std::strlen(t));
        PadFieldTo(s, start, width);
        return;
    }

    const double av = std::fabs(value);
    // The bound also lies below 2^63, so a negated integer part still reads as negative in
    // WriteNumber. Larger values therefore take this separate path.
    if (av >= kIntegerPartBound) {
        // Integral already (beyond 2^53); print its exact decimal expansion.
        char big[400];
        const int len = std::snprintf(big, sizeof(big), "%.0f", av);
        const char sign = neg ? '-' : (flags & F_PLUS) ? '+' : (flags & F_SPACE) ? ' ' : 0;
        if (sign) EmitChar(s, sign);
        if (flags & F_HASH) Emit(s, "0x", 2);
        if (len > 0) Emit(s, big, uint64_t(len));
        if (d == 0) {
            if (!(flags & F_NOPOINT0)) EmitChar(s, '.');
            return;
        }
        EmitChar(s, '.');
        FillChars(s, '0', uint64_t(d));
        PadFieldTo(s, start, width);
        return;
    }

    uint64_t ip = static_cast<uint64_t>(av);
    uint64_t scaled = 0;
    // With 20 decimals requested, 17 are computed and the last three are written as zeros further
    // down.
    const int32_t exact = d < kMaxExactDecimals ? d : kMaxExactDecimals;
    if (d > 0) {
        const double f = (av - static_cast<double>(ip)) * static_cast<double>(kPow10[exact]);
        // Adding 0.5 to the scaled magnitude rounds halves away from zero: 0.125 with 2 decimals
        // gives 12.5 + 0.5 = 13, so "0.13", and -0.125 gives "-0.13".
        scaled = static_cast<uint64_t>(f + 0.5);
        // For 2.999 with 2 decimals, scaled reaches 100; subtracting 100 leaves 00 and the integer
        // part becomes 3.
        if (scaled >= kPow10[exact]) {  // the carry reaches the integer part
            scaled -= kPow10[exact];
            ++ip;
        }
    }

    // An integer zero carries no sign, so -0.5 would lose its minus in WriteNumber. The minus is
    // written by hand, and plus and space are masked out so that no second sign follows it.
    if (neg && ip == 0) {
        EmitChar(s, '-');
        WriteNumber(s, 0, 10, -1, -1, intFlags & ~(F_PLUS | F_SPACE));
    } else {
        WriteNumber(s, neg ? 0 - ip : ip, 10, -1, -1, intFlags);
    }
    if (d == 0) {
        if (!(flags & F_NOPOINT0)) EmitChar(s, '.');
        return;
    }
    char frac[24];
    frac[0] = '.';
    char* const fEnd = frac + 1 + exact;
    // The digits are right-aligned in the fraction and filled with zeros up to the point: scaled 5
    // with 2 decimals becomes ".05".
    char* fd = ToDigits(scaled, 10, false, fEnd);
    while (fd > frac + 1) *--fd = '0';
    Emit(s, frac, uint64_t(1 + exact));
    if (d > exact) FillChars(s, '0', uint64_t(d - exact));
    PadFieldTo(s, start, width);
}

// %I: dotted decimal of a host-order value.
static void WriteIPv4(StrFormatSink* s, uint32_t ip, int32_t width, int32_t prec, unsigned flags) {
    const uint64_t start = s->pos;
    const bool zero = (flags & F_ZERO) != 0;
    const bool threeDigits = zero && (flags & F_MINUS) && width > 0;
    const int32_t octetPrec = threeDigits ? 3 : prec;
    // tmp holds three digits, which is enough for an octet up to this precision. Longer zero runs
    // go through WriteNumber.
    if (octetPrec <= 3) {
        char out[32];  // "255.255.255.255" at most
        char* o = out;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const unsigned octet = (ip >> shift) & 0xFF;
            char tmp[4];
            char* const tEnd = tmp + 3;
            char* t = ToDigits(octet, 10, false, tEnd);
            while (tEnd - t < octetPrec) *--t = '0';
            std::memcpy(o, t, size_t(tEnd - t));
            o += tEnd - t;
            if (shift) *o++ = '.';
        }
        Emit(s, out, uint64_t(o - out));
    } else {
        for (int shift = 24; shift >= 0; shift -= 8) {
            WriteNumber(s, (ip >> shift) & 0xFF, 10, -1, octetPrec, 0);
            if (shift) EmitChar(s, '.');
        }
    }
    // '0' without the three-digit form suppresses the padding. What is added here goes behind the
    // address.
    if (!zero || threeDigits) PadFieldTo(s, start, width);
}

// %V: inet_ntop text under the text rules; the precision bounds the length.
static void WriteIPv6(StrFormatSink* s, const uint8_t* bytes, int32_t width, int32_t prec, unsigned flags) {
    char text[INET6_ADDRSTRLEN];
    const char* t = inet_ntop(AF_INET6, bytes, text, sizeof(text));
    if (!t) t = "<ERROR>";
    uint64_t n = std::strlen(t);
    // The precision cuts the address text, it does not set digits: "%.4V" shows the first four
    // characters.
    if (prec >= 0 && uint64_t(prec) < n) n = uint64_t(prec);
    WriteText(s, t, n, width, flags);
}

// %a, %A.
static void WriteSockAddr(StrFormatSink* s, const SockAddr* sa, int32_t width, int32_t prec, unsigned flags) {
    const uint64_t start = s->pos;
    if (!sa) {
        WriteText(s, "<NULL>", 6, width, flags);
        return;
    }
    // An IPv4 address mapped into IPv6 is shown in dotted form, without brackets.
    if (sa->family == SockAddr::kFamilyIPv4 || sa->IsV4Mapped()) {
        // The inner writers get width -1, since address, brackets and port form one field that is
        // padded once at the end.
        WriteIPv4(s, sa->GetIPv4(), -1, prec, flags);
    } else {
        // The brackets separate the colons of the address from the one before the port:
        // "[::1]:443".
        if (flags & F_PORT) EmitChar(s, '[');
        WriteIPv6(s, sa->addr, -1, prec, flags);
        if (flags & F_PORT) EmitChar(s, ']');
    }
    if (flags & F_PORT) {
        EmitChar(s, ':');
        // The precision applies here too, as a minimum digit count: with 3, port 80 is written
        // "080".
        WriteNumber(s, sa->port, 10, -1, prec, 0);
    }
    PadFieldTo(s, start, width);
}

// %U (keepSafe) and %e (every byte escaped).
static void WriteEscaped(StrFormatSink* s, const char* str, int32_t prec, bool keepSafe, int assertLine) {
    const uint64_t room = Room(s);
    uint64_t n;
    if (!str) {
        str = "<NULL>";
        n = 6;
    } else if (prec >= 0) {
        // The bytes are not scanned for a NUL, so all n of them, after the cut below, must be
        // readable.
        n = uint64_t(prec);  // the caller promises that many bytes, NUL bytes included
    } else {
        // Each byte yields at least one character, so bytes beyond the room could never show and
        // are not scanned.
        n = strnlen(str, room);
    }
    if (n > room) n = room;
    if (!n) return;
    // Three characters per byte is the worst case; the check assumes it even when most bytes stay
    // as they are.
    if (n * 3 >= kStackScratchBound) AssertFailed(STRFMT_SOURCE, assertLine, kAssertCode);
    char chunk[3 * 256];
    const auto* in = reinterpret_cast<const uint8_t*>(str);
    uint64_t i = 0;
    // Each round takes at most 256 input bytes, so that chunk holds them even if all are escaped.
    // The loop also stops once the sink is full, since the escapes may have used up the room
    // early.
    while (i < n && Room(s)) {
        char* o = chunk;
        const uint64_t end = (n - i) < 256 ? n : i + 256;
        for (; i < end; ++i) {
            const uint8_t c = in[i];
            const bool safe = keepSafe && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
                                           c == '~' || c == '_');
            if (safe) {
                *o++ = static_cast<char>(c);
            } else {
                o[0] = '%';
                o[1] = kDigitsLower[c >> 4];
                o[2] = kDigitsLower[c & 15];
                o += 3;
            }
        }
        Emit(s, chunk, uint64_t(o - chunk));
    }
}

static void WriteUrlEscaped(StrFormatSink* s, const char* str, int32_t prec) {
    WriteEscaped(s, str, prec, true, kAssertLineUrlEscape);
}

static void WriteAllEscaped(StrFormatSink* s, const char* str, int32_t prec) {
    WriteEscaped(s, str, prec, false, kAssertLineAllEscape);
}

// %B, %D: upper-case hex of whole bytes, in chunks of 32 bytes.
static void WriteHexBytes(StrFormatSink* s, const uint8_t* bytes, uint64_t count) {
    // Dividing the room by two keeps a byte from being cut in half: a room of 5 takes two bytes,
    // four digits.
    const uint64_t maxBytes = Room(s) / 2;
    if (count > maxBytes) count = maxBytes;
    char chunk[64];
    while (count) {
        const uint64_t part = count < 32 ? count : 32;
        for (uint64_t i = 0; i < part; ++i) {
            chunk[2 * i] = kDigitsUpper[bytes[i] >> 4];
            chunk[2 * i + 1] = kDigitsUpper[bytes[i] & 15];
        }
        Emit(s, chunk, 2 * part);
        bytes += part;
        count -= part;
    }
}

// %H, %h: five big-endian 32-bit words, 8 hex digits each.
static void WriteHash(StrFormatSink* s, const uint8_t* h, unsigned flags) {
    // '#' and ':' alter the text of each word, so they need the path through WriteNumber; there
    // '#' puts "0x" before each of the five words.
    if (!(flags & (F_HASH | F_POINT))) {
        // No flag changes the text of a word: 40 digits in one write.
        const char* alpha = (flags & F_UPPER) ? kDigitsUpper : kDigitsLower;
        char out[40];
        for (int i = 0; i < 20; ++i) {
            out[2 * i] = alpha[h[i] >> 4];
            out[2 * i + 1] = alpha[h[i] & 15];
        }
        Emit(s, out, sizeof(out));
        return;
    }
    for (int w = 0; w < 5; ++w) {
        const uint8_t* b = h + 4 * w;
        // Loading big-endian makes the digits follow the byte order of the hash, as in the fast
        // path.
        const uint32_t word = ByteOrder::LoadBE32(b);
        WriteNumber(s, word, 16, -1, 8, flags & ~F_SIGNED);
    }
}

// %Y: bit rate with unit.
static void WriteBitRate(StrFormatSink* s, uint64_t bytesPerSecond, int32_t width, int32_t prec, unsigned flags) {
    const uint64_t start = s->pos;
    // 128 bits, because eight times a large byte rate can exceed 64 bits.
    const unsigned __int128 bits = static_cast<unsigned __int128>(bytesPerSecond) * 8;
    double divisor;
    const char* unit;
    int32_t decimals;
    // The limits are near binary powers while the divisors are decimal: 125000 bytes per second is
    // 1000000 bits, still within 1048575, and shows as "1000 Kb"; 1000000 bytes per second is
    // 8000000 bits and shows as "8.0 Mb".
    if (bits <= 0xFFFFF) {
        divisor = 1e3, unit = "Kb", decimals = 0;
    } else if (bits <= 0x9FFFFF) {
        divisor = 1e6, unit = "Mb", decimals = 1;
    } else if (bits <= 0x3FFFFFFF) {
        divisor = 1e6, unit = "Mb", decimals = 0;
    } else if (bits < (static_cast<unsigned __int128>(5) << 31)) {
        divisor = 1e9, unit = "Gb", decimals = 2;
    } else {
        divisor = 1e9, unit = "Gb", decimals = 1;
    }
    // An explicit precision replaces the default decimals but does not change the unit.
    if (prec >= 0) decimals = prec;
    WriteDouble(s, -1, decimals, flags | F_NOPOINT0, static_cast<double>(bits) / divisor);
    EmitChar(s, ' ');
    Emit(s, unit, 2);
    PadFieldTo(s, start, width);
}

// %Z: size with unit.
static void WriteSize(StrFormatSink* s, uint64_t value, int32_t width, unsigned flags) {
    const uint64_t start = s->pos;
    const char* unit;
    unsigned shift;
    // Sizes below 1 MB stay in kB, even those under 1024 bytes: 512 bytes show as "0.5 kB".
    if (value <= 0xFFFFF) {
        unit = "kB", shift = 10;
    } else if (value <= 0x3FFFFFFF) {
        unit = "MB", shift = 20;
    } else if (value < (uint64_t{1} << 40)) {
        unit = "GB", shift = 30;
    } else if (value < (uint64_t{1} << 50)) {
        unit = "TB", shift = 40;
    } else if (value < (uint64_t{1} << 60)) {
        unit = "PB", shift = 50;
    } else {
        unit = "EB", shift = 60;
    }
    // Hundredths of the unit.
    const uint64_t h = static_cast<uint64_t>((static_cast<unsigned __int128>(value) * 100) >> shift);
    const unsigned f = flags & ~(F_HASH | F_SIGNED | F_POINT);
    // Without '#' one decimal is shown: 150 hundredths become 15 with precision 1, "1.5".
    if (!(flags & F_HASH) || h == 0) {
        WriteNumber(s, h / 10, 10, -1, 1, f | F_POINT);
    } else if (h >= 10000) {
        WriteNumber(s, h / 100, 10, -1, -1, f);
    } else if (h >= 1000) {
        WriteNumber(s, h / 10, 10, -1, 1, f | F_POINT);
    } else {
        WriteNumber(s, h, 10, -1, 2, f | F_POINT);
    }
    EmitChar(s, ' ');
    const char* word = LocalizeUtf8(unit);
    // Falls back to the untranslated unit when the lookup yields null.
    if (!word) word = unit;
    Emit(s, word, std::strlen(word));
    PadFieldTo(s, start, width);
}

// ---------------------------------------------------------------------------
// The engine

void StrFormatEngine(StrFormatSink* sink, const char* fmt, va_list apIn) {
    va_list ap;
    // Working on a copy leaves the caller's list where it was, which lets the entry points run the
    // engine twice on the same arguments.
    va_copy(ap, apIn);
    const char* p = fmt;
    const bool fixedBuffer = sink->out == &StringOutput::Out;
    // Once the sink is full the rest of the format is not parsed and its arguments are not read.
    while (sink->pos < sink->limit) {
        // The literal run up to the next '%', in one write cut to the room.
        if (fixedBuffer) {
            // Copied while scanning: most runs in log formats are short. A run
            // longer than that (a log prefix joined to its format) is found
            // with the library's scan and copied at once.
            auto* so = static_cast<StringOutput*>(sink);
            char* c = so->cur;
            char* const end = c + (so->limit - so->pos);
            int copied = 0;
            while (c != end && *p && *p != '%' && copied < kShortRun) {
                *c++ = *p++;
                ++copied;
            }
            // Still inside a literal run after eight characters, so the rest is worth a library
            // scan; strchrnul stops at the next '%' or at the final NUL.
            if (copied == kShortRun && c != end && *p && *p != '%') {
                const char* q = strchrnul(p, '%');
                const size_t n = std::min(size_t(q - p), size_t(end - c));
                std::memcpy(c, p, n);
                c += n;
                p += n;
            }
            // pos is computed from the old cur, so it has to be updated before cur moves.
            so->pos += uint64_t(c - so->cur);
            so->cur = c;
            if (c == end) break;
        } else {
            const char* q = strchrnul(p, '%');
            if (q != p) {
                Emit(sink, p, uint64_t(q - p));
                if (sink->pos >= sink->limit) break;
            }
            p = q;
        }
        if (!*p) break;
        ++p;

        unsigned flags = 0;
        // `continue` advances to the next flag character; the default case leaves the switch and
        // then the loop. Flags may come in any order and repeat. A leading '0' is always taken as
        // a flag, so a width starts with 1 to 9.
        for (;; ++p) {
            switch (*p) {
                case '-': flags |= F_MINUS; continue;
                case '+': flags |= F_PLUS; continue;
                case ' ': flags |= F_SPACE; continue;
                case '#': flags |= F_HASH; continue;
                case '0': flags |= F_ZERO; continue;
                case ':': flags |= F_POINT; continue;
                default: break;
            }
            break;
        }

        int32_t width = -1;
        if (*p >= '1' && *p <= '9') {
            int64_t w = 0;
            do {
                w = w * 10 + (*p++ - '0');
                // Clamping after each digit keeps the next multiplication within int64_t, however
                // many digits follow.
                if (w > kMaxField) w = kMaxField;
            } while (*p >= '0' && *p <= '9');
            width = static_cast<int32_t>(w);
        } else if (*p == '*') {
            ++p;
            int64_t w = va_arg(ap, int);
            if (w < 0) {
                flags |= F_MINUS;
                // A width of -5 means left-justified in 5. The negation is done in 64 bits, as the
                // smallest int has no positive int counterpart.
                w = -w;
                if (w > kMaxField) w = kMaxField;
            }
            width = static_cast<int32_t>(w);
        }

        int32_t prec = -1;
        // A '.' with no digits or '*' leaves the precision unset, where standard printf takes it
        // as 0: "%.f" gives six decimals.
        if (*p == '.') {
            ++p;
            if (*p >= '0' && *p <= '9') {
                int64_t v = 0;
                do {
                    v = v * 10 + (*p++ - '0');
                    if (v > kMaxField) v = kMaxField;
                } while (*p >= '0' && *p <= '9');
                prec = static_cast<int32_t>(v);
            } else if (*p == '*') {
                ++p;
                const int v = va_arg(ap, int);
                // A negative precision argument becomes 0; standard printf would treat it as not
                // given.
                prec = v <= 0 ? 0 : v;
            }
        }

        char mod = 0;
        // One modifier at most is taken. 'L' selects a 64-bit integer, while 'l' leaves the
        // integer conversions at 32 bits. In "%lld" the second 'l' is therefore read as an unknown
        // conversion, and the 'd' is printed as a literal.
        if (*p == 'l' || *p == 'L') mod = *p++;
        const char conv = *p;
        // A format that ends inside a conversion stops here without output for it.
        if (!conv) break;
        ++p;

        switch (conv) {
            case 'd':
            case 'i': {
                const int64_t v = mod == 'L' ? va_arg(ap, int64_t) : int64_t(va_arg(ap, int));
                WriteNumber(sink, static_cast<uint64_t>(v), 10, width, prec, flags | F_SIGNED);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'b': {
                // The 32-bit form is read as unsigned and widened with zeros, so -1 under "%x"
                // prints eight f digits, not sixteen.
                const uint64_t v = mod == 'L' ? va_arg(ap, uint64_t) : uint64_t(va_arg(ap, unsigned));
                unsigned base = 10;
                if (conv == 'x') base = 16;
                else if (conv == 'X') base = 16, flags |= F_UPPER;
                else if (conv == 'o') base = 8;
                else if (conv == 'b') base = 2;
                WriteNumber(sink, v, base, width, prec, flags);
                break;
            }
            case 't':
            case 'z':
                // These read 64 bits with or without a modifier, so a narrower argument has to be
                // cast by the caller.
                WriteNumber(sink, va_arg(ap, uint64_t), 10, width, prec, flags);
                break;
            case 'p': {
                const void* v = va_arg(ap, const void*);
                // Sixteen digits by default, plus "0x": 0x1000 prints as "0x0000000000001000".
                WriteNumber(sink, reinterpret_cast<uintptr_t>(v), 16, width, prec < 0 ? 16 : prec, flags | F_HASH);
                break;
            }
            case 'c': {
                const char c = static_cast<char>(va_arg(ap, int));
                WriteText(sink, &c, 1, width, flags);
                break;
            }
            case 's':
            case 'S': {
                const char* str = va_arg(ap, const char*);
                if (!str) {
                    str = "<NULL>";
                } else if (reinterpret_cast<uintptr_t>(str) < 0x10000) {
                    str = "<ERROR>";
                }
                // Lengths beyond both the room and the width behave alike.
                uint64_t bound = Room(sink);
                // With room 10 and width 20 at most 21 bytes are examined, however long the string
                // is. A precision lowers the bound further, so text without a NUL is allowed if
                // that many bytes are readable.
                if (width > 0 && uint64_t(width) > bound) bound = uint64_t(width);
                ++bound;
                if (prec >= 0 && uint64_t(prec) < bound) bound = uint64_t(prec);
                WriteText(sink, str, strnlen(str, bound), width, flags);
                break;
            }
            case 'w':
            case 'W': {
                const auto* t = va_arg(ap, const StrFormatCountedText*);
                // The length comes from the struct, so the text needs no NUL.
                if (t && t->chars) WriteText(sink, t->chars, static_cast<uint32_t>(t->length), width, flags);
                break;
            }
            case 'm': {
                const char* m = va_arg(ap, const char*);
                // The precision is the length, usually given as "%.*m". NUL bytes are copied
                // along, and without a positive precision nothing is written.
                if (m && prec > 0) WriteText(sink, m, uint64_t(prec), width, flags);
                break;
            }
            case 'f':
                WriteDouble(sink, width, prec, flags, va_arg(ap, double));
                break;
            case '%':
                EmitChar(sink, '%');
                break;
            case 'B': {
                const auto* bv = va_arg(ap, const ByteVector*);
                if (bv && !bv->empty()) WriteHexBytes(sink, bv->data(), bv->size());
                break;
            }
            case 'D': {
                // Takes two arguments, pointer then count. Both are read before either is tested,
                // so the conversions after this one stay in step with the list.
                const auto* bytes = va_arg(ap, const uint8_t*);
                const int count = va_arg(ap, int);
                if (bytes && count > 0) WriteHexBytes(sink, bytes, uint64_t(count));
                break;
            }
            case 'R': {
                const auto* bv = va_arg(ap, const ByteVector*);
                // Copies the bytes as they are, NULs included, and ignores width and precision.
                if (bv && !bv->empty()) Emit(sink, reinterpret_cast<const char*>(bv->data()), bv->size());
                break;
            }
            case 'H':
            case 'h': {
                const auto* h = va_arg(ap, const uint8_t*);
                if (h) WriteHash(sink, h, conv == 'H' ? flags | F_UPPER : flags);
                break;
            }
            case 'O': {
                const auto* o = va_arg(ap, const StringSerializable*);
                if (o) {
                    // Runs the object's own code during formatting, and runs it again when an
                    // entry point formats a second time.
                    const std::string text = o->ToString();
                    Emit(sink, text.data(), text.size());
                }
                break;
            }
            case 'I':
                WriteIPv4(sink, va_arg(ap, unsigned), width, prec, flags);
                break;
            case 'V': {
                // The address is passed by value, all 16 bytes of it, not as a pointer.
                const in6_addr a = va_arg(ap, in6_addr);
                WriteIPv6(sink, reinterpret_cast<const uint8_t*>(&a), width, prec, flags);
                break;
            }
            case 'a':
            case 'A':
                WriteSockAddr(sink, va_arg(ap, const SockAddr*), width, prec, conv == 'A' ? flags | F_PORT : flags);
                break;
            case 'U':
                WriteUrlEscaped(sink, va_arg(ap, const char*), prec);
                break;
            case 'e':
                WriteAllEscaped(sink, va_arg(ap, const char*), prec);
                break;
            case 'Y':
                WriteBitRate(sink, va_arg(ap, uint64_t), width, prec, flags);
                break;
            case 'Z': {
                const uint64_t v = mod == 'l' ? uint64_t(va_arg(ap, unsigned)) : va_arg(ap, uint64_t);
                WriteSize(sink, v, width, flags);
                break;
            }
            default:
                // Not a conversion: writes nothing and takes no argument.
                break;
        }
    }
    va_end(ap);
}

// ---------------------------------------------------------------------------
// Sinks

StringOutput::StringOutput(char* buf, uint64_t lim) : cur(buf) {
    // Installing this callback is what selects the inline path in Emit and the literal copy in the
    // engine. lim counts characters without the NUL, for which the caller keeps a byte.
    out = &StringOutput::Out;
    outw = &StringOutput::OutW;
    pos = 0;
    limit = lim;
}

void StringOutput::Out(StrFormatSink* sink, const char* chars, int32_t count) {
    // No check against limit: count must already have been cut to the room, as Emit does.
    auto* s = static_cast<StringOutput*>(sink);
    std::memcpy(s->cur, chars, size_t(count));
    s->cur += count;
    s->pos += uint64_t(count);
}

void StringOutput::OutW(StrFormatSink* sink, const wchar_t* chars, int32_t count) {
    auto* s = static_cast<StringOutput*>(sink);
    // Each wide character is narrowed to one char, with no encoding into UTF-8.
    for (int32_t i = 0; i < count; ++i) s->cur[i] = static_cast<char>(chars[i]);
    s->cur += count;
    s->pos += uint64_t(count);
}

StringBuffer::~StringBuffer() {
    // Borrowed storage belongs to someone else and is not freed.
    if (!borrowed) std::free(items);
}

void StringBuffer::Reserve(size_t n) {
    if (n <= capacity) return;
    // Doubling keeps the number of copies small for text that arrives in many pieces; the request
    // itself wins when it is larger, and 16 is the minimum.
    uint64_t cap = capacity * 2;
    if (cap < n) cap = n;
    if (cap < 16) cap = 16;
    char* p;
    // realloc may only be given storage from malloc, so borrowed bytes are copied into a new block
    // and their owner keeps the old one.
    if (borrowed) {
        p = static_cast<char*>(std::malloc(cap));
        if (p && count) std::memcpy(p, items, count);
    } else {
        p = static_cast<char*>(std::realloc(items, cap));
    }
    if (!p) throw std::bad_alloc();
    // The members change after the allocation has succeeded, so a thrown bad_alloc leaves the
    // buffer as it was.
    items = p;
    capacity = cap;
    borrowed = false;
}

void StringBuffer::Append(const char* chars, size_t n) {
    if (count + n > capacity) Reserve(count + n);
    if (n) std::memcpy(items + count, chars, n);
    count += n;
}

// Terminates the text and hands the storage to the caller, leaving the buffer empty so its
// destructor has nothing to free. count is zeroed as well, so a caller who wants the length reads
// it before this call. Even an empty text gets storage for its NUL.
char* StringBuffer::Finish() {
    const char nul = 0;
    Append(&nul, 1);
    char* r = items;
    items = nullptr;
    capacity = 0;
    count = 0;
    borrowed = false;
    return r;
}

void StringBuffer::Reset() {
    if (!borrowed) std::free(items);
    items = nullptr;
    capacity = 0;
    count = 0;
    borrowed = false;
}

// The caller's buffer is used when both pointer and capacity are given; otherwise both members are
// cleared and the text goes straight to the heap.
StringOutputAlloc::StringOutputAlloc(char* caller, uint64_t cap, uint64_t lim)
    : callerBuf(cap ? caller : nullptr), callerCap(caller ? cap : 0) {
    out = &StringOutputAlloc::Out;
    outw = &StringOutputAlloc::OutW;
    pos = 0;
    limit = lim;
}

StringOutputAlloc::~StringOutputAlloc() {
    // Without the flag the storage belongs to someone else by now.
    if (!releaseOnUnwind) buf.borrowed = true;
}

void StringOutputAlloc::Out(StrFormatSink* sink, const char* chars, int32_t count) {
    auto* s = static_cast<StringOutputAlloc*>(sink);
    const auto n = static_cast<uint64_t>(count);
    if (s->callerBuf) {
        // Strictly less, which keeps one byte for the NUL: with capacity 8 and 5 used, two more
        // characters fit and three move the text to the heap.
        if (s->callerUsed + n < s->callerCap) {
            std::memcpy(s->callerBuf + s->callerUsed, chars, n);
            s->callerUsed += n;
            s->pos += n;
            return;
        }
        // The text so far is copied first, then callerBuf is cleared, so later writes append to
        // the heap copy and never return to the caller's buffer.
        s->buf.Append(s->callerBuf, s->callerUsed);
        s->callerBuf = nullptr;
    }
    s->buf.Append(chars, n);
    s->pos += n;
}

void StringOutputAlloc::OutW(StrFormatSink* sink, const wchar_t* chars, int32_t count) {
    char chunk[256];
    while (count > 0) {
        const int32_t part = count < int32_t(sizeof(chunk)) ? count : int32_t(sizeof(chunk));
        for (int32_t i = 0; i < part; ++i) chunk[i] = static_cast<char>(chars[i]);
        // Goes through Out, so the switch from the caller's buffer to the heap works the same for
        // wide text.
        Out(sink, chunk, part);
        chars += part;
        count -= part;
    }
}

// ---------------------------------------------------------------------------
// Entry points

size_t StrFormatBufV(char* buf, size_t size, const char* fmt, va_list ap) {
    // With size 0 not even a NUL is stored. Otherwise the text is cut to size - 1 characters and
    // terminated; the result is the count actually stored, not the full length that snprintf
    // reports.
    if (!size) return 0;
    StringOutput sink(buf, size - 1);
    StrFormatEngine(&sink, fmt, ap);
    *sink.cur = 0;
    return size_t(sink.pos);
}

size_t StrFormatBuf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const size_t n = StrFormatBufV(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

char* StrFormatAllocLenV(const char* fmt, size_t* len, va_list ap) {
    StringOutputAlloc sink(nullptr, 0, kStrFormatAllocLimit);
    StrFormatEngine(&sink, fmt, ap);
    // Has to precede Finish, which resets count.
    if (len) *len = size_t(sink.buf.count);
    return sink.buf.Finish();
}

char* StrFormatAllocV(const char* fmt, va_list ap) { return StrFormatAllocLenV(fmt, nullptr, ap); }

char* StrFormatAlloc(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* r = StrFormatAllocLenV(fmt, nullptr, ap);
    va_end(ap);
    return r;
}

char* StrFormatAllocLen(size_t* len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* r = StrFormatAllocLenV(fmt, len, ap);
    va_end(ap);
    return r;
}

// Returns either buf or a heap block, so the caller compares the result with buf and frees it only
// if they differ. With a null or empty buffer the text always goes to the heap.
char* StrFormatBufOrAllocV(char* buf, size_t cap, const char* fmt, size_t* len, va_list ap) {
    if (buf != nullptr && cap != 0) {
        // Nearly every text fits (every log line comes through here): the
        // fixed-buffer sink is the engine's fast path. A text that fills the
        // buffer is formatted again onto the heap; the engine copies `ap`, so
        // it can be walked twice.
        StringOutput fixed(buf, cap);
        StrFormatEngine(&fixed, fmt, ap);
        // The sink may fill all cap bytes, but a result is accepted only if one is left for the
        // NUL: with cap 8, seven characters stay in buf and eight are formatted again on the heap.
        if (fixed.pos < fixed.limit) {
            *fixed.cur = 0;
            if (len) *len = size_t(fixed.pos);
            return buf;
        }
    }
    StringOutputAlloc sink(nullptr, 0, kStrFormatAllocLimit);
    StrFormatEngine(&sink, fmt, ap);
    if (sink.callerBuf) {
        sink.callerBuf[sink.callerUsed] = 0;
        if (len) *len = size_t(sink.callerUsed);
        return sink.callerBuf;
    }
    if (len) *len = size_t(sink.buf.count);
    return sink.buf.Finish();
}

namespace {
// Stack scratch of the std::string and stdout entry points: a typical line
// never touches the heap except for the result itself.
constexpr size_t kEntryScratch = 1024;
}  // namespace

std::string StrFormatV(const char* fmt, va_list ap) {
    // First into a stack buffer through the fixed-buffer sink (the fast path);
    // only a text that fills it is formatted again on the heap. The engine
    // copies `ap`, so it can be walked twice.
    char scratch[kEntryScratch];
    StringOutput sink(scratch, sizeof(scratch) - 1);
    StrFormatEngine(&sink, fmt, ap);
    // A full sink may mean a cut text, so it counts as too long: up to 1022 characters are
    // returned from the stack buffer. The explicit length keeps embedded NULs.
    if (sink.pos < sink.limit) return std::string(scratch, size_t(sink.pos));
    size_t len = 0;
    char* r = StrFormatAllocLenV(fmt, &len, ap);
    std::string out(r, len);
    std::free(r);
    return out;
}

std::string StrFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out;
    // Formatting can throw, for instance on allocation failure; the catch makes sure va_end runs
    // before the exception leaves.
    try {
        out = StrFormatV(fmt, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return out;
}

// The result belongs to the thread's slot: it stays valid until this thread's next call or its
// end, and the caller must not free it.
const char* StrFormatThreadBuf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* r = StrFormatAllocV(fmt, ap);
    va_end(ap);
    ThreadScratch* ts = GetThreadScratch();
    // The old text is freed after the new one is formatted, so a previous result may be passed as
    // an argument to the next call.
    std::free(ts->slots[kScratchStrFormat]);
    ts->slots[kScratchStrFormat] = r;
    return r;
}

void PrintToStdout(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char scratch[kEntryScratch];
    char* r = StrFormatBufOrAllocV(scratch, sizeof(scratch), fmt, nullptr, ap);
    va_end(ap);
    // fputs stops at the first NUL, so text behind an embedded one is not printed.
    std::fputs(r, stdout);
    if (r != scratch) std::free(r);
}

// ---------------------------------------------------------------------------
// Per-thread scratch

void ThreadScratch::Release(ThreadScratch* s) {
    if (!s) return;
    // Each slot must hold null or a malloc block. Clearing it after the free makes a second
    // release harmless.
    for (void*& slot : s->slots) {
        std::free(slot);
        slot = nullptr;
    }
}

namespace {
struct ThreadScratchHolder {
    ThreadScratch scratch;
    // Runs at thread exit and frees what the slots still hold.
    ~ThreadScratchHolder() { ThreadScratch::Release(&scratch); }
};
}  // namespace

ThreadScratch* GetThreadScratch() {
    // A function-local thread_local registers its destructor on first use.
    thread_local ThreadScratchHolder holder;
    // Each thread gets its own object, so no locking is needed; the pointer must not be used after
    // that thread has ended.
    return &holder.scratch;
}
