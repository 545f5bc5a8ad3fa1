/*
 * Carries many virtual streams over one connection to a relay: Connection frames and dispatches
 * packets, and a Socket is the end of one stream. Outgoing bytes run from Write or WriteBuffer
 * through WritePacket, which applies the upload ticket, to SendData and the pipe below; incoming
 * ones are framed by OnHeaderReady and go up through DeliverFromTunnel and HandUp. What cannot
 * move waits in pending_ or incoming_ and is retried by pool ticks, write-ready calls and deferred
 * flushes. A socket's end goes to the Connection through relay_->SetState, while the Connection
 * posts its own state changes to its listener.
 */
#include "net/RelayConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/DataPipeInfo.h"
#include "net/util/InterfaceBindings.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"
#include "util/time/Clocks.h"

namespace Relay {
namespace {

constexpr uint32_t kRelayClientLog = 1;
constexpr uint32_t kRelayClientWarning = 0x20000001;
// Room in front of every packet for the pipes below.
constexpr uint64_t kPacketHeadroom = 40;

uint8_t RelayTicketClass(const SockAddr& relay) { return Net::IsLanAddress(relay) ? 1 : 0; }

}  // namespace

// =====================================================================
// Connection: construction (any thread)

Connection::Connection(ConnectionPool* pool, const ConfigAddress& relay, const PeerID& own,
                       ConnectionListener* listener, int64_t timeoutSeconds, const Quota::Links& links,
                       DataPipeMessageThreadConfig* config)
    : Mux(pool, false, config), own_(own), listener_(listener), relay_(relay), timeout_(timeoutSeconds),
      links_(links) {
    // Stream ids for outgoing sockets are generated from this counter, so it starts at a random
    // value rather than at a fixed one.
    RandomBytesMt(&counter_, sizeof(counter_));
}

std::shared_ptr<Connection> Connection::Create(ConnectionPool* pool, const ConfigAddress& relay, const PeerID& own,
                                               ConnectionListener* listener, int64_t timeoutSeconds,
                                               const Quota::Links& links, DataPipeMessageThreadConfig* config) {
    if (pool == nullptr || pool->paused() || !pool->accepting()) return nullptr;
    auto* connection = new Connection(pool, relay, own, listener, timeoutSeconds, links, config);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(connection);
    // Shares ownership with held but points at the derived type, so both pointers keep one object
    // alive; self_ is what incoming sockets later receive as their weak link.
    std::shared_ptr<Connection> typed(held, connection);
    connection->self_ = typed;
    return typed;
}

Connection::~Connection() { LogPrintMasked(kRelayClientLog, "Relay: connection %p destroyed", static_cast<void*>(this)); }

// =====================================================================
// Connection: network thread

void Connection::StackInitialized() {
    DataPipe::StackInitialized();
    TouchClock(owner()->currentSecond());
    if (timeout_ > 0) ArmTimeout(timeout_);
    // The connection may already be ending by now; then it does not subscribe, and timeAware_
    // stays false so that LeaveTimeAware has nothing to undo.
    if (state() < kClosing) {
        owner()->Subscribe(this);
        timeAware_ = true;
    }
}

// Close, SetState and DataPipeOnState can all get here for the same ending, so the flag makes the
// second call do nothing.
void Connection::LeaveTimeAware() {
    if (!timeAware_) return;
    timeAware_ = false;
    owner()->Unsubscribe(this);
}

void Connection::ConnectVirtualSocket(const PeerID& target, Socket* socket) {
    if (next() == nullptr || state() > kEstablished) {
        // Nothing will carry it: the stream fails now rather than wait for
        // ever without a relay.
        DataPipeError error = this->error();
        error.SetIfEmpty(DataPipeError(SE_CONNECTION_EOF, "Relay::Connection", "relay connection closed"));
        socket->DataPipeOnState(nullptr, kError, error);
        return;
    }
    IdGenerator generator(&counter_, target);
    const ConnectionID pair = AllocateConnectionID(generator);
    socket->AttachToRelay(this, pair);
    // Before the relay is connected the socket just enters the table, and DataPipeOnState sends
    // its CONNECT once kConnected is reached.
    if (state() >= kConnected) SendControl(pair, Command::CONNECT);
    InsertSocket(pair, socket);
}

void Connection::SetState(DataPipe* from, State state, const DataPipeError& error) {
    // A socket reports its end with itself as from; that must not unsubscribe the connection its
    // siblings share, so only a call without a source counts.
    if (from == nullptr && state == kClosing && this->state() < kClosing) LeaveTimeAware();
    Mux::SetState(from, state, error);
}

void Connection::Close() {
    LeaveTimeAware();
    Mux::Close();
}

DataPipe::State Connection::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    const State before = this->state();
    if (state == kClosed) {
        if (before >= kClosed) return before;
        LeaveTimeAware();
        // Told before the pipe's deletion is posted to the same thread.
        DataPipeError copy = error.empty() ? this->error() : error;
        PostStateChange(kClosed, copy);
        // The pipes below are gone.
        if (from != nullptr || next() != nullptr) DetachNext();
        return Mux::DataPipeOnState(from, state, error);
    }
    const State result = Mux::DataPipeOnState(from, state, error);
    if (this->state() <= before) return result;
    const State now = this->state();
    if (now == kConnected) {
        // REGISTER goes first, naming this peer to the relay, then the CONNECT of the streams that
        // were added while the connection was still coming up.
        SendControl(ConnectionID{own_, kNoConnectionId}, Command::REGISTER);
        for (const auto& [pair, socket] : sockets()) SendControl(pair, Command::CONNECT);
    }
    if (now >= kClosing) LeaveTimeAware();
    // The error as raised keeps its location; the stored one does not.
    PostStateChange(now, now < kError ? DataPipeError() : (error.empty() ? this->error() : error));
    return result;
}

void Connection::PostStateChange(State state, const DataPipeError& error) {
    if (listener_ == nullptr) return;
    TRANSPORT transport = this->transport();
    if (transport == UNKNOWN) transport = TCP;
    // The lambda carries copies and reads no member of the connection, since it runs later on
    // another thread; source is passed on as a bare pointer.
    config()->Post([listener = listener_, source = static_cast<const Connection*>(this), relay = relay_, transport,
                    state, error] { listener->OnConnectionStateChanged(source, relay, transport, state, error); });
}

void Connection::OnPoolSecond(int64_t second) {
    // A relay connection that carries a live stream never idles out.
    for (const auto& [pair, socket] : sockets()) {
        if (socket->state() == kConnected) {
            TouchClock(second);
            return;
        }
    }
}

// ---- writing

bool Connection::SendPacket(Memory::ArenaSpan&& packet, bool* blocked) {
    // Takes the packet in every case. True means the bytes are on their way or queued below, and
    // *blocked then tells the caller to stop for now; false means they were not accepted.
    DataPipe* lower = next();
    if (lower == nullptr || state() > kEstablished || state() < kConnected) {
        packet.Reset();
        return false;
    }
    if (lower->WriteBuffer(std::move(packet))) return true;
    // False is either "queued below, full for now" or "refused": only a
    // connection below that still stands kept the bytes.
    if (next() == lower && lower->state() <= kEstablished && state() <= kEstablished) {
        if (blocked != nullptr) *blocked = true;
        return true;
    }
    return false;
}

bool Connection::SendData(const ConnectionID& pair, const uint8_t* bytes, size_t n, bool* blocked) {
    if (n > kMaxPayload) AssertFailed(QS_ASSERT_SOURCE("net/RelayConnection"), 140, kAssertCode);
    Memory::ArenaSpan packet = owner()->AllocOutgoing(kPacketHeadroom + kHeaderSize + n);
    // No error is raised here: the socket sees false, keeps the bytes and tries again, whereas a
    // control packet has no such queue and fails the connection.
    if (packet.empty()) return false;
    // Headroom, header and payload are one allocation: for 100 bytes of payload the start moves 40
    // bytes in and the length is kHeaderSize + 100, leaving the first 40 for lower pipes to
    // prepend to.
    packet.data += kPacketHeadroom;
    packet.length = kHeaderSize + n;
    WriteHeader(MakeDataHeader(pair, static_cast<uint32_t>(n)), packet.data);
    if (n != 0) std::memcpy(packet.data + kHeaderSize, bytes, n);
    return SendPacket(std::move(packet), blocked);
}

bool Connection::SendControl(const ConnectionID& pair, Command command) {
    Memory::ArenaSpan packet = owner()->AllocOutgoing(kPacketHeadroom + kHeaderSize);
    if (packet.empty()) {
        RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "Relay::Connection", "Out of memory"));
        return false;
    }
    packet.data += kPacketHeadroom;
    packet.length = kHeaderSize;
    const PacketHeader header =
        command == Command::REGISTER ? MakeRegistrationHeader(pair.peer) : MakeControlHeader(pair, command);
    WriteHeader(header, packet.data);
    return SendPacket(std::move(packet), nullptr);
}

void Connection::SendClose(const ConnectionID& pair) {
    // In kInitial the relay has been told nothing about the stream, so there is nothing to close.
    if (state() == kInitial) return;
    SendControl(pair, Command::CLOSE);
}

// ---- reading

void Connection::LogUnknownPacket(uint8_t command, const ConnectionID& pair) const {
    LogPrintMasked(kRelayClientLog, "Relay: got packet %d for unknown connection id=%s", int(command),
                   pair.ToString().c_str());
}

void Connection::ProtocolError(SYNC_ERROR code, const char* location, const char* message) {
    UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
    RaiseError(DataPipeError(code, location, message));
}

void Connection::OnHeaderReady(SocketPipe::WriteContinue* next) {
    // Whatever the packet was, the method leaves a next read behind: the next header, a payload to
    // skip or a payload to deliver. A missing one would stop the reader or lose the packet
    // boundaries.
    PacketHeader header;
    if (ParseHeader(header_, &header) != SE_NO_ERROR) {
        // The length cannot describe a packet: nothing after it can be framed.
        LogPrintMasked(kRelayClientWarning, "Relay: packet length %u below the header", unsigned(header.length));
        ProtocolError(SE_NET_STREAM_ERROR, "Relay::Connection", "packet shorter than its header");
        QueueHeaderRead(next);
        return;
    }
    const ConnectionID pair = header.GetConnectionID();
    const uint64_t payload = header.PayloadSize();
    switch (static_cast<Command>(header.command)) {
        case Command::CONNECT:
            OnConnectPacket(pair);
            SkipPayload(payload, next);
            return;
        case Command::ACCEPT:
            if (Socket* socket = FindSocket(pair, header.command); socket != nullptr)
                socket->DataPipeOnState(this, kConnected, DataPipeError());
            SkipPayload(payload, next);
            return;
        case Command::DATA:
            if (FindSocket(pair, header.command) == nullptr) {
                // Data for a stream not in the table is answered with CLOSE, to make the relay
                // stop sending it; the payload must still be read past to reach the next header.
                SendClose(pair);
                SkipPayload(payload, next);
                return;
            }
            BeginData(pair, payload, next);
            return;
        case Command::CLOSE:
            OnClosePacket(pair);
            SkipPayload(payload, next);
            return;
        default:
            LogPrint(kRelayClientLog, "Relay: got unexpected packet %d", int(header.command));
            ProtocolError(SE_NET_STREAM_ERROR, "Relay::Connection", "unknown packet");
            QueueHeaderRead(next);
            return;
    }
}

void Connection::OnConnectPacket(const ConnectionID& pair) {
    // An id in use is dropped without an answer, so the existing stream keeps it.
    if (!ClaimId(pair)) {
        LogPrint(kRelayClientLog, "Relay: incoming connection id is already in use, %s", pair.ToString().c_str());
        return;
    }
    TRANSPORT transport = this->transport() == UNKNOWN ? TCP : this->transport();
    auto* raw = new Socket(owner(), transport == TCP ? PROXY : PROXY_UTP3, relay_.GetSockAddr(), pair, links_, self_);
    SocketPtr socket(raw);
    // The order matters: the socket is in the table before it turns connected, and ACCEPT is sent
    // before the listener sees it, so writes by the listener follow the ACCEPT.
    InsertSocket(pair, raw);
    raw->AttachToRelay(this, pair);
    SendControl(pair, Command::ACCEPT);
    // Runs directly on the network thread. The listener accepts by moving the pointer out, so a
    // socket still held afterwards means that it was refused.
    if (listener_ != nullptr && state() <= kEstablished) listener_->OnIncomingSocket(socket);
    if (!socket) return;
    // Refused: the stream leaves the table and the relay hears CLOSE, so
    // neither end waits for a stream nobody reads.
    if (RemoveSocket(raw, pair)) SendClose(pair);
    socket.reset();
}

void Connection::OnClosePacket(const ConnectionID& pair) {
    Socket* socket = FindSocket(pair, static_cast<uint8_t>(Command::CLOSE));
    if (socket == nullptr) return;
    // Out of the table before the error is raised, because the socket's handler can call back into
    // this connection.
    RemoveSocket(socket, pair);
    socket->DataPipeOnState(this, kError, DataPipeError(SE_CONNECTION_EOF));
}

// =====================================================================
// Socket: construction (any thread)

Socket::Socket(ConnectionPool* pool, TRANSPORT transport, const SockAddr& relay, const PeerID& target,
               const Quota::Links& links, std::weak_ptr<Connection> connection)
    : VirtualSocketDataPipe(pool, relay, transport, false),
      QuotedConnection(links, RelayTicketClass(relay), transport),
      pair_{target, kNoConnectionId},
      connection_(std::move(connection)),
      holdIncoming_(false) {}

// The id is known from the relay's CONNECT. Incoming bytes are held until StackInitialized, as
// ACCEPT may bring data before there is a stack to take it; an outgoing socket gets its id in
// AttachToRelay and has nothing to hold.
Socket::Socket(ConnectionPool* pool, TRANSPORT transport, const SockAddr& relay, const ConnectionID& pair,
               const Quota::Links& links, std::weak_ptr<Connection> connection)
    : VirtualSocketDataPipe(pool, relay, transport, true),
      QuotedConnection(links, RelayTicketClass(relay), transport),
      pair_(pair),
      connection_(std::move(connection)),
      holdIncoming_(true) {}

Socket::~Socket() {
    // Sockets are deleted on their network thread, where the pool's sets live.
    LeavePoolSets();
    for (Memory::ArenaSpan& span : pending_) span.Reset();
    pending_.clear();
}

// =====================================================================
// Socket: network thread

void Socket::AttachToRelay(Connection* relay, const ConnectionID& pair) {
    relay_ = relay;
    pair_ = pair;
    // The far end has already asked for an incoming stream, so it is connected at once; an
    // outgoing one waits for the ACCEPT packet.
    if (IsIncoming()) DataPipeOnState(relay, kConnected, DataPipeError());
}

void Socket::TouchReadClock() { TouchClock(owner()->currentSecond()); }

bool Socket::TakeWriteBlocked() {
    const bool blocked = writeBlocked_;
    writeBlocked_ = false;
    return blocked;
}

void Socket::StackInitialized() {
    DataPipe::StackInitialized();
    TouchClock(owner()->currentSecond());
    std::shared_ptr<Connection> connection = connection_.lock();
    if (!connection) {
        RaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED, "Relay::Socket", "relay connection gone"));
        return;
    }
    if (!IsIncoming()) connection->ConnectVirtualSocket(pair_.peer, this);
    holdIncoming_ = false;
    // ConnectVirtualSocket may have failed the socket on the spot; it then stays out of the pool's
    // sets.
    if (state() <= kEstablished) {
        if (tickets().first != nullptr || tickets().second != nullptr) owner()->AddPendingWritesPipe(this);
        owner()->Subscribe(this);
        inPoolSets_ = true;
    }
    // What arrived before the stack existed goes up first.
    FlushIncoming();
}

void Socket::LeavePoolSets() {
    if (!inPoolSets_) return;
    inPoolSets_ = false;
    owner()->RemovePendingWritesPipe(this);
    owner()->Unsubscribe(this);
}

void Socket::SetState(DataPipe* from, State state, const DataPipeError& error) {
    if (state >= kClosing) LeavePoolSets();
    // The relay hears of the end first (CLOSE) while the link still stands.
    if (state >= kError && relay_ != nullptr) relay_->SetState(this, state, error);
    DataPipe::SetState(from, state, error);
}

DataPipe::State Socket::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    if (state >= kClosing) LeavePoolSets();
    // Other states go the ordinary way. Bytes written before kConnected were turned down by
    // WritePacket and queued, so becoming connected is what releases them.
    if (state != kError) {
        const State before = DataPipe::DataPipeOnState(from, state, error);
        // Connected: what the stack wrote while it waited goes now.
        if (state == kConnected && before < kConnected && writePending_) FlushQueue();
        return before;
    }
    // The error is handled by hand: the relay is told first, then the state is stored and passed
    // up. A socket already past kEstablished does not report a second error upward.
    if (relay_ != nullptr) relay_->SetState(this, kClosing, error);
    const State before = this->state();
    if (before > kEstablished) return before;
    StoreState(kError, error);
    if (DataPipe* up = upper(); up != nullptr) return up->DataPipeOnState(this, kError, this->error());
    return before;
}

// ---- writing

uint64_t Socket::WritePacket(const uint8_t* bytes, uint64_t n) {
    // Returns how many bytes the relay connection took; the caller keeps the rest. The allowance
    // caps the total before it is cut into packets: kMaxPayload + 10 allowed bytes make two
    // packets, the second of 10.
    if (relay_ == nullptr || state() < kConnected || state() > kEstablished) return 0;
    n = UploadAllowance(n);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t m = std::min<uint64_t>(n - done, kMaxPayload);
        bool blocked = false;
        // A packet goes whole or not at all: no header without its data.
        if (!relay_->SendData(pair_, bytes + done, static_cast<size_t>(m), &blocked)) break;
        done += m;
        if (blocked) {
            writeBlocked_ = true;
            break;
        }
    }
    if (done != 0) ChargeUpload(done);
    return done;
}

bool Socket::QueueCopy(std::span<const uint8_t> data) {
    if (data.empty()) return true;
    Memory::ArenaSpan copy = owner()->AllocOutgoing(data.size());
    if (copy.empty()) {
        RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "Relay::Socket", "Out of memory"));
        return false;
    }
    std::memcpy(copy.data, data.data(), data.size());
    pendingBytes_ += data.size();
    pending_.push_back(std::move(copy));
    return true;
}

void Socket::MarkWritePending() {
    writePending_ = true;
    RegisterPendingWriteDataFlush();
}

void Socket::RegisterPendingWriteDataFlush() {
    if (flushScheduled_) return;
    flushScheduled_ = true;
    ++flushRegistrations_;
    // At most one flush is scheduled at a time. The token is tested before any member is touched,
    // as the socket may be gone by the time the task runs.
    owner()->ArmDeferred(0, this, [this, alive = LifeToken()] {
        if (alive.expired()) return;
        flushScheduled_ = false;
        if (!writePending_) return;
        FlushQueue();
    });
}

bool Socket::Write(std::span<const uint8_t> data) {
    if (state() > kEstablished) return false;
    // Older bytes are still queued, so new ones go behind them to keep the order.
    if (writePending_) {
        QueueCopy(data);
        return false;
    }
    const uint64_t sent = WritePacket(data.data(), data.size());
    if (sent != 0) wroteSinceTick_ = true;
    // With 1000 bytes and an allowance of 300, 300 are sent, 700 are copied to the queue and the
    // result is false. False does not mean loss: it also comes back when all was taken but the
    // pipe below is full.
    if (sent == data.size() && !writeBlocked_) return true;
    if (sent == data.size()) return false;
    if (!QueueCopy(data.subspan(static_cast<size_t>(sent)))) return false;
    MarkWritePending();
    return false;
}

bool Socket::WriteBuffer(Memory::ArenaSpan&& buffer) {
    // Owns the buffer on each path: it is reset when refused or fully sent, and otherwise queued
    // with its start moved past the sent part.
    if (state() > kEstablished) {
        buffer.Reset();
        return false;
    }
    if (!writePending_) {
        const uint64_t sent = WritePacket(buffer.data, buffer.length);
        if (sent != 0) wroteSinceTick_ = true;
        if (sent == buffer.length) {
            buffer.Reset();
            return !writeBlocked_;
        }
        buffer.data += sent;
        buffer.length -= sent;
    }
    // The buffer itself waits: no copy.
    pendingBytes_ += buffer.length;
    pending_.push_back(std::move(buffer));
    MarkWritePending();
    return false;
}

bool Socket::FlushQueue() {
    pendingBytes_ = 0;
    for (const Memory::ArenaSpan& span : pending_) pendingBytes_ += span.length;
    while (!pending_.empty()) {
        Memory::ArenaSpan& front = pending_.front();
        const uint64_t sent = WritePacket(front.data, front.length);
        if (sent != 0) wroteSinceTick_ = true;
        pendingBytes_ -= sent;
        if (sent < front.length) {
            // The unsent part stays at the head, so the next flush resumes at the exact byte.
            front.data += sent;
            front.length -= sent;
            ++slowWrites_;
            return false;
        }
        front.Reset();
        pending_.pop_front();
        if (writeBlocked_) break;
    }
    if (!pending_.empty()) return false;
    writePending_ = false;
    if (slowWrites_ != 0) {
        LogPrint(kRelayClientWarning, "Socket=%p writeData is slow, hit count=%d", static_cast<void*>(this),
                 int(slowWrites_));
        slowWrites_ = 0;
    }
    return true;
}

void Socket::FlushPendingWrites() {
    if (writePending_) FlushQueue();
    FlushIncoming();
}

bool Socket::CanWrite() {
    if (state() > kEstablished || relay_ == nullptr) return false;
    // Queued bytes have precedence: while they cannot all leave, the stack must not write.
    if (writePending_ && !FlushQueue()) return false;
    DataPipe* bottom = relay_->GetTerminalPipe();
    return bottom == nullptr || !bottom->HasPendingWriteData();
}

void Socket::DataPipeOnWriteReady(DataPipe*) {
    // Room below: the queued bytes go first, then the stack may write.
    if (writePending_ && !FlushQueue()) return;
    if (DataPipe* up = upper(); up != nullptr) up->DataPipeOnWriteReady(this);
}

// ---- receiving

uint64_t Socket::HandUp(std::span<uint8_t> bytes) {
    // Returns how many bytes the stack took. A request for 100 bytes offered 60 copies them and
    // leaves _nextWrite at 40; the next 40 complete it and run the callback, which gets the
    // request itself and can refill it. Without a request the upper pipe sees the span and may
    // shorten it or ask for bytes.
    const uint64_t offered = bytes.size();
    SocketPipe::WriteContinue& request = continuation();
    while (state() <= kEstablished && !bytes.empty()) {
        if (request._nextWrite != 0 && request.destination != nullptr) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(request._nextWrite, bytes.size()));
            std::memcpy(request.destination, bytes.data(), n);
            request.destination += n;
            request._nextWrite -= n;
            bytes = bytes.subspan(n);
            if (request._nextWrite != 0) break;
            if (request.callback != nullptr) {
                request.callback(request.object, &request);
            } else {
                request = SocketPipe::WriteContinue();
            }
            continue;
        }
        DataPipe* up = upper();
        if (up == nullptr) break;
        const size_t before = bytes.size();
        SocketPipe::WriteContinue next;
        up->DataPipeOnDataStart(this, &bytes, &next);
        if (next._nextWrite != 0) {
            request = next;
        } else if (bytes.size() == before) {
            break;
        }
    }
    return offered - bytes.size();
}

bool Socket::BufferIncoming(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    uint8_t* room = incoming_.Reserve(bytes.size());
    if (room == nullptr) {
        RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "Relay::Socket", "Out of memory"));
        return false;
    }
    std::memcpy(room, bytes.data(), bytes.size());
    return true;
}

void Socket::DeliverFromTunnel(std::span<uint8_t> bytes) {
    readSinceTick_ = true;
    TouchReadClock();
    // Bytes may go straight up just when none wait, or they would overtake older ones. Of 1000
    // bytes with 400 allowed, at most 400 go up and are charged as taken; the rest is buffered.
    if (!holdIncoming_ && !incoming_.HasData()) {
        const uint64_t allowed = DownloadAllowance(bytes.size());
        const uint64_t taken = HandUp(bytes.first(static_cast<size_t>(allowed)));
        if (taken != 0) ChargeDownload(taken);
        bytes = bytes.subspan(static_cast<size_t>(taken));
    }
    if (state() > kEstablished) return;
    BufferIncoming(bytes);
}

void Socket::FlushIncoming() {
    while (!holdIncoming_ && state() <= kEstablished) {
        ArenaByteQueue::Entry* front = incoming_.Front();
        if (front == nullptr) return;
        const uint64_t allowed = DownloadAllowance(front->length);
        if (allowed == 0) return;
        const uint64_t taken = HandUp(std::span<uint8_t>(front->data, static_cast<size_t>(allowed)));
        if (taken != 0) ChargeDownload(taken);
        if (taken == front->length) {
            incoming_.PopFront();
            continue;
        }
        // The consumer's PopFront may not follow a close it caused.
        if (state() > kEstablished) return;
        // The untaken rest stays in front and the loop ends; trying again is left to a later call.
        front->data += taken;
        front->length -= taken;
        return;
    }
}

void Socket::ContinueDelivery() { FlushIncoming(); }

void Socket::OnPoolSecond(int64_t second) {
    if (info()) info()->UpdateRates(static_cast<int64_t>(ReceivedTotal()), static_cast<int64_t>(SentTotal()), second);
    // The two flags survive ticks until both are set: a write at second 5 and a read at second 9
    // touch the clock at the tick after the read.
    if (wroteSinceTick_ && readSinceTick_) {
        wroteSinceTick_ = false;
        readSinceTick_ = false;
        TouchClock(second);
    }
    // Allowances come back every second: what waited goes now.
    if (writePending_) FlushQueue();
    FlushIncoming();
}

}  // namespace Relay
