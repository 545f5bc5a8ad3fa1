#pragma once
// Writers that produce bencoding without building or copying a value tree
// first: BencodeWriter appends tokens one by one (state files are written
// field by field this way); ArenaWriteBuffer / ArenaBencWriter write a whole
// value into arena spans with free room in front for packet headers.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "util/memory/ByteVector.h"
#include "util/memory/MemArena.h"

class BencEntity;
struct SockAddr;

// Where Bencoding::SerializeTo puts its bytes: [pos_, pos_ + room_) takes
// them directly, Overflow() gets whatever does not fit there.
class BencSink {
public:
    void Put(const void* data, size_t n) {
        if (n <= room_) {
            if (n) std::memcpy(pos_, data, n);
            pos_ += n;
            room_ -= n;
        } else {
            Overflow(data, n);
        }
    }

    // Single tokens, formatted in place when the room holds them (the usual
    // case); only a token at the end of the room goes through Overflow().
    void PutChar(char c) {
        if (room_) {
            *pos_++ = static_cast<uint8_t>(c);
            --room_;
        } else {
            Overflow(&c, 1);
        }
    }
    // "i<value>e". Forced inline: the recursive writer is too large for
    // the compiler to inline them by itself.
    [[gnu::always_inline]] void PutInt(int64_t value) {
        if (room_ >= kMaxIntToken) {
            Advance(FormatInt(pos_, value));
        } else {
            uint8_t buf[kMaxIntToken];
            Put(buf, static_cast<size_t>(FormatInt(buf, value) - buf));
        }
    }
    // "<n>:<bytes>".
    [[gnu::always_inline]] void PutString(const void* data, size_t n) {
        if (room_ >= kMaxLengthToken && n <= room_ - kMaxLengthToken) {
            uint8_t* p = FormatLength(pos_, n);
            CopyBytes(p, data, n);
            Advance(p + n);
        } else {
            uint8_t buf[kMaxLengthToken];
            Put(buf, static_cast<size_t>(FormatLength(buf, n) - buf));
            Put(data, n);
        }
    }

protected:
    // "-9223372036854775808" and the letters around it; 20 digits and ':'.
    static constexpr size_t kMaxIntToken = 22;
    static constexpr size_t kMaxLengthToken = 21;

    static uint8_t* FormatInt(uint8_t* p, int64_t value) {
        *p++ = 'i';
        char* end = std::to_chars(reinterpret_cast<char*>(p), reinterpret_cast<char*>(p) + 20, value).ptr;
        *end++ = 'e';
        return reinterpret_cast<uint8_t*>(end);
    }
    static uint8_t* FormatLength(uint8_t* p, uint64_t n) {
        char* end = std::to_chars(reinterpret_cast<char*>(p), reinterpret_cast<char*>(p) + 20, n).ptr;
        *end++ = ':';
        return reinterpret_cast<uint8_t*>(end);
    }
    // Keys and most values are a few bytes long: copied without a library
    // call, never reading past the source.
    static void CopyBytes(uint8_t* dst, const void* data, size_t n) {
        const auto* src = static_cast<const uint8_t*>(data);
        if (n >= 8 && n <= 16) {
            uint64_t a, b;
            std::memcpy(&a, src, 8);
            std::memcpy(&b, src + n - 8, 8);
            std::memcpy(dst, &a, 8);
            std::memcpy(dst + n - 8, &b, 8);
        } else if (n >= 4 && n < 8) {
            uint32_t a, b;
            std::memcpy(&a, src, 4);
            std::memcpy(&b, src + n - 4, 4);
            std::memcpy(dst, &a, 4);
            std::memcpy(dst + n - 4, &b, 4);
        } else if (n < 4) {
            for (size_t i = 0; i < n; ++i) dst[i] = src[i];
        } else {
            std::memcpy(dst, src, n);
        }
    }
    void Advance(uint8_t* end) {
        room_ -= static_cast<uint64_t>(end - pos_);
        pos_ = end;
    }

    BencSink() = default;
    ~BencSink() = default;
    BencSink(const BencSink&) = delete;
    BencSink& operator=(const BencSink&) = delete;

    virtual void Overflow(const void* data, size_t n) = 0;

    uint8_t* pos_ = nullptr;
    uint64_t room_ = 0;
};

// Appends bencode tokens to a growing buffer. It checks no grammar: callers
// write d/l ... e themselves and dictionary keys in ascending strcmp order.
// Single appends are limited to 2^31 - 1 bytes; a longer one is refused
// (nothing written, false returned).
class BencodeWriter {
public:
    static constexpr size_t kInitialCapacity = 1 << 20;

    BencodeWriter();

    // Ready-made bencoded text and the structure tokens "d", "l", "e".
    bool WriteRaw(const char* text);
    // Ready-made bencoded bytes, NULs included.
    bool WriteRawBytes(const void* data, size_t len) { return Append(data, len); }
    // "<len>:<bytes>"; a null text counts as empty.
    bool WriteCString(const char* text);
    bool WriteString(const void* data, uint32_t len);
    bool WriteByteVector(const ByteVector& bytes);
    // The address's compact form with its port, as a string.
    bool WriteCompactAddress(const SockAddr& addr);
    void WriteInt(int32_t value);
    void WriteInt64(int64_t value);
    void WriteUInt(uint32_t value);
    // The value's bencoded bytes. A dictionary entry whose value bencoding
    // cannot hold is left out with its key, and the result is false; a value
    // that cannot be written at all writes nothing.
    bool WriteEntity(const BencEntity& value);

    // Saves the bytes written so far through SaveBencodedFile; they stay in
    // the writer, so a failed save can be retried.
    bool SaveToFile(const std::string& path) const;
    // Hands the storage over; the writer is left empty with no storage.
    ByteVector TakeBytes();
    // 20-byte SHA-1 of the bytes written so far.
    ByteVector GetSha1() const;

    const ByteVector& Bytes() const { return bytes_; }

private:
    bool Append(const void* data, size_t n);

    ByteVector bytes_;
};

// A growing buffer made of arena spans. When a block is full the callback is
// asked for a block twice as large and the bytes move over, so the callback
// decides what lies in front of the data (see Bencoding::SerializeReserved).
class ArenaWriteBuffer final : public BencSink {
public:
    // Returns a span of at least the size asked for.
    using AllocFn = std::function<Memory::ArenaSpan(uint64_t size)>;

    // Throws std::bad_function_call for an empty callback and std::bad_alloc
    // when it returns less than asked for.
    ArenaWriteBuffer(uint64_t initialSize, AllocFn alloc);
    ~ArenaWriteBuffer();
    ArenaWriteBuffer(const ArenaWriteBuffer&) = delete;
    ArenaWriteBuffer& operator=(const ArenaWriteBuffer&) = delete;

    void Append(const void* data, size_t n) { Put(data, n); }

    uint64_t Written() const { return static_cast<uint64_t>(pos_ - block_.data); }
    const Memory::ArenaSpan& Block() const { return block_; }
    // The current block trimmed to the bytes written; the buffer keeps none.
    Memory::ArenaSpan TakeBlock();

private:
    void Overflow(const void* data, size_t n) override;

    Memory::ArenaSpan block_;
    AllocFn alloc_;
};

class ArenaBencWriter {
public:
    explicit ArenaBencWriter(ArenaWriteBuffer* buffer) : buffer_(buffer) {}
    // Appends the value's bencoded bytes; false when something bencoding
    // cannot hold was left out (a dictionary entry together with its key).
    bool Write(const BencEntity& value);

private:
    ArenaWriteBuffer* buffer_;
};
