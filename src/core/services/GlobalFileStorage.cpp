#include "core/services/GlobalFileStorage.h"

#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreServices.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileEntry.h"
#include "fs/Worker.h"
#include "fs/storage/DamagedDb.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CachedClock.h"
#include "util/time/CoreClock.h"

namespace global_file_storage_impl {
namespace {

constexpr char kFileName[] = "storage.db";
constexpr char kCreateFiles[] =
    "CREATE TABLE IF NOT EXISTS files(hash BLOB NOT NULL PRIMARY KEY, folder_id INTEGER, path TEXT NOT NULL) "
    "WITHOUT ROWID";
constexpr char kCreateFolderIndex[] = "CREATE INDEX IF NOT EXISTS folder_id_idx ON files(folder_id)";
constexpr char kInsert[] = "INSERT OR REPLACE INTO files(hash, folder_id, path) VALUES(?,?,?)";
constexpr char kDelete[] = "DELETE FROM files WHERE hash=?";
constexpr char kDeleteFolder[] = "DELETE FROM files WHERE folder_id=?";
constexpr char kSelect[] = "SELECT folder_id, path FROM files WHERE hash=?";
constexpr char kArchiveFolder[] = "/Archive/";
constexpr int kDefaultSynchronous = 2;
constexpr char kDefaultJournal[] = "WAL";
// Every job of the index goes to this thread of the pool: one queue, one
// order.
constexpr int64_t kIndexWorker = 0;

// The rest of an archive path: one or more names, none empty, "." or "..",
// no NUL; so the joined path stays inside the archive folder.
bool StaysInsideArchive(std::string_view rest) {
    if (rest.empty() || rest.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find('/', start);
        const std::string_view name = rest.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool IsDeduplicationOn(const BaseTransfer* transfer) {
    if (transfer == nullptr) return false;
    const std::shared_ptr<TransferSettings> settings = transfer->GetSettings();
    return settings && settings->Get<bool>(tsid::file_deduplication);
}

void CallNotFound(const GlobalFileStorage::LookupCallback& callback) {
    if (callback) callback(0, nullptr, ErrorInfo(), ByteVector());
}

// Entry events of the job family and of remote-function jobs leave the index
// alone.
bool IsJob(const BaseTransfer* transfer) {
    return transfer != nullptr && transfer->GetTransferKind() != BaseTransfer::kSyncFolderKind;
}

}  // namespace
}  // namespace global_file_storage_impl

namespace gfs = global_file_storage_impl;

// A piece of index work for the disk service pool; its completion runs when
// the object goes, whether it ran or was dropped unrun.
class GlobalFileStorage::StorageJob final : public Worker::Job {
public:
    StorageJob(std::shared_ptr<GlobalFileStorage> storage, std::function<void(GlobalFileStorage&)> work,
               std::function<void()> completion)
        : storage_(std::move(storage)), work_(std::move(work)), completion_(std::move(completion)) {}
    ~StorageJob() override {
        if (completion_) completion_();
    }
    bool Perform() override {
        if (work_) work_(*storage_);
        return true;
    }
    bool Complete() override { return true; }
    int64_t GetPreferredWorker() const override { return gfs::kIndexWorker; }
    const char* GetName() override { return "GlobalFileStorage::StorageJob"; }

private:
    std::shared_ptr<GlobalFileStorage> storage_;
    std::function<void(GlobalFileStorage&)> work_;
    std::function<void()> completion_;
};

// Reads the row on the disk thread, finds the file on the core thread. A job
// that goes without completing still answers its caller.
class GlobalFileStorage::LookupFileJob final : public Worker::Job {
public:
    LookupFileJob(std::shared_ptr<GlobalFileStorage> storage, const ByteVector& hash, uint64_t pieceSize,
                  LookupCallback callback, FoundSource found)
        : storage_(std::move(storage)),
          hash_(hash),
          pieceSize_(pieceSize),
          callback_(std::move(callback)),
          found_(std::move(found)) {}
    ~LookupFileJob() override { gfs::CallNotFound(callback_); }
    bool Perform() override {
        storage_->SelectRow(hash_, folderId_, path_);
        return true;
    }
    bool Complete() override {
        std::shared_ptr<SyncFilesController> controller;
        const std::string source =
            path_.empty() ? std::string() : storage_->FindSource(folderId_, path_, hash_, controller);
        if (!source.empty() && found_) found_(source, pieceSize_, std::exchange(callback_, nullptr), controller);
        gfs::CallNotFound(std::exchange(callback_, nullptr));
        return true;
    }
    int64_t GetPreferredWorker() const override { return gfs::kIndexWorker; }
    const char* GetName() override { return "GlobalFileStorage::LookupFileJob"; }

private:
    std::shared_ptr<GlobalFileStorage> storage_;
    ByteVector hash_;
    uint64_t pieceSize_;
    LookupCallback callback_;
    FoundSource found_;
    uint64_t folderId_ = 0;
    std::string path_;
};

std::shared_ptr<GlobalFileStorage> GlobalFileStorage::Create(CoreServices* core, std::shared_ptr<DiskIO> diskIo) {
    std::shared_ptr<GlobalFileStorage> storage(new GlobalFileStorage(core, std::move(diskIo)));
    storage->Open();
    return storage;
}

GlobalFileStorage::GlobalFileStorage(CoreServices* core, std::shared_ptr<DiskIO> diskIo)
    : core_(core), diskIo_(std::move(diskIo)), db_(MakeStoragePath(gfs::kFileName)) {}

void GlobalFileStorage::Open() {
    CoreServices::AddListener(CoreListener{this, "GlobalFileStorage"});
    int synchronous = gfs::kDefaultSynchronous;
    std::string journal = gfs::kDefaultJournal;
    if (core_ != nullptr && core_->GetRunContext()->settings) {
        const TransferSettings& settings = *core_->GetRunContext()->settings;
        synchronous = settings.Get<int>(tsid::db_synchronous_mode);
        journal = settings.Get<std::string>(tsid::db_journal_mode);
    }
    if (!SqliteIsJournalMode(journal)) {
        LogPrint(LOG_DB, "GS: unknown db_journal_mode '%s', using WAL", journal.c_str());
        journal = gfs::kDefaultJournal;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    OpenConnectionLocked(synchronous, journal);
    // The index holds only what the folders' events give again: a damaged
    // one is kept aside and a new one begins.
    if (IsDatabaseDamageCode(db_.GetErrorCode()) && SetAsideDamagedLocked())
        OpenConnectionLocked(synchronous, journal);
    // From here on a transaction is always open.
    db_.Exec("BEGIN");
    if (db_.HasError()) return;
    insert_ = SqliteStatement(db_, gfs::kInsert);
    remove_ = SqliteStatement(db_, gfs::kDelete);
}

void GlobalFileStorage::OpenConnectionLocked(int synchronous, const std::string& journal) {
    db_.Open();
    db_.InitDbData();
    // Once per start: damage shows now, not in the first job that reads it.
    db_.QuickCheck();
    db_.Exec(StrFormat("PRAGMA synchronous = %d", synchronous).c_str());
    db_.Exec(StrFormat("PRAGMA journal_mode = %s", journal.c_str()).c_str());
    SqliteTransaction transaction(&db_);
    db_.Exec(gfs::kCreateFiles);
    db_.Exec(gfs::kCreateFolderIndex);
}

bool GlobalFileStorage::SetAsideDamagedLocked() {
    const std::string damage = db_.GetErrorText();
    db_.Close();
    const DamagedDbSetAside aside = SetAsideDamagedDbFiles({db_.GetName()}, CoreWallNow.load(std::memory_order_relaxed));
    std::string where;
    for (const std::string& moved : aside.moved) where += (where.empty() ? "" : ", ") + moved;
    if (!aside.done) {
        // The code stays held: the index stays inert, as with any failed open.
        LogPrintAlways("GS: file index \"%s\" is damaged (%s) and could not be set aside (%s); kept: %s",
                       db_.GetName().c_str(), damage.c_str(), aside.error.c_str(), where.c_str());
        return false;
    }
    LogPrintAlways("GS: file index \"%s\" is damaged (%s); kept aside as %s; starting a new index",
                   db_.GetName().c_str(), damage.c_str(), where.c_str());
    return true;
}

GlobalFileStorage::~GlobalFileStorage() {
    if (!stopped_) CoreServices::RemoveListener(this);
    db_.Exec("COMMIT");
    LogPrint(LOG_FILES, "GS: shutdown");
    insert_ = SqliteStatement();
    remove_ = SqliteStatement();
    db_.Close();
}

void GlobalFileStorage::Stop() {
    stopped_ = true;
    CoreServices::RemoveListener(this);
    diskIo_.reset();
}

bool GlobalFileStorage::HasError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_.HasError();
}

bool GlobalFileStorage::CommitNow() {
    // Under the mutex as well: a COMMIT between the policy's COMMIT and
    // BEGIN would fail and leave the index inert.
    std::lock_guard<std::mutex> lock(mutex_);
    db_.Exec("COMMIT");
    return db_.Exec("BEGIN");
}

void GlobalFileStorage::CommitIfNeededLocked(bool tick) {
    if (db_.HasError()) return;
    const int n = tick ? pendingWrites_ : ++pendingWrites_;
    const int64_t now = CachedSteadyClock.load(std::memory_order_relaxed);
    if (n < kCommitWrites && (n == 0 || now - lastCommit_ < kCommitSeconds)) return;
    // A failed COMMIT keeps its error: BEGIN is skipped, the index is inert.
    if (db_.Exec("COMMIT")) db_.Exec("BEGIN");
    // A write that commits the batch before its statement is the first of
    // the next batch: counted, a later tick commits it.
    pendingWrites_ = tick ? 0 : 1;
    lastCommit_ = now;
}

void GlobalFileStorage::QueueJob(std::function<void(GlobalFileStorage&)> work, std::function<void()> completion) {
    auto job = std::make_unique<StorageJob>(shared_from_this(), std::move(work), std::move(completion));
    if (diskIo_) diskIo_->QueueJobOnDiskQueue(std::move(job));
}

bool GlobalFileStorage::IsFeatureOn() const {
    if (core_ == nullptr) return true;
    const std::shared_ptr<const SyncFeatures>& features = core_->GetRunContext()->features;
    return !features || features->globalFileIndex;
}

// ---- Statements, disk thread

void GlobalFileStorage::InsertRow(const ByteVector& hash, uint64_t folderId, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    CommitIfNeededLocked(false);
    if (db_.HasError()) return;
    insert_.BindBlob(hash).BindInt64(static_cast<int64_t>(folderId)).BindText(path).Execute();
    // A failed INSERT was logged by the connection; only a row written is
    // announced.
    if (insert_.GetErrorCode() == 0) LogPrint(LOG_FILES, "GS: Added file \"%s\" with hash %B", path.c_str(), &hash);
}

void GlobalFileStorage::DeleteRow(const ByteVector& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    CommitIfNeededLocked(false);
    if (db_.HasError()) return;
    remove_.BindBlob(hash).Execute();
    LogPrint(LOG_FILES, "GS: Removed file with hash %B", &hash);
}

void GlobalFileStorage::DeleteFolderRows(uint64_t folderId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_.HasError()) return;
    SqliteStatement remove(db_, gfs::kDeleteFolder);
    remove.BindInt64(static_cast<int64_t>(folderId)).Execute();
    LogPrint(LOG_FILES, "GS: Removed records with folder_id == %Lu", folderId);
}

void GlobalFileStorage::SelectRow(const ByteVector& hash, uint64_t& folderId, std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_.HasError()) return;
    SqliteStatement select(db_, gfs::kSelect);
    int64_t id = 0;
    if (SqliteRow row = select.BindBlob(hash).Step()) {
        row.ReadInt64(id).ReadText(path);
        folderId = static_cast<uint64_t>(id);
    }
}

// ---- Core thread

std::string GlobalFileStorage::FindSource(uint64_t folderId, const std::string& path, const ByteVector& hash,
                                          std::shared_ptr<SyncFilesController>& controller) const {
    BaseTransfer* transfer = core_ != nullptr ? core_->GetTransferById(folderId) : nullptr;
    controller = transfer != nullptr ? transfer->GetFilesController() : nullptr;
    if (!controller) return {};
    const std::string archive = std::string(SyncFilesController::kServiceFolderName) + gfs::kArchiveFolder;
    if (path.compare(0, archive.size(), archive) == 0) {
        // The row names the file itself; it must not lead out of the archive.
        if (!gfs::StaysInsideArchive(std::string_view(path).substr(archive.size()))) return {};
        return controller->GetFullPath(path);
    }
    const SyncFileEntry* entry = controller->FindEntryByName(path);
    if (entry == nullptr || !entry->ExistsOnDisk(true) || entry->GetHash() != hash) return {};
    return entry->GetFullPath();
}

void GlobalFileStorage::LookupFile(const ByteVector& hash, uint64_t pieceSize, LookupCallback callback,
                                   FoundSource found) {
    auto job = std::make_unique<LookupFileJob>(shared_from_this(), hash, pieceSize, std::move(callback),
                                               std::move(found));
    // Without the disk service the job goes at once and answers not found.
    if (diskIo_) diskIo_->QueueJobOnDiskQueue(std::move(job));
}

void GlobalFileStorage::OnSecondsTick(int64_t) {
    if (tickJobPending_) return;
    tickJobPending_ = true;
    QueueJob(
        [](GlobalFileStorage& storage) {
            std::lock_guard<std::mutex> lock(storage.mutex_);
            storage.CommitIfNeededLocked(true);
        },
        [this] { tickJobPending_ = false; });
}

void GlobalFileStorage::OnTransferRemoved(BaseTransfer* transfer) {
    if (transfer == nullptr) return;
    QueueJob([folderId = transfer->GetKey()](GlobalFileStorage& storage) { storage.DeleteFolderRows(folderId); },
             nullptr);
}

void GlobalFileStorage::OnFileAdded(BaseTransfer* transfer, const std::string& path, const ByteVector& hash,
                                    uint64_t) {
    if (hash.empty() || !IsFeatureOn() || !gfs::IsDeduplicationOn(transfer)) return;
    QueueJob([path, hash, folderId = transfer->GetKey()](
                 GlobalFileStorage& storage) { storage.InsertRow(hash, folderId, path); },
             nullptr);
}

void GlobalFileStorage::OnFileRemoved(BaseTransfer* transfer, const ByteVector& hash) {
    if (hash.empty() || !IsFeatureOn()) return;
    if (transfer != nullptr && !gfs::IsDeduplicationOn(transfer)) return;
    QueueJob([hash](GlobalFileStorage& storage) { storage.DeleteRow(hash); }, nullptr);
}

void GlobalFileStorage::AddEntry(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr || entry->GetType() != FT_FILE || !entry->ExistsOnDisk(true)) return;
    OnFileAdded(transfer, entry->GetPath(), entry->GetHash(), 0);
}

void GlobalFileStorage::RemoveEntryHash(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry != nullptr) OnFileRemoved(transfer, entry->GetHash());
}

void GlobalFileStorage::OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool) {
    AddEntry(entry, transfer);
}

void GlobalFileStorage::OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!gfs::IsJob(transfer)) AddEntry(entry, transfer);
}

void GlobalFileStorage::OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!gfs::IsJob(transfer)) AddEntry(entry, transfer);
}

void GlobalFileStorage::OnFileEntryInserted(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!gfs::IsJob(transfer)) AddEntry(entry, transfer);
}

void GlobalFileStorage::OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry,
                                           BaseTransfer* transfer) {
    if (gfs::IsJob(transfer)) return;
    RemoveEntryHash(oldEntry, transfer);
    AddEntry(newEntry, transfer);
}

void GlobalFileStorage::OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!gfs::IsJob(transfer)) RemoveEntryHash(entry, transfer);
}

void GlobalFileStorage::OnLocalFileDeleted(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!gfs::IsJob(transfer)) RemoveEntryHash(entry, transfer);
}

void GlobalFileStorage::OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID&) {
    if (!gfs::IsJob(transfer)) RemoveEntryHash(entry, transfer);
}

void GlobalFileStorage::OnLocalFileUpdated(SyncFileEntry* entry, BaseTransfer* transfer) {
    RemoveEntryHash(entry, transfer);
}

void GlobalFileStorage::OnRemoteFileChanged(SyncFileEntry* previous, SyncFileEntry*, BaseTransfer* transfer,
                                            const PeerID&) {
    RemoveEntryHash(previous, transfer);
}
