#pragma once
// What every transport socket pipe shares: the bandwidth tickets, the
// outgoing write queue in an arena of its own, the deferred write flush,
// the deferring of state changes on answering-side pipes until the chain
// above is initialised, and the once-a-second rates and clock touch. The
// transport supplies its raw write and its descriptor (CRTP):
//   size_t WriteData(iovec* pieces, size_t count, size_t length);
//   int SocketFd() const;
//
// Threads: everything runs on the network thread of the pipe's pool; the
// tickets' counters are atomics the quota thread refills.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "net/ConnectionPool.h"
#include "net/QuotedConnection.h"
#include "net/SocketPipe.h"
#include "util/memory/MemArena.h"
#include "util/net/RatePool.h"

template <class Transport>
class SocketDataPipeBase : public SocketDataPipe, public QuotedConnection {
public:
    // More than this many bytes queued since the last flush flush at once.
    static constexpr uint64_t kFlushAtOnce = 131072;
    static constexpr uint64_t kQueueBlockSize = 32768;
    // Queued buffers one flush call hands down together.
    static constexpr size_t kGatherLimit = 64;

    // answering: an accepted or listening pipe (mode 'd'), which defers its
    // state changes until StackInitialized; outgoing pipes have mode 'e'.
    SocketDataPipeBase(ConnectionPool* owner, const SockAddr& remote, TRANSPORT transport, bool answering,
                       const Quota::Links& links, bool service);
    ~SocketDataPipeBase() override;

    void StackInitialized() override;
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
    bool CanWrite() override;
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    bool HasPendingWriteData() override { return !queue_.empty(); }
    uint64_t PendingWriteBytes() override { return queuedBytes_; }
    bool WatchDrain() override;
    void AccountTraffic(Quota::Transfer* owner, int flag) override { AccountTickets(owner, flag); }
    void OnSecondTick(int64_t second) override;

    bool isService() const { return service_; }
    bool isDeferring() const { return deferring_; }
    bool isFlushScheduled() const { return flushScheduled_; }
    // How often a flush task was placed in the pool's deferred slot.
    uint64_t flushRegistrations() const { return flushRegistrations_; }
    uint64_t queuedBytes() const { return queuedBytes_; }

protected:
    // The ticket class: 2 for a service connection, else 1 for a LAN address and 0 otherwise.
    static uint8_t TicketClass(const SockAddr& remote, bool service);

    // Writes the queue in order until an entry goes only partly; true when
    // the queue is empty.
    bool FlushQueue();
    void RegisterPendingWriteDataFlush();
    void DiscardQueue();
    // Errors count only while the pipe is open (state 2 or lower).
    void RaiseIfOpen(const DataPipeError& error);
    // The pipe leaves the poll (states above connected).
    void RemoveFromPoll();
    void MarkReceived() { receivedData_ = true; }
    // For a transport that writes past the queue while it is empty.
    void MarkSent() { sentData_ = true; }
    void EndDeferring() { deferring_ = false; }
    bool IsAnswering() const { return answering_; }

private:
    Transport& transport() { return *static_cast<Transport*>(this); }
    // Queues the span; the write's answer.
    bool Enqueue(Memory::ArenaSpan&& buffer);

    std::deque<Memory::ArenaSpan> queue_;
    ArenaBlockCache arena_;
    uint64_t queuedBytes_ = 0;
    uint64_t queuedSinceFlush_ = 0;
    uint64_t slowWrites_ = 0;
    uint64_t flushRegistrations_ = 0;
    bool dataPending_ = false;
    bool flushScheduled_ = false;
    // An upper pipe waits to hear that the queue has emptied.
    bool drainWatched_ = false;
    bool service_;
    bool answering_;
    bool deferring_;
    bool sentData_ = false;
    bool receivedData_ = false;
};
