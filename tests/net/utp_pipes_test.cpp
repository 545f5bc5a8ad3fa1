// The uTP socket pipes and the uTP3 glue over real UDP sockets on 127.0.0.1:
// each endpoint is a connection pool whose network thread drives a uTP, a
// uTP2 and a uTP3 context on one socket, as a UDP socket manager does. The
// uTP3 context's threads read the socket; what is not uTP3 reaches the uTP2
// and uTP engines through the foreign-datagram ring.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/SyncErrors.h"
#include "fs/LineCapture.h"
#include "settings/TransferSettings.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/NetGlobals.h"
#include "net/UdpSocket.h"
#include "net/Utp3Glue.h"
#include "net/UtpSocketPipe.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "UtpTestQuota.h"
#include "support/Deadline.h"
#include "util/memory/MemArena.h"
#include "util/time/MonotonicClock.h"

namespace {

using Clock = std::chrono::steady_clock;

bool UtpPipesWaitUntil(const std::function<bool()>& done) {
    const auto end = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// For a volume: waits until done() holds while moved() (bytes arrived so
// far) keeps growing; false once it stood still for the deadline.
bool UtpPipesWaitWhileMoving(const std::function<bool()>& done, const std::function<uint64_t()>& moved) {
    uint64_t seen = moved();
    auto still = Clock::now();
    while (!done()) {
        const uint64_t now = moved();
        if (now != seen) {
            seen = now;
            still = Clock::now();
        } else if (Clock::now() - still > kDeadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

uint8_t UtpPipesByte(uint64_t at) { return static_cast<uint8_t>((at * 131) ^ (at >> 9)); }

// The top of a chain: checks the byte pattern, records states with their
// error codes and locations.
class UtpPipesReader final : public DataPipe {
public:
    explicit UtpPipesReader(ConnectionPool* pool) : DataPipe(pool) {}

    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        std::lock_guard<std::mutex> hold(lock_);
        for (uint8_t b : *data) mismatches_ += b != UtpPipesByte(received_++) ? 1 : 0;
        *data = data->subspan(data->size());
    }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (state > highest_) {
                highest_ = state;
                if (error.code() != 0 && code_ == 0) {
                    code_ = error.code();
                    location_ = error.location();
                }
            }
        }
        return DataPipe::DataPipeOnState(from, state, error);
    }
    uint64_t received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    uint64_t mismatches() {
        std::lock_guard<std::mutex> hold(lock_);
        return mismatches_;
    }
    State highest() {
        std::lock_guard<std::mutex> hold(lock_);
        return highest_;
    }
    std::pair<SYNC_ERROR, std::string> failure() {
        std::lock_guard<std::mutex> hold(lock_);
        return {code_, location_};
    }

private:
    std::mutex lock_;
    uint64_t received_ = 0;
    uint64_t mismatches_ = 0;
    State highest_ = kInitial;
    SYNC_ERROR code_ = 0;
    std::string location_;
};

template <class F>
auto UtpPipesRunOn(ConnectionPool& pool, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    pool.QueueNT([&task] { task(); });
    return result.get();
}

// A pool with the three engines on one loopback UDP socket.
class UtpPipesEndpoint final : public ConnectionPool, public UtpEngineHost {
public:
    UtpPipesEndpoint()
        : ConnectionPool("UTPPIPES", 0, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)),
          settings_(nullptr),
          socket_(SockAddr::FromIPv4(0x7f000001, 0), false, settings_),
          budget_(uint64_t(1) << 30, nullptr) {
        pool = this;
        UtpTestStartQuotaTicks();
        utp = UTP_Init(&packetSize_);
        utp2 = UTP2_Init(&packetSize_);
        UTP_SetContextUserdata(utp, static_cast<UtpEngineHost*>(this));
        UTP2_SetContextUserdata(utp2, static_cast<UtpEngineHost*>(this));
        UTP_SetCallback(utp, UTP_SENDTO, &UtpSend);
        UTP_SetCallback(utp, UTP_ON_ACCEPT, &UTPSocketWrapper::OnAccept);
        UTP_SetCallback(utp, UTP_ON_READ, &UTPSocketWrapper::OnData);
        UTP_SetCallback(utp, UTP_ON_ERROR, &UTPSocketWrapper::OnError);
        UTP_SetCallback(utp, UTP_ON_STATE_CHANGE, &UTPSocketWrapper::OnStateChange);
        UTP2_SetCallback(utp2, UTP2_SENDTO, &Utp2Send);
        UTP2_SetCallback(utp2, UTP2_GET_MILLISECONDS, &Utp2Millis);
        UTP2_SetCallback(utp2, UTP2_GET_MICROSECONDS, &Utp2Micros);
        UTP2_SetCallback(utp2, UTP2_GET_UDP_MTU, &Utp2Mtu);
        UTP2_SetCallback(utp2, UTP2_GET_MTU_CEILING, &Utp2Mtu);
        UTP2_SetCallback(utp2, UTP2_ON_ACCEPT, &UTP2SocketWrapper::OnAccept);
        UTP2_SetCallback(utp2, UTP2_ON_READ, &UTP2SocketWrapper::OnData);
        UTP2_SetCallback(utp2, UTP2_ON_ERROR, &UTP2SocketWrapper::OnError);
        UTP2_SetCallback(utp2, UTP2_ON_STATE_CHANGE, &UTP2SocketWrapper::OnStateChange);
        // Send buffers of 1 MiB: a larger write is taken only in part.
        UTP_ContextSetOption(utp, UTP_OPT_SNDBUF, 1 << 20);
        UTP2_ContextSetOption(utp2, UTP2_OPT_SNDBUF, 1 << 20);
        // The rates the manager's settings give a LAN link.
        UTP2_ContextSetOption(utp2, UTP2_OPT_CONGESTION, UTP2_CONGESTION_CUBIC_WAN);
        UTP2_ContextSetOption(utp2, UTP2_OPT_MAX_RATE, 125829120);
        UTP2_ContextSetOption(utp2, UTP2_OPT_INITIAL_RATE, 10000000);
        UTP2_ContextSetOption(utp2, UTP2_OPT_RTT_CORRECTION, 10000);
        UTP2_ContextSetOption(utp2, UTP2_OPT_MIN_RATE, 262144);
        UTP2_ContextSetOption(utp2, UTP2_OPT_MAX_LOSS, 50);
        context_ = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget_, std::vector<uint16_t>{});
        utp3 = context_.get();
        handler_ = std::make_unique<Utp3CtxHandler>(std::vector<UdpSocket*>{&socket_}, 1024, [] {});
        context_->SetEventHandler(handler_.get());
        onAccepted = [this](std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
            std::lock_guard<std::mutex> hold(acceptLock_);
            // The chain the test puts on it owns it from then on.
            accepted_.push_back(pipe.release());
        };
        StartNetworkThread([this] { Loop(); });
        UtpPipesWaitUntil([this] { return inLoop(); });
        // A task runs once the loop turns, after its listener was made.
        UtpPipesRunOn(*this, [] { return 0; });
    }
    ~UtpPipesEndpoint() override {
        ConnectionPool::Stop();
        UTP_Destroy(utp);
        UTP2_Destroy(utp2);
    }

    SockAddr address() const { return socket_.GetLocalAddress(); }
    uint16_t port() const { return socket_.GetLocalAddress().port; }
    void FailUtp2Sends(bool on) { failUtp2Sends_.store(on); }
    std::atomic<uint64_t> utpDatagrams{0};
    // Datagrams the ring brought to the uTP2 and uTP engines.
    std::atomic<uint64_t> datagrams{0};

    // The n-th accepted pipe, not yet initialised.
    DataPipe* Accepted(size_t n) {
        DataPipe* found = nullptr;
        UtpPipesWaitUntil([&] {
            std::lock_guard<std::mutex> hold(acceptLock_);
            if (accepted_.size() > n) found = accepted_[n];
            return found != nullptr;
        });
        return found;
    }
    void DropAccepted() {
        std::lock_guard<std::mutex> hold(acceptLock_);
        accepted_.clear();
    }

    // A reader over an outgoing pipe of the kind, initialised on the network thread.
    template <class Wrapper>
    std::shared_ptr<UtpPipesReader> Connect(const SockAddr& to, Quota::Links links = {}) {
        auto* pipe = new Wrapper(this, to, links, false);
        auto* reader = new UtpPipesReader(this);
        reader->BindWithNext(pipe);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
        QueueNT([reader, alive = std::weak_ptr<DataPipe>(held)] {
            if (!alive.expired()) reader->StackInitialized();
        });
        return std::shared_ptr<UtpPipesReader>(held, reader);
    }
    // Puts a reader on an accepted pipe and initialises the chain.
    std::shared_ptr<UtpPipesReader> Attach(DataPipe* accepted) {
        return UtpPipesRunOn(*this, [&] {
            auto* reader = new UtpPipesReader(this);
            DataPipe* bottom = accepted;
            reader->SetNextPipe(bottom);
            std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
            reader->StackInitialized();
            return std::shared_ptr<UtpPipesReader>(held, reader);
        });
    }
    void WaitEmpty() {
        UtpPipesWaitUntil([this] { return IsEmpty(); });
    }
    // Ends the run of the uTP3 listener, as the manager's loop does when it
    // stops; the pool goes on serving its pipes without it.
    void EndListenerRun() {
        endRun_.store(true);
        UtpPipesWaitUntil([this] { return runEnded_.load(); });
    }
    Utp3::Context& Utp3Context() { return *context_; }

private:
    void Loop() {
        {
            Utp3Listener listener(this, handler_.get(), true, address(), [this] { Drain(); });
            while (!stopped() && !endRun_.load()) {
                ServicePass(1);
                Drain();
                const uint64_t now = GetMonotonicMicros();
                context_->CheckTimeoutsAt(static_cast<int64_t>(now));
                UTP2_CheckTimeouts(utp2);
                if (UTP_CheckTimeouts(utp) != 0) UTP_IssueDeferredAcks(utp);
                RunTimers(now);
            }
        }
        runEnded_.store(true);
        while (!stopped()) {
            ServicePass(1);
            RunTimers(GetMonotonicMicros());
        }
    }
    void Drain() {
        handler_->DrainForeign([this](const SockAddr& source, const SockAddr& destination,
                                      std::span<const uint8_t> bytes) {
            sockaddr_storage from{};
            sockaddr_storage to{};
            const uint32_t fromLength = source.ToNative(&from);
            const uint32_t toLength = destination.ToNative(&to);
            datagrams.fetch_add(1);
            if (UTP2_ProcessUdp(utp2, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&from), fromLength))
                return;
            if (UTP_ProcessUdp(utp, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&from), fromLength,
                               reinterpret_cast<sockaddr*>(&to), toLength))
                utpDatagrams.fetch_add(1);
        });
    }
    static UtpPipesEndpoint* Of(void* host) { return static_cast<UtpPipesEndpoint*>(static_cast<UtpEngineHost*>(host)); }
    static uint64_t UtpSend(utp_callback_arguments* a) {
        UtpPipesEndpoint* self = Of(UTP_GetContextUserdata(a->context));
        ::sendto(self->socket_.fd(), a->buf, a->len, MSG_NOSIGNAL, a->address, a->address_len);
        return 0;
    }
    static uint64_t Utp2Send(utp2_callback_arguments* a) {
        UtpPipesEndpoint* self = Of(UTP2_GetContextUserdata(a->context));
        if (self->failUtp2Sends_.load()) {
            a->status = UTP2_SEND_FAILED;
            return 0;
        }
        const ssize_t sent = ::sendto(self->socket_.fd(), a->buf, a->len, MSG_NOSIGNAL, a->address, a->address_len);
        a->status = sent > 0 ? UTP2_SEND_OK : UTP2_SEND_WOULD_BLOCK;
        return sent > 0 ? static_cast<uint64_t>(sent) : 0;
    }
    static uint64_t Utp2Millis(utp2_callback_arguments*) { return GetMonotonicMicros() / 1000; }
    static uint64_t Utp2Micros(utp2_callback_arguments*) { return GetMonotonicMicros(); }
    static uint64_t Utp2Mtu(utp2_callback_arguments*) { return 1400; }

    TransferSettings settings_;
    WrappedUdpSocket socket_;
    Memory::ArenaBudget budget_;
    uint32_t packetSize_ = 1400;
    std::shared_ptr<Utp3::Context> context_;
    std::unique_ptr<Utp3CtxHandler> handler_;
    std::atomic<bool> failUtp2Sends_{false};
    std::atomic<bool> endRun_{false};
    std::atomic<bool> runEnded_{false};
    std::mutex acceptLock_;
    std::vector<DataPipe*> accepted_;
};

// The pattern from stream position `at`, as one buffer of the pool.
Memory::ArenaSpan UtpPipesPattern(ConnectionPool& pool, uint64_t at, uint64_t size) {
    Memory::ArenaSpan span = pool.AllocOutgoing(size);
    for (uint64_t i = 0; i < size; ++i) span.data[i] = UtpPipesByte(at + i);
    return span;
}

enum class UtpPipesKind { kUtp, kUtp2, kUtp3 };

struct UtpPipesCase {
    const char* name;
    UtpPipesKind kind;
};

class UtpPipesKinds : public ::testing::TestWithParam<UtpPipesCase> {
protected:
    std::shared_ptr<UtpPipesReader> Open(UtpPipesEndpoint& from, const SockAddr& to, Quota::Links links = {}) {
        switch (GetParam().kind) {
        case UtpPipesKind::kUtp: return from.Connect<UTPSocketWrapper>(to, links);
        case UtpPipesKind::kUtp2: return from.Connect<UTP2SocketWrapper>(to, links);
        case UtpPipesKind::kUtp3: return from.Connect<UTP3SocketWrapper>(to, links);
        }
        return nullptr;
    }
};

// A write the engine takes only partly is queued, answers false, and the
// queue empties as the engine makes room: every byte arrives in order.
TEST_P(UtpPipesKinds, PartialWriteIsQueuedUntilWritable) {
    UtpPipesEndpoint a;
    UtpPipesEndpoint b;
    auto out = Open(a, b.address());
    // The answering side's chain is set up first: bytes that reach an
    // accepted uTP pipe before its chain are dropped.
    constexpr uint64_t kFirst = 1000;
    auto accepted = b.Accepted(0);
    ASSERT_NE(accepted, nullptr);
    auto in = b.Attach(accepted);
    UtpPipesRunOn(a, [&] { out->next()->WriteBuffer(UtpPipesPattern(a, 0, kFirst)); });

    // An engine takes what its send buffer allows at the moment of the
    // call, which may be a whole large write: 8 MiB go in writes of 1 MiB,
    // and more while none was taken only in part.
    constexpr uint64_t kChunk = 1 << 20;
    constexpr uint64_t kLeast = kFirst + (8 << 20);
    constexpr uint64_t kMost = kFirst + (64 << 20);
    uint64_t total = kFirst;
    bool partial = false;
    bool pending = false;
    UtpPipesRunOn(a, [&] {
        while ((total < kLeast || !partial) && total < kMost) {
            partial |= !out->next()->WriteBuffer(UtpPipesPattern(a, total, kChunk));
            total += kChunk;
        }
        pending = out->next()->HasPendingWriteData();
    });
    EXPECT_TRUE(partial);
    EXPECT_TRUE(pending);
    // On a stall the engines' own status tells where the bytes wait.
    ASSERT_TRUE(UtpPipesWaitWhileMoving([&] { return in->received() >= total; }, [&] { return in->received(); }))
        << in->received() << " of " << total << " a " << a.utpDatagrams << " b " << b.utpDatagrams << " state "
        << in->highest() << "\na: " << UtpPipesRunOn(a, [&] { return a.utp3->GetStatusText(); })
        << "\nb: " << UtpPipesRunOn(b, [&] { return b.utp3->GetStatusText(); });
    EXPECT_EQ(in->received(), total);
    EXPECT_EQ(in->mismatches(), 0u);
    EXPECT_TRUE(UtpPipesWaitUntil([&] { return UtpPipesRunOn(a, [&] { return out->next()->CanWrite(); }); }));

    out.reset();
    in.reset();
    b.DropAccepted();
    a.WaitEmpty();
    b.WaitEmpty();
}

// With 100 bytes of download credit a larger arrival delivers 100 bytes; the
// rest stays in the engine and comes once there is credit again.
TEST_P(UtpPipesKinds, DownloadCreditBoundsDelivery) {
    UtpPipesEndpoint a;
    UtpPipesEndpoint b;
    Quota::Pool downloads;
    auto out = Open(a, b.address());
    // Bytes that reach an accepted uTP pipe before its chain are dropped:
    // the chains are attached before anything is written.
    auto accepted = b.Accepted(0);
    ASSERT_NE(accepted, nullptr);
    auto in = b.Attach(accepted);
    UtpPipesRunOn(a, [&] { out->next()->WriteBuffer(UtpPipesPattern(a, 0, 10)); });
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return in->received() == 10; }));

    // A second chain over a pipe with a download ticket: the accepted pipes
    // carry no ticket, so the credit is tested on the outgoing side.
    auto limited = Open(b, a.address(), Quota::Links{nullptr, &downloads});
    Quota::Ticket* ticket = nullptr;
    UtpPipesRunOn(b, [&] {
        auto* quoted = dynamic_cast<QuotedConnection*>(limited->next());
        ticket = quoted->tickets().second;
        ticket->base.store(100);
        ticket->extra.store(0);
    });
    ASSERT_NE(ticket, nullptr);
    auto back = a.Accepted(0);
    ASSERT_NE(back, nullptr);
    auto backReader = a.Attach(back);
    UtpPipesRunOn(b, [&] { limited->next()->WriteBuffer(UtpPipesPattern(b, 0, 10)); });
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return backReader->received() == 10; }));
    UtpPipesRunOn(a, [&] { back->WriteBuffer(UtpPipesPattern(a, 0, 1000)); });
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return limited->received() == 100; }));
    EXPECT_EQ(ticket->Available(), 0u);
    // Nothing more arrives without credit, and nothing was dropped.
    UtpPipesRunOn(b, [&] { ticket->base.store(1 << 20); });
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return limited->received() == 1000; })) << limited->received();
    EXPECT_EQ(limited->mismatches(), 0u);

    out.reset();
    in.reset();
    limited.reset();
    backReader.reset();
    a.DropAccepted();
    b.DropAccepted();
    a.WaitEmpty();
    b.WaitEmpty();
}


// Bytes that reach an accepted uTP or uTP2 connection before its chain
// exists are discarded; a uTP3 socket keeps them in the engine until its
// chain takes them. Either way what comes after arrives whole and in order.
TEST_P(UtpPipesKinds, DataBeforeAttachIsDiscardedOrKept) {
    UtpPipesEndpoint a;
    UtpPipesEndpoint b;
    auto out = Open(a, b.address());
    const bool kept = GetParam().kind == UtpPipesKind::kUtp3;
    constexpr uint64_t kEarly = 1000;
    UtpPipesRunOn(a, [&] {
        if (kept) {
            out->next()->WriteBuffer(UtpPipesPattern(a, 0, kEarly));
        } else {
            const std::string early(kEarly, 'X');
            out->next()->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(early.data()), kEarly));
        }
    });
    auto accepted = b.Accepted(0);
    ASSERT_NE(accepted, nullptr);
    // The early bytes have left the sender and reached the receiving engine.
    ASSERT_TRUE(UtpPipesWaitUntil([&] {
        return !UtpPipesRunOn(a, [&] { return out->next()->HasPendingWriteData(); });
    }));
    if (GetParam().kind != UtpPipesKind::kUtp3) {
        ASSERT_TRUE(UtpPipesWaitUntil([&] { return b.datagrams.load() >= 2; }));
    }
    auto in = b.Attach(accepted);
    constexpr uint64_t kLater = 1 << 20;
    const uint64_t first = kept ? kEarly : 0;
    UtpPipesRunOn(a, [&] { out->next()->WriteBuffer(UtpPipesPattern(a, first, kLater)); });
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return in->received() >= first + kLater; })) << in->received();
    EXPECT_EQ(in->received(), first + kLater);
    EXPECT_EQ(in->mismatches(), 0u);

    out.reset();
    in.reset();
    b.DropAccepted();
    a.WaitEmpty();
    b.WaitEmpty();
}

// An accepted uTP3 pipe whose chain has not come yet when the listener's run
// ends (a connection accepted while the agent stops): the forced disconnect
// takes its socket out of the context at once, so none is left listed and
// the pipe holds none that still points at the context.
TEST(UtpPipesListener, AcceptedPipeWithoutItsChainReleasesItsSocketWhenTheRunEnds) {
    LineCapture& capture = LineCapture::ForTest(0xFFFFFFFFu);
    UtpPipesEndpoint a;
    UtpPipesEndpoint b;
    // One more turn of b's loop: its listener has reached the receive thread.
    UtpPipesRunOn(b, [] { return 0; });
    auto out = a.Connect<UTP3SocketWrapper>(b.address());
    DataPipe* accepted = b.Accepted(0);
    ASSERT_NE(accepted, nullptr);
    auto* wrapper = dynamic_cast<UTP3SocketWrapper*>(accepted);
    ASSERT_NE(wrapper, nullptr);
    // The opening side goes first; what it sends does not reach the pipe.
    out.reset();
    a.WaitEmpty();
    b.EndListenerRun();
    EXPECT_EQ(UtpPipesRunOn(b, [&] { return wrapper->GetSocket(); }), nullptr);
    EXPECT_EQ(UtpPipesRunOn(b, [&] { return b.Utp3Context().Sockets().MasterSize(); }), 0u);
    for (const std::string& line : capture.Lines())
        EXPECT_EQ(line.find("some sockets were not closed properly"), std::string::npos) << line;
    // The chain that comes late sees the failure; the pipe then goes.
    auto in = b.Attach(accepted);
    EXPECT_GT(UtpPipesRunOn(b, [&] { return int(accepted->state()); }), int(DataPipe::kEstablished));
    in.reset();
    b.DropAccepted();
    b.WaitEmpty();
}

// The side that receives a stream and answers in small writes, each taken
// by the engine at once past the empty queue, is active: its second tick
// moves its clock, so its tunnel does not time out while data flows.
TEST_P(UtpPipesKinds, WritesPastTheEmptyQueueKeepTheClockMoving) {
    UtpPipesEndpoint a;
    UtpPipesEndpoint b;
    auto out = Open(a, b.address());
    auto accepted = b.Accepted(0);
    ASSERT_NE(accepted, nullptr);
    auto in = b.Attach(accepted);
    UtpPipesRunOn(a, [&] { out->next()->WriteBuffer(UtpPipesPattern(a, 0, 1000)); });
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return in->received() == 1000; }));
    const uint64_t queued = UtpPipesRunOn(b, [&] {
        accepted->WriteBuffer(UtpPipesPattern(b, 0, 10));
        return accepted->PendingWriteBytes();
    });
    EXPECT_EQ(queued, 0u) << "the answer should have gone past the queue";
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return out->received() == 10; }));
    const int64_t later = UtpPipesRunOn(b, [&] { return b.currentSecond(); }) + 100;
    const int64_t stamped = UtpPipesRunOn(b, [&] {
        dynamic_cast<SocketDataPipe*>(accepted)->OnSecondTick(later);
        return accepted->ActiveStamp()->second;
    });
    EXPECT_EQ(stamped, later);

    out.reset();
    in.reset();
    b.DropAccepted();
    a.WaitEmpty();
    b.WaitEmpty();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UtpPipesKinds,
                         ::testing::Values(UtpPipesCase{"utp", UtpPipesKind::kUtp},
                                           UtpPipesCase{"utp2", UtpPipesKind::kUtp2},
                                           UtpPipesCase{"utp3", UtpPipesKind::kUtp3}),
                         [](const ::testing::TestParamInfo<UtpPipesCase>& info) { return info.param.name; });


// A uTP2 handshake the system refuses to send closes the pipe with the uTP2 error and
// the location "unsuccessful data sending".
TEST(UtpPipesErrors, Utp2SendFailureClosesThePipe) {
    LineCapture& capture = LineCapture::ForTest(0xFFFFFFFFu);
    UtpPipesEndpoint a;
    UtpPipesEndpoint b;
    a.FailUtp2Sends(true);
    auto out = a.Connect<UTP2SocketWrapper>(b.address());
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return out->failure().first != 0; }));
    EXPECT_EQ(out->failure().first, SE_NET_UTP2_ERROR);
    // The location stays with the pipe that raised the error: its log line.
    bool located = false;
    for (const std::string& line : capture.Lines())
        located = located || (line.find("raised error") != std::string::npos &&
                              line.find("unsuccessful data sending") != std::string::npos);
    EXPECT_TRUE(located);
    out.reset();
    a.WaitEmpty();
}

// uTP3 sockets are named "O<n>" when outgoing and "I<n>" when accepted, each
// kind counted on its own from 1.
TEST(UtpPipesNames, Utp3SocketsAreNamedByDirection) {
    UtpPipesEndpoint a;
    UtpPipesEndpoint b;
    std::vector<std::string> outgoing;
    std::vector<std::string> incoming;
    std::vector<std::shared_ptr<UtpPipesReader>> outs;
    std::vector<std::shared_ptr<UtpPipesReader>> ins;
    std::vector<DataPipe*> accepts;
    for (size_t i = 0; i < 2; ++i) {
        auto out = a.Connect<UTP3SocketWrapper>(b.address());
        UtpPipesRunOn(a, [&] { out->next()->WriteBuffer(UtpPipesPattern(a, 0, 10)); });
        auto accepted = b.Accepted(i);
        ASSERT_NE(accepted, nullptr);
        auto in = b.Attach(accepted);
        ASSERT_TRUE(UtpPipesWaitUntil([&] { return in->received() == 10; }));
        outgoing.push_back(UtpPipesRunOn(a, [&] {
            const std::string name = static_cast<UTP3SocketWrapper*>(out->next())->GetSocket()->Name();
            return name.substr(0, name.find(':'));
        }));
        incoming.push_back(UtpPipesRunOn(b, [&] {
            const std::string name = static_cast<UTP3SocketWrapper*>(accepted)->GetSocket()->Name();
            return name.substr(0, name.find(':'));
        }));
        outs.push_back(out);
        ins.push_back(in);
        accepts.push_back(accepted);
    }
    ASSERT_EQ(outgoing[0][0], 'O');
    ASSERT_EQ(incoming[0][0], 'I');
    const int firstOut = std::stoi(outgoing[0].substr(1));
    const int firstIn = std::stoi(incoming[0].substr(1));
    EXPECT_GE(firstOut, 1);
    EXPECT_GE(firstIn, 1);
    EXPECT_EQ(outgoing[1], "O" + std::to_string(firstOut + 1));
    EXPECT_EQ(incoming[1], "I" + std::to_string(firstIn + 1));

    outs.clear();
    ins.clear();
    accepts.clear();
    b.DropAccepted();
    a.WaitEmpty();
    b.WaitEmpty();
}

// ---- the foreign-datagram ring

TEST(UtpPipesRing, AFullRingDropsAndRecoversAfterDraining) {
    ForeignDatagramRing ring(4);
    const SockAddr from = SockAddr::FromIPv4(0x7f000001, 1000);
    const SockAddr to = SockAddr::FromIPv4(0x7f000001, 2000);
    uint8_t bytes[20] = {};
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
        bytes[0] = static_cast<uint8_t>(i);
        taken += ring.Push(from, to, bytes, sizeof bytes) ? 1 : 0;
    }
    // Capacity 4 keeps one slot empty: three records fit.
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(ring.Dropped(), 7u);
    ring.Publish();
    std::vector<int> seen;
    ring.Drain([&](const SockAddr& source, const SockAddr& destination, std::span<const uint8_t> data) {
        EXPECT_EQ(source.port, 1000);
        EXPECT_EQ(destination.port, 2000);
        EXPECT_EQ(data.size(), sizeof bytes);
        seen.push_back(data[0]);
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(ring.Push(from, to, bytes, sizeof bytes));
}

TEST(UtpPipesRing, GrowsUpToItsMaximumWhileTheConsumerReads) {
    ForeignDatagramRing ring(4096);
    const SockAddr from = SockAddr::FromIPv4(0x7f000001, 1000);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> disorder{0};
    std::thread consumer([&] {
        while (!done.load() || ring.HasPublished()) {
            ring.Drain([&](const SockAddr&, const SockAddr&, std::span<const uint8_t> data) {
                uint64_t value = 0;
                std::memcpy(&value, data.data(), sizeof value);
                if (value != next.load()) disorder.fetch_add(1);
                next.store(value + 1);
            });
        }
    });
    constexpr uint64_t kCount = 3000;
    for (uint64_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(ring.Push(from, from, reinterpret_cast<const uint8_t*>(&i), sizeof i));
        if (i % 500 == 499) ring.Publish();
    }
    ring.Publish();
    done.store(true);
    consumer.join();
    EXPECT_EQ(next.load(), kCount);
    EXPECT_EQ(disorder.load(), 0u);
    EXPECT_EQ(ring.Dropped(), 0u);
    EXPECT_GT(ring.Capacity(), ForeignDatagramRing::kInitialCapacity);
}

// ---- the context handler

struct UtpPipesSockets {
    UtpPipesSockets() : settings(nullptr) {
        for (int i = 0; i < 2; ++i)
            sockets.push_back(std::make_unique<WrappedUdpSocket>(SockAddr::FromIPv4(0x7f000001, 0), false, settings));
    }
    std::vector<UdpSocket*> Pointers() {
        std::vector<UdpSocket*> out;
        for (auto& s : sockets) out.push_back(s.get());
        return out;
    }
    TransferSettings settings;
    std::vector<std::unique_ptr<WrappedUdpSocket>> sockets;
};

TEST(UtpPipesHandler, WakeReadersWakesEveryWaiter) {
    UtpPipesSockets sockets;
    Utp3CtxHandler handler(sockets.Pointers(), ForeignDatagramRing::kInitialCapacity, [] {});
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (uint64_t k = 0; k < 2; ++k)
        waiters.emplace_back([&, k] {
            if (handler.WaitReadable(k)) woken.fetch_add(1);
        });
    handler.WakeReaders();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(UtpPipesHandler, PollBackoffGrowsAndASuccessfulWaitResetsIt) {
    EXPECT_EQ(PollBackoff::TableAt(0), 133u);
    EXPECT_EQ(PollBackoff::TableAt(50), 10000u);
    EXPECT_EQ(PollBackoff::TableAt(99), 19852u);
    PollBackoff backoff;
    const uint64_t first = backoff.NextDelayUs();
    EXPECT_EQ(first, PollBackoff::kBaseUs + 133ull * PollBackoff::kSpanUs / 10000);
    uint64_t last = first;
    for (int i = 1; i < 31; ++i) {
        const uint64_t next = backoff.NextDelayUs();
        EXPECT_GE(next, last);
        last = next;
    }
    EXPECT_GT(last, 118000000u);
    EXPECT_EQ(backoff.NextDelayUs(), last);

    // Each socket keeps its own count, and a successful wait starts it again.
    UtpPipesSockets sockets;
    Utp3CtxHandler handler(sockets.Pointers(), ForeignDatagramRing::kInitialCapacity, [] {});
    handler.Backoff(0).NextDelayUs();
    handler.Backoff(0).NextDelayUs();
    EXPECT_EQ(handler.Backoff(1).failures(), 0u);
    handler.WakeReaders();
    EXPECT_TRUE(handler.WaitReadable(0));
    EXPECT_EQ(handler.Backoff(0).failures(), 0u);
}

// A datagram the uTP3 engine takes: a reset, padded with the fill byte.
std::vector<uint8_t> UtpPipesUtp3Datagram(size_t length, uint8_t fill) {
    std::vector<uint8_t> bytes(length, fill);
    Utp3::WriteReset(0x1234, bytes.data());
    return bytes;
}

// Receive slots laid out as the engine's: source area, local area, data.
struct UtpPipesRecvSlots {
    UtpPipesRecvSlots(size_t count, size_t room)
        : areas(count, std::vector<uint8_t>(2 * Utp3::kRecvAddressArea)),
          data(count, std::vector<uint8_t>(room)),
          into(count),
          headers(count) {
        for (size_t i = 0; i < count; ++i) {
            into[i] = iovec{data[i].data(), data[i].size()};
            std::memset(&headers[i], 0, sizeof headers[i]);
            headers[i].msg_hdr.msg_name = areas[i].data();
            headers[i].msg_hdr.msg_namelen = Utp3::kRecvAddressArea;
            headers[i].msg_hdr.msg_iov = &into[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    std::vector<std::vector<uint8_t>> areas;
    std::vector<std::vector<uint8_t>> data;
    std::vector<iovec> into;
    std::vector<mmsghdr> headers;
};

// The engine's batches hold uTP3 datagrams only, each whole: the others go
// whole, in order and with both addresses to the socket's ring; a uTP3
// datagram larger than the engine's slot is dropped with the log line
// instead of being handed over cut short.
TEST(UtpPipesHandler, ReceivedForeignDatagramsGoWholeToTheRing) {
    LineCapture& capture = LineCapture::ForTest(0xFFFFFFFFu);
    UtpPipesSockets sockets;
    std::atomic<int> wakes{0};
    Utp3CtxHandler handler(sockets.Pointers(), 64, [&] { wakes.fetch_add(1); });
    const SockAddr to = sockets.sockets[1]->GetLocalAddress();
    sockaddr_storage native{};
    const socklen_t nativeLength = to.ToNative(&native);
    const std::vector<std::vector<uint8_t>> sent = {
        std::vector<uint8_t>(100, 0x21), UtpPipesUtp3Datagram(16, 0), std::vector<uint8_t>(3000, 0x22),
        UtpPipesUtp3Datagram(3000, 7), UtpPipesUtp3Datagram(200, 9)};
    for (const auto& bytes : sent)
        ASSERT_EQ(::sendto(sockets.sockets[0]->fd(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&native), nativeLength),
                  ssize_t(bytes.size()));
    UtpPipesRecvSlots slots(8, 2048);
    uint32_t got = 0;
    std::vector<std::vector<uint8_t>> foreign;
    const uint16_t senderPort = sockets.sockets[0]->GetLocalAddress().port;
    ASSERT_TRUE(UtpPipesWaitUntil([&] {
        got += handler.RecvBatch(1, slots.headers.data() + got, uint32_t(slots.headers.size()) - got);
        handler.DrainForeign([&](const SockAddr& source, const SockAddr& destination, std::span<const uint8_t> b) {
            EXPECT_EQ(source.port, senderPort);
            EXPECT_EQ(destination, to);
            foreign.emplace_back(b.begin(), b.end());
        });
        return got >= 2 && foreign.size() >= 2;
    }));
    EXPECT_EQ(got, 2u);
    ASSERT_EQ(foreign.size(), 2u);
    EXPECT_EQ(foreign[0], sent[0]);
    EXPECT_EQ(foreign[1], sent[2]);
    EXPECT_GT(wakes.load(), 0);
    EXPECT_EQ(std::vector<uint8_t>(slots.data[0].begin(), slots.data[0].begin() + slots.headers[0].msg_len), sent[1]);
    EXPECT_EQ(std::vector<uint8_t>(slots.data[1].begin(), slots.data[1].begin() + slots.headers[1].msg_len), sent[4]);
    int oversize = 0;
    for (const std::string& line : capture.Lines())
        if (line.find("lost packet larger than net.utp3.max_packet_size_with_headers") != std::string::npos) ++oversize;
    EXPECT_EQ(oversize, 1);
}

// Batches move datagrams with and without the batched system calls.
TEST(UtpPipesHandler, BatchesSendAndReceiveWithEitherSetting) {
    for (bool mmsg : {false, true}) {
        SCOPED_TRACE(mmsg ? "net.enable_mmsg on" : "net.enable_mmsg off");
        Net::GetGlobals().SetBatchedDatagrams(mmsg);
        UtpPipesSockets sockets;
        Utp3CtxHandler handler(sockets.Pointers(), ForeignDatagramRing::kInitialCapacity, [] {});
        const Utp3::SockAddr to = UtpAddressToUtp3(sockets.sockets[1]->GetLocalAddress());
        constexpr uint32_t kCount = 3;
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<iovec> pieces(kCount);
        std::vector<mmsghdr> out(kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
            payloads.push_back(UtpPipesUtp3Datagram(100 + i, static_cast<uint8_t>(i)));
            pieces[i] = iovec{payloads[i].data(), payloads[i].size()};
            std::memset(&out[i], 0, sizeof out[i]);
            out[i].msg_hdr.msg_iov = &pieces[i];
            out[i].msg_hdr.msg_iovlen = 1;
        }
        EXPECT_EQ(handler.SendBatch(0, to, out.data(), kCount), kCount);

        UtpPipesRecvSlots slots(kCount, 2048);
        std::vector<mmsghdr>& in = slots.headers;
        std::vector<std::vector<uint8_t>>& data = slots.data;
        std::vector<std::vector<uint8_t>>& areas = slots.areas;
        uint32_t got = 0;
        ASSERT_TRUE(UtpPipesWaitUntil([&] {
            got += handler.RecvBatch(1, in.data() + got, kCount - got);
            return got == kCount;
        }));
        const uint16_t senderPort = sockets.sockets[0]->GetLocalAddress().port;
        for (uint32_t i = 0; i < kCount; ++i) {
            EXPECT_EQ(in[i].msg_len, 100 + i);
            EXPECT_EQ(data[i][Utp3::kHeaderSize], static_cast<uint8_t>(i));
            Utp3::SockAddr source;
            std::memcpy(source.bytes, areas[i].data(), sizeof source.bytes);
            EXPECT_EQ(source.port(), senderPort);
            Utp3::SockAddr local;
            std::memcpy(local.bytes, areas[i].data() + Utp3::kRecvAddressArea, sizeof local.bytes);
            EXPECT_EQ(local.port(), sockets.sockets[1]->GetLocalAddress().port);
        }
    }
    Net::GetGlobals().SetBatchedDatagrams(false);
}

// A socket an owner left in the context makes the forced disconnect throw:
// the listener's teardown catches it.
TEST(UtpPipesListener, TeardownSurvivesASocketLeftInTheContext) {
    LineCapture& capture = LineCapture::ForTest(0xFFFFFFFFu);
    UtpPipesSockets sockets;
    Memory::ArenaBudget budget(uint64_t(1) << 28, nullptr);
    auto context = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{});
    Utp3CtxHandler handler(sockets.Pointers(), 64, [] {});
    context->SetEventHandler(&handler);
    UtpEngineHost host;
    host.utp3 = context.get();
    std::shared_ptr<Utp3::Socket> left;
    {
        Utp3Listener listener(&host, &handler, true, sockets.sockets[0]->GetLocalAddress(), [] {});
        ASSERT_NE(listener.ListenSocket(), nullptr);
        left = context->CreateOutgoingSocket(nullptr, UtpAddressToUtp3(sockets.sockets[1]->GetLocalAddress()),
                                             host.utp3Config);
        context->CheckTimeoutsAt(static_cast<int64_t>(GetMonotonicMicros()));
    }
    EXPECT_EQ(context->Sockets().Master().size(), 1u);
    bool logged = false;
    for (const std::string& line : capture.Lines())
        logged = logged || line.find("ForceDisconnectSockets: some sockets were not closed properly") != std::string::npos;
    EXPECT_TRUE(logged);
    context->RemoveSocket(left.get());
}

}  // namespace
