#pragma once
// Doubles for the job-activity tests: clocks the test sets, a core thread
// that runs handed-over tasks only when the test says so, a log capture and a
// job with a fixed info text.

#include <atomic>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/LineCapture.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/JobCoreServices.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace jobtest {

class TestClock final : public JobActivityMonitor::Clock {
public:
    int64_t Now() const override { return now.load(); }
    uint64_t MonotonicMillis() const override { return millis.load(); }
    std::atomic<int64_t> now{1000};
    std::atomic<uint64_t> millis{0};
};

// Installed for the life of the object. Tasks for the core thread wait
// until RunTasks; every job queued without an activity gets the catch-all
// one and the given monitor.
class HeldCoreThread final : public JobCoreServices {
public:
    explicit HeldCoreThread(std::shared_ptr<JobActivityMonitor> global = nullptr) : global_(std::move(global)) {
        SetJobCoreServices(this);
    }
    ~HeldCoreThread() { SetJobCoreServices(nullptr); }
    void SetDefaultJobActivity(Worker::Job& job) override { job.SetActivity(JobActivityMonitor::kCatchAll, global_); }
    void RunInMessageThread(std::function<void()> task) override {
        std::lock_guard<std::mutex> hold(lock_);
        tasks_.push_back(std::move(task));
    }
    bool HoldsCoreLock() const override { return holdsCoreLock.load(); }
    size_t Waiting() {
        std::lock_guard<std::mutex> hold(lock_);
        return tasks_.size();
    }
    void RunTasks() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> hold(lock_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

    // What the trash and other lock-aware callers are told.
    std::atomic<bool> holdsCoreLock{false};

private:
    std::shared_ptr<JobActivityMonitor> global_;
    std::mutex lock_;
    std::vector<std::function<void()>> tasks_;
};

// Keeps every log line, masked ones included, while installed.
using LogCapture = LineCapture;

class InfoJob : public Worker::Job {
public:
    InfoJob(int activity, std::shared_ptr<JobActivityMonitor> monitor, std::string text = "")
        : info(std::move(text)) {
        SetActivity(activity, std::move(monitor));
        SetCompletionQueue(0);
    }
    bool Perform() override { return true; }
    bool Complete() override { return true; }
    std::string GetActivityInfo() const override { return info; }
    bool IsAlwaysMonitored() const override { return always; }
    std::string info;
    bool always = false;
};

// Records what a monitor feeds a report, one text per call.
class RecordingSerializer final : public BaseJobActivityMonitorSerializer {
public:
    void AddJob(int activity, const std::string& info) override {
        calls.push_back("job " + std::to_string(activity) + " " + info);
    }
    void AddStuckJob(int activity, int64_t time, const std::string& info) override {
        calls.push_back("stuck " + std::to_string(activity) + " " + std::to_string(time) + " " + info);
    }
    void AddPending(int activity, int64_t count) override {
        if (count != 0) calls.push_back("pending " + std::to_string(activity) + " " + std::to_string(count));
    }
    std::vector<std::string> calls;
};

inline std::vector<std::string> Collected(JobActivityMonitor& monitor) {
    RecordingSerializer serializer;
    monitor.Collect(serializer);
    return serializer.calls;
}

}  // namespace jobtest
