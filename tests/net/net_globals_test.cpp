/*
 * Drives a Net::Globals object through limits, refills and payload checks, and compares the
 * reported rates, the UDP payload limit and the too-low warning with fixed expectations. The order
 * matters: SetLimits stores a limit, RefillPools puts it into force, and RunPayloadCheck then
 * judges it. Checks take their time as an argument, so the 330-second hold is tested without
 * waiting; one test runs the real quota thread instead. Warnings arrive at a recorder that the
 * fixture attaches before each test and detaches afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/LineCapture.h"
#include "net/NetGlobals.h"
#include "support/Deadline.h"
#include "util/net/RatePool.h"

namespace {

using namespace std::chrono_literals;
using Net::Globals;

// Keeps the warnings that a Globals object raises and counts the removals. Each method takes the
// lock because the quota thread may call in while the test thread polls Shown().
class BandwidthWarningRecorder final : public Net::RateWarningSink {
public:
    void ShowRateLimitWarning(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock);
        shown.push_back(text);
    }
    void RemoveRateLimitWarning() override {
        std::lock_guard<std::mutex> hold(lock);
        ++removed;
    }
    size_t Shown() {
        std::lock_guard<std::mutex> hold(lock);
        return shown.size();
    }

    // Guards shown and removed. Tests that read those two fields directly, without the lock, do so
    // where no quota thread has been started.
    std::mutex lock;
    std::vector<std::string> shown;
    int removed = 0;
};

// A stopped globals object with one uTP socket charged to its pools.
class BandwidthGlobalsTest : public ::testing::Test {
protected:
    void SetUp() override { globals.SetWarningSink(&sink); }
    // Members are destroyed in reverse order, so sink goes before globals. Clearing the pointer
    // here keeps globals from holding a dead sink while it is torn down.
    void TearDown() override {
        globals.SetWarningSink(nullptr);
        tickets.Release();
    }

    // A limited upload at `limit` bytes per second, then one refill.
    void LimitUpload(int64_t limit) {
        // Download stays unlimited, so the outcome of a payload check depends on the upload limit
        // alone. The refill must follow, as a limit that is merely set does not count yet.
        globals.SetLimits(limit, true, Globals::kNoLimit, false, 0);
        globals.RefillPools(globals.IsPrecise());
    }

    // Has to be declared before tickets, whose initializer calls globals.TransferLinks().
    Globals globals;
    BandwidthWarningRecorder sink;
    Quota::Tickets tickets{globals.TransferLinks(), 0, uTP};
};

// Before the first refill both rates read 0, which differs from the -1 reported for a direction
// without a limit.
TEST_F(BandwidthGlobalsTest, RatesReportTheLimitOfTheLastRefill) {
    // Nothing refilled yet.
    EXPECT_EQ(globals.GetUploadRateKiB(), 0);
    EXPECT_EQ(globals.GetDownloadRateKiB(), 0);

    struct Case {
        int64_t upload;
        bool uploadLimited;
        int64_t download;
        bool downloadLimited;
        int32_t uploadKiB;
        int32_t downloadKiB;
    };
    // Rates are whole KiB, rounded down: 1536 bytes give 1 and 1023 bytes give 0, so a 0 can also
    // mean a limit below 1 KiB. The rows mix limited and unlimited directions to show that each is
    // reported on its own.
    const Case cases[] = {
        {Globals::kNoLimit, false, Globals::kNoLimit, false, -1, -1},
        {100 * 1024, true, Globals::kNoLimit, false, 100, -1},
        {Globals::kNoLimit, false, 1536, true, -1, 1},
        {1023, true, 2048 * 1024, true, 0, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.upload << " / " << c.download);
        globals.SetLimits(c.upload, c.uploadLimited, c.download, c.downloadLimited, 1);
        // A limit takes effect at the next refill, not before.
        globals.RefillPools(false);
        EXPECT_EQ(globals.GetUploadRateKiB(), c.uploadKiB);
        EXPECT_EQ(globals.GetDownloadRateKiB(), c.downloadKiB);
    }
}

// One call sets the limit of both directions, and kNoLimit is the value that takes it away again.
TEST_F(BandwidthGlobalsTest, HardLimitCoversBothPoolsAndNoLimitRemovesIt) {
    EXPECT_EQ(globals.GetUploadHardLimit(), Globals::kNoLimit);
    globals.SetHardLimit(64 * 1024);
    EXPECT_EQ(globals.GetUploadHardLimit(), 64 * 1024);
    EXPECT_EQ(globals.GetDownloadHardLimit(), 64 * 1024);
    globals.SetHardLimit(Globals::kNoLimit);
    EXPECT_EQ(globals.GetUploadHardLimit(), Globals::kNoLimit);
    EXPECT_EQ(globals.GetDownloadHardLimit(), Globals::kNoLimit);
}

TEST_F(BandwidthGlobalsTest, UdpPayloadLimitStaysBetween256AndTheLargestPayload) {
    const auto now = Globals::Clock::now();
    struct Case {
        int64_t limit;
        uint64_t largest;  // raised before the check; never lowered
        uint64_t expected;
    };
    // The rows share one globals object, so their order counts. Once a row has raised the largest
    // payload to 9000 it stays there, which is why the last row passes 1000 and still expects
    // 9000.
    const Case cases[] = {
        {1, 1500, Globals::kMinUdpPayload},        // far below: the floor
        {1024, 1500, Globals::kMinUdpPayload},     //
        {100 * 1000, 1500, 1200},                  // the share's own payload
        {10 * 1000 * 1000, 1500, 1500},            // far above: the largest
        {Globals::kNoLimit, 1500, 1500},           //
        {Globals::kNoLimit, 9000, 9000},           // a manager raised it
        {100 * 1000, 9000, 1200},                  //
        {Globals::kNoLimit, 1000, 9000},           // a smaller one lowers nothing
    };
    EXPECT_EQ(globals.GetUdpPayloadLimit(), Globals::kInitialUdpPayload);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " largest " << c.largest);
        globals.RaiseLargestUdpPayload(c.largest);
        LimitUpload(c.limit);
        // Each row checks at the same instant: a new limit shows in the payload at once, with no
        // time having to pass.
        globals.RunPayloadCheck(now);
        EXPECT_EQ(globals.GetUdpPayloadLimit(), c.expected);
        EXPECT_GE(globals.GetUdpPayloadLimit(), Globals::kMinUdpPayload);
        EXPECT_LE(globals.GetUdpPayloadLimit(), globals.GetLargestUdpPayload());
    }
}

TEST_F(BandwidthGlobalsTest, TooLowWarningOnlyInPreciseModeAndHeld330Seconds) {
    const auto start = Globals::Clock::now();
    LimitUpload(1024);

    // Plain mode: too low, but no warning.
    globals.RunPayloadCheck(start);
    EXPECT_FALSE(globals.IsTooLowWarningShown());
    EXPECT_EQ(sink.Shown(), 0u);

    // Precise mode: the next check shows it, once.
    globals.SetPrecise(true);
    // The hold runs from the last check that found the limit too low, not from the first, so the
    // times below count from here.
    const auto lastTooLow = start + 3s;
    globals.RunPayloadCheck(lastTooLow);
    globals.RunPayloadCheck(lastTooLow);
    EXPECT_TRUE(globals.IsTooLowWarningShown());
    ASSERT_EQ(sink.Shown(), 1u);
    // rfind with position 0 matches at the start or not at all, so this is a prefix test and text
    // after the prefix is left open.
    EXPECT_EQ(sink.shown[0].rfind("Your speed limit is too low for the XVQ or other uTP protocols to work correctly "
                                  "and could cause slow and stalled Jobs.",
                                  0),
              0u);

    // Raised at once: the warning stays until 330 s after the last too-low check.
    LimitUpload(10 * 1000 * 1000);
    // The edge is inclusive: at exactly 330 s the warning is still up, and the check at 331 s
    // takes it down.
    for (const auto at : {lastTooLow + 3s, lastTooLow + 329s, lastTooLow + 330s}) {
        globals.RunPayloadCheck(at);
        EXPECT_TRUE(globals.IsTooLowWarningShown());
    }
    EXPECT_EQ(sink.removed, 0);
    globals.RunPayloadCheck(lastTooLow + 331s);
    EXPECT_FALSE(globals.IsTooLowWarningShown());
    EXPECT_EQ(sink.removed, 1);
    // A check after the removal must not tell the sink a second time.
    globals.RunPayloadCheck(lastTooLow + 400s);
    EXPECT_EQ(sink.removed, 1);
}

TEST_F(BandwidthGlobalsTest, TooLowChecksInPlainModeStillMoveTheDeadline) {
    const auto start = Globals::Clock::now();
    globals.SetPrecise(true);
    LimitUpload(1024);
    globals.RunPayloadCheck(start);
    ASSERT_TRUE(globals.IsTooLowWarningShown());
    // Back to plain mode and still too low 300 s later: shown, and held again.
    globals.SetPrecise(false);
    // This check moves the end of the hold from start + 330 s to start + 630 s. Had plain mode
    // been ignored, the check at 331 s would remove the warning; instead it goes at 631 s. The
    // sink still sees one warning in total, since one already shown is not repeated.
    globals.RunPayloadCheck(start + 300s);
    LimitUpload(10 * 1000 * 1000);
    globals.RunPayloadCheck(start + 331s);
    EXPECT_TRUE(globals.IsTooLowWarningShown());
    globals.RunPayloadCheck(start + 631s);
    EXPECT_FALSE(globals.IsTooLowWarningShown());
    EXPECT_EQ(sink.Shown(), 1u);
}

TEST_F(BandwidthGlobalsTest, QuotaThreadRefillsAndChecksUntilStopped) {
    // Set up before the mode changes, so that the log line looked for at the end is captured.
    LineCapture log;
    globals.SetPrecise(true);
    globals.SetLimits(1024, true, 4096, true, 0);
    globals.StartThread();
    // Starting again replaces the running thread.
    globals.StartThread();
    // The first payload check comes after about three seconds.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (sink.Shown() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The second stop finds no thread left and must do nothing. The values below are read after
    // the join, when no refill or check can change them.
    globals.StopThread();
    globals.StopThread();
    EXPECT_EQ(globals.GetUploadRateKiB(), 1);
    EXPECT_EQ(globals.GetDownloadRateKiB(), 4);
    EXPECT_EQ(sink.Shown(), 1u);
    EXPECT_EQ(globals.GetUdpPayloadLimit(), Globals::kMinUdpPayload);
    EXPECT_TRUE(log.Has("Quota mode changed, precise=1"));
}

// These links belong to the process-wide Globals, not to a fixture's own object. Service traffic
// gets two null links, so it is charged to neither pool.
TEST(BandwidthGlobalsLinks, TransferLinksAreTheProcessPoolsAndServiceLinksNone) {
    const Quota::Links transfer = Net::GetTransferLinks();
    EXPECT_EQ(transfer.first, &Net::GetGlobals().UploadPool());
    EXPECT_EQ(transfer.second, &Net::GetGlobals().DownloadPool());
    const Quota::Links service = Net::GetServiceLinks();
    EXPECT_EQ(service.first, nullptr);
    EXPECT_EQ(service.second, nullptr);
}

}  // namespace
