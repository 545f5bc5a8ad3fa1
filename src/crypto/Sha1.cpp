#include "crypto/Sha1.h"

#include <openssl/evp.h>

#include "logging/Log.h"
#include "util/memory/ByteVector.h"

#define SHA_SOURCE QS_ASSERT_SOURCE("crypto/sha")

// Fetched once for the process: a fetch per hash object would repeat the
// provider lookup, and callers hash per block.
const EVP_MD* Sha1Md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

EvpDigestHash::EvpDigestHash(const EVP_MD* md, size_t digestSize, const char* source, int finalLine)
    : ctx(EVP_MD_CTX_new()), md_(md), size_(digestSize), source_(source), finalLine_(finalLine) {
    // Only a broken OpenSSL installation or exhausted memory gets here;
    // callers rely on hashing never failing.
    if (!ctx || !md_) AssertFailed(source_, __LINE__, kAssertCode);
    Reset();
}

EvpDigestHash::~EvpDigestHash() { EVP_MD_CTX_free(ctx); }

BaseHash& EvpDigestHash::Update(const uint8_t* data, size_t len) {
    if (len) EVP_DigestUpdate(ctx, data, len);
    return *this;
}

BaseHash& EvpDigestHash::Update(const ByteVector& bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    return *this;
}

BaseHash& EvpDigestHash::Update(const void* data, size_t len) {
    if (len) EVP_DigestUpdate(ctx, data, len);
    return *this;
}

void EvpDigestHash::CheckFinalLength(size_t len) const {
    if (len != size_) AssertFailed(source_, finalLine_, kAssertCode);
}

void EvpDigestHash::Final(uint8_t* out, size_t len) {
    CheckFinalLength(len);
    EVP_DigestFinal_ex(ctx, out, nullptr);
}

BaseHash& EvpDigestHash::Reset() {
    if (EVP_DigestInit_ex2(ctx, md_, nullptr) != 1) AssertFailed(source_, __LINE__, kAssertCode);
    return *this;
}

Sha1::Sha1() : EvpDigestHash(Sha1Md(), kDigestSize, SHA_SOURCE, 36) {}

std::unique_ptr<BaseHash> Sha1Factory() { return std::make_unique<Sha1>(); }
