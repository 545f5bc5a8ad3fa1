/*
 * Runs a pair of contexts in one thread without sockets or real time, so a test decides when each
 * datagram arrives and when each timer fires. An Endpoint wraps one context: its send callback
 * copies outgoing bytes into the outbox, and Feed hands bytes to the context as if they had come
 * from a given address. Pair joins two endpoints on one clock, and its Pump moves datagrams
 * between the outboxes, advances the clock and runs the timers. The byte helpers let a test build
 * or alter packets by hand.
 */
#pragma once
// Two uTP2 contexts driven by the test: a clock the test advances, send
// callbacks that queue datagrams for the test to hand to the other context
// (or inspect as bytes), and records of every callback. Nothing here calls
// into a context from inside its own callback.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/utp2/Utp2.h"

namespace utp2test {

struct Datagram {
    sockaddr_storage to;
    socklen_t toLen;
    std::vector<uint8_t> bytes;
    // Returned in network byte order as stored, so compare it with htons(port).
    uint16_t port() const { return reinterpret_cast<const sockaddr_in*>(&to)->sin_port; }
};

inline sockaddr_in Loopback(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Reads b[at] to b[at + 3] unchecked, so the caller must know the packet is long enough. The casts
// matter: a plain byte promotes to int, and 0x80 or more shifted by 24 would reach the sign bit.
inline uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline uint16_t Be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
// A 12-byte header.
inline std::vector<uint8_t> Header(uint8_t type, uint8_t flags, uint16_t id, uint32_t seq, uint32_t ack) {
    std::vector<uint8_t> b(12);
    // The type takes the high four bits and must stay below 16: type 4 gives 0x43.
    b[0] = static_cast<uint8_t>(type << 4 | 3);
    b[1] = flags;
    PutBe16(b, 2, id);
    PutBe32(b, 4, seq);
    PutBe32(b, 8, ack);
    return b;
}

class Endpoint {
public:
    struct_utp2_context* ctx = nullptr;
    sockaddr_in addr;
    // Borrowed, not owned: the clock must outlive the endpoint, and changing it moves time for the
    // context at once.
    uint64_t* nowUs;
    std::deque<Datagram> outbox;
    // The status the next sends report: 0 sent, 1 would block, 2 failed.
    int sendStatus = UTP2_SEND_OK;
    std::vector<std::string> logs;
    std::map<UTP2Socket*, std::string> received;
    std::map<UTP2Socket*, std::vector<int>> states;
    std::map<UTP2Socket*, std::vector<int>> errors;
    std::vector<UTP2Socket*> accepted;
    size_t readLimit = SIZE_MAX;  // bytes a read takes
    std::function<uint32_t()> random;

    Endpoint(uint16_t port, uint64_t* clock, const uint32_t* packetSize = nullptr, bool acceptIncoming = true)
        : addr(Loopback(port)), nowUs(clock) {
        ctx = UTP2_Init(packetSize);
        // The context keeps this pointer for the callbacks, which is why copying is deleted below.
        UTP2_SetContextUserdata(ctx, this);
        if (acceptIncoming) UTP2_SetCallback(ctx, UTP2_ON_ACCEPT, &OnAccept);
        UTP2_SetCallback(ctx, UTP2_ON_ERROR, &OnError);
        UTP2_SetCallback(ctx, UTP2_ON_READ, &OnRead);
        UTP2_SetCallback(ctx, UTP2_ON_STATE_CHANGE, &OnState);
        UTP2_SetCallback(ctx, UTP2_GET_MILLISECONDS, &Ms);
        UTP2_SetCallback(ctx, UTP2_GET_MICROSECONDS, &Us);
        UTP2_SetCallback(ctx, UTP2_LOG, &OnLog);
        UTP2_SetCallback(ctx, UTP2_SENDTO, &SendTo);
    }
    // Runs before the members are destroyed, so a callback made during UTP2_Destroy still finds
    // the logs and maps alive.
    ~Endpoint() { UTP2_Destroy(ctx); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    void UseRandom(std::function<uint32_t()> fn) {
        // Stored before the callback is registered, since calling an empty std::function would
        // throw.
        random = std::move(fn);
        UTP2_SetCallback(ctx, UTP2_GET_RANDOM, &Random);
    }
    template <typename Address>
    int Feed(const std::vector<uint8_t>& bytes, const Address& from) {
        // The address length comes from the static type, so pass a sockaddr_in or sockaddr_in6 and
        // not a sockaddr_storage.
        return UTP2_ProcessUdp(ctx, bytes.data(), bytes.size(), reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    }
    size_t Check() { return UTP2_CheckTimeouts(ctx); }
    UTP2Socket* Connect(const Endpoint& to) {
        UTP2Socket* s = UTP2_CreateSocket(ctx);
        int r = UTP2_Connect(s, reinterpret_cast<const sockaddr*>(&to.addr), sizeof(to.addr));
        return r == 0 ? s : nullptr;
    }
    bool HasLog(const std::string& part) const {
        for (const auto& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    Datagram Take() {
        // The outbox must not be empty; front() on an empty deque is undefined.
        Datagram d = outbox.front();
        outbox.pop_front();
        return d;
    }

private:
    static Endpoint* Self(utp2_callback_arguments* a) {
        return static_cast<Endpoint*>(UTP2_GetContextUserdata(a->context));
    }
    static uint64_t OnAccept(utp2_callback_arguments* a) {
        Self(a)->accepted.push_back(a->socket);
        return 0;
    }
    static uint64_t OnError(utp2_callback_arguments* a) {
        Self(a)->errors[a->socket].push_back(a->error_code);
        return 0;
    }
    static uint64_t OnRead(utp2_callback_arguments* a) {
        Endpoint* e = Self(a);
        size_t n = std::min(a->len, e->readLimit);
        e->received[a->socket].append(reinterpret_cast<const char*>(a->buf), n);
        // Reports back how much was taken, matching what was recorded: with readLimit 100 and 1400
        // bytes offered, 100 are kept and len becomes 100.
        a->len = n;
        return 0;
    }
    static uint64_t OnState(utp2_callback_arguments* a) {
        Self(a)->states[a->socket].push_back(a->state);
        return 0;
    }
    // Derived from the microsecond clock, so the two can never disagree: 1000000000 us reads as
    // 1000000 ms.
    static uint64_t Ms(utp2_callback_arguments* a) { return *Self(a)->nowUs / 1000; }
    static uint64_t Us(utp2_callback_arguments* a) { return *Self(a)->nowUs; }
    static uint64_t Random(utp2_callback_arguments* a) { return Self(a)->random(); }
    static uint64_t OnLog(utp2_callback_arguments* a) {
        Self(a)->logs.emplace_back(reinterpret_cast<const char*>(a->buf), a->len);
        return 0;
    }
    static uint64_t SendTo(utp2_callback_arguments* a) {
        Endpoint* e = Self(a);
        int status = e->sendStatus;
        if (status != UTP2_SEND_OK) {
            // A blocked or failed send queues nothing, so the test never sees that datagram in the
            // outbox.
            a->status = status;
            return 0;
        }
        Datagram d = {};
        d.toLen = a->address_len;
        std::memcpy(&d.to, a->address, std::min<size_t>(a->address_len, sizeof(d.to)));
        d.bytes.assign(a->buf, a->buf + a->len);
        e->outbox.push_back(std::move(d));
        a->status = UTP2_SEND_OK;
        return a->len;
    }
};

// Two endpoints on one test clock; Pump carries datagrams both ways.
class Pair {
public:
    // The clock and packetSize must stay declared before the endpoints. Members are initialized in
    // this order, and the endpoint constructors hand both addresses on while setting up their
    // contexts.
    uint64_t now = 1000000000;
    uint32_t packetSize = 1400;
    Endpoint a{40001, &now, &packetSize};
    Endpoint b{40002, &now, &packetSize};
    // Returns false to drop a datagram; may also change it.
    std::function<bool(bool fromA, std::vector<uint8_t>&)> filter;

    // Delivers what is queued (and what the deliveries cause) until quiet,
    // at most maxRounds rounds, each with a timer pass of both sides.
    void Pump(int maxRounds = 1000, uint64_t stepUs = 100) {
        for (int round = 0; round < maxRounds; ++round) {
            // A plain | is deliberate here: || would skip the second direction whenever the first
            // had moved something.
            bool moved = Deliver(a, b, true) | Deliver(b, a, false);
            // At the default step 1000 rounds cover only 100 ms, so longer timeouts need a larger
            // stepUs or a direct change to now.
            now += stepUs;
            a.Check();
            b.Check();
            // The outboxes are looked at after the timers because Check may have queued something
            // new.
            if (!moved && a.outbox.empty() && b.outbox.empty()) return;
        }
    }
    UTP2Socket* Connect() {
        UTP2Socket* s = a.Connect(b);
        Pump(10);
        return s;
    }

private:
    bool Deliver(Endpoint& from, Endpoint& to, bool fromA) {
        bool moved = false;
        std::deque<Datagram> batch;
        // Taking the whole queue first fixes this round's batch; whatever the deliveries trigger
        // waits in an outbox for a later Deliver.
        batch.swap(from.outbox);
        for (auto& d : batch) {
            // Set before the filter, so a dropped datagram also counts as activity and Pump goes
            // on for another round.
            moved = true;
            if (filter && !filter(fromA, d.bytes)) continue;
            to.Feed(d.bytes, from.addr);
        }
        return moved;
    }
};

}  // namespace utp2test
