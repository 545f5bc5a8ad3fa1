// The printf dialect: edge cases, table-driven.
#include "util/string/strfmt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/string/StringSerializable.h"

namespace {

// The got text is formatted while the table is being built, so a crash in one conversion shows up
// before any case of that table has been compared.
struct Case {
    const char* what;
    std::string got;
    std::string want;
};

// EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "case: " << c.what;
}

// StrFormatBuf into a buffer of `size`; returns the text and checks the NUL.
std::string Buf(size_t size, const char* fmt, ...) {
    // Filled with '#' so that a forgotten terminator cannot pass unnoticed in zeroed memory.
    std::vector<char> b(size + 8, '#');
    va_list ap;
    va_start(ap, fmt);
    size_t n = StrFormatBufV(b.data(), size, fmt, ap);
    va_end(ap);
    // Needs size to be at least 1, since size - 1 would wrap around for 0 and the check would
    // accept nearly everything.
    EXPECT_LE(n, size - 1);
    EXPECT_EQ(b[n], '\0');
    // Fails if the text itself holds a NUL, so output with embedded NUL bytes has to be compared
    // through StrFormat instead.
    EXPECT_EQ(std::strlen(b.data()), n);
    return std::string(b.data(), n);
}

class Printable : public StringSerializable {
public:
    explicit Printable(std::string t) : text_(std::move(t)) {}
    std::string ToString() const override { return text_; }

private:
    std::string text_;
};

// The address bytes are in network order, so ::1 is fifteen zeros followed by a 1.
SockAddr IPv6Loopback(uint16_t port) {
    uint8_t b[16] = {};
    b[15] = 1;
    return SockAddr::FromBytes(b, port);
}

SockAddr MappedIPv6(uint32_t ipv4, uint16_t port) { return SockAddr::FromIPv4(ipv4, port).ToV4MappedV6(); }

// Arguments of a variadic call are not converted to what the format expects. A plain literal such
// as 1536 would be passed as a 32-bit int while %Z, %Y, %z and %t read 64 bits, so values for them
// go through here.
uint64_t U64(uint64_t v) { return v; }

}  // namespace

TEST(StrFormatBuf, CutsAtSizeAndTerminates) {
    char b[8];
    std::memset(b, '#', sizeof(b));
    // Size 4 leaves room for three characters and the NUL. The result is the count written, 3, and
    // not the full length of 5 that snprintf would report.
    EXPECT_EQ(StrFormatBuf(b, 4, "%d", 12345), 3u);
    EXPECT_STREQ(b, "123");
    std::memset(b, '#', sizeof(b));
    // With size 1 just the terminator is written, and the '#' after it shows that nothing went
    // past the given size.
    EXPECT_EQ(StrFormatBuf(b, 1, "%d", 12345), 0u);
    EXPECT_EQ(b[0], '\0');
    EXPECT_EQ(b[1], '#');
    // The literal run is cut too, and the rest of the format is ignored.
    EXPECT_EQ(Buf(6, "%s%d", "abcdef", 1), "abcde");
    EXPECT_EQ(Buf(6, "abcdefgh%s", "x"), "abcde");
    // Exact fit: two literal characters, two from the argument and two more literals fill the room
    // of 6, with the seventh byte left for the NUL.
    EXPECT_EQ(Buf(7, "ab%sef", "cd"), "abcdef");
    // Runs longer than the few characters copied one by one: cut inside the
    // short part, inside the long part, exactly at the end, and continued.
    EXPECT_EQ(Buf(5, "0123456789abcdefghij%d", 1), "0123");
    EXPECT_EQ(Buf(13, "0123456789abcdefghij%d", 1), "0123456789ab");
    // The literal run ends exactly where the room of 20 does, so the %d after it finds no space
    // and adds nothing.
    EXPECT_EQ(Buf(21, "0123456789abcdefghij%d", 1), "0123456789abcdefghij");
    EXPECT_EQ(Buf(64, "0123456789abcdefghij%d%%0123456789klmnop%s", 7, "x"), "0123456789abcdefghij7%0123456789klmnopx");
}

// Departures from C worth knowing: a width does not pad an empty text, a null pointer becomes the
// text <NULL> and is padded like any other (width 8 gives two spaces), and pointers as low as 0x20
// or 0xFFFF give <ERROR> instead of being read. For %c the low byte counts: 0x100 + 'b' is 0x162,
// which leaves 0x62, 'b'. A negative precision from the argument list acts as 0 here, where C
// would treat it as absent.
TEST(StrFormat, TextRules) {
    RunCases({
        {"%5s empty writes nothing", StrFormat("[%5s]", ""), "[]"},
        {"%-5s ab", StrFormat("[%-5s]", "ab"), "[ab   ]"},
        {"%5s ab", StrFormat("[%5s]", "ab"), "[   ab]"},
        {"%2s ab (width equals length)", StrFormat("[%2s]", "ab"), "[ab]"},
        {"%1s ab (width below length)", StrFormat("[%1s]", "ab"), "[ab]"},
        {"%.3s", StrFormat("[%.3s]", "abcdef"), "[abc]"},
        {"%.0s writes nothing", StrFormat("[%.0s]", "abcdef"), "[]"},
        {"%.s leaves precision unset", StrFormat("[%.s]", "abc"), "[abc]"},
        {"%S", StrFormat("[%S]", "xyz"), "[xyz]"},
        {"%s null", StrFormat("%s", static_cast<const char*>(nullptr)), "<NULL>"},
        {"%s bad pointer", StrFormat("%s", reinterpret_cast<const char*>(0x20)), "<ERROR>"},
        {"%s pointer 0xFFFF", StrFormat("%S", reinterpret_cast<const char*>(0xFFFF)), "<ERROR>"},
        {"%8s null", StrFormat("[%8s]", static_cast<const char*>(nullptr)), "[  <NULL>]"},
        {"%c", StrFormat("%c%c", 'a', 0x100 + 'b'), "ab"},
        {"%3c", StrFormat("[%3c]", 'x'), "[  x]"},
        {"%-3c", StrFormat("[%-3c]", 'x'), "[x  ]"},
        {"%*s", StrFormat("[%*s]", 4, "ab"), "[  ab]"},
        {"%*s negative width left-justifies", StrFormat("[%*s]", -4, "ab"), "[ab  ]"},
        {"%.*s", StrFormat("[%.*s]", 2, "abcdef"), "[ab]"},
        {"%.*s negative precision is 0", StrFormat("[%.*s]", -3, "abcdef"), "[]"},
    });
}

TEST(StrFormatBuf, TextCutToRoom) {
    // Room 3, width 5, text ab: padding (width - 2) first, cut to the room.
    EXPECT_EQ(Buf(4, "%5s", "ab"), "   ");
    // Left-justified, the text goes first and the padding of three spaces is cut to the single one
    // that still fits.
    EXPECT_EQ(Buf(4, "%-5s", "ab"), "ab ");
    // Uncut length equals the width: no padding, text cut to the room.
    EXPECT_EQ(Buf(4, "%5s", "abcde"), "abc");
    EXPECT_EQ(Buf(3, "%s", "abcdef"), "ab");
}

TEST(StrFormat, CountedTextAndBytes) {
    // The count decides where the text ends, so no terminator is needed: 5 takes "hello" out of
    // the longer string.
    StrFormatCountedText t{"hello world", 5};
    StrFormatCountedText high{"abc", (uint64_t{1} << 32) | 2};  // only the low 32 bits count
    const char withNul[] = {'a', '\0', 'b', 'c'};
    // For %m the precision is the byte count, which lets it write NUL bytes; the expected string
    // is given its length of 5 for that reason. Without a precision nothing is written, but the
    // pointer is still taken from the argument list, or the %d behind it would not print 7.
    RunCases({
        {"%w", StrFormat("[%w]", &t), "[hello]"},
        {"%7W", StrFormat("[%7W]", &t), "[  hello]"},
        {"%.2w ignores precision", StrFormat("[%.2w]", &t), "[hello]"},
        {"%w low 32 bits", StrFormat("[%w]", &high), "[ab]"},
        {"%.3m includes NUL bytes", StrFormat("[%.3m]", withNul), std::string("[a\0b]", 5)},
        {"%m without precision", StrFormat("[%m]%d", withNul, 7), "[]7"},
    });
}

// Main differences from C: '#' puts 0x before octal digits too, "%-05d" still zero-fills, and l
// means 32 bits while L, t and z mean 64. In "%llu" the second l ends the conversion without
// taking an argument, so "u" is plain text and the next %d reads the 9. The ':' flag places a
// decimal point by precision: 105 with .1 gives 10.5, and 5 with .2 is first filled up with zeros
// to give 0.05. The digit count comes first and the width is applied to the finished text, so
// "%8.5d" of -42 is two spaces and "-00042".
TEST(StrFormat, NumberRules) {
    RunCases({
        {"%d", StrFormat("%d", -123), "-123"},
        {"%i", StrFormat("%i", 77), "77"},
        {"%05d -42", StrFormat("%05d", -42), "-0042"},
        {"%-05d zero-fills", StrFormat("%-05d", -42), "-0042"},
        {"%-5d", StrFormat("[%-5d]", -42), "[-42  ]"},
        {"%5d", StrFormat("[%5d]", -42), "[  -42]"},
        {"%+d", StrFormat("%+d", 5), "+5"},
        {"% d", StrFormat("% d", 5), " 5"},
        {"%+ d prefers +", StrFormat("%+ d", 5), "+5"},
        {"%+u has no sign", StrFormat("%+u", 5u), "5"},
        {"%#x", StrFormat("%#x", 255), "0xff"},
        {"%#o", StrFormat("%#o", 8), "0x10"},
        {"%#X", StrFormat("%#X", 255), "0xFF"},
        {"%#8x", StrFormat("[%#8x]", 255), "[    0xff]"},
        {"%#08x", StrFormat("[%#08x]", 255), "[0x0000ff]"},
        {"%-#8x", StrFormat("[%-#8x]", 255), "[0xff    ]"},
        {"%p", StrFormat("%p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
        {"%p null", StrFormat("%p", static_cast<void*>(nullptr)), "0x0000000000000000"},
        {"%.4p", StrFormat("%.4p", reinterpret_cast<void*>(0x1234)), "0x1234"},
        {"%o", StrFormat("%o", 8), "10"},
        {"%b", StrFormat("%b", 5), "101"},
        {"%X", StrFormat("%X", 0xabcdu), "ABCD"},
        {"%u of -1 reads 32 bits", StrFormat("%u", -1), "4294967295"},
        {"%.5d", StrFormat("%.5d", 42), "00042"},
        {"%8.5d", StrFormat("[%8.5d]", -42), "[  -00042]"},
        {"%.0d of 0 still writes a digit", StrFormat("%.0d", 0), "0"},
        {"%:.1d 105", StrFormat("%:.1d", 105), "10.5"},
        {"%:.1d 5", StrFormat("%:.1d", 5), "0.5"},
        {"%:.2d 5", StrFormat("%:.2d", 5), "0.05"},
        {"%:.2d -5", StrFormat("%:.2d", -5), "-0.05"},
        {"%:.3d 123456", StrFormat("%:.3d", 123456), "123.456"},
        {"%:d without precision", StrFormat("%:d", 105), "105"},
        {"%:7.1d", StrFormat("[%:7.1d]", 105), "[   10.5]"},
        {"%ld reads 32 bits", StrFormat("%ld %d", 1, 2), "1 2"},
        {"%lx reads 32 bits", StrFormat("%lx %d", 0xFFFFFFFFu, 2), "ffffffff 2"},
        {"%Ld reads 64 bits", StrFormat("%Ld %d", int64_t{1} << 40, 2), "1099511627776 2"},
        {"%Ld min", StrFormat("%Ld", INT64_MIN), "-9223372036854775808"},
        {"%Lu max", StrFormat("%Lu", UINT64_MAX), "18446744073709551615"},
        {"%Lx", StrFormat("%Lx", UINT64_MAX), "ffffffffffffffff"},
        {"%Lb", StrFormat("%Lb", uint64_t{1} << 63), "1000000000000000000000000000000000000000000000000000000000000000"},
        {"%t and %z are 64-bit", StrFormat("%t %z %d", U64(1) << 33, U64(7), 3), "8589934592 7 3"},
        {"%llu writes u and takes no argument", StrFormat("%llu|%d", 9), "u|9"},
        {"%*d", StrFormat("[%*d]", 5, 42), "[   42]"},
        {"%-*d", StrFormat("[%*d]", -5, 42), "[42   ]"},
        {"%.*d", StrFormat("[%.*d]", 4, 42), "[0042]"},
        {"%0*d", StrFormat("[%0*d]", 5, 42), "[00042]"},
        {"long precision", StrFormat("%.70d", 1), std::string(69, '0') + "1"},
        {"wide field", StrFormat("%200d", 1), std::string(199, ' ') + "1"},
        {"wide zero field", StrFormat("%0200d", -1), "-" + std::string(198, '0') + "1"},
        {"wide left field", StrFormat("%-200d|", 1), "1" + std::string(199, ' ') + "|"},
        {"decimal-point mode, long precision", StrFormat("%:.100d", 5), "0." + std::string(99, '0') + "5"},
    });
}

TEST(StrFormat, FloatingRules) {
    RunCases({
        {"%f 2.0", StrFormat("%f", 2.0), "2.000000"},
        {"%.2f 2.05", StrFormat("%.2f", 2.05), "2.05"},
        {"%.0f 3.7 truncates and keeps the point", StrFormat("%.0f", 3.7), "3."},
        {"%8.0f no padding without decimals", StrFormat("[%8.0f]", 3.7), "[3.]"},
        {"%8.2f left-justified", StrFormat("[%8.2f]", 3.14159), "[3.14    ]"},
        {"%-8.2f", StrFormat("[%-8.2f]", 3.14159), "[3.14    ]"},
        {"%2.2f narrower than text", StrFormat("[%2.2f]", 3.14159), "[3.14]"},
        {"%.1f -0.5", StrFormat("%.1f", -0.5), "-0.5"},
        {"%.2f -0.001", StrFormat("%.2f", -0.001), "-0.00"},
        {"%+.1f", StrFormat("%+.1f", 1.25), "+1.3"},
        {"%+.1f negative", StrFormat("%+.1f", -0.25), "-0.3"},
        {"% .1f", StrFormat("% .1f", 1.0), " 1.0"},
        {"%.3f half up", StrFormat("%.3f", 0.0625), "0.063"},
        {"%.2f carry 2.999", StrFormat("%.2f", 2.999), "3.00"},
        {"%.2f carry -2.999", StrFormat("%.2f", -2.999), "-3.00"},
        {"%.2f carry -0.999", StrFormat("%.2f", -0.999), "-1.00"},
        {"%.1f carry 9.96", StrFormat("%.1f", 9.96), "10.0"},
        {"%f carry 0.9999999", StrFormat("%f", 0.9999999), "1.000000"},
        {"%.20f long precision", StrFormat("%.20f", 0.5), "0.50000000000000000000"},
        {"%.2f large", StrFormat("%.2f", 1e20), "100000000000000000000.00"},
        {"%.2f large negative", StrFormat("%.2f", -1e19), "-10000000000000000000.00"},
        {"%Lf ignores modifier", StrFormat("%Lf", 1.5), "1.500000"},
    });
}

// Units step by 1024 and the decimals are cut, not rounded: 500 / 1024 is 0.488 and prints as 0.4,
// and 1048575 stays at 1023.9 kB instead of turning into 1024.0. With '#' the number of decimals
// shrinks as the value grows: 1.50, then 10.0, then 1023, while zero still prints as 0.0. The rows
// with a trailing %d show how many bits each modifier takes from the argument list, since a wrong
// width would upset the next value.
TEST(StrFormat, SizeZ) {
    RunCases({
        {"0", StrFormat("%Z", U64(0)), "0.0 kB"},
        {"500", StrFormat("%Z", U64(500)), "0.4 kB"},
        {"1536", StrFormat("%Z", U64(1536)), "1.5 kB"},
        {"#1536", StrFormat("%#Z", U64(1536)), "1.50 kB"},
        {"1048575", StrFormat("%Z", U64(1048575)), "1023.9 kB"},
        {"#1048575", StrFormat("%#Z", U64(1048575)), "1023 kB"},
        {"#0", StrFormat("%#Z", U64(0)), "0.0 kB"},
        {"#10240 (h from 1000 up)", StrFormat("%#Z", U64(10240)), "10.0 kB"},
        {"1048576", StrFormat("%Z", U64(1048576)), "1.0 MB"},
        {"0x3FFFFFFF", StrFormat("%Z", U64(0x3FFFFFFF)), "1023.9 MB"},
        {"1 GiB", StrFormat("%Z", U64(1) << 30), "1.0 GB"},
        {"2^40", StrFormat("%Z", U64(1) << 40), "1.0 TB"},
        {"2^50", StrFormat("%Z", U64(1) << 50), "1.0 PB"},
        {"2^60", StrFormat("%Z", U64(1) << 60), "1.0 EB"},
        {"max", StrFormat("%Z", UINT64_MAX), "15.9 EB"},
        {"%lZ reads 32 bits", StrFormat("%lZ|%d", 1536u, 4), "1.5 kB|4"},
        {"%LZ reads 64 bits", StrFormat("%LZ|%d", U64(1536), 4), "1.5 kB|4"},
        {"width pads after", StrFormat("[%10Z]", U64(1536)), "[1.5 kB    ]"},
        {"precision ignored", StrFormat("%.5Z", U64(1536)), "1.5 kB"},
    });
}

// The argument is a byte count, printed as bits in steps of 1000: 125,000 * 8 is 1,000,000 bits,
// which still prints as 1000 Kb. The unit also picks the decimals unless a precision is given.
// Unlike %Z this one rounds: 245,000 bytes are 1.96 Mb and print as 2.0 Mb.
TEST(StrFormat, BitRateY) {
    RunCases({
        {"125,000", StrFormat("%Y", U64(125000)), "1000 Kb"},
        {"200,000", StrFormat("%Y", U64(200000)), "1.6 Mb"},
        {"2,000,000", StrFormat("%Y", U64(2000000)), "16 Mb"},
        {"200,000,000", StrFormat("%Y", U64(200000000)), "1.60 Gb"},
        {"2,000,000,000", StrFormat("%Y", U64(2000000000)), "16.0 Gb"},
        {"0", StrFormat("%Y", U64(0)), "0 Kb"},
        {"given precision", StrFormat("%.3Y", U64(125000)), "1000.000 Kb"},
        {"rounding carry", StrFormat("%Y", U64(245000)), "2.0 Mb"},
        {"width", StrFormat("[%10Y]", U64(200000)), "[1.6 Mb    ]"},
    });
}

TEST(StrFormat, IPv4) {
    RunCases({
        {"%I", StrFormat("%I", 0x0A000001u), "10.0.0.1"},
        {"%I max", StrFormat("%I", 0xFFFFFFFFu), "255.255.255.255"},
        {"%12I pads after", StrFormat("[%12I]", 0x0A000001u), "[10.0.0.1    ]"},
        {"%-012I three digits", StrFormat("[%-018I]", 0x0A000001u), "[010.000.000.001   ]"},
        {"%012I ignores width", StrFormat("[%012I]", 0x0A000001u), "[10.0.0.1]"},
        {"%.3I", StrFormat("%.3I", 0x01020304u), "001.002.003.004"},
        {"%.5I", StrFormat("%.5I", 0x01020304u), "00001.00002.00003.00004"},
    });
}

// %V takes the whole in6_addr by value, so the formatter must step over 16 bytes of arguments; the
// %d after one of them proves that it does. %A and %a take a pointer to a SockAddr, with and
// without the port.
TEST(StrFormat, IPv6AndSockAddr) {
    in6_addr lo{};
    lo.s6_addr[15] = 1;
    in6_addr doc{};
    // The run of zeros in the middle is what the text form shortens to "::".
    const uint8_t docBytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    std::memcpy(doc.s6_addr, docBytes, 16);
    const SockAddr v6 = IPv6Loopback(8080);
    const SockAddr v4 = SockAddr::FromIPv4(0xC0A80001, 443);
    // An IPv4 address held in IPv6 form must print as plain IPv4, without brackets: 0x7F000001
    // gives 127.0.0.1.
    const SockAddr mapped = MappedIPv6(0x7F000001, 8080);
    // Carries the same bytes as doc, so %A must show the same address text, now in brackets and
    // with a port.
    const SockAddr doc6 = SockAddr::FromBytes(docBytes, 22);
    RunCases({
        {"%V", StrFormat("%V", lo), "::1"},
        {"%V doc", StrFormat("%V|%d", doc, 5), "2001:db8::42|5"},
        {"%6V", StrFormat("[%6V]", lo), "[   ::1]"},
        {"%.6V", StrFormat("%.6V", doc), "2001:d"},
        {"%A IPv6 loopback", StrFormat("%A", &v6), "[::1]:8080"},
        {"%a IPv6 loopback", StrFormat("%a", &v6), "::1"},
        {"%A mapped", StrFormat("%A", &mapped), "127.0.0.1:8080"},
        {"%a mapped", StrFormat("%a", &mapped), "127.0.0.1"},
        {"%A IPv4", StrFormat("%A", &v4), "192.168.0.1:443"},
        {"%a IPv4", StrFormat("%a", &v4), "192.168.0.1"},
        {"%20A pads after", StrFormat("[%20A]", &v4), "[192.168.0.1:443     ]"},
        {"%.3A", StrFormat("%.3A", &v4), "192.168.000.001:443"},
        {"%.5A port digits", StrFormat("%.5A", &v6), "[::1]:08080"},
        {"%A doc", StrFormat("%A", &doc6), "[2001:db8::42]:22"},
        {"%a null", StrFormat("%a", static_cast<const SockAddr*>(nullptr)), "<NULL>"},
    });
}

// %U leaves letters, digits and a few marks such as '-', '.', '/', '~' and '_' alone, while %e
// escapes each character it is given. Hex digits are in lower case. A null pointer first becomes
// <NULL> and is then escaped like ordinary text, so its angle brackets turn into %3c and %3e.
TEST(StrFormat, Escapes) {
    // Has no terminator at the end, so the precision of 3 is what stops the read; it also lets the
    // NUL in the middle through as %00.
    const char withNul[] = {'a', '\0', 'b'};
    RunCases({
        {"%U", StrFormat("%U", "a b/c"), "a%20b/c"},
        {"%U keeps safe", StrFormat("%U", "AZaz09-./~_"), "AZaz09-./~_"},
        {"%U escapes others", StrFormat("%U", "?&=+\xff"), "%3f%26%3d%2b%ff"},
        {"%.3U escapes NUL", StrFormat("%.3U", withNul), "a%00b"},
        {"%U null", StrFormat("%U", static_cast<const char*>(nullptr)), "%3cNULL%3e"},
        {"%10U ignores width", StrFormat("[%10U]", "ab"), "[ab]"},
        {"%e", StrFormat("%e", "ab"), "%61%62"},
        {"%e null", StrFormat("%e", static_cast<const char*>(nullptr)), "%3c%4e%55%4c%4c%3e"},
        {"%U long", StrFormat("%U", std::string(1000, ' ').c_str()), [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "%20";
             return s;
         }()},
    });
    // The input is cut to the room first, the escaped text then to the room.
    EXPECT_EQ(Buf(6, "%U", "a bcdef"), "a%20b");
    // Room for 4 characters: the input becomes "abc", its escaped form %61%62%63 is then cut after
    // four, which may split an escape in two.
    EXPECT_EQ(Buf(5, "%e", "abc"), "%61%");
}

TEST(StrFormat, Hex) {
    // %H and %h are given a bare pointer without a length and read 20 bytes, so whatever is passed
    // must be at least that long.
    uint8_t hash[20];
    std::memset(hash, 0xAB, sizeof(hash));
    uint8_t seq[20];
    // Distinct bytes show an order or grouping mistake that the uniform array above would hide.
    // With '#' the output comes in groups of four bytes, each with its own 0x and no separator
    // between them.
    for (int i = 0; i < 20; ++i) seq[i] = uint8_t(i);
    const ByteVector bv(std::string("\x01\x02\xfe\xff", 4));
    const ByteVector empty;
    std::string big(100, '\0');
    // A hundred different values, so a piece that is lost, repeated or out of place changes the
    // text.
    for (int i = 0; i < 100; ++i) big[size_t(i)] = char(i);
    const ByteVector bigBv(big);
    std::string bigHex;
    // Builds the expected digits through %02X, which ties %B to the ordinary number conversion.
    for (int i = 0; i < 100; ++i) bigHex += StrFormat("%02X", i);
    // %D takes two arguments, the pointer and then a count. Both are used up even when the count
    // is 0, as the 1 printed after it shows. A null pointer gives no text at all here, unlike the
    // <NULL> of the text conversions.
    RunCases({
        {"%H", StrFormat("%H", hash), [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += "AB";
             return s;
         }()},
        {"%h", StrFormat("%h", hash), [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += "ab";
             return s;
         }()},
        {"%H order", StrFormat("%H", seq), "000102030405060708090A0B0C0D0E0F10111213"},
        {"%#h words", StrFormat("%#h", seq), "0x000102030x040506070x08090a0b0x0c0d0e0f0x10111213"},
        {"%H null", StrFormat("[%H]", static_cast<const uint8_t*>(nullptr)), "[]"},
        {"%B", StrFormat("%B", &bv), "0102FEFF"},
        {"%10.1B ignores width and precision", StrFormat("[%10.1B]", &bv), "[0102FEFF]"},
        {"%B null", StrFormat("[%B]", static_cast<const ByteVector*>(nullptr)), "[]"},
        {"%B empty", StrFormat("[%B]", &empty), "[]"},
        {"%B over several chunks", StrFormat("%B", &bigBv), bigHex},
        {"%D", StrFormat("%D", seq, 3), "000102"},
        {"%D count 0", StrFormat("[%D]%d", seq, 0, 1), "[]1"},
        {"%D negative count", StrFormat("[%D]", seq, -4), "[]"},
        {"%R", StrFormat("[%R]", &bv), "[\x01\x02\xfe\xff]"},
        {"%R null", StrFormat("[%R]", static_cast<const ByteVector*>(nullptr)), "[]"},
    });
    // Only whole bytes: 5 characters of room take 2 bytes.
    EXPECT_EQ(Buf(6, "%B", &bv), "0102");
    // A single free character cannot hold the two digits of a byte, so nothing is written.
    EXPECT_EQ(Buf(2, "%B", &bv), "");
    // The "x" takes one of three places, and the two that remain are just enough for one byte.
    EXPECT_EQ(Buf(4, "x%B", &bv), "x01");
    EXPECT_EQ(Buf(3, "%R", &bv), "\x01\x02");
    EXPECT_EQ(Buf(11, "%H", hash), "ABABABABAB");
}

// %O writes what ToString returns and takes no notice of flags, width or precision. The room in
// the output still limits it, as the last check shows by keeping "hel" of "hello".
TEST(StrFormat, Objects) {
    const Printable empty("");
    const Printable hello("hello");
    RunCases({
        {"%O empty", StrFormat("[%O]", &empty), "[]"},
        {"%O", StrFormat("[%O]", &hello), "[hello]"},
        {"%10O ignores width", StrFormat("[%10O]", &hello), "[hello]"},
        {"%-10.2O ignores flags and precision", StrFormat("[%-10.2O]", &hello), "[hello]"},
        {"%O null", StrFormat("[%O]", static_cast<const StringSerializable*>(nullptr)), "[]"},
    });
    EXPECT_EQ(Buf(4, "%O", &hello), "hel");
}

// A conversion that the format breaks off ends the output, and its own characters are not written.
// An unknown letter such as q is dropped without using an argument, so the value after it still
// lines up with the next %d.
TEST(StrFormat, FormatWalk) {
    RunCases({
        {"lone % ends the output", StrFormat("abc%"), "abc"},
        {"% with flags at the end", StrFormat("abc%-08"), "abc"},
        {"% with precision at the end", StrFormat("abc%.5"), "abc"},
        {"% with modifier at the end", StrFormat("abc%L"), "abc"},
        {"%q takes no argument", StrFormat("a%qb%d", 7), "ab7"},
        {"%%", StrFormat("100%%"), "100%"},
        {"%-5% ignores width", StrFormat("[%-5%]"), "[%]"},
        {"no conversions", StrFormat("plain text"), "plain text"},
        {"empty format", StrFormat(""), ""},
        {"mixed", StrFormat("%s=%d (%x) %Z", "n", 10, 10u, U64(2048)), "n=10 (a) 2.0 kB"},
    });
}

TEST(StrFormatBufOrAllocV, UsesCallerBufferOnlyWhenItFits) {
    // A small variadic wrapper, needed because the function under test takes a va_list, which has
    // to be started and ended by a function with its own "...".
    auto call = [](char* buf, size_t cap, size_t* len, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        char* r = StrFormatBufOrAllocV(buf, cap, fmt, len, ap);
        va_end(ap);
        return r;
    };
    char buf[16];
    // Starts from a value that none of the calls produces, so a length left unset would be
    // noticed.
    size_t len = 99;
    char* r = call(buf, sizeof(buf), &len, "%s", "123456789012345");
    // Fifteen characters and the NUL fill the 16 bytes exactly. The result is the caller's own
    // buffer and must not be freed.
    EXPECT_EQ(r, buf);
    EXPECT_EQ(len, 15u);
    EXPECT_STREQ(r, "123456789012345");

    r = call(buf, sizeof(buf), &len, "%s%s", "12345678", "90123456");
    // Sixteen characters leave no byte for the NUL, so the text moves to the heap and the caller
    // has to free it. Comparing the result with the buffer is how a caller tells the two cases
    // apart.
    ASSERT_NE(r, buf);
    EXPECT_EQ(len, 16u);
    EXPECT_STREQ(r, "1234567890123456");
    std::free(r);

    // Several writes: the caller buffer's part moves into the heap text.
    r = call(buf, sizeof(buf), &len, "%d-%d-%d-%d-%d", 1111, 2222, 3333, 4444, 5555);
    ASSERT_NE(r, buf);
    EXPECT_STREQ(r, "1111-2222-3333-4444-5555");
    // Five numbers of four digits and four dashes.
    EXPECT_EQ(len, 24u);
    std::free(r);

    r = call(buf, sizeof(buf), &len, "");
    // An empty result still counts as fitting and is terminated in place.
    EXPECT_EQ(r, buf);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(r, "");

    // A null buffer with capacity 0 sends the text straight to the heap.
    r = call(nullptr, 0, &len, "%d", 42);
    EXPECT_STREQ(r, "42");
    EXPECT_EQ(len, 2u);
    std::free(r);

    // The length pointer may be null. Without a buffer even an empty result is an allocated string
    // that has to be freed.
    r = call(nullptr, 0, nullptr, "");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    std::free(r);

    r = call(buf, 0, &len, "x");  // no room at all: heap
    ASSERT_NE(r, buf);
    EXPECT_STREQ(r, "x");
    std::free(r);
}

TEST(StrFormatAlloc, CappedAtOneMebibyte) {
    size_t len = 0;
    const std::string literal(2 * 1024 * 1024, 'y');
    char* r = StrFormatAllocLen(&len, "%s", literal.c_str());
    ASSERT_NE(r, nullptr);
    // The limit counts text without the terminator, so strlen gives the same number. Text beyond
    // it is dropped and the call still succeeds.
    EXPECT_EQ(len, kStrFormatAllocLimit);
    EXPECT_EQ(std::strlen(r), kStrFormatAllocLimit);
    std::free(r);

    // Here the long text is the format itself. It contains no '%', so this puts the cap on literal
    // runs to the test, where the call above did so for an argument.
    r = StrFormatAlloc(literal.c_str());
    EXPECT_EQ(std::strlen(r), kStrFormatAllocLimit);
    std::free(r);

    // The first argument already uses up the limit, so the "z" must not appear.
    EXPECT_EQ(StrFormat("%s%s", literal.c_str(), "z").size(), kStrFormatAllocLimit);
}

TEST(StrFormatAlloc, SmallResults) {
    size_t len = 0;
    char* r = StrFormatAllocLen(&len, "%d-%s", 7, "x");
    EXPECT_STREQ(r, "7-x");
    EXPECT_EQ(len, 3u);
    std::free(r);
    // Callers with no use for the length may pass null.
    r = StrFormatAllocLen(nullptr, "");
    EXPECT_STREQ(r, "");
    std::free(r);
    // Longer than the std::string entry point's stack scratch.
    const std::string long2k(2000, 'q');
    EXPECT_EQ(StrFormat("%s!", long2k.c_str()), long2k + "!");
}

// Drives the sink by hand through its function pointers, each of which takes the sink itself as
// first argument. While callerBuf is set the text lives in the caller's buffer; once it is null
// all of the text, including what was written before, is in buf.
TEST(StringOutputAlloc, SpillsAtFirstWriteThatDoesNotFit) {
    char caller[8];
    StringOutputAlloc sink(caller, sizeof(caller), 100);
    sink.out(&sink, "abc", 3);
    sink.out(&sink, "defg", 4);  // 7 < 8: still fits
    EXPECT_EQ(sink.callerBuf, caller);
    EXPECT_EQ(sink.buf.count, 0u);
    // Seven characters plus this one would leave no byte for a terminator in the buffer of 8, so
    // this write triggers the move.
    sink.out(&sink, "h", 1);  // 8 is not below 8
    EXPECT_EQ(sink.callerBuf, nullptr);
    EXPECT_EQ(sink.pos, 8u);
    ASSERT_EQ(sink.buf.count, 8u);
    EXPECT_EQ(std::string(sink.buf.items, 8), "abcdefgh");
    EXPECT_GE(sink.buf.capacity, 16u);
    // Wide characters are narrowed to their low byte: 0x141 becomes 0x41, 'A'.
    const wchar_t wide[] = {L'i', static_cast<wchar_t>(0x141)};
    sink.outw(&sink, wide, 2);
    // Finish adds the terminator and hands the memory to the caller, which must free it. The
    // buffer is left empty, so there is a single owner.
    char* r = sink.buf.Finish();
    EXPECT_STREQ(r, "abcdefghiA");
    EXPECT_EQ(sink.buf.items, nullptr);
    EXPECT_EQ(sink.buf.capacity, 0u);
    std::free(r);
}

TEST(StringBuffer, GrowsByDoublingFromSixteen) {
    StringBuffer b;
    b.Append("a", 1);
    EXPECT_EQ(b.capacity, 16u);
    // 1 + 16 is 17 characters, one more than the capacity of 16, so it doubles to 32.
    b.Append(std::string(16, 'b').data(), 16);
    EXPECT_EQ(b.capacity, 32u);
    b.Append(std::string(100, 'c').data(), 100);
    // 17 + 100 is 117, and doubling 32 gives just 64, so the capacity becomes exactly what is
    // needed.
    EXPECT_EQ(b.capacity, 117u);
    EXPECT_EQ(b.count, 117u);
}

TEST(StringOutput, FixedBufferSinkRecord) {
    char b[8] = {};
    // The limit is one below the array size, which keeps the last byte free for a terminator.
    StringOutput sink(b, 7);
    sink.out(&sink, "ab", 2);
    const wchar_t w[] = {L'c', L'd'};
    // Wide and narrow writes share one position, so these two characters land behind "ab".
    sink.outw(&sink, w, 2);
    EXPECT_EQ(sink.pos, 4u);
    EXPECT_EQ(sink.limit, 7u);
    EXPECT_EQ(std::string(b, 4), "abcd");
}

TEST(StrFormatThreadBuf, KeepsLastResultPerThread) {
    const char* a = StrFormatThreadBuf("one %d", 1);
    EXPECT_STREQ(a, "one 1");
    // The slot belongs to the thread's scratch record and holds the returned pointer, so the
    // caller must not free the result.
    EXPECT_EQ(GetThreadScratch()->slots[kScratchStrFormat], a);
    const char* b = StrFormatThreadBuf("two %d", 2);
    EXPECT_STREQ(b, "two 2");
    // The slot now holds the newer result. The first pointer is not read again after this point,
    // since a result lasts only until the next call on the same thread.
    EXPECT_EQ(GetThreadScratch()->slots[kScratchStrFormat], b);

    ThreadScratch* other = nullptr;
    std::thread t([&] {
        // Stored through a reference so that the main thread can compare the address after the
        // join.
        other = GetThreadScratch();
        EXPECT_STREQ(StrFormatThreadBuf("thread %s", "x"), "thread x");
        // Every slot is released at thread exit (checked by leak checkers).
        for (int i = 0; i < ThreadScratch::kSlots; ++i)
            if (!other->slots[i]) other->slots[i] = std::malloc(8);
    });
    t.join();
    // That thread has ended and its record with it, so its address may be compared but its
    // contents must not be read.
    EXPECT_NE(other, GetThreadScratch());
    // The other thread formatted into its own slot, so the text of this one is unchanged.
    EXPECT_STREQ(b, "two 2");
}

// Slots hold malloc memory, which Release frees and then sets to null. The record itself is left
// alone, which is why one on the stack can be passed here.
TEST(ThreadScratch, ReleaseFreesAllSlots) {
    ThreadScratch s;
    for (auto& slot : s.slots) slot = std::malloc(4);
    ThreadScratch::Release(&s);
    for (auto* slot : s.slots) EXPECT_EQ(slot, nullptr);
}

TEST(PrintToStdout, WritesText) {
    testing::internal::CaptureStdout();
    PrintToStdout("%s=%d\n", "k", 3);
    // Long enough to show that output of several thousand characters reaches stdout whole.
    const std::string longText(3000, 'p');
    PrintToStdout("%s", longText.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "k=3\n" + longText);
}

// Reading arguments from a va_list uses it up, so StrFormatV has to work on a copy. Without one,
// the second call with the same list would be undefined behaviour.
TEST(StrFormatV, KeepsCallersVaList) {
    auto twice = [](const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        std::string a = StrFormatV(fmt, ap);
        std::string b = StrFormatV(fmt, ap);
        va_end(ap);
        return a + "|" + b;
    };
    EXPECT_EQ(twice("%d %s", 4, "x"), "4 x|4 x");
}

// With room for one character each conversion stops after its first: the sign of -0042, or the
// leading digit of "1.5 kB" and "2.50".
TEST(StrFormatBuf, SingleCharacterRoomAndBigFields) {
    EXPECT_EQ(Buf(2, "%05d", -42), "-");
    EXPECT_EQ(Buf(2, "%Z", U64(1536)), "1");
    EXPECT_EQ(Buf(2, "%.2f", 2.5), "2");
    // Padding cut to the room stays below the scratch bound: no assertion.
    EXPECT_EQ(Buf(11, "%300000d", 1), std::string(10, ' '));
    // Escaping all 300,000 spaces would need three times that much scratch. Cutting the input to
    // the room of 10 beforehand keeps it small, and the escaped text is then cut again, in the
    // middle of the fourth "%20".
    EXPECT_EQ(Buf(11, "%U", std::string(300000, ' ').c_str()), "%20%20%20%");
}

using StrFormatDeathTest = testing::Test;

// Width 250,001 less one digit asks for 250,000 characters of padding, the smallest run that is
// refused.
TEST_F(StrFormatDeathTest, PaddingRunAtScratchBoundAsserts) {
    // The child process must die from SIGINT and name the failing place on stderr. Its log
    // therefore has to be sent to stderr first, or there would be no text to match.
    EXPECT_EXIT(
        {
            StartLogToStderr();
            char* r = StrFormatAlloc("%250001d", 1);
            std::free(r);
        },
        testing::KilledBySignal(SIGINT), "sync/util/string/strfmt:139");
}

TEST_F(StrFormatDeathTest, PaddingJustBelowBoundIsFine) {
    char* r = StrFormatAlloc("%250000d", 1);  // padding 249,999
    EXPECT_EQ(std::strlen(r), 250000u);
    std::free(r);
}

// Three characters are reckoned for each input character before it is known which need escaping.
// An 'a' stays as it is, so the result would be no more than 83,334 long, yet the estimate of
// 250,002 goes over the bound.
TEST_F(StrFormatDeathTest, UrlEscapeAtScratchBoundAsserts) {
    const std::string text(83334, 'a');  // 3 * 83,334 = 250,002
    EXPECT_EXIT(
        {
            StartLogToStderr();
            char* r = StrFormatAlloc("%U", text.c_str());
            std::free(r);
        },
        testing::KilledBySignal(SIGINT), "sync/util/string/strfmt:537");
    // One character fewer brings the estimate just under 250,000, and the text comes out at its
    // own length because nothing in it needs an escape.
    const std::string ok(83333, 'a');  // 249,999
    char* r = StrFormatAlloc("%U", ok.c_str());
    EXPECT_EQ(std::strlen(r), ok.size());
    std::free(r);
}

// Same bound and same estimate for %e, where three output characters for each input character is
// the true size.
TEST_F(StrFormatDeathTest, AllEscapeAtScratchBoundAsserts) {
    const std::string text(83334, 'a');
    EXPECT_EXIT(
        {
            StartLogToStderr();
            char* r = StrFormatAlloc("%e", text.c_str());
            std::free(r);
        },
        testing::KilledBySignal(SIGINT), "sync/util/string/strfmt:566");
}

// Where the dialect agrees with C (32-bit d/u/x/X/o; flags - + space 0 but not
// '0' with '-' or with a precision; no zero value with precision 0), the
// output must equal snprintf's.
TEST(StrFormat, MatchesSnprintfOnCommonIntegerSubset) {
    // A fixed starting value makes the sequence the same on each run, so a failure can be
    // repeated. It must not be zero, because the shifts and xors below would then yield zero for
    // good.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const char convs[] = {'d', 'u', 'x', 'X', 'o'};
    for (int i = 0; i < 20000; ++i) {
        std::string fmtText = "%";
        // One random number settles the whole format; flags, width, precision and conversion are
        // taken from different bits of it.
        const uint64_t r = next();
        const bool minus = r & 1, plus = r & 2, space = r & 4;
        const bool hasPrec = r & 16;
        // Leaves out '0' beside '-' or a precision. C ignores the zero there, while this dialect
        // still zero-fills for "%-05d".
        const bool zero = (r & 8) && !minus && !hasPrec;
        if (minus) fmtText += '-';
        if (plus) fmtText += '+';
        if (space) fmtText += ' ';
        if (zero) fmtText += '0';
        const int width = int((r >> 8) % 22);
        // Width 0 is left out, because a 0 at this place would be read as the flag.
        if (width) fmtText += std::to_string(width);
        const int prec = int((r >> 16) % 14);
        if (hasPrec) fmtText += "." + std::to_string(prec);
        fmtText += convs[(r >> 24) % 5];
        uint32_t v = uint32_t(next());
        // Makes about a quarter of the values small. Most random 32-bit values have nine or ten
        // decimal digits and would seldom need zeros or much padding.
        if ((r >> 32) % 4 == 0) v %= 100;
        // C writes nothing for the value 0 with precision 0 where the dialect writes "0", so that
        // pair is moved to 1.
        if (hasPrec && prec == 0 && v == 0) v = 1;
        // Widths stop at 21 and precisions at 13, so 64 bytes hold the longest result with room to
        // spare.
        char want[64];
        std::snprintf(want, sizeof(want), fmtText.c_str(), v);
        // Stops at the first mismatch, so one broken rule does not flood the log with thousands of
        // failures.
        ASSERT_EQ(StrFormat(fmtText.c_str(), v), want) << fmtText << " of " << v;
    }
}

TEST(StrFormat, AroundTheStackScratchSize) {
    // Lengths just below, at and just above 1024, where the text and its terminator stop fitting
    // into a scratch buffer of that size.
    for (size_t n : {size_t(1022), size_t(1023), size_t(1024), size_t(1025), size_t(4096)}) {
        const std::string text(n, 'k');
        EXPECT_EQ(StrFormat("%s", text.c_str()), text) << n;
        // One more character from a second conversion shifts the edge, so it is also met between
        // two writes.
        EXPECT_EQ(StrFormat("%s%d", text.c_str(), 7), text + "7") << n;
    }
    // Side-effect free objects may be formatted twice; the text is the same.
    const Printable big(std::string(3000, 'o'));
    // 3,002 characters with the brackets, well beyond those lengths.
    EXPECT_EQ(StrFormat("<%O>", &big), "<" + std::string(3000, 'o') + ">");
}

namespace {
// Stands for an object whose text cannot be made, so that formatting is broken off in the middle
// of a %O.
class Throwing : public StringSerializable {
public:
    std::string ToString() const override { throw std::runtime_error("no text"); }
};

// Turns "..." into the va_list the function needs. When the formatter throws, va_end and the
// return are skipped and the exception goes straight on to the test.
char* BufOrAlloc(char* buf, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* r = StrFormatBufOrAllocV(buf, cap, fmt, nullptr, ap);
    va_end(ap);
    return r;
}
}  // namespace

// The partial heap buffer is released when an exception unwinds through an
// allocating entry point (a leak here is reported by the sanitizer build).
TEST(StrFormatAlloc, ExceptionReleasesPartialBuffer) {
    const Throwing bad;
    // Long enough that heap memory is already in use when the %O after it throws.
    const std::string text(5000, 't');
    EXPECT_THROW(StrFormatAlloc("%s%O", text.c_str(), &bad), std::runtime_error);
    EXPECT_THROW(StrFormat("%s%O", text.c_str(), &bad), std::runtime_error);
    char small[8];
    // The text has outgrown the eight bytes and moved to the heap by the time of the throw, so it
    // is that heap part which has to be released.
    EXPECT_THROW(BufOrAlloc(small, sizeof(small), "%s%O", text.c_str(), &bad), std::runtime_error);
    char big[64];
    // Writes into a fixed buffer, so there is no result memory to release and the exception just
    // has to reach the caller.
    EXPECT_THROW(StrFormatBuf(big, sizeof(big), "%O", &bad), std::runtime_error);
}
