#pragma once
// Small process services the rest of the system takes for granted: the
// monotonic clock counted from its first use, a millisecond sleep, random
// bytes from the operating system, the seeding of the shared Mersenne Twister,
// the executable's path, the open-file limit, environment look-ups, the
// default locale and the per-run identifier; plus host and process facts.
//
// Threads: every function may be called from any thread. The clock's start is
// fixed by whichever call reads it first (an atomic exchange, so concurrent
// first readers agree on one start). The run identifier is created once.

#include <cstddef>
#include <cstdint>
#include <string>

// Microseconds since the clock's first use; the very first reading is 0.
uint64_t GetMonotonicMicros();
// The same clock in milliseconds.
uint64_t GetMonotonicMillis();
// Fixes the clock's start now unless a reading already did.
void InitMonotonicClock();

// One nanosleep of ms milliseconds; an interrupted sleep is not resumed.
// Returns nanosleep's result.
int SleepMs(uint32_t ms);

// Fills the buffer from the kernel's generator (getrandom). Returns the number
// of bytes written; less than size only when the kernel refuses, which is also
// logged. Callers compare the count with what they asked for.
uint32_t ReadRandomBytes(void* buffer, uint32_t size);

// Seeds the shared Mersenne Twister from the SHA-1 of 20 bytes of kernel
// randomness. Without them the process stops: a guessable seed is never used.
bool SeedRandomGenerator();

// Writes the executable's path into the buffer (always terminated when size
// is not 0) and returns the characters written. Returns 0 with errno ENOSYS
// for a non-null module. A path that does not fit is cut and errno is set to
// ENOBUFS.
uint32_t GetExecutablePath(const void* module, char* buffer, uint32_t size);

// The soft open-file limit after raising: max(soft, min(hard, 8192)).
uint64_t RaisedOpenFileLimit(uint64_t soft, uint64_t hard);
// Raises the soft open-file limit to min(hard, 8192) when it is lower.
// Returns the soft limit now in force, or -1 when the limit cannot be read or set.
int32_t RaiseOpenFileLimit();

// The variable's value, empty when unset.
std::string GetEnvironmentString(const std::string& name);
std::string GetDefaultLanguage();  // "en"
std::string GetDefaultCountry();   // "us"

// Creates the run identifier when it is unset or empty: the URL-safe Base64
// text (16 characters) of 12 bytes of kernel randomness.
void InitRunId();
// The run identifier; empty before InitRunId.
const char* GetRunId();

// Host name, or "unknown" (logged) when it cannot be read.
std::string GetHostNamePosix();
// Kernel name, release and machine joined with '_' (from uname).
std::string GetOsDescription();

constexpr size_t kMachineIdSize = 24;
// Four zero bytes, then the SHA-1 of the machine identity (/etc/machine-id,
// else /var/lib/dbus/machine-id), or of 20 random bytes chosen once per
// process when neither file holds one.
void GetMachineId(uint8_t out[kMachineIdSize]);

// Largest file size for files under path: the file-size resource limit,
// capped at 4,294,967,295 on FAT volumes and at 2^64 - 2 elsewhere.
uint64_t GetMaxFileSize(const char* path);

// Memory and CPU time of this process. Times are microseconds.
struct ProcessUsage {
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
    // Whole process, finished threads included.
    uint64_t userMicros = 0;
    uint64_t systemMicros = 0;
    // Summed over the threads still alive.
    uint64_t threadsUserMicros = 0;
    uint64_t threadsSystemMicros = 0;
    // The calling thread alone.
    uint64_t callerUserMicros = 0;
    uint64_t callerSystemMicros = 0;
};
// False when the process statistics cannot be read (fields then stay 0).
bool GetProcessUsage(ProcessUsage* usage);
uint64_t GetProcessResidentSize();
uint64_t GetProcessVirtualSize();
