#pragma once
// The second uTP variant: reliable byte streams over UDP with a 12-byte
// header, 32-bit sequence numbers, loss reports from the receiver and a send
// queue paced by a constant-rate or cubic controller. A context owns its
// sockets and reaches the world only through its callback table; its owner
// offers every received datagram to UTP2_ProcessUdp first (the first variant
// gets it only when this returns 0) and calls UTP2_CheckTimeouts on every
// pass of its loop, which does all sending.
//
// Threads: no locks, no threads. A context, its sockets and every callback
// run on the owner's one thread; callbacks re-enter the owner synchronously
// and may call UTP2_Write, UTP2_PendingPackets and UTP2_Close for their
// socket, but must not destroy the context. Callbacks stay active after
// UTP2_Close. Two contexts on two threads share nothing.
//
// Failure values: a null context or socket gives the failure value each
// operation names (−1, 0 or null).

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>

struct struct_utp2_context;
class UTP2Socket;

// Callback slots; option numbers continue the same numbering up to 35.
enum {
    UTP2_ON_FIREWALL = 0,
    UTP2_ON_ACCEPT = 1,
    UTP2_ON_CONNECT = 2,
    UTP2_ON_ERROR = 3,
    UTP2_ON_READ = 4,
    UTP2_ON_OVERHEAD_STATISTICS = 5,
    UTP2_ON_STATE_CHANGE = 6,
    UTP2_GET_READ_BUFFER_SIZE = 7,
    UTP2_GET_UDP_MTU = 8,
    UTP2_GET_UDP_OVERHEAD = 9,
    UTP2_GET_MILLISECONDS = 10,
    UTP2_GET_MICROSECONDS = 11,
    UTP2_GET_RANDOM = 12,
    UTP2_LOG = 13,
    UTP2_SENDTO = 14,
    UTP2_GET_MTU_CEILING = 15,
    UTP2_ARRAY_SIZE = 16,

    UTP2_OPT_LOG_NORMAL = 16,
    UTP2_OPT_LOG_MTU = 17,
    UTP2_OPT_LOG_DEBUG = 18,
    UTP2_OPT_SNDBUF = 19,
    UTP2_OPT_RCVBUF = 20,
    UTP2_OPT_MAX_RATE = 21,
    UTP2_OPT_INITIAL_RATE = 22,
    UTP2_OPT_RTT_CORRECTION = 23,
    UTP2_OPT_MIN_RATE = 24,
    UTP2_OPT_MAX_LOSS = 25,
    UTP2_OPT_LOG_LEVEL4 = 26,
    UTP2_OPT_CONGESTION = 27,
    UTP2_OPT_START_LOW = 28,
    UTP2_OPT_SEND_QUEUE = 29,     // socket getter: packets queued
    UTP2_OPT_IN_FLIGHT = 30,      // socket getter: packets in flight
    UTP2_OPT_OUT_OF_ORDER = 31,   // socket getter: packets held out of order
    UTP2_OPT_RATE = 32,           // socket getter: the controller's rate
    UTP2_OPT_LOSS_PERCENT = 33,   // socket getter: lost × 100 / sent
    UTP2_OPT_SRTT = 34,           // socket getter: smoothed round trip, µs
    UTP2_OPT_SOCKET_COUNT = 35,   // context getter
};

// Values of option 27.
enum { UTP2_CONGESTION_CONST = 1, UTP2_CONGESTION_CUBIC = 2, UTP2_CONGESTION_CUBIC_WAN = 3 };

// error_code values of UTP2_ON_ERROR.
enum { UTP2_ECONNREFUSED = 1, UTP2_ECONNRESET = 2, UTP2_ETIMEDOUT = 3, UTP2_ESENDFAILED = 4 };

// state values of UTP2_ON_STATE_CHANGE; 5: every queued packet was acknowledged.
enum {
    UTP2_STATE_CONNECT = 1,
    UTP2_STATE_WRITABLE = 2,
    UTP2_STATE_EOF = 3,
    UTP2_STATE_DESTROYING = 4,
    UTP2_STATE_ALL_ACKED = 5,
};

// type values of UTP2_ON_OVERHEAD_STATISTICS.
enum {
    UTP2_OVERHEAD_PAYLOAD = 0,
    UTP2_OVERHEAD_CONNECT = 1,
    UTP2_OVERHEAD_CLOSE = 2,
    UTP2_OVERHEAD_ACK = 3,
    UTP2_OVERHEAD_HEADER = 4,
    UTP2_OVERHEAD_RETRANSMIT = 5,
};

// The status UTP2_SENDTO writes into `status` (over the address, after reading it).
enum { UTP2_SEND_OK = 0, UTP2_SEND_WOULD_BLOCK = 1, UTP2_SEND_FAILED = 2 };

struct utp2_callback_arguments {
    struct_utp2_context* context;
    UTP2Socket* socket;
    size_t len;  // UTP2_ON_READ: in bytes offered, out bytes consumed
    uint32_t flags;
    int callback_type;
    const uint8_t* buf;
    union {
        const sockaddr* address;
        int send;
        int error_code;
        int state;
        int status;  // UTP2_SENDTO's outcome
    };
    union {
        socklen_t address_len;
        int type;
    };
};

// UTP2_SENDTO returns the bytes sent (above 0 = success).
typedef uint64_t utp2_callback_t(utp2_callback_arguments* args);

struct utp2_socket_stats {
    uint64_t bytes_received;
    uint64_t bytes_sent;
    uint32_t retransmissions;
    uint32_t packets_sent;
    uint32_t packets_received;
    uint32_t duplicates;        // duplicates and old packets
    uint32_t mtu_estimate;
    uint32_t loss_reports;      // loss reports received
    uint32_t packets_lost;
    uint32_t packets_delivered;
    uint32_t send_failures;
    uint32_t late_send_steps;   // more than 10 ms after the previous one
    uint32_t send_steps;
    uint32_t beyond_window;     // dropped 128000 or more ahead
    uint8_t logged[64];         // the first 64 bytes when last logged
};

struct utp2_iovec {
    const void* iov_base;
    size_t iov_len;
};

// packetSize: caller-owned, may be null; when set its current value (header
// included) is every socket's packet size. It must outlive the context.
struct_utp2_context* UTP2_Init(const uint32_t* packetSize);
void UTP2_Destroy(struct_utp2_context* ctx);
void UTP2_SetCallback(struct_utp2_context* ctx, int slot, utp2_callback_t* fn);
void UTP2_SetContextUserdata(struct_utp2_context* ctx, void* userdata);
void* UTP2_GetContextUserdata(struct_utp2_context* ctx);
// 0, or −1 for a null context or an unknown number.
int UTP2_ContextSetOption(struct_utp2_context* ctx, int opt, int value);
int UTP2_ContextGetOption(struct_utp2_context* ctx, int opt);

UTP2Socket* UTP2_CreateSocket(struct_utp2_context* ctx);
int UTP2_SetSockOpt(UTP2Socket* socket, int opt, int value);
int UTP2_GetSockOpt(UTP2Socket* socket, int opt);
// 0 (the SYN is out or queued), −1 (null socket, a socket already used, or
// a SYN whose send failed: UTP2_ON_ERROR 4 was called).
int UTP2_Connect(UTP2Socket* socket, const sockaddr* to, socklen_t toLen);

// 1 when the datagram is a packet of this variant (handled or dropped), 0 when not.
int UTP2_ProcessUdp(struct_utp2_context* ctx, const uint8_t* buf, size_t len, const sockaddr* from,
                    socklen_t fromLen);
// Timer work (every 100 ms at most), acknowledgements and all sending.
// Returns the number of sockets; packetsSent (optional) gets the packets sent.
size_t UTP2_CheckTimeouts(struct_utp2_context* ctx, size_t* packetsSent = nullptr);

// Bytes queued (0 unless connected and not full); −1 for a null socket.
ssize_t UTP2_Write(UTP2Socket* socket, const void* buf, size_t len);
// At most 1024 entries are used; −1 for a null socket, array or a count of 0.
ssize_t UTP2_WriteVector(UTP2Socket* socket, const utp2_iovec* iov, size_t count);
void UTP2_Close(UTP2Socket* socket);
// Packets in flight plus queued; 0 for null.
size_t UTP2_PendingPackets(UTP2Socket* socket);
void UTP2_Flush(UTP2Socket* socket);

int UTP2_GetPeerName(UTP2Socket* socket, sockaddr* addr, socklen_t* addrLen);
utp2_socket_stats* UTP2_GetStats(UTP2Socket* socket);
struct_utp2_context* UTP2_GetContext(UTP2Socket* socket);
void UTP2_SetUserdata(UTP2Socket* socket, void* userdata);
void* UTP2_GetUserdata(UTP2Socket* socket);
