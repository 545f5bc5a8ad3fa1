/*
 * Checks the guarded-file functions of LocalFS, which store a bencoded dictionary with a SHA-1
 * digest of its bytes as its first entry. The fixture gives each test its own temporary directory,
 * and two helpers turn data into expected file bytes and a file back into its contents or an
 * error. The tests go from the byte layout through reading, damage and load statuses to the choice
 * between a main file and its ".new" and ".old" companions, then to the rotating, in-place and
 * background writers. Expected statuses are plain numbers, so a change to those codes has to be
 * made here too.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "fs/util/osfile/GuardedFile.h"
#include "support/ProcStatus.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"

namespace {

using namespace testsupport;

// SHA-1 of "d1:ai1ee" and of "d1:ai2ee", upper-case hexadecimal.
constexpr char kDataA1[] = "d1:ai1ee";
constexpr char kShaA1[] = "F07B49D80353D8BC839CB1B2782F2EB8FC1CCDD2";
constexpr char kDataA2[] = "d1:ai2ee";

// Builds the expected bytes by hand, independently of the writer under test. The guard entry goes
// right after the opening "d", so substr(1) drops the data's own "d"; the digest still covers the
// data with it. The fixed "40:" means sha must be 40 characters long.
std::string Guarded(const std::string& sha, const std::string& data) {
    return "d10:.fileguard40:" + sha + data.substr(1);
}

class GuardedFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    // The guarded form of data as the writer produces it.
    std::string GuardedBytes(const std::string& data) {
        // A separate name keeps this helper from touching path_ or its companions, whose presence
        // or absence the tests check.
        const std::string scratch = dir_ / "scratch";
        EXPECT_TRUE(LocalFS::WriteGuardedFile(scratch.c_str(), data.data(), data.size()));
        return ReadFile(scratch);
    }
    // The contents ReadGuardedFile gives, or "<null:error>".
    std::string ReadGuarded(const std::string& path) {
        // Both start at values no successful read of these files leaves behind, so the checks
        // below show that the call really set them.
        size_t size = 99;
        int error = -1;
        // A last argument of 0 sets no limit that these small files would hit; compare the limit
        // of 10 in ReadFailureLeavesErrorZero.
        char* data = LocalFS::ReadGuardedFile(path.c_str(), &size, &error, 0);
        if (!data) return "<null:" + std::to_string(error) + ">";
        std::string out(data, size);
        // The buffer holds one byte more than size reports, a terminating zero. It comes from the
        // C allocator, hence free and not delete.
        EXPECT_EQ(data[size], '\0');
        EXPECT_EQ(error, 0);
        std::free(data);
        return out;
    }

    // Must stay declared before path_, whose initializer uses it: members are initialized in
    // declaration order.
    TempDir dir_{"guarded_file_test."};
    std::string path_ = dir_ / "sync.dat";
};

TEST_F(GuardedFileTest, WriteGuardedProducesTheExactLayout) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LocalFS::WriteGuarded(fd, kDataA1, 8), 0);
    ::close(fd);

    const std::string bytes = ReadFile(path_);
    // 1 for "d", 13 for the key, 3 for "40:", 40 for the digest and 7 for the rest of the data
    // make 64. The digest therefore fills offsets 17 to 56, which later tests index directly.
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(bytes.substr(0, 1), "d");
    EXPECT_EQ(bytes.substr(1, 13), "10:.fileguard");
    EXPECT_EQ(bytes.substr(14, 3), "40:");
    EXPECT_EQ(bytes.substr(17, 40), kShaA1);
    EXPECT_EQ(bytes.substr(57), "1:ai1ee");
    EXPECT_EQ(ReadGuarded(path_), kDataA1);
}

// The descriptor is read-only, so the write fails with EBADF. The result is the errno value
// itself, both for a dictionary, which gets a guard, and for a list, which is written as it is.
TEST_F(GuardedFileTest, WriteGuardedReportsErrno) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LocalFS::WriteGuarded(fd, kDataA1, 8), EBADF);
    EXPECT_EQ(LocalFS::WriteGuarded(fd, "li1ee", 5), EBADF);
    ::close(fd);
}

TEST_F(GuardedFileTest, ReaderAcceptsOldKeyAndEitherCase) {
    // Both key spellings have ten characters, so the length prefix is the same and only the name
    // differs.
    WriteFile(path_, "d10:file_guard40:" + std::string(kShaA1) + "1:ai1ee");
    EXPECT_EQ(ReadGuarded(path_), kDataA1);
    BencodedDict d;
    EXPECT_EQ(LocalFS::LoadGuardedFile(path_.c_str(), &d), 0);
    EXPECT_EQ(d.GetInt("a"), 1);

    std::string lower = Guarded(kShaA1, kDataA1);
    // Lowers just the 40 digest characters; the key and the data stay as written.
    for (size_t i = 17; i < 57; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    WriteFile(path_, lower);
    EXPECT_EQ(ReadGuarded(path_), kDataA1);
}

TEST_F(GuardedFileTest, DamagedGuardIsNeverHandedOut) {
    const std::string good = Guarded(kShaA1, kDataA1);
    struct Case {
        const char* what;
        size_t index;
        char value;
    };
    // Offsets 20 and 30 fall within the digest, 60 and 63 within the data after it, so both sides
    // of the comparison get damaged.
    for (const Case& c : {Case{"data byte", 60, '2'}, Case{"digest digit", 20, '0'}, Case{"non-hex digit", 30, 'G'},
                          Case{"final byte", 63, 'x'}}) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        bad[c.index] = c.value;
        ASSERT_NE(bad, good);
        WriteFile(path_, bad);
        // Error 2 marks a guard that is present but does not match. An unreadable file also gives
        // null, but with error 0.
        EXPECT_EQ(ReadGuarded(path_), "<null:2>");
        BencodedDict d;
        d.InsertInt("kept", 7);
        // Status 4 leaves the caller's dictionary as it was, so "kept" survives.
        // LoadGuardedFileWithBackup differs: it empties the dictionary even when it fails.
        EXPECT_EQ(LocalFS::LoadGuardedFile(path_.c_str(), &d), 4);
        EXPECT_EQ(d.GetInt("kept"), 7);
        EXPECT_EQ(LocalFS::VerifyGuardedFile(path_.c_str()), 4);
    }
}

TEST_F(GuardedFileTest, UnguardedContentsComeBackUnchanged) {
    // Without a full guard entry there is nothing to verify, so even a guard key with a short
    // digest comes back as plain contents. An empty file gives a non-null buffer of size 0, not a
    // failure.
    for (const std::string& content : {std::string("li1ee"), std::string("plain text"), std::string("d1:ai1ee"),
                                      std::string("d10:.fileguard40:short"), std::string()}) {
        SCOPED_TRACE(content);
        WriteFile(path_, content);
        EXPECT_EQ(ReadGuarded(path_), content);
    }
    // Data that is no dictionary is written without a guard.
    ASSERT_TRUE(LocalFS::WriteGuardedFile(path_.c_str(), "li1ee", 5));
    EXPECT_EQ(ReadFile(path_), "li1ee");
}

TEST_F(GuardedFileTest, ReadFailureLeavesErrorZero) {
    size_t size = 5;
    int error = -1;
    EXPECT_EQ(LocalFS::ReadGuardedFile((dir_ / "absent").c_str(), &size, &error, 0), nullptr);
    EXPECT_EQ(error, 0);
    WriteFile(path_, Guarded(kShaA1, kDataA1));
    // The guarded file has 64 bytes against a limit of 10: it is refused as a whole, not cut to
    // fit.
    EXPECT_EQ(LocalFS::ReadGuardedFile(path_.c_str(), &size, &error, 10), nullptr);  // over the limit
    EXPECT_EQ(error, 0);
}

// The statuses are 0 for loaded, 2 for no regular file at the path, 4 for contents that are no
// complete dictionary and 5 for a stat failure other than a missing file.
TEST_F(GuardedFileTest, LoadStatusesOfSingleFile) {
    BencodedDict d;
    EXPECT_EQ(LocalFS::LoadGuardedFile(path_.c_str(), &d), 2);
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
    EXPECT_EQ(LocalFS::VerifyGuardedFile(path_.c_str()), 2);  // no regular file there
    ASSERT_EQ(::rmdir(path_.c_str()), 0);

    ASSERT_EQ(::symlink(path_.c_str(), path_.c_str()), 0);  // a loop: stat fails, not with ENOENT
    EXPECT_EQ(LocalFS::VerifyGuardedFile(path_.c_str()), 5);
    ASSERT_EQ(::unlink(path_.c_str()), 0);

    for (const char* content : {"li1ee", "i5e", "", "d1:a"}) {
        SCOPED_TRACE(content);
        WriteFile(path_, content);
        EXPECT_EQ(LocalFS::LoadGuardedFile(path_.c_str(), &d), 4);
    }
    WriteFile(path_, Guarded(kShaA1, kDataA1));
    EXPECT_EQ(LocalFS::LoadGuardedFile(path_.c_str(), &d), 0);
    EXPECT_EQ(d.GetInt("a"), 1);
    // The guard entry is removed on loading, so callers see only their own keys.
    EXPECT_EQ(d.Get(".fileguard"), nullptr);
}

// Status 1 means that a companion supplied the data, 0 that the main file did. A complete ".new"
// comes first, then the main file, then ".old". If none is usable, the main file decides the
// status: 4 when it exists but is bad, 2 when it is absent, even with a damaged ".old" beside it.
TEST_F(GuardedFileTest, LoadWithBackupPrefersCompleteCompanions) {
    const std::string one = Guarded(kShaA1, kDataA1);
    const std::string two = GuardedBytes(kDataA2);
    const std::string damaged = one.substr(0, 60) + "9ee";
    struct Case {
        const char* what;
        const char* main;  // null: absent
        const char* newer;
        const char* older;
        int status;
        int value;  // of "a"; 0: empty dictionary
    };
    // The rows borrow the character data of one, two and damaged, so those strings must outlive
    // the table and stay unchanged.
    const Case cases[] = {
        {"main only", one.c_str(), nullptr, nullptr, 0, 1},
        {"complete .new wins over a valid main", one.c_str(), two.c_str(), nullptr, 1, 2},
        {"damaged .new is passed over", one.c_str(), damaged.c_str(), two.c_str(), 0, 1},
        {"damaged main, good .old", damaged.c_str(), nullptr, two.c_str(), 1, 2},
        {"main not a dictionary, good .old", "li1ee", nullptr, two.c_str(), 1, 2},
        {"both damaged", damaged.c_str(), nullptr, damaged.c_str(), 4, 0},
        {"main not a dictionary, nothing else", "li1ee", nullptr, nullptr, 4, 0},
        {"nothing at all", nullptr, nullptr, nullptr, 2, 0},
        {"only a damaged .old", nullptr, nullptr, damaged.c_str(), 2, 0},
        {"only a good .old", nullptr, nullptr, two.c_str(), 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row left. Most of these names may be absent, so the result of
        // unlink is ignored.
        for (const char* suffix : {"", ".new", ".old"}) ::unlink((path_ + suffix).c_str());
        if (c.main) WriteFile(path_, c.main);
        if (c.newer) WriteFile(path_ + ".new", c.newer);
        if (c.older) WriteFile(path_ + ".old", c.older);
        BencodedDict d;
        // A key from before the call must be gone afterwards, whichever status the row expects.
        d.InsertInt("stale", 1);
        EXPECT_EQ(LocalFS::LoadGuardedFileWithBackup(path_.c_str(), &d), c.status);
        EXPECT_EQ(d.GetType(), BENC_DICT);
        EXPECT_EQ(d.Get("stale"), nullptr);
        if (c.value) EXPECT_EQ(d.GetInt("a"), c.value);
        else EXPECT_TRUE(d.GetDictMap().empty());
    }
}

TEST_F(GuardedFileTest, SafeWriteRotatesOwnerOnly) {
    // With the umask cleared, mode 0600 can only come from the writer itself and not from the
    // environment.
    ScopedUmask mask(0);
    ASSERT_TRUE(LocalFS::SafeWriteFile(path_.c_str(), kDataA1, 8));
    EXPECT_EQ(ReadFile(path_), Guarded(kShaA1, kDataA1));
    // The first write has no earlier main file to keep, so no ".old" appears; the second write
    // moves the first contents there.
    EXPECT_EQ(::access((path_ + ".old").c_str(), F_OK), -1);
    EXPECT_EQ(::access((path_ + ".new").c_str(), F_OK), -1);

    ASSERT_TRUE(LocalFS::SafeWriteFile(path_.c_str(), kDataA2, 8));
    EXPECT_EQ(ReadFile(path_ + ".old"), Guarded(kShaA1, kDataA1));
    EXPECT_EQ(ReadGuarded(path_), kDataA2);
    for (const char* suffix : {"", ".old"}) {
        struct stat st;
        ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

TEST_F(GuardedFileTest, SafeWriteThatCannotVerifyLeavesMainAlone) {
    ASSERT_TRUE(LocalFS::SafeWriteFile(path_.c_str(), kDataA1, 8));
    const std::string before = ReadFile(path_);
    // A list, a dictionary without its final "e" and empty data all fail the check made before
    // rotation. The main file keeps its bytes, the ".new" is cleaned up and no ".old" is made.
    for (const std::string& bad : {std::string("li1ee"), std::string("d1:ai1e"), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(LocalFS::SafeWriteFile(path_.c_str(), bad.data(), bad.size()));
        EXPECT_EQ(ReadFile(path_), before);
        EXPECT_EQ(::access((path_ + ".new").c_str(), F_OK), -1);
        EXPECT_EQ(::access((path_ + ".old").c_str(), F_OK), -1);
    }
    EXPECT_FALSE(LocalFS::SafeWriteFile((dir_ / "missing/sync.dat").c_str(), kDataA1, 8));
}

TEST_F(GuardedFileTest, RewriteCutsLongerContents) {
    // The new contents take 64 bytes. Without truncation, 436 of the old 500 would remain behind
    // them and the file would no longer load.
    WriteFile(path_, std::string(500, 'x'));
    ASSERT_TRUE(LocalFS::RewriteGuardedFile(path_.c_str(), kDataA1, 8));
    EXPECT_EQ(ReadFile(path_), Guarded(kShaA1, kDataA1));

    BencodedDict value;
    value.InsertInt("n", 42);
    value.InsertString("s", "text");
    ASSERT_TRUE(LocalFS::RewriteGuardedValue(path_.c_str(), value));
    BencodedDict back;
    EXPECT_EQ(LocalFS::LoadGuardedFile(path_.c_str(), &back), 0);
    EXPECT_EQ(back.GetInt("n"), 42);
    EXPECT_EQ(back.GetString("s"), "text");
    EXPECT_EQ(ReadGuarded(path_), std::string("d1:ni42e1:s4:texte"));

    const std::string fresh = dir_ / "fresh.dat";
    ScopedUmask mask(0);
    ASSERT_TRUE(LocalFS::RewriteGuardedFile(fresh.c_str(), kDataA2, 8));
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GuardedFileTest, AsyncSafeWriteLands) {
    std::string data = kDataA2;
    // A sanitizer starts its helper thread with the process's first thread:
    // one started and ended first keeps it out of the count.
    std::thread([] {}).join();
    // Taken before the write starts, as the baseline that the count must fall back to at the end.
    const int64_t threads = ProcessThreads(::getpid());
    LocalFS::SafeWriteFileAsync(path_.c_str(), data.data(), data.size());
    data.assign("garbage!");  // the writer has its own copy
    BencodedDict d;
    // Early polls may find no file yet and get status 2; the wait simply tries again until the
    // load succeeds.
    EXPECT_TRUE(WaitUntil([&] { return LocalFS::LoadGuardedFile(path_.c_str(), &d) == 0; }));
    EXPECT_EQ(d.GetInt("a"), 2);
    // The writer ends on its own after the file lands; the process must not
    // end under it, or what it still holds shows as a leak.
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads(::getpid()) <= threads; }));
}

}  // namespace

namespace guarded_file_in_place_test {

// A ".new" left by an interrupted rotation holds older data than an
// in-place write that came after it: the writers remove it.
TEST(GuardedFileInPlace, WritersDropAStaleNewCompanion) {
    testsupport::TempDir dir("guarded_in_place.");
    const std::string path = dir / "state.dat";
    const std::string older = "d1:vi1ee", newer = "d1:vi2ee";
    for (bool rewrite : {false, true}) {
        // The companion is complete and valid, so if it stayed, the load below would prefer it and
        // give status 1 with v = 1 instead of 0 with v = 2. It is planted anew for each of the two
        // writers.
        ASSERT_TRUE(LocalFS::WriteGuardedFile((path + ".new").c_str(), older.data(), older.size()));
        ASSERT_TRUE(testsupport::Exists(path + ".new"));
        const bool ok = rewrite ? LocalFS::RewriteGuardedFile(path.c_str(), newer.data(), newer.size())
                                : LocalFS::WriteGuardedFile(path.c_str(), newer.data(), newer.size());
        ASSERT_TRUE(ok);
        EXPECT_FALSE(testsupport::Exists(path + ".new")) << rewrite;
        BencodedDict loaded;
        EXPECT_EQ(LocalFS::LoadGuardedFileWithBackup(path.c_str(), &loaded), 0) << rewrite;
        EXPECT_EQ(loaded.GetInt64("v"), 2) << rewrite;
    }
}

}  // namespace guarded_file_in_place_test
