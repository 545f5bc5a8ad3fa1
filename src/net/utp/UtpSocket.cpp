// One connection of the first uTP variant: set-up, the send path, the
// receive path, acknowledgements, the per-socket timer check and close.
//
// Threads: the owner's thread of the socket's context.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/utp/UtpSocket.h"
#include "util/codec/ByteOrder.h"

using namespace utp;

UTPSocket::UTPSocket(struct_utp_context* c)
    : ctx(c), opt_sndbuf(c->opt_sndbuf), opt_rcvbuf(c->opt_rcvbuf), target_delay(c->target_delay),
      ssthresh(c->opt_sndbuf) {}

UTPSocket::~UTPSocket() { FreeBuffers(); }

// Walks both rings by slot index, not by sequence number, so packets are released wherever the
// window stands. Each slot is nulled after its free, which makes a second call harmless.
void UTPSocket::FreeBuffers() {
    for (size_t i = 0; i < outbuf.size(); ++i) {
        free(outbuf.get(uint16_t(i)));
        outbuf.put(uint16_t(i), nullptr);
    }
    for (size_t i = 0; i < inbuf.size(); ++i) {
        free(inbuf.get(uint16_t(i)));
        inbuf.put(uint16_t(i), nullptr);
    }
}

// ---------------------------------------------------------------------------
// Callbacks and logging

void UTPSocket::StateChange(int value) {
    utp_callback_arguments a{};
    a.state = value;
    ctx->Call(UTP_ON_STATE_CHANGE, this, a);
}

void UTPSocket::Error(int code) {
    utp_callback_arguments a{};
    a.error_code = code;
    ctx->Call(UTP_ON_ERROR, this, a);
}

void UTPSocket::Overhead(bool send, size_t bytes, int type) {
    if (!ctx->callbacks[UTP_ON_OVERHEAD_STATISTICS])
        return;
    utp_callback_arguments a{};
    a.send = send ? 1 : 0;
    a.len = bytes;
    a.type = type;
    ctx->Call(UTP_ON_OVERHEAD_STATISTICS, this, a);
}

// The len field works both ways: the callback gets the size offered and may lower it to what it
// took. With no read callback, or once Close has cleared callbacks_enabled, the data counts as
// consumed, so it is dropped but its sequence number can still be acknowledged.
size_t UTPSocket::OnRead(const uint8_t* bytes, size_t len) {
    if (!ctx->callbacks[UTP_ON_READ] || !callbacks_enabled)
        return len;
    utp_callback_arguments a{};
    a.buf = bytes;
    a.len = len;
    ctx->Call(UTP_ON_READ, this, a);
    // The minimum keeps a callback that raises len from making callers consume more than they
    // offered.
    const size_t consumed = std::min(a.len, len);
    read_refused = consumed < len;
    return consumed;
}

bool UTPSocket::LogOn(int level) const {
    switch (level) {
    case UTP_OPT_LOG_NORMAL: return ctx->log_normal;
    case UTP_OPT_LOG_MTU: return ctx->log_mtu;
    case UTP_OPT_LOG_DEBUG: return ctx->log_debug;
    }
    return false;
}

void UTPSocket::Log(int level, const char* fmt, ...) {
    if (!LogOn(level) || !ctx->callbacks[UTP_LOG])
        return;
    char message[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    // The prefix is put in front of the formatted text in a second buffer of the same size, so a
    // message near 4096 bytes loses its tail.
    char line[4096];
    snprintf(line, sizeof line, "%p %s %06d %s", static_cast<void*>(this), addr.ToString().c_str(), int(recv_id),
             message);
    utp_callback_arguments a{};
    a.buf = reinterpret_cast<const uint8_t*>(line);
    a.len = strlen(line);
    ctx->Call(UTP_LOG, this, a);
}

// ---------------------------------------------------------------------------
// Set-up

void UTPSocket::Init(const UtpPackedAddr& peer, bool drawSeed, uint32_t seed, uint32_t recvId, uint32_t sendId) {
    std::erase(ctx->unbound, this);
    addr = peer;
    state = CS_IDLE;
    if (drawSeed) {
        // Draws again while the peer address and seed already belong to a socket, since the seed
        // becomes recv_id and so part of the table key.
        do {
            seed = ctx->Random(this) & 0xFFFF;
        } while (ctx->FindSocket(addr, seed));
        recvId = seed;
        // The two ids are neighbours modulo 65536: seed 0xFFFF gives send_id 0.
        sendId = (seed + 1) & 0xFFFF;
    }
    conn_seed = seed;
    recv_id = recvId & 0xFFFF;
    send_id = sendId & 0xFFFF;
    ctx->current_ms = ctx->Milliseconds(this);
    const uint64_t now = ctx->current_ms;
    last_receive_time = last_send_time = now;
    last_delay_time = now + 0x70000000;
    average_period_end = now + 5000;
    last_window_decay = now - 100;
    our_hist.clear(now);
    their_hist.clear(now);
    rtt_hist.clear(now);
    MtuReset();
    mtu_current = mtu_ceiling;
    // The key is built from addr and recv_id, so both must be final before this point.
    ctx->utp_sockets.Add(UTPSocketKey{addr, recv_id}).socket = this;
    // The congestion window starts at a single packet's payload.
    max_window = PayloadSize();
}

// Starts an outgoing connection: Init picks the ids, then the SYN is built by hand and stays in
// outbuf like any other packet until it is acknowledged. The state is set before SendPacket
// because that method reads it to classify the packet and to leave the tail probe unarmed.
int UTPSocket::Connect(const UtpPackedAddr& peer) {
    Init(peer, true, 0, 0, 0);
    state = CS_SYN_SENT;
    ctx->current_ms = ctx->Milliseconds(this);
    Log(UTP_OPT_LOG_NORMAL,
        "UTP_Connect conn_seed:%u packet_size:%u (B) target_delay:%u (ms) delay_history:%u "
        "delay_base_history:%u (minutes)",
        conn_seed, 1435u, unsigned(target_delay / 1000), 3u, 13u);
    retransmit_interval = kConnectTimeoutMs;
    retransmit_deadline = ctx->current_ms + kConnectTimeoutMs;
    const size_t window = ReceiveWindow();
    seq_nr = uint16_t(ctx->Random(this));
    // Loss handling only resends at or after this mark; it starts at our first number.
    fast_resend_mark = seq_nr;
    flush_from = seq_nr;

    auto* pkt = static_cast<OutgoingPacket*>(malloc(sizeof(OutgoingPacket) + kHeaderSize));
    pkt->length = kHeaderSize;
    // A SYN has no payload, so it adds a packet to the window count but no bytes to cur_window.
    pkt->payload = 0;
    pkt->capacity = kHeaderSize;
    pkt->time_sent = 0;
    pkt->transmissions = 0;
    pkt->need_resend = 0;
    pkt->resent_twice = 0;
    uint8_t* h = pkt->data;
    std::memset(h, 0, kHeaderSize);
    h[0] = uint8_t(ST_SYN << 4 | kVersion);
    // The SYN carries our receiving id, while later packets carry send_id. That is how the peer
    // learns which id to address.
    ByteOrder::StoreBE16(h + 2, uint16_t(recv_id));
    ByteOrder::StoreBE16(h + 4, seq_nr);
    ByteOrder::StoreBE32(h + 16, uint32_t(window));
    advertised_window = window;
    // The ring must span from the oldest outstanding number through the new one before the put, or
    // two numbers could share a slot.
    outbuf.ensure(uint16_t(seq_nr - cur_window_packets), size_t(cur_window_packets) + 1);
    outbuf.put(seq_nr, pkt);
    ++seq_nr;
    ++cur_window_packets;
    SendPacket(pkt);
    return 0;
}

// Works out the free receive space and records it as advertised, so call it only for a window that
// is about to be sent. With a buffer of 1000, 300 bytes held give 700, and 1200 held give 0
// instead of a wrapped value.
size_t UTPSocket::ReceiveWindow() {
    utp_callback_arguments a{};
    size_t held = size_t(ctx->Call(UTP_GET_READ_BUFFER_SIZE, this, a));
    size_t window = opt_rcvbuf > held ? opt_rcvbuf - held : 0;
    advertised_window = window;
    return window;
}

// ---------------------------------------------------------------------------
// Send path

ssize_t UTPSocket::WriteVector(utp_iovec* iov, size_t count) {
    if (state != CS_CONNECTED)
        return 0;
    ctx->current_ms = ctx->Milliseconds(this);
    size_t remaining = 0;
    for (size_t i = 0; i < count; ++i)
        remaining += iov[i].iov_len;
    size_t queued = 0;
    while (remaining) {
        size_t n = std::min(remaining, PayloadSize());
        // A packet pacing holds back is the most the engine takes ahead of
        // the rate: the rest waits in the pipe's queue until the timer entry
        // that sends it reports the socket writable.
        if (IsFull(ssize_t(n)) || paced_index != -1)
            break;
        WriteOutgoingPacket(n, ST_DATA, iov, count);
        remaining -= n;
        queued += n;
    }
    // The full state makes further writes return 0, and it is what later lets the receive, pacing
    // and timer paths report the socket writable once.
    if (state == CS_CONNECTED && (IsFull() || paced_index != -1))
        state = CS_CONNECTED_FULL;
    return ssize_t(queued);
}

// Splits the payload into packets, topping up the newest one first if it has not been sent yet. A
// FIN has payload 0, so it skips the top-up, gets a packet of its own and goes through the loop
// once.
void UTPSocket::WriteOutgoingPacket(size_t payload, int type, utp_iovec* iov, size_t count) {
    // With nothing outstanding the old deadline means nothing, so the retransmission timer starts
    // afresh.
    if (cur_window_packets == 0) {
        retransmit_interval = rto;
        retransmit_deadline = ctx->current_ms + rto;
    }
    const size_t packetPayload = PayloadSize();
    size_t vec = 0;
    do {
        OutgoingPacket* pkt = cur_window_packets ? static_cast<OutgoingPacket*>(outbuf.get(uint16_t(seq_nr - 1)))
                                                 : nullptr;
        size_t added;
        bool append = true;
        if (payload && pkt && pkt->transmissions == 0 && pkt->payload < packetPayload) {
            // With room for 1400 bytes, 900 already queued and 1000 new, min(1900, 1400) - 900
            // adds 500; the other 500 go into a new packet on the next round.
            added = std::min(payload + pkt->payload, packetPayload) - pkt->payload;
            size_t need = pkt->length + added;
            if (need > pkt->capacity) {
                size_t capacity = std::max(need, kHeaderSize + packetPayload);
                pkt = static_cast<OutgoingPacket*>(realloc(pkt, sizeof(OutgoingPacket) + capacity));
                pkt->capacity = capacity;
                // realloc may have moved the packet, so the ring must be given the new pointer.
                outbuf.put(uint16_t(seq_nr - 1), pkt);
            }
            append = false;
        } else {
            added = std::min(payload, packetPayload);
            // Room for a full packet is reserved even for a small write, so a later top-up seldom
            // needs realloc.
            size_t capacity = kHeaderSize + std::max(added, packetPayload);
            pkt = static_cast<OutgoingPacket*>(malloc(sizeof(OutgoingPacket) + capacity));
            pkt->length = kHeaderSize;
            pkt->payload = 0;
            pkt->capacity = capacity;
            pkt->time_sent = 0;
            pkt->transmissions = 0;
            pkt->need_resend = 0;
            pkt->resent_twice = 0;
            std::memset(pkt->data, 0, kHeaderSize);
        }
        // Copy from the vectors in order, consuming them.
        uint8_t* out = pkt->data + pkt->length;
        for (size_t left = added; left;) {
            while (vec < count && iov[vec].iov_len == 0)
                ++vec;
            if (vec == count)
                break;
            size_t n = std::min(left, iov[vec].iov_len);
            std::memcpy(out, iov[vec].iov_base, n);
            iov[vec].iov_base = static_cast<const uint8_t*>(iov[vec].iov_base) + n;
            iov[vec].iov_len -= n;
            out += n;
            left -= n;
        }
        pkt->length += added;
        pkt->payload += added;
        payload -= added;

        // The header is refreshed on a top-up as well, which gives the packet the current window
        // and acknowledgement. The sequence number is written only for a new packet, because a
        // topped-up one keeps its number.
        uint8_t* h = pkt->data;
        h[0] = uint8_t(type << 4 | kVersion);
        h[1] = 0;
        ByteOrder::StoreBE16(h + 2, uint16_t(send_id));
        ByteOrder::StoreBE32(h + 16, uint32_t(ReceiveWindow()));
        ByteOrder::StoreBE16(h + 6, ack_nr);
        if (append) {
            ByteOrder::StoreBE16(h + 4, seq_nr);
            outbuf.ensure(uint16_t(seq_nr - cur_window_packets), size_t(cur_window_packets) + 1);
            outbuf.put(seq_nr, pkt);
            ++seq_nr;
            ++cur_window_packets;
        }
    } while (payload);
    FlushPackets();
}

// Sends what is unsent or marked for resending, in sequence order, until the window or pacing
// stops it. flush_from remembers where the last scan got to, so a large window need not be walked
// from its oldest packet each time.
void UTPSocket::FlushPackets() {
    const uint16_t oldest = uint16_t(seq_nr - cur_window_packets);
    uint16_t start = flush_from;
    // A cursor outside the window falls back to the oldest packet. With seq_nr 10 and 4 packets
    // the oldest is 6; a cursor of 5 gives a distance of 65535, which is above 4.
    if (uint16_t(start - oldest) > cur_window_packets)
        start = oldest;
    bool prefixDone = true;
    const size_t packetPayload = PayloadSize();
    for (uint16_t i = start; i != seq_nr; ++i) {
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(i));
        // An empty slot belongs to a packet already acknowledged out of order; a packet that was
        // sent and is not marked for resending is just waiting for its acknowledgement.
        if (!pkt || (pkt->transmissions > 0 && !pkt->need_resend)) {
            if (prefixDone)
                flush_from = uint16_t(i + 1);
            continue;
        }
        if (IsFull())
            break;
        // The newest, partly filled packet waits for more data or for the
        // acknowledgement of the others.
        if (i == uint16_t(seq_nr - 1) && cur_window_packets > 1 && pkt->payload < packetPayload) {
            // The cursor must stay at or before this packet so that a later flush looks at it
            // again. A FIN queued behind other packets also waits here, since its payload is 0.
            prefixDone = false;
            continue;
        }
        if (!PaceAllows(pkt->length))
            break;
        SendPacket(pkt);
        if (prefixDone)
            flush_from = uint16_t(i + 1);
    }
    if (prefixDone && uint16_t(flush_from - oldest) > cur_window_packets)
        flush_from = seq_nr;
}

// Sends one queued packet, for the first time or again. Bytes are added to cur_window only on a
// first send or when need_resend is set; a repeat of a packet still counted as in flight must not
// be counted twice.
void UTPSocket::SendPacket(OutgoingPacket* pkt) {
    ctx->current_ms = ctx->Milliseconds(this);
    if (pkt->transmissions == 0 || pkt->need_resend)
        cur_window += pkt->payload;
    pkt->need_resend = 0;
    if (pkt->resent_twice) {
        // A lone copy may be lost: the window counts from it again.
        pkt->resent_twice = 0;
        window_base = uint16_t(seq_nr - cur_window_packets);
    }
    // The packet may have been built long ago, so it gets the newest acknowledgement number now.
    ByteOrder::StoreBE16(pkt->data + 6, ack_nr);
    // ProcessIncoming subtracts this from the arrival time for its round-trip sample, so a resend
    // restarts the measurement.
    pkt->time_sent = ctx->Microseconds(this);

    uint32_t flags = 0;
    if (ctx->current_ms >= mtu_search_time)
        MtuReset();
    const uint16_t number = ByteOrder::LoadBE16(pkt->data + 4);
    // A packet longer than the known good size doubles as a path MTU probe. With a floor of 1000
    // and a ceiling of 1400, a first send of 1200 bytes qualifies and one of 900 does not. A
    // non-zero probe_size means a probe is already under way, which limits them to one at a time.
    if (pkt->transmissions == 0 && mtu_floor < mtu_ceiling && pkt->length > mtu_floor &&
        pkt->length <= mtu_ceiling && probe_size == 0 && number != 0) {
        probe_seq_nr = number;
        probe_size = uint32_t(pkt->length);
        flags = UTP_UDP_DONTFRAG;
        if (ctx->log_mtu)
            Log(UTP_OPT_LOG_MTU, "MTU [PROBE] floor:%d ceiling:%d current:%d", int(mtu_floor), int(mtu_ceiling),
                int(pkt->length));
    }
    if (pkt->transmissions == 0 && state != CS_SYN_SENT)
        ArmTailProbe();
    // Counted only now, because the checks above take 0 to mean a first send, while the type below
    // expects 1 for it.
    ++pkt->transmissions;
    int type = state == CS_SYN_SENT           ? UTP_OVERHEAD_CONNECT
               : pkt->transmissions == 1 ? UTP_OVERHEAD_PAYLOAD
                                         : UTP_OVERHEAD_RETRANSMIT;
    SendData(pkt->data, pkt->length, type, flags);
}

// The last step for data and acknowledgements alike; it needs at least a full header, since it
// writes bytes 8 to 15. The timestamp goes in here, right before sending, so that time spent in
// the queue does not look like network delay to the peer.
void UTPSocket::SendData(uint8_t* bytes, size_t len, int overheadType, uint32_t flags) {
    ByteOrder::StoreBE32(bytes + 8, uint32_t(ctx->Microseconds(this)));
    ByteOrder::StoreBE32(bytes + 12, echoed_delay);
    last_send_time = ctx->current_ms;
    stats.bytes_sent += len;
    ++stats.packets_sent;
    if (ctx->callbacks[UTP_ON_OVERHEAD_STATISTICS]) {
        size_t overhead = ctx->UdpOverhead(this, addr);
        // For a first data send only the headers count as overhead; for other types the whole
        // packet does.
        if (overheadType == UTP_OVERHEAD_PAYLOAD)
            Overhead(true, overhead + kHeaderSize, UTP_OVERHEAD_HEADER);
        else
            Overhead(true, len + overhead, overheadType);
    }
    ctx->SendTo(this, bytes, len, addr, flags);
    // Every packet carries the acknowledgement, but only a state packet the
    // selective one: while packets are held out of order, a data packet
    // leaves the deferred acknowledgement due, or a sender that is also
    // receiving would learn of its losses only by its time-out.
    if (overheadType == UTP_OVERHEAD_ACK || held_count == 0 || state >= CS_GOT_FIN)
        RemoveFromAckList();
}

// ---------------------------------------------------------------------------
// Acknowledgements

void UTPSocket::SendAck() {
    uint8_t p[kHeaderSize + 2 + kMaxSelectiveAckBytes] = {};
    size_t len = kHeaderSize;
    const size_t window = ReceiveWindow();
    p[0] = uint8_t(ST_STATE << 4 | kVersion);
    ByteOrder::StoreBE16(p + 2, uint16_t(send_id));
    ByteOrder::StoreBE16(p + 4, seq_nr);
    ByteOrder::StoreBE16(p + 6, ack_nr);
    ByteOrder::StoreBE32(p + 16, uint32_t(window));
    if (held_count && state < CS_GOT_FIN) {
        // Thirty bits, and as many more as reach the newest packet held: a
        // mask that ends before it leaves the sender counting everything
        // past it as in flight, so a window with one hole near its start
        // waited for a time-out while the peer held the rest.
        size_t bits = 30;
        // Counts the numbers from ack_nr + 2 through held_top. With ack_nr 100 and held_top 150
        // that is 49, so the mask takes (49 + 31) / 32 * 4 = 8 bytes. The SeqLess test rejects a
        // held_top before ack_nr + 2, where the subtraction could wrap to a huge value.
        const uint16_t reach = uint16_t(held_top - ack_nr - 1);
        if (!SeqLess(held_top, uint16_t(ack_nr + 2)) && reach > bits)
            bits = std::min<size_t>(reach, kMaxSelectiveAckBytes * 8);
        // Looking further than the ring is long would read the same slots twice and report packets
        // that are not held.
        bits = std::min(bits, inbuf.size());
        const size_t bytes = std::max<size_t>(4, (bits + 31) / 32 * 4);
        p[1] = 1;
        p[20] = 0;
        p[21] = uint8_t(bytes);
        // Bit 0 stands for ack_nr + 2, since ack_nr + 1 is the packet still awaited.
        // ProcessIncoming reads the mask from the same starting point.
        for (size_t i = 0; i < bits; ++i)
            if (inbuf.get(uint16_t(ack_nr + 2 + i)))
                p[22 + i / 8] |= uint8_t(1u << (i % 8));
        len += 2 + bytes;
    }
    SendData(p, len, UTP_OVERHEAD_ACK);
}

// Acknowledges one number lower than the true one for the length of the call, so the peer sees an
// old acknowledgement that confirms nothing new. The selective mask is relative to the same
// lowered number and stays correct.
void UTPSocket::SendKeepAlive() {
    --ack_nr;
    SendAck();
    ++ack_nr;
}

// Puts the socket on the context's list of acknowledgements due. ida is its position there, or -1,
// so repeated calls before the list is served lead to one acknowledgement.
void UTPSocket::ScheduleAck() {
    if (ida != -1)
        return;
    auto& list = ctx->ack_sockets;
    if (list.size() == list.capacity())
        list.reserve(std::max<size_t>(16, 2 * list.capacity()));
    ida = int(list.size());
    list.push_back(this);
}

// Removes in constant time by moving the last socket into the gap, so the list keeps no order.
void UTPSocket::RemoveFromAckList() {
    if (ida == -1)
        return;
    auto& list = ctx->ack_sockets;
    UTPSocket* last = list.back();
    list[size_t(ida)] = last;
    last->ida = ida;
    list.pop_back();
    // This has to come last: if the socket is itself the last entry, last->ida above has just
    // written its old position back.
    ida = -1;
}

bool UTPSocket::HasDeliverable() const {
    // Once ack_nr has reached the peer's FIN there is no data left to hand over, just the end of
    // stream to report, and CS_GOT_FIN shows that this was done.
    if (fin_received && fin_seq_nr == ack_nr)
        return state != CS_GOT_FIN;
    return held_count > 0 && inbuf.get(uint16_t(ack_nr + 1)) != nullptr;
}

void UTPSocket::ListForDelivery() {
    if (deliver_index != -1 || !HasDeliverable())
        return;
    deliver_index = int(ctx->deliver_sockets.size());
    ctx->deliver_sockets.push_back(this);
}

namespace {

// Takes s out of a context list in O(1): the last socket takes its place.
void RemoveFromIndexedList(std::vector<UTPSocket*>& list, int UTPSocket::*index, UTPSocket* s) {
    // The member pointer selects which list position to maintain, so the delivery, pacing and
    // probe lists share this code. As in RemoveFromAckList, the index is cleared after the swap in
    // case s is the last entry.
    const int at = s->*index;
    if (at == -1)
        return;
    UTPSocket* last = list.back();
    list[size_t(at)] = last;
    last->*index = at;
    list.pop_back();
    s->*index = -1;
}

}  // namespace

void UTPSocket::RemoveFromDeliverList() {
    RemoveFromIndexedList(ctx->deliver_sockets, &UTPSocket::deliver_index, this);
}

void UTPSocket::RemoveFromPacedList() {
    RemoveFromIndexedList(ctx->paced_sockets, &UTPSocket::paced_index, this);
}

void UTPSocket::RemoveFromProbeList() {
    RemoveFromIndexedList(ctx->probe_sockets, &UTPSocket::probe_index, this);
}

void UTPSocket::FlushPaced() {
    if (state == CS_DESTROY)
        return;
    FlushPackets();
    // If pacing holds a packet back again, the socket is still on the paced list and the writable
    // report waits for a later round.
    if (state == CS_CONNECTED_FULL && paced_index == -1 && !IsFull()) {
        state = CS_CONNECTED;
        StateChange(UTP_STATE_WRITABLE);
    }
}

// The owner calls this after taking data from its buffer. It offers refused data again and tells
// the peer when the window has grown.
void UTPSocket::ReadDrained() {
    if (state == CS_UNINITIALIZED)
        return;
    read_refused = false;
    // Data the owner could not take before is offered again at the next timer entry.
    ListForDelivery();
    // The new window is worked out by hand here because ReceiveWindow would record it as
    // advertised before anything was sent.
    const size_t before = advertised_window;
    utp_callback_arguments a{};
    size_t held = size_t(ctx->Call(UTP_GET_READ_BUFFER_SIZE, this, a));
    size_t window = opt_rcvbuf > held ? opt_rcvbuf - held : 0;
    if (window <= before)
        return;
    // A peer that was told 0 has stopped sending, so it hears at once; otherwise the update can
    // wait for the acknowledgement list.
    if (before == 0) {
        SendAck();
    } else {
        ctx->current_ms = ctx->Milliseconds(this);
        ScheduleAck();
    }
}

// ---------------------------------------------------------------------------
// Receive path

size_t UTPSocket::ProcessIncoming(const uint8_t* packet, size_t len, bool syn) {
    ++stats.packets_received;
    stats.bytes_received += len;
    ++ctx->context_stats.received[len <= 23 ? 0 : len <= 373 ? 1 : len <= 723 ? 2 : len <= 1400 ? 3 : 4];
    ctx->current_ms = ctx->Milliseconds(this);
    const int type = packet[0] >> 4;
    if (type >= ST_NUM_STATES || len < kHeaderSize)
        return 0;
    const uint16_t pkSeq = ByteOrder::LoadBE16(packet + 4);
    const uint16_t pkAck = ByteOrder::LoadBE16(packet + 6);

    // Drops acknowledgements of numbers never sent or long settled. With seq_nr 100 and 5 packets
    // outstanding, 91 to 99 pass. A repeated SYN is exempt, as its sender has seen none of our
    // numbers yet.
    if (!(syn && state == CS_SYN_RECV)) {
        const uint16_t newest = uint16_t(seq_nr - 1);
        const uint16_t oldestPlausible = uint16_t(seq_nr - 1 - (cur_window_packets + 3));
        if (SeqLess(newest, pkAck) || SeqLess(pkAck, oldestPlausible))
            return 0;
    }

    const uint8_t* p = packet + kHeaderSize;
    const uint8_t* end = packet + len;
    const uint8_t* selack = nullptr;
    size_t selackLen = 0;
    // Extensions form a chain in which each starts with the type of the next and its own length.
    // Both bounds checks must come before the bytes are used, and unknown types are skipped by
    // length.
    for (uint8_t ext = packet[1]; ext;) {
        if (end - p < 2)
            return 0;
        const uint8_t next = p[0];
        const size_t extLen = p[1];
        p += 2;
        if (size_t(end - p) < extLen)
            return 0;
        if (ext == 1) {
            selack = p;
            selackLen = extLen;
        } else if (ext == 2) {
            if (extLen != 8)
                return 0;
            std::memcpy(extensions, p, 8);
        }
        p += extLen;
        ext = next;
    }
    const uint8_t* payload = p;
    const size_t payloadLen = size_t(end - p);

    // The first reply fixes where the peer's numbering starts. Setting ack_nr one below it makes
    // seqnr 0 further down, so the packet counts as the next expected one.
    if (state == CS_SYN_SENT)
        ack_nr = uint16_t(pkSeq - 1);
    last_receive_time = ctx->current_ms;
    if (syn)
        return 0;
    if (state == CS_SYN_RECV)
        retransmit_deadline = ctx->current_ms + kSynRecvIdleMs;

    // Distance past the next expected number, modulo 65536. With ack_nr 50, packet 51 gives 0, 53
    // gives 2 and a repeat of 50 gives 65535.
    const uint16_t seqnr = uint16_t(pkSeq - ack_nr - 1);
    if (seqnr >= kReorderLimit && !WithinReach(seqnr)) {
        // A repeat from just behind means that our acknowledgement may have been lost, so another
        // is due. State packets are left out, or two ends could keep acknowledging each other.
        if (type != ST_STATE && seqnr >= 0x10000 - kReorderLimit)
            ScheduleAck();
        return 0;
    }

    // Number of packets newly confirmed. With seq_nr 100 and 5 outstanding, acknowledging 96 gives
    // 96 - 94 = 2, which are 95 and 96. An older number wraps to a large value and becomes 0.
    uint16_t acks = uint16_t(pkAck - (seq_nr - 1 - cur_window_packets));
    if (acks > cur_window_packets)
        acks = 0;

    CountDupAck(pkAck);

    const uint64_t nowUs = ctx->Microseconds(this);
    size_t ackedBytes = 0;
    uint64_t minRtt = UINT64_MAX;
    // This pass only measures, leaving the packets in place: congestion control needs the total of
    // bytes and the smallest round trip before AckPacket handles them further down. Empty slots
    // were confirmed selectively earlier and are not counted again.
    for (uint16_t i = 0; i < acks; ++i) {
        const uint16_t n = uint16_t(seq_nr - cur_window_packets + i);
        auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(n));
        if (!pkt || pkt->transmissions == 0)
            continue;
        ackedBytes += pkt->payload;
        // The probe arrived, so its size becomes the new floor of the search.
        if (probe_size && probe_seq_nr == n) {
            mtu_floor = probe_size;
            MtuSearchUpdate();
            if (ctx->log_mtu)
                Log(UTP_OPT_LOG_MTU, "MTU [ACK] floor:%d ceiling:%d current:%d", int(mtu_floor), int(mtu_ceiling),
                    int(mtu_current));
        }
        // A clock that has not moved forward would make the subtraction wrap or give 0, so a fixed
        // 50 ms is used instead.
        const uint64_t sample = nowUs > pkt->time_sent ? nowUs - pkt->time_sent : 50000;
        minRtt = std::min(minRtt, sample);
    }
    if (selack)
        ackedBytes += SelectiveAckBytes(uint16_t(pkAck + 2), selack, selackLen, minRtt);

    // One-way delays of both directions.
    const uint32_t timestamp = ByteOrder::LoadBE32(packet + 8);
    // The two clocks need not agree: the difference has an unknown offset, and what matters is how
    // it changes against the lowest value seen. The peer gets it back through echoed_delay.
    const uint32_t theirDelay = timestamp ? uint32_t(nowUs) - timestamp : 0;
    echoed_delay = theirDelay;
    last_delay_time = ctx->current_ms;
    const uint32_t prevBase = their_hist.initialized ? their_hist.delay_base : 0;
    if (theirDelay)
        their_hist.add_sample(theirDelay, ctx->current_ms);
    // A falling base in their direction suggests that the clocks drift, which skews our direction
    // the opposite way, so our history moves by the same amount. Going from 5000 to 4800 shifts it
    // by 200; falls above 10000 microseconds are not carried over.
    if (prevBase && WrapLess32(their_hist.delay_base, prevBase)) {
        const uint32_t diff = prevBase - their_hist.delay_base;
        if (diff <= 10000)
            our_hist.shift(diff);
    }

    uint32_t actualDelay = ByteOrder::LoadBE32(packet + 12);
    if (actualDelay == 0x7FFFFFFF)
        actualDelay = 0;
    if (actualDelay) {
        our_hist.add_sample(actualDelay, ctx->current_ms);
        if (average_delay_base == 0)
            average_delay_base = actualDelay;
        // Takes the shorter way round the 32-bit circle as a signed distance. With base 1000, a
        // delay of 1300 adds 300, while 900 gives up = 2^32 - 100 and down = 100, so 100 is
        // subtracted.
        const uint32_t up = actualDelay - average_delay_base;
        const uint32_t down = average_delay_base - actualDelay;
        current_delay_sum += up < down ? int64_t(up) : -int64_t(down);
        ++current_delay_samples;
        if (ctx->current_ms > average_period_end) {
            // Forged delays may be anything: the sums run in 64 bits and wrap
            // back to the 32-bit fields.
            int64_t prev = average_delay;
            int64_t average = current_delay_sum / current_delay_samples;
            average_period_end += 5000;
            current_delay_sum = 0;
            current_delay_samples = 0;
            const int64_t lo = std::min(prev, average);
            const int64_t hi = std::max(prev, average);
            // If both averages lie on the same side of zero, the base moves until the nearer one
            // is 0, which keeps the numbers small. For 200 and 300, adjust is -200, the base rises
            // by 200 and the averages become 0 and 100; their difference, the drift, is unchanged.
            const int64_t adjust = lo > 0 ? -lo : hi < 0 ? -hi : 0;
            average_delay_base -= uint32_t(adjust);
            average += adjust;
            prev += adjust;
            average_delay = int32_t(average);
            const int64_t drift = average - prev;
            // Smoothed with a weight of one eighth: a drift of 80 followed by a measured 0 becomes
            // 70.
            clock_drift = int32_t((int64_t(clock_drift) * 7 + drift) / 8);
            clock_drift_raw = int32_t(drift);
        }
    }
    // Queueing one way cannot take longer than a whole round trip, so any excess is an error in
    // the base. A value of 80000 against a round trip of 60000 shifts the history by 20000.
    if (minRtt != UINT64_MAX && our_hist.get_value() > minRtt)
        our_hist.shift(uint32_t(our_hist.get_value() - minRtt));
    if (actualDelay && ackedBytes >= 1)
        ApplyCongestion(ackedBytes, actualDelay, minRtt);

    if (acks <= cur_window_packets) {
        peer_window = ByteOrder::LoadBE32(packet + 16);
        if (peer_window == 0)
            zero_window_until = ctx->current_ms + kZeroWindowMs;
        if (type == ST_STATE && state == CS_SYN_SENT) {
            // The state changes before the callback so that the owner can write from inside it.
            // That leaves acks valid, because it counts from the oldest packet and new ones join
            // at the other end.
            state = CS_CONNECTED;
            if (ctx->callbacks[UTP_ON_CONNECT]) {
                utp_callback_arguments a{};
                ctx->Call(UTP_ON_CONNECT, this, a);
            } else {
                StateChange(UTP_STATE_CONNECT);
            }
        } else if (type == ST_DATA && state == CS_SYN_RECV) {
            state = CS_CONNECTED;
            // Writes were refused until now: an owner that tried resumes here.
            StateChange(UTP_STATE_WRITABLE);
        }
        // The FIN is the last packet queued, so confirming everything outstanding confirms it too.
        if (state == CS_FIN_SENT && acks == cur_window_packets)
            state = CS_DESTROY;
        if (SeqLess(fast_resend_mark, uint16_t(pkAck + 1)))
            fast_resend_mark = uint16_t(pkAck + 1);
        for (; acks > 0; --acks) {
            // The oldest number is worked out anew on each round, as the count below shrinks. A
            // result of 2 stops the loop with that packet still in the window.
            if (AckPacket(uint16_t(seq_nr - cur_window_packets)) == 2)
                break;
            --cur_window_packets;
        }
        // Slots emptied by earlier selective acknowledgements may now be at the front. Skipping
        // them keeps the oldest number on a real packet, or the window at 0.
        while (cur_window_packets > 0 && !outbuf.get(uint16_t(seq_nr - cur_window_packets)))
            --cur_window_packets;
        if (cur_window_packets == 1) {
            auto* pkt = static_cast<OutgoingPacket*>(outbuf.get(uint16_t(seq_nr - 1)));
            // FlushPackets may have held this packet back because it was partly filled; with
            // nothing else outstanding there is no acknowledgement left to wait for.
            if (pkt && pkt->transmissions == 0)
                SendPacket(pkt);
        }
        FastResendAfterTimeout();
    }

    if (selack && cur_window_packets > 0)
        SelectiveAck(uint16_t(pkAck + 2), selack, selackLen);

    if (state == CS_CONNECTED_FULL && !IsFull() && paced_index == -1) {
        state = CS_CONNECTED;
        StateChange(UTP_STATE_WRITABLE);
    }

    if (type == ST_STATE)
        return 0;
    if (state != CS_CONNECTED && state != CS_CONNECTED_FULL && state != CS_FIN_SENT)
        return 0;
    if (type == ST_FIN && !fin_received) {
        fin_received = true;
        // The first FIN fixes where the stream ends; later ones cannot move it.
        fin_seq_nr = pkSeq;
    }

    if (seqnr == 0) {
        if (payloadLen && state != CS_FIN_SENT) {
            // The slot is taken when the owner refused all or part of this packet before. The
            // stored rest stands, and the repeat just leads to another acknowledgement.
            if (inbuf.get(pkSeq)) {
                ScheduleAck();
                return payloadLen;
            }
            // While anything is held, the packet joins the buffer, and DeliverBuffered hands the
            // run over in order. If the owner takes 600 of 1000 bytes, the other 400 are stored
            // and ack_nr stays, so the peer is not told that the packet was received in full.
            const size_t consumed = held_count == 0 ? OnRead(payload, payloadLen) : 0;
            if (consumed < payloadLen) {
                // The rest waits in the reorder buffer under this very number.
                const size_t rest = payloadLen - consumed;
                auto* entry = static_cast<ReorderEntry*>(malloc(sizeof(ReorderEntry) + rest));
                entry->length = uint32_t(rest);
                std::memcpy(entry->data, payload + consumed, rest);
                inbuf.ensure(uint16_t(ack_nr + 1), 1);
                inbuf.put(pkSeq, entry);
                if (held_count == 0 || SeqLess(held_top, pkSeq))
                    held_top = pkSeq;
                ++held_count;
            } else {
                ++ack_nr;
            }
        } else {
            // A packet without payload, such as a FIN, still uses up its number. After our own
            // FIN, payload is dropped in the same way but acknowledged.
            ++ack_nr;
        }
    } else if (!StoreOutOfOrder(seqnr, pkSeq, payload, payloadLen)) {
        return 0;
    }
    if (held_count || fin_received)
        ListForDelivery();
    ScheduleAck();
    return payloadLen;
}

bool UTPSocket::WithinReach(uint16_t seqnr) const {
    // The reorder buffer reaches 1023 past the first number missing from
    // it, not past ack_nr: ack_nr waits for the timer entry that hands the
    // buffer over, and a packet arriving before it, just behind the resend
    // that filled the hole, was dropped. A sender that counts its window
    // past a hole it resent sends such packets right after the resend.
    if (held_count == 0 || seqnr >= 0x10000 - kReorderLimit)
        return false;
    // Bounding the count by the ring size keeps it from going round twice. For example, with
    // ack_nr 100, 101 to 150 held and a limit of 1024, packet 1130 has seqnr 1029, run is 50, and
    // 979 is within reach.
    const size_t span = std::min<size_t>(seqnr, inbuf.size());
    uint16_t run = 0;
    while (run < span && inbuf.get(uint16_t(ack_nr + 1 + run)))
        ++run;
    return uint16_t(seqnr - run) < kReorderLimit;
}

bool UTPSocket::StoreOutOfOrder(uint16_t seqnr, uint16_t pkSeq, const uint8_t* payload, size_t len) {
    // Nothing after the peer's FIN belongs to the stream.
    if (fin_received && SeqLess(fin_seq_nr, pkSeq))
        return false;
    if (seqnr >= kReorderLimit && !WithinReach(seqnr))
        return false;
    // The ring must cover this number before the lookup, or the slot of another number could pass
    // for a duplicate.
    inbuf.ensure(uint16_t(ack_nr + 1), size_t(seqnr) + 1);
    if (inbuf.get(pkSeq)) {
        ++stats.duplicates_received;
        return false;
    }
    // An entry is made even for an empty payload, because a FIN that arrives early must fill its
    // place in the sequence.
    auto* entry = static_cast<ReorderEntry*>(malloc(sizeof(ReorderEntry) + len));
    entry->length = uint32_t(len);
    if (len)
        std::memcpy(entry->data, payload, len);
    inbuf.put(pkSeq, entry);
    if (held_count == 0 || SeqLess(held_top, pkSeq))
        held_top = pkSeq;
    ++held_count;
    return true;
}

// Hands over held packets in order, stopping at the first gap, at a packet the owner does not take
// whole, or at the peer's FIN. ack_nr moves only past packets that are finished with.
void UTPSocket::DeliverBuffered() {
    while (!(fin_received && fin_seq_nr == ack_nr)) {
        if (held_count == 0)
            break;
        const uint16_t next = uint16_t(ack_nr + 1);
        auto* entry = static_cast<ReorderEntry*>(inbuf.get(next));
        if (!entry)
            break;
        if (entry->length && state != CS_FIN_SENT) {
            const size_t consumed = OnRead(entry->data, entry->length);
            if (consumed < entry->length) {
                // The untaken bytes move to the front and keep their number, so the next attempt
                // goes on exactly where the owner stopped.
                std::memmove(entry->data, entry->data + consumed, entry->length - consumed);
                entry->length -= uint32_t(consumed);
                return;
            }
        }
        ack_nr = next;
        free(entry);
        inbuf.put(next, nullptr);
        --held_count;
    }
    if (fin_received && fin_seq_nr == ack_nr) {
        if (state != CS_FIN_SENT && state != CS_GOT_FIN) {
            state = CS_GOT_FIN;
            // The socket stays for three retransmission time-outs, capped, so that it can still
            // answer a peer that repeats its FIN.
            retransmit_deadline = ctx->current_ms + std::min<uint64_t>(uint64_t(rto) * 3, kMaxLingerMs);
            StateChange(UTP_STATE_EOF);
        }
        SendAck();
        // Packets numbered after the FIN may have arrived before it; they no longer count as held,
        // and FreeBuffers releases their memory.
        held_count = 0;
    }
}

void UTPSocket::DeliverPrompt() {
    switch (state) {
    case CS_SYN_SENT:
    case CS_SYN_RECV:
    case CS_CONNECTED:
    case CS_CONNECTED_FULL:
    case CS_FIN_SENT:
        break;
    default:
        return;
    }
    const uint16_t before = ack_nr;
    DeliverBuffered();
    // The end-of-stream path has already sent its acknowledgement, so one is scheduled only for
    // ordinary progress.
    if (ack_nr != before && state != CS_GOT_FIN)
        ScheduleAck();
}

// ---------------------------------------------------------------------------
// Timer check and close

void UTPSocket::CheckTimeouts() {
    if (state == CS_DESTROY)
        return;
    FlushPackets();
    switch (state) {
    case CS_SYN_SENT:
    case CS_SYN_RECV:
    case CS_CONNECTED:
    case CS_CONNECTED_FULL:
    case CS_FIN_SENT: {
        DeliverPrompt();
        if (state == CS_GOT_FIN)
            break;
        // After the peer has advertised 0 for the whole wait, a window of one packet is assumed.
        // Otherwise a lost window update would leave both ends waiting for ever.
        if (TimeReached(ctx->current_ms, zero_window_until) && peer_window == 0)
            peer_window = 1435;
        // A deadline of 0 means that none is set.
        if (retransmit_deadline && TimeReached(ctx->current_ms, retransmit_deadline)) {
            RetransmitTimeout();
            if (state == CS_DESTROY || state == CS_RESET)
                return;
        }
        if (state == CS_CONNECTED_FULL && !IsFull() && paced_index == -1) {
            state = CS_CONNECTED;
            StateChange(UTP_STATE_WRITABLE);
        }
        if ((state == CS_CONNECTED || state == CS_CONNECTED_FULL) &&
            ctx->current_ms - last_send_time >= kKeepAliveMs)
            SendKeepAlive();
        break;
    }
    case CS_GOT_FIN:
    case CS_DESTROY_DELAY:
        // Both states only wait for their time to run out. Closing from CS_GOT_FIN keeps the
        // deadline set at the end of stream, so the wait is not extended.
        if (TimeReached(ctx->current_ms, retransmit_deadline)) {
            state = state == CS_DESTROY_DELAY ? CS_DESTROY : CS_RESET;
            if (cur_window_packets > 0)
                Error(UTP_ECONNRESET);
        }
        break;
    default:
        break;
    }
}

// Starts an orderly shutdown where there is a connection to end; states with nothing to finish go
// straight to CS_DESTROY. The socket itself is not freed here.
void UTPSocket::Close() {
    ctx->current_ms = ctx->Milliseconds(this);
    switch (state) {
    case CS_CONNECTED:
    case CS_CONNECTED_FULL:
        // The state changes before the FIN is queued, so data that arrives from now on is
        // acknowledged but no longer handed to the owner.
        state = CS_FIN_SENT;
        WriteOutgoingPacket(0, ST_FIN, nullptr, 0);
        break;
    case CS_SYN_SENT:
        // The SYN may still be answered, so the socket lingers for two retransmission time-outs,
        // capped, before it is destroyed.
        retransmit_deadline = ctx->current_ms + std::min<uint64_t>(uint64_t(rto) * 2, kMaxConnectLingerMs);
        state = CS_DESTROY_DELAY;
        break;
    case CS_GOT_FIN:
        state = CS_DESTROY_DELAY;
        break;
    default:
        state = CS_DESTROY;
        break;
    }
    callbacks_enabled = false;
}
