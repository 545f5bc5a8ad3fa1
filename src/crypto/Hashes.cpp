#include "crypto/Hashes.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "logging/Log.h"
#include "util/memory/ByteVector.h"

#define SHA_SOURCE QS_ASSERT_SOURCE("crypto/sha")
#define MD5_SOURCE QS_ASSERT_SOURCE("crypto/md5")
#define HMAC_SOURCE QS_ASSERT_SOURCE("crypto/hmac")

const EVP_MD* Sha256Md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

namespace {

// Each algorithm is fetched once for the process and shared: a fetch is a
// locked provider lookup, and callers create hashes per block.
const EVP_MD* Md5Md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

const EVP_MD* Blake2b512Md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    return md;
}

constexpr size_t kBlake2b512Size = 64;

// An HMAC-SHA256 context keyed with the empty key, from which every HMAC256
// is duplicated: the duplicate shares the fetched SHA-256 instead of fetching
// it again by name. Only read after set-up, so any thread may duplicate it.
const EVP_MAC_CTX* HmacSha256Template() {
    static const EVP_MAC_CTX* const tmpl = [] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);  // the context holds its own reference
        if (!ctx) return static_cast<EVP_MAC_CTX*>(nullptr);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        static const uint8_t kNoKey = 0;
        if (EVP_MAC_init(ctx, &kNoKey, 0, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return static_cast<EVP_MAC_CTX*>(nullptr);
        }
        return ctx;
    }();
    return tmpl;
}

}  // namespace

bool Pbkdf2HmacSha256(const void* password, size_t passwordLen, const uint8_t* salt, size_t saltLen,
                      uint32_t rounds, uint8_t out[32]) {
    static const uint8_t kEmpty = 0;
    const EVP_MD* md = Sha256Md();
    if (!md || rounds == 0 || rounds > 0x7fffffffu || passwordLen > 0x7fffffffu || saltLen > 0x7fffffffu) return false;
    return PKCS5_PBKDF2_HMAC(passwordLen ? static_cast<const char*>(password) : reinterpret_cast<const char*>(&kEmpty),
                             static_cast<int>(passwordLen), saltLen ? salt : &kEmpty, static_cast<int>(saltLen),
                             static_cast<int>(rounds), md, 32, out) == 1;
}

bool ConstantTimeEqual(const void* a, const void* b, size_t len) { return len == 0 || CRYPTO_memcmp(a, b, len) == 0; }

// BaseHash forwarders.

BaseHash& BaseHash::Update(const ByteVector& bytes) {
    if (!bytes.empty()) Update(bytes.data(), bytes.size());
    return *this;
}

BaseHash& BaseHash::Update(const void* data, size_t len) {
    if (len) Update(static_cast<const uint8_t*>(data), len);
    return *this;
}

// Sha2

Sha2::Sha2() : EvpDigestHash(Sha256Md(), kDigestSize, SHA_SOURCE, 55) {}

std::unique_ptr<BaseHash> Sha2Factory() { return std::make_unique<Sha2>(); }

// Md5

Md5::Md5() : EvpDigestHash(Md5Md(), kDigestSize, MD5_SOURCE, 28) {}

// HMAC256

HMAC256::HMAC256(const ByteVector& key) { Init(key.data(), key.size()); }

HMAC256::HMAC256(const std::vector<uint8_t>& key) { Init(key.data(), key.size()); }

void HMAC256::Init(const uint8_t* key, size_t len) {
    const EVP_MAC_CTX* tmpl = HmacSha256Template();
    ctx = tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr;
    if (!ctx) AssertFailed(HMAC_SOURCE, __LINE__, kAssertCode);
    // A null key would leave the context unkeyed; the empty key is a valid
    // RFC 2104 key and must still be applied.
    static const uint8_t kEmpty = 0;
    if (EVP_MAC_init(ctx, len ? key : &kEmpty, len, nullptr) != 1) AssertFailed(HMAC_SOURCE, __LINE__, kAssertCode);
}

HMAC256::~HMAC256() { EVP_MAC_CTX_free(ctx); }

BaseHash& HMAC256::Update(const uint8_t* data, size_t len) {
    if (len) EVP_MAC_update(ctx, data, len);
    return *this;
}

void HMAC256::Final(uint8_t* out, size_t len) {
    if (len != kDigestSize) AssertFailed(HMAC_SOURCE, 31, kAssertCode);
    size_t written = 0;
    EVP_MAC_final(ctx, out, &written, len);
}

BaseHash& HMAC256::Reset() { AssertFailed(HMAC_SOURCE, 20, kAssertCode); }

// Blake2b

Blake2b::Blake2b() : EvpDigestHash(Blake2b512Md(), kDigestSize, SHA_SOURCE, 150) {}

void Blake2b::Final(uint8_t* out, size_t len) {
    CheckFinalLength(len);
    // The context runs BLAKE2b-512, which always writes 64 bytes: finish into
    // scratch and hand out the first 32.
    uint8_t full[kBlake2b512Size];
    EVP_DigestFinal_ex(ctx, full, nullptr);
    std::memcpy(out, full, kDigestSize);
}

std::unique_ptr<BaseHash> Blake2bFactory() { return std::make_unique<Blake2b>(); }

// Providers

std::unique_ptr<BaseHash> Sha1Provider::NewFileHash() const { return Sha1Factory(); }
std::unique_ptr<BaseHash> Sha1Provider::NewPieceHash() const { return Sha1Factory(); }
std::unique_ptr<BaseHash> Sha1Provider::NewEntryHash() const { return Sha1Factory(); }
std::unique_ptr<BaseHash> Sha1Provider::NewSignatureHash() const { return Sha1Factory(); }
std::unique_ptr<BaseHash> Sha1Provider::NewKeyHash() const { return Sha1Factory(); }
std::unique_ptr<BaseHash> Sha1Provider::NewIdHash() const { return Sha1Factory(); }

std::unique_ptr<BaseHash> Sha2Provider::NewFileHash() const { return Sha2Factory(); }
std::unique_ptr<BaseHash> Sha2Provider::NewPieceHash() const { return Sha2Factory(); }
std::unique_ptr<BaseHash> Sha2Provider::NewEntryHash() const { return Sha2Factory(); }
std::unique_ptr<BaseHash> Sha2Provider::NewSignatureHash() const { return Sha2Factory(); }
std::unique_ptr<BaseHash> Sha2Provider::NewKeyHash() const { return Sha2Factory(); }
std::unique_ptr<BaseHash> Sha2Provider::NewIdHash() const { return Sha2Factory(); }

const HashProvider& GetSha1Provider() {
    // Never destroyed: holders may use it during static teardown.
    static const Sha1Provider* const provider = new Sha1Provider();
    return *provider;
}

const HashProvider& GetSha2Provider() {
    static const Sha2Provider* const provider = new Sha2Provider();
    return *provider;
}
