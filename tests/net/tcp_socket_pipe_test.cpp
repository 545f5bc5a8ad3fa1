#include "net/TcpSocketPipe.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TcpTestPipes.h"
#include "fs/LineCapture.h"
#include "net/BindState.h"
#include "net/DataPipeInfo.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/RecentListenPorts.h"
#include "net/TCPSocketManager.h"
#include "net/TcpListenConnections.h"
#include "net/util/DnsResolver.h"
#include "support/TestFiles.h"
#include "util/time/CoreClock.h"
#include "net/QuietCoreLink.h"

namespace {

const SockAddr kTcpLoopback4 = SockAddr::FromIPv4(0x7F000001, 0);
const SockAddr kTcpLoopback6 = SockAddr::Parse("::1");

SockAddr TcpTestWithPort(SockAddr address, uint16_t port) {
    address.port = port;
    return address;
}

// Writes count bytes of the pattern from stream position start through the
// chain in pieces.
void TcpTestSend(ConnectionPool& pool, DataPipe& top, uint64_t start, uint64_t count, uint64_t piece) {
    for (uint64_t at = 0; at < count; at += piece) {
        const uint64_t size = std::min(piece, count - at);
        top.QueueWrite(TcpTestPatternBuffer(pool, start + at, size));
    }
}

// A server pool and a client pool, each with its network thread.
class TcpPipeTest : public ::testing::TestWithParam<SockAddr> {
protected:
    void SetUp() override {
        server.StartThreads();
        client.StartThreads();
    }
    void TearDown() override {
        // Pipes first; the pools then stop with nothing left.
        listener.reset();
        out.reset();
        for (int i = 0; i < 6000 && (server.pipeCount() != 0 || client.pipeCount() != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server.Stop();
        client.Stop();
    }
    // A listener on the family's loopback and a connection to it, both connected.
    std::shared_ptr<TcpTestReader> Connect() {
        listener = TcpTestListen(server, GetParam());
        EXPECT_LE(listener->state(), DataPipe::kEstablished);
        out = TcpTestConnect(client, TcpTestWithPort(GetParam(), listener->GetBoundAddress().port));
        EXPECT_TRUE(out->WaitForState(DataPipe::kConnected));
        auto in = std::static_pointer_cast<TcpTestReader>(listener->Accepted(0));
        EXPECT_NE(in, nullptr);
        return in;
    }

    TCPSocketManager server{1};
    TCPSocketManager client{2};
    std::shared_ptr<TcpTestListener> listener;
    std::shared_ptr<TcpTestReader> out;
};

INSTANTIATE_TEST_SUITE_P(Loopback, TcpPipeTest, ::testing::Values(kTcpLoopback4, kTcpLoopback6),
                         [](const auto& info) { return info.param.IsIPv4() ? "IPv4" : "IPv6"; });

TEST_P(TcpPipeTest, TransfersArriveCompleteAndInOrderBothWays) {
    std::shared_ptr<TcpTestReader> in = Connect();
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(in->WaitForState(DataPipe::kConnected));
    uint64_t total = 0;
    // 1 MiB, then a gibibyte (sanitizer builds, several times slower, send less).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint64_t kLarge = uint64_t{64} << 20;
#else
    constexpr uint64_t kLarge = uint64_t{1} << 30;
#endif
    for (const uint64_t size : {uint64_t{1} << 20, kLarge}) {
        // Both ways at once; the pattern runs on from where the last transfer ended.
        std::thread back([&] { TcpTestSend(server, *in, total, size, 1 << 20); });
        TcpTestSend(client, *out, total, size, 65536);
        back.join();
        total += size;
        ASSERT_TRUE(in->WaitForBytes(total));
        ASSERT_TRUE(out->WaitForBytes(total));
    }
    EXPECT_EQ(in->received(), total);
    EXPECT_EQ(in->mismatches(), 0u);
    EXPECT_EQ(out->received(), total);
    EXPECT_EQ(out->mismatches(), 0u);
}

TEST_P(TcpPipeTest, EndOfStreamIsReportedOnce) {
    std::shared_ptr<TcpTestReader> in = Connect();
    ASSERT_NE(in, nullptr);
    out.reset();
    ASSERT_TRUE(in->WaitForState(DataPipe::kError));
    // Whatever the poll still reports for the dead socket raises nothing more.
    TcpTestRunOn(server, [] {});
    TcpTestRunOn(server, [] {});
    int eofs = 0;
    for (const auto& [state, code] : in->states()) {
        if (state == DataPipe::kError) {
            EXPECT_EQ(code, SE_CONNECTION_EOF);
            ++eofs;
        }
    }
    EXPECT_EQ(eofs, 1);
}

TEST_P(TcpPipeTest, LargeWriteFlushesAtOnceSmallOneSchedulesOneFlush) {
    std::shared_ptr<TcpTestReader> in = Connect();
    ASSERT_NE(in, nullptr);
    TcpSocketPipe* pipe = out->socketPipe();
    struct Seen {
        bool largeWentWhole;
        int64_t sentAfterLarge;
        uint64_t flushesAfterLarge;
        int64_t sentAfterSmall;
        uint64_t flushesAfterSmall;
        uint64_t flushesAfterSecondSmall;
    };
    const std::vector<uint8_t> large(131073, 7);
    const std::vector<uint8_t> small(100, 7);
    const Seen seen = TcpTestRunOn(client, [&] {
        Seen s{};
        pipe->Write(large);
        s.sentAfterLarge = pipe->SentTotal();
        s.largeWentWhole = !pipe->HasPendingWriteData();
        s.flushesAfterLarge = pipe->flushRegistrations();
        pipe->Write(small);
        s.sentAfterSmall = pipe->SentTotal();
        s.flushesAfterSmall = pipe->flushRegistrations();
        pipe->Write(small);
        s.flushesAfterSecondSmall = pipe->flushRegistrations();
        return s;
    });
    EXPECT_GT(seen.sentAfterLarge, 0);
    // A part the socket could not take waits for the loop's flush.
    EXPECT_EQ(seen.flushesAfterLarge, seen.largeWentWhole ? 0u : 1u);
    // The small writes wait for the loop's flush, and ask for it once.
    EXPECT_EQ(seen.sentAfterSmall, seen.sentAfterLarge);
    EXPECT_EQ(seen.flushesAfterSmall, 1u);
    EXPECT_EQ(seen.flushesAfterSecondSmall, seen.flushesAfterSmall);
    ASSERT_TRUE(in->WaitForBytes(131073 + 200));
}

TEST_P(TcpPipeTest, PeerClosingMidTransferIsAnErrorOnThePipeNotASignal) {
    // The default action of SIGPIPE would end the test process.
    struct sigaction previous {};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &previous);

    // A raw peer that accepts and then resets the connection.
    const int peer = ::socket(GetParam().IsIPv4() ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    ASSERT_NE(peer, -1);
    sockaddr_storage native{};
    const socklen_t length = GetParam().ToNative(&native);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&native), length), 0);
    ASSERT_EQ(::listen(peer, 1), 0);
    socklen_t nativeLength = sizeof(native);
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&native), &nativeLength), 0);
    const SockAddr bound = SockAddr::FromNative(reinterpret_cast<sockaddr*>(&native));

    out = TcpTestConnect(client, bound);
    const int accepted = ::accept(peer, nullptr, nullptr);
    ASSERT_NE(accepted, -1);
    ASSERT_TRUE(out->WaitForState(DataPipe::kConnected));
    TcpTestSend(client, *out, 0, 4 << 20, 1 << 20);
    const linger reset{1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(accepted);
    ::close(peer);
    // Keep writing until the pipe reports the dead peer. The reader records a
    // state just after the pipe holds it, so the wait is for the record:
    // state() may already show the error while its record is still to come.
    std::pair<DataPipe::State, SYNC_ERROR> failed{DataPipe::kInitial, SE_NO_ERROR};
    for (int round = 0; round < 600 && failed.first < DataPipe::kError; ++round) {
        if (out->state() <= DataPipe::kEstablished) TcpTestSend(client, *out, 0, 1 << 20, 1 << 20);
        failed = out->WaitForStateFrom(DataPipe::kError);
    }
    ASSERT_EQ(failed.first, DataPipe::kError);
    EXPECT_TRUE(failed.second == SE_NET_TCP_ERROR || failed.second == SE_CONNECTION_EOF) << failed.second;
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(TcpSocketManagerTest, ThreadsAreNamedByIndex) {
    struct Row {
        uint16_t index;
        const char* name;
    };
    for (const Row& row : {Row{0, "tcp"}, Row{7, "tcp7"}}) {
        TCPSocketManager pool(row.index);
        pool.StartThreads();
        const std::string name = TcpTestRunOn(pool, [] {
            char text[16] = {};
            pthread_getname_np(pthread_self(), text, sizeof text);
            return std::string(text);
        });
        EXPECT_EQ(name, row.name);
        pool.Stop();
    }
    // The text of an index is made once and kept.
    EXPECT_EQ(TCPSocketManager::ThreadNameFor(7), "tcp7");
    EXPECT_EQ(TCPSocketManager::ThreadNameFor(7), TCPSocketManager::ThreadNameFor(7));
}

TEST(TcpSocketManagerTest, ARateLimitedSocketMakesThePoolWaitTenMilliseconds) {
    TCPSocketManager server(3);
    TCPSocketManager client(4);
    server.StartThreads();
    client.StartThreads();
    {
        std::shared_ptr<TcpTestListener> listener = TcpTestListen(server, kTcpLoopback4);
        EXPECT_EQ(TcpTestRunOn(client, [&] { return client.NextWaitMillis(); }), 1000);
        Quota::Pool upload;
        Quota::Pool download;
        std::shared_ptr<TcpTestReader> out = TcpTestConnect(
            client, TcpTestWithPort(kTcpLoopback4, listener->GetBoundAddress().port), Quota::Links{&upload, &download},
            false);
        ASSERT_TRUE(out->WaitForState(DataPipe::kConnected));
        EXPECT_EQ(TcpTestRunOn(client, [&] { return client.NextWaitMillis(); }), 10);
        out.reset();
        int wait = 0;
        for (int i = 0; i < 6000 && (wait = TcpTestRunOn(client, [&] { return client.NextWaitMillis(); })) != 1000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(wait, 1000);
        while (client.pipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (server.pipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.Stop();
    client.Stop();
}

TEST(TcpRateLimitTest, AnUploadLimitHoldsOverTenSecondsOfQuotaTicks) {
    // The quota thread's 50 ms refills, driven here on a counted clock: the
    // bytes the pipe sends over 200 refills are ten seconds' worth.
    constexpr uint64_t kLimit = 1 << 20;
    constexpr uint64_t kUnlimited = Net::Globals::kNoLimit;
    constexpr int64_t kTickNanos = 50000000;
    constexpr int kTicks = 200;
    TCPSocketManager server(8);
    TCPSocketManager client(9);
    server.StartThreads();
    client.StartThreads();
    Quota::Pool upload;
    Quota::Pool download;
    upload.SetLimitedClasses(true, true);
    {
        std::shared_ptr<TcpTestListener> listener = TcpTestListen(server, kTcpLoopback4);
        std::shared_ptr<TcpTestReader> out = TcpTestConnect(
            client, TcpTestWithPort(kTcpLoopback4, listener->GetBoundAddress().port), Quota::Links{&upload, &download},
            false);
        ASSERT_TRUE(out->WaitForState(DataPipe::kConnected));
        TcpSocketPipe* pipe = out->socketPipe();
        const Quota::Ticket* ticket = pipe->tickets().first;
        ASSERT_NE(ticket, nullptr);
        // More than ten seconds can carry.
        TcpTestSend(client, *out, 0, 16 * kLimit, 65536);
        int64_t now = 1000000000;
        for (int tick = 0; tick < kTicks; ++tick) {
            now += kTickNanos;
            upload.TickPrecise(kUnlimited, kLimit, now);
            download.TickPrecise(kUnlimited, kUnlimited, now);
            // The pool's 50 ms step flushes rate-limited sockets; this waits
            // (boundedly) until the allowance of the interval is spent.
            for (int i = 0; i < 20000 && ticket->Available() != 0; ++i) {
                client.QueueNT([pipe] { pipe->FlushPendingWrites(); });
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        const int64_t sent = TcpTestRunOn(client, [pipe] { return pipe->SentTotal(); });
        const double seconds = kTicks * kTickNanos / 1e9;
        EXPECT_GE(sent, static_cast<int64_t>(kLimit * seconds * 0.9));
        EXPECT_LE(sent, static_cast<int64_t>(kLimit * seconds * 1.1));
        auto in = std::static_pointer_cast<TcpTestReader>(listener->Accepted(0));
        ASSERT_TRUE(in->WaitForBytes(static_cast<uint64_t>(sent)));
        EXPECT_EQ(in->mismatches(), 0u);
        out.reset();
        listener->DropAccepted();
    }
    while (server.pipeCount() != 0 || client.pipeCount() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.Stop();
    client.Stop();

    // The limit in force is what the globals report.
    Net::Globals& globals = Net::GetGlobals();
    globals.SetLimits(static_cast<int64_t>(kLimit), true, Net::Globals::kNoLimit, false, 0);
    globals.RefillPools(false);
    EXPECT_EQ(globals.GetUploadRateKiB(), static_cast<int32_t>(kLimit >> 10));
    globals.SetLimits(Net::Globals::kNoLimit, false, Net::Globals::kNoLimit, false, 0);
    globals.RefillPools(false);
    EXPECT_EQ(globals.GetUploadRateKiB(), -1);
}

// Loopback is a local peer (ticket class 1): a download limit slows such a
// connection's reads only when local peers are limited too. The quota
// thread's refills run here on a counted clock.
TEST(TcpRateLimitTest, ALocalConnectionsReadsFollowTheDownloadLimitOnlyWhenLocalPeersAreLimited) {
    constexpr uint64_t kLimit = 1 << 20;
    constexpr uint64_t kUnlimited = Net::Globals::kNoLimit;
    constexpr int64_t kTickNanos = 50000000;
    constexpr int kTicks = 60;
    constexpr uint64_t kSent = 8 * kLimit;
    for (const bool localLimited : {true, false}) {
        SCOPED_TRACE(localLimited ? "local peers limited" : "local peers spared");
        TCPSocketManager server(10);
        TCPSocketManager client(11);
        server.StartThreads();
        client.StartThreads();
        Quota::Pool upload;
        Quota::Pool download;
        download.SetLimitedClasses(true, localLimited);
        {
            std::shared_ptr<TcpTestListener> listener = TcpTestListen(server, kTcpLoopback4);
            std::shared_ptr<TcpTestReader> out = TcpTestConnect(
                client, TcpTestWithPort(kTcpLoopback4, listener->GetBoundAddress().port),
                Quota::Links{&upload, &download}, false);
            ASSERT_TRUE(out->WaitForState(DataPipe::kConnected));
            TcpSocketPipe* pipe = out->socketPipe();
            const Quota::Ticket* ticket = pipe->tickets().second;
            ASSERT_NE(ticket, nullptr);
            EXPECT_EQ(ticket->priority.load(), 1);
            auto in = std::static_pointer_cast<TcpTestReader>(listener->Accepted(0));
            ASSERT_NE(in, nullptr);
            TcpTestSend(server, *in, 0, kSent, 65536);
            int64_t now = 1000000000;
            for (int tick = 0; tick < kTicks; ++tick) {
                now += kTickNanos;
                download.TickPrecise(kUnlimited, kLimit, now);
                upload.TickPrecise(kUnlimited, kUnlimited, now);
                if (!localLimited) break;
                // The pool's 50 ms step resumes paused reads; this waits
                // (boundedly) until the allowance of the interval is spent.
                for (int i = 0; i < 20000 && ticket->Available() != 0; ++i) {
                    client.QueueNT([pipe] { pipe->FlushPendingWrites(); });
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            if (localLimited) {
                // The first refill covers 10 ms, each further one 50 ms.
                const double seconds = 0.01 + (kTicks - 1) * kTickNanos / 1e9;
                const int64_t received = TcpTestRunOn(client, [pipe] { return pipe->ReceivedTotal(); });
                EXPECT_GE(received, static_cast<int64_t>(kLimit * seconds * 0.9));
                EXPECT_LE(received, static_cast<int64_t>(kLimit * seconds * 1.1));
            } else {
                // One refill's allowance of the hard limit covers it all.
                EXPECT_TRUE(out->WaitForBytes(kSent));
            }
            EXPECT_EQ(out->mismatches(), 0u);
            out.reset();
            listener->DropAccepted();
        }
        while (server.pipeCount() != 0 || client.pipeCount() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.Stop();
        client.Stop();
    }
}

// ---- listening

// Captures the log and, at the line that records a listener's release of
// the watched address, tries to listen there: the old socket must be gone.
class TcpListenLines : public LineCapture {
public:
    void WriteFormatted(const char* fmt, va_list ap) override {
        va_list copy;
        va_copy(copy, ap);
        const std::string line = StrFormatV(fmt, copy);
        va_end(copy);
        LineCapture::WriteFormatted(fmt, ap);
        std::optional<SockAddr> address;
        {
            std::lock_guard<std::mutex> hold(watchLock_);
            if (!watched_ || line != "updated usage of port " + std::to_string(watched_->port)) return;
            address.swap(watched_);
        }
        // The probe logs too: no lock held here.
        TcpSocket probe(*address);
        const bool held = !probe.Socket::Listen(*address, true);
        std::lock_guard<std::mutex> hold(watchLock_);
        heldAtRelease_ = held;
    }
    void Watch(const SockAddr& address) {
        std::lock_guard<std::mutex> hold(watchLock_);
        watched_ = address;
    }
    std::optional<bool> heldAtRelease() {
        std::lock_guard<std::mutex> hold(watchLock_);
        return heldAtRelease_;
    }

private:
    std::mutex watchLock_;
    std::optional<SockAddr> watched_;
    std::optional<bool> heldAtRelease_;
};

class TcpListenTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.StartThreads();
        RecentListenPorts::Get().Clear();
    }
    void TearDown() override {
        for (int i = 0; i < 6000 && pool.pipeCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pool.Stop();
        RecentListenPorts::Get().Clear();
    }
    // A port that was free a moment ago.
    static uint16_t FreePort() {
        TcpSocket probe(kTcpLoopback4);
        probe.Socket::Listen(kTcpLoopback4, false);
        return probe.GetLocalAddress().port;
    }

    // Before the pool: pipes the pool closes after a test body still log
    // into it until TearDown has waited for them.
    TcpListenLines lines;
    TCPSocketManager pool{5};
};

TEST(RecentListenPortsTest, AnAddressCountsAsRecentForSixtySeconds) {
    struct Row {
        int64_t releasedAt;
        int64_t askedAt;
        bool recent;
        size_t leftAfter;
    };
    const SockAddr address = SockAddr::FromIPv4(0x7F000001, 4000);
    for (const Row& row : {Row{100, 100, true, 1}, Row{100, 160, true, 1}, Row{100, 161, false, 0}}) {
        RecentListenPorts registry;
        registry.Touch(address, row.releasedAt);
        EXPECT_EQ(registry.TakeRecent(address, row.askedAt), row.recent) << row.askedAt;
        EXPECT_EQ(registry.size(), row.leftAfter);
    }
    // Above a hundred entries the stale ones go at the next lookup.
    RecentListenPorts registry;
    for (uint16_t port = 1; port <= 101; ++port) registry.Touch(SockAddr::FromIPv4(0x7F000001, port), 0);
    registry.Touch(address, 100);
    EXPECT_TRUE(registry.TakeRecent(address, 120));
    EXPECT_EQ(registry.size(), 1u);
}

TEST_F(TcpListenTest, ListeningAgainOnARecentlyReleasedPortReusesIt) {
    const uint16_t port = FreePort();
    const SockAddr address = TcpTestWithPort(kTcpLoopback4, port);
    CoreNow = 1000;
    lines.Watch(address);
    {
        std::shared_ptr<TcpTestListener> first = TcpTestListen(pool, address);
        ASSERT_LE(first->state(), DataPipe::kEstablished);
        EXPECT_TRUE(lines.Has("checking exclusive use of port " + std::to_string(port) + " => 1"));
    }
    for (int i = 0; i < 6000 && RecentListenPorts::Get().size() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(lines.Has("updated usage of port " + std::to_string(port)));
    // The release is recorded only once nothing listens on the port any more.
    EXPECT_EQ(lines.heldAtRelease(), std::optional<bool>(false));
    lines.Clear();
    CoreNow = 1059;
    std::shared_ptr<TcpTestListener> second = TcpTestListen(pool, address);
    EXPECT_LE(second->state(), DataPipe::kEstablished);
    EXPECT_TRUE(lines.Has("port " + std::to_string(port) + " was recently used, reuse"));
    EXPECT_FALSE(lines.Saw("checking exclusive use"));
}

TEST_F(TcpListenTest, AForeignListenerFailsTheExclusiveUseProbe) {
    TcpSocket foreign(kTcpLoopback4);
    ASSERT_TRUE(foreign.Socket::Listen(kTcpLoopback4, false));
    const uint16_t port = foreign.GetLocalAddress().port;
    std::shared_ptr<TcpTestListener> listener = TcpTestListen(pool, TcpTestWithPort(kTcpLoopback4, port));
    EXPECT_EQ(listener->state(), DataPipe::kError);
    EXPECT_EQ(listener->error().code(), SE_NET_TCP_ERROR);
    EXPECT_TRUE(lines.Has("checking exclusive use of port " + std::to_string(port) + " => 0"));
    // The error names the busy address in the system's words.
    bool named = false;
    for (const std::string& line : lines.Lines())
        named |= line.find("raised error SE_NET_TCP_ERROR " + NetErrorText(EADDRINUSE)) != std::string::npos;
    EXPECT_TRUE(named);
}

// The connections of an earlier listener that wait out their close
// (TIME_WAIT) are no listener: the port passes the probe, so an agent
// restarted at once keeps its configured port.
TEST_F(TcpListenTest, ClosedConnectionsOfAnEarlierRunDoNotFailTheExclusiveUseProbe) {
    uint16_t port = 0;
    {
        // As the agent listens: with address reuse, which its accepted
        // connections keep.
        TcpSocket earlier(kTcpLoopback4);
        ASSERT_TRUE(earlier.Socket::Listen(kTcpLoopback4, true));
        port = earlier.GetLocalAddress().port;
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        sockaddr_in native{};
        native.sin_family = AF_INET;
        native.sin_port = htons(port);
        native.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&native), sizeof native), 0);
        const int accepted = ::accept(earlier.fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        // The listening side closes first: its end of the port waits.
        ::close(accepted);
        ::close(client);
    }
    TcpSocket plain(kTcpLoopback4);
    ASSERT_FALSE(plain.Socket::Listen(TcpTestWithPort(kTcpLoopback4, port), false)) << "no TIME_WAIT to test with";
    plain.Close();

    std::shared_ptr<TcpTestListener> listener = TcpTestListen(pool, TcpTestWithPort(kTcpLoopback4, port));
    EXPECT_LE(listener->state(), DataPipe::kEstablished);
    EXPECT_TRUE(lines.Has("checking exclusive use of port " + std::to_string(port) + " => 1"));
    EXPECT_EQ(listener->GetBoundAddress().port, port);
}

TEST_F(TcpListenTest, SocketsShareAddressesNeverPorts) {
    // Another process of the same user must not be able to join the port.
    auto option = [](int fd, int name) {
        int value = -1;
        socklen_t length = sizeof(value);
        getsockopt(fd, SOL_SOCKET, name, &value, &length);
        return value;
    };
    std::shared_ptr<TcpTestListener> listener = TcpTestListen(pool, kTcpLoopback4);
    ASSERT_LE(listener->state(), DataPipe::kEstablished);
    EXPECT_EQ(option(listener->SocketFd(), SO_REUSEPORT), 0);

    TcpSocket bound(kTcpLoopback4);
    ASSERT_TRUE(bound.StartConnection(listener->GetBoundAddress(), kTcpLoopback4));
    EXPECT_NE(option(bound.fd(), SO_REUSEADDR), 0);
    EXPECT_EQ(option(bound.fd(), SO_REUSEPORT), 0);
    TcpSocket other(kTcpLoopback4);
    int on = 1;
    setsockopt(other.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    EXPECT_NE(other.Bind(listener->GetBoundAddress()), 0);
}

TEST_F(TcpListenTest, UpdateKeepsTheOtherListenersWhenAFamilyIsUnavailable) {
    const Net::BindStateValues saved = Net::GetBindState().Read();
    Net::BindStateValues ipv6Off = saved;
    ipv6Off.disabledFamilies[SockAddr::kFamilyIPv6] = 1;
    Net::GetBindState().Store(ipv6Off);
    {
        TcpListenConnections listeners;
        const TcpListenConnections::Factory factory = [this](const SockAddr& address) {
            auto* pipe = new TcpListenSocketPipe(&pool, address, false, false);
            return std::shared_ptr<TcpListenSocketPipe>(DataPipe::MakeShared(pipe), pipe);
        };
        EXPECT_TRUE(listeners.Update(factory, {kTcpLoopback6, kTcpLoopback4}));
        ASSERT_EQ(listeners.pipes().size(), 1u);
        EXPECT_TRUE(listeners.pipes()[0].address().IsIPv4());
        EXPECT_FALSE(listeners.lastUpdateFailed());

        // A busy port fails the update and its family is tried first next time.
        TcpSocket foreign(kTcpLoopback4);
        ASSERT_TRUE(foreign.Socket::Listen(kTcpLoopback4, false));
        EXPECT_FALSE(listeners.Update(factory, {kTcpLoopback4, foreign.GetLocalAddress()}));
        EXPECT_TRUE(listeners.lastUpdateFailed());
        EXPECT_EQ(listeners.failedFamily(), SockAddr::kFamilyIPv4);
    }
    Net::GetBindState().Store(saved);
}

// The core thread builds listeners while the network thread registers
// others: one whose port is taken fails in its constructor and, never
// registered, must leave the network thread's poll tables alone (a race
// the thread sanitizer sees).
TEST_F(TcpListenTest, AListenerFailingOnAnotherThreadLeavesThePollTablesAlone) {
    TcpSocket foreign(kTcpLoopback4);
    ASSERT_TRUE(foreign.Socket::Listen(kTcpLoopback4, false));
    std::vector<std::shared_ptr<TcpTestListener>> registered;
    for (int i = 0; i < 32; ++i) {
        registered.push_back(TcpTestListen(pool, kTcpLoopback4));
        auto* failing = new TcpListenSocketPipe(&pool, foreign.GetLocalAddress(), false, false);
        const std::shared_ptr<DataPipe> held = DataPipe::MakeShared(failing);
        EXPECT_GT(failing->state(), DataPipe::kEstablished);
    }
    for (const std::shared_ptr<TcpTestListener>& listener : registered)
        EXPECT_LE(listener->state(), DataPipe::kEstablished);
}

// ---- reports to the core

class TcpTestCoreLink : public QuietCoreLink {
public:
    void OnBindFailed(const SockAddr& address, const std::string& name, int error, const std::string&) override {
        std::lock_guard<std::mutex> hold(lock);
        binds.push_back(name + " " + address.ToTextWithPort() + " " + std::to_string(error));
    }
    void OnSocketBufferTooSmall(const std::string& protocol, const std::string& message) override {
        std::lock_guard<std::mutex> hold(lock);
        buffers.push_back(protocol + ": " + message);
    }

    std::mutex lock;
    std::vector<std::string> binds;
    std::vector<std::string> buffers;
};

// Connecting by name: the core link lends a resolver whose completions this
// test's thread runs, as the core thread would.
class TcpNameTest : public TcpListenTest {
protected:
    class Link : public TcpTestCoreLink {
    public:
        std::shared_ptr<DnsResolver> GetDnsResolver() override { return resolver; }
        std::shared_ptr<DnsResolver> resolver = std::make_shared<DnsResolver>();
    };

    void SetUp() override {
        TcpListenTest::SetUp();
        queue_ = static_cast<int32_t>(link_.resolver->RegisterQueue([] {}));
        link_.resolver->SetDefaultQueue(queue_, nullptr);
        Net::SetCoreLink(&link_);
    }
    void TearDown() override {
        Net::SetCoreLink(nullptr);
        TcpListenTest::TearDown();
    }
    // Runs the resolver's completions until the pipe reached the state (at
    // most a minute: a guard against hanging, not a timing check).
    bool ReachState(TcpTestReader& reader, DataPipe::State state) {
        return testsupport::WaitUntil([&] {
            link_.resolver->ProcessQueue(static_cast<uint32_t>(queue_));
            for (const auto& seen : reader.states())
                if (seen.first >= state) return true;
            return false;
        });
    }

    Link link_;
    int32_t queue_ = -1;
};

TEST_F(TcpNameTest, AHostNameIsResolvedThenConnectedAndAnUnknownOneFails) {
    std::shared_ptr<TcpTestListener> listener = TcpTestListen(pool, kTcpLoopback4);
    ASSERT_LE(listener->state(), DataPipe::kEstablished);
    const uint16_t port = listener->GetBoundAddress().port;
    struct Case {
        const char* host;
        bool connects;
    } cases[] = {
        // The system's own table answers: IPv4 comes first.
        {"localhost", true},
        // Refused by the resolver itself: no name server is asked.
        {"no such host", false},
    };
    TCPSocketManager client{6};
    client.StartThreads();
    size_t accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto* pipe = new TcpSocketPipe(&client, ConfigAddress(c.host, port), Quota::Links{}, true);
        auto* reader = new TcpTestReader(&client);
        reader->BindWithNext(pipe);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
        // Nothing to connect to before the name is looked up.
        EXPECT_FALSE(pipe->info()->remote().GetOrEmpty().IsSpecified());
        client.QueueNT([reader, alive = std::weak_ptr<DataPipe>(held)] {
            if (!alive.expired()) reader->StackInitialized();
        });
        ASSERT_TRUE(ReachState(*reader, c.connects ? DataPipe::kConnected : DataPipe::kError));
        const auto states = reader->states();
        if (c.connects) {
            EXPECT_EQ(states.front().first, DataPipe::kConnected);
            EXPECT_EQ(TcpTestRunOn(client, [pipe] { return pipe->info()->remote().GetOrEmpty(); }),
                      TcpTestWithPort(kTcpLoopback4, port));
            EXPECT_NE(listener->Accepted(accepted++), nullptr);
        } else {
            ASSERT_EQ(states.size(), 1u);
            EXPECT_EQ(states[0], std::make_pair(DataPipe::kError, SE_NET_TCP_ERROR));
        }
        held.reset();
        for (int i = 0; i < 6000 && client.pipeCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    listener->DropAccepted();
    client.Stop();
}

TEST_F(TcpListenTest, FailedBindsAndShortBuffersReachTheCoreLink) {
    TcpTestCoreLink link;
    Net::SetCoreLink(&link);
    ResetSocketBufferRecord();
    ResetSocketBufferListenersTold();

    // Listeners hear of a protocol once.
    RecordSocketBufferShortfall(Socket::kProtocolTcp, SO_SNDBUF, 100, 200);
    RecordSocketBufferShortfall(Socket::kProtocolTcp, SO_RCVBUF, 300, 400);

    TcpSocket foreign(kTcpLoopback4);
    ASSERT_TRUE(foreign.Socket::Listen(kTcpLoopback4, false));
    const SockAddr busy = foreign.GetLocalAddress();
    // With reuse asked the probe is skipped and the bind itself fails.
    std::shared_ptr<TcpTestListener> listener = TcpTestListen(pool, busy, true);
    EXPECT_EQ(listener->state(), DataPipe::kError);
    Net::SetCoreLink(nullptr);
    ResetSocketBufferRecord();

    EXPECT_EQ(link.binds, std::vector<std::string>{"tcp " + busy.ToTextWithPort() + " " + std::to_string(EADDRINUSE)});
    ASSERT_EQ(link.buffers.size(), 1u);
    EXPECT_EQ(link.buffers[0], "TCP: setsockopt(SO_SNDBUF) for TCP: Failed increasing to 200, got 100");
}

}  // namespace
