// A same-size rewrite made in the wall second an agent recorded the file in
// (A just indexed it, B just placed its download, A hashed it from that
// second into the next) leaves size and whole-second times as they were; the
// new bytes still reach the other side.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr const char* kSameSecondInterval = "\"state_notify_interval\": 2,\n  ";
constexpr int kAttempts = 30;

int64_t MTimeSecond(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

// Sleeps to 20 ms past the next wall-clock second: a file written sooner
// may still be stamped with the second before by the coarse clock that the
// kernel gives mtimes (a tick behind, up to 10 ms).
void WaitForSecondStart() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 20'000'000));
}

// Polls without pause until path holds content or the deadline passes.
bool HoldsSoon(const std::string& path, const std::string& content, std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
        if (testsupport::ReadFile(path) == content) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Whether the two files hold the same bytes, read a block at a time.
bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    if (!x || !y) return false;
    std::string p(1 << 20, '\0');
    std::string q(1 << 20, '\0');
    while (true) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || p.compare(0, x.gcount(), q, 0, y.gcount()) != 0) return false;
        if (x.gcount() == 0 || !x || !y) return !x && !y;
    }
}

// Polls without pause until the log since the agent's start has a line with
// needle; the wall second it was seen in, or -1.
int64_t SecondLogged(const Agent& agent, const std::string& needle, std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
        if (agent.LogSinceStart().find(needle) != std::string::npos) return ::time(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

class SameSecondRewriteTest : public TwoAgentsTest {
protected:
    // Without their databases and files, so that the next start indexes and
    // fetches at once.
    void StartAfresh() {
        for (const std::string& dir : {a_->Storage(), b_->Storage()}) {
            std::filesystem::remove_all(dir);
            std::filesystem::create_directory(dir);
        }
        for (const std::string& dir : {InA(""), InB("")})
            for (const auto& item : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(item.path());
    }
};

TEST_F(SameSecondRewriteTest, ASameSizeRewriteInTheSecondTheFileWasRecordedReachesTheOtherSide) {
    ConfigureBoth(false, kSameSecondInterval, kSameSecondInterval);
    struct Case {
        const char* what;
        bool rewriteOnB;
    };
    const Case cases[] = {{"rewritten where it was written", false}, {"rewritten where it was downloaded", true}};
    uint32_t seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool raced = false;
        std::string rewritten;
        std::string name;
        // A's first scan indexes a file at once and B fetches it as soon as
        // the two are connected: started together, that can fall within the
        // file's mtime second.
        for (int attempt = 0; attempt < kAttempts && !raced; ++attempt) {
            name = "racy-" + std::to_string(seed) + ".bin";
            const std::string first = RandomBytes(64 << 10, seed++);
            WaitForSecondStart();
            const auto secondEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(950);
            ASSERT_TRUE(testsupport::WriteFile(InA(name), first));
            const int64_t written = MTimeSecond(InA(name));
            StartBothAtOnce();
            const bool arrived = HoldsSoon(InB(name), first, secondEnd);
            const std::string at = c.rewriteOnB ? InB(name) : InA(name);
            if (arrived && ::time(nullptr) == written) {
                rewritten = first;
                for (size_t i = 0; i < rewritten.size(); i += 4096) rewritten[i] ^= 0x5A;
                ASSERT_TRUE(testsupport::WriteFile(at, rewritten));
                // Only a rewrite in the recorded second makes the race.
                raced = MTimeSecond(at) == written;
                if (raced) break;
            }
            // The second passed first: both start afresh, as new agents do.
            ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
            StopBoth(SIGTERM);
            StartAfresh();
        }
        ASSERT_TRUE(raced) << "no attempt rewrote the file within the second it was recorded in";
        const std::string other = c.rewriteOnB ? InA(name) : InB(name);
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(other) == rewritten; }, std::chrono::seconds(30)))
            << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false));
        StopBoth(SIGTERM);
        StartAfresh();
    }
}

// Writes bytes over the file's start in place: same size, mtime the present
// second.
void WriteAtStart(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A file B already holds is touched in the second A's first scan begins
// hashing it; a rewrite of bytes already hashed, in that second, keeps size
// and mtime second, and the hash A records is still the one B holds, so no
// download would ever show the change. When the hashing ends in a later
// second, the file must still be looked at again.
TEST_F(SameSecondRewriteTest, ARewriteInTheMtimeSecondOfAFileHashedIntoTheNextSecondReachesTheOtherSide) {
    ConfigureBoth(false, kSameSecondInterval, kSameSecondInterval);
    constexpr uint64_t kSize = uint64_t{384} << 20;
    constexpr int kHashedAttempts = 60;
    const std::string path = InA("big.bin");
    ASSERT_TRUE(PutLargeRandomFile(root_ / "big.staging", path, kSize));
    std::string original(16, '\0');
    std::ifstream(path, std::ios::binary).read(original.data(), static_cast<std::streamsize>(original.size()));
    std::string changed = original;
    for (char& b : changed) b = static_cast<char>(b ^ 0x5A);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(90))) << LogTails();
    StopBoth(SIGTERM);

    const std::string begun = "Setup entry job \"NewEntryJob\" for path \"big.bin\", next state is \"PERFORM_DISK\"";
    const std::string hashed = "big.bin\"]: indexing complete";
    bool raced = false;
    // A's time from its launch to the job, and the job's hashing time, learnt
    // as the attempts go: an idle machine hashes the file in tens of
    // milliseconds, a loaded one in hundreds.
    std::chrono::milliseconds startup{1100};
    int64_t hashingMillis = 300;
    for (int attempt = 0; attempt < kHashedAttempts && !raced; ++attempt) {
        // Its database started anew, A hashes what it holds in its first scan.
        std::filesystem::remove_all(a_->Storage());
        std::filesystem::create_directory(a_->Storage());
        WriteAtStart(path, original);
        // Launched so that the hashing begins late in the next second, early
        // enough for the rewrite 20 ms on, and may end in the one after.
        WaitForSecondStart();
        const auto next = std::chrono::system_clock::now() + std::chrono::milliseconds(1000);
        const int64_t before = std::max<int64_t>(hashingMillis - 20, 0) * (1 + attempt % 4) / 5;
        const auto target = next + std::chrono::milliseconds(980 - before);
        std::this_thread::sleep_until(target - startup);
        const auto launched = std::chrono::system_clock::now();
        a_->Launch();
        std::this_thread::sleep_until(next);
        const int64_t second = ::time(nullptr);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);  // touched: the bytes B holds
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const int64_t begunAt = SecondLogged(*a_, begun, end);
        ASSERT_NE(begunAt, -1) << a_->LogSinceStart();
        startup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - launched);
        if (begunAt == second) {
            // Past the first block, so that the hash is of the bytes B holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            WriteAtStart(path, changed);
            const int64_t hashedAt = SecondLogged(*a_, hashed, end);
            ASSERT_NE(hashedAt, -1) << a_->LogSinceStart();
            raced = MTimeSecond(path) == second && hashedAt > second;
        }
        const std::string took = "big.bin\"]: indexing complete - success - duration: ";
        if (SecondLogged(*a_, took, end) != -1) {
            const std::string log = a_->LogSinceStart();
            hashingMillis = std::atoll(log.c_str() + log.find(took) + took.size());
        }
        ASSERT_TRUE(a_->WaitStarted());
        if (!raced) {
            ASSERT_TRUE(a_->Stop(SIGTERM));
        }
    }
    ASSERT_TRUE(raced) << "no attempt rewrote the file in the second its hashing began and ended after";
    ASSERT_TRUE(b_->Start());
    const bool same = PollUntil(
        [&] {
            std::string start(16, '\0');
            std::ifstream(InB("big.bin"), std::ios::binary).read(start.data(), 16);
            return start == changed && PartialFiles(InB("")).empty() && SameBytes(path, InB("big.bin"));
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(same) << LogTails();
    StopBoth(SIGTERM);
}

// A stops just after it recorded a file (its check of that second's
// rewrites goes with the process), and the file is then rewritten at the
// same size within its mtime second (the time put back as the kernel would
// have left it). The start after must still look at its content.
TEST_F(SameSecondRewriteTest, ARewriteInTheMtimeSecondOfAFileRecordedJustBeforeAStopReachesTheOtherSide) {
    ConfigureBoth(false, kSameSecondInterval, kSameSecondInterval);
    struct Case {
        const char* what;
        int signal;
    };
    const Case cases[] = {{"stopped", SIGTERM}, {"killed", SIGKILL}};
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    uint32_t seed = 41;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("late-") + c.what + ".bin";
        const std::string first = RandomBytes(64 << 10, seed++);
        ASSERT_TRUE(testsupport::WriteFile(InA(name), first));
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(name)) == first; }, std::chrono::seconds(30)))
            << LogTails();
        ASSERT_TRUE(a_->Stop(c.signal));
        struct stat st {};
        ASSERT_EQ(::stat(InA(name).c_str(), &st), 0);
        std::string rewritten = first;
        for (size_t i = 0; i < rewritten.size(); i += 4096) rewritten[i] ^= 0x5A;
        ASSERT_TRUE(testsupport::WriteFile(InA(name), rewritten));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, InA(name).c_str(), times, 0), 0);
        ASSERT_TRUE(a_->Start());
        EXPECT_TRUE(
            PollUntil([&] { return testsupport::ReadFile(InB(name)) == rewritten; }, std::chrono::seconds(60)))
            << LogTails();
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
