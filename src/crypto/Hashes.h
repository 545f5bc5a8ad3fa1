#pragma once
// The hash family: SHA-1 (Sha1.h), SHA-256, MD5, HMAC-SHA256 and BLAKE2b,
// all behind BaseHash, and the providers that create hashes of one algorithm.

#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/types.h>

#include "crypto/BaseHash.h"
#include "crypto/Sha1.h"

// SHA-256 (FIPS 180-4), 32-byte digest. Also used as a local object.
class Sha2 final : public EvpDigestHash {
public:
    Sha2();
    static constexpr size_t kDigestSize = 32;
};

// SHA-256 fetched once for the process, as Sha1Md.
const EVP_MD* Sha256Md();

// MD5 (RFC 1321), 16-byte digest.
class Md5 final : public EvpDigestHash {
public:
    Md5();
    static constexpr size_t kDigestSize = 16;
};

// HMAC-SHA256 (RFC 2104), 32-byte MAC. Serves one message: it cannot be
// reset, so only the two-argument Final applies.
class HMAC256 final : public BaseHash {
public:
    // An empty key is the zero-length key of RFC 2104; a key longer than the
    // 64-byte block is hashed first.
    explicit HMAC256(const ByteVector& key);
    explicit HMAC256(const std::vector<uint8_t>& key);
    ~HMAC256() override;
    HMAC256(const HMAC256&) = delete;
    HMAC256& operator=(const HMAC256&) = delete;

    using BaseHash::Update;
    BaseHash& Update(const uint8_t* data, size_t len) override;
    void Final(uint8_t* out, size_t len) override;
    // Always fatal.
    BaseHash& Reset() override;
    size_t DigestSize() const override { return kDigestSize; }

    static constexpr size_t kDigestSize = 32;

private:
    void Init(const uint8_t* key, size_t len);

    EVP_MAC_CTX* ctx = nullptr;
};

// BLAKE2b (RFC 7693). The digest is the first 32 bytes of BLAKE2b-512.
class Blake2b final : public EvpDigestHash {
public:
    // Started, like an object from Blake2bFactory.
    Blake2b();

    using EvpDigestHash::Final;
    void Final(uint8_t* out, size_t len) override;

    static constexpr size_t kDigestSize = 32;
};

// A new SHA-256 hash, started.
std::unique_ptr<BaseHash> Sha2Factory();
// A new BLAKE2b hash, started.
std::unique_ptr<BaseHash> Blake2bFactory();

// Creates hash objects of one algorithm for whoever holds the provider.
// Stateless; the instances live for the whole process and are never deleted
// through this interface.
class HashProvider {
public:
    virtual std::unique_ptr<BaseHash> NewFileHash() const = 0;
    virtual std::unique_ptr<BaseHash> NewPieceHash() const = 0;
    virtual std::unique_ptr<BaseHash> NewEntryHash() const = 0;
    virtual std::unique_ptr<BaseHash> NewSignatureHash() const = 0;
    virtual std::unique_ptr<BaseHash> NewKeyHash() const = 0;
    virtual std::unique_ptr<BaseHash> NewIdHash() const = 0;

protected:
    ~HashProvider() = default;
};

class Sha1Provider final : public HashProvider {
public:
    std::unique_ptr<BaseHash> NewFileHash() const override;
    std::unique_ptr<BaseHash> NewPieceHash() const override;
    std::unique_ptr<BaseHash> NewEntryHash() const override;
    std::unique_ptr<BaseHash> NewSignatureHash() const override;
    std::unique_ptr<BaseHash> NewKeyHash() const override;
    std::unique_ptr<BaseHash> NewIdHash() const override;
};

class Sha2Provider final : public HashProvider {
public:
    std::unique_ptr<BaseHash> NewFileHash() const override;
    std::unique_ptr<BaseHash> NewPieceHash() const override;
    std::unique_ptr<BaseHash> NewEntryHash() const override;
    std::unique_ptr<BaseHash> NewSignatureHash() const override;
    std::unique_ptr<BaseHash> NewKeyHash() const override;
    std::unique_ptr<BaseHash> NewIdHash() const override;
};

// PBKDF2 with HMAC-SHA256 (RFC 8018), a 32-byte key. False when OpenSSL fails.
bool Pbkdf2HmacSha256(const void* password, size_t passwordLen, const uint8_t* salt, size_t saltLen,
                      uint32_t rounds, uint8_t out[32]);

// Equality of two byte runs in a time that depends only on len.
bool ConstantTimeEqual(const void* a, const void* b, size_t len);

// The one instance of each provider.
const HashProvider& GetSha1Provider();
const HashProvider& GetSha2Provider();
