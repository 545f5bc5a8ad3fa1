#include "crypto/Sha1.h"

#include <openssl/evp.h>

#include "logging/Log.h"

namespace {

#define SHA1_SOURCE QS_ASSERT_SOURCE("crypto/Sha1")

// Fetched once: a fetch per hash object would repeat the provider lookup.
const EVP_MD* Sha1Md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

class Sha1Hash final : public BaseHash {
public:
    Sha1Hash() : ctx_(EVP_MD_CTX_new()) {
        // Only a broken OpenSSL installation or exhausted memory gets here;
        // callers rely on hashing never failing.
        if (!ctx_ || !Sha1Md()) AssertFailed(SHA1_SOURCE, __LINE__, kAssertCode);
        Start();
    }
    ~Sha1Hash() override { EVP_MD_CTX_free(ctx_); }
    Sha1Hash(const Sha1Hash&) = delete;
    Sha1Hash& operator=(const Sha1Hash&) = delete;

    void Update(const void* data, size_t len) override {
        if (len && EVP_DigestUpdate(ctx_, data, len) != 1) AssertFailed(SHA1_SOURCE, __LINE__, kAssertCode);
    }
    size_t GetDigestSize() const override { return kSize; }
    void Final(uint8_t* out) override {
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_, out, &len) != 1 || len != kSize) AssertFailed(SHA1_SOURCE, __LINE__, kAssertCode);
        Start();
    }

private:
    static constexpr size_t kSize = 20;

    void Start() {
        if (EVP_DigestInit_ex2(ctx_, Sha1Md(), nullptr) != 1) AssertFailed(SHA1_SOURCE, __LINE__, kAssertCode);
    }

    EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<BaseHash> Sha1Factory() { return std::make_unique<Sha1Hash>(); }
