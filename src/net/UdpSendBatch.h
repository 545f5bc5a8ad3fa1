#pragma once
// Datagrams gathered while a UDP manager's network thread runs its engines,
// sent together before the thread waits again: a run of datagrams of one
// size to one address goes as one segmented send (UDP_SEGMENT: the system
// cuts it into the same datagrams that separate sends would make, with one
// pass through the stack for them all), and the runs of a flush go in one
// sendmmsg call. Where the system refuses a segmented send, the batch stops
// segmenting and every datagram is its own message from then on.
//
// Sends that fail are dropped as a lost datagram would be; the engines that
// use the batch resend by themselves.
//
// Threads: one owner thread.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class UdpSendBatch {
public:
    // Add flushes first when the datagram would not fit any more.
    static constexpr size_t kMaxDatagrams = 512;
    static constexpr size_t kMaxBytes = size_t(1) << 20;
    // One segmented send carries at most this many datagrams and bytes (the
    // system's bounds: 64 segments, and the length field of one datagram).
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxSegmentedBytes = 65000;
    // Messages per sendmmsg call.
    static constexpr size_t kMaxMessages = 64;

    explicit UdpSendBatch(bool segmentation = true);
    UdpSendBatch(const UdpSendBatch&) = delete;
    UdpSendBatch& operator=(const UdpSendBatch&) = delete;

    // Copies the datagram in. dontFragment: sent alone, an IPv6 destination
    // with the don't-fragment request (as a single send carries it).
    void Add(int fd, const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length, bool dontFragment);
    // Sends everything gathered through fd and empties the batch; answers
    // how many datagrams the system took.
    size_t Flush(int fd);

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    bool segmenting() const { return segmentation_; }
    // System calls the flushes made, for the benchmark and tests.
    uint64_t sendCalls() const { return sendCalls_; }

private:
    struct Entry {
        uint32_t offset;
        uint32_t length;
        uint32_t address;
        bool dontFragment;
    };
    struct Address {
        sockaddr_storage native;
        socklen_t length;
    };
    struct Message {
        size_t first;  // entry index
        size_t count;  // entries it carries
        bool segmented;
    };

    uint32_t AddressIndex(const sockaddr* to, socklen_t toLength);
    // Builds the messages from entry `from` on into the header arrays;
    // answers how many.
    size_t Build(size_t from, Message* messages);

    bool segmentation_;
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
    std::vector<Entry> entries_;
    std::vector<Address> addresses_;
    uint64_t sendCalls_ = 0;
};
