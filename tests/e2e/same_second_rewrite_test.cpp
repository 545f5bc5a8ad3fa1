// A same-size rewrite made in the wall second an agent recorded the file in
// (A just indexed it, B just placed its download) leaves size and
// whole-second times as they were; the new bytes still reach the other side.

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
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

// Sleeps to just past the next wall-clock second.
void WaitForSecondStart() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 2'000'000));
}

// Polls without pause until path holds content or the deadline passes.
bool HoldsSoon(const std::string& path, const std::string& content, std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
        if (testsupport::ReadFile(path) == content) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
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

}  // namespace
}  // namespace e2e
