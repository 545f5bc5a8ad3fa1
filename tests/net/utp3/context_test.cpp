#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Log.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "util/memory/MemArena.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/Utp3SocketLink.h"

namespace {

using Utp3::Context;
using Utp3::Socket;
using Utp3Test::PeerDatagram;

// The owner of one socket: records what the socket reports and, like the
// UDP socket manager's wrapper, removes the socket when it reports an error.
class CtxOwner : public Utp3::ISocketEventHandler {
public:
    explicit CtxOwner(Context* context, bool removeOnError = true) : context_(context), remove_(removeOnError) {}
    size_t OnData(const uint8_t*, size_t length) override { return length; }
    void OnWritable() override { ++canWrite; }
    void OnClose() override { ++closed; }
    void OnError(int code, const std::string& text) override {
        errors.push_back(std::to_string(code) + " " + text);
        if (remove_ && socket) context_->RemoveSocket(socket);
    }
    // Wraps the accepted socket in an owner of its own, as the UDP socket
    // manager does.
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Socket>& s) override {
        auto child = std::make_shared<CtxOwner>(context_, remove_);
        child->socket = s.get();
        s->SetEventHandler(child);
        accepted.push_back(s);
    }

    Socket* socket = nullptr;
    std::vector<std::string> errors;
    std::vector<std::shared_ptr<Socket>> accepted;
    int canWrite = 0;
    int closed = 0;

private:
    Context* context_;
    bool remove_;
};

class Utp3ContextTest : public testing::Test {
protected:
    void Make(Utp3::ContextConfig config = {}, std::vector<uint16_t> ports = {}) {
        context = std::make_shared<Context>(config, &budget, ports);
        context->SetEventHandler(&handler);
    }
    void TearDown() override {
        if (!context) return;
        for (auto& o : owners) o->accepted.clear();
        context->ForceDisconnectSockets();
    }
    std::shared_ptr<Socket> Outgoing(uint16_t port, Utp3::SocketConfig config = {}) {
        owners.push_back(std::make_unique<CtxOwner>(context.get()));
        auto s = context->CreateOutgoingSocket(std::shared_ptr<CtxOwner>(owners.back().get(), [](CtxOwner*) {}),
                                               Utp3::SockAddr(0x7f000001, port), config);
        owners.back()->socket = s.get();
        return s;
    }
    // A SYN from 127.0.0.x:port for connection id, offering packet size.
    static std::vector<uint8_t> CtxSyn(uint16_t id, uint16_t offered, std::vector<uint16_t> ports = {}) {
        std::vector<uint8_t> d(Utp3::kHeaderSize);
        Utp3::PacketHeader h;
        h.type = uint8_t(Utp3::PktType::Syn);
        h.connectionId = id;
        h.sequence = 77;
        h.fieldC = offered;
        if (!ports.empty()) {
            std::vector<uint8_t> list(2 * ports.size() + 2);
            const size_t n = Utp3::EncodeLocalPortList(ports, 65535, list.data());
            h.fieldD = uint16_t(n);
            d.insert(d.end(), list.begin(), list.begin() + n);
        }
        h.Write(d.data());
        return d;
    }
    // Hands a datagram to the listening socket as the receive thread does.
    void ToListener(Socket& listener, const Utp3::SockAddr& from, const std::vector<uint8_t>& datagram) {
        Memory::ArenaSpan copy = listener.AllocPacketCopy(datagram.size());
        ASSERT_FALSE(copy.empty());
        std::memcpy(copy.data, datagram.data(), datagram.size());
        listener.AcceptDatagram(cursor, from, std::move(copy));
        cursor.Close();
    }
    std::shared_ptr<Socket> Listener(CtxOwner*& owner) {
        owners.push_back(std::make_unique<CtxOwner>(context.get()));
        owner = owners.back().get();
        auto s = context->CreateListenSocket(std::shared_ptr<CtxOwner>(owner, [](CtxOwner*) {}), Utp3::SocketConfig{});
        owner->socket = s.get();
        return s;
    }
    // Runs passes until every queued control packet is handled. The clock
    // stands still: accepted connections that never complete must not time
    // out while a slow run goes on.
    size_t Listed() {
        if (passTime == 0) passTime = handler.Now();
        for (int pass = 0; pass < 10000; ++pass) {
            context->CheckTimeoutsAt(passTime);
            bool pending = false;
            for (const auto& s : context->Sockets().Master()) pending |= s->ServiceQueue().Size() > 0;
            if (!pending) break;
        }
        return context->Sockets().MasterSize();
    }

    Memory::ArenaBudget budget{uint64_t(1) << 32, nullptr};
    Utp3Test::LoopbackCtxHandler handler;
    std::shared_ptr<Context> context;
    std::vector<std::unique_ptr<CtxOwner>> owners;
    Utp3::DeliveryCursor cursor;
    int64_t passTime = 0;
};

TEST_F(Utp3ContextTest, NextPassIsTwentyUntilAConnectionThenOne) {
    Make();
    EXPECT_EQ(context->CheckTimeoutsAt(handler.Now()), 20);
    CtxOwner* owner = nullptr;
    auto listener = Listener(owner);
    EXPECT_EQ(context->CheckTimeoutsAt(handler.Now()), 20);
    EXPECT_EQ(context->CheckTimeoutsAt(handler.Now()), 20);
    auto s = Outgoing(5000);
    EXPECT_EQ(context->CheckTimeoutsAt(handler.Now()), 1);
    context->RemoveSocket(s.get());
    s.reset();
    owners.back()->socket = nullptr;
    EXPECT_EQ(context->CheckTimeoutsAt(handler.Now()), 20);
}

// CtxConnection ids of outgoing sockets are unique among every listed socket,
// published or not, and never the listener's 0.
TEST_F(Utp3ContextTest, OutgoingConnectionIdsAreUnique) {
    Make();
    CtxOwner* owner = nullptr;
    auto listener = Listener(owner);  // listed, not yet published
    handler.ScriptRandom({0x10000,          // id 0: the listener's
                          0x20005, 111,     // id 5, first sequence
                          0x30005, 0x7,     // 5 again (not yet published): redrawn as 7
                          222});
    auto a = Outgoing(5000);
    auto b = Outgoing(5001);
    EXPECT_EQ(a->ConnectionId(), 5);
    EXPECT_EQ(a->Config().initialSequence, 111u);
    EXPECT_EQ(b->ConnectionId(), 7);
    EXPECT_EQ(b->Config().initialSequence, 222u);
    EXPECT_EQ(context->Sockets().MasterSize(), 3u);
}

TEST_F(Utp3ContextTest, PacketSizeIsAMultipleOfSixteen) {
    Make();
    const struct {
        uint16_t configured, used;
    } cases[] = {{1452, 1440}, {1472, 1472}, {1500, 1488}, {1440, 1440}, {31, 16}};
    for (const auto& c : cases) {
        Utp3::SocketConfig config;
        config.packetSize = c.configured;
        EXPECT_EQ(Outgoing(6000, config)->Config().packetSize, c.used) << c.configured;
    }
    CtxOwner* owner = nullptr;
    Utp3::SocketConfig config;
    config.packetSize = 1452;
    owners.push_back(std::make_unique<CtxOwner>(context.get()));
    auto l = context->CreateListenSocket(nullptr, config);
    EXPECT_EQ(l->Config().packetSize, 1440);
    EXPECT_TRUE(l->IsListening());
    EXPECT_EQ(l->ConnectionId(), 0);
    (void)owner;
    context->RemoveSocket(l.get());
}

TEST_F(Utp3ContextTest, MultiportRaisesReadThreadsAndCarriesThePortList) {
    const struct {
        bool multiport;
        uint8_t recvThreads;
        std::vector<uint8_t> list;
    } cases[] = {{true, 4, {0x88, 0x13, 0x89, 0x13, 0x8a, 0x13, 0, 0}}, {false, 2, {}}};
    for (const auto& c : cases) {
        Utp3::ContextConfig config;
        config.multiport = c.multiport;
        config.maxRecvThreads = 2;
        Context ctx(config, &budget, {5000, 5001, 5002});
        EXPECT_EQ(ctx.Config().maxRecvThreads, c.recvThreads);
        EXPECT_EQ(ctx.GetLocalPortList(), c.list);
    }
}

// A SYN repeated from the same address makes no second socket; the same
// connection id from another port or address does. The check covers
// sockets accepted in the same pass, before they are published.
TEST_F(Utp3ContextTest, RepeatedSynMakesNoSecondSocket) {
    Make();
    CtxOwner* owner = nullptr;
    auto listener = Listener(owner);
    const Utp3::SockAddr a(0x7f000001, 5000), aOtherPort(0x7f000001, 5001), b(0x7f000002, 5000);
    ToListener(*listener, a, CtxSyn(0x42, 1500));
    ToListener(*listener, a, CtxSyn(0x42, 1500));  // same pass
    EXPECT_EQ(Listed(), 2u);
    ToListener(*listener, a, CtxSyn(0x42, 1500));  // after publication
    EXPECT_EQ(Listed(), 2u);
    ToListener(*listener, aOtherPort, CtxSyn(0x42, 1500));
    ToListener(*listener, b, CtxSyn(0x42, 1500));
    EXPECT_EQ(Listed(), 4u);
    ASSERT_EQ(owner->accepted.size(), 3u);
    for (const auto& s : owner->accepted) EXPECT_EQ(s->ConnectionId(), 0x42);
    EXPECT_EQ(owner->accepted[0]->PeerAddress(), a);
    EXPECT_EQ(owner->accepted[1]->PeerAddress(), aOtherPort);
    EXPECT_EQ(owner->accepted[2]->PeerAddress(), b);
    // The duplicate check is the context's own answer too.
    EXPECT_EQ(context->CreateAcceptedSocket(a, 0x42, Utp3::SocketConfig{}, nullptr, 0), nullptr);
}

TEST_F(Utp3ContextTest, AcceptedSocketTakesNegotiatedSizeAndPortList) {
    Make();
    CtxOwner* owner = nullptr;
    Utp3::SocketConfig config;
    config.packetSize = 1452;
    owners.push_back(std::make_unique<CtxOwner>(context.get()));
    owner = owners.back().get();
    auto listener = context->CreateListenSocket(std::shared_ptr<CtxOwner>(owner, [](CtxOwner*) {}), config);
    owner->socket = listener.get();
    const Utp3::SockAddr from(0x7f000001, 7000), mismatched(0x7f000001, 7100);
    ToListener(*listener, from, CtxSyn(9, 1500, {7000, 7001}));
    ToListener(*listener, mismatched, CtxSyn(9, 1500, {7000, 7001}));
    EXPECT_EQ(Listed(), 3u);
    ASSERT_EQ(owner->accepted.size(), 2u);
    EXPECT_EQ(owner->accepted[0]->Config().packetSize, 1440);
    EXPECT_EQ(owner->accepted[0]->PeerPorts(), (std::vector<uint16_t>{7000, 7001}));
    EXPECT_TRUE(owner->accepted[1]->PeerPorts().empty());
    bool logged = false;
    for (const auto& l : handler.LogLines()) logged |= l.find("Peer port 7100 doesn't match") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A flood of SYN packets cannot fill memory: half-open connections are
// capped per source address and per context.
TEST_F(Utp3ContextTest, HalfOpenConnectionsAreCapped) {
    Make();
    CtxOwner* owner = nullptr;
    auto listener = Listener(owner);
    for (uint16_t port = 1; port <= 100; ++port) ToListener(*listener, Utp3::SockAddr(0x7f000001, port), CtxSyn(1, 1500));
    EXPECT_EQ(Listed(), 1u + 16u);
    for (uint32_t host = 2; host < 200; ++host)
        for (uint16_t port = 1; port <= 16; ++port)
            ToListener(*listener, Utp3::SockAddr(0x7f000000 + host, port), CtxSyn(1, 1500));
    EXPECT_EQ(Listed(), 1u + 1024u);
    // A connection that has not finished its handshake stays counted; one
    // that goes away makes room again.
    auto first = owner->accepted.front();
    context->RemoveSocket(first.get());
    ToListener(*listener, Utp3::SockAddr(0x7f0000f0, 1), CtxSyn(1, 1500));
    EXPECT_EQ(Listed(), 1u + 1024u);
    owner->accepted.clear();
}

TEST_F(Utp3ContextTest, ForceDisconnectReportsContextRemoved) {
    Make();
    CtxOwner* owner = nullptr;
    auto listener = Listener(owner);
    auto a = Outgoing(5000);
    auto b = Outgoing(5001);
    context->CheckTimeoutsAt(handler.Now());
    context->ForceDisconnectSockets();
    for (auto& o : owners) EXPECT_EQ(o->errors, (std::vector<std::string>{"103 Socket context removed"}));
    EXPECT_EQ(context->Sockets().MasterSize(), 0u);
    EXPECT_FALSE(a->IsConnected());
}

TEST_F(Utp3ContextTest, ForceDisconnectWithASocketLeftListedThrows) {
    Make();
    auto kept = std::make_shared<CtxOwner>(context.get(), /*removeOnError=*/false);
    auto s = context->CreateOutgoingSocket(kept, Utp3::SockAddr(0x7f000001, 5000), Utp3::SocketConfig{});
    try {
        context->ForceDisconnectSockets();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ForceDisconnectSockets: some sockets were not closed properly");
    }
    EXPECT_EQ(kept->errors, (std::vector<std::string>{"103 Socket context removed"}));
    context->RemoveSocket(s.get());
}

// An owner that keeps its socket past the forced disconnect (a pipe whose
// chain is not yet there) releases it after the context has gone, as the UDP
// socket manager's wrapper does: nothing it does may reach the freed context.
TEST_F(Utp3ContextTest, SocketKeptPastTheContextNoLongerReachesIt) {
    Make();
    auto kept = std::make_shared<CtxOwner>(context.get(), /*removeOnError=*/false);
    std::shared_ptr<Socket> s =
        context->CreateOutgoingSocket(kept, Utp3::SockAddr(0x7f000001, 5000), Utp3::SocketConfig{});
    context->CheckTimeoutsAt(handler.Now());
    EXPECT_THROW(context->ForceDisconnectSockets(), std::runtime_error);
    EXPECT_EQ(kept->errors, (std::vector<std::string>{"103 Socket context removed"}));
    EXPECT_EQ(s->OwningContext(), nullptr);
    context.reset();
    const uint8_t byte = 1;
    EXPECT_EQ(s->Write(&byte, 1), 0u);
    s->SetEventHandler(nullptr);
    s->Close();
    if (Context* c = s->OwningContext()) c->RemoveSocket(s.get());
}

// An owner that opens a new socket while it hears of the end: that socket is
// forced off too, so none is left listed or pointing at the context.
TEST_F(Utp3ContextTest, SocketOpenedDuringTheForcedDisconnectIsForcedToo) {
    class Reopening : public CtxOwner {
    public:
        Reopening(Context* context, std::vector<std::unique_ptr<CtxOwner>>* owners)
            : CtxOwner(context), ctx_(context), owners_(owners) {}
        void OnError(int code, const std::string& text) override {
            CtxOwner::OnError(code, text);
            if (reopened) return;
            owners_->push_back(std::make_unique<CtxOwner>(ctx_));
            CtxOwner* owner = owners_->back().get();
            reopened = ctx_->CreateOutgoingSocket(std::shared_ptr<CtxOwner>(owner, [](CtxOwner*) {}),
                                                      Utp3::SockAddr(0x7f000001, 5001), Utp3::SocketConfig{});
            owner->socket = reopened.get();
        }
        std::shared_ptr<Socket> reopened;

    private:
        Context* ctx_;
        std::vector<std::unique_ptr<CtxOwner>>* owners_;
    };
    Make();
    auto first = std::make_shared<Reopening>(context.get(), &owners);
    std::shared_ptr<Socket> s =
        context->CreateOutgoingSocket(first, Utp3::SockAddr(0x7f000001, 5000), Utp3::SocketConfig{});
    first->socket = s.get();
    context->CheckTimeoutsAt(handler.Now());
    EXPECT_NO_THROW(context->ForceDisconnectSockets());
    ASSERT_NE(first->reopened, nullptr);
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0]->errors, (std::vector<std::string>{"103 Socket context removed"}));
    EXPECT_EQ(first->reopened->OwningContext(), nullptr);
    EXPECT_EQ(s->OwningContext(), nullptr);
    EXPECT_EQ(context->Sockets().MasterSize(), 0u);
}

TEST_F(Utp3ContextTest, ResetIsSixteenBytesSentAtOnce) {
    Make();
    uint16_t port = 0;
    const int peer = Utp3Test::MakeLoopbackUdp(&port);
    context->SendReset(Utp3Test::LoopbackAddress(port), 0x1234);
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    uint8_t buf[64];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ::close(peer);
    const std::vector<uint8_t> want = {0xc1, 0x00, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(n, 16);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want);
    Utp3::SockAddr sender;
    ASSERT_TRUE(Utp3::FromSystemAddress(reinterpret_cast<sockaddr*>(&from), fromLength, sender));
    EXPECT_EQ(sender.port(), handler.port(0));
}

TEST_F(Utp3ContextTest, LogSinkReachesTheHandlerWhileTheContextLives) {
    Make();
    Utp3::Log("through the handler");
    auto lines = handler.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "through the handler");
    context->ForceDisconnectSockets();
    context.reset();
    testing::internal::CaptureStdout();
    Utp3::Log("back on stdout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back on stdout");
}

TEST(Utp3Socket, MoreThanTenSendThreadsAreRefused) {
    Utp3::ContextConfig config;
    config.maxSendThreads = 10;
    EXPECT_NO_THROW(Socket(Utp3::SocketConfig{}, config, Utp3::SockAddr(), 1, nullptr, {}));
    config.maxSendThreads = 11;
    try {
        Socket(Utp3::SocketConfig{}, config, Utp3::SockAddr(), 1, nullptr, {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "that many threads not supported");
    }
}

}  // namespace

namespace {

// A socket owner that takes at most `take` bytes per call.
class CtxReader : public Utp3::ISocketEventHandler {
public:
    size_t OnData(const uint8_t* data, size_t length) override {
        const size_t n = std::min(length, take);
        bytes.append(reinterpret_cast<const char*>(data), n);
        ++calls;
        return n;
    }
    void OnWritable() override { ++canWrite; }
    void OnClose() override {}
    void OnError(int, const std::string&) override {}
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Socket>&) override {}

    size_t take = ~size_t(0);
    std::string bytes;
    int calls = 0;
    int canWrite = 0;
};

// The receive side as the receive-messages thread drives it, and the owner's
// pass, both on the test's thread.
struct CtxConnection : Utp3Test::SocketLink<CtxReader> {
    explicit CtxConnection(const Utp3::SocketConfig& config = {}) : SocketLink(config) {
        context->CheckTimeoutsAt(handler.Now());
    }
};

// The opening side connects on the SYN-ACK, says once that it can write, and
// hands the data it received out of order to its owner in order, up to the
// end of the stream.
TEST(Utp3ContextPass, ConnectedSocketDeliversInOrder) {
    CtxConnection c;
    const uint16_t id = c.socket->ConnectionId();
    EXPECT_EQ(&c.socket->CurrentState(), &Utp3::SocketStates().synSent);
    // Data before the SYN-ACK has no base to go by: refused.
    c.Receive({PeerDatagram(Utp3::PktType::Data, id, 1001, "early")});
    c.Receive({PeerDatagram(Utp3::PktType::SynAck, id, 1000, "", 1440)});
    EXPECT_EQ(c.context->CheckTimeoutsAt(c.handler.Now()), 1);
    EXPECT_TRUE(c.socket->IsConnected());
    EXPECT_EQ(c.socket->Config().packetSize, 1440);
    EXPECT_EQ(c.reader->canWrite, 1);
    c.Receive({PeerDatagram(Utp3::PktType::Data, id, 1003, "gh"), PeerDatagram(Utp3::PktType::Data, id, 1001, "abc"),
               PeerDatagram(Utp3::PktType::Fin, id, 1004)});
    c.context->CheckTimeoutsAt(c.handler.Now());
    EXPECT_EQ(c.reader->bytes, "abc");  // 1002 is missing
    c.Receive({PeerDatagram(Utp3::PktType::Data, id, 1002, "def")});
    c.context->CheckTimeoutsAt(c.handler.Now());
    EXPECT_EQ(c.reader->bytes, "abcdefgh");
    EXPECT_TRUE(c.socket->recvQueue().endReached());
    EXPECT_FALSE(c.socket->ReadData());
    EXPECT_EQ(c.reader->canWrite, 1);
}

// A socket whose delivery budget ran out stays due: the pass goes on
// delivering for at most a millisecond and asks to be called again at once.
TEST(Utp3ContextPass, SocketOverItsDeliveryBudgetStaysDue) {
    Utp3::SocketConfig config;
    config.maxRecvBytes = 1;  // one block per call
    CtxConnection c(config);
    const uint16_t id = c.socket->ConnectionId();
    c.Receive({PeerDatagram(Utp3::PktType::SynAck, id, 1, "", 1472)});
    c.context->CheckTimeoutsAt(c.handler.Now());
    ASSERT_TRUE(c.socket->IsConnected());
    const std::string payload(1456, 'x');
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t seq = 2; seq < 2 + 200; ++seq) data.push_back(PeerDatagram(Utp3::PktType::Data, id, seq, payload));
    c.Receive(data);
    EXPECT_EQ(c.context->CheckTimeoutsAt(c.handler.Now()), 0);
    EXPECT_GE(c.reader->bytes.size(), 64u * 1456u);
    for (int pass = 0; pass < 10 && c.reader->bytes.size() < 200u * 1456u; ++pass)
        c.context->CheckTimeoutsAt(c.handler.Now());
    EXPECT_EQ(c.reader->bytes.size(), 200u * 1456u);
    EXPECT_EQ(c.context->CheckTimeoutsAt(c.handler.Now()), 1);
}

}  // namespace

namespace {

struct QueuedPacket {
    Utp3::PacketHeader header;
    std::vector<uint8_t> tail;  // what follows the header, up to the lengths it names
};

std::vector<QueuedPacket> Queued(Socket& s) {
    std::vector<QueuedPacket> out;
    Utp3::SendQueue::Ring::ReadView view(s.sendQueue().ring());
    for (uint64_t i = 0; i < view.size(); ++i) {
        const Utp3::OutgoingPacket& p = view[i];
        QueuedPacket q;
        q.header = Utp3::PacketHeader::Read(p.buffer);
        const size_t extra = q.header.type == uint8_t(Utp3::PktType::Data) ? q.header.fieldC
                             : q.header.type == uint8_t(Utp3::PktType::Fin) ? 0
                                                                             : q.header.fieldD;
        q.tail.assign(p.buffer + Utp3::kHeaderSize, p.buffer + Utp3::kHeaderSize + extra);
        EXPECT_EQ(p.seq, q.header.sequence);
        out.push_back(q);
    }
    return out;
}

// The handshake as the send queue carries it: the SYN with the local port
// list, the opening side's answering SYN-ACK without one, then the data the
// owner wrote and the end of the stream when it closes.
TEST(Utp3SocketSend, OpeningSideQueuesSynAnswerDataAndEnd) {
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3Test::LoopbackCtxHandler handler;
    Utp3::ContextConfig config;
    config.multiport = true;
    auto context = std::make_shared<Context>(config, &budget, std::vector<uint16_t>{7000, 7001});
    context->SetEventHandler(&handler);
    handler.ScriptRandom({0x1234, 5000});  // connection id, first sequence number
    auto reader = std::make_shared<CtxReader>();
    auto s = context->CreateOutgoingSocket(reader, Utp3::SockAddr(0x7f000001, 9000), Utp3::SocketConfig{});
    s->Connect();
    auto q = Queued(*s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].header.type, uint8_t(Utp3::PktType::Syn));
    EXPECT_EQ(q[0].header.connectionId, 0x1234);
    EXPECT_EQ(q[0].header.sequence, 5000u);
    EXPECT_EQ(q[0].header.fieldC, 1472);
    EXPECT_EQ(q[0].tail, (std::vector<uint8_t>{0x58, 0x1b, 0x59, 0x1b, 0, 0}));

    Utp3::DeliveryCursor cursor;
    Utp3::SockAddr peer(0x7f000001, 9000), local(0x7f000001, 7000);
    auto synAck = PeerDatagram(Utp3::PktType::SynAck, 0x1234, 800, "", 1200);
    Utp3::PacketView view{&peer, &local, synAck.data(), synAck.size()};
    s->Deliver(cursor, view, handler.Now());
    cursor.Close();
    context->CheckTimeoutsAt(handler.Now());
    ASSERT_TRUE(s->IsConnected());
    EXPECT_EQ(reader->canWrite, 1);
    const std::string text(100, 'q');
    EXPECT_EQ(s->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 100u);
    s->Close();
    q = Queued(*s);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[1].header.type, uint8_t(Utp3::PktType::SynAck));
    EXPECT_EQ(q[1].header.sequence, 5001u);
    EXPECT_EQ(q[1].header.fieldC, 1200);  // the negotiated size
    EXPECT_EQ(q[1].header.fieldD, 0);
    EXPECT_EQ(q[2].header.type, uint8_t(Utp3::PktType::Data));
    EXPECT_EQ(q[2].header.sequence, 5002u);
    EXPECT_EQ(std::string(q[2].tail.begin(), q[2].tail.end()), text);
    EXPECT_EQ(q[3].header.type, uint8_t(Utp3::PktType::Fin));
    EXPECT_EQ(q[3].header.sequence, 5003u);
    EXPECT_EQ(&s->CurrentState(), &Utp3::SocketStates().disconnecting);
    context->RemoveSocket(s.get());
    s.reset();
    context->ForceDisconnectSockets();
}

// The accepting side answers a SYN with a SYN-ACK that carries its port list
// and its rate limit.
TEST(Utp3SocketSend, AcceptedSocketQueuesSynAckWithPortListAndRateLimit) {
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3Test::LoopbackCtxHandler handler;
    Utp3::ContextConfig config;
    config.multiport = true;
    auto context = std::make_shared<Context>(config, &budget, std::vector<uint16_t>{7000});
    context->SetEventHandler(&handler);
    Utp3::SocketConfig listenConfig;
    listenConfig.rateLimit = 3;
    auto owner = std::make_shared<CtxOwner>(context.get());
    auto listener = context->CreateListenSocket(owner, listenConfig);
    owner->socket = listener.get();
    auto syn = PeerDatagram(Utp3::PktType::Syn, 0x77, 40, "", 1500);
    syn[10] = 4;  // the port list: 9000, then the end mark
    syn.insert(syn.end(), {0x28, 0x23, 0, 0});
    Memory::ArenaSpan copy = listener->AllocPacketCopy(syn.size());
    std::memcpy(copy.data, syn.data(), syn.size());
    Utp3::DeliveryCursor cursor;
    listener->AcceptDatagram(cursor, Utp3::SockAddr(0x7f000001, 9000), std::move(copy));
    cursor.Close();
    context->CheckTimeoutsAt(handler.Now());
    ASSERT_EQ(owner->accepted.size(), 1u);
    auto q = Queued(*owner->accepted[0]);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].header.type, uint8_t(Utp3::PktType::SynAck));
    EXPECT_EQ(q[0].header.connectionId, 0x77);
    EXPECT_EQ(q[0].header.fieldC, 1472);
    EXPECT_EQ(q[0].header.fieldE, 3u);
    EXPECT_EQ(q[0].tail, (std::vector<uint8_t>{0x58, 0x1b, 0, 0}));
    owner->accepted.clear();
    context->ForceDisconnectSockets();
}

}  // namespace

namespace {

// A stray packet of an unknown connection reaches the listener, which answers
// its sender with a reset for that id; a stray reset is not answered.
TEST(Utp3ListenerStray, DataOfUnknownConnectionIsAnsweredWithReset) {
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3Test::LoopbackCtxHandler handler;
    auto context = std::make_shared<Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{});
    context->SetEventHandler(&handler);
    auto owner = std::make_shared<CtxOwner>(context.get());
    auto listener = context->CreateListenSocket(owner, Utp3::SocketConfig{});
    owner->socket = listener.get();
    uint16_t port = 0;
    const int peer = Utp3Test::MakeLoopbackUdp(&port);
    Utp3::DeliveryCursor cursor;
    for (auto type : {Utp3::PktType::Reset, Utp3::PktType::Data}) {
        auto d = PeerDatagram(type, 0xbeef, 3, type == Utp3::PktType::Data ? "stray" : "");
        Memory::ArenaSpan copy = listener->AllocPacketCopy(d.size());
        std::memcpy(copy.data, d.data(), d.size());
        listener->AcceptDatagram(cursor, Utp3Test::LoopbackAddress(port), std::move(copy));
    }
    cursor.Close();
    context->CheckTimeoutsAt(handler.Now());
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    uint8_t buf[64];
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 16);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0xc1, 0, 0xef, 0xbe}));
    EXPECT_EQ(::recv(peer, buf, sizeof buf, MSG_DONTWAIT), -1) << "one reset only";
    EXPECT_EQ(handler.sendToCalls.load(), 1u);
    EXPECT_TRUE(owner->accepted.empty());
    ::close(peer);
    context->ForceDisconnectSockets();
}

}  // namespace
