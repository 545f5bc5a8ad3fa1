#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/utp3/SendThreadRing.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/SendSideThreads.h"
#include "util/memory/MemArena.h"

namespace {

// The loopback handler whose SendBatch lets at most a scripted number of
// datagrams of each call go (then all), and records each call's
// destination port.
class U3sCappedHandler final : public Utp3Test::LoopbackCtxHandler {
public:
    uint32_t SendBatch(uint64_t k, const Utp3::SockAddr& dest, mmsghdr* headers, uint32_t n) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls.push_back(dest.port());
            if (next_ < caps.size()) n = std::min(n, caps[next_++]);
        }
        return n == 0 ? 0 : LoopbackCtxHandler::SendBatch(k, dest, headers, n);
    }
    void Script(std::vector<uint32_t> c)
    {
        caps = std::move(c);
        next_ = 0;
        calls.clear();
    }
    std::vector<uint32_t> caps;
    std::vector<uint16_t> calls;

private:
    std::mutex mutex_;
    size_t next_ = 0;
};

// One send thread's pass over connections whose ring 0 holds `queued`
// datagrams each; the connections' peers are loopback sockets.
struct U3sRoundFixture {
    explicit U3sRoundFixture(const std::vector<uint32_t>& queued)
        : budget(uint64_t(1) << 30, nullptr),
          context(std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{})),
          block(Memory::Arena::Create("test/datagrams", &budget, 4096))
    {
        context->SetEventHandler(&handler);
        for (uint32_t count : queued) {
            uint16_t port = 0;
            peers.push_back(Utp3Test::MakeLoopbackUdp(&port));
            ports.push_back(port);
            auto s = context->CreateOutgoingSocket(nullptr, Utp3Test::LoopbackAddress(port), Utp3::SocketConfig{});
            Utp3::SendThreadRing::Filler filler(s->SendRing(0));
            for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(filler.AddShared(block->data, 100, block));
            sockets.push_back(s);
            list.push_back(s.get());
        }
    }
    ~U3sRoundFixture()
    {
        for (auto& s : sockets) context->RemoveSocket(s.get());
        sockets.clear();
        list.clear();
        context.reset();
        Memory::Arena::Destroy(block);
        for (int fd : peers) close(fd);
    }
    // The list's order as peer indices.
    std::vector<int> Order() const
    {
        std::vector<int> order;
        for (Utp3::Socket* s : list)
            order.push_back(int(std::find(ports.begin(), ports.end(), s->PeerAddress().port()) - ports.begin()));
        return order;
    }
    std::vector<int> CalledPeers() const
    {
        std::vector<int> called;
        for (uint16_t p : handler.calls) called.push_back(int(std::find(ports.begin(), ports.end(), p) - ports.begin()));
        return called;
    }

    Memory::ArenaBudget budget;
    U3sCappedHandler handler;
    std::shared_ptr<Utp3::Context> context;
    Memory::Arena* block;
    std::vector<int> peers;
    std::vector<uint16_t> ports;
    std::vector<std::shared_ptr<Utp3::Socket>> sockets;
    std::vector<Utp3::Socket*> list;
};

// A pass calls SendBatch once per socket until one call comes back short;
// the socket where it fell short (or the next one, when some went) leads the
// next pass, and every queued datagram counts as available.
TEST(Utp3SendRound, ShortCallsDecideWhoLeadsTheNextPass)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> queued;
        std::vector<uint32_t> caps;  // per call
        uint64_t available, sent;
        std::vector<int> calls, order;
    };
    const Case cases[] = {
        {"all sent", {5, 0, 10}, {}, 15, 15, {0, 2}, {0, 1, 2}},
        {"A partly: B leads", {10, 10}, {4}, 20, 4, {0}, {1, 0}},
        {"A nothing: A leads again", {10, 10}, {0}, 20, 0, {0}, {0, 1}},
        {"B nothing after A: B leads", {10, 10}, {10, 0}, 20, 10, {0, 1}, {1, 0}},
        {"B partly of three: C leads", {5, 10, 3}, {5, 7}, 18, 12, {0, 1}, {2, 0, 1}},
        {"the last partly: the first leads", {5, 10}, {5, 7}, 15, 12, {0, 1}, {0, 1}},
        {"a batch is at most the batch limit", {100}, {}, 66, 66, {0}, {0}},
        {"nothing queued", {0, 0}, {}, 0, 0, {}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        U3sRoundFixture f(c.queued);
        f.handler.Script(c.caps);
        Utp3::SendMsgsThread thread(0, f.context->GetSendThreadSignal(0), *f.context);
        const auto round = thread.SendRound(f.list, f.handler);
        EXPECT_EQ(round.available, c.available);
        EXPECT_EQ(round.sent, c.sent);
        EXPECT_EQ(f.CalledPeers(), c.calls);
        EXPECT_EQ(f.Order(), c.order);
        uint64_t counted = 0;
        for (auto& s : f.sockets) counted += s->SendRing(0).sentCount();
        EXPECT_EQ(counted, c.sent);
    }
}

// The datagrams of a pass leave through the handler and arrive in ring order
// at their peer; the next pass sends the rest.
TEST(Utp3SendRound, LeftoversGoInTheNextPass)
{
    U3sRoundFixture f({10});
    f.handler.Script({4});
    Utp3::SendMsgsThread thread(0, f.context->GetSendThreadSignal(0), *f.context);
    EXPECT_EQ(thread.SendRound(f.list, f.handler).sent, 4u);
    EXPECT_EQ(thread.SendRound(f.list, f.handler).sent, 6u);
    EXPECT_EQ(thread.SendRound(f.list, f.handler).available, 0u);
    int arrived = 0;
    uint8_t buf[256];
    while (arrived < 10 &&
           Utp3Test::WaitFor([&] { return ::recv(f.peers[0], buf, sizeof buf, MSG_DONTWAIT) == 100; }))
        ++arrived;
    EXPECT_EQ(arrived, 10);
}

// With nothing but a listening socket the dispatch, acknowledgement and send
// threads wait in the socket list's refresh, not on their channels: wake-ups
// stay pending until a connection is listed.
TEST(Utp3SendSideThreads, WaitInTheListRefreshUntilAConnection)
{
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3Test::LoopbackCtxHandler handler(1);
    auto context = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{});
    context->SetEventHandler(&handler);
    auto listener = context->CreateListenSocket(nullptr, Utp3::SocketConfig{});
    context->CheckTimeoutsAt(handler.Now());
    context->StartServiceThreads(false);

    context->GetDispatchSignal().Wake();
    context->GetAckSignal().Wake();
    context->GetSendThreadSignal(0).Post();
    // The socket-read thread, which has no list, shows the engine running.
    uint16_t port = 0;
    const int fd = Utp3Test::MakeLoopbackUdp(&port);
    const uint8_t ping[4] = {1, 2, 3, 4};
    ASSERT_TRUE(Utp3Test::SendDatagram(fd, handler.port(0), ping, sizeof ping));
    ASSERT_TRUE(Utp3Test::WaitFor([&] { return handler.received.load() >= 1; }));
    EXPECT_TRUE(context->GetDispatchSignal().pending());
    EXPECT_TRUE(context->GetAckSignal().pending());
    EXPECT_EQ(context->GetSendThreadSignal(0).wakeupCount.load(), 0u);

    auto connection =
        context->CreateOutgoingSocket(nullptr, Utp3Test::LoopbackAddress(port), Utp3::SocketConfig{});
    context->CheckTimeoutsAt(handler.Now());
    EXPECT_TRUE(Utp3Test::WaitFor([&] {
        return !context->GetDispatchSignal().pending() && !context->GetAckSignal().pending() &&
               context->GetSendThreadSignal(0).wakeupCount.load() >= 1;
    }));

    context->RemoveSocket(connection.get());
    context->RemoveSocket(listener.get());
    context->StopServiceThreads();
    handler.WakeReaders();
    context->JoinServiceThreads();
    context->ForceDisconnectSockets();
    close(fd);
}

}  // namespace
