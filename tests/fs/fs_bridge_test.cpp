/*
 * Checks with GoogleTest what the storage bridges answer, how their parameters survive bencoding,
 * which bridge the factory picks, and how a path resolves to tree entries. Two small bridges that
 * override little expose the inherited defaults, which then run beside the local and faulty
 * bridges through one capability table or against real temporary folders. The factory tests first
 * turn a setting and a path into a storage type, then a type into a bridge, whose class is told by
 * dynamic_cast. Cloud makers are state shared by the factory calls, so the test that sets one also
 * clears it. The last tests drive path contexts through a small controller over a fixture tree.
 */
#include "fs/FSBridge.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "fs/ShareContext.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "fs/posix/LocalFS.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace {

// Answers only what every bridge must; everything else is the default.
class MinimalBridge : public FSBridgeImplBase {
public:
    bool IsCaseSensitive() const override { return true; }
    char GetSeparator() const override { return '/'; }
    // The limits of 1 here and below are the values in the base column of the capability table, so
    // changing one means changing its row too.
    uint64_t GetMaxPathLength() const override { return 1; }
    uint64_t GetMaxNameLength() const override { return 1; }
    int64_t GetMaxPathDepth() const override { return 1; }
    std::string TruncateName(const std::string& name, size_t) const override { return name; }
    std::string NormalizePath(const std::string& path, bool) const override { return path; }
    std::shared_ptr<SyncHandle> OpenHandle(const std::string&, FileType) const override { return nullptr; }
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string&, AsyncIO*) const override { return nullptr; }
    // Real local lookups, so the defaults built on them can be checked.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        return SyncFileInfo(path, flags);
    }
    SyncFileInfo GetFileInfoForEntry(const std::string& folder, const DirectoryEntry& entry) const override {
        return SyncFileInfo(folder, entry);
    }
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>&) const override { return SyncFileInfo(); }
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override {
        return SyncDirectoryEnum::Create(path, 0);
    }
};

// Differs from its parent in this single answer, so any other answer that changes with it must be
// derived from SupportsSymlinks.
class SymlinkBridge : public MinimalBridge {
public:
    bool SupportsSymlinks() const override { return true; }
};

using Query = std::function<int64_t(const FSBridgeImplBase&)>;

// One query with the answer expected from each bridge. Everything is widened to int64_t so that
// flags, characters and sizes fit one table: true compares as 1 and the separator as the code of
// '/'.
struct CapabilityRow {
    const char* name;
    Query query;
    int64_t base;   // the inherited default
    int64_t posix;  // local bridge (also without notifications)
    // Expected from FSBridgeImplFaulty, which is a class of its own and not a broken local bridge,
    // so its answers can differ from both other columns.
    int64_t faulty;
};

// Pastes a call behind the bridge, so Q(IsCloud()) calls b.IsCloud(). Because of the cast, a row
// of -1 matches a signed -1 as well as an unsigned 64-bit value with all bits set. The macro is
// undefined after the table to keep so short a name from leaking further.
#define Q(expr) [](const FSBridgeImplBase& b) -> int64_t { return static_cast<int64_t>(b.expr); }

const std::vector<CapabilityRow>& CapabilityTable() {
    // Built once, on the first call, and kept until the program ends, which is why handing out a
    // reference is valid.
    static const std::vector<CapabilityRow> rows = {
        {"IsCloud", Q(IsCloud()), 0, 0, 0},
        {"UsesVirtualFolders", Q(UsesVirtualFolders()), 0, 0, 0},
        {"SupportsFolders", Q(SupportsFolders()), 1, 1, 1},
        {"SupportsSymlinks", Q(SupportsSymlinks()), 0, 1, 0},
        {"CanFollowSymlinks", Q(CanFollowSymlinks()), 0, 1, 0},
        {"StoresSymlinksAsFiles", Q(StoresSymlinksAsFiles()), 0, 0, 0},
        {"SupportsFileID", Q(SupportsFileID()), 1, 1, 1},
        // Linux offers no path-by-inode lookup: the local bridge says so.
        {"SupportsPathByFileID", Q(SupportsPathByFileID()), 1, 0, 1},
        {"CanReadNameOnDisk", Q(CanReadNameOnDisk()), 1, 1, 1},
        {"SupportsACL", Q(SupportsACL()), 1, 1, 1},
        {"SupportsStreams", Q(SupportsStreams()), 1, 1, 1},
        {"SupportsRename", Q(SupportsRename()), 1, 1, 1},
        {"SupportsFSMeta", Q(SupportsFSMeta()), 0, 0, 0},
        {"FSMetaWriteChangesMTime", Q(FSMetaWriteChangesMTime()), 0, 0, 0},
        {"NoPartialFiles", Q(NoPartialFiles()), 0, 0, 0},
        {"IsLocalStorage", Q(IsLocalStorage()), 1, 1, 1},
        {"RequiresSequentialUpload", Q(RequiresSequentialUpload()), 0, 0, 0},
        {"RequiresPreallocation", Q(RequiresPreallocation()), 0, 0, 0},
        {"SupportsFileAttributes", Q(SupportsFileAttributes()), 1, 1, 1},
        {"SupportsUnbufferedIO", Q(SupportsUnbufferedIO()), 1, 1, 1},
        {"SupportsUploadSession", Q(SupportsUploadSession()), 1, 1, 1},
        {"GetMinPartSize", Q(GetMinPartSize()), 1, 1, 1},
        {"GetMaxPartSize", Q(GetMaxPartSize()), -1, -1, -1},
        {"GetMaxPartCount", Q(GetMaxPartCount()), -1, -1, -1},
        {"RequiresUtf8Names", Q(RequiresUtf8Names()), 0, 0, 0},
        {"ReservedQuery", Q(ReservedQuery()), 0, 0, 0},
        {"GetSeparator", Q(GetSeparator()), '/', '/', '/'},
        // Linux's PATH_MAX (4096, its NUL included) and NAME_MAX.
        {"GetMaxPathLength", Q(GetMaxPathLength()), 1, 4095, 1024},
        {"GetMaxNameLength", Q(GetMaxNameLength()), 1, 255, 255},
        {"GetMaxPathDepth", Q(GetMaxPathDepth()), 1, -1, 1024},
    };
    return rows;
}

#undef Q

// Runs each row against four bridges. The two local ones share the posix column, so turning
// notifications off may change no capability; what tells them apart here is GetType.
TEST(FSBridgeCapabilities, TableForDefaultsLocalAndFaultyBridges) {
    const MinimalBridge base;
    const FSBridge posix = CreateFSBridgeForType(StorageType::Posix);
    const FSBridge noNotify = CreateFSBridgeForType(StorageType::PosixNoNotify);
    const FSBridgeImplFaulty faulty;
    // Fatal on purpose, since the loop dereferences both pointers.
    ASSERT_TRUE(posix && noNotify);
    for (const CapabilityRow& row : CapabilityTable()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.query(base), row.base);
        EXPECT_EQ(row.query(*posix), row.posix);
        EXPECT_EQ(row.query(*noNotify), row.posix);
        EXPECT_EQ(row.query(faulty), row.faulty);
    }
    EXPECT_EQ(posix->GetType(), StorageType::Posix);
    EXPECT_EQ(noNotify->GetType(), StorageType::PosixNoNotify);
    // The faulty and the minimal bridge both report Posix as well, so the type does not reveal
    // which class is behind a bridge. That is why the factory tests use dynamic_cast.
    EXPECT_EQ(faulty.GetType(), StorageType::Posix);
    EXPECT_EQ(base.GetType(), StorageType::Posix);
    EXPECT_FALSE(faulty.IsCaseSensitive());
}

// Neither class overrides CanFollowSymlinks. The inherited version must therefore ask the virtual
// SupportsSymlinks, or the first expectation would fail.
TEST(FSBridgeCapabilities, FollowingLinksFollowsTheLinkAnswer) {
    const SymlinkBridge withLinks;
    const MinimalBridge without;
    EXPECT_TRUE(withLinks.CanFollowSymlinks());
    EXPECT_FALSE(without.CanFollowSymlinks());
}

// The doubled and trailing slashes are there to catch any tidying: the defaults must return the
// very same text.
TEST(FSBridgeCapabilities, PathsPassUnchangedThroughDiskIOAndTranslation) {
    const MinimalBridge b;
    EXPECT_EQ(b.GetDiskIOPath("/a//b/"), "/a//b/");
    EXPECT_EQ(b.TranslatePath("cloud:/s3/x"), "cloud:/s3/x");
}

// ---- Parameters ----

FSBridgeParams RoundTrip(const FSBridgeParams& in) {
    BencodeWriter w;
    // Write emits just the "win" key and its value, so the enclosing dictionary's "d" and "e" have
    // to be added by hand before the bytes can be parsed.
    w.WriteRaw("d");
    in.Write(w);
    w.WriteRaw("e");
    const BencodedDict dict(w.Bytes());
    FSBridgeParams out;
    // Starts both fields at the opposite of the input. If Read left one alone, the result would
    // differ from the input instead of matching by luck.
    out.use_ext_dir_info = !in.use_ext_dir_info;
    out.use_get_final_path_name_by_handle = !in.use_get_final_path_name_by_handle;
    out.Read(dict);
    return out;
}

TEST(FSBridgeParamsTest, WriteThenReadGivesBackBothValues) {
    for (bool a : {false, true}) {
        for (bool b : {false, true}) {
            FSBridgeParams p;
            p.use_ext_dir_info = a;
            p.use_get_final_path_name_by_handle = b;
            const FSBridgeParams q = RoundTrip(p);
            EXPECT_EQ(q.use_ext_dir_info, a);
            EXPECT_EQ(q.use_get_final_path_name_by_handle, b);
        }
    }
}

TEST(FSBridgeParamsTest, WrittenFormIsTheWinDictionary) {
    // Default parameters, so the expected text also pins the defaults: the first flag off (i0e)
    // and the second on (i1e).
    FSBridgeParams p;
    BencodeWriter w;
    w.WriteRaw("d");
    p.Write(w);
    w.WriteRaw("e");
    const ByteVector& bytes = w.Bytes();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Bencoding puts a length before each string: 3 for "win", 16 and 33 for the two keys. Of the
    // closing "eee", the first ends the integer, the second the inner dictionary and the third the
    // outer one.
    EXPECT_EQ(text, "d3:wind16:use_ext_dir_infoi0e33:use_get_final_path_name_by_handlei1eee");
}

TEST(FSBridgeParamsTest, MissingOrMistypedValuesGiveTheDefaults) {
    struct Case {
        const char* name;
        // Fills an empty dictionary in place; the "no win" case leaves it empty.
        std::function<void(BencodedDict&)> fill;
    };
    const std::vector<Case> cases = {
        {"no win", [](BencodedDict&) {}},
        {"win not a dictionary", [](BencodedDict& d) { d.InsertInt("win", 1); }},
        {"win is a list", [](BencodedDict& d) { d.InsertList("win"); }},
        {"keys absent", [](BencodedDict& d) { d.InsertDict("win"); }},
        {"strings", [](BencodedDict& d) {
             // The texts "1" and "0" would give the opposite of both defaults if they were
             // converted, so the case fails unless strings are ignored. The boolean case below is
             // built the same way: an integer is the accepted form.
             BencodedDict& w = d.InsertDict("win");
             w.InsertCString("use_ext_dir_info", "1");
             w.InsertCString("use_get_final_path_name_by_handle", "0");
         }},
        {"booleans", [](BencodedDict& d) {
             BencodedDict& w = d.InsertDict("win");
             w.InsertBool("use_ext_dir_info", true);
             w.InsertBool("use_get_final_path_name_by_handle", false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict d;
        c.fill(d);
        FSBridgeParams p;
        // Both fields begin at the opposite of their defaults (false and true), so the
        // expectations hold only if Read assigns them even when it finds nothing usable.
        p.use_ext_dir_info = true;
        p.use_get_final_path_name_by_handle = false;
        p.Read(d);
        EXPECT_FALSE(p.use_ext_dir_info);
        EXPECT_TRUE(p.use_get_final_path_name_by_handle);
    }
    // A value that is not a dictionary at all.
    BencEntity number;
    // Read must also cope with an entity that is no dictionary, and it still resets the field
    // rather than returning early with the old value.
    number.SetInt(3);
    FSBridgeParams p;
    p.use_ext_dir_info = true;
    p.Read(number);
    EXPECT_FALSE(p.use_ext_dir_info);
}

TEST(FSBridgeParamsTest, AnyNonZeroIntegerIsTrue) {
    BencodedDict d;
    BencodedDict& w = d.InsertDict("win");
    // The low 32 bits of 1 << 40 are all zero, so narrowing the value to 32 bits before testing it
    // would yield false. The cast to int64_t is needed because the shift is wider than an int.
    w.InsertInt64("use_ext_dir_info", int64_t(1) << 40);
    // Zero overrides a default of true, which shows that the stored value is used.
    w.InsertInt("use_get_final_path_name_by_handle", 0);
    FSBridgeParams p;
    p.Read(d);
    EXPECT_TRUE(p.use_ext_dir_info);
    EXPECT_FALSE(p.use_get_final_path_name_by_handle);
}

// ---- Storage type and factory ----

TEST(FSBridgeFactory, StorageTypeFromSettingsAndPath) {
    struct Case {
        int setting;
        const char* path;
        StorageType expected;
    };
    const Case cases[] = {
        {0, "/data/folder", StorageType::Posix},
        {6, "/data/folder", StorageType::FAT},
        {8, "/data/folder", StorageType::PosixNoNotify},
        {5, "/data/folder", StorageType::Posix},
        {9, "/data/folder", StorageType::Posix},
        {12, "/data/folder", StorageType::Posix},
        {0, "cloud:/s3/eu-west-1/bucket/x", StorageType::S3},
        {6, "cloud://s3/eu-west-1/bucket", StorageType::S3},
        {0, "cloud:/azure/acct/cont/p", StorageType::AzureBlob},
        {0, "cloud:/af/acct/share", StorageType::AzureFiles},
        {0, "cloud:/gs/proj/bucket", StorageType::GoogleStorage},
        {8, "cloud:/od/tenant/site/drive", StorageType::OneDrive},
        {0, "cloud://od/tenant/site/drive/x", StorageType::OneDrive},
        {0, "cloud:///gs//proj/bucket/", StorageType::GoogleStorage},
        {0, "cloud://azure/acct/cont", StorageType::AzureBlob},
        {0, "cloud://af/acct/share/dir", StorageType::AzureFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + " " + c.path);
        EXPECT_EQ(GetFSBridgeType(c.setting, c.path), c.expected);
    }
}

// A negative setting is not folded into Posix like the unknown positive ones; it comes back as the
// same number, and the factory answers it with null.
TEST(FSBridgeFactory, NegativeBridgeIdPassesThroughAndYieldsNoBridge) {
    const StorageType t = GetFSBridgeType(-1, "/x");
    EXPECT_EQ(static_cast<int>(t), -1);
    EXPECT_EQ(CreateFSBridge(t, "/x", FSBridgeParams()), nullptr);
    // GetFSBridgeType turns the setting 9 into Posix, but the same number cast straight to a
    // StorageType gives a null bridge.
    EXPECT_EQ(CreateFSBridgeForType(static_cast<StorageType>(9)), nullptr);
}

TEST(FSBridgeFactory, PicksTheClassOfTheStorageType) {
    const FSBridge posix = CreateFSBridge(StorageType::Posix, "/root", FSBridgeParams());
    ASSERT_TRUE(posix);
    EXPECT_NE(dynamic_cast<FSBridgeImpl*>(posix.get()), nullptr);
    // The plain type must not yield the variant without notifications, a mix-up the capability
    // table could not show because both share one column.
    EXPECT_EQ(dynamic_cast<FSBridgeImplNoInotify*>(posix.get()), nullptr);
    EXPECT_EQ(static_cast<FSBridgeImpl&>(*posix).GetRootPath(), "/root");

    const FSBridge noNotify = CreateFSBridge(StorageType::PosixNoNotify, "/root", FSBridgeParams());
    ASSERT_TRUE(noNotify);
    EXPECT_NE(dynamic_cast<FSBridgeImplNoInotify*>(noNotify.get()), nullptr);

    // Kinds without a bridge in this build never fall back to the local
    // bridge: the faulty one keeps every item from looking deleted.
    for (StorageType t : {StorageType::S3, StorageType::AzureBlob, StorageType::AzureFiles,
                          StorageType::GoogleStorage, StorageType::OneDrive}) {
        SCOPED_TRACE(static_cast<int>(t));
        // The same S3 path goes with every type, so the type argument alone has to choose the
        // class.
        const FSBridge b = CreateFSBridge(t, "cloud:/s3/r/b", FSBridgeParams());
        ASSERT_TRUE(b);
        EXPECT_NE(dynamic_cast<FSBridgeImplFaulty*>(b.get()), nullptr);
        // A false answer here matters: callers that act on missing items must not conclude that
        // the content of an unavailable storage was deleted.
        EXPECT_FALSE(b->IsNotFound("cloud:/s3/r/b/anything"));
    }
}

TEST(FSBridgeFactoryDeathTest, RefusedTypeIsAProgrammingError) {
    // In the threadsafe style GoogleTest starts the test binary anew for the dying statement
    // instead of running it straight after a fork, which is more reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so the test asks just that the process ends. This
    // differs from type 9, which gives null.
    EXPECT_DEATH(CreateFSBridgeForType(static_cast<StorageType>(5)), "");
}

// A cloud path that is no valid cloud path comes from a configuration or a
// stored folder: no kind, no bridge, and the process goes on.
TEST(FSBridgeFactory, MalformedCloudPathGivesNoBridge) {
    // Covers an unknown provider, nothing behind the scheme, a missing slash after the colon, and
    // too few parts: S3 needs two after its name, so "cloud:/s3/eu-west-1" fails, and "od" needs
    // three. Provider names are case-sensitive, hence the refused "S3".
    for (const char* path : {"cloud:/ftp/a/b/c", "cloud://xx/a/b", "cloud:", "cloud:/", "cloud://s3/eu-west-1",
                             "cloud:/s3/eu-west-1", "cloud://s3", "cloud://od/tenant/sites", "cloud:xyz/a/b/c",
                             "cloud:/S3/r/b"}) {
        SCOPED_TRACE(path);
        const StorageType t = GetFSBridgeType(0, path);
        // With setting 0 a local path would give Posix. A broken cloud path must not end there, or
        // it would be treated as a local folder.
        EXPECT_EQ(t, kNoStorageType);
        EXPECT_EQ(CreateFSBridge(t, path, FSBridgeParams()), nullptr);
    }
}

namespace {

// Stands for a provider's bridge: the maker hands it out.
class MadeCloudBridge : public FSBridgeImplFaulty {
public:
    // Keeps the root so that the test can see which path the factory handed to the maker.
    explicit MadeCloudBridge(std::string root) : root_(std::move(root)) {}
    bool IsCloud() const override { return true; }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

}  // namespace

// The cloud kinds' bridges come from makers handed in from above; a kind
// without one keeps the faulty bridge.
TEST(FSBridgeFactory, CloudKindsUseTheirMakers) {
    // True means the type accepts a maker. From here on every S3 bridge comes from this function
    // until it is cleared.
    EXPECT_TRUE(SetCloudBridgeMaker(StorageType::S3, [](const std::string& root, const FSBridgeParams&) {
        return std::make_shared<MadeCloudBridge>(root);
    }));
    const FSBridge made = CreateFSBridge(StorageType::S3, "cloud://s3/r/b", FSBridgeParams());
    ASSERT_NE(dynamic_cast<MadeCloudBridge*>(made.get()), nullptr);
    EXPECT_EQ(static_cast<MadeCloudBridge&>(*made).Root(), "cloud://s3/r/b");
    // The variant that takes no path consults the maker too. The temporary bridge lives to the end
    // of the full expression, long enough for the cast.
    EXPECT_NE(dynamic_cast<MadeCloudBridge*>(CreateFSBridgeForType(StorageType::S3).get()), nullptr);
    // Another kind has no maker yet.
    const FSBridge other = CreateFSBridge(StorageType::GoogleStorage, "cloud://gs/p/b", FSBridgeParams());
    // MadeCloudBridge derives from the faulty bridge, so a successful cast to the faulty class
    // would not tell them apart. Both casts are needed, here and after the clearing.
    EXPECT_EQ(dynamic_cast<MadeCloudBridge*>(other.get()), nullptr);
    EXPECT_NE(dynamic_cast<FSBridgeImplFaulty*>(other.get()), nullptr);

    // A null maker removes the entry and counts as success. It also leaves S3 for later tests as
    // this one found it.
    EXPECT_TRUE(SetCloudBridgeMaker(StorageType::S3, nullptr));
    const FSBridge cleared = CreateFSBridge(StorageType::S3, "cloud://s3/r/b", FSBridgeParams());
    EXPECT_EQ(dynamic_cast<MadeCloudBridge*>(cleared.get()), nullptr);
    EXPECT_NE(dynamic_cast<FSBridgeImplFaulty*>(cleared.get()), nullptr);

    // Only the cloud kinds take a maker.
    for (StorageType t : {StorageType::Posix, StorageType::FAT, StorageType::PosixNoNotify, kNoStorageType,
                          static_cast<StorageType>(5), static_cast<StorageType>(9)}) {
        SCOPED_TRACE(static_cast<int>(t));
        EXPECT_FALSE(SetCloudBridgeMaker(t, [](const std::string& root, const FSBridgeParams&) {
            return std::make_shared<MadeCloudBridge>(root);
        }));
    }
    // The refused registration for Posix must have left no trace: the local bridge is still
    // created.
    EXPECT_NE(dynamic_cast<FSBridgeImpl*>(CreateFSBridge(StorageType::Posix, "/r", FSBridgeParams()).get()), nullptr);
}

// ---- Faulty bridge ----

TEST(FSBridgeFaulty, RefusesChangesWithInvalidFilename) {
    const FSBridgeImplFaulty b;
    // IsFolderEmpty changes nothing but stands in this list because it fails in the same way. Its
    // false keeps a folder that cannot be examined from passing as empty.
    const std::vector<std::pair<const char*, std::function<bool(ErrorInfo*)>>> ops = {
        {"CreatePath", [&](ErrorInfo* e) { return b.CreatePath("/tmp/a/b", e); }},
        {"CreateFolder", [&](ErrorInfo* e) { return b.CreateFolder("/tmp/a/b", e); }},
        {"IsFolderEmpty", [&](ErrorInfo* e) { return b.IsFolderEmpty("/tmp", e); }},
        {"Rename", [&](ErrorInfo* e) { return b.Rename("/tmp/a", "/tmp/b", e); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        // Every field starts with a stale value (EIO, 500, "old"), so the checks below prove that
        // a refusal replaces the whole error and does not merely set the code.
        ErrorInfo e(EIO, "old");
        e.http_status = 500;
        EXPECT_FALSE(op(&e));
        EXPECT_EQ(e.code, SE_FS_INVALID_FILENAME);
        EXPECT_EQ(e.system_error, 0);
        EXPECT_EQ(e.http_status, 200);
        EXPECT_TRUE(e.message.empty());
        // The error pointer is optional; null must be accepted and the refusal stays the same.
        EXPECT_FALSE(op(nullptr));
    }
}

TEST(FSBridgeFaulty, NamesAndPathsUnchanged) {
    const FSBridgeImplFaulty b;
    const std::string longName(400, 'x');
    // The limit of 10 is ignored and all 400 characters come back.
    EXPECT_EQ(b.TruncateName(longName, 10), longName);
    EXPECT_EQ(b.NormalizePath("/a//b/../c/", false), "/a//b/../c/");
    EXPECT_EQ(b.GetFileSystemType("/"), "FaultyFS");
}

TEST(FSBridgeFaulty, NothingIsEverTakenForDeleted) {
    testsupport::TempDir dir("br_faulty_");
    const FSBridgeImplFaulty b;
    // An existing folder, a missing item, a relative path and an empty one must all get the same
    // answers, which shows that the disk has no influence on them.
    for (const std::string& path : {dir.path(), dir / "missing", std::string("relative"), std::string()}) {
        SCOPED_TRACE(path);
        // File and directory are both confirmed for the same path, so neither question can make an
        // item look as if it were gone or had changed its kind.
        EXPECT_TRUE(b.IsFile(path));
        EXPECT_TRUE(b.IsDirectory(path));
        EXPECT_FALSE(b.IsNotFound(path));
        for (const SyncFileInfo& info : {b.GetFileInfo(path, 0), b.GetFileInfo(path, LOOKUP_FOLLOW_SYMLINK),
                                         b.GetFileInfoForEntry(path, DirectoryEntry()), b.GetFileInfoForHandle(nullptr)}) {
            // EINVAL marks a lookup that failed, as opposed to an item that is absent. Hence
            // IsNotFound is false and Exists true although the type is FT_NONE. Refused changes
            // report the other way round: a code is set and the system error is 0.
            EXPECT_EQ(info.GetError().system_error, EINVAL);
            EXPECT_EQ(info.GetError().code, 0);
            EXPECT_EQ(info.GetError().http_status, 200);
            EXPECT_TRUE(info.GetError().message.empty());
            EXPECT_FALSE(info.IsNotFound());
            EXPECT_TRUE(info.Exists());
            EXPECT_EQ(info.GetFileType(), FT_NONE);
        }
    }
    EXPECT_EQ(b.GetPathByFileID(FileID{1, 2}), "");
    EXPECT_FALSE(b.OpenDirectoryEnum(dir.path()));
    EXPECT_FALSE(b.OpenDirectoryEnumWithFlags(dir.path(), 8));
    EXPECT_EQ(b.CreateFolderNotify(nullptr, true), nullptr);
    EXPECT_FALSE(b.CreateFSMeta().HasImpl());
}

TEST(FSBridgeFaulty, HandlesNeverOpen) {
    testsupport::TempDir dir("br_faulty_h_");
    ASSERT_TRUE(testsupport::WriteFile(dir / "f", "data"));
    const FSBridgeImplFaulty b;
    for (FileType t : {FT_FILE, FT_DIRECTORY, FT_SYMLINK, FT_EMPTY_FILE, FT_STREAM}) {
        SCOPED_TRACE(static_cast<int>(t));
        auto h = b.OpenHandle(dir / "f", t);
        // The caller gets a real handle object that fails on use, not a null pointer.
        ASSERT_TRUE(h);
        EXPECT_EQ(h->GetPath(), dir / "f");
        // The error is present before the first Open, and the failed attempts below leave it at
        // EINVAL.
        EXPECT_EQ(h->GetLastError().system_error, EINVAL);
        EXPECT_FALSE(h->Open(OpenMode::Read));
        EXPECT_FALSE(h->Open(OpenMode::Overwrite));
        EXPECT_FALSE(h->IsOpen());
        EXPECT_EQ(h->GetLastError().system_error, EINVAL);
        char c;
        EXPECT_EQ(h->Read(&c, 1), 0u);
    }
    auto a = b.OpenAsyncHandle(dir / "f", nullptr);
    EXPECT_FALSE(a->Open(OpenMode::Read));
    EXPECT_EQ(a->GetLastError().system_error, EINVAL);
    // The file was never touched.
    EXPECT_EQ(testsupport::ReadFile(dir / "f"), "data");
}

// ---- Local defaults through the base ----

TEST(FSBridgeDefaults, CreatePathMakesOnlyTheFoldersAbove) {
    testsupport::TempDir dir("br_cp_");
    ASSERT_FALSE(dir.path().empty());
    const MinimalBridge b;
    ErrorInfo e;
    // The last component is taken as a file name: "a" and "a/b" are created, "file.txt" is not.
    EXPECT_TRUE(b.CreatePath(dir / "a/b/file.txt", &e));
    EXPECT_TRUE(LocalFS::IsFolder((dir / "a/b").c_str()));
    EXPECT_TRUE(LocalFS::IsAbsent((dir / "a/b/file.txt").c_str()));
    // Existing folders are fine; a trailing "/" makes the last one too.
    EXPECT_TRUE(b.CreatePath(dir / "a/b/c/", &e));
    EXPECT_TRUE(LocalFS::IsFolder((dir / "a/b/c").c_str()));
    // A cloud path and a bare name without any folder above it both count as success.
    EXPECT_TRUE(b.CreatePath("cloud:/s3/r/b/x/y", &e));
    EXPECT_TRUE(b.CreatePath("name-only", &e));
}

TEST(FSBridgeDefaults, CreateFolderReportsErrno) {
    testsupport::TempDir dir("br_cf_");
    ASSERT_TRUE(testsupport::WriteFile(dir / "file", "x"));
    const MinimalBridge b;
    ErrorInfo e;
    // Neither n1 nor n2 exists yet, so missing parents are created along the way.
    EXPECT_TRUE(b.CreateFolder(dir / "n1/n2", &e));
    EXPECT_TRUE(LocalFS::IsFolder((dir / "n1/n2").c_str()));
    // "file" is a regular file, so nothing can be created below it and the system's ENOTDIR
    // reaches the caller unchanged.
    EXPECT_FALSE(b.CreateFolder(dir / "file/sub", &e));
    EXPECT_EQ(e.system_error, ENOTDIR);
    // A fresh object, because e already holds ENOTDIR and would hide a CreatePath that reported
    // nothing.
    ErrorInfo e2;
    EXPECT_FALSE(b.CreatePath(dir / "file/sub/x", &e2));
    EXPECT_EQ(e2.system_error, ENOTDIR);
}

TEST(FSBridgeDefaults, FolderEmptinessIgnoresOnlyDesktopMetadata) {
    testsupport::TempDir dir("br_empty_");
    const MinimalBridge b;
    ErrorInfo e;
    EXPECT_TRUE(b.IsFolderEmpty(dir.path(), &e));
    EXPECT_EQ(e.system_error, 0);
    // The files pile up in one folder, so the order counts: .DS_Store has to be checked while it
    // is alone, before .hidden makes the folder count as filled.
    ASSERT_TRUE(testsupport::WriteFile(dir / ".DS_Store", "x"));
    EXPECT_TRUE(b.IsFolderEmpty(dir.path(), &e));
    ASSERT_TRUE(testsupport::WriteFile(dir / ".hidden", "x"));
    EXPECT_FALSE(b.IsFolderEmpty(dir.path(), &e));
    ASSERT_TRUE(testsupport::WriteFile(dir / "seen", "x"));
    EXPECT_FALSE(b.IsFolderEmpty(dir.path(), &e));
    // A missing folder also gives false, the same as a filled one. A caller that needs to tell
    // them apart must look at the error.
    EXPECT_FALSE(b.IsFolderEmpty(dir / "missing", &e));
    EXPECT_EQ(e.system_error, ENOENT);
}

TEST(FSBridgeDefaults, RenameNeverReplacesAnExistingTarget) {
    testsupport::TempDir dir("br_mv_");
    ASSERT_TRUE(testsupport::WriteFile(dir / "a", "A"));
    ASSERT_TRUE(testsupport::WriteFile(dir / "b", "B"));
    const MinimalBridge b;
    ErrorInfo e;
    // POSIX rename would silently replace the target. Here the call must fail with EEXIST and
    // leave the content of "b" alone.
    EXPECT_FALSE(b.Rename(dir / "a", dir / "b", &e));
    EXPECT_EQ(e.system_error, EEXIST);
    EXPECT_EQ(testsupport::ReadFile(dir / "b"), "B");
    EXPECT_TRUE(b.Rename(dir / "a", dir / "c", &e));
    EXPECT_EQ(testsupport::ReadFile(dir / "c"), "A");
    ErrorInfo missing;
    // "a" was moved to "c" just above, so the source is now missing.
    EXPECT_FALSE(b.Rename(dir / "a", dir / "d", &missing));
    EXPECT_EQ(missing.system_error, ENOENT);
}

TEST(FSBridgeDefaults, KindTestsAndListingFlagsThroughTheLookups) {
    testsupport::TempDir dir("br_kind_");
    ASSERT_TRUE(testsupport::WriteFile(dir / "f", "x"));
    // The target is relative, so the link points at "f" in its own folder.
    ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
    const MinimalBridge b;
    EXPECT_TRUE(b.IsFile(dir / "f"));
    EXPECT_FALSE(b.IsDirectory(dir / "f"));
    EXPECT_TRUE(b.IsDirectory(dir.path()));
    EXPECT_FALSE(b.IsFile(dir / "l"));  // a link is neither, links are not followed
    EXPECT_FALSE(b.IsDirectory(dir / "l"));
    EXPECT_TRUE(b.IsNotFound(dir / "missing"));
    // The system reports ENOTDIR for a path below a regular file, not ENOENT; both have to count
    // as not found.
    EXPECT_TRUE(b.IsNotFound(dir / "f/below-a-file"));
    EXPECT_FALSE(b.IsNotFound(dir / "f"));
    EXPECT_EQ(b.GetPathByFileID(FileID{1, 2}), "");
    // The flags are dropped: the listing is the plain one.
    SyncDirectoryEnum e = b.OpenDirectoryEnumWithFlags(dir.path(), LOOKUP_CHECK_STORED_NAME | 0x40);
    std::set<std::string> names;
    // The enumerator turns false once the listing is used up. Collecting into a set makes the
    // check independent of directory order, and the exact comparison shows that "." and ".." are
    // not delivered.
    for (; e; e.Next()) names.insert(e.GetName());
    EXPECT_EQ(names, (std::set<std::string>{"f", "l"}));
    EXPECT_EQ(b.CreateFolderNotify(nullptr, true), nullptr);
    EXPECT_FALSE(b.CreateFSMeta().HasImpl());
    EXPECT_FALSE(b.CreateFSMetaFromAttributes(FSMetaImplBase::Attributes(), ShareContext()).HasImpl());
}

TEST(FSBridgeDefaults, FileSystemTypeOfAMissingPathIsUnknown) {
    const MinimalBridge b;
    EXPECT_EQ(b.GetFileSystemType("/nonexistent/for/sure/x"), "UNKNOWN");
    // Relies on procfs being mounted at /proc, as is usual on Linux.
    const std::string t = b.GetFileSystemType("/proc");
    EXPECT_EQ(t, "PROC");
}

// ---- Path context ----

TEST(FolderPathContextTest, FieldsAsGiven) {
    const PathVectorT<std::string> rel("a/b", '/');
    // Every pointer given is null and must come back null, so this form resolves nothing by
    // itself.
    const FolderPathContext ctx(nullptr, rel, "/root/a/b", nullptr, nullptr);
    EXPECT_EQ(ctx.path, "/root/a/b");
    EXPECT_EQ(ctx.relativePath.Size(), 2u);
    EXPECT_EQ(ctx.entry, nullptr);
    EXPECT_EQ(ctx.parentEntry, nullptr);
    EXPECT_EQ(ctx.lookup, nullptr);
}

// The files controller as the path context sees it: a test tree under
// "/srv/f" whose names-on-disk index the test may forbid.
class PathContextController final : public FolderPathContext::Controller {
public:
    // Keeps a reference, so the tree must outlive the controller.
    explicit PathContextController(tree_fixture::Tree& t) : t_(t) {}
    std::string GetRelativePath(const std::string& fullPath) const override {
        const std::string prefix = "/srv/f/";
        // "/srv/f/a/b" becomes "a/b"; a path that lacks the prefix is returned whole. compare
        // clamps its range, so a string shorter than the prefix simply does not match. The
        // prefix's trailing slash keeps a sibling such as "/srv/fx" from matching.
        return fullPath.compare(0, prefix.size(), prefix) == 0 ? fullPath.substr(prefix.size()) : fullPath;
    }
    char GetDelimiter() const override { return '/'; }
    SyncFileEntry* GetRootEntry() const override { return &t_.root(); }
    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const override { return Walk(path, false); }
    SyncFileEntry* FindEntryWithNamesOnDisk(const PathVectorT<std::string>& path) const override {
        return Walk(path, true);
    }
    bool RefusesNamesOnDiskLookup() const override { return refuses; }

    // Public so that the test can switch it between cases while using one controller.
    bool refuses = false;

private:
    // Goes down from the root one component at a time and stops at the first miss with null. An
    // empty path gives the root itself.
    SyncFileEntry* Walk(const PathVectorT<std::string>& path, bool diskNames) const {
        SyncFileEntry* e = &t_.root();
        for (size_t i = 0; i < path.Size() && e != nullptr; ++i) {
            SyncFileEntry* byName = e->GetChildren().Find(path[i]);
            // With diskNames set, the names-on-disk index decides when no child has that name or
            // when the child found has a separate name on disk. For "d-disk/e" the first lookup by
            // name misses and the index supplies D; "e" then has no disk name and is taken
            // directly. Without diskNames a miss by name ends the walk.
            e = diskNames && (byName == nullptr || byName->HasNameOnDisk()) ? e->FindChildByDiskName(path[i]) : byName;
        }
        return e;
    }
    tree_fixture::Tree& t_;
};

TEST(FolderPathContextTest, ResolvesTheParentAndTheEntryOfAPath) {
    tree_fixture::Tree t;
    SyncFileEntry* a = t.Add(&t.root(), "a");
    SyncFileEntry* b = t.Add(a, "b", FT_FILE);
    SyncFileEntry* c = t.Add(a, "c", FT_FILE);
    // Gives the entry a name on disk that differs from its name in the tree, so that a lookup can
    // succeed by one and fail by the other.
    c->SetNameOnDisk("C-disk");
    SyncFileEntry* d = t.Add(&t.root(), "D", FT_DIRECTORY);
    d->SetNameOnDisk("d-disk");
    SyncFileEntry* e = t.Add(d, "e", FT_FILE);
    PathContextController fc(t);
    const struct {
        const char* path;
        bool refuses;
        SyncFileEntry* parent;
        SyncFileEntry* entry;
    } cases[] = {
        {"/srv/f/a", false, &t.root(), a},   // one component: the root is the parent
        {"/srv/f/a/b", false, a, b},
        {"/srv/f/a/x", false, a, nullptr},
        {"/srv/f/z/b", false, nullptr, nullptr},
        {"/srv/f/a/c", false, a, c},         // its own name, and it has a name on disk
        {"/srv/f/a/C-disk", false, a, c},    // by the names-on-disk index
        {"/srv/f/a/C-disk", true, a, nullptr},
        {"/srv/f/d-disk/e", false, d, e},    // the parent by its name on disk
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + (k.refuses ? " refused" : ""));
        // Must be set before the context is built, because the lookups run in its constructor.
        fc.refuses = k.refuses;
        const FolderPathContext ctx(std::string(k.path), fc);
        EXPECT_EQ(ctx.path, k.path);
        EXPECT_EQ(ctx.parentEntry, k.parent);
        // The parent and the entry resolve separately: "/srv/f/a/x" still yields the parent a with
        // no entry, and refusing the index for "C-disk" loses the entry but keeps the parent.
        EXPECT_EQ(ctx.entry, k.entry);
        EXPECT_EQ(ctx.lookup, nullptr);
    }

    // Without the create-lookup flag neither index is used.
    const SyncFileInfo lookup(std::string("/srv/f/a/C-disk"), 0u);
    const FolderPathContext exact(lookup, std::string("a/C-disk"), fc, false);
    // "a" is the folder's own name and is found without the index, while "C-disk" exists just as a
    // name on disk, so the entry stays null.
    EXPECT_EQ(exact.parentEntry, a);
    EXPECT_EQ(exact.entry, nullptr);
    ASSERT_NE(exact.lookup, nullptr);
    // The full path matches the one in the lookup, although the string passed beside it is
    // relative.
    EXPECT_EQ(exact.path, "/srv/f/a/C-disk");
    const FolderPathContext byParent(lookup, std::string("d-disk/e"), fc, false);
    // Here the parent itself is given by its name on disk. Its own name is "D", so without the
    // index even the parent is not found.
    EXPECT_EQ(byParent.parentEntry, nullptr);

    // Works in the opposite direction: starting from an entry, the full and the relative path are
    // derived from its place in the tree.
    const FolderPathContext fromEntry(b, fc);
    EXPECT_EQ(fromEntry.path, "/srv/f/a/b");
    EXPECT_EQ(fromEntry.relativePath.GetPath(2), "a/b");
    EXPECT_EQ(fromEntry.entry, b);
}

}  // namespace
