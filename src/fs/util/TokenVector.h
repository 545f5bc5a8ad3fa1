#pragma once
// Text tokens cut from one string at a single delimiter character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/string/StringSerializable.h"

class TokenVector : public std::vector<std::string>, public StringSerializable {
public:
    explicit TokenVector(char delimiter) : delimiter_(delimiter) {}
    TokenVector(const char* text, size_t length, char delimiter);
    TokenVector(const char* text, char delimiter);
    TokenVector(const std::string& text, char delimiter);
    // Takes the strings as they are: no splitting, empty strings kept.
    TokenVector(const std::vector<std::string>& tokens, char delimiter);
    ~TokenVector() override = default;

    char GetDelimiter() const { return delimiter_; }

    // The first count tokens (0: all) separated by d, after one d when leading.
    std::string Join(char d, size_t count = 0, bool leading = false) const;
    std::string GetPath(size_t count = 0, bool leading = false) const { return Join(delimiter_, count, leading); }

    std::string ToString() const override;
    // Drops all tokens and splits text at the same delimiter.
    virtual void FromString(const std::string& text);

    bool operator==(const TokenVector& other) const;
    bool operator!=(const TokenVector& other) const { return !(*this == other); }

protected:
    // Appends the non-empty runs between delimiters.
    void Split(std::string_view text);

private:
    char delimiter_;
};

// Semicolon-separated lists (cipher, transport and option lists).
class CipherList : public TokenVector {
public:
    CipherList() : TokenVector(';') {}
    explicit CipherList(const std::string& text) : TokenVector(text, ';') {}

    // One token is exactly "SYNC-SRP".
    bool HasSrp() const;
    // The other tokens joined by ':' for the TLS-PSK context; the plain PSK
    // suite when nothing is left.
    std::string ToOpenSslString() const;
};

// URL-style paths; remembers whether the text began with '/'.
class WebPathVector : public TokenVector {
public:
    WebPathVector() : TokenVector('/') {}
    explicit WebPathVector(const std::string& text);

    bool IsAbsolute() const { return absolute_; }
    // The first count tokens (0: all) joined with '/', led by '/' when absolute.
    std::string GetPathText(size_t count = 0) const { return Join('/', count, absolute_); }
    // Empty with fewer than two tokens.
    std::string GetParentPathText() const;

    bool operator==(const WebPathVector& other) const {
        return absolute_ == other.absolute_ && TokenVector::operator==(other);
    }
    bool operator!=(const WebPathVector& other) const { return !(*this == other); }

private:
    bool absolute_ = false;
};
