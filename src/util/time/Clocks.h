#pragma once
// The shared time base (steady seconds, their wall-clock equivalent, uptime),
// small calendar helpers, the remaining-time text, and the process's random
// numbers: a shared Mersenne Twister for identifiers and picks, a seeded
// engine for bounded integers, and kernel randomness for secret bytes.
//
// Steady seconds are the monotonic clock's whole seconds plus 946,080,000, so
// that a real reading is never 0 or -1: callers use those two for "never" and
// "always".
//
// Threads: everything here may be called from any thread. The shared Mersenne
// Twister and the integer engine each sit behind their own mutex. Start times
// are words written once by start-up and read without a lock.

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int64_t kSteadyTimestampOffset = 946080000;

// Current steady seconds.
int64_t SteadyTimestamp();
// t plus (CachedWallClock - CachedSteadyClock); 0 and -1 stay as they are.
int64_t SteadyToWallTime(int64_t t);

void SetStartWallTime(int64_t t);
int64_t GetStartWallTime();
void SetStartSteadyTime(int64_t t);
int64_t GetStartSteadyTime();
// CachedSteadyClock minus the steady start time.
int64_t GetUptimeSeconds();

// Round down to whole hours / days by integer division (negative values round
// toward zero).
int64_t FloorToHour(int64_t seconds);
int64_t FloorToDay(int64_t seconds);

// Offset of local time from UTC in seconds, east positive.
int64_t LocalUtcOffset();
// (year of a - year of b) * 365 + (day of year of a - day of year of b), in
// local time; 0 when either time cannot be converted.
int64_t DaysBetween(time_t a, time_t b);
// Whether DaysBetween is not 0; false when either time cannot be converted.
bool IsDifferentDay(time_t a, time_t b);

// Remaining-time text such as "1h 30m" into buf (cut to size like any
// StrFormatBuf output); empty from 208 weeks on.
void FormatEta(char* buf, size_t size, int64_t seconds);
// "[hh:mm:ss]  text" with the local time of t; malloc'd, release with free().
char* FormatLocalTimePrefix(time_t t, const char* text);

// Shared Mersenne Twister (MT19937). A process that draws before seeding it
// gets a seed from the kernel, never the algorithm's fixed default.
void MtSeed(uint32_t seed);
void MtSeedByArray(const uint32_t* key, size_t count);
uint32_t MtRandom32();
// Successive outputs, four bytes each in little-endian order; a final group
// of fewer than four bytes takes the low-order bytes of one more output.
void MtRandomFill(void* buffer, size_t length);

// Random bytes for keys, tokens and identifiers, from the kernel. A shortfall
// stops the process: such bytes never come from a guessable source.
void RandomBytesMt(void* buffer, size_t length);
// Uniform integer from lo to hi inclusive (bounds in either order).
int32_t RandomInRange(int32_t lo, int32_t hi);
// Seeds the C library's rand from four bytes of kernel randomness.
void SeedRand();
