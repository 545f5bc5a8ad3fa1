#pragma once
// Holders for secrets in memory. Every holder is listed in the process-wide
// registry of AppSecrets from the end of its construction to the start of its
// destruction, so that all secrets can be overwritten at once when the process
// dies; each one overwrites its bytes with 0xAA whenever its value is replaced
// or released.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

// Overwrites the range with 0xAA; the stores survive even when the memory is
// freed right after.
void WipeBytes(void* data, size_t length);
// Older name of WipeBytes.
void SecureWipe(void* data, size_t length);

// The bytes up to the first NUL byte, or all of them when there is none.
std::string StringFromBuffer(const ByteVector& bytes);

namespace Secrets {

class Secret {
public:
    virtual ~Secret() = default;
    virtual void Wipe() = 0;

protected:
    Secret() = default;
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
};

// Holds a std::string or a ByteVector. The class that registers is the one
// that unregisters (and so wipes) in its destructor.
template <class T>
class SecretWrapper : public Secret {
public:
    SecretWrapper();
    SecretWrapper(const SecretWrapper& other);
    SecretWrapper(SecretWrapper&& other);
    SecretWrapper& operator=(const SecretWrapper& other);
    SecretWrapper& operator=(SecretWrapper&& other);
    SecretWrapper& operator=(T&& value);
    ~SecretWrapper() override;

    void Wipe() override;

    bool operator==(const SecretWrapper& other) const;
    const T& GetUnprotected() const { return value_; }
    bool empty() const { return value_.empty(); }
    size_t size() const { return value_.size(); }

protected:
    // Takes the buffer over without registering; the constructors register.
    struct NoRegister {};
    explicit SecretWrapper(NoRegister) {}
    void Adopt(T&& value);

    T value_;
};

extern template class SecretWrapper<std::string>;
extern template class SecretWrapper<ByteVector>;

// Wipes the whole buffer of a string (its spare capacity too) and empties it.
void WipeString(std::string& text);

class String : public SecretWrapper<std::string> {
public:
    String() = default;
    String(const String&) = default;
    String(String&&) = default;
    // Takes the text's buffer over; a short text's inline copy is wiped.
    explicit String(std::string&& text);
    explicit String(std::string_view text);
    explicit String(const char* text) : String(std::string_view(text)) {}

    String& operator=(const String&) = default;
    String& operator=(String&&) = default;
    using SecretWrapper<std::string>::operator=;
    // Assignment from the protected (stored) form.
    String& operator=(const std::string& protectedText);

    static String FromProtected(const std::string& protectedText);
    // The other holder's text with blanks, CR, LF and TAB removed at both ends.
    static String Trimmed(const String& other);

    String& Append(std::string_view text);
    void clear();

    std::string_view View() const { return value_; }
    const char* data() const { return value_.data(); }
    const char* c_str() const { return value_.c_str(); }

    // A stored form that could not be opened with the key in use: it is
    // written back unchanged rather than as an empty value.
    const std::string& KeptProtected() const { return keptProtected_; }

private:
    std::string keptProtected_;
};

class Blob : public SecretWrapper<ByteVector> {
public:
    Blob() = default;
    Blob(const Blob&) = default;
    Blob(Blob&&) = default;
    explicit Blob(ByteVector&& bytes);
    Blob(const void* data, size_t length);

    Blob& operator=(const Blob&) = default;
    Blob& operator=(Blob&&) = default;
    using SecretWrapper<ByteVector>::operator=;

    static Blob FromProtected(const void* data, size_t length);
    static Blob FromProtected(const ByteVector& bytes) { return FromProtected(bytes.data(), bytes.size()); }
    ByteVector GetProtected() const;

    // Growth moves the content into a buffer of exactly n bytes and wipes the
    // old one; the new bytes are left for the caller to fill. Shrinking wipes
    // the cut tail.
    void Resize(size_t n);
    Blob& Append(const void* data, size_t n);

    uint8_t* data() { return value_.data(); }
    const uint8_t* data() const { return value_.data(); }
};

// Holds a received dictionary that may carry secrets while it is processed;
// its texts are wiped when it goes (or when all secrets are wiped).
class BencodedDictWipe final : public Secret {
public:
    explicit BencodedDictWipe(BencodedDict&& dict);
    ~BencodedDictWipe() override;
    BencodedDictWipe(const BencodedDictWipe&) = delete;
    BencodedDictWipe& operator=(const BencodedDictWipe&) = delete;

    void Wipe() override;
    const BencodedDict& Get() const { return dict_; }

private:
    BencodedDict dict_;
};

}  // namespace Secrets

#include "crypto/AppSecrets.h"
