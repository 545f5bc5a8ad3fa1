/*
 * Creates the sockets, keeps their list and runs the pass that moves them forward. A new socket
 * gets its random start sequence in CreateSocket, enters the list through AddSocket and reaches
 * the workers once a pass publishes that list. CheckTimeoutsAt works on a published copy: it
 * delivers received data, handles queued service packets, checks timers and writable notices, and
 * answers how soon it wants to run again. The event handler must be set before sockets are
 * created, because their random numbers come from it.
 */
#include "net/utp3/Utp3Context.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/Utp3Log.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/Utp3ContextThreads.h"

namespace Utp3 {

namespace {

// The context whose handler the log sink reaches, so that a context going
// away takes its sink with it.
std::atomic<const Context*> gSinkOwner{nullptr};

// Accepted connections that have not completed their handshake: a flood of
// SYN packets must not fill memory with sockets.
constexpr size_t kMaxHalfOpenPerContext = 1024;
constexpr size_t kMaxHalfOpenPerSource = 16;

// Draws of a connection id before the context gives up: with ids nearly all
// taken the draw would otherwise go on for ever.
constexpr int kMaxIdDraws = 1 << 20;

// Leaves the port out, so a source sending from many ports still counts as one host against
// kMaxHalfOpenPerSource. Two addresses of one family that is neither IPv4 nor IPv6 count as the
// same host.
bool SameHost(const SockAddr& a, const SockAddr& b) {
    if (a.family() != b.family()) return false;
    if (a.isIpv4()) return a.ipv4() == b.ipv4();
    if (a.isIpv6()) return std::equal(a.ipv6(), a.ipv6() + 16, b.ipv6());
    return true;
}

// States are shared objects, so the address tells which one a socket is in.
bool IsHalfOpen(const Socket& s) { return !s.IsListening() && &s.CurrentState() == &SocketStates().synAcked; }

}  // namespace

Context::Context(const ContextConfig& config, Memory::ArenaBudget* arena, const std::vector<uint16_t>& localPorts)
    : arena_(arena), config_(config) {
    // Each further local port adds a receive thread: maxRecvThreads 1 with three ports gives 1 + 3
    // - 1 = 3. The list buffer starts at 2 * 3 + 2 = 8 bytes and is cut to the encoded length.
    // This must come before ContextThreads is built from the adjusted config_.
    if (config_.multiport && !localPorts.empty()) {
        config_.maxRecvThreads = static_cast<uint8_t>(config_.maxRecvThreads + localPorts.size() - 1);
        localPortList_.resize(2 * localPorts.size() + 2);
        const size_t n = EncodeLocalPortList(localPorts, ~size_t(0), localPortList_.data());
        localPortList_.resize(n);
    }
    threads_ = std::make_unique<ContextThreads>(*this, config_, arena_);
}

Context::~Context() {
    const Context* self = this;
    // The exchange succeeds only while this context still owns the sink. If context B set its
    // handler after A, destroying A leaves B's sink in place.
    if (gSinkOwner.compare_exchange_strong(self, nullptr)) ResetLogSink();
    threads_.reset();
}

void Context::SetEventHandler(ICtxEventHandler* handler) {
    handler_ = handler;
    gSinkOwner.store(this);
    SetLogSink([this](std::string text) {
        if (ICtxEventHandler* h = handler_) h->Log(std::move(text));
    });
}

WakePipe& Context::GetDispatchSignal() { return threads_->DispatchWake(); }
WakePipe& Context::GetAckSignal() { return threads_->AckWake(); }
SendThreadSignal& Context::GetSendThreadSignal(size_t index) { return threads_->SendSignal(index); }

std::shared_ptr<Socket> Context::CreateSocket(const SockAddr& peer, uint16_t connectionId, const SocketConfig& config,
                                              std::vector<uint16_t> peerPorts) {
    // Works on a copy, so the caller's config keeps its values; an initialSequence set there is
    // replaced by the random one.
    SocketConfig own = config;
    own.initialSequence = handler_->Random();
    own.packetSize = RoundPacketSize(own.packetSize);
    return std::make_shared<Socket>(own, config_, peer, connectionId, this, std::move(peerPorts));
}

bool Context::HasConnection(uint16_t connectionId, const SockAddr* peer) const {
    // The master list holds the published sockets and those added since:
    // both count, or two sockets made between publications could collide.
    for (const auto& s : sockets_.Master()) {
        if (s->ConnectionId() != connectionId) continue;
        if (!peer || s->PeerAddress() == *peer) return true;
    }
    return false;
}

std::shared_ptr<Socket> Context::CreateOutgoingSocket(std::shared_ptr<ISocketEventHandler> handler,
                                                      const SockAddr& peer, const SocketConfig& config) {
    uint16_t id = 0;
    int draws = 0;
    do {
        // At most 1048576 draws are made, about 16 for each of the 65536 possible ids. The null
        // peer below makes an id count as taken whichever peer uses it.
        if (++draws > kMaxIdDraws) throw std::runtime_error("no free uTP3 connection id");
        id = static_cast<uint16_t>(handler_->Random());
    } while (HasConnection(id, nullptr));
    std::shared_ptr<Socket> socket = CreateSocket(peer, id, config, {});
    if (handler) socket->SetEventHandler(std::move(handler));
    return AddSocket(socket);
}

std::shared_ptr<Socket> Context::CreateListenSocket(std::shared_ptr<ISocketEventHandler> handler,
                                                    const SocketConfig& config) {
    std::shared_ptr<Socket> socket = CreateSocket(SockAddr(0, 0), 0, config, {});
    // Listening is set before the socket joins the list, so no published copy shows it as an
    // ordinary connection.
    socket->Listen();
    if (handler) socket->SetEventHandler(std::move(handler));
    return AddSocket(socket);
}

std::shared_ptr<Socket> Context::CreateAcceptedSocket(const SockAddr& peer, uint16_t connectionId,
                                                      const SocketConfig& config, const uint8_t* peerPortList,
                                                      size_t peerPortListLength) {
    // Unlike an outgoing id, an accepted one may repeat as long as the peer differs.
    if (HasConnection(connectionId, &peer)) return nullptr;
    size_t halfOpen = 0;
    size_t halfOpenFromSource = 0;
    for (const auto& s : sockets_.Master()) {
        if (!IsHalfOpen(*s)) continue;
        ++halfOpen;
        if (SameHost(s->PeerAddress(), peer)) ++halfOpenFromSource;
    }
    // With 16 half-open sockets from one host, its next is refused. The counts come from the list
    // alone, so an accepted socket weighs on them only after the caller has passed it to
    // AddSocket.
    if (halfOpen >= kMaxHalfOpenPerContext || halfOpenFromSource >= kMaxHalfOpenPerSource) return nullptr;
    PortListResult ports = DecodePeerPortList(peerPortList, peerPortListLength, peer.port());
    if (ports.mismatch) Log(PortMismatchText(peer.port(), ports));
    return CreateSocket(peer, connectionId, config, std::move(ports.ports));
}

std::shared_ptr<Socket> Context::AddSocket(const std::shared_ptr<Socket>& socket) { return sockets_.Add(socket); }

void Context::RemoveSocket(Socket* socket) {
    sockets_.Remove(socket);
    threads_->RemoveStatisticsSocket(socket);
}

void Context::PublishIfNeeded() {
    if (sockets_.NeedsPublish()) sockets_.Publish([this] { WakeAllThreads(); });
}

int Context::CheckTimeoutsAt(int64_t now) {
    // Taking the flag once per pass folds the requests of many writes into one wake. Publishing is
    // handed WakeAllThreads, so the dispatch thread gets its own wake only when there is nothing
    // to publish.
    const bool wakeDispatch = dispatchWakeRequested_.exchange(false, std::memory_order_acq_rel);
    if (sockets_.NeedsPublish())
        PublishIfNeeded();
    else if (wakeDispatch)
        threads_->DispatchWake().Wake();

    sockets_.Read(ownReader_);
    if (dueSockets_.capacity() < ownReader_.sockets.size()) dueSockets_.reserve(ownReader_.sockets.size());
    dueSockets_.clear();
    bool anyConnection = false;
    for (Socket* s : ownReader_.sockets) {
        // Having connected once is enough: data that arrived before a socket left the connected
        // state is still delivered.
        if (s->ConnectedOnce() && s->ReadData()) dueSockets_.push_back(s);
        s->ProcessServiceQueue(now);
        s->CheckTimeouts(now);
        s->CheckWritable();
        if (!s->IsListening()) anyConnection = true;
    }
    if (!dueSockets_.empty()) {
        // Sockets with more to read take turns, one ReadData each per round. The budget is tested
        // between rounds, so a started round is finished: with now at 5000000, a new round begins
        // while the clock reads at most 5001000.
        while (!dueSockets_.empty() && handler_->Now() - now <= kDeliveryBudgetUs) {
            auto keep = std::remove_if(dueSockets_.begin(), dueSockets_.end(),
                                       [](Socket* s) { return !s->ReadData(); });
            dueSockets_.erase(keep, dueSockets_.end());
        }
        // Holds even when the rounds drained every socket: data was flowing, so the next pass
        // follows at once.
        return kNextPassNow;
    }
    return anyConnection ? kNextPassConnected : kNextPassIdle;
}

void Context::ForceDisconnectSockets() {
    // Sockets added since the last pass are forced too: publishing first
    // makes them part of the copy. So are those an owner adds while it hears
    // of the end: no socket may keep pointing at a context that goes.
    bool forced = true;
    while (forced) {
        PublishIfNeeded();
        sockets_.Read(ownReader_);
        forced = false;
        for (Socket* s : ownReader_.sockets) {
            // ContextRemoved clears the socket's context, so a socket already forced is skipped
            // and the loop can end. If A's owner adds B on hearing the error, round one forces A,
            // round two B, and round three finds nothing.
            if (s->OwningContext() != this) continue;
            s->ContextRemoved();
            forced = true;
        }
    }
    // Forcing a socket off does not unlist it; its owner must have called RemoveSocket by now.
    if (!ownReader_.sockets.empty())
        throw std::runtime_error("ForceDisconnectSockets: some sockets were not closed properly");
}

// Goes straight to the handler, needing no socket and no send thread.
void Context::SendReset(const SockAddr& peer, uint16_t connectionId) {
    uint8_t packet[kHeaderSize];
    WriteReset(connectionId, packet);
    handler_->SendTo(peer, packet, sizeof(packet));
}

}  // namespace Utp3
