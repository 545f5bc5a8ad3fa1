// The log of a receiving agent stays within what its settings allow while a
// whole folder floods it with lines: log_size and max_compressed_logs given
// in the configuration file bound sync.log and its old files from the first
// start on.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/ZipReader.h"

namespace e2e {
namespace {

constexpr uint64_t kRotationMiB = 1048576;
constexpr int kFloodFiles = 1500;
constexpr uint64_t kKeptOldLogs = 2;
// Rotation happens at the first line past the size; header and that line on top.
constexpr uint64_t kRotationSlack = 64 * 1024;

struct ReceiverLogFiles {
    uint64_t live = 0;  // bytes of sync.log
    uint64_t old = 0;   // rotated logs: archives and files waiting for compression
    uint64_t pending = 0;
};

ReceiverLogFiles ReadReceiverLogFiles(const std::string& storage) {
    ReceiverLogFiles files;
    const std::set<std::string> names = testsupport::ListDir(storage);
    for (const std::string& name : names) {
        if (name.rfind("sync.log", 0) != 0) continue;
        struct stat st {};
        if (::stat((storage + "/" + name).c_str(), &st) != 0) continue;
        if (name == "sync.log") {
            files.live = static_cast<uint64_t>(st.st_size);
        } else if (name.size() > 9 && name.compare(name.size() - 9, 9, ".logtozip") == 0) {
            ++files.old;
            ++files.pending;
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
            // Beside its pending file it is that rotated log being compressed.
            if (!names.count(name + ".logtozip")) ++files.old;
        }
    }
    return files;
}

class LogRotationTest : public TwoAgentsTest {};

TEST_F(LogRotationTest, ConfiguredLimitsBoundTheReceiversLogWhileItSyncs) {
    for (int i = 0; i < kFloodFiles; ++i) {
        const std::string name = std::to_string(i / 100) + "/" + std::to_string(i) + ".bin";
        ASSERT_TRUE(PutFile(InA(name), RandomBytes(1024, static_cast<uint32_t>(i))));
    }
    ConfigureBoth(false, "", "\"log_size\": 1,\n  \"max_compressed_logs\": " + std::to_string(kKeptOldLogs) + ",\n  ");
    StartBoth();

    // Sampled all along: a new old file may sit beside the kept ones until
    // the next expiry pass, never more.
    std::atomic<bool> done{false};
    ReceiverLogFiles worst;
    uint64_t samples = 0;
    std::thread sampler([&] {
        while (!done.load()) {
            const ReceiverLogFiles now = ReadReceiverLogFiles(b_->Storage());
            worst.live = std::max(worst.live, now.live);
            worst.old = std::max(worst.old, now.old);
            ++samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const ::testing::AssertionResult equal = WaitTreesEqual(false, std::chrono::seconds(150));
    done.store(true);
    sampler.join();
    ASSERT_TRUE(equal) << LogTails();

    EXPECT_GT(samples, 0u);
    EXPECT_LE(worst.live, kRotationMiB + kRotationSlack);
    EXPECT_LE(worst.old, kKeptOldLogs + 1);
    // Once compression caught up: exactly the kept archives, each a rotated
    // sync.log just past the size.
    ASSERT_TRUE(PollUntil([&] {
        const ReceiverLogFiles now = ReadReceiverLogFiles(b_->Storage());
        return now.pending == 0 && now.old == kKeptOldLogs;
    })) << "old files: " << ReadReceiverLogFiles(b_->Storage()).old;
    for (const std::string& name : testsupport::ListDir(b_->Storage())) {
        if (name.rfind("sync.log.", 0) != 0) continue;
        const std::vector<testsupport::ZipEntry> entries = testsupport::ReadZip(b_->Storage() + "/" + name);
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0].name, "sync.log");
        EXPECT_GT(entries[0].content.size(), kRotationMiB) << name;
        EXPECT_LE(entries[0].content.size(), kRotationMiB + kRotationSlack) << name;
    }
    EXPECT_LE(ReadReceiverLogFiles(b_->Storage()).live, kRotationMiB + kRotationSlack);
}

}  // namespace
}  // namespace e2e
