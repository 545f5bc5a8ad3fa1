#pragma once
// The agent's side of the file-manager extension: a program of the same
// user that connects to the socket "cfport_sync" in the agent's runtime
// folder, asks for the synchronised folders and the statuses of the files it
// shows, and hands over the user's file actions. Payloads are JSON:
//
//   1-5  [paths]: download, remove here, remove from all devices, stop the
//        download, stop keeping available (the desktop logic, in order)
//   10   {token, data: [paths]}: the token's watched files become these
//   11   {token} -> {path: status} changed since the token's last 11
//   12   {token, data: [paths]}: these are watched as well
//   22   -> {folder path: flags}; none before the first list (one is built)
//   40   {token, data: folder}: the token shows that folder; 41 no longer
//   50   {token}: the token's instance ended
//
// with the keys kTokenKey and kDataKey. Notifications go to every client as
// {"name": ..., "object": kNotificationObject[, "userInfo": {kTokenKey:
// token}]}. A request that does not parse, or lacks what its id needs, is
// logged and dropped; the link goes on serving.
//
// Folder flags: 1 read-write, 2 selective sync, 4 "remove from all devices"
// disabled, 8 on-demand volume (listed under the volume's path, and only
// while it is mounted), 16 children selected for download, 32 file versions.
//
// Threads: made, served and destroyed on the loop of the bus; requests are
// answered there. Requests 11 and 22 are answered at once (the tracker's
// lock, the folder list's lock); the rest continue on the core thread in the
// order they came. The folder list is built on the core thread under the
// core lock. Work that runs after the object has gone does nothing.

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/SyncMessagePort.h"

class CoreEventCenter;
class DesktopBus;
class FinderExtensionController;

class FinderExtensionLinker final : public SyncMessagePortDelegate {
public:
    static constexpr const char* kPortSuffix = "cfport_sync";
    static constexpr const char* kTokenKey = "com.orvanti.QuorbelAgent.FeTokenKeyName";
    static constexpr const char* kDataKey = "com.orvanti.QuorbelAgent.FeDataKeyName";
    static constexpr const char* kOnSyncLoad = "com.orvanti.QuorbelAgent.FeOnSyncLoad";
    static constexpr const char* kOnSyncUnload = "com.orvanti.QuorbelAgent.FeOnSyncUnload";
    static constexpr const char* kOnSyncFoldersChanged = "com.orvanti.QuorbelAgent.FeOnSyncFoldersChanged";
    static constexpr const char* kOnSyncFilesStatusChanged = "com.orvanti.QuorbelAgent.FeOnSyncFilesStatusChanged";
    static constexpr const char* kNotificationObject = "com.orvanti.QuorbelAgent.FeNotificationObjectName";

    enum Request : int64_t {
        kDownload = 1,
        kRemove = 2,
        kRemoveFromAllDevices = 3,
        kStopDownloading = 4,
        kStopKeepSynced = 5,
        kWatchFiles = 10,
        kUpdatedStatuses = 11,
        kAddWatchedFiles = 12,
        kFolders = 22,
        kBeginObserving = 40,
        kEndObserving = 41,
        kExtensionDestroyed = 50,
    };
    enum FolderFlag : uint64_t {
        kReadWrite = 1,
        kSelectiveSync = 2,
        kRemoveFromAllDisabled = 4,
        kOnDemandVolume = 8,
        kChildrenSelected = 16,
        kFileVersions = 32,
    };

    // The socket of the user's runtime folder; without one (no
    // XDG_RUNTIME_DIR) nothing starts and one line says so.
    FinderExtensionLinker(DesktopBus& bus, CoreEventCenter& center);
    // The socket at portName; empty: none. The bus and the centre must
    // outlive the object.
    FinderExtensionLinker(DesktopBus& bus, CoreEventCenter& center, const std::string& portName);
    ~FinderExtensionLinker() override;
    FinderExtensionLinker(const FinderExtensionLinker&) = delete;
    FinderExtensionLinker& operator=(const FinderExtensionLinker&) = delete;

    // Whether the socket is published.
    bool Serving() const { return port_ != nullptr && port_->IsLocalPortValid(); }

    std::optional<std::string> OnMessageReceive(int64_t messageId, const std::string& data) override;

    // Asks the core thread for a new folder list, when the core has started.
    void UpdateListOfFolders();
    // Core lock held: the folder list's JSON; none while the core is missing
    // or shutting down.
    static std::optional<std::string> BuildFolderList();

private:
    struct Shared;

    void Start(CoreEventCenter& center, const std::string& portName);
    void Notify(const char* name);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<FinderExtensionController> tracker_;
    std::unique_ptr<SyncMessagePort> port_;
    std::vector<boost::signals2::scoped_connection> subscriptions_;
};
