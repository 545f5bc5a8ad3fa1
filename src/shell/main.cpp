// Program entry of the agent. There is no desktop here: every start takes the
// headless road, core initialisation and the agent main loop on the main
// thread until the core stops.

#include <csignal>
#include <cstddef>

#include "api/SyncApiConnection.h"
#include "gui/webui/WebuiConnection.h"
#include "core/wndmain.h"
#include "gui/webui/SyncUIListener.h"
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
    // Core start-up then sets up notifications and the UI files.
    InstallUIStartup();
    const int code = AgentMain(nullptr, argc, argv);
    WebUi::Uninstall();
    LocalApi::Uninstall();
    return code;
}
