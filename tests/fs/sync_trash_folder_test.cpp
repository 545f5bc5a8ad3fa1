// The trash folder on a real local folder: archiving under versioned names,
// the metadata attribute, deleting without archiving, and the scan that
// expires archived files and reconciles the index with the disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/FSProbes.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs-monitor/JobTestSupport.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "fs/util/osfile/PosixHandle.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"
#include "support/MapFSMeta.h"

namespace trash_folder_test {

// The fixture assigns this to CoreWallNow, so archive times, ages and the time inside temporary
// names can be compared exactly instead of within a margin.
constexpr int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;
// Tests both read records back under this literal name and plant their own under it, so it has to
// stay equal to the attribute name the trash folder uses.
const char* const kMetaAttr = "user.com.orvanti.QuorbelAgent.metadata";

// Twenty bytes is the length the fixture sets as fileHashLength. Different fill bytes give
// different keys, and a fill reads easily in hex: 0xAB becomes "AB" twenty times.
ByteVector TrashHash(uint8_t fill) { return ByteVector(std::vector<uint8_t>(20, fill).data(), 20); }

// A local bridge whose renames and listings the tests can watch or bend.
class WatchedBridge : public FSBridgeImpl {
public:
    WatchedBridge() : FSBridgeImpl("", FSBridgeParams()) {}
    // The target and the count are recorded before anything can fail, so refused attempts count
    // too: with refuseRenames = 1 a retried move ends with renames == 2. The hook runs after the
    // caller has chosen its target and before the real rename, which is the window the race tests
    // need.
    bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const override {
        renamedTo = to;
        ++renames;
        if (beforeRename) beforeRename(to);
        if (refuseRenames > 0) {
            --refuseRenames;
            // EPERM is what Linux reports when a file with the immutable flag is renamed. The disk
            // is left untouched, so the caller sees a plain refusal.
            error->system_error = EPERM;
            return false;
        }
        return FSBridgeImpl::Rename(from, to, error);
    }
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override {
        // Called before the listing opens, so a hook can change the index or the disk while a scan
        // is already under way.
        if (onList) onList(path);
        // A folder that vanished before its listing opened.
        if (vanish.count(path) != 0) return FSBridgeImpl::OpenDirectoryEnum(path + ".vanished");
        return FSBridgeImpl::OpenDirectoryEnum(path);
    }
    // The hook fires before the lookup, so a test can remove a folder at the moment its path is
    // asked about.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        if (onInfo) onInfo(path);
        return FSBridgeImpl::GetFileInfo(path, flags);
    }
    // Mutable because the overrides that update these are const, as the bridge interface requires.
    mutable std::string renamedTo;
    mutable int renames = 0;
    // Renames that fail as for a file with the immutable flag.
    mutable int refuseRenames = 0;
    // Matched against the exact path given to the listing. The folder itself stays on disk; only
    // its listing is redirected to a name that does not exist, so the error is a real one from the
    // file system.
    std::set<std::string> vanish;
    std::function<void(const std::string&)> onList;
    std::function<void(const std::string&)> beforeRename;
    std::function<void(const std::string&)> onInfo;
};

// An object record kept in memory, one per path of the object store below.
class TrashObjectMeta : public testsupport::MapFSMeta {
public:
    // The tests compare the whole string, so the keys are sorted first and insertion order cannot
    // matter: setting qvmrev and then etag still prints "etag=e1;qvmrev=1;".
    std::string Format() const override {
        std::map<std::string, std::string> sorted(map_.begin(), map_.end());
        std::string out;
        for (const auto& [k, v] : sorted) out += k + "=" + v + ";";
        return out;
    }
};

// An object store on a local folder: no folders of its own, no renames, no
// settable times; every object carries a metadata record.
class ObjectStoreOnDisk : public FSBridgeImpl {
public:
    ObjectStoreOnDisk() : FSBridgeImpl("", FSBridgeParams()) {}
    bool SupportsFolders() const override { return false; }
    bool SupportsRename() const override { return false; }
    bool SupportsFSMeta() const override { return true; }
    bool SupportsFileAttributes() const override { return false; }
    FSMeta CreateFSMeta() const override { return FSMeta(std::make_shared<TrashObjectMeta>()); }

    // Looks up the record for a path and makes an empty one on first use, so callers get a usable
    // record even for a path never written. The reference stays valid after the lock is released
    // because std::map does not move its entries when others are added.
    FSMeta& MetaOf(const std::string& path) const {
        std::lock_guard hold(lock_);
        FSMeta& meta = metas_[path];
        if (!meta.HasImpl()) meta = CreateFSMeta();
        return meta;
    }
    // Joins the real file's details from disk with the record held in memory. The two are tied
    // only by the path string, so a test must set a record under exactly the path the code will
    // ask for.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        return SyncFileInfo(std::make_shared<Lookup>(path, flags, MetaOf(path)));
    }
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        // Folder handles keep the plain local behaviour; only files need the object handle that
        // stores a record with the copy.
        if (type != FT_FILE) return FSBridgeImpl::OpenHandle(path, type);
        return std::make_shared<Object>(path, this);
    }

private:
    class Lookup : public FileInfoImpl {
    public:
        Lookup(const std::string& path, uint32_t flags, FSMeta meta) : FileInfoImpl(path, flags), meta_(std::move(meta)) {}
        const FSMeta& GetFSMeta() const override { return meta_; }

    private:
        FSMeta meta_;
    };
    class Object : public FileHandle {
    public:
        Object(const std::string& path, const ObjectStoreOnDisk* store) : FileHandle(path), store_(store) {}
        bool CopyFromWithMeta(const std::string& source, FileType type, const FSMeta& meta) override {
            // The bytes go first and the record is stored only once they have arrived, so a failed
            // copy leaves the destination's record as it was.
            if (!CopyFrom(source, type)) return false;
            store_->MetaOf(GetPath()) = meta;
            return true;
        }

    private:
        const ObjectStoreOnDisk* store_;
    };

    mutable std::mutex lock_;
    mutable std::map<std::string, FSMeta> metas_;
};

// Gives the trash folder its root through a controller instead of a plain string. The difference
// shows in the metadata: the tests expect a hash key to be written as qvmhash with a controller
// and to be left out without one.
struct FakeTrashController : SyncTrashFolder::Controller {
    explicit FakeTrashController(std::string p) : root(std::move(p)) {}
    const std::string& GetRootPath() const override { return root; }
    std::string root;
};

// Support depends on the file system that holds the temporary folder, so it is tried on a real
// file rather than assumed. A probe file that cannot be written counts as no support.
bool UserXattrsWork(const std::string& folder) {
    const std::string probe = folder + "/.xattr-probe";
    if (!testsupport::WriteFile(probe, "x")) return false;
    const bool ok = ::lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return ok;
}

void SetMtime(const std::string& path, int64_t mtime) {
    // Access and modification time are both set, to whole seconds. With AT_SYMLINK_NOFOLLOW a link
    // gets the time itself and not its target, which the test of an expired link relies on.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The attribute's value as the stock getfattr prints it; empty without it.
std::string GetfattrValue(const std::string& path, const char* name) {
    // An empty result can also mean that the tool is not installed, so callers check for it before
    // comparing.
    if (::access("/usr/bin/getfattr", X_OK) != 0) return std::string();
    // The options make the tool print the raw bytes alone, with no file header or quoting, so the
    // output can be compared byte for byte with what the attribute call returns. Error text is
    // dropped.
    const std::string command =
        std::string("/usr/bin/getfattr --absolute-names --only-values -n ") + name + " '" + path + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

BencodedDict DecodeDict(const std::string& bytes) {
    BencEntity e;
    // Bytes that do not decode, or decode to something other than a dictionary, give an empty one.
    // Lookups then return their defaults, for instance -1 from GetInt64("qvmrev", -1), and the
    // test fails on a value instead of on a bad cast.
    if (!Bencoding::DecodeAll(bytes.data(), bytes.size(), e) || e.GetType() != BENC_DICT) return BencodedDict();
    return static_cast<BencodedDict&>(e);
}

// Sets up a share root with a ".sync" service folder inside a temporary directory, then a trash
// folder working on it through a watched bridge. Settings, bridge and probes must be in the
// context before Remake, because Init receives that context. Tests act through Put and Archive,
// then look at the disk and the index separately, since the two can disagree.
struct TrashFolderTest : ::testing::Test {
    TrashFolderTest() {
        ::mkdir(root.c_str(), 0755);
        ::mkdir(service.c_str(), 0755);
        // Set before any trash folder exists, so everything that object stamps or names uses the
        // fixed time.
        CoreWallNow = kNow;
        RegisterTransferSettings(*settings);
        ctx->settings = settings;
        ctx->bridge = bridge;
        ctx->fileHashLength = 20;
        streams = UserXattrsWork(root);
        BencodedDict state;
        // The measured support for extended attributes is handed to the probes as if it were saved
        // state, so the trash folder and the tests agree on whether metadata attributes can be
        // expected.
        state.InsertDict("fs_probes").InsertInt("alternate_data_streams", streams ? 1 : 0);
        ctx->probes = std::make_shared<FSProbesController>();
        ctx->probes->Load(settings, bridge, root, '/', state, "f", ByteVector());
        Remake(true);
    }
    // Replaces the trash folder by a new one with an empty index while the files on disk stay.
    // Tests use it to switch the controller or archiving, and to imitate a lost database. Record
    // pointers obtained from the previous object must not be used afterwards.
    void Remake(bool withController, bool enabled = true) {
        trash = withController ? std::make_unique<SyncTrashFolder>(&controller, enabled)
                               : std::make_unique<SyncTrashFolder>(root, enabled);
        trash->Init(service, settings, ctx);
    }
    std::string Put(const std::string& rel, const std::string& content = "data") {
        const std::string path = root + "/" + rel;
        // Makes the missing parents one level at a time. The search starts after the root's own
        // slash, so "x/y/z.txt" makes root/x and then root/x/y. A folder that already exists makes
        // mkdir fail harmlessly, and a parent that is really missing shows up when the write
        // fails.
        for (size_t at = path.find('/', root.size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            ::mkdir(path.substr(0, at).c_str(), 0755);
        EXPECT_TRUE(testsupport::WriteFile(path, content)) << path;
        return path;
    }
    // Archives the file; the archived path relative to the archive, or "".
    std::string Archive(const std::string& rel, const SyncTrashFolderKey& key, uint64_t size = 4) {
        std::string trashPath;
        // A refused move and a move that archived nothing both come back as "", so tests that must
        // tell them apart call MoveFileToTrash directly. The default size of 4 is the length of
        // Put's default content, "data".
        if (!trash->MoveFileToTrash(rel, key, size, trashPath, true)) return std::string();
        return trashPath.empty() ? std::string() : trash->GetTrashRelativePath(trashPath);
    }
    std::string ArchivePath(const std::string& rel) const { return service + "/Archive/" + rel; }

    // Declaration order matters here. Each path is built from the one before it, and the
    // controller copies root, so these must stay in this sequence. Destruction runs backwards: the
    // trash folder goes first, while the controller it points to still exists, and the temporary
    // directory goes last.
    testsupport::TempDir dir{"trash_folder_"};
    std::string root = dir / "f";
    std::string service = root + "/.sync";
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<WatchedBridge> bridge = std::make_shared<WatchedBridge>();
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    FakeTrashController controller{root};
    // Filled in by the constructor. Tests that need metadata attributes skip themselves, or skip
    // that check, when it is false.
    bool streams = false;
    std::unique_ptr<SyncTrashFolder> trash;
};

// ---- archiving ----

TEST_F(TrashFolderTest, InitMakesTheArchiveOnlyOffTheCoreLock) {
    EXPECT_EQ(trash->GetArchivePath(), service + "/Archive");
    EXPECT_TRUE(testsupport::Exists(service + "/Archive"));
    // The constructor's Remake has already made the archive, so it is removed to see whether a
    // second Init makes it again.
    ASSERT_EQ(::rmdir((service + "/Archive").c_str()), 0);
    {
        jobtest::HeldCoreThread core;
        // For this block the thread counts as holding the core lock, and Init must then leave the
        // folder unmade. The block has to end before the archiving below, which runs without the
        // lock.
        core.holdsCoreLock = true;
        Remake(true);
        EXPECT_FALSE(testsupport::Exists(service + "/Archive"));
    }
    // The first archiving thread makes it.
    Put("a.txt");
    EXPECT_EQ(Archive("a.txt", SyncTrashFolderKey(TrashHash(1))), "a.txt");
    EXPECT_TRUE(testsupport::Exists(ArchivePath("a.txt")));
}

TEST_F(TrashFolderTest, VersionedNames) {
    // The number goes before the last dot of the file name, as in "a.1.txt". Without a dot it is
    // appended, and dots in folder names do not count, so "2024.q3/data" gives "data.1". A leading
    // dot is treated like any other, hence ".1.profile", and a trailing dot stays at the end,
    // hence "notes.1.".
    const struct {
        const char* rel;
        std::vector<std::string> archived;  // one deletion each
    } cases[] = {
        {"docs/a.txt", {"docs/a.txt", "docs/a.1.txt", "docs/a.2.txt"}},
        {"docs/README", {"docs/README", "docs/README.1"}},
        {"2024.q3/data", {"2024.q3/data", "2024.q3/data.1"}},
        {"d/.profile", {"d/.profile", "d/.1.profile"}},
        {"notes.", {"notes.", "notes.1."}},
    };
    for (const auto& c : cases) {
        for (size_t n = 0; n < c.archived.size(); ++n) {
            // Each round writes different content, so a version that overwrote an earlier one
            // would be caught when the archive is read back.
            const std::string content = c.rel + std::to_string(n);
            const std::string source = Put(c.rel, content);
            const std::string got = Archive(c.rel, SyncTrashFolderKey(static_cast<uint64_t>(100 + n)));
            EXPECT_EQ(got, c.archived[n]) << c.rel << " #" << n;
            EXPECT_FALSE(testsupport::Exists(source)) << c.rel;
            EXPECT_EQ(testsupport::ReadFile(ArchivePath(got)), content) << got;
            // Records are looked up by their path inside the archive, not by the original path:
            // the third deletion of docs/a.txt is found under "docs/a.2.txt" with revision 2.
            const SyncTrashFolder::DeletedFile* record = trash->FindDeletedFile(got);
            ASSERT_NE(record, nullptr) << got;
            EXPECT_EQ(record->revision, static_cast<int32_t>(n)) << got;
            EXPECT_EQ(record->mtime, static_cast<uint32_t>(kNow));
        }
    }
}

TEST_F(TrashFolderTest, StrayFileTakesTheNextNumber) {
    ASSERT_EQ(::mkdir((service + "/Archive/docs").c_str(), 0755), 0);
    // The stray is on disk but has no record, so the choice of a name must look at the disk and
    // not only at the index.
    ASSERT_TRUE(testsupport::WriteFile(ArchivePath("docs/a.txt"), "stray"));
    Put("docs/a.txt");
    LineCapture capture;
    EXPECT_EQ(Archive("docs/a.txt", SyncTrashFolderKey(TrashHash(1))), "docs/a.1.txt");
    EXPECT_EQ(capture.Matching("Trash path must be unique, but it is already in use=" + ArchivePath("docs/a.txt")).size(),
              1u);
    // The revision follows the number in the chosen name, even though the index had no earlier
    // version of this file.
    EXPECT_EQ(trash->FindDeletedFile("docs/a.1.txt")->revision, 1);
    EXPECT_EQ(testsupport::ReadFile(ArchivePath("docs/a.txt")), "stray");
}

TEST_F(TrashFolderTest, NameTakenJustBeforeTheMoveGoesToTheNextNumber) {
    // Another archiving of the same path, or a user, puts a file at the
    // chosen name between the choice and the move: it is never replaced.
    Put("docs/a.txt", "mine");
    int renames = 0;
    bridge->beforeRename = [&](const std::string& to) {
        // Only the first attempt finds its target taken. The file appears after the name was
        // checked and before the real rename, so the move itself has to notice it. Without the
        // counter every further candidate would be taken as well.
        if (renames++ == 0) {
            ASSERT_TRUE(testsupport::WriteFile(to, "theirs"));
        }
    };
    LineCapture capture;
    EXPECT_EQ(Archive("docs/a.txt", SyncTrashFolderKey(TrashHash(1))), "docs/a.1.txt");
    EXPECT_EQ(testsupport::ReadFile(ArchivePath("docs/a.txt")), "theirs");
    EXPECT_EQ(testsupport::ReadFile(ArchivePath("docs/a.1.txt")), "mine");
    EXPECT_EQ(trash->FindDeletedFile("docs/a.1.txt")->revision, 1);
    // The index must not keep an entry for the name that was tried and lost; that file belongs to
    // someone else.
    EXPECT_EQ(trash->FindDeletedFile("docs/a.txt"), nullptr);
    EXPECT_EQ(capture.Matching("Trash path must be unique, but it is already in use=" + ArchivePath("docs/a.txt")).size(),
              1u);
    if (streams) {
        // The metadata has to carry the number that was finally used, not the 0 of the first
        // attempt. The default of -1 would show a missing field.
        EXPECT_EQ(DecodeDict(testsupport::Xattr(ArchivePath("docs/a.1.txt"), kMetaAttr)).GetInt64("qvmrev", -1), 1);
    }
}

TEST_F(TrashFolderTest, FileStandingWhereAFolderGoesIsArchivedAside) {
    // "x" is a file where the archive needs a folder for x/y/z.txt. It must be moved aside under
    // the next free name, "x.1", rather than deleted or allowed to block the archiving.
    ASSERT_TRUE(testsupport::WriteFile(ArchivePath("x"), "blocking"));
    Put("x/y/z.txt", "new");
    EXPECT_EQ(Archive("x/y/z.txt", SyncTrashFolderKey(TrashHash(2))), "x/y/z.txt");
    EXPECT_EQ(testsupport::ReadFile(ArchivePath("x.1")), "blocking");
    EXPECT_EQ(testsupport::ReadFile(ArchivePath("x/y/z.txt")), "new");
    EXPECT_EQ(trash->FindDeletedFile("x.1"), nullptr);  // no record for the blocking file
}

TEST_F(TrashFolderTest, LinkStandingWhereAFolderGoesIsNotFollowed) {
    testsupport::TempDir outside("trash_outside_");
    // A check that follows links would take this for a usable folder and put the archived file
    // outside the share. The link itself has to be moved aside and a real folder made in its
    // place.
    ASSERT_EQ(::symlink(outside.path().c_str(), ArchivePath("x").c_str()), 0);
    Put("x/z.txt", "new");
    EXPECT_EQ(Archive("x/z.txt", SyncTrashFolderKey(TrashHash(2))), "x/z.txt");
    EXPECT_TRUE(testsupport::ListDir(outside.path()).empty());
    // The link is examined with Lstat, so the assertion is about the link and not about the folder
    // it leads to.
    EXPECT_TRUE(S_ISLNK(testsupport::Lstat(ArchivePath("x.1")).st_mode));
    EXPECT_EQ(testsupport::ReadFile(ArchivePath("x/z.txt")), "new");
}

TEST_F(TrashFolderTest, MetadataAttribute) {
    if (!streams) GTEST_SKIP() << "user extended attributes are not supported here";
    const std::string content(70000, 'q');
    const uint64_t pieceSize = SyncTorrentCreator::GetPieceSize(*settings, content.size());
    // The expected piece count is computed with the same helpers and settings the share uses, so
    // the test does not fix a piece size of its own.
    const std::string pieces = std::to_string(GetPieceCount(content.size(), pieceSize));
    const struct {
        const char* name;
        bool controller;
        SyncTrashFolderKey key;
        // Null means the fields are checked one by one, because the hash entry holds the computed
        // piece count and cannot be written as a literal.
        const char* expected;  // the decoded dictionary, bencoded again
    } cases[] = {
        {"hash with a controller", true, SyncTrashFolderKey(TrashHash(0xAB)), nullptr},
        {"hash without a controller", false, SyncTrashFolderKey(TrashHash(0xAB)),
         "d11:qvmorigpath5:m.bin6:qvmrevi1ee"},
        {"otime", true, SyncTrashFolderKey(uint64_t{1234567}), "d11:qvmorigpath5:m.bin8:qvmotimei1234567e6:qvmrevi2ee"},
    };
    // The cases share one archive, which explains the revisions 0, 1 and 2: Remake empties the
    // index, but m.bin and m.1.bin are still on disk and push the next copy to m.2.bin.
    for (const auto& c : cases) {
        Remake(c.controller);
        Put("m.bin", content);
        const std::string got = Archive("m.bin", c.key, content.size());
        ASSERT_FALSE(got.empty()) << c.name;
        const std::string raw = testsupport::Xattr(ArchivePath(got), kMetaAttr);
        // Read back with the stock tool too (scripts/install-deps.sh installs it).
        if (::access("/usr/bin/getfattr", X_OK) == 0) {
            EXPECT_EQ(GetfattrValue(ArchivePath(got), kMetaAttr), raw) << c.name;
        }
        const BencodedDict meta = DecodeDict(raw);
        // The decoded dictionary is serialized again before the comparison, so the expected
        // strings describe its full content: an extra or missing key would change the text.
        ByteVector again;
        Bencoding::Serialize(again, meta);
        const std::string text(again.begin(), again.end());
        if (c.expected != nullptr) {
            EXPECT_EQ(text, c.expected) << c.name;
        } else {
            std::string hex;
            for (int i = 0; i < 20; ++i) hex += "AB";
            // The stored value is the hash in upper-case hex, a dash, and the piece count.
            EXPECT_EQ(meta.GetString("qvmhash"), hex + "-" + pieces);
            EXPECT_EQ(meta.GetString("qvmorigpath"), "m.bin");
            EXPECT_EQ(meta.GetInt64("qvmrev", -1), 0);
        }
    }
}

TEST_F(TrashFolderTest, EmptyKeyWritesNoMetadataAndSizeMinusOneNoRecord) {
    Put("a.txt");
    std::string trashPath;
    ASSERT_TRUE(trash->MoveFileToTrash("a.txt", SyncTrashFolderKey(), 4, trashPath, true));
    EXPECT_EQ(testsupport::Xattr(trashPath, kMetaAttr), "<none>");
    EXPECT_EQ(trash->FindDeletedFile("a.txt"), nullptr);
    Put("a.txt");
    // UINT64_MAX is minus one as an unsigned size. The file is archived all the same, without a
    // record. It lands on "a.1.txt" because the first copy holds "a.txt" on disk, although the
    // index knows neither.
    ASSERT_TRUE(trash->MoveFileToTrash("a.txt", SyncTrashFolderKey(TrashHash(1)), UINT64_MAX, trashPath, true));
    EXPECT_EQ(trashPath, ArchivePath("a.1.txt"));
    EXPECT_EQ(trash->FindDeletedFile("a.1.txt"), nullptr);
}

TEST_F(TrashFolderTest, ArchivedFileTimeIsTheMomentItCameIn) {
    const std::string source = Put("old.txt");
    // A file last changed this long ago would count as expired at once if it kept its time.
    // Stamping it on arrival makes the time to live run from the deletion and not from the last
    // edit.
    SetMtime(source, 1000);
    ASSERT_EQ(Archive("old.txt", SyncTrashFolderKey(TrashHash(1))), "old.txt");
    EXPECT_EQ(testsupport::Lstat(ArchivePath("old.txt")).st_mtime, kNow);
}

TEST_F(TrashFolderTest, ArchivingOff) {
    Remake(true, false);
    const std::string kept = Put("keep.txt");
    // Starts out non-empty to show that the call clears it when nothing is archived.
    std::string trashPath = "x";
    // The fifth argument decides what happens when archiving is off: false leaves the file where
    // it is and still reports success, true deletes it.
    EXPECT_TRUE(trash->MoveFileToTrash("keep.txt", SyncTrashFolderKey(TrashHash(1)), 4, trashPath, false));
    EXPECT_TRUE(trashPath.empty());
    EXPECT_TRUE(testsupport::Exists(kept));

    EXPECT_TRUE(trash->MoveFileToTrash("keep.txt", SyncTrashFolderKey(TrashHash(1)), 4, trashPath, true));
    EXPECT_FALSE(testsupport::Exists(kept));
    EXPECT_EQ(testsupport::ListDir(service + "/Archive"), std::set<std::string>());
    // Deleting goes through a temporary name in the service folder, so the listing also shows that
    // nothing was left there under that name.
    EXPECT_EQ(testsupport::ListDir(service), std::set<std::string>{"Archive"});  // the temporary name is gone too
}

// A replacement trades places with the file: the archive keeps the old
// version (linked in before the trade), the replacement's name is left with
// the old version, and a trade that cannot happen leaves both as they were.
TEST_F(TrashFolderTest, AReplacementTradesPlacesWithTheFileTheArchiveKeeps) {
    struct Row {
        const char* name;
        bool enabled;
        bool replacement;
        bool nameTaken;
        bool traded;
        const char* archived;
    };
    // In "nameTaken" the archive copy moves on to the next number. In "noReplacement" the source
    // of the trade does not exist, so the call must fail without leaving a copy behind. With
    // archiving off the trade still takes place, only no copy is kept.
    const Row rows[] = {{"kept", true, true, false, true, "a.txt"},
                        {"nameTaken", true, true, true, true, "a.1.txt"},
                        {"noReplacement", true, false, false, false, ""},
                        {"archivingOff", false, true, false, true, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one disk, so the archive is rebuilt and the partial file removed each
        // time. Otherwise a copy from the previous row would push the next one to a higher number.
        std::filesystem::remove_all(service + "/Archive");
        ::mkdir((service + "/Archive").c_str(), 0755);
        Remake(true, row.enabled);
        const std::string target = Put("a.txt", "old version");
        const std::string from = service + "/a.partial";
        ::unlink(from.c_str());
        if (row.replacement) {
            ASSERT_TRUE(testsupport::WriteFile(from, "new version"));
        }
        if (row.nameTaken) {
            ASSERT_TRUE(testsupport::WriteFile(ArchivePath("a.txt"), "someone else's"));
        }
        std::string trashPath;
        // The size is 11, the length of "old version". Passing the path of the replacement as the
        // last argument asks for a trade instead of a plain move.
        EXPECT_EQ(trash->MoveFileToTrash("a.txt", SyncTrashFolderKey(TrashHash(1)), 11, trashPath, false, from),
                  row.traded);
        EXPECT_EQ(testsupport::ReadFile(target), row.traded ? "new version" : "old version");
        // After a trade the partial name holds the old version. The only row without a trade has
        // no partial file, which gives "".
        EXPECT_EQ(testsupport::Exists(from) ? testsupport::ReadFile(from) : std::string(),
                  row.traded ? "old version" : "");
        EXPECT_EQ(trashPath.empty() ? std::string() : trash->GetTrashRelativePath(trashPath), row.archived);
        std::set<std::string> archive = testsupport::ListDir(service + "/Archive");
        // "a.txt" is taken out because it is the archived copy in one row and the other person's
        // file in another. What remains must be "a.1.txt" in the nameTaken row and nothing
        // elsewhere, so a leftover from the linking step would show.
        archive.erase("a.txt");
        EXPECT_EQ(archive, *row.archived != 0 && row.nameTaken ? std::set<std::string>{row.archived}
                                                                : std::set<std::string>());
        if (*row.archived != 0) {
            EXPECT_EQ(testsupport::ReadFile(ArchivePath(row.archived)), "old version");
            EXPECT_EQ(testsupport::Lstat(ArchivePath(row.archived)).st_mtime, kNow);
            EXPECT_NE(trash->FindDeletedFile(row.archived), nullptr);
        } else {
            // The erase above would have hidden an unwanted "a.txt", so the rows that archive
            // nothing check for it separately.
            EXPECT_FALSE(testsupport::Exists(ArchivePath("a.txt")));
        }
    }
}

TEST_F(TrashFolderTest, ArchiveThatCannotBeMadeLeavesTheFile) {
    // The service folder is a file: no archive can be made in it, not even by root.
    ASSERT_EQ(::rmdir((service + "/Archive").c_str()), 0);
    // The folder has to be empty before it can be replaced by a file of the same name, so Archive
    // is removed first. Permissions would not do here, as they do not stop root.
    ASSERT_EQ(::rmdir(service.c_str()), 0);
    ASSERT_TRUE(testsupport::WriteFile(service, "not a folder"));
    Remake(true);
    const std::string source = Put("a.txt", "precious");
    std::string trashPath;
    EXPECT_FALSE(trash->MoveFileToTrash("a.txt", SyncTrashFolderKey(TrashHash(1)), 8, trashPath, true));
    EXPECT_TRUE(trashPath.empty());
    EXPECT_EQ(testsupport::ReadFile(source), "precious");
}

TEST_F(TrashFolderTest, PathsThatLeaveTheFolderAreRefused) {
    testsupport::TempDir outside("trash_outside_");
    ASSERT_TRUE(testsupport::WriteFile(outside / "victim", "v"));
    // The root is a folder "f" inside one temporary directory and the victim lies in a sibling
    // directory. The first ".." leads out of "f", the second out of its parent, and the rest names
    // the sibling, so the path would reach a real file if it were simply appended to the root.
    const std::string up = "../../" + outside.path().substr(outside.path().rfind('/') + 1) + "/victim";
    for (const std::string& rel : {up, std::string("/etc/hostname"), std::string("a/./b"), std::string(""),
                                  std::string("a//b"), std::string("..")}) {
        // Both modes are tried because with archiving off the file would be deleted outright,
        // which goes through a different route than the move into the archive.
        for (bool enabled : {true, false}) {
            Remake(true, enabled);
            std::string trashPath;
            EXPECT_FALSE(trash->MoveFileToTrash(rel, SyncTrashFolderKey(TrashHash(1)), 1, trashPath, true)) << rel;
            int64_t time = 0;
            // PlaceInTrash reports a refusal as -1 in the second half of its result.
            EXPECT_EQ(trash->PlaceInTrash(rel, time, FSMeta(), BencodedDict(), true).second, -1) << rel;
        }
    }
    EXPECT_EQ(testsupport::ReadFile(outside / "victim"), "v");
}

// A link in the folder leading out of it: a file reached through it is
// neither archived nor deleted; a link that is itself the file goes as a link.
TEST_F(TrashFolderTest, LinkOnTheWayIsNeverFollowed) {
    testsupport::TempDir outside("trash_outside_");
    ASSERT_TRUE(testsupport::WriteFile(outside / "victim", "v"));
    // The relative path "out/victim" has no ".." in it and passes a check of its text alone. Only
    // a look at the folders on the way shows that "out" is a link.
    ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/out").c_str()), 0);
    for (bool enabled : {true, false}) {
        Remake(true, enabled);
        std::string trashPath;
        EXPECT_FALSE(trash->MoveFileToTrash("out/victim", SyncTrashFolderKey(TrashHash(1)), 1, trashPath, true))
            << enabled;
        int64_t time = 0;
        EXPECT_EQ(trash->PlaceInTrash("out/victim", time, FSMeta(), BencodedDict(), true).second, -1) << enabled;
        EXPECT_EQ(testsupport::ReadFile(outside / "victim"), "v") << enabled;
    }
    Remake(true);
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (root + "/file-link").c_str()), 0);
    const std::string archived = Archive("file-link", SyncTrashFolderKey(TrashHash(2)));
    ASSERT_FALSE(archived.empty());
    // The link is moved as it is: the archive gets a link, and the file it points to is neither
    // moved nor copied.
    EXPECT_TRUE(S_ISLNK(testsupport::Lstat(ArchivePath(archived)).st_mode));
    EXPECT_EQ(testsupport::ReadFile(outside / "victim"), "v");
    EXPECT_EQ(testsupport::ListDir(outside.path()), std::set<std::string>{"victim"});
}

// A local program swaps an archive folder for a link out of the folder after
// it was made for the file: the file still goes into the archive folder, never
// through the link.
TEST_F(TrashFolderTest, ArchiveFolderSwappedForALinkBeforeTheMoveNeverLeadsTheFileOutside) {
    testsupport::TempDir outside("trash_outside_");
    Put("a/b/x.txt", "x");
    bridge->beforeRename = [&](const std::string&) {
        bridge->beforeRename = nullptr;
        // The folder keeps its identity under the new name, so a handle opened on it earlier still
        // leads to it, while the old path now resolves through the link.
        ASSERT_EQ(::rename(ArchivePath("a/b").c_str(), ArchivePath("a/b.moved").c_str()), 0);
        ASSERT_EQ(::symlink(outside.path().c_str(), ArchivePath("a/b").c_str()), 0);
    };
    const std::string archived = Archive("a/b/x.txt", SyncTrashFolderKey(TrashHash(3)), 1);
    EXPECT_EQ(testsupport::ListDir(outside.path()), std::set<std::string>{});
    EXPECT_FALSE(archived.empty());
    // The file ends up in the renamed folder, which shows that the move went through the open
    // folder and did not resolve the path again.
    EXPECT_EQ(testsupport::ListDir(ArchivePath("a/b.moved")).size(), 1u);
    EXPECT_FALSE(testsupport::Exists(root + "/a/b/x.txt"));
}

TEST_F(TrashFolderTest, DeleteCutsTheTemporaryNameToTheLimit) {
    // With 250 characters the name is valid by itself, but it leaves too little room for what the
    // temporary name adds.
    const std::string name(250, 'n');
    const std::string source = Put(name);
    EXPECT_FALSE(trash->DeleteFile(source, FT_FILE).HasError());
    EXPECT_FALSE(testsupport::Exists(source));
    const std::string& tmp = bridge->renamedTo;
    ASSERT_EQ(tmp.rfind(service + "/", 0), 0u) << tmp;
    const std::string tmpName = tmp.substr(service.size() + 1);
    // 255 is the usual limit for one file name on Linux. The ".deleted.1700000000." part takes 20
    // characters and ".!sync" takes 6, so at most 229 of the 250 original characters can remain;
    // the name is cut and the additions are kept whole.
    EXPECT_EQ(tmpName.size(), 255u);
    const std::string suffix = ".deleted." + std::to_string(kNow) + ".";
    const size_t at = tmpName.find(suffix);
    ASSERT_NE(at, std::string::npos) << tmpName;
    EXPECT_EQ(tmpName.substr(0, at), name.substr(0, at));
    EXPECT_EQ(tmpName.substr(tmpName.size() - 6), ".!sync");
    EXPECT_FALSE(testsupport::Exists(tmp));

    LineCapture capture;
    const ErrorInfo missing = trash->DeleteFile(root + "/missing", FT_FILE);
    // The error of the failed rename is passed back, so a caller can tell a file that is already
    // gone from a real failure.
    EXPECT_TRUE(missing.IsNoSuchFile());
    EXPECT_EQ(capture.Matching("Can't move file \"" + root + "/missing\" to tmp path").size(), 1u);
}

TEST_F(TrashFolderTest, NoMediaStubAndExpiry) {
    ASSERT_TRUE(testsupport::WriteFile(service + "/Archive/.nomedia", "old"));
    trash->CreateNoMediaStub();
    // A stub that already has content is emptied, not kept.
    EXPECT_EQ(testsupport::ReadFile(service + "/Archive/.nomedia"), "");
    EXPECT_EQ(trash->GetArchiveFilePath("n"), service + "/Archive/n");

    // The two ages lie on either side of the default time to live: 31 days is past it, 29 is not.
    EXPECT_TRUE(trash->IsExpired(kNow - 31 * kDay));
    EXPECT_FALSE(trash->IsExpired(kNow - 29 * kDay));
    // Zero turns expiry off altogether, rather than making every file expire at once.
    settings->Set(tsid::sync_trash_ttl, 0);
    EXPECT_FALSE(trash->IsExpired(kNow - 3000 * kDay));
}

TEST_F(TrashFolderTest, ImmutableRefusalIsRetriedOnce) {
    Put("a.txt", "a");
    bridge->refuseRenames = 1;
    EXPECT_EQ(Archive("a.txt", SyncTrashFolderKey(TrashHash(1))), "a.txt");
    // One refused attempt and one that succeeded.
    EXPECT_EQ(bridge->renames, 2);

    Put("b.txt", "b");
    bridge->renames = 0;
    // Both attempts are refused this time, so the call must give up and leave the file in place,
    // with no record in the index.
    bridge->refuseRenames = 2;
    LineCapture capture;
    EXPECT_EQ(Archive("b.txt", SyncTrashFolderKey(TrashHash(2))), "");
    EXPECT_EQ(bridge->renames, 2);  // no third try, no copy
    EXPECT_EQ(testsupport::ReadFile(root + "/b.txt"), "b");
    EXPECT_EQ(capture.Matching("Failed to move file " + root + "/b.txt to trash. Error: " + std::to_string(EPERM)).size(),
              1u);
    EXPECT_EQ(trash->FindDeletedFile("b.txt"), nullptr);
}

TEST_F(TrashFolderTest, ParentTakenByAScanBeforeTheMoveIsMadeAgain) {
    // An archive scan removes the empty parent between its making and the move.
    Put("deep/er/a.txt", "a");
    int taken = 0;
    // The move names its target through the folder held open: the scan
    // removes that folder by its own path.
    bridge->beforeRename = [&](const std::string&) {
        // Each successful rmdir makes the rename that follows fail because its folder is gone.
        // This happens twice, so a single retry would not be enough; the third attempt finds the
        // folder in place.
        if (taken < 2 && ::rmdir(ArchivePath("deep/er").c_str()) == 0) ++taken;
    };
    EXPECT_EQ(Archive("deep/er/a.txt", SyncTrashFolderKey(TrashHash(1))), "deep/er/a.txt");
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(testsupport::ReadFile(service + "/Archive/deep/er/a.txt"), "a");
    EXPECT_NE(trash->FindDeletedFile("deep/er/a.txt"), nullptr);

    // A source that is really gone is not tried again.
    bridge->beforeRename = nullptr;
    // A missing source and a missing target folder both make rename report that there is no such
    // file. The count of 1 shows that the two are told apart: the folder is still there, so trying
    // again would be pointless.
    bridge->renames = 0;
    EXPECT_EQ(Archive("deep/er/missing.txt", SyncTrashFolderKey(TrashHash(2))), "");
    EXPECT_EQ(bridge->renames, 1);
}

// The scan takes a folder on the way while the archive makes the folders
// below it: they are made again and the file is archived.
TEST_F(TrashFolderTest, AFolderTakenByAScanWhileTheParentsAreMadeIsMadeAgain) {
    Put("deep/er/a.txt", "a");
    bool taken = false;
    bridge->onInfo = [&](const std::string& path) {
        // When the path of the inner folder is asked about, "deep" is still empty and can be
        // removed. The flag is set only if that worked, so the later check on it proves that the
        // race really took place.
        if (!taken && path == ArchivePath("deep/er")) taken = ::rmdir(ArchivePath("deep").c_str()) == 0;
    };
    EXPECT_EQ(Archive("deep/er/a.txt", SyncTrashFolderKey(TrashHash(1))), "deep/er/a.txt");
    bridge->onInfo = nullptr;
    EXPECT_TRUE(taken);
    EXPECT_EQ(testsupport::ReadFile(service + "/Archive/deep/er/a.txt"), "a");
    EXPECT_NE(trash->FindDeletedFile("deep/er/a.txt"), nullptr);
}

TEST_F(TrashFolderTest, AParentKnownReadyThatWasTakenOrReplacedIsMadeAgain) {
    // Files of one folder archived one after the other; between them the
    // archive's parent goes (a scan took it) or a file stands in its place.
    Put("dir/a.txt", "a");
    Put("dir/b.txt", "b");
    Put("dir/c.txt", "c");
    ASSERT_EQ(Archive("dir/a.txt", SyncTrashFolderKey(TrashHash(1))), "dir/a.txt");
    // The archived file is moved out so that its folder is empty and can be removed. The trash
    // folder is not told, so whatever it remembers about "dir" being ready is now out of date.
    ASSERT_EQ(::rename((service + "/Archive/dir/a.txt").c_str(), (service + "/Archive/a.moved").c_str()), 0);
    ASSERT_EQ(::rmdir((service + "/Archive/dir").c_str()), 0);
    EXPECT_EQ(Archive("dir/b.txt", SyncTrashFolderKey(TrashHash(2))), "dir/b.txt");
    EXPECT_EQ(testsupport::ReadFile(service + "/Archive/dir/b.txt"), "b");

    ASSERT_EQ(::rename((service + "/Archive/dir/b.txt").c_str(), (service + "/Archive/b.moved").c_str()), 0);
    ASSERT_EQ(::rmdir((service + "/Archive/dir").c_str()), 0);
    // Here the remembered folder has become a plain file, so checking only that something exists
    // under that name would not be enough.
    ASSERT_TRUE(testsupport::WriteFile(service + "/Archive/dir", "in the way"));
    EXPECT_EQ(Archive("dir/c.txt", SyncTrashFolderKey(TrashHash(3))), "dir/c.txt");
    EXPECT_EQ(testsupport::ReadFile(service + "/Archive/dir/c.txt"), "c");
}

struct TrashObjectStoreTest : TrashFolderTest {
    TrashObjectStoreTest() {
        // The base constructor has already built a trash folder on the watched bridge. The context
        // therefore gets the object store first and the trash folder is made again on it.
        ctx->bridge = store;
        Remake(true);
    }
    std::shared_ptr<ObjectStoreOnDisk> store = std::make_shared<ObjectStoreOnDisk>();
};

TEST_F(TrashObjectStoreTest, ArchivedCopyCarriesItsRecordAsObjectMetadata) {
    const std::string content(5000, 'o');
    const std::string source = Put("o.bin", content);
    const std::string pieces =
        std::to_string(GetPieceCount(content.size(), SyncTorrentCreator::GetPieceSize(*settings, content.size())));
    ASSERT_EQ(Archive("o.bin", SyncTrashFolderKey(TrashHash(0x11)), content.size()), "o.bin");
    EXPECT_FALSE(testsupport::Exists(source));
    EXPECT_EQ(testsupport::ReadFile(ArchivePath("o.bin")), content);
    std::string hex;
    for (int i = 0; i < 20; ++i) hex += "11";
    EXPECT_EQ(store->MetaOf(ArchivePath("o.bin")).ToString(),
              "qvmhash=" + hex + "-" + pieces + ";qvmorigpath=o.bin;qvmrev=0;");
    // The time kept is the copy's as the storage reports it.
    EXPECT_EQ(int64_t{trash->FindDeletedFile("o.bin")->mtime}, testsupport::Lstat(ArchivePath("o.bin")).st_mtime);
    // The store reports no support for file attributes, so the record travels only with the object
    // and nothing is written to the file.
    EXPECT_EQ(testsupport::Xattr(ArchivePath("o.bin"), kMetaAttr), "<none>");

    // Without a controller, an otime key extends the record the source has.
    Remake(false);
    Put("o.bin", "second");
    // Metadata the source already carries must survive: the archive's own fields are added to it,
    // and etag is still there in the result.
    store->MetaOf(root + "/o.bin")->Set("etag", "e1", true);
    ASSERT_EQ(Archive("o.bin", SyncTrashFolderKey(uint64_t{77})), "o.1.bin");
    EXPECT_EQ(store->MetaOf(ArchivePath("o.1.bin")).ToString(), "etag=e1;qvmorigpath=o.bin;qvmotime=77;qvmrev=1;");
}

TEST_F(TrashObjectStoreTest, ScanAdoptsObjectsFromTheirMetadata) {
    // The table covers both spellings of the keys, with and without dashes, and the records that
    // must be refused: no revision, an original path that climbs out with "..", and a hash of the
    // wrong length. An object without any trash fields is passed over without a log line.
    const struct {
        const char* name;
        std::map<std::string, std::string> meta;
        bool adopted;
        const char* line;  // the log line's ending, or null for none
    } cases[] = {
        {"plain.bin", {{"qvmotime", "31"}, {"qvmorigpath", "d/plain.bin"}, {"qvmrev", "2"}}, true, "qvmrev=2;"},
        {"older.bin", {{"qvm-hash", std::string(40, '2') + "-1"}, {"qvm-orig-path", "older.bin"}, {"qvm-rev", "0"}},
         true, "qvm-rev=0;"},
        {"none.bin", {{"etag", "x"}}, false, nullptr},
        {"norev.bin", {{"qvmotime", "31"}, {"qvmorigpath", "n.bin"}}, false, ", but coudn't parse it"},
        {"escape.bin", {{"qvmotime", "31"}, {"qvmorigpath", "../n.bin"}, {"qvmrev", "0"}}, false,
         ", but coudn't parse it"},
        {"badhash.bin", {{"qvmhash", "12-1"}, {"qvmorigpath", "b.bin"}, {"qvmrev", "0"}}, false,
         ", but coudn't parse hash"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(testsupport::WriteFile(ArchivePath(c.name), "x"));
        // The records are set straight in the store, as if an earlier run had left them; the index
        // knows nothing of these files before the scan.
        for (const auto& [k, v] : c.meta) store->MetaOf(ArchivePath(c.name))->Set(k, v, true);
    }
    LineCapture capture;
    std::vector<SyncTrashFolder::DroppedFile> dropped;
    ASSERT_TRUE(trash->Scan(dropped));
    for (const auto& c : cases) {
        EXPECT_EQ(trash->FindDeletedFile(c.name) != nullptr, c.adopted) << c.name;
        const auto lines = capture.Matching("Trash: found unknown file \"" + ArchivePath(c.name) + "\"");
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].substr(lines[0].size() - strlen(c.line)), c.line) << lines[0];
    }
    const SyncTrashFolder::DeletedFile* plain = trash->FindDeletedFile("plain.bin");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->revision, 2);
    EXPECT_EQ(plain->originalPath, "d/plain.bin");
    // The "qvmotime" value 31 has become the lookup key, so an adopted file can be found again
    // like one archived in this session.
    EXPECT_EQ(trash->FindArchivedCopy(SyncTrashFolderKey(uint64_t{31})).path, ArchivePath("plain.bin"));
    // Forty "2" digits decode to twenty bytes of 0x22. The "-1" after them is the piece count and
    // is not part of the key.
    EXPECT_NE(trash->FindArchivedCopy(SyncTrashFolderKey(ByteVector(std::vector<uint8_t>(20, 0x22).data(), 20))).record,
              nullptr);
}

// ---- scan ----

struct TrashScanTest : TrashFolderTest {
    // expectRan is the result expected from the scan itself: false stands for a scan that was
    // skipped or cut short, not for one that found nothing to drop.
    std::vector<SyncTrashFolder::DroppedFile> Scan(bool expectRan = true) {
        std::vector<SyncTrashFolder::DroppedFile> dropped;
        EXPECT_EQ(trash->Scan(dropped), expectRan);
        return dropped;
    }
    // An archived file of the given age, with a record unless the key is empty.
    void Aged(const std::string& rel, int64_t days, const SyncTrashFolderKey& key) {
        Put(rel, "1234");
        // The name must come back unchanged, so a test can use each path only once while its copy
        // is in the archive. The four bytes match Archive's default size.
        ASSERT_EQ(Archive(rel, key), rel);
        // This has to come after the archiving, which stamps the file with the current time. The
        // scan judges age by the time on disk, so the record need not be changed.
        SetMtime(ArchivePath(rel), kNow - days * kDay);
    }
    static std::set<std::string> Paths(const std::vector<SyncTrashFolder::DroppedFile>& dropped) {
        std::set<std::string> out;
        for (const auto& d : dropped) out.insert(d.trashPath);
        return out;
    }
};

TEST_F(TrashScanTest, ExpiresOldFilesAndEmptiedFolders) {
    Aged("old.txt", 31, SyncTrashFolderKey(TrashHash(1)));
    Aged("young.txt", 29, SyncTrashFolderKey(uint64_t{7}));
    Aged("deep/er/gone.txt", 40, SyncTrashFolderKey(TrashHash(2)));
    Aged("mixed/gone.txt", 40, SyncTrashFolderKey(TrashHash(3)));
    Aged("mixed/kept.txt", 1, SyncTrashFolderKey(TrashHash(4)));
    LineCapture capture;
    const auto dropped = Scan();
    // Ages of 31, 40 and 40 days are over the limit, while 29 and 1 are under it.
    EXPECT_EQ(Paths(dropped), (std::set<std::string>{"old.txt", "deep/er/gone.txt", "mixed/gone.txt"}));
    for (const auto& d : dropped) EXPECT_FALSE(d.key.empty()) << d.trashPath;
    // Removing gone.txt empties "er", and removing "er" empties "deep", so both disappear in the
    // same scan. "mixed" still holds a file and stays.
    EXPECT_EQ(testsupport::ListDir(service + "/Archive"), (std::set<std::string>{"young.txt", "mixed"}));
    EXPECT_EQ(testsupport::ListDir(service + "/Archive/mixed"), std::set<std::string>{"kept.txt"});
    const auto& s = trash->GetScanState();
    // Five files of four bytes are seen, 20 bytes in all. Three expire, which leaves two files and
    // 8 bytes.
    EXPECT_EQ(s.seenCount.load(), 5u);
    EXPECT_EQ(s.seenSize.load(), 20u);
    EXPECT_EQ(s.actualCount.load(), 2u);
    EXPECT_EQ(s.actualSize.load(), 8u);
    EXPECT_EQ(s.deletedFromDisk.load(), 3u);
    EXPECT_EQ(s.deletedFromCache.load(), 3u);
    EXPECT_EQ(trash->FindDeletedFile("old.txt"), nullptr);
    ASSERT_NE(trash->FindDeletedFile("young.txt"), nullptr);
    // After the scan the surviving record carries the unseen mark again, so the next scan starts
    // with every such record unproven until its file turns up.
    EXPECT_TRUE(trash->FindDeletedFile("young.txt")->flags & SyncTrashFolder::DeletedFile::kUnseen);
    uint32_t count;
    uint64_t size;
    trash->GetManaged(count, size);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(capture.Matching("Trash:Removing file " + ArchivePath("old.txt") + " from sync trash").size(), 1u);
    EXPECT_EQ(capture.Matching("Trash: removing folder " + ArchivePath("deep/er") + " from sync trash").size(), 1u);
    EXPECT_EQ(capture.Matching("Trash: removing folder " + ArchivePath("deep") + " from sync trash").size(), 1u);
    EXPECT_EQ(capture.Matching("Trash: scan for folder \"" + service +
                               "/Archive\" finished. Files: actual count = 2, actual size = 8. Deleted: from disk = "
                               "3, from cache = 3.")
                  .size(),
              1u);
    // The otime key of a dropped record is not passed on.
    Aged("ot.txt", 50, SyncTrashFolderKey(uint64_t{9}));
    const auto again = Scan();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].key.empty());
}

TEST_F(TrashScanTest, ReservedCopyIsLeftAlone) {
    Aged("r.txt", 60, SyncTrashFolderKey(TrashHash(5)));
    auto entry = std::make_unique<SyncFileEntry>();
    // The entry has the same hash as the archived file, so reserving through it finds that copy
    // although only the key links the two.
    entry->SetHash(*ctx, TrashHash(5), 4, 1);
    const SyncTrashFolder::ArchivedCopy copy = trash->ReserveArchivedCopy(*entry);
    ASSERT_NE(copy.record, nullptr);
    // At 60 days the file is well past the limit. The reservation alone protects both the file and
    // its record until it is released.
    EXPECT_TRUE(Scan().empty());
    EXPECT_TRUE(testsupport::Exists(ArchivePath("r.txt")));
    EXPECT_EQ(trash->FindDeletedFile("r.txt"), copy.record);
    trash->ReleaseArchivedCopy(copy);
    // Releasing does not remove anything itself; the next scan finds the copy expired and drops
    // it.
    EXPECT_EQ(Paths(Scan()), std::set<std::string>{"r.txt"});
}

TEST_F(TrashScanTest, ZeroTtlKeepsRecordsOfFilesStillThere) {
    settings->Set(tsid::sync_trash_ttl, 0);
    Aged("ancient.txt", 5000, SyncTrashFolderKey(TrashHash(1)));
    Aged("gone.txt", 1, SyncTrashFolderKey(TrashHash(2)));
    // The file is removed behind the index's back. With expiry off the scan must still drop
    // records whose file is missing.
    ASSERT_EQ(::unlink(ArchivePath("gone.txt").c_str()), 0);
    ASSERT_EQ(::mkdir((service + "/Archive/empty").c_str(), 0755), 0);
    EXPECT_EQ(Paths(Scan()), std::set<std::string>{"gone.txt"});
    EXPECT_NE(trash->FindDeletedFile("ancient.txt"), nullptr);
    EXPECT_TRUE(testsupport::Exists(ArchivePath("ancient.txt")));
    // Without a time to live even the empty folder is left alone, unlike in an expiring scan.
    EXPECT_EQ(testsupport::ListDir(service + "/Archive"), (std::set<std::string>{"ancient.txt", "empty"}));
    EXPECT_EQ(trash->GetScanState().actualCount.load(), 1u);
}

TEST_F(TrashScanTest, RecordAddedDuringTheScanIsKept) {
    Aged("a.txt", 1, SyncTrashFolderKey(TrashHash(1)));
    bridge->onList = [this](const std::string&) {
        // Adds a record with no file once the scan has begun. A scan that dropped every record it
        // had no file for would lose it, and the same would happen to a copy archived just after
        // its folder was listed.
        if (trash->FindDeletedFile("late.txt") == nullptr)
            trash->AddDeletedFile("late.txt", "late.txt", SyncTrashFolderKey(TrashHash(9)), kNow, 0, 3, 0);
    };
    EXPECT_TRUE(Scan().empty());
    bridge->onList = nullptr;
    ASSERT_NE(trash->FindDeletedFile("late.txt"), nullptr);
    // Ready for the next scan, which finds no file for it.
    EXPECT_EQ(Paths(Scan()), std::set<std::string>{"late.txt"});
}

// Archiving goes on while the scan runs: whatever the interleaving, every
// copy archived keeps its record.
TEST_F(TrashScanTest, ArchivingDuringAScanKeepsEveryRecord) {
    constexpr int kOld = 2500;  // more than two flushes of found files
    ASSERT_EQ(::mkdir((service + "/Archive/old").c_str(), 0755), 0);
    for (int i = 0; i < kOld; ++i) {
        const std::string rel = "old/f" + std::to_string(i);
        ASSERT_TRUE(testsupport::WriteFile(ArchivePath(rel), "x"));
        // Records are added directly to save 2500 real moves. Each has its own key and a file on
        // disk, so the scan has no reason to drop any.
        ASSERT_NE(trash->AddDeletedFile(rel, rel, SyncTrashFolderKey(uint64_t(1000 + i)), kNow, 0, 1, 0), nullptr);
    }
    constexpr int kLive = 40;
    // The live files are all written before the thread starts, so the thread does nothing but
    // archive while the scan runs.
    for (int i = 0; i < kLive; ++i) Put("live/g" + std::to_string(i));
    std::thread archiver([this] {
        for (int i = 0; i < kLive; ++i) {
            std::string trashPath;
            EXPECT_TRUE(trash->MoveFileToTrash("live/g" + std::to_string(i), SyncTrashFolderKey(TrashHash(uint8_t(i))), 4,
                                               trashPath, true));
        }
    });
    const auto dropped = Scan();
    // The thread has to finish before the index is examined, or records still being added would be
    // counted as missing.
    archiver.join();
    EXPECT_TRUE(dropped.empty());
    for (int i = 0; i < kLive; ++i) EXPECT_NE(trash->FindDeletedFile("live/g" + std::to_string(i)), nullptr) << i;
    uint32_t count;
    uint64_t size;
    trash->GetManaged(count, size);
    // 2500 old records and 40 live ones make 2540.
    EXPECT_EQ(count, uint32_t(kOld + kLive));
    // With nothing running alongside, a second scan confirms that each record has its file on
    // disk.
    EXPECT_TRUE(Scan().empty());
}

TEST_F(TrashScanTest, VanishedFolderDropsItsRecordsAsGoneFromDisk) {
    Aged("v/one.txt", 1, SyncTrashFolderKey(TrashHash(1)));
    Aged("v/sub/two.txt", 1, SyncTrashFolderKey(TrashHash(2)));
    Aged("keep.txt", 1, SyncTrashFolderKey(TrashHash(3)));
    // The files stay where they are and only the listing of "v" fails. The records below it,
    // including those in "v/sub", are dropped and counted as gone from disk.
    bridge->vanish.insert(ArchivePath("v"));
    LineCapture capture;
    EXPECT_EQ(Paths(Scan()), (std::set<std::string>{"v/one.txt", "v/sub/two.txt"}));
    EXPECT_EQ(trash->GetScanState().deletedFromDisk.load(), 2u);
    EXPECT_EQ(capture.Matching("Trash: walk dir failed for folder \"" + ArchivePath("v") + "\" failed").size(), 1u);
    EXPECT_NE(trash->FindDeletedFile("keep.txt"), nullptr);
}

TEST_F(TrashScanTest, LinkToAnOutsideFolderIsNotFollowed) {
    testsupport::TempDir outside("trash_outside_");
    ASSERT_TRUE(testsupport::WriteFile(outside / "precious", "p"));
    // The target, its folder and the link are all far past the limit, so a scan that went through
    // the link would delete the file outside.
    SetMtime(outside / "precious", kNow - 400 * kDay);
    SetMtime(outside.path(), kNow - 400 * kDay);
    ASSERT_EQ(::symlink(outside.path().c_str(), ArchivePath("link").c_str()), 0);
    SetMtime(ArchivePath("link"), kNow - 400 * kDay);
    Scan();
    EXPECT_EQ(testsupport::ReadFile(outside / "precious"), "p");
    EXPECT_FALSE(testsupport::Exists(ArchivePath("link")));  // expired as a link
    // The link counts as a single entry and nothing behind it is counted.
    EXPECT_EQ(trash->GetScanState().seenCount.load(), 1u);
}

TEST_F(TrashScanTest, AdoptionAfterALostDatabase) {
    if (!streams) GTEST_SKIP() << "user extended attributes are not supported here";
    Aged("h.txt", 1, SyncTrashFolderKey(TrashHash(0x3C)));
    Aged("docs/o.txt", 1, SyncTrashFolderKey(uint64_t{4242}));
    Put("docs/o.txt");
    // Two versions of one original path, so adoption must restore the revision and the original
    // path from the metadata and not guess them from the archive name.
    ASSERT_EQ(Archive("docs/o.txt", SyncTrashFolderKey(uint64_t{4243})), "docs/o.1.txt");
    // Found by hand, with records a restore must not trust or cannot read.
    const struct {
        const char* name;
        const char* meta;
    } strays[] = {
        {"up.txt", "d11:qvmorigpath4:../x8:qvmotimei5e6:qvmrevi0ee"},
        {"norev.txt", "d11:qvmorigpath5:x.txt8:qvmotimei5ee"},
        {"badhash.txt", "d7:qvmhash4:ZZ-111:qvmorigpath5:x.txt6:qvmrevi0ee"},
    };
    for (const auto& s : strays) {
        ASSERT_TRUE(testsupport::WriteFile(ArchivePath(s.name), "s"));
        ASSERT_EQ(::lsetxattr(ArchivePath(s.name).c_str(), kMetaAttr, s.meta, strlen(s.meta), 0), 0);
    }

    // The constructor's arguments stay the same; only the index is lost, and the files with their
    // attributes are all that is left to rebuild it from.
    Remake(true);  // a fresh index, as after losing the database
    LineCapture capture;
    EXPECT_TRUE(Scan().empty());
    const SyncTrashFolder::ArchivedCopy byHash = trash->FindArchivedCopy(SyncTrashFolderKey(TrashHash(0x3C)));
    EXPECT_EQ(byHash.path, ArchivePath("h.txt"));
    const SyncTrashFolder::DeletedFile* second = trash->FindDeletedFile("docs/o.1.txt");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->revision, 1);
    EXPECT_EQ(second->originalPath, "docs/o.txt");
    EXPECT_EQ(trash->FindArchivedCopy(SyncTrashFolderKey(uint64_t{4242})).path, ArchivePath("docs/o.txt"));
    for (const char* refused : {"up.txt", "norev.txt", "badhash.txt"}) {
        // A file whose metadata is refused gets no record but is not deleted either.
        EXPECT_EQ(trash->FindDeletedFile(refused), nullptr) << refused;
        EXPECT_TRUE(testsupport::Exists(ArchivePath(refused))) << refused;
    }
    EXPECT_EQ(capture.Matching("Trash: found unknown file \"" + ArchivePath("up.txt") + "\" with qvm meta " +
                               "{\"qvmorigpath\":\"../x\",\"qvmotime\":5,\"qvmrev\":0}, but coudn't parse it")
                  .size(),
              1u);
    EXPECT_EQ(capture.Matching("Trash: found unknown file \"" + ArchivePath("norev.txt") + "\"").size(), 1u);
    EXPECT_EQ(capture.Matching("Trash: found unknown file \"" + ArchivePath("badhash.txt") + "\"").back().find(
                  "coudn't parse hash") != std::string::npos,
              true);
    // Three adopted files and three refused ones: the count covers what is on disk, not what has a
    // record.
    EXPECT_EQ(trash->GetScanState().actualCount.load(), 6u);

    // Later scans count such files but read no streams.
    ASSERT_TRUE(testsupport::WriteFile(ArchivePath("later.txt"), "l"));
    // This record is well formed and would have been adopted by the first scan. It shows that the
    // later scan ignores the attribute, not that the record was refused.
    const char* meta = "d11:qvmorigpath5:l.txt8:qvmotimei5e6:qvmrevi0ee";
    ASSERT_EQ(::lsetxattr(ArchivePath("later.txt").c_str(), kMetaAttr, meta, strlen(meta), 0), 0);
    Scan();
    EXPECT_EQ(trash->FindDeletedFile("later.txt"), nullptr);
    EXPECT_EQ(trash->GetScanState().actualCount.load(), 7u);
}

TEST_F(TrashScanTest, StreamsFolderKeepsNamedFiles) {
    const std::string streamsFolder = service + "/Streams";
    ASSERT_EQ(::mkdir(streamsFolder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((streamsFolder + "/s").c_str(), 0755), 0);
    for (const char* n : {"s/keep", "s/drop"}) {
        ASSERT_TRUE(testsupport::WriteFile(streamsFolder + "/" + n, "x"));
        SetMtime(streamsFolder + "/" + n, kNow - 90 * kDay);
    }
    // Names are matched without their folder: "keep" protects s/keep although it is 90 days old.
    // The result is false while something is left in the folder.
    EXPECT_FALSE(trash->WalkFolder(streamsFolder, {"keep"}));
    EXPECT_EQ(testsupport::ListDir(streamsFolder + "/s"), std::set<std::string>{"keep"});
    // With no names to keep, the remaining old file goes too, and the now empty folder gives true.
    EXPECT_TRUE(trash->WalkFolder(streamsFolder + "/s", {}));
}

TEST_F(TrashScanTest, SkippedScans) {
    LineCapture capture;
    Remake(true, false);
    Scan(false);
    EXPECT_EQ(capture.Matching("Trash: scan for folder \"" + service + "/Archive\" skipped, trash is disabled").size(),
              1u);
    // Archiving is still off here, yet the reason given changes to the missing folder, so that
    // check comes before the one for a disabled trash.
    ASSERT_EQ(::rmdir((service + "/Archive").c_str()), 0);
    Scan(false);
    EXPECT_EQ(capture.Matching("Trash: scan for folder \"" + service + "/Archive\" skipped, trash is missing").size(),
              1u);
}

TEST_F(TrashScanTest, ShutdownCutsTheScanShort) {
    Aged("a.txt", 1, SyncTrashFolderKey(TrashHash(1)));
    // Set before the scan starts, so the walk stops without having seen the archive.
    trash->SetShuttingDown(true);
    LineCapture capture;
    Scan(false);
    EXPECT_EQ(capture.Matching("Trash: scan for folder \"" + service + "/Archive\" aborted due to shutdown").size(), 1u);
    // An unfinished walk cannot tell which files are missing, so it must not drop any records.
    EXPECT_NE(trash->FindDeletedFile("a.txt"), nullptr);
}

}  // namespace trash_folder_test
