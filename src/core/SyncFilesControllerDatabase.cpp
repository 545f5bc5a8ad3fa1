// Where a folder's database lies, what it is called, and reading it back
// into the entry tree at start-up.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/FilesLoadPipeline.h"
#include "core/PreviousJobRunContext.h"
#include "core/SettingsFile.h"
#include "core/SyncDbCoreHost.h"
#include "core/SyncFilesController.h"
#include "core/TransferSize.h"
#include "core/Upgrade.h"
#include "core/events/EventIdGenerator.h"
#include "core/SyncIgnoreList.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ConversionTableStorage.h"
#include "fs/ErrorStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/DamagedDb.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/StringSerializable.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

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

// The folder identifier as 40 upper-case hexadecimal digits.
std::string FcDbFolderId(const std::shared_ptr<FolderKey>& key) {
    std::string id = key ? key->GetIdHex() : std::string();
    for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return id;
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
        ReleaseDatabase();
    } else {
        name = StrFormat("%s.%Lu.db", FcDbFolderId(folderKey).c_str(), GetNextEventID());
    }
    const std::string dir = !path.empty() && dbInPrefsFolder ? GetPrefsFolderPath() : FcDbStorageFolder();
    const std::string dbPath = FcDbJoin(dir, name);
    // A job's new run takes over its previous run's database.
    if (previousRunContext) {
        previousRunContext->PrepareForReuse();
        previousRunContext->MoveDatabase(dbPath);
    }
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
        dbPath = FcDbJoin(storage, StrFormat("%s.db", FcDbFolderId(folderKey).c_str()));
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
    if (!LocalFS::Exists(SyncDb::MakeFilesDbPath(dbPath).c_str()))
        Upgrade::UpgradeFilesDB(*db, *shareContext, nextEntryNumber);
}

namespace {

void FcDbPointStorages(ShareContext& context, SyncDb* database) {
    if (context.peerIds) context.peerIds->SetDb(database);
    if (context.acls) context.acls->SetDb(database);
    if (context.errors) context.errors->SetDb(database);
    if (context.pieces) context.pieces->SetDb(database);
    if (context.conversionTables) context.conversionTables->SetDb(database);
}

}  // namespace

void SyncFilesController::OpenDatabaseObject(const std::string& dbPath) {
    std::unique_ptr<SyncDb> previous = std::move(db);
    db = std::make_unique<SyncDb>(dbPath, folderKey, std::make_shared<SyncDbCoreHost>());
    db->SetErrorHandler(errorSource);
    FcDbPointStorages(*shareContext, db.get());
    previous.reset();
}

void SyncFilesController::ReleaseDatabase() {
    if (!db) return;
    // The share context may outlive the controller: its storages must not
    // keep pointing at a destroyed database.
    if (shareContext) FcDbPointStorages(*shareContext, nullptr);
    db.reset();
}

std::unique_ptr<TransferSize> SyncFilesController::TakeTransferSize() { return std::move(transferSize); }

bool SyncFilesController::ReadDB(SyncFileEntryTree& loadInto, std::vector<SyncFileEntry*>& entriesWithStatuses) {
    const ByteVector logName = LogName();
    transferSize = strategy ? strategy->CreateTransferSize() : std::make_unique<TransferSize>();
    if (!db || !settings) {
        // Neither InitDatabase nor LoadDatabaseConfig ran: nothing to read.
        dbLoaded = true;
        return true;
    }
    const std::string& mainPath = db->GetMainPath();
    if (!LocalFS::Exists(mainPath.c_str()) || !LocalFS::Exists(SyncDb::MakeFilesDbPath(mainPath).c_str())) {
        dbLoaded = true;
        db->Open(*settings, 0);
        return true;
    }
    // A damaged database holds nothing the disk and the peers cannot give
    // again: it is kept aside and the folder starts as on its first run. A
    // database the user named on the command line is only read, never moved.
    bool setAsideTried = false;
    const auto rebuildIfDamaged = [&]() {
        if (dbPathTrusted || setAsideTried || !SyncDbHoldsDamage(*db)) return false;
        setAsideTried = true;
        const std::string damage = db->GetErrorText();
        const std::string filesPath = SyncDb::MakeFilesDbPath(mainPath);
        db->Close();
        const DamagedDbSetAside aside =
            SetAsideDamagedDbFiles({mainPath, filesPath}, CoreWallNow.load(std::memory_order_relaxed));
        std::string where;
        for (const std::string& moved : aside.moved) where += (where.empty() ? "" : ", ") + moved;
        if (!aside.done) {
            LogPrintAlways("FC[%R]: folder database \"%s\" is damaged (%s) and could not be set aside (%s); kept: %s",
                           &logName, mainPath.c_str(), damage.c_str(), aside.error.c_str(), where.c_str());
            // The codes stay held: the folder reports its database error as before.
            return false;
        }
        LogPrintAlways("FC[%R]: folder database \"%s\" is damaged (%s); kept aside as %s; starting a new database, "
                       "the folder is scanned and merged with its peers again",
                       &logName, mainPath.c_str(), damage.c_str(), where.c_str());
        db->Open(*settings, 0);
        dbLoaded = true;
        return true;
    };
    int32_t preloadMode = settings ? settings->Get<int>(tsid::db_preload_on_startup_mode) : 0;
    // Not a defined mode: read without preloading.
    if (preloadMode < 0 || preloadMode > 2) preloadMode = 0;
    const int64_t start = CoreNow.load(std::memory_order_relaxed);
    db->Open(*settings, preloadMode);
    // Opening reads both headers and the schema: most damage shows here.
    if (rebuildIfDamaged()) return true;
    if (preloadMode == 1) {
        const uint64_t spent = static_cast<uint64_t>(CoreNow.load(std::memory_order_relaxed) - start);
        LogPrintMasked(LOG_FILES, "FC[%R]: db preloaded with mmap in %t seconds", &logName, spent);
    }

    LogPrintMasked(LOG_FILES, "FC[%R]: start reading storages from DB", &logName);
    if (shareContext->peerIds) shareContext->peerIds->Load();
    if (shareContext->acls) shareContext->acls->Load();
    if (shareContext->errors) shareContext->errors->Load();
    if (shareContext->pieces) shareContext->pieces->Load();
    if (shareContext->conversionTables) shareContext->conversionTables->Load();
    if (folderKey && shareContext->peerIds) {
        const PeerID* storedId = shareContext->peerIds->Get(0);
        const PeerID current = folderKey->GetPeerID();
        if (storedId != nullptr && !(*storedId == current)) {
            const PeerID stored = *storedId;
            const bool bothCluster = stored.IsClusterMemberKind() && current.IsClusterMemberKind();
            if (!bothCluster || !(stored.GetDevicePeerID() == current.GetDevicePeerID())) {
                const std::string storedText = stored.ToString();
                const std::string currentText = current.ToString();
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: global peerid has changed, %s != %s, reassigning shares peerid to an old value",
                               &logName, storedText.c_str(), currentText.c_str());
                CoreLockGuard lock;
                folderKey->FormatShortPeerId(stored);
            }
        }
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: end reading storages from DB", &logName);
    if (rebuildIfDamaged()) return true;

    if (preloadMode == 1 && !db->FilesTableExists()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: reopen db and disable preload, db wasn't initialized properly", &logName);
        db->Close();
        db->Open(*settings, 0);
        preloadMode = 0;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: start reading files from DB, preload_mode = %d", &logName, preloadMode);
    entryLoad.ClearInodeFix();
    MainFilesLoadDst destination(*this, loadInto, entriesWithStatuses);
    const size_t statusesBefore = entriesWithStatuses.size();
    uint64_t count = 0;
    if (!entryLoad.FromDb(*db, destination, count)) {
        db->Close();
        return false;
    }
    // Latest loaded first, ahead of what the list held: one pass instead of
    // an insertion at the front for every entry.
    const auto loadedFirst = entriesWithStatuses.begin() + static_cast<std::ptrdiff_t>(statusesBefore);
    std::reverse(loadedFirst, entriesWithStatuses.end());
    std::rotate(entriesWithStatuses.begin(), loadedFirst, entriesWithStatuses.end());
    if (IsStopping()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: db read aborted due to shutdown", &logName);
        LogPrintMasked(LOG_FILES, "FC[%R]: waiting for unfinished jobs before aborting db load", &logName);
        return true;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: end reading files from DB, read %z records", &logName,
                   static_cast<size_t>(count));

    LogPrintMasked(LOG_FILES, "FC[%R]: start reading deleted_files from DB", &logName);
    if (trashFolder) trashFolder->ReadDb(*db);
    LogPrintMasked(LOG_FILES, "FC[%R]: end reading deleted_files from DB", &logName);
    if (!dbPathTrusted && !setAsideTried && SyncDbHoldsDamage(*db)) {
        // Damage deeper in the files: what was read of them is let go (the
        // loaded statuses were turned to the front above).
        loadInto.DestroyChildren(&loadInto.Root());
        const size_t loadedStatuses = entriesWithStatuses.size() - statusesBefore;
        entriesWithStatuses.erase(entriesWithStatuses.begin(),
                                  entriesWithStatuses.begin() + static_cast<std::ptrdiff_t>(loadedStatuses));
        errorEntryCount -= static_cast<uint32_t>(std::min<size_t>(loadedStatuses, errorEntryCount));
        entryLoad.ClearInodeFix();
        if (rebuildIfDamaged()) return true;
    }

    // Folders whose own record never came, with whatever hangs below them.
    loadInto.RemoveStubs([&](SyncFileEntry* orphan) {
        const std::unique_ptr<StringSerializable> text = orphan->GetAllFmt(*shareContext);
        LogPrintMasked(LOG_FILES, "FC[%R]: Failed to insert entry %O", &logName, text.get());
    });
    // The read-ahead layer serves the load only.
    if (preloadMode != 0 && db->GetErrorCode() == 0) {
        db->Close();
        db->Open(*settings, 0);
    }
    if (entryLoad.InodeFixNeeded()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: start fixing inodes in files tree", &logName);
        entryLoad.FixInodes(loadInto);
        LogPrintMasked(LOG_FILES, "FC[%R]: end fixing inodes", &logName);
    }

    dbLoaded = true;
    LogPrintMasked(LOG_FILES, "FC[%R]: updating tree hash", &logName);
    const ByteVector hash = loadInto.GetTreeHash(true);
    LogPrintMasked(LOG_FILES, "FC[%R]: loaded tree hash %B", &logName, &hash);

    LogPrintMasked(LOG_FILES, "FC[%R]: start tree traversal", &logName);
    for (SyncFileEntry::d_iterator it(&loadInto.Root()); it != SyncFileEntry::d_end(); ++it) {
        loadInto.UpdateLatestTime(*it);
        transferSize->AddEntry(*it, false, false);
    }
    const std::string sizeText = transferSize->ToString();
    LogPrintMasked(LOG_FILES, "FC[%R]: end tree traversal. size: %s", &logName, sizeText.c_str());
    const uint64_t spent = static_cast<uint64_t>(std::max<int64_t>(CoreNow.load(std::memory_order_relaxed) - start, 0));
    LogPrintMasked(LOG_FILES, "FC[%R]: db load complete (%t)", &logName, spent);
    return true;
}
