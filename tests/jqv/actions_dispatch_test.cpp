// The console's action dispatch on a real core: the reply envelope, requests
// that get no answer, job replies and their cancellation, a token already in
// use, "addFiles", the shared-lock registration and the cloud error text.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ActionsFixture.h"
#include "errors/ErrorInfo.h"
#include "jqv/actions/ListingTask.h"
#include "logging/LogTestLines.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"

namespace actions_dispatch_test {

using actionstest::ActionsFixture;

// A long action whose pool work follows a script: progress replies, an
// optional wait for the test's gate, then one more progress reply and its
// final texts.
class ScriptedJob final : public MCActionsHandler::BaseMCActionJob {
public:
    struct Script {
        std::vector<std::pair<std::string, SYNC_ERROR>> progress;
        std::shared_ptr<std::atomic<bool>> gate;
        std::string info;
        std::string error;
    };
    ScriptedJob(const std::shared_ptr<MCActionsHandler>& handler, const std::string& token, Script script)
        : BaseMCActionJob(handler, token), script_(std::move(script)) {}

    bool Perform() override {
        result_.InsertInt64("step", 1);
        // A result key never replaces an envelope key.
        result_.InsertStringChecked("token", "from-result");
        for (const auto& [text, code] : script_.progress) SendReply(text, code);
        if (script_.gate) {
            testsupport::WaitUntil([&] { return script_.gate->load(); });
            SendReply("after the gate");
        }
        info_ = script_.info;
        error_ = script_.error;
        return true;
    }

private:
    Script script_;
};

class ActionsDispatchTest : public ActionsFixture {
protected:
    void StartJob(const std::string& token, ScriptedJob::Script script) {
        Locked([&] {
            return handler_->QueueOnActionPool(std::make_unique<ScriptedJob>(handler_, token, std::move(script)));
        });
    }
};

TEST_F(ActionsDispatchTest, ReplyEnvelopeTable) {
    BencodedDict result;
    result.InsertStringChecked("m", "other");
    result.InsertStringChecked("token", "other");
    result.InsertInt64("count", 3);
    struct Case {
        std::string text;
        SYNC_ERROR code;
        bool final;
        bool withResult;
        std::string expected;
    };
    const Case cases[] = {
        {"", 0, true, false, R"({"m":"action","token":"t"})"},
        {"", SE_INVALID_PARAMETER, true, false, R"({"m":"action","token":"t"})"},
        {"bad", SE_UNKNOWN_ERROR, true, false, R"({"error":"bad","m":"action","token":"t"})"},
        {"bad", SE_INVALID_PARAMETER, true, false,
         R"({"error":"bad","error_code":"SE_INVALID_PARAMETER","m":"action","token":"t"})"},
        {"half", 0, false, false, R"({"complete":false,"info":"half","m":"action","token":"t"})"},
        {"bad", SE_OBJECT_NOT_FOUND, false, true,
         R"({"complete":false,"count":3,"error":"bad","error_code":"SE_OBJECT_NOT_FOUND","m":"action","token":"t"})"},
        {"done", 0, true, true, R"({"count":3,"info":"done","m":"action","token":"t"})"},
    };
    for (const Case& c : cases) {
        const size_t before = Sent().size();
        Locked([&] {
            handler_->SendActionReply("t", c.text, "action", c.withResult ? result : BencodedDict(), c.code, c.final);
            return true;
        });
        ASSERT_EQ(Sent().size(), before + 1);
        EXPECT_EQ(Sent().back(), c.expected) << c.text << " " << c.code;
    }
    EXPECT_EQ(Locked([&] { return handler_->ActionCount(); }), 29u);
}

TEST_F(ActionsDispatchTest, RequestsThatGetNoAnswerAndMalformedOnes) {
    Act(R"({"m":"action","action":"noSuch","token":"a"})");
    Act(R"({"m":"action","action":"addFiles"})");
    Act(R"({"m":"other","action":"addFiles","token":"b"})");
    Act(R"({"m":"action","action":"addFiles","token":7})");
    EXPECT_TRUE(Sent().empty());

    // Wrong kinds of values are answered, and the handler goes on.
    Act(R"({"m":"action","action":["x"],"token":"c"})");
    Act(R"({"m":"action","action":"addFiles","token":"d","jrid":"12"})");
    Act(R"({"m":"action","action":"get_fs_entries_list","token":"e","path":5})");
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R"({"error":"Invalid action request: \"action\" is not a text","m":"action","token":"c"})");
    EXPECT_EQ(sent[1], R"({"error":"Invalid parameter: \"jrid\" is not a number","m":"action","token":"d"})");
    EXPECT_EQ(sent[2], R"({"error":"Invalid parameter: \"path\" is not a text","m":"action","token":"e"})");
}

TEST_F(ActionsDispatchTest, UnknownActionIsLoggedByName) {
    TakeNewLogTexts();
    Act(R"({"m":"action","action":"noSuch","token":"a"})");
    bool found = false;
    for (const std::string& line : TakeNewLogTexts())
        found |= line.find("MCActionsHandler[") != std::string::npos &&
                 line.find("Got unexpected action request: noSuch") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ActionsDispatchTest, JobSendsProgressThenOneFinalReplyAndLeavesTheRegistry) {
    StartJob("j", {{{"first", 0}, {"warn", SE_INVALID_PARAMETER}}, nullptr, "", "it failed"});
    EXPECT_EQ(WaitSent(0), R"({"complete":false,"info":"first","m":"action","step":1,"token":"j"})");
    EXPECT_EQ(WaitSent(1),
              R"({"complete":false,"error":"warn","error_code":"SE_INVALID_PARAMETER","m":"action","step":1,"token":"j"})");
    EXPECT_EQ(WaitSent(2), R"({"error":"it failed","m":"action","step":1,"token":"j"})");
    EXPECT_TRUE(WaitUnregistered("j"));
    EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(ActionsDispatchTest, CancelledJobSendsNothingMoreAndLeavesTheRegistry) {
    EXPECT_EQ(Cancel("zz"), R"({"error":"Not Found","m":"action_cancel","token":"zz"})");
    auto gate = std::make_shared<std::atomic<bool>>(false);
    StartJob("g", {{{"started", 0}}, gate, "done", ""});
    ASSERT_FALSE(WaitSent(0).empty());
    EXPECT_EQ(Cancel("g"), R"({"m":"action_cancel","token":"g"})");
    // Still registered until it completes: found again.
    EXPECT_EQ(Cancel("g"), R"({"m":"action_cancel","token":"g"})");
    gate->store(true);
    EXPECT_TRUE(WaitUnregistered("g"));
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Cancel("g"), R"({"error":"Not Found","m":"action_cancel","token":"g"})");
}

TEST_F(ActionsDispatchTest, CancelledListingSendsNothingAndParksNothing) {
    const std::string dir = storage_.path() + "/many";
    for (int i = 0; i < 25; ++i) std::filesystem::create_directories(dir + "/d" + std::to_string(i));
    // The one action thread is busy: the listing waits behind the gate.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    StartJob("busy", {{{"started", 0}}, gate, "done", ""});
    ASSERT_FALSE(WaitSent(0).empty());
    Act(R"({"m":"action","action":"get_fs_entries_list","token":"c1","maxEntries":10,)"
        R"("continuationToken":"CANCELLED1","path":")" + dir + "\"}");
    EXPECT_EQ(Cancel("c1"), R"({"m":"action_cancel","token":"c1"})");
    gate->store(true);
    EXPECT_TRUE(WaitUnregistered("c1"));
    EXPECT_TRUE(WaitUnregistered("busy"));
    for (const std::string& reply : Sent()) EXPECT_EQ(reply.find("\"c1\""), std::string::npos) << reply;
    for (const std::string& token : ContinuationCache::Get().Tokens()) EXPECT_NE(token, "CANCELLED1");
}

TEST_F(ActionsDispatchTest, TokenOfARunningJobIsRefused) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    StartJob("dup", {{{"started", 0}}, gate, "done", ""});
    ASSERT_FALSE(WaitSent(0).empty());
    Act(R"({"m":"action","action":"addFiles","token":"dup","jrid":1})");
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[1], R"({"error":"Duplicate token","m":"action","token":"dup"})");
    EXPECT_TRUE(Locked([&] { return handler_->IsRegistered("dup"); }));
    gate->store(true);
    EXPECT_EQ(WaitSent(3), R"({"info":"done","m":"action","step":1,"token":"dup"})");
}

TEST_F(ActionsDispatchTest, AddFilesTexts) {
    const std::string path = storage_.path() + "/job";
    std::filesystem::create_directories(path);
    BaseTransfer::MCInfo info;
    info.jid = 9;
    info.jrid = 9;
    JobCreationParams params;
    params.runContext = core_->GetRunContext();
    params.jobType = TransferJob::kSlaveJob;
    params.folderKey = FolderKey::Create(std::string(GenerateSyncSecret().GetUnprotected()), 1);
    params.path = path;
    params.mcInfo = &info;
    ASSERT_TRUE(Locked([&] {
        TransferJob* job = TransferJob::Create(params);
        if (job == nullptr) return false;
        job->SetMCInfo(info);
        core_->AddLoadedJob(job);
        return true;
    }));

    const std::string folderPath = storage_.path() + "/folder";
    std::filesystem::create_directories(folderPath);
    AddTransferParams folder;
    folder.path = folderPath;
    folder.secret = GenerateSyncSecret();
    folder.name = "F1";
    folder.force = true;
    ErrorInfo added;
    ASSERT_NE(Locked([&] { return core_->AddTransfer(folder, added, nullptr, nullptr); }), nullptr) << added.message;

    const std::pair<std::string, std::string> cases[] = {
        {R"("jrid":77,"files":{})", "Can't find a transfer with provided job run id"},
        {R"("jrid":0,"files":{})", "Can't add files to this transfer type"},
        {R"("jrid":9,"files":["a"])", "Files list is empty"},
        {R"("jrid":9)", "Files list is empty"},
    };
    for (const auto& [members, text] : cases) {
        const size_t before = Sent().size();
        Act(R"({"m":"action","action":"addFiles","token":"f",)" + members + "}");
        ASSERT_EQ(Sent().size(), before + 1) << members;
        EXPECT_EQ(Sent().back(), R"({"error":")" + text + R"(","m":"action","token":"f"})") << members;
    }
}

TEST_F(ActionsDispatchTest, RealtimeAndElectionRequestsGoToTheClientWithoutReply) {
    Act(R"({"m":"action","action":"sendRealtimeStats","token":"r","source":"s1","interval":1,"duration":5})");
    Act(R"({"m":"action","action":"sendConnectivity","token":"r2","source":"s1"})");
    Act(R"({"m":"action","action":"electedClusterLeader","token":"e","prev":{"peers":[]}})");
    EXPECT_TRUE(Sent().empty());
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(realtime_.size(), 2u);
    EXPECT_EQ(realtime_[0], std::make_pair(MCActionsHandler::RealtimeKind::kStats, std::string("s1")));
    EXPECT_EQ(realtime_[1], std::make_pair(MCActionsHandler::RealtimeKind::kConnectivity, std::string("s1")));
    EXPECT_EQ(elected_, std::vector<std::string>{"e"});
}

TEST_F(ActionsDispatchTest, SharedLockActionsAnswerAnErrorUntilTheirHandlersAreRegistered) {
    Act(R"({"m":"action","action":"getSharedLocksList","token":"l1"})");
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], R"({"error":"Shared locks are not available on this agent","m":"action","token":"l1"})");

    std::vector<std::string> called;
    MCActionsHandler::RegisterSharedLockActions(
        [&](MCActionsHandler&, const std::string& token, const BencodedDict&) {
            called.push_back("list " + token);
            return true;
        },
        [&](MCActionsHandler&, const std::string& token, const BencodedDict&) {
            called.push_back("revoke " + token);
            return true;
        });
    Act(R"({"m":"action","action":"getSharedLocksList","token":"l2"})");
    Act(R"({"m":"action","action":"forceRevokeSharedLocks","token":"l3"})");
    MCActionsHandler::RegisterSharedLockActions({}, {});
    EXPECT_EQ(called, (std::vector<std::string>{"list l2", "revoke l3"}));
    Act(R"({"m":"action","action":"forceRevokeSharedLocks","token":"l4"})");
    EXPECT_EQ(Sent().size(), 2u);
}

TEST(CloudResponseErrorTextTable, MessageStatusAndCode) {
    struct Case {
        std::string message;
        SYNC_ERROR code;
        int32_t status;
        std::string provider;
        std::string expected;
    };
    const Case cases[] = {
        {"M", 0, 403, "P", "M (P, HTTP Code 403)"},
        {"", 0, 404, "P", "Not Found (404)"},
        {"M", 0, 500, "", "M (, HTTP Code 500)"},
        {"M", 0, 0, "", "M"},
        {"", SE_OBJECT_NOT_FOUND, 0, "", SyncErrorMessage(SE_OBJECT_NOT_FOUND) + " (SE_OBJECT_NOT_FOUND)"},
    };
    for (const Case& c : cases) {
        ErrorInfo error;
        error.message = c.message;
        error.code = c.code;
        error.http_status = c.status;
        EXPECT_EQ(CloudResponseErrorText(error, c.provider), c.expected) << c.message << " " << c.status;
    }
}

}  // namespace actions_dispatch_test
