#pragma once
// Which sequence numbers a socket has received, and what to acknowledge.
// The receive side sets bits in a ring of 64-bit words through a Writer and
// publishes them (Commit); the acknowledgement step (GenerateAcks) answers
// with a cumulative acknowledgement (194) when nothing is missing up to the
// highest received packet, and otherwise with selective acknowledgements
// (198 ... 200) whose body is a run-length code of the missing numbers.
// Every acknowledgement carries four receive-rate samples (48 bytes).
//
// Bit k of the word w places after the head stands for base + 64w + k.
//
// Threads: the Writer and Commit run on the receive-messages thread, which
// owns the published receive-side state and writes words from its start on
// and the tail; GenerateAcks runs on the acknowledgement thread, which owns
// head, base (once known), repeats and the last acknowledgement time, and
// only reads the words and the tail. Words, head, tail and the rate samples
// are atomics (relaxed words, release/acquire indices; the samples behind a
// sequence counter). The base-known flag is published with release after the
// base. The status counters are atomic exchanges (owner thread).

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <type_traits>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Config.h"
#include "util/SwitchingBuffers/WakeChannel.h"

namespace Utp3 {

// A block of bytes to be copied into an outgoing packet.
struct UserData {
    const uint8_t* data = nullptr;
    uint64_t length = 0;
};

// The acknowledgement builder: (type, first block, second block, first
// sequence number (header offset 12), second sequence number (offset 4)).
// A non-owning reference to a callable; it must outlive the call it is
// passed to.
class AckSendFn {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cv_t<F>, AckSendFn>)
    AckSendFn(F& function)  // NOLINT: a reference to any callable
        : object_(&function), call_([](void* object, uint8_t type, UserData first, UserData second, uint32_t seq1,
                                       uint32_t seq2) { (*static_cast<F*>(object))(type, first, second, seq1, seq2); }) {}
    void operator()(uint8_t type, UserData first, UserData second, uint32_t seq1, uint32_t seq2) const {
        call_(object_, type, first, second, seq1, seq2);
    }

private:
    void* object_;
    void (*call_)(void*, uint8_t, UserData, UserData, uint32_t, uint32_t);
};

// The run-length code of a hole string: 2-byte groups (count, pattern);
// bit j of byte i stands for hole 8i + j. Bits come in non-decreasing order.
class RunLengthWriter {
public:
    enum class Result : uint8_t { Added, Full, Refused };

    RunLengthWriter(uint8_t* buffer, uint64_t size) : buffer_(buffer), size_(size) {}
    Result Add(uint64_t bit);
    // Bytes of groups written.
    uint64_t length() const { return uint64_t(groupOffset_ + 2); }
    // Zeroes what was written and starts over.
    void Reset();

private:
    bool Fits(int64_t lastGroupOffset) const { return lastGroupOffset + 1 < int64_t(size_); }

    uint8_t* buffer_;
    uint64_t size_;
    uint64_t lastBit_ = 0;
    uint64_t groupByte_ = ~uint64_t(0);
    int64_t groupOffset_ = -2;
};

class IncomingPacketBitmap {
public:
    static constexpr uint32_t kWordBits = 64;
    static constexpr uint32_t kRateSamples = 20;
    static constexpr uint64_t kSamplesBytes = kMaxRateRecords * kRateRecordSize;
    // Packets smaller than this leave no room for a selective report behind
    // the header and the rate samples.
    static constexpr uint64_t kSackOverhead = 64;

    // Words in the ring for a largest receive buffer of `maxRecvBufPkts`.
    static uint32_t WordCount(uint32_t maxRecvBufPkts);

    IncomingPacketBitmap(const SocketConfig& config, WakeChannel ackWake);
    ~IncomingPacketBitmap() = default;
    IncomingPacketBitmap(const IncomingPacketBitmap&) = delete;
    IncomingPacketBitmap& operator=(const IncomingPacketBitmap&) = delete;

    // Receive-messages thread: one pass over the socket's packets.
    class Writer {
    public:
        Writer() = default;
        // Opens from the state the last commit published; `now` is the
        // receive time of the pass's rate samples.
        Writer(IncomingPacketBitmap& bitmap, int64_t now);
        ~Writer();
        Writer(Writer&& other) noexcept;
        // Commits the handle it replaces first.
        Writer& operator=(Writer&& other) noexcept;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        bool open() const { return bitmap_ != nullptr; }
        bool baseKnown() const { return baseKnown_; }
        // The accepted SYN-ACK: sets the base to its sequence number when it
        // is not yet known, then sets its bit.
        void AcceptSynAck(SequenceNumber seq);
        // A data or end-of-stream packet the receive queue stored: counts its
        // rate sample and sets its bit (nothing before the base is known).
        void Stored(SequenceNumber seq, uint32_t rateTag);
        // One the receive queue refused for want of room: counts its sample
        // only, so that it is reported missing.
        void Refused(uint32_t rateTag);

    private:
        friend class IncomingPacketBitmap;
        void SetBit(SequenceNumber seq);
        void CountSample(uint32_t rateTag);
        // Takes back the words the acknowledgement side has passed.
        void Reclaim();

        IncomingPacketBitmap* bitmap_ = nullptr;
        uint32_t start_ = 0;
        uint32_t used_ = 0;  // words from start to end
        SequenceNumber base_ = 0;
        bool baseKnown_ = false;
        uint32_t sampleTag_ = 0;
        uint32_t sampleCount_ = 0;
        int64_t now_ = 0;
    };

    // Receive-messages thread: publishes the writer's state and its last
    // sample, signals new data and closes it.
    void Commit(Writer& writer);
    // Clears words [first, end), around the ring when end is not after first.
    void ClearWords(uint32_t first, uint32_t end);
    // Sets the new-data flag and wakes the acknowledgement thread.
    void MarkNewData();

    // Acknowledgement thread. Sends what is due through `send`; answers the
    // time (microseconds) at which it wants to be called again, 0 when it has
    // nothing left to send.
    int64_t GenerateAcks(int64_t now, int64_t interval, AckSendFn send);
    // Encodes the holes between head and top within a budget of `size`
    // bytes of groups and sends them (198 ... 200); true when at least one
    // hole was encoded.
    bool CopyBitsetToSack(uint64_t size, SequenceNumber top, uint32_t head, uint32_t last, UserData extra,
                          AckSendFn send);

    // Owner thread: " ipb={ hl=N drp=M }" for the non-zero counters, which
    // are cleared; nothing when both were 0.
    void PrintStats(std::ostream& out);

    // A second packet-size limit (the smaller is used); set before the
    // acknowledgement thread sees the socket.
    void SetSizeLimit(const std::atomic<uint16_t>* limit) { sizeLimit_ = limit; }
    // The selective budget in bytes of groups for the current packet size.
    uint64_t SackBudget() const;

    // For status and tests.
    uint32_t wordCount() const { return wordCount_; }
    uint32_t headIndex() const { return head_.load(std::memory_order_acquire); }
    uint32_t tailIndex() const { return tail_.load(std::memory_order_acquire); }
    SequenceNumber base() const { return base_; }
    bool baseKnown() const { return baseKnown_.load(std::memory_order_acquire) != 0; }
    uint64_t holesReported() const { return holesReported_.load(std::memory_order_relaxed); }
    // Fills the 48-byte rate samples block, newest first.
    void RateSamples(uint8_t out[kSamplesBytes]) const;

private:
    struct Sample {
        std::atomic<uint32_t> tag{0};
        std::atomic<int64_t> first{0};
        std::atomic<int64_t> last{0};
        std::atomic<uint32_t> count{0};
    };
    uint64_t Word(uint32_t index) const { return words_[index].load(std::memory_order_relaxed); }
    uint32_t Next(uint32_t index) const { return index + 1 == wordCount_ ? 0 : index + 1; }
    uint32_t Prev(uint32_t index) const { return index == 0 ? wordCount_ - 1 : index - 1; }
    // Receive-messages thread: adds a finished sample to the ring.
    void PushSample(uint32_t tag, uint32_t count, int64_t time);
    void SelectivePath(uint32_t head, uint32_t last, AckSendFn send);
    void SendCumulative(SequenceNumber acked, const uint8_t* samples, AckSendFn send);

    std::atomic<uint64_t> holesReported_{0};
    std::atomic<uint64_t> dropped_{0};
    SequenceNumber base_ = 0;
    std::atomic<uint8_t> baseKnown_{0};
    int64_t lastAckTime_ = 0;
    uint8_t repeatsLeft_ = 0;
    // Published receive-side state: where the next writer starts.
    SequenceNumber publishedBase_ = 0;
    bool publishedBaseKnown_ = false;
    uint32_t publishedStart_ = 0;
    Sample samples_[kRateSamples];
    std::atomic<uint32_t> newestTag_{~uint32_t(0)};
    std::atomic<uint32_t> newestIndex_{0};
    // Odd while the receive side changes the samples.
    std::atomic<uint32_t> samplesVersion_{0};
    std::atomic<uint32_t> head_{0};
    std::atomic<uint32_t> tail_{0};
    std::atomic<uint8_t> newData_{0};
    WakeChannel ackWake_;
    uint32_t wordCount_;
    std::unique_ptr<std::atomic<uint64_t>[]> words_;
    SocketConfig config_;
    uint64_t packetSize_;
    const std::atomic<uint16_t>* sizeLimit_ = nullptr;
    // The acknowledgement thread's selective buffer, kept between passes.
    std::vector<uint8_t> sackBuffer_;
};

}  // namespace Utp3
