#pragma once
// The program entry's logic: the launch configuration picks the road. The
// desktop road (the default, on a desktop session) opens the desktop shell,
// initialises the core on the calling thread, runs the core loop on a thread
// of its own and serves the shell's loop until the core loop ends, then
// closes the shell and ends the way the exit code says (4: release the
// instance lock, then start the program again). The headless road runs the
// whole core on the calling thread and answers its exit code.
//
// Threads: RunProgram runs on the main thread; the core loop thread only
// runs the loop and signals its end.

#include <sys/resource.h>

#include <cstddef>
#include <functional>
#include <string>

namespace shell {

// What the entry calls of the core; the program passes the real core.
struct CoreEntry {
    // -1 when the core is up, else the exit code (no loop then).
    std::function<int(int argc, char** argv)> initialize;
    // The core loop until the core stops, then its teardown; the exit code.
    std::function<int()> runLoop;
    // Tears down what a failed initialisation left.
    std::function<void()> destroy;
    // The storage folder's single-instance lock.
    std::function<void()> releaseInstanceLock;
    // Starts the same program with the same arguments, without waiting.
    std::function<void(int argc, char** argv)> relaunch;

    // The desktop road's shell, each part optional: open before the core
    // initialises; serve is the shell's loop on the main thread while the
    // core loop runs, until stop (called on the core loop's thread when the
    // loop has ended); close after the core is gone, with the exit code,
    // answering the code to end with (the shell may ask for a relaunch).
    std::function<void()> openShell;
    std::function<void()> serveShell;
    std::function<void()> stopShell;
    std::function<int(int code)> closeShell;
};

// A desktop session: a session bus (DBUS_SESSION_BUS_ADDRESS, else the
// socket $XDG_RUNTIME_DIR/bus) and DISPLAY or WAYLAND_DISPLAY.
bool HasDesktopSession();

// The loop thread's stack: the soft limit (null when getrlimit failed) when
// it is larger than the default, capped at kMaxLoopStack; unlimited gives
// the cap.
constexpr size_t kMaxLoopStack = size_t{64} << 20;
size_t LoopStackSize(const struct rlimit* limit, size_t defaultSize);

// kNoDesktopSession: the desktop road was asked for but there is no
// desktop session; the headless road says so in one log line.
enum class Road { kDesktop, kHeadless, kNoDesktopSession };
// The road the launch configuration and the session choose.
Road ChooseRoad(int argc, const char* const* argv);

int RunDesktopRoad(const CoreEntry& core, int argc, char** argv);
// Initialisation, loop and teardown on the calling thread; with
// kNoDesktopSession the line goes to the core's log once it is open.
int RunHeadlessRoad(const CoreEntry& core, int argc, char** argv, Road road);
// ChooseRoad, then that road.
int RunProgram(const CoreEntry& core, int argc, char** argv);

// Starts program (for a relaunch "/proc/self/exe") with argv in a session of
// its own, without waiting for it; it inherits none of our descriptors but
// the standard three (a listening socket would keep its port from it).
// False when it could not be started.
bool StartProgram(const char* program, char** argv);

}  // namespace shell
