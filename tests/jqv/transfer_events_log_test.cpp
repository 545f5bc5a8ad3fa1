// A folder's events log on a running core: the history reporter hands it
// events, the log writes them into hourly files under the storage folder,
// rotates full files and zips finished ones, which the core listeners hear
// of and the events-archive index finds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "core/services/TransferEventsArchive.h"
#include "events/AsyncCoreListeners.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "jqv/EventsArchiveRecorder.h"
#include "jqv/HistoryReporter.h"
#include "jqv/TransferEventHandler.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "util/archive/ZipArchive.h"
#include "util/memory/DataSource.h"
#include "util/path/Paths.h"
#include "util/time/CoreClock.h"

namespace transfer_events_log_test {

constexpr uint64_t kFolderId = 7;
constexpr const char* kKeyId = "ab12cd";

// 2030-06-01 10:00:00 UTC: ahead of the real clock, so that the archive
// index's retention keeps what the tests write.
int64_t Hour10() {
    struct tm parts {};
    parts.tm_year = 2030 - 1900;
    parts.tm_mon = 5;
    parts.tm_mday = 1;
    parts.tm_hour = 10;
    return static_cast<int64_t>(timegm(&parts));
}

using testsupport::EventsArchiveRecorder;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t at; (at = line.find(" | ", from)) != std::string::npos; from = at + 3)
        fields.push_back(line.substr(from, at - from));
    fields.push_back(line.substr(from));
    return fields;
}

// The one entry of an archive: its name and its text.
std::pair<std::string, std::string> ZipEntry(const std::string& archive) {
    ZipReader reader;
    reader.Open(std::make_shared<FileData>(archive));
    if (reader.status != 0 || reader.names.size() != 1) return {};
    ByteVector out;
    if (!reader.ReadFile(reader.names[0], out, true)) return {};
    return {reader.names[0], std::string(out.begin(), out.end())};
}

using testsupport::Exists;

void MakeFolder(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
}

class TransferEventsLogTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        HistoryReporting::Install();
        savedEnabled_ = g_coreSettings.enable_history_reporter;
        savedLogSize_ = g_coreSettings.history_log_size;
        g_coreSettings.enable_history_reporter = 1;
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
        core_ = SyncManager::syncManager;
        // Start-up's own agent events (reached by every handler) are delivered
        // before any handler exists; the hub drains no more while the
        // fixture's clock stands still.
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            CoreLockGuard lock;
            return core_->GetAsyncListeners()->QueuedCount() == 0 && core_->GetAsyncListeners()->JobsInFlight() == 0;
        }));
        reporter_ = core_->GetHistoryReporter();
        ASSERT_NE(reporter_, nullptr);
        SyncManager::AddListener(CoreListener{&recorder_, "ArchiveRecorder"});
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            handlers_.clear();
        }
        SyncManager::RemoveListener(&recorder_);
        SyncManager::Destroy();
        HistoryReporting::Uninstall();
        g_coreSettings.enable_history_reporter = savedEnabled_;
        {
            SettingsLockGuard lock(GetSettingsLock());
            g_coreSettings.history_log_size = savedLogSize_;
        }
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    TransferEventHandler& NewHandler(const std::string& name, const std::string& keyId = kKeyId,
                                     uint64_t id = kFolderId) {
        TransferEventHandler* handler = nullptr;
        {
            CoreLockGuard lock;
            handlers_.push_back(std::make_unique<TransferEventHandler>(*core_));
            handler = handlers_.back().get();
            handler->SetTransferId(id);
            handler->SetKeyIdText(keyId);
            handler->SetName(name);
        }
        // The start-up scan for older files is done before a test puts any there.
        WaitIdle(*handler);
        return *handler;
    }
    static void WaitIdle(TransferEventHandler& handler) {
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            CoreLockGuard lock;
            return !handler.IsBusy();
        }));
    }

    void Report(int64_t second, int32_t type, const std::string& text, uint64_t id = kFolderId,
                const std::string& source = "Photos", const std::string& data = "{}") {
        CoreWallNow = second;
        auto event = MakeHistoryEvent(12, type, 1, text, source, ByteVector(data.begin(), data.end()));
        reporter_->Report(event, id);
    }
    // As the transfer's tick would, once what held it back is done.
    static void FlushAt(TransferEventHandler& handler, int64_t second) {
        WaitIdle(handler);
        CoreWallNow = second;
        handler.TickFlush();
    }
    // Waits until the file holds that many lines.
    static bool WaitForLines(const std::string& path, size_t count) {
        return testsupport::WaitUntil([&] { return Lines(testsupport::ReadFile(path)).size() == count; });
    }
    bool WaitForArchives(size_t count) {
        return testsupport::WaitUntil([&] { return recorder_.Archives().size() >= count; });
    }
    std::string Root() const { return storage_.path() + "/events"; }

    testsupport::TempDir storage_{"events-log-"};
    std::string previousStorage_;
    uint8_t savedEnabled_ = 0;
    int64_t savedLogSize_ = 0;
    SyncManager* core_ = nullptr;
    HistoryReporter* reporter_ = nullptr;
    EventsArchiveRecorder recorder_;
    std::vector<std::unique_ptr<TransferEventHandler>> handlers_;
};

TEST_F(TransferEventsLogTest, LinesOfTheHourFileHaveSixFieldsInUtc) {
    TransferEventHandler& handler = NewHandler("Photos");
    const int64_t t = Hour10() + 5 * 60 + 7;
    Report(t, kHistoryInfo, "Added", kFolderId, "Photos", "{\"path\":\"/data\"}");
    Report(t, kHistoryError, "Oops", 0, "App");
    FlushAt(handler, t + 1);
    const std::string path = Root() + "/Photos/events_log_ab12cd_" + std::to_string(Hour10()) + ".txt";
    EXPECT_EQ(handler.GetLogPath(t), path);
    ASSERT_TRUE(WaitForLines(path, 2));
    EXPECT_EQ(testsupport::ReadFile(path),
              "2030-06-01T10:05:07.000 | INF | Photos |  | Added | {\"path\":\"/data\"}\n"
              "2030-06-01T10:05:07.000 | ERR | App |  | Oops | {}\n");
}

// A name (here a file's, carried in text and data) cannot end the line or
// add a field.
TEST_F(TransferEventsLogTest, AFileNameWithLineFeedOrBarStaysOneLineOfSixFields) {
    TransferEventHandler& handler = NewHandler("Photos");
    const int64_t t = Hour10() + 60;
    const std::string name = "evil\n2030-06-01T10:00:00.000 | ERR | App |  | forged | {}\r\t|\x01\\";
    std::string json = "{\"name\":\"evil\\n | x |\"}";
    Report(t, kHistoryFile, "Added file \"" + name + "\"", kFolderId, "src" + name, json);
    FlushAt(handler, t);
    const std::string path = handler.GetLogPath(t);
    ASSERT_TRUE(WaitForLines(path, 1));
    const std::vector<std::string> lines = Lines(testsupport::ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> fields = Fields(lines[0]);
    ASSERT_EQ(fields.size(), 6u) << lines[0];
    EXPECT_EQ(fields[1], "FEV");
    EXPECT_EQ(fields[4],
              "Added file \"evil\\n2030-06-01T10:00:00.000 \\| ERR \\| App \\|  \\| forged \\| {}\\r\\t\\|\\x01\\\\\"");
    // The data is still the same JSON object.
    EXPECT_EQ(fields[5], "{\"name\":\"evil\\n \\u007c x \\u007c\"}");
}

TEST_F(TransferEventsLogTest, FolderNamesBecomeOneSafePathComponent) {
    const std::string long300(300, 'n');
    const struct {
        std::string name;
        std::string folder;
    } cases[] = {
        {".", "_"},
        {"..", "__"},
        {"left/right", "left_right"},
        {"/a/", "_a_"},
        {long300, std::string(255, 'n')},
        {"", ""},
        {"Plain name", "Plain name"},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferEventHandler::MakeSafeFolderName(c.name), c.folder) << c.name;

    // On disk: "." writes into "events/_", never into the events root.
    TransferEventHandler& handler = NewHandler(".");
    const int64_t t = Hour10() + 10;
    Report(t, kHistoryInfo, "one");
    FlushAt(handler, t);
    const std::string path = Root() + "/_/events_log_ab12cd_" + std::to_string(Hour10()) + ".txt";
    EXPECT_EQ(handler.GetLogPath(t), path);
    EXPECT_TRUE(WaitForLines(path, 1));
}

TEST_F(TransferEventsLogTest, OnlyItsFolderAndAgentEventsWithinItsLevelAreTaken) {
    TransferEventHandler& handler = NewHandler("Photos");
    const int64_t t = Hour10() + 30;
    Report(t, kHistoryInfo, "other folder", 99);
    EXPECT_EQ(handler.PendingCount(), 0u);
    Report(t, kHistoryInfo, "agent", 0);
    Report(t, kHistoryInfo, "own");
    EXPECT_EQ(handler.PendingCount(), 2u);

    const struct {
        int setting;
        size_t taken;  // of the five types, 1 to 5
    } levels[] = {{0, 0}, {2, 2}, {3, 3}, {5, 5}, {6, 5}, {9, 5}};
    for (const auto& level : levels) {
        TransferEventHandler& other = NewHandler("Level" + std::to_string(level.setting), "ef34");
        other.SetLevel(level.setting);
        for (int32_t type = kHistoryError; type <= kHistoryFile; ++type) Report(t, type, "typed");
        EXPECT_EQ(other.PendingCount(), level.taken) << level.setting;
    }
}

TEST_F(TransferEventsLogTest, EventsWaitUntilNameAndKeyIdAreSet) {
    TransferEventHandler& handler = NewHandler("", "");
    const int64_t t = Hour10() + 40;
    Report(t, kHistoryInfo, "early");
    FlushAt(handler, t);
    EXPECT_EQ(handler.PendingCount(), 1u);
    {
        CoreLockGuard lock;
        handler.SetName("Late");
    }
    FlushAt(handler, t);
    EXPECT_EQ(handler.PendingCount(), 1u);
    {
        CoreLockGuard lock;
        handler.SetKeyIdText(kKeyId);
    }
    FlushAt(handler, t + 1);
    EXPECT_TRUE(WaitForLines(handler.GetLogPath(t), 1));
    EXPECT_EQ(handler.PendingCount(), 0u);
}

// A key id text names files and is read back from archive names.
TEST_F(TransferEventsLogTest, AKeyIdThatIsNotAlphanumericIsRefused) {
    TransferEventHandler& handler = NewHandler("Photos", "../x");
    EXPECT_EQ(handler.GetLogPath(Hour10()), "");
    // Its events wait, but never more than the newest 10,000.
    const int64_t t = Hour10() + 40;
    for (int i = 0; i < 10005; ++i) Report(t, kHistoryInfo, "waiting");
    FlushAt(handler, t);
    EXPECT_EQ(handler.PendingCount(), 10000u);
}

TEST_F(TransferEventsLogTest, AFinishedHourIsArchivedAndFoundByTheArchiveIndex) {
    TransferEventHandler& handler = NewHandler("Photos");
    const int64_t h10 = Hour10();
    const int64_t h11 = h10 + 3600;
    Report(h10 + 3598, kHistoryInfo, "before");  // 10:59:58
    Report(h11 + 3, kHistoryInfo, "after");      // 11:00:03
    FlushAt(handler, h11 + 5);

    const std::string file10 = handler.GetLogPath(h10);
    const std::string file11 = handler.GetLogPath(h11);
    ASSERT_TRUE(WaitForArchives(1));
    const auto archives = recorder_.Archives();
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].first, kKeyId);
    const std::string zip10 = archives[0].second;
    EXPECT_EQ(zip10, file10 + "." + std::to_string(h11 + 5) + ".zip");
    EXPECT_FALSE(Exists(file10));
    const auto entry = ZipEntry(zip10);
    EXPECT_EQ(entry.first, "events_log_ab12cd_" + std::to_string(h10) + ".txt");
    EXPECT_EQ(entry.second, "2030-06-01T10:59:58.000 | INF | Photos |  | before | {}\n");
    EXPECT_EQ(TransferEventsArchiveController::EventsArchiveTime(BaseName(zip10.c_str())), h10);
    EXPECT_EQ(TransferEventsArchiveController::EventsArchiveId(BaseName(zip10.c_str())), kKeyId);

    // The 11:00 file stays open while its hour lasts.
    ASSERT_TRUE(WaitForLines(file11, 1));
    FlushAt(handler, h11 + 3599);
    EXPECT_TRUE(Exists(file11));
    // A flush with nothing pending after 12:00 archives it (announced only
    // while the core knows the folder, which this one it does not).
    FlushAt(handler, h11 + 3600 + 1);
    const std::string zip11 = file11 + "." + std::to_string(h11 + 3600 + 1) + ".zip";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Exists(file11) && Exists(zip11); }));
    EXPECT_EQ(ZipEntry(zip11).second, "2030-06-01T11:00:03.000 | INF | Photos |  | after | {}\n");
    EXPECT_EQ(recorder_.Archives().size(), 1u);

    // The index, scanning the events root afresh, lists both.
    auto index =
        std::make_shared<TransferEventsArchiveController>(TransferEventHandler::GetEventsRoot(), core_->GetDiskIO());
    index->StartScan();
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        return index->IsReady();
    }));
    std::vector<std::string> found;
    {
        CoreLockGuard lock;
        found = index->GetAllArchives(kKeyId);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {zip10, zip11};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST_F(TransferEventsLogTest, AFileFullInTheMiddleOfABatchIsRotatedAndArchived) {
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.history_log_size = 1;
    }
    TransferEventHandler& handler = NewHandler("Photos");
    const int64_t t = Hour10() + 100;
    const std::string big(600 * 1024, 'x');
    Report(t, kHistoryInfo, "1" + big);
    Report(t, kHistoryInfo, "2" + big);
    Report(t, kHistoryInfo, "3" + big);
    // A name the rotation would take already exists: it is kept, and the
    // rotation takes the next free name.
    const std::string path = handler.GetLogPath(t);
    const std::string taken = TransferEventHandler::MakeRotatedLogName(path, t);
    MakeFolder(Root() + "/Photos");
    ASSERT_TRUE(testsupport::WriteFile(taken, "keep me\n"));
    FlushAt(handler, t);

    ASSERT_TRUE(WaitForArchives(1));
    const std::string rotated = path.substr(0, path.size() - 4) + "_" + std::to_string(t) + "_1.txt";
    EXPECT_EQ(recorder_.Archives()[0].second, rotated + "." + std::to_string(t) + ".zip");
    const auto entry = ZipEntry(recorder_.Archives()[0].second);
    const std::vector<std::string> rotatedLines = Lines(entry.second);
    ASSERT_EQ(rotatedLines.size(), 2u);
    EXPECT_EQ(Fields(rotatedLines[0])[4], "1" + big);
    EXPECT_EQ(Fields(rotatedLines[1])[4], "2" + big);
    EXPECT_EQ(testsupport::ReadFile(taken), "keep me\n");
    EXPECT_FALSE(Exists(rotated));
    // The rest of the batch starts the hour's file again.
    ASSERT_TRUE(WaitForLines(path, 1));
    EXPECT_EQ(Fields(Lines(testsupport::ReadFile(path))[0])[4], "3" + big);
}

TEST_F(TransferEventsLogTest, ArchiveAllZipsEveryFileOfTheKeyAfterTheLastWrite) {
    TransferEventHandler& handler = NewHandler("Job");
    const int64_t h10 = Hour10();
    // Left over from earlier runs: one of this key, two of other keys.
    const std::string folder = Root() + "/Job";
    MakeFolder(folder);
    testsupport::WriteFile(folder + "/events_log_ab12cd_3600.txt", "old\n");
    testsupport::WriteFile(folder + "/events_log_ffff_3600.txt", "other\n");
    testsupport::WriteFile(folder + "/events_log_ab12cdef_3600.txt", "longer key\n");
    Report(h10 + 5, kHistoryInfo, "last words");
    handler.Disable();
    Report(h10 + 6, kHistoryInfo, "after the end");
    EXPECT_EQ(handler.PendingCount(), 0u);
    CoreWallNow = h10 + 7;
    handler.ArchiveAll();

    // The folder is unknown to the core: scanned archives are not announced,
    // but every file of the key is zipped and gone.
    std::vector<std::string> zips;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        zips.clear();
        for (const std::string& name : testsupport::ListDir(folder))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) zips.push_back(name);
        return zips.size() == 2;
    }));
    std::set<std::string> texts;
    for (const std::string& zip : zips) texts.insert(ZipEntry(folder + "/" + zip).second);
    EXPECT_EQ(texts, (std::set<std::string>{"old\n", "2030-06-01T10:00:05.000 | INF | Photos |  | last words | {}\n"}));
    EXPECT_FALSE(Exists(handler.GetLogPath(h10)));
    EXPECT_EQ(testsupport::ReadFile(folder + "/events_log_ffff_3600.txt"), "other\n");
    EXPECT_EQ(testsupport::ReadFile(folder + "/events_log_ab12cdef_3600.txt"), "longer key\n");
}

// Naming the log (as a folder does at start) archives the key's files left
// from other hours; the current hour's goes on.
TEST_F(TransferEventsLogTest, NamingTheLogArchivesOlderFilesOfItsKey) {
    const int64_t now = Hour10() + 600;
    CoreWallNow = now;
    const std::string folder = Root() + "/Photos";
    MakeFolder(folder);
    const std::string current = folder + "/events_log_ab12cd_" + std::to_string(Hour10()) + ".txt";
    ASSERT_TRUE(testsupport::WriteFile(folder + "/events_log_ab12cd_3600.txt", "older\n"));
    ASSERT_TRUE(testsupport::WriteFile(current, "current\n"));
    ASSERT_TRUE(testsupport::WriteFile(folder + "/events_log_ffff_3600.txt", "other key\n"));
    NewHandler("Photos");
    const std::string zip =
        folder + "/events_log_ab12cd_3600_" + std::to_string(now) + ".txt." + std::to_string(now) + ".zip";
    EXPECT_EQ(testsupport::ListDir(folder),
              (std::set<std::string>{BaseName(zip.c_str()), BaseName(current.c_str()), "events_log_ffff_3600.txt"}));
    EXPECT_EQ(ZipEntry(zip).second, "older\n");
    EXPECT_EQ(testsupport::ReadFile(current), "current\n");
}

TEST_F(TransferEventsLogTest, AFileThatCannotBeZippedStaysAndIsNotAnnounced) {
    TransferEventHandler& handler = NewHandler("Photos");
    const int64_t t = Hour10() + 50;
    // Not a regular file: the zip fails.
    const std::string folder = Root() + "/Photos";
    const std::string odd = folder + "/events_log_ab12cd_3600.txt";
    MakeFolder(folder);
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    testsupport::WriteFile(odd + "/inside", "kept\n");
    Report(t, kHistoryInfo, "fine");
    FlushAt(handler, t);
    ASSERT_TRUE(WaitForLines(handler.GetLogPath(t), 1));
    CoreWallNow = t + 1;
    handler.ArchiveAll();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Exists(handler.GetLogPath(t)); }));
    // Moved aside by the scan, still whole, never zipped.
    const std::string moved = folder + "/events_log_ab12cd_3600_" + std::to_string(t + 1) + ".txt";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(moved); }));
    EXPECT_EQ(testsupport::ReadFile(moved + "/inside"), "kept\n");
    // The regular log's archive may still be on its way.
    const auto zips = [&] {
        size_t count = 0;
        for (const std::string& name : testsupport::ListDir(folder))
            count += name.find(".zip") != std::string::npos ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(testsupport::WaitUntil([&] { return zips() >= 1; })) << zips();
    EXPECT_EQ(zips(), 1u);
    EXPECT_TRUE(recorder_.Archives().empty());
}

// Flushes that do not wait (a job's end, shutdown) while writes and
// rotations are in flight: every line ends up whole in exactly one file.
TEST_F(TransferEventsLogTest, NoLineIsLostOrTornAcrossRotationsAndArchives) {
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.history_log_size = 1;
    }
    TransferEventHandler& handler = NewHandler("Busy");
    const int64_t t = Hour10() + 200;
    const std::string pad(2000, 'p');
    constexpr int kEvents = 3000;
    for (int i = 0; i < kEvents; ++i) {
        Report(t, kHistoryInfo, std::to_string(i) + " " + pad);
        if (i % 500 == 499) FlushAt(handler, t);
        if (i % 700 == 699) {
            CoreLockGuard lock;
            // Flushes whatever is pending, then archives, not waiting for writes in flight.
            handler.ArchiveAll();
        }
    }
    handler.Disable();
    handler.ArchiveAll();
    const std::string folder = Root() + "/Busy";
    // Settled: everything zipped, and every line seen once the zips are read.
    std::set<int> seen;
    size_t torn = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        seen.clear();
        torn = 0;
        for (const std::string& name : testsupport::ListDir(folder)) {
            if (name.find(".zip") == std::string::npos) return false;
            for (const std::string& line : Lines(ZipEntry(folder + "/" + name).second)) {
                const std::vector<std::string> fields = Fields(line);
                if (fields.size() != 6 || fields[4].size() < pad.size()) {
                    ++torn;
                    continue;
                }
                seen.insert(std::stoi(fields[4]));
            }
        }
        return seen.size() == static_cast<size_t>(kEvents);
    }));
    EXPECT_EQ(torn, 0u);
}

}  // namespace transfer_events_log_test
