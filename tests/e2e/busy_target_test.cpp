// A file whose path is busy on B for a moment (a mount on it: every rename to
// or from the path gets EBUSY) when B places A's new version of it: the
// placement fails for a passing reason and is tried again within seconds,
// not after the download-error reset. B ends with A's bytes, its old version
// in its archive.

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// Files are hashed when found: a hash made while A serves B would give A's
// entry a new owner time in the middle of B's retries.
constexpr const char* kBusyStateInterval = "\"state_notify_interval\": 2,\n  \"lazy_indexing\": false,\n  ";
// How long the path stays busy, and how soon after that the file must be there.
constexpr std::chrono::seconds kBusyHeld{4};
constexpr std::chrono::seconds kBusyArrival{12};

class BusyTargetTest : public TwoAgentsTest {
protected:
    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
        if (!held_.empty()) ::umount2(held_.c_str(), MNT_DETACH);
    }

    // The path mounted on itself: its bytes and times stay, its renames fail.
    ::testing::AssertionResult Hold(const std::string& path) {
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return ::testing::AssertionFailure() << "bind mount on " << path << ": " << std::strerror(errno);
        held_ = path;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Release() {
        if (::umount2(held_.c_str(), 0) != 0)
            return ::testing::AssertionFailure() << "unmount " << held_ << ": " << std::strerror(errno);
        held_.clear();
        return ::testing::AssertionSuccess();
    }

    std::string held_;
};

TEST_F(BusyTargetTest, ADownloadPlacedOnABusyPathArrivesOnceThePathIsFree) {
    struct Case {
        const char* name;
        size_t size;  // 1 KiB goes direct, 3 MiB through a partial file
    };
    const Case cases[] = {{"busy-small.bin", 1024}, {"busy-big.bin", 3u << 20}};
    uint32_t seed = 7;
    for (const Case& c : cases) ASSERT_TRUE(PutFile(InA(c.name), RandomBytes(c.size, seed++)));
    ConfigureBoth(false, kBusyStateInterval, kBusyStateInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = testsupport::ReadFile(InB(c.name));
        ASSERT_TRUE(Hold(InB(c.name)));
        const std::string after = RandomBytes(c.size, seed++);
        ASSERT_TRUE(PutFile(InA(c.name), after));
        // B has the new version and fails to place it.
        ASSERT_TRUE(PollUntil([&] {
            return !LinesWith(b_->LogSinceStart(), std::string("Error downloading file \"") + c.name).empty();
        })) << LogTails();
        std::this_thread::sleep_for(kBusyHeld);
        ASSERT_TRUE(Release());
        EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(c.name)) == after; }, kBusyArrival))
            << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false));
        EXPECT_EQ(testsupport::ReadFile(InA(c.name)), after);
        EXPECT_TRUE(ArchivedContents(folderB_).count(before)) << LogTails();
        EXPECT_FALSE(ArchivedContents(folderB_).count(after));
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
