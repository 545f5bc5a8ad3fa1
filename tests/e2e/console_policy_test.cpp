// The console's policy applied by the agent as a process: a "sync" job
// becomes a folder kept in sync.dat without its secret, a second job on the
// same path is refused, a job that keeps failing is reported once a minute,
// a malformed job list touches nothing, and an invalid secret fails its job
// alone.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

class ConsolePolicyTest : public ConsolePolicyAgentTest {
protected:
    // The paths of the folder records in sync.dat (read after a clean stop
    // with the agent's own tool; the stored policy names paths too).
    std::vector<std::string> StoredFolderPaths() const {
        testsupport::AgentProcess tool(QUORBEL_AGENT_BINARY, agent_->Home(),
                                       {"--benc2js", agent_->Storage() + "/sync.dat"});
        tool.WaitExit(kStepDeadline);
        std::vector<std::string> paths;
        const std::optional<testsupport::JsonValue> state = testsupport::ParseJson(tool.Output());
        const testsupport::JsonValue* folders = state ? state->Find("folders") : nullptr;
        if (folders == nullptr) return paths;
        for (const testsupport::JsonValue& folder : folders->items) paths.push_back(folder.String("path"));
        return paths;
    }
    bool Stored(const std::string& path) const {
        const std::vector<std::string> paths = StoredFolderPaths();
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
};

TEST_F(ConsolePolicyTest, SyncJobBecomesAFolderWithoutPlainSecretsOnDisk) {
    const std::string secret = NewSecret();
    const std::string token = "KEY-TOKEN-VALUE-4242-never-logged";
    const std::string path = Dir("F1");
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(
        2, {SyncJob(1, secret, path, "F1",
                    ",\"key_tokens\":[{\"v\":" + JsonString(token) + ",\"from\":0,\"to\":4000000000}]")}));
    ASSERT_TRUE(WaitApplied(2));
    EXPECT_EQ(StatusOf(2), 2) << Context();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    ASSERT_TRUE(StopAgent());

    const std::string saved = SavedState();
    EXPECT_TRUE(Stored(path)) << "sync.dat does not hold the folder";
    EXPECT_EQ(saved.find(secret), std::string::npos) << "sync.dat holds the plain secret";
    EXPECT_EQ(saved.find(token), std::string::npos) << "sync.dat holds the plain key token";
    const std::string log = agent_->Log();
    EXPECT_EQ(log.find(secret), std::string::npos) << "sync.log holds the secret";
    EXPECT_EQ(log.find(token), std::string::npos) << "sync.log holds the key token";
}

// A kill after a save wrote its complete ".new" copy but before the renames:
// the next start loads the copy, writes it back, and the console's policies
// still apply.
TEST_F(ConsolePolicyTest, AStateLeftInItsNewCopyIsWrittenBackAndPoliciesStillApply) {
    const std::string secret = NewSecret();
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(2, {SyncJob(1, secret, Dir("F1"), "F1")}));
    ASSERT_TRUE(WaitApplied(2));
    ASSERT_TRUE(StopAgent());
    const std::string state = agent_->Storage() + "/sync.dat";
    std::filesystem::copy_file(state, state + ".new");

    const size_t from = FrameCount();
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitHello(from).has_value()) << Context();
    console_->Send(FoldersPolicy(3, {SyncJob(1, secret, Dir("F1"), "F1"), SyncJob(2, NewSecret(), Dir("F2"), "F2")}));
    ASSERT_TRUE(WaitApplied(3)) << Context();
    EXPECT_TRUE(std::filesystem::is_directory(Dir("F2")));
    // The policy's own save may be between its copy and its renames.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists(state + ".new"); }));
    ASSERT_TRUE(StopAgent());
    EXPECT_TRUE(Stored(Dir("F1")));
    EXPECT_TRUE(Stored(Dir("F2")));
}

TEST_F(ConsolePolicyTest, SecondJobOnTheSamePathIsADuplicate) {
    const std::string path = Dir("F1");
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(2, {SyncJob(1, NewSecret(), path, "F1"), SyncJob(2, NewSecret(), path, "F2")}));
    ASSERT_TRUE(WaitApplied(2));
    EXPECT_EQ(StatusOf(2) & 1, 1) << "the duplicate did not fail";
    EXPECT_TRUE(WaitLog("Conflicting job: F1")) << "the entry's error does not name F1";
    const std::string log = Log();
    EXPECT_NE(log.find("SE_SM_DUPLICATE_FOLDER"), std::string::npos) << Context();
}

TEST_F(ConsolePolicyTest, FailingJobIsReportedOncePerMinuteDespiteReapplications) {
    const std::string file = Dir("regular-file");
    ASSERT_TRUE(testsupport::WriteFile(file, "not a folder"));
    const std::string job = SyncJob(1, NewSecret(), file, "F1");
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    for (int64_t id = 2; id <= 4; ++id) {
        console_->Send(FoldersPolicy(id, {job}));
        ASSERT_TRUE(WaitApplied(id));
        EXPECT_EQ(StatusOf(id) & 1, 1);
    }
    // The history event and this line go together, once a minute per job
    // and error.
    EXPECT_EQ(Count(Log(), "can't add folder"), 1u) << Context();
    EXPECT_EQ(testsupport::ReadFile(file), "not a folder");
}

TEST_F(ConsolePolicyTest, ItemsThatAreNoListTouchNothing) {
    const std::string secret = NewSecret();
    const std::string path = Dir("F1");
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(2, {SyncJob(1, secret, path, "F1")}));
    ASSERT_TRUE(WaitApplied(2));
    ASSERT_EQ(StatusOf(2), 2) << Context();
    ASSERT_TRUE(testsupport::WriteFile(path + "/kept.txt", "contents"));

    console_->Send(TestConsole::Policy(3, "\"folders\":{\"items\":\"x\",\"extra_folders\":\"remove_from_disk\"}"));
    ASSERT_TRUE(WaitApplied(3));
    EXPECT_EQ(StatusOf(3) & 1, 1) << "\"success\" is not false";
    EXPECT_EQ(testsupport::ReadFile(path + "/kept.txt"), "contents");
    ASSERT_TRUE(StopAgent());
    EXPECT_TRUE(Stored(path)) << "the folder was removed";
    EXPECT_EQ(testsupport::ReadFile(path + "/kept.txt"), "contents");
}

TEST_F(ConsolePolicyTest, InvalidSecretFailsItsJobAlone) {
    const std::string good = Dir("good");
    const std::string bad = Dir("bad");
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const std::string badJob = "{\"id\":\"00\",\"jid\":1,\"type\":\"sync\",\"secret\":\"not-a-secret\",\"path\":" +
                               JsonString(bad) + ",\"name\":\"bad\"}";
    console_->Send(FoldersPolicy(2, {badJob, SyncJob(2, NewSecret(), good, "good")}));
    ASSERT_TRUE(WaitApplied(2));
    EXPECT_TRUE(WaitLog("received invalid folder key"));
    EXPECT_TRUE(std::filesystem::is_directory(good));
    EXPECT_FALSE(std::filesystem::exists(bad));
    ASSERT_TRUE(StopAgent());
    EXPECT_EQ(StoredFolderPaths(), std::vector<std::string>{good});
}

}  // namespace
}  // namespace e2e
