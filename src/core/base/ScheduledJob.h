#pragma once
// A scheduled callback that starts one job at a time: while a job it started
// is alive, its task's run is refused and retried a second later.
//
// Threads: construction, the callback and Worker binding/unbinding run on
// the core thread with the core lock held; the live-worker count is atomic
// only because a worker may be destroyed while another thread reads it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class ScheduledTask;

class ScheduledJob {
public:
    // The base of the jobs a scheduled job's callback creates; the creator
    // binds the job right after constructing it.
    class Worker {
    public:
        Worker() = default;
        virtual ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

        void BindScheduledJob(ScheduledJob* owner);
        // The binding ends now rather than at destruction.
        void ReleaseScheduledJob();

    private:
        // Shared with the scheduled job, so a job outliving it stays safe.
        std::shared_ptr<std::atomic<int32_t>> count_;
    };

    ScheduledJob(std::function<int()> interval, std::function<void()> callback, const char* name);
    ~ScheduledJob();
    ScheduledJob(const ScheduledJob&) = delete;
    ScheduledJob& operator=(const ScheduledJob&) = delete;

    // The task's run: the callback when no bound job is alive.
    bool OnInvoke();
    const std::shared_ptr<ScheduledTask>& GetTask() const { return task_; }
    int32_t GetLiveWorkers() const { return liveWorkers_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<ScheduledTask> task_;
    std::shared_ptr<std::atomic<int32_t>> liveWorkers_ = std::make_shared<std::atomic<int32_t>>(0);
    std::function<void()> callback_;
};
