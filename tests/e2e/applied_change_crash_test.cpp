// An agent killed right after it applied the other side's change on disk
// (placed a downloaded file, removed a deleted one, made a new folder) must
// not take that change for a change of its own after the restart: the other
// side's later change, made while it was down, is what both sides end with,
// and it is in nobody's archive.

#include <signal.h>
#include <sys/stat.h>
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

constexpr const char* kAppliedStateInterval = "\"state_notify_interval\": 2,\n  ";

// Polls as fast as it can: the time between the disk step and the save of
// its entry is short.
bool AppliedSoon(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(TwoAgentsTest, AReceiverKilledRightAfterApplyingAChangeKeepsTheOtherSidesLaterChange) {
    enum class Step { kChange, kDelete, kMakeFolder };
    struct Case {
        const char* what;
        const char* path;
        Step step;
    };
    // A's change reaches B, B is killed at once; while B is down A makes a
    // later change: the file written again, or the new folder removed.
    const Case cases[] = {
        {"a changed file placed", "placed.txt", Step::kChange},
        {"a deleted file removed", "removed.txt", Step::kDelete},
        {"a new folder made", "made-folder", Step::kMakeFolder},
    };
    for (const Case& c : cases) {
        if (c.step == Step::kMakeFolder) continue;
        ASSERT_TRUE(PutFile(InA(c.path), std::string("first version of ") + c.path));
    }
    ConfigureBoth(false, kAppliedStateInterval, kAppliedStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string second = std::string("second version, from A, of ") + c.path;
        std::function<bool()> applied;
        switch (c.step) {
            case Step::kChange:
                ASSERT_TRUE(testsupport::WriteFile(InA(c.path), second));
                applied = [&] { return testsupport::ReadFile(InB(c.path)) == second; };
                break;
            case Step::kDelete:
                ASSERT_EQ(::unlink(InA(c.path).c_str()), 0);
                applied = [&] { return !testsupport::Exists(InB(c.path)); };
                break;
            case Step::kMakeFolder:
                ASSERT_EQ(::mkdir(InA(c.path).c_str(), 0755), 0);
                applied = [&] { return IsFolder(InB(c.path)); };
                break;
        }
        ASSERT_TRUE(AppliedSoon(applied)) << LogTails();
        ASSERT_TRUE(b_->Stop(SIGKILL));

        // A's next change is later than anything B saw before it was killed.
        const time_t now = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 1; }));
        const std::string latest = std::string("latest version, made on A while B was down, of ") + c.path;
        if (c.step == Step::kMakeFolder) {
            ASSERT_EQ(::rmdir(InA(c.path).c_str()), 0);
        } else {
            ASSERT_TRUE(testsupport::WriteFile(InA(c.path), latest));
        }
        const auto holdsLatest = [&](const std::string& path) {
            return c.step == Step::kMakeFolder ? !testsupport::Exists(path) : testsupport::ReadFile(path) == latest;
        };
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 3; }));

        ASSERT_TRUE(b_->Start());
        ASSERT_TRUE(PollUntil([&] { return holdsLatest(InA(c.path)) && holdsLatest(InB(c.path)); })) << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false));
        // Nothing undoes it afterwards.
        EXPECT_FALSE(PollUntil([&] { return !holdsLatest(InA(c.path)) || !holdsLatest(InB(c.path)); },
                               std::chrono::seconds(5)))
            << LogTails();
        EXPECT_FALSE(ArchivedContents(folderA_).count(latest)) << LogTails();
        EXPECT_FALSE(ArchivedContents(folderB_).count(latest)) << LogTails();
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
