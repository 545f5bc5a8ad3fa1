// The order a folder downloads its missing files in: installed from the
// folder settings or forced by a file policy, held by the folder's context
// for the sync peers.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/files/db/PreviousJobRunContext.h"
#include "core/transfer/BaseTransfer.h"
#include "core/peers/DownloadQueueSorting.h"
#include "core/status/ErrorHandler.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"

namespace fcsorting {

constexpr const char* kFilenameLabel = "filename (regex)";

// A null pointer is how the absence of a rule is represented throughout, so it reads as OFF.
const char* OnOff(const std::shared_ptr<const DownloadQueueSorting>& sorting) { return sorting ? "ON" : "OFF"; }

// Pins a value read-only; one already pinned to it stays as it is.
template <class T>
void Pin(TransferSettings& settings, uint64_t id, const T& value) {
    const TransferSettings::BaseVal* current = settings.GetEffective(id);
    // Both conditions are needed: a value that matches but is still writable has to be set again
    // to become read-only.
    if (current != nullptr && current->ro != 0 && settings.Get<T>(id) == value) return;
    settings.Set<T>(id, value, true);
}

}  // namespace fcsorting

// A missing value counts as 0, which means no rule by time. Going from 2 to 0 clears the rule, 0
// to 2 installs one, and 1 to 2 replaces it in one step. From 0 to 0 nothing is applied, so a rule
// by filename already in place survives.
void SyncFilesController::OnSortDownloadByTime(std::optional<int> newValue, std::optional<int> oldValue) {
    if (oldValue.value_or(0) != 0 && newValue.value_or(0) == 0) {
        ApplyDownloadQueueSorting([] { return std::shared_ptr<const DownloadQueueSorting>(); }, "time");
    }
    if (newValue.value_or(0) != 0) {
        const int value = *newValue;
        ApplyDownloadQueueSorting([value] { return std::make_shared<const DownloadQueueSortingByTime>(value); },
                                  "time");
    }
}

// Follows the same scheme as the rule by time, with an empty or missing string as no rule. The
// current sorting is cleared only if there was a filename rule before.
void SyncFilesController::OnSortDownloadByFilename(const std::optional<std::string>& newValue,
                                                   const std::optional<std::string>& oldValue) {
    const bool hadRule = oldValue.has_value() && !oldValue->empty();
    const bool hasRule = newValue.has_value() && !newValue->empty();
    if (hadRule && !hasRule) {
        ApplyDownloadQueueSorting([] { return std::shared_ptr<const DownloadQueueSorting>(); },
                                  fcsorting::kFilenameLabel);
    }
    if (hasRule) {
        // Copied so that the factory owns its text and does not depend on the caller's optional.
        const std::string text = *newValue;
        ApplyDownloadQueueSorting([text] { return std::make_shared<const DownloadQueueSortingByFilename>(text); },
                                  fcsorting::kFilenameLabel);
    }
}

// Takes a factory rather than a finished rule, so that an exception from parsing the rule is
// caught in one place. On success the new rule, or null for none, replaces the one in the share
// context.
void SyncFilesController::ApplyDownloadQueueSorting(const DownloadQueueSortingFactory& create, const char* label) {
    const ByteVector name = LogName();
    if (!create) {
        LogPrintMasked(LOG_FILES, "FC[%R]: createDownloadQueueSorting is null", &name);
        return;
    }
    const std::shared_ptr<ErrorHandler> reporter = errorSource.lock();
    // A rule that was bad before no longer counts.
    if (reporter) reporter->ResetError(kErrorScopeJobs, SE_FILENAME_PRIORITY_ERROR);
    std::shared_ptr<const DownloadQueueSorting> next;
    try {
        next = create();
    } catch (const std::exception& error) {
        const std::string message =
            std::string("The file priority rule for this job has a wrong syntax. Please check the Job profile and "
                        "correct the syntax settings, message=") +
            error.what();
        if (reporter) {
            reporter->AddError(std::make_shared<TransferError>(kErrorScopeJobs, SE_FILENAME_PRIORITY_ERROR, message));
        } else {
            LogPrintMasked(LOG_FILES, "FC[%R]: Failed to apply download queue sorting: %s", &name, message.c_str());
        }
        // The sorting in the share context has not been touched yet, so a rule that fails to build
        // leaves the previous one in force.
        return;
    }
    std::shared_ptr<const DownloadQueueSorting>& current = shareContext->downloadQueueSorting;
    // From no rule to no rule there is nothing to change or log.
    if (!current && !next) return;
    // Read before the assignment, because current is a reference to the shared slot and would show
    // the new state afterwards.
    const char* before = fcsorting::OnOff(current);
    current = next;
    LogPrintMasked(LOG_FILES, "FC[%R]: Download queue sorting by \"%s\" applied: %s -> %s", &name,
                   label != nullptr ? label : "", before, fcsorting::OnOff(current));
    // Priorities cached on the entries stem from earlier rules, so a new filename rule needs them
    // cleared.
    if (current && current->GetType() == DownloadQueueSorting::kByFilename)
        ResetFilesTreeDownloadPriority("ApplyDownloadQueueSorting - reset files download priority");
}

void SyncFilesController::ForceDownloadQueueSorting(std::shared_ptr<const DownloadQueueSorting> sorting,
                                                    const char* label) {
    // Both settings are pinned to the values that mean no rule, 0 and the empty string, so that
    // the forced sorting does not compete with one from the settings.
    if (settings) {
        fcsorting::Pin<int>(*settings, tsid::download_priority, 0);
        fcsorting::Pin<std::string>(*settings, tsid::file_download_priority, std::string());
    }
    // The rule is already built, so this factory can't fail on syntax. A null sorting is allowed
    // and removes the current rule.
    ApplyDownloadQueueSorting([forced = std::move(sorting)] { return forced; }, label);
}

// Schedules the walk that clears cached priorities and does not run it here. Nothing happens until
// the database is loaded or when there is no task holder. The task object is created on first use
// and kept, so later calls only schedule it again.
void SyncFilesController::ResetFilesTreeDownloadPriority(const char* reason) {
    if (!database.IsLoaded()) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: skip reset files download priority - latest policy is just loaded", &name);
        return;
    }
    if (!tasks) return;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>>& task = tasks->resetDownloadPriority;
    if (!task) {
        const std::shared_ptr<TransferSettings> layer = settings;
        // The interval is read through a callback, so a changed setting can be picked up without a
        // new task. The captured shared pointer keeps the settings alive for it; without settings
        // the interval is 0.
        task = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
            [layer] { return layer ? layer->Get<int>(tsid::tree_scan_task_interval) : 0; },
            [this](CoUtil::Scheduler& scheduler) { return ResetDownloadPriorities(scheduler); },
            "SyncFilesController::ResetFilesTreeDownloadPriority");
    }
    task->Schedule(reason);
}

CoTask::LazyTask SyncFilesController::ResetDownloadPriorities(CoUtil::Scheduler& scheduler) {
    // The cursor parks on names across each yield, so an entry removed
    // meanwhile is skipped rather than touched.
    EntryTreeCursor cursor;
    cursor.Start(tree ? &tree->Root() : nullptr);
    while (!cursor.AtEnd()) {
        cursor.Current()->SetCachedPriority(SyncFileEntry::kNoCachedPriority);
        cursor.Advance();
        // Works out beforehand whether the coming yield will pause, using the scheduler's counter
        // and mask, so that parking is paid for only then. With a mask of 255, a counter of 254
        // goes on directly, while 255 gives 256, whose masked bits are zero, and the cursor parks.
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) cursor.Park();
        co_await scheduler.Yield();
        // The root is looked up again after the pause, because the tree may have gone or been
        // replaced while other work ran.
        if (yields) cursor.Resume(tree ? &tree->Root() : nullptr);
    }
}

void SyncFilesController::CreatePreviousRunContext(const AddTransferParams& params) {
    // Hashes are carried over only if the caller supplied an earlier configuration and the setting
    // asks to retain them.
    if (!params.previousRunConfig || !settings || !settings->Get<bool>(tsid::transfer_job_retain_file_hashes)) return;
    previousRunContext = std::make_shared<PreviousJobRunContext>(this, *params.previousRunConfig);
}

// Reads back what WritePreviousRunContext stored. Without a dictionary under the outer key no
// context is created; with one whose inner value is missing or of another type, the context is
// created from an empty dictionary.
void SyncFilesController::LoadPreviousRunContext(const BencodedDict& stored) {
    const BencEntity* value = stored.Get("previous_job_run_context");
    const BencodedDict* holder =
        value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
    if (holder == nullptr) return;
    const BencEntity* fc = holder->Get("fc");
    const bool usable = fc != nullptr && fc->GetType() == BENC_DICT;
    previousRunContext = std::make_shared<PreviousJobRunContext>(this, usable ? *fc : BencodedDict());
}

// Writes a key and its value into a dictionary the caller has already opened. Without a context
// not even the key is written, which the loader takes as none.
void SyncFilesController::WritePreviousRunContext(BencodeWriter& w) const {
    if (!previousRunContext) return;
    w.WriteCString("previous_job_run_context");
    w.WriteRaw("d");
    w.WriteCString("fc");
    const BencEntity& fc = previousRunContext->GetPreviousRunConfig();
    if (fc.GetType() == BENC_DICT) {
        w.WriteEntity(fc);
    } else {
        // The key is already out and must be followed by a value, so an empty dictionary stands
        // in. The whole value is then d2:fcdee.
        w.WriteRaw("de");
    }
    w.WriteRaw("e");
}

void SyncFilesController::SetPreviousRunContext(std::shared_ptr<PreviousJobRunContext> context) {
    previousRunContext = std::move(context);
}
