// The folder events that become warnings (and a few errors) of the folder
// state: per-file error statuses, name conflicts, changed job files, names
// that are not Unicode, peer clocks, invalidated files, cloud throttling and
// tracker outcomes.

#include <cerrno>
#include <string>

#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "core/status/FolderState.h"
#include "events/ListenerList.h"
#include "events/SyncCoreListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferErrorKinds.h"
#include "core/status/TransferWarningConflictFileName.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "core/status/TransferWarningPeerTimeDiff.h"
#include "core/status/TransferWarningTrackerError.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"

namespace {

// Turns events about files, peers and trackers into entries of the shared entries_ list, and takes
// entries out again once their cause is gone. The usual path scans entries_ for a warning of one
// kind, reuses it if it fits, and otherwise creates one and hands it to AddErrorEntry. A warning
// the user ignored stays in the list, so that later events can be matched against the files it
// names. Per-file statuses run through a table into one template method, while invalidated files
// and tracker results have merge steps of their own.
constexpr const char* kIntakeFolderStateSource = QS_ASSERT_SOURCE("core/FolderState");
// Passed to ReportAssertFailure, these numbers tell three broken expectations apart: a second
// ignored warning about invalidated files, a second shown one, and a second ignored one met while
// the user is ignoring files. They are fixed identifiers and do not follow the layout of the code.
constexpr int kLineSecondIgnoredInvalidated = 997;
constexpr int kLineSecondShownInvalidated = 1002;
constexpr int kLineSecondIgnoredWhileIgnoring = 1091;

// Per-file statuses that are no warning of their own.
constexpr uint32_t kStatusFileNameTooLong = 8;
constexpr uint32_t kStatusCantListFolder = 12;

// A warning of the kind, else null.
TransferWarning* IntakeWarningOf(const std::shared_ptr<BaseTransferError>& entry, int32_t warningType) {
    // The type tag is tested before the static_cast because entries_ holds errors as well as
    // warnings, and only a warning may be read through warning_type. A null entry takes the same
    // exit, so the result of FindErrorById can be passed in directly.
    if (!entry || entry->type != BaseError::kWarning) return nullptr;
    auto* warning = static_cast<TransferWarning*>(entry.get());
    return warning->warning_type == warningType ? warning : nullptr;
}

// Tests the warning number first and the C++ class second. An entry with the right number but
// another class gives null, so callers skip it. The returned pointer shares ownership and keeps
// the warning alive after its removal from entries_.
template <class T>
std::shared_ptr<T> IntakeKindOf(const std::shared_ptr<BaseTransferError>& entry, int32_t warningType) {
    if (IntakeWarningOf(entry, warningType) == nullptr) return nullptr;
    return std::dynamic_pointer_cast<T>(entry);
}

// The first recorded error of the entry that holds one; empty when none.
ErrorInfo IntakeStatusDetail(const SyncFilesController& controller, const SyncFileEntry& entry) {
    // A status whose detail resolves to no error is passed over, so the result can come from the
    // second or a later status in the list.
    for (const SyncFileEntry::ErrorStatus& status : entry.GetErrorStatusList()) {
        ErrorInfo info = controller.GetErrorInfoForEntry(status.detail);
        if (info.HasError()) return info;
    }
    return ErrorInfo();
}

}  // namespace

// Works in both directions: a status that is set puts the file into the matching warning, and one
// that is no longer set takes it out. It therefore has to run after a status is cleared too, or
// the warning would go on listing the file.
void FolderState::UpdateFileEntryWarnings(SyncFileEntry* entry) {
    if (entry == nullptr || transfer_ == nullptr) return;
    const std::shared_ptr<SyncFilesController> controller = transfer_->GetFilesController();
    // Without a controller the entry's statuses cannot be read.
    if (!controller) return;
    // Handled outside the table because it becomes an error, not a warning. It also ends the call:
    // while this status is set no row runs, so the entry's other warnings are neither added nor
    // cleared.
    if (entry->HasErrorStatus(kStatusFileNameTooLong)) {
        ErrorInfo tooLong(static_cast<int32_t>(ENAMETOOLONG));
        auto fileError = std::make_shared<FileEntryError>(FileEntryErrorCode::NoError, ErrorInfo());
        fileError->SetEntry(entry, tooLong);
        // Through the merge, so that repeated reports keep one scope-8 error.
        AddError(std::make_shared<TransferErrorFileEntry>(std::move(fileError)));
        return;
    }

    using Update = void (FolderState::*)(SyncFileEntry&, int32_t, uint32_t);
    // Ties a status to the warning number to search for and to the UpdateFileWarning instance that
    // creates the matching class. The number and the template argument must name the same kind;
    // otherwise the warning created would not be found by the next search.
    struct Row {
        uint32_t status;
        int32_t warningType;
        Update update;
    };
    // In the order the statuses are handled.
    static constexpr Row kRows[] = {
        {1, kWarningFileLocked, &FolderState::UpdateFileWarning<TransferWarningFileLocked>},
        {2, kWarningFilePermissions, &FolderState::UpdateFileWarning<TransferWarningFilePermissions>},
        {3, kWarningWriteACL, &FolderState::UpdateFileWarning<TransferWarningWriteACL>},
        {4, kWarningReadACL, &FolderState::UpdateFileWarning<TransferWarningReadACL>},
        {11, kWarningReadOwnerGroupACL, &FolderState::UpdateFileWarning<TransferWarningReadOwnerGroupACL>},
        {5, kWarningSetModificationTime, &FolderState::UpdateFileWarning<TransferWarningSetModificationTime>},
        {6, kWarningInvalidFileName, &FolderState::UpdateFileWarning<TransferWarningInvalidFileName>},
        {9, kWarningUnsupportSymlink, &FolderState::UpdateFileWarning<TransferWarningUnsupportSymlink>},
        {10, kWarningInvalidModificationTime,
         &FolderState::UpdateFileWarning<TransferWarningInvalidModificationTime>},
        {0x80000001, kWarningDehydratePostponed, &FolderState::UpdateFileWarning<TransferWarningDehydratePostponed>},
        {0x80000002, kWarningExcessiveFutureModifyTime,
         &FolderState::UpdateFileWarning<TransferWarningExcessiveFutureModifyTime>},
        {13, kWarningErrorWriteFile, &FolderState::UpdateFileWarning<TransferWarningErrorWriteFile>},
        {14, kWarningErrorReadFile, &FolderState::UpdateFileWarning<TransferWarningErrorReadFile>},
        {15, kWarningErrorPlaceholder, &FolderState::UpdateFileWarning<TransferWarningErrorPlaceholder>},
        {16, kWarningUnableToMoveFileToArchive,
         &FolderState::UpdateFileWarning<TransferWarningUnableToMoveFileToArchive>},
        {17, kWarningCantDeleteArchiveFile, &FolderState::UpdateFileWarning<TransferWarningCantDeleteArchiveFile>},
        {18, kWarningCantMoveSuffix, &FolderState::UpdateFileWarning<TransferWarningCantMoveSuffix>},
        {19, kWarningCantCreateFile, &FolderState::UpdateFileWarning<TransferWarningCantCreateFile>},
        {20, kWarningInvalidSymlink, &FolderState::UpdateFileWarning<TransferWarningInvalidSymlink>},
        {21, kWarningWriteFSMeta, &FolderState::UpdateFileWarning<TransferWarningWriteFSMeta>},
        {22, kWarningFileUpdateCollision, &FolderState::UpdateFileWarning<TransferWarningFileUpdateCollision>},
        {23, kWarningSharedLockRejectedDueAccessRace,
         &FolderState::UpdateFileWarning<TransferWarningSharedLockRejectedDueAccessRace>},
        {0x80000003, kWarningMoveFailed, &FolderState::UpdateFileWarning<TransferWarningMoveFailed>},
        {kStatusCantListFolder, kWarningCantListFolder, &FolderState::UpdateFileWarning<TransferWarningCantListFolder>},
    };
    for (const Row& row : kRows) {
        // For anything but a folder the row is skipped entirely, so this kind is neither added nor
        // removed for it.
        if (row.status == kStatusCantListFolder && !entry->IsFolder()) continue;
        (this->*row.update)(*entry, row.warningType, row.status);
    }
}

// Makes one pass over the warnings of a kind that serves both cases: with the status set it only
// looks for a warning to reuse, without it the file is removed wherever it is listed. T is used
// just for creation and must derive from TransferWarningFiles.
template <class T>
void FolderState::UpdateFileWarning(SyncFileEntry& entry, int32_t warningType, uint32_t statusType) {
    // Precondition: transfer_ and its controller exist. UpdateFileEntryWarnings tests both before
    // it runs the table, so they are used here without another test.
    const std::shared_ptr<SyncFilesController> controller = transfer_->GetFilesController();
    const bool has = entry.HasErrorStatus(statusType);
    const PathVectorT<std::string> path = entry.GetPathVector();

    // The last warning of the kind; the entry leaves every one of them when
    // it lost the status.
    std::shared_ptr<TransferWarningFiles> held;
    for (auto it = entries_.begin(); it != entries_.end();) {
        std::shared_ptr<TransferWarningFiles> warning = IntakeKindOf<TransferWarningFiles>(*it, warningType);
        if (!warning) {
            ++it;
            continue;
        }
        held = warning;
        if (!has && warning->HasFile(path)) {
            warning->RemoveFile(path);
            // A warning left without content is dropped, and held is cleared with it. RemoveEntry
            // yields the position to go on from, hence the continue: a further increment would
            // step over the entry that follows.
            if (!warning->IsValid()) {
                held = nullptr;
                it = RemoveEntry(it);
                continue;
            }
        }
        ++it;
    }
    if (!has) return;

    // An ignored warning keeps the files it lists; a new file starts a shown one.
    if (!held || (held->IsIgnored() && !held->HasFile(path))) {
        // Suppose the last warning is ignored and lists a.txt. The status on a.txt goes back into
        // that ignored warning and stays quiet, while the same status on b.txt gets a new warning,
        // because the user has not dismissed b.txt.
        held = std::make_shared<T>();
        AddErrorEntry(held);
    }
    // Also reached for a file that is listed already, so the warning is handed the detail as it
    // stands now.
    held->AddFile(path, IntakeStatusDetail(*controller, entry));
}

void FolderState::AddConflictWarning(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const PathVectorT<std::string> path = entry->GetPathVector();
    std::shared_ptr<TransferWarningFiles> target;
    for (const std::shared_ptr<BaseTransferError>& x : entries_) {
        std::shared_ptr<TransferWarningFiles> warning = IntakeKindOf<TransferWarningFiles>(x, kWarningConflict);
        if (!warning) continue;
        // The first shown warning ends the search and takes the file. If an ignored warning lists
        // a.txt and no shown one exists, a conflict on a.txt returns below without a trace, while
        // one on b.txt falls through to a new warning.
        if (!warning->IsIgnored()) {
            target = std::move(warning);
            break;
        }
        // The user ignored this file's conflict already.
        if (warning->HasFile(path)) return;
    }
    if (!target) {
        target = std::make_shared<TransferWarningConflict>();
        AddErrorEntry(target);
    }
    target->AddFile(path, ErrorInfo());
}

// Collects the pairs of full path and conflicting name in a single warning. The first one of the
// kind takes the pair, ignored or not, so repeated events do not create further warnings. An empty
// name is dropped.
void FolderState::AddConflictFileName(SyncFileEntry* entry, const std::string& name) {
    if (entry == nullptr || name.empty()) return;
    for (const std::shared_ptr<BaseTransferError>& x : entries_) {
        std::shared_ptr<TransferWarningConflictFileName> warning =
            IntakeKindOf<TransferWarningConflictFileName>(x, kWarningConflictFileName);
        if (!warning) continue;
        warning->AddName(entry->GetFullPath(), name);
        return;
    }
    auto warning = std::make_shared<TransferWarningConflictFileName>();
    // Filled before it joins entries_, so it is never in the list without a name.
    warning->AddName(entry->GetFullPath(), name);
    AddErrorEntry(warning);
}

// Shared by the events that bring a path instead of a status. Nothing here removes a path again. T
// supplies both the class to create and, through kWarningType, the number to search for.
template <class T>
bool FolderState::AddToFileListWarning(const PathVectorT<std::string>& path, const ErrorInfo& error) {
    std::shared_ptr<TransferWarningFiles> target;
    for (const std::shared_ptr<BaseTransferError>& x : entries_) {
        std::shared_ptr<TransferWarningFiles> warning = IntakeKindOf<TransferWarningFiles>(x, T::kWarningType);
        // An ignored warning qualifies only if it already names the path. Ignored warnings about
        // other files are passed by, so a new file is not hidden in one of them.
        if (warning && (!warning->IsIgnored() || warning->HasFile(path))) {
            target = std::move(warning);
            break;
        }
    }
    if (!target) {
        target = std::make_shared<T>();
        AddErrorEntry(target);
    }
    // An ignored target can only have been picked because it lists the path, so false means the
    // user has dismissed this very file. A shown target yields true, even for a path it lists
    // already.
    if (target->IsIgnored()) return false;
    target->AddFile(path, error);
    return true;
}

// Counts ignored warnings as well as shown ones. Callers can thus tell a path that is new from one
// already reported, which the result of AddToFileListWarning does not reveal.
template <class T>
bool FolderState::ListsFile(const PathVectorT<std::string>& path) const {
    for (const std::shared_ptr<BaseTransferError>& x : entries_) {
        const std::shared_ptr<TransferWarningFiles> warning = IntakeKindOf<TransferWarningFiles>(x, T::kWarningType);
        if (warning && warning->HasFile(path)) return true;
    }
    return false;
}

// The result is false when the user has already ignored the warning for this file, and true
// otherwise, repeats included.
bool FolderState::AddFileModifiedWarning(const SyncFileEntry& entry) {
    return AddToFileListWarning<TransferWarningFileModified>(entry.GetPathVector());
}

void FolderState::AddInvalidUnicodeWarning(const PathVectorT<std::string>& path) {
    AddToFileListWarning<TransferWarningInvalidUnicodeInFileName>(path);
}

bool FolderState::AddNormalizedNameWarning(const PathVectorT<std::string>& path) {
    for (const std::shared_ptr<BaseTransferError>& x : entries_) {
        const std::shared_ptr<TransferWarningFiles> warning =
            IntakeKindOf<TransferWarningFiles>(x, TransferWarningNormalizedNameTaken::kWarningType);
        if (warning && warning->HasFile(path)) {
            // A listed path is added again to the warning that holds it, yet the answer is false:
            // here true is kept for a path that no warning of the kind listed before. This holds
            // for ignored warnings too.
            warning->AddFile(path, ErrorInfo());
            return false;
        }
    }
    return AddToFileListWarning<TransferWarningNormalizedNameTaken>(path);
}

// Goes through all warnings of the kind, since an ignored and a shown one can both list the path.
// Calling it for a path that is not listed changes nothing.
void FolderState::RemoveNormalizedNameWarning(const PathVectorT<std::string>& path) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        const std::shared_ptr<TransferWarningFiles> warning =
            IntakeKindOf<TransferWarningFiles>(*it, TransferWarningNormalizedNameTaken::kWarningType);
        if (!warning || !warning->HasFile(path)) {
            ++it;
            continue;
        }
        warning->RemoveFile(path);
        if (!warning->IsValid()) {
            it = RemoveEntry(it);
            continue;
        }
        // Sent just for a warning that survives with other files left; an emptied one has gone
        // through RemoveEntry instead.
        NotifyUpdated(*it);
        ++it;
    }
}

// Files a refused entry under the symlink kind or the file name kind and reports whether it was
// new. The ListsFile test comes first, so a peer offering the same path repeatedly gets true once
// and false as long as the path stays listed. The first reason is kept, as repeats never reach
// AddFile.
bool FolderState::AddRefusedPeerEntry(const PathVectorT<std::string>& path, bool link, const ErrorInfo& reason) {
    if (link) {
        if (ListsFile<TransferWarningInvalidSymlink>(path)) return false;
        AddToFileListWarning<TransferWarningInvalidSymlink>(path, reason);
    } else {
        if (ListsFile<TransferWarningInvalidFileName>(path)) return false;
        AddToFileListWarning<TransferWarningInvalidFileName>(path, reason);
    }
    return true;
}

void FolderState::UpdatePeerTimeDiffWarning(const std::shared_ptr<SyncPeer>& peer) {
    if (!peer) return;
    const PeerID id = peer->GetPeerID();
    // The peer's last error code alone decides: any other code, including none, counts as the
    // clock difference being over and clears the warning.
    const bool excessive = peer->GetLastErrorCode() == SE_MC_EXCESSIVE_TIME_DIFF;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const auto* warning = dynamic_cast<const TransferWarningPeerTimeDiff*>(IntakeWarningOf(*it, kWarningPeerTimeDiff));
        if (warning == nullptr || !(warning->peer_id == id)) continue;
        // The method returns right after this, so the loop never increments an iterator whose
        // entry has been removed. At most one warning per peer is handled in a call.
        if (!excessive) RemoveEntry(it);
        return;
    }
    if (excessive) AddErrorEntry(std::make_shared<TransferWarningPeerTimeDiff>(id));
}

// Expects at most one ignored and one shown warning, gathers both, and leaves the decision where
// the entry belongs to InvalidatedFilesUpdate. A null entry is passed on to it, not stopped here.
void FolderState::UpdateInvalidatedFile(const SyncFileEntry* entry) {
    constexpr int32_t kind = TransferWarningInvalidatedFiles::kWarningType;
    std::shared_ptr<TransferWarningInvalidatedFiles> shown;
    std::shared_ptr<TransferWarningInvalidatedFiles> ignored;
    for (const std::shared_ptr<BaseTransferError>& x : entries_) {
        std::shared_ptr<TransferWarningInvalidatedFiles> warning = IntakeKindOf<TransferWarningInvalidatedFiles>(x, kind);
        if (!warning) continue;
        if (warning->IsIgnored()) {
            if (ignored) ReportAssertFailure(kIntakeFolderStateSource, kLineSecondIgnoredInvalidated, kAssertCode);
            ignored = std::move(warning);
        } else {
            if (shown) ReportAssertFailure(kIntakeFolderStateSource, kLineSecondShownInvalidated, kAssertCode);
            shown = std::move(warning);
        }
    }

    // The order is fixed: the limit must be set before Update runs, and Finish comes last because
    // it hands back the warning to add, or null. The ignored warning is the first argument and the
    // shown one the second.
    InvalidatedFilesUpdate update(ignored, shown);
    update.SetLimit(entriesLimit_);
    update.Update(entry);
    std::shared_ptr<TransferWarningInvalidatedFiles> created = update.Finish();

    // The update may have emptied either warning. The sweep runs before the created one is added,
    // so it looks only at warnings that were in the list already.
    if ((ignored && !ignored->IsValid()) || (shown && !shown->IsValid())) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (IntakeWarningOf(*it, kind) != nullptr && !(*it)->IsValid())
                it = RemoveEntry(it);
            else
                ++it;
        }
    }
    if (created) {
        // Said once, when the folder first differs; the warning keeps the list.
        const std::string folder = transfer_ != nullptr ? GetTransferPathText(*transfer_) : std::string();
        LogPrintAlways("Folder \"%s\" is read-only here and has local changes that are not sent: %s", folder.c_str(),
                       created->GetStatusText().c_str());
        AddErrorEntry(created);
    }
}

bool FolderState::GetInvalidatedFilesTree(BencodedDict& out, uint64_t id, bool fullTree, const std::string& path,
                                          uint64_t start, uint64_t maxItems) {
    const auto warning = IntakeKindOf<TransferWarningInvalidatedFiles>(FindErrorById(id),
                                                                       TransferWarningInvalidatedFiles::kWarningType);
    // An unknown id and the id of another kind of entry end alike: the caller finds SE_NO_WARNING
    // under "error" and gets false.
    if (!warning) {
        out.InsertInt64("error", SE_NO_WARNING);
        return false;
    }
    return warning->GetTree(out, fullTree, path, start, maxItems);
}

// Moves the files under one path from the given warning to the ignored one, so part of a list can
// be dismissed while the rest stays visible. Refused for a read-write folder, and false when the
// path selects no files.
bool FolderState::IgnoreInvalidatedFiles(uint64_t id, const std::string& path) {
    constexpr int32_t kind = TransferWarningInvalidatedFiles::kWarningType;
    if (transfer_ == nullptr || transfer_->IsReadWrite()) return false;
    const std::shared_ptr<TransferWarningInvalidatedFiles> source =
        IntakeKindOf<TransferWarningInvalidatedFiles>(FindErrorById(id), kind);
    if (!source) return false;

    // Fallback for when no controller or file system bridge is available. The separator has to
    // match the one used in path, or the text would not split into the intended folders.
    char separator = '/';
    if (const std::shared_ptr<SyncFilesController> controller = transfer_->GetFilesController())
        if (const std::shared_ptr<FSBridgeImplBase> bridge = controller->GetFSBridge())
            separator = bridge->GetSeparator();
    const PathVectorT<std::string> selected(std::string_view(path), separator);

    const std::shared_ptr<FilesTree> taken = source->ExtractPath(selected);
    if (!taken || taken->GetTotalFiles() == 0) return false;

    // Evaluated after ExtractPath, since only then is it known whether anything is left. An
    // ignored source is never removed: it may become the keeper below and get the extracted tree
    // back.
    bool removeSource = !source->IsIgnored() && !source->IsValid();
    std::shared_ptr<TransferWarningInvalidatedFiles> keeper;
    // One pass does two jobs and stops when both are done. With an ignored warning first and an
    // emptied shown source second, the first becomes keeper, removeSource keeps the loop going,
    // and the source is then removed. Had the source kept files, the loop would end at the keeper.
    for (auto it = entries_.begin(); it != entries_.end() && (removeSource || !keeper);) {
        if (IntakeWarningOf(*it, kind) == nullptr) {
            ++it;
            continue;
        }
        if (removeSource && it->get() == source.get()) {
            removeSource = false;
            it = RemoveEntry(it);
            continue;
        }
        if (auto warning = std::dynamic_pointer_cast<TransferWarningInvalidatedFiles>(*it);
            warning && warning->IsIgnored()) {
            if (keeper)
                ReportAssertFailure(kIntakeFolderStateSource, kLineSecondIgnoredWhileIgnoring, kAssertCode);
            keeper = std::move(warning);
        }
        ++it;
    }

    if (keeper) {
        keeper->MergeTree(taken);
    } else {
        auto ignored = std::make_shared<TransferWarningInvalidatedFiles>(taken);
        // The flag is cleared before the warning joins the list, so files the user has just
        // dismissed do not come up as a new shown warning.
        ignored->SetFlags(BaseTransferError::kShownFlag, false);
        AddErrorEntry(ignored);
    }
    return true;
}

void FolderState::ReportCloudThrottling() {
    std::shared_ptr<TransferWarningBeingThrottled> warning;
    if (const auto it = FindWarningByType(TransferWarningBeingThrottled::kWarningType); it != entries_.end())
        warning = std::dynamic_pointer_cast<TransferWarningBeingThrottled>(*it);
    if (!warning) {
        warning = std::make_shared<TransferWarningBeingThrottled>();
        AddErrorEntry(warning);
    }
    // Runs on every report, for a warning found as well as for one just created, so each
    // throttling event renews it.
    warning->Touch();
}

void FolderState::OnTrackersReset() {
    if (transfer_ == nullptr) return;
    const auto it = FindWarningByType(TransferWarningTrackerError::kWarningType);
    // A Recheck result of 0 means the warning no longer applies; the other users of Recheck read
    // it the same way.
    if (it != entries_.end() && (*it)->Recheck(*transfer_, false) == 0) RemoveEntry(it);
}

// An empty failure set stands for a tracker that works again, so it takes the tracker out of the
// warning. All trackers share one warning, and later failures are merged into it.
void FolderState::OnTrackerError(const TrackerKey& tracker, const TrackerFailures& failures) {
    if (transfer_ == nullptr) return;
    if (failures.empty()) {
        RemoveTrackerFromWarning(tracker);
        return;
    }
    const auto it = FindWarningByType(TransferWarningTrackerError::kWarningType);
    if (it == entries_.end()) {
        // Created pending: shown only once it has stood for its delay.
        AddErrorEntry(std::make_shared<TransferWarningTrackerError>(tracker, failures));
        return;
    }
    const std::shared_ptr<BaseTransferError> entry = *it;
    // The result is not used here, so a 0 does not remove the warning: the tracker is about to be
    // updated with a new failure.
    entry->Recheck(*transfer_, false);
    auto* warning = dynamic_cast<TransferWarningTrackerError*>(entry.get());
    // Listeners are told only if UpdateTracker reports a change, which keeps repeated identical
    // failures from causing a notification each time.
    if (warning != nullptr && warning->UpdateTracker(tracker, failures)) NotifyErrorUpdated(entry);
}

void FolderState::OnTrackerPeers(const TrackerKey& tracker, int peerCount) {
    if (transfer_ == nullptr) return;
    // Done before the listeners are called, so they find the warning already updated. An answer
    // with a peerCount of 0 clears the tracker too, as the count is only passed on.
    RemoveTrackerFromWarning(tracker);
    BaseTransfer* transfer = transfer_;
    ForEachListener([&](SyncCoreListener& listener) {
        listener.OnTransferGotPeersFromTracker(transfer, tracker.v4, tracker.v6, peerCount);
    });
}

void FolderState::RemoveTrackerFromWarning(const TrackerKey& tracker) {
    if (transfer_ == nullptr) return;
    const auto it = FindWarningByType(TransferWarningTrackerError::kWarningType);
    if (it == entries_.end()) return;
    const std::shared_ptr<BaseTransferError> entry = *it;
    auto* warning = dynamic_cast<TransferWarningTrackerError*>(entry.get());
    if (warning == nullptr) return;
    // Read before the removal, so that the end of the method can tell whether the removal or the
    // recheck moved the time forward.
    const int64_t before = warning->last_updated;
    warning->RemoveTracker(tracker);
    if (warning->Recheck(*transfer_, false) == 0) {
        RemoveEntry(it);
        return;
    }
    // A warning still pending has not been shown, so its changes are not announced. For an active
    // one, an unchanged time means there is nothing new to report.
    if (warning->active && warning->last_updated > before) NotifyErrorUpdated(entry);
}
