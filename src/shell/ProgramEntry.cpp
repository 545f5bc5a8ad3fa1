/*
 * Decides between running the core with a desktop shell and running it alone, and carries that run
 * through to the exit code. The headless road calls the core straight through on one thread, while
 * the desktop road gives the core loop a second thread and joins it before closing the shell.
 * Results of the desktop road travel through the shared exit status, which LoopThreadMain or a
 * failed initialisation sets and RunDesktopRoad reads at the end. StartProgram stands apart and
 * launches a program in a new session.
 */
#include "shell/ProgramEntry.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/LaunchConfig.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"

extern char** environ;

namespace shell {

namespace {

bool HasText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A set address is taken as it is, with no attempt to connect. Otherwise a runtime folder of
// /run/user/1000 needs a socket at /run/user/1000/bus; a relative folder, or a plain file of that
// name, doesn't count.
bool HasSessionBus() {
    if (HasText("DBUS_SESSION_BUS_ADDRESS")) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void* LoopThreadMain(void* raw) {
    const auto* core = static_cast<const CoreEntry*>(raw);
    const int code = core->runLoop();
    // Code 0 keeps what the core recorded while it shut down.
    if (code != 0) SetExitStatus(code, std::string(), false);
    if (core->stopShell) core->stopShell();
    return nullptr;
}

// The loop thread with the stack LoopStackSize asks for; when that stack
// can't be had, with the default one.
int StartLoopThread(pthread_t* thread, const CoreEntry& core) {
    // The thread gets the address of core, not a copy, so core must outlive it. A refused stack
    // size costs the larger stack but not the thread: the second try uses default attributes, and
    // its error number is the one returned.
    void* arg = const_cast<CoreEntry*>(&core);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    struct rlimit limit {};
    const bool known = ::getrlimit(RLIMIT_STACK, &limit) == 0;
    const size_t size = LoopStackSize(known ? &limit : nullptr, defaultSize);
    int err = 0;
    if (size != defaultSize) {
        err = pthread_attr_setstacksize(&attr, size);
        if (err == 0) err = pthread_create(thread, &attr, &LoopThreadMain, arg);
        if (err != 0) {
            LogPrintAlways("[UI] Core loop thread keeps the default stack of %zu bytes: %zu refused (%s)",
                           defaultSize, size, std::strerror(err));
        }
    }
    pthread_attr_destroy(&attr);
    if (size == defaultSize || err != 0) err = pthread_create(thread, nullptr, &LoopThreadMain, arg);
    return err;
}

}  // namespace

bool HasDesktopSession() { return HasSessionBus() && (HasText("DISPLAY") || HasText("WAYLAND_DISPLAY")); }

size_t LoopStackSize(const struct rlimit* limit, size_t defaultSize) {
    // With a default of 8 MiB, a limit of 4 MiB gives 8, 16 gives 16 and 1 GiB gives 64. A default
    // of 100 MiB stays 100 under a limit of 200, because the cap is never below the default.
    if (limit == nullptr) return defaultSize;
    if (limit->rlim_cur == RLIM_INFINITY) return std::max(defaultSize, kMaxLoopStack);
    if (limit->rlim_cur <= defaultSize) return defaultSize;
    return std::min(static_cast<size_t>(limit->rlim_cur), std::max(defaultSize, kMaxLoopStack));
}

Road ChooseRoad(int argc, const char* const* argv) {
    LaunchConfig config;
    LoadLaunchConfig(config, FindLaunchConfigPath(argc, argv));
    if (!config.use_gui) return Road::kHeadless;
    return HasDesktopSession() ? Road::kDesktop : Road::kNoDesktopSession;
}

int RunHeadlessRoad(const CoreEntry& core, int argc, char** argv, Road road) {
    const int init = core.initialize(argc, argv);
    // Even 0 ends the program here, before the loop: -1 is the one answer that means the core is
    // up.
    if (init != -1) {
        core.destroy();
        return init;
    }
    if (road == Road::kNoDesktopSession) {
        LogPrintAlways("[UI] No desktop session (a session bus and DISPLAY or WAYLAND_DISPLAY): running headless");
    }
    return core.runLoop();
}

int RunDesktopRoad(const CoreEntry& core, int argc, char** argv) {
    if (core.openShell) core.openShell();
    const int init = core.initialize(argc, argv);
    if (init != -1) {
        // Recorded because closeShell below is handed GetExitCode, on this path as after a loop.
        SetExitStatus(init, std::string(), false);
        core.destroy();
    } else {
        pthread_t thread;
        const int err = StartLoopThread(&thread, core);
        if (err != 0) {
            // Without its thread the loop runs here; the end is the same.
            LogPrintAlways("[UI] Core loop thread not started (%s): running the loop on the main thread",
                           std::strerror(err));
            LoopThreadMain(const_cast<CoreEntry*>(&core));
        } else {
            if (core.serveShell) core.serveShell();
            // The loop thread calls stopShell near its end, so the shell must not be closed until
            // that thread is gone, even if serveShell has returned.
            pthread_join(thread, nullptr);
        }
    }
    const int code = core.closeShell ? core.closeShell(GetExitCode()) : GetExitCode();
    if (code == kExitCodeRelaunch) {
        // The new instance must be able to take the storage folder's lock.
        core.releaseInstanceLock();
        core.relaunch(argc, argv);
    }
    return code;
}

int RunProgram(const CoreEntry& core, int argc, char** argv) {
    const Road road = ChooseRoad(argc, argv);
    return road == Road::kDesktop ? RunDesktopRoad(core, argc, argv) : RunHeadlessRoad(core, argc, argv, road);
}

bool StartProgram(const char* program, char** argv) {
    char* fallback[] = {const_cast<char*>(program), nullptr};
    // A null or empty argv still gives the new program its own name as argv[0].
    char* const* args = argv != nullptr && argv[0] != nullptr ? argv : fallback;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, program, &actions, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        LogPrintAlways("[UI] Could not start %s again: %s", program, std::strerror(err));
        return false;
    }
    return true;
}

}  // namespace shell
