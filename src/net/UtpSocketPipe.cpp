/*
 * Carries data pipes over uTP, uTP2 and uTP3 connections: one template holds the write, receive
 * and close logic, and three wrappers adapt it to their engine's calls and callbacks. Outgoing
 * bytes pass the upload allowance and go straight to the engine while the pipe's queue is empty;
 * what the engine refuses goes to the base class. Incoming bytes arrive by callback, are cut to
 * the download allowance and delivered up the chain. On close, a wrapper detaches its socket
 * before letting it go, and uTP and uTP3 can pass unsent bytes to the host's lingering list. The
 * engine must know its pipe before it connects, since callbacks find the pipe through the socket.
 */
#include "net/UtpSocketPipe.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/DataPipeInfo.h"
#include "net/NetGlobals.h"
#include "net/TunnelCheckConnection.h"
#include "net/Utp3Glue.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/Utp3Context.h"
#include "util/print/LogPrint.h"

namespace {

// Source name and, through PollLine, one number per wrapper for the assertion in OnPollEvents, so
// that a failure there tells which wrapper it was.
constexpr const char* kUtpPipeSource = QS_ASSERT_SOURCE("net/UdpSocketWrapper");
constexpr int kLinePollUtp = 187;
constexpr int kLinePollUtp2 = 266;
constexpr int kLinePollUtp3 = 482;
// Writes gather at most this many queued pieces into one engine call.
constexpr size_t kEngineGather = 64;

// Names of the uTP3 sockets; network thread only.
uint64_t acceptedUtp3Sockets = 0;
// Separate counters keep the two name series apart: the first accepted socket is I1, the first
// outgoing one O1, as each is incremented before use.
uint64_t outgoingUtp3Sockets = 0;

// Declared without a general body: a further wrapper that instantiates the base without its own
// specialization fails at link time instead of reporting another wrapper's number.
template <class Wrapper>
int PollLine();
template <>
int PollLine<UTPSocketWrapper>() { return kLinePollUtp; }
template <>
int PollLine<UTP2SocketWrapper>() { return kLinePollUtp2; }
template <>
int PollLine<UTP3SocketWrapper>() { return kLinePollUtp3; }

// The location text of an engine error code (uTP, uTP2).
const char* UtpErrorText(int code, bool utp2) {
    // Code 4 has a text for uTP2 alone. An unlisted code gives an empty text, so the pipe still
    // fails, with just the error number to go by.
    switch (code) {
    case 1: return "connection aborted";
    case 2: return "connection declined";
    case 3: return "timeout";
    case 4: return utp2 ? "unsuccessful data sending" : "";
    default: return "";
    }
}

const char* Utp3ErrorText(int code) {
    switch (code) {
    case Utp3::kErrorContextRemoved: return "connection aborted";
    case Utp3::kErrorConnectionReset: return "connection reset by peer";
    case Utp3::kErrorTimedOut: return "timeout";
    default: return "";
    }
}

// Shared by uTP and uTP2: the getter takes the socket as void*, so one body serves both engines
// through the two small adapters below. A failed lookup gives the empty address and does not stop
// the accept.
SockAddr PeerOf(int (*getPeer)(void*, sockaddr*, socklen_t*), void* socket) {
    sockaddr_storage storage{};
    socklen_t length = 128;
    // length goes in as the room in storage, and the engine's getter may write it back; a nonzero
    // answer means that storage holds no address.
    if (getPeer(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return SockAddr::MakeNone();
    return SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&storage));
}

int UtpPeerName(void* socket, sockaddr* out, socklen_t* length) {
    return UTP_GetPeerName(static_cast<UTPSocket*>(socket), out, length);
}

int Utp2PeerName(void* socket, sockaddr* out, socklen_t* length) {
    return UTP2_GetPeerName(static_cast<UTP2Socket*>(socket), out, length);
}

}  // namespace

// ---- addresses

SockAddr UtpAddressFromUtp3(const Utp3::SockAddr& address) {
    sockaddr_storage native{};
    if (Utp3::ToSystemAddress(address, native) == 0) return SockAddr::MakeNone();
    return SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&native));
}

// An address with no system form gives length 0; the conversion is then skipped and the
// default-constructed address is returned.
Utp3::SockAddr UtpAddressToUtp3(const SockAddr& address) {
    sockaddr_storage native{};
    Utp3::SockAddr out;
    const uint32_t length = address.ToNative(&native);
    if (length != 0) Utp3::FromSystemAddress(reinterpret_cast<const sockaddr*>(&native), length, out);
    return out;
}

// Takes ownership of a freshly accepted pipe from any of the three engines. A host with onAccepted
// set gets the pipe there; otherwise it goes to TunnelCheckConnection with a default PeerID, as
// the accept callbacks know the peer's address but not its identity.
void UtpEngineHost::HandAccepted(std::unique_ptr<DataPipe, DataPipeDeleter> pipe) const {
    if (onAccepted) {
        onAccepted(std::move(pipe));
        return;
    }
    TunnelCheckConnection::AcceptFromListener(std::move(pipe), PeerID());
}

// ---- shared parts

template <class Wrapper>
UtpPipeBase<Wrapper>::UtpPipeBase(UtpEngineHost* host, const SockAddr& remote, TRANSPORT transport, bool answering,
                                  const Quota::Links& links, bool service)
    : Base(host->pool, remote, transport, answering, links, service), host_(host) {}

// These pipes are driven by engine callbacks, not by descriptor events, so a poll event reaching
// one is a programming error and asserts.
template <class Wrapper>
void UtpPipeBase<Wrapper>::OnPollEvents() {
    AssertFailed(kUtpPipeSource, PollLine<Wrapper>(), kAssertCode);
}

// Writes as much of the pieces as the upload allowance and the engine permit, and returns the
// bytes taken, which may be fewer than length. It may shorten an entry of pieces in place, so
// callers must compare the result with their own length and not with iov_len afterwards.
template <class Wrapper>
size_t UtpPipeBase<Wrapper>::WriteData(iovec* pieces, size_t count, size_t length) {
    // While TakeQueue captures, the bytes are copied aside and reported as fully written, which
    // empties the queue. Neither the allowance nor the upload charge applies, since nothing
    // reaches the engine here.
    if (capture_ != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            const auto* bytes = static_cast<const uint8_t*>(pieces[i].iov_base);
            capture_->insert(capture_->end(), bytes, bytes + pieces[i].iov_len);
        }
        return length;
    }
    // Cuts the list to the allowance. With three pieces of 1000 bytes and 1500 allowed, the first
    // is kept whole (covered = 1000), the second is shortened to 500 and the third is left out, so
    // count becomes 2.
    const size_t asked = static_cast<size_t>(this->UploadAllowance(length));
    if (asked < length) {
        size_t kept = 0;
        size_t covered = 0;
        while (kept < count && covered + pieces[kept].iov_len < asked) covered += pieces[kept++].iov_len;
        if (kept < count) pieces[kept++].iov_len = asked - covered;
        count = kept;
    }
    if (asked == 0 || count == 0) return 0;
    const size_t sent = self().EngineWrite(pieces, count);
    if (sent == 0) return 0;
    // Charges what the engine took, not what was asked, so a short write does not use up allowance
    // for bytes that stay behind.
    this->ChargeUpload(sent);
    // A write that skips the empty queue counts for the pipe's clock too:
    // else a side that only receives bulk data and answers in small writes
    // never touches it, and its tunnel times out while data flows.
    this->MarkSent();
    return sent;
}

// Empties the pipe's queue before its connection goes: a first flush gives the engine what it
// still takes, a second one runs with capture_ set and collects the remainder in rest. It must run
// while the wrapper still holds its socket, because the first flush writes through it. The Base::
// qualifier matters: the uTP2 and uTP3 overrides also count data held inside the engine, which no
// flush here can bring back.
template <class Wrapper>
void UtpPipeBase<Wrapper>::TakeQueue(std::vector<uint8_t>* rest) {
    if (!self().HasConnection() || !this->Base::HasPendingWriteData()) return;
    this->FlushQueue();
    if (!this->Base::HasPendingWriteData()) return;
    capture_ = rest;
    this->FlushQueue();
    // capture_ points to the caller's vector and must be cleared at once: a later write would
    // otherwise go into it and be reported as sent.
    capture_ = nullptr;
}

// Tries the engine directly and leaves the base only the tail. If 300 of 1000 bytes are taken, the
// base gets the other 700. With bytes already queued the direct path is skipped, as new data would
// overtake them in the stream.
template <class Wrapper>
bool UtpPipeBase<Wrapper>::Write(std::span<const uint8_t> data) {
    if (!self().HasConnection() || this->Base::HasPendingWriteData() || data.empty()) return Base::Write(data);
    iovec piece{const_cast<uint8_t*>(data.data()), data.size()};
    const size_t sent = WriteData(&piece, 1, data.size());
    if (sent == data.size()) return true;
    return Base::Write(data.subspan(sent));
}

// Same shortcut as Write, but for an owned buffer: when all of it is sent, the memory is released
// here; after a short write the span is moved past the sent bytes and ownership passes on to the
// base without a copy.
template <class Wrapper>
bool UtpPipeBase<Wrapper>::WriteBuffer(Memory::ArenaSpan&& buffer) {
    if (!self().HasConnection() || this->Base::HasPendingWriteData() || buffer.length == 0)
        return Base::WriteBuffer(std::move(buffer));
    iovec piece{buffer.data, buffer.length};
    const size_t sent = WriteData(&piece, 1, buffer.length);
    if (sent == buffer.length) {
        buffer.Reset();
        return true;
    }
    buffer.data += sent;
    buffer.length -= sent;
    return Base::WriteBuffer(std::move(buffer));
}

template <class Wrapper>
void UtpPipeBase<Wrapper>::SetState(DataPipe* from, State state, const DataPipeError& error) {
    // With no next pipe below, this one has the connection, so closing starts here. The engine
    // socket is given up before the base records the state, while the queue can still be taken.
    if (state == DataPipe::kClosing && this->next() == nullptr) {
        if (this->state() > DataPipe::kError) AssertFailed(QS_ASSERT_SOURCE("net/SocketDataPipeBase"), 149, kAssertCode);
        self().CloseConnection();
    }
    Base::SetState(from, state, error);
}

// Handles states that come from the engine or from a neighbouring pipe. While the pipe defers, a
// state is just stored, and only if it is later than the present one, so an early report cannot
// set the pipe back; kClosed is not held up and takes the normal path.
template <class Wrapper>
DataPipe::State UtpPipeBase<Wrapper>::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    // A pipe past connected leaves the pool's table: it may be deleted
    // from here on.
    if (state > DataPipe::kConnected) this->RemoveFromPoll();
    if (this->isDeferring() && state != DataPipe::kClosed) {
        const State before = this->state();
        if (before < state) this->StoreState(state, error);
        return before;
    }
    // Closing comes before the base passes the state on, so whoever hears of it finds the engine
    // socket already given up.
    if (state > DataPipe::kConnected) self().CloseConnection();
    return Base::DataPipeOnState(from, state, error);
}

// Common entry for engine data. Returns how many bytes the pipe consumed: with 4000 offered and
// 1500 allowed, 1500 go up and 1500 is returned for the engine to account for. A zero allowance
// delivers nothing and does not count as activity on the pipe.
template <class Wrapper>
size_t UtpPipeBase<Wrapper>::Receive(const uint8_t* bytes, size_t length) {
    length = static_cast<size_t>(this->DownloadAllowance(length));
    if (length == 0) return 0;
    this->MarkReceived();
    // The engine's buffer is only read: the consumers above copy or decode
    // what they take into their own storage.
    this->DeliverUp(std::span<uint8_t>(const_cast<uint8_t*>(bytes), length));
    this->ChargeDownload(length);
    return length;
}

// ---- uTP

UTPSocketWrapper::UTPSocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links,
                                   bool service)
    : UtpPipeBase(host, remote, uTP, false, links, service) {}

// For an accepted connection: the socket is already connected, so the state is reported from the
// constructor, before any chain exists. The engine learns of this pipe later, in StackInitialized.
UTPSocketWrapper::UTPSocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links,
                                   bool service, UTPSocket* accepted)
    : UtpPipeBase(host, remote, uTP, true, links, service), socket_(accepted) {
    DataPipeOnState(nullptr, kConnected, DataPipeError());
}

UTPSocketWrapper::~UTPSocketWrapper() { CloseConnection(); }

void UTPSocketWrapper::StackInitialized() {
    // The user data is a void* that the callbacks cast back to UtpConnectionUser*, so exactly that
    // pointer type must be stored. Storing plain this could give another address, as the wrapper
    // has more than one base.
    UtpConnectionUser* user = this;
    if (socket_ != nullptr) {
        UTP_SetUserdata(socket_, user);
        SocketDataPipeBase::StackInitialized();
        return;
    }
    // The chain is set up first: the engine may report an error while it
    // starts connecting.
    SocketDataPipeBase::StackInitialized();
    // Setting up the chain may already have failed or closed the pipe; then no engine socket is
    // created.
    if (state() > kEstablished) return;
    const SockAddr remote = info()->remote().GetOrEmpty();
    socket_ = UTP_CreateSocket(host_->utp);
    if (socket_ != nullptr) UTP_SetUserdata(socket_, user);
    sockaddr_storage native{};
    const uint32_t length = remote.ToNative(&native);
    // The order of the tests matters: connecting is tried only with a socket and a usable address.
    // After a failure socket_ may still be set, and CloseConnection releases it.
    if (socket_ == nullptr || length == 0 ||
        UTP_Connect(socket_, reinterpret_cast<const sockaddr*>(&native), length) != 0)
        RaiseIfOpen(DataPipeError(SE_NET_UTP_ERROR, std::string(), std::string()));
}

// Passes on at most kEngineGather pieces, the size of the array on the stack; with 100 pieces the
// last 36 simply count as not sent. A negative answer becomes 0, so the callers treat it like an
// engine without room.
size_t UTPSocketWrapper::EngineWrite(const iovec* pieces, size_t count) {
    utp_iovec list[kEngineGather];
    count = std::min(count, kEngineGather);
    for (size_t i = 0; i < count; ++i) list[i] = {pieces[i].iov_base, pieces[i].iov_len};
    const ssize_t sent = UTP_WriteVector(socket_, list, count);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

// Can be called repeatedly, from state changes and from the destructor: socket_ is cleared before
// the engine is called, so a second or nested call returns at once.
void UTPSocketWrapper::CloseConnection() {
    if (socket_ == nullptr) return;
    std::vector<uint8_t> unsent;
    // Bytes are saved only while the engine can still send them; after an error or the peer's end
    // the queue is not taken. This has to precede clearing socket_, which TakeQueue needs.
    if (host_->lingering != nullptr && !engineEnded_) TakeQueue(&unsent);
    UTPSocket* gone = socket_;
    socket_ = nullptr;
    if (!unsent.empty()) {
        // The engine keeps only what it took: the rest of the queue goes
        // out from the lingering list, then the end.
        host_->lingering->Close(gone, std::move(unsent));
        return;
    }
    // Detached before closing, so that a callback during or after UTP_Close finds no user and
    // cannot reach a pipe that may be gone.
    UTP_SetUserdata(gone, nullptr);
    UTP_Close(gone);
}

// The new pipe owns the accepted socket from its constructor on; if the receiver drops the pipe,
// its destructor closes the socket.
uint64_t UTPSocketWrapper::OnAccept(utp_callback_arguments* args) {
    if (args->socket == nullptr) return 0;
    auto* host = static_cast<UtpEngineHost*>(UTP_GetContextUserdata(args->context));
    if (host == nullptr) return 0;
    const SockAddr peer = PeerOf(UtpPeerName, args->socket);
    std::unique_ptr<DataPipe, DataPipeDeleter> pipe(
        new UTPSocketWrapper(host, peer, Net::GetTransferLinks(), false, args->socket));
    host->HandAccepted(std::move(pipe));
    return 0;
}

// Writes the consumed count back into args->len, which is how the engine learns of a partial read.
uint64_t UTPSocketWrapper::OnData(utp_callback_arguments* args) {
    auto* user = static_cast<UtpConnectionUser*>(UTP_GetUserdata(args->socket));
    // Without a user the bytes count as consumed: they are discarded.
    if (user != nullptr) args->len = user->OnUtpRead(args->socket, args->buf, args->len);
    return 0;
}

uint64_t UTPSocketWrapper::OnError(utp_callback_arguments* args) {
    if (auto* user = static_cast<UtpConnectionUser*>(UTP_GetUserdata(args->socket))) user->OnUtpError(args->error_code);
    return 0;
}

uint64_t UTPSocketWrapper::OnStateChange(utp_callback_arguments* args) {
    if (auto* user = static_cast<UtpConnectionUser*>(UTP_GetUserdata(args->socket))) user->OnUtpState(args->state);
    return 0;
}

size_t UTPSocketWrapper::OnUtpRead(UTPSocket* socket, const uint8_t* bytes, size_t length) {
    length = Receive(bytes, length);
    if (length == 0) return 0;
    // Slot 1: slot 0 holds the pipe's write flush.
    owner()->ArmDeferred(1, this, [this, socket, alive = LifeToken()] {
        if (!alive.expired() && socket_ == socket) UTP_ReadDrained(socket);
    });
    return length;
}

void UTPSocketWrapper::OnUtpError(int code) {
    // Set before raising, because raising can lead to CloseConnection, which reads the flag to
    // decide whether unsent bytes are worth keeping.
    engineEnded_ = true;
    RaiseIfOpen(DataPipeError(SE_NET_UTP_ERROR, UtpErrorText(code, false), std::string()));
}

void UTPSocketWrapper::OnUtpState(int state) {
    switch (state) {
    case UTP_STATE_CONNECT:
        // The engine reports no separate room after connecting: what was
        // queued while connecting goes now.
        DataPipeOnState(nullptr, kConnected, DataPipeError());
        // Reporting the connection runs code above that may close the pipe, so both the socket and
        // the state are looked at again before writing.
        if (HasConnection() && this->state() <= kEstablished) CanWrite();
        break;
    case UTP_STATE_WRITABLE: CanWrite(); break;
    case UTP_STATE_EOF:
        engineEnded_ = true;
        RaiseIfOpen(DataPipeError(SE_CONNECTION_EOF, "UTPSocketWrapper", std::string()));
        break;
    default: break;
    }
}

// ---- uTP2

UTP2SocketWrapper::UTP2SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links,
                                     bool service)
    : UtpPipeBase(host, remote, uTP2, false, links, service) {}

UTP2SocketWrapper::UTP2SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links,
                                     bool service, UTP2Socket* accepted)
    : UtpPipeBase(host, remote, uTP2, true, links, service), socket_(accepted) {
    DataPipeOnState(nullptr, kConnected, DataPipeError());
}

UTP2SocketWrapper::~UTP2SocketWrapper() { CloseConnection(); }

void UTP2SocketWrapper::StackInitialized() {
    if (socket_ != nullptr) {
        // Stored and read back as UTP2SocketWrapper*, so the plain pointer is right here, unlike
        // in the uTP wrapper.
        UTP2_SetUserdata(socket_, this);
        SocketDataPipeBase::StackInitialized();
        return;
    }
    // The chain is set up first: the engine may report an error while it
    // starts connecting.
    SocketDataPipeBase::StackInitialized();
    if (state() > kEstablished) return;
    const SockAddr remote = info()->remote().GetOrEmpty();
    socket_ = UTP2_CreateSocket(host_->utp2);
    if (socket_ != nullptr) UTP2_SetUserdata(socket_, this);
    sockaddr_storage native{};
    const uint32_t length = remote.ToNative(&native);
    if (socket_ == nullptr || length == 0 ||
        UTP2_Connect(socket_, reinterpret_cast<const sockaddr*>(&native), length) != 0)
        RaiseIfOpen(DataPipeError(SE_NET_UTP2_ERROR, std::string(), std::string()));
}

// Packets still held by the engine count as pending too, so an empty pipe queue alone does not
// make the pipe look finished.
bool UTP2SocketWrapper::HasPendingWriteData() {
    if (socket_ != nullptr && UTP2_PendingPackets(socket_) != 0) return true;
    return SocketDataPipeBase::HasPendingWriteData();
}

size_t UTP2SocketWrapper::EngineWrite(const iovec* pieces, size_t count) {
    utp2_iovec list[kEngineGather];
    count = std::min(count, kEngineGather);
    for (size_t i = 0; i < count; ++i) list[i] = {pieces[i].iov_base, pieces[i].iov_len};
    const ssize_t sent = UTP2_WriteVector(socket_, list, count);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

// Closes the engine socket directly, without using the lingering list. As with uTP, the member and
// the user data are cleared first to keep late callbacks away from the pipe.
void UTP2SocketWrapper::CloseConnection() {
    if (socket_ == nullptr) return;
    UTP2Socket* gone = socket_;
    socket_ = nullptr;
    UTP2_SetUserdata(gone, nullptr);
    UTP2_Close(gone);
}

uint64_t UTP2SocketWrapper::OnAccept(utp2_callback_arguments* args) {
    if (args->socket == nullptr) return 0;
    auto* host = static_cast<UtpEngineHost*>(UTP2_GetContextUserdata(args->context));
    if (host == nullptr) return 0;
    const SockAddr peer = PeerOf(Utp2PeerName, args->socket);
    std::unique_ptr<DataPipe, DataPipeDeleter> pipe(
        new UTP2SocketWrapper(host, peer, Net::GetTransferLinks(), false, args->socket));
    host->HandAccepted(std::move(pipe));
    return 0;
}

uint64_t UTP2SocketWrapper::OnData(utp2_callback_arguments* args) {
    auto* self = static_cast<UTP2SocketWrapper*>(UTP2_GetUserdata(args->socket));
    if (self == nullptr) return 0;
    args->len = self->Receive(args->buf, args->len);
    return 0;
}

uint64_t UTP2SocketWrapper::OnError(utp2_callback_arguments* args) {
    auto* self = static_cast<UTP2SocketWrapper*>(UTP2_GetUserdata(args->socket));
    if (self == nullptr) return 0;
    self->RaiseIfOpen(DataPipeError(SE_NET_UTP2_ERROR, UtpErrorText(args->error_code, true), std::string()));
    return 0;
}

uint64_t UTP2SocketWrapper::OnStateChange(utp2_callback_arguments* args) {
    auto* self = static_cast<UTP2SocketWrapper*>(UTP2_GetUserdata(args->socket));
    if (self == nullptr) return 0;
    switch (args->state) {
    case UTP2_STATE_CONNECT:
        // The engine reports no separate room after connecting: what was
        // queued while connecting goes now.
        self->DataPipeOnState(nullptr, kConnected, DataPipeError());
        if (self->HasConnection() && self->state() <= kEstablished) self->CanWrite();
        break;
    case UTP2_STATE_WRITABLE: self->CanWrite(); break;
    case UTP2_STATE_EOF:
        self->RaiseIfOpen(DataPipeError(SE_CONNECTION_EOF, "UTP2SocketWrapper", std::string()));
        break;
    default: break;
    }
    return 0;
}

// ---- uTP3

UTP3SocketWrapper::UTP3SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links,
                                     bool service)
    : UtpPipeBase(host, remote, uTP3, false, links, service) {}

// Unlike the other two, this constructor attaches the handler at once, so events can arrive before
// StackInitialized; OnData and OnWritable ignore them while the pipe defers.
UTP3SocketWrapper::UTP3SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links,
                                     bool service, std::shared_ptr<Utp3::Socket> accepted)
    : UtpPipeBase(host, remote, uTP3, true, links, service), socket_(std::move(accepted)) {
    // Data that comes before the chain above exists stays in the engine
    // (OnData takes nothing while deferring).
    if (socket_) socket_->SetEventHandler(Unowned());
    DataPipeOnState(nullptr, kConnected, DataPipeError());
}

UTP3SocketWrapper::~UTP3SocketWrapper() { CloseConnection(); }

// Wraps this in a shared_ptr whose deleter does nothing, to suit the engine's interface. It does
// not keep the pipe alive, so the socket must be detached or handed over before the wrapper is
// destroyed.
std::shared_ptr<Utp3::ISocketEventHandler> UTP3SocketWrapper::Unowned() {
    // The socket never owns its wrapper: the pipe chain does.
    return std::shared_ptr<Utp3::ISocketEventHandler>(static_cast<Utp3::ISocketEventHandler*>(this),
                                                      [](Utp3::ISocketEventHandler*) {});
}

void UTP3SocketWrapper::StackInitialized() {
    const SockAddr remote = info()->remote().GetOrEmpty();
    if (socket_) {
        socket_->SetEventHandler(Unowned());
        socket_->SetName("I" + std::to_string(++acceptedUtp3Sockets));
    } else if (!IsAnswering() && host_->utp3 != nullptr) {
        // An accepted pipe whose socket went never opens one of its own.
        socket_ = host_->utp3->CreateOutgoingSocket(Unowned(), UtpAddressToUtp3(remote), host_->utp3Config);
        if (socket_) {
            socket_->SetName("O" + std::to_string(++outgoingUtp3Sockets));
            socket_->Connect();
        }
    }
    // The chain is set up before the error is raised, so that the pipes above are there to hear
    // it.
    if (!socket_) {
        SocketDataPipeBase::StackInitialized();
        RaiseIfOpen(DataPipeError(SE_NET_UTP3_ERROR, std::string(), std::string()));
        return;
    }
    LogPrint(LOG_NET, "UDP: UTP3 socket=%p %S connected to %A, pipe=%p", static_cast<void*>(socket_.get()),
             socket_->Name().c_str(), &remote, static_cast<void*>(static_cast<DataPipe*>(this)));
    SocketDataPipeBase::StackInitialized();
}

bool UTP3SocketWrapper::HasPendingWriteData() {
    if (socket_ && socket_->HasQueuedData()) return true;
    return SocketDataPipeBase::HasPendingWriteData();
}

// Writes piece by piece and stops at the first short write: going on would leave a gap in the
// stream. For pieces of 500 and 800 bytes with room for 700, it takes 500 and 200 and returns 700.
size_t UTP3SocketWrapper::EngineWrite(const iovec* pieces, size_t count) {
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t took = socket_->Write(static_cast<const uint8_t*>(pieces[i].iov_base), pieces[i].iov_len);
        sent += static_cast<size_t>(took);
        if (took < pieces[i].iov_len) break;
    }
    return sent;
}

void UTP3SocketWrapper::CloseConnection() {
    if (!socket_) return;
    LingeringStreams* lingering = host_->lingering;
    // Lingering needs the socket to be still in the host's context. It is handed over even when
    // nothing is unsent, since the engine may hold queued data of its own and the end must still
    // go out.
    if (lingering != nullptr && socket_->OwningContext() == host_->utp3) {
        // As a closed TCP socket does, the connection delivers what was
        // written to it and then its end: the socket lingers in the context.
        std::vector<uint8_t> unsent;
        // Taken before socket_ is moved away, as the flush inside writes through it.
        TakeQueue(&unsent);
        lingering->Close(std::move(socket_), std::move(unsent));
        return;
    }
    ReleaseSocket();
}

// Drops the connection without lingering. The local pointer keeps the socket alive until it has
// left its context, while the emptied member makes nested calls return. The handler is removed
// before Close, so closing reports nothing back to the pipe.
void UTP3SocketWrapper::ReleaseSocket() {
    if (!socket_) return;
    std::shared_ptr<Utp3::Socket> gone = std::move(socket_);
    gone->SetEventHandler(nullptr);
    gone->Close();
    if (Utp3::Context* context = gone->OwningContext()) context->RemoveSocket(gone.get());
}

size_t UTP3SocketWrapper::OnData(const uint8_t* data, size_t length) {
    // Taking 0 leaves the bytes with the engine until the chain above can receive them.
    if (isDeferring()) return 0;
    return Receive(data, length);
}

// The first room to write also serves as the sign that an outgoing connection is up, as this
// handler has no separate connect event. The state is read again afterwards because reporting it
// may have closed the pipe.
void UTP3SocketWrapper::OnWritable() {
    if (isDeferring()) return;
    if (state() < kConnected) DataPipeOnState(this, kConnected, DataPipeError());
    if (state() <= kEstablished) CanWrite();
}

void UTP3SocketWrapper::OnError(int code, const std::string& text) {
    LogPrint(LOG_NET, "UDP: UTP3 socket=%p error=%S code=%d", static_cast<void*>(socket_.get()), text.c_str(), code);
    // The context goes: its socket leaves it now, also while an accepted
    // pipe still defers its state for the chain to come.
    if (code == Utp3::kErrorContextRemoved) ReleaseSocket();
    RaiseIfOpen(DataPipeError(SE_NET_UTP3_ERROR, Utp3ErrorText(code), std::string()));
}

// The peer's end is raised as an end-of-stream error, which RaiseIfOpen passes on for a pipe that
// is still open.
void UTP3SocketWrapper::OnClose() {
    LogPrint(LOG_NET, "UDP: UTP3 socket=%p closed", static_cast<void*>(socket_.get()));
    RaiseIfOpen(DataPipeError(SE_CONNECTION_EOF, "UTP3SocketWrapper", std::string()));
}

// Accepts for the uTP3 listener. A host serving as a relay gives the pipe the service links and
// marks it as service; otherwise it counts against the transfer links, as uTP and uTP2 accepts do.
void UTP3SocketWrapper::Accept(UtpEngineHost* host, const Utp3::SockAddr& peer,
                               const std::shared_ptr<Utp3::Socket>& socket) {
    if (!socket) return;
    const SockAddr remote = UtpAddressFromUtp3(peer);
    if (host->IsRelayServing()) {
        std::unique_ptr<DataPipe, DataPipeDeleter> pipe(
            new UTP3SocketWrapper(host, remote, Net::GetServiceLinks(), true, socket));
        host->HandAccepted(std::move(pipe));
        return;
    }
    std::unique_ptr<DataPipe, DataPipeDeleter> pipe(
        new UTP3SocketWrapper(host, remote, Net::GetTransferLinks(), false, socket));
    host->HandAccepted(std::move(pipe));
}

// The template's member bodies are in this source file, so other sources can link against them
// only through these explicit instantiations; a new wrapper needs a line of its own.
template class UtpPipeBase<UTPSocketWrapper>;
template class UtpPipeBase<UTP2SocketWrapper>;
template class UtpPipeBase<UTP3SocketWrapper>;
