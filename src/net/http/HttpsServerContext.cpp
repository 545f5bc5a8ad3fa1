#include "net/http/HttpsServerContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "crypto/RsaKey.h"
#include "net/TrustedCA.h"
#include "net/http/HTTPSEncryptHandler.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr int kHttpsGeneratedBits = 2048;
constexpr int kHttpsGeneratedDays = 365;
// The server's session cache is keyed by this context id.
constexpr unsigned char kHttpsSessionIdContext[4] = {1, 0, 0, 0};
// Sessions kept for resumption, the oldest dropped first: any caller can
// add one with each full handshake.
constexpr long kHttpsSessionCacheSize = 1024;
constexpr int64_t kHttpsNanosPerSecond = 1000000000;

// The generated certificate and key of this process.
struct HttpsGenerated {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

HttpsGenerated MakeHttpsGenerated() {
    HttpsGenerated made;
    // Serials must not be predictable; a short read of the kernel's generator
    // fails rather than fall back to a guessable one.
    uint32_t serial = 0;
    if (ReadRandomBytes(&serial, sizeof(serial)) != sizeof(serial)) return made;
    GenerateSelfSignedCertificate(kHttpsGeneratedBits, serial, kHttpsGeneratedDays, &made.certificate, &made.key);
    return made;
}

// Made once, when a context first needs it; never released, as contexts on
// any thread may still hold references. Empty when it failed.
const HttpsGenerated& HttpsGeneratedCertificate() {
    static std::once_flag once;
    static HttpsGenerated* generated = nullptr;
    std::call_once(once, [] { generated = new HttpsGenerated(MakeHttpsGenerated()); });
    return *generated;
}

// What tells a changed file from the one loaded, without reading it.
struct HttpsFileStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    bool operator==(const HttpsFileStamp&) const = default;
};

HttpsFileStamp HttpsStampOf(const std::string& path) {
    HttpsFileStamp stamp;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
    stamp.present = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = int64_t(st.st_mtim.tv_sec) * kHttpsNanosPerSecond + st.st_mtim.tv_nsec;
    return stamp;
}

struct HttpsKeptContext {
    std::mutex lock;
    // Whether a build was tried; then the pair and the stamps it was tried with.
    bool tried = false;
    std::string certificateFile;
    std::string privateKeyFile;
    HttpsFileStamp certificateStamp;
    HttpsFileStamp keyStamp;
    // The last good context of the pair; null when it never loaded.
    SSL_CTX* ctx = nullptr;
};

// Never destroyed: connections on any thread may outlive static destruction.
HttpsKeptContext& HttpsKept() {
    static HttpsKeptContext* const kept = new HttpsKeptContext;
    return *kept;
}

bool HttpsInstallCertificate(SSL_CTX* ctx, const std::string& certificateFile, const std::string& privateKeyFile) {
    if (certificateFile.empty() && privateKeyFile.empty()) {
        const HttpsGenerated& generated = HttpsGeneratedCertificate();
        // Both calls take references of their own.
        return generated.certificate != nullptr && SSL_CTX_use_certificate(ctx, generated.certificate) == 1 &&
               SSL_CTX_use_PrivateKey(ctx, generated.key) == 1;
    }
    if (certificateFile.empty() || privateKeyFile.empty()) {
        LogPrint(LOG_TLS, "HTTPS: ssl_certificate or ssl_private_key not set");
        return false;
    }
    if (SSL_CTX_use_certificate_file(ctx, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        LogPrint(LOG_TLS, "HTTPS: failed to load certificate from file");
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        LogPrint(LOG_TLS, "HTTPS: failed to load private key from file");
        return false;
    }
    return true;
}

SSL_CTX* HttpsBuildServerContext(const std::string& certificateFile, const std::string& privateKeyFile) {
    InitOpenSSLOnce();
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        const char* reason = ERR_reason_error_string(ERR_get_error());
        LogPrint(LOG_TLS, "HTTPS: Can't initialize OpenSSL context: %s", reason != nullptr ? reason : "");
        ERR_clear_error();
        return nullptr;
    }
    LoadTrustedCA(ctx, std::string());
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(ctx, kHttpsSessionIdContext, sizeof(kHttpsSessionIdContext));
    SSL_CTX_sess_set_cache_size(ctx, kHttpsSessionCacheSize);
    // A connection that waits for its peer holds no record buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    const bool installed = HttpsInstallCertificate(ctx, certificateFile, privateKeyFile);
    ERR_clear_error();
    if (installed) return ctx;
    SSL_CTX_free(ctx);
    return nullptr;
}

}  // namespace

SSL_CTX* AcquireHttpsServerContext(const std::string& certificateFile, const std::string& privateKeyFile) {
    const HttpsFileStamp certificateStamp = HttpsStampOf(certificateFile);
    const HttpsFileStamp keyStamp = HttpsStampOf(privateKeyFile);
    HttpsKeptContext& kept = HttpsKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    const bool samePair =
        kept.tried && kept.certificateFile == certificateFile && kept.privateKeyFile == privateKeyFile;
    if (!samePair || kept.certificateStamp != certificateStamp || kept.keyStamp != keyStamp) {
        SSL_CTX* built = HttpsBuildServerContext(certificateFile, privateKeyFile);
        if (built != nullptr || !samePair) {
            SSL_CTX_free(kept.ctx);
            kept.ctx = built;
        } else if (kept.ctx != nullptr) {
            // A file caught while it is being replaced: its next change loads.
            LogPrint(LOG_TLS, "HTTPS: the changed certificate or key did not load; the last one that did serves on");
        }
        kept.tried = true;
        kept.certificateFile = certificateFile;
        kept.privateKeyFile = privateKeyFile;
        kept.certificateStamp = certificateStamp;
        kept.keyStamp = keyStamp;
    }
    if (kept.ctx != nullptr) SSL_CTX_up_ref(kept.ctx);
    return kept.ctx;
}
