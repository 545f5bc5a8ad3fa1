#pragma once
// One run of a user script: the job writes the script text to a private
// temporary file, runs it as a child process with the chosen interpreter,
// environment and working folder, and reports the output (raw chunks and
// lines), a control through which the run can be aborted, and the exit code.
//
// Threads: the creator sets the job up and connects the signals before it is
// launched. Afterwards Perform, the output handling and SigData, SigLine and
// SigControl run on the job's own disk thread; Complete and SigFinished on
// the core thread. Abort may come from any thread: the abort delay is an
// atomic, and the control state's mutex guards the abort descriptor, which
// is valid only while the process runs. Each signal guards its own slots.

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/Worker.h"

class ScriptLauncher;

// What to run: the script body, the interpreter command (empty: the file
// runs itself) and the file extension without the dot (may be empty).
struct ScriptDescriptor {
    std::string script;
    std::string shell;
    std::string ext;
};

// Lets whoever holds it stop a running script.
class IScriptControl {
public:
    virtual ~IScriptControl() = default;
    // Kills the process at once for 0, else when it has not ended within
    // that many seconds.
    virtual void Abort(uint64_t delaySeconds) = 0;
};

class ExecuteScriptJob : public Worker::Job {
public:
    using EnvPairs = std::vector<std::pair<std::string, std::string>>;

    // Shared by the job and its control.
    struct ControlCbImpl {
        std::mutex mutex;
        // The write end of the runner's abort pipe; -1 while no process runs.
        int32_t abortPipeFd = -1;
    };

    class ControlCb final : public IScriptControl {
    public:
        ControlCb();
        // An abort asked for before the process starts is applied when it
        // starts; one after it ended is only logged.
        void Abort(uint64_t delaySeconds) override;
        // -1 until Abort is called.
        int64_t GetAbortDelay() const { return abortDelay_.load(std::memory_order_acquire); }
        // Job thread: the runner started the process / ended the run.
        void OnProcessStarted(int32_t abortPipeFd);
        void OnProcessEnded();

    private:
        std::shared_ptr<ControlCbImpl> impl_;
        std::atomic<int64_t> abortDelay_{-1};
    };

    ExecuteScriptJob();
    ExecuteScriptJob(const ScriptDescriptor& script, std::string workingDir, bool buildWorkingDir, std::string name,
                     EnvPairs env);
    ~ExecuteScriptJob() override;

    // Setters for a default-constructed job; each returns the job.
    ExecuteScriptJob& SetScript(const ScriptDescriptor& script);
    ExecuteScriptJob& SetWorkingDir(std::string workingDir);
    ExecuteScriptJob& SetBuildWorkingDir(bool build);
    ExecuteScriptJob& SetName(std::string name);
    ExecuteScriptJob& SetEnv(EnvPairs env);

    // Worker::Job: writes the file, runs it, deletes it; always finished.
    bool Perform() override;
    // Core thread: SigFinished, then the launcher hears of the end.
    bool Complete() override;
    // Empty before the process started, else the name and the seconds since.
    std::string GetActivityInfo() const override;
    const char* GetName() override { return name_.c_str(); }

    // Runs the script file on the calling thread; the exit code, or the
    // runner's error number.
    virtual int32_t ExecuteScript(const std::string& path);

    IScriptControl& GetControl() { return control_; }
    // The exit code or error number; read on the core thread after the run.
    int32_t GetResult() const { return result_; }
    int64_t GetPoolId() const { return poolId_; }
    const std::string& GetJobName() const { return name_; }

    // The process arguments for the interpreter and the file: ["/bin/sh",
    // path] for exactly "/bin/sh", [path] for none, else "/bin/sh" "-c" with
    // the shell text, a blank and the path quoted as one shell word.
    static std::vector<std::string> BuildArguments(const std::string& shell, const std::string& path);
    // "name=value" texts sorted by name: the inherited entries without the
    // agent's key variable, then the pairs, each replacing a same-named one.
    static std::vector<std::string> BuildEnvironment(const char* const* inherited, const EnvPairs& env);

    boost::signals2::signal<void(int32_t code)> SigFinished;
    boost::signals2::signal<void(const std::string& line, bool fromStderr)> SigLine;
    boost::signals2::signal<void(const uint8_t* bytes, uint64_t length, bool fromStderr)> SigData;
    boost::signals2::signal<void(IScriptControl* control)> SigControl;

private:
    friend class ScriptLauncher;

    // The script file's path, or the error number of the failure (logged).
    int32_t WriteScriptFile(std::string& path);
    void OnOutput(const uint8_t* bytes, size_t length, bool fromStderr);

    ControlCb control_;
    int32_t result_ = 0;
    ScriptDescriptor script_;
    std::string workingDir_;
    std::string name_;
    EnvPairs env_;
    // Set by the launcher on the core thread; it may be gone by completion.
    std::weak_ptr<ScriptLauncher> launcher_;
    int64_t poolId_ = -1;
    // Text after the last line end, per stream (0 output, 1 error).
    std::string lineBuffer_[2];
    bool buildWorkingDir_ = false;
    // Steady seconds; read by the jobs monitor on other threads.
    std::atomic<int64_t> startTime_{-1};
};
