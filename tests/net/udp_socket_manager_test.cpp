#include "net/UDPSocketManager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TcpTestPipes.h"
#include "UtpTestQuota.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/EncryptHandlerPipe.h"
#include "net/ServiceConnection.h"
#include "net/UdpSocket.h"
#include "net/UtpSocketPipe.h"
#include "support/Deadline.h"
#include "support/ScratchNetNamespace.h"
#include "support/TestFiles.h"
#include "util/net/RatePool.h"

namespace udp_socket_manager_test {

const SockAddr kLoopback4 = SockAddr::FromIPv4(0x7F000001, 0);

SockAddr Loopback(uint16_t port) {
    SockAddr address = kLoopback4;
    address.port = port;
    return address;
}

class UdpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        settings = std::make_shared<TransferSettings>(root);
    }

    // A loopback port free just now, found by a plain bind.
    uint16_t FreePort() {
        WrappedUdpSocket probe(kLoopback4, false, *settings);
        EXPECT_NE(probe.fd(), -1);
        return probe.GetLocalAddress().port;
    }

    std::shared_ptr<TransferSettings> root;
    std::shared_ptr<TransferSettings> settings;
};

// A plain loopback socket of the test's own, read with a deadline.
class Receiver {
public:
    Receiver() : socket_(kLoopback4, false, Settings()) {}
    uint16_t port() const { return socket_.GetLocalAddress().port; }
    sockaddr_in native() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return to;
    }
    // The length of the next datagram, or -1 when none comes before the wait ends.
    int Next(std::chrono::milliseconds wait) {
        pollfd entry{socket_.fd(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) return -1;
        uint8_t buffer[2048];
        return static_cast<int>(::recv(socket_.fd(), buffer, sizeof buffer, 0));
    }

private:
    static const TransferSettings& Settings() {
        static const std::shared_ptr<TransferSettings> root = [] {
            auto s = std::make_shared<TransferSettings>(nullptr);
            RegisterTransferSettings(*s);
            return s;
        }();
        return *root;
    }
    WrappedUdpSocket socket_;
};

TEST_F(UdpManagerTest, MoreSendThreadsThanSocketThreadsBindOneSocketPerSendThread) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    settings->Set<int>(tsid::net_utp3_max_send_threads, 2);
    settings->Set<int>(tsid::net_utp3_max_socket_threads, 1);
    UDPSocketManager manager("UDP4", settings);
    const uint16_t port = FreePort();
    ASSERT_EQ(manager.Listen(Loopback(port)), 0);
    EXPECT_EQ(manager.ListenSocketCount(), 2u);
    EXPECT_EQ(manager.Utp3ContextConfig().maxRecvThreads, 2);
    EXPECT_EQ(manager.GetPort(), port);
    EXPECT_TRUE(log.Has("UDP: _utp3.contextConfig.maxRecvThreads increased to 2 to match "
                        "_utp3.contextConfig.maxSendThreads due to port reuse; packet loss may happen otherwise"));
    EXPECT_TRUE(manager.EventsLoopRunning());
    manager.Stop();
}

TEST(UdpManagerPortListTest, ParsesTheExtraPortList) {
    struct Case {
        const char* text;
        std::optional<std::vector<uint16_t>> ports;
    };
    const Case cases[] = {
        {"", std::vector<uint16_t>{}},
        {"20001; 20002,,20003", std::vector<uint16_t>{20001, 20002, 20003}},
        {"65535", std::vector<uint16_t>{65535}},
        {"0", std::nullopt},
        {"70000", std::nullopt},
        {"x", std::nullopt},
        {"20001;-5", std::nullopt},
        {"20001 2x", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(UDPSocketManager::ParseMultiportPorts(c.text, &error), c.ports) << c.text;
        if (!c.ports) {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
    std::string error;
    UDPSocketManager::ParseMultiportPorts("70000", &error);
    EXPECT_EQ(error, "invalid port value");
}

TEST_F(UdpManagerTest, MultiportWithoutAListBindsTheFollowingPorts) {
    settings->Set<bool>(tsid::net_utp3_multiport, true);
    settings->Set<int>(tsid::net_utp3_max_send_threads, 3);
    settings->Set<int>(tsid::net_utp3_max_socket_threads, 3);
    UDPSocketManager manager("UDP4", settings);
    // Three free consecutive ports: another program may hold one of a pick.
    uint16_t port = 0;
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
        const uint16_t first = FreePort();
        if (first > 65533) continue;
        WrappedUdpSocket a(Loopback(first + 1), false, *settings);
        WrappedUdpSocket b(Loopback(first + 2), false, *settings);
        if (a.fd() != -1 && b.fd() != -1) port = first;
    }
    ASSERT_NE(port, 0);
    ASSERT_EQ(manager.Listen(Loopback(port)), 0);
    EXPECT_TRUE(manager.MultiportOn());
    EXPECT_EQ(manager.MultiportPorts(), (std::vector<uint16_t>{port, uint16_t(port + 1), uint16_t(port + 2)}));
    EXPECT_EQ(manager.ExtraSocketCount(), 2u);
    // The extra ports are taken without port reuse.
    WrappedUdpSocket taken(Loopback(port + 2), true, *settings);
    EXPECT_EQ(taken.fd(), -1);
    manager.Stop();
}

TEST_F(UdpManagerTest, ExplicitAndBadPortListsAsListenReadsThem) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    settings->Set<bool>(tsid::net_utp3_multiport, true);
    const uint16_t extra = FreePort();
    const std::string list = std::to_string(extra);
    settings->Set<std::string>(tsid::net_utp3_multiport_ports, list);
    UDPSocketManager manager("UDP4", settings);
    const uint16_t port = FreePort();
    ASSERT_EQ(manager.Listen(Loopback(port)), 0);
    EXPECT_EQ(manager.MultiportPorts(), (std::vector<uint16_t>{port, extra}));
    EXPECT_EQ(manager.ExtraSocketCount(), 1u);

    for (const char* bad : {"0", "70000", "x"}) {
        settings->Set<std::string>(tsid::net_utp3_multiport_ports, std::string(bad));
        settings->Set<bool>(tsid::net_utp3_multiport, true);
        log.Clear();
        ASSERT_EQ(manager.Listen(Loopback(port)), 0) << bad;
        EXPECT_FALSE(manager.MultiportOn()) << bad;
        EXPECT_TRUE(manager.MultiportPorts().empty()) << bad;
        EXPECT_EQ(manager.ExtraSocketCount(), 0u) << bad;
        EXPECT_TRUE(log.Contains(std::string("UDP: Failed to parse port list=") + bad)) << bad;
        EXPECT_TRUE(log.Contains("multiport feature OFF")) << bad;
    }
    manager.Stop();
}

TEST_F(UdpManagerTest, APortHeldByAnotherProgramFailsWithoutBindingAnything) {
    WrappedUdpSocket held(kLoopback4, false, *settings);
    ASSERT_NE(held.fd(), -1);
    UDPSocketManager manager("UDP4", settings);
    EXPECT_EQ(manager.Listen(held.GetLocalAddress()), -1);
    EXPECT_EQ(manager.GetPort(), -1);
    EXPECT_EQ(manager.ListenSocketCount(), 0u);
    EXPECT_FALSE(manager.EventsLoopRunning());
}

// Port 0 with port reuse: the system may pick a port that another
// program's sockets with port reuse hold, which would then receive part of
// the manager's datagrams. In a namespace of the test's own with two ports
// to pick from, such a socket holds one; every Listen binds the other (the
// system's pick is random: twenty tries).
TEST_F(UdpManagerTest, PortZeroNeverSharesAPortAnotherProgramReuses) {
    ScratchNetNamespace ns;
    std::string why;
    if (!ns.Create(&why)) GTEST_SKIP() << "no network namespace: " << why;
    ASSERT_TRUE(ns.Ip("link set lo up"));
    ASSERT_TRUE(ns.RunInside([&] {
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001";
        WrappedUdpSocket other(kLoopback4, true, *settings);
        ASSERT_NE(other.fd(), -1);
        const uint16_t taken = other.GetLocalAddress().port;
        UDPSocketManager manager("UDP4", settings);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(manager.Listen(kLoopback4), 0) << i;
            ASSERT_NE(manager.GetPort(), taken) << i;
        }
        manager.Stop();
    }));
}

TEST_F(UdpManagerTest, ListenAgainRebindsTheSamePort) {
    UDPSocketManager manager("UDP4", settings);
    EXPECT_EQ(manager.GetPort(), -1);
    const uint16_t port = FreePort();
    ASSERT_EQ(manager.Listen(Loopback(port)), 0);
    ASSERT_EQ(manager.Listen(Loopback(port)), 0);
    EXPECT_EQ(manager.GetPort(), port);
    manager.StopAsync();
    EXPECT_EQ(manager.GetPort(), -1);
    // Released: anyone may bind it exclusively again.
    WrappedUdpSocket again(Loopback(port), false, *settings);
    EXPECT_NE(again.fd(), -1);
}

// The CPU ticks (user + system) of the process's threads named `name` (a
// thread started from a named one carries its name until it renames
// itself), or nothing when no such thread runs.
std::optional<uint64_t> ThreadTicks(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return std::nullopt;
    std::optional<uint64_t> ticks;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        // The fields after the name's closing parenthesis: state is field 3,
        // utime and stime are fields 14 and 15.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        unsigned long long user = 0;
        unsigned long long system = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                        &system) == 2)
            ticks = ticks.value_or(0) + user + system;
    }
    closedir(dir);
    return ticks;
}

// An idle events loop sleeps between its rounds: a wake must not leave it
// turning (and burning a core) until the next one.
TEST_F(UdpManagerTest, AnIdleEventsLoopWaitsBetweenRounds) {
    UDPSocketManager manager("UDP4", settings);
    ASSERT_EQ(manager.Listen(Loopback(FreePort())), 0);
    // A few wakes, as any cross-thread task gives.
    for (int i = 0; i < 3; ++i) manager.poll().Wake();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ThreadTicks("udp4").has_value(); }, kDeadline));
    const uint64_t ticksBefore = *ThreadTicks("udp4");
    const uint64_t roundsBefore = manager.loopCycles();
    const auto start = std::chrono::steady_clock::now();
    // A rate needs an interval: one and a half seconds of idling.
    const auto window = std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() - start < window) std::this_thread::sleep_for(window / 10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t rounds = manager.loopCycles() - roundsBefore;
    const uint64_t ticks = ThreadTicks("udp4").value_or(ticksBefore) - ticksBefore;
    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Idle rounds come every 20 ms; a spinning loop makes hundreds of
    // thousands a second. Both bounds leave a wide margin for a busy machine.
    EXPECT_LT(static_cast<double>(rounds), 500.0 * seconds) << rounds << " rounds in " << seconds << " s";
    EXPECT_LT(static_cast<double>(ticks), 0.2 * ticksPerSecond * seconds) << ticks << " ticks in " << seconds << " s";
    manager.Stop();
}

class UdpManagerServicePipeTest : public UdpManagerTest, public ::testing::WithParamInterface<TRANSPORT> {};

TEST_P(UdpManagerServicePipeTest, APipeOfAManagerInServiceModeFailsAsDisabled) {
    UDPSocketManager manager("UDP4", settings);
    ASSERT_FALSE(manager.EventsLoopRunning());
    const SockAddr peer = Loopback(FreePort());
    DataPipe* pipe = manager.CreatePipe(GetParam(), peer);
    ASSERT_NE(pipe, nullptr);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(pipe);
    manager.QueueNT([pipe] { pipe->StackInitialized(); });
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (pipe->state() < DataPipe::kError && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(pipe->state(), DataPipe::kError);
    EXPECT_EQ(pipe->error().code(), SE_NET_PROTOCOL_DISABLED);
    held.reset();
    const auto gone = std::chrono::steady_clock::now() + kDeadline;
    while (manager.pipeCount() != 0 && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(manager.pipeCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpManagerServicePipeTest, ::testing::Values(uTP, uTP2, uTP3));

TEST_F(UdpManagerTest, ASendBeyondTheTicketsCreditIsRefusedWithEagain) {
    UDPSocketManager manager("UDP4", settings);
    ASSERT_EQ(manager.Listen(Loopback(FreePort())), 0);
    Receiver receiver;
    const sockaddr_in to = receiver.native();
    const uint8_t datagram[100] = {};

    Quota::Ticket ticket;
    ticket.base = 60;
    ticket.extra = 39;
    errno = 0;
    EXPECT_EQ(manager.SendDatagram(reinterpret_cast<const sockaddr*>(&to), sizeof to, datagram, sizeof datagram, 0,
                                   &ticket),
              -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(ticket.total.load(), 0u);
    EXPECT_EQ(receiver.Next(std::chrono::milliseconds(200)), -1);

    // Exactly enough: sent, extra spent first, then base.
    ticket.extra = 40;
    EXPECT_EQ(manager.SendDatagram(reinterpret_cast<const sockaddr*>(&to), sizeof to, datagram, sizeof datagram, 0,
                                   &ticket),
              100);
    EXPECT_EQ(receiver.Next(kDeadline), 100);
    EXPECT_EQ(ticket.extra.load(), 0u);
    EXPECT_EQ(ticket.base.load(), 0u);
    EXPECT_EQ(ticket.total.load(), 100u);

    // No ticket: not limited.
    EXPECT_EQ(manager.SendDatagram(reinterpret_cast<const sockaddr*>(&to), sizeof to, datagram, 20, 0, nullptr), 20);
    EXPECT_EQ(receiver.Next(kDeadline), 20);
    manager.Stop();
}

// The don't-fragment request travels with the datagram (the kernel refuses a
// control message it does not take), on either family.
TEST_F(UdpManagerTest, AProbeIsSentWithItsFlagOnBothFamilies) {
    const uint8_t datagram[64] = {};
    {
        UDPSocketManager manager("UDP4", settings);
        ASSERT_EQ(manager.Listen(Loopback(FreePort())), 0);
        Receiver receiver;
        const sockaddr_in to = receiver.native();
        EXPECT_EQ(manager.SendDatagram(reinterpret_cast<const sockaddr*>(&to), sizeof to, datagram, sizeof datagram,
                                       UDPSocketManager::kSendDontFragment, nullptr),
                  64);
        EXPECT_EQ(receiver.Next(kDeadline), 64);
        manager.Stop();
    }
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_NE(fd, -1);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "no ::1 here";
    socklen_t length = sizeof to;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&to), &length);
    UDPSocketManager manager("UDP6", settings);
    SockAddr listen = SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&to));
    listen.port = 0;
    ASSERT_EQ(manager.Listen(listen), 0);
    EXPECT_EQ(manager.SendDatagram(reinterpret_cast<const sockaddr*>(&to), sizeof to, datagram, sizeof datagram,
                                   UDPSocketManager::kSendDontFragment, nullptr),
              64);
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    uint8_t buffer[128];
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 64);
    ::close(fd);
    manager.Stop();
}

}  // namespace udp_socket_manager_test

namespace udp_socket_manager_test {

// A reader that closes at once when released, as a tunnel does.
class UdpManagerTunnelReader final : public TcpTestReader {
public:
    explicit UdpManagerTunnelReader(ConnectionPool* pool) : TcpTestReader(pool) { SetFlushBeforeClose(false); }
};

// Two managers on loopback, the server's accepted streams each under a
// reader; the process's refiller gives the transfer pools, whose tickets
// the accepted streams carry, their credit.
class UdpManagerPairTest : public UdpManagerTest, public ::testing::WithParamInterface<TRANSPORT> {
protected:
    void SetUp() override {
        UdpManagerTest::SetUp();
        UtpTestStartQuotaTicks();
        client = std::make_unique<UDPSocketManager>("UDP4", settings);
        server = std::make_unique<UDPSocketManager>("UDP4", settings);
        server->SetAcceptedSink([this](std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
            auto* reader = new TcpTestReader(server.get());
            auto held = std::static_pointer_cast<TcpTestReader>(DataPipe::MakeShared(reader));
            // An accepted stream may be up already: the reader takes its state.
            reader->SetNextPipe(pipe.release());
            reader->StackInitialized();
            std::lock_guard<std::mutex> hold(acceptedLock);
            accepted = held;
        });
        ASSERT_EQ(client->Listen(Loopback(0)), 0);
        ASSERT_EQ(server->Listen(Loopback(0)), 0);
        ASSERT_GT(server->GetPort(), 0);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> hold(acceptedLock);
            accepted.reset();
        }
        // Every stream closes on both sides before the managers stop.
        EXPECT_TRUE(
            testsupport::WaitUntil([&] { return client->pipeCount() == 0 && server->pipeCount() == 0; }, kDeadline));
        client->Stop();
        server->Stop();
        client.reset();
        server.reset();
    }

    SockAddr ServerAddress() const { return Loopback(uint16_t(server->GetPort())); }
    // A reader over the chain whose top is `top`, initialised on the
    // client's thread; a tunnel's reader does not linger when released.
    std::shared_ptr<TcpTestReader> Open(DataPipe* top, bool tunnel = false) {
        TcpTestReader* reader =
            tunnel ? new UdpManagerTunnelReader(client.get()) : new TcpTestReader(client.get());
        reader->BindWithNext(top);
        auto held = std::static_pointer_cast<TcpTestReader>(DataPipe::MakeShared(reader));
        client->QueueNT([reader, alive = std::weak_ptr<DataPipe>(held)] {
            if (!alive.expired()) reader->StackInitialized();
        });
        return held;
    }
    std::shared_ptr<TcpTestReader> Accepted() {
        std::shared_ptr<TcpTestReader> found;
        testsupport::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(acceptedLock);
                found = accepted;
                return found != nullptr;
            },
            kDeadline);
        return found;
    }

    std::unique_ptr<UDPSocketManager> client;
    std::unique_ptr<UDPSocketManager> server;
    std::mutex acceptedLock;
    std::shared_ptr<TcpTestReader> accepted;
};

// A plain service connection over each uTP kind comes up through
// CreateServiceConnection and carries bytes to the stream the other manager
// accepted.
using UdpManagerRouteTest = UdpManagerPairTest;

TEST_P(UdpManagerRouteTest, AServiceRouteOfTheKindCarriesBytesToTheAcceptedStream) {
    ServiceConnectRequest request(settings, Quota::Links{}, ConfigAddress(ServerAddress()), GetParam(), nullptr);
    request.pool = client.get();
    request.plain = true;
    EncryptHandlerPipe* top = CreateServiceConnection(request);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->next()->transport(), GetParam());
    std::shared_ptr<TcpTestReader> near = Open(top);
    ASSERT_TRUE(near->WaitForState(DataPipe::kConnected));
    constexpr uint64_t kBytes = 100000;
    TcpTestRunOn(*client, [&] { near->WriteBuffer(TcpTestPatternBuffer(*client, 0, kBytes)); });
    std::shared_ptr<TcpTestReader> far = Accepted();
    ASSERT_NE(far, nullptr);
    EXPECT_TRUE(far->WaitForBytes(kBytes)) << far->received();
    EXPECT_EQ(far->received(), kBytes);
    EXPECT_EQ(far->mismatches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpManagerRouteTest, ::testing::Values(uTP, uTP2, uTP3));

// A stream released at once after a write, as a tunnel is (no lingering in
// the pool), still delivers every byte it took and then its end.
using UdpManagerCloseTest = UdpManagerPairTest;

TEST_P(UdpManagerCloseTest, AReleasedStreamDeliversItsBytesAndThenItsEnd) {
    std::shared_ptr<TcpTestReader> near = Open(client->CreatePipe(GetParam(), ServerAddress()), true);
    ASSERT_TRUE(near->WaitForState(DataPipe::kConnected));
    // More than the engines take at once: part waits in the pipe's queue.
    constexpr uint64_t kBytes = 4 << 20;
    TcpTestRunOn(*client, [&] {
        near->next()->WriteBuffer(TcpTestPatternBuffer(*client, 0, kBytes));
        near.reset();
    });
    std::shared_ptr<TcpTestReader> far = Accepted();
    ASSERT_NE(far, nullptr);
    const std::pair<DataPipe::State, SYNC_ERROR> end = far->WaitForStateFrom(DataPipe::kError);
    EXPECT_EQ(far->received(), kBytes);
    EXPECT_EQ(far->mismatches(), 0u);
    EXPECT_EQ(end.first, DataPipe::kError);
    EXPECT_EQ(end.second, SE_CONNECTION_EOF);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpManagerCloseTest, ::testing::Values(uTP, uTP2, uTP3));

// A manager stopped while a stream of the kind is open, as the agent's stop
// does before its pools are idle, keeps serving the stream in service mode:
// it is released afterwards and the manager empties.
using UdpManagerStopTest = UdpManagerPairTest;

TEST_P(UdpManagerStopTest, AManagerStoppedWithAnOpenStreamServesItUntilItIsReleased) {
    std::shared_ptr<TcpTestReader> near = Open(client->CreatePipe(GetParam(), ServerAddress()), true);
    ASSERT_TRUE(near->WaitForState(DataPipe::kConnected));
    ASSERT_NE(Accepted(), nullptr);
    EXPECT_TRUE(client->Stop());
    EXPECT_FALSE(client->EventsLoopRunning());
    EXPECT_NE(client->pipeCount(), 0);
    TcpTestRunOn(*client, [&] { near.reset(); });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return client->pipeCount() == 0; }, kDeadline));
}

// A stream released with bytes still queued lingers in the pool. The
// agent's stop pauses the manager, which is to close it, and stops the
// manager at once: here while the network thread is busy in a round, so that
// the loop ends before the pause has run. The service loop closes it.
TEST_P(UdpManagerStopTest, AStreamLingeringWhenABusyManagerIsPausedAndStoppedIsClosed) {
    std::shared_ptr<TcpTestReader> near = Open(client->CreatePipe(GetParam(), ServerAddress()));
    ASSERT_TRUE(near->WaitForState(DataPipe::kConnected));
    ASSERT_NE(Accepted(), nullptr);
    // More than the engines take at once: part waits in the pipe's queue.
    // The release is a queued task; the count and the busy round come in
    // the task queued right after it, so that the stream still lingers when
    // the pause and the stop come, however late this thread gets there.
    constexpr uint64_t kBytes = 4 << 20;
    std::atomic<size_t> lingering{0};
    std::atomic<bool> busy{false};
    auto countAndStayBusy = [&] {
        lingering = client->lingeringCount();
        busy = true;
        while (!client->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    client->QueueNT([&] {
        near->next()->WriteBuffer(TcpTestPatternBuffer(*client, 0, kBytes));
        near.reset();
        client->QueueNT(countAndStayBusy);
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return busy.load(); }, kDeadline));
    EXPECT_EQ(lingering.load(), 1u);
    client->Pause();
    EXPECT_TRUE(client->Stop());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return client->pipeCount() == 0; }, kDeadline));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpManagerStopTest, ::testing::Values(uTP, uTP2, uTP3));

}  // namespace udp_socket_manager_test

namespace udp_socket_manager_test {

// Pools that are never refilled: their tickets have no credit at all, as a
// new ticket has none until the quota thread's next tick.
class UdpManagerDryTicketTest : public UdpManagerPairTest {
protected:
    Quota::Links DryLinks() { return Quota::Links{&dryUpload, &dryDownload}; }

    Quota::Pool dryUpload;
    Quota::Pool dryDownload;
};

// The connection request is not held back by the ticket: the connection
// comes up at once instead of failing after the engine's five resends.
TEST_F(UdpManagerDryTicketTest, AConnectionRequestLeavesWithoutTicketCredit) {
    std::shared_ptr<TcpTestReader> near = Open(client->CreatePipe(uTP, ServerAddress(), DryLinks()));
    const std::pair<DataPipe::State, SYNC_ERROR> reached = near->WaitForStateFrom(DataPipe::kConnected);
    EXPECT_EQ(reached.first, DataPipe::kConnected);
    EXPECT_EQ(reached.second, 0u);
    ASSERT_NE(Accepted(), nullptr);
    TcpTestRunOn(*client, [&] { near.reset(); });
}

// Both sides dial each other at once, as two agents that know each other
// do: each gets its own connection up and accepts the other's.
TEST_F(UdpManagerDryTicketTest, BothSidesDialingAtOnceEachConnect) {
    std::mutex lock;
    std::shared_ptr<TcpTestReader> acceptedByClient;
    client->SetAcceptedSink([&](std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
        auto* reader = new TcpTestReader(client.get());
        auto held = std::static_pointer_cast<TcpTestReader>(DataPipe::MakeShared(reader));
        reader->SetNextPipe(pipe.release());
        reader->StackInitialized();
        std::lock_guard<std::mutex> hold(lock);
        acceptedByClient = held;
    });
    std::shared_ptr<TcpTestReader> fromClient = Open(client->CreatePipe(uTP, ServerAddress(), DryLinks()));
    auto* reader = new TcpTestReader(server.get());
    reader->BindWithNext(server->CreatePipe(uTP, Loopback(uint16_t(client->GetPort())), DryLinks()));
    auto fromServer = std::static_pointer_cast<TcpTestReader>(DataPipe::MakeShared(reader));
    server->QueueNT([reader, alive = std::weak_ptr<DataPipe>(fromServer)] {
        if (!alive.expired()) reader->StackInitialized();
    });
    for (const auto& side : {fromClient, fromServer}) {
        const std::pair<DataPipe::State, SYNC_ERROR> reached = side->WaitForStateFrom(DataPipe::kConnected);
        EXPECT_EQ(reached.first, DataPipe::kConnected);
        EXPECT_EQ(reached.second, 0u);
    }
    EXPECT_NE(Accepted(), nullptr);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(lock);
            return acceptedByClient != nullptr;
        },
        kDeadline));
    TcpTestRunOn(*client, [&] {
        fromClient.reset();
        std::lock_guard<std::mutex> hold(lock);
        acceptedByClient.reset();
    });
    TcpTestRunOn(*server, [&] { fromServer.reset(); });
}

}  // namespace udp_socket_manager_test

namespace udp_socket_manager_test {

// Pools with a hard limit of their own, refilled every 10 ms by the test.
class UdpManagerLimitedTicketTest : public UdpManagerPairTest {
protected:
    static constexpr uint64_t kLimit = 4 << 20;  // bytes per second

    void SetUp() override {
        UdpManagerPairTest::SetUp();
        ticker = std::thread([this] {
            std::unique_lock<std::mutex> hold(tickLock);
            while (!stopTicks) {
                upload.TickPrecise(kLimit, kLimit);
                download.TickPrecise(kLimit, kLimit);
                tickChanged.wait_for(hold, std::chrono::milliseconds(10), [this] { return stopTicks; });
            }
        });
    }
    void TearDown() override {
        UdpManagerPairTest::TearDown();
        {
            std::lock_guard<std::mutex> hold(tickLock);
            stopTicks = true;
        }
        tickChanged.notify_all();
        ticker.join();
    }

    Quota::Pool upload;
    Quota::Pool download;
    std::mutex tickLock;
    std::condition_variable tickChanged;
    bool stopTicks = false;
    std::thread ticker;
};

// Under a limit the pipe writes what the ticket allows and charges it once;
// the engine's datagrams are not charged again (which halved the rate) nor
// refused (which the engine took as losses).
TEST_F(UdpManagerLimitedTicketTest, AStreamIsChargedOnceForItsBytes) {
    std::shared_ptr<TcpTestReader> near =
        Open(client->CreatePipe(uTP, ServerAddress(), Quota::Links{&upload, &download}));
    ASSERT_TRUE(near->WaitForState(DataPipe::kConnected));
    constexpr uint64_t kBytes = 1 << 20;
    TcpTestRunOn(*client, [&] { near->next()->WriteBuffer(TcpTestPatternBuffer(*client, 0, kBytes)); });
    std::shared_ptr<TcpTestReader> far = Accepted();
    ASSERT_NE(far, nullptr);
    EXPECT_TRUE(far->WaitForBytes(kBytes));
    EXPECT_EQ(far->mismatches(), 0u);
    const uint64_t charged = TcpTestRunOn(*client, [&] {
        const Quota::Ticket* ticket = static_cast<UTPSocketWrapper*>(near->next())->tickets().first;
        return ticket->total.load();
    });
    EXPECT_EQ(charged, kBytes);
    TcpTestRunOn(*client, [&] { near.reset(); });
}

}  // namespace udp_socket_manager_test
