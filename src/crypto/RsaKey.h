#pragma once
// RSA key holders over OpenSSL 3 for the TLS connections, and the library's
// one-time start-up. Keys are PKCS#1 DER on the outside; holders never change
// after construction and are shared through shared pointers.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/KeyObject.h"
#include "util/memory/ByteVector.h"

// Runs the library's start-up once per process; later calls return at once.
void InitOpenSSLOnce();
// Drains the library's error queue into one text, a line per error.
std::string GetOpenSSLErrorText();

class RSAKey : public ISerializable {
public:
    RSAKey(const RSAKey&) = delete;
    RSAKey& operator=(const RSAKey&) = delete;
    virtual ~RSAKey();

    bool IsValid() const { return key_ != nullptr; }
    // Lent without a reference.
    EVP_PKEY* GetKey() const { return key_; }
    // One more reference for the caller to release; null (reported) without a key.
    EVP_PKEY* TakeKeyReference() const;
    // The library's up-ref result, -1 without a key.
    int AddKeyReference() const;

protected:
    explicit RSAKey(EVP_PKEY* key) : key_(key) {}

    EVP_PKEY* key_;
};

class RSAPrivateKey : public RSAKey {
public:
    // PKCS#1 RSAPrivateKey DER; holds no key when it does not decode.
    explicit RSAPrivateKey(const ByteVector& der);

    SerializedEntity Serialize() const override;
    // PKCS#1 v1.5; empty on failure.
    ByteVector Decrypt(const ByteVector& ciphertext) const;
};

class RSAPublicKey : public RSAKey {
public:
    // PKCS#1 RSAPublicKey DER (not SubjectPublicKeyInfo).
    explicit RSAPublicKey(const ByteVector& der);
    // Adopts the caller's reference.
    explicit RSAPublicKey(EVP_PKEY* key) : RSAKey(key) {}

    SerializedEntity Serialize() const override;
    // PKCS#1 v1.5; empty on failure.
    ByteVector Encrypt(const ByteVector& plaintext) const;
    // RSA-PSS, SHA-1, salt 20.
    bool Verify(const ByteVector& message, const ByteVector& signature) const;
};

// A freshly generated 2048-bit key (exponent 65537).
class RSAKeyPair {
public:
    RSAKeyPair();
    ~RSAKeyPair();
    RSAKeyPair(const RSAKeyPair&) = delete;
    RSAKeyPair& operator=(const RSAKeyPair&) = delete;

    bool IsValid() const { return key_ != nullptr; }
    // Independent holders decoded from the pair's DER; empty without a key.
    std::shared_ptr<RSAPrivateKey> GetPrivateKey() const;
    std::shared_ptr<RSAPublicKey> GetPublicKey() const;

private:
    EVP_PKEY* key_ = nullptr;
};
