#include "fs/util/TokenVector.h"

#include <cstring>

TokenVector::TokenVector(const char* text, size_t length, char delimiter) : delimiter_(delimiter) {
    if (text) Split(std::string_view(text, length));
}

TokenVector::TokenVector(const char* text, char delimiter) : delimiter_(delimiter) {
    if (text) Split(std::string_view(text));
}

TokenVector::TokenVector(const std::string& text, char delimiter) : delimiter_(delimiter) { Split(text); }

TokenVector::TokenVector(const std::vector<std::string>& tokens, char delimiter)
    : std::vector<std::string>(tokens), delimiter_(delimiter) {}

void TokenVector::Split(std::string_view text) {
    while (!text.empty()) {
        const void* hit = std::memchr(text.data(), delimiter_, text.size());
        if (!hit) {
            emplace_back(text);
            return;
        }
        const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (p > 0) emplace_back(text.substr(0, p));
        text.remove_prefix(p + 1);
    }
}

std::string TokenVector::Join(char d, size_t count, bool leading) const {
    std::string out;
    out.reserve(256);
    if (leading) out.push_back(d);
    const size_t n = (count == 0 || count > size()) ? size() : count;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(d);
        out += (*this)[i];
    }
    return out;
}

std::string TokenVector::ToString() const { return Join(delimiter_); }

void TokenVector::FromString(const std::string& text) {
    clear();
    Split(text);
}

bool TokenVector::operator==(const TokenVector& other) const {
    return delimiter_ == other.delimiter_ &&
           static_cast<const std::vector<std::string>&>(*this) == static_cast<const std::vector<std::string>&>(other);
}

WebPathVector::WebPathVector(const std::string& text) : TokenVector(text, '/'), absolute_(!text.empty() && text[0] == '/') {}

std::string WebPathVector::GetParentPathText() const { return size() < 2 ? std::string() : GetPathText(size() - 1); }

namespace {
constexpr const char* kSrpCipher = "SYNC-SRP";
}  // namespace

bool CipherList::HasSrp() const {
    for (const std::string& token : *this) {
        if (token == kSrpCipher) return true;
    }
    return false;
}

std::string CipherList::ToOpenSslString() const {
    std::string joined;
    for (const std::string& token : *this) {
        if (token == kSrpCipher) continue;
        if (!joined.empty()) joined += ':';
        joined += token;
    }
    return joined.empty() ? std::string("PSK-AES128-GCM-SHA256") : joined;
}
