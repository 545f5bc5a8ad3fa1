/*
 * Tests how an entry takes over what the storage says about a file and how it writes times,
 * permissions and ACLs back. DiskFolder ties a scratch folder to a tree and to a context with a
 * bridge, an error table and an ACL table. Tests change files with system calls, pass a new Lookup
 * to the entry, and compare the entry with lstat. A failure comes back as an ErrorStatus whose
 * detail is an id in the context's error table. Object stores are played by MetaLookup and
 * FixedMeta, which need no disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/ErrorInfo.h"
#include "fs/ErrorStorage.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/util/Handle.h"
#include "fs/tree/TreeFixture.h"
#include "LineCapture.h"
#include "OrdinaryUser.h"
#include "support/TestFiles.h"
#include "TestShareContext.h"

namespace entry_disk_test {

using F = SyncFileEntry;
using testsupport::AsOrdinaryUser;
using testsupport::TempDir;

// Numbers of the extra fields that hold the recorded disk times. Looking for the field itself
// tells a time reset to -1 from one that was never stored, which the getter alone cannot do.
constexpr uint32_t kDiskMTimeField = 26;
constexpr uint32_t kDiskCTimeField = 27;
constexpr int64_t kSomeTime = 1500000000;

// A tree rooted at a scratch folder, over the local bridge, with error and
// ACL tables.
struct DiskFolder {
    // The order of these members matters: the tree is built from the folder's path, and ctx refers
    // into the tree. Destruction runs the other way, so the folder outlasts the tree rooted in it.
    TempDir dir{"entry_disk_"};
    tree_fixture::Tree tree{dir.path()};
    ShareContext& ctx = *tree.ctx;

    DiskFolder() {
        ctx.bridge = CreateFSBridgeForType(StorageType::Posix);
        ctx.errors = std::make_shared<ErrorStorage>("test");
        ctx.acls = std::make_shared<FSAclStorage>();
    }
    F* Entry(const std::string& name, FileType type) { return tree.Add(&tree.root(), name, type); }
    // Makes a new lookup on each call. Tests call it again after changing a file instead of
    // keeping an earlier one.
    SyncFileInfo Lookup(const std::string& name) const { return SyncFileInfo(dir / name, 0u); }
};

// Leaves the access time alone and sets the time of a link itself, not of its target. A failing
// ASSERT in here returns only from this helper, while the test goes on and is marked as failed.
void SetFileMTime(const std::string& path, int64_t seconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(EntryDisk, UpdateFromFileInfoReadsTheFile) {
    DiskFolder f;
    ASSERT_FALSE(f.dir.path().empty());
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "run.sh", "#!", 0755));
    // The umask can take bits away from the mode a file is created with, so the exact mode is set
    // once more.
    ASSERT_EQ(::chmod((f.dir / "run.sh").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "plain.txt", "x", 0644));
    ASSERT_EQ(::mkdir((f.dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("plain.txt", (f.dir / "ln").c_str()), 0);
    SetFileMTime(f.dir / "plain.txt", kSomeTime);
    // File ids are recorded only if the context tracks them. The edge cases below leave this off
    // and expect an invalid id.
    f.ctx.tracksFileIds = true;

    // The link is expected at 0644 although nothing here gives it that mode: the entry does not
    // take a link's mode from the disk.
    const struct {
        const char* name;
        FileType type;
        uint32_t perm;
        const char* link;
    } cases[] = {
        {"run.sh", FT_FILE, 0755, ""},
        {"plain.txt", FT_FILE, 0644, ""},
        {"sub", FT_DIRECTORY, 0700, ""},
        {"ln", FT_SYMLINK, 0644, "plain.txt"},
    };
    for (const auto& c : cases) {
        F* e = f.Entry(c.name, c.type);
        const SyncFileInfo info = f.Lookup(c.name);
        EXPECT_EQ(e->UpdateFromFileInfo(info, f.ctx, false), F::ErrorStatus()) << c.name;
        EXPECT_EQ(e->GetPerm(), c.perm) << c.name;
        EXPECT_EQ(e->GetLink(), c.link) << c.name;
        EXPECT_EQ(e->GetWriteTimes(), 2u) << c.name;
        EXPECT_EQ(e->GetMTime(), static_cast<int64_t>(info.GetModificationTime())) << c.name;
        EXPECT_TRUE(e->IsModified()) << c.name;
        EXPECT_EQ(e->HasFlag(F::explicitFolder), c.type == FT_DIRECTORY) << c.name;
        const struct stat st = testsupport::Lstat(f.dir / c.name);
        // The id is the pair of device and inode as lstat reports it, so for the link it is the
        // link's own and not that of plain.txt.
        EXPECT_EQ(e->GetFileID(), (FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}))
            << c.name;
    }
    EXPECT_EQ(f.tree.tree->FindByPath("plain.txt")->GetMTime(), kSomeTime);
}

TEST(EntryDisk, UpdateFromFileInfoEdges) {
    DiskFolder f;
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "a", "x"));

    // A stream is left alone.
    F* stream = f.Entry("s", FT_STREAM);
    // The mark is cleared first, so finding it still clear afterwards shows that the update did
    // not touch the stream.
    stream->SetFlag(F::modified, false);
    EXPECT_EQ(stream->UpdateFromFileInfo(f.Lookup("a"), f.ctx, false), F::ErrorStatus());
    EXPECT_FALSE(stream->IsModified());
    EXPECT_EQ(stream->GetPerm(), 0u);

    // Recorded disk times are reset; no file id without tracking.
    F* e = f.Entry("a", FT_FILE);
    // 5 and 6 are arbitrary values that cannot be mistaken for a reset. After the update both read
    // -1, while the field itself stays in the record.
    e->SetRMTime(5);
    e->SetRCTime(6);
    ASSERT_EQ(e->UpdateFromFileInfo(f.Lookup("a"), f.ctx, false), F::ErrorStatus());
    EXPECT_TRUE(FileEntryExtra(e).Has(kDiskMTimeField));
    EXPECT_EQ(e->GetRMTime(), -1);
    EXPECT_EQ(e->GetRCTime(), -1);
    EXPECT_FALSE(e->GetFileID().IsValid());

    // A link whose target is gone from the lookup loses its field.
    F* link = f.Entry("l", FT_SYMLINK);
    // The entry is a link, but the lookup is of the ordinary file "a", which has no target. The
    // field has to be removed, not merely emptied.
    link->SetLink("old-target");
    ASSERT_EQ(link->UpdateFromFileInfo(f.Lookup("a"), f.ctx, false), F::ErrorStatus());
    EXPECT_EQ(link->GetLink(), "");
    EXPECT_FALSE(FileEntryExtra(link).Has(4));
}

TEST(EntryDisk, ApplyTimesSetsTheModificationTime) {
    DiskFolder f;
    const std::string path = f.dir / "a";
    ASSERT_TRUE(testsupport::WriteFile(path, "x"));
    F* e = f.Entry("a", FT_FILE);
    e->SetRMTime(7);
    e->SetRCTime(8);
    std::shared_ptr<SyncHandle> holder;
    // The holder starts empty, so the call has to open the file by its path.
    EXPECT_EQ(e->ApplyTimes(holder, path, kSomeTime, kSomeTime - 100, f.ctx), F::ErrorStatus());
    ASSERT_NE(holder, nullptr);  // opened and kept for the caller
    EXPECT_EQ(testsupport::Lstat(path).st_mtime, kSomeTime);
    // The disk times recorded are reset, the fields kept.
    EXPECT_EQ(e->GetRMTime(), -1);
    EXPECT_EQ(e->GetRCTime(), -1);
    EXPECT_TRUE(FileEntryExtra(e).Has(kDiskMTimeField));
    EXPECT_TRUE(FileEntryExtra(e).Has(kDiskCTimeField));

    // A handle already in the holder is used: here one on another file.
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "b", "y"));
    // The path still names "a" while the handle is open on "b". The new time ends up on "b" and
    // "a" keeps its old one, so an open handle takes precedence over the path.
    holder = f.ctx.bridge->OpenHandle(f.dir / "b", FT_FILE);
    EXPECT_EQ(e->ApplyTimes(holder, path, kSomeTime + 50, -1, f.ctx), F::ErrorStatus());
    EXPECT_EQ(testsupport::Lstat(f.dir / "b").st_mtime, kSomeTime + 50);
    EXPECT_EQ(testsupport::Lstat(path).st_mtime, kSomeTime);
}

// The failed status carries the error's id in the folder's error table.
void ExpectTimesFailure(const F::ErrorStatus& status, int32_t code, int err, const ShareContext& ctx) {
    EXPECT_EQ(status.code, code);
    // Checked before the cast below: a detail of -1 means that no error was stored, and as an
    // unsigned id it would become a huge number.
    ASSERT_GE(status.detail, 0);
    const std::shared_ptr<const ErrorInfo> stored = ctx.errors->Get(static_cast<uint32_t>(status.detail));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->system_error, err);
}

TEST(EntryDisk, ApplyTimesFailures) {
    {
        LineCapture lines;
        DiskFolder f;
        F* e = f.Entry("gone", FT_FILE);
        std::shared_ptr<SyncHandle> holder;
        // ENOENT has no code of its own here and gives the general 5. The missing file is logged
        // once, and the comparison stops before the path because the scratch folder's name varies.
        ExpectTimesFailure(e->ApplyTimes(holder, f.dir / "gone", kSomeTime, -1, f.ctx), 5, ENOENT, f.ctx);
        EXPECT_EQ(lines.Matching("FC[").size(), 1u);
        EXPECT_FALSE(lines.Matching("FC[]: SyncFileEntry: Failed to write attributes for file ").empty());
    }
    // Permission denied maps to its own code.
    AsOrdinaryUser([] {
        DiskFolder f;
        ASSERT_FALSE(f.dir.path().empty());
        const std::string closed = f.dir / "closed";
        ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
        ASSERT_TRUE(testsupport::WriteFile(closed + "/a", "x"));
        // Without any bits on the folder, an ordinary user cannot reach the file inside, so the
        // error is EACCES and not ENOENT. The mode is put back at the end so that the scratch
        // folder can be removed.
        ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
        F* e = f.Entry("a", FT_FILE);
        std::shared_ptr<SyncHandle> holder;
        ExpectTimesFailure(e->ApplyTimes(holder, closed + "/a", kSomeTime, -1, f.ctx), 2, EACCES, f.ctx);
        ::chmod(closed.c_str(), 0700);
    });
}

// As an ordinary user, whom a folder's mode does stop: the bits go to disk
// as they are, except that a folder keeps its owner's rwx, so that what lies
// inside can still be written; a folder entry without bits gets 0755.
TEST(EntryDisk, PermissionBitsGoToDiskAndAreReadBack) {
    AsOrdinaryUser([] {
        DiskFolder f;
        ASSERT_FALSE(f.dir.path().empty());
        const struct {
            const char* name;
            FileType type;
            uint32_t perm;
            // Worked out from perm: 0500 gains the owner's bits and becomes 0700, 0750 has them
            // already and stays, and a folder with 0 becomes 0755. A file keeps even 0.
            mode_t onDisk;
        } cases[] = {
            {"private.txt", FT_FILE, 0600, 0600},   {"none.txt", FT_FILE, 0, 0},
            {"private", FT_DIRECTORY, 0700, 0700},  {"group", FT_DIRECTORY, 0750, 0750},
            {"open", FT_DIRECTORY, 0755, 0755},     {"read-only", FT_DIRECTORY, 0500, 0700},
            {"closed", FT_DIRECTORY, 0, 0755},      {"shared", FT_DIRECTORY, 0775, 0775},
        };
        for (const auto& c : cases) {
            const std::string path = f.dir / c.name;
            if (c.type == FT_DIRECTORY) ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << c.name;
            else ASSERT_TRUE(testsupport::WriteFile(path, "x", 0644)) << c.name;
            F* e = f.Entry(c.name, c.type);
            e->SetPerm(c.perm);
            EXPECT_EQ(e->ApplyPermissions(nullptr, path, f.ctx), F::ErrorStatus()) << c.name;
            EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, c.onDisk) << c.name;
            // The entry may still say 0500 while the disk says 0700. The comparison has to allow
            // for the added owner bits, or the folder would look changed right after it was
            // written.
            EXPECT_TRUE(e->PermMatchesFileInfo(f.Lookup(c.name), f.ctx)) << c.name;
            if (c.type == FT_DIRECTORY) {
                EXPECT_TRUE(testsupport::WriteFile(path + "/inside", "y")) << c.name;
            }

            // Read back, the entry holds what a peer is to make of it.
            F* found = f.Entry(std::string(c.name) + ".found", c.type);
            ASSERT_EQ(found->UpdateFromFileInfo(f.Lookup(c.name), f.ctx, false), F::ErrorStatus()) << c.name;
            EXPECT_EQ(found->GetPerm(), c.onDisk | (c.type == FT_DIRECTORY ? 0700u : 0u)) << c.name;

            // Any other group or other bits are a change of its own.
            ASSERT_EQ(::chmod(path.c_str(), c.onDisk ^ 0001), 0) << c.name;
            EXPECT_FALSE(e->PermMatchesFileInfo(f.Lookup(c.name), f.ctx)) << c.name;
        }
    });
}

TEST(EntryDisk, ReadDiskTimesRecordsTheStoragesTimes) {
    DiskFolder f;
    const std::string path = f.dir / "a";
    ASSERT_TRUE(testsupport::WriteFile(path, "x"));
    SetFileMTime(path, kSomeTime);
    F* e = f.Entry("a", FT_FILE);
    // Cleared so that the mark found below can come only from ReadDiskTimes.
    e->SetFlag(F::modified, false);
    EXPECT_EQ(e->ReadDiskTimes(f.ctx, path), F::ErrorStatus());
    EXPECT_EQ(e->GetRMTime(), kSomeTime);
    EXPECT_TRUE(e->IsModified());

    // A failed lookup: code 2 with its error, the entry as it was.
    e->SetFlag(F::modified, false);
    ExpectTimesFailure(e->ReadDiskTimes(f.ctx, f.dir / "missing"), 2, ENOENT, f.ctx);
    EXPECT_EQ(e->GetRMTime(), kSomeTime);
    EXPECT_FALSE(e->IsModified());
}

TEST(EntryDisk, ErrorStatusCodes) {
    const struct {
        int err;
        int32_t code;
    } cases[] = {{EACCES, 2}, {300, 1}, {ENOENT, 5}, {EPERM, 5}, {0, 5}};
    // The second argument is the code to fall back on. EACCES and 300 have codes of their own.
    // EPERM does not count as EACCES, and it gets the fallback 5 just like ENOENT and 0.
    for (const auto& c : cases) EXPECT_EQ(F::ErrorStatusCodeForErrno(c.err, 5), c.code) << c.err;
}

TEST(EntryDisk, MatchesFileInfoComparesTheStoredVersion) {
    DiskFolder f;
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "a.txt", "abc", 0644));
    SetFileMTime(f.dir / "a.txt", kSomeTime);
    F* e = f.Entry("a.txt", FT_FILE);
    const SyncFileInfo seen = f.Lookup("a.txt");
    // The stored version is made from a lookup of the unchanged file, so the next lookup has to
    // match it.
    e->SetPVInfo(PVInfo(seen, f.ctx), f.ctx);
    EXPECT_TRUE(e->MatchesFileInfo(f.Lookup("a.txt"), f.ctx, true));
    // Changed on disk: another size, then another time.
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "a.txt", "abcd", 0644));
    // The time is set back so that the size alone differs, 4 bytes instead of 3. The step after it
    // restores the size and moves only the time, so each difference is tested by itself.
    SetFileMTime(f.dir / "a.txt", kSomeTime);
    EXPECT_FALSE(e->MatchesFileInfo(f.Lookup("a.txt"), f.ctx, true));
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "a.txt", "abc", 0644));
    SetFileMTime(f.dir / "a.txt", kSomeTime + 100);
    EXPECT_FALSE(e->MatchesFileInfo(f.Lookup("a.txt"), f.ctx, true));
}

TEST(EntryDisk, PosixAclsAppliedAndReadBack) {
    AsOrdinaryUser([] {
        DiskFolder f;
        ASSERT_FALSE(f.dir.path().empty());
        // Has to be set before the entry reads the file. With it on, the file's owner and mode are
        // kept as an ACL in the context's table, and the entry stores just its id.
        f.ctx.posixAclMode = 1;
        const std::string path = f.dir / "a";
        ASSERT_TRUE(testsupport::WriteFile(path, "x", 0640));
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

        F* e = f.Entry("a", FT_FILE);
        ASSERT_EQ(e->UpdateFromFileInfo(f.Lookup("a"), f.ctx, false), F::ErrorStatus());
        const std::vector<uint32_t> ids = e->GetAclIds();
        ASSERT_EQ(ids.size(), 1u);
        // The id leads back to the object in the shared table. The cast gives null if the ACL is
        // of another kind, which the next line catches.
        const auto* acl = dynamic_cast<const FSAclPosix*>(f.ctx.acls->GetAclObject(ids[0]));
        ASSERT_NE(acl, nullptr);
        EXPECT_EQ(acl->perm, 0640u);
        EXPECT_EQ(acl->uid, ::geteuid());
        EXPECT_FALSE(e->AclsDifferOnDisk(f.Lookup("a"), f.ctx));

        // Changed on disk: seen, then put back.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        {
            LineCapture lines;
            EXPECT_TRUE(e->AclsDifferOnDisk(f.Lookup("a"), f.ctx));
            EXPECT_EQ(lines.Matching("FC[]: ").size(), 2u);
        }
        std::shared_ptr<SyncHandle> none;
        // Set to false before the call, so that true can come only from ApplyAcls having done the
        // work.
        bool applied = false;
        EXPECT_EQ(e->ApplyAcls(none, path, f.ctx, &applied), F::ErrorStatus());
        EXPECT_TRUE(applied);
        EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, 0640u);
        EXPECT_FALSE(e->AclsDifferOnDisk(f.Lookup("a"), f.ctx));

        // Another entry reading the file gets the same id.
        F* again = f.Entry("b", FT_FILE);
        ASSERT_EQ(again->UpdateFromFileInfo(f.Lookup("a"), f.ctx, false), F::ErrorStatus());
        EXPECT_EQ(again->GetAclIds(), ids);

        // The ACL cannot be applied to a file that is gone: status 3, with
        // the system error in the table.
        applied = false;
        const F::ErrorStatus failed = e->ApplyAcls(none, f.dir / "missing", f.ctx, &applied);
        EXPECT_EQ(failed.code, 3);
        EXPECT_FALSE(applied);
        // A detail below zero would mean that no error was stored, so this has to hold before the
        // id is used.
        ASSERT_GE(failed.detail, 0);
        EXPECT_EQ(f.ctx.errors->Get(static_cast<uint32_t>(failed.detail))->system_error, ENOENT);
    });
}

TEST(EntryDisk, InvalidAclOnDiskGivesReadAclStatus) {
    DiskFolder f;
    ASSERT_TRUE(testsupport::WriteFile(f.dir / "a", "x"));
    f.ctx.windowsAclMode = 1;
    // A kind-1 ACL without its descriptor text is invalid.
    BencodedDict broken;
    // Only the kind is given. As the context's default for files, this ACL is what the update
    // meets when it reads ACLs for "a".
    broken.InsertInt("type", FSAclBase::kWindows);
    f.ctx.defaultAcls[FT_FILE][FSAclBase::kWindows] = std::make_unique<FSAclUnknown>(broken, FSAclBase::kWindows);

    F* e = f.Entry("a", FT_FILE);
    LineCapture lines;
    const F::ErrorStatus status = e->UpdateFromFileInfo(f.Lookup("a"), f.ctx, false);
    EXPECT_EQ(status.code, 4);
    ASSERT_GE(status.detail, 0);
    const auto error = f.ctx.errors->Get(static_cast<uint32_t>(status.detail));
    EXPECT_EQ(error->system_error, EINVAL);
    // The message holds the ACL in its serialized form, here just the type. The invalid ACL gets
    // no id in the entry, while the permissions are still filled in.
    EXPECT_EQ(error->message, "Failed to parse acls: {\"type\":1}");
    EXPECT_TRUE(e->GetAclIds().empty());
    EXPECT_EQ(e->GetPerm(), 0644u);  // the rest is read all the same
    EXPECT_EQ(lines.Matching("FC[]: Invalid acl of type 1 on file ").size(), 1u);
}

// A metadata record with fixed attributes, as an object store keeps one.
class FixedMeta : public FSMetaImplBase {
public:
    explicit FixedMeta(Attributes a) : attributes_(std::move(a)) {}
    // Knows a single key. The text it returns turns up in the log line that reports a recorded
    // hash as ignored.
    std::optional<std::string> Get(const std::string& key, bool) const override {
        if (key == "qvmhash") return std::string("stored-hash-text");
        return std::nullopt;
    }
    // The record is fixed, so storing and removing both report failure.
    bool Set(const std::string&, const std::string&, bool) override { return false; }
    bool Remove(const std::string&) override { return false; }
    const Map& GetMap() const override { return map_; }
    Attributes GetAttributes(const ShareContext&) const override { return attributes_; }

private:
    Attributes attributes_;
    Map map_;
};

// A lookup of an object store: a kind, a size, times 500 and 400, and a
// metadata record.
class MetaLookup : public FileInfoImplBase {
public:
    // Kind and size come from the test, and the metadata record is wrapped so that GetFSMeta can
    // return a reference to a member.
    MetaLookup(FileType kind, uint64_t size, FSMetaImplBase::Attributes a)
        : FileInfoImplBase("/bucket/item"), kind_(kind), size_(size), meta_(std::make_shared<FixedMeta>(std::move(a))) {}
    bool IsFile() const override { return kind_ == FT_FILE; }
    bool IsDirectory() const override { return kind_ == FT_DIRECTORY; }
    bool IsSymlink() const override { return false; }
    bool IsExecutable() const override { return false; }
    uint64_t GetSize() const override { return size_; }
    FileID GetFileID() const override { return {}; }
    uint64_t GetModificationTime() const override { return 500; }
    uint64_t GetCreationTime() const override { return 400; }
    uint64_t GetAccessTime() const override { return 0; }
    uint64_t GetDeviceID() const override { return 0; }
    uint32_t GetUID() const override { return 0; }
    uint32_t GetGID() const override { return 0; }
    std::string GetOwnerName() const override { return {}; }
    std::string GetGroupName() const override { return {}; }
    // Zero on purpose: any permission bits the entry ends up with must come from the metadata
    // record's mode.
    uint32_t GetPermissions() const override { return 0; }
    // The return type is a reference, so some string that lives as long as the object is needed.
    // IsAclAvailable says there is no ACL, so the text is not meant to be read as one.
    const std::string& GetAcl() const override { return path_; }
    const FSMeta& GetFSMeta() const override { return meta_; }
    bool Refresh(uint32_t) override { return true; }
    bool Exists() const override { return true; }
    bool IsNotFound() const override { return false; }
    bool GetStreams() override { return true; }
    bool IsAclAvailable(const ShareContext*) const override { return false; }

private:
    FileType kind_;
    uint64_t size_;
    FSMeta meta_;
};

TEST(EntryDisk, MetadataRecordOfAnObjectStore) {
    tree_fixture::Tree t;
    t.ctx->bridge = std::make_shared<testsupport::ObjectStoreBridge>();
    FSMetaImplBase::Attributes a;
    // An octal mode with the file type bits in front. Only the permission part may reach the
    // entry, so 040755 has to read back as 0755, and 0100644 below as 0644.
    a.mode = 040755;
    a.modificationTime = 777;
    a.creationTime = 666;
    a.hash = ByteVector(std::vector<uint8_t>(20, 0xEE).data(), 20);
    a.pieceCount = 1;

    // A folder takes the recorded times and keeps the storage's beside them.
    F* folder = t.Add(&t.root(), "d", FT_DIRECTORY);
    ASSERT_EQ(folder->UpdateFromFileInfo(SyncFileInfo(std::make_shared<MetaLookup>(FT_DIRECTORY, 0, a)), *t.ctx, true),
              F::ErrorStatus());
    EXPECT_EQ(folder->GetMTime(), 777);
    EXPECT_EQ(folder->GetCTime(), 666);
    EXPECT_EQ(folder->GetRMTime(), 500);
    EXPECT_EQ(folder->GetRCTime(), 400);
    EXPECT_EQ(folder->GetWriteTimes(), 2u);
    // Bits 18 and 19 of the packed word are set once the recorded modification and creation times
    // are taken. The last test shows the same two bits deciding whether the times go into a new
    // metadata record.
    EXPECT_EQ(folder->GetPacked() >> 18 & 3, 3u);
    EXPECT_EQ(folder->GetPerm(), 0755u);

    // A file takes the recorded hash only with a piece count that fits.
    a.mode = 0100644;
    // Ten bytes fit in one piece, so a count of 1 is believed. A count of 5 cannot belong to that
    // size, and the recorded hash is dropped along with it.
    const struct {
        uint64_t size;
        uint32_t pieces;
        bool taken;
    } cases[] = {{10, 1, true}, {10, 5, false}};
    for (const auto& c : cases) {
        a.pieceCount = c.pieces;
        F* file = t.Add(&t.root(), "f" + std::to_string(c.pieces), FT_FILE);
        file->SetSizeRaw(c.size);
        LineCapture lines;
        ASSERT_EQ(file->UpdateFromFileInfo(SyncFileInfo(std::make_shared<MetaLookup>(FT_FILE, c.size, a)), *t.ctx, true),
                  F::ErrorStatus());
        // A hash that is not taken leaves nothing half set: there is no hash, both piece counts
        // are zero, and bit 20 is clear. The file's other attributes are taken over all the same.
        EXPECT_EQ(file->HasNoHash(), !c.taken) << c.pieces;
        EXPECT_EQ(file->GetTotalPieces(), c.taken ? c.pieces : 0u) << c.pieces;
        EXPECT_EQ(file->GetHavePieces(), c.taken ? c.pieces : 0u) << c.pieces;
        EXPECT_EQ((file->GetPacked() >> 20 & 1) != 0, c.taken) << c.pieces;
        EXPECT_EQ(file->GetPerm(), 0644u);
        const std::vector<std::string> ignored =
            lines.Matching("FC[]: ignore file \"/bucket/item\" hash stored-hash-text from fs meta");
        EXPECT_EQ(ignored.size(), c.taken ? 0u : 1u) << c.pieces;
    }
}

TEST(EntryDisk, MergeAclIds) {
    ShareContext ctx;
    ctx.acls = std::make_shared<FSAclStorage>();
    // Intern returns a pair whose first part is the ACL's id in the table.
    auto intern = [&](std::unique_ptr<FSAclBase> acl) { return ctx.acls->Intern(acl).first; };
    const uint32_t posixOld = intern(std::make_unique<FSAclPosix>(1, 1, 0600, "a", "a"));
    BencodedDict windows;
    windows.InsertInt("type", 1);
    windows.InsertCString("sddl", "D:");
    const uint32_t windowsOld = intern(std::make_unique<FSAclUnknown>(windows, 1));

    FSAclSet incoming;
    incoming[0] = std::make_unique<FSAclPosix>(2, 2, 0644, "b", "b");
    // The table gets a clone because incoming[0] has to stay in the set for the merges below.
    const uint32_t posixNew = intern(incoming[0]->Clone());

    // Without replace an existing kind stays and a missing one is added.
    EXPECT_EQ(F::MergeAclIds({posixOld}, incoming, false, ctx), std::vector<uint32_t>({posixOld}));
    // The result is ordered by kind and not by arrival: the new POSIX id comes before the Windows
    // id that was there first.
    EXPECT_EQ(F::MergeAclIds({windowsOld}, incoming, false, ctx), std::vector<uint32_t>({posixNew, windowsOld}));
    // With replace the set wins; a null ACL empties its kind.
    EXPECT_EQ(F::MergeAclIds({posixOld, windowsOld}, incoming, true, ctx),
              std::vector<uint32_t>({posixNew, windowsOld}));
    // A null entry is not the same as a missing one. Until now kind 1 was absent from the set and
    // windowsOld stayed even with replace. With a null in its place the id is removed.
    incoming[1] = nullptr;
    EXPECT_EQ(F::MergeAclIds({posixOld, windowsOld}, incoming, true, ctx), std::vector<uint32_t>({posixNew}));

    // The order of the ids does not matter, but their number does: {1, 2} equals {2, 1} and
    // differs from {1, 2, 3}.
    EXPECT_TRUE(F::SameIds({1, 2}, {2, 1}));
    EXPECT_FALSE(F::SameIds({1, 2}, {1, 2, 3}));
    EXPECT_FALSE(F::SameIds({1, 2}, {3, 4}));
}

TEST(EntryDisk, MetadataAttributesForNewEntries) {
    tree_fixture::Tree t;
    F* e = t.Add(&t.root(), "a", FT_FILE);
    e->SetMTimeRaw(100);
    e->SetCTimeRaw(90);
    e->SetTotalPiecesRaw(3);
    e->SetOwnerTimeRaw(~uint64_t{0});
    // The entry has times and a piece count, but bits 18 to 20 are not set, so none of them is
    // passed on.
    const FSMetaImplBase::Attributes bare = e->BuildFSMetaAttributesForNewEntry(*t.ctx);
    EXPECT_EQ(bare.modificationTime, F::kUnsetTime);
    EXPECT_EQ(bare.creationTime, F::kUnsetTime);
    EXPECT_EQ(bare.pieceCount, 0u);
    // The values are the same as before and only the bits change. Bit 18 lets the modification
    // time through, bit 19 the creation time and bit 20 the piece count.
    e->SetPackedRaw(e->GetPacked() | 1u << 18 | 1u << 19 | 1u << 20);
    const FSMetaImplBase::Attributes marked = e->BuildFSMetaAttributesForNewEntry(*t.ctx);
    EXPECT_EQ(marked.modificationTime, 100u);
    EXPECT_EQ(marked.creationTime, 90u);
    EXPECT_EQ(marked.pieceCount, 3u);
    // Streams keep no metadata record.
    EXPECT_FALSE(t.Add(&t.root(), "s", FT_STREAM)->GetFSMeta(*t.ctx).HasImpl());
}

}  // namespace entry_disk_test
