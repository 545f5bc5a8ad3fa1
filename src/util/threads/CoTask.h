#pragma once
// Coroutine frames that can await each other: the task type behind the core's
// scheduled coroutine tasks and the coroutine jobs of the worker threads.
//
// Threads: a frame is resumed by one thread at a time; whoever owns the task
// hands it between threads (a job queue, the message thread's list).

#include <coroutine>
#include <cstdint>
#include <utility>

namespace CoTask {

// Frame state shared by both coroutine kinds so that they can await each other.
struct PromiseBase {
    std::coroutine_handle<> self;
    PromiseBase* child = nullptr;   // the nested task being awaited (owned)
    PromiseBase* parent = nullptr;  // the frame awaiting this one
    bool suspended = false;         // waits for an outside event

    PromiseBase() = default;
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;
    ~PromiseBase();

    bool Finished() const { return self.done(); }
    PromiseBase* Root() {
        PromiseBase* p = this;
        while (p->parent != nullptr) p = p->parent;
        return p;
    }
    [[noreturn]] static void UnhandledException();
};

// Resumes the innermost awaited frame; a parent whose child finished
// continues in the same call. Returns whether the coroutine still runs.
bool ResumeInnermost(PromiseBase& frame);

// Owns one coroutine frame. Initial is std::suspend_always (the body starts at
// the first resume) or std::suspend_never (the body runs until its first
// suspension inside the call that creates it).
template <class Initial>
class BaseTask {
public:
    struct promise_type : PromiseBase {
        BaseTask get_return_object() {
            self = std::coroutine_handle<promise_type>::from_promise(*this);
            return BaseTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        Initial initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() { UnhandledException(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    BaseTask() = default;
    explicit BaseTask(Handle h) : handle_(h) {}
    BaseTask(BaseTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    BaseTask& operator=(BaseTask&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~BaseTask() { Reset(); }

    bool Valid() const { return static_cast<bool>(handle_); }
    bool Finished() const { return !handle_ || handle_.done(); }
    bool IsSuspended() const { return handle_ && handle_.promise().suspended; }
    void ClearSuspended() {
        if (handle_) handle_.promise().suspended = false;
    }
    bool ResumeInnermost() { return handle_ && CoTask::ResumeInnermost(handle_.promise()); }
    void Reset() {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

    // Awaiting a task hands its frame to the awaiting coroutine, which then
    // resumes at the nested task until that one finishes.
    struct Awaiter {
        BaseTask& task;
        bool await_ready() const noexcept { return task.Finished(); }
        template <class P>
        void await_suspend(std::coroutine_handle<P> parent) noexcept {
            PromiseBase& p = parent.promise();
            PromiseBase& c = task.handle_.promise();
            task.handle_ = {};
            c.parent = &p;
            p.child = &c;
        }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() && noexcept { return Awaiter{*this}; }

private:
    Handle handle_;
};

// Suspends the whole run until its owner clears the flag (ScheduledBaseCoTask::Resume).
struct WaitForResume {
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        h.promise().Root()->suspended = true;
    }
    void await_resume() const noexcept {}
};

}  // namespace CoTask

namespace CoTask {
using LazyTask = BaseTask<std::suspend_always>;
using EagerTask = BaseTask<std::suspend_never>;
}  // namespace CoTask

namespace CoUtil {

// Lets a long loop give the message thread back every (mask + 1)-th step.
struct Scheduler {
    uint64_t counter = 0;
    uint64_t mask = 8191;

    struct YieldAwaiter {
        bool ready;
        bool await_ready() const noexcept { return ready; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const noexcept {}
    };
    // co_await scheduler.Yield(): suspends until the next co-task walk only
    // when the advanced counter has no bits under the mask.
    YieldAwaiter Yield() noexcept { return YieldAwaiter{((++counter) & mask) != 0}; }

    // Counter and mask 0: every check suspends, so its users resume at
    // once. Shared; core thread only.
    static Scheduler& GetDefault();
};

}  // namespace CoUtil
