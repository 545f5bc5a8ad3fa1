/*
 * Runs the log against real files in a temporary folder: file rights and header, double buffering
 * with a writer thread, rotation into zip archives and their expiry, throttled error reports,
 * crash-time flushing, fork, and the per-thread memory that lines live in. WriteLine queues a line
 * that reaches the file later, so a test calls Flush, FlushIfFree or Stop before it looks at the
 * file. Where timing matters, GatedLog holds the writer at a chosen line, and the cached clocks
 * are set by hand instead of waiting for real time to pass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/time/CachedClock.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/ThreadLineArena.h"
#include "logging/LogSettings.h"
#include "logging/OldLogFiles.h"
#include "logging/LogErrorReport.h"
#include "support/TestFiles.h"
#include "support/ZipReader.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

using namespace testsupport;

constexpr const char* kStamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )";
constexpr const char* kBom = "\xEF\xBB\xBF";

// The length check keeps a bare .zip out, and names ending in .logtozip do not match either.
// ListDir returns an ordered set, so archive names of equal length come back with the oldest time
// first.
std::vector<std::string> Archives(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& name : ListDir(dir)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) out.push_back(name);
    }
    return out;
}

// Lines of a log file text without header and stamps.
std::vector<std::string> LineTexts(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Header items do not begin with a bracket and are dropped here, as is unstamped text
        // written straight to a redirected stream.
        if (line.size() >= kLogStampSize && line[0] == '[') lines.push_back(line.substr(kLogStampSize));
        start = end + 1;
    }
    return lines;
}

// Size of the BOM and header items at the top of a new file.
size_t HeaderSize(const std::string& text) {
    // Finds the first line break followed by a stamp's bracket and returns the position of that
    // bracket. For the header a: 1 the break is at 4 and the result is 5. A text without a stamped
    // line counts as header throughout.
    size_t at = text.find("\n[");
    return at == std::string::npos ? text.size() : at + 1;
}

// An empty directory stands for the one given to Start, which is how many tests here use it.
LogOutputSpec FileTarget(const std::string& dir, const std::string& name = kLogFileName) {
    LogOutputSpec spec;
    spec.mode = kLogOutputFile;
    spec.directory = dir;
    spec.fileName = name;
    return spec;
}

// Restores the settings and clocks a test changes.
class LogFileTest : public ::testing::Test {
protected:
    void TearDown() override {
        LogSettings::SetLogSize(LogSettings::kDefaultLogSizeMB);
        LogSettings::SetLogTtl(LogSettings::kDefaultLogTtlDays);
        LogSettings::SetMaxCompressedLogs(LogSettings::kDefaultMaxCompressedLogs);
        // Tests store fixed values into the cached clocks; refreshing them here keeps an
        // artificial time from reaching the next test.
        UpdateCachedClocks();
    }
    TempDir dir_{"log-file-test-"};
};

// Lets a test hold the writer inside a line it is writing (the writer then
// holds the file mutex), and records what was echoed.
class GatedLog : public LogClass {
public:
    // Release comes first, since a writer waiting in EchoLine would not let Stop finish. Stop has
    // to run here and not in the base destructor: by then the mutex, the condition variable and
    // this EchoLine override are gone, while the writer thread could still be using them.
    ~GatedLog() override {
        Release();
        Stop();
    }
    void EchoLine(const char* line) override {
        std::unique_lock<std::mutex> lock(mutex_);
        echoed_.push_back(line + kLogStampSize);
        // The empty check matters: strstr finds an empty text in any line, so without it the first
        // line would block even if no test had called BlockOn.
        if (!gate_.empty() && std::strstr(line, gate_.c_str()) != nullptr) {
            blocked_ = true;
            changed_.notify_all();
            // The wait gives mutex_ up, so Echoed and Release can be called meanwhile. released_
            // is not reset, hence later lines with the gate text pass straight through.
            changed_.wait(lock, [this] { return released_; });
        }
    }
    void BlockOn(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_ = text;
    }
    bool WaitBlocked() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded, so a writer that does not reach the gate fails the test instead of hanging it.
        // The predicate also covers a writer that was blocked before this call.
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return blocked_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> Echoed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return echoed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string gate_;
    bool blocked_ = false;
    bool released_ = false;
    std::vector<std::string> echoed_;
};

// ---------------------------------------------------------------------------
// The file and its first lines

TEST_F(LogFileTest, FileIsOwnerOnlyWhateverTheUmask) {
    {
        ScopedUmask noMask(0);
        ASSERT_TRUE(WriteFile(dir_.File("other.log"), "old\n"));
        // One target is new and the other exists with wide rights, under a umask that removes
        // nothing. Both end at 0600, so SetTarget also narrows a file it did not create.
        chmod(dir_.File("other.log").c_str(), 0666);
        LogClass log;
        ASSERT_TRUE(log.SetTarget(FileTarget(dir_.path())));
        ASSERT_TRUE(log.SetTarget(FileTarget(dir_.path(), "other.log")));
    }
    for (const char* name : {kLogFileName, "other.log"}) {
        struct stat info {};
        ASSERT_EQ(stat(dir_.File(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(LogFileTest, NewFileStartsWithHeaderItemsInKeyOrderThenStampedLines) {
    LogClass log;
    log.AddHeaderItem("My PeerID", "ABCDEF");
    ASSERT_TRUE(log.Start(dir_.path()));
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.WriteLine("first line");
    log.WriteLine(std::string("second line"));
    log.Stop();
    std::string text = ReadFile(dir_.File(kLogFileName));
    // Upper case sorts before lower case, so My PeerID precedes platform and version, which Start
    // supplies.
    EXPECT_THAT(text, MatchesRegex(std::string(kBom) + "My PeerID: ABCDEF\nplatform: [^\n]+\nversion: [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n" +
                                   kStamp + "first line\n" + kStamp + "second line\n"));
}

TEST_F(LogFileTest, ExistingFileIsAppendedWithoutHeader) {
    ASSERT_TRUE(WriteFile(dir_.File(kLogFileName), "from an earlier run\n"));
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget(dir_.path())));
    // The size counter starts at the 20 bytes already there. Being non-empty, the file gets
    // neither the BOM nor the header items.
    EXPECT_EQ(log.GetFileSize(), std::strlen("from an earlier run\n"));
    log.WriteLine("appended");
    log.Stop();
    EXPECT_THAT(ReadFile(dir_.File(kLogFileName)),
                MatchesRegex(std::string("from an earlier run\n") + kStamp + "appended\n"));
}

TEST_F(LogFileTest, AgentLogGoesToSyncLogInStorageFolderWithWholeLongLines) {
    CreateDebugOptions();
    StartLogToStderr();
    LogPrintHeaderItem("My PeerID", "%s", "PEER-1");
    ASSERT_TRUE(OpenLogOutput(FileTarget(dir_.path())));
    EXPECT_STREQ(GetLogFileName(), kLogFileName);
    EXPECT_TRUE(HasLogDirectory());
    std::string big(20000, 'z');
    // A different last character shows that the end of the 20,000 was kept and not cut off.
    big.back() = 'E';
    LogPrintAlways("%s", big.c_str());
    LogPrintAlways("short %d", 7);
    GetGlobalLog().Flush();
    std::string text = ReadFile(dir_.File(kLogFileName));
    CloseLogOutput();
    EXPECT_THAT(text, StartsWith(std::string(kBom) + "My PeerID: PEER-1\nplatform: "));
    EXPECT_THAT(LineTexts(text), ElementsAre(big, "short 7"));
}

TEST_F(LogFileTest, ModeNoneEchoesButWritesNothing) {
    GatedLog log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.WriteLine("written");
    log.Flush();
    const uint64_t size = log.GetFileSize();
    const std::string before = ReadFile(dir_.File(kLogFileName));
    LogOutputSpec none;
    ASSERT_TRUE(log.SetTarget(none));
    EXPECT_FALSE(log.HasOutput());
    EXPECT_STREQ(log.FileNameField(), "");
    log.WriteLine("only echoed");
    log.Flush();
    EXPECT_EQ(log.GetFileSize(), size);
    EXPECT_EQ(ReadFile(dir_.File(kLogFileName)), before);
    EXPECT_THAT(log.Echoed(), ElementsAre("written", "only echoed"));
}

TEST_F(LogFileTest, EchoPrintsEachLineToStandardOutputWhenDebugIsOn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    SetLogEchoToStdout(true);
    {
        LogClass log;
        log.Start(dir_.path());
        dup2(fds[1], STDOUT_FILENO);
        log.WriteLine("echoed line");
        log.Stop();
        // Pushes out echo text that may still sit in the stdio buffer while descriptor 1 leads to
        // the pipe; after the next line it would go to the real output.
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
    }
    SetLogEchoToStdout(false);
    close(saved);
    close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_THAT(out, MatchesRegex(std::string(kStamp) + "echoed line\n"));
}

TEST_F(LogFileTest, RedirectedStandardStreamsFollowTheFileAcrossRotation) {
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(STDOUT_FILENO);
    int savedErr = dup(STDERR_FILENO);
    std::string rotated;
    {
        LogClass log;
        log.Start(dir_.path());
        ASSERT_TRUE(log.SetTarget(FileTarget("")));
        log.RedirectStdio();
        // Plain write calls skip the stdio buffers, so the bytes land in the file current at that
        // moment: the first two in the one rotated away, the third in its successor.
        ASSERT_EQ(write(STDOUT_FILENO, "via stdout\n", 11), 11);
        ASSERT_EQ(write(STDERR_FILENO, "via stderr\n", 11), 11);
        log.Rotate(false);
        ASSERT_EQ(write(STDOUT_FILENO, "after rotation\n", 15), 15);
        log.Stop();
        dup2(savedOut, STDOUT_FILENO);
        dup2(savedErr, STDERR_FILENO);
        std::vector<std::string> archives = Archives(dir_.path());
        ASSERT_EQ(archives.size(), 1u);
        std::vector<ZipEntry> entries = ReadZip(dir_.File(archives[0]));
        ASSERT_EQ(entries.size(), 1u);
        rotated = entries[0].content;
    }
    close(savedOut);
    close(savedErr);
    EXPECT_THAT(rotated, HasSubstr("via stdout\nvia stderr\n"));
    EXPECT_THAT(ReadFile(dir_.File(kLogFileName)), HasSubstr("after rotation\n"));
}

// ---------------------------------------------------------------------------
// Buffers

TEST_F(LogFileTest, ProducerWaitsWhileBothBuffersAreFullAndNoLineIsLost) {
    GatedLog log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.BlockOn("gate");
    log.WriteLine("gate");
    ASSERT_TRUE(log.WaitBlocked());
    std::atomic<int> written{0};
    std::thread producer([&] {
        // Runs to 10,000 inclusive, thus 10,001 lines. The counter grows after WriteLine returns,
        // so the last, blocked call is not counted and the total stays at 10,000 until Release.
        for (int i = 0; i <= static_cast<int>(kLogBufferLines); ++i) {
            log.WriteLine("line " + std::to_string(i));
            written.fetch_add(1);
        }
    });
    // The writer holds one buffer; the other takes 10,000 lines and the
    // 10,001st waits for room.
    EXPECT_TRUE(WaitUntil([&] { return log.GetProducerWaiters() == 1; }));
    EXPECT_EQ(written.load(), static_cast<int>(kLogBufferLines));
    log.Release();
    producer.join();
    log.Stop();
    std::vector<std::string> lines = LineTexts(ReadFile(dir_.File(kLogFileName)));
    // The gate line plus 10,001 from the producer make kLogBufferLines + 2.
    ASSERT_EQ(lines.size(), kLogBufferLines + 2);
    EXPECT_EQ(lines[0], "gate");
    for (size_t i = 0; i <= kLogBufferLines; ++i) ASSERT_EQ(lines[i + 1], "line " + std::to_string(i));
}

TEST_F(LogFileTest, LinesFromManyThreadsAreWrittenWholeAndInOrderPerThread) {
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            // Each thread pads with its own letter and length, from nothing for thread 0 to 1,500
            // times d for thread 3, so a line mixed from two threads cannot match. Order across
            // threads is left open; next holds the number due for each thread.
            std::string pad(t * 500, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log.WriteLine("t" + std::to_string(t) + " " + std::to_string(i) + " " + pad);
        });
    }
    for (std::thread& thread : threads) thread.join();
    log.Stop();
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> lines = LineTexts(ReadFile(dir_.File(kLogFileName)));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(i, next[t]++);
        ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(t * 500, 'a' + t));
    }
}

// ---------------------------------------------------------------------------
// Rotation and archives

std::string Padded(int i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(1000, '.');
    return text;
}

TEST_F(LogFileTest, RotatesPastSizeIntoArchiveWithOneSyncLogEntry) {
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    // Read at every line: a change applies to the lines that follow.
    LogSettings::SetLogSize(1);
    constexpr int kLines = 1100;
    for (int i = 0; i < kLines; ++i) log.WriteLine(Padded(i));
    log.Flush();
    std::shared_ptr<OldLogFiles> files = log.GetOldLogFiles();
    ASSERT_NE(files, nullptr);
    // Waits for the archiving pass that covers the requests made so far. The Flush above comes
    // first, so that the writer has handled the lines, and with them the rotation, before the
    // counter is read.
    files->WaitForPass(files->GetRequestCounter());
    log.Stop();

    std::vector<std::string> archives = Archives(dir_.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_THAT(archives[0], MatchesRegex(R"(sync\.log\.[0-9]+\.zip)"));
    EXPECT_EQ(ListDir(dir_.path()).size(), 2u);  // the archive and the new sync.log
    std::vector<ZipEntry> entries = ReadZip(dir_.File(archives[0]));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "sync.log");
    const std::string& old = entries[0].content;
    const std::string current = ReadFile(dir_.File(kLogFileName));
    EXPECT_THAT(old, StartsWith(std::string(kBom) + "platform: "));
    EXPECT_THAT(current, StartsWith(std::string(kBom) + "platform: "));

    // Rotated at the first line that took the counted size past 1 MiB.
    const size_t counted = old.size() - HeaderSize(old);
    // 1,021 lines of 1,027 bytes make 1,048,567, just inside 1 MiB; the 1,022nd takes the count to
    // 1,049,594 and triggers the rotation. The header bytes are not part of that count, which is
    // why they are subtracted above.
    const size_t lineBytes = kLogStampSize + 1000 + 1;
    EXPECT_GT(counted, 1048576u);
    EXPECT_LE(counted - lineBytes, 1048576u);

    std::vector<std::string> lines = LineTexts(old);
    std::vector<std::string> rest = LineTexts(current);
    lines.insert(lines.end(), rest.begin(), rest.end());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], Padded(i));
}

TEST_F(LogFileTest, SizeLimitZeroNeverRotates) {
    LogSettings::SetLogSize(0);
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    for (int i = 0; i < 1200; ++i) log.WriteLine(Padded(i));
    log.Stop();
    EXPECT_GT(log.GetFileSize(), 1048576u);
    EXPECT_TRUE(Archives(dir_.path()).empty());
}

TEST_F(LogFileTest, RotationsWithinOneSecondKeepEveryArchive) {
    CachedWallClock.store(1700000000);
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    std::vector<int64_t> times;
    for (int round = 0; round < 3; ++round) {
        log.WriteLine("round " + std::to_string(round));
        log.Flush();
        // Returns the time used in the archive's name. The clock stands still, so a further
        // rotation takes the previous time plus one, 1700000001 and then 1700000002, and no
        // archive overwrites an earlier one.
        times.push_back(log.Rotate(false));
    }
    log.Stop();
    EXPECT_THAT(times, ElementsAre(1700000000, 1700000001, 1700000002));
    for (int round = 0; round < 3; ++round) {
        std::vector<ZipEntry> entries = ReadZip(dir_.File("sync.log." + std::to_string(times[round]) + ".zip"));
        ASSERT_EQ(entries.size(), 1u) << round;
        EXPECT_THAT(LineTexts(entries[0].content), ElementsAre("round " + std::to_string(round)));
    }
}

TEST_F(LogFileTest, ArchiveCountStaysWithinMaximum) {
    LogSettings::SetMaxCompressedLogs(2);
    CachedWallClock.store(1700000000);
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    for (int round = 0; round < 5; ++round) {
        log.WriteLine("round " + std::to_string(round));
        log.Flush();
        log.Rotate(false);
        EXPECT_LE(Archives(dir_.path()).size(), 2u);
    }
    log.Stop();
    std::vector<std::string> archives = Archives(dir_.path());
    // The stopped clock numbers the five rounds 1700000000 to 1700000004; with a maximum of 2 the
    // oldest three go.
    EXPECT_THAT(archives, ElementsAre("sync.log.1700000003.zip", "sync.log.1700000004.zip"));
    std::vector<ZipEntry> newest = ReadZip(dir_.File("sync.log.1700000004.zip"));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_THAT(LineTexts(newest[0].content), ElementsAre("round 4"));
}

TEST_F(LogFileTest, ExpiryDeletesOnlyThisLogsArchives) {
    LogSettings::SetMaxCompressedLogs(0);  // every old file of this log goes
    // Near misses of the name pattern: a different base, extra letters before the number, no base
    // at all, or no number. An archive of this log is sync.log, digits and .zip, with .logtozip
    // added while it is pending.
    const std::vector<std::string> foreign = {"other.5.zip", "notes.txt.7.zip", "sync.log.bak.9.zip", ".3.zip",
                                              "sync.dat"};
    for (const std::string& name : foreign) ASSERT_TRUE(WriteFile(dir_.File(name), "keep"));
    ASSERT_TRUE(WriteFile(dir_.File("sync.log.100.zip"), "old archive"));
    ASSERT_TRUE(WriteFile(dir_.File("sync.log.200.zip.logtozip"), "old pending"));
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.InitOldLogFiles();
    std::shared_ptr<OldLogFiles> files = log.GetOldLogFiles();
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return files->GetEntryCount() == 0 && files->GetPendingCount() == 0; }));
    log.Stop();
    std::set<std::string> left = ListDir(dir_.path());
    for (const std::string& name : foreign) EXPECT_EQ(left.count(name), 1u) << name;
    EXPECT_EQ(left.count("sync.log.100.zip"), 0u);
    EXPECT_EQ(left.count("sync.log.200.zip.logtozip"), 0u);
}

TEST_F(LogFileTest, FailedMoveIsReportedAndTheLogCarriesOn) {
    LogClass log;
    std::vector<LogErrorReport> reports;
    log.SetFileErrorCallback([&](int code, const std::string& text) { reports.push_back({code, text}); });
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.WriteLine("before");
    log.Flush();
    // The log still has the file open, but its name is gone, so the move at rotation fails with
    // ENOENT. The line before was flushed into the removed file and goes with it; a new file is
    // opened for after.
    ASSERT_EQ(unlink(dir_.File(kLogFileName).c_str()), 0);
    CachedWallClock.store(1700000000);
    log.Rotate(true);
    log.WriteLine("after");
    log.Stop();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, ENOENT);
    // The system's error text follows the closing quote directly, without a separator. The fixed
    // clock makes the target name predictable.
    EXPECT_EQ(reports[0].text, "failed moving file '" + dir_.File("sync.log") + "' -> '" +
                                   dir_.File("sync.log.1700000000.zip.logtozip") + "'" + std::strerror(ENOENT));
    EXPECT_TRUE(Archives(dir_.path()).empty());
    EXPECT_THAT(LineTexts(ReadFile(dir_.File(kLogFileName))), ElementsAre("after"));
}

// ---------------------------------------------------------------------------
// Error reports

TEST_F(LogFileTest, ReportsAreThrottledToOnePerThirtySeconds) {
    // A report passes when more than 30 seconds lie between it and the last one that passed: 30 is
    // still held back, 31 goes through. Held-back errors do not restart the interval. Counted from
    // 31, the error at 61 is exactly 30 away and is held back, while 62 passes.
    const struct {
        int64_t at;
        bool passed;
    } steps[] = {{0, true}, {10, false}, {30, false}, {31, true}, {35, false}, {61, false}, {62, true}};
    LogClass log;
    std::vector<LogErrorReport> reports;
    log.SetFileErrorCallback([&](int code, const std::string& text) { reports.push_back({code, text}); });
    const int64_t base = CachedSteadyClock.load() + 1000;
    size_t expected = 0;
    for (const auto& step : steps) {
        CachedSteadyClock.store(base + step.at);
        log.ReportError(static_cast<int>(step.at), "error at " + std::to_string(step.at));
        if (step.passed) ++expected;
        ASSERT_EQ(reports.size(), expected) << step.at;
        if (step.passed) {
            EXPECT_EQ(reports.back().code, step.at);
        }
    }
}

TEST_F(LogFileTest, LateCallbackGetsThePendingErrorOnlyAfterTheInterval) {
    const int64_t base = CachedSteadyClock.load() + 1000;
    for (int64_t delay : {10, 31}) {
        LogClass log;
        CachedSteadyClock.store(base);
        log.ReportError(5, "recorded early");
        CachedSteadyClock.store(base + delay);
        std::vector<LogErrorReport> reports;
        // Setting the callback hands over the remembered error at once if it is more than 30
        // seconds old; after 10 seconds nothing arrives.
        log.SetFileErrorCallback([&](int code, const std::string& text) { reports.push_back({code, text}); });
        if (delay > 30) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].code, 5);
            EXPECT_EQ(reports[0].text, "recorded early");
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

TEST_F(LogFileTest, FailingWritesAreReportedOnceAndStillCounted) {
    LogClass log;
    std::vector<LogErrorReport> reports;
    log.SetFileErrorCallback([&](int code, const std::string& text) { reports.push_back({code, text}); });
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.WriteLine("fits");
    log.Flush();
    const uint64_t sizeBefore = log.GetFileSize();
    const std::string textBefore = ReadFile(dir_.File(kLogFileName));

    // The file may not grow any more: every further write fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; when it is ignored, the write call fails with EFBIG
    // instead, which is the failure wanted here. Only the soft limit is lowered below, as a
    // process may raise that again up to the hard one.
    auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = textBefore.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int64_t base = CachedSteadyClock.load() + 1000;
    CachedSteadyClock.store(base);
    log.WriteLine("lost 1");
    log.Flush();
    CachedSteadyClock.store(base + 10);
    log.WriteLine("lost 2");
    log.Flush();
    CachedSteadyClock.store(base + 35);
    log.WriteLine("lost 3");
    log.Flush();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);

    log.WriteLine("written again");
    log.Stop();
    // Failures at 0, 10 and 35 seconds yield two reports, as the middle one falls within the
    // interval.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, EFBIG);
    EXPECT_EQ(reports[0].text, std::string("Failed writing to log file, ") + std::strerror(EFBIG));
    // The counter includes the failed lines: lost 1 is 6 characters plus a newline, three times
    // over, and written again is 13 plus 1. Each line adds its stamp.
    EXPECT_EQ(log.GetFileSize(), sizeBefore + 3 * (kLogStampSize + 7) + kLogStampSize + 14);
    EXPECT_THAT(LineTexts(ReadFile(dir_.File(kLogFileName))), ElementsAre("fits", "written again"));
}

// ---------------------------------------------------------------------------
// Crash-time flush and fork

TEST_F(LogFileTest, CrashFlushGivesUpWhileTheWriterHoldsTheFile) {
    GatedLog log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.BlockOn("gate");
    log.WriteLine("gate");
    ASSERT_TRUE(log.WaitBlocked());
    log.WriteLine("queued");
    // Called from a second thread so that wait_for can tell a flush that gives up from one that
    // blocks on the file mutex. Giving up loses nothing: the queued line is still written once the
    // writer goes on.
    std::future<bool> flushed = std::async(std::launch::async, [&log] { return log.FlushIfFree(); });
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(flushed.get());
    log.Release();
    log.Stop();
    EXPECT_THAT(LineTexts(ReadFile(dir_.File(kLogFileName))), ElementsAre("gate", "queued"));
}

TEST_F(LogFileTest, CrashFlushWritesQueuedLinesAtOnce) {
    LogClass log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.WriteLine("must reach the disk");
    EXPECT_TRUE(log.FlushIfFree());
    EXPECT_THAT(LineTexts(ReadFile(dir_.File(kLogFileName))), ElementsAre("must reach the disk"));
    FlushLogBuffers();  // the global log's form must not fail either
}

TEST_F(LogFileTest, ForkedChildNeverWritesTheParentsQueuedLines) {
    GatedLog log;
    log.Start(dir_.path());
    ASSERT_TRUE(log.SetTarget(FileTarget("")));
    log.BlockOn("gate");
    log.WriteLine("gate");
    ASSERT_TRUE(log.WaitBlocked());
    log.WriteLine("parent queued 1");
    log.WriteLine("parent queued 2");
    // fork copies the queue with both lines but not the writer thread, and the file mutex is
    // copied in its locked state. The child must therefore leave the inherited lines unwritten and
    // get through Stop and Flush without that thread.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        log.WriteLine("child line");
        log.Stop();
        log.Flush();
        // _exit skips destructors and exit handlers, so the child does not tear down test objects
        // or print a second test result.
        _exit(log.IsStopping() ? 0 : 1);
    }
    int status = -1;
    bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) kill(child, SIGKILL);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    log.Release();
    log.Stop();
    std::vector<std::string> lines = LineTexts(ReadFile(dir_.File(kLogFileName)));
    std::map<std::string, int> counts;
    for (const std::string& line : lines) ++counts[line];
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_EQ(counts["gate"], 1);
    EXPECT_EQ(counts["parent queued 1"], 1);
    EXPECT_EQ(counts["parent queued 2"], 1);
    EXPECT_EQ(counts["child line"], 1);
}

// ---------------------------------------------------------------------------
// Line memory

// Hands out blocks and remembers which were given back.
class TrackingAlloc : public Memory::ArenaMemAlloc {
public:
    void* Alloc(size_t size) override {
        void* p = std::malloc(size);
        std::lock_guard<std::mutex> lock(mutex_);
        live_.insert(p);
        return p;
    }
    void Free(void* p, size_t) override {
        {
            // The address leaves the set before the memory is freed. In the other order, another
            // thread could be given the same address by malloc and record it, and this erase would
            // then remove the entry of a live block.
            std::lock_guard<std::mutex> lock(mutex_);
            live_.erase(p);
        }
        std::free(p);
    }
    bool IsLive(const void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.count(const_cast<void*>(p)) != 0;
    }

private:
    std::mutex mutex_;
    std::set<void*> live_;
};

// Blocks outlive the test that made them (a parked list may be freed by any
// later ending thread), so the allocator that gets them back lives forever.
TrackingAlloc& Tracking() {
    static TrackingAlloc* const alloc = new TrackingAlloc();
    return *alloc;
}

class LineMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { Memory::SetArenaAllocator(&alloc_); }
    void TearDown() override { Memory::SetArenaAllocator(nullptr); }
    TrackingAlloc& alloc_ = Tracking();
};

TEST_F(LineMemoryTest, ShortLinesShareOneBlockAndKeepOnlyTheirBytes) {
    LogClass log;
    size_t blocks = 0;
    uint64_t used = 0;
    uint64_t expected = 0;
    // A fresh thread starts with an empty line arena, so the counts cover these ten lines and no
    // others. They are read inside the thread, since the arena belongs to it.
    std::thread([&] {
        for (int i = 0; i < 10; ++i) {
            std::string text = "short " + std::to_string(i);
            Memory::ArenaSpan area = log.BeginLine();
            std::memcpy(area.data, text.data(), text.size());
            log.CommitLine(std::move(area), text.size());
            // Stamp, text and one more byte: 26 + 7 + 1 = 34 for short 0, and 340 for the ten
            // lines. The unused rest of each area is given back on commit.
            expected += kLogStampSize + text.size() + 1;
        }
        ThreadLineArena* arena = ThreadLineArena::ForThread(false);
        blocks = arena->cursor().blocks().size();
        used = arena->cursor().used();
        log.ClearRecentLines();
    }).join();
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(used, expected);
}

TEST_F(LineMemoryTest, LongMessageGetsItsOwnExactArenaWhichIsReusedAndFreedAtThreadEnd) {
    LogClass log;
    const Memory::Arena* dedicated = nullptr;
    uint64_t dedicatedSize = 0;
    bool reused = false;
    std::thread([&] {
        log.WriteLine(std::string(20000, 'x'));
        ThreadLineArena* arena = ThreadLineArena::ForThread(false);
        ASSERT_EQ(arena->cursor().blocks().size(), 1u);
        dedicated = arena->cursor().blocks().at(0);
        dedicatedSize = dedicated->size;
        EXPECT_EQ(arena->cursor().current(), nullptr);
        log.ClearRecentLines();
        // Released, it serves the next request that fits.
        log.WriteLine(std::string(5000, 'y'));
        // 5,000 + 26 + 1 = 5,027 bytes fit into the 20,027 just released, so no new block is
        // needed.
        reused = arena->cursor().current() == dedicated;
        log.ClearRecentLines();
    }).join();
    EXPECT_EQ(dedicatedSize, 20027u);
    EXPECT_TRUE(reused);
    // The address is compared and not followed, as the block no longer exists. It could be freed
    // at thread end because the ring had dropped its lines before.
    EXPECT_FALSE(alloc_.IsLive(dedicated));
}

TEST_F(LineMemoryTest, EndedThreadParksBlocksOfQueuedLinesUntilTheyAreWritten) {
    LogClass log;
    // An ending thread that parks also frees every parked list whose lines
    // are gone, whatever earlier tests left behind.
    std::thread([&] { log.WriteLine("settles the parked list"); }).join();
    // Taken after the settling thread, whose own list is parked and included here because the ring
    // still holds its line.
    const size_t parkedBefore = ParkedLineArenaCount();
    const Memory::Arena* firstBlock = nullptr;
    std::thread([&] {
        log.WriteLine("held by the ring");
        firstBlock = ThreadLineArena::ForThread(false)->cursor().blocks().at(0);
    }).join();
    EXPECT_EQ(ParkedLineArenaCount(), parkedBefore + 1);
    EXPECT_TRUE(alloc_.IsLive(firstBlock));

    // Still held: the next ending thread leaves it parked.
    std::thread([&] { log.WriteLine("second holder"); }).join();
    EXPECT_TRUE(alloc_.IsLive(firstBlock));
    EXPECT_EQ(ParkedLineArenaCount(), parkedBefore + 2);

    // Written and dropped: the next ending thread frees both parked lists.
    log.ClearRecentLines();
    std::thread([&] { log.WriteLine("third holder"); }).join();
    EXPECT_FALSE(alloc_.IsLive(firstBlock));
    // The third thread's own list stays parked, since the ring holds its line. An upper bound is
    // enough here, because lists counted in the baseline may be freed as well.
    EXPECT_LE(ParkedLineArenaCount(), parkedBefore + 1);
    log.ClearRecentLines();
}

}  // namespace
