#pragma once
// A web-UI session identifier: 20 characters of [0-9a-zA-Z] kept as 20 bytes
// and a guard byte that stays 0, so Text() is always a C string. The default
// value is all zero bytes and matches no session.
//
// Threads: a plain value; Generate draws kernel randomness, any thread.

#include <cstddef>

class WebUIGuid {
public:
    static constexpr size_t kLength = 20;

    // A fresh identifier from the system's secure random source.
    static WebUIGuid Generate();

    // Copies the first 20 bytes of text (a client's identifier); null or a
    // shorter text leaves the zero identifier.
    void Assign(const char* text);
    // The first 20 bytes compared; null compares unequal.
    bool Equals(const char* text) const;
    bool IsZero() const;
    const char* Text() const;

private:
    // A guard byte that is not 0 means someone wrote past the identifier.
    void CheckGuard() const;

    char bytes_[kLength + 1] = {};
};
