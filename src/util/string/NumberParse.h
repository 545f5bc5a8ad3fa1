#pragma once
// Number parsing with three-way result codes.

#include <cstdint>

enum NumberParseResult : int {
    kNumberParseOk = 0,
    kNumberParseInvalid = 1,  // characters left after the number
    kNumberParseRange = 2,    // no conversion, or out of range
};

// strtoll in base 0 (decimal, 0x hex, leading-zero octal); *out written
// only on success.
int ParseInt64(const char* s, int64_t* out);
// strtoull in base 0; a leading '-' negates as the C library does.
int ParseUInt64(const char* s, uint64_t* out);
// ParseInt64 (0 on failure) clamped to -2^31 .. 2^32 - 1; *ok tells success.
int64_t ParseInt32(const char* s, bool* ok);
// Base-10 value of the leading digits, 0 when there are none.
int64_t ParseDecimal(const char* s);
// The value, or 0xFFFFFFFF when larger.
uint32_t ClampToUInt32(uint64_t v);
// Widens, mapping 0xFFFFFFFF to -1.
int64_t UInt32ToInt64Sentinel(uint32_t v);
