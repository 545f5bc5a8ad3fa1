#include "fs/ErrorStorage.h"

#include <cstring>

#include "crypto/Sha1.h"
#include "fs/storage/SyncDb.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

ByteVector ErrorIdKey(uint32_t id) {
    uint8_t key[4];
    ByteOrder::StoreLE32(key, id);
    return ByteVector(key, sizeof(key));
}

}  // namespace

size_t ErrorStorage::DigestHash::operator()(const Digest& d) const {
    return static_cast<size_t>(ByteOrder::LoadLE64(d.data()));
}

ErrorStorage::Digest ErrorStorage::DigestOf(const ByteVector& serial) {
    Digest out{};
    Sha1 sha;
    sha.Update(serial);
    sha.Final(out.data(), out.size());
    return out;
}

ErrorStorage::ErrorStorage(std::string logName) : logName_(std::move(logName)) { index_.max_load_factor(1.0f); }

ErrorStorage::~ErrorStorage() = default;

void ErrorStorage::SetDb(SyncDb* db) {
    std::lock_guard lock(mutex_);
    db_ = db;
}

std::pair<uint32_t, std::shared_ptr<const ErrorInfo>> ErrorStorage::Intern(const ErrorInfo& error) {
    static const auto kEmpty = std::make_shared<const ErrorInfo>();
    if (!error.HasError()) return {kNoId, kEmpty};
    ByteVector serial = error.SerializeBencoded();
    const Digest digest = DigestOf(serial);
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(digest); it != index_.end()) return {it->second->id, it->second->error};
    auto entry = std::make_shared<Entry>();
    entry->id = static_cast<uint32_t>(entries_.size());
    entry->error = std::make_shared<const ErrorInfo>(error);
    entry->digest = digest;
    entries_.push_back(entry);
    index_.emplace(digest, entry);
    if (db_) db_->SetValue(SyncDb::kFsError, ErrorIdKey(entry->id), std::move(serial));
    return {entry->id, entry->error};
}

uint32_t ErrorStorage::Find(const ErrorInfo& error) const {
    const Digest digest = DigestOf(error.SerializeBencoded());
    std::lock_guard lock(mutex_);
    auto it = index_.find(digest);
    return it == index_.end() ? kNoId : it->second->id;
}

std::shared_ptr<const ErrorInfo> ErrorStorage::Get(uint32_t id) const {
    std::lock_guard lock(mutex_);
    return id < entries_.size() && entries_[id] ? entries_[id]->error : nullptr;
}

size_t ErrorStorage::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool ErrorStorage::Load() {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    for (auto cursor = db_->BeginKeyValues(SyncDb::kFsError); cursor != SyncDb::KeyValueCursor::End(); ++cursor) {
        const ByteVector& key = cursor.Key();
        // Only a damaged file holds other key lengths: the row is left out.
        if (key.size() != 4) {
            LogPrintMasked(LOG_DB, "DB[%s][fs_error]: skipping row with a key of %z bytes", logName_.c_str(),
                           key.size());
            continue;
        }
        const uint32_t id = ByteOrder::LoadLE32(key.data());
        auto error = std::make_shared<ErrorInfo>();
        if (!error->ReadBencoded(cursor.Value())) continue;
        if (entries_.size() < static_cast<size_t>(id) + 1) entries_.resize(static_cast<size_t>(id) + 1);
        auto entry = std::make_shared<Entry>();
        entry->id = id;
        entry->error = std::move(error);
        // The digest of the stored bytes: a text keeps its id across restarts.
        entry->digest = DigestOf(cursor.Value());
        entries_[id] = std::move(entry);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i]) continue;
        LogPrintMasked(LOG_DB, "DB[%s][fs_error]: id %z is missing from db, will erase greater values",
                       logName_.c_str(), i);
        // The dropped rows go too, so a later load cannot bring them back
        // under ids handed out meanwhile.
        for (size_t j = i + 1; j < entries_.size(); ++j) {
            if (!entries_[j]) continue;
            LogPrintMasked(LOG_DB, "DB[%s][fs_error]: dropping id %z", logName_.c_str(), j);
            db_->RemoveValue(SyncDb::kFsError, ErrorIdKey(static_cast<uint32_t>(j)));
        }
        entries_.resize(i);
        break;
    }
    index_.clear();
    for (const auto& entry : entries_) index_[entry->digest] = entry;
    return db_->GetErrorCode() == 0;
}
