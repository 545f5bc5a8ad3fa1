// Two agents as real processes: the permission bits of A's files and
// folders arrive on B as they are, a private file is never readable by
// others on B, not even while its download is still a partial file, a
// private folder is never listable by them, and a change of mode on A after
// the sync reaches B.

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// Downloads of 2 MB/s: the large file stays a partial file for seconds.
constexpr const char* kSlowDownloads = "\"download_limit\": 2048,\n  \"rate_limit_local_peers\": true,\n  ";

mode_t Mode(const std::string& path) { return testsupport::Lstat(path).st_mode & 07777; }

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// The modes every partial download below root (".sync" included) showed
// while the test polled, by inode: a rename into place keeps the inode, so
// each partial is known by the file it became.
std::map<ino_t, mode_t> g_partialModes;

int NotePartial(const char* path, const struct stat* st, int type, struct FTW*) {
    const std::string name = path;
    if (type == FTW_F && name.size() > 6 && name.compare(name.size() - 6, 6, ".!sync") == 0)
        g_partialModes[st->st_ino] |= st->st_mode & 0777;
    return 0;
}

TEST_F(TwoAgentsTest, PermissionBitsArriveAsTheyAreAndPrivateFilesStayPrivate) {
    struct Case {
        const char* name;
        mode_t mode;
        size_t size;
    };
    // Small files go whole, the large one in pieces through a partial file.
    const std::vector<Case> cases = {
        {"private.txt", 0600, 300},     {"none.txt", 0000, 300},   {"group.txt", 0640, 300},
        {"owner-run.sh", 0700, 300},    {"run.sh", 0755, 300},     {"plain.txt", 0644, 300},
        {"to-private.txt", 0644, 300},  {"empty-private", 0600, 0},  {"private-large.bin", 0600, 12u << 20},
        {"empty-to-private", 0644, 0},
    };
    uint32_t seed = 3;
    for (const Case& c : cases) {
        const std::string content = RandomBytes(c.size, seed++);
        if (c.size > (1u << 20)) ASSERT_TRUE(PutLargeRandomFile(root_ / c.name, InA(c.name), c.size));
        else ASSERT_TRUE(PutFile(InA(c.name), content));
        ASSERT_EQ(::chmod(InA(c.name).c_str(), c.mode), 0) << c.name;
    }
    ConfigureBoth(false, "", kSlowDownloads);
    StartBoth();
    ASSERT_TRUE(PollUntil([&] {
        ::nftw(folderB_.c_str(), NotePartial, 16, FTW_PHYS);
        return testsupport::Exists(InB("private-large.bin"));
    })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    // No partial allowed more than the file it became, the owner's reading
    // and writing aside; one that became no file is held to 0600.
    std::map<ino_t, std::string> became;
    for (const Case& c : cases) became[testsupport::Lstat(InB(c.name)).st_ino] = c.name;
    bool largeSeen = false;
    for (const auto& [inode, seen] : g_partialModes) {
        const auto it = became.find(inode);
        const std::string name = it != became.end() ? it->second : "a partial that became no file";
        const mode_t allowed = (it != became.end() ? Mode(InB(name)) : 0) | 0600;
        largeSeen = largeSeen || name == "private-large.bin";
        EXPECT_EQ(Octal(seen & ~allowed), "0000") << name << ": its partial file was " << Octal(seen);
    }
    EXPECT_TRUE(largeSeen) << "the large file never showed as a partial file";

    for (const Case& c : cases) {
        EXPECT_EQ(Octal(Mode(InA(c.name))), Octal(c.mode)) << c.name;
        EXPECT_EQ(Octal(Mode(InB(c.name))), Octal(c.mode)) << c.name;
    }

    // A change of mode alone, after the sync.
    ASSERT_EQ(::chmod(InA("to-private.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(InA("run.sh").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(InA("empty-to-private").c_str(), 0600), 0);
    EXPECT_TRUE(PollUntil([&] {
        return Mode(InB("to-private.txt")) == 0600 && Mode(InB("run.sh")) == 0700 &&
               Mode(InB("empty-to-private")) == 0600;
    })) << Octal(Mode(InB("to-private.txt"))) << " " << Octal(Mode(InB("run.sh"))) << " "
        << Octal(Mode(InB("empty-to-private"))) << "\n"
        << LogTails();
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(Octal(Mode(InA("to-private.txt"))), "0600");
    StopBoth(SIGTERM);
    // Neither side took the other's mode for a change of its own.
    for (const Case& c : cases) EXPECT_EQ(Octal(Mode(InB(c.name))), Octal(Mode(InA(c.name)))) << c.name;
    EXPECT_EQ(Octal(Mode(InA("run.sh"))), "0700");
}

// Folders under each ACL mode: the bits of a folder arrive as they are,
// except that the receiver keeps its owner's rwx so that the files inside
// can still be written, renamed and removed there.
class FolderModesTest : public TwoAgentsTest, public ::testing::WithParamInterface<int> {};

TEST_P(FolderModesTest, FoldersKeepTheirOwnPermissionBitsOnEveryPeer) {
    struct Case {
        const char* folder;
        mode_t mode;
        mode_t arrives;  // on B
        mode_t later;    // chmod after the sync; 0: left as it is
        bool laterOnB;   // that chmod is B's, not A's
    };
    const std::vector<Case> cases = {
        {"private", 0700, 0700, 0, false},      {"private/inner", 0750, 0750, 0, false},
        {"group", 0750, 0750, 0, false},        {"open", 0755, 0755, 0, false},
        {"read-only", 0500, 0700, 0, false},    {"to-private", 0755, 0755, 0700, false},
        {"to-open", 0700, 0700, 0755, false},   {"to-group", 0700, 0700, 0770, false},
        {"private-on-b", 0755, 0755, 0700, true},
    };
    // Deepest first: a folder's own mode is set after what lies in it.
    for (const Case& c : cases) ASSERT_TRUE(PutFile(InA(std::string(c.folder) + "/file.txt"), c.folder)) << c.folder;
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
        ASSERT_EQ(::chmod(InA(std::string(it->folder) + "/file.txt").c_str(), 0600), 0);
        ASSERT_EQ(::chmod(InA(it->folder).c_str(), it->mode), 0) << it->folder;
    }
    const std::string settings = R"(, "settings": {"posix_fs_acl_mode": )" + std::to_string(GetParam()) + "}";
    a_->folderMembers += settings;
    b_->folderMembers += settings;
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    for (const Case& c : cases) {
        EXPECT_EQ(Octal(Mode(InA(c.folder))), Octal(c.mode)) << c.folder;
        EXPECT_EQ(Octal(Mode(InB(c.folder))), Octal(c.arrives)) << c.folder;
        EXPECT_EQ(Octal(Mode(InB(std::string(c.folder) + "/file.txt"))), "0600") << c.folder;
    }

    // A change of mode alone, after the sync, on either side; then a new
    // file in the read-only folder.
    for (const Case& c : cases) {
        if (c.later != 0) {
            ASSERT_EQ(::chmod((c.laterOnB ? InB(c.folder) : InA(c.folder)).c_str(), c.later), 0) << c.folder;
        }
    }
    ASSERT_EQ(::chmod(InA("read-only").c_str(), 0700), 0);
    ASSERT_TRUE(PutFile(InA("read-only/later.txt"), "later"));
    ASSERT_EQ(::chmod(InA("read-only").c_str(), 0500), 0);
    EXPECT_TRUE(PollUntil([&] {
        for (const Case& c : cases) {
            if (c.later != 0 && Mode(c.laterOnB ? InA(c.folder) : InB(c.folder)) != c.later) return false;
        }
        return testsupport::Exists(InB("read-only/later.txt"));
    })) << LogTails();
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    StopBoth(SIGTERM);
    // Neither side took the other's mode for a change of its own: A keeps
    // its read-only folder.
    for (const Case& c : cases) {
        EXPECT_EQ(Octal(Mode(InA(c.folder))), Octal(c.later != 0 ? c.later : c.mode)) << c.folder;
        EXPECT_EQ(Octal(Mode(InB(c.folder))), Octal(c.later != 0 ? c.later : c.arrives)) << c.folder;
    }
    // Only root could empty a folder of mode 0500 when the fixture ends.
    ::chmod(InA("read-only").c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(AclModes, FolderModesTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "AclMode" + std::to_string(info.param); });

}  // namespace
}  // namespace e2e
