#pragma once
// One certificate-based TLS connection run over memory buffers for an
// encryption handler: ciphertext from the network is fed in and plaintext
// goes up, plaintext to send goes in and records go down, all through the
// handler's return pipe. The client context checks the server either against
// a pinned SHA-256 fingerprint or by chain and host name; with neither, its
// check mode decides (TlsCertCheck).
//
// Threads: a context is used only on the network thread of the connection
// that owns its handler; no lock. OpenSSL's process set-up runs once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/memory/ByteVector.h"

class EncryptHandlerReturnPipe;
class X509SyncCertificate;
struct bio_st;
struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

class BaseTLSConnectionCtx {
public:
    // Kinds of the error that aborted the connection.
    enum ErrorKind : uint8_t {
        kNoError = 0,
        kCertificateExpired = 1,
        kCertificateRevoked = 2,
        kCertificateUnknown = 3,
        kNoCertificate = 4,
        kVerifyFailed = 5,
        kOtherError = 6,
    };

    // Told once the handshake has completed.
    class Listener {
    public:
        virtual void OnTlsEstablished(EncryptHandlerReturnPipe* pipe) = 0;

    protected:
        ~Listener() = default;
    };

    BaseTLSConnectionCtx() = default;
    BaseTLSConnectionCtx(const BaseTLSConnectionCtx&) = delete;
    BaseTLSConnectionCtx& operator=(const BaseTLSConnectionCtx&) = delete;
    virtual ~BaseTLSConnectionCtx();

    virtual bool IsEstablished() const = 0;
    // 0 client, 1 server; other values run no handshake.
    virtual void SetRole(int role) = 0;
    virtual bool Init() = 0;
    // False when the engine refused the plaintext.
    virtual bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) = 0;
    // length: in, the ciphertext; out, the plaintext delivered. True when
    // some was delivered.
    virtual bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* pipe) = 0;
    // One handshake step on what input holds (consumed from the front); true
    // once established.
    virtual bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe) = 0;
    // Sends the close alert.
    virtual void Shutdown(EncryptHandlerReturnPipe* pipe) = 0;
    // The peer's certificate once a handshake completed (a client always has
    // one; a server only from a verified client); else none.
    virtual std::shared_ptr<X509SyncCertificate> GetCertificate() const = 0;

    void SetListener(Listener* listener) { listener_ = listener; }
    uint8_t errorKind() const { return errorKind_; }
    const std::string& errorText() const { return errorText_; }
    bool verifyPeer() const { return verifyPeer_; }
    int role() const { return role_; }

protected:
    int role_ = 0;
    uint8_t errorKind_ = kNoError;
    bool verifyPeer_ = false;
    Listener* listener_ = nullptr;
    std::string errorText_;
    std::shared_ptr<X509SyncCertificate> certificate_;
};

class TLSConnectionCtx : public BaseTLSConnectionCtx {
public:
    // caPath: a CA file or folder (a relative one in the storage folder);
    // empty for the system's CA bundle. Loaded once per process (TrustedCA.h).
    explicit TLSConnectionCtx(std::string caPath);
    ~TLSConnectionCtx() override;

    bool IsEstablished() const override { return initialized_ && established_; }
    void SetRole(int role) override { role_ = role; }
    bool Init() override;
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* pipe) override;
    bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe) override;
    void Shutdown(EncryptHandlerReturnPipe* pipe) override;
    std::shared_ptr<X509SyncCertificate> GetCertificate() const override { return certificate_; }

protected:
    using VerifyCallback = int (*)(x509_store_ctx_st* store, void* arg);
    // Builds the engine; verify, when given, replaces the library's chain check.
    bool InitWith(VerifyCallback verify);
    ssl_st* ssl() const { return ssl_; }
    const std::string& CaPath() const { return caPath_; }

private:
    void FlushOut(EncryptHandlerReturnPipe* pipe);
    // False when nothing could be written.
    bool FeedIn(const uint8_t* data, size_t length);
    // Reads every plaintext byte the engine holds up the pipe; the total.
    size_t ReadOut(EncryptHandlerReturnPipe* pipe, int* lastResult);
    bool FetchPeerCertificate();
    void Abort(EncryptHandlerReturnPipe* pipe);
    void FreeEngine();

    ByteVector output_;
    std::string caPath_;
    bool initialized_ = false;
    bool established_ = false;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    bio_st* readBio_ = nullptr;
    bio_st* writeBio_ = nullptr;
};

// How the console client treats a server when it has neither a pinned
// fingerprint nor host names. A pin or host names are checked in every mode.
enum class TlsCertCheck : uint8_t {
    // Refused: nothing to check against. Every caller but the console client.
    kVerify,
    // The console client before it pinned a fingerprint: the server is
    // accepted and its fingerprint logged, so that it can be pinned. With a
    // CA path alone the chain must verify against it, and the configured
    // server host must match.
    kFirstContact,
    // Accepted: only the local configuration's disable_cert_check, never a
    // policy, asks for it.
    kDisabled,
};

// The client context of the console connection.
class FingerprintCheckTLSConnectionCtx final : public TLSConnectionCtx {
public:
    // fingerprint: the server certificate's pinned SHA-256, or null. hosts:
    // accepted host names or IP addresses (chain and name are verified), or
    // null. serverHost: the configured server's host, checked in first
    // contact with a CA path alone.
    FingerprintCheckTLSConnectionCtx(std::shared_ptr<const ByteVector> fingerprint,
                                     std::shared_ptr<const std::vector<std::string>> hosts, std::string caPath,
                                     TlsCertCheck mode, std::string serverHost = std::string());
    ~FingerprintCheckTLSConnectionCtx() override;

    bool Init() override;

private:
    static int Verify(x509_store_ctx_st* store, void* arg);

    std::shared_ptr<const std::vector<std::string>> hosts_;
    std::shared_ptr<const ByteVector> fingerprint_;
    TlsCertCheck mode_;
    // First contact with a CA path alone: the chain decides.
    bool chainOnly_ = false;
};
