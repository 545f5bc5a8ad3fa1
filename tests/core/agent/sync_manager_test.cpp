/*
 * Exercises the sync core from single rules up to a running process: event ids, system limits,
 * listeners, restart bookkeeping, command line values, packet intake, start-up and network
 * changes. Many tests only create the core object and call it on their own thread; those that call
 * Init also start a message thread and pools, so they poll for results with WaitUntil. The core
 * object, its listener list, the storage path and the clocks are shared by the whole process, so
 * what a test changes there has to be put back. Results are largely read from log lines, recorded
 * callbacks and the saved sync.dat.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/status/CoreState.h"
#include "fs/DiskIOCache.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "core/state/CoreStateFile.h"
#include "errors/SyncErrors.h"
#include "core/services/EntryController.h"
#include "core/agent/NetworkChange.h"
#include "events/EventIdGenerator.h"
#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/TreeScanTask.h"
#include "core/state/Upgrade.h"
#include "settings/TransferSettings.h"
#include "core/agent/ApplySettings.h"
#include "settings/GlobalSettings.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "logging/DebugOptions.h"
#include "net/DiscoverySettings.h"
#include "net/NetGlobals.h"
#include "net/PeersPolicy.h"
#include "net/SyncPacket.h"
#include "core/scale/ElectionTiming.h"
#include "support/TestFolderKey.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "core/discovery/SyncDiscovery.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/process/Version.h"
#include "util/bencode/bencoding.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kSecond = 1700000000;

// Ids are compared as plain integers: the second decides first and the counter only breaks ties,
// so (kSecond + 1, 0) is above (kSecond, 0xFFFFFFFF).
uint64_t EventId(int64_t seconds, uint32_t counter) { return EventIdGenerator::Make(seconds, counter); }

// Matches plain text anywhere in a line and keeps the order, so a test can count lines as well as
// index them.
std::vector<std::string> LinesContaining(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

// ---- Event ids

class EventIdTest : public MessageThreadFixture {};

TEST_F(EventIdTest, CountsWithinASecondAndRestartsInTheNext) {
    EventIdGenerator ids;
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 0));
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 1));
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 2));
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 3));
    EXPECT_EQ(ids.Next(kSecond + 1), EventId(kSecond + 1, 0));
    // Skipped seconds leave no trace: the step from kSecond + 1 to kSecond + 5 restarts the
    // counter at 0 just as a step of one second does.
    EXPECT_EQ(ids.Next(kSecond + 5), EventId(kSecond + 5, 0));
}

TEST_F(EventIdTest, ClockGoingBackKeepsIdsIncreasingAndLogsOncePerReading) {
    EventIdGenerator ids;
    uint64_t last = ids.Next(kSecond);
    // Drops what was logged so far, so that only lines from the loop below are counted.
    TakeNewLogTexts();
    // Five readings give three skew lines: kSecond - 10 logs, its repeat does not, kSecond - 3600
    // logs, kSecond is not behind the newest second, and kSecond - 1 logs again. The ids must rise
    // through all five, whether a line is logged or not.
    for (int64_t now : {kSecond - 10, kSecond - 10, kSecond - 3600, kSecond, kSecond - 1}) {
        const uint64_t id = ids.Next(now);
        EXPECT_GT(id, last) << "now " << now;
        last = id;
    }
    const std::vector<std::string> skew = LinesContaining(TakeNewLogTexts(), "GetNextEventID - time skew detected");
    ASSERT_EQ(skew.size(), 3u);
    EXPECT_EQ(skew[0], "GetNextEventID - time skew detected - was " + std::to_string(kSecond) + ", now " +
                           std::to_string(kSecond - 10));
    // The clock catching up goes on from the newest second seen.
    EXPECT_EQ(ids.Next(kSecond + 1), EventId(kSecond + 1, 0));
}

TEST_F(EventIdTest, VerifyMaxRaisesTheCounterOfTheCurrentSecond) {
    EventIdGenerator ids;
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 0));
    ids.VerifyMax(EventId(kSecond, 7), kSecond);
    // The state is the last id taken, not the next one to hand out. VerifyMax with counter 7 moves
    // it to 8, and Next adds one before returning, which gives 9.
    EXPECT_EQ(ids.GetState(), EventId(kSecond, 8));
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 9));
    // Smaller or older ids change nothing.
    ids.VerifyMax(EventId(kSecond, 3), kSecond);
    // The counter 500 is larger, but the id belongs to an earlier second and is therefore smaller
    // as a whole. The sequence goes on from 9 to 10.
    ids.VerifyMax(EventId(kSecond - 1, 500), kSecond);
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 10));
}

TEST_F(EventIdTest, VerifyMaxKeepsNewIdsAboveStoredIdsOfSecondsNotReachedYet) {
    struct Case {
        const char* what;
        int64_t lastIssued;  // 0: none
        uint64_t stored;
        int64_t now;
    };
    // Each case puts a stored id at or above anything the generator has issued. In the future case
    // the stored second is 100 ahead of the clock, and with the full counter no larger id exists
    // in kSecond, so new ids have to move into a later second.
    const Case cases[] = {
        {"stored id of the current second before any id in it", kSecond - 5, EventId(kSecond, 40), kSecond},
        {"stored id from the future", kSecond, EventId(kSecond + 100, 2), kSecond},
        {"nothing issued yet", 0, EventId(kSecond, 9), kSecond},
        {"full counter", kSecond, EventId(kSecond, 0xFFFFFFFFu), kSecond},
    };
    for (const Case& c : cases) {
        EventIdGenerator ids;
        if (c.lastIssued != 0) ids.Next(c.lastIssued);
        ids.VerifyMax(c.stored, c.now);
        const uint64_t first = ids.Next(c.now);
        EXPECT_GT(first, c.stored) << c.what;
        // The second id is checked too, because a generator that passes the stored id once could
        // still fall back to the clock's own second on the next call.
        EXPECT_GT(ids.Next(c.now), first) << c.what;
    }
}

// A run killed in the second it made ids in, started again in that second:
// the saved state is older than those ids, and the new run's ids are above
// every id the killed one could have made, without a skew line.
TEST_F(EventIdTest, AStateRestoredAtAStartKeepsNewIdsAboveWhatTheRunBeforeMade) {
    struct Case {
        const char* what;
        uint64_t saved;
        // The highest id possible in kSecond. An id above it lies in a later second, even though
        // the clock passed to Next still reads kSecond.
        uint64_t firstAbove;
    };
    const Case cases[] = {
        {"saved seconds before", EventId(kSecond - 18, 4), EventId(kSecond, 0xFFFFFFFFu)},
        {"saved in the current second", EventId(kSecond, 37), EventId(kSecond, 0xFFFFFFFFu)},
        {"nothing saved", 0, EventId(kSecond, 0xFFFFFFFFu)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventIdGenerator ids;
        TakeNewLogTexts();
        ids.RestoreAtStart(c.saved, kSecond);
        const uint64_t first = ids.Next(kSecond);
        EXPECT_GT(first, c.firstAbove);
        const uint64_t second = ids.Next(kSecond);
        EXPECT_GT(second, first);
        // The clock now reaches the second that the restored generator may already have been
        // using, so the counter must go on there rather than restart at 0.
        EXPECT_GT(ids.Next(kSecond + 1), second);
        EXPECT_TRUE(LinesContaining(TakeNewLogTexts(), "GetNextEventID - time skew detected").empty());
    }
}

TEST_F(EventIdTest, VerifyMaxLogsAnIdFromTheFuture) {
    EventIdGenerator ids;
    TakeNewLogTexts();
    // Two different seconds meet in the message: "was" is the second inside the id, kSecond + 60,
    // and "now" is the clock's reading, kSecond.
    ids.VerifyMax(EventId(kSecond + 60, 1), kSecond);
    EXPECT_THAT(TakeNewLogTexts(), Contains("VerifyMaxEventID - time skew detected - was " +
                                            std::to_string(kSecond + 60) + ", now " + std::to_string(kSecond)));
}

TEST_F(EventIdTest, AFullCounterCarriesIntoTheNextSecond) {
    EventIdGenerator ids;
    // SetState places the last id taken one below the full counter. The next call uses 0xFFFFFFFF,
    // and the one after carries into the following second with counter 0.
    ids.SetState(EventId(kSecond, 0xFFFFFFFEu));
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond, 0xFFFFFFFFu));
    EXPECT_EQ(ids.Next(kSecond), EventId(kSecond + 1, 0));
    // When the clock itself arrives at kSecond + 1, the counter continues with 1. Restarting at 0
    // would hand out the id the carry has just used.
    EXPECT_EQ(ids.Next(kSecond + 1), EventId(kSecond + 1, 1));
}

TEST_F(EventIdTest, IdsMadeOnSeveralThreadsAreUnique) {
    EventIdGenerator ids;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<uint64_t>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends to its own vector, so the generator is the only object they contend
        // for. i / 500 runs from 0 to 3, so every thread passes four seconds, and a slow thread
        // may ask with an older second than a fast one has already used.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(ids.Next(kSecond + i / 500));
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<uint64_t> all;
    for (const auto& list : made) {
        // Sorting is checked per thread, as ids from different threads interleave freely.
        // is_sorted would let equal neighbours pass; the set size of 4 * 2000 = 8000 is what rules
        // out duplicates.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// ---- Pure rules

TEST(SyncManagerRulesTest, FileLimitIsRaisedTo8192UnlessAlreadyHigher) {
    struct Case {
        uint64_t soft, hard, expected;
    };
    // The target of 8192 is cut to the hard limit, so 256 with a hard limit of 4096 gives 4096. A
    // soft limit already above the target stays: 10240 is not lowered.
    const Case cases[] = {
        {256, RLIM_INFINITY, 8192}, {10240, RLIM_INFINITY, 10240}, {256, 4096, 4096},
        {1024, 1024, 1024},         {8192, 65536, 8192},           {0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SyncManager::ComputeFileSoftLimit(c.soft, c.hard), c.expected) << c.soft << "/" << c.hard;
}

TEST(SyncManagerRulesTest, DiskCacheFollowsAFifthOfTheMemoryBetween50MiBAndTheLimit) {
    struct Case {
        uint64_t limitMiB, memory, expected;
    };
    // A limit below 50 MiB is taken as it is, even where a fifth of the memory is less: 20 MiB
    // stays 20 with 16 MiB of memory. With a limit of 500, memory of 200 MiB gives a fifth of 40,
    // raised to 50; 1000 MiB gives 200; 8192 MiB gives over 1600, cut to 500. A limit of 0 gives
    // 0, not the 50 MiB floor.
    const Case cases[] = {
        {20, 8192 * kMiB, 20 * kMiB},
        {20, 16 * kMiB, 20 * kMiB},
        {500, 8192 * kMiB, 500 * kMiB},
        {500, 200 * kMiB, 50 * kMiB},
        {500, 1000 * kMiB, 200 * kMiB},
        {500, 0, 50 * kMiB},
        {0, 8192 * kMiB, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SyncManager::ComputeDiskCacheSize(c.limitMiB, c.memory), c.expected)
            << c.limitMiB << " MiB, memory " << c.memory;
}

TEST(SyncManagerRulesTest, HardRateLimitFromKbps) {
    // Zero and negative input share one result, 0x80000000. It cannot be mistaken for a real rate,
    // as the largest one accepted, 1300000 * 1024 = 1331200000, lies below it.
    EXPECT_EQ(SyncManager::HardRateLimitFromKbps(0), 0x80000000u);
    EXPECT_EQ(SyncManager::HardRateLimitFromKbps(-5), 0x80000000u);
    EXPECT_EQ(SyncManager::HardRateLimitFromKbps(100), 102400u);
    // The cap also guards the multiplication: 2000000000 * 1024 would not fit into 32 bits.
    EXPECT_EQ(SyncManager::HardRateLimitFromKbps(1300000), 1300000u * 1024u);
    // Past the accepted range the largest accepted value applies.
    EXPECT_EQ(SyncManager::HardRateLimitFromKbps(2000000000), 1300000u * 1024u);
}

// ---- The core object

class CoreEventRecorder : public SyncCoreListener {
public:
    // All callbacks write into one list, so a test can check their order across different kinds of
    // event as well as their number.
    std::vector<std::string> calls;

    void OnDeviceNameChanged(const std::string& previous, const std::string& name) override {
        calls.push_back("name:" + previous + "->" + name);
    }
    void OnDebugLoggingChanged(bool on) override { calls.push_back(on ? "debug:on" : "debug:off"); }
    void OnConfigLoaded() override { calls.push_back("config-loaded"); }
};

class SyncManagerTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        ASSERT_FALSE(storage_.path().empty());
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        // The debug options keep a storage folder of their own; the debug logging test reads
        // debug.txt from here.
        GetDebugOptions()->SetStorageFolder(storage_.path());
        CoreStateFile::SetExitHook(&FailOnExit);
    }
    void TearDown() override {
        // The core goes first, while the storage folder and the exit hook it may still use are in
        // place. Tests that destroyed it themselves are fine, as destroying nothing is allowed.
        SyncManager::Destroy();
        CoreStateFile::SetExitHook(nullptr);
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    // Installed as the state file's exit hook, so a failed read that reaches the hook shows up as
    // a test failure with its status.
    static void FailOnExit(int status) { ADD_FAILURE() << "state file read failed: " << status; }

    // Creates the core on first use but does not call Init, so no pool or message thread runs and
    // the test's own thread does the work. Later calls return the same object until it is
    // destroyed.
    static SyncManager& Core() {
        if (SyncManager::syncManager == nullptr) SyncManager::Create();
        return *SyncManager::syncManager;
    }
    // Names come in the order of the merged list. The tests compare them with ElementsAre, so a
    // change in registration order is noticed too.
    static std::vector<std::string> ListenerNames() {
        std::vector<std::string> names;
        for (const CoreListener& entry : GetCoreListenerList().Merged()) names.push_back(entry.name);
        return names;
    }
    static std::shared_ptr<TransferSettings> NewLayer() {
        // The root registers the settings; the child starts with no values of its own and is the
        // layer that the tests write to.
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        // The child keeps its parent alive.
        return TransferSettings::CreateChild(*root);
    }
    // Threads the agent named; a sanitizer's own helper threads keep the
    // process's name and are not counted.
    static size_t ThreadCount() {
        // On Linux a new thread begins with its creator's name, so a thread carrying the process's
        // name has not named itself yet. The main thread is left out for the same reason, and a
        // freshly started agent thread counts only once it has set its name.
        const std::string processName = testsupport::ReadFile("/proc/self/comm");
        size_t named = 0;
        for (const std::string& task : testsupport::ListDir("/proc/self/task"))
            if (testsupport::ReadFile("/proc/self/task/" + task + "/comm") != processName) ++named;
        return named;
    }

    TempDir storage_{"sm-storage-"};
    std::string previousStorage_;
};

TEST_F(SyncManagerTest, CreateRegistersTheCoreObjectAndDestroyEmptiesTheList) {
    SyncManager::Create();
    ASSERT_NE(SyncManager::syncManager, nullptr);
    EXPECT_THAT(ListenerNames(), ElementsAre("CoreState", "SyncManager"));
    CoreEventRecorder other;
    EXPECT_TRUE(SyncManager::AddListener({&other, "Other"}));
    // Adding the same listener twice and adding a null one are both refused with false, so neither
    // leaves an entry in the list.
    EXPECT_FALSE(SyncManager::AddListener({&other, "Other"}));
    EXPECT_FALSE(SyncManager::AddListener({nullptr, "Null"}));
    // The "Other" listener is deliberately still registered here. Destroy drops it with the rest,
    // which is why removing it afterwards returns false.
    SyncManager::Destroy();
    EXPECT_EQ(SyncManager::syncManager, nullptr);
    EXPECT_TRUE(GetCoreListenerList().Merged().empty());
    EXPECT_TRUE(GetCoreListenerList().Pending().empty());
    EXPECT_FALSE(SyncManager::RemoveListener(&other));
    // Destroying nothing is harmless.
    SyncManager::Destroy();
}

TEST_F(SyncManagerTest, CreatingTwiceStopsTheProcess) {
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // fork, so threads of this process cannot disturb it. Both Create calls happen in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SyncManager::Create();
            SyncManager::Create();
        },
        "");
}

TEST_F(SyncManagerTest, SetConfigReplacesTheConfigurationListener) {
    auto first = std::make_shared<SyncConfig>();
    auto second = std::make_shared<SyncConfig>();
    Core().SetConfig(first);
    EXPECT_THAT(ListenerNames(), ElementsAre("CoreState", "SyncManager", "SyncConfig"));
    Core().SetConfig(second);
    EXPECT_THAT(ListenerNames(), ElementsAre("CoreState", "SyncManager", "SyncConfig"));
    // Both configurations register under the same name, so only the pointer shows that the entry
    // was exchanged. Removing the first one then finds nothing.
    EXPECT_EQ(GetCoreListenerList().Merged()[2].listener, second.get());
    EXPECT_FALSE(SyncManager::RemoveListener(first.get()));
}

TEST_F(SyncManagerTest, DeviceNameChangesReachListenersOnce) {
    CoreEventRecorder listener;
    SyncManager::AddListener({&listener, "Recorder"});
    // Three calls give two notifications: the first reports the empty previous name, the repeated
    // "alpha" equals the current name and stays silent, and "beta" reports "alpha" as previous.
    Core().SetDeviceName("alpha");
    Core().SetDeviceName("alpha");
    Core().SetDeviceName("beta");
    EXPECT_THAT(listener.calls, ElementsAre("name:->alpha", "name:alpha->beta"));
    EXPECT_EQ(Core().GetDeviceName(), "beta");
    // Restoring from the state file tells nobody.
    Core().RestoreDeviceName("gamma");
    EXPECT_EQ(listener.calls.size(), 2u);
    SyncManager::RemoveListener(&listener);
}

TEST_F(SyncManagerTest, DebugLoggingSwitchSavesTheMasksAndNotifiesOnChange) {
    CoreEventRecorder listener;
    Core();
    SyncManager::AddListener({&listener, "Recorder"});
    // Sets a known starting point, since the mask is shared by the process. A mask equal to
    // kInitialLogMask counts as debug logging being off.
    GetDebugOptions()->logMask.store(kInitialLogMask);
    EXPECT_FALSE(SyncManager::IsDebugLogging());
    SyncManager::SetDebugLogging(true);
    SyncManager::SetDebugLogging(true);
    EXPECT_TRUE(SyncManager::IsDebugLogging());
    char expected[32];
    std::snprintf(expected, sizeof expected, "%X\n", GetDebugOptions()->GetLogMask());
    // Only the beginning of debug.txt is compared: the first line is the mask in upper-case hex,
    // and anything after it is left open.
    EXPECT_THAT(testsupport::ReadFile(storage_ / "debug.txt"), ::testing::StartsWith(expected));
    SyncManager::SetDebugLogging(false);
    EXPECT_EQ(GetDebugOptions()->GetLogMask(), kInitialLogMask);
    EXPECT_THAT(listener.calls, ElementsAre("debug:on", "debug:off"));
    SyncManager::RemoveListener(&listener);
    // The mask outlives the core object. Without this line, later tests would run with the reduced
    // kInitialLogMask.
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
}

TEST_F(SyncManagerTest, EventIdsFollowTheCoreWallClockAndTheRestoredState) {
    SyncManager& core = Core();
    const int64_t savedWall = CoreWallNow.load();
    CoreWallNow = kSecond;
    // Restored from sync.dat in the second it was saved in: the run that
    // saved it may have gone on counting, so new ids start in the next second.
    core.SetNextEventId(static_cast<int64_t>(EventId(kSecond, 5)));
    // The counter is 1 and not 0, because the restore leaves (kSecond + 1, 0) as the last id taken
    // and the call adds one.
    EXPECT_EQ(core.GetNextEventID(), EventId(kSecond + 1, 1));
    // Counter 20 raises the state to 21, so the next id has counter 22.
    core.VerifyMaxEventID(EventId(kSecond + 1, 20));
    EXPECT_EQ(core.GetNextEventID(), EventId(kSecond + 1, 22));
    // GetNextEventId and GetNextEventID differ in more than spelling: this one only reads the last
    // id taken, as a signed value suited for saving, and does not use up an id.
    EXPECT_EQ(core.GetNextEventId(), static_cast<int64_t>(EventId(kSecond + 1, 22)));
    CoreWallNow = kSecond - 30;
    EXPECT_GT(core.GetNextEventID(), EventId(kSecond + 1, 22));
    CoreWallNow = kSecond + 2;
    // The clock has passed the second the ids were held in, so they follow it again and the
    // counter restarts at 0.
    EXPECT_EQ(core.GetNextEventID(), EventId(kSecond + 2, 0));
    // The wall clock is a global of the process, so the reading found at the start is put back for
    // later tests.
    CoreWallNow = savedWall;
}

TEST_F(SyncManagerTest, FatalSignalsGetAOneShotHandler) {
    Core();
    for (int signal : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_NE(action.sa_handler, SIG_DFL) << signal;
        // With SA_RESETHAND the default action is back in place as soon as the handler is entered,
        // so a second signal of the same kind, even one raised inside the handler, ends the
        // process instead of looping.
        EXPECT_NE(action.sa_flags & SA_RESETHAND, 0) << signal;
    }
}

TEST_F(SyncManagerTest, AFatalSignalStillEndsTheProcessByThatSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler may do work of its own but must not turn the signal into a normal exit.
    // KilledBySignal looks at the child's wait status, which is also what a supervising process
    // would see.
    EXPECT_EXIT(
        {
            Core();
            raise(SIGBUS);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

// ---- Restart bookkeeping

using StringVal = TransferSettings::TypedVal<std::string>;
using IntVal = TransferSettings::TypedVal<int>;

TEST_F(SyncManagerTest, RestartRequiredTracksTheValueInEffectBeforeTheChange) {
    SyncManager& core = Core();
    // Tracking depends on the third argument: 0x100 here, while the test further down passes 0 and
    // expects the same kind of change to be ignored.
    const StringVal a(163, "db_journal_mode", 0x100, "A");
    const StringVal b(163, "db_journal_mode", 0x100, "B");
    const StringVal c(163, "db_journal_mode", 0x100, "C");
    const IntVal x1(153, "disk_max_parallel_io", 0x100, 8);
    const IntVal x2(153, "disk_max_parallel_io", 0x100, 4);
    TakeNewLogTexts();

    // The start-up replay has no old value.
    core.OnSettingChanged(163, &a, nullptr);
    EXPECT_FALSE(core.IsRestartRequired());

    // The old value A is remembered as the one in effect. From now on changes are measured against
    // A, not against the value just before.
    core.OnSettingChanged(163, &b, &a);
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("setting 'db_journal_mode' has been updated, a core restart will be requested"));
    EXPECT_THAT(core.GetRestartRequiredSettings(), ElementsAre("db_journal_mode"));

    // B -> C: still required, nothing logged, A stays the applied value.
    core.OnSettingChanged(163, &c, &b);
    EXPECT_THAT(LinesContaining(TakeNewLogTexts(), "setting '"), IsEmpty());

    // The second setting gets the "already requested" wording because db_journal_mode is still
    // pending at this point.
    core.OnSettingChanged(153, &x2, &x1);
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("setting 'disk_max_parallel_io' has been updated, a core restart already requested"));

    // C to A is an ordinary change, but A is the value the core started with, so the entry is
    // dropped and only the other setting still asks for a restart.
    core.OnSettingChanged(163, &a, &c);
    EXPECT_THAT(TakeNewLogTexts(), Contains("setting 'db_journal_mode' reset to applied value"));
    EXPECT_THAT(core.GetRestartRequiredSettings(), ElementsAre("disk_max_parallel_io"));

    BencodedDict status;
    core.WriteRestartRequired(status);
    EXPECT_TRUE(status.GetBool("restartRequired"));
    core.OnSettingChanged(153, &x1, &x2);
    // Writes into the same dictionary again, so the earlier true has to be replaced. The check
    // passes true as the fallback, so a missing key would fail and only a stored false passes.
    core.WriteRestartRequired(status);
    EXPECT_FALSE(status.GetBool("restartRequired", true));
    EXPECT_FALSE(core.IsRestartRequired());
}

// The election pace of every cluster follows raft_hb_sec, kept within 1..3600.
TEST_F(SyncManagerTest, HeartbeatIntervalFollowsTheSetting) {
    // In all three steps the election base is the heartbeat interval plus 4: 2 gives 6, 1 gives 5
    // and 7 gives 11.
    SyncManager& core = Core();
    const IntVal two(331, "raft_hb_sec", 0, 2);
    const IntVal zero(331, "raft_hb_sec", 0, 0);
    const IntVal seven(331, "raft_hb_sec", 0, 7);
    TakeNewLogTexts();
    core.OnSettingChanged(331, &two, nullptr);
    EXPECT_EQ(Scaleout::GetHeartbeatInterval(), 2);
    EXPECT_EQ(Scaleout::GetElectionBase(), 6);
    EXPECT_THAT(TakeNewLogTexts(), Contains("CL[]: heartbeat interval reset to 2"));
    // The setting value 0 is raised to the lower bound, so the interval becomes 1 and the base 5.
    core.OnSettingChanged(331, &zero, &two);
    EXPECT_EQ(Scaleout::GetHeartbeatInterval(), 1);
    EXPECT_EQ(Scaleout::GetElectionBase(), 5);
    core.OnSettingChanged(331, &seven, &zero);
    EXPECT_EQ(Scaleout::GetHeartbeatInterval(), 7);
    EXPECT_EQ(Scaleout::GetElectionBase(), 11);
    EXPECT_FALSE(core.IsRestartRequired());
}

TEST_F(SyncManagerTest, SettingsWithoutTheRestartFlagAreNotTracked) {
    SyncManager& core = Core();
    const StringVal a(50, "some_setting", 0, "A");
    const StringVal b(50, "some_setting", 0, "B");
    core.OnSettingChanged(50, &b, &a);
    EXPECT_FALSE(core.IsRestartRequired());
}

TEST_F(SyncManagerTest, GlobalSettingsNeedingARestartAreTrackedByName) {
    SyncManager& core = Core();
    // Global settings arrive by name with their values as text, unlike the typed values above, yet
    // end up in the same list of pending restarts.
    core.OnSettingValueChanged("diskio_cache_limit", "500", "700");
    EXPECT_THAT(core.GetRestartRequiredSettings(), ElementsAre("diskio_cache_limit"));
    // A global setting without the flag is not tracked.
    core.OnSettingValueChanged("webui.enable", "false", "true");
    EXPECT_THAT(core.GetRestartRequiredSettings(), ElementsAre("diskio_cache_limit"));
    // "500" was the old value of the first change and so counts as the one in effect. Returning to
    // it clears the entry, although the setting has changed twice.
    core.OnSettingValueChanged("diskio_cache_limit", "700", "500");
    EXPECT_FALSE(core.IsRestartRequired());
}

// ---- Setting reactions

TEST_F(SyncManagerTest, SpeedHardLimitReachesTheNetworkLayer) {
    SyncManager& core = Core();
    const IntVal limit(tsid::net_speed_hard_limit_kbps, "net.speed_hard_limit_kbps", 0, 64);
    const IntVal none(tsid::net_speed_hard_limit_kbps, "net.speed_hard_limit_kbps", 0, 0);
    // One setting feeds both directions: 64 becomes 64 * 1024 = 65536 for upload and for download.
    core.OnSettingChanged(tsid::net_speed_hard_limit_kbps, &limit, &none);
    EXPECT_EQ(Net::GetGlobals().GetUploadHardLimit(), 64 * 1024);
    EXPECT_EQ(Net::GetGlobals().GetDownloadHardLimit(), 64 * 1024);
    // 0 removes the hard limit of both pools.
    core.OnSettingChanged(tsid::net_speed_hard_limit_kbps, &none, &limit);
    EXPECT_EQ(Net::GetGlobals().GetUploadHardLimit(), Net::Globals::kNoLimit);
    EXPECT_EQ(Net::GetGlobals().GetDownloadHardLimit(), Net::Globals::kNoLimit);
}

TEST_F(SyncManagerTest, StuckJobsTimeoutReachesTheGlobalMonitor) {
    SyncManager& core = Core();
    core.CreateJobActivityMonitor();
    const std::shared_ptr<JobActivityMonitor> monitor = core.GetJobActivityMonitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->GetStuckTimeout(), 300);
    // A second call must keep the existing object. Holders of the shared pointer would otherwise
    // be left with a monitor that later setting changes no longer reach.
    core.CreateJobActivityMonitor();
    EXPECT_EQ(core.GetJobActivityMonitor(), monitor) << "created once";
    TakeNewLogTexts();
    const IntVal three(tsid::detect_stuck_jobs_timeout, "detect_stuck_jobs_timeout", 0, 3);
    const IntVal standard(tsid::detect_stuck_jobs_timeout, "detect_stuck_jobs_timeout", 0, 300);
    // The new timeout must reach the monitor that already exists; the pointer taken before the
    // change is the one checked.
    core.OnSettingChanged(tsid::detect_stuck_jobs_timeout, &three, &standard);
    EXPECT_EQ(monitor->GetStuckTimeout(), 3);
    EXPECT_THAT(TakeNewLogTexts(), Contains("update detect_stuck_jobs_timeout=3 for global job monitor"));
}

TEST_F(SyncManagerTest, CoreDumpModeChangesAndRestoresTheCoreFileLimits) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &original), 0);
    // A process without special rights cannot raise a hard limit of 0 again, so none of the modes
    // could be told apart.
    if (original.rlim_max == 0) GTEST_SKIP() << "core files are off for good in this environment";
    rlimit start = original;
    // Keeps the soft limit at 4096 or below, so that where the hard limit is higher, mode 2 (back
    // to the starting limit) and mode 1 (up to the hard limit) give different numbers. It is set
    // before the core object exists, so it is what the core finds as the original.
    start.rlim_cur = std::min<rlim_t>(original.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &start), 0);

    SyncManager& core = Core();
    auto mode = [](int value) { return IntVal(tsid::enable_core_dump, "enable_core_dump", 0, value); };
    auto current = [] {
        rlimit now{};
        getrlimit(RLIMIT_CORE, &now);
        return now;
    };
    const IntVal two = mode(2), zero = mode(0), one = mode(1), seven = mode(7);

    core.OnSettingChanged(tsid::enable_core_dump, &two, nullptr);
    EXPECT_EQ(current().rlim_cur, start.rlim_cur);
    core.OnSettingChanged(tsid::enable_core_dump, &zero, &two);
    EXPECT_EQ(current().rlim_cur, 0u);
    // Mode 0 may lower only the soft limit. A process without special rights could not raise a
    // lowered hard limit again, and mode 1 below would then have nothing to return to.
    EXPECT_EQ(current().rlim_max, start.rlim_max);
    core.OnSettingChanged(tsid::enable_core_dump, &one, &zero);
    EXPECT_EQ(current().rlim_cur, start.rlim_max);
    TakeNewLogTexts();
    // An unknown mode is logged and otherwise ignored: the soft limit stays where mode 1 left it,
    // at the hard limit.
    core.OnSettingChanged(tsid::enable_core_dump, &seven, &one);
    EXPECT_THAT(TakeNewLogTexts(), Contains("wrong mode for 'enable_core_dump' - 7"));
    EXPECT_EQ(current().rlim_cur, start.rlim_max);
    // The old value passed here is the rejected 7, but mode 2 still finds its way back to the
    // starting limit, so the result does not depend on the previous mode.
    core.OnSettingChanged(tsid::enable_core_dump, &two, &seven);
    EXPECT_EQ(current().rlim_cur, start.rlim_cur);

    setrlimit(RLIMIT_CORE, &original);
}

// ---- Command line applied to the loaded state

class CommandLineStateTest : public SyncManagerTest {
protected:
    // Adds a configuration and a settings layer by hand, so ApplyCommandLineToState can be tried
    // without Init and without any thread.
    void SetUp() override {
        SyncManagerTest::SetUp();
        config_ = std::make_shared<SyncConfig>();
        Core().SetConfig(config_);
        Core().SetSettingsLayer(NewLayer());
    }
    std::shared_ptr<SyncConfig> config_;
};

TEST_F(CommandLineStateTest, ManagementAddressReplacesTheStoredContextAndIsLogged) {
    BencEntity address;
    address.SetString("mc.example:8444", -1);
    config_->policy_params.Set("management_server_address", address);
    BencodedDict state;
    state.InsertDict("JQV").InsertDict("context").InsertCString("management_server_address", "old:1");
    state.InsertDict("sett");
    TakeNewLogTexts();

    Core().ApplyCommandLineToState(state);

    const BencodedDict* context =
        static_cast<const BencodedDict*>(static_cast<const BencodedDict*>(state.Get("JQV"))->Get("context"));
    EXPECT_EQ(context->GetString("management_server_address"), "mc.example:8444");
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("Command line: using context management_server_address = \"mc.example:8444\""));
    // The address is taken out of policy_params once it is used and must not turn up under "sett"
    // as well, since it belongs to the stored context and not to the ordinary settings.
    EXPECT_EQ(config_->policy_params.Get("management_server_address"), nullptr);
    EXPECT_EQ(static_cast<const BencodedDict*>(state.Get("sett"))->Get("management_server_address"), nullptr);
}

TEST_F(CommandLineStateTest, ManagementAddressWithoutAStoredContextIsDropped) {
    BencEntity address;
    address.SetString("mc.example:8444", -1);
    config_->policy_params.Set("management_server_address", address);
    BencodedDict state;
    // The state has "sett" but no "JQV" with a context, so there is nowhere to put the address. It
    // is still removed from policy_params, and no "Command line:" line claims it was used.
    state.InsertDict("sett");
    TakeNewLogTexts();

    Core().ApplyCommandLineToState(state);

    EXPECT_EQ(config_->policy_params.Get("management_server_address"), nullptr);
    EXPECT_EQ(static_cast<const BencodedDict*>(state.Get("sett"))->Get("management_server_address"), nullptr);
    EXPECT_THAT(LinesContaining(TakeNewLogTexts(), "Command line:"), IsEmpty());
}

TEST_F(CommandLineStateTest, OtherSettingsGoIntoTheStateAndTheCoreLayerWithSecretsMasked) {
    BencEntity limit;
    limit.SetInt(77);
    config_->policy_params.Set("net.speed_hard_limit_kbps", limit);
    BencEntity password;
    password.SetString("hunter2", -1);
    config_->policy_params.Set("webui.password", password);
    BencodedDict state;
    // The stored value 5 has to give way to the command line's 77, both in the state dictionary
    // and in the core's settings layer.
    state.InsertDict("sett").InsertInt("net.speed_hard_limit_kbps", 5);
    TakeNewLogTexts();

    Core().ApplyCommandLineToState(state);

    const auto* sett = static_cast<const BencodedDict*>(state.Get("sett"));
    EXPECT_EQ(sett->GetInt("net.speed_hard_limit_kbps"), 77);
    EXPECT_EQ(Core().GetCoreSettings()->Get<int>(tsid::net_speed_hard_limit_kbps), 77);
    // The lines are taken once and kept, because three checks need the same set. The last one
    // searches all of them for the plain password, not just the line with the mask.
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_THAT(lines, Contains("Command line: using net.speed_hard_limit_kbps = 77"));
    EXPECT_THAT(lines, Contains("Command line: using webui.password = \"***\""));
    EXPECT_THAT(LinesContaining(lines, "hunter2"), IsEmpty());
}

// ---- Packet intake

TEST_F(SyncManagerTest, DatagramsAreDroppedWhileAStopSourceIsActiveAndNotCounted) {
    SyncManager& core = Core();
    // A folder discovery whose policy refuses the sender logs the datagram's
    // source without making a peer.
    auto policy = std::make_shared<PeersPolicy>(nullptr);
    PeerID admitted = testsupport::CountingPeer(0x30);
    // Only the peer built from 0x30 is allowed, while the ping comes from the one built from 0x40.
    // The refusal it causes is the visible proof that the datagram got as far as the folder.
    policy->SetAllowedPeers({admitted.ToString()});
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    auto folder = TransferSettings::CreateChild(*root);
    auto context = std::make_shared<RunContext>();
    context->settings = folder;
    DiscoverySettings discoverySettings(folder, policy, 3);
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(7, testsupport::CountingPeer(0x20));
    ASSERT_NE(key, nullptr);
    std::shared_ptr<SyncDiscovery> discovery =
        SyncDiscovery::Create(context, key, nullptr, &discoverySettings, false);
    BencodedDict ping;
    ping.InsertCString("m", "ping");
    const PeerID sender = testsupport::CountingPeer(0x40);
    ping.InsertString("peer", reinterpret_cast<const char*>(sender.bytes.data()), 20);
    // The share id ties the ping to this folder's key. Without a match the folder's policy would
    // not be asked about the sender.
    ping.InsertByteVector("share", key->secret->GetShareID());
    const SyncPacket good(ping, 2);
    // The LAN filter of a folder reads the address the datagram was sent to.
    const SockAddr source = SockAddr::Parse("192.168.1.20:3838");
    const SockAddr local = SockAddr::Parse("239.192.0.0");
    const std::string junk = "junk-bytes";

    {
        // Changing the stop state needs the core lock, and the packet intake learns of the change
        // through NoteStopStateChanged rather than by looking at the state itself.
        CoreLockGuard lock;
        core.GetStopState().Add(SuspendState::kNetwork, 0);
        core.NoteStopStateChanged();
    }
    EXPECT_FALSE(core.OnPacketReceived(source, local, 7, good.data(), good.size()));
    EXPECT_FALSE(core.OnPacketReceived(source, local, 7, junk.data(), junk.size()));
    // While stopped, the valid ping and the junk are treated alike: both are refused, no bytes are
    // counted as ignored and no task is queued.
    EXPECT_EQ(core.GetIgnoredPacketBytes(), 0u);
    EXPECT_EQ(mt.QueuedTaskCount(), 0u);

    {
        CoreLockGuard lock;
        core.GetStopState().Remove(SuspendState::kNetwork);
        core.NoteStopStateChanged();
    }
    EXPECT_FALSE(core.OnPacketReceived(source, local, 7, junk.data(), junk.size()));
    // Only the junk received after the stop was lifted counts: 10 bytes, not 20.
    EXPECT_EQ(core.GetIgnoredPacketBytes(), junk.size());
    TakeNewLogTexts();
    // True means the datagram was accepted and handed on, not that it was processed. The folder
    // sees it when Cycle runs the message thread's work, so the log line can be checked only after
    // that.
    EXPECT_TRUE(core.OnPacketReceived(source, local, 9, good.data(), good.size()));
    Cycle();
    EXPECT_THAT(LinesContaining(TakeNewLogTexts(), "Got ping from disallowed peer 192.168.1.20:3838"),
                ::testing::SizeIs(1));
    EXPECT_EQ(discovery->GetPeerCount(), 0u);

    // Shutdown blocks the intake on its own: the stop state is empty here and the same good packet
    // was accepted a moment ago.
    core.SetShuttingDown(true);
    EXPECT_FALSE(core.OnPacketReceived(source, local, 9, good.data(), good.size()));
    core.SetShuttingDown(false);
    discovery.reset();
}

TEST_F(SyncManagerTest, TheTickPublishesAStopStateChangedWithoutNotice) {
    SyncManager& core = Core();
    const SockAddr source{};
    const SockAddr local{};
    const char packet[] = "DUVRA";  // a sync packet's magic
    {
        CoreLockGuard lock;
        // NoteStopStateChanged is left out on purpose. The tick in the next statement has to pass
        // the new state on to the packet intake.
        core.GetStopState().Add(SuspendState::kUserPause, 0);
        // The message thread's per-second hook reaches the core object.
        CoreHooks::SecondsTick();
    }
    // The length 5 covers the five letters and leaves out the string's terminating zero.
    EXPECT_FALSE(core.OnPacketReceived(source, local, 1, packet, 5));
}

// ---- Start-up

TEST_F(SyncManagerTest, InitStartsTheMessageThreadAndDestroyStopsEveryThread) {
    // Taken before the core exists, as the baseline for the thread count checked after Destroy.
    const size_t threadsBefore = ThreadCount();
    auto config = std::make_shared<SyncConfig>();
    ::unsetenv("ORVANTI_SYNC_UNEXPECTED_ERRORS");
    SyncManager::Create();
    TakeNewLogTexts();
    ASSERT_TRUE(SyncManager::syncManager->Init(config));
    SyncManager& core = *SyncManager::syncManager;

    EXPECT_TRUE(WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    EXPECT_TRUE(SyncManager::IsStarted());
    // Init must return with the core lock released. If the test's thread still held it, the
    // message thread could not get on with work that needs it.
    EXPECT_FALSE(CoreLock::IsHeldByCurrentThread());
    ASSERT_NE(core.GetWorkerPool(), nullptr);
    ASSERT_NE(core.GetDiskIO(), nullptr);
    // The run context refers to the pool weakly, so it has to be locked before comparing, and a
    // context that lives on does not keep the pool alive.
    EXPECT_EQ(core.GetRunContext()->workerPool.lock(), core.GetWorkerPool());
    EXPECT_NE(core.GetRunContext()->settings, nullptr);
    EXPECT_GE(core.GetDiskIoQueueId(), 0);
    // The whole list is fixed in order: the two entries from Create, then the configuration, then
    // the services Init adds. A new start-up listener means extending this list.
    EXPECT_THAT(ListenerNames(), ElementsAre("CoreState", "SyncManager", "SyncConfig", "GlobalFileStorage",
                                             "15SystemResources", "AsyncCoreListeners", "SessionStatController"));
    // SQLite's temporary files go into the storage folder.
    ASSERT_NE(sqlite3_temp_directory, nullptr);
    EXPECT_STREQ(sqlite3_temp_directory, GetStoragePath());
    EXPECT_STRNE(GetStoragePath(), "");

    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_THAT(lines, Contains("Self-test passed: SHA-1, SHA-256, AES-128"));
    // The outputs over 0x00..0x1F, as computed apart.
    EXPECT_THAT(lines, Contains("test sha1: AE5BD8EFEA5322C4D9986D06680A781392F9A642"));
    EXPECT_THAT(lines, Contains("test sha2: 630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD"));
    EXPECT_THAT(lines, Contains("test aes: 0A940BB5416EF045F1C39458C653EA5A07FEEF74E1D5036E900EEE118E949293"));
    // The trap reads its list at the end of start-up, armed or not.
    EXPECT_THAT(lines, Contains("Unexpected errors: will fail on: "));
    // How this ends depends on the machine's limits, so either message will do, but exactly one
    // line must appear.
    EXPECT_EQ(LinesContaining(lines, "File limit: ").size() + LinesContaining(lines, "failed to raise file limit").size(),
              1u);

    // Work runs on the pools and completes on the message thread.
    std::atomic<bool> completedOnMt{false};
    // The first function runs on a pool thread and the second must run on the message thread. The
    // flag is atomic because it is set there and read here.
    core.GetWorkerPool()->RunAsync([] {}, [&] { completedOnMt = IsMessageThread(); });
    EXPECT_TRUE(WaitUntil([&] { return completedOnMt.load(); }));

    SyncManager::Destroy();
    // No wait is needed: the message thread has ended by the time Destroy returns.
    EXPECT_EQ(mt.GetLoopThread(), 0u);
    EXPECT_TRUE(mt.IsStopped());
    EXPECT_FALSE(SyncManager::IsStarted());
    // A finished thread can stay listed under /proc for a moment, so the count is polled. It may
    // also end up below the baseline if an unrelated thread has gone meanwhile.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; })) << ThreadCount() << " > " << threadsBefore;
}

// The desktop's threads ask whether the core has started at any moment,
// also while the core thread destroys the core object at exit.
TEST_F(SyncManagerTest, IsStartedIsAnsweredOnAnotherThreadWhileTheCoreIsDestroyed) {
    std::atomic<bool> stop{false};
    std::atomic<bool> sawStarted{false};
    std::thread asker([&] {
        // Asks without a pause so that some calls fall into the short time in which Destroy is
        // running.
        while (!stop.load()) {
            if (SyncManager::IsStarted()) sawStarted = true;
        }
    });
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    // Makes sure the other thread is really running and has seen the started core before it is
    // destroyed; otherwise the test could pass without any overlap.
    EXPECT_TRUE(WaitUntil([&] { return sawStarted.load(); }));
    SyncManager::Destroy();
    EXPECT_FALSE(SyncManager::IsStarted());
    stop = true;
    asker.join();
}

TEST_F(SyncManagerTest, UpgradedScriptLogsMoveIntoTheEventsFolderOnTheDiskPool) {
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    ASSERT_NE(SyncManager::syncManager->GetEventsArchive(), nullptr);
    // The name contains a time 60 seconds in the past, and the move has to keep the whole name, as
    // the check below looks for it unchanged in the new folder.
    const std::string name = "transfer_job_log_7f.txt." + std::to_string(time(nullptr) - 60) + ".zip";
    const std::string log = storage_ / name;
    ASSERT_TRUE(testsupport::WriteFile(log, "zip"));

    BencodedDict jqv;
    BencodedDict& item = jqv.InsertList("archived_logs").AppendDict();
    item.InsertString("id", "7f");
    item.InsertString("path", log.c_str());
    {
        // The upgrade is called under the core lock, but the move itself runs on the disk pool, so
        // the lock is released before the wait.
        CoreLockGuard lock;
        Upgrade::UpgradeArchivedLogs(jqv);
    }
    EXPECT_TRUE(WaitUntil([&] { return testsupport::Exists(storage_ / "events/legacy script logs/" + name); }));
    EXPECT_FALSE(testsupport::Exists(log));
    SyncManager::Destroy();
}

TEST_F(SyncManagerTest, InitCreatesThePiecesCacheWithItsComputedCapacity) {
    const uint32_t id = FindSettingId("diskio_cache_limit");
    // The setting is global and outlives the core object, so its text is kept and written back at
    // the end of the test.
    const std::string before = FormatSettingValue(id);
    ASSERT_TRUE(SetSettingFromText(id, "40"));  // below 50 MiB: taken as it is
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    const DiskIOCache* cache = SyncManager::syncManager->GetDiskCache();
    ASSERT_NE(cache, nullptr);
    // 40 is below the 50 MiB floor and so is used directly, giving 40 * 1048576 = 41943040 bytes.
    // The value is set ahead of Init because the cache gets its size when it is created.
    EXPECT_EQ(cache->GetCapacity(), 40 * 1048576);
    SyncManager::Destroy();
    SetSettingFromText(id, before.c_str());
}

TEST_F(SyncManagerTest, TheStoredArchiveScheduleRunsOnTheCoreTickAndIsSavedEmptied) {
    const std::string run = storage_ / "archived-run";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(run + "/log.txt", "x"));
    // The file has to carry this build's own version, since Init refuses a state from a newer one.
    const std::string version = GetAppVersion().ToString(4);
    BencodedDict state;
    state.InsertString("version", version.c_str());
    BencodedDict& entry = state.InsertDict("archive_controller").InsertList("paths").AppendDict();
    // Time 1 is long past on any wall clock, so the entry is due as soon as the schedule is looked
    // at.
    entry.InsertInt("time", 1);
    entry.InsertString("path", run.c_str());
    const ByteVector bytes = state.SerializeToByteVector();
    ASSERT_TRUE(testsupport::WriteFile(storage_ / "sync.dat", std::string(bytes.begin(), bytes.end())));

    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    // Each look moves the core's clock on by a second: one tick.
    auto nextSecond = [this] {
        // The clock is moved by hand, and Wake makes the message thread look at it now instead of
        // sleeping on. Ticks therefore advance only as often as the wait polls.
        ++g_testSteadySeconds;
        mt.Wake();
    };
    EXPECT_TRUE(WaitUntil([&] {
        nextSecond();
        return !testsupport::Exists(run);
    }));
    // The emptied schedule is saved with a later tick.
    EXPECT_TRUE(WaitUntil([&] {
        nextSecond();
        BencodedDict saved;
        // A file that cannot be read yet counts as "not yet" and leads to another try, since the
        // message thread may not have finished saving.
        if (saved.LoadFile(storage_ / "sync.dat") != 0) return false;
        const auto* archive = static_cast<const BencodedDict*>(saved.Get("archive_controller"));
        const BencEntity* paths = archive ? archive->Get("paths") : nullptr;
        // The list must be present and empty. A missing "paths" key is not accepted as an emptied
        // schedule.
        return paths != nullptr && static_cast<const BencodedList*>(paths)->GetCount() == 0;
    }));
}

TEST_F(SyncManagerTest, InitRefusesAStateFileOfANewerVersionBeforeStartingThreads) {
    ASSERT_TRUE(testsupport::WriteFile(storage_ / "sync.dat", "d7:version8:99.0.0.0e"));
    SyncManager::Create();
    // The refusal must come back as a false result. If it went through the exit hook instead,
    // FailOnExit would record a failure.
    EXPECT_FALSE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    EXPECT_EQ(mt.GetLoopThread(), 0u);
    EXPECT_EQ(SyncManager::syncManager->GetWorkerPool(), nullptr);
    EXPECT_FALSE(SyncManager::IsStarted());
}

TEST_F(SyncManagerTest, InitAppliesTheCommandLineToTheStoredManagementContext) {
    // Written by this build, so that it is not refused as a downgrade.
    const std::string version = GetAppVersion().ToString(4);
    // Each text is preceded by its length, and the version's is computed because it differs
    // between builds. The two "e" after "old:12" close the context and JQV, and the final one
    // closes the outer dictionary.
    ASSERT_TRUE(testsupport::WriteFile(storage_ / "sync.dat",
                                       "d3:JQVd7:contextd25:management_server_address6:old:12ee7:version" +
                                           std::to_string(version.size()) + ":" + version + "e"));
    auto config = std::make_shared<SyncConfig>();
    BencEntity address;
    address.SetString("new:34", -1);
    config->policy_params.Set("management_server_address", address);
    SyncManager::Create();
    TakeNewLogTexts();
    ASSERT_TRUE(SyncManager::syncManager->Init(config));
    EXPECT_THAT(TakeNewLogTexts(), Contains("Command line: using context management_server_address = \"new:34\""));

    // The tick runs on "mt" by now: this thread saves through the any-thread path.
    SyncManager::syncManager->ForceSaveState("test", false);
    BencodedDict saved;
    ASSERT_EQ(saved.LoadFile(storage_ / "sync.dat"), 0);
    const auto* jqv = static_cast<const BencodedDict*>(saved.Get("JQV"));
    ASSERT_NE(jqv, nullptr);
    const auto* context = static_cast<const BencodedDict*>(jqv->Get("context"));
    ASSERT_NE(context, nullptr);
    // Read back from disk, this shows that the new address replaced "old:12" in the state that
    // gets saved, and not merely in the log.
    EXPECT_EQ(context->GetString("management_server_address"), "new:34");
}

// ---- Suspend forwarders and global setting changes

TEST_F(SyncManagerTest, StopAndStartReachThePacketIntakeAtOnce) {
    SyncManager& core = Core();
    const SockAddr source{};
    const SockAddr local{};
    const char packet[] = "DUVRA";  // a sync packet's magic
    // Unlike a direct change of the stop state, Stop and Start need neither the lock nor a notice
    // from the caller. Sources are held separately, so releasing kNetwork leaves kLocalApi in
    // force.
    core.Stop(SuspendState::kNetwork, 0);
    core.Stop(SuspendState::kLocalApi, 0);
    EXPECT_FALSE(core.OnPacketReceived(source, local, 1, packet, 5));
    core.Start(SuspendState::kNetwork);
    EXPECT_FALSE(core.OnPacketReceived(source, local, 1, packet, 5)) << "one stop source is still held";
    core.Start(SuspendState::kLocalApi);
    EXPECT_TRUE(core.OnPacketReceived(source, local, 1, packet, 5));
    // The accepted packet left a task in the message thread's queue. No loop runs in this test, so
    // the task is thrown away before the core object goes.
    mt.DiscardQueuedTasks();
}

TEST_F(SyncManagerTest, SchedulerSwitchesShowInTheEffectiveLimits) {
    SyncManager& core = Core();
    // -1 stands for no limit and 0 for a direction switched off, so the two must not be confused.
    // Each switch affects its own direction only.
    EXPECT_EQ(core.GetUploadLimit(), -1);
    core.SetUploadsOff(true);
    EXPECT_EQ(core.GetUploadLimit(), 0);
    EXPECT_EQ(core.GetDownloadLimit(), -1);
    core.SetUploadsOff(false);
    core.SetDownloadsOff(true);
    EXPECT_EQ(core.GetUploadLimit(), -1);
    EXPECT_EQ(core.GetDownloadLimit(), 0);
}

class SettingValueListener : public SyncCoreListener {
public:
    std::vector<std::string> changes;
    void OnSettingValueChanged(const std::string& name, const std::string& oldValue,
                               const std::string& newValue) override {
        // Old and new value are recorded together, so a test can tell a real change from a mere
        // repeat of the current value.
        changes.push_back(name + ":" + oldValue + "->" + newValue);
    }
};

TEST_F(SyncManagerTest, GlobalSettingChangesReachCoreListenersAndTheRestartBookkeeping) {
    SyncManager& core = Core();
    SettingValueListener listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "values"}));
    BencodedDict policy;
    policy.InsertCString("downloads_folder_path", "/srv/in");
    EXPECT_TRUE(ApplySettingsDict(policy, nullptr, false));
    EXPECT_THAT(listener.changes, Contains(::testing::StartsWith("downloads_folder_path:")));
    EXPECT_THAT(core.GetRestartRequiredSettings(), Contains("downloads_folder_path"));
    SyncManager::RemoveListener(&listener);
    // Puts the global table back to its defaults, so that applying the same policy below is a real
    // change again. Otherwise silence could simply mean that the value was already set.
    InitGlobalSettingsTable();

    // Without the core object nobody is told.
    SyncManager::Destroy();
    listener.changes.clear();
    // Destroy emptied the listener list, so the listener is registered anew. It stays silent
    // because the core object is missing, not because it is unknown.
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "values"}));
    EXPECT_TRUE(ApplySettingsDict(policy, nullptr, false));
    EXPECT_THAT(listener.changes, IsEmpty());
    SyncManager::RemoveListener(&listener);
    InitGlobalSettingsTable();
}

// ---- Entry controller and network change

// Knows one loaded transfer whose files controller lives as long as owner.
class OneTransferSource final : public EntrySource {
public:
    // The transfer is only an identity: it points at a plain int, so the controller may compare it
    // and pass it back but must not call through it.
    BaseTransfer* transfer = reinterpret_cast<BaseTransfer*>(&transferTag);
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    int transferTag = 0;
    int controllerTag = 0;

    std::vector<BaseTransfer*> ListTransfers() override { return {transfer}; }
    // The id 7 has to agree in three places: here, in the facts below and in the watched entries
    // the tests set.
    BaseTransfer* FindTransferById(uint64_t id) override { return id == 7 ? transfer : nullptr; }
    BaseTransfer* FindTransferByKey(const std::string&) override { return nullptr; }
    TransferFacts GetTransferFacts(BaseTransfer*) override {
        TransferFacts facts;
        facts.id = 7;
        facts.loaded = true;
        facts.visible = true;
        return facts;
    }
    // Uses the shared_ptr form that shares one object's count while pointing at another: the
    // result lives as long as owner does but points at controllerTag. Resetting owner therefore
    // ends the controller's life as seen by anyone holding a weak pointer, and later calls return
    // null.
    std::shared_ptr<SyncFilesController> GetReadyFilesController(BaseTransfer*) override {
        if (!owner) return nullptr;
        // Only its lifetime matters to the controller.
        return std::shared_ptr<SyncFilesController>(owner, reinterpret_cast<SyncFilesController*>(&controllerTag));
    }
    SyncFileEntry* FindEntry(BaseTransfer*, const std::string&) override { return nullptr; }
    void GetPeerPieces(BaseTransfer*, SyncFileEntry*, std::vector<PeerPieces>&) override {}
    void QueueRename(BaseTransfer*, const std::string&, const std::string&, RenameFileJobCallback*) override {}
};

TEST_F(SyncManagerTest, TheEntryControllerIsCreatedWithTheCoreAndTickedEverySecond) {
    SyncManager& core = Core();
    const std::shared_ptr<EntryController> controller = core.GetEntryController();
    ASSERT_NE(controller, nullptr);
    auto source = std::make_shared<OneTransferSource>();
    controller->SetSource(source);
    SyncFileEntry entry;  // standalone, named "a.txt"
    entry.SetName("a.txt");
    controller->SetWatchedEntries({{&entry, 7}});
    ASSERT_EQ(controller->WatchedEntryCount(), 1u);

    // A record whose files controller is gone leaves at the next tick.
    source->owner.reset();
    {
        // Init was not called, so no thread ticks the core. The test makes the one tick itself,
        // under the core lock.
        CoreLockGuard lock;
        core.SecondsTick();
    }
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);
    EXPECT_EQ(core.GetEntryController(), controller);
}

TEST_F(SyncManagerTest, TheTickDropsFinishedTreeWalks) {
    SyncManager& core = Core();
    // Without a controller the walk ends at its first turn.
    auto task = std::make_shared<TreeScanTask>(nullptr, [](SyncFileEntry*) {}, "walk", false);
    // The registry keeps the task alive and hands back a weak pointer, which lets the test see
    // when the registry lets go.
    std::weak_ptr<TreeScanTask> weak = core.GetTreeScanTasks().Register(task);
    task->InvokeImmediately();
    // Runs the walk by hand until it reports that no turn is left, so the next tick finds a
    // finished task.
    while (task->InvokeCoTask()) {
    }
    task.reset();
    // The test's own pointer has been given up, so the task is alive through the registry alone.
    // When the weak pointer expires after the tick, it was the registry that dropped it.
    ASSERT_FALSE(weak.expired());
    {
        CoreLockGuard lock;
        core.SecondsTick();
    }
    EXPECT_EQ(core.GetTreeScanTasks().Size(), 0u);
    EXPECT_TRUE(weak.expired());
}

TEST_F(SyncManagerTest, ShutdownClearsTheEntryController) {
    SyncManager& core = Core();
    const std::shared_ptr<EntryController> controller = core.GetEntryController();
    auto source = std::make_shared<OneTransferSource>();
    controller->SetSource(source);
    SyncFileEntry entry;  // standalone, named "a.txt"
    entry.SetName("a.txt");
    controller->SetWatchedEntries({{&entry, 7}});
    ASSERT_EQ(controller->WatchedEntryCount(), 1u);
    // The source still has its owner and no tick has run, so the record can only have left because
    // of Shutdown.
    core.Shutdown();
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);
}

class NetworkReloadListener : public SyncCoreListener {
public:
    // Atomic because the callback comes from the core's threads while the test polls the count.
    std::atomic<int> reloads{0};
    void OnNetworkReloaded() override { ++reloads; }
};

TEST_F(SyncManagerTest, ChangeNetworkRunsTheReloadOnTheCoreThreadAndTellsListeners) {
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    SyncManager& core = *SyncManager::syncManager;
    NetworkReloadListener listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "reload"}));

    // -1 means the task has not run, 0 that the first request was refused, 1 that only the first
    // was accepted, and 2 that the second was wrongly accepted as well.
    std::atomic<int> accepted{-1};
    ASSERT_TRUE(SyncMessageThread::Get().PostTask([&] {
        accepted = core.ChangeNetwork(NetworkState::WIRED_NETWORK) ? 1 : 0;
        // One reload at a time.
        if (core.ChangeNetwork(NetworkState::WIFI_NETWORK)) accepted = 2;
    }));
    EXPECT_TRUE(WaitUntil([&] { return listener.reloads.load() == 1; }));
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_TRUE(WaitUntil([&] {
        // The lock is held for one look only and released between tries, as the reload needs it to
        // finish.
        CoreLockGuard lock;
        return !core.IsNetworkChangeRunning();
    }));
    // The reload's stop of the core is lifted again.
    EXPECT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return core.GetStopState().Empty();
    }));
    // Checked again once everything is quiet: the refused second request must not have been saved
    // up and run later.
    EXPECT_EQ(listener.reloads.load(), 1);
    // The listener lives on this test's stack, while the core runs on until TearDown, so it has to
    // be taken out before the function returns.
    SyncManager::RemoveListener(&listener);
}

TEST_F(SyncManagerTest, LosingTheNetworkKeepsTheCoreStoppedAndRaisesTheCoreError) {
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    SyncManager& core = *SyncManager::syncManager;
    NetworkReloadListener listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "reload"}));
    {
        // Start-up looked at this machine's interfaces; the test decides.
        CoreLockGuard lock;
        // Clears any error left by Init, so that the one found later must come from the NO_NETWORK
        // change below.
        core.GetCoreState().RemoveError(SE_NO_NETWORK, 0);
    }

    ASSERT_TRUE(SyncMessageThread::Get().PostTask([&] { core.ScheduleNetworkChange(NetworkState::NO_NETWORK); }));
    EXPECT_TRUE(WaitUntil([&] { return listener.reloads.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return !core.IsNetworkChangeRunning();
    }));
    {
        CoreLockGuard lock;
        // After an ordinary reload the stop is lifted, but without a network it has to stay,
        // together with the error that explains it.
        EXPECT_FALSE(core.GetStopState().Empty());
        EXPECT_TRUE(core.GetCoreState().FindError(SE_NO_NETWORK, false));
    }

    ASSERT_TRUE(SyncMessageThread::Get().PostTask([&] { core.ScheduleNetworkChange(NetworkState::WIFI_NETWORK); }));
    EXPECT_TRUE(WaitUntil([&] { return listener.reloads.load() == 2; }));
    EXPECT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        // Both conditions are read under one lock, so they describe the same moment.
        return !core.IsNetworkChangeRunning() && core.GetStopState().Empty();
    }));
    {
        CoreLockGuard lock;
        EXPECT_FALSE(core.GetCoreState().FindError(SE_NO_NETWORK, false));
    }
    SyncManager::RemoveListener(&listener);
}

TEST_F(SyncManagerTest, ShutdownThenDestroyAfterInitLeavesNoThreadBehind) {
    const size_t threadsBefore = ThreadCount();
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    // Each thread names itself once it runs.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() > threadsBefore; }));
    // Shutdown runs first and Destroy then meets a core that is already shut down. Stopping twice
    // must neither hang nor leave a thread behind.
    SyncManager::syncManager->Shutdown();
    SyncManager::Destroy();
    EXPECT_TRUE(mt.IsStopped());
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; })) << ThreadCount() << " > " << threadsBefore;
}

}  // namespace
