#include <gtest/gtest.h>


#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/SharedSocketList.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "net/utp3/threads/RecvMsgsThread.h"

namespace {

using Utp3Test::LoopbackCtxHandler;
using Utp3Test::WaitFor;

std::vector<uint8_t> U3tPacket(uint8_t type, uint16_t id, uint16_t first = 0, uint16_t second = 0, size_t length = 16)
{
    std::vector<uint8_t> d(length, 0);
    d[0] = type;
    std::memcpy(d.data() + 2, &id, 2);
    std::memcpy(d.data() + 8, &first, 2);
    std::memcpy(d.data() + 10, &second, 2);
    return d;
}

class U3tErrorRecorder : public Utp3::ISocketEventHandler {
public:
    size_t OnData(const uint8_t*, size_t length) override { return length; }
    void OnWritable() override {}
    void OnClose() override {}
    void OnError(int code, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(std::to_string(code) + " " + text);
    }
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Utp3::Socket>&) override {}
    std::vector<std::string> Errors()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

// The receive side without its threads: datagrams really sent to a loopback
// socket, taken with the handler's batch receive into one entry, and handed
// as one batch to a receive-messages kind over the context's sockets.
struct U3tReceiveBench {
    U3tReceiveBench() : context(std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, nullptr, std::vector<uint16_t>{}))
    {
        context->SetEventHandler(&handler);
        recv = std::make_unique<Utp3::RecvMsgs>(config, nullptr);
        recv->entry(0).Activate();
        producer = std::make_unique<Utp3::RecvMsgsProducer>(recv->entry(0), *recv);
        kind = std::make_unique<Utp3::RecvMsgsThread>(&handler, *recv);
        iterator = std::make_unique<Utp3::RecvMsgsIterator>(*recv);
    }
    ~U3tReceiveBench()
    {
        kind.reset();
        for (auto& s : sockets) context->RemoveSocket(s.get());
        sockets.clear();
        context->ForceDisconnectSockets();
    }
    // A connection accepted from 127.0.0.1:port with this id.
    std::shared_ptr<Utp3::Socket> Accept(uint16_t id, uint16_t port, std::shared_ptr<U3tErrorRecorder> events)
    {
        auto s = context->CreateAcceptedSocket(Utp3Test::LoopbackAddress(port), id, Utp3::SocketConfig{}, nullptr, 0);
        if (!s) return s;
        s->Enter(&Utp3::SocketStates().synAcked);
        s->SetEventHandler(events);
        context->AddSocket(s);
        sockets.push_back(s);
        context->CheckTimeoutsAt(handler.Now());
        kind->RefreshSockets(std::vector<Utp3::Socket*>(sockets_ptrs()));
        return s;
    }
    std::vector<Utp3::Socket*> sockets_ptrs()
    {
        std::vector<Utp3::Socket*> v;
        for (auto& s : sockets) v.push_back(s.get());
        return v;
    }
    // Receives `count` datagrams into the entry and dispatches them as one batch.
    void ReceiveAndDispatch(uint64_t count)
    {
        uint64_t got = 0;
        while (got < count) {
            auto [headers, n] = producer->ReserveSlots();
            ASSERT_GT(n, 0u);
            ASSERT_TRUE(WaitFor([&] { return handler.WaitReadable(0); }));
            const uint32_t r = handler.RecvBatch(0, headers, uint32_t(std::min<uint64_t>(n, count - got)));
            producer->CommitSlots(r);
            got += r;
        }
        auto [batch, n] = iterator->NextBatch();
        ASSERT_EQ(n, count);
        kind->DispatchBatch(batch, n, handler.Now());
        kind->DispatchPending();
        iterator->Consume();
        context->CheckTimeoutsAt(handler.Now());
    }

    LoopbackCtxHandler handler;
    Utp3::ContextConfig config;
    std::shared_ptr<Utp3::Context> context;
    std::unique_ptr<Utp3::RecvMsgs> recv;
    std::unique_ptr<Utp3::RecvMsgsProducer> producer;
    std::unique_ptr<Utp3::RecvMsgsThread> kind;
    std::unique_ptr<Utp3::RecvMsgsIterator> iterator;
    std::vector<std::shared_ptr<Utp3::Socket>> sockets;
};

struct U3tSender {
    U3tSender() { fd = Utp3Test::MakeLoopbackUdp(&port); }
    ~U3tSender() { close(fd); }
    void Send(uint16_t to, const std::vector<uint8_t>& d)
    {
        ASSERT_TRUE(Utp3Test::SendDatagram(fd, to, d.data(), d.size()));
    }
    int fd = -1;
    uint16_t port = 0;
};

// Foreign datagrams go to the owner with their bytes and source, counted
// apart from the uTP3 ones, and a batch with any ends with one end call.
TEST(Utp3RecvPath, ForeignAndUtp3DatagramsOfOneBatch)
{
    U3tReceiveBench b;
    U3tSender from;
    std::vector<std::vector<uint8_t>> foreign = {
        U3tPacket(191, 9, 0, 0, 15),                 // too short
        U3tPacket(201, 9, 0, 0, 40),                 // unknown type
        {'d', '1', ':', 'a', 'i', '1', 'e', 'e'},  // another protocol on the port
    };
    // Five uTP3 datagrams of connections nobody knows: counted and dropped.
    for (int i = 0; i < 5; ++i) {
        from.Send(b.handler.port(0), U3tPacket(191, uint16_t(100 + i), 4, 0, 20));
        if (i < 3) from.Send(b.handler.port(0), foreign[i]);
    }
    b.ReceiveAndDispatch(8);
    EXPECT_EQ(b.handler.foreignEnds.load(), 1u);
    const auto got = b.handler.ForeignDatagrams();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].bytes, foreign[i]);
        EXPECT_EQ(got[i].from, Utp3Test::LoopbackAddress(from.port));
    }
    std::ostringstream stats;
    b.kind->PrintStats(stats);
    EXPECT_EQ(stats.str(), "u3pkts=5 unknown=3");
    std::ostringstream again;
    b.kind->PrintStats(again);
    EXPECT_EQ(again.str(), "u3pkts=0 unknown=0");

    // A batch of uTP3 datagrams only makes no end call.
    from.Send(b.handler.port(0), U3tPacket(193, 1));
    b.ReceiveAndDispatch(1);
    EXPECT_EQ(b.handler.foreignEnds.load(), 1u);
}

// One connection id from two source ports is two connections: each reset
// reaches only the socket of its own peer.
TEST(Utp3RecvPath, SameConnectionIdFromTwoPortsReachesTwoSockets)
{
    U3tReceiveBench b;
    U3tSender a, c;
    auto eventsA = std::make_shared<U3tErrorRecorder>();
    auto eventsC = std::make_shared<U3tErrorRecorder>();
    ASSERT_TRUE(b.Accept(0x4242, a.port, eventsA));
    ASSERT_TRUE(b.Accept(0x4242, c.port, eventsC));
    // A different id from a's port belongs to neither.
    a.Send(b.handler.port(0), U3tPacket(193, 0x4243));
    b.ReceiveAndDispatch(1);
    EXPECT_TRUE(eventsA->Errors().empty());
    EXPECT_TRUE(eventsC->Errors().empty());

    c.Send(b.handler.port(0), U3tPacket(193, 0x4242));
    b.ReceiveAndDispatch(1);
    EXPECT_TRUE(eventsA->Errors().empty());
    EXPECT_EQ(eventsC->Errors(), (std::vector<std::string>{"102 Connection reset by peer"}));

    a.Send(b.handler.port(0), U3tPacket(193, 0x4242));
    b.ReceiveAndDispatch(1);
    EXPECT_EQ(eventsA->Errors(), (std::vector<std::string>{"102 Connection reset by peer"}));
    EXPECT_EQ(eventsC->Errors().size(), 1u);
}

// The classification as the receive path applies it: the owner gets what is
// not uTP3, nothing else.
TEST(Utp3RecvPath, ClassificationTable)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool utp3;
    };
    const Case cases[] = {
        {"15 bytes of type 191", U3tPacket(191, 1, 0, 0, 15), false},
        {"16 bytes of data without payload", U3tPacket(191, 1, 0, 0, 16), true},
        {"data one byte short of its payload", U3tPacket(191, 1, 10, 0, 25), false},
        {"ack of exactly header, report and extension", U3tPacket(194, 1, 8, 24, 48), true},
        {"ack one byte short", U3tPacket(194, 1, 8, 24, 47), false},
        {"type 190", U3tPacket(190, 1, 0, 0, 64), false},
        {"type 201", U3tPacket(201, 1, 0, 0, 64), false},
        {"type 197", U3tPacket(197, 1, 8, 0, 24), true},
        {"type 199", U3tPacket(199, 1, 8, 0, 24), true},
        {"SYN with its port list", U3tPacket(195, 1, 1452, 4, 20), true},
        {"SYN-ACK short of its port list", U3tPacket(196, 1, 1452, 4, 19), false},
    };
    U3tReceiveBench b;
    U3tSender from;
    for (const Case& c : cases) from.Send(b.handler.port(0), c.datagram);
    b.ReceiveAndDispatch(std::size(cases));
    std::vector<std::vector<uint8_t>> expected;
    for (const Case& c : cases)
        if (!c.utp3) expected.push_back(c.datagram);
    std::vector<std::vector<uint8_t>> got;
    for (const auto& f : b.handler.ForeignDatagrams()) got.push_back(f.bytes);
    EXPECT_EQ(got, expected);
}

}  // namespace

namespace {

// The context's status line: at most five socket lines, those of the
// statistics sockets first; sockets left out keep their counters for the
// next line, and a line without socket text drops the send counters.
TEST(Utp3RecvPath, StatusLineTakesFiveSocketsStatisticsFirst)
{
    U3tReceiveBench b;
    std::vector<std::unique_ptr<U3tSender>> peers;
    for (int i = 0; i < 7; ++i) {
        peers.push_back(std::make_unique<U3tSender>());
        ASSERT_TRUE(b.Accept(uint16_t(500 + i), peers.back()->port, std::make_shared<U3tErrorRecorder>()));
    }
    b.sockets[5]->EnableStatistics();
    b.sockets[6]->EnableStatistics();
    // Socket i gets i + 1 data packets, so its line tells it apart.
    uint64_t total = 0;
    for (int i = 0; i < 7; ++i)
        for (int k = 0; k <= i; ++k, ++total) {
            auto d = U3tPacket(191, uint16_t(500 + i), 8, 0, 24);
            const uint32_t seq = uint32_t(k);
            std::memcpy(d.data() + 4, &seq, 4);
            peers[i]->Send(b.handler.port(0), d);
        }
    b.ReceiveAndDispatch(total);
    b.context->CountSendPassAfterIdle(10, 4);
    b.context->CountSendPassAfterSending(3, 3);
    const std::string first = b.context->GetStatusText();
    const std::string head = "sckts=7 recv={  } imm={ ttl/pc/rj 4/10/6 } wait={ 3/3/0 } times=0={ i/p 0/";
    EXPECT_EQ(first.substr(0, head.size()), head) << first;
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (size_t at = text.find("\n\t"); at != std::string::npos; at = text.find("\n\t", at + 2)) {
            const size_t end = text.find('\n', at + 2);
            out.push_back(text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2));
        }
        return out;
    };
    auto line = [](int packets) { return " idata={ wnd=0 cap=64 ovr=" + std::to_string(packets) + " }  dq={ maxsz=0 runs=0 }"; };
    // Data before the connection's base is known is refused and counted.
    EXPECT_EQ(lines(first), (std::vector<std::string>{line(6), line(7), line(1), line(2), line(3)}));
    // The two left out kept their counters; the send counters start again.
    const std::string second = b.context->GetStatusText();
    EXPECT_NE(second.find("imm={ ttl/pc/rj 0/0/0 } wait={ 0/0/0 }"), std::string::npos) << second;
    EXPECT_EQ(lines(second), (std::vector<std::string>{line(4), line(5)}));
    // No socket text: nothing at all, and the send counters read are dropped.
    b.context->CountSendPassAfterIdle(10, 4);
    EXPECT_EQ(b.context->GetStatusText(), "");
    b.context->CountSendPassAfterIdle(2, 1);
    peers[0]->Send(b.handler.port(0), U3tPacket(191, 500, 8, 0, 24));
    b.ReceiveAndDispatch(1);
    const std::string third = b.context->GetStatusText();
    EXPECT_NE(third.find("imm={ ttl/pc/rj 1/2/1 } wait={ 0/0/0 }"), std::string::npos) << third;
    EXPECT_EQ(lines(third), (std::vector<std::string>{line(1)}));
}

}  // namespace
