#pragma once
// The per-drive pools of disk threads. Each drive id owns a pool of
// DiskIOWorkers: the drive of a folder (from its disk information), an
// anonymous id of at least 2^51 that a component takes for itself, or -2,
// the service pool that exists from the start and drains on stop. Finished
// jobs come back through DiskIO's own completion queues; the core thread
// registers the first one (id 0). DiskIO is also the sink of the
// asynchronous file handles: it notes which disk job waits for which request
// and wakes that job's thread when the request ends.
//
// Threads: any thread queues jobs and creates or destroys pools. The pools
// map is guarded by the recursive pools mutex, which is never held while a
// worker is joined (a disk job may queue more work meanwhile). The thread
// registry (disk thread -> worker) has its own mutex (a thread stays in it
// until it has been joined), and so has the map of asynchronous requests in
// flight: BeginRequest runs on disk threads,
// EndRequest on the I/O threads. LogLoad runs on the core thread once a
// second; the counters it reads are atomics of the workers.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/CompletionQueue.h"
#include "fs/Worker.h"
#include "fs/util/osfile/AsyncIO.h"

class DiskIOWorker;
class TransferSettings;
enum class StorageType : int32_t;

class DiskIO : public WorkCompleter, public AsyncIO {
public:
    static constexpr int64_t kServicePoolId = -2;
    // Anonymous pools take ids from here up; the load figures stop below it.
    static constexpr int64_t kAnonymousPoolBase = int64_t{1} << 51;

    struct Pool {
        std::vector<std::shared_ptr<DiskIOWorker>> workers;
        uint64_t next = 0;  // round-robin counter
    };

    // settings: where new workers read async_io_max_requests (may be null:
    // the default). lowPriority: disk_low_priority. diskQueueId: the core's
    // disk completion queue, asked once when first needed (none: queue 0).
    explicit DiskIO(std::shared_ptr<TransferSettings> settings, bool lowPriority = false,
                    std::function<int32_t()> diskQueueId = {});
    ~DiskIO() override;

    // Creates or grows the pool of the drive; with driveId -1 the id is that
    // of the drive holding the path. Pools never shrink. Pools mutex held.
    Pool& EnsurePool(StorageType kind, int64_t& driveId, const std::string& path, uint64_t size, bool privatePool);
    // The pool of the drive holding the path; returns its id.
    int64_t CreatePool(StorageType kind, const std::string& path, uint64_t size, bool privatePool);
    int64_t CreateAnonymousPool(uint64_t size, bool privatePool);
    // Stops the pool's threads; their queued jobs are deleted unrun.
    void DestroyPool(int64_t driveId);
    // The service threads run their queued jobs to the end, then stop.
    void StopServiceThreads();

    // The core thread's wakes over a stretch of busy cycles. While the loop
    // goes from one cycle straight to the next, a cycle that queues a job or
    // two would wake a thread that went back to sleep after the last one: the
    // wakes are held from cycle to cycle, kHoldMicros at most after the
    // cycle that began holding, and go before the loop sleeps. A WakeBatch
    // scope inside a cycle still wakes at its own end.
    // Threads: the thread running the cycles only.
    class CycleWakes {
    public:
        static constexpr uint64_t kHoldMicros = 300;
        CycleWakes();
        ~CycleWakes();
        CycleWakes(const CycleWakes&) = delete;
        CycleWakes& operator=(const CycleWakes&) = delete;

        // Before a cycle's work: the jobs it queues join the held wakes.
        void BeginCycle(uint64_t nowMicros);
        // After the cycle's work: wakes held kHoldMicros or longer go.
        void EndCycle(uint64_t nowMicros);
        // Before the loop waits: every held wake goes.
        void Release();

    private:
        std::optional<Worker::WakeBatch> batch_;
        uint64_t since_ = 0;
    };

    // The job must carry its completion queue. A drive without a pool
    // sends it to the service pool; a stopped pool deletes it unrun.
    void QueueJob(std::unique_ptr<Worker::Job> job, int64_t driveId, bool signal = true);
    // On the service pool, completing on the core's disk queue.
    void QueueJobOnDiskQueue(std::unique_ptr<Worker::Job> job);
    // Work on the drive's pool, completion on queue 0 (the core thread).
    void RunAsync(int64_t driveId, std::function<void()> work, std::function<void()> completion);
    // The function runs exactly once: on the disk thread with false, or with
    // true when the job is deleted unrun (its pool went away first).
    template <class R>
    std::future<R> RunAsync(int64_t driveId, std::function<R(bool)> fn);

    // The disk worker of the calling thread, or null.
    DiskIOWorker* GetCurrentWorker();
    bool WakePool(int64_t driveId);
    size_t GetPoolSize(int64_t driveId);

    // Load figures, 0 (or empty) for unknown ids.
    double GetLoad(int64_t driveId);
    // Drive id -> load, for the ids below kAnonymousPoolBase.
    std::map<int64_t, double> GetDrivesLoad();
    // The largest drive load, 0 when not above 0.01.
    double GetMaxLoad();
    // The workers' traffic rates summed (written, read).
    std::pair<uint64_t, uint64_t> GetTraffic(int64_t driveId);
    int64_t GetIOLoad(int64_t driveId);
    int64_t GetQueuedCount(int64_t driveId);
    int64_t GetJobsCount(int64_t driveId);
    int32_t GetPoolType(int64_t driveId);

    // Once a second on the core thread: ticks every worker and logs the
    // pools busier than half a thread.
    void LogLoad();

    // AsyncIO: a request begun on a disk thread is tied to the job it is
    // performing; its end sets that job's done flag and wakes the thread.
    void BeginRequest(uint64_t key) override;
    void EndRequest(uint64_t key) override;

private:
    struct Request {
        DiskIOWorker* worker;
        Worker::Job* job;
    };

    void QueueOnPoolLocked(std::unique_ptr<Worker::Job>& job, Pool& pool, bool signal);
    Pool* FindLocked(int64_t driveId);
    // The sum of read(worker) over the drive's pool; 0 without one.
    template <class Read>
    int64_t SumOverWorkers(int64_t driveId, Read read);
    // Joins the workers' threads, then drops them from the thread registry.
    void StopAndUnregister(const std::vector<std::shared_ptr<DiskIOWorker>>& workers);
    int32_t DiskQueueId();

    std::map<int64_t, Pool> pools_;
    std::mutex threadsMutex_;
    std::map<pthread_t, DiskIOWorker*> threads_;
    std::shared_ptr<TransferSettings> settings_;
    std::recursive_mutex poolsMutex_;
    std::atomic<int32_t> diskQueueId_{-1};
    std::function<int32_t()> diskQueueIdSource_;
    std::recursive_mutex requestsMutex_;
    std::map<uint64_t, Request> requests_;
    const bool lowPriority_;
};

template <>
std::future<bool> DiskIO::RunAsync<bool>(int64_t driveId, std::function<bool(bool)> fn);
template <>
std::future<void> DiskIO::RunAsync<void>(int64_t driveId, std::function<void(bool)> fn);
