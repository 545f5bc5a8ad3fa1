/*
 * Wraps strtoll and strtoull in one template that turns the end pointer, errno and the limit
 * values into a three-way result, on which the signed, unsigned and clamped parsers build.
 */
#include "util/string/NumberParse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

template <class T, T (*Convert)(const char*, char**, int)>
int ParseWith(const char* s, T* out, T lo, T hi) {
    if (!s) return kNumberParseRange;
    char* end = nullptr;
    errno = 0;
    T v = Convert(s, &end, 0);
    int err = errno;
    // glibc reports "no digits" by the end pointer alone, not by errno.
    if (end == s) return kNumberParseRange;
    // On overflow the C library returns the nearest limit and sets ERANGE. The text
    // "9223372036854775807" gives the same limit but leaves errno at 0, so it passes as a valid
    // number.
    if (err == ERANGE && (v == lo || v == hi)) return kNumberParseRange;
    if (err) return v == 0 ? kNumberParseRange : kNumberParseInvalid;
    if (*end) return kNumberParseInvalid;
    if (out) *out = v;
    return kNumberParseOk;
}

}  // namespace

int ParseInt64(const char* s, int64_t* out) {
    long long v = 0;
    int r = ParseWith<long long, std::strtoll>(s, &v, LLONG_MIN, LLONG_MAX);
    if (r == kNumberParseOk && out) *out = v;
    return r;
}

int ParseUInt64(const char* s, uint64_t* out) {
    unsigned long long v = 0;
    int r = ParseWith<unsigned long long, std::strtoull>(s, &v, 0, ULLONG_MAX);
    if (r == kNumberParseOk && out) *out = v;
    return r;
}

int64_t ParseInt32(const char* s, bool* ok) {
    int64_t v = 0;
    bool good = ParseInt64(s, &v) == kNumberParseOk;
    if (!good) v = 0;
    if (ok) *ok = good;
    if (v < INT32_MIN) return INT32_MIN;
    // The upper bound is the unsigned maximum: "4294967295" comes back unchanged, while
    // "5000000000" becomes 4294967295 with *ok still true.
    if (v > int64_t(UINT32_MAX)) return UINT32_MAX;
    return v;
}

int64_t ParseDecimal(const char* s) {
    if (!s) return 0;
    return std::strtoll(s, nullptr, 10);
}

uint32_t ClampToUInt32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

int64_t UInt32ToInt64Sentinel(uint32_t v) { return v == UINT32_MAX ? -1 : int64_t(v); }
