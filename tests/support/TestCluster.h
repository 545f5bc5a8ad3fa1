#pragma once
// The configuration of a high-availability cluster the tests' folders and
// jobs join: a secret made from the seed, no members named.

#include <cstdint>

#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"

namespace testsupport {

inline BencodedDict TestHaCluster(uint8_t seed, const char* name) {
    BencodedDict config;
    config.InsertStringChecked("secret", TestSecretText(seed));
    config.InsertCString("type", "ha");
    config.InsertInt64("v", 1);
    config.InsertCString("name", name);
    return config;
}

}  // namespace testsupport
