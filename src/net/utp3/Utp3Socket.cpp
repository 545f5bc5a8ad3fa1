#include "net/utp3/Utp3Socket.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/Utp3Log.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"

namespace Utp3 {

namespace {

// The context's clock; 0 for a socket without a context or handler.
int64_t SocketContextNow(const Context* context) {
    ICtxEventHandler* handler = context ? context->EventHandler() : nullptr;
    return handler ? handler->Now() : 0;
}

WakeChannel SocketAckWake(Context* context) { return context ? context->GetAckSignal().Handle() : WakeChannel{}; }
WakeChannel SocketDispatchWake(Context* context) {
    return context ? context->GetDispatchSignal().Handle() : WakeChannel{};
}

}  // namespace

Socket::Socket(SocketConfig config, const ContextConfig& contextConfig, const SockAddr& peer, uint16_t connectionId,
               Context* context, std::vector<uint16_t> peerPorts)
    : config_(config),
      contextConfig_(contextConfig),
      peer_(peer),
      connectionId_(connectionId),
      context_(context),
      peerPorts_(std::move(peerPorts)),
      handler_(std::make_shared<DummyEventHandler>()),
      state_(&SocketStates().disconnected),
      rttMs_(static_cast<uint32_t>(contextConfig.maxExpectedRttUs / 10000)),
      packetArena_("utp3/packets", context ? context->Arena() : nullptr, kPacketArenaBlock),
      serviceRing_(config.initialRecvBufPkts, uint64_t(config.maxRecvBufPkts) + 1,
                   context ? context->Arena() : nullptr),
      ackRing_(config.initialRecvBufPkts, uint64_t(config.maxRecvBufPkts) + 1, context ? context->Arena() : nullptr),
      recvQueue_(config_, context ? context->Arena() : nullptr),
      rateControl_(&rttMs_, config_, contextConfig_),
      sendQueue_(config_, contextConfig_, connectionId_, &delay_, &rateControl_, SocketContextNow(context),
                 context ? context->Arena() : nullptr),
      ackSendQueue_(config_, context ? context->Arena() : nullptr, SocketDispatchWake(context)),
      bitmap_(config_, SocketAckWake(context)) {
    if (contextConfig.maxSendThreads > kMaxSendThreads) throw std::runtime_error("that many threads not supported");
    // The rings send through the context's send threads; a socket without a
    // context has none.
    if (context_ == nullptr) return;
    for (uint32_t k = 0; k < contextConfig.maxSendThreads; ++k)
        rings_.push_back(std::make_unique<SendThreadRing>(config_, contextConfig_, peer_, context_->GetSendThreadSignal(k),
                                                          context_->Arena()));
    for (uint32_t k = 1; k < rings_.size() && !peerPorts_.empty(); ++k)
        rings_[k]->SetPort(peerPorts_[k % peerPorts_.size()]);
}

Socket::~Socket() = default;

int64_t Socket::Now() const { return SocketContextNow(context_); }

void Socket::SetEventHandler(std::shared_ptr<ISocketEventHandler> handler) {
    handler_ = handler ? std::move(handler) : std::make_shared<DummyEventHandler>();
}

void Socket::SetName(const std::string& text) {
    name_ = text + ":" + std::to_string(connectionId_);
    sendQueue_.SetName(name_);
    for (auto& ring : rings_) ring->SetLabel(name_);
}

void Socket::Enter(const SocketState* next) {
    if (next == state_) return;
    state_ = next;
    const bool connected = next == &SocketStates().connected;
    connected_.store(connected, std::memory_order_release);
    if (!connected) return;
    connectedOnce_.store(true, std::memory_order_release);
    // This is the writable notice a pending write waited for.
    wantWritable_ = false;
    Handler()->OnWritable();
}

void Socket::Listen() {
    listening_.store(true, std::memory_order_release);
    state_ = &SocketStates().listen;
}

void Socket::Connect() { Enter(state_->Connect(peer_, *this)); }

uint64_t Socket::Write(const uint8_t* data, uint64_t length) {
    uint64_t written = 0;
    Enter(state_->Write(*this, data, length, &written, Now()));
    WakeSendPath();
    return written;
}

void Socket::Close() { Enter(state_->Close(*this)); }

bool Socket::HasQueuedData() { return state_ == &SocketStates().connected && !sendQueue_.IsEmpty(); }

void Socket::SendReset(const SockAddr& to, uint16_t connectionId) {
    if (context_) context_->SendReset(to, connectionId);
}

void Socket::WakeSendPath() {
    if (context_) context_->RequestDispatchWake();
}

void Socket::FlushForced() { sendQueue_.FlushNagle(Now(), true); }

void Socket::SendFin() {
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
    WakeSendPath();
}

void Socket::QueueSyn() { QueueHandshake(uint8_t(PktType::Syn), connectionId_, true); }

void Socket::QueueSynAck(uint16_t connectionId, bool withPortList) {
    QueueHandshake(uint8_t(PktType::SynAck), connectionId, withPortList);
}

void Socket::QueueHandshake(uint8_t type, uint16_t connectionId, bool withPortList) {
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
    sendQueue_.QueuePacket([&](uint32_t& nextSeq, uint8_t* buffer) {
        PacketHeader header;
        header.type = type;
        header.connectionId = connectionId;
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

uint64_t Socket::QueueData(const uint8_t* data, uint64_t length, int64_t now) {
    return sendQueue_.Write(data, length, now);
}

void Socket::AcceptedConnection(const PacketHeader& syn, int64_t now) {
    {
        // No receive thread has the socket yet: its list does not hold it.
        IncomingPacketBitmap::Writer first(bitmap_, now);
        first.AcceptSynAck(syn.sequence);
    }
    QueueSynAck(syn.connectionId, true);
    WakeSendPath();
    // The answer is outstanding: the timer runs from the next check.
    timer_.NoteActivity(1, 1);
}

void Socket::SetPacketSize(uint16_t size) {
    if (size == config_.packetSize) return;
    config_.packetSize = size;
    sendQueue_.SetPacketSize(size);
    recvQueue_.SetPacketSize(size);
}

void Socket::SetRemotePorts(const uint8_t* list, uint64_t length) {
    PortListResult ports = DecodePeerPortList(list, length, peer_.port());
    if (ports.mismatch) Log(PortMismatchText(peer_.port(), ports));
    if (ports.ports.empty()) return;
    peerPorts_ = std::move(ports.ports);
    // Ring 0 keeps the peer's source port.
    for (uint32_t k = 1; k < rings_.size(); ++k) rings_[k]->SetPort(peerPorts_[k % peerPorts_.size()]);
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
    bitmap = IncomingPacketBitmap::Writer();  // commits what it marked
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

bool Socket::PushService(DeliveryCursor& cursor, const SockAddr& source, uint8_t* data, Memory::Arena* arena,
                         uint32_t length) {
    ServiceIncomingPacket item{data, arena, length, source};
    if (cursor.service.Append(item)) return true;
    ReleaseArenaCopy<ServiceIncomingPacket>()(item);
    serviceDropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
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
    if (!cursor.bitmap.open()) cursor.bitmap = IncomingPacketBitmap::Writer(bitmap_, now);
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
            // A reset tells the send side by a fixed packet that it need
            // wait for no acknowledgement.
            static constexpr uint8_t kFixedReset[kHeaderSize] = {uint8_t(PktType::Reset)};
            const bool reset = kind == PktType::Reset;
            const uint64_t length = reset ? kHeaderSize : packet.length;
            if (!CopyDatagram(reset ? kFixedReset : packet.data, length, data, arena)) {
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
            if (!PushService(cursor, *packet.source, data, arena, static_cast<uint32_t>(packet.length))) return;
            // The first SYN-ACK sets where the peer's numbering starts.
            if (kind == PktType::SynAck && !IsListening()) {
                cursor.bitmap.AcceptSynAck(PacketHeader::Read(packet.data).sequence);
                OpenRecvWriter(cursor).SetInitialSequence(packet.data);
            }
            return;
        case PktType::Data:
        case PktType::Fin: {
            const PacketHeader header = PacketHeader::Read(packet.data);
            RecvQueue::Writer& writer = OpenRecvWriter(cursor);
            const bool stored =
                kind == PktType::Data ? writer.StoreData(packet.data, packet.length) : writer.StoreEnd(packet.data);
            if (stored)
                cursor.bitmap.Stored(header.sequence, header.rateSample());
            else
                cursor.bitmap.Refused(header.rateSample());
            return;
        }
        default:
            return;
    }
}

// ---- Owner thread: the service pass ----

bool Socket::ReadData() {
    const uint64_t payload = PayloadSize();
    const uint64_t budget = payload == 0 ? 0 : config_.maxRecvBytes / payload;
    const uint64_t blocks = budget / RecvQueue::kBlockSlots + 1;
    // The handler may drop the owner's reference while it reads.
    std::shared_ptr<ISocketEventHandler> handler = handler_;
    const bool more = recvQueue_.ReadReady(
        [&handler](const uint8_t* data, uint64_t length) { return handler->OnData(data, length); }, blocks);
    if (recvQueue_.endReached() && !remoteFin_) {
        remoteFin_ = true;
        Enter(state_->OnRemoteFin(peer_, *this));
    }
    return more && !remoteFin_;
}

void Socket::ProcessServiceQueue(int64_t now) {
    ServiceIncomingPacket batch[kServiceBatch];
    uint64_t n = 0;
    {
        ServiceRing::ReadView view(serviceRing_);
        n = std::min<uint64_t>(view.size(), kServiceBatch);
        for (uint64_t i = 0; i < n; ++i) {
            batch[i] = view[i];
            view[i].arena = nullptr;  // the batch holds the copy's reference now
        }
        view.Consume(n);
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (batch[i].length >= kHeaderSize) Enter(state_->OnPacket(batch[i].source, now, *this, batch[i]));
        ReleaseArenaCopy<ServiceIncomingPacket>()(batch[i]);
    }
}

void Socket::CheckTimeouts(int64_t now) {
    if (sendQueue_.FlushNagle(now, false)) WakeSendPath();
    if (!timer_.Poll(uint64_t(state_->TimeoutBackoff()), now)) return;
    TimedOut(int(timer_.BackoffCount()));
    sendQueue_.SetTimedOut();
    // The dispatch thread sleeps while nothing can be sent; after a time-out
    // nothing else may ever come to wake it.
    WakeSendPath();
}

void Socket::TimedOut(int count) { Enter(state_->OnTimeout(count, *this)); }

void Socket::CheckWritable() {
    if (!wantWritable_ || sendQueue_.FillRatio() >= 0.9) return;
    wantWritable_ = false;
    Handler()->OnWritable();
}

void Socket::ContextRemoved() {
    Enter(&SocketStates().disconnected);
    Handler()->OnError(kErrorContextRemoved, kContextRemovedText);
    // An owner may hold the socket beyond the context's life: from now on
    // nothing it does with the socket reaches the context.
    context_ = nullptr;
}

void Socket::TrimMemory() { sendQueue_.ShrinkWhenIdle(); }

std::string Socket::GetStatusText() {
    std::ostringstream out;
    const bool received = recvQueue_.PrintStats(out);
    const auto before = out.tellp();
    sendQueue_.PrintStats(out);
    if (!received && out.tellp() == before) return std::string();
    ackSendQueue_.PrintStats(out);
    bitmap_.PrintStats(out);
    ackRing_.PrintStats(out);
    const uint64_t noq = noq_.exchange(0, std::memory_order_relaxed);
    const uint64_t nopkt = nopkt_.exchange(0, std::memory_order_relaxed);
    const uint64_t urun = urun_.exchange(0, std::memory_order_relaxed);
    out << " dq={ maxsz=" << maxsz_.exchange(0, std::memory_order_relaxed);
    if (noq != 0) out << " noq=" << noq;
    if (nopkt != 0) out << " nopkt=" << nopkt;
    out << " runs=" << runs_.exchange(0, std::memory_order_relaxed) << " }";
    if (urun != 0) out << " urun=" << urun;
    std::string text = name_.empty() ? out.str() : name_ + ": " + out.str();
    if (StatisticsEnabled()) {
        std::lock_guard<std::mutex> lock(statisticsMutex_);
        lastStatistics_ = text;
    }
    return text;
}

std::string Socket::TakeStatisticsText() {
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    return std::exchange(lastStatistics_, std::string());
}

void Socket::EnableStatistics() {
    if (context_) context_->AddStatisticsSocket(this);
    statistics_.store(true, std::memory_order_release);
}

// ---- Acknowledgement thread ----

int64_t Socket::GenerateAcks(int64_t now) {
    // Publishes what the step wrote when it goes.
    SendAckQueue::Writer writer(ackSendQueue_);
    auto send = [&](uint8_t type, UserData first, UserData second, uint32_t ackField, uint32_t sequenceField) {
        writer.AddPacket(type, first.data, first.length, second.data, second.length, ackField, sequenceField,
                         connectionId_);
    };
    const int64_t interval = int64_t(rttMs_.load(std::memory_order_relaxed)) * 1000;
    return bitmap_.GenerateAcks(now, interval, send);
}

// ---- Dispatch thread ----

bool Socket::DispatchStep(int64_t now, const ActiveSendThreads& active) {
    for (auto& ring : rings_) ring->ReleaseSent();
    const uint64_t removedBefore = sendQueue_.removedEntries();
    const uint64_t acks = ProcessIncomingAcks(
        ackRing_, [&](AckIncomingPacket& item) { sendQueue_.ProcessAck(item.data, item.length, now); });
    if (acks != 0) {
        sendQueue_.RemoveAcked();
        const uint32_t average = delay_.averageMs.load(std::memory_order_relaxed);
        if (average != 0) rttMs_.store(average, std::memory_order_relaxed);
        // Acknowledgements restart the time-out when they free entries, or
        // while nothing sent waits for one (the peer's window holds the rest
        // back). Repeats of the same state would otherwise keep it off for
        // good, and the packets lost at the tail, which no report names,
        // would never go out again.
        if (sendQueue_.removedEntries() != removedBefore || !sendQueue_.AwaitsAcknowledgement())
            timer_.RequestRestart();
    }
    if (rings_.empty()) return false;

    // Acknowledgements first, through the first active lane: a socket that
    // also sends data must not hold back what the peer waits for.
    bool acksSent = false;
    {
        SendAckQueue::Ready ready(ackSendQueue_);
        uint64_t unlimited = ~uint64_t(0);
        if (ready.held()) acksSent = rings_[active.active() ? active.activeThread(0) : 0]->QueueAcks(ready, unlimited);
    }

    SendBudget budget;
    const SendQueue::Prepared prepared = sendQueue_.PrepareSend(now, budget, batch_);
    uint64_t sent = 0;
    if (batch_.held()) {
        const uint64_t allowed = batch_.allowed;
        if (allowed > maxsz_.load(std::memory_order_relaxed)) maxsz_.store(allowed, std::memory_order_relaxed);
        bool stopped = false;
        bool lanesFull = false;
        sent = SendPrepared(batch_, active, stopped, lanesFull);
        sendQueue_.AfterSend(budget, !stopped, now);
        if (stopped && sent < allowed) {
            urun_.fetch_add(allowed - sent, std::memory_order_relaxed);
            (lanesFull ? noq_ : nopkt_).fetch_add(1, std::memory_order_relaxed);
        }
    }
    runs_.fetch_add(1, std::memory_order_relaxed);
    timer_.NoteActivity(sent, prepared.entries);
    // Packets still queued (unsent, paced or awaiting their acknowledgement)
    // keep the dispatch thread polling: incoming acknowledgements wake no one,
    // and a pass the rate controller gave nothing would otherwise be the last.
    return sent != 0 || acksSent || !sendQueue_.IsEmpty();
}

uint64_t Socket::SendPrepared(SendBatch& batch, const ActiveSendThreads& active, bool& stopped, bool& lanesFull) {
    const uint32_t lanes = std::clamp<uint32_t>(active.active(), 1, uint32_t(rings_.size()));
    std::optional<SendThreadRing::Filler> fillers[kMaxSendThreads];
    const uint32_t start = laneStart_++ % lanes;
    const uint64_t share = batch.allowed / lanes + 1;
    uint32_t lane = 0;       // position in the rotation
    uint64_t laneTaken = 0;  // packets the current lane took
    uint32_t full = 0;       // lanes left behind full
    uint64_t sent = 0;
    bool inNewRun = false;
    uint32_t lastNew = 0;
    uint32_t lastResent = 0;
    bool resent = false;

    // Writes one packet into the current lane; false once no lane takes it.
    auto sendOne = [&](OutgoingPacket& packet) {
        PacketHeader header = PacketHeader::Read(packet.buffer);
        const uint64_t length = DatagramLength(header);
        uint32_t thread = 0;
        while (true) {
            if (lane >= lanes) return false;
            thread = active.active() ? active.activeThread((start + lane) % lanes) : 0;
            std::optional<SendThreadRing::Filler>& filler = fillers[thread];
            if (!filler) filler.emplace(*rings_[thread]);
            if (laneTaken < share && filler->Room() != 0 &&
                filler->AddShared(packet.buffer, length, packet.bufferArena))
                break;
            if (filler->Room() == 0) ++full;
            ++lane;
            laneTaken = 0;
        }
        ++laneTaken;
        // Every send carries the current rate interval, or resends would feed
        // no interval's measurement. The send thread sees this copy only once
        // the filler publishes, and no earlier copy waits (copyQueued).
        if (header.kind() == PktType::Data || header.kind() == PktType::Fin) {
            header.setRateSample(batch.interval);
            std::memcpy(packet.buffer + 10, reinterpret_cast<const uint8_t*>(&header) + 10, 4);
        }
        packet.lane = uint8_t(thread);
        packet.laneTicket = uint32_t(fillers[thread]->Ticket());
        packet.flags = uint8_t((packet.flags & ~OutgoingPacket::kReportedMissing) | OutgoingPacket::kInFlight);
        packet.sendTime = batch.nowMs;
        if (packet.timesSent < 0xff) ++packet.timesSent;
        if (packet.timesSent == 1)
            ++sendQueue_.batchFirst;
        else if (packet.timesSent == 2)
            ++sendQueue_.batchSecond;
        else
            ++sendQueue_.batchOther;
        ++sent;
        return true;
    };
    auto sendable = [](const OutgoingPacket& p) {
        return (p.flags & (OutgoingPacket::kAcked | OutgoingPacket::kInFlight)) == 0;
    };
    // A packet whose last copy still waits in its lane is not sent again
    // until that copy has left: the copy goes out anyway, a second one would
    // only repeat it, and its rate tag could not be rewritten while a send
    // thread reads the bytes. So at most one copy waits, and its lane's
    // ticket covers it.
    auto copyQueued = [this](const OutgoingPacket& p) {
        return p.timesSent != 0 && int32_t(uint32_t(rings_[p.lane]->sentCount()) - p.laneTicket) < 0;
    };

    bool room = true;
    // Earlier packets the peer has not confirmed, from the head.
    for (uint64_t i = 0; room && i < batch.resendCount && sent < batch.allowed; ++i) {
        OutgoingPacket& packet = batch.resendRun[i];
        if (!sendable(packet) || copyQueued(packet)) continue;
        if (!(room = sendOne(packet))) break;
        lastResent = packet.seq;
        resent = true;
    }
    if (resent) sendQueue_.history().PopThrough(lastResent);
    // Then packets not sent yet.
    for (uint64_t i = batch.sendPosition; room && i < batch.entries() && sent < batch.allowed; ++i) {
        OutgoingPacket& packet = batch.At(i);
        if (SeqAfter(packet.seq, batch.sequenceLimit)) break;
        if (!sendable(packet) || copyQueued(packet)) {
            if (inNewRun) sendQueue_.history().Push(lastNew, int64_t(batch.nowMs));
            inNewRun = false;
            continue;
        }
        const bool wasNew = packet.timesSent == 0;
        if (!(room = sendOne(packet))) break;
        if (wasNew) {
            lastNew = packet.seq;
            inNewRun = true;
        }
    }
    if (inNewRun) sendQueue_.history().Push(lastNew, int64_t(batch.nowMs));
    if (batch.nextRetransmitCheck != SendBatch::kNoCheck) sendQueue_.LowerRetransmitCheck(batch.nextRetransmitCheck);
    batch.Release();
    for (auto& filler : fillers)
        if (filler) filler->Publish();
    stopped = !room;
    lanesFull = full >= lanes;
    return sent;
}

}  // namespace Utp3
