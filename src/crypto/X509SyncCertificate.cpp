#include "crypto/X509SyncCertificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crypto/Hashes.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/time/MonotonicClock.h"
#include "util/posix/PosixFiles.h"
#include "util/string/NumberParse.h"
#include "util/string/strfmt.h"

namespace {

#define X509_SOURCE QS_ASSERT_SOURCE("crypto/X509")

constexpr long kNotBeforeSlack = 600;         // tolerate peers whose clocks run behind
constexpr long kValiditySeconds = 315360000;  // 3,650 days
constexpr int kFingerprintSize = 32;

// RSA-PSS with SHA-256 and salt 20 on a digest context for signing or verifying.
bool SetPss(EVP_PKEY_CTX* pctx) {
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20) > 0;
}

// A random value below 2^63 for the subject's serialNumber.
uint64_t RandomSubjectSerial() {
    uint64_t value = 0;
    if (ReadRandomBytes(&value, sizeof(value)) < sizeof(value)) {
        LogPrintAlways("Failed to generate strong random serial - %u", static_cast<unsigned>(errno));
        value = static_cast<uint64_t>(std::rand());
    }
    return value & ~(uint64_t(1) << 63);
}

bool AddExtension(X509* cert, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, nullptr, nid, value);
    if (ext == nullptr) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Builds and signs a certificate; null on failure (the caller logs).
X509* BuildCertificate(EVP_PKEY* signingKey, EVP_PKEY* publicKey, const ByteVector& subject, int64_t serial,
                       const X509_NAME* issuerName, bool ca) {
    X509* cert = X509_new();
    if (cert == nullptr) return nullptr;
    bool ok = X509_set_pubkey(cert, publicKey) == 1 &&
              ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -kNotBeforeSlack) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) != nullptr;

    X509_NAME* name = X509_get_subject_name(cert);
    const std::string commonName = Base32Encode(subject);
    char serialText[100];
    StrFormatBuf(serialText, sizeof(serialText), "%Lu", RandomSubjectSerial());
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(serialText), -1, -1, 0);
    ok = ok && X509_set_issuer_name(cert, issuerName != nullptr ? issuerName : name) == 1;

    if (ca) {
        ok = ok && AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert, NID_key_usage, "critical,keyCertSign,digitalSignature");
    } else {
        ok = ok && AddExtension(cert, NID_key_usage, "critical,keyEncipherment,keyAgreement,digitalSignature");
    }
    // Extensions exist only from version 3 on; strict verifiers reject a
    // version 1 certificate that carries them.
    ok = ok && X509_set_version(cert, X509_VERSION_3) == 1;
    ok = ok && X509_sign(cert, signingKey, Sha256Md()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

std::shared_ptr<X509SyncCertificate> CreateCertificate(const std::shared_ptr<RSAPrivateKey>& signer,
                                                       const std::shared_ptr<RSAPublicKey>& publicKey,
                                                       const ByteVector& subject, int64_t serial,
                                                       const X509_NAME* issuerName, bool ca, const char* failure,
                                                       X509** out) {
    EVP_PKEY* signingKey = nullptr;
    if (signer == nullptr) {
        ReportAssertFailure(X509_SOURCE, __LINE__, kAssertCode);
    } else {
        signingKey = signer->TakeKeyReference();
    }
    if (signingKey == nullptr) return nullptr;
    EVP_PKEY* pubKey = publicKey != nullptr ? publicKey->TakeKeyReference() : nullptr;
    if (pubKey == nullptr) {
        if (publicKey == nullptr) ReportAssertFailure(X509_SOURCE, __LINE__, kAssertCode);
        EVP_PKEY_free(signingKey);
        return nullptr;
    }
    *out = BuildCertificate(signingKey, pubKey, subject, serial, issuerName, ca);
    EVP_PKEY_free(signingKey);
    EVP_PKEY_free(pubKey);
    if (*out == nullptr) {
        ERR_clear_error();
        LogPrint(LOG_TLS, "%s", failure);
        return nullptr;
    }
    return std::make_shared<X509SyncCertificate>();
}

int TwoDigits(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

X509SyncCertificate::X509SyncCertificate() { InitOpenSSLOnce(); }

X509SyncCertificate::X509SyncCertificate(const ByteVector& der) {
    InitOpenSSLOnce();
    const unsigned char* p = der.data();
    if (!der.empty()) cert_ = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert_ == nullptr) {
        ERR_clear_error();
        LogPrint(LOG_TLS, "X509: failed to decode certificate");
    }
    LoadPublicKey();
}

X509SyncCertificate::X509SyncCertificate(X509* cert, bool copy) {
    InitOpenSSLOnce();
    cert_ = copy && cert != nullptr ? X509_dup(cert) : cert;
    LoadPublicKey();
}

X509SyncCertificate::~X509SyncCertificate() { X509_free(cert_); }

bool X509SyncCertificate::LoadPublicKey() {
    if (cert_ == nullptr) return false;
    EVP_PKEY* key = X509_get_pubkey(cert_);
    if (key == nullptr) {
        ERR_clear_error();
        LogPrint(LOG_TLS, "X509: failed to X509_get_pubkey");
        publicKey_.reset();
        return false;
    }
    publicKey_ = std::make_shared<RSAPublicKey>(key);
    return true;
}

std::shared_ptr<X509SyncCertificate> X509SyncCertificate::LoadFromFile(const std::string& path) {
    int fd = PosixFs::OpenFile(path.c_str(), PosixFs::kOpenRead);
    if (fd == -1) return nullptr;
    struct stat st {};
    ByteVector bytes;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t count = 0;
        if (!PosixFs::ReadAt(fd, bytes.data(), bytes.size(), &count)) count = 0;
        bytes.resize(count);
    }
    PosixFs::CloseFd(fd);
    return std::make_shared<X509SyncCertificate>(bytes);
}

std::shared_ptr<X509SyncCertificate> X509SyncCertificate::CreateSelfSignedCA(
    const std::shared_ptr<RSAPrivateKey>& privateKey, const std::shared_ptr<RSAPublicKey>& publicKey,
    const ByteVector& subject, int64_t serial) {
    InitOpenSSLOnce();
    X509* cert = nullptr;
    auto holder = CreateCertificate(privateKey, publicKey, subject, serial, nullptr, true,
                                    "X509: failed to create selfsigned certificate", &cert);
    if (holder == nullptr) return nullptr;
    holder->cert_ = cert;
    holder->publicKey_ = publicKey;
    holder->privateKey_ = privateKey;
    return holder;
}

std::shared_ptr<X509SyncCertificate> X509SyncCertificate::CreateWithIssuer(
    const std::shared_ptr<X509SyncCertificate>& issuer, const std::shared_ptr<RSAPublicKey>& publicKey,
    const ByteVector& subject, bool ca, int64_t serial) {
    InitOpenSSLOnce();
    const X509_NAME* issuerName =
        issuer != nullptr && issuer->cert_ != nullptr ? X509_get_subject_name(issuer->cert_) : nullptr;
    // Without the issuer's name the certificate would claim to be its own issuer.
    if (issuerName == nullptr) {
        ReportAssertFailure(X509_SOURCE, __LINE__, kAssertCode);
        return nullptr;
    }
    X509* cert = nullptr;
    auto holder = CreateCertificate(issuer->privateKey_, publicKey, subject, serial, issuerName, ca,
                                    "X509: failed to create certificate with issuer", &cert);
    if (holder == nullptr) return nullptr;
    holder->cert_ = cert;
    holder->publicKey_ = publicKey;
    return holder;
}

int X509SyncCertificate::CertificatesFromStack(std::vector<std::shared_ptr<X509SyncCertificate>>& list,
                                               const stack_st_X509* stack) {
    if (stack == nullptr) return -1;
    const int count = sk_X509_num(stack);
    for (int i = count - 1; i >= 0; --i)
        list.push_back(std::make_shared<X509SyncCertificate>(sk_X509_value(stack, i), true));
    return count;
}

bool X509SyncCertificate::IsValid() const {
    return cert_ != nullptr && publicKey_ != nullptr && publicKey_->IsValid();
}

const ByteVector& X509SyncCertificate::GetSubjectID() {
    if (!subjectId_.empty()) return subjectId_;
    const X509_NAME* name = cert_ != nullptr ? X509_get_subject_name(cert_) : nullptr;
    if (name == nullptr) {
        LogPrint(LOG_TLS, "X509: failed to get certificate subject");
        return subjectId_;
    }
    subjectId_ = NameToID(name);
    return subjectId_;
}

const ByteVector& X509SyncCertificate::GetIssuerID() {
    if (!issuerId_.empty()) return issuerId_;
    const X509_NAME* name = cert_ != nullptr ? X509_get_issuer_name(cert_) : nullptr;
    if (name == nullptr) {
        LogPrint(LOG_TLS, "X509: failed to get certificate issuer");
        return issuerId_;
    }
    issuerId_ = NameToID(name);
    return issuerId_;
}

std::string X509SyncCertificate::GetSubjectCommonName() const {
    if (!IsValid()) return std::string();
    const X509_NAME* name = X509_get_subject_name(cert_);
    if (name == nullptr) {
        LogPrint(LOG_TLS, "X509: failed to get certificate subject");
        return std::string();
    }
    return GetNameEntryText(name, NID_commonName);
}

const ByteVector& X509SyncCertificate::GetSubjectCommonNameBytes() {
    if (!commonNameBytes_.empty()) return commonNameBytes_;
    const X509_NAME* name = cert_ != nullptr ? X509_get_subject_name(cert_) : nullptr;
    if (name == nullptr) {
        LogPrint(LOG_TLS, "X509: failed to get certificate subject");
        return commonNameBytes_;
    }
    commonNameBytes_ = Base32Decode(GetNameEntryText(name, NID_commonName));
    return commonNameBytes_;
}

std::shared_ptr<ByteVector> X509SyncCertificate::GetFingerprint() const {
    auto fingerprint = std::make_shared<ByteVector>();
    if (cert_ == nullptr) return fingerprint;
    fingerprint->resize(kFingerprintSize);
    unsigned int len = 0;
    // Never hand out bytes the digest did not write.
    if (X509_digest(cert_, Sha256Md(), fingerprint->data(), &len) != 1 || len != kFingerprintSize) {
        ERR_clear_error();
        fingerprint->clear();
    }
    return fingerprint;
}

int64_t X509SyncCertificate::GetNotBefore() const {
    return cert_ != nullptr ? Asn1TimeToUnix(X509_get0_notBefore(cert_)) : 0;
}

int64_t X509SyncCertificate::GetNotAfter() const {
    return cert_ != nullptr ? Asn1TimeToUnix(X509_get0_notAfter(cert_)) : 0;
}

ByteVector X509SyncCertificate::Sign(const void* data, size_t length) const {
    if (privateKey_ == nullptr) AssertFailed(X509_SOURCE, __LINE__, kAssertCode);
    ByteVector signature;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr) return signature;
    EVP_PKEY* key = privateKey_->TakeKeyReference();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    if (key != nullptr && EVP_DigestSignInit(md, &pctx, Sha256Md(), nullptr, key) == 1 && SetPss(pctx) &&
        EVP_DigestSignUpdate(md, data, length) == 1 && EVP_DigestSignFinal(md, nullptr, &len) == 1 && len > 0) {
        auto* out = static_cast<unsigned char*>(OPENSSL_malloc(len));
        if (out != nullptr && EVP_DigestSignFinal(md, out, &len) == 1) signature.Assign(out, len);
        OPENSSL_free(out);
    }
    ERR_clear_error();
    EVP_PKEY_free(key);
    EVP_MD_CTX_free(md);
    return signature;
}

bool X509SyncCertificate::Verify(const void* data, size_t length, const void* signature,
                                 size_t signatureLength) const {
    if (cert_ == nullptr) AssertFailed(X509_SOURCE, __LINE__, kAssertCode);
    bool ok = false;
    EVP_MD_CTX* md = nullptr;
    EVP_PKEY* key = nullptr;
    BIO* bio = nullptr;
    do {
        if (publicKey_ == nullptr || !publicKey_->IsValid()) {
            ReportAssertFailure(X509_SOURCE, __LINE__, kAssertCode);
            break;
        }
        const int index = X509_get_ext_by_NID(cert_, NID_basic_constraints, -1);
        X509_EXTENSION* ext = index >= 0 ? X509_get_ext(cert_, index) : nullptr;
        if (ext == nullptr) {
            LogPrint(LOG_TLS, "X509: failed to get certificate basic constraints");
            break;
        }
        bio = BIO_new(BIO_s_mem());
        if (bio == nullptr || X509V3_EXT_print(bio, ext, 0, 0) != 1) break;
        char text[200];
        const int n = BIO_read(bio, text, sizeof(text) - 1);
        if (n <= 0) break;
        text[n] = '\0';
        if (std::strstr(text, "CA:TRUE") == nullptr) {
            LogPrint(LOG_TLS, "X509: attempt to verify with not CA certificate");
            break;
        }
        md = EVP_MD_CTX_new();
        key = publicKey_->TakeKeyReference();
        EVP_PKEY_CTX* pctx = nullptr;
        ok = md != nullptr && key != nullptr && EVP_DigestVerifyInit(md, &pctx, Sha256Md(), nullptr, key) == 1 &&
             SetPss(pctx) && EVP_DigestVerifyUpdate(md, data, length) == 1 &&
             EVP_DigestVerifyFinal(md, static_cast<const unsigned char*>(signature), signatureLength) == 1;
    } while (false);
    BIO_free(bio);
    EVP_PKEY_free(key);
    EVP_MD_CTX_free(md);
    if (!ok) {
        ERR_clear_error();
        LogPrint(LOG_TLS, "X509: message verification failed");
    }
    return ok;
}

bool X509SyncCertificate::IsIssuedBy(const X509SyncCertificate& other) const {
    if (cert_ == nullptr || other.cert_ == nullptr) return false;
    return X509_check_issued(other.cert_, cert_) == X509_V_OK;
}

bool X509SyncCertificate::IsSelfIssued() const {
    return cert_ != nullptr && X509_check_issued(cert_, cert_) == X509_V_OK;
}

bool X509SyncCertificate::VerifyChain(const std::vector<std::shared_ptr<X509SyncCertificate>>& trusted, int purpose,
                                      int* error) const {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE* store = X509_STORE_new();
    int result = 0;
    int code = X509_V_ERR_UNSPECIFIED;
    if (ctx != nullptr && store != nullptr && cert_ != nullptr) {
        for (const auto& holder : trusted)
            if (holder != nullptr && holder->cert_ != nullptr) X509_STORE_add_cert(store, holder->cert_);
        if (X509_STORE_CTX_init(ctx, store, cert_, nullptr) == 1) {
            X509_STORE_CTX_set_purpose(ctx, purpose);
            result = X509_verify_cert(ctx);
            code = X509_STORE_CTX_get_error(ctx);
        }
    }
    if (error != nullptr) *error = code;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    if (result == 1) return true;
    ERR_clear_error();
    LogPrint(LOG_TLS, "X509: cert chain verification failed: %S", X509_verify_cert_error_string(code));
    return false;
}

SerializedEntity X509SyncCertificate::Serialize() const {
    if (!serialized_) {
        if (!IsValid()) {
            serialized_.emplace(-1);
        } else {
            const int len = i2d_X509(cert_, nullptr);
            if (len <= 0) {
                LogPrint(LOG_TLS, "X509: failed to serialize certificate");
                serialized_.emplace(len);
            } else {
                ByteVector der(static_cast<size_t>(len));
                unsigned char* p = der.data();
                const int written = i2d_X509(cert_, &p);
                if (written == len) {
                    serialized_.emplace(der.data(), der.size());
                } else {
                    LogPrint(LOG_TLS, "X509: failed to serialize certificate");
                    serialized_.emplace(written <= 0 ? written : -1);
                }
            }
        }
    }
    return *serialized_;
}

std::string GetNameEntryText(const X509_NAME* name, int nid) {
    const int index = name != nullptr ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
    if (index < 0) return std::string();
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (data == nullptr) {
        LogPrint(LOG_TLS, "X509: failed to get entry data for NID %d", nid);
        return std::string();
    }
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    std::string text;
    if (len > 0 && utf8 != nullptr) text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return text;
}

ByteVector NameToID(const X509_NAME* name) {
    ByteVector id;
    const std::string commonName = GetNameEntryText(name, NID_commonName);
    if (!commonName.empty()) id = Base32Decode(commonName);
    uint64_t serial = 0;
    const std::string serialText = GetNameEntryText(name, NID_serialNumber);
    if (!serialText.empty()) ParseUInt64(serialText.c_str(), &serial);
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, serial >>= 8) bytes[i] = static_cast<uint8_t>(serial);
    id.Append(bytes, sizeof(bytes));
    return id;
}

int64_t Asn1TimeToUnix(const ASN1_TIME* time) {
    if (time == nullptr) return 0;
    const unsigned char* p = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    const int type = ASN1_STRING_type(time);
    const int yearDigits = type == V_ASN1_UTCTIME ? 2 : type == V_ASN1_GENERALIZEDTIME ? 4 : 0;
    // A short or non-digit time would otherwise be read past its end.
    if (p == nullptr || yearDigits == 0 || length < yearDigits + 10) return 0;
    for (int i = 0; i < yearDigits + 10; ++i)
        if (p[i] < '0' || p[i] > '9') return 0;
    struct tm tm {};
    if (yearDigits == 2) {
        const int yy = TwoDigits(p);
        tm.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
    } else {
        tm.tm_year = TwoDigits(p) * 100 + TwoDigits(p + 2) - 1900;
    }
    p += yearDigits;
    tm.tm_mon = TwoDigits(p) - 1;
    tm.tm_mday = TwoDigits(p + 2);
    tm.tm_hour = TwoDigits(p + 4);
    tm.tm_min = TwoDigits(p + 6);
    tm.tm_sec = TwoDigits(p + 8);
    return static_cast<int64_t>(timegm(&tm));
}
