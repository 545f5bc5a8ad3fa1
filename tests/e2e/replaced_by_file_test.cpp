// An item replaced on A by a file of the same name: B clears the old item
// out of the way (a folder's files to the archive) and downloads the file.
// A's upload is slow, so the download outlasts the events that clearing the
// way makes on B: the path stays empty there meanwhile, which is no removal
// by B's user. Every side ends with the new file, byte for byte.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// 100 KB/s from A: each new file takes seconds to reach B.
constexpr const char* kReplacedSlowUpload =
    "\"state_notify_interval\": 2,\n  \"upload_limit\": 100,\n  \"rate_limit_local_peers\": true,\n  ";
constexpr const char* kReplacedQuick = "\"state_notify_interval\": 2,\n  ";
constexpr size_t kReplacedFileSize = 400 * 1024;
constexpr std::chrono::seconds kReplacedSettle{6};

struct ReplacedCase {
    const char* path;
    // Makes the old item on A before the first sync; returns the bytes of
    // the files it put there.
    std::function<std::vector<std::string>(const std::string& at)> make;
};

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST_F(TwoAgentsTest, AnItemReplacedByAFileReachesEverySideAsThatFile) {
    const std::vector<ReplacedCase> cases = {
        {"folder",
         [](const std::string& at) {
             std::vector<std::string> files;
             for (const char* name : {"inside.txt", "second.txt", "deeper/third.txt"}) {
                 files.push_back(std::string("folder's own ") + name);
                 EXPECT_TRUE(PutFile(at + "/" + name, files.back()));
             }
             return files;
         }},
        {"nested/folder",
         [](const std::string& at) {
             std::vector<std::string> files{RandomBytes(30000, 7)};
             EXPECT_TRUE(PutFile(at + "/only.bin", files.back()));
             return files;
         }},
        {"link",
         [](const std::string& at) {
             EXPECT_EQ(::symlink("folder/inside.txt", at.c_str()), 0);
             return std::vector<std::string>{};
         }},
    };
    std::vector<std::string> oldFiles;
    for (const ReplacedCase& c : cases)
        for (const std::string& bytes : c.make(InA(c.path))) oldFiles.push_back(bytes);
    ConfigureBoth(false, kReplacedSlowUpload, kReplacedQuick);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    ASSERT_TRUE(PollUntil([&] { return ::access(InB("link").c_str(), F_OK) == 0; })) << LogTails();

    std::vector<std::string> newFiles;
    uint32_t seed = 100;
    for (const ReplacedCase& c : cases) {
        std::error_code error;
        std::filesystem::remove_all(InA(c.path), error);
        ASSERT_FALSE(error) << c.path;
        newFiles.push_back(RandomBytes(kReplacedFileSize, seed++));
        ASSERT_TRUE(PutFile(InA(c.path), newFiles.back())) << c.path;
    }
    const auto allPlaced = [&] {
        for (size_t i = 0; i < cases.size(); ++i)
            for (const std::string& side : {InA(cases[i].path), InB(cases[i].path)})
                if (!IsRegularFile(side) || testsupport::ReadFile(side) != newFiles[i]) return false;
        return true;
    };
    ASSERT_TRUE(PollUntil(allPlaced)) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    // Nothing takes the new files away afterwards.
    EXPECT_FALSE(PollUntil([&] { return !allPlaced(); }, kReplacedSettle)) << LogTails();
    EXPECT_TRUE(allPlaced()) << LogTails();
    const auto archivedA = ArchivedContents(folderA_);
    const auto archivedB = ArchivedContents(folderB_);
    for (const std::string& bytes : newFiles) {
        EXPECT_FALSE(archivedA.count(bytes)) << LogTails();
        EXPECT_FALSE(archivedB.count(bytes)) << LogTails();
    }
    // The files of the folders replaced went to B's archive.
    for (const std::string& bytes : oldFiles) EXPECT_TRUE(archivedB.count(bytes)) << bytes;
    StopBoth(SIGTERM);
}

// B is killed once it has cleared the folder out of the way and before the
// file's bytes arrive; started again, it still takes the empty path for a
// download to finish, not for its user's removal.
TEST_F(TwoAgentsTest, AFolderReplacedByAFileSurvivesTheReceiversKillBeforeTheBytesArrive) {
    const std::string path = "killed/folder";
    const std::string oldBytes = "the folder's file";
    ASSERT_TRUE(PutFile(InA(path + "/inside.txt"), oldBytes));
    ConfigureBoth(false, kReplacedSlowUpload, kReplacedQuick);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    std::error_code error;
    std::filesystem::remove_all(InA(path), error);
    ASSERT_FALSE(error);
    const std::string newBytes = RandomBytes(kReplacedFileSize, 200);
    ASSERT_TRUE(PutFile(InA(path), newBytes));
    // The folder has gone to the archive: the path is empty until the
    // download places the file.
    struct stat st {};
    ASSERT_TRUE(PollSoon([&] { return ::lstat(InB(path).c_str(), &st) != 0 && errno == ENOENT; })) << LogTails();
    ASSERT_TRUE(b_->Stop(SIGKILL));
    ASSERT_TRUE(b_->Start());

    const auto placed = [&] {
        return IsRegularFile(InA(path)) && testsupport::ReadFile(InA(path)) == newBytes && IsRegularFile(InB(path)) &&
               testsupport::ReadFile(InB(path)) == newBytes;
    };
    ASSERT_TRUE(PollUntil(placed)) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_FALSE(PollUntil([&] { return !placed(); }, kReplacedSettle)) << LogTails();
    EXPECT_FALSE(ArchivedContents(folderA_).count(newBytes)) << LogTails();
    EXPECT_FALSE(ArchivedContents(folderB_).count(newBytes)) << LogTails();
    EXPECT_TRUE(ArchivedContents(folderB_).count(oldBytes)) << LogTails();
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
