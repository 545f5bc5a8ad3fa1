/*
 * Implements the engine's callbacks over loopback UDP, so that tests can run a context with real
 * kernel sockets and threads. A socket number selects the same position in the socket, port and
 * wake-pipe vectors; the constructor fills these together and nothing resizes them later, so they
 * are read without the mutex. Reading goes through WaitReadable and then RecvBatch, and
 * WakeReaders cuts a wait short through the pipes. Threads stay in a map from StartThread until
 * JoinThread takes them out or the destructor joins them.
 */
#pragma once
// The owner's side of a uTP3 context for tests and benches: real UDP sockets
// on 127.0.0.1 (one per socket-read number), a wake-up pipe per socket, real
// threads, batch receives with the address rewritten into the engine's form,
// and a record of the datagrams that were not uTP3.
//
// Threads: every operation may be called from the engine's threads; the
// records are guarded by one mutex, the counters are atomic.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/SockAddr.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/threads/RecvMsgs.h"

namespace Utp3Test {

// Uses the monotonic clock, so setting the system time does not move deadlines. Nanoseconds are
// truncated: 2 s and 5000999 ns give 2005000.
inline int64_t MonotonicMicros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A UDP socket bound to 127.0.0.1 on a port the system picks.
inline int MakeLoopbackUdp(uint16_t* port, int receiveBuffer = 4 << 20)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Linux silently caps the size at the system's limit, so the buffer may end up smaller than
    // asked.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    // Port 0 in the bind made the system choose; only getsockname reveals which port it took.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// SockAddr takes both values in host byte order here, unlike the sockaddr_in fields above, which
// need htonl and htons.
inline Utp3::SockAddr LoopbackAddress(uint16_t port) { return Utp3::SockAddr(INADDR_LOOPBACK, port); }

// True means the kernel took the whole datagram, not that it reached a reader.
inline bool SendDatagram(int fd, uint16_t port, const void* data, size_t length)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(length);
}

class LoopbackCtxHandler : public Utp3::ICtxEventHandler {
public:
    // Owns a copy of the bytes, so a record outlives the receive buffer it came from.
    struct Foreign {
        std::vector<uint8_t> bytes;
        Utp3::SockAddr from;
    };

    explicit LoopbackCtxHandler(int sockets = 1)
    {
        for (int k = 0; k < sockets; ++k) {
            uint16_t port = 0;
            fds_.push_back(MakeLoopbackUdp(&port));
            ports_.push_back(port);
            int p[2];
            // Non-blocking at both ends: the drain loop in WaitReadable ends when the pipe is
            // empty, and WakeReaders cannot stall on a full one.
            if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
            wakeRead_.push_back(p[0]);
            wakeWrite_.push_back(p[1]);
        }
    }
    ~LoopbackCtxHandler() override
    {
        // Joins before the descriptors close, because running threads still use them. Nothing here
        // tells a thread to stop, so whatever is left must already be on its way out or the join
        // blocks. The mutex is not held, since an ending thread needs it to record its finish.
        for (auto& [id, t] : threads_)
            if (t.joinable()) t.join();
        for (int fd : fds_) close(fd);
        for (int fd : wakeRead_) close(fd);
        for (int fd : wakeWrite_) close(fd);
    }

    uint16_t port(size_t k) const { return ports_[k]; }
    int fd(size_t k) const { return fds_[k]; }

    uint32_t SendBatch(uint64_t k, const Utp3::SockAddr& dest, mmsghdr* headers, uint32_t n) override
    {
        sockaddr_storage to;
        const socklen_t len = Utp3::ToSystemAddress(dest, to);
        for (uint32_t i = 0; i < n; ++i) {
            // All headers share one address on this stack frame, so the name pointers are valid
            // only until SendBatch returns.
            headers[i].msg_hdr.msg_name = &to;
            headers[i].msg_hdr.msg_namelen = len;
        }
        if (dropPerMillion_.load(std::memory_order_relaxed) != 0 ||
            reorderPerMillion_.load(std::memory_order_relaxed) != 0)
            return SendWithFaults(k, headers, n);
        // The number wraps, so there may be more senders than sockets: with 2 sockets, sender 3
        // uses socket 1. A short count means the rest was not sent; a failure on the first
        // datagram answers 0.
        const int sent = sendmmsg(fds_[k % fds_.size()], headers, n, 0);
        return sent < 0 ? 0 : uint32_t(sent);
    }
    // From now on SendBatch drops `dropPerMillion` and swaps with its
    // successor `reorderPerMillion` of every million datagrams, at random.
    void InjectFaults(uint32_t dropPerMillion, uint32_t reorderPerMillion)
    {
        // The two stores are separate, so a batch running meanwhile may combine the new drop rate
        // with the old reorder rate.
        dropPerMillion_.store(dropPerMillion);
        reorderPerMillion_.store(reorderPerMillion);
    }
    bool SendTo(const Utp3::SockAddr& dest, const uint8_t* data, uint64_t length) override
    {
        sockaddr_storage to;
        const socklen_t len = Utp3::ToSystemAddress(dest, to);
        // Counted before the send, so failed attempts are included.
        sendToCalls.fetch_add(1);
        return ::sendto(fds_[0], data, length, 0, reinterpret_cast<sockaddr*>(&to), len) > 0;
    }
    int64_t Now() override { return MonotonicMicros(); }
    void Log(std::string text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back(std::move(text));
    }
    uint32_t Random() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Scripted values leave the generator untouched: after {5, 9} the calls answer 5, 9 and
        // then the number the generator would have given anyway. The lock covers both the cursor
        // and the generator's state.
        if (scripted_ < script_.size()) return script_[scripted_++];
        return uint32_t(random_());
    }
    // Random answers these in order, then its generator's numbers again.
    void ScriptRandom(std::vector<uint32_t> values)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(values);
        scripted_ = 0;
    }
    void* StartThread(std::function<void()> fn) override
    {
        // Held until the map entry exists, so even a thread that ends at once cannot record its
        // finish before JoinThread can find it.
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle is a counter cast to a pointer, not an address. It starts at 1, so it is not
        // null, and must never be dereferenced.
        const uintptr_t id = ++lastThread_;
        threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
            // The engine's kinds name their threads; one that does not keeps this.
            pthread_setname_np(pthread_self(), "u3thread");
            fn();
            // Locked only after fn has returned, because fn may call Log or Random, which take the
            // same non-recursive mutex.
            std::lock_guard<std::mutex> done(mutex_);
            finished_.push_back(reinterpret_cast<void*>(id));
        }));
        started.fetch_add(1);
        return reinterpret_cast<void*>(id);
    }
    void JoinThread(void* handle) override
    {
        // The thread is moved out under the lock but joined without it: the ending thread needs
        // the mutex for its finish record, so holding it here would deadlock. An unknown or
        // already joined handle returns without being counted.
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = threads_.find(reinterpret_cast<uintptr_t>(handle));
            if (it == threads_.end()) return;
            t = std::move(it->second);
            threads_.erase(it);
        }
        t.join();
        joined.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex_);
        joinOrder_.push_back(handle);
    }
    uint32_t RecvBatch(uint64_t k, mmsghdr* headers, uint32_t n) override
    {
        // recvmmsg overwrites this length with the actual address size, so it must be reset to the
        // full area before each call.
        for (uint32_t i = 0; i < n; ++i) headers[i].msg_hdr.msg_namelen = Utp3::kRecvAddressArea;
        // The number is not wrapped as in SendBatch and must be below the socket count. An error
        // and an empty socket both answer 0.
        const int got = recvmmsg(fds_[k], headers, n, MSG_DONTWAIT, nullptr);
        if (got <= 0) return 0;
        for (int i = 0; i < got; ++i) {
            // The engine reads addresses in its own form only.
            Utp3::SockAddr from;
            auto* area = static_cast<uint8_t*>(headers[i].msg_hdr.msg_name);
            if (!Utp3::FromSystemAddress(reinterpret_cast<sockaddr*>(area), headers[i].msg_hdr.msg_namelen, from))
                from = Utp3::SockAddr();
            std::memcpy(area, from.bytes, sizeof from.bytes);
            // A truncated datagram is only counted; it still goes to the engine with the others.
            if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) truncated.fetch_add(1);
        }
        received.fetch_add(got);
        return uint32_t(got);
    }
    bool WaitReadable(uint64_t k) override
    {
        pollfd p[2] = {{fds_[k], POLLIN, 0}, {wakeRead_[k], POLLIN, 0}};
        // Bounded: a lost wake-up costs one timeout, never a hang.
        poll(p, 2, 200);
        // Emptied completely, otherwise the leftover byte would make every later poll return at
        // once. Several wake-ups thus merge into one, and a wake-up alone still answers false.
        if (p[1].revents & POLLIN) {
            char buf[16];
            while (read(wakeRead_[k], buf, sizeof buf) > 0) {
            }
        }
        const bool readable = (p[0].revents & POLLIN) != 0;
        if (readable) readableAnswers.fetch_add(1);
        return readable;
    }
    void OnForeignDatagram(const Utp3::PacketView& packet) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        foreign_.push_back({std::vector<uint8_t>(packet.data, packet.data + packet.length), *packet.source});
    }
    void OnForeignDatagramsEnd() override { foreignEnds.fetch_add(1); }
    void WakeReaders() override
    {
        const char one = '1';
        // The byte stays in the pipe, so a wake-up sent before the reader starts waiting is not
        // lost. A failed write to a full pipe is harmless, as that pipe is already readable.
        for (int fd : wakeWrite_) (void)!write(fd, &one, 1);
        wakeReaders.fetch_add(1);
    }

    std::vector<Foreign> ForeignDatagrams()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return foreign_;
    }
    std::vector<std::string> LogLines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    // Handles whose thread function has returned, in that order.
    std::vector<void*> Finished()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    std::vector<void*> JoinOrder()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return joinOrder_;
    }
    // Counts threads not yet claimed by JoinThread, including those whose function has returned.
    size_t RunningThreads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> joined{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> truncated{0};
    std::atomic<uint64_t> foreignEnds{0};
    std::atomic<uint64_t> wakeReaders{0};
    std::atomic<uint64_t> sendToCalls{0};
    std::atomic<uint64_t> readableAnswers{0};
    std::atomic<uint64_t> dropped{0};
    // Counts swapped pairs, not datagrams.
    std::atomic<uint64_t> reordered{0};

private:
    // Sends the datagrams one by one; a dropped one counts as sent. Answers
    // how many were handled before the socket refused one.
    uint32_t SendWithFaults(uint64_t k, mmsghdr* headers, uint32_t n)
    {
        const int fd = fds_[k % fds_.size()];
        // Each batch claims its own starting state, so concurrent senders roll different numbers
        // without a lock.
        uint64_t state = faultState_.fetch_add(0xD1B54A32D192ED03ull, std::memory_order_relaxed);
        auto roll = [&state] {
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            // Gives 0 to 999999, so a rate of 250000 hits a quarter of the rolls, 0 none and
            // 1000000 all.
            return uint32_t((z ^ (z >> 31)) % 1000000);
        };
        auto send = [fd](mmsghdr& h) { return ::sendmsg(fd, &h.msg_hdr, 0) >= 0; };
        const uint32_t drop = dropPerMillion_.load(std::memory_order_relaxed);
        const uint32_t reorder = reorderPerMillion_.load(std::memory_order_relaxed);
        uint32_t i = 0;
        while (i < n) {
            if (roll() < drop) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                ++i;
                continue;
            }
            // The last datagram of a batch has no successor and is never swapped. With n = 3 and a
            // swap at 0, the order is 1, 0, and then 2 is rolled for dropping only.
            if (i + 1 < n && roll() < reorder) {
                if (!send(headers[i + 1])) return i;
                if (!send(headers[i])) return i;  // the later one went: it is sent again later
                reordered.fetch_add(1, std::memory_order_relaxed);
                i += 2;
                continue;
            }
            if (!send(headers[i])) return i;
            ++i;
        }
        return n;
    }

    std::vector<int> fds_;
    std::vector<uint16_t> ports_;
    std::atomic<uint32_t> dropPerMillion_{0};
    std::atomic<uint32_t> reorderPerMillion_{0};
    std::atomic<uint64_t> faultState_{0x2545F4914F6CDD1Dull};
    std::vector<int> wakeRead_;
    std::vector<int> wakeWrite_;
    // Guards the thread map, its counter, the records and the random state below.
    std::mutex mutex_;
    std::map<uintptr_t, std::thread> threads_;
    uintptr_t lastThread_ = 0;
    std::vector<Foreign> foreign_;
    std::vector<void*> finished_;
    std::vector<void*> joinOrder_;
    std::vector<std::string> logs_;
    std::mt19937 random_{12345};
    std::vector<uint32_t> script_;
    size_t scripted_ = 0;
};

// Waits, in bounded steps, until done() holds; false after `limitMs`.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 10000)
{
    const int64_t end = MonotonicMicros() + int64_t(limitMs) * 1000;
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // 0. It runs on the calling thread and a slow one is not interrupted.
    while (!done()) {
        if (MonotonicMicros() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace Utp3Test
