/*
 * Checks the conversions between Timestamp values and text, and the local-time prefix for log
 * lines. Formatting and parsing work in UTC and must not depend on the C or C++ locale, which two
 * tests replace for a while; the prefix follows the local time zone. Expected values come from
 * fixed text, from UtcSeconds() over the date library, or from ExpectedPrefix() over
 * localtime_r(). The prefix code caches formatted seconds, so several tests repeat a second,
 * return to an earlier one or do so on many threads.
 */
#include <date/date.h>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ScopedTimeZone.h"
#include "util/posix/Timestamp.h"

namespace {

using testsupport::ScopedTimeZone;

constexpr int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Counts whole days since 1970 and adds the time of day: 1994-11-06 is day 9075, so 9075 * 86400 +
// 31777 gives kRfcExample. The cast to 64 bits comes before the multiplication because the days of
// year 9999 times 86400 pass the range of an int. Dates before 1970 give negative values.
int64_t UtcSeconds(date::year_month_day ymd, int hour = 0, int minute = 0, int second = 0) {
    return int64_t(date::sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string Prefix(const Timestamp& value) {
    // The extra character is a guard: the prefix has a fixed size and no terminating zero, so a
    // write past its end would replace the '#'.
    char out[kLogTimePrefixSize + 1];
    out[kLogTimePrefixSize] = '#';
    FormatLogTimePrefix(value, out);
    EXPECT_EQ(out[kLogTimePrefixSize], '#') << "wrote past the prefix";
    return std::string(out, kLogTimePrefixSize);
}

// Independent rendering of the prefix from the C library's local time.
std::string ExpectedPrefix(int64_t seconds, int64_t microseconds) {
    // Does not know the prefix's special cases, seconds 0 and local year 1900, so tests pass it
    // other times only.
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return std::string(kLogTimePrefixSize, '?');
    char buffer[64];
    // Mirrors two rules of the prefix: a year keeps its last four digits, 12345 becoming 2345, and
    // microseconds are cut and not rounded, 999999 giving 999.
    std::snprintf(buffer, sizeof(buffer), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", (tm.tm_year + 1900) % 10000,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(microseconds / 1000));
    return buffer;
}

TEST(Timestamp, FormatKinds) {
    struct Case {
        int64_t seconds;
        int kind;
        const char* text;
    };
    // Among the edges, -1 lies before 1970, 03:14:08 on 19 January 2038 is 2^31, the first second
    // past a signed 32-bit count, and the last row is the final second with a four-digit year.
    const Case cases[] = {
        {kRfcExample, kTimestampHttp, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {kRfcExample, kTimestampIso8601, "1994-11-06T08:49:37.0000000Z"},
        {kRfcExample, kTimestampSignDate, "19941106"},
        {kRfcExample, kTimestampSignTime, "19941106T084937Z"},
        {0, kTimestampHttp, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, kTimestampIso8601, "1969-12-31T23:59:59.0000000Z"},
        {UtcSeconds(date::year{2000} / 2 / 29, 23, 59, 59), kTimestampHttp, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {UtcSeconds(date::year{2038} / 1 / 19, 3, 14, 8), kTimestampSignTime, "20380119T031408Z"},
        {UtcSeconds(date::year{9999} / 12 / 31, 23, 59, 59), kTimestampHttp, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Timestamp::Format(Timestamp::FromSeconds(c.seconds), c.kind), c.text)
            << c.seconds << " kind " << c.kind;
    }
    // The microseconds never show.
    EXPECT_EQ(Timestamp::Format(Timestamp{kRfcExample, 999999}, kTimestampIso8601),
              "1994-11-06T08:49:37.0000000Z");
}

TEST(Timestamp, FormatNamesStayEnglishUnderOtherLocale) {
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "es_ES.UTF-8"};
    // With a null name setlocale() only reports the current locale. A later call may overwrite
    // that text, so it is copied before the loop.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    const char* chosen = nullptr;
    for (const char* name : candidates) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) GTEST_SKIP() << "no non-English locale installed";
    // Both results are taken while the other locale is active; the checks wait until the saved one
    // is back.
    const std::string text = Timestamp::Format(Timestamp::FromSeconds(kRfcExample), kTimestampHttp);
    const Timestamp parsed = Timestamp::Parse("Sun, 06 Nov 1994 08:49:37 GMT", kTimestampHttp);
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(text, "Sun, 06 Nov 1994 08:49:37 GMT") << chosen;
    EXPECT_EQ(parsed.seconds, kRfcExample) << chosen;
}

// A global C++ locale whose time reader fails everything: parsing must not
// depend on it.
class FailingTimeGet : public std::time_get<char> {
protected:
    // This overload reads a single format character. It reports failure and consumes nothing, so a
    // parser that went through the global locale would fail on its first field.
    iter_type do_get(iter_type from, iter_type, std::ios_base&, std::ios_base::iostate& err, std::tm*, char,
                     char) const override {
        err |= std::ios_base::failbit;
        return from;
    }
};

TEST(Timestamp, ParseIgnoresGlobalLocale) {
    // The facet inherits the id of the standard char time_get and so takes its slot in the new
    // locale. The locale counts references to it and deletes it, hence no delete here.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new FailingTimeGet));
    const Timestamp parsed = Timestamp::Parse("Sun, 06 Nov 1994 08:49:37 GMT", kTimestampHttp);
    std::locale::global(saved);
    EXPECT_EQ(parsed, Timestamp::FromSeconds(kRfcExample));
}

TEST(Timestamp, ParseAcceptedForms) {
    struct Case {
        const char* text;
        int kind;
        int rounding;
        int64_t seconds;
    };
    // Rounding up moves to the next second only if some digit of the fraction is not zero:
    // 37.000000001 becomes 38, while 37.0000000 stays 37. Half a second before 23:59:59 on the
    // last day of 1969 is -1.5, so down gives -2 and up gives -1. The last second of 9999 is about
    // 2.5e20 nanoseconds, while a signed 64-bit count ends near 9.2e18.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kTimestampHttp, kTimestampRoundDown, kRfcExample},
        {"Sun, 06 Nov 1994 08:49:37 GMT", kTimestampHttp, kTimestampRoundUp, kRfcExample},
        // The zone name is read and ignored: always UTC.
        {"Sun, 06 Nov 1994 08:49:37 PST", kTimestampHttp, kTimestampRoundDown, kRfcExample},
        {"Sun, 06 Nov 1994 08:49:37 UTC", kTimestampHttp, kTimestampRoundDown, kRfcExample},
        {"1994-11-06T08:49:37Z", kTimestampIso8601, kTimestampRoundDown, kRfcExample},
        {"1994-11-06T08:49:37.0000000Z", kTimestampIso8601, kTimestampRoundUp, kRfcExample},
        {"1994-11-06T08:49:37.5Z", kTimestampIso8601, kTimestampRoundUp, kRfcExample + 1},
        {"1994-11-06T08:49:37.5Z", kTimestampIso8601, kTimestampRoundDown, kRfcExample},
        {"1994-11-06T08:49:37.000000001Z", kTimestampIso8601, kTimestampRoundUp, kRfcExample + 1},
        {"1994-11-06T08:49:37.999999999Z", kTimestampIso8601, kTimestampRoundDown, kRfcExample},
        // A fraction that crosses midnight and the year when rounded up.
        {"1999-12-31T23:59:59.25Z", kTimestampIso8601, kTimestampRoundUp, 946684800},
        // Before 1970 rounding down goes towards negative infinity.
        {"1969-12-31T23:59:58.5Z", kTimestampIso8601, kTimestampRoundDown, -2},
        {"1969-12-31T23:59:58.5Z", kTimestampIso8601, kTimestampRoundUp, -1},
        // Outside the range of a 64-bit nanosecond count.
        {"9999-12-31T23:59:59Z", kTimestampIso8601, kTimestampRoundDown, 253402300799},
        {"Fri, 31 Dec 9999 23:59:59 GMT", kTimestampHttp, kTimestampRoundDown, 253402300799},
        {"1600-03-01T00:00:00Z", kTimestampIso8601, kTimestampRoundDown,
         UtcSeconds(date::year{1600} / 3 / 1)},
        // Names in any case and in full, fields of one digit, blanks of any
        // kind and number between the fields of the HTTP form.
        {"SUN, 06 nov 1994 08:49:37 GMT", kTimestampHttp, kTimestampRoundDown, kRfcExample},
        {"Sunday, 06 November 1994 08:49:37 GMT", kTimestampHttp, kTimestampRoundDown, kRfcExample},
        {"Sun,6\tNov  1994 8:49:37\tGMT", kTimestampHttp, kTimestampRoundDown, kRfcExample},
        {"Sun, 06 Nov 1994 08:49:37.5 +0100", kTimestampHttp, kTimestampRoundUp, kRfcExample + 1},
        {"1994-11-6T8:49:37Z", kTimestampIso8601, kTimestampRoundDown, kRfcExample},
        {"1994-11-06T08:49:37.Z", kTimestampIso8601, kTimestampRoundUp, kRfcExample},
        {"1994-11-06T08:49:37Z and more", kTimestampIso8601, kTimestampRoundDown, kRfcExample},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Timestamp::Parse(c.text, c.kind, c.rounding), Timestamp::FromSeconds(c.seconds))
            << c.text << " rounding " << c.rounding;
    }
}

TEST(Timestamp, ParseRejectsBadText) {
    struct Case {
        const char* text;
        int kind;
    };
    // Nine digits of fraction are accepted; the rows with ten and thirteen fail. The weekday is
    // checked against the date: 6 November 1994 was a Sunday, so Mon is refused. A two-digit year
    // is taken as written, 94 and not 1994, and then fails that same check.
    const Case cases[] = {
        {"", kTimestampHttp},
        {"", kTimestampIso8601},
        {"garbage", kTimestampHttp},
        {"garbage", kTimestampIso8601},
        {"Sun, 06 Nov 1994 08:49:37", kTimestampHttp},        // no zone
        {"Mon, 06 Nov 1994 08:49:37 GMT", kTimestampHttp},    // weekday does not match
        {"Sun, 06 Nvm 1994 08:49:37 GMT", kTimestampHttp},    // unknown month
        {"Son, 06 Nov 1994 08:49:37 GMT", kTimestampHttp},    // unknown weekday
        {"Tue, 31 Feb 1994 08:49:37 GMT", kTimestampHttp},    // no such day
        {"Sun, 06 Nov 1994 24:49:37 GMT", kTimestampHttp},    // hour out of range
        {"Sun 06 Nov 1994 08:49:37 GMT", kTimestampHttp},     // comma missing
        {"1994-11-06T08:49:37Z", kTimestampHttp},             // other kind's form
        {"Sun, 06 Nov 1994 08:49:37 GMT", kTimestampIso8601}, // other kind's form
        {"1994-11-06T08:49:37", kTimestampIso8601},           // final Z missing
        {"1994-11-06T08:49:37.5", kTimestampIso8601},         // final Z missing
        {"1994-11-06 08:49:37Z", kTimestampIso8601},          // blank for T
        {"1994-13-06T08:49:37Z", kTimestampIso8601},          // month 13
        {"1994-11-31T08:49:37Z", kTimestampIso8601},          // November 31
        {"1994-11-06T08:60:37Z", kTimestampIso8601},          // minute 60
        {"1994-11-06T08:49Z", kTimestampIso8601},             // seconds missing
        {"1994-11-06T08:49:37.1234567890123Z", kTimestampIso8601},  // fraction too long
        {"1994-11-06T08:49:37.1234567890Z", kTimestampIso8601},     // past nanoseconds
        {"\xff\xfe\x00", kTimestampIso8601},
        // A field that stops short or holds something else: the seconds were
        // once computed from a field never read.
        {"2021-01-02T03:04:d05Z", kTimestampIso8601},
        {"2030-01-01T00:0qqq0:00Z", kTimestampIso8601},
        {"1994-11-06T08:49:Z", kTimestampIso8601},
        {"1994-11-06T08:49:.5Z", kTimestampIso8601},
        {"1994-11-06T:49:37Z", kTimestampIso8601},
        {"1994-11-06T08:49:375Z", kTimestampIso8601},
        {"1994-11-06T08:49:37:00Z", kTimestampIso8601},
        {"+-1994-11-06T08:49:37Z", kTimestampIso8601},
        {"Sun, 06 Nov 1994 08:49:x7 GMT", kTimestampHttp},
        {"Sun, 06 Nov 1994 08:4 GMT", kTimestampHttp},
        {"Sun, 06 Nov 1994 08:49:37 \xe2\x82\xac", kTimestampHttp},
        {"Sun, 06 Nove 1994 08:49:37 GMT", kTimestampHttp},
        {"Sund, 06 Nov 1994 08:49:37 GMT", kTimestampHttp},
        {"Sun, 06 Nov 94 08:49:37 GMT", kTimestampHttp},      // year 94, not a Sunday
    };
    for (const Case& c : cases) {
        // Refused text gives {-1, 0}, which is also the value of 1969-12-31T23:59:59.
        EXPECT_EQ(Timestamp::Parse(c.text, c.kind, kTimestampRoundDown), (Timestamp{-1, 0}))
            << "'" << c.text << "' kind " << c.kind;
    }
}

TEST(Timestamp, FormatParseRoundTrip) {
    // The fixed values include 1900-01-01, the leap day of 2000, the start of 2100, which is not a
    // leap year, and the last second of 9999. The random ones fall between the first and last of
    // these.
    std::vector<int64_t> values = {0, 1, kRfcExample, 951782400, 4102444800, 253402300799, -2208988800,
                                   UtcSeconds(date::year{2024} / 2 / 29, 12, 0, 0)};
    std::mt19937_64 rng(20240229);
    std::uniform_int_distribution<int64_t> spread(-2208988800, 253402300799);
    for (int i = 0; i < 2000; ++i) values.push_back(spread(rng));
    for (int64_t seconds : values) {
        const Timestamp value = Timestamp::FromSeconds(seconds);
        for (int kind : {kTimestampHttp, kTimestampIso8601}) {
            const std::string text = Timestamp::Format(value, kind);
            // The text has a zero fraction, so both roundings must give the value back.
            for (int rounding : {kTimestampRoundDown, kTimestampRoundUp})
                ASSERT_EQ(Timestamp::Parse(text, kind, rounding), value) << text;
        }
    }
}

TEST(Timestamp, NowIsCurrentWallClock) {
    // time() reads the coarse clock, which may trail the precise one by a
    // tick across a second boundary; compare with the precise clock.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t before = ts.tv_sec;
    const Timestamp now = Timestamp::Now();
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t after = ts.tv_sec;
    EXPECT_GE(now.seconds, static_cast<int64_t>(before));
    EXPECT_LE(now.seconds, static_cast<int64_t>(after));
    EXPECT_GE(now.microseconds, 0);
    EXPECT_LE(now.microseconds, 999999);
}

TEST(Timestamp, FormatUtcIso) {
    EXPECT_EQ(FormatUtcIso(Timestamp{kRfcExample, 123456}), "1994-11-06T08:49:37.123");
    // Milliseconds are cut, not rounded: 5999 microseconds give 005, and 999999 stays within its
    // second.
    EXPECT_EQ(FormatUtcIso(Timestamp{kRfcExample, 5999}), "1994-11-06T08:49:37.005");
    EXPECT_EQ(FormatUtcIso(Timestamp{kRfcExample, 999999}), "1994-11-06T08:49:37.999");
    EXPECT_EQ(FormatUtcIso(Timestamp{-1, 0}), "1969-12-31T23:59:59.000");
    // Seconds 0 is a failed reading, whatever the error number.
    EXPECT_EQ(FormatUtcIso(Timestamp{0, 0}), "");
    EXPECT_EQ(FormatUtcIso(Timestamp{0, 22}), "");
}

TEST(LogTimePrefix, FixedZoneTexts) {
    {
        // POSIX zone text counts hours west of UTC, so JST-9 is nine hours ahead and 08:49:37
        // becomes 17:49:37.
        ScopedTimeZone zone("JST-9");
        EXPECT_EQ(Prefix(Timestamp{kRfcExample, 678901}), "[1994-11-06 17:49:37.678] ");
        // Years above 9999 keep their last four digits.
        EXPECT_EQ(Prefix(Timestamp{253402300800, 0}), "[0000-01-01 09:00:00.000] ");
        EXPECT_EQ(Prefix(Timestamp{UtcSeconds(date::year{12345} / 6 / 7, 1, 2, 3), 4000}),
                  "[2345-06-07 10:02:03.004] ");
    }
    {
        ScopedTimeZone zone("UTC0");
        // No second here was formatted in the block above, so text cached under the other zone
        // cannot be returned.
        EXPECT_EQ(Prefix(Timestamp{kRfcExample + 3600, 0}), "[1994-11-06 09:49:37.000] ");
        EXPECT_EQ(Prefix(Timestamp{UtcSeconds(date::year{2024} / 1 / 2, 3, 4, 5), 678000}),
                  "[2024-01-02 03:04:05.678] ");
        // Local year 1900 is taken as a failed conversion.
        EXPECT_EQ(Prefix(Timestamp{UtcSeconds(date::year{1900} / 4 / 11, 12), 0}),
                  std::string(kLogTimePrefixSize, '?'));
    }
}

TEST(LogTimePrefix, FailedReadingGivesQuestionMarks) {
    const std::string unknown(kLogTimePrefixSize, '?');
    // Seconds 0 marks a clock reading that failed, with the microseconds field free to hold the
    // error number, so the first second of 1970 cannot be shown as a time.
    EXPECT_EQ(Prefix(Timestamp{0, 0}), unknown);
    EXPECT_EQ(Prefix(Timestamp{0, EINVAL}), unknown);
    // Also after the cache holds another second.
    Prefix(Timestamp{kRfcExample + 17, 0});
    EXPECT_EQ(Prefix(Timestamp{0, 0}), unknown);
}

TEST(LogTimePrefix, MatchesLocalTimeAcrossSeconds) {
    // Same second again (cached) with other milliseconds, then other seconds.
    const int64_t base = UtcSeconds(date::year{2031} / 7 / 14, 22, 59, 58);
    // base returns after base + 1, and base + 2 after a jump of a day, so a cache that compared
    // less than the full seconds value could show the wrong text.
    const Timestamp values[] = {{base, 1000},       {base, 999999},     {base + 1, 0},     {base, 500000},
                                {base + 2, 2000},   {base + 86400, 42}, {base + 2, 999000}};
    for (const Timestamp& v : values)
        EXPECT_EQ(Prefix(v), ExpectedPrefix(v.seconds, v.microseconds)) << v.seconds << "." << v.microseconds;
}

TEST(LogTimePrefix, ThreadsNeverMixCachedSeconds) {
    // Every thread alternates between seconds of its own, so entries of
    // different seconds are stored and read concurrently all the time.
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    const int64_t base = UtcSeconds(date::year{2027} / 3 / 28, 0, 59, 0);
    std::vector<std::vector<std::string>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < 2; ++k) {
            // Differ in every field, so a mixed entry always shows.
            const int64_t s = base + t * 90061 + k * 3661 * 24;
            // 123000 here and 123456 in the threads both print as 123.
            expected[t].push_back(ExpectedPrefix(s, 123000));
        }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            char out[kLogTimePrefixSize];
            for (int i = 0; i < kRounds; ++i) {
                const int k = i & 1;
                // Must stay the same formula as the one that filled expected, which the threads
                // only read.
                const int64_t s = base + t * 90061 + k * 3661 * 24;
                FormatLogTimePrefix(Timestamp{s, 123456}, out);
                // Exactly the prefix's length is compared, since out has no terminating zero.
                // Mismatches are only counted here and checked once the threads are joined.
                if (std::memcmp(out, expected[t][k].data(), kLogTimePrefixSize) != 0) mismatches++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(LogTimePrefix, SameSecondOnTwoThreadsDiffersOnlyInMilliseconds) {
    const int64_t second = UtcSeconds(date::year{2026} / 5 / 17, 9, 41, 7);
    std::string a, b;
    std::thread first([&] { a = Prefix(Timestamp{second, 125000}); });
    std::thread second_([&] { b = Prefix(Timestamp{second, 987654}); });
    first.join();
    second_.join();
    // The first 21 characters run from '[' to the '.' before the milliseconds; the other 5 are
    // three digits, ']' and a blank.
    EXPECT_EQ(a.substr(0, 21), b.substr(0, 21));
    EXPECT_EQ(a.substr(21), "125] ");
    EXPECT_EQ(b.substr(21), "987] ");
    EXPECT_EQ(a, ExpectedPrefix(second, 125000));
}

TEST(Timestamp, SecondsSinceLocalMidnight) {
    for (;;) {
        const time_t before = time(nullptr);
        const int64_t result = SecondsSinceLocalMidnight();
        if (time(nullptr) != before) continue;  // a second boundary passed
        struct tm tm;
        ASSERT_NE(localtime_r(&before, &tm), nullptr);
        // The local clock face is what counts: 17:49:37 gives 17 * 3600 + 49 * 60 + 37 = 64177,
        // also on a day when the clocks change.
        EXPECT_EQ(result, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
        break;
    }
}

TEST(TimestampDeathTest, UnknownKindsAndRoundingsAreFatal) {
    // The threadsafe style runs each death test in a newly started copy of the test program
    // instead of going on from a plain fork(), which matters because other tests here start
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Timestamp::Format(Timestamp::FromSeconds(1), 4), "");
    EXPECT_DEATH(Timestamp::Format(Timestamp::FromSeconds(1), -1), "");
    // kTimestampSignDate and kTimestampSignTime can be formatted but not parsed; asking for it
    // ends the process instead of giving the {-1, 0} of bad text.
    EXPECT_DEATH(Timestamp::Parse("19941106", kTimestampSignDate), "");
    EXPECT_DEATH(Timestamp::Parse("19941106T084937Z", kTimestampSignTime), "");
    EXPECT_DEATH(Timestamp::Parse("1994-11-06T08:49:37Z", kTimestampIso8601, 2), "");
}

}  // namespace
