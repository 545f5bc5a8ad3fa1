/*
 * Runs OldLogFiles against real files in a temporary folder and checks how rotated logs are named,
 * compressed to zip archives, expired by count and age, retried after failures and listed. Owner
 * supplies the limits and collects error reports, while the fixture pins the cached wall clock so
 * that ages and archive names are predictable. Compression and deletion go on in the background,
 * so the tests poll with WaitUntil and look at both the folder and the list's counters. Folders
 * and a pipe put in place of files force failures or hold a compression open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/time/CachedClock.h"
#include "logging/LogClass.h"
#include "logging/OldLogFiles.h"
#include "logging/LogErrorReport.h"
#include "support/TestFiles.h"
#include "support/ZipReader.h"

using ::testing::ElementsAre;

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// lstat also succeeds for folders, pipes and dangling links, so anything that occupies the name
// counts as existing.
bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// The log writer as the old files see it: settings, reports, file removal.
class Owner : public LogClass {
public:
    Owner() {
        SetFileErrorCallback([this](int code, const std::string& text) {
            // Reports can arrive from the background work while the test reads them, so both sides
            // take the mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back({code, text});
        });
    }
    // Stop is called while mutex_ and reports_, which the error callback uses, still exist and
    // while the overrides below still belong to this object.
    ~Owner() override { Stop(); }
    uint32_t GetMaxOldLogs() const override { return maxLogs.load(); }
    uint32_t GetOldLogTtlDays() const override { return ttlDays.load(); }
    std::vector<LogErrorReport> Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    // Atomic because a test may change a limit while background work reads it through the getters.
    // The defaults are high enough that tests with few, recent files see no expiry.
    std::atomic<uint32_t> maxLogs{100};
    std::atomic<uint32_t> ttlDays{90};

private:
    std::mutex mutex_;
    std::vector<LogErrorReport> reports_;
};

OldLogFiles::Entry Archive(int64_t time, const std::string& name = "sync.log") { return {time, true, name}; }
OldLogFiles::Entry Pending(int64_t time, const std::string& name = "sync.log") { return {time, false, name}; }

class OldLogFilesTest : public ::testing::Test {
protected:
    void SetUp() override { CachedWallClock.store(kNow); }
    void TearDown() override { UpdateCachedClocks(); }
    // Each file named after the entry, holding the given text.
    void Place(const OldLogFiles::Entry& entry, const std::string& content = "log text\n") {
        const std::string name = entry.compressed ? OldLogFiles::ArchiveName(entry) : OldLogFiles::PendingName(entry);
        ASSERT_TRUE(WriteFile(dir_.File(name), content));
    }

    static constexpr int64_t kNow = 1700000000;
    TempDir dir_{"old-logs-test-"};
    // A test's OldLogFiles is a local of the test body, so it is destroyed before the owner it
    // points to and before the folder is removed.
    Owner owner_;
};

// With an hour between attempts a failed compression is not tried again during a test, so failure
// and report counts stay at one.
const OldLogFiles::Backoff kLongBackoff{std::chrono::hours(1), std::chrono::hours(1)};

TEST(OldLogFilesName, ParseAcceptsOnlyTheArchiveShapes) {
    // The time is the signed number between the last two dots before the suffix. A minus is
    // accepted but a plus is not, the name in front may be empty as long as its dot is there, and
    // the suffix is case-sensitive. Both ends of the int64_t range parse, and one past the maximum
    // is rejected instead of wrapping.
    const struct {
        const char* name;
        bool parsed;
        int64_t time;
        bool compressed;
        const char* base;
    } cases[] = {
        {"sync.log", false, 0, false, ""},
        {"settings.dat", false, 0, false, ""},
        {"sync.log.zip", false, 0, false, ""},
        {"sync.log.100.zip", true, 100, true, "sync.log"},
        {"sync.log.100.zip.logtozip", true, 100, false, "sync.log"},
        {"sync.log.1a.zip", false, 0, false, ""},
        {"sync.log..zip", false, 0, false, ""},
        {"x.-5.zip", true, -5, true, "x"},
        {".7.zip", true, 7, true, ""},
        {"7.zip", false, 0, false, ""},
        {".zip", false, 0, false, ""},
        {"sync.log.-.zip", false, 0, false, ""},
        {"sync.log.+5.zip", false, 0, false, ""},
        {"sync.log.9223372036854775807.zip", true, INT64_MAX, true, "sync.log"},
        {"sync.log.9223372036854775808.zip", false, 0, false, ""},
        {"sync.log.-9223372036854775808.zip", true, INT64_MIN, true, "sync.log"},
        {"sync.log.100.zip.logtozip.logtozip", false, 0, false, ""},
        {"sync.log.100.ZIP", false, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OldLogFiles::Entry> entry = OldLogFiles::ParseName(c.name);
        ASSERT_EQ(entry.has_value(), c.parsed);
        if (!entry) continue;
        EXPECT_EQ(entry->time, c.time);
        EXPECT_EQ(entry->compressed, c.compressed);
        EXPECT_EQ(entry->name, c.base);
        // Every parsed name maps back to the same file.
        EXPECT_EQ(entry->compressed ? OldLogFiles::ArchiveName(*entry) : OldLogFiles::PendingName(*entry), c.name);
    }
}

TEST_F(OldLogFilesTest, ScanTakesOnlyTheLogsOwnFiles) {
    // "sync.log.bak.4.zip" starts with the log's name but parses to the name "sync.log.bak", so a
    // plain prefix match would wrongly take it.
    for (const char* name : {"sync.log.1.zip", "sync.log.2.zip.logtozip", "other.3.zip", "sync.log", "sync.log.x.zip",
                             "sync.log.bak.4.zip"}) {
        ASSERT_TRUE(WriteFile(dir_.File(name), "x"));
    }
    std::vector<OldLogFiles::Entry> entries = OldLogFiles::Scan(dir_.path(), "sync.log");
    // A set makes the comparison independent of the order in which the folder is read.
    std::set<std::pair<int64_t, bool>> found;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.name, "sync.log");
        found.insert({entry.time, entry.compressed});
    }
    EXPECT_EQ(found, (std::set<std::pair<int64_t, bool>>{{1, true}, {2, false}}));
}

TEST_F(OldLogFilesTest, OldestArchiveBeyondTheCountIsDeleted) {
    std::vector<OldLogFiles::Entry> entries;
    // The times run from kNow - 199 to kNow - 99, far below 90 days, so only the count of 101
    // against a limit of 100 can remove anything.
    for (int64_t t = 1; t <= 101; ++t) {
        entries.push_back(Archive(kNow - 200 + t));
        Place(entries.back());
    }
    // No StartThread call is needed: a list above the count starts its pass from the constructor.
    OldLogFiles files(entries, dir_.path(), &owner_);
    ASSERT_TRUE(WaitUntil([&] { return !Exists(dir_.File(OldLogFiles::ArchiveName(entries[0]))); }));
    EXPECT_TRUE(WaitUntil([&] { return files.GetEntryCount() == 100; }));
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_TRUE(Exists(dir_.File(OldLogFiles::ArchiveName(entries[i]))));
}

TEST_F(OldLogFilesTest, ArchivesOlderThanTheTtlAreDeleted) {
    // An archive aged exactly the limit is kept and only an older one goes: with 90 days, the one
    // aged 90 * 86400 seconds stays and the one aged 91 * 86400 is deleted. With 0 days both are
    // deleted.
    const struct {
        uint32_t ttlDays;
        bool keptNinetyDayOld;
    } cases[] = {{90, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttlDays);
        owner_.ttlDays.store(c.ttlDays);
        OldLogFiles::Entry old = Archive(kNow - 91 * 86400);
        OldLogFiles::Entry edge = Archive(kNow - 90 * 86400);
        Place(old);
        Place(edge);
        OldLogFiles files({old, edge}, dir_.path(), &owner_);
        // Nothing pending and below the count: expiry waits for the next pass.
        EXPECT_TRUE(Exists(dir_.File(OldLogFiles::ArchiveName(old))));
        // The constructor left the expired file alone, so this call is what brings the pass that
        // deletes it.
        files.StartThread();
        ASSERT_TRUE(WaitUntil([&] { return !Exists(dir_.File(OldLogFiles::ArchiveName(old))); }));
        EXPECT_TRUE(WaitUntil([&] { return files.GetEntryCount() == (c.keptNinetyDayOld ? 1u : 0u); }));
        EXPECT_EQ(Exists(dir_.File(OldLogFiles::ArchiveName(edge))), c.keptNinetyDayOld);
        // In the 0-day round the file is already gone, and the failing remove is harmless.
        std::remove(dir_.File(OldLogFiles::ArchiveName(edge)).c_str());
    }
}

TEST_F(OldLogFilesTest, ArchiveHoldsOneDeflatedEntryNamedAfterTheLog) {
    std::string content;
    // The factor scatters the numbers so that neighbouring lines differ. About 230000 lines are
    // needed, so i * 7919 reaches roughly 1.8 billion and still fits an int; a much larger text
    // would need a wider type.
    for (int i = 0; content.size() < 2500000; ++i) content += "line " + std::to_string(i * 7919 % 100003) + "\n";
    OldLogFiles::Entry entry = Pending(kNow - 10);
    Place(entry, content);
    OldLogFiles files({entry}, dir_.path(), &owner_);
    ASSERT_TRUE(WaitUntil([&] { return files.GetPendingCount() == 0; }));
    EXPECT_FALSE(Exists(dir_.File(OldLogFiles::PendingName(entry))));
    std::vector<ZipEntry> zip = ReadZip(dir_.File(OldLogFiles::ArchiveName(entry)));
    ASSERT_EQ(zip.size(), 1u);
    EXPECT_EQ(zip[0].name, "sync.log");
    // Method 8 is deflate in the zip format; 0 would mean stored without compression.
    EXPECT_EQ(zip[0].method, 8u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(zip[0].content == content);
    EXPECT_TRUE(owner_.Reports().empty());
}

TEST_F(OldLogFilesTest, AddKeepsEveryRotationOfOneSecond) {
    OldLogFiles files({}, dir_.path(), &owner_);
    // An archive of an earlier run that the list does not know.
    ASSERT_TRUE(WriteFile(dir_.File("sync.log.1700000002.zip"), "earlier run"));
    std::vector<int64_t> times;
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(WriteFile(dir_.File("sync.log"), text));
        // Add moves the file away, so the next round writes a new sync.log.
        times.push_back(files.Add("sync.log"));
    }
    // A clock that went back still gives a later second than every kept file.
    CachedWallClock.store(kNow - 100);
    ASSERT_TRUE(WriteFile(dir_.File("sync.log"), "four"));
    times.push_back(files.Add("sync.log"));
    // The first two calls get kNow and kNow + 1. kNow + 2 is taken by the archive on disk, so the
    // third gets kNow + 3. The last gets kNow + 4 although the clock then shows kNow - 100, which
    // keeps times in rotation order.
    EXPECT_THAT(times, ElementsAre(kNow, kNow + 1, kNow + 3, kNow + 4));
    uint32_t counter = files.GetRequestCounter();
    // One request for each successful Add; the failed move in the next test leaves the counter at
    // 0.
    EXPECT_EQ(counter, 4u);
    files.WaitForPass(counter);
    ASSERT_TRUE(WaitUntil([&] { return files.GetPendingCount() == 0; }));
    const char* texts[] = {"one", "two", "three", "four"};
    for (size_t i = 0; i < times.size(); ++i) {
        std::vector<ZipEntry> zip = ReadZip(dir_.File("sync.log." + std::to_string(times[i]) + ".zip"));
        ASSERT_EQ(zip.size(), 1u) << i;
        EXPECT_EQ(zip[0].content, texts[i]);
    }
    EXPECT_EQ(ReadFile(dir_.File("sync.log.1700000002.zip")), "earlier run");
}

TEST_F(OldLogFilesTest, FailedMoveIsReportedAndAddsNothing) {
    OldLogFiles files({}, dir_.path(), &owner_);
    files.Add("missing.log");
    // Read without waiting: the report of a failed move has been made by the time Add returns.
    std::vector<LogErrorReport> reports = owner_.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, ENOENT);
    // rfind with position 0 tests for a prefix, which leaves the target name and the system's
    // error text open.
    EXPECT_EQ(reports[0].text.rfind("failed moving file '" + dir_.File("missing.log") + "' -> '", 0), 0u);
    EXPECT_EQ(files.GetEntryCount(), 0u);
    EXPECT_EQ(files.GetRequestCounter(), 0u);
}

TEST_F(OldLogFilesTest, NewestPendingFirstAndAFailingOneBacksOffInsteadOfSpinning) {
    OldLogFiles::Entry older = Pending(kNow - 200);
    OldLogFiles::Entry newer = Pending(kNow - 100);
    Place(older, "older");
    Place(newer, "newer");
    // A folder where the older archive must go: it cannot be replaced.
    ASSERT_EQ(mkdir(dir_.File(OldLogFiles::ArchiveName(older)).c_str(), 0700), 0);
    auto files = std::make_unique<OldLogFiles>(std::vector<OldLogFiles::Entry>{older, newer}, dir_.path(), &owner_,
                                               kLongBackoff);
    // The wait ends at the first failure. That one file is still pending then, and that it is the
    // older one, shows that the newer was compressed before it.
    ASSERT_TRUE(WaitUntil([&] { return files->IsBackingOff(); }));
    EXPECT_EQ(files->GetCompressionFailures(), 1u);
    EXPECT_EQ(files->GetPendingCount(), 1u);
    std::vector<ZipEntry> zip = ReadZip(dir_.File(OldLogFiles::ArchiveName(newer)));
    ASSERT_EQ(zip.size(), 1u);
    EXPECT_EQ(zip[0].content, "newer");
    EXPECT_TRUE(Exists(dir_.File(OldLogFiles::PendingName(older))));
    // Deleting the obstacle failed: no report for that.
    EXPECT_TRUE(owner_.Reports().empty());
    // A stop does not wait for the back-off to run out.
    std::future<void> stopped = std::async(std::launch::async, [&files] { files.reset(); });
    EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

TEST_F(OldLogFilesTest, RetriesWithGrowingDelaysUntilTheCauseIsGone) {
    OldLogFiles::Entry entry = Pending(kNow - 100);
    Place(entry, "retried");
    const std::string obstacle = dir_.File(OldLogFiles::ArchiveName(entry));
    ASSERT_EQ(mkdir(obstacle.c_str(), 0700), 0);
    OldLogFiles files({entry}, dir_.path(), &owner_, OldLogFiles::Backoff{10ms, 40ms});
    // The condition may be seen only after a fifth or later failure, so the delay checked next has
    // to be one that no longer changes: the limit of 40ms.
    ASSERT_TRUE(WaitUntil([&] { return files.GetCompressionFailures() >= 4; }));
    EXPECT_EQ(files.GetLastBackoff(), 40ms);
    // rmdir removes only an empty folder, so its success also shows that the failed attempts left
    // nothing inside.
    ASSERT_EQ(rmdir(obstacle.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return files.GetPendingCount() == 0; }));
    std::vector<ZipEntry> zip = ReadZip(obstacle);
    ASSERT_EQ(zip.size(), 1u);
    EXPECT_EQ(zip[0].content, "retried");
}

TEST_F(OldLogFilesTest, VanishedSourceIsReportedAndNoPartialArchiveStays) {
    OldLogFiles::Entry entry = Pending(kNow - 100);  // no file behind it
    OldLogFiles files({entry}, dir_.path(), &owner_, kLongBackoff);
    ASSERT_TRUE(WaitUntil([&] { return files.IsBackingOff(); }));
    // The report must come before the back-off begins, because it is read as soon as the back-off
    // is seen.
    std::vector<LogErrorReport> reports = owner_.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, ENOENT);
    // The report carries the bare file name without the folder, unlike the removal report in the
    // next test, which has the full path.
    EXPECT_EQ(reports[0].text, "Failed to open compression source, filename=" + OldLogFiles::PendingName(entry));
    EXPECT_FALSE(Exists(dir_.File(OldLogFiles::ArchiveName(entry))));
}

TEST_F(OldLogFilesTest, UndeletableExpiredFileStaysListedAndIsRetried) {
    // A limit of 0 puts even a single recent archive beyond the count, so its age plays no part.
    owner_.maxLogs.store(0);
    OldLogFiles::Entry entry = Archive(kNow - 100);
    const std::string path = dir_.File(OldLogFiles::ArchiveName(entry));
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The file inside matters: remove() would delete an empty folder, but neither it nor unlink
    // can delete a filled one.
    ASSERT_TRUE(WriteFile(path + "/inside", "x"));
    const int64_t base = CachedSteadyClock.load() + 1000;
    // Set before the list exists, so the first pass already sees this value and the later one sees
    // a clock 31 further on.
    CachedSteadyClock.store(base);
    OldLogFiles files({entry}, dir_.path(), &owner_);
    ASSERT_TRUE(WaitUntil([&] { return owner_.Reports().size() == 1; }));
    EXPECT_EQ(owner_.Reports()[0].text.rfind("Failed removing log file " + path + ": ", 0), 0u);
    EXPECT_TRUE(WaitUntil([&] { return files.GetEntryCount() == 1; }));
    // A later rotation brings the next pass.
    CachedSteadyClock.store(base + 31);
    ASSERT_TRUE(WriteFile(dir_.File("sync.log"), "rotated"));
    files.Add("sync.log");
    EXPECT_TRUE(WaitUntil([&] { return owner_.Reports().size() == 2; }));
    // The file just rotated is beyond the limit of 0 as well and goes, so the one entry left is
    // the folder that cannot be deleted.
    EXPECT_TRUE(WaitUntil([&] { return files.GetEntryCount() == 1; }));
}

TEST_F(OldLogFilesTest, ForEachListsOldestFirstWithThePassPausedThenResumes) {
    std::vector<OldLogFiles::Entry> entries = {Archive(kNow - 300), Pending(kNow - 200), Archive(kNow - 100)};
    // Large enough that compressing the pending file takes a while, which gives the listing a
    // running pass to pause.
    std::string big(3000000, 'q');
    for (const auto& entry : entries) Place(entry, big);
    OldLogFiles files(entries, dir_.path(), &owner_);
    std::vector<int64_t> times;
    bool allPresent = true;
    files.ForEach([&](int64_t time, const std::string& path) {
        times.push_back(time);
        // Nothing is being compressed or deleted while the listing runs.
        allPresent = allPresent && Exists(path);
        return true;
    });
    // Pending files and archives come in one sequence, ordered by time alone.
    EXPECT_THAT(times, ElementsAre(kNow - 300, kNow - 200, kNow - 100));
    EXPECT_TRUE(allPresent);
    int calls = 0;
    // Returning false ends the listing: the first call gives 1 < 2 and goes on, the second gives 2
    // < 2 and stops, so the third entry is not visited.
    files.ForEach([&](int64_t, const std::string&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    // Reaching zero shows that the pass went on after both listings, including the one that ended
    // early.
    ASSERT_TRUE(WaitUntil([&] { return files.GetPendingCount() == 0; }));
    EXPECT_TRUE(Exists(dir_.File(OldLogFiles::ArchiveName(entries[1]))));
}

// Rotations faster than one compression: the files beyond the count go at
// once, not after the compression that was running. The pending file is a
// pipe the test feeds, so its compression lasts until the test lets it end.
TEST_F(OldLogFilesTest, RotationsDuringACompressionExpireOldFilesWithoutWaitingForIt) {
    // Three entries are already one too many, so the oldest goes first. The two rotations below
    // then push out the older archive and the pipe, leaving just the two new files.
    owner_.maxLogs.store(2);
    const OldLogFiles::Entry oldest = Archive(kNow - 300);
    const OldLogFiles::Entry older = Archive(kNow - 200);
    const OldLogFiles::Entry slow = Pending(kNow - 100);
    Place(oldest);
    Place(older);
    const std::string slowPath = dir_.File(OldLogFiles::PendingName(slow));
    ASSERT_EQ(mkfifo(slowPath.c_str(), 0600), 0);
    // If the compression is dropped, the reading end closes and a later write would raise SIGPIPE,
    // which by default ends the whole test process.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    OldLogFiles files({oldest, older, slow}, dir_.path(), &owner_);
    // Opens once the compression reads the pipe.
    const int writer = open(slowPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string block(128 * 1024, 'x');
    // 128 KiB is more than a pipe holds by default on Linux (64 KiB), so this write returns only
    // after the compression has read part of it.
    ASSERT_EQ(write(writer, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    for (const char* text : {"one", "two"}) {
        ASSERT_TRUE(WriteFile(dir_.File("sync.log"), text));
        files.Add("sync.log");
    }
    // More bytes, the pipe still open: the compression is not over.
    (void)!write(writer, block.data(), block.size());
    EXPECT_TRUE(WaitUntil([&] { return !Exists(dir_.File(OldLogFiles::ArchiveName(older))); }, 10s));
    // Must hold while the pipe is still open. The compression has not seen the end of its input,
    // so the two new files can be finished only if it was abandoned.
    EXPECT_TRUE(WaitUntil([&] { return files.GetEntryCount() == 2 && files.GetPendingCount() == 0; }, 10s));
    // Closed only after the waits: an earlier close would end the input and let the compression
    // finish normally, and the test would prove nothing.
    close(writer);
    signal(SIGPIPE, previous);
    EXPECT_FALSE(Exists(dir_.File(OldLogFiles::ArchiveName(oldest))));
    EXPECT_FALSE(Exists(slowPath));
    EXPECT_FALSE(Exists(dir_.File(OldLogFiles::ArchiveName(slow))));
    // A compression given up because its file expired counts neither as a failure nor as an error
    // to report, so it causes no back-off.
    EXPECT_EQ(files.GetCompressionFailures(), 0u);
    EXPECT_TRUE(owner_.Reports().empty());
}

}  // namespace
