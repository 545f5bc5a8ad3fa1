#include "crypto/Secrets.h"

#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/string/Utf8.h"

void WipeBytes(void* data, size_t length) {
    if (data == nullptr || length == 0) return;
    std::memset(data, 0xAA, length);
    // The barrier makes the stores observable, so they survive dead-store
    // elimination even when the buffer is freed next.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

void SecureWipe(void* data, size_t length) { WipeBytes(data, length); }

std::string StringFromBuffer(const ByteVector& bytes) {
    if (bytes.empty()) return std::string();
    const char* p = reinterpret_cast<const char*>(bytes.data());
    const void* nul = std::memchr(p, 0, bytes.size());
    return std::string(p, nul ? static_cast<const char*>(nul) - p : bytes.size());
}

namespace Secrets {

namespace {

// After a move, a short text leaves its characters behind in the source's
// inline buffer; a vector hands its whole buffer over and leaves nothing.
void WipeLeftovers(std::string& source) { WipeString(source); }
void WipeLeftovers(ByteVector&) {}

}  // namespace

void WipeString(std::string& text) {
    // Spare capacity may still hold an earlier, longer text: wipe all of it.
    text.resize(text.capacity());
    WipeBytes(text.data(), text.size());
    text.clear();
}

template <class T>
SecretWrapper<T>::SecretWrapper() {
    AppSecrets::Register(this);
}

template <class T>
SecretWrapper<T>::SecretWrapper(const SecretWrapper& other) : Secret(), value_(other.value_) {
    AppSecrets::Register(this);
}

template <class T>
SecretWrapper<T>::SecretWrapper(SecretWrapper&& other) : Secret(), value_(std::move(other.value_)) {
    WipeLeftovers(other.value_);
    AppSecrets::Register(this);
}

template <class T>
SecretWrapper<T>& SecretWrapper<T>::operator=(const SecretWrapper& other) {
    if (this == &other) return *this;
    Wipe();
    if (other.value_.size() > value_.capacity()) {
        // The old buffer is already wiped; release it rather than let the
        // container copy into it and free it behind our back.
        T fresh(other.value_);
        value_ = std::move(fresh);
    } else {
        value_.assign(other.value_.begin(), other.value_.end());
    }
    return *this;
}

template <class T>
SecretWrapper<T>& SecretWrapper<T>::operator=(SecretWrapper&& other) {
    if (this == &other) return *this;
    Adopt(std::move(other.value_));
    return *this;
}

template <class T>
SecretWrapper<T>& SecretWrapper<T>::operator=(T&& value) {
    Adopt(std::move(value));
    return *this;
}

template <class T>
void SecretWrapper<T>::Adopt(T&& value) {
    Wipe();
    T().swap(value_);
    value_ = std::move(value);
    WipeLeftovers(value);
}

template <class T>
SecretWrapper<T>::~SecretWrapper() {
    AppSecrets::Unregister(this);
}

template <class T>
void SecretWrapper<T>::Wipe() {
    WipeBytes(value_.data(), value_.size());
}

template <class T>
bool SecretWrapper<T>::operator==(const SecretWrapper& other) const {
    if (value_.size() != other.value_.size()) return false;
    return value_.empty() || std::memcmp(value_.data(), other.value_.data(), value_.size()) == 0;
}

template class SecretWrapper<std::string>;
template class SecretWrapper<ByteVector>;

String::String(std::string&& text) : SecretWrapper(NoRegister{}) {
    AppSecrets::Register(this);
    value_ = std::move(text);
    WipeLeftovers(text);
}

String::String(std::string_view text) : SecretWrapper(NoRegister{}) {
    AppSecrets::Register(this);
    value_.assign(text.data(), text.size());
}

String& String::operator=(const std::string& protectedText) {
    Wipe();
    keptProtected_.clear();
    AppSecrets& secrets = GetAppSecrets();
    if (!secrets.HasMasterKey()) {
        value_.assign(protectedText);
        return *this;
    }
    ByteVector cipher = Base64Decode(protectedText);
    ByteVector plain = secrets.DecryptBytes(cipher);
    std::string text = StringFromBuffer(plain);
    WipeBytes(plain.data(), plain.size());
    // Without a MAC, a wrong key still passes the padding check about once in
    // 256 tries; what it yields is then not text.
    if (!IsValidUtf8(text.data(), text.size())) {
        WipeString(text);
        text.clear();
        plain.clear();
    }
    if (text.empty() && !protectedText.empty() && plain.empty()) {
        // Not readable with the key in use (another key, damage): the stored
        // form is kept so that saving this holder does not destroy it.
        keptProtected_ = protectedText;
        LogPrintMasked(LOG_GENERAL, "AS: a stored secret does not decrypt with the key in use, kept as stored");
    }
    Adopt(std::move(text));
    return *this;
}

String String::FromProtected(const std::string& protectedText) {
    String result;
    result = protectedText;
    return result;
}

String String::Trimmed(const String& other) {
    auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
    std::string_view text = other.View();
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return String(text);
}

String& String::Append(std::string_view text) {
    keptProtected_.clear();
    if (value_.size() + text.size() < value_.capacity()) {
        value_.append(text.data(), text.size());
        return *this;
    }
    std::string joined;
    joined.reserve(value_.size() + text.size());
    joined.append(value_);
    joined.append(text.data(), text.size());
    Adopt(std::move(joined));
    return *this;
}

void String::clear() {
    Wipe();
    value_.clear();
    keptProtected_.clear();
}

Blob::Blob(ByteVector&& bytes) : SecretWrapper(NoRegister{}) {
    AppSecrets::Register(this);
    value_ = std::move(bytes);
}

Blob::Blob(const void* data, size_t length) : SecretWrapper(NoRegister{}) {
    AppSecrets::Register(this);
    value_.Assign(data, length);
}

Blob Blob::FromProtected(const void* data, size_t length) {
    Blob result;
    result.value_ = GetAppSecrets().DecryptBytes(data, length);
    return result;
}

ByteVector Blob::GetProtected() const { return GetAppSecrets().EncryptBytes(value_.data(), value_.size()); }

void Blob::Resize(size_t n) {
    const size_t size = value_.size();
    if (n == size) return;
    if (n < size) {
        // The cut tail would otherwise stay in spare capacity unwiped.
        WipeBytes(value_.data() + n, size - n);
        value_.resize(n);
        return;
    }
    ByteVector grown;
    grown.reserve(n);
    grown.resize(n);
    if (size != 0) std::memcpy(grown.data(), value_.data(), size);
    Wipe();
    ByteVector().swap(value_);
    value_ = std::move(grown);
}

Blob& Blob::Append(const void* data, size_t n) {
    const size_t old = value_.size();
    Resize(old + n);
    if (n != 0) std::memcpy(value_.data() + old, data, n);
    return *this;
}

namespace {

void WipeBencTexts(BencEntity& value) {
    switch (value.GetType()) {
        case BENC_STRING:
            WipeString(const_cast<std::string&>(value.StringRef()));
            break;
        case BENC_LIST: {
            BencodedList& list = static_cast<BencodedList&>(value);
            for (size_t i = 0; i < list.GetCount(); ++i) WipeBencTexts(*list.At(i));
            break;
        }
        case BENC_DICT:
            for (auto& entry : const_cast<BencDictMap&>(value.GetDictMap())) WipeBencTexts(entry.second);
            break;
        default:
            break;
    }
}

}  // namespace

BencodedDictWipe::BencodedDictWipe(BencodedDict&& dict) : dict_(std::move(dict)) { AppSecrets::Register(this); }

BencodedDictWipe::~BencodedDictWipe() {
    AppSecrets::Unregister(this);
    WipeBencTexts(dict_);
}

void BencodedDictWipe::Wipe() { WipeBencTexts(dict_); }

}  // namespace Secrets
