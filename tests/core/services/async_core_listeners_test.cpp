/*
 * Tests AsyncCoreListeners, a hub that turns core callbacks into queued records and delivers them
 * to its listeners in jobs outside the core lock. The fixture starts a real SyncManager in a
 * temporary storage folder, and OwnHub puts a second hub with a recording listener beside the
 * core's own. Tests make the callbacks on their own thread under the core lock, let the queue
 * drain by hand or through the task on "mt", and compare the recorder's text lines after delivery.
 * The hub must be stopped while the core and the recorder it points to are still alive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/services/AsyncCoreEvents.h"
#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "core/status/TransferWarningTrackerError.h"
#include "events/AsyncCoreListeners.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/TreeFixture.h"
#include "logging/DebugOptions.h"
#include "history/SyncEvent.h"
#include "history/SyncLogController.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"

namespace async_hub_test {

using testsupport::TempDir;
using testsupport::WaitUntil;
using ::testing::ElementsAre;

using TransferInfo = AsyncCoreListeners::TransferInfo;
using PeerInfo = AsyncCoreListeners::PeerInfo;

// A transfer whose answers are plain fields, so a test can change the name between two callbacks
// and see whether the hub asked again or used its cache.
class HubTransfer final : public NullTransfer {
public:
    std::string GetName() const override { return name; }
    uint64_t GetKey() const override { return key; }
    uint64_t GetId() const override { return key; }
    Kind GetTransferKind() const override { return kind; }
    int GetJobKind() const override { return jobKind; }
    std::string GetJobScript() const override { return script; }

    std::string name = "Photos";
    uint64_t key = 41;
    Kind kind = kSyncFolderKind;
    int jobKind = 0;
    std::string script;
};

// The same for a peer: `name` can change under the hub, and `id` gives the short key that the
// cached description is compared with.
class HubPeer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return id; }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
    std::string GetName() const override { return name; }
    PeerID id;
    std::string name = "Laptop";
};

// Records what reaches it, one line per handler call; any thread.
class HubRecorder final : public AsyncCoreListeners::AsyncListener {
public:
    // Returns a copy made under the lock, so a caller can match against it while deliveries go on.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    void OnConfigLoaded() override { Add("config"); }
    void OnShuttingDown() override { Add("shutting down"); }
    void OnDeviceNameChanged(const std::string& name) override { Add("device " + name); }
    void OnNetworkReloaded() override { Add("network"); }
    void OnSyncNetworkSocketBufferTooSmall(const std::string& name, const std::string&) override {
        Add("buffer " + name);
    }
    void OnTransferAdded(const TransferInfo& t) override { Add("added " + t.name); }
    void OnTransferRemoved(const TransferInfo& t) override { Add("removed " + t.name); }
    void OnTransferError(const TransferInfo& t, const ErrorInfo&) override { Add("error " + t.name); }
    void OnTransferGotPeersFromTracker(const TransferInfo&, const SockAddr& tracker, int addressFamily,
                                       uint64_t peerCount) override {
        Add("tracker family " + std::to_string(addressFamily) + " port " + std::to_string(tracker.port) + " peers " +
            std::to_string(peerCount));
    }
    void OnTransferWarning(const TransferInfo&, int change, int type, const std::string& text,
                           uint64_t code) override {
        // The quotes make an empty text visible: the line of a removed notice ends in text ''.
        Add("warning change " + std::to_string(change) + " type " + std::to_string(type) + " code " +
            std::to_string(code) + " text '" + text + "'");
    }
    void OnTrackerError(const TransferInfo&, int change, const std::vector<AsyncCoreListeners::TrackerErrorItem>& errors)
        override {
        // Without any errors the line ends at the colon, which is how a notice with no trackers
        // left shows up.
        std::string line = "tracker errors change " + std::to_string(change) + ":";
        for (const auto& e : errors) line += " " + e.transport + "/" + std::to_string(e.endpoint.port);
        Add(line);
    }
    void OnTransferCommandStarted(const TransferInfo&, const std::string& script) override { Add("script " + script); }
    void OnPeerSyncFinished(const TransferInfo&, const PeerInfo& p) override { Add("peer synced " + p.name); }
    void OnLocalFileAdded(const TransferInfo& t, const SyncFileEntry& e) override {
        Add("local added " + e.GetPath() + " time " + std::to_string(e.GetTime()) + " in " + t.name);
    }

    // The hub asks this within its own callback, under the core lock, so issueChanges needs no
    // mutex. The change is noted before the answer is given, so a refused notice leaves its mark
    // too.
    bool WantsTransferIssue(BaseTransfer*, const std::shared_ptr<BaseTransferError>&, int change) override {
        issueChanges.push_back(change);
        return wantsIssues;
    }
    bool WantsFileDownloadFailure(BaseTransfer*, const SyncFileEntry&, int, bool) override { return false; }

    bool wantsIssues = true;
    // Core thread only.
    std::vector<int> issueChanges;

private:
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The trackers' family the test names.
int g_trackerFamily = AsyncCoreListeners::kTrackerNotFound;

SockAddr Endpoint(uint8_t family, uint16_t port) {
    SockAddr a;
    a.family = family;
    a.port = port;
    return a;
}

class AsyncHubTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // The storage path outlasts the fixture, so the old one is kept for TearDown to restore.
        // The temporary folder has to be in place before the manager is created and initialised.
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(WaitUntil([&] { return mt.GetLoopThread() != 0; }));
        // What start-up handed to "mt" (its core errors among it) has run
        // before a hub of the test's own listens.
        std::future<void> settled = mt.RunAsync<void>([] {});
        ASSERT_EQ(settled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // Set last: if an assertion above ends SetUp, core_ stays null, and TearDown, which
        // googletest still runs, skips the listener step.
        core_ = SyncManager::syncManager;
    }
    void TearDown() override {
        // own_ refers to the core and points to recorder_, so it is stopped and freed while both
        // exist. Left to the fixture's destructor it would go after recorder_, which is declared
        // later and so destroyed earlier. A test that has reset own_ itself arrives here with
        // null.
        if (own_) own_->Stop();
        own_.reset();
        {
            // The inner scope gives the core lock back before SyncManager::Destroy runs.
            CoreLockGuard lock;
            if (core_ && core_->GetAsyncListeners()) core_->GetAsyncListeners()->RemoveListener(&recorder_);
        }
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // A hub of the test's own beside the core's, with the recorder on it.
    AsyncCoreListeners& OwnHub() {
        g_trackerFamily = AsyncCoreListeners::kTrackerNotFound;
        // The resolver ignores both addresses: a test chooses the answer through the global.
        own_ = std::make_unique<AsyncCoreListeners>(
            *core_, [](const SockAddr&, const SockAddr&) { return g_trackerFamily; });
        CoreLockGuard lock;
        own_->AddListener(&recorder_, "recorder");
        return *own_;
    }
    // Nothing queued and no delivery job left.
    static bool Idle(AsyncCoreListeners& hub) {
        // Both counts are read in one hold of the lock, so a drain made under that lock cannot
        // move records from the queue into a job between the two reads.
        CoreLockGuard lock;
        return hub.QueuedCount() == 0 && hub.JobsInFlight() == 0;
    }
    // Drains at once on this thread (core lock held) and waits for delivery.
    void DrainAndWait(AsyncCoreListeners& hub, size_t lines) {
        {
            CoreLockGuard lock;
            // If the drain task on "mt" took the records first, the queue is empty here and no job
            // is made; the wait below still sees their lines.
            hub.OnDrainEventsQueueTask();
        }
        // `lines` is the recorder's total, not what this drain adds. Waiting for the jobs as well
        // lets the delivery finish before the caller reads. Surplus lines pass here and are caught
        // by the caller's exact match.
        EXPECT_TRUE(WaitUntil([&] { return recorder_.Count() >= lines && hub.JobsInFlight() == 0; }));
    }

    TempDir storage_{"async-hub-"};
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
    std::unique_ptr<AsyncCoreListeners> own_;
    HubRecorder recorder_;
    HubTransfer transfer_;
};

TEST_F(AsyncHubTest, ConstructionRegistersWithTheCoreAndTakesTheWorkers) {
    AsyncCoreListeners& hub = OwnHub();
    CoreLockGuard lock;
    // Turns true only if this very hub is in the core's list and stands there under the expected
    // name.
    bool registered = false;
    for (const CoreListener& entry : GetCoreListenerList().Merged())
        if (entry.listener == &hub) registered = entry.name == "AsyncCoreListeners";
    EXPECT_TRUE(registered);
    // The core's own hub and its event history are there from start-up.
    ASSERT_NE(core_->GetAsyncListeners(), nullptr);
    ASSERT_EQ(core_->GetAsyncListeners()->GetListeners().Merged().size(), 1u);
    EXPECT_EQ(core_->GetAsyncListeners()->GetListeners().Merged()[0].name, "SyncLogController");
    // Registering twice keeps one entry and its first name.
    hub.AddListener(&recorder_, "again");
    ASSERT_EQ(hub.GetListeners().Merged().size(), 1u);
    EXPECT_EQ(hub.GetListeners().Merged()[0].name, "recorder");
}

TEST_F(AsyncHubTest, RecordsOfOneDrainTravelInOneJobInOrderAndAnEmptyDrainMakesNone) {
    AsyncCoreListeners& hub = OwnHub();
    {
        // Holding the core lock over the whole block keeps the drain task on "mt" from emptying
        // the queue between the callbacks and the counts.
        CoreLockGuard lock;
        hub.OnDrainEventsQueueTask();
        EXPECT_EQ(hub.JobsInFlight(), 0);
        hub.OnNetworkReloaded();
        hub.OnDeviceNameChanged("old", "Box");
        hub.OnDeviceNameChanged("Box", "");  // an empty name makes no record
        hub.OnSocketBufferTooSmall("receive", "raise it");
        // Four callbacks, three records: the device name change to an empty string is left out.
        EXPECT_EQ(hub.QueuedCount(), 3u);
        hub.OnDrainEventsQueueTask();
        EXPECT_EQ(hub.QueuedCount(), 0u);
        EXPECT_EQ(hub.JobsInFlight(), 1);
    }
    ASSERT_TRUE(WaitUntil([&] { return Idle(hub) && recorder_.Count() == 3; }));
    EXPECT_THAT(recorder_.Lines(), ElementsAre("network", "device Box", "buffer receive"));

    // Without a drain by hand the drain task on "mt" sends them on, at most
    // once a second: the start-up's drain ran in this second, so the next
    // one waits for the clock.
    {
        CoreLockGuard lock;
        for (int i = 0; i < 3; ++i) hub.OnTransferError(&transfer_, ErrorInfo());
    }
    // The clock moves after the three errors are queued, so the drain that the new second allows
    // finds them all.
    g_testSteadySeconds = 1002;  // the loop takes the new second itself
    ASSERT_TRUE(WaitUntil([&] { return Idle(hub) && recorder_.Count() == 6; }));
    // Index 5 is the last of the three errors, behind the three lines of the first part.
    EXPECT_EQ(recorder_.Lines()[5], "error Photos");
}

TEST_F(AsyncHubTest, StopDeliversWhatIsQueuedThenTheShutdownRecordLastAndTheDestructorNothing) {
    AsyncCoreListeners& hub = OwnHub();
    {
        CoreLockGuard lock;
        hub.OnNetworkReloaded();
        hub.OnSocketBufferTooSmall("send", "x");
    }
    // Called without the core lock. Delivery is over when it returns, so the lines are compared
    // without waiting.
    hub.Stop();
    EXPECT_THAT(recorder_.Lines(), ElementsAre("network", "buffer send", "shutting down"));
    EXPECT_EQ(hub.JobsInFlight(), 0);
    {
        CoreLockGuard lock;
        // No longer a core listener: the core's walks pass it by.
        ForEachCoreListener([](SyncCoreListener* l) { l->OnNetworkReloaded(); });
        // The test keeps no pointer to this event, so freeing it is left to the hub even when the
        // record is dropped.
        hub.QueueEvent(new AsyncCoreListeners::Event(AsyncCoreListeners::EventKind::kNetworkReloaded));
        // Dropped at once: the stopped hub no longer shares a queue with
        // the core thread.
        EXPECT_EQ(hub.QueuedCount(), 0u);
    }
    // The unchanged list shows that the destructor does not deliver the shutdown record a second
    // time. TearDown then finds own_ empty.
    own_.reset();
    EXPECT_THAT(recorder_.Lines(), ElementsAre("network", "buffer send", "shutting down"));
}

TEST_F(AsyncHubTest, TransfersAddedBeforeTheConfigLoadsMakeNoRecord) {
    AsyncCoreListeners& hub = OwnHub();
    // The lock is held to the end of the test, so nothing is drained and the counts add up: 0
    // after the early transfer, then the config record and the second addition make 2.
    CoreLockGuard lock;
    EXPECT_FALSE(hub.IsLoaded());
    hub.OnTransferAdded(&transfer_);
    EXPECT_EQ(hub.QueuedCount(), 0u);
    hub.OnConfigLoaded();
    hub.OnTransferAdded(&transfer_);
    EXPECT_EQ(hub.QueuedCount(), 2u);
}

TEST_F(AsyncHubTest, RecordsKeepTheDescriptionTheyWereMadeWith) {
    AsyncCoreListeners& hub = OwnHub();
    tree_fixture::Tree tree;
    tree.ctx->peerIds = std::make_shared<PeerIDStorage>(nullptr);
    SyncFileEntry* docs = tree.Add(&tree.root(), "docs");
    SyncFileEntry* file = tree.Add(docs, "a.txt", FT_FILE);
    file->SetTimeRaw(5);
    {
        CoreLockGuard lock;
        // The first callback caches the transfer's description under the name "Photos", and later
        // records take their name from there.
        hub.OnTransferError(&transfer_, ErrorInfo());
        hub.OnLocalFileAdded(file, &transfer_);
        // The rename alone does not reach the hub: the next error still says Photos. Only
        // OnTransferPropertyChanged makes it drop the cached description, so the error after that
        // says Pictures.
        transfer_.name = "Pictures";
        file->SetTimeRaw(9);  // the tree moves on; the record keeps its copy
        hub.OnTransferError(&transfer_, ErrorInfo());
        hub.OnTransferPropertyChanged(&transfer_, 0);
        hub.OnTransferError(&transfer_, ErrorInfo());
        // Removed: the record still names it, the cache forgets it.
        hub.OnTransferRemoved(&transfer_);
        transfer_.name = "Gone";
        hub.OnTransferRemoved(&transfer_);  // never cached again: built for the record
    }
    // Seven callbacks but six lines, as the property change only touches the cache.
    DrainAndWait(hub, 6);
    EXPECT_THAT(recorder_.Lines(), ElementsAre("error Photos", "local added docs/a.txt time 5 in Photos",
                                               "error Photos", "error Pictures", "removed Pictures", "removed Gone"));
}

TEST_F(AsyncHubTest, FolderNoticesAskTheListenersAndARemovedOneCarriesNoText) {
    AsyncCoreListeners& hub = OwnHub();
    // The code does not fit in 32 bits (1000000000042 is more than 4294967295), so a narrowed
    // field on the way would change the expected line.
    auto error = std::make_shared<TransferError>(kErrorScopeDatabase, 1000000000042LL, "disk is full");
    // The numbers 0, 2 and 3 come out as UTP/80, TCP/6080 and TCP/80: the first and the last take
    // the IPv4 endpoint of the key, the middle one the IPv6 endpoint.
    auto tracker = std::make_shared<TransferWarningTrackerError>(
        TrackerKey{Endpoint(SockAddr::kFamilyIPv4, 80), Endpoint(SockAddr::kFamilyIPv6, 6080)},
        TrackerFailures{TrackerFailure{0, ErrorInfo()}, TrackerFailure{2, ErrorInfo()}, TrackerFailure{3, ErrorInfo()}});
    auto empty = std::make_shared<TransferWarningTrackerError>(TrackerKey{}, TrackerFailures{});
    // A removal with no tracker left still makes a record, only with an empty list.
    empty->trackers.clear();
    {
        CoreLockGuard lock;
        hub.OnTransferErrorAdded(&transfer_, error);
        hub.OnTransferErrorUpdated(&transfer_, error);
        hub.OnTransferErrorRemoved(&transfer_, error);
        hub.OnTransferErrorAdded(&transfer_, tracker);
        hub.OnTransferErrorRemoved(&transfer_, empty);
        // From here on the listener declines, and the notice is dropped before it is queued: six
        // callbacks, five records. It is asked all the same, hence the six entries in
        // issueChanges.
        recorder_.wantsIssues = false;
        hub.OnTransferErrorAdded(&transfer_, error);
        EXPECT_EQ(hub.QueuedCount(), 5u);
    }
    DrainAndWait(hub, 5);
    const std::string text = error->GetText();
    ASSERT_FALSE(text.empty());
    // In the records an added notice has change 0, a removed one 1 and an updated one 2. The
    // removed one keeps its code and loses only its text.
    EXPECT_THAT(recorder_.Lines(),
                ElementsAre("warning change 0 type 0 code 1000000000042 text '" + text + "'",
                            "warning change 2 type 0 code 1000000000042 text '" + text + "'",
                            "warning change 1 type 0 code 1000000000042 text ''",
                            "tracker errors change 0: UTP/80 TCP/6080 TCP/80", "tracker errors change 1:"));
    // The component passes 0 whatever the change.
    EXPECT_THAT(recorder_.issueChanges, ElementsAre(0, 0, 0, 0, 0, 0));
}

TEST_F(AsyncHubTest, TrackerPeersCarryTheTrackersAddressFamilyAndItsEndpoint) {
    AsyncCoreListeners& hub = OwnHub();
    const SockAddr v4 = Endpoint(SockAddr::kFamilyIPv4, 1000);
    const SockAddr v6 = Endpoint(SockAddr::kFamilyIPv6, 2000);
    {
        CoreLockGuard lock;
        for (int family : {30, 2, AsyncCoreListeners::kTrackerNotFound, AsyncCoreListeners::kTrackerGone}) {
            // The hub asks for the family during the callback. If it asked at delivery, both
            // records would carry the value set last.
            g_trackerFamily = family;
            hub.OnTransferGotPeersFromTracker(&transfer_, v4, v6, 7);
        }
        // Four calls, two records: the not-found and gone answers make none. Family 30 goes with
        // the second endpoint (port 2000), family 2 with the first (port 1000).
        EXPECT_EQ(hub.QueuedCount(), 2u);
    }
    DrainAndWait(hub, 2);
    EXPECT_THAT(recorder_.Lines(),
                ElementsAre("tracker family 30 port 2000 peers 7", "tracker family 2 port 1000 peers 7"));
}

TEST_F(AsyncHubTest, ScriptStartsAndPeersUseTheCaches) {
    AsyncCoreListeners& hub = OwnHub();
    HubPeer peer;
    peer.id.bytes[12] = 9;
    transfer_.script = "run.sh";
    {
        CoreLockGuard lock;
        hub.OnTransferCommandStarted(&transfer_);
        // This first use caches the peer as "Laptop", and the cache answers for the second call
        // although the name has changed by then.
        hub.OnPeerSyncFinished(&transfer_, &peer);
        peer.name = "Desktop";
        hub.OnPeerSyncFinished(&transfer_, &peer);  // still the cached name
        // The transfer may be null here. Neither this call nor OnPeerLost adds a line, so
        // "Desktop" is never seen.
        hub.OnPeerChanged(nullptr, &peer);
        hub.OnPeerLost(&transfer_, &peer);
        peer.name = "Tablet";
        hub.OnPeerSyncFinished(&transfer_, &peer);  // the lost peer left the cache
    }
    DrainAndWait(hub, 4);
    EXPECT_THAT(recorder_.Lines(),
                ElementsAre("script run.sh", "peer synced Laptop", "peer synced Laptop", "peer synced Tablet"));
    // OnPeerLost emptied the peer's place in the cache, and the last callback filled it again. The
    // key of the description is the short form of the peer's id.
    EXPECT_EQ(hub.GetPeerInfo(&peer)->key, peer.id.GetShortKey());
}

TEST_F(AsyncHubTest, TransferDescriptionJson) {
    // An empty path is left out of the JSON instead of being written as "". The access field
    // appears for type 0 and for type 1 with job type 2. The row with type 1 and job type 3 gives
    // an empty object although readWrite is set.
    const struct {
        int type;
        int jobType;
        const char* path;
        bool readWrite;
        const char* json;
    } cases[] = {
        {0, 4, "/srv/photos", true, R"({"path":"/srv/photos","access":"RW"})"},
        {0, 4, "", false, R"({"access":"RO"})"},
        {1, 2, "/srv/job", false, R"({"path":"/srv/job","access":"RO"})"},
        {1, 3, "", true, "{}"},
    };
    for (const auto& c : cases) {
        TransferInfo info;
        info.type = c.type;
        info.jobType = c.jobType;
        info.path = c.path;
        info.readWrite = c.readWrite;
        EXPECT_EQ(info.ToJson(), c.json);
    }
}

TEST_F(AsyncHubTest, ASlowListenerNeverHoldsTheCoreLock) {
    AsyncCoreListeners& hub = OwnHub();
    class Sleeper final : public AsyncCoreListeners::AsyncListener {
    public:
        void OnNetworkReloaded() override {
            // lockHeld starts as true, so the check at the end passes only if this handler ran and
            // found the lock free on its own thread.
            lockHeld = CoreLock::IsHeldByCurrentThread();
            inside = true;
            // Two seconds a turn until the test has seen "mt" go on.
            for (int turn = 0; turn < 30 && !release; ++turn) std::this_thread::sleep_for(std::chrono::seconds(2));
            inside = false;
        }
        bool WantsTransferIssue(BaseTransfer*, const std::shared_ptr<BaseTransferError>&, int) override { return false; }
        bool WantsFileDownloadFailure(BaseTransfer*, const SyncFileEntry&, int, bool) override { return false; }
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        std::atomic<bool> lockHeld{true};
    } sleeper;
    {
        CoreLockGuard lock;
        hub.AddListener(&sleeper, "sleeper");
        hub.OnNetworkReloaded();
    }
    ASSERT_TRUE(WaitUntil([&] { return sleeper.inside.load(); }));
    // Cycles of "mt" while the listener sleeps: each runs a task under the core lock.
    int cycles = 0;
    // The test thread must not hold the core lock in this loop: the posted task runs under it, and
    // done.get() would wait for a task that cannot start.
    while (cycles < 3 && sleeper.inside) {
        std::promise<bool> ran;
        std::future<bool> done = ran.get_future();
        // The captured references stay valid because done.get() blocks until the task has set the
        // value. `inside` is read on "mt", so a cycle counts only if the listener was still asleep
        // when the task ran. Had it woken early, the loop would end short of 3.
        ASSERT_TRUE(mt.PostTask([&ran, &sleeper] { ran.set_value(sleeper.inside.load()); }));
        if (done.get()) ++cycles;
    }
    EXPECT_EQ(cycles, 3);
    sleeper.release = true;
    ASSERT_TRUE(WaitUntil([&] { return Idle(hub); }));
    EXPECT_FALSE(sleeper.lockHeld.load());
    CoreLockGuard lock;
    // The hub lives until TearDown but `sleeper` only until this test returns, so it has to leave
    // the list first. The wait for Idle ensures that no delivery is still using it.
    hub.RemoveListener(&sleeper);
}

TEST_F(AsyncHubTest, TheEventHistoryGetsCoreEventsEndToEnd) {
    // No OwnHub here: the events go through the core's own hub, on which the history is registered
    // as a listener.
    SyncLogController* history = core_->GetEventHistory();
    ASSERT_NE(history, nullptr);
    tree_fixture::Tree tree;
    tree.ctx->peerIds = std::make_shared<PeerIDStorage>(nullptr);
    SyncFileEntry* docs = tree.Add(&tree.root(), "docs");
    SyncFileEntry* file = tree.Add(docs, "a.txt", FT_FILE);
    HubPeer peer;
    // Start-up may already have stored events, so the wait below counts from this number.
    const size_t before = history->GetEventCount();
    {
        CoreLockGuard lock;
        ForEachCoreListener([&](SyncCoreListener* l) {
            l->OnLocalFileAdded(file, &transfer_);
            l->OnPeerSyncFinished(&transfer_, &peer);
            l->OnNetworkReloaded();  // a kind the history leaves alone
        });
    }
    // Whether or not the hub drained in this second already, the next one sends them.
    g_testSteadySeconds = 1002;
    // The listening sockets of the core's start may add events of their own
    // (a socket buffer smaller than asked): only these two are looked at.
    std::vector<std::string> messages;
    ASSERT_TRUE(WaitUntil([&] {
        // WaitUntil calls this lambda again and again; without the clear, matches from an earlier
        // poll would be counted twice.
        messages.clear();
        if (history->GetEventCount() < before + 2) return false;
        // The callback captures nothing, so the list travels as the context pointer and is cast
        // back inside. Returning true carries the walk on to older events.
        history->ForEachEventNewestFirst(&messages, [](const SyncEvent& e, void* ctx) {
            if (e.message == "Finished syncing with Laptop" || e.message == "Added file docs/a.txt")
                static_cast<std::vector<std::string>*>(ctx)->push_back(e.message);
            return true;
        });
        return messages.size() >= 2;
    }));
    // Walking from the newest event reverses the order of the callbacks: the file was added first,
    // and the peer finished after it.
    EXPECT_THAT(messages, ElementsAre("Finished syncing with Laptop", "Added file docs/a.txt"));
}

}  // namespace async_hub_test
