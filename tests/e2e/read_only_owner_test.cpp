// Four agents on loopback, C with the folder's read-only secret. B's user
// writes a file while A, C and D are down: B indexes it without its hash.
// Then B's user gives B the folder's read-only secret through the local API
// and the others start. B's version, made while it could write, reaches
// them; every one of them needs its owner's hash, and B is its owner. B,
// read-only now, hashes the version it made as any owner does, and every
// agent ends with the file byte for byte. A file B's user writes after the
// switch stays B's alone.

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "crypto/SyncSecret.h"
#include "e2e/AgentRing.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

constexpr int kFourth = 3;
constexpr const char* kOwnerApiUser = "owner";
constexpr const char* kOwnerApiPassword = "owner-pw";

// The agent's configuration with its local API on apiPort and a web UI
// account for the test.
::testing::AssertionResult EnableOwnersApi(AgentRing& ring, Agent& agent, uint16_t apiPort) {
    std::string config = testsupport::ReadFile(agent.ConfigPath());
    const std::string opening = "{\n  ";
    if (config.compare(0, opening.size(), opening) != 0) return ::testing::AssertionFailure() << "no configuration";
    config.insert(opening.size(),
                  "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort) + ",\n  ");
    if (!testsupport::WriteFile(agent.ConfigPath(), config)) return ::testing::AssertionFailure() << "cannot write";
    ::mkdir(agent.Home().c_str(), 0700);
    ::mkdir(agent.Storage().c_str(), 0700);
    const testsupport::ToolRun writer =
        testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, ring.root.path(), {agent.Storage(), kOwnerApiUser, kOwnerApiPassword});
    if (writer.exit != 0) return ::testing::AssertionFailure() << writer.output;
    return ::testing::AssertionSuccess();
}

// The folder's secret in the agent's configuration.
std::string ConfiguredFolderSecret(const Agent& agent) {
    const std::string config = testsupport::ReadFile(agent.ConfigPath());
    const std::string key = "\"secret\": \"";
    const size_t at = config.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return config.substr(from, config.find('"', from) - from);
}

TEST(ReadOnlyOwner, AVersionItsOwnerMadeBeforeItTurnedReadOnlyReachesEveryAgent) {
    AgentRing ring(4, "read-only-owner");
    ASSERT_TRUE(ring.Configure({kC}));
    uint16_t apiPort = 0;
    {
        testsupport::HeldLoopbackPort held;
        apiPort = held.port();
    }
    ASSERT_NE(apiPort, 0);
    Agent& b = *ring.agents[kB];
    ASSERT_TRUE(EnableOwnersApi(ring, b, apiPort));
    const std::string first = RandomBytes(1000, 1);
    ASSERT_TRUE(ring.StartWithContentOnA({{"first.bin", first}}));
    ASSERT_TRUE(ring.AllHold({{"first.bin", first}}));

    for (int i : {kA, kC, kFourth}) ASSERT_TRUE(ring.agents[i]->Stop(SIGTERM));
    const std::string made = RandomBytes(41000, 2);
    ASSERT_TRUE(PutFile(ring.In(kB, "made.bin"), made));
    ASSERT_TRUE(PollUntil([&] {
        return b.LogSinceStart().find("new entry (full state): {\"path\":\"made.bin\"") != std::string::npos;
    })) << Tail(b.LogSinceStart(), 40);
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(b.Storage() + "/client_api.token").size() == 26u; }));

    const std::string readOnly(CreateSyncSecret(ConfiguredFolderSecret(b))->GetReadOnlyFullStringPlain());
    ASSERT_FALSE(readOnly.empty());
    EXPECT_EQ(b.ApiAnswer(apiPort, kOwnerApiUser, kOwnerApiPassword, ring.root.path(), "set_transfer_secret", {"secret=" + readOnly}),
              "{\"error\":0}");
    for (int i : {kA, kC, kFourth}) ASSERT_TRUE(ring.agents[i]->Start());
    const FolderContent expected = {{"first.bin", first}, {"made.bin", made}};
    EXPECT_TRUE(ring.AllHold(expected)) << Tail(ring.agents[kA]->LogSinceStart(), 40) << Tail(b.LogSinceStart(), 40);

    // Read-only, B keeps its user's new file to itself.
    const std::string mine = RandomBytes(3000, 3);
    ASSERT_TRUE(PutFile(ring.In(kB, "mine.bin"), mine));
    const std::string kept = "(R/O): entry \"" + ring.In(kB, "mine.bin") + "\" was not found in local/common tree";
    ASSERT_TRUE(PollUntil([&] { return b.LogSinceStart().find(kept) != std::string::npos; }))
        << Tail(b.LogSinceStart(), 40);
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    FolderContent onB = expected;
    onB["mine.bin"] = mine;
    EXPECT_TRUE(FolderContentOf(ring.folders[kB]) == onB) << "B holds\n" << DescribeContent(FolderContentOf(ring.folders[kB]));
    for (int i : {kA, kC, kFourth})
        EXPECT_TRUE(FolderContentOf(ring.folders[i]) == expected)
            << char('A' + i) << " holds\n" << DescribeContent(FolderContentOf(ring.folders[i]));
}

}  // namespace
}  // namespace e2e
