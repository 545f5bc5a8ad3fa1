#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "util/string/CStrings.h"
#include "util/string/NumberParse.h"
#include "util/string/Utf8.h"

namespace {

bool Valid(const std::string& s) { return IsValidUtf8(s.c_str(), s.size()); }

TEST(Utf8, IsValidUtf8Table) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "hello/world", true},
        {"two-byte", "caf\xC3\xA9", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"U+10FFFE", "\xF4\x8F\xBF\xBE", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lone continuation", "\x80", false},
        {"surrogate D800", "\xED\xA0\x80", false},
        {"surrogate DFFF", "\xED\xBF\xBF", false},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"truncated", "a\xE2\x82", false},
        {"bad continuation", "\xC3\x28", false},
        {"FE", "\xFE", false},
        {"FF", "\xFF", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"six-byte form", "\xFC\x84\x80\x80\x80\x80", false},
        // Overlong forms could hide '/' or '.' from a byte-wise name check.
        {"overlong slash 2", "\xC0\xAF", false},
        {"overlong dot 2", "\xC0\xAE", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong slash 3", "\xE0\x80\xAF", false},
        {"overlong 3 max", "\xE0\x9F\xBF", false},
        {"shortest 3 min", "\xE0\xA0\x80", true},
        {"overlong slash 4", "\xF0\x80\x80\xAF", false},
        {"overlong 4 max", "\xF0\x8F\xBF\xBF", false},
        {"shortest 4 min", "\xF0\x90\x80\x80", true},
        {"overlong NUL", "\xC0\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Valid(c.bytes), c.valid) << c.name;
}

TEST(Utf8, IsValidUtf8HonoursLength) {
    // The NUL must be reached by position `length`.
    EXPECT_TRUE(IsValidUtf8("abc", 3));
    EXPECT_FALSE(IsValidUtf8("abcd", 3));
    EXPECT_TRUE(IsValidUtf8("", 0));
    // A sequence crossing the length bound is invalid.
    EXPECT_FALSE(IsValidUtf8("a\xC3\xA9", 2));
    EXPECT_TRUE(IsValidUtf8("a\xC3\xA9", 3));
    EXPECT_TRUE(IsValidUtf8("a\xC3\xA9", SIZE_MAX));
    EXPECT_FALSE(IsValidUtf8(nullptr, 0));
}

TEST(Utf8, IsValidUtf8StopsAtTheNulInsideASequence) {
    // A lead byte followed by the terminator: must fail without reading on.
    char buf[4] = {'\xE2', '\0', '\x82', '\xAC'};
    EXPECT_FALSE(IsValidUtf8(buf, SIZE_MAX));
}

TEST(Utf8, DecodeUtf8ReportsButKeepsBytes) {
    int32_t v = 7;
    std::string s = DecodeUtf8("\xE9", -1, &v);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(s, "\xE9");
    EXPECT_EQ(DecodeUtf8("caf\xC3\xA9", -1, &v), "caf\xC3\xA9");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(DecodeUtf8("abcdef", 3, &v), "abc");
    EXPECT_EQ(v, 0);
    // Only the counted bytes are checked: a cut sequence is invalid.
    EXPECT_EQ(DecodeUtf8("\xC3\xA9", 1, &v), "\xC3");
    EXPECT_EQ(v, -1);
    EXPECT_EQ(DecodeUtf8(nullptr, -1, &v), "");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(DecodeUtf8("x"), "x");
}

TEST(Utf8, ValidateStringChecksEveryByte) {
    int32_t v = 5;
    const std::string good = "ok \xE2\x82\xAC";
    EXPECT_EQ(&ValidateUtf8String(good, &v), &good);
    EXPECT_EQ(v, 0);
    // An embedded NUL must not end the check early and hide what follows.
    const std::string hidden("a\0\xC0\xAF", 4);
    ValidateUtf8String(hidden, &v);
    EXPECT_EQ(v, -1);
    std::string moved = ValidateUtf8String(std::string("\xC0\xAE\xC0\xAE"), &v);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(moved, "\xC0\xAE\xC0\xAE");
    // Long ASCII runs (fast path) followed by a bad byte.
    std::string longText(100, 'a');
    EXPECT_EQ(ValidateUtf8String(longText, &v), longText);
    EXPECT_EQ(v, 0);
    longText[90] = '\x80';
    ValidateUtf8String(longText, &v);
    EXPECT_EQ(v, -1);
    longText[90] = '\0';
    ValidateUtf8String(longText, &v);
    EXPECT_EQ(v, -1);
}

TEST(Utf8, UncheckedFormsReportValid) {
    int32_t v = 9;
    const std::string bad = "\xFF";
    EXPECT_EQ(&Utf8StringUnchecked(bad, &v), &bad);
    EXPECT_EQ(v, 0);
    v = 9;
    EXPECT_EQ(Utf8StringUnchecked(std::string("\xFF"), &v), "\xFF");
    EXPECT_EQ(v, 0);
    v = 9;
    EXPECT_EQ(Utf8StringUnchecked("\xFFzz", 2, &v), "\xFFz");
    EXPECT_EQ(v, 0);
    v = 9;
    size_t len = 0;
    char* d = DupUtf8("hello", &len, &v, 4);
    EXPECT_STREQ(d, "hell");
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(v, 0);
    std::free(d);
    d = DupUtf8("whole", &len, nullptr);
    EXPECT_STREQ(d, "whole");
    EXPECT_EQ(len, 5u);
    std::free(d);
}

TEST(CStrings, Duplicates) {
    const char bytes[] = {1, 0, 2};
    void* m = MemDup(bytes, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(m, bytes, 3), 0);
    std::free(m);
    EXPECT_EQ(MemDup(nullptr, 3), nullptr);
    m = MemDup(bytes, 0);
    EXPECT_NE(m, nullptr);
    std::free(m);

    char* s = StrDupOrNull("abc");
    EXPECT_STREQ(s, "abc");
    std::free(s);
    EXPECT_EQ(StrDupOrNull(nullptr), nullptr);
    size_t len = 0;
    s = StrDupWithLength("abcd", &len);
    EXPECT_STREQ(s, "abcd");
    EXPECT_EQ(len, 4u);
    std::free(s);
    s = StrNDup("abcdef", 2);
    EXPECT_STREQ(s, "ab");
    std::free(s);
    EXPECT_EQ(StrNDup(nullptr, 2), nullptr);

    EXPECT_EQ(StrNLen("abc", 10), 3u);
    EXPECT_EQ(StrNLen("abcdef", 4), 4u);
    EXPECT_EQ(StrNLen(nullptr, 4), 0u);
}

TEST(CStrings, CutAtChar) {
    char text[] = "key=value=more";
    char* rest = CutAtChar(text, '=');
    EXPECT_STREQ(text, "key");
    EXPECT_STREQ(rest, "value=more");
    EXPECT_EQ(CutAtChar(rest, '#'), nullptr);
    EXPECT_STREQ(rest, "value=more");
    EXPECT_EQ(CutAtChar(rest, '\0'), nullptr);
}

TEST(CStrings, CompareUtf8NoCase) {
    EXPECT_EQ(CompareUtf8NoCase("Hello", "hELLO"), 0);
    EXPECT_LT(CompareUtf8NoCase("apple", "Banana"), 0);
    EXPECT_GT(CompareUtf8NoCase("b", "A"), 0);
    EXPECT_LT(CompareUtf8NoCase("ab", "abc"), 0);
    EXPECT_EQ(CompareUtf8NoCase("", ""), 0);
    // Beyond ASCII: Latin, Greek, Cyrillic.
    EXPECT_EQ(CompareUtf8NoCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"), 0);
    EXPECT_EQ(CompareUtf8NoCase("\xCE\xA3", "\xCF\x83"), 0);
    EXPECT_EQ(CompareUtf8NoCase("\xD0\x96", "\xD0\xB6"), 0);
    // Invalid UTF-8 falls back to byte order.
    EXPECT_EQ(CompareUtf8NoCase("\xFF" "A", "\xFF" "a") < 0, std::strcmp("\xFF" "A", "\xFF" "a") < 0);
    EXPECT_NE(CompareUtf8NoCase("\xFF" "A", "\xFF" "a"), 0);
}

TEST(CStrings, StringLists) {
    const char list[] = "a\0b\0c\0";  // the literal's own NUL ends the list
    EXPECT_EQ(IndexInStringList(list, "b", true), 1);
    EXPECT_EQ(IndexInStringList(list, "B", false), 1);
    EXPECT_EQ(IndexInStringList(list, "B", true), -1);
    EXPECT_EQ(IndexInStringList(list, "d", true), -1);
    EXPECT_EQ(IndexInStringList(list, "", true), -1);
    EXPECT_EQ(IndexInStringList("\0", "a", true), -1);
    EXPECT_EQ(IndexInStringList(nullptr, "a", true), -1);
    EXPECT_STREQ(StringListAt(list, 0), "a");
    EXPECT_STREQ(StringListAt(list, 2), "c");
    EXPECT_EQ(StringListAt(list, 3), nullptr);
    EXPECT_EQ(StringListAt(list, 10), nullptr);
    EXPECT_EQ(StringListAt(nullptr, 0), nullptr);
}

bool Wild(const std::string& pattern, const std::string& text) {
    return WildcardMatch(pattern.data(), pattern.size(), text.data(), text.size());
}

TEST(CStrings, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*.txt", "a.txt", true},       {"*.txt", ".txt", true},     {"*.txt", "a.txt.bak", false},
        {"a?c", "abc", true},           {"a?c", "ac", false},        {"*", "", true},
        {"", "", true},                 {"", "a", false},            {"a", "", false},
        {"*a*b*c", "xaybzc", true},     {"*a*b*c", "xaybz", false},  {"a**b", "ab", true},
        {"A", "a", false},              {"?*?", "ab", true},         {"?*?", "a", false},
        {"*ab", "aab", true},           {"a*", "a", true},           {"*?", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Wild(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    // Counted arguments: nothing after the given lengths is looked at.
    EXPECT_TRUE(WildcardMatch("a*XXX", 2, "abcYYY", 3));
    // A pattern with more than 64 positions takes the heap path.
    std::string longPattern;
    for (int i = 0; i < 50; ++i) longPattern += "*a";
    EXPECT_TRUE(Wild(longPattern, std::string(60, 'a')));
    EXPECT_FALSE(Wild(longPattern, std::string(49, 'a')));
    EXPECT_TRUE(Wild(std::string(100, '?'), std::string(100, 'z')));
    EXPECT_FALSE(Wild(std::string(100, '?'), std::string(99, 'z')));
}

// Plain recursive matcher to check the position-set matcher against.
bool WildReference(const char* p, const char* pe, const char* t, const char* te) {
    if (p == pe) return t == te;
    if (*p == '*') return WildReference(p + 1, pe, t, te) || (t != te && WildReference(p, pe, t + 1, te));
    return t != te && (*p == '?' || *p == *t) && WildReference(p + 1, pe, t + 1, te);
}

TEST(CStrings, WildcardMatchAgreesWithReference) {
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const char patternChars[] = "ab*?";
    const char textChars[] = "abc";
    for (int round = 0; round < 5000; ++round) {
        std::string p, t;
        for (uint32_t i = next(9); i > 0; --i) p += patternChars[next(4)];
        for (uint32_t i = next(9); i > 0; --i) t += textChars[next(3)];
        EXPECT_EQ(Wild(p, t), WildReference(p.data(), p.data() + p.size(), t.data(), t.data() + t.size()))
            << p << " / " << t;
    }
}

TEST(CStrings, ThreadResultSlots) {
    char* first = StrDupOrNull("first");
    EXPECT_EQ(KeepThreadResult(first), first);
    // Keeping the held pointer again must not free it.
    EXPECT_EQ(KeepThreadResult(first), first);
    EXPECT_STREQ(first, "first");
    char* second = StrDupOrNull("second");
    EXPECT_EQ(KeepThreadResult(second), second);
    char* text = StrDupOrNull("text");
    EXPECT_EQ(KeepThreadText(text), text);
    EXPECT_STREQ(static_cast<char*>(KeepThreadResult(nullptr)), nullptr);
    EXPECT_STREQ(text, "text");  // other slot untouched

    const wchar_t* w = ToWideThreadLocal("abc");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"abc");
    const char* n = ToNarrowThreadLocal(L"xyz");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "xyz");
    EXPECT_STREQ(w, L"abc");  // distinct slots

    // Each thread has its own slots, freed when it ends.
    const char* other = nullptr;
    std::thread t([&] { other = KeepThreadText(StrDupOrNull("other")); });
    t.join();
    EXPECT_NE(other, nullptr);
    EXPECT_STREQ(KeepThreadText(nullptr), nullptr);
}

TEST(NumberParse, ParseInt64) {
    struct Case {
        const char* text;
        int result;
        int64_t value;
    };
    const Case cases[] = {
        {"0x10", kNumberParseOk, 16},
        {"010", kNumberParseOk, 8},
        {"-42", kNumberParseOk, -42},
        {"9223372036854775807", kNumberParseOk, INT64_MAX},
        {"-9223372036854775808", kNumberParseOk, INT64_MIN},
        {"12abc", kNumberParseInvalid, 0},
        {"12 ", kNumberParseInvalid, 0},
        {"", kNumberParseRange, 0},
        {"abc", kNumberParseRange, 0},
        {"-", kNumberParseRange, 0},
        {"9223372036854775808", kNumberParseRange, 0},
        {"-9223372036854775809", kNumberParseRange, 0},
    };
    for (const auto& c : cases) {
        int64_t v = 12345;
        EXPECT_EQ(ParseInt64(c.text, &v), c.result) << c.text;
        EXPECT_EQ(v, c.result == kNumberParseOk ? c.value : 12345) << c.text;
    }
    EXPECT_EQ(ParseInt64(nullptr, nullptr), kNumberParseRange);
}

TEST(NumberParse, ParseUInt64) {
    uint64_t v = 0;
    EXPECT_EQ(ParseUInt64("-1", &v), kNumberParseOk);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(ParseUInt64("18446744073709551615", &v), kNumberParseOk);
    EXPECT_EQ(v, UINT64_MAX);
    v = 3;
    EXPECT_EQ(ParseUInt64("18446744073709551616", &v), kNumberParseRange);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(ParseUInt64("0xff", &v), kNumberParseOk);
    EXPECT_EQ(v, 255u);
    EXPECT_EQ(ParseUInt64("7z", &v), kNumberParseInvalid);
    EXPECT_EQ(ParseUInt64("", &v), kNumberParseRange);
}

TEST(NumberParse, ParseInt32Clamps) {
    bool ok = false;
    EXPECT_EQ(ParseInt32("3000000000", &ok), 3000000000LL);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ParseInt32("-3000000000", &ok), INT32_MIN);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ParseInt32("5000000000", &ok), int64_t(UINT32_MAX));
    EXPECT_TRUE(ok);
    EXPECT_EQ(ParseInt32("12x", &ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ParseInt32("-7", &ok), -7);
    EXPECT_TRUE(ok);
}

TEST(NumberParse, SmallConversions) {
    EXPECT_EQ(ParseDecimal("123abc"), 123);
    EXPECT_EQ(ParseDecimal("0x10"), 0);
    EXPECT_EQ(ParseDecimal("abc"), 0);
    EXPECT_EQ(ParseDecimal(nullptr), 0);
    EXPECT_EQ(ClampToUInt32(5), 5u);
    EXPECT_EQ(ClampToUInt32(0x100000000ULL), 0xFFFFFFFFu);
    EXPECT_EQ(UInt32ToInt64Sentinel(0xFFFFFFFFu), -1);
    EXPECT_EQ(UInt32ToInt64Sentinel(0xFFFFFFFEu), 0xFFFFFFFELL);
}

// Each byte that starts no valid sequence becomes one U+FFFD; what is valid,
// multi-byte forms included, stays as it is.
TEST(ShownUtf8, ReplacesOnlyTheInvalidBytes) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF.txt", "bad" + r + ".txt"},
        {"cut\xE2\x82", "cut" + r + r},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(ShownUtf8(c.in), c.out) << c.in;
}

}  // namespace
