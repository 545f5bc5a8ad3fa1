#include "util/posix/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

TEST(NetworkInterfaces, SnapshotContainsLoopbackWhichIsNotUsable) {
    const std::vector<NetworkInterfaceAddress> snapshot = NetworkInterfaces::Snapshot();
    bool found = false;
    for (const NetworkInterfaceAddress& entry : snapshot) {
        if (entry.address.IsIPv4() && entry.address.GetIPv4() == 0x7F000001) {
            found = true;
            EXPECT_TRUE(entry.loopback);
            EXPECT_FALSE(entry.name.empty());
            EXPECT_FALSE(NetworkInterfaces::IsUsable(entry));
        }
    }
    EXPECT_TRUE(found);
    // Loopback alone never makes a network, and it never enters the signature.
    std::vector<NetworkInterfaceAddress> loopbackOnly;
    for (const NetworkInterfaceAddress& entry : snapshot)
        if (entry.loopback) loopbackOnly.push_back(entry);
    EXPECT_FALSE(NetworkInterfaces::HasNetwork(loopbackOnly));
    EXPECT_EQ(NetworkInterfaces::Signature(loopbackOnly), "");
}

NetworkInterfaceAddress Entry(const char* name, uint32_t ipv4, bool up, bool wireless = false, bool mobile = false) {
    NetworkInterfaceAddress e;
    e.name = name;
    e.address = SockAddr::FromIPv4(ipv4, 0);
    e.up = up;
    e.flags = up ? (IFF_UP | IFF_RUNNING) : 0;
    e.wireless = wireless;
    e.mobile = mobile;
    return e;
}

NetworkInterfaceAddress Entry6(const char* name, std::initializer_list<uint8_t> prefix) {
    NetworkInterfaceAddress e;
    e.name = name;
    uint8_t bytes[16] = {};
    size_t i = 0;
    for (uint8_t b : prefix) bytes[i++] = b;
    bytes[15] = 1;
    e.address = SockAddr::FromBytes(bytes, 0);
    e.up = true;
    return e;
}

TEST(NetworkInterfaces, ConnectionKindIsTheBestUsableInterface) {
    struct Case {
        const char* what;
        std::vector<NetworkInterfaceAddress> entries;
        NetworkConnectionKind kind;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, kNetNone},
        {"down wired", {Entry("eth0", 0x0A000002, false)}, kNetNone},
        {"v4 link-local", {Entry("eth0", 0xA9FE0102, true)}, kNetNone},
        {"v6 link-local", {Entry6("eth0", {0xFE, 0x80})}, kNetNone},
        {"v6 global", {Entry6("eth0", {0x20, 0x01, 0x0d, 0xb8})}, kNetWired},
        {"mobile", {Entry("wwan0", 0x0A000002, true, false, true)}, kNetMobile},
        {"wifi beats mobile",
         {Entry("wwan0", 0x0A000002, true, false, true), Entry("wlan0", 0xC0A80002, true, true)},
         kNetWifi},
        {"wired beats wifi", {Entry("wlan0", 0xC0A80002, true, true), Entry("eth0", 0x0A000002, true)}, kNetWired},
        {"down wired ignored", {Entry("wlan0", 0xC0A80002, true, true), Entry("eth0", 0x0A000002, false)}, kNetWifi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NetworkInterfaces::ConnectionKind(c.entries), c.kind);
        EXPECT_EQ(NetworkInterfaces::HasNetwork(c.entries), c.kind != kNetNone);
    }
}

TEST(NetworkInterfaces, SignatureIgnoresOrderAndUnusableAddressesButSeesAddressChanges) {
    const auto a = Entry("eth0", 0x0A000002, true);
    const auto b = Entry("wlan0", 0xC0A80002, true, true);
    const auto down = Entry("eth1", 0x0A000003, false);
    EXPECT_EQ(NetworkInterfaces::Signature({a, b}), NetworkInterfaces::Signature({down, b, a}));
    EXPECT_NE(NetworkInterfaces::Signature({a, b}), NetworkInterfaces::Signature({a}));
    EXPECT_NE(NetworkInterfaces::Signature({a}), NetworkInterfaces::Signature({Entry("eth0", 0x0A000009, true)}));
    EXPECT_NE(NetworkInterfaces::Signature({a}), NetworkInterfaces::Signature({Entry("eth1", 0x0A000002, true)}));
}

// Netlink messages laid out the way the kernel sends them.
class NetlinkBuffer {
public:
    NetlinkBuffer& Add(uint16_t type, size_t payload = 16) {
        const size_t length = NLMSG_LENGTH(payload);
        const size_t at = bytes_.size();
        bytes_.resize(at + NLMSG_ALIGN(length), 0);
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(length);
        header.nlmsg_type = type;
        std::memcpy(bytes_.data() + at, &header, sizeof(header));
        return *this;
    }
    NetlinkBuffer& SetLength(size_t index, uint32_t length) {
        std::memcpy(bytes_.data() + index, &length, sizeof(length));
        return *this;
    }
    NetlinkBuffer& Truncate(size_t size) {
        bytes_.resize(size);
        return *this;
    }
    const char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

TEST(NetworkMonitor, RecognisesLinkAndAddressMessagesOnly) {
    struct Case {
        const char* what;
        NetlinkBuffer buffer;
        bool change;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", NetlinkBuffer(), false});
    for (uint16_t type : {RTM_NEWLINK, RTM_DELLINK, RTM_NEWADDR, RTM_DELADDR})
        cases.push_back({"link or address", NetlinkBuffer().Add(type), true});
    cases.push_back({"route only", NetlinkBuffer().Add(RTM_NEWROUTE).Add(RTM_DELROUTE), false});
    cases.push_back({"done and error", NetlinkBuffer().Add(NLMSG_DONE, 4).Add(NLMSG_ERROR, 20), false});
    cases.push_back({"address after a route", NetlinkBuffer().Add(RTM_NEWROUTE, 13).Add(RTM_NEWADDR), true});
    cases.push_back({"truncated header", NetlinkBuffer().Add(RTM_NEWADDR).Truncate(sizeof(nlmsghdr) - 1), false});
    cases.push_back({"length beyond buffer", NetlinkBuffer().Add(RTM_NEWADDR).SetLength(0, 4096), false});
    cases.push_back({"length below header", NetlinkBuffer().Add(RTM_NEWROUTE).Add(RTM_NEWADDR).SetLength(0, 3), false});
    cases.push_back({"zero length", NetlinkBuffer().Add(RTM_NEWROUTE).Add(RTM_NEWADDR).SetLength(0, 0), false});
    cases.push_back(
        {"second cut short", NetlinkBuffer().Add(RTM_NEWROUTE).Add(RTM_NEWADDR).Truncate(NLMSG_SPACE(16) + 8), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NetworkMonitor::HasChangeMessage(c.buffer.data(), c.buffer.size()), c.change);
    }
}

TEST(NetworkMonitor, StartsAndStopsCleanlyAndCanRestart) {
    int reports = 0;
    NetworkMonitor monitor([&](NetworkConnectionKind) { ++reports; }, 10);
    EXPECT_FALSE(monitor.IsRunning());
    monitor.Stop();  // never started: nothing to do
    ASSERT_TRUE(monitor.Start());
    EXPECT_TRUE(monitor.IsRunning());
    EXPECT_TRUE(monitor.Start());
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    monitor.Stop();
    ASSERT_TRUE(monitor.Start());
    EXPECT_TRUE(monitor.IsRunning());
    monitor.Stop();
    EXPECT_EQ(static_cast<uint64_t>(reports), monitor.ReportCount());
}

TEST(NetworkMonitor, DestructionStopsARunningReader) {
    auto monitor = std::make_unique<NetworkMonitor>(nullptr, 0);
    ASSERT_TRUE(monitor->Start());
    monitor.reset();
}

}  // namespace

namespace {

// A reader fed through a socket pair and a test-controlled interface list.
class FedMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        sender_ = fds[0];
        monitor_.SetSnapshotSourceForTesting([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return list_;
        });
        ASSERT_TRUE(monitor_.StartOnSocketForTesting(fds[1]));
    }
    void TearDown() override {
        monitor_.Stop();
        ::close(sender_);
    }
    void SetList(std::vector<NetworkInterfaceAddress> list) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_ = std::move(list);
    }
    void Send(uint16_t type) {
        NetlinkBuffer buffer;
        buffer.Add(type);
        ASSERT_EQ(::send(sender_, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(buffer.size()));
    }
    bool WaitForReports(uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (monitor_.ReportCount() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return monitor_.ReportCount() >= count;
    }
    std::vector<NetworkConnectionKind> Kinds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kinds_;
    }

    std::mutex mutex_;
    std::vector<NetworkInterfaceAddress> list_;
    std::vector<NetworkConnectionKind> kinds_;
    int sender_ = -1;
    NetworkMonitor monitor_{[this](NetworkConnectionKind kind) {
                                std::lock_guard<std::mutex> lock(mutex_);
                                kinds_.push_back(kind);
                            },
                            20};
};

TEST_F(FedMonitor, BurstOfEventsForOneChangeReportsOnceWithTheNewKind) {
    SetList({Entry("wlan0", 0xC0A80002, true, true)});
    for (int i = 0; i < 5; ++i) Send(i % 2 == 0 ? RTM_NEWLINK : RTM_NEWADDR);
    ASSERT_TRUE(WaitForReports(1));

    // Events that change nothing usable, then the network going away.
    Send(RTM_NEWROUTE);
    Send(RTM_NEWADDR);
    SetList({Entry("wlan0", 0xC0A80002, false, true)});
    Send(RTM_DELADDR);
    ASSERT_TRUE(WaitForReports(2));
    monitor_.Stop();
    EXPECT_EQ(monitor_.ReportCount(), 2u);
    EXPECT_EQ(Kinds(), (std::vector<NetworkConnectionKind>{kNetWifi, kNetNone}));
}

TEST_F(FedMonitor, ClosedSourceEndsWatchingButStopStillJoins) {
    ::close(sender_);
    sender_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    monitor_.Stop();
    EXPECT_FALSE(monitor_.IsRunning());
    EXPECT_EQ(monitor_.ReportCount(), 0u);
}

}  // namespace
