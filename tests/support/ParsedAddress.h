#pragma once
// An address from a numeric text a test expects to parse.

#include <gtest/gtest.h>

#include "util/net/SockAddr.h"

namespace testsupport {

inline SockAddr ParsedAddress(const char* text) {
    bool ok = false;
    const SockAddr a = SockAddr::Parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return a;
}

}  // namespace testsupport
