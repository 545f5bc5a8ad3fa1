#pragma once
// The protocol engine of an encrypted connection and the way it talks back
// to its pipe. A handler never touches pipes: it writes ciphertext down,
// delivers plaintext up and reports its failure through the return pipe it
// is given on every call.
//
// Threads: a handler and its return pipe are used only on the network thread
// of the pool that owns the pipe; no lock. The factories may run on any
// thread (they read the settings layers, which guard themselves).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "events/PeerID.h"
#include "net/DataPipeError.h"
#include "util/memory/ByteVector.h"
#include "util/net/Transport.h"

class FolderKey;
class TransferSettings;
struct SockAddr;

// The pipe side a handler writes to and delivers into.
class EncryptHandlerReturnPipe {
public:
    virtual ~EncryptHandlerReturnPipe() = default;
    // Ciphertext for the lower pipe; the lower pipe's answer.
    virtual bool WriteEncrypted(const uint8_t* data, size_t length) = 0;
    // Plaintext for the upper pipe; a length of 0 offers an empty span once.
    virtual void DeliverDecrypted(uint8_t* data, size_t length) = 0;
    // The handler has failed; its GetError names why.
    virtual void EncryptHandlerError() = 0;
    // A failure found outside a pipe call (timers); the same by default.
    virtual void EncryptHandlerFatal() { EncryptHandlerError(); }
    // Whether this side's own settings let the connection's real remote talk
    // unencrypted (in-process, or a LAN address with lan_encrypt_data off).
    virtual bool AllowsUnencrypted() const { return false; }
    // The address the connection really comes from or goes to; false when
    // not known.
    virtual bool GetRemoteAddress(SockAddr* /*out*/) const { return false; }
};

class EncryptHandler {
public:
    static constexpr int kClient = 0;
    static constexpr int kServer = 1;

    EncryptHandler() = default;
    EncryptHandler(const EncryptHandler&) = delete;
    EncryptHandler& operator=(const EncryptHandler&) = delete;

    virtual void SetRole(int role) { role_ = role; }
    // "TLS-PSK", "TLS", "SRP", "HTTPS": a static text.
    virtual const char* GetName() const = 0;
    // Whether more plaintext can be taken now.
    virtual bool CanWrite() { return true; }
    // Encrypts and writes the ciphertext down; true when all was accepted.
    virtual bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) = 0;
    // Feeds received ciphertext; plaintext goes up through the pipe.
    virtual void Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) = 0;
    // Consumes what it can from the front of pending, writes handshake
    // records down; true once the handshake is complete. notInProcess is
    // false for an in-process transport.
    virtual bool Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool notInProcess) = 0;
    virtual DataPipeError GetError() const { return error_; }
    // What the peer's closing of the connection before the handshake ended
    // tells, where the handshake's state says more than the close itself;
    // SE_NO_ERROR otherwise.
    virtual SYNC_ERROR CloseInHandshakeError() const { return SE_NO_ERROR; }
    // The once-a-second check of an established connection (key expiry for
    // a connection that only receives); false once it failed.
    virtual bool SecondTick(EncryptHandlerReturnPipe* /*pipe*/) { return true; }
    virtual ~EncryptHandler();
    // A replacement specialised for this pipe that takes over this
    // handler's state, or none.
    virtual std::unique_ptr<EncryptHandler> CreatePipeHandler(EncryptHandlerReturnPipe* pipe);

    // The error of that code, location "EncryptHandler", no message.
    void SetError(SYNC_ERROR code);
    // Whether the bytes decode to a bencoded dictionary with the key "m" (a
    // peer message; trailing bytes are ignored).
    static bool IsBencodedMessage(const uint8_t* data, size_t length);

    const std::shared_ptr<FolderKey>& keyContext() const { return keyContext_; }
    const PeerID& remotePeer() const { return remotePeer_; }
    int role() const { return role_; }

protected:
    // Moves the shared part into a replacement handler.
    void MoveStateTo(EncryptHandler& other);

    EncryptHandlerReturnPipe* returnPipe_ = nullptr;
    DataPipeError error_;
    std::shared_ptr<FolderKey> keyContext_;
    PeerID remotePeer_;
    int role_ = kServer;
    uint64_t word_ = 0;
};

// The first bytes of an accepted connection choose its handler, in server
// role: SRP for an agent packet header when "SYNC-SRP" is among the tunnel
// ciphers or the connection is in-process (its opener uses SRP whatever the
// list says), else TLS-PSK. Fewer than 5 bytes: none, and *decided stays
// false (wait for more).
std::unique_ptr<EncryptHandler> CreateIncomingEncryptHandler(const std::shared_ptr<TransferSettings>& settings,
                                                             const uint8_t* first, size_t length, bool* decided,
                                                             bool inProcess = false);
// The handler of a connection this agent opens, in the given role: SRP in
// plain mode in-process; SRP with encryption as srpOption says for a remote
// whose kind byte is at most 31 when the key allows the older exchanges and
// "SYNC-SRP" is among the tunnel ciphers; TLS-PSK otherwise.
std::unique_ptr<EncryptHandler> CreateOutgoingEncryptHandler(const std::shared_ptr<TransferSettings>& settings,
                                                             std::shared_ptr<FolderKey> key, const PeerID& remote,
                                                             TRANSPORT transport, bool srpOption, int role);
