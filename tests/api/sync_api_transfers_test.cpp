// APIv1 transfer-job methods against the real core: jobs made from the
// call's description, their paths, scripts, time to live, completion and
// removal, the refusals the jobs give, and the console's waiting entries.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/SyncApi.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyJobs.h"
#include "util/codec/Base64.h"
#include "logging/LogTestLines.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

struct JobCall {
    SyncApi::Error code = -1;
    std::string reply;
};

using JobParams = std::vector<std::pair<std::string, std::string>>;

BencodedDict MakeJobParams(const JobParams& values) {
    BencodedDict params;
    for (const auto& [key, value] : values) params.InsertCString(key.c_str(), value.c_str());
    return params;
}

class SyncApiTransfersTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
    }
    void TearDown() override {
        DropTransfers();
        CoreFoldersFixture::TearDown();
    }

    JobCall CallWith(const std::string& method, const BencodedDict& params) {
        JobCall call;
        CoreLockGuard lock;
        CoTask::EagerTask task =
            SyncApi::Dispatch(method, params, call.reply, call.code, CoUtil::Scheduler::GetDefault());
        EXPECT_TRUE(task.Finished());
        return call;
    }
    JobCall Call(const std::string& method, const JobParams& values = {}) {
        return CallWith(method, MakeJobParams(values));
    }

    static BencodedDict Reply(const JobCall& call) { return BencodedDictFromJson(call.reply); }

    // A new job through add_transfer; its id text.
    std::string AddJob(const JobParams& values = {}) {
        const JobCall call = Call("add_transfer", values);
        EXPECT_EQ(call.code, SyncApi::kOk);
        const BencodedDict reply = Reply(call);
        EXPECT_EQ(reply.GetInt64("error", -1), 0) << call.reply;
        return std::to_string(reply.GetInt64("id", 0));
    }
    TransferJob* JobById(const std::string& id) {
        CoreLockGuard lock;
        for (BaseTransfer* job : core_->GetJobs())
            if (std::to_string(static_cast<int64_t>(job->GetKey())) == id) return dynamic_cast<TransferJob*>(job);
        return nullptr;
    }
    size_t JobCount() {
        return Locked([&] { return core_->GetJobs().size(); });
    }

    testsupport::TempDir data_{"api_transfers_data_"};
};

TEST_F(SyncApiTransfersTest, AddTransferWithoutParametersMakesAMasterJobWithANewSecret) {
    EXPECT_EQ(Call("get_transfers").reply, "[]");
    const std::string first = AddJob();
    const std::string second = AddJob();
    ASSERT_NE(first, second);
    TransferJob* a = JobById(first);
    TransferJob* b = JobById(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    CoreLockGuard lock;
    EXPECT_EQ(a->GetJobKind(), TransferJob::kMasterJob);
    ASSERT_TRUE(a->GetFolderKey() && a->GetFolderKey()->secret);
    EXPECT_TRUE(a->GetFolderKey()->secret->IsReadWrite());
    // Each call generates its own secret.
    EXPECT_NE(a->GetFolderKey()->secret->GetShareID(), b->GetFolderKey()->secret->GetShareID());
    // Jobs of the local API do not ask for the console's tokens.
    EXPECT_EQ(a->GetSettings()->Get<int>(tsid::net_tls_require_mc_tokens), 0);
}

TEST_F(SyncApiTransfersTest, GetTransfersListsEveryJobInListOrder) {
    const std::string first = AddJob();
    const std::string second = AddJob();
    const BencEntity list = BencJson::FromJson(Call("get_transfers").reply);
    ASSERT_EQ(list.GetType(), BENC_LIST);
    const auto& jobs = static_cast<const BencodedList&>(list);
    ASSERT_EQ(jobs.GetCount(), 2u);
    std::vector<std::string> listed;
    std::vector<std::string> expected;
    {
        CoreLockGuard lock;
        for (BaseTransfer* job : core_->GetJobs())
            expected.push_back(std::to_string(static_cast<int64_t>(job->GetKey())));
    }
    for (size_t i = 0; i < jobs.GetCount(); ++i) {
        ASSERT_NE(jobs.GetDict(i), nullptr);
        listed.push_back(std::to_string(jobs.GetDict(i)->GetInt64("id", 0)));
        EXPECT_EQ(jobs.GetDict(i)->GetStringCopy("job_type"), "master");
    }
    EXPECT_EQ(listed, expected);
}

TEST_F(SyncApiTransfersTest, InvalidTypeIsRefusedAndLoggedWithoutAJob) {
    CreateDebugOptions();
    const uint32_t savedMask = GetDebugOptions()->GetLogMask();
    GetDebugOptions()->logMask.store(LOG_API);
    for (const char* type : {"7", "-1", "4"}) {
        SCOPED_TRACE(type);
        TakeNewLogTexts();
        const JobCall call = Call("add_transfer", {{"type", type}});
        EXPECT_EQ(call.code, SyncApi::kInvalidParameter);
        EXPECT_EQ(JobCount(), 0u);
        bool logged = false;
        for (const std::string& line : TakeNewLogTexts())
            logged |= line.find(std::string("APIv1: got invalid transfer type ") + type) != std::string::npos;
        EXPECT_TRUE(logged);
    }
    GetDebugOptions()->logMask.store(savedMask);
    // A text that is no folder secret makes no key, and so no job.
    EXPECT_EQ(Call("add_transfer", {{"secret", "not a secret"}}).code, SyncApi::kInvalidParameter);
    EXPECT_EQ(JobCount(), 0u);
}

TEST_F(SyncApiTransfersTest, ReadOnlySecretMakesASlaveThatIgnoresFilesAndStillCommits) {
    const Secrets::String readOnly = CreateSyncSecret(GenerateSyncSecret())->GetReadOnlySecret();
    const std::string dir = data_.path() + "/incoming";
    std::filesystem::create_directories(dir);
    CreateDebugOptions();
    const uint32_t savedMask = GetDebugOptions()->GetLogMask();
    GetDebugOptions()->logMask.store(0xFFFFFFFFu);
    TakeNewLogTexts();
    BencodedDict params = MakeJobParams({{"secret", std::string(readOnly.View())}, {"dir", dir}, {"commit", "1"}});
    // A cloud path without credentials would be refused: a slave never reads it.
    params.InsertDict("files").InsertCString("cloud:/s3/no-such-bucket/file", "");
    const JobCall call = CallWith("add_transfer", params);
    const std::vector<std::string> lines = TakeNewLogTexts();
    GetDebugOptions()->logMask.store(savedMask);
    ASSERT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(Reply(call).GetInt64("error", -1), 0) << call.reply;
    TransferJob* job = JobById(std::to_string(Reply(call).GetInt64("id", 0)));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(Locked([&] { return job->GetJobKind(); }), TransferJob::kSlaveJob);
    bool committed = false;
    for (const std::string& line : lines)
        committed |= line.find("a receiving job does not commit") != std::string::npos;
    EXPECT_TRUE(committed);
}

TEST_F(SyncApiTransfersTest, RejectedFilesGiveTheirErrorAndTheNewJobGoesAgain) {
    BencodedDict params;
    params.InsertDict("files").InsertCString("cloud:/s3/api-no-credentials-bucket/data", "");
    const JobCall call = CallWith("add_transfer", params);
    ASSERT_EQ(call.code, SyncApi::kOk);
    const BencodedDict reply = Reply(call);
    EXPECT_EQ(reply.GetInt64("error", 0), SE_MISSING_REQUIRED_PARAMETER) << call.reply;
    const std::string expected = "Missing credentials for path cloud:/s3/api-no-credentials-bucket/data";
    EXPECT_NE(reply.GetStringCopy("message").find(expected), std::string::npos)
        << call.reply;
    EXPECT_EQ(reply.Get("id"), nullptr);
    EXPECT_EQ(JobCount(), 0u);
}

TEST_F(SyncApiTransfersTest, FilesOfASendingJobBecomeItsPaths) {
    const std::string file = data_.path() + "/sent.txt";
    { std::ofstream(file) << "sent"; }
    BencodedDict params;
    params.InsertDict("files").InsertCString(file.c_str(), "out/sent.txt");
    const JobCall call = CallWith("add_transfer", params);
    ASSERT_EQ(call.code, SyncApi::kOk);
    ASSERT_EQ(Reply(call).GetInt64("error", -1), 0) << call.reply;
    const BencEntity list = BencJson::FromJson(Call("get_transfers").reply);
    ASSERT_EQ(list.GetType(), BENC_LIST);
    const BencodedDict* job = static_cast<const BencodedList&>(list).GetDict(0);
    ASSERT_NE(job, nullptr);
    const BencEntity* pathsValue = job->Get("paths");
    ASSERT_TRUE(pathsValue != nullptr && pathsValue->GetType() == BENC_LIST) << BencToJson(*job);
    const auto* paths = static_cast<const BencodedList*>(pathsValue);
    ASSERT_EQ(paths->GetCount(), 1u);
    ASSERT_NE(paths->GetDict(0), nullptr);
    EXPECT_EQ(paths->GetDict(0)->GetStringCopy("tree_path"), "out/sent.txt");
}

TEST_F(SyncApiTransfersTest, ClusterInfoOverrideOnlyForANonEmptyObject) {
    for (const char* text : {"{}", "not json", "[1]"}) {
        SCOPED_TRACE(text);
        const std::string id = AddJob({{"cluster_info", text}});
        ASSERT_NE(JobById(id), nullptr);
    }
    EXPECT_EQ(JobCount(), 3u);
}

TEST_F(SyncApiTransfersTest, TimeToLiveIsAnUnsignedNumberFromTheLastTick) {
    const std::string id = AddJob();
    struct Case {
        const char* ttl;
        SyncApi::Error code;
        int64_t offset;  // from the core's wall clock; -1: expiration 0
    };
    const Case cases[] = {
        {"0x10", SyncApi::kOk, 16}, {"16", SyncApi::kOk, 16},    {"020", SyncApi::kOk, 16},
        {"0", SyncApi::kOk, -1},    {"abc", SyncApi::kInvalidParameter, 0}, {"-1", SyncApi::kInvalidParameter, 0},
        {"16x", SyncApi::kInvalidParameter, 0}, {"", SyncApi::kInvalidParameter, 0},
        {"99999999999999999999", SyncApi::kInvalidParameter, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ttl);
        TransferJob* job = JobById(id);
        ASSERT_NE(job, nullptr);
        Locked([&] {
            job->SetExpiration(5);
            return 0;
        });
        const int64_t before = Locked([&] { return job->GetExpiration(); });
        const JobCall call = Call("set_transfer_ttl", {{"id", id}, {"ttl", c.ttl}});
        EXPECT_EQ(call.code, c.code);
        const int64_t now = Locked([&] { return job->GetExpiration(); });
        if (c.code != SyncApi::kOk) {
            EXPECT_EQ(now, before);  // nothing changed
            continue;
        }
        const int64_t expected = c.offset < 0 ? 0 : CoreWallNow.load() + c.offset;
        // The tick may move the clock between the call and the check.
        EXPECT_LE(std::abs(now - expected), c.offset < 0 ? 0 : 1);
        EXPECT_EQ(Reply(call).GetInt64("expiration", -7), now) << call.reply;
        EXPECT_EQ(Reply(call).Get("error"), nullptr);
    }
    EXPECT_EQ(Call("set_transfer_ttl", {{"id", id}}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("set_transfer_ttl", {{"id", "424242"}, {"ttl", "1"}}).code, SyncApi::kInvalidParameter);
}

TEST_F(SyncApiTransfersTest, CommandAndCompletionReplyTheJobsRefusal) {
    const std::string id = AddJob();
    // A master job without paths refuses the commit; the script is set first.
    JobCall call = Call("set_transfer_command", {{"id", id}, {"command", "echo done"}, {"commit", "1"}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    BencodedDict reply = Reply(call);
    EXPECT_EQ(reply.GetInt64("error", 0), SE_OPERATION_DENIED) << call.reply;
    EXPECT_NE(reply.GetStringCopy("message").find("paths is empty"), std::string::npos) << call.reply;
    TransferJob* job = JobById(id);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(Locked([&] { return TransferJob::GetCommandForThisOS(job->GetCommands(), JobCommands::kPost).script; }),
              "echo done");
    // Without the commit nothing is refused; an empty text sets nothing.
    call = Call("set_transfer_command", {{"id", id}, {"command", ""}, {"complete_command", "echo complete"}});
    EXPECT_EQ(call.reply, "{\"error\":0}");
    EXPECT_EQ(Locked([&] { return TransferJob::GetCommandForThisOS(job->GetCommands(), JobCommands::kPost).script; }),
              "echo done");

    // Not seeding and in no cluster: the job cannot complete.
    call = Call("set_transfer_completed", {{"id", id}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    reply = Reply(call);
    EXPECT_EQ(reply.GetInt64("error", 0), SE_OPERATION_DENIED) << call.reply;
    EXPECT_NE(reply.GetStringCopy("message").find("Can't complete transfer in state WAITING_COMMIT"), std::string::npos)
        << call.reply;

    struct Case {
        const char* method;
        JobParams params;
        SyncApi::Error code;
    };
    const Case cases[] = {
        {"set_transfer_command", {{"id", id}}, SyncApi::kMissingParameter},
        {"set_transfer_command", {{"command", "x"}, {"secret", "y"}}, SyncApi::kMissingParameter},
        {"set_transfer_command", {{"id", "424242"}, {"command", "x"}}, SyncApi::kInvalidParameter},
        {"set_transfer_completed", {}, SyncApi::kMissingParameter},
        {"set_transfer_completed", {{"id", "424242"}}, SyncApi::kInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(Call(c.method, c.params).code, c.code);
    }
}

TEST_F(SyncApiTransfersTest, PathsOnlyForSendingJobs) {
    const std::string master = AddJob();
    const Secrets::String readOnly = CreateSyncSecret(GenerateSyncSecret())->GetReadOnlySecret();
    const std::string dir = data_.path() + "/slave";
    std::filesystem::create_directories(dir);
    const std::string slave = AddJob({{"secret", std::string(readOnly.View())}, {"dir", dir}});
    const std::string file = data_.path() + "/report.txt";
    { std::ofstream(file) << "report"; }

    EXPECT_EQ(Call("add_transfer_path", {{"id", master}, {"path", file}, {"tree_path", "report.txt"}}).reply,
              "{\"error\":0}");
    // The job's own refusal: a tree path that leaves the job.
    EXPECT_EQ(Call("add_transfer_path", {{"id", master}, {"path", file}, {"tree_path", "../escape"}}).reply,
              "{\"error\":1}");
    EXPECT_EQ(Call("add_transfer_path", {{"id", slave}, {"path", file}, {"tree_path", "r"}}).code,
              SyncApi::kInvalidParameter);
    EXPECT_EQ(Call("add_transfer_path", {{"id", master}, {"path", file}}).code, SyncApi::kMissingParameter);
}

TEST_F(SyncApiTransfersTest, RemoveTransferNeedsTheIdKeyAndAJob) {
    const std::string id = AddJob();
    EXPECT_EQ(Call("remove_transfer").code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("remove_transfer", {{"id", "424242"}}).code, SyncApi::kInvalidParameter);
    EXPECT_EQ(Call("remove_transfer", {{"id", id}}).reply, "{\"error\":0}");
    EXPECT_EQ(JobById(id), nullptr);
    EXPECT_EQ(Call("get_transfers").reply, "[]");
}

TEST_F(SyncApiTransfersTest, FolderOrJobMethodsAnswerWhatTheSelectorFinds) {
    const std::string id = AddJob();
    JobCall call = Call("get_base_transfer_info", {{"id", id}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(std::to_string(Reply(call).GetInt64("id", 0)), id);

    call = Call("get_transfer_scans", {{"id", id}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    const BencodedDict scans = Reply(call);
    TransferJob* job = JobById(id);
    const bool hasController = Locked([&] { return job->GetFilesController() != nullptr; });
    EXPECT_EQ(scans.GetInt64("error", -1), hasController ? 0 : SE_INVALID_PARAMETER_VALUE) << call.reply;
    EXPECT_EQ(scans.Get("scans") != nullptr, hasController) << call.reply;

    call = Call("get_transfer_activities", {{"id", id}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(BencJson::FromJson(call.reply).GetType(), BENC_DICT) << call.reply;

    for (const char* method : {"get_base_transfer_info", "get_transfer_scans", "get_transfer_activities"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(Call(method).code, SyncApi::kMissingParameter);
        EXPECT_EQ(Call(method, {{"id", "424242"}}).code, SyncApi::kInvalidParameter);
    }
}

TEST_F(SyncApiTransfersTest, PostponedEntriesWithoutAConsole) {
    EXPECT_EQ(Call("get_postponed_jobs").reply, "[]");
    const JobCall call = Call("set_postponed_job_path", {{"path", data_.path()}, {"share_id", "AAAAAAAA"}});
    EXPECT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(call.reply, "{\"error\":1000000000009,\"message\":\"Job entry not found\"}");
    EXPECT_EQ(Call("set_postponed_job_path", {{"path", data_.path()}, {"share_id", "!!"}}).reply, call.reply);
    EXPECT_EQ(Call("set_postponed_job_path", {{"path", ""}, {"share_id", "AAAAAAAA"}}).code,
              SyncApi::kMissingParameter);
    EXPECT_EQ(Call("set_postponed_job_path", {{"path", data_.path()}}).code, SyncApi::kMissingParameter);
}

// A core with the real management client, whose console is never reached:
// its job entries that wait for the user's path.
class SyncApiPostponedJobsTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ManagementClient::Install();
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        // Nothing listens there: the client stays unconnected.
        config->management->host = "127.0.0.1:9";
        StartCore(config);
        client_ = Locked([&] { return dynamic_cast<ManagedClient*>(core_->GetConsoleClient()); });
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        DropTransfers();
        CoreFoldersFixture::TearDown();
        ManagementClient::Uninstall();
    }
    // A receiving job of the console that waits for a path; its share id text.
    std::string AddPending(const std::string& id, const std::string& name) {
        const Secrets::String readOnly = CreateSyncSecret(GenerateSyncSecret())->GetReadOnlySecret();
        std::shared_ptr<FolderKey> key = FolderKey::Create(Secrets::String(readOnly), 2);
        BencodedDict job;
        job.InsertStringChecked("type", "transfer");
        job.InsertStringChecked("id", id);
        job.InsertStringChecked("name", name);
        job.InsertStringChecked("path", "%USERDEFINED%");
        job.InsertInt64("jid", 7);
        job.InsertInt64("jrid", 9);
        CoreLockGuard lock;
        auto entry = std::make_shared<PolicyJobEntry>("transfer", job, key);
        entry->MarkPending();
        const ByteVector shareId = key->secret->GetShareID();
        client_->GetJobs().pendingJobs.emplace_back(shareId, entry);
        return Base32Encode(shareId);
    }
    JobCall Call(const std::string& method, const JobParams& values = {}) {
        JobCall call;
        const BencodedDict params = MakeJobParams(values);
        CoreLockGuard lock;
        CoTask::EagerTask task =
            SyncApi::Dispatch(method, params, call.reply, call.code, CoUtil::Scheduler::GetDefault());
        EXPECT_TRUE(task.Finished());
        return call;
    }
    size_t JobCount() {
        return Locked([&] { return core_->GetJobs().size(); });
    }

    ManagedClient* client_ = nullptr;
    testsupport::TempDir data_{"api_postponed_data_"};
};

TEST_F(SyncApiPostponedJobsTest, ChosenPathMakesTheWaitingJob) {
    const std::string shareId = AddPending("api-pp-1", "Docs");
    const BencEntity listed = BencJson::FromJson(Call("get_postponed_jobs").reply);
    ASSERT_EQ(listed.GetType(), BENC_LIST);
    const auto& entries = static_cast<const BencodedList&>(listed);
    ASSERT_EQ(entries.GetCount(), 1u);
    const BencodedDict* entry = entries.GetDict(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetStringCopy("share_id"), shareId);
    EXPECT_EQ(entry->GetInt64("jid", 0), 7);
    EXPECT_EQ(entry->GetInt64("jrid", 0), 9);
    EXPECT_EQ(entry->GetStringCopy("name"), "Docs");
    EXPECT_EQ(entry->GetStringCopy("path"), "%USERDEFINED%");
    EXPECT_EQ(entry->GetStringCopy("origin_path"), "%USERDEFINED%");
    EXPECT_EQ(entry->GetInt64("error", -1), 0);

    const std::string dir = data_.path() + "/docs";
    std::filesystem::create_directories(dir);
    const JobCall call = Call("set_postponed_job_path", {{"path", dir}, {"share_id", shareId}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(call.reply, "{}");
    EXPECT_EQ(JobCount(), 1u);
    EXPECT_EQ(Call("get_postponed_jobs").reply, "[]");
}

TEST_F(SyncApiPostponedJobsTest, ARefusedPathIsTheReply) {
    const std::string shareId = AddPending("api-pp-2", "Bad");
    const JobCall call = Call("set_postponed_job_path", {{"path", "cloud:/nope"}, {"share_id", shareId}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    const BencodedDict reply = BencodedDictFromJson(call.reply);
    EXPECT_NE(reply.GetInt64("error", 0), 0) << call.reply;
    EXPECT_FALSE(reply.GetStringCopy("message").empty()) << call.reply;
    EXPECT_EQ(JobCount(), 0u);
}

}  // namespace
