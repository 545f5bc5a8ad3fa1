#pragma once
// A TCP socket of a pool's pipes: connecting, listening, reading, sending a
// gather list in one call, and the poll events its flags ask for.
//
// Threads: a socket belongs to its pipe's pool network thread (an outgoing
// pipe creates it there too); no lock. Sends never raise SIGPIPE.

#include <cstddef>
#include <cstdint>

#include "net/Socket.h"

struct iovec;

class TcpSocket : public Socket {
public:
    // Flag bits of pollFlags.
    static constexpr uint32_t kConnecting = 0x02;
    static constexpr uint32_t kListening = 0x04;
    static constexpr uint32_t kWaitWritable = 0x08;
    static constexpr uint32_t kReadPaused = 0x10;
    static constexpr uint32_t kFailed = 0x20;
    // The consumer holds reading (flow control), apart from the bandwidth pause.
    static constexpr uint32_t kReadHeld = 0x40;
    // The read piece of the shared receive buffer.
    static constexpr size_t kPieceSize = 131072;
    static constexpr int kDefaultSendBuffer = 1048576;
    static constexpr int kDefaultReceiveBuffer = 5242880;
    // Unsent bytes the kernel takes beyond what is in flight.
    static constexpr int kNotSentLowWater = 262144;

    TcpSocket() = default;
    // Takes over an accepted descriptor.
    explicit TcpSocket(int fd) : Socket(fd) {}
    // A stream socket of the address's family; fd() is -1 when that failed.
    explicit TcpSocket(const SockAddr& address);
    TcpSocket(TcpSocket&&) noexcept = default;
    TcpSocket& operator=(TcpSocket&&) noexcept = default;

    const char* GetTypeName() const override { return "tcp"; }

    // Binds to a specified local address (address reuse, never port
    // sharing) and starts a non-blocking connection; false with the error
    // number kept (and kFailed set when connect itself failed).
    bool StartConnection(const SockAddr& remote, const SockAddr& local);
    // Listens; on success the flags become listening with reading paused.
    bool Listen(const SockAddr& address, bool reuse);
    void SetNoDelay(bool on);
    // net.tcp.so_sndbuf and net.tcp.so_rcvbuf of the core's root settings;
    // a setting at its registered default leaves the kernel's sizing on.
    // The kernel holds at most kNotSentLowWater unsent bytes: the rest waits
    // in the pipe's queue, where the sender's pacing sees how fast the road
    // drains (a slow reader's first megabytes would otherwise vanish into
    // the kernel at once, and every later frame wait behind them).
    void ApplyBufferSettings();
    // One receive: the count, or 0 with the error number kept (0 for end of stream).
    size_t Recv(uint8_t* buffer, size_t size);
    // Sends the pieces in order in one call; the bytes sent. The error
    // number is 0 unless the send failed.
    size_t SendGather(const iovec* pieces, size_t count);

    // The poll events the flags ask for: readable unless reading is paused
    // (a listener always), writable while connecting or waiting to write.
    static short EventsFor(uint32_t flags);
    // Writes them into the poll entry unless the socket left the poll.
    void UpdatePollEvents();
    void SetFlags(uint32_t set, uint32_t clear);

    void SetLastError(int error) { lastError_ = error; }

    // An error number that only means "try again".
    static bool IsTransient(int error);
};
