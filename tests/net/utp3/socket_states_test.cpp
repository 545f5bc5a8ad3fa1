/*
 * Drives sockets through their connection states by handing them packets, time-outs and closes
 * directly, then checks the state, the events their owner got, the send queue and what reached the
 * peer. SstRig joins a context, a handler with a real loopback port and a second loopback socket
 * as the peer; SstOwner records callbacks as strings. A test usually gets a socket from the rig,
 * feeds it through Receive or ToListener, both of which end with a time-out pass at the handler's
 * time, and compares the outcome. States are compared by address against the table from
 * SocketStates(), so that table must stay one shared object.
 */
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
#include "net/utp3/SocketStates.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "util/memory/MemArena.h"

namespace {

using Utp3::PktType;
using Utp3::Socket;
using Utp3::SocketStates;

// What a socket told its owner, in order.
class SstOwner : public Utp3::ISocketEventHandler {
public:
    // Claims the whole length as consumed and records nothing, so incoming data never shows up in
    // events.
    size_t OnData(const uint8_t*, size_t length) override { return length; }
    void OnWritable() override { events.push_back("writable"); }
    void OnError(int code, const std::string& text) override {
        // Code and text become one string, such as "102 Connection reset by peer", so a single
        // comparison covers both values and their order among the other events.
        events.push_back(std::to_string(code) + " " + text);
    }
    void OnAccept(const Utp3::SockAddr& from, const std::shared_ptr<Socket>& s) override {
        events.push_back("accept");
        acceptedFrom.push_back(from);
        // The shared pointer keeps the accepted socket alive after the callback returns, which is
        // why the rig's destructor has to clear this list.
        accepted.push_back(s);
    }
    void OnClose() override { events.push_back("close"); }

    std::vector<std::string> events;
    std::vector<Utp3::SockAddr> acceptedFrom;
    std::vector<std::shared_ptr<Socket>> accepted;
};

// Builds a bare header with no payload. Header fields without a parameter here, such as fieldD,
// keep their PacketHeader defaults.
std::vector<uint8_t> SstPacket(PktType type, uint16_t id, uint32_t seq, uint16_t fieldC = 0, uint32_t fieldE = 0) {
    Utp3::PacketHeader h;
    h.type = uint8_t(type);
    h.connectionId = id;
    h.sequence = seq;
    h.fieldC = fieldC;
    h.fieldE = fieldE;
    std::vector<uint8_t> d(Utp3::kHeaderSize);
    h.Write(d.data());
    return d;
}

// The packets in a socket's send queue as datagrams (header and what its
// lengths name).
std::vector<std::vector<uint8_t>> SstQueued(Socket& s) {
    std::vector<std::vector<uint8_t>> out;
    // Reading leaves the entries in place: tests call this several times on one socket and find
    // earlier packets still at the same index.
    Utp3::SendQueue::Ring::ReadView view(s.sendQueue().ring());
    for (uint64_t i = 0; i < view.size(); ++i) {
        const uint8_t* p = view[i].buffer;
        const Utp3::PacketHeader h = Utp3::PacketHeader::Read(p);
        // The length comes from the packet's own header, not from the ring entry, so a wrong
        // length field would show up as a wrong copy.
        out.emplace_back(p, p + Utp3::DatagramLength(h));
    }
    return out;
}

Utp3::PacketHeader SstHeader(const std::vector<uint8_t>& d) { return Utp3::PacketHeader::Read(d.data()); }

// One context with its owner's real loopback socket; the peer is a second
// real loopback socket of the test, so that resets can be seen arriving.
struct SstRig {
    // The same config goes to every socket this rig opens or listens with, so two ends with
    // different settings need two rigs.
    explicit SstRig(Utp3::SocketConfig base = {}) : config(base) {
        context = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{});
        context->SetEventHandler(&handler);
        peerFd = Utp3Test::MakeLoopbackUdp(&peerPort);
    }
    ~SstRig() {
        // Sockets leave the context while the rig still holds them. The owners' accepted lists are
        // emptied next, because they hold shared pointers of their own and clearing only the rig's
        // list would not release those sockets.
        for (auto& s : sockets) context->RemoveSocket(s.get());
        for (auto& o : owners) o->accepted.clear();
        sockets.clear();
        context->ForceDisconnectSockets();
        ::close(peerFd);
    }
    Utp3::SockAddr Peer() const { return Utp3Test::LoopbackAddress(peerPort); }

    // Holds socket and owner until teardown, so a test may pass a temporary owner. It does not
    // install the owner as event handler; for an accepted socket the test must call
    // SetEventHandler itself.
    std::shared_ptr<Socket> Keep(std::shared_ptr<Socket> s, const std::shared_ptr<SstOwner>& owner) {
        owners.push_back(owner);
        sockets.push_back(s);
        return s;
    }
    std::shared_ptr<Socket> Opening(const std::shared_ptr<SstOwner>& owner) {
        auto s = context->CreateOutgoingSocket(owner, Peer(), config);
        // Connect moves the socket to synSent and leaves one packet, the SYN, in its send queue.
        s->Connect();
        return Keep(s, owner);
    }
    std::shared_ptr<Socket> Listening(const std::shared_ptr<SstOwner>& owner) {
        return Keep(context->CreateListenSocket(owner, config), owner);
    }
    // Hands datagrams to a socket as the receive thread does, then runs a pass.
    void Receive(Socket& s, const std::vector<std::vector<uint8_t>>& datagrams, const Utp3::SockAddr& from) {
        Utp3::SockAddr source = from;
        Utp3::SockAddr local = Utp3Test::LoopbackAddress(handler.port(0));
        for (const auto& d : datagrams) {
            // The view points into this copy, which dies at the end of the iteration, so its bytes
            // are valid only during the Deliver call. The caller's datagram stays untouched and
            // can be sent again.
            std::vector<uint8_t> copy = d;
            Utp3::PacketView view{&source, &local, copy.data(), copy.size()};
            s.Deliver(cursor, view, handler.Now());
        }
        // The datagrams go in under one cursor, which is closed before the dispatch, so a call
        // with several of them handles them as one batch.
        cursor.Close();
        s.DispatchReceived();
        context->CheckTimeoutsAt(handler.Now());
    }
    void Receive(Socket& s, const std::vector<std::vector<uint8_t>>& datagrams) { Receive(s, datagrams, Peer()); }
    void ToListener(Socket& listener, const std::vector<uint8_t>& datagram, const Utp3::SockAddr& from) {
        // The bytes must sit in memory allocated by the listener itself, since AcceptDatagram
        // takes the span over by move.
        Memory::ArenaSpan copy = listener.AllocPacketCopy(datagram.size());
        // A failed ASSERT returns from this helper only, not from the test. Callers therefore
        // check the number of accepted sockets before they index the list.
        ASSERT_FALSE(copy.empty());
        std::memcpy(copy.data, datagram.data(), datagram.size());
        listener.AcceptDatagram(cursor, from, std::move(copy));
        cursor.Close();
        context->CheckTimeoutsAt(handler.Now());
    }
    // An opening socket that got its SYN-ACK.
    std::shared_ptr<Socket> Connected(const std::shared_ptr<SstOwner>& owner) {
        auto s = Opening(owner);
        Receive(*s, {SstPacket(PktType::SynAck, s->ConnectionId(), 500, 1472)});
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
        // A failure here is recorded and the test goes on.
        EXPECT_EQ(&s->CurrentState(), &SocketStates().connected);
        return s;
    }
    // The datagrams that reached the peer's socket within a short wait.
    std::vector<std::vector<uint8_t>> PeerGot(int waitMs) {
        std::vector<std::vector<uint8_t>> got;
        pollfd p{peerFd, POLLIN, 0};
        while (::poll(&p, 1, waitMs) == 1) {
            uint8_t buf[2048];
            const ssize_t n = ::recv(peerFd, buf, sizeof buf, 0);
            if (n < 0) break;
            got.emplace_back(buf, buf + n);
            // Only the first datagram is waited for. After that the timeout is 0, so the loop just
            // drains what has already arrived and a long waitMs costs time only when nothing
            // comes.
            waitMs = 0;
        }
        return got;
    }

    // Budget and handler are declared before the context because it is given their addresses.
    // Members are destroyed in reverse order, so both outlast the rig's reference to it.
    Memory::ArenaBudget budget{uint64_t(1) << 30, nullptr};
    Utp3Test::LoopbackCtxHandler handler;
    Utp3::SocketConfig config;
    std::shared_ptr<Utp3::Context> context;
    std::vector<std::shared_ptr<SstOwner>> owners;
    std::vector<std::shared_ptr<Socket>> sockets;
    Utp3::DeliveryCursor cursor;
    uint16_t peerPort = 0;
    int peerFd = -1;
};

// The expected reset is spelled out as 16 bytes and not built with PacketHeader, so a change in
// the written layout is noticed too. The id is stored low byte first: 0x0066 gives 0x66, 0x00.
const std::vector<uint8_t> kSstResetTo(uint16_t id) {
    return {0xc1, 0, uint8_t(id), uint8_t(id >> 8), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

TEST(Utp3SocketStates, TableHoldsSixNamedStates) {
    const auto& t = SocketStates();
    // synSent alone has a back-off of 1. The 2 of synAcked is what
    // AcceptedSocketTimesOutOnItsTimer relies on for its 3T.
    const struct {
        const Utp3::SocketState* state;
        const char* name;
        int backoff;
    } cases[] = {{&t.listen, "listen", 2},       {&t.synAcked, "syn_acked", 2},
                 {&t.disconnected, "disconnected", 2}, {&t.synSent, "syn_sent", 1},
                 {&t.connected, "connected", 2}, {&t.disconnecting, "disconnecting", 2}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.state->Name(), c.name);
        EXPECT_EQ(c.state->TimeoutBackoff(), c.backoff) << c.name;
    }
    // A second call must return the same table, since the other tests identify states by address.
    EXPECT_EQ(&SocketStates(), &t);
}

TEST(Utp3SocketStates, ConnectOutsideDisconnectedThrowsAndChangesNothing) {
    SstRig rig;
    auto s = rig.Opening(std::make_shared<SstOwner>());
    EXPECT_EQ(&s->CurrentState(), &SocketStates().synSent);
    ASSERT_EQ(SstQueued(*s).size(), 1u);
    // Caught by hand so that the message can be checked as well as the type.
    try {
        s->Connect();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No connection could be established");
    }
    EXPECT_EQ(&s->CurrentState(), &SocketStates().synSent);
    EXPECT_EQ(SstQueued(*s).size(), 1u);
}

// The whole handshake on real packet bytes: the initiator offers 1472, the
// acceptor is configured for 1452 and answers 1440, the initiator adopts it.
TEST(Utp3SocketStates, HandshakeSettlesOnTheSmallerSizeRoundedToSixteen) {
    Utp3::SocketConfig small;
    small.packetSize = 1452;
    // The smaller of 1472 and 1452 is 1452; rounded down to a multiple of 16 that is 90 * 16 =
    // 1440. The payload is 16 less, 1424.
    SstRig opener, acceptor(small);
    auto openerOwner = std::make_shared<SstOwner>();
    auto listenerOwner = std::make_shared<SstOwner>();
    // The two rigs are not wired together. The test carries each packet across by hand and names
    // the opener's own port as its source.
    const Utp3::SockAddr openerAddr = Utp3Test::LoopbackAddress(opener.handler.port(0));
    auto s = opener.Opening(openerOwner);
    auto listener = acceptor.Listening(listenerOwner);

    const auto syn = SstQueued(*s).at(0);
    EXPECT_EQ(SstHeader(syn).type, uint8_t(PktType::Syn));
    EXPECT_EQ(SstHeader(syn).fieldC, 1472);
    acceptor.ToListener(*listener, syn, openerAddr);
    ASSERT_EQ(listenerOwner->accepted.size(), 1u);
    auto accepted = listenerOwner->accepted[0];
    EXPECT_EQ(listenerOwner->acceptedFrom[0], openerAddr);
    EXPECT_EQ(&accepted->CurrentState(), &SocketStates().synAcked);
    EXPECT_EQ(accepted->Config().packetSize, 1440);
    auto acceptedOwner = std::make_shared<SstOwner>();
    // Installed before the answer is delivered, so that the "writable" event of the accepted side
    // lands in this owner.
    accepted->SetEventHandler(acceptedOwner);
    acceptor.Keep(accepted, acceptedOwner);

    const auto synAck = SstQueued(*accepted).at(0);
    EXPECT_EQ(SstHeader(synAck).type, uint8_t(PktType::SynAck));
    EXPECT_EQ(SstHeader(synAck).connectionId, s->ConnectionId());
    EXPECT_EQ(SstHeader(synAck).fieldC, 1440);
    // Receive without an address uses the opener's Peer(), the address it connected to, although
    // the bytes come from the acceptor.
    opener.Receive(*s, {synAck});
    EXPECT_EQ(&s->CurrentState(), &SocketStates().connected);
    EXPECT_EQ(s->Config().packetSize, 1440);
    EXPECT_EQ(s->PayloadSize(), 1424);
    EXPECT_EQ(openerOwner->events, (std::vector<std::string>{"writable"}));

    // The SYN is still at index 0, so the answer to the SYN-ACK is the second entry.
    const auto answer = SstQueued(*s).at(1);
    EXPECT_EQ(SstHeader(answer).type, uint8_t(PktType::SynAck));
    EXPECT_EQ(SstHeader(answer).fieldC, 1440);
    EXPECT_EQ(SstHeader(answer).fieldD, 0);
    acceptor.Receive(*accepted, {answer}, openerAddr);
    EXPECT_EQ(&accepted->CurrentState(), &SocketStates().connected);
    EXPECT_EQ(acceptedOwner->events, (std::vector<std::string>{"writable"}));
}

// A repeated SYN reaching the accepted socket changes nothing and is not
// answered, while it waits for the answer and once connected.
TEST(Utp3SocketStates, RepeatedSynChangesNothing) {
    SstRig rig;
    auto listenerOwner = std::make_shared<SstOwner>();
    auto listener = rig.Listening(listenerOwner);
    const auto syn = SstPacket(PktType::Syn, 0x55, 900, 1472);
    rig.ToListener(*listener, syn, rig.Peer());
    ASSERT_EQ(listenerOwner->accepted.size(), 1u);
    auto accepted = listenerOwner->accepted[0];
    rig.Keep(accepted, std::make_shared<SstOwner>());
    const size_t queued = SstQueued(*accepted).size();
    // The first pass tests the socket as accepted. The second first sends the SYN-ACK that
    // connects it, then repeats the same SYN.
    for (const Utp3::SocketState* want : std::vector<const Utp3::SocketState*>{&SocketStates().synAcked, &SocketStates().connected}) {
        if (want == &SocketStates().connected) rig.Receive(*accepted, {SstPacket(PktType::SynAck, 0x55, 901, 1472)});
        ASSERT_EQ(&accepted->CurrentState(), want);
        // Counted after the connecting step, so anything that step queues is not mistaken for an
        // answer to the SYN.
        const size_t nowQueued = SstQueued(*accepted).size();
        rig.Receive(*accepted, {syn});
        EXPECT_EQ(&accepted->CurrentState(), want);
        EXPECT_EQ(SstQueued(*accepted).size(), nowQueued);
        EXPECT_GE(nowQueued, queued);
    }
    EXPECT_EQ(rig.handler.sendToCalls.load(), 0u) << "no reset for a repeated SYN";
}

// Field E of a SYN-ACK sets the rate ceiling in thousands of packets per
// second; 0 leaves it unset.
TEST(Utp3SocketStates, SynAckLimitSetsTheRateCeiling) {
    const struct {
        uint32_t e;
        bool set;
        double cap;
    } cases[] = {{0, false, 0}, {1, true, 1000}, {7, true, 7000}};
    for (const auto& c : cases) {
        // Each case needs a fresh socket, because the limit is read from the SYN-ACK that
        // completes the opening.
        SstRig rig;
        auto s = rig.Opening(std::make_shared<SstOwner>());
        rig.Receive(*s, {SstPacket(PktType::SynAck, s->ConnectionId(), 1, 1472, c.e)});
        ASSERT_EQ(&s->CurrentState(), &SocketStates().connected);
        EXPECT_EQ(s->rateControl().capSet(), c.set) << c.e;
        // Exact comparison of doubles is fine here, as 0, 1000 and 7000 are represented exactly.
        EXPECT_EQ(s->rateControl().cap(), c.cap) << c.e;
    }
}

// A reset ends a connection with 102 once; the next is ignored and nothing
// is answered.
TEST(Utp3SocketStates, ResetReportsOnceThenSilence) {
    SstRig rig;
    auto owner = std::make_shared<SstOwner>();
    auto s = rig.Connected(owner);
    const auto reset = SstPacket(PktType::Reset, s->ConnectionId(), 0);
    rig.Receive(*s, {reset});
    EXPECT_EQ(&s->CurrentState(), &SocketStates().disconnected);
    rig.Receive(*s, {reset});
    // The leading "writable" comes from the handshake inside Connected; the second reset adds no
    // entry.
    EXPECT_EQ(owner->events, (std::vector<std::string>{"writable", "102 Connection reset by peer"}));
    EXPECT_EQ(rig.handler.sendToCalls.load(), 0u);
}

// Writes before the connection is up take nothing; after Close they are
// taken and dropped.
TEST(Utp3SocketStates, WritesBeforeConnectingRefusedAfterCloseDropped) {
    SstRig rig;
    auto owner = std::make_shared<SstOwner>();
    auto s = rig.Opening(owner);
    const std::string bytes(3000, 'w');
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // Write returns the number of bytes it took, so 0 leaves all 3000 with the caller.
    EXPECT_EQ(s->Write(data, bytes.size()), 0u);
    EXPECT_FALSE(s->WantWritable());
    EXPECT_FALSE(s->HasQueuedData()) << "a SYN waits, but the socket is not connected";

    rig.Receive(*s, {SstPacket(PktType::SynAck, s->ConnectionId(), 1, 1472)});
    s->Close();
    EXPECT_EQ(&s->CurrentState(), &SocketStates().disconnecting);
    auto queued = SstQueued(*s);
    ASSERT_EQ(queued.size(), 3u);  // SYN, answering SYN-ACK, end of stream
    EXPECT_EQ(SstHeader(queued[2]).type, uint8_t(PktType::Fin));
    // The full size is returned, yet the queue keeps its three packets and no bytes wait in the
    // Nagle buffer, which together show that the data was dropped and not stored.
    EXPECT_EQ(s->Write(data, bytes.size()), bytes.size());
    EXPECT_EQ(SstQueued(*s).size(), 3u);
    EXPECT_EQ(s->sendQueue().nagleBytes(), 0u);
}

// Close on a listening socket reports the end at once and keeps listening.
TEST(Utp3SocketStates, CloseOnListenerReportsAtOnce) {
    SstRig rig;
    auto owner = std::make_shared<SstOwner>();
    auto listener = rig.Listening(owner);
    listener->Close();
    EXPECT_EQ(owner->events, (std::vector<std::string>{"close"}));
    EXPECT_EQ(&listener->CurrentState(), &SocketStates().listen);
    EXPECT_TRUE(listener->IsListening());
}

// Consecutive time-outs: each state gives up at its own count with its own
// text, and sends the peer a reset as it goes.
TEST(Utp3SocketStates, TimeoutsGiveUpPerState) {
    const struct {
        const char* what;
        int giveUpAt;
        const char* text;
    } cases[] = {{"opening", 5, "Connection timed out"},
                 {"accepting", 2, "Incoming connection timed out"},
                 {"connected", 4, "Connection timed out"},
                 {"closing", 4, "Connection timed out"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SstRig rig;
        auto owner = std::make_shared<SstOwner>();
        std::shared_ptr<Socket> s;
        // Made a std::string so that == below compares the text and not pointers.
        const std::string what = c.what;
        if (what == "opening") {
            s = rig.Opening(owner);
        } else if (what == "accepting") {
            auto listenerOwner = std::make_shared<SstOwner>();
            auto listener = rig.Listening(listenerOwner);
            rig.ToListener(*listener, SstPacket(PktType::Syn, 0x66, 1, 1472), rig.Peer());
            ASSERT_EQ(listenerOwner->accepted.size(), 1u);
            s = rig.Keep(listenerOwner->accepted[0], owner);
            s->SetEventHandler(owner);
        } else {
            s = rig.Connected(owner);
            if (what == "closing") s->Close();
            // Removes the "writable" from the handshake, so every case starts with an empty event
            // list.
            owner->events.clear();
        }
        const Utp3::SocketState* before = &s->CurrentState();
        // TimedOut is given the consecutive count directly, so no clock is involved. For
        // "accepting", which gives up at 2, this loop runs once.
        for (int count = 1; count < c.giveUpAt; ++count) s->TimedOut(count);
        EXPECT_EQ(&s->CurrentState(), before);
        EXPECT_TRUE(owner->events.empty());
        s->TimedOut(c.giveUpAt);
        EXPECT_EQ(&s->CurrentState(), &SocketStates().disconnected);
        EXPECT_EQ(owner->events, (std::vector<std::string>{std::string("101 ") + c.text}));
        // The reset travels over real loopback; 10000 ms is only the upper limit of the wait. The
        // comparison also requires it to be the sole datagram, so packets still queued must not
        // have reached the peer.
        EXPECT_EQ(rig.PeerGot(10000), (std::vector<std::vector<uint8_t>>{kSstResetTo(s->ConnectionId())}));
    }
}

// The timer drives those time-outs: an accepted socket that hears nothing
// back fires at T and at 3T (back-off 2) and gives up at the second.
TEST(Utp3SocketStates, AcceptedSocketTimesOutOnItsTimer) {
    SstRig rig;
    auto listenerOwner = std::make_shared<SstOwner>();
    auto listener = rig.Listening(listenerOwner);
    rig.ToListener(*listener, SstPacket(PktType::Syn, 0x67, 1, 1472), rig.Peer());
    ASSERT_EQ(listenerOwner->accepted.size(), 1u);
    auto owner = std::make_shared<SstOwner>();
    auto s = rig.Keep(listenerOwner->accepted[0], owner);
    s->SetEventHandler(owner);
    // An invented clock, passed in explicitly. The loop moves it in steps of 100000, at most 600
    // of them, without real waiting.
    const int64_t start = 1000000000;
    s->CheckTimeouts(start);  // arms the timer
    int64_t firstFire = 0;
    int64_t t = start;
    while (owner->events.empty() && t < start + 60000000) {
        t += 100000;
        const Utp3::SocketState* before = &s->CurrentState();
        s->CheckTimeouts(t);
        // Keeps the first step at which the send queue reports a time-out. Later steps must not
        // overwrite it, as T is measured from it.
        if (firstFire == 0 && s->sendQueue().timedOut()) firstFire = t;
        // The state may change only in the step that also reports the error.
        EXPECT_TRUE(&s->CurrentState() == before || owner->events.size() == 1u);
    }
    ASSERT_NE(firstFire, 0);
    EXPECT_EQ(owner->events, (std::vector<std::string>{"101 Incoming connection timed out"}));
    const int64_t interval = firstFire - start;
    EXPECT_GE(interval, 1000000);
    // The first wait is T and the back-off doubles the second, so giving up comes at T + 2T = 3T:
    // with T = 1000000, at 3000000. The tolerance is two steps, because firings are seen only on
    // step boundaries.
    EXPECT_NEAR(double(t - start), 3.0 * double(interval), 200000.0);
}

// The context's removal reports 103 to an open socket and leaves it
// disconnected.
TEST(Utp3SocketStates, ContextRemovedReports103) {
    SstRig rig;
    auto owner = std::make_shared<SstOwner>();
    auto s = rig.Connected(owner);
    // Called on the socket directly while the rig's context still exists, so this checks the
    // socket's reaction alone.
    s->ContextRemoved();
    EXPECT_EQ(&s->CurrentState(), &SocketStates().disconnected);
    EXPECT_FALSE(s->IsConnected());
    EXPECT_EQ(owner->events, (std::vector<std::string>{"writable", "103 Socket context removed"}));
}

}  // namespace
