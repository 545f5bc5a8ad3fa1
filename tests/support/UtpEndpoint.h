#pragma once
// One side of a uTP link as the UDP socket manager keeps it: a uTP context
// and a uTP2 context fed from one UDP address, every datagram offered to
// uTP2 first and to uTP only when uTP2 declines it, and each pass running
// UTP2_CheckTimeouts, then UTP_CheckTimeouts and UTP_IssueDeferredAcks when
// that returned nonzero. The side carries at most one stream, of the kind
// it was made for; sockets that other senders open (a stray SYN) are closed
// on the next pass. An accepted stream is written to only after its first
// bytes arrived: both engines leave SYN_RECV on the initiator's first data and
// refuse writes before, so the initiator speaks first, as a tunnel does.
//
// Where the datagrams go is the wire's business (a loopback UDP socket, or a
// fuzz target's queue); where received bytes go is the sink's.
//
// Threads: one. The endpoint, both contexts and every callback run on the
// thread that calls Intake, Pass, Connect, Write and Close.

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/utp/Utp.h"
#include "net/utp2/Utp2.h"

namespace testsupport::utp {

enum class UtpKind { Utp, Utp2Const, Utp2Cubic };

inline const char* UtpKindName(UtpKind kind) {
    switch (kind) {
        case UtpKind::Utp: return "uTP";
        case UtpKind::Utp2Const: return "uTP2 const";
        case UtpKind::Utp2Cubic: return "uTP2 cubic";
    }
    return "?";
}

inline bool IsUtp2(UtpKind kind) { return kind != UtpKind::Utp; }

// The UDP packet size the owner derives for IPv4: 1500-byte datagrams less
// the IPv4 and UDP headers.
inline constexpr uint32_t kUtpIpv4PacketSize = 1500 - 28;

// The owner's uTP2 options from the settings' defaults (net.utp2_*).
struct Utp2Rates {
    int maxRate = 125829120;
    int initialRate = 10000000;
    int rttCorrection = 10000;
    int minRate = 262144;
    int maxLoss = 50;
};

// A clock and a random source that a fuzz target steps by hand, so one
// input always meets the same connection ids, sequence numbers and times.
struct UtpManualWorld {
    uint64_t micros = 1000000;
    uint64_t randomState = 1;

    uint32_t Random() {
        // splitmix64
        uint64_t z = (randomState += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return static_cast<uint32_t>(z ^ (z >> 31));
    }
};

// Sends one datagram. status: 0 sent, 1 would block, 2 failed; the result is
// the bytes sent, or -1.
class UtpWire {
public:
    virtual ~UtpWire() = default;
    virtual ssize_t Send(const uint8_t* buf, size_t len, const sockaddr* to, socklen_t toLen, int& status) = 0;
};

// Takes received stream bytes; returns how many it consumed.
class UtpSink {
public:
    virtual ~UtpSink() = default;
    virtual size_t Take(const uint8_t* buf, size_t len) = 0;
};

// What the side's stream socket reported.
struct UtpStreamState {
    bool connected = false;
    bool writable = false;  // the owner writes only after connect or WRITABLE
    bool eof = false;
    bool destroying = false;
    int error = 0;
    int errorCount = 0;
    uint64_t received = 0;
};

class UtpEndpoint {
public:
    // world: when set, both contexts take their clocks and random numbers from
    // it; otherwise the clocks read CLOCK_MONOTONIC, as the owner's do, and the
    // random numbers are the engines' own.
    UtpEndpoint(UtpKind kind, UtpWire& wire, UtpSink* sink, const Utp2Rates& rates = {},
                UtpManualWorld* world = nullptr)
        : kind_(kind), wire_(wire), sink_(sink), world_(world) {
        utp_ = UTP_Init(&packetSize_);
        utp2_ = UTP2_Init(&packetSize_);
        UTP_SetContextUserdata(utp_, this);
        UTP_SetCallback(utp_, UTP_ON_ACCEPT, &OnUtpAccept);
        UTP_SetCallback(utp_, UTP_ON_ERROR, &OnUtpError);
        UTP_SetCallback(utp_, UTP_ON_READ, &OnUtpRead);
        UTP_SetCallback(utp_, UTP_ON_STATE_CHANGE, &OnUtpState);
        UTP_SetCallback(utp_, UTP_GET_READ_BUFFER_SIZE, &OnUtpReadBufferSize);
        UTP_SetCallback(utp_, UTP_GET_MILLISECONDS, &OnUtpMillis);
        UTP_SetCallback(utp_, UTP_GET_MICROSECONDS, &OnUtpMicros);
        UTP_SetCallback(utp_, UTP_SENDTO, &OnUtpSend);
        UTP2_SetContextUserdata(utp2_, this);
        UTP2_SetCallback(utp2_, UTP2_ON_ACCEPT, &OnUtp2Accept);
        UTP2_SetCallback(utp2_, UTP2_ON_ERROR, &OnUtp2Error);
        UTP2_SetCallback(utp2_, UTP2_ON_READ, &OnUtp2Read);
        UTP2_SetCallback(utp2_, UTP2_ON_STATE_CHANGE, &OnUtp2State);
        UTP2_SetCallback(utp2_, UTP2_GET_UDP_MTU, &OnUtp2Mtu);
        UTP2_SetCallback(utp2_, UTP2_GET_MILLISECONDS, &OnUtp2Millis);
        UTP2_SetCallback(utp2_, UTP2_GET_MICROSECONDS, &OnUtp2Micros);
        UTP2_SetCallback(utp2_, UTP2_SENDTO, &OnUtp2Send);
        UTP2_SetCallback(utp2_, UTP2_GET_MTU_CEILING, &OnUtp2Mtu);
        if (world_ != nullptr) {
            UTP_SetCallback(utp_, UTP_GET_RANDOM, &OnUtpRandom);
            UTP2_SetCallback(utp2_, UTP2_GET_RANDOM, &OnUtp2Random);
        }
        UTP2_ContextSetOption(utp2_, UTP2_OPT_CONGESTION,
                              kind == UtpKind::Utp2Const ? UTP2_CONGESTION_CONST : UTP2_CONGESTION_CUBIC_WAN);
        UTP2_ContextSetOption(utp2_, UTP2_OPT_MAX_RATE, rates.maxRate);
        UTP2_ContextSetOption(utp2_, UTP2_OPT_INITIAL_RATE, rates.initialRate);
        UTP2_ContextSetOption(utp2_, UTP2_OPT_RTT_CORRECTION, rates.rttCorrection);
        UTP2_ContextSetOption(utp2_, UTP2_OPT_MIN_RATE, rates.minRate);
        UTP2_ContextSetOption(utp2_, UTP2_OPT_MAX_LOSS, rates.maxLoss);
    }

    ~UtpEndpoint() {
        UTP2_Destroy(utp2_);
        UTP_Destroy(utp_);
    }

    UtpEndpoint(const UtpEndpoint&) = delete;
    UtpEndpoint& operator=(const UtpEndpoint&) = delete;

    UtpKind kind() const { return kind_; }
    struct_utp_context* utp() const { return utp_; }
    struct_utp2_context* utp2() const { return utp2_; }
    const UtpStreamState& state() const { return state_; }
    bool HasStream() const { return stream_ != nullptr; }
    void* stream() const { return stream_; }
    // Sockets of another sender that this side accepted and closed.
    size_t strays() const { return straysSeen_; }
    // From the last pass: uTP sockets plus remembered resets, and uTP2 sockets.
    size_t utpCount() const { return utpCount_; }
    size_t utp2Count() const { return utp2Count_; }
    // Only a datagram from this address may open the side's stream.
    void ExpectPeer(const sockaddr_in& peer) { peer_ = peer; }

    // The owner's intake of one received datagram.
    void Intake(const uint8_t* buf, size_t len, const sockaddr* from, socklen_t fromLen, const sockaddr* local,
                socklen_t localLen) {
        if (UTP2_ProcessUdp(utp2_, buf, len, from, fromLen) != 0) return;
        UTP_ProcessUdp(utp_, buf, len, from, fromLen, local, localLen);
    }

    // The owner's pass of its event loop; returns the packets the checks sent.
    size_t Pass() {
        CloseStrays();
        size_t sent2 = 0;
        size_t sent = 0;
        utp2Count_ = UTP2_CheckTimeouts(utp2_, &sent2);
        utpCount_ = UTP_CheckTimeouts(utp_, &sent);
        if (utpCount_ != 0) UTP_IssueDeferredAcks(utp_);
        return sent + sent2;
    }

    // Opens the side's stream; the engine's connect result.
    int Connect(const sockaddr_in& to) {
        peer_ = to;
        const auto* address = reinterpret_cast<const sockaddr*>(&to);
        if (IsUtp2(kind_)) {
            auto* socket = UTP2_CreateSocket(utp2_);
            stream_ = socket;
            UTP2_SetUserdata(socket, &state_);
            return UTP2_Connect(socket, address, sizeof(to));
        }
        auto* socket = UTP_CreateSocket(utp_);
        stream_ = socket;
        UTP_SetUserdata(socket, &state_);
        return UTP_Connect(socket, address, sizeof(to));
    }

    // Bytes the stream took; a short write waits for WRITABLE, as the owner does.
    ssize_t Write(const uint8_t* buf, size_t len) {
        if (stream_ == nullptr || !state_.writable) return 0;
        const ssize_t taken = IsUtp2(kind_) ? UTP2_Write(static_cast<UTP2Socket*>(stream_), buf, len)
                                            : UTP_Write(static_cast<UTPSocket*>(stream_), buf, len);
        if (taken < static_cast<ssize_t>(len)) state_.writable = false;
        return taken;
    }

    // Closes the stream once; the engine frees it.
    void Close() {
        if (stream_ == nullptr) return;
        if (IsUtp2(kind_))
            UTP2_Close(static_cast<UTP2Socket*>(stream_));
        else
            UTP_Close(static_cast<UTPSocket*>(stream_));
        stream_ = nullptr;
        state_.writable = false;
    }

    // Packets the uTP2 stream holds queued or in flight (0 for uTP).
    size_t Pending() const {
        return stream_ != nullptr && IsUtp2(kind_) ? UTP2_PendingPackets(static_cast<UTP2Socket*>(stream_)) : 0;
    }

private:
    static UtpEndpoint& Of(utp_callback_arguments* a) {
        return *static_cast<UtpEndpoint*>(UTP_GetContextUserdata(a->context));
    }
    static UtpEndpoint& Of(utp2_callback_arguments* a) {
        return *static_cast<UtpEndpoint*>(UTP2_GetContextUserdata(a->context));
    }

    uint64_t Micros() const {
        if (world_ != nullptr) return world_->micros;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
    }

    bool FromPeer(const sockaddr* address, socklen_t length) const {
        if (address == nullptr || length < sizeof(sockaddr_in) || address->sa_family != AF_INET) return false;
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return in->sin_port == peer_.sin_port && in->sin_addr.s_addr == peer_.sin_addr.s_addr;
    }

    // The side's stream is the first socket its peer opens; any other is a stray.
    bool Adopt(void* socket, const sockaddr* address, socklen_t length, bool utp2) {
        if (stream_ == nullptr && IsUtp2(kind_) == utp2 && FromPeer(address, length)) {
            stream_ = socket;
            state_.connected = true;
            accepted_ = true;
            return true;
        }
        ++straysSeen_;
        if (utp2)
            strays2_.push_back(static_cast<UTP2Socket*>(socket));
        else
            strays_.push_back(static_cast<UTPSocket*>(socket));
        return false;
    }

    void CloseStrays() {
        for (UTPSocket* socket : strays_) UTP_Close(socket);
        for (UTP2Socket* socket : strays2_) UTP2_Close(socket);
        strays_.clear();
        strays2_.clear();
    }

    // Callbacks reach the stream's state through the socket's userdata; a
    // stray has none and its events are dropped.
    static UtpStreamState* StateOf(void* userdata) { return static_cast<UtpStreamState*>(userdata); }

    void OnState(UtpStreamState* s, int state) {
        if (s == nullptr) return;
        switch (state) {
            case UTP_STATE_CONNECT:
                s->connected = true;
                s->writable = true;
                break;
            case UTP_STATE_WRITABLE: s->writable = true; break;
            case UTP_STATE_EOF: s->eof = true; break;
            case UTP_STATE_DESTROYING: s->destroying = true; break;
            default: break;
        }
    }

    void OnError(UtpStreamState* s, int code) {
        if (s == nullptr) return;
        s->error = code;
        ++s->errorCount;
    }

    size_t OnRead(UtpStreamState* s, const uint8_t* buf, size_t len) {
        if (s == nullptr) return len;
        const size_t taken = sink_ != nullptr ? sink_->Take(buf, len) : len;
        if (accepted_ && s->received == 0 && taken != 0) s->writable = true;
        s->received += taken;
        return taken;
    }

    // uTP callbacks.
    static uint64_t OnUtpAccept(utp_callback_arguments* a) {
        UtpEndpoint& self = Of(a);
        if (self.Adopt(a->socket, a->address, a->address_len, false)) UTP_SetUserdata(a->socket, &self.state_);
        return 0;
    }
    static uint64_t OnUtpError(utp_callback_arguments* a) {
        Of(a).OnError(StateOf(UTP_GetUserdata(a->socket)), a->error_code);
        return 0;
    }
    static uint64_t OnUtpRead(utp_callback_arguments* a) {
        a->len = Of(a).OnRead(StateOf(UTP_GetUserdata(a->socket)), a->buf, a->len);
        return 0;
    }
    static uint64_t OnUtpState(utp_callback_arguments* a) {
        Of(a).OnState(StateOf(UTP_GetUserdata(a->socket)), a->state);
        return 0;
    }
    static uint64_t OnUtpReadBufferSize(utp_callback_arguments*) { return 0; }
    static uint64_t OnUtpMillis(utp_callback_arguments* a) { return Of(a).Micros() / 1000; }
    static uint64_t OnUtpMicros(utp_callback_arguments* a) { return Of(a).Micros(); }
    static uint64_t OnUtpRandom(utp_callback_arguments* a) { return Of(a).world_->Random(); }
    static uint64_t OnUtpSend(utp_callback_arguments* a) {
        int status = 0;
        Of(a).wire_.Send(a->buf, a->len, a->address, a->address_len, status);
        return 0;
    }

    // uTP2 callbacks.
    static uint64_t OnUtp2Accept(utp2_callback_arguments* a) {
        UtpEndpoint& self = Of(a);
        if (self.Adopt(a->socket, a->address, a->address_len, true)) UTP2_SetUserdata(a->socket, &self.state_);
        return 0;
    }
    static uint64_t OnUtp2Error(utp2_callback_arguments* a) {
        Of(a).OnError(StateOf(UTP2_GetUserdata(a->socket)), a->error_code);
        return 0;
    }
    static uint64_t OnUtp2Read(utp2_callback_arguments* a) {
        a->len = Of(a).OnRead(StateOf(UTP2_GetUserdata(a->socket)), a->buf, a->len);
        return 0;
    }
    static uint64_t OnUtp2State(utp2_callback_arguments* a) {
        Of(a).OnState(StateOf(UTP2_GetUserdata(a->socket)), a->state);
        return 0;
    }
    static uint64_t OnUtp2Mtu(utp2_callback_arguments*) { return kUtpIpv4PacketSize; }
    static uint64_t OnUtp2Millis(utp2_callback_arguments* a) { return Of(a).Micros() / 1000; }
    static uint64_t OnUtp2Micros(utp2_callback_arguments* a) { return Of(a).Micros(); }
    static uint64_t OnUtp2Random(utp2_callback_arguments* a) { return Of(a).world_->Random(); }
    static uint64_t OnUtp2Send(utp2_callback_arguments* a) {
        int status = 0;
        const ssize_t sent = Of(a).wire_.Send(a->buf, a->len, a->address, a->address_len, status);
        a->status = status;
        return sent > 0 ? static_cast<uint64_t>(sent) : 0;
    }

    UtpKind kind_;
    UtpWire& wire_;
    UtpSink* sink_;
    UtpManualWorld* world_;
    uint32_t packetSize_ = kUtpIpv4PacketSize;
    struct_utp_context* utp_ = nullptr;
    struct_utp2_context* utp2_ = nullptr;
    void* stream_ = nullptr;
    UtpStreamState state_;
    sockaddr_in peer_{};
    bool accepted_ = false;
    std::vector<UTPSocket*> strays_;
    std::vector<UTP2Socket*> strays2_;
    size_t straysSeen_ = 0;
    size_t utpCount_ = 0;
    size_t utp2Count_ = 0;
};

}  // namespace testsupport::utp
