/*
 * Makes identifiers from random bytes or takes them from a client's text, and compares them.
 * Assign, Equals, IsZero and Text check the guard byte before they touch the value.
 */
#include "net/util/WebUIGuid.h"

#include <cstdint>
#include <cstring>

#include "util/print/LogPrint.h"
#include "util/time/Clocks.h"

namespace {

constexpr char kWebUIGuidAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Leaves out the terminating null, giving 62.
constexpr unsigned kWebUIGuidAlphabetSize = sizeof(kWebUIGuidAlphabet) - 1;
// The largest multiple of 62 below 256: bytes at or above it are drawn again,
// so every character is equally likely.
constexpr unsigned kWebUIGuidByteLimit = 256 - 256 % kWebUIGuidAlphabetSize;

}  // namespace

WebUIGuid WebUIGuid::Generate() {
    WebUIGuid id;
    size_t filled = 0;
    while (filled < kLength) {
        uint8_t draw[32];
        RandomBytesMt(draw, sizeof(draw));
        for (uint8_t byte : draw) {
            // The limit is 248: byte 247 gives index 61, 'Z', while 248 to 255 would favour the
            // first eight characters.
            if (byte >= kWebUIGuidByteLimit) continue;
            id.bytes_[filled++] = kWebUIGuidAlphabet[byte % kWebUIGuidAlphabetSize];
            // A draw can hold more bytes than are needed; going on would overwrite the guard byte.
            if (filled == kLength) break;
        }
    }
    return id;
}

void WebUIGuid::Assign(const char* text) {
    CheckGuard();
    // Clearing first keeps a rejected text from leaving the previous identifier in place.
    std::memset(bytes_, 0, sizeof(bytes_));
    if (text == nullptr || std::strlen(text) < kLength) return;
    std::memcpy(bytes_, text, kLength);
}

bool WebUIGuid::Equals(const char* text) const {
    CheckGuard();
    if (text == nullptr) {
        ReportAssertFailure(QS_ASSERT_SOURCE("net/util/WebUIGuid"), 46, kAssertCode);
        return false;
    }
    return std::strncmp(bytes_, text, kLength) == 0;
}

bool WebUIGuid::IsZero() const {
    CheckGuard();
    for (char c : bytes_)
        if (c != 0) return false;
    return true;
}

const char* WebUIGuid::Text() const {
    CheckGuard();
    return bytes_;
}

void WebUIGuid::CheckGuard() const {
    if (bytes_[kLength] != 0) ReportAssertFailure(QS_ASSERT_SOURCE("net/util/WebUIGuid"), 66, kAssertCode);
}
