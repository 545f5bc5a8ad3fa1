/*
 * Wraps one reference to a shared aligned buffer: Allocate's constructor takes over the reference
 * that came with the memory, the public one adds its own, and the destructor gives back one either
 * way.
 */
#include "fs/DiskBuffer.h"

#include "fs/SyncTypes.h"

std::shared_ptr<DiskBuffer> DiskBuffer::Allocate(uint64_t size) {
    AlignedBufWithStorage* buffer = AlignedBufPool::Allocate(size, false);
    if (buffer == nullptr) return nullptr;
    return std::shared_ptr<DiskBuffer>(new DiskBuffer(Adopt{}, buffer, size));
}

DiskBuffer::DiskBuffer(Adopt, AlignedBufWithStorage* buffer, uint64_t size)
    : buffer_(buffer), size_(size), start_(0) {}

// A start past the end is pulled back to size_, so GetSpanSize can't wrap: size 100 with start 120
// gives an empty span.
DiskBuffer::DiskBuffer(AlignedBufWithStorage* buffer, uint64_t size, uint64_t start)
    : buffer_(buffer), size_(buffer != nullptr ? size : 0), start_(start > size_ ? size_ : start) {
    if (buffer_ != nullptr) buffer_->refs.fetch_add(1, std::memory_order_acq_rel);
}

DiskBuffer::~DiskBuffer() { AlignedBufPool::Release(buffer_); }

uint8_t* DiskBuffer::GetData() const { return buffer_ != nullptr ? buffer_->data() + start_ : nullptr; }
