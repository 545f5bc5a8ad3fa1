/*
 * Drives the pipes of one network thread: a turn waits on the poll set, runs functions queued by
 * other threads, hands queued writes to the pipes and then runs the timers. Writes from other
 * threads enter a ring under the producer lock; the loop drains the ring into one batch per target
 * pipe, and the batches are flushed in rotation up to a byte limit. A pipe that asks to be flushed
 * before closing is filed as lingering until its data has left or its seconds run out. Queued work
 * and writes end with a wake of the poll set, so the loop does not sleep over them.
 */
#include "net/ConnectionPool.h"

#include <chrono>
#include <future>
#include <utility>

#include "net/DataPipe.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadHelpers.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint32_t kPoolLog = LOG_INFO | LOG_NET;
constexpr uint64_t kTick50ms = 50000;
constexpr uint64_t kTickSecond = 1000000;
constexpr size_t kFunctionRing = 4096;

std::function<int64_t()> g_netDefaultTimeoutReader;

int64_t ReadNetDefaultTimeout() {
    return g_netDefaultTimeoutReader ? g_netDefaultTimeoutReader() : ConnectionPool::kNetDefaultTimeout;
}

}  // namespace

void ConnectionPool::SetNetDefaultTimeoutReader(std::function<int64_t()> reader) {
    g_netDefaultTimeoutReader = std::move(reader);
}

// ---- arena cache

void ArenaBlockCache::Trim() {
    cursor.FlushBatch();
    Memory::Arena* current = cursor.current();
    // The current block is dropped just when its reference count is 1; with more references it
    // stays, since spans handed out may still lie in it.
    if (current != nullptr && current->refs.load(std::memory_order_acquire) == 1) cursor.DropCurrent();

    MemArenaList& list = cursor.blocks();
    const uint64_t busy = list.BusyCount();
    const uint64_t all = list.size();
    if (busy == all) {
        list.trimStep = 0;
        return;
    }
    // Tenths of the free surplus kept at successive calls, measured from the size at step 0. With
    // 20 blocks of which 10 stay busy, the calls keep 20, 20, 19, 15, 12 and 10. From then on the
    // busy count alone is kept, until a call finds no free block and starts the steps over.
    static constexpr uint64_t kWeights[6] = {10, 10, 9, 5, 2, 0};
    uint64_t kept = busy;
    if (list.trimStep <= 5) {
        if (list.trimStep == 0) list.trimBase = all;
        const uint64_t peak = list.trimBase;
        if (peak > busy) kept = busy + (peak - busy) * kWeights[list.trimStep] / 10;
        ++list.trimStep;
    }
    if (kept < all) list.ReleaseFree(all - kept);
}

// ---- construction

ConnectionPool::ConnectionPool(std::string name, uint16_t index, bool externalPoll, int64_t startSecond,
                               int64_t defaultTimeout)
    : poll_(externalPoll),
      wheel_(startSecond),
      writeQueue_(OverflowPacketQueue::kPoolWriteSlots, OverflowPacketQueue::kPoolWriteSlots),
      defaultTimeout_(defaultTimeout == kReadNetDefaultTimeout ? ReadNetDefaultTimeout() : defaultTimeout),
      currentSecond_(startSecond),
      incoming_("ConnectionPool/incomingNT", kArenaBlockSize),
      outgoing_("ConnectionPool/outgoingMT", kArenaBlockSize),
      name_(std::move(name)),
      index_(index) {
    functionQueues_[0].reserve(kFunctionRing);
    functionQueues_[1].reserve(kFunctionRing);
    outgoing_.cursor.blocks() = MemArenaList("ConnectionPool/outgoingMT", nullptr, 2, 16384);
}

ConnectionPool::~ConnectionPool() {
    if (pipeCount_.load(std::memory_order_acquire) != 0)
        AssertFailed(QS_ASSERT_SOURCE("net/ConnectionPool"), 553, kAssertCode);
    // Batched spans hold pieces of arena blocks, so they are released before the cursors let go of
    // their current blocks.
    for (auto& [pipe, batch] : batches_) {
        for (Memory::ArenaSpan& span : batch.buffers) span.Reset();
    }
    outgoing_.cursor.DropCurrent();
    incoming_.cursor.DropCurrent();
}

// ---- thread and loop

void* ConnectionPool::ThreadEntry(void* self) {
    auto* pool = static_cast<ConnectionPool*>(self);
    // The id is published before the body runs, because IsNetworkThread decides by it whether a
    // write may skip the ring.
    pool->networkThread_.store(std::this_thread::get_id(), std::memory_order_release);
    pool->inLoop_.store(true, std::memory_order_release);
    // Without bodyMarksStart the starter is released here; otherwise the body calls MarkStarted
    // itself once it is ready.
    if (!pool->bodyMarksStart_) pool->MarkStarted();
    struct ClearInLoop {
        ConnectionPool* pool;
        ~ClearInLoop() {
            pool->inLoop_.store(false, std::memory_order_release);
            // A body that ended before it was ready lets its starter go.
            pool->MarkStarted();
        }
    } clear{pool};
    pool->body_();
    return nullptr;
}

void ConnectionPool::StartNetworkThread(std::function<void()> body, bool bodyMarksStart) {
    ReportCpuAffinityOnce();
    body_ = std::move(body);
    bodyMarksStart_ = bodyMarksStart;
    {
        // Both flags are reset before the thread starts: a leftover started_ would release the
        // next waiter too early, and a leftover stopped_ would end RunLoop at once.
        std::lock_guard<std::mutex> hold(startLock_);
        started_ = false;
    }
    stopped_.store(false, std::memory_order_release);
    thread_.Start(&ConnectionPool::ThreadEntry, this);
}

void ConnectionPool::MarkStarted() {
    {
        std::lock_guard<std::mutex> hold(startLock_);
        started_ = true;
    }
    startSignal_.notify_all();
}

void ConnectionPool::WaitUntilStarted() {
    std::unique_lock<std::mutex> hold(startLock_);
    // A stop also ends the wait, so returning does not prove that the thread got as far as being
    // ready.
    startSignal_.wait(hold, [this] { return started_ || stopped(); });
}

bool ConnectionPool::IsNetworkThread() const {
    return networkThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void ConnectionPool::RunLoop() {
    while (!stopped_.load(std::memory_order_acquire)) RunOnce();
}

// The wait is 0 with batches left over, 1000 with no polled pipe and 10 otherwise. Functions run
// before the flush, so what they write can leave in the same turn.
void ConnectionPool::RunOnce() {
    // Batches left by the last flush's limit are written in the next turn
    // at once, not after the wait.
    poll_.Wait(!pendingBatches_.empty() ? 0 : polledPipes_.empty() ? 1000 : 10);
    if (poll_.dirty()) poll_.Compact();
    poll_.TakeWakeups();
    RunQueuedFunctions();
    FlushWrites();
    RunTimers(GetMonotonicMicros());
}

// A single pass for a caller that supplies its own wait time. It runs deferred slot 0 but no
// timers, so seconds, lingering countdowns and slot 1 do not advance here.
void ConnectionPool::ServicePass(int waitMillis) {
    if (poll_.external()) {
        // Nothing of an external table is polled: only a wake ends the wait.
        poll_.WaitExternal(waitMillis);
        if (poll_.dirty()) poll_.Compact();
    } else {
        poll_.Wait(waitMillis);
        if (poll_.dirty()) poll_.Compact();
        poll_.Dispatch();
        poll_.ResetWakeups();
    }
    RunQueuedFunctions();
    FlushWrites();
    RunDeferred(0);
}

void ConnectionPool::RunQueuedFunctions() {
    std::vector<std::function<void()>>* taken;
    {
        // The lock covers just the swap of the two vectors. The functions run without it and may
        // call QueueNT; what they add goes into the other vector and runs in a later turn.
        // Clearing keeps the capacity for reuse.
        std::lock_guard<std::mutex> hold(queueLock_);
        if (!workPending_) return;
        workPending_ = false;
        taken = &functionQueues_[producerQueue_];
        producerQueue_ ^= 1;
    }
    for (std::function<void()>& fn : *taken) fn();
    taken->clear();
}

void ConnectionPool::QueueNT(std::function<void()> fn) {
    std::function<void()> local = std::move(fn);
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        functionQueues_[producerQueue_].push_back(std::move(local));
        workPending_ = true;
    }
    // The wake comes after the push and outside the lock, so the woken thread finds the work and
    // need not wait for this one.
    poll_.Wake();
}

void ConnectionPool::ArmDeferred(int slot, const void* owner, std::function<void()> fn) {
    // Arming again for the same owner keeps the function already filed and drops the new one.
    // Another owner's function is not lost: it is displaced and runs immediately, after the new
    // one has been filed.
    if (deferredArmed_[slot] && deferredOwner_[slot] == owner) return;
    std::function<void()> displaced;
    if (deferredArmed_[slot]) displaced = std::move(deferred_[slot]);
    deferred_[slot] = std::move(fn);
    deferredOwner_[slot] = owner;
    deferredArmed_[slot] = true;
    if (displaced) displaced();
}

void ConnectionPool::RunDeferred(int slot) {
    if (!deferredArmed_[slot]) return;
    // The slot is emptied before the call, so the function can arm the same slot again without its
    // entry being wiped afterwards.
    deferredArmed_[slot] = false;
    deferredOwner_[slot] = nullptr;
    std::function<void()> fn = std::move(deferred_[slot]);
    deferred_[slot] = nullptr;
    fn();
}

void ConnectionPool::RunTimers(uint64_t now) {
    loopCycles_.fetch_add(1, std::memory_order_release);
    if (now >= next50ms_) {
        // The walk goes over a copy, since a flush may change the set and would otherwise
        // invalidate the loop's iterators.
        for (DataPipe* pipe : std::vector<DataPipe*>(pendingWritePipes_.begin(), pendingWritePipes_.end()))
            pipe->FlushPendingWrites();
        // The next tick counts from now rather than from the missed due time, so a long turn is
        // followed by one tick and not a burst of them.
        next50ms_ = now + kTick50ms;
        RunDeferred(1);
    }
    if (now >= nextSecond_) {
        // The clock is in microseconds: 12345678 gives second 12.
        const int64_t second = static_cast<int64_t>(now / kTickSecond);
        currentSecond_.store(second, std::memory_order_relaxed);
        for (PolledPipe* pipe : std::vector<PolledPipe*>(polledPipes_.begin(), polledPipes_.end()))
            pipe->OnSecondTick(second);
        for (ITimeAwareDataPipe* subscriber :
             std::vector<ITimeAwareDataPipe*>(subscribers_.begin(), subscribers_.end()))
            subscriber->OnPoolSecond(second);
        TrimArena(second);
        wheel_.Advance(second);
        nextSecond_ = now + kTickSecond;
        if (!lingering_.empty()) ProcessLingering();
    }
    if (oneShot_) {
        // Moved out and cleared first, so the function may file a new one-shot, which then runs in
        // a later turn.
        std::function<void()> fn = std::move(oneShot_);
        oneShot_ = nullptr;
        fn();
    }
}

// ---- writes

namespace {

bool PoolAcceptsWrite(const DataPipe* caller) {
    // The caller must be connected or established and the pipe below it not yet closing. The next
    // pipe is looked at just when the caller's own state passes.
    const DataPipe::State state = caller->state();
    return (state == DataPipe::kConnected || state == DataPipe::kEstablished) &&
           caller->next()->state() < DataPipe::kClosing;
}

}  // namespace

bool ConnectionPool::QueueWrite(DataPipe* caller, Memory::ArenaSpan&& buffer, bool keepRefused) {
    // The network thread appends straight to the batch, so its write goes ahead of ring entries
    // not yet drained. A refused buffer is released here unless keepRefused leaves it with the
    // caller.
    if (IsNetworkThread()) {
        if (!PoolAcceptsWrite(caller)) {
            if (!keepRefused) buffer.Reset();
            return false;
        }
        AppendToBatch(caller->next(), std::move(buffer));
    } else {
        // The ring takes one writer at a time: producers queue in turn, so
        // each pipe's writes keep the order of their calls. The states are
        // read under the same lock that a closing pipe takes to collect its
        // writes, so no write reaches a pipe after it has collected them.
        std::lock_guard<std::mutex> hold(producerLock_);
        if (!PoolAcceptsWrite(caller)) {
            if (!keepRefused) buffer.Reset();
            return false;
        }
        OverflowPacketQueue::Writer writer(writeQueue_);
        writer.Push(caller->next(), std::move(buffer));
    }
    // Set after the entry is in place. The flush clears the flag before it drains, so an entry
    // that arrives too late for that drain leaves the flag set for the next one.
    writesPending_.store(1, std::memory_order_release);
    poll_.Wake();
    return true;
}

void ConnectionPool::AppendToBatch(DataPipe* target, Memory::ArenaSpan&& buffer) {
    WriteBatch& batch = batches_[target];
    batch.buffers.push_back(std::move(buffer));
    // The flag keeps a pipe in the rotation once, however many buffers its batch holds.
    if (!batch.queued) {
        batch.queued = true;
        pendingBatches_.push_back(target);
    }
}

void ConnectionPool::DrainWriteQueue() {
    OverflowPacketQueue::Reader reader(writeQueue_);
    OverflowPacketQueue::Entry entry;
    while (reader.Take(entry)) AppendToBatch(static_cast<DataPipe*>(entry.word), std::move(entry.span));
}

bool ConnectionPool::FlushWrites() {
    uint8_t expected = 1;
    if (writesPending_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) DrainWriteQueue();

    uint64_t total = 0;
    // The count is fixed up front, so a pipe put back at the end is not visited twice in one
    // flush. The byte limit is tested before each buffer, so the last one may overshoot it.
    const size_t rounds = pendingBatches_.size();
    for (size_t visited = 0; visited < rounds && total < kFlushLimit; ++visited) {
        DataPipe* pipe = pendingBatches_.front();
        pendingBatches_.pop_front();
        WriteBatch& batch = batches_[pipe];
        if (pipe->CanWrite()) {
            while (total < kFlushLimit && !batch.buffers.empty()) {
                Memory::ArenaSpan buffer = std::move(batch.buffers.front());
                batch.buffers.pop_front();
                total += buffer.length;
                // False means the pipe took the buffer but is full now, so the buffer is not put
                // back; the rest of the batch waits for another flush.
                if (!pipe->WriteBuffer(std::move(buffer))) break;
            }
        }
        if (batch.buffers.empty()) {
            batch.queued = false;
        } else {
            // Going to the back gives the other pipes their turn before this one is served again.
            pendingBatches_.push_back(pipe);
        }
    }
    if (writeQueue_.TakeSlowCount() != 0) LogPrintMasked(kPoolLog, "ConnectionPool[%p]: pool writes are slow", this);
    // A pipe filed as lingering with its last writes still queued goes as
    // soon as they have left, not at the next second: its peer sees the
    // close only then.
    if (total != 0 && !lingering_.empty()) DeleteFlushedLingering();
    return total != 0;
}

void ConnectionPool::FlushQueuedWritesTo(DataPipe* pipe) {
    // The ring is drained first, so writes other threads have already queued for this pipe are
    // included.
    DrainWriteQueue();
    auto found = batches_.find(pipe);
    if (found == batches_.end()) return;
    // As in the flush, a false answer means taken but full: every buffer
    // goes down, ahead of what the caller writes next.
    std::deque<Memory::ArenaSpan> buffers = std::move(found->second.buffers);
    // The batch is removed before anything is written, so a write queued for the pipe meanwhile
    // opens a new batch instead of touching this one.
    batches_.erase(found);
    for (auto it = pendingBatches_.begin(); it != pendingBatches_.end();) {
        it = *it == pipe ? pendingBatches_.erase(it) : it + 1;
    }
    for (Memory::ArenaSpan& buffer : buffers) pipe->WriteBuffer(std::move(buffer));
}

void ConnectionPool::DropPendingWrites(DataPipe* pipe) {
    {
        // With the producers held off, everything queued for the pipe is in
        // the ring now; later writes see its state and are dropped.
        std::lock_guard<std::mutex> hold(producerLock_);
        DrainWriteQueue();
    }
    auto found = batches_.find(pipe);
    if (found != batches_.end()) {
        for (Memory::ArenaSpan& span : found->second.buffers) span.Reset();
        batches_.erase(found);
        for (auto it = pendingBatches_.begin(); it != pendingBatches_.end();) {
            it = *it == pipe ? pendingBatches_.erase(it) : it + 1;
        }
    }
    pendingWritePipes_.erase(pipe);
}

// ---- packet memory

Memory::ArenaSpan ConnectionPool::AllocIncoming(uint64_t size) {
    // The incoming cursor is used without a lock, unlike the outgoing one, so this must stay on
    // the network thread. An empty span means no memory.
    Memory::Arena::Ptr piece = incoming_.cursor.Allocate(size);
    if (piece.empty()) return {};
    uint8_t* data = piece.get();
    return Memory::ArenaSpan(data, size, std::move(piece));
}

Memory::ArenaSpan ConnectionPool::AllocOutgoing(uint64_t size) {
    std::lock_guard<std::mutex> hold(outgoingLock_);
    Memory::Arena::Ptr piece = outgoing_.cursor.Allocate(size);
    if (piece.empty()) return {};
    // The address is read before the piece is moved into the span, as a moved-from piece may no
    // longer give it.
    uint8_t* data = piece.get();
    return Memory::ArenaSpan(data, size, std::move(piece));
}

bool ConnectionPool::ShrinkOutgoing(const uint8_t* start, uint64_t size, uint64_t keep) {
    // Giving bytes back moves the same cursor that AllocOutgoing uses, hence the same lock.
    std::lock_guard<std::mutex> hold(outgoingLock_);
    return outgoing_.cursor.GiveBack(start, size, keep);
}

void ConnectionPool::TrimArena(int64_t second) {
    // Limits trimming to once per second value: after a trim at second 7 the mark is 8, and
    // another call with 7 returns. Just the incoming arena is trimmed here.
    if (second < trimGeneration_) return;
    trimGeneration_ = second + 1;
    incoming_.Trim();
}

// ---- registries, lingering and deletion

void ConnectionPool::RegisterPolledPipe(PolledPipe* pipe) {
    poll_.Register(pipe);
    polledPipes_.insert(pipe);
}

void ConnectionPool::UnregisterPolledPipe(PolledPipe* pipe) {
    poll_.Unregister(pipe);
    polledPipes_.erase(pipe);
}

void ConnectionPool::Register(DataPipe* pipe) {
    std::lock_guard<std::mutex> hold(registryLock_);
    livePipes_.insert(pipe);
}

bool ConnectionPool::HasUnflushedData(const LingeringPipe& entry) {
    // Once the bottom pipe is past established, nothing more can leave, so remaining data no
    // longer counts and the pipe need not linger.
    if (entry.bottom->state() > DataPipe::kEstablished) return false;
    std::unordered_set<DataPipe*> queued;
    {
        // Entries still in the write queue: take them into the batches.
        std::lock_guard<std::mutex> hold(producerLock_);
        DrainWriteQueue();
    }
    // The data can sit at any level of the chain, in a pipe's own buffer or in the batch addressed
    // to it, so each pipe down to the bottom one is asked.
    for (DataPipe* pipe = entry.pipe; pipe != nullptr; pipe = pipe->next()) {
        if (pipe->HasPendingWriteData()) return true;
        auto found = batches_.find(pipe);
        if (found != batches_.end() && !found->second.buffers.empty()) return true;
        if (pipe == entry.bottom) break;
    }
    return false;
}

void ConnectionPool::ProcessLingering() {
    std::vector<LingeringPipe> entries;
    // The list is swapped out because FinalDelete closes pipes, which can file or forget entries
    // while this loop runs.
    entries.swap(lingering_);
    std::vector<LingeringPipe> kept;
    for (LingeringPipe& entry : entries) {
        // A second is used up only while data remains. An entry with 3 seconds is kept at 2 and at
        // 1, and deleted at the third tick even if data is left.
        if (HasUnflushedData(entry) && --entry.secondsLeft > 0) {
            kept.push_back(entry);
        } else {
            FinalDelete(entry.pipe);
        }
    }
    // Pipes filed while the list was being walked come after the kept ones.
    kept.insert(kept.end(), lingering_.begin(), lingering_.end());
    lingering_.swap(kept);
}

void ConnectionPool::DeleteFlushedLingering() {
    std::vector<LingeringPipe> entries;
    entries.swap(lingering_);
    std::vector<LingeringPipe> kept;
    for (LingeringPipe& entry : entries) {
        // No second is counted here: this runs after flushes, possibly many times a second, and
        // would otherwise use up the allowance early.
        if (HasUnflushedData(entry))
            kept.push_back(entry);
        else
            FinalDelete(entry.pipe);
    }
    kept.insert(kept.end(), lingering_.begin(), lingering_.end());
    lingering_.swap(kept);
}

void ConnectionPool::DeleteOnNetworkThread(DataPipe* pipe) {
    // While the pool is paused nothing is filed as lingering, so the list that Pause empties does
    // not fill again.
    if (pipe->flushBeforeClose() && !paused_.load(std::memory_order_acquire)) {
        LingeringPipe entry{pipe, pipe->GetTerminalPipe(), defaultTimeout_};
        if (HasUnflushedData(entry)) {
            lingering_.push_back(entry);
            return;
        }
    }
    FinalDelete(pipe);
}

void ConnectionPool::FinalDelete(DataPipe* pipe) {
    pendingWritePipes_.erase(pipe);
    {
        std::lock_guard<std::mutex> hold(registryLock_);
        livePipes_.erase(pipe);
    }
    // A pipe already closing is not closed a second time. This function does not free the object
    // itself.
    if (pipe->state() < DataPipe::kClosing) pipe->Close();
}

void ConnectionPool::Forget(DataPipe* pipe) {
    pendingWritePipes_.erase(pipe);
    {
        // A pipe deleted by its chain before its release ran leaves no stale entry.
        std::lock_guard<std::mutex> hold(registryLock_);
        livePipes_.erase(pipe);
    }
    for (size_t i = 0; i < lingering_.size();) {
        // Entries hold plain pointers to both ends of the chain, so a match on either removes
        // them. The index stays put after an erase, because the next entry has moved into its
        // place.
        if (lingering_[i].pipe == pipe || lingering_[i].bottom == pipe) {
            lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// ---- pause, idle, stop

void ConnectionPool::Pause() {
    // New connections are refused from the moment of the call; the lingering pipes are dealt with
    // later, on the network thread.
    accepting_.store(false, std::memory_order_release);
    auto pause = [this] {
        paused_.store(true, std::memory_order_release);
        while (!lingering_.empty()) {
            DataPipe* pipe = lingering_.back().pipe;
            // Taken off before the delete, and the list is looked at afresh each round, so changes
            // made by closing a pipe do no harm to the loop.
            lingering_.pop_back();
            FinalDelete(pipe);
        }
    };
    // A stopped pool has no thread to run it: queued, it would pause the
    // pool only when a restart runs it, after a Resume meanwhile.
    if (stopped())
        pause();
    else
        QueueNT(std::move(pause));
}

void ConnectionPool::Resume() {
    paused_.store(false, std::memory_order_release);
    accepting_.store(true, std::memory_order_release);
}

bool ConnectionPool::IsEmpty() {
    // A stopped pool never answers a queued question.
    if (stopped()) return pipeCount_.load(std::memory_order_acquire) == 0;
    std::promise<bool> answer;
    std::future<bool> result = answer.get_future();
    // Blocks until the network thread answers, which keeps the captured promise alive for the
    // function. It must not be called on that thread, as it would wait for itself.
    QueueNT([this, &answer] {
        const bool empty = pipeCount_.load(std::memory_order_acquire) == 0;
        if (empty && !polledPipes_.empty()) AssertFailed(QS_ASSERT_SOURCE("net/ConnectionPool"), 773, kAssertCode);
        answer.set_value(empty);
    });
    return result.get();
}

bool ConnectionPool::Stop() {
    // The exchange lets one caller through to the join; a repeated call returns false without
    // waiting. The flag is set before the wake, so the woken loop sees it and ends.
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return false;
    // A starter that looked at the flags before the exchange is waiting by now.
    { std::lock_guard<std::mutex> hold(startLock_); }
    startSignal_.notify_all();
    poll_.Wake();
    thread_.Join();
    // The table belongs to the network thread: it is checked once that has ended.
    if (poll_.dirty()) poll_.Compact();
    if (!poll_.external() && poll_.table().size() > 1)
        AssertFailed(QS_ASSERT_SOURCE("net/ConnectionPool"), 26, kAssertCode);
    return true;
}

bool PauseAllPools(const std::vector<ConnectionPool*>& pools) {
    // Every pool is told to pause before the first is asked, so they wind down side by side. The
    // first pool with pipes left ends the pass after a 1 ms sleep; the caller repeats the call
    // until it returns true.
    for (ConnectionPool* pool : pools) pool->Pause();
    for (ConnectionPool* pool : pools) {
        if (!pool->IsEmpty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
    }
    return true;
}
