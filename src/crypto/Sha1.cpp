#include "crypto/Sha1.h"

#include <openssl/evp.h>

#include "logging/Log.h"
#include "util/ByteVector.h"

#define SHA_SOURCE QS_ASSERT_SOURCE("crypto/sha")

namespace {

// Fetched once for the process: a fetch per hash object would repeat the
// provider lookup, and callers hash per block.
const EVP_MD* Sha1Md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

}  // namespace

Sha1::Sha1() : ctx(EVP_MD_CTX_new()) {
    // Only a broken OpenSSL installation or exhausted memory gets here;
    // callers rely on hashing never failing.
    if (!ctx || !Sha1Md()) AssertFailed(SHA_SOURCE, __LINE__, kAssertCode);
    Reset();
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx); }

BaseHash& Sha1::Update(const uint8_t* data, size_t len) {
    if (len) EVP_DigestUpdate(ctx, data, len);
    return *this;
}

BaseHash& Sha1::Update(const ByteVector& bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    return *this;
}

BaseHash& Sha1::Update(const void* data, size_t len) {
    if (len) EVP_DigestUpdate(ctx, data, len);
    return *this;
}

void Sha1::Final(uint8_t* out, size_t len) {
    if (len != kDigestSize) AssertFailed(SHA_SOURCE, 36, kAssertCode);
    EVP_DigestFinal_ex(ctx, out, nullptr);
}

BaseHash& Sha1::Reset() {
    if (EVP_DigestInit_ex2(ctx, Sha1Md(), nullptr) != 1) AssertFailed(SHA_SOURCE, __LINE__, kAssertCode);
    return *this;
}

std::unique_ptr<BaseHash> Sha1Factory() { return std::make_unique<Sha1>(); }
