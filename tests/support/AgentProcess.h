#pragma once
// The agent as a process for tests: a program started with fork/exec in a
// temporary folder that is also its home, so nothing reaches the user's; its
// standard output and error go to a file beside it (or to two files, when the
// test looks at standard error alone). The process leads a
// group of its own, and the destructor kills the whole group. A sanitizer
// report of the process goes to a file beside the output, and the destructor
// fails the running test with it, whatever the test checked.
//
// Threads: one test thread owns each object.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class AgentProcess {
public:
    enum class Streams { kMerged, kSeparate };
    // program with args, started in home with the given process mask.
    AgentProcess(const std::string& program, const std::string& home, const std::vector<std::string>& args,
                 mode_t umaskInChild = 022, Streams streams = Streams::kMerged);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    // The exit code, or nullopt when the process did not exit by itself in
    // time (or was ended by a signal).
    std::optional<int> WaitExit(std::chrono::seconds limit);
    // Sends signal to the process itself; false when it is gone.
    bool Signal(int signal);
    // Standard output and error so far; with kSeparate standard output alone.
    std::string Output() const;
    // With kSeparate: standard error so far; else empty.
    std::string ErrorOutput() const;
    // How the process ended, for failure messages: a signal is not a time-out.
    std::string Ending();

private:
    void Poll();

    std::string out_;
    std::string err_;  // empty with kMerged
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The agent has started with storage as its storage folder: the pid file
// names it, its state files are there and its start has ended (the IPv6
// line follows the core's start). False when it exits first or limit passes.
bool WaitAgentStarted(AgentProcess& agent, const std::string& storage, std::chrono::seconds limit);

// Sends signal and waits for the exit code; nullopt when the agent did not
// exit by itself within limit.
std::optional<int> StopAgent(AgentProcess& agent, int signal, std::chrono::seconds limit);

// The agent's log in its storage folder.
std::string ReadAgentLog(const std::string& storage);

// A loopback port free for TCP and UDP, held by the test until Release. No
// other test process is handed it while this one runs, held or not: the
// agent the test gives it may be stopped for a restart.
class HeldLoopbackPort {
public:
    HeldLoopbackPort();
    ~HeldLoopbackPort() { Release(); }
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

    // 0 when no port was free for both.
    uint16_t port() const { return port_; }
    void Release();

private:
    // Binds both sockets to the port (0: any); false when one is taken.
    bool TryHold(uint16_t wanted);

    int tcp_ = -1;
    int udp_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
