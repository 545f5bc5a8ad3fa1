#include "fs/storage/PiecesStorage.h"

#include "crypto/FolderKey.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SyncDb.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/string/StringSerializable.h"

namespace {

constexpr const char* kPiecesStorageSource = QS_ASSERT_SOURCE("fs/storage/PiecesStorage");
constexpr int kLineGetWithoutInode = 41;
constexpr int kLineSetWithoutInode = 73;
constexpr size_t kInodeKeyBytes = 8;

ByteVector InodeKey(uint64_t inode) {
    ByteVector key(kInodeKeyBytes);
    ByteOrder::StoreLE64(key.data(), inode);
    return key;
}

}  // namespace

PiecesStorage::PiecesStorage(std::shared_ptr<FolderKey> key) : logName_(key ? key->GetShortName() : std::string()) {}

size_t PiecesStorage::BitmapLength(uint32_t totalPieces) {
    // Whole words: (t + 31) / 32 words of 4 bytes.
    return static_cast<size_t>(((uint64_t{totalPieces} + 31) >> 3) & ~uint64_t{3});
}

void PiecesStorage::SetDb(SyncDb* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = db;
}

bool PiecesStorage::Load() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    for (SyncDb::KeyValueCursor row = db_->BeginKeyValues(SyncDb::kPieces); !(row == SyncDb::KeyValueCursor::End());
         ++row) {
        const ByteVector& key = row.Key();
        // Only a damaged file holds such a row: the rest of the table is sound.
        if (key.size() != kInodeKeyBytes) {
            LogPrintMasked(LOG_DB, "DB[%s][pieces]: skipping row with a key of %z bytes", logName_.c_str(),
                           uint64_t{key.size()});
            continue;
        }
        bitmaps_[ByteOrder::LoadLE64(key.data())] = row.Value();
    }
    return db_->GetErrorCode() == 0;
}

const ByteVector* PiecesStorage::FindChecked(const SyncFileEntry& entry) {
    const size_t expected = BitmapLength(entry.GetTotalPieces());
    const auto it = bitmaps_.find(entry.GetInode());
    if (it == bitmaps_.end()) return nullptr;
    if (it->second.size() == expected) return &it->second;
    const std::unique_ptr<StringSerializable> path = entry.GetFullPathFmt();
    LogPrintMasked(LOG_DB, "DB[%s][pieces]: unexpected pieces for entry %O, %z != %z", logName_.c_str(), path.get(),
                   uint64_t{it->second.size()}, uint64_t{expected});
    Erase(it->first);
    bitmaps_.erase(it);
    return nullptr;
}

ByteVector PiecesStorage::GetPieces(const SyncFileEntry& entry) {
    if (entry.GetInode() == 0) AssertFailed(kPiecesStorageSource, kLineGetWithoutInode, kAssertCode);
    std::lock_guard<std::mutex> lock(mutex_);
    const ByteVector* bitmap = FindChecked(entry);
    return bitmap != nullptr ? *bitmap : ByteVector{};
}

bool PiecesStorage::HasPiece(const SyncFileEntry& entry, uint32_t index) {
    if (entry.GetInode() == 0) AssertFailed(kPiecesStorageSource, kLineGetWithoutInode, kAssertCode);
    std::lock_guard<std::mutex> lock(mutex_);
    const ByteVector* bitmap = FindChecked(entry);
    if (bitmap == nullptr || index / 8 >= bitmap->size()) return false;
    return ((*bitmap)[index / 8] >> (index % 8) & 1) != 0;
}

void PiecesStorage::SetPieces(const SyncFileEntry& entry, const uint8_t* bytes, size_t length) {
    if (length == 0) {
        Remove(entry);
        return;
    }
    if (entry.GetInode() == 0) AssertFailed(kPiecesStorageSource, kLineSetWithoutInode, kAssertCode);
    std::lock_guard<std::mutex> lock(mutex_);
    // GetPieces hands out copies: the bytes are never the slot's own.
    ByteVector& slot = bitmaps_[entry.GetInode()];
    slot.assign(bytes, bytes + length);
    Save(entry.GetInode(), slot);
}

void PiecesStorage::Remove(const SyncFileEntry& entry) {
    if (entry.GetInode() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (bitmaps_.erase(entry.GetInode()) != 0) Erase(entry.GetInode());
}

void PiecesStorage::Save(uint64_t inode, const ByteVector& bitmap) {
    if (db_ != nullptr) db_->SetValue(SyncDb::kPieces, InodeKey(inode), bitmap);
}

void PiecesStorage::Erase(uint64_t inode) {
    if (db_ != nullptr) db_->RemoveValue(SyncDb::kPieces, InodeKey(inode));
}
