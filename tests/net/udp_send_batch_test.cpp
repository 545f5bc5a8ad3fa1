#include "net/UdpSendBatch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace udp_send_batch_test {

// A bound loopback datagram socket of the test's own.
class BatchSocket {
public:
    BatchSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        socklen_t length = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~BatchSocket() { ::close(fd_); }
    BatchSocket(const BatchSocket&) = delete;
    BatchSocket& operator=(const BatchSocket&) = delete;

    int fd() const { return fd_; }
    const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t toLength() const { return sizeof address_; }

    // Every datagram that arrives until none came for 200 ms.
    std::vector<std::vector<uint8_t>> Drain() {
        std::vector<std::vector<uint8_t>> got;
        pollfd entry{fd_, POLLIN, 0};
        while (::poll(&entry, 1, 200) == 1) {
            std::vector<uint8_t> bytes(70000);
            const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
            if (n < 0) break;
            bytes.resize(size_t(n));
            got.push_back(std::move(bytes));
        }
        return got;
    }

private:
    int fd_;
    sockaddr_in address_{};
};

std::vector<uint8_t> Datagram(size_t length, uint32_t number) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(number * 31 + i);
    return bytes;
}

struct Sent {
    int to;  // 0 or 1: which receiver
    std::vector<uint8_t> bytes;
};

// What each receiver should see: its datagrams, in the order they were added.
std::vector<std::vector<uint8_t>> For(const std::vector<Sent>& sent, int to) {
    std::vector<std::vector<uint8_t>> wanted;
    for (const Sent& s : sent)
        if (s.to == to) wanted.push_back(s.bytes);
    return wanted;
}

class UdpSendBatchTest : public ::testing::TestWithParam<bool> {};

// Runs of full datagrams with a short one at their end, datagrams to two
// addresses interleaved, runs longer than one segmented send carries, and a
// datagram that must go alone: each receiver gets exactly its datagrams, in
// order, with segmentation on and off.
TEST_P(UdpSendBatchTest, EveryDatagramArrivesWholeAndInOrder) {
    BatchSocket sender, first, second;
    const BatchSocket* receivers[] = {&first, &second};
    std::vector<Sent> sent;
    uint32_t number = 0;
    for (int i = 0; i < 100; ++i) sent.push_back({0, Datagram(1472, number++)});
    sent.push_back({0, Datagram(300, number++)});
    for (int i = 0; i < 10; ++i) sent.push_back({i % 2, Datagram(1200, number++)});
    sent.push_back({1, Datagram(20, number++)});
    sent.push_back({1, Datagram(20, number++)});
    sent.push_back({1, Datagram(1472, number++)});
    for (int i = 0; i < 5; ++i) sent.push_back({0, Datagram(1000, number++)});

    UdpSendBatch batch(GetParam());
    for (size_t i = 0; i < sent.size(); ++i) {
        const BatchSocket* to = receivers[sent[i].to];
        batch.Add(sender.fd(), to->to(), to->toLength(), sent[i].bytes.data(), sent[i].bytes.size(), i == 105);
    }
    EXPECT_EQ(batch.Flush(sender.fd()), sent.size());
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(first.Drain(), For(sent, 0));
    EXPECT_EQ(second.Drain(), For(sent, 1));
    EXPECT_EQ(batch.segmenting(), GetParam());
}

// More than the batch holds: Add flushes by itself and nothing is lost.
TEST_P(UdpSendBatchTest, AFullBatchFlushesOnItsOwn) {
    BatchSocket sender, receiver;
    std::vector<Sent> sent;
    for (uint32_t i = 0; i < UdpSendBatch::kMaxDatagrams + 10; ++i) sent.push_back({0, Datagram(1472, i)});
    UdpSendBatch batch(GetParam());
    for (const Sent& s : sent) batch.Add(sender.fd(), receiver.to(), receiver.toLength(), s.bytes.data(), s.bytes.size(), false);
    EXPECT_EQ(batch.size(), 10u);
    batch.Flush(sender.fd());
    EXPECT_EQ(receiver.Drain(), For(sent, 0));
}

INSTANTIATE_TEST_SUITE_P(Segmentation, UdpSendBatchTest, ::testing::Values(true, false));

// Segmented, a pass's datagrams to one peer take a few calls instead of one each.
TEST(UdpSendBatchCallsTest, EqualDatagramsToOnePeerGoInFewCalls) {
    BatchSocket sender, receiver;
    UdpSendBatch batch(true);
    const std::vector<uint8_t> bytes = Datagram(1472, 7);
    for (int i = 0; i < 200; ++i)
        batch.Add(sender.fd(), receiver.to(), receiver.toLength(), bytes.data(), bytes.size(), false);
    EXPECT_EQ(batch.Flush(sender.fd()), 200u);
    EXPECT_LE(batch.sendCalls(), 2u);
    EXPECT_EQ(receiver.Drain().size(), 200u);
}

// A socket that refuses segmented sends (one without checksums): the batch
// sends the datagrams one by one instead, from then on, and loses none.
TEST(UdpSendBatchCallsTest, ARefusedSegmentedSendFallsBackToSingleDatagrams) {
    BatchSocket sender, receiver;
    const int on = 1;
    ASSERT_EQ(::setsockopt(sender.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    UdpSendBatch batch(true);
    std::vector<Sent> sent;
    for (uint32_t i = 0; i < 50; ++i) sent.push_back({0, Datagram(1472, i)});
    for (const Sent& s : sent) batch.Add(sender.fd(), receiver.to(), receiver.toLength(), s.bytes.data(), s.bytes.size(), false);
    EXPECT_EQ(batch.Flush(sender.fd()), sent.size());
    EXPECT_FALSE(batch.segmenting());
    EXPECT_EQ(receiver.Drain(), For(sent, 0));
}

}  // namespace udp_send_batch_test
