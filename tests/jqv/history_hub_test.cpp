// A core notification travels through the core's own listener hub to the
// history reporter and reaches its handler as an event.
#include <gtest/gtest.h>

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

namespace history_hub_test {

class LockedHandler : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        ids_.push_back(transferId);
    }
    std::shared_ptr<const HistoryEvent> FindKind(uint32_t kind, uint64_t* transferId) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < events_.size(); ++i)
            if (events_[i]->kind == kind) {
                *transferId = ids_[i];
                return events_[i];
            }
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<const HistoryEvent>> events_;
    std::vector<uint64_t> ids_;
};

class HistoryHubTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        HistoryReporting::Install();
        savedEnabled_ = g_coreSettings.enable_history_reporter;
        g_coreSettings.enable_history_reporter = 1;
    }
    void TearDown() override {
        SyncManager::Destroy();
        HistoryReporting::Uninstall();
        g_coreSettings.enable_history_reporter = savedEnabled_;
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    testsupport::TempDir storage_{"history-hub-"};
    std::string previousStorage_;
    uint8_t savedEnabled_ = 0;
};

TEST_F(HistoryHubTest, ADeviceRenameReachesTheHandlerAsAnAgentEvent) {
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    SyncManager& core = *SyncManager::syncManager;
    HistoryReporter* reporter = core.GetHistoryReporter();
    ASSERT_NE(reporter, nullptr);
    LockedHandler handler;
    ASSERT_TRUE(reporter->AddHandler(&handler));
    // Start-up's records are drained first, so the rename always comes in a
    // second whose drain has run (under load it did; unloaded it seldom did).
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        return core.GetAsyncListeners()->QueuedCount() == 0 && core.GetAsyncListeners()->JobsInFlight() == 0;
    }));
    {
        CoreLockGuard lock;
        core.GetAsyncListeners()->OnDeviceNameChanged("old-box", "new-box");
    }
    std::shared_ptr<const HistoryEvent> event;
    uint64_t transferId = 99;
    // The hub drains at most once a second, so the rename waits for the next
    // one; the fixture's clock stands still unless the wait moves it.
    EXPECT_TRUE(WaitTicking([&] { return (event = handler.FindKind(5, &transferId)) != nullptr; }));
    reporter->RemoveHandler(&handler);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(transferId, 0u);
    EXPECT_EQ(event->text, "Device name changed");
    EXPECT_EQ(event->source, "App");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(event->data.data()), event->data.size()),
              "{\"name\":\"new-box\"}");
}

TEST_F(HistoryHubTest, TheSocketBufferEventIsReportedFromTheCoreThread) {
    SyncManager::Create();
    ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    HistoryReporter* reporter = SyncManager::syncManager->GetHistoryReporter();
    ASSERT_NE(reporter, nullptr);
    LockedHandler handler;
    ASSERT_TRUE(reporter->AddHandler(&handler));
    reporter->OnSyncNetworkSocketBufferTooSmall("receive", "unused");
    std::shared_ptr<const HistoryEvent> event;
    uint64_t transferId = 99;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return (event = handler.FindKind(61, &transferId)) != nullptr; }));
    reporter->RemoveHandler(&handler);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(transferId, 0u);
    EXPECT_EQ(event->type, kHistoryError);
    EXPECT_EQ(event->text,
              "The Orvanti Agent requires the receive OS socket buffer to be increased for faster syncing");
}

}  // namespace history_hub_test
