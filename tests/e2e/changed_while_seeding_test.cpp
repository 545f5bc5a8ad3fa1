// A file whose bytes change while its size and times stay as recorded (a
// program that restores the modification time, a rewrite within the second
// it was recorded in) looks unchanged to every lookup. The agent that seeds
// it finds the change when a piece it reads no longer matches; the file is
// then indexed again and the new bytes reach every peer.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr const char* kSeedingInterval = "\"state_notify_interval\": 2,\n  ";

}  // namespace

TEST_F(TwoAgentsTest, AFileChangedBehindItsRecordedTimesIsIndexedAgainWhenItsSeederReadsIt) {
    constexpr size_t kSize = 4 << 20;
    const std::string path = InA("kept-times.bin");
    ASSERT_TRUE(PutFile(path, RandomBytes(kSize, 41)));
    // Written an hour ago: no lookup in its modification second.
    const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0);
    ConfigureBoth(false, kSeedingInterval, kSeedingInterval);
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(PollUntil([&] { return a_->LogSinceStart().find("kept-times.bin\"]: indexing complete") != std::string::npos; }))
        << a_->LogSinceStart();

    // Other bytes, same size, the old modification time put back.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string changed = RandomBytes(kSize, 42);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    // The change's event is looked at, and the file found as recorded.
    ASSERT_TRUE(PollUntil([&] {
        return a_->LogSinceStart().find("\"CheckFileOnFSEventJob\" for path \"kept-times.bin\"") != std::string::npos;
    })) << a_->LogSinceStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ASSERT_TRUE(b_->Start());
    // On a slow machine B's tries may all fail before A has indexed the file
    // again; B then waits a minute before it asks once more.
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("kept-times.bin")) == changed; },
                          std::chrono::seconds(150)))
        << LogTails();
    EXPECT_TRUE(WaitTreesEqual(false));
    StopBoth(SIGTERM);
}

}  // namespace e2e
