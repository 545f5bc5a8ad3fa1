// An agent started with profiling on writes its core thread's cycles to
// profiler.dat in the storage folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/Profiler.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "util/process/ProcessState.h"

namespace {

class ProfilerAgentTest : public MessageThreadFixture {
protected:
    // The storage path and the profiler flag are process-wide, so both are remembered before they
    // are replaced; TearDown puts them back. The exit hook turns a failed read of the state file
    // into a test failure.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        savedEnabled_ = g_coreSettings.profiler_enabled;
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        CoreStateFile::SetExitHook(&FailOnExit);
    }
    void TearDown() override {
        SyncManager::Destroy();
        g_coreSettings.profiler_enabled = savedEnabled_;
        // Samples still queued are taken and dropped here, so they can't turn up in a later test
        // of the same process.
        Profiler::Get()->TakeQueue();
        SetExitStatus(0, "", false);
        CoreStateFile::SetExitHook(nullptr);
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    static void FailOnExit(int status) { ADD_FAILURE() << "state file read failed: " << status; }

    // Runs an empty task on the message thread and waits for it: one cycle.
    void ProfilerAgentCycle() {
        // The task shares ownership of the promise, which therefore outlives set_value() even when
        // the waiting thread wakes and returns first.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        ASSERT_TRUE(mt.PostTask([done] { done->set_value(); }));
        finished.wait();
    }

    testsupport::TempDir storage_{"profiler-agent-"};
    std::string previousStorage_;
    uint8_t savedEnabled_ = 0;
};

TEST_F(ProfilerAgentTest, AnAgentWithProfilingOnWritesTheCoreThreadsCycles) {
    // Set before the core is created, so that it starts with profiling already on.
    g_coreSettings.profiler_enabled = 1;
    SyncManager::Create();
    SyncManager& core = *SyncManager::syncManager;
    ASSERT_TRUE(core.Init(std::make_shared<SyncConfig>()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    // The first cycle's sample is handed over before the second one runs.
    ProfilerAgentCycle();
    ProfilerAgentCycle();
    core.Shutdown();

    const std::string path = storage_ / "profiler.dat";
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(testsupport::Lstat(path).st_mode & 0777, 0600u);
    const std::string text = testsupport::ReadFile(path);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines;
    // Splits on CRLF and fails on an unterminated tail. For "12\r\n3 4 0 16\r\n" the first end is
    // 2, and the next search starts at 4.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]+"));
    const std::regex sampleLine("([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
    size_t cycles = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch fields;
        ASSERT_TRUE(std::regex_match(lines[i], fields, sampleLine)) << lines[i];
        // A line such as "5 9 0 16" passes: 5 is not above 9, the third field is 0, and the 16
        // makes it count as a cycle.
        EXPECT_LE(std::stoull(fields[1]), std::stoull(fields[2])) << lines[i];
        if (fields[4] == "16") {
            EXPECT_EQ(fields[3], "0") << lines[i];
            ++cycles;
        }
    }
    // Two cycles ran, but one is enough, as only the first one's sample is sure to have been
    // handed over by the time the second ran.
    EXPECT_GE(cycles, 1u);
}

}  // namespace
