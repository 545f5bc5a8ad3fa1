#pragma once
// Ed25519 keys as objects, serialised in the manner of the RSA keys:
// a public key as its 32 bytes, a private key as its 32-byte seed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/KeyObject.h"
#include "crypto/ed25519/Ed25519.h"
#include "util/memory/ByteVector.h"

class ED25519PublicKey final : public ISerializable {
public:
    // Takes the bytes when they are exactly 32 long; otherwise the key is empty.
    explicit ED25519PublicKey(const ByteVector& keyBytes);

    bool IsValid() const { return !key.empty(); }
    // Status 0 and the 32 key bytes; status -1 and no bytes when empty.
    SerializedEntity Serialize() const override;
    // signature points at 64 bytes. False for an empty key.
    bool Verify(const void* message, size_t len, const uint8_t* signature) const;
    // The same for a signature of any length; only 64 bytes can be valid.
    bool Verify(const void* message, size_t len, const uint8_t* signature,
                size_t signatureLen) const;

private:
    ByteVector key;
};

class ED25519PrivateKey final : public ISerializable {
public:
    // A new random key from the system's random generator.
    ED25519PrivateKey();
    // Takes the seed when it is exactly 32 bytes; otherwise the key is empty.
    explicit ED25519PrivateKey(const ByteVector& seedBytes);
    ED25519PrivateKey(const ED25519PrivateKey&) = default;
    ED25519PrivateKey& operator=(const ED25519PrivateKey&) = default;
    ~ED25519PrivateKey();

    bool IsValid() const { return !seed.empty() && !publicKey.empty(); }
    // Status 0 and the 32 seed bytes; status -1 and no bytes when empty.
    SerializedEntity Serialize() const override;
    // A 64-byte signature; empty for an empty key.
    ByteVector Sign(const void* message, size_t len) const;
    // A new public key object; an empty (invalid) one for an empty key.
    std::shared_ptr<ED25519PublicKey> GetPublicKey() const;

private:
    void DerivePublicKey();

    ByteVector seed;
    ByteVector publicKey;
};
