// The console's status, resources and statistics reports and the error
// reports, built from a real core on a test clock; what would go to the
// console is kept by the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/status/FolderState.h"
#include "core/status/TransferError.h"
#include "core/status/TransferWarningTrackerError.h"
#include "errors/ErrorInfo.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/ErrorReports.h"
#include "jqv/ManagedClientContext.h"
#include "jqv/ManagementClientTimers.h"
#include "jqv/ReportedClusters.h"
#include "jqv/StatusReports.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace {

BencodedDict StatusJson(const std::string& text) {
    BencEntity value = BencJson::FromJson(text);
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&&>(value) : BencodedDict();
}

// ---- The difference rule

TEST(StatusDiff, OnlyWhatTheConsoleDoesNotHold) {
    struct Case {
        const char* what;
        const char* last;
        const char* report;
        const char* diff;
        const char* lastAfter;
    };
    const Case cases[] = {
        {"new key copied", R"({})", R"({"a":1})", R"({"a":1})", R"({"a":1})"},
        {"equal value", R"({"a":1})", R"({"a":1})", R"({})", R"({"a":1})"},
        {"changed value", R"({"a":1})", R"({"a":2})", R"({"a":2})", R"({"a":2})"},
        {"nested difference only", R"({"d":{"x":1,"y":2}})", R"({"d":{"x":1,"y":3}})", R"({"d":{"y":3}})",
         R"({"d":{"x":1,"y":3}})"},
        {"nested equal", R"({"d":{"x":1}})", R"({"d":{"x":1}})", R"({})", R"({"d":{"x":1}})"},
        {"list sent whole", R"({"l":[1,2]})", R"({"l":[1,3]})", R"({"l":[1,3]})", R"({"l":[1,3]})"},
        {"missing key stays", R"({"a":1,"b":2})", R"({"a":1})", R"({})", R"({"a":1,"b":2})"},
        {"type change", R"({"a":{"x":1}})", R"({"a":"t"})", R"({"a":"t"})", R"({"a":"t"})"},
    };
    for (const Case& c : cases) {
        BencodedDict last = StatusJson(c.last);
        const BencodedDict diff = DiffIntoLast(last, StatusJson(c.report));
        EXPECT_EQ(BencToJson(diff), BencToJson(StatusJson(c.diff))) << c.what;
        EXPECT_EQ(BencToJson(last), BencToJson(StatusJson(c.lastAfter))) << c.what;
    }
}

TEST(StatusDiff, KeyedDictionaryBecomesList) {
    BencodedDict report = StatusJson(R"({"shares":{"b":{"status":"x"},"a":{"id":"a","status":"y"}},"n":1})");
    ConvertKeyedDictToList(report, "shares", "id");
    EXPECT_EQ(BencToJson(report), R"({"n":1,"shares":[{"id":"a","status":"y"},{"id":"b","status":"x"}]})");
    BencodedDict without = StatusJson(R"({"n":1})");
    ConvertKeyedDictToList(without, "clusters", "uid");
    EXPECT_EQ(BencToJson(without), R"({"n":1})");
}

// ---- Small pieces

class FixedQueue final : public ConsoleEventQueueFigures {
public:
    int64_t GetOldestEventTime() const override { return oldest; }
    int64_t GetSendInterval() const override { return interval; }
    uint64_t GetQueuedEventsCount() const override { return count; }
    int64_t oldest = 0;
    int64_t interval = 10;
    uint64_t count = 0;
};

TEST(StatusPieces, EventQueueDelayInWholeMinutes) {
    struct Case {
        int64_t age;  // -1: no event queued
        int64_t interval;
        int64_t queue;
        int64_t delay;
    };
    const Case cases[] = {
        {25, 10, 7, 0}, {20, 10, 0, 0}, {10, 10, 0, 0}, {200, 10, 7, 180}, {-1, 10, 0, 0}, {59, 0, 7, 0}, {60, 0, 7, 60},
    };
    constexpr int64_t kWall = 1'700'000'000;
    for (const Case& c : cases) {
        FixedQueue queue;
        queue.oldest = c.age < 0 ? 0 : kWall - c.age;
        queue.interval = c.interval;
        queue.count = 7;
        BencodedDict out;
        FillEventQueueFigures(out, &queue, kWall);
        EXPECT_EQ(out.GetInt64("queue", -1), c.queue) << c.age;
        EXPECT_EQ(out.GetInt64("delay", -1), c.delay) << c.age;
    }
    BencodedDict none;
    FillEventQueueFigures(none, nullptr, kWall);
    EXPECT_EQ(BencToJson(none), R"({"delay":0,"queue":0})");
}

// A console window above the minute the statistics keep is clamped, never a
// programming error.
TEST(StatusPieces, StatsWindowClamped) {
    const std::pair<int64_t, int32_t> cases[] = {{-1, 1}, {0, 1}, {1, 1}, {5, 5}, {60, 60}, {61, 60}, {120, 60}};
    for (const auto& [given, window] : cases) EXPECT_EQ(ClampStatsWindow(given), window) << given;
    BencodedDict out;
    FillAgentStats(out, 120, nullptr, 0.257, 1.0);
    EXPECT_EQ(BencToJson(out), R"({"cpu":0,"dn":0,"mem":0,"mtl":25,"ntl":100,"up":0})");
}

TEST(ErrorReportPieces, HiddenCoreCodes) {
    const std::pair<SYNC_ERROR, bool> cases[] = {
        {SE_NO_NETWORK, true},
        {SE_NO_MANAGEMENT_SERVER_CONNECTION, true},
        {SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, true},
        {SE_NO_PRIORITY_PEERS_ONLINE, true},
        {SE_SL_SERVER_CONNECTION_LOST, true},
        {SE_NO_TRACKER_CONNECTION, false},
        {SE_FS_NO_FOLDER, false},
    };
    for (const auto& [code, hidden] : cases) EXPECT_EQ(IsCoreErrorHiddenFromConsole(code), hidden) << code;
}

TEST(ErrorReportPieces, EmptyTextGetsTheCodesUserText) {
    const BencodedDict report = MakeShareErrorReport(3, "AB", SE_FS_NO_FOLDER, "");
    const BencodedDict* share = report.GetDictMap().at("shares").GetDictMap().count("AB") != 0
                                    ? static_cast<const BencodedDict*>(&report.GetDictMap().at("shares").GetDictMap().at("AB"))
                                    : nullptr;
    ASSERT_NE(share, nullptr);
    const BencodedList& errors = static_cast<const BencodedList&>(*share->Get("errors"));
    ASSERT_EQ(errors.GetCount(), 1u);
    EXPECT_EQ(errors.GetDict(0)->GetString("code"), "SE_FS_NO_FOLDER");
    EXPECT_EQ(errors.GetDict(0)->GetString("description"), SyncErrorMessage(SE_FS_NO_FOLDER));
    EXPECT_FALSE(SyncErrorMessage(SE_FS_NO_FOLDER).empty());
    EXPECT_EQ(report.GetInt64("policy_id"), 3);
}

// ---- The reporter over a real core

// A warning kind whose text is empty.
class SilentWarning final : public TransferWarning {
public:
    SilentWarning() { warning_type = 9; }
    int Recheck(BaseTransfer&, bool) override { return 1; }
    uint64_t GetSize() const override { return 0; }
    void SerializeData(BencodedDict&, BaseTransfer*, uint64_t) const override {}
    std::string GetDescription() const override { return {}; }
    SYNC_ERROR GetErrorCode() const override { return SE_FS_NO_FOLDER; }
};

class StatusReporterTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        // Set before the core thread starts: it reads the switch unlocked.
        savedCollect_ = g_coreSettings.collect_stats;
        g_coreSettings.collect_stats = 1;
        StartCore();
        StatusReporter::Links links;
        links.connected = [this] { return connected_; };
        links.send = [this](BencodedDict&& message) { sent_.push_back({now_, std::move(message)}); };
        links.addAgentPreferences = [](BencodedDict& block) { block.InsertStringChecked("foldersStorage", "/s"); };
        links.stateName = [] { return "CONNECTED"; };
        StatusReporter::Clocks clocks{[this] { return now_; }, [this] { return wall_; }};
        reporter_ = std::make_unique<StatusReporter>(context_, timers_, jobMap_, std::move(links), clocks);
        reporter_->SetCore(core_);
        context_.policyId = 4;
    }
    void TearDown() override {
        reporter_.reset();
        DropTransfers();
        CoreFoldersFixture::TearDown();
        g_coreSettings.collect_stats = savedCollect_;
    }

    BaseTransfer* AddFolder(const std::string& name, bool fromPolicy = true) {
        const std::string path = root_.path() + "/" + name;
        std::filesystem::create_directories(path);
        AddTransferParams params;
        params.path = path;
        params.secret = GenerateSyncSecret();
        params.name = name;
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.message;
        if (folder != nullptr && fromPolicy) jobMap_[Locked([&] { return folder->GetKeyIdText(); })] = folder;
        return folder;
    }
    BaseTransfer* AddJob(const std::string& name, uint8_t seed) {
        const std::string path = root_.path() + "/" + name;
        std::filesystem::create_directories(path);
        BaseTransfer::MCInfo info;
        info.jid = seed;
        info.jrid = seed;
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = TransferJob::kSlaveJob;
        params.folderKey = testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed));
        params.path = path;
        params.mcInfo = &info;
        CoreLockGuard lock;
        TransferJob* job = TransferJob::Create(params);
        EXPECT_NE(job, nullptr);
        if (job == nullptr) return nullptr;
        core_->AddLoadedJob(job);
        jobMap_[job->GetKeyIdText()] = job;
        return job;
    }
    void TickTo(int64_t until) {
        while (now_ < until) {
            ++now_;
            Locked([&] {
                reporter_->Tick();
                return 0;
            });
        }
    }
    // The messages of type m sent so far; good until the next send.
    std::vector<const BencodedDict*> Sent(const std::string& m) const {
        std::vector<const BencodedDict*> out;
        for (const auto& [at, message] : sent_)
            if (message.GetString("m") == m) out.push_back(&message);
        return out;
    }
    static const BencodedList* Shares(const BencodedDict& status) {
        const BencEntity* shares = status.Get("shares");
        return shares != nullptr && shares->GetType() == BENC_LIST ? static_cast<const BencodedList*>(shares) : nullptr;
    }

    testsupport::TempDir root_{"status-reports-"};
    ManagedClientContext context_;
    // 180 + 119: the longest full-report interval.
    ConsoleTimers timers_{[] { return 119u; }};
    std::unordered_map<std::string, BaseTransfer*> jobMap_;
    std::unique_ptr<StatusReporter> reporter_;
    bool connected_ = true;
    int64_t now_ = 1'000'000;
    int64_t wall_ = 1'700'000'000;
    std::vector<std::pair<int64_t, BencodedDict>> sent_;
    uint8_t savedCollect_ = 0;
};

// The first status is complete; a second later, with nothing changed,
// nothing more goes.
TEST_F(StatusReporterTest, FirstStatusCompleteThenSilence) {
    AddFolder("a");
    AddFolder("b");
    TickTo(now_ + 1);
    const auto statuses = Sent("status");
    ASSERT_EQ(statuses.size(), 1u);
    const BencodedDict& first = *statuses[0];
    for (const char* key : {"policy_id", "shares", "total", "errors", "events", "paused", "coreRestartRequired",
                            "settings"})
        EXPECT_NE(first.Get(key), nullptr) << key;
    ASSERT_NE(Shares(first), nullptr);
    ASSERT_EQ(Shares(first)->GetCount(), 2u);
    for (const char* key : {"id", "errors", "status", "path", "num_peers", "num_peers_proxied", "archive", "eta",
                            "transferred", "priorityPeersUploadComplete", "transfer_size", "size"})
        EXPECT_NE(Shares(first)->GetDict(0)->Get(key), nullptr) << key;
    EXPECT_EQ(first.GetInt64("policy_id"), 4);
    const BencodedDict& record = *Shares(first)->GetDict(0);
    EXPECT_GE(record.GetInt64("size", -1), 0);
    ASSERT_EQ(record.Get("transfer_size")->GetType(), BENC_DICT);
    EXPECT_NE(static_cast<const BencodedDict*>(record.Get("transfer_size"))->Get("total_bytes"), nullptr);
    // Hex of a hash, or "" while the initial scan runs.
    for (size_t i = 0; i < Shares(first)->GetCount(); ++i) {
        const std::string hash = Shares(first)->GetDict(i)->GetString("tree_hash");
        EXPECT_TRUE(hash.empty() || hash.size() == 40 || hash.size() == 64) << hash;
        EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hash;
    }
    EXPECT_EQ(Sent("resources").size(), 1u);
    TickTo(now_ + 12);
    EXPECT_EQ(Sent("status").size(), 1u);
}

// A service folder and an expired job are never in the full report; a plain
// report skips an expired job that was marked.
TEST_F(StatusReporterTest, FullReportLeavesOutServiceFoldersAndExpiredJobs) {
    BaseTransfer* folder = AddFolder("plain");
    const std::string path = root_.path() + "/service";
    std::filesystem::create_directories(path);
    AddTransferParams params;
    params.path = path;
    params.secret = GenerateSyncSecret();
    params.name = "service";
    params.force = true;
    params.folderType = AddTransferParams::kCpuSyncFolder;
    ErrorInfo error;
    BaseTransfer* service = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
    ASSERT_NE(service, nullptr) << error.message;
    BaseTransfer* running = AddJob("running", 41);
    BaseTransfer* expired = AddJob("expired", 42);
    ASSERT_NE(running, nullptr);
    ASSERT_NE(expired, nullptr);
    const auto ids = Locked([&] {
        static_cast<TransferJob*>(expired)->SetState(JobState::EXPIRED);
        return std::vector<std::string>{folder->GetKeyIdText(), running->GetKeyIdText(), expired->GetKeyIdText()};
    });
    TickTo(now_ + 1);
    ASSERT_EQ(Sent("status").size(), 1u);
    const BencodedList* shares = Shares(*Sent("status")[0]);
    ASSERT_NE(shares, nullptr);
    std::set<std::string> reported;
    for (size_t i = 0; i < shares->GetCount(); ++i) reported.insert(shares->GetDict(i)->GetString("id"));
    EXPECT_EQ(reported, (std::set<std::string>{ids[0], ids[1]}));
    reporter_->MarkShareChanged(ids[2]);
    Locked([&] {
        reporter_->SendStatus(false, nullptr);
        return 0;
    });
    EXPECT_EQ(Sent("status").size(), 1u);
    EXPECT_TRUE(reporter_->ChangedShares().empty());
}

// Nothing goes out of CONNECTED; the marks wait for it.
TEST_F(StatusReporterTest, NothingOutsideConnected) {
    BaseTransfer* folder = AddFolder("a");
    connected_ = false;
    reporter_->MarkShareChanged(Locked([&] { return folder->GetKeyIdText(); }));
    TickTo(now_ + 10);
    Locked([&] {
        reporter_->SendStatus(true, nullptr);
        reporter_->SendErrorMessage(*folder->GetFolderKey(), folder->GetKeyIdText(), SE_FS_NO_FOLDER, "x");
        return 0;
    });
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(reporter_->ChangedShares().size(), 1u);
}

// A share that changes only its status text: one element, "id" and "status".
TEST_F(StatusReporterTest, ChangedStatusTextAlone) {
    BaseTransfer* folder = AddFolder("a");
    TickTo(now_ + 1);
    ASSERT_EQ(Sent("status").size(), 1u);
    const std::string id = Locked([&] {
        folder->UpdateTransferStatus("Waiting for the console");
        return folder->GetKeyIdText();
    });
    reporter_->MarkShareChanged(id);
    TickTo(now_ + 5);
    const auto statuses = Sent("status");
    ASSERT_EQ(statuses.size(), 2u);
    const BencodedList* shares = Shares(*statuses[1]);
    ASSERT_NE(shares, nullptr);
    ASSERT_EQ(shares->GetCount(), 1u);
    EXPECT_EQ(BencToJson(*shares->At(0)), R"({"id":")" + id + R"(","status":"Waiting for the console"})");
}

// The full report every 180 to 299 s restarts the plain interval; the plain
// one carries no shares unless they changed.
TEST_F(StatusReporterTest, FullReportRestartsThePlainInterval) {
    AddFolder("a");
    const int64_t start = now_ + 1;
    std::vector<std::pair<int64_t, bool>> reports;  // (second, full)
    while (now_ < start + 320) {
        context_.lastStatus = BencodedDict();  // every report then shows what it holds
        const size_t before = sent_.size();
        TickTo(now_ + 1);
        for (size_t i = before; i < sent_.size(); ++i)
            if (sent_[i].second.GetString("m") == "status")
                reports.push_back({sent_[i].first - start, Shares(sent_[i].second) != nullptr &&
                                                               Shares(sent_[i].second)->GetCount() != 0});
    }
    std::vector<std::pair<int64_t, bool>> expected = {{0, true}};
    for (int64_t t = 5; t < 299; t += 5) expected.push_back({t, false});
    expected.push_back({299, true});
    for (int64_t t = 304; t <= 320; t += 5) expected.push_back({t, false});
    EXPECT_EQ(reports, expected);
}

// A full report asked for between ticks (the core's pause asks for one) goes
// at the next tick and restarts the plain interval.
TEST_F(StatusReporterTest, RequestedFullReport) {
    AddFolder("a");
    TickTo(now_ + 1);
    TickTo(now_ + 2);
    context_.lastStatus = BencodedDict();
    timers_.RequestFullStatus();
    const int64_t asked = now_ + 1;
    TickTo(asked);
    ASSERT_EQ(Sent("status").size(), 2u);
    const BencodedList* shares = Shares(*Sent("status")[1]);
    ASSERT_NE(shares, nullptr);
    EXPECT_EQ(shares->GetCount(), 1u);
    context_.lastStatus = BencodedDict();
    TickTo(asked + 4);
    EXPECT_EQ(Sent("status").size(), 2u);
    TickTo(asked + 5);
    ASSERT_EQ(Sent("status").size(), 3u);
    EXPECT_EQ(Shares(*Sent("status")[2])->GetCount(), 0u);
}

// Pausing the core shows in the next report.
TEST_F(StatusReporterTest, PausedCore) {
    TickTo(now_ + 1);
    Locked([&] {
        core_->Pause(SuspendState::kUserPause, 0);
        return 0;
    });
    TickTo(now_ + 5);
    const auto statuses = Sent("status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(statuses[1]->GetBool("paused"));
    Locked([&] {
        core_->Resume(SuspendState::kUserPause);
        return 0;
    });
}

// Only shares made from the policy stay in the stored report; another is
// sent whole by each full report.
TEST_F(StatusReporterTest, SharesOutsideThePolicyForgotten) {
    AddFolder("mine");
    AddFolder("user", false);
    TickTo(now_ + 1);
    const BencEntity* stored = context_.lastStatus.Get("shares");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetDictMap().size(), 1u);
    EXPECT_EQ(stored->GetDictMap().begin()->first, jobMap_.begin()->first);
}

TEST_F(StatusReporterTest, EventQueueFigures) {
    FixedQueue queue;
    queue.oldest = wall_ - 200;
    queue.count = 12;
    reporter_->SetEventQueue(&queue);
    TickTo(now_ + 1);
    ASSERT_EQ(Sent("status").size(), 1u);
    EXPECT_EQ(BencToJson(*Sent("status")[0]->Get("events")), R"({"delay":180,"queue":12})");
}

// "stats" is a JSON text; an interval of 0 stops it.
TEST_F(StatusReporterTest, StatsTextAndSwitch) {
    TickTo(now_ + 1);
    ASSERT_EQ(Sent("stats").size(), 1u);
    const BencEntity figures = BencJson::FromJson(Sent("stats")[0]->GetString("stats"));
    ASSERT_EQ(figures.GetType(), BENC_DICT);
    for (const char* key : {"cpu", "mem", "up", "dn", "mtl", "ntl"})
        EXPECT_EQ(static_cast<const BencodedDict&>(figures).Get(key) != nullptr, true) << key;
    reporter_->SetIntervals({5, 60, 0});
    TickTo(now_ + 30);
    EXPECT_EQ(Sent("stats").size(), 1u);
}

TEST_F(StatusReporterTest, ResourcesFirstWholeThenDifferences) {
    TickTo(now_ + 1);
    const auto resources = Sent("resources");
    ASSERT_EQ(resources.size(), 1u);
    for (const char* key : {"total_memory", "free_memory", "process_used_memory", "cpu_load", "process_cpu_load",
                            "disk_load", "uptime", "volumes"})
        EXPECT_NE(resources[0]->Get(key), nullptr) << key;
    EXPECT_GT(resources[0]->GetInt64("total_memory"), 0);
    const int64_t uptime = resources[0]->GetInt64("uptime");
    // Nothing but the uptime is sure to move: the next one carries it.
    TickTo(now_ + 60);
    const auto next = Sent("resources");
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1]->Get("total_memory"), nullptr);
    EXPECT_EQ(next[1]->GetInt64("uptime"), uptime + 60);
}

// ---- Clusters

class StatusClustersTest : public StatusReporterTest {
protected:
    void TearDown() override {
        Locked([&] {
            clusters_.Clear();
            return 0;
        });
        StatusReporterTest::TearDown();
    }
    std::shared_ptr<jqvtest::ReportedCluster> Join(const jqvtest::ClusterParams& params) {
        return Locked([&] { return clusters_.Join(core_->GetRunContext(), params); });
    }
    // The election's timer runs with the core's per-second step.
    bool WaitLeader(const std::shared_ptr<jqvtest::ReportedCluster>& cluster) {
        return WaitTicking([&] { return Locked([&] { return cluster->IsLeader(); }); });
    }
    // As the cluster tells the client: the next tick reports it.
    void Changed(const std::shared_ptr<jqvtest::ReportedCluster>& cluster) {
        Locked([&] {
            reporter_->MarkClusterChanged(cluster);
            return 0;
        });
        timers_.RequestStatus();
    }
    static std::string Id(const std::shared_ptr<jqvtest::ReportedCluster>& cluster) {
        return cluster->GetClusterID().GetTextId();
    }
    // The leader's record as the console gets it whole.
    std::string LeaderJson(const std::shared_ptr<jqvtest::ReportedCluster>& cluster) {
        const Scaleout::FullRaftTerm term = Locked([&] { return cluster->GetLastApprovedClusterTerm(); });
        return R"({"cl_role":"leader","clv":)" + std::to_string(term.clv) + R"(,"elv":)" + std::to_string(term.elv) +
               R"(,"uid":")" + Id(cluster) + R"("})";
    }
    static std::string FollowerJson(const std::shared_ptr<jqvtest::ReportedCluster>& cluster) {
        return R"({"cl_role":"follower","uid":")" + Id(cluster) + R"("})";
    }
    // The "clusters" list of a status, each element as JSON; empty without one.
    static std::vector<std::string> Clusters(const BencodedDict& status) {
        std::vector<std::string> out;
        const BencEntity* list = status.Get("clusters");
        if (list == nullptr || list->GetType() != BENC_LIST) return out;
        for (const BencEntity& element : static_cast<const BencodedList&>(*list)) out.push_back(BencToJson(element));
        return out;
    }
    std::vector<std::string> LastClusters() const {
        const auto statuses = Sent("status");
        return statuses.empty() ? std::vector<std::string>() : Clusters(*statuses.back());
    }
    std::set<std::string> StoredClusterIds() const {
        std::set<std::string> ids;
        const BencEntity* stored = context_.lastStatus.Get("clusters");
        if (stored != nullptr && stored->GetType() == BENC_DICT)
            for (const auto& [id, record] : stored->GetDictMap()) ids.insert(id);
        return ids;
    }

    jqvtest::ReportedClusters clusters_;
};

// The full report carries every "ha" cluster with a secret, in id order: a
// leader with its approved term, a member without a lead as a follower. A
// gateway cluster and a folder without a cluster secret are left out.
TEST_F(StatusClustersTest, FullReportCarriesEveryHaClusterWithItsRole) {
    const auto leader = Join({.seed = 61});
    const auto follower = Join({.seed = 62, .alone = false});
    const auto gateway = Join({.seed = 63, .type = "gws"});
    const auto plain = Join({.seed = 64, .secret = false});
    ASSERT_TRUE(WaitLeader(leader));
    ASSERT_TRUE(Locked([&] { return gateway->IsLeader() && !follower->IsLeader(); }));
    ASSERT_FALSE(plain->GetClusterID().HasKey());
    EXPECT_EQ(Locked([&] { return leader->GetLastApprovedClusterTerm().clv; }), 3u);

    TickTo(now_ + 1);
    ASSERT_EQ(Sent("status").size(), 1u);
    std::vector<std::string> expected{LeaderJson(leader), FollowerJson(follower)};
    if (Id(follower) < Id(leader)) std::swap(expected[0], expected[1]);
    EXPECT_EQ(LastClusters(), expected);
    EXPECT_TRUE(reporter_->ChangedClusters().empty());

    // Unchanged, the next full report sends nothing of them.
    timers_.RequestFullStatus();
    TickTo(now_ + 1);
    EXPECT_EQ(Sent("status").size(), 1u);
}

// A leader stepping down goes out with the next tick's plain report, its
// role alone; the console keeps the rest it was told.
TEST_F(StatusClustersTest, ARoleChangeGoesInTheNextPlainReport) {
    const auto cluster = Join({.seed = 65});
    ASSERT_TRUE(WaitLeader(cluster));
    TickTo(now_ + 1);
    ASSERT_EQ(LastClusters(), std::vector<std::string>{LeaderJson(cluster)});
    Locked([&] {
        cluster->DropLeadership();
        return 0;
    });
    Changed(cluster);
    const size_t before = Sent("status").size();
    TickTo(now_ + 1);
    ASSERT_EQ(Sent("status").size(), before + 1);
    EXPECT_EQ(LastClusters(), std::vector<std::string>{FollowerJson(cluster)});
    EXPECT_EQ(Shares(*Sent("status").back()), nullptr);
}

// A later cluster of an id replaces the earlier entry: the report reads the
// later one even once the earlier is gone. A cluster gone before the report
// is skipped.
TEST_F(StatusClustersTest, ALaterClusterOfAnIdReplacesTheEarlier) {
    TickTo(now_ + 1);
    const auto context = core_->GetRunContext();
    auto earlier = Locked([&] { return jqvtest::MakeUnregisteredCluster(context, {.seed = 66, .alone = false}); });
    const auto later = Locked([&] { return jqvtest::MakeUnregisteredCluster(context, {.seed = 66, .alone = false}); });
    ASSERT_EQ(Id(earlier), Id(later));
    Changed(earlier);
    Changed(later);
    ASSERT_EQ(reporter_->ChangedClusters().size(), 1u);
    EXPECT_EQ(reporter_->ChangedClusters().begin()->second.lock(), later);
    Locked([&] {
        earlier.reset();
        return 0;
    });
    TickTo(now_ + 1);
    EXPECT_EQ(LastClusters(), std::vector<std::string>{FollowerJson(later)});

    auto gone = Locked([&] { return jqvtest::MakeUnregisteredCluster(context, {.seed = 67, .alone = false}); });
    Changed(gone);
    Locked([&] {
        gone.reset();
        return 0;
    });
    const size_t before = Sent("status").size();
    TickTo(now_ + 1);
    EXPECT_EQ(Sent("status").size(), before);
    EXPECT_TRUE(reporter_->ChangedClusters().empty());
}

// Only a full report forgets the stored clusters it did not enter; a
// cluster that comes back is then reported whole, though nothing of it
// differs from what the console was told before.
TEST_F(StatusClustersTest, FullReportForgetsClustersGoneAndReportsOneBackWhole) {
    auto cluster = Join({.seed = 68});
    ASSERT_TRUE(WaitLeader(cluster));
    const std::string id = Id(cluster);
    TickTo(now_ + 1);
    const std::string whole = LeaderJson(cluster);
    ASSERT_EQ(LastClusters(), std::vector<std::string>{whole});

    Locked([&] {
        clusters_.Leave(cluster);
        cluster.reset();
        return 0;
    });
    timers_.RequestStatus();
    TickTo(now_ + 1);
    EXPECT_EQ(StoredClusterIds(), std::set<std::string>{id});
    timers_.RequestFullStatus();
    TickTo(now_ + 1);
    EXPECT_TRUE(StoredClusterIds().empty());

    cluster = Join({.seed = 68});
    ASSERT_TRUE(WaitLeader(cluster));
    const size_t before = Sent("status").size();
    timers_.RequestFullStatus();
    TickTo(now_ + 1);
    ASSERT_EQ(Sent("status").size(), before + 1);
    EXPECT_EQ(LastClusters(), std::vector<std::string>{whole});
}

// Outside CONNECTED nothing goes and the changes wait: a cluster no
// registry lists, which no full report would enter, is reported once
// connected.
TEST_F(StatusClustersTest, ChangesWaitForConnected) {
    connected_ = false;
    const auto cluster = Locked(
        [&] { return jqvtest::MakeUnregisteredCluster(core_->GetRunContext(), {.seed = 69, .alone = false}); });
    Changed(cluster);
    TickTo(now_ + 10);
    Locked([&] {
        reporter_->SendStatus(false, nullptr);
        return 0;
    });
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(reporter_->ChangedClusters().size(), 1u);
    connected_ = true;
    TickTo(now_ + 1);
    EXPECT_EQ(LastClusters(), std::vector<std::string>{FollowerJson(cluster)});
    EXPECT_TRUE(reporter_->ChangedClusters().empty());
}

// ---- Error reports

// The same error twice goes once; an empty text carries the user text.
TEST_F(StatusReporterTest, ErrorMessageSentOnce) {
    BaseTransfer* folder = AddFolder("a");
    const auto send = [&](const std::string& text) {
        Locked([&] {
            reporter_->SendErrorMessage(*folder->GetFolderKey(), folder->GetKeyIdText(), SE_SM_DUPLICATE_FOLDER, text);
            return 0;
        });
    };
    send("");
    send("");
    const auto statuses = Sent("status");
    ASSERT_EQ(statuses.size(), 1u);
    const BencodedList* shares = Shares(*statuses[0]);
    ASSERT_NE(shares, nullptr);
    const BencodedList& errors = static_cast<const BencodedList&>(*shares->GetDict(0)->Get("errors"));
    ASSERT_EQ(errors.GetCount(), 1u);
    EXPECT_EQ(errors.GetDict(0)->GetString("code"), "SE_SM_DUPLICATE_FOLDER");
    EXPECT_EQ(errors.GetDict(0)->GetString("description"), SyncErrorMessage(SE_SM_DUPLICATE_FOLDER));
    Locked([&] {
        reporter_->SendCustomStatus(*folder->GetFolderKey(), folder->GetKeyIdText(), "path not selected");
        reporter_->SendCustomStatus(*folder->GetFolderKey(), folder->GetKeyIdText(), "path not selected");
        return 0;
    });
    ASSERT_EQ(Sent("status").size(), 2u);
    EXPECT_EQ(Shares(*Sent("status")[1])->GetDict(0)->GetString("status"), "path not selected");
}

TEST_F(StatusReporterTest, CoreErrorsWithoutTheConnectionOnes) {
    std::vector<SYNC_ERROR> listed;
    OnCore([&] {
        CoreState& state = core_->GetCoreState();
        state.AddError(BaseError::kError, SE_NO_NETWORK, "offline", 0, 0);
        state.AddError(BaseError::kError, SE_SL_SERVER_CONNECTION_LOST, "", 0, 0);
        state.AddError(BaseError::kError, SE_SETTINGS_NO_ACCESS, "settings.dat", 0, 0);
        BencodedDict report;
        FillCoreErrors(report, state);
        std::vector<SYNC_ERROR> codes;
        for (const BencEntity& item : static_cast<const BencodedList&>(*report.Get("errors"))) {
            const auto& error = static_cast<const BencodedDict&>(item);
            EXPECT_FALSE(error.GetString("code").empty());
            codes.push_back(error.GetString("code") == SyncErrorName(SE_SETTINGS_NO_ACCESS) ? SE_SETTINGS_NO_ACCESS : 0);
        }
        state.RemoveError(SE_NO_NETWORK, 0);
        state.RemoveError(SE_SL_SERVER_CONNECTION_LOST, 0);
        state.RemoveError(SE_SETTINGS_NO_ACCESS, 0);
        listed = codes;
    });
    EXPECT_EQ(listed, std::vector<SYNC_ERROR>{SE_SETTINGS_NO_ACCESS});
}

// A folder's list: an empty warning is left out, "data" only on a tracker
// error, a hidden entry is left out, an error without text gets its code's.
TEST_F(StatusReporterTest, ShareErrorsList) {
    BaseTransfer* folder = AddFolder("a");
    const std::string json = Locked([&] {
        FolderState& state = *folder->GetFolderState();
        auto error = std::make_shared<TransferError>(kErrorScopeDatabase, SE_FS_NO_FOLDER, "");
        auto hidden = std::make_shared<TransferError>(kErrorScopeJobs, SE_SM_DUPLICATE_FOLDER, "gone");
        hidden->flags = 0;
        auto silent = std::make_shared<SilentWarning>();
        TrackerKey tracker;
        tracker.v4 = SockAddr::Parse("127.0.0.1:3000");
        TrackerFailures failures;
        failures.insert(TrackerFailure{2, ErrorInfo(SE_NO_TRACKER_CONNECTION, "refused")});
        auto trackerWarning = std::make_shared<TransferWarningTrackerError>(tracker, failures);
        trackerWarning->active = true;
        for (const std::shared_ptr<BaseTransferError>& entry :
             std::vector<std::shared_ptr<BaseTransferError>>{error, hidden, silent, trackerWarning})
            state.AddErrorEntry(entry);
        BencodedDict record;
        FillShareErrors(state, record);
        return BencToJson(record);
    });
    const BencodedDict record = StatusJson(json);
    const BencodedList& errors = static_cast<const BencodedList&>(*record.Get("errors"));
    ASSERT_EQ(errors.GetCount(), 2u) << json;
    EXPECT_EQ(errors.GetDict(0)->GetString("code"), "SE_FS_NO_FOLDER");
    EXPECT_EQ(errors.GetDict(0)->GetString("description"), SyncErrorMessage(SE_FS_NO_FOLDER));
    EXPECT_EQ(errors.GetDict(0)->Get("data"), nullptr);
    EXPECT_NE(errors.GetDict(0)->GetInt64("id"), 0);
    EXPECT_EQ(errors.GetDict(1)->GetString("code"), "SE_NO_TRACKER_CONNECTION");
    EXPECT_NE(errors.GetDict(1)->Get("data"), nullptr);
}

}  // namespace
