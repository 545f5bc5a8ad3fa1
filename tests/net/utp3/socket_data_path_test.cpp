#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/SocketStates.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"
#include "net/utp3/Utp3SocketLink.h"
#include "support/Deadline.h"
#include "util/memory/MemArena.h"

namespace {

using Utp3::PktType;
using Utp3::Socket;
using Utp3Test::PeerDatagram;

// An owner that takes at most `take` bytes per call and records each call.
class SdpReader : public Utp3::ISocketEventHandler {
public:
    size_t OnData(const uint8_t* data, size_t length) override {
        const size_t n = std::min(length, take);
        bytes.append(reinterpret_cast<const char*>(data), n);
        events.push_back("data " + std::to_string(length));
        return n;
    }
    void OnWritable() override { events.push_back("writable"); }
    void OnError(int code, const std::string&) override { events.push_back("error " + std::to_string(code)); }
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Socket>&) override {}
    void OnClose() override { events.push_back("close"); }

    size_t take = ~size_t(0);
    std::string bytes;
    std::vector<std::string> events;
};

// Payload i of a stream: bytes that tell packets and positions apart.
std::string SdpPayload(uint32_t i, size_t length) {
    std::string p(length, '\0');
    for (size_t k = 0; k < length; ++k) p[k] = char('a' + (i * 7 + k) % 26);
    return p;
}

// A connected opening socket of a real context; its peer's packets are
// handed in as the receive thread does, and the owner's pass follows.
struct SdpLink : Utp3Test::SocketLink<SdpReader> {
    explicit SdpLink(const Utp3::SocketConfig& config = {}) : SocketLink(config) {
        Receive({PeerDatagram(PktType::SynAck, socket->ConnectionId(), kFirst - 1, "", 1472)});
        EXPECT_EQ(&socket->CurrentState(), &Utp3::SocketStates().connected);
        reader->events.clear();
    }
    void Receive(const std::vector<std::vector<uint8_t>>& datagrams) {
        SocketLink::Receive(datagrams);
        socket->ProcessServiceQueue(handler.Now());
    }
    // Full packets from kFirst on, then the given tail packets.
    std::string ReceiveFull(uint32_t count) {
        std::string all;
        std::vector<std::vector<uint8_t>> data;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string p = SdpPayload(i, socket->PayloadSize());
            all += p;
            data.push_back(PeerDatagram(PktType::Data, socket->ConnectionId(), kFirst + i, p));
        }
        Receive(data);
        return all;
    }

    static constexpr uint32_t kFirst = 4000;
};

// With max_recv_bytes below one payload each call still handles one block:
// one call per block of 64 full packets, and the last says nothing is left.
TEST(Utp3SocketDataPath, TinyReceiveBudgetReadsOneBlockPerCall) {
    Utp3::SocketConfig config;
    config.maxRecvBytes = 10;
    SdpLink link(config);
    const std::string sent = link.ReceiveFull(3 * 64);
    const size_t block = 64 * size_t(link.socket->PayloadSize());
    for (int call = 1; call <= 3; ++call) {
        EXPECT_TRUE(link.socket->ReadData()) << call;
        EXPECT_EQ(link.reader->bytes.size(), call * block) << call;
        EXPECT_EQ(link.reader->events.size(), size_t(call)) << "one delivery per block";
    }
    EXPECT_FALSE(link.socket->ReadData());
    EXPECT_EQ(link.reader->bytes, sent);
}

// An owner that takes 100 bytes of a packet gets the rest from byte 100 on
// the next call.
TEST(Utp3SocketDataPath, PartialTakeResumesInsideThePacket) {
    SdpLink link;
    const std::string sent = link.ReceiveFull(3);
    link.reader->take = 100;
    EXPECT_FALSE(link.socket->ReadData()) << "a stopped owner is asked again on the next pass";
    EXPECT_EQ(link.reader->bytes, sent.substr(0, 100));
    link.reader->take = ~size_t(0);
    link.socket->ReadData();
    EXPECT_EQ(link.reader->bytes, sent);
    EXPECT_EQ(link.reader->events,
              (std::vector<std::string>{"data " + std::to_string(sent.size()), "data " + std::to_string(sent.size() - 100)}));
}

// A packet that arrives again while its first copy is being read leaves
// that copy as it is.
TEST(Utp3SocketDataPath, RepeatedPacketDoesNotOverwriteItsSlot) {
    SdpLink link;
    const std::string sent = link.ReceiveFull(2);
    link.reader->take = 100;
    link.socket->ReadData();
    const std::string other(link.socket->PayloadSize(), '#');
    link.Receive({PeerDatagram(PktType::Data, link.socket->ConnectionId(), SdpLink::kFirst, other)});
    link.reader->take = ~size_t(0);
    link.socket->ReadData();
    EXPECT_EQ(link.reader->bytes, sent);
}

// Full packets, a 10-byte packet and the end mark: one delivery of the full
// packets with the 10 bytes, then the peer's end closes the connection (a
// reset to the peer, OnClose, disconnected).
TEST(Utp3SocketDataPath, EndOfStreamAfterOneDelivery) {
    SdpLink link;
    const uint16_t id = link.socket->ConnectionId();
    std::string sent;
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t i = 0; i < 5; ++i) {
        const std::string p = SdpPayload(i, link.socket->PayloadSize());
        sent += p;
        packets.push_back(PeerDatagram(PktType::Data, id, SdpLink::kFirst + i, p));
    }
    sent += "0123456789";
    packets.push_back(PeerDatagram(PktType::Data, id, SdpLink::kFirst + 5, "0123456789"));
    packets.push_back(PeerDatagram(PktType::Fin, id, SdpLink::kFirst + 6));
    link.Receive(packets);
    EXPECT_FALSE(link.socket->ReadData());
    EXPECT_EQ(link.reader->bytes, sent);
    EXPECT_EQ(link.reader->events, (std::vector<std::string>{"data " + std::to_string(sent.size()), "close"}));
    EXPECT_EQ(&link.socket->CurrentState(), &Utp3::SocketStates().disconnected);
    EXPECT_EQ(link.handler.sendToCalls.load(), 1u) << "the reset to the peer";
    EXPECT_FALSE(link.socket->ReadData());
    EXPECT_EQ(link.reader->events.size(), 2u);
}

// A short packet in the middle of a block ends a delivery: the full packets
// before it and its bytes go together, the rest follows in the next call.
TEST(Utp3SocketDataPath, ShortPacketEndsADelivery) {
    SdpLink link;
    const uint16_t id = link.socket->ConnectionId();
    const std::string full = SdpPayload(0, link.socket->PayloadSize());
    link.Receive({PeerDatagram(PktType::Data, id, SdpLink::kFirst, full), PeerDatagram(PktType::Data, id, SdpLink::kFirst + 1, "abc"),
                  PeerDatagram(PktType::Data, id, SdpLink::kFirst + 2, full), PeerDatagram(PktType::Data, id, SdpLink::kFirst + 3, full)});
    link.socket->ReadData();
    EXPECT_EQ(link.reader->bytes, full + "abc" + full + full);
    EXPECT_EQ(link.reader->events, (std::vector<std::string>{"data " + std::to_string(full.size() + 3),
                                                             "data " + std::to_string(2 * full.size())}));
}

// The writable notice comes once when the send queue falls below nine
// tenths after a write, and not again until another write asks for it.
TEST(Utp3SocketDataPath, WritableNoticeOnceBelowNineTenths) {
    SdpLink link;
    const std::string big(1 << 20, 'z');
    const auto* data = reinterpret_cast<const uint8_t*>(big.data());
    bool refused = false;
    for (int i = 0; i < 10 && !refused; ++i) refused = link.socket->Write(data, big.size()) < big.size();
    ASSERT_TRUE(refused) << "the send queue fills";
    ASSERT_GE(link.socket->sendQueue().FillRatio(), 0.9);
    link.socket->CheckWritable();
    EXPECT_TRUE(link.reader->events.empty());
    {
        // The peer acknowledged all but ten packets.
        Utp3::SendQueue::Ring::ReadView view(link.socket->sendQueue().ring());
        view.Consume(view.size() - 10);
    }
    ASSERT_LT(link.socket->sendQueue().FillRatio(), 0.9);
    link.socket->CheckWritable();
    link.socket->CheckWritable();
    EXPECT_EQ(link.reader->events, (std::vector<std::string>{"writable"}));
    link.socket->Write(data, 1);
    link.socket->CheckWritable();
    EXPECT_EQ(link.reader->events, (std::vector<std::string>{"writable", "writable"}));
}

// A received reset reaches the acknowledgement queue as the fixed reset
// packet and the service queue as itself.
TEST(Utp3SocketDataPath, ReceivedResetReachesBothQueues) {
    SdpLink link;
    const auto reset = PeerDatagram(PktType::Reset, link.socket->ConnectionId(), 0);
    link.Deliver({reset});
    {
        Utp3::AckRing::ReadView acks(link.socket->AckQueue());
        ASSERT_EQ(acks.size(), 1u);
        const std::vector<uint8_t> fixed(acks[0].data, acks[0].data + acks[0].length);
        std::vector<uint8_t> want(16, 0);
        want[0] = 0xc1;
        EXPECT_EQ(fixed, want);
    }
    {
        Utp3::ServiceRing::ReadView service(link.socket->ServiceQueue());
        ASSERT_EQ(service.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(service[0].data, service[0].data + service[0].length), reset);
        EXPECT_EQ(service[0].source, link.peer);
    }
    link.socket->ProcessServiceQueue(link.handler.Now());
    EXPECT_EQ(link.reader->events, (std::vector<std::string>{"error 102"}));
}

// More than ten send threads: creating a socket fails with the text and the
// context stays usable.
TEST(Utp3SocketDataPath, ElevenSendThreadsFailSocketCreation) {
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3Test::LoopbackCtxHandler handler;
    Utp3::ContextConfig config;
    config.maxSendThreads = 11;
    auto context = std::make_shared<Utp3::Context>(config, &budget, std::vector<uint16_t>{});
    context->SetEventHandler(&handler);
    try {
        context->CreateOutgoingSocket(nullptr, Utp3::SockAddr(0x7f000001, 7000), Utp3::SocketConfig{});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "that many threads not supported");
    }
    EXPECT_EQ(context->Sockets().MasterSize(), 0u);
    context->ForceDisconnectSockets();
}

// One end of a stream between two real contexts, with the dispatch and
// acknowledgement steps run by the test instead of the threads.
struct SdpEnd {
    SdpEnd() {
        context = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{});
        context->SetEventHandler(&handler);
        for (uint32_t k = 0; k < context->Config().maxSendThreads; ++k)
            signals.push_back(&context->GetSendThreadSignal(k));
        active = std::make_unique<Utp3::ActiveSendThreads>(signals.data(), uint32_t(signals.size()));
    }
    ~SdpEnd() {
        for (auto& s : sockets) context->RemoveSocket(s.get());
        sockets.clear();
        context->ForceDisconnectSockets();
    }
    Utp3::SockAddr Address() const { return Utp3Test::LoopbackAddress(handler.port(0)); }
    // One dispatch and acknowledgement step of every socket, and the
    // datagrams the send threads would have sent.
    std::vector<std::vector<uint8_t>> Step() {
        std::vector<std::vector<uint8_t>> out;
        const int64_t now = handler.Now();
        for (auto& s : sockets) {
            if (s->IsListening()) continue;
            s->GenerateAcks(now);
            s->DispatchStep(now, *active);
            for (uint32_t k = 0; k < s->SendRingCount(); ++k) {
                Utp3::SendThreadRing& ring = s->SendRing(k);
                Utp3::SendThreadRing::HeaderRing::ReadView view(ring.headers());
                for (uint64_t i = 0; i < view.size(); ++i) {
                    const iovec& v = view[i].msg_hdr.msg_iov[0];
                    out.emplace_back(static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
                }
                const uint64_t n = view.size();
                view.Consume(n);
                ring.AddSent(n);
            }
        }
        return out;
    }
    // Hands datagrams from `from` to the socket of their connection (the
    // listener for unknown ones), then runs the context's pass.
    // Resets go out at once through the handler, to this end's real socket.
    void Receive(std::vector<std::vector<uint8_t>> datagrams, Utp3::SockAddr from) {
        uint8_t buf[2048];
        for (ssize_t n; (n = ::recv(handler.fd(0), buf, sizeof buf, MSG_DONTWAIT)) > 0;) datagrams.emplace_back(buf, buf + n);
        Utp3::SockAddr local = Address();
        for (const auto& d : datagrams) {
            const uint16_t id = Utp3::PacketHeader::Read(d.data()).connectionId;
            Socket* target = nullptr;
            for (auto& s : sockets)
                if (!s->IsListening() && s->ConnectionId() == id) target = s.get();
            std::vector<uint8_t> copy = d;
            if (target != nullptr) {
                Utp3::PacketView view{&from, &local, copy.data(), copy.size()};
                target->Deliver(cursor, view, handler.Now());
            } else if (listener) {
                cursor.Close();
                Memory::ArenaSpan span = listener->AllocPacketCopy(copy.size());
                std::memcpy(span.data, copy.data(), copy.size());
                listener->AcceptDatagram(cursor, from, std::move(span));
            }
        }
        cursor.Close();
        for (auto& s : sockets) s->DispatchReceived();
        context->CheckTimeoutsAt(handler.Now());
    }

    Memory::ArenaBudget budget{uint64_t(1) << 30, nullptr};
    Utp3Test::LoopbackCtxHandler handler;
    std::shared_ptr<Utp3::Context> context;
    std::vector<Utp3::SendThreadSignal*> signals;
    std::unique_ptr<Utp3::ActiveSendThreads> active;
    std::vector<std::shared_ptr<Socket>> sockets;
    Socket* listener = nullptr;
    Utp3::DeliveryCursor cursor;
};

// Accepting side that keeps what it accepted.
class SdpAcceptor : public SdpReader {
public:
    explicit SdpAcceptor(SdpEnd& end) : end_(end) {}
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Socket>& s) override {
        s->SetEventHandler(child);
        end_.sockets.push_back(s);
    }
    std::shared_ptr<SdpReader> child = std::make_shared<SdpReader>();

private:
    SdpEnd& end_;
};

// An opening socket at a (not yet connecting) and a listener at b that
// keeps what it accepts.
struct SdpEndPair {
    SdpEndPair() {
        auto listener = b.context->CreateListenSocket(acceptor, Utp3::SocketConfig{});
        b.listener = listener.get();
        b.sockets.push_back(listener);
        socket = a.context->CreateOutgoingSocket(writer, b.Address(), Utp3::SocketConfig{});
        a.sockets.push_back(socket);
    }

    // Both ends step, each taking what the other sent, until the opening
    // socket is connected; false at the deadline.
    bool StepUntilConnected(std::chrono::steady_clock::time_point deadline) {
        while (!socket->IsConnected()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            b.Receive(a.Step(), a.Address());
            a.Receive(b.Step(), b.Address());
        }
        return true;
    }

    SdpEnd a, b;
    std::shared_ptr<SdpAcceptor> acceptor = std::make_shared<SdpAcceptor>(b);
    std::shared_ptr<SdpReader> writer = std::make_shared<SdpReader>();
    std::shared_ptr<Socket> socket;
};

// A stream written at one end arrives whole at the other through the
// handshake, the send rings, the acknowledgements and the send queue's
// release of what was acknowledged; the end of stream closes both ends.
TEST(Utp3SocketDataPath, StreamCrossesFromRingToRingAndIsAcknowledged) {
    SdpEndPair pair;
    SdpEnd& a = pair.a;
    SdpEnd& b = pair.b;
    Socket* const s = pair.socket.get();
    s->SetName("up");
    s->EnableStatistics();
    s->Connect();

    std::string sent;
    for (uint32_t i = 0; i < 40; ++i) sent += SdpPayload(i, 1000);
    uint64_t written = 0;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (pair.acceptor->child->events.empty() || pair.acceptor->child->events.back() != "close") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << pair.acceptor->child->bytes.size();
        if (s->IsConnected() && written < sent.size())
            written += s->Write(reinterpret_cast<const uint8_t*>(sent.data()) + written, sent.size() - written);
        if (written == sent.size() && !closed) {
            s->Close();
            closed = true;
        }
        b.Receive(a.Step(), a.Address());
        a.Receive(b.Step(), b.Address());
        std::this_thread::yield();
    }
    EXPECT_EQ(pair.acceptor->child->bytes, sent);
    const std::string status = s->GetStatusText();
    EXPECT_EQ(status.rfind("up:" + std::to_string(s->ConnectionId()) + ": ", 0), 0u) << status;
    EXPECT_NE(status.find(" odata={ "), std::string::npos) << status;
    EXPECT_NE(status.find(" dq={ maxsz="), std::string::npos) << status;
    EXPECT_EQ(s->TakeStatisticsText(), status) << "kept for the statistics reader";
    EXPECT_EQ(s->TakeStatisticsText(), "");
    EXPECT_EQ(s->GetStatusText(), "") << "the counters were read and reset";
    // The closing side hears the reset that answered its end of stream.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (&s->CurrentState() != &Utp3::SocketStates().disconnected && std::chrono::steady_clock::now() < until) {
        a.Receive(b.Step(), b.Address());
        b.Receive(a.Step(), a.Address());
    }
    EXPECT_EQ(&s->CurrentState(), &Utp3::SocketStates().disconnected);
    EXPECT_EQ(pair.writer->events.back(), "close");
}

}  // namespace

namespace {

// A packet sent again after a time-out carries the rate interval of its new
// send, not the one of its lost first copy: otherwise a stream that resends
// much feeds no interval's measurement and its rate never grows.
TEST(Utp3SocketDataPath, ResentPacketCarriesTheIntervalOfItsNewSend) {
    SdpEndPair pair;
    SdpEnd& a = pair.a;
    SdpEnd& b = pair.b;
    Socket* const s = pair.socket.get();
    s->Connect();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    ASSERT_TRUE(pair.StepUntilConnected(deadline));

    const std::string payload = SdpPayload(7, 3000);
    ASSERT_EQ(s->Write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), payload.size());
    s->FlushForced();
    // The first copies are lost.
    std::vector<Utp3::PacketHeader> first;
    while (first.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        for (const auto& d : a.Step()) {
            const Utp3::PacketHeader h = Utp3::PacketHeader::Read(d.data());
            if (h.kind() == PktType::Data) first.push_back(h);
        }
        a.Receive({}, b.Address());
    }
    const Utp3::PacketHeader lost = first.front();
    while (true) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never sent again";
        bool found = false;
        for (const auto& d : a.Step()) {
            const Utp3::PacketHeader h = Utp3::PacketHeader::Read(d.data());
            if (h.kind() != PktType::Data || h.sequence != lost.sequence) continue;
            EXPECT_NE(h.rateSample(), lost.rateSample());
            found = true;
        }
        if (found) break;
        a.Receive({}, b.Address());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

namespace {

// Packets lost at the tail of what was sent are named by no report: only
// the time-out sends them again. Acknowledgements that free nothing, as a
// peer repeats them, must not hold the time-out off.
TEST(Utp3SocketDataPath, RepeatedAcknowledgementsDoNotHoldOffTheTailsTimeout) {
    SdpEndPair pair;
    SdpEnd& a = pair.a;
    SdpEnd& b = pair.b;
    Socket* const s = pair.socket.get();
    s->Connect();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    ASSERT_TRUE(pair.StepUntilConnected(deadline));

    const std::string payload = SdpPayload(3, 5000);
    ASSERT_EQ(s->Write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), payload.size());
    s->FlushForced();
    // The data goes out; the last packet is lost, the rest arrives.
    std::vector<std::vector<uint8_t>> data;
    for (int quiet = 0; quiet < 50; ++quiet) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        for (auto& d : a.Step()) {
            if (Utp3::PacketHeader::Read(d.data()).kind() != PktType::Data) continue;
            data.push_back(std::move(d));
            quiet = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(data.size(), 2u);
    const uint32_t lost = Utp3::PacketHeader::Read(data.back().data()).sequence;
    data.pop_back();
    b.Receive(data, a.Address());
    std::vector<std::vector<uint8_t>> acks;
    while (acks.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        acks = b.Step();
    }
    // The peer's acknowledgement of the rest comes again and again.
    while (true) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lost tail was never sent again";
        a.Receive(acks, b.Address());
        bool resent = false;
        for (const auto& d : a.Step()) {
            const Utp3::PacketHeader h = Utp3::PacketHeader::Read(d.data());
            resent |= h.kind() == PktType::Data && h.sequence == lost;
        }
        if (resent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

namespace {

// A datagram a dispatch step placed in a send lane: where the send thread
// would read it, and its bytes when it was placed.
struct SdpPlaced {
    uint32_t lane;
    const uint8_t* at;
    std::vector<uint8_t> bytes;
    Utp3::PacketHeader header() const { return Utp3::PacketHeader::Read(bytes.data()); }
};

// One end whose lanes the test empties itself, lane by lane, so a lane can
// hold its datagrams as a busy send thread does.
struct SdpLanes {
    explicit SdpLanes(SdpEnd& end, Socket& socket) : end(end), socket(socket), seen(socket.SendRingCount(), 0) {}
    // One dispatch step; the datagrams it placed, in lane order.
    std::vector<SdpPlaced> Step() {
        const int64_t now = end.handler.Now();
        socket.GenerateAcks(now);
        socket.DispatchStep(now, *end.active);
        std::vector<SdpPlaced> out;
        for (uint32_t k = 0; k < socket.SendRingCount(); ++k) {
            Utp3::SendThreadRing::HeaderRing::ReadView view(socket.SendRing(k).headers());
            for (uint64_t i = seen[k]; i < view.size(); ++i) {
                const iovec& v = view[i].msg_hdr.msg_iov[0];
                const uint8_t* at = static_cast<const uint8_t*>(v.iov_base);
                out.push_back(SdpPlaced{k, at, std::vector<uint8_t>(at, at + v.iov_len)});
            }
            seen[k] = view.size();
        }
        return out;
    }
    // The send thread of lane k sends all it holds.
    void Send(uint32_t k) {
        Utp3::SendThreadRing& ring = socket.SendRing(k);
        Utp3::SendThreadRing::HeaderRing::ReadView view(ring.headers());
        const uint64_t n = view.size();
        view.Consume(n);
        ring.AddSent(n);
        seen[k] = 0;
    }

    SdpEnd& end;
    Socket& socket;
    std::vector<uint64_t> seen;
};

// A packet the peer reports missing while its copy still waits in a busy
// lane: every further copy must queue behind that one in the same lane, or
// wait, so that the lane's position covers them all. A copy sent through
// the other lane would let a third send rewrite the rate tag of the waiting
// copy while its send thread reads it.
TEST(Utp3SocketDataPath, ResendDoesNotOvertakeACopyWaitingInItsLane) {
    SdpEndPair pair;
    SdpEnd& a = pair.a;
    SdpEnd& b = pair.b;
    Socket* const s = pair.socket.get();
    s->Connect();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    ASSERT_TRUE(pair.StepUntilConnected(deadline));
    a.active->Update(a.handler.Now(), 2);
    ASSERT_EQ(a.active->active(), 2u);
    SdpLanes lanes(a, *s);

    const std::string payload = SdpPayload(5, 6 * size_t(s->PayloadSize()));
    ASSERT_EQ(s->Write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), payload.size());
    s->FlushForced();

    // The first data packet's copy stays in its lane; the peer gets the rest.
    std::optional<SdpPlaced> held;
    std::vector<std::vector<uint8_t>> toPeer;
    while (!held) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        for (auto& p : lanes.Step()) {
            if (!held && p.header().kind() == PktType::Data) {
                held = p;
                continue;
            }
            toPeer.push_back(p.bytes);
        }
    }
    const uint32_t lost = held->header().sequence;
    const uint32_t busy = held->lane;
    auto sendOthers = [&] {
        for (uint32_t k = 0; k < s->SendRingCount(); ++k)
            if (k != busy) lanes.Send(k);
    };
    sendOthers();

    // The peer reports it missing, again and again, while the lane is busy.
    std::vector<std::vector<uint8_t>> reports;
    uint32_t copies = 0;
    for (int round = 0; round < 200; ++round) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        b.Receive(std::exchange(toPeer, {}), a.Address());
        if (auto fresh = b.Step(); !fresh.empty()) reports = std::move(fresh);
        a.Receive(reports, b.Address());
        for (auto& p : lanes.Step()) {
            if (p.header().kind() != PktType::Data || p.header().sequence != lost) {
                toPeer.push_back(p.bytes);
                continue;
            }
            ++copies;
            EXPECT_EQ(p.lane, busy) << "copy " << copies << " overtook the waiting one";
        }
        sendOthers();
        ASSERT_EQ(std::memcmp(held->at, held->bytes.data(), held->bytes.size()), 0)
            << "the waiting copy changed under its sender after " << copies << " more copies";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(reports.empty()) << "the peer reported nothing";

    // Once the lane has sent it, the packet goes out again.
    lanes.Send(busy);
    bool resent = false;
    while (!resent) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never sent again";
        a.Receive(reports, b.Address());
        for (auto& p : lanes.Step())
            resent |= p.header().kind() == PktType::Data && p.header().sequence == lost;
        for (uint32_t k = 0; k < s->SendRingCount(); ++k) lanes.Send(k);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace
