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

#include "core/events/AsyncCoreListeners.h"
#include "core/settings/TransferSettings.h"
#include "logging/history/SyncEvent.h"

constexpr int32_t kSettingHistoryMaxEvents = 171;
constexpr int32_t kDefaultHistoryMaxEvents = 20000;
// Least time between two saves of a changed history by SecondsTick.
constexpr int64_t kHistorySaveIntervalSeconds = 60;

class SyncLogController final : public AsyncCoreListeners::AsyncListener, public TransferSettings::CallbackListener {
public:
    enum EventType : int32_t { kInfo = 0, kWarning = 1, kError = 2, kFileActivity = 3 };

    // Registers with the hub (as "SyncLogController") and the settings, then
    // loads "history.dat" from the storage folder. The hub may be null.
    SyncLogController(std::shared_ptr<TransferSettings> settings, AsyncCoreListeners* hub,
                      const std::string& storageFolder);
    // Unregisters, then saves the history.
    ~SyncLogController() override;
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

    // AsyncCoreListeners::AsyncListener
    void OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName, const std::string& advice) override;
    void OnTransferError(const AsyncCoreListeners::TransferInfo& folder, const ErrorInfo& error) override;
    void OnTransferCommandStarted(const AsyncCoreListeners::TransferInfo& folder, const std::string& script) override;
    void OnTransferCommandFinished(const AsyncCoreListeners::TransferInfo& folder, const std::string& script,
                                   int32_t exitCode) override;
    void OnPeerFound(const AsyncCoreListeners::TransferInfo& folder, const AsyncCoreListeners::PeerInfo& peer) override;
    void OnPeerError(const AsyncCoreListeners::TransferInfo& folder, const AsyncCoreListeners::PeerInfo& peer,
                     int64_t errorCode, bool flag) override;
    void OnFinishedSyncingWithPeer(const AsyncCoreListeners::TransferInfo& folder,
                                   const AsyncCoreListeners::PeerInfo& peer) override;
    void OnRemoteFileAdded(const AsyncCoreListeners::TransferInfo& folder, const PeerID& peer,
                           const SyncFileEntryView& entry) override;
    void OnRemoteFileRemoved(const AsyncCoreListeners::TransferInfo& folder, const PeerID& peer,
                             const SyncFileEntryView& entry) override;
    void OnRemoteFileChanged(const AsyncCoreListeners::TransferInfo& folder, const PeerID& peer,
                             const SyncFileEntryView& newEntry, const SyncFileEntryView& oldEntry) override;
    void OnLocalFileAdded(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& entry) override;
    void OnLocalFileRemoved(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& entry) override;
    void OnLocalFileChanged(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& entry) override;
    void OnLocalFileDeleted(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& entry) override;
    void OnLocalFileRenamed(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& oldEntry,
                            const SyncFileEntryView& newEntry) override;
    void OnFileDownloadingComplete(const AsyncCoreListeners::TransferInfo& folder,
                                   const SyncFileEntryView& entry) override;
    void OnFileNameChanged(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& entry) override;
    void OnFileError(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& entry, bool flag,
                     uint32_t reason) override;
    void OnFileDownloadFailed(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntryView& entry,
                              const std::string& errorText, bool flag) override;
    void OnFileSizeLimitExceeded(const AsyncCoreListeners::TransferInfo& folder,
                                 const SyncFileEntryView& entry) override;
    void OnFileInvalidModificationTime(const AsyncCoreListeners::TransferInfo& folder,
                                       const SyncFileEntryView& entry) override;

    // TransferSettings::CallbackListener
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                          const TransferSettings::BaseVal* old) override;

private:
    // Makes the record under the lock (ids come from a plain counter),
    // appends it, then trims.
    template <class... Args>
    void AddEvent(Args&&... args);
    void AddFolderEvent(const AsyncCoreListeners::TransferInfo& folder, const std::string& message, int32_t type);
    void TrimHistory();  // lock held
    std::string PeerNameLocked(const PeerID& peer, bool capitalised) const;

    mutable std::recursive_mutex lock_;
    std::deque<SyncEvent> events_;
    std::map<PeerID, std::string> peerNames_;
    std::shared_ptr<TransferSettings> settings_;
    AsyncCoreListeners* hub_ = nullptr;
    int64_t maxEvents_ = kDefaultHistoryMaxEvents;
    std::string path_;

    // Changes since start, and the count the last successful save covered.
    uint64_t changes_ = 0;
    uint64_t savedChanges_ = 0;
    std::atomic<int64_t> lastSaveSteady_{0};
    // Keeps saves in order, so an older snapshot never replaces a newer one.
    std::mutex saveLock_;
};
