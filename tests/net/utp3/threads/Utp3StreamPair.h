#pragma once
// Two uTP3 contexts on 127.0.0.1 with one connection between them, as their
// owners drive them: each context has its loopback handler, its engine
// threads and an owner thread that runs the service passes, the stream end's
// writes and the tasks posted to it. The stream ends write a deterministic
// stream and hash what they send and receive (hashing can be left off).
//
// Threads: a stream end and its socket belong to its context's owner
// thread; the test reads the atomics and runs everything else through Call.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/Hashes.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "util/memory/MemArena.h"

namespace Utp3Test {

// The bytes of stream `seed` at `offset` (a multiple of 8), a word at a time.
inline void StreamFill(uint64_t seed, uint64_t offset, uint8_t* out, size_t n)
{
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = seed + (offset + i) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(out + i, &z, std::min<size_t>(8, n - i));
    }
}

inline std::string StreamDigestOf(Sha2& hash)
{
    uint8_t d[Sha2::kDigestSize];
    hash.Final(d, sizeof d);
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// One end of a connection, as its owner: sends its stream when told to and
// hashes what arrives. Runs on its context's owner thread only; the test
// reads the atomics.
class StreamEnd final : public Utp3::ISocketEventHandler {
public:
    StreamEnd(uint64_t sendSeed, uint64_t sendBytes, bool hash = true)
        : seed_(sendSeed), total_(sendBytes), hash_(hash)
    {
    }

    size_t OnData(const uint8_t* data, size_t length) override
    {
        if (hash_) received_.Update(data, length);
        receivedBytes.fetch_add(length, std::memory_order_release);
        return length;
    }
    void OnWritable() override {}
    void OnError(int code, const std::string&) override
    {
        errorCode.store(code);
        // The owner lets go of a socket whose context goes.
        if (code == Utp3::kErrorContextRemoved && socket) socket->OwningContext()->RemoveSocket(socket.get());
    }
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Utp3::Socket>&) override {}
    void OnClose() override { closed.store(true); }

    // Owner thread: writes as much of the stream as the socket takes, up to
    // kPumpBytes a call: the owner's passes, which deliver what arrived and
    // run the timers, go on between the calls even while the socket would
    // take the whole stream. Answers whether it stopped at that bound.
    static constexpr uint64_t kPumpBytes = uint64_t(4) << 20;
    bool Pump()
    {
        if (!sending_ || socket == nullptr || sentBytes.load(std::memory_order_relaxed) == total_) return false;
        uint64_t sent = sentBytes.load(std::memory_order_relaxed);
        const uint64_t bound = std::min(total_, sent + kPumpBytes);
        while (sent < bound) {
            if (chunkAt_ == chunk_.size()) {
                const size_t n = size_t(std::min<uint64_t>(sizeof chunkBytes_, total_ - sent));
                if (hash_) {
                    StreamFill(seed_, sent, chunkBytes_, n);
                    sentHash_.Update(chunkBytes_, n);
                }
                chunk_ = std::string_view(reinterpret_cast<const char*>(chunkBytes_), n);
                chunkAt_ = 0;
            }
            const uint64_t took =
                socket->Write(reinterpret_cast<const uint8_t*>(chunk_.data()) + chunkAt_, chunk_.size() - chunkAt_);
            if (took == 0) break;
            chunkAt_ += took;
            sent += took;
        }
        sentBytes.store(sent, std::memory_order_release);
        return sent >= bound && sent < total_;
    }
    void StartSending() { sending_ = true; }
    // After the run: the digests of what went out and what came in.
    std::string SentDigest() { return StreamDigestOf(sentHash_); }
    std::string ReceivedDigest() { return StreamDigestOf(received_); }

    std::shared_ptr<Utp3::Socket> socket;
    std::atomic<uint64_t> sentBytes{0};
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<int> errorCode{0};
    std::atomic<bool> closed{false};

private:
    uint64_t seed_;
    uint64_t total_;
    bool hash_;
    bool sending_ = false;
    Sha2 sentHash_;
    Sha2 received_;
    alignas(8) uint8_t chunkBytes_[64 * 1024] = {};
    std::string_view chunk_;
    size_t chunkAt_ = 0;
};

// The listening socket's owner: every accepted connection gets `end`.
class StreamListener final : public Utp3::ISocketEventHandler {
public:
    explicit StreamListener(std::shared_ptr<StreamEnd> end) : end_(std::move(end)) {}
    size_t OnData(const uint8_t*, size_t length) override { return length; }
    void OnWritable() override {}
    void OnError(int, const std::string&) override {}
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Utp3::Socket>& accepted) override
    {
        accepted->SetEventHandler(end_);
        end_->socket = accepted;
        accepts.fetch_add(1);
    }
    void OnClose() override {}
    std::atomic<int> accepts{0};

private:
    std::shared_ptr<StreamEnd> end_;
};

// One context with its handler, its threads and its owner thread, which
// runs the service passes, the ends' pumps and the tasks the test posts.
class StreamEndpoint {
public:
    explicit StreamEndpoint(Utp3::ContextConfig config = {})
        : budget_(uint64_t(4) << 30, nullptr),
          context(std::make_shared<Utp3::Context>(config, &budget_, std::vector<uint16_t>{}))
    {
        context->SetEventHandler(&handler);
    }
    ~StreamEndpoint() { Shutdown(); }

    // Starts the engine's threads and the owner thread.
    void Start(std::shared_ptr<StreamEnd> end)
    {
        end_ = std::move(end);
        context->StartServiceThreads(false);
        owner_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "u3owner");
            OwnerLoop();
        });
    }

    // Runs fn on the owner thread and waits for it.
    template <class F>
    auto Call(F fn) -> decltype(fn())
    {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.emplace_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

    std::string StatusText()
    {
        return Call([this] { return context->GetStatusText(); });
    }

    // The owner's shutdown order: sockets go from the list, then the
    // threads stop and are joined, then the forced disconnect.
    void Shutdown(bool removeSocketsFirst = true)
    {
        if (!owner_.joinable()) return;
        if (removeSocketsFirst) Call([this] { RemoveAll(); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        owner_.join();
        context->StopServiceThreads();
        handler.WakeReaders();
        context->JoinServiceThreads();
        context->ForceDisconnectSockets();
        // The end holds its socket and the socket its end: break the cycle.
        if (end_ && end_->socket) {
            end_->socket->SetEventHandler(nullptr);
            end_->socket.reset();
        }
    }
    // Owner thread: takes every socket off the context's list.
    void RemoveAll()
    {
        for (const auto& s : std::vector<std::shared_ptr<Utp3::Socket>>(context->Sockets().Master()))
            context->RemoveSocket(s.get());
    }

    Utp3Test::LoopbackCtxHandler handler{1};

private:
    void OwnerLoop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            while (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
            lock.unlock();
            const int64_t now = handler.Now();
            bool more = end_ && end_->Pump();
            const int nextMs = context->CheckTimeoutsAt(now);
            if (end_) more = end_->Pump() || more;
            lock.lock();
            if (nextMs > 0 && !more && tasks_.empty() && !stop_)
                wake_.wait_for(lock, std::chrono::milliseconds(nextMs));
        }
    }

    Memory::ArenaBudget budget_;

public:
    std::shared_ptr<Utp3::Context> context;

private:
    std::shared_ptr<StreamEnd> end_;
    std::thread owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
};

// A listening context and a connecting one, each with one stream end.
struct StreamPair {
    explicit StreamPair(uint64_t bytes, uint64_t clientBytes, bool hash = true)
        : serverEnd(std::make_shared<StreamEnd>(0x5e5e, bytes, hash)),
          clientEnd(std::make_shared<StreamEnd>(0xc1c1, clientBytes, hash)),
          listener(std::make_shared<StreamListener>(serverEnd))
    {
        // Before its owner thread runs, this thread is the server's owner.
        server.context->CreateListenSocket(listener, Utp3::SocketConfig{});
        server.Start(serverEnd);
        // A SYN that finds the listener not yet published to the receive
        // threads is dropped and sent again only after the time-out.
        listenerPublished = WaitFor([this] { return server.Call([this] { return !server.context->Sockets().NeedsPublish(); }); });
        client.Start(clientEnd);
        client.Call([this] {
            clientEnd->socket = client.context->CreateOutgoingSocket(
                clientEnd, LoopbackAddress(server.handler.port(0)), Utp3::SocketConfig{});
            clientEnd->socket->Connect();
        });
    }
    bool Connected(int limitMs = 60000)
    {
        return listenerPublished && WaitFor(
            [&] {
                return listener->accepts.load() == 1 &&
                       client.Call([this] { return clientEnd->socket->IsConnected(); }) &&
                       server.Call([this] { return serverEnd->socket && serverEnd->socket->IsConnected(); });
            },
            limitMs);
    }

    std::shared_ptr<StreamEnd> serverEnd, clientEnd;
    std::shared_ptr<StreamListener> listener;
    bool listenerPublished = false;
    StreamEndpoint server, client;
};

}  // namespace Utp3Test
