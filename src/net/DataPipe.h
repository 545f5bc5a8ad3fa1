#pragma once
// One link of a connection's pipe chain. Requests travel down toward the
// terminal pipe (writes, initialisation, ordered state changes, detaching);
// notifications travel up toward the consumer (data, room to write, states
// seen from below). A pipe that does not override an operation forwards it.
//
// Threads: every state change, binding, clock and time-out operation runs on
// the network thread of the owner pool. Any thread that owns a pipe may call
// BindWithNextMT (before the chain is handed over), QueueWrite,
// DataPipeRaiseErrorMT, RunOnNetworkThread, CloseMT and DeletePipePtr. The
// state is atomic because writers read it from their own threads; the links,
// mode and transport are plain fields written by one thread at a time. Off
// the network thread, CloseMT does the pipe's own part on the caller's thread
// and leaves the pipes below to the network thread, which may have bound or
// closed them meanwhile.
// Work a pipe queues for a later turn of the network thread holds the pipe's
// life token weakly and does nothing once the pipe is gone: another route
// (the chain closing from below) may delete the pipe first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "net/DataPipeError.h"
#include "net/TimedMixin.h"
#include "util/memory/MemArena.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class ConnectionPool;
class DataPipeInfo;
namespace Quota {
class Transfer;
}

namespace SocketPipe {
// The consumer's pending request for incoming bytes: the pipe below copies
// the following bytes to destination and calls callback(object, this) once
// _nextWrite bytes have arrived.
struct WriteContinue {
    uint8_t* destination = nullptr;
    uint64_t _nextWrite = 0;
    void (*callback)(void* object, WriteContinue* continuation) = nullptr;
    void* object = nullptr;
};
}  // namespace SocketPipe

class DataPipe : public TimedMixin<DataPipe> {
public:
    enum State : uint8_t {
        kInitial = 0,
        kConnected = 1,
        kEstablished = 2,
        kError = 3,
        kClosing = 4,
        kClosed = 5,
    };
    static constexpr char kModeUndecided = 'c';
    static constexpr char kModePlain = 'd';
    static constexpr char kModeEncrypted = 'e';

    explicit DataPipe(ConnectionPool* owner);
    // plain: the chain is known to be unencrypted ('d') or encrypted ('e').
    DataPipe(ConnectionPool* owner, bool plain);
    // Also creates the chain's info with the remote address.
    DataPipe(ConnectionPool* owner, const SockAddr& remote, TRANSPORT transport, bool plain);

    virtual void StackInitialized();
    // Only a Closed pipe without an armed time-out may be destroyed.
    virtual ~DataPipe();
    // The pipe takes the buffer; false when it cannot take more now.
    virtual bool WriteBuffer(Memory::ArenaSpan&& buffer);
    virtual bool Write(std::span<const uint8_t> data);
    virtual bool CanWrite();
    // The receiver consumes from the front of *data or fills the continuation.
    virtual void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next);
    virtual void DataPipeOnWriteReady(DataPipe* from);
    virtual void SetState(DataPipe* from, State state, const DataPipeError& error);
    virtual void Close();
    // The owner lets go: from is the upper pipe, null at the top.
    virtual void CloseMT(DataPipe* from);
    // Returns the state before the call.
    virtual State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error);
    virtual void FlushPendingWrites() {}
    virtual void ContinueDelivery();
    virtual bool HasPendingWriteData() { return false; }
    // Flow control for a pipe that forwards what it reads to another chain
    // (the relay): the terminal socket stops reading while held; the bytes
    // queued below for sending; and a watch on that queue, told once
    // through DataPipeOnWriteReady when it has emptied (false when it is
    // empty already). Pipes that do not queue pass these down.
    virtual void HoldReading(bool hold);
    virtual uint64_t PendingWriteBytes();
    virtual bool WatchDrain();
    // Terminal pipes file their bandwidth tickets under the owner.
    virtual void AccountTraffic(Quota::Transfer* owner, int flag);

    // ---- Linking
    void BindWithNext(DataPipe* next);
    void BindWithNextMT(DataPipe* next);
    void SetNextPipe(DataPipe* next);
    void DetachNext();
    void InheritFromNext();
    void ResetNextWrite(std::span<const uint8_t> delivering, const SocketPipe::WriteContinue& continuation);
    // The upper pipe's pending read, for an upper pipe that must replace it
    // outside a delivery (its target went away while bytes were still due).
    SocketPipe::WriteContinue& upperRequest() { return continuation_; }
    // Hands bytes up again as if just received: bytes that reached another
    // upper pipe before this one was linked here.
    void Redeliver(std::span<uint8_t> bytes) { DeliverUp(bytes); }

    // ---- Errors and cross-thread work
    void RaiseError(const DataPipeError& error);
    void DataPipeRaiseErrorMT(const DataPipeError& error);
    void RunOnNetworkThread(std::function<void()> fn);

    // ---- Writes (any thread)
    void QueueWrite(Memory::ArenaSpan&& buffer);
    // The same, except that a buffer refused in state 3 or higher stays with
    // the caller; true when it was taken.
    bool QueueWriteData(Memory::ArenaSpan&& buffer);

    // ---- Deletion
    // The owner's release: closes the chain from here and deletes the pipe
    // on the network thread, after its unsent data has left when it asked
    // to linger.
    void DeletePipePtr();
    static void Delete(DataPipe* pipe) { pipe->DeletePipePtr(); }
    // A shared pointer whose release is DeletePipePtr; the pool lists the
    // pipe among its live pipes until it is deleted.
    static std::shared_ptr<DataPipe> MakeShared(DataPipe* pipe);

    // ---- Clocks and time-outs (pool seconds)
    void StartClock();
    void TakeOwnClock();
    void TouchClock(int64_t second);
    void TouchEffectiveClock(int64_t second);
    // False when the time-out expired while arming (the error is raised).
    bool ArmTimeout(int64_t seconds);
    void DisarmTimeout();

    // ---- Reading
    TRANSPORT GetTransport() const;
    TRANSPORT GetTerminalTransport() const;
    const char* GetTransportName() const;
    bool IsEncrypted() const;
    DataPipe* GetTerminalPipe();
    State state() const { return state_.load(std::memory_order_acquire); }
    char encryptionMode() const { return mode_; }
    TRANSPORT transport() const { return transport_; }
    DataPipe* upper() const { return upper_; }
    DataPipe* next() const { return next_; }
    ConnectionPool* owner() const { return owner_; }
    const std::shared_ptr<DataPipeInfo>& info() const { return info_; }
    // A copy: the network thread sets the error while other threads read it.
    DataPipeError error() const {
        std::lock_guard<std::mutex> hold(errorLock_);
        return error_;
    }
    const SocketPipe::WriteContinue& readContinuation() const { return continuation_; }
    bool deleteRequested() const { return deleteRequested_; }
    bool flushBeforeClose() const { return flushBeforeClose_; }

protected:
    void SetTransport(TRANSPORT transport) { transport_ = transport; }
    void SetInfo(std::shared_ptr<DataPipeInfo> info) { info_ = std::move(info); }
    void SetEncryptionMode(char mode) { mode_ = mode; }
    void SetFlushBeforeClose(bool on) { flushBeforeClose_ = on; }
    SocketPipe::WriteContinue& continuation() { return continuation_; }
    bool stackInitialized() const { return stackInitialized_; }
    // The state and the first-come error, without running anything.
    void StoreState(State state, const DataPipeError& error);
    // Closing: the pool's queued writes and pending data for this pipe go,
    // and an armed time-out is disarmed.
    void RemovePendingWork();
    void CutUpper() { upper_ = nullptr; }
    // Network thread: the pool's lists drop the pipe now, for a pipe that
    // is destroyed on another thread.
    void ForgetInPool();
    std::weak_ptr<const void> LifeToken() const { return alive_; }
    // Received bytes go up: into the consumer's pending request while one
    // waits (its callback runs when it is full and may post the next), else
    // to the upper pipe, which consumes from the front or posts a request.
    // Stops once the pipe has an error, the bytes are used up or the consumer
    // takes nothing and asks for nothing.
    void DeliverUp(std::span<uint8_t> bytes);

private:
    friend class ConnectionPool;

    int64_t PoolSecond() const;
    // Network thread: the next pipe's CloseMT, unless this one is Closed.
    void CloseBelow();
    void Link(DataPipe* next);
    void AlignStates(DataPipe* next);
    void DropNext();

    DataPipe* upper_ = nullptr;
    DataPipe* next_ = nullptr;
    SocketPipe::WriteContinue continuation_;
    ConnectionPool* owner_;
    bool stackInitialized_ = false;
    bool deleteRequested_ = false;
    bool flushBeforeClose_ = true;
    bool forgotten_ = false;
    char mode_;
    TRANSPORT transport_ = UNKNOWN;
    std::atomic<State> state_{kInitial};
    std::shared_ptr<DataPipeInfo> info_;
    // Written on the network thread under errorLock_; that thread reads it
    // without the lock.
    DataPipeError error_;
    mutable std::mutex errorLock_;
    // Expires with the pipe; only the network thread destroys pipes and runs
    // their queued work, so a queued task's check needs no lock.
    std::shared_ptr<const void> alive_ = std::make_shared<char>();
};

// The deleter of shared pipe pointers.
struct DataPipeDeleter {
    void operator()(DataPipe* pipe) const { DataPipe::Delete(pipe); }
};
