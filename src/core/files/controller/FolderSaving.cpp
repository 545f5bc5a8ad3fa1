// A folder's saving and its tree hash (FolderSaving.h). Core thread, core
// lock.

#include "core/files/controller/FolderSaving.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ScheduledJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kSaveReason = "SyncFilesController::SaveFiles";
constexpr const char* kSaveForcedReason = "SyncFilesController::SaveFiles - forced";

}  // namespace

std::unique_ptr<ScheduledBaseCoTask<CoTask::EagerTask>> FolderSaving::MakeCalcTreeHashTask() {
    return std::make_unique<ScheduledBaseCoTask<CoTask::EagerTask>>(
        [settings = fc_.settings] { return settings ? settings->Get<int>(tsid::tree_hash_calc_interval) : 5; },
        [this](CoUtil::Scheduler& scheduler) { return CalcTreeHash(scheduler); }, "SyncFilesController::CalcTreeHash");
}

void FolderSaving::SaveAppliedEntriesSoon() {
    if (!fc_.initialized || !fc_.database.IsLoaded() || fc_.folderDataRemoved) return;
    if (!fc_.tasks || !fc_.tasks->saveApplied) return;
    fc_.tasks->saveApplied->GetTask()->Schedule("applied");
}

void FolderSaving::SaveFiles(bool forced, bool async) {
    ScheduleTreeHashForNewFiles();
    if (!fc_.initialized || !fc_.database.IsLoaded() || fc_.folderDataRemoved) return;
    if (!async) {
        // One connection: while a database job holds it, the save waits for
        // its turn like every other save (scheduled, so repeated calls do not
        // restart saves already under way).
        if (!fc_.database.IsTurnTaken()) {
            SaveFilesInPlace();
            return;
        }
        forced = false;
    }
    if (!fc_.tasks) return;
    FilesControllerTasks& t = *fc_.tasks;
    if (forced) {
        if (t.saveFileEntries) t.saveFileEntries->ForceRun(kSaveForcedReason);
        if (t.saveCache) fc_.ForceRunTask(t.saveCache->GetTask().get(), kSaveForcedReason);
        if (t.saveTrash) fc_.ForceRunTask(t.saveTrash->GetTask().get(), kSaveForcedReason);
        return;
    }
    if (t.saveFileEntries) t.saveFileEntries->Schedule(kSaveReason);
    if (t.saveCache) t.saveCache->GetTask()->Schedule(kSaveReason);
    if (t.saveTrash) t.saveTrash->GetTask()->Schedule(kSaveReason);
}

void FolderSaving::SaveFilesInPlace() {
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: saving DB synchronously...", &name);
    SyncDb* db = fc_.database.Get();
    if (db == nullptr) return;
    const SyncDb::SaveRun save = db->BeginSave();
    bool cachesSaved;
    {
        SqliteTransaction transaction(&db->GetMainDb());
        // Rows name their owners by peer number: this agent's own row goes with them.
        if (fc_.shareContext && fc_.shareContext->peerIds) fc_.shareContext->peerIds->SaveOwnIfPending();
        cachesSaved = transaction.Began() && db->FlushKeyValueTables();
        if (cachesSaved && fc_.trashFolder) cachesSaved = fc_.trashFolder->SaveDb(*db);
    }
    if (!cachesSaved || db->GetMainDb().HasError()) {
        // Rows refer to what the key/value tables hold: none go in without them.
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to save files metadata, archive DB", &name);
        // While the database error blocks the folder nothing else asks for a save.
        SaveFiles(false, true);
        return;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: saved files metadata, saved archive DB", &name);
    if (!fc_.tree) return;

    std::vector<SyncFileEntry*> written;
    AppliedJournal* journal = fc_.database.Journal();
    const uint64_t journalMark = journal != nullptr ? journal->Mark() : 0;
    SqliteDb& files = db->GetFilesDb();
    {
        const std::unique_ptr<SyncFileEntry::IteratorFilter> filter = SaveFileEntriesJob::CreateTreeFilter();
        SqliteTransaction transaction(&files);
        if (transaction.Began()) {
            SqliteStatement statement;
            ByteVector data;
            const std::shared_ptr<const ShareContext> ctx = fc_.GetShareContext();
            for (SyncFileEntry::d_iterator it(&fc_.tree->Root(), filter.get()); it != SyncFileEntry::d_end(); ++it) {
                SyncFileEntry* entry = *it;
                if (!entry->IsModified()) continue;
                if (ctx && entry->HasFlag(SyncFileEntry::needTreeHash)) entry->UpdateEntryHash(*ctx);
                entry->WriteBinary(data);
                written.push_back(entry);
                if (!db->WriteFileRow(entry->GetPath(), data, statement)) break;
            }
        }
    }
    if (files.HasError()) {
        // Rolled back: every entry stays modified, its folders marked again.
        for (SyncFileEntry* entry : written) entry->SetModified(true, true);
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to save %d file entries", &name, static_cast<int>(written.size()));
        SaveFiles(false, true);
        return;
    }
    for (SyncFileEntry* entry : written) entry->SetModified(false, false);
    if (journal != nullptr) {
        for (SyncFileEntry* entry : written) journal->Cover(entry->GetPath(), journalMark);
        journal->Settle();
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: saved %d file entries", &name, static_cast<int>(written.size()));
    EndWaitIfStored();
}

int FolderSaving::RecordBeforeDiskStep(SyncFileEntry& entry, const AppliedJournal::Expect& expect) {
    AppliedJournal* journal = fc_.database.Journal();
    if (journal == nullptr || fc_.folderDataRemoved) return 0;
    if (entry.HasFlag(SyncFileEntry::needTreeHash)) {
        if (const std::shared_ptr<const ShareContext> ctx = fc_.GetShareContext()) entry.UpdateEntryHash(*ctx);
    }
    thread_local ByteVector row;
    entry.WriteBinary(row);
    if (journal->Append(entry.GetPath(), expect, row)) return 0;
    return errno != 0 ? errno : EIO;
}

void FolderSaving::RecordLocalChange(SyncFileEntry& changed) {
    AppliedJournal* journal = fc_.database.Journal();
    if (journal == nullptr || fc_.folderDataRemoved) return;
    if (CloudPathT<std::string_view>::IsCloudPath(fc_.GetRootPath())) return;
    // The rows are what the disk held when indexed: a restart puts them back
    // whatever the disk holds then, so that a change after this one (a
    // deletion the kill came before) is found as a change of the announced
    // version instead of no entry at all.
    AppliedJournal::Expect seen;
    seen.kind = AppliedJournal::Expect::kSeen;
    std::vector<SyncFileEntry*> pending{&changed};
    std::vector<std::string> unrecorded;
    while (!pending.empty()) {
        SyncFileEntry* entry = pending.back();
        pending.pop_back();
        if (RecordBeforeDiskStep(*entry, seen) != 0) unrecorded.push_back(entry->GetPath());
        if (entry->IsFolder())
            for (SyncFileEntry* child : entry->GetChildren()) pending.push_back(child);
    }
    // Rows the journal did not take (its volume full) are stored now, before
    // the peers can learn of them, or first after the database job holding
    // the connection; a save refused too blocks the folder, and the peers
    // learn of them once a save stored them.
    if (!unrecorded.empty()) {
        const bool turnTaken = fc_.database.IsTurnTaken();
        // The save waits for the job holding the connection: until it stored
        // the rows, nothing may tell the peers of them.
        if (turnTaken)
            unstoredRows_.insert(unstoredRows_.end(), std::make_move_iterator(unrecorded.begin()),
                                 std::make_move_iterator(unrecorded.end()));
        SaveFiles(turnTaken, turnTaken);
    } else if (journal->Pending() >= kLocalRecordsBeforeSave) {
        SaveAppliedEntriesSoon();
    }
}

bool FolderSaving::RowsLeftToStore() const {
    // Rows changed since went to the journal: only the refused ones count.
    for (const std::string& path : unstoredRows_) {
        const SyncFileEntry* entry = fc_.FindEntryByName(path);
        if (entry != nullptr && entry->IsModified()) return true;
    }
    return SaveUnderWay();
}

bool FolderSaving::SaveUnderWay() const {
    // Rows taken by a save are no longer marked: its job holds them until
    // it ends, or waits for the connection with them. A walk only asked for
    // took none (it may be the periodic one, minutes away).
    if (fc_.tasks && fc_.tasks->saveFileEntries) {
        const ScheduledTreeScanJob<SaveFileEntriesJob>& walk = *fc_.tasks->saveFileEntries;
        if (walk.IsActive() || walk.GetOutstanding() != 0) return true;
    }
    return fc_.database.IsTurnTaken();
}

bool FolderSaving::WaitsForUnstoredRows() const { return !unstoredRows_.empty() && RowsLeftToStore(); }

void FolderSaving::EndWaitIfStored() {
    if (unstoredRows_.empty()) return;
    if (!RowsLeftToStore()) {
        unstoredRows_.clear();
        return;
    }
    // A save that took the rows and failed left them marked: they are saved
    // again soon, not at the save interval, as the folder waits for them. A
    // database refusing writes saves again once it has room.
    const SyncDb* db = fc_.database.Get();
    if (!SaveUnderWay() && db != nullptr && !db->BlocksFolder()) SaveAppliedEntriesSoon();
}

void FolderSaving::ScheduleTreeHashForNewFiles() {
    if (!fc_.tree || !fc_.tasks || !fc_.tasks->calcTreeHash) return;
    if (fc_.tree->Root().IsHashFresh()) return;
    fc_.tasks->calcTreeHash->Schedule("new files");
}

void FolderSaving::SetMergeFullAvailability(bool value) {
    if (!fc_.tasks) return;
    if (value) fc_.tasks->calcTreeHash.reset();
    else fc_.tasks->calcTreeHash = MakeCalcTreeHashTask();
}

void FolderSaving::RecreateCalcTreeHashTask() {
    if (fc_.tasks && fc_.tasks->calcTreeHash) fc_.tasks->calcTreeHash = MakeCalcTreeHashTask();
}

void FolderSaving::SaveCache() {
    auto job = std::make_unique<SaveCacheJob>(&fc_);
    job->BindScheduledJob(fc_.tasks->saveCache.get());
    QueueJobParams params = fc_.GetDatabaseQueueParams();
    params.untracked = true;
    fc_.QueueDefaultJob(std::move(job), params);
}

void FolderSaving::SaveTrash() {
    auto job = std::make_unique<SaveTrashCacheJob>(&fc_);
    job->BindScheduledJob(fc_.tasks->saveTrash.get());
    QueueJobParams params = fc_.GetDatabaseQueueParams();
    params.untracked = true;
    fc_.QueueDefaultJob(std::move(job), params);
}

CoTask::EagerTask FolderSaving::CalcTreeHash(CoUtil::Scheduler& scheduler) {
    // Nothing to hash before the folder's tree is loaded: the load replaces it.
    if (!fc_.tree || !fc_.initialized) co_return;
    const bool remoteIdle =
        fc_.liveFileEntryJobs <= 0 && fc_.intake.GetPendingBatches().empty() && !fc_.intake.IsDraining();
    const bool mergeEmpty = fc_.intake.IsMergeTreeEmpty();
    if (!remoteIdle || !mergeEmpty || fc_.scans.IsInitialPending()) {
        if (fc_.tasks && fc_.tasks->calcTreeHash)
            fc_.tasks->calcTreeHash->Schedule(remoteIdle && mergeEmpty ? "postponed, initial scan"
                                                                       : "postponed, processing remote files");
        co_return;
    }
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: start calculating tree hash", &name);
    const ByteVector before = fc_.tree->GetTreeHash(false);
    co_await fc_.tree->CalcTreeHash(scheduler);
    const ByteVector after = fc_.tree->GetTreeHash(false);
    LogPrintMasked(LOG_FILES, "FC[%R]: end calculating tree hash - %B", &name, &after);
    if (after.size() != before.size() || after != before) fc_.listener->OnTreeHashChanged();
}
