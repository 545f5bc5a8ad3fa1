// The on-demand volume's inode table over a real folder tree and a real
// storage folder: lookups go through their core step, a real exact-case
// lstat as their disk step, and their filing step, as a request runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/TreeFilesController.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseInoTable.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFiles.h"

// Named: the folder's test files are compiled together.
namespace fuse_ino_table_test {

using Outcome = FuseInoTable::ForgetOutcome;
constexpr uint64_t kRoot = FuseInoTable::kRootIno;

class FuseInoTableTest : public ::testing::Test {
protected:
    testsupport::TempDir dir{"fuse-ino-"};
    tree_fixture::Tree t{dir.path()};
    testsupport::TreeFilesController fc{t};
    FuseInoTable table{dir.path()};
    FuseTreeStatContext volume{::getuid(), ::getgid(), 0, 0};

    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        t.root().SetFlag(SyncFileEntry::exists, true);
    }

    std::string Disk(std::string_view relative) const { return dir.path() + "/" + std::string(relative); }

    // A file of the tree with its content on disk (or, placeholder, only
    // in the tree).
    SyncFileEntry* TreeFile(SyncFileEntry* parent, std::string_view name, bool onDisk) {
        SyncFileEntry* e = t.Add(parent, name, FT_FILE);
        e->SetSizeRaw(1);
        e->SetTotalPiecesRaw(1);
        e->SetHavePiecesRaw(onDisk ? 1 : 0);
        e->SetMTimeRaw(1700000000);
        return e;
    }
    SyncFileEntry* TreeFolder(SyncFileEntry* parent, std::string_view name) {
        SyncFileEntry* e = t.Add(parent, name, FT_DIRECTORY);
        e->SetFlag(SyncFileEntry::exists, true);
        return e;
    }

    // One lookup as a request runs it: core step, the exact-case lstat on
    // a worker, core step again.
    FuseAttributes::EntryAnswer Lookup(uint64_t parent, std::string_view name) {
        FuseLookupTarget target;
        FuseAttributes::EntryAnswer answer;
        answer.failure = FuseAttributes::LookupBeforeDisk(table, parent, name, fc, target);
        if (answer.failure) return answer;
        struct stat st {};
        const int diskError = ::lstat(target.diskPath.c_str(), &st) == 0 ? 0 : errno;
        return FuseAttributes::LookupAnswer(table, target, diskError, st, volume, fc, "test: ");
    }
    uint64_t LookupIno(uint64_t parent, std::string_view name) {
        const FuseAttributes::EntryAnswer answer = Lookup(parent, name);
        EXPECT_EQ(answer.failure.error, 0) << name << ": " << answer.failure.text;
        return answer.node != nullptr ? answer.node->ino : 0;
    }
    int32_t Count(uint64_t ino) const {
        const FuseInoNode node = table.Find(ino);
        return node != nullptr ? *node->lookupCount : -1;
    }
};

TEST_F(FuseInoTableTest, TwoLookupsShareOneNumberAndTheSecondForgetRemovesIt) {
    TreeFile(&t.root(), "a.txt", true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("a.txt"), "x"));
    const uint64_t realIno = testsupport::Lstat(Disk("a.txt")).st_ino;

    const uint64_t first = LookupIno(kRoot, "a.txt");
    EXPECT_EQ(first, FuseInoTable::kFirstIno);
    EXPECT_EQ(LookupIno(kRoot, "a.txt"), first);
    EXPECT_EQ(Count(first), 2);
    EXPECT_EQ(table.NumberOfRealIno(realIno), first);

    EXPECT_EQ(table.Forget(first, 1, "test: "), Outcome::kKept);
    EXPECT_EQ(Count(first), 1);
    EXPECT_EQ(table.Forget(first, 1, "test: "), Outcome::kRemoved);
    EXPECT_EQ(table.Find(first), nullptr);
    EXPECT_EQ(table.Root()->children.count("a.txt"), 0u);
    EXPECT_EQ(table.NumberOfRealIno(realIno), 0u);
    // Numbers are never handed out again.
    EXPECT_EQ(LookupIno(kRoot, "a.txt"), first + 1);
}

TEST_F(FuseInoTableTest, ForgetIgnoresTheRootAndUnknownNumbers) {
    TreeFile(&t.root(), "a.txt", true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("a.txt"), "x"));
    const uint64_t a = LookupIno(kRoot, "a.txt");
    const struct {
        uint64_t ino;
        uint64_t count;
    } cases[] = {{kRoot, 1}, {kRoot, ~uint64_t{0}}, {a + 100, 1}, {0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(table.Forget(c.ino, c.count, "test: "), Outcome::kIgnored) << c.ino;
        EXPECT_EQ(table.Size(), 2u) << c.ino;
        EXPECT_NE(table.Find(kRoot), nullptr);
        EXPECT_EQ(Count(a), 1);
    }
    // A count beyond the counter's range forgets, it never wraps into a raise.
    EXPECT_EQ(table.Forget(a, ~uint64_t{0}, "test: "), Outcome::kRemoved);
}

TEST_F(FuseInoTableTest, AForgottenDirectoryAnswersNotFoundBelowIt) {
    SyncFileEntry* folder = TreeFolder(&t.root(), "dir");
    TreeFile(folder, "x", true);
    ASSERT_EQ(::mkdir(Disk("dir").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(Disk("dir/x"), "x"));

    const uint64_t dirIno = LookupIno(kRoot, "dir");
    const uint64_t x = LookupIno(dirIno, "x");
    EXPECT_EQ(table.Find(x)->parentIno, dirIno);
    EXPECT_EQ(table.GetInoPath(*table.Find(x), fc), Disk("dir/x"));

    EXPECT_EQ(table.Forget(dirIno, 1, "test: "), Outcome::kRemoved);
    const FuseAttributes::EntryAnswer below = Lookup(dirIno, "x");
    EXPECT_EQ(below.failure.error, ENOENT);
    EXPECT_EQ(below.node, nullptr);
}

TEST_F(FuseInoTableTest, ATreeOnlyFileGetsTreeAttributesAndNoRealIno) {
    TreeFile(&t.root(), "remote.bin", false);
    const FuseAttributes::EntryAnswer answer = Lookup(kRoot, "remote.bin");
    ASSERT_EQ(answer.failure.error, 0) << answer.failure.text;
    EXPECT_EQ(answer.node->realIno, 0u);
    EXPECT_EQ(answer.attr.st_ino, answer.node->ino);
    EXPECT_EQ(answer.attr.st_size, 1);
    EXPECT_EQ(answer.attr.st_blocks, 2048);
    EXPECT_EQ(answer.attr.st_mode, FuseAttributes::kFileMode);
    EXPECT_EQ(table.NumberOfRealIno(0), 0u);
}

// Names compare as bytes: another letter case is another name, found only
// when the tree tracks it or the disk holds it in that case.
TEST_F(FuseInoTableTest, AnotherLetterCaseWithoutATrackedEntryIsNotFound) {
    TreeFile(&t.root(), "Notes.txt", true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("Notes.txt"), "x"));
    TreeFile(&t.root(), "Remote.txt", false);
    SyncFileEntry* ignored = TreeFile(&t.root(), "IGNORED.txt", false);
    ignored->SetFlag(SyncFileEntry::ignored, true);
    const struct {
        const char* name;
        int error;
    } cases[] = {
        {"Notes.txt", 0},          {"NOTES.TXT", ENOENT}, {"notes.txt", ENOENT},
        {"Remote.txt", 0},         {"remote.txt", ENOENT}, {"REMOTE.TXT", ENOENT},
        {"IGNORED.txt", ENOENT},   {"ignored.txt", ENOENT},
    };
    for (const auto& c : cases) {
        const size_t before = table.Size();
        const FuseAttributes::EntryAnswer answer = Lookup(kRoot, c.name);
        EXPECT_EQ(answer.failure.error, c.error) << c.name;
        EXPECT_EQ(table.Size(), before + (c.error == 0 ? 1 : 0)) << c.name;
    }
}

TEST_F(FuseInoTableTest, HardLinksShareANumberAndSplitWhenOneIsReplaced) {
    TreeFile(&t.root(), "a", true);
    TreeFile(&t.root(), "b", true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("a"), "x"));
    ASSERT_EQ(::link(Disk("a").c_str(), Disk("b").c_str()), 0);

    const uint64_t a = LookupIno(kRoot, "a");
    EXPECT_EQ(LookupIno(kRoot, "b"), a);
    EXPECT_EQ(table.CountNodes(a), 2u);
    EXPECT_EQ(Count(a), 2);

    // b becomes another file: its name moves to a number of its own.
    ASSERT_EQ(::unlink(Disk("b").c_str()), 0);
    ASSERT_TRUE(testsupport::WriteFile(Disk("b"), "y"));
    const uint64_t newReal = testsupport::Lstat(Disk("b")).st_ino;
    const uint64_t b = LookupIno(kRoot, "b");
    EXPECT_NE(b, a);
    EXPECT_EQ(table.CountNodes(a), 1u);
    EXPECT_EQ(table.CountNodes(b), 1u);
    EXPECT_EQ(table.NumberOfRealIno(newReal), b);
    EXPECT_EQ(table.Root()->children.at("b"), b);
    EXPECT_EQ(Count(b), 1);

    // getattr resolves both numbers to their own names.
    for (const auto& [ino, name] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
        const FuseInoNode node = table.Find(ino);
        ASSERT_NE(node, nullptr) << name;
        struct stat st = testsupport::Lstat(table.GetInoPath(*node, fc));
        EXPECT_EQ(FuseAttributes::GetAttrAnswer(table, node, 0, volume, fc, st).error, 0) << name;
        EXPECT_EQ(st.st_ino, ino) << name;
        EXPECT_EQ(table.GetInoPath(*node, fc), Disk(name));
    }
    // The remaining name of a is its number's only name now: a file
    // replaced under it keeps the number and takes the new real ino.
    ASSERT_EQ(::unlink(Disk("a").c_str()), 0);
    ASSERT_TRUE(testsupport::WriteFile(Disk("a"), "z"));
    const uint64_t aReal = testsupport::Lstat(Disk("a")).st_ino;
    EXPECT_EQ(LookupIno(kRoot, "a"), a);
    EXPECT_EQ(table.Find(a)->realIno, aReal);
    EXPECT_EQ(table.NumberOfRealIno(aReal), a);
}

TEST_F(FuseInoTableTest, AnOnlyNameKeepsItsNumberWhenItsFileBecomesAnotherNumbersLink) {
    TreeFile(&t.root(), "a", true);
    TreeFile(&t.root(), "c", true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("a"), "x"));
    ASSERT_TRUE(testsupport::WriteFile(Disk("c"), "y"));
    const uint64_t a = LookupIno(kRoot, "a");
    const uint64_t c = LookupIno(kRoot, "c");
    ASSERT_NE(a, c);
    // Both names in the kernel's hands, then c becomes a link of a.
    ASSERT_EQ(::link(Disk("a").c_str(), Disk("b").c_str()), 0);
    TreeFile(&t.root(), "b", true);
    EXPECT_EQ(LookupIno(kRoot, "b"), a);
    ASSERT_EQ(::rename(Disk("b").c_str(), Disk("c").c_str()), 0);
    // c's number has only this name: it keeps it, and the real ino stays
    // mapped to a's number.
    EXPECT_EQ(LookupIno(kRoot, "c"), c);
    EXPECT_EQ(table.NumberOfRealIno(testsupport::Lstat(Disk("a")).st_ino), a);
}

// The kernel may send the next lookup of a name while the first is on its
// disk step: both must end on one node.
TEST_F(FuseInoTableTest, OverlappingLookupsOfANewNameFileOneNode) {
    TreeFile(&t.root(), "a.txt", true);
    ASSERT_TRUE(testsupport::WriteFile(Disk("a.txt"), "x"));
    FuseLookupTarget first;
    FuseLookupTarget second;
    ASSERT_FALSE(FuseAttributes::LookupBeforeDisk(table, kRoot, "a.txt", fc, first));
    ASSERT_FALSE(FuseAttributes::LookupBeforeDisk(table, kRoot, "a.txt", fc, second));
    const struct stat st = testsupport::Lstat(Disk("a.txt"));
    const auto one = FuseAttributes::LookupAnswer(table, first, 0, st, volume, fc, "test: ");
    const auto two = FuseAttributes::LookupAnswer(table, second, 0, st, volume, fc, "test: ");
    ASSERT_NE(one.node, nullptr);
    EXPECT_EQ(two.node, one.node);
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_EQ(Count(one.node->ino), 2);
}

TEST_F(FuseInoTableTest, ResetKeepsOnlyTheRootWithoutChildren) {
    SyncFileEntry* folder = TreeFolder(&t.root(), "dir");
    TreeFile(folder, "x", true);
    ASSERT_EQ(::mkdir(Disk("dir").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(Disk("dir/x"), "x"));
    const uint64_t dirIno = LookupIno(kRoot, "dir");
    const uint64_t x = LookupIno(dirIno, "x");
    const uint64_t realX = testsupport::Lstat(Disk("dir/x")).st_ino;
    const uint64_t next = table.NextIno();

    table.Reset();
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_EQ(table.Find(kRoot), table.Root());
    EXPECT_TRUE(table.Root()->children.empty());
    EXPECT_EQ(table.Find(dirIno), nullptr);
    EXPECT_EQ(table.Find(x), nullptr);
    EXPECT_EQ(table.NumberOfRealIno(realX), 0u);
    EXPECT_EQ(LookupIno(kRoot, "dir"), next);
}

// A node's entry is a weak reference: an entry the tree replaces is found
// again by name, one marked deleted is no longer tracked, and the path of a
// name the tree drops comes from its parent.
TEST_F(FuseInoTableTest, NodesFollowTheTreeNotAHeldEntry) {
    SyncFileEntry* old = TreeFile(&t.root(), "r.txt", false);
    SyncFileEntry* gone = TreeFile(&t.root(), "d.txt", false);
    const uint64_t r = LookupIno(kRoot, "r.txt");
    const uint64_t d = LookupIno(kRoot, "d.txt");
    FuseInoNode rNode = table.Find(r);
    ASSERT_EQ(table.EntryOf(*rNode, fc), old);

    // A peer's newer version replaces the record in the tree.
    SyncFileEntry* newer = t.New(&t.root(), "r.txt");
    newer->SetTypeRaw(FT_FILE);
    newer->SetStateRaw(SyncFileEntry::kCreated);
    newer->SetSizeRaw(7);
    old->MarkDead();
    t.root().GetChildrenArray()->Replace(newer);
    EXPECT_EQ(table.EntryOf(*rNode, fc), newer);
    struct stat st {};
    EXPECT_EQ(FuseAttributes::GetAttrAnswer(table, rNode, ENOENT, volume, fc, st).error, 0);
    EXPECT_EQ(st.st_size, 7);

    // A peer deletes the other one.
    gone->SetStateRaw(SyncFileEntry::kDeleted);
    const FuseFailure failure = FuseAttributes::GetAttrAnswer(table, table.Find(d), ENOENT, volume, fc, st);
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(failure.text, "entry not tracked");
    EXPECT_EQ(Lookup(kRoot, "d.txt").failure.error, ENOENT);
}

// The controller's root as it is while the folder loads: the volume is
// already served from an empty tree, and the loaded one takes its place.
class SwappedRootController : public testsupport::TreeFilesController {
public:
    using TreeFilesController::TreeFilesController;
    SyncFileEntry* GetRootEntry() const override { return root; }
    SyncFileEntry* root = nullptr;
};

TEST_F(FuseInoTableTest, ANameOfTheLoadedTreeIsFoundAfterTheRootWasAskedForDuringTheLoad) {
    tree_fixture::Tree loading{dir.path()};
    loading.root().SetFlag(SyncFileEntry::exists, true);
    SwappedRootController swapped{t};
    swapped.root = &loading.root();
    TreeFile(&t.root(), "peer.bin", false);

    // Asked for while loading: the root and a name the empty tree lacks.
    struct stat st {};
    EXPECT_EQ(FuseAttributes::GetAttrAnswer(table, table.Root(), 0, volume, swapped, st).error, 0);
    FuseLookupTarget target;
    ASSERT_FALSE(FuseAttributes::LookupBeforeDisk(table, kRoot, "peer.bin", swapped, target));
    EXPECT_EQ(FuseAttributes::LookupAnswer(table, target, ENOENT, st, volume, swapped, "test: ").failure.error,
              ENOENT);

    // Loaded: the same root number now answers from the loaded tree.
    swapped.root = &t.root();
    EXPECT_EQ(table.EntryOf(*table.Root(), swapped), &t.root());
    target = FuseLookupTarget();
    ASSERT_FALSE(FuseAttributes::LookupBeforeDisk(table, kRoot, "peer.bin", swapped, target));
    const FuseAttributes::EntryAnswer answer =
        FuseAttributes::LookupAnswer(table, target, ENOENT, st, volume, swapped, "test: ");
    EXPECT_EQ(answer.failure.error, 0) << answer.failure.text;
    EXPECT_EQ(answer.attr.st_size, 1);
}

// A folder's name that became a file keeps its number, and the kernel may
// still hold the nodes below it: a hard link of that file listed down there
// gets a number of its own, since sharing would make the name its own
// ancestor and every walk up from it endless.
TEST_F(FuseInoTableTest, ANameNeverSharesTheNumberOfAFolderAboveIt) {
    const uint64_t a = table.RegisterListed(table.Root(), "A", nullptr, 100, "test: ");
    const uint64_t b = table.RegisterListed(table.Find(a), "B", nullptr, 101, "test: ");
    ASSERT_EQ(table.RegisterListed(table.Root(), "A", nullptr, 6, "test: "), a);

    const uint64_t e = table.RegisterListed(table.Find(b), "E", nullptr, 6, "test: ");
    EXPECT_NE(e, a);
    ASSERT_EQ(table.CountNodes(e), 1u);
    EXPECT_EQ(table.CountNodes(a), 1u);
    EXPECT_EQ(table.GetInoPath(*table.Find(e), fc), Disk("A/B/E"));
    EXPECT_EQ(table.EntryOf(*table.Find(e), fc), nullptr);
    // Another link of the file, out of that folder, shares a number still.
    EXPECT_EQ(table.CountNodes(table.RegisterListed(table.Root(), "A2", nullptr, 6, "test: ")), 2u);
}

}  // namespace fuse_ino_table_test
