#include "crypto/RsaKey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "crypto/Sha1.h"
#include "logging/Log.h"

namespace {

#define X509_SOURCE QS_ASSERT_SOURCE("crypto/X509")

// Private or public PKCS#1 DER of the key; status as the serialised form wants it.
SerializedEntity EncodeKey(EVP_PKEY* key, bool isPrivate) {
    int len = -1;
    unsigned char* out = nullptr;
    if (key != nullptr) len = isPrivate ? i2d_PrivateKey(key, &out) : i2d_PublicKey(key, &out);
    if (len > 0 && out != nullptr) {
        SerializedEntity entity(out, static_cast<size_t>(len));
        // Private key bytes are cleared before the library buffer goes back.
        OPENSSL_clear_free(out, static_cast<size_t>(len));
        return entity;
    }
    OPENSSL_free(out);
    LogPrint(LOG_TLS, isPrivate ? "X509: failed to serialize private key" : "X509: failed to serialize public key");
    return SerializedEntity(len > 0 ? 0 : len);
}

// Encrypt or decrypt the whole input with the library's default RSA padding (PKCS#1 v1.5).
ByteVector RunRsaCipher(EVP_PKEY* key, const ByteVector& input, bool encrypt) {
    ByteVector out(key != nullptr ? static_cast<size_t>(EVP_PKEY_get_size(key)) : 0);
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    if (ctx == nullptr) {
        LogPrint(LOG_TLS, "X509: failed to EVP_PKEY_CTX_new");
        return ByteVector();
    }
    size_t outLen = out.size();
    bool ok = false;
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) <= 0) {
        LogPrint(LOG_TLS, encrypt ? "X509: failed to EVP_PKEY_encrypt_init" : "X509: failed to EVP_PKEY_decrypt_init");
    } else if ((encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &outLen, input.data(), input.size())
                        : EVP_PKEY_decrypt(ctx, out.data(), &outLen, input.data(), input.size())) <= 0) {
        LogPrint(LOG_TLS, encrypt ? "X509: failed to encrypt buffer" : "X509: failed to decrypt buffer");
    } else {
        ok = true;
    }
    EVP_PKEY_CTX_free(ctx);
    // A failed operation may leave its reasons queued; they belong to no one now.
    ERR_clear_error();
    if (!ok) return ByteVector();
    out.resize(outLen);
    return out;
}

}  // namespace

void InitOpenSSLOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

std::string GetOpenSSLErrorText() {
    std::string text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        if (!text.empty()) text += '\n';
        // A local buffer rather than the library's static one: callers run on many threads.
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        text += line;
    }
    return text;
}

RSAKey::~RSAKey() { EVP_PKEY_free(key_); }

EVP_PKEY* RSAKey::TakeKeyReference() const {
    if (key_ == nullptr || EVP_PKEY_up_ref(key_) != 1) {
        ReportAssertFailure(X509_SOURCE, __LINE__, kAssertCode);
        return nullptr;
    }
    return key_;
}

int RSAKey::AddKeyReference() const { return key_ != nullptr ? EVP_PKEY_up_ref(key_) : -1; }

RSAPrivateKey::RSAPrivateKey(const ByteVector& der) : RSAKey(nullptr) {
    const unsigned char* p = der.data();
    if (!der.empty()) key_ = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (key_ == nullptr) {
        ERR_clear_error();
        LogPrint(LOG_TLS, "X509: failed to decode private key");
    }
}

SerializedEntity RSAPrivateKey::Serialize() const { return EncodeKey(key_, true); }

ByteVector RSAPrivateKey::Decrypt(const ByteVector& ciphertext) const {
    if (key_ == nullptr) return ByteVector();
    return RunRsaCipher(key_, ciphertext, false);
}

RSAPublicKey::RSAPublicKey(const ByteVector& der) : RSAKey(nullptr) {
    const unsigned char* p = der.data();
    if (!der.empty()) key_ = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (key_ == nullptr)
        LogPrint(LOG_TLS, "X509: failed to decode public key: %s", GetOpenSSLErrorText().c_str());
}

SerializedEntity RSAPublicKey::Serialize() const { return EncodeKey(key_, false); }

ByteVector RSAPublicKey::Encrypt(const ByteVector& plaintext) const { return RunRsaCipher(key_, plaintext, true); }

bool RSAPublicKey::Verify(const ByteVector& message, const ByteVector& signature) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY* key = TakeKeyReference();
    EVP_PKEY_CTX* pctx = nullptr;
    int result = 0;
    if (md != nullptr && key != nullptr && EVP_DigestVerifyInit(md, &pctx, Sha1Md(), nullptr, key) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20) > 0 &&
        EVP_DigestVerifyUpdate(md, message.data(), message.size()) == 1) {
        result = EVP_DigestVerifyFinal(md, signature.data(), signature.size());
    }
    EVP_PKEY_free(key);
    EVP_MD_CTX_free(md);
    if (result == 1) return true;
    LogPrint(LOG_TLS, "RSAPublicKey: message verification failed: %s", GetOpenSSLErrorText().c_str());
    return false;
}

RSAKeyPair::RSAKeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) <= 0 ||
        EVP_PKEY_generate(ctx, &key_) <= 0) {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        ERR_clear_error();
        LogPrint(LOG_TLS, "X509: failed to generate key pair");
    }
    EVP_PKEY_CTX_free(ctx);
}

RSAKeyPair::~RSAKeyPair() { EVP_PKEY_free(key_); }

std::shared_ptr<RSAPrivateKey> RSAKeyPair::GetPrivateKey() const {
    if (key_ == nullptr) return nullptr;
    unsigned char* out = nullptr;
    const int len = i2d_PrivateKey(key_, &out);
    if (len <= 0 || out == nullptr) {
        OPENSSL_free(out);
        return nullptr;
    }
    ByteVector der(out, static_cast<size_t>(len));
    OPENSSL_clear_free(out, static_cast<size_t>(len));
    auto holder = std::make_shared<RSAPrivateKey>(der);
    // The intermediate copy held the private key; it is not left behind in freed memory.
    OPENSSL_cleanse(der.data(), der.size());
    return holder;
}

std::shared_ptr<RSAPublicKey> RSAKeyPair::GetPublicKey() const {
    if (key_ == nullptr) return nullptr;
    unsigned char* out = nullptr;
    const int len = i2d_PublicKey(key_, &out);
    if (len <= 0 || out == nullptr) {
        OPENSSL_free(out);
        return nullptr;
    }
    ByteVector der(out, static_cast<size_t>(len));
    OPENSSL_free(out);
    return std::make_shared<RSAPublicKey>(der);
}
