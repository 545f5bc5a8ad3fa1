#pragma once
// Gives every synchronised folder the file manager's custom icon of its
// access, read-write or read-only, and keeps it current as folders are added,
// change and go. The icon is GIO metadata of the folder
// ("gio set <folder> metadata::custom-icon file://<icon>"), which GIO keeps
// in the session's metadata service (Debian's gvfs). Without that service
// nothing is set and one line says so; without a session nothing is made.
// A removed folder's icon is taken away when its notification gives an
// absolute path; the core's removal notification names the folder, and a
// name is never taken for a path of the working directory.
//
// Threads: made and destroyed on the bus's loop, where the centre delivers
// the folder notifications. Folder lookups run as operations of the core
// queue under the core lock; gio runs on the icon queue's own thread, one run
// at a time in the order asked for, so that a slow gio never holds the core
// lock. The icon queue holds its runs until the loop has heard whether the
// metadata service exists. UpdateFolder, ForceUpdateFoldersIcons, SetIcon and
// RemoveIconForPath may be called on any thread; UpdateIconForFolder needs
// the core lock. Work still queued when the object goes does nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

class BaseTransfer;
class CoreEventCenter;
class CoreQueue;
class DesktopBus;

class FolderIcons {
public:
    struct Tools {
        std::string gio = "/usr/bin/gio";
        // The bus name of GIO's metadata service.
        std::string metadataService = "org.gtk.vfs.Metadata";
        // Holds the shipped icons; empty: "icons" in the program's resource folder.
        std::string iconFolder;
    };
    // The core queue operation that sets every folder's icon again.
    static constexpr const char* kUpdateAllName = "updateIconsForFolders";
    static constexpr const char* kAttribute = "metadata::custom-icon";

    // On the loop: asks the bus for the metadata service and observes the
    // centre's folder-added, property-changed and removed notifications.
    // The bus, the centre and the queue must outlive the object.
    FolderIcons(DesktopBus& bus, CoreEventCenter& center, CoreQueue& coreQueue, Tools tools);
    // With the system's gio and the shipped icons.
    FolderIcons(DesktopBus& bus, CoreEventCenter& center, CoreQueue& coreQueue);
    // Joins the icon queue after the run in progress (gio is bounded by a
    // time-out); what still waits is dropped.
    ~FolderIcons();
    FolderIcons(const FolderIcons&) = delete;
    FolderIcons& operator=(const FolderIcons&) = delete;

    // Queues a core operation that sets the icon of the folder with that key,
    // when there still is one.
    void UpdateFolder(uint64_t folderKey);
    // Queues the operation that sets every folder's icon, in the core's list
    // order; it replaces one that still waits.
    void ForceUpdateFoldersIcons();
    // Core lock held: a folder pending deletion or the service folder is
    // left alone; any other gets the icon of its secret's access.
    void UpdateIconForFolder(BaseTransfer* folder);
    // Queues gio for path: the icon file given (none removes the custom
    // icon). A path that does not exist then is skipped without a line; a
    // failed gio is logged and not retried.
    void SetIcon(const std::optional<std::string>& iconFile, const std::string& path);
    void RemoveIconForPath(const std::string& path) { SetIcon(std::nullopt, path); }

    // "RW_folder.svg" or "RO_folder.svg".
    static std::string IconNameForFolder(bool readWrite);
    // The shipped icon file of that access.
    std::string IconPathForFolder(bool readWrite) const;
    // The on-demand volume's icon: none, since a volume shows the icon of
    // the folder it is mounted on.
    static std::string GetFolderIconPath(bool readWrite);

private:
    class IconQueue;

    static void UpdateLocked(BaseTransfer* folder, const std::string& iconFolder, IconQueue& icons);
    void CheckMetadataService(DesktopBus& bus, const std::string& service);

    std::shared_ptr<IconQueue> icons_;
    CoreQueue& coreQueue_;
    std::atomic<uint64_t> nextSerial_{0};
    std::vector<boost::signals2::scoped_connection> subscriptions_;
};
