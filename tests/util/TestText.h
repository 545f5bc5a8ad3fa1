#pragma once
// Byte buffers and C strings the code returns, as std::string for comparisons.

#include <cstdlib>
#include <string>

#include "util/memory/ByteVector.h"

inline std::string Text(const ByteVector& v) { return std::string(v.begin(), v.end()); }

// Takes a heap string the code handed over and frees it; null reads "<null>".
inline std::string Take(char* heap) {
    std::string s = heap ? heap : "<null>";
    std::free(heap);
    return s;
}
