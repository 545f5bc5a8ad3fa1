#include "crypto/Secrets.h"

#include <cstring>

void SecureWipe(void* data, size_t length) {
    if (data == nullptr || length == 0) return;
    std::memset(data, 0xAA, length);
    // The barrier makes the stores observable, so they survive dead-store
    // elimination even when the buffer is freed next.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

namespace Secrets {

void WipeString(std::string& text) {
    // Spare capacity may still hold an earlier, longer text: wipe all of it.
    text.resize(text.capacity());
    SecureWipe(text.data(), text.size());
    text.clear();
}

String::String(std::string&& text) : text_(std::move(text)) {
    // A long text moved its heap buffer over; a short one was copied out of the
    // source's inline buffer, which still holds it.
    WipeString(text);
}

String::~String() { WipeString(text_); }

}  // namespace Secrets

std::string AppSecrets::EncryptValue(const Secrets::String& value) {
    // The settings master key is not loaded by anything yet; while there is
    // none, values are kept as given. Encryption under the key goes here.
    return std::string(value.View());
}
