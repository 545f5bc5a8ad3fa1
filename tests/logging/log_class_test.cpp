/*
 * Exercises a log object on its own: the ring of recent lines, the count of unread ones, the
 * stamp, the areas for formatting in place and output to standard error. Lines pass from
 * WriteLine, CommitLine or AppendText into the ring, and the tests read them back through a
 * callback that strips the stamp, so that texts can be compared exactly. ReadNewLines uses up the
 * unread count and ReadAllLines does not, so the order of the two matters within a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "logging/LogClass.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

constexpr const char* kStampPattern = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )";

struct Collected {
    std::vector<std::string> texts;
    int endMarks = 0;
    int stopAfter = -1;  // return false for this many-th line (1-based)
};

// A null line is the end mark and is counted; anything else is stored without its stamp. Returning
// false asks the log to stop: with stopAfter 3 that happens on the third line, while the default
// of -1 equals no size and so stops nothing. A line must be at least one stamp long, or substr
// throws.
bool Collect(void* ctx, const char* line) {
    auto* c = static_cast<Collected*>(ctx);
    if (line == nullptr) {
        ++c->endMarks;
        return true;
    }
    c->texts.push_back(std::string(line).substr(kLogStampSize));
    return static_cast<int>(c->texts.size()) != c->stopAfter;
}

Collected ReadNew(LogClass& log, int stopAfter = -1) {
    Collected c;
    c.stopAfter = stopAfter;
    log.ReadNewLines(Collect, &c);
    return c;
}

std::vector<std::string> Numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
    return out;
}

TEST(LogStampTest, StampIsTwentySixBytesOfLocalTime) {
    char stamp[kLogStampSize + 1] = {};
    WriteLogStamp(stamp);
    EXPECT_THAT(std::string(stamp, kLogStampSize), MatchesRegex(kStampPattern));
}

TEST(LogClassTest, LinesBeforeStartStayInRingOnly) {
    LogClass log;
    EXPECT_FALSE(log.HasOutput());
    log.WriteLine("early");
    EXPECT_EQ(log.GetRecentLineCount(), 1u);
    Collected all;
    log.ReadAllLines(Collect, &all);
    EXPECT_THAT(all.texts, ElementsAre("early"));
}

TEST(LogClassTest, StartRunsOnceAndSetsHeaderItems) {
    LogClass log;
    EXPECT_TRUE(log.Start(""));
    // The refused call leaves the settings alone, so /elsewhere is not taken and HasDirectory
    // stays false. After Stop a new Start is accepted again.
    EXPECT_FALSE(log.Start("/elsewhere"));
    EXPECT_FALSE(log.HasDirectory());
    auto items = log.CopyHeaderItems();
    EXPECT_THAT(items["version"], MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)"));
    EXPECT_FALSE(items["platform"].empty());
    log.Stop();
    EXPECT_TRUE(log.IsStopping());
    EXPECT_TRUE(log.Start("/dir"));
    EXPECT_FALSE(log.IsStopping());
    EXPECT_TRUE(log.HasDirectory());
}

TEST(LogClassTest, TargetModes) {
    LogClass log;
    log.Start("");
    LogOutputSpec spec;
    spec.mode = kLogOutputStderr;
    EXPECT_TRUE(log.SetTarget(spec));
    EXPECT_TRUE(log.HasOutput());
    // A file that cannot be opened: the request fails and standard error stays.
    spec.mode = kLogOutputFile;
    spec.directory = "/nonexistent-log-folder";
    spec.fileName = "sync.log";
    EXPECT_FALSE(log.SetTarget(spec));
    EXPECT_TRUE(log.HasOutput());
    spec.mode = kLogOutputNone;
    EXPECT_TRUE(log.SetTarget(spec));
    EXPECT_FALSE(log.HasOutput());
}

// Captures what the log writes to standard error.
TEST(LogClassTest, StandardErrorGetsStampTextAndNewline) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int savedStderr = dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    {
        LogClass log;
        log.Start("");
        LogOutputSpec spec;
        spec.mode = kLogOutputStderr;
        log.SetTarget(spec);
        fflush(stderr);
        // Swapped after SetTarget and before the first line: output goes to whatever descriptor 2
        // refers to when a line is written. Stop has to get both lines out before the old
        // descriptor returns.
        dup2(pipeFds[1], STDERR_FILENO);
        log.WriteLine("one");
        log.WriteLine(std::string("two"));
        log.Stop();
        log.WriteLine("after stop");
        dup2(savedStderr, STDERR_FILENO);
    }
    close(savedStderr);
    // Both copies of the write end must be gone by now, this one and the one on descriptor 2, or
    // the read loop would wait for more instead of ending.
    close(pipeFds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    EXPECT_THAT(out, MatchesRegex(std::string(kStampPattern) + "one\n" + kStampPattern + "two\n"));
}

TEST(LogClassTest, CommitLineStampsTextFormattedInPlace) {
    LogClass log;
    Memory::ArenaSpan area = log.BeginLine();
    ASSERT_FALSE(area.empty());
    EXPECT_EQ(area.length, kLogLineAreaSize - kLogStampSize);
    std::memcpy(area.data, "in place", 8);
    log.CommitLine(std::move(area), 8);
    EXPECT_TRUE(area.empty());
    Collected c = ReadNew(log);
    EXPECT_THAT(c.texts, ElementsAre("in place"));
}

// The second area is taken while the first is still open. The ring follows the order of the
// commits, not of the BeginLine calls, so inner comes out first.
TEST(LogClassTest, NestedLinesGetSeparateAreas) {
    LogClass log;
    Memory::ArenaSpan outer = log.BeginLine();
    Memory::ArenaSpan inner = log.BeginLine();
    ASSERT_FALSE(outer.empty());
    ASSERT_FALSE(inner.empty());
    EXPECT_NE(outer.data, inner.data);
    std::memcpy(outer.data, "outer", 5);
    std::memcpy(inner.data, "inner", 5);
    log.CommitLine(std::move(inner), 5);
    log.CommitLine(std::move(outer), 5);
    EXPECT_THAT(ReadNew(log).texts, ElementsAre("inner", "outer"));
}

TEST(LogClassTest, AppendTextCopiesTextLyingInsideItsOwnArea) {
    LogClass log;
    Memory::ArenaSpan area = log.BeginLine();
    ASSERT_FALSE(area.empty());
    std::memcpy(area.data, "xxmoved", 7);
    // The source bytes 2 to 6 lie in the very area the line is built in, so source and target may
    // overlap.
    const char* text = area.chars() + 2;
    log.AppendText(std::move(area), text, 5);
    EXPECT_THAT(ReadNew(log).texts, ElementsAre("moved"));
}

TEST(LogClassTest, ReadNewLinesHandsOutNewest512ThenNothing) {
    LogClass log;
    for (const std::string& line : Numbered(0, 600)) log.WriteLine(line);
    EXPECT_EQ(log.GetRecentLineCount(), kLogRecentLines);
    Collected first = ReadNew(log);
    EXPECT_EQ(first.texts, Numbered(600 - 512, 600));
    EXPECT_EQ(first.endMarks, 1);
    Collected second = ReadNew(log);
    EXPECT_THAT(second.texts, IsEmpty());
    EXPECT_EQ(second.endMarks, 1);
}

TEST(LogClassTest, StoppedReaderKeepsTheRestUnread) {
    LogClass log;
    for (const std::string& line : Numbered(0, 10)) log.WriteLine(line);
    Collected first = ReadNew(log, 3);
    EXPECT_EQ(first.texts, Numbered(0, 3));
    EXPECT_EQ(first.endMarks, 1);
    log.WriteLine("line 10");
    EXPECT_EQ(ReadNew(log).texts, Numbered(3, 11));
}

TEST(LogClassTest, UnreadCountNeverExceedsRing) {
    LogClass log;
    for (const std::string& line : Numbered(0, 512)) log.WriteLine(line);
    Collected first = ReadNew(log, 1);
    EXPECT_EQ(first.texts, Numbered(0, 1));
    // 511 left unread plus 5 new: only the 512 newest can be handed out.
    for (const std::string& line : Numbered(512, 517)) log.WriteLine(line);
    EXPECT_EQ(ReadNew(log).texts, Numbered(517 - 512, 517));
}

TEST(LogClassTest, ReadAllLinesOnEmptyRingGivesOnlyEndMark) {
    LogClass log;
    Collected c;
    log.ReadAllLines(Collect, &c);
    EXPECT_THAT(c.texts, IsEmpty());
    EXPECT_EQ(c.endMarks, 1);
}

TEST(LogClassTest, ReadAllLinesLeavesUnreadCount) {
    LogClass log;
    for (const std::string& line : Numbered(0, 4)) log.WriteLine(line);
    Collected all;
    log.ReadAllLines(Collect, &all);
    EXPECT_EQ(all.texts, Numbered(0, 4));
    EXPECT_EQ(ReadNew(log).texts, Numbered(0, 4));
}

TEST(LogClassTest, ClearRecentLinesEmptiesRingAndUnread) {
    LogClass log;
    for (const std::string& line : Numbered(0, 20)) log.WriteLine(line);
    ReadNew(log, 2);
    // 18 lines are still unread here. The unread count must fall to 0 together with the ring, or
    // the next read would reach for lines that no longer exist.
    log.ClearRecentLines();
    EXPECT_EQ(log.GetRecentLineCount(), 0u);
    EXPECT_THAT(ReadNew(log).texts, IsEmpty());
    log.WriteLine("fresh");
    EXPECT_THAT(ReadNew(log).texts, ElementsAre("fresh"));
}

}  // namespace
