/*
 * Drives the session statistics controller second by second against a fake host and checks what
 * its queries then report. A test sets plain fields on the host, moves the global wall clock and
 * ticks in one step, then reads charts, averages, disk lists, totals or warnings. Charts and disk
 * lists are reduced to timestamps or drive ids so that expectations stay short. Host values have
 * to be in place before the tick that should see them, because samples are taken there. The clock
 * and two global settings outlive a test, so the fixture saves and restores them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreServices.h"
#include "core/NullTransfer.h"
#include "core/state/SessionStatController.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/services/SystemResources.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/LineCapture.h"
#include "fs/util/DiskInfo.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

// Answers the controller from public fields, so a test changes the next tick's input by plain
// assignment. By default the core is neither started nor shutting down and has no disks.
class SessionStatsHost final : public SessionStatHost {
public:
    bool IsShuttingDown() const override { return shuttingDown; }
    bool IsCoreStarted() const override { return started; }
    uint64_t GetDownloadSpeed() const override { return down; }
    uint64_t GetUploadSpeed() const override { return up; }
    // The vector holds borrowed pointers. Transfers living on a test's stack must outlast the
    // ticks and queries that reach them.
    const std::vector<BaseTransfer*>& GetStatTransfers() const override { return transfers; }
    DiskIO* GetStatDiskIO() const override { return diskIo.get(); }
    SystemResources* GetStatResources() const override { return resources.get(); }
    int32_t GetDiskListInterval() const override { return 60; }
    std::pair<uint64_t, uint64_t> GetUsageTotals() const override { return totals; }

    bool shuttingDown = false;
    bool started = false;
    uint64_t down = 0;
    uint64_t up = 0;
    std::vector<BaseTransfer*> transfers;
    // The host owns these two and hands out raw pointers, so they must not be released while the
    // controller can still ask for them.
    std::shared_ptr<DiskIO> diskIo;
    std::unique_ptr<SystemResources> resources;
    std::pair<uint64_t, uint64_t> totals{0, 0};
};

// By default an online peer without a direct connection and with nothing to transfer. Tests raise
// the fields that should make it count.
class SessionStatsPeer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return PeerID(); }
    SYNC_ERROR GetLastErrorCode() const override { return SYNC_ERROR(); }
    bool IsOnline() const override { return online; }
    uint64_t GetBytesToDownload() const override { return toDownload; }
    uint64_t GetBytesToUpload() const override { return toUpload; }
    uint64_t GetDownloadSpeed() const override { return downSpeed; }
    uint64_t GetUploadSpeed() const override { return upSpeed; }
    bool HasDirectConnection() const override { return direct; }

    bool online = true;
    uint64_t toDownload = 0, toUpload = 0, downSpeed = 0, upSpeed = 0;
    bool direct = false;
};

// The key identifies the transfer in reports: key 41 comes back as the string id "41". Its peers
// and controller are set through inherited members.
class SessionStatsTransfer final : public NullTransfer {
public:
    explicit SessionStatsTransfer(uint64_t key) : key_(key) {}
    uint64_t GetKey() const override { return key_; }
    bool IsPendingDeletion() const override { return pendingDeletion; }
    bool pendingDeletion = false;

private:
    uint64_t key_;
};

// Ties a transfer to a drive id. The lookups return empty results, so the drive id and the root
// path are all it contributes.
class SessionStatsFiles final : public SyncFilesController {
public:
    explicit SessionStatsFiles(int64_t drive) : drive_(drive) {}
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return "/srv"; }
    int64_t GetDriveId() const override { return drive_; }

private:
    int64_t drive_;
};

// The cast is unchecked: the key must name a nested dictionary, and callers dereference the result
// directly.
const BencodedDict* SessionStatsDict(const BencodedDict& dict, const char* key) {
    return static_cast<const BencodedDict*>(dict.Get(key));
}

// Keeps the list's order, so chart times come out newest first. Every entry must be a dictionary,
// since none is checked for null.
std::vector<int64_t> SessionStatsTimes(const BencodedList& list) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < list.GetCount(); ++i) out.push_back(list.GetDict(i)->GetInt64("time"));
    return out;
}

std::vector<int64_t> SessionStatsDriveIds(const BencodedList& list) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < list.GetCount(); ++i) out.push_back(list.GetDict(i)->GetInt64("id"));
    return out;
}

class SessionStatsTest : public ::testing::Test {
protected:
    // The settings are forced before the controller is built, so a test starts with collection on
    // and the service pool hidden, whatever ran earlier.
    void SetUp() override {
        savedWallNow_ = CoreWallNow.load();
        savedCollect_ = g_coreSettings.collect_stats;
        savedShowService_ = g_coreSettings.show_service_disk_thread;
        g_coreSettings.collect_stats = 1;
        g_coreSettings.show_service_disk_thread = 0;
        stats_ = std::make_unique<SessionStatController>(host_);
    }
    void TearDown() override {
        // The controller goes before the resources and pools that it reaches through the host. If
        // a test has already reset it, this second reset does nothing.
        stats_.reset();
        host_.resources.reset();
        host_.diskIo.reset();
        g_coreSettings.collect_stats = savedCollect_;
        g_coreSettings.show_service_disk_thread = savedShowService_;
        CoreWallNow = savedWallNow_;
    }

    // Real pools: the service pool and one drive pool under id 7.
    void UseDrivePools() {
        host_.diskIo = std::make_shared<DiskIO>(nullptr);
        int64_t id = 7;
        host_.diskIo->EnsurePool(StorageType::Posix, id, std::string(), 1, false);
    }
    // The clock moves first because samples are stamped with it: ticking before the assignment
    // would record the previous second.
    void TickAt(int64_t second) {
        CoreWallNow = second;
        stats_->SecondsTick();
    }
    std::vector<int64_t> Chart(int type) {
        BencodedList list;
        stats_->GetChartData(type, list, 0, 0);
        return SessionStatsTimes(list);
    }
    std::vector<int64_t> DisksInfo() {
        BencodedList list;
        stats_->GetDisksInfo(list);
        return SessionStatsDriveIds(list);
    }
    // Collects the drives that have averages, in the controller's order. Unlike DisksInfo, this
    // includes the service pool even while it is hidden.
    std::vector<int64_t> AveragedDrives() {
        std::vector<int64_t> ids;
        for (const auto& drive : stats_->GetDisksAverages(10)) ids.push_back(drive.id);
        return ids;
    }

    // Members are destroyed in reverse order, so the host, declared first, also outlives the
    // controller without TearDown's help.
    SessionStatsHost host_;
    std::unique_ptr<SessionStatController> stats_;
    int64_t savedWallNow_ = 0;
    uint8_t savedCollect_ = 1;
    uint8_t savedShowService_ = 0;
};

TEST_F(SessionStatsTest, BeforeTheCoreStartsOnlyCpuAndMemoryAreSampled) {
    UseDrivePools();
    host_.down = 500;
    for (int64_t second = 1000; second < 1003; ++second) TickAt(second);

    EXPECT_FALSE(Chart(SessionStatController::kCpuSeries).empty());
    EXPECT_FALSE(Chart(SessionStatController::kMemorySeries).empty());
    EXPECT_TRUE(Chart(SessionStatController::kDownloadSeries).empty());
    EXPECT_TRUE(Chart(SessionStatController::kUploadSeries).empty());
    EXPECT_TRUE(stats_->GetDisksAverages(10).empty());
    BencodedDict totals;
    stats_->GetSessionStats(totals);
    // The 500 offered during the three ticks must not count as a peak, since the core had not
    // started.
    EXPECT_EQ(SessionStatsDict(totals, "max_speed")->GetInt64("down"), 0);

    host_.started = true;
    TickAt(1003);
    // Just the first tick after the start appears; seconds 1000 to 1002 are not filled in
    // afterwards.
    EXPECT_EQ(Chart(SessionStatController::kDownloadSeries), (std::vector<int64_t>{1003}));
    EXPECT_THAT(AveragedDrives(), ::testing::ElementsAre(-2, 7));
}

TEST_F(SessionStatsTest, CollectionOffEmptiesTheChartsWhileTheTotalsStillAnswer) {
    UseDrivePools();
    host_.started = true;
    host_.totals = {1000, 400};
    // Makes 1000 down and 400 up the baseline of the session. With totals of 1500 and 450 later,
    // the session's share is 500 and 50.
    stats_->ResetSession();
    host_.down = 300;
    host_.up = 20;
    TickAt(1000);
    TickAt(1001);
    // Without data at this point, the empty results further down would prove nothing.
    ASSERT_FALSE(Chart(SessionStatController::kDownloadSeries).empty());
    ASSERT_FALSE(DisksInfo().empty());

    g_coreSettings.collect_stats = 0;
    host_.totals = {1500, 450};
    TickAt(1002);
    // 0 to 3 are all the valid chart types; 4 is already rejected as unknown.
    for (int type = 0; type <= 3; ++type) {
        EXPECT_TRUE(Chart(type).empty()) << type;
        EXPECT_EQ(stats_->GetAverage(type, 5), 0u) << type;
    }
    EXPECT_TRUE(DisksInfo().empty());
    EXPECT_TRUE(stats_->GetDisksAverages(5).empty());
    EXPECT_EQ(stats_->GetMaxDiskLoad(), 0u);
    TickAt(1003);
    EXPECT_TRUE(Chart(SessionStatController::kCpuSeries).empty());

    BencodedDict totals;
    stats_->GetSessionStats(totals);
    // Peaks are kept apart from the series, so they survive the emptying.
    EXPECT_EQ(SessionStatsDict(totals, "max_speed")->GetInt64("down"), 300);
    EXPECT_EQ(SessionStatsDict(totals, "max_speed")->GetInt64("up"), 20);
    EXPECT_EQ(SessionStatsDict(totals, "transferred")->GetInt64("down"), 500);
    EXPECT_EQ(SessionStatsDict(totals, "transferred")->GetInt64("up"), 50);
    EXPECT_EQ(SessionStatsDict(totals, "total_transferred")->GetInt64("down"), 1500);
    EXPECT_EQ(SessionStatsDict(totals, "total_transferred")->GetInt64("up"), 450);

    // On again: empty series fill from the next tick.
    g_coreSettings.collect_stats = 1;
    TickAt(1004);
    // Samples from 1000 and 1001 would show up here if switching collection off had merely hidden
    // them.
    EXPECT_EQ(Chart(SessionStatController::kDownloadSeries), (std::vector<int64_t>{1004}));
}

TEST_F(SessionStatsTest, TheServicePoolIsHiddenUnlessAskedForButAlwaysAveraged) {
    UseDrivePools();
    host_.started = true;
    TickAt(1000);
    TickAt(1001);

    EXPECT_THAT(DisksInfo(), ::testing::ElementsAre(7));
    EXPECT_THAT(AveragedDrives(), ::testing::ElementsAre(-2, 7));
    BencodedList serviceChart;
    stats_->GetDiskChartData(SessionStatController::kDiskLoad, -2, serviceChart, 0, 0);
    // Hidden means an empty chart, although the same pool has just been averaged.
    EXPECT_EQ(serviceChart.GetCount(), 0u);
    BencodedList driveChart;
    stats_->GetDiskChartData(SessionStatController::kDiskQueue, 7, driveChart, 0, 0);
    // Two ticks give two entries even when the value is unchanged. A third equal sample at 1002
    // would move the newer one, leaving 1002 and 1000.
    EXPECT_EQ(SessionStatsTimes(driveChart), (std::vector<int64_t>{1001, 1000}));

    g_coreSettings.show_service_disk_thread = 1;
    EXPECT_THAT(DisksInfo(), ::testing::ElementsAre(-2, 7));
    stats_->GetDiskChartData(SessionStatController::kDiskLoad, -2, serviceChart, 0, 0);
    // Both samples were taken while the pool was hidden: the setting filters the queries, not the
    // sampling.
    EXPECT_EQ(serviceChart.GetCount(), 2u);
    BencodedList info;
    stats_->GetDisksInfo(info);
    EXPECT_TRUE(info.GetDict(0)->GetBool("active"));
    EXPECT_EQ(info.GetDict(0)->GetInt64("load"), 0);
}

TEST_F(SessionStatsTest, ChartTypeThreeIsMemoryAndUnknownTypesAreProgrammingErrors) {
    host_.started = true;
    TickAt(1000);
    // Capturing begins after the tick, so the count below covers the queries alone.
    LineCapture log;
    EXPECT_EQ(Chart(SessionStatController::kMemorySeries), (std::vector<int64_t>{1000}));
    EXPECT_TRUE(Chart(4).empty());
    BencodedList disk;
    stats_->GetDiskChartData(5, -2, disk, 0, 0);  // untracked: not even looked at
    EXPECT_EQ(stats_->GetAverage(4, 5), 0u);
    EXPECT_EQ(stats_->GetAverage(SessionStatController::kMemorySeries, 0), 0u);
    EXPECT_TRUE(stats_->GetDisksAverages(0).empty());
    const std::vector<std::string> lines = log.Take();
    // One line each for Chart(4), the average of type 4, and the two zero periods. The disk query
    // adds none, because drive -2 has no series here and its type is never examined.
    EXPECT_EQ(lines.size(), 4u);
    for (const std::string& line : lines)
        EXPECT_THAT(line, ::testing::StartsWith("assert failed sync/core/SessionStats:"));
}

// A warning needs an online peer that is downloading through a relay and no direct peer that is
// downloading as well.
TEST_F(SessionStatsTest, ARelayOnlyDownloadIsWarnedUntilADirectPeerDownloadsToo) {
    host_.started = true;
    SessionStatsTransfer relayed(41);
    SessionStatsTransfer leaving(42);
    leaving.pendingDeletion = true;
    auto relay = std::make_shared<SessionStatsPeer>();
    relay->toDownload = 1000;
    relay->downSpeed = 10;
    auto idleDirect = std::make_shared<SessionStatsPeer>();
    idleDirect->direct = true;  // nothing to download: does not count
    auto offline = std::make_shared<SessionStatsPeer>();
    offline->online = false;
    offline->direct = true;
    // With data left and a speed set, being offline is the one thing that keeps this direct peer
    // from cancelling the warning.
    offline->toDownload = offline->downSpeed = 5;
    relayed.peers = {relay, idleDirect, offline};
    // Shares the relay peer with the first transfer, so its pending deletion alone keeps it out of
    // the report.
    leaving.peers = {relay};
    host_.transfers = {&relayed, &leaving};

    TickAt(1000);
    BencodedList warning;
    stats_->GetRelayOnlyWarning(warning);
    ASSERT_EQ(warning.GetCount(), 1u);
    EXPECT_EQ(warning.GetDict(0)->GetInt64("code"), 1000000000027);
    const BencodedList* transfers = static_cast<const BencodedList*>(warning.GetDict(0)->Get("transfers"));
    ASSERT_NE(transfers, nullptr);
    ASSERT_EQ(transfers->GetCount(), 1u);
    EXPECT_EQ(transfers->GetDict(0)->GetStringCopy("id"), "41");
    EXPECT_TRUE(transfers->GetDict(0)->GetBool("down"));
    // The directions are judged separately; the relay peer has nothing to upload.
    EXPECT_FALSE(transfers->GetDict(0)->GetBool("up"));

    auto direct = std::make_shared<SessionStatsPeer>();
    direct->direct = true;
    direct->toDownload = 10;
    // Speed is not weighed: 1 over the direct connection is enough against 10 over the relay.
    direct->downSpeed = 1;
    relayed.peers.push_back(direct);
    TickAt(1001);
    BencodedList none;
    stats_->GetRelayOnlyWarning(none);
    EXPECT_EQ(none.GetCount(), 0u);
}

TEST_F(SessionStatsTest, AFolderDriveIsListedWithItsKindAndAnUnlistedDriveGoesAfterAQuietMinute) {
    UseDrivePools();
    host_.resources = std::make_unique<SystemResources>(nullptr);
    auto record = std::make_shared<DiskInfoImplBase>("/srv");
    // Must match the drive id given by the folder's controller, or the drive would not be listed.
    record->id = 9;
    record->deviceId = 9;
    record->driveType = DRIVE_SSD;
    host_.resources->AddDisk(DiskInfo(record));
    SessionStatsTransfer folder(1);
    folder.controller = std::make_shared<SessionStatsFiles>(9);
    SessionStatsTransfer unknownDrive(2);
    // No disk record has id 11, so this transfer adds no drive to the list.
    unknownDrive.controller = std::make_shared<SessionStatsFiles>(11);
    host_.transfers = {&folder, &unknownDrive};
    host_.started = true;

    // The first tick refreshes: 9 listed (no pool), -2 and 7 sampled.
    TickAt(1000);
    EXPECT_THAT(AveragedDrives(), ::testing::ElementsAre(-2, 7, 9));

    // Sampling stops (the core stops ticking them); a refresh within the
    // minute keeps them, one a minute after their last sample drops them.
    CoreWallNow = 1060;
    // Called directly instead of ticking, so no new samples arrive. The last ones are from 1000,
    // and an age of exactly 60 seconds still counts as within the minute.
    stats_->RefreshDisks();
    EXPECT_THAT(AveragedDrives(), ::testing::ElementsAre(-2, 7, 9));
    CoreWallNow = 1061;
    stats_->RefreshDisks();
    // At 61 seconds the two pools are dropped. Drive 9 stays because a transfer's folder still
    // lies on it, not because of its samples.
    EXPECT_THAT(AveragedDrives(), ::testing::ElementsAre(9));
}

TEST_F(SessionStatsTest, InitJoinsTheCoreListenersAndTheDestructorLeaves) {
    auto listed = [this] {
        bool found = false;
        ForEachCoreListener([&](SyncCoreListener* listener) { found = found || listener == stats_.get(); });
        return found;
    };
    // Construction alone does not register the controller; that takes Init.
    EXPECT_FALSE(listed());
    host_.totals = {70, 80};
    stats_->Init();
    EXPECT_TRUE(listed());
    BencodedDict totals;
    stats_->GetSessionStats(totals);
    // Init takes the current totals as the baseline, so 70 already transferred gives 70 - 70 = 0
    // for the session.
    EXPECT_EQ(SessionStatsDict(totals, "transferred")->GetInt64("down"), 0);
    stats_.reset();
    EXPECT_FALSE(listed());
}

TEST_F(SessionStatsTest, NothingIsSampledOnceShutdownBegan) {
    host_.shuttingDown = true;
    TickAt(1000);
    // CPU is the telling series, since it is sampled even before the core starts. Its absence
    // therefore comes from the shutdown flag and not from the core being unstarted.
    EXPECT_TRUE(Chart(SessionStatController::kCpuSeries).empty());
}

}  // namespace
