/*
 * Authenticates a peer with a four-message SRP exchange, then enciphers the stream with AES
 * keystream. The opener sends its nonce and share id; the acceptor answers with its public value
 * and salt; the opener returns its own public value and proof; the acceptor checks that proof and
 * sends back its proof and nonce. Handshake is called again as bytes arrive and moves state_ one
 * message at a time, while ReadMessage takes frames from the shared pending buffer. Both ends cut
 * the same SRP session key into two stream keys. Encrypt and Decrypt do nothing until
 * STATE_ESTABLISHED, and nothing more once Fail has set failed_.
 */
#include "net/SyncEncryptHandler.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

#include "errors/SyncErrors.h"
#include "crypto/Aes.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/ConsoleTokenRefusal.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/SyncPacket.h"
#include "srp/SrpContext.h"
#include "srp/SrpGroup.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint32_t kSrpLogMask = LOG_TLS;
constexpr size_t kSrpLengthSize = 4;
constexpr size_t kSrpSaltSize = 16;
constexpr size_t kSrpBlock = 16;
constexpr size_t kSrpStreamKeySize = 16;
// Keystream bytes made per cipher call: small enough that the data of the
// next run, asked for ahead, arrives while the cipher works on this one;
// large enough that the call's own cost stays small.
constexpr size_t kSrpKeystreamRun = 1024;
// Stride of the prefetch loop in XorKeystream. A machine with other cache lines changes only the
// speed, not the bytes produced.
constexpr size_t kSrpCacheLine = 64;

// The SRP library keeps process-wide state: one lock around every call.
std::mutex& SrpLock() {
    // Built on the first call, which the language makes thread-safe, so it exists whenever the
    // first handler is made.
    static std::mutex lock;
    return lock;
}

// The empty asm statement claims to read the memory behind p. Without it the compiler may drop the
// memset as a dead store, since the callers wipe objects that are about to go away.
void SrpWipe(void* p, size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// A view, not a copy: it must not outlive the message it came from. A null value gives an empty
// span.
std::span<const uint8_t> SrpBytesOf(const BencEntity* value) {
    const std::string_view text = value != nullptr ? Bencoding::TextOf(*value) : std::string_view();
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// False for an absent field as well as for one of another type, so the handshake steps need a
// single test before they read a field with SrpBytesOf.
bool SrpIsText(const BencEntity* value) {
    return value != nullptr && (value->GetType() == BENC_STRING || value->GetType() == BENC_BYTES);
}

// The length is passed explicitly because nonces, salts and proofs may contain zero bytes, which
// would end a C string early.
void SrpInsertBytes(BencodedDict& dict, const char* key, const uint8_t* data, size_t length) {
    dict.InsertString(key, reinterpret_cast<const char*>(data), static_cast<int64_t>(length));
}

// Takes the SRP lock itself, so it must not be called with the lock held: the mutex is not
// recursive. The pointer is cleared through the reference, which makes a second call do nothing.
void SrpDestroy(SrpContext*& srp) {
    if (srp == nullptr) return;
    std::lock_guard<std::mutex> hold(SrpLock());
    srp->Destroy();
    srp = nullptr;
}

}  // namespace

// One direction of the stream: its key, nonce, the counter of the next
// keystream bytes to make and those made ahead. The keystream is made in
// small runs next to the data it is used on, so that the data is read from
// memory while the cipher works (see XorKeystream).
struct SyncEncryptHandler::Stream {
    Aes aes;
    uint8_t nonce[kNonceSize] = {};
    uint64_t counter = 0;
    // Index of the next unused keystream byte. kSrpKeystreamRun means that none is left, so a new
    // stream makes its first run only when data arrives, after the key has been set.
    size_t position = kSrpKeystreamRun;
    alignas(64) uint8_t keystream[kSrpKeystreamRun] = {};

    // False when the cipher failed: the stream cannot go on.
    bool Refill() {
        // The buffer is filled with 64 counter blocks of 16 bytes and then enciphered in place,
        // which turns them into keystream.
        MakeCounterBlocks(keystream, kSrpKeystreamRun / kSrpBlock, counter, nonce);
        // Goes in as the room in the buffer and comes back as the bytes written; anything but a
        // full run counts as a failure.
        size_t written = kSrpKeystreamRun;
        if (!aes.Encrypt(keystream, kSrpKeystreamRun, keystream, written) || written != kSrpKeystreamRun) return false;
        // The counter advances by bytes, not by blocks: 1024 for each run. Both ends must step it
        // alike, or the data after the first run comes out garbled.
        counter += kSrpKeystreamRun;
        position = 0;
        return true;
    }
    // Keystream not yet used is as secret as the data it would cover.
    ~Stream() { SrpWipe(keystream, sizeof(keystream)); }
};

SyncEncryptHandler::SyncEncryptHandler() { InitCommon(); }

SyncEncryptHandler::SyncEncryptHandler(std::shared_ptr<FolderKey> key) : knownKey_(std::move(key)) { InitCommon(); }

// keyContext_ has to be set before InitCommon, which takes the log id from it. Since plainMode_ is
// fixed here, Decrypt never has to guess the mode on the opening side.
SyncEncryptHandler::SyncEncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& remote, bool encrypt) {
    keyContext_ = std::move(key);
    remotePeer_ = remote;
    plainMode_ = encrypt ? kEncrypted : kPlain;
    InitCommon();
}

void SyncEncryptHandler::InitCommon() {
    {
        // Held for the library set-up only; the random bytes below are read without it.
        std::lock_guard<std::mutex> hold(SrpLock());
        SrpLibraryInit();
    }
    send_ = std::make_unique<Stream>();
    receive_ = std::make_unique<Stream>();
    // A constructor has no pipe to report to, so a failed read is only remembered. ClientHello and
    // ServerBegin turn it into a handshake error.
    nonceReady_ = ReadRandomBytes(ownNonce_, kNonceSize) == kNonceSize;
    if (keyContext_ != nullptr) logId_ = ByteVector(keyContext_->idText);
}

SyncEncryptHandler::~SyncEncryptHandler() {
    SrpDestroy(srp_);
    SrpWipe(ownNonce_, sizeof(ownNonce_));
}

// Returns false in every case, so that a step can end with "return Fail(...)". The code and
// failed_ are set before the pipe is told: a call that comes back into the handler from there
// already finds it stopped. A null pipe is allowed.
bool SyncEncryptHandler::Fail(SYNC_ERROR code, const char* text, EncryptHandlerReturnPipe* pipe) {
    LogPrint(kSrpLogMask, "SRPEH[%R]: %s", &logId_, text);
    if (error_.code() == SE_NO_ERROR) SetError(code);
    failed_ = true;
    if (pipe != nullptr) pipe->EncryptHandlerError();
    return false;
}

// ---- framing

bool SyncEncryptHandler::SendMessage(const BencodedDict& body, bool withMagic, EncryptHandlerReturnPipe* pipe) {
    ByteVector encoded;
    Bencoding::Serialize(encoded, body);
    if (encoded.size() > kMaxMessage) {
        ReportAssertFailure(QS_ASSERT_SOURCE("net/SyncEncryptHandler"), 127, kAssertCode);
        LogPrint(kSrpLogMask, "SRPEH[%R]: too large message", &logId_);
        return true;
    }
    // Prefix, length and body go out in one write. With the magic, a body of 70 bytes makes 6 + 4
    // + 70 = 80 bytes; the length word counts only the 70.
    ByteVector frame;
    if (withMagic) frame = SyncPacket::GetAgentPrefix();
    const uint32_t length = static_cast<uint32_t>(encoded.size());
    uint8_t be[kSrpLengthSize];
    ByteOrder::StoreBE32(be, length);
    frame.Append(be, kSrpLengthSize);
    frame.Append(encoded.data(), encoded.size());
    pipe->WriteEncrypted(frame.data(), frame.size());
    return true;
}

SyncEncryptHandler::Read SyncEncryptHandler::ReadMessage(ByteVector& pending, BencodedDict& out,
                                                         EncryptHandlerReturnPipe* pipe) {
    // The magic stands before the first frame only. magicDropped_ is needed because the state
    // stays STATE_BEGIN while that frame is incomplete: without it, the next call would cut
    // another header's worth out of the frame itself.
    if (role_ == kServer && state_ == STATE_BEGIN && !magicDropped_) {
        // The factory has recognised the magic already.
        if (pending.size() < SyncPacket::kHeaderSize) return Read::kMore;
        pending.erase(pending.begin(), pending.begin() + SyncPacket::kHeaderSize);
        magicDropped_ = true;
    }
    if (pending.size() < kSrpLengthSize) return Read::kMore;
    const uint32_t length = ByteOrder::LoadBE32(pending.data());
    // Tested before waiting for the body, so that a huge announced length fails at once instead of
    // making pending grow.
    if (length > kMaxMessage) {
        const std::string text = "bad msg len " + std::to_string(length);
        Fail(SE_NET_STREAM_ERROR, text.c_str(), pipe);
        return Read::kFailed;
    }
    // Nothing of the frame is consumed until it is whole. A length word of 00 00 00 46 announces
    // 70 bytes, so 74 must be there.
    if (pending.size() < kSrpLengthSize + length) return Read::kMore;
    const uint8_t* body = pending.data() + kSrpLengthSize;
    BencodedDict value;
    // An empty body is refused without calling the decoder, and the decoder is given the end of
    // this frame so that it cannot run into the next one.
    const bool decoded = length != 0 && Bencoding::Decode(body, value, body + length) != nullptr &&
                         value.GetType() == BENC_DICT;
    // Only now, because body points into pending. What follows the frame stays for the next
    // message or, after the handshake, for the stream.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(kSrpLengthSize + length));
    if (!decoded) {
        Fail(SE_NET_STREAM_ERROR, "bad dict", pipe);
        return Read::kFailed;
    }
    out = std::move(value);
    return Read::kMessage;
}

// ---- handshake

bool SyncEncryptHandler::Handshake(ByteVector& pending, EncryptHandlerReturnPipe* pipe, bool notInProcess) {
    // False means either that more bytes are needed or that the handshake failed; failed_ tells
    // the two apart. The opener's first call may come with pending empty, since it has to speak
    // first.
    returnPipe_ = pipe;
    if (failed_) return false;
    if (state_ == STATE_BEGIN && role_ == kClient) {
        if (!ClientHello(pipe)) return false;
        state_ = STATE_WAITING_SERVER_PUB;
    }
    // One call may work through several frames when they arrived together. The comparison relies
    // on STATE_ESTABLISHED being the highest state.
    while (state_ < STATE_ESTABLISHED) {
        BencodedDict msg;
        if (ReadMessage(pending, msg, pipe) != Read::kMessage) return false;
        bool ok = false;
        if (role_ == kServer && state_ == STATE_BEGIN) {
            ok = ServerBegin(msg, notInProcess, pipe);
        } else if (role_ == kClient && state_ == STATE_WAITING_SERVER_PUB) {
            ok = ClientServerPub(msg, pipe);
        } else if (role_ == kServer && state_ == STATE_WAITING_CLIENT_PUB) {
            ok = ServerClientPub(msg, pipe);
        } else {
            // Only the opener in STATE_WAITING_SERVER_RESP gets here: it left STATE_BEGIN above,
            // and the acceptor's two waiting states are handled before.
            ok = ClientServerResp(msg, pipe);
        }
        if (!ok) return false;
    }
    return true;
}

bool SyncEncryptHandler::ClientHello(EncryptHandlerReturnPipe* pipe) {
    // The nonce sent here becomes the acceptor's receive nonce, so a handler without a good one
    // must not start.
    if (keyContext_ == nullptr || keyContext_->secret == nullptr || !nonceReady_)
        return Fail(SE_ENC_SRP_ERROR, "SRP error (STATE_BEGIN)", pipe);
    const ByteVector& share = keyContext_->secret->GetShareID();
    BencodedDict hello;
    SrpInsertBytes(hello, "nonce", ownNonce_, kNonceSize);
    SrpInsertBytes(hello, "share", share.data(), share.size());
    return SendMessage(hello, true, pipe);
}

bool SyncEncryptHandler::ServerBegin(const BencodedDict& msg, bool notInProcess, EncryptHandlerReturnPipe* pipe) {
    const BencEntity* share = msg.Get("share");
    if (!SrpIsText(share)) return Fail(SE_NET_STREAM_ERROR, "bad message (STATE_BEGIN)", pipe);
    const std::span<const uint8_t> shareBytes = SrpBytesOf(share);
    const ByteVector shareId(shareBytes.data(), shareBytes.size());
    std::shared_ptr<FolderKey> key = knownKey_;
    if (key == nullptr) {
        key = SyncDiscoveryRegistration::FindKeyByShareId(shareId);
    } else if (key->secret == nullptr || key->secret->GetShareID() != shareId) {
        // A share other than the known folder's is treated like one the registry does not have, so
        // both end in the same refusal.
        key.reset();
    }
    if (key == nullptr || key->secret == nullptr) {
        // The two lengths a share id can have: 20 or 32 bytes name a folder we do not know, while
        // 21 bytes, say, are no share id at all and get the other error.
        if (shareId.size() == 20 || shareId.size() == 32)
            return Fail(SE_ENC_UNKNOWN_SHARE_ERROR, "unknown shareID (STATE_BEGIN)", pipe);
        return Fail(SE_ENC_SRP_ERROR, "bad shareID (STATE_BEGIN)", pipe);
    }
    // Kept before the remaining checks, so that their log lines name the folder.
    keyContext_ = std::move(key);
    logId_ = ByteVector(keyContext_->idText);
    // The policy binds connections from outside the process only; a stream with both ends in this
    // process passes.
    if (!keyContext_->allowOlderKex && notInProcess) {
        LogConsoleTokenRefusal(*this, pipe);
        return Fail(SE_ENC_SRP_ERROR, "SRP disabled by MC key token policy", pipe);
    }
    const BencEntity* nonce = msg.Get("nonce");
    if (!SrpIsText(nonce) || SrpBytesOf(nonce).size() != kNonceSize)
        return Fail(SE_NET_STREAM_ERROR, "bad nonce (STATE_BEGIN)", pipe);
    // The opener's nonce covers what it sends to us. DeriveStreamKeys later sets the key and
    // counter of receive_ but leaves this nonce alone.
    std::memcpy(receive_->nonce, SrpBytesOf(nonce).data(), kNonceSize);

    uint8_t salt[kSrpSaltSize];
    if (!nonceReady_ || ReadRandomBytes(salt, kSrpSaltSize) != kSrpSaltSize)
        return Fail(SE_ENC_SRP_ERROR, "SRP error (STATE_BEGIN)", pipe);
    // StartSrp overwrites the raw pointer, so an earlier context would be lost. There is none in a
    // normal run, because the state leaves STATE_BEGIN below.
    if (srp_ != nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SyncEncryptHandler"), 363, kAssertCode);
    SrpBytes publicValue;
    {
        // Covers the SRP work only; the reply is built and written after the lock is released.
        std::lock_guard<std::mutex> hold(SrpLock());
        if (!StartSrp(&SrpServerMethod6a, shareId, salt, &publicValue, "STATE_BEGIN", pipe)) return false;
    }
    BencodedDict reply;
    SrpInsertBytes(reply, "pub", publicValue.data(), publicValue.size());
    SrpInsertBytes(reply, "salt", salt, kSrpSaltSize);
    SendMessage(reply, false, pipe);
    state_ = STATE_WAITING_CLIENT_PUB;
    return true;
}

bool SyncEncryptHandler::StartSrp(const SrpMethod* method, const ByteVector& user, std::span<const uint8_t> salt,
                                  SrpBytes* publicValue, const char* stage, EncryptHandlerReturnPipe* pipe) {
    // The share id serves as user name and the folder's encryption key as password. Both ends must
    // hold the same pair, or the proofs will not match.
    const SrpGroup* group = GetSrpGroup(kSrpHandshakeGroup);
    const Secrets::Blob& password = keyContext_->secret->GetEncryptionKey();
    srp_ = SrpContext::Create(method);
    // The calls run in this order and stop at the first failure. A context that was only partly
    // set up stays in srp_ and is freed by the destructor.
    const bool set = srp_ != nullptr && group != nullptr && srp_->SetUser(user) == 0 &&
                     srp_->SetGroup(group->modulus, group->generator, salt) == 0 &&
                     srp_->SetPassword(std::span<const uint8_t>(password.data(), password.size())) == 0;
    if (!set) return Fail(SE_ENC_SRP_ERROR, ("SRP error (" + std::string(stage) + ")").c_str(), pipe);
    if (srp_->GeneratePublicValue(publicValue) != 0)
        return Fail(SE_ENC_SRP_ERROR, ("SRP pub failed (" + std::string(stage) + ")").c_str(), pipe);
    return true;
}

bool SyncEncryptHandler::ClientServerPub(const BencodedDict& msg, EncryptHandlerReturnPipe* pipe) {
    const BencEntity* salt = msg.Get("salt");
    const BencEntity* pub = msg.Get("pub");
    if (!SrpIsText(salt) || !SrpIsText(pub)) return Fail(SE_NET_STREAM_ERROR, "bad message (STATE_WAITING_SERVER_PUB)", pipe);
    // The opener creates its context only now, because the salt it needs comes with this message.
    if (srp_ != nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SyncEncryptHandler"), 423, kAssertCode);
    SrpBytes publicValue, sharedKey, proof;
    {
        std::lock_guard<std::mutex> hold(SrpLock());
        if (!StartSrp(&SrpClientMethod6a, keyContext_->secret->GetShareID(), SrpBytesOf(salt), &publicValue,
                      "STATE_WAITING_SERVER_PUB", pipe))
            return false;
        // DeriveStreamKeys reads at fixed offsets without a length of its own, so a session key of
        // another size must not reach it.
        if (srp_->ComputeSessionKey(&sharedKey, SrpBytesOf(pub)) != 0 || sharedKey.size() != SrpContext::kKeySize)
            return Fail(SE_ENC_SRP_ERROR, "SRP compute key failed (STATE_WAITING_SERVER_PUB)", pipe);
        if (srp_->MakeProof(&proof) != 0)
            return Fail(SE_ENC_SRP_ERROR, "SRP error (STATE_WAITING_SERVER_PUB)", pipe);
    }
    // The receive side still lacks its nonce, which comes with the acceptor's last message. Until
    // then the state keeps both directions unused.
    DeriveStreamKeys(sharedKey.data());
    BencodedDict reply;
    SrpInsertBytes(reply, "pub", publicValue.data(), publicValue.size());
    SrpInsertBytes(reply, "resp", proof.data(), proof.size());
    SendMessage(reply, false, pipe);
    state_ = STATE_WAITING_SERVER_RESP;
    return true;
}

bool SyncEncryptHandler::ServerClientPub(const BencodedDict& msg, EncryptHandlerReturnPipe* pipe) {
    const BencEntity* pub = msg.Get("pub");
    const BencEntity* resp = msg.Get("resp");
    if (!SrpIsText(pub) || !SrpIsText(resp)) return Fail(SE_NET_STREAM_ERROR, "bad dict (STATE_WAITING_CLIENT_PUB)", pipe);
    SrpBytes sharedKey, proof;
    {
        std::lock_guard<std::mutex> hold(SrpLock());
        if (srp_->ComputeSessionKey(&sharedKey, SrpBytesOf(pub)) != 0 || sharedKey.size() != SrpContext::kKeySize)
            return Fail(SE_ENC_SRP_ERROR, "SRP compute key failed (STATE_WAITING_CLIENT_PUB)", pipe);
        // The keys are set before the proof is checked, but cannot be used yet: Encrypt and
        // Decrypt return while the state is not STATE_ESTABLISHED.
        DeriveStreamKeys(sharedKey.data());
        // A wrong secret ends here; the opener is sent nothing.
        if (srp_->VerifyPeerProof(SrpBytesOf(resp)) != 0)
            return Fail(SE_ENC_SRP_ERROR, "failed to verify client hash (STATE_WAITING_CLIENT_PUB)", pipe);
        // Made after the check above, so our proof goes only to a peer that has shown it knows the
        // secret.
        if (srp_->MakeProof(&proof) != 0)
            return Fail(SE_ENC_SRP_ERROR, "SRP error (STATE_WAITING_CLIENT_PUB)", pipe);
    }
    BencodedDict reply;
    // The first time our nonce leaves this side; the opener cannot decipher our stream without it.
    SrpInsertBytes(reply, "nonce", ownNonce_, kNonceSize);
    SrpInsertBytes(reply, "resp", proof.data(), proof.size());
    SendMessage(reply, false, pipe);
    state_ = STATE_ESTABLISHED;
    return true;
}

bool SyncEncryptHandler::ClientServerResp(const BencodedDict& msg, EncryptHandlerReturnPipe* pipe) {
    const BencEntity* resp = msg.Get("resp");
    const BencEntity* nonce = msg.Get("nonce");
    if (!SrpIsText(resp) || !SrpIsText(nonce) || SrpBytesOf(nonce).size() != kNonceSize)
        return Fail(SE_NET_STREAM_ERROR, "bad message (STATE_WAITING_SERVER_RESP)", pipe);
    {
        std::lock_guard<std::mutex> hold(SrpLock());
        // The nonce below is taken over only after the peer has proved that it knows the secret
        // too.
        if (srp_->VerifyPeerProof(SrpBytesOf(resp)) != 0)
            return Fail(SE_ENC_SRP_ERROR, "failed to verify server hash (STATE_WAITING_SERVER_RESP)", pipe);
    }
    std::memcpy(receive_->nonce, SrpBytesOf(nonce).data(), kNonceSize);
    state_ = STATE_ESTABLISHED;
    return true;
}

void SyncEncryptHandler::DeriveStreamKeys(const uint8_t* k) {
    // K: client-to-server key and counter start, then server-to-client's.
    const uint8_t* outgoing = k;
    // K is read as two records of 20 bytes: key at 0 to 15 and counter start at 16 to 19, then key
    // at 20 to 35 and counter start at 36 to 39. The acceptor swaps them, so one side's outgoing
    // record is the other's incoming one.
    const uint8_t* incoming = k + kSrpStreamKeySize + 4;
    if (role_ == kServer) std::swap(outgoing, incoming);
    send_->aes.SetKey(outgoing);
    send_->counter = ByteOrder::LoadBE32(outgoing + kSrpStreamKeySize);
    // Marks the run as used up, so that the first byte is covered by keystream of the new key.
    send_->position = kSrpKeystreamRun;
    std::memcpy(send_->nonce, ownNonce_, kNonceSize);
    receive_->aes.SetKey(incoming);
    receive_->counter = ByteOrder::LoadBE32(incoming + kSrpStreamKeySize);
    receive_->position = kSrpKeystreamRun;
}

// ---- stream

bool SyncEncryptHandler::XorKeystream(Stream& stream, const uint8_t* in, uint8_t* out, size_t length) {
    // The stream keeps its place between calls, so the two ends may cut the data differently. From
    // a fresh stream, 1500 bytes use one run and 476 bytes of the next; a following call of 1000
    // takes the remaining 548, then 452 from a third run.
    while (length != 0) {
        if (stream.position == kSrpKeystreamRun) {
            // The data of the next run is fetched while the cipher makes this
            // one: first asked for after the call, it would stall the stream.
            const size_t ahead = std::min(length, 2 * kSrpKeystreamRun);
            // Starts one run ahead and stops at the end of the data. With 1500 bytes left it asks
            // for eight lines, at offsets 1024 to 1472.
            for (size_t i = kSrpKeystreamRun; i < ahead; i += kSrpCacheLine) __builtin_prefetch(in + i, 0, 3);
            if (!stream.Refill()) return false;
        }
        const size_t n = std::min(length, kSrpKeystreamRun - stream.position);
        const uint8_t* ks = stream.keystream + stream.position;
        size_t i = 0;
        // Whole 16-byte lanes, then the tail.
        using Lane = uint64_t __attribute__((vector_size(16)));
        for (; i + 16 <= n; i += 16) {
            Lane a, b;
            // memcpy allows unaligned pointers. Input is loaded before the output is stored, which
            // is what lets Decrypt pass the same buffer for both.
            std::memcpy(&a, in + i, 16);
            std::memcpy(&b, ks + i, 16);
            a ^= b;
            std::memcpy(out + i, &a, 16);
        }
        // For n = 476, 29 lanes cover 464 bytes and this loop does the last 12.
        for (; i < n; ++i) out[i] = in[i] ^ ks[i];
        stream.position += n;
        in += n;
        out += n;
        length -= n;
    }
    return true;
}

bool SyncEncryptHandler::Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    if (state_ != STATE_ESTABLISHED || failed_) return false;
    if (plainMode_ == kPlain) return pipe->WriteEncrypted(data, length);
    // The caller's data is const, so the ciphertext needs a buffer of its own. It grows once and
    // is kept for later writes.
    if (scratch_.size() < kChunkSize) scratch_.resize(kChunkSize);
    bool accepted = true;
    while (length != 0) {
        const size_t n = std::min(length, kChunkSize);
        if (!XorKeystream(*send_, data, scratch_.data(), n)) {
            Fail(SE_ENC_SRP_ERROR, "cipher failed", pipe);
            return false;
        }
        // The write stands before "&& accepted" so that it is made even after an earlier piece was
        // refused. The keystream has already moved past this piece, and leaving it out would put
        // the peer out of step.
        accepted = pipe->WriteEncrypted(scratch_.data(), n) && accepted;
        data += n;
        length -= n;
    }
    return accepted;
}

void SyncEncryptHandler::Decrypt(uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe) {
    if (length == 0 || state_ != STATE_ESTABLISHED || failed_) return;
    if (plainMode_ == kUndecided) {
        // Only the accepting side is undecided, and the first data after the handshake settles the
        // mode for good. Plain traffic shows a bencoded message behind a 4-byte length word. Data
        // of 4 bytes or fewer cannot show one and counts as encrypted.
        const bool plainMessage = length > kSrpLengthSize && IsBencodedMessage(data + kSrpLengthSize, length - kSrpLengthSize);
        if (!plainMessage) {
            plainMode_ = kEncrypted;
        } else if (pipe->AllowsUnencrypted()) {
            plainMode_ = kPlain;
        } else {
            // Injected plain bytes must not switch an encrypted connection off.
            Fail(SE_NET_STREAM_ERROR, "unencrypted data not allowed", pipe);
            return;
        }
    }
    if (plainMode_ == kPlain) {
        pipe->DeliverDecrypted(data, length);
        return;
    }
    while (length != 0) {
        const size_t n = std::min(length, kChunkSize);
        // Deciphers in place, so the caller's buffer holds plaintext afterwards. Pieces delivered
        // before a cipher failure are not taken back.
        if (!XorKeystream(*receive_, data, data, n)) {
            Fail(SE_ENC_SRP_ERROR, "cipher failed", pipe);
            return;
        }
        pipe->DeliverDecrypted(data, n);
        data += n;
        length -= n;
    }
}
