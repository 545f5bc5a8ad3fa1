#pragma once

#include <memory>

#include <openssl/types.h>

#include "crypto/BaseHash.h"

// One OpenSSL digest context behind the hash interface. Subclasses pass an
// algorithm fetched once for the process; a context is started at once.
class EvpDigestHash : public BaseHash {
public:
    ~EvpDigestHash() override;
    EvpDigestHash(const EvpDigestHash&) = delete;
    EvpDigestHash& operator=(const EvpDigestHash&) = delete;

    using BaseHash::Final;
    using BaseHash::Update;
    BaseHash& Update(const uint8_t* data, size_t len) override;
    BaseHash& Update(const ByteVector& bytes) override;
    BaseHash& Update(const void* data, size_t len) override;
    // Any length other than the digest size is fatal at (source, finalLine).
    void Final(uint8_t* out, size_t len) override;
    BaseHash& Reset() override;
    size_t DigestSize() const override { return size_; }

protected:
    EvpDigestHash(const EVP_MD* md, size_t digestSize, const char* source, int finalLine);
    void CheckFinalLength(size_t len) const;

    EVP_MD_CTX* ctx;

private:
    const EVP_MD* md_;
    size_t size_;
    const char* source_;
    int finalLine_;
};

// SHA-1 (FIPS 180-4), 20-byte digest.
class Sha1 final : public EvpDigestHash {
public:
    Sha1();
    static constexpr size_t kDigestSize = 20;
};

// SHA-1 fetched once for the process (a fetch is a locked provider lookup);
// null only when the provider is missing. Any thread.
const EVP_MD* Sha1Md();

// A new SHA-1 hash, started. Cannot fail.
std::unique_ptr<BaseHash> Sha1Factory();
