#pragma once
// A folder key for tests: a read-write secret made from a seed, with the
// given own peer id.

#include <cstdint>
#include <memory>
#include <string>

#include "events/PeerID.h"
#include "crypto/FolderKey.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"

namespace testsupport {

// The peer id whose bytes count up from first.
inline PeerID CountingPeer(uint8_t first) {
    PeerID id;
    for (uint8_t i = 0; i < 20; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
    return id;
}

// A read-write secret text made from a seed.
inline std::string TestSecretText(uint8_t seed) {
    ByteVector secret;
    for (uint8_t i = 0; i < 20; ++i) secret.push_back(static_cast<uint8_t>(seed + 3 * i));
    return "A" + Base32Encode(secret);
}

// hashingAlgo 1 SHA-1, 2 SHA-256. Null when the key cannot be made.
inline std::shared_ptr<FolderKey> TestFolderKey(uint8_t seed, const PeerID& own, int hashingAlgo = 1) {
    auto key = FolderKey::Create(TestSecretText(seed), hashingAlgo);
    if (key) key->FormatShortPeerId(own);
    return key;
}

}  // namespace testsupport
