/*
 * Computes SHA-1 over one or two buffers through OpenSSL's EVP interface: one call for a single
 * buffer, a context with two updates for a pair.
 */
#include "util/codec/Sha1Digest.h"

#include <openssl/evp.h>

namespace {

// Fetched once for the process and shared by every caller.
const EVP_MD* Sha1Md() {
    // A failed fetch is remembered too, so later calls also return false.
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

}  // namespace

bool Sha1Digest(const void* a, size_t alen, uint8_t out[kSha1DigestSize], const void* b, size_t blen) {
    const EVP_MD* md = Sha1Md();
    if (!md) return false;
    unsigned int len = 0;
    if (blen == 0) return EVP_Digest(a, alen, out, &len, md, nullptr) == 1 && len == kSha1DigestSize;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    const bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, a, alen) == 1 &&
                    EVP_DigestUpdate(ctx, b, blen) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1 &&
                    len == kSha1DigestSize;
    // Reached on failure as well, since the chain above stops without returning.
    EVP_MD_CTX_free(ctx);
    return ok;
}
