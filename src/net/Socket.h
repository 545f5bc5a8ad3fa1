#pragma once
// One operating-system socket of a pool's pipes: non-blocking creation,
// binding, listening, accepting, its addresses and the sizing of its kernel
// buffers; beside it the process-wide record of buffer sizes the system
// would not grant, which the console reads.
//
// Threads: a socket belongs to its pool's network thread and has no lock.
// The buffer record is shared by every pool: its values are atomics.

#include <poll.h>

#include <cstdint>
#include <string>

#include "util/net/SockAddr.h"

class BencodedDict;

// Reads and sets SO_SNDBUF and SO_RCVBUF. Values are the sizes a caller asks
// for: on Linux the kernel doubles what it is given (for its bookkeeping)
// and reports the doubled value, so the system layer halves what it reads.
class SocketOptionLayer {
public:
    virtual ~SocketOptionLayer() = default;
    // False with errno set when the call failed.
    virtual bool GetBufferSize(int fd, int option, int* value);
    virtual bool SetBufferSize(int fd, int option, int value);

    static SocketOptionLayer& System();
};

// The text of a system error number.
std::string NetErrorText(int error);

class Socket {
public:
    static constexpr uint32_t kInitialPollFlags = 0x10;
    // The socket is no longer polled.
    static constexpr uint32_t kNotPolled = 0x20;
    static constexpr int kProtocolTcp = 6;
    static constexpr int kProtocolUdp = 17;

    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket() { Close(); }

    // "tcp", "udp", "UPNP", "NAT-PMP": names the socket in error reports.
    virtual const char* GetTypeName() const = 0;
    // The bind() result: 0, or -1 with the error number kept.
    virtual int Bind(const SockAddr& address);

    void Close();
    // A non-blocking socket; family 2 or 30.
    bool Create(int family, int type, int protocol);
    // Binds with SO_REUSEADDR set to reuse and listens. A busy address is a
    // failure: the socket never moves to another port.
    bool Listen(const SockAddr& address, bool reuse);
    // The new descriptor, or -1 with the error number kept.
    int Accept(SockAddr* peer);

    // One send. A peer that has gone gives EPIPE, never the signal. The
    // count sent, or -1 with the error number kept.
    int64_t Send(const void* data, uint64_t length);
    // One receive: the count, 0 at the end of the stream, or -1 with the
    // error number kept.
    int64_t Recv(void* data, uint64_t length);

    // The wildcard when there is none.
    SockAddr GetLocalAddress() const;
    SockAddr GetPeerAddress() const;
    std::string GetErrorText() const { return NetErrorText(lastError_); }

    // What the system granted, never below what the socket already had.
    int SetBufferSize(int size, int option, int protocol);
    // Sizes are capped by what the protocol's sockets were granted before,
    // unless overrideLimits.
    void SetSocketBuffers(int sendSize, int receiveSize, int protocol, bool overrideLimits = false);

    int fd() const { return fd_; }
    int lastError() const { return lastError_; }
    uint32_t pollFlags = kInitialPollFlags;
    pollfd* pollEntry = nullptr;

    // Tests replace the system's option calls.
    void SetOptionLayer(SocketOptionLayer* layer) { options_ = layer; }

protected:
    int fd_;
    int lastError_ = 0;

private:
    // Sets the option and reads it back; granted when the read-back holds at least value.
    bool TryBufferSize(int option, int value, const char* optionName);

    SocketOptionLayer* options_ = &SocketOptionLayer::System();
};

// The shortfall record: what a protocol's sockets asked and were given.
void RecordSocketBufferShortfall(int protocol, int option, int allocated, int required);
// 0 when nothing is recorded.
int GetSocketBufferAllocated(int protocol, int option);
int GetSocketBufferRequired(int protocol, int option);
// Adds the "insufficientSocketBuffers" list when any row holds a shortfall.
void ReportInsufficientSocketBuffers(BencodedDict& report);
// Forgets every allocated value (the listening port changed).
void ResetSocketBufferRecord();
// Tests: the listeners may be told of each protocol's shortfall again.
void ResetSocketBufferListenersTold();
