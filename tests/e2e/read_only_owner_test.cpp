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
#include <vector>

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
// account for the test; extra goes into the configuration too.
::testing::AssertionResult EnableOwnersApi(AgentRing& ring, Agent& agent, uint16_t apiPort,
                                           const std::string& extra = "") {
    std::string config = testsupport::ReadFile(agent.ConfigPath());
    const std::string opening = "{\n  ";
    if (config.compare(0, opening.size(), opening) != 0) return ::testing::AssertionFailure() << "no configuration";
    config.insert(opening.size(),
                  "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort) + ",\n  " + extra);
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

// The ring configured (the agents in readOnly with the read-only secret),
// B's local API on a free loopback port, then every agent started with
// first.bin on A until all hold it; apiPort is B's API port.
::testing::AssertionResult StartWithOwnersApi(AgentRing& ring, uint16_t& apiPort, const std::string& first,
                                              const std::vector<int>& readOnly = {}, const std::string& extra = "") {
    if (::testing::AssertionResult configured = ring.Configure(readOnly); !configured) return configured;
    {
        testsupport::HeldLoopbackPort held;
        apiPort = held.port();
    }
    if (apiPort == 0) return ::testing::AssertionFailure() << "no free loopback port";
    if (::testing::AssertionResult enabled = EnableOwnersApi(ring, *ring.agents[kB], apiPort, extra); !enabled)
        return enabled;
    if (::testing::AssertionResult started = ring.StartWithContentOnA({{"first.bin", first}}); !started)
        return started;
    return ring.AllHold({{"first.bin", first}});
}

// B's user gives B the folder's read-only secret through the local API;
// true once B's core has saved its state with the new key. A save begun
// before the switch has no place after it in the core's log.
::testing::AssertionResult SwitchReadOnlyAndSave(AgentRing& ring, uint16_t apiPort) {
    Agent& b = *ring.agents[kB];
    if (!PollUntil([&] { return testsupport::ReadFile(b.Storage() + "/client_api.token").size() == 26u; }))
        return ::testing::AssertionFailure() << "no local API token";
    const std::string readOnly(CreateSyncSecret(ConfiguredFolderSecret(b))->GetReadOnlyFullStringPlain());
    if (readOnly.empty()) return ::testing::AssertionFailure() << "no read-only secret";
    const std::string answer = b.ApiAnswer(apiPort, kOwnerApiUser, kOwnerApiPassword, ring.root.path(),
                                           "set_transfer_secret", {"secret=" + readOnly});
    if (answer != "{\"error\":0}") return ::testing::AssertionFailure() << "set_transfer_secret: " << answer;
    if (!PollUntil([&] {
            const std::string log = b.LogSinceStart();
            const size_t switched = log.find("Switch RW/RO to 0");
            return switched != std::string::npos && log.find("Saving config", switched) != std::string::npos;
        }))
        return ::testing::AssertionFailure() << "sync.dat still holds the folder's old secret\n"
                                             << Tail(b.LogSinceStart(), 20);
    return ::testing::AssertionSuccess();
}

TEST(ReadOnlyOwner, AVersionItsOwnerMadeBeforeItTurnedReadOnlyReachesEveryAgent) {
    AgentRing ring(4, "read-only-owner");
    const std::string first = RandomBytes(1000, 1);
    uint16_t apiPort = 0;
    ASSERT_TRUE(StartWithOwnersApi(ring, apiPort, first, {kC}));
    Agent& b = *ring.agents[kB];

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

// The short peer id an agent's log names its folder by ("SF[folder:peer]").
std::string OwnShortId(const Agent& agent) {
    const std::string log = agent.LogSinceStart();
    const size_t at = log.find("SF[");
    if (at == std::string::npos || log.size() < at + 13 || log[at + 7] != ':') return {};
    return log.substr(at + 8, 4);
}

// B's user gives B the folder's read-only secret; B is killed with its
// files database emptied, and started again. B stays the peer it was: its
// peers name it by its id, as before, never as the peer of none (0000) that
// every agent switched so would be, each refusing the others as itself; and
// A's new file reaches every agent.
TEST(ReadOnlyOwner, AnAgentGivenTheReadOnlySecretKeepsItsPeerId) {
    AgentRing ring(3, "read-only-peer-id");
    const std::string first = RandomBytes(1000, 1);
    uint16_t apiPort = 0;
    // The core's state saved every second: the switch stays through the kill.
    ASSERT_TRUE(StartWithOwnersApi(ring, apiPort, first, {}, "\"config_save_interval\": 1,\n  "));
    Agent& b = *ring.agents[kB];
    const std::string id = OwnShortId(b);
    ASSERT_EQ(id.size(), 4u) << Tail(b.LogSinceStart(), 20);
    ASSERT_NE(id, "0000");

    ASSERT_TRUE(SwitchReadOnlyAndSave(ring, apiPort));
    ASSERT_TRUE(b.Stop(SIGKILL));
    ASSERT_TRUE(EmptyFilesDatabases(b.Storage()));
    std::vector<size_t> seen;
    for (const auto& agent : ring.agents) seen.push_back(agent->LogSinceStart().size());
    ASSERT_TRUE(b.Start());

    const std::string added = RandomBytes(41000, 2);
    ASSERT_TRUE(PutFile(ring.In(kA, "added.bin"), added));
    EXPECT_TRUE(ring.AllHold({{"first.bin", first}, {"added.bin", added}}));
    EXPECT_EQ(OwnShortId(b), id);
    for (int i : {kA, kC}) {
        const std::string since = ring.agents[i]->LogSinceStart().substr(seen[i]);
        EXPECT_NE(since.find("] [" + id + "]:"), std::string::npos) << char('A' + i) << " never named B";
        EXPECT_EQ(since.find("] [0000]:"), std::string::npos) << char('A' + i) << " met a peer 0000:\n"
                                                              << LinesWith(since, "] [0000]:").front();
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// B's user gives B the folder's read-only secret through the local API, and
// B is killed (SIGKILL) once its stored state holds the switch, as it soon
// does. Started again, B is still read-only: a file its user writes stays
// its own, while A's new file reaches every agent.
TEST(ReadOnlyOwner, AReadOnlySecretGivenThroughTheApiOutlivesAKill) {
    AgentRing ring(3, "read-only-kill");
    const std::string first = RandomBytes(1000, 1);
    uint16_t apiPort = 0;
    ASSERT_TRUE(StartWithOwnersApi(ring, apiPort, first));
    Agent& b = *ring.agents[kB];
    ASSERT_TRUE(SwitchReadOnlyAndSave(ring, apiPort));
    ASSERT_TRUE(b.Stop(SIGKILL));
    ASSERT_TRUE(b.Start());

    const std::string mine = RandomBytes(3000, 3);
    ASSERT_TRUE(PutFile(ring.In(kB, "mine.bin"), mine));
    const std::string kept = "(R/O): entry \"" + ring.In(kB, "mine.bin") + "\" was not found in local/common tree";
    EXPECT_TRUE(PollUntil([&] { return b.LogSinceStart().find(kept) != std::string::npos; }))
        << Tail(b.LogSinceStart(), 40);
    const std::string added = RandomBytes(41000, 2);
    ASSERT_TRUE(PutFile(ring.In(kA, "added.bin"), added));
    const FolderContent expected = {{"first.bin", first}, {"added.bin", added}};
    FolderContent onB = expected;
    onB["mine.bin"] = mine;
    EXPECT_TRUE(PollUntil([&] {
        return FolderContentOf(ring.folders[kB]) == onB && FolderContentOf(ring.folders[kA]) == expected &&
               FolderContentOf(ring.folders[kC]) == expected;
    })) << "B holds\n" << DescribeContent(FolderContentOf(ring.folders[kB]));
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    for (int i : {kA, kC})
        EXPECT_TRUE(FolderContentOf(ring.folders[i]) == expected)
            << char('A' + i) << " holds\n" << DescribeContent(FolderContentOf(ring.folders[i]));
}
}  // namespace
}  // namespace e2e
