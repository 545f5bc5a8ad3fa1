#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/TestText.h"
#include "util/string/StringHelpers.h"

namespace {

using Strings = std::vector<std::string>;

TEST(StringHelpers, CountedComparisonsBreakTiesOnLength) {
    EXPECT_EQ(CompareCStringToChars("ab", "abX", 2), 0);
    EXPECT_EQ(CompareCStringToChars("abc", "ab", 2), 1);
    EXPECT_EQ(CompareCStringToChars("ab", "abZZ", 2), 0);
    EXPECT_LT(CompareCStringToChars("aa", "ab", 2), 0);
    EXPECT_EQ(CompareCharsToCString("abX", 2, "abc"), -1);
    EXPECT_EQ(CompareCharsToCString("abX", 2, "ab"), 0);
    EXPECT_GT(CompareCharsToCString("b", 1, "a"), 0);
}

TEST(StringHelpers, PrefixAndSuffixTests) {
    EXPECT_TRUE(StartsWith("abc", ""));
    EXPECT_TRUE(StartsWith("abc", "ab"));
    EXPECT_FALSE(StartsWith("ab", "abc"));
    EXPECT_TRUE(StartsWithNoCase("Content-Type", "content-"));
    EXPECT_FALSE(StartsWithNoCase(nullptr, "a"));
    EXPECT_FALSE(StartsWithNoCase("a", nullptr));
    EXPECT_TRUE(EndsWith(std::string("file.txt"), std::string(".txt")));
    EXPECT_FALSE(EndsWith(std::string("txt"), std::string(".txt")));
    EXPECT_TRUE(EndsWithCString("file.txt", ""));
    EXPECT_FALSE(EndsWithCString("t", "xt"));
    EXPECT_TRUE(EndsWithNoCase("REPORT.TMP", ".tmp"));
    EXPECT_FALSE(EndsWithNoCase("a.tmp", "xa.tmp"));
}

TEST(StringHelpers, SkipCommonPrefixNoCase) {
    const char* s = "Hello World";
    EXPECT_EQ(SkipCommonPrefixNoCase(s, "hELLO there"), s + 6);
    EXPECT_EQ(SkipCommonPrefixNoCase(s, "hel"), s + 3);
    EXPECT_EQ(SkipCommonPrefixNoCase(s, "x"), nullptr);
}

TEST(StringHelpers, CaseInsensitiveSearches) {
    const char* h = "GET /Index.HTML HTTP/1.1";
    EXPECT_EQ(FindNoCase(h, "index.html"), h + 5);
    EXPECT_EQ(FindNoCase(h, "http/1.2"), nullptr);
    EXPECT_EQ(FindNoCase("", "a"), nullptr);
    EXPECT_EQ(FindNoCase(h, nullptr), nullptr);
    const char* rep = "aaab";
    EXPECT_EQ(FindNoCase(rep, "AAB"), rep + 1);
    EXPECT_EQ(FindNoCaseN(h, "HTTP/"), h + 16);
    EXPECT_EQ(FindNoCaseN(h, "nothere"), nullptr);
}

TEST(StringHelpers, FindBoundedStaysWithinLimit) {
    const char* h = "abcdef";
    EXPECT_EQ(FindBounded(h, "cd", 4), h + 2);
    EXPECT_EQ(FindBounded(h, "cd", 3), nullptr);  // would end past the limit
    EXPECT_EQ(FindBounded(h, "", 0), h);
    EXPECT_EQ(FindBounded(h, "ef", 100), h + 4);  // limit beyond the NUL stops at the NUL
    EXPECT_EQ(FindBounded(h, "fg", 100), nullptr);
}

TEST(StringHelpers, FindCharOrEndAndFindLast) {
    const char* s = "a/b/c";
    EXPECT_EQ(FindCharOrEnd(s, '/'), s + 1);
    EXPECT_EQ(FindCharOrEnd(s, 'x'), s + 5);
    EXPECT_EQ(FindLast(s, "/"), s + 3);
    EXPECT_EQ(FindLast(s, "a/b/c"), s);
    EXPECT_EQ(FindLast(s, "a/b/c/"), nullptr);
    EXPECT_EQ(FindLast(s, "x"), nullptr);
}

TEST(StringHelpers, CompareBackwardAndCompareStrings) {
    const uint8_t a[] = {9, 2, 3}, b[] = {1, 2, 3};
    EXPECT_EQ(CompareBackward(a + 2, b + 2, 2), 0);
    EXPECT_EQ(CompareBackward(a + 2, b + 2, 3), 8);
    EXPECT_EQ(CompareBackward(b + 2, a + 2, 3), -8);
    EXPECT_EQ(CompareStrings("abc", "abd"), 'c' - 'd');
    EXPECT_EQ(CompareStrings("abc", "abc"), 0);
    EXPECT_GT(CompareStrings("abc", "ab"), 0);
    EXPECT_GT(CompareStrings("\xff", "a"), 0);  // unsigned, as strcmp
}

TEST(StringHelpers, CopyHelpersReturnEnds) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    char* end = CopyCStringEnd(buf, "abc");
    EXPECT_EQ(end, buf + 3);
    EXPECT_STREQ(buf, "abc");
    end = CopyCStringN(buf, "abcdef", 4);
    EXPECT_EQ(end, buf + 4);
    EXPECT_STREQ(buf, "abcd");
    end = CopyCStringN(buf, "ab", 4);
    EXPECT_EQ(end, buf + 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(CopyCharsZ(buf, "hello", 3), buf);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(CopyBytesEnd(buf, "zz", 2), buf + 2);
    EXPECT_EQ(Take(StrDupOrNull("dup")), "dup");
    EXPECT_EQ(StrDupOrNull(nullptr), nullptr);
    EXPECT_EQ(StringFromCString(nullptr), "");
    EXPECT_EQ(StringFromChars("a\0b", 3), std::string("a\0b", 3));
    EXPECT_EQ(StringFromChars(nullptr, 0), "");
}

TEST(StringHelpers, NextLineCutsCrLf) {
    char text[] = "first\r\nsecond\nthird";
    char* next = NextLine(text);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(text, "first");
    EXPECT_STREQ(next, "second\nthird");
    char* last = NextLine(next);
    EXPECT_STREQ(next, "second");
    EXPECT_EQ(NextLine(last), nullptr);
    EXPECT_STREQ(last, "third");
    char lf[] = "\nx";
    EXPECT_STREQ(NextLine(lf), "x");
    EXPECT_STREQ(lf, "");

    wchar_t wide[] = L"a\r\nb";
    wchar_t* wn = NextLine(wide);
    EXPECT_STREQ(wide, L"a");
    EXPECT_STREQ(wn, L"b");
}

TEST(StringHelpers, NextTokenWalksAndEnds) {
    char text[] = "a,,b";
    char* cur = text;
    EXPECT_STREQ(NextToken(&cur, ','), "a");
    EXPECT_STREQ(NextToken(&cur, ','), "");
    EXPECT_STREQ(NextToken(&cur, ','), "b");
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(NextToken(&cur, ','), nullptr);

    // A NUL delimiter must not move the cursor past the terminator.
    char one[] = "x";
    cur = one;
    EXPECT_STREQ(NextToken(&cur, '\0'), "x");
    EXPECT_EQ(cur, nullptr);

    wchar_t wide[] = L"k=v";
    wchar_t* wc = wide;
    EXPECT_STREQ(NextToken(&wc, L'='), L"k");
    EXPECT_STREQ(wc, L"v");
}

TEST(StringHelpers, TrimInPlace) {
    char a[] = " \t\r\nab c \n";
    EXPECT_EQ(trim(a), a);
    EXPECT_STREQ(a, "ab c");
    char b[] = "   ";
    EXPECT_STREQ(trim(b), "");
    char e[] = "";
    EXPECT_EQ(trim(e), e);
    EXPECT_EQ(trim(static_cast<char*>(nullptr)), nullptr);
    wchar_t w[] = L"\t x y\r";
    EXPECT_STREQ(trim(w), L"x y");
}

TEST(StringHelpers, StringTrims) {
    EXPECT_EQ(TrimWhitespace(" \r\n\t "), "");
    EXPECT_EQ(TrimWhitespace("\t a b \n"), "a b");
    EXPECT_EQ(Trim("\"etag-123\"", "\""), "etag-123");
    EXPECT_EQ(Trim("xxaxx", std::string("x")), "a");
    EXPECT_EQ(Trim("abc", ""), "abc");
    EXPECT_EQ(TrimRight("/a/b//", "/"), "/a/b");
    EXPECT_EQ(TrimRight("/a/", ""), "/a/");
    EXPECT_EQ(TrimRight("///", "/"), "");
    EXPECT_EQ(TrimView("  x  "), "x");
    EXPECT_TRUE(TrimView(" \t ").empty());
    EXPECT_EQ(TrimView("--x-", "-"), "x");
    EXPECT_EQ(ToLower("Content-MD5"), "content-md5");
}

TEST(StringHelpers, SplitStringKeepsOrDropsEmptyPieces) {
    EXPECT_EQ(SplitString(",a,,b,", ",", false), (Strings{"a", "b"}));
    EXPECT_EQ(SplitString(",a,,b,", ",", true), (Strings{"", "a", "", "b", ""}));
    EXPECT_EQ(SplitString("", ",", false), Strings{});
    EXPECT_EQ(SplitString("", ",", true), Strings{""});
    EXPECT_EQ(SplitString("a b\tc", " \t", false), (Strings{"a", "b", "c"}));
    EXPECT_EQ(SplitStringByChar("x;y;", ';', true), (Strings{"x", "y", ""}));
    EXPECT_EQ(SplitStringByChar("x;y;", ';', false), (Strings{"x", "y"}));
}

TEST(StringHelpers, SplitToViewsLimitsPieces) {
    using Views = std::vector<std::string_view>;
    std::string abc = "a:b:c", adb = "a::b", ac = "a:", lead = ":a";
    EXPECT_EQ(SplitToViews(abc, ':', 2), (Views{"a", "b"}));
    EXPECT_EQ(SplitToViews(abc, ':', 5), (Views{"a", "b", "c"}));
    EXPECT_EQ(SplitToViews(abc, ':', 1), (Views{"a"}));
    EXPECT_EQ(SplitToViews(adb, ':', 5), (Views{"a", "", "b"}));
    EXPECT_EQ(SplitToViews(ac, ':', 5), (Views{"a"}));
    EXPECT_EQ(SplitToViews(lead, ':', 5), (Views{"", "a"}));
    EXPECT_EQ(SplitToViews("", ':', 5), Views{});
    // The views point into the input.
    auto v = SplitToViews(abc, ':', 3);
    EXPECT_EQ(v[2].data(), abc.data() + 4);
}

TEST(StringHelpers, ReplaceFirst) {
    std::string s = "one two one";
    size_t pos = 0;
    EXPECT_TRUE(ReplaceFirst(s, "one", "1", 1, &pos));
    EXPECT_EQ(s, "one two 1");
    EXPECT_EQ(pos, 8u);
    EXPECT_FALSE(ReplaceFirst(s, "one", "1", 100, &pos));
    EXPECT_EQ(pos, std::string::npos);
    EXPECT_EQ(s, "one two 1");
    EXPECT_FALSE(ReplaceFirst(s, "zzz", "", 0, &pos));
    EXPECT_EQ(pos, std::string::npos);
    EXPECT_TRUE(ReplaceFirst(s, "one", "", 0));
    EXPECT_EQ(s, " two 1");
}

TEST(StringHelpers, ReplaceSectionsHidesEachIdentifier) {
    std::string s = R"({"id":"abc","x":1},{"id":"def","x":2},{"id":"tail)";
    ReplaceSections(s, "\"id\":\"", "\",\"x\"", "\"id\":\"***\"");
    EXPECT_EQ(s, R"({"id":"***","x":1},{"id":"***","x":2},{"id":"***")");
    // The replacement may contain the start marker without looping.
    std::string t = "<a>1</a><a>2</a>";
    ReplaceSections(t, "<a>", "</a>", "<a><a>x<");
    EXPECT_EQ(t, "<a><a>x</a><a><a>x</a>");
    std::string u = "abc";
    ReplaceSections(u, "", "c", "zz");
    EXPECT_EQ(u, "abc");
}

TEST(StringHelpers, HeldCStrings) {
    char* field = nullptr;
    ReplaceCString(&field, "one");
    char* held = field;
    ReplaceCString(&field, held);
    EXPECT_EQ(field, held);
    EXPECT_STREQ(field, "one");
    ReplaceCString(&field, field + 1);  // a tail of the held text
    EXPECT_STREQ(field, "ne");
    ReplaceCString(&field, nullptr);
    EXPECT_EQ(field, nullptr);

    SetCStringNonEmpty(&field, "x");
    EXPECT_STREQ(field, "x");
    SetCStringNonEmpty(&field, "");
    EXPECT_EQ(field, nullptr);

    AdoptCString(&field, StrDupOrNull("adopted"));
    EXPECT_STREQ(field, "adopted");
    AdoptCString(&field, field);
    EXPECT_STREQ(field, "adopted");
    AdoptCString(&field, StrDupOrNull(""));
    EXPECT_EQ(field, nullptr);

    AdoptCStringOrEmpty(&field, nullptr);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "");
    AdoptCStringOrEmpty(&field, field);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "");
    AdoptCStringOrEmpty(&field, StrDupOrNull("z"));
    EXPECT_STREQ(field, "z");

    SetCStringFromString(&field, "");
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "");
    SetCStringFromString(&field, "text");
    EXPECT_STREQ(field, "text");
    SetCStringFromStringNonEmpty(&field, "");
    EXPECT_EQ(field, nullptr);
    SetCStringFromStringNonEmpty(&field, "t");
    EXPECT_STREQ(field, "t");
    FreeCString(&field);
    EXPECT_EQ(field, nullptr);
    FreeCString(&field);
}

struct LocaleGuard {
    std::string saved;
    explicit LocaleGuard(const char* name) {
        saved = std::setlocale(LC_CTYPE, nullptr);
        ok = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~LocaleGuard() { std::setlocale(LC_CTYPE, saved.c_str()); }
    bool ok = false;
};

TEST(StringHelpers, WideAndMultibyteRoundTrip) {
    LocaleGuard loc("C.UTF-8");
    if (!loc.ok) GTEST_SKIP() << "C.UTF-8 not available";
    wchar_t* w = MultibyteToWide("caf\xC3\xA9");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"caf\u00e9");
    char* back = WideToMultibyte(w);
    EXPECT_EQ(Take(back), "caf\xC3\xA9");
    std::free(w);
    // Invalid multibyte text gives an empty wide string, not null.
    w = MultibyteToWide("\xFF");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"");
    std::free(w);
    EXPECT_EQ(MultibyteToWide(nullptr), nullptr);
    EXPECT_EQ(WideToMultibyte(nullptr), nullptr);
}

TEST(StringHelpers, WideToMultibyteNarrowsWhatTheLocaleCannotExpress) {
    LocaleGuard loc("C");
    ASSERT_TRUE(loc.ok);
    EXPECT_EQ(Take(WideToMultibyte(L"a\u00b5b\u00e9")), "aub?");
}

TEST(StringHelpers, NarrowCharAndWideDup) {
    EXPECT_EQ(NarrowChar(L'A'), 'A');
    EXPECT_EQ(NarrowChar(wchar_t(127)), '?');
    EXPECT_EQ(NarrowChar(wchar_t(181)), 'u');
    EXPECT_EQ(NarrowChar(wchar_t(0x263A)), '?');
    EXPECT_EQ(NarrowChar(wchar_t(-1)), '?');
    wchar_t* d = WideDupOrNull(L"wide");
    EXPECT_STREQ(d, L"wide");
    std::free(d);
    EXPECT_EQ(WideDupOrNull(nullptr), nullptr);
}

TEST(StringHelpers, MatchWildcardList) {
    struct Case {
        const char* patterns;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*.tmp|~*", "Report.TMP", true},
        {"*.tmp|~*", "~lock", true},
        {"*.tmp|~*", "report.txt", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*a*b", "xaxxab", true},   // needs backtracking
        {"*a*b", "xaxxabc", false},
        {"", "", true},
        {"**", "", true},
        {"x||y", "", true},          // empty alternative
        {"", "a", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {".DS_Store|Thumbs.db", "thumbs.DB", true},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchWildcardList(c.patterns, c.text), c.match) << c.patterns << " / " << c.text;
    EXPECT_FALSE(MatchWildcardList(nullptr, "a"));
}

}  // namespace
