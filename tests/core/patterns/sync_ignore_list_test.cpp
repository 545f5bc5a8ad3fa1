/*
 * Checks the list that keeps paths out of synchronisation, fed from two sides: internal names that
 * always apply, and either built-in defaults or an IgnoreList file switched on by
 * SetIgnoreListFile. The fixture sets the internals first and replaces the clock, so that tests
 * can step time by hand. File tests write to a real temporary folder, call Rebuild, and then ask
 * IsMatched whether the new text has taken effect.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/patterns/PatternListFeeds.h"
#include "core/patterns/SyncIgnoreList.h"
#include "support/TestFiles.h"

namespace {

// The folder setting's default internal names.
const std::string kInternals = ".sync\n.fsprobe*\ntransfer_job_commit\nroot_acl_entry\n*.!sync\n*.qvm\n.sync.*\nIcon\r";

TEST(SyncIgnoreListTest, DefaultFileHasItsFixedBytes) {
    const std::string text = SyncIgnoreList::DefaultFileText();
    // The 3 stands for the byte order mark, which DefaultFileText leaves out: 794 bytes of text
    // make a file of 797.
    EXPECT_EQ(text.size() + 3, 797u);
    const size_t header = text.find("$RECYCLE.BIN\n");
    EXPECT_EQ(header, 212u);
    EXPECT_EQ(text.substr(0, 96),
              "# IgnoreList is a UTF-8 encoded .txt file that helps you specify single files, paths and rules \n");
    EXPECT_EQ(text.substr(text.size() - 34), "#recycle\n.!@#$recycle\nDfsrPrivate\n");
    EXPECT_NE(text.find("It supports \"?\" and \"*\" wildcard symbols.\n#\n#\n# OS generated files #\n$RECYCLE"),
              std::string::npos);
}

TEST(SyncIgnoreListTest, BuiltInDefaultsWithoutAFile) {
    SyncIgnoreList list;
    list.SetInternals(kInternals);
    list.SetIgnoreListFile(true, "");
    struct Row {
        const char* path;
        bool ignored;
    };
    // "#recycle" is ignored here because the built-in names are not parsed as file lines, where
    // '#' would start a comment. "Icon\r" is ignored and "Icon" is not, so the carriage return
    // must survive when the internals are split into lines.
    const Row rows[] = {
        {"Thumbs.db", true},   {"a/.DS_Store", true},    {"#recycle", true},  {"x/y.tmp", true},
        {"notes.txt", false},  {".sync/IgnoreList", true}, {"a/b.!sync", true}, {"Icon\r", true},
        {"Icon", false},       {"dir/~lock", true},     {"thumbs.db", false},
    };
    for (const Row& row : rows) EXPECT_EQ(list.IsMatched(row.path), row.ignored) << row.path;

    // Clearing the flag takes the defaults away; the internals stay.
    list.SetIgnoreListFile(false, "");
    EXPECT_FALSE(list.IsMatched("Thumbs.db"));
    EXPECT_TRUE(list.IsMatched("a/b.!sync"));
}

class IgnoreListFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(::mkdir((dir_ / ".sync").c_str(), 0755), 0);
        // The clock reads now_ at each call, so a test moves time on by changing the member.
        list_.SetClock([this] { return now_; });
        list_.SetInternals(kInternals);
    }
    std::string FilePath() const { return dir_ / ".sync/IgnoreList"; }

    testsupport::TempDir dir_{"ignore_list"};
    SyncIgnoreList list_;
    int64_t now_ = 100;
};

TEST_F(IgnoreListFileTest, MissingFileIsWrittenWithTheDefaults) {
    list_.SetIgnoreListFile(true, FilePath());
    EXPECT_EQ(testsupport::ReadFile(FilePath()), "\xEF\xBB\xBF" + SyncIgnoreList::DefaultFileText());
    EXPECT_EQ(testsupport::ReadFile(FilePath()).size(), 797u);
    EXPECT_TRUE(list_.IsMatched("Thumbs.db"));
    // Read back, the lines that begin with '#' are comments.
    for (const char* name : {"#recycle", "#snapshot", "#SynoRecycle"}) EXPECT_FALSE(list_.IsMatched(name)) << name;
    // A default name without a leading '#' keeps working after the round trip through the file.
    EXPECT_TRUE(list_.IsMatched("@eaDir"));

    // Deleted: written again at the next rebuild.
    ASSERT_EQ(::unlink(FilePath().c_str()), 0);
    // The clock has not moved since the file was set, so the rebuild has to be forced to get past
    // the throttle.
    list_.Rebuild(true);
    EXPECT_EQ(testsupport::ReadFile(FilePath()).size(), 797u);
    EXPECT_TRUE(list_.IsMatched("Thumbs.db"));
}

TEST_F(IgnoreListFileTest, NegatedLineCannotBringBackInternals) {
    // Among the file's own lines "!*.tmp" wins over "*.tmp", as an exception does at equal depth.
    // The same form aimed at the internal names has no effect, so the internals must be decided
    // before the file's lines.
    ASSERT_TRUE(testsupport::WriteFile(FilePath(), "*.tmp\n!*.tmp\n!*.!sync\n!.sync\n"));
    list_.SetIgnoreListFile(true, FilePath());
    EXPECT_FALSE(list_.IsMatched("x.tmp"));
    EXPECT_TRUE(list_.IsMatched("a.!sync"));
    EXPECT_TRUE(list_.IsMatched(".sync/x"));
}

TEST_F(IgnoreListFileTest, EditingTheFileChangesMatchingAtTheNextRebuild) {
    ASSERT_TRUE(testsupport::WriteFile(FilePath(), "*.log\n"));
    list_.SetIgnoreListFile(true, dir_.path() + "//.sync/./IgnoreList");  // kept in canonical form
    EXPECT_TRUE(list_.IsMatched("a.log"));

    // A new size.
    ASSERT_TRUE(testsupport::WriteFile(FilePath(), "*.bak\n*.o\n"));
    // Time goes from 100 to 102, which is too soon for an unforced rebuild, and then to 107, which
    // is late enough.
    now_ += 2;
    list_.Rebuild(false);  // throttled: too soon
    EXPECT_TRUE(list_.IsMatched("a.log"));
    now_ += 5;
    list_.Rebuild(false);
    EXPECT_FALSE(list_.IsMatched("a.log"));
    EXPECT_TRUE(list_.IsMatched("a.bak"));

    // Same size, a new time.
    ASSERT_TRUE(testsupport::WriteFile(FilePath(), "*.cpp\n*.o\n"));
    // Both texts are 10 bytes long, so only the time can give the edit away. It is set by hand
    // because two quick writes may get the same timestamp. The value lies far in the past, so the
    // check must look for a different time, not a later one. UTIME_OMIT leaves the access time
    // alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, FilePath().c_str(), times, 0), 0);
    list_.Rebuild(true);
    EXPECT_FALSE(list_.IsMatched("a.bak"));
    EXPECT_TRUE(list_.IsMatched("a.cpp"));
}

TEST_F(IgnoreListFileTest, FileAndDefaultsFeedsLiveSideBySide) {
    ASSERT_TRUE(testsupport::WriteFile(FilePath(), "only-in-file\n"));
    list_.SetIgnoreListFile(true, "");  // defaults first
    list_.SetIgnoreListFile(true, FilePath());  // the defaults feed stays
    EXPECT_TRUE(list_.IsMatched("only-in-file"));
    EXPECT_TRUE(list_.IsMatched("Thumbs.db"));
    // Clearing the flag with the file's path removes the defaults feed too, although that one was
    // added with an empty path.
    list_.SetIgnoreListFile(false, FilePath());
    EXPECT_FALSE(list_.IsMatched("only-in-file"));
    EXPECT_FALSE(list_.IsMatched("Thumbs.db"));
    EXPECT_TRUE(list_.IsMatched(".sync"));
}

}  // namespace
