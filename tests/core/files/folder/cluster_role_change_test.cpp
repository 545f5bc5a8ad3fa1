// A folder's cluster role and cluster changes: a role message with the
// current role and leader does nothing; a follower told of a new leader keeps
// its strategy; a leader that another member replaces steps down first;
// taking the lead schedules the mutex check before the disk-error fix and has
// the archive read its files' metadata again; a cluster change rebuilds the
// cluster object through the transfer, the strategy by the cluster's type
// and the gateway cache, and gives up and remakes a mutex file in use.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/folder/GatewayCache.h"
#include "core/MessageThreadFixture.h"
#include "core/files/folder/ScanContext.h"
#include "core/base/ScheduledJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "events/PeerID.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/files/strategy/StrategyFolder.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace fc_cluster_role_change_test {

using Heard = std::vector<std::string>;

// Sends role and cluster changes to a controller whose queue only collects messages, and checks
// what each one does to the share context, the strategy and the transfer. A request made through
// ClusterRoles() queues one message; RunMessage then processes it on the spot, and the transfer
// double notes the calls it gets as short strings, in order. The role, the leader and the remote
// cluster id live in the share context, which the rows of a test share, so Become sets the
// starting state before a request. The fixture also puts a recording task host in place and
// restores the former one when it ends.
constexpr uint8_t kNone = 0;
constexpr uint8_t kLeader = 1;
// The numbers appear as they are in the recorded strings: "changed:1>5" is a leader that became a
// follower.
constexpr uint8_t kFollower = 5;

// A peer is shown by its first byte, so CountingPeer(40) reads "40"; no peer reads "-".
std::string Name(const PeerID* peer) { return peer == nullptr ? "-" : std::to_string(peer->bytes[0]); }

// The transfer: hears the role reports and rebuilds the cluster object.
class ClusterTransferDouble final : public FilesControllerListenerStub, public FolderClusterHost {
public:
    Heard heard;
    // Counted apart from `heard`, so that the expected call lists stay free of the download
    // requests.
    int strategyRebuilds = 0;
    bool discovery = true;
    // What the next RecreateCluster builds.
    FolderCluster next;

    // Reading the list also empties it, so the next row starts with nothing heard.
    Heard Take() { return std::exchange(heard, {}); }

    // A leader with first byte 2 that steps down and names no successor is noted as
    // "changed:1>5:2>-".
    void OnClusterLeaderChanged(uint8_t previousRole, uint8_t newRole, const PeerID* previous,
                                const PeerID* now) override {
        heard.push_back("changed:" + std::to_string(previousRole) + ">" + std::to_string(newRole) + ":" +
                        Name(previous) + ">" + Name(now));
    }
    void OnClusterLeader() override { heard.emplace_back("leader"); }
    void WaitForLeaderConnection(const PeerID* previous, const PeerID* now) override {
        heard.push_back("wait:" + Name(previous) + ">" + Name(now));
    }
    // The controller asks for downloads again after every strategy rebuild.
    void RequestEntryDownload(SyncFileEntry* entry) override {
        // Only a request without an entry counts as the one that follows a rebuild; a request for
        // a single entry is ignored.
        if (entry == nullptr) ++strategyRebuilds;
    }

    // The flags print as 0 or 1 with nothing between them: how 2, reason true and flags false give
    // "stop:210".
    void Stop(int how, bool reason, bool flags) override {
        heard.push_back("stop:" + std::to_string(how) + std::to_string(reason) + std::to_string(flags));
    }
    void Start(int how, bool reason) override { heard.push_back("start:" + std::to_string(how) + std::to_string(reason)); }
    std::shared_ptr<FolderCluster> RecreateCluster(const BencodedDict& config, bool flag) override {
        heard.push_back("recreate:" + config.GetString("name") + (flag ? ":1" : ":0"));
        // The controller gets a copy, so a test can reset `next` for its following row without
        // changing the cluster already handed over.
        return std::make_shared<FolderCluster>(next);
    }
    // An arbitrary number that the cluster change test looks for in the controller's
    // transferValue.
    uintptr_t GetTransferValue() const override { return 77; }
    bool HasDiscovery() const override { return discovery; }
    void RestartDiscovery(bool keepCluster) override { heard.push_back(keepCluster ? "discovery:1" : "discovery:0"); }
};

// Wakes are noted with what is pending then: the order of scheduling.
class RecordingTaskHost final : public TaskHost {
public:
    std::function<void()> onWake;
    int64_t CoreNow() const override { return 0; }
    void Wake() override {
        if (onWake) onWake();
    }
    void AddTask(BaseTask*) override {}
    void RemoveTask(BaseTask*) override {}
    void AddCoTask(BaseTask*) override {}
    void RemoveCoTask(BaseTask*) override {}
};

// Keeps the messages it is given; runs them on request.
class ClusterController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    std::vector<std::unique_ptr<BaseEntryJob>> messages;
    std::vector<std::string> scanRequests;

    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        // Any job that is not a message is destroyed when this returns, so `messages` holds
        // nothing else and the cast in RunMessage is valid.
        if (dynamic_cast<BaseEntryMessage*>(job.get()) != nullptr) messages.push_back(std::move(job));
    }
    void StartPeriodicScanNoContext(bool, const std::string& reason) override { scanRequests.push_back(reason); }
    // Gives the controller its path, trees, tasks and cluster by hand. The mutex check test
    // depends on the tasks made here, which it reads through GetTasks().
    void Ready(const std::string& folderPath, std::shared_ptr<FolderCluster> folderCluster) {
        SetPath(folderPath);
        CreateTrees();
        InitTasks();
        SetCluster(std::move(folderCluster));
    }
    void SetCluster(std::shared_ptr<FolderCluster> folderCluster) { cluster = std::move(folderCluster); }
    // Processes and deletes the only queued message.
    std::string RunMessage() {
        // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that returns
        // void; the empty list is handled by the return below.
        EXPECT_EQ(messages.size(), 1u);
        if (messages.empty()) return {};
        // The message is taken out and the list cleared before it is processed, so a message
        // queued by Process stays in the list for the test to see.
        std::unique_ptr<BaseEntryJob> m = std::move(messages.front());
        messages.clear();
        static_cast<BaseEntryMessage*>(m.get())->Process(this);
        return m->GetName();
    }
    // The strategy is made for the role the share context holds at that moment, so the role has to
    // be set first, as Become does.
    void SetStrategyForRole() { strategy = FilesControllerStrategy::Create(this, AddTransferParams(), false, {}); }
    void DropStrategy() { strategy.reset(); }
    std::shared_ptr<FolderCluster> GetCluster() const { return cluster; }

    // A reference to the controller's own list, so that a scan added by a test is one the
    // controller can abort.
    std::vector<std::weak_ptr<SharedScanState>>& liveScans = Scans().Live();
    using SyncFilesController::MakeGatewayCache;
    using SyncFilesController::stopping;
    using SyncFilesController::transferValue;
};

class ClusterRoleTest : public ::testing::Test {
protected:
    ClusterRoleTest() {
        // Set before the controller and its tasks are made, so that they find the recording host.
        // `savedHost_` took the former host in its initializer, which ran before this body.
        SetTaskHost(&host_);
        RegisterTransferSettings(*settings_);
        ctx_->SetKeyAndSettings(key_, settings_);
        fc_ = std::make_shared<ClusterController>(settings_, ctx_);
        fc_->StrategyChanges().ApplyKeyChange(key_);
        // The controller is given a plain pointer to a member of the fixture, so the destructor
        // takes it back before the controller goes.
        fc_->SetListener(&transfer_);
        auto cluster = std::make_shared<FolderCluster>();
        cluster->type = FolderCluster::kTypeHa;
        cluster->remoteClusterId = ByteVector(std::string("cluster-a"));
        fc_->Ready(dir_.path(), cluster);
    }
    ~ClusterRoleTest() override {
        // Messages and the strategy were made with a pointer to the controller, so they go while
        // it still exists. The former task host comes back last, after the controller and its
        // tasks have ended.
        fc_->messages.clear();
        fc_->DropStrategy();
        fc_->SetListener(nullptr);
        fc_.reset();
        SetTaskHost(savedHost_);
    }

    // The folder in a role, with that role's strategy and a leader.
    void Become(uint8_t role, const PeerID* leader) {
        ctx_->clusterRole = role;
        ctx_->clusterLeader = leader != nullptr ? std::optional<PeerID>(*leader) : std::nullopt;
        fc_->SetStrategyForRole();
        // Cleared after the strategy is made, so that only rebuilds caused by the message under
        // test are counted.
        transfer_.strategyRebuilds = 0;
    }
    // A live scan that a strategy change would abort.
    std::shared_ptr<SharedScanState> LiveScan() {
        auto scan = std::make_shared<SharedScanState>();
        // The controller's list holds only a weak pointer: the caller has to keep the returned
        // scan, or it is gone before anything could abort it.
        fc_->liveScans.push_back(scan);
        return scan;
    }
    bool StrategyCanModify() const { return fc_->GetStrategy() && fc_->GetStrategy()->CanModifyFiles(); }

    // Declared first and so destroyed last: the core lock is held from before the controller is
    // made until after it is gone.
    CoreLockGuard lock_;
    TaskHost* savedHost_ = GetTaskHost();
    RecordingTaskHost host_;
    testsupport::TempDir dir_{"fc_cluster_"};
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(5, testsupport::CountingPeer(2));
    ClusterTransferDouble transfer_;
    std::shared_ptr<ClusterController> fc_;
    // Peers named by their first byte: 2 is this member.
    PeerID self_ = testsupport::CountingPeer(2);
    PeerID a_ = testsupport::CountingPeer(40);
    PeerID b_ = testsupport::CountingPeer(50);
};

// Each row puts the same controller into a role with a leader, sends one role message and compares
// the calls to the transfer, the strategy and the share context with the state before it.
TEST_F(ClusterRoleTest, RoleMessagesByCurrentRoleAndLeader) {
    struct Row {
        const char* name;
        uint8_t role;
        const PeerID* leader;
        bool lead;
        const PeerID* previous;
        const PeerID* next;
        Heard heard;
        int rebuilds;
        uint8_t roleAfter;
        const PeerID* leaderAfter;
    };
    // In the last row the leader is replaced in two steps: it first steps down and reports no
    // peers at all, "changed:1>5:->-", and then waits for the new leader, "wait:2>50". A leader
    // without a successor needs only the first step and reports itself as the previous leader.
    const Row rows[] = {
        {"same role, same leader", kFollower, &a_, false, &a_, &a_, {}, 0, kFollower, &a_},
        {"same role, no leader either way", kFollower, nullptr, false, nullptr, nullptr, {}, 0, kFollower, nullptr},
        {"follower told of a new leader", kFollower, &a_, false, &a_, &b_, {"wait:40>50"}, 0, kFollower, &b_},
        {"follower takes the lead", kFollower, &a_, true, &a_, &self_, {"leader"}, 1, kLeader, &self_},
        {"outside a cluster takes the lead", kNone, nullptr, true, nullptr, &self_, {"leader"}, 1, kLeader, &self_},
        {"leader without a successor", kLeader, &self_, false, &self_, nullptr, {"changed:1>5:2>-"}, 1, kFollower,
         nullptr},
        {"leader replaced by another member",
         kLeader,
         &self_,
         false,
         &self_,
         &b_,
         {"changed:1>5:->-", "wait:2>50"},
         1,
         kFollower,
         &b_},
    };
    for (const Row& r : rows) {
        Become(r.role, r.leader);
        // Holding the old strategy allows a comparison by pointer, which also notices a rebuild
        // that ends in a strategy of the same kind.
        const std::shared_ptr<FilesControllerStrategy> before = fc_->GetStrategy();
        const std::shared_ptr<SharedScanState> scan = LiveScan();
        fc_->ClusterRoles().RequestRole(r.lead, r.previous, r.next);
        EXPECT_EQ(fc_->RunMessage(), "ChangeClusterRoleMessage") << r.name;
        EXPECT_EQ(transfer_.Take(), r.heard) << r.name;
        EXPECT_EQ(transfer_.strategyRebuilds, r.rebuilds) << r.name;
        if (r.rebuilds == 0) {
            EXPECT_EQ(fc_->GetStrategy(), before) << r.name;
        }
        EXPECT_EQ(ctx_->clusterRole, r.roleAfter) << r.name;
        EXPECT_EQ(ctx_->clusterLeader.has_value(), r.leaderAfter != nullptr) << r.name;
        if (r.leaderAfter != nullptr && ctx_->clusterLeader) {
            EXPECT_EQ(*ctx_->clusterLeader, *r.leaderAfter) << r.name;
        }
        // Only a change of role aborts the running work.
        EXPECT_EQ(scan->GetStatus() == SharedScanState::kAborted, r.role != r.roleAfter) << r.name;
        // The strategy follows the role: only a leader with this key writes.
        EXPECT_EQ(StrategyCanModify(), r.roleAfter != kFollower) << r.name;
        // The list outlives the row, so the entry of this row's scan is removed before the next
        // one adds its own.
        fc_->liveScans.clear();
    }
    EXPECT_EQ(fc_->StrategyChanges().GetPending(), 0u) << "every message released its count";
}

TEST_F(ClusterRoleTest, TakingTheLeadChecksTheMutexBeforeFixingDiskErrors) {
    FilesControllerTasks* tasks = fc_->GetTasks();
    ASSERT_NE(tasks, nullptr);
    ScheduledTask& checkMutex = *tasks->checkMutex->GetTask();
    ScheduledTask& fixFSErrors = *tasks->fixFSErrors->GetTask();
    Heard wakes;
    // Each wake records which of the two tasks is already pending, which turns the order of
    // scheduling into a list that can be compared.
    host_.onWake = [&] {
        wakes.push_back(std::string(checkMutex.IsPending() ? "mutex" : "-") + "," +
                        (fixFSErrors.IsPending() ? "fix" : "-"));
    };
    // An archive whose first scan has read the metadata of its files.
    ASSERT_TRUE(std::filesystem::create_directories(fc_->GetPrefsFolderPath()));
    auto trash = std::make_unique<SyncTrashFolder>(dir_.path(), true);
    trash->Init(fc_->GetPrefsFolderPath(), settings_, ctx_);
    ASSERT_TRUE(trash->EnsureFolder());
    std::vector<SyncTrashFolder::DroppedFile> dropped;
    trash->Scan(dropped);
    // The first scan has used up the metadata read, so if the archive wants to read it again at
    // the end, the change of role asked for it.
    ASSERT_FALSE(trash->WillReadMetaOnScan());
    // Ownership moves to the controller in the next line; this pointer is kept to question the
    // archive afterwards.
    SyncTrashFolder* archive = trash.get();
    fc_->InstallTrashFolder(std::move(trash));
    // CoreNow is shared by the whole program, so its value is kept and put back right after the
    // message has run.
    const int64_t savedNow = CoreNow.load();
    // Both tasks are due at once: each schedule wakes the thread.
    CoreNow.store(1'000'000'000);
    Become(kFollower, &a_);
    fc_->ClusterRoles().RequestRole(true, &a_, &self_);
    fc_->RunMessage();
    CoreNow.store(savedNow);
    // The callback refers to local variables of this test, while the host lives on through the
    // fixture's destructor, so it has to be removed before they go.
    host_.onWake = nullptr;
    EXPECT_EQ(transfer_.Take(), Heard{"leader"});
    // A task wakes the thread before it marks itself pending: when the fix
    // wakes it, the mutex check is pending already.
    EXPECT_EQ(wakes, (Heard{"-,-", "mutex,-"}));
    EXPECT_TRUE(checkMutex.IsPending());
    EXPECT_TRUE(fixFSErrors.IsPending());
    EXPECT_EQ(checkMutex.GetReason(), "taking the lead");
    EXPECT_EQ(fixFSErrors.GetReason(), "taking the lead");
    EXPECT_TRUE(archive->WillReadMetaOnScan()) << "what the previous leader archived is read again";
}

TEST_F(ClusterRoleTest, ClusterChangesRebuildTheClusterAndTheStrategyByType) {
    struct Row {
        const char* name;
        uint8_t role;
        uint8_t type;  // of the cluster before and after
        bool leave;
        const char* nextId;
        Heard heard;
        int rebuilds;
        uint8_t roleAfter;
    };
    // The part common to all rows: the transfer stops, builds the new cluster from the
    // configuration, restarts discovery without keeping the cluster and starts again.
    const Heard rebuild = {"stop:210", "recreate:next:1", "discovery:0", "start:21"};
    // Puts a row's own calls before the common part, so with({"wait:->-"}) expects the wait first
    // and then the four rebuild calls.
    auto with = [&](Heard before, Heard after = {}) {
        before.insert(before.end(), rebuild.begin(), rebuild.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    // The rebuild counts add up from two causes. A leader stepping down costs one, and a change
    // outside the gateway type costs one: the gws follower has 0, the gws leader 1, the ha
    // follower 1 and the ha leader 2.
    const Row rows[] = {
        // A gateway cluster rebuilds the strategy only when the leader steps down.
        {"gws leader", kLeader, FolderCluster::kTypeGws, false, "gws-b", with({"changed:1>5:->-"}), 1, kFollower},
        {"gws follower", kFollower, FolderCluster::kTypeGws, false, "gws-b", with({}), 0, kFollower},
        {"ha follower, new configuration", kFollower, FolderCluster::kTypeHa, false, "ha-b", with({}), 1, kFollower},
        {"ha leader, new configuration", kLeader, FolderCluster::kTypeHa, false, "ha-b", with({"changed:1>5:->-"}), 2,
         kFollower},
        {"follower leaves", kFollower, FolderCluster::kTypeHa, true, "", with({}), 1, kNone},
        {"leader leaves", kLeader, FolderCluster::kTypeHa, true, "", with({"wait:->-"}), 2, kNone},
    };
    for (const Row& r : rows) {
        auto before = std::make_shared<FolderCluster>();
        before->type = r.type;
        before->remoteClusterId = ByteVector(std::string("cluster-a"));
        fc_->SetCluster(before);
        // The context starts with the same id as the cluster, so that the id found after the
        // message can only come from the change.
        ctx_->remoteClusterId = before->remoteClusterId;
        Become(r.role, r.role == kLeader ? &self_ : &a_);
        transfer_.next = FolderCluster();
        transfer_.next.type = r.leave ? FolderCluster::kTypeNone : r.type;
        transfer_.next.remoteClusterId = ByteVector(std::string(r.nextId));
        BencodedDict config;
        // The length 4 is that of "next", and the name comes back in "recreate:next:1", which
        // shows that the configuration reached the transfer.
        config.InsertString("name", "next", 4);
        fc_->ClusterRoles().RequestChange(r.leave, config);
        EXPECT_EQ(fc_->RunMessage(), "ChangeClusterMessage") << r.name;
        EXPECT_EQ(transfer_.Take(), r.heard) << r.name;
        EXPECT_EQ(transfer_.strategyRebuilds, r.rebuilds) << r.name;
        EXPECT_EQ(ctx_->clusterRole, r.roleAfter) << r.name;
        EXPECT_EQ(ctx_->remoteClusterId, ByteVector(std::string(r.nextId))) << r.name;
        // The old leader is forgotten in every row, also where the folder stays a follower: the
        // new cluster has not named one yet.
        EXPECT_FALSE(ctx_->clusterLeader.has_value()) << r.name;
        ASSERT_NE(fc_->GetCluster(), nullptr) << r.name;
        EXPECT_EQ(fc_->GetCluster()->type, transfer_.next.type) << r.name;
        // The value returned by the transfer double has been taken over by the controller.
        EXPECT_EQ(fc_->transferValue, 77u) << r.name;
    }
}

TEST_F(ClusterRoleTest, AMutexFileInUseIsGivenUpAndMadeAgainUnlessStopping) {
    // Both settings are switched on so that CreateMutexFile gives an enabled file, which the
    // assertions at the start of each pass confirm.
    settings_->Set<bool>(tsid::transfer_job_mutex_lock, true);
    settings_->Set<bool>(tsid::fs_create_mutex_file, true);
    // The message thread as another test may have left it: stopped, with
    // tasks of its own queued.
    SyncMessageThread& thread = SyncMessageThread::Get();
    SetTaskHost(&host_);
    thread.ClearStop();
    // With foreign tasks removed, the count of 1 further down can only be the renewal of the mutex
    // file.
    thread.DiscardQueuedTasks();
    for (bool stopping : {false, true}) {
        fc_->CreateMutexFile(0);
        ASSERT_NE(fc_->GetMutexFile(), nullptr) << stopping;
        ASSERT_TRUE(fc_->GetMutexFile()->IsEnabled()) << stopping;
        Become(kFollower, &a_);
        transfer_.next.type = FolderCluster::kTypeHa;
        transfer_.next.remoteClusterId = ByteVector(std::string("ha-b"));
        fc_->ClusterRoles().RequestChange(false, BencodedDict());
        // On the core thread: only the mutex file's renewal waits for a later pass.
        RunAsCoreThread([&] { fc_->RunMessage(); });
        EXPECT_EQ(fc_->GetMutexFile(), nullptr) << "given up while the transfer rebuilds: " << stopping;
        // Set between the message and the queued task: the renewal is queued in both passes and
        // has to look at `stopping` when it runs, not when it was queued.
        fc_->stopping = stopping;
        ASSERT_EQ(thread.QueuedTaskCount(), 1u) << stopping;
        thread.ProcessTasks();
        EXPECT_EQ(fc_->GetMutexFile() != nullptr, !stopping) << stopping;
        // Taken back so that the fixture's teardown does not start from a controller marked as
        // stopping.
        fc_->stopping = false;
        transfer_.Take();
    }
}

// The members' announcements need the gateway cache: a folder that joins a
// gateway cluster while it runs gets one, a new gateway configuration a
// fresh one, and a folder outside a gateway cluster none.
TEST_F(ClusterRoleTest, AFolderInAGatewayClusterHasAGatewayCacheWhateverWhenItJoined) {
    // Role changes are kept out of it: the rows differ only in the cluster type before and after
    // and in whether the folder leaves.
    const struct {
        const char* name;
        uint8_t before;
        uint8_t after;
        bool leave;
        bool cache;
    } rows[] = {
        {"joins a gateway cluster", FolderCluster::kTypeNone, FolderCluster::kTypeGws, false, true},
        {"a new gateway configuration", FolderCluster::kTypeGws, FolderCluster::kTypeGws, false, true},
        {"leaves a gateway cluster", FolderCluster::kTypeGws, FolderCluster::kTypeNone, true, false},
        {"joins an ha cluster", FolderCluster::kTypeNone, FolderCluster::kTypeHa, false, false},
    };
    for (const auto& r : rows) {
        auto before = std::make_shared<FolderCluster>();
        before->type = r.before;
        fc_->SetCluster(before);
        fc_->MakeGatewayCache();
        // Keeping the old cache alive also keeps its address in use, so a fresh cache cannot land
        // there and look like the old one in the comparison below.
        const std::shared_ptr<GatewayCache> old = fc_->GetGatewayCache();
        ASSERT_EQ(old != nullptr, r.before == FolderCluster::kTypeGws) << r.name;
        // Without a role the folder has no leadership to give up, so the message goes straight to
        // the cluster change.
        Become(kNone, nullptr);
        transfer_.next = FolderCluster();
        transfer_.next.type = r.after;
        transfer_.next.remoteClusterId = ByteVector(std::string(r.leave ? "" : "cluster-b"));
        fc_->ClusterRoles().RequestChange(r.leave, BencodedDict());
        EXPECT_EQ(fc_->RunMessage(), "ChangeClusterMessage") << r.name;
        EXPECT_EQ(fc_->GetGatewayCache() != nullptr, r.cache) << r.name;
        // Only the row with a new gateway configuration has a cache on both sides, and there it
        // has to be another object.
        if (old && r.cache) {
            EXPECT_NE(fc_->GetGatewayCache(), old) << r.name << ": the old members' announcements";
        }
        transfer_.Take();
    }
}

TEST_F(ClusterRoleTest, ResetClusterWithoutATransferLeavesTheClusterAlone) {
    const std::shared_ptr<FolderCluster> before = fc_->GetCluster();
    // The transfer is what builds a new cluster, so without a listener Rebuild has nothing to put
    // in place of the old one and has to keep it.
    fc_->SetListener(nullptr);
    fc_->ClusterRoles().Rebuild(kFollower, BencodedDict());
    EXPECT_EQ(fc_->GetCluster(), before);
    fc_->SetListener(&transfer_);
}

// A cloud storage that the test never reaches.
class ClusterCloudBridge final : public FSBridgeImplFaulty {
public:
    bool IsCloud() const override { return true; }
};

TEST_F(ClusterRoleTest, RootFolderMovesFollowTheStrategyOutsideCloudStorage) {
    // The folder is not created: the test only asks whether a move is allowed and moves nothing.
    const std::string moved = dir_.path() + "-moved";
    Become(kFollower, &a_);
    EXPECT_TRUE(fc_->CanChangeRootFolder(moved));
    // Kept so that the local bridge can be put back for the last check.
    const std::shared_ptr<FSBridgeImplBase> local = ctx_->bridge;
    ctx_->bridge = std::make_shared<ClusterCloudBridge>();
    EXPECT_FALSE(fc_->CanChangeRootFolder(moved)) << "a folder in cloud storage stays where it is";
    // Restored before the strategy is dropped, so that the last refusal comes from the missing
    // strategy and not from cloud storage.
    ctx_->bridge = local;
    fc_->DropStrategy();
    EXPECT_FALSE(fc_->CanChangeRootFolder(moved)) << "no strategy yet";
}

TEST(ClusterRoleRequests, FixInvalidatedFilesRestoresAtAndBelowAPathOfTheTree) {
    // A folder that is not read-write, since the read-write family at the end of the test restores
    // nothing.
    strategy_test::StrategyFolder f(strategy_test::StrategyFolderOptions{.readWrite = false});
    f.fc->InsertEntry(*f.Built("docs", FT_DIRECTORY));
    SyncFileEntry* inDocs = f.fc->InsertEntry(*f.Built("docs/a.txt", FT_FILE, 10));
    f.fc->InsertEntry(*f.Built("docs/sub", FT_DIRECTORY));
    SyncFileEntry* deeper = f.fc->InsertEntry(*f.Built("docs/sub/c.txt", FT_FILE, 10));
    SyncFileEntry* top = f.fc->InsertEntry(*f.Built("b.txt", FT_FILE, 10));
    ASSERT_NE(deeper, nullptr);
    // Invalidated through the strategy and not by setting the flag directly, so that the count of
    // the error list goes up to 3 as well.
    for (SyncFileEntry* e : {inDocs, deeper, top}) f.strategy().SetInvalidated(e, true, false);
    ASSERT_EQ(f.fc->Errors().GetInvalidatedCount(), 3u);
    struct Row {
        std::vector<std::string> path;
        int restored;
        // Still invalidated afterwards: docs/a.txt, docs/sub/c.txt, b.txt.
        bool a, c, b;
    };
    // The rows run in order on one tree and build on each other. Paths that lead nowhere restore
    // nothing, also one that goes on below a file. Then docs/a.txt is restored alone, "docs"
    // restores what is left below it, docs/sub/c.txt, and the empty path, the root, restores
    // b.txt. Asked once more, the root has nothing left and returns 0.
    const Row rows[] = {
        {{"nope"}, 0, true, true, true},
        {{"docs", "nope"}, 0, true, true, true},
        {{"b.txt", "below-a-file"}, 0, true, true, true},
        {{"docs", "a.txt"}, 1, false, true, true},
        {{"docs"}, 1, false, false, true},
        {{}, 1, false, false, false},
        {{}, 0, false, false, false},
    };
    for (const Row& r : rows) {
        // The path is written as "/docs/a.txt" in failure messages; for the root the label is
        // empty.
        std::string label;
        for (const std::string& part : r.path) label += "/" + part;
        EXPECT_EQ(f.fc->FixInvalidatedFiles(r.path), r.restored) << label;
        EXPECT_EQ(inDocs->HasFlag(SyncFileEntry::invalidated), r.a) << label;
        EXPECT_EQ(deeper->HasFlag(SyncFileEntry::invalidated), r.c) << label;
        EXPECT_EQ(top->HasFlag(SyncFileEntry::invalidated), r.b) << label;
    }
    // The count has followed the flags down, so no entry is still listed as invalidated without
    // carrying the flag.
    EXPECT_EQ(f.fc->Errors().GetInvalidatedCount(), 0u);

    strategy_test::StrategyFolder writable;
    EXPECT_EQ(writable.fc->FixInvalidatedFiles({}), 0) << "the read-write family restores nothing";
}

using ClusterRoleDeathTest = ClusterRoleTest;

TEST_F(ClusterRoleDeathTest, TakingTheLeadUnderAnotherIdStops) {
    // In this style the child process runs the test again from its start instead of going on from
    // a fork, which matters in a program that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Become(kFollower, &a_);
    // A folder can take the lead only under its own id, which is `self_` here: another member's id
    // ends the process, and so does no id at all in the next line.
    EXPECT_DEATH(fc_->SetClusterRole(kFollower, kLeader, &a_, &b_), "");
    EXPECT_DEATH(fc_->SetClusterRole(kFollower, kLeader, &a_, nullptr), "");
    // A leader that steps down names no new leader in its report.
    ctx_->clusterRole = kFollower;
    // Naming the new leader `b_` while stepping down ends the process. A replacement therefore
    // takes two steps, as in the row "leader replaced by another member": step down first, then
    // learn of the new leader as a follower.
    EXPECT_DEATH(fc_->SetClusterRole(kLeader, kFollower, &self_, &b_), "");
}

}  // namespace fc_cluster_role_change_test
