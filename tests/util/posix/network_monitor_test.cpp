/*
 * Tests NetworkMonitor first through its message check alone, then through its start and stop
 * rules, and last through a socket pair in place of the kernel. NetlinkBuffer builds the raw bytes
 * for the check and for the fed tests. In the fixture the test writes to one end, the monitor's
 * reader takes the other, and results come back through ReportCount() and a callback counter.
 * Final counts are compared after Stop(), when the reader can no longer change them.
 */
#include "util/posix/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

// Netlink messages laid out the way the kernel sends them.
class NetlinkBuffer {
public:
    // The header's length leaves out the padding, while the next message starts on a 4-byte
    // boundary: a payload of 13 gives length 16 + 13 = 29 but takes 32 bytes.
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
    // The index is a byte offset, not a message number. The length is the first field of nlmsghdr,
    // so 0 patches the first message.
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
    // An address message follows the bad length here and in the next row, yet the answer is false:
    // the walk must end there, since a length of 0 would never move it forward.
    cases.push_back({"length below header", NetlinkBuffer().Add(RTM_NEWROUTE).Add(RTM_NEWADDR).SetLength(0, 3), false});
    cases.push_back({"zero length", NetlinkBuffer().Add(RTM_NEWROUTE).Add(RTM_NEWADDR).SetLength(0, 0), false});
    // One route message takes 32 bytes, so the cut at 40 leaves 8 of the second header's 16 bytes.
    cases.push_back(
        {"second cut short", NetlinkBuffer().Add(RTM_NEWROUTE).Add(RTM_NEWADDR).Truncate(NLMSG_SPACE(16) + 8), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NetworkMonitor::HasChangeMessage(c.buffer.data(), c.buffer.size()), c.change);
    }
}

TEST(NetworkMonitor, StartsAndStopsCleanlyAndCanRestart) {
    std::atomic<int> reports{0};
    NetworkMonitor monitor([&] { ++reports; });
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
    // Real network changes during the test may add reports, so the count is compared with the
    // callback's own and not with zero.
    EXPECT_EQ(static_cast<uint64_t>(reports.load()), monitor.ReportCount());
}

TEST(NetworkMonitor, DestructionStopsARunningReader) {
    auto monitor = std::make_unique<NetworkMonitor>(nullptr);
    ASSERT_TRUE(monitor->Start());
    monitor.reset();
}

}  // namespace

namespace {

// A reader fed through a socket pair.
class FedMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        sender_ = fds[0];
        ASSERT_TRUE(monitor_.StartOnSocketForTesting(fds[1]));
    }
    void TearDown() override {
        monitor_.Stop();
        ::close(sender_);
    }
    void Send(const NetlinkBuffer& buffer) {
        ASSERT_EQ(::send(sender_, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(buffer.size()));
    }
    bool WaitForReports(uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (monitor_.ReportCount() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return monitor_.ReportCount() >= count;
    }

    std::atomic<int> calls_{0};
    int sender_ = -1;
    // Declared after calls_ so that it is destroyed first; its callback adds to that counter.
    NetworkMonitor monitor_{[this] { ++calls_; }};
};

TEST_F(FedMonitor, ReportsAddressChangesAndIgnoresRoutes) {
    Send(NetlinkBuffer().Add(RTM_NEWROUTE));
    Send(NetlinkBuffer().Add(RTM_NEWADDR));
    // Waiting before the next send keeps the two address messages from being pending together, so
    // each gets its own report.
    ASSERT_TRUE(WaitForReports(1));
    Send(NetlinkBuffer().Add(RTM_DELADDR));
    ASSERT_TRUE(WaitForReports(2));
    monitor_.Stop();
    // The route message alone never made a report; each report reached the owner.
    EXPECT_EQ(monitor_.ReportCount(), 2u);
    EXPECT_EQ(calls_.load(), 2);
}

TEST_F(FedMonitor, ClosedSourceEndsWatchingButStopStillJoins) {
    ::close(sender_);
    // TearDown() closes sender_ again, so it must hold an open descriptor of its own by then.
    sender_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    monitor_.Stop();
    EXPECT_FALSE(monitor_.IsRunning());
    EXPECT_EQ(monitor_.ReportCount(), 0u);
}

}  // namespace
