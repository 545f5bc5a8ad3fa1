/*
 * Starts and stops the process-wide network with real loopback sockets, and checks which pools,
 * managers and threads exist and which ports answer. Net::Start makes the first TCP pool and the
 * UDP managers; Net::SetTcpListenPort then reads the settings, forms the bind groups and listens,
 * and Net::Stop takes everything down. The network, the core settings and the interface bindings
 * are global state, so the fixture sets them before each test and puts them back afterwards.
 */
#include "net/Network.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Deadline.h"
#include "support/TestFiles.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/DataPipe.h"
#include "net/NetCoreLink.h"
#include "net/NetPortBinding.h"
#include "net/ServiceConnection.h"
#include "net/TCPSocketManager.h"
#include "net/BindState.h"
#include "net/TcpListenConnections.h"
#include "net/TcpSocket.h"
#include "net/TcpSocketPipe.h"
#include "net/UDPSocketManager.h"
#include "net/UdpSocket.h"
#include "net/util/InterfaceBindings.h"
#include "net/QuietCoreLink.h"

namespace network_test {

const SockAddr kLoopback4 = SockAddr::FromIPv4(0x7F000001, 0);

// A loopback TCP port nobody listens on just now.
uint16_t FreeTcpPort() {
    TcpSocket probe(kLoopback4);
    // Returns 0 when listening fails, which no caller can mistake for a usable port. The qualified
    // name picks Socket's own Listen, whatever TcpSocket declares under that name.
    if (!probe.Socket::Listen(kLoopback4, false)) return 0;
    return probe.GetLocalAddress().port;
}

SockAddr Loopback(uint16_t port) {
    SockAddr address = kLoopback4;
    address.port = port;
    return address;
}

// A client connection to the address succeeds.
bool Accepts(const SockAddr& address) {
    // Uses just the port of the address and connects to loopback. The kernel completes the
    // connection from the listen queue, so a true result shows a listening socket, not that a pool
    // has accepted anything.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) return false;
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = htons(address.port);
    native.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
    close(fd);
    return connected;
}

// Linux lists one directory for each thread of the process here; the names starting with a dot are
// not threads. The result is 0 if the list cannot be opened.
size_t ThreadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// Waits until the pool's pipes are gone (they go on its network thread).
void WaitNoPipes(ConnectionPool& pool) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (pool.pipeCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class NetworkTest : public ::testing::Test {
protected:
    // Incoming IPv6 is switched off by default, so Start makes no IPv6 manager and the tests do
    // not depend on IPv6 on the machine. The core link has to be in place before a test calls
    // Net::Start.
    void SetUp() override {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        previousNoIpv6 = g_coreSettings.net_disable_incoming_ipv6;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(&link);
        InterfaceBindings::Init("", "");
    }
    // Stop comes first, while link and settings still exist, because network threads may be
    // running after a failed assertion. It is also reached in tests that never started the network
    // or have already stopped it, so it must accept that. The link pointer is cleared before the
    // member it points to is destroyed.
    void TearDown() override {
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6;
    }

    QuietCoreLink link;
    std::shared_ptr<TransferSettings> settings;
    uint8_t previousNoIpv6 = 0;
};

TEST_F(NetworkTest, BindItemsWithoutAUsablePortAreSkippedWithTheirReason) {
    // Semicolons separate groups and commas separate items. A group left without a good item
    // disappears instead of staying empty, as in the first row. A port of 70000 must be refused
    // before it is narrowed to 16 bits, where it would become 4464.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::vector<uint16_t>> groupPorts;
        std::vector<std::string> errors;
    } rows[] = {
        {"no port", "127.0.0.1", {}, {"no port"}},
        {"port 0", "127.0.0.1:0", {}, {"invalid port value"}},
        {"port 70000", "127.0.0.1:70000", {}, {"invalid port value"}},
        {"port not a number", "127.0.0.1:http", {}, {"invalid port value"}},
        {"bad item beside a good one", "127.0.0.1,127.0.0.1:5001", {{5001}}, {"no port"}},
        {"empty items and groups", ";,127.0.0.1:5002,;;127.0.0.1:5003", {{5002}, {5003}}, {}},
        {"two groups", "127.0.0.1:5004,127.0.0.1:5005;127.0.0.1:5006", {{5004, 5005}, {5006}}, {}},
        {"empty", "", {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Net::BindItemFailure> failures;
        // Failures come back beside the groups, so one bad item does not cost its neighbours: the
        // row with 5001 yields both a group and an error.
        const auto groups = Net::ParseBindGroups(r.text, &failures);
        std::vector<std::vector<uint16_t>> ports;
        for (const auto& group : groups) {
            ports.emplace_back();
            for (const SockAddr& address : group) {
                EXPECT_EQ(address.family, SockAddr::kFamilyIPv4);
                ports.back().push_back(address.port);
            }
        }
        EXPECT_EQ(ports, r.groupPorts);
        std::vector<std::string> errors;
        for (const auto& failure : failures) errors.push_back(failure.error);
        EXPECT_EQ(errors, r.errors);
    }
}

TEST_F(NetworkTest, ThreeBindGroupsListenOnThreeTcpPools) {
    Net::Start(settings);
    ASSERT_EQ(Net::CopyPools(Net::PoolList::Tcp).size(), 1u);
    uint16_t main = 0, second = 0, third = 0;
    bool listening = false;
    // Agents of tests running beside this one bind random ports: a probed
    // port may be taken before it is bound, so fresh ones are tried.
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        main = FreeTcpPort(), second = FreeTcpPort(), third = FreeTcpPort();
        ASSERT_TRUE(main != 0 && second != 0 && third != 0);
        // Two extra groups, and together with the main port three pools. The second group starts
        // with an item that has no port, which is skipped without making the call fail.
        settings->Set<std::string>(tsid::net_tcp_multiport_bind, "127.0.0.1:" + std::to_string(second) +
                                                                     ";127.0.0.1,127.0.0.1:" + std::to_string(third));
        SockAddr ipv6 = SockAddr::MakeAny(true);
        ipv6.port = main;
        // False if a port could not be bound; the next attempt then probes three new ports and
        // writes the setting again.
        listening = Net::SetTcpListenPort(Loopback(main), ipv6, *settings);
    }
    ASSERT_TRUE(listening);

    const std::vector<TCPSocketManager*> pools = Net::CopyPools(Net::PoolList::Tcp);
    ASSERT_EQ(pools.size(), 3u);
    // TCP pools are numbered from 0 in the order of their groups.
    for (size_t i = 0; i < pools.size(); ++i) EXPECT_EQ(pools[i]->index(), i);
    // The test does not set this itself: the listen call writes the number of groups back into the
    // setting.
    EXPECT_EQ(settings->Get<int>(tsid::net_tcp_threads), 3);
    EXPECT_EQ(Net::GetBindGroups().size(), 3u);
    EXPECT_EQ(Net::GetTcpManagers(), pools);
    // HTTP uses the TCP pools while net.http.threads is 0.
    EXPECT_EQ(Net::CopyPools(Net::PoolList::Http), pools);
    for (uint16_t port : {main, second, third}) EXPECT_TRUE(Accepts(Loopback(port))) << port;
}

TEST_F(NetworkTest, FailedListenIsAFailureWithoutFallback) {
    Net::Start(settings);
    const uint16_t main = FreeTcpPort(), extra = FreeTcpPort();
    // Keeps the extra port busy until the end of the test, so both attempts below run into it. The
    // main port was free a moment ago, yet one failed group makes the whole call fail.
    TcpSocket holder(Loopback(extra));
    ASSERT_TRUE(holder.Socket::Listen(Loopback(extra), false));
    settings->Set<std::string>(tsid::net_tcp_multiport_bind, "127.0.0.1:" + std::to_string(extra));
    SockAddr ipv6 = SockAddr::MakeAny(true);
    ipv6.port = main;
    EXPECT_FALSE(Net::SetTcpListenPort(Loopback(main), ipv6, *settings));

    // Through the port binding the busy extra group fails the bind as well.
    NetPortBinding binding(settings);
    EXPECT_FALSE(binding.BindAll(kLoopback4, SockAddr::MakeAny(true), main));
    // A port of 0 means nothing is bound: the main port must not be reported when another group
    // failed.
    EXPECT_EQ(binding.GetBoundPort(), 0);
}

TEST_F(NetworkTest, HttpPoolsOfTheirOwnStartAt128) {
    Net::Start(settings);
    // Takes effect at the next SetTcpListenPort, as does the change back to 0 further down.
    settings->Set<int>(tsid::net_http_threads, 2);
    const uint16_t main = FreeTcpPort();
    ASSERT_TRUE(Net::SetTcpListenPort(Loopback(main), SockAddr::MakeAny(true), *settings));
    const auto http = Net::CopyPools(Net::PoolList::Http);
    ASSERT_EQ(http.size(), 2u);
    // HTTP pools count from 128, which keeps their indexes apart from those of the TCP pools,
    // which start at 0.
    EXPECT_EQ(http[0]->index(), 128);
    EXPECT_EQ(http[1]->index(), 129);

    settings->Set<int>(tsid::net_http_threads, 0);
    // Listens on the same main port again, which has to work although the network is already using
    // it. With no HTTP threads, the HTTP list is once more the TCP list.
    ASSERT_TRUE(Net::SetTcpListenPort(Loopback(main), SockAddr::MakeAny(true), *settings));
    EXPECT_EQ(Net::CopyPools(Net::PoolList::Http), Net::CopyPools(Net::PoolList::Tcp));
}

TEST_F(NetworkTest, StartsAndStopsTwiceJoiningEveryPoolThread) {
    // A first round lets runtime helpers (a sanitizer's own thread) appear
    // before the count is taken.
    Net::Start(settings);
    Net::Stop();
    // A joined thread may stay listed for a moment after the join returns.
    size_t before = ThreadCount();
    // Takes the lowest of 20 more readings over about 200 ms. A single early reading could still
    // include a thread that is on its way out, and the later comparison would then hide a thread
    // that was not joined.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        before = std::min(before, ThreadCount());
    }
    // The second round shows that a stop leaves nothing behind that hinders a new start.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Net::Start(settings);
        Net::Start(settings);  // a second start while running does nothing
        EXPECT_TRUE(Net::IsStarted());
        EXPECT_EQ(Net::CopyPools(Net::PoolList::Tcp).size(), 1u);
        ASSERT_NE(Net::GetUdp4Manager(), nullptr);
        EXPECT_EQ(Net::GetUdp6Manager(), nullptr);  // net.disable_incoming_ipv6
        const uint16_t port = FreeTcpPort();
        ASSERT_TRUE(Net::SetTcpListenPort(Loopback(port), SockAddr::MakeAny(true), *settings));
        EXPECT_TRUE(Accepts(Loopback(port)));
        EXPECT_GT(ThreadCount(), before);
        Net::Stop();
        EXPECT_FALSE(Net::IsStarted());
        EXPECT_TRUE(Net::CopyPools(Net::PoolList::Tcp).empty());
        EXPECT_EQ(Net::GetUdp4Manager(), nullptr);
        // Waits up to 10 seconds, for the same lag in the thread list. It accepts fewer threads
        // than before, since a helper counted earlier may have ended.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return ThreadCount() <= before; }, std::chrono::seconds(10)))
            << ThreadCount() << " threads, " << before << " before";
        EXPECT_FALSE(Accepts(Loopback(port)));
    }
}

TEST_F(NetworkTest, StartMakesAnIpv6ManagerUnlessIncomingIpv6IsOff) {
    // Overrides the fixture's value and must come before Start, which decides then whether to make
    // the IPv6 manager. TearDown restores the value saved in SetUp.
    g_coreSettings.net_disable_incoming_ipv6 = 0;
    Net::Start(settings);
    ASSERT_NE(Net::GetUdp6Manager(), nullptr);
    EXPECT_EQ(Net::GetUdp6Manager()->name(), "UDP6");
    EXPECT_EQ(Net::GetUdp4Manager()->name(), "UDP4");
}

}  // namespace network_test
