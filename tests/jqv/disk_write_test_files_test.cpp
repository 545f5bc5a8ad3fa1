// The disk write test's files, folders, helpers and statistics without a
// core: names handed out, folders found again by their stamps, handles and
// short writes, the free-space limit, busy time as a union of intervals, the
// block buffer and the report's number texts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "jqv/DiskWriteTestFiles.h"
#include "jqv/DiskWriteTestJobs.h"
#include "support/TestFiles.h"

namespace disk_write_test_files_test {

DiskWriteTestParams ParamsFor(const std::string& path, int32_t fileCount, uint64_t fileSize = 4096) {
    DiskWriteTestParams params;
    params.path = path;
    params.fileCount = fileCount;
    params.fileSize = fileSize;
    params.noCache = false;
    return params;
}

std::string NameOf(const std::shared_ptr<TestFile>& file) {
    return file ? std::filesystem::path(file->GetPath()).filename().string() : std::string();
}

// A stamp of the given local time.
std::string StampOf(int yearsBack, int month = 6) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d15-120000", local.tm_year + 1900 - yearsBack, month);
    return text;
}

TEST(DiskWriteTestFilesTest, AFolderHandsOutItsCountThenThePickMovesOn) {
    testsupport::TempDir root("disk-files-");
    auto first = std::make_shared<TestFolder>(1, ParamsFor(root.path(), 2));
    auto second = std::make_shared<TestFolder>(1, ParamsFor(root.path(), 1));
    TestFolders folders;
    folders.Add(first);
    folders.Add(second);

    EXPECT_EQ(folders.PickFolder(), first);
    EXPECT_EQ(NameOf(first->NextFile()), "test1-file1.tmp");
    EXPECT_EQ(folders.PickFolder(), first) << "the same folder until it is exhausted";
    EXPECT_EQ(NameOf(first->NextFile()), "test1-file2.tmp");
    EXPECT_EQ(first->NextFile(), nullptr);
    EXPECT_TRUE(first->IsExhausted());
    EXPECT_EQ(folders.PickFolder(), second);
    EXPECT_EQ(NameOf(second->NextFile()), "test1-file1.tmp");
    EXPECT_EQ(second->NextFile(), nullptr);
    EXPECT_EQ(folders.PickFolder(), nullptr);
    EXPECT_EQ(std::filesystem::path(first->GetPath()).parent_path(), root.path()) << "named, not made";
    EXPECT_FALSE(std::filesystem::exists(first->GetPath()));
    // Made within one second: only the counter tells them apart.
    EXPECT_NE(first->GetPath(), second->GetPath());
}

TEST(DiskWriteTestFilesTest, OldTestFoldersAreFoundByTheirStamps) {
    testsupport::TempDir root("disk-old-");
    const std::string base = std::string(kTestFolderBaseName) + "-";
    struct Case {
        std::string name;
        bool folder;
        bool found;
    };
    const std::vector<Case> cases = {
        {base + StampOf(1) + "-7", true, true},        // last year
        {base + StampOf(4) + "-8", true, false},       // four years back
        {base + StampOf(0) + "-9", false, false},      // a regular file
        {base + StampOf(0, 13) + "-10", true, true},   // month 13: digits only are checked
        {"other-" + StampOf(0) + "-11", true, false},  // another base name
    };
    for (const Case& c : cases) {
        if (c.folder)
            std::filesystem::create_directory(root.path() + "/" + c.name);
        else
            std::ofstream(root.path() + "/" + c.name) << "x";
    }
    std::set<std::string> found;
    ASSERT_EQ(FindTestFolders(root.path(), kTestFolderBaseName, 3, found), 0);
    for (const Case& c : cases) EXPECT_EQ(found.count(root.path() + "/" + c.name), c.found ? 1u : 0u) << c.name;

    // A stamp that does not parse dates from the epoch.
    const int64_t age = TestFolderAge(root.path() + "/" + base + StampOf(0, 13) + "-10");
    EXPECT_NEAR(static_cast<double>(age), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_EQ(TestFolderAge(root.path() + "/no-stamp"), 0);

    const std::string file = root.path() + "/plain";
    std::ofstream(file) << "x";
    found.clear();
    EXPECT_EQ(FindTestFolders(file, kTestFolderBaseName, 3, found), -1);
    EXPECT_TRUE(found.empty());
}

TEST(DiskWriteTestFilesTest, OpenTwiceKeepsTheHandleAndAMissingFolderOpensNothing) {
    testsupport::TempDir root("disk-open-");
    TestFile file(root.path() + "/test1-file1.tmp", 4096, false);
    const std::shared_ptr<SyncHandle> handle = file.Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(file.Open(), handle);
    EXPECT_TRUE(file.IsOpen());

    TestFile missing(root.path() + "/absent/test1-file1.tmp", 4096, false);
    EXPECT_EQ(missing.Open(), nullptr);
    EXPECT_FALSE(missing.IsOpen());
    char byte = 'x';
    EXPECT_EQ(missing.Write(&byte, 1), 0u) << "not open";
}

// The file-size limit makes the system write only part of a block.
TEST(DiskWriteTestFilesTest, AShortWriteAdvancesByWhatWasWritten) {
    testsupport::TempDir root("disk-short-");
    constexpr rlim_t kLimit = 6000;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    std::vector<char> block(4096, 'b');
    TestFile file(root.path() + "/test1-file1.tmp", 3 * block.size(), false);
    const bool opened = file.Open() != nullptr;
    const uint32_t first = file.Write(block.data(), static_cast<uint32_t>(block.size()));
    const uint32_t second = file.Write(block.data(), static_cast<uint32_t>(block.size()));
    const uint64_t offset = file.GetOffset();
    const bool failed = file.GetIOResult().HasError();
    file.Close();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_TRUE(opened);
    EXPECT_EQ(first, block.size());
    EXPECT_EQ(second, kLimit - block.size());
    EXPECT_EQ(offset, kLimit);
    EXPECT_TRUE(failed);
    EXPECT_EQ(std::filesystem::file_size(root.path() + "/test1-file1.tmp"), kLimit);
}

TEST(DiskWriteTestFilesTest, NumbersAreGroupedInThrees) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "0"}, {"123", "123"}, {"1234", "1,234"}, {"1234567", "1,234,567"},
        {"1234.5", "1,234.5"}, {"123456.75", "123,456.75"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(GroupThousands(in), out) << in;
    EXPECT_EQ(FormatFixedGrouped(12345.67, 1), "12,345.7");
    EXPECT_EQ(FormatFixedGrouped(0, 1), "0.0");
}

// ---------------------------------------------------------------- statistics

TEST(DiskWriteStatsTest, TheFreeSpaceReserveLimitsTheTest) {
    constexpr uint64_t kTB = 1000000000000ull;
    constexpr uint64_t kGB = 1000000000ull;
    constexpr uint64_t kTest = 10737418240ull;  // 10 GiB
    struct Case {
        uint64_t available;
        const char* pct;
        DiskSpaceLimit::Kind kind;
        uint64_t reserve;
        uint64_t maxBytes;
    };
    const std::vector<Case> cases = {
        {100 * kGB, "5", DiskSpaceLimit::kUnlimited, 50 * kGB, kTest},
        {55 * kGB, "5", DiskSpaceLimit::kLowered, 50 * kGB, 5 * kGB},
        {40 * kGB, "5", DiskSpaceLimit::kRefused, 50 * kGB, 0},
        {100 * kGB, "150", DiskSpaceLimit::kRefused, kTB, 0},      // counts as 100 %
        {100 * kGB, "-5", DiskSpaceLimit::kUnlimited, 0, kTest},   // counts as 0 %
        {100 * kGB, "many", DiskSpaceLimit::kUnlimited, 0, kTest}, // not a number
    };
    for (const Case& c : cases) {
        const DiskSpaceLimit limit = ComputeDiskSpaceLimit(kTB, c.available, c.pct, 0, kTest);
        EXPECT_EQ(limit.kind, c.kind) << c.available << " " << c.pct;
        EXPECT_EQ(limit.reserve, c.reserve) << c.available << " " << c.pct;
        EXPECT_EQ(limit.maxTestBytes, c.maxBytes) << c.available << " " << c.pct;
    }
    // The larger of the two reserves counts.
    EXPECT_EQ(ComputeDiskSpaceLimit(kTB, 100 * kGB, "1", 20, kTest).reserve, 20ull << 30);
}

TEST(DiskWriteStatsTest, BusyTimeIsTheUnionOfTheIntervals) {
    struct Case {
        std::vector<std::pair<int64_t, int64_t>> intervals;  // nanoseconds
        double busyMicros;
    };
    const std::vector<Case> cases = {
        {{{0, 100000}, {50000, 150000}}, 150},          // two overlapping writes
        {{{0, 10000}, {20000, 30000}}, 20},             // apart
        {{{0, 10000}, {10000, 20000}}, 20},             // end to end
        {{{0, 100000}, {20000, 30000}, {0, 100000}}, 100},  // nested and repeated
    };
    for (const Case& c : cases) {
        TDurations durations;
        for (const auto& [start, end] : c.intervals) EXPECT_EQ(durations.AddDuration(start, end), 0);
        EXPECT_EQ(durations.Compute(), 0);
        EXPECT_DOUBLE_EQ(durations.GetBusyTime(), c.busyMicros);
    }
    TDurations refused;
    EXPECT_EQ(refused.AddDuration(TDurations::kUnset, 5), 1);
    EXPECT_EQ(refused.AddDuration(10, 5), 1);
    EXPECT_EQ(refused.Compute(), 1);
    EXPECT_DOUBLE_EQ(refused.GetBusyTime(), 0);
}

TEST(DiskWriteStatsTest, APeriodWithoutBusyTimeHasRatesOfZero) {
    JobWriteStats stats(1);
    stats.AddWrite(4096, 1, 100, 100, 100);
    const WriteStatsData none(stats, 0.0);
    EXPECT_EQ(none.byteRate, 0.0);
    EXPECT_EQ(none.writeRate, 0.0);
    EXPECT_EQ(none.bytesWritten, 4096u);
    const WriteStatsData half(stats, 0.5);
    EXPECT_DOUBLE_EQ(half.byteRate, 8192.0);
    EXPECT_DOUBLE_EQ(half.writeRate, 2.0);
}

TEST(DiskWriteStatsTest, TheBlockBufferIsFilledToItsLastByteAndRotates) {
    RandomBuf buffer(4097, true, 4096);
    ASSERT_NE(buffer.Data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.Data()) % 4096, 0u);
    // The byte after the 1024 words gets its own output: over a few fills
    // it takes more than the value it was cleared to.
    bool tailWritten = false;
    for (int i = 0; i < 8 && !tailWritten; ++i) {
        std::memset(buffer.Data(), 0, 4097);
        buffer.Fill();
        tailWritten = buffer.Data()[4096] != 0;
    }
    EXPECT_TRUE(tailWritten);
    EXPECT_NE(std::memcmp(buffer.Data(), std::vector<uint8_t>(4096, 0).data(), 4096), 0);

    RandomBuf small(3, false, 0);
    std::memcpy(small.Data(), "abc", 3);
    small.Rotate();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.Data()), 3), "bc\xC2");
}

}  // namespace disk_write_test_files_test
