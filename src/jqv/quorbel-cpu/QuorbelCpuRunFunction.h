#pragma once
// "runfunction": runs a script the console sends through the core's script
// launcher and answers with what it printed. The arguments reach the script
// as environment variables, followed by the agent's path macros.
//
// Threads: Execute, Cancel and the end of the script run on the core thread;
// the start and the output come on the script's own disk thread while it
// runs. Every delivery holds the connector's mutex, so the buffers, the
// answer and the run function's destruction never overlap.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "util/memory/ByteVector.h"

class ExecuteScriptJob;
class IScriptControl;

namespace QuorbelCpu {

// What a script job tells the one who launched it.
class ScriptSignalListener {
public:
    virtual void OnScriptFinished(int32_t code) = 0;
    virtual void OnScriptStarted(IScriptControl* control) = 0;
    virtual void OnScriptOutput(const uint8_t* bytes, uint64_t length, bool fromStderr) = 0;

protected:
    ~ScriptSignalListener() = default;
};

class NullSignalHandler final : public ScriptSignalListener {
public:
    void OnScriptFinished(int32_t) override {}
    void OnScriptStarted(IScriptControl*) override {}
    void OnScriptOutput(const uint8_t*, uint64_t, bool) override {}
};

// Held by the run function and by each signal slot of its script job, so it
// outlives a run function whose script still runs. It also keeps the
// script's control and the cancel: a cancelled run function leaves its job
// at once, and its script must still be stopped, now or as it starts.
class SignalConnector {
public:
    explicit SignalConnector(ScriptSignalListener* listener) : listener_(listener) {}

    void Started(IScriptControl* control);
    void Output(const uint8_t* bytes, uint64_t length, bool fromStderr);
    void Finished(int32_t code);
    // Aborts the script now when it runs, else as soon as it starts.
    void Cancel();
    // Later deliveries reach nobody; one in progress ends first.
    void Detach();

private:
    std::recursive_mutex mutex_;
    ScriptSignalListener* listener_;
    NullSignalHandler null_;
    IScriptControl* control_ = nullptr;
    bool cancelled_ = false;
};

class RunFunction final : public AbstractRequest, public ScriptSignalListener {
public:
    RunFunction(const BencodedDict& message, ITaskCallback* job);
    ~RunFunction() override;

    bool Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) override;
    // Aborts the script, sends no answer and leaves the job's running
    // requests, so that the same request sent again runs anew.
    void Cancel(bool removeFolder) override;

    void OnScriptFinished(int32_t code) override;
    void OnScriptStarted(IScriptControl* control) override;
    void OnScriptOutput(const uint8_t* bytes, uint64_t length, bool fromStderr) override;

    // Whether the text may name a script's environment variable: a plain
    // shell name, and none of the loader's or the shells' start-up names.
    static bool IsAllowedArgumentName(const std::string& name);

private:
    void ConnectScriptSignals(ExecuteScriptJob& job);

    ByteVector errOut_;
    ByteVector out_;
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<SignalConnector> connector_;
};

}  // namespace QuorbelCpu
