#pragma once
// A job made of two functions: the work, run on the worker or disk thread,
// and the completion, run on the thread of its completion queue.
//
// Threads: as every job, performed on one thread and completed on another.

#include <functional>
#include <utility>

#include "fs/Worker.h"

class AnonJob : public Worker::Job {
public:
    AnonJob(std::function<void()> work, std::function<void()> completion)
        : work_(std::move(work)), completion_(std::move(completion)) {}
    bool Perform() override {
        work_();
        return true;
    }
    bool Complete() override {
        completion_();
        return true;
    }

private:
    std::function<void()> work_;
    std::function<void()> completion_;
};
