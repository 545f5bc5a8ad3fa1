#pragma once
// One-shot SHA-1 for the foundation layer (state-file guards, streamed state
// files, machine identity), which sits below the crypto library.

#include <cstddef>
#include <cstdint>

constexpr size_t kSha1DigestSize = 20;

// The SHA-1 of a, followed by b when given. False only when OpenSSL fails.
bool Sha1Digest(const void* a, size_t alen, uint8_t out[kSha1DigestSize], const void* b = nullptr,
                size_t blen = 0);
