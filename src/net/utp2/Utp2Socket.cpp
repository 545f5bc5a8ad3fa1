/*
 * Runs one connection from handshake to teardown as a state machine. Written bytes are cut into
 * numbered packets in sendQueue_; a paced send step moves them to inFlight_, where an
 * acknowledgement frees them and a loss report or time-out returns them to the queue in sequence
 * order. Arriving data goes straight to the reader when it is next in line; otherwise it waits in
 * unordered_, with a bit in the received_ ring from which loss reports are built. ackNr_ is the
 * last number taken in order, seqNr_ the next one to assign. Callbacks can close the socket
 * midway, so the code checks state_ again after those that could invalidate what it does next.
 */
#include "net/utp2/Utp2Socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "net/utp2/ConstCongestion.h"
#include "net/utp2/CubicCongestion.h"
#include "net/utp2/Utp2Context.h"
#include "util/codec/ByteOrder.h"

namespace {

constexpr uint16_t kUtp2MtuFloor = 576;
constexpr uint64_t kUtp2MtuDiscoverDelayMs = 1800000;
constexpr uint64_t kUtp2PacingPeriodUs = 1000;
constexpr uint32_t kUtp2MaxPacingAllowance = 200;
constexpr uint64_t kUtp2LateStepUs = 10001;
// Upper limit for the first round-trip value on the accepting side, 150 ms.
constexpr uint64_t kUtp2SynRecvMaxRttUs = 150000;
constexpr uint32_t kUtp2ManyUnordered = 255;
// As an unsigned number this is 4294966296, so the sequence wraps to 0 after 1000 numbers.
constexpr uint32_t kUtp2StartLowSeq = static_cast<uint32_t>(-1000);
constexpr size_t kUtp2MaxWriteBuffers = 1024;
// A full socket becomes writable again below 70 % of its send buffer; the gap to 100 % keeps it
// from switching back and forth with each packet.
constexpr double kUtp2WritableShare = 0.7;
constexpr size_t kUtp2PooledPackets = 256;

}  // namespace

UTP2Socket::UTP2Socket(struct_utp2_context* ctx)
    : ctx_(ctx), optRcvbuf_(ctx->opt_rcvbuf), optSndbuf_(ctx->opt_sndbuf) {
    // Just the value 1 selects the constant-rate controller; 2 and 3 both get the cubic one.
    if (ctx->congestion == UTP2_CONGESTION_CONST) {
        controller_ = std::make_unique<ConstCongestion>();
    } else {
        // The controller reads time through the socket. Capturing this is sound because the socket
        // owns the controller.
        controller_ = std::make_unique<CubicCongestion>([this] { return NowUs(); });
    }
    // The rates are set before the packet size, so they are divided by the
    // controller's default size.
    controller_->SetMaxRate(ctx->maxRate);
    controller_->SetInitialRate(ctx->initialRate);
    controller_->SetRttCorrection(ctx->rttCorrection);
    controller_->SetMinRate(ctx->minRate);
    controller_->SetMaxLoss(ctx->maxLoss);
    // One bit for each number in the receive window, 64 to a word, all clear.
    received_.assign(kWindowPackets / 64, 0);
}

UTP2Socket::~UTP2Socket() {
    Log(UTP2_OPT_LOG_NORMAL, "~UTP2Socket sent:%u/%llu recv:%u/%llu lost:%u", stats_.packets_sent,
        static_cast<unsigned long long>(stats_.bytes_sent), stats_.packets_received,
        static_cast<unsigned long long>(stats_.bytes_received), stats_.packets_lost);
    // The owner's last call for this socket. It comes while the peer address, user data and table
    // entry are still in place, so the owner can release what it attached.
    StateChange(UTP2_STATE_DESTROYING);
    if (ctx_->lastSocket == this) ctx_->lastSocket = nullptr;
    if (inTable_ && !ctx_->sockets.Delete(UTP2SocketKey{addr_, receiveId_})) {
        Log(UTP2_OPT_LOG_DEBUG, "missed socket in hash table");
    }
    // A packet is in the queue or in flight, not in both, so each is deleted once. The spare
    // records in pool_ are held by owning pointers and free themselves.
    for (Packet* p : sendQueue_) delete p;
    for (auto& [seq, p] : inFlight_) delete p;
}

// ---- Helpers ----

uint32_t UTP2Socket::PacketSize() const {
    // The owner's value wins and is read afresh each time, so it can change between two packets.
    // The last line serves only while no current size has been set.
    if (ctx_->packetSize) return *ctx_->packetSize;
    if (mtuCurrent_ != 0) return mtuCurrent_;
    return std::min(mtuCeiling_, pathMtu_);
}

uint32_t UTP2Socket::PayloadSize() const {
    uint32_t size = PacketSize();
    // Returns 0 instead of wrapping when the size leaves no room after the header; Write and
    // SendStep then do nothing. A size of 1472 gives 1460.
    return size > Utp2Wire::kHeaderSize ? size - static_cast<uint32_t>(Utp2Wire::kHeaderSize) : 0;
}

uint64_t UTP2Socket::NowUs() { return ctx_->Microseconds(this); }
uint64_t UTP2Socket::NowMs() { return ctx_->Milliseconds(this); }

void UTP2Socket::Log(int level, const char* fmt, ...) {
    if (!ctx_->LogEnabled(level)) return;
    va_list args;
    va_start(args, fmt);
    ctx_->VLog(this, level, fmt, args);
    va_end(args);
}

void UTP2Socket::Error(int code) {
    utp2_callback_arguments args = {};
    args.socket = this;
    args.error_code = code;
    ctx_->Call(UTP2_ON_ERROR, args);
}

void UTP2Socket::StateChange(int state) {
    utp2_callback_arguments args = {};
    args.socket = this;
    args.state = state;
    ctx_->Call(UTP2_ON_STATE_CHANGE, args);
}

// Needs addr_ to be set, because the callbacks choose their sizes by address family.
void UTP2Socket::SetupMtu() {
    sockaddr_storage ss;
    socklen_t len = addr_.ToSockaddr(&ss);
    utp2_callback_arguments args = {};
    args.socket = this;
    args.address = reinterpret_cast<const sockaddr*>(&ss);
    args.address_len = len;
    pathMtu_ = static_cast<uint16_t>(ctx_->Call(UTP2_GET_UDP_MTU, args));
    // The address is filled in again before each call because a callback may have written over the
    // shared fields of the record.
    args.address = reinterpret_cast<const sockaddr*>(&ss);
    args.address_len = len;
    mtuCeiling_ = static_cast<uint16_t>(ctx_->Call(UTP2_GET_MTU_CEILING, args));
    mtuCurrent_ = mtuCeiling_;
    args.address = reinterpret_cast<const sockaddr*>(&ss);
    args.address_len = len;
    pathMtu_ = static_cast<uint16_t>(ctx_->Call(UTP2_GET_UDP_MTU, args));
    mtuFloor_ = kUtp2MtuFloor;
    Log(UTP2_OPT_LOG_MTU, "MTU [RESET] floor:%d ceiling:%d current:%d", mtuFloor_, mtuCeiling_, mtuCurrent_);
    mtuDiscoverTime_ = NowMs() + kUtp2MtuDiscoverDelayMs;
    // Comes last, since PayloadSize depends on the sizes set above.
    controller_->SetPacketSize(PayloadSize());
}

// Stamps the header with the current seqNr_ but does not advance it; the callers do that. The
// acknowledgement written here is provisional, as Transmit replaces it. A reused record is cleared
// field by field so that no old counters survive.
UTP2Socket::Packet* UTP2Socket::NewPacket(uint8_t type) {
    Packet* p;
    if (!pool_.empty()) {
        p = pool_.back().release();
        pool_.pop_back();
        p->bytes.clear();
    } else {
        p = new Packet;
    }
    p->payload = 0;
    p->sentTime = 0;
    p->transmissions = 0;
    p->lostSnap = p->deliveredSnap = p->inFlightSnap = 0;
    p->bytes.resize(Utp2Wire::kHeaderSize);
    p->seq = seqNr_;
    Utp2Wire::PutHeader(p->bytes.data(), type, 0, sendId_, seqNr_, ackNr_);
    return p;
}

void UTP2Socket::FreePacket(Packet* p) {
    // A few records are kept for reuse: the send path then allocates nothing.
    if (pool_.size() < kUtp2PooledPackets) {
        pool_.emplace_back(p);
    } else {
        delete p;
    }
}

// The queue is kept sorted by wrapping sequence order, so a lost packet goes back ahead of newer
// ones and is resent first.
void UTP2Socket::InsertInOrder(Packet* p) {
    auto at = std::upper_bound(sendQueue_.begin(), sendQueue_.end(), p,
                               [](const Packet* a, const Packet* b) { return Utp2Wire::SeqBefore(a->seq, b->seq); });
    sendQueue_.insert(at, p);
}

// ---- Connect and accept ----

int UTP2Socket::Connect(const UtpPackedAddr& to) {
    // A socket connects once. A further call puts it in kReset, in which incoming packets are
    // dropped.
    if (state_ != kNew) {
        state_ = kReset;
        return -1;
    }
    addr_ = to;
    uint16_t id;
    // Draws until no socket to the same peer receives on this id; otherwise two connections would
    // share one table key.
    do {
        id = static_cast<uint16_t>(ctx_->Random(this));
    } while (ctx_->Find(addr_, id));
    receiveId_ = id;
    sendId_ = static_cast<uint16_t>(id + 1);
    ctx_->sockets.Add(UTP2SocketKey{addr_, receiveId_}).socket = this;
    inTable_ = true;
    // Ownership moves from the list to the table. Left in both, the socket would be deleted twice
    // by UTP2_Destroy.
    auto& unbound = ctx_->unbound;
    unbound.erase(std::remove(unbound.begin(), unbound.end(), this), unbound.end());
    seqNr_ = ctx_->startLow ? kUtp2StartLowSeq : ctx_->Random(this);
    SetupMtu();
    Log(UTP2_OPT_LOG_NORMAL, "connecting");

    Packet* syn = NewPacket(Utp2Wire::ST_SYN);
    // The SYN carries the receive id, although NewPacket wrote the send id. The peer adopts it as
    // its send id and receives on the next one up.
    ByteOrder::StoreBE16(syn->bytes.data() + 2, static_cast<uint16_t>(receiveId_));
    // The SYN uses up a number, so the handshake answer must acknowledge seqNr_ − 1.
    seqNr_ += 1;
    state_ = kSynSent;
    retransmitInterval_ = kSynIntervalMs;
    retransmitDeadline_ = NowMs() + kSynIntervalMs;
    handshakeTime_ = NowUs();
    int status = UTP2_SEND_OK;
    if (Transmit(syn, &status)) return 0;
    // The socket could not take the datagram just now. The SYN waits in the queue for a later
    // SendStep, and the connect still counts as started.
    if (status == UTP2_SEND_WOULD_BLOCK) {
        sendQueue_.push_back(syn);
        return 0;
    }
    Log(UTP2_OPT_LOG_NORMAL, "SYN failed %d", status);
    // The state is set before the callback, so a UTP2_Close made inside it is not overwritten. The
    // SYN is in neither container at this point and has to be freed here.
    state_ = kReset;
    Error(UTP2_ESENDFAILED);
    FreePacket(syn);
    return -1;
}

void UTP2Socket::Accept(const UtpPackedAddr& from, uint16_t id, const uint8_t* packet) {
    addr_ = from;
    // The mirror image of Connect: a SYN with id 700 makes this side receive on 701 and send with
    // 700.
    receiveId_ = static_cast<uint16_t>(id + 1);
    sendId_ = id;
    ctx_->sockets.Add(UTP2SocketKey{addr_, receiveId_}).socket = this;
    inTable_ = true;
    seqNr_ = ctx_->startLow ? kUtp2StartLowSeq : ctx_->Random(this);
    SetupMtu();
    state_ = kSynRecv;
    // Both marks start at the SYN's own number, so the peer's first data packet is the next in
    // order and no gap is reported.
    ackNr_ = highestReceived_ = ByteOrder::LoadBE32(packet + 4);
    Log(UTP2_OPT_LOG_NORMAL, "got SYN, completing handshake nr=%u", ackNr_);
    handshakeTime_ = NowUs();
    // Until the first data packet arrives the deadline serves as a limit on the half-open state:
    // when it passes, CheckTimeouts resets the socket.
    retransmitInterval_ = kSynRecvLimitMs;
    retransmitDeadline_ = NowMs() + kSynRecvLimitMs;
    SendPlainAck();
    utp2_callback_arguments args = {};
    args.socket = this;
    sockaddr_storage ss;
    args.address_len = addr_.ToSockaddr(&ss);
    args.address = reinterpret_cast<const sockaddr*>(&ss);
    // The state is still kSynRecv here, so a UTP2_Write made in this callback returns 0; writing
    // works once the peer's first data has arrived.
    ctx_->Call(UTP2_ON_ACCEPT, args);
}

// ---- Sending ----

bool UTP2Socket::Transmit(Packet* p, int* status) {
    // Refreshed on each send, because more may have arrived since the packet was queued or last
    // sent.
    ByteOrder::StoreBE32(p->bytes.data() + 8, ackNr_);
    p->sentTime = NowUs();
    int overhead = state_ == kSynSent ? UTP2_OVERHEAD_CONNECT
                   : p->transmissions == 0 ? UTP2_OVERHEAD_PAYLOAD
                                           : UTP2_OVERHEAD_RETRANSMIT;
    int64_t sent = ctx_->SendTo(this, addr_, p->bytes.data(), p->bytes.size(), status);
    // On failure neither container has changed and the packet remains the caller's. On success
    // inFlight_ holds it, and the caller must take it out of the queue.
    if (sent <= 0) {
        ++stats_.send_failures;
        return false;
    }
    ctx_->ReportOverhead(this, true, p->bytes.size() + ctx_->UdpOverhead(this, addr_), overhead);
    if (p->transmissions > 0) ++stats_.retransmissions;
    ++stats_.packets_sent;
    stats_.bytes_sent += p->bytes.size();
    inFlight_.emplace(p->seq, p);
    // The counters are remembered on the first send only. ProcessAck measures just the packets
    // sent once, since an acknowledgement of a resent one could belong to either copy.
    if (p->transmissions == 0) {
        lastNewSeq_ = p->seq;
        p->lostSnap = stats_.packets_lost;
        p->deliveredSnap = stats_.packets_delivered;
        p->inFlightSnap = static_cast<uint32_t>(inFlight_.size());
    } else {
        p->lostSnap = p->deliveredSnap = p->inFlightSnap = 0;
    }
    p->transmissions += 1;
    return true;
}

// Carries the next unused number without using it up. The connecting side relies on this: an
// answer with 5000 sets its ackNr_ to 4999, and the first data packet, also 5000, is in order.
void UTP2Socket::SendPlainAck() {
    uint8_t pkt[Utp2Wire::kHeaderSize];
    Utp2Wire::PutHeader(pkt, Utp2Wire::ST_STATE, 0, sendId_, seqNr_, ackNr_);
    int status;
    ctx_->SendTo(this, addr_, pkt, sizeof(pkt), &status);
    Log(UTP2_OPT_LOG_DEBUG, "%s: ack: %u seq: %u", "send_ack", ackNr_, seqNr_);
}

void UTP2Socket::SendEcho(uint32_t requestSeq) {
    uint8_t pkt[Utp2Wire::kHeaderSize];
    // In an echo reply the acknowledgement field holds the number of the request and does not
    // acknowledge data.
    Utp2Wire::PutHeader(pkt, Utp2Wire::ST_STATE, Utp2Wire::kFlagEchoReply, sendId_, seqNr_, requestSeq);
    int status;
    ctx_->SendTo(this, addr_, pkt, sizeof(pkt), &status);
}

// Lists the missing numbers between ackNr_ and the highest received as 16-bit offsets. With ackNr_
// 100, highest 105 and 102, 103 and 105 held, the offsets are 1 and 4, the upper bound is 105 and
// the report has 18 + 2 × 2 = 22 bytes. Without gaps it has no entries and works as a plain
// acknowledgement.
void UTP2Socket::SendAck2() {
    uint8_t pkt[Utp2Wire::kLossReportHead + 2 * kMaxLossEntries];
    uint32_t span = Utp2Wire::SeqAfter(highestReceived_, ackNr_) ? std::min(highestReceived_ - ackNr_, kMaxLossSpan) : 0;
    uint32_t upper = ackNr_ + span;
    uint16_t count = 0;
    for (uint32_t d = 1; d <= span; ++d) {
        uint32_t s = ackNr_ + d;
        // Whole words of held packets are skipped at once.
        size_t pos = BitPos(s);
        if ((pos & 63) == 0 && received_[pos >> 6] == ~uint64_t{0} && d + 63 <= span) {
            // The loop's own increment adds the 64th step. The span check above keeps the jump
            // from passing the upper bound.
            d += 63;
            continue;
        }
        if (HoldData(s)) continue;
        ByteOrder::StoreBE16(pkt + Utp2Wire::kLossReportHead + 2 * count, static_cast<uint16_t>(d));
        if (++count == kMaxLossEntries) {
            // With the list full, the bound shrinks to the last number listed. Otherwise the
            // sender would take unlisted numbers beyond it as received and free them.
            upper = s;
            break;
        }
    }
    Utp2Wire::PutHeader(pkt, Utp2Wire::ST_STATE, Utp2Wire::kFlagLossReport, sendId_, seqNr_, ackNr_);
    ByteOrder::StoreBE32(pkt + 12, upper);
    ByteOrder::StoreBE16(pkt + 16, count);
    int status;
    size_t len = Utp2Wire::kLossReportHead + 2 * size_t{count};
    ctx_->SendTo(this, addr_, pkt, len, &status);
    ctx_->ReportOverhead(this, true, len + ctx_->UdpOverhead(this, addr_), UTP2_OVERHEAD_ACK);
    Log(UTP2_OPT_LOG_DEBUG, "%s(): unordered_seq_nr %u, ack_nr %u, ack window %u, offset_len %u, inbuf %u", "send_ack2",
        highestReceived_, ackNr_, upper - ackNr_, count, static_cast<unsigned>(unordered_.size()));
    lastAckTime_ = NowUs();
    receivedSinceAck_ = 0;
}

void UTP2Socket::MaybeSendAck() {
    if (receivedSinceAck_ == 0) return;
    if (state_ != kConnected && state_ != kConnectedFull && state_ != kFinSent && state_ != kGotFin) return;
    uint64_t gap = std::max<uint64_t>(std::min<uint64_t>(srtt_, 1000000), 10);
    // While at most 255 packets are held out of order, each pass with news sends a report. Above
    // that, reports grow long and are spaced by one round trip, limited to between 10 µs and 1 s,
    // unless more than 255 packets have come in since the last one.
    if (NowUs() - lastAckTime_ >= gap || receivedSinceAck_ > kUtp2ManyUnordered || unordered_.size() <= kUtp2ManyUnordered) {
        SendAck2();
    }
}

void UTP2Socket::CheckWritable() {
    if (state_ != kConnectedFull) return;
    // With the default buffer of 10485760 bytes and payloads of 1460, the socket turns writable at
    // 5027 queued packets or fewer. The state changes before the callback, so the owner can write
    // from inside it.
    if (static_cast<double>(sendQueue_.size()) * PayloadSize() < kUtp2WritableShare * static_cast<double>(optSndbuf_)) {
        state_ = kConnected;
        StateChange(UTP2_STATE_WRITABLE);
    }
}

size_t UTP2Socket::SendStep() {
    if (PayloadSize() == 0) return 0;
    // Read once for the whole step, so one call opens at most one pacing period and sends no more
    // than that period's allowance.
    uint64_t now = NowUs();
    ++stats_.send_steps;
    if (lastSendStep_ != 0 && now - lastSendStep_ >= kUtp2LateStepUs) ++stats_.late_send_steps;
    lastSendStep_ = now;
    if (sendQueue_.empty()) return 0;

    size_t sent = 0;
    uint32_t window = controller_->GetWindow();
    size_t i = 0;
    while (i < sendQueue_.size()) {
        Packet* p = sendQueue_[i];
        if (overflow_ && p->transmissions == 0) {  // only resends while the receiver overflows
            ++i;
            continue;
        }
        // The window is tested before each packet, since each successful Transmit below adds one
        // in flight.
        if (inFlight_.size() > window) break;
        if (now - periodStart_ < kUtp2PacingPeriodUs) {
            if (periodSent_ >= periodAllowance_) break;
        } else {
            // Time since the last period is turned into packets: 2500 µs at an interval of 100 µs
            // allows 25. A long pause is capped at 200, so it cannot release a burst, and a slow
            // rate still gets 1, so the queue cannot stall.
            double allowance = static_cast<double>(now - periodStart_) / controller_->GetPacketInterval();
            periodAllowance_ = allowance >= kUtp2MaxPacingAllowance ? kUtp2MaxPacingAllowance
                               : allowance < 1.0              ? 1
                                                              : static_cast<uint32_t>(allowance);
            periodStart_ = now;
            periodSent_ = 0;
        }
        // A short last packet waits for more data while others are in flight.
        if (i + 1 == sendQueue_.size() && sendQueue_.size() == 1 && p->transmissions == 0 &&
            p->payload < PayloadSize() && !inFlight_.empty()) {
            // Writes can still fill the packet while it waits. ProcessIncoming sends it when the
            // peer's next acknowledgement comes in.
            break;
        }
        periodSent_ += 1;
        int status;
        // The failed packet keeps its place and is tried again in a later step.
        if (!Transmit(p, &status)) break;
        ++sent;
        // The next packet moves into position i, so the index does not advance.
        sendQueue_.erase(sendQueue_.begin() + static_cast<ptrdiff_t>(i));
    }
    return sent;
}

// ---- Writing ----

void UTP2Socket::Queue(uint8_t type, const uint8_t* data, size_t len, uint64_t nowMs, size_t* taken) {
    // Nothing was outstanding, so the resend timer is started from now; ProcessAck stops it again
    // once everything is acknowledged.
    if (sendQueue_.empty() && inFlight_.empty()) {
        retransmitInterval_ = rto_;
        retransmitDeadline_ = nowMs + rto_;
    }
    uint32_t payloadSize = PayloadSize();
    if (type == Utp2Wire::ST_DATA && !sendQueue_.empty()) {
        Packet* last = sendQueue_.back();
        // Only a data packet that was never sent may grow, as the peer could already hold a sent
        // one under this number. With payloads of 1460 and 1000 bytes in the last packet, a write
        // of 600 adds 460 here, and the caller's next round puts 140 in a new packet.
        if (last->transmissions == 0 && last->type() == Utp2Wire::ST_DATA && last->payload < payloadSize) {
            size_t n = std::min<size_t>(len, payloadSize - last->payload);
            last->bytes.insert(last->bytes.end(), data, data + n);
            last->payload += static_cast<uint32_t>(n);
            *taken = n;
            return;
        }
    }
    Packet* p = NewPacket(type);
    size_t n = std::min<size_t>(len, payloadSize);
    p->bytes.insert(p->bytes.end(), data, data + n);
    p->payload = static_cast<uint32_t>(n);
    seqNr_ += 1;
    // Appending keeps the queue sorted, because new numbers come after all earlier ones.
    sendQueue_.push_back(p);
    *taken = n;
}

ssize_t UTP2Socket::Write(const utp2_iovec* iov, size_t count) {
    if (state_ != kConnected) return 0;
    uint32_t payloadSize = PayloadSize();
    if (payloadSize == 0) return 0;
    uint64_t now = NowMs();
    count = std::min(count, kUtp2MaxWriteBuffers);
    size_t total = 0;
    for (size_t b = 0; b < count; ++b) {
        const uint8_t* data = static_cast<const uint8_t*>(iov[b].iov_base);
        size_t left = iov[b].iov_len;
        while (left > 0) {
            // Fill is counted in whole packets, so a partly filled one weighs as much as a full
            // one, and packets in flight do not count. The returned total tells the caller where
            // to resume.
            if (sendQueue_.size() * size_t{payloadSize} > optSndbuf_) {
                state_ = kConnectedFull;
                return static_cast<ssize_t>(total);
            }
            size_t taken = 0;
            Queue(Utp2Wire::ST_DATA, data, left, now, &taken);
            data += taken;
            left -= taken;
            total += taken;
        }
    }
    // Even when all bytes were taken the socket can end up full; marking it here lets
    // CheckWritable announce room later.
    if (sendQueue_.size() * size_t{payloadSize} > optSndbuf_) state_ = kConnectedFull;
    return static_cast<ssize_t>(total);
}

void UTP2Socket::Close() {
    Log(UTP2_OPT_LOG_NORMAL, "closing");
    if (state_ == kConnected || state_ == kConnectedFull) {
        // The reader is gone, so everything up to the highest number counts as received, gaps
        // included, and the peer need not resend it. With the store emptied no bit is set, so
        // bitBase_ can stay where it is.
        ackNr_ = highestReceived_;
        ClearStore();
        state_ = kFinSent;
        size_t taken;
        // The FIN gets its own number after all queued data, so its acknowledgement ends the
        // connection only when the data before it is through as well.
        Queue(Utp2Wire::ST_FIN, nullptr, 0, NowMs(), &taken);
        Log(UTP2_OPT_LOG_NORMAL, "sent FIN");
        return;
    }
    // Any other state skips the FIN and is deleted on the next timer pass; this includes a second
    // close while the FIN is still pending.
    state_ = kDestroy;
}

// ---- Receiving ----

size_t UTP2Socket::BitPos(uint32_t seq) const {
    // The ring position of a number, with ackNr_ + 1 at bitBase_: with base 10 and ackNr_ 100,
    // number 103 is at 12. This holds only for the kWindowPackets numbers after ackNr_; beyond
    // them two numbers share a bit.
    return (bitBase_ + (seq - ackNr_ - 1)) % kWindowPackets;
}

bool UTP2Socket::HoldData(uint32_t seq) const {
    size_t pos = BitPos(seq);
    return (received_[pos >> 6] >> (pos & 63)) & 1;
}

void UTP2Socket::SetBit(uint32_t seq, bool on) {
    size_t pos = BitPos(seq);
    if (on) {
        received_[pos >> 6] |= uint64_t{1} << (pos & 63);
    } else {
        received_[pos >> 6] &= ~(uint64_t{1} << (pos & 63));
    }
}

void UTP2Socket::AdvanceAck() {
    // The bit is cleared before the base moves, because its slot then stands for a number a full
    // window ahead. Base and ackNr_ must always move together, or the other bits change their
    // meaning.
    SetBit(ackNr_ + 1, false);
    bitBase_ = (bitBase_ + 1) % kWindowPackets;
    ackNr_ += 1;
}

void UTP2Socket::ClearStore() {
    unordered_.clear();
    std::fill(received_.begin(), received_.end(), 0);
}

bool UTP2Socket::Offer(const uint8_t* data, size_t len, size_t* consumed) {
    *consumed = len;
    // An empty payload, such as that of a FIN, counts as taken without bothering the reader.
    if (len == 0) return true;
    utp2_callback_arguments args = {};
    args.socket = this;
    args.buf = data;
    args.len = len;
    ctx_->Call(UTP2_ON_READ, args);
    *consumed = std::min(args.len, len);
    return *consumed == len;
}

void UTP2Socket::ProcessUnordered() {
    // One round for each number up to the highest received and one more, so that a FIN taken in
    // the last delivery is still noticed: with ackNr_ 100 and highest 103 there are four rounds.
    uint32_t rounds = std::max<uint32_t>(highestReceived_ + 1 - ackNr_, 1);
    if (Utp2Wire::SeqBefore(highestReceived_, ackNr_)) rounds = 1;
    uint32_t delivered = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        // End of stream is reported only when ackNr_ has reached the FIN, that is after all data
        // before it was read, and once, since the state then excludes it.
        if (finReceived_ && finSeq_ == ackNr_ && state_ != kGotFin) {
            state_ = kGotFin;
            retransmitDeadline_ = NowMs() + std::min<uint64_t>(uint64_t{3} * rto_, kMaxLingerMs);
            StateChange(UTP2_STATE_EOF);
            if (state_ != kGotFin) return;  // closed from the callback
        }
        auto it = unordered_.find(ackNr_ + 1);
        if (it == unordered_.end()) break;
        size_t consumed;
        bool all = Offer(it->second.data(), it->second.size(), &consumed);
        // A close from the read callback has emptied the store already.
        if (state_ != kConnected && state_ != kConnectedFull && state_ != kGotFin) return;
        if (!all) {
            // The unread rest stays under the same number and ackNr_ does not move. The reader is
            // offered it again on a later timer pass or when this method next runs.
            it->second.erase(it->second.begin(), it->second.begin() + static_cast<ptrdiff_t>(consumed));
            break;
        }
        unordered_.erase(it);
        AdvanceAck();
        ++delivered;
    }
    if (delivered) {
        Log(UTP2_OPT_LOG_DEBUG, "%s() count=%lu, seq_nr=%u", "process_unordered_packets",
            static_cast<unsigned long>(delivered), ackNr_);
    }
}

// Frees each sent packet up to ackNr that is not listed as missing, then resets or stops the
// resend timer and gives the controller one measurement. The round-trip sample is the longest
// among the freed packets that were sent exactly once.
UTP2Socket::AckResult UTP2Socket::ProcessAck(uint32_t ackNr, const std::vector<uint32_t>* missing) {
    // The report lists at most 500 numbers, sorted by the caller.
    auto isMissing = [missing](uint32_t s) {
        return missing && std::binary_search(missing->begin(), missing->end(), s, SeqLess());
    };
    AckResult result;
    uint64_t now = NowUs();
    uint32_t sampleSeq = 0, lostSnap = 0, deliveredSnap = 0, inFlightSnap = 0;
    bool released = false;
    for (auto it = inFlight_.begin(); it != inFlight_.end() && !Utp2Wire::SeqAfter(it->first, ackNr);) {
        Packet* p = it->second;
        if (isMissing(p->seq)) {
            ++it;
            continue;
        }
        if (p->transmissions == 1) {
            uint64_t sample = now - p->sentTime;
            if (!result.sample || sample > result.sampleUs) {
                result.sample = true;
                result.sampleUs = sample;
                sampleSeq = p->seq;
                lostSnap = p->lostSnap;
                deliveredSnap = p->deliveredSnap;
                inFlightSnap = p->inFlightSnap;
            }
        }
        ++stats_.packets_delivered;
        ++result.delivered;
        released = true;
        FreePacket(p);
        it = inFlight_.erase(it);
    }
    // A packet waiting for its resend may have arrived after all, so acknowledged ones are dropped
    // from the queue too. Packets never sent are skipped, since nothing can have acknowledged
    // them.
    for (size_t i = 0; i < sendQueue_.size() && !Utp2Wire::SeqAfter(sendQueue_[i]->seq, ackNr);) {
        Packet* p = sendQueue_[i];
        if (isMissing(p->seq) || p->transmissions == 0) {
            ++i;
            continue;
        }
        ++stats_.packets_delivered;
        ++result.delivered;
        released = true;
        FreePacket(p);
        sendQueue_.erase(sendQueue_.begin() + static_cast<ptrdiff_t>(i));
    }
    if (sendQueue_.empty() && inFlight_.empty()) {
        if (released) {
            // Zero means that no timer runs, as nothing is outstanding. A socket that is closing
            // gets no further state change.
            retransmitDeadline_ = 0;
            if (state_ != kFinSent) StateChange(UTP2_STATE_ALL_ACKED);
        }
    } else {
        // Any acknowledgement shows that the peer is alive, so the timer starts over and the count
        // of time-outs in a row returns to 0, even when no packet was freed.
        retransmitInterval_ = rto_;
        retransmitDeadline_ = ctx_->current_ms + rto_;
        timeouts_ = 0;
    }
    if (result.sample) {
        // All counts refer to the time since the sampled packet went out: with sampleSeq 200 and
        // lastNewSeq_ 249, 50 new packets were sent in that time.
        controller_->Update(lastNewSeq_ - sampleSeq + 1, stats_.packets_delivered - deliveredSnap,
                            stats_.packets_lost - lostSnap, result.sampleUs, inFlightSnap);
        if (!missing) Log(UTP2_OPT_LOG_DEBUG, "%s() pk_ack_nr=%u", "process_ack", ackNr);
    }
    return result;
}

void UTP2Socket::ProcessLossReport(const uint8_t* packet, size_t) {
    uint32_t a = ByteOrder::LoadBE32(packet + 8);
    uint32_t upper = ByteOrder::LoadBE32(packet + 12);
    uint16_t n = ByteOrder::LoadBE16(packet + 16);
    // A bound past what was ever sent would acknowledge packets the peer
    // cannot hold, and half the number space away it would turn around.
    if (Utp2Wire::SeqAfter(upper, seqNr_ - 1) || Utp2Wire::SeqBefore(upper, a)) return;
    if (lastSelectiveAck_ == 0) lastSelectiveAck_ = a;
    // Reports can overtake each other. One whose bound lies before the last bound is outdated and
    // would cause needless resends.
    if (Utp2Wire::SeqBefore(upper, lastSelectiveAck_)) {
        Log(UTP2_OPT_LOG_DEBUG,
            "%s() out of order selective ack (%u) - acks_ceil: %u, window: %u, last_selective_ack_nr: %u",
            "process_selective_ack", a, upper, upper - a, lastSelectiveAck_);
        return;
    }
    controller_->SetTimedOut(false);
    lastSelectiveAck_ = upper;
    // A full list or the longest span means the receiver has too many gaps. Until a report looks
    // better, SendStep sends no new data and the round-trip values below are left alone.
    overflow_ = n >= kMaxLossEntries || upper - a == kMaxLossSpan;
    controller_->SetOverflow(overflow_);

    uint64_t now = NowUs();
    std::vector<uint32_t> missing;
    missing.reserve(n);
    for (int k = n - 1; k >= 0; --k) {
        uint32_t s = a + ByteOrder::LoadBE16(packet + Utp2Wire::kLossReportHead + 2 * k);
        // Recorded even when the packet is not in flight, because it may already be queued for
        // resending and ProcessAck must not free it.
        missing.push_back(s);
        auto it = inFlight_.find(s);
        if (it == inFlight_.end()) continue;
        Packet* p = it->second;
        uint64_t age = now - p->sentTime;
        // A first loss is resent at once. After that, reports sent before the resend arrived still
        // list the number, so a second resend waits for two round trips and later ones for one.
        if (p->transmissions == 1 || (p->transmissions == 2 && age > 2 * srtt_) ||
            (p->transmissions >= 3 && age > srtt_)) {
            inFlight_.erase(it);
            InsertInOrder(p);
            ++stats_.packets_lost;
        }
    }
    std::sort(missing.begin(), missing.end(), SeqLess());
    uint64_t oldSrtt = srtt_;
    AckResult r = ProcessAck(upper, &missing);
    if (r.sample && !overflow_) {
        srtt_ = (r.sampleUs + 7 * srtt_) / 8;
        minRtt_ = std::min(minRtt_, r.sampleUs);
        // The same average as above times four, in milliseconds, and at least 1000. With an old
        // value of 400000 µs and a sample of 800000, srtt_ becomes 450000 and rto_ 3600000 / 2000
        // = 1800. The old value is needed because srtt_ has already changed.
        rto_ = static_cast<uint32_t>(std::max<uint64_t>((r.sampleUs + 7 * oldSrtt) / 2000, 1000));
    }
    if (ctx_->LogEnabled(UTP2_OPT_LOG_DEBUG)) {
        Log(UTP2_OPT_LOG_DEBUG,
            "selack - ack=%u, acked=%u, upper_bound=%u, ack_window=%u, lost=%d, seq=%u, overflow=%d, "
            "rtt=%llu/%lluus, send_queue=%u, in_flight=%u, %s",
            a, r.delivered, upper, upper - a, n, seqNr_, overflow_ ? 1 : 0, static_cast<unsigned long long>(minRtt_),
            static_cast<unsigned long long>(srtt_), static_cast<unsigned>(sendQueue_.size()),
            static_cast<unsigned>(inFlight_.size()), controller_->GetStatus());
    }
}

// Returns the payload bytes the reader took from this datagram, which the context subtracts from
// the overhead figure. Other outcomes give 0, even when stored data was delivered.
size_t UTP2Socket::ProcessIncoming(const uint8_t* packet, size_t len) {
    ++stats_.packets_received;
    stats_.bytes_received += len;
    uint64_t nowUs = NowUs();
    // Updated for ProcessAck, which sets the next deadline from it.
    ctx_->current_ms = NowMs();
    uint8_t type = packet[0] >> 4;
    uint8_t flags = packet[1];
    uint32_t seq = ByteOrder::LoadBE32(packet + 4);
    uint32_t ack = ByteOrder::LoadBE32(packet + 8);
    if (type > Utp2Wire::ST_SYN) return 0;
    if (state_ == kGotFin || state_ == kReset || state_ == kDestroy) {
        Log(UTP2_OPT_LOG_DEBUG, "Got incoming packet after socket was closed: pk_type=%d, socket=%d", type, state_);
        return 0;
    }
    // The last number assigned is seqNr_ − 1; an acknowledgement beyond it is refused before it
    // can free anything. A repeated SYN is exempt, as its sender has no number of ours to
    // acknowledge yet.
    if (!(type == Utp2Wire::ST_SYN && state_ == kSynRecv) && Utp2Wire::SeqAfter(ack, seqNr_ - 1)) {
        Log(UTP2_OPT_LOG_DEBUG, "got packet with invalid ack_nr=%u, last seq_nr=%u", ack, seqNr_ - 1);
        return 0;
    }
    if (type == Utp2Wire::ST_STATE && (flags & Utp2Wire::kFlagLossReport)) {
        if (len < Utp2Wire::kLossReportHead) {
            Log(UTP2_OPT_LOG_NORMAL, "invalid size (%u) of selective ack (%u) (less than header)",
                static_cast<unsigned>(len), 0u);
            return 0;
        }
        uint32_t n = ByteOrder::LoadBE16(packet + 16);
        size_t needed = Utp2Wire::kLossReportHead + 2 * size_t{n};
        // The entry count comes from the packet, so it is checked against the real length before
        // ProcessLossReport reads the entries.
        if (len < needed) {
            Log(UTP2_OPT_LOG_NORMAL, "invalid size (%u) of selective ack (%u) (%u < %u)", static_cast<unsigned>(len), n,
                static_cast<unsigned>(len), static_cast<unsigned>(needed));
            return 0;
        }
        ++stats_.loss_reports;
    }

    if (state_ == kSynSent) {
        if (type != Utp2Wire::ST_STATE) return 0;
        if (ack != seqNr_ - 1) {
            Log(UTP2_OPT_LOG_NORMAL, "got invalid SYN-ACK seq_nr=%u", seq);
            return 0;
        }
        // The answer carries the peer's next unused number, so the last one received is one less.
        ackNr_ = highestReceived_ = seq - 1;
        receivedSinceAck_ = 0;
        uint64_t rtt = nowUs - handshakeTime_;
        minRtt_ = srtt_ = rtt;
        state_ = kConnected;
        Log(UTP2_OPT_LOG_NORMAL, "outgoing handshake completed, initial rtt = %llu, nr=%u",
            static_cast<unsigned long long>(rtt), seq);
        utp2_callback_arguments args = {};
        args.socket = this;
        // The state is already kConnected, so the callback may write. ProcessAck follows and frees
        // the SYN; it stops the timer, or restarts it when the callback queued data.
        ctx_->Call(UTP2_ON_CONNECT, args);
        ProcessAck(ack, nullptr);
        return 0;
    }

    // Pure acknowledgements carry their sender's next number, so current ones lie after ackNr_ and
    // pass this test.
    if (!Utp2Wire::SeqAfter(seq, ackNr_) && !(type == Utp2Wire::ST_SYN && state_ == kSynRecv)) {
        ++stats_.duplicates;
        Log(UTP2_OPT_LOG_DEBUG, "Got old Packet/Ack %u/%u", seq, ackNr_);
        if (state_ == kConnected || state_ == kConnectedFull) {
            // An old packet suggests that our acknowledgement was lost; counting it makes
            // MaybeSendAck send a fresh report.
            ++receivedSinceAck_;
        } else {
            SendPlainAck();
        }
        return 0;
    }

    if (state_ == kSynRecv) {
        switch (type) {
            case Utp2Wire::ST_DATA: {
                // The time since our answer includes any pause before the peer's first write, so
                // the first round-trip value is capped.
                uint64_t rtt = std::min<uint64_t>(nowUs - handshakeTime_, kUtp2SynRecvMaxRttUs);
                minRtt_ = srtt_ = rtt;
                state_ = kConnected;
                retransmitDeadline_ = 0;  // the half-open limit no longer applies
                Log(UTP2_OPT_LOG_NORMAL, "incoming handshake completed, initial rtt = %llu, nr=%u",
                    static_cast<unsigned long long>(rtt), seq);
                ProcessAck(ack, nullptr);
                break;
            }
            case Utp2Wire::ST_FIN:
                // The peer closed without sending data. The FIN directly follows the SYN, so the
                // end of stream is reported at once, and bitBase_ moves along with ackNr_.
                if (seq == ackNr_ + 1) {
                    ackNr_ = highestReceived_ = seq;
                    bitBase_ = (bitBase_ + 1) % kWindowPackets;
                    SendPlainAck();
                    state_ = kGotFin;
                    StateChange(UTP2_STATE_EOF);
                    Log(UTP2_OPT_LOG_NORMAL, "got FIN nr=%u while in SYN_RECV state", seq);
                } else {
                    Log(UTP2_OPT_LOG_NORMAL, "got unordered FIN nr=%u while in SYN_RECV state", seq);
                }
                return 0;
            case Utp2Wire::ST_STATE:
                Log(UTP2_OPT_LOG_DEBUG, "got unexpected ST_STATE while in SYN_RECV state");
                return 0;
            default:  // ST_SYN
                // The same SYN again means that our answer got lost, so it is repeated.
                if (seq == ackNr_) {
                    SendPlainAck();
                } else {
                    Log(UTP2_OPT_LOG_NORMAL, "got SYN with different nr=%u while in SYN_RECV state", seq);
                }
                return 0;
        }
    } else {
        if (type == Utp2Wire::ST_STATE && (flags & Utp2Wire::kFlagEchoRequest)) {
            SendEcho(seq);
            return 0;
        }
        // This side sends no echo requests; a reply's ack_nr field is not an
        // acknowledgement and must not release anything.
        if (type == Utp2Wire::ST_STATE && (flags & Utp2Wire::kFlagEchoReply)) return 0;
        if (type == Utp2Wire::ST_STATE && (flags & Utp2Wire::kFlagLossReport)) {
            ProcessLossReport(packet, len);
        } else {
            ProcessAck(ack, nullptr);
        }
        // FIN_SENT ends once the FIN and everything before it is acknowledged.
        if (state_ == kFinSent && inFlight_.empty() && sendQueue_.empty()) {
            state_ = kDestroy;
            return 0;
        }
        // This sends the lone packet that SendStep may have held back, without waiting for the
        // window or pacing. It leaves the queue only if the send worked.
        if (sendQueue_.size() == 1 && sendQueue_.front()->transmissions == 0) {
            int status;
            if (Transmit(sendQueue_.front(), &status)) sendQueue_.pop_front();
        }
        if (type == Utp2Wire::ST_STATE || type == Utp2Wire::ST_SYN) return 0;
    }

    // Data: ST_DATA and ST_FIN.
    if (type == Utp2Wire::ST_FIN && !finReceived_) {
        finReceived_ = true;
        finSeq_ = seq;
        Log(UTP2_OPT_LOG_NORMAL, "got FIN nr=%u", seq);
    }
    // The stream ends at the FIN, so higher numbers are dropped.
    if (finReceived_ && Utp2Wire::SeqAfter(seq, finSeq_)) return 0;
    ++receivedSinceAck_;
    if (state_ == kFinSent) {
        // After our close nobody reads, so the number is acknowledged and the payload dropped,
        // which lets the peer finish.
        ackNr_ = highestReceived_ = seq;
        return 0;
    }
    // A number this far ahead would share its ring bit with another one and be mistaken for it.
    // The unsigned difference stays correct across the wrap.
    if (seq - ackNr_ >= kWindowPackets) {
        ++stats_.beyond_window;
        return 0;
    }
    if (HoldData(seq)) {
        ++stats_.duplicates;
        Log(UTP2_OPT_LOG_DEBUG, "Got dup packet/ack %u/%u", seq, ackNr_);
        return 0;
    }
    if (Utp2Wire::SeqAfter(seq, highestReceived_)) highestReceived_ = seq;
    const uint8_t* payload = packet + Utp2Wire::kHeaderSize;
    size_t payloadLen = len - Utp2Wire::kHeaderSize;
    if (seq != ackNr_ + 1) {
        // The bit and the store entry belong together: the bit keeps the number out of loss
        // reports, the entry holds the payload until the gap closes. A FIN is stored as an empty
        // payload.
        unordered_[seq].assign(payload, payload + payloadLen);
        SetBit(seq, true);
        return 0;
    }
    size_t consumed;
    bool all = Offer(payload, payloadLen, &consumed);
    if (state_ != kConnected && state_ != kConnectedFull) return consumed;  // closed from the callback
    if (!all) {
        // The unread rest is kept like an out-of-order packet, so the peer need not resend it, and
        // ackNr_ stays until the reader has taken it all.
        unordered_[seq].assign(payload + consumed, payload + payloadLen);
        SetBit(seq, true);
        return consumed;
    }
    AdvanceAck();
    // This packet may have closed a gap, so stored successors are delivered now, and a FIN just
    // reached is reported.
    ProcessUnordered();
    return consumed;
}

void UTP2Socket::Reset(uint32_t nr, size_t len) {
    // The owner has already closed, so a reset merely ends the wait for the FIN's acknowledgement,
    // without an error callback.
    if (state_ == kFinSent) state_ = kDestroy;
    // A closed socket stays closed: it is deleted with the next timer pass.
    if (state_ == kDestroy) return;
    state_ = kReset;
    Log(UTP2_OPT_LOG_NORMAL, "got RESET nr=%u", nr);
    ctx_->ReportOverhead(this, false, len + ctx_->UdpOverhead(this, addr_), UTP2_OVERHEAD_CLOSE);
    Error(UTP2_ECONNRESET);
}

// ---- Time-outs ----

void UTP2Socket::CheckTimeouts() {
    if (ctx_->LogEnabled(UTP2_OPT_LOG_NORMAL) &&
        (stats_.packets_sent != loggedSent_ || stats_.packets_received != loggedReceived_)) {
        Log(UTP2_OPT_LOG_NORMAL, "sent:%u recv:%u lost:%u dups:%u ludr:%u fl:%u/%u ibdr:%u sq:%u if:%u ib:%u of:%u %s",
            stats_.packets_sent, stats_.packets_received, stats_.packets_lost, stats_.duplicates, stats_.send_failures,
            stats_.send_steps, stats_.late_send_steps, stats_.beyond_window, static_cast<unsigned>(sendQueue_.size()),
            static_cast<unsigned>(inFlight_.size()), static_cast<unsigned>(unordered_.size()), overflow_ ? 1u : 0u,
            controller_->GetStatus());
        loggedSent_ = stats_.packets_sent;
        loggedReceived_ = stats_.packets_received;
        std::memcpy(stats_.logged, &stats_, sizeof(stats_.logged));
    }
    // Offers data again that the reader did not take earlier. The callback can close the socket,
    // so the state is tested after it.
    if (state_ == kConnected || state_ == kConnectedFull) ProcessUnordered();
    if (state_ != kSynSent && state_ != kSynRecv && state_ != kConnected && state_ != kConnectedFull &&
        state_ != kFinSent) {
        return;
    }
    // The deadline is 0 while nothing is outstanding.
    if (retransmitDeadline_ == 0 || retransmitDeadline_ > ctx_->current_ms) return;
    // A SYN is repeated at a constant interval; in other states the interval doubles with each
    // time-out.
    uint32_t newInterval = state_ == kSynSent ? retransmitInterval_ : 2 * retransmitInterval_;
    if (state_ == kSynRecv) {
        state_ = kReset;
        Error(UTP2_ETIMEDOUT);
        return;
    }
    // The fourth expiry in a row gives up. With rto_ at 1000 ms the waits are 1, 2, 4 and 8
    // seconds, so about 15 seconds without an acknowledgement. A closing socket ends quietly,
    // others report error 3.
    if (timeouts_ > 2) {
        if (state_ == kFinSent) {
            state_ = kDestroy;
        } else {
            state_ = kReset;
            Error(UTP2_ETIMEDOUT);
        }
        return;
    }
    // Both are in sequence order: one merge puts every packet back in place.
    std::deque<Packet*> merged;
    auto queued = sendQueue_.begin();
    for (auto& [seq, p] : inFlight_) {
        while (queued != sendQueue_.end() && Utp2Wire::SeqBefore((*queued)->seq, seq)) merged.push_back(*queued++);
        merged.push_back(p);
        // The whole flight is treated as lost, since silence does not show which packets arrived;
        // ProcessAck later drops those that turn out to be acknowledged.
        ++stats_.packets_lost;
    }
    merged.insert(merged.end(), queued, sendQueue_.end());
    sendQueue_.swap(merged);
    // Only the pointers are dropped: the packets now belong to the queue.
    inFlight_.clear();
    ++timeouts_;
    if (!sendQueue_.empty()) {
        Log(UTP2_OPT_LOG_NORMAL, "timeout, resending %u/%u, seq=%u, len=%u", timeouts_, newInterval,
            sendQueue_.front()->seq, static_cast<unsigned>(sendQueue_.front()->bytes.size()));
    }
    retransmitInterval_ = newInterval;
    retransmitDeadline_ = ctx_->current_ms + newInterval;
    // The controller stays in this state until the next loss report is accepted.
    controller_->SetTimedOut(true);
}

// ---- Options and statistics ----

int UTP2Socket::SetSockOpt(int opt, int value) {
    switch (opt) {
        case UTP2_OPT_SNDBUF:
            optSndbuf_ = static_cast<size_t>(value);
            return 0;
        case UTP2_OPT_RCVBUF:
            optRcvbuf_ = static_cast<size_t>(value);
            return 0;
        case UTP2_OPT_MAX_RATE:
            // The detour through 32 bits avoids sign extension: −1 becomes 4294967295 and not the
            // largest 64-bit value.
            controller_->SetMaxRate(static_cast<uint64_t>(static_cast<uint32_t>(value)));
            return 0;
        default:
            return -1;
    }
}

int UTP2Socket::GetSockOpt(int opt) {
    switch (opt) {
        case UTP2_OPT_SNDBUF:
            return static_cast<int>(optSndbuf_);
        case UTP2_OPT_RCVBUF:
            return static_cast<int>(optRcvbuf_);
        case UTP2_OPT_SEND_QUEUE:
            return static_cast<int>(sendQueue_.size());
        case UTP2_OPT_IN_FLIGHT:
            return static_cast<int>(inFlight_.size());
        case UTP2_OPT_OUT_OF_ORDER:
            return static_cast<int>(unordered_.size());
        case UTP2_OPT_RATE:
            return static_cast<int>(controller_->GetRate());
        case UTP2_OPT_LOSS_PERCENT:
            // Guards the division before anything was sent; the product is formed in 64 bits so it
            // cannot overflow. The result is rounded down: 3 lost of 200 gives 1.
            return stats_.packets_sent == 0
                       ? 0
                       : static_cast<int>(uint64_t{stats_.packets_lost} * 100 / stats_.packets_sent);
        case UTP2_OPT_SRTT:
            return static_cast<int>(srtt_);
        default:
            return -1;
    }
}

utp2_socket_stats* UTP2Socket::GetStats() {
    // Filled in only when asked for. The pointer leads to the live record, so its numbers keep
    // changing and it must not be used after the socket is gone.
    stats_.mtu_estimate = mtuCurrent_ != 0 ? mtuCurrent_ : mtuCeiling_;
    return &stats_;
}
