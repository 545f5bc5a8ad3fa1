/*
 * Checks how sockets size their buffers, listen, accept and move. The buffer tests put a fake
 * option layer under the socket, so the sizes tried and granted can be read back exactly, while
 * the later tests use real kernel sockets on loopback. The sizes granted are kept in a record
 * outside the socket objects, by protocol and option, and that record limits later requests. It
 * must therefore be reset around the tests that fill it, or one test's short grant would change
 * what the next one asks for.
 */
#include "net/Socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "QuietCoreLink.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/NetCoreLink.h"
#include "net/TcpSocket.h"
#include "util/bencode/bencoding.h"

namespace {

// Supplies the type name and takes over the base constructors, which the accept test needs to wrap
// what Accept returns.
class NetSocketTestSocket : public Socket {
public:
    using Socket::Socket;
    const char* GetTypeName() const override { return "tcp"; }
};

// A system that grants at most a cap per option and remembers every set.
class NetSocketFakeOptions : public SocketOptionLayer {
public:
    // The map lookup creates a missing entry as 0, so an option that a test did not fill reads as
    // a socket with no buffer.
    bool GetBufferSize(int, int option, int* value) override {
        *value = current[option];
        return true;
    }
    bool SetBufferSize(int, int option, int value) override {
        // Recorded before the cap is applied, so that tries which are cut short show up in the
        // list too.
        sets[option].push_back(value);
        // With a cap of 12, a request for 15 stores 12 and still returns true: the caller learns
        // of the shortfall by reading the size back. An option without a cap entry has a cap of 0.
        current[option] = value < cap[option] ? value : cap[option];
        return true;
    }
    std::map<int, int> current;
    std::map<int, int> cap;
    std::map<int, std::vector<int>> sets;
};

class NetSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before as well as after the test, since tests outside this fixture use the same
        // record.
        ResetSocketBufferRecord();
        socket.SetOptionLayer(&options);
    }
    void TearDown() override { ResetSocketBufferRecord(); }
    NetSocketTestSocket socket;
    NetSocketFakeOptions options;
};

// The step is a tenth of the size asked for and stays fixed on the way down: 1000000 drops by
// 100000 a time, while 15 drops by 1. The tries end at the first size that the system reports in
// full, and that size is both returned and recorded.
TEST_F(NetSocketTest, StepDownTable) {
    struct Case {
        int had;
        int cap;
        int size;
        int result;
        std::vector<int> tries;
        // 0 stands for no record, which is what a request met by the existing buffer leaves
        // behind.
        int recordedAllocated;
    } cases[] = {
        {200, 1000, 100, 100, {}, 0},  // already enough: nothing is set
        {0, 1000, 0, 0, {}, 0},
        {0, 12, 15, 12, {15, 14, 13, 12}, 12},
        {400000, 600000, 1000000, 600000, {1000000, 900000, 800000, 700000, 600000}, 600000},
        // Nothing granted: the tries stop at what the socket had.
        {400000, 400000, 1000000, 400000, {1000000, 900000, 800000, 700000, 600000, 500000, 400000}, 400000},
    };
    for (const Case& c : cases) {
        // Without this, the 12 granted in the third case would hold back the request for 1000000
        // in the fourth.
        ResetSocketBufferRecord();
        options.sets.clear();
        options.current[SO_SNDBUF] = c.had;
        options.cap[SO_SNDBUF] = c.cap;
        EXPECT_EQ(socket.SetBufferSize(c.size, SO_SNDBUF, Socket::kProtocolTcp), c.result) << c.size;
        EXPECT_EQ(options.sets[SO_SNDBUF], c.tries) << c.size;
        EXPECT_EQ(GetSocketBufferAllocated(Socket::kProtocolTcp, SO_SNDBUF), c.recordedAllocated) << c.size;
        if (c.recordedAllocated != 0) {
            EXPECT_EQ(GetSocketBufferRequired(Socket::kProtocolTcp, SO_SNDBUF), c.size);
        }
    }
}

// When both grants together fall short, their sum is shared out in the ratio of the sizes
// requested. Here 2097152 bytes split 4:1 give 1677721 for sending and 419430 for receiving, both
// rounded down.
TEST_F(NetSocketTest, ProportionalSplitAndSecondRequestCapped) {
    // The socket already had 1 MiB for sending and gets 1 MiB for receiving:
    // 2 MiB split 4:1 after a reset to 16,384.
    options.current[SO_SNDBUF] = 1 << 20;
    options.cap[SO_SNDBUF] = 1 << 20;
    options.cap[SO_RCVBUF] = 1 << 20;
    socket.SetSocketBuffers(4 << 20, 1 << 20, Socket::kProtocolUdp);
    // The reference stays valid when the next line looks up another key, because inserting into a
    // std::map does not move its elements.
    const std::vector<int>& send = options.sets[SO_SNDBUF];
    const std::vector<int>& receive = options.sets[SO_RCVBUF];
    ASSERT_FALSE(send.empty());
    // The request for 16384 marks the end of the first round of tries, so the entry behind it is
    // the first one made from the split.
    auto reset = std::find(send.begin(), send.end(), 16384);
    ASSERT_NE(reset, send.end());
    // The cap of 1048576 is below this share. Four steps of 167772 lead from 1677721 to 1006633,
    // as three would still leave 1174405.
    EXPECT_EQ(*(reset + 1), 1677721);
    auto resetReceive = std::find(receive.begin(), receive.end(), 16384);
    ASSERT_NE(resetReceive, receive.end());
    EXPECT_EQ(*(resetReceive + 1), 419430);
    EXPECT_EQ(GetSocketBufferAllocated(Socket::kProtocolUdp, SO_RCVBUF), 419430);
    // 1,677,721 steps down by a tenth to the first size under the cap.
    EXPECT_EQ(GetSocketBufferAllocated(Socket::kProtocolUdp, SO_SNDBUF), 1006633);

    // What was granted once is not asked beyond again.
    NetSocketTestSocket second;
    NetSocketFakeOptions secondOptions;
    second.SetOptionLayer(&secondOptions);
    // Both caps are far above the requests, so the smaller first tries below can come only from
    // the record.
    secondOptions.cap[SO_SNDBUF] = 8 << 20;
    secondOptions.cap[SO_RCVBUF] = 8 << 20;
    second.SetSocketBuffers(4 << 20, 1 << 20, Socket::kProtocolUdp);
    EXPECT_EQ(secondOptions.sets[SO_SNDBUF].front(), 1006633);
    EXPECT_EQ(secondOptions.sets[SO_RCVBUF].front(), 419430);
}

// A request granted in full adds no key to the report at all, while a short one adds a row with
// the size wanted and the size obtained.
TEST_F(NetSocketTest, ReportOnlyWhenShort) {
    options.cap[SO_SNDBUF] = 1 << 20;
    options.cap[SO_RCVBUF] = 1 << 20;
    socket.SetSocketBuffers(1 << 16, 1 << 16, Socket::kProtocolTcp);
    BencodedDict granted;
    ReportInsufficientSocketBuffers(granted);
    EXPECT_EQ(granted.Get("insufficientSocketBuffers"), nullptr);

    EXPECT_EQ(socket.SetBufferSize(15, SO_RCVBUF, Socket::kProtocolTcp), 15);  // already larger
    options.cap[SO_RCVBUF] = 12;
    // Drops the buffer to nothing, because a socket that already has 15 bytes or more would return
    // early and leave no shortfall to report.
    options.current[SO_RCVBUF] = 0;
    EXPECT_EQ(socket.SetBufferSize(15, SO_RCVBUF, Socket::kProtocolTcp), 12);
    BencodedDict report;
    ReportInsufficientSocketBuffers(report);
    const BencEntity* entry = report.Get("insufficientSocketBuffers");
    ASSERT_NE(entry, nullptr);
    const BencodedList* list = static_cast<const BencodedList*>(entry);
    // Sending was granted in full earlier, so receiving is the one option with a row.
    ASSERT_EQ(list->GetCount(), 1u);
    const BencodedDict* row = list->GetDict(0);
    EXPECT_EQ(row->GetString("protocol"), "TCP");
    EXPECT_EQ(row->GetString("opt"), "SO_RCVBUF");
    EXPECT_EQ(row->GetInt("size required"), 15);
    EXPECT_EQ(row->GetInt("allocated"), 12);
}

// Linux doubles the size passed to setsockopt to cover its own bookkeeping and returns the doubled
// value: 65536 reads back as 131072. No option layer is installed on this socket, so the request
// reaches the kernel.
TEST_F(NetSocketTest, RealSocketsReadBackAtHalf) {
    NetSocketTestSocket real;
    ASSERT_TRUE(real.Create(SockAddr::kFamilyIPv4, SOCK_STREAM, IPPROTO_TCP));
    // A small size the kernel grants in full: half of its read-back is the request.
    EXPECT_EQ(real.SetBufferSize(65536, SO_SNDBUF, Socket::kProtocolTcp), 65536);
    int raw = 0;
    socklen_t length = sizeof(raw);
    ASSERT_EQ(getsockopt(real.fd(), SOL_SOCKET, SO_SNDBUF, &raw, &length), 0);
    EXPECT_EQ(raw / 2, 65536);
    // A full grant leaves no entry in the record.
    EXPECT_EQ(GetSocketBufferAllocated(Socket::kProtocolTcp, SO_SNDBUF), 0);
}

TEST(NetSocket, ListenOnBusyPortFails) {
    for (bool ipv6 : {false, true}) {
        const SockAddr loopback = SockAddr::Parse(ipv6 ? "[::1]:0" : "127.0.0.1:0");
        const int family = ipv6 ? SockAddr::kFamilyIPv6 : SockAddr::kFamilyIPv4;
        NetSocketTestSocket holder;
        ASSERT_TRUE(holder.Create(family, SOCK_STREAM, IPPROTO_TCP));
        ASSERT_TRUE(holder.Listen(loopback, true));
        // The holder asked for port 0, so the port that the system picked has to be read back
        // before a second socket can compete for it.
        const SockAddr held = holder.GetLocalAddress();
        ASSERT_NE(held.port, 0);
        // Address reuse must not help here: on Linux it does not let a second socket bind to a
        // port on which another one is listening.
        for (bool reuse : {true, false}) {
            NetSocketTestSocket second;
            ASSERT_TRUE(second.Create(family, SOCK_STREAM, IPPROTO_TCP));
            EXPECT_FALSE(second.Listen(held, reuse)) << "reuse " << reuse;
            EXPECT_EQ(second.lastError(), EADDRINUSE);
            // Never moved to a port of the system's choice.
            EXPECT_EQ(second.GetLocalAddress().port, 0);
            EXPECT_FALSE(second.GetErrorText().empty());
        }
        // The listener accepts a loopback connection and names its peer.
        NetSocketTestSocket client;
        ASSERT_TRUE(client.Create(family, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_storage native{};
        const uint32_t nativeLength = held.ToNative(&native);
        // The result is not looked at, since a connection that does not reach the listener shows
        // up as the poll below running out after ten seconds.
        connect(client.fd(), reinterpret_cast<sockaddr*>(&native), nativeLength);
        pollfd entry{holder.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 10000), 1);
        SockAddr peer;
        NetSocketTestSocket accepted(holder.Accept(&peer));
        ASSERT_NE(accepted.fd(), -1);
        EXPECT_EQ(peer.port, client.GetLocalAddress().port);
        EXPECT_EQ(accepted.GetPeerAddress().port, client.GetLocalAddress().port);
    }
}

TEST(NetSocket, MoveTakesDescriptor) {
    NetSocketTestSocket a;
    ASSERT_TRUE(a.Create(SockAddr::kFamilyIPv4, SOCK_DGRAM, IPPROTO_UDP));
    const int fd = a.fd();
    NetSocketTestSocket b(std::move(a));
    // Reading the moved-from socket is intended: a move must leave -1 behind, so that two objects
    // do not hold the same descriptor.
    EXPECT_EQ(a.fd(), -1);
    EXPECT_EQ(b.fd(), fd);
    NetSocketTestSocket c;
    c = std::move(b);
    EXPECT_EQ(c.fd(), fd);
    EXPECT_EQ(b.fd(), -1);
    EXPECT_EQ(a.GetLocalAddress(), SockAddr::MakeAny(SockAddr::kIPv6Available));
}

// The sizes as the system reports them (twice what was set).
std::pair<int, int> NetSocketRawBuffers(int fd) {
    int send = 0;
    int receive = 0;
    socklen_t length = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &length);
    // getsockopt writes the length back through the pointer, so it is set again before the second
    // call.
    length = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &length);
    return {send, receive};
}

class NetSocketSettingsLink : public QuietCoreLink {
public:
    // The settings member is initialised before this body runs, although it is declared further
    // down, so there is an object to register into.
    NetSocketSettingsLink() { RegisterTransferSettings(*settings); }
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
};

// Any size set on a Linux TCP socket switches the kernel's sizing off and
// caps it; at the registered defaults the socket keeps the sizes a fresh
// socket has, and only a size the user chose is set.
TEST(NetSocket, TcpBuffersAtTheirDefaultsAreLeftToTheKernel) {
    ResetSocketBufferRecord();
    const SockAddr loopback = SockAddr::Parse("127.0.0.1:0");
    TcpSocket fresh(loopback);
    ASSERT_NE(fresh.fd(), -1);
    const std::pair<int, int> kernel = NetSocketRawBuffers(fresh.fd());

    // No core link is installed yet, so there are no settings to apply and the sizes must stay as
    // they were.
    TcpSocket withoutLink(loopback);
    withoutLink.ApplyBufferSettings();
    EXPECT_EQ(NetSocketRawBuffers(withoutLink.fd()), kernel);

    NetSocketSettingsLink link;
    // The link is a local object behind a global pointer. The checks up to the point where it is
    // cleared are EXPECTs, which do not leave the test early with the pointer still set.
    Net::SetCoreLink(&link);
    TcpSocket atDefaults(loopback);
    atDefaults.ApplyBufferSettings();
    EXPECT_EQ(NetSocketRawBuffers(atDefaults.fd()), kernel);

    // A size of 0 differs from the registered default but also counts as no choice.
    link.settings->Set<int>(tsid::net_tcp_so_sndbuf, 0);
    link.settings->Set<int>(tsid::net_tcp_so_rcvbuf, 0);
    TcpSocket atZero(loopback);
    atZero.ApplyBufferSettings();
    EXPECT_EQ(NetSocketRawBuffers(atZero.fd()), kernel);

    constexpr int kChosen = 262144;
    link.settings->Set<int>(tsid::net_tcp_so_sndbuf, kChosen);
    link.settings->Set<int>(tsid::net_tcp_so_rcvbuf, kChosen);
    TcpSocket chosen(loopback);
    chosen.ApplyBufferSettings();
    Net::SetCoreLink(nullptr);
    ResetSocketBufferRecord();
    // 262144 set for both directions reads back as 524288. A kernel limit below 262144 for plain
    // sets would give a smaller value.
    EXPECT_EQ(NetSocketRawBuffers(chosen.fd()), std::make_pair(2 * kChosen, 2 * kChosen));
}

}  // namespace
