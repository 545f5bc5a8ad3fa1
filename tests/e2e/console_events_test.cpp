// The console's "event" messages reach the folder they name in the agent as a
// process: a rescan of a path inside it; a path leading out of it ignored.

#include <filesystem>
#include <string>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

class ConsoleEventAgentTest : public ConsolePolicyAgentTest {};

TEST_F(ConsoleEventAgentTest, ConsoleEventRescansAPathInsideTheFolderOnly) {
    const std::string secret = NewSecret();
    const std::string path = Dir("F1");
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(2, {SyncJob(1, secret, path, "F1")}));
    ASSERT_TRUE(WaitApplied(2)) << Context();
    ASSERT_EQ(StatusOf(2), 2) << Context();
    ASSERT_TRUE(std::filesystem::create_directories(path + "/sub"));

    const std::string id = JsonString(JobId(secret));
    console_->Send(R"({"m":"event","event":"scanTransferPath","id":)" + id + R"(,"path":"../outside"})");
    EXPECT_TRUE(WaitLog("\"../outside\" is outside the folder")) << Context();
    console_->Send(R"({"m":"event","event":"scanTransferPath","id":)" + id + R"(,"path":"sub"})");
    EXPECT_TRUE(WaitLog("force scan for path \"sub\"")) << Context();
    EXPECT_EQ(Log().find("force scan for path \"../outside\""), std::string::npos) << Context();
}

}  // namespace
}  // namespace e2e
