// The attribute records of the on-demand volume and the choice between the
// tree and the disk, over a real folder tree, a real storage folder and the
// inode table.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/TreeFilesController.h"
#include "fs/FSAclStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseInoTable.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFiles.h"

// Named: the folder's test files are compiled together.
namespace fuse_attributes_test {

namespace FA = FuseAttributes;
// Parent number passed to Node for a name directly below the storage folder.
constexpr uint64_t kRoot = FuseInoTable::kRootIno;
// One whole mebibyte is 2048 blocks of 512 bytes, the unit behind the st_blocks values expected
// below.
constexpr int64_t kMiB = 1048576;

// Tree, controller and inode table all stand over one temporary folder, so a name can be in the
// tree, on disk, in both or in neither. The fields are built in the order declared: dir must stay
// first because t and table take its path, and fc needs t.
class FuseAttributesTest : public ::testing::Test {
protected:
    testsupport::TempDir dir{"fuse-attr-"};
    tree_fixture::Tree t{dir.path()};
    testsupport::TreeFilesController fc{t};
    FuseInoTable table{dir.path()};
    // 77 is an arbitrary device number that must come back as st_dev; the ids are the test
    // process's own, so ownership can be compared with getuid and getgid.
    FuseTreeStatContext volume{::getuid(), ::getgid(), 77, 0};

    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        t.root().SetFlag(SyncFileEntry::exists, true);
    }
    std::string Disk(std::string_view relative) const { return dir.path() + "/" + std::string(relative); }

    // Adds a tree entry and writes nothing to disk: with onDisk set, the test must also create the
    // file itself. Size 0 gets the empty-file type and no pieces. Other sizes get a single piece
    // however large they are, so 5 MiB is still one piece, and that piece counts as held when
    // onDisk is true.
    SyncFileEntry* File(SyncFileEntry* parent, std::string_view name, uint64_t size, bool onDisk) {
        SyncFileEntry* e = t.Add(parent, name, size == 0 ? FT_EMPTY_FILE : FT_FILE);
        e->SetSizeRaw(size);
        e->SetTotalPiecesRaw(size == 0 ? 0 : 1);
        e->SetHavePiecesRaw(onDisk && size != 0 ? 1 : 0);
        e->SetFlag(SyncFileEntry::exists, onDisk);
        e->SetMTimeRaw(1700000000);
        return e;
    }
    SyncFileEntry* Folder(SyncFileEntry* parent, std::string_view name, bool onDisk) {
        SyncFileEntry* e = t.Add(parent, name, FT_DIRECTORY);
        e->SetFlag(SyncFileEntry::exists, onDisk);
        return e;
    }
    // Stores the target as the entry's string field 4. No symlink is made on disk, and the exists
    // flag stays as Add left it.
    SyncFileEntry* Link(SyncFileEntry* parent, std::string_view name, std::string_view target) {
        SyncFileEntry* e = t.Add(parent, name, FT_SYMLINK);
        tree_fixture::Tree::SetString(*e, 4, target);
        return e;
    }

    // A node for the name, filed as a lookup would file it.
    FuseInoNode Node(uint64_t parent, std::string_view name) {
        // Runs the lookup in three steps: the step before the disk fills target, lstat checks the
        // path found there, and LookupAnswer files the node. The node counts one lookup per call,
        // which is why a Forget of 1 later removes it.
        FuseLookupTarget target;
        EXPECT_FALSE(FA::LookupBeforeDisk(table, parent, name, fc, target)) << name;
        struct stat st {};
        // A placeholder has no file, so ENOENT is an ordinary input here and LookupAnswer must
        // still succeed from the tree. errno is read only after a failed lstat, since a successful
        // call does not reset it.
        const int diskError = ::lstat(target.diskPath.c_str(), &st) == 0 ? 0 : errno;
        FA::EntryAnswer answer = FA::LookupAnswer(table, target, diskError, st, volume, fc, "test: ");
        EXPECT_EQ(answer.failure.error, 0) << name << ": " << answer.failure.text;
        return answer.node;
    }

    // A getattr as a request runs it: the choice, lstat when the disk is
    // asked, the answer.
    FuseFailure GetAttr(const FuseInoNode& node, struct stat& st) {
        // Clears what an earlier call left, so that a field the answer does not fill cannot pass a
        // check with an old value.
        st = {};
        // Stays ENOENT when the tree is chosen, because lstat is then skipped and there is no disk
        // record to offer.
        int diskError = ENOENT;
        if (FA::ChooseGetAttrSource(table.EntryOf(*node, fc)) == FA::Source::kDisk)
            diskError = ::lstat(table.GetInoPath(*node, fc).c_str(), &st) == 0 ? 0 : errno;
        return FA::GetAttrAnswer(table, node, diskError, volume, fc, st);
    }
};

TEST_F(FuseAttributesTest, APlaceholderFileShowsTheTreeInWholeMebibytes) {
    // Blocks are the size rounded up to whole mebibytes, times 2048. For kMiB + 1 that is 2 * 2048
    // = 4096, for 1 byte it is 2048, and for 0 it is 0.
    const struct {
        uint64_t size;
        blkcnt_t blocks;
    } cases[] = {{1, 2048}, {0, 0}, {kMiB - 1, 2048}, {kMiB, 2048}, {kMiB + 1, 4096}, {5 * kMiB, 10240}};
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(c.size);
        File(&t.root(), name, c.size, false);
        const FuseInoNode node = Node(kRoot, name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(FA::ChooseGetAttrSource(table.EntryOf(*node, fc)), FA::Source::kTree) << c.size;
        struct stat st;
        ASSERT_EQ(GetAttr(node, st).error, 0) << c.size;
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.size));
        EXPECT_EQ(st.st_blocks, c.blocks) << c.size;
        EXPECT_EQ(st.st_blksize, 1048576);
        EXPECT_EQ(st.st_mode, 0100644u);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_gid, ::getgid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_ino, node->ino);
        EXPECT_EQ(st.st_dev, 77u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    }
}

TEST_F(FuseAttributesTest, APlaceholderFolderCountsChildrenAndTakesTheNewestTime) {
    // An ignored child is left out of the time but still counted in st_size: "ignored newest"
    // skips 900 and shows 100, yet has size 2. The folder's own time competes with the children's,
    // so 400 beats 100. With an own time of -1 and no child that counts, the creation time is
    // shown.
    const struct {
        const char* name;
        std::vector<std::pair<int64_t, bool>> children;  // time, ignored
        int64_t ownTime;
        int64_t mtime;  // 0: the folder's creation time
    } cases[] = {
        {"newest", {{100, false}, {300, false}, {200, false}}, 50, 300},
        {"ignored newest", {{100, false}, {900, true}}, 50, 100},
        {"own newer", {{100, false}}, 400, 400},
        {"empty", {}, -1, 0},
        {"only ignored", {{900, true}}, -1, 0},
    };
    for (const auto& c : cases) {
        SyncFileEntry* folder = Folder(&t.root(), c.name, false);
        folder->SetTime(c.ownTime);
        int i = 0;
        // The children go in before the folder is looked up, because its time is settled once per
        // node and later children do not change it.
        for (const auto& [time, ignored] : c.children) {
            SyncFileEntry* child = File(folder, "c" + std::to_string(i++), 1, false);
            child->SetTime(time);
            child->SetFlag(SyncFileEntry::ignored, ignored);
        }
        const FuseInoNode node = Node(kRoot, c.name);
        ASSERT_NE(node, nullptr);
        struct stat st;
        ASSERT_EQ(GetAttr(node, st).error, 0) << c.name;
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.children.size())) << c.name;
        EXPECT_EQ(st.st_nlink, 2u) << c.name;
        EXPECT_EQ(st.st_mode, 040755u) << c.name;
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtime != 0 ? c.mtime : static_cast<int64_t>(fc.GetCreationTime())) << c.name;

        // Computed once per node: a newer child later leaves it as it was.
        const int64_t shown = st.st_mtim.tv_sec;
        // 1000 seconds past the time shown is newer than anything the folder had, so computing the
        // time again would be noticed.
        File(folder, "later", 1, false)->SetTime(shown + 1000);
        ASSERT_EQ(GetAttr(node, st).error, 0);
        EXPECT_EQ(st.st_mtim.tv_sec, shown) << c.name;
    }
}

// What is on disk answers from disk, with the node's number and the tree's
// rounding; lstat's own number and blocks never reach the kernel.
TEST_F(FuseAttributesTest, ADiskRecordCarriesTheNodesNumberAndTheTreesRounding) {
    File(&t.root(), "local.txt", 1, true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("local.txt"), "x"));
    File(&t.root(), "empty", 0, true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("empty"), ""));
    ASSERT_TRUE(testsupport::WriteFile(Disk("untracked"), "abc"));
    // Three kinds of name that must all choose the disk: tracked with content, tracked but empty,
    // and unknown to the tree.
    for (const char* name : {"local.txt", "empty", "untracked"}) {
        const struct stat disk = testsupport::Lstat(Disk(name));
        const FuseInoNode node = Node(kRoot, name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->realIno, disk.st_ino) << name;
        EXPECT_EQ(FA::ChooseGetAttrSource(table.EntryOf(*node, fc)), FA::Source::kDisk) << name;
        struct stat st;
        ASSERT_EQ(GetAttr(node, st).error, 0) << name;
        EXPECT_EQ(st.st_ino, node->ino) << name;
        EXPECT_NE(st.st_ino, disk.st_ino) << name;
        EXPECT_EQ(st.st_size, disk.st_size) << name;
        // The 1-byte and 3-byte files round up to one mebibyte, 2048 blocks; an empty file keeps
        // the block count lstat gave.
        EXPECT_EQ(st.st_blocks, disk.st_size == 0 ? disk.st_blocks : 2048) << name;
        EXPECT_EQ(st.st_mode, disk.st_mode) << name;
    }
}

TEST_F(FuseAttributesTest, GetAttrFailuresNameTheirCause) {
    SyncFileEntry* deleted = File(&t.root(), "deleted", 1, false);
    File(&t.root(), "vanishing", 1, false);
    const FuseInoNode deletedNode = Node(kRoot, "deleted");
    // Keeps just a weak reference. The shared one returned by Node ends with this statement, so
    // the Forget below can really destroy the node and leave the weak one expired.
    const FuseInoNodeWeak forgotten = Node(kRoot, "vanishing");
    // Marked after the lookup, since Node expects its lookup to succeed; the node then outlives
    // its entry's tracked state.
    deleted->SetStateRaw(SyncFileEntry::kDeleted);
    // A name the tree never knew, gone from disk after its lookup.
    ASSERT_TRUE(testsupport::WriteFile(Disk("temp"), "x"));
    const FuseInoNode temp = Node(kRoot, "temp");
    ASSERT_EQ(::unlink(Disk("temp").c_str()), 0);
    ASSERT_EQ(table.Forget(forgotten.lock()->ino, 1, "test: "), FuseInoTable::ForgetOutcome::kRemoved);
    ASSERT_TRUE(forgotten.expired());

    // The disk error is passed in by hand, so EACCES needs no real permission failure. The same
    // temp node gives two causes: EACCES is reported as a failed lstat, while ENOENT falls through
    // to the tree, which has no such name.
    const struct {
        const char* label;
        FuseInoNodeWeak node;
        int diskError;
        int error;
        const char* text;
    } cases[] = {
        {"lstat failed", temp, EACCES, EACCES, "lstat"},
        {"no longer tracked", deletedNode, ENOENT, ENOENT, "entry not tracked"},
        {"not in the tree", temp, ENOENT, ENOENT, "no such file"},
        {"node forgotten", forgotten, ENOENT, ENOENT, ""},
    };
    for (const auto& c : cases) {
        struct stat st {};
        const FuseFailure failure = FA::GetAttrAnswer(table, c.node, c.diskError, volume, fc, st);
        EXPECT_EQ(failure.error, c.error) << c.label;
        EXPECT_EQ(failure.text, c.text) << c.label;
    }
}

TEST_F(FuseAttributesTest, SetAttrChangesNothingOfTheRootAndDownloadsAPlaceholderFirst) {
    SyncFileEntry* placeholder = File(&t.root(), "remote.bin", 1, false);
    SyncFileEntry* local = File(&t.root(), "local.bin", 1, true);
    // The step is chosen from the arguments alone, so 5, 6 and 7 need no node in the table; they
    // just have to differ from the root's number. Blocking matters for the placeholder, which
    // would need a download, and not for entries on disk or unknown to the tree.
    const struct {
        const char* label;
        uint64_t ino;
        const SyncFileEntry* entry;
        bool blocked;
        FA::SetAttrStep step;
        int error;
        const char* text;
    } cases[] = {
        {"root", kRoot, &t.root(), false, FA::SetAttrStep::kFail, EPERM, ""},
        {"root, blocked caller", kRoot, &t.root(), true, FA::SetAttrStep::kFail, EPERM, ""},
        {"placeholder, blocked caller", 5, placeholder, true, FA::SetAttrStep::kFail, EACCES, "dl blocked"},
        {"placeholder", 5, placeholder, false, FA::SetAttrStep::kDownloadFirst, 0, ""},
        {"on disk, blocked caller", 6, local, true, FA::SetAttrStep::kDisk, 0, ""},
        {"on disk", 6, local, false, FA::SetAttrStep::kDisk, 0, ""},
        {"unknown to the tree", 7, nullptr, false, FA::SetAttrStep::kDisk, 0, ""},
    };
    for (const auto& c : cases) {
        // Made anew for every case, so an error from one cannot show up in the next, where 0 and
        // an empty text are expected.
        FuseFailure failure;
        EXPECT_EQ(FA::ChooseSetAttrStep(c.ino, c.entry, c.blocked, failure), c.step) << c.label;
        EXPECT_EQ(failure.error, c.error) << c.label;
        EXPECT_EQ(failure.text, c.text) << c.label;
    }
}

// The answer after a truncation through the open descriptor is that
// descriptor's record, under the node's number and the tree's rounding.
TEST_F(FuseAttributesTest, SetAttrAnswersTheOpenDescriptorsSizeUnderTheNodesNumber) {
    File(&t.root(), "open.bin", 1, true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("open.bin"), "x"));
    const FuseInoNode node = Node(kRoot, "open.bin");
    const int fd = ::open(Disk("open.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Grows the 1-byte file to 5 bytes, then past one mebibyte, then cuts it to nothing, all
    // through the same descriptor.
    for (const off_t size : {off_t{5}, off_t{kMiB + 1}, off_t{0}}) {
        ASSERT_EQ(::ftruncate(fd, size), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        // Saved first because SetAttrReply overwrites st in place, including the number fstat
        // reported.
        const ino_t realIno = st.st_ino;
        FA::SetAttrReply(node->ino, st);
        EXPECT_EQ(st.st_size, size);
        EXPECT_EQ(st.st_ino, node->ino);
        EXPECT_NE(st.st_ino, realIno);
        if (size != 0) {
            // kMiB + 1 bytes take two mebibytes, 4096 blocks; 5 bytes take one, 2048.
            EXPECT_EQ(st.st_blocks, size > kMiB ? 4096 : 2048) << size;
            EXPECT_EQ(st.st_blksize, 1048576) << size;
        }
    }
    ::close(fd);
}

TEST_F(FuseAttributesTest, ReadLinkAnswersATreeOnlyLinkFromTheTree) {
    Link(&t.root(), "tree-link", "../elsewhere/target");
    File(&t.root(), "tree-file", 1, false);
    SyncFileEntry* ignored = Link(&t.root(), "ignored-link", "x");
    ASSERT_EQ(::symlink("disk-target", Disk("disk-link").c_str()), 0);
    // The tree and the disk hold different targets for this name, so the answer shows which of
    // them was used; the disk's must win.
    Link(&t.root(), "disk-link", "stale-tree-target");
    ASSERT_TRUE(testsupport::WriteFile(Disk("untracked"), "x"));

    const FuseInoNode treeLink = Node(kRoot, "tree-link");
    const FuseInoNode treeFile = Node(kRoot, "tree-file");
    const FuseInoNode ignoredLink = Node(kRoot, "ignored-link");
    const FuseInoNode diskLink = Node(kRoot, "disk-link");
    const FuseInoNode untracked = Node(kRoot, "untracked");
    // This flag and the unlink below come after the lookups, because Node expects each name to be
    // found. The nodes stay valid while what they stand for disappears.
    ignored->SetFlag(SyncFileEntry::ignored, true);
    ASSERT_EQ(::unlink(Disk("untracked").c_str()), 0);

    const struct {
        const char* label;
        FuseInoNode node;
        int error;
        const char* text;
        const char* target;
    } cases[] = {
        {"placeholder link", treeLink, 0, "", "../elsewhere/target"},
        {"placeholder file", treeFile, ENOTDIR, "entry type is file", ""},
        {"ignored link", ignoredLink, ENOENT, "entry not tracked", ""},
        {"link on disk", diskLink, 0, "", "disk-target"},
        {"gone, unknown to the tree", untracked, ENOENT, "no such file", ""},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.node, nullptr) << c.label;
        // The disk step: the path's link target, or its errno.
        const std::string path = table.GetInoPath(*c.node, fc);
        char buffer[256];
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
        struct stat st {};
        // The error handed on is lstat's and not readlink's, as readlink also fails on an existing
        // path that is not a link.
        const int lookupError = ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
        // readlink adds no terminating zero, so the string is cut by the returned length; a
        // failure, -1, gives an empty target.
        const std::string diskTarget = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
        std::string target;
        const FuseFailure failure = FA::ReadLinkAnswer(table, c.node, lookupError, diskTarget, fc, target);
        EXPECT_EQ(failure.error, c.error) << c.label;
        EXPECT_EQ(failure.text, c.text) << c.label;
        EXPECT_EQ(target, c.target) << c.label;
    }
    std::string target;
    // A disk error other than ENOENT is not covered up by the tree: with EIO even the placeholder
    // link, which has a target there, reports a failure.
    EXPECT_EQ(FA::ReadLinkAnswer(table, treeLink, EIO, "", fc, target).text, "SyncFileInfo");
}

TEST_F(FuseAttributesTest, ATreeOnlyLinkShowsItsTargetLength) {
    Link(&t.root(), "l", "abcdef");
    const FuseInoNode node = Node(kRoot, "l");
    struct stat st;
    ASSERT_EQ(GetAttr(node, st).error, 0);
    EXPECT_EQ(st.st_mode, 0120644u);
    // The size of a link is the length of its target, and "abcdef" has 6 characters.
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(st.st_nlink, 1u);
}

// Running as root on a local folder the volume shows the entry's POSIX ACL:
// its bits and, by the folder's mode, its numeric ids or its names.
TEST_F(FuseAttributesTest, AnAclGivesModeAndOwnerByTheFoldersMode) {
    t.ctx->acls = std::make_shared<FSAclStorage>();
    // Numeric ids and names are deliberately different sources: 1234 and 5678 show that the ids
    // were used, 0 that the names were tried and not found.
    std::unique_ptr<FSAclBase> acl =
        std::make_unique<FSAclPosix>(1234, 5678, 0640, "no-such-user-here", "no-such-group-here");
    const uint32_t id = t.ctx->acls->Intern(acl).first;
    SyncFileEntry* e = File(&t.root(), "acl.bin", 1, false);
    // The id is stored as four bytes, lowest first: 258 would become 2, 1, 0, 0. Reading it back
    // through GetAclIds below confirms the layout before any mode is tested.
    const uint8_t ids[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 24)};
    ASSERT_TRUE(FileEntryExtra(e).Set(5, ids, sizeof ids, sizeof ids));
    ASSERT_EQ(e->GetAclIds(), std::vector<uint32_t>{id});
    // Mode 0 ignores the ACL and keeps 0644 with the volume's ids. The other modes take 0640 from
    // the ACL: 1 with its numeric ids, 2 and 3 by its names.
    const struct {
        uint32_t mode;
        mode_t st_mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {0, 0100644, ::getuid(), ::getgid()},
        {1, 0100640, 1234, 5678},
        // Names that do not resolve give 0.
        {2, 0100640, 0, 0},
        {3, 0100640, 0, 0},
    };
    for (const auto& c : cases) {
        // A copy, so the mode of one case does not stay behind in the fixture's volume.
        FuseTreeStatContext withMode = volume;
        withMode.aclOwnerMode = c.mode;
        const struct stat st = FA::StatFromTree(*e, withMode, t.ctx.get());
        EXPECT_EQ(st.st_mode, c.st_mode) << c.mode;
        EXPECT_EQ(st.st_uid, c.uid) << c.mode;
        EXPECT_EQ(st.st_gid, c.gid) << c.mode;
    }
}

}  // namespace fuse_attributes_test
