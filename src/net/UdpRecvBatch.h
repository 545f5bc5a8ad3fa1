#pragma once
// Datagrams taken from a socket many at a time: one recvmmsg fills several
// messages, and on a socket with coalescing on (UDP_GRO) one message may hold
// a train of datagrams of one sender that the system kept together (the
// segmented sends of UdpSendBatch cross the loopback as one train); the
// batch cuts trains back into the datagrams that were sent. Each datagram
// comes with its source and, from the packet information, the local address
// it was sent to. A message cut short by its buffer is dropped whole and
// counted, as a datagram too large to receive.
//
// Threads: one owner thread.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/net/SockAddr.h"

class UdpRecvBatch {
public:
    // Messages per call, and the room of each: a whole train (64 KiB is the
    // most one datagram, and so one train, can carry).
    static constexpr size_t kMessages = 16;
    static constexpr size_t kMessageBytes = 65536;

    struct Datagram {
        const sockaddr* source;
        socklen_t sourceLength;
        // The none value without packet information; port 0.
        SockAddr destination;
        const uint8_t* data;
        size_t length;
    };

    explicit UdpRecvBatch(size_t messages = kMessages, size_t messageBytes = kMessageBytes);
    UdpRecvBatch(const UdpRecvBatch&) = delete;
    UdpRecvBatch& operator=(const UdpRecvBatch&) = delete;

    // Asks the system to keep trains together on fd; false where it cannot.
    static bool EnableCoalescing(int fd);

    // One non-blocking recvmmsg (retried on EINTR and ECONNREFUSED) in place
    // of what is held: the messages received, 0 when none was waiting
    // (EAGAIN), -1 with errno on any other failure. The buffers are made on
    // the first call.
    int Receive(int fd);
    // The next datagram held, in the order they arrived; false when none is
    // left. The bytes stay valid until the next Receive.
    bool Next(Datagram* out);
    bool empty() const { return message_ >= count_; }
    // Messages dropped because they did not fit, since the start.
    uint64_t truncated() const { return truncated_; }

private:
    struct Slot {
        sockaddr_storage source;
        SockAddr destination;
        size_t segment;  // datagram length within the train; 0: one datagram
    };

    void Allocate();

    size_t messages_;
    size_t messageBytes_;
    std::unique_ptr<uint8_t[]> bytes_;
    std::unique_ptr<uint8_t[]> control_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
    std::vector<Slot> slots_;
    size_t count_ = 0;    // messages held
    size_t message_ = 0;  // the message Next reads
    size_t offset_ = 0;   // where in it
    uint64_t truncated_ = 0;
};
