// A folder's error statuses on its entries and their counts (EntryErrors.h).
// Core thread, core lock.

#include "core/files/controller/EntryErrors.h"

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "errors/ErrorInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kErrorsSource = QS_ASSERT_SOURCE("core/SyncFilesController");
// Codes that Add accepts only while ACL sync is on.
constexpr int32_t kErrorsAclCodes[] = {3, 4, 11};
constexpr int32_t kErrorsLockBusy = 1;
constexpr int32_t kErrorsLockPermissions = 2;

}  // namespace

// ---- Error statuses

bool EntryErrors::Add(SyncFileEntry* entry, int32_t code, int32_t detail) {
    if (entry == nullptr) return false;
    for (const int32_t acl : kErrorsAclCodes) {
        // Passes for codes that aren't ACL codes, and for ACL codes while ACL sync is on. A
        // missing share context counts as ACL sync being off, so the code is refused.
        if (code != acl || (fc_.shareContext && fc_.shareContext->IsAclSyncEnabled())) continue;
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: Trying to set ACL error while fs acl sync is not enabled - cancelling",
                       &name);
        ReportAssertFailure(kErrorsSource, __LINE__, kAssertCode);
        return false;
    }
    // Taken before the change because the count is of entries, not of codes. An entry holding code
    // 1 that gains code 2 is announced as a new error, but the count stays and no status change is
    // sent.
    const bool hadErrors = entry->HasErrorStatus();
    // A code already there only takes the new detail: nobody hears of it.
    const bool added = !entry->HasErrorStatus(static_cast<uint32_t>(code)) &&
                       entry->AddErrorStatus(SyncFileEntry::ErrorStatus(code, detail));
    // Reached when the code was there before: the status is stored again with the new detail, and
    // the method still returns false.
    if (!added && entry->HasErrorStatus(static_cast<uint32_t>(code)))
        entry->AddErrorStatus(SyncFileEntry::ErrorStatus(code, detail));
    if (added) fc_.GetListener()->OnEntryErrorAdded(entry, static_cast<uint32_t>(code));
    if (!hadErrors && entry->HasErrorStatus()) {
        ++errorEntryCount_;
        fc_.GetListener()->OnEntryStatusChanged(entry);
    }
    // Runs for any code and also for a repeated one, as long as the entry carries some status.
    if (entry->HasErrorStatus()) ScheduleRecheckLockedFiles("AddErrorStatusForEntry");
    return added;
}

// Removes one code or all of them, then tells the listener and lowers the count if the entry has
// just become free of errors. With code 0 the listener hears a single removal with code 0, where
// ClearAll names each code.
bool EntryErrors::Clear(SyncFileEntry* entry, int32_t code) {
    if (entry == nullptr) return false;
    const bool hadErrors = entry->HasErrorStatus();
    bool removed = false;
    if (code == 0) {
        removed = entry->HasErrorStatus(0);
        entry->ClearErrorStatuses();
    } else {
        removed = entry->RemoveErrorStatusCode(code);
    }
    // Nothing removed means no notice and no change to the count, so clearing a code twice is
    // harmless.
    if (!removed) return false;
    fc_.GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(code));
    if (hadErrors && !entry->HasErrorStatus()) {
        OnErrorEntriesGone(1);
        fc_.GetListener()->OnEntryStatusChanged(entry);
    }
    return true;
}

void EntryErrors::ClearAll(SyncFileEntry* entry) {
    // The list is copied first, since the codes are needed for the notices after the entry has
    // been emptied. A listener called from the loop already sees an entry without errors. The
    // entry must not be null here.
    const std::vector<SyncFileEntry::ErrorStatus> codes = entry->GetErrorStatusList();
    const bool hadErrors = entry->HasErrorStatus();
    entry->ClearErrorStatuses();
    for (const SyncFileEntry::ErrorStatus& status : codes)
        fc_.GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(status.code));
    if (!hadErrors) return;
    OnErrorEntriesGone(1);
    fc_.GetListener()->OnEntryStatusChanged(entry);
}

// A code other than 0 is added and the clear argument is then ignored. Code 0 without clear
// changes nothing.
void EntryErrors::Update(SyncFileEntry* entry, int32_t code, int32_t detail, bool clear) {
    if (entry == nullptr) return;
    if (code != 0) {
        Add(entry, code, detail);
        return;
    }
    if (!clear) return;
    // Only the two lock codes go; statuses of other kinds stay, and the entry stays counted while
    // it has one.
    Clear(entry, kErrorsLockBusy);
    Clear(entry, kErrorsLockPermissions);
}

// Maps the errno to a status code and hands it to Update, so an errno that maps to 0 can clear the
// lock statuses. The error's text is attached only when there is a code and a share context to
// make it with.
void EntryErrors::SetFromInfo(SyncFileEntry* entry, const ErrorInfo& error, bool clear) {
    const int32_t code = SyncFileEntry::ErrorStatusCodeForErrno(error.system_error, 0);
    SyncFileEntry::ErrorStatus status;
    if (code != 0 && fc_.shareContext) status = SyncFileEntry::ErrorStatus::Make(*fc_.shareContext, code, error);
    else status = SyncFileEntry::ErrorStatus(code);
    Update(entry, status.code, status.detail, clear);
}

void EntryErrors::SetFSError(SyncFileEntry* entry, int32_t code, const ErrorInfo& error) {
    if (entry == nullptr) entry = fc_.GetRootEntry();
    if (entry == nullptr) return;
    const SyncFileEntry::ErrorStatus status = SyncFileEntry::ErrorStatus::Make(*fc_.shareContext, code, error);
    Add(entry, status.code, status.detail);
}

void EntryErrors::ClearFSError(SyncFileEntry* entry, int32_t code) {
    if (entry == nullptr) entry = fc_.GetRootEntry();
    // Past this line the entry is known to carry at least this code. That is why the count can
    // drop below without first noting whether the entry had errors.
    if (entry == nullptr || !entry->HasErrorStatus(static_cast<uint32_t>(code))) return;
    if (entry->RemoveErrorStatusCode(code)) fc_.GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(code));
    // The last status gone: one erroneous entry less.
    if (entry->HasErrorStatus()) return;
    OnErrorEntriesGone(1);
    fc_.GetListener()->OnEntryStatusChanged(entry);
}

void EntryErrors::SetLockStatus(SyncFileEntry* entry, const ErrorInfo& result) {
    if (entry == nullptr) return;
    if (result.system_error == EACCES || result.system_error == 300) {
        // EACCES (13) becomes code 2 and 300 becomes code 1.
        const int32_t code = result.system_error == EACCES ? kErrorsLockPermissions : kErrorsLockBusy;
        const SyncFileEntry::ErrorStatus status =
            fc_.shareContext ? SyncFileEntry::ErrorStatus::Make(*fc_.shareContext, code, result)
                             : SyncFileEntry::ErrorStatus(code);
        Add(entry, status.code, status.detail);
        return;
    }
    // Both codes are removed before the count is touched, so an entry that carried 1 and 2 is
    // counted out once and sends one status change.
    const bool hadErrors = entry->HasErrorStatus();
    for (const int32_t code : {kErrorsLockBusy, kErrorsLockPermissions})
        if (entry->RemoveErrorStatusCode(code))
            fc_.GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(code));
    if (hadErrors && !entry->HasErrorStatus()) {
        OnErrorEntriesGone(1);
        fc_.GetListener()->OnEntryStatusChanged(entry);
    }
}

// ---- The recheck and retry tasks

void EntryErrors::CreateRecheckLockedFilesTask() {
    if (!fc_.tasks) return;
    // The interval callback holds its own reference to the settings, so it can be called for as
    // long as the task lives. It reads the value at each call and answers 600 when there are no
    // settings.
    std::shared_ptr<TransferSettings> owned = fc_.settings;
    fc_.tasks->recheckLockedFiles = std::make_unique<ScheduledTreeScanJob<RecheckLockedFilesJob>>(
        &fc_, [owned] { return owned ? owned->Get<int>(tsid::recheck_locked_files_interval) : 600; },
        "RecheckLockedFiles");
}

void EntryErrors::ScheduleRecheckLockedFiles(const char* reason) {
    if (fc_.tasks && fc_.tasks->recheckLockedFiles) fc_.tasks->recheckLockedFiles->Schedule(reason);
}

void EntryErrors::ScheduleFixFSErrors(const char* reason, bool now) {
    if (!fc_.tasks || !fc_.tasks->fixFSErrors) return;
    ScheduledTask* task = fc_.tasks->fixFSErrors->GetTask().get();
    // Forcing goes through the controller, while the other way leaves the time of the run to the
    // task's own schedule.
    if (now) fc_.ForceRunTask(task, reason);
    else task->Schedule(reason);
}

// Looks for any entry under the folder with a disk operation pending, using a stack of its own so
// that a deep tree doesn't deepen the call stack. The folder's own flag isn't looked at.
void EntryErrors::RetryStepsBelow(const SyncFileEntry& folder, const char* reason) {
    std::vector<const SyncFileEntry*> walk{&folder};
    while (!walk.empty()) {
        const SyncFileEntry* e = walk.back();
        walk.pop_back();
        const FileEntryArray* children = e->GetChildrenArray();
        if (children == nullptr) continue;
        for (auto it = children->begin(); !it.IsEnd(); ++it) {
            if ((*it)->HasFlag(SyncFileEntry::pendingDiskOperation)) {
                // One find is enough: the forced run starts a scan for pending operations, so the
                // rest of the walk would add nothing.
                ScheduleFixFSErrors(reason, true);
                return;
            }
            walk.push_back(*it);
        }
    }
}

void EntryErrors::NoteFailedStep(const PathVectorT<std::string>& path, int32_t kind) {
    // Checked before the insert, so the map never holds more than kMaxFailedStepNotes paths. A
    // second note for the same path replaces the first kind.
    if (failedStepFound_.size() >= kMaxFailedStepNotes) failedStepFound_.clear();
    failedStepFound_[path] = kind;
}

void EntryErrors::ForgetFailedStep(const PathVectorT<std::string>& path) {
    if (!failedStepFound_.empty()) failedStepFound_.erase(path);
}

int32_t EntryErrors::FoundAtFailedStep(const PathVectorT<std::string>& path) const {
    const auto found = failedStepFound_.find(path);
    // The -1 keeps "no note" apart from a noted FT_NONE, which says the path was found empty.
    return found != failedStepFound_.end() ? found->second : -1;
}

void EntryErrors::RunFixFSErrors() {
    if (!fc_.tasks) return;
    if (fc_.GetFolderError(false) != 0) {
        // The held run has two ways back: this schedule, and RunFixHeldByBlock through the flag,
        // whichever comes first.
        if (fc_.tasks->fixFSErrors) fc_.tasks->fixFSErrors->GetTask()->Schedule("retry later");
        fixHeldByBlock_ = true;
        return;
    }
    // This run goes ahead, so nothing is owed to the folder working again any more.
    fixHeldByBlock_ = false;
    if (fc_.tasks->fixFSErrorsScan) fc_.tasks->fixFSErrorsScan->Schedule("OnFixFSErrors");
}

void EntryErrors::RunFixHeldByBlock() {
    // The flag is read and cleared in one step before the task is forced. A second call does
    // nothing, and a run that finds the folder blocked again can set it anew.
    if (!std::exchange(fixHeldByBlock_, false)) return;
    ScheduleFixFSErrors("folder works again", true);
}

void EntryErrors::RunFixHeldByRoom() {
    // Cleared first here as well, so a step that again finds no room during the forced retry can
    // call HoldFixForRoom and keep its claim.
    if (!std::exchange(fixHeldByRoom_, false)) return;
    ScheduleFixFSErrors("room on the folder's volume again", true);
}

// ---- Invalidated files

void EntryErrors::AddInvalidatedCount(int32_t delta, bool notify) {
    // Summed in 64 bits so that a negative delta can't wrap the unsigned count. With a count of 2
    // and a delta of -5, next is -3 and the count becomes 0, while the listener still gets the
    // delta of -5.
    const int64_t next = static_cast<int64_t>(invalidatedCount_) + delta;
    invalidatedCount_ = next < 0 ? 0 : static_cast<uint32_t>(next);
    if (notify) fc_.GetListener()->OnInvalidatedCountChanged(invalidatedCount_, delta);
}

CoTask::LazyTask EntryErrors::UncheckInvalidatedFiles(CoUtil::Scheduler& scheduler) {
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: unckecking invalidated files", &name);
    // The cursor parks on names across each yield, so an entry removed
    // meanwhile is skipped rather than touched.
    EntryTreeCursor cursor;
    cursor.Start(fc_.tree ? &fc_.tree->Root() : nullptr);
    while (!cursor.AtEnd()) {
        // Asked again for each entry because the strategy can change while the walk is suspended.
        // Stopping here leaves the count as it is and sends no final notice; entries already
        // passed stay cleared.
        if (fc_.strategy && fc_.strategy->GetStrategy() == 1) {
            LogPrintMasked(LOG_FILES, "FC[%R]: abort unckecking invalidated files due to strategy change", &name);
            co_return;
        }
        SyncFileEntry* entry = cursor.Current();
        if (entry->HasFlag(SyncFileEntry::invalidated)) {
            const auto text = entry->GetAllFmt(*fc_.shareContext);
            LogPrintMasked(LOG_FILES, "FC[%R]: unhecking invalidated flag from entry %O", &name, text.get());
            entry->SetInvalidated(*fc_.shareContext, false);
            fc_.listener->OnEntryValidated(entry);
        } else if (entry->IsCreated(false) && !entry->HasFlag(SyncFileEntry::exists) &&
                   !entry->HasFlag(SyncFileEntry::ignored) && !entry->IsFileWithContent()) {
            const auto text = entry->GetAllFmt(*fc_.shareContext);
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: mark non-downloadable entry %O as existing locally to propogate local changes",
                           &name, text.get());
            // Such an entry is created but has no content to download, so no download would come
            // to mark it as existing. It is marked here, so that local changes to it can be passed
            // on.
            fc_.SetEntryExists(entry, true, 1);
        }
        // The step forward comes before the yield, so the cursor parks on the next entry and the
        // one just handled isn't visited again.
        cursor.Advance();
        // Works out beforehand whether the coming Yield will suspend, so the cost of parking is
        // paid only then. With a mask of 7, for example, a counter of 7 gives 8 & 7 = 0 and the
        // cursor parks; a counter of 4 gives 5 and it doesn't.
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) cursor.Park();
        co_await scheduler.Yield();
        // The root is fetched anew because the tree may have changed or gone while other work ran.
        if (yields) cursor.Resume(fc_.tree ? &fc_.tree->Root() : nullptr);
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: unckecked all invalidated files", &name);
    // Reached only when the whole walk finished. The count is set outright instead of being
    // lowered entry by entry, and the listener gets 0 as both count and delta.
    invalidatedCount_ = 0;
    fc_.GetListener()->OnInvalidatedCountChanged(0, 0);
    // Comes last, so the forced scan meets entries whose flags are already cleared.
    fc_.ForceNextPeriodicScan("Profile parameter change: overwrite_changes");
}
