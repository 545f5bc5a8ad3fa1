// The context of the first uTP variant: callbacks, the socket table, the
// dispatch of received datagrams, the timer pass and the public operations.
//
// Threads: everything here runs on the owner's thread of the context.

#include <algorithm>
#include <cstring>

#include "net/utp/UtpRandom.h"
#include "net/utp/UtpSocket.h"
#include "util/codec/ByteOrder.h"

using namespace utp;

// ---------------------------------------------------------------------------
// Delay history and rings

void DelayHist::clear(uint64_t now) {
    // The zeros written here never act as a base: with initialized false, the next add_sample
    // refills the base history from its own sample.
    delay_base = 0;
    std::fill(std::begin(cur_delay_hist), std::end(cur_delay_hist), 0u);
    cur_delay_idx = 0;
    std::fill(std::begin(delay_base_hist), std::end(delay_base_hist), 0u);
    delay_base_idx = 0;
    delay_base_time = now;
    initialized = false;
}

// Samples matter only relative to the lowest one seen lately, so a constant offset between two
// clocks cancels out. Samples 1000, 1040, 1010 are stored as 0, 40, 10. Comparisons go through
// WrapLess32 because the 32-bit values may wrap.
void DelayHist::add_sample(uint32_t sample, uint64_t now) {
    if (!initialized) {
        std::fill(std::begin(delay_base_hist), std::end(delay_base_hist), sample);
        delay_base = sample;
        initialized = true;
    }
    if (WrapLess32(sample, delay_base_hist[delay_base_idx]))
        delay_base_hist[delay_base_idx] = sample;
    // The base must be lowered before the subtraction below, or a new minimum would give a huge
    // unsigned delay. With base 1000 and sample 950 the base becomes 950 and the stored delay 0.
    if (WrapLess32(sample, delay_base))
        delay_base = sample;
    cur_delay_hist[cur_delay_idx] = sample - delay_base;
    cur_delay_idx = (cur_delay_idx + 1) % 3;
    // After more than 60000 ms the oldest of the 13 slots is overwritten and the base recomputed
    // from all of them. This is the step that lets the base rise again once an old minimum has
    // dropped out. One call advances one slot at most, however long the gap was.
    if (now - delay_base_time > 60000) {
        delay_base_time = now;
        delay_base_idx = (delay_base_idx + 1) % 13;
        delay_base_hist[delay_base_idx] = sample;
        delay_base = delay_base_hist[0];
        for (uint32_t v : delay_base_hist)
            if (WrapLess32(v, delay_base))
                delay_base = v;
    }
}

// Moves the base without a new sample. The addition wraps modulo 2^32, so a large offset works as
// a negative one. Delays already stored in cur_delay_hist keep their values.
void DelayHist::shift(uint32_t offset) {
    for (uint32_t& v : delay_base_hist)
        v += offset;
    delay_base += offset;
}

// The minimum of the last three delays, so one late packet does not raise it: 40, 10, 25 gives 10.
// Slots not yet filled since clear() hold 0 and keep the result at 0.
uint32_t DelayHist::get_value() const {
    return std::min({cur_delay_hist[0], cur_delay_hist[1], cur_delay_hist[2]});
}

// The slot count is a power of two throughout, so that masking a sequence number with mask_ yields
// its slot.
SizableRing::SizableRing() : elements_(static_cast<void**>(calloc(16, sizeof(void*)))), mask_(15) {}

// Frees the slot array only; whatever the elements point to has to be released by the code that
// stored it.
SizableRing::~SizableRing() { free(elements_); }

// Grows the ring until it holds span consecutive sequence numbers starting at first, and never
// shrinks it. The size doubles: 16 slots and span 17 give 32.
void SizableRing::ensure(uint16_t first, size_t span) {
    if (span <= mask_ + 1)
        return;
    size_t size = mask_ + 1;
    while (size < span)
        size *= 2;
    void** grown = static_cast<void**>(calloc(size, sizeof(void*)));
    // Each element moves to the slot its number has under the new mask: number 20 goes from slot 4
    // to slot 20. The number is rebuilt from first, so first must be the lowest one in use. The
    // uint16_t cast carries the walk across 65535 to 0.
    for (size_t i = 0; i <= mask_; ++i) {
        uint16_t n = uint16_t(first + i);
        grown[n & (size - 1)] = elements_[n & mask_];
    }
    free(elements_);
    elements_ = grown;
    mask_ = size - 1;
}

// ---------------------------------------------------------------------------
// Built-in callbacks

namespace {

// The context passes no address check of its own, so a null address is taken here as not being
// IPv6.
uint64_t DefaultUdpMtu(utp_callback_arguments* a) {
    return a->address && a->address->sa_family == AF_INET6 ? 1232 : 1402;
}

uint64_t DefaultUdpOverhead(utp_callback_arguments* a) {
    return a->address && a->address->sa_family == AF_INET6 ? 76 : 28;
}

uint64_t DefaultMilliseconds(utp_callback_arguments* a) { return a->context->clock.Milliseconds(); }

uint64_t DefaultMicroseconds(utp_callback_arguments* a) { return a->context->clock.Microseconds(); }

uint64_t DefaultRandom(utp_callback_arguments*) { return UtpSecureRandom32(); }

// Slots skipped for a closed socket. Sending stays on: a closed socket still
// acknowledges and retransmits until its FIN is acknowledged.
bool SilencedSlot(int slot) {
    // A range test on slot numbers: a slot inserted between these two becomes silenced for closed
    // sockets as well.
    return (slot >= UTP_ON_ACCEPT && slot <= UTP_ON_DELAY_SAMPLE) || slot == UTP_LOG;
}

// Upper bounds are inclusive: 23 bytes count in bucket 0, 24 in bucket 1, 1401 in bucket 4.
size_t SizeBucket(size_t len) {
    return len <= 23 ? 0 : len <= 373 ? 1 : len <= 723 ? 2 : len <= 1400 ? 3 : 4;
}

}  // namespace

// The single gate to the callbacks. Callers fill in only the fields special to their slot;
// context, socket and type are set here. A missing or silenced callback yields 0, so 0 has to be a
// harmless answer for the caller, as with UTP_ON_FIREWALL, where it admits the peer.
uint64_t struct_utp_context::Call(int slot, UTPSocket* socket, utp_callback_arguments& args) {
    utp_callback_t* fn = callbacks[slot];
    if (!fn || (socket && !socket->callbacks_enabled && SilencedSlot(slot)))
        return 0;
    args.context = this;
    args.socket = socket;
    args.callback_type = slot;
    return fn(&args);
}

uint64_t struct_utp_context::Milliseconds(UTPSocket* socket) {
    utp_callback_arguments a{};
    return Call(UTP_GET_MILLISECONDS, socket, a);
}

uint64_t struct_utp_context::Microseconds(UTPSocket* socket) {
    utp_callback_arguments a{};
    return Call(UTP_GET_MICROSECONDS, socket, a);
}

uint32_t struct_utp_context::Random(UTPSocket* socket) {
    utp_callback_arguments a{};
    return uint32_t(Call(UTP_GET_RANDOM, socket, a));
}

// The address points into this stack frame, so a callback may use it during the call but must not
// keep it.
size_t struct_utp_context::UdpOverhead(UTPSocket* socket, const UtpPackedAddr& addr) {
    sockaddr_storage ss;
    utp_callback_arguments a{};
    a.address_len = addr.ToSockaddr(&ss);
    a.address = reinterpret_cast<const sockaddr*>(&ss);
    return size_t(Call(UTP_GET_UDP_OVERHEAD, socket, a));
}

// Both counters advance before the callback runs and regardless of whether one is installed.
// UTP_CheckTimeouts reports the growth of packets_out as its packetsSent.
void struct_utp_context::SendTo(UTPSocket* socket, const uint8_t* buf, size_t len, const UtpPackedAddr& addr,
                                uint32_t flags) {
    ++context_stats.sent[SizeBucket(len)];
    ++packets_out;
    sockaddr_storage ss;
    utp_callback_arguments a{};
    a.buf = buf;
    a.len = len;
    a.flags = flags;
    a.address_len = addr.ToSockaddr(&ss);
    a.address = reinterpret_cast<const sockaddr*>(&ss);
    // The owner may have released its side of a closed socket: it sees none.
    Call(UTP_SENDTO, socket && socket->callbacks_enabled ? socket : nullptr, a);
}

// Answers a packet that has no socket, hence the null socket passed on. Type and version share the
// first byte, the type in the upper four bits; header fields not set here stay zero.
void struct_utp_context::SendReset(const UtpPackedAddr& addr, uint32_t connid, uint16_t ackNr, uint16_t seqNr) {
    uint8_t p[kHeaderSize] = {};
    p[0] = uint8_t(ST_RESET << 4 | kVersion);
    ByteOrder::StoreBE16(p + 2, uint16_t(connid));
    ByteOrder::StoreBE16(p + 4, seqNr);
    ByteOrder::StoreBE16(p + 6, ackNr);
    SendTo(nullptr, p, sizeof p, addr, 0);
}

// The table is keyed by the peer's address and our recv_id, the id that the peer puts in ordinary
// packets to us.
UTPSocket* struct_utp_context::FindSocket(const UtpPackedAddr& addr, uint32_t id) {
    UTPSocketKeyData* d = utp_sockets.Lookup(UTPSocketKey{addr, id});
    return d ? d->socket : nullptr;
}

// Finds a socket by either of its two ids, which differ by one. A socket accepted for SYN id 100
// is listed under 101, so a lookup of 100 misses, tries 101 and matches on send_id. The casts make
// the neighbour of 65535 wrap to 0.
UTPSocket* struct_utp_context::FindForReset(const UtpPackedAddr& addr, uint16_t id) {
    if (UTPSocket* s = FindSocket(addr, id))
        return s;
    for (uint16_t near : {uint16_t(id + 1), uint16_t(id - 1)}) {
        UTPSocket* s = FindSocket(addr, near);
        if (s && s->send_id == id)
            return s;
    }
    return nullptr;
}

// Removes a socket from every place that holds a pointer to it, then frees it. The state change is
// announced first, while the socket is still whole.
void struct_utp_context::DeleteSocket(UTPSocket* s) {
    s->StateChange(UTP_STATE_DESTROYING);
    // UTP_ProcessUdp reads through this cached pointer before any lookup, so it must not outlive
    // the socket.
    if (last_utp_socket == s)
        last_utp_socket = nullptr;
    // The state tells where the socket is registered: in unbound while uninitialized, otherwise in
    // the table. The key is built from the socket's own fields, so this has to come before the
    // delete.
    if (s->state != CS_UNINITIALIZED)
        utp_sockets.Delete(UTPSocketKey{s->addr, s->recv_id});
    else
        std::erase(unbound, s);
    s->RemoveFromAckList();
    s->RemoveFromDeliverList();
    s->RemoveFromPacedList();
    s->RemoveFromProbeList();
    delete s;
}

// ---------------------------------------------------------------------------
// Context operations

struct_utp_context* UTP_Init(const uint32_t* packetSize) {
    auto* ctx = new struct_utp_context;
    // The pointer is kept, not the number behind it, so the variable must outlive the context.
    ctx->packet_size_source = packetSize;
    ctx->callbacks[UTP_GET_UDP_MTU] = DefaultUdpMtu;
    ctx->callbacks[UTP_GET_UDP_OVERHEAD] = DefaultUdpOverhead;
    ctx->callbacks[UTP_GET_MILLISECONDS] = DefaultMilliseconds;
    ctx->callbacks[UTP_GET_MICROSECONDS] = DefaultMicroseconds;
    ctx->callbacks[UTP_GET_RANDOM] = DefaultRandom;
    // Goes through the callback table, so the clock slot must be filled before; with an empty slot
    // this would read 0.
    ctx->current_ms = ctx->Milliseconds(nullptr);
    return ctx;
}

// Deletes the sockets still registered, in the table and in unbound, before the context they refer
// to. The second loop ends because DeleteSocket erases an uninitialized socket from unbound.
void UTP_Destroy(struct_utp_context* ctx) {
    if (!ctx)
        return;
    decltype(ctx->utp_sockets)::Iterator it;
    while (auto* e = ctx->utp_sockets.Next(it))
        ctx->DeleteSocket(e->data.socket);
    while (!ctx->unbound.empty())
        ctx->DeleteSocket(ctx->unbound.back());
    delete ctx;
}

// Also replaces the built-in functions. A null fn empties the slot, after which Call answers 0 for
// it; an index out of range is ignored.
void UTP_SetCallback(struct_utp_context* ctx, int slot, utp_callback_t* fn) {
    if (ctx && slot >= 0 && slot < UTP_ARRAY_SIZE)
        ctx->callbacks[slot] = fn;
}

void UTP_SetContextUserdata(struct_utp_context* ctx, void* userdata) {
    if (ctx)
        ctx->userdata = userdata;
}

void* UTP_GetContextUserdata(struct_utp_context* ctx) { return ctx ? ctx->userdata : nullptr; }

utp_context_stats* UTP_GetContextStats(struct_utp_context* ctx) { return ctx ? &ctx->context_stats : nullptr; }

// Returns 0 when the option was stored and -1 for a null context or an unknown option.
int UTP_ContextSetOption(struct_utp_context* ctx, int opt, int value) {
    if (!ctx)
        return -1;
    switch (opt) {
    case UTP_OPT_LOG_NORMAL: ctx->log_normal = value != 0; return 0;
    case UTP_OPT_LOG_MTU: ctx->log_mtu = value != 0; return 0;
    case UTP_OPT_LOG_DEBUG: ctx->log_debug = value != 0; return 0;
    case UTP_OPT_SNDBUF: ctx->opt_sndbuf = size_t(value); return 0;
    case UTP_OPT_RCVBUF: ctx->opt_rcvbuf = size_t(value); return 0;
    case UTP_OPT_TARGET_DELAY: ctx->target_delay = size_t(value); return 0;
    }
    return -1;
}

int UTP_ContextGetOption(struct_utp_context* ctx, int opt) {
    if (!ctx)
        return -1;
    switch (opt) {
    case UTP_OPT_LOG_NORMAL: return ctx->log_normal;
    case UTP_OPT_LOG_MTU: return ctx->log_mtu;
    case UTP_OPT_LOG_DEBUG: return ctx->log_debug;
    case UTP_OPT_SNDBUF: return int(ctx->opt_sndbuf);
    case UTP_OPT_RCVBUF: return int(ctx->opt_rcvbuf);
    case UTP_OPT_TARGET_DELAY: return int(ctx->target_delay);
    }
    return -1;
}

// Returns 0 when the datagram is not uTP, so the caller may treat it otherwise, and 1 for any uTP
// packet, even one that is dropped. Resets and SYNs are handled on their own; the rest goes to an
// existing socket or is answered with a reset.
int UTP_ProcessUdp(struct_utp_context* ctx, const uint8_t* buf, size_t len, const sockaddr* from,
                   socklen_t fromLen, const sockaddr* local, socklen_t localLen) {
    if (!ctx || !buf || !from)
        return 0;
    if (!IsUtpPacket(buf, len))
        return 0;
    UtpPackedAddr addr(from, fromLen);
    // Bytes 2-3 hold the connection id and 4-5 the sequence number, both big-endian. The type is
    // the upper half of byte 0: 0x41 gives 4.
    const uint16_t id = ByteOrder::LoadBE16(buf + 2);
    const uint16_t pkSeq = ByteOrder::LoadBE16(buf + 4);
    const int type = buf[0] >> 4;

    if (type == ST_RESET) {
        UTPSocket* s = ctx->FindForReset(addr, id);
        if (!s)
            return 1;
        // A socket that was closing already goes to CS_DESTROY, which the timer pass deletes. Any
        // other becomes CS_RESET and stays allocated, since its owner still holds the pointer. The
        // state is set before Error so that it is current when the error is raised.
        s->state = (s->state == CS_DESTROY_DELAY || s->state == CS_FIN_SENT || s->state == CS_DESTROY)
                       ? CS_DESTROY
                       : CS_RESET;
        s->Overhead(false, len + ctx->UdpOverhead(s, addr), UTP_OVERHEAD_CLOSE);
        s->Error(UTP_ECONNRESET);
        return 1;
    }

    if (type == ST_SYN) {
        // Without an accept callback nobody could take the socket, so the SYN is dropped without a
        // reset.
        if (!ctx->callbacks[UTP_ON_ACCEPT])
            return 1;
        // Our receive id is the SYN's id plus one, wrapping from 65535 to 0. A repeated SYN
        // computes the same value and so finds the socket made for the first.
        const uint16_t recvId = uint16_t(id + 1);
        if (UTPSocket* known = ctx->FindSocket(addr, recvId)) {
            // The same SYN again: our answer was lost, so the connector would
            // time out without a second one.
            if (known->state == CS_SYN_RECV && known->ack_nr == pkSeq)
                known->SendAck();
            return 1;
        }
        // Checked after the lookup for a repeated SYN, so a full table still lets handshakes under
        // way be answered.
        if (ctx->utp_sockets.count() > kMaxSockets)
            return 1;
        // A nonzero answer refuses the peer. Asking before the socket is created means a refusal
        // leaves nothing to undo.
        utp_callback_arguments fw{};
        fw.address = from;
        fw.address_len = fromLen;
        if (ctx->Call(UTP_ON_FIREWALL, nullptr, fw) != 0)
            return 1;
        auto* s = new UTPSocket(ctx);
        s->Init(addr, false, id, recvId, id);
        if (local)
            s->local_addr = UtpPackedAddr(local, localLen);
        // The duplicate test above compares ack_nr with the sequence number of a repeated SYN, so
        // it starts at that number.
        s->ack_nr = pkSeq;
        s->seq_nr = uint16_t(ctx->Random(s));
        s->fast_resend_mark = s->seq_nr;
        s->flush_from = s->seq_nr;
        s->state = CS_SYN_RECV;
        s->retransmit_deadline = ctx->current_ms + kSynRecvIdleMs;
        size_t consumed = s->ProcessIncoming(buf, len, true);
        // The answer leaves before UTP_ON_ACCEPT, so what the owner sends from that callback comes
        // after it.
        s->SendAck();
        utp_callback_arguments acc{};
        acc.address = from;
        acc.address_len = fromLen;
        ctx->Call(UTP_ON_ACCEPT, s, acc);
        // Whatever was not consumed as payload counts as header cost: 20 bytes received, 28 of UDP
        // overhead and 0 consumed make 48.
        if (ctx->callbacks[UTP_ON_OVERHEAD_STATISTICS]) {
            size_t overhead = ctx->UdpOverhead(s, addr);
            s->Overhead(false, len + overhead - consumed, UTP_OVERHEAD_HEADER);
            s->Overhead(true, overhead + kHeaderSize, UTP_OVERHEAD_ACK);
        }
        return 1;
    }

    // Consecutive datagrams often belong to one socket, so the last one found is tried before the
    // table. Both id and address must match, as different peers may use the same id.
    UTPSocket* s = ctx->last_utp_socket;
    if (!s || s->recv_id != id || s->addr != addr) {
        s = ctx->FindSocket(addr, id);
        ctx->last_utp_socket = s;
    }
    if (!s) {
        ctx->current_ms = ctx->Milliseconds(nullptr);
        // A stray packet seen before only renews its timestamp and gets no second reset. The entry
        // expires once kResetRepeatMs pass without a repeat.
        for (ResetInfo& r : ctx->rst_info) {
            if (r.connid == id && r.ack_nr == pkSeq && r.addr == addr) {
                r.timestamp = ctx->current_ms;
                return 1;
            }
        }
        // Once too many strays are remembered, new ones go unanswered, which bounds both the list
        // and the resets sent.
        if (ctx->rst_info.size() > kMaxRememberedResets)
            return 1;
        // The timer pass shrinks this vector, possibly to capacity 0, so growth starts from at
        // least 16 and doubles from there.
        if (ctx->rst_info.size() == ctx->rst_info.capacity())
            ctx->rst_info.reserve(std::max<size_t>(16, 2 * ctx->rst_info.capacity()));
        ctx->rst_info.push_back(ResetInfo{addr, id, pkSeq, ctx->current_ms});
        ctx->SendReset(addr, id, pkSeq, uint16_t(ctx->Random(nullptr)));
        return 1;
    }
    // Taken from every datagram that names one, so UTP_GetLocalName reports the address used last.
    if (local)
        s->local_addr = UtpPackedAddr(local, localLen);
    size_t consumed = s->ProcessIncoming(buf, len, false);
    if (ctx->callbacks[UTP_ON_OVERHEAD_STATISTICS])
        s->Overhead(false, len + ctx->UdpOverhead(s, addr) - consumed, UTP_OVERHEAD_HEADER);
    return 1;
}

// The quoted packet is one we sent, so it carries our send id; FindForReset is used because it can
// match that id too. Returns 0 if no socket fits.
int UTP_ProcessIcmpFragmentation(struct_utp_context* ctx, const uint8_t* buf, size_t len, const sockaddr* to,
                                 socklen_t toLen, uint16_t nextHopMtu) {
    if (!ctx || !buf || !to || !IsUtpPacket(buf, len))
        return 0;
    UTPSocket* s = ctx->FindForReset(UtpPackedAddr(to, toLen), ByteOrder::LoadBE16(buf + 2));
    if (!s)
        return 0;
    s->MtuIcmp(nextHopMtu);
    return 1;
}

// Serves waiting deliveries, paced sending and tail probes on every call, and the full socket walk
// only once kTimerPassMs has passed. Returns the sockets in the table plus the remembered resets,
// so sockets never connected do not count.
size_t UTP_CheckTimeouts(struct_utp_context* ctx, size_t* packetsSent) {
    if (!ctx)
        return 0;
    const size_t before = ctx->packets_out;
    ctx->current_ms = ctx->Milliseconds(nullptr);
    // Only the sockets listed before this call: a read callback that lists
    // its socket again is served by the next one. A full pass below serves
    // every socket anyway.
    ctx->deliver_due.swap(ctx->deliver_sockets);
    // An index of -1 means not listed. The whole batch is reset before any socket is served,
    // because the old indexes refer to the list just swapped out and a callback may list a socket
    // anew.
    for (UTPSocket* s : ctx->deliver_due)
        s->deliver_index = -1;
    const bool pass = ctx->current_ms - ctx->last_check >= kTimerPassMs;
    if (!pass)
        for (UTPSocket* s : ctx->deliver_due)
            s->DeliverPrompt();
    ctx->deliver_due.clear();
    // Listed before this call only: a socket listed again while flushing
    // waits for the next entry, when its rate allows more.
    ctx->paced_due.swap(ctx->paced_sockets);
    for (UTPSocket* s : ctx->paced_due)
        s->paced_index = -1;
    for (size_t i = 0; i < ctx->paced_due.size(); ++i)
        ctx->paced_due[i]->FlushPaced();
    ctx->paced_due.clear();
    ctx->probe_due.swap(ctx->probe_sockets);
    for (UTPSocket* s : ctx->probe_due)
        s->probe_index = -1;
    // The swap took every socket off the probe list. Those with nothing in flight or no longer
    // sending stay off; those not yet due are armed again, or their probe would be forgotten.
    for (UTPSocket* s : ctx->probe_due) {
        const bool sending = s->state == CS_CONNECTED || s->state == CS_CONNECTED_FULL || s->state == CS_FIN_SENT;
        if (s->cur_window == 0 || !sending)
            continue;
        if (TimeReached(ctx->current_ms, s->tail_probe_at))
            s->TailProbe();
        else
            s->ArmTailProbe(false);
    }
    ctx->probe_due.clear();
    if (pass) {
        ctx->last_check = ctx->current_ms;
        auto& resets = ctx->rst_info;
        // The last entry fills the gap of a removed one, so i stays put and the moved entry is
        // tested next. Order in this list does not matter.
        for (size_t i = 0; i < resets.size();) {
            if (uint32_t(ctx->current_ms - resets[i].timestamp) >= kResetRepeatMs) {
                resets[i] = resets.back();
                resets.pop_back();
            } else {
                ++i;
            }
        }
        if (resets.capacity() != resets.size())
            resets.shrink_to_fit();

        decltype(ctx->utp_sockets)::Iterator it;
        // CheckTimeouts may itself move a socket to CS_DESTROY, so the state is read after it. The
        // walk relies on Next coping with the removal of the entry it has just returned.
        while (auto* e = ctx->utp_sockets.Next(it)) {
            UTPSocket* s = e->data.socket;
            s->CheckTimeouts();
            if (s->state == CS_DESTROY)
                ctx->DeleteSocket(s);
        }
    }
    if (packetsSent)
        *packetsSent = ctx->packets_out - before;
    return ctx->utp_sockets.count() + ctx->rst_info.size();
}

size_t UTP_PacedSockets(const struct_utp_context* ctx) { return ctx ? ctx->paced_sockets.size() : 0; }

// The count in listed is taken before the loop empties the list. Each turn ends by unlisting its
// socket, which is what makes the loop finish.
void UTP_IssueDeferredAcks(struct_utp_context* ctx, size_t* listed) {
    if (!ctx)
        return;
    if (listed)
        *listed = ctx->ack_sockets.size();
    while (!ctx->ack_sockets.empty()) {
        UTPSocket* s = ctx->ack_sockets.back();
        // What the reorder buffer holds in order goes to the owner first,
        // so that the acknowledgement names it: one sent before named the
        // filled hole as missing and every packet past it as taken, which
        // told the sender that a resend it had sent twice was lost again.
        if (s->deliver_index != -1 && !s->read_refused) {
            // Unlisted before delivery, so that a read callback can list the socket again.
            s->RemoveFromDeliverList();
            s->DeliverPrompt();
        }
        s->SendAck();
        s->RemoveFromAckList();
    }
}

// ---------------------------------------------------------------------------
// Socket operations

UTPSocket* UTP_CreateSocket(struct_utp_context* ctx) {
    if (!ctx)
        return nullptr;
    auto* s = new UTPSocket(ctx);
    // The socket has no address or ids to be keyed by yet; this list is how UTP_Destroy finds it.
    ctx->unbound.push_back(s);
    return s;
}

int UTP_SetSockOpt(UTPSocket* s, int opt, int value) {
    if (!s)
        return -1;
    switch (opt) {
    case UTP_OPT_SNDBUF: s->opt_sndbuf = size_t(value); return 0;
    case UTP_OPT_RCVBUF: s->opt_rcvbuf = size_t(value); return 0;
    case UTP_OPT_TARGET_DELAY: s->target_delay = size_t(value); return 0;
    }
    return -1;
}

int UTP_GetSockOpt(UTPSocket* s, int opt) {
    if (!s)
        return -1;
    switch (opt) {
    case UTP_OPT_SNDBUF: return int(s->opt_sndbuf);
    case UTP_OPT_RCVBUF: return int(s->opt_rcvbuf);
    case UTP_OPT_TARGET_DELAY: return int(s->target_delay);
    }
    return -1;
}

// A null address leaves a fresh socket as it was, so connecting can be tried again. A second
// connect on a used socket fails and marks it CS_DESTROY, and the next timer pass deletes it.
int UTP_Connect(UTPSocket* s, const sockaddr* to, socklen_t toLen) {
    if (!s)
        return -1;
    if (s->state != CS_UNINITIALIZED || !to) {
        if (s->state != CS_UNINITIALIZED)
            s->state = CS_DESTROY;
        return -1;
    }
    return s->Connect(UtpPackedAddr(to, toLen));
}

ssize_t UTP_Write(UTPSocket* s, const void* buf, size_t len) {
    utp_iovec one{buf, len};
    return UTP_WriteVector(s, &one, 1);
}

ssize_t UTP_WriteVector(UTPSocket* s, const utp_iovec* iov, size_t count) {
    if (!s || !iov || count == 0)
        return -1;
    // Entries past the first 1024 are left out of this call. WriteVector gets a copy, so the
    // caller's const array stays unchanged.
    constexpr size_t kMaxVectors = 1024;
    count = std::min(count, kMaxVectors);
    utp_iovec copy[kMaxVectors];
    std::copy(iov, iov + count, copy);
    return s->WriteVector(copy, count);
}

void UTP_ReadDrained(UTPSocket* s) {
    if (s)
        s->ReadDrained();
}

// The pointer must not be used after this: an uninitialized socket is freed at once, any other
// when the timer pass finds it in CS_DESTROY. Callbacks are switched off before DeleteSocket
// announces its state change.
void UTP_Close(UTPSocket* s) {
    if (!s)
        return;
    if (s->state == CS_UNINITIALIZED) {
        // Never entered the table: nothing to linger for.
        s->callbacks_enabled = false;
        s->ctx->DeleteSocket(s);
        return;
    }
    s->Close();
}

namespace {
// Copies no more than the caller's buffer holds and reports the bytes copied, not the full address
// length: a size of 8 yields 8.
int CopyName(const UtpPackedAddr& a, sockaddr* out, socklen_t* outLen) {
    sockaddr_storage ss;
    socklen_t len = a.ToSockaddr(&ss);
    socklen_t n = std::min(len, *outLen);
    std::memcpy(out, &ss, n);
    *outLen = n;
    return 0;
}
}  // namespace

int UTP_GetPeerName(UTPSocket* s, sockaddr* addr, socklen_t* addrLen) {
    if (!s || !addr || !addrLen || s->state == CS_UNINITIALIZED)
        return -1;
    return CopyName(s->addr, addr, addrLen);
}

int UTP_GetLocalName(UTPSocket* s, sockaddr* addr, socklen_t* addrLen) {
    if (!s || !addr || !addrLen || s->state == CS_UNINITIALIZED)
        return -1;
    return CopyName(s->local_addr, addr, addrLen);
}

// Each output is optional. An uninitialized socket gives zeros along with -1, a null one writes
// nothing. The age is measured against current_ms, so it is only as fresh as the context's last
// clock reading.
int UTP_GetDelays(UTPSocket* s, uint32_t* ours, uint32_t* theirs, uint32_t* age) {
    if (!s)
        return -1;
    bool ok = s->state != CS_UNINITIALIZED;
    if (ours)
        *ours = ok ? s->our_hist.get_value() : 0;
    if (theirs)
        *theirs = ok ? s->their_hist.get_value() : 0;
    if (age)
        *age = ok ? uint32_t(s->ctx->current_ms - s->last_delay_time) : 0;
    return ok ? 0 : -1;
}

utp_socket_stats* UTP_GetStats(UTPSocket* s) {
    if (!s)
        return nullptr;
    // The estimate is filled in on request, with the ceiling standing in while mtu_current is 0.
    // The result points into the socket and is valid only as long as it lives.
    s->stats.mtu_estimate = s->mtu_current ? s->mtu_current : s->mtu_ceiling;
    return &s->stats;
}

struct_utp_context* UTP_GetContext(UTPSocket* s) { return s ? s->ctx : nullptr; }

void UTP_SetUserdata(UTPSocket* s, void* userdata) {
    if (s)
        s->userdata = userdata;
}

void* UTP_GetUserdata(UTPSocket* s) { return s ? s->userdata : nullptr; }
