#include "jqv/quorbel-cpu/QuorbelCpuRunFunction.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/transfer/ExecuteScriptJob.h"
#include "core/state/SettingsFile.h"
#include "errors/SyncErrors.h"
#include "fs/posix/LocalFS.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/path/FolderPathMacros.h"
#include "util/string/strfmt.h"

namespace QuorbelCpu {

namespace {

constexpr char kMalformed[] = "runfunction is incorrectly formatted";

const std::string& StringAt(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : kBencEmptyString;
}

// The bytes up to the first NUL.
std::string TextOf(const ByteVector& bytes) {
    const char* text = reinterpret_cast<const char*>(bytes.data());
    return bytes.empty() ? std::string() : std::string(text, strnlen(text, bytes.size()));
}

// The runner ends each stream with a line feed of its own once the script
// has ended; what is left is what the script wrote.
void DropRunnerLineEnd(ByteVector& bytes) {
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
}

std::string ArgumentValue(const BencEntity& value) {
    return value.GetType() == BENC_STRING ? value.GetString() : BencToJson(value);
}

std::string Transform(const std::string& value, const std::string& transform) {
    if (transform == "expandVars") return ExpandPathMacros(value);
    if (transform == "normalizePath") return LocalFS::NormalizePath(value);
    throw std::runtime_error("Unsupported transformation function: " + transform);
}

ExecuteScriptJob::EnvPairs BuildEnvironment(const BencodedList& args) {
    ExecuteScriptJob::EnvPairs env;
    for (size_t i = 0; i < args.GetCount(); ++i) {
        const BencEntity* item = args.At(i);
        if (item == nullptr || item->GetType() != BENC_DICT) throw std::runtime_error(kMalformed);
        const auto& arg = static_cast<const BencodedDict&>(*item);
        const BencEntity* value = arg.Get("value");
        if (value == nullptr) throw std::runtime_error(kMalformed);
        std::string name = StringAt(arg, "name");
        if (name.empty()) name = StrFormat("_%d", static_cast<int>(i + 1));
        // A name of the console's choice must not reach the loader or a
        // shell's start-up: those would run code before the script.
        if (!RunFunction::IsAllowedArgumentName(name)) throw std::runtime_error(kMalformed);
        std::string text = ArgumentValue(*value);
        const BencEntity* transforms = arg.Get("transforms");
        if (transforms != nullptr && transforms->GetType() == BENC_LIST) {
            const auto& list = static_cast<const BencodedList&>(*transforms);
            for (size_t t = 0; t < list.GetCount(); ++t) {
                const BencEntity* step = list.At(t);
                text = Transform(text, step != nullptr && step->GetType() == BENC_STRING ? step->GetString()
                                                                                         : std::string());
            }
        }
        env.emplace_back(std::move(name), std::move(text));
    }
    // The macros come last: the agent's own values win over arguments of
    // the same names.
    for (const auto& [key, value] : BuildPathMacroTable()) {
        if (key.size() < 3 || key.front() != '%' || key.back() != '%') continue;
        env.emplace_back(key.substr(1, key.size() - 2), value);
    }
    return env;
}

}  // namespace

// ---- SignalConnector

void SignalConnector::Started(IScriptControl* control) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    control_ = control;
    listener_->OnScriptStarted(control);
    if (cancelled_ && control != nullptr) control->Abort(0);
}

void SignalConnector::Output(const uint8_t* bytes, uint64_t length, bool fromStderr) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_->OnScriptOutput(bytes, length, fromStderr);
}

void SignalConnector::Finished(int32_t code) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    control_ = nullptr;
    listener_->OnScriptFinished(code);
}

void SignalConnector::Cancel() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cancelled_ = true;
    if (control_ != nullptr) control_->Abort(0);
}

void SignalConnector::Detach() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = &null_;
}

// ---- RunFunction

RunFunction::RunFunction(const BencodedDict& message, ITaskCallback* job)
    : AbstractRequest(message, job), connector_(std::make_shared<SignalConnector>(this)) {}

RunFunction::~RunFunction() { connector_->Detach(); }

bool RunFunction::IsAllowedArgumentName(const std::string& name) {
    if (name.empty() || TransferJob::IsRefusedEnvironmentName(name)) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name.front())) return false;
    for (const char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

bool RunFunction::Execute(std::vector<std::shared_ptr<AbstractRequest>>&) {
    const BencodedDict& message = GetMessage();
    const std::string& lang = StringAt(message, "lang");
    const std::string& name = StringAt(message, "name");
    const std::string& text = StringAt(message, "text");
    const BencEntity* args = message.Get("args");
    if (lang.empty() || name.empty() || text.empty() || args == nullptr || args->GetType() != BENC_LIST)
        throw std::runtime_error(kMalformed);
    // Every argument is checked before anything runs.
    ExecuteScriptJob::EnvPairs env = BuildEnvironment(static_cast<const BencodedList&>(*args));

    if (IsRestrictedConsoleAccess()) {
        CompleteWithError(SyncErrorMessage(SE_SM_SCRIPTS_ARE_FORBIDDEN));
        return false;
    }
    const std::string& shell = StringAt(message, "shell");
    if (shell.empty()) {
        CompleteWithError(StrFormat("This agent does not support scripts in %s, shell=%s", lang.c_str(), shell.c_str()));
        return false;
    }
    const std::string& cwd = StringAt(message, "cwd");
    const std::string workingDir = ExpandPathMacros(cwd.empty() ? std::string(GetStoragePath()) : cwd);

    auto job = std::make_unique<ExecuteScriptJob>(ScriptDescriptor{text, shell, lang}, workingDir, false, name,
                                                  std::move(env));
    ConnectScriptSignals(*job);
    GetJob()->LaunchScript(job);
    return true;
}

void RunFunction::ConnectScriptSignals(ExecuteScriptJob& job) {
    const std::shared_ptr<SignalConnector> connector = connector_;
    job.SigFinished.connect([connector](int32_t code) { connector->Finished(code); });
    job.SigData.connect([connector](const uint8_t* bytes, uint64_t length, bool fromStderr) {
        connector->Output(bytes, length, fromStderr);
    });
    job.SigControl.connect([connector](IScriptControl* control) { connector->Started(control); });
}

void RunFunction::Cancel(bool removeFolder) {
    cancelled_.exchange(true);
    connector_->Cancel();
    AbstractRequest::Cancel(removeFolder);
}

void RunFunction::OnScriptStarted(IScriptControl*) {}

void RunFunction::OnScriptOutput(const uint8_t* bytes, uint64_t length, bool fromStderr) {
    ByteVector& into = fromStderr ? errOut_ : out_;
    into.insert(into.end(), bytes, bytes + length);
}

void RunFunction::OnScriptFinished(int32_t code) {
    if (cancelled_.load()) return;
    DropRunnerLineEnd(errOut_);
    DropRunnerLineEnd(out_);
    // Each answer may end this run function: nothing of it is touched after.
    if (!errOut_.empty()) {
        CompleteWithError(TextOf(errOut_));
    } else if (code == 0) {
        CompleteWithOutput(out_);
    } else {
        CompleteWithError(StrFormat("Failed to execute script, err=%d\n", code) + TextOf(out_));
    }
}

}  // namespace QuorbelCpu
