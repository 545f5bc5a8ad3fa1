#pragma once
// TLS 1.2 with a pre-shared key between agents of one share: the key is the
// share's rotating token (negotiated in private extensions 224 and 225) or,
// where the share allows it, its legacy key. The server renegotiates when a
// newer token comes into force.
//
// Threads: a handler is used only on the network thread of its pipe's pool.
// The share's key is read under its token reader lock; the discovery
// registry guards its own lookups.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/EncryptHandler.h"

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

class PSKEncryptHandler : public EncryptHandler {
public:
    // Accepted connections: the share is found from the peer's hello.
    explicit PSKEncryptHandler(std::shared_ptr<TransferSettings> settings);
    // Connections this agent opens.
    PSKEncryptHandler(std::shared_ptr<TransferSettings> settings, std::shared_ptr<FolderKey> key,
                      const PeerID& remote);
    ~PSKEncryptHandler() override;

    void SetRole(int role) override;
    const char* GetName() const override { return "TLS-PSK"; }
    bool CanWrite() override { return pendingPlain_.empty(); }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    void Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    bool Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool notInProcess) override;
    std::unique_ptr<EncryptHandler> CreatePipeHandler(EncryptHandlerReturnPipe* pipe) override;
    // Moves ciphertext the engine holds down to the pipe.
    virtual void Flush(EncryptHandlerReturnPipe* pipe);

    // The once-a-second check of an established connection: fails it with
    // "key expired" when its token is no longer valid. False once failed.
    bool SecondTick(EncryptHandlerReturnPipe* pipe) override;

    // Seconds until the next rekey check for a key whose check delay is d.
    static int64_t CheckDelay(int64_t d, int64_t minInterval);

    bool IsInitialized() const { return initialized_; }
    bool IsHandshakeComplete() const { return handshakeComplete_; }
    bool HasNegotiatedVersion() const { return negotiatedPresent_; }
    int64_t NegotiatedVersion() const { return negotiated_; }
    int64_t RekeyMinInterval() const { return rekeyMinInterval_; }
    int64_t NextRekeyCheck() const { return nextRekeyCheck_; }
    size_t PendingPlaintext() const { return pendingPlain_.size(); }

protected:
    struct DirectTag {};
    // An empty shell whose engine is moved in by CreatePipeHandler.
    PSKEncryptHandler(DirectTag, std::shared_ptr<TransferSettings> settings);

    // 1 complete, 0 wants more bytes, -1 failed (the pipe was told).
    int HandshakeStep(EncryptHandlerReturnPipe* pipe);
    virtual bool ReadPlaintext(EncryptHandlerReturnPipe* pipe);
    void Fail(SYNC_ERROR code, EncryptHandlerReturnPipe* pipe);
    SYNC_ERROR MapSslError(int sslError) const;
    // False when the connection failed.
    bool RekeyCheck(EncryptHandlerReturnPipe* pipe, bool renegotiate);
    void WritePending(EncryptHandlerReturnPipe* pipe);

    ssl_st* ssl_ = nullptr;
    std::shared_ptr<TransferSettings> settings_;
    ssl_ctx_st* ctx_ = nullptr;
    bio_st* readBio_ = nullptr;
    bio_st* writeBio_ = nullptr;
    bool initialized_ = false;
    bool handshakeComplete_ = false;
    bool negotiatedPresent_ = false;
    int64_t negotiated_ = 0;
    ByteVector scratch_;
    ByteVector pendingPlain_;
    bool peerVersionPresent_ = false;
    int64_t peerVersion_ = 0;
    int64_t rekeyMinInterval_ = 18;
    int64_t nextRekeyCheck_ = 0;

private:
    void SetUpContext();
    friend struct PskCallbacks;
};

// The form installed in a pipe: the engine reads ciphertext straight from
// the delivered bytes and writes records straight into the pipe.
class DirectPSKBioHandler final : public PSKEncryptHandler {
public:
    void Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    bool Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool notInProcess) override;
    std::unique_ptr<EncryptHandler> CreatePipeHandler(EncryptHandlerReturnPipe*) override { return nullptr; }
    void Flush(EncryptHandlerReturnPipe*) override {}

private:
    friend class PSKEncryptHandler;
    explicit DirectPSKBioHandler(std::shared_ptr<TransferSettings> settings);
    bool ReadPlaintext(EncryptHandlerReturnPipe* pipe) override;
    void HookOut(EncryptHandlerReturnPipe* pipe);
};
