#pragma once
// Certificate-based TLS inside an encryption handler pipe: a thin adapter
// over a TLS connection context. It keeps plaintext written before the
// handshake completes and sends it, in order, once the context says so, and
// turns the context's failure into the connection's error.
//
// Threads: used only on the network thread of its pipe's pool; no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/EncryptHandler.h"
#include "net/TlsConnectionCtx.h"
#include "util/memory/ByteVector.h"

class BaseTLSEncryptHandler : public EncryptHandler, public BaseTLSConnectionCtx::Listener {
public:
    ~BaseTLSEncryptHandler() override;

    // The context got its role at construction.
    void SetRole(int role) override { role_ = role; }
    const char* GetName() const override { return "TLS"; }
    bool CanWrite() override { return true; }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    void Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    bool Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool notInProcess) override;
    DataPipeError GetError() const override;
    // Sends the plaintext kept during the handshake.
    void Flush(EncryptHandlerReturnPipe* pipe);

    void OnTlsEstablished(EncryptHandlerReturnPipe* pipe) override { Flush(pipe); }

    const std::shared_ptr<BaseTLSConnectionCtx>& context() const { return context_; }
    size_t PendingPlaintext() const { return pending_.size(); }

protected:
    explicit BaseTLSEncryptHandler(std::shared_ptr<BaseTLSConnectionCtx> context);

    std::shared_ptr<BaseTLSConnectionCtx> context_;
    ByteVector pending_;
};

// The client of the console connection: the server is checked against a
// pinned fingerprint, or by chain and host name, or as the mode says.
class FingerprintCheckTLSEncryptHandler final : public BaseTLSEncryptHandler {
public:
    // The arguments of FingerprintCheckTLSConnectionCtx.
    FingerprintCheckTLSEncryptHandler(std::shared_ptr<const ByteVector> fingerprint,
                                      std::shared_ptr<const std::vector<std::string>> hosts, std::string caPath,
                                      TlsCertCheck mode, std::string serverHost = std::string());

    // SHA-256 of the server's certificate (32 bytes) once the handshake
    // completed, in every mode; else none.
    std::shared_ptr<const ByteVector> GetPeerFingerprint() const;
};
