// What a running folder does when one of its settings changes: each watched
// setting takes effect at once, the rest are read where they are used.

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/scan/EnableDisableFSNotificationsJob.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace fcsettings {

// Reads a setting's value only if its stored type is exactly T; the type check is what makes the
// static_cast below valid. A null pointer or another type gives an empty result, so a bool value
// asked for as int yields nullopt and the caller's value_or default applies.
template <class T>
std::optional<T> ValueOf(const TransferSettings::BaseVal* v) {
    if (v == nullptr || v->GetType() != typeid(T)) return std::nullopt;
    return static_cast<const TransferSettings::TypedVal<T>*>(v)->GetValue();
}

// Only an explicit false in the features turns lazy indexing off; with no run context or no
// features it counts as on.
bool LazyIndexingFeatureOn() {
    const std::shared_ptr<RunContext>& context = SyncMessageThread::Get().GetRunContext();
    return !context || !context->features || context->features->lazyIndexing;
}

// A missing key or a key without a secret counts as no write access.
bool GrantsReadWrite(const std::shared_ptr<FolderKey>& key) {
    return key && key->secret && key->secret->IsReadWrite();
}

// The children of every folder back in one sorted run.
void SortTreeChildren(SyncFileEntryTree* tree) {
    if (!tree) return;
    BaseAllocator& allocator = tree->GetAllocator();
    // An explicit stack takes the place of recursion, so a deeply nested tree can't exhaust the
    // call stack.
    std::vector<SyncFileEntry*> folders{&tree->Root()};
    while (!folders.empty()) {
        SyncFileEntry* folder = folders.back();
        folders.pop_back();
        FileEntryArray* children = folder->GetChildrenArray();
        if (children == nullptr) continue;
        // Merged before the loop below walks the array, so the array is not rearranged under a
        // running iteration.
        children->Merge(allocator);
        for (SyncFileEntry* child : *children)
            if (child->GetChildrenArray() != nullptr) folders.push_back(child);
    }
}

}  // namespace fcsettings

// Each case reads its values through ValueOf, so a null or differently typed value falls back to
// the default named in that case. A null old value means there is no earlier value to compare
// with, and several cases then do nothing.
void SyncFilesController::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                                           const TransferSettings::BaseVal* old) {
    using fcsettings::ValueOf;
    // Held until the function returns, so the whole reaction to a change runs under the core lock.
    CoreLockGuard lock;
    const ByteVector name = LogName();
    switch (id) {
    case tsid::overwrite_changes:
        if (tree && strategy) {
            // The mode change is queued as a message and not applied here, so the tree still has
            // its old mode when this returns.
            QueueEntryMessage(std::make_unique<ChangeOverwriteModeMessage>(this, ValueOf<int>(now).value_or(0)),
                              QueueJobParams());
        }
        break;
    case tsid::lazy_indexing: {
        if (!initialized) break;
        const bool value = ValueOf<bool>(now).value_or(true);
        // Switching off is accepted in any case, switching on only while the feature is enabled.
        if (!value || fcsettings::LazyIndexingFeatureOn()) {
            LogPrintMasked(LOG_FILES, "FC[%R]: switch lazy indexing to %d, will index all local files with empty hash",
                           &name, value ? 1 : 0);
            // Files left without a hash under lazy indexing have to be indexed once it is off;
            // switching it on needs no such pass.
            if (!value) torrents.IndexFilesWithoutHash();
        } else {
            LogPrintMasked(LOG_FILES, "FC[%R]: won't enable lazy indexing, feature disabled", &name);
        }
        break;
    }
    case tsid::download_priority:
        downloadOrder.OnSortByTime(ValueOf<int>(now), ValueOf<int>(old));
        break;
    case tsid::enable_file_system_notifications:
        if (old == nullptr) break;
        // The watch follows the setting from the core thread's next pass.
        EnableDisableFSNotificationsJob::Queue(this);
        break;
    case tsid::scanner_min_file_age:
    case tsid::scanner_max_file_age:
        // The age limits are applied by a scan, so a change only leaves a reason for the next
        // periodic one.
        if (old != nullptr && IsPeriodicScanAllowed()) {
            scans.SetPendingReason(id == tsid::scanner_min_file_age
                                       ? "Profile parameter change: scanner_min_file_age"
                                       : "Profile parameter change: scanner_max_file_age");
        }
        break;
    case tsid::fs_query_file_id: {
        const bool value = ValueOf<bool>(now).value_or(false);
        const std::shared_ptr<FSBridgeImplBase> bridge = shareContext->bridge;
        // Refreshed ahead of the exits below, so the flag is brought up to date even when no new
        // scan is needed.
        if (bridge && strategy) shareContext->tracksFileIds = watch.CanTrackFileIDs();
        if (old == nullptr || !strategy || !bridge || !bridge->SupportsFileID()) break;
        const int mode = strategy->GetFileIDTrackingMode();
        if (mode != 0 && mode != 1) break;
        // In mode 0 a rescan needs the setting to be on and either a read-write key or selective
        // sync. Mode 1 asks for one on a change in either direction, so switching the setting off
        // sets the reason in mode 1 but not in mode 0.
        if (mode == 0) {
            // The folder's own key goes first; the one in the share context is used only when the
            // controller has none.
            const bool mayTrack =
                fcsettings::GrantsReadWrite(folderKey ? folderKey : shareContext->folderKey) ||
                strategy->IsSelectiveSync();
            if (!mayTrack || !value) break;
        }
        scans.SetPendingReason("Profile parameter change: fs_query_file_id");
        break;
    }
    case tsid::merge_full_availability:
        saving.SetMergeFullAvailability(ValueOf<bool>(now).value_or(false));
        break;
    case tsid::merge_full: {
        const std::optional<int> before = ValueOf<int>(old);
        // Only leaving the value 1 needs the sort: 1 to 2 runs it, 0 to 2 does not. An empty
        // optional also differs from 1, so a missing old value ends here.
        if (before != 1) break;
        LogPrintMasked(LOG_FILES, "FC[%R]: switching merge from always full to %d, need to recalc fast merge list",
                       &name, ValueOf<int>(now).value_or(0));
        fcsettings::SortTreeChildren(tree.get());
        break;
    }
    case tsid::file_download_priority:
        downloadOrder.OnSortByFilename(ValueOf<std::string>(now), ValueOf<std::string>(old));
        break;
    case tsid::use_synctrash_folder:
        if (trashFolder) {
            const bool value = ValueOf<bool>(now).value_or(true);
            trashFolder->SetEnabled(value);
            LogPrintMasked(LOG_FILES, "FC[%R]: use sync trash folder changed %d->%d", &name,
                           ValueOf<bool>(old).value_or(true) ? 1 : 0, value ? 1 : 0);
        }
        break;
    case tsid::low_level_ignorelist:
        // The ignore list may not exist yet even after initialization, hence both checks. A
        // missing value clears the internals with an empty string.
        if (initialized && lists.GetIgnoreList()) lists.GetIgnoreList()->SetInternals(ValueOf<std::string>(now).value_or(std::string()));
        break;
    case tsid::create_ignorelist:
        if (initialized) lists.InitIgnoreListDefaults(ValueOf<bool>(now).value_or(true));
        break;
    default:
        break;
    }
}

// Writes the setting and nothing else; the work on the tree belongs to the overwrite_changes case
// of OnSettingChanged.
void SyncFilesController::SetOverwriteModeSetting(int mode) {
    if (!settings) return;
    // A value a policy or the storage pinned stays (the settings log it).
    settings->Set<int>(tsid::overwrite_changes, mode);
}

void SyncFilesController::ForceDownloadQueueSorting(std::shared_ptr<const DownloadQueueSorting> sorting,
                                                    const char* label) {
    downloadOrder.Force(std::move(sorting), label);
}
