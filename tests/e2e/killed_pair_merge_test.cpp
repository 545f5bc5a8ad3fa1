// Both agents killed together right after changes on both sides, then
// started again at once: whatever merge each was in, and whatever request of
// it went unanswered, the two trees must become equal within a bounded time.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr const char* kKilledPairSettings = "\"state_notify_interval\": 2,\n  ";
constexpr int kKilledPairFolders = 120;
constexpr int kKilledPairFilesPerFolder = 4;
constexpr int kKilledPairRounds = 16;
// How long a pair may take to agree after both restarted.
constexpr std::chrono::seconds kKilledPairConvergence{30};

std::string KilledPairFolder(int index) {
    char name[16];
    std::snprintf(name, sizeof(name), "na%04d", index);
    return name;
}

TEST_F(TwoAgentsTest, BothKilledTogetherAfterChangesOnBothSidesConvergeAfterRestart) {
    for (int folder = 0; folder < kKilledPairFolders; ++folder)
        for (int file = 0; file < kKilledPairFilesPerFolder; ++file)
            ASSERT_TRUE(PutFile(InA(KilledPairFolder(folder) + "/f" + std::to_string(file)),
                                RandomBytes(200 + size_t(file), uint32_t(folder * 10 + file))));
    ConfigureBoth(false, kKilledPairSettings, kKilledPairSettings);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false));

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < kKilledPairRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Changes on both sides in folders of their own, some in new folders.
        for (int n = 0; n < 6; ++n) {
            const std::string onA = KilledPairFolder(int(random() % kKilledPairFolders)) + "/a" +
                                    std::to_string(round) + "-" + std::to_string(n);
            const std::string onB = KilledPairFolder(int(random() % kKilledPairFolders)) + "/b" +
                                    std::to_string(round) + "-" + std::to_string(n);
            ASSERT_TRUE(PutFile(InA(onA), RandomBytes(300, random())));
            ASSERT_TRUE(PutFile(InB(onB), RandomBytes(300, random())));
        }
        ASSERT_TRUE(PutFile(InA(KilledPairFolder(kKilledPairFolders + 2 * round) + "/new"), RandomBytes(90, random())));
        ASSERT_TRUE(
            PutFile(InB(KilledPairFolder(kKilledPairFolders + 2 * round + 1) + "/new"), RandomBytes(90, random())));
        // The kill lands anywhere from before the scan to the middle of a merge.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2500));
        ASSERT_TRUE(a_->Stop(SIGKILL));
        ASSERT_TRUE(b_->Stop(SIGKILL));
        StartBothAtOnce();
        ASSERT_TRUE(WaitTreesEqual(false, kKilledPairConvergence));
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
