/*
 * Runs TLS 1.2 with a pre-shared key for a shared folder and renews that key on a live connection.
 * During the hellos the client names its share and its token version in two custom extensions; the
 * server finds the folder key and answers with the version to use, and the key callbacks then
 * fetch that token or fall back to the folder's own key. PSKEncryptHandler works over memory BIOs
 * that Flush empties into the pipe. CreatePipeHandler moves the running engine into a
 * DirectPSKBioHandler, whose BIOs read straight from the caller's buffer and write straight to the
 * pipe. The first error is kept in error_ and stops later traffic.
 */
#include "net/TlsPskHandler.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/util/TokenVector.h"
#include "net/ConsoleTokenRefusal.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TunnelCompressor.h"
#include "util/codec/Base64.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kLogMask = 0x1000;
// Both ends must register the same two extension numbers, or neither the share nor the version
// gets across.
constexpr unsigned int kExtProof = 224;
constexpr unsigned int kExtVersion = 225;
constexpr size_t kScratchSize = 16384;
constexpr size_t kReadPiece = 32768;
constexpr int64_t kMaxCheckDelay = 300;

int64_t PskClockNow() { return CachedSteadyClock.load(std::memory_order_relaxed); }

// Returns a reference, so a key without a secret needs the static empty vector. Otherwise the
// result belongs to the key's secret and must not outlive it.
const ByteVector& ShareIdOf(const FolderKey& key) {
    static const ByteVector kNone;
    return key.secret ? key.secret->GetShareID() : kNone;
}

// The span "ArenaIn" reads from.
struct ArenaSpan {
    // The next unread byte. ArenaInRead moves it on and shortens length by the same amount, so
    // length is what the engine has not taken yet.
    const uint8_t* data = nullptr;
    size_t length = 0;
};

BIO_METHOD* g_arenaIn = nullptr;
BIO_METHOD* g_arenaOut = nullptr;
std::once_flag g_arenaOnce;

int ArenaCreate(BIO* bio) {
    // OpenSSL refuses to read or write a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Nothing to free: the BIO's data is a borrowed span or pipe.
int ArenaDestroy(BIO*) { return 1; }

int ArenaInRead(BIO* bio, char* out, size_t size, size_t* done) {
    auto* span = static_cast<ArenaSpan*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (span == nullptr || span->length == 0) {
        // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ; without it an empty span
        // would look like a broken transport. With 5 bytes in the span and reads of 3, the engine
        // gets 3, then 2, then this.
        BIO_set_retry_read(bio);
        *done = 0;
        return 0;
    }
    const size_t n = std::min(size, span->length);
    std::memcpy(out, span->data, n);
    span->data += n;
    span->length -= n;
    *done = n;
    return 1;
}

long ArenaInCtrl(BIO*, int, long, void*) { return 0; }

int ArenaOutWrite(BIO* bio, const char* data, size_t size, size_t* done) {
    auto* pipe = static_cast<EncryptHandlerReturnPipe*>(BIO_get_data(bio));
    // The lower pipe queues what it cannot send at once.
    if (pipe != nullptr) pipe->WriteEncrypted(reinterpret_cast<const uint8_t*>(data), size);
    *done = size;
    return 1;
}

// The flush must succeed, since OpenSSL flushes after its handshake messages and stops on a
// failure. Other queries, the pending count among them, get 0, so PSKEncryptHandler::Flush finds
// nothing to move on this BIO.
long ArenaOutCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

void MakeArenaMethods() {
    const int type = BIO_TYPE_SOURCE_SINK | 1;
    g_arenaIn = BIO_meth_new(type, "ArenaIn");
    BIO_meth_set_read_ex(g_arenaIn, ArenaInRead);
    BIO_meth_set_ctrl(g_arenaIn, ArenaInCtrl);
    BIO_meth_set_create(g_arenaIn, ArenaCreate);
    BIO_meth_set_destroy(g_arenaIn, ArenaDestroy);
    g_arenaOut = BIO_meth_new(type, "ArenaOut");
    BIO_meth_set_write_ex(g_arenaOut, ArenaOutWrite);
    BIO_meth_set_ctrl(g_arenaOut, ArenaOutCtrl);
    BIO_meth_set_create(g_arenaOut, ArenaCreate);
    BIO_meth_set_destroy(g_arenaOut, ArenaDestroy);
}

// Only peeks, so the entry stays in the thread's error queue until someone clears it.
std::string LastSslErrorText() {
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
    return text;
}

}  // namespace

// OpenSSL calls these with nothing but the SSL, so Of finds the handler through the app data,
// which must point to the handler that currently owns the engine. A key callback that returns 0
// has no key and ends the handshake.
struct PskCallbacks {
    static PSKEncryptHandler* Of(SSL* ssl) { return static_cast<PSKEncryptHandler*>(SSL_get_app_data(ssl)); }

    // Copies the token of version into psk; 0 without one.
    static unsigned int FetchToken(PSKEncryptHandler* h, int64_t version, unsigned char* psk, unsigned int max) {
        // From here on RekeyCheck watches the token; before that it lets everything through.
        h->negotiatedPresent_ = true;
        const FolderKey& key = *h->keyContext_;
        const int64_t now = PskClockNow();
        // The lock is held from the lookup until the key bytes are copied into psk, so every
        // branch below runs on to the one unlock at the end.
        key.tokenLock.ReadLock();
        const KeyTokenView token = key.GetKeyToken(version, now);
        // Records the id of the token found, not the version asked for, because RekeyCheck later
        // asks about this id.
        h->negotiated_ = token.key != nullptr ? token.id : 0;
        unsigned int result = 0;
        if (token.key == nullptr) {
            LogPrint(kLogMask, "TLSPSK[%p]: no shared token", h);
            h->SetError(SE_ENC_NEGOTIATION_ERROR);
        } else if (token.keyLen > max) {
            LogPrint(kLogMask, "TLSPSK[%p]: psk_key too long", h);
        } else {
            LogPrint(kLogMask, "TLSPSK[%p]: rekey complete, using token v=%t", h, static_cast<uint64_t>(token.id));
            h->nextRekeyCheck_ = now + PSKEncryptHandler::CheckDelay(token.rekeyDelay, h->rekeyMinInterval_);
            std::memcpy(psk, token.key, token.keyLen);
            result = static_cast<unsigned int>(token.keyLen);
        }
        key.tokenLock.ReadUnlock();
        return result;
    }

    // The way without a token version: the key comes from the folder itself, and only where the
    // folder's policy still allows it.
    static unsigned int LegacyKey(PSKEncryptHandler* h, unsigned char* psk, unsigned int max) {
        const FolderKey& key = *h->keyContext_;
        if (!key.allowOlderKex) {
            LogPrint(kLogMask, "TLSPSK[%p]: older KEX disabled by policy", h);
            LogConsoleTokenRefusal(*h, h->returnPipe_);
            h->SetError(SE_ENC_NEGOTIATION_ERROR);
            return 0;
        }
        const FolderPsk legacy = key.GetFolderPsk();
        if (legacy.key == nullptr || legacy.keyLen == 0) {
            h->SetError(SE_ENC_NEGOTIATION_ERROR);
            return 0;
        }
        if (legacy.keyLen > max) {
            LogPrint(kLogMask, "TLSPSK[%p]: psk_key too long", h);
            return 0;
        }
        std::memcpy(psk, legacy.key, legacy.keyLen);
        return static_cast<unsigned int>(legacy.keyLen);
    }

    // Once AddVersion has settled a version, the identity is ignored and the token decides.
    // Otherwise the folder key is used, and the identity is needed only if the proof extension has
    // not found the share already.
    static unsigned int Server(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max) {
        PSKEncryptHandler* h = Of(ssl);
        if (h->negotiatedPresent_) {
            if (h->keyContext_ == nullptr) return 0;
            return FetchToken(h, h->negotiated_, psk, max);
        }
        if (h->keyContext_ == nullptr) {
            const ByteVector id = Base32Decode(identity != nullptr ? identity : "");
            h->keyContext_ = SyncDiscoveryRegistration::FindKeyByShareId(id);
            if (h->keyContext_ == nullptr) {
                // Never a made-up key: an identity of another length fails here.
                if (id.size() != 20 && id.size() != 32) {
                    LogPrint(kLogMask, "TLSPSK[%p]: bad shareID", h);
                    h->SetError(SE_ENC_NEGOTIATION_ERROR);
                } else {
                    LogPrint(kLogMask, "TLSPSK[%p]: unknown shareID", h);
                    h->SetError(SE_ENC_UNKNOWN_SHARE_ERROR);
                }
                return 0;
            }
        }
        return LegacyKey(h, psk, max);
    }

    static unsigned int Client(SSL* ssl, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                               unsigned int max) {
        PSKEncryptHandler* h = Of(ssl);
        if (h->keyContext_ == nullptr) return 0;
        // The server answered with a version, so it already knows the share and the identity can
        // stay empty.
        if (h->peerVersionPresent_) {
            if (maxIdentity < 1) return 0;
            identity[0] = '\0';
            return FetchToken(h, h->peerVersion_, psk, max);
        }
        const FolderPsk legacy = h->keyContext_->GetFolderPsk();
        // The extra byte is the terminating zero: an id of 32 characters needs room for 33.
        if (legacy.id.size() + 1 > maxIdentity) {
            LogPrint(kLogMask, "TLSPSK[%p]: psk_identify too long %u", h, maxIdentity);
            return 0;
        }
        const unsigned int keyLen = LegacyKey(h, psk, max);
        if (keyLen == 0) return 0;
        std::memcpy(identity, legacy.id.c_str(), legacy.id.size() + 1);
        return keyLen;
    }

    // For OpenSSL, 0 leaves the extension out, 1 sends it and -1 aborts the handshake. Only a
    // client that has a key names its share.
    static int AddProof(SSL* ssl, unsigned int, unsigned int, const unsigned char** out, size_t* outLen, X509*,
                        size_t, int*, void*) {
        PSKEncryptHandler* h = Of(ssl);
        if (h->role_ != EncryptHandler::kClient || h->keyContext_ == nullptr) return 0;
        *out = SyncDiscoveryRegistration::MakePskIdentity(ShareIdOf(*h->keyContext_), outLen);
        return *out != nullptr ? 1 : -1;
    }

    static int ParseProof(SSL* ssl, unsigned int, unsigned int, const unsigned char* in, size_t inLen, X509*, size_t,
                          int*, void*) {
        PSKEncryptHandler* h = Of(ssl);
        // A share that is already set stays: neither a key given at construction nor one found in
        // an earlier handshake is replaced by what the peer names.
        if (h->keyContext_ != nullptr) return 1;
        bool badLength = false;
        std::shared_ptr<FolderKey> key = SyncDiscoveryRegistration::FindKeyByPskIdentity(in, inLen, &badLength);
        if (badLength) return 0;
        // An unknown share is not refused here. keyContext_ stays null, and AddVersion then tells
        // the client with an empty extension.
        if (key != nullptr) h->keyContext_ = std::move(key);
        return 1;
    }

    // The client offers its active token version, and the server answers with the lower of the
    // two. If the client offers 7 and the server is at 5, the answer is 5 and both sides fetch
    // token 5. A server without the share answers with an empty extension, which ParseVersion on
    // the client reads as an unknown share.
    static int AddVersion(SSL* ssl, unsigned int, unsigned int, const unsigned char** out, size_t* outLen, X509*,
                          size_t, int*, void*) {
        PSKEncryptHandler* h = Of(ssl);
        int64_t version = 0;
        if (h->role_ == EncryptHandler::kClient) {
            if (h->keyContext_ == nullptr) return 0;
            version = h->keyContext_->GetActiveKeyTokenId();
        } else {
            if (h->keyContext_ == nullptr) {
                *out = nullptr;
                *outLen = 0;
                return 1;
            }
            // A client that offered no version gets none back, and both sides then use the folder
            // key.
            if (!h->peerVersionPresent_) return 0;
            version = std::min(h->keyContext_->GetActiveKeyTokenId(), h->peerVersion_);
            h->negotiated_ = version;
            h->negotiatedPresent_ = true;
        }
        if (version == 0) return 0;
        auto* buffer = static_cast<unsigned char*>(OPENSSL_malloc(8));
        if (buffer == nullptr) return -1;
        // The byte order is fixed, so machines of either kind agree: version 5 is sent as 05
        // followed by seven zero bytes.
        ByteOrder::StoreLE64(buffer, static_cast<uint64_t>(version));
        *out = buffer;
        *outLen = 8;
        return 1;
    }

    // Frees the buffers of both extensions, so each must come from OpenSSL's allocator. The empty
    // extension passes null, which OPENSSL_free accepts.
    static void FreeExt(SSL*, unsigned int, unsigned int, const unsigned char* out, void*) {
        OPENSSL_free(const_cast<unsigned char*>(out));
    }

    // Runs on both sides: the server reads the client's offer, the client the server's answer.
    // Apart from the empty answer, any length but 8 aborts the handshake.
    static int ParseVersion(SSL* ssl, unsigned int, unsigned int, const unsigned char* in, size_t inLen, X509*,
                            size_t, int*, void*) {
        PSKEncryptHandler* h = Of(ssl);
        if (h->role_ == EncryptHandler::kClient && inLen == 0) {
            h->SetError(SE_ENC_UNKNOWN_SHARE_ERROR);
            return 0;
        }
        if (inLen != 8) return 0;
        h->peerVersion_ = static_cast<int64_t>(ByteOrder::LoadLE64(in));
        h->peerVersionPresent_ = true;
        return 1;
    }
};

// ---- PSKEncryptHandler ----

PSKEncryptHandler::PSKEncryptHandler(std::shared_ptr<TransferSettings> settings) : settings_(std::move(settings)) {
    SetUpContext();
}

PSKEncryptHandler::PSKEncryptHandler(std::shared_ptr<TransferSettings> settings, std::shared_ptr<FolderKey> key,
                                     const PeerID& remote)
    : settings_(std::move(settings)) {
    keyContext_ = std::move(key);
    remotePeer_ = remote;
    SetUpContext();
}

// Builds no engine; CreatePipeHandler moves a running one in.
PSKEncryptHandler::PSKEncryptHandler(DirectTag, std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {}

PSKEncryptHandler::~PSKEncryptHandler() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);  // frees the BIOs it holds
    } else {
        BIO_free(readBio_);
        BIO_free(writeBio_);
    }
    SSL_CTX_free(ctx_);
}

// Every early return leaves initialized_ unset, which Handshake later reports as SE_ENC_TLS_ERROR;
// construction itself does not fail.
void PSKEncryptHandler::SetUpContext() {
    OPENSSL_init_ssl(0, nullptr);
    scratch_.resize(kScratchSize);
    std::string ciphers = "DHE-PSK-AES128-GCM-SHA256:DHE-PSK-AES256-GCM-SHA384";
    if (settings_ != nullptr) {
        // Nine tenths of the ping interval, in whole numbers: 60 gives 54, and 55 gives 49.
        rekeyMinInterval_ = GetTunnelPingInterval(settings_.get()) * 9 / 10;
        ciphers = CipherList(settings_->Get<std::string>(tsid::tunnel_ciphers)).ToOpenSslString();
    }
    ctx_ = SSL_CTX_new(TLS_method());
    if (ctx_ == nullptr) {
        LogPrint(kLogMask, "TLSPSK[%p]: %s", this, LastSslErrorText().c_str());
        return;
    }
    // Pinned to TLS 1.2 at both ends of the range: the rekey depends on renegotiation, which TLS
    // 1.3 does not have, and both extensions are registered for 1.2 and below.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    // The DHE suites need Diffie-Hellman parameters on the server; this lets OpenSSL choose them.
    SSL_CTX_set_dh_auto(ctx_, 1);
    LogPrint(kLogMask, "TLSPSK[%p]: Supported ciphers: %s", this, ciphers.c_str());
    if (SSL_CTX_set_cipher_list(ctx_, ciphers.c_str()) != 1) {
        LogPrint(kLogMask, "TLSPSK[%p]: %s", this, LastSslErrorText().c_str());
        ERR_clear_error();
        return;
    }
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION);
    const unsigned int below13 = SSL_EXT_TLS1_2_AND_BELOW_ONLY;
    if (SSL_CTX_add_custom_ext(ctx_, kExtProof, SSL_EXT_CLIENT_HELLO | below13, &PskCallbacks::AddProof,
                               &PskCallbacks::FreeExt, nullptr, &PskCallbacks::ParseProof, nullptr) != 1 ||
        SSL_CTX_add_custom_ext(ctx_, kExtVersion, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | below13,
                               &PskCallbacks::AddVersion, &PskCallbacks::FreeExt, nullptr,
                               &PskCallbacks::ParseVersion, nullptr) != 1) {
        LogPrint(kLogMask, "TLSPSK[%p]: %s", this, LastSslErrorText().c_str());
        ERR_clear_error();
        return;
    }
    ssl_ = SSL_new(ctx_);
    readBio_ = BIO_new(BIO_s_mem());
    writeBio_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || readBio_ == nullptr || writeBio_ == nullptr) {
        // If ssl_ exists but a BIO does not, the destructor frees only ssl_, which does not own
        // the BIOs yet. They are released here and set to null.
        BIO_free(readBio_);
        BIO_free(writeBio_);
        readBio_ = writeBio_ = nullptr;
        return;
    }
    SSL_set_bio(ssl_, readBio_, writeBio_);
    // Must be set before the first handshake step, because the callbacks reach the handler only
    // through it.
    SSL_set_app_data(ssl_, this);
    initialized_ = true;
}

void PSKEncryptHandler::SetRole(int role) {
    EncryptHandler::SetRole(role);
    if (ssl_ == nullptr) return;
    if (role == kServer) {
        SSL_set_psk_server_callback(ssl_, &PskCallbacks::Server);
        // A resumed session would skip the key exchange and with it the key callbacks. Having no
        // tickets here and no session cache below makes the server run a full handshake each time.
        SSL_set_options(ssl_, SSL_OP_NO_TICKET);
    } else {
        SSL_set_psk_client_callback(ssl_, &PskCallbacks::Client);
    }
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
}

// Keeps the time to the next token check between the minimum and the cap. With a minimum of 54, a
// delay of 10 becomes 54, 100 stays 100 and 1000 becomes 300.
int64_t PSKEncryptHandler::CheckDelay(int64_t d, int64_t minInterval) {
    if (d < minInterval) return minInterval;
    return std::min(d, kMaxCheckDelay);
}

SYNC_ERROR PSKEncryptHandler::MapSslError(int sslError) const {
    if (sslError == SSL_ERROR_ZERO_RETURN) return SE_CONNECTION_EOF;
    // Peeks rather than takes, so Fail still finds the reason for its message.
    const unsigned long e = ERR_peek_last_error();
    if (sslError == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL) {
        const int reason = ERR_GET_REASON(e);
        if (reason == SSL_R_PSK_IDENTITY_NOT_FOUND || reason == SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY)
            return SE_ENC_UNKNOWN_SHARE_ERROR;
        if (reason == SSL_AD_REASON_OFFSET + SSL_AD_CLOSE_NOTIFY) return SE_CONNECTION_EOF;
    }
    return SE_ENC_TLS_ERROR;
}

// Only the first failure is recorded and logged; later ones still tell the pipe. With nothing in
// OpenSSL's queue the message is "(0)".
void PSKEncryptHandler::Fail(SYNC_ERROR code, EncryptHandlerReturnPipe* pipe) {
    if (error_.code() == 0) {
        const unsigned long e = ERR_get_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        const std::string message =
            std::string(reason != nullptr ? reason : "") + "(" + std::to_string(ERR_GET_REASON(e)) + ")";
        LogPrint(kLogMask,
                 "TLSPSK[%p]: connection with a peer has been aborted, direction %d, code: %d, message: \"%s\"", this,
                 role_, static_cast<int>(code - kSyncErrorBase), message.c_str());
        error_ = DataPipeError(code, "PSKEncryptHandler", message);
    }
    // The queue belongs to the thread, not to this connection: an entry left behind could make
    // SSL_get_error misjudge the next call on another one.
    ERR_clear_error();
    if (pipe != nullptr) pipe->EncryptHandlerError();
}

// Returns 1 when established, 0 when the peer's next bytes are needed and -1 after a failure that
// Fail has reported.
int PSKEncryptHandler::HandshakeStep(EncryptHandlerReturnPipe* pipe) {
    // The key callbacks below report through it.
    returnPipe_ = pipe;
    const int rc = role_ == kClient ? SSL_connect(ssl_) : SSL_accept(ssl_);
    if (rc == 1) {
        // Established only with a share and no error held.
        if (error_.code() != 0 || keyContext_ == nullptr) {
            Fail(error_.code() != 0 ? error_.code() : SE_ENC_NEGOTIATION_ERROR, pipe);
            return -1;
        }
        handshakeComplete_ = true;
        // The peer's first data may have arrived together with the last handshake bytes. It
        // already sits in the engine, and no later input may come to push it out.
        if (!ReadPlaintext(pipe)) return -1;
        return 1;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    Fail(MapSslError(err), pipe);
    return -1;
}

// Delivers until the engine has no complete record left, so SSL_ERROR_WANT_READ is the normal end.
// SSL_read also carries a renegotiation forward and may thus leave records to send.
bool PSKEncryptHandler::ReadPlaintext(EncryptHandlerReturnPipe* pipe) {
    int rc;
    while ((rc = SSL_read(ssl_, scratch_.data(), static_cast<int>(scratch_.size()))) > 0)
        pipe->DeliverDecrypted(scratch_.data(), static_cast<size_t>(rc));
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) return true;
    if (err == SSL_ERROR_WANT_WRITE) {
        Flush(pipe);
        return true;
    }
    Fail(MapSslError(err), pipe);
    return false;
}

bool PSKEncryptHandler::Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool) {
    returnPipe_ = pipe;
    if (!initialized_) {
        Fail(SE_ENC_TLS_ERROR, pipe);
        return false;
    }
    // Empty input is valid: a client's first call has none and produces the hello.
    if (!pending.empty()) {
        const int written = BIO_write(readBio_, pending.data(), static_cast<int>(pending.size()));
        if (written <= 0) {
            LogPrint(kLogMask, "TLSPSK[%p]: can't write to internal buffer: %d", this, written);
            Fail(SE_ENC_TLS_ERROR, pipe);
            return false;
        }
        // The memory BIO holds a copy, so the bytes leave pending even if the handshake cannot use
        // them yet.
        pending.erase(pending.begin(), pending.begin() + written);
    }
    const int step = HandshakeStep(pipe);
    // A step of 0 has usually produced records that the peer is waiting for, so they go out before
    // the handshake is complete.
    if (step >= 0) Flush(pipe);
    return step == 1;
}

void PSKEncryptHandler::Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    if (ssl_ == nullptr || readBio_ == nullptr || error_.code() != 0) return;
    // Checked before any input is taken, so nothing more is decrypted under an expired token.
    // False keeps reading from starting a renegotiation.
    if (!RekeyCheck(pipe, false)) return;
    if (length == 0) {
        Flush(pipe);
        return;
    }
    size_t done = 0;
    while (done < length) {
        // BIO_write takes its length as an int, so huge input is split: 2.5 GiB goes in as 1, 1
        // and 0.5 GiB.
        const int chunk = static_cast<int>(std::min<size_t>(length - done, 1u << 30));
        const int written = BIO_write(readBio_, data + done, chunk);
        if (written <= 0) {
            // Never drop ciphertext silently.
            LogPrint(kLogMask, "TLSPSK[%p]: can't write to internal buffer: %d", this, written);
            Fail(SE_ENC_TLS_ERROR, pipe);
            return;
        }
        done += static_cast<size_t>(written);
        if (!ReadPlaintext(pipe)) return;
    }
    // The input may have finished a renegotiation, so plaintext held back by Encrypt gets its
    // chance now, after the reading.
    WritePending(pipe);
    Flush(pipe);
}

// Plaintext stays queued while a renegotiation is pending, and also when the write fails, for a
// later call to try again.
void PSKEncryptHandler::WritePending(EncryptHandlerReturnPipe* pipe) {
    if (pendingPlain_.empty() || SSL_renegotiate_pending(ssl_) == 1) return;
    if (SSL_write(ssl_, pendingPlain_.data(), static_cast<int>(pendingPlain_.size())) > 0) {
        pendingPlain_.clear();
        Flush(pipe);
    }
}

// False only after Fail has been called. A token that is neither valid nor expired is due for
// renewal: the server starts it, and only when the caller allows it, as Encrypt does.
bool PSKEncryptHandler::RekeyCheck(EncryptHandlerReturnPipe* pipe, bool renegotiate) {
    if (!negotiatedPresent_ || keyContext_ == nullptr) return true;
    const int64_t now = PskClockNow();
    if (now < nextRekeyCheck_) return true;
    const auto [status, delay] = keyContext_->CheckKeyToken(negotiated_, now);
    // Set before the status is looked at, so a token due for renewal brings one request per
    // interval and not one per write. At time 1000 with a delay of 10 and a minimum of 54, the
    // next check is at 1054.
    nextRekeyCheck_ = now + CheckDelay(delay, rekeyMinInterval_);
    if (status == KeyTokenStatus::Valid) return true;
    if (status == KeyTokenStatus::Expired) {
        // Filled in first so that Fail keeps this text instead of making one from OpenSSL's queue;
        // Fail then only clears the queue and tells the pipe.
        if (error_.code() == 0) error_ = DataPipeError(SE_ENC_TLS_ERROR, "TLS-PSK", "key expired");
        Fail(SE_ENC_TLS_ERROR, pipe);
        return false;
    }
    if (role_ != kServer || !renegotiate) return true;
    LogPrint(kLogMask, "TLSPSK[%p]: rekey request", this);
    // This only marks the engine. The next read or write starts the handshake, so in Encrypt the
    // check has to come before SSL_write.
    if (SSL_renegotiate(ssl_) <= 0) {
        Fail(SE_ENC_TLS_ERROR, pipe);
        return false;
    }
    return true;
}

// Lets a connection without traffic notice an expired token. True as long as no error is held,
// including before the handshake completes.
bool PSKEncryptHandler::SecondTick(EncryptHandlerReturnPipe* pipe) {
    if (!handshakeComplete_ || error_.code() != 0) return error_.code() == 0;
    return RekeyCheck(pipe, false);
}

// True when the data went into the engine. False means either that it was queued in pendingPlain_
// or that the connection failed; error_ tells which.
bool PSKEncryptHandler::Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    if (ssl_ == nullptr || error_.code() != 0) return false;
    if (!RekeyCheck(pipe, true)) return false;
    bool clear = pendingPlain_.empty();
    // Older plaintext goes first. If it cannot be written, the new data is queued behind it, or
    // the peer would get the bytes out of order.
    if (!clear && SSL_write(ssl_, pendingPlain_.data(), static_cast<int>(pendingPlain_.size())) > 0) {
        pendingPlain_.clear();
        clear = true;
    }
    int rc = 0;
    if (clear) {
        // SSL_write is not called with zero bytes; an empty call counts as success and only
        // flushes.
        rc = length == 0 ? 1 : SSL_write(ssl_, data, static_cast<int>(length));
        if (rc > 0) {
            Flush(pipe);
            return true;
        }
    }
    const int err = clear ? SSL_get_error(ssl_, rc) : SSL_ERROR_WANT_READ;
    if (err == SSL_ERROR_WANT_READ) {
        pendingPlain_.insert(pendingPlain_.end(), data, data + length);
        Flush(pipe);
    } else {
        Fail(SE_ENC_TLS_ERROR, pipe);
    }
    return false;
}

// Moves records out in pieces of the scratch size: 40000 waiting bytes go as 16384, 16384 and
// 7232.
void PSKEncryptHandler::Flush(EncryptHandlerReturnPipe* pipe) {
    if (writeBio_ == nullptr) return;
    while (BIO_ctrl_pending(writeBio_) > 0) {
        const int n = BIO_read(writeBio_, scratch_.data(), static_cast<int>(scratch_.size()));
        if (n <= 0) {
            if (!BIO_should_retry(writeBio_)) LogPrint(kLogMask, "TLSPSK[%p]: flush shoud retry", this);
            return;
        }
        pipe->WriteEncrypted(scratch_.data(), static_cast<size_t>(n));
    }
}

// Moves the engine, its key state and any queued plaintext into a direct handler, so the
// connection goes on without a new handshake. This handler must not be used for traffic
// afterwards.
std::unique_ptr<EncryptHandler> PSKEncryptHandler::CreatePipeHandler(EncryptHandlerReturnPipe* pipe) {
    std::call_once(g_arenaOnce, MakeArenaMethods);
    std::unique_ptr<DirectPSKBioHandler> direct(new DirectPSKBioHandler(settings_));
    MoveStateTo(*direct);
    direct->rekeyMinInterval_ = rekeyMinInterval_;
    direct->nextRekeyCheck_ = nextRekeyCheck_;
    direct->negotiatedPresent_ = negotiatedPresent_;
    direct->negotiated_ = negotiated_;
    direct->peerVersionPresent_ = peerVersionPresent_;
    direct->peerVersion_ = peerVersion_;
    std::swap(direct->ctx_, ctx_);
    std::swap(direct->ssl_, ssl_);
    std::swap(direct->initialized_, initialized_);
    std::swap(direct->handshakeComplete_, handshakeComplete_);
    // The memory BIOs belong to the engine that has just moved. Pointers kept here would be freed
    // again by the destructor, which frees the BIOs itself when ssl_ is null.
    readBio_ = writeBio_ = nullptr;
    direct->scratch_.swap(scratch_);
    direct->pendingPlain_.swap(pendingPlain_);
    if (direct->ssl_ != nullptr) {
        BIO* in = BIO_new(g_arenaIn);
        BIO* out = BIO_new(g_arenaOut);
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            // Without both BIOs the direct handler counts as not set up: its Handshake fails with
            // SE_ENC_TLS_ERROR and its Decrypt returns at once.
            direct->initialized_ = false;
        } else {
            BIO_set_data(out, pipe);
            SSL_set_bio(direct->ssl_, in, out);  // frees the memory BIOs
            direct->readBio_ = in;
            direct->writeBio_ = out;
            // A later renegotiation runs the callbacks again, and they must find the handler that
            // now holds the key state.
            SSL_set_app_data(direct->ssl_, direct.get());
        }
    }
    return direct;
}

// ---- DirectPSKBioHandler ----

DirectPSKBioHandler::DirectPSKBioHandler(std::shared_ptr<TransferSettings> settings)
    : PSKEncryptHandler(DirectTag{}, std::move(settings)) {}

// The output BIO writes to whichever pipe it holds, so it is pointed at the current one before the
// engine can produce a record.
void DirectPSKBioHandler::HookOut(EncryptHandlerReturnPipe* pipe) {
    returnPipe_ = pipe;
    if (writeBio_ != nullptr) BIO_set_data(writeBio_, pipe);
}

bool DirectPSKBioHandler::Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool) {
    HookOut(pipe);
    if (!initialized_) {
        Fail(SE_ENC_TLS_ERROR, pipe);
        return false;
    }
    ArenaSpan span{pending.data(), pending.size()};
    // The span lives on this stack frame and is unhooked right after the step; a pointer left in
    // the BIO would dangle.
    BIO_set_data(readBio_, &span);
    const int step = HandshakeStep(pipe);
    BIO_set_data(readBio_, nullptr);
    // Erases just what the engine took: of 500 bytes with 120 left in the span, 380 go.
    const size_t used = pending.size() - span.length;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    return step == 1;
}

bool DirectPSKBioHandler::ReadPlaintext(EncryptHandlerReturnPipe* pipe) {
    uint8_t buffer[kReadPiece];
    int rc;
    while ((rc = SSL_read(ssl_, buffer, sizeof(buffer))) > 0) pipe->DeliverDecrypted(buffer, static_cast<size_t>(rc));
    const int err = SSL_get_error(ssl_, rc);
    // Nothing to flush here, unlike in the base version: ArenaOutWrite has already passed each
    // record to the pipe.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
    Fail(MapSslError(err), pipe);
    return false;
}

void DirectPSKBioHandler::Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    HookOut(pipe);
    if (ssl_ == nullptr || !initialized_ || error_.code() != 0) return;
    if (!RekeyCheck(pipe, false)) return;
    // The engine reads the caller's buffer in place and keeps an incomplete record in its own, so
    // data is not needed after the call.
    ArenaSpan span{data, length};
    BIO_set_data(readBio_, &span);
    const bool ok = ReadPlaintext(pipe);
    BIO_set_data(readBio_, nullptr);
    if (!ok) return;
    if (span.length != 0) {
        // Bytes the engine would not take (after close-notify): a broken stream.
        Fail(SE_ENC_TLS_ERROR, pipe);
        return;
    }
    WritePending(pipe);
}
