// Two uTP3 contexts on 127.0.0.1 carry streams between them through their
// real threads and real loopback UDP sockets: whole streams each way, the
// same under injected loss and reordering, the forced disconnect at
// shutdown, and what the receive path makes of datagrams that belong to no
// connection.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/Utp3StreamPair.h"
#include "support/Deadline.h"

namespace {

using Utp3Test::MonotonicMicros;
using Utp3Test::StreamPair;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow the engine several times over: they look for races,
// not for volume.
constexpr uint64_t kU3eStreamBytes = uint64_t(16) << 20;
#else
constexpr uint64_t kU3eStreamBytes = uint64_t(256) << 20;
#endif
// A loaded machine slows the streams; a stalled engine stops them: the run
// fails when neither end received a byte for this long.
constexpr int64_t kU3eStallUs = 20 * 1000000LL;
// Bounds a run that trickles on, within the test's time-out so that the
// failure still shows the engines' status.
constexpr int64_t kU3eRunBoundUs = 240 * 1000000LL;

// Sum of the numbers after every `key` in `text`.
uint64_t U3eSumOf(const std::string& text, const std::string& key)
{
    uint64_t sum = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        sum += std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    return sum;
}

// What the status texts read while the streams ran tell: each read clears
// the counters, so the sums cover the whole run.
struct U3eRunStatus {
    uint64_t resent = 0;  // " tr1=": packets sent a second time
    std::string recent;   // the latest texts, for a failure message
};

// Both ends send their whole stream at once; once each has all of the
// other's, the client closes and the server sees the end of the stream.
U3eRunStatus U3eRunStreams(StreamPair& pair, uint64_t bytes)
{
    U3eRunStatus status;
    std::vector<std::string> latest;
    auto read = [&] {
        const std::string text = pair.client.StatusText() + "\n" + pair.server.StatusText() + "\n";
        status.resent += U3eSumOf(text, " tr1=");
        latest.push_back(text);
        if (latest.size() > 20) latest.erase(latest.begin());
    };
    auto recent = [&] {
        std::string text;
        for (const std::string& t : latest) text += t;
        return text;
    };
    const int64_t start = MonotonicMicros();
    int64_t lastMove = start;
    uint64_t lastSeen = 0;
    pair.server.Call([&] { pair.serverEnd->StartSending(); });
    pair.client.Call([&] { pair.clientEnd->StartSending(); });
    for (;;) {
        const uint64_t server = pair.serverEnd->receivedBytes.load();
        const uint64_t client = pair.clientEnd->receivedBytes.load();
        if (server >= bytes && client >= bytes) break;
        const int64_t now = MonotonicMicros();
        if (server + client != lastSeen) {
            lastSeen = server + client;
            lastMove = now;
        }
        if (now - lastMove > kU3eStallUs || now - start > kU3eRunBoundUs) {
            ADD_FAILURE() << (now - lastMove > kU3eStallUs ? "streams stalled" : "streams too slow")
                          << ": server got " << server << ", client got " << client << " of " << bytes
                          << " after " << (now - start) / 1000 << " ms\n"
                          << recent();
            status.recent = recent();
            return status;
        }
        read();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pair.client.Call([&] { pair.clientEnd->socket->Close(); });
    EXPECT_TRUE(Utp3Test::WaitFor([&] { return pair.serverEnd->closed.load(); },
                                  int(std::chrono::milliseconds(kDeadline).count())))
        << "the server never saw the end of the stream";
    read();
    status.recent = recent();
    return status;
}

TEST(Utp3EngineStream, WholeStreamsEachWay)
{
    StreamPair pair(kU3eStreamBytes, kU3eStreamBytes);
    ASSERT_TRUE(pair.Connected());
    U3eRunStreams(pair, kU3eStreamBytes);
    EXPECT_EQ(pair.serverEnd->receivedBytes.load(), kU3eStreamBytes);
    EXPECT_EQ(pair.clientEnd->receivedBytes.load(), kU3eStreamBytes);
    pair.client.Shutdown();
    pair.server.Shutdown();
    EXPECT_EQ(pair.serverEnd->ReceivedDigest(), pair.clientEnd->SentDigest());
    EXPECT_EQ(pair.clientEnd->ReceivedDigest(), pair.serverEnd->SentDigest());
    EXPECT_EQ(pair.serverEnd->errorCode.load(), 0);
    EXPECT_EQ(pair.clientEnd->errorCode.load(), 0);
}

TEST(Utp3EngineStream, LossAndReorderStillDeliverTheSameBytes)
{
    StreamPair pair(kU3eStreamBytes, kU3eStreamBytes);
    ASSERT_TRUE(pair.Connected());
    // One in a hundred datagrams dropped, one in a hundred swapped with the next.
    pair.server.handler.InjectFaults(10000, 10000);
    pair.client.handler.InjectFaults(10000, 10000);
    const U3eRunStatus status = U3eRunStreams(pair, kU3eStreamBytes);
    pair.client.Shutdown();
    pair.server.Shutdown();
    EXPECT_GT(pair.server.handler.dropped.load() + pair.client.handler.dropped.load(), 0u);
    EXPECT_GT(pair.server.handler.reordered.load() + pair.client.handler.reordered.load(), 0u);
    EXPECT_GT(status.resent, 0u) << status.recent;
    EXPECT_EQ(pair.serverEnd->ReceivedDigest(), pair.clientEnd->SentDigest());
    EXPECT_EQ(pair.clientEnd->ReceivedDigest(), pair.serverEnd->SentDigest());
}

// The packets in flight lost with nothing after them: no acknowledgement
// will come, so only the time-out sends them again, and that must wake the
// dispatch thread, which sleeps while it has nothing to send.
TEST(Utp3EngineStream, LostTailIsSentAgainAfterTheTimeout)
{
    constexpr uint64_t kTail = 64 * 1024;
    StreamPair pair(0, kTail);
    ASSERT_TRUE(pair.Connected());
    pair.client.handler.InjectFaults(1000000, 0);
    pair.client.Call([&] { pair.clientEnd->StartSending(); });
    // What the window let out is lost and no acknowledgement comes: the
    // time-out must send it again (a second or further send), still into
    // the void.
    std::string status;
    EXPECT_TRUE(Utp3Test::WaitFor(
        [&] {
            status += pair.client.StatusText();
            return U3eSumOf(status, " tr1=") + U3eSumOf(status, " other=") > 0;
        },
        20000))
        << status;
    pair.client.handler.InjectFaults(0, 0);
    EXPECT_TRUE(Utp3Test::WaitFor([&] { return pair.serverEnd->receivedBytes.load() == kTail; }, 30000))
        << "server got " << pair.serverEnd->receivedBytes.load();
    pair.client.Shutdown();
    pair.server.Shutdown();
    EXPECT_EQ(pair.serverEnd->ReceivedDigest(), pair.clientEnd->SentDigest());
}

// A shutdown that finds a connection still listed forces it down: its owner
// hears 103 and takes it off the list.
TEST(Utp3EngineStream, ForcedDisconnectReports103)
{
    StreamPair pair(0, 0);
    ASSERT_TRUE(pair.Connected());
    pair.client.Shutdown(false);
    EXPECT_EQ(pair.clientEnd->errorCode.load(), Utp3::kErrorContextRemoved);
    pair.server.Shutdown();
}

// A datagram too short to be uTP3 counts as unknown, even when its first
// byte says data.
TEST(Utp3EngineStream, ShortDatagramCountsAsUnknown)
{
    StreamPair pair(uint64_t(1) << 20, 0);
    ASSERT_TRUE(pair.Connected());
    pair.server.StatusText();  // clears the counters
    uint16_t port = 0;
    const int fd = Utp3Test::MakeLoopbackUdp(&port);
    uint8_t shortOne[15] = {191};
    ASSERT_TRUE(Utp3Test::SendDatagram(fd, pair.server.handler.port(0), shortOne, sizeof shortOne));
    ASSERT_TRUE(Utp3Test::WaitFor([&] { return pair.server.handler.ForeignDatagrams().size() == 1; }));
    // Traffic makes the connection write a status line, which carries the counters.
    pair.server.Call([&] { pair.serverEnd->StartSending(); });
    std::string status;
    ASSERT_TRUE(Utp3Test::WaitFor([&] {
        status = pair.server.StatusText();
        return !status.empty();
    }));
    EXPECT_EQ(U3eSumOf(status, " unknown="), 1u) << status;
    close(fd);
}

// A data packet of no connection reaches the listener, which answers with a
// reset once per source in a row.
TEST(Utp3EngineStream, StrayDataIsResetOncePerSource)
{
    StreamPair pair(0, 0);
    // The receive path runs while a connection is listed.
    ASSERT_TRUE(pair.Connected());
    uint16_t portA = 0, portB = 0;
    const int a = Utp3Test::MakeLoopbackUdp(&portA);
    const int b = Utp3Test::MakeLoopbackUdp(&portB);
    Utp3::PacketHeader h;
    h.type = uint8_t(Utp3::PktType::Data);
    h.connectionId = 0x4242;
    h.sequence = 7;
    h.fieldC = 4;
    uint8_t stray[Utp3::kHeaderSize + 4] = {};
    h.Write(stray);
    auto resetsAt = [](int fd) {
        int resets = 0;
        uint8_t buf[64];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            if (n == ssize_t(Utp3::kHeaderSize) && buf[0] == uint8_t(Utp3::PktType::Reset)) ++resets;
        return resets;
    };
    auto waitReset = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, int(std::chrono::milliseconds(kDeadline).count())) == 1;
    };
    const uint16_t to = pair.server.handler.port(0);
    ASSERT_TRUE(Utp3Test::SendDatagram(a, to, stray, sizeof stray));
    ASSERT_TRUE(waitReset(a));
    EXPECT_EQ(resetsAt(a), 1);
    ASSERT_TRUE(Utp3Test::SendDatagram(a, to, stray, sizeof stray));
    // Another source's stray goes the same way after it: once its reset is
    // back, the second stray from the first source has been handled.
    ASSERT_TRUE(Utp3Test::SendDatagram(b, to, stray, sizeof stray));
    ASSERT_TRUE(waitReset(b));
    EXPECT_EQ(resetsAt(b), 1);
    EXPECT_EQ(resetsAt(a), 0);
    close(a);
    close(b);
}

}  // namespace
