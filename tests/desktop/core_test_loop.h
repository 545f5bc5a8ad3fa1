#pragma once
// The shell's loop as a test thread runs it: posted work waits until Run,
// which runs it in posting order on the calling thread.

#include <functional>
#include <mutex>
#include <vector>

#include "desktop/CoreEventNotifier.h"

class TestLoop {
public:
    CoreEventCenter::Poster Poster() {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(mutex_);
            queued_.push_back(std::move(fn));
        };
    }
    void Run() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(queued_);
        }
        for (auto& fn : now) fn();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> queued_;
};
