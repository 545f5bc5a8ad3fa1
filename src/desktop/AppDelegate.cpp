/*
 * Reacts to two events of the desktop agent: the settings becoming known and the user asking to
 * quit. The first compares versions, registers the URL scheme on a separate thread and may open
 * the main window. The second passes through the page, the restart state and the check for
 * programs holding files before the core is told to shut down. Everything runs on the loop except
 * the xdg-mime run, which shares only the abort state under abortMutex_.
 */
#include "desktop/AppDelegate.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/strategy/FuseVolume.h"
#include "desktop/AppsPreventingShutdown.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/FolderIcons.h"
#include "util/SyncPlatformApi.h"
#include "util/codec/TextForms.h"
#include "util/posix/ChildProcess.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"
#include "util/process/Version.h"

namespace {

// Before this version the folders had other icons.
const Version kIconsChangedIn(2, 0, 0, 0);
constexpr const char* kNoVersion = "0.0.0";
// xdg-mime is a script; one that hangs must not keep its thread forever.
constexpr int32_t kXdgMimeTimeoutSeconds = 30;

}  // namespace

AppDelegate::AppDelegate(CoreEventCenter& center, AppsPreventingShutdown& holders, FolderIcons* icons,
                         Actions actions, Tools tools)
    : holders_(holders), icons_(icons), actions_(std::move(actions)), tools_(std::move(tools)) {
    settingsLoaded_ = center.Observe("TrovelOnSettingsLoaded", [this](const CoreEventNotification&) {
        OnSettingsLoaded();
    });
}

AppDelegate::AppDelegate(CoreEventCenter& center, AppsPreventingShutdown& holders, FolderIcons* icons,
                         Actions actions)
    : AppDelegate(center, holders, icons, std::move(actions), Tools()) {}

AppDelegate::~AppDelegate() {
    // Disconnected first, so no notification can start a run while the object is being taken down.
    settingsLoaded_.disconnect();
    {
        std::lock_guard<std::mutex> lock(abortMutex_);
        stopping_ = true;
        StopRunLocked();
    }
    // Joined without abortMutex_ held, because the run's onStarted and onFinished take that mutex
    // and would otherwise deadlock with this wait. The callbacks use this, so the thread must end
    // before the members go.
    if (xdgMimeRun_.joinable()) xdgMimeRun_.join();
}

// ---------------------------------------------------------------- settings loaded

void AppDelegate::OnSettingsLoaded() {
    std::string stored = PlatformApi::GetAppDefault(kVersionKey);
    if (stored.empty()) stored = kNoVersion;
    const std::string current = GetAppVersion().ToString();
    if (VersionComparator::IsVersionGreaterThanVersion(current, stored)) {
        OnUpdatedFrom(stored);
        PlatformApi::SetAppDefault(kVersionKey, current);
    }
    // When the desktop UI is not ready, interfaceStarted_ stays false, so a later settings
    // notification tries again. Once set, it also keeps xdgMimeRun_ from being assigned twice;
    // assigning to a joinable std::thread ends the program.
    if (interfaceStarted_ || !actions_.desktopUIReady || !actions_.desktopUIReady()) return;
    interfaceStarted_ = true;
    RegisterUrlScheme();
    if (GetStartMinimizedFlag()) {
        LogPrint(LOG_UI, "[UI] Started minimized: no window opens");
        return;
    }
    if (actions_.showMainWindow) actions_.showMainWindow();
}

void AppDelegate::OnUpdatedFrom(const std::string& previous) {
    LogPrint(LOG_UI, "[UI] Updated from version %s", previous.c_str());
    if (Version(previous) < kIconsChangedIn && icons_ != nullptr) icons_->ForceUpdateFoldersIcons();
}

void AppDelegate::RegisterUrlScheme() {
    const std::string entry = PlatformApi::WriteUrlSchemeHandlerEntry();
    if (entry.empty()) return;
    // xdg-mime wants the file name alone: "/a/b/x.desktop" gives "x.desktop". Without a slash,
    // npos + 1 wraps to 0 and the whole string is kept.
    const std::string name = entry.substr(entry.find_last_of('/') + 1);
    ProcessRequest request;
    request.arguments = {tools_.xdgMime, "default", name, std::string("x-scheme-handler/") + PlatformApi::kUrlScheme};
    request.environment = PlatformApi::CurrentEnvironment();
    request.timeoutSeconds = kXdgMimeTimeoutSeconds;
    request.onStarted = [this](int32_t, int32_t abortFd) {
        std::lock_guard<std::mutex> lock(abortMutex_);
        abortFd_ = abortFd;
        // The child runs before this is called: the destructor may have
        // found no descriptor to stop it with.
        if (stopping_) StopRunLocked();
    };
    // Forgets the descriptor under the lock, so the destructor cannot write to a number that no
    // longer belongs to this run.
    request.onFinished = [this] {
        std::lock_guard<std::mutex> lock(abortMutex_);
        abortFd_ = -1;
    };
    // std::thread throws when the system has no thread to give; the agent then goes on without
    // registering the scheme.
    try {
        xdgMimeRun_ = std::thread([request = std::move(request)] {
            const ProcessResult result = PlatformApi::RunProcess(request);
            if (result.code != 0)
                LogPrint(LOG_UI, "[UI] xdg-mime could not make the agent the handler of %s links: %d %s",
                         PlatformApi::kUrlScheme, static_cast<int>(result.code), result.error.c_str());
        });
    } catch (const std::system_error& e) {
        LogPrint(LOG_UI, "[UI] xdg-mime not started: %s", e.what());
    }
}

void AppDelegate::StopRunLocked() {
    const char stop = 1;
    // One byte on the descriptor is the stop request. With no run going abortFd_ is -1 and nothing
    // is written.
    if (abortFd_ >= 0) (void)!::write(abortFd_, &stop, 1);
}

// ---------------------------------------------------------------- quit

void AppDelegate::Quit() {
    // The page may ask the user first (unsynced priority peers, a report on
    // its way); the quit is then off.
    if (actions_.mayQuit && !actions_.mayQuit()) {
        LogPrint(LOG_UI, "[UI] Quit: the page asks the user first");
        return;
    }
    // A restart must not wait for the user; without a volume nobody can hold
    // one of its files.
    if (!PlatformApi::ExitNotRequested() || FuseVolume::MountedCount() == 0) {
        actions_.shutdown();
        return;
    }
    // The answer may come much later, from the loop. Each Quit adds its own callback, so shutdown
    // may be called several times for one answer.
    holders_.Check([this](bool quit) {
        if (quit) {
            actions_.shutdown();
        } else {
            OnKeepRunning();
        }
    });
}

void AppDelegate::OnKeepRunning() {
    LogPrint(LOG_UI, "[UI] Quit cancelled: the agent keeps running");
    // A restart may have been requested while the question was open; left pending, it would
    // outlive the user's choice to keep running.
    PlatformApi::CancelRestartRequest();
    if (actions_.showMainWindow) actions_.showMainWindow();
}
