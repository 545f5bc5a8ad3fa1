#include "fs/storage/DamagedDb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fs/storage/SqliteDb.h"
#include "support/TestFiles.h"

namespace damaged_db_test {
namespace {

constexpr size_t kHeader = 32;
constexpr size_t kFrame = 24 + 4096;

// A database in WAL mode, its rows committed one transaction at a time.
class WalLostCommitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_.Open());
        ASSERT_TRUE(db_.Exec("PRAGMA page_size = 4096"));
        ASSERT_TRUE(db_.Exec("PRAGMA journal_mode = WAL"));
        ASSERT_TRUE(db_.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
    }
    void Commit(int rows) {
        for (int i = 0; i < rows; ++i)
            ASSERT_TRUE(db_.Exec(("INSERT INTO t(v) VALUES(randomblob(" + std::to_string(600 + i) + "))").c_str()));
    }
    // The log as a process killed now leaves it.
    std::string Log() const { return testsupport::ReadFile(path_ + "-wal"); }
    std::string Lost(const std::string& log) {
        const std::string copy = dir_.path() + "/copy-wal";
        EXPECT_TRUE(testsupport::WriteFile(copy, log));
        return WalLostCommits(copy);
    }

    // The rows SQLite finds with the log in place of the live one.
    int64_t RowsSeen(const std::string& log) {
        const std::string copy = dir_.path() + "/seen.db";
        EXPECT_TRUE(testsupport::WriteFile(copy, testsupport::ReadFile(path_)));
        EXPECT_TRUE(testsupport::WriteFile(copy + "-wal", log));
        SqliteDb seen(copy);
        int64_t rows = -1;
        if (seen.Open()) {
            SqliteStatement count(seen, "SELECT count(*) FROM t");
            if (SqliteRow row = count.Step()) row.ReadInt64(rows);
        }
        seen.Close();
        for (const char* suffix : {"", "-wal"}) std::remove((copy + suffix).c_str());
        return rows;
    }

    testsupport::TempDir dir_{"damaged_db_"};
    std::string path_ = dir_.path() + "/folder.db";
    SqliteDb db_{path_};
};

TEST_F(WalLostCommitsTest, TellsCommitsDroppedAfterADamagedFrameFromLogsThatLostNone) {
    Commit(6);
    const std::string log = Log();
    ASSERT_GT(log.size(), kHeader + 4 * kFrame);
    ASSERT_EQ((log.size() - kHeader) % kFrame, 0u);
    const size_t frames = (log.size() - kHeader) / kFrame;
    const auto overwrite = [&](size_t at, size_t size) {
        std::string bytes = log;
        for (size_t i = at; i < at + size && i < bytes.size(); ++i) bytes[i] = char(bytes[i] ^ 0x5a);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool lost;
    };
    const Case cases[] = {
        {"whole", log, false},
        {"page of the first frame", overwrite(kHeader + 24, 512), true},
        {"header of a middle frame", overwrite(kHeader + 2 * kFrame + 8, 16), true},
        {"header", overwrite(0, 16), true},
        // A writer killed in its last frame: nothing committed is lost.
        {"page of the last frame", overwrite(kHeader + (frames - 1) * kFrame + 24, 4096), false},
        // Cut where no writer stops.
        {"cut inside the last frame", log.substr(0, log.size() - 100), true},
        {"cut inside the second frame", log.substr(0, kHeader + kFrame + 700), true},
        {"cut inside the header", log.substr(0, 20), true},
        // Cut where a killed writer may have stopped: nothing to tell by.
        {"cut after the first frame", log.substr(0, kHeader + kFrame), false},
        {"cut after a frame's header", log.substr(0, kHeader + 2 * kFrame + 24), false},
        {"cut at a page of the file", log.substr(0, 3 * 4096), false},
        {"emptied", std::string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(!Lost(c.bytes).empty(), c.lost) << Lost(c.bytes);
        // Told lost: SQLite indeed opens on fewer rows.
        if (c.lost) {
            EXPECT_LT(RowsSeen(c.bytes), 6);
        }
    }
    EXPECT_EQ(RowsSeen(log), 6);
    EXPECT_EQ(WalLostCommits(dir_.path() + "/none-wal"), "");
}

TEST_F(WalLostCommitsTest, FramesOfAnEarlierRunCountForNothing) {
    Commit(8);
    const size_t firstRun = Log().size();
    // The next commit after a full checkpoint starts the log over with new
    // salts, the frames of the first run left behind it.
    ASSERT_TRUE(db_.Exec("PRAGMA wal_checkpoint(FULL)"));
    Commit(1);
    std::string log = Log();
    ASSERT_EQ(log.size(), firstRun);
    EXPECT_EQ(Lost(log), "");
    const size_t lastFrame = (log.size() - kHeader) / kFrame - 1;
    log[kHeader + lastFrame * kFrame + 100] ^= 0x5a;
    EXPECT_EQ(Lost(log), "");
}

}  // namespace
}  // namespace damaged_db_test
