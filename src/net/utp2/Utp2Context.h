#pragma once
// The uTP2 context record and what its sockets use of it: callbacks with
// their defaults, clocks, logging and the socket table.
//
// Threads: a context, its sockets and its callbacks run on the owner's one
// thread; nothing here locks.

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "net/utp/UtpClock.h"
#include "net/utp/UtpHashTable.h"
#include "net/utp/UtpPackedAddr.h"
#include "net/utp2/Utp2.h"
#include "util/codec/ByteOrder.h"

struct UTP2SocketKey {
    UtpPackedAddr addr;
    uint32_t recvId;

    uint32_t compute_hash() const { return UtpHashMem(addr.bytes, sizeof(addr.bytes)) ^ addr.port ^ recvId; }
    bool compare(const UTP2SocketKey& other) const {
        return recvId == other.recvId && addr.port == other.addr.port && addr == other.addr;
    }
};

struct UTP2SocketKeyData {
    UTP2Socket* socket;
};

namespace Utp2Wire {

constexpr size_t kHeaderSize = 12;
constexpr uint8_t kVersion = 3;
enum : uint8_t { ST_DATA = 0, ST_FIN = 1, ST_STATE = 2, ST_RESET = 3, ST_SYN = 4 };
enum : uint8_t { kFlagEchoRequest = 1, kFlagEchoReply = 2, kFlagLossReport = 4 };
constexpr size_t kLossReportHead = 18;

inline void PutHeader(uint8_t* p, uint8_t type, uint8_t flags, uint16_t id, uint32_t seq, uint32_t ack) {
    p[0] = static_cast<uint8_t>(type << 4 | kVersion);
    p[1] = flags;
    ByteOrder::StoreBE16(p + 2, id);
    ByteOrder::StoreBE32(p + 4, seq);
    ByteOrder::StoreBE32(p + 8, ack);
}

// Sequence numbers are 32-bit and wrap: a is before b when b - a, taken as
// a signed distance, is positive.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace Utp2Wire

struct struct_utp2_context {
    static constexpr size_t kMaxSockets = 3000;

    void* userdata = nullptr;
    utp2_callback_t* callbacks[UTP2_ARRAY_SIZE] = {};
    uint64_t current_ms = 0;
    UTP2Socket* lastSocket = nullptr;
    utpHashTable<UTP2SocketKey, UTP2SocketKeyData> sockets;
    // Created and not yet connected: not in the table, still owned here.
    std::vector<UTP2Socket*> unbound;
    size_t opt_sndbuf = 10485760;
    size_t opt_rcvbuf = 10485760;
    uint64_t last_check = 0;
    uint64_t maxRate = 125829120;
    uint64_t initialRate = 1048576;
    uint32_t rttCorrection = 10000;
    uint64_t minRate = 262144;
    uint64_t maxLoss = 50;
    const uint32_t* packetSize = nullptr;
    int congestion = UTP2_CONGESTION_CUBIC;
    bool startLow = false;
    bool logNormal = false;
    bool logMtu = false;
    bool logDebug = false;
    bool logLevel4 = false;
    UtpClock clock;

    // Runs the slot's function, or its default when none is set.
    uint64_t Call(int slot, utp2_callback_arguments& args);
    uint64_t Milliseconds(UTP2Socket* socket);
    uint64_t Microseconds(UTP2Socket* socket);
    uint32_t Random(UTP2Socket* socket);
    // bytes sent (> 0 = success); status gets 0, 1 or 2.
    int64_t SendTo(UTP2Socket* socket, const UtpPackedAddr& to, const uint8_t* buf, size_t len, int* status);
    void ReportOverhead(UTP2Socket* socket, bool sent, size_t len, int type);
    uint32_t UdpOverhead(UTP2Socket* socket, const UtpPackedAddr& to);

    bool LogEnabled(int level) const;
    // Formats only when the level is on and a log function is installed.
    void Log(UTP2Socket* socket, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void VLog(UTP2Socket* socket, int level, const char* fmt, va_list args);

    UTP2Socket* Find(const UtpPackedAddr& addr, uint32_t recvId);
};
