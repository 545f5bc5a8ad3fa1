#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto/RsaKey.h"
#include "crypto/X509SyncCertificate.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "util/codec/Base64.h"

namespace {

using CertPtr = std::shared_ptr<X509SyncCertificate>;

ByteVector ByteList(std::initializer_list<uint8_t> list) { return ByteVector(list.begin(), list.size()); }

ByteVector Der(X509* cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    ByteVector der;
    if (len > 0) der.Assign(out, static_cast<size_t>(len));
    OPENSSL_free(out);
    return der;
}

std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
}

// The form `openssl x509 -noout -fingerprint -sha256` prints, from the library's own digest.
std::string ColonHex(const unsigned char* bytes, size_t n) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(part, sizeof(part), i ? ":%02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

std::string LibraryFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return std::string();
    return ColonHex(md, len);
}

std::string SubjectSerialText(X509* cert) {
    return GetNameEntryText(X509_get_subject_name(cert), NID_serialNumber);
}

X509_NAME* MakeName(const char* commonName, const char* serialNumber) {
    X509_NAME* name = X509_NAME_new();
    if (commonName)
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    if (serialNumber)
        X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(serialNumber), -1, -1, 0);
    return name;
}

// A certificate made with the library directly, for shapes the creators never make.
X509* ForeignCertificate(EVP_PKEY* key, const char* basicConstraints) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 9);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = MakeName("MFRGG", "1");
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, name);
    X509_NAME_free(name);
    if (basicConstraints) {
        X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basic_constraints, basicConstraints);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

class X509CertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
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
        ASSERT_TRUE(pair_->IsValid());
        ASSERT_TRUE(other_->IsValid());
        TakeNewLogTexts();
    }

    static CertPtr MakeCA(const ByteVector& subject = ByteList({1, 2, 3, 4, 5}), int64_t serial = 77) {
        return X509SyncCertificate::CreateSelfSignedCA(pair_->GetPrivateKey(), pair_->GetPublicKey(), subject, serial);
    }

    static RSAKeyPair* pair_;
    static RSAKeyPair* other_;
};

RSAKeyPair* X509CertTest::pair_ = nullptr;
RSAKeyPair* X509CertTest::other_ = nullptr;

TEST_F(X509CertTest, SelfSignedCaCarriesTheCaProfile) {
    const ByteVector subject = ByteList({0xDE, 0xAD, 0xBE, 0xEF, 0x01});
    auto priv = pair_->GetPrivateKey();
    auto pub = pair_->GetPublicKey();
    const time_t before = time(nullptr);
    CertPtr ca = X509SyncCertificate::CreateSelfSignedCA(priv, pub, subject, -5);
    const time_t after = time(nullptr);
    ASSERT_TRUE(ca && ca->IsValid());
    X509* x = ca->GetX509();

    // Extensions are only defined from version 3 on.
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    int64_t serial = 0;
    ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(x)), 1);
    EXPECT_EQ(serial, -5);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(ca->GetPrivateKey(), priv);
    EXPECT_EQ(ca->GetPublicKey(), pub);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), pub->GetKey()), 1);
    EXPECT_EQ(X509_verify(x, pub->GetKey()), 1);

    // Subject: commonName then serialNumber, nothing else.
    X509_NAME* name = X509_get_subject_name(x);
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 0))), NID_commonName);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 1))), NID_serialNumber);
    EXPECT_EQ(ca->GetSubjectCommonName(), Base32Encode(subject));
    EXPECT_EQ(ca->GetSubjectCommonNameBytes(), subject);
    EXPECT_EQ(X509_NAME_cmp(name, X509_get_issuer_name(x)), 0);

    // Extensions: basicConstraints then keyUsage, both critical.
    ASSERT_EQ(X509_get_ext_count(x), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 0))), NID_basic_constraints);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 1))), NID_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, 0)), 1);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, 1)), 1);
    EXPECT_EQ(X509_check_ca(x), 1);
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_DIGITAL_SIGNATURE));

    // Identifier: the subject bytes, then the random serialNumber big-endian.
    const ByteVector& id = ca->GetSubjectID();
    ASSERT_EQ(id.size(), subject.size() + 8);
    EXPECT_EQ(ByteVector(id.data(), subject.size()), subject);
    unsigned long long randomSerial = 0;
    ASSERT_EQ(std::sscanf(SubjectSerialText(x).c_str(), "%llu", &randomSerial), 1);
    EXPECT_LT(randomSerial, 1ULL << 63);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(id[subject.size() + i], static_cast<uint8_t>(randomSerial >> (8 * (7 - i))));
    EXPECT_EQ(ca->GetIssuerID(), id);
    EXPECT_TRUE(ca->IsSelfIssued());

    // Validity: ten years and ten minutes, starting ten minutes back.
    const int64_t span = ca->GetNotAfter() - ca->GetNotBefore();
    EXPECT_TRUE(span == 315360600 || span == 315360601) << span;
    EXPECT_GE(ca->GetNotBefore(), before - 600);
    EXPECT_LE(ca->GetNotBefore(), after - 600);
    EXPECT_TRUE(TakeNewLogTexts().empty());
}

TEST_F(X509CertTest, IssuedCertificatesFollowTheirProfile) {
    CertPtr ca = MakeCA();
    ASSERT_TRUE(ca);
    const ByteVector subject = ByteList({9, 8, 7});
    auto leafKey = other_->GetPublicKey();
    CertPtr leaf = X509SyncCertificate::CreateWithIssuer(ca, leafKey, subject, false, 1234);
    ASSERT_TRUE(leaf && leaf->IsValid());
    X509* x = leaf->GetX509();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    ASSERT_EQ(X509_get_ext_count(x), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 0))), NID_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, 0)), 1);
    EXPECT_EQ(X509_get_ext_by_NID(x, NID_basic_constraints, -1), -1);
    EXPECT_EQ(X509_get_key_usage(x),
              static_cast<uint32_t>(KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_verify(x, pair_->GetPublicKey()->GetKey()), 1);  // signed by the CA's key
    EXPECT_EQ(leaf->GetPrivateKey(), nullptr);
    EXPECT_EQ(leaf->GetPublicKey(), leafKey);

    EXPECT_EQ(leaf->GetIssuerID(), ca->GetSubjectID());
    EXPECT_EQ(ByteVector(leaf->GetSubjectID().data(), subject.size()), subject);
    EXPECT_EQ(leaf->GetSubjectID().size(), subject.size() + 8);
    EXPECT_TRUE(leaf->IsIssuedBy(*ca));
    EXPECT_FALSE(leaf->IsSelfIssued());
    EXPECT_FALSE(ca->IsIssuedBy(*leaf));

    CertPtr subCa = X509SyncCertificate::CreateWithIssuer(ca, leafKey, subject, true, 5);
    ASSERT_TRUE(subCa);
    ASSERT_EQ(X509_get_ext_count(subCa->GetX509()), 2);
    EXPECT_EQ(X509_check_ca(subCa->GetX509()), 1);
    EXPECT_TRUE(TakeNewLogTexts().empty());
}

TEST_F(X509CertTest, ChainVerifiesOnlyAgainstItsIssuer) {
    CertPtr ca = MakeCA();
    CertPtr leaf = X509SyncCertificate::CreateWithIssuer(ca, other_->GetPublicKey(), ByteList({1}), false, 2);
    ASSERT_TRUE(ca && leaf);
    int error = -1;
    EXPECT_TRUE(leaf->VerifyChain({ca}, X509_PURPOSE_ANY, &error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(TakeNewLogTexts().empty());

    error = 0;
    EXPECT_FALSE(leaf->VerifyChain({}, X509_PURPOSE_ANY, &error));
    EXPECT_NE(error, 0);
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: cert chain verification failed: "));

    CertPtr stranger = X509SyncCertificate::CreateSelfSignedCA(other_->GetPrivateKey(), other_->GetPublicKey(),
                                                               ByteList({1, 2, 3, 4, 5}), 77);
    EXPECT_FALSE(leaf->VerifyChain({stranger}, X509_PURPOSE_ANY, nullptr));
}

TEST_F(X509CertTest, CreatorsFailWithoutKeys) {
    CertPtr ca = MakeCA();
    CertPtr leaf = X509SyncCertificate::CreateWithIssuer(ca, other_->GetPublicKey(), ByteList({1}), false, 2);
    ASSERT_TRUE(leaf);
    // An issued certificate holds no private key, so it cannot issue.
    EXPECT_EQ(X509SyncCertificate::CreateWithIssuer(leaf, pair_->GetPublicKey(), ByteList({2}), false, 3), nullptr);
    EXPECT_EQ(X509SyncCertificate::CreateWithIssuer(nullptr, pair_->GetPublicKey(), ByteList({2}), false, 3), nullptr);
    EXPECT_EQ(X509SyncCertificate::CreateWithIssuer(ca, nullptr, ByteList({2}), false, 3), nullptr);

    auto noPriv = std::make_shared<RSAPrivateKey>(ByteVector());
    auto noPub = std::make_shared<RSAPublicKey>(ByteVector());
    EXPECT_EQ(X509SyncCertificate::CreateSelfSignedCA(noPriv, pair_->GetPublicKey(), ByteList({1}), 1), nullptr);
    EXPECT_EQ(X509SyncCertificate::CreateSelfSignedCA(pair_->GetPrivateKey(), noPub, ByteList({1}), 1), nullptr);
    EXPECT_EQ(X509SyncCertificate::CreateSelfSignedCA(nullptr, pair_->GetPublicKey(), ByteList({1}), 1), nullptr);
}

TEST_F(X509CertTest, SignAndVerifyUsePssSha256WithCaCertificatesOnly) {
    CertPtr ca = MakeCA();
    ASSERT_TRUE(ca);
    const std::string message = "folder handshake";
    const ByteVector sig = ca->Sign(message.data(), message.size());
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(ca->Verify(message.data(), message.size(), sig.data(), sig.size()));
    EXPECT_TRUE(TakeNewLogTexts().empty());

    EXPECT_FALSE(ca->Verify("folder handshakE", message.size(), sig.data(), sig.size()));
    EXPECT_EQ(TakeNewLogTexts(), std::vector<std::string>{"X509: message verification failed"});
    // The key holder's own check uses SHA-1.
    EXPECT_FALSE(ca->GetPublicKey()->Verify(ByteVector(message), sig));

    // The same key in a certificate without basicConstraints, or with CA:FALSE.
    CertPtr leaf = X509SyncCertificate::CreateWithIssuer(ca, pair_->GetPublicKey(), ByteList({3}), false, 4);
    ASSERT_TRUE(leaf);
    TakeNewLogTexts();
    EXPECT_FALSE(leaf->Verify(message.data(), message.size(), sig.data(), sig.size()));
    EXPECT_EQ(TakeNewLogTexts(), (std::vector<std::string>{"X509: failed to get certificate basic constraints",
                                                           "X509: message verification failed"}));

    auto priv = pair_->GetPrivateKey();
    X509SyncCertificate notCa(ForeignCertificate(priv->GetKey(), "critical,CA:FALSE"), false);
    ASSERT_TRUE(notCa.IsValid());
    TakeNewLogTexts();
    EXPECT_FALSE(notCa.Verify(message.data(), message.size(), sig.data(), sig.size()));
    EXPECT_EQ(TakeNewLogTexts(), (std::vector<std::string>{"X509: attempt to verify with not CA certificate",
                                                           "X509: message verification failed"}));

    // A private-key holder without a key signs nothing.
    ca->SetPrivateKey(std::make_shared<RSAPrivateKey>(ByteVector()));
    EXPECT_TRUE(ca->Sign(message.data(), message.size()).empty());
}

TEST_F(X509CertTest, FingerprintMatchesTheLibrarysSha256) {
    CertPtr ca = MakeCA();
    ASSERT_TRUE(ca);
    auto a = ca->GetFingerprint();
    auto b = ca->GetFingerprint();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), 32u);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(ColonHex(a->data(), a->size()), LibraryFingerprint(ca->GetX509()));

    // The same value over the DER bytes, and after a PEM round trip.
    const ByteVector der = Der(ca->GetX509());
    unsigned char md[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(ByteVector(md, len), *a);
    std::string plain = ColonHex(md, len);
    std::erase(plain, ':');
    EXPECT_EQ(a->ToString(), plain);  // how the connection layer prints it

    const std::string pem = Pem(ca->GetX509());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* fromPem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(fromPem, nullptr);
    X509SyncCertificate adopted(fromPem, false);
    EXPECT_EQ(*adopted.GetFingerprint(), *a);

    // Different certificates, different fingerprints.
    EXPECT_NE(*MakeCA()->GetFingerprint(), *a);
}

TEST_F(X509CertTest, FingerprintOfAnEmptyHolderIsEmpty) {
    X509SyncCertificate empty;
    auto fp = empty.GetFingerprint();
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(fp->empty());
}

TEST_F(X509CertTest, DerAndPemRoundTrips) {
    CertPtr ca = MakeCA();
    const SerializedEntity first = ca->Serialize();
    const SerializedEntity second = ca->Serialize();
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(static_cast<const ByteVector&>(first), static_cast<const ByteVector&>(second));
    EXPECT_EQ(static_cast<const ByteVector&>(first), Der(ca->GetX509()));

    X509SyncCertificate decoded(static_cast<const ByteVector&>(first));
    ASSERT_TRUE(decoded.IsValid());
    EXPECT_EQ(static_cast<const ByteVector&>(decoded.Serialize()), static_cast<const ByteVector&>(first));
    EXPECT_EQ(decoded.GetSubjectID(), ca->GetSubjectID());
    EXPECT_EQ(decoded.GetNotAfter(), ca->GetNotAfter());
    EXPECT_EQ(static_cast<const ByteVector&>(decoded.GetPublicKey()->Serialize()),
              static_cast<const ByteVector&>(ca->GetPublicKey()->Serialize()));
    EXPECT_EQ(decoded.GetPrivateKey(), nullptr);
    // A decoded CA verifies what its original signs.
    const ByteVector sig = ca->Sign("x", 1);
    EXPECT_TRUE(decoded.Verify("x", 1, sig.data(), sig.size()));

    const std::string pem = Pem(decoded.GetX509());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* back = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509SyncCertificate fromPem(back, false);
    EXPECT_EQ(fromPem.GetX509(), back);  // adopted, not copied
    EXPECT_EQ(static_cast<const ByteVector&>(fromPem.Serialize()), static_cast<const ByteVector&>(first));

    X509SyncCertificate copied(back, true);
    EXPECT_NE(copied.GetX509(), back);
    EXPECT_EQ(static_cast<const ByteVector&>(copied.Serialize()), static_cast<const ByteVector&>(first));
}

TEST_F(X509CertTest, HoldersWithoutCertificateStayInvalid) {
    struct Case {
        const char* name;
        ByteVector der;
    };
    const ByteVector good = MakeCA()->Serialize();
    const Case cases[] = {
        {"empty", ByteVector()},
        {"truncated", ByteVector(good.data(), good.size() - 10)},
        {"text", ByteVector(std::string("-----BEGIN CERTIFICATE-----\n"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeNewLogTexts();
        X509SyncCertificate cert(c.der);
        EXPECT_FALSE(cert.IsValid());
        EXPECT_EQ(cert.GetX509(), nullptr);
        EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to decode certificate"));
        for (int i = 0; i < 2; ++i) {
            const SerializedEntity s = cert.Serialize();
            EXPECT_EQ(s.status, -1);
            EXPECT_TRUE(s.empty());
        }
        EXPECT_TRUE(cert.GetSubjectID().empty());
        EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to get certificate subject"));
        EXPECT_TRUE(cert.GetIssuerID().empty());
        EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to get certificate issuer"));
        EXPECT_EQ(cert.GetSubjectCommonName(), "");
        EXPECT_EQ(cert.GetNotBefore(), 0);
        EXPECT_EQ(cert.GetNotAfter(), 0);
        EXPECT_FALSE(cert.IsSelfIssued());
        EXPECT_FALSE(cert.LoadPublicKey());
    }

    // A certificate object without a public key.
    X509SyncCertificate bare(X509_new(), false);
    EXPECT_FALSE(bare.IsValid());
    EXPECT_EQ(bare.GetPublicKey(), nullptr);
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to X509_get_pubkey"));
}

TEST_F(X509CertTest, LoadFromFileReadsDerOnly) {
    testsupport::TempDir dir("x509test");
    ASSERT_FALSE(dir.path().empty());
    CertPtr ca = MakeCA();
    const ByteVector der = ca->Serialize();
    const std::string pem = Pem(ca->GetX509());
    auto write = [](const std::string& path, const void* data, size_t n) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data, 1, n, f), n);
        std::fclose(f);
    };
    write(dir / "cert.der", der.data(), der.size());
    write(dir / "cert.pem", pem.data(), pem.size());
    write(dir / "empty", "", 0);
    TakeNewLogTexts();

    EXPECT_EQ(X509SyncCertificate::LoadFromFile(dir / "missing"), nullptr);
    EXPECT_TRUE(TakeNewLogTexts().empty());

    CertPtr loaded = X509SyncCertificate::LoadFromFile(dir / "cert.der");
    ASSERT_TRUE(loaded && loaded->IsValid());
    EXPECT_EQ(*loaded->GetFingerprint(), *ca->GetFingerprint());

    for (const char* name : {"cert.pem", "empty"}) {
        SCOPED_TRACE(name);
        CertPtr bad = X509SyncCertificate::LoadFromFile(dir / name);
        ASSERT_NE(bad, nullptr);
        EXPECT_FALSE(bad->IsValid());
        EXPECT_TRUE(HasLine(TakeNewLogTexts(), "X509: failed to decode certificate"));
    }
}

TEST_F(X509CertTest, CertificatesFromStackAppendsInReverse) {
    CertPtr a = MakeCA(ByteList({0xA}));
    CertPtr b = MakeCA(ByteList({0xB}));
    CertPtr c = MakeCA(ByteList({0xC}));
    CertPtr existing = MakeCA(ByteList({0xE}));
    STACK_OF(X509)* stack = sk_X509_new_null();
    sk_X509_push(stack, a->GetX509());
    sk_X509_push(stack, b->GetX509());
    sk_X509_push(stack, c->GetX509());

    std::vector<CertPtr> list{existing};
    EXPECT_EQ(X509SyncCertificate::CertificatesFromStack(list, stack), 3);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], existing);
    EXPECT_EQ(*list[1]->GetFingerprint(), *c->GetFingerprint());
    EXPECT_EQ(*list[2]->GetFingerprint(), *b->GetFingerprint());
    EXPECT_EQ(*list[3]->GetFingerprint(), *a->GetFingerprint());
    EXPECT_NE(list[3]->GetX509(), a->GetX509());  // copies: the stack stays the caller's
    EXPECT_EQ(sk_X509_num(stack), 3);
    EXPECT_EQ(sk_X509_value(stack, 0), a->GetX509());
    sk_X509_free(stack);

    STACK_OF(X509)* emptyStack = sk_X509_new_null();
    EXPECT_EQ(X509SyncCertificate::CertificatesFromStack(list, emptyStack), 0);
    sk_X509_free(emptyStack);
    EXPECT_EQ(X509SyncCertificate::CertificatesFromStack(list, nullptr), -1);
    EXPECT_EQ(list.size(), 4u);
}

TEST(X509NameTest, NameToIdReadsCommonNameAndSerialNumber) {
    struct Case {
        const char* commonName;
        const char* serialNumber;
        ByteVector id;
    };
    const Case cases[] = {
        {"MFRGG", "1", ByteList({0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"MFRGG", nullptr, ByteList({0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"MFRGG", "0x10", ByteList({0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0x10})},
        {"mfrgg", "010", ByteList({0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 8})},
        {"MFRGG", "twelve", ByteList({0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"MF!GG", "258", ByteList({0, 0, 0, 0, 0, 0, 1, 2})},
        {nullptr, "18446744073709551615", ByteList({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {nullptr, nullptr, ByteList({0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.commonName ? c.commonName : "-") + " / " + (c.serialNumber ? c.serialNumber : "-"));
        X509_NAME* name = MakeName(c.commonName, c.serialNumber);
        EXPECT_EQ(NameToID(name), c.id);
        X509_NAME_free(name);
    }
}

TEST(X509NameTest, EntryTextIsUtf8AndEmptyWhenMissing) {
    X509_NAME* name = MakeName("Grüße", nullptr);
    EXPECT_EQ(GetNameEntryText(name, NID_commonName), "Grüße");
    EXPECT_EQ(GetNameEntryText(name, NID_serialNumber), "");
    EXPECT_EQ(GetNameEntryText(nullptr, NID_commonName), "");
    X509_NAME_free(name);
}

TEST(X509TimeTest, Asn1TimesReadAsUtcSeconds) {
    struct Case {
        int type;
        const char* text;
        int64_t seconds;
    };
    const Case cases[] = {
        {V_ASN1_UTCTIME, "691231235959Z", 3155759999LL},
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "991231235959Z", 946684799},
        {V_ASN1_UTCTIME, "260101120000Z", 1767268800},
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000LL},
        {V_ASN1_GENERALIZEDTIME, "19991231235959.5Z", 946684799},
        // Too short or not digits: nothing is read past the end.
        {V_ASN1_UTCTIME, "7001", 0},
        {V_ASN1_GENERALIZEDTIME, "205001010000", 0},
        {V_ASN1_UTCTIME, "70010100x000Z", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASN1_STRING* time = ASN1_STRING_type_new(c.type);
        ASSERT_EQ(ASN1_STRING_set(time, c.text, -1), 1);
        EXPECT_EQ(Asn1TimeToUnix(time), c.seconds);
        ASN1_STRING_free(time);
    }
    EXPECT_EQ(Asn1TimeToUnix(nullptr), 0);
}

TEST_F(X509CertTest, NoKeyMaterialReachesTheLog) {
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
    auto priv = pair_->GetPrivateKey();
    const ByteVector privDer = priv->Serialize();
    TakeNewLogTexts();

    CertPtr ca = X509SyncCertificate::CreateSelfSignedCA(priv, pair_->GetPublicKey(), ByteList({1}), 1);
    const ByteVector sig = ca->Sign("m", 1);
    ca->Verify("n", 1, sig.data(), sig.size());
    ca->VerifyChain({}, X509_PURPOSE_ANY, nullptr);
    RSAPrivateKey broken(ByteVector(privDer.data(), privDer.size() - 1));
    pair_->GetPublicKey()->Encrypt(ByteVector(300));
    priv->Decrypt(ByteVector(256));

    const std::string hex = privDer.ToString();
    const std::string b64 = Base64Encode(privDer);
    const auto lines = TakeNewLogTexts();
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        // Any 16-byte run of the private key, in either printed form.
        for (size_t at = 0; at + 32 <= hex.size(); at += 32) EXPECT_EQ(line.find(hex.substr(at, 32)), std::string::npos);
        for (size_t at = 0; at + 24 <= b64.size(); at += 24) EXPECT_EQ(line.find(b64.substr(at, 24)), std::string::npos);
    }
}

}  // namespace
