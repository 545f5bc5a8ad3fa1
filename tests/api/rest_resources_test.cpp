// The REST v3 resources on a real core with real folders, reached through
// the registered route table as the connection reaches them: the token,
// the agent's state and its pause, the tags, the runs and the job run feed.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include "api/RestResources.h"
#include "api/RestRouter.h"
#include "api/SyncApiConnection.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/SuspendState.h"
#include "settings/TransferSettingsRegistry.h"
#include "query/agent-tags/AgentTags.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "support/TestFolderKey.h"
#include "core/transfer/JobTestKind.h"
#include "core/transfer/MasterTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace rest_resources_test {

using namespace SyncApiCommon;

struct ResourceReply {
    int status = 0;
    std::string contentType;
    std::string body;
};

// A request as the connection hands it to the router: the JSON body's
// fields merged over the query's.
ResourceReply CallResource(int verb, const std::string& target, const std::string& json = "{}", int authState = 1) {
    BencEntity value = BencJson::FromJson(json);
    BencodedDict params = value.GetType() == BENC_DICT ? static_cast<BencodedDict&>(value) : BencodedDict();
    ResourceReply reply;
    reply.contentType = "application/json";
    // Resources run on the core thread under the core lock; so do these calls.
    CoreLockGuard lock;
    reply.status = RouteRequest(target, verb, authState, params, reply.contentType, reply.body, nullptr);
    return reply;
}

BencodedDict ResourceJson(const std::string& body) {
    BencEntity value = BencJson::FromJson(body);
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&>(value) : BencodedDict();
}

int g_resourceRestarts = 0;
int g_resourceRestartResult = 0;
int CountResourceRestart() {
    ++g_resourceRestarts;
    return g_resourceRestartResult;
}

constexpr const char* kResourceJson = "application/json; charset=utf-8";

TEST(RestResourcesWithoutCore, EveryResourceAnswers503WithNoBody) {
    ASSERT_EQ(SyncManager::syncManager, nullptr);
    RegisterRestRoutes();
    const std::pair<int, const char*> calls[] = {
        {kVerbGet, "/api/v3/token"},  {kVerbGet, "/api/v3/client"}, {kVerbPatch, "/api/v3/client"},
        {kVerbGet, "/api/v3/tags"},   {kVerbPatch, "/api/v3/tags"}, {kVerbGet, "/api/v3/runs"},
        {kVerbGet, "/api/v3/runs/4"}, {kVerbPatch, "/api/v3/transfer"},
    };
    for (const auto& [verb, target] : calls) {
        const ResourceReply reply = CallResource(verb, target);
        EXPECT_EQ(reply.status, 503) << target;
        EXPECT_EQ(reply.body, "") << target;
    }
    UnregisterRestRoutes();
    EXPECT_FALSE(IsRestPath("/api/v3/token"));
}

class RestResourcesTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        RegisterRestRoutes();
        g_resourceRestarts = 0;
        g_resourceRestartResult = 0;
        SetRestRestartForTesting(&CountResourceRestart);
    }
    void TearDown() override {
        SetRestRestartForTesting(nullptr);
        UnregisterRestRoutes();
        if (core_ != nullptr) {
            core_->Start(SuspendState::kLocalApi);
            core_->Resume(SuspendState::kLocalApi);
            DropTransfers();
        }
        CoreFoldersFixture::TearDown();
    }

    void AddFolders() {
        for (const char* name : {"one", "two"}) {
            std::string text;
            CoreLockGuard lock;
            ASSERT_EQ(core_->AddFolder(data_.path() + "/" + name, GenerateSyncSecret(), false, true, &text),
                      SE_NO_ERROR)
                << text;
        }
    }
    BencodedDict Client() {
        const ResourceReply reply = CallResource(kVerbGet, "/api/v3/client");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, kResourceJson);
        return ResourceJson(reply.body);
    }

    testsupport::TempDir data_{"rest_resources_"};
};

TEST_F(RestResourcesTest, TokenOnlyForTheWebUiAccountAndTheSameEveryTime) {
    // Writing the token's file is the connection's business; the token is made first.
    SyncApiConnection::CreateRestToken();
    ASSERT_FALSE(SyncApiConnection::GetRestToken().empty());
    const ResourceReply refused = CallResource(kVerbGet, "/api/v3/token", "{}", 0);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "");
    const ResourceReply first = CallResource(kVerbGet, "/api/v3/token");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.contentType, kResourceJson);
    const std::string token = ResourceJson(first.body).GetString("token");
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Z2-7]{26}"))) << first.body;
    EXPECT_EQ(token, SyncApiConnection::GetRestToken());
    EXPECT_EQ(CallResource(kVerbGet, "/api/v3/token").body, first.body);
}

TEST_F(RestResourcesTest, ClientShowsIdentityAndNoPauseAtStart) {
    {
        CoreLockGuard lock;
        core_->SetDeviceName("box");
    }
    const BencodedDict client = Client();
    EXPECT_FALSE(client.GetBool("paused", true));
    EXPECT_EQ(client.Get("resume_timer"), nullptr);
    EXPECT_EQ(client.Get("restartRequired"), nullptr);
    EXPECT_EQ(client.Get("server"), nullptr);
    EXPECT_EQ(client.GetString("name"), "box");
    const PeerID peer = core_->GetStateFile().GetPeerId();
    EXPECT_TRUE(std::regex_match(client.GetString("deviceid"), std::regex("[A-Z2-7]{32}")));
    EXPECT_EQ(client.GetString("deviceidHex"), HexEncode(peer.bytes.data(), peer.bytes.size()));
}

TEST_F(RestResourcesTest, ClientTellsOfARestartAFolderSettingAwaits) {
    AddFolders();
    EXPECT_EQ(Client().Get("restartRequired"), nullptr);
    {
        CoreLockGuard lock;
        BaseTransfer* folder = core_->GetFolders().back();
        const int workers = folder->GetSettings()->Get<int>(tsid::disk_worker_pool_size);
        folder->GetSettings()->Set<int>(tsid::disk_worker_pool_size, workers + 1);
        ASSERT_TRUE(folder->IsRestartRequired());
    }
    EXPECT_TRUE(Client().GetBool("restartRequired", false));
}

TEST_F(RestResourcesTest, PatchClientPausesResumesAndIgnoresWhatItCannotRead) {
    struct Step {
        const char* body;
        bool paused;
        int64_t resumeTimer;  // -1: absent
    };
    const Step steps[] = {
        {R"({"paused": true, "resume_timer": 60})", true, 60},
        // Unreadable: nothing changes.
        {R"({"paused": "maybe"})", true, 60},
        {R"({"paused": [true]})", true, 60},
        {R"({"paused": "false"})", false, -1},
        {R"({"paused": "TRUE"})", true, -1},
        {R"({"paused": 0})", false, -1},
        {R"({"paused": "1", "resume_timer": "x"})", true, -1},
        {R"({"paused": false})", false, -1},
    };
    for (const Step& step : steps) {
        const ResourceReply reply = CallResource(kVerbPatch, "/api/v3/client", step.body);
        EXPECT_EQ(reply.status, 200) << step.body;
        EXPECT_EQ(reply.body, "") << step.body;
        const BencodedDict client = Client();
        EXPECT_EQ(client.GetBool("paused", !step.paused), step.paused) << step.body;
        // The timer counts the seconds left: a slow step may see it a little lower.
        const int64_t timer = client.GetInt64("resume_timer", -1);
        if (step.resumeTimer < 0) {
            EXPECT_EQ(timer, -1) << step.body;
        } else {
            EXPECT_LE(timer, step.resumeTimer) << step.body;
            EXPECT_GE(timer, step.resumeTimer - 10) << step.body;
        }
        CoreLockGuard lock;
        EXPECT_EQ(core_->GetStopState().Has(SuspendState::kLocalApi), step.paused) << step.body;
    }
}

TEST_F(RestResourcesTest, PatchClientRestartsOnlyWhenAskedAndReportsRefusal) {
    struct Case {
        const char* body;
        int result;
        int restarts;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"restart": false})", 0, 0, ""},
        {R"({"restart": "no"})", 0, 0, ""},
        {R"({})", 0, 0, ""},
        {R"({"restart": true})", 0, 1, ""},
        {R"({"restart": "true"})", -1, 1, R"({"code":-1,"error":"not supported"})"},
        {R"({"restart": 1})", ENOENT, 1,
         R"({"code":)" + std::to_string(ENOENT) + R"(,"error":")" + PlatformApi::ErrnoToString(ENOENT) + R"("})"},
    };
    for (const Case& c : cases) {
        g_resourceRestarts = 0;
        g_resourceRestartResult = c.result;
        const ResourceReply reply = CallResource(kVerbPatch, "/api/v3/client", c.body);
        EXPECT_EQ(reply.status, 200) << c.body;
        EXPECT_EQ(g_resourceRestarts, c.restarts) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
}

TEST_F(RestResourcesTest, TagsAreReplacedWholeAndReadBackWithoutTimes) {
    struct Step {
        const char* body;
        int status;
        const char* reply;
        const char* tags;
    };
    const Step steps[] = {
        {R"({"tags": [{"name": "b", "value": "2"}, {"name": "a", "value": "1", "modified": 5}]})", 200, "{}",
         R"({"tags":[{"name":"a","value":"1"},{"name":"b","value":"2"}]})"},
        // A new list replaces the old one: tags it does not name are gone.
        {R"({"tags": [{"name": "c"}]})", 200, "{}", R"({"tags":[{"name":"c","value":""}]})"},
        {R"({"tags": {"name": "x", "value": "y"}})", 400, "", R"({"tags":[{"name":"c","value":""}]})"},
        {R"({"tags": [{"name": "x"}, {"value": "no name"}]})", 400, "", R"({"tags":[{"name":"c","value":""}]})"},
        {R"({"tags": [{"name": ""}]})", 400, "", R"({"tags":[{"name":"c","value":""}]})"},
        {R"({"tags": ["x"]})", 400, "", R"({"tags":[{"name":"c","value":""}]})"},
        {R"({})", 400, "", R"({"tags":[{"name":"c","value":""}]})"},
        {R"({"tags": []})", 200, "{}", R"({"tags":[]})"},
    };
    for (const Step& step : steps) {
        const ResourceReply reply = CallResource(kVerbPatch, "/api/v3/tags", step.body);
        EXPECT_EQ(reply.status, step.status) << step.body;
        EXPECT_EQ(reply.body, step.reply) << step.body;
        const ResourceReply tags = CallResource(kVerbGet, "/api/v3/tags");
        EXPECT_EQ(tags.status, 200);
        EXPECT_EQ(tags.contentType, kResourceJson);
        EXPECT_EQ(tags.body, step.tags) << step.body;
    }
}

TEST_F(RestResourcesTest, RunsListFoldersWithTheirStatistics) {
    AddFolders();
    const ResourceReply all = CallResource(kVerbGet, "/api/v3/runs");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.contentType, kResourceJson);
    const BencodedList runs = BencJson::FromJsonList(all.body);
    ASSERT_EQ(runs.GetCount(), 2u) << all.body;
    const BencodedDict* first = runs.GetDict(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetString("type"), "folder");
    EXPECT_EQ(first->GetString("path"), data_.path() + "/one");
    EXPECT_EQ(first->GetString("name"), "one");
    EXPECT_EQ(first->GetString("permission"), "rw");
    EXPECT_EQ(first->GetInt64("run_id", -1), 0);
    for (const char* key : {"id", "status", "errors", "files_total", "size_total", "files_completed", "size_completed",
                            "transferred_down", "transferred_up", "down_speed", "up_speed", "peers_count",
                            "peers_count_proxied", "eta", "last_synced"})
        EXPECT_NE(first->Get(key), nullptr) << key;
    for (const char* key : {"finish_time", "files_selected"}) EXPECT_EQ(first->Get(key), nullptr) << key;

    // The run id is read as atoi reads it: "x" is run 0, "12a" run 12.
    struct Case {
        const char* target;
        size_t count;
    };
    const Case cases[] = {
        {"/api/v3/runs/0", 2}, {"/api/v3/runs/x", 2}, {"/api/v3/runs/12a", 0}, {"/api/v3/runs/ 0", 2},
        {"/api/v3/runs/", 2},
    };
    for (const Case& c : cases) {
        const ResourceReply reply = CallResource(kVerbGet, c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(BencJson::FromJsonList(reply.body).GetCount(), c.count) << c.target << " " << reply.body;
    }
}

TEST_F(RestResourcesTest, TransferFeedNamesMissingAndUnknownRuns) {
    AddFolders();
    struct Case {
        const char* body;
        const char* reply;
    };
    const Case cases[] = {
        {R"({})", R"({"error":1000000000007,"message":"missing job run id, 'jrid'"})"},
        {R"({"jrid": 999})", R"({"error":1000000000009,"message":"job not found by run id"})"},
        // Folders carry run id 0: "12a" reads as 0 and still names no job.
        {R"({"jrid": "12a"})", R"({"error":1000000000009,"message":"job not found by run id"})"},
        {R"({"jrid": 0, "commit": true})", R"({"error":1000000000009,"message":"job not found by run id"})"},
    };
    for (const Case& c : cases) {
        const ResourceReply reply = CallResource(kVerbPatch, "/api/v3/transfer", c.body);
        EXPECT_EQ(reply.status, 200) << c.body;
        EXPECT_EQ(reply.contentType, "application/json") << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
}

// A real distributing job of run id 42 on a source folder with one file.
class RestJobFeedTest : public RestResourcesTest {
protected:
    void SetUp() override {
        RestResourcesTest::SetUp();
        std::filesystem::create_directories(data_.path() + "/src");
        ASSERT_TRUE(testsupport::WriteFile(data_.path() + "/src/a.txt", "a"));
        RegisterMasterTransferJobKind();
        CoreLockGuard lock;
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.folderKey = FolderKey::Create(std::string(GenerateSyncSecret().GetUnprotected()), 2);
        ASSERT_NE(params.folderKey, nullptr);
        params.folderKey->FormatShortPeerId(core_->GetStateFile().GetPeerId());
        params.scriptLauncher = core_->GetScriptLauncher();
        BaseTransfer::MCInfo info;
        info.jid = 7;
        info.jrid = 42;
        params.mcInfo = &info;
        params.jobType = TransferJob::kMasterJob;
        job_ = TransferJob::Create(params);
        ASSERT_NE(job_, nullptr);
        core_->AddLoadedJob(job_);
    }
    int JobState() {
        CoreLockGuard lock;
        return job_->GetJobState();
    }
    std::string Feed(const std::string& json) {
        const ResourceReply reply = CallResource(kVerbPatch, "/api/v3/transfer", json);
        EXPECT_EQ(reply.status, 200) << json;
        return reply.body;
    }

    TransferJob* job_ = nullptr;
};

TEST_F(RestJobFeedTest, FilesThenCommitAndARefusedStepStopsTheRest) {
    const int waiting = JobState();
    const std::string file = data_.path() + "/src/a.txt";
    // A refused file (its tree path leaves the job's tree): the commit that
    // follows it is not applied.
    const std::string outside = R"({"jrid": 42, "commit": true, "files": {")" + file + R"(": "../out"}})";
    const std::string refused = Feed(outside);
    EXPECT_NE(ResourceJson(refused).GetInt64("error", 0), 0) << refused;
    EXPECT_FALSE(ResourceJson(refused).GetString("message").empty()) << refused;
    EXPECT_EQ(JobState(), waiting);

    EXPECT_EQ(Feed(R"({"jrid": "42", "files": {")" + file + R"(": ""}, "commit": "1"})"), R"({"error":0})");
    EXPECT_NE(JobState(), waiting);
    const std::string late = Feed(R"({"jrid": 42, "files": {")" + file + R"(": ""}})");
    EXPECT_EQ(ResourceJson(late).GetString("message"), "Adding files to committed transfer is not possible") << late;
    EXPECT_EQ(ResourceJson(late).GetInt64("error", 0), int64_t(SE_SM_INVALID_FOLDER_TYPE)) << late;
}

// The real jobs take every preferences object; this kind refuses them, so
// that the reply shows what a refusal carries.
class RefusingPreferencesJob : public jobtest::JobTestKind {
public:
    using JobTestKind::JobTestKind;
    ErrorInfo SetSettings(const BencodedDict&, uint32_t&) override {
        ++settingsCalls;
        return ErrorInfo(SE_INVALID_PARAMETER_VALUE, "bad preference");
    }
    int settingsCalls = 0;
};

TEST_F(RestResourcesTest, RefusedPreferencesAreReportedWithCodeAndText) {
    RefusingPreferencesJob* job = nullptr;
    {
        CoreLockGuard lock;
        job = new RefusingPreferencesJob(jobtest::JobTestContext(), "/jobs/prefs", TransferJob::kMasterJob);
        BaseTransfer::MCInfo info;
        info.jrid = 77;
        ASSERT_TRUE(job->Create(testsupport::TestFolderKey(5, testsupport::CountingPeer(1)), nullptr, {}, true,
                                BencodedDict(), info));
        core_->AddLoadedJob(job);
    }
    struct Case {
        const char* body;
        int calls;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"jrid": 77, "preferences": {"x": 1}})", 1,
         R"({"error":1000000000008,"message":"bad preference"})"},
        // Only an object is handed on.
        {R"({"jrid": 77, "preferences": "x=1"})", 0, R"({"error":0})"},
        {R"({"jrid": 77, "commit": false})", 0, R"({"error":0})"},
    };
    for (const Case& c : cases) {
        job->settingsCalls = 0;
        const ResourceReply reply = CallResource(kVerbPatch, "/api/v3/transfer", c.body);
        EXPECT_EQ(reply.body, c.reply) << c.body;
        EXPECT_EQ(job->settingsCalls, c.calls) << c.body;
        EXPECT_EQ(job->commits, 0) << c.body;
    }
    EXPECT_EQ(CallResource(kVerbPatch, "/api/v3/transfer", R"({"jrid": 77, "commit": "2"})").body, R"({"error":0})");
    EXPECT_EQ(job->commits, 1);
}

}  // namespace rest_resources_test
