#pragma once
// Finding pieces of a new version of a file at any byte offset of the old
// one: the pieces are indexed by their rolling checksum, every window of
// one piece length that straddles two consecutive blocks of the old file is
// rolled over in constant time per byte, and a strong hash is computed only
// where the rolling value names a piece.
//
// Threads: an index is built on one thread and only read afterwards, so a
// search runs on any worker while the builder keeps it.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

class DiskBuffer;
class HashProvider;
struct RollingSearchInput;
struct RollingSearchResult;

// Defined below.
RollingSearchResult RollingSearch(const RollingSearchInput& input);

// The pieces of a torrent by rolling checksum, with their expected hashes.
class RollingPieceIndex {
public:
    explicit RollingPieceIndex(size_t hashLength) : hashLength_(hashLength) {}

    // Enters one piece; an rp value of 0 or a hash of another length is
    // left out. Finish before the first look-up.
    void Add(uint32_t piece, uint32_t rp, std::span<const uint8_t> hash);
    void Finish();

    bool Empty() const { return rps_.empty(); }
    // Cheap first test: false means no piece has this value.
    bool MayHold(uint32_t value) const {
        const uint32_t bit = (value * kFilterMultiplier) >> filterShift_;
        return (filter_[bit >> 6] >> (bit & 63) & 1) != 0;
    }
    // Positions [first, last) of the pieces whose rp value is value, in
    // ascending piece order.
    std::pair<size_t, size_t> Find(uint32_t value) const;
    uint32_t PieceAt(size_t position) const { return pieces_[position]; }
    const uint8_t* HashAt(size_t position) const { return hashes_.data() + position * hashLength_; }
    size_t HashLength() const { return hashLength_; }

private:
    friend RollingSearchResult RollingSearch(const RollingSearchInput& input);
    static constexpr uint32_t kFilterMultiplier = 0x9E3779B1u;

    size_t hashLength_;
    // Sorted by (rp, piece); hashes_ in the same order.
    std::vector<uint32_t> rps_;
    std::vector<uint32_t> pieces_;
    std::vector<uint8_t> hashes_;
    // Two filters: one byte per 16-bit mix of the sums (tested at every
    // position), then one bit per hash of the whole value.
    std::vector<uint8_t> mixFilter_;
    std::vector<uint64_t> filter_{0};
    uint32_t filterShift_ = 32;
};

// The rolling value of the bytes (the sum the metadata's "rp" holds).
uint32_t RollingValueOf(const uint8_t* data, size_t length);

struct RollingSearchInput {
    const RollingPieceIndex* index = nullptr;
    const HashProvider* hashes = nullptr;
    // The pieces not started when the search was launched (bit i for piece
    // i, bit i % 8 of byte i / 8).
    std::span<const uint8_t> notStarted;
    uint64_t pieceCount = 0;
    // The previous block (one piece length, the window's length) and its
    // rolling value, and the block read after it.
    std::span<const uint8_t> previous;
    uint32_t previousValue = 0;
    std::span<const uint8_t> current;
    // File offset of current's first byte.
    uint64_t currentOffset = 0;
    // False positives so far in the scan; the search stops at pieceCount.
    uint64_t falsePositives = 0;
    // Whether the window that is current itself (current a whole block) is
    // tested too; a caller holding current's digest tests it itself.
    bool testCurrentWindow = true;
};

struct RollingSearchResult {
    enum EventKind : uint8_t { kFalsePositive, kLimitReached, kFound };
    struct Event {
        EventKind kind;
        uint64_t piece;
        uint64_t offset;
    };
    struct Found {
        uint64_t piece;
        // A copy of the window, one piece length.
        std::shared_ptr<DiskBuffer> block;
    };
    // In piece order.
    std::vector<Found> found;
    // In the order met, for the log.
    std::vector<Event> events;
    uint64_t falsePositives = 0;
    // The rolling value of current (its whole length).
    uint32_t currentValue = 0;
};

// Slides the window over every position that ends in current: for
// i = 0 .. |current| - 1 the window is previous[i + 1 ..] followed by
// current[0 .. i]. Each piece not started is found once per search (a
// window that matches but gets no buffer for its copy is left to the
// network); a window whose rolling value names a piece but whose hash
// differs is a false positive. Without a previous block only current's
// rolling value is computed.
RollingSearchResult RollingSearch(const RollingSearchInput& input);
