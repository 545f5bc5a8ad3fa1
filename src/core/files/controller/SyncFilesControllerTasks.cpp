// The files controller's scheduled tasks and the saving of its folder.
#include "core/files/controller/SyncFilesControllerTasks.h"

#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/files/jobs/CheckMutexJob.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/folder/GatewayCache.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/patterns/PatternList.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kSaveReason = "SyncFilesController::SaveFiles";
constexpr const char* kSaveForcedReason = "SyncFilesController::SaveFiles - forced";
constexpr const char* kSaveAppliedReason = "SyncFilesController::SaveFiles - applied";

std::function<int()> IntervalOf(const std::shared_ptr<TransferSettings>& settings, uint64_t id, int fallback) {
    return [settings, id, fallback] { return settings ? settings->Get<int>(id) : fallback; };
}

}  // namespace

void SyncFilesController::TasksDeleter::operator()(FilesControllerTasks* doomed) const { delete doomed; }

void SyncFilesController::InitTasks() {
    if (!tasks) tasks.reset(new FilesControllerTasks());
    FilesControllerTasks& t = *tasks;
    t.checkMutex = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::mutex_file_check_interval, 15),
                                                  [this] { CheckMutexAction(); }, "CheckMutex");
    t.fixFSErrors = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::sync_fix_fs_errors_interval, 300),
                                                   [this] { errors.RunFixFSErrors(); }, "FixFSErrors");
    t.fixFSErrorsScan = std::make_unique<ScheduledTreeScanJob<FixFSErrorJob>>(this, nullptr, "FixFSErrorsScanTask");
    t.manualFSEventsScan =
        std::make_unique<ScheduledTreeScanJob<ScanTreeForFSEventsJob>>(this, nullptr, "ManualFSEventsScanTask");
    t.forceFullIndexing =
        std::make_unique<ScheduledTreeScanJob<ForceFullIndexingJob>>(this, nullptr, "ForceFullIndexingTask");
    t.saveFileEntries = std::make_unique<ScheduledTreeScanJob<SaveFileEntriesJob>>(
        this, IntervalOf(settings, tsid::db_save_interval, 300), "SaveFileEntriesTask");
    t.saveApplied = std::make_unique<ScheduledJob>(
        [] { return kAppliedSaveInterval; },
        [this] {
            if (tasks && tasks->saveFileEntries) tasks->saveFileEntries->ForceRun(kSaveAppliedReason);
        },
        "SaveAppliedEntriesTask");
    lists.CreateTasks();
    t.uncheckInvalidatedFiles = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
        nullptr, [this](CoUtil::Scheduler& scheduler) { return UncheckInvalidatedFiles(scheduler); },
        "SyncFilesController::UncheckInvalidatedFiles");
    if (!IsMergeFullAvailability()) t.calcTreeHash = MakeCalcTreeHashTask();
    else t.calcTreeHash.reset();
    t.saveCache = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::db_save_metadata_interval, 30),
                                                 [this] { SaveCacheAction(); }, "SaveCacheTask");
    t.saveTrash = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::db_save_trash_interval, 300),
                                                 [this] { SaveTrashAction(); }, "SaveTrashTask");
    MakeGatewayCache();
}

void SyncFilesController::MakeGatewayCache() {
    if (cluster && cluster->type == FolderCluster::kTypeGws)
        gatewayCache = std::make_shared<GatewayCache>(settings, *this);
    else
        gatewayCache.reset();
}

std::unique_ptr<ScheduledBaseCoTask<CoTask::EagerTask>> SyncFilesController::MakeCalcTreeHashTask() {
    return std::make_unique<ScheduledBaseCoTask<CoTask::EagerTask>>(
        IntervalOf(settings, tsid::tree_hash_calc_interval, 5),
        [this](CoUtil::Scheduler& scheduler) { return CalcTreeHash(scheduler); }, "SyncFilesController::CalcTreeHash");
}

void SyncFilesController::ForceRunTask(ScheduledTask* task, const char* reason) {
    if (task != nullptr) task->ForceRun(reason != nullptr ? std::string(reason) : std::string());
}

void SyncFilesController::SaveFilesNow() { SaveFiles(false, true); }

void SyncFilesController::SaveAppliedEntriesSoon() {
    if (!initialized || !database.IsLoaded() || folderDataRemoved || !tasks || !tasks->saveApplied) return;
    tasks->saveApplied->GetTask()->Schedule("applied");
}

void BaseTransfer::SaveFiles(bool force, bool async) {
    if (const std::shared_ptr<SyncFilesController> fc = GetFilesController()) fc->SaveFiles(force, async);
}

int SyncFilesController::SaveFiles(bool forced, bool async) {
    ScheduleTreeHashForNewFiles();
    if (!initialized || !database.IsLoaded() || folderDataRemoved) return 0;
    if (!async) {
        // One connection: while a database job holds it, the save waits for
        // its turn like every other save (scheduled, so repeated calls do not
        // restart saves already under way).
        if (!database.IsTurnTaken()) {
            SaveFilesInPlace();
            return 0;
        }
        forced = false;
    }
    if (!tasks) return 0;
    FilesControllerTasks& t = *tasks;
    if (forced) {
        if (t.saveFileEntries) t.saveFileEntries->ForceRun(kSaveForcedReason);
        if (t.saveCache) ForceRunTask(t.saveCache->GetTask().get(), kSaveForcedReason);
        if (t.saveTrash) ForceRunTask(t.saveTrash->GetTask().get(), kSaveForcedReason);
        return 0;
    }
    if (t.saveFileEntries) t.saveFileEntries->Schedule(kSaveReason);
    if (t.saveCache) t.saveCache->GetTask()->Schedule(kSaveReason);
    if (t.saveTrash) t.saveTrash->GetTask()->Schedule(kSaveReason);
    return 0;
}

void SyncFilesController::SaveFilesInPlace() {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: saving DB synchronously...", &name);
    SyncDb* db = database.Get();
    if (db == nullptr) return;
    bool cachesSaved;
    {
        SqliteTransaction transaction(&db->GetMainDb());
        // Rows name their owners by peer number: this agent's own row goes with them.
        if (shareContext && shareContext->peerIds) shareContext->peerIds->SaveOwnIfPending();
        cachesSaved = transaction.Began() && db->FlushKeyValueTables();
        if (cachesSaved && trashFolder) cachesSaved = trashFolder->SaveDb(*db);
    }
    if (!cachesSaved || db->GetMainDb().HasError()) {
        // Rows refer to what the key/value tables hold: none go in without them.
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to save files metadata, archive DB", &name);
        return;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: saved files metadata, saved archive DB", &name);
    if (!tree) return;

    std::vector<SyncFileEntry*> written;
    AppliedJournal* journal = database.Journal();
    const uint64_t journalMark = journal != nullptr ? journal->Mark() : 0;
    SqliteDb& files = db->GetFilesDb();
    {
        const std::unique_ptr<SyncFileEntry::IteratorFilter> filter = SaveFileEntriesJob::CreateTreeFilter();
        SqliteTransaction transaction(&files);
        if (transaction.Began()) {
            SqliteStatement statement;
            ByteVector data;
            const std::shared_ptr<const ShareContext> ctx = GetShareContext();
            for (SyncFileEntry::d_iterator it(&tree->Root(), filter.get()); it != SyncFileEntry::d_end(); ++it) {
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
        return;
    }
    for (SyncFileEntry* entry : written) entry->SetModified(false, false);
    if (journal != nullptr) {
        for (SyncFileEntry* entry : written) journal->Cover(entry->GetPath(), journalMark);
        journal->Settle();
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: saved %d file entries", &name, static_cast<int>(written.size()));
}

void SyncFilesController::RecordBeforeDiskStep(SyncFileEntry& entry, const AppliedJournal::Expect& expect) {
    AppliedJournal* journal = database.Journal();
    if (journal == nullptr || folderDataRemoved) return;
    if (entry.HasFlag(SyncFileEntry::needTreeHash)) {
        if (const std::shared_ptr<const ShareContext> ctx = GetShareContext()) entry.UpdateEntryHash(*ctx);
    }
    thread_local ByteVector row;
    entry.WriteBinary(row);
    journal->Append(entry.GetPath(), expect, row);
}

void SyncFilesController::RecordLocalChange(SyncFileEntry& changed) {
    AppliedJournal* journal = database.Journal();
    if (journal == nullptr || folderDataRemoved || CloudPathT<std::string_view>::IsCloudPath(GetRootPath())) return;
    // The rows are what the disk held when indexed: a restart puts them back
    // whatever the disk holds then, so that a change after this one (a
    // deletion the kill came before) is found as a change of the announced
    // version instead of no entry at all.
    AppliedJournal::Expect seen;
    seen.kind = AppliedJournal::Expect::kSeen;
    std::vector<SyncFileEntry*> pending{&changed};
    while (!pending.empty()) {
        SyncFileEntry* entry = pending.back();
        pending.pop_back();
        RecordBeforeDiskStep(*entry, seen);
        if (entry->IsFolder())
            for (SyncFileEntry* child : entry->GetChildren()) pending.push_back(child);
    }
    if (journal->Pending() >= kLocalRecordsBeforeSave) SaveAppliedEntriesSoon();
}

void SyncFilesController::ScheduleTreeHashForNewFiles() {
    if (!tree || !tasks || !tasks->calcTreeHash) return;
    if (tree->Root().IsHashFresh()) return;
    tasks->calcTreeHash->Schedule("new files");
}

void SyncFilesController::SetMergeFullAvailability(bool value) {
    if (!tasks) return;
    if (value) tasks->calcTreeHash.reset();
    else tasks->calcTreeHash = MakeCalcTreeHashTask();
}

void SyncFilesController::RecreateCalcTreeHashTask() {
    if (tasks && tasks->calcTreeHash) tasks->calcTreeHash = MakeCalcTreeHashTask();
}

void SyncFilesController::DumpPatternList(const PatternList& list) {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: ++++++++++++++++++++++++++++", &name);
    for (const std::string& text : list.GetPatternTexts()) LogPrintMasked(LOG_FILES, "FC[%R]: \"%s\"", &name, text.c_str());
    LogPrintMasked(LOG_FILES, "FC[%R]: ++++++++++++++++++++++++++++", &name);
}

void SyncFilesController::CheckMutexAction() {
    if (!mutexFile || !tasks) return;
    auto job = std::make_unique<CheckMutexJob>(this, mutexFile);
    job->BindScheduledJob(tasks->checkMutex.get());
    QueueDefaultJob(std::move(job), QueueJobParams());
}

void SyncFilesController::SaveCacheAction() {
    auto job = std::make_unique<SaveCacheJob>(this);
    job->BindScheduledJob(tasks->saveCache.get());
    QueueJobParams params = GetDatabaseQueueParams();
    params.untracked = true;
    QueueDefaultJob(std::move(job), params);
}

void SyncFilesController::SaveTrashAction() {
    auto job = std::make_unique<SaveTrashCacheJob>(this);
    job->BindScheduledJob(tasks->saveTrash.get());
    QueueJobParams params = GetDatabaseQueueParams();
    params.untracked = true;
    QueueDefaultJob(std::move(job), params);
}

CoTask::EagerTask SyncFilesController::CalcTreeHash(CoUtil::Scheduler& scheduler) {
    // Nothing to hash before the folder's tree is loaded: the load replaces it.
    if (!tree || !initialized) co_return;
    const bool remoteIdle = liveFileEntryJobs <= 0 && intake.GetPendingBatches().empty() && !intake.IsDraining();
    const bool mergeEmpty = intake.IsMergeTreeEmpty();
    if (!remoteIdle || !mergeEmpty || scans.IsInitialPending()) {
        if (tasks && tasks->calcTreeHash)
            tasks->calcTreeHash->Schedule(remoteIdle && mergeEmpty ? "postponed, initial scan"
                                                                   : "postponed, processing remote files");
        co_return;
    }
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: start calculating tree hash", &name);
    const ByteVector before = tree->GetTreeHash(false);
    co_await tree->CalcTreeHash(scheduler);
    const ByteVector after = tree->GetTreeHash(false);
    LogPrintMasked(LOG_FILES, "FC[%R]: end calculating tree hash - %B", &name, &after);
    if (after.size() != before.size() || after != before) listener->OnTreeHashChanged();
}

CoTask::LazyTask SyncFilesController::UncheckInvalidatedFiles(CoUtil::Scheduler& scheduler) {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: unckecking invalidated files", &name);
    // The cursor parks on names across each yield, so an entry removed
    // meanwhile is skipped rather than touched.
    EntryTreeCursor cursor;
    cursor.Start(tree ? &tree->Root() : nullptr);
    while (!cursor.AtEnd()) {
        if (strategy && strategy->GetStrategy() == 1) {
            LogPrintMasked(LOG_FILES, "FC[%R]: abort unckecking invalidated files due to strategy change", &name);
            co_return;
        }
        SyncFileEntry* entry = cursor.Current();
        if (entry->HasFlag(SyncFileEntry::invalidated)) {
            const auto text = entry->GetAllFmt(*shareContext);
            LogPrintMasked(LOG_FILES, "FC[%R]: unhecking invalidated flag from entry %O", &name, text.get());
            entry->SetInvalidated(*shareContext, false);
            listener->OnEntryValidated(entry);
        } else if (entry->IsCreated(false) && !entry->HasFlag(SyncFileEntry::exists) &&
                   !entry->HasFlag(SyncFileEntry::ignored) && !entry->IsFileWithContent()) {
            const auto text = entry->GetAllFmt(*shareContext);
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: mark non-downloadable entry %O as existing locally to propogate local changes",
                           &name, text.get());
            SetEntryExists(entry, true, 1);
        }
        cursor.Advance();
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) cursor.Park();
        co_await scheduler.Yield();
        if (yields) cursor.Resume(tree ? &tree->Root() : nullptr);
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: unckecked all invalidated files", &name);
    errors.ResetInvalidatedCount();
    ForceNextPeriodicScan("Profile parameter change: overwrite_changes");
}
