#pragma once
// Ed25519 signatures (RFC 8032, plain variant) over byte buffers.
// Formats: seed 32 bytes, public key 32 bytes, private key 64 bytes (seed
// then public key), signature 64 bytes (R then S).
// None of these allocate; all are re-entrant.

#include <cstddef>
#include <cstdint>

constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519PrivateKeySize = 64;
constexpr size_t kEd25519SignatureSize = 64;

// A seed shorter than 32 bytes is padded with zero bytes (a 20-byte seed is
// those 20 bytes and 12 zeros). Writes the public key (32 bytes) and the
// private key (64 bytes). Returns false, writing nothing, for a seed longer
// than 32 bytes; true otherwise.
bool Ed25519KeyPairFromSeed(const uint8_t* seed, size_t seedLen, uint8_t* publicKey,
                            uint8_t* privateKey);

// Deterministic signature of the message; message may be null when len is 0.
// Bytes 32-63 of the private key are used as the public key as they stand.
// Always true.
bool Ed25519Sign(const void* message, size_t len, const uint8_t* privateKey,
                 uint8_t* signature);

// Reads exactly 64 signature bytes and 32 key bytes. True when the signature
// is valid for the message and key. A caller holding a signature of another
// length must treat it as invalid and not pass it.
bool Ed25519Verify(const void* message, size_t len, const uint8_t* signature,
                   const uint8_t* publicKey);

// Ed25519Verify for a signature held with its length: any length other than
// 64 bytes is invalid, and such a signature is not read.
bool Ed25519VerifyChecked(const void* message, size_t len, const uint8_t* signature,
                          size_t signatureLen, const uint8_t* publicKey);
