// History events and their reporter: registration, ticks within a second,
// restamping, the event builders' data objects and texts, and the lock
// formatters.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files/folder/TransferSize.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "jqv/HistoryReporter.h"
#include "util/bencode/JsonSerializer.h"
#include "util/time/CoreClock.h"

namespace history_reporter_test {

struct Received {
    std::shared_ptr<const HistoryEvent> event;
    uint64_t transferId = 0;
};

// A consumer that keeps what it is handed, as the console queue would.
class RecordingHandler : public HistoryEventHandler {
public:
    explicit RecordingHandler(std::vector<std::string>* order = nullptr, std::string name = {})
        : order_(order), name_(std::move(name)) {}
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received.push_back({event, transferId});
        if (order_) order_->push_back(name_);
    }
    std::vector<Received> received;

private:
    std::mutex mutex_;
    std::vector<std::string>* order_;
    std::string name_;
};

std::string DataText(const HistoryEvent& event) {
    return std::string(reinterpret_cast<const char*>(event.data.data()), event.data.size());
}

class HistoryReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedEnabled_ = g_coreSettings.enable_history_reporter;
        savedWall_ = CoreWallNow.load();
        g_coreSettings.enable_history_reporter = 1;
        CoreWallNow = kSecond;
    }
    void TearDown() override {
        g_coreSettings.enable_history_reporter = savedEnabled_;
        CoreWallNow = savedWall_;
    }

    static AsyncCoreListeners::TransferInfo Folder() {
        AsyncCoreListeners::TransferInfo info;
        info.id = 77;
        info.name = "Docs";
        info.metadata = "meta-1";
        return info;
    }

    static constexpr int64_t kSecond = 1700000000;
    uint8_t savedEnabled_ = 0;
    int64_t savedWall_ = 0;
};

TEST_F(HistoryReporterTest, TicksCountWithinOneSecondAndRestartInTheNext) {
    AsyncCoreListeners::Registry hub;
    HistoryReporter reporter(&hub);
    RecordingHandler handler;
    ASSERT_TRUE(reporter.AddHandler(&handler));
    for (int i = 0; i < 3; ++i) reporter.Report(MakeHistoryEvent(1, kHistoryInfo, 1, "Startup", "App", {}), 0);
    CoreWallNow = kSecond + 1;
    reporter.Report(MakeHistoryEvent(2, kHistoryInfo, 1, "Shutdown", "App", {}), 0);

    ASSERT_EQ(handler.received.size(), 4u);
    std::vector<int32_t> ticks;
    for (const Received& r : handler.received) ticks.push_back(r.event->tick);
    EXPECT_EQ(ticks, (std::vector<int32_t>{0, 1, 2, 0}));
    EXPECT_EQ(handler.received[3].event->time.seconds, kSecond + 1);
    reporter.RemoveHandler(&handler);
}

TEST_F(HistoryReporterTest, AnEventCarriesTheSecondOfItsReport) {
    HistoryReporter reporter(nullptr);
    RecordingHandler handler;
    reporter.AddHandler(&handler);
    std::shared_ptr<HistoryEvent> event = MakeHistoryEvent(5, kHistoryInfo, 1, "Device name changed", "App", {});
    EXPECT_EQ(event->time.seconds, kSecond);
    CoreWallNow = kSecond + 7;
    reporter.Report(event, 0);
    ASSERT_EQ(handler.received.size(), 1u);
    EXPECT_EQ(handler.received[0].event->time, Timestamp::FromSeconds(kSecond + 7));
    EXPECT_EQ(handler.received[0].event->tick, 0);
    reporter.RemoveHandler(&handler);
}

TEST_F(HistoryReporterTest, RegistrationKeepsOrderAndRefusesRepeats) {
    AsyncCoreListeners::Registry hub;
    std::vector<std::string> order;
    RecordingHandler first(&order, "first");
    RecordingHandler second(&order, "second");
    RecordingHandler third(&order, "third");
    AsyncCoreListeners::AsyncListener* registered = nullptr;
    {
        HistoryReporter reporter(&hub);
        registered = &reporter;
        EXPECT_TRUE(hub.list.Contains(registered));
        EXPECT_TRUE(reporter.AddHandler(&first));
        EXPECT_FALSE(reporter.AddHandler(&first));
        EXPECT_TRUE(reporter.AddHandler(&second));
        EXPECT_TRUE(reporter.AddHandler(&third));
        EXPECT_TRUE(reporter.RemoveHandler(&second));
        EXPECT_FALSE(reporter.RemoveHandler(&second));
        reporter.Report(MakeHistoryEvent(1, kHistoryInfo, 1, "Startup", "App", {}), 0);
        EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
        // The same event object reaches every handler.
        EXPECT_EQ(first.received[0].event, third.received[0].event);
        reporter.RemoveHandler(&first);
        reporter.RemoveHandler(&third);
    }
    // Only the address is compared: the reporter left the hub when it went.
    EXPECT_FALSE(hub.list.Contains(registered));
}

TEST_F(HistoryReporterTest, ADisabledReporterJoinsNoHubAndTakesNoHandler) {
    g_coreSettings.enable_history_reporter = 0;
    AsyncCoreListeners::Registry hub;
    HistoryReporter reporter(&hub);
    // Changing the setting later does not wake it.
    g_coreSettings.enable_history_reporter = 1;
    EXPECT_FALSE(reporter.IsEnabled());
    EXPECT_FALSE(hub.list.Contains(&reporter));
    RecordingHandler handler;
    EXPECT_FALSE(reporter.AddHandler(&handler));
    EXPECT_FALSE(reporter.RemoveHandler(&handler));
    reporter.Report(MakeHistoryEvent(1, kHistoryInfo, 1, "Startup", "App", {}), 0);
    EXPECT_TRUE(handler.received.empty());
}

TEST_F(HistoryReporterTest, EventsFromManyThreadsGetDistinctTicksOneAtATime) {
    HistoryReporter reporter(nullptr);
    RecordingHandler handler;
    reporter.AddHandler(&handler);
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&reporter] {
            for (int i = 0; i < kEach; ++i)
                reporter.Report(MakeHistoryEvent(31, kHistoryTrace, 4, "line", "script", {}), 9);
        });
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(handler.received.size(), size_t(kThreads * kEach));
    // Handed out in tick order: the handler saw the events one at a time.
    for (size_t i = 0; i < handler.received.size(); ++i) EXPECT_EQ(handler.received[i].event->tick, int32_t(i));
    reporter.RemoveHandler(&handler);
}

TEST_F(HistoryReporterTest, TheRecordFillsEmptyDataAndReportsKindZero) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    log.Clear();
    HistoryEvent event(0, Timestamp::FromSeconds(kSecond), kHistoryInfo, 1, "x", "App", ByteVector(), "");
    EXPECT_EQ(DataText(event), "{}");
    EXPECT_EQ(event.tick, 0);
    const auto& lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("assert failed") != std::string::npos; }));
}

TEST_F(HistoryReporterTest, TransferEventsCarryTheFolderNameMetaAndId) {
    HistoryReporter reporter(nullptr);
    RecordingHandler handler;
    reporter.AddHandler(&handler);
    reporter.ReportTransferEvent("Added", 12, kHistoryInfo, 1, Folder(), ByteVector(std::string("{\"path\":\"/d\"}")));
    ASSERT_EQ(handler.received.size(), 1u);
    const HistoryEvent& event = *handler.received[0].event;
    EXPECT_EQ(handler.received[0].transferId, 77u);
    EXPECT_EQ(event.kind, 12u);
    EXPECT_EQ(event.source, "Docs");
    EXPECT_EQ(event.meta, "meta-1");
    EXPECT_EQ(event.text, "Added");
    EXPECT_EQ(DataText(event), "{\"path\":\"/d\"}");
    reporter.RemoveHandler(&handler);
}

TEST_F(HistoryReporterTest, FileEventKeysFollowTheCallersKeys) {
    HistoryReporter reporter(nullptr);
    RecordingHandler handler;
    reporter.AddHandler(&handler);
    ShareContext share;
    SyncFileEntry hashed(share, PathVectorT<std::string>("sub/a.txt", '/'), FT_FILE);
    hashed.SetHash(share, ByteVector(std::vector<uint8_t>(20, 0xAB).data(), 20), 42, 1);
    SyncFileEntry plain(share, PathVectorT<std::string>("b.txt", '/'), FT_FILE);

    JsonSerializer byPeer;
    byPeer.BeginObject().WriteString("by_peer").WriteString("PEER32").EndObject();
    reporter.ReportFileEvent("", "Added", 33, kHistoryFile, 1, hashed, Folder(), byPeer);
    JsonSerializer empty;
    reporter.ReportFileEvent("Own text", "Deleted", 34, kHistoryFile, 1, plain, Folder(), empty);

    ASSERT_EQ(handler.received.size(), 2u);
    const HistoryEvent& added = *handler.received[0].event;
    std::string hex;
    for (int i = 0; i < 20; ++i) hex += "AB";
    EXPECT_EQ(DataText(added), "{\"by_peer\":\"PEER32\",\"path\":\"sub/a.txt\",\"name\":\"a.txt\",\"size\":42,"
                               "\"state\":\"Added\",\"hash\":\"" + hex + "\"}");
    EXPECT_EQ(added.text, "Added file \"a.txt\"");
    const HistoryEvent& deleted = *handler.received[1].event;
    EXPECT_EQ(DataText(deleted), "{\"path\":\"b.txt\",\"name\":\"b.txt\",\"size\":0,\"state\":\"Deleted\"}");
    EXPECT_EQ(deleted.text, "Own text");
    reporter.RemoveHandler(&handler);
}

TEST_F(HistoryReporterTest, LockEventsNameTheLastComponent) {
    HistoryReporter reporter(nullptr);
    RecordingHandler handler;
    reporter.AddHandler(&handler);
    JsonSerializer writer;
    reporter.ReportLockEvent("", "Unlocked", 96, kHistoryInfo, 0, AsyncCoreListeners::Path("dir/file.doc", '/'),
                             Folder(), writer);
    ASSERT_EQ(handler.received.size(), 1u);
    EXPECT_EQ(DataText(*handler.received[0].event),
              "{\"path\":\"dir/file.doc\",\"name\":\"file.doc\",\"state\":\"Unlocked\"}");
    EXPECT_EQ(handler.received[0].event->text, "Unlocked file \"file.doc\"");
    reporter.RemoveHandler(&handler);
}

TEST_F(HistoryReporterTest, DataTransferQueueOnlyWhenFileCountsDifferAndNeverWraps) {
    struct Case {
        int64_t selectedFiles, selectedSize, localFiles, localSize;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Equal counts: no queue, whatever the bytes.
        {5, 900, 5, 500, "{\"total\":{\"files\":9,\"size\":1000},\"local\":{\"files\":5,\"size\":500}}"},
        {8, 900, 5, 500,
         "{\"total\":{\"files\":9,\"size\":1000},\"local\":{\"files\":5,\"size\":500},"
         "\"queue\":{\"files\":3,\"size\":400}}"},
        // More on disk than selected: nothing is queued.
        {3, 300, 5, 500,
         "{\"total\":{\"files\":9,\"size\":1000},\"local\":{\"files\":5,\"size\":500},"
         "\"queue\":{\"files\":0,\"size\":-200}}"},
    };
    HistoryReporter reporter(nullptr);
    RecordingHandler handler;
    reporter.AddHandler(&handler);
    for (const Case& c : cases) {
        BencodedDict counters;
        counters.InsertInt64("totalFolderSize_files", 9);
        counters.InsertInt64("totalFolderSize_size", 1000);
        counters.InsertInt64("selectedSizeOnPeer_files", c.selectedFiles);
        counters.InsertInt64("selectedSizeOnPeer_size", c.selectedSize);
        counters.InsertInt64("currentSizeOnDisk_files", c.localFiles);
        counters.InsertInt64("currentSizeOnDisk_size", c.localSize);
        reporter.ReportDataTransferEvent(Folder(), TransferSize(counters), "Start data transfer", 22);
        const HistoryEvent& event = *handler.received.back().event;
        EXPECT_EQ(DataText(event), c.expected);
        EXPECT_EQ(event.type, kHistoryTrace);
        EXPECT_EQ(event.code, 4u);
        EXPECT_EQ(event.kind, 22u);
    }
    reporter.RemoveHandler(&handler);
}

TEST(HistoryLockTextTest, AccessLettersAndOwners) {
    struct AccessCase {
        uint32_t access, share;
        const char* expected;
    };
    for (const AccessCase& c : {AccessCase{3, 0, "(RW:0)"}, AccessCase{7, 5, "(RWD:RD)"}, AccessCase{0, 0, "(0:0)"},
                                AccessCase{8, 12, "(:D)"}})
        EXPECT_EQ(FormatLockAccess(c.access, c.share), c.expected) << c.access << ":" << c.share;
    EXPECT_EQ(FormatLockOwner("", "alice"), "alice");
    EXPECT_EQ(FormatLockOwner("CORP", "alice"), "CORP\\alice");
    EXPECT_EQ(MakeFileEventText("Added", "a \"b\""), "Added file \"a \"b\"\"");
}

}  // namespace history_reporter_test
