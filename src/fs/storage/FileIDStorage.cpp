/*
 * Maps file identities to paths through one table of the folder database, using the identity's
 * bytes as key and the raw path text as value. SetDb has to supply a database before Get or Set,
 * which both assert on it.
 */
#include "fs/storage/FileIDStorage.h"

#include "fs/storage/SyncDb.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kFileIdSource = QS_ASSERT_SOURCE("fs/storage/FileIDStorage");
constexpr int kLineGetInvalid = 16;
constexpr int kLineSetInvalid = 31;

}  // namespace

void FileIDStorage::SetDb(std::shared_ptr<FolderKey> key, SyncDb* db) {
    key_ = std::move(key);
    db_ = db;
}

std::pair<std::string, bool> FileIDStorage::Get(const FileID& id) const {
    if (!id.IsValid() || db_ == nullptr) AssertFailed(kFileIdSource, kLineGetInvalid, kAssertCode);
    const ByteVector value = db_->GetValue(SyncDb::kFileId, id.ToBytes());
    // An empty value can mean no row or a failed read; only the database's error code tells them
    // apart.
    if (value.empty()) return {std::string(), db_->GetErrorCode() != 0};
    return {std::string(reinterpret_cast<const char*>(value.data()), value.size()), false};
}

void FileIDStorage::Set(const FileID& id, const std::string& path) {
    if (!id.IsValid() || db_ == nullptr) AssertFailed(kFileIdSource, kLineSetInvalid, kAssertCode);
    db_->SetValue(SyncDb::kFileId, id.ToBytes(), ByteVector(path.data(), path.size()));
}
