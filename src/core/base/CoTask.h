#pragma once
// Coroutine tasks of the core and their scheduling on the message thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "util/threads/CoTask.h"

// What the coroutine tasks need of the core message thread. The thread itself
// walks its task list once per second (SecondsTick) and once per cycle
// (InvokeImmediately), and its co-task list once per cycle (InvokeCoTask).
class TaskHost {
public:
    virtual ~TaskHost() = default;
    // The core clock: whole seconds, advanced once per second by the thread.
    virtual int64_t CoreNow() const = 0;
    // Ends the thread's current wait early; callable from any thread.
    virtual void Wake() = 0;
    virtual void AddTask(class BaseTask* task) = 0;
    virtual void RemoveTask(class BaseTask* task) = 0;
    virtual void AddCoTask(class BaseTask* task) = 0;
    virtual void RemoveCoTask(class BaseTask* task) = 0;
};

// The host that new tasks register with; null until one is installed.
TaskHost* GetTaskHost();
void SetTaskHost(TaskHost* host);

// Work registered with the message thread for the life of the object.
class BaseTask {
public:
    BaseTask();
    virtual ~BaseTask();
    BaseTask(const BaseTask&) = delete;
    BaseTask& operator=(const BaseTask&) = delete;

    virtual void SecondsTick() = 0;
    virtual void InvokeImmediately() = 0;
    // True when the loop should skip its next wait.
    virtual bool InvokeCoTask() { return false; }

protected:
    TaskHost* Host() const { return host_; }

private:
    TaskHost* host_;
};

// A coroutine run started after an interval or on request, at most one run at
// a time, resumed once per message-thread cycle until it finishes.
template <class Task>
class ScheduledBaseCoTask : public BaseTask {
public:
    using Factory = std::function<Task(CoUtil::Scheduler&)>;

    ScheduledBaseCoTask(std::function<int()> interval, Factory factory, const char* name);
    ScheduledBaseCoTask(Factory factory, const char* name, CoUtil::Scheduler scheduler);
    ~ScheduledBaseCoTask() override;

    void Schedule(const char* reason);
    void ForceRun(const std::string& reason);
    void Abort();
    void Resume();
    bool IsActive() const { return run_.has_value() || starting_; }
    bool IsSuspended() const { return run_.has_value() && run_->IsSuspended(); }
    bool IsPending() const { return pending_; }
    const char* GetName() const { return name_; }
    // The reason of the latest request.
    const std::string& GetReason() const { return reason_; }

    void SecondsTick() override;
    void InvokeImmediately() override;
    bool InvokeCoTask() override;

private:
    int64_t Interval() const { return interval_(); }
    void StartRun();
    void EndRun();

    CoUtil::Scheduler scheduler_;
    Factory factory_;
    std::function<int()> interval_;
    std::optional<Task> run_;
    int64_t lastFinish_ = 0;
    int64_t nextDue_ = 0;
    bool pending_ = false;
    bool forceRun_ = false;
    // An eager coroutine runs inside its factory: a request it makes there
    // waits for the run's end like any request made during a run.
    bool starting_ = false;
    const char* name_;
    std::string reason_;
};

extern template class ScheduledBaseCoTask<CoTask::LazyTask>;
extern template class ScheduledBaseCoTask<CoTask::EagerTask>;
