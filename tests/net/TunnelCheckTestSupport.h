#pragma once
// Tunnel check tests over loopback: the core message thread pumped by the
// test thread, the core as a listener sees it (settings, stopping), and the
// key tokens both ends of a TLS-PSK connection share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "QuietCoreLink.h"
#include "crypto/FolderKey.h"
#include "net/SocketPipeMsgThread.h"
#include "util/threads/ThreadTimer.h"

namespace tunnelchecktest {

// The clock second the tokens are valid at.
constexpr int64_t kCheckNow = 2'000'000'000;

// The core message thread as the test thread pumps it.
class PumpedThread final : public DataPipeMessageThreadConfig {
public:
    bool Post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(std::move(fn));
        return true;
    }
    bool IsRunning() override { return true; }
    void AddTimer(std::shared_ptr<ThreadTimer>) override {}
    bool IsCurrentThread() override { return std::this_thread::get_id() == owner_; }
    // Runs what is posted until done() holds; false after 30 s.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            for (;;) {
                std::deque<std::function<void()>> batch;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    batch.swap(queue_);
                }
                if (batch.empty()) break;
                for (auto& fn : batch) fn();
            }
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex lock_;
    std::deque<std::function<void()>> queue_;
};

// The core as the listener sees it: its settings, and whether it stops.
class CheckCoreLink final : public QuietCoreLink {
public:
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
    bool IsShuttingDown() override { return shuttingDown.load(); }
    std::shared_ptr<TransferSettings> settings;
    std::atomic<bool> shuttingDown{false};
};

inline void SetToken(KeyToken& token, int64_t id) {
    std::memset(token.key, static_cast<int>(0x50 + id), sizeof(token.key));
    token.id = id;
    token.start = kCheckNow - 10;
    token.end = kCheckNow + 1000;
}

}  // namespace tunnelchecktest
