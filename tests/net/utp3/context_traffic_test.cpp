/*
 * Runs one engine context on loopback sockets while the test plays the remote peer by hand: it
 * builds SYN-ACK and data packets, sends them from one UDP socket and checks what reaches the
 * connection's collector. Meanwhile a second thread sends random datagrams to the same port from
 * another socket. The connection id, read once after Connect, ties the hand-made packets to the
 * connection. The noise is stopped before the final checks, and the service threads are joined
 * before the socket is removed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "util/memory/MemArena.h"

namespace {

using Utp3::Context;
using Utp3::Socket;

class TrafficCollector : public Utp3::ISocketEventHandler {
public:
    size_t OnData(const uint8_t* data, size_t length) override {
        bytes.append(reinterpret_cast<const char*>(data), length);
        return length;
    }
    void OnWritable() override {}
    void OnClose() override {}
    void OnError(int code, const std::string& text) override { errors.push_back(std::to_string(code) + " " + text); }
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Socket>&) override {}

    std::string bytes;
    std::vector<std::string> errors;
};

// `fieldC` is a parameter because its content differs by type: the SYN-ACK below carries 1472, a
// data packet its payload size.
std::vector<uint8_t> TrafficPacket(Utp3::PktType type, uint16_t id, uint32_t seq, const std::string& payload,
                            uint16_t fieldC) {
    Utp3::PacketHeader h;
    h.type = uint8_t(type);
    h.connectionId = id;
    h.sequence = seq;
    h.fieldC = fieldC;
    std::vector<uint8_t> d(Utp3::kHeaderSize);
    h.Write(d.data());
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Random datagrams from a second loopback socket while a connection
// receives: the engine's threads drop or pass them on, and the connection's
// bytes arrive whole and in order, with no error.
TEST(Utp3ContextTraffic, RandomDatagramsEndNothingButThemselves) {
    // Budget and handler are declared before the context, which is given their addresses, so they
    // are destroyed after it.
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3Test::LoopbackCtxHandler handler(1);
    auto context = std::make_shared<Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{});
    context->SetEventHandler(&handler);

    uint16_t peerPort = 0, noisePort = 0;
    const int peer = Utp3Test::MakeLoopbackUdp(&peerPort);
    const int noise = Utp3Test::MakeLoopbackUdp(&noisePort);
    auto collector = std::make_shared<TrafficCollector>();
    auto socket = context->CreateOutgoingSocket(collector, Utp3Test::LoopbackAddress(peerPort), Utp3::SocketConfig{});
    socket->Connect();
    context->StartServiceThreads(true);
    const uint16_t id = socket->ConnectionId();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> noiseSent{0};
    std::thread noiseMaker([&] {
        std::mt19937 random(99);
        std::vector<uint8_t> d(200);
        while (!stop.load()) {
            const size_t length = random() % d.size();
            for (auto& b : d) b = uint8_t(random());
            if (length > 0) d[0] = uint8_t(186 + random() % 20);  // uTP3 kinds and their neighbours
            // A length above 3 keeps both id bytes, at offsets 2 and 3, inside what is sent. A
            // matching id from the wrong port must not be enough to disturb the connection.
            if (length > 3 && random() % 4 == 0) std::memcpy(&d[2], &id, 2);  // our id, from elsewhere
            Utp3Test::SendDatagram(noise, handler.port(0), d.data(), length);
            noiseSent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    // A failed ASSERT_TRUE leaves only this lambda: the failure is recorded and the test body runs
    // on.
    auto send = [&](const std::vector<uint8_t>& d) {
        ASSERT_TRUE(Utp3Test::SendDatagram(peer, handler.port(0), d.data(), d.size()));
    };
    auto pass = [&] { context->CheckTimeoutsAt(handler.Now()); };
    // The peer repeats its SYN-ACK, as its send queue does, until the
    // receive thread knows the connection.
    ASSERT_TRUE(Utp3Test::WaitFor([&] {
        send(TrafficPacket(Utp3::PktType::SynAck, id, 500, "", 1472));
        pass();
        return socket->IsConnected();
    }));
    std::string expected;
    // Sequence numbers follow the SYN-ACK's 500 without a gap, from 501 to 700. Payloads grow from
    // 100 to 1095 bytes and change letter each time, so a lost or swapped packet shows in the
    // final comparison.
    for (uint32_t i = 0; i < 200; ++i) {
        std::string payload(100 + i * 5, char('a' + i % 26));
        expected += payload;
        send(TrafficPacket(Utp3::PktType::Data, id, 501 + i, payload, uint16_t(payload.size())));
        if (i % 20 == 19) {
            ASSERT_TRUE(Utp3Test::WaitFor([&] {
                pass();
                return collector->bytes.size() == expected.size();
            })) << "after packet " << i;
        }
    }
    // The stream may finish before much noise went out; this holds the test until at least 101
    // datagrams were sent.
    ASSERT_TRUE(Utp3Test::WaitFor([&] { return noiseSent.load() > 100; }));
    stop = true;
    noiseMaker.join();
    pass();
    EXPECT_EQ(collector->bytes, expected);
    EXPECT_TRUE(collector->errors.empty());
    EXPECT_TRUE(socket->IsConnected());
    EXPECT_FALSE(handler.ForeignDatagrams().empty()) << "what is not uTP3 goes to the owner";

    context->StopServiceThreads();
    // Waking comes between stop and join, so that a reader blocked on its socket can notice the
    // stop.
    handler.WakeReaders();
    context->JoinServiceThreads();
    context->RemoveSocket(socket.get());
    context->ForceDisconnectSockets();
    ::close(peer);
    ::close(noise);
}

}  // namespace
