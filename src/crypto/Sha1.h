#pragma once

#include <memory>

#include <openssl/types.h>

#include "crypto/BaseHash.h"

// SHA-1 (FIPS 180-4), 20-byte digest.
class Sha1 final : public BaseHash {
public:
    Sha1();
    ~Sha1() override;
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    using BaseHash::Final;
    using BaseHash::Update;
    BaseHash& Update(const uint8_t* data, size_t len) override;
    BaseHash& Update(const ByteVector& bytes) override;
    BaseHash& Update(const void* data, size_t len) override;
    void Final(uint8_t* out, size_t len) override;
    BaseHash& Reset() override;
    size_t DigestSize() const override { return kDigestSize; }

    static constexpr size_t kDigestSize = 20;

private:
    EVP_MD_CTX* ctx;
};

// A new SHA-1 hash, started. Cannot fail.
std::unique_ptr<BaseHash> Sha1Factory();
