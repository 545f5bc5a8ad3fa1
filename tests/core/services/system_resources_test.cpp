/*
 * Checks when processor and disk measurements are queued, how their results are looked up, and how
 * they steer the room check, the free-space bookkeeping and the low-space error. Many tests hand
 * invented drives or tick counts straight to the monitor. Those that call UseDiskPools run real
 * jobs, whose results reach the monitor when the completion queue is drained and not when the
 * measuring ends. Folders, controllers and torrents are replaced by fakes that count or record
 * what they are asked. The fixtures change process-wide state, such as the storage path, the core
 * settings and the sync manager, so setup saves it and teardown puts it back in a fixed order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/SystemResources.h"
#include "core/services/SystemResourcesJobs.h"
#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestShareContext.h"
#include "fs/posix/LocalFS.h"
#include "support/TestFiles.h"
#include "torrent/CoreTorrentRegistry.h"

using ::testing::ElementsAre;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Reads and sets the monitor's private state for the tests.
class SystemResourcesProbe {
public:
    static int64_t LastCpuJob(const SystemResources& m) { return m.lastCpuJob_; }
    static int64_t LastDiskJob(const SystemResources& m) { return m.lastDiskJob_; }
    // Tests plant a nonzero second such as 5000, because a request for a new measurement sets the
    // field back to 0. The 0 is then the visible trace of the request, and it makes the
    // measurement due at the next tick.
    static void SetLastDiskJob(SystemResources& m, int64_t second) { m.lastDiskJob_ = second; }
    static uint64_t PreviousAllTicks(const SystemResources& m) { return m.previous_.all; }
    static double MinFreePercentage(const SystemResources& m) { return m.minFreePercentage_; }
    // Lets a test build a job tied to a monitor and then destroy that monitor before the job
    // completes.
    static SystemResourcesToken Token(const SystemResources& m) { return m.token_; }
    static std::vector<std::string> DrivePaths(const SystemResources& m) {
        std::vector<std::string> paths;
        // Keeps the order of the monitor's list, which matters because the path lookup depends on
        // it.
        for (const DiskInfo& drive : m.drives_) paths.push_back(drive->GetPath());
        return paths;
    }
};

namespace {

constexpr uint64_t kSysResGiB = uint64_t{1} << 30;
constexpr uint64_t kSysResMiB = uint64_t{1} << 20;
// The answer of the device lookups for an unknown drive, and also a request larger than any disk.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// How the fake controller files its entries: the joined path.
std::string SysResKey(const PathVectorT<std::string>& path) { return path.GetPath(path.Size()); }

// The id and the device id get the same number, so one value in a test identifies the drive in
// both roles.
DiskInfo SysResDrive(const std::string& path, uint64_t deviceId, uint64_t capacity, uint64_t freeSpace,
                     const std::string& partition = std::string()) {
    auto record = std::make_shared<DiskInfoImplBase>(path);
    record->id = static_cast<int64_t>(deviceId);
    record->deviceId = deviceId;
    record->capacity = capacity;
    record->freeSpace = freeSpace;
    record->partitionName = partition;
    return DiskInfo(record);
}

// A files controller on a drive, with the room check the folder's strategy
// makes through the monitor under test.
class SysResController final : public SyncFilesController {
public:
    // The monitor is held as a bare pointer. TearDown destroys it before the folders are
    // deactivated, so nothing may ask for room through this controller after that.
    SysResController(SystemResources* monitor, int64_t drive, std::string root)
        : monitor_(monitor), drive_(drive), root_(std::move(root)) {}

    // Finds what a test has put into entries and otherwise gives null, as for a path the folder's
    // tree does not hold. The entries belong to the test.
    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const override {
        auto it = entries.find(SysResKey(path));
        return it == entries.end() ? nullptr : it->second;
    }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return root_; }
    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override { return bridge; }
    int64_t GetDriveId() const override { return drive_; }
    bool IsReady() const override { return ready; }
    bool UsesSyncTrash() const override { return useTrash; }
    bool HasAvailableDiskSpace(uint64_t required) const override {
        // The signed drive id is cast: a drive of -1 turns into all ones, an id for which the
        // monitor is expected to report room.
        return monitor_->HasAvailableDiskSpace(static_cast<uint64_t>(drive_), required);
    }

    bool ready = true;
    bool useTrash = true;
    std::shared_ptr<FSBridgeImplBase> bridge;
    std::map<std::string, SyncFileEntry*> entries;

private:
    SystemResources* monitor_;
    int64_t drive_;
    std::string root_;
};

// A controller whose room check is the default one.
class SysResPlainController final : public SyncFilesController {
public:
    SysResPlainController(int64_t drive, std::shared_ptr<FSBridgeImplBase> bridge)
        : drive_(drive), bridge_(std::move(bridge)) {}
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return "/"; }
    // Null unless a test passes a bridge. The default room check looks at the drive when the
    // bridge is null, while with an object store bridge it is expected to find room for any size.
    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override { return bridge_; }
    int64_t GetDriveId() const override { return drive_; }

private:
    int64_t drive_;
    std::shared_ptr<FSBridgeImplBase> bridge_;
};

class SysResFolder final : public NullTransfer {
public:
    int noSpaceReports = 0;
    // A completed full measurement raises this by exactly one, so tests use it to tell that a
    // measurement has come through.
    int spaceChecks = 0;
    void ReportLowDiskSpace() override { ++noSpaceReports; }
    void CheckDiskSpace() override { ++spaceChecks; }
    // A download held for bytes of room (0: none held).
    void HoldDownload(uint64_t bytes) { diskFullBytes = bytes; }
};

class SysResTorrent final : public Torrent {
public:
    SysResTorrent(std::string name, const SyncFilesController* controller, int32_t state)
        : name_(std::move(name)), controller_(controller), state_(state) {}
    int32_t GetState() const override { return state_; }
    bool IsActive() const override { return true; }
    std::string GetName() const override { return name_; }
    const SyncFilesController* GetFilesController() const override { return controller_; }
    // Just notes the reason: the torrent stays in the registry's list, so a test can read
    // afterwards who was removed and why.
    void Remove(const char* reason) override { removals.push_back(reason); }

    std::vector<std::string> removals;

private:
    std::string name_;
    const SyncFilesController* controller_;
    int32_t state_;
};

class SysResTorrents final : public CoreTorrentRegistry {
public:
    Torrent* FindTorrentForFile(const SyncFileEntry*) const override { return nullptr; }
    bool RemoveTorrentsWithPath(const std::string&, const char*) override { return false; }
    // Hands out a copy of the list; the pointers lead to torrents that live in the test itself.
    std::vector<Torrent*> GetLoadedTorrents() const override { return loaded; }
    std::vector<Torrent*> loaded;
};

class SystemResourcesTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        // The path is switched before the core is created, so the core does not work in the
        // storage folder of whoever runs the tests.
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        collectStats_ = g_coreSettings.collect_stats;
        threshold_ = g_coreSettings.free_space_warning_threshold;
        g_coreSettings.collect_stats = 1;
        SyncManager::Create();
        core_ = SyncManager::syncManager;
        registry_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*registry_);
        // Tests set their values in this child layer, above the registered defaults. The core gets
        // the layer before the monitor is built.
        settings_ = TransferSettings::CreateChild(*registry_);
        core_->SetSettingsLayer(settings_);
        // The fixture owns this monitor and the core does not. A test can therefore destroy it
        // early while the core, the folders and the pools live on.
        monitor_ = std::make_unique<SystemResources>(core_);
    }
    void TearDown() override {
        // The monitor goes first, so a job that is still open finds no monitor and cannot start
        // checks on folders that are being removed below.
        monitor_.reset();
        {
            // The loop takes the front folder until the list is empty, which ends because each
            // deactivation removes that folder from the list.
            CoreLockGuard lock;
            while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
        }
        // The queues are unregistered before the pools are released, so the message thread does
        // not go on draining a pool that is gone. Tests that never asked for pools skip this.
        if (diskIo_) mt.RegisterCompleteQueues(nullptr);
        diskIo_.reset();
        CoreTorrentRegistry::SetCore(nullptr);
        SyncManager::Destroy();
        g_coreSettings.collect_stats = collectStats_;
        g_coreSettings.free_space_warning_threshold = threshold_;
        // The former path comes back after the core is destroyed, so what the core still does on
        // its way out stays in the temporary folder.
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // Real disk pools whose completions the message thread's queue takes.
    void UseDiskPools() {
        diskIo_ = std::make_shared<DiskIO>(nullptr);
        context_ = std::make_shared<RunContext>();
        context_->diskIoPool = diskIo_;
        // The message thread must know the queue before the monitor gets the pools in the next
        // line, otherwise a finished job would have no queue to complete through.
        mt.RegisterCompleteQueues(context_);
        monitor_->SetDiskIO(diskIo_);
    }
    // Completes what the pools finished, as the message thread would.
    void Complete() {
        // Completions change the monitor and call into the folders, so they run under the core
        // lock as the ticks do.
        CoreLockGuard lock;
        diskIo_->ProcessQueue(static_cast<uint32_t>(mt.GetDiskIoQueueId()));
    }
    // Drains the queue, then tests the condition under a lock of its own, and repeats. The lock is
    // free between the rounds, so pool threads and the message thread can get on with their work.
    bool CompleteUntil(const std::function<bool()>& done) {
        return WaitUntil([&] {
            Complete();
            CoreLockGuard lock;
            return done();
        });
    }
    // Sets the clock and ticks once. Tests choose the seconds freely, so an interval of a minute
    // passes without waiting.
    void TickAt(int64_t second) {
        SetSecond(second);
        CoreLockGuard lock;
        monitor_->SecondsTick();
    }
    // The folder is not deleted here: the core takes the raw pointer, and TearDown has the core
    // deactivate all folders. The controller may be null.
    SysResFolder* AddFolder(std::shared_ptr<SysResController> controller) {
        auto* folder = new SysResFolder();
        folder->controller = std::move(controller);
        CoreLockGuard lock;
        core_->AddLoadedFolder(folder);
        return folder;
    }
    std::vector<std::string> SysResLines() { return LinesStartingWith("SYS_RES:"); }

    TempDir storage_{"sysres-storage-"};
    std::string previousStorage_;
    uint8_t collectStats_ = 1;
    int32_t threshold_ = 1024;
    SyncManager* core_ = nullptr;
    std::shared_ptr<TransferSettings> registry_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<DiskIO> diskIo_;
    std::shared_ptr<RunContext> context_;
    std::unique_ptr<SystemResources> monitor_;
};

// ---- CPU load

TEST_F(SystemResourcesTest, CpuLoadNeedsTwoSamplesAndCapsTheProcessAtTheMachine) {
    struct Step {
        uint64_t all, busy, process;
        uint32_t cpu, processCpu;
    };
    // The loads come from the difference to the stored sample. In the third row 300 ticks passed
    // with 100 busy, which gives 33, while the process shows 590 ticks and is held to the same 33.
    // The failed reading also drops the stored sample: compared with the 2300 before it, the row
    // with 5000 would give 200 of 2700 ticks, that is 7, and not the 33 that stays.
    const Step steps[] = {
        {1000, 100, 10, 0, 0},        // first sample: only stored
        {2000, 600, 310, 50, 30},     // 500 and 300 of 1000 ticks
        {2300, 700, 900, 33, 33},     // 100/300 truncated; the process above the machine is capped
        {0, 0, 0, 33, 33},            // a failed reading changes nothing
        {5000, 900, 960, 33, 33},     // after it: a first sample again
        {6000, 1900, 1060, 100, 10},  //
        {6000, 1950, 1100, 0, 0},     // no ticks passed
        {6100, 1950, 1100, 0, 0},     // nothing busy, nothing of ours
    };
    for (const Step& step : steps) {
        monitor_->UpdateCpuLoad(step.all, step.busy, step.process);
        EXPECT_EQ(monitor_->GetCpuLoad(), step.cpu) << step.all;
        EXPECT_EQ(monitor_->GetProcessCpuLoad(), step.processCpu) << step.all;
    }
}

TEST_F(SystemResourcesTest, CpuJobsEverySecondSecondWithCollectStatsElseAtTheInterval) {
    UseDiskPools();
    // The interval has to be exceeded, not just reached: with 5, a measurement at 1000 is followed
    // by one at 1006.
    ASSERT_TRUE(settings_->Set<int>(tsid::agent_resources_update_interval, 5));
    std::vector<int64_t> cpuJobs, diskJobs;
    // Recognises a queued job by the change of the stored second and does not wait for its result.
    // This needs a different second at each call, since a second job within the same second would
    // go unnoticed.
    auto tickAndNote = [&](int64_t second) {
        const int64_t cpuBefore = SystemResourcesProbe::LastCpuJob(*monitor_);
        const int64_t diskBefore = SystemResourcesProbe::LastDiskJob(*monitor_);
        TickAt(second);
        if (SystemResourcesProbe::LastCpuJob(*monitor_) != cpuBefore) cpuJobs.push_back(second);
        if (SystemResourcesProbe::LastDiskJob(*monitor_) != diskBefore) diskJobs.push_back(second);
    };

    for (int64_t second = 1000; second <= 1012; ++second) tickAndNote(second);
    EXPECT_THAT(cpuJobs, ElementsAre(1000, 1002, 1004, 1006, 1008, 1010, 1012));
    EXPECT_THAT(diskJobs, ElementsAre(1000, 1006, 1012));
    EXPECT_NE(monitor_->GetStatsPoolId(), -1);
    // One thread in the pool means that the processor and disk jobs run one after the other.
    EXPECT_EQ(diskIo_->GetPoolSize(monitor_->GetStatsPoolId()), 1u);

    cpuJobs.clear();
    diskJobs.clear();
    g_coreSettings.collect_stats = 0;
    // Without statistics the processor job loses its own rhythm and follows the interval. Both
    // jobs last ran at 1012, so both are next due at 1018 and then at 1024.
    for (int64_t second = 1013; second <= 1025; ++second) tickAndNote(second);
    EXPECT_THAT(cpuJobs, ElementsAre(1018, 1024));
    EXPECT_THAT(diskJobs, ElementsAre(1018, 1024));

    // A refresh measures the drives at the next tick.
    diskJobs.clear();
    monitor_->RefreshDiskStats();
    // Two seconds after the job at 1024 the interval is far from over, so the refresh alone can
    // have caused this one.
    tickAndNote(1026);
    EXPECT_THAT(diskJobs, ElementsAre(1026));
    // The jobs measured something by now.
    EXPECT_TRUE(CompleteUntil([&] { return monitor_->GetTotalSpaceForPath("/") != 0; }));
}

// The ways a folder waits for room, each begun and ended.
struct RoomWait {
    const char* name;
    // True begins the wait and false ends it. Each case uses the folder or its controller,
    // whichever holds the state in question.
    std::function<void(SysResFolder&, SysResController&, bool)> set;
};

const RoomWait kRoomWaits[] = {
    {"a held download", [](SysResFolder& f, SysResController&, bool on) { f.HoldDownload(on ? 4096 : 0); }},
    {"a disk step held for room",
     [](SysResFolder&, SysResController& c, bool on) {
         if (on) c.Errors().HoldFixForRoom();
         else c.Errors().RunFixHeldByRoom();
     }},
    {"the folder's not-enough-space error",
     [](SysResFolder& f, SysResController&, bool on) {
         // Reporting code 0 for the same scope takes back the error that was reported before.
         f.ReportError(static_cast<ErrorScope>(3), on ? SE_FS_NOT_ENOUGH_FREE_SPACE : 0, false, on ? "full" : "");
     }},
};

TEST_F(SystemResourcesTest, AFolderWaitingForRoomHasTheDrivesMeasuredEveryThirdSecondOneAtATime) {
    UseDiskPools();
    // An interval this long keeps the regular measurements out of the way, so jobs three seconds
    // apart can come from the waiting alone.
    ASSERT_TRUE(settings_->Set<int>(tsid::agent_resources_update_interval, 60));
    // A measured drive: one the measurement misses would ask for another.
    struct stat st {};
    ASSERT_EQ(::stat(storage_.path().c_str(), &st), 0);
    auto controller =
        std::make_shared<SysResController>(monitor_.get(), static_cast<int64_t>(st.st_dev), storage_.path());
    SysResFolder* folder = AddFolder(controller);
    int64_t second = 1000;
    // Ticks up to last; each measurement queued is completed before the next
    // tick unless held.
    auto ticksQueuing = [&](int64_t last, bool completed) {
        // Returns the seconds at which a measurement was queued. The variable second is shared by
        // all calls, so each call goes on where the one before it stopped, and its own last second
        // is included.
        std::vector<int64_t> queued;
        for (; second <= last; ++second) {
            const int64_t before = SystemResourcesProbe::LastDiskJob(*monitor_);
            const int checks = folder->spaceChecks;
            TickAt(second);
            if (SystemResourcesProbe::LastDiskJob(*monitor_) == before) continue;
            queued.push_back(second);
            if (completed) {
                // Waits until the folder has been checked once more, which shows that this job is
                // complete before the next tick comes.
                EXPECT_TRUE(CompleteUntil([&] { return folder->spaceChecks == checks + 1; }));
            }
        }
        return queued;
    };
    EXPECT_THAT(ticksQueuing(1000, true), ElementsAre(1000));

    for (const RoomWait& wait : kRoomWaits) {
        SCOPED_TRACE(wait.name);
        // Six ticks with nothing waiting must queue nothing, which also proves that the wait of
        // the case before has really ended.
        EXPECT_THAT(ticksQueuing(second + 5, true), ::testing::IsEmpty());
        wait.set(*folder, *controller, true);
        // The folder's errors come through the message thread.
        mt.ProcessPending();
        const int64_t from = second;
        // In the first case from is 1007. The last job ran at 1000, so one is queued at once, then
        // at 1010 and 1013. The job of 1016 is left open, so the one due at 1019 is held back.
        // Once the open job is completed, the tick at 1020 queues the overdue one.
        EXPECT_THAT(ticksQueuing(from + 6, true), ElementsAre(from, from + 3, from + 6));
        // One not completed yet holds the next back.
        EXPECT_THAT(ticksQueuing(from + 12, false), ElementsAre(from + 9));
        const int checks = folder->spaceChecks;
        EXPECT_TRUE(CompleteUntil([&] { return folder->spaceChecks == checks + 1; }));
        EXPECT_THAT(ticksQueuing(from + 13, true), ElementsAre(from + 13));
        wait.set(*folder, *controller, false);
        mt.ProcessPending();
    }
    // Nothing waiting: the interval again.
    const int64_t lastJob = SystemResourcesProbe::LastDiskJob(*monitor_);
    // The interval of 60 seconds has to be exceeded, which makes 61 the first second that counts.
    EXPECT_THAT(ticksQueuing(lastJob + 61, true), ElementsAre(lastJob + 61));
}

// ---- Lookups

TEST_F(SystemResourcesTest, AnUnknownDeviceAnswersAllOnesLogsAndAsksForAMeasurement) {
    monitor_->OnDiskStats({SysResDrive("/", 7, 1000, 400)}, {});
    SystemResourcesProbe::SetLastDiskJob(*monitor_, 5000);
    // Discards the lines logged so far, so the comparison at the end sees just those of the
    // lookups below.
    TakeNewLogTexts();
    EXPECT_EQ(monitor_->GetFreeSpace(7), 400u);
    EXPECT_EQ(monitor_->GetTotalSpace(7), 1000u);
    EXPECT_EQ(SystemResourcesProbe::LastDiskJob(*monitor_), 5000);

    // An unknown device gives a record that can be read, not a null one; its device id of all ones
    // marks it as unknown.
    EXPECT_EQ(monitor_->GetDiskInfo(9)->deviceId, kAllOnes);
    EXPECT_TRUE(SysResLines().empty()) << "the record lookup neither logs nor refreshes";
    EXPECT_EQ(SystemResourcesProbe::LastDiskJob(*monitor_), 5000);

    EXPECT_EQ(monitor_->GetFreeSpace(9), kAllOnes);
    EXPECT_EQ(SystemResourcesProbe::LastDiskJob(*monitor_), 0);
    // The second is planted again, because the lookup above has already reset it and the next one
    // must be shown to do so by itself.
    SystemResourcesProbe::SetLastDiskJob(*monitor_, 5000);
    EXPECT_EQ(monitor_->GetTotalSpace(9), kAllOnes);
    EXPECT_EQ(SystemResourcesProbe::LastDiskJob(*monitor_), 0);
    EXPECT_THAT(SysResLines(), ElementsAre("SYS_RES: No drive with id 9 found, will refresh drive stats",
                                           "SYS_RES: No drive with id 9 found, will refresh drive stats"));
}

TEST_F(SystemResourcesTest, APathBelongsToTheDriveOfItsLongestParentFolder) {
    monitor_->OnDiskStats({SysResDrive("/", 1, 100, 10), SysResDrive("/mnt/data2", 3, 300, 30),
                           SysResDrive("/mnt/data", 2, 200, 20)},
                          {});
    // The drives are kept in descending path order, which puts a folder behind everything below
    // it. The first drive that contains a path is therefore the one with the longest matching
    // folder, and "/" comes last as the fallback.
    EXPECT_THAT(SystemResourcesProbe::DrivePaths(*monitor_), ElementsAre("/mnt/data2", "/mnt/data", "/"));
    struct Case {
        const char* path;
        uint64_t total;
    };
    // The free space of each drive is a tenth of its total, so one number covers both lookups. A
    // path that belongs to no drive gives 0 here, whereas an unknown device id gives all ones.
    const Case cases[] = {
        {"/mnt/data/x", 200}, {"/mnt/data", 200},    {"/mnt/data2/y", 300},
        {"/mnt/database", 100},  // not under /mnt/data: only a byte prefix
        {"/other", 100},         {"relative", 0},     {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitor_->GetTotalSpaceForPath(c.path), c.total) << c.path;
        EXPECT_EQ(monitor_->GetFreeSpaceForPath(c.path), c.total / 10) << c.path;
        EXPECT_EQ(monitor_->GetDiskInfoForPath(c.path)->capacity, c.total) << c.path;
    }
    EXPECT_EQ(monitor_->GetDiskInfoForPath("relative")->deviceId, kAllOnes);
}

TEST_F(SystemResourcesTest, AddingADriveKeepsOneRecordPerDeviceInPathOrder) {
    monitor_->AddDisk(SysResDrive("/a", 1, 10, 1));
    monitor_->AddDisk(SysResDrive("/z", 2, 10, 1));
    monitor_->AddDisk(SysResDrive("/b", 1, 10, 1));
    monitor_->AddDisk(SysResDrive("/a/b", 3, 10, 1));
    // "/b" was dropped because "/a" already stands for device 1. "/a/b" was added last and still
    // comes before "/a", so the order is kept on insertion too.
    EXPECT_THAT(SystemResourcesProbe::DrivePaths(*monitor_), ElementsAre("/z", "/a/b", "/a"));
}

// ---- Room check

TEST_F(SystemResourcesTest, RoomCheckFollowsTheMinimumFreeSpaceSettings) {
    struct Case {
        const char* name;
        bool check;
        int gb;
        const char* percent;
        uint64_t capacity, freeSpace, required;
        bool room;
        size_t lines;
    };
    const uint64_t G = kSysResGiB;
    // The room left after the request is compared with the limits. With 5 GB, 6 free less 2 leaves
    // 4 and fails, while 6 less 1 leaves exactly 5 and passes. With 10 %, 12 less 3 of 100 leaves
    // 9 %. A request above the free space logs two lines, a broken limit alone logs one. Without a
    // capacity there is no percentage to work out, and the room is granted.
    const Case cases[] = {
        {"off", false, 5, "50", 10 * G, 1 * G, 2 * G, true, 0},
        {"no limits, enough", true, 0, "0", 10 * G, 2 * G, 2 * G, true, 0},
        {"no limits, short", true, 0, "0", 10 * G, 1 * G, 2 * G, false, 2},
        {"gb 5, 6 free, 2 asked", true, 5, "0", 100 * G, 6 * G, 2 * G, false, 1},
        {"gb 5, 6 free, 1 asked", true, 5, "0", 100 * G, 6 * G, 1 * G, true, 0},
        {"10 %, 9 % left", true, 0, "10", 100 * G, 12 * G, 3 * G, false, 1},
        {"10 %, 11 % left", true, 0, "10", 100 * G, 12 * G, 1 * G, true, 0},
        {"no capacity", true, 0, "10", 0, 5, 0, true, 0},
        {"no capacity, nothing left", true, 0, "10", 0, 5, 5, true, 0},
        {"negative gb", true, -1, "0", 100 * G, 6 * G, 1 * G, true, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(settings_->Set<bool>(tsid::disk_check_free_space, c.check));
        ASSERT_TRUE(settings_->Set<int>(tsid::disk_min_free_space_gb, c.gb));
        ASSERT_TRUE(settings_->Set<std::string>(tsid::disk_min_free_space, c.percent));
        // The percentage is a text setting that the monitor takes over on a tick. Without the tick
        // the check would still use the value of the previous case.
        monitor_->SecondsTick();
        monitor_->OnDiskStats({SysResDrive("/", 4, c.capacity, c.freeSpace)}, {});
        TakeNewLogTexts();
        EXPECT_EQ(monitor_->HasAvailableDiskSpace(4, c.required), c.room) << c.name;
        EXPECT_EQ(SysResLines().size(), c.lines) << c.name;
        // A drive the monitor does not know, or none at all, has room.
        EXPECT_TRUE(monitor_->HasAvailableDiskSpace(kAllOnes, kAllOnes)) << c.name;
    }
    TakeNewLogTexts();
    ASSERT_TRUE(settings_->Set<bool>(tsid::disk_check_free_space, true));
    // An unknown drive has room, so a folder is not stopped for lack of a measurement, but the
    // lookup makes a measurement due.
    EXPECT_TRUE(monitor_->HasAvailableDiskSpace(8, 1));
    EXPECT_EQ(SystemResourcesProbe::LastDiskJob(*monitor_), 0);
}

TEST_F(SystemResourcesTest, RoomCheckLinesNameTheSizesAndLimits) {
    ASSERT_TRUE(settings_->Set<int>(tsid::disk_min_free_space_gb, 5));
    ASSERT_TRUE(settings_->Set<std::string>(tsid::disk_min_free_space, "12.5"));
    monitor_->SecondsTick();
    monitor_->OnDiskStats({SysResDrive("/", 4, 1000, 100)}, {});
    TakeNewLogTexts();
    EXPECT_FALSE(monitor_->HasAvailableDiskSpace(4, 200));
    // 100 free bytes do not cover the 200 asked for, which gives the first line. The second names
    // both limits as the monitor understood them, the percentage with six decimals.
    EXPECT_THAT(SysResLines(),
                ElementsAre("SYS_RES: disk_free: 100 is less then required 200",
                            "SYS_RES: low disk space on device: disk_free: 100 disk_total: 1000 min_free_space: 5 GB "
                            "/ 12.500000%"));
}

TEST_F(SystemResourcesTest, MinimumFreePercentageIsTheNumberOfTheTextClamped) {
    // The number at the start of the text counts and the rest is ignored, so "7 %" gives 7. Text
    // without a number gives 0, that is no limit. "nan" needs care of its own, since comparisons
    // with it are false and a plain clamp can let it through.
    const std::pair<const char*, double> cases[] = {
        {"12.5", 12.5}, {"abc", 0}, {"", 0}, {"150", 100}, {"-3", 0}, {"nan", 0}, {"7 %", 7},
    };
    for (const auto& [text, expected] : cases) {
        ASSERT_TRUE(settings_->Set<std::string>(tsid::disk_min_free_space, text));
        monitor_->SecondsTick();
        EXPECT_DOUBLE_EQ(SystemResourcesProbe::MinFreePercentage(*monitor_), expected) << text;
    }
}

// ---- Free-space bookkeeping

class SystemResourcesChargeTest : public SystemResourcesTest {
protected:
    void SetUp() override {
        SystemResourcesTest::SetUp();
        // Drive 4 is the device that Drive() lists, so charges of this folder arrive at the number
        // Free() reads.
        controller_ = std::make_shared<SysResController>(monitor_.get(), 4, "/data");
        folder_ = AddFolder(controller_);
    }
    // The drive of the folder with the free space; capacity 100 GB.
    void Drive(uint64_t freeSpace) { monitor_->OnDiskStats({SysResDrive("/data", 4, kCapacity, freeSpace)}, {}); }
    uint64_t Free() { return monitor_->GetFreeSpace(4); }
    // A complete file of the size that replaced a version of the old size
    // (0: none).
    void MakeFile(SyncFileEntry& entry, uint64_t size, uint64_t oldSize) {
        entry.SetTypeRaw(FT_FILE);
        entry.SetStateRaw(SyncFileEntry::kCreated);
        entry.SetSizeRaw(size);
        entry.SetTotalPiecesRaw(4);
        // Having all 4 of 4 pieces makes the file count as present on disk. Tests lower this
        // number afterwards to get an incomplete file.
        entry.SetHavePiecesRaw(4);
        if (oldSize != 0) {
            PVInfo version;
            version.type = FT_FILE;
            version.size = oldSize;
            version.mtime = 1000;
            // The version record stands for what the file replaced; without it there is no old
            // size to set against the new one.
            entry.SetPVInfo(version, context_);
        }
    }

    static constexpr uint64_t kCapacity = 100ull * 1000 * 1000 * 1000;
    std::shared_ptr<SysResController> controller_;
    SysResFolder* folder_ = nullptr;
    ShareContext context_;
};

TEST_F(SystemResourcesChargeTest, ChargesSaturateAtZeroAndCreditsStopAtTheCapacity) {
    Drive(1000);
    // A positive amount takes free space away and a negative one gives it back.
    monitor_->ChargeSpace(folder_, 400);
    EXPECT_EQ(Free(), 600u);
    // 600 less 5000 must stop at 0. In unsigned numbers the subtraction would wrap to a huge
    // value, which the upper limit would then turn into a completely free disk.
    monitor_->ChargeSpace(folder_, 5000);
    EXPECT_EQ(Free(), 0u) << "not the capacity";
    monitor_->ChargeSpace(folder_, -300);
    EXPECT_EQ(Free(), 300u);
    // The lowest 64-bit number has no positive counterpart, so a credit has to be worked out
    // without negating it as a signed value.
    monitor_->ChargeSpace(folder_, INT64_MIN);
    EXPECT_EQ(Free(), kCapacity);

    Drive(SystemResources::kUnknownFreeSpace);
    // Unknown is a marker and not an amount: taking 400 off would turn it into an ordinary number
    // that looks measured.
    monitor_->ChargeSpace(folder_, 400);
    EXPECT_EQ(Free(), SystemResources::kUnknownFreeSpace);

    // A folder whose drive is not listed charges nothing anywhere.
    Drive(1000);
    auto other = std::make_shared<SysResController>(monitor_.get(), 5, "/other");
    SysResFolder* elsewhere = AddFolder(other);
    monitor_->ChargeSpace(elsewhere, 400);
    EXPECT_EQ(Free(), 1000u);
}

TEST_F(SystemResourcesChargeTest, ACompletedDownloadChargesItsSizeLessAVersionThatIsDeleted) {
    constexpr uint64_t MB = 1000 * 1000;
    struct Case {
        const char* name;
        bool success;
        bool useTrash;
        int maxVersionedMiB;
        uint64_t oldSize;
        uint64_t charged;
    };
    // The new file has 10 MB and the old version 4 MB. Where the old version is deleted the charge
    // is 10 - 4 = 6, where it moves to the archive both stay on disk and the charge is 10. The
    // versioning limit counts in MiB: 3 MiB are 3,145,728 bytes, less than the old 4,000,000, so
    // that version is deleted in spite of the archive.
    const Case cases[] = {
        {"no archive", true, false, 1000, 4 * MB, 6 * MB},
        {"archived", true, true, 1000, 4 * MB, 10 * MB},
        {"too big to archive", true, true, 3, 4 * MB, 6 * MB},
        {"nothing replaced", true, false, 1000, 0, 10 * MB},
        {"failed", false, false, 1000, 4 * MB, 0},
    };
    for (const Case& c : cases) {
        controller_->useTrash = c.useTrash;
        // A fresh layer for each case keeps the limit of one case from reaching the next and
        // leaves the shared settings alone.
        folder_->settings = TransferSettings::CreateChild(*settings_);
        ASSERT_TRUE(folder_->settings->Set<int>(tsid::max_file_size_for_versioning, c.maxVersionedMiB));
        Drive(50 * MB);
        SyncFileEntry entry;
        MakeFile(entry, 10 * MB, c.oldSize);
        monitor_->OnFileDownloadingComplete(&entry, folder_, c.success);
        EXPECT_EQ(50 * MB - Free(), c.charged) << c.name;
    }
    // A replaced version larger than the new file credits the difference.
    controller_->useTrash = false;
    Drive(50 * MB);
    SyncFileEntry shrunk;
    MakeFile(shrunk, 1 * MB, 4 * MB);
    monitor_->OnFileDownloadingComplete(&shrunk, folder_, true);
    // 1 MB less 4 MB is a charge of -3 MB, so the free space rises from 50 to 53 MB.
    EXPECT_EQ(Free(), 53 * MB);
}

TEST_F(SystemResourcesChargeTest, EachNewPieceChargesOnePieceSize) {
    Drive(10 * kSysResMiB);
    SyncFileEntry entry;
    MakeFile(entry, 4 * kSysResMiB, 0);
    // The last argument of the calls below is the piece count before the update. From 1 to 2 one
    // piece is new and costs 4 MiB / 4 = 1 MiB, whereas counts of 0 and 2 differ from the present
    // 2 by two and by none.
    entry.SetHavePiecesRaw(2);
    monitor_->OnFilePiecesUpdated(&entry, folder_, 1);
    EXPECT_EQ(Free(), 9 * kSysResMiB) << "4 MiB in 4 pieces";
    monitor_->OnFilePiecesUpdated(&entry, folder_, 0);
    monitor_->OnFilePiecesUpdated(&entry, folder_, 2);
    EXPECT_EQ(Free(), 9 * kSysResMiB) << "only a count one up is a new piece";

    // An empty file and a directory cost nothing when their pieces are updated, even though the
    // directory has a size set here.
    SyncFileEntry empty;
    MakeFile(empty, 0, 0);
    empty.SetHavePiecesRaw(1);
    monitor_->OnFilePiecesUpdated(&empty, folder_, 0);
    SyncFileEntry folder;
    folder.SetTypeRaw(FT_DIRECTORY);
    folder.SetSizeRaw(kSysResMiB);
    monitor_->OnFilePiecesUpdated(&folder, folder_, 0);
    EXPECT_EQ(Free(), 9 * kSysResMiB);
}

TEST_F(SystemResourcesChargeTest, ARemovedFileCreditsWhatItTookOnDisk) {
    const PeerID peer{};
    Drive(1000);
    SyncFileEntry present;
    MakeFile(present, 300, 0);
    // Detached records are looked up in the folder's tree.
    SyncFileEntry detached(context_, PathVectorT<std::string>("a", '/'), FT_FILE);
    // The record passed in has the wrong size on purpose: the credit must be the 300 of the tree's
    // entry and not these 999.
    MakeFile(detached, 999, 0);
    controller_->entries[SysResKey(detached.GetPathVector())] = &present;
    monitor_->OnRemoteFileRemoved(&detached, folder_, peer);
    EXPECT_EQ(Free(), 1300u) << "the tree's entry counts";

    // This path is not in the tree, so nothing is known to have been on disk and nothing is
    // credited.
    SyncFileEntry unknown(context_, PathVectorT<std::string>("b", '/'), FT_FILE);
    MakeFile(unknown, 999, 0);
    monitor_->OnRemoteFileRemoved(&unknown, folder_, peer);
    EXPECT_EQ(Free(), 1300u);

    // Not on disk: the size of the version the disk held.
    SyncFileEntry gone;
    MakeFile(gone, 999, 200);
    // With 1 of 4 pieces the new version of 999 bytes was not in place yet, so the old one with
    // 200 bytes is what the removal frees: 1300 + 200 = 1500.
    gone.SetHavePiecesRaw(1);
    SyncFileEntry removal(context_, PathVectorT<std::string>("c", '/'), FT_FILE);
    controller_->entries[SysResKey(removal.GetPathVector())] = &gone;
    monitor_->OnRemoteFileRemoved(&removal, folder_, peer);
    EXPECT_EQ(Free(), 1500u);
}

// ---- A full measurement

TEST_F(SystemResourcesTest, AFullMeasurementChecksEveryFolderAndUnloadsTheTorrentsWithoutRoom) {
    // With 5 GB to keep free, the drive with 4 GiB left fails the room check even for a request of
    // nothing, and the one with 50 GiB passes.
    ASSERT_TRUE(settings_->Set<int>(tsid::disk_min_free_space_gb, 5));
    auto full = std::make_shared<SysResController>(monitor_.get(), 1, "/full");
    auto roomy = std::make_shared<SysResController>(monitor_.get(), 2, "/roomy");
    auto starting = std::make_shared<SysResController>(monitor_.get(), 1, "/full/starting");
    // It lies on the full drive, so it would report low space if it were asked; not being ready is
    // all that prevents it.
    starting->ready = false;
    SysResFolder* fullFolder = AddFolder(full);
    SysResFolder* roomyFolder = AddFolder(roomy);
    SysResFolder* startingFolder = AddFolder(starting);
    SysResFolder* noController = AddFolder(nullptr);

    SysResTorrents torrents;
    SysResTorrent downloading("movie", full.get(), 6);
    // A seeding torrent needs no more room, so it stays loaded although its drive is full.
    SysResTorrent seeding("seeded", full.get(), Torrent::kSeedState);
    SysResTorrent other("music", roomy.get(), 6);
    torrents.loaded = {&downloading, &seeding, &other};
    CoreTorrentRegistry::SetCore(&torrents);
    TakeNewLogTexts();

    {
        CoreLockGuard lock;
        monitor_->OnDiskStats({SysResDrive("/full", 1, 100 * kSysResGiB, 4 * kSysResGiB),
                               SysResDrive("/roomy", 2, 100 * kSysResGiB, 50 * kSysResGiB)},
                              {});
    }
    EXPECT_EQ(fullFolder->noSpaceReports, 1);
    EXPECT_EQ(roomyFolder->noSpaceReports, 0);
    EXPECT_EQ(startingFolder->noSpaceReports, 0) << "a controller that is not ready is not asked";
    EXPECT_THAT(downloading.removals, ElementsAre("disk space"));
    EXPECT_TRUE(seeding.removals.empty());
    EXPECT_TRUE(other.removals.empty());
    // The space check goes to all folders, including those whose controller is missing or not
    // ready; just the low-space report depends on the controller.
    for (SysResFolder* folder : {fullFolder, roomyFolder, startingFolder, noController})
        EXPECT_EQ(folder->spaceChecks, 1);
    const std::vector<std::string> lines = SysResLines();
    EXPECT_THAT(lines, ::testing::Contains("SYS_RES: Force unloading torrent movie, no available disk space"));
}

TEST_F(SystemResourcesTest, TheFirstLowSpacePairSetsTheCoreErrorAndNoneClearsIt) {
    // Returns a shared pointer, so the error stays readable after the lock is released. It is null
    // when the core holds no such error.
    auto error = [&]() -> std::shared_ptr<CoreErrorFreeSpace> {
        CoreLockGuard lock;
        return CastCoreError<CoreErrorFreeSpace>(core_->GetCoreState().GetError(SE_RUNNING_OUT_OF_FREE_SPACE));
    };
    // Disk statistics arrive on the core thread.
    auto measure = [&](std::vector<SystemResources::LowSpacePair> pairs) {
        RunAsCoreThread([&] { monitor_->OnDiskStats({}, std::move(pairs)); });
    };
    const auto kStorage = static_cast<CoreErrorFreeSpace::Scope>(4);

    measure({{SysResDrive("/", 1, 10 * kSysResGiB, 512 * kSysResMiB), kStorage}});
    ASSERT_NE(error(), nullptr);
    EXPECT_EQ(error()->GetScope(), kStorage);
    EXPECT_EQ(error()->GetMessage(),
              "Disk with Agent's storage is almost full. Agent may fail to save its database files");

    // A measurement without a low drive takes the error back, so an error does not outlast the
    // shortage.
    measure({});
    EXPECT_EQ(error(), nullptr);

    // Of two low drives the first decides the scope, since the core holds one error of this kind.
    // A known partition name also gives the longer message with the sizes.
    measure({{SysResDrive("/", 1, 10 * kSysResGiB, 512 * kSysResMiB, "sda1"), kStorage},
             {SysResDrive("/x", 2, 10, 1, "sdb1"), static_cast<CoreErrorFreeSpace::Scope>(5)}});
    ASSERT_NE(error(), nullptr);
    EXPECT_EQ(error()->GetScope(), kStorage);
    // Finding the text at position 0 makes this a comparison of the beginning; the formatted sizes
    // after it are left open.
    EXPECT_EQ(error()->GetMessage().rfind("Disk with Agent's storage is almost full sda1, total size ", 0), 0u)
        << error()->GetMessage();
}

// ---- The jobs

TEST(SystemResourcesJobsTest, TheStorageDriveIsLowBelowTheThresholdAndItsCapacity) {
    const uint64_t M = kSysResMiB;
    struct Case {
        uint64_t capacity, freeSpace, threshold;
        bool low;
    };
    // The free space must be strictly below the threshold, so exactly 1024 MiB is enough. It must
    // also be below the capacity: an empty drive of 900 MiB could not offer more and raises no
    // warning. A threshold of 0 turns the warning off.
    const Case cases[] = {
        {10240 * M, 900 * M, 1024, true},   {10240 * M, 1100 * M, 1024, false},
        {10240 * M, 1024 * M, 1024, false}, {900 * M, 900 * M, 1024, false},  // an empty drive
        {0, 0, 1024, false},                {10240 * M, 900 * M, 0, false},
    };
    for (const Case& c : cases) {
        // The drive is handed to the check directly, so the job is not performed and needs neither
        // a callback nor paths.
        DiskStatsJob job(nullptr, {}, c.threshold, {});
        job.CheckWatchedDrive(SysResDrive("/", 1, c.capacity, c.freeSpace), static_cast<CoreErrorFreeSpace::Scope>(4));
        ASSERT_EQ(job.GetLowSpace().size(), c.low ? 1u : 0u) << c.freeSpace / M << " MiB free of " << c.capacity / M;
        if (c.low) {
            EXPECT_EQ(job.GetLowSpace()[0].second, 4);
        }
    }
}

class SystemResourcesJobsRunTest : public MessageThreadFixture {
protected:
    std::vector<std::string> SysResLines() { return LinesStartingWith("SYS_RES:"); }
    TempDir dir_{"sysres-jobs-"};
};

TEST_F(SystemResourcesJobsRunTest, AStoragePathBelowTheThresholdGivesOnePairWithItsScope) {
    std::vector<DiskInfo> drives;
    std::vector<SystemResources::LowSpacePair> pairs;
    int completions = 0;
    auto callback = [&](std::vector<DiskInfo> d, std::vector<SystemResources::LowSpacePair> p) {
        ++completions;
        drives = std::move(d);
        pairs = std::move(p);
    };
    const std::vector<DiskStatsJob::WatchedPath> watched{{dir_.path(), 4}};
    // No threshold reaches 2^31 MiB: every drive that is not empty is low.
    DiskStatsJob low(callback, {}, 0x7FFFFFFF, watched);
    // Perform does the measuring and Complete delivers the result. In the core they run on a pool
    // thread and the core thread; here the test calls both in that order.
    ASSERT_TRUE(low.Perform());
    ASSERT_TRUE(low.Complete());
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, 4);
    // The path is reported in its normalized form, so the expectation has to normalize the
    // temporary folder's path as well.
    EXPECT_EQ(pairs[0].first->GetPath(), LocalFS::NormalizePath(dir_.path()));
    EXPECT_FALSE(drives.empty()) << "the mounted volumes";
    EXPECT_TRUE(low.GetDrives().empty()) << "moved out";

    DiskStatsJob none(callback, {}, 0, watched);
    none.Perform();
    none.Complete();
    // The callback overwrites pairs, which still held the entry from above, so the empty list also
    // shows that this job delivered its result.
    EXPECT_TRUE(pairs.empty());

    TakeNewLogTexts();
    // A watched path that cannot be measured is logged and left out. It must not pass for a full
    // drive, or a missing folder would raise the warning.
    DiskStatsJob missing(callback, {}, 0x7FFFFFFF, {{dir_.path() + "/missing/deeper", 4}});
    missing.Perform();
    missing.Complete();
    EXPECT_TRUE(pairs.empty());
    const std::string missingPath = dir_.path() + "/missing/deeper";
    EXPECT_THAT(SysResLines(), ::testing::Contains("SYS_RES: cannot get info about " + missingPath));
}

TEST_F(SystemResourcesJobsRunTest, EachDeviceIsListedOnceUnderTheFirstPathItWasMetBy) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
    // The device of the temporary folder may also be met through a mounted volume, and the list
    // must still hold it once.
    DiskStatsJob job(nullptr, {{dir_.path(), 0, '/'}}, 0, {});
    ASSERT_TRUE(job.Perform());
    size_t withDevice = 0;
    // Each comparison adds 0 or 1, which counts the entries of this device.
    for (const DiskInfo& drive : job.GetDrives()) withDevice += drive->deviceId == st.st_dev;
    EXPECT_EQ(withDevice, 1u);

    TakeNewLogTexts();
    const size_t before = job.GetDrives().size();
    // The first call meets a device that is already listed and the second a path that does not
    // exist. Both are logged as filtered out and leave the list as it was.
    job.AddDrive(StorageType::Posix, dir_.path());
    job.AddDrive(StorageType::Posix, dir_.path() + "/missing");
    EXPECT_EQ(job.GetDrives().size(), before);
    const std::vector<std::string> lines = SysResLines();
    EXPECT_THAT(lines, ::testing::Contains("SYS_RES: drive \"" + dir_.path() + "\" is filtered out"));
    EXPECT_THAT(lines, ::testing::Contains("SYS_RES: drive \"" + dir_.path() + "/missing\" is filtered out"));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("SYS_RES: drive \"" + dir_.path() + "\", id: ")));
}

TEST_F(SystemResourcesJobsRunTest, APathWithoutBlockDeviceUsesItselfAsPartitionName) {
    // /proc is a file system of the kernel with no disk behind it, so it has a device id but no
    // block device to take a name from.
    DiskInfo proc = DiskInfo::Get(StorageType::Posix, "/proc", true);
    ASSERT_NE(proc->deviceId, kAllOnes);
    TakeNewLogTexts();
    EXPECT_TRUE(DiskStatsJob::ResolvePartitionName(proc));
    EXPECT_EQ(proc->partitionName, "/proc");
    // The call succeeds with the path as a substitute name, and this flag tells a substitute from
    // a real partition name.
    EXPECT_FALSE(proc->partitionNameValid);
    EXPECT_THAT(SysResLines(), ElementsAre(::testing::StartsWith(
                                   "SYS_RES: can't get disk partition name, will use full path, path=/proc, err=")));

    DiskInfo none = DiskInfo::Get(StorageType::Posix, dir_.path() + "/missing", true);
    // Here there is no device at all, so even the substitute name is refused.
    EXPECT_FALSE(DiskStatsJob::ResolvePartitionName(none));
}

TEST_F(SystemResourcesJobsRunTest, AnAddedDriveThatCannotBeMeasuredReachesNobody) {
    int calls = 0;
    // The job completes without calling back, so the receiver does not have to deal with a drive
    // that has no valid record.
    AddDiskStatJob missing([&](DiskInfo) { ++calls; }, 0, dir_.path() + "/missing", nullptr);
    EXPECT_EQ(missing.GetActivityInfo(), dir_.path() + "/missing");
    missing.Perform();
    missing.Complete();
    EXPECT_EQ(calls, 0);
    AddDiskStatJob present([&](DiskInfo info) { calls += info->capacity != 0; }, 0, dir_.path(), nullptr);
    present.Perform();
    present.Complete();
    EXPECT_EQ(calls, 1);
}

// ---- Jobs and the monitor's life

TEST_F(SystemResourcesTest, JobsStillQueuedWhenTheMonitorGoesCompleteIntoNothing) {
    UseDiskPools();
    SysResFolder* folder = AddFolder(nullptr);
    // A full measurement that completes checks every folder's room.
    TickAt(1000);
    ASSERT_TRUE(CompleteUntil([&] { return folder->spaceChecks == 1; }));

    monitor_->RefreshDiskStats();
    TickAt(1001);
    // What the pool performed waits in the completion queue now; the rest
    // goes with the pool.
    EXPECT_TRUE(WaitUntil([&] { return diskIo_->GetJobsCount(monitor_->GetStatsPoolId()) == 0; }));
    // The monitor goes while its results are still queued. The jobs must notice this through their
    // token when they complete, instead of using a destroyed monitor.
    monitor_.reset();
    Complete();
    // The count is still 1, so the late completion did not start another round of folder checks.
    EXPECT_EQ(folder->spaceChecks, 1);

    // A CPU job of a monitor that is gone.
    auto gone = std::make_unique<SystemResources>(core_);
    // The token has to be taken while the monitor exists; the job is then performed and completed
    // after the monitor is gone.
    CpuStatsJob cpu(SystemResourcesProbe::Token(*gone), nullptr);
    gone.reset();
    cpu.Perform();
    EXPECT_TRUE(cpu.Complete());
}

TEST_F(SystemResourcesTest, MeasuringRunsOffTheCoreThreadAndGivesLoadsWithinRange) {
    UseDiskPools();
    std::atomic<bool> spin{true};
    // Keeps a processor busy with work of this process, so both loads have something to measure
    // between the two samples.
    std::thread busy([&] {
        while (spin.load(std::memory_order_relaxed)) {
        }
    });
    {
        // The test thread is the core thread: it holds the core lock and
        // completes nothing while the pool measures.
        CoreLockGuard lock;
        SetSecond(1000);
        monitor_->SecondsTick();
        // The core lock is held during the whole wait. A job that needed the lock for measuring
        // could not finish, and the wait would fail.
        EXPECT_TRUE(WaitUntil([&] { return diskIo_->GetJobsCount(monitor_->GetStatsPoolId()) == 0; }));
        EXPECT_EQ(SystemResourcesProbe::PreviousAllTicks(*monitor_), 0u) << "nothing applied before completion";
    }
    ASSERT_TRUE(CompleteUntil([&] { return SystemResourcesProbe::PreviousAllTicks(*monitor_) != 0; }));
    EXPECT_EQ(monitor_->GetCpuLoad(), 0u) << "one sample";
    EXPECT_EQ(monitor_->GetProcessCpuLoad(), 0u);
    EXPECT_TRUE(CompleteUntil([&] { return monitor_->GetTotalSpaceForPath("/") != 0; }));

    // The system's tick counters advance in coarse steps, so some time has to pass for the second
    // sample to differ from the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t first = SystemResourcesProbe::PreviousAllTicks(*monitor_);
    TickAt(1002);
    ASSERT_TRUE(CompleteUntil([&] { return SystemResourcesProbe::PreviousAllTicks(*monitor_) != first; }));
    spin = false;
    busy.join();
    EXPECT_LE(monitor_->GetCpuLoad(), 100u);
    // The process is part of the machine's load, and the cap keeps this true even where the two
    // counters are read at slightly different moments.
    EXPECT_LE(monitor_->GetProcessCpuLoad(), monitor_->GetCpuLoad());
}

TEST_F(SystemResourcesTest, ANewLocalFolderHasItsDriveMeasuredUnlessListedUnderItsRoot) {
    UseDiskPools();
    TempDir folderRoot{"sysres-folder-"};
    struct stat st {};
    ASSERT_EQ(::stat(folderRoot.path().c_str(), &st), 0);
    auto controller = std::make_shared<SysResController>(monitor_.get(), static_cast<int64_t>(st.st_dev),
                                                         folderRoot.path());
    // This folder lives on the stack and is not handed to the core; the monitor hears of it
    // through the direct call alone.
    SysResFolder folder;
    folder.controller = controller;
    {
        CoreLockGuard lock;
        monitor_->OnTransferAdded(&folder);
    }
    // Until the measurement completes, the lookup gives the record for an unknown drive, whose
    // device id is all ones.
    ASSERT_TRUE(CompleteUntil([&] { return monitor_->GetDiskInfo(st.st_dev)->deviceId == st.st_dev; }));
    EXPECT_EQ(monitor_->GetDiskInfo(st.st_dev)->GetPath(), folderRoot.path());

    // Listed under its root already, or in the cloud: nothing is measured.
    const int64_t pool = monitor_->GetStatsPoolId();
    // The device number 77 is invented: the folder's root path being listed is enough, whatever
    // the device.
    monitor_->OnDiskStats({SysResDrive(folderRoot.path(), 77, 10, 1)}, {});
    monitor_->OnTransferAdded(&folder);
    controller->bridge = std::make_shared<testsupport::ObjectStoreBridge>();
    // The list is emptied, so the cloud bridge is now the one reason left for not measuring.
    monitor_->OnDiskStats({}, {});
    monitor_->OnTransferAdded(&folder);
    EXPECT_EQ(diskIo_->GetJobsCount(pool), 0);
    Complete();
    EXPECT_THAT(SystemResourcesProbe::DrivePaths(*monitor_), ::testing::IsEmpty());
}

// ---- In the core

class SystemResourcesCoreTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
    }
    void TearDown() override {
        // The core is destroyed while the temporary storage is still set, before the former path
        // returns.
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    TempDir storage_{"sysres-core-"};
    std::string previousStorage_;
};

TEST_F(SystemResourcesCoreTest, TheStartedCoreMeasuresFromItsTickAndShutdownLetsTheMonitorGo) {
    SyncManager::Create();
    SyncManager& core = *SyncManager::syncManager;
    // Creating the manager does not make the monitor; Init does.
    EXPECT_EQ(core.GetSystemResources(), nullptr);
    ASSERT_TRUE(core.Init(std::make_shared<SyncConfig>()));
    ASSERT_NE(core.GetSystemResources(), nullptr);
    // The loop's first tick measured the drives; the completion ran on "mt".
    EXPECT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return core.GetSystemResources()->GetTotalSpaceForPath(storage_.path()) != 0;
    }));
    // The id is noted now because the monitor that knows it is gone after the shutdown.
    const int64_t pool = core.GetSystemResources()->GetStatsPoolId();
    EXPECT_GE(pool, DiskIO::kAnonymousPoolBase);

    // The core state logs the loads and has the drives measured again after
    // it read or wrote a settings file.
    {
        CoreLockGuard lock;
        SystemResources& monitor = *core.GetSystemResources();
        SystemResourcesProbe::SetLastDiskJob(monitor, 5000);
        core.GetCoreState().OnSettingsFileResult("settings.dat", true);
        EXPECT_EQ(SystemResourcesProbe::LastDiskJob(monitor), 0);
        // The two updates are 1000 ticks apart with 500 busy and 100 of the process, which gives
        // the 50 and 10 in the lines below. The lock held here keeps a real sample from coming in
        // between.
        monitor.UpdateCpuLoad(1000, 100, 10);
        monitor.UpdateCpuLoad(2000, 600, 110);
        TakeNewLogTexts();
        core.GetCoreState().CheckMemory(1000, 100);
    }
    EXPECT_THAT(LinesStartingWith("CoreState: "),
                ElementsAre("CoreState: Total memory: 1000, used by Rezo: 100, percentage used: 10.00",
                            "CoreState: Cpu load: 50", "CoreState: Process cpu load: 10"));
    // A folder's room check asks the core's monitor about the folder's drive.
    {
        struct stat st {};
        ASSERT_EQ(::stat(storage_.path().c_str(), &st), 0);
        const auto drive = static_cast<int64_t>(st.st_dev);
        CoreLockGuard lock;
        EXPECT_TRUE(SysResPlainController(drive, nullptr).HasAvailableDiskSpace(0));
        // Half of all ones still fits a signed 64-bit number and is more than any drive has free,
        // so the check has to refuse it. The same size passes below for a cloud folder and for a
        // drive of -1, as neither has a local drive to look at.
        EXPECT_FALSE(SysResPlainController(drive, nullptr).HasAvailableDiskSpace(kAllOnes / 2));
        const auto cloud = std::make_shared<testsupport::ObjectStoreBridge>();
        EXPECT_TRUE(SysResPlainController(drive, cloud).HasAvailableDiskSpace(kAllOnes / 2));
        EXPECT_TRUE(SysResPlainController(-1, nullptr).HasAvailableDiskSpace(kAllOnes / 2));
    }

    // This reference keeps the pools alive past the shutdown, so the test can still ask for the
    // size of the monitor's pool.
    const std::shared_ptr<DiskIO> diskIo = core.GetDiskIO();
    core.Shutdown();
    EXPECT_EQ(core.GetSystemResources(), nullptr);
    EXPECT_EQ(diskIo->GetPoolSize(pool), 0u) << "its pool went with it";
}

}  // namespace
