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
#include <locale>
#include <sstream>

#include "util/print/LogPrint.h"
#include "util/string/DigitPairs.h"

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
    const char* format = nullptr;
    switch (kind) {
        case kTimestampHttp: format = "%a, %d %b %Y %T %Z"; break;
        case kTimestampIso8601: format = "%FT%TZ"; break;
        default: AssertFailed(kTimestampSource, kParseKindLine, kAssertCode);
    }
    if (rounding != kTimestampRoundDown && rounding != kTimestampRoundUp)
        AssertFailed(kTimestampSource, kParseRoundingLine, kAssertCode);

    std::istringstream in(text);
    // Names are read through the stream's locale; English ones are wanted.
    in.imbue(std::locale::classic());
    // Read into fields rather than a nanosecond time point, whose 64-bit count
    // would overflow for years outside 1678..2262.
    date::fields<std::chrono::nanoseconds> fields{};
    fields.has_tod = true;
    std::chrono::minutes offset{0};
    date::from_stream(in, format, fields, static_cast<std::string*>(nullptr), &offset);
    if (in.fail() || !fields.ymd.ok() || !fields.tod.in_conventional_range()) return failed;

    const int64_t days = date::sys_days(fields.ymd).time_since_epoch().count();
    const auto timeOfDay = fields.tod.to_duration();
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(timeOfDay);
    int64_t seconds = days * kSecondsPerDay + wholeSeconds.count() -
                      std::chrono::duration_cast<std::chrono::seconds>(offset).count();
    if (rounding == kTimestampRoundUp && timeOfDay != wholeSeconds) ++seconds;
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
