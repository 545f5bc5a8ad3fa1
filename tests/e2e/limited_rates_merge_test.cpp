// Three agents on loopback, which counts as local: the agents download (or
// upload) at a low limit applied to local peers, as a user sets it. A holds
// many small files and some large ones; while the large ones are on their
// way, A's user adds files now and then, so B and C merge with A through the
// whole download. The limit slows the file bytes only: no merge waits behind
// them until it is given up, and every folder ends byte for byte equal.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

constexpr int kLimitedPeers = 3;
constexpr int kSmallFiles = 300;
constexpr int kLateFiles = 16;
constexpr auto kLateFileEvery = std::chrono::seconds(3);
// What the merge logs when its remote's answer never came in time.
constexpr const char* kMergeGivenUp = "got no answer in";

struct LimitCase {
    const char* name;
    // The setting and its kB/s, the units a user gives.
    const char* setting;
    int limit;
    int largeFiles;
    size_t largeBytes;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

// Each takes B and C most of a minute at its limit.
const LimitCase kLimitCases[] = {
    {"DownloadAt256kBs", "download_limit", 256, 8, size_t{2} << 20},
    // Every agent's uploads, A's to B and C together, at 256 kB/s.
    {"UploadAt256kBs", "upload_limit", 256, 5, size_t{2} << 20},
};

class LimitedRatesMergeTest : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override {
        const std::string limit = "\"" + std::string(GetParam().setting) + "\": " + std::to_string(GetParam().limit) +
                                  ",\n  \"rate_limit_local_peers\": true,\n  \"state_notify_interval\": 2,\n  ";
        ASSERT_TRUE(ring_.Configure({}, "", limit));
    }

    AgentRing ring_{kLimitedPeers, "limited-merge"};
};

TEST_P(LimitedRatesMergeTest, MergesAreAnsweredWhileLimitedTransfersRun) {
    const LimitCase& c = GetParam();
    FolderContent expected{{"small", "/"}};
    for (int i = 0; i < c.largeFiles; ++i)
        expected["large-" + std::to_string(i) + ".bin"] = RandomBytes(c.largeBytes, 1 + i);
    for (int i = 0; i < kSmallFiles; ++i)
        expected["small/" + std::to_string(i) + ".txt"] = RandomBytes(1000 + i * 7, 100 + i);
    ASSERT_TRUE(ring_.StartWithContentOnA(expected));

    // B's downloads of the large files are under way before A's user adds more.
    ASSERT_TRUE(PollSoon([&] { return !LinesWith(ring_.agents[kB]->LogSinceStart(), "Got Piece:").empty(); }))
        << Tail(ring_.agents[kB]->Log(), 40);
    for (int i = 0; i < kLateFiles; ++i) {
        const std::string path = "late-" + std::to_string(i) + ".txt";
        expected[path] = RandomBytes(500 + i, 1000 + i);
        ASSERT_TRUE(PutFile(ring_.In(kA, path), expected[path]));
        std::this_thread::sleep_for(kLateFileEvery);
    }

    EXPECT_TRUE(ring_.AllHold(expected, 2 * kStepDeadline));
    for (int i = 0; i < kLimitedPeers; ++i) {
        const std::string given = LinesWithAny(ring_.agents[i]->LogSinceStart(), {kMergeGivenUp});
        EXPECT_TRUE(given.empty()) << char('A' + i) << " gave merges up:\n" << given;
    }
    EXPECT_TRUE(ring_.StopAllHolding(expected));
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, LimitedRatesMergeTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
