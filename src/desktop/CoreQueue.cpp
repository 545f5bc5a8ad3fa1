/*
 * Runs named operations one by one on a worker thread. AddUnique appends them to waiting_, where a
 * name stands at most once, and Run takes them from the front. The worker sleeps until it may run
 * something or the destructor sets stopping_. Close does not end the worker; it only refuses later
 * additions and resumes.
 */
#include "desktop/CoreQueue.h"

#include <algorithm>
#include <utility>

// worker_ is the last member, so the mutex, deque and flags exist before Run touches them.
CoreQueue::CoreQueue(bool suspended) : suspended_(suspended), worker_([this] { Run(); }) {}

CoreQueue::~CoreQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

bool CoreQueue::AddUnique(const std::string& name, bool replace, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const Operation& op) { return op.name == name; });
        if (same != waiting_.end()) {
            if (!replace) return false;
            waiting_.erase(same);
        }
        waiting_.push_back({name, std::move(work)});
    }
    wake_.notify_all();
    return true;
}

void CoreQueue::SetSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        suspended_ = suspended;
    }
    wake_.notify_all();
}

bool CoreQueue::IsSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void CoreQueue::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    suspended_ = true;
    waiting_.clear();
}

size_t CoreQueue::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

// Worker thread.
void CoreQueue::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (!suspended_ && !waiting_.empty()); });
        if (stopping_) return;
        Operation op = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        // The operation has already left waiting_ and the mutex is free, so it may queue its own
        // successor under the same name.
        op.work();
        lock.lock();
    }
}
