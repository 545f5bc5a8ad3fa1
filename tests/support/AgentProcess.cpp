#include "support/AgentProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestFiles.h"

namespace testsupport {

namespace {

std::atomic<int> g_agentOutputCounter{0};

// The agent sends its standard error into its log, which rotates, so a
// sanitizer report is written to a file of its own instead: the prefix plus
// the writer's pid, beside the output file.
constexpr const char* kSanitizerOptions[] = {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
constexpr const char* kReportSuffix = ".sanitizer";
// Enough for a report's stacks; a report rarely fills a tenth of it.
constexpr size_t kReportShown = 64 * 1024;

// Each variable as the test has it, with the report file's prefix added.
void AddSanitizerReportPath(std::vector<std::string>& env, const std::string& prefix) {
    for (const char* name : kSanitizerOptions) {
        const std::string key = std::string(name) + "=";
        std::string options;
        for (auto it = env.begin(); it != env.end(); ++it) {
            if (it->rfind(key, 0) != 0) continue;
            options = it->substr(key.size());
            env.erase(it);
            break;
        }
        env.push_back(key + options + (options.empty() ? "" : ":") + "log_path=" + prefix);
    }
}

// With halt_on_error the agent exits right after its first report, often
// unnoticed by a test that checks only files or ends with SIGKILL, and the
// report would go with the test's folder: any report fails the running test.
void FailOnSanitizerReports(const std::string& prefix) {
    const size_t slash = prefix.rfind('/');
    const std::string folder = prefix.substr(0, slash);
    const std::string start = prefix.substr(slash + 1) + ".";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> reports;
    while (const dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name).rfind(start, 0) == 0) reports.push_back(folder + "/" + entry->d_name);
    ::closedir(dir);
    for (const std::string& report : reports)
        ADD_FAILURE() << "a sanitizer report, " << report << ":\n" << ReadFile(report).substr(0, kReportShown);
}

}  // namespace

AgentProcess::AgentProcess(const std::string& program, const std::string& home, const std::vector<std::string>& args,
                           mode_t umaskInChild, Streams streams)
    : out_(home + "/out-" + std::to_string(::getpid()) + "-" + std::to_string(++g_agentOutputCounter) + ".txt"),
      err_(streams == Streams::kSeparate ? out_ + ".err" : std::string()) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0 &&
            entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_HOME=" + home + "/xdg");
    // A first start with the default storage folder writes a login item.
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    AddSanitizerReportPath(env, out_ + kReportSuffix);
    // Built before fork: the child only calls what is safe there.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // A group of its own: the agent a script starts goes down with it.
        ::setpgid(0, 0);
        const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = err_.empty() ? fd : ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || errFd < 0 || ::chdir(home.c_str()) != 0) ::_exit(120);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::umask(umaskInChild);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(121);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // either side may come first
}

AgentProcess::~AgentProcess() {
    if (pid_ <= 0) return;
    // Whatever it started goes too, even when it has ended itself.
    ::kill(-pid_, SIGKILL);
    if (!status_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FailOnSanitizerReports(out_ + kReportSuffix);
}

void AgentProcess::Poll() {
    if (status_ || pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
}

bool AgentProcess::Running() {
    Poll();
    return pid_ > 0 && !status_.has_value();
}

std::optional<int> AgentProcess::WaitExit(std::chrono::seconds limit) {
    WaitUntil([&] { return !Running(); }, limit);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
}

bool AgentProcess::Signal(int signal) { return Running() && ::kill(pid_, signal) == 0; }

std::string AgentProcess::Output() const { return ReadFile(out_); }

std::string AgentProcess::ErrorOutput() const { return err_.empty() ? std::string() : ReadFile(err_); }

std::string AgentProcess::Ending() {
    Poll();
    if (!status_) return "still running";
    if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
    return "exit code " + std::to_string(WEXITSTATUS(*status_));
}

bool WaitAgentStarted(AgentProcess& agent, const std::string& storage, std::chrono::seconds limit) {
    const std::string pidLine = std::to_string(agent.pid()) + "\n";
    return WaitUntil(
               [&] {
                   return !agent.Running() ||
                          (Exists(storage + "/settings.dat") && Exists(storage + "/sync.dat") &&
                           ReadAgentLog(storage).find("] IPv6 is ") != std::string::npos &&
                           ReadFile(storage + "/sync.pid") == pidLine);
               },
               limit) &&
           agent.Running();
}

std::optional<int> StopAgent(AgentProcess& agent, int signal, std::chrono::seconds limit) {
    if (!agent.Signal(signal)) return agent.WaitExit(std::chrono::seconds(0));
    return agent.WaitExit(limit);
}

std::string ReadAgentLog(const std::string& storage) { return ReadFile(storage + "/sync.log"); }

namespace {

// The low end of the ports the kernel hands out for port 0 and outgoing
// connections; 32768 when it cannot be read.
int EphemeralLow() {
    int low = 32768, high = 60999;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(range);
    }
    return low;
}

constexpr int kFirstHeldPort = 10000;
constexpr int kPortsPerBlock = 64;
// Ports of a block are handed out four apart: tests give an agent the port
// after its own as a peer where nothing listens (or a second port of its),
// which must never be a port handed to another agent or API of the test.
constexpr int kPortStride = 4;
constexpr int kHandedPerBlock = kPortsPerBlock / kPortStride;
// Enough to pass a block whose ports something else holds.
constexpr int kHoldAttempts = 2 * kPortsPerBlock;
constexpr char kBlockNamePrefix[] = "quorbel-test-ports-";

// The ports below the ephemeral range come in blocks, and a test process
// hands out only ports of blocks it has taken for itself. Ports are held only
// until the agent binds them, and an agent stopped for a restart holds none:
// drawn at random, a port another test's agent was about to bind again went
// to an agent of this one. A block is taken by binding an abstract unix
// socket named after it: the name goes with the process, even after kill -9,
// and it lives in the network namespace whose ports it guards.
class PortBlocks {
public:
    static PortBlocks& Get() {
        static PortBlocks blocks;
        return blocks;
    }

    // The next port of this process's blocks, never one handed out before
    // while there is a block to take; 0 when it has none and can take none.
    uint16_t Next() {
        std::lock_guard<std::mutex> hold(lock_);
        if (owner_ != ::getpid()) {
            // A forked child: the blocks are its parent's, which keeps them.
            for (const int fd : held_) ::close(fd);
            held_.clear();
            firsts_.clear();
            handedOut_ = 0;
            owner_ = ::getpid();
        }
        if (handedOut_ == firsts_.size() * kHandedPerBlock && !Take()) {
            if (firsts_.empty()) return 0;
            // Every block is some process's: its own ports go round again.
            handedOut_ = 0;
        }
        const size_t at = handedOut_++;
        return static_cast<uint16_t>(firsts_[at / kHandedPerBlock] +
                                     static_cast<int>(at % kHandedPerBlock) * kPortStride);
    }

private:
    bool Take() {
        const int count = (EphemeralLow() - kFirstHeldPort) / kPortsPerBlock;
        if (count <= 0) return false;
        std::random_device seed;
        const int start = static_cast<int>(seed() % static_cast<unsigned>(count));
        for (int i = 0; i < count; ++i) {
            const int block = (start + i) % count;
            const std::string name = kBlockNamePrefix + std::to_string(block);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // A name starting with a zero byte is abstract: no file.
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
                // Open for the process's life: the block is its own till it ends.
                held_.push_back(fd);
                firsts_.push_back(kFirstHeldPort + block * kPortsPerBlock);
                return true;
            }
            ::close(fd);
        }
        return false;
    }

    std::mutex lock_;
    pid_t owner_ = ::getpid();
    std::vector<int> held_;
    std::vector<int> firsts_;
    size_t handedOut_ = 0;
};

}  // namespace

// The port is one of this process's blocks, below the ephemeral range:
// between the test's release and the agent's bind, no other test process, no
// outgoing connection and no port-0 bind can take it. Without a block, the
// port is the kernel's choice.
HeldLoopbackPort::HeldLoopbackPort() {
    for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
        const uint16_t wanted = PortBlocks::Get().Next();
        if (wanted == 0) break;
        if (TryHold(wanted)) return;
        Release();
    }
    if (TryHold(0)) return;
    Release();
}

bool HeldLoopbackPort::TryHold(uint16_t wanted) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(wanted);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof(address);
    if (tcp_ < 0 || ::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    port_ = ntohs(address.sin_port);
    return true;
}

void HeldLoopbackPort::Release() {
    for (int* fd : {&tcp_, &udp_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace testsupport
