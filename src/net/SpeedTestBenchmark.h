#pragma once
// How fast this machine encrypts with the agents' own stream encryption:
// two ends of one connection over a fresh random folder key finish their
// handshake through a storage pipe, then one end encrypts 1 MiB chunks of a
// 10 MiB buffer for one second, its output dropped. The uploading side of a
// speed test reports the result once.
//
// Threads: Start and Stop on the owner's thread (the core message thread);
// the measurement on the benchmark's own thread, which touches only its
// handlers, its storage pipe and its buffer. The result is published as
// speed, then the ready flag (atomic); the stop flag (atomic) is polled
// between steps. Stop joins the thread before the handlers go.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "net/EncryptHandler.h"

class SyncEncryptHandler;
struct PeerID;

// Keeps the ciphertext written to it while storing is set, drops it
// afterwards; a handler's failure sets error.
class EncryptHandlerStoragePipe final : public EncryptHandlerReturnPipe {
public:
    bool WriteEncrypted(const uint8_t* data, size_t length) override;
    void DeliverDecrypted(uint8_t* data, size_t length) override;
    void EncryptHandlerError() override { error = true; }

    std::vector<uint8_t> bytes;
    bool storing = true;
    bool error = false;
};

class SpeedTestBenchmark {
public:
    static constexpr uint64_t kChunkSize = 1048576;
    static constexpr uint64_t kChunkCount = 10;
    static constexpr int64_t kMeasureNanos = 999999999;

    SpeedTestBenchmark();
    // Stops and joins a running thread.
    ~SpeedTestBenchmark();
    SpeedTestBenchmark(const SpeedTestBenchmark&) = delete;
    SpeedTestBenchmark& operator=(const SpeedTestBenchmark&) = delete;

    // Makes the key and both ends (own: this agent's id), then starts the
    // thread. False when a key could not be made or it runs already.
    bool Start(const PeerID& own);
    // Sets the stop flag and joins the thread when it runs.
    void Stop();
    bool Running() const { return thread_.joinable(); }
    // True once for a published result, with the bytes per second.
    bool TakeResult(uint64_t* speed);

private:
    void Run();
    // False when the stop flag or an error ended it first.
    bool Handshake();

    uint64_t speed_ = 0;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::unique_ptr<SyncEncryptHandler> opener_;
    std::unique_ptr<SyncEncryptHandler> accepter_;
    std::unique_ptr<EncryptHandlerStoragePipe> storage_;
};
