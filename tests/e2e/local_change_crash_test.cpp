// An agent killed after its peer learnt of a local change (a new file, a
// deletion, a rename), before its periodic save, must come back knowing the
// change as it announced it: the restart gives no file a fresh version, so
// what the other side's user did meanwhile stands on both sides.

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr const char* kStateInterval = "\"state_notify_interval\": 2,\n  ";

// The log's lines that hold both texts.
size_t CountLines(const std::string& log, const std::string& first, const std::string& second) {
    size_t count = 0;
    for (const std::string& line : LinesWith(log, first)) count += line.find(second) != std::string::npos ? 1 : 0;
    return count;
}

// The wall clock's second.
time_t WallSecond() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Until the wall clock has just turned a second (past the coarse clock's
// lag); answers that second.
time_t SleepToNextSecond() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long wait = 1020000000L - now.tv_nsec;
    const timespec rest{wait / 1000000000L, wait % 1000000000L};
    ::nanosleep(&rest, nullptr);
    return WallSecond();
}

TEST_F(TwoAgentsTest, AnAgentKilledAfterAnnouncingALocalChangeKeepsWhatTheOtherUserDidMeanwhile) {
    enum class Local { kCreate, kDelete, kRenameFolder };
    // kDeletedOnA: A's user deletes the file on A just before the kill, too
    // soon for A to see it; B's user does nothing.
    enum class Meanwhile { kDelete, kRename, kEdit, kMakeAgain, kDeletedOnA };
    struct Case {
        const char* what;
        Local local;         // what A's user does; B applies it, then A is killed
        Meanwhile meanwhile; // what B's user does while A is down
        const char* path;    // the file both sides must agree on
        const char* renamed; // where B's user moves it (kRename), else a path that must stay absent
    };
    const Case cases[] = {
        {"A's new file deleted on B", Local::kCreate, Meanwhile::kDelete, "new-deleted.txt", nullptr},
        {"A's new file renamed on B", Local::kCreate, Meanwhile::kRename, "new-renamed.txt", "renamed-on-b.txt"},
        {"A's new file edited on B", Local::kCreate, Meanwhile::kEdit, "new-edited.txt", nullptr},
        {"A's deleted file made again on B", Local::kDelete, Meanwhile::kMakeAgain, "deleted-made-again.txt", nullptr},
        // The old path is checked too: it must not come back.
        {"a file in A's renamed folder deleted on B", Local::kRenameFolder, Meanwhile::kDelete, "moved/inner.txt",
         "before/inner.txt"},
        {"A's new file deleted on A as it was killed", Local::kCreate, Meanwhile::kDeletedOnA, "new-deleted-on-a.txt",
         nullptr},
    };
    for (const Case& c : cases) {
        if (c.local == Local::kDelete) {
            ASSERT_TRUE(PutFile(InA(c.path), std::string("stored before, ") + c.path));
        } else if (c.local == Local::kRenameFolder) {
            ASSERT_TRUE(PutFile(InA("before/inner.txt"), "inside a folder"));
        }
    }
    ConfigureBoth(false, kStateInterval, kStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string made = std::string("made on A, ") + c.path;
        std::function<bool()> applied;
        switch (c.local) {
            case Local::kCreate:
                ASSERT_TRUE(PutFile(InA(c.path), made));
                applied = [&] { return testsupport::ReadFile(InB(c.path)) == made; };
                break;
            case Local::kDelete:
                ASSERT_EQ(::unlink(InA(c.path).c_str()), 0);
                applied = [&] { return !testsupport::Exists(InB(c.path)); };
                break;
            case Local::kRenameFolder:
                ASSERT_EQ(::rename(InA("before").c_str(), InA("moved").c_str()), 0);
                applied = [&] { return testsupport::Exists(InB(c.path)) && !testsupport::Exists(InB("before")); };
                break;
        }
        ASSERT_TRUE(PollUntil(applied)) << LogTails();
        if (c.meanwhile == Meanwhile::kDeletedOnA) {
            ASSERT_EQ(::unlink(InA(c.path).c_str()), 0);
        }
        ASSERT_TRUE(a_->Stop(SIGKILL));

        // B's user acts later than anything A did before it was killed.
        const time_t now = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 1; }));
        const std::string latest = std::string("written on B while A was down, ") + c.path;
        // What both sides hold at the end: the file's bytes, or nothing.
        std::string expectAtPath;
        std::string expectAtRenamed;
        switch (c.meanwhile) {
            case Meanwhile::kDelete:
                ASSERT_EQ(::unlink(InB(c.path).c_str()), 0);
                break;
            case Meanwhile::kRename:
                ASSERT_EQ(::rename(InB(c.path).c_str(), InB(c.renamed).c_str()), 0);
                expectAtRenamed = made;
                break;
            case Meanwhile::kDeletedOnA:
                break;
            case Meanwhile::kEdit:
            case Meanwhile::kMakeAgain:
                ASSERT_TRUE(testsupport::WriteFile(InB(c.path), latest));
                expectAtPath = latest;
                break;
        }
        const auto holds = [&](const std::string& root) {
            const auto at = [&](const char* relative, const std::string& want) {
                const std::string path = root + "/" + relative;
                return want.empty() ? !testsupport::Exists(path) : testsupport::ReadFile(path) == want;
            };
            return at(c.path, expectAtPath) && (c.renamed == nullptr || at(c.renamed, expectAtRenamed));
        };
        ASSERT_TRUE(PollUntil([&] {
            return (c.meanwhile == Meanwhile::kDeletedOnA || holds(folderB_)) && ::time(nullptr) > now + 3;
        }));

        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(PollUntil([&] { return holds(folderA_) && holds(folderB_); })) << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false));
        // Nothing undoes it afterwards: no version of A's from before the
        // kill comes back on either side.
        EXPECT_FALSE(PollUntil([&] { return !holds(folderA_) || !holds(folderB_); }, std::chrono::seconds(8)))
            << LogTails();
        if (!expectAtPath.empty()) {
            EXPECT_FALSE(ArchivedContents(folderA_).count(latest)) << LogTails();
            EXPECT_FALSE(ArchivedContents(folderB_).count(latest)) << LogTails();
        }
    }
    StopBoth(SIGTERM);
}

// A run killed within a second of its start saved no core state: a restart
// in that second must still make ids above those the killed run gave its
// changes. Here the killed run announced a new folder and the file in it;
// its user deleted the file while the agent was down. The restart's
// deletion has the file's version time (the same second): only a later
// owner time makes it the newer version, else the agent takes its own old
// version back from the peer. The folder took the killed run's first id,
// the file its second; the deletion would take the first again.
TEST_F(TwoAgentsTest, AFileAnnouncedByARunKilledInItsFirstSecondStaysDeletedAfterARestartInThatSecond) {
    // Attempts in which the new file and its deletion fell in one second,
    // leaving the order to the owner times. A loaded machine misses the
    // second often: attempts that miss it are cheap, and there are many.
    constexpr int kAttempts = 40 / kSanitizerSlowdown;
    constexpr int kTiesWanted = 2;
    ConfigureBoth(false, kStateInterval, kStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    int ties = 0;
    for (int attempt = 0; attempt < kAttempts && ties < kTiesWanted; ++attempt) {
        const std::string path = "announced-" + std::to_string(attempt) + "/inner.txt";
        SCOPED_TRACE(path);
        const std::string made = "made on A while it was down, " + path;
        ASSERT_TRUE(a_->Stop(SIGKILL));
        // Found by the start's scan, indexed and announced at once; a new
        // file's version time is its modification time.
        const time_t second = SleepToNextSecond();
        ASSERT_TRUE(PutFile(InA(path), made));
        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(path)) == made; })) << LogTails();
        ASSERT_TRUE(a_->Stop(SIGKILL));
        ASSERT_EQ(::unlink(InA(path).c_str()), 0);
        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(PollUntil([&] {
            return CountLines(a_->LogSinceStart(), "processing entry removal", "/" + path + "\"") == 1;
        })) << LogTails();
        const bool tie = WallSecond() == second;
        ties += tie ? 1 : 0;
        const auto gone = [&] { return !testsupport::Exists(InA(path)) && !testsupport::Exists(InB(path)); };
        ASSERT_TRUE(PollUntil(gone, std::chrono::seconds(30))) << LogTails();
        // The old version would come back from B within a few seconds.
        if (tie) {
            EXPECT_FALSE(PollUntil([&] { return !gone(); }, std::chrono::seconds(5))) << LogTails();
        }
    }
    // An attempt fits in one second on a machine with time to spare, not
    // under a sanitizer or a full parallel run: the row then tests only the
    // restarts in later seconds, and says so.
    RecordProperty("attempts_within_one_second", ties);
    if (ties == 0) std::printf("no attempt fitted in one second on this machine\n");
    StopBoth(SIGTERM);
}

// Alone, with no peer to save for: what it indexed, removed or renamed
// before the kill is what it finds again, and nothing is new to it.
TEST_F(TwoAgentsTest, ALoneAgentKilledAfterIndexingFindsItsFilesAsItLeftThem) {
    constexpr int kFiles = 30;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(PutFile(InA("seed/s" + std::to_string(i) + ".bin"), RandomBytes(1 + 997 * i, i)));
    ConfigureBoth(false, kStateInterval, kStateInterval);
    ASSERT_TRUE(a_->Start());
    const auto scanned = [&] { return !LinesWith(a_->LogSinceStart(), "finished periodic scan").empty(); };
    ASSERT_TRUE(PollUntil([&] {
        return CountLines(a_->LogSinceStart(), "new entry: ", "/seed/s") == static_cast<size_t>(kFiles) &&
               scanned();
    })) << LogTails();
    // Changes after the first scan: a removal, a rename and a new file.
    ASSERT_EQ(::unlink(InA("seed/s0.bin").c_str()), 0);
    ASSERT_EQ(::rename(InA("seed/s1.bin").c_str(), InA("seed/r1.bin").c_str()), 0);
    ASSERT_TRUE(PutFile(InA("later.bin"), RandomBytes(5000, 99)));
    ASSERT_TRUE(PollUntil([&] {
        const std::string log = a_->LogSinceStart();
        return CountLines(log, "new entry: ", "/later.bin") == 1 &&
               CountLines(log, "processing file renaming ", "-> \"seed/r1.bin\"") == 1;
    })) << LogTails();
    // The removals come with the same events.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(a_->Stop(SIGKILL));

    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(PollUntil(scanned)) << LogTails();
    // What the scan found is indexed after it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string log = a_->LogSinceStart();
    // But for the file recorded without a hash in the run's last seconds:
    // it is hashed once more, as a hash sent to peers may have gone unsaved.
    EXPECT_EQ(LinesWith(log, "new entry: ").size(), CountLines(log, "new entry: ", "/later.bin")) << LogTails();
    EXPECT_LE(CountLines(log, "new entry: ", "/later.bin"), 1u) << LogTails();
    EXPECT_EQ(LinesWith(log, "processing removal for").size(), 0u) << LogTails();
    ASSERT_TRUE(a_->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
