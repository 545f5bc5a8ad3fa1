#pragma once
// A connection pool: one network thread with its poll loop and everything
// the pipes of that thread share — the cross-thread queue, the write queue
// from the message threads, the per-pipe write batches, the time-out wheel,
// the live-pipe registry, the packet arenas, and pause, stop and idle.
//
// Threads: the network thread alone runs the loop, the timers, the batches,
// the wheel, the lingering list, the registered socket pipes and the
// per-second subscribers (no lock). Other threads reach the pool through
// QueueNT (queue mutex), QueueWrite (the producer lock serialises the
// producers of the single-writer ring; the network thread reads it through a
// reader session), the live-pipe registry (registry mutex), the outgoing
// arena cache (its own mutex), the pipe count and the flags (atomics); a
// starter waits for the network thread under the start mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/OverflowPacketQueue.h"
#include "net/NetPoll.h"
#include "net/PipeTimeoutWheel.h"
#include "util/memory/MemArena.h"
#include "util/threads/PosixThread.h"

class DataPipe;

// A socket pipe registered with the pool's poll: it is told each second.
class PolledPipe : public NetPollTarget {
public:
    virtual void OnSecondTick(int64_t /*second*/) {}

protected:
    ~PolledPipe() = default;
};

// A pipe that wants the pool's second.
class ITimeAwareDataPipe {
public:
    virtual void OnPoolSecond(int64_t second) = 0;

protected:
    ~ITimeAwareDataPipe() = default;
};

// An arena cursor whose free arenas are released gradually after a burst.
class ArenaBlockCache {
public:
    ArenaBlockCache(const char* name, uint64_t blockSize) : cursor(name, nullptr, blockSize) {}
    // Frees 0, 0, 10 %, 50 %, 80 % and 100 % of a burst's surplus of free
    // arenas over six calls; a call that finds every arena busy restarts.
    void Trim();

    Memory::ArenaCursor cursor;
};

struct LingeringPipe {
    DataPipe* pipe;
    DataPipe* bottom;
    int64_t secondsLeft;
};

class ConnectionPool {
public:
    static constexpr uint64_t kFlushLimit = 1048576;
    static constexpr uint64_t kArenaBlockSize = 1 << 20;

    static constexpr int64_t kNetDefaultTimeout = 30;
    static constexpr int64_t kReadNetDefaultTimeout = -1;

    // defaultTimeout: the lingering count of released pipes in seconds; by
    // default the network default time-out of the core's settings, read now.
    ConnectionPool(std::string name, uint16_t index, bool externalPoll, int64_t startSecond,
                   int64_t defaultTimeout = kReadNetDefaultTimeout);
    // The core's reader of its network default time-out; null: 30 seconds.
    // Set while no pool is being made.
    static void SetNetDefaultTimeoutReader(std::function<int64_t()> reader);
    virtual bool Stop();
    virtual void TrimArena(int64_t second);
    virtual void StopAsync() { Stop(); }
    // Requires a pipe count of 0.
    virtual ~ConnectionPool();
    // Asks the network thread (a stopped pool answers at once); never call
    // it there.
    virtual bool IsEmpty();
    // A stopped pool is paused at once, else by its network thread.
    virtual void Pause();
    virtual void Resume();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Any thread; never waits for the network thread.
    void QueueNT(std::function<void()> fn);
    // Starts the network thread on body; the stopped flag is cleared first.
    // With bodyMarksStart the body calls MarkStarted once what callers rely
    // on is set up; else the thread counts as started as it enters the body.
    void StartNetworkThread(std::function<void()> body, bool bodyMarksStart = false);
    // Returns once the thread StartNetworkThread started counts as started
    // or has left its body (a loop that failed at once), or the pool is
    // stopped. Any thread but the network thread.
    void WaitUntilStarted();
    // The plain loop until Stop.
    void RunLoop();
    void RunOnce();
    void RunTimers(uint64_t nowMicros);
    // True when any byte was written.
    bool FlushWrites();
    bool HasUnflushedData(const LingeringPipe& entry);
    // Once a second: deletes what has flushed or run out of seconds.
    void ProcessLingering();

    // The caller's write to its next pipe, from any thread. Refused when the
    // caller is not connected or the next pipe is closing: the buffer is then
    // released, or left with the caller when keepRefused.
    bool QueueWrite(DataPipe* caller, Memory::ArenaSpan&& buffer, bool keepRefused = false);
    // Network thread: the writes queued for the pipe go down to it now, so
    // that a new upper pipe writing to it directly stays behind them.
    void FlushQueuedWritesTo(DataPipe* pipe);
    // Packet buffers: incoming on the network thread, outgoing on any thread.
    Memory::ArenaSpan AllocIncoming(uint64_t size);
    Memory::ArenaSpan AllocOutgoing(uint64_t size);
    // An outgoing piece of size bytes from its start keeps only its first
    // keep bytes, when nothing was cut after it; false otherwise. For a
    // buffer that was sized before its contents were known.
    bool ShrinkOutgoing(const uint8_t* start, uint64_t size, uint64_t keep);

    // Socket pipes that registered with the poll; network thread.
    void RegisterPolledPipe(PolledPipe* pipe);
    void UnregisterPolledPipe(PolledPipe* pipe);
    void Subscribe(ITimeAwareDataPipe* subscriber) { subscribers_.insert(subscriber); }
    void Unsubscribe(ITimeAwareDataPipe* subscriber) { subscribers_.erase(subscriber); }
    // Pipes whose FlushPendingWrites runs every 50 ms; network thread.
    void AddPendingWritesPipe(DataPipe* pipe) { pendingWritePipes_.insert(pipe); }
    void RemovePendingWritesPipe(DataPipe* pipe) { pendingWritePipes_.erase(pipe); }
    // The deferred calls: slot 0 by the loop after the flush, slot 1 at the
    // next 50 ms tick; the one-shot at the end of the next timers. Network thread.
    // A slot holds one task of one owner: a task of another owner takes the
    // place and the displaced task runs at once; the owner's second is dropped.
    void ArmDeferred(int slot, const void* owner, std::function<void()> fn);
    void SetOneShot(std::function<void()> fn) { oneShot_ = std::move(fn); }
    void RunDeferred(int slot);

    bool IsNetworkThread() const;
    bool accepting() const { return accepting_.load(std::memory_order_acquire); }
    bool paused() const { return paused_.load(std::memory_order_acquire); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    bool inLoop() const { return inLoop_.load(std::memory_order_acquire); }
    // Turns of the loop so far: a change shows the thread has looped since.
    uint64_t loopCycles() const { return loopCycles_.load(std::memory_order_acquire); }
    int64_t pipeCount() const { return pipeCount_.load(std::memory_order_acquire); }
    // Pipes made on other threads start their clocks with it.
    int64_t currentSecond() const { return currentSecond_.load(std::memory_order_relaxed); }
    int64_t defaultTimeout() const { return defaultTimeout_; }
    const std::string& name() const { return name_; }
    uint16_t index() const { return index_; }
    NetPoll& poll() { return poll_; }
    PipeTimeoutWheel& wheel() { return wheel_; }
    OverflowPacketQueue& writeQueue() { return writeQueue_; }
    ArenaBlockCache& incoming() { return incoming_; }
    size_t lingeringCount() const { return lingering_.size(); }
    size_t pendingBatchCount() const { return pendingBatches_.size(); }

protected:
    // ---- The loop of a pool with a thread body of its own (network thread)
    // Releases the starter of a body started with bodyMarksStart.
    void MarkStarted();
    void RunCrossThreadTasks() { RunQueuedFunctions(); }
    // One turn without the timers: the wait (an external poll's on its wake
    // channel alone), the sockets, the cross-thread tasks, the writes and
    // deferred slot 0.
    void ServicePass(int waitMillis);
    size_t RateLimitedCount() const { return pendingWritePipes_.size(); }

private:
    friend class DataPipe;

    struct WriteBatch {
        std::deque<Memory::ArenaSpan> buffers;
        bool queued = false;
    };

    static void* ThreadEntry(void* self);
    void RunQueuedFunctions();
    // Moves every entry of the write queue into the batches of their pipes.
    void DrainWriteQueue();
    void AppendToBatch(DataPipe* target, Memory::ArenaSpan&& buffer);
    // A pipe entering Closing: its queued writes and batch go.
    void DropPendingWrites(DataPipe* pipe);
    // The network thread's half of DeletePipePtr.
    void DeleteOnNetworkThread(DataPipe* pipe);
    // After a flush that wrote: deletes the lingering pipes with nothing
    // left to send, the others keep their seconds and their order.
    void DeleteFlushedLingering();
    void FinalDelete(DataPipe* pipe);
    // A pipe being destroyed: a lingering entry or registry entry that names
    // it goes (its chain closed from below while it waited).
    void Forget(DataPipe* pipe);
    void Register(DataPipe* pipe);

    std::atomic<bool> inLoop_{false};
    std::atomic<uint64_t> loopCycles_{0};
    bool deferredArmed_[2] = {false, false};
    const void* deferredOwner_[2] = {nullptr, nullptr};
    std::function<void()> deferred_[2];
    PosixThread thread_;
    std::function<void()> body_;
    std::atomic<std::thread::id> networkThread_{};
    std::atomic<bool> stopped_{true};
    std::mutex startLock_;
    std::condition_variable startSignal_;
    bool started_ = false;  // start mutex
    bool bodyMarksStart_ = false;  // set before the thread starts
    NetPoll poll_;
    PipeTimeoutWheel wheel_;
    std::unordered_set<PolledPipe*> polledPipes_;
    std::unordered_set<ITimeAwareDataPipe*> subscribers_;

    std::vector<std::function<void()>> functionQueues_[2];
    int producerQueue_ = 1;
    std::mutex queueLock_;
    bool workPending_ = false;

    std::mutex producerLock_;
    OverflowPacketQueue writeQueue_;
    std::atomic<uint8_t> writesPending_{0};
    std::unordered_map<DataPipe*, WriteBatch> batches_;
    std::deque<DataPipe*> pendingBatches_;

    std::mutex registryLock_;
    std::unordered_set<DataPipe*> livePipes_;
    std::atomic<bool> accepting_{true};
    std::function<void()> oneShot_;
    std::unordered_set<DataPipe*> pendingWritePipes_;
    std::vector<LingeringPipe> lingering_;
    int64_t defaultTimeout_;
    uint64_t next50ms_ = 0;
    uint64_t nextSecond_ = 0;
    std::atomic<int64_t> currentSecond_;
    int64_t trimGeneration_ = 0;
    ArenaBlockCache incoming_;
    std::mutex outgoingLock_;
    ArenaBlockCache outgoing_;
    std::atomic<bool> paused_{false};
    std::atomic<int64_t> pipeCount_{0};
    std::string name_;
    uint16_t index_;
};

// Pauses every pool, then asks each whether it is empty; at the first that
// is not, sleeps 1 ms and returns false.
bool PauseAllPools(const std::vector<ConnectionPool*>& pools);
