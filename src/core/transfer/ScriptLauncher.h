#pragma once
// Starts the core's script jobs, each on a one-thread disk pool of its own,
// and keeps at most max_running_scripts of them running; the others wait in
// arrival order and take over the pool of the next script that finishes.
//
// Threads: Launch and OnScriptExecuted run on the core thread (core lock
// held), which alone touches the running count and the waiting jobs. The
// jobs run on their pools and complete on the core thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class DiskIO;
class ExecuteScriptJob;
struct RunContext;

class ScriptLauncher : public std::enable_shared_from_this<ScriptLauncher> {
public:
    // Made with make_shared: jobs hold the launcher weakly.
    explicit ScriptLauncher(std::shared_ptr<RunContext> runContext);
    // Waiting jobs go with it unrun.
    ~ScriptLauncher();
    ScriptLauncher(const ScriptLauncher&) = delete;
    ScriptLauncher& operator=(const ScriptLauncher&) = delete;

    void Launch(std::unique_ptr<ExecuteScriptJob> job);
    // From the job's completion: its place and pool go to the next waiting
    // job, or the pool is destroyed.
    void OnScriptExecuted(ExecuteScriptJob* job);

    int32_t GetRunningCount() const { return running_; }
    size_t GetPendingCount() const { return pending_.size(); }

private:
    std::shared_ptr<DiskIO> GetDiskIO() const;

    std::shared_ptr<RunContext> runContext_;
    int32_t running_ = 0;
    std::deque<std::unique_ptr<ExecuteScriptJob>> pending_;
};
