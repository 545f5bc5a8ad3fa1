// A deletion applies only to the version it deleted: a file made again at the
// path of a deleted file, or changed after the deletion while its side was
// stopped, is a later version. It stays where it was made and reaches the
// other side; neither side deletes or archives it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// The agents tell each other their state every two seconds; a tree must
// hold still for longer than that after it reached its expected state.
constexpr const char* kRecreatedStateInterval = "\"state_notify_interval\": 2,\n  ";
constexpr std::chrono::seconds kRecreatedSettle{5};

// Waits until a new second has begun, so that what comes next carries a
// later time than what came before.
bool RecreatedNextSecond() {
    const time_t now = ::time(nullptr);
    return PollUntil([&] { return ::time(nullptr) > now; });
}

// The files of tree (without folders) with their bytes.
std::map<std::string, std::string> RecreatedFiles(const Tree& tree) {
    std::map<std::string, std::string> files;
    for (const auto& [path, item] : tree)
        if (!item.directory) files[path] = item.content;
    return files;
}

// Both running: a file is deleted on one side; once the deletion has reached
// the other side, one of them makes a new file at the path.
TEST_F(TwoAgentsTest, AFileMadeAgainAfterItsDeletionReachesBothSides) {
    struct Case {
        const char* path;
        bool deleteOnA;
        bool makeOnA;
    };
    const Case cases[] = {
        {"deleted-on-a/made-on-b.txt", true, false},
        {"deleted-on-b/made-on-a.txt", false, true},
        {"deleted-on-a/made-on-a.txt", true, true},
    };
    for (const Case& c : cases) ASSERT_TRUE(PutFile(InA(c.path), std::string("first version of ") + c.path));
    ASSERT_TRUE(PutFile(InA("untouched.txt"), "stays as it is"));
    ConfigureBoth(false, kRecreatedStateInterval, kRecreatedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    std::map<std::string, std::string> expected;
    expected["untouched.txt"] = "stays as it is";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string deleter = c.deleteOnA ? InA(c.path) : InB(c.path);
        const std::string other = c.deleteOnA ? InB(c.path) : InA(c.path);
        ASSERT_EQ(::unlink(deleter.c_str()), 0);
        ASSERT_TRUE(PollUntil([&] { return !testsupport::Exists(other); })) << LogTails();
        ASSERT_TRUE(RecreatedNextSecond());

        const std::string made = std::string("made again after the deletion: ") + c.path;
        ASSERT_TRUE(PutFile(c.makeOnA ? InA(c.path) : InB(c.path), made));
        expected[c.path] = made;
        ASSERT_TRUE(PollUntil([&] {
            return testsupport::ReadFile(InA(c.path)) == made && testsupport::ReadFile(InB(c.path)) == made;
        })) << LogTails();
    }
    ASSERT_TRUE(WaitTreesEqual(false));
    // Nothing undoes the new files afterwards.
    EXPECT_FALSE(PollUntil(
        [&] {
            return RecreatedFiles(ReadTree(folderA_, true)) != expected ||
                   RecreatedFiles(ReadTree(folderB_, true)) != expected;
        },
        kRecreatedSettle))
        << LogTails();
    EXPECT_EQ(RecreatedFiles(ReadTree(folderA_, true)), expected);
    EXPECT_EQ(RecreatedFiles(ReadTree(folderB_, true)), expected);
    for (const auto& [path, content] : expected) {
        EXPECT_FALSE(ArchivedContents(folderA_).count(content)) << path << "\n" << LogTails();
        EXPECT_FALSE(ArchivedContents(folderB_).count(content)) << path << "\n" << LogTails();
    }
    StopBoth(SIGTERM);
}

// Both users delete the file, A later and while stopped; B then makes it
// again, and B's scan of the new file is held back. A's deletion reaches B
// once A runs: it is of the version B had removed already, and must not take
// the new file, which B's tree has not seen yet.
TEST_F(TwoAgentsTest, AFileMadeAgainBeforeItsSideIndexedItOutlivesALaterDeletionFromThePeer) {
    const std::string path = "echo/made-again.bin";
    ASSERT_TRUE(PutFile(InA(path), RandomBytes(40000, 1)));
    ASSERT_TRUE(PutFile(b_->Storage() + "/FileDelayConfig", "{\"made-again.bin\": 10}"));
    ConfigureBoth(false, kRecreatedStateInterval, kRecreatedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    ASSERT_TRUE(a_->Stop(SIGTERM));

    ASSERT_EQ(::unlink(InB(path).c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b_->LogSinceStart(), "processing entry removal").empty(); }))
        << LogTails();
    ASSERT_TRUE(RecreatedNextSecond());
    ASSERT_EQ(::unlink(InA(path).c_str()), 0);
    ASSERT_TRUE(RecreatedNextSecond());
    const std::string made = RandomBytes(50000, 2);
    ASSERT_TRUE(PutFile(InB(path), made));
    ASSERT_TRUE(a_->Start());

    ASSERT_TRUE(PollUntil([&] {
        return testsupport::ReadFile(InA(path)) == made && testsupport::ReadFile(InB(path)) == made;
    })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false));
    EXPECT_FALSE(PollUntil([&] { return testsupport::ReadFile(InB(path)) != made; }, kRecreatedSettle));
    EXPECT_FALSE(ArchivedContents(folderB_).count(made)) << LogTails();
    EXPECT_FALSE(ArchivedContents(folderA_).count(made)) << LogTails();
    StopBoth(SIGTERM);
}

// A deletes many files while B is stopped; B changes some of them while
// stopped, after the deletion. After B's start the changed files survive on
// B and reach A; every other deletion applies on B.
TEST_F(TwoAgentsTest, FilesChangedWhileStoppedAfterAMassDeletionSurvive) {
    constexpr int kFiles = 150;
    constexpr int kEditEvery = 30;  // five of them
    auto pathOf = [](int i) { return "mass/file-" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(PutFile(InA(pathOf(i)), "original content of file " + std::to_string(i)));
    ConfigureBoth(false, kRecreatedStateInterval, kRecreatedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    ASSERT_TRUE(b_->Stop(SIGTERM));

    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(::unlink(InA(pathOf(i)).c_str()), 0);
    ASSERT_TRUE(PollUntil([&] {
        return LinesWith(a_->LogSinceStart(), "processing entry removal").size() >= size_t(kFiles);
    })) << LogTails();
    ASSERT_TRUE(RecreatedNextSecond());

    std::map<std::string, std::string> expected;
    for (int i = 0; i < kFiles; i += kEditEvery) {
        const std::string edited = "edited on B while it was stopped, file " + std::to_string(i);
        ASSERT_TRUE(testsupport::WriteFile(InB(pathOf(i)), edited));
        expected[pathOf(i)] = edited;
    }
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] {
        return RecreatedFiles(ReadTree(folderA_, true)) == expected &&
               RecreatedFiles(ReadTree(folderB_, true)) == expected;
    })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false));
    EXPECT_FALSE(PollUntil(
        [&] {
            return RecreatedFiles(ReadTree(folderA_, true)) != expected ||
                   RecreatedFiles(ReadTree(folderB_, true)) != expected;
        },
        kRecreatedSettle))
        << LogTails();
    for (const auto& [path, content] : expected) {
        EXPECT_FALSE(ArchivedContents(folderA_).count(content)) << path << "\n" << LogTails();
        EXPECT_FALSE(ArchivedContents(folderB_).count(content)) << path << "\n" << LogTails();
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
