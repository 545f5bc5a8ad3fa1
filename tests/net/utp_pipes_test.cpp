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
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/SyncErrors.h"
#include "core/settings/TransferSettings.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/NetGlobals.h"
#include "net/UdpSocket.h"
#include "net/Utp3Glue.h"
#include "net/UtpSocketPipe.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "support/Deadline.h"
#include "util/memory/MemArena.h"
#include "util/time/MonotonicClock.h"

namespace {

using Clock = std::chrono::steady_clock;

bool UtpPipesWaitUntil(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(8);
    while (!done()) {
        if (Clock::now() > end) return false;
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

// The quota thread's step, as the agent runs it: accepted pipes carry the
// transfer pools' tickets, which only refills give credit.
class UtpPipesQuotaTicker {
public:
    UtpPipesQuotaTicker() {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            while (!stop_) {
                Net::GetGlobals().RefillPools(true);
                changed_.wait_for(hold, std::chrono::milliseconds(10), [this] { return stop_; });
            }
        });
    }
    ~UtpPipesQuotaTicker() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;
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
          budget_(uint64_t(1) << 30, nullptr),
          ring_(1024) {
        pool = this;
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
        // The rates the manager's settings give a LAN link.
        UTP2_ContextSetOption(utp2, UTP2_OPT_CONGESTION, UTP2_CONGESTION_CUBIC_WAN);
        UTP2_ContextSetOption(utp2, UTP2_OPT_MAX_RATE, 125829120);
        UTP2_ContextSetOption(utp2, UTP2_OPT_INITIAL_RATE, 10000000);
        UTP2_ContextSetOption(utp2, UTP2_OPT_RTT_CORRECTION, 10000);
        UTP2_ContextSetOption(utp2, UTP2_OPT_MIN_RATE, 262144);
        UTP2_ContextSetOption(utp2, UTP2_OPT_MAX_LOSS, 50);
        context_ = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget_, std::vector<uint16_t>{});
        utp3 = context_.get();
        handler_ = std::make_unique<Utp3CtxHandler>(std::vector<UdpSocket*>{&socket_}, &ring_, [] {});
        context_->SetEventHandler(handler_.get());
        onAccepted = [this](std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
            std::lock_guard<std::mutex> hold(acceptLock_);
            accepted_.push_back(std::shared_ptr<DataPipe>(pipe.release(), [](DataPipe* p) { DataPipe::Delete(p); }));
        };
        StartNetworkThread([this] { Loop(); });
        UtpPipesWaitUntil([this] { return inLoop(); });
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

    // The n-th accepted pipe, not yet initialised.
    std::shared_ptr<DataPipe> Accepted(size_t n) {
        std::shared_ptr<DataPipe> found;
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
    std::shared_ptr<UtpPipesReader> Attach(const std::shared_ptr<DataPipe>& accepted) {
        return UtpPipesRunOn(*this, [&] {
            auto* reader = new UtpPipesReader(this);
            DataPipe* bottom = accepted.get();
            reader->SetNextPipe(bottom);
            std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
            reader->StackInitialized();
            return std::shared_ptr<UtpPipesReader>(held, reader);
        });
    }
    void WaitEmpty() {
        UtpPipesWaitUntil([this] { return IsEmpty(); });
    }

private:
    void Loop() {
        {
            Utp3Listener listener(this, handler_.get(), true, address(), [this] { Drain(); });
            while (!stopped()) {
                ServicePass(1);
                Drain();
                const uint64_t now = GetMonotonicMicros();
                context_->CheckTimeoutsAt(static_cast<int64_t>(now));
                UTP2_CheckTimeouts(utp2);
                if (UTP_CheckTimeouts(utp) != 0) UTP_IssueDeferredAcks(utp);
                RunTimers(now);
            }
        }
    }
    void Drain() {
        ring_.Drain([this](const SockAddr& source, const SockAddr& destination, std::span<const uint8_t> bytes) {
            sockaddr_storage from{};
            sockaddr_storage to{};
            const uint32_t fromLength = source.ToNative(&from);
            const uint32_t toLength = destination.ToNative(&to);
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

    UtpPipesQuotaTicker ticker_;
    TransferSettings settings_;
    WrappedUdpSocket socket_;
    Memory::ArenaBudget budget_;
    ForeignDatagramRing ring_;
    uint32_t packetSize_ = 1400;
    std::shared_ptr<Utp3::Context> context_;
    std::unique_ptr<Utp3CtxHandler> handler_;
    std::atomic<bool> failUtp2Sends_{false};
    std::mutex acceptLock_;
    std::vector<std::shared_ptr<DataPipe>> accepted_;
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
    // The initiator speaks first (as a tunnel check does); the answering
    // side's chain is set up when its accepted pipe appears.
    constexpr uint64_t kFirst = 1000;
    UtpPipesRunOn(a, [&] { out->next()->WriteBuffer(UtpPipesPattern(a, 0, kFirst)); });
    auto accepted = b.Accepted(0);
    ASSERT_NE(accepted, nullptr);
    auto in = b.Attach(accepted);

    constexpr uint64_t kBig = 8 << 20;
    bool tookAll = true;
    bool pending = false;
    UtpPipesRunOn(a, [&] {
        tookAll = out->next()->WriteBuffer(UtpPipesPattern(a, kFirst, kBig));
        pending = out->next()->HasPendingWriteData();
    });
    EXPECT_FALSE(tookAll);
    EXPECT_TRUE(pending);
    ASSERT_TRUE(UtpPipesWaitUntil([&] { return in->received() >= kFirst + kBig; }))
        << in->received() << " a " << a.utpDatagrams << " b " << b.utpDatagrams << " state " << in->highest();
    EXPECT_EQ(in->received(), kFirst + kBig);
    EXPECT_EQ(in->mismatches(), 0u);
    EXPECT_TRUE(UtpPipesWaitUntil([&] { return UtpPipesRunOn(a, [&] { return out->next()->CanWrite(); }); }));

    out.reset();
    in.reset();
    accepted.reset();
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
    UtpPipesRunOn(a, [&] { out->next()->WriteBuffer(UtpPipesPattern(a, 0, 10)); });
    auto accepted = b.Accepted(0);
    ASSERT_NE(accepted, nullptr);
    auto in = b.Attach(accepted);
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
        limited->next()->WriteBuffer(UtpPipesPattern(b, 0, 10));
    });
    ASSERT_NE(ticket, nullptr);
    auto back = a.Accepted(0);
    ASSERT_NE(back, nullptr);
    auto backReader = a.Attach(back);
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
    accepted.reset();
    back.reset();
    a.DropAccepted();
    b.DropAccepted();
    a.WaitEmpty();
    b.WaitEmpty();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UtpPipesKinds,
                         ::testing::Values(UtpPipesCase{"utp", UtpPipesKind::kUtp},
                                           UtpPipesCase{"utp2", UtpPipesKind::kUtp2},
                                           UtpPipesCase{"utp3", UtpPipesKind::kUtp3}),
                         [](const ::testing::TestParamInfo<UtpPipesCase>& info) { return info.param.name; });

}  // namespace
