#pragma once
// The shared read buffer of disk jobs: an aligned buffer, the end of its
// data (size) and where its data span starts; the span is [start, size)
// after the buffer's header. Fresh buffers come from the indexing buffer
// pool; the disk cache lends ones that share a cached piece's buffer. The
// buffer goes back to the aligned-buffer pool when the last owner lets go.
//
// Threads: a DiskBuffer is immutable apart from the bytes of its span; it is
// shared by shared_ptr between the reading and the hashing threads, which
// hand it over through job queues.

#include <cstdint>
#include <memory>

struct AlignedBufWithStorage;

class DiskBuffer {
public:
    // A buffer of size bytes whose span is all of it; null when no memory
    // can be had.
    static std::shared_ptr<DiskBuffer> Allocate(uint64_t size);
    // Shares buffer (one more reference is taken) with its own size and start;
    // a null buffer makes an empty one (size 0, no data).
    DiskBuffer(AlignedBufWithStorage* buffer, uint64_t size, uint64_t start);
    ~DiskBuffer();
    DiskBuffer(const DiskBuffer&) = delete;
    DiskBuffer& operator=(const DiskBuffer&) = delete;

    AlignedBufWithStorage* GetBuffer() const { return buffer_; }
    uint64_t GetSize() const { return size_; }
    uint64_t GetStart() const { return start_; }
    // The data span.
    uint8_t* GetData() const;
    uint64_t GetSpanSize() const { return size_ - start_; }

private:
    struct Adopt {};
    DiskBuffer(Adopt, AlignedBufWithStorage* buffer, uint64_t size);

    AlignedBufWithStorage* buffer_;
    uint64_t size_;
    uint64_t start_;
};
