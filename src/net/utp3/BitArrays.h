#pragma once
// Bit-array views over buffers the caller owns and keeps: the word cursor
// over the spans of a packet bitmap or a bitmap report, the states of the
// run-length writer and reader of loss lists, and the Bloom filter through
// which a coded acknowledgement names the distances of missing sequence
// numbers. Bit i of a buffer is bit i % 8 of byte i / 8 (the bits of
// little-endian 64-bit words in order).
//
// Threads: plain views; used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Utp3 {

// The index of the highest set bit, -1 for 0.
inline int HighestBit(uint64_t value) { return value == 0 ? -1 : 63 - __builtin_clzll(value); }

inline bool TestBit(const uint8_t* data, uint64_t bit) { return (data[bit >> 3] >> (bit & 7)) & 1; }
inline void SetBit(uint8_t* data, uint64_t bit) { data[bit >> 3] |= uint8_t(1u << (bit & 7)); }

// Walks the words of a span; leaves the content as it is.
struct WordCursor {
    uint8_t* data;
    size_t length;
    uint8_t* cursor;

    WordCursor(uint8_t* buffer, size_t bytes) : data(buffer), length(bytes), cursor(buffer) {}
};

// The loss-list writer's state; clears the buffer it is given.
struct RunLengthWriterState {
    uint8_t* data;
    size_t length;
    uint64_t lastBit = 0;
    uint64_t byteIndex = ~uint64_t(0);
    uint64_t groupOffset = ~uint64_t(0) - 1;

    RunLengthWriterState(uint8_t* buffer, size_t bytes) : data(buffer), length(bytes) {
        if (buffer != nullptr) std::memset(buffer, 0, bytes);
    }
};

// The loss-list reader's state; its positions are all ones until the first
// group is read.
struct RunLengthReaderState {
    const uint8_t* data;
    size_t length;
    uint64_t positions[3] = {~uint64_t(0), ~uint64_t(0), ~uint64_t(0)};

    RunLengthReaderState(const uint8_t* buffer, size_t bytes) : data(buffer), length(bytes) {}
};

// A Bloom filter of m = 8 x length bit positions over the keys 0 to n - 1,
// four xorshift probes per key.
class BloomFilterView {
public:
    static constexpr int kProbes = 4;

    BloomFilterView(const uint8_t* buffer, size_t bytes, uint32_t keyRange)
        : data_(buffer), length_(bytes), bits_(uint64_t(bytes) * 8), keys_(keyRange) {}

    uint64_t bitCount() const { return bits_; }
    uint32_t keyRange() const { return keys_; }

    // The four positions of a key in a filter of m bits (m > 0).
    static void Positions(uint32_t key, uint64_t m, uint64_t out[kProbes]) {
        uint32_t x = key;
        for (int i = 0; i < kProbes; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out[i] = x < m ? x : x % m;
        }
    }

    bool Contains(uint32_t key) const {
        if (bits_ == 0) return false;
        uint64_t positions[kProbes];
        Positions(key, bits_, positions);
        for (uint64_t position : positions) {
            if (!TestBit(data_, position)) return false;
        }
        return true;
    }

    // The present keys in increasing order; end() is the key range.
    class Iterator {
    public:
        uint32_t operator*() const { return key_; }
        Iterator& operator++() {
            key_ = view_->NextFrom(key_ + 1);
            return *this;
        }
        bool operator==(const Iterator& other) const { return key_ == other.key_; }
        bool operator!=(const Iterator& other) const { return key_ != other.key_; }

    private:
        friend class BloomFilterView;
        Iterator(const BloomFilterView* view, uint32_t key) : view_(view), key_(key) {}
        const BloomFilterView* view_;
        uint32_t key_;
    };
    Iterator begin() const { return Iterator(this, NextFrom(0)); }
    Iterator end() const { return Iterator(this, keys_); }

private:
    // The first present key at or after `key`, or the key range. The first
    // xorshift state, key ^ key << 13, is kept incrementally: key << 13 grows
    // by 8192 per key.
    uint32_t NextFrom(uint32_t key) const {
        if (bits_ == 0) return keys_;
        uint32_t shifted = key << 13;
        for (; key < keys_; ++key, shifted += 8192) {
            uint32_t x = key ^ shifted;
            bool present = true;
            for (int i = 0; i < kProbes && present; ++i) {
                if (i != 0) x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                present = TestBit(data_, x < bits_ ? x : x % bits_);
            }
            if (present) return key;
        }
        return keys_;
    }

    const uint8_t* data_;
    size_t length_;
    uint64_t bits_;
    uint32_t keys_;
};

}  // namespace Utp3
