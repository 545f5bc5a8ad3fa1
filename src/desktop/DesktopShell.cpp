/*
 * Assembles the desktop parts around one bus loop and takes them down in an order that suits their
 * links. The event centre and the controller get a poster that moves their work onto the loop.
 * Parts that need the session bus are made only when it is connected; the holders, the delegate
 * and the wake watcher are made in either case. Finish runs after the loop has ended and can turn
 * a missing configuration into a relaunch.
 */
#include "desktop/DesktopShell.h"

#include "core/discovery/NetworkState.h"
#include "core/state/config/CommandLineOptions.h"
#include "core/services/desktop/SyncDesktopLogic.h"
#include "core/agent/wndmain.h"
#include "desktop/ConfigHint.h"
#include "desktop/CoreUsageStatistics.h"
#include "desktop/UsageStatistics.h"
#include "feedback/FeedbackManager.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/linux/HostedWindows.h"
#include "gui/linux/WindowHostProtocol.h"
#include "gui/webui/SyncUIListener.h"
#include "net/http/HttpServer.h"
#include "util/SyncPlatformApi.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"

namespace {

// The help page about installing the agent, under the help center.
constexpr const char* kInstallHelpPath = "/installclient";

// The returned function keeps a reference, so the bus must outlive whoever holds it; bus_ is the
// first member and is destroyed last.
CoreEventCenter::Poster PostTo(DesktopBus& bus) {
    return [&bus](std::function<void()> fn) { bus.Post(std::move(fn)); };
}

// Core lock held, as the desktop UI calls them.
bool FeedbackIsActive() {
    // The shared pointer keeps the manager alive between the two checks.
    const std::shared_ptr<FeedbackManager> manager = FeedbackReporting::Get();
    return manager != nullptr && manager->GetActiveFeedback() != nullptr;
}
void MainWindowOpened(int64_t now) {
    UsageStatistics& statistics = GetUsageStatistics();
    // Once the start-up event has been sent a later opening changes nothing. Before that the time
    // is stored first, then the statistics are told to look at it.
    if (statistics.IsStartupSent()) return;
    statistics.Startup().wot = now;
    statistics.OnStartupTiming();
}
const DesktopUIHooks kDesktopUIHooks = [] {
    DesktopUIHooks hooks;
    hooks.activeFeedback = &FeedbackIsActive;
    hooks.mainWindowOpened = &MainWindowOpened;
    return hooks;
}();

void RecordFileAction(const char* action) { GetUsageStatistics().FileAction(action); }

}  // namespace

DesktopShell::DesktopShell()
    : bus_(true), center_(PostTo(bus_)), notifier_(center_), controller_(center_, PostTo(bus_)) {
    DesktopUI::SetHooks(&kDesktopUIHooks);
    SyncDesktopLogic::SetFileActionRecorder(&RecordFileAction);
    SyncUIListenerController* listeners = SyncUIListenerController::GetInstance();
    listeners->AddListener({&notifier_, "CoreEventNotifier"});
    // Without a connection the question about volume files cannot be
    // shown; it says so itself.
    holders_ = std::make_unique<AppsPreventingShutdown>(bus_);
    if (bus_.Connected()) {
        // Made before the platform object, which keeps a raw pointer to it.
        presenter_ = std::make_unique<NotificationPresenter>(bus_);
        platform_ = std::make_unique<DesktopPlatform>(bus_, presenter_.get());
        listeners->AddListener({presenter_.get(), "NotificationPresenter"});
        folderIcons_ = std::make_unique<FolderIcons>(bus_, center_, controller_.Queue());
    }
    AppDelegate::Actions actions;
    actions.shutdown = &RequestQuit;
    actions.mayQuit = [] { return DesktopUI::GetInstance()->OnApplicationShouldTerminate(); };
    actions.showMainWindow = [] { DesktopUI::GetInstance()->ShowMainWindow(); };
    actions.desktopUIReady = [] {
        const DesktopUI* ui = DesktopUI::GetInstance();
        return ui->IsEnabled() && ui->IsConfigLoaded();
    };
    // Takes the holders by reference and the folder icons as a raw pointer, null without a bus, so
    // both are made earlier and released later.
    delegate_ = std::make_unique<AppDelegate>(center_, *holders_, folderIcons_.get(), std::move(actions));
    // A wake is passed on as a network change.
    wake_ = std::make_unique<WakeWatcher>(
        bus_, [] { NetworkState::Instance()->PostNetworkTypeChange(NetworkState::WIRED_NETWORK); });
    // From here on the parts need the bus. Without it they stay null and their resets in the
    // destructor do nothing.
    if (!bus_.Connected()) return;
    TrayCommands commands;
    commands.openUI = &DesktopShell::OpenMainWindow;
    commands.quit = [this] { Quit(); };
    tray_ = std::make_unique<TrayItem>(bus_, controller_, std::move(commands));
    activation_ = std::make_unique<AgentActivation>(bus_, &DesktopShell::OpenMainWindow);
    linker_ = std::make_unique<FinderExtensionLinker>(bus_, center_);
}

void DesktopShell::OpenMainWindow() {
    DesktopUI* ui = DesktopUI::GetInstance();
    if (!ui->IsEnabled() || !ui->IsConfigLoaded()) return OpenWebUI();
    ui->ShowMainWindow();
}

void DesktopShell::OpenWebUI() {
    HttpServer::Server& server = HttpServer::Server::Instance();
    if (!server.IsListening()) {
        LogPrintAlways("[UI] The web UI does not listen: nothing to open");
        return;
    }
    PlatformApi::OpenUrlInBrowser("http://" + server.ListenAddress().ToTextWithPort() + "/gui/");
}

int DesktopShell::Finish(int exitCode) {
    // Every other exit code passes through unchanged.
    if (exitCode != kExitCodeShowConfigChooser) return exitCode;
    const int dialog = HostedWindows::RunConfigDialog(HostedWindows::ProgramPath(), ConfigHintFilePath(),
                                                      std::string(kHelpCenterAddress) + kInstallHelpPath);
    // Zero means a configuration was supplied and leads to the relaunch code. A cancelled dialog
    // keeps the exit code and shows nothing more; any other result shows the hint and keeps the
    // code as well.
    if (dialog == 0) {
        LogPrintAlways("[UI] A configuration was supplied: the agent starts again");
        return kExitCodeRelaunch;
    }
    // Without a display the dialog cannot show: the hint says what to do.
    if (dialog != WindowHostProtocol::kDialogCancelled) ShowConfigHint(bus_);
    return exitCode;
}

DesktopShell::~DesktopShell() {
    SyncUIListenerController* listeners = SyncUIListenerController::GetInstance();
    // Listeners go first, so no event reaches a part being destroyed. The presenter was added only
    // with a connection.
    if (presenter_) listeners->RemoveListener(presenter_.get());
    listeners->RemoveListener(&notifier_);
    // Spelled out because the members' own reverse order would destroy the delegate before the
    // tray, whose "Quit" calls it. The delegate goes before the icons and holders it uses, and the
    // platform before its presenter.
    linker_.reset();
    activation_.reset();
    tray_.reset();
    wake_.reset();
    delegate_.reset();
    folderIcons_.reset();
    holders_.reset();
    platform_.reset();
    presenter_.reset();
    SyncDesktopLogic::SetFileActionRecorder(nullptr);
    DesktopUI::SetHooks(nullptr);
}
