// The key/value tables of the folder database: pending changes, their flush
// and the ident-tagged values of partial_meta.

#include <cstring>
#include <mutex>
#include <utility>

#include "fs/storage/SyncDb.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace sync_db_kv_impl {
namespace {

// A bad id is a caller's fault; it must not reach a statement or an array.
bool CheckId(int32_t id) {
    // The name lookup doubles as the range test: an id that has a name may index pending_ and
    // valueQueries_.
    if (SyncDb::TableName(id) != nullptr) return true;
    ReportAssertFailure(QS_ASSERT_SOURCE("fs/storage/SyncDb"), __LINE__, kAssertCode);
    return false;
}

// SQLite cannot bind a table name as a parameter, so it is formatted into the text; keys and
// values stay bound.
std::string Sql(const char* format, int32_t id) { return StrFormat(format, SyncDb::TableName(id)); }

}  // namespace
}  // namespace sync_db_kv_impl

using sync_db_kv_impl::CheckId;
using sync_db_kv_impl::Sql;

// Changes memory only; FlushKeyValueTables writes the row. A second call for the same key before
// the flush replaces the first, so one statement runs for both. An empty value counts as a
// removal.
void SyncDb::SetValue(int32_t id, const ByteVector& key, const ByteVector& value) {
    if (!CheckId(id)) return;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_[id].insert_or_assign(key, value);
}

void SyncDb::SetValue(int32_t id, const ByteVector& key, ByteVector&& value) {
    if (!CheckId(id)) return;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_[id].insert_or_assign(key, std::move(value));
}

// Leaves an empty value as a mark instead of erasing the key. With the key merely erased, GetValue
// would fall through to the old row and the flush would have nothing to delete.
void SyncDb::RemoveValue(int32_t id, const ByteVector& key) {
    if (!CheckId(id)) return;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_[id].insert_or_assign(key, ByteVector());
}

// The second member is true when nothing is pending. An empty value with false is therefore a
// pending removal, and the database row must be ignored. pending_ is searched first because its
// entry is newer than one being flushed.
std::pair<ByteVector, bool> SyncDb::GetPendingValue(int32_t id, const ByteVector& key) const {
    if (!CheckId(id)) return {ByteVector(), true};
    std::lock_guard<std::mutex> lock(pendingMutex_);
    const PendingMap& map = pending_[id];
    if (const auto it = map.find(key); it != map.end()) return {it->second, false};
    // While a flush runs, its changes have left pending_ and may not be committed yet; without
    // this lookup a reader would get the old row.
    if (flushing_) {
        const PendingMap& taken = (*flushing_)[id];
        if (const auto it = taken.find(key); it != taken.end()) return {it->second, false};
    }
    return {ByteVector(), true};
}

ByteVector SyncDb::GetValue(int32_t id, const ByteVector& key) {
    auto [value, notPending] = GetPendingValue(id, key);
    // GetPendingValue answers a bad id with true as well, hence the second CheckId before the id
    // becomes an array index.
    if (!notPending || !CheckId(id) || GetErrorCode() != 0) return std::move(value);
    // The cached query is shared, so binding, stepping, reading and resetting need one hold of the
    // mutex. Reset comes last because SQLite refuses new bindings on a statement that is still
    // stepping.
    std::lock_guard<std::mutex> lock(valueQueryMutex_);
    SqliteStatement& query = ValueQuery(id);
    query.BindBlob(key).Step().ReadBlob(value);
    query.Reset();
    return std::move(value);
}

// Prepares the query on first use and keeps it. The caller must hold valueQueryMutex_ for as long
// as it uses the returned reference.
SqliteStatement& SyncDb::ValueQuery(int32_t id) {
    SqliteStatement& query = valueQueries_[static_cast<size_t>(id)];
    if (!query.IsPrepared()) query = SqliteStatement(main_, Sql("SELECT value FROM %s WHERE key=?", id).c_str());
    return query;
}

// Bypasses the pending map. A change already pending for the key stays there, hides this row from
// GetValue and replaces it at the next flush.
bool SyncDb::WriteValueNow(int32_t id, const ByteVector& key, const ByteVector& value) {
    if (!CheckId(id) || GetErrorCode() != 0) return false;
    {
        SqliteStatement insert(main_, Sql("INSERT OR REPLACE INTO %s(key,value) VALUES(?,?)", id).c_str());
        insert.BindBlob(key).BindBlob(value).Execute();
    }
    return !main_.HasError();
}

// Takes the whole pending set under the lock, writes it without the lock so that SetValue need not
// wait for SQL, then locks again to drop or restore it.
bool SyncDb::FlushKeyValueTables() {
    if (GetErrorCode() != 0) return false;
    std::shared_ptr<std::array<PendingMap, kTableCount>> takenShared;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        bool any = false;
        for (const PendingMap& map : pending_) any = any || !map.empty();
        if (!any) return true;
        takenShared = std::make_shared<std::array<PendingMap, kTableCount>>(std::exchange(pending_, {}));
        // Published in the same hold of the lock that emptied pending_, so no reader finds the
        // changes in neither place.
        flushing_ = takenShared;
    }
    // Read-only while published.
    const std::array<PendingMap, kTableCount>& taken = *takenShared;
    {
        // The changes are dropped from memory only once they are committed:
        // a failing COMMIT must find them pending again. Inside a caller's
        // transaction this is a savepoint.
        SqliteTransaction transaction(&main_);
        for (int32_t id = 0; id < kTableCount && !main_.HasError(); ++id) {
            // One prepared pair per table, reused for every row.
            SqliteStatement insert(main_, Sql("INSERT OR REPLACE INTO %s(key,value) VALUES(?,?)", id).c_str());
            SqliteStatement remove(main_, Sql("DELETE FROM %s WHERE key=?", id).c_str());
            for (const auto& [key, value] : taken[id]) {
                if (value.empty()) remove.BindBlob(key).Execute();
                else insert.BindBlob(key).BindBlob(value).Execute();
                // The first failure is the one kept; the transaction rolls
                // back whatever ran before it.
                if (main_.HasError()) break;
            }
        }
    }
    // The transaction's scope has closed, so the error state now includes the COMMIT. Withdrawing
    // the set and restoring it share one hold of the lock, which keeps a failed change visible to
    // readers throughout.
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (flushing_ == takenShared) flushing_.reset();
    if (!main_.HasError()) return true;
    // If the flush took key k with "a" and SetValue stored "b" meanwhile, try_emplace finds k
    // present and "b" remains. Moving values out is allowed because flushing_ no longer points at
    // this set.
    for (int32_t id = 0; id < kTableCount; ++id) {
        // A change made during the flush is newer and stays.
        for (auto& [key, value] : (*takenShared)[id]) pending_[id].try_emplace(key, std::move(value));
    }
    return false;
}

// Deletes rows only. Pending changes of the table stay, and the next flush writes them into the
// emptied table.
void SyncDb::ClearTable(int32_t id) {
    if (!CheckId(id)) return;
    SqliteStatement clear(main_, Sql("DELETE FROM %s", id).c_str());
    clear.Execute();
}

// ---- cursors ----

const SyncDb::KeyValueCursor& SyncDb::KeyValueCursor::End() {
    static const KeyValueCursor end;
    return end;
}

void SyncDb::KeyValueCursor::Read() {
    cursor_.Next();
    if (cursor_) {
        cursor_.row.ReadBlob(key_).ReadBlob(value_);
    } else {
        key_.clear();
        value_.clear();
    }
}

SyncDb::KeyValueCursor& SyncDb::KeyValueCursor::operator++() {
    Read();
    return *this;
}

// Walks the rows in the database; pending changes are not merged in, so flush first if they
// matter. The cursor returns already placed on the first row.
SyncDb::KeyValueCursor SyncDb::BeginKeyValues(int32_t id) {
    KeyValueCursor cursor;
    if (!CheckId(id) || GetErrorCode() != 0) return cursor;
    cursor.cursor_.statement = SqliteStatement(main_, Sql("SELECT key, value FROM %s", id).c_str());
    cursor.Read();
    return cursor;
}

// ---- ident-tagged values ----

ByteVector SyncDb::EncodeIdentValue(const ByteVector& ident, const ByteVector& payload) {
    ByteVector out;
    // A 3-byte ident with a 5-byte payload gives kIdentHeader + 8 bytes. The ident's length is
    // stored so that decoding can find where the payload starts.
    out.resize(kIdentHeader + ident.size() + payload.size());
    ByteOrder::StoreLE64(out.data(), kIdentMagic);
    ByteOrder::StoreLE32(out.data() + 8, uint32_t(ident.size()));
    if (!ident.empty()) std::memcpy(out.data() + kIdentHeader, ident.data(), ident.size());
    if (!payload.empty()) std::memcpy(out.data() + kIdentHeader + ident.size(), payload.data(), payload.size());
    return out;
}

std::pair<ByteVector, ByteVector> SyncDb::DecodeIdentValue(const ByteVector& value) const {
    // The size test must run first, or a short value would be read past its end. Values without
    // the marker come back whole, with an empty ident.
    if (value.size() <= kIdentHeader || ByteOrder::LoadLE64(value.data()) != kIdentMagic) return {value, ByteVector()};
    const uint32_t n = ByteOrder::LoadLE32(value.data() + 8);
    // The sum is done in 64 bits so that a damaged length near 4 GB cannot wrap. With 8 bytes
    // after the header, a length of 3 leaves a 5-byte payload; a length of 8 leaves none and is
    // refused.
    if (kIdentHeader + uint64_t(n) < value.size()) {
        const uint8_t* ident = value.data() + kIdentHeader;
        return {ByteVector(ident + n, value.size() - kIdentHeader - n), ByteVector(ident, n)};
    }
    LogPrintMasked(LOG_DB,
                   "SyncDB[%s]: unable to decode metadata, encoded size %Lu has no room for payload with ident of "
                   "size %u",
                   logName_.c_str(), static_cast<unsigned long long>(value.size()), n);
    return {value, ByteVector()};
}

ByteVector SyncDb::PayloadFor(const ByteVector& value, const ByteVector& expectedIdent) const {
    auto [payload, ident] = DecodeIdentValue(value);
    // A value without an ident (written before idents, or damaged) is not
    // known to belong to any particular version of the file.
    if (ident != expectedIdent) return ByteVector();
    return std::move(payload);
}

// The header makes the encoded value non-empty even for an empty payload, so the flush does not
// mistake it for a removal.
void SyncDb::SetPartialMeta(const ByteVector& key, const ByteVector& ident, const ByteVector& payload) {
    SetValue(kPartialMeta, key, EncodeIdentValue(ident, payload));
}

bool SyncDb::WritePartialMetaNow(const ByteVector& key, const ByteVector& ident, const ByteVector& payload) {
    return WriteValueNow(kPartialMeta, key, EncodeIdentValue(ident, payload));
}

// False with an empty payload covers both a pending removal and a pending value of another ident;
// in either case the database row is outdated.
std::pair<ByteVector, bool> SyncDb::GetPendingPartialMeta(const ByteVector& key,
                                                          const ByteVector& expectedIdent) const {
    auto [value, notPending] = GetPendingValue(kPartialMeta, key);
    if (notPending) return {ByteVector(), true};
    return {PayloadFor(value, expectedIdent), false};
}

// Reads the database alone; a caller that wants unflushed changes asks GetPendingPartialMeta
// first.
ByteVector SyncDb::GetPartialMeta(const ByteVector& key, const ByteVector& expectedIdent) {
    if (GetErrorCode() != 0) return ByteVector();
    ByteVector value;
    {
        std::lock_guard<std::mutex> lock(valueQueryMutex_);
        SqliteStatement& query = ValueQuery(kPartialMeta);
        query.BindBlob(key).Step().ReadBlob(value);
        query.Reset();
    }
    if (value.empty()) return ByteVector();
    return PayloadFor(value, expectedIdent);
}
