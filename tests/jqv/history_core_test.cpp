// The core owns the one history reporter: made by the program's maker right
// after the core's listener hub, registered on it when enabled, gone with
// the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "events/AsyncCoreListeners.h"
#include "settings/GlobalSettingsValues.h"
#include "jqv/HistoryReporter.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"

namespace history_core_test {

// The core's own threads report too (its start): kinds are kept under a lock.
class CountingHandler : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        kinds_.push_back(event->kind);
    }
    std::vector<uint32_t> Kinds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kinds_;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> kinds_;
};

class HistoryCoreTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        HistoryReporting::Install();
        savedEnabled_ = g_coreSettings.enable_history_reporter;
    }
    void TearDown() override {
        SyncManager::Destroy();
        HistoryReporting::Uninstall();
        g_coreSettings.enable_history_reporter = savedEnabled_;
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    SyncManager& StartCore() {
        SyncManager::Create();
        EXPECT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        EXPECT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
        return *SyncManager::syncManager;
    }

    static std::vector<std::string> HubNames(SyncManager& core) {
        std::vector<std::string> names;
        CoreLockGuard lock;
        for (const auto& entry : core.GetAsyncListeners()->GetListeners().Merged()) names.push_back(entry.name);
        return names;
    }

    testsupport::TempDir storage_{"history-core-"};
    std::string previousStorage_;
    uint8_t savedEnabled_ = 0;
};

TEST_F(HistoryCoreTest, TheCoreMakesOneReporterOnItsHubWhenEnabled) {
    // As the settings file gives it by default.
    g_coreSettings.enable_history_reporter = 1;
    SyncManager& core = StartCore();
    HistoryReporter* reporter = core.GetHistoryReporter();
    ASSERT_NE(reporter, nullptr);
    EXPECT_TRUE(reporter->IsEnabled());
    EXPECT_EQ(HubNames(core), (std::vector<std::string>{"SyncLogController", "HistoryReporter"}));

    CountingHandler handler;
    ASSERT_TRUE(reporter->AddHandler(&handler));
    reporter->Report(MakeHistoryEvent(12345, kHistoryInfo, 1, "Apply policy", "App", {}), 0);
    const std::vector<uint32_t> kinds = handler.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 12345u), 1) << "the event reached the handler once";
    EXPECT_TRUE(reporter->RemoveHandler(&handler));
}

TEST_F(HistoryCoreTest, ADisabledReporterStaysOffTheHub) {
    g_coreSettings.enable_history_reporter = 0;
    SyncManager& core = StartCore();
    HistoryReporter* reporter = core.GetHistoryReporter();
    ASSERT_NE(reporter, nullptr);
    EXPECT_FALSE(reporter->IsEnabled());
    EXPECT_EQ(HubNames(core), (std::vector<std::string>{"SyncLogController"}));
    CountingHandler handler;
    EXPECT_FALSE(reporter->AddHandler(&handler));
}

}  // namespace history_core_test
