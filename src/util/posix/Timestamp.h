#pragma once
// Wall-clock time values and the fixed texts that HTTP headers, cloud storage
// requests and the log lines need. Day and month names are always English,
// whatever the process locale is. All functions are reentrant; the log-prefix
// writer shares one lock-free cache between threads.

#include <cstddef>
#include <cstdint>
#include <string>

// Text forms shared by Timestamp::Format and Timestamp::Parse.
enum TimestampKind : int {
    kTimestampHttp = 0,      // "Sun, 06 Nov 1994 08:49:37 GMT"
    kTimestampIso8601 = 1,   // "1994-11-06T08:49:37.0000000Z"
    kTimestampSignDate = 2,  // "19941106" (format only)
    kTimestampSignTime = 3,  // "19941106T084937Z" (format only)
};

// How Timestamp::Parse turns a fractional second into whole seconds.
enum TimestampRounding : int {
    kTimestampRoundDown = 0,  // towards negative infinity
    kTimestampRoundUp = 1,    // a fraction becomes the next second
};

// Bytes FormatLogTimePrefix writes: "[YYYY-MM-DD hh:mm:ss.mmm] ".
constexpr size_t kLogTimePrefixSize = 26;

struct Timestamp {
    // Seconds since 1970-01-01 00:00:00 UTC. 0 marks a failed reading, whose
    // microseconds field then holds the errno value.
    int64_t seconds = 0;
    int64_t microseconds = 0;  // 0..999999

    // gettimeofday; on failure {0, errno}.
    static Timestamp Now();
    static Timestamp FromSeconds(int64_t seconds) { return Timestamp{seconds, 0}; }

    // UTC text of the value's whole seconds in the given kind; the
    // microseconds are not used. An unknown kind is a fatal assertion. Empty
    // when the seconds cannot be converted to a calendar date.
    static std::string Format(const Timestamp& value, int kind);

    // Reads a UTC text of kind 0 or 1 and returns {seconds, 0}; {-1, 0} when
    // the text is empty or not of that form. Kind 0 ignores the zone name and
    // takes the time as UTC; kind 1 accepts a fraction and needs the final
    // "Z". Text after the form is not looked at. Kinds 2 and 3 cannot be
    // parsed; those, other kinds and other roundings are fatal assertions.
    static Timestamp Parse(const std::string& text, int kind, int rounding = kTimestampRoundDown);

    bool operator==(const Timestamp&) const = default;
};

// "YYYY-MM-DDThh:mm:ss.mmm" in UTC (year space-padded to four places);
// empty when the seconds are 0 or cannot be converted.
std::string FormatUtcIso(const Timestamp& value);

// Writes exactly kLogTimePrefixSize bytes, no NUL: the local time as
// "[2024-01-02 03:04:05.678] ". All bytes are '?' for a failed reading
// (seconds 0), when the local-time conversion fails or when it gives the
// year 1900. Years above 9999 keep their last four digits. Safe on any
// thread; conversions within one second are shared through a cache.
void FormatLogTimePrefix(const Timestamp& value, char* out);

// Hour * 3600 + minute * 60 + second of the current local time; 0 when the
// conversion fails.
int64_t SecondsSinceLocalMidnight();
