#pragma once
// In-process connections: InProcPool is a connection pool whose "network" is
// a table of in-process listening addresses, and InProcPipe the terminal pipe
// of such a connection, handing what is written into one pipe of a pair to
// the consumer above the other pipe.
//
// Threads: every pipe operation and send pass runs on the pool's network
// thread; writes from other threads reach it through RunOnNetworkThread. The
// listening table is guarded by the pool's table mutex (discovery registers
// from the core thread). Ticket counters are atomics shared with the rate
// pools.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "net/ArenaByteQueue.h"
#include "net/ConnectionPool.h"
#include "net/QuotedConnection.h"
#include "events/PeerID.h"
#include "net/SocketPipe.h"
#include "util/net/RatePool.h"
#include "util/net/SockAddr.h"

class InProcPipe;

class InProcPool : public ConnectionPool {
public:
    using Identity = PeerID;
    // The tunnel layer's accept for a new pair: the accepting pipe and the
    // source's identity.
    using AcceptFn = std::function<void(InProcPipe* accepting, const Identity& source)>;

    // Starts the network thread. Pipes take their tickets from the links
    // (by default the transfer links).
    InProcPool();
    explicit InProcPool(const Quota::Links& links);
    // Stops the pool (its thread runs on while pipes remain).
    ~InProcPool() override;

    // The registered address of that identity, unless alwaysNew or none is
    // registered: then a new address is appended and returned.
    SockAddr Listen(const Identity& identity, bool alwaysNew);
    // Removes every address of that identity, keeping the others' order.
    void Unlisten(const Identity& identity);
    std::optional<SockAddr> FindListener(const Identity& identity) const;
    // The connecting pipe of a new pair, or null when the destination does
    // not listen or the source address is not registered. accept gets the
    // accepting pipe before this returns.
    InProcPipe* OpenPipePair(const std::shared_ptr<void>& owner, const Identity& destination, const SockAddr& source,
                             const AcceptFn& accept);

    // Network thread: fn runs at the next 50 ms step (a pipe out of allowance
    // waits for the quota refill).
    void RetryLater(std::function<void()> fn) { retries_.push_back(std::move(fn)); }

private:
    struct Listener {
        SockAddr address;
        bool present = true;
        Identity identity{};
    };
    void ThreadBody();
    const Listener* Find(const Identity& identity) const;
    const Listener* FindAddress(const SockAddr& address) const;

    Quota::Links links_;
    std::vector<std::function<void()>> retries_;
    uint64_t nextRetryMicros_ = 0;
    mutable std::mutex tableLock_;
    std::vector<Listener> listeners_;
};

class InProcPipe final : public SocketDataPipe, public QuotedConnection {
public:
    // connecting: the opener's pipe (mode 'e'); the accepting pipe is mode 'd'.
    InProcPipe(InProcPool* pool, std::shared_ptr<void> owner, const SockAddr& remote, const SockAddr& local,
               bool connecting, const Quota::Links& links);
    ~InProcPipe() override;

    void StackInitialized() override;
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    // Queues the bytes for the next send pass; false, failing the pipe,
    // when no room can be had.
    bool Write(std::span<const uint8_t> data) override;
    bool CanWrite() override { return true; }
    void CloseMT(DataPipe* from) override;
    void AccountTraffic(Quota::Transfer* owner, int flag) override { AccountTickets(owner, flag); }

    void OnPollEvents() override {}
    void SetPollEntry(pollfd* entry) override;
    void ClearPollEntry() override {}

    void SetPeer(InProcPipe* peer) { peer_ = peer; }
    InProcPipe* peer() const { return peer_; }
    bool sendScheduled() const { return sendScheduled_; }
    const ArenaByteQueue& queue() const { return queue_; }

private:
    void SendPass();
    void ScheduleSend();
    // Reports connected once its stack is up and its peer has left state 0.
    void ReportConnected();
    void DeliverFromPeer(std::span<uint8_t> bytes);

    std::shared_ptr<void> owner_;
    SockAddr local_;
    InProcPipe* peer_ = nullptr;
    ArenaByteQueue queue_;
    bool sendScheduled_ = false;
};
