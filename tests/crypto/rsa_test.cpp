#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/RsaKey.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"

namespace {

ByteVector FromLibrary(unsigned char* bytes, int len) {
    ByteVector out;
    if (len > 0) out.Assign(bytes, static_cast<size_t>(len));
    OPENSSL_free(bytes);
    return out;
}

ByteVector Pattern(size_t n) {
    ByteVector v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Signs with the library directly: RSA-PSS, salt 20, the given digest.
ByteVector PssSign(EVP_PKEY* key, const char* digest, const ByteVector& message) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    ByteVector sig;
    if (EVP_DigestSignInit_ex(md, &pctx, digest, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20) > 0 && EVP_DigestSign(md, nullptr, &len, message.data(),
                                                                          message.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(md, sig.data(), &len, message.data(), message.size()) == 1)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(md);
    return sig;
}

class RsaKeyTest : public ::testing::Test {
protected:
    // Key generation is the slow part; two pairs serve every test.
    static void SetUpTestSuite() {
        InitOpenSSLOnce();
        pair_ = new RSAKeyPair();
        other_ = new RSAKeyPair();
    }
    static void TearDownTestSuite() {
        delete pair_;
        delete other_;
        pair_ = other_ = nullptr;
    }
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(LOG_TLS);
        ERR_clear_error();
        TakeNewLogTexts();
    }

    static RSAKeyPair* pair_;
    static RSAKeyPair* other_;
};

RSAKeyPair* RsaKeyTest::pair_ = nullptr;
RSAKeyPair* RsaKeyTest::other_ = nullptr;

TEST_F(RsaKeyTest, GeneratedKeyIs2048BitsWithExponent65537) {
    ASSERT_TRUE(pair_->IsValid());
    auto pub = pair_->GetPublicKey();
    ASSERT_TRUE(pub && pub->IsValid());
    EXPECT_EQ(EVP_PKEY_get_bits(pub->GetKey()), 2048);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub->GetKey()), EVP_PKEY_RSA);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub->GetKey(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_TRUE(TakeNewLogTexts().empty());
}

TEST_F(RsaKeyTest, EachGetterCallGivesAnIndependentHolder) {
    auto a = pair_->GetPublicKey();
    auto b = pair_->GetPublicKey();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a->GetKey(), b->GetKey());
    const SerializedEntity sa = a->Serialize();
    const SerializedEntity sb = b->Serialize();
    EXPECT_EQ(sa.status, 0);
    EXPECT_FALSE(sa.empty());
    EXPECT_EQ(static_cast<const ByteVector&>(sa), static_cast<const ByteVector&>(sb));

    auto p = pair_->GetPrivateKey();
    auto q = pair_->GetPrivateKey();
    ASSERT_TRUE(p && q && p->IsValid());
    EXPECT_NE(p->GetKey(), q->GetKey());
    EXPECT_EQ(static_cast<const ByteVector&>(p->Serialize()), static_cast<const ByteVector&>(q->Serialize()));
}

TEST_F(RsaKeyTest, DerRoundTripsThroughTheHolders) {
    auto priv = pair_->GetPrivateKey();
    auto pub = pair_->GetPublicKey();
    const SerializedEntity privDer = priv->Serialize();
    const SerializedEntity pubDer = pub->Serialize();
    ASSERT_EQ(privDer.status, 0);
    ASSERT_EQ(pubDer.status, 0);

    RSAPrivateKey priv2(privDer);
    RSAPublicKey pub2(pubDer);
    ASSERT_TRUE(priv2.IsValid());
    ASSERT_TRUE(pub2.IsValid());
    EXPECT_EQ(static_cast<const ByteVector&>(priv2.Serialize()), static_cast<const ByteVector&>(privDer));
    EXPECT_EQ(static_cast<const ByteVector&>(pub2.Serialize()), static_cast<const ByteVector&>(pubDer));
    EXPECT_EQ(EVP_PKEY_eq(priv2.GetKey(), pub2.GetKey()), 1);
}

// The encodings are PKCS#1, so they agree with the library's RSA-specific
// encoders and survive the PEM forms that other tools write.
TEST_F(RsaKeyTest, EncodingsArePkcs1AndSurvivePem) {
    auto priv = pair_->GetPrivateKey();
    auto pub = pair_->GetPublicKey();
    const SerializedEntity privDer = priv->Serialize();
    const SerializedEntity pubDer = pub->Serialize();

    // PKCS#1 RSAPrivateKey starts with SEQUENCE { INTEGER 0 (version), ... }.
    ASSERT_GT(privDer.size(), 8u);
    EXPECT_EQ(privDer[0], 0x30);

    // Private key: the traditional "RSA PRIVATE KEY" PEM form is PKCS#1 inside.
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, priv->GetKey(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* pemText = nullptr;
    const long pemLen = BIO_get_mem_data(bio, &pemText);
    EXPECT_EQ(std::string(pemText, static_cast<size_t>(pemLen)).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(back, nullptr);
    unsigned char* der = nullptr;
    const ByteVector reencoded = FromLibrary(der, i2d_PrivateKey(back, &der));
    EVP_PKEY_free(back);
    EXPECT_EQ(reencoded, static_cast<const ByteVector&>(privDer));
    EXPECT_TRUE(RSAPrivateKey(reencoded).IsValid());

    // Public key: through a SubjectPublicKeyInfo PEM and back to PKCS#1.
    bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, pub->GetKey()), 1);
    back = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(back, nullptr);
    der = nullptr;
    const ByteVector pubAgain = FromLibrary(der, i2d_PublicKey(back, &der));
    EVP_PKEY_free(back);
    EXPECT_EQ(pubAgain, static_cast<const ByteVector&>(pubDer));
}

TEST_F(RsaKeyTest, SubjectPublicKeyInfoIsNotAcceptedAsPkcs1) {
    auto pub = pair_->GetPublicKey();
    unsigned char* der = nullptr;
    const ByteVector spki = FromLibrary(der, i2d_PUBKEY(pub->GetKey(), &der));
    ASSERT_FALSE(spki.empty());
    TakeNewLogTexts();

    RSAPublicKey fromSpki(spki);
    EXPECT_FALSE(fromSpki.IsValid());
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to decode public key: "));
    EXPECT_EQ(ERR_peek_error(), 0u);  // the reasons went into the line
}

TEST_F(RsaKeyTest, UndecodablePrivateKeyLogsOnlyTheFixedText) {
    const SerializedEntity privDer = pair_->GetPrivateKey()->Serialize();
    struct Case {
        const char* name;
        ByteVector der;
    };
    const Case cases[] = {
        {"empty", ByteVector()},
        {"truncated", ByteVector(privDer.data(), privDer.size() / 2)},
        {"garbage", Pattern(64)},
        {"public key", pair_->GetPublicKey()->Serialize()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeNewLogTexts();
        RSAPrivateKey key(c.der);
        EXPECT_FALSE(key.IsValid());
        // No key bytes or library detail reach the log.
        EXPECT_EQ(TakeNewLogTexts(), std::vector<std::string>{"X509: failed to decode private key"});
    }
}

TEST_F(RsaKeyTest, HoldersWithoutKeyFailEveryOperation) {
    RSAPrivateKey priv{ByteVector()};
    RSAPublicKey pub{ByteVector()};
    TakeNewLogTexts();

    const SerializedEntity sp = priv.Serialize();
    EXPECT_EQ(sp.status, -1);
    EXPECT_TRUE(sp.empty());
    const SerializedEntity su = pub.Serialize();
    EXPECT_EQ(su.status, -1);
    EXPECT_TRUE(su.empty());
    auto lines = TakeNewLogTexts();
    EXPECT_TRUE(HasLine(lines, "X509: failed to serialize private key"));
    EXPECT_TRUE(HasLine(lines, "X509: failed to serialize public key"));

    // Decrypt without a key says nothing; Encrypt reports the missing context.
    EXPECT_TRUE(priv.Decrypt(Pattern(16)).empty());
    EXPECT_TRUE(TakeNewLogTexts().empty());
    EXPECT_TRUE(pub.Encrypt(Pattern(16)).empty());
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to EVP_PKEY_CTX_new"));

    EXPECT_EQ(pub.TakeKeyReference(), nullptr);  // reported, not fatal
    EXPECT_EQ(pub.AddKeyReference(), -1);
    EXPECT_FALSE(pub.Verify(Pattern(8), Pattern(256)));
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "RSAPublicKey: message verification failed: "));
}

TEST_F(RsaKeyTest, KeyReferencesAreCountedByTheLibrary) {
    auto pub = pair_->GetPublicKey();
    EVP_PKEY* ref = pub->TakeKeyReference();
    ASSERT_EQ(ref, pub->GetKey());
    EXPECT_EQ(pub->AddKeyReference(), 1);
    EVP_PKEY_free(ref);
    EVP_PKEY_free(ref);
    // The holder's own reference still works after the extra ones are gone.
    pub.reset();
}

TEST_F(RsaKeyTest, EncryptDecryptAtAndBeyondThePkcs1Limit) {
    auto priv = pair_->GetPrivateKey();
    auto pub = pair_->GetPublicKey();
    for (size_t n : {size_t(0), size_t(1), size_t(245)}) {
        SCOPED_TRACE(n);
        const ByteVector plain = Pattern(n);
        const ByteVector cipher = pub->Encrypt(plain);
        ASSERT_EQ(cipher.size(), 256u);
        EXPECT_EQ(priv->Decrypt(cipher), plain);
    }
    TakeNewLogTexts();
    EXPECT_TRUE(pub->Encrypt(Pattern(246)).empty());
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to encrypt buffer"));
}

TEST_F(RsaKeyTest, DecryptUnderAnotherKeyFails) {
    const ByteVector cipher = other_->GetPublicKey()->Encrypt(Pattern(32));
    ASSERT_EQ(cipher.size(), 256u);
    TakeNewLogTexts();
    EXPECT_TRUE(pair_->GetPrivateKey()->Decrypt(cipher).empty());
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to decrypt buffer"));

    ByteVector shortCipher(cipher.data(), 100);
    EXPECT_TRUE(other_->GetPrivateKey()->Decrypt(shortCipher).empty());
}

TEST_F(RsaKeyTest, VerifyAcceptsOnlyPssWithSha1AndSalt20) {
    auto priv = pair_->GetPrivateKey();
    auto pub = pair_->GetPublicKey();
    const ByteVector message = Pattern(100);

    const ByteVector sha1Sig = PssSign(priv->GetKey(), "SHA1", message);
    ASSERT_EQ(sha1Sig.size(), 256u);
    EXPECT_TRUE(pub->Verify(message, sha1Sig));
    EXPECT_TRUE(TakeNewLogTexts().empty());

    ByteVector tampered = message;
    tampered[0] ^= 1;
    EXPECT_FALSE(pub->Verify(tampered, sha1Sig));
    EXPECT_FALSE(other_->GetPublicKey()->Verify(message, sha1Sig));

    const ByteVector sha256Sig = PssSign(priv->GetKey(), "SHA256", message);
    ASSERT_EQ(sha256Sig.size(), 256u);
    EXPECT_FALSE(pub->Verify(message, sha256Sig));
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "RSAPublicKey: message verification failed: "));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RsaKeyTest, ErrorTextJoinsQueuedErrorsAndEmptiesTheQueue) {
    EXPECT_EQ(GetOpenSSLErrorText(), "");
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    const std::string text = GetOpenSSLErrorText();
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("bad decrypt"), std::string::npos);
    EXPECT_NE(text.find("data too large for key size"), std::string::npos);
    EXPECT_LT(text.find("bad decrypt"), text.find("data too large"));
    EXPECT_EQ(GetOpenSSLErrorText(), "");
}

TEST_F(RsaKeyTest, FailedGenerationGivesNoHolders) {
    // No provider matches this query, so the key-generation context cannot be made.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=absent-for-test"), 1);
    RSAKeyPair failed;
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    EXPECT_FALSE(failed.IsValid());
    EXPECT_EQ(failed.GetPrivateKey(), nullptr);
    EXPECT_EQ(failed.GetPublicKey(), nullptr);
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to generate key pair"));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
