#pragma once
// The user-visible event history: short translated sentences made from a
// chosen subset of the core's events, kept up to `history_max_events`,
// stored in "history.dat" and paged through by the user interface.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "events/AsyncCoreListeners.h"
#include "settings/TransferSettings.h"
#include "history/SyncEvent.h"

constexpr int32_t kSettingHistoryMaxEvents = 171;
constexpr int32_t kDefaultHistoryMaxEvents = 20000;
// Least time between two saves of a changed history by SecondsTick.
constexpr int64_t kHistorySaveIntervalSeconds = 60;

class SyncLogController final : public AsyncCoreListeners::AsyncListener, public TransferSettings::CallbackListener {
public:
    enum EventType : int32_t { kInfo = 0, kWarning = 1, kError = 2, kFileActivity = 3 };

    // Registers with the hub (as "SyncLogController") and the settings, then
    // loads "history.dat" from the storage folder. The hub may be null.
    SyncLogController(std::shared_ptr<TransferSettings> settings, AsyncCoreListeners::Registry* hub,
                      const std::string& storageFolder);
    // Unregisters, then saves the history.
    ~SyncLogController();
    SyncLogController(const SyncLogController&) = delete;
    SyncLogController& operator=(const SyncLogController&) = delete;

    using EventCallback = bool (*)(const SyncEvent& event, void* context);
    // Under the lock, until the callback returns false.
    void ForEachEventNewestFirst(void* context, EventCallback callback) const;
    void ForEachEventOldestFirst(void* context, EventCallback callback) const;
    size_t GetEventCount() const;

    // The name stored for the peer, else the translation of "Remote peer"
    // (capitalised) or "remote peer".
    std::string GetPeerName(const PeerID& peer, bool capitalised) const;

    // Writes "history.dat". False (and not logged as saved) when it fails.
    bool SaveHistory();
    void LoadHistory();
    // Called once a second by the core: saves a changed history when the
    // last save lies kHistorySaveIntervalSeconds (of CachedSteadyClock) back.
    void SecondsTick();

    const std::string& GetHistoryPath() const { return path_; }

    // AsyncCoreListeners::AsyncListener (a delivery worker)
    using TransferInfo = AsyncCoreListeners::TransferInfo;
    using PeerInfo = AsyncCoreListeners::PeerInfo;
    void OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName, const std::string& advice) override;
    void OnTransferError(const TransferInfo& folder, const ErrorInfo& error) override;
    void OnTransferCommandStarted(const TransferInfo& folder, const std::string& script) override;
    void OnTransferCommandFinished(const TransferInfo& folder, const std::string& script, int exitCode) override;
    void OnPeerFound(const TransferInfo& folder, const PeerInfo& peer, const SockAddr& endpoint,
                     int transport) override;
    void OnPeerError(const TransferInfo& folder, const PeerInfo& peer, const SockAddr& endpoint, int transport,
                     uint64_t errorCode, const std::string& errorText, bool timeDifference) override;
    void OnPeerSyncFinished(const TransferInfo& folder, const PeerInfo& peer) override;
    void OnRemoteFileAdded(const TransferInfo& folder, const PeerID& peer, const SyncFileEntry& entry) override;
    void OnRemoteFileRemoved(const TransferInfo& folder, const PeerID& peer, const SyncFileEntry& entry) override;
    void OnRemoteFileChanged(const TransferInfo& folder, const PeerID& peer, const SyncFileEntry& previous,
                             const SyncFileEntry& updated) override;
    void OnLocalFileAdded(const TransferInfo& folder, const SyncFileEntry& entry) override;
    void OnLocalFileRemoved(const TransferInfo& folder, const SyncFileEntry& entry) override;
    void OnLocalFileChanged(const TransferInfo& folder, const SyncFileEntry& entry) override;
    void OnLocalFileDeleted(const TransferInfo& folder, const SyncFileEntry& entry) override;
    void OnLocalFileRenamed(const TransferInfo& folder, const SyncFileEntry& oldEntry,
                            const SyncFileEntry& newEntry) override;
    void OnFileDownloadingComplete(const TransferInfo& folder, const SyncFileEntry& entry, bool success) override;
    void OnFileNameChanged(const TransferInfo& folder, const SyncFileEntry& entry) override;
    void OnFileError(const TransferInfo& folder, const SyncFileEntry& entry, int fixed, int fileError) override;
    void OnFileDownloadFailed(const TransferInfo& folder, const SyncFileEntry& entry, int errorCode,
                              const std::string& errorText, bool flag) override;
    void OnFileSizeLimitExceeded(const TransferInfo& folder, const SyncFileEntry& entry) override;
    void OnFileInvalidModificationTime(const TransferInfo& folder, const SyncFileEntry& entry) override;
    // Core thread: folder notices make no history; failed downloads do when
    // no folder error covers them.
    bool WantsTransferIssue(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& notice,
                            int change) override;
    bool WantsFileDownloadFailure(BaseTransfer* transfer, const SyncFileEntry& entry, int errorCode,
                                  bool flag) override;

    // TransferSettings::CallbackListener
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                          const TransferSettings::BaseVal* old) override;

private:
    // Makes the record under the lock (ids come from a plain counter),
    // appends it, then trims.
    template <class... Args>
    void AddEvent(Args&&... args);
    void AddFolderEvent(const TransferInfo& folder, const std::string& message, int32_t type);
    void TrimHistory();  // lock held
    std::string PeerNameLocked(const PeerID& peer, bool capitalised) const;

    mutable std::recursive_mutex lock_;
    std::deque<SyncEvent> events_;
    std::map<PeerID, std::string> peerNames_;
    std::shared_ptr<TransferSettings> settings_;
    AsyncCoreListeners::Registry* hub_ = nullptr;
    int64_t maxEvents_ = kDefaultHistoryMaxEvents;
    std::string path_;

    // Changes since start, and the count the last successful save covered.
    uint64_t changes_ = 0;
    uint64_t savedChanges_ = 0;
    std::atomic<int64_t> lastSaveSteady_{0};
    // Keeps saves in order, so an older snapshot never replaces a newer one.
    std::mutex saveLock_;
};
