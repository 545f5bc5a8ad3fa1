#pragma once
// The web UI cache under a clock the test sets, with every cache call made on
// the service pool's network thread, where the cache lives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>

#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/util/WebCache.h"

namespace WebCacheTest {

inline std::atomic<int64_t>& TestNow() {
    static std::atomic<int64_t> now{1700000000};
    return now;
}

inline int64_t TestClock() { return TestNow().load(); }

// Runs fn on "scm" and waits for it.
inline void OnScm(std::function<void()> fn) {
    std::promise<void> done;
    Net::GetServicePool().QueueNT([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// Each test starts with empty lists at a known time.
class ClockedCache : public ::testing::Test {
protected:
    void SetUp() override {
        TestNow() = 1700000000;
        WebCache::SetClock(&TestClock);
        OnScm([] { WebCache::Clear(); });
    }
    void TearDown() override {
        OnScm([] { WebCache::Clear(); });
        WebCache::SetClock(nullptr);
    }
    static void SetNow(int64_t now) { TestNow() = now; }
    static int64_t Start() { return 1700000000; }
};

}  // namespace WebCacheTest
