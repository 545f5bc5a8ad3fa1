/*
 * Translates a peer's ids into local ones. Each kind and slot has a list indexed by remote id,
 * with a digest that stands for the agreed state of that list. Set fills a list, Verify accepts or
 * resets it against the announced digest, and Save and Load carry it through the database. One
 * mutex guards these steps, and SetDb has to come before Save and Load, which do nothing useful
 * without a database.
 */
#include "fs/ConversionTableStorage.h"

#include <utility>

#include "fs/storage/SyncDb.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace {

// Fixed little-endian order, the same that Load reads back.
void PutTableU32(ByteVector& out, uint32_t v) {
    uint8_t b[4];
    ByteOrder::StoreLE32(b, v);
    out.Append(b, sizeof(b));
}

}  // namespace

ConversionTableStorage::ConversionTableStorage(ByteVector initialDigest, std::function<uint32_t()> slotBound,
                                               std::string logName)
    : initialDigest_(std::move(initialDigest)), slotBound_(std::move(slotBound)), logName_(std::move(logName)) {}

// Called with mutex_ held, and slotBound_ runs under it too. Gaps are filled: with one record
// present and a bound of 4, slot 3 creates records 1, 2 and 3, so the readers can dereference
// every slot below the table's size. Without a bound function no record is made.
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

void ConversionTableStorage::SetDb(SyncDb* db) {
    std::lock_guard lock(mutex_);
    db_ = db;
}

// Only looks up: an unknown slot or id gives kNoId and creates nothing.
uint32_t ConversionTableStorage::Get(int32_t kind, uint32_t remoteId, uint32_t slot) {
    std::lock_guard lock(mutex_);
    if (kind != kOwnerIds && kind != kAclIds) return kNoId;
    const auto& table = tables_[kind];
    if (slot >= table.size()) return kNoId;
    const Record& record = *table[slot];
    return remoteId < record.ids.size() ? record.ids[remoteId] : kNoId;
}

bool ConversionTableStorage::Set(int32_t kind, uint32_t slot, uint32_t localId, uint32_t remoteId) {
    std::lock_guard lock(mutex_);
    Record* record = GetOrCreateRecord(kind, slot);
    if (!record) return false;
    const size_t n = record->ids.size();
    // Keeps the list free of holes. With three ids stored, remote id 3 appends, 1 overwrites and 5
    // is refused, so new ids must arrive in ascending order.
    if (remoteId > n) return false;
    if (remoteId == n) {
        record->ids.push_back(localId);
    } else {
        record->ids[remoteId] = localId;
    }
    return true;
}

std::pair<uint32_t, ByteVector> ConversionTableStorage::GetInfo(int32_t kind, uint32_t slot) {
    std::lock_guard lock(mutex_);
    if ((kind != kOwnerIds && kind != kAclIds) || slot >= tables_[kind].size()) return {kNoId, initialDigest_};
    const Record& record = *tables_[kind][slot];
    // The first number is the last remote id held, not the count; for an empty list it wraps to
    // 0xFFFFFFFF.
    return {static_cast<uint32_t>(record.ids.size()) - 1, record.digest};
}

// A mismatch empties the list and restores the initial digest, after which Set accepts only remote
// id 0 first: the mapping has to be filled again from the start. The hash function runs with
// mutex_ held.
bool ConversionTableStorage::Verify(int32_t kind, uint32_t slot, const ByteVector& announced,
                                    const MappingHash& mappingHash) {
    std::lock_guard lock(mutex_);
    Record* record = GetOrCreateRecord(kind, slot);
    if (!record) return false;
    const ByteVector computed = mappingHash ? mappingHash(record->ids) : ByteVector();
    // An empty mapping hash names an id the table lacks: never a match.
    if (computed.empty() || !(computed == announced)) {
        record->ids.clear();
        record->digest = initialDigest_;
        return false;
    }
    record->digest = announced;
    return true;
}

// The key is kind and slot, 8 bytes; the value is the digest followed by 4 bytes per id. No length
// is stored: Load splits the value at the size of initialDigest_, so a saved digest must have that
// size.
void ConversionTableStorage::Save(int32_t kind, uint32_t slot) {
    std::lock_guard lock(mutex_);
    if (!db_ || (kind != kOwnerIds && kind != kAclIds) || slot >= tables_[kind].size()) return;
    const Record& record = *tables_[kind][slot];
    ByteVector key;
    PutTableU32(key, static_cast<uint32_t>(kind));
    PutTableU32(key, slot);
    ByteVector value;
    value.reserve(record.digest.size() + 4 * record.ids.size());
    value.Append(record.digest.data(), record.digest.size());
    for (uint32_t id : record.ids) PutTableU32(value, id);
    db_->SetValue(SyncDb::kConversionTable, key, std::move(value));
}

// The slot bound must already cover the known peers, as rows beyond it are skipped. Records
// without a row keep what they held.
bool ConversionTableStorage::Load() {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    const size_t hashLength = initialDigest_.size();
    for (auto cursor = db_->BeginKeyValues(SyncDb::kConversionTable); cursor != SyncDb::KeyValueCursor::End();
         ++cursor) {
        const ByteVector& key = cursor.Key();
        const ByteVector& value = cursor.Value();
        // Only a damaged file holds such rows: they are left out.
        if (key.size() != 8) {
            LogPrintMasked(LOG_DB, "DB[%s][conversion_table]: skipping row with a key of %z bytes", logName_.c_str(),
                           key.size());
            continue;
        }
        const uint32_t kind = ByteOrder::LoadLE32(key.data());
        const uint32_t slot = ByteOrder::LoadLE32(key.data() + 4);
        if (kind > 1) continue;
        // The size is compared first because the unsigned subtraction would wrap. With a 20-byte
        // digest, 32 bytes hold 3 ids, while 30 leave a remainder of 2 and are skipped.
        if (value.size() < hashLength || (value.size() - hashLength) % 4 != 0) {
            LogPrintMasked(LOG_DB, "DB[%s][conversion_table]: skipping row %u/%u with a value of %z bytes",
                           logName_.c_str(), kind, slot, value.size());
            continue;
        }
        Record* record = GetOrCreateRecord(static_cast<int32_t>(kind), slot);
        if (!record) {
            LogPrintMasked(LOG_DB, "DB[%s][conversion_table]: skipping row %u/%u of an unknown peer",
                           logName_.c_str(), kind, slot);
            continue;
        }
        record->digest = ByteVector(value.data(), hashLength);
        record->ids.resize((value.size() - hashLength) / 4);
        for (size_t i = 0; i < record->ids.size(); ++i)
            record->ids[i] = ByteOrder::LoadLE32(value.data() + hashLength + 4 * i);
    }
    // Skipped rows do not count as failure; only a database error does.
    return db_->GetErrorCode() == 0;
}
