// An agent whose configuration file lists folders with malformed cloud
// paths refuses each of them by name and keeps running: its local folder
// still synchronises with the other agent.

#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

TEST_F(TwoAgentsTest, MalformedCloudFoldersAreRefusedAndTheLocalFolderSyncs) {
    ASSERT_TRUE(PutFile(InA("docs/report.txt"), "synchronised beside the refused folders"));
    std::mt19937 random(std::random_device{}());
    const std::string shared = RandomSecret(random);
    // An unknown provider, and an S3 region without its bucket.
    const std::vector<std::string> malformed = {"cloud://xx/a/b", "cloud://s3/eu-west-1"};
    std::vector<FolderConfig> foldersA;
    for (const std::string& dir : malformed) foldersA.push_back({dir, RandomSecret(random)});
    foldersA.push_back({folderA_, shared});
    a_->Configure(portA_, portB_, foldersA);
    b_->Configure(portB_, portA_, {{folderB_, shared}});
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    ASSERT_TRUE(PutFile(InA("later.txt"), "made after the start"));
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    ASSERT_NE(a_->Process(), nullptr);
    EXPECT_TRUE(a_->Process()->Running());
    const std::string log = a_->LogSinceStart();
    for (const std::string& dir : malformed) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(LinesWith(log, "Error while adding folder " + dir + ": ").size(), 1u) << log;
        EXPECT_EQ(LinesWith(log, "Error while adding folder " + dir + ": Storage connectors location is invalid "
                                 "(SE_FS_MALFORMED_CLOUD_PATH)")
                      .size(),
                  1u)
            << log;
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
