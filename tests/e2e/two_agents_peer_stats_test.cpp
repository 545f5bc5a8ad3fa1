// Two agents as real processes on loopback: once B holds A's files, each
// agent's peer statistics report the folder in sync, nothing left to
// download, and the other agent synced with it; while a large file goes,
// the folder's figures count the bytes still to go on both sides.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr std::chrono::seconds kPeerStatsDeadline{90};
constexpr uint64_t kPeerStatsLargeSize = uint64_t{128} << 20;
// 128 MiB at 4 MiB/s: about 30 s on the wire, five passes or more (a pass
// finds the folder busy now and then, and the first may come before B
// told what it lacks).
constexpr const char* kPeerStatsPacedB = "\"download_limit\": 4096,\n  \"rate_limit_local_peers\": true,\n  ";

// The figure after "name:" in each line of log that has one.
std::vector<uint64_t> PeerStatsFigures(const std::string& log, const std::string& name) {
    std::vector<uint64_t> figures;
    const std::string key = " " + name + ":";
    for (const std::string& line : LinesWith(log, key)) {
        const size_t at = line.find(key) + key.size();
        figures.push_back(std::strtoull(line.c_str() + at, nullptr, 10));
    }
    return figures;
}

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

// While the file goes, A's folder figure counts what it still has to send:
// a pass counts more than a quarter of the file, and no figure of either
// side counts more than the file; then both read 0. (B's passes wait for an
// idle folder, so it may log none while it downloads.)
TEST_F(TwoAgentsTest, FolderFiguresCountTheBytesStillToGoWhileALargeFileMoves) {
    ConfigureBoth(false, "", kPeerStatsPacedB);
    StartBoth();
    ASSERT_TRUE(PutLargeRandomFile(root_ / "large.bin", InA("large.bin"), kPeerStatsLargeSize));
    ASSERT_TRUE(WaitTreesEqual(false, kPeerStatsDeadline));
    const size_t fromA = a_->Log().size();
    const size_t fromB = b_->Log().size();
    ASSERT_TRUE(PollUntil(
        [&] { return PeerStatsReportSynced(a_->Log(), fromA) && PeerStatsReportSynced(b_->Log(), fromB); },
        kPeerStatsDeadline))
        << LogTails();

    const std::vector<uint64_t> up = PeerStatsFigures(a_->Log().substr(0, fromA), "up_diff");
    const uint64_t largest = up.empty() ? 0 : *std::max_element(up.begin(), up.end());
    EXPECT_GT(largest, kPeerStatsLargeSize / 4) << "A's up_diff of " << up.size() << " passes";
    EXPECT_LE(largest, kPeerStatsLargeSize);
    for (uint64_t down : PeerStatsFigures(b_->Log().substr(0, fromB), "down_diff"))
        EXPECT_LE(down, kPeerStatsLargeSize);
}

}  // namespace e2e
