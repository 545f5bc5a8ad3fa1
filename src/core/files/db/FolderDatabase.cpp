// Where a folder's database lies, what it is called, reading it back into
// the entry tree at start-up, and the turns of its jobs.
#include "core/files/db/FolderDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoreLock.h"
#include "core/files/db/FilesLoadPipeline.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/state/SettingsFile.h"
#include "core/files/db/SyncDbCoreHost.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/TransferSize.h"
#include "core/state/Upgrade.h"
#include "events/EventIdGenerator.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ConversionTableStorage.h"
#include "fs/DiskIO.h"
#include "fs/ErrorStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/DamagedDb.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/path/PathVector.h"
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

FolderDatabase::FolderDatabase(SyncFilesController& fc, bool inPrefsFolder) : fc_(fc), inPrefsFolder_(inPrefsFolder) {}

FolderDatabase::~FolderDatabase() = default;

std::string FolderDatabase::GetFileName() const {
    if (!db_) return std::string();
    const std::string& main = db_->GetMainPath();
    const size_t cut = main.find_last_of('/');
    return cut == std::string::npos ? main : main.substr(cut + 1);
}

void FolderDatabase::Init() {
    std::string name;
    if (db_) {
        name = GetFileName();
        Release();
    } else {
        name = StrFormat("%s.%Lu.db", FcDbFolderId(fc_.folderKey).c_str(), GetNextEventID());
    }
    const std::string dir = !fc_.path.empty() && inPrefsFolder_ ? fc_.GetPrefsFolderPath() : FcDbStorageFolder();
    const std::string dbPath = FcDbJoin(dir, name);
    // A job's new run takes over its previous run's database.
    if (fc_.previousRunContext) {
        fc_.previousRunContext->PrepareForReuse();
        fc_.previousRunContext->MoveDatabase(dbPath);
    }
    const ByteVector logName = fc_.LogName();
    const std::shared_ptr<ErrorHandler> handler = fc_.errorSource.lock();
    LogPrintMasked(LOG_FILES, "FC[%R]: Initializing database with path \"%s\", eh = %p", &logName, dbPath.c_str(),
                   static_cast<const void*>(handler.get()));
    Open(dbPath);
}

std::string FolderDatabase::FindStoredName(const std::shared_ptr<FolderKey>& key) {
    const std::string id = FcDbFolderId(key);
    if (id.empty()) return std::string();
    const std::string prefix = id + ".";
    std::string best;
    uint64_t bestNumber = 0;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(FcDbStorageFolder(), error)) {
        const std::string name = item.path().filename().string();
        if (name.size() <= prefix.size() + 3 || !name.starts_with(prefix) || !name.ends_with(".db")) continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 3);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 19) continue;
        const uint64_t number = std::strtoull(digits.c_str(), nullptr, 10);
        if (best.empty() || number > bestNumber) {
            best = name;
            bestNumber = number;
        }
    }
    return best;
}

void FolderDatabase::LoadConfig(const BencodedDict& dict) {
    const ByteVector logName = fc_.LogName();
    inPrefsFolder_ = dict.GetInt("db_locate_in_prefs_folder", 0) != 0;
    // Names and paths come from a file on disk: anything that could reach
    // outside the two folders is refused and read as absent.
    auto refuse = [&](const char* key, const std::string& value) {
        LogPrintMasked(LOG_FILES, "FC[%R]: refusing stored %s \"%s\"", &logName, key, value.c_str());
    };
    const std::string storage = FcDbStorageFolder();
    const bool inPrefs = inPrefsFolder_ && !fc_.path.empty();
    std::string dbPath;
    const std::string dbName = dict.GetString("db_name");
    const std::string storedPath = dict.GetString("db_path");
    const bool nameUsable = dict.Get("db_name") != nullptr && FcDbIsPlainName(dbName);
    if (dict.Get("db_name") != nullptr && !nameUsable) refuse("db_name", dbName);
    if (nameUsable) {
        if (inPrefs) {
            dbPath = FcDbJoin(fc_.GetPrefsFolderPath(), dbName);
        } else {
            dbPath = FcDbJoin(storage, dbName);
            inPrefsFolder_ = false;
        }
    } else if (dict.Get("db_path") != nullptr &&
               (pathTrusted_ || FcDbIsInside(storedPath, storage) ||
                (!fc_.path.empty() && FcDbIsInside(storedPath, fc_.GetPrefsFolderPath())))) {
        dbPath = storedPath;
    } else {
        if (dict.Get("db_path") != nullptr && !nameUsable) refuse("db_path", storedPath);
        dbPath = FcDbJoin(storage, StrFormat("%s.db", FcDbFolderId(fc_.folderKey).c_str()));
    }
    const std::string sfName = dict.GetString("db_sf_name");
    if (!sfName.empty()) {
        if (FcDbIsPlainName(sfName)) {
            const std::string dir = inPrefsFolder_ && !fc_.path.empty() ? fc_.GetPrefsFolderPath() : storage;
            LocalFS::Unlink(FcDbJoin(dir, sfName).c_str());
        } else {
            refuse("db_sf_name", sfName);
        }
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: Loading database with path \"%s\"", &logName, dbPath.c_str());
    Open(dbPath);
    if (!LocalFS::Exists(SyncDb::MakeFilesDbPath(dbPath).c_str()))
        Upgrade::UpgradeFilesDB(*db_, *fc_.shareContext, fc_.nextEntryNumber);
}

namespace {

void FcDbPointStorages(ShareContext& context, SyncDb* database) {
    if (context.peerIds) context.peerIds->SetDb(database);
    if (context.acls) context.acls->SetDb(database);
    if (context.errors) context.errors->SetDb(database);
    if (context.pieces) context.pieces->SetDb(database);
    if (context.conversionTables) context.conversionTables->SetDb(database);
}

// Whether the database holds an error and none of its errors is damage: the
// volume had no room or failed a read, another process holds the file
// locked, a file could not be opened. What could not be read is still
// stored, and the same read may succeed later.
bool FcDbFailedShortOfDamage(SyncDb& database) {
    const int mainCode = database.GetMainDb().GetErrorCode();
    const int filesCode = database.GetFilesDb().GetErrorCode();
    if (mainCode == 0 && filesCode == 0) return false;
    return !IsDatabaseDamageCode(mainCode) && !IsDatabaseDamageCode(filesCode);
}

// Whether the file at path holds exactly the content of the stored file row:
// its file hash, taken over pieces as the row counts them, is the row's
// version's.
bool FcDbHoldsRowContent(const std::string& path, const SyncFileEntry& entry, const ShareContext& context,
                         const std::shared_ptr<TransferSettings>& settings) {
    const uint64_t size = entry.GetSize();
    // The placed version's hash; the entry's own where the row has none.
    ByteVector expected = entry.GetPVInfo().hash;
    if (expected.empty()) expected = entry.GetHash();
    const uint64_t pieceSize = CalcPieceSize(size, entry.GetTotalPieces());
    if (!entry.IsFileWithContent() || expected.empty() || pieceSize == 0 || !settings ||
        !context.folderKey || context.folderKey->hashProvider == nullptr)
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    SyncTorrentCreator creator(settings, context, size, pieceSize);
    const uint64_t span = pieceSize * std::max<uint64_t>(1, (4u << 20) / pieceSize);
    std::vector<uint8_t> buffer(static_cast<size_t>(span));
    uint64_t at = 0;
    while (at < size) {
        const size_t want = static_cast<size_t>(std::min(span, size - at));
        const int64_t position = static_cast<int64_t>(at);
        size_t got = 0;
        if (!LocalFS::ReadAt(fd, buffer.data(), want, &got, &position) || got != want) break;
        creator.HashRange(buffer.data(), want, at);
        at += want;
    }
    LocalFS::CloseFd(fd);
    if (at != size) return false;
    ByteVector info;
    ByteVector hash;
    creator.BuildInfo(info, hash);
    return hash == expected;
}

// Killed after a downloaded file was moved into place and before its times
// were set: the file holds the placed bytes with a time of its own. Those
// bytes are the recorded version, not an edit made here: the file is given
// the recorded mode and time, as the placement would have, and the record
// then holds.
bool FcDbFinishUntimedPlacement(const AppliedJournal::Record& record, const ShareContext& context,
                                const std::shared_ptr<TransferSettings>& settings, char delimiter) {
    const AppliedJournal::Expect& expect = record.expect;
    struct stat st;
    if (expect.kind != AppliedJournal::Expect::kFile || ::lstat(expect.diskPath.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expect.size)
        return false;
    const uint64_t checksum =
        SyncFileEntry::ComputeBinaryChecksum(record.row.data(), record.row.size(), record.path, delimiter);
    SyncFileEntry entry(record.row.data(), record.row.size(), nullptr, checksum);
    bool done = entry.GetStateRaw() != SyncFileEntry::kUnknown && entry.GetType() == FT_FILE &&
                entry.GetSize() == expect.size && FcDbHoldsRowContent(expect.diskPath, entry, context, settings) &&
                entry.ApplyPermissions(nullptr, expect.diskPath, context).code == 0;
    if (done) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(expect.mtime), 0}};
        done = ::utimensat(AT_FDCWD, expect.diskPath.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 && expect.HoldsNow();
    }
    entry.Delete();
    return done;
}

// The item at path, a component that is not there found under another
// Unicode spelling of its name; empty when one is there in no spelling.
std::string FcDbRespelledPath(const FSBridgeImplBase& bridge, const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return path;
    const size_t cut = path.rfind('/');
    if (errno != ENOENT || cut == std::string::npos || cut == 0) return {};
    const std::string parent = FcDbRespelledPath(bridge, path.substr(0, cut));
    if (parent.empty()) return {};
    const std::string under = parent + path.substr(cut);
    if (under != path && ::lstat(under.c_str(), &st) == 0) return under;
    const SyncFileInfo found = bridge.FindRespelled(under, 0);
    return found.IsNull() ? std::string() : found.GetPath();
}

}  // namespace

void FolderDatabase::Open(const std::string& dbPath) {
    std::unique_ptr<SyncDb> previous = std::move(db_);
    db_ = std::make_unique<SyncDb>(dbPath, fc_.folderKey, std::make_shared<SyncDbCoreHost>());
    db_->SetErrorHandler(fc_.errorSource);
    FcDbPointStorages(*fc_.shareContext, db_.get());
    previous.reset();
}

void FolderDatabase::StartJournal() {
    if (journal_ || !db_) return;
    journal_ = std::make_unique<AppliedJournal>(AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(db_->GetMainPath())));
}

struct FolderDatabase::UnstoredRows {
    std::vector<AppliedJournal::Record> records;
};

FolderDatabase::UnstoredRows FolderDatabase::ReplayAppliedRows() {
    const std::string path = AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(db_->GetMainPath()));
    if (!AppliedJournal::HasRecords(path)) return {};
    std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path);
    if (records.empty()) return {};
    const ByteVector logName = fc_.LogName();
    // The latest record of a path is the row its save would have written.
    std::unordered_map<std::string_view, const AppliedJournal::Record*> latest;
    for (const AppliedJournal::Record& record : records) latest[record.path] = &record;
    std::vector<AppliedJournal::Record*> holding;
    const FSBridgeImplBase* bridge = fc_.shareContext ? fc_.shareContext->bridge.get() : nullptr;
    const bool respells = bridge != nullptr && fc_.settings && fc_.settings->Get<bool>(tsid::normalize_unicode_paths);
    for (AppliedJournal::Record& record : records) {
        if (latest[record.path] != &record) continue;
        // Made, then respelled by its user (its path in the tree stays), or
        // below a folder respelled so: still what was recorded. Dropped, a
        // folder's row would leave the rows below it without a parent, and
        // the scan would take each file there for one its user made.
        if (respells && record.expect.kind != AppliedJournal::Expect::kSeen &&
            record.expect.kind != AppliedJournal::Expect::kAbsent && !record.expect.HoldsNow())
            if (std::string found = FcDbRespelledPath(*bridge, record.expect.diskPath); !found.empty())
                record.expect.diskPath = std::move(found);
        // Killed before the step was done, or changed since: the stored row
        // and the scan tell what the disk holds.
        if (!record.expect.HoldsNow() &&
            !(fc_.shareContext &&
              FcDbFinishUntimedPlacement(record, *fc_.shareContext, fc_.settings, fc_.pathDelimiter)))
            continue;
        holding.push_back(&record);
    }
    const size_t paths = latest.size();
    latest.clear();
    UnstoredRows done;
    done.records.reserve(holding.size());
    for (AppliedJournal::Record* record : holding) done.records.push_back(std::move(*record));
    SqliteDb& files = db_->GetFilesDb();
    bool began = false;
    {
        SqliteTransaction transaction(&files);
        began = transaction.Began();
        SqliteStatement statement;
        for (size_t i = 0; began && i < done.records.size(); ++i)
            if (!db_->WriteFileRow(done.records[i].path, done.records[i].row, statement)) break;
    }
    if (!began || files.HasError()) {
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: could not store %z entries applied before the last stop: %s; they are read over "
                       "the stored rows and kept until a save stores them",
                       &logName, done.records.size(), db_->GetErrorText().c_str());
        return done;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: stored %z of %z entries the last run was applying on disk and did not save",
                   &logName, done.records.size(), paths);
    // Stored: read again later, the records would undo newer saves.
    LocalFS::DeleteFile(path.c_str());
    return {};
}

void FolderDatabase::Release() {
    if (!db_) return;
    // The share context may outlive the controller: its storages must not
    // keep pointing at a destroyed database.
    if (fc_.shareContext) FcDbPointStorages(*fc_.shareContext, nullptr);
    db_.reset();
    journal_.reset();
}

std::unique_ptr<TransferSize> FolderDatabase::TakeTransferSize() { return std::move(transferSize_); }

bool FolderDatabase::Read(SyncFileEntryTree& loadInto, std::vector<SyncFileEntry*>& entriesWithStatuses) {
    const ByteVector logName = fc_.LogName();
    transferSize_ = fc_.strategy ? fc_.strategy->CreateTransferSize() : std::make_unique<TransferSize>();
    if (!db_ || !fc_.settings) {
        // Neither Init nor LoadConfig ran: nothing to read.
        loaded_ = true;
        return true;
    }
    const std::string& mainPath = db_->GetMainPath();
    // What could not be read would come back empty: the tables, the peers
    // the rows name, the rows from the first one not read on. The folder
    // would run on what was read, blocked by an error no save lets go, and
    // removals in the rows not read would be lost. The whole load runs
    // again on the init job's next try, once a second, the journal
    // untouched; what this one read is let go by the caller of this check.
    const auto readFailed = [&](const char* what) {
        if (!FcDbFailedShortOfDamage(*db_)) return false;
        LogPrintMasked(LOG_FILES, "FC[%R]: could not %s the folder database \"%s\" (%s); trying again", &logName,
                       what, mainPath.c_str(), db_->GetErrorText().c_str());
        db_->ReportError();
        db_->Close();
        return true;
    };
    const auto openFailed = [&] {
        if (readFailed("open")) return true;
        // Opened on a later try: the error the earlier ones showed ends.
        db_->ReportError();
        return false;
    };
    // Where there is no database, or in place of a damaged one set aside.
    // Not opened: the next tries make it again, whatever files this one left.
    const auto startAnew = [&] {
        making_ = true;
        db_->Open(*fc_.settings, 0);
        if (openFailed()) return false;
        making_ = false;
        loaded_ = true;
        startedAnew_ = true;
        StartJournal();
        return true;
    };
    if (making_ || !LocalFS::Exists(mainPath.c_str()) || !LocalFS::Exists(SyncDb::MakeFilesDbPath(mainPath).c_str()))
        return startAnew();
    {
        // Taken before opening: the replay and the integrity check write.
        const std::string filesPath = SyncDb::MakeFilesDbPath(mainPath);
        for (const std::string& path : {mainPath, mainPath + "-wal", filesPath, filesPath + "-wal",
                                        AppliedJournal::PathFor(filesPath)}) {
            const int64_t written = LocalFS::GetModificationTime(path.c_str());
            if (written > 0) previousRunLastWrite_ = std::max(previousRunLastWrite_, written);
        }
    }
    // A damaged database holds nothing the disk and the peers cannot give
    // again: it is kept aside and the folder starts as on its first run. A
    // database the user named on the command line is only read, never moved.
    bool setAsideTried = false;
    // True once set aside: the load is over, and loaded_ tells whether the
    // new database opened.
    const auto setAside = [&](const std::string& damage) {
        setAsideTried = true;
        const std::string filesPath = SyncDb::MakeFilesDbPath(mainPath);
        db_->Close();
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
        startAnew();
        return true;
    };
    const auto rebuildIfDamaged = [&]() {
        if (pathTrusted_ || setAsideTried || !SyncDbHoldsDamage(*db_)) return false;
        return setAside(db_->GetErrorText());
    };
    // Read before SQLite opens the logs: its replay would fold what it kept
    // into the database and drop the rest with the log.
    if (!pathTrusted_) {
        for (const std::string& path : {mainPath, SyncDb::MakeFilesDbPath(mainPath)}) {
            const std::string lost = WalLostCommits(path + "-wal");
            if (lost.empty()) continue;
            if (setAside("\"" + path + "\": " + lost)) return loaded_;
            // Not set aside: the rows that are left are read, as before.
            break;
        }
    }
    int32_t preloadMode = fc_.settings ? fc_.settings->Get<int>(tsid::db_preload_on_startup_mode) : 0;
    // Not a defined mode: read without preloading.
    if (preloadMode < 0 || preloadMode > 2) preloadMode = 0;
    // A preloaded files database is read-only: rows left to store need it writable.
    if (preloadMode != 0 && AppliedJournal::HasRecords(AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(mainPath))))
        preloadMode = 0;
    const int64_t start = CoreNow.load(std::memory_order_relaxed);
    db_->Open(*fc_.settings, preloadMode);
    if (openFailed()) return false;
    // Opening reads both headers and the schema; the check reads every page,
    // so that damage in pages the start does not read is found now, not when
    // the folder first needs them. A files database opened only to be read
    // is checked on a thread of its own while it is read.
    const bool checkApart = !pathTrusted_ && preloadMode != 0;
    if (!pathTrusted_) db_->CheckIntegrity(!checkApart);
    if (rebuildIfDamaged()) return loaded_;
    if (readFailed("read")) return false;
    std::unique_ptr<SqliteDb> filesCheck;
    std::jthread checker;
    if (checkApart && !db_->GetFilesDb().HasError()) {
        checker = std::jthread([&filesCheck, path = SyncDb::MakeFilesDbPath(mainPath)] {
            filesCheck = SyncDb::CheckFilesApart(path);
        });
    }
    if (preloadMode == 1) {
        const uint64_t spent = static_cast<uint64_t>(CoreNow.load(std::memory_order_relaxed) - start);
        LogPrintMasked(LOG_FILES, "FC[%R]: db preloaded with mmap in %t seconds", &logName, spent);
    }

    LogPrintMasked(LOG_FILES, "FC[%R]: start reading storages from DB", &logName);
    if (fc_.shareContext->peerIds) fc_.shareContext->peerIds->Load();
    if (fc_.shareContext->acls) fc_.shareContext->acls->Load();
    if (fc_.shareContext->errors) fc_.shareContext->errors->Load();
    if (fc_.shareContext->pieces) fc_.shareContext->pieces->Load();
    if (fc_.shareContext->conversionTables) fc_.shareContext->conversionTables->Load();
    if (fc_.folderKey && fc_.shareContext->peerIds) {
        const PeerID* storedId = fc_.shareContext->peerIds->Get(0);
        const PeerID current = fc_.folderKey->GetPeerID();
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
                fc_.folderKey->FormatShortPeerId(stored);
            }
        }
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: end reading storages from DB", &logName);
    if (rebuildIfDamaged()) return loaded_;
    if (readFailed("read")) return false;

    if (preloadMode == 1 && !db_->FilesTableExists()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: reopen db and disable preload, db wasn't initialized properly", &logName);
        db_->Close();
        db_->Open(*fc_.settings, 0);
        preloadMode = 0;
    }
    // A database named on the command line is only read.
    const UnstoredRows unstored = preloadMode == 0 && !pathTrusted_ ? ReplayAppliedRows() : UnstoredRows{};
    StartJournal();
    LogPrintMasked(LOG_FILES, "FC[%R]: start reading files from DB, preload_mode = %d", &logName, preloadMode);
    fc_.entryLoad.ClearInodeFix();
    MainFilesLoadDst destination(fc_, loadInto, entriesWithStatuses);
    if (!unstored.records.empty()) {
        std::unordered_set<std::string> newer;
        for (const AppliedJournal::Record& record : unstored.records)
            newer.insert(PathVectorT<std::string>(record.path, fc_.pathDelimiter).GetPath());
        destination.PassOver(std::move(newer));
    }
    const size_t statusesBefore = entriesWithStatuses.size();
    uint64_t count = 0;
    uint64_t dropped = 0;
    const bool read = fc_.entryLoad.FromDb(*db_, destination, count, dropped);
    bool checkFoundDamage = false;
    if (checker.joinable()) {
        checker.join();
        checkFoundDamage = db_->TakeFilesCheck(*filesCheck);
    }
    if (read) {
        // The rows the files table refused, in place of the stored ones
        // passed over, and saved again.
        for (const AppliedJournal::Record& record : unstored.records) {
            SyncFileEntry* entry = fc_.entryLoad.FromRow(record.path, record.row, destination);
            if (entry == nullptr) {
                ++dropped;
                continue;
            }
            entry->SetModified(true, true);
            ++count;
        }
    }
    // Latest loaded first, ahead of what the list held: one pass instead of
    // an insertion at the front for every entry.
    const auto loadedFirst = entriesWithStatuses.begin() + static_cast<std::ptrdiff_t>(statusesBefore);
    std::reverse(loadedFirst, entriesWithStatuses.end());
    std::rotate(entriesWithStatuses.begin(), loadedFirst, entriesWithStatuses.end());
    // What was read of the files is let go (the loaded statuses were turned
    // to the front above).
    const auto dropRead = [&] {
        loadInto.DestroyChildren(&loadInto.Root());
        const size_t loadedStatuses = entriesWithStatuses.size() - statusesBefore;
        entriesWithStatuses.erase(entriesWithStatuses.begin(),
                                  entriesWithStatuses.begin() + static_cast<std::ptrdiff_t>(loadedStatuses));
        fc_.errors.OnErrorEntriesGone(loadedStatuses);
        fc_.entryLoad.ClearInodeFix();
    };
    // Rows left unread (a thread that did not start, a read that failed) are
    // stored still: the load runs again, unless the check found the file
    // damaged: then it is rebuilt, as when the check runs first.
    if (!read && !checkFoundDamage) {
        dropRead();
        if (!readFailed("read")) db_->Close();
        return false;
    }
    if (fc_.IsStopping()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: db read aborted due to shutdown", &logName);
        LogPrintMasked(LOG_FILES, "FC[%R]: waiting for unfinished jobs before aborting db load", &logName);
        return true;
    }
    // The read-ahead layer serves the rows' read only. It takes no lock of
    // the files: the open for writing is the first to meet another
    // process's, before the deleted files are read (read a second time, each
    // of their rows would be taken for a clash and deleted).
    if (preloadMode != 0 && db_->GetErrorCode() == 0) {
        db_->Close();
        db_->Open(*fc_.settings, 0);
        if (openFailed()) {
            dropRead();
            return false;
        }
    }
    if (read) {
        LogPrintMasked(LOG_FILES, "FC[%R]: end reading files from DB, read %z records", &logName,
                       static_cast<size_t>(count));
        LogPrintMasked(LOG_FILES, "FC[%R]: start reading deleted_files from DB", &logName);
        if (fc_.trashFolder) fc_.trashFolder->ReadDb(*db_);
        LogPrintMasked(LOG_FILES, "FC[%R]: end reading deleted_files from DB", &logName);
    }
    if (!pathTrusted_ && !setAsideTried && SyncDbHoldsDamage(*db_)) {
        // Damage deeper in the files.
        dropRead();
        if (rebuildIfDamaged()) return loaded_;
    }
    if (!read) {
        dropRead();
        db_->Close();
        return false;
    }
    // Until a save stores them, a restart finds them where it found them now.
    if (!unstored.records.empty() && !journal_->Resume(unstored.records))
        LogPrintAlways("FC[%R]: the journal of the %z entries applied before the last stop that could not be stored "
                       "cannot be opened now; it is kept as it stands and opened again at the next record",
                       &logName, unstored.records.size());

    // Folders whose own record never came, with whatever hangs below them.
    loadInto.RemoveStubs([&](SyncFileEntry* orphan) {
        const std::unique_ptr<StringSerializable> text = orphan->GetAllFmt(*fc_.shareContext);
        LogPrintMasked(LOG_FILES, "FC[%R]: Failed to insert entry %O", &logName, text.get());
        ++dropped;
    });
    if (dropped != 0) {
        // The files of those rows are on disk still, and their versions on
        // the peers: met anew by a scan that is not the first, each would be
        // taken for a change made now, newer than every peer's.
        rowsLost_ = true;
        LogPrintAlways("FC[%R]: folder database \"%s\" lost %Lu rows that could not be read; the folder is scanned "
                       "as on its first run",
                       &logName, mainPath.c_str(), static_cast<unsigned long long>(dropped));
    }
    if (fc_.entryLoad.InodeFixNeeded()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: start fixing inodes in files tree", &logName);
        fc_.entryLoad.FixInodes(loadInto);
        LogPrintMasked(LOG_FILES, "FC[%R]: end fixing inodes", &logName);
    }

    loaded_ = true;
    LogPrintMasked(LOG_FILES, "FC[%R]: updating tree hash", &logName);
    const ByteVector hash = loadInto.GetTreeHash(true);
    LogPrintMasked(LOG_FILES, "FC[%R]: loaded tree hash %B", &logName, &hash);

    LogPrintMasked(LOG_FILES, "FC[%R]: start tree traversal", &logName);
    for (SyncFileEntry::d_iterator it(&loadInto.Root()); it != SyncFileEntry::d_end(); ++it) {
        loadInto.UpdateLatestTime(*it);
        transferSize_->AddEntry(*it, false, false);
    }
    const std::string sizeText = transferSize_->ToString();
    LogPrintMasked(LOG_FILES, "FC[%R]: end tree traversal. size: %s", &logName, sizeText.c_str());
    const uint64_t spent = static_cast<uint64_t>(std::max<int64_t>(CoreNow.load(std::memory_order_relaxed) - start, 0));
    LogPrintMasked(LOG_FILES, "FC[%R]: db load complete (%t)", &logName, spent);
    return true;
}

// ---- Turns

// The folder database's jobs take turns: they share one connection, and two
// disk threads' transactions on it would commit each other's halves. A lock
// around each transaction cannot do this, since one job's save takes the
// archive's lock before its transaction and the synchronous save the other
// way round; the turn is taken before either, on the core thread.

bool FolderDatabase::TakeTurn(int32_t activity, std::unique_ptr<BaseEntryJob>& job, const QueueJobParams& params) {
    if (turn_ == nullptr || turn_ == job.get()) {
        turn_ = job.get();
        return true;
    }
    waiting_.push_back(WaitingJob{std::move(job), activity, params});
    return false;
}

void FolderDatabase::PassTurn(const void* finished) {
    if (turn_ != finished) return;
    turn_ = nullptr;
    if (waiting_.empty()) return;
    WaitingJob next = std::move(waiting_.front());
    waiting_.pop_front();
    turn_ = next.job.get();
    // Its start was decided when it was set up: straight to its disk step.
    const int64_t drive = next.params.driveId == -1 ? fc_.diskPoolId : next.params.driveId;
    next.job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    next.job->SetActivity(next.activity, fc_.jobMonitor.lock());
    if (fc_.diskIO) fc_.diskIO->QueueJob(std::move(next.job), drive, true);
}
