#include "core/transfer/ExecuteScriptJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/transfer/ScriptLauncher.h"
#include "errors/ErrorInfo.h"
#include "crypto/AppSecrets.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "util/posix/ChildProcess.h"
#include "util/posix/PosixFiles.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"

namespace {

constexpr char kScriptFilePrefix[] = "com.orvanti.QuorbelAgent";
constexpr char kDefaultTempFolder[] = "/tmp";
constexpr size_t kMaxTempFolderLength = 1024;
constexpr char kPlainShell[] = "/bin/sh";

// The text as one word of the shell: in single quotes, each quote closed,
// escaped and reopened.
std::string QuoteShellWord(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// TMPDIR (else /tmp) without trailing '/'; empty when unusable, err set.
std::string ScriptTempFolder(int& err) {
    const char* env = std::getenv("TMPDIR");
    std::string folder = env != nullptr ? env : kDefaultTempFolder;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    err = 0;
    if (folder.size() > kMaxTempFolderLength) {
        err = ENAMETOOLONG;
        return std::string();
    }
    if (folder.empty()) err = ENOENT;
    return folder;
}

bool WriteAll(int fd, const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void WriteAbortRequest(int fd) {
    ssize_t n;
    do n = ::write(fd, "1", 1);
    while (n < 0 && errno == EINTR);
}

}  // namespace

// ---- Control

ExecuteScriptJob::ControlCb::ControlCb() : impl_(std::make_shared<ControlCbImpl>()) {}

void ExecuteScriptJob::ControlCb::Abort(uint64_t delaySeconds) {
    abortDelay_.store(delaySeconds > INT64_MAX ? INT64_MAX : static_cast<int64_t>(delaySeconds),
                      std::memory_order_release);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->abortPipeFd == -1) {
        LogPrint(LOG_GENERAL, "SCRIPT: Unable to abort the script: abortPipeFd == -1");
        return;
    }
    WriteAbortRequest(impl_->abortPipeFd);
}

void ExecuteScriptJob::ControlCb::OnProcessStarted(int32_t abortPipeFd) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->abortPipeFd = abortPipeFd;
    // An abort that came while no process ran still stops this one.
    if (GetAbortDelay() != -1) WriteAbortRequest(abortPipeFd);
}

void ExecuteScriptJob::ControlCb::OnProcessEnded() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->abortPipeFd = -1;
}

// ---- Set-up

ExecuteScriptJob::ExecuteScriptJob() = default;

ExecuteScriptJob::ExecuteScriptJob(const ScriptDescriptor& script, std::string workingDir, bool buildWorkingDir,
                                   std::string name, EnvPairs env)
    : script_(script),
      workingDir_(std::move(workingDir)),
      name_(std::move(name)),
      env_(std::move(env)),
      buildWorkingDir_(buildWorkingDir) {}

ExecuteScriptJob::~ExecuteScriptJob() = default;

ExecuteScriptJob& ExecuteScriptJob::SetScript(const ScriptDescriptor& script) {
    script_ = script;
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetWorkingDir(std::string workingDir) {
    workingDir_ = std::move(workingDir);
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetBuildWorkingDir(bool build) {
    buildWorkingDir_ = build;
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetName(std::string name) {
    name_ = std::move(name);
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetEnv(EnvPairs env) {
    env_ = std::move(env);
    return *this;
}

// ---- Running

int32_t ExecuteScriptJob::WriteScriptFile(std::string& path) {
    int err = 0;
    const std::string folder = ScriptTempFolder(err);
    if (err != 0) {
        const ErrorInfo error(err);
        LogPrint(LOG_GENERAL, "SCRIPT: Unable to create script file, GetTempPath failed, err = %O", &error);
        return err;
    }
    uint64_t random = 0;
    RandomBytesMt(&random, sizeof random);
    std::string name = StrFormat("%S.%Lu.%Lu", kScriptFilePrefix, static_cast<uint64_t>(poolId_), random);
    if (!script_.ext.empty()) name += "." + script_.ext;
    path = LocalFS::NormalizePath(folder + "/" + name);

    // A fresh file of our own, never one planted under the name or reached
    // through a link, readable by nobody else while the script is in it.
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 || !WriteAll(fd, script_.script)) {
        err = errno;
        const ErrorInfo error(err);
        LogPrint(LOG_GENERAL, "SCRIPT: Unable to create script file %s, err = %O", path.c_str(), &error);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        return err;
    }
    if (script_.shell.empty() && ::fchmod(fd, 0700) != 0) {
        err = errno;
        const ErrorInfo error(err);
        LogPrint(LOG_GENERAL, "SCRIPT: Unable to set executable script file permissions %s, err = %O", path.c_str(),
                 &error);
        ::close(fd);
        ::unlink(path.c_str());
        return err;
    }
    ::close(fd);
    return 0;
}

bool ExecuteScriptJob::Perform() {
    std::string path;
    result_ = WriteScriptFile(path);
    if (result_ != 0) return true;

    if (buildWorkingDir_ && !CreateDirectories((workingDir_ + "/").c_str())) {
        result_ = errno;
        LogPrint(LOG_GENERAL, "SCRIPT: Unable to build script working dir \"%s\", error = %d", workingDir_.c_str(),
                 result_);
    }
    if (result_ == 0) {
        startTime_.store(SteadyTimestamp(), std::memory_order_release);
        result_ = ExecuteScript(path);
    }
    ::unlink(path.c_str());
    return true;
}

std::vector<std::string> ExecuteScriptJob::BuildArguments(const std::string& shell, const std::string& path) {
    if (shell.empty()) return {path};
    if (shell == kPlainShell) return {kPlainShell, path};
    return {kPlainShell, "-c", shell + " " + QuoteShellWord(path)};
}

std::vector<std::string> ExecuteScriptJob::BuildEnvironment(const char* const* inherited, const EnvPairs& env) {
    std::map<std::string, std::string> vars;
    for (const char* const* entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        const char* eq = std::strchr(text, '=');
        std::string name = eq != nullptr ? std::string(text, eq) : std::string(text);
        // Scripts are not trusted with the key that protects the agent's secrets.
        if (name == AppSecrets::kEnvKeyName) continue;
        vars.insert_or_assign(std::move(name), eq != nullptr ? std::string(eq + 1) : std::string());
    }
    for (const auto& [name, value] : env) vars.insert_or_assign(name, value);
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

int32_t ExecuteScriptJob::ExecuteScript(const std::string& path) {
    ProcessRequest request;
    request.arguments = BuildArguments(script_.shell, path);
    request.environment = BuildEnvironment(environ, env_);
    request.workingDirectory = workingDir_;
    // No time-out: a script ends by itself or by an abort.
    request.timeoutSeconds = -1;
    request.onData = [this](const ByteVector& chunk, bool fromStderr) {
        OnOutput(chunk.data(), chunk.size(), fromStderr);
    };
    request.onStarted = [this](int32_t /*pid*/, int32_t abortFd) {
        control_.OnProcessStarted(abortFd);
        SigControl(&control_);
    };
    request.abortGrace = [this]() -> int32_t {
        const int64_t delay = control_.GetAbortDelay();
        if (delay <= 0) return 0;
        return delay > INT32_MAX ? INT32_MAX : static_cast<int32_t>(delay);
    };
    request.onFinished = [this] { control_.OnProcessEnded(); };
    const ProcessResult result = PlatformApi::RunProcess(request);
    // An unterminated last line still comes out.
    static const uint8_t kLineEnd = '\n';
    OnOutput(&kLineEnd, 1, true);
    OnOutput(&kLineEnd, 1, false);
    return result.code;
}

void ExecuteScriptJob::OnOutput(const uint8_t* bytes, size_t length, bool fromStderr) {
    SigData(bytes, static_cast<uint64_t>(length), fromStderr);
    std::string& buffer = lineBuffer_[fromStderr ? 1 : 0];
    // The kept text holds no line end: only the new bytes are scanned.
    const size_t kept = buffer.size();
    buffer.append(reinterpret_cast<const char*>(bytes), length);
    size_t begin = 0;
    for (size_t i = kept; i < buffer.size(); ++i) {
        if (buffer[i] != '\n' && buffer[i] != '\r') continue;
        if (i > begin) SigLine(buffer.substr(begin, i - begin), fromStderr);
        begin = i + 1;
    }
    buffer.erase(0, begin);
}

// ---- Completion

bool ExecuteScriptJob::Complete() {
    SigFinished(result_);
    if (std::shared_ptr<ScriptLauncher> launcher = launcher_.lock()) launcher->OnScriptExecuted(this);
    return true;
}

std::string ExecuteScriptJob::GetActivityInfo() const {
    const int64_t start = startTime_.load(std::memory_order_acquire);
    if (start == -1) return std::string();
    return JobActivityMonitor::FormatActivityInfo(GetActivity(), name_.c_str(), SteadyTimestamp() - start);
}
