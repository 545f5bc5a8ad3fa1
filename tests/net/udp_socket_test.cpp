/*
 * Runs UDP sockets over the real loopback interface and checks what they report after a bind, a
 * receive or a failure, and how buffer sizes are chosen. BoundUdp makes the plain sockets, and
 * UdpReadable waits for a datagram before the receives that expect one. The fixture holds a
 * settings root with a child layer for values set by a test, and a log capture in which failed
 * steps are looked up by their messages. The buffer test also touches a record shared by the whole
 * process, so it resets that record before each case and at the end.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "net/UdpSocket.h"
#include "support/ParsedAddress.h"

namespace {

using testsupport::ParsedAddress;

constexpr int kUdpWaitMs = 10000;

// Waits until the socket has a datagram; only a failing test waits long.
bool UdpReadable(const Socket& socket) {
    pollfd entry{socket.fd(), POLLIN, 0};
    // poll returns the number of entries with events: 0 is a timeout and -1 an error, and both
    // count as not readable. An entry with only an error event also gives 1, so callers still
    // check the result of the receive.
    return ::poll(&entry, 1, kUdpWaitMs) == 1;
}

// Each count includes the descriptor the directory iterator itself holds open, so two counts can
// be compared with each other but neither is exact.
size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A bound socket of the given address, or a failed assertion.
std::unique_ptr<UdpSocket> BoundUdp(const char* address) {
    auto socket = std::make_unique<UdpSocket>();
    // Callers name no port, so the bind asks for port 0 and the system picks a free one;
    // GetAddress tells which.
    const SockAddr local = ParsedAddress(address);
    // A fatal ASSERT needs a function that returns void, so failures are only recorded here and
    // the caller still gets a non-null socket, perhaps an unbound one.
    EXPECT_TRUE(socket->MakeSocket(local));
    EXPECT_EQ(socket->Bind(local), 0) << address;
    return socket;
}

class UdpSocketTest : public ::testing::Test {
protected:
    UdpSocketTest() : root(std::make_shared<TransferSettings>(nullptr)) {
        RegisterTransferSettings(*root);
        layer = TransferSettings::CreateChild(*root);
    }

    std::shared_ptr<TransferSettings> root;
    std::shared_ptr<TransferSettings> layer;
    LineCapture log;
};

TEST_F(UdpSocketTest, WildcardSocketLearnsEachDatagramsDestination) {
    struct Case {
        const char* wildcard;
        const char* sender;
        const char* target;  // host part; the wildcard socket's port is added
    };
    const Case cases[] = {
        {"0.0.0.0", "127.0.0.1", "127.0.0.2"},
        {"0.0.0.0", "127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.1", "127.3.4.5"},
        {"[::]", "[::1]", "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto receiver = BoundUdp(c.wildcard);
        const auto sender = BoundUdp(c.sender);
        SockAddr target = ParsedAddress(c.target);
        target.port = receiver->GetAddress().port;
        // sizeof counts the terminating zero, so 9 bytes travel and are compared.
        const char payload[] = "where to";
        ASSERT_EQ(sender->SendTo(target, payload, sizeof(payload), 0), static_cast<ssize_t>(sizeof(payload)));

        ASSERT_TRUE(UdpReadable(*receiver));
        char buffer[64];
        SockAddr source;
        SockAddr destination;
        ASSERT_EQ(receiver->RecvFromTo(&source, &destination, buffer, sizeof(buffer)), static_cast<int>(sizeof(payload)));
        EXPECT_EQ(std::memcmp(buffer, payload, sizeof(payload)), 0);
        EXPECT_EQ(source, sender->GetAddress());
        // RecvFromTo learns the host the datagram was sent to but leaves the port 0, unlike the
        // native receive in the next test, which fills in a port given by its caller.
        EXPECT_EQ(destination, ParsedAddress(c.target));
        EXPECT_EQ(destination.port, 0);
    }
}

TEST_F(UdpSocketTest, NativeReceiveKeepsTheSourceNativeAndGivesTheLocalPort) {
    const auto receiver = BoundUdp("0.0.0.0");
    const auto sender = BoundUdp("127.0.0.1");
    SockAddr target = ParsedAddress("127.0.0.2");
    target.port = receiver->GetAddress().port;
    sockaddr_storage native{};
    const uint32_t nativeLength = target.ToNative(&native);
    ASSERT_EQ(sender->SendToNative("x", 1, 0, &native, nativeLength), 1);

    ASSERT_TRUE(UdpReadable(*receiver));
    // The bytes are read through a sockaddr pointer below, so the char array needs the alignment
    // of a native address.
    alignas(sockaddr_storage) char source[UdpSocket::kNativeAddressSize];
    SockAddr destination = SockAddr::MakeNone();
    char buffer[8];
    // The local port is the caller's word: 4242 comes back in destination, whatever port the
    // socket is bound to.
    ASSERT_EQ(receiver->RecvFromToNative(source, &destination, 4242, buffer, sizeof(buffer)), 1);
    EXPECT_EQ(SockAddr::FromNative(reinterpret_cast<const sockaddr*>(source)), sender->GetAddress());
    EXPECT_EQ(destination, ParsedAddress("127.0.0.2:4242"));

    // Nothing waiting: recvmsg's result, outputs untouched.
    SockAddr untouched = ParsedAddress("10.9.8.7");
    // No wait comes first, because the only datagram has been read. The receive has to return -1
    // at once; a blocking one would hang the test.
    EXPECT_EQ(receiver->RecvFromToNative(source, &untouched, 1, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(untouched, ParsedAddress("10.9.8.7"));
    SockAddr from = ParsedAddress("10.9.8.7");
    EXPECT_EQ(receiver->RecvFromTo(&from, &untouched, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(from, ParsedAddress("10.9.8.7"));
}

TEST_F(UdpSocketTest, PortZeroReportsTheAssignedPort) {
    for (const char* address : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(address);
        log.Clear();
        const auto socket = BoundUdp(address);
        const SockAddr bound = socket->GetAddress();
        EXPECT_NE(bound.port, 0);
        EXPECT_EQ(bound.port, socket->GetLocalAddress().port);
        // The text is built from the address read back after the bind, so a log line showing the
        // requested port 0 would not match.
        EXPECT_TRUE(log.Has("UDP: UDP: bound listening socket " + std::to_string(socket->fd()) + " to IP " +
                            bound.ToTextWithPort()))
            << testing::PrintToString(log.Lines());
    }
    EXPECT_STREQ(UdpSocket().GetTypeName(), "udp");
}

TEST_F(UdpSocketTest, FailedIPv6OnlyStopsBeforeTheBind) {
    // An IPv4 descriptor refuses the IPv6 options.
    UdpSocket socket;
    ASSERT_TRUE(socket.MakeSocket(ParsedAddress("127.0.0.1")));
    // The address is IPv6 but the descriptor was made for IPv4, so the first IPv6 option already
    // fails and ends the bind.
    EXPECT_EQ(socket.Bind(ParsedAddress("[::1]:0")), -1);
    EXPECT_EQ(log.Matching("UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_V6ONLY) failed: ").size(), 1u);
    // The next option and the bind itself would fail on this descriptor too, so the absence of
    // their messages shows that neither was tried.
    EXPECT_TRUE(log.Matching("UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_RECVPKTINFO)").empty());
    EXPECT_TRUE(log.Matching("UDP: UDP port bind failed").empty());
    EXPECT_EQ(socket.GetLocalAddress().port, 0);

    UdpSocket inProcess;
    ASSERT_TRUE(inProcess.MakeSocket(ParsedAddress("127.0.0.1")));
    SockAddr other = SockAddr::MakeNone();
    EXPECT_EQ(inProcess.Bind(other), -1);
    EXPECT_TRUE(log.Has("UDP: Udp socket setup is failed: unknown address family"));
}

TEST_F(UdpSocketTest, WrappedSocketThatCannotBindHoldsNothing) {
    const auto holder = BoundUdp("127.0.0.1");
    // Counted after the holder is open, so the only change the second count could show is a
    // descriptor left behind by the failed socket.
    const size_t before = OpenDescriptors();
    // The second argument asks for port reuse. With false, the port of the live holder is refused.
    const WrappedUdpSocket busy(holder->GetAddress(), false, *layer);
    EXPECT_EQ(busy.fd(), -1);
    EXPECT_EQ(busy.GetAddress(), SockAddr::MakeAny(SockAddr::kIPv6Available));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(log.Matching("UDP: UDP port bind failed " + holder->GetAddress().ToTextWithPort() + ": ").size(), 1u);
}

TEST_F(UdpSocketTest, WrappedSocketsWithReusePortShareOnePort) {
    // A port a plain bind found free: port 0 with the flag may join the
    // sockets of another process, which would lose datagrams to this one.
    SockAddr free = ParsedAddress("127.0.0.1:0");
    {
        // The inner scope closes the probe before the sockets below bind. It has no reuse flag, so
        // while open it would keep them off the port.
        const WrappedUdpSocket probe(free, false, *layer);
        ASSERT_NE(probe.fd(), -1);
        free = probe.GetAddress();
    }
    const WrappedUdpSocket first(free, true, *layer);
    ASSERT_NE(first.fd(), -1);
    EXPECT_TRUE(first.ReusesPort());
    const WrappedUdpSocket second(first.GetAddress(), true, *layer);
    EXPECT_NE(second.fd(), -1);
    EXPECT_EQ(second.GetAddress(), first.GetAddress());
    // Without the flag the port stays taken.
    const WrappedUdpSocket third(first.GetAddress(), false, *layer);
    EXPECT_EQ(third.fd(), -1);
}

// A value set under the new key wins, then one set under the old key, and the default applies only
// when neither is set. With 1048576 under the old key the result is 1048576; adding 4194304 under
// the new key makes it 4194304.
TEST_F(UdpSocketTest, NewBufferKeyWinsUnlessOnlyItsDefaultStandsAgainstTheOldKey) {
    struct Case {
        uint64_t oldId;
        uint64_t newId;
        int oldValue;  // 0: not set above the defaults
        int newValue;
        int expected;
    };
    const Case cases[] = {
        {tsid::net_max_so_sndbuf, tsid::net_udp_so_sndbuf, 0, 0, 2097152},
        {tsid::net_max_so_sndbuf, tsid::net_udp_so_sndbuf, 1048576, 0, 1048576},
        {tsid::net_max_so_sndbuf, tsid::net_udp_so_sndbuf, 1048576, 4194304, 4194304},
        {tsid::net_max_so_sndbuf, tsid::net_udp_so_sndbuf, 0, 3000000, 3000000},
        {tsid::net_max_so_rcvbuf, tsid::net_udp_so_rcvbuf, 0, 0, 20971520},
        {tsid::net_max_so_rcvbuf, tsid::net_udp_so_rcvbuf, 1048576, 0, 1048576},
        {tsid::net_max_so_rcvbuf, tsid::net_udp_so_rcvbuf, 1048576, 8388608, 8388608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.newId << " old " << c.oldValue << " new " << c.newValue);
        auto chain = TransferSettings::CreateChild(*root);
        // A zero is not stored, because a stored value would count as set and hide the default
        // that the case is about.
        if (c.oldValue != 0) {
            ASSERT_TRUE(chain->Set<int>(c.oldId, c.oldValue));
        }
        if (c.newValue != 0) {
            ASSERT_TRUE(chain->Set<int>(c.newId, c.newValue));
        }
        EXPECT_EQ(GetUdpBufferSetting(*chain, c.oldId, c.newId), c.expected);
        // Held by a middle layer counts as set too.
        auto leaf = TransferSettings::CreateChild(*chain);
        EXPECT_EQ(GetUdpBufferSetting(*leaf, c.oldId, c.newId), c.expected);
    }
}

// Keeps what was set; a new socket starts with small buffers.
class UdpBufferOptions final : public SocketOptionLayer {
public:
    // Answers from memory, so the kernel's limits and its doubling of requested sizes cannot alter
    // the numbers compared. An option other than SO_SNDBUF is taken as the receive buffer.
    bool GetBufferSize(int, int option, int* value) override {
        *value = option == SO_SNDBUF ? send : receive;
        return true;
    }
    bool SetBufferSize(int, int option, int value) override {
        (option == SO_SNDBUF ? send : receive) = value;
        return true;
    }
    int send = 4096;
    int receive = 4096;
};

TEST_F(UdpSocketTest, BufferSizesReachTheSocketCappedByEarlierGrantsUnlessOverridden) {
    ASSERT_TRUE(layer->Set<int>(tsid::net_max_so_sndbuf, 65536));
    ASSERT_TRUE(layer->Set<int>(tsid::net_udp_so_rcvbuf, 98304));
    struct Case {
        bool overrideLimits;
        int expectedSend;
    };
    // Earlier UDP sockets got only 50,000 bytes of send buffer.
    for (const Case& c : {Case{false, 50000}, Case{true, 65536}}) {
        SCOPED_TRACE(c.overrideLimits);
        ResetSocketBufferRecord();
        // The send size wanted is 65536 and the record says 50000 was granted, so the smaller
        // 50000 is used unless limits are overridden. Nothing is recorded for receiving, so 98304
        // passes in both cases.
        RecordSocketBufferShortfall(Socket::kProtocolUdp, SO_SNDBUF, 50000, 100000);
        ASSERT_TRUE(layer->Set<bool>(tsid::net_override_os_sockbuf_limit, c.overrideLimits));
        // Declared before the socket and so destroyed after it, which keeps the pointer given to
        // the socket valid for the socket's whole life.
        UdpBufferOptions options;
        UdpSocket socket;
        ASSERT_TRUE(socket.MakeSocket(ParsedAddress("127.0.0.1")));
        socket.SetOptionLayer(&options);
        ApplyUdpBufferSizes(socket, *layer);
        EXPECT_EQ(options.send, c.expectedSend);
        EXPECT_EQ(options.receive, 98304);
    }
    // The record outlives this test, and a leftover limit would shrink the buffers of tests that
    // run later in the process.
    ResetSocketBufferRecord();
}

}  // namespace
