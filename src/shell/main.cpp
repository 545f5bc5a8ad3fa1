// Program entry of the agent: the real core handed to the entry's logic,
// which chooses between the desktop and the headless road.

#include <csignal>
#include <cstddef>
#include <memory>

#include "api/SyncApiConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/af/AfFSBridgeImpl.h"
#include "cloud/azure/AzFSBridgeImpl.h"
#include "cloud/gs/GSFSBridgeImpl.h"
#include "cloud/od/ODFSBridgeImpl.h"
#include "cloud/s3/S3FSBridgeImpl.h"
#include "feedback/FeedbackManager.h"
#include "volume/FUSEVolume.h"
#include "gui/webui/WebuiConnection.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/HistoryReporter.h"
#include "jqv/ManagementClient.h"
#include "jqv/TransferEventHandler.h"
#include "shared-locks/FolderSharedLocks.h"
#include "core/state/config/SyncConfig.h"
#include "core/agent/wndmain.h"
#include "desktop/CoreUsageStatistics.h"
#include "desktop/DesktopShell.h"
#include "fs/util/osfile/PidFile.h"
#include "shared-locks/actions/SharedLocksActions.h"
#include "shell/ProgramEntry.h"
#include "util/process/Version.h"
#include "util/time/CachedClock.h"
#include "logging/Log.h"
#include "util/SyncPlatformApi.h"

namespace {

constexpr size_t kMemLogSize = 1024;

// Reserved for the whole life of the process.
char g_memLog[kMemLogSize];

// Best effort until the core object installs its own handler: write out what
// the log holds; SA_RESETHAND lets the repeated fault take the default action.
void OnCrashSignal(int) { FlushLogBuffers(); }

void InstallCrashHandler() {
    struct sigaction action {};
    action.sa_handler = OnCrashSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) sigaction(sig, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    MemLogStart(g_memLog, sizeof g_memLog);
    PlatformApi::SaveCommandLine(argc, argv);
    UpdateCachedClocks();
    InstallCrashHandler();
    // The local API answers through the HTTP server once the core listens.
    LocalApi::Install();
    // The web UI the same way, with the core's command object.
    WebUi::Install();
    // The cloud credentials registry, owner of the state file's "cloud" entry.
    CloudStorage::Install();
    // Folders in S3 buckets get the S3 bridge.
    S3FSBridgeImpl::Install();
    // Folders in Azure Blob containers get the Azure Blob bridge.
    AzFSBridgeImpl::Install();
    // Folders in Azure file shares get the Azure Files bridge.
    AfFSBridgeImpl::Install();
    // Folders in Google Storage buckets get the Google Storage bridge.
    GSFSBridgeImpl::Install();
    // Folders in OneDrive and SharePoint drives get the OneDrive bridge.
    ODFSBridgeImpl::Install();
    // On-demand folders get their volume.
    FUSEVolume::InstallMaker();
    // A folder named its shared-locks server gets one.
    InstallFolderSharedLocks();
    // The management client, made by the core when a console is configured.
    ManagementClient::Install();
    // The history reporter, made by the core right after its listener hub.
    HistoryReporting::Install();
    // Every transfer's events log, made by the transfer.
    TransferEventsLogging::Install();
    // The bandwidth scheduler, made with the core.
    BandwidthScheduling::Install();
    // The feedback reports: the console's uploads and the web UI's
    // "shutdown" reach their manager; the core's shutdown cancels them.
    FeedbackReporting::Install();
    // The console's lock listing and revocation, into its action table.
    SharedLocksActions::Install();
    // Core start-up then sets up notifications and the UI files, and the
    // usage statistics, whose totals the core's figures read on every road.
    InstallUsageStatisticsStartup();
    shell::CoreEntry core;
    core.initialize = [](int count, char** args) { return InitCore(nullptr, count, args); };
    core.runLoop = [] { return RunAgent(GetSourceRevision(), GetAppVersion().ToString().c_str()); };
    core.destroy = &DestroyCore;
    core.releaseInstanceLock = [] { GetProcessPidFile().Close(); };
    core.relaunch = [](int, char** args) { shell::StartProgram("/proc/self/exe", args); };
    // The desktop road only: made on the main thread, gone after the core.
    std::unique_ptr<DesktopShell> desktop;
    core.openShell = [&desktop] {
        // The entry chose this road for a configuration without "use_gui" too.
        SetDesktopRoadTaken(true);
        desktop = std::make_unique<DesktopShell>();
    };
    core.serveShell = [&desktop] { desktop->Serve(); };
    core.stopShell = [&desktop] { desktop->Stop(); };
    core.closeShell = [&desktop](int code) {
        const int last = desktop->Finish(code);
        desktop.reset();
        return last;
    };
    const int code = shell::RunProgram(core, argc, argv);
    ReleaseUsageStatistics();
    BandwidthScheduling::Uninstall();
    FeedbackReporting::Uninstall();
    TransferEventsLogging::Uninstall();
    HistoryReporting::Uninstall();
    ManagementClient::Uninstall();
    WebUi::Uninstall();
    LocalApi::Uninstall();
    return code;
}
