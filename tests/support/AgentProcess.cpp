#include "support/AgentProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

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

}  // namespace

// The port is drawn below the ephemeral range: between the test's release and
// the agent's bind, no outgoing connection or port-0 bind of a test running
// beside it can take it.
HeldLoopbackPort::HeldLoopbackPort() {
    const int low = EphemeralLow();
    const int first = 10000;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 500; ++attempt) {
        const bool below = low - first > 1000 && attempt < 499;
        const uint16_t wanted =
            below ? static_cast<uint16_t>(first + random() % static_cast<unsigned>(low - first)) : 0;
        if (TryHold(wanted)) return;
        Release();
    }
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
