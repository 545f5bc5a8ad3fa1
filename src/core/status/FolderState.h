#pragma once
// The open conditions of one folder or job (errors and warnings, in one queue
// in the order of arrival) and the reasons it is paused or stopped. Its
// transfer owns it by shared pointer; the discovery and the error reporters
// hold weak pointers to its interfaces.
//
// Threads: every member runs on the core thread with the core lock held; the
// state has no lock of its own. Listener notifications run inside the call,
// through the transfer's listener list.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/status/ErrorHandler.h"
#include "core/status/SyncDiscoveryStateListener.h"
#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"
#include "util/memory/ByteVector.h"

class BaseFileEntryError;
class BaseTransfer;
class BencodeWriter;
class BencodedDict;
class BencodedList;
class ErrorInfo;
class SyncCoreListener;
class SyncFileEntry;
class SyncPeer;
template <class T>
class PathVectorT;

class FolderState : public ErrorHandler, public SyncDiscoveryStateListener {
public:
    using Entries = std::deque<std::shared_ptr<BaseTransferError>>;

    // Why a folder is paused.
    static constexpr uint32_t kPauseGlobal = 1;
    static constexpr uint32_t kPauseUser = 2;
    static constexpr uint32_t kPauseTag = 4;
    // Why a folder is stopped.
    static constexpr uint32_t kStopGlobal = 1;
    static constexpr uint32_t kStopUser = 2;
    // The stop that a pause without merging adds: its own source, so that
    // ending the pause never ends a user's stop. Not stored; a stored pause
    // without merging brings it back.
    static constexpr uint32_t kStopPause = 4;
    // Asks IsPaused / IsStopped whether any source holds.
    static constexpr uint32_t kAnySource = ~0u;

    // A null transfer is reported; such a state then does nothing that needs
    // its transfer.
    explicit FolderState(BaseTransfer* transfer);
    // The transfer is going: what outlives it no longer reaches it.
    void ClearTransfer() { transfer_ = nullptr; }
    ~FolderState() override;
    FolderState(const FolderState&) = delete;
    FolderState& operator=(const FolderState&) = delete;

    // ---- ErrorHandler
    void AddError(const std::shared_ptr<BaseTransferError>& error) override;
    void ResetError(ErrorScope scope, SYNC_ERROR code) override;
    void ResetErrorsScope(ErrorScope scope) override;
    void RemoveErrorsIf(const ErrorPredicate& predicate) override;
    SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const override;

    // ---- SyncDiscoveryStateListener (with the intake, FolderStateIntake.cpp)
    void OnTrackersReset() override;
    void OnTrackerError(const TrackerKey& tracker, const TrackerFailures& failures) override;
    void OnTrackerPeers(const TrackerKey& tracker, int peerCount) override;

    // ---- Entry maintenance
    // Appends without comparing with the entries held.
    void AddErrorEntry(const std::shared_ptr<BaseTransferError>& entry);
    // Returns the position after the removed entry.
    Entries::iterator RemoveEntry(Entries::iterator pos);
    void NotifyErrorUpdated(const std::shared_ptr<BaseTransferError>& entry);
    // Once a second, from the transfer's tick: activates pending entries and
    // rechecks the active ones at most every recheck_errors_interval seconds.
    void OnSecondsTick();
    // A full recheck, when the files controller has become ready.
    void RecheckAllErrors();
    void SetEntriesLimit(uint64_t limit);

    // ---- Pause and stop
    // For a folder being created.
    void SetInitialSources(bool pausedGlobally, uint8_t stopSources);
    void AddPauseSources(uint32_t sources) { pauseSources_ |= sources; }
    void RemovePauseSources(uint32_t sources) { pauseSources_ &= ~sources; }
    void AddStopSources(uint32_t sources) { stopSources_ |= sources; }
    void RemoveStopSources(uint32_t sources) { stopSources_ &= ~sources; }
    bool IsPaused(uint32_t mask) const { return (pauseSources_ & mask) != 0; }
    bool IsStopped(uint32_t mask) const { return (stopSources_ & mask) != 0; }
    void SetMergeWhilePaused(bool on) { mergeWhilePaused_ = on; }
    bool GetMergeWhilePaused() const { return mergeWhilePaused_; }
    void SetUploadPaused(bool on) { uploadPaused_ = on; }
    void SetDownloadPaused(bool on) { downloadPaused_ = on; }
    // The folder's "allow_files_download" and "allow_files_upload" off.
    void SetDownloadsDisabled(bool on) { downloadsDisabled_ = on; }
    void SetUploadsDisabled(bool on) { uploadsDisabled_ = on; }
    bool CanDownload() const;
    bool CanUpload() const;
    bool HasCriticalError() const;

    // ---- Queries (front to back unless said)
    // Every entry, in the order kept.
    const Entries& GetEntries() const { return entries_; }
    // Of the most recently added visible error; empty without one.
    ErrorInfo GetErrorInfo() const;
    std::shared_ptr<BaseTransferError> GetLastShownError() const;
    Entries GetShownErrors() const;
    // Visible or not.
    Entries GetCriticalErrors() const;
    bool HasShownError() const;
    bool HasShownWarning() const;
    // Visible or not.
    bool HasErrorCode(SYNC_ERROR code) const;
    std::shared_ptr<BaseTransferError> FindShownError(ErrorScope scope, SYNC_ERROR code) const;
    Entries GetAllWarnings() const;
    bool HasWarning(int32_t warningType) const;
    // The first warning of the kind, or the end of the queue.
    Entries::iterator FindWarningByType(int32_t warningType);
    // The files the locked-files warning lists: those the recheck still finds
    // opened by other programs; the controller keeps no count of its own.
    int64_t LockedFileCount();
    // The file entry errors (scope 8), the invisible ones too when asked.
    Entries GetFileEntryErrors(bool includeHidden) const;
    // The inner error of the first file entry error with that code.
    std::shared_ptr<BaseFileEntryError> FindFileEntryError(int32_t code) const;
    bool MatchesFileEntryError(const std::shared_ptr<BaseFileEntryError>& error) const;
    // Entries whose id is 0 are reported and compared all the same.
    std::shared_ptr<BaseTransferError> FindErrorById(uint64_t id) const;

    // ---- Listings, saved record, status (FolderStateListings.cpp)
    void GetWarnings(BencodedList& out, bool includeIgnored, bool withData, uint64_t maxItems);
    void GetWarningInfo(BencodedDict& out, uint64_t id, bool withData, uint64_t maxItems);
    void GetErrors(BencodedList& out) const;
    void IgnoreWarning(uint64_t id);
    // Adds what the transfer's stored record holds; never clears a source.
    void Load(const BencodedDict& stored);
    // Writes this state's keys into the transfer's open dictionary.
    void Save(BencodeWriter& out) const;
    BencodedDict& GetStatus(BencodedDict& out) const;

    // ---- Tree hash the transfer's peer statistics last saw
    void SetTreeHash(const ByteVector& hash);
    const ByteVector& GetTreeHash() const { return treeHash_; }

    // Intake of folder events (FolderStateIntake.cpp)
    // The files controller reported a file error of the entry: its per-file
    // error statuses become the warnings of their kinds.
    void UpdateFileEntryWarnings(SyncFileEntry* entry);
    void AddConflictWarning(SyncFileEntry* entry);
    void AddConflictFileName(SyncFileEntry* entry, const std::string& name);
    // Whether the file is listed in a shown warning.
    bool AddFileModifiedWarning(const SyncFileEntry& entry);
    void AddInvalidUnicodeWarning(const PathVectorT<std::string>& path);
    // Whether the file was not listed in the warning before.
    bool AddNormalizedNameWarning(const PathVectorT<std::string>& path);
    // The refused file is gone: its user settled the clash. Without this the
    // warning would stay until the next whole scan, an hour or a day away.
    void RemoveNormalizedNameWarning(const PathVectorT<std::string>& path);
    // A peer's entry refused before it entered the tree: listed with the
    // reason in the invalid link or invalid file name warning. True when no
    // warning of the kind listed the path yet.
    bool AddRefusedPeerEntry(const PathVectorT<std::string>& path, bool link, const ErrorInfo& reason);
    // The peer's error code changed to or from an excessive time difference.
    void UpdatePeerTimeDiffWarning(const std::shared_ptr<SyncPeer>& peer);
    // The invalidation of an entry of a read-only folder changed.
    void UpdateInvalidatedFile(const SyncFileEntry* entry);
    // One page of an invalidated-files warning's tree into out; without such
    // a warning "error" is SE_NO_WARNING and the result false.
    bool GetInvalidatedFilesTree(BencodedDict& out, uint64_t id, bool fullTree, const std::string& path,
                                 uint64_t start, uint64_t maxItems);
    // Moves the files under path into the ignored warning; false when the
    // folder is read-write or nothing was selected.
    bool IgnoreInvalidatedFiles(uint64_t id, const std::string& path);
    void ReportCloudThrottling();
    void RemoveTrackerFromWarning(const TrackerKey& tracker);

private:
    // One row of the status table: the entry joins or leaves the warnings
    // of the kind.
    template <class T>
    void UpdateFileWarning(SyncFileEntry& entry, int32_t warningType, uint32_t statusType);
    // Lists the path in the shown warning of T's kind; false when an ignored
    // one lists it already.
    template <class T>
    bool AddToFileListWarning(const PathVectorT<std::string>& path, const ErrorInfo& error = ErrorInfo());
    // Whether a warning of T's kind, shown or ignored, lists the path.
    template <class T>
    bool ListsFile(const PathVectorT<std::string>& path) const;

private:
    // Logs and answers true for a report to drop while the agent shuts down
    // on cloud storage.
    bool IgnoredDuringShutdown(const BaseTransferError& entry) const;
    // Calls fn for every listener of the transfer.
    void ForEachListener(const std::function<void(SyncCoreListener&)>& fn);
    void NotifyAdded(const std::shared_ptr<BaseTransferError>& entry);
    void NotifyUpdated(const std::shared_ptr<BaseTransferError>& entry);
    void NotifyRemoved(const std::shared_ptr<BaseTransferError>& entry);
    int64_t GetRecheckInterval() const;
    // RemoveEntry by index; returns the index of the next entry.
    size_t RemoveEntryAt(size_t index);
    // Merges the ignored warnings of each consolidated kind into its first.
    void ConsolidateIgnoredWarnings();

    // CoreNow second of the last periodic recheck.
    int64_t lastRecheck_ = 0;
    BaseTransfer* transfer_;
    uint32_t pauseSources_ = 0;
    uint32_t stopSources_ = 0;
    bool mergeWhilePaused_ = false;
    bool uploadPaused_ = false;
    bool downloadPaused_ = false;
    bool downloadsDisabled_ = false;
    bool uploadsDisabled_ = false;
    Entries entries_;
    ByteVector treeHash_;
    uint64_t entriesLimit_ = BaseTransferError::kDefaultLimit;
};
