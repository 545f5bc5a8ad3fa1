#pragma once
// Running external programs, and the operating system's description.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ByteVector;
struct utsname;

struct ProcessRequest {
    // The program path first (executed directly, no path search); all of them
    // form the child's argument vector. Must not be empty.
    std::vector<std::string> arguments;
    // The child's complete environment ("name=value"); nothing is inherited.
    std::vector<std::string> environment;
    // Empty keeps the caller's working directory.
    std::string workingDirectory;
    // Longest quiet wait for output; 0 or less waits without limit.
    int32_t timeoutSeconds = 0;
    // When set, output is streamed here in chunks of at most 4,096 bytes
    // instead of being collected.
    std::function<void(const ByteVector& chunk, bool fromStderr)> onData;
    // Gets the child's process id and the abort descriptor: writing one byte
    // to it asks RunProcess to stop the child. Writes never block. The
    // descriptor is closed right after onFinished, so it must not be used
    // after that.
    std::function<void(int32_t pid, int32_t abortFd)> onStarted;
    // Seconds the child may still run after an abort request; none or 0 or
    // less: killed at once.
    std::function<int32_t()> abortGrace;
    // Called once when the run is over, after onStarted was called: the
    // child has been reaped (or never started) and the abort descriptor is
    // still open. Whoever keeps that descriptor drops it here.
    std::function<void()> onFinished;
};

struct ProcessResult {
    // Exit status 0-255; 1 when ended by a signal or timed out; an errno value
    // when setting up failed. A child that could not be set up exits 250-255.
    int32_t code = 0;
    std::string output;  // collected standard output, cut at its first NUL
    std::string error;   // collected standard error, cut at its first NUL
};

namespace PlatformApi {

// Runs the program in its own process group and blocks until it has ended
// and has been reaped. A time-out or abort kills the whole process group.
// Safe to call from several threads at once.
ProcessResult RunProcess(const ProcessRequest& request);
// A copy of this process's environment, for a child that inherits it.
std::vector<std::string> CurrentEnvironment();

}  // namespace PlatformApi

// The kernel's description from uname; "unknown" four times when it fails.
class OSInfo {
public:
    OSInfo();
    // Takes the uname function to call (tests pass a failing one).
    explicit OSInfo(int (*unameFunction)(struct utsname*));
    virtual ~OSInfo();

    std::string systemName;
    std::string release;
    std::string version;
    std::string machine;
};
