/*
 * Routes jobs to per-drive groups of disk threads and keeps those groups, their thread registry
 * and the pending asynchronous requests in step. A job goes from QueueJob to the pool of its
 * drive, or to the service pool when the drive has none, and there to one worker by preference or
 * in turn. Pools are found, grown and removed under the pools mutex, but threads are joined
 * outside it, because running jobs may queue more work. A job that can't be queued is destroyed,
 * and the future-returning tasks rely on that to report that they were not performed.
 */
#include "fs/AnonJob.h"
#include "fs/DiskIO.h"

#include <algorithm>
#include <cstdlib>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIOWorker.h"
#include "fs/FSBridge.h"
#include "fs/util/DiskInfo.h"
#include "logging/Log.h"
#include "util/net/TrafficCounter.h"

namespace {

constexpr int64_t kDefaultAsyncRequests = 32;
// Pools busier than this share of one thread are logged.
constexpr double kLogLoadAbove = 0.5;
constexpr double kMaxLoadFloor = 0.01;

// Runs its task once: on the disk thread with false, or with true from the
// destructor when it was never performed.
template <class R>
class DiskTaskJob : public Worker::Job {
public:
    explicit DiskTaskJob(std::packaged_task<R(bool)> task) : task_(std::move(task)) {}
    // Perform moves the task out, which leaves task_ without state, so this call happens only for
    // a job that was never performed. It also fulfils the future, so a caller waiting on it is
    // released.
    ~DiskTaskJob() override {
        if (task_.valid()) task_(true);
    }
    bool Perform() override {
        // Moved to a local first, so that the destructor finds task_ invalid and can't run it a
        // second time.
        std::packaged_task<R(bool)> task = std::move(task_);
        task(false);
        return true;
    }
    bool Complete() override { return true; }

private:
    std::packaged_task<R(bool)> task_;
};

// Turns a function into a job plus a future for its result. When QueueJob drops the job, the
// function runs with true on the queueing thread, possibly with the pools mutex held, and the
// returned future is then already fulfilled.
template <class R>
std::future<R> QueueDiskTask(DiskIO& io, int64_t driveId, std::function<R(bool)> fn) {
    std::packaged_task<R(bool)> task(std::move(fn));
    // The future has to be taken before the task is moved into the job.
    std::future<R> result = task.get_future();
    auto job = std::make_unique<DiskTaskJob<R>>(std::move(task));
    job->SetCompletionQueue(0);
    // The caller may wait for the result: its thread is woken at once.
    Worker::WakeBatch now;
    io.QueueJob(std::move(job), driveId, true);
    return result;
}

}  // namespace

// Starts the single service thread at once, so drives without a pool have somewhere to send their
// jobs. The id is given, so EnsurePool looks up no drive for the empty path.
DiskIO::DiskIO(std::shared_ptr<TransferSettings> settings, bool lowPriority, std::function<int32_t()> diskQueueId)
    : settings_(std::move(settings)), diskQueueIdSource_(std::move(diskQueueId)), lowPriority_(lowPriority) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    int64_t id = kServicePoolId;
    Pool& service = EnsurePool(StorageType::Posix, id, std::string(), 1, false);
    for (auto& worker : service.workers) worker->SetDrainOnStop(true);
    LogPrintMasked(2, "DISKIO[%p]: created", this);
}

DiskIO::~DiskIO() {
    std::map<int64_t, Pool> pools;
    {
        std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
        // Emptying the map first lets the joins below run without the mutex. Jobs queued from here
        // on find neither their drive's pool nor the service pool and are dropped.
        pools.swap(pools_);
    }
    // Joins the threads; they hand finished jobs to our queues, which the
    // base class keeps until this body has ended.
    for (auto& [id, pool] : pools) StopAndUnregister(pool.workers);
    pools.clear();
    // An I/O thread may still be leaving EndRequest of a finished job.
    { std::lock_guard<std::recursive_mutex> lock(requestsMutex_); }
    LogPrintMasked(2, "DISKIO[%p]: deleted", this);
}

// Returns the existing pool when it is large enough, otherwise adds just the missing workers. The
// returned reference is good only while the caller keeps the pools mutex, since DestroyPool may
// erase the entry.
DiskIO::Pool& DiskIO::EnsurePool(StorageType kind, int64_t& driveId, const std::string& path, uint64_t size,
                                 bool privatePool) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    // The resolved id is written back through the reference; this is how CreatePool learns it.
    if (driveId == -1) driveId = DiskInfo::Get(kind, path, false)->id;
    auto it = pools_.find(driveId);
    uint64_t first = 0;
    if (it != pools_.end()) {
        const uint64_t old = it->second.workers.size();
        if (old >= size) return it->second;
        LogPrintMasked(2,
                       "DISKIO[%p]: Resize diskio pool for drive with id %Lu, path: %s, old size: %Lu, new size: %Lu",
                       this, driveId, path.c_str(), old, size);
        first = old;
    } else {
        // A new pool gets at least one worker, since QueueOnPoolLocked divides by the worker
        // count.
        if (size == 0) size = 1;
        LogPrintMasked(2, "DISKIO[%p]: Create diskio pool for drive with id %Lu, path: %s, type: %d, size: %Lu", this,
                       driveId, path.c_str(), 0, size);
    }
    const int64_t requested = settings_ ? settings_->Get<int>(tsid::async_io_max_requests) : kDefaultAsyncRequests;
    const uint64_t capacity = DiskIOWorker::ClampRepeatCapacity(requested);
    if (static_cast<int64_t>(capacity) != requested)
        LogPrintMasked(2, "DISKIO[%p]: async_io_max_requests %Ld is out of range, using %Lu", this, requested,
                       capacity);
    // A new pool is filled here and enters the map once all its workers are started; an existing
    // one grows in place.
    Pool fresh;
    Pool& pool = it != pools_.end() ? it->second : fresh;
    // Added workers take the type of the pool's first worker, so that one pool doesn't mix types;
    // a new pool starts with 0.
    const int32_t type = pool.workers.empty() ? 0 : pool.workers[0]->GetType();
    // Growing from 2 to 4 workers creates indexes 2 and 3 and leaves 0 and 1 running.
    for (uint64_t index = first; index < size; ++index) {
        auto worker = std::make_shared<DiskIOWorker>(this, path, driveId, index, type, capacity, privatePool,
                                                     lowPriority_);
        const pthread_t handle = worker->Start();
        pool.workers.push_back(worker);
        std::lock_guard<std::mutex> threads(threadsMutex_);
        // QueueJob needs the pools mutex, which is held here, so no job reaches the new thread
        // through it before GetCurrentWorker can find its worker.
        threads_[handle] = worker.get();
    }
    if (it != pools_.end()) return it->second;
    return pools_.emplace(driveId, std::move(fresh)).first->second;
}

int64_t DiskIO::CreatePool(StorageType kind, const std::string& path, uint64_t size, bool privatePool) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    // -1 makes EnsurePool look up the drive. A second call for a path on the same drive therefore
    // grows or returns the same pool.
    int64_t id = -1;
    EnsurePool(kind, id, path, size, privatePool);
    return id;
}

int64_t DiskIO::CreateAnonymousPool(uint64_t size, bool privatePool) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    int64_t id;
    // Draws again while the id is taken. The mutex stays held from the draw until the pool is in
    // the map, so two callers can't end up with the same id.
    do id = std::rand() / 2 + kAnonymousPoolBase;
    while (pools_.count(id) != 0);
    EnsurePool(StorageType::Posix, id, std::string(), size, privatePool);
    return id;
}

void DiskIO::StopAndUnregister(const std::vector<std::shared_ptr<DiskIOWorker>>& workers) {
    // A job still running on a stopping thread asks for its worker (its
    // requests are tied to it): the entries go only once the threads are
    // joined. The workers outlive this, so a reused handle that a new worker
    // registered meanwhile is told apart by the worker's address.
    for (const auto& worker : workers) worker->Stop();
    // Taken only after the joins: a job finishing on a stopping thread may need this mutex in
    // GetCurrentWorker, and holding it while joining would deadlock.
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (const auto& worker : workers) {
        auto it = threads_.find(worker->GetThreadHandle());
        if (it != threads_.end() && it->second == worker.get()) threads_.erase(it);
    }
}

// Once the entry is erased, new jobs for this id fall back to the service pool while the old
// threads are still being joined. An unknown id is ignored.
void DiskIO::DestroyPool(int64_t driveId) {
    std::vector<std::shared_ptr<DiskIOWorker>> workers;
    {
        std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
        auto it = pools_.find(driveId);
        if (it == pools_.end()) return;
        workers.swap(it->second.workers);
        pools_.erase(it);
    }
    // Outside the pools mutex: a job of this pool may be queueing on
    // another one right now.
    StopAndUnregister(workers);
    workers.clear();
}

void DiskIO::StopServiceThreads() {
    LogPrintMasked(2, "DISKIO[%p]: stopping service threads", this);
    std::vector<std::shared_ptr<DiskIOWorker>> workers;
    {
        std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
        // The list is copied and the stopped pool stays in the map, so later jobs reach
        // QueueOnPoolLocked and are dropped there. The drive pools are untouched, so the draining
        // jobs can still queue on them.
        if (Pool* pool = FindLocked(kServicePoolId)) workers = pool->workers;
    }
    // Draining service jobs may queue on the disk pools: not under the mutex.
    for (auto& worker : workers) worker->Stop();
    LogPrintMasked(2, "DISKIO[%p]: service threads stopped", this);
}

// The caller holds the pools mutex and uses the pointer only under it, because DestroyPool may
// erase the entry.
DiskIO::Pool* DiskIO::FindLocked(int64_t driveId) {
    auto it = pools_.find(driveId);
    return it == pools_.end() ? nullptr : &it->second;
}

// The pool must have at least one worker, which QueueJob checks. On return the job has either been
// handed to a worker or been destroyed.
void DiskIO::QueueOnPoolLocked(std::unique_ptr<Worker::Job>& job, Pool& pool, bool signal) {
    const size_t count = pool.workers.size();
    const int64_t preferred = job->GetPreferredWorker();
    size_t index;
    if (preferred == -1) {
        // The counter is raised before use: a fresh pool of 3 serves indexes 1, 2, 0, 1 and so on.
        index = static_cast<size_t>(++pool.next % count);
    } else {
        const uint64_t wanted = static_cast<uint64_t>(preferred);
        // A preference past the end goes to the last worker: 5 in a pool of 3 gives index 2. A
        // negative value other than -1 becomes huge when unsigned and ends there too.
        index = wanted < count ? static_cast<size_t>(wanted) : count - 1;
    }
    const std::shared_ptr<DiskIOWorker>& held = pool.workers[index];
    DiskIOWorker& worker = *held;
    if (!worker.IsRunning()) {
        // Stopped service threads take nothing more; the job's destructor
        // tells its owner.
        LogPrintMasked(2, "DISKIO[%p]: %s dropped, drive %Ld is stopped", this, job->GetName(),
                       worker.GetDriveId());
        job.reset();
        return;
    }
    // Inside a WakeBatch scope of this thread the wake is left to the batch, so several jobs
    // queued in a row don't each wake a thread.
    Worker::WakeBatch* batch = signal ? Worker::WakeBatch::Current() : nullptr;
    worker.Queue(job, signal, batch == nullptr);
    // An empty job pointer means the worker took the job; only then is there a wake to hold.
    if (batch != nullptr && !job) batch->Hold(held);
}

DiskIO::CycleWakes::CycleWakes() = default;

DiskIO::CycleWakes::~CycleWakes() { Release(); }

void DiskIO::CycleWakes::BeginCycle(uint64_t nowMicros) {
    // A batch still held from an earlier cycle keeps its start time, so back-to-back cycles can't
    // postpone the wakes without limit.
    if (batch_) return;
    batch_.emplace();
    since_ = nowMicros;
}

void DiskIO::CycleWakes::EndCycle(uint64_t nowMicros) {
    // With a batch begun at 1000, a cycle ending at 1250 keeps holding and one ending at 1300
    // releases. The check runs only at a cycle's end, so a long cycle can hold the wakes beyond
    // kHoldMicros.
    if (batch_ && nowMicros - since_ >= kHoldMicros) Release();
}

// Destroying the batch is what sends its wakes; without a batch this does nothing.
void DiskIO::CycleWakes::Release() { batch_.reset(); }

void DiskIO::QueueJob(std::unique_ptr<Worker::Job> job, int64_t driveId, bool signal) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    Pool* pool = FindLocked(driveId);
    // Only a missing or empty pool leads to the service pool. A pool that exists but is stopped
    // drops the job instead.
    if (pool == nullptr || pool->workers.empty()) {
        LogPrint(2, "DISKIO[%p]: no pool for drive %Ld, %s goes to the service pool", this, driveId, job->GetName());
        pool = FindLocked(kServicePoolId);
        if (pool == nullptr || pool->workers.empty()) {
            LogPrint(2, "DISKIO[%p]: no service pool, %s dropped", this, job->GetName());
            return;
        }
    }
    QueueOnPoolLocked(job, *pool, signal);
}

int32_t DiskIO::DiskQueueId() {
    // -1 stands for not asked yet. The answer is kept, including the 0 used when there is no
    // source.
    int32_t id = diskQueueId_.load(std::memory_order_acquire);
    if (id != -1) return id;
    id = diskQueueIdSource_ ? diskQueueIdSource_() : 0;
    diskQueueId_.store(id, std::memory_order_release);
    return id;
}

void DiskIO::QueueJobOnDiskQueue(std::unique_ptr<Worker::Job> job) {
    // Set before queueing, because the job is given away by the next call.
    job->SetCompletionQueue(DiskQueueId());
    QueueJob(std::move(job), kServicePoolId, true);
}

void DiskIO::RunAsync(int64_t driveId, std::function<void()> work, std::function<void()> completion) {
    auto job = std::make_unique<AnonJob>(std::move(work), std::move(completion));
    job->SetCompletionQueue(0);
    QueueJob(std::move(job), driveId, true);
}

// Only the bool and void forms have a definition; another result type needs its own specialization
// here and a declaration in the header.
template <>
std::future<bool> DiskIO::RunAsync<bool>(int64_t driveId, std::function<bool(bool)> fn) {
    return QueueDiskTask<bool>(*this, driveId, std::move(fn));
}

template <>
std::future<void> DiskIO::RunAsync<void>(int64_t driveId, std::function<void(bool)> fn) {
    return QueueDiskTask<void>(*this, driveId, std::move(fn));
}

// Looks the calling thread up by its handle. Threads outside the pools get null, which
// BeginRequest uses to recognise calls made off a disk job.
DiskIOWorker* DiskIO::GetCurrentWorker() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    auto it = threads_.find(pthread_self());
    return it == threads_.end() ? nullptr : it->second;
}

bool DiskIO::WakePool(int64_t driveId) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    Pool* pool = FindLocked(driveId);
    if (pool == nullptr || pool->workers.empty()) return false;
    for (auto& worker : pool->workers) worker->Wake();
    return true;
}

size_t DiskIO::GetPoolSize(int64_t driveId) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    Pool* pool = FindLocked(driveId);
    return pool == nullptr ? 0 : pool->workers.size();
}

// The loads are added, not averaged, so a pool can exceed 1: three workers at 0.5 give 1.5.
double DiskIO::GetLoad(int64_t driveId) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    Pool* pool = FindLocked(driveId);
    double sum = 0;
    if (pool != nullptr)
        for (auto& worker : pool->workers) sum += worker->GetLoad();
    return sum;
}

std::map<int64_t, double> DiskIO::GetDrivesLoad() {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    std::map<int64_t, double> loads;
    for (auto& [id, pool] : pools_) {
        // Skips the anonymous pools only; the service pool's id, -2, lies below the limit, so its
        // load is included here and in GetMaxLoad.
        if (id >= kAnonymousPoolBase) continue;
        double sum = 0;
        for (auto& worker : pool.workers) sum += worker->GetLoad();
        loads[id] = sum;
    }
    return loads;
}

double DiskIO::GetMaxLoad() {
    double most = 0;
    for (const auto& [id, load] : GetDrivesLoad())
        if (load > most) most = load;
    return most > kMaxLoadFloor ? most : 0;
}

std::pair<uint64_t, uint64_t> DiskIO::GetTraffic(int64_t driveId) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    std::pair<uint64_t, uint64_t> sum{0, 0};
    if (Pool* pool = FindLocked(driveId)) {
        for (auto& worker : pool->workers) {
            const TrafficCounter& traffic = worker->GetStats().traffic;
            sum.first += traffic.rate.first;
            sum.second += traffic.rate.second;
        }
    }
    return sum;
}

// The reader runs with the pools mutex held, so it must be short and must not wait for another
// thread that needs that mutex.
template <class Read>
int64_t DiskIO::SumOverWorkers(int64_t driveId, Read read) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    int64_t sum = 0;
    if (Pool* pool = FindLocked(driveId))
        for (auto& worker : pool->workers) sum += read(*worker);
    return sum;
}

int64_t DiskIO::GetIOLoad(int64_t driveId) {
    return SumOverWorkers(driveId, [](DiskIOWorker& w) { return w.GetIOWeightSample(); });
}

int64_t DiskIO::GetQueuedCount(int64_t driveId) {
    return SumOverWorkers(driveId, [](DiskIOWorker& w) { return static_cast<int64_t>(w.GetQueueLength()); });
}

int64_t DiskIO::GetJobsCount(int64_t driveId) {
    return SumOverWorkers(driveId, [](DiskIOWorker& w) { return static_cast<int64_t>(w.GetJobsCount()); });
}

int32_t DiskIO::GetPoolType(int64_t driveId) {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    Pool* pool = FindLocked(driveId);
    return pool == nullptr || pool->workers.empty() ? 0 : pool->workers[0]->GetType();
}

void DiskIO::LogLoad() {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    for (auto& [id, pool] : pools_) {
        double sum = 0;
        for (auto& worker : pool.workers) {
            worker->Tick();
            sum += worker->GetLoad();
        }
        // The sum over the pool decides: four workers at 0.2 give 0.8 and are logged, though none
        // of them is above the limit alone.
        if (sum > kLogLoadAbove && !pool.workers.empty())
            LogPrintMasked(2, "DISKIO[%p]: id: %Lu path: %s load: %lf", this, id, pool.workers[0]->GetPath().c_str(),
                           sum);
    }
}

// Has to run before the request can end, because EndRequest ignores a key it doesn't find and the
// waiting job would then get no wake.
void DiskIO::BeginRequest(uint64_t key) {
    DiskIOWorker* worker = GetCurrentWorker();
    Worker::Job* job = worker ? worker->GetCurrentJob() : nullptr;
    if (job == nullptr) {
        // Nothing would finish such a request: its end is ignored too.
        LogPrint(2, "DISKIO[%p]: request %t begun off a disk job, ignored", this, key);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(requestsMutex_);
    // A key that is already present keeps its first worker and job, so keys must be unique among
    // the requests in flight.
    requests_.emplace(key, Request{worker, job});
}

void DiskIO::EndRequest(uint64_t key) {
    std::lock_guard<std::recursive_mutex> lock(requestsMutex_);
    auto it = requests_.find(key);
    if (it == requests_.end()) {
        LogPrint(2, "DISKIO[%p]: end of request %t that was never begun, ignored", this, key);
        return;
    }
    // Copied because erasing the entry invalidates it. The mutex stays held through the wake
    // below, which is what the destructor waits for before the object goes away.
    const Request request = it->second;
    requests_.erase(it);
    request.worker->SetDoneAndWake(request.job);
}
