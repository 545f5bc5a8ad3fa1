#include "core/base/CoTask.h"

#include "logging/Log.h"

namespace {
TaskHost* g_taskHost = nullptr;
}

TaskHost* GetTaskHost() { return g_taskHost; }
void SetTaskHost(TaskHost* host) { g_taskHost = host; }

BaseTask::BaseTask() : host_(g_taskHost) {
    if (host_ != nullptr) host_->AddTask(this);
}

BaseTask::~BaseTask() {
    if (host_ != nullptr) host_->RemoveTask(this);
}

template <class Task>
ScheduledBaseCoTask<Task>::ScheduledBaseCoTask(std::function<int()> interval, Factory factory, const char* name)
    : factory_(std::move(factory)), interval_(std::move(interval)), name_(name) {
    if (!interval_) interval_ = [] { return -1; };
    if (TaskHost* host = Host()) host->AddCoTask(this);
}

template <class Task>
ScheduledBaseCoTask<Task>::ScheduledBaseCoTask(Factory factory, const char* name, CoUtil::Scheduler scheduler)
    : scheduler_(scheduler), factory_(std::move(factory)), interval_([] { return -1; }), name_(name) {
    if (TaskHost* host = Host()) host->AddCoTask(this);
}

template <class Task>
ScheduledBaseCoTask<Task>::~ScheduledBaseCoTask() {
    if (TaskHost* host = Host()) host->RemoveCoTask(this);
    run_.reset();
}

template <class Task>
void ScheduledBaseCoTask<Task>::Schedule(const char* reason) {
    if (pending_) return;
    reason_ = reason != nullptr ? reason : "";
    pending_ = true;
    if (IsActive()) return;
    const int64_t interval = Interval();
    const int64_t now = Host() != nullptr ? Host()->CoreNow() : 0;
    if (now - lastFinish_ > interval) {
        if (Host() != nullptr) Host()->Wake();
        forceRun_ = true;
    }
    nextDue_ = lastFinish_ + interval;
}

template <class Task>
void ScheduledBaseCoTask<Task>::ForceRun(const std::string& reason) {
    reason_ = reason;
    forceRun_ = true;
    LogPrintMasked(1, "ScheduledBaseCoTask: \"%s\" force run, reason:%s", name_, reason_.c_str());
    if (Host() != nullptr) Host()->Wake();
}

template <class Task>
void ScheduledBaseCoTask<Task>::InvokeImmediately() {
    if (!forceRun_ || run_) return;
    pending_ = false;
    forceRun_ = false;
    LogPrintMasked(1, "ScheduledBaseCoTask: \"%s\" invoked: immediately, reason:%s", name_, reason_.c_str());
    StartRun();
}

template <class Task>
void ScheduledBaseCoTask<Task>::SecondsTick() {
    if (!pending_ || run_) return;
    const int64_t now = Host() != nullptr ? Host()->CoreNow() : 0;
    if (nextDue_ > now) return;
    pending_ = false;
    forceRun_ = false;
    LogPrintMasked(1, "ScheduledBaseCoTask: \"%s\" invoked: timer, reason:%s", name_, reason_.c_str());
    StartRun();
}

template <class Task>
void ScheduledBaseCoTask<Task>::StartRun() {
    // The factory may throw (empty function); no run is recorded then.
    starting_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{starting_};
    run_.emplace(factory_(scheduler_));
}

template <class Task>
bool ScheduledBaseCoTask<Task>::InvokeCoTask() {
    if (!run_ || run_->IsSuspended()) return false;
    if (run_->ResumeInnermost()) return true;
    LogPrintMasked(1, "ScheduledBaseCoTask: \"%s\" finished", name_);
    EndRun();
    return false;
}

template <class Task>
void ScheduledBaseCoTask<Task>::Abort() {
    if (!run_) return;
    LogPrintMasked(1, "ScheduledBaseCoTask: \"%s\" aborted", name_);
    EndRun();
}

template <class Task>
void ScheduledBaseCoTask<Task>::EndRun() {
    lastFinish_ = Host() != nullptr ? Host()->CoreNow() : 0;
    run_.reset();
    if (pending_) nextDue_ = lastFinish_ + Interval();
}

template <class Task>
void ScheduledBaseCoTask<Task>::Resume() {
    if (!run_) return;
    run_->ClearSuspended();
    if (Host() != nullptr) Host()->Wake();
}

template class ScheduledBaseCoTask<CoTask::LazyTask>;
template class ScheduledBaseCoTask<CoTask::EagerTask>;
