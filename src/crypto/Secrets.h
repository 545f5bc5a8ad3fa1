#pragma once
// Secret text that does not outlive its use: the holder wipes every buffer the
// text passed through, and values bound for storage are encrypted under the
// settings master key.

#include <cstddef>
#include <string>
#include <string_view>

// Overwrites every byte with 0xAA; the compiler may not drop the stores even
// when the memory is freed right after.
void SecureWipe(void* data, size_t length);

namespace Secrets {

// Takes the text over from the given string and wipes whatever stays in that
// string's buffer; wipes its own buffer when destroyed.
class String {
public:
    explicit String(std::string&& text);
    ~String();
    String(const String&) = delete;
    String& operator=(const String&) = delete;

    std::string_view View() const { return text_; }
    const char* data() const { return text_.data(); }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

// Wipes the whole buffer of a string (its spare capacity too) and empties it.
void WipeString(std::string& text);

}  // namespace Secrets

class AppSecrets {
public:
    // The value encrypted under the settings master key (AES-CBC, PKCS#7), or
    // the plain text while no master key is loaded. Never fails to the caller.
    static std::string EncryptValue(const Secrets::String& value);
};
