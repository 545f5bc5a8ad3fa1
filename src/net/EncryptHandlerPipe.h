#pragma once
// The middle pipe of an encrypted connection: ciphertext below, plaintext
// above. It chooses (accepted connections) or is given (outgoing ones) an
// EncryptHandler, lets it finish its handshake on the arriving bytes, tells
// the upper pipe it is connected only then, and from there encrypts every
// write and decrypts every delivery. It can be switched to plain pass-through
// at once or after one more encrypted write.
//
// Threads: everything runs on the network thread of the owner pool; no lock.
// The state objects hold no data and are shared by all pipes. A pipe with a
// handler is among the pool's per-second subscribers until it is destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/EncryptHandler.h"
#include "util/memory/ByteVector.h"

class EncryptHandlerPipeState;
class TransferSettings;

class EncryptHandlerPipe : public DataPipe, public EncryptHandlerReturnPipe, public ITimeAwareDataPipe {
public:
    // Plain writes go down in pieces of this size.
    static constexpr size_t kBypassPiece = 32768;

    // handler: given for outgoing connections; none for accepted ones.
    EncryptHandlerPipe(ConnectionPool* owner, std::shared_ptr<TransferSettings> settings,
                       std::unique_ptr<EncryptHandler> handler);
    ~EncryptHandlerPipe() override;

    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
    bool CanWrite() override;
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

    // ---- EncryptHandlerReturnPipe
    bool WriteEncrypted(const uint8_t* data, size_t length) override;
    void DeliverDecrypted(uint8_t* data, size_t length) override;
    void EncryptHandlerError() override;
    // In-process, or lan_encrypt_data off in this pipe's settings and the
    // connection's remote address a LAN one.
    bool AllowsUnencrypted() const override;
    // The remote address of the connection below.
    bool GetRemoteAddress(SockAddr* out) const override;

    // The pool's second: the handler's once-a-second check.
    void OnPoolSecond(int64_t second) override;

    // Plain pass-through from now on.
    void SetBypass();
    // The next write is still encrypted, later traffic is plain.
    void SetOneWriteToBypass();
    // The peer certificate's fingerprint when the handler pins one; else none.
    std::shared_ptr<const ByteVector> GetPeerFingerprint() const;

    EncryptHandler* handler() const { return handler_.get(); }
    // "Invalid", "Error", "Initialized", "Uninitialized", "GuessEHType",
    // "Bypass", "OneWriteToBypass".
    const char* stateName() const;
    const ByteVector& pendingInput() const { return pending_; }
    bool lastWriteResult() const { return lastWriteResult_; }

private:
    friend class EncryptHandlerPipeState;
    friend class EncryptInvalidState;
    friend class EncryptErrorState;
    friend class EncryptInitializedState;
    friend class EncryptUninitializedState;
    friend class EncryptGuessState;
    friend class EncryptBypassState;
    friend class EncryptOneWriteState;

    bool WriteThroughState(const uint8_t* data, size_t length);
    // Installs the handler (or its pipe replacement) and runs its handshake.
    void Start(std::unique_ptr<EncryptHandler> handler);
    void Established();
    // After a completed handshake: what is left of the pending input.
    void DecryptPendingRest();
    bool NotInProcess() const;

    const EncryptHandlerPipeState* state_;
    std::unique_ptr<EncryptHandler> handler_;
    std::shared_ptr<TransferSettings> settings_;
    bool lastWriteResult_ = true;
    bool remoteIdSet_ = false;
    bool subscribed_ = false;
    ByteVector pending_;
    // Plaintext delivered before the handshake was reported complete.
    ByteVector early_;
};
