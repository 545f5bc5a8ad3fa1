#include "util/posix/Timestamp.h"

#include <date/date.h>
#include <locale.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/print/LogPrint.h"
#include "util/string/DigitPairs.h"
#include "util/string/StringHelpers.h"

namespace {

const char* const kTimestampSource = QS_ASSERT_SOURCE("util/posix/Timestamp");
constexpr int kParseKindLine = 54;
constexpr int kParseRoundingLine = 75;
constexpr int kFormatKindLine = 221;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kTmYearBase = 1900;

// strftime follows LC_TIME; the texts must keep English names whatever
// locale the process runs in, so they are written in the C locale.
locale_t TimestampCLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// The log prefix cache: one entry, written by whichever thread converts a new
// second. A sequence count guards it so that a reader never combines the
// seconds of one entry with the fields of another, even when two threads
// store different seconds at once.
struct alignas(64) LogPrefixCache {
    std::atomic<uint32_t> sequence{0};  // odd while an entry is written
    std::atomic<int64_t> seconds{0};
    std::atomic<uint64_t> fields{0};  // PackFields of the local time
};
LogPrefixCache g_prefixCache;

// One byte each for second, minute, hour, day and month (low to high), and
// the year's last four digits in the top 16 bits: all the prefix shows.
uint64_t PackFields(const struct tm& tm) {
    const int year = tm.tm_year + kTmYearBase;
    const unsigned lastFour = static_cast<unsigned>(year >= 0 ? year % 10000 : -(year % 10000));
    return uint64_t(tm.tm_sec) | uint64_t(tm.tm_min) << 8 | uint64_t(tm.tm_hour) << 16 |
           uint64_t(tm.tm_mday) << 24 | uint64_t(tm.tm_mon + 1) << 32 | uint64_t(lastFour) << 48;
}

inline unsigned FieldByte(uint64_t fields, int index) {
    return static_cast<unsigned>(fields >> (8 * index)) & 0xFFu;
}

bool ReadCache(int64_t seconds, uint64_t* fields) {
    const uint32_t before = g_prefixCache.sequence.load(std::memory_order_acquire);
    if (before & 1u) return false;
    // Acquire on the data, not a fence: the sequence check below cannot move
    // above these loads, and a thread checker sees the ordering.
    const int64_t cachedSeconds = g_prefixCache.seconds.load(std::memory_order_acquire);
    const uint64_t cachedFields = g_prefixCache.fields.load(std::memory_order_acquire);
    if (g_prefixCache.sequence.load(std::memory_order_relaxed) != before) return false;
    if (cachedSeconds != seconds) return false;
    *fields = cachedFields;
    return true;
}

// Skipped when another thread is storing: the caller has its own conversion.
void StoreCache(int64_t seconds, uint64_t fields) {
    uint32_t seq = g_prefixCache.sequence.load(std::memory_order_relaxed);
    if (seq & 1u) return;
    if (!g_prefixCache.sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed))
        return;
    // Release on the data: a reader that sees either new value also sees the
    // odd sequence, so it never keeps a half-written entry.
    g_prefixCache.fields.store(fields, std::memory_order_release);
    g_prefixCache.seconds.store(seconds, std::memory_order_release);
    g_prefixCache.sequence.store(seq + 2, std::memory_order_release);
}

// The two low decimal digits of value.
inline void Put2(char* out, unsigned value) {
    std::memcpy(out, kDigitPairs + 2 * (value % 100), 2);
}

void FillUnknown(char* out) {
    std::memset(out, '?', kLogTimePrefixSize);
}

// English names in full, then in three letters; a text may use either.
constexpr const char* kWeekdayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
                                         "Sun",    "Mon",    "Tue",     "Wed",       "Thu",      "Fri",    "Sat"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December",
                                       "Jan",     "Feb",      "Mar",       "Apr",     "May",      "Jun",
                                       "Jul",     "Aug",      "Sep",       "Oct",     "Nov",      "Dec"};
// Digits a fraction of a second may have: nanoseconds.
constexpr int kMaxFractionDigits = 9;

// A cursor over the text of a time. Every field is read and checked by hand
// (a server may send anything): after the first read that does not match,
// Failed() is true and every further read gives 0.
class TimestampText {
public:
    explicit TimestampText(const std::string& text) : text_(text) {}

    bool Failed() const { return failed_; }

    // minDigits to maxDigits decimal digits, after a sign when signed.
    int Number(int minDigits, int maxDigits, bool isSigned = false) {
        bool negative = false;
        if (isSigned && (Peek() == '+' || Peek() == '-')) negative = text_[at_++] == '-';
        int value = 0;
        int digits = 0;
        while (digits < maxDigits && IsDigit(Peek())) {
            value = value * 10 + (text_[at_++] - '0');
            ++digits;
        }
        if (digits < minDigits) return Fail();
        return negative ? -value : value;
    }

    void Literal(char c) {
        if (Peek() != c) Fail();
        else ++at_;
    }

    // Any white space, or none.
    void Spaces() {
        while (Peek() == ' ' || (Peek() >= '\t' && Peek() <= '\r')) ++at_;
    }

    // Which of the names comes next, in any case, counted modulo half the
    // table (full names first, then the same in three letters).
    template <size_t N>
    int Name(const char* const (&names)[N]) {
        if (failed_) return 0;
        for (size_t i = 0; i < N; ++i) {
            if (!StartsWithNoCase(text_.c_str() + at_, names[i])) continue;
            at_ += std::strlen(names[i]);
            return static_cast<int>(i % (N / 2));
        }
        return Fail();
    }

    // A zone name, read and ignored: letters, digits and "_/+-".
    void Zone() {
        const size_t start = at_;
        while (IsAlnum(Peek()) || Peek() == '_' || Peek() == '/' || Peek() == '+' || Peek() == '-') ++at_;
        if (at_ == start) Fail();
    }

    // Whole seconds (one or two digits), then a point and up to nine digits
    // of a fraction; fraction tells whether any of them was not 0.
    int Seconds(bool* fraction) {
        const int whole = Number(1, 2);
        if (Peek() != '.') return whole;
        ++at_;
        for (int digits = 0; IsDigit(Peek()); ++digits) {
            if (digits == kMaxFractionDigits) return Fail();
            if (text_[at_++] != '0') *fraction = true;
        }
        return whole;
    }

private:
    static bool IsDigit(int c) { return c >= '0' && c <= '9'; }
    static bool IsAlnum(int c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    // The next byte, or -1 at the end and after a failure.
    int Peek() const { return !failed_ && at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
    int Fail() {
        failed_ = true;
        return 0;
    }

    const std::string& text_;
    size_t at_ = 0;
    bool failed_ = false;
};

}  // namespace

Timestamp Timestamp::Now() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return Timestamp{0, errno};
    return Timestamp{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

std::string Timestamp::Format(const Timestamp& value, int kind) {
    const char* format = nullptr;
    switch (kind) {
        case kTimestampHttp: format = "%a, %d %b %Y %H:%M:%S GMT"; break;
        case kTimestampIso8601: format = "%Y-%m-%dT%H:%M:%S.0000000Z"; break;
        case kTimestampSignDate: format = "%Y%m%d"; break;
        case kTimestampSignTime: format = "%Y%m%dT%H%M%SZ"; break;
        default: AssertFailed(kTimestampSource, kFormatKindLine, kAssertCode);
    }
    const time_t seconds = static_cast<time_t>(value.seconds);
    struct tm tm;
    if (gmtime_r(&seconds, &tm) == nullptr) return std::string();
    char buffer[256];
    const locale_t loc = TimestampCLocale();
    const size_t length = loc != static_cast<locale_t>(0) ? strftime_l(buffer, sizeof(buffer), format, &tm, loc)
                                                          : strftime(buffer, sizeof(buffer), format, &tm);
    return std::string(buffer, length);
}

Timestamp Timestamp::Parse(const std::string& text, int kind, int rounding) {
    const Timestamp failed{-1, 0};
    if (text.empty()) return failed;
    if (kind != kTimestampHttp && kind != kTimestampIso8601)
        AssertFailed(kTimestampSource, kParseKindLine, kAssertCode);
    if (rounding != kTimestampRoundDown && rounding != kTimestampRoundUp)
        AssertFailed(kTimestampSource, kParseRoundingLine, kAssertCode);

    TimestampText in(text);
    int weekday = -1;
    int year = 0;
    int month = 0;
    int day = 0;
    if (kind == kTimestampHttp) {
        weekday = in.Name(kWeekdayNames);
        in.Literal(',');
        in.Spaces();
        day = in.Number(1, 2, true);
        in.Spaces();
        month = in.Name(kMonthNames) + 1;
        in.Spaces();
        year = in.Number(1, 4, true);
        in.Spaces();
    } else {
        year = in.Number(1, 4, true);
        in.Literal('-');
        month = in.Number(1, 2);
        in.Literal('-');
        day = in.Number(1, 2);
        in.Literal('T');
    }
    const int hour = in.Number(1, 2);
    in.Literal(':');
    const int minute = in.Number(1, 2);
    in.Literal(':');
    bool fraction = false;
    const int second = in.Seconds(&fraction);
    if (kind == kTimestampHttp) {
        in.Spaces();
        in.Zone();
    } else {
        in.Literal('Z');
    }
    if (in.Failed() || hour > 23 || minute > 59 || second > 59 || month < 1 || day < 1) return failed;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return failed;
    const date::sys_days days(ymd);
    if (weekday >= 0 && date::weekday(days).c_encoding() != static_cast<unsigned>(weekday)) return failed;

    int64_t seconds = int64_t(days.time_since_epoch().count()) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    if (rounding == kTimestampRoundUp && fraction) ++seconds;
    return Timestamp{seconds, 0};
}

std::string FormatUtcIso(const Timestamp& value) {
    if (value.seconds == 0) return std::string();
    const time_t seconds = static_cast<time_t>(value.seconds);
    struct tm tm;
    if (gmtime_r(&seconds, &tm) == nullptr) return std::string();
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof(buffer), "%4d-%02d-%02dT%02d:%02d:%02d.%.3d",
                                     tm.tm_year + kTmYearBase, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec, static_cast<int>(value.microseconds / 1000));
    if (length < 0) return std::string();
    return std::string(buffer, static_cast<size_t>(length) < sizeof(buffer) ? length : sizeof(buffer) - 1);
}

void FormatLogTimePrefix(const Timestamp& value, char* out) {
    // Seconds 0 is a failed reading, not 1970.
    if (value.seconds == 0) {
        FillUnknown(out);
        return;
    }
    uint64_t fields;
    if (!ReadCache(value.seconds, &fields)) {
        const time_t seconds = static_cast<time_t>(value.seconds);
        struct tm tm;
        if (localtime_r(&seconds, &tm) == nullptr || tm.tm_year == 0) {
            FillUnknown(out);
            return;
        }
        fields = PackFields(tm);
        StoreCache(value.seconds, fields);
    }

    const unsigned lastFour = static_cast<unsigned>(fields >> 48);
    int64_t millis = value.microseconds / 1000;
    if (millis < 0) millis = 0;
    if (millis > 999) millis = 999;

    out[0] = '[';
    Put2(out + 1, lastFour / 100);
    Put2(out + 3, lastFour);
    out[5] = '-';
    Put2(out + 6, FieldByte(fields, 4));
    out[8] = '-';
    Put2(out + 9, FieldByte(fields, 3));
    out[11] = ' ';
    Put2(out + 12, FieldByte(fields, 2));
    out[14] = ':';
    Put2(out + 15, FieldByte(fields, 1));
    out[17] = ':';
    Put2(out + 18, FieldByte(fields, 0));
    out[20] = '.';
    out[21] = static_cast<char>('0' + millis / 100);
    Put2(out + 22, static_cast<unsigned>(millis));
    out[24] = ']';
    out[25] = ' ';
}

int64_t SecondsSinceLocalMidnight() {
    const time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) return 0;
    return int64_t(tm.tm_hour) * 3600 + int64_t(tm.tm_min) * 60 + tm.tm_sec;
}
