#include "desktop/DesktopShell.h"

#include "desktop/ConfigHint.h"
#include "desktop/CoreUsageStatistics.h"
#include "gui/webui/SyncUIListener.h"
#include "util/process/ProcessState.h"

namespace {

CoreEventCenter::Poster PostTo(DesktopBus& bus) {
    return [&bus](std::function<void()> fn) { bus.Post(std::move(fn)); };
}

}  // namespace

DesktopShell::DesktopShell()
    : bus_(true), center_(PostTo(bus_)), notifier_(center_), controller_(center_, PostTo(bus_)) {
    Start();
}

DesktopShell::DesktopShell(const std::string& busAddress)
    : bus_(busAddress), center_(PostTo(bus_)), notifier_(center_), controller_(center_, PostTo(bus_)) {
    Start();
}

void DesktopShell::Start() {
    InstallUsageStatisticsStartup();
    SyncUIListenerController* listeners = SyncUIListenerController::GetInstance();
    listeners->AddListener({&notifier_, "CoreEventNotifier"});
    if (!bus_.Connected()) return;
    presenter_ = std::make_unique<NotificationPresenter>(bus_);
    platform_ = std::make_unique<DesktopPlatform>(bus_, presenter_.get());
    listeners->AddListener({presenter_.get(), "NotificationPresenter"});
}

void DesktopShell::Finish(int exitCode) {
    if (exitCode == kExitCodeShowConfigChooser) ShowConfigHint(bus_);
}

DesktopShell::~DesktopShell() {
    SyncUIListenerController* listeners = SyncUIListenerController::GetInstance();
    if (presenter_) listeners->RemoveListener(presenter_.get());
    listeners->RemoveListener(&notifier_);
    platform_.reset();
    presenter_.reset();
    ReleaseUsageStatistics();
    InstallUIStartup();
}
