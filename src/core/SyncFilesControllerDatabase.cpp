// Where a folder's database lies, what it is called, and reading it back
// into the entry tree at start-up.

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/SettingsFile.h"
#include "core/SyncDbCoreHost.h"
#include "core/SyncFilesController.h"
#include "core/TransferSize.h"
#include "core/Upgrade.h"
#include "core/events/EventIdGenerator.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/ConversionTableStorage.h"
#include "fs/ErrorStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

std::string FcDbJoin(const std::string& dir, std::string_view name) { return JoinPath(dir.data(), dir.size(), name); }

// The storage folder without a trailing separator.
std::string FcDbStorageFolder() {
    std::string storage = GetStoragePath();
    while (storage.size() > 1 && storage.back() == '/') storage.pop_back();
    return storage;
}

// A stored file name: one component, never a way out of its folder.
bool FcDbIsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// An absolute path without empty, "." or ".." components strictly inside dir.
bool FcDbIsInside(const std::string& path, const std::string& dir) {
    if (dir.empty() || dir[0] != '/' || path.empty() || path[0] != '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    size_t at = 1;
    while (at <= path.size()) {
        const size_t cut = std::min(path.find('/', at), path.size());
        const std::string_view c(path.data() + at, cut - at);
        if (c.empty() || c == "." || c == "..") return false;
        at = cut + 1;
    }
    return IsStrictParentPath(dir, path);
}

}  // namespace

std::string SyncFilesController::GetDatabaseFileName() const {
    if (!db) return std::string();
    const std::string& main = db->GetMainPath();
    const size_t cut = main.find_last_of('/');
    return cut == std::string::npos ? main : main.substr(cut + 1);
}

void SyncFilesController::InitDatabase() {
    std::string name;
    if (db) {
        name = GetDatabaseFileName();
        db.reset();
    } else {
        name = StrFormat("%s.%Lu.db", folderKey ? folderKey->GetIdHex().c_str() : "", GetNextEventID());
    }
    const std::string dir = !path.empty() && dbInPrefsFolder ? GetPrefsFolderPath() : FcDbStorageFolder();
    const std::string dbPath = FcDbJoin(dir, name);
    const ByteVector logName = LogName();
    const std::shared_ptr<ErrorHandler> handler = errorSource.lock();
    LogPrintMasked(LOG_FILES, "FC[%R]: Initializing database with path \"%s\", eh = %p", &logName, dbPath.c_str(),
                   static_cast<const void*>(handler.get()));
    OpenDatabaseObject(dbPath);
}

void SyncFilesController::LoadDatabaseConfig(const BencodedDict& dict) {
    const ByteVector logName = LogName();
    dbInPrefsFolder = dict.GetInt("db_locate_in_prefs_folder", 0) != 0;
    // Names and paths come from a file on disk: anything that could reach
    // outside the two folders is refused and read as absent.
    auto refuse = [&](const char* key, const std::string& value) {
        LogPrintMasked(LOG_FILES, "FC[%R]: refusing stored %s \"%s\"", &logName, key, value.c_str());
    };
    const std::string storage = FcDbStorageFolder();
    const bool inPrefs = dbInPrefsFolder && !path.empty();
    std::string dbPath;
    const std::string dbName = dict.GetString("db_name");
    const std::string storedPath = dict.GetString("db_path");
    const bool nameUsable = dict.Get("db_name") != nullptr && FcDbIsPlainName(dbName);
    if (dict.Get("db_name") != nullptr && !nameUsable) refuse("db_name", dbName);
    if (nameUsable) {
        if (inPrefs) {
            dbPath = FcDbJoin(GetPrefsFolderPath(), dbName);
        } else {
            dbPath = FcDbJoin(storage, dbName);
            dbInPrefsFolder = false;
        }
    } else if (dict.Get("db_path") != nullptr &&
               (dbPathTrusted || FcDbIsInside(storedPath, storage) ||
                (!path.empty() && FcDbIsInside(storedPath, GetPrefsFolderPath())))) {
        dbPath = storedPath;
    } else {
        if (dict.Get("db_path") != nullptr && !nameUsable) refuse("db_path", storedPath);
        dbPath = FcDbJoin(storage, StrFormat("%s.db", folderKey ? folderKey->GetIdHex().c_str() : ""));
    }
    const std::string sfName = dict.GetString("db_sf_name");
    if (!sfName.empty()) {
        if (FcDbIsPlainName(sfName)) {
            const std::string dir = dbInPrefsFolder && !path.empty() ? GetPrefsFolderPath() : storage;
            LocalFS::Unlink(FcDbJoin(dir, sfName).c_str());
        } else {
            refuse("db_sf_name", sfName);
        }
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: Loading database with path \"%s\"", &logName, dbPath.c_str());
    OpenDatabaseObject(dbPath);
    if (!LocalFS::Exists(SyncDb::MakeFilesDbPath(dbPath).c_str())) Upgrade::UpgradeFilesDB(*db, *shareContext, nextEntryNumber);
}

void SyncFilesController::OpenDatabaseObject(const std::string& dbPath) {
    std::unique_ptr<SyncDb> previous = std::move(db);
    db = std::make_unique<SyncDb>(dbPath, folderKey, std::make_shared<SyncDbCoreHost>());
    db->SetErrorHandler(errorSource);
    SyncDb* now = db.get();
    if (shareContext->peerIds) shareContext->peerIds->SetDb(now);
    if (shareContext->acls) shareContext->acls->SetDb(now);
    if (shareContext->errors) shareContext->errors->SetDb(now);
    if (shareContext->pieces) shareContext->pieces->SetDb(now);
    if (shareContext->conversionTables) shareContext->conversionTables->SetDb(now);
    previous.reset();
}

bool SyncFilesController::ReadDB(SyncFileEntryTree& /*loadInto*/, std::vector<SyncFileEntry*>& /*entriesWithStatuses*/) {
    if (strategy) transferSize = strategy->CreateTransferSize();
    dbLoaded = true;
    return true;
}

void SyncFilesController::OnEntryLoaded(SyncFileEntry* /*entry*/, std::vector<SyncFileEntry*>& /*entriesWithStatuses*/) {}

void SyncFilesController::FixEntryInodes(SyncFileEntryTree& /*loadInto*/) {}
