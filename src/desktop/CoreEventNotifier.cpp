/*
 * Turns core events into CoreEventNotification values and delivers them to observers. An override
 * copies what it needs out of the core objects, mostly through Post, PostFolder or PostEntry, and
 * hands the result to CoreEventCenter::Post. The centre wraps it in a closure for the poster, and
 * the closure fires one shared signal when the loop runs it. Because only copies cross between the
 * threads, the core objects may die in between. A null object leaves its fields unset, so
 * observers have to test each optional before reading it.
 */
#include "desktop/CoreEventNotifier.h"

#include <utility>

#include "fs/SyncFileEntry.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/SyncPlatformApi.h"

// ---------------------------------------------------------------- centre (any thread)

CoreEventCenter::CoreEventCenter(Poster post) : post_(std::move(post)), signal_(std::make_shared<Signal>()) {}

CoreEventCenter::~CoreEventCenter() = default;

// One signal serves all names: each delivery calls every slot, and the slot compares the name it
// captured, so a "TrovelOnSyncPaused" notification passes silently through an observer of
// "TrovelOnSyncResumed". The match is exact and takes the full name, prefix included. Dropping the
// returned connection does not disconnect the observer; hold it in a scoped_connection when the
// observer's captures can die first.
boost::signals2::connection CoreEventCenter::Observe(const std::string& name, Observer observer) {
    return signal_->connect([name, observer = std::move(observer)](const CoreEventNotification& n) {
        if (n.name == name) observer(n);
    });
}

void CoreEventCenter::Post(CoreEventNotification notification) {
    // The loop may run the delivery after the centre is gone.
    std::weak_ptr<Signal> weak = signal_;
    post_([weak, notification = std::move(notification)] {
        // The locked pointer keeps the signal alive until all slots have returned, even if one of
        // them destroys the centre. Observers are looked up now and not at Post, so one that
        // connected in the meantime hears this notification too.
        if (const std::shared_ptr<Signal> signal = weak.lock()) (*signal)(notification);
    });
}

// ---------------------------------------------------------------- notifier (core thread, core lock)

namespace {

constexpr const char* kPrefix = "TrovelOn";
// The one setting whose change is passed on; OnSettingValueChanged compares against it.
constexpr const char* kRemoveFromAllDevices = "disable_remove_from_all_devices";

}  // namespace

// For events without data: "SyncPaused" goes out as "TrovelOnSyncPaused" with every optional
// unset.
void CoreEventNotifier::Post(const char* event) {
    CoreEventNotification n;
    n.name = std::string(kPrefix) + event;
    center_.Post(std::move(n));
}

// The caller chooses what path means: the transfer events pass a name, the folder events a path,
// and some pass nullopt because the id is enough to find the folder.
void CoreEventNotifier::PostFolder(const char* event, BaseTransfer* transfer, std::optional<std::string> path) {
    CoreEventNotification n;
    n.name = std::string(kPrefix) + event;
    if (transfer != nullptr) n.folderId = transfer->GetId();
    n.path = std::move(path);
    center_.Post(std::move(n));
}

// Entry and transfer are checked separately, so a notification can carry a path without a folder
// id, or the reverse.
void CoreEventNotifier::PostEntry(const char* event, SyncFileEntry* entry, BaseTransfer* transfer) {
    CoreEventNotification n;
    n.name = std::string(kPrefix) + event;
    if (transfer != nullptr) n.folderId = transfer->GetId();
    if (entry != nullptr) n.path = entry->GetPath();
    center_.Post(std::move(n));
}

void CoreEventNotifier::ShowMessageBox(const std::string& message, const std::string& informative) {
    // Goes straight to the platform on the calling thread, past the centre and its loop. The
    // pointers are good only while the two strings live.
    PlatformApi::ShowAlert(message.c_str(), informative.c_str());
}

void CoreEventNotifier::OnSettingsLoaded() { Post("SettingsLoaded"); }
void CoreEventNotifier::OnConfigLoaded() { Post("ConfigLoaded"); }
void CoreEventNotifier::OnSyncPaused() { Post("SyncPaused"); }
void CoreEventNotifier::OnSyncResumed() { Post("SyncResumed"); }
void CoreEventNotifier::OnShuttingDown() { Post("ShuttingDown"); }

void CoreEventNotifier::OnTransferRemoved(BaseTransfer* transfer) {
    // The null test is needed here although PostFolder has its own, since GetName runs while the
    // arguments are being built.
    PostFolder("TransferRemoved", transfer, transfer ? std::optional(transfer->GetName()) : std::nullopt);
}
void CoreEventNotifier::OnTransferPaused(BaseTransfer* transfer, bool) {
    PostFolder("TransferPaused", transfer, transfer ? std::optional(transfer->GetName()) : std::nullopt);
}
void CoreEventNotifier::OnTransferResumed(BaseTransfer* transfer, bool) {
    PostFolder("TransferResumed", transfer, transfer ? std::optional(transfer->GetName()) : std::nullopt);
}
// Built by hand because PostFolder has no argument for the property number, which is passed on
// unchanged.
void CoreEventNotifier::OnTransferPropertyChanged(BaseTransfer* transfer, int property) {
    CoreEventNotification n;
    n.name = std::string(kPrefix) + "TransferPropertyChanged";
    if (transfer != nullptr) n.folderId = transfer->GetId();
    n.property = property;
    center_.Post(std::move(n));
}

// Carries the name alone, so an observer learns that some folder was created but not which one.
void CoreEventNotifier::OnSyncFolderCreated(SyncFolder*) { Post("SyncFolderCreated"); }
void CoreEventNotifier::OnSyncFolderAdded(SyncFolder* folder) {
    PostFolder("SyncFolderAdded", folder, folder ? std::optional(folder->GetPath()) : std::nullopt);
}
void CoreEventNotifier::OnSyncFolderDestroyed(SyncFolder*) { Post("SyncFolderDestroyed"); }
void CoreEventNotifier::OnSyncFolderCheckFolderPath(SyncFolder*) { Post("SyncFolderCheckFolderPath"); }
void CoreEventNotifier::OnSyncFolderPathChanged(SyncFolder* folder) {
    PostFolder("SyncFolderPathChanged", folder, folder ? std::optional(folder->GetPath()) : std::nullopt);
}
void CoreEventNotifier::OnSyncFolderVirtualFolderAdded(SyncFolder* folder) {
    PostFolder("SyncFolderVirtualFolderAdded", folder, folder ? std::optional(folder->GetPath()) : std::nullopt);
}
void CoreEventNotifier::OnSyncFolderChildrenSelectionToDownloadChanged(SyncFolder* folder) {
    PostFolder("SyncFolderChildrenSelectionToDownloadChanged", folder, std::nullopt);
}

void CoreEventNotifier::OnPeerFound(BaseTransfer*, SyncPeer*) { Post("PeerFound"); }
void CoreEventNotifier::OnPeerLost(BaseTransfer*, SyncPeer*) { Post("PeerLost"); }

void CoreEventNotifier::OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool) {
    PostEntry("FileDownloadingComplete", entry, transfer);
}
void CoreEventNotifier::OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) {
    PostEntry("LocalFileAdded", entry, transfer);
}
// A rename goes out under the added-file name; observers tell it by "from"
// and "to".
void CoreEventNotifier::OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry,
                                           BaseTransfer* transfer) {
    // Renaming a.txt to b.txt gives from = a.txt's path and to = b.txt's path, with path left
    // unset. An observer of "TrovelOnLocalFileAdded" that reads path without testing it would
    // break on a rename.
    CoreEventNotification n;
    n.name = std::string(kPrefix) + "LocalFileAdded";
    if (transfer != nullptr) n.folderId = transfer->GetId();
    if (oldEntry != nullptr) n.from = oldEntry->GetPath();
    if (newEntry != nullptr) n.to = newEntry->GetPath();
    center_.Post(std::move(n));
}
void CoreEventNotifier::OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID&) {
    PostEntry("RemoteFileRemoved", entry, transfer);
}
void CoreEventNotifier::OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) {
    PostEntry("LocalFileRemoved", entry, transfer);
}
// Only the updated entry's path is sent; the previous entry and the owner are dropped.
void CoreEventNotifier::OnRemoteFileChanged(SyncFileEntry*, SyncFileEntry* updated, BaseTransfer* transfer,
                                            const PeerID&) {
    PostEntry("RemoteFileChanged", updated, transfer);
}

void CoreEventNotifier::OnFileDownloadFailed(BaseTransfer* transfer, SyncFileEntry* entry,
                                             const std::shared_ptr<FileEntryError>&) {
    // A file that is whole on disk after all is no failure to show.
    if (entry == nullptr || entry->ExistsOnDisk(false)) return;
    CoreEventNotification n;
    n.name = "OnFileDownloadFailed";
    if (transfer != nullptr) n.folderId = transfer->GetId();
    n.path = entry->GetPath();
    center_.Post(std::move(n));
}

// Neither the old nor the new value is sent, so an observer has to read the setting itself.
// Changes to other settings end here.
void CoreEventNotifier::OnSettingValueChanged(const std::string& name, const std::string&, const std::string&) {
    if (name == kRemoveFromAllDevices) Post("SettingValueChanged");
}

void CoreEventNotifier::OnFuseMounted(SyncFolder* folder) { PostFolder("FuseMounted", folder, std::nullopt); }
void CoreEventNotifier::OnFuseUnmounted(SyncFolder* folder) { PostFolder("FuseUnmounted", folder, std::nullopt); }

void CoreEventNotifier::OnFolderStartSyncing(BaseTransfer* folder) {
    CoreEventNotification n;
    n.name = std::string(kPrefix) + "FolderStartSyncing";
    if (folder != nullptr) {
        n.folderId = folder->GetId();
        n.path = folder->GetPath();
    }
    // Set even when folder is null, so observers find the dictionary in the same place whether or
    // not it has an id and a path.
    n.dictionaryIsObject = true;
    center_.Post(std::move(n));
}
void CoreEventNotifier::OnFolderStopSyncing(BaseTransfer* folder) {
    CoreEventNotification n;
    n.name = std::string(kPrefix) + "FolderStopSyncing";
    if (folder != nullptr) {
        n.folderId = folder->GetId();
        n.path = folder->GetPath();
    }
    n.dictionaryIsObject = true;
    center_.Post(std::move(n));
}
