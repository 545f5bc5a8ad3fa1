/*
 * Keeps a ring of 64-bit words with one bit per sequence number and turns it into acknowledgement
 * packets. A Writer opens from the published state, sets bits and counts rate samples during one
 * pass, and publishes both when it is committed or destroyed. GenerateAcks then moves the head
 * over full words and sends either one cumulative number or the holes, coded by RunLengthWriter
 * from the highest number down. The head flows back to the Writer, which clears passed words for
 * reuse, so both sides advance their own base by 64 per word and must stay in step.
 */
#include "net/utp3/IncomingPacketBitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ostream>

namespace Utp3 {

namespace {
constexpr uint64_t kAllOnes = ~uint64_t(0);
// The count of a group is a single byte, so a longer run is split over several groups.
constexpr uint64_t kGroupCountMax = 255;
// Extra words beyond the largest receive buffer: packets ahead of it.
constexpr uint64_t kSlackBits = 128;
// A selective report needs room for one group.
constexpr uint64_t kMinSackBudget = 2;
}  // namespace

// ---- Run-length writer ----

RunLengthWriter::Result RunLengthWriter::Add(uint64_t bit) {
    // Equal bits are accepted, so adding the same hole twice leaves the code unchanged; only a
    // step backwards is refused, because earlier groups are already closed.
    if (bit < lastBit_) return Result::Refused;
    const uint64_t byte = bit / 8;
    const uint8_t mask = uint8_t(1u << (bit % 8));
    if (groupOffset_ >= 0 && byte == groupByte_) {
        uint8_t* group = buffer_ + groupOffset_;
        if (group[0] >= 2) {
            // The byte leaves a run of equal bytes: it gets a group of its own.
            if (!Fits(groupOffset_ + 2)) return Result::Full;
            // Example: holes 0, 1, 8 and 9 are held as (2, 0x03). Adding hole 10 takes byte 1 out
            // of the run, leaving (1, 0x03), and the new group becomes (1, 0x07).
            --group[0];
            group[2] = 1;
            group[3] = group[1];
            groupOffset_ += 2;
            group += 2;
        }
        lastBit_ = bit;
        group[1] |= mask;
        if (group[0] == 0) group[0] = 1;
        if (groupOffset_ >= 2) {
            // Folds the group into the one before it once the patterns agree. Holes 0 to 15 first
            // give (1, 0xFF) and a growing second group; hole 15 completes that one and leaves
            // just (2, 0xFF). The freed group is zeroed because length() no longer covers it.
            uint8_t* previous = group - 2;
            if (previous[1] == group[1] && previous[0] < kGroupCountMax) {
                group[0] = 0;
                group[1] = 0;
                ++previous[0];
                groupOffset_ -= 2;
            }
        }
        return Result::Added;
    }
    // Skip groups for the bytes without holes, then a new group.
    const uint64_t skipped = byte - (groupByte_ + 1);
    // Rounds up. Hole 0 followed by hole 2400 goes from byte 0 to byte 300: 299 bytes are skipped,
    // which takes the groups (255, 0) and (44, 0) before (1, 0x01). Room for all of them is
    // checked before the first is written, so Full leaves the code intact and ready to send.
    const uint64_t skipGroups = (skipped + kGroupCountMax - 1) / kGroupCountMax;
    if (!Fits(groupOffset_ + 2 * int64_t(skipGroups + 1))) return Result::Full;
    uint64_t left = skipped;
    while (left != 0) {
        const uint64_t count = std::min(left, kGroupCountMax);
        groupOffset_ += 2;
        buffer_[groupOffset_] = uint8_t(count);
        buffer_[groupOffset_ + 1] = 0;
        left -= count;
    }
    groupOffset_ += 2;
    buffer_[groupOffset_] = 1;
    buffer_[groupOffset_ + 1] = mask;
    groupByte_ = byte;
    lastBit_ = bit;
    return Result::Added;
}

void RunLengthWriter::Reset() {
    if (groupOffset_ >= 0) std::memset(buffer_, 0, std::min<uint64_t>(size_, uint64_t(groupOffset_) + 2));
    lastBit_ = 0;
    // All ones makes groupByte_ + 1 wrap to 0, so byte 0 counts as the next byte; the offset of -2
    // puts the first group at 0 and makes length() 0.
    groupByte_ = ~uint64_t(0);
    groupOffset_ = -2;
}

// ---- Construction ----

uint32_t IncomingPacketBitmap::WordCount(uint32_t maxRecvBufPkts) {
    // Example: 8192 packets give 9011 + 128 = 9139 bits, hence 142 words. The product is formed in
    // 64 bits so that a large setting cannot overflow.
    const uint64_t bits = uint64_t(maxRecvBufPkts) * 11 / 10 + kSlackBits;
    return uint32_t(std::max<uint64_t>(2, bits / kWordBits));
}

// Members are initialised in the order of their declaration, so wordCount_ has to stay declared
// before words_, whose allocation uses it.
IncomingPacketBitmap::IncomingPacketBitmap(const SocketConfig& config, WakeChannel ackWake)
    : ackWake_(ackWake),
      wordCount_(WordCount(config.maxRecvBufPkts)),
      words_(new std::atomic<uint64_t>[wordCount_]),
      config_(config),
      packetSize_(config.packetSize) {
    for (uint32_t i = 0; i < wordCount_; ++i) words_[i].store(0, std::memory_order_relaxed);
}

// ---- Receive-messages thread ----

IncomingPacketBitmap::Writer::Writer(IncomingPacketBitmap& bitmap, int64_t now) : bitmap_(&bitmap), now_(now) {
    start_ = bitmap.publishedStart_;
    base_ = bitmap.publishedBase_;
    baseKnown_ = bitmap.publishedBaseKnown_;
    const uint32_t tail = bitmap.tail_.load(std::memory_order_relaxed);
    // Equal indices mean an empty ring, which is unambiguous because SetBit never lets the used
    // words fill the whole ring.
    used_ = tail >= start_ ? tail - start_ : tail + bitmap.wordCount_ - start_;
}

IncomingPacketBitmap::Writer::~Writer() {
    // An open writer commits even if it set no bit, so each finished pass raises the new-data
    // flag. Moving from a writer clears its pointer, which keeps the state from being committed
    // twice.
    if (bitmap_ != nullptr) bitmap_->Commit(*this);
}

IncomingPacketBitmap::Writer::Writer(Writer&& other) noexcept
    : bitmap_(other.bitmap_),
      start_(other.start_),
      used_(other.used_),
      base_(other.base_),
      baseKnown_(other.baseKnown_),
      sampleTag_(other.sampleTag_),
      sampleCount_(other.sampleCount_),
      now_(other.now_) {
    other.bitmap_ = nullptr;
}

IncomingPacketBitmap::Writer& IncomingPacketBitmap::Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        if (bitmap_ != nullptr) bitmap_->Commit(*this);
        bitmap_ = other.bitmap_;
        start_ = other.start_;
        used_ = other.used_;
        base_ = other.base_;
        baseKnown_ = other.baseKnown_;
        sampleTag_ = other.sampleTag_;
        sampleCount_ = other.sampleCount_;
        now_ = other.now_;
        other.bitmap_ = nullptr;
    }
    return *this;
}

void IncomingPacketBitmap::Writer::AcceptSynAck(SequenceNumber seq) {
    if (bitmap_ == nullptr) return;
    if (!baseKnown_) {
        base_ = seq;
        baseKnown_ = true;
        // The acknowledgement side reads the base only once the flag is set.
        bitmap_->base_ = seq;
        bitmap_->baseKnown_.store(1, std::memory_order_release);
    }
    SetBit(seq);
}

void IncomingPacketBitmap::Writer::Stored(SequenceNumber seq, uint32_t rateTag) {
    if (bitmap_ == nullptr || !baseKnown_) return;
    CountSample(rateTag);
    SetBit(seq);
}

void IncomingPacketBitmap::Writer::Refused(uint32_t rateTag) {
    if (bitmap_ == nullptr || !baseKnown_) return;
    CountSample(rateTag);
}

void IncomingPacketBitmap::Writer::CountSample(uint32_t rateTag) {
    // Packets with the same tag are counted here and pushed together, so the shared samples change
    // once per run of equal tags rather than once per packet.
    if (rateTag == sampleTag_ && sampleCount_ != 0) {
        ++sampleCount_;
        return;
    }
    if (sampleCount_ != 0) bitmap_->PushSample(sampleTag_, sampleCount_, now_);
    sampleTag_ = rateTag;
    sampleCount_ = 1;
}

void IncomingPacketBitmap::Writer::Reclaim() {
    IncomingPacketBitmap& bitmap = *bitmap_;
    // Pairs with the release store of the head in GenerateAcks: the acknowledgement side has
    // finished reading the words before this index, so they can be zeroed for new numbers.
    const uint32_t head = bitmap.head_.load(std::memory_order_acquire);
    const uint32_t passed = head >= start_ ? head - start_ : head + bitmap.wordCount_ - start_;
    if (passed == 0) return;
    bitmap.ClearWords(start_, head);
    base_ += passed * kWordBits;
    start_ = head;
    used_ -= std::min(used_, passed);
}

void IncomingPacketBitmap::Writer::SetBit(SequenceNumber seq) {
    IncomingPacketBitmap& bitmap = *bitmap_;
    // The difference wraps with the sequence numbers; taken as signed, a negative value is a
    // number before the base, whose word has already been given back. With base 1000, number 1130
    // has offset 130: word 2, bit 2.
    uint32_t offset = seq - base_;
    if (int32_t(offset) < 0) return;
    uint32_t word = offset / kWordBits;
    // The word before the start is never written: it tells a full ring from
    // an empty one.
    if (word >= bitmap.wordCount_ - 1) {
        // Words are taken back only when the ring looks full. This moves the base, so the offset
        // has to be worked out again; a number still out of reach gets no bit.
        Reclaim();
        offset = seq - base_;
        if (int32_t(offset) < 0) return;
        word = offset / kWordBits;
        if (word >= bitmap.wordCount_ - 1) return;
    }
    uint32_t index = start_ + word;
    if (index >= bitmap.wordCount_) index -= bitmap.wordCount_;
    std::atomic<uint64_t>& slot = bitmap.words_[index];
    // A separate load and store is enough because this thread alone writes the words.
    slot.store(slot.load(std::memory_order_relaxed) | (uint64_t(1) << (offset % kWordBits)),
               std::memory_order_relaxed);
    if (word + 1 > used_) used_ = word + 1;
}

void IncomingPacketBitmap::Commit(Writer& writer) {
    if (writer.bitmap_ != this) return;
    publishedBase_ = writer.base_;
    publishedBaseKnown_ = writer.baseKnown_;
    publishedStart_ = writer.start_;
    uint32_t end = writer.start_ + writer.used_;
    if (end >= wordCount_) end -= wordCount_;
    // The release makes the bits set with relaxed stores visible to a thread that acquires this
    // tail. The new-data flag is raised last, after the samples, so whoever sees it finds both in
    // place.
    tail_.store(end, std::memory_order_release);
    if (writer.sampleCount_ != 0) PushSample(writer.sampleTag_, writer.sampleCount_, writer.now_);
    writer.sampleCount_ = 0;
    writer.bitmap_ = nullptr;
    MarkNewData();
}

void IncomingPacketBitmap::ClearWords(uint32_t first, uint32_t end) {
    if (first >= wordCount_ || end > wordCount_) return;
    const uint32_t stop = end > first ? end : wordCount_;
    for (uint32_t i = first; i < stop; ++i) words_[i].store(0, std::memory_order_relaxed);
    if (end <= first)
        for (uint32_t i = 0; i < end; ++i) words_[i].store(0, std::memory_order_relaxed);
}

void IncomingPacketBitmap::MarkNewData() {
    // The flag goes up before the wake; otherwise the woken thread could find nothing to do and go
    // back to waiting.
    newData_.store(1, std::memory_order_release);
    ackWake_.Wake();
}

void IncomingPacketBitmap::PushSample(uint32_t tag, uint32_t count, int64_t time) {
    // Makes the version odd before any sample changes; the fence keeps the stores below from
    // becoming visible ahead of it. The closing increment makes it even again.
    samplesVersion_.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    const uint32_t newestTag = newestTag_.load(std::memory_order_relaxed);
    uint32_t newest = newestIndex_.load(std::memory_order_relaxed);
    if (tag == newestTag || SeqBefore(tag, newestTag)) {
        const uint32_t back = newestTag - tag;
        // Older than the ring remembers: nothing to add it to.
        if (back < kRateSamples) {
            // The ring has one entry per tag, so a distance in tags is also a distance in entries:
            // with the newest at index 3, a tag 5 older is at (3 + 20 - 5) % 20 = 18.
            Sample& sample = samples_[(newest + kRateSamples - back) % kRateSamples];
            sample.count.store(sample.count.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
            sample.last.store(time, std::memory_order_relaxed);
        }
    } else {
        // One empty entry per tag skipped; more than the ring holds clears it.
        const uint32_t gap = std::min<uint32_t>(tag - newestTag - 1, kRateSamples);
        for (uint32_t i = 0; i < gap; ++i) {
            newest = (newest + 1) % kRateSamples;
            Sample& empty = samples_[newest];
            // With newest tag 10 and new tag 13 the gap is 2, and the filler entries get tags 11
            // and 12.
            empty.tag.store(tag - gap + i, std::memory_order_relaxed);
            empty.first.store(0, std::memory_order_relaxed);
            empty.last.store(0, std::memory_order_relaxed);
            empty.count.store(0, std::memory_order_relaxed);
        }
        newest = (newest + 1) % kRateSamples;
        Sample& sample = samples_[newest];
        sample.tag.store(tag, std::memory_order_relaxed);
        sample.first.store(time, std::memory_order_relaxed);
        sample.last.store(time, std::memory_order_relaxed);
        sample.count.store(count, std::memory_order_relaxed);
        newestIndex_.store(newest, std::memory_order_relaxed);
        newestTag_.store(tag, std::memory_order_relaxed);
    }
    samplesVersion_.fetch_add(1, std::memory_order_release);
}

// ---- Acknowledgement thread ----

void IncomingPacketBitmap::RateSamples(uint8_t out[kSamplesBytes]) const {
    RateRecord records[kMaxRateRecords];
    // The receive side changes the samples rarely (once per pass or rate
    // interval); a read that overlapped a change is simply repeated.
    for (int attempt = 0;; ++attempt) {
        const uint32_t before = samplesVersion_.load(std::memory_order_acquire);
        const uint32_t newest = newestIndex_.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < kMaxRateRecords; ++i) {
            const Sample& sample = samples_[(newest + kRateSamples - i) % kRateSamples];
            records[i].sample = sample.tag.load(std::memory_order_relaxed);
            records[i].count = sample.count.load(std::memory_order_relaxed);
            if (i == 0) {
                // The newest sample may still be growing, so its rate is given as 0.
                records[i].rate = 0;
                continue;
            }
            const int64_t span = sample.last.load(std::memory_order_relaxed) -
                                 sample.first.load(std::memory_order_relaxed);
            // Count per million time units between the first and last push: 500 packets over 10000
            // give 50000. A sample pushed once, or an empty one, has no span and answers -1.
            records[i].rate = span == 0 ? -1 : int32_t(int64_t(records[i].count) * 1000000 / span);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint32_t after = samplesVersion_.load(std::memory_order_relaxed);
        // The attempts are bounded so that a busy receive side cannot hold this thread; after the
        // last one the values just read are used.
        if ((before == after && (before & 1) == 0) || attempt >= 64) break;
    }
    WriteRateRecords(records, kMaxRateRecords, out);
}

uint64_t IncomingPacketBitmap::SackBudget() const {
    uint64_t size = packetSize_;
    if (sizeLimit_ != nullptr) size = std::min<uint64_t>(size, sizeLimit_->load(std::memory_order_relaxed));
    if (size < kHeaderSize + kSamplesBytes) return 0;
    // Rounding down to a multiple of 8 keeps the budget even, as 2-byte groups need: 1460 becomes
    // 1456, less 64 is 1392.
    return (size & ~uint64_t(7)) - kSackOverhead;
}

void IncomingPacketBitmap::SendCumulative(SequenceNumber acked, const uint8_t* samples, AckSendFn send) {
    send(uint8_t(PktType::Ack), UserData{samples, kSamplesBytes}, UserData{}, acked, 0);
}

int64_t IncomingPacketBitmap::GenerateAcks(int64_t now, int64_t interval, AckSendFn send) {
    // The plain load avoids a write to the shared flag when nothing is new. The flag is cleared
    // before the tail is read, so a commit arriving in between raises it again and gets its own
    // pass.
    if (newData_.load(std::memory_order_acquire) != 0 && newData_.exchange(0, std::memory_order_acq_rel) != 0) {
        repeatsLeft_ = config_.ackRepeatTimes;
    } else {
        if (repeatsLeft_ == 0) return 0;
        // New data is answered at once; only repeats wait for the interval. With 3 repeats, one
        // commit leads to up to four passes an interval apart, and the call after them answers 0.
        if (lastAckTime_ + interval > now) return lastAckTime_ + interval;
        --repeatsLeft_;
    }
    lastAckTime_ = now;
    const int64_t next = now + interval;
    uint32_t head = head_.load(std::memory_order_relaxed);
    const uint32_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail || baseKnown_.load(std::memory_order_acquire) == 0) return next;

    while (head != tail && Word(head) == kAllOnes) {
        head = Next(head);
        base_ += kWordBits;
    }
    // Hands the full words over to Reclaim, so nothing before this head may be read from here on.
    head_.store(head, std::memory_order_release);

    // The last word with data, at the head at the latest.
    uint32_t last = head;
    if (head != tail) {
        last = Prev(tail);
        while (last != head && Word(last) == 0) last = Prev(last);
    }
    if (last != head) {
        SelectivePath(head, last, send);
        return next;
    }
    // Words from the tail on are not published: the head word is read only
    // while it lies before the tail.
    const uint64_t word = head != tail ? Word(head) : 0;
    // The word is loaded once, since the receive side may set bits meanwhile. 0b0111 has 3
    // received and nothing above: base + 2 is acknowledged. 0b1011 has 2 received and a bit beyond
    // the gap, so it takes the selective path. An empty word acknowledges base - 1.
    const uint32_t received = word == kAllOnes ? 64 : uint32_t(std::countr_one(word));
    if (received < 64 && (word >> received) != 0) {
        SelectivePath(head, head, send);
        return next;
    }
    uint8_t samples[kSamplesBytes];
    RateSamples(samples);
    SendCumulative(base_ + received - 1, samples, send);
    return next;
}

void IncomingPacketBitmap::SelectivePath(uint32_t head, uint32_t last, AckSendFn send) {
    uint8_t samples[kSamplesBytes];
    RateSamples(samples);
    const uint64_t budget = SackBudget();
    if (budget < kMinSackBudget) {
        // No room for a report: the highest number received without a gap
        // still lets the sender go on.
        const uint64_t word = Word(head);
        SendCumulative(base_ + uint32_t(std::countr_one(word)) - 1, samples, send);
        return;
    }
    const uint32_t distance = last >= head ? last - head : last + wordCount_ - head;
    const uint64_t lastWord = Word(last);
    const SequenceNumber top =
        base_ + distance * kWordBits + (lastWord == 0 ? 0 : 63 - uint32_t(std::countl_zero(lastWord)));
    // Missing packets may have arrived since the path was chosen; if no hole is left, everything
    // up to top is acknowledged cumulatively.
    if (!CopyBitsetToSack(budget, top, head, last, UserData{samples, kSamplesBytes}, send))
        SendCumulative(top, samples, send);
}

bool IncomingPacketBitmap::CopyBitsetToSack(uint64_t size, SequenceNumber top, uint32_t head, uint32_t last,
                                            UserData extra, AckSendFn send) {
    // The buffer only grows and may be larger than this budget, so the writer is given `size`
    // rather than the buffer's own length.
    if (sackBuffer_.size() < size) sackBuffer_.assign(size, 0);
    std::memset(sackBuffer_.data(), 0, size);
    RunLengthWriter writer(sackBuffer_.data(), size);
    // Only the first packet of a pass carries the rate samples.
    auto sendPacket = [&](uint8_t type, uint32_t seq1, uint32_t seq2) {
        send(type, extra, UserData{sackBuffer_.data(), writer.length()}, seq2, seq1);
        extra = UserData{};
    };
    uint64_t packetStart = 0;
    uint64_t holes = 0;
    bool stalled = false;
    auto addHole = [&](uint64_t offset) {
        RunLengthWriter::Result result = writer.Add(offset - packetStart);
        if (result == RunLengthWriter::Result::Added) {
            ++holes;
            return;
        }
        if (result != RunLengthWriter::Result::Full) return;
        // The packet covers the numbers down to just above the hole that did not fit. With top
        // 5000 and that hole at offset 3000, a first packet spans 2001 to 5000 and the next starts
        // at 2000, with the hole as its bit 0.
        sendPacket(uint8_t(PktType::LossList), top - SequenceNumber(offset) + 1, top - SequenceNumber(packetStart));
        writer.Reset();
        holes = 0;
        packetStart = offset;
        if (writer.Add(0) == RunLengthWriter::Result::Added)
            ++holes;
        else
            stalled = true;
    };

    const uint32_t distance = last >= head ? last - head : last + wordCount_ - head;
    // Offset (below top) of bit 0 of the word being walked.
    const uint64_t topBits = uint64_t(distance) * kWordBits + ((top - base_) % kWordBits);
    // Walks from the newest word back to the head, so offsets below top only increase, as
    // RunLengthWriter demands.
    uint32_t index = last;
    for (uint32_t step = 0; step <= distance && !stalled; ++step) {
        // Example: distance 2 and top at bit 5 give topBits 133. The first word has base 5, so its
        // bit 3 is offset 2; the next has base 69, so its bit 63 is offset 6.
        const uint64_t wordBase = topBits - uint64_t(distance - step) * kWordBits;
        uint64_t word = Word(index);
        const uint32_t firstBit = step == 0 ? (top - base_) % kWordBits : 63;
        if (word != kAllOnes) {
            // Holes at or below the first bit, highest first.
            uint64_t missing = ~word;
            // Clears the bits above top, which are not holes but numbers beyond this report: for
            // bit 5 the mask is 0x3F.
            if (firstBit < 63) missing &= (uint64_t(2) << firstBit) - 1;
            while (missing != 0 && !stalled) {
                const uint32_t bit = 63 - uint32_t(std::countl_zero(missing));
                addHole(wordBase - bit);
                missing &= ~(uint64_t(1) << bit);
            }
        }
        index = Prev(index);
    }
    holesReported_.exchange(holes, std::memory_order_acq_rel);
    if (holes != 0)
        sendPacket(uint8_t(PktType::LossListEnd), 0, top - SequenceNumber(packetStart));
    return holes != 0;
}

// ---- Owner thread ----

void IncomingPacketBitmap::PrintStats(std::ostream& out) {
    // Reading and clearing in one exchange keeps a count stored by the other thread in between
    // from being lost.
    const uint64_t holes = holesReported_.exchange(0, std::memory_order_acq_rel);
    const uint64_t dropped = dropped_.exchange(0, std::memory_order_acq_rel);
    if (holes == 0 && dropped == 0) return;
    out << " ipb={";
    if (holes != 0) out << " hl=" << holes;
    if (dropped != 0) out << " drp=" << dropped;
    out << " }";
}

}  // namespace Utp3
