/*
 * Runs an encrypted connection as a small state machine: the current state object decides what a
 * write from above or bytes from below do. A pipe starts Invalid, turns to GuessEHType when the
 * lower pipe connects, to Uninitialized while a handler's handshake needs more bytes, and to
 * Initialized once it completes; a handler failure leads to Error. Handlers call back into the
 * pipe, with ciphertext going down through WriteEncrypted and plaintext up through
 * DeliverDecrypted. Input the handshake has not consumed waits in pending_, and plaintext that
 * arrives too soon waits in early_.
 */
#include "net/EncryptHandlerPipe.h"

#include <cstddef>
#include <string>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/DataPipeInfo.h"
#include "net/OnceLoggedKeys.h"
#include "net/TlsHandler.h"
#include "net/util/InterfaceBindings.h"
#include "util/net/SockAddr.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"

namespace {

[[noreturn]] void EncryptPipeAssert(int line) {
    AssertFailed(QS_ASSERT_SOURCE("net/EncryptHandlerPipe"), line, kAssertCode);
}

// Addresses remembered; past this the oldest may be logged again.
constexpr size_t kUnknownFolderRequestsRemembered = 256;

// Once per remote address (without its port, new at every attempt): a peer
// whose folder secret differs from ours keeps retrying, and the handshake's
// own line names no folder a user could compare.
void LogUnknownFolderRequest(const EncryptHandlerPipe& pipe) {
    static OnceLoggedKeys logged(kUnknownFolderRequestsRemembered);
    SockAddr remote;
    // All connections without a known address share one key, so together they are logged once
    // while that key is remembered.
    const std::string address = pipe.GetRemoteAddress(&remote) ? remote.ToText() : std::string("an unknown address");
    if (!logged.First(address)) return;
    LogPrintAlways("Tunnel from %s refused: the peer asked for a folder this agent does not have (no folder here "
                   "has its folder secret)",
                   address.c_str());
}

}  // namespace

// One stateless object per state, shared by every pipe.
class EncryptHandlerPipeState {
public:
    virtual ~EncryptHandlerPipeState() = default;
    // Plaintext from above.
    virtual void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const = 0;
    // Ciphertext from below; consumed by clearing the span.
    virtual void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* data) const = 0;
    virtual const char* Name() const = 0;
};

// The state before the lower pipe has connected. Traffic here breaks the order of calls, so it
// asserts; the number passed tells which call it was.
class EncryptInvalidState final : public EncryptHandlerPipeState {
public:
    void Write(EncryptHandlerPipe&, const uint8_t*, size_t) const override { EncryptPipeAssert(10); }
    void OnData(EncryptHandlerPipe&, std::span<uint8_t>*) const override { EncryptPipeAssert(11); }
    const char* Name() const override { return "Invalid"; }
};

// Swallows traffic instead of asserting, because the neighbouring pipes may still write or deliver
// while the chain is closing.
class EncryptErrorState final : public EncryptHandlerPipeState {
public:
    void Write(EncryptHandlerPipe&, const uint8_t*, size_t) const override {}
    void OnData(EncryptHandlerPipe&, std::span<uint8_t>* data) const override { *data = std::span<uint8_t>(); }
    const char* Name() const override { return "Error"; }
};

class EncryptInitializedState : public EncryptHandlerPipeState {
public:
    void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const override {
        pipe.handler_->Encrypt(data, length, &pipe);
    }
    void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* data) const override {
        // The span is copied and then cleared, so the data already counts as consumed when Decrypt
        // calls into the pipes above.
        std::span<uint8_t> bytes = *data;
        *data = std::span<uint8_t>();
        pipe.handler_->Decrypt(bytes.data(), bytes.size(), &pipe);
    }
    const char* Name() const override { return "Initialized"; }
};

class EncryptUninitializedState final : public EncryptHandlerPipeState {
public:
    // The upper pipe is told of the connection only in Established, so a write now is a caller's
    // error. Handshake records do not come this way; the handler sends them through
    // WriteEncrypted.
    void Write(EncryptHandlerPipe&, const uint8_t*, size_t) const override { EncryptPipeAssert(30); }
    void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* data) const override {
        // A handshake record may be split over several arrivals, so bytes are gathered and the
        // handler consumes whole parts from the front.
        pipe.pending_.Append(data->data(), data->size());
        *data = std::span<uint8_t>();
        // False means either that more bytes are needed or that the handshake failed; in the
        // second case EncryptHandlerError has already switched the state.
        if (!pipe.handler_->Handshake(pipe.pending_, &pipe, pipe.NotInProcess())) return;
        // Established must come first: it leaves the state in which DeliverDecrypted holds
        // plaintext back, and it hands up early_ before the later bytes are decrypted, which keeps
        // the stream in order.
        pipe.Established();
        pipe.DecryptPendingRest();
    }
    const char* Name() const override { return "Uninitialized"; }
};

class EncryptGuessState final : public EncryptHandlerPipeState {
public:
    void Write(EncryptHandlerPipe&, const uint8_t*, size_t) const override { EncryptPipeAssert(40); }
    void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* data) const override;
    const char* Name() const override { return "GuessEHType"; }
};

class EncryptBypassState final : public EncryptHandlerPipeState {
public:
    void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const override {
        // A write of 70000 bytes goes down as 32768, 32768 and 4464. The test stands at the end so
        // that an empty write still reaches the lower pipe once.
        do {
            const size_t piece = length < EncryptHandlerPipe::kBypassPiece ? length : EncryptHandlerPipe::kBypassPiece;
            pipe.WriteEncrypted(data, piece);
            data += piece;
            length -= piece;
        } while (length != 0);
    }
    void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* data) const override {
        std::span<uint8_t> bytes = *data;
        *data = std::span<uint8_t>();
        pipe.DeliverDecrypted(bytes.data(), bytes.size());
    }
    const char* Name() const override { return "Bypass"; }
};

namespace {
// States are told apart by the address of these objects. A class derived from another state still
// has its own object, so a test for gInitializedState does not match gOneWriteState.
const EncryptInvalidState gInvalidState;
const EncryptErrorState gErrorState;
const EncryptInitializedState gInitializedState;
const EncryptUninitializedState gUninitializedState;
const EncryptGuessState gGuessState;
const EncryptBypassState gBypassState;
}  // namespace

// Inherits OnData, so received data is still decrypted until the one write has been made; after it
// both directions are plain.
class EncryptOneWriteState final : public EncryptInitializedState {
public:
    void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const override {
        pipe.handler_->Encrypt(data, length, &pipe);
        // Encrypt may fail and set gErrorState through the pipe; the test keeps the bypass from
        // replacing that.
        if (pipe.state_ == this) pipe.state_ = &gBypassState;
    }
    const char* Name() const override { return "OneWriteToBypass"; }
};

namespace {
const EncryptOneWriteState gOneWriteState;
}  // namespace

void EncryptGuessState::OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* data) const {
    pipe.pending_.Append(data->data(), data->size());
    *data = std::span<uint8_t>();
    bool decided = false;
    // An empty buffer is passed as null, which the factory answers with no handler and no
    // decision. The bytes are only looked at here and stay in pending_ for the handshake.
    std::unique_ptr<EncryptHandler> handler = CreateIncomingEncryptHandler(
        pipe.settings_, pipe.pending_.empty() ? nullptr : pipe.pending_.data(), pipe.pending_.size(), &decided,
        !pipe.NotInProcess());
    // None yet: too few bytes to tell.
    if (handler == nullptr) return;
    pipe.Start(std::move(handler));
    // Start may finish the handshake on the bytes already gathered; what follows them is then
    // decrypted now, as no further arrival need come to trigger it.
    if (pipe.state_ == &gInitializedState) pipe.DecryptPendingRest();
}

// ---- construction

EncryptHandlerPipe::EncryptHandlerPipe(ConnectionPool* owner, std::shared_ptr<TransferSettings> settings,
                                       std::unique_ptr<EncryptHandler> handler)
    : DataPipe(owner), state_(&gInvalidState), handler_(std::move(handler)), settings_(std::move(settings)) {}

EncryptHandlerPipe::~EncryptHandlerPipe() {
    // Comes first, so that the pool holds no pointer to a pipe that is being taken apart.
    if (subscribed_) owner()->Unsubscribe(this);
    pending_ = ByteVector();
    early_ = ByteVector();
    settings_.reset();
    handler_.reset();
}

// ---- writes from above

bool EncryptHandlerPipe::WriteThroughState(const uint8_t* data, size_t length) {
    // States return nothing; the answer is that of the latest WriteEncrypted, so a write that
    // sends nothing down repeats the earlier answer, which is true at the start.
    state_->Write(*this, data, length);
    return lastWriteResult_;
}

bool EncryptHandlerPipe::WriteBuffer(Memory::ArenaSpan&& buffer) {
    const bool result = WriteThroughState(buffer.data, buffer.length);
    // The buffer is given up whatever the result, so a caller cannot retry with it; the state must
    // be done with the bytes by now.
    buffer.Reset();
    return result;
}

bool EncryptHandlerPipe::Write(std::span<const uint8_t> data) { return WriteThroughState(data.data(), data.size()); }

bool EncryptHandlerPipe::CanWrite() {
    if (next() == nullptr) return false;
    // While an accepted connection is still guessing there is no handler, and the lower pipe alone
    // decides.
    if (handler_ != nullptr && !handler_->CanWrite()) return false;
    return next()->CanWrite();
}

bool EncryptHandlerPipe::WriteEncrypted(const uint8_t* data, size_t length) {
    lastWriteResult_ = next() != nullptr && next()->Write(std::span<const uint8_t>(data, length));
    return lastWriteResult_;
}

// ---- data from below

void EncryptHandlerPipe::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) {
    state_->OnData(*this, data);
}

void EncryptHandlerPipe::DeliverDecrypted(uint8_t* data, size_t length) {
    if (state_ == &gGuessState || state_ == &gUninitializedState) {
        // Plaintext that came with the end of the handshake waits until the
        // consumer has been told the connection is up.
        early_.Append(data, length);
        return;
    }
    if (length != 0) {
        DeliverUp(std::span<uint8_t>(data, length));
        return;
    }
    // An empty span once: the consumer may post its request now.
    if (DataPipe* up = upper(); up != nullptr) {
        std::span<uint8_t> empty(data, size_t{0});
        SocketPipe::WriteContinue next;
        up->DataPipeOnDataStart(this, &empty, &next);
        // Stored only when the consumer really asked for a write, so an empty answer does not wipe
        // out a continuation kept earlier.
        if (next._nextWrite != 0) continuation() = next;
    }
}

// ---- states

DataPipe::State EncryptHandlerPipe::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    // The lower pipe's connect is held back here: the base class is not called, so the upper pipe
    // hears of it from Established. In bypass there is no handshake to wait for and the event
    // passes straight on.
    if (state == kConnected && this->state() == kInitial && state_ != &gBypassState) {
        state_ = &gGuessState;
        // An outgoing pipe already has its handler and starts at once; an accepted one stays in
        // the guess state until bytes arrive.
        if (handler_ != nullptr) Start(std::move(handler_));
        return this->state();
    }
    // A plain close during the handshake may have a more exact cause that only the handler knows;
    // if so, that error goes up in its place. Once established, a close passes unchanged.
    if (error.code() == SE_CONNECTION_EOF && this->state() < kEstablished && handler_ != nullptr) {
        const SYNC_ERROR refused = handler_->CloseInHandshakeError();
        if (refused != SE_NO_ERROR)
            return DataPipe::DataPipeOnState(from, state,
                                             DataPipeError(refused, "EncryptHandler", "closed during the handshake"));
    }
    return DataPipe::DataPipeOnState(from, state, error);
}

bool EncryptHandlerPipe::NotInProcess() const { return GetTransport() != INPROC; }

// Every doubtful case ends in false: a relayed connection, absent settings, or a connection whose
// remote address is not known.
bool EncryptHandlerPipe::AllowsUnencrypted() const {
    if (!NotInProcess()) return true;
    // Relayed: the LAN address is the relay's, not the peer's.
    if (GetTransport() == PROXY || GetTransport() == PROXY_UTP3) return false;
    if (settings_ == nullptr || settings_->Get<bool>(tsid::lan_encrypt_data)) return false;
    // The address the connection really comes from, never one a peer claims.
    const DataPipeInfo* connection = info().get();
    if (connection == nullptr || !connection->remote().has_value()) return false;
    return Net::IsLanAddress(connection->remote().GetOrEmpty());
}

bool EncryptHandlerPipe::GetRemoteAddress(SockAddr* out) const {
    const DataPipeInfo* connection = info().get();
    if (connection == nullptr || !connection->remote().has_value()) return false;
    *out = connection->remote().GetOrEmpty();
    return true;
}

void EncryptHandlerPipe::Start(std::unique_ptr<EncryptHandler> handler) {
    // A replacement takes over the handler's state, so from here on only the installed one may be
    // used. The superseded handler is kept in replaced until this method returns.
    std::unique_ptr<EncryptHandler> replacement = handler->CreatePipeHandler(this);
    std::unique_ptr<EncryptHandler> replaced;
    if (replacement != nullptr) {
        handler_ = std::move(replacement);
        replaced = std::move(handler);
    } else {
        handler_ = std::move(handler);
    }
    if (info() != nullptr) info()->encryptionName = handler_->GetName();
    // The flag keeps the pipe from being subscribed twice and tells the destructor whether there
    // is anything to undo.
    if (!subscribed_ && owner() != nullptr) {
        owner()->Subscribe(this);
        subscribed_ = true;
    }
    // For an outgoing pipe pending_ is still empty, and the call lets the handler write its
    // opening records. If it returns false after a failure, gErrorState is already set and must
    // not be overwritten with the waiting state.
    if (handler_->Handshake(pending_, this, NotInProcess())) {
        Established();
    } else if (state_ != &gErrorState) {
        state_ = &gUninitializedState;
    }
}

void EncryptHandlerPipe::Established() {
    const std::shared_ptr<FolderKey>& key = handler_->keyContext();
    // The identity is the share ID of the folder secret, set once per pipe; a handler without a
    // key, or a key without a secret, leaves it unset.
    if (key != nullptr && !remoteIdSet_ && info() != nullptr && key->secret != nullptr) {
        const ByteVector& shareId = key->secret->GetShareID();
        info()->SetIdentity(shareId.data(), shareId.size());
        remoteIdSet_ = true;
    }
    // Set before the connect is reported, because the upper pipe may write from inside that call,
    // and a write in the handshake states asserts.
    state_ = &gInitializedState;
    // Skipped once the pipe has moved past kEstablished, so a pipe already on its way down is not
    // announced as connected.
    if (state() <= kEstablished) DataPipe::DataPipeOnState(nullptr, kConnected, DataPipeError());
    if (early_.empty()) return;
    // Moved to a local, so the bytes stay valid and early_ is already empty while the consumer
    // runs.
    ByteVector early = std::move(early_);
    early_ = ByteVector();
    DeliverUp(std::span<uint8_t>(early.data(), early.size()));
}

void EncryptHandlerPipe::DecryptPendingRest() {
    ByteVector rest = std::move(pending_);
    pending_ = ByteVector();
    // Reporting the connection may have led to a failure, so the state is checked again before the
    // leftover bytes are decrypted.
    if (!rest.empty() && state_ != &gErrorState) handler_->Decrypt(rest.data(), rest.size(), this);
}

void EncryptHandlerPipe::SetBypass() { state_ = &gBypassState; }

void EncryptHandlerPipe::SetOneWriteToBypass() { state_ = &gOneWriteState; }

std::shared_ptr<const ByteVector> EncryptHandlerPipe::GetPeerFingerprint() const {
    // The cast gives null both for another kind of handler and for no handler, so neither needs
    // its own test.
    auto* tls = dynamic_cast<const FingerprintCheckTLSEncryptHandler*>(handler_.get());
    return tls != nullptr ? tls->GetPeerFingerprint() : nullptr;
}

const char* EncryptHandlerPipe::stateName() const { return state_->Name(); }

void EncryptHandlerPipe::OnPoolSecond(int64_t) {
    // Both encrypting states are ticked; a pipe in its handshake, in bypass or in error is not.
    if (state_ != &gInitializedState && state_ != &gOneWriteState) return;
    if (state() > kEstablished) return;
    handler_->SecondTick(this);
}

// ---- failure

void EncryptHandlerPipe::EncryptHandlerError() {
    // The general TLS error stands in when there is no handler or it names no cause of its own.
    DataPipeError error(SE_ENC_TLS_ERROR, "EncryptHandler", std::string());
    if (handler_ != nullptr) {
        DataPipeError own = handler_->GetError();
        if (own.code() != SE_NO_ERROR) error = std::move(own);
    }
    if (error.code() != SE_ENC_UNKNOWN_SHARE_ERROR && error.code() != SE_CONNECTION_EOF)
        UnexpectedErrors::Check(UnexpectedErrors::kEncryption);
    // Logged on the accepting side only, since there it is the peer that asked for the unknown
    // folder.
    if (error.code() == SE_ENC_UNKNOWN_SHARE_ERROR && handler_ != nullptr && handler_->role() == EncryptHandler::kServer)
        LogUnknownFolderRequest(*this);
    // Later writes are ignored and received data dropped until the chain closes.
    state_ = &gErrorState;
    // Raised last, so that whatever the closing chain calls on this pipe already meets the Error
    // state.
    RaiseError(error);
}
