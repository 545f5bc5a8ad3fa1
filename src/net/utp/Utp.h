#pragma once
// The first uTP variant: reliable byte streams over UDP, as a library with a
// flat interface. A context owns its sockets and reaches the world only
// through its callback table; its owner feeds it datagrams (UTP_ProcessUdp),
// calls UTP_CheckTimeouts on every pass of its loop (then
// UTP_IssueDeferredAcks when that returned nonzero), writes and closes.
//
// Threads: no locks, no threads. A context, its sockets and every callback
// run on the owner's one thread; callbacks re-enter the owner synchronously
// and may call UTP_Write, UTP_ReadDrained and UTP_Close for their socket, but
// must not destroy the context. Two contexts on two threads share nothing.
//
// Failure values: a null context or socket gives the failure value each
// operation names (−1, 0 or null).

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>

struct struct_utp_context;
struct UTPSocket;

// Callback slots; option numbers continue the same numbering.
enum {
    UTP_ON_FIREWALL = 0,
    UTP_ON_ACCEPT = 1,
    UTP_ON_CONNECT = 2,
    UTP_ON_ERROR = 3,
    UTP_ON_READ = 4,
    UTP_ON_OVERHEAD_STATISTICS = 5,
    UTP_ON_STATE_CHANGE = 6,
    UTP_GET_READ_BUFFER_SIZE = 7,
    UTP_ON_DELAY_SAMPLE = 8,
    UTP_GET_UDP_MTU = 9,
    UTP_GET_UDP_OVERHEAD = 10,
    UTP_GET_MILLISECONDS = 11,
    UTP_GET_MICROSECONDS = 12,
    UTP_GET_RANDOM = 13,
    UTP_LOG = 14,
    UTP_SENDTO = 15,
    UTP_ARRAY_SIZE = 16,

    UTP_OPT_LOG_NORMAL = 16,
    UTP_OPT_LOG_MTU = 17,
    UTP_OPT_LOG_DEBUG = 18,
    UTP_OPT_SNDBUF = 19,
    UTP_OPT_RCVBUF = 20,
    UTP_OPT_TARGET_DELAY = 21,
};

// error_code values of UTP_ON_ERROR.
enum { UTP_ECONNREFUSED = 1, UTP_ECONNRESET = 2, UTP_ETIMEDOUT = 3 };

// state values of UTP_ON_STATE_CHANGE.
enum { UTP_STATE_CONNECT = 1, UTP_STATE_WRITABLE = 2, UTP_STATE_EOF = 3, UTP_STATE_DESTROYING = 4 };

// type values of UTP_ON_OVERHEAD_STATISTICS.
enum {
    UTP_OVERHEAD_PAYLOAD = 0,
    UTP_OVERHEAD_CONNECT = 1,
    UTP_OVERHEAD_CLOSE = 2,
    UTP_OVERHEAD_ACK = 3,
    UTP_OVERHEAD_HEADER = 4,
    UTP_OVERHEAD_RETRANSMIT = 5,
};

// flags of UTP_SENDTO: the packet is an MTU probe.
enum { UTP_UDP_DONTFRAG = 2 };

struct utp_callback_arguments {
    struct_utp_context* context;
    UTPSocket* socket;
    size_t len;  // UTP_ON_READ: in bytes offered, out bytes consumed
    uint32_t flags;
    int callback_type;
    const uint8_t* buf;
    union {
        const sockaddr* address;
        int send;
        int sample_ms;
        int error_code;
        int state;
    };
    union {
        socklen_t address_len;
        int type;
    };
};

typedef uint64_t utp_callback_t(utp_callback_arguments* args);

// Datagrams received and sent by size: <= 23, <= 373, <= 723, <= 1400, > 1400.
struct utp_context_stats {
    uint32_t received[5];
    uint32_t sent[5];
};

struct utp_socket_stats {
    uint64_t bytes_received;
    uint64_t bytes_sent;
    uint32_t loss_resends;         // resent on loss
    uint32_t timeout_resends;      // fast resends after a time-out
    uint32_t packets_sent;
    uint32_t packets_received;
    uint32_t duplicates_received;  // duplicate out-of-order packets
    uint32_t mtu_estimate;
};

struct utp_iovec {
    const void* iov_base;
    size_t iov_len;
};

// packetSize: caller-owned, may be null; when set its current value (header
// included) is every socket's packet size. It must outlive the context.
struct_utp_context* UTP_Init(const uint32_t* packetSize);
void UTP_Destroy(struct_utp_context* ctx);
void UTP_SetCallback(struct_utp_context* ctx, int slot, utp_callback_t* fn);
void UTP_SetContextUserdata(struct_utp_context* ctx, void* userdata);
void* UTP_GetContextUserdata(struct_utp_context* ctx);
utp_context_stats* UTP_GetContextStats(struct_utp_context* ctx);
int UTP_ContextSetOption(struct_utp_context* ctx, int opt, int value);
int UTP_ContextGetOption(struct_utp_context* ctx, int opt);

UTPSocket* UTP_CreateSocket(struct_utp_context* ctx);
int UTP_SetSockOpt(UTPSocket* socket, int opt, int value);
int UTP_GetSockOpt(UTPSocket* socket, int opt);
int UTP_Connect(UTPSocket* socket, const sockaddr* to, socklen_t toLen);

// 1 when the datagram is a packet of this variant (handled or dropped), 0 when not.
int UTP_ProcessUdp(struct_utp_context* ctx, const uint8_t* buf, size_t len, const sockaddr* from,
                   socklen_t fromLen, const sockaddr* local, socklen_t localLen);
int UTP_ProcessIcmpFragmentation(struct_utp_context* ctx, const uint8_t* buf, size_t len, const sockaddr* to,
                                 socklen_t toLen, uint16_t nextHopMtu);
// Sockets plus remembered resets; packetsSent (optional) gets the packets the checks sent.
size_t UTP_CheckTimeouts(struct_utp_context* ctx, size_t* packetsSent = nullptr);
void UTP_IssueDeferredAcks(struct_utp_context* ctx, size_t* listed = nullptr);
// The number of sockets holding packets back for their pacing rate: the
// owner's next timer entry should come within a millisecond or two.
size_t UTP_PacedSockets(const struct_utp_context* ctx);

ssize_t UTP_Write(UTPSocket* socket, const void* buf, size_t len);
ssize_t UTP_WriteVector(UTPSocket* socket, const utp_iovec* iov, size_t count);
void UTP_ReadDrained(UTPSocket* socket);
void UTP_Close(UTPSocket* socket);

int UTP_GetPeerName(UTPSocket* socket, sockaddr* addr, socklen_t* addrLen);
int UTP_GetLocalName(UTPSocket* socket, sockaddr* addr, socklen_t* addrLen);
int UTP_GetDelays(UTPSocket* socket, uint32_t* ours, uint32_t* theirs, uint32_t* age);
utp_socket_stats* UTP_GetStats(UTPSocket* socket);
struct_utp_context* UTP_GetContext(UTPSocket* socket);
void UTP_SetUserdata(UTPSocket* socket, void* userdata);
void* UTP_GetUserdata(UTPSocket* socket);
