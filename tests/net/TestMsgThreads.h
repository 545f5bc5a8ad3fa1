#pragma once
// Message threads that the test thread plays: one whose posted functions run
// when the test says (no timers), and a core thread that the test pumps,
// with timers firing on the cached steady clock the test moves by hand.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/SocketPipeMsgThread.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/CachedClock.h"

// Posts queue up until the thread that plays the message thread runs them.
class HandRunQueue : public DataPipeMessageThreadConfig {
public:
    bool Post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(std::move(fn));
        return true;
    }
    bool IsRunning() override { return true; }

protected:
    // Runs the posted functions in order, later posts included, until none is left.
    void RunPosted() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard<std::mutex> hold(lock_);
                batch.swap(queue_);
            }
            if (batch.empty()) return;
            for (auto& fn : batch) fn();
        }
    }
    // Runs the oldest posted function; false when none is queued.
    bool RunOnePosted() {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (queue_.empty()) return false;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        return true;
    }

private:
    std::mutex lock_;
    std::deque<std::function<void()>> queue_;
};

// Posted functions run when the test calls RunAll; every caller counts as on
// the thread.
class HandRunMsgThread final : public HandRunQueue {
public:
    void AddTimer(std::shared_ptr<ThreadTimer>) override {}
    bool IsCurrentThread() override { return true; }
    void RunAll() { RunPosted(); }
};

// The core thread played by the thread that made it: posts queue up until
// Pump runs them, timers fire on the cached steady clock.
class PumpedCoreThread final : public HandRunQueue {
public:
    void AddTimer(std::shared_ptr<ThreadTimer> timer) override { timers_.Add(std::move(timer)); }
    bool IsCurrentThread() override { return std::this_thread::get_id() == owner_; }

    void Pump() {
        RunPosted();
        timers_.RunDue(CachedSteadyClock.load() * 1000);
    }
    // Pumps until done() holds; false after 30 s.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            Pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // As PumpUntil, but looks at done() after each posted function, for a
    // state that one pass of the queue could go through unseen.
    bool PumpStepsUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            timers_.RunDue(CachedSteadyClock.load() * 1000);
            if (done()) return true;
            while (RunOnePosted())
                if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
    ThreadTimerList timers_;
};
