#pragma once
// X.509 certificate holder for the TLS connections: DER decoding, adoption of
// the TLS layer's objects, creation of CA and issued certificates, the
// identifiers carried in subject and issuer names, fingerprints, signatures
// and chain checks. A holder is used by one thread at a time (its caches are
// filled on first use); holders are shared through shared pointers.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/RsaKey.h"
#include "util/memory/ByteVector.h"

struct stack_st_X509;

class X509SyncCertificate : public ISerializable {
public:
    X509SyncCertificate();
    // DER certificate; a holder without certificate when it does not decode.
    explicit X509SyncCertificate(const ByteVector& der);
    // copy: a duplicate is kept and the caller keeps its object; otherwise the
    // caller's reference is adopted.
    X509SyncCertificate(X509* cert, bool copy);
    virtual ~X509SyncCertificate();
    X509SyncCertificate(const X509SyncCertificate&) = delete;
    X509SyncCertificate& operator=(const X509SyncCertificate&) = delete;

    // Replaces the public-key holder with the certificate's key.
    bool LoadPublicKey();

    // Empty pointer when the file cannot be opened; otherwise a holder, valid or not.
    static std::shared_ptr<X509SyncCertificate> LoadFromFile(const std::string& path);
    static std::shared_ptr<X509SyncCertificate> CreateSelfSignedCA(const std::shared_ptr<RSAPrivateKey>& privateKey,
                                                                   const std::shared_ptr<RSAPublicKey>& publicKey,
                                                                   const ByteVector& subject, int64_t serial);
    static std::shared_ptr<X509SyncCertificate> CreateWithIssuer(const std::shared_ptr<X509SyncCertificate>& issuer,
                                                                 const std::shared_ptr<RSAPublicKey>& publicKey,
                                                                 const ByteVector& subject, bool ca, int64_t serial);
    // Appends copies of the stack's entries from the last to the first; the
    // entry count, -1 for a null stack.
    static int CertificatesFromStack(std::vector<std::shared_ptr<X509SyncCertificate>>& list,
                                     const stack_st_X509* stack);

    bool IsValid() const;
    // Lent without a reference.
    X509* GetX509() const { return cert_; }
    const std::shared_ptr<RSAPrivateKey>& GetPrivateKey() const { return privateKey_; }
    void SetPrivateKey(std::shared_ptr<RSAPrivateKey> key) { privateKey_ = std::move(key); }
    const std::shared_ptr<RSAPublicKey>& GetPublicKey() const { return publicKey_; }

    const ByteVector& GetSubjectID();
    const ByteVector& GetIssuerID();
    std::string GetSubjectCommonName() const;
    const ByteVector& GetSubjectCommonNameBytes();
    // SHA-256 of the DER form, 32 bytes; empty for a holder without certificate.
    std::shared_ptr<ByteVector> GetFingerprint() const;
    int64_t GetNotBefore() const;
    int64_t GetNotAfter() const;

    // RSA-PSS, SHA-256, salt 20, with the private key; empty on failure.
    ByteVector Sign(const void* data, size_t length) const;
    // The same check with the public key; only a CA certificate verifies.
    bool Verify(const void* data, size_t length, const void* signature, size_t signatureLength) const;
    bool IsIssuedBy(const X509SyncCertificate& other) const;
    bool IsSelfIssued() const;
    // purpose is one of the library's X509_PURPOSE values; error gets the
    // context's error code (0 on success).
    bool VerifyChain(const std::vector<std::shared_ptr<X509SyncCertificate>>& trusted, int purpose,
                     int* error = nullptr) const;

    // The DER form, computed once (failures included).
    SerializedEntity Serialize() const override;

private:
    std::shared_ptr<RSAPrivateKey> privateKey_;
    std::shared_ptr<RSAPublicKey> publicKey_;
    ByteVector commonNameBytes_;
    ByteVector subjectId_;
    ByteVector issuerId_;
    X509* cert_ = nullptr;
    mutable std::optional<SerializedEntity> serialized_;
};

// UTF-8 text of the name's first entry with that NID; empty when there is none.
std::string GetNameEntryText(const X509_NAME* name, int nid);
// Base-32 decoding of the first common name, then the first serialNumber as
// 8 big-endian bytes (zero when missing or not a number).
ByteVector NameToID(const X509_NAME* name);
// Seconds since 1970 (UTC) of a UTCTime (pivot year 70) or GeneralizedTime;
// 0 for a null or malformed time.
int64_t Asn1TimeToUnix(const ASN1_TIME* time);
