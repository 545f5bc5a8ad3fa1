#include "fs/FileEntryExtra.h"

namespace {

constexpr FileEntryExtra::FieldLayout kLayouts[FileEntryExtra::kFieldCount] = {
    {2, 0},   // 0 name
    {2, 0},   // 1 name on disk
    {0, 64},  // 2 signature
    {1, 0},   // 3 hash
    {2, 0},   // 4 symbolic-link target
    {1, 0},   // 5 ACL ids
    {1, 0},   // 6 etag
    {0, 16},  // 7 owner peer
    {0, 0},  {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 8-14 flag only
    {2, 0},   // 15 metadata attributes
    {0, 4},   // 16 last seen
    {1, 0},   // 17 error statuses
    {0, 4},   // 18
    {0, 24},  // 19 disk size
    {1, 0},   {1, 0},  // 20, 21
    {0, 4},   // 22
    {0, 8},   // 23
    {1, 0},   {1, 0},  // 24, 25
    {0, 4},   {0, 4},  // 26, 27
    {0, 16},  // 28
    {4, 0},   {4, 0},  // 29, 30
};

uint64_t ReadPrefix(const uint8_t* p, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

}  // namespace

FileEntryExtra::FieldLayout FileEntryExtra::GetFieldLayout(uint32_t index) {
    return index < kFieldCount ? kLayouts[index] : FieldLayout{0, 0};
}

uint64_t FileEntryExtra::MaxDataLength(uint32_t index) {
    const FieldLayout layout = GetFieldLayout(index);
    if (layout.prefixWidth == 0) return layout.fixedSize;
    return (uint64_t{1} << (8 * layout.prefixWidth)) - 1;
}

FileEntryExtra::Iterator::Iterator(const uint8_t* data, size_t size, const uint32_t* bits)
    : data_(data), end_(data ? data + size : nullptr), bits_(bits), index_(0) {}

bool FileEntryExtra::Iterator::IsPresent() const {
    return index_ < kFieldCount && bits_ != nullptr && (*bits_ >> index_ & 1) != 0;
}

bool FileEntryExtra::Iterator::Measure(uint64_t* size) const {
    *size = 0;
    if (!IsPresent()) return true;
    const FieldLayout layout = kLayouts[index_];
    const size_t left = data_ ? static_cast<size_t>(end_ - data_) : 0;
    if (layout.prefixWidth == 0) {
        *size = layout.fixedSize;
        return layout.fixedSize <= left;
    }
    if (layout.prefixWidth > left) return false;
    *size = layout.prefixWidth + ReadPrefix(data_, layout.prefixWidth);
    return *size <= left;
}

uint64_t FileEntryExtra::Iterator::GetSize() const {
    uint64_t size;
    return Measure(&size) ? size : 0;
}

bool FileEntryExtra::Iterator::Fits() const {
    uint64_t size;
    return Measure(&size);
}

const uint8_t* FileEntryExtra::Iterator::FieldData() const {
    if (!IsPresent() || data_ == nullptr || !Fits()) return nullptr;
    return data_ + kLayouts[index_].prefixWidth;
}

FileEntryExtra::Iterator& FileEntryExtra::Iterator::operator++() {
    if (index_ >= kEndIndex) return *this;
    uint64_t size;
    if (!Measure(&size)) {
        truncated_ = true;
        index_ = kEndIndex;
        return *this;
    }
    if (size != 0) data_ += size;
    ++index_;
    return *this;
}

void EntryExtraOffsets::Forget() {
    key_.store(0, std::memory_order_relaxed);
    for (auto& at : at_) at.store(kNone, std::memory_order_relaxed);
}

namespace {

// Offsets of the present fields' data, up to and including field last; a
// field that runs past size, and every field after it, gets no offset.
// Absent fields are skipped without a look, so the cost follows the present
// fields only.
template <typename Record>
void WalkOffsets(const uint8_t* blob, size_t size, uint32_t presence, uint32_t last, Record record) {
    uint64_t at = 0;
    uint32_t bits = presence & (last >= 30 ? 0x7FFFFFFFu : (2u << last) - 1);
    while (bits != 0) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctz(bits));
        bits &= bits - 1;
        const FileEntryExtra::FieldLayout layout = kLayouts[k];
        uint64_t take = layout.fixedSize;
        if (layout.prefixWidth != 0) {
            if (layout.prefixWidth > size - at) return;
            take = layout.prefixWidth + ReadPrefix(blob + at, layout.prefixWidth);
        }
        if (take > size - at) return;
        record(k, at + layout.prefixWidth);
        at += take;
    }
}

}  // namespace

const uint8_t* FileEntryExtra::GetByWalk(const EntryExtraData* entry, uint32_t index) {
    const EntryExtraData& e = *entry;
    if ((e.presence >> index & 1) == 0 || e.blob == nullptr) return nullptr;
    if (e.blobSize >= EntryExtraOffsets::kMaxSize) {
        const uint8_t* found = nullptr;
        WalkOffsets(e.blob, e.blobSize, e.presence, index, [&](uint32_t k, uint64_t at) {
            if (k == index) found = e.blob + at;
        });
        return found;
    }
    uint16_t at[kFieldCount];
    for (auto& a : at) a = EntryExtraOffsets::kNone;
    WalkOffsets(e.blob, e.blobSize, e.presence, kFieldCount,
                [&](uint32_t k, uint64_t offset) { at[k] = static_cast<uint16_t>(offset); });
    EntryExtraOffsets& c = e.offsets;
    for (uint32_t k = 0; k < kFieldCount; ++k) c.at_[k].store(at[k], std::memory_order_relaxed);
    c.key_.store(EntryExtraOffsets::Key(e.presence, e.blobSize), std::memory_order_release);
    return at[index] == EntryExtraOffsets::kNone ? nullptr : e.blob + at[index];
}
