#pragma once
// Refills of the transfer pools for tests of the UDP transports: accepted
// pipes carry the pools' tickets, which only refills give credit. One refiller
// for the process, as the agent has one quota thread; it calls the agent's
// own refill step every 10 ms until the process ends.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/NetGlobals.h"

class UtpTestQuotaTicker {
public:
    UtpTestQuotaTicker() {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            while (!stop_) {
                Net::GetGlobals().RefillPools(true);
                changed_.wait_for(hold, std::chrono::milliseconds(10), [this] { return stop_; });
            }
        });
    }
    ~UtpTestQuotaTicker() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    UtpTestQuotaTicker(const UtpTestQuotaTicker&) = delete;
    UtpTestQuotaTicker& operator=(const UtpTestQuotaTicker&) = delete;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;
};

// Starts the process's ticker once.
inline void UtpTestStartQuotaTicks() {
    // The globals first, so that they outlive the ticker at exit.
    static_cast<void>(Net::GetGlobals());
    static UtpTestQuotaTicker ticker;
}
