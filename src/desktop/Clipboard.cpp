#include "desktop/Clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/print/LogPrint.h"

extern char** environ;

namespace clipboard_tool {

bool IsSet(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0';
}

// The first executable of that name in a PATH folder; empty when none.
std::string FindOnPath(const char* name) {
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // An empty entry would be the working directory: not a place to
        // take a program from.
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

// Writes all of text; false when the reader went first.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace clipboard_tool

namespace Clipboard {


std::vector<std::string> ToolArguments() {
    if (clipboard_tool::IsSet("WAYLAND_DISPLAY")) {
        const std::string tool = clipboard_tool::FindOnPath("wl-copy");
        if (!tool.empty()) return {tool};
    }
    // XWayland sessions have both; xclip then serves the X11 clipboard,
    // which the compositor shares.
    if (clipboard_tool::IsSet("DISPLAY")) {
        const std::string tool = clipboard_tool::FindOnPath("xclip");
        if (!tool.empty()) return {tool, "-selection", "clipboard"};
    }
    return {};
}

bool CopyText(const std::string& text) {
    const std::vector<std::string> arguments = ToolArguments();
    if (arguments.empty()) {
        LogPrint(LOG_UI, "[UI] No clipboard tool (wl-copy, xclip) for this session");
        return false;
    }
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    // The tool's server stays on after we are done: it keeps no output
    // stream of ours and no other descriptor.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(input[0]);
    if (spawned != 0) {
        close(input[1]);
        LogPrint(LOG_UI, "[UI] Clipboard tool not started (%d)", spawned);
        return false;
    }
    // A tool that ends early must not end us with SIGPIPE.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const bool written = clipboard_tool::WriteAll(input[1], text);
    close(input[1]);
    if (!written) {
        // Drop the SIGPIPE this thread may have collected before unblocking.
        const timespec now{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ok = written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) LogPrint(LOG_UI, "[UI] Clipboard tool failed (status %d)", status);
    return ok;
}

}  // namespace Clipboard
