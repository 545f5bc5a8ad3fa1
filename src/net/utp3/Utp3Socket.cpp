#include "net/utp3/Utp3Socket.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/Utp3Log.h"
#include "net/utp3/threads/RecvMsgs.h"

namespace Utp3 {

Socket::Socket(SocketConfig config, const ContextConfig& contextConfig, const SockAddr& peer, uint16_t connectionId,
               Context* context, std::vector<uint16_t> peerPorts)
    : config_(config),
      contextConfig_(contextConfig),
      peer_(peer),
      connectionId_(connectionId),
      context_(context),
      peerPorts_(std::move(peerPorts)),
      handler_(std::make_shared<DummyEventHandler>()),
      rttMs_(static_cast<uint32_t>(contextConfig.maxExpectedRttUs / 10000)),
      packetArena_("utp3/packets", context ? context->Arena() : nullptr, kPacketArenaBlock),
      serviceRing_(config.initialRecvBufPkts, uint64_t(config.maxRecvBufPkts) + 1,
                   context ? context->Arena() : nullptr),
      ackRing_(config.initialRecvBufPkts, uint64_t(config.maxRecvBufPkts) + 1, context ? context->Arena() : nullptr),
      recvQueue_(config_, context ? context->Arena() : nullptr),
      rateControl_(&rttMs_, config_, contextConfig_),
      sendQueue_(config_, contextConfig_, connectionId_, &delay_, &rateControl_, context && context->EventHandler() ? context->EventHandler()->Now() : 0,
                 context ? context->Arena() : nullptr) {
    if (contextConfig.maxSendThreads > kMaxSendThreads) throw std::runtime_error("that many threads not supported");
}

Socket::~Socket() = default;

void Socket::SetEventHandler(std::shared_ptr<ISocketEventHandler> handler) {
    handler_ = handler ? std::move(handler) : std::make_shared<DummyEventHandler>();
}

void Socket::Listen() {
    listening_.store(true, std::memory_order_release);
    SetState(State::Listen);
}

void Socket::Connect() {
    if (state_ != State::Disconnected || IsListening()) return;
    QueueHandshake(uint8_t(PktType::Syn), true);
    if (context_) context_->RequestDispatchWake();
    SetState(State::SynSent);
}

bool Socket::QueueHandshake(uint8_t type, bool withPortList) {
    const uint16_t packetSize = config_.packetSize;
    const uint32_t rateLimit = type == uint8_t(PktType::SynAck) ? config_.rateLimit : 0;
    const std::vector<uint8_t>* ports = withPortList && context_ ? &context_->GetLocalPortList() : nullptr;
    uint16_t listLength = 0;
    if (ports && !ports->empty()) {
        if (kHeaderSize + ports->size() <= packetSize)
            listLength = static_cast<uint16_t>(ports->size());
        else
            Log(kPortListTooLongText);
    }
    return sendQueue_.QueuePacket([&](uint32_t& nextSeq, uint8_t* buffer) {
        PacketHeader header;
        header.type = type;
        header.connectionId = connectionId_;
        header.sequence = nextSeq++;
        header.fieldC = packetSize;
        header.fieldD = listLength;
        header.fieldE = rateLimit;
        header.Write(buffer);
        if (listLength) std::memcpy(buffer + kHeaderSize, ports->data(), listLength);
        OutgoingPacket packet;
        packet.seq = header.sequence;
        packet.flags = OutgoingPacket::KindOf(type);
        return packet;
    });
}

uint64_t Socket::Write(const uint8_t* bytes, uint64_t count, int64_t now) {
    const uint64_t taken = sendQueue_.Write(bytes, count, now);
    if (taken < count) pendingCanWrite_ = true;
    if (taken > 0 && context_) context_->RequestDispatchWake();
    return taken;
}

void Socket::Close(int64_t now) {
    switch (state_) {
        case State::SynSent:
        case State::SynAcked:
        case State::Connected:
            sendQueue_.FlushNagle(now, true);
            sendQueue_.QueuePacket([this](uint32_t& nextSeq, uint8_t* buffer) {
                PacketHeader header;
                header.type = uint8_t(PktType::Fin);
                header.connectionId = connectionId_;
                header.sequence = nextSeq++;
                header.Write(buffer);
                OutgoingPacket packet;
                packet.seq = header.sequence;
                packet.flags = OutgoingPacket::KindOf(header.type);
                return packet;
            });
            if (context_) context_->RequestDispatchWake();
            SetState(State::Disconnecting);
            return;
        default:
            return;
    }
}

void Socket::SetState(State state) {
    state_ = state;
    const bool connected = state == State::Connected;
    if (connected && !connected_.load(std::memory_order_relaxed)) pendingCanWrite_ = true;
    connected_.store(connected, std::memory_order_release);
}

bool Socket::DeliverReceived() {
    if (!IsConnected() || endReached_) return false;
    // The handler may drop the owner's reference while it reads.
    std::shared_ptr<ISocketEventHandler> handler = handler_;
    const bool left =
        recvQueue_.ReadReady([&handler](const uint8_t* data, uint64_t length) { return handler->OnData(data, length); });
    if (recvQueue_.endReached()) {
        endReached_ = true;
        return false;
    }
    return left;
}

// ---- Receive-messages thread ----

void DeliveryCursor::Close() {
    if (service.attached()) {
        service.Commit();
        service.Close();
    }
    if (acks.attached()) {
        acks.Commit();
        acks.Close();
    }
    recv.Close();
    socket = nullptr;
}

void Socket::OpenCursor(DeliveryCursor& cursor) {
    if (cursor.socket != this) {
        cursor.Close();
        cursor.socket = this;
    }
    // Writers open lazily: a cursor may name this socket before it wrote.
    if (!cursor.service.attached()) cursor.service.Open(serviceRing_);
    if (!cursor.acks.attached()) cursor.acks.Open(ackRing_);
}

RecvQueue::Writer& Socket::OpenRecvWriter(DeliveryCursor& cursor) {
    if (!cursor.recv.open()) cursor.recv = RecvQueue::Writer(recvQueue_);
    return cursor.recv;
}

Memory::ArenaSpan Socket::AllocPacketCopy(uint64_t length) {
    Memory::Arena::Ptr piece = packetArena_.Allocate(length == 0 ? 1 : length);
    // A piece's reference must be counted before any other thread may drop it.
    packetArena_.FlushBatch();
    if (piece.empty()) return Memory::ArenaSpan();
    uint8_t* data = piece.get();
    return Memory::ArenaSpan(data, length, std::move(piece));
}

bool Socket::CopyDatagram(const uint8_t* data, uint64_t length, uint8_t*& out, Memory::Arena*& arena) {
    Memory::ArenaSpan copy = AllocPacketCopy(length);
    if (copy.empty()) return false;
    std::memcpy(copy.data, data, length);
    out = copy.data;
    arena = copy.owner.arena();
    copy.owner.Forget();  // the ring item holds the reference now
    return true;
}

void Socket::PushService(DeliveryCursor& cursor, const SockAddr& source, uint8_t* data, Memory::Arena* arena,
                         uint32_t length) {
    ServiceIncomingPacket item{data, arena, length, source};
    if (!cursor.service.Append(item)) {
        ReleaseArenaCopy<ServiceIncomingPacket>()(item);
        serviceDropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void Socket::AcceptDatagram(DeliveryCursor& cursor, const SockAddr& source, Memory::ArenaSpan&& copy) {
    if (copy.empty()) return;
    OpenCursor(cursor);
    Memory::Arena* arena = copy.owner.arena();
    if (arena == nullptr) return;  // only arena pieces can travel in a ring
    uint8_t* data = copy.data;
    const uint32_t length = static_cast<uint32_t>(copy.length);
    copy.owner.Forget();
    PushService(cursor, source, data, arena, length);
}

void Socket::Deliver(DeliveryCursor& cursor, const PacketView& packet, int64_t now) {
    if (packet.length < kHeaderSize) return;
    OpenCursor(cursor);
    const PktType kind = static_cast<PktType>(packet.data[0]);
    uint8_t* data = nullptr;
    Memory::Arena* arena = nullptr;
    switch (kind) {
        case PktType::Ack:
        case PktType::AckBitmap:
        case PktType::LossList:
        case PktType::AckCoded:
        case PktType::LossListEnd:
        case PktType::Reset: {
            const uint64_t length = kind == PktType::Reset ? kHeaderSize : packet.length;
            if (!CopyDatagram(packet.data, length, data, arena)) {
                ackDropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            AckIncomingPacket item{data, arena, static_cast<uint32_t>(length), now};
            if (!cursor.acks.Append(item)) {
                ReleaseArenaCopy<AckIncomingPacket>()(item);
                ackDropped_.fetch_add(1, std::memory_order_relaxed);
            }
            if (kind != PktType::Reset) return;
            [[fallthrough]];
        }
        case PktType::Syn:
        case PktType::SynAck:
            if (!CopyDatagram(packet.data, packet.length, data, arena)) {
                serviceDropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            PushService(cursor, *packet.source, data, arena, static_cast<uint32_t>(packet.length));
            // The first SYN-ACK sets where the peer's numbering starts.
            if (kind == PktType::SynAck && !IsListening()) OpenRecvWriter(cursor).SetInitialSequence(packet.data);
            return;
        case PktType::Data:
            OpenRecvWriter(cursor).StoreData(packet.data, packet.length);
            return;
        case PktType::Fin:
            OpenRecvWriter(cursor).StoreEnd(packet.data);
            return;
        default:
            return;
    }
}

// ---- Owner thread ----

void Socket::ProcessServiceQueue(int64_t now) {
    ServiceRing::ReadView view(serviceRing_);
    const uint64_t n = std::min<uint64_t>(view.size(), kServiceBatch);
    for (uint64_t i = 0; i < n; ++i) HandleControl(view[i], now);
    view.Consume(n);
}

void Socket::HandleControl(const ServiceIncomingPacket& packet, int64_t) {
    if (packet.length < kHeaderSize) return;
    if (state_ == State::Listen) {
        HandleListening(packet);
        return;
    }
    const PacketHeader header = PacketHeader::Read(packet.data);
    switch (header.kind()) {
        case PktType::SynAck:
            if (state_ == State::SynSent) HandleSynAck(packet);
            return;
        case PktType::Syn:
            // A repeated SYN of the connection being accepted.
            if (state_ == State::SynAcked) return;
            if (context_) context_->SendReset(packet.source, header.connectionId);
            return;
        case PktType::Reset: {
            SetState(State::Disconnected);
            std::shared_ptr<ISocketEventHandler> handler = handler_;
            handler->OnError(kErrorConnectionReset, kConnectionResetText);
            return;
        }
        default:
            if (context_) context_->SendReset(packet.source, header.connectionId);
            return;
    }
}

void Socket::HandleSynAck(const ServiceIncomingPacket& packet) {
    const PacketHeader header = PacketHeader::Read(packet.data);
    const uint16_t size = NegotiatePacketSize(header.fieldC, config_.packetSize);
    if (size != config_.packetSize) {
        config_.packetSize = size;
        sendQueue_.SetPacketSize(size);
        recvQueue_.SetPacketSize(size);
    }
    // The answering SYN-ACK carries no port list.
    QueueHandshake(uint8_t(PktType::SynAck), false);
    if (context_) context_->RequestDispatchWake();
    SetState(State::Connected);
}

void Socket::HandleListening(const ServiceIncomingPacket& packet) {
    const PacketHeader header = PacketHeader::Read(packet.data);
    if (header.kind() == PktType::Reset) return;
    if (header.kind() == PktType::SynAck) return;
    if (header.kind() != PktType::Syn) {
        if (context_) context_->SendReset(packet.source, header.connectionId);
        return;
    }
    if (!context_) return;
    SocketConfig accepted = config_;
    accepted.packetSize = NegotiatePacketSize(header.fieldC, config_.packetSize);
    const uint64_t listLength = std::min<uint64_t>(header.fieldD, packet.length - kHeaderSize);
    std::shared_ptr<Socket> socket = context_->CreateAcceptedSocket(packet.source, header.connectionId, accepted,
                                                                    packet.data + kHeaderSize, listLength);
    if (!socket) return;
    socket->SetState(State::SynAcked);
    socket->QueueHandshake(uint8_t(PktType::SynAck), true);
    context_->RequestDispatchWake();
    std::shared_ptr<ISocketEventHandler> handler = handler_;
    handler->OnAccept(socket);
    context_->AddSocket(socket);
}

void Socket::TimerStep(int64_t now) {
    if (sendQueue_.FlushNagle(now, false) && context_) context_->RequestDispatchWake();
}

void Socket::CheckRoom() {
    // Room means the queue is below nine tenths of its limit.
    if (!pendingCanWrite_ || !IsConnected() || sendQueue_.FillRatio() >= 0.9) return;
    pendingCanWrite_ = false;
    handler_->OnCanWrite();
}

void Socket::ForceDisconnect() {
    SetState(State::Disconnected);
    // The handler may release the socket's last owner reference; the list
    // still holds one until the next publication.
    std::shared_ptr<ISocketEventHandler> handler = handler_;
    handler->OnError(kErrorContextRemoved, kContextRemovedText);
}

void Socket::Tick() { sendQueue_.ShrinkWhenIdle(); }

std::string Socket::GetStatusText() {
    std::ostringstream out;
    recvQueue_.PrintStats(out);
    sendQueue_.PrintStats(out);
    return out.str();
}

void Socket::EnableStatistics() {
    if (context_) context_->AddStatisticsSocket(this);
    statistics_.store(true, std::memory_order_release);
}

}  // namespace Utp3
