#include "net/UdpRecvBatch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "net/UdpSendBatch.h"

namespace udp_recv_batch_test {

// A bound loopback datagram socket with packet information on, as the
// manager's sockets have it.
class RecvSocket {
public:
    RecvSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        socklen_t length = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~RecvSocket() { ::close(fd_); }
    RecvSocket(const RecvSocket&) = delete;
    RecvSocket& operator=(const RecvSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return ntohs(address_.sin_port); }
    const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t toLength() const { return sizeof address_; }

private:
    int fd_;
    sockaddr_in address_{};
};

std::vector<uint8_t> Numbered(size_t length, uint32_t number) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(number * 37 + i);
    return bytes;
}

struct Got {
    uint16_t sourcePort;
    SockAddr destination;
    std::vector<uint8_t> bytes;
};

// Every datagram the batch hands out until `want` came or two seconds passed.
std::vector<Got> ReceiveAll(UdpRecvBatch& batch, int fd, size_t want, int* calls = nullptr) {
    std::vector<Got> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1) continue;
        const int received = batch.Receive(fd);
        EXPECT_GE(received, 0) << errno;
        if (received <= 0) continue;
        if (calls != nullptr) ++*calls;
        UdpRecvBatch::Datagram d;
        while (batch.Next(&d)) {
            const auto* source = reinterpret_cast<const sockaddr_in*>(d.source);
            got.push_back({ntohs(source->sin_port), d.destination, std::vector<uint8_t>(d.data, d.data + d.length)});
        }
    }
    return got;
}

class UdpRecvBatchOrder : public ::testing::TestWithParam<bool> {};

// Runs of equal datagrams (sent as trains), a shorter last one, an empty
// one and odd sizes come out whole and in the order they were sent, with
// or without coalescing; coalesced, trains take fewer messages.
TEST_P(UdpRecvBatchOrder, EveryDatagramComesWholeAndInOrder) {
    RecvSocket receiver;
    if (GetParam()) {
        ASSERT_TRUE(UdpRecvBatch::EnableCoalescing(receiver.fd()));
    }
    RecvSocket sender;
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < 200; ++i) sent.push_back(Numbered(1472, i));
    sent.push_back(Numbered(300, 200));
    sent.push_back({});
    for (uint32_t i = 0; i < 50; ++i) sent.push_back(Numbered(100 + 37 * i, 300 + i));
    for (uint32_t i = 0; i < 100; ++i) sent.push_back(Numbered(1200, 400 + i));
    UdpSendBatch out(true);
    for (const auto& bytes : sent)
        out.Add(sender.fd(), receiver.to(), receiver.toLength(), bytes.data(), bytes.size(), false);
    ASSERT_EQ(out.Flush(sender.fd()), sent.size());

    UdpRecvBatch batch;
    int calls = 0;
    const std::vector<Got> got = ReceiveAll(batch, receiver.fd(), sent.size(), &calls);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].bytes, sent[i]) << "datagram " << i;
        EXPECT_EQ(got[i].sourcePort, sender.port());
        EXPECT_EQ(got[i].destination, SockAddr::FromIPv4(0x7f000001, 0));
    }
    EXPECT_EQ(batch.truncated(), 0u);
    // 351 datagrams in messages of 16: at least 22 calls one by one.
    if (GetParam()) {
        EXPECT_LT(calls, 22);
    }
}

INSTANTIATE_TEST_SUITE_P(Coalescing, UdpRecvBatchOrder, ::testing::Values(true, false));

// A datagram larger than a message's room is dropped whole and counted;
// the datagrams around it come through untouched. A train too long for
// the room goes the same way.
TEST(UdpRecvBatchSizes, AMessageThatDoesNotFitIsDroppedWhole) {
    RecvSocket receiver;
    ASSERT_TRUE(UdpRecvBatch::EnableCoalescing(receiver.fd()));
    RecvSocket sender;
    const std::vector<std::vector<uint8_t>> sent = {Numbered(500, 1), Numbered(1500, 2), Numbered(1000, 3),
                                                    Numbered(1001, 4), Numbered(700, 5)};
    for (const auto& bytes : sent)
        ASSERT_EQ(::sendto(sender.fd(), bytes.data(), bytes.size(), 0, receiver.to(), receiver.toLength()),
                  ssize_t(bytes.size()));
    UdpRecvBatch batch(4, 1000);
    std::vector<Got> got = ReceiveAll(batch, receiver.fd(), 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, sent[0]);
    EXPECT_EQ(got[1].bytes, sent[2]);
    EXPECT_EQ(got[2].bytes, sent[4]);
    EXPECT_EQ(batch.truncated(), 2u);

    // Three 600-byte datagrams as one train: 1800 bytes in a 1000-byte room.
    UdpSendBatch out(true);
    for (uint32_t i = 0; i < 3; ++i) {
        const auto bytes = Numbered(600, 10 + i);
        out.Add(sender.fd(), receiver.to(), receiver.toLength(), bytes.data(), bytes.size(), false);
    }
    const auto last = Numbered(200, 20);
    ASSERT_EQ(out.Flush(sender.fd()), 3u);
    ASSERT_EQ(::sendto(sender.fd(), last.data(), last.size(), 0, receiver.to(), receiver.toLength()),
              ssize_t(last.size()));
    got = ReceiveAll(batch, receiver.fd(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, last);
    EXPECT_EQ(batch.truncated(), 3u);
}

// Two senders interleaved: each one's datagrams come in its own order,
// every one of them, with its own source.
TEST(UdpRecvBatchSenders, TwoSendersEachKeepTheirOrder) {
    RecvSocket receiver;
    ASSERT_TRUE(UdpRecvBatch::EnableCoalescing(receiver.fd()));
    RecvSocket first;
    RecvSocket second;
    constexpr uint32_t kRounds = 40;
    UdpSendBatch outFirst(true);
    UdpSendBatch outSecond(true);
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> sent;
    for (uint32_t round = 0; round < kRounds; ++round) {
        // A train of eight from one, single datagrams from the other.
        for (uint32_t i = 0; i < 8; ++i) {
            sent[first.port()].push_back(Numbered(1400, round * 8 + i));
            const auto& bytes = sent[first.port()].back();
            outFirst.Add(first.fd(), receiver.to(), receiver.toLength(), bytes.data(), bytes.size(), false);
        }
        ASSERT_EQ(outFirst.Flush(first.fd()), 8u);
        sent[second.port()].push_back(Numbered(90 + round, 1000 + round));
        const auto& bytes = sent[second.port()].back();
        ASSERT_EQ(::sendto(second.fd(), bytes.data(), bytes.size(), 0, receiver.to(), receiver.toLength()),
                  ssize_t(bytes.size()));
    }
    UdpRecvBatch batch;
    const std::vector<Got> got = ReceiveAll(batch, receiver.fd(), kRounds * 9);
    ASSERT_EQ(got.size(), kRounds * 9);
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> bySource;
    for (const Got& g : got) bySource[g.sourcePort].push_back(g.bytes);
    EXPECT_EQ(bySource, sent);
}

// Nothing waiting is no failure; a descriptor that is no socket is.
TEST(UdpRecvBatchSenders, AnEmptySocketAnswersZeroAndABadOneFails) {
    RecvSocket receiver;
    UdpRecvBatch batch;
    EXPECT_EQ(batch.Receive(receiver.fd()), 0);
    UdpRecvBatch::Datagram d;
    EXPECT_FALSE(batch.Next(&d));
    errno = 0;
    EXPECT_EQ(batch.Receive(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace udp_recv_batch_test
