#pragma once
// The management client's ear on the core: core and folder events become
// marks of changed shares (reported by the next plain status report) or a
// request for a full report; a few go out at once: a device-name change
// repeats the hello, new agent tags go to the console as a "tags" message,
// and an archived events log is entered into the events archive.
//
// Threads: every callback arrives on the core thread under the core lock;
// Attach and Detach take the core lock. Nothing here is locked separately.

#include <functional>
#include <memory>
#include <string>

#include "events/SyncCoreListener.h"

class ManagedClient;
class TransferEventsArchiveController;

class CoreEventForwarder final : public SyncCoreListener {
public:
    // Where the marks go: the status reports' set of changed shares (by the
    // folder's key id text) and their full-report trigger.
    struct Marks {
        std::function<void(const std::string& shareId)> markShare;
        std::function<void()> requestFullStatus;
    };

    // archive may be null (no events archive: archived logs are only logged).
    CoreEventForwarder(ManagedClient& client, std::shared_ptr<TransferEventsArchiveController> archive, Marks marks);
    ~CoreEventForwarder();
    CoreEventForwarder(const CoreEventForwarder&) = delete;
    CoreEventForwarder& operator=(const CoreEventForwarder&) = delete;

    // Joins (leaves) the core's listener list and every loaded transfer's;
    // Attach is false when there is no core or it is attached already.
    bool Attach();
    void Detach();

    void OnSyncPaused() override;
    void OnSyncResumed() override;
    void OnDeviceNameChanged(const std::string& previousName, const std::string& newName) override;
    void OnAgentTagsChanged(const AgentTags& tags) override;
    void OnTransferStateChanged(BaseTransfer* transfer) override;
    void OnTransferRemoved(BaseTransfer* transfer) override;
    void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
    void OnTransferErrorAdded(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& error) override;
    void OnTransferErrorUpdated(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& error) override;
    void OnTransferErrorRemoved(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& error) override;
    void OnTransferSpeedChanged(BaseTransfer* transfer, int64_t upRate, int64_t downRate) override;
    void OnTransferStatsUpdated(BaseTransfer* transfer, uint64_t up, uint64_t down) override;
    void OnTransferStatusChanged(BaseTransfer* transfer) override;
    void OnTransferTreeHashChanged(BaseTransfer* transfer) override;
    void OnTransferSizeChanged(BaseTransfer* transfer) override;
    void OnTransferPaused(BaseTransfer* transfer, bool global) override;
    void OnTransferResumed(BaseTransfer* transfer, bool global) override;
    void OnTransferEventLogArchived(const std::string& shareId, const std::string& archivePath) override;
    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;
    void OnRemoteFileAdded(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileError(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) override;
    void OnFileErrorFixed(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) override;
    void OnTransferIndexingChanged(BaseTransfer* transfer) override;

private:
    enum class Filter { kAll, kReported };
    // kReported leaves out everything while the client has no console,
    // folders whose deletion is pending, service folders and expired jobs.
    void Mark(BaseTransfer* transfer, Filter filter);

    ManagedClient& client_;
    std::shared_ptr<TransferEventsArchiveController> archive_;
    Marks marks_;
    bool attached_ = false;
};
