/*
 * Feeds DataPipeInfo byte totals at invented times and checks the rates it derives, so that no
 * test has to wait for a real second. A rate reads -1 until the first update. The other tests
 * cover addresses that stay as first learned, an identity that can be set a single time, and rates
 * read by one thread while another updates them.
 */
#include "net/DataPipeInfo.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Times are passed in microseconds, so 1000 bytes over one kSecond is a rate of 1000.
constexpr uint64_t kSecond = 1000000;

// In these steps a rate is the mean of the samples since that direction last fell to 0, while the
// peak is the largest single sample. Receiving 1000, 2000 and 3000 in three seconds gives 6000 / 3
// = 2000 with a peak of 3000. After the idle second, 1000 sent gives 1000 and not 7000 / 4 = 1750,
// because the samples before the pause no longer count.
TEST(DataPipeInfo, RatesFromTotals) {
    DataPipeInfo info(SockAddr::Parse("127.0.0.1:1"), SockAddr::Parse("127.0.0.1:2"));
    EXPECT_EQ(info.GetSendRate(), -1);
    EXPECT_EQ(info.GetReceiveRate(), -1);
    EXPECT_EQ(info.GetPeakReceiveRate(), -1);
    EXPECT_EQ(info.GetMeasured(), -1);

    uint64_t now = 100 * kSecond;
    info.UpdateRatesAt(0, 0, 1, now);
    EXPECT_EQ(info.GetSendRate(), 0);
    EXPECT_EQ(info.GetMeasured(), 1);
    struct Step {
        int64_t received;
        int64_t sent;
        uint64_t advance;
        int64_t receiveRate;
        int64_t sendRate;
        int64_t peak;
    } steps[] = {
        {1000, 3000, kSecond, 1000, 3000, 1000},
        {3000, 6000, kSecond, 1500, 3000, 2000},
        {6000, 6000, kSecond, 2000, 0, 3000},          // sending idle for a second: 0 at once
        {6000, 6000, kSecond / 2, 2000, 0, 3000},      // under a second: no sample
        {500, 7000, kSecond / 2, 0, 1000, 3000},       // receive counter went back
        {1500, 7000, kSecond, 1000, 0, 3000},
    };
    for (const Step& s : steps) {
        now += s.advance;
        info.UpdateRatesAt(s.received, s.sent, 1, now);
        EXPECT_EQ(info.GetReceiveRate(), s.receiveRate) << s.received;
        EXPECT_EQ(info.GetSendRate(), s.sendRate) << s.sent;
        EXPECT_EQ(info.GetPeakReceiveRate(), s.peak) << s.received;
    }
}

TEST(DataPipeInfo, AddressesAndIdentity) {
    const SockAddr any = SockAddr::MakeAny(SockAddr::kIPv6Available);
    DataPipeInfo info(any, SockAddr::Parse("10.0.0.1:5"));
    EXPECT_FALSE(info.local().has_value());
    EXPECT_EQ(info.local().GetOrEmpty(), any);
    // A wildcard address does not count as known, so local stays unset, and a remote address that
    // is already known is not overwritten by a later one.
    info.SetAddresses(any, SockAddr::Parse("10.0.0.2:6"));
    EXPECT_FALSE(info.local().has_value());
    EXPECT_EQ(info.remote().GetOrEmpty(), SockAddr::Parse("10.0.0.1:5"));
    info.SetAddresses(SockAddr::Parse("127.0.0.1:7"), any);
    EXPECT_EQ(info.local().GetOrEmpty(), SockAddr::Parse("127.0.0.1:7"));

    EXPECT_EQ(info.identity(), nullptr);
    const uint8_t id[] = {1, 2, 3};
    info.SetIdentity(id, sizeof(id));
    ASSERT_NE(info.identity(), nullptr);
    EXPECT_EQ(info.identity()->size(), 3u);
    // The death check runs its statement in a child process, so the identity held here stays as it
    // was.
    EXPECT_DEATH(info.SetIdentity(id, sizeof(id)), "");
}

TEST(DataPipeInfo, RatesReadFromAnotherThread) {
    DataPipeInfo info(SockAddr::Parse("127.0.0.1:1"), SockAddr::Parse("127.0.0.1:2"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        int64_t seen = 0;
        while (!done.load()) seen += info.GetReceiveRate() + info.GetPeakReceiveRate() + info.GetSendRate();
        (void)seen;
    });
    // The total grows by 100 a second from the first update on, so the mean is 100 however many
    // samples it covers.
    for (int i = 1; i <= 2000; ++i) info.UpdateRatesAt(i * 100, i * 50, 1, static_cast<uint64_t>(i) * kSecond);
    done = true;
    reader.join();
    EXPECT_EQ(info.GetReceiveRate(), 100);
}

}  // namespace
