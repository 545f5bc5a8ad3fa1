#pragma once
// The system generation tests of the shell: which release the agent runs
// on, and whether it is at least a given generation. The numbers come from
// PlatformApi::GetOsVersionNumbers; the generation tests keep the
// thresholds of the system the agent was first written for, so here they
// only compare numbers (no start is ever refused by them).
//
// Threads: no state; any thread.

#include <cstdint>

namespace MacInfo {

struct Version {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
};

// The running system's (major, minor, patch); all zero when unknown.
Version macVersion();

// v is at least 10.5, 10.6, 10.7, 10.8, 10.10: major above 9 and (minor
// above the threshold or major other than 10).
bool isLeopardOrBetter(const Version& v);
bool isSnowLeopardOrBetter(const Version& v);
bool isLionOrBetter(const Version& v);
bool isMountainLionOrBetter(const Version& v);
bool isYosemiteOrBetter(const Version& v);
// v is at least 10.11, 10.13, 10.14: major above 10, or major 10 and minor
// above the threshold.
bool isElCapitanOrBetter(const Version& v);
bool isHighSierraOrBetter(const Version& v);
bool isMojaveOrBetter(const Version& v);
// Major version 11 or later.
bool isBigSurOrBetter(const Version& v);

}  // namespace MacInfo
