#include "net/RelayCrossThreadSocket.h"

#include <cstring>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace RelayServer {

namespace {

constexpr uint32_t kCrossThreadWarnLog = 0x20000001;

}  // namespace

CrossThreadSocket::CrossThreadSocket(IncomingConnection* requester, const PeerID& requesterId, uint32_t number)
    : Socket(requester, requesterId, number), handleA_(requester->MakeHandle()) {}

void CrossThreadSocket::SetPeer(IncomingConnection* target, const PeerID& targetId) {
    Socket::SetPeer(target, targetId);
    handleB_ = target->MakeHandle();
}

// The queues release what is still in them; a sender held for them reads again.
CrossThreadSocket::~CrossThreadSocket() {
    if (holdingForA_.load()) ReleaseSender(handleB_);
    if (holdingForB_.load()) ReleaseSender(handleA_);
}

void CrossThreadSocket::ReleaseSender(const IncomingConnection::Handle& sender) {
    if (sender.pool->IsNetworkThread()) {
        if (!sender.alive.expired()) sender.connection->ReleaseSource();
        return;
    }
    sender.pool->QueueNT([sender] {
        if (!sender.alive.expired()) sender.connection->ReleaseSource();
    });
}

void CrossThreadSocket::ConnectOnTarget(IncomingConnection* target, const std::shared_ptr<CrossThreadSocket>& socket) {
    const Relay::ConnectionID id{socket->a_.peerId, socket->number()};
    target->InsertSocket(id, socket);
    if (target->state() >= DataPipe::kError)
        socket->OnCloseHeader(target, Relay::MakeControlHeader(id, Relay::Command::CLOSE));
}

void CrossThreadSocket::OnHeader(IncomingConnection* from, Relay::PacketHeader& header) {
    if (header.command == static_cast<uint8_t>(Relay::Command::DATA)) {
        TakeTemplate(from, header);
        return;
    }
    header.peer = SourceOf(from).peerId;
    header.length = Relay::kHeaderSize;
    uint8_t bytes[Relay::kHeaderSize];
    Relay::WriteHeader(header, bytes);
    const std::span<const uint8_t> pieces[] = {std::span<const uint8_t>(bytes, sizeof(bytes))};
    Enqueue(from, pieces);
}

void CrossThreadSocket::OnData(IncomingConnection* from, std::span<const uint8_t> bytes) {
    Side& destination = DestinationOf(from);
    if (!destination.templateValid || bytes.empty() || failed_.load(std::memory_order_acquire)) return;
    const uint32_t length = static_cast<uint32_t>(bytes.size() + Relay::kHeaderSize);
    uint8_t* field = destination.dataTemplate.data();
    ByteOrder::StoreBE32(field, length);
    const std::span<const uint8_t> pieces[] = {std::span<const uint8_t>(field, Relay::kHeaderSize), bytes};
    Enqueue(from, pieces);
}

void CrossThreadSocket::OnDataBuffer(IncomingConnection* from, Memory::ArenaSpan&& buffer) {
    Side& destination = DestinationOf(from);
    if (!destination.templateValid || buffer.length == 0 || failed_.load(std::memory_order_acquire)) return;
    const uint32_t length = static_cast<uint32_t>(buffer.length + Relay::kHeaderSize);
    uint8_t* field = destination.dataTemplate.data();
    ByteOrder::StoreBE32(field, length);
    const std::span<const uint8_t> pieces[] = {std::span<const uint8_t>(field, Relay::kHeaderSize)};
    Enqueue(from, pieces, &buffer);
}

bool CrossThreadSocket::Enqueue(IncomingConnection* from, std::span<const std::span<const uint8_t>> pieces,
                                Memory::ArenaSpan* tail) {
    Side& destination = DestinationOf(from);
    // Every buffer first: a header never goes without its data.
    std::vector<Memory::ArenaSpan> buffers;
    buffers.reserve(pieces.size());
    for (std::span<const uint8_t> piece : pieces) {
        Memory::ArenaSpan buffer = from->owner()->AllocOutgoing(piece.size());
        if (buffer.empty()) {
            buffers.clear();
            if (!failed_.exchange(true, std::memory_order_acq_rel)) FailStream(from);
            return false;
        }
        std::memcpy(buffer.data, piece.data(), piece.size());
        buffers.push_back(std::move(buffer));
    }
    if (tail != nullptr) buffers.push_back(std::move(*tail));
    uint64_t bytes = 0;
    {
        OverflowPacketQueue::Writer writer(QueueOf(destination));
        for (Memory::ArenaSpan& buffer : buffers) {
            bytes += buffer.length;
            writer.Push(nullptr, std::move(buffer));
        }
    }
    // A destination thread that falls behind holds the sender.
    if (QueuedOf(destination).fetch_add(bytes, std::memory_order_acq_rel) + bytes > IncomingConnection::kHighWater &&
        !HoldingFor(destination).exchange(true, std::memory_order_acq_rel))
        from->HoldSource();
    if (destination.connection != nullptr && !PendingOf(destination).exchange(true, std::memory_order_seq_cst)) {
        std::shared_ptr<CrossThreadSocket> self = shared_from_this();
        Side* side = &destination;
        destination.connection->RunOnNetworkThread([self, side] { self->RunWriteTask(*side); });
    }
    return true;
}

void CrossThreadSocket::RunWriteTask(Side& destination) {
    // Cleared first: what is queued from now on gets a task of its own.
    PendingOf(destination).store(false, std::memory_order_seq_cst);
    // The flag's store before the queue's read: a producer that still saw
    // the flag set has its entries in this run.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    IncomingConnection* connection = destination.connection;
    const bool open = connection != nullptr && connection->state() <= DataPipe::kEstablished;
    uint64_t taken = 0;
    {
        OverflowPacketQueue::Reader reader(QueueOf(destination));
        OverflowPacketQueue::Entry entry;
        while (reader.Take(entry)) {
            taken += entry.span.length;
            if (open) connection->WriteSpan(std::move(entry.span));
            entry.span.Reset();
        }
    }
    QueuedOf(destination).fetch_sub(taken, std::memory_order_acq_rel);
    if (HoldingFor(destination).exchange(false, std::memory_order_acq_rel)) ReleaseSender(SenderTo(destination));
    if (open) connection->AfterForwardFrom(&destination == &a_ ? handleB_ : handleA_);
}

void CrossThreadSocket::FailStream(IncomingConnection* from) {
    const Relay::ConnectionID id{DestinationOf(from).peerId, number()};
    LogPrintMasked(kCrossThreadWarnLog, "RelayServer: RC=%p stream %s closed: %s", from, id.ToHexString().c_str(),
                   DataPipeError(SE_NOT_ENOUGH_MEMORY).ToString().c_str());
    const Relay::PacketHeader close = Relay::MakeControlHeader(id, Relay::Command::CLOSE);
    from->WriteHeader(close);
    OnCloseHeader(from, close);
}

void CrossThreadSocket::OnCloseHeader(IncomingConnection* from, const Relay::PacketHeader& header) {
    const Relay::ConnectionID fromId = header.GetConnectionID();
    Relay::PacketHeader forwarded = header;
    OnHeader(from, forwarded);
    from->DetachSocket(fromId, this);
    IncomingConnection* other = DestinationOf(from).connection;
    if (other == nullptr) {
        from->EraseDetaching(this);
        return;
    }
    std::shared_ptr<CrossThreadSocket> self = shared_from_this();
    const Relay::ConnectionID otherId = forwarded.GetConnectionID();
    other->RunOnNetworkThread([self, other, from, otherId] {
        other->DropSocket(otherId, self.get());
        from->RunOnNetworkThread([self, from] { from->EraseDetaching(self.get()); });
    });
}

}  // namespace RelayServer
