#pragma once
// Two contexts of the first uTP variant joined by the test: send callbacks
// record datagrams, and the test moves them to the other context when it
// pumps. Time is a test clock in slots 11 and 12 that only the test
// advances. Nothing calls into a context from inside its own callbacks.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/utp/Utp.h"
#include "net/utp/UtpSocket.h"
#include "util/codec/ByteOrder.h"

namespace utptest {

struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    uint32_t flags;
    UTPSocket* socket;
};

struct Event {
    int slot;
    UTPSocket* socket;
    int value;  // state or error code
};

class Peer {
public:
    Peer(uint64_t* clockUs, uint16_t port, const uint32_t* packetSize = nullptr)
        : clock_(clockUs), ctx(UTP_Init(packetSize)) {
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        UTP_SetContextUserdata(ctx, this);
        UTP_SetCallback(ctx, UTP_SENDTO, &Peer::OnSend);
        // Without a test clock the context keeps its built-in one.
        if (clock_) {
            UTP_SetCallback(ctx, UTP_GET_MILLISECONDS, &Peer::OnMs);
            UTP_SetCallback(ctx, UTP_GET_MICROSECONDS, &Peer::OnUs);
        }
        UTP_SetCallback(ctx, UTP_ON_ACCEPT, &Peer::OnAccept);
        UTP_SetCallback(ctx, UTP_ON_ERROR, &Peer::OnError);
        UTP_SetCallback(ctx, UTP_ON_STATE_CHANGE, &Peer::OnState);
        UTP_SetCallback(ctx, UTP_ON_READ, &Peer::OnRead);
    }
    ~Peer() { UTP_Destroy(ctx); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Fixed draws in place of the secure source, when a test needs known numbers.
    void UseRandom(std::deque<uint32_t> draws) {
        draws_ = std::move(draws);
        UTP_SetCallback(ctx, UTP_GET_RANDOM, &Peer::OnRandom);
    }

    const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr); }

    // Feeds a datagram as if it came from `from`.
    int Feed(const std::vector<uint8_t>& bytes, const Peer& from) {
        return UTP_ProcessUdp(ctx, bytes.data(), bytes.size(), from.Addr(), sizeof from.addr, Addr(), sizeof addr);
    }

    // The timer pass the owner's loop makes.
    size_t Tick() {
        size_t n = UTP_CheckTimeouts(ctx);
        if (n)
            UTP_IssueDeferredAcks(ctx);
        return n;
    }

    std::vector<Datagram> TakeSent() {
        std::vector<Datagram> out;
        out.swap(sent);
        return out;
    }

    int CountEvents(int slot, int value) const {
        int n = 0;
        for (const Event& e : events)
            if (e.slot == slot && e.value == value)
                ++n;
        return n;
    }

    uint64_t* clock_;
    struct_utp_context* ctx;
    sockaddr_in addr{};
    std::vector<Datagram> sent;
    std::vector<Event> events;
    std::vector<UTPSocket*> accepted;
    std::string received;
    // Bytes the read callback takes per call; the rest stays with the socket.
    size_t readLimit = SIZE_MAX;
    std::vector<size_t> offered;

private:
    static Peer* Of(utp_callback_arguments* a) { return static_cast<Peer*>(UTP_GetContextUserdata(a->context)); }
    static uint64_t OnSend(utp_callback_arguments* a) {
        Datagram d;
        d.bytes.assign(a->buf, a->buf + a->len);
        std::memset(&d.to, 0, sizeof d.to);
        std::memcpy(&d.to, a->address, a->address_len);
        d.flags = a->flags;
        d.socket = a->socket;
        Of(a)->sent.push_back(std::move(d));
        return 0;
    }
    static uint64_t OnMs(utp_callback_arguments* a) { return *Of(a)->clock_ / 1000; }
    static uint64_t OnUs(utp_callback_arguments* a) { return *Of(a)->clock_; }
    static uint64_t OnRandom(utp_callback_arguments* a) {
        Peer* p = Of(a);
        if (p->draws_.empty())
            return 0x1234;
        uint32_t v = p->draws_.front();
        p->draws_.pop_front();
        return v;
    }
    static uint64_t OnAccept(utp_callback_arguments* a) {
        Of(a)->accepted.push_back(a->socket);
        return 0;
    }
    static uint64_t OnError(utp_callback_arguments* a) {
        Of(a)->events.push_back({UTP_ON_ERROR, a->socket, a->error_code});
        return 0;
    }
    static uint64_t OnState(utp_callback_arguments* a) {
        Of(a)->events.push_back({UTP_ON_STATE_CHANGE, a->socket, a->state});
        return 0;
    }
    static uint64_t OnRead(utp_callback_arguments* a) {
        Peer* p = Of(a);
        p->offered.push_back(a->len);
        size_t take = std::min(a->len, p->readLimit);
        p->received.append(reinterpret_cast<const char*>(a->buf), take);
        a->len = take;
        return 0;
    }

    std::deque<uint32_t> draws_;
};

// Two peers on one test clock, starting at an arbitrary non-zero time.
struct Link {
    uint64_t clockUs = 1000000000ull;
    Peer a{&clockUs, 40001};
    Peer b{&clockUs, 40002};

    // Moves everything each side sent to the other, until both are quiet.
    // `drop` may discard a datagram (from, bytes) on the way.
    void Pump(const std::function<bool(const Peer&, const Datagram&)>& drop = nullptr) {
        for (int round = 0; round < 1000; ++round) {
            auto fromA = a.TakeSent();
            auto fromB = b.TakeSent();
            if (fromA.empty() && fromB.empty()) {
                UTP_IssueDeferredAcks(a.ctx);
                UTP_IssueDeferredAcks(b.ctx);
                if (a.sent.empty() && b.sent.empty())
                    return;
                continue;
            }
            for (auto& d : fromA)
                if (!drop || !drop(a, d))
                    b.Feed(d.bytes, a);
            for (auto& d : fromB)
                if (!drop || !drop(b, d))
                    a.Feed(d.bytes, b);
        }
    }

    void AdvanceMs(uint64_t ms) { clockUs += ms * 1000; }

    // Advances in timer-pass steps, pumping after each pass.
    void RunMs(uint64_t ms, uint64_t step = 500) {
        for (uint64_t done = 0; done < ms; done += step) {
            AdvanceMs(step);
            a.Tick();
            b.Tick();
            Pump();
        }
    }

    // a connects to b; returns (a's socket, b's socket), both connected.
    std::pair<UTPSocket*, UTPSocket*> Connect() {
        UTPSocket* s = UTP_CreateSocket(a.ctx);
        UTP_Connect(s, b.Addr(), sizeof b.addr);
        Pump();
        UTPSocket* t = b.accepted.empty() ? nullptr : b.accepted.back();
        // The acceptor is connected by the first data; one byte does it.
        if (t && t->state == utp::CS_SYN_RECV) {
            UTP_Write(s, "!", 1);
            Pump();
            b.received.clear();
            b.offered.clear();
        }
        return {s, t};
    }
};

// Builders of raw packets.
inline std::vector<uint8_t> Header(int type, uint16_t connId, uint16_t seq, uint16_t ack, uint32_t window = 1 << 20,
                                   uint8_t firstExt = 0) {
    std::vector<uint8_t> p(20, 0);
    p[0] = uint8_t(type << 4 | 2);
    p[1] = firstExt;
    ByteOrder::StoreBE16(&p[2], connId);
    ByteOrder::StoreBE16(&p[4], seq);
    ByteOrder::StoreBE16(&p[6], ack);
    ByteOrder::StoreBE32(&p[16], window);
    return p;
}

inline uint16_t SeqOf(const Datagram& d) { return ByteOrder::LoadBE16(&d.bytes[4]); }
inline uint16_t AckOf(const Datagram& d) { return ByteOrder::LoadBE16(&d.bytes[6]); }
inline int TypeOf(const Datagram& d) { return d.bytes[0] >> 4; }

}  // namespace utptest
