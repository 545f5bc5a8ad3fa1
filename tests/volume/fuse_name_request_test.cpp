// unlink, rmdir, rename and link through the operation table, with the
// recording driver, the real core thread and a real disk pool on a real
// storage folder: the disk, the folder's tree and the volume's inode table
// move together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseStorageRoot.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestFolder.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"

namespace fuse_name_request_test {

using fusetest::FuseTestDriver;

// The storage as the case probe of a disk that ignores letter case sees
// it; everything else is the local bridge's.
class CaseFoldingBridge final : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    bool IsCaseSensitive() const override { return false; }
};

const std::string kErr = "reply_err:";
const std::vector<std::string> kOk = {"reply_err:0"};
std::vector<std::string> Err(int err) { return {kErr + std::to_string(err)}; }

class FuseNameRequestTest : public fusetest::MountedFolderTest {
protected:
    FuseNameRequestTest() : MountedFolderTest("qfusename") {}

    // A mounted volume of a folder with a disk pool of one worker;
    // readOnly gives the folder a read-only key.
    std::shared_ptr<FUSEVolume> MountFolder(bool readOnly = false) {
        diskWorkers_ = 1;
        readOnlyKey_ = readOnly;
        return MountedFolderTest::MountFolder();
    }
    // The case probe finds the storage ignoring letter case.
    void FoldCase() {
        OnCore([&] {
            fc_->GetShareContextShared()->bridge = std::make_shared<CaseFoldingBridge>(storage_.path(), FSBridgeParams{});
        });
    }

    // A created entry of the tree under parent (null: the root): its
    // content on disk (downloaded) or not (a placeholder).
    SyncFileEntry* TreeEntry(const std::string& name, FileType type, bool onDisk, SyncFileEntry* parent = nullptr,
                             uint64_t size = 0) {
        SyncFileEntry* e = nullptr;
        OnCore([&] {
            SyncFileEntryTree& tree = *fc_->GetTree();
            SyncFileEntry* under = parent != nullptr ? parent : &tree.Root();
            void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
            e = new (memory) SyncFileEntry(under, name, tree.GetAllocator());
            EXPECT_TRUE(under->AddChild(e));
            e->SetTypeRaw(type);
            e->SetStateRaw(SyncFileEntry::kCreated);
            e->SetSizeRaw(size);
            e->SetTotalPiecesRaw(size != 0 ? 1 : 0);
            e->SetHavePiecesRaw(onDisk && size != 0 ? 1 : 0);
            e->SetFlag(SyncFileEntry::exists, onDisk);
            e->SetSelected(onDisk);
        });
        return e;
    }
    // Core thread: the entry at the folder-relative path; null when none.
    SyncFileEntry* EntryAt(const std::string& relative) { return fc_->FindEntryByName(relative); }
    bool IsCreatedAt(const std::string& relative) {
        bool created = false;
        OnCore([&] {
            const SyncFileEntry* e = EntryAt(relative);
            created = e != nullptr && e->IsCreated(true);
        });
        return created;
    }

    using MountedFolderTest::Lookup;
    uint64_t Lookup(FUSEVolume& v, uint64_t parent, const std::string& name) {
        const std::vector<std::string> answers = Call(v, [&](fuse_req_t r) { ops_.lookup(r, parent, name.c_str()); });
        if (answers.size() != 1 || answers[0].rfind("reply_entry:", 0) != 0) return 0;
        return std::stoull(answers[0].substr(12));
    }
    std::vector<std::string> Unlink(FUSEVolume& v, uint64_t parent, const std::string& name) {
        return Call(v, [&](fuse_req_t r) { ops_.unlink(r, parent, name.c_str()); });
    }
    std::vector<std::string> Rmdir(FUSEVolume& v, uint64_t parent, const std::string& name) {
        return Call(v, [&](fuse_req_t r) { ops_.rmdir(r, parent, name.c_str()); });
    }
    std::vector<std::string> Rename(FUSEVolume& v, uint64_t parent, const std::string& name, uint64_t newParent,
                                    const std::string& newName) {
        return Call(v, [&](fuse_req_t r) { ops_.rename(r, parent, name.c_str(), newParent, newName.c_str(), 0); });
    }
    // The node's path on disk as the volume resolves it now.
    std::string InoPath(FUSEVolume& v, uint64_t ino) {
        std::string path;
        OnCore([&] {
            if (const FuseInoNode node = v.GetInoTable().Find(ino)) path = v.GetInoTable().GetInoPath(*node, *fc_);
        });
        return path;
    }

    struct UnlinkRow {
        const char* name;
        bool tracked;
        bool onDisk;
        std::vector<std::string> answer;
        bool leftOnDisk;
        bool leftInTree;
    };
    void CheckRows(FUSEVolume& v, const std::vector<UnlinkRow>& rows) {
        for (const UnlinkRow& row : rows) {
            SCOPED_TRACE(row.name);
            if (row.onDisk) WriteDisk(row.name);
            if (row.tracked) TreeEntry(row.name, FT_FILE, row.onDisk, nullptr, 1);
            EXPECT_EQ(Unlink(v, 1, row.name), row.answer);
            EXPECT_EQ(OnDisk(row.name), row.leftOnDisk);
            EXPECT_EQ(IsCreatedAt(row.name), row.leftInTree);
        }
    }

    void WriteDisk(const std::string& name, const std::string& bytes = "x") { std::ofstream(Disk(name)) << bytes; }
    bool OnDisk(const std::string& name) const {
        struct stat st;
        return ::lstat(Disk(name).c_str(), &st) == 0;
    }

};

// ---- unlink, rmdir

// A read-only folder keeps its tracked names but lets local files go; a
// placeholder is unlinked from the tree alone.
TEST_F(FuseNameRequestTest, UnlinkInAReadOnlyFolderRemovesOnlyUntrackedFiles) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    CheckRows(*v, {
                      {"tracked", true, true, Err(EACCES), true, true},
                      {"placeholder", true, false, Err(EACCES), false, true},
                      {"untracked", false, true, kOk, false, false},
                  });
}

TEST_F(FuseNameRequestTest, UnlinkInAReadWriteFolderRemovesFromDiskAndTree) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    CheckRows(*v, {
                      {"placeholder", true, false, kOk, false, false},
                      {"tracked", true, true, kOk, false, false},
                      {"untracked", false, true, kOk, false, false},
                      {"nothing", false, false, Err(ENOENT), false, false},
                  });
}

// A folder that is empty on disk still holds what is not downloaded.
TEST_F(FuseNameRequestTest, RmdirOfAFolderWithATrackedChildNotOnDiskIsNotEmpty) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    ASSERT_EQ(::mkdir(Disk("d").c_str(), 0755), 0);
    SyncFileEntry* d = TreeEntry("d", FT_DIRECTORY, true);
    SyncFileEntry* inner = TreeEntry("inner", FT_DIRECTORY, true, d);
    TreeEntry("away", FT_FILE, false, inner, 3);
    EXPECT_EQ(Rmdir(*v, 1, "d"), Err(ENOTEMPTY));
    EXPECT_TRUE(OnDisk("d"));
    EXPECT_TRUE(IsCreatedAt("d/inner/away"));

    ASSERT_EQ(::mkdir(Disk("e").c_str(), 0755), 0);
    TreeEntry("e", FT_DIRECTORY, true);
    const uint64_t e = Lookup(*v, 1, "e");
    ASSERT_GE(e, 2u);
    EXPECT_EQ(Rmdir(*v, 1, "e"), kOk);
    EXPECT_FALSE(OnDisk("e"));
    EXPECT_FALSE(IsCreatedAt("e"));
    size_t nodes = 1;
    OnCore([&] { nodes = v->GetInoTable().CountNodes(e); });
    EXPECT_EQ(nodes, 0u);
}

// The parent's node forgotten while the disk step waits: the answer is
// what the disk did, and the tree follows the disk.
TEST_F(FuseNameRequestTest, ARemoveWhoseParentWasForgottenAnswersTheDiskResult) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    ASSERT_EQ(::mkdir(Disk("d").c_str(), 0755), 0);
    SyncFileEntry* d = TreeEntry("d", FT_DIRECTORY, true);
    WriteDisk("d/here");
    TreeEntry("here", FT_FILE, true, d, 1);
    struct Row {
        const char* name;
        std::vector<std::string> answer;
    };
    for (const Row& row : {Row{"here", kOk}, Row{"absent", Err(ENOENT)}}) {
        SCOPED_TRACE(row.name);
        const uint64_t dir = Lookup(*v, 1, "d");
        ASSERT_GE(dir, 2u);
        // The folder's only disk worker is held until the parent is gone.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        diskIo_->RunAsync(fc_->GetDiskPoolId(), [released] { released.wait(); }, [] {});
        const fuse_req_t req = Send([&](fuse_req_t r) { ops_.unlink(r, dir, row.name); });
        const fuse_req_t forget = Send([&](fuse_req_t r) { ops_.forget(r, dir, 1); });
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !driver_.AnswersTo(forget).empty(); },
                                           std::chrono::seconds(30)));
        EXPECT_TRUE(driver_.AnswersTo(req).empty());
        size_t nodes = 1;
        OnCore([&] { nodes = v->GetInoTable().CountNodes(dir); });
        EXPECT_EQ(nodes, 0u);
        release.set_value();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
        EXPECT_EQ(driver_.AnswersTo(req), row.answer);
    }
    EXPECT_FALSE(OnDisk("d/here"));
    EXPECT_FALSE(IsCreatedAt("d/here"));
}

// ---- rename

// A storage that ignores letter case: a change of case renames in place; a
// name another file holds in other case is never replaced, the moved file
// takes the first free conflict name.
TEST_F(FuseNameRequestTest, RenameOntoANameInOtherLetterCase) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    FoldCase();
    WriteDisk("a", "aaa");
    EXPECT_EQ(Rename(*v, 1, "a", 1, "A"), kOk);
    EXPECT_TRUE(OnDisk("A"));
    EXPECT_FALSE(OnDisk("a"));

    WriteDisk("x", "xxx");
    WriteDisk("B", "held");
    LineCapture lines(LOG_FILES);
    EXPECT_EQ(Rename(*v, 1, "x", 1, "b"), kOk);
    const std::string conflict = fc_->Conflicts().MakeName("b", 0, true);
    EXPECT_TRUE(OnDisk(conflict));
    EXPECT_FALSE(OnDisk("x"));
    std::ifstream held(Disk("B"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "held");
    EXPECT_TRUE(lines.Contains("assigned conflict name \"" + conflict + "\""));
}

TEST_F(FuseNameRequestTest, RenameOntoANameInOtherLetterCaseFailsWhenNoConflictNameIsFree) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    FoldCase();
    WriteDisk("x", "xxx");
    WriteDisk("B", "held");
    for (int i = 0; i < ConflictNames::kMaxCandidates; ++i)
        WriteDisk(fc_->Conflicts().MakeName("b", i, true));
    EXPECT_EQ(Rename(*v, 1, "x", 1, "b"), Err(EEXIST));
    EXPECT_TRUE(OnDisk("x"));
}

TEST_F(FuseNameRequestTest, RenameOntoANameInOtherLetterCaseInAReadOnlyFolderFails) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    FoldCase();
    WriteDisk("x", "xxx");
    WriteDisk("B", "held");
    EXPECT_EQ(Rename(*v, 1, "x", 1, "b"), Err(EEXIST));
    EXPECT_TRUE(OnDisk("x"));
    EXPECT_FALSE(OnDisk(fc_->Conflicts().MakeName("b", 0, true)));
}

// On a storage that keeps letter case, the other case is another name.
TEST_F(FuseNameRequestTest, RenameOnACaseSensitiveStorageTakesTheNameAsAsked) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    WriteDisk("x", "xxx");
    WriteDisk("B", "held");
    EXPECT_EQ(Rename(*v, 1, "x", 1, "b"), kOk);
    EXPECT_TRUE(OnDisk("b"));
    EXPECT_TRUE(OnDisk("B"));
}

// An unchanged tracked file moves with its entry: the peers move it too,
// nothing is indexed or sent again. A file changed on disk since its entry
// was taken is a removal and a new file.
TEST_F(FuseNameRequestTest, RenameOfATrackedFileMovesItsEntryUnlessItChanged) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    ByteVector hash;
    for (uint8_t i = 0; i < 20; ++i) hash.push_back(static_cast<uint8_t>(0xb0 + i));
    struct Row {
        const char* from;
        const char* to;
        bool changed;
        const char* line;
    };
    for (const Row& row : {Row{"same", "same.moved", false, "moving tree branch"},
                           Row{"changed", "changed.moved", true, "looks like renamed file was updated on disk"}}) {
        SCOPED_TRACE(row.from);
        WriteDisk(row.from, "hello");
        SyncFileEntry* e = TreeEntry(row.from, FT_FILE, true, nullptr, 5);
        OnCore([&] {
            const ShareContext& ctx = *fc_->GetShareContextShared();
            e->SetHash(ctx, hash, 5, 1);
            e->UpdateFromFileInfo(SyncFileInfo(Disk(row.from), uint32_t{0}), ctx, false);
        });
        if (row.changed) WriteDisk(row.from, "changed bytes");
        LineCapture lines(LOG_FILES);
        EXPECT_EQ(Rename(*v, 1, row.from, 1, row.to), kOk);
        EXPECT_TRUE(lines.Contains(row.line));
        EXPECT_TRUE(OnDisk(row.to));
        EXPECT_FALSE(IsCreatedAt(row.from));
        if (!row.changed) {
            ByteVector moved;
            OnCore([&] {
                if (const SyncFileEntry* at = EntryAt(row.to); at != nullptr && at->IsCreated(true))
                    moved = at->GetHash();
            });
            EXPECT_EQ(moved, hash);
        }
    }
}

// The name a move replaces leaves the table with its file; the moved
// number takes the name.
TEST_F(FuseNameRequestTest, RenameOntoALookedUpNameReplacesItsNumber) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    WriteDisk("from", "new");
    WriteDisk("to", "old");
    const uint64_t from = Lookup(*v, 1, "from");
    const uint64_t to = Lookup(*v, 1, "to");
    ASSERT_GE(to, 2u);
    ASSERT_NE(from, to);
    EXPECT_EQ(Rename(*v, 1, "from", 1, "to"), kOk);
    size_t replaced = 1;
    OnCore([&] { replaced = v->GetInoTable().CountNodes(to); });
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(InoPath(*v, from), Disk("to"));
    EXPECT_EQ(Lookup(*v, 1, "to"), from);
}

// A placeholder moves in the tree only; a read-only folder refuses that.
TEST_F(FuseNameRequestTest, RenameOfAPlaceholderMovesItInTheTreeOnly) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    TreeEntry("ph", FT_FILE, false, nullptr, 4);
    const uint64_t ino = Lookup(*v, 1, "ph");
    ASSERT_GE(ino, 2u);
    EXPECT_EQ(Rename(*v, 1, "ph", 1, "moved"), kOk);
    EXPECT_TRUE(IsCreatedAt("moved"));
    EXPECT_FALSE(IsCreatedAt("ph"));
    EXPECT_FALSE(OnDisk("moved"));
    EXPECT_EQ(InoPath(*v, ino), Disk("moved"));
    EXPECT_EQ(Lookup(*v, 1, "moved"), ino);
}

TEST_F(FuseNameRequestTest, RenameOfAPlaceholderInAReadOnlyFolderIsRefused) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    TreeEntry("ph", FT_FILE, false, nullptr, 4);
    WriteDisk("local");
    TreeEntry("kept", FT_FILE, true, nullptr, 1);
    WriteDisk("kept");
    EXPECT_EQ(Rename(*v, 1, "ph", 1, "moved"), Err(EACCES));
    EXPECT_EQ(Rename(*v, 1, "kept", 1, "moved"), Err(EPERM));
    EXPECT_TRUE(IsCreatedAt("ph"));
    EXPECT_FALSE(IsCreatedAt("moved"));
    // A local file the folder does not track moves.
    EXPECT_EQ(Rename(*v, 1, "local", 1, "moved"), kOk);
    EXPECT_TRUE(OnDisk("moved"));
}

// Nothing of it is here: moving it to an ignored name would delete it on
// every peer.
TEST_F(FuseNameRequestTest, RenameOfAnEntryNotOnDiskToAnIgnoredNameIsRefused) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    TreeEntry("ph", FT_FILE, false, nullptr, 4);
    SyncFileEntry* ignored = TreeEntry("ign", FT_FILE, false);
    OnCore([&] { ignored->SetFlag(SyncFileEntry::ignored, true); });
    EXPECT_EQ(Rename(*v, 1, "ph", 1, "ign"), Err(EACCES));
    EXPECT_TRUE(IsCreatedAt("ph"));
    bool exists = true;
    OnCore([&] { exists = EntryAt("ph")->ExistsOnDisk(false); });
    EXPECT_FALSE(exists);
}

// The destination folder is a placeholder: it is made first, then the
// file moves in.
TEST_F(FuseNameRequestTest, RenameIntoAPlaceholderFolderCreatesItFirst) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    WriteDisk("loc", "local");
    SyncFileEntry* folder = TreeEntry("pd", FT_DIRECTORY, false);
    const uint64_t pd = Lookup(*v, 1, "pd");
    ASSERT_GE(pd, 2u);
    const fuse_req_t req = Send([&](fuse_req_t r) { ops_.rename(r, 1, "loc", pd, "loc", 0); });
    bool selected = false;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            OnCore([&] { selected = folder->IsSelected(); });
            return selected;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(driver_.AnswersTo(req).empty());
    EXPECT_TRUE(OnDisk("loc"));
    // Nothing later runs while a rename is under way.
    const fuse_req_t later = Send([&](fuse_req_t r) { ops_.getattr(r, 1, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(driver_.AnswersTo(later).empty());
    ASSERT_EQ(::mkdir(Disk("pd").c_str(), 0755), 0);
    OnCore([&] {
        folder->SetFlag(SyncFileEntry::exists, true);
        v->OnEntryDownloaded(folder);
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    EXPECT_EQ(driver_.AnswersTo(req), kOk);
    EXPECT_EQ(driver_.AnswersTo(later), std::vector<std::string>{"reply_attr:1"});
    EXPECT_TRUE(OnDisk("pd/loc"));
    EXPECT_FALSE(OnDisk("loc"));
    // Answered once the folder took the file in at its new place.
    EXPECT_TRUE(IsCreatedAt("pd/loc"));
}

TEST_F(FuseNameRequestTest, RenameOfAFolderIntoItsOwnSubfolderIsRefused) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    ASSERT_EQ(::mkdir(Disk("f").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Disk("f/s").c_str(), 0755), 0);
    SyncFileEntry* f = TreeEntry("f", FT_DIRECTORY, true);
    TreeEntry("s", FT_DIRECTORY, true, f);
    const uint64_t fi = Lookup(*v, 1, "f");
    const uint64_t s = Lookup(*v, fi, "s");
    ASSERT_GE(s, 2u);
    LineCapture lines(LOG_FILES);
    EXPECT_EQ(Rename(*v, 1, "f", s, "f"), Err(EINVAL));
    EXPECT_TRUE(lines.Contains("is a subpath of an old path"));
    EXPECT_TRUE(OnDisk("f/s"));
    EXPECT_FALSE(OnDisk("f/s/f"));
    EXPECT_TRUE(IsCreatedAt("f/s"));
    EXPECT_EQ(InoPath(*v, s), Disk("f/s"));
}

// The names below a moved folder resolve at its new place.
TEST_F(FuseNameRequestTest, ChildrenReportTheirNewPathsAfterTheirFolderMoved) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    ASSERT_EQ(::mkdir(Disk("dir").c_str(), 0755), 0);
    WriteDisk("dir/c", "seven b");
    SyncFileEntry* dir = TreeEntry("dir", FT_DIRECTORY, true);
    TreeEntry("c", FT_FILE, true, dir, 7);
    const uint64_t d = Lookup(*v, 1, "dir");
    const uint64_t c = Lookup(*v, d, "c");
    ASSERT_GE(c, 2u);
    EXPECT_EQ(Rename(*v, 1, "dir", 1, "moved"), kOk);
    EXPECT_TRUE(OnDisk("moved/c"));
    EXPECT_TRUE(IsCreatedAt("moved/c"));
    EXPECT_FALSE(IsCreatedAt("dir"));
    EXPECT_EQ(InoPath(*v, c), Disk("moved/c"));
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getattr(r, c, nullptr); }),
              std::vector<std::string>{"reply_attr:" + std::to_string(c)});
    EXPECT_EQ(Lookup(*v, d, "c"), c);
}

// ---- link

// The new name of a tracked file is an entry with the file's content: its
// hash, never indexed or sent as new.
TEST_F(FuseNameRequestTest, LinkOfATrackedFileKeepsItsHash) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    WriteDisk("src", "hello");
    SyncFileEntry* src = TreeEntry("src", FT_FILE, true, nullptr, 5);
    ByteVector hash;
    for (uint8_t i = 0; i < 20; ++i) hash.push_back(static_cast<uint8_t>(0xa0 + i));
    OnCore([&] { src->SetHash(*fc_->GetShareContextShared(), hash, 5, 1); });
    const uint64_t ino = Lookup(*v, 1, "src");
    ASSERT_GE(ino, 2u);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.link(r, ino, 1, "lnk"); }),
              std::vector<std::string>{"reply_entry:" + std::to_string(ino)});
    struct stat st;
    ASSERT_EQ(::lstat(Disk("lnk").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            bool idle = false;
            OnCore([&] { idle = fc_->IsIdle(); });
            return idle;
        },
        std::chrono::seconds(30)));
    ByteVector linked;
    bool created = false;
    OnCore([&] {
        if (const SyncFileEntry* e = EntryAt("lnk")) {
            created = e->IsCreated(true);
            linked = e->GetHash();
        }
    });
    EXPECT_TRUE(created);
    EXPECT_EQ(linked, hash);
    size_t names = 0;
    OnCore([&] { names = v->GetInoTable().CountNodes(ino); });
    EXPECT_EQ(names, 2u);
    EXPECT_EQ(Lookup(*v, 1, "lnk"), ino);
}

// A file the folder does not know yet: answered once it is taken in.
TEST_F(FuseNameRequestTest, LinkOfAnUntrackedFileIsAnsweredOnceTheFolderTookItIn) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    WriteDisk("local", "local bytes");
    const uint64_t ino = Lookup(*v, 1, "local");
    ASSERT_GE(ino, 2u);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.link(r, ino, 1, "lnk"); }),
              std::vector<std::string>{"reply_entry:" + std::to_string(ino)});
    EXPECT_TRUE(IsCreatedAt("lnk"));
}

TEST_F(FuseNameRequestTest, AFailedLinkAnswersItsErrno) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    WriteDisk("src");
    WriteDisk("taken");
    ASSERT_EQ(::mkdir(Disk("gone").c_str(), 0755), 0);
    const uint64_t ino = Lookup(*v, 1, "src");
    const uint64_t gone = Lookup(*v, 1, "gone");
    ASSERT_GE(gone, 2u);
    ASSERT_EQ(::rmdir(Disk("gone").c_str()), 0);
    struct Row {
        const char* what;
        uint64_t parent;
        const char* name;
        int err;
    };
    for (const Row& row : {Row{"a name on disk", 1, "taken", EEXIST}, Row{"a folder gone", gone, "l", ENOENT}}) {
        SCOPED_TRACE(row.what);
        LineCapture lines(LOG_FILES);
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.link(r, ino, row.parent, row.name); }), Err(row.err));
        EXPECT_TRUE(lines.Contains("failed with error " + std::to_string(row.err) + ": link failed"));
    }
    size_t names = 0;
    OnCore([&] { names = v->GetInoTable().CountNodes(ino); });
    EXPECT_EQ(names, 1u);
}

// The storage root's name calls reach nothing outside the folder through a
// link, and act on a link at the end as itself.
TEST(FuseStorageRootNames, NoCallLeavesTheFolderThroughALink) {
    testsupport::TempDir storage{"qfusenameroot"};
    testsupport::TempDir outside{"qfusenameout"};
    const std::string in = storage.path();
    std::ofstream(outside.path() + "/f") << "theirs";
    ASSERT_EQ(::mkdir((outside.path() + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (in + "/out").c_str()), 0);
    std::ofstream(in + "/a") << "ours";
    FuseStorageRoot root;
    ASSERT_EQ(root.Open(in), 0);
    struct Row {
        const char* what;
        std::function<int()> call;
    };
    const std::vector<Row> rows = {
        {"unlink through a link", [&] { return root.Unlink(in + "/out/f"); }},
        {"rmdir through a link", [&] { return root.Rmdir(in + "/out/d"); }},
        {"rename into a link", [&] { return root.Rename(in + "/a", in + "/out/a", 0); }},
        {"rename out of a link", [&] { return root.Rename(in + "/out/f", in + "/g", 0); }},
        {"link into a link", [&] { return root.Link(in + "/a", in + "/out/b"); }},
        {"rmdir of a link", [&] { return root.Rmdir(in + "/out"); }},
        {"a path outside", [&] { return root.Unlink(outside.path() + "/f"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_NE(row.call(), 0);
    }
    struct stat st;
    EXPECT_EQ(::lstat((outside.path() + "/f").c_str(), &st), 0);
    EXPECT_EQ(::lstat((outside.path() + "/d").c_str(), &st), 0);
    EXPECT_NE(::lstat((outside.path() + "/a").c_str(), &st), 0);
    EXPECT_NE(::lstat((outside.path() + "/b").c_str(), &st), 0);
    EXPECT_EQ(::lstat((in + "/a").c_str(), &st), 0);
    // The link itself goes, its target stays.
    EXPECT_EQ(root.Unlink(in + "/out"), 0);
    EXPECT_NE(::lstat((in + "/out").c_str(), &st), 0);
    EXPECT_EQ(::lstat((outside.path() + "/f").c_str(), &st), 0);
}

}  // namespace fuse_name_request_test
