// What the user renames while an agent is down, and again while it starts
// and scans, is what both sides end with: no old path comes back, no path
// the user renamed away stays, and every file keeps its bytes. The agent is
// killed a little after it took the files in, as a machine dies: what it told
// the other side of them must not be lost with it.

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr int kRestartRenameFiles = 12;
constexpr size_t kRestartRenameFileSize = 96 * 1024;
constexpr const char* kRestartRenameInterval = "\"state_notify_interval\": 2,\n  ";

std::string RestartRenameFileName(int i) { return "f" + std::to_string(i) + ".bin"; }

// Both folders come to hold the user's tree and keep it: nothing brings an
// old path back in the 5 s after.
::testing::AssertionResult BothHoldAndKeep(const Tree& user, const std::string& a, const std::string& b) {
    std::string difference;
    const auto bothHold = [&] {
        difference = CompareTrees(user, ReadTree(a, true), false);
        if (difference.empty()) difference = CompareTrees(user, ReadTree(b, true), false);
        return difference.empty();
    };
    if (!PollUntil(bothHold)) return ::testing::AssertionFailure() << difference;
    if (PollUntil([&] { return !bothHold(); }, std::chrono::seconds(5)))
        return ::testing::AssertionFailure() << "changed afterwards: " << difference;
    return ::testing::AssertionSuccess();
}

TEST_F(TwoAgentsTest, RenamesWhileAnAgentIsDownAndDuringItsFirstScanReachBothSides) {
    enum class When { kAtStart, kWhenListed, kAfterIndexed };
    enum class What { kRenameFile, kMoveFileOut, kRenameFolderAgain };
    struct Case {
        const char* what;
        When when;
        int delayMs;  // after the moment named by when
        What second;
    };
    const Case cases[] = {
        {"a file renamed before the scan reaches it", When::kAtStart, 0, What::kRenameFile},
        {"a file renamed as the scan lists it", When::kWhenListed, 0, What::kRenameFile},
        {"a file renamed 0.6 s after it was indexed", When::kAfterIndexed, 600, What::kRenameFile},
        {"a file moved out right after it was indexed", When::kAfterIndexed, 0, What::kMoveFileOut},
        {"the folder renamed again as the scan lists its file", When::kWhenListed, 0, What::kRenameFolderAgain},
        {"the folder renamed again 0.6 s after its file was indexed", When::kAfterIndexed, 600,
         What::kRenameFolderAgain},
    };
    ASSERT_TRUE(PutFile(InA("other/start.txt"), "both sides meet"));
    ConfigureBoth(false, kRestartRenameInterval, kRestartRenameInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    int c = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string first = "na" + std::to_string(c);
        const std::string moved = "rb" + std::to_string(c);
        const std::string again = "other/rc" + std::to_string(c);
        const std::string renamedFile = moved + "/" + RestartRenameFileName(kRestartRenameFiles - 1);
        ++c;

        // A takes the folder in while it runs, B gets it, and a moment later
        // A dies.
        for (int i = 0; i < kRestartRenameFiles; ++i)
            ASSERT_TRUE(PutFile(InA(first + "/" + RestartRenameFileName(i)),
                                RandomBytes(kRestartRenameFileSize, static_cast<uint32_t>(c * 100 + i))));
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(a_->Stop(SIGKILL));

        ASSERT_EQ(::rename(InA(first).c_str(), InA(moved).c_str()), 0);
        a_->Launch();
        if (k.when != When::kAtStart) {
            const std::string needle = k.when == When::kWhenListed ? "listed file: " + InA(renamedFile)
                                                                    : "new entry: \"" + InA(renamedFile) + "\"";
            ASSERT_TRUE(PollUntil([&] { return a_->LogSinceStart().find(needle) != std::string::npos; }))
                << needle << "\n"
                << LogTails();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
        switch (k.second) {
            case What::kRenameFile:
                ASSERT_EQ(::rename(InA(renamedFile).c_str(), InA(moved + "/renamed.bin").c_str()), 0);
                break;
            case What::kMoveFileOut:
                ASSERT_EQ(::rename(InA(renamedFile).c_str(), InA("other/moved" + std::to_string(c) + ".bin").c_str()),
                          0);
                break;
            case What::kRenameFolderAgain:
                ASSERT_EQ(::rename(InA(moved).c_str(), InA(again).c_str()), 0);
                break;
        }
        const Tree user = ReadTree(folderA_, true);
        ASSERT_TRUE(a_->WaitStarted());

        EXPECT_TRUE(BothHoldAndKeep(user, folderA_, folderB_)) << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false));
    }
    StopBoth(SIGTERM);
}

// With file ids tracked, a folder renamed while the agent runs is moved in
// the tree as a branch; the agent dies a moment later, and the user renames
// the folder once more while it is down.
TEST_F(TwoAgentsTest, AFolderMovedByItsFileIdBeforeACrashDoesNotComeBack) {
    a_->folderMembers += R"(, "settings": {"fs_query_file_id": true})";
    ASSERT_TRUE(PutFile(InA("other/start.txt"), "both sides meet"));
    ConfigureBoth(false, kRestartRenameInterval, kRestartRenameInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    for (int i = 0; i < kRestartRenameFiles; ++i)
        ASSERT_TRUE(PutFile(InA("na/" + RestartRenameFileName(i)), RandomBytes(kRestartRenameFileSize, 900u + i)));
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    ASSERT_EQ(::rename(InA("na").c_str(), InA("rb").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return a_->LogSinceStart().find("processing file renaming") != std::string::npos; }))
        << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(a_->Stop(SIGKILL));

    ASSERT_EQ(::rename(InA("rb").c_str(), InA("other/rc").c_str()), 0);
    const Tree user = ReadTree(folderA_, true);
    ASSERT_TRUE(a_->Start());
    EXPECT_TRUE(BothHoldAndKeep(user, folderA_, folderB_)) << LogTails();
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
