/*
 * Connects the owner's UDP loop to the sockets of one context, in both directions. An incoming
 * datagram is checked for this variant's header, matched by peer address and connection id to a
 * socket in the table, and handed to that socket; a SYN without a match may create one, and other
 * packets for unknown connections are answered with a reset. Going out, sockets reach the clock,
 * the network and the owner through Call, which runs the installed callback or a default. The
 * regular timer call frees closed sockets, then lets each remaining one acknowledge and send.
 * Closing a socket only marks it, so pointers stay valid while callbacks run.
 */
#include "net/utp2/Utp2Context.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/utp/UtpRandom.h"
#include "net/utp2/Utp2Socket.h"
#include "util/codec/ByteOrder.h"

namespace {

// The comparison is strict, so the timer part runs when more than 100 ms have passed since the
// last one; acknowledging and sending happen on each call regardless.
constexpr uint64_t kUtp2CheckIntervalMs = 100;
// The defaults of the size callbacks: the largest payload, the IP and UDP
// header bytes, and the starting ceiling of the MTU search, by family.
constexpr uint64_t kUtp2DefaultMtuV6 = 1232, kUtp2DefaultMtuV4 = 1402;
constexpr uint64_t kUtp2OverheadV6 = 76, kUtp2OverheadV4 = 28;
constexpr uint64_t kUtp2CeilingV6 = 1232, kUtp2CeilingV4 = 1472;
// Longer messages are cut to 4095 characters plus the terminator; the socket prefix added in VLog
// takes its room from the same limit.
constexpr size_t kUtp2LogBufferSize = 4096;

// A null address counts as IPv4, so a record without a peer gets the IPv4 defaults.
bool Utp2IsV6(const sockaddr* address) { return address && address->sa_family == AF_INET6; }

// Only IPv4 and IPv6 peers can be packed; anything else would become 0.0.0.0:0.
bool Utp2IsPeerAddress(const sockaddr* address, socklen_t length) {
    if (!address) return false;
    // The length must cover the whole structure of its family; a shorter address is refused here,
    // before it gets packed.
    if (address->sa_family == AF_INET) return length >= static_cast<socklen_t>(sizeof(sockaddr_in));
    if (address->sa_family == AF_INET6) return length >= static_cast<socklen_t>(sizeof(sockaddr_in6));
    return false;
}

// The packed form of an address taken from a callback record, for the
// defaults that depend on the family.
bool Utp2ArgsV6(const utp2_callback_arguments& args) { return Utp2IsV6(args.address); }

}  // namespace

// ---- Context services ----

uint64_t struct_utp2_context::Call(int slot, utp2_callback_arguments& args) {
    // Both fields are filled here on each run, also on the nested one below, so callers only zero
    // the record and set what their slot needs.
    args.context = this;
    args.callback_type = slot;
    // An installed function replaces the default completely: with UTP2_ON_CONNECT set, no state
    // change 1 is reported for the connect.
    if (callbacks[slot]) return callbacks[slot](&args);
    switch (slot) {
        // Without a connect callback the event arrives as state change 1; the nested Call rewrites
        // callback_type from 2 to 6.
        case UTP2_ON_CONNECT:
            args.state = UTP2_STATE_CONNECT;
            return Call(UTP2_ON_STATE_CHANGE, args);
        case UTP2_GET_UDP_MTU:
            return Utp2ArgsV6(args) ? kUtp2DefaultMtuV6 : kUtp2DefaultMtuV4;
        case UTP2_GET_UDP_OVERHEAD:
            return Utp2ArgsV6(args) ? kUtp2OverheadV6 : kUtp2OverheadV4;
        case UTP2_GET_MILLISECONDS:
            return clock.Milliseconds();
        case UTP2_GET_MICROSECONDS:
            return clock.Microseconds();
        case UTP2_GET_RANDOM:
            return UtpSecureRandom32();
        // Without a send function each send fails hard, so UTP2_Connect returns −1 after reporting
        // error 4.
        case UTP2_SENDTO:
            args.status = UTP2_SEND_FAILED;
            return 0;
        case UTP2_GET_MTU_CEILING:
            return Utp2ArgsV6(args) ? kUtp2CeilingV6 : kUtp2CeilingV4;
        // For unset slots 0 is the permissive answer: an unset firewall lets a SYN in, and an
        // unset read callback leaves args.len as it was, which Offer reads as everything consumed.
        default:
            return 0;
    }
}

uint64_t struct_utp2_context::Milliseconds(UTP2Socket* socket) {
    utp2_callback_arguments args = {};
    args.socket = socket;
    return Call(UTP2_GET_MILLISECONDS, args);
}

uint64_t struct_utp2_context::Microseconds(UTP2Socket* socket) {
    utp2_callback_arguments args = {};
    args.socket = socket;
    return Call(UTP2_GET_MICROSECONDS, args);
}

uint32_t struct_utp2_context::Random(UTP2Socket* socket) {
    utp2_callback_arguments args = {};
    args.socket = socket;
    return static_cast<uint32_t>(Call(UTP2_GET_RANDOM, args));
}

int64_t struct_utp2_context::SendTo(UTP2Socket* socket, const UtpPackedAddr& to, const uint8_t* buf, size_t len,
                                    int* status) {
    sockaddr_storage ss;
    utp2_callback_arguments args = {};
    args.socket = socket;
    args.buf = buf;
    args.len = len;
    args.address_len = to.ToSockaddr(&ss);
    args.address = reinterpret_cast<const sockaddr*>(&ss);
    // The status shares its storage with the address pointer. If the function wrote none, those
    // bytes still belong to the pointer, so on a failed send only the exact value 1 counts as
    // would-block and anything else as a failure.
    int64_t sent = static_cast<int64_t>(Call(UTP2_SENDTO, args));
    // A function that reports success without a status sent the bytes.
    *status = sent > 0 ? UTP2_SEND_OK : (args.status == UTP2_SEND_WOULD_BLOCK ? UTP2_SEND_WOULD_BLOCK : UTP2_SEND_FAILED);
    return sent;
}

// The result only feeds ReportOverhead, so without a statistics callback the address is not even
// unpacked and 0 is returned.
uint32_t struct_utp2_context::UdpOverhead(UTP2Socket* socket, const UtpPackedAddr& to) {
    if (!callbacks[UTP2_ON_OVERHEAD_STATISTICS]) return 0;
    sockaddr_storage ss;
    utp2_callback_arguments args = {};
    args.socket = socket;
    args.address_len = to.ToSockaddr(&ss);
    args.address = reinterpret_cast<const sockaddr*>(&ss);
    return static_cast<uint32_t>(Call(UTP2_GET_UDP_OVERHEAD, args));
}

void struct_utp2_context::ReportOverhead(UTP2Socket* socket, bool sent, size_t len, int type) {
    if (!callbacks[UTP2_ON_OVERHEAD_STATISTICS]) return;
    utp2_callback_arguments args = {};
    args.socket = socket;
    // The direction lies over the address and the type over the address length, so a statistics
    // record cannot carry a peer address as well.
    args.send = sent ? 1 : 0;
    args.len = len;
    args.type = type;
    Call(UTP2_ON_OVERHEAD_STATISTICS, args);
}

bool struct_utp2_context::LogEnabled(int level) const {
    if (!callbacks[UTP2_LOG]) return false;
    switch (level) {
        case UTP2_OPT_LOG_NORMAL:
            return logNormal;
        case UTP2_OPT_LOG_MTU:
            return logMtu;
        case UTP2_OPT_LOG_DEBUG:
            return logDebug;
        case UTP2_OPT_LOG_LEVEL4:
            return logLevel4;
        // Levels without a switch of their own are on as soon as a log function is installed.
        default:
            return true;
    }
}

void struct_utp2_context::Log(UTP2Socket* socket, int level, const char* fmt, ...) {
    if (!LogEnabled(level)) return;
    va_list args;
    va_start(args, fmt);
    VLog(socket, level, fmt, args);
    va_end(args);
}

// The level is tested again because sockets call this directly with their own argument list. The
// text is formatted first, then prefixed with the socket's pointer, peer and receive id, the id
// padded to six digits (42 becomes 000042).
void struct_utp2_context::VLog(UTP2Socket* socket, int level, const char* fmt, va_list list) {
    if (!LogEnabled(level)) return;
    char message[kUtp2LogBufferSize];
    std::vsnprintf(message, sizeof(message), fmt, list);
    char line[kUtp2LogBufferSize];
    const char* text = message;
    if (socket) {
        std::snprintf(line, sizeof(line), "%p %s %06d %s", static_cast<void*>(socket),
                      socket->addr().ToString().c_str(), static_cast<int>(socket->receiveId()), message);
        text = line;
    }
    utp2_callback_arguments args = {};
    args.socket = socket;
    args.buf = reinterpret_cast<const uint8_t*>(text);
    // Measured on the finished text, since the return value of vsnprintf can exceed the buffer
    // when a message was cut.
    args.len = std::char_traits<char>::length(text);
    Call(UTP2_LOG, args);
}

// The id must match exactly. Callers looking for a neighbouring id cast to 16 bits first, so 65535
// + 1 is looked up as 0.
UTP2Socket* struct_utp2_context::Find(const UtpPackedAddr& addr, uint32_t recvId) {
    UTP2SocketKeyData* data = sockets.Lookup(UTP2SocketKey{addr, recvId});
    return data ? data->socket : nullptr;
}

// ---- Context operations ----

struct_utp2_context* UTP2_Init(const uint32_t* packetSize) {
    auto* ctx = new struct_utp2_context;
    // The pointer is kept and not the value: sockets read through it whenever they need their
    // packet size, so the owner can change it at any time.
    ctx->packetSize = packetSize;
    return ctx;
}

void UTP2_Destroy(struct_utp2_context* ctx) {
    if (!ctx) return;
    // Each destructor runs UTP2_ON_STATE_CHANGE with state 4, so owner code runs between two
    // deletes; the loop therefore walks a copy of the list.
    for (UTP2Socket* s : std::vector<UTP2Socket*>(ctx->unbound)) delete s;
    ctx->unbound.clear();
    // Each destructor removes its own table entry, so the pointers are gathered before the first
    // delete. The context goes last, because the destructors still use its table, its callbacks
    // and lastSocket.
    std::vector<UTP2Socket*> all;
    utpHashTable<UTP2SocketKey, UTP2SocketKeyData>::Iterator it;
    while (auto* e = ctx->sockets.Next(it)) all.push_back(e->data.socket);
    for (UTP2Socket* s : all) delete s;
    delete ctx;
}

void UTP2_SetCallback(struct_utp2_context* ctx, int slot, utp2_callback_t* fn) {
    // A null function is accepted and brings the slot's default back.
    if (ctx && slot >= 0 && slot < UTP2_ARRAY_SIZE) ctx->callbacks[slot] = fn;
}

void UTP2_SetContextUserdata(struct_utp2_context* ctx, void* userdata) {
    if (ctx) ctx->userdata = userdata;
}

void* UTP2_GetContextUserdata(struct_utp2_context* ctx) { return ctx ? ctx->userdata : nullptr; }

int UTP2_ContextSetOption(struct_utp2_context* ctx, int opt, int value) {
    if (!ctx) return -1;
    // Rates and sizes are read as unsigned 32-bit numbers, so −1 means 4294967295. Sockets copy
    // buffer sizes, rates and the controller choice when they are constructed; a later change
    // reaches new sockets only, while the log switches act at once.
    uint64_t v = static_cast<uint32_t>(value);
    switch (opt) {
        case UTP2_OPT_LOG_NORMAL: ctx->logNormal = value != 0; return 0;
        case UTP2_OPT_LOG_MTU: ctx->logMtu = value != 0; return 0;
        case UTP2_OPT_LOG_DEBUG: ctx->logDebug = value != 0; return 0;
        case UTP2_OPT_LOG_LEVEL4: ctx->logLevel4 = value != 0; return 0;
        case UTP2_OPT_SNDBUF: ctx->opt_sndbuf = v; return 0;
        case UTP2_OPT_RCVBUF: ctx->opt_rcvbuf = v; return 0;
        case UTP2_OPT_MAX_RATE: ctx->maxRate = v; return 0;
        case UTP2_OPT_INITIAL_RATE: ctx->initialRate = v; return 0;
        case UTP2_OPT_RTT_CORRECTION: ctx->rttCorrection = static_cast<uint32_t>(v); return 0;
        case UTP2_OPT_MIN_RATE: ctx->minRate = v; return 0;
        case UTP2_OPT_MAX_LOSS: ctx->maxLoss = v; return 0;
        case UTP2_OPT_CONGESTION:
            if (value < UTP2_CONGESTION_CONST || value > UTP2_CONGESTION_CUBIC_WAN) return -1;
            ctx->congestion = value;
            return 0;
        case UTP2_OPT_START_LOW: ctx->startLow = value != 0; return 0;
        default: return -1;
    }
}

int UTP2_ContextGetOption(struct_utp2_context* ctx, int opt) {
    if (!ctx) return -1;
    switch (opt) {
        case UTP2_OPT_LOG_NORMAL: return ctx->logNormal;
        case UTP2_OPT_LOG_MTU: return ctx->logMtu;
        case UTP2_OPT_LOG_DEBUG: return ctx->logDebug;
        case UTP2_OPT_SNDBUF: return static_cast<int>(ctx->opt_sndbuf);
        case UTP2_OPT_RCVBUF: return static_cast<int>(ctx->opt_rcvbuf);
        // Counts the table only: sockets created but not yet connected are held in unbound and are
        // not included.
        case UTP2_OPT_SOCKET_COUNT: return static_cast<int>(ctx->sockets.count());
        default: return -1;
    }
}

// ---- Dispatch ----

namespace {

// The connection id is echoed as received, so the peer gets back its own send id, and ST_RESET
// dispatch below looks for that case too. The first byte is 3 << 4 | 3 = 0x33. The send status is
// dropped: a lost reset is repeated when the peer's next packet arrives.
void Utp2SendResetFor(struct_utp2_context* ctx, const UtpPackedAddr& to, const uint8_t* packet) {
    uint8_t reply[Utp2Wire::kHeaderSize];
    reply[0] = static_cast<uint8_t>(Utp2Wire::ST_RESET << 4 | Utp2Wire::kVersion);
    reply[1] = 0;
    reply[2] = packet[2];
    reply[3] = packet[3];
    ByteOrder::StoreBE32(reply + 4, ctx->Random(nullptr));
    std::copy(packet + 4, packet + 8, reply + 8);  // the packet's seq_nr as received
    int status;
    ctx->SendTo(nullptr, to, reply, sizeof(reply), &status);
}

}  // namespace

int UTP2_ProcessUdp(struct_utp2_context* ctx, const uint8_t* buf, size_t len, const sockaddr* from,
                    socklen_t fromLen) {
    if (!ctx || !buf || !Utp2IsPeerAddress(from, fromLen)) return 0;
    // Accepts first bytes 0x03, 0x13, 0x23, 0x33 and 0x43: version 3 in the low half, type 0 to 4
    // in the high half. The length test also covers the fixed header reads that follow, up to byte
    // 11. Returning 0 leaves the datagram to the first variant.
    if (len < Utp2Wire::kHeaderSize || buf[0] >= 0x50 || (buf[0] & 0x0F) != Utp2Wire::kVersion) return 0;
    UtpPackedAddr addr(from, fromLen);
    uint8_t type = buf[0] >> 4;
    uint16_t id = ByteOrder::LoadBE16(buf + 2);

    if (type == Utp2Wire::ST_SYN) {
        // A SYN carries the initiator's receive id, and the accepting side receives on that id
        // plus one: a SYN with 700 belongs to the socket under 701. Finding it means the SYN is a
        // repeat, and the socket answers it itself.
        if (UTP2Socket* existing = ctx->Find(addr, static_cast<uint16_t>(id + 1))) {
            existing->ProcessIncoming(buf, len);
            return 1;
        }
        if (!ctx->callbacks[UTP2_ON_ACCEPT]) {
            Utp2SendResetFor(ctx, addr, buf);
            return 1;
        }
        // Above the limit the SYN is dropped without a reset, so the peer does not see a refusal
        // and its repeats may still get in later.
        if (ctx->sockets.count() > struct_utp2_context::kMaxSockets) return 1;
        utp2_callback_arguments args = {};
        args.address = from;
        args.address_len = fromLen;
        if (ctx->Call(UTP2_ON_FIREWALL, args) != 0) return 1;
        auto* socket = new UTP2Socket(ctx);
        // Accept enters the socket in the table, which holds it from then on; it never passes
        // through unbound. The accept callback has run by the time this returns, but a close
        // inside it only marks the socket, so the lines below may still use it.
        socket->Accept(addr, id, buf);
        uint32_t overhead = ctx->UdpOverhead(socket, addr);
        ctx->ReportOverhead(socket, false, len + overhead, UTP2_OVERHEAD_HEADER);
        ctx->ReportOverhead(socket, true, overhead + Utp2Wire::kHeaderSize, UTP2_OVERHEAD_ACK);
        return 1;
    }

    // A reset may carry our receive id, or our own send id when the peer echoed our packet. The
    // send id is one above the receive id on the connecting side and one below on the accepting
    // side, hence the two further lookups. For example, a connector receiving on 700 sends with
    // 701 and is found under 701 − 1. Comparing sendId keeps a neighbouring connection to the same
    // peer from being reset.
    if (type == Utp2Wire::ST_RESET) {
        UTP2Socket* socket = ctx->Find(addr, id);
        if (!socket) {
            socket = ctx->Find(addr, static_cast<uint16_t>(id + 1));
            if (socket && socket->sendId() != id) socket = nullptr;
        }
        if (!socket) {
            socket = ctx->Find(addr, static_cast<uint16_t>(id - 1));
            if (socket && socket->sendId() != id) socket = nullptr;
        }
        if (socket) socket->Reset(ByteOrder::LoadBE32(buf + 4), len);
        // A reset for an unknown connection gets no reply, so two sides cannot keep resetting each
        // other.
        return 1;
    }

    // Packets tend to come in runs for one socket, so the last match is tried before the table.
    // Both id and address are compared, and the destructor clears the pointer when that socket
    // dies.
    UTP2Socket* socket = ctx->lastSocket;
    if (!socket || socket->receiveId() != id || socket->addr() != addr) {
        socket = ctx->Find(addr, id);
        if (socket) ctx->lastSocket = socket;
    }
    if (!socket) {
        Utp2SendResetFor(ctx, addr, buf);
        return 1;
    }
    size_t consumed = socket->ProcessIncoming(buf, len);
    if (ctx->callbacks[UTP2_ON_OVERHEAD_STATISTICS]) {
        // Everything except the payload bytes the reader took counts as overhead: a 112-byte IPv4
        // datagram with 100 bytes consumed gives 112 + 28 − 100 = 40 with the default overhead.
        ctx->ReportOverhead(socket, false, len + ctx->UdpOverhead(socket, addr) - consumed, UTP2_OVERHEAD_HEADER);
    }
    return 1;
}

size_t UTP2_CheckTimeouts(struct_utp2_context* ctx, size_t* packetsSent) {
    if (packetsSent) *packetsSent = 0;
    if (!ctx) return 0;
    // This one reading serves the pass: the sockets compare their deadlines with it.
    ctx->current_ms = ctx->Milliseconds(nullptr);
    using Table = utpHashTable<UTP2SocketKey, UTP2SocketKeyData>;
    if (ctx->current_ms - ctx->last_check > kUtp2CheckIntervalMs) {
        ctx->last_check = ctx->current_ms;
        Table::Iterator it;
        while (auto* e = ctx->sockets.Next(it)) {
            UTP2Socket* s = e->data.socket;
            s->CheckTimeouts();
            // The only place where sockets in the table are freed during normal running. The
            // destructor takes the entry out of the table, and neither e nor s is used afterwards.
            // A socket in kReset stays until the owner closes it.
            if (s->state() == UTP2Socket::kDestroy) delete s;
        }
        auto& unbound = ctx->unbound;
        for (size_t i = 0; i < unbound.size();) {
            if (unbound[i]->state() == UTP2Socket::kDestroy) {
                delete unbound[i];
                // The last element fills the gap and i stays put, so the moved one is examined
                // next; the order of the list is not kept.
                unbound[i] = unbound.back();
                unbound.pop_back();
            } else {
                ++i;
            }
        }
    }
    size_t sent = 0;
    Table::Iterator it;
    while (auto* e = ctx->sockets.Next(it)) {
        UTP2Socket* s = e->data.socket;
        // The order matters: the writable callback can queue data, which SendStep may then send in
        // the same pass.
        s->MaybeSendAck();
        s->CheckWritable();
        sent += s->SendStep();
    }
    if (packetsSent) *packetsSent = sent;
    return ctx->sockets.count();
}

// ---- Socket operations ----

UTP2Socket* UTP2_CreateSocket(struct_utp2_context* ctx) {
    if (!ctx) return nullptr;
    auto* socket = new UTP2Socket(ctx);
    // Until it connects the socket is owned by this list; Connect moves it to the table.
    ctx->unbound.push_back(socket);
    return socket;
}

int UTP2_Connect(UTP2Socket* socket, const sockaddr* to, socklen_t toLen) {
    // A bad address is refused before the socket is touched, so an unused socket can still be
    // connected afterwards.
    if (!socket || !Utp2IsPeerAddress(to, toLen)) return -1;
    return socket->Connect(UtpPackedAddr(to, toLen));
}

ssize_t UTP2_Write(UTP2Socket* socket, const void* buf, size_t len) {
    utp2_iovec one = {buf, len};
    return UTP2_WriteVector(socket, &one, 1);
}

ssize_t UTP2_WriteVector(UTP2Socket* socket, const utp2_iovec* iov, size_t count) {
    if (!socket || !iov || count == 0) return -1;
    return socket->Write(iov, count);
}

void UTP2_Close(UTP2Socket* socket) {
    if (socket) socket->Close();
}

size_t UTP2_PendingPackets(UTP2Socket* socket) { return socket ? socket->PendingPackets() : 0; }

void UTP2_Flush(UTP2Socket* socket) {
    // This is an ordinary send step: window and pacing still apply, so packets may remain queued.
    if (socket) socket->SendStep();
}

int UTP2_GetPeerName(UTP2Socket* socket, sockaddr* addr, socklen_t* addrLen) {
    if (!socket || !addr || !addrLen || socket->state() == UTP2Socket::kNew) return -1;
    sockaddr_storage ss;
    socklen_t len = socket->addr().ToSockaddr(&ss);
    // A buffer that is too small gets a cut address, and the length reported back is the number of
    // bytes copied and not the full size.
    socklen_t n = std::min(len, *addrLen);
    std::memcpy(addr, &ss, n);
    *addrLen = n;
    return 0;
}

utp2_socket_stats* UTP2_GetStats(UTP2Socket* socket) { return socket ? socket->GetStats() : nullptr; }

struct_utp2_context* UTP2_GetContext(UTP2Socket* socket) { return socket ? socket->context() : nullptr; }

void UTP2_SetUserdata(UTP2Socket* socket, void* userdata) {
    if (socket) socket->userdata = userdata;
}

void* UTP2_GetUserdata(UTP2Socket* socket) { return socket ? socket->userdata : nullptr; }

int UTP2_SetSockOpt(UTP2Socket* socket, int opt, int value) { return socket ? socket->SetSockOpt(opt, value) : -1; }

int UTP2_GetSockOpt(UTP2Socket* socket, int opt) { return socket ? socket->GetSockOpt(opt) : -1; }
