/*
 * Holds Ed25519 keys in their short forms, a 32-byte seed and a 32-byte public key, and builds the
 * 64-byte private key on the stack just for the calls that need it. An input of the wrong length
 * is not an error here: the object stays empty, and Serialize, Verify and Sign check for that
 * before using key bytes.
 */
#include "crypto/Ed25519Key.h"

#include <string.h>

#include "logging/Log.h"
#include "util/time/MonotonicClock.h"

ED25519PublicKey::ED25519PublicKey(const ByteVector& keyBytes) {
    if (keyBytes.size() == kEd25519PublicKeySize) key = keyBytes;
}

SerializedEntity ED25519PublicKey::Serialize() const {
    if (key.empty()) return SerializedEntity(-1);
    return SerializedEntity(key.data(), key.size());
}

bool ED25519PublicKey::Verify(const void* message, size_t len, const uint8_t* signature) const {
    if (key.size() != kEd25519PublicKeySize || !signature) return false;
    return Ed25519Verify(message, len, signature, key.data());
}

bool ED25519PublicKey::Verify(const void* message, size_t len, const uint8_t* signature,
                              size_t signatureLen) const {
    if (signatureLen != kEd25519SignatureSize) return false;
    return Verify(message, len, signature);
}

ED25519PrivateKey::ED25519PrivateKey() {
    seed.resize(kEd25519SeedSize);
    if (ReadRandomBytes(seed.data(), kEd25519SeedSize) != kEd25519SeedSize)
        AssertFailed(QS_ASSERT_SOURCE("crypto/ed25519"), 68, kAssertCode);
    DerivePublicKey();
}

ED25519PrivateKey::ED25519PrivateKey(const ByteVector& seedBytes) {
    if (seedBytes.size() != kEd25519SeedSize) return;
    seed = seedBytes;
    DerivePublicKey();
}

ED25519PrivateKey::~ED25519PrivateKey() {
    // The seed is the whole secret: overwrite it before the storage goes back.
    if (!seed.empty()) memset(seed.data(), 0xAA, seed.size());
    // Tells the compiler the wiped bytes may still be read, so it cannot drop the memset as a dead
    // store before the memory is freed.
    __asm__ __volatile__("" : : "r"(seed.data()) : "memory");
}

void ED25519PrivateKey::DerivePublicKey() {
    uint8_t pk[kEd25519PublicKeySize];
    uint8_t sk[kEd25519PrivateKeySize];
    Ed25519KeyPairFromSeed(seed.data(), seed.size(), pk, sk);
    // Seed and public key are enough to rebuild this buffer in Sign, so it is not kept.
    explicit_bzero(sk, sizeof(sk));
    publicKey.Assign(pk, sizeof(pk));
}

SerializedEntity ED25519PrivateKey::Serialize() const {
    if (!IsValid()) return SerializedEntity(-1);
    return SerializedEntity(seed.data(), seed.size());
}

ByteVector ED25519PrivateKey::Sign(const void* message, size_t len) const {
    ByteVector sig;
    if (!IsValid()) return sig;
    uint8_t sk[kEd25519PrivateKeySize];
    memcpy(sk, seed.data(), kEd25519SeedSize);
    // The signing key is the seed in bytes 0 to 31 followed by the public key in bytes 32 to 63.
    memcpy(sk + kEd25519SeedSize, publicKey.data(), kEd25519PublicKeySize);
    sig.resize(kEd25519SignatureSize);
    Ed25519Sign(message, len, sk, sig.data());
    explicit_bzero(sk, sizeof(sk));
    return sig;
}

std::shared_ptr<ED25519PublicKey> ED25519PrivateKey::GetPublicKey() const {
    return std::make_shared<ED25519PublicKey>(publicKey);
}
