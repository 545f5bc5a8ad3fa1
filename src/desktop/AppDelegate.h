#pragma once
// The desktop road's application delegate: what the shell does once the
// core's settings are known, and every quit the user asks for. The shell
// makes the notifier, the observers, the notification presenter, the tray and
// the folder icons before the core starts; this object adds the rest.
//
// Settings loaded: the version that ran last (the application default
// "APPLICATION_VERSION", "0.0.0" when none is stored) is compared with this
// program's; when this one is greater, every folder's icon is set again after
// an update from below 2.0.0.0, and this version is stored. Then, once per
// process and only with the desktop UI on and its window kinds loaded: the
// agent's application entry becomes the default handler of its URL scheme
// (the entry, then xdg-mime default, by argument vector), and unless the
// agent started minimized ("--minimized", as the autostart entry starts it)
// the main window opens.
//
// Quit: the desktop UI may hand the question to the page (the quit is then
// off). A pending restart, or no on-demand volume mounted: the core shuts
// down at once. Otherwise the programs that hold files of a mounted volume
// are asked about (AppsPreventingShutdown; a check that fails asks the user
// as well, it never lets the quit go on unasked): "Force Quit", or nobody
// holding a file any more, shuts the core down; "Keep running" cancels a
// pending restart and opens the main window.
//
// Threads: made, called and destroyed on the bus's loop; the observers run
// there. xdg-mime runs on a thread of its own (it is a script of several
// programs); the loop never waits for it, but the destructor stops a run
// still going and joins its thread, so none outlives the shell.

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/signals2/connection.hpp>

class AppsPreventingShutdown;
class CoreEventCenter;
class FolderIcons;

class AppDelegate {
public:
    // The application default that holds the version that ran last.
    static constexpr const char* kVersionKey = "APPLICATION_VERSION";

    // What the program and the desktop UI do for the delegate.
    struct Actions {
        // Asks the core to shut down; any number of times.
        std::function<void()> shutdown;
        // The desktop UI's answer: true lets the quit go on; false when the
        // page was asked instead.
        std::function<bool()> mayQuit;
        // Shows the main window (the web UI's page in the browser).
        std::function<void()> showMainWindow;
        // The desktop UI is on and has read its window kinds.
        std::function<bool()> desktopUIReady;
    };
    struct Tools {
        std::string xdgMime = "/usr/bin/xdg-mime";
    };

    // holders must outlive the object; icons may be null (no desktop
    // session: no icons to refresh). Observes "TrovelOnSettingsLoaded".
    AppDelegate(CoreEventCenter& center, AppsPreventingShutdown& holders, FolderIcons* icons, Actions actions,
                Tools tools);
    AppDelegate(CoreEventCenter& center, AppsPreventingShutdown& holders, FolderIcons* icons, Actions actions);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void OnSettingsLoaded();
    void Quit();

private:
    void OnUpdatedFrom(const std::string& previous);
    void RegisterUrlScheme();
    void OnKeepRunning();
    // abortMutex_ held: asks a run still going to stop.
    void StopRunLocked();

    AppsPreventingShutdown& holders_;
    FolderIcons* icons_;
    Actions actions_;
    Tools tools_;
    bool interfaceStarted_ = false;
    boost::signals2::scoped_connection settingsLoaded_;
    std::thread xdgMimeRun_;
    // The run's abort descriptor while it runs (RunProcess's onStarted to
    // onFinished); -1 otherwise.
    std::mutex abortMutex_;
    int abortFd_ = -1;
    // The destructor has begun: a run that starts now is stopped at once.
    bool stopping_ = false;
};
