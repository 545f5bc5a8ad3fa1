// A folder's file-id map (EntryIdentity.h).
// Core thread, core lock, but for the lookup of an id's path.

#include "core/files/controller/EntryIdentity.h"

#include <string>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FileIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"

namespace {

// Links a file id to an entry in two places: the id on the entry itself and an id-to-path row in
// the folder database. Assigning writes both, erasing blanks the row and then clears the entry,
// and finding a holder reads the row and asks the entry to confirm it. Each access sets up a
// short-lived FileIDStorage over the controller's database, so nothing is cached here.
const char* const kIdentitySource = QS_ASSERT_SOURCE("core/SyncFilesController");

}  // namespace

// ---- Identity map

bool EntryIdentity::IsFileIDTracked(const FileID& id) const {
    return id.IsValid() && fc_.watch.CanTrackFileIDs();
}

void EntryIdentity::AssignFileID(SyncFileEntry* entry, const FileID& id) {
    if (entry == nullptr || !IsFileIDTracked(id) || !fc_.database.Get()) return;
    // Streams share their file's identity.
    if (entry->GetType() == FT_STREAM) AssertFailed(kIdentitySource, __LINE__, kAssertCode);
    const ByteVector name = fc_.LogName();
    const std::string idText = id.ToString();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: assign file_id %s to entry with path %O", &name, idText.c_str(), path.get());
    // The row below is written even when the entry already carries the id, so assigning the same
    // id again refreshes a path that has changed.
    if (entry->GetFileID() != id) entry->SetFileID(id);
    FileIDStorage map;
    map.SetDb(fc_.shareContext ? fc_.shareContext->folderKey : nullptr, fc_.database.Get());
    map.Set(id, entry->GetPath());
}

void EntryIdentity::EraseFileID(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const FileID id = entry->GetFileID();
    if (!IsFileIDTracked(id) || !fc_.database.Get()) return;
    const ByteVector name = fc_.LogName();
    const std::string idText = id.ToString();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: erase file_id %s assigned to entry with path %O", &name, idText.c_str(),
                   path.get());
    ResetFileIDPath(id);
    entry->SetFileID(FileID());
}

std::string EntryIdentity::LookupFileIDPath(const FileID& id) const {
    // Read once, so that the null test and the use below see the same pointer on whatever thread
    // this runs.
    SyncDb* folderDb = fc_.database.Get();
    if (!id.IsValid() || folderDb == nullptr) return std::string();
    FileIDStorage map;
    map.SetDb(fc_.shareContext ? fc_.shareContext->folderKey : nullptr, folderDb);
    return map.Get(id).first;
}

void EntryIdentity::ResetFileIDPath(const FileID& id) {
    if (!id.IsValid() || !fc_.database.Get()) return;
    FileIDStorage map;
    map.SetDb(fc_.shareContext ? fc_.shareContext->folderKey : nullptr, fc_.database.Get());
    // The row is overwritten with an empty path, which FindHolder reads as no holder.
    map.Set(id, std::string());
}

SyncFileEntry* EntryIdentity::FindHolder(const FileID& id) const {
    if (!IsFileIDTracked(id)) return nullptr;
    const std::string path = LookupFileIDPath(id);
    if (path.empty()) return nullptr;
    // A map row left behind by a later assignment names an entry that
    // records another id now.
    SyncFileEntry* holder = fc_.FindEntry(PathVectorT<std::string>(path, fc_.GetDelimiter()));
    // Both sides must agree: a path whose entry is gone, or now carries a different id, yields
    // null.
    return holder != nullptr && holder->GetFileID() == id ? holder : nullptr;
}
