// Two agents as real processes on loopback: once B holds A's files, each
// agent's peer statistics report the folder in sync, nothing left to
// download, and the other agent synced with it.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr std::chrono::seconds kPeerStatsDeadline{90};

// "... up_diff:0 down_diff:0 files:4/4 ..." -> whether nothing is pending
// and every file of the folder is on disk.
bool PeerStatsLineInSync(const std::string& line) {
    if (line.find("up_diff:0 down_diff:0 files:") == std::string::npos) return false;
    const size_t at = line.find("files:") + 6;
    char* end = nullptr;
    const unsigned long total = std::strtoul(line.c_str() + at, &end, 10);
    if (end == nullptr || *end != '/') return false;
    const unsigned long onDisk = std::strtoul(end + 1, nullptr, 10);
    return total > 0 && total == onDisk;
}

// A statistics pass after from that found the folder in step, and the
// other agent with nothing to send or receive.
bool PeerStatsReportSynced(const std::string& log, size_t from) {
    const std::string after = from <= log.size() ? log.substr(from) : std::string();
    bool folder = false;
    for (const std::string& line : LinesWith(after, "up_diff:"))
        folder = folder || PeerStatsLineInSync(line);
    bool peer = false;
    for (const std::string& line : LinesWith(after, "]: up:0 down:0")) peer = peer || !line.empty();
    return folder && peer;
}

// Every "last_sync_completed" of the stored state, read with the agent's
// own tool while it is stopped.
std::vector<long long> StoredLastSyncCompleted(Agent& agent) {
    testsupport::AgentProcess tool(QUORBEL_AGENT_BINARY, agent.Home(), {"--benc2js", agent.Storage() + "/sync.dat"});
    tool.WaitExit(kStepDeadline);
    const std::string json = tool.Output();
    std::vector<long long> values;
    const std::string key = "\"last_sync_completed\":";
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1))
        values.push_back(std::strtoll(json.c_str() + at + key.size(), nullptr, 10));
    return values;
}

}  // namespace

TEST_F(TwoAgentsTest, BothAgentsReportTheFolderSyncedOnceBHoldsAsFiles) {
    const std::vector<std::pair<std::string, size_t>> files = {
        {"one.bin", 1}, {"piece.bin", 32768}, {"nested/more.bin", 200000}, {"nested/deeper/empty.bin", 0}};
    uint32_t seed = 7;
    for (const auto& [path, size] : files) ASSERT_TRUE(PutFile(InA(path), RandomBytes(size, seed++))) << path;
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false, kPeerStatsDeadline));

    // Passes before this point may have found nothing to fetch yet.
    const size_t fromA = a_->Log().size();
    const size_t fromB = b_->Log().size();
    const bool synced = PollUntil(
        [&] { return PeerStatsReportSynced(a_->Log(), fromA) && PeerStatsReportSynced(b_->Log(), fromB); },
        kPeerStatsDeadline);
    EXPECT_TRUE(synced) << LogTails();
    StopBoth(SIGTERM);
    for (Agent* agent : {a_.get(), b_.get()}) {
        bool stored = false;
        for (long long value : StoredLastSyncCompleted(*agent)) stored = stored || value > 0;
        EXPECT_TRUE(stored) << agent->Name() << " stored no completed sync";
    }
}

}  // namespace e2e
