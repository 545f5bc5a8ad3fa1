// A blob whose time moved on while the storage agent was down, its bytes
// and metadata unchanged, as the agent's own metadata write leaves it when
// a kill comes before the write is recorded.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/CloudKills.h"

namespace e2e {
namespace {

class CloudObjectTouchedTest : public CloudFolderKillsTest {};

// B's restart lists the blob and leaves it as recorded. Later A's user
// deletes the file: the deletion is newer than anything the storage
// holds, and the file stays deleted everywhere. Taken for a change of B's
// own only when the deletion came, dated then, the blob would beat it and
// come back to A and C.
TEST_P(CloudObjectTouchedTest, ABlobTouchedWhileTheAgentWasDownDoesNotBeatALaterDeletion) {
    ASSERT_NO_FATAL_FAILURE(Configure());
    const std::string name = "touched.bin", bytes = RandomBytes(4000, seed_);
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, bytes));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    std::string difference;
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({{name, bytes}})).empty(); }))
        << Context(difference, {{name, bytes}}, "");

    ASSERT_TRUE(agents_[1]->Stop(SIGTERM));
    ASSERT_TRUE(NextSecond());
    const testsupport::ToolRun touch = Tool({"touch", prefix_ + "/" + name});
    ASSERT_EQ(touch.exit, 0) << touch.output;
    ASSERT_TRUE(agents_[1]->Start());
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(agents_[1]->LogSinceStart(), "finished periodic scan").empty(); }))
        << Tail(agents_[1]->Log(), 40);
    ASSERT_TRUE(NextSecond());

    ASSERT_EQ(::unlink((folders_[0] + "/" + name).c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({})).empty(); })) << Context(difference, {}, "");
    // Nor does a later look at the storage bring it back.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    difference = Difference({});
    EXPECT_EQ(difference, "") << Context(difference, {}, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudObjectTouchedTest, ::testing::Values(KillsStore::Azure), KillsStoreName);

}  // namespace
}  // namespace e2e
