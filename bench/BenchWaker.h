#pragma once
// A completion queue's wake function for the benchmarks that drain their
// own queue: Wake from any thread, Wait on the draining one.

#include <condition_variable>
#include <mutex>

namespace benchsupport {

class Waker {
public:
    void Wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
        cv_.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return pending_; });
        pending_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
};

}  // namespace benchsupport
