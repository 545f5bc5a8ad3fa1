// The order a folder downloads its missing files in: installed from the
// folder settings or forced by a file policy, held by the folder's context
// for the sync peers.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/peers/DownloadQueueSorting.h"
#include "core/status/ErrorHandler.h"
#include "core/files/controller/FolderDownloadOrder.h"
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
#include "util/print/LogPrint.h"

namespace fcsorting {

// Turns a change of either order setting, or a forced order, into a factory and hands it to Apply,
// which runs it, reports a failure and puts the result into the share context. By-time and by-name
// orders share that one slot, so the last one installed wins. Installing a by-name order also
// schedules a walk that clears the entries' cached priorities, yielding as it goes.
constexpr const char* kFilenameLabel = "filename (regex)";

const char* OnOff(const std::shared_ptr<const DownloadQueueSorting>& sorting) { return sorting ? "ON" : "OFF"; }

// Pins a value read-only; one already pinned to it stays as it is.
template <class T>
void Pin(TransferSettings& settings, uint64_t id, const T& value) {
    const TransferSettings::BaseVal* current = settings.GetEffective(id);
    // Both conditions count: an equal value that is still writable is set again, so that it
    // becomes read-only.
    if (current != nullptr && current->ro != 0 && settings.Get<T>(id) == value) return;
    settings.Set<T>(id, value, true);
}

}  // namespace fcsorting

void FolderDownloadOrder::OnSortByTime(std::optional<int> newValue, std::optional<int> oldValue) {
    // Only a real switch-off clears the slot. A change from 2 to 0 does, while none to 0 does
    // nothing and leaves a by-name order in place.
    if (oldValue.value_or(0) != 0 && newValue.value_or(0) == 0) {
        Apply([] { return std::shared_ptr<const DownloadQueueSorting>(); }, "time");
    }
    if (newValue.value_or(0) != 0) {
        const int value = *newValue;
        Apply([value] { return std::make_shared<const DownloadQueueSortingByTime>(value); }, "time");
    }
}

void FolderDownloadOrder::OnSortByFilename(const std::optional<std::string>& newValue,
                                           const std::optional<std::string>& oldValue) {
    const bool hadRule = oldValue.has_value() && !oldValue->empty();
    const bool hasRule = newValue.has_value() && !newValue->empty();
    if (hadRule && !hasRule) {
        Apply([] { return std::shared_ptr<const DownloadQueueSorting>(); }, fcsorting::kFilenameLabel);
    }
    // A changed rule replaces the old one directly, without an unsorted state in between. The
    // sorting is built inside the factory so that a throw from its constructor is caught in Apply.
    if (hasRule) {
        const std::string text = *newValue;
        Apply([text] { return std::make_shared<const DownloadQueueSortingByFilename>(text); },
              fcsorting::kFilenameLabel);
    }
}

void FolderDownloadOrder::Apply(const Factory& create, const char* label) {
    const ByteVector name = fc_.LogName();
    if (!create) {
        LogPrintMasked(LOG_FILES, "FC[%R]: createDownloadQueueSorting is null", &name);
        return;
    }
    const std::shared_ptr<ErrorHandler> reporter = fc_.errorSource.lock();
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
        // Leaves before the share context is touched, so the previous order stays in force.
        return;
    }
    std::shared_ptr<const DownloadQueueSorting>& current = fc_.shareContext->downloadQueueSorting;
    if (!current && !next) return;
    // Taken before the assignment, because current refers to the shared slot itself and would
    // already show the new order afterwards.
    const char* before = fcsorting::OnOff(current);
    current = next;
    LogPrintMasked(LOG_FILES, "FC[%R]: Download queue sorting by \"%s\" applied: %s -> %s", &name,
                   label != nullptr ? label : "", before, fcsorting::OnOff(current));
    if (current && current->GetType() == DownloadQueueSorting::kByFilename)
        ResetPriorities("ApplyDownloadQueueSorting - reset files download priority");
}

void FolderDownloadOrder::Force(std::shared_ptr<const DownloadQueueSorting> sorting, const char* label) {
    if (fc_.settings) {
        fcsorting::Pin<int>(*fc_.settings, tsid::download_priority, 0);
        fcsorting::Pin<std::string>(*fc_.settings, tsid::file_download_priority, std::string());
    }
    // Comes after the pins, so the forced order is the last one installed here. The factory only
    // hands back a pointer, and a null one clears the slot.
    Apply([forced = std::move(sorting)] { return forced; }, label);
}

void FolderDownloadOrder::ResetPriorities(const char* reason) {
    if (!fc_.database.IsLoaded()) {
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: skip reset files download priority - latest policy is just loaded", &name);
        return;
    }
    if (!fc_.tasks) return;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>>& task = fc_.tasks->resetDownloadPriority;
    // Created on first use and then kept, so later calls only schedule it again. The interval
    // callback holds its own reference to the settings and reads the value at each call.
    if (!task) {
        const std::shared_ptr<TransferSettings> layer = fc_.settings;
        task = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
            [layer] { return layer ? layer->Get<int>(tsid::tree_scan_task_interval) : 0; },
            [this](CoUtil::Scheduler& scheduler) { return ResetPrioritiesWalk(scheduler); },
            "SyncFilesController::ResetFilesTreeDownloadPriority");
    }
    task->Schedule(reason);
}

CoTask::LazyTask FolderDownloadOrder::ResetPrioritiesWalk(CoUtil::Scheduler& scheduler) {
    // The cursor parks on names across each yield, so an entry removed
    // meanwhile is skipped rather than touched.
    EntryTreeCursor cursor;
    cursor.Start(fc_.tree ? &fc_.tree->Root() : nullptr);
    while (!cursor.AtEnd()) {
        cursor.Current()->SetCachedPriority(SyncFileEntry::kNoCachedPriority);
        cursor.Advance();
        // Foretells the counter's next step, so the cursor parks only when that step hits the
        // mask. With mask 7, counter 7 gives 8 & 7 = 0 and parks, while counter 4 gives 5 and does
        // not. Advancing first means the parked position is the next entry to do.
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) cursor.Park();
        co_await scheduler.Yield();
        // The tree is looked up afresh, since it may have gone away during the wait.
        if (yields) cursor.Resume(fc_.tree ? &fc_.tree->Root() : nullptr);
    }
}
