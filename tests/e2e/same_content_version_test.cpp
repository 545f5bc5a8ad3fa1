// A second agent that starts from scratch with a copy of its peer's files
// (a folder seeded by hand, or one whose database was lost) holds the
// versions its peer has, not newer ones: neither side transfers, replaces or
// archives a file, and the peer's files keep their inodes and times. A copy
// whose bytes differ is still a change and follows the usual rules.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e::same_content_version {
namespace {

constexpr uint64_t kPieceBytes = 32768;

struct SeedFile {
    std::string path;
    uint64_t size;
};

// Sizes at the edges of the transfer routes: empty, inside one piece, a
// piece and one, past the direct limit, several MiB.
const std::vector<SeedFile>& SeedFiles() {
    static const std::vector<SeedFile> files = {
        {"empty.txt", 0},
        {"small.txt", 100},
        {"nested/deeper/piece-and-one.bin", kPieceBytes + 1},
        {"nested/two-mib.bin", (2u << 20) + 3},
        {"big/five-mib.bin", 5u << 20},
        {"Ünïcødé/файл.txt", 4321},
    };
    return files;
}

// What a copy must not change: the file itself and its time to the nanosecond.
struct Identity {
    ino_t inode = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    bool operator==(const Identity& other) const = default;
};

void PrintTo(const Identity& identity, std::ostream* out) {
    *out << "inode " << identity.inode << ", mtime " << identity.seconds << "." << identity.nanoseconds;
}

Identity IdentityOf(const std::string& path) {
    const struct stat st = testsupport::Lstat(path);
    return {st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

bool SetMtime(const std::string& path, int64_t seconds, int64_t nanoseconds) {
    const timespec times[2] = {{time_t(seconds), long(nanoseconds)}, {time_t(seconds), long(nanoseconds)}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::set<std::string> ArchivedNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", false))
        if (!item.directory) names.insert(path);
    return names;
}

std::set<std::string> ContentsWithArchive(const std::string& folder) {
    std::set<std::string> contents;
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", true)) contents.insert(item.content);
    for (const auto& [path, item] : ReadTree(folder, true)) contents.insert(item.content);
    return contents;
}

// The side's log shows it took its peer's entry of path (relative to the
// folder) into its tree. Its own version coming back from a node walk is
// not the peer's: the side receives it and inserts nothing.
bool TookRemoteEntry(const std::string& log, const std::string& path) {
    const std::string key = "\"path\":\"" + path + "\"";
    std::string ownOwner;
    for (const std::string& line : LinesWith(log, "new entry (full state): {" + key + ",\"owner\":\"")) {
        const size_t start = line.find("\"owner\":\"") + 9;
        ownOwner = line.substr(start, line.find('"', start) - start);
        break;
    }
    for (const std::string& line : LinesWith(log, "got file from remote "))
        if (line.find(key) != std::string::npos &&
            (ownOwner.empty() || line.find("\"owner\":\"" + ownOwner + "\"") == std::string::npos))
            return true;
    return false;
}

class SameContentTest : public TwoAgentsTest {
protected:
    // A's files with times of a day ago (nanoseconds included), indexed by A
    // alone; B's folder then gets the same bytes.
    void SeedA() {
        const int64_t past = int64_t(::time(nullptr)) - 86400;
        uint32_t seed = 1;
        for (const SeedFile& f : SeedFiles()) {
            ASSERT_TRUE(PutFile(InA(f.path), RandomBytes(f.size, seed))) << f.path;
            ASSERT_TRUE(SetMtime(InA(f.path), past + seed, 123456789)) << f.path;
            ++seed;
        }
        ASSERT_EQ(::mkdir(InA("nested/empty folder").c_str(), 0755), 0);
        ConfigureBoth();
        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(PollUntil([&] {
            const std::string log = a_->LogSinceStart();
            for (const SeedFile& f : SeedFiles())
                if (LinesWith(log, "new entry: \"" + InA(f.path) + "\"").empty()) return false;
            return true;
        })) << LogTails();
        // B indexes its copies in a later second than A indexed its files.
        const time_t indexedBy = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > indexedBy; }));
        for (const SeedFile& f : SeedFiles()) identitiesA_[f.path] = IdentityOf(InA(f.path));
    }

    // B's copy of each file: A's bytes, with A's time or, as a copy without
    // its times gets, a time of now.
    void CopyToB(bool sameTimes) {
        for (const SeedFile& f : SeedFiles()) {
            ASSERT_TRUE(PutFile(InB(f.path), testsupport::ReadFile(InA(f.path)))) << f.path;
            if (sameTimes) {
                const Identity& a = identitiesA_[f.path];
                ASSERT_TRUE(SetMtime(InB(f.path), a.seconds, a.nanoseconds)) << f.path;
            }
        }
        ASSERT_EQ(::mkdir(InB("nested/empty folder").c_str(), 0755), 0);
    }

    // Files made on each side after B's start have reached the other, and
    // the trees are equal with their times: every merge of the start is over.
    void WaitSettled() {
        ASSERT_TRUE(PutFile(InA("after-start-a.txt"), "made on A after B started"));
        ASSERT_TRUE(PutFile(InB("after-start-b.txt"), "made on B after it started"));
        ASSERT_TRUE(WaitTreesEqual(true));
    }

    std::map<std::string, Identity> identitiesA_;
};

struct CopyCase {
    const char* name;
    bool sameTimes;
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class SameContentCopyTest : public SameContentTest, public ::testing::WithParamInterface<CopyCase> {};

// B's copies are A's versions: B takes A's entries and keeps its own files;
// A takes nothing of B, and nothing goes to either archive.
TEST_P(SameContentCopyTest, CopiesOnAFreshAgentAreThePeersVersions) {
    ASSERT_NO_FATAL_FAILURE(SeedA());
    ASSERT_NO_FATAL_FAILURE(CopyToB(GetParam().sameTimes));
    std::map<std::string, ino_t> inodesB;
    for (const SeedFile& f : SeedFiles()) inodesB[f.path] = testsupport::Lstat(InB(f.path)).st_ino;

    ASSERT_TRUE(b_->Start());
    ASSERT_NO_FATAL_FAILURE(WaitSettled());

    const std::string logA = a_->LogSinceStart();
    for (const SeedFile& f : SeedFiles()) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(IdentityOf(InA(f.path)), identitiesA_[f.path]);
        EXPECT_EQ(testsupport::Lstat(InB(f.path)).st_ino, inodesB[f.path]);
        if (GetParam().sameTimes) {
            EXPECT_EQ(IdentityOf(InB(f.path)).nanoseconds, identitiesA_[f.path].nanoseconds);
        }
        EXPECT_FALSE(TookRemoteEntry(logA, f.path)) << "A took B's copy as a newer version";
    }
    EXPECT_TRUE(ArchivedNames(folderA_).empty()) << LogTails();
    EXPECT_TRUE(ArchivedNames(folderB_).empty()) << LogTails();
    StopBoth(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Copies, SameContentCopyTest,
                         ::testing::Values(CopyCase{"SameTimes", true}, CopyCase{"TimesOfTheCopy", false}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// One copy of the same size and time holds other bytes: it is another
// version of A's file from the same moment, not A's version. One of the two
// wins on both sides and the other is kept in the archive of the side that
// held it; the other copies stay A's versions.
TEST_F(SameContentTest, ACopyWithOtherBytesIsAnotherVersionAndNeitherIsLost) {
    ASSERT_NO_FATAL_FAILURE(SeedA());
    ASSERT_NO_FATAL_FAILURE(CopyToB(true));
    const std::string changed = "nested/two-mib.bin";
    const std::string before = testsupport::ReadFile(InA(changed));
    std::string edited = before;
    edited[edited.size() / 2] = char(edited[edited.size() / 2] ^ 0x5A);
    ASSERT_TRUE(testsupport::Rewrite(InB(changed), edited));
    const Identity a = identitiesA_[changed];
    ASSERT_TRUE(SetMtime(InB(changed), a.seconds, a.nanoseconds));

    ASSERT_TRUE(b_->Start());
    ASSERT_NO_FATAL_FAILURE(WaitSettled());

    const std::string live = testsupport::ReadFile(InA(changed));
    ASSERT_TRUE(live == edited || live == before) << LogTails();
    EXPECT_TRUE(testsupport::ReadFile(InB(changed)) == live);
    // The version that lost is in the archive of the side that held it.
    const bool editWon = live == edited;
    EXPECT_TRUE(ContentsWithArchive(editWon ? folderA_ : folderB_).count(editWon ? before : edited)) << LogTails();
    const std::string logA = a_->LogSinceStart();
    EXPECT_EQ(TookRemoteEntry(logA, changed), editWon) << LogTails();
    for (const SeedFile& f : SeedFiles()) {
        if (f.path == changed) continue;
        SCOPED_TRACE(f.path);
        EXPECT_EQ(IdentityOf(InA(f.path)), identitiesA_[f.path]);
        EXPECT_FALSE(TookRemoteEntry(logA, f.path));
    }
    EXPECT_TRUE(ArchivedNames(editWon ? folderB_ : folderA_).empty()) << LogTails();
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e::same_content_version
