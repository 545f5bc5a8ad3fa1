#pragma once
// The serial core queue: named operations run one at a time on the queue's
// own worker thread, in the order added. The queue starts suspended while
// the core has not started, so that nothing reaches a core that does not
// exist yet; after Close it is suspended and empty for good.
//
// Threads: every call is safe on any thread (one mutex guards the waiting
// operations and the flags). Operations run on the worker without the mutex.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class CoreQueue {
public:
    explicit CoreQueue(bool suspended);
    // Cancels what still waits and joins the worker (after the running one).
    ~CoreQueue();
    CoreQueue(const CoreQueue&) = delete;
    CoreQueue& operator=(const CoreQueue&) = delete;

    // While an operation of that name waits: replace cancels it and queues
    // this one at the end; otherwise this one is dropped. False when it was
    // dropped (a waiting one kept, or the queue closed).
    bool AddUnique(const std::string& name, bool replace, std::function<void()> work);

    void SetSuspended(bool suspended);
    bool IsSuspended() const;
    // Suspends for good and cancels everything waiting.
    void Close();
    size_t Waiting() const;

private:
    struct Operation {
        std::string name;
        std::function<void()> work;
    };
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Operation> waiting_;
    bool suspended_;
    bool closed_ = false;
    bool stopping_ = false;
    std::thread worker_;
};
