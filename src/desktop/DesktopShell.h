#pragma once
// The desktop road's shell: the session bus and the parts that live on it
// (notifications, the platform's desktop operations, the core's event
// notifications and status poller, the tray item, the folder icons and the
// question of programs holding volume files at quit), the application
// delegate (AppDelegate.h: the first window, the URL scheme, quitting), the
// answer to a second start (AgentActivation.h: the main window forward), the
// wake from sleep on the system bus, and the usage statistics' desktop
// events (the main window's start-up, file actions). The program
// entry makes it on the main thread before the core starts, serves its loop
// there while the core loop runs on its own thread, and destroys it after
// the core has gone.
//
// Threads: made, served and destroyed on the main thread; Stop from any
// thread.

#include <memory>

#include "desktop/AgentActivation.h"
#include "desktop/AppDelegate.h"
#include "desktop/AppsPreventingShutdown.h"
#include "desktop/CoreController.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/DesktopBus.h"
#include "desktop/DesktopPlatform.h"
#include "desktop/FinderExtensionLinker.h"
#include "desktop/FolderIcons.h"
#include "desktop/NotificationPresenter.h"
#include "desktop/TrayItem.h"
#include "desktop/WakeWatcher.h"

class DesktopShell {
public:
    // Connects to the user's session bus; without it (one line) only the
    // core's side runs.
    DesktopShell();
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // The shell's loop until Stop.
    void Serve() { bus_.Run(); }
    void Stop() { bus_.Stop(); }
    // After the core has gone, the loop no longer served: the exit code's
    // last word to the user. For 3 (no configuration) the configuration
    // dialog, and when the user supplied one, 4 (start again); without a
    // display the hint where the configuration goes. The code to end with.
    int Finish(int exitCode);

    DesktopBus& Bus() { return bus_; }
    CoreController& Controller() { return controller_; }

    // The loop: the tray's "Quit", through the delegate.
    void Quit() { delegate_->Quit(); }
    // The loop: the tray's "Open": the main window to the front (opened
    // first when there is none), else the web UI in the browser.
    static void OpenMainWindow();
    // The loop: the web UI in the browser.
    static void OpenWebUI();

private:
    DesktopBus bus_;
    CoreEventCenter center_;
    CoreEventNotifier notifier_;
    CoreController controller_;
    std::unique_ptr<NotificationPresenter> presenter_;
    std::unique_ptr<DesktopPlatform> platform_;
    std::unique_ptr<AppsPreventingShutdown> holders_;
    std::unique_ptr<FolderIcons> folderIcons_;
    std::unique_ptr<TrayItem> tray_;
    std::unique_ptr<AgentActivation> activation_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<WakeWatcher> wake_;
    std::unique_ptr<FinderExtensionLinker> linker_;
};
