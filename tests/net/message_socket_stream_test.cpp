// The message socket over real sockets: a pool running its own network
// thread, a message thread of the test's own, and a blocking peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "NetTestStream.h"
#include "settings/GlobalSettingsValues.h"
#include "net/SyncPacket.h"
#include "util/net/RatePool.h"

namespace {

// Listener calls arrive on the message thread; the test reads them here.
class StreamTestListener final : public SyncMessageSocket::Listener, public NetTestEventLog {
public:
    void OnSocketConnected(SyncMessageSocket*) override { Add("connected"); }
    void OnSocketPacket(SyncMessageSocket*, ByteVectorArenaAdapter&& payload) override {
        Add("packet " + std::string(payload.begin(), payload.end()));
    }
    void OnSocketClosed(SyncMessageSocket*, const DataPipeError& error) override {
        Add("closed " + std::to_string(error.code()));
    }
};

std::string StreamTestFrame(const std::string& payload) {
    const size_t n = payload.size();
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
}

class MessageSocketStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedMaxPacket_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 32;
    }
    void TearDown() override { g_coreSettings.max_packet_size = savedMaxPacket_; }

    // stream under socket; the chain is started on the network thread.
    SyncMessageSocket* Open(int fd, const Quota::Links& links = {}) {
        stream = new NetTestStreamPipe(&running.pool, fd, links);
        SyncMessageSocket* socket = new SyncMessageSocket(&running.pool, &listener, 30, &thread);
        socket->BindWithNextMT(stream);
        running.pool.QueueNT([socket] { socket->StackInitialized(); });
        return socket;
    }
    // The owner's release on the message thread; waits until both pipes are
    // gone (the stream closes on the network thread after the socket left).
    void Release(SyncMessageSocket* socket) {
        thread.Run([socket] { socket->DeletePipePtr(); });
        EXPECT_TRUE(NetTestWaitFor([this] { return thread.users.load() == 0; }));
        EXPECT_TRUE(NetTestWaitFor([this] { return running.pool.pipeCount() == 0; }));
    }
    void Send(SyncMessageSocket* socket, const std::string& payload) {
        thread.Run([&] {
            Memory::ArenaSpan span = socket->AllocPacketWithHeader(payload.size(), 4);
            std::memcpy(span.data, payload.data(), payload.size());
            socket->SendPacket(std::move(span));
        });
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;
    StreamTestListener listener;
    NetTestStreamPipe* stream = nullptr;

private:
    int32_t savedMaxPacket_ = 32;
};

TEST_F(MessageSocketStreamTest, FramesBothWaysOnLoopbackAndTheEndIsToldOnce) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
        const auto [mine, peer] = NetTestTcpPair(family);
        if (mine < 0) {
            ADD_FAILURE() << "no loopback pair for this family";
            continue;
        }
        StreamTestListener events;
        stream = new NetTestStreamPipe(&running.pool, mine);
        auto* socket = new SyncMessageSocket(&running.pool, &events, 30, &thread);
        socket->BindWithNextMT(stream);
        running.pool.QueueNT([socket] { socket->StackInitialized(); });

        const std::string both = StreamTestFrame("first") + StreamTestFrame("second") + StreamTestFrame("");
        ASSERT_TRUE(NetTestSendAll(peer, both.data(), both.size()));
        ASSERT_TRUE(NetTestWaitFor([&] { return events.Count() == 4; })) << ::testing::PrintToString(events.Events());

        Send(socket, "reply");
        Send(socket, "");
        char got[13];
        ASSERT_TRUE(NetTestRecvAll(peer, got, sizeof(got)));
        EXPECT_EQ(std::string(got, sizeof(got)), StreamTestFrame("reply") + StreamTestFrame(""));

        ::close(peer);
        ASSERT_TRUE(NetTestWaitFor([&] { return events.Count() == 5; }));
        thread.Settle();
        EXPECT_EQ(events.Events(), (std::vector<std::string>{"connected", "packet first", "packet second", "packet ",
                                                             "closed " + std::to_string(SE_CONNECTION_EOF)}));
        Release(socket);
        EXPECT_EQ(events.Count(), 5u);
    }
}

TEST_F(MessageSocketStreamTest, APeerThatStopsReadingEndsThePipeWithoutASignal) {
    // The default action of SIGPIPE ends the process: a send without
    // MSG_NOSIGNAL would kill the test.
    struct sigaction saved {};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &saved);

    const auto [mine, peer] = NetTestSocketPair();
    ASSERT_GE(mine, 0);
    SyncMessageSocket* socket = Open(mine);
    ASSERT_TRUE(NetTestWaitFor([&] { return listener.Count() == 1; }));
    ASSERT_EQ(::shutdown(peer, SHUT_RD), 0);
    const std::string payload(65536, 'w');
    for (int i = 0; i < 1000 && listener.Count() < 2; ++i) Send(socket, payload);
    ASSERT_TRUE(NetTestWaitFor([&] { return listener.Count() == 2; }));
    const std::string closed = listener.Events()[1];
    EXPECT_TRUE(closed == "closed " + std::to_string(SE_NET_TCP_ERROR) ||
                closed == "closed " + std::to_string(SE_CONNECTION_EOF))
        << closed;
    Release(socket);
    ::close(peer);
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(MessageSocketStreamTest, TheTicketsMeterWhatMovesAndTheTransferAdoptsThemOnce) {
    Quota::Pool upload;
    Quota::Pool download;
    const Quota::Links links{&upload, &download};
    const auto [mine, peer] = NetTestSocketPair();
    ASSERT_GE(mine, 0);
    SyncMessageSocket* socket = Open(mine, links);
    ASSERT_TRUE(NetTestWaitFor([&] { return listener.Count() == 1; }));
    Quota::Ticket* up = stream->tickets().first;
    Quota::Ticket* down = stream->tickets().second;
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    EXPECT_TRUE(stream->IsRateLimited());

    // Upload: 1,000 bytes allowed of a 5,004-byte message; the rest after a refill.
    up->base.store(1000);
    Send(socket, std::string(5000, 's'));
    std::string got(1000, '\0');
    ASSERT_TRUE(NetTestRecvAll(peer, got.data(), got.size()));
    ASSERT_TRUE(NetTestWaitFor([&] { return up->total.load() == 1000; }));
    EXPECT_EQ(up->Available(), 0u);
    up->base.store(10000);
    got.assign(4004, '\0');
    ASSERT_TRUE(NetTestRecvAll(peer, got.data(), got.size()));
    EXPECT_EQ(got, std::string(4004, 's'));
    ASSERT_TRUE(NetTestWaitFor([&] { return up->total.load() == 5004; }));

    // Download: nothing is read without an allowance.
    const std::string frame = StreamTestFrame("metered");
    ASSERT_TRUE(NetTestSendAll(peer, frame.data(), frame.size()));
    running.Run([] {});
    EXPECT_EQ(down->total.load(), 0u);
    EXPECT_EQ(listener.Count(), 1u);
    // A refill reaches the paused reader through the 50 ms flush of limited sockets.
    down->base.store(frame.size());
    ASSERT_TRUE(NetTestWaitFor([&] { return listener.Count() == 2; }));
    EXPECT_EQ(down->total.load(), frame.size());

    // The adopting transfer files both tickets the first time only.
    int owner = 0;
    auto* transfer = reinterpret_cast<Quota::Transfer*>(&owner);
    upload.RegisterOwner(transfer);
    download.RegisterOwner(transfer);
    running.Run([&] {
        socket->GetTerminalPipe()->AccountTraffic(transfer, 1);
        socket->GetTerminalPipe()->AccountTraffic(nullptr, 0);
    });
    EXPECT_EQ(stream->tickets().accounted, 1);
    Release(socket);
    ::close(peer);
    upload.UnregisterOwner(transfer);
    download.UnregisterOwner(transfer);
}

}  // namespace
