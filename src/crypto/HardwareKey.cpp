#include "crypto/HardwareKey.h"


#include <cstdio>
#include <cstring>
#include <regex>

#include "crypto/Hashes.h"
#include "logging/Log.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr size_t kDigestSize = 32;
// Mixed into the identity so the key is ours alone, not a bare machine-id hash.
constexpr char kSalt[] = "q7Rv2KxM9tLw4ZpB8nYc3HdJ6sF";
static_assert(sizeof(kSalt) - 1 == 27);

const char* const kIdentityFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// Appends every line of the file that carries an identity, as read (line
// end included). A line longer than the buffer arrives in pieces.
void CollectIdentity(const char* path, Secrets::Blob& collected) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return;
    static const std::regex pattern("[0-9a-fA-F]{32}", std::regex::ECMAScript);
    char line[1023];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        const size_t length = std::strlen(line);
        if (length != 0 && std::regex_search(line, line + length, pattern)) collected.Append(line, length);
    }
    WipeBytes(line, sizeof(line));
    std::fclose(file);
}

}  // namespace

Secrets::Blob GetHWIDKeyFrom(size_t length, const char* const* paths, size_t pathCount, bool* machineBound) {
    if (length > kDigestSize) AssertFailed(QS_ASSERT_SOURCE("crypto/HardwareKey"), __LINE__, kAssertCode);
    Secrets::Blob collected;
    for (size_t i = 0; i < pathCount && collected.empty(); ++i) CollectIdentity(paths[i], collected);
    const bool bound = !collected.empty();
    if (!bound) {
        LogPrintMasked(LOG_GENERAL, "AS: using random hwid");
        collected.Resize(length);
        if (ReadRandomBytes(collected.data(), static_cast<uint32_t>(length)) != length)
            AssertFailed(QS_ASSERT_SOURCE("crypto/HardwareKey"), __LINE__, kAssertCode);
    }
    collected.Append(kSalt, sizeof(kSalt) - 1);
    uint8_t digest[kDigestSize];
    Sha2().Update(collected.data(), collected.size()).Final(digest, sizeof(digest));
    Secrets::Blob key(digest, length);
    WipeBytes(digest, sizeof(digest));
    if (machineBound) *machineBound = bound;
    return key;
}

Secrets::Blob GetHWIDKey(size_t length, bool* machineBound) {
    return GetHWIDKeyFrom(length, kIdentityFiles, sizeof(kIdentityFiles) / sizeof(kIdentityFiles[0]),
                          machineBound);
}
