// Both users write one file in the same second while both agents run, the
// files indexed without their hash. One version wins on both sides within
// seconds, and the other stays in its side's archive: the hash the owner
// makes when the peer asks for the bytes must not leave the peer's finished
// download waiting for the download-error reset.

#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// Downloads of 1 MB/s, so that the larger files are still on their way
// when the owner's hash of them is done.
constexpr const char* kQuickState =
    "\"state_notify_interval\": 2,\n  \"download_limit\": 1024,\n  \"rate_limit_local_peers\": true,\n  ";
// Well under the reset of failed downloads (90 s and more).
constexpr std::chrono::seconds kConverged{40};

TEST_F(TwoAgentsTest, FilesWrittenOnBothSidesInOneSecondConvergeWithinSeconds) {
    struct Case {
        const char* name;
        size_t sizeA;
        size_t sizeB;
    };
    // Small files go whole, the large one in pieces through a partial file.
    const Case cases[] = {
        {"both-small.txt", 300, 500},
        {"both-same-size.bin", 64 << 10, 64 << 10},
        {"both-large.bin", 3u << 20, (3u << 20) + 4096},
        {"both-larger.bin", 8u << 20, (8u << 20) + 4096},
    };
    uint32_t seed = 11;
    for (const Case& c : cases) ASSERT_TRUE(PutFile(InA(c.name), RandomBytes(1000, seed++)));
    ConfigureBoth(false, kQuickState, kQuickState);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string versionA = RandomBytes(c.sizeA, seed++);
        const std::string versionB = RandomBytes(c.sizeB, seed++);
        // Right after a second begins, so that both writes fall within it.
        const time_t before = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > before; }));
        ASSERT_TRUE(testsupport::Rewrite(InA(c.name), versionA));
        ASSERT_TRUE(testsupport::Rewrite(InB(c.name), versionB));
        const auto written = std::chrono::steady_clock::now();

        ASSERT_TRUE(PollUntil(
            [&] {
                const std::string a = testsupport::ReadFile(InA(c.name));
                return (a == versionA || a == versionB) && a == testsupport::ReadFile(InB(c.name));
            },
            kConverged))
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - written).count()
            << " s without one version on both sides\n"
            << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false, kConverged)) << LogTails();
        const bool aWon = testsupport::ReadFile(InA(c.name)) == versionA;
        // The losing side keeps its own version in its archive.
        EXPECT_TRUE(ArchivedContents(aWon ? folderB_ : folderA_).count(aWon ? versionB : versionA)) << LogTails();
        EXPECT_FALSE(ArchivedContents(aWon ? folderA_ : folderB_).count(aWon ? versionA : versionB));
    }
    StopBoth(SIGTERM);
}

// A holds back its own scan of the file while B's version of the same size
// and second arrives: A's bytes must not pass for B's version, or each side
// keeps its own version while both think they are equal. Also for a file new
// on both sides, which A has no record of at all.
TEST_F(TwoAgentsTest, AnUnindexedLocalVersionOfTheSameSizeAndSecondIsNotTakenForTheRemoteOne) {
    struct Case {
        const char* name;
        bool known;
    };
    const Case cases[] = {{"held.bin", true}, {"fresh.bin", false}};
    ASSERT_TRUE(PutFile(InA("held.bin"), RandomBytes(4096, 1)));
    ASSERT_TRUE(PutFile(a_->Storage() + "/FileDelayConfig", "{\"held.bin\": 8, \"fresh.bin\": 8}"));
    ConfigureBoth(false, kQuickState, kQuickState);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false));

    uint32_t seed = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(testsupport::Exists(InA(c.name)), c.known);
        const std::string versionA = RandomBytes(64 << 10, seed++);
        const std::string versionB = RandomBytes(64 << 10, seed++);
        const time_t before = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > before; }));
        ASSERT_TRUE(testsupport::Rewrite(InA(c.name), versionA));
        ASSERT_TRUE(testsupport::Rewrite(InB(c.name), versionB));
        ASSERT_TRUE(PollUntil(
            [&] {
                const std::string a = testsupport::ReadFile(InA(c.name));
                return (a == versionA || a == versionB) && a == testsupport::ReadFile(InB(c.name));
            },
            kConverged))
            << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false, kConverged)) << LogTails();
        const bool aWon = testsupport::ReadFile(InA(c.name)) == versionA;
        EXPECT_TRUE(ArchivedContents(aWon ? folderB_ : folderA_).count(aWon ? versionB : versionA)) << LogTails();
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
