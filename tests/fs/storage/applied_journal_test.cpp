// The record of rows applied on disk and not yet saved: what a process left
// is read back whole up to a torn or damaged record, a save that wrote a
// newer row of a path makes its record go from the file, and a record is
// put back only where the disk shows its step done.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/storage/AppliedJournal.h"
#include "support/TestFiles.h"

namespace applied_journal_test {

using Expect = AppliedJournal::Expect;

ByteVector Row(const std::string& text) { return ByteVector(text.begin(), text.end()); }

Expect Absent(const std::string& diskPath) {
    Expect expect;
    expect.diskPath = diskPath;
    return expect;
}

std::vector<std::string> Paths(const std::vector<AppliedJournal::Record>& records) {
    std::vector<std::string> paths;
    for (const AppliedJournal::Record& record : records) paths.push_back(record.path);
    return paths;
}

off_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class AppliedJournalTest : public ::testing::Test {
protected:
    testsupport::TempDir dir_{"applied-journal-"};
    std::string path_ = dir_.path() + "/folder.files2.db-applied";
};

TEST_F(AppliedJournalTest, ARecordOfALocalChangeComesBackAsSeen) {
    Expect seen;
    seen.kind = Expect::kSeen;
    {
        AppliedJournal journal(path_);
        ASSERT_TRUE(journal.Append("local.txt", seen, Row("indexed row")));
    }
    const std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(Paths(records), (std::vector<std::string>{"local.txt"}));
    EXPECT_EQ(records[0].expect.kind, Expect::kSeen);
    EXPECT_EQ(records[0].row, Row("indexed row"));
}

TEST_F(AppliedJournalTest, RecordsComeBackWholeInOrderUpToATornOrDamagedOne) {
    Expect file;
    file.kind = Expect::kFile;
    file.size = 1ull << 40;
    file.mtime = -5;
    file.diskPath = "/root/a/b.txt";
    {
        AppliedJournal journal(path_);
        ASSERT_TRUE(journal.Append("a/b.txt", file, Row("row of b")));
        ASSERT_TRUE(journal.Append("gone", Absent("/root/gone"), Row("")));
        ASSERT_TRUE(journal.Append("a/b.txt", file, Row("newer row of b")));
    }
    std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(Paths(records), (std::vector<std::string>{"a/b.txt", "gone", "a/b.txt"}));
    EXPECT_EQ(records[0].row, Row("row of b"));
    EXPECT_EQ(records[1].row, Row(""));
    EXPECT_EQ(records[2].row, Row("newer row of b"));
    EXPECT_EQ(records[0].expect.kind, Expect::kFile);
    EXPECT_EQ(records[0].expect.size, file.size);
    EXPECT_EQ(records[0].expect.mtime, file.mtime);
    EXPECT_EQ(records[0].expect.diskPath, file.diskPath);
    EXPECT_EQ(records[1].expect.kind, Expect::kAbsent);

    const off_t whole = FileSize(path_);
    // A process killed in the middle of a write: the last record is cut.
    ASSERT_EQ(::truncate(path_.c_str(), whole - 3), 0);
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"a/b.txt", "gone"}));
    // A changed byte in the second record ends the records before it.
    std::string bytes = testsupport::ReadFile(path_);
    bytes[bytes.find("gone") + 1] ^= 0x20;
    ASSERT_TRUE(testsupport::WriteFile(path_, bytes));
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"a/b.txt"}));
    EXPECT_TRUE(AppliedJournal::ReadAll(dir_.path() + "/none").empty());
}

TEST_F(AppliedJournalTest, ARowSavedAfterARecordEndsItAndTheFileKeepsOnlyWhatIsStillNeeded) {
    AppliedJournal journal(path_);
    ASSERT_TRUE(journal.Append("one", Absent("/r/one"), Row("1")));
    const uint64_t takenBetween = journal.Mark();
    ASSERT_TRUE(journal.Append("two", Absent("/r/two"), Row("2")));
    // A row of "two" taken before its record covers nothing.
    journal.Cover("two", takenBetween);
    journal.Cover("one", takenBetween);
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 1u);
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"one", "two"}));

    journal.Cover("two", journal.Mark());
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 0u);
    EXPECT_EQ(FileSize(path_), 0);

    // A held record (a step still running) is covered by no row until it is
    // renewed as its state reaches the tree, then by a row taken after that.
    ASSERT_TRUE(journal.Append("placed", Absent("/r/placed"), Row("p"), true));
    journal.Cover("placed", journal.Mark());
    EXPECT_EQ(journal.Pending(), 1u);
    const uint64_t beforeRenew = journal.Mark();
    journal.Renew("placed");
    journal.Cover("placed", beforeRenew);
    EXPECT_EQ(journal.Pending(), 1u);
    journal.Cover("placed", journal.Mark());
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 0u);
    EXPECT_EQ(FileSize(path_), 0);

    // Many covered records and one still needed: the file is cut back to it.
    const std::string big(4096, 'x');
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(journal.Append("many/" + std::to_string(i), Absent("/r"), Row(big)));
    ASSERT_TRUE(journal.Append("kept", Absent("/r/kept"), Row("kept row")));
    const uint64_t mark = journal.Mark();
    for (int i = 0; i < 300; ++i) journal.Cover("many/" + std::to_string(i), mark);
    journal.Settle();
    std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(Paths(records), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(records[0].row, Row("kept row"));
    // Appending goes on after the rewrite.
    ASSERT_TRUE(journal.Append("after", Absent("/r/after"), Row("a")));
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"kept", "after"}));
    journal.Clear();
    EXPECT_EQ(FileSize(path_), 0);
}

// A step tells at its end whether a save took rows while it ran: one of its
// entry may then be what the files table holds, covered or not yet.
TEST_F(AppliedJournalTest, RowsTakenSinceARecordAreToldUntilANewerRecord) {
    AppliedJournal journal(path_);
    ASSERT_TRUE(journal.Append("step", Absent("/r/step"), Row("before")));
    EXPECT_FALSE(journal.RowsTakenSince("step"));
    const uint64_t taken = journal.Mark();
    EXPECT_TRUE(journal.RowsTakenSince("step")) << "taken, its save not yet committed";
    journal.Cover("step", taken);
    EXPECT_TRUE(journal.RowsTakenSince("step")) << "covered";
    EXPECT_TRUE(journal.RowsTakenSince("never recorded"));

    Expect seen;
    seen.kind = Expect::kSeen;
    ASSERT_TRUE(journal.Append("step", seen, Row("done")));
    EXPECT_FALSE(journal.RowsTakenSince("step"));
    // The save that took its row before the newer record commits now: the
    // newer record stays.
    journal.Cover("step", taken);
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 1u);
    const std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().row, Row("done"));
    // A held record waits for its renewal, whatever is taken meanwhile.
    ASSERT_TRUE(journal.Append("held", Absent("/r/held"), Row("h"), true));
    journal.Mark();
    EXPECT_FALSE(journal.RowsTakenSince("held"));
}

TEST_F(AppliedJournalTest, AnExpectationHoldsOnlyForWhatTheDiskShows) {
    const std::string file = dir_.path() + "/placed.txt";
    const std::string folder = dir_.path() + "/made";
    ASSERT_TRUE(testsupport::WriteFile(file, "12345"));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const auto make = [](Expect::Kind kind, const std::string& path, uint64_t size, int64_t mtime) {
        Expect expect;
        expect.kind = kind;
        expect.diskPath = path;
        expect.size = size;
        expect.mtime = mtime;
        return expect;
    };
    const int64_t mtime = st.st_mtim.tv_sec;
    const struct {
        const char* what;
        Expect expect;
        bool holds;
    } cases[] = {
        {"the placed file", make(Expect::kFile, file, 5, mtime), true},
        {"another size", make(Expect::kFile, file, 4, mtime), false},
        {"another time", make(Expect::kFile, file, 5, mtime - 1), false},
        {"a folder where a file is expected", make(Expect::kFile, folder, 5, mtime), false},
        {"no file where one is expected", make(Expect::kFile, dir_.path() + "/none", 5, mtime), false},
        {"the folder", make(Expect::kFolder, folder, 0, 0), true},
        {"a file where a folder is expected", make(Expect::kFolder, file, 0, 0), false},
        {"removed", make(Expect::kAbsent, dir_.path() + "/none", 0, 0), true},
        {"still there", make(Expect::kAbsent, file, 0, 0), false},
        {"below a file", make(Expect::kAbsent, file + "/x", 0, 0), false},
        // A local change: what was indexed stands, the scan tells the rest.
        {"seen, the file still there", make(Expect::kSeen, file, 0, 0), true},
        {"seen, nothing there now", make(Expect::kSeen, dir_.path() + "/none", 0, 0), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expect.HoldsNow(), c.holds) << c.what;
}

}  // namespace applied_journal_test
