#pragma once
// What joins a UDP socket manager to its uTP3 context: the context's event
// handler over the manager's sockets (Utp3CtxHandler), the ring that carries
// the datagrams the uTP3 receive thread does not take (uTP, uTP2) to the
// manager's events loop (ForeignDatagramRing), and the listen socket's
// handler that accepts uTP3 connections and starts and stops the context's
// threads for one run of the events loop (Utp3Listener).
//
// Threads: a ring has one producer and one consumer (the manager's network
// thread); it grows on the producer's side, excluding the consumer only
// while it moves the records. The handler keeps one ring per socket, whose
// producer is that socket's read thread: the read thread hands the foreign
// datagrams over itself, so that they wait for one thread less on their way
// to the engines. The handler's operations run on the threads the engine's
// interface names; each socket record (receive batch, ring's producer side,
// wake pipe, poll back-off) belongs to that socket's read thread, except the
// wake pipe's write end (any thread) and the ring's consumer side (the
// network thread). Utp3Listener lives on the network thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/UdpRecvBatch.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/Utp3Socket.h"
#include "util/net/SockAddr.h"
#include "util/threads/SpinRWLock.h"
#include "util/time/LogisticBackoff.h"

class UdpSocket;
struct UTPSocket;
struct UtpEngineHost;

namespace Utp3 {
class Context;
}

class ForeignDatagramRing {
public:
    static constexpr uint64_t kInitialCapacity = 256;
    static constexpr uint64_t kBlockSize = 256 * 1024;

    struct Record {
        SockAddr source;
        SockAddr destination;
        Memory::ArenaSpan bytes;
    };

    explicit ForeignDatagramRing(uint64_t maxCapacity);
    // Releases what was never drained.
    ~ForeignDatagramRing();
    ForeignDatagramRing(const ForeignDatagramRing&) = delete;
    ForeignDatagramRing& operator=(const ForeignDatagramRing&) = delete;

    // Producer: copies the datagram into the ring, growing it up to the
    // maximum; false (dropped) when it is full at the maximum or memory is refused.
    bool Push(const SockAddr& source, const SockAddr& destination, const uint8_t* data, uint64_t length);
    // Producer: makes the pushed records visible to the consumer.
    void Publish();

    // Consumer: hands every published record to fn (source, destination,
    // bytes) in order, then releases them; answers how many.
    uint64_t Drain(const std::function<void(const SockAddr&, const SockAddr&, std::span<const uint8_t>)>& fn);
    bool HasPublished() const {
        return read_.load(std::memory_order_acquire) != write_.load(std::memory_order_acquire);
    }

    void SetMaxCapacity(uint64_t maxCapacity) { maxCapacity_.store(maxCapacity, std::memory_order_relaxed); }
    uint64_t Capacity() const { return capacity_.load(std::memory_order_relaxed); }
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    bool Grow(uint64_t needed);

    SpinRWLock lock_;
    // Guarded by lock_ for the consumer; replaced only by the producer.
    std::vector<Record> storage_;
    std::atomic<uint64_t> capacity_;
    std::atomic<uint64_t> maxCapacity_;
    // Positions count every record ever; a record sits at position % capacity.
    std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> write_{0};
    uint64_t pushed_ = 0;  // producer's private write position
    std::atomic<uint64_t> dropped_{0};
    ArenaBlockCache cache_;
};

// The poll back-off of one socket: grows along a logistic curve from about
// 1.8 s to about 119 s over 31 failures; a successful wait starts it again.
class PollBackoff : public LogisticBackoff {
public:
    static constexpr uint64_t kBaseUs = 1000000;
    static constexpr uint64_t kSpanUs = 59500000;
    static constexpr uint64_t kStep = 33333;

    PollBackoff() : LogisticBackoff(kBaseUs, kSpanUs, kStep) {}
    uint32_t failures() const { return Count(); }
};

class Utp3CtxHandler final : public Utp3::ICtxEventHandler {
public:
    // sockets: the listen sockets, then the extra multiport sockets; their
    // position is the index the context uses. ringCapacity: the most
    // records each socket's foreign ring may hold. wake: wakes the
    // manager's network thread. Coalescing is asked for on every socket.
    Utp3CtxHandler(std::vector<UdpSocket*> sockets, uint64_t ringCapacity, std::function<void()> wake);
    ~Utp3CtxHandler() override;
    Utp3CtxHandler(const Utp3CtxHandler&) = delete;
    Utp3CtxHandler& operator=(const Utp3CtxHandler&) = delete;

    uint32_t SendBatch(uint64_t k, const Utp3::SockAddr& dest, struct mmsghdr* headers, uint32_t n) override;
    bool SendTo(const Utp3::SockAddr& dest, const uint8_t* data, uint64_t length) override;
    int64_t Now() override;
    void Log(std::string text) override;
    uint32_t Random() override;
    void* StartThread(std::function<void()> fn) override;
    void JoinThread(void* handle) override;
    // Fills the headers with uTP3 datagrams only: the others go to the
    // socket's foreign ring, published (and the network thread woken)
    // before it returns.
    uint32_t RecvBatch(uint64_t k, struct mmsghdr* headers, uint32_t n) override;
    bool WaitReadable(uint64_t k) override;
    // The engine sees no foreign datagram of this handler's (RecvBatch keeps
    // them from it), so these have nothing to do.
    void OnForeignDatagram(const Utp3::PacketView&) override {}
    void OnForeignDatagramsEnd() override {}
    void WakeReaders() override;

    // Network thread: hands every published foreign datagram of every
    // socket to fn (source, destination, bytes), each socket's in order;
    // answers how many.
    uint64_t DrainForeign(const std::function<void(const SockAddr&, const SockAddr&, std::span<const uint8_t>)>& fn);
    void SetRingCapacity(uint64_t maxCapacity);

    size_t SocketCount() const { return records_.size(); }
    // The back-off of socket k (its read thread's).
    PollBackoff& Backoff(uint64_t k) { return records_[k].backoff; }

private:
    struct SocketRecord {
        UdpSocket* socket = nullptr;
        int fd = -1;
        uint64_t index = 0;
        uint16_t localPort = 0;
        bool ipv6 = false;
        int wakeRead = -1;
        int wakeWrite = -1;
        PollBackoff backoff;
        std::unique_ptr<UdpRecvBatch> batch;
        std::unique_ptr<ForeignDatagramRing> ring;
        uint64_t truncated = 0;  // the batch's count already logged
    };
    struct ThreadRecord {
        std::thread thread;
    };

    SocketRecord& RecordOf(uint64_t k) { return records_[k % records_.size()]; }
    uint32_t SendEach(SocketRecord& record, struct mmsghdr* headers, uint32_t n);
    uint32_t SendBatched(SocketRecord& record, struct mmsghdr* headers, uint32_t n);
    // Moves held datagrams into at most n headers; foreign ones to the ring
    // (*foreign set when one went).
    uint32_t TakeHeld(SocketRecord& record, struct mmsghdr* headers, uint32_t n, bool* foreign);

    std::function<void()> wake_;
    std::vector<SocketRecord> records_;
    std::mutex threadsLock_;
    std::vector<std::unique_ptr<ThreadRecord>> threads_;
};

// uTP and uTP3 connections whose pipes have gone while their bytes and the
// end of their stream were still to leave, as a closed TCP socket lingers in
// the system: each keeps the bytes its pipe had queued and writes them as the
// engine makes room, then closes in order. A uTP connection leaves the list
// once its engine took everything (the engine finishes it); a uTP3 socket
// stays in its context until the peer has answered the end. Either goes when
// it fails or when the pool's network default time-out (in pool seconds) has
// run out. Network thread of the pool.
class LingeringStreams final : public ITimeAwareDataPipe {
public:
    explicit LingeringStreams(ConnectionPool* pool);
    // Gives up on every stream still lingering.
    ~LingeringStreams();
    LingeringStreams(const LingeringStreams&) = delete;
    LingeringStreams& operator=(const LingeringStreams&) = delete;

    // Take over the connection (its context must be alive) with the bytes
    // its pipe had not yet handed to it.
    void Close(std::shared_ptr<Utp3::Socket> socket, std::vector<uint8_t> unsent);
    void Close(UTPSocket* socket, std::vector<uint8_t> unsent);
    void OnPoolSecond(int64_t second) override;
    // Gives up on every lingering stream: each leaves its engine now.
    void RemoveAll();

    // One lingering connection.
    class Stream {
    public:
        virtual ~Stream() = default;
        virtual bool Ended() const = 0;
        // Gives up: the connection leaves its engine now.
        virtual void Remove() = 0;
    };

private:
    class Utp3Stream;
    class UtpStream;
    struct Entry {
        std::unique_ptr<Stream> stream;
        int64_t secondsLeft;
    };
    void Add(std::unique_ptr<Stream> stream);

    ConnectionPool* pool_;
    std::vector<Entry> entries_;
    bool subscribed_ = false;
};

// The handler of the manager's uTP3 listen socket for one run of its events
// loop: accepts connections, owns the start and stop of the context's
// service threads, and holds the run's lingering streams (uTP and uTP3).
class Utp3Listener final : public Utp3::ISocketEventHandler {
public:
    // listening: makes the listen socket; an address of family 0 starts no
    // threads. drain: the manager's last pass over the foreign ring.
    Utp3Listener(UtpEngineHost* host, Utp3CtxHandler* handler, bool listening, const SockAddr& address,
                 std::function<void()> drain);
    // Closes the listen socket, stops and joins the threads, drains the
    // ring once more and closes every socket left.
    ~Utp3Listener() override;
    Utp3Listener(const Utp3Listener&) = delete;
    Utp3Listener& operator=(const Utp3Listener&) = delete;

    size_t OnData(const uint8_t*, size_t length) override { return length; }
    void OnWritable() override {}
    void OnError(int code, const std::string& text) override;
    void OnAccept(const Utp3::SockAddr& source, const std::shared_ptr<Utp3::Socket>& accepted) override;
    void OnClose() override {}

    // Logs the context's status line, when it has one.
    void LogStatus();
    // Closes the listen socket (StopListening).
    void CloseListener();
    Utp3::Socket* ListenSocket() const { return listen_.get(); }

private:
    UtpEngineHost* host_;
    Utp3CtxHandler* handler_;
    std::function<void()> drain_;
    std::shared_ptr<Utp3::Socket> listen_;
    bool threadsStarted_ = false;
    // Closed uTP and uTP3 connections of this run; they go before the
    // context's threads stop.
    LingeringStreams lingering_;
};
