#pragma once
// The TLS layer of the agent's own HTTP traffic: an encryption handler that
// runs the TLS library over two memory buffers, one for the ciphertext
// received and one for the ciphertext to send.
//
// A handler made with a server name connects (HTTP client): it has a context
// of its own, sends the name and, unless verification is off, accepts only a
// server whose chain leads to a trusted CA and whose certificate names that
// host. A handler made with certificate and key files accepts (HTTP server):
// it shares the process's server context for that pair
// (net/http/HttpsServerContext.h); with both paths empty it presents a
// self-signed certificate made once per process.
//
// Memory: a handler keeps no buffer of its own between calls. Each call
// takes what it moves: at most one record's plaintext, and the ciphertext
// waiting to go down up to kTransferSize at a time. An accepting handler
// runs no handshake step before the first bytes arrive.
//
// Threads: a handler is used by the network thread of its pipe, one call at a
// time; no lock. The trusted CAs come from LoadTrustedCA (net/TrustedCA.h).
// The feed hook is process-wide and only swapped by tests.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/EncryptHandler.h"
#include "util/memory/ByteVector.h"

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

class HTTPSEncryptHandler final : public EncryptHandler {
public:
    // The most ciphertext handed down in one write.
    static constexpr size_t kTransferSize = 512 * 1024;

    // Connecting side: the host name of the URL; noVerify accepts any server.
    // caPath: where the trusted CAs are (LoadTrustedCA; empty: the system's).
    HTTPSEncryptHandler(const std::string& serverName, bool noVerify, std::string caPath = std::string());
    // Accepting side: PEM files of the certificate and its private key.
    HTTPSEncryptHandler(const std::string& certificateFile, const std::string& privateKeyFile);
    // A text literal would pick the connecting side through the bool.
    HTTPSEncryptHandler(const std::string&, const char*) = delete;
    ~HTTPSEncryptHandler() override;

    const char* GetName() const override { return "HTTPS"; }
    // False before the handshake has completed (logged).
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    void Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    // One handshake step on the pending bytes (all consumed); true once it
    // has completed. Plaintext that came with the last handshake records is
    // delivered before it returns true.
    bool Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool notInProcess) override;

    bool IsConnecting() const { return !serverName_.empty(); }
    // Accepting side: the peer's bytes began a TLS handshake (its ClientHello
    // was read), even when the handshake failed after that.
    bool PeerBeganTls() const;

    // The memory-buffer write that feeds received bytes in. Tests put a
    // failing one in place; null restores the library's.
    using FeedWrite = int (*)(bio_st* bio, const void* data, int length);
    static void SetFeedWriteForTesting(FeedWrite write);

private:
    void InitContext();
    void CreateSsl();
    // Writes received ciphertext in; false (the connection failed) when the
    // buffer took less than all of it.
    bool Feed(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe);
    // Delivers every plaintext byte the library holds.
    void ReadPlaintext(EncryptHandlerReturnPipe* pipe);
    void FlushOutgoing(EncryptHandlerReturnPipe* pipe);
    void OnAbort(EncryptHandlerReturnPipe* pipe);

    bool contextReady_ = false;
    bool noVerify_ = false;
    // Connecting side: its own; accepting side: a reference to the shared one.
    ssl_ctx_st* ctx_ = nullptr;
    std::string serverName_;
    ssl_st* ssl_ = nullptr;
    // Owned by ssl_ once attached.
    bio_st* incomingBio_ = nullptr;
    bio_st* outgoingBio_ = nullptr;
    std::string certificateFile_;
    std::string privateKeyFile_;
    std::string caPath_;
};

// A self-signed RSA certificate (SHA-256) for the given serial, valid from
// five days before now until days after now, subject and issuer the agent's
// name. False when any step failed; then nothing is returned. The caller
// releases both (X509_free, EVP_PKEY_free).
bool GenerateSelfSignedCertificate(int bits, uint32_t serial, int days, x509_st** certificate, evp_pkey_st** key);
