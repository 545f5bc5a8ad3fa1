/*
 * Holds the open errors and warnings of one transfer in a queue and derives from them, together
 * with the pause and stop bits, whether files may move. Reports enter through AddError, which
 * drops equals, offers the rest to the entries held and appends what none of them takes. An entry
 * with a delay waits unannounced until the tick activates it; active ones are rechecked there and
 * may be removed. Listeners are called inside these steps and may change the queue, so loops that
 * notify work by index or take a fresh position.
 */
#include "core/status/FolderState.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "events/ListenerList.h"
#include "core/state/SettingsFile.h"
#include "events/SyncCoreListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferErrorKinds.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kFolderStateSource = QS_ASSERT_SOURCE("core/FolderState");
constexpr const char* kBaseErrorSource = QS_ASSERT_SOURCE("core/BaseError");
// The places the assertions are reported at, as support knows them.
constexpr int kNoTransferLine = 20;
constexpr int kZeroIdLine = 50;
constexpr int kDefaultRecheckInterval = 10;
constexpr ErrorScope kScopeLocation = ErrorScope{3};

// Reads the flags alone: an entry still waiting out its delay can count as visible in the queries
// below.
bool IsVisible(const BaseTransferError& entry) { return entry.flags != 0; }

// The entry as an error; null for a warning.
const TransferError* AsError(const BaseTransferError& entry) {
    return entry.type == BaseError::kError ? dynamic_cast<const TransferError*>(&entry) : nullptr;
}

const TransferErrorFileEntry* AsFileEntryError(const BaseTransferError& entry) {
    const TransferError* error = AsError(entry);
    if (error == nullptr || error->error_scope != kErrorScopeFileEntries) return nullptr;
    return dynamic_cast<const TransferErrorFileEntry*>(error);
}

// Returns a reference to a static, because the log calls take the identity's address.
const ByteVector& NoTransferIdentity() {
    static const ByteVector identity(std::string("(no transfer)"));
    return identity;
}

}  // namespace

FolderState::FolderState(BaseTransfer* transfer) : transfer_(transfer) {
    // Reported but not refused; members that need the transfer test for null on their own, which
    // also covers the time after ClearTransfer.
    if (transfer_ == nullptr) ReportAssertFailure(kFolderStateSource, kNoTransferLine, kAssertCode);
}

FolderState::~FolderState() = default;

// ---- Listeners and log

void FolderState::ForEachListener(const std::function<void(SyncCoreListener&)>& fn) {
    if (transfer_ == nullptr) return;
    ListenerList<Listener<SyncCoreListener*>>* listeners = transfer_->GetListeners();
    if (listeners == nullptr) return;
    listeners->ForEach([&fn](SyncCoreListener* listener) { fn(*listener); });
}

void FolderState::NotifyAdded(const std::shared_ptr<BaseTransferError>& entry) {
    ForEachListener([&](SyncCoreListener& l) { l.OnTransferErrorAdded(transfer_, entry); });
}

void FolderState::NotifyUpdated(const std::shared_ptr<BaseTransferError>& entry) {
    ForEachListener([&](SyncCoreListener& l) { l.OnTransferErrorUpdated(transfer_, entry); });
}

void FolderState::NotifyRemoved(const std::shared_ptr<BaseTransferError>& entry) {
    ForEachListener([&](SyncCoreListener& l) { l.OnTransferErrorRemoved(transfer_, entry); });
}

namespace {

void LogEntry(BaseTransfer* transfer, const char* format, const BaseTransferError& entry) {
    // Tested first so that the entry's text is not built for a disabled log.
    if (!IsLogMaskEnabled(LOG_GENERAL)) return;
    const ByteVector& identity = transfer != nullptr ? transfer->GetLogIdentity() : NoTransferIdentity();
    LogPrintMasked(LOG_GENERAL, format, &identity, entry.ToString().c_str());
}

}  // namespace

// Drops a report only when a shutdown is under way and the transfer's files controller has a
// bridge to cloud storage. If the transfer, controller or bridge is absent, the report is kept.
bool FolderState::IgnoredDuringShutdown(const BaseTransferError& entry) const {
    if (transfer_ == nullptr || !IsShuttingDown()) return false;
    const std::shared_ptr<SyncFilesController> controller = transfer_->GetFilesController();
    if (controller == nullptr) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = controller->GetFSBridge();
    if (bridge == nullptr || !bridge->IsCloud()) return false;
    LogEntry(transfer_, "FolderState[%R]: Error ignored during shutdown %s", entry);
    return true;
}

int64_t FolderState::GetRecheckInterval() const {
    const std::shared_ptr<TransferSettings> settings = transfer_ != nullptr ? transfer_->GetSettings() : nullptr;
    if (settings == nullptr) return kDefaultRecheckInterval;
    return settings->Get<int>(tsid::recheck_errors_interval);
}

// ---- ErrorHandler

void FolderState::AddError(const std::shared_ptr<BaseTransferError>& error) {
    if (transfer_ == nullptr || error == nullptr || !error->IsValid()) return;
    if (IgnoredDuringShutdown(*error)) return;

    if (error->type == BaseError::kError) {
        auto* plain = dynamic_cast<TransferError*>(error.get());
        // Done before the comparisons below, so a repeated report is matched with its final
        // content. The reporter's own object is changed in place.
        if (plain != nullptr && plain->error == SE_CLUSTER_VERSION_IS_OLD) {
            // The reporter's text and id do not tell the user what to do.
            const TransferError fresh(plain->error_scope, plain->error,
                                      "Changing the size of High availability group " + transfer_->GetClusterName() +
                                          " was not processed properly for this Agent. Please restart the Agent.");
            // Assigning through the base type replaces the BaseError part only and keeps the
            // object's class, so the three fields below are copied one by one.
            static_cast<BaseError&>(*plain) = static_cast<const BaseError&>(fresh);
            plain->limit = fresh.limit;
            plain->flags = fresh.flags;
            plain->description = fresh.description;
        }
    }

    // An equal entry ends the report without a notification, whether that entry is active or still
    // pending.
    for (const std::shared_ptr<BaseTransferError>& held : entries_)
        if (error->IsEqual(held)) return;

    for (size_t i = 0; i < entries_.size(); ++i) {
        const std::shared_ptr<BaseTransferError> held = entries_[i];
        // 0 means the held entry did not take the report in and the search goes on; any other
        // answer ends it. Only 1 is announced, and a pending entry stays quiet, since
        // OnSecondsTick announces it if it survives its activation.
        const int merged = held->Update(error);
        if (merged == 0) continue;
        // The held entry took the report in: it is the one listings and
        // removals will show, so listeners must hear its id.
        if (merged == 1 && held->active) NotifyAdded(held);
        return;
    }

    AddErrorEntry(error);
}

void FolderState::ResetError(ErrorScope scope, SYNC_ERROR code) {
    RemoveErrorsIf([scope, code](const TransferError* e) { return e->error_scope == scope && e->error == code; });
}

void FolderState::ResetErrorsScope(ErrorScope scope) {
    RemoveErrorsIf([scope](const TransferError* e) { return e->error_scope == scope; });
}

// Warnings are passed over whatever the predicate says, because AsError gives null for them. The
// position is taken from RemoveEntry each time, as both the erase and entries added by listeners
// invalidate iterators.
void FolderState::RemoveErrorsIf(const ErrorPredicate& predicate) {
    if (transfer_ == nullptr) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const TransferError* error = AsError(**it);
        if (error != nullptr && predicate(error))
            it = RemoveEntry(it);
        else
            ++it;
    }
}

// New entries join at the back, so the oldest visible error of the scope decides; hidden ones do
// not count.
SYNC_ERROR FolderState::GetScopeErrorCode(ErrorScope scope) const {
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) {
        const TransferError* error = AsError(*entry);
        if (error != nullptr && error->error_scope == scope && IsVisible(*error)) return error->error;
    }
    return 0;
}

// ---- Entry maintenance

void FolderState::AddErrorEntry(const std::shared_ptr<BaseTransferError>& entry) {
    // Asked again here because this method can be called directly, without AddError's tests.
    if (entry == nullptr || IgnoredDuringShutdown(*entry)) return;
    LogEntry(transfer_, "FolderState[%R]: Added %s", *entry);
    // SetEntriesLimit reaches only the entries already queued, so one that arrives later gets the
    // current limit here.
    entry->SetLimit(entriesLimit_);
    entries_.push_back(entry);
    if (entry->active) NotifyAdded(entry);
}

FolderState::Entries::iterator FolderState::RemoveEntry(Entries::iterator pos) {
    // The copy keeps the entry alive past the erase for the notification. The erase comes first,
    // so a listener reading the queue no longer finds the entry. Removing index 2 of 5 returns
    // position 2, where the entry from index 3 now stands; had listeners shrunk the queue to 1,
    // the result would be clamped to 1, its end.
    const std::shared_ptr<BaseTransferError> entry = *pos;
    const auto index = pos - entries_.begin();
    LogEntry(transfer_, "FolderState[%R]: Removed %s", *entry);
    entries_.erase(pos);
    if (entry->active) NotifyRemoved(entry);
    // A listener may have added entries, which moves every position.
    return entries_.begin() + std::min<std::ptrdiff_t>(index, static_cast<std::ptrdiff_t>(entries_.size()));
}

size_t FolderState::RemoveEntryAt(size_t index) {
    return static_cast<size_t>(RemoveEntry(entries_.begin() + static_cast<std::ptrdiff_t>(index)) - entries_.begin());
}

void FolderState::NotifyErrorUpdated(const std::shared_ptr<BaseTransferError>& entry) {
    LogEntry(transfer_, "FolderState[%R]: Updated %s", *entry);
    if (entry->active) NotifyUpdated(entry);
}

void FolderState::OnSecondsTick() {
    if (transfer_ == nullptr) return;
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    bool due = false;
    // An empty queue leaves lastRecheck_ alone, so after a quiet spell a new active entry can be
    // rechecked at the next tick. With an interval of 10 and a last recheck at 100, ticks up to
    // 109 are not due and 110 is.
    if (!entries_.empty() && now - lastRecheck_ >= GetRecheckInterval()) {
        lastRecheck_ = now;
        due = true;
    }
    // By index: a listener may add entries, which moves every iterator.
    for (size_t i = 0; i < entries_.size();) {
        const std::shared_ptr<BaseTransferError> entry = entries_[i];
        if (entry->active) {
            // Recheck answers 0 for an entry to remove and 2 for a change that listeners must hear
            // of. 1 keeps the entry silently and is assumed when no recheck is due.
            const int r = due ? entry->Recheck(*transfer_, false) : 1;
            if (r == 0) {
                // The index is not advanced past the removed place, since the next entry has moved
                // into it.
                i = RemoveEntryAt(i);
                continue;
            }
            if (r == 2) NotifyUpdated(entry);
            ++i;
            continue;
        }
        // The same clock the pending entry was stamped with.
        if (now < entry->created + entry->delay) {
            // With created = 100 and delay = 30 the entry waits through 129 and is activated at
            // 130.
            ++i;
            continue;
        }
        entry->active = true;
        // This recheck does not wait for the interval: a condition that cleared up during the
        // delay must not be announced.
        if (entry->Recheck(*transfer_, false) == 0) {
            // Never announced, so it goes without a trace.
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        NotifyAdded(entry);
        ++i;
    }
}

// Leaves lastRecheck_ as it is, so the periodic recheck keeps its own rhythm. Pending entries are
// skipped because the tick rechecks them at activation.
void FolderState::RecheckAllErrors() {
    if (transfer_ == nullptr) return;
    for (size_t i = 0; i < entries_.size();) {
        const std::shared_ptr<BaseTransferError> entry = entries_[i];
        if (!entry->active) {
            ++i;
            continue;
        }
        const int r = entry->Recheck(*transfer_, true);
        if (r == 0) {
            i = RemoveEntryAt(i);
            continue;
        }
        if (r == 2) NotifyUpdated(entry);
        ++i;
    }
}

void FolderState::SetEntriesLimit(uint64_t limit) {
    if (IsLogMaskEnabled(LOG_GENERAL)) {
        const ByteVector& identity = transfer_ != nullptr ? transfer_->GetLogIdentity() : NoTransferIdentity();
        LogPrintMasked(LOG_GENERAL, "FolderState[%R]: updated the limit of entries in errors %z -> %z", &identity,
                       entriesLimit_, limit);
    }
    entriesLimit_ = limit;
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) entry->SetLimit(limit);
}

// ---- Pause and stop

void FolderState::SetInitialSources(bool pausedGlobally, uint8_t stopSources) {
    // Bits are only added, so sources that were set earlier stay.
    if (pausedGlobally) pauseSources_ |= kPauseGlobal;
    stopSources_ |= stopSources;
}

bool FolderState::HasCriticalError() const {
    // Neither visibility nor activation is tested here, so a hidden or pending entry blocks
    // transfers too if its IsCritical answers true.
    return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->IsCritical(); });
}

bool FolderState::CanDownload() const {
    if (HasCriticalError()) return false;
    if (pauseSources_ != 0 || stopSources_ != 0) return false;
    return !downloadPaused_ && !downloadsDisabled_;
}

// Applies the same gates as CanDownload with the upload switches, apart from the one exempted
// condition. The exemption looks at the first visible location error, so a critical full-disk
// error that is hidden still blocks uploads.
bool FolderState::CanUpload() const {
    // A full disk stops downloads only.
    if (HasCriticalError() && GetScopeErrorCode(kScopeLocation) != SE_FS_NOT_ENOUGH_FREE_SPACE) return false;
    if (pauseSources_ != 0 || stopSources_ != 0) return false;
    return !uploadPaused_ && !uploadsDisabled_;
}

// ---- Queries

std::shared_ptr<BaseTransferError> FolderState::GetLastShownError() const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if ((*it)->type == BaseError::kError && IsVisible(**it)) return *it;
    return nullptr;
}

ErrorInfo FolderState::GetErrorInfo() const {
    ErrorInfo info;
    const std::shared_ptr<BaseTransferError> last = GetLastShownError();
    const TransferError* error = last != nullptr ? AsError(*last) : nullptr;
    if (error == nullptr) return info;
    info.message = error->GetDescription();
    info.code = error->error;
    return info;
}

// Returns shared pointers in a new queue, so a caller can go through it while the folder's own
// queue changes.
FolderState::Entries FolderState::GetShownErrors() const {
    Entries out;
    for (const std::shared_ptr<BaseTransferError>& entry : entries_)
        if (entry->type == BaseError::kError && IsVisible(*entry)) out.push_back(entry);
    return out;
}

FolderState::Entries FolderState::GetCriticalErrors() const {
    Entries out;
    for (const std::shared_ptr<BaseTransferError>& entry : entries_)
        if (entry->IsCritical()) out.push_back(entry);
    return out;
}

bool FolderState::HasShownError() const { return GetLastShownError() != nullptr; }

bool FolderState::HasShownWarning() const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const auto& e) { return e->type == BaseError::kWarning && IsVisible(*e); });
}

bool FolderState::HasErrorCode(SYNC_ERROR code) const {
    return std::any_of(entries_.begin(), entries_.end(), [code](const auto& e) {
        const TransferError* error = AsError(*e);
        return error != nullptr && error->error == code;
    });
}

std::shared_ptr<BaseTransferError> FolderState::FindShownError(ErrorScope scope, SYNC_ERROR code) const {
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) {
        const TransferError* error = AsError(*entry);
        if (error != nullptr && IsVisible(*error) && error->error_scope == scope && error->error == code) return entry;
    }
    return nullptr;
}

FolderState::Entries FolderState::GetAllWarnings() const {
    Entries out;
    for (const std::shared_ptr<BaseTransferError>& entry : entries_)
        if (entry->type == BaseError::kWarning) out.push_back(entry);
    return out;
}

namespace {

bool IsWarningOfType(const BaseTransferError& entry, int32_t warningType) {
    if (entry.type != BaseError::kWarning) return false;
    // A warning whose class does not derive from TransferWarning has no warning_type and matches
    // no kind.
    const auto* warning = dynamic_cast<const TransferWarning*>(&entry);
    return warning != nullptr && warning->warning_type == warningType;
}

}  // namespace

bool FolderState::HasWarning(int32_t warningType) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [warningType](const auto& e) { return IsWarningOfType(*e, warningType); });
}

int64_t FolderState::LockedFileCount() {
    const auto it = FindWarningByType(kWarningFileLocked);
    return it == entries_.end() ? 0 : static_cast<int64_t>((*it)->GetSize());
}

// The iterator is good only until the queue next changes; adding an entry invalidates it.
FolderState::Entries::iterator FolderState::FindWarningByType(int32_t warningType) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [warningType](const auto& e) { return IsWarningOfType(*e, warningType); });
}

FolderState::Entries FolderState::GetFileEntryErrors(bool includeHidden) const {
    Entries out;
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) {
        const TransferError* error = AsError(*entry);
        // Tests the scope rather than the class, so an error of this scope that is not a
        // TransferErrorFileEntry is listed as well, while the two searches below skip it.
        if (error != nullptr && error->error_scope == kErrorScopeFileEntries && (includeHidden || IsVisible(*error)))
            out.push_back(entry);
    }
    return out;
}

// Hidden entries take part too, and a file entry error without an inner error is passed over.
std::shared_ptr<BaseFileEntryError> FolderState::FindFileEntryError(int32_t code) const {
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) {
        const TransferErrorFileEntry* error = AsFileEntryError(*entry);
        if (error != nullptr && error->GetFileError() != nullptr && error->GetFileError()->GetCode() == code)
            return error->GetFileError();
    }
    return nullptr;
}

bool FolderState::MatchesFileEntryError(const std::shared_ptr<BaseFileEntryError>& fileError) const {
    return std::any_of(entries_.begin(), entries_.end(), [&fileError](const auto& e) {
        const TransferErrorFileEntry* error = AsFileEntryError(*e);
        return error != nullptr && error->GetFileError() != nullptr && error->GetFileError()->Contains(fileError);
    });
}

// The report about a zero id does not end the search, so asking for 0 returns the first such
// entry. Entries behind the match are not examined.
std::shared_ptr<BaseTransferError> FolderState::FindErrorById(uint64_t id) const {
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) {
        if (entry->id == 0) ReportAssertFailure(kBaseErrorSource, kZeroIdLine, kAssertCode);
        if (entry->id == id) return entry;
    }
    return nullptr;
}

// ---- Tree hash

void FolderState::SetTreeHash(const ByteVector& hash) {
    // GetTreeHash hands out a reference to this very member, so a caller may pass it back in; the
    // copy is then skipped.
    if (&hash != &treeHash_) treeHash_ = hash;
}
