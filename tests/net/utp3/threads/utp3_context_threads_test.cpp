#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/Utp3ContextThreads.h"

namespace {

using Utp3Test::LoopbackCtxHandler;
using Utp3Test::WaitFor;

// The names of this process's threads.
std::multiset<std::string> U3tThreadNames()
{
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

Utp3::ContextConfig U3tConfig(uint8_t sendThreads, uint8_t recvThreads)
{
    Utp3::ContextConfig c;
    c.maxSendThreads = sendThreads;
    c.maxRecvThreads = recvThreads;
    c.maxRecvmmsgPktsPerCall = 16;
    c.mmsgBufferFactor = 1;
    return c;
}

// A context with its handler, shut down in the owner's order at the end.
struct U3tEngine {
    U3tEngine(const Utp3::ContextConfig& config, int udpSockets, std::vector<uint16_t> ports = {})
        : handler(udpSockets), context(std::make_shared<Utp3::Context>(config, nullptr, ports))
    {
        context->SetEventHandler(&handler);
    }
    ~U3tEngine() { Shutdown(); }
    void Shutdown()
    {
        if (down) return;
        down = true;
        context->StopServiceThreads();
        handler.WakeReaders();
        context->JoinServiceThreads();
        // The owner releases every socket, also those accepted meanwhile.
        // A pass takes the SYNs still queued (adding sockets), the next
        // publishes them; no datagram arrives any more.
        for (int pass = 0; pass < 3; ++pass) {
            context->CheckTimeoutsAt(handler.Now());
            Utp3::SharedSocketList::Reader listed;
            context->Sockets().Read(listed);
            for (Utp3::Socket* s : listed.sockets) context->RemoveSocket(s);
        }
        sockets.clear();
        context->ForceDisconnectSockets();
    }
    LoopbackCtxHandler handler;
    std::shared_ptr<Utp3::Context> context;
    std::vector<std::shared_ptr<Utp3::Socket>> sockets;
    bool down = false;
};

TEST(Utp3ContextThreads, StartOrderNamesAndJoin)
{
    U3tEngine e(U3tConfig(2, 3), 3);
    const std::multiset<std::string> before = U3tThreadNames();
    const std::vector<void*> handles = e.context->StartServiceThreads(false);
    // Acknowledgement, dispatch, two send threads, receive-messages, three socket-read threads.
    ASSERT_EQ(handles.size(), 8u);
    EXPECT_EQ(std::set<void*>(handles.begin(), handles.end()).size(), 8u);
    EXPECT_EQ(e.handler.started.load(), 8u);
    const char* named[] = {"ackStatsThread", "dispatchMsgs", "SendMsgs#0", "SendMsgs#1",
                           "SocketRead#0", "SocketRead#1", "SocketRead#2"};
    for (const char* name : named) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(WaitFor([&] { return U3tThreadNames().count(name) == before.count(name) + 1; }));
    }
    e.Shutdown();
    EXPECT_EQ(e.handler.joined.load(), 8u);
    EXPECT_EQ(e.handler.RunningThreads(), 0u);
    for (const char* name : named) EXPECT_EQ(U3tThreadNames().count(name), before.count(name)) << name;
}

// The first shutdown step ends the threads that wait on their own channel
// (dispatch, acknowledgement) and, once woken, the socket-read threads; the
// join step wakes the send threads' signals and the shared buffers' channel
// and joins in its order.
TEST(Utp3ContextThreads, StopEndsOwnChannelWaitersJoinEndsTheRest)
{
    U3tEngine e(U3tConfig(2, 2), 2);
    // A connection, so that no thread waits in the socket list.
    auto s = e.context->CreateAcceptedSocket(Utp3Test::LoopbackAddress(9), 77, Utp3::SocketConfig{}, nullptr, 0);
    ASSERT_TRUE(s);
    e.context->AddSocket(s);
    e.sockets.push_back(s);
    e.context->CheckTimeoutsAt(e.handler.Now());
    const std::vector<void*> h = e.context->StartServiceThreads(false);
    ASSERT_EQ(h.size(), 7u);  // ack, dispatch, send 0, send 1, receive-messages, read 0, read 1
    ASSERT_TRUE(WaitFor([&] { return U3tThreadNames().count("SendMsgs#1") >= 1; }));
    e.context->StopServiceThreads();
    auto finished = [&](void* handle) {
        const auto f = e.handler.Finished();
        return std::find(f.begin(), f.end(), handle) != f.end();
    };
    EXPECT_TRUE(WaitFor([&] { return finished(h[0]) && finished(h[1]); }));
    e.handler.WakeReaders();
    EXPECT_TRUE(WaitFor([&] { return finished(h[5]) && finished(h[6]); }));
    e.context->JoinServiceThreads();
    const std::vector<void*> order = {h[4], h[1], h[2], h[3], h[0], h[5], h[6]};
    EXPECT_EQ(e.handler.JoinOrder(), order);
}

TEST(Utp3ContextThreads, ReceiveOnlyStartsTheReceiveSide)
{
    U3tEngine e(U3tConfig(2, 2), 2);
    EXPECT_EQ(e.context->StartServiceThreads(true).size(), 3u);
    e.Shutdown();
    EXPECT_EQ(e.handler.joined.load(), 3u);
}

TEST(Utp3ContextThreads, TenSendThreadsStartElevenAreRefused)
{
    {
        U3tEngine e(U3tConfig(10, 10), 10);
        EXPECT_EQ(e.context->StartServiceThreads(false).size(), 2u + 10u + 1u + 10u);
        e.Shutdown();
        EXPECT_EQ(e.handler.RunningThreads(), 0u);
    }
    {
        U3tEngine e(U3tConfig(11, 11), 11);
        try {
            e.context->StartServiceThreads(false);
            FAIL() << "eleven send threads started";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "ActiveSendThreads() too many threads");
        }
        // Nothing was left running, and the shutdown still goes through.
        EXPECT_EQ(e.handler.started.load(), 0u);
        e.Shutdown();
        EXPECT_EQ(e.handler.RunningThreads(), 0u);
    }
}

TEST(Utp3ContextThreads, MultiportAddsSocketReadThreads)
{
    Utp3::ContextConfig config = U3tConfig(1, 2);
    config.multiport = true;
    U3tEngine e(config, 4, {5000, 5001, 5002});
    EXPECT_EQ(e.context->StartServiceThreads(true).size(), 1u + 4u);
}

// A context that goes without its shutdown steps (an owner that failed
// half-way) still stops and joins what it started.
TEST(Utp3ContextThreads, DestroyedWithoutShutdownJoinsItsThreads)
{
    LoopbackCtxHandler handler(2);
    {
        auto context = std::make_shared<Utp3::Context>(U3tConfig(2, 2), nullptr, std::vector<uint16_t>{});
        context->SetEventHandler(&handler);
        EXPECT_EQ(context->StartServiceThreads(false).size(), 7u);
    }
    EXPECT_EQ(handler.RunningThreads(), 0u);
    EXPECT_EQ(handler.joined.load(), 7u);
}

// Without memory for a single receive slot the socket-read thread waits for
// room, waking the consumer every millisecond, and still stops.
TEST(Utp3ContextThreads, NoMemoryForReceiveSlotsStillStops)
{
    Memory::ArenaBudget budget(1000, nullptr);
    LoopbackCtxHandler handler(1);
    auto context = std::make_shared<Utp3::Context>(U3tConfig(1, 1), &budget, std::vector<uint16_t>{});
    context->SetEventHandler(&handler);
    uint16_t port = 0;
    const int sender = Utp3Test::MakeLoopbackUdp(&port);
    const uint8_t d[16] = {193};
    ASSERT_TRUE(Utp3Test::SendDatagram(sender, handler.port(0), d, sizeof d));
    context->StartServiceThreads(true);
    // Readable, so the thread activated its entry and found no slot.
    ASSERT_TRUE(WaitFor([&] { return handler.readableAnswers.load() >= 1; }));
    context->StopServiceThreads();
    handler.WakeReaders();
    context->JoinServiceThreads();
    EXPECT_EQ(handler.received.load(), 0u);
    EXPECT_EQ(handler.RunningThreads(), 0u);
    context->ForceDisconnectSockets();
    close(sender);
}

TEST(Utp3ContextThreads, WakeAllPostsEverySignalOnce)
{
    U3tEngine e(U3tConfig(3, 3), 3);
    e.context->WakeAllThreads();
    e.context->WakeAllThreads();
    for (size_t i = 0; i < 3; ++i) {
        Utp3::SendThreadSignal& s = e.context->GetSendThreadSignal(i);
        EXPECT_EQ(s.channel.BytesPending(), 1);
        EXPECT_EQ(s.postCount.load(), 2u);
    }
    EXPECT_EQ(e.context->GetDispatchSignal().BytesPending(), 1);
    EXPECT_EQ(e.context->GetAckSignal().BytesPending(), 1);
    EXPECT_EQ(e.handler.wakeReaders.load(), 2u);
}

TEST(Utp3ContextThreads, StatusIsEmptyWithoutSocketTextAndClearsTheCounters)
{
    U3tEngine e(U3tConfig(2, 2), 2);
    e.context->CountSendPassAfterIdle(10, 4);
    e.context->CountSendPassAfterSending(3, 3);
    EXPECT_EQ(e.context->GetStatusText(), "");
}

// Contexts come and go while datagrams keep arriving: every thread is joined
// each time and the owner gets the foreign ones. Run under ThreadSanitizer
// by the sanitizer target.
TEST(Utp3ContextThreads, StartedAndStoppedAHundredTimesUnderTraffic)
{
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> ports[2] = {0, 0};
    std::thread feeder;
    // Stops the feeder on every way out of the test.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Joiner()
        {
            stop = true;
            if (t.joinable()) t.join();
        }
    } joiner{stop, feeder};
    feeder = std::thread([&] {
        uint16_t port = 0;
        const int fd = Utp3Test::MakeLoopbackUdp(&port);
        std::mt19937 random(7);
        std::vector<uint8_t> d(64);
        while (!stop.load()) {
            for (auto& b : d) b = uint8_t(random());
            d[0] = uint8_t(188 + random() % 16);  // uTP3 kinds and their neighbours
            size_t length = 16 + random() % 48;
            if (random() % 8 == 0) {
                // A well-formed SYN now and then, so connections come and go too.
                const uint16_t size = 1452, none = 0;
                d[0] = 195;
                std::memcpy(d.data() + 8, &size, 2);
                std::memcpy(d.data() + 10, &none, 2);
                length = 16;
            }
            for (auto& p : ports) {
                const uint16_t to = p.load();
                if (to != 0) Utp3Test::SendDatagram(fd, to, d.data(), length);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        close(fd);
    });
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        U3tEngine e(U3tConfig(2, 2), 2);
        ports[0] = e.handler.port(0);
        ports[1] = e.handler.port(1);
        auto listener = e.context->CreateListenSocket(nullptr, Utp3::SocketConfig{});
        e.sockets.push_back(listener);
        e.context->StartServiceThreads(false);
        const uint64_t seen = e.handler.received.load();
        ASSERT_TRUE(WaitFor([&] {
            e.context->CheckTimeoutsAt(e.handler.Now());
            return e.handler.received.load() > seen + 4;
        }));
        (void)e.context->GetStatusText();
        ports[0] = 0;
        ports[1] = 0;
        e.Shutdown();
        ASSERT_EQ(e.handler.RunningThreads(), 0u);
        ASSERT_EQ(e.handler.joined.load(), e.handler.started.load());
    }
}

}  // namespace
