#pragma once
// Agent-to-agent authentication with SRP-6a over the folder's share id and
// secret, then AES-128 in a counter mode of our own (or, where the opener
// asked for it and this side allows it, the stream passes on in plain).
//
// Handshake frames: the opener's first one starts with "DUVRA" and a zero
// byte; each is a 4-byte big-endian length (at most kMaxMessage) and a
// bencoded dictionary.
//
// Threads: a handler is used only on the network thread of its pipe's pool.
// Every call into the SRP library (its one-time set-up and the freeing of its
// objects included) holds one process-wide mutex: the library keeps
// process-wide state. The share lookup takes the discovery registry's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/EncryptHandler.h"

class BencodedDict;
class SrpBytes;
class SrpContext;
struct SrpMethod;

class SyncEncryptHandler final : public EncryptHandler {
public:
    enum HandshakeState : uint32_t {
        STATE_BEGIN = 0,
        STATE_WAITING_SERVER_PUB = 1,
        STATE_WAITING_CLIENT_PUB = 2,
        STATE_WAITING_SERVER_RESP = 3,
        STATE_ESTABLISHED = 4,
    };
    enum PlainMode : uint8_t { kUndecided = 0, kEncrypted = 1, kPlain = 2 };

    static constexpr size_t kMaxMessage = 1024;
    // Encrypted writes and decrypted deliveries go in chunks of at most this.
    static constexpr size_t kChunkSize = 65536;
    static constexpr size_t kNonceSize = 16;

    // Accepting side: the share comes with the opener's first message; the
    // stream's mode is decided from the first data after the handshake.
    SyncEncryptHandler();
    // Accepting side of a stream whose folder is known beforehand (both ends
    // in this process, as the encryption benchmark runs them): the opener's
    // share must be key's, no registry lookup.
    explicit SyncEncryptHandler(std::shared_ptr<FolderKey> key);
    // Opening side: encrypt false sends and expects plain data after the
    // handshake.
    SyncEncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& remote, bool encrypt);
    ~SyncEncryptHandler() override;

    const char* GetName() const override { return "SRP"; }
    // Nothing is written before the handshake is complete.
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    // In place; plaintext goes up in chunks of at most kChunkSize.
    void Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
    // Bytes after the last handshake message stay in pending.
    bool Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool notInProcess) override;
    // The accepting side closes without a word when it has no folder of the
    // share our hello named: an opener still waiting for the answer to it
    // learns that the peer does not have the folder.
    SYNC_ERROR CloseInHandshakeError() const override {
        return role() == kClient && state_ == STATE_WAITING_SERVER_PUB ? SE_ENC_UNKNOWN_SHARE_ERROR : SE_NO_ERROR;
    }

    HandshakeState handshakeState() const { return state_; }
    PlainMode plainMode() const { return plainMode_; }

private:
    struct Stream;
    enum class Read { kMessage, kMore, kFailed };

    void InitCommon();
    Read ReadMessage(ByteVector& pending, BencodedDict& out, EncryptHandlerReturnPipe* pipe);
    bool SendMessage(const BencodedDict& body, bool withMagic, EncryptHandlerReturnPipe* pipe);
    // False after failing the connection.
    bool ClientHello(EncryptHandlerReturnPipe* pipe);
    bool ServerBegin(const BencodedDict& msg, bool notInProcess, EncryptHandlerReturnPipe* pipe);
    bool ClientServerPub(const BencodedDict& msg, EncryptHandlerReturnPipe* pipe);
    bool ServerClientPub(const BencodedDict& msg, EncryptHandlerReturnPipe* pipe);
    bool ClientServerResp(const BencodedDict& msg, EncryptHandlerReturnPipe* pipe);
    // This side's SRP context for the user and salt, and its public value;
    // called with the SRP lock held. False after failing the connection.
    bool StartSrp(const SrpMethod* method, const ByteVector& user, std::span<const uint8_t> salt,
                  SrpBytes* publicValue, const char* stage, EncryptHandlerReturnPipe* pipe);
    // Sets both directions' keys and counters from the shared key K.
    void DeriveStreamKeys(const uint8_t* k);
    // Logs "SRPEH[<share>]: <text>", keeps the first error, tells the pipe.
    bool Fail(SYNC_ERROR code, const char* text, EncryptHandlerReturnPipe* pipe);
    // out may be in; false when the cipher failed.
    static bool XorKeystream(Stream& stream, const uint8_t* in, uint8_t* out, size_t length);

    HandshakeState state_ = STATE_BEGIN;
    PlainMode plainMode_ = kUndecided;
    bool magicDropped_ = false;
    bool failed_ = false;
    bool nonceReady_ = false;
    std::unique_ptr<Stream> send_;
    std::unique_ptr<Stream> receive_;
    uint8_t ownNonce_[kNonceSize] = {};
    SrpContext* srp_ = nullptr;
    // The folder's share identifier as the log prints it.
    ByteVector logId_;
    // Ciphertext of one write piece.
    ByteVector scratch_;
    // The accepting side's folder when it is known beforehand.
    std::shared_ptr<FolderKey> knownKey_;
};
