/*
 * Gives the default behaviour of one link in a chain of pipes: writes go down through next_, while
 * received data, write readiness and state reports go up through upper_. A close runs down to the
 * bottom pipe, which queues a Closed report on the network thread; that report then deletes the
 * pipes one after another from the bottom up. Calls queued for the network thread carry a life
 * token and do nothing if their pipe has gone by then. Received bytes either fill a buffer the
 * consumer asked for or are offered to the upper pipe.
 */
#include "net/DataPipe.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kPipeLog = LOG_INFO | LOG_NET;

[[noreturn]] void PipeAssert(int line) { AssertFailed(QS_ASSERT_SOURCE("net/SocketPipe"), line, kAssertCode); }

}  // namespace

// ---- construction

DataPipe::DataPipe(ConnectionPool* owner) : owner_(owner), mode_(kModeUndecided) {
    // Counted as soon as the pipe exists and given back in the destructor, because the pool may
    // only be destroyed at a count of 0.
    if (owner_ != nullptr) owner_->pipeCount_.fetch_add(1, std::memory_order_acq_rel);
}

DataPipe::DataPipe(ConnectionPool* owner, bool plain) : owner_(owner), mode_(plain ? kModePlain : kModeEncrypted) {
    if (owner_ != nullptr) owner_->pipeCount_.fetch_add(1, std::memory_order_acq_rel);
}

DataPipe::DataPipe(ConnectionPool* owner, const SockAddr& remote, TRANSPORT transport, bool plain)
    : DataPipe(owner, plain) {
    info_ = std::make_shared<DataPipeInfo>(SockAddr::MakeAny(SockAddr::kIPv6Available), remote);
    transport_ = transport;
}

DataPipe::~DataPipe() {
    // Deletion is the last step of closing: a pipe that is not yet Closed, or is still filed in
    // the time-out wheel, stops the program here.
    if (state() != kClosed || armed.load(std::memory_order_relaxed)) PipeAssert(98);
    if (owner_ == nullptr) return;
    if (!forgotten_) owner_->Forget(this);
    // Comes after Forget: once the count reaches 0 the pool may be destroyed, so nothing here may
    // use it afterwards.
    owner_->pipeCount_.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<DataPipe> DataPipe::MakeShared(DataPipe* pipe) {
    if (pipe->owner_ != nullptr) pipe->owner_->Register(pipe);
    return std::shared_ptr<DataPipe>(pipe, DataPipeDeleter());
}

// ---- forwarding defaults

void DataPipe::StackInitialized() {
    if (stackInitialized_) PipeAssert(140);
    stackInitialized_ = true;
    // Walks down and stops at the first pipe already initialised, so a new top can be put on an
    // initialised chain without tripping the assertion above.
    if (next_ != nullptr && !next_->stackInitialized_) next_->StackInitialized();
}

// Needs a next pipe, as do Write and ContinueDelivery; CanWrite, WatchDrain and PendingWriteBytes
// answer false or 0 at the bottom of a chain.
bool DataPipe::WriteBuffer(Memory::ArenaSpan&& buffer) { return next_->WriteBuffer(std::move(buffer)); }

bool DataPipe::Write(std::span<const uint8_t> data) { return next_->Write(data); }

bool DataPipe::CanWrite() { return next_ != nullptr && next_->CanWrite(); }

void DataPipe::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    if (upper_ != nullptr) {
        upper_->DataPipeOnDataStart(this, data, next);
    } else {
        *data = std::span<uint8_t>();
    }
}

void DataPipe::DataPipeOnWriteReady(DataPipe*) {
    if (upper_ != nullptr) upper_->DataPipeOnWriteReady(this);
}

void DataPipe::ContinueDelivery() { next_->ContinueDelivery(); }

void DataPipe::HoldReading(bool hold) {
    if (next_ != nullptr) next_->HoldReading(hold);
}

uint64_t DataPipe::PendingWriteBytes() { return next_ != nullptr ? next_->PendingWriteBytes() : 0; }

bool DataPipe::WatchDrain() { return next_ != nullptr && next_->WatchDrain(); }

// There is no default accounting: a pipe class that can receive this call has to override it.
void DataPipe::AccountTraffic(Quota::Transfer*, int) { PipeAssert(170); }

// ---- states

void DataPipe::SetState(DataPipe*, State state, const DataPipeError& error) {
    // States only move forward, so a repeated or earlier state ends here and is not passed on down
    // the chain.
    if (this->state() >= state) return;
    StoreState(state, error);
    if (state == kClosing) {
        RemovePendingWork();
        if (next_ != nullptr) {
            next_->SetState(this, kClosing, error);
        } else {
            // The bottom pipe has nothing below to confirm the close, so it reports Closed to
            // itself. The report is queued because it deletes the pipe, while the SetState calls
            // of the pipes above are still on the stack.
            RunOnNetworkThread([this, alive = LifeToken()] {
                if (!alive.expired()) DataPipeOnState(nullptr, kClosed, DataPipeError());
            });
        }
        return;
    }
    if (next_ != nullptr) next_->SetState(this, state, error);
}

void DataPipe::StoreState(State state, const DataPipeError& error) {
    state_.store(state, std::memory_order_release);
    std::lock_guard<std::mutex> hold(errorLock_);
    error_.SetIfEmpty(error);
}

// Lets a pipe leave the pool's lists before its destructor runs; the flag keeps the destructor
// from doing it a second time.
void DataPipe::ForgetInPool() {
    if (owner_ != nullptr) owner_->Forget(this);
    forgotten_ = true;
}

void DataPipe::RemovePendingWork() {
    if (owner_ != nullptr) owner_->DropPendingWrites(this);
    DisarmTimeout();
}

DataPipe::State DataPipe::DataPipeOnState(DataPipe*, State state, const DataPipeError& error) {
    const State before = this->state();
    // The result is the earlier state of the last pipe reached: the top one, or the first one that
    // was already this far along.
    if (before >= state) return before;
    state_.store(state, std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(errorLock_);
        error_.SetIfEmpty(error);
    }
    // Read before the deletion below, after which no member may be touched.
    DataPipe* up = upper_;
    if (before < kClosing && state >= kClosing) {
        // A close seen from below: the writes queued for this pipe go too.
        if (owner_ != nullptr) owner_->DropPendingWrites(this);
        DisarmTimeout();
    }
    if (state == kClosed) {
        delete this;
        // Each upper pipe gets the same Closed report and deletes itself in turn, so the chain
        // goes from the bottom up.
        if (up != nullptr) up->DataPipeOnState(nullptr, kClosed, DataPipeError());
        return before;
    }
    if (up != nullptr) return up->DataPipeOnState(this, state, error_);
    return before;
}

void DataPipe::Close() {
    if (state() >= kClosing) PipeAssert(210);
    SetState(nullptr, kClosing, error_);
}

void DataPipe::CloseMT(DataPipe*) {
    // Only the top pipe of a chain may be closed this way once its deletion has been requested; a
    // pipe with an upper one is closed by the call from above.
    if (upper_ == nullptr && !deleteRequested_) PipeAssert(220);
    // The links below belong to the network thread (a chain may be bound
    // there after its owner took the top), so the walk down runs there,
    // queued ahead of the deletion DeletePipePtr queues next.
    if (owner_ == nullptr || owner_->IsNetworkThread()) {
        CloseBelow();
        return;
    }
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) CloseBelow();
    });
}

void DataPipe::CloseBelow() {
    // Closed runs up from the bottom: below a Closed pipe nothing is left.
    if (state() < kClosed && next_ != nullptr) next_->CloseMT(this);
}

void DataPipe::RaiseError(const DataPipeError& error) {
    LogPrintMasked(kPipeLog, "%S[%p]: raised error %s", typeid(*this).name(), this, error.ToString().c_str());
    {
        std::lock_guard<std::mutex> hold(errorLock_);
        // Stored before the state changes, because DataPipeOnState hands error_ to the upper pipe.
        // A pipe already in Error or beyond keeps the new error, but nothing is reported upwards.
        error_.Assign(error);
    }
    DataPipeOnState(nullptr, kError, error);
}

void DataPipe::DataPipeRaiseErrorMT(const DataPipeError& error) {
    RunOnNetworkThread([this, alive = LifeToken(), error] {
        if (!alive.expired()) RaiseError(error);
    });
}

void DataPipe::RunOnNetworkThread(std::function<void()> fn) { owner_->QueueNT(std::move(fn)); }

// ---- linking

void DataPipe::Link(DataPipe* next) {
    next_ = next;
    // Whichever side has decided between plain and encrypted passes its mode to the undecided one;
    // if both have decided, neither changes.
    if (next->mode_ != kModeUndecided && mode_ == kModeUndecided) {
        mode_ = next->mode_;
    } else if (mode_ != kModeUndecided && next->mode_ == kModeUndecided) {
        next->mode_ = mode_;
    }
    next->upper_ = this;
    InheritFromNext();
}

void DataPipe::InheritFromNext() {
    if (next_ == nullptr) return;
    if (next_->transport_ != UNKNOWN) {
        // The walk goes up through pipes linked earlier and stops at the first that has its own
        // value. If A was bound on B before B got its next pipe, binding B fills in both B and A.
        for (DataPipe* pipe = this; pipe != nullptr && pipe->transport_ == UNKNOWN; pipe = pipe->upper_)
            pipe->transport_ = next_->transport_;
    }
    if (next_->info_) {
        for (DataPipe* pipe = this; pipe != nullptr && !pipe->info_; pipe = pipe->upper_) pipe->info_ = next_->info_;
    }
}

void DataPipe::DropNext() {
    next_ = nullptr;
    // With nothing below to borrow a clock from, the pipe needs an active one of its own;
    // otherwise ArmTimeout would find none and assert.
    TouchClock(PoolSecond());
}

void DataPipe::BindWithNext(DataPipe* next) {
    if (next == nullptr) {
        DropNext();
        // Queued rather than raised at once, so the error arrives after this call; SetNextPipe
        // raises it directly.
        DataPipeRaiseErrorMT(DataPipeError(SE_NET_PROTOCOL_DISABLED, std::string(), std::string()));
        return;
    }
    Link(next);
    if (state() != kInitial || next->state() != kInitial) PipeAssert(300);
}

void DataPipe::AlignStates(DataPipe* next) {
    // The side that lags catches up: an Initial pipe put on an Established one moves to
    // Established, and an Established pipe put on an Initial one pushes its state down.
    if (state() < next->state()) DataPipeOnState(next, next->state(), next->error_);
    if (next->state() < state()) next->SetState(this, state(), error_);
}

void DataPipe::BindWithNextMT(DataPipe* next) {
    if (next == nullptr) PipeAssert(310);
    Link(next);
    // Either pipe may be deleted before the queued call runs, so both tokens are checked.
    RunOnNetworkThread([this, alive = LifeToken(), next, nextAlive = next->LifeToken()] {
        if (!alive.expired() && !nextAlive.expired()) AlignStates(next);
    });
}

void DataPipe::SetNextPipe(DataPipe* next) {
    if (next == nullptr) {
        DropNext();
        RaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED, std::string(), std::string()));
        return;
    }
    Link(next);
    AlignStates(next);
}

void DataPipe::DetachNext() { DropNext(); }

void DataPipe::ResetNextWrite(std::span<const uint8_t> delivering, const SocketPipe::WriteContinue& continuation) {
    // The old destination has moved through delivering, so its distance from the start is what was
    // already read. With 300 bytes consumed, a new request for 500 bytes starts 300 further on
    // with 200 left. A destination before the start wraps to a huge number and fails the check.
    const uint64_t consumed = static_cast<uint64_t>(continuation_.destination - delivering.data());
    if (consumed > delivering.size()) PipeAssert(400);
    continuation_ = continuation;
    continuation_.destination += consumed;
    continuation_._nextWrite -= consumed;
    // A request already satisfied must report here, since DeliverUp runs the callback only after
    // copying bytes.
    if (continuation_._nextWrite == 0 && continuation_.callback != nullptr)
        continuation_.callback(continuation_.object, &continuation_);
    LogPrintMasked(kPipeLog, "%S[%p]: Pipe %p reset _nextWrite to %z bytes, already read=%z, original next was %z",
                   typeid(*this).name(), this, this, continuation_._nextWrite, consumed,
                   static_cast<uint64_t>(delivering.size()));
}

// ---- delivery

void DataPipe::DeliverUp(std::span<uint8_t> bytes) {
    SocketPipe::WriteContinue& request = continuation_;
    // Checked again on every round, because the callback or the upper pipe may have moved the
    // state on.
    while (state() <= kEstablished) {
        if (request._nextWrite != 0 && request.destination != nullptr) {
            if (bytes.empty()) return;
            // For a request of 10 bytes, a delivery of 4 leaves 6 open and returns. A following
            // delivery of 8 completes it with 6, runs the callback and goes round again with the
            // last 2.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(request._nextWrite, bytes.size()));
            std::memcpy(request.destination, bytes.data(), n);
            request.destination += n;
            request._nextWrite -= n;
            bytes = bytes.subspan(n);
            if (request._nextWrite != 0) return;
            if (request.callback != nullptr) {
                // The callback may ask for more by filling the request again.
                request.callback(request.object, &request);
            } else {
                request = SocketPipe::WriteContinue();
            }
            continue;
        }
        if (bytes.empty() || upper_ == nullptr) return;
        const size_t offered = bytes.size();
        SocketPipe::WriteContinue next;
        // The upper pipe shortens bytes by what it takes and may fill next to have the following
        // bytes copied straight into its own buffer.
        upper_->DataPipeOnDataStart(this, &bytes, &next);
        if (next._nextWrite != 0) {
            request = next;
        } else if (bytes.size() == offered) {
            // The consumer took nothing and asked for nothing.
            return;
        }
    }
}

// ---- writes

void DataPipe::QueueWrite(Memory::ArenaSpan&& buffer) {
    if (state() == kInitial || deleteRequested_) PipeAssert(450);
    owner_->QueueWrite(this, std::move(buffer));
}

bool DataPipe::QueueWriteData(Memory::ArenaSpan&& buffer) {
    if (state() == kInitial) PipeAssert(460);
    // The last argument leaves a refused buffer with the caller, who sees false; QueueWrite gives
    // it up instead.
    return owner_->QueueWrite(this, std::move(buffer), true);
}

// ---- deletion

void DataPipe::DeletePipePtr() {
    if (deleteRequested_) {
        ReportAssertFailure(QS_ASSERT_SOURCE("net/SocketPipe"), 500, kAssertCode);
        return;
    }
    // Set before CloseMT, which accepts a pipe without an upper one only when this flag is set.
    deleteRequested_ = true;
    CloseMT(nullptr);
    ConnectionPool* pool = owner_;
    pool->QueueNT([pool, this, alive = LifeToken()] {
        if (!alive.expired()) pool->DeleteOnNetworkThread(this);
    });
}

// ---- clocks

int64_t DataPipe::PoolSecond() const { return owner_ != nullptr ? owner_->currentSecond() : 0; }

void DataPipe::StartClock() {
    if (clock.active || clock.next != nullptr) PipeAssert(600);
    clock.active = true;
    clock.second = PoolSecond();
}

void DataPipe::TakeOwnClock() {
    // A clock already its own keeps its second; only a borrowed or unset one starts again from
    // now.
    if (clock.active) return;
    clock.next = nullptr;
    clock.active = true;
    clock.second = PoolSecond();
}

void DataPipe::TouchClock(int64_t second) {
    clock.next = nullptr;
    clock.active = true;
    clock.second = second;
}

void DataPipe::TouchEffectiveClock(int64_t second) {
    // Follows the borrowed links to the first active stamp, so activity on an upper pipe also
    // refreshes the lower pipe whose clock it shares.
    PipeActivityStamp* stamp = &clock;
    while (stamp != nullptr && !stamp->active) stamp = stamp->next;
    if (stamp != nullptr) stamp->second = second;
}

bool DataPipe::ArmTimeout(int64_t seconds) {
    if (armed.load(std::memory_order_relaxed)) DisarmTimeout();
    // A pipe in Error or beyond is not filed, yet the answer is true.
    if (state() >= kError) return true;
    timeoutSeconds = seconds;
    // Without an active clock of its own, the pipe measures its time-out by the nearest active
    // clock below; one must exist.
    if (!clock.active) {
        DataPipe* below = next_;
        while (below != nullptr && !below->clock.active) below = below->next_;
        if (below == nullptr) PipeAssert(287);
        clock.next = &below->clock;
    }
    expired = false;
    armed.store(true, std::memory_order_relaxed);
    return owner_->wheel().File(this);
}

void DataPipe::DisarmTimeout() {
    if (!armed.load(std::memory_order_relaxed)) return;
    armed.store(false, std::memory_order_relaxed);
    // An armed pipe has to be in the wheel, so failing to find it there is an assertion.
    if (!owner_->wheel().Remove(this)) PipeAssert(320);
}

// ---- reading

TRANSPORT DataPipe::GetTransport() const {
    if (transport_ == UNKNOWN) PipeAssert(700);
    return transport_;
}

TRANSPORT DataPipe::GetTerminalTransport() const {
    const DataPipe* pipe = this;
    while (pipe->next_ != nullptr && pipe->next_->upper_ == pipe) pipe = pipe->next_;
    return pipe->GetTransport();
}

const char* DataPipe::GetTransportName() const { return TransportName(GetTransport()); }

bool DataPipe::IsEncrypted() const {
    // The mode must have been given at construction or picked up by linking before anyone asks.
    if (mode_ == kModeUndecided) PipeAssert(720);
    return mode_ == kModeEncrypted;
}

DataPipe* DataPipe::GetTerminalPipe() {
    DataPipe* pipe = this;
    while (pipe->next_ != nullptr && pipe->next_->upper_ == pipe) pipe = pipe->next_;
    return pipe;
}
