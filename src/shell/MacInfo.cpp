/*
 * Compares a version's major and minor numbers with fixed release thresholds; the patch number
 * plays no part, and a version of all zeros fails each test.
 */
#include "shell/MacInfo.h"

#include "util/SyncPlatformApi.h"

namespace MacInfo {

namespace {

// For minor 5: 10.4 fails, 10.5 and 10.12 pass, and 11.0 passes too, because a major above 10
// makes the minor irrelevant.
bool TenPointAtLeast(const Version& v, int64_t minor) { return v.major > 9 && (v.minor > minor - 1 || v.major != 10); }

bool FromTenPointAtLeast(const Version& v, int64_t minor) {
    return v.major > 10 || (v.major == 10 && v.minor > minor - 1);
}

}  // namespace

Version macVersion() {
    // Start at zero, so that a number left unwritten reads as unknown.
    int64_t numbers[3] = {0, 0, 0};
    PlatformApi::GetOsVersionNumbers(numbers);
    return Version{numbers[0], numbers[1], numbers[2]};
}

bool isLeopardOrBetter(const Version& v) { return TenPointAtLeast(v, 5); }
bool isSnowLeopardOrBetter(const Version& v) { return TenPointAtLeast(v, 6); }
bool isLionOrBetter(const Version& v) { return TenPointAtLeast(v, 7); }
bool isMountainLionOrBetter(const Version& v) { return TenPointAtLeast(v, 8); }
bool isYosemiteOrBetter(const Version& v) { return TenPointAtLeast(v, 10); }
bool isElCapitanOrBetter(const Version& v) { return FromTenPointAtLeast(v, 11); }
bool isHighSierraOrBetter(const Version& v) { return FromTenPointAtLeast(v, 13); }
bool isMojaveOrBetter(const Version& v) { return FromTenPointAtLeast(v, 14); }
bool isBigSurOrBetter(const Version& v) { return v.major >= 11; }

}  // namespace MacInfo
