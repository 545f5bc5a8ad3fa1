#pragma once
// HistoryReporter: the core's one fan-out of history events. It keeps the
// handlers in registration order, stamps every reported event with the
// report's second and its tick within that second, and hands it to each
// handler in turn. Enabled or not is read once, at construction, from
// enable_history_reporter; a disabled reporter joins no hub and takes no
// handler, so what is reported to it reaches nobody.
//
// Threads: Report, AddHandler and RemoveHandler from any thread; one
// recursive mutex serialises the tick state and the fan-out, so handlers
// see events one at a time. A handler must not add or remove handlers from
// inside OnHistoryEvent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events/AsyncCoreListeners.h"
#include "jqv/HistoryEventHandler.h"

class JsonSerializer;
class SyncFileEntry;
class TransferSize;

class HistoryReporter final : public AsyncCoreListeners::AsyncListener,
                              public std::enable_shared_from_this<HistoryReporter> {
public:
    using TransferInfo = AsyncCoreListeners::TransferInfo;

    // hub: where the reporter registers as "HistoryReporter" when enabled
    // (null: nowhere).
    explicit HistoryReporter(AsyncCoreListeners::Registry* hub);
    // Leaves the hub; handlers must have removed themselves before.
    ~HistoryReporter();
    HistoryReporter(const HistoryReporter&) = delete;
    HistoryReporter& operator=(const HistoryReporter&) = delete;

    bool IsEnabled() const { return enabled_; }
    // False when disabled or already registered.
    bool AddHandler(HistoryEventHandler* handler);
    // False when not registered; the others keep their order.
    bool RemoveHandler(HistoryEventHandler* handler);
    size_t HandlerCount() const;

    // Restamps the event to the report's second, sets its tick and passes it
    // to every handler with the transfer id (0: agent-wide).
    void Report(const std::shared_ptr<HistoryEvent>& event, uint64_t transferId);

    // ---- Builders of folder events
    // Source, meta and transfer id of the folder.
    void ReportTransferEvent(const std::string& text, uint32_t kind, int32_t type, uint64_t code,
                             const TransferInfo& transfer, ByteVector&& data);
    // Appends "path", "name", "size", "state" (and "hash" when the entry has
    // one) to the writer's object, or to a new one when the writer is empty.
    // An empty message takes MakeFileEventText of the state and the name.
    void ReportFileEvent(const std::string& message, const std::string& state, uint32_t kind, int32_t type,
                         uint64_t code, const SyncFileEntry& entry, const TransferInfo& transfer,
                         JsonSerializer& writer);
    // As ReportFileEvent with "path" (the whole path text), "name" (its last
    // component) and "state".
    void ReportLockEvent(const std::string& message, const std::string& state, uint32_t kind, int32_t type,
                         uint64_t code, const AsyncCoreListeners::Path& path, const TransferInfo& transfer,
                         JsonSerializer& writer);
    // "total", "local" and, when the selected file count differs from the
    // local one, "queue"; type 4, code 4.
    void ReportDataTransferEvent(const TransferInfo& transfer, const TransferSize& sizes, const std::string& text,
                                 uint32_t kind);

    // ---- File issues: a raised one is an error event, a resolved one a
    // trace event; issue numbers without texts give none.
    void ReportFileError(const TransferInfo& transfer, const SyncFileEntry& entry, uint32_t issue);
    void ReportFileErrorFixed(const TransferInfo& transfer, const SyncFileEntry& entry, uint32_t issue);

    // ---- AsyncCoreListeners::AsyncListener (worker thread; the predicates
    // on the core thread). Agent-wide events have the source "App" and
    // transfer id 0, folder events the folder's name, meta and id.
    void OnConfigLoaded() override;
    void OnShuttingDown() override;
    void OnDeviceNameChanged(const std::string& name) override;
    void OnCoreError(uint64_t code, const std::string& details) override;
    void OnNetworkReloaded() override;
    // Reported later, from the core message thread.
    void OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName, const std::string& failure) override;
    void OnTransferAdded(const TransferInfo& transfer) override;
    void OnTransferRemoved(const TransferInfo& transfer) override;
    void OnTransferStateChanged(const TransferInfo& transfer, int state, uint64_t code) override;
    void OnTransferGotPeersFromTracker(const TransferInfo& transfer, const SockAddr& tracker, int transport,
                                       uint64_t peerCount) override;
    void OnTransferWarning(const TransferInfo& transfer, int change, int warningType, const std::string& text,
                           uint64_t errorCode) override;
    void OnTrackerError(const TransferInfo& transfer, int change,
                        const std::vector<AsyncCoreListeners::TrackerErrorItem>& errors) override;
    void OnTransferCommandStarted(const TransferInfo& transfer, const std::string& script) override;
    void OnTransferCommandFinished(const TransferInfo& transfer, const std::string& script, int exitCode) override;
    void OnTransferPaused(const TransferInfo& transfer, bool global) override;
    void OnTransferResumed(const TransferInfo& transfer, bool global) override;
    void OnTransferScanStarted(const TransferInfo& transfer, const TransferSize& sizes, bool initial) override;
    void OnTransferScanFinished(const TransferInfo& transfer, const TransferSize& sizes, bool initial) override;
    void OnTransferSyncStarted(const TransferInfo& transfer, const TransferSize& sizes) override;
    void OnTransferSyncFinished(const TransferInfo& transfer, const TransferSize& sizes) override;
    void OnTransferFailover(const TransferInfo& transfer) override;
    void OnPeerFound(const TransferInfo& transfer, const AsyncCoreListeners::PeerInfo& peer, const SockAddr& endpoint,
                     int transport) override;
    void OnPeerLost(const TransferInfo& transfer, const AsyncCoreListeners::PeerInfo& peer, const SockAddr& endpoint,
                    int transport) override;
    // timeDifference: the core-wide time-difference error is present.
    void OnPeerError(const TransferInfo& transfer, const AsyncCoreListeners::PeerInfo& peer, const SockAddr& endpoint,
                     int transport, uint64_t errorCode, const std::string& message, bool timeDifference) override;
    void OnRemoteFileAdded(const TransferInfo& transfer, const PeerID& peer, const SyncFileEntry& entry) override;
    void OnRemoteFileRemoved(const TransferInfo& transfer, const PeerID& peer, const SyncFileEntry& entry) override;
    void OnLocalFileAdded(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnLocalFileRemoved(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnLocalFileChanged(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnLocalFileDeleted(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnLocalFileRenamed(const TransferInfo& transfer, const SyncFileEntry& oldEntry,
                            const SyncFileEntry& newEntry) override;
    void OnLocalFileArchived(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnFileDownloadingComplete(const TransferInfo& transfer, const SyncFileEntry& entry, bool success) override;
    void OnFileNameChanged(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnFileModified(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnFileError(const TransferInfo& transfer, const SyncFileEntry& entry, int fixed, int fileError) override;
    void OnFileDownloadFailed(const TransferInfo& transfer, const SyncFileEntry& entry, int errorCode,
                              const std::string& errorText, bool flag) override;
    void OnFileSizeLimitExceeded(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnFileChangedOnReadOnly(const TransferInfo& transfer, const SyncFileEntry& entry) override;
    void OnFileSkipped(const TransferInfo& transfer, const std::string& path, const std::string& reason) override;
    void OnSharedLockRevoked(const TransferInfo& transfer, const AsyncCoreListeners::Path& path, int accessMask,
                             int shareMask, bool byTimeout) override;
    void OnSharedLockOpen(const TransferInfo& transfer, const AsyncCoreListeners::Path& path,
                          const SharedLockRecord& lock, const std::shared_ptr<SharedLockOwner>& owner) override;
    void OnSharedLockClose(const TransferInfo& transfer, const AsyncCoreListeners::Path& path) override;

    // Added errors that carry a text, tracker warnings, and a removed
    // overwrite warning.
    bool WantsTransferIssue(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& notice,
                            int change) override;
    // Only a failed piece verification.
    bool WantsFileDownloadFailure(BaseTransfer* transfer, const SyncFileEntry& entry, int errorCode,
                                  bool flag) override;

private:
    AsyncCoreListeners::Registry* hub_;
    bool enabled_;
    mutable std::recursive_mutex mutex_;
    std::vector<HistoryEventHandler*> handlers_;
    int64_t lastSecond_ = 0;
    int32_t tickCounter_ = 0;
};

// `state file "name"`; the name is not escaped.
std::string MakeFileEventText(std::string_view state, std::string_view name);
// "domain\name", or the name alone when the domain is empty.
std::string FormatLockOwner(std::string_view domain, std::string_view name);
// "(access:share)" with R, W, D for bits 0, 1, 2 of each word; 0 for none.
std::string FormatLockAccess(uint32_t access, uint32_t share);

namespace HistoryReporting {
// Hands the core its maker of the one history reporter, made right after
// the core's listener hub.
void Install();
void Uninstall();
}  // namespace HistoryReporting
