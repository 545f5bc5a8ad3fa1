#pragma once
// The agent's tray item on the session bus: a status notifier item
// (org.kde.StatusNotifierItem on /StatusNotifierItem, owning the name
// org.kde.StatusNotifierItem-<pid>-1) whose icon shows the core's state, and
// its menu as a com.canonical.dbusmenu object on /MenuBar. The desktop's
// panel draws both; nothing here draws.
//
// The item registers with the status notifier watcher when one owns
// org.kde.StatusNotifierWatcher; without one it says so in one line and
// registers when a watcher appears, also again after a watcher left.
//
// Its input is the core controller's status (each change arrives through
// OnStatus, connected to the controller's observers) and the controller's
// notifications count (read by OnNotificationsCountChanged, connected to the
// count's observers). Its output is the menu's commands: pause and resume go
// to the controller, the rest to the shell's callbacks.
//
// Threads: everything, including construction and destruction, runs on the
// bus's loop; the controller's observers already arrive there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "desktop/DesktopBus.h"
#include "desktop/TrayIcon.h"
#include "desktop/TrayMenu.h"

class CoreController;
struct CoreStatus;

// What the shell does for the menu's items. Each runs on the loop, after the
// bus call that chose the item has been answered (it may destroy the tray
// item); an empty one makes its item do nothing.
struct TrayCommands {
    // "Open <app>" and the status lines: show the web interface.
    std::function<void()> openUI;
    // "Quit <app>": the application's quit request (the delegate's road,
    // which may still refuse).
    std::function<void()> quit;
};

struct TrayOptions {
    // The folder holding the icon theme; empty: "icons" in the program's
    // resource folder (PlatformApi::GetSyncBundle), where the build puts it.
    std::string iconThemePath;
};

class TrayItem {
public:
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";
    static constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
    static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

    // Exports both objects, asks for the item's name and then registers with
    // the watcher. Without a connection it does nothing.
    TrayItem(DesktopBus& bus, CoreController& controller, TrayCommands commands, TrayOptions options = {});
    // Drops both objects and gives the name back.
    ~TrayItem();
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    // The status input (connected to the controller's observers).
    void OnStatus(const CoreStatus& status);
    // Reads the controller's count (connected to the count's observers).
    void OnNotificationsCountChanged();

    const std::string& BusName() const { return busName_; }
    std::string IconName() const { return icon_.IconName(); }

private:
    static const sd_bus_vtable* ItemVtable();
    static const sd_bus_vtable* MenuVtable();
    // Bus callbacks; userdata is the item.
    static int ItemProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                            sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int MenuProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                            sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int NoAction(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int GetLayout(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int GetGroupProperties(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int GetProperty(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int Event(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int EventGroup(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int AboutToShow(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int AboutToShowGroup(sd_bus_message* call, void* userdata, sd_bus_error* error);

    // Registration with the watcher.
    void OnNameReply(sd_bus_message* reply, const sd_bus_error* error);
    void CheckWatcher();
    void OnWatcherOwnerChanged(sd_bus_message* signal);
    void Register();

    // The menu.
    bool KnownId(int32_t id) const { return id == 0 || menu_->Find(id) != nullptr; }
    // False for an unknown id.
    bool HandleEvent(int32_t id, const char* eventId);
    // Whether the root's refresh changed anything.
    bool PrepareMenu();
    void Run(TrayAction action);
    int AppendNode(sd_bus_message* m, int32_t id, int32_t depth, const std::vector<std::string>& names) const;
    int AppendProperties(sd_bus_message* m, int32_t id, const std::vector<std::string>& names) const;
    void EmitPropertiesUpdated(const std::vector<int32_t>& ids);

    // The icon.
    void Publish(const std::string& iconBefore);
    void Emit(const char* member);
    std::string StatusText() const { return enabled_ ? "Active" : "Passive"; }

    DesktopBus& bus_;
    CoreController& controller_;
    TrayCommands commands_;
    std::string busName_;
    std::string themePath_;
    TrayIcon icon_;
    std::unique_ptr<CoreStatus> status_;
    std::unique_ptr<TrayMenu> menu_;
    // False while the core shuts down: nothing may be chosen then.
    bool enabled_ = true;
    bool menuOpen_ = false;
    bool nameOwned_ = false;
    uint32_t revision_ = 1;
    BusSlot itemObject_;
    BusSlot menuObject_;
    BusSlot watcherMatch_;
    boost::signals2::scoped_connection statusConnection_;
    boost::signals2::scoped_connection countConnection_;
    // Replies and posted actions that arrive after the item is gone find it no more.
    std::shared_ptr<TrayItem*> alive_;
};
