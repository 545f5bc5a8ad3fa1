// A file that another program changes the moment B has placed its download
// is B's local change: it reaches A, whatever the change and whichever road
// (direct or through a partial file) brought the download.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// The agents tell each other their state every two seconds, not ten.
constexpr const char* kChangedAfterDownloadInterval = "\"state_notify_interval\": 2,\n  ";

// Polls without the usual 50 ms pause: the change must follow the placing
// as closely as a program watching the folder could.
bool ChangedAfterDownloadSeen(const std::string& path, const std::string& content) {
    const auto end = std::chrono::steady_clock::now() + kStepDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (testsupport::ReadFile(path) == content) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST_F(TwoAgentsTest, AChangeMadeRightAfterADownloadReachesTheOtherSide) {
    ASSERT_TRUE(PutFile(InA("start.txt"), "both agents are up"));
    ConfigureBoth(false, kChangedAfterDownloadInterval, kChangedAfterDownloadInterval);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false));

    struct Case {
        const char* what;
        size_t size;  // of A's version: 1 KiB goes direct, 3 MiB through a partial file
        std::function<std::string(const std::string& path, const std::string& placed)> change;
    };
    const Case cases[] = {
        {"same size, other bytes", 1024,
         [](const std::string& path, const std::string& placed) {
             std::string bytes = placed;
             bytes[bytes.size() / 2] ^= 0x5A;
             return testsupport::WriteFile(path, bytes) ? bytes : std::string();
         }},
        {"appended", 1024,
         [](const std::string& path, const std::string& placed) {
             const std::string bytes = placed + "appended on B";
             return testsupport::WriteFile(path, bytes) ? bytes : std::string();
         }},
        {"replaced by a rename", 1024,
         [](const std::string& path, const std::string&) {
             const std::string bytes = RandomBytes(900, 91);
             const std::string beside = path + ".new";
             if (!testsupport::WriteFile(beside, bytes) || ::rename(beside.c_str(), path.c_str()) != 0) return std::string();
             return bytes;
         }},
        {"big, same size, other bytes", 3u << 20,
         [](const std::string& path, const std::string& placed) {
             std::string bytes = placed;
             bytes[12345] ^= 0x5A;
             return testsupport::WriteFile(path, bytes) ? bytes : std::string();
         }},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "changed-" + std::to_string(seed) + ".bin";
        const std::string placed = RandomBytes(c.size, seed++);
        ASSERT_TRUE(PutFile(InA(name), placed));
        ASSERT_TRUE(ChangedAfterDownloadSeen(InB(name), placed)) << LogTails();
        const std::string changed = c.change(InB(name), placed);
        ASSERT_FALSE(changed.empty());
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InA(name)) == changed; })) << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false));
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
