/*
 * Moves bytes between one TCP socket and the pipe chain above it, and accepts connections on
 * listening sockets. An outgoing pipe connects in StackInitialized, at once or after a host
 * lookup; poll events then drive connecting, reading and flushing on the pool's network thread.
 * The bits in socket_.pollFlags are the state these steps share: they decide which events are
 * polled and which handler runs. Quota allowances bound reads and writes, and a read that finds
 * none pauses until FlushPendingWrites. A listening pipe opens its socket in the constructor and
 * wraps accepted descriptors in new, already connected pipes.
 */
#include "net/TcpSocketPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/BindState.h"
#include "net/DataPipeInfo.h"
#include "net/SocketOptions.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/RecentListenPorts.h"
#include "net/TunnelCheckConnection.h"
#include "net/util/DnsResolver.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kTcpPipeLog = LOG_INFO | LOG_NET;

// The receive buffer of the network thread: every TCP socket of a pool
// reads into it and hands the bytes on at once.
uint8_t* ReceiveBuffer() {
    // Allocated on a thread's first read and freed when the thread ends. The sockets of one thread
    // share it without a lock, so whoever is given the bytes must have used or copied them before
    // the next read.
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[TcpSocket::kPieceSize]);
    return buffer.get();
}

// A numeric address gives a specified socket address and needs no lookup. Empty text is no host
// name either, so such a pipe goes the direct way.
bool IsHostName(const ConfigAddress& remote) {
    return !remote.GetText().empty() && !remote.GetSockAddr().IsSpecified();
}

}  // namespace

// ---- construction

TcpSocketPipe::TcpSocketPipe(ConnectionPool* owner, const ConfigAddress& remote, Quota::Links links, bool service)
    : SocketDataPipeBase(owner, remote.GetSockAddr(), TCP, false, links, service) {
    if (IsHostName(remote)) {
        const uint16_t port = remote.GetPort();
        ConnectionPool* pool = owner;
        TcpSocketPipe* self = this;
        // The resolver completes on the core thread; the pipe is reached on
        // its network thread, and only while it lives.
        auto done = [pool, self, port, alive = LifeToken()](DnsRequest* request) {
            SockAddr address = SockAddr::MakeAny(SockAddr::kIPv6Available);
            // The address stays unspecified when the lookup failed or found nothing, and
            // OnLookupDone is posted for that case too, so the pipe is not left waiting. Otherwise
            // the first address counts, with the configured port put in.
            if (request->error == 0 && !request->addresses.empty()) {
                address = *request->addresses.begin();
                address.port = port;
            }
            // The token is tested inside the posted task: if it were tested here, the pipe could
            // still go away before the network thread reached the task.
            pool->QueueNT([self, alive, address] {
                if (!alive.expired()) self->OnLookupDone(address);
            });
        };
        lookup_ = std::make_shared<DnsRequest>(remote.GetHost(), port, std::move(done));
    }
}

// The kernel has already finished the TCP handshake, so there is no connect phase: the connecting
// and paused bits are cleared together and the constructor itself reports kConnected.
TcpSocketPipe::TcpSocketPipe(ConnectionPool* owner, const SockAddr& remote, Quota::Links links, bool service,
                             int acceptedFd)
    : SocketDataPipeBase(owner, remote, TCP, true, links, service), socket_(acceptedFd) {
    SetAddresses(socket_.GetLocalAddress(), socket_.GetPeerAddress());
    socket_.SetFlags(0, TcpSocket::kConnecting | TcpSocket::kReadPaused);
    DataPipeOnState(nullptr, kConnected, DataPipeError());
}

TcpSocketPipe::TcpSocketPipe(ConnectionPool* owner, const SockAddr& address, bool service)
    : SocketDataPipeBase(owner, address, TCP, true, Net::GetServiceLinks(), service) {}

TcpSocketPipe::~TcpSocketPipe() = default;

// ---- initialisation

void TcpSocketPipe::StackInitialized() {
    // Only the connecting side opens a socket here; an answering pipe got its descriptor, or began
    // to listen, at construction. The lookup path returns early and leaves FinishStackInitialized
    // to OnLookupDone, so the base is initialised after the connection attempt on both paths.
    if (!IsAnswering()) {
        if (lookup_) {
            std::shared_ptr<DnsResolver> resolver;
            if (NetCoreLink* link = Net::GetCoreLink()) resolver = link->GetDnsResolver();
            if (resolver) {
                resolver->Resolve(lookup_);
            } else {
                // No resolver: the lookup fails.
                OnLookupDone(SockAddr::MakeAny(SockAddr::kIPv6Available));
            }
            return;
        }
        const SockAddr remote = info()->remote().GetOrEmpty();
        OpenConnection(remote, isService());
        SetAddresses(socket_.GetLocalAddress(), remote);
    }
    FinishStackInitialized();
}

void TcpSocketPipe::FinishStackInitialized() {
    SocketDataPipeBase::StackInitialized();
    // Opening may have failed while DataPipeOnState was only storing states, so the error is
    // raised once more after the base is initialised.
    if (state() > kEstablished) RaiseIfOpen(DataPipeError(SE_NET_TCP_ERROR, "TcpSocketPipe", std::string()));
}

void TcpSocketPipe::OnLookupDone(const SockAddr& address) {
    // A pipe that failed or was closed during the lookup has left kInitial; a late answer must not
    // open a socket for it.
    if (state() != kInitial) return;
    OpenConnection(address, isService());
    SetAddresses(socket_.GetLocalAddress(), address);
    FinishStackInitialized();
}

void TcpSocketPipe::OpenConnection(const SockAddr& remote, bool service) {
    SockAddr local = SockAddr::WildcardFor(remote);
    if (!service) {
        uint32_t maxPort = 0;
        local = Net::GetBindState().GetOutgoingAddress(&maxPort);
    }
    TcpSocket socket(remote);
    socket_ = std::move(socket);
    // Options go on before StartConnection, because TCP agrees on its window scale during the
    // handshake and a larger receive buffer set afterwards cannot raise it.
    socket_.SetNoDelay(true);
    socket_.ApplyBufferSettings();
    if (!socket_.StartConnection(remote, local)) RaiseSocketError();
}

void TcpSocketPipe::CloseMT(DataPipe* from) {
    // Relaxed order is enough, as the flag publishes no other data. An answer that still arrives
    // is stopped by the life token or by the state test in OnLookupDone.
    if (lookup_) lookup_->cancelled.store(true, std::memory_order_relaxed);
    SocketDataPipeBase::CloseMT(from);
}

// ---- states and poll

DataPipe::State TcpSocketPipe::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    // Done ahead of the deferring branch, so that polling ends even when the new state is only
    // stored.
    if (state > kConnected) RemoveFromPoll();
    if (isDeferring() && state != kClosed) {
        // Kept until the chain above is initialised.
        const State before = this->state();
        // While deferring, states only move forward: a lower or equal one is dropped. The caller
        // gets the state that held before the call. kClosed is not held back and goes straight to
        // the base.
        if (before < state) StoreState(state, error);
        return before;
    }
    return SocketDataPipeBase::DataPipeOnState(from, state, error);
}

void TcpSocketPipe::SetPollEntry(pollfd* entry) {
    if (state() > kEstablished) return;
    socket_.pollEntry = entry;
    entry->fd = socket_.fd();
    entry->events = TcpSocket::EventsFor(socket_.pollFlags);
}

// poll() skips entries with a negative descriptor, so the slot may stay in its array. Setting
// kFailed makes OnPollEvents ignore an event that was already reported for this socket.
void TcpSocketPipe::ClearPollEntry() {
    if (socket_.pollEntry != nullptr) socket_.pollEntry->fd = -1;
    socket_.pollEntry = nullptr;
    socket_.pollFlags |= TcpSocket::kFailed;
}

// Reading may take the pipe down, so kFailed is tested again before anything else touches the
// socket. Reading needs both kReadPaused and kReadHeld clear; OnConnectionComplete clears the
// paused bit together with kConnecting.
void TcpSocketPipe::OnPollEvents() {
    if ((socket_.pollFlags & TcpSocket::kFailed) != 0) return;
    if ((socket_.pollFlags & (TcpSocket::kReadPaused | TcpSocket::kReadHeld)) == 0) OnReadable();
    if ((socket_.pollFlags & TcpSocket::kFailed) != 0) return;
    if ((socket_.pollFlags & TcpSocket::kWaitWritable) != 0 && HasPendingWriteData()) FlushQueue();
    if ((socket_.pollFlags & TcpSocket::kListening) != 0) OnAcceptReady();
    if ((socket_.pollFlags & TcpSocket::kConnecting) != 0) OnConnectionComplete();
}

void TcpSocketPipe::OnAcceptReady() { AssertFailed(QS_ASSERT_SOURCE("net/TcpSocketWrapper"), 257, kAssertCode); }

void TcpSocketPipe::OnConnectionComplete() {
    // Writability also signals a refused attempt: it must not look connected.
    const int pending = Net::GetSocketError(socket_.fd());
    if (pending != 0) {
        // The number was fetched from the socket's pending error, so it is stored first:
        // RaiseSocketError builds its text from lastError().
        socket_.SetLastError(pending);
        RaiseSocketError();
        return;
    }
    socket_.SetFlags(0, TcpSocket::kConnecting | TcpSocket::kReadPaused);
    DataPipeOnState(nullptr, kConnected, DataPipeError());
}

// ---- reading

void TcpSocketPipe::OnReadable() {
    uint64_t readNow = 0;
    // Stays true when the loop ends for lack of allowance or because the pipe is deferring;
    // FlushPendingWrites lifts the pause later. A short read or a full burst sets it to false, so
    // the socket remains polled.
    bool paused = true;
    while (!isDeferring()) {
        // Bytes a waiting consumer asked for go straight into its buffer, in
        // one read: one copy less than through the shared buffer. Small
        // requests go through the shared buffer, many to a read.
        SocketPipe::WriteContinue& next = continuation();
        const bool direct = next._nextWrite >= kDirectReadMin && next.destination != nullptr;
        // A waiting request of 20000 bytes is read straight into its destination, while one of
        // 16383 is below kDirectReadMin and uses the shared buffer. The allowance may shorten
        // either read, which is why got is compared with want and not with piece.
        const uint64_t piece = direct ? std::min<uint64_t>(next._nextWrite, kReadBurstLimit) : TcpSocket::kPieceSize;
        const size_t want = static_cast<size_t>(DownloadAllowance(piece));
        if (want == 0) break;
        uint8_t* buffer = direct ? next.destination : ReceiveBuffer();
        const size_t got = socket_.Recv(buffer, want);
        if (got != 0) {
            ChargeDownload(got);
            MarkReceived();
            readNow += got;
            if (direct) {
                // The request is advanced before the callback runs, so a callback that sets up the
                // next request finds this one complete. The loop fetches continuation() anew on
                // each turn.
                next.destination += got;
                next._nextWrite -= got;
                if (next._nextWrite == 0 && next.callback != nullptr) next.callback(next.object, &next);
            } else {
                DeliverUp(std::span<uint8_t>(buffer, got));
            }
            // The consumer may have closed or failed the pipe while it handled the bytes; the
            // socket is not touched after that.
            if (state() > kEstablished) return;
            // The consumer asked to wait: what is left stays in the kernel.
            if ((socket_.pollFlags & TcpSocket::kReadHeld) != 0) return;
        } else if (socket_.lastError() == 0) {
            // No bytes and no error mean that the peer ended its stream. The test for want == 0
            // above keeps an empty request from looking the same.
            RaiseIfOpen(DataPipeError(SE_CONNECTION_EOF, "TcpSocketPipe", std::string()));
            return;
        }
        // A short read means the kernel has no more for now, and past the burst limit other
        // sockets get their turn; poll reports remaining bytes again. A failed read also leaves
        // here, with got at 0, and its error is judged below the loop.
        if (got != want || readNow > kReadBurstLimit) {
            paused = false;
            break;
        }
    }
    if (paused) {
        socket_.SetFlags(TcpSocket::kReadPaused, 0);
        return;
    }
    if (!TcpSocket::IsTransient(socket_.lastError())) RaiseSocketError();
}

// ---- writing

size_t TcpSocketPipe::WriteData(iovec* pieces, size_t count, size_t length) {
    const size_t asked = static_cast<size_t>(UploadAllowance(length));
    if (asked < length) {
        // Only what the ticket allows goes: the list ends there.
        size_t kept = 0;
        // With pieces of 400, 400 and 200 bytes and 600 allowed, the first stays whole, the second
        // is cut to 200 and the third is dropped. The comparison is strict, so 800 allowed ends
        // exactly on the second piece, with no empty piece after it.
        size_t covered = 0;
        while (kept < count && covered + pieces[kept].iov_len < asked) covered += pieces[kept++].iov_len;
        if (kept < count) pieces[kept++].iov_len = asked - covered;
        count = kept;
    }
    const size_t sent = asked == 0 ? 0 : socket_.SendGather(pieces, count);
    if (sent != 0) ChargeUpload(sent);
    // Compared with asked, not with length: only a full socket waits for writability. When the
    // allowance is what ran out, the wait bit is cleared, since poll would keep reporting a socket
    // that is writable all along.
    if (sent < asked) {
        if (TcpSocket::IsTransient(socket_.lastError())) {
            socket_.SetFlags(TcpSocket::kWaitWritable, 0);
        } else {
            RaiseSocketError();
        }
    } else if ((socket_.pollFlags & TcpSocket::kWaitWritable) != 0) {
        socket_.SetFlags(0, TcpSocket::kWaitWritable);
    }
    return sent;
}

void TcpSocketPipe::FlushPendingWrites() {
    const uint32_t flags = socket_.pollFlags;
    // Resumes reading that stopped for lack of allowance. A socket still connecting keeps its
    // pause until OnConnectionComplete, and a listening one has no bytes to read.
    if ((flags & TcpSocket::kReadPaused) != 0 && (flags & (TcpSocket::kConnecting | TcpSocket::kListening)) == 0)
        socket_.SetFlags(0, TcpSocket::kReadPaused);
    CanWrite();
}

// The consumer's hold has its own bit, so releasing it does not lift a pause for lack of
// allowance, nor does new allowance end the hold.
void TcpSocketPipe::HoldReading(bool hold) {
    if (hold) {
        socket_.SetFlags(TcpSocket::kReadHeld, 0);
    } else {
        socket_.SetFlags(0, TcpSocket::kReadHeld);
    }
}

void TcpSocketPipe::RaiseSocketError() {
    RaiseIfOpen(DataPipeError(SE_NET_TCP_ERROR, NetErrorText(socket_.lastError()), std::string()));
}

// ---- listening

TcpListenSocketPipe::TcpListenSocketPipe(ConnectionPool* owner, const SockAddr& address, bool serviceListener,
                                         bool reuse)
    : TcpSocketPipe(owner, address, serviceListener), serviceListener_(serviceListener) {
    StartListening(address, reuse);
}

// Failures are raised on the pipe and not returned, so the creator has to look at the pipe's
// state. SE_NET_PROTOCOL_DISABLED stands for an address family that cannot be used,
// SE_NET_TCP_ERROR for a failure on this address.
void TcpListenSocketPipe::StartListening(const SockAddr& address, bool reuse) {
    const DataPipeError disabled(SE_NET_PROTOCOL_DISABLED, "TcpListenSocketPipe", std::string());
    if (!serviceListener_ && IsFamilyDisabled(address.family)) {
        RaiseIfOpen(disabled);
        return;
    }
    TcpSocket socket(address);
    if (socket.fd() == -1) {
        LogPrintAlways("Disable TCP connection pool on %A, no socket could be created, error=%d (%S)", &address,
                       socket.lastError(), socket.GetErrorText().c_str());
        RaiseIfOpen(disabled);
        return;
    }
    socket_ = std::move(socket);
    socket_.SetNoDelay(true);
    socket_.ApplyBufferSettings();

    const int port = address.port;
    bool listenWithReuse = reuse;
    // Only a fixed port with neither reuse nor a recent entry is probed. listenWithReuse reaches
    // Listen as false in one case, port 0 without reuse, where the kernel picks a free port.
    if (port == 0 || reuse) {
        LogPrintMasked(kTcpPipeLog, "wont check port %d as it's in reuse mode anyway", port);
    } else if (RecentListenPorts::Get().TakeRecent(address, CoreNow.load(std::memory_order_relaxed))) {
        LogPrintMasked(kTcpPipeLog, "port %d was recently used, reuse", port);
        listenWithReuse = true;
    } else {
        // Only this process may listen here: a second socket must be able
        // to take the address. On Linux the probe asks for address reuse:
        // without it the connections of an earlier run that wait out their
        // close (TIME_WAIT) would count as a listener, and an agent
        // restarted within a minute would leave its configured port. With
        // it, any socket that listens on the port still refuses the probe.
        TcpSocket probe(address);
        const bool exclusive = probe.fd() != -1 && probe.Socket::Listen(address, true);
        // Closed before the real Listen below, which would otherwise meet the probe on the same
        // port.
        probe.Close();
        LogPrintMasked(kTcpPipeLog, "checking exclusive use of port %d => %d", port, exclusive ? 1 : 0);
        if (!exclusive) {
            // It was the probe that got refused, so the kept socket has no matching error of its
            // own; this number supplies the text.
            socket_.SetLastError(EADDRINUSE);
            RaiseSocketError();
            return;
        }
        listenWithReuse = true;
    }
    if (!socket_.Listen(address, listenWithReuse)) {
        RaiseSocketError();
        return;
    }
    // Read back from the socket, because with port 0 only the kernel knows which port was chosen.
    bound_ = socket_.GetLocalAddress();
}

TcpListenSocketPipe::~TcpListenSocketPipe() {
    // The port counts as released only once nothing listens there: whoever
    // finds the entry may bind to it at once.
    socket_.Close();
    // Uses the address saved when listening began, as a closed socket can no longer be asked for
    // it.
    if (bound_.port == 0) return;
    LogPrintMasked(kTcpPipeLog, "updated usage of port %d", static_cast<int>(bound_.port));
    RecentListenPorts::Get().Touch(bound_, CoreNow.load(std::memory_order_relaxed));
}

// Takes one connection per event; poll reports the listener again while more are waiting. The
// descriptor belongs to this method until the new pipe takes it over, so the early returns after a
// successful Accept close it.
void TcpListenSocketPipe::OnAcceptReady() {
    SockAddr peer;
    const int fd = socket_.Accept(&peer);
    if (fd == -1) {
        // A connection that went away before it was taken leaves the listener alone.
        const int error = socket_.lastError();
        if (TcpSocket::IsTransient(error) || error == ECONNABORTED) return;
        RaiseSocketError();
        return;
    }
    if (SetNonBlocking(fd) == -1) {
        LogPrintAlways("Failed setting accepted socket to non-blocking mode, error=%d", errno);
        ::close(fd);
        return;
    }
    NetCoreLink* link = Net::GetCoreLink();
    // A connection is refused here only when a core link exists and its message thread is not
    // running; with no link at all it is kept.
    if (link != nullptr && !link->IsMessageThreadRunning()) {
        ::close(fd);
        return;
    }
    const Quota::Links links = serviceListener_ ? Net::GetServiceLinks() : Net::GetTransferLinks();
    std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe(new TcpSocketPipe(owner(), peer, links, serviceListener_, fd));
    OnIncomingConnection(std::move(pipe));
}

void TcpListenSocketPipe::PostStackInitialized() {
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) StackInitialized();
    });
}

void TcpListenSocketPipe::PostRestart() {
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) DataPipeOnState(nullptr, kError, DataPipeError(SE_NET_RESTART));
    });
}

void TcpListenSocketPipe::OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) {
    // Ownership passes to a pointer of the base type with the same deleter type, together with the
    // listener's own peer ID.
    TunnelCheckConnection::AcceptFromListener(std::unique_ptr<DataPipe, DataPipeDeleter>(pipe.release()), PeerID());
}
