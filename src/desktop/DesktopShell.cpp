#include "desktop/DesktopShell.h"

#include "core/wndmain.h"
#include "desktop/ConfigHint.h"
#include "desktop/CoreUsageStatistics.h"
#include "gui/webui/SyncUIListener.h"
#include "net/http/HttpServer.h"
#include "util/SyncPlatformApi.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"

namespace {

CoreEventCenter::Poster PostTo(DesktopBus& bus) {
    return [&bus](std::function<void()> fn) { bus.Post(std::move(fn)); };
}

}  // namespace

DesktopShell::DesktopShell()
    : bus_(true), center_(PostTo(bus_)), notifier_(center_), controller_(center_, PostTo(bus_)) {
    InstallUsageStatisticsStartup();
    SyncUIListenerController* listeners = SyncUIListenerController::GetInstance();
    listeners->AddListener({&notifier_, "CoreEventNotifier"});
    if (!bus_.Connected()) return;
    presenter_ = std::make_unique<NotificationPresenter>(bus_);
    platform_ = std::make_unique<DesktopPlatform>(bus_, presenter_.get());
    listeners->AddListener({presenter_.get(), "NotificationPresenter"});
    holders_ = std::make_unique<AppsPreventingShutdown>(bus_);
    folderIcons_ = std::make_unique<FolderIcons>(bus_, center_, controller_.Queue());
    TrayCommands commands;
    commands.openUI = &DesktopShell::OpenWebUI;
    commands.quit = [this] { Quit(); };
    tray_ = std::make_unique<TrayItem>(bus_, controller_, std::move(commands));
}

void DesktopShell::Quit() {
    holders_->Check([](bool quit) {
        if (quit) RequestQuit();
    });
}

void DesktopShell::OpenWebUI() {
    HttpServer::Server& server = HttpServer::Server::Instance();
    if (!server.IsListening()) {
        LogPrintAlways("[UI] The web UI does not listen: nothing to open");
        return;
    }
    PlatformApi::OpenUrlInBrowser("http://" + server.ListenAddress().ToTextWithPort() + "/gui/");
}

void DesktopShell::Finish(int exitCode) {
    if (exitCode == kExitCodeShowConfigChooser) ShowConfigHint(bus_);
}

DesktopShell::~DesktopShell() {
    SyncUIListenerController* listeners = SyncUIListenerController::GetInstance();
    if (presenter_) listeners->RemoveListener(presenter_.get());
    listeners->RemoveListener(&notifier_);
    tray_.reset();
    folderIcons_.reset();
    holders_.reset();
    platform_.reset();
    presenter_.reset();
    ReleaseUsageStatistics();
    InstallUIStartup();
}
