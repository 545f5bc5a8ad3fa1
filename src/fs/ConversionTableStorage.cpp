#include "fs/ConversionTableStorage.h"

#include <utility>

ConversionTableStorage::ConversionTableStorage(ByteVector initialDigest, std::function<uint32_t()> slotBound)
    : initialDigest_(std::move(initialDigest)), slotBound_(std::move(slotBound)) {}

ConversionTableStorage::Record* ConversionTableStorage::GetOrCreateRecord(int32_t kind, uint32_t slot) {
    if (kind != kOwnerIds && kind != kAclIds) return nullptr;
    auto& table = tables_[kind];
    if (slot < table.size()) return table[slot].get();
    // The bound keeps a peer's slot (0xFFFFFFFF included) from wrapping
    // slot + 1 or allocating billions of records.
    const uint32_t bound = slotBound_ ? slotBound_() : 0;
    if (slot >= bound) return nullptr;
    const size_t first = table.size();
    table.resize(static_cast<size_t>(slot) + 1);
    for (size_t i = first; i < table.size(); ++i) {
        table[i] = std::make_unique<Record>();
        table[i]->digest = initialDigest_;
    }
    return table[slot].get();
}

size_t ConversionTableStorage::TableSize(int32_t kind) const {
    return kind == kOwnerIds || kind == kAclIds ? tables_[kind].size() : 0;
}
