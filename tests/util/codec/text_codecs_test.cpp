/*
 * Checks the codecs and number parsers against fixed inputs and exact results, often with a table
 * of cases run through one function in a loop. The parsers report failure in different ways, and
 * much of what is pinned down here is that choice: a zero, -1, 0xFFFFFFFF, an empty text or an ok
 * flag. Many flags and buffers are preset to a value the call must change or leave alone, so an
 * old result cannot pass for a new one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "util/TestText.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/codec/TextCodecs.h"

namespace {

TEST(TextCodecs, UrlEncodeKeepsUnreservedOnly) {
    EXPECT_EQ(UrlEncode("a b/c~"), "a%20b%2Fc~");
    EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
    // The explicit length 3 keeps the leading NUL in the string; built from the literal alone it
    // would be empty. NUL, 0xFF and '+' must come out as escapes with uppercase hex digits.
    EXPECT_EQ(UrlEncode(std::string("\0\xff+", 3)), "%00%FF%2B");
    const char text[] = "x y";
    EXPECT_EQ(UrlEncode(text, text + 2), "x%20");
    std::string out = "q=";
    // This form appends to its first argument and returns the whole text, not just the new part,
    // so the next append continues behind q=a%26b.
    EXPECT_EQ(UrlEncode(out, "a&b"), "q=a%26b");
    EXPECT_EQ(out, "q=a%26b");
    EXPECT_EQ(UrlEncode(out, text + 1, text + 3), "q=a%26b%20y");
}

TEST(TextCodecs, UrlDecode) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An escape that lacks two hex digits is copied as it stands and still counts as success. In
    // %%41 the first '%' is followed by '%', so it stays and %41 becomes A. %2541 gives %41, not
    // A, because decoded output is not decoded again.
    const Case cases[] = {
        {"a%2", "a%2"},  {"a%41", "aA"},     {"%4a%4A", "JJ"}, {"a+b", "a+b"}, {"%", "%"},
        {"%%41", "%A"},  {"%zz", "%zz"},     {"%4", "%4"},     {"%2541", "%41"},
        {"%C3%A9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(UrlDecode(c.in, &ok), c.out) << c.in;
        EXPECT_TRUE(ok) << c.in;
    }
}

TEST(TextCodecs, UrlDecodeRefusesNulBytes) {
    bool ok = true;
    EXPECT_EQ(UrlDecode("name%00.txt", &ok), "");
    EXPECT_FALSE(ok);
    // The first '%' is plain text here, yet the %00 behind it still decodes to NUL, so the whole
    // input is refused.
    EXPECT_EQ(UrlDecode("%%00", &ok), "");
    EXPECT_FALSE(ok);
}

TEST(TextCodecs, UrlDecodeFormInPlace) {
    std::string s = "a+b%21";
    EXPECT_EQ(UrlDecodeFormInPlace(s), 4);
    EXPECT_EQ(s, "a b!");
    char c[] = "x+%2B+y%2";
    // The decoded %2B must stay '+' and not turn into a space like the plain ones. The cut-off %2
    // is kept, which gives x, space, +, space, y, % and 2: seven characters.
    EXPECT_EQ(UrlDecodeFormInPlace(c), 7);
    EXPECT_STREQ(c, "x + y%2");
    // A '%' at the very end of a C string must not read past its NUL.
    char tail[] = "ab%";
    EXPECT_EQ(UrlDecodeFormInPlace(tail), 3);
    EXPECT_STREQ(tail, "ab%");
    char tail1[] = "ab%4";
    EXPECT_EQ(UrlDecodeFormInPlace(tail1), 4);
    EXPECT_STREQ(tail1, "ab%4");
}

TEST(TextCodecs, UrlDecodeFormRefusesQueryValueWithNul) {
    std::string s = "evil%00.jpg+x";
    EXPECT_EQ(UrlDecodeFormInPlace(s), -1);
    EXPECT_EQ(s, "evil%00.jpg+x");  // left as it was
    char c[] = "a+%00";
    EXPECT_EQ(UrlDecodeFormInPlace(c), -1);
    EXPECT_STREQ(c, "a+%00");
    // An escaped '%' followed by 00 is no NUL.
    std::string fine = "%2500";
    EXPECT_EQ(UrlDecodeFormInPlace(fine), 3);
    EXPECT_EQ(fine, "%00");
}

TEST(TextCodecs, EscapingHelpers) {
    size_t n = 99;
    // Each of the three spaces grows from one character to three, so the five characters become 5
    // + 3 * 2 = 11.
    EXPECT_EQ(Take(EscapeSpaces(" a b ", &n)), "%20a%20b%20");
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(Take(EscapeSpaces("none", nullptr)), "none");
    EXPECT_EQ(EscapeSpaces(nullptr, &n), nullptr);
    EXPECT_EQ(EscapeSpaces(std::string("a b")), "a%20b");
    EXPECT_EQ(XmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    EXPECT_EQ(XmlEscape(nullptr), "");
    EXPECT_EQ(Take(DoubleAmpersands("Save & Quit &&")), "Save && Quit &&&&");
    EXPECT_EQ(DoubleAmpersands(nullptr), nullptr);
    const uint8_t bytes[] = {'o', 'k', 0, '\n', 0x7f, 0xC3, '!'};
    // The NUL in the middle is replaced like the other unprintable bytes, so the result is one C
    // string of seven characters. The caller owns it and releases it with delete[].
    char* r = ReplaceNonPrintable(bytes, sizeof bytes, '.');
    EXPECT_STREQ(r, "ok....!");
    delete[] r;
}

TEST(TextCodecs, HexDecode) {
    uint8_t out[4] = {0x11, 0x11, 0x11, 0x11};
    EXPECT_TRUE(HexDecode(out, "0aFF", 4, true));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    std::memset(out, 0x11, sizeof out);
    EXPECT_FALSE(HexDecode(out, "0aFF", 3, true));
    EXPECT_EQ(out[0], 0x11);  // odd: nothing written
    EXPECT_FALSE(HexDecode(out, "zz", 2, true));
    // Without strict mode a bad pair does not fail the call; it is written as a zero byte.
    EXPECT_TRUE(HexDecode(out, "zz", 2, false));
    EXPECT_EQ(out[0], 0x00);
    // Strict stops at the bad pair; earlier bytes are written.
    std::memset(out, 0x11, sizeof out);
    EXPECT_FALSE(HexDecode(out, "12x4", 4, true));
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x11);
    // The text must end right after n characters.
    EXPECT_FALSE(HexDecode(out, "0a0b", 2, true));
    // The pair inside the n characters has been decoded by the time the call fails, so a false
    // return can still leave bytes in the output.
    EXPECT_EQ(out[0], 0x0A);
    // A text shorter than n fails without reading past its NUL, in either mode.
    char shortText[] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', '\0'};
    EXPECT_FALSE(HexDecode(out, shortText, 6, false));
    EXPECT_FALSE(HexDecode(out, shortText, 6, true));
    char oddShort[] = {'a', '\0', 'c', 'd', '\0'};
    EXPECT_FALSE(HexDecode(out, oddShort, 4, false));
    EXPECT_TRUE(HexDecode(out, "", 0, true));
    EXPECT_FALSE(HexDecode(out, nullptr, 0, true));
}

TEST(TextCodecs, AppendHexBytes) {
    ByteVector v;
    v.push_back(0x01);
    EXPECT_EQ(AppendHexBytes("0aff", v), 2u);
    EXPECT_EQ(v, ByteVector(std::string("\x01\x0a\xff", 3)));
    ByteVector w;
    // A pair stops at its first non-hex character; an odd tail is a pair of its own.
    EXPECT_EQ(AppendHexBytes("1zz2f", w), 2u);
    // 1zz2f splits into 1z, z2 and f, giving 0x01, 0x00 and 0x0F.
    EXPECT_EQ(w, ByteVector(std::string("\x01\x00\x0f", 3)));
}

TEST(TextCodecs, ReverseBitsCopy) {
    const uint8_t in[] = {0x01, 0x80, 0xF0, 0xA5, 0x00, 0xFF};
    uint8_t out[6] = {};
    ReverseBitsCopy(out, in, sizeof in);
    const uint8_t expect[] = {0x80, 0x01, 0x0F, 0xA5, 0x00, 0xFF};
    EXPECT_EQ(std::memcmp(out, expect, sizeof expect), 0);
}

TEST(TextCodecs, ParseBool) {
    EXPECT_TRUE(ParseBool("TRUE"));
    EXPECT_TRUE(ParseBool("true"));
    EXPECT_FALSE(ParseBool("0"));
    EXPECT_TRUE(ParseBool("2"));
    EXPECT_FALSE(ParseBool("yes"));
    EXPECT_FALSE(ParseBool(""));
    EXPECT_TRUE(ParseBool("-1"));
}

TEST(TextCodecs, ParseBoolStrict) {
    struct Case {
        const char* in;
        int out;
    };
    // Three outcomes: 1, 0, or -1 for text that is neither. A number must have the value 0 or 1,
    // so 01 passes and 10 does not. The row of 21 zeros fails although its value is 0, so length
    // matters too.
    const Case cases[] = {
        {"true", 1},   {" False\r\n", 0}, {"TRUE", 1},   {"1", 1},    {"0", 0},   {"0 0", 0},
        {"1 1", -1},   {"10", -1},        {"01", 1},     {"2", -1},   {"", -1},   {"yes", -1},
        {"  \t ", -1}, {"\t1\n", 1},      {"000000000000000000000", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseBoolStrict(c.in), c.out) << c.in;
}

TEST(TextCodecs, ParseVersionString) {
    struct Case {
        const char* in;
        uint32_t out;
    };
    // The first component goes into the top byte, the second is shifted by 16 and the third fills
    // the low bits. 300 is 0x12C, so 1.300.0 gives 0x012C0000: bit 24 comes from both 1 and 300
    // and stays set, because the parts are joined by OR and not by addition. A fourth and fifth
    // component are accepted but leave no trace, while a sixth fails.
    const Case cases[] = {
        {"1.2.3", 0x01020003},      {"1,2,3", 0x01020003},     {"x1.2.3", 0xFFFFFFFF},
        {"1.2.3.4.5", 0x01020003},  {"1.2.3.4.5.6", 0xFFFFFFFF}, {"", 0},
        {"  2.0.1 ", 0x02000001},   {"1.2a", 0xFFFFFFFF},      {"7", 0x07000000},
        {"1.300.0", 0x012C0000},    // the second component spills upward
        {"123456789012345678901", 0xFFFFFFFF},
        {"1.2.3.4.5.", 0x01020003},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseVersionString(c.in), c.out) << c.in;
}

TEST(TextCodecs, ParseMinutesSeconds) {
    struct Case {
        const char* in;
        int64_t out;
    };
    // Without a colon the number is plain seconds and may pass 59, as 90 does. With a colon the
    // seconds must stay below 60, and the minutes may be left out but the seconds may not: 2:30 is
    // 2 * 60 + 30 = 150.
    const Case cases[] = {
        {"2:30", 150}, {":45", 45},  {"90", 90},   {":75", -1}, {"1:60", -1}, {"-1", -1},
        {"-1:30", -1}, {"0:0", 0},   {"abc", -1},  {"", -1},    {"1:", -1},   {"1:2:3", -1},
        {"12x", -1},   {":", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseMinutesSeconds(c.in), c.out) << c.in;
}

TEST(TextCodecs, ParseUInt64Decimal) {
    EXPECT_EQ(ParseUInt64Decimal("18446744073709551615"), UINT64_MAX);
    // One above the largest 64-bit value gives 0 instead of wrapping or clamping, so a caller
    // cannot tell overflow from a real zero.
    EXPECT_EQ(ParseUInt64Decimal("18446744073709551616"), 0u);
    EXPECT_EQ(ParseUInt64Decimal("000"), 0u);
    EXPECT_EQ(ParseUInt64Decimal("00018446744073709551615"), UINT64_MAX);
    EXPECT_EQ(ParseUInt64Decimal("123abc"), 123u);
    EXPECT_EQ(ParseUInt64Decimal("abc"), 0u);
    EXPECT_EQ(ParseUInt64Decimal("100000000000000000000"), 0u);  // 21 digits
    EXPECT_EQ(ParseUInt64Decimal(""), 0u);
}

TEST(TextCodecs, OtherNumberParsers) {
    EXPECT_EQ(ParseUInt64(std::string("42")), 42u);
    EXPECT_EQ(ParseUInt64(std::string("42x")), 42u);
    EXPECT_EQ(ParseUInt64(std::string("x")), 0u);
    EXPECT_EQ(ParseUInt64(std::string("99999999999999999999")), 0u);
    EXPECT_EQ(ParseInt("-17 apples"), -17);
    EXPECT_EQ(ParseInt("nope"), 0);
    EXPECT_EQ(ParseInt("99999999999"), std::numeric_limits<int>::max());
    bool ok = false;
    EXPECT_DOUBLE_EQ(ParseDouble("2.5", &ok), 2.5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ParseDouble("abc", &ok), 0.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ParseDouble("1e999", &ok), 0.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ParseDouble(""), 0.0);
}

TEST(TextCodecs, ParseIPv4) {
    struct Case {
        const char* in;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"192.168.001.010", true, 0xC0A8010A},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"0.0.0.0", true, 0},
        {"000.0000.00.1", true, 1},
        {"256.1.1.1", false, 0xFFFFFFFF},
        {"1.2.3", false, 0xFFFFFFFF},
        {"1.2.3.4x", false, 0xFFFFFFFF},
        {"1.2.3.4.", false, 0xFFFFFFFF},
        {"", false, 0xFFFFFFFF},
        {"1..2.3", false, 0xFFFFFFFF},
        {" 1.2.3.4", false, 0xFFFFFFFF},
        {"1.2.3.99999999999999999999", false, 0xFFFFFFFF},
        {"-1.2.3.4", false, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so the check fails if the call does not set
        // it.
        bool ok = !c.ok;
        EXPECT_EQ(ParseIPv4(c.in, &ok), c.value) << c.in;
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(ParseIPv4(c.in), c.value) << c.in;
    }
    bool ok = true;
    EXPECT_EQ(ParseIPv4(nullptr, &ok), 0xFFFFFFFFu);
    EXPECT_FALSE(ok);
    // The counted form reads only its length.
    const char text[] = "10.0.0.1999";
    EXPECT_EQ(ParseIPv4(text, 8, &ok), 0x0A000001u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ParseIPv4(text, 6, &ok), 0xFFFFFFFFu);
    EXPECT_FALSE(ok);
}

TEST(TextCodecs, ParseIpAddress) {
    bool ok = false;
    SockAddr a = ParseIpAddress("192.168.1.2", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(a.IsIPv4());
    EXPECT_EQ(a.GetIPv4(), 0xC0A80102u);

    SockAddr b = ParseIpAddress("fe80::1%7", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(b.family, SockAddr::kFamilyIPv6);
    EXPECT_EQ(b.addr[0], 0xFE);
    EXPECT_EQ(b.addr[1], 0x80);
    EXPECT_EQ(b.addr[15], 0x01);
    EXPECT_EQ(b.scope, 7u);

    SockAddr c = ParseIpAddress("::ffff:1.2.3.4", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(c.addr[10], 0xFF);
    EXPECT_EQ(c.addr[15], 4);

    for (const char* bad : {"", "1.2.3", "not an address", "1.2.3.4:80", "::g", "1.2.3.256"}) {
        ok = true;
        SockAddr z = ParseIpAddress(bad, &ok);
        EXPECT_FALSE(ok) << bad;
        EXPECT_EQ(z.family, 0) << bad;
    }
    ok = true;
    ParseIpAddress(nullptr, &ok);
    EXPECT_FALSE(ok);

    // The counted form parses only its characters and refuses an embedded NUL.
    const char text[] = "10.1.2.3junk";
    SockAddr d = ParseIpAddress(text, 8, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(d.GetIPv4(), 0x0A010203u);
    const char withNul[] = "1.2.3.4\0zz";
    // Ten characters are the address, the NUL and zz. Parsing this as a C string would stop at the
    // NUL and accept 1.2.3.4.
    ParseIpAddress(withNul, 10, &ok);
    EXPECT_FALSE(ok);
}

TEST(TextCodecs, CopyCStringWithLength) {
    size_t n = 0;
    EXPECT_EQ(Take(CopyCStringWithLength("abcdef", &n, 3)), "abc");
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Take(CopyCStringWithLength("abcdef", &n)), "abcdef");
    EXPECT_EQ(n, 6u);
    // A length beyond the string stops at its NUL.
    EXPECT_EQ(Take(CopyCStringWithLength("ab", &n, 50)), "ab");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(CopyCStringWithLength(nullptr, &n), nullptr);
}

}  // namespace
