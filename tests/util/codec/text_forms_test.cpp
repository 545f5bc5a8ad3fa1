/*
 * Checks text in its several forms: Unicode normal forms, UTF-8 against UTF-16, sizes, times and
 * speeds as shown to a user, bracket markup cut into runs, and version comparison. Many tests walk
 * a table and name the input in the failure message. The normalization and conversion tests share
 * the byte strings defined at the top, written as escapes so that the encoding of the source
 * cannot change them. For malformed text the conversions answer with an empty string, the same as
 * for empty input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/codec/TextForms.h"
#include "util/string/Utf8.h"

namespace {

// U+00E9 precomposed, and e + U+0301 COMBINING ACUTE ACCENT.
const std::string kEAcuteNfc = "\xC3\xA9";
const std::string kEAcuteNfd = "e\xCC\x81";
// U+1EC7 (e with circumflex and dot below); its marks in canonical order
// (dot below U+0323 before circumflex U+0302), and in the wrong order.
const std::string kEDotCircNfc = "\xE1\xBB\x87";
// Canonical order sorts marks by combining class: dot below has 220 and circumflex 230, so the dot
// comes first.
const std::string kEDotCircNfd = "e\xCC\xA3\xCC\x82";
const std::string kEDotCircUnordered = "e\xCC\x82\xCC\xA3";
// U+D55C (a Hangul syllable) and its three jamo.
const std::string kHanNfc = "\xED\x95\x9C";
// The syllable follows from the jamo by arithmetic, with U+1112, U+1161 and U+11AB at indexes 18,
// 0 and 4: 0xAC00 + (18 * 21 + 0) * 28 + 4 = 0xD55C.
const std::string kHanNfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";

TEST(NormalForms, ComposeAndDecompose) {
    struct Case {
        std::string in, nfc, nfd;
    } cases[] = {
        {"plain ascii.txt", "plain ascii.txt", "plain ascii.txt"},
        {kEAcuteNfc, kEAcuteNfc, kEAcuteNfd},
        {kEAcuteNfd, kEAcuteNfc, kEAcuteNfd},
        // A path with mixed forms comes out in one form.
        {"Caf" + kEAcuteNfd + "/r" + kEAcuteNfc + "sum" + kEAcuteNfd,
         "Caf" + kEAcuteNfc + "/r" + kEAcuteNfc + "sum" + kEAcuteNfc,
         "Caf" + kEAcuteNfd + "/r" + kEAcuteNfd + "sum" + kEAcuteNfd},
        // Marks are put in canonical order, then composed.
        {kEDotCircUnordered, kEDotCircNfc, kEDotCircNfd},
        {kHanNfc, kHanNfc, kHanNfd},
        {kHanNfd, kHanNfc, kHanNfd},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalizeNfc(c.in.c_str()), c.nfc) << c.in;
        EXPECT_EQ(NormalizeNfc(c.in), c.nfc) << c.in;
        EXPECT_EQ(NormalizeNfd(c.in.c_str()), c.nfd) << c.in;
    }
}

TEST(NormalForms, InvalidInputGivesEmptyText) {
    EXPECT_EQ(NormalizeNfc(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(NormalizeNfd(nullptr), "");
    // In turn: a lead byte with nothing after it, the same behind good text, an encoded surrogate,
    // an overlong '/', a byte that UTF-8 never uses and a lone continuation byte.
    for (const char* bad : {"\xC3", "caf\xC3", "\xED\xA0\x80", "\xC0\xAF", "a\xFF", "\x80"}) {
        EXPECT_EQ(NormalizeNfc(bad), "") << bad;
        EXPECT_EQ(NormalizeNfd(bad), "") << bad;
    }
}

TEST(NormalForms, StringFormStopsAtNul) {
    // The length 5 keeps the NUL and the four letters behind it, which the string form must drop.
    const std::string withNul = kEAcuteNfd + std::string("\0tail", 5);
    EXPECT_EQ(NormalizeNfc(withNul), kEAcuteNfc);
}

TEST(Utf16, ConvertsBothWays) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"abc", u"abc"},
        {kEAcuteNfc, u"\u00E9"},
        {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},  // U+1F600
        {"", u""},
    };
    // One pair serves both directions. U+1F600 needs two units: less 0x10000 it is 0xF600, whose
    // upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf16, RejectsTextWithoutOtherForm) {
    EXPECT_EQ(Utf8ToUtf16("ok\xC3"), u"");
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"");  // an encoded surrogate
    // A high surrogate with nothing after it, then a low one with none before it; neither has a
    // UTF-8 form.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800)}), "");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00), u'a'}), "");
}

TEST(DisplayTexts, Sizes) {
    EXPECT_EQ(StringForSize(1536), "1.5 kB");
    EXPECT_EQ(StringForSize(1536, false), "1.5 kB");
    EXPECT_EQ(StringForSize(3ull << 20), "3.0 MB");
    // The flag asks for bits: 1536 * 8 = 12288, and 12288 / 1024 = 12.
    EXPECT_EQ(StringForSize(1536, true), "12 Kb");
}

TEST(DisplayTexts, RemainingTime) {
    EXPECT_EQ(StringForEta(0), "");
    EXPECT_EQ(StringForEta(90), "1m 30s");
    // 125798400 s is 1456 days, the first value shown as the infinity sign; one second less still
    // gets an ordinary text.
    EXPECT_EQ(StringForEta(125798400), "\xE2\x88\x9E");
    EXPECT_EQ(StringForEta(UINT64_MAX), "\xE2\x88\x9E");
    const std::string longest = StringForEta(125798399);
    EXPECT_FALSE(longest.empty());
    EXPECT_NE(longest, "\xE2\x88\x9E");
}

TEST(DisplayTexts, Speeds) {
    EXPECT_EQ(StringForSpeed(1024, 2048), "1.0 kB/s up, 2.0 kB/s down");
    EXPECT_EQ(StringForSpeed(1024, 2048, false), "1.0 kB/s up, 2.0 kB/s down");
    EXPECT_EQ(StringForSpeed(1536, 1536, true), "12 Kb/s up, 12 Kb/s down");
    EXPECT_EQ(ProgressStringForSpeed(1024, 2048, 0, "Downloading", false), "Downloading 1.0 kB/s, 2.0 kB");
    EXPECT_EQ(ProgressStringForSpeed(1024, 2048, 90, "Downloading", false), "Downloading 1.0 kB/s, 2.0 kB (1m 30s)");
    // The bits flag changes the speed but not the amount, which stays in bytes. A remaining time
    // past the limit shows the infinity sign, while 0 leaves out the parentheses altogether.
    EXPECT_EQ(ProgressStringForSpeed(1536, 2048, 200000000, "Up", true), "Up 12 Kb/s, 2.0 kB (\xE2\x88\x9E)");
}

TEST(DisplayTexts, CutNeverSplitsCharacter) {
    std::string many;
    for (int i = 0; i < 200; ++i) many += kEAcuteNfc;  // 400 bytes
    const std::string shown = StringWithSpecialFormat("%s", many.c_str());
    // Byte 255 would be the lead byte of the 128th character, so the cut moves back to 254.
    EXPECT_EQ(shown.size(), 254u);  // 127 whole characters of the 255 bytes that fit
    EXPECT_TRUE(IsValidUtf8(shown.c_str(), shown.size()));
    EXPECT_EQ(StringWithSpecialFormat("%d items", 3), "3 items");
}

TEST(DisplayTexts, FriendlyLastActionDate) {
    struct Case {
        int64_t seconds;
        const char* want;
    } cases[] = {
        {0, "Just now"},          {59, "Just now"},         {-59, "Just now"},      {60, "1 minute ago"},
        {90, "1 minute ago"},     {119, "1 minute ago"},    {120, "2 mins ago"},    {3599, "59 mins ago"},
        {3600, "1 hour ago"},     {7199, "1 hour ago"},     {7200, "2 hours ago"},  {86399, "23 hours ago"},
        {86400, "1 day ago"},     {172799, "1 day ago"},    {172800, "2 days ago"}, {691199, "7 days ago"},
    };
    // Ages are cut down to whole units, not rounded: 119 s is still 1 minute and 7199 s 1 hour.
    // Relative text ends at 8 days, since 691199 is 8 * 86400 - 1.
    for (const Case& c : cases) {
        EXPECT_EQ(StringFriendlyLastActionDate(c.seconds, kDateStyleMedium, kDateStyleShort), c.want) << c.seconds;
    }
}

TEST(DisplayTexts, OldOrFutureMomentsShowTheDate) {
    // 691,200 s is 9 January 1970 in every time zone.
    const std::string eightDays = StringFriendlyLastActionDate(691200, kDateStyleMedium, kDateStyleNone);
    EXPECT_NE(eightDays.find("1970"), std::string::npos) << eightDays;
    EXPECT_TRUE(IsValidUtf8(eightDays.c_str(), eightDays.size()));
    // A moment a minute or more ahead counts as long ago: a date, no relative text.
    for (int64_t future : {-60, -120, -86400 * 30}) {
        const std::string text = StringFriendlyLastActionDate(future, kDateStyleShort, kDateStyleShort);
        EXPECT_FALSE(text.empty()) << future;
        EXPECT_EQ(text.find("ago"), std::string::npos) << text;
        EXPECT_NE(text, "Just now");
    }
    EXPECT_EQ(StringFriendlyLastActionDate(691200, kDateStyleNone, kDateStyleNone), "");
}

TEST(AttrString, Markup) {
    using R = AttrTextRun;
    struct Case {
        std::string markup;
        std::vector<R> want;
    } cases[] = {
        {"", {}},
        {"hello", {{R::kPlain, "hello", ""}}},
        {"a[b]bold[/b]c", {{R::kPlain, "a", ""}, {R::kBold, "bold", ""}, {R::kPlain, "c", ""}}},
        {"[u]under[/u]", {{R::kUnderline, "under", ""}}},
        {"see [url=https://example.test/a?b=1]here[/url].",
         {{R::kPlain, "see ", ""}, {R::kLink, "here", "https://example.test/a?b=1"}, {R::kPlain, ".", ""}}},
        // A lone bracket stays text.
        {"a [ b", {{R::kPlain, "a [ b", ""}}},
        {"[x] and [", {{R::kPlain, "[x] and [", ""}}},
        // A marker that is never closed stays text instead of running off the end.
        {"[b]never closed", {{R::kPlain, "[b]never closed", ""}}},
        {"[url=no-bracket", {{R::kPlain, "[url=no-bracket", ""}}},
        {"[url=x]no end", {{R::kPlain, "[url=x]no end", ""}}},
        // Markers do not nest: the inner one is text of the outer.
        {"[b][u]x[/u][/b]", {{R::kBold, "[u]x[/u]", ""}}},
        {"[b][/b]tail", {{R::kPlain, "tail", ""}}},
    };
    // Text around a refused marker is joined with it into one plain run, and an empty pair such as
    // [b][/b] yields no run.
    for (const Case& c : cases) {
        EXPECT_EQ(BuildAttrString(c.markup), c.want) << c.markup;
    }
}

TEST(VersionCompare, NumericFieldByField) {
    struct Case {
        const char* a;
        const char* b;
        bool greater;
    } cases[] = {
        {"1.10", "1.9", true},      {"1.9", "1.10", false},    {"2", "2.0.0", false},     {"2.0.0", "2", false},
        {"1.2.3.4", "1.2.3", false}, {"1.2.4", "1.2.3.9", true}, {"10", "9.9.9", true},    {"4.1.1", "4.1.1", false},
        {"x.y", "0", false},        {"1.-1", "1.0", false},    {"1.0", "1.-1", true},     {"", "0.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionComparator::IsVersionGreaterThanVersion(c.a, c.b), c.greater) << c.a << " > " << c.b;
    }
}

TEST(VersionCompare, PadsShortArrays) {
    using V = std::vector<std::string>;
    EXPECT_EQ(VersionComparator::NormaliseValuesFromArray(V{}), (V{"0", "0", "0"}));
    EXPECT_EQ(VersionComparator::NormaliseValuesFromArray(V{"4"}), (V{"4", "0", "0"}));
    EXPECT_EQ(VersionComparator::NormaliseValuesFromArray(V{"4", "1"}), (V{"4", "1", "0"}));
    // Three is a minimum length, not a fixed one: a longer array passes through uncut.
    EXPECT_EQ(VersionComparator::NormaliseValuesFromArray(V{"4", "1", "1", "2"}), (V{"4", "1", "1", "2"}));
}

}  // namespace
