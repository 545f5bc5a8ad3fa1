// The speed-test stream over a real loopback TCP connection (a pool running
// its own network thread, a message thread of the test's own, a blocking
// peer), and the encryption benchmark.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "NetTestStream.h"
#include "events/PeerID.h"
#include "fs/SyncTypes.h"
#include "net/SpeedTestBenchmark.h"
#include "net/SpeedTestSocket.h"

namespace {

class SpeedStreamRecorder final : public SpeedTestSocket::Listener, public NetTestEventLog {
public:
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError& error) override {
        std::string line = "state " + std::to_string(int(state));
        if (!error.empty()) line += " " + SyncErrorName(error.code()) + " " + error.ToString();
        Add(std::move(line));
    }
    void OnData(DataPipe*, NetSpeedTestNS::IncomingPacket&& packet) override {
        Add(std::to_string(packet.type) + " " + std::to_string(packet.sequence));
    }
};

class SpeedSentCounter final : public PacketSentListener {
public:
    void OnPacketSentNT(uint64_t bytes) override { sent += bytes; }
    std::atomic<uint64_t> sent{0};
};

std::string SpeedPacket(uint8_t type, uint32_t sequence, uint64_t size) {
    std::string bytes{char(type), char(sequence >> 24), char(sequence >> 16), char(sequence >> 8), char(sequence)};
    if (size > bytes.size()) bytes.resize(size, '\x5a');
    return bytes;
}

class SpeedTestStreamTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (SpeedTestSocket* socket : sockets_) thread.Run([socket] { socket->DeletePipePtr(); });
        EXPECT_TRUE(NetTestWaitFor([this] { return running.pool.pipeCount() == 0; }));
        for (int fd : peers_) ::close(fd);
    }

    // A socket of packetSize over one end of a loopback pair; the test
    // holds the other end (peer).
    SpeedTestSocket* Open(SpeedTestSocket::Listener* listener, uint64_t packetSize, int* peer) {
        const auto [mine, theirs] = NetTestTcpPair();
        EXPECT_GE(mine, 0);
        mine_ = mine;
        *peer = theirs;
        peers_.push_back(theirs);
        auto* stream = new NetTestStreamPipe(&running.pool, mine);
        auto* socket = new SpeedTestSocket(&running.pool, listener, packetSize, &thread);
        socket->BindWithNextMT(stream);
        running.pool.QueueNT([socket] { socket->StackInitialized(); });
        sockets_.push_back(socket);
        return socket;
    }
    // Sends bytes in pieces of `piece`, each only once the pipe has read
    // everything before it: every piece is a read of its own.
    void SendInPieces(int peer, const std::string& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            ASSERT_TRUE(NetTestSendAll(peer, bytes.data() + at, n));
            ASSERT_TRUE(NetTestWaitFor([this] {
                int unread = 0;
                return ::ioctl(mine_, FIONREAD, &unread) == 0 && unread == 0;
            }));
        }
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;

private:
    int mine_ = -1;
    std::vector<int> peers_;
    std::vector<SpeedTestSocket*> sockets_;
};

TEST_F(SpeedTestStreamTest, PacketsAreCutAtTheConfiguredSizeWhateverReadsTheyArriveIn) {
    struct Row {
        uint64_t packetSize;
        size_t piece;
    };
    // The smallest packet (header alone) and a larger one; pieces that never
    // line up with a packet, and the whole stream in one send.
    const std::vector<Row> rows = {{5, 3}, {5, 1 << 20}, {1000, 7}, {1000, 333}, {1000, 1 << 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE("packet " + std::to_string(row.packetSize) + ", pieces of " + std::to_string(row.piece));
        SpeedStreamRecorder recorder;
        int peer = -1;
        Open(&recorder, row.packetSize, &peer);
        ASSERT_TRUE(NetTestWaitFor([&] { return recorder.Count() == 1; }));
        // Acknowledgements between data packets keep the stream's order.
        const std::string stream = SpeedPacket(0, 1, row.packetSize) + SpeedPacket(1, 7, 5) +
                                   SpeedPacket(1, 0xFFFFFFFEu, 5) + SpeedPacket(0, 0x01020304, row.packetSize);
        SendInPieces(peer, stream, row.piece);
        ASSERT_TRUE(NetTestWaitFor([&] { return recorder.Count() == 5; }));
        thread.Settle();
        EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"state 1", "0 1", "1 7", "1 4294967294", "0 16909060"}));
    }
}

TEST_F(SpeedTestStreamTest, AnUnknownPacketTypeFailsTheStreamAndNothingAfterItIsDelivered) {
    SpeedStreamRecorder recorder;
    int peer = -1;
    Open(&recorder, 16, &peer);
    const std::string stream = SpeedPacket(1, 3, 5) + SpeedPacket(2, 4, 5) + SpeedPacket(1, 5, 5);
    ASSERT_TRUE(NetTestSendAll(peer, stream.data(), stream.size()));
    ASSERT_TRUE(NetTestWaitFor([&] { return recorder.Count() >= 3; }));
    thread.Settle();
    const std::vector<std::string> events = recorder.Events();
    ASSERT_EQ(events.size(), 3u) << testing::PrintToString(events);
    EXPECT_EQ(events[1], "1 3");
    EXPECT_EQ(events[2].rfind("state 3 SE_NET_STREAM_ERROR", 0), 0u) << events[2];
    EXPECT_NE(events[2].find("invalid packet type"), std::string::npos) << events[2];
}

TEST_F(SpeedTestStreamTest, WhatArrivesBeforeTheListenerWaitsForItInOrder) {
    int peer = -1;
    SpeedTestSocket* socket = Open(nullptr, 8, &peer);
    const std::string stream = SpeedPacket(0, 9, 8) + SpeedPacket(1, 2, 5);
    SendInPieces(peer, stream, stream.size());
    // The packets were cut on the network thread; nobody took them yet.
    running.Run([] {});
    thread.Settle();
    SpeedStreamRecorder recorder;
    thread.Run([&] { socket->SetListenerMT(&recorder); });
    ASSERT_TRUE(NetTestWaitFor([&] { return recorder.Count() == 3; }));
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"state 1", "0 9", "1 2"}));
}

TEST_F(SpeedTestStreamTest, AcknowledgementsAndDataPacketsLeaveInTheWireFormat) {
    SpeedStreamRecorder recorder;
    int peer = -1;
    constexpr uint64_t kSize = 4099;  // not a multiple of the filler's words
    SpeedTestSocket* socket = Open(&recorder, kSize, &peer);
    ASSERT_TRUE(NetTestWaitFor([&] { return recorder.Count() == 1; }));
    auto sent = std::make_shared<SpeedSentCounter>();
    uint64_t random = 0x9E3779B97F4A7C15ull;
    thread.Run([&] {
        socket->SendAck(0xA1B2C3D4u);
        socket->QueueWrite(SpeedTestSocket::BuildDataPacket(5, kSize, &random, sent));
        socket->QueueWrite(SpeedTestSocket::BuildDataPacket(6, kSize, &random, sent));
    });
    std::string got(5 + 2 * kSize, '\0');
    ASSERT_TRUE(NetTestRecvAll(peer, got.data(), got.size()));
    EXPECT_EQ(got.substr(0, 5), SpeedPacket(1, 0xA1B2C3D4u, 5));
    const std::string first = got.substr(5, kSize);
    const std::string second = got.substr(5 + kSize, kSize);
    EXPECT_EQ(first.substr(0, 5), SpeedPacket(0, 5, 5));
    EXPECT_EQ(second.substr(0, 5), SpeedPacket(0, 6, 5));
    // Random filler: no byte value fills a packet, and two packets differ,
    // so a compressing tunnel has nothing to shrink.
    const std::set<char> values(first.begin() + 5, first.end());
    EXPECT_GT(values.size(), 200u);
    EXPECT_NE(first.substr(5), second.substr(5));
    // Each buffer reports its size once written.
    ASSERT_TRUE(NetTestWaitFor([&] { return sent->sent.load() == 2 * kSize; }));
}

TEST(SpeedTestPacketSize, OnlySizesThatHoldTheHeaderAreValid) {
    for (uint64_t size : {0ull, 1ull, 4ull}) EXPECT_FALSE(NetSpeedTestNS::IsValidPacketSize(size)) << size;
    for (uint64_t size : {5ull, 6ull, 1048576ull}) EXPECT_TRUE(NetSpeedTestNS::IsValidPacketSize(size)) << size;
    uint64_t random = 1;
    EXPECT_TRUE(SpeedTestSocket::BuildDataPacket(0, 4, &random, nullptr).empty());
}

TEST(SpeedTestBenchmarkRun, ARunThatEndsByTimePublishesItsSpeedOnce) {
    PeerID own;
    own.bytes[19] = 1;
    SpeedTestBenchmark benchmark;
    ASSERT_TRUE(benchmark.Start(own));
    uint64_t speed = 0;
    ASSERT_TRUE(NetTestWaitFor([&] { return benchmark.TakeResult(&speed); }));
    EXPECT_GT(speed, 0u);
    EXPECT_FALSE(benchmark.TakeResult(&speed));
    benchmark.Stop();
    EXPECT_FALSE(benchmark.Running());
}

TEST(SpeedTestBenchmarkRun, AStoppedRunPublishesNothing) {
    PeerID own;
    own.bytes[19] = 2;
    SpeedTestBenchmark benchmark;
    ASSERT_TRUE(benchmark.Start(own));
    // Well inside the handshake or the one-second loop.
    benchmark.Stop();
    EXPECT_FALSE(benchmark.Running());
    uint64_t speed = 0;
    EXPECT_FALSE(benchmark.TakeResult(&speed));
}

}  // namespace
