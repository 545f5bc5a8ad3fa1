#pragma once
// A job that drives a coroutine: each pass of the job resumes it on a worker;
// while it is suspended the completion queues the job again, and once it has
// run to its end the job completes.
//
// Threads: the coroutine runs on the worker that performs the job; Complete,
// Requeue and CoComplete on the completion queue's owner. The context moves
// with the job and is touched by one thread at a time.

#include <memory>

#include "fs/Worker.h"
#include "util/threads/CoTask.h"

class Worker::CoJob : public Worker::Job {
public:
    // The coroutine the job drives; empty before the first pass and after the end.
    struct Context {
        CoTask::EagerTask task;
    };

    CoJob() : context_(std::make_shared<Context>()) {}

    // Queue the job again (it is owned by the caller of Complete until then).
    virtual void Requeue() = 0;
    // Starts the coroutine body; it runs until its first suspension.
    virtual CoTask::EagerTask CoPerform(const std::shared_ptr<Context>& context) = 0;
    // The completion half once the coroutine has ended.
    virtual void CoComplete() {}

    bool Perform() override;
    bool Complete() override;

    const std::shared_ptr<Context>& GetContext() const { return context_; }

private:
    std::shared_ptr<Context> context_;
};
