#pragma once
// The shell's side of core events. CoreEventNotifier is the one UI listener
// that turns a fixed set of core events into named notifications
// ("TrovelOn" and the event's name) carrying plain copies of the event's
// data; CoreEventCenter delivers them to the shell's observers on the
// shell's loop.
//
// Threads: the notifier's overrides run on the core thread (or the UI
// listener controller's fan-out) with the core lock held; they read every
// value there, since the core objects may be gone by the time the loop runs.
// Post may be called on any thread; the poster given to the centre runs the
// delivery on the shell's loop, so observers run there, in the order the core
// raised the events. Observe and the connections it answers are safe on any
// thread (Boost.Signals2 keeps its own lock).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/signals2/signal.hpp>

#include "gui/webui/SyncUIListener.h"

// One notification. Only the keys the event carries are set.
struct CoreEventNotification {
    std::string name;
    std::optional<uint64_t> folderId;  // "folderID"
    std::optional<std::string> path;   // folder path or name, or entry path
    std::optional<std::string> from;   // a rename's previous path
    std::optional<std::string> to;     // a rename's new path
    std::optional<int32_t> property;   // "property"
    // The two folder syncing notifications carry their dictionary as the
    // notification's object rather than as its user info.
    bool dictionaryIsObject = false;
};

class CoreEventCenter {
public:
    // Runs the function on the shell's loop; may be called on any thread.
    using Poster = std::function<void(std::function<void()>)>;
    using Observer = std::function<void(const CoreEventNotification&)>;

    explicit CoreEventCenter(Poster post);
    ~CoreEventCenter();
    CoreEventCenter(const CoreEventCenter&) = delete;
    CoreEventCenter& operator=(const CoreEventCenter&) = delete;

    // The observer hears the notifications of that name.
    boost::signals2::connection Observe(const std::string& name, Observer observer);
    // Hands the notification to the loop; a delivery still waiting when the
    // centre is destroyed reaches nobody.
    void Post(CoreEventNotification notification);

private:
    using Signal = boost::signals2::signal<void(const CoreEventNotification&)>;
    Poster post_;
    std::shared_ptr<Signal> signal_;
};

class CoreEventNotifier final : public SyncUIListener {
public:
    explicit CoreEventNotifier(CoreEventCenter& center) : center_(center) {}

    // A modal message has no window here: it becomes the platform's alert
    // (a notification in a desktop session, else a log line).
    void ShowMessageBox(const std::string& message, const std::string& informative) override;

    void OnSettingsLoaded() override;
    void OnConfigLoaded() override;
    void OnSyncPaused() override;
    void OnSyncResumed() override;
    void OnShuttingDown() override;
    void OnTransferRemoved(BaseTransfer* transfer) override;
    void OnTransferPaused(BaseTransfer* transfer, bool global) override;
    void OnTransferResumed(BaseTransfer* transfer, bool global) override;
    void OnTransferPropertyChanged(BaseTransfer* transfer, int property) override;
    void OnSyncFolderCreated(SyncFolder* folder) override;
    void OnSyncFolderAdded(SyncFolder* folder) override;
    void OnSyncFolderDestroyed(SyncFolder* folder) override;
    void OnSyncFolderCheckFolderPath(SyncFolder* folder) override;
    void OnSyncFolderPathChanged(SyncFolder* folder) override;
    void OnSyncFolderVirtualFolderAdded(SyncFolder* folder) override;
    void OnSyncFolderChildrenSelectionToDownloadChanged(SyncFolder* folder) override;
    void OnPeerFound(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnPeerLost(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;
    void OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileChanged(SyncFileEntry* previous, SyncFileEntry* updated, BaseTransfer* transfer,
                             const PeerID& owner) override;
    void OnFileDownloadFailed(BaseTransfer* transfer, SyncFileEntry* entry,
                              const std::shared_ptr<FileEntryError>& error) override;
    void OnSettingValueChanged(const std::string& name, const std::string& oldValue,
                               const std::string& newValue) override;
    void OnFuseMounted(SyncFolder* folder) override;
    void OnFuseUnmounted(SyncFolder* folder) override;
    void OnFolderStartSyncing(BaseTransfer* folder) override;
    void OnFolderStopSyncing(BaseTransfer* folder) override;

private:
    void Post(const char* event);
    void PostFolder(const char* event, BaseTransfer* transfer, std::optional<std::string> path);
    void PostEntry(const char* event, SyncFileEntry* entry, BaseTransfer* transfer);

    CoreEventCenter& center_;
};
