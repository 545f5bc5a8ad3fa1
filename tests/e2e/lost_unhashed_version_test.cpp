// A's new file, indexed without its hash, reaches B; A is killed before it
// tells B the hashed version. While A is down its user renames the file and
// A's files database is emptied: started again, A knows nothing of the file
// and B's entry of it, owned by A, names a version no one can serve (B waits
// for its owner's hash, A holds the bytes no more). A takes it for removed
// here, as its user did: both sides end with the new name alone, B's copy
// of the old one in its archive.

#include <signal.h>
#include <stdio.h>

#include <string>

#include "e2e/TwoAgents.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

TEST_F(TwoAgentsTest, AnOwnerThatLostItsUnhashedFileAndItsRecordTakesTheFileForRemoved) {
    ASSERT_TRUE(PutFile(InA("first.bin"), RandomBytes(1000, 1)));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    // B may hear the hashed version before A is killed: then A starts again
    // as it was, and another new file tries again.
    constexpr int kTries = 5;
    std::string name, bytes;
    bool unhashedOnly = false;
    for (int i = 0; i < kTries; ++i) {
        name = "x" + std::to_string(i) + ".bin";
        bytes = RandomBytes(34769, 9 + uint32_t(i));
        ASSERT_TRUE(PutFile(InA(name), bytes));
        // The log is written behind the files: the file in place is the first sign.
        ASSERT_TRUE(PollSoon([&] { return testsupport::ReadFile(InB(name)) == bytes; })) << LogTails();
        ASSERT_TRUE(a_->Stop(SIGKILL));
        ASSERT_TRUE(PollUntil([&] {
            return !LinesWith(b_->LogSinceStart(), "Finished downloading file \"" + InB(name) + "\"").empty();
        }));
        unhashedOnly = true;
        for (const std::string& line : LinesWith(b_->LogSinceStart(), "got file from remote"))
            if (line.find("\"path\":\"" + name + "\"") != std::string::npos &&
                line.find("\"file_hash\"") != std::string::npos)
                unhashedOnly = false;
        if (unhashedOnly) break;
        // A file met by the start's scan is hashed there: the next is written after it.
        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(a_->LogSinceStart(), "finished periodic scan").empty(); }));
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    }
    ASSERT_TRUE(unhashedOnly) << "B heard every file's hashed version before A was killed";

    ASSERT_EQ(::rename(InA(name).c_str(), InA("y.bin").c_str()), 0);
    ASSERT_TRUE(EmptyFilesDatabases(a_->Storage()));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(testsupport::ReadFile(InA("y.bin")), bytes);
    EXPECT_EQ(testsupport::ReadFile(InB("y.bin")), bytes);
    EXPECT_TRUE(ArchivedContents(folderB_).count(bytes));
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
