#include "net/http/HTTPSEncryptHandler.h"

#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "crypto/RsaKey.h"
#include "net/TrustedCA.h"
#include "net/http/HttpsServerContext.h"
#include "util/print/LogPrint.h"

namespace {

// The most plaintext one TLS record carries.
constexpr size_t kHttpsRecordPlaintext = 16384;
// Clients whose clocks run behind ours still accept a fresh certificate.
constexpr long kHttpsNotBeforeSkew = 5 * 86400;
constexpr long kHttpsSecondsPerDay = 86400;

std::atomic<HTTPSEncryptHandler::FeedWrite> g_httpsFeedWrite{nullptr};

std::string HttpsErrorReason(unsigned long code) {
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "";
}

}  // namespace

bool GenerateSelfSignedCertificate(int bits, uint32_t serial, int days, X509** certificateOut, EVP_PKEY** keyOut) {
    *certificateOut = nullptr;
    *keyOut = nullptr;
    InitOpenSSLOnce();
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    X509* certificate = key != nullptr ? X509_new() : nullptr;
    bool ok = certificate != nullptr && X509_set_version(certificate, X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), -kHttpsNotBeforeSkew) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), days * kHttpsSecondsPerDay) != nullptr &&
              X509_set_pubkey(certificate, key) == 1;
    if (ok) {
        X509_NAME* name = X509_get_subject_name(certificate);
        const char* const entries[][2] = {
            {"C", "US"},
            {"ST", "CA"},
            {"L", "San Jose"},
            {"O", "Quensharde"},
            {"OU", "Orvanti Quorbel Agent"},
            {"CN", "Orvanti Quorbel Agent"},
        };
        for (const auto& entry : entries)
            ok = ok && X509_NAME_add_entry_by_txt(name, entry[0], MBSTRING_ASC,
                                                  reinterpret_cast<const unsigned char*>(entry[1]), -1, -1, 0) == 1;
        ok = ok && X509_set_issuer_name(certificate, name) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0;
    }
    if (!ok) {
        X509_free(certificate);
        EVP_PKEY_free(key);
        ERR_clear_error();
        return false;
    }
    *certificateOut = certificate;
    *keyOut = key;
    return true;
}

// ---- construction

HTTPSEncryptHandler::HTTPSEncryptHandler(const std::string& serverName, bool noVerify, std::string caPath)
    : noVerify_(noVerify), serverName_(serverName), caPath_(std::move(caPath)) {
    InitContext();
    CreateSsl();
}

HTTPSEncryptHandler::HTTPSEncryptHandler(const std::string& certificateFile, const std::string& privateKeyFile)
    : certificateFile_(certificateFile), privateKeyFile_(privateKeyFile) {
    InitContext();
    CreateSsl();
}

HTTPSEncryptHandler::~HTTPSEncryptHandler() {
    SSL_free(ssl_);  // frees both buffers with it
    SSL_CTX_free(ctx_);
}

void HTTPSEncryptHandler::SetFeedWriteForTesting(FeedWrite write) {
    g_httpsFeedWrite.store(write, std::memory_order_release);
}

void HTTPSEncryptHandler::InitContext() {
    if (contextReady_) return;
    contextReady_ = true;
    InitOpenSSLOnce();
    ERR_clear_error();
    if (!IsConnecting()) {
        // One context serves every accepted connection (net/http/HttpsServerContext.h).
        ctx_ = AcquireHttpsServerContext(certificateFile_, privateKeyFile_);
        return;
    }
    ctx_ = SSL_CTX_new(TLS_method());
    if (ctx_ == nullptr) {
        LogPrint(LOG_TLS, "HTTPS: Can't initialize OpenSSL context: %s", HttpsErrorReason(ERR_get_error()).c_str());
        ERR_clear_error();
        return;
    }
    LoadTrustedCA(ctx_, caPath_);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv3);
}

void HTTPSEncryptHandler::CreateSsl() {
    if (ctx_ == nullptr) return;
    ssl_ = SSL_new(ctx_);
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || incoming == nullptr || outgoing == nullptr) {
        SSL_free(ssl_);
        BIO_free(incoming);
        BIO_free(outgoing);
        ssl_ = nullptr;
        LogPrint(LOG_TLS, "HTTPS: OpensslEncryptHandler error in constructor");
        return;
    }
    if (IsConnecting()) SSL_set_tlsext_host_name(ssl_, serverName_.c_str());
    if (!noVerify_) {
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        // A trusted chain alone would let any certificate a public CA issued
        // for another name stand in for the server.
        if (IsConnecting()) {
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl_, serverName_.c_str());  // an address text is matched as an address
        }
    }
    SSL_set_bio(ssl_, incoming, outgoing);
    incomingBio_ = incoming;
    outgoingBio_ = outgoing;
    if (IsConnecting()) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
    ERR_clear_error();
}

// ---- handshake

bool HTTPSEncryptHandler::Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool) {
    returnPipe_ = pipe;
    if (ctx_ == nullptr && !IsConnecting()) {
        LogPrint(LOG_TLS, "HTTPS: failed to load certificate");
        return false;
    }
    if (ctx_ == nullptr || ssl_ == nullptr) return false;
    if (error_.code() != SE_NO_ERROR) return false;
    if (SSL_is_init_finished(ssl_)) return true;
    // The accepting side speaks second: without new bytes a step can only
    // wait, and would take the library's read buffer for nothing.
    if (pending.empty() && !IsConnecting()) return false;
    if (!pending.empty()) {
        if (!Feed(pending.data(), pending.size(), pipe)) return false;
        pending.clear();
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    FlushOutgoing(pipe);
    if (result != 1) {
        if (SSL_get_error(ssl_, result) == SSL_ERROR_SSL) OnAbort(pipe);
        return false;
    }
    // Records after the last handshake message may already hold plaintext;
    // nothing else would read it out before the peer sends again.
    ReadPlaintext(pipe);
    FlushOutgoing(pipe);
    return true;
}

bool HTTPSEncryptHandler::PeerBeganTls() const {
    // The state leaves "before" only with a handshake message read; bytes
    // that are no TLS record fail without one.
    return ssl_ != nullptr && SSL_get_state(ssl_) != TLS_ST_BEFORE;
}

void HTTPSEncryptHandler::OnAbort(EncryptHandlerReturnPipe* pipe) {
    const unsigned long code = ERR_get_error();
    const int reason = static_cast<int>(ERR_GET_REASON(code));
    LogPrint(LOG_TLS, "HTTPS: connection [%s] has been aborted - code: %d, reason: \"%s\"",
             serverName_.empty() ? "server" : serverName_.c_str(), reason, HttpsErrorReason(code).c_str());
    if (code != 0 && !ERR_SYSTEM_ERROR(code) && ERR_GET_LIB(code) == ERR_LIB_SSL) {
        switch (reason) {
            case SSL_R_CERTIFICATE_VERIFY_FAILED:
            case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
            case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
            case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN: SetError(SE_ENC_PEER_VERIFY_ERROR); break;
            default: SetError(SE_ENC_UNKNOWN_ERROR); break;
        }
    }
    ERR_clear_error();
    // Even without a queued error: the handshake cannot go on.
    pipe->EncryptHandlerError();
}

// ---- data

bool HTTPSEncryptHandler::Feed(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    FeedWrite write = g_httpsFeedWrite.load(std::memory_order_acquire);
    if (write == nullptr) write = &BIO_write;
    while (length != 0) {
        const int piece = static_cast<int>(std::min<size_t>(length, INT_MAX));
        const int written = write(incomingBio_, data, piece);
        if (written != piece) {
            // Bytes the library never saw would corrupt the stream after them.
            LogPrint(LOG_TLS, "HTTPS: HTTPSEncryptHandler::decrypt error %d", written);
            SetError(SE_ENC_FATAL_ERROR);
            pipe->EncryptHandlerError();
            return false;
        }
        data += piece;
        length -= static_cast<size_t>(piece);
    }
    return true;
}

void HTTPSEncryptHandler::ReadPlaintext(EncryptHandlerReturnPipe* pipe) {
    // Taken for this call only: a connection that waits holds none.
    const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(kHttpsRecordPlaintext);
    for (;;) {
        const int n = SSL_read(ssl_, buffer.get(), static_cast<int>(kHttpsRecordPlaintext));
        if (n <= 0) {
            // The peer's close_notify ends the stream: a body that runs to the
            // close is complete, and the peer may wait for our close.
            if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) {
                ERR_clear_error();
                SetError(SE_CONNECTION_EOF);
                pipe->EncryptHandlerError();
                return;
            }
            break;
        }
        pipe->DeliverDecrypted(buffer.get(), static_cast<size_t>(n));
        // Reading may have produced records (a key update, an alert).
        FlushOutgoing(pipe);
    }
    ERR_clear_error();
}

bool HTTPSEncryptHandler::Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    returnPipe_ = pipe;
    if (ssl_ == nullptr) {
        LogPrint(LOG_TLS, "HTTPS: Can't encrypt without ssl member");
        return false;
    }
    while (length != 0) {
        const int piece = static_cast<int>(std::min<size_t>(length, INT_MAX));
        const int n = SSL_write(ssl_, data, piece);
        if (n <= 0) {
            LogPrint(LOG_TLS, "HTTPS: encrypt error %d", n);
            ERR_clear_error();
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    FlushOutgoing(pipe);
    return true;
}

void HTTPSEncryptHandler::Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    returnPipe_ = pipe;
    if (incomingBio_ == nullptr || ssl_ == nullptr) {
        pipe->DeliverDecrypted(data, length);
        return;
    }
    if (length != 0 && !Feed(data, length, pipe)) return;
    ReadPlaintext(pipe);
    FlushOutgoing(pipe);
}

void HTTPSEncryptHandler::FlushOutgoing(EncryptHandlerReturnPipe* pipe) {
    if (outgoingBio_ == nullptr) return;
    const size_t pending = BIO_ctrl_pending(outgoingBio_);
    if (pending == 0) return;
    // Sized to what waits, for this call only.
    const size_t size = std::min(pending, kTransferSize);
    const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    while (BIO_ctrl_pending(outgoingBio_) > 0) {
        const int n = BIO_read(outgoingBio_, buffer.get(), static_cast<int>(size));
        if (n <= 0) {
            if (!BIO_should_retry(outgoingBio_))
                LogPrint(LOG_TLS, "HTTPS: OpensslEncryptHandler::encrypt (2) error %d", n);
            return;
        }
        pipe->WriteEncrypted(buffer.get(), static_cast<size_t>(n));
    }
}
