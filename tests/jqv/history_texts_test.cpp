// Core notifications as history events: which notification gives which
// event (kind, type, code, text, data), the per-file issue texts, and the
// reporter's answers to the hub's two questions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/status/FilesTree.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "core/status/TransferWarningTrackerError.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "events/SharedLockRecord.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "jqv/HistoryEventFilter.h"
#include "jqv/HistoryReporter.h"
#include "util/net/Transport.h"
#include "util/time/CoreClock.h"

namespace history_texts_test {

class KeepingHandler : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(event);
        ids.push_back(transferId);
    }
    std::vector<std::shared_ptr<const HistoryEvent>> events;
    std::vector<uint64_t> ids;

private:
    std::mutex mutex_;
};

std::string DataText(const HistoryEvent& event) {
    return std::string(reinterpret_cast<const char*>(event.data.data()), event.data.size());
}

// What one notification is expected to give; kind 0: no event.
struct Expected {
    Expected() = default;
    Expected(uint32_t kind_, int32_t type_, uint64_t code_, std::string text_, std::string data_ = {})
        : kind(kind_), type(type_), code(code_), text(std::move(text_)), data(std::move(data_)) {}
    uint32_t kind = 0;
    int32_t type = 0;
    uint64_t code = 0;
    std::string text;
    std::string data;  // empty: not compared
};

class HistoryTextsTest : public ::testing::Test {
protected:
    using Info = AsyncCoreListeners::TransferInfo;

    void SetUp() override {
        savedEnabled_ = g_coreSettings.enable_history_reporter;
        savedWall_ = CoreWallNow.load();
        g_coreSettings.enable_history_reporter = 1;
        CoreWallNow = kNow;
        reporter_ = std::make_shared<HistoryReporter>(nullptr);
        ASSERT_TRUE(reporter_->AddHandler(&handler_));
    }
    void TearDown() override {
        reporter_->RemoveHandler(&handler_);
        reporter_.reset();
        g_coreSettings.enable_history_reporter = savedEnabled_;
        CoreWallNow = savedWall_;
    }

    static Info Folder(int32_t jobType = 4) {
        Info info;
        info.id = 41;
        info.name = "Reports";
        info.metadata = "m-7";
        info.path = "/srv/reports";
        info.startTime = kNow - 90;
        info.readWrite = true;
        info.jobType = jobType;
        info.type = jobType == 4 ? 0 : 1;
        return info;
    }

    // Runs one notification and checks the one event it gives, or none.
    void Expect(const char* what, const std::function<void()>& notify, const Expected& expected) {
        handler_.events.clear();
        handler_.ids.clear();
        notify();
        if (expected.kind == 0) {
            EXPECT_TRUE(handler_.events.empty()) << what;
            return;
        }
        ASSERT_EQ(handler_.events.size(), 1u) << what;
        const HistoryEvent& event = *handler_.events[0];
        EXPECT_EQ(event.kind, expected.kind) << what;
        EXPECT_EQ(event.type, expected.type) << what;
        EXPECT_EQ(event.code, expected.code) << what;
        EXPECT_EQ(event.text, expected.text) << what;
        if (!expected.data.empty()) {
            EXPECT_EQ(DataText(event), expected.data) << what;
        }
    }

    static constexpr int64_t kNow = 1750000000;
    ShareContext share_;
    std::shared_ptr<HistoryReporter> reporter_;
    KeepingHandler handler_;
    uint8_t savedEnabled_ = 0;
    int64_t savedWall_ = 0;
};

TEST_F(HistoryTextsTest, FolderNotifications) {
    const Info folder = Folder();
    const Info scriptOnly = Folder(3);
    const SockAddr tracker = SockAddr::Parse("10.1.2.3:6881");
    Expect("state 14", [&] { reporter_->OnTransferStateChanged(folder, 14, 7); },
           {16, 3, 1, "Completed", "{\"etime\":90,\"err\":7}"});
    Expect("state 10", [&] { reporter_->OnTransferStateChanged(folder, 10, 0); }, {});
    Expect("state 15", [&] { reporter_->OnTransferStateChanged(folder, 15, 0); }, {});
    Expect("tracker 0 peers", [&] { reporter_->OnTransferGotPeersFromTracker(folder, tracker, 2, 0); },
           {26, 4, 2, "No peers found", "{\"addr\":\"10.1.2.3:6881\",\"transport\":\"UTP\"}"});
    Expect("tracker 3 peers", [&] { reporter_->OnTransferGotPeersFromTracker(folder, tracker, 1, 3); },
           {25, 4, 2, "Got 3 peers", "{\"addr\":\"10.1.2.3:6881\",\"transport\":\"TCP\"}"});
    Expect("overwrite warning removed", [&] { reporter_->OnTransferWarning(folder, 1, 9, "", 0); },
           {24, 4, 1, "Changed files are overwritten.", "{}"});
    Expect("overwrite warning added", [&] { reporter_->OnTransferWarning(folder, 0, 9, "", 0); }, {});
    Expect("error added with text",
           [&] { reporter_->OnTransferWarning(folder, 0, 0, "Folder is gone", SE_NO_NETWORK); },
           {17, 1, uint64_t(SE_NO_NETWORK), "Folder is gone", "{}"});
    Expect("error removed", [&] { reporter_->OnTransferWarning(folder, 1, 0, "Folder is gone", SE_NO_NETWORK); }, {});
    Expect("tracker warning without failures", [&] { reporter_->OnTrackerError(folder, 0, {}); }, {});
    AsyncCoreListeners::TrackerErrorItem failure;
    failure.endpoint = tracker;
    failure.transport = "UTP";
    failure.error = ErrorInfo(SE_NO_NETWORK, "unreachable");
    Expect("tracker warning", [&] { reporter_->OnTrackerError(folder, 2, {failure}); },
           {10, 1, uint64_t(SE_NO_TRACKER_CONNECTION), "Failed to connect to tracker",
            "{\"errors\":[{\"addr\":\"10.1.2.3:6881\",\"protocol\":\"UTP\",\"code\":\"SE_NO_NETWORK\","
            "\"str\":\"unreachable\"}]}"});
    BencodedDict counters;
    counters.InsertInt64("totalFolderSize_files", 12);
    counters.InsertInt64("totalFolderSize_size", 3400);
    const TransferSize sizes(counters);
    Expect("initial scan started", [&] { reporter_->OnTransferScanStarted(folder, sizes, true); },
           {20, 4, 4, "Start indexing", "{\"initial\":true}"});
    Expect("rescan started", [&] { reporter_->OnTransferScanStarted(folder, sizes, false); },
           {20, 4, 4, "Start indexing", "{\"initial\":false,\"total\":{\"files\":12,\"size\":3400}}"});
    Expect("initial scan finished", [&] { reporter_->OnTransferScanFinished(folder, sizes, true); },
           {21, 4, 4, "Finish indexing", "{\"initial\":true,\"total\":{\"files\":12,\"size\":3400}}"});
    Expect("script started", [&] { reporter_->OnTransferCommandStarted(folder, "post.sh"); },
           {18, 4, 4, "Start script", "{\"script\":\"post.sh\"}"});
    Expect("script-only started", [&] { reporter_->OnTransferCommandStarted(scriptOnly, "post.sh"); },
           {18, 4, 4, "Start script", "{}"});
    Expect("script-only finished", [&] { reporter_->OnTransferCommandFinished(scriptOnly, "post.sh", -2); },
           {19, 4, 4, "Finish script", "{\"code\":-2}"});
    Expect("folder added", [&] { reporter_->OnTransferAdded(folder); },
           {12, 3, 1, "Added", "{\"path\":\"/srv/reports\",\"access\":\"RW\"}"});
    Expect("script-only added", [&] { reporter_->OnTransferAdded(scriptOnly); },
           {12, 3, 1, "Added", "{\"path\":\"/srv/reports\"}"});
    Expect("paused globally", [&] { reporter_->OnTransferPaused(folder, true); },
           {13, 3, 1, "Paused", "{\"global\":true}"});
    ASSERT_FALSE(handler_.events.empty());
    EXPECT_EQ(handler_.ids[0], 41u);
    EXPECT_EQ(handler_.events[0]->source, "Reports");
    EXPECT_EQ(handler_.events[0]->meta, "m-7");
}

TEST_F(HistoryTextsTest, AgentNotifications) {
    Expect("device name", [&] { reporter_->OnDeviceNameChanged("box-2"); },
           {5, 3, 1, "Device name changed", "{\"name\":\"box-2\"}"});
    Expect("startup", [&] { reporter_->OnConfigLoaded(); }, {1, 3, 1, "Startup"});
    EXPECT_EQ(DataText(*handler_.events[0]).rfind("{\"time\":", 0), 0u) << DataText(*handler_.events[0]);
    Expect("shutdown", [&] { reporter_->OnShuttingDown(); }, {2, 3, 1, "Shutdown"});
    const std::string shutdown = DataText(*handler_.events[0]);
    EXPECT_EQ(shutdown.rfind("{\"uptime\":", 0), 0u) << shutdown;
    EXPECT_NE(shutdown.find(",\"status\":0,\"reason\":\"\"}"), std::string::npos) << shutdown;
    Expect("network", [&] { reporter_->OnNetworkReloaded(); }, {4, 4, 2, "Apply network settings"});
    const std::string network = DataText(*handler_.events[0]);
    EXPECT_EQ(network.rfind("{\"interfaces\":[", 0), 0u) << network;
    EXPECT_NE(network.find("\"name\":\"lo\""), std::string::npos) << network;
    EXPECT_NE(network.find("\"127.0.0.1\""), std::string::npos) << network;
}

TEST_F(HistoryTextsTest, PeerErrors) {
    const Info folder = Folder();
    AsyncCoreListeners::PeerInfo peer;
    peer.address = "office-nas";
    peer.version = (3u << 24) | (1u << 16) | 7u;
    const SockAddr endpoint = SockAddr::Parse("192.168.5.6:4000");
    const uint64_t timeDiff = uint64_t(SE_MC_EXCESSIVE_TIME_DIFF);
    auto error = [&](uint64_t code, const std::string& message, bool flag) {
        return [&, code, message, flag] { reporter_->OnPeerError(folder, peer, endpoint, 1, code, message, flag); };
    };
    Expect("time difference", error(timeDiff, "ignored", false),
           {30, 1, timeDiff, "Time difference exceeded. Cannot sync with office-nas.",
            "{\"addr\":\"192.168.5.6:4000\",\"transport\":\"" + std::string(TransportName(TCP)) +
                "\",\"v\":\"3.1.7\",\"error\":\"SE_MC_EXCESSIVE_TIME_DIFF\"}"});
    Expect("time difference while the core error is present", error(timeDiff, "", true), {});
    Expect("with a message", error(uint64_t(SE_NO_NETWORK), "Network is down", false),
           {29, 1, uint64_t(SE_NO_NETWORK), "Network is down. Cannot sync with office-nas."});
    Expect("without a message", error(uint64_t(SE_NO_NETWORK), "", false),
           {29, 1, uint64_t(SE_NO_NETWORK),
            "Error while syncing with peer office-nas (code:" + std::to_string(SE_NO_NETWORK) + ")"});
    Expect("code 0", error(0, "x", false), {});
    Expect("hash changed during merge", error(uint64_t(SE_MC_HASH_CHANGED_DURING_MERGE), "x", false), {});
}

TEST_F(HistoryTextsTest, CoreErrors) {
    const std::string busy = SyncErrorMessage(SE_BIND_PORT_BUSY);
    const std::string memory = SyncErrorMessage(SE_NOT_ENOUGH_MEMORY);
    const uint64_t bindBusy = uint64_t(SE_BIND_PORT_BUSY);
    Expect("port busy with details", [&] { reporter_->OnCoreError(bindBusy, "port 4000 taken"); },
           {11, 1, bindBusy, "port 4000 taken", "{}"});
    Expect("port busy alone", [&] { reporter_->OnCoreError(bindBusy, ""); }, {11, 1, bindBusy, busy});
    Expect("other code with details", [&] { reporter_->OnCoreError(uint64_t(SE_NOT_ENOUGH_MEMORY), "12 MB"); },
           {59, 1, uint64_t(SE_NOT_ENOUGH_MEMORY), memory + " (12 MB)"});
    Expect("unlisted code", [&] { reporter_->OnCoreError(uint64_t(SE_FS_TOO_BIG_FILE), ""); },
           {6, 1, uint64_t(SE_FS_TOO_BIG_FILE), SyncErrorMessage(SE_FS_TOO_BIG_FILE)});
    ASSERT_EQ(handler_.events.size(), 1u);
    EXPECT_EQ(handler_.events[0]->source, "App");
    EXPECT_EQ(handler_.ids[0], 0u);
}

TEST_F(HistoryTextsTest, FileAndLockNotifications) {
    const Info folder = Folder();
    SyncFileEntry oldEntry(share_, PathVectorT<std::string>("in/a.txt", '/'), FT_FILE);
    SyncFileEntry newEntry(share_, PathVectorT<std::string>("out/b.txt", '/'), FT_FILE);
    const std::string diskPath = newEntry.GetRelativeDiskPath();
    Expect("rename", [&] { reporter_->OnLocalFileRenamed(folder, oldEntry, newEntry); },
           {37, 5, 1, "Renamed file \"a.txt\" to \"b.txt\"",
            "{\"from_path\":\"in/a.txt\",\"path\":\"out/b.txt\",\"name\":\"b.txt\",\"size\":0,\"state\":\"Renamed\"}"});

    newEntry.SetTotalPiecesRaw(4);
    Expect("download failed, bad hash", [&] { reporter_->OnFileDownloadFailed(folder, newEntry, 5, "", false); },
           {43, 1, 0, "Failed to verify 4 of 4 file \"" + diskPath + "\" pieces after downloading"});
    for (int code : {0, 4, 6})
        Expect("download failed, other code", [&] { reporter_->OnFileDownloadFailed(folder, newEntry, code, "", false); },
               {});

    const AsyncCoreListeners::Path path("docs/plan.doc", '/');
    Expect("lock revoked by timeout", [&] { reporter_->OnSharedLockRevoked(folder, path, 3, 1, true); },
           {93, 3, 0, "File \"docs/plan.doc\" was unlocked by timeout",
            "{\"path\":\"docs/plan.doc\",\"name\":\"plan.doc\",\"state\":\"Unlocked by timeout\"}"});
    Expect("lock revoked by admin", [&] { reporter_->OnSharedLockRevoked(folder, path, 3, 1, false); },
           {94, 3, 0, "File \"docs/plan.doc\" was unlocked by admin"});
    SharedLockRecord lock;
    lock.owner = "CORP\\alice";
    lock.accessMask = SharedLockRecord::kRead | SharedLockRecord::kWrite;
    lock.shareMask = 0;
    Expect("lock taken", [&] { reporter_->OnSharedLockOpen(folder, path, lock, nullptr); },
           {95, 3, 0, "File \"docs/plan.doc\" was locked by \"CORP\\alice\" with access (RW:0)"});
    Expect("skipped", [&] { reporter_->OnFileSkipped(folder, "x/y", "too long"); },
           {60, 1, 0, "Path skipped: too long", "{\"path\":\"x/y\"}"});
}

TEST_F(HistoryTextsTest, FileIssueTexts) {
    const Info folder = Folder();
    SyncFileEntry entry(share_, PathVectorT<std::string>("q/report.pdf", '/'), FT_FILE);
    const std::string path = entry.GetRelativeDiskPath();
    struct IssueCase {
        uint32_t issue;
        uint32_t raisedKind;
        const char* raisedTitle;
        uint32_t fixedKind;  // 0: none
        const char* fixedTitle;
    };
    const IssueCase cases[] = {
        {1, 44, "Locked", 45, "Unlocked"},
        {2, 46, "No permission", 47, "Permission granted"},
        {3, 48, "No privileges (ACL)", 49, "Fixed no privileges (ACL)"},
        {6, 54, "Bad name", 55, "Fixed bad name"},
        {9, 81, "Unsupport symlink", 82, "Fix unsupport symlink"},
        {12, 65, "Can't index folder", 66, "Can index folder"},
        {19, 79, "Can't create file", 80, "Can create file"},
        {23, 90, "File is locked by multiple users", 91, "File is exclusively locked"},
        {0x80000002, 64, "Excessive future modify time", 0, nullptr},
        {7, 0, nullptr, 0, nullptr},
        {8, 0, nullptr, 0, nullptr},
        {20, 0, nullptr, 0, nullptr},
        {21, 0, nullptr, 0, nullptr},
        {24, 0, nullptr, 0, nullptr},
        {0x80000001, 0, nullptr, 0, nullptr},
        {0x80000003, 0, nullptr, 0, nullptr},
    };
    for (const IssueCase& c : cases) {
        for (int fixed : {0, 1, 2}) {
            handler_.events.clear();
            reporter_->OnFileError(folder, entry, fixed, static_cast<int>(c.issue));
            const bool resolved = fixed == 1;
            const uint32_t kind = resolved ? c.fixedKind : c.raisedKind;
            if (kind == 0) {
                EXPECT_TRUE(handler_.events.empty()) << c.issue << " fixed " << fixed;
                continue;
            }
            ASSERT_EQ(handler_.events.size(), 1u) << c.issue << " fixed " << fixed;
            const HistoryEvent& event = *handler_.events[0];
            EXPECT_EQ(event.kind, kind) << c.issue;
            EXPECT_EQ(event.type, resolved ? kHistoryTrace : kHistoryError) << c.issue;
            EXPECT_EQ(event.code, resolved ? 1u : 0u) << c.issue;
            EXPECT_NE(event.text.find("\"" + path + "\""), std::string::npos) << event.text;
            const std::string state = std::string("\"state\":\"") + (resolved ? c.fixedTitle : c.raisedTitle) + "\"";
            EXPECT_NE(DataText(event).find(state), std::string::npos) << DataText(event);
        }
    }
    handler_.events.clear();
    reporter_->OnFileError(folder, entry, 0, 1);
    ASSERT_EQ(handler_.events.size(), 1u);
    EXPECT_EQ(handler_.events[0]->text,
              "File \"" + path + "\" is opened by another application, agent can't process it");
    EXPECT_EQ(DataText(*handler_.events[0]),
              "{\"path\":\"q/report.pdf\",\"name\":\"report.pdf\",\"size\":0,\"state\":\"Locked\"}");
}

TEST_F(HistoryTextsTest, ResolvedIssuesAreTraceEventsTheConsoleCanMute) {
    const Info folder = Folder();
    SyncFileEntry entry(share_, PathVectorT<std::string>("f.bin", '/'), FT_FILE);
    reporter_->OnFileError(folder, entry, 0, 13);
    reporter_->OnFileError(folder, entry, 1, 13);
    ASSERT_EQ(handler_.events.size(), 2u);

    HistoryFilterSettings all;
    all.level = 5;
    HistoryFilterSettings traceMuted = all;
    traceMuted.filter = "0,0,0,2;";  // trace field 0 on: category bit 0
    const HistoryEventFilter open = HistoryEventFilter::ForAgent(all);
    const HistoryEventFilter muted = HistoryEventFilter::ForAgent(traceMuted);
    EXPECT_EQ(open.Check(handler_.events[0]), kHistoryError);
    EXPECT_EQ(open.Check(handler_.events[1]), kHistoryTrace);
    EXPECT_EQ(muted.Check(handler_.events[0]), kHistoryError);
    EXPECT_EQ(muted.Check(handler_.events[1]), 0);
}

TEST(HistoryReporterQuestions, WhatTheHubQueues) {
    AsyncCoreListeners::Registry hub;
    HistoryReporter reporter(&hub);
    auto errorWithText = std::make_shared<TransferError>(kErrorScopeFolderAccess, SE_NO_NETWORK, "gone");
    auto errorWithoutFlag = std::make_shared<TransferError>(kErrorScopeFolderAccess, SE_NO_NETWORK, "gone");
    errorWithoutFlag->flags = 0;
    auto overwrite = std::make_shared<TransferWarningInvalidatedFiles>(std::make_shared<FilesTree>());
    auto tracker = std::make_shared<TransferWarningTrackerError>(TrackerKey{}, TrackerFailures{});
    struct Case {
        const char* what;
        std::shared_ptr<BaseTransferError> notice;
        int change;
        bool wanted;
    };
    const Case cases[] = {
        {"error added", errorWithText, 0, true},
        {"error updated", errorWithText, 2, false},
        {"error without the history flag", errorWithoutFlag, 0, false},
        {"tracker added", tracker, 0, true},
        {"tracker updated", tracker, 2, true},
        {"tracker removed", tracker, 1, false},
        {"overwrite removed", overwrite, 1, true},
        {"overwrite added", overwrite, 0, false},
        {"nothing", nullptr, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(reporter.WantsTransferIssue(nullptr, c.notice, c.change), c.wanted) << c.what;

    ShareContext share;
    SyncFileEntry entry(share, PathVectorT<std::string>("x", '/'), FT_FILE);
    for (int code = 0; code < 8; ++code)
        EXPECT_EQ(reporter.WantsFileDownloadFailure(nullptr, entry, code, false), code == 5) << code;
}

}  // namespace history_texts_test
