/*
 * Runs TLS for a pipe without giving OpenSSL a socket: received bytes are written to one memory
 * BIO, and what OpenSSL wants to send is collected from another and passed to the pipe. Init must
 * succeed first; Process then drives the handshake, after which Encrypt and Decrypt carry the
 * data. FlushOut and ReadOut share the buffer output_, so the pipe must use or copy a piece before
 * it returns. Failures end in Abort, which records the error and tells the pipe. The fingerprint
 * variant is a client that replaces OpenSSL's certificate decision with its own callback.
 */
#include "net/TlsConnectionCtx.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <utility>

#include "crypto/RsaKey.h"
#include "crypto/X509SyncCertificate.h"
#include "net/EncryptHandler.h"
#include "net/TrustedCA.h"
#include "util/print/LogPrint.h"

namespace {

// Bounds one piece handed to the pipe, not the total: 40000 pending bytes leave FlushOut as 16384,
// 16384 and 7232.
constexpr size_t kTlsOutputSize = 16384;
// Governs TLS 1.2 and older; OpenSSL keeps the TLS 1.3 suites in a separate list that this one
// does not change.
constexpr const char* kTlsCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";

// ERR_error_string_n cuts the text to the buffer and always ends it with a zero byte, so a long
// message is shortened.
std::string TlsErrorText(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Names just the results that ask for a retry; real failures such as SSL_ERROR_SSL or
// SSL_ERROR_SYSCALL are logged as UNKNOWN.
const char* TlsSslErrorName(int error) {
    switch (error) {
        case SSL_ERROR_WANT_READ: return "WANT_READ";
        case SSL_ERROR_WANT_WRITE: return "WANT_WRITE";
        case SSL_ERROR_WANT_CONNECT: return "WANT_CONNECT";
        case SSL_ERROR_WANT_ACCEPT: return "WANT_ACCEPT";
        default: return "UNKNOWN";
    }
}

// Reason numbers have a meaning only within their library, so the library is tested first. The
// ALERT reasons are the peer's complaints about a certificate, while CERTIFICATE_VERIFY_FAILED is
// this side's own refusal.
uint8_t TlsErrorKindOf(unsigned long code) {
    if (code == 0) return BaseTLSConnectionCtx::kNoError;
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) return BaseTLSConnectionCtx::kOtherError;
    switch (ERR_GET_REASON(code)) {
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED: return BaseTLSConnectionCtx::kCertificateExpired;
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED: return BaseTLSConnectionCtx::kCertificateRevoked;
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN: return BaseTLSConnectionCtx::kCertificateUnknown;
        case SSL_R_SSLV3_ALERT_NO_CERTIFICATE: return BaseTLSConnectionCtx::kNoCertificate;
        case SSL_R_CERTIFICATE_VERIFY_FAILED: return BaseTLSConnectionCtx::kVerifyFailed;
        default: return BaseTLSConnectionCtx::kOtherError;
    }
}

}  // namespace

BaseTLSConnectionCtx::~BaseTLSConnectionCtx() = default;

// ---- TLSConnectionCtx

TLSConnectionCtx::TLSConnectionCtx(std::string caPath) : caPath_(std::move(caPath)) {}

TLSConnectionCtx::~TLSConnectionCtx() { FreeEngine(); }

// OpenSSL's free functions accept null, and resetting the members lets a second call, such as the
// destructor's after a failed Init, do nothing.
void TLSConnectionCtx::FreeEngine() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);  // frees both BIOs with it
    } else {
        BIO_free(readBio_);
        BIO_free(writeBio_);
    }
    SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    readBio_ = writeBio_ = nullptr;
    ctx_ = nullptr;
    initialized_ = false;
}

// Without a callback OpenSSL's built-in chain check decides, provided verifyPeer_ is set.
bool TLSConnectionCtx::Init() { return InitWith(nullptr); }

// Reads verifyPeer_, so that must be set beforehand. Once initialised, a further call returns true
// and ignores its callback. initialized_ is set last, which makes Process abort on an object whose
// setup failed.
bool TLSConnectionCtx::InitWith(VerifyCallback verify) {
    if (initialized_) return true;
    InitOpenSSLOnce();
    ERR_clear_error();
    ctx_ = SSL_CTX_new_ex(nullptr, nullptr, TLS_method());
    if (ctx_ == nullptr) {
        LogPrint(LOG_TLS, "TLS: can't initialize OpenSSL context: %s", TlsErrorText(ERR_get_error()).c_str());
        return false;
    }
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv3);
    if (SSL_CTX_set_cipher_list(ctx_, kTlsCipherList) != 1) {
        LogPrint(LOG_TLS, "TLS: %s", TlsErrorText(ERR_get_error()).c_str());
        FreeEngine();
        return false;
    }
    SSL_CTX_set_verify_depth(ctx_, 9);
    // The session lifetime in seconds, here ten hours.
    SSL_CTX_set_timeout(ctx_, 36000);
    if (verifyPeer_) {
        LoadTrustedCA(ctx_, caPath_);
        // The last two flags matter to a server only: it refuses a client without a certificate
        // and asks for one just once. A client ignores them.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
        // This callback replaces the whole chain verification, so it has to call X509_verify_cert
        // itself if it wants the chain checked.
        if (verify != nullptr) SSL_CTX_set_cert_verify_callback(ctx_, verify, this);
    } else {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION);
    // SSL_get_error also looks at the thread's error queue; errors left over from the setup could
    // make a later, harmless result look like a failure.
    ERR_clear_error();

    ssl_ = SSL_new(ctx_);
    readBio_ = BIO_new(BIO_s_mem());
    writeBio_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || readBio_ == nullptr || writeBio_ == nullptr) {
        FreeEngine();
        LogPrint(LOG_TLS, "TLS: error during initialization");
        ReportAssertFailure(QS_ASSERT_SOURCE("net/TLSConnectionHolder"), 167, kAssertCode);
        return false;
    }
    // Hands both BIOs to ssl_. The members remain as plain pointers for feeding and draining, and
    // FreeEngine must not free them separately from here on.
    SSL_set_bio(ssl_, readBio_, writeBio_);
    output_.resize(kTlsOutputSize);
    initialized_ = true;
    return true;
}

void TLSConnectionCtx::FlushOut(EncryptHandlerReturnPipe* pipe) {
    while (BIO_ctrl_pending(writeBio_) > 0) {
        const int n = BIO_read(writeBio_, output_.data(), static_cast<int>(output_.size()));
        if (n <= 0) {
            if (!BIO_should_retry(writeBio_)) LogPrint(LOG_TLS, "TLS[%p]: flush shoud retry", this);
            return;
        }
        pipe->WriteEncrypted(output_.data(), static_cast<size_t>(n));
    }
}

// A memory BIO takes the whole block or fails, so one call is enough. A length of zero would count
// as failure, which is why Process skips empty input.
bool TLSConnectionCtx::FeedIn(const uint8_t* data, size_t length) {
    const int n = BIO_write(readBio_, data, static_cast<int>(length));
    if (n > 0) return true;
    LogPrint(LOG_TLS, "TLS[%p]: can't write to internal buffer: %d", this, n);
    return false;
}

// Reads until OpenSSL has no more plaintext, so lastResult ends at zero or below. The caller needs
// that value for SSL_get_error, which must be asked before any other call on ssl_.
size_t TLSConnectionCtx::ReadOut(EncryptHandlerReturnPipe* pipe, int* lastResult) {
    size_t total = 0;
    for (;;) {
        const int n = SSL_read(ssl_, output_.data(), static_cast<int>(output_.size()));
        *lastResult = n;
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
        pipe->DeliverDecrypted(output_.data(), static_cast<size_t>(n));
    }
}

// Partial writes are not enabled, so a positive result means that all of the data was encrypted;
// the records are then passed on at once.
bool TLSConnectionCtx::Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    if (ssl_ == nullptr) return false;
    const int n = SSL_write(ssl_, data, static_cast<int>(length));
    if (n > 0) {
        FlushOut(pipe);
        return true;
    }
    LogPrint(LOG_TLS, "TLS[%p]: encrypt error: \"%s\"", this, TlsSslErrorName(SSL_get_error(ssl_, n)));
    return false;
}

// On entry length is the count of encrypted bytes, on return the count of plaintext delivered.
// False does not always mean failure: 700 bytes of a 1000-byte record give false and 0, and the
// remaining 300 then complete the record and deliver its text.
bool TLSConnectionCtx::Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* pipe) {
    if (ssl_ == nullptr || readBio_ == nullptr || writeBio_ == nullptr) return false;
    size_t rest = *length;
    size_t delivered = 0;
    ERR_clear_error();
    while (rest > 0) {
        const int written = BIO_write(readBio_, data, static_cast<int>(rest));
        if (written <= 0) {
            LogPrint(LOG_TLS, "TLS[%p]: can't write to internal buffer: %d", this, written);
            *length = delivered;
            return false;
        }
        data += written;
        rest -= static_cast<size_t>(written);
        int last = 0;
        delivered += ReadOut(pipe, &last);
        const int error = SSL_get_error(ssl_, last);
        if (error == SSL_ERROR_WANT_WRITE) {
            FlushOut(pipe);
        } else if (error == SSL_ERROR_SSL) {
            // Plaintext delivered before the damaged record stays delivered and is still counted,
            // so the result can be true although the connection was aborted.
            Abort(pipe);
            *length = delivered;
            return delivered != 0;
        }
    }
    // Reading can produce output too, for example the reply to a TLS 1.3 key update, so the write
    // side is drained even though nothing was encrypted here.
    FlushOut(pipe);
    *length = delivered;
    return delivered != 0;
}

bool TLSConnectionCtx::FetchPeerCertificate() {
    // The certificate is kept after the first fetch, so later calls neither ask OpenSSL nor log
    // again.
    if (certificate_ != nullptr) return true;
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) {
        LogPrint(LOG_TLS, "TLS: can't fetch peer certificate: \"%s\"", TlsErrorText(ERR_peek_error()).c_str());
        return false;
    }
    certificate_ = std::make_shared<X509SyncCertificate>(peer, false);
    std::shared_ptr<ByteVector> fingerprint = certificate_->GetFingerprint();
    LogPrint(LOG_TLS, "TLS[%p]: certificate has been received, cert ID: \"%O\", IssuerID: \"%O\", fingerprint: \"%O\"",
             this, &certificate_->GetSubjectID(), &certificate_->GetIssuerID(), fingerprint.get());
    return true;
}

// True means the handshake is complete, now or earlier. False covers both a handshake that needs
// more bytes and one that failed; errorKind_ tells them apart once Abort has run. After completion
// input is left untouched, as it then holds data for Decrypt.
bool TLSConnectionCtx::Process(ByteVector& input, EncryptHandlerReturnPipe* pipe) {
    if (IsEstablished()) return true;
    if (!initialized_) {
        Abort(pipe);
        return false;
    }
    // A client's first step has nothing to read yet and must still send its hello.
    if (!input.empty()) {
        if (!FeedIn(input.data(), input.size())) return false;
        input.clear();
    }
    bool done = false;
    // A recorded error keeps a failed connection from starting the handshake again. Role 0
    // connects and role 1 accepts; any other value only flushes.
    if (!established_ && errorKind_ == kNoError && (role_ == 0 || role_ == 1)) {
        ERR_clear_error();
        const int result = role_ == 0 ? SSL_connect(ssl_) : SSL_accept(ssl_);
        if (result == 1) {
            // A client keeps the server's certificate in every mode, so its
            // fingerprint can be read back; a server has one only when it
            // asked for it.
            const bool fetched = (verifyPeer_ || role_ == 0) && FetchPeerCertificate();
            if (fetched || !verifyPeer_) {
                const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
                LogPrint(LOG_TLS, "TLS[%p]: cipher: %s, version: %s", this,
                         cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "", SSL_get_version(ssl_));
                established_ = true;
                // The listener hears of the handshake before any plaintext is delivered, so it can
                // prepare for the bytes that ReadOut passes on next.
                if (listener_ != nullptr) listener_->OnTlsEstablished(pipe);
                int last = 0;
                // Application data may have arrived in the same block as the last handshake
                // message. Without this read it would sit in the BIO until the peer sent more.
                ReadOut(pipe, &last);
                done = true;
            } else {
                Abort(pipe);
            }
        } else {
            const int error = SSL_get_error(ssl_, result);
            // Wanting to read or write is the normal state between two handshake messages; the
            // next call goes on from there.
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) Abort(pipe);
        }
    }
    // Also runs after Abort, so an alert that OpenSSL has queued is still passed to the pipe.
    FlushOut(pipe);
    return done;
}

void TLSConnectionCtx::Shutdown(EncryptHandlerReturnPipe* pipe) {
    if (ssl_ == nullptr) return;
    // A single call queues this side's close notice; the peer's answer is not waited for.
    SSL_shutdown(ssl_);
    FlushOut(pipe);
}

void TLSConnectionCtx::Abort(EncryptHandlerReturnPipe* pipe) {
    // Takes the oldest queued error. With an empty queue the code is 0 and the text becomes "(0)".
    // Kind and text are stored before EncryptHandlerError, so the pipe can read them while it
    // handles the failure.
    const unsigned long code = ERR_get_error();
    const char* reason = ERR_reason_error_string(code);
    const int number = static_cast<int>(ERR_GET_REASON(code));
    const std::string text = reason != nullptr ? reason : "";
    errorText_ = text + "(" + std::to_string(number) + ")";
    LogPrint(LOG_TLS, "TLS: connection with a peer has been aborted, direction %d, code: %d, message: \"%s\"", role_,
             number, errorText_.c_str());
    // A failure that queued no error still fails the connection.
    errorKind_ = code != 0 ? TlsErrorKindOf(code) : static_cast<uint8_t>(kOtherError);
    ERR_clear_error();
    pipe->EncryptHandlerError();
}

// ---- FingerprintCheckTLSConnectionCtx

FingerprintCheckTLSConnectionCtx::FingerprintCheckTLSConnectionCtx(
    std::shared_ptr<const ByteVector> fingerprint, std::shared_ptr<const std::vector<std::string>> hosts,
    std::string caPath, TlsCertCheck mode, std::string serverHost)
    : TLSConnectionCtx(std::move(caPath)), hosts_(std::move(hosts)), fingerprint_(std::move(fingerprint)), mode_(mode) {
    // Empty lists and empty fingerprints become null, because the tests below and in Verify treat
    // null as nothing configured.
    if (hosts_ != nullptr && hosts_->empty()) hosts_.reset();
    if (fingerprint_ != nullptr && fingerprint_->empty()) fingerprint_.reset();
    // On first contact with a CA path but nothing to compare, the server's host name becomes the
    // expected name. With no name known, a valid chain alone is enough.
    if (mode_ == TlsCertCheck::kFirstContact && hosts_ == nullptr && fingerprint_ == nullptr && !CaPath().empty()) {
        if (!serverHost.empty()) hosts_ = std::make_shared<const std::vector<std::string>>(1, serverHost);
        else chainOnly_ = true;
    }
    // The callback always runs: it refuses, checks or only records the server.
    verifyPeer_ = true;
    role_ = 0;
}

FingerprintCheckTLSConnectionCtx::~FingerprintCheckTLSConnectionCtx() = default;

bool FingerprintCheckTLSConnectionCtx::Init() {
    if (!InitWith(&FingerprintCheckTLSConnectionCtx::Verify)) return false;
    // Names can be added only after InitWith has made the SSL object. Matching one of them is
    // enough, and X509_verify_cert does the matching, so the chain result in Verify covers the
    // names too.
    if (hosts_ != nullptr) {
        // An IP address text becomes the accepted address (only one is taken).
        for (const std::string& host : *hosts_)
            if (SSL_add1_host(ssl(), host.c_str()) != 1)
                LogPrint(LOG_TLS, "TLS: host name \"%s\" is not accepted", host.c_str());
        ERR_clear_error();
    }
    return true;
}

int FingerprintCheckTLSConnectionCtx::Verify(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<FingerprintCheckTLSConnectionCtx*>(arg);
    // Run in every mode, since its result also supplies the status text for the log.
    const int chainResult = X509_verify_cert(store);
    std::string status = "ok";
    if (chainResult != 1) {
        const int error = X509_STORE_CTX_get_error(store);
        status = std::to_string(error) + " " + X509_verify_cert_error_string(error);
    }
    // The server's own certificate, never one of its issuers.
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), digest, &digestLength) != 1) digestLength = 0;

    // The first configured rule decides alone. With host names or the chain-only mode the chain
    // must verify and the fingerprint is not compared; with just a fingerprint the chain result
    // does not count, so a self-signed certificate can match. In kVerify mode with none of these,
    // accepted stays false.
    bool accepted = false;
    if (self->hosts_ != nullptr || self->chainOnly_) {
        accepted = chainResult >= 1 && X509_STORE_CTX_get_error(store) == X509_V_OK;
    } else if (self->fingerprint_ != nullptr) {
        // The sizes are compared first, so memcmp never reads past a stored fingerprint of another
        // length, and a digest that could not be computed matches nothing.
        accepted = digestLength != 0 && self->fingerprint_->size() == digestLength &&
                   std::memcmp(self->fingerprint_->data(), digest, digestLength) == 0;
    } else if (self->mode_ != TlsCertCheck::kVerify) {
        // Nothing to check against yet: the caller pins what it sees here.
        accepted = digestLength != 0;
        LogPrint(LOG_TLS, "TLS: %s, server certificate's fingerprint: %D",
                 self->mode_ == TlsCertCheck::kFirstContact ? "first contact" : "certificate check disabled", digest,
                 static_cast<int>(digestLength));
    }
    LogPrint(LOG_TLS, "TLS: checking certificate - fingerprint: %D, status: %d, chain: %s", digest,
             static_cast<int>(digestLength), accepted ? 1 : 0, status.c_str());
    if (!accepted) {
        // Returning 0 fails the handshake, and the error set here is what OpenSSL then reports as
        // the verification result, even if the chain itself was valid.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        const ByteVector none;
        const ByteVector& trusted = self->fingerprint_ != nullptr ? *self->fingerprint_ : none;
        LogPrint(LOG_TLS, "TLS: trusted certificate's fingerprint: %D", trusted.data(), static_cast<int>(trusted.size()));
        return 0;
    }
    return 1;
}
