#pragma once
// The HTTP message thread: pooled HTTP connections deliver their replies
// here, and the connection pool keeps its lists here. It sleeps in poll on
// a wake-up eventfd (at most 100 ms), runs posted tasks in posting order,
// its fine timers and the worker completions queued by code on it.
//
// Threads: PostTask, Stop, IsRunning and IsCurrentThread from any thread;
// everything else on the thread itself. tasksMutex_ guards tasks_ and
// sleeping_: a post wakes the thread only when it is about to wait, since a
// busy thread looks at its tasks again before waiting. signalled_ keeps
// the eventfd at one wake-up per pass.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/SocketPipeMsgThread.h"
#include "util/threads/ThreadTimer.h"

class WorkCompleter;

class HttpMessageThread {
public:
    // completer: where worker jobs queued on this thread complete; may be
    // empty. Throws std::system_error "thread constructor failed" when the
    // thread cannot be made.
    explicit HttpMessageThread(std::weak_ptr<WorkCompleter> completer);
    ~HttpMessageThread();
    HttpMessageThread(const HttpMessageThread&) = delete;
    HttpMessageThread& operator=(const HttpMessageThread&) = delete;

    // False once the stop task was posted: the task is then dropped.
    bool PostTask(std::function<void()> task);
    // Tasks posted before run first; joins the thread.
    void Stop();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    bool IsCurrentThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // The completion queue of worker jobs queued by code on this thread; -1
    // until the thread registered it (or without a completer).
    int32_t completionQueueId() const { return queueId_.load(std::memory_order_acquire); }
    // Thread only.
    void AddTimer(std::shared_ptr<ThreadTimer> timer) { timers_.Add(std::move(timer)); }

private:
    void ThreadLoop();
    void Wake();

    std::weak_ptr<WorkCompleter> completer_;
    int wakeFd_ = -1;
    std::atomic<bool> signalled_{false};
    std::atomic<bool> running_{true};
    // Set once the stop task is queued: later posts are refused.
    bool stopping_ = false;
    bool sleeping_ = false;
    ThreadTimerList timers_;
    std::mutex tasksMutex_;
    std::vector<std::function<void()>> tasks_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<int32_t> queueId_{-1};
    std::thread thread_;
};

// The delivery context of the pool's connections. Destroying it stops and
// joins the thread.
class HttpMsgThreadConfig final : public DataPipeMessageThreadConfig {
public:
    explicit HttpMsgThreadConfig(std::weak_ptr<WorkCompleter> completer);
    ~HttpMsgThreadConfig() override;

    bool Post(std::function<void()> fn) override { return thread_->PostTask(std::move(fn)); }
    bool IsRunning() override { return thread_->IsRunning(); }
    void AddTimer(std::shared_ptr<ThreadTimer> timer) override;
    bool IsCurrentThread() override { return thread_->IsCurrentThread(); }

    HttpMessageThread& thread() { return *thread_; }

private:
    std::unique_ptr<HttpMessageThread> thread_;
};
