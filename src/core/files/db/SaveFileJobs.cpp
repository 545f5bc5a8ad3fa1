#include "core/files/db/SaveFileJobs.h"

#include <mutex>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kLineLeaveOtherFolder = 111;

int FolderSetting(SyncFilesController* fc, uint64_t id, int fallback) {
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    return settings ? settings->Get<int>(id) : fallback;
}

// Enters only folders with modified children, clearing that mark on the way
// in; a folder whose children changed during the walk, or that the walk did
// not finish, gets the mark back so the next save walks it again.
class SaveTreeFilter final : public SyncFileEntry::IteratorFilter {
public:
    ~SaveTreeFilter() override {
        if (current_ != nullptr) current_->SetChildrenModified(true);
    }
    bool Accept(SyncFileEntry*) override { return true; }
    bool ShouldDescend(SyncFileEntry* entry) override { return entry->AreChildrenModified(); }
    void OnEnter(SyncFileEntry* entry) override {
        entry->SetChildrenModified(false);
        current_ = entry;
    }
    void OnLeave(SyncFileEntry* entry) override {
        if (entry != current_) AssertFailed(QS_ASSERT_SOURCE("fs/jobs/SaveFileEntriesJob"), kLineLeaveOtherFolder,
                                            kAssertCode);
        current_ = entry->GetParent();
    }
    void OnChildrenChanged(SyncFileEntry* entry) override { entry->SetChildrenModified(true); }
    // Parked, the walk holds no folder; one ended while parked finds its
    // place again first, so the folder it was in gets its mark back.
    void OnParked(SyncFileEntry*) override { current_ = nullptr; }
    void OnResumed(SyncFileEntry* folder) override { current_ = folder; }

private:
    SyncFileEntry* current_ = nullptr;
};

}  // namespace

// ---- SaveFileEntriesJob

void SaveFileEntriesJob::Batch::Add(SyncFilesController* fc, SyncFileEntry* entry) {
    if (entry->HasFlag(SyncFileEntry::needTreeHash)) {
        if (const std::shared_ptr<const ShareContext> ctx = fc->GetShareContext()) entry->UpdateEntryHash(*ctx);
    }
    entry->SetModified(false, false);
    SavedFileRow& row = rows.emplace_back();
    row.path = entry->GetPath();
    entry->WriteBinary(row.data);
    if (const AppliedJournal* journal = fc->Database().Journal()) row.journalMark = journal->Mark();
}

SaveFileEntriesJob::SaveFileEntriesJob(SyncFilesController* fc, Batch&& batch)
    : BaseEntryJob(fc), rows_(std::move(batch.rows)) {}

SaveFileEntriesJob::~SaveFileEntriesJob() {
    if (written_ || remarked_ || rows_.empty()) return;
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, "SaveFileEntriesJob[%R][%p]: failed to save %z files", &name, this, rows_.size());
    // The tree is the core thread's: a job dropped elsewhere marks it there.
    ReleaseOnCoreThread([rows = std::move(rows_)](SyncFilesController& fc) { MarkUnsaved(&fc, rows); });
}

QueueJobParams SaveFileEntriesJob::GetQueueParams(SyncFilesController* fc) {
    QueueJobParams params = fc->GetDatabaseQueueParams();
    params.untracked = true;
    return params;
}

size_t SaveFileEntriesJob::GetBatchLimit(SyncFilesController* fc) {
    const int limit = FolderSetting(fc, tsid::db_save_files_count_limit, 10000);
    return limit > 0 ? static_cast<size_t>(limit) : 1;
}

std::unique_ptr<SyncFileEntry::IteratorFilter> SaveFileEntriesJob::CreateTreeFilter() {
    return std::make_unique<SaveTreeFilter>();
}

bool SaveFileEntriesJob::WriteRows(SyncDb& db, const std::vector<SavedFileRow>& rows) {
    SqliteDb& files = db.GetFilesDb();
    if (files.HasError()) return false;
    {
        SqliteTransaction transaction(&files);
        if (!transaction.Began()) return false;
        SqliteStatement statement;
        for (const SavedFileRow& row : rows)
            if (!db.WriteFileRow(row.path, row.data, statement)) break;
    }
    // A failed row rolls the whole batch back, as does a failed COMMIT.
    return !files.HasError();
}

void SaveFileEntriesJob::MarkUnsaved(SyncFilesController* fc, const std::vector<SavedFileRow>& rows) {
    for (const SavedFileRow& row : rows)
        if (SyncFileEntry* entry = fc->FindEntryByRelativePath(row.path)) entry->SetModified(true, true);
}

EntryJobState SaveFileEntriesJob::GetNextState(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES, "SaveFileEntriesJob[%R][%p]: going to save %z files", &name, this, rows_.size());
    return EntryJobState::PerformDisk;
}

bool SaveFileEntriesJob::Perform(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    SyncDb* db = fc->Database().Get();
    if (db == nullptr) return true;
    const SyncDb::SaveRun save = db->BeginSave();
    // Rows name their owners by peer number: this agent's own row goes with them.
    const std::shared_ptr<const ShareContext> context = fc->GetShareContext();
    if (context && context->peerIds) context->peerIds->SaveOwnIfPending();
    // Rows go in only after the key/value tables they refer to are stored.
    if (!db->FlushKeyValueTables()) {
        LogPrintMasked(LOG_FILES, "SaveFileEntriesJob[%R][%p]: failed to save files metadata", &name, this);
        failed_ = true;
        return true;
    }
    LogPrintMasked(LOG_FILES, "SaveFileEntriesJob[%R][%p]: saved files metadata", &name, this);
    written_ = WriteRows(*db, rows_);
    failed_ = !written_;
    if (written_) {
        LogPrintMasked(LOG_FILES, "SaveFileEntriesJob[%R][%p]: saved %z files", &name, this, rows_.size());
        // At once after the commit: a record left behind would be put back
        // over the newer row after a crash.
        if (AppliedJournal* journal = fc->Database().Journal()) {
            for (const SavedFileRow& row : rows_) journal->Cover(row.path, row.journalMark);
            journal->Settle();
        }
    }
    return true;
}

bool SaveFileEntriesJob::Complete(SyncFilesController* fc) {
    if (!written_ && !rows_.empty()) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(LOG_FILES, "SaveFileEntriesJob[%R][%p]: failed to save %z files", &name, this, rows_.size());
        MarkUnsaved(fc, rows_);
        remarked_ = true;
    }
    // While the database error blocks the folder nothing else asks for a save.
    if (failed_) fc->SaveFilesNow();
    return true;
}

// ---- SaveCacheJob

SaveCacheJob::SaveCacheJob(SyncFilesController* fc) : BaseEntryJob(fc) {}

// The binding goes first, so the scheduled job may start the next one.
SaveCacheJob::~SaveCacheJob() { ReleaseScheduledJob(); }

EntryJobState SaveCacheJob::GetNextState(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES,
                   "SaveCacheJob[%R][%p]: going to save files metadata cache, iterative transfer cache", &name,
                   this);
    return EntryJobState::PerformDisk;
}

bool SaveCacheJob::Perform(SyncFilesController* fc) {
    SyncDb* db = fc->Database().Get();
    if (db == nullptr) return true;
    const SyncDb::SaveRun save = db->BeginSave();
    const ByteVector name = fc->LogName();
    failed_ = !db->FlushKeyValueTables();
    if (!failed_)
        LogPrintMasked(LOG_FILES, "SaveCacheJob[%R][%p]: saved files metadata", &name, this);
    else
        LogPrintMasked(LOG_FILES, "SaveCacheJob[%R][%p]: failed to save files metadata", &name, this);
    return true;
}

bool SaveCacheJob::Complete(SyncFilesController* fc) {
    if (failed_) fc->SaveFilesNow();
    return true;
}

// ---- SaveTrashCacheJob

SaveTrashCacheJob::SaveTrashCacheJob(SyncFilesController* fc) : BaseEntryJob(fc) {}

SaveTrashCacheJob::~SaveTrashCacheJob() { ReleaseScheduledJob(); }

bool SaveTrashCacheJob::Perform(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES, "SaveTrashCacheJob[%R][%p]: going to save archive DB", &name, this);
    SyncDb* db = fc->Database().Get();
    SyncTrashFolder* trash = fc->GetTrashFolder();
    if (db == nullptr || trash == nullptr) return true;
    const SyncDb::SaveRun save = db->BeginSave();
    size_t updated = 0;
    size_t removed = 0;
    // Records stay dirty (and removed paths queued) unless their rows commit.
    failed_ = !trash->SaveDb(*db, &updated, &removed);
    if (!failed_)
        LogPrintMasked(LOG_FILES, "SaveTrashCacheJob[%R][%p]: saved archive DB: %z updated, %z removed", &name,
                       this, updated, removed);
    else
        LogPrintMasked(LOG_FILES, "SaveTrashCacheJob[%R][%p]: failed to save archive DB", &name, this);
    return true;
}

bool SaveTrashCacheJob::Complete(SyncFilesController* fc) {
    if (failed_) fc->SaveFilesNow();
    return true;
}
