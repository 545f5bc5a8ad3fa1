// A job's scripts: the command records and their stored form, the choice of
// the command for this system, the start of a script through the core's
// script launcher, its end and output, the deferral on cluster followers,
// the daily windows, the environment and the job status file.
//
// Core thread, except where a section says otherwise.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/signals2/connection.hpp>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/transfer/ExecuteScriptJob.h"
#include "core/base/CoreServices.h"
#include "fs/ClusterRole.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "core/base/RunContext.h"
#include "core/transfer/ScriptLauncher.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "events/SyncCoreListener.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/Hashes.h"
#include "core/transfer/TransferJob.h"
#include "core/transfer/TransferLog.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencstream.h"
#include "util/path/CloudPath.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kJobScriptLogMask = TransferLog::kFolderMask;
// The full text of a script, and its output lines, go to the log only under
// this debug mask (scripts may carry secrets); otherwise its length and digest.
constexpr uint32_t kJobScriptTextMask = LOG_GENERAL | LOG_DETAIL;
// The entry of a command dictionary this agent runs.
constexpr const char* kJobPlatformKey = "linux";
constexpr const char* kJobPlatformKeys[] = {"win", "osx", "linux"};
constexpr const char* kJobDefaultShell = "/bin/sh";
constexpr const char* kJobStatusFileName = "transfer_job_status.txt";
constexpr int64_t kJobSecondsPerDay = 86400;
// The script's activity kind in the job-activity monitor.
constexpr int32_t kJobScriptActivity = 5;
// Without a files controller only the complete script can meet a cluster.
constexpr int kJobDeferOutsideCompleteLine = 503;

const BencodedDict* JobDictAt(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

// Written as unsigned 32-bit (-1 as 4294967295), read back as signed 32-bit.
void JobWriteWindowPart(BencodeWriter& w, const char* key, int64_t value) {
    w.WriteCString(key);
    w.WriteUInt(static_cast<uint32_t>(value));
}

int64_t JobReadWindowPart(const BencodedDict& record, const char* key) {
    return static_cast<int32_t>(static_cast<uint32_t>(record.GetInt64(key, -1)));
}

void JobWriteCommand(BencodeWriter& w, const char* key, const BencodedDict& command) {
    w.WriteCString(key);
    w.WriteEntity(command);
}

// A script's text for the log: its length and SHA-256, the text itself only
// under the debug mask (scripts may carry secrets).
std::string JobScriptSummary(const std::string& script) {
    Sha2 sha;
    uint8_t digest[Sha2::kDigestSize];
    sha.Update(script.data(), script.size());
    sha.Final(digest, sizeof(digest));
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(digest); ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return std::to_string(script.size()) + " bytes, sha256 " + hex;
}

// The per-run bond between a started script and its job: the script job's
// signals reach the job through it, and only while the run is current.
struct JobScriptRun {
    std::weak_ptr<BaseTransfer*> job;
    bool ended = false;
};

}  // namespace

// ---- Command records

const BencodedDict& JobCommands::At(int index) const {
    switch (index) {
        case kMaster:
            return masterCommand;
        case kPreMove:
            return preMoveCommand;
        case kPost:
            return command;
        default:
            return completeCommand;
    }
}

ScriptCommand TransferJob::GetCommandForThisOS(const JobCommands& commands, int index) {
    const BencodedDict& dict = commands.At(index);
    const BencodedDict* entry = JobDictAt(dict, kJobPlatformKey);
    if (entry == nullptr) {
        LogPrintMasked(kJobScriptLogMask, "TRANSFER: no command for my os \"%S\", command is \"%S\"", kJobPlatformKey,
                       BencToSafeJson(dict).c_str());
        return {};
    }
    ScriptCommand out;
    out.script = entry->GetStringCopy("script");
    out.shell = entry->GetStringCopy("shell");
    out.ext = entry->GetStringCopy("ext");
    return out;
}

BencodedDict TransferJob::GetScriptTexts(const JobCommands& commands, int index) {
    BencodedDict out;
    const BencodedDict& dict = commands.At(index);
    for (const char* key : kJobPlatformKeys) {
        const BencodedDict* entry = JobDictAt(dict, key);
        if (entry == nullptr) continue;
        const std::string script = entry->GetStringCopy("script");
        if (!script.empty()) out.InsertString(key, script.data(), static_cast<int64_t>(script.size()));
    }
    return out;
}

std::string TransferJob::CheckCommand(const ScriptCommand& command) {
    if (command.script.empty()) return {};
    const std::string& shell = command.shell.empty() ? std::string(kJobDefaultShell) : command.shell;
    // One absolute file, run as it is: never a command line for /bin/sh -c,
    // and never something found on the agent's PATH.
    if (shell.front() != '/') return "the shell \"" + shell + "\" is not an absolute path";
    struct stat st {};
    if (::stat(shell.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(shell.c_str(), X_OK) != 0)
        return "the shell \"" + shell + "\" is not an executable file";
    return {};
}

bool TransferJob::IsRefusedEnvironmentName(const std::string& name) {
    // The loader's and the shells' start-up variables would run code of the
    // console's choice before the script, or change how it is read.
    return name.compare(0, 3, "LD_") == 0 || name == "BASH_ENV" || name == "ENV" || name == "IFS" || name.empty() ||
           name.find('=') != std::string::npos;
}

bool TransferJob::IsJobCloudPath(const std::string& path) { return CloudPathT<std::string_view>::IsCloudPath(path); }

std::string TransferJob::GetLocalPath(const std::string& path) {
    return IsJobCloudPath(path) ? PlatformApi::GetTempFolder() : path;
}

namespace {

// A command dictionary's "linux" entry checked before it is kept.
std::string JobCheckCommandDict(const BencodedDict& dict) {
    const BencodedDict* entry = JobDictAt(dict, kJobPlatformKey);
    if (entry == nullptr) return {};
    ScriptCommand command;
    command.script = entry->GetStringCopy("script");
    command.shell = entry->GetStringCopy("shell");
    return TransferJob::CheckCommand(command);
}

}  // namespace

bool TransferJob::SetCommand(const BencodedDict& dict, ErrorInfo* error) {
    if (const std::string why = JobCheckCommandDict(dict); !why.empty()) {
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: command refused: %s", &GetLogIdentity(), why.c_str());
        if (error != nullptr) *error = ErrorInfo(SE_MISSING_REQUIRED_PARAMETER, why);
        return false;
    }
    LogPrintMasked(kJobScriptTextMask, "TRANSFER[%R]: set command \"%S\"", &GetLogIdentity(),
                   BencToSafeJson(dict).c_str());
    LogPrint(kJobScriptLogMask, "TRANSFER[%R]: set command (%s)", &GetLogIdentity(),
             JobScriptSummary(BencToSafeJson(dict)).c_str());
    commands.command = dict;
    return true;
}

bool TransferJob::SetCompleteCommand(const BencodedDict& dict, ErrorInfo* error) {
    if (const std::string why = JobCheckCommandDict(dict); !why.empty()) {
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: complete command refused: %s", &GetLogIdentity(), why.c_str());
        if (error != nullptr) *error = ErrorInfo(SE_MISSING_REQUIRED_PARAMETER, why);
        return false;
    }
    LogPrintMasked(kJobScriptTextMask, "TRANSFER[%R]: set complete command \"%S\"", &GetLogIdentity(),
                   BencToSafeJson(dict).c_str());
    LogPrint(kJobScriptLogMask, "TRANSFER[%R]: set complete command (%s)", &GetLogIdentity(),
             JobScriptSummary(BencToSafeJson(dict)).c_str());
    commands.completeCommand = dict;
    return true;
}

ErrorInfo TransferJob::SetTransferCommand(BaseTransfer& transfer, const BencodedDict& request) {
    if (transfer.GetTransferKind() != kTransferJobKind)
        return ErrorInfo(SE_SM_INVALID_FOLDER_TYPE, "the transfer is not a job");
    auto& job = static_cast<TransferJob&>(transfer);
    if (request.Get("command") == nullptr) return ErrorInfo(SE_MISSING_REQUIRED_PARAMETER, "command");
    const auto platformCommand = [](const std::string& script) {
        BencodedDict dict;
        BencodedDict& entry = dict.InsertDict(kJobPlatformKey);
        entry.InsertString("shell", kJobDefaultShell);
        entry.InsertString("ext", "sh");
        entry.InsertString("script", script.data(), static_cast<int64_t>(script.size()));
        return dict;
    };
    ErrorInfo error;
    struct Setter {
        const char* key;
        bool (TransferJob::*set)(const BencodedDict&, ErrorInfo*);
    };
    static constexpr Setter kSetters[] = {
        {"command", &TransferJob::SetCommand},
        {"master_command", &TransferJob::SetMasterCommand},
        {"complete_command", &TransferJob::SetCompleteCommand},
    };
    for (const Setter& setter : kSetters) {
        const std::string text = request.GetStringCopy(setter.key);
        if (text.empty()) continue;
        if (!(job.*setter.set)(platformCommand(text), &error)) return error;
    }
    if (request.Get("commit") != nullptr) return job.Commit();
    return ErrorInfo();
}

// ---- Windows

int64_t TransferJob::LocalSecondsOfDay(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return int64_t(local.tm_hour) * 3600 + int64_t(local.tm_min) * 60 + int64_t(local.tm_sec);
}

bool TransferJob::IsInWindow(const ScriptWindow& window, int64_t secondsOfDay) {
    if (!HasWindow(window) || window.duration < 0 || window.start < 0) return false;
    if (window.duration >= kJobSecondsPerDay) return true;
    // Measured from the window's start, so a window that reaches past
    // midnight goes on into the next day.
    const int64_t since = ((secondsOfDay - window.start % kJobSecondsPerDay) % kJobSecondsPerDay + kJobSecondsPerDay) %
                          kJobSecondsPerDay;
    return since < window.duration;
}

bool TransferJob::IsInWindow(const ScriptWindow& window) {
    return IsInWindow(window, LocalSecondsOfDay(CoreWallNow.load(std::memory_order_relaxed)));
}

void TransferJob::SetScriptWindow(int index, ScriptWindow window) {
    if (index >= 0 && index < 4) commands.windows[index] = window;
}

ScriptWindow TransferJob::GetScriptWindow(int index) const {
    return index >= 0 && index < 4 ? commands.windows[index] : ScriptWindow();
}

void TransferJob::CheckScriptWindow() {
    if (state != JobState::WAITING_SCRIPT_EXECUTION) return;
    const ScriptWindow& window = commands.windows[JobCommands::kPost];
    if (HasWindow(window) && IsInWindow(window)) RunWaitingScript();
}

// ---- Environment

bool TransferJob::SetEnvironment(const std::vector<std::pair<std::string, std::string>>& vars, ErrorInfo* error) {
    for (const auto& [name, value] : vars) {
        if (!IsRefusedEnvironmentName(name)) continue;
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: environment refused: \"%s\" may not be set", &GetLogIdentity(),
                 name.c_str());
        if (error != nullptr)
            *error = ErrorInfo(SE_MISSING_REQUIRED_PARAMETER, "environment variable \"" + name + "\" may not be set");
        return false;
    }
    if (!HasClusterConfig()) {
        commands.environment = vars;
        return true;
    }
    // On a cluster the script sees the cluster's id and name; the member's
    // own follow under the cluster names.
    std::vector<std::pair<std::string, std::string>> renamed;
    renamed.reserve(vars.size() + 2);
    for (const auto& [name, value] : vars) {
        if (name == "TAG_AGENT_ID") {
            const Scaleout::RemoteClusterID id = GetClusterRemoteId();
            renamed.emplace_back(name, Base32Encode(id.data(), id.size()));
            renamed.emplace_back("TAG_CLUSTER_AGENT_ID", value);
        } else if (name == "TAG_AGENT_NAME") {
            renamed.emplace_back(name, GetClusterName());
            renamed.emplace_back("TAG_CLUSTER_AGENT_NAME", value);
        } else {
            renamed.emplace_back(name, value);
        }
    }
    commands.environment = std::move(renamed);
    return true;
}

// ---- Stored form

void TransferJob::SaveCommands(BencodeWriter& w) const {
    JobWriteCommand(w, "master_command", commands.masterCommand);
    JobWriteCommand(w, "pre_move_command", commands.preMoveCommand);
    JobWriteCommand(w, "command", commands.command);
    JobWriteCommand(w, "complete_command", commands.completeCommand);
    JobWriteWindowPart(w, "script_execution_window_start", commands.windows[JobCommands::kPost].start);
    JobWriteWindowPart(w, "script_execution_window_duration", commands.windows[JobCommands::kPost].duration);
    JobWriteWindowPart(w, "pre_move_script_execution_window_start", commands.windows[JobCommands::kPreMove].start);
    JobWriteWindowPart(w, "pre_move_script_execution_window_duration",
                       commands.windows[JobCommands::kPreMove].duration);
    if (commands.environment.empty()) return;
    w.WriteCString("env_vars");
    w.WriteRaw("l");
    for (const auto& [name, value] : commands.environment) {
        w.WriteRaw("d");
        w.WriteCString("name");
        w.WriteString(name.data(), static_cast<uint32_t>(name.size()));
        w.WriteCString("value");
        w.WriteString(value.data(), static_cast<uint32_t>(value.size()));
        w.WriteRaw("e");
    }
    w.WriteRaw("e");
}

void TransferJob::LoadCommands(const BencodedDict& record) {
    if (const BencodedDict* master = JobDictAt(record, "master_command")) commands.masterCommand = *master;
    const auto load = [&record](const char* key, BencodedDict& into) {
        if (record.Get(key) == nullptr) return;
        const BencodedDict* dict = JobDictAt(record, key);
        into = dict != nullptr ? *dict : BencodedDict();
    };
    load("pre_move_command", commands.preMoveCommand);
    load("command", commands.command);
    load("complete_command", commands.completeCommand);
    commands.environment.clear();
    const BencEntity* vars = record.Get("env_vars");
    if (vars != nullptr && vars->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*vars);
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const BencodedDict* pair = list.GetDict(i);
            if (pair == nullptr) continue;
            const std::string name = pair->GetStringCopy("name");
            // A stored name the console may no longer set is dropped.
            if (IsRefusedEnvironmentName(name)) continue;
            commands.environment.emplace_back(name, pair->GetStringCopy("value"));
        }
    }
    commands.windows[JobCommands::kPost] = {JobReadWindowPart(record, "script_execution_window_start"),
                                            JobReadWindowPart(record, "script_execution_window_duration")};
    commands.windows[JobCommands::kPreMove] = {JobReadWindowPart(record, "pre_move_script_execution_window_start"),
                                               JobReadWindowPart(record, "pre_move_script_execution_window_duration")};
}

// ---- Running a script

void TransferJob::ExecuteCommand(ScriptCommand& command) {
    if (command.script.empty()) {
        OnCommandExecuted(0);
        return;
    }
    if (DeferCommand(command)) return;
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferCommandStarted(this); });
    LogPrint(kJobScriptLogMask, "TRANSFER[%R]: will execute command: %s", &GetLogIdentity(),
             JobScriptSummary(command.script).c_str());
    LogPrintMasked(kJobScriptTextMask, "TRANSFER[%R]: will execute command:\n%s", &GetLogIdentity(),
                   command.script.c_str());
    runningScriptName = GetScriptName();
    // A command that cannot run here ends as a failed run of its stage.
    if (const std::string why = CheckCommand(command); !why.empty()) {
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: won't execute %s: %s", &GetLogIdentity(),
                 runningScriptName.c_str(), why.c_str());
        OnScriptFinished(127);
        return;
    }
    if (scriptLauncher == nullptr) {
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: no script launcher for %s", &GetLogIdentity(),
                 runningScriptName.c_str());
        OnScriptFinished(127);
        return;
    }
    ScriptDescriptor descriptor{command.script, command.shell.empty() ? kJobDefaultShell : command.shell, command.ext};
    auto job = std::make_unique<ExecuteScriptJob>(descriptor, GetLocalPath(GetPath()),
                                                  GetSettings()->Get<bool>(tsid::build_script_working_dir),
                                                  runningScriptName, commands.environment);
    job->SetActivity(kJobScriptActivity, jobActivityMonitor);
    job->SetProgressing(false);

    auto run = std::make_shared<JobScriptRun>();
    run->job = selfToken;
    // The end arrives on the core thread (the job's completion); the lines
    // and the control on the script's own thread, so they are posted.
    auto finished = std::make_shared<boost::signals2::scoped_connection>(job->SigFinished.connect([run](int32_t code) {
        const std::shared_ptr<BaseTransfer*> self = run->job.lock();
        if (self == nullptr || run->ended) return;
        run->ended = true;
        static_cast<TransferJob*>(*self)->OnScriptFinished(code);
    }));
    auto lines = std::make_shared<boost::signals2::scoped_connection>(
        // The run's own script name: a line may arrive after its end.
        job->SigLine.connect([token = std::weak_ptr<BaseTransfer*>(selfToken), name = runningScriptName](
                                 const std::string& line, bool err) {
            RunInMessageThread([token, name, line, err] {
                if (const std::shared_ptr<BaseTransfer*> self = token.lock())
                    static_cast<TransferJob*>(*self)->OnScriptLine(name, line, err);
            });
        }));
    auto control = std::make_shared<boost::signals2::scoped_connection>(
        job->SigControl.connect([run](IScriptControl* script) {
            RunInMessageThread([run, script] {
                const std::shared_ptr<BaseTransfer*> self = run->job.lock();
                if (self == nullptr || run->ended) return;
                static_cast<TransferJob*>(*self)->runningScript = script;
            });
        }));
    scriptConnections = {finished, lines, control};
    scriptPending = true;
    scriptLauncher->Launch(std::move(job));
}

void TransferJob::OnScriptFinished(int exitCode) {
    runningScript = nullptr;
    scriptPending = false;
    // What the script wrote last.
    ScheduleReadStatus("Script finished");
    ForEachListener([this, exitCode](SyncCoreListener& listener) { listener.OnTransferCommandFinished(this, exitCode); });
    if (IsTerminalState(state)) {
        // Ended meanwhile (expired, or aborted at shutdown): the end of a
        // script it stopped changes nothing more.
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: executed %s after the job ended, exit_code = %d",
                 &GetLogIdentity(), runningScriptName.c_str(), exitCode);
        runningScriptName.clear();
        return;
    }
    OnCommandExecuted(exitCode);
}

namespace {
TransferJob::ScriptOutputSink& JobScriptOutputSink() {
    static TransferJob::ScriptOutputSink sink;
    return sink;
}
}  // namespace

void TransferJob::SetScriptOutputSink(ScriptOutputSink sink) { JobScriptOutputSink() = std::move(sink); }

void TransferJob::OnScriptLine(const std::string& scriptName, const std::string& line, bool fromStderr) {
    JobScriptOutputEvent event;
    event.time = CoreWallNow.load(std::memory_order_relaxed);
    event.folderId = folderId;
    event.text = line;
    event.scriptName = scriptName;
    event.data = fromStderr ? "{\"isError\": true}" : "{\"isError\": false}";
    event.metadata = metadata;
    if (const ScriptOutputSink& sink = JobScriptOutputSink()) sink(event);
    else LogPrintMasked(kJobScriptTextMask, "TRANSFER[%R]: %s: %s", &GetLogIdentity(), event.scriptName.c_str(), line.c_str());
}

void TransferJob::FailJob(SYNC_ERROR code, const std::string& text) {
    SetState(JobState::CRITICAL_ERROR);
    ReportError(kErrorScopeJobs, code, false, text);
    Finish();
}

void TransferJob::OnCommandExecuted(int exitCode) {
    const std::string& name = runningScriptName.empty() ? GetScriptName() : runningScriptName;
    LogPrint(kJobScriptLogMask, "TRANSFER[%R]: executed %s, exit_code = %d", &GetLogIdentity(), name.c_str(),
             exitCode);
    if (exitCode != 0 && state != JobState::EXPIRED) {
        SYNC_ERROR code = 0;
        switch (state) {
            case JobState::EXECUTING_PRE_SCRIPT:
                code = SE_PRE_COMMAND_FAILED;
                break;
            case JobState::EXECUTING_PRE_MOVE_SCRIPT:
                code = SE_PRE_MOVE_COMMAND_FAILED;
                break;
            case JobState::EXECUTING_POST_SCRIPT:
                code = SE_POST_COMMAND_FAILED;
                break;
            case JobState::EXECUTING_COMPLETE_SCRIPT:
                code = SE_COMPLETE_COMMAND_FAILED;
                break;
            default:
                LogPrint(kJobScriptLogMask, "TRANSFER[%R]: OnCommandExecuted: unexpected job state %d",
                         &GetLogIdentity(), static_cast<int>(state));
                break;
        }
        const std::string text = name + " failed with error code " + std::to_string(exitCode);
        runningScriptName.clear();
        FailJob(code, text);
        return;
    }
    runningScriptName.clear();
    if (state == JobState::EXECUTING_COMPLETE_SCRIPT) Finish();
}

bool TransferJob::DeferCommand(ScriptCommand& command) {
    // Only a cluster follower defers: outside a cluster, and on its leader,
    // the command runs now.
    if (filesController) {
        if (GetClusterRole() <= ClusterRole::kLeader) return false;
    } else {
        // The files controller went with the job's run: the coordinator
        // knows the role.
        if (!HasClusterConfig()) return false;
        if (state != JobState::EXECUTING_COMPLETE_SCRIPT)
            ReportAssertFailure(QS_ASSERT_SOURCE("transfer/TransferJob"), kJobDeferOutsideCompleteLine, kAssertCode);
        if (IsClusterLeader()) return false;
    }
    deferredCommand = std::make_unique<DeferredCommand>();
    deferredCommand->command = std::move(command);
    return true;
}

void TransferJob::OnBecameClusterLeader() {
    BaseTransfer::OnBecameClusterLeader();
    std::unique_ptr<DeferredCommand> deferred = std::move(deferredCommand);
    if (deferred != nullptr && IsExecutingScriptState(state)) ExecuteCommand(deferred->command);
}

void TransferJob::OnLeaderPassedTransferState() {
    if (deferredCommand == nullptr) return;
    deferredCommand.reset();
    if (!IsExecutingScriptState(state)) return;
    LogPrint(kJobScriptLogMask, "TRANSFER[%R]: completing script as leader did", &GetLogIdentity());
    OnCommandExecuted(0);
}

// ---- Status file

std::string TransferJob::StatusFilePath(const std::string& path, const std::string& prefsFolderName) {
    if (path.empty()) return {};
    const char separator = path.front() == '\\' ? '\\' : '/';
    std::string out = path;
    // A path that is only the separator (the root) adds nothing of its own.
    if (out.size() == 1 && out.front() == separator) out.clear();
    if (!prefsFolderName.empty()) out += separator + prefsFolderName;
    out += separator;
    out += kJobStatusFileName;
    return out;
}

std::string TransferJob::GetStatusFilePath() const {
    return StatusFilePath(GetLocalPath(GetPath()), GetSettings()->Get<std::string>(tsid::transfer_job_prefs_folder_name));
}

bool TransferJob::ReadStatus() {
    if (state == JobState::EXPIRED) return true;
    const std::string path = GetStatusFilePath();
    if (path.empty()) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return true;
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: unable to open status file \"%s\", error - %s", &GetLogIdentity(),
                 path.c_str(), PlatformApi::ErrnoToString(error).c_str());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        ::close(fd);
        return true;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const int error = errno;
    ::close(fd);
    if (got < text.size()) {
        LogPrint(kJobScriptLogMask, "TRANSFER[%R]: unable to read status from file \"%s\", error - %s",
                 &GetLogIdentity(), path.c_str(), PlatformApi::ErrnoToString(got == 0 ? error : EIO).c_str());
        return false;
    }
    // Up to the first NUL, unchanged: a final line break is part of it.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    UpdateTransferStatus(text);
    return true;
}

void TransferJob::ScheduleReadStatus(const char* reason) {
    if (readStatusTask != nullptr) readStatusTask->Schedule(reason);
}
