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
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The console's id of a job: the folder key's identity in hexadecimal.
std::string JobId(const std::string& secret) {
    const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
    return key ? key->GetIdHex() : std::string();
}

std::string NewSecret() { return std::string(GenerateSyncSecret().GetUnprotected()); }

// One "sync" job; extra: more members with a leading comma.
std::string SyncJob(int64_t jid, const std::string& secret, const std::string& path, const std::string& name,
                    const std::string& extra = "") {
    return "{\"id\":" + JsonString(JobId(secret)) + ",\"jid\":" + std::to_string(jid) +
           ",\"type\":\"sync\",\"secret\":" + JsonString(secret) + ",\"path\":" + JsonString(path) +
           ",\"name\":" + JsonString(name) + extra + "}";
}

std::string FoldersPolicy(int64_t id, const std::vector<std::string>& jobs, const std::string& folderExtra = "") {
    std::string items;
    for (const std::string& job : jobs) items += (items.empty() ? "" : ",") + job;
    return TestConsole::Policy(id, "\"folders\":{\"items\":[" + items + "]" + folderExtra + "}");
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

class ConsolePolicyTest : public ConsoleAgentTest {
protected:
    // Approved at its first hello.
    void StartConnected() {
        console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        ASSERT_TRUE(StartAgent());
        ASSERT_TRUE(WaitState("CONNECTED"));
    }
    // The application of policy id has ended (its report line is written).
    ::testing::AssertionResult WaitApplied(int64_t id) const {
        return WaitLog("new id: " + std::to_string(id) + ", status: ");
    }
    // The status the agent reported for policy id, -1 when none yet.
    int StatusOf(int64_t id) const {
        const std::string log = Log();
        const std::string needle = "new id: " + std::to_string(id) + ", status: ";
        const size_t at = log.rfind(needle);
        return at == std::string::npos ? -1 : std::stoi(log.substr(at + needle.size()));
    }
    std::string Dir(const std::string& name) const { return root_.path() + "/" + name; }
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
