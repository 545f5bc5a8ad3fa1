// Directory listings of the on-demand volume through the operation table,
// with the recording driver, the real core thread and disk pool, a real
// storage folder and the driver library's own entry format: what a listing
// holds and in which order, how it is served in slices, and the numbers the
// listed names get from the inode table. The table's eviction of listed
// nodes is tested on the table alone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseInoTable.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/posix/ChildProcess.h"

namespace fuse_dir_request_test {

using fusetest::FuseTestDriver;

// ---- The driver's entry format, written by the driver library itself.

using AddDirentryFn = size_t (*)(fuse_req_t, char*, size_t, const char*, const struct stat*, off_t);

AddDirentryFn LibraryAddDirentry() {
    static const AddDirentryFn fn = [] {
        void* lib = ::dlopen(FuseDriver::kLibraryName, RTLD_NOW | RTLD_LOCAL);
        return lib != nullptr ? reinterpret_cast<AddDirentryFn>(::dlsym(lib, "fuse_add_direntry")) : nullptr;
    }();
    return fn;
}

size_t AddDirentry(fuse_req_t req, char* buf, size_t size, const char* name, const struct stat* st, off_t off) {
    return LibraryAddDirentry()(req, buf, size, name, st, off);
}

struct Entry {
    std::string name;
    uint64_t ino = 0;
    uint32_t type = 0;
    uint64_t off = 0;
};

// The kernel's record: ino, offset, name length, type, name, padded to 8.
std::vector<Entry> Parse(const std::string& bytes) {
    std::vector<Entry> out;
    size_t at = 0;
    while (at + 24 <= bytes.size()) {
        Entry e;
        uint32_t length = 0;
        std::memcpy(&e.ino, bytes.data() + at, 8);
        std::memcpy(&e.off, bytes.data() + at + 8, 8);
        std::memcpy(&length, bytes.data() + at + 16, 4);
        std::memcpy(&e.type, bytes.data() + at + 20, 4);
        if (at + 24 + length > bytes.size()) break;
        e.name.assign(bytes.data() + at + 24, length);
        out.push_back(e);
        at += (24 + length + 7) & ~size_t{7};
    }
    return out;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name);
    return names;
}

const Entry* Find(const std::vector<Entry>& entries, const std::string& name) {
    for (const Entry& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

class FuseDirRequestTest : public fusetest::MountedFolderTest {
protected:
    FuseDirRequestTest() : MountedFolderTest("qfusedir") {}
    void Customize(FuseDriverTable& table) override { table.add_direntry = &AddDirentry; }
    void SetUp() override {
        ASSERT_NE(LibraryAddDirentry(), nullptr) << "the driver library " << FuseDriver::kLibraryName;
        MountedFolderTest::SetUp();
        v_ = MountFolder();
    }
    void TearDown() override {
        v_.reset();
        MountedFolderTest::TearDown();
    }

    // A created entry of the folder's tree under parent (the root when null).
    SyncFileEntry* TreeEntry(SyncFileEntry* parent, const std::string& name, FileType type, bool onDisk,
                             const std::function<void(SyncFileEntry&)>& more = {}) {
        SyncFileEntry* e = nullptr;
        OnCore([&] {
            SyncFileEntryTree& tree = *fc_->GetTree();
            SyncFileEntry* under = parent != nullptr ? parent : &tree.Root();
            void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
            e = new (memory) SyncFileEntry(under, name, tree.GetAllocator());
            EXPECT_TRUE(under->AddChild(e));
            e->SetTypeRaw(type);
            e->SetStateRaw(SyncFileEntry::kCreated);
            if (type == FT_FILE || type == FT_STREAM) {
                e->SetSizeRaw(1);
                e->SetTotalPiecesRaw(1);
                e->SetHavePiecesRaw(onDisk ? 1 : 0);
            }
            e->SetFlag(SyncFileEntry::exists, onDisk);
            if (more) more(*e);
        });
        return e;
    }

    std::vector<std::string> Call(const std::function<void(fuse_req_t)>& fn, fuse_req_t* out = nullptr) {
        return MountedFolderTest::Call(*v_, fn, out);
    }
    uint64_t Lookup(uint64_t parent, const char* name) {
        const fuse_lowlevel_ops ops = driver_.Ops();
        const std::vector<std::string> answers = Call([&](fuse_req_t r) { ops.lookup(r, parent, name); });
        if (answers.size() != 1 || answers[0].rfind("reply_entry:", 0) != 0) return 0;
        return std::stoull(answers[0].substr(12));
    }
    // The record of a new directory handle (fh 0 when refused).
    fuse_file_info OpenDir(uint64_t ino) {
        const fuse_lowlevel_ops ops = driver_.Ops();
        fuse_file_info fi = {};
        const std::vector<std::string> answers = Call([&](fuse_req_t r) { ops.opendir(r, ino, &fi); });
        fuse_file_info opened = {};
        if (answers.size() == 1 && answers[0].rfind("reply_open:", 0) == 0)
            opened.fh = std::stoull(answers[0].substr(11));
        return opened;
    }
    // The bytes of one readdir; "!" and the answer when it was no buffer.
    std::string ReadDir(uint64_t ino, fuse_file_info& fi, size_t size, off_t off) {
        const fuse_lowlevel_ops ops = driver_.Ops();
        fuse_req_t req = nullptr;
        const std::vector<std::string> answers = Call([&](fuse_req_t r) { ops.readdir(r, ino, size, off, &fi); }, &req);
        if (answers.size() != 1 || answers[0].rfind("reply_buf:", 0) != 0)
            return "!" + (answers.empty() ? std::string("none") : answers[0]);
        return BytesOf(req);
    }
    // The whole listing from offset 0, read in slices of `slice` bytes as
    // the kernel continues at each last entry's offset.
    std::vector<Entry> List(uint64_t ino, fuse_file_info& fi, size_t slice = 65536) {
        std::vector<Entry> all;
        off_t off = 0;
        for (;;) {
            const std::string bytes = ReadDir(ino, fi, slice, off);
            EXPECT_NE(bytes.rfind("!", 0), 0u) << bytes;
            const std::vector<Entry> entries = Parse(bytes);
            if (entries.empty()) return all;
            all.insert(all.end(), entries.begin(), entries.end());
            off = static_cast<off_t>(entries.back().off);
        }
    }
    void ReleaseDir(uint64_t ino, fuse_file_info& fi) {
        const fuse_lowlevel_ops ops = driver_.Ops();
        EXPECT_EQ(Call([&](fuse_req_t r) { ops.releasedir(r, ino, &fi); }), std::vector<std::string>{"reply_err:0"});
    }
    std::vector<Entry> ListOnce(uint64_t ino) {
        fuse_file_info fi = OpenDir(ino);
        EXPECT_NE(fi.fh, 0u);
        std::vector<Entry> entries = List(ino, fi);
        ReleaseDir(ino, fi);
        return entries;
    }
    uint64_t RealInoOf(uint64_t ino) {
        uint64_t real = 0;
        OnCore([&] {
            if (const FuseInoNode node = v_->GetInoTable().Find(ino)) real = node->realIno;
        });
        return real;
    }
    uint64_t NumberOfRealIno(uint64_t real) {
        uint64_t ino = 0;
        OnCore([&] { ino = v_->GetInoTable().NumberOfRealIno(real); });
        return ino;
    }
    void WriteDisk(const std::string& name, const std::string& text = "x") { std::ofstream(Disk(name)) << text; }

    std::shared_ptr<FUSEVolume> v_;
};

// ".", "..", the names only the tree knows in the tree's order, then every
// name on disk in byte order; a name in both once, with the disk's type and
// (a regular file) its number on disk. ".sync" is the folder's own below
// the root only.
TEST_F(FuseDirRequestTest, TheRootListsTreeOnlyNamesThenLocalNamesInByteOrder) {
    ASSERT_EQ(::mkdir(Disk(".sync").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Disk("sub").c_str(), 0755), 0);
    WriteDisk("sub/.sync");
    WriteDisk("b.txt");
    WriteDisk("B.txt");
    WriteDisk("both");
    ASSERT_EQ(::symlink("b.txt", Disk("link").c_str()), 0);
    ASSERT_EQ(::mkdir(Disk("both-dir").c_str(), 0755), 0);
    TreeEntry(nullptr, "zeta", FT_FILE, false);
    TreeEntry(nullptr, "alpha", FT_FILE, false);
    TreeEntry(nullptr, "both", FT_FILE, true);
    // The disk says folder, the tree says file: the disk is what is there.
    TreeEntry(nullptr, "both-dir", FT_FILE, false);
    TreeEntry(nullptr, "gone", FT_FILE, false, [](SyncFileEntry& e) { e.SetStateRaw(SyncFileEntry::kDeleted); });
    TreeEntry(nullptr, "skipped", FT_FILE, false, [](SyncFileEntry& e) { e.SetFlag(SyncFileEntry::ignored, true); });

    const std::vector<Entry> root = ListOnce(1);
    EXPECT_EQ(Names(root), (std::vector<std::string>{".", "..", "alpha", "zeta", "B.txt", "b.txt", "both", "both-dir",
                                                      "link", "sub"}));
    ASSERT_GE(root.size(), 2u);
    EXPECT_EQ(root[0].ino, 1u);
    EXPECT_EQ(root[0].type, unsigned{DT_DIR});
    EXPECT_EQ(root[1].type, unsigned{DT_DIR});
    struct Want {
        const char* name;
        unsigned type;
        bool realIno;
    };
    for (const Want& want : {Want{"alpha", DT_REG, false}, Want{"both", DT_REG, true}, Want{"both-dir", DT_DIR, false},
                             Want{"link", DT_LNK, false}, Want{"sub", DT_DIR, false}}) {
        SCOPED_TRACE(want.name);
        const Entry* e = Find(root, want.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, want.type);
        EXPECT_GE(e->ino, 2u);
        EXPECT_EQ(RealInoOf(e->ino), want.realIno ? testsupport::Lstat(Disk(want.name)).st_ino : 0u);
    }
    // Listed numbers are the ones a lookup then finds.
    EXPECT_EQ(Lookup(1, "both"), Find(root, "both")->ino);

    const uint64_t sub = Lookup(1, "sub");
    ASSERT_EQ(sub, Find(root, "sub")->ino);
    const std::vector<Entry> inSub = ListOnce(sub);
    EXPECT_EQ(Names(inSub), (std::vector<std::string>{".", "..", ".sync"}));
    ASSERT_EQ(inSub.size(), 3u);
    EXPECT_EQ(inSub[0].ino, sub);
    EXPECT_EQ(inSub[1].ino, 1u);
    bool closed = false;
    OnCore([&] { closed = v_->HasNoOpenHandles(); });
    EXPECT_TRUE(closed);
}

// A folder only the tree knows: its names, numbers and types come from the
// tree; there is no directory on disk to read.
TEST_F(FuseDirRequestTest, ATreeOnlyFolderIsListedFromTheTree) {
    SyncFileEntry* remote = TreeEntry(nullptr, "remote", FT_DIRECTORY, false);
    TreeEntry(remote, "x.bin", FT_FILE, false);
    TreeEntry(remote, "l", FT_SYMLINK, false);
    TreeEntry(remote, "e", FT_EMPTY_FILE, false);
    TreeEntry(remote, "d", FT_DIRECTORY, false);
    TreeEntry(remote, "s", FT_STREAM, false);
    const uint64_t ino = Lookup(1, "remote");
    ASSERT_GE(ino, 2u);
    ASSERT_FALSE(testsupport::Exists(Disk("remote")));
    const std::vector<Entry> entries = ListOnce(ino);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "..", "d", "e", "l", "x.bin"}));
    for (const auto& [name, type] : std::vector<std::pair<std::string, unsigned>>{
             {"d", DT_DIR}, {"e", DT_REG}, {"l", DT_LNK}, {"x.bin", DT_REG}}) {
        SCOPED_TRACE(name);
        const Entry* e = Find(entries, name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, type);
        EXPECT_GE(e->ino, 2u);
        EXPECT_EQ(RealInoOf(e->ino), 0u);
    }
    EXPECT_EQ(Lookup(ino, "x.bin"), Find(entries, "x.bin")->ino);
}

// A tree entry whose content lies on disk under another name is listed by
// its tree name alone.
TEST_F(FuseDirRequestTest, TheTreeNameStandsForItsNameOnDisk) {
    WriteDisk("stored name");
    TreeEntry(nullptr, "Shown Name", FT_FILE, true, [](SyncFileEntry& e) { e.SetNameOnDisk("stored name"); });
    const std::vector<Entry> entries = ListOnce(1);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "..", "Shown Name"}));
}

// Names leave as the bytes on disk and in the tree: neither composed nor
// decomposed.
TEST_F(FuseDirRequestTest, NamesAreListedAsTheirBytes) {
    const std::string composed = "caf\xc3\xa9";
    const std::string decomposed = "cafe\xcc\x81";
    WriteDisk(composed);
    TreeEntry(nullptr, decomposed, FT_FILE, false);
    EXPECT_EQ(Names(ListOnce(1)), (std::vector<std::string>{".", "..", decomposed, composed}));
}

// Offset 0 reads the directory again; a later offset is served from the
// listing kept in the handle, slices cut at any byte; at or past the end
// the answer has no bytes.
TEST_F(FuseDirRequestTest, OffsetZeroRefreshesLaterOffsetsServeTheKeptListing) {
    WriteDisk("a");
    WriteDisk("b");
    fuse_file_info fi = OpenDir(1);
    ASSERT_NE(fi.fh, 0u);
    const std::string whole = ReadDir(1, fi, 65536, 0);
    const std::vector<Entry> first = Parse(whole);
    EXPECT_EQ(Names(first), (std::vector<std::string>{".", "..", "a", "b"}));
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first.back().off, whole.size());

    WriteDisk("c");
    ASSERT_EQ(::unlink(Disk("a").c_str()), 0);
    // The same listing from the second entry on, whatever changed on disk.
    const std::string rest = ReadDir(1, fi, 65536, static_cast<off_t>(first[0].off));
    EXPECT_EQ(rest, whole.substr(first[0].off));
    // A slice is cut at the byte count.
    EXPECT_EQ(ReadDir(1, fi, 5, static_cast<off_t>(first[1].off)), whole.substr(first[1].off, 5));
    for (const uint64_t past : {uint64_t{whole.size()}, uint64_t{whole.size() + 100}}) {
        SCOPED_TRACE(past);
        EXPECT_EQ(ReadDir(1, fi, 65536, static_cast<off_t>(past)), "");
    }

    EXPECT_EQ(Names(List(1, fi)), (std::vector<std::string>{".", "..", "b", "c"}));
    // Read in small slices the kernel gets the same entries.
    EXPECT_EQ(Names(List(1, fi, 40)), (std::vector<std::string>{".", "..", "b", "c"}));
    ReleaseDir(1, fi);
}

// A program may seek a listing to any offset, which the kernel passes on:
// one inside an entry continues at the next entry, never from the middle of
// one, whose bytes the kernel would read as entries of their own. Checked
// across more entries than the listing marks at a time.
TEST_F(FuseDirRequestTest, AnOffsetInsideAnEntryContinuesAtTheNextEntry) {
    std::vector<std::string> names = {".", ".."};
    for (int i = 0; i < 150; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%03d%s", i, i % 3 == 0 ? "-longer-name" : "");
        WriteDisk(name);
        names.push_back(name);
    }
    fuse_file_info fi = OpenDir(1);
    ASSERT_NE(fi.fh, 0u);
    const std::string whole = ReadDir(1, fi, 1 << 20, 0);
    const std::vector<Entry> entries = Parse(whole);
    ASSERT_EQ(Names(entries), names);
    std::vector<uint64_t> starts = {0};
    for (const Entry& e : entries) starts.push_back(e.off);
    for (const size_t i :
         {size_t{0}, size_t{1}, size_t{2}, size_t{63}, size_t{64}, size_t{65}, size_t{140}, entries.size() - 1}) {
        for (const uint64_t inside : {starts[i] + 1, starts[i] + 8, starts[i] + 16, starts[i + 1] - 1}) {
            SCOPED_TRACE("entry " + std::to_string(i) + " at " + std::to_string(inside));
            EXPECT_EQ(ReadDir(1, fi, 1 << 20, static_cast<off_t>(inside)), whole.substr(starts[i + 1]));
        }
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(ReadDir(1, fi, 1 << 20, static_cast<off_t>(starts[i])), whole.substr(starts[i]));
    }
    ReleaseDir(1, fi);
}

TEST_F(FuseDirRequestTest, UnknownNumbersAndHandlesAreRefused) {
    const fuse_lowlevel_ops ops = driver_.Ops();
    fuse_file_info none = {};
    EXPECT_EQ(Call([&](fuse_req_t r) { ops.opendir(r, 999, &none); }), std::vector<std::string>{"reply_err:2"});
    fuse_file_info fi = OpenDir(1);
    ASSERT_NE(fi.fh, 0u);
    EXPECT_EQ(ReadDir(999, fi, 4096, 0), "!reply_err:2");
    ReleaseDir(1, fi);
}

// A failed listing leaves the handle's listing empty: the next readdir, at
// whatever offset, builds it and serves its slice.
TEST_F(FuseDirRequestTest, AFailedListingIsBuiltAgainByTheNextReaddir) {
    ASSERT_EQ(::mkdir(Disk("d").c_str(), 0755), 0);
    WriteDisk("d/one");
    const uint64_t d = Lookup(1, "d");
    ASSERT_GE(d, 2u);
    fuse_file_info fi = OpenDir(d);
    ASSERT_NE(fi.fh, 0u);
    LineCapture capture(LOG_FILES);
    ASSERT_EQ(::rename(Disk("d").c_str(), Disk("d.away").c_str()), 0);
    WriteDisk("d");
    EXPECT_EQ(ReadDir(d, fi, 4096, 0), "!reply_err:" + std::to_string(ENOTDIR));
    EXPECT_TRUE(capture.Contains("failed with error " + std::to_string(ENOTDIR) + ": DirectoryIterator"));
    ASSERT_EQ(::unlink(Disk("d").c_str()), 0);
    ASSERT_EQ(::rename(Disk("d.away").c_str(), Disk("d").c_str()), 0);
    const std::string whole = ReadDir(d, fi, 4096, 0);
    const std::vector<Entry> entries = Parse(whole);
    ASSERT_EQ(Names(entries), (std::vector<std::string>{".", "..", "one"}));
    ReleaseDir(d, fi);

    fuse_file_info again = OpenDir(d);
    ASSERT_EQ(::rename(Disk("d").c_str(), Disk("d.away").c_str()), 0);
    WriteDisk("d");
    EXPECT_EQ(ReadDir(d, again, 4096, 0), "!reply_err:" + std::to_string(ENOTDIR));
    ASSERT_EQ(::unlink(Disk("d").c_str()), 0);
    ASSERT_EQ(::rename(Disk("d.away").c_str(), Disk("d").c_str()), 0);
    EXPECT_EQ(ReadDir(d, again, 4096, static_cast<off_t>(entries[0].off)), whole.substr(entries[0].off));
    ReleaseDir(d, again);
}

// A listing longer than the bound on listed nodes keeps the table bounded;
// every name still has its number and a lookup of an evicted one gets one.
TEST_F(FuseDirRequestTest, ALongListingKeepsTheTableBounded) {
    constexpr size_t kBound = 8;
    OnCore([&] { v_->GetInoTable().SetEvictableBound(kBound); });
    for (int i = 0; i < 40; ++i) WriteDisk("f" + std::to_string(100 + i));
    const std::vector<Entry> entries = ListOnce(1);
    ASSERT_EQ(entries.size(), 42u);
    std::set<uint64_t> numbers;
    for (size_t i = 2; i < entries.size(); ++i) numbers.insert(entries[i].ino);
    EXPECT_EQ(numbers.size(), 40u);
    size_t size = 0;
    OnCore([&] { size = v_->GetInoTable().Size(); });
    EXPECT_EQ(size, 1 + kBound);
    const uint64_t first = Lookup(1, "f100");
    EXPECT_GE(first, 2u);
    const uint64_t last = Lookup(1, "f139");
    EXPECT_EQ(last, entries.back().ino);
    OnCore([&] { size = v_->GetInoTable().Size(); });
    EXPECT_EQ(size, 1 + kBound + 1);
}

// The names of one file share its number; a name whose file changed on
// disk keeps its number and is linked to the new file; a name now known
// from the tree only keeps its number and drops the old link.
TEST_F(FuseDirRequestTest, HardLinksShareANumberAndChangedFilesAreRelinked) {
    LineCapture capture(LOG_FILES);
    WriteDisk("a");
    ASSERT_EQ(::link(Disk("a").c_str(), Disk("b").c_str()), 0);
    WriteDisk("c");
    WriteDisk("p");
    TreeEntry(nullptr, "p", FT_FILE, false);
    const uint64_t realA = testsupport::Lstat(Disk("a")).st_ino;
    const uint64_t realC = testsupport::Lstat(Disk("c")).st_ino;
    const uint64_t realP = testsupport::Lstat(Disk("p")).st_ino;

    const std::vector<Entry> first = ListOnce(1);
    ASSERT_EQ(Names(first), (std::vector<std::string>{".", "..", "a", "b", "c", "p"}));
    EXPECT_EQ(Find(first, "a")->ino, Find(first, "b")->ino);
    EXPECT_NE(Find(first, "a")->ino, Find(first, "c")->ino);
    EXPECT_EQ(NumberOfRealIno(realA), Find(first, "a")->ino);
    EXPECT_TRUE(capture.Contains("found existing link real_ino=" + std::to_string(realA) + " -> ino=" +
                                 std::to_string(Find(first, "a")->ino)));
    // The disk's file stands for the placeholder while it is there.
    EXPECT_EQ(NumberOfRealIno(realP), Find(first, "p")->ino);

    // Another file under the name c; p's file goes, the tree still has it.
    WriteDisk("c.new", "yz");
    ASSERT_EQ(::rename(Disk("c.new").c_str(), Disk("c").c_str()), 0);
    const uint64_t realC2 = testsupport::Lstat(Disk("c")).st_ino;
    ASSERT_NE(realC2, realC);
    ASSERT_EQ(::unlink(Disk("p").c_str()), 0);
    capture.Clear();

    const std::vector<Entry> second = ListOnce(1);
    ASSERT_EQ(Names(second), (std::vector<std::string>{".", "..", "p", "a", "b", "c"}));
    const uint64_t c = Find(first, "c")->ino;
    const uint64_t p = Find(first, "p")->ino;
    EXPECT_EQ(Find(second, "c")->ino, c);
    EXPECT_EQ(RealInoOf(c), realC2);
    EXPECT_EQ(NumberOfRealIno(realC2), c);
    EXPECT_EQ(NumberOfRealIno(realC), 0u);
    EXPECT_TRUE(
        capture.Contains("\"c\" - real_ino changed " + std::to_string(realC) + " -> " + std::to_string(realC2)));
    EXPECT_EQ(Find(second, "p")->ino, p);
    EXPECT_EQ(RealInoOf(p), 0u);
    EXPECT_EQ(NumberOfRealIno(realP), 0u);
    EXPECT_TRUE(capture.Contains("\"p\" - real_ino changed " + std::to_string(realP) + " -> 0"));
    // Unchanged names are not re-linked.
    EXPECT_FALSE(capture.Contains("\"a\" - real_ino changed"));
}

// ---- Eviction of listed nodes, on the table alone.

class FuseInoTableEvictionTest : public ::testing::Test {
protected:
    uint64_t List(const std::string& name, uint64_t realIno = 0) {
        return table_.RegisterListed(table_.Root(), name, nullptr, realIno, "");
    }
    bool Has(const std::string& name) const { return table_.Root()->children.count(name) != 0; }

    FuseInoTable table_{"/storage"};
};

// Beyond the bound the least recently listed nodes that the kernel never
// looked up go; listing a name again makes it recent, a looked-up name
// stays, and an evicted name listed again gets a new number.
TEST_F(FuseInoTableEvictionTest, TheLeastRecentlyListedUnlookedNodesGoBeyondTheBound) {
    table_.SetEvictableBound(2);
    const uint64_t a = List("a", 100);
    List("b");
    // Looked up: the kernel holds it.
    FuseLookupTarget target;
    target.parentIno = 1;
    target.name = "b";
    target.parent = table_.Root();
    target.existing = table_.Find(table_.Root()->children.at("b"));
    ASSERT_NE(table_.AddToCache(target, 0, 0, false, FuseInoTable::Registration::kLookup, ""), nullptr);
    EXPECT_EQ(List("a", 100), a);
    List("c");
    List("d");
    EXPECT_EQ(table_.CountEvictable(), 2u);
    EXPECT_FALSE(Has("a"));
    EXPECT_EQ(table_.Find(a), nullptr);
    EXPECT_EQ(table_.NumberOfRealIno(100), 0u);
    EXPECT_TRUE(Has("b"));
    EXPECT_TRUE(Has("c"));
    EXPECT_TRUE(Has("d"));
    // c listed again is the most recent: d goes first.
    List("c");
    List("e");
    EXPECT_TRUE(Has("c"));
    EXPECT_FALSE(Has("d"));
    EXPECT_TRUE(Has("e"));
    EXPECT_NE(List("a", 100), a);
    EXPECT_EQ(table_.Size(), 1u + 3u);
}

// A listed name sharing its number with a looked-up hard link stays: the
// kernel holds the number.
TEST_F(FuseInoTableEvictionTest, AHardLinkOfALookedUpNameStays) {
    table_.SetEvictableBound(0);
    const uint64_t a = List("a", 7);
    ASSERT_EQ(table_.Find(a), nullptr);
    table_.SetEvictableBound(1);
    const uint64_t b = List("b", 8);
    FuseLookupTarget target;
    target.parentIno = 1;
    target.name = "b";
    target.parent = table_.Root();
    target.existing = table_.Find(b);
    ASSERT_NE(table_.AddToCache(target, 8, 2, true, FuseInoTable::Registration::kLookup, ""), nullptr);
    EXPECT_EQ(List("b2", 8), b);
    List("x");
    List("y");
    EXPECT_TRUE(Has("b"));
    EXPECT_TRUE(Has("b2"));
    EXPECT_EQ(table_.CountNodes(b), 2u);
    EXPECT_EQ(table_.NumberOfRealIno(8), b);
}

// A lookup that found a listed node before its disk step, which was
// evicted meanwhile, still files the name: the kernel gets a number.
TEST_F(FuseInoTableEvictionTest, ALookupOfANodeEvictedDuringItsDiskStepFilesTheNameAnew) {
    const uint64_t a = List("a");
    FuseLookupTarget target;
    target.parentIno = 1;
    target.name = "a";
    target.parent = table_.Root();
    target.existing = table_.Find(a);
    table_.SetEvictableBound(0);
    List("z");
    ASSERT_TRUE(target.existing.expired());
    const FuseInoNode node = table_.AddToCache(target, 0, 0, false, FuseInoTable::Registration::kLookup, "");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(*node->lookupCount, 1);
    EXPECT_EQ(node->Name(), "a");
    EXPECT_EQ(table_.Root()->children.at("a"), node->ino);
    EXPECT_EQ(table_.Find(node->ino), node);
    EXPECT_EQ(table_.CountEvictable(), 0u);
}

// ---- Through the kernel: a real mount of the volume, listed with ls.

// Why no volume can be mounted here; empty when one can (root mounts
// directly, and a probe mount without a server shows it may).
std::string MountUnusable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
    std::string reason;
    if (::geteuid() != 0) {
        reason = "not root: the in-process mount needs the mount call itself";
    } else {
        testsupport::TempDir dir("qfusedirprobe");
        const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("probe", dir.path().c_str(), "fuse.probe", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            reason = std::string("mounting is not permitted here: ") + std::strerror(errno);
        else
            ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    ::close(fd);
    return reason;
}

// Standard output of a fixed command line.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

class FuseDirMountedTest : public RunningCoreFixture<SyncFilesController> {
protected:
    void SetUp() override {
        if (const std::string reason = MountUnusable(); !reason.empty()) GTEST_SKIP() << reason;
        MessageThreadFixture::SetUp();
        StartCore();
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;
        for (const std::shared_ptr<FUSEVolume>& v : volumes_) {
            OnCore([&] { v->Shutdown(); });
            if (!testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; },
                                        std::chrono::seconds(60)))
                ::umount2(v->GetMountPath().c_str(), MNT_DETACH);
        }
        StopCore();
        volumes_.clear();
        FuseVolume::SetMaker({});
        MessageThreadFixture::TearDown();
    }
    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }
    // The storage folder mounted through the kernel, fill adding to its tree
    // first; the mount point, or empty when it did not mount.
    std::string Mount(const std::function<void(SyncFileEntryTree&)>& fill = {}) {
        const std::string store = storage_.path();
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            auto volume = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            volumes_.push_back(volume);
            return volume;
        });
        std::shared_ptr<TransferSettings> settings = NewSettings();
        auto ctx = std::make_shared<ShareContext>();
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(9, testsupport::CountingPeer(1)), settings);
        auto fc = std::make_shared<fusetest::SelectiveController>(settings, ctx);
        const std::string mountPoint = base_.path() + "/mnt";
        OnCore([&] {
            fc->SetPath(store);
            fc->CreateTrees();
            FileEntryExtra(&fc->GetTree()->Root()).Set(0, store.data(), store.size(), store.size() + 1);
            fc->UseDiskPool(diskIo_, diskIo_->CreateAnonymousPool(1, false));
            if (fill) fill(*fc->GetTree());
            fc->StartOnDemand(mountPoint, errors_);
        });
        controllers_.push_back(fc);
        if (volumes_.empty() ||
            !testsupport::WaitUntil([&] { return volumes_.back()->GetState() == FUSEVolume::MOUNTED; },
                                    std::chrono::seconds(60)))
            return "";
        return mountPoint;
    }

    bool started_ = false;
    testsupport::TempDir base_{"qfusedirmnt"};
    testsupport::TempDir storage_{"qfusedirmntstore"};
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    std::vector<std::shared_ptr<FUSEVolume>> volumes_;
};

// ls -f shows the directory in the volume's own order: ".", "..", the
// names only the tree knows, then the local names in byte order; ".sync"
// is hidden at the root only.
TEST_F(FuseDirMountedTest, LsShowsTheRootsOrderAndHidesSyncAtTheRootOnly) {
    const std::string store = storage_.path();
    ASSERT_EQ(::mkdir((store + "/.sync").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((store + "/sub").c_str(), 0755), 0);
    std::ofstream(store + "/sub/.sync") << "x";
    std::ofstream(store + "/b.txt") << "x";
    std::ofstream(store + "/B.txt") << "x";
    const std::string mountPoint = Mount([](SyncFileEntryTree& tree) {
        for (const char* name : {"zeta", "alpha"}) {
            void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
            auto* e = new (memory) SyncFileEntry(&tree.Root(), name, tree.GetAllocator());
            EXPECT_TRUE(tree.Root().AddChild(e));
            e->SetTypeRaw(FT_FILE);
            e->SetStateRaw(SyncFileEntry::kCreated);
            e->SetSizeRaw(1);
            e->SetTotalPiecesRaw(1);
        }
    });
    ASSERT_FALSE(mountPoint.empty());
    EXPECT_EQ(Shell("timeout 60 ls -a -f '" + mountPoint + "'"), ".\n..\nalpha\nzeta\nB.txt\nb.txt\nsub\n");
    EXPECT_EQ(Shell("timeout 60 ls -a -f '" + mountPoint + "/sub'"), ".\n..\n.sync\n");
}

// Through the kernel: a program that seeks a listing to an offset inside an
// entry reads on from the next entry, no name made of another's bytes and
// no error.
TEST_F(FuseDirMountedTest, ASeekInsideAnEntryReadsOnFromTheNextEntry) {
    std::vector<std::string> names = {".", ".."};
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%02d-%s", i, i % 2 == 0 ? "even" : "odd-and-longer");
        std::ofstream(storage_.path() + "/" + name) << "x";
        names.push_back(name);
    }
    const std::string mountPoint = Mount();
    ASSERT_FALSE(mountPoint.empty());
    const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    using Listed = std::vector<std::pair<std::string, int64_t>>;
    // Names with the offset after each, from the descriptor's position on.
    const auto readAll = [fd](Listed& out) {
        out.clear();
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            if (got < 0) return errno;
            if (got == 0) return 0;
            for (long at = 0; at < got;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
                out.emplace_back(d->d_name, d->d_off);
                at += d->d_reclen;
            }
        }
    };
    Listed all;
    ASSERT_EQ(readAll(all), 0);
    std::vector<std::string> listed;
    for (const auto& [name, off] : all) listed.push_back(name);
    ASSERT_EQ(listed, names);
    for (const size_t i : {size_t{1}, size_t{2}, size_t{17}, all.size() - 1}) {
        const int64_t start = all[i - 1].second;
        for (const int64_t inside : {start + 1, start + 8, start + 16}) {
            SCOPED_TRACE("entry " + std::to_string(i) + " at " + std::to_string(inside));
            ASSERT_EQ(::lseek(fd, inside, SEEK_SET), inside);
            Listed rest;
            EXPECT_EQ(readAll(rest), 0);
            EXPECT_EQ(rest, Listed(all.begin() + long(i) + 1, all.end()));
        }
    }
    ::close(fd);
}

}  // namespace fuse_dir_request_test
