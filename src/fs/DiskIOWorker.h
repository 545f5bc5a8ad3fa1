#pragma once
// One thread of a per-drive disk pool. It shares the plain worker's queue
// and Queue, but runs its own body: batches of up to 100 jobs ordered by the
// jobs' ShouldRunBefore, repeatable jobs (asynchronous disk work) kept in a
// repeat ring until their done flag is set and then finished there, busy and
// traffic figures for the pool's load report, and optionally idle-class I/O.
//
// Threads: the queue, the pending-signal count and hits belong to Worker
// and are guarded by its mutex; the batch and the repeat ring are locals of
// the thread body. The done flag of a ring job is set under the worker's
// mutex by DiskIO::EndRequest (any thread), which then wakes the thread. The
// I/O total, current weight, weight sample, queue length and the busy meter
// are atomics written by the thread or by Tick (core thread) and read from
// any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/Worker.h"
#include "util/net/TrafficCounter.h"
#include "util/threads/ThreadTimer.h"

class DiskIOWorker : public Worker {
public:
    static constexpr size_t kBatchSize = 100;
    // Bounds of the repeat ring; async_io_max_requests is clamped to them.
    static constexpr uint64_t kMinRepeatCapacity = 1;
    static constexpr uint64_t kMaxRepeatCapacity = 1024;

    // What the thread meters: its busy share and the bytes its file
    // handles move.
    struct Stats {
        IdleMeter meter;
        TrafficCounter traffic;
    };

    DiskIOWorker(Completer* completer, std::string path, int64_t driveId, uint64_t index, int32_t type,
                 uint64_t repeatCapacity, bool privatePool, bool lowPriority = false);
    ~DiskIOWorker() override;

    pthread_t Start() override;
    // Once a second from the core thread: stuck-job check, traffic sample
    // and the I/O-weight sample.
    void Tick();
    // Share of the last window the thread did not wait for work, 0.0 to 1.0.
    double GetLoad() const { return stats_.meter.GetIdleRatio(); }
    const Stats& GetStats() const { return stats_; }
    Stats& GetStats() { return stats_; }

    int64_t GetDriveId() const { return driveId_; }
    uint64_t GetIndex() const { return index_; }
    int32_t GetType() const { return type_; }
    const std::string& GetPath() const { return path_; }
    uint64_t GetRepeatCapacity() const { return repeatCapacity_; }
    pthread_t GetThreadHandle() const { return threadHandle_; }
    int64_t GetQueueLength() const { return queueLength_.load(std::memory_order_relaxed); }
    int32_t GetIOWeightSample() const { return ioSample_.load(std::memory_order_relaxed); }
    // The job being performed, or the last one; the worker's thread only.
    Worker::Job* GetCurrentJob() const { return currentJob_; }

    // Wakes the thread, and any other waiting on the worker's condition.
    void Wake() override;
    // Sets the job's done flag under the worker's mutex and wakes the thread,
    // so a wait that checked the ring cannot miss it.
    void SetDoneAndWake(Worker::Job* job);

    // Thread name "dw %04x:%s:%02x" for a worker address, drive and index.
    static std::string ThreadName(const void* worker, int64_t driveId, uint64_t index);
    // async_io_max_requests as a ring capacity.
    static uint64_t ClampRepeatCapacity(int64_t requested);
    // Orders a batch by ShouldRunBefore: a stable insertion that is defined
    // whatever the jobs answer (no strict weak order is assumed).
    struct BatchEntry {
        std::unique_ptr<Worker::Job> job;
        int32_t signal = 0;
    };
    static void SortBatch(BatchEntry* batch, size_t count);

protected:
    void Run() override;

private:
    class Ring;

    size_t Pull(BatchEntry* batch, size_t kept, uint64_t doneSum, const Ring& ring, bool runnable, uint64_t& hits);
    size_t PerformBatch(BatchEntry* batch, size_t count, Ring& ring, uint64_t& doneSum, bool& runnable);
    void RingPass(Ring& ring, bool perform);

    const int64_t driveId_;
    const uint64_t index_;
    const int32_t type_;
    const std::string path_;
    Worker::Job* currentJob_ = nullptr;
    const uint64_t repeatCapacity_;
    std::atomic<int64_t> queueLength_{0};
    pthread_t threadHandle_{};
    Stats stats_;
    std::atomic<int32_t> ioTotal_{0};
    std::atomic<int32_t> currentWeight_{0};
    std::atomic<int32_t> ioSample_{0};
    const bool lowPriority_;
};
