// File versions: the time modes at the folder's tolerance, the per-type
// comparison rules, the options a disk check uses, exact equality, the text
// form, versions read from lookups, and the copy an entry stores.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "LineCapture.h"
#include "TestShareContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/Sha1.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/util/FileInfo.h"
#include "support/TestFiles.h"

namespace pv_info_test {

using testsupport::ObjectStoreBridge;
using testsupport::TempDir;

// An object store that keeps links as objects and has no real folders.
class FlatBridge : public ObjectStoreBridge {
public:
    // With this true a link can equal a plain file, and the size of a link read from an entry is
    // the length of its target text.
    bool StoresSymlinksAsFiles() const override { return true; }
    // With this false, folder versions read from an entry get a fex value; on a bridge with real
    // folders it stays 0.
    bool SupportsFolders() const override { return false; }
};

// Builds a context with registered settings, a bridge and an empty ACL table. The resolution is
// the tolerance, in seconds, that time comparisons allow. Without a bridge argument the POSIX one
// is used. ACLs do not count until a test sets posixAclMode.
std::shared_ptr<ShareContext> Context(int resolution, std::shared_ptr<FSBridgeImplBase> bridge = nullptr) {
    auto ctx = std::make_shared<ShareContext>();
    ctx->settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*ctx->settings);
    ctx->settings->Set<int>(tsid::fs_mtime_resolution, resolution);
    ctx->bridge = bridge ? bridge : CreateFSBridgeForType(StorageType::Posix);
    ctx->acls = std::make_shared<FSAclStorage>();
    return ctx;
}

// Leaves hash, ctime, owner time and ACL unset, so a comparison turns on type, size and mtime
// unless the test fills in more. timesWritten decides whether the one-sided time modes treat this
// version's mtime as reliable.
PVInfo File(uint32_t mtime, uint64_t size, bool timesWritten) {
    PVInfo v;
    v.type = FT_FILE;
    v.mtime = mtime;
    v.size = size;
    v.flags = timesWritten ? PVInfo::kTimesWritten : 0;
    return v;
}

// With a tolerance of 2, 100 matches 102 but not 103. The written flag varies on the left version
// and stays set on the right one. Sizes are equal and ctimes unset, so the rows turn on the mtimes
// alone.
TEST(PVInfo, TimeModesAtTheTolerance) {
    const auto ctx = Context(2);
    struct Case {
        uint32_t mode;
        bool timesWritten;
        uint32_t mine, theirs;
        bool equal;
    } cases[] = {
        {0, true, 100, 102, true},   {0, true, 100, 103, false}, {0, true, 103, 100, false},
        {0, false, 102, 100, true},
        // Mode 1: an older local version is always equal; a newer one only
        // fails when its times were written and it exceeds the tolerance.
        {1, true, 100, 5000, true},  {1, true, 102, 100, true},  {1, true, 103, 100, false},
        {1, false, 5000, 100, true},
        // Mode 2: symmetric when written, else only a newer other version
        // beyond the tolerance differs.
        {2, true, 100, 103, false},  {2, true, 103, 100, false}, {2, false, 5000, 100, true},
        {2, false, 100, 102, true},  {2, false, 100, 103, false},
        {3, true, 0, 0xFFFFFFF0, true},
    };
    for (const Case& c : cases) {
        // The same mode goes to mtime and ctime. The last two fields turn on the fex and attribute
        // checks, which find nothing to compare in these versions.
        PVInfo::EqualsOptions options{c.mode, c.mode, true, true};
        EXPECT_EQ(File(c.mine, 7, c.timesWritten).Equals(File(c.theirs, 7, true), *ctx, options), c.equal)
            << "mode " << c.mode << " written " << c.timesWritten << " " << c.mine << " vs " << c.theirs;
    }
    // An unknown time widens to -1, not to a huge number.
    PVInfo::EqualsOptions exact{0, 0, true, true};
    // Read as -1, the unset time is 2 away from 1, which the tolerance allows, and 3 away from 2
    // in the next line, which it does not.
    EXPECT_TRUE(File(0xFFFFFFFF, 7, true).Equals(File(1, 7, true), *ctx, exact));
    EXPECT_FALSE(File(0xFFFFFFFF, 7, true).Equals(File(2, 7, true), *ctx, exact));
}

TEST(PVInfo, RulesByType) {
    // With a tolerance of 0 a single second counts, so a row that passes with different mtimes
    // shows that the type really ignores them.
    const auto local = Context(0);
    const auto flat = Context(0, std::make_shared<FlatBridge>());
    const PVInfo::EqualsOptions exact{0, 0, true, true};
    // Takes the version by value and returns the changed copy, so the base versions below stay
    // untouched and a row shows just the fields it changes.
    auto with = [](PVInfo v, auto change) {
        change(v);
        return v;
    };
    // Both hashes have the 20 bytes of a SHA-1 and differ in content, which makes a mismatch
    // possible; an empty hash would match either of them.
    const ByteVector h1(std::string(20, 'a')), h2(std::string(20, 'b'));
    PVInfo folder = with(PVInfo(), [](PVInfo& v) { v.type = FT_DIRECTORY; v.mtime = 1; });
    PVInfo stream = with(PVInfo(), [&](PVInfo& v) { v.type = FT_STREAM; v.size = 4; v.hash = h1; v.mtime = 1; });
    // Size and mtime are those of File(10, 4, true), which has no hash to contradict h1. Against
    // that file the bridge alone decides: equal where links are stored as objects, different where
    // they are real links.
    PVInfo link = with(PVInfo(), [&](PVInfo& v) { v.type = FT_SYMLINK; v.size = 4; v.mtime = 10; v.hash = h1; });
    struct Case {
        const char* what;
        // A reference, so the contexts created above have to outlive the table.
        const ShareContext& ctx;
        PVInfo a, b;
        bool equal;
    } cases[] = {
        {"folders ignore mtime", *local, folder, with(folder, [](PVInfo& v) { v.mtime = 999; }), true},
        {"folders compare known ctimes", *local, with(folder, [](PVInfo& v) { v.ctime = 5; }),
         with(folder, [](PVInfo& v) { v.ctime = 6; }), false},
        {"folder with unknown ctime", *local, folder, with(folder, [](PVInfo& v) { v.ctime = 6; }), true},
        {"empty hash matches any", *local, File(1, 3, true), with(File(1, 3, true), [&](PVInfo& v) { v.hash = h1; }),
         true},
        {"two hashes must match", *local, with(File(1, 3, true), [&](PVInfo& v) { v.hash = h2; }),
         with(File(1, 3, true), [&](PVInfo& v) { v.hash = h1; }), false},
        {"file sizes", *local, File(1, 3, true), File(1, 4, true), false},
        {"streams ignore times", *local, stream, with(stream, [](PVInfo& v) { v.mtime = 500; }), true},
        {"stream hashes", *local, stream, with(stream, [&](PVInfo& v) { v.hash = h2; }), false},
        {"links ignore times", *local, link, with(link, [](PVInfo& v) { v.mtime = 900; }), true},
        {"link as object equals file", *flat, link, File(10, 4, true), true},
        {"link as object, other size", *flat, link, File(10, 5, true), false},
        {"link on real folders", *local, link, File(10, 4, true), false},
        {"types differ", *local, File(1, 0, true), with(File(1, 0, true), [](PVInfo& v) { v.type = FT_EMPTY_FILE; }),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.a.Equals(c.b, c.ctx, exact), c.equal) << c.what;

    LineCapture lines;
    // Type 9 has no comparison rule. Such a version is not even equal to itself, which keeps an
    // unknown type from passing as unchanged.
    PVInfo odd = with(PVInfo(), [](PVInfo& v) { v.type = 9; });
    EXPECT_FALSE(odd.Equals(odd, *local, exact));
    // The tag is matched literally, so changing it in the logging code breaks this check.
    EXPECT_TRUE(lines.Saw("sync/fs/PVInfo:362"));
}

// A state taken within the file's mtime second cannot show a same-size
// rewrite in that second; only files have content to compare.
TEST(PVInfo, RacilyCleanStates) {
    struct Case {
        uint32_t type;
        uint32_t mtime;
        int64_t takenFrom;
        int64_t takenTo;
        bool racy;
    };
    // The rows fit a window from takenFrom to takenTo plus one second. For a state taken from 1000
    // to 1002, an mtime of 1002 is racy and 1004 is not. The extra second covers a clock read just
    // before the file was stamped. An unset mtime, a folder, a link and a missing file are not
    // racy whatever the window.
    const Case cases[] = {
        {FT_FILE, 1000, 1000, 1000, true},   // taken in the mtime second
        {FT_FILE, 1000, 1001, 1001, false},  // the mtime second was over
        {FT_FILE, 1001, 1000, 1000, true},   // the clock read just before the stamp
        {FT_FILE, 1005, 1000, 1000, false},  // a later mtime: a rewrite stamps the present
        {FT_FILE, 1000, 1000, 1002, true},   // hashing from the mtime second into later ones
        {FT_FILE, 1002, 1000, 1002, true},   // stamped while the state was taken
        {FT_FILE, 1000, 1001, 1003, false},  // begun after the mtime second
        {FT_FILE, 1004, 1000, 1002, false},
        {FT_FILE, PVInfo::kUnsetTime, 1000, 1000, false},
        {FT_FILE, 0xFFFFFFFEu, 1000, 1000, false},
        {FT_DIRECTORY, 1000, 1000, 1000, false},
        {FT_SYMLINK, 1000, 1000, 1000, false},
        {FT_NONE, 1000, 1000, 1000, false},
    };
    for (const Case& c : cases) {
        PVInfo v;
        v.type = c.type;
        // The size is the same in all rows, so the folder and link rows are decided by their type
        // and not by a missing size.
        v.size = 3;
        v.mtime = c.mtime;
        EXPECT_EQ(v.IsRacilyClean(c.takenFrom, c.takenTo), c.racy)
            << c.type << " " << c.mtime << " " << c.takenFrom << "-" << c.takenTo;
    }
}

TEST(PVInfo, PlaceholderFexAndAcls) {
    const auto flat = Context(0, std::make_shared<FlatBridge>());
    PVInfo a = File(1, 3, true), b = File(1, 3, true);
    // The two versions now differ in the placeholder bit alone. It does not count until the
    // context has placeholders switched on, as the next checks show.
    b.flags |= PVInfo::kPlaceholder;
    EXPECT_TRUE(a.Equals(b, *flat, PVInfo::EqualsOptions{0, 0, true, true}));
    flat->placeholders = true;
    EXPECT_FALSE(a.Equals(b, *flat, PVInfo::EqualsOptions{0, 0, true, true}));
    flat->placeholders = false;
    // A placeholder compares its partial bit.
    PVInfo partial = b;
    // Both sides are placeholders here, so the partial bit decides even though the context's
    // placeholders setting is off again.
    partial.flags |= PVInfo::kPartialPlaceholder;
    EXPECT_FALSE(b.Equals(partial, *flat, PVInfo::EqualsOptions{0, 0, true, true}));

    PVInfo f1, f2;
    f1.type = f2.type = FT_DIRECTORY;
    // The two folders differ in fex alone. The bool form of Equals takes the disk check flag in
    // place of an options object.
    f1.SetFex(1);
    f2.SetFex(2);
    EXPECT_FALSE(f1.Equals(f2, *flat, false));
    EXPECT_TRUE(f1.Equals(f2, *flat, true));  // a disk check ignores fex

    // ACLs count only under a mode that applies them.
    const auto ctx = Context(0);
    PVInfo owned = File(1, 3, true), other = File(1, 3, true);
    // SetAcl puts the ACL into the context's table and keeps just the id in the version. Equal
    // content gets the same id, as the version named same shows below, so an id can stand for its
    // ACL in a comparison. That holds within one context, since the ids belong to its table.
    owned.SetAcl(FSAclPosix(1, 2, 0644, "u", "g"), *ctx);
    other.SetAcl(FSAclPosix(1, 2, 0600, "u", "g"), *ctx);
    EXPECT_NE(owned.aclId, other.aclId);
    EXPECT_TRUE(owned.Equals(other, *ctx, false));
    ctx->posixAclMode = 1;
    EXPECT_FALSE(owned.Equals(other, *ctx, false));
    // A version without an ACL counts as different, not as unknown. An empty hash is treated the
    // other way and matches.
    EXPECT_FALSE(owned.Equals(File(1, 3, true), *ctx, false));
    PVInfo same = File(1, 3, true);
    same.SetAcl(FSAclPosix(1, 2, 0644, "u", "g"), *ctx);
    EXPECT_EQ(same.aclId, owned.aclId);
    EXPECT_TRUE(owned.Equals(same, *ctx, false));
}

TEST(PVInfo, DiskCheckOptions) {
    // A setting of -1 asks for the default: mode 2 in a normal comparison and mode 0 in a disk
    // check. A disk check also turns the one-sided mode 1 into 0 but leaves 3 alone, so settings
    // of 1 and 3 come out as 0 and 3. It switches off the fex and attribute checks as well.
    struct Case {
        int exact, exactCtime;
        bool diskCheck;
        PVInfo::EqualsOptions want;
    } cases[] = {
        {-1, -1, false, {2, 2, true, true}}, {-1, -1, true, {0, 0, false, false}},
        {3, 3, true, {3, 3, false, false}},  {1, 0, false, {1, 0, true, true}},
        {1, 3, true, {0, 3, false, false}},
    };
    for (const Case& c : cases) {
        // The resolution of -1 plays no part in the options checked here. A new context per row
        // keeps the settings of one row out of the next.
        const auto ctx = Context(-1);
        ctx->settings->Set<int>(tsid::transfer_job_exact_timestamps, c.exact);
        ctx->settings->Set<int>(tsid::transfer_job_exact_ctime_timestamps, c.exactCtime);
        const PVInfo::EqualsOptions got = PVInfo::MakeOptions(*ctx, c.diskCheck);
        EXPECT_EQ(got.mtimeMode, c.want.mtimeMode) << c.exact << " " << c.diskCheck;
        EXPECT_EQ(got.ctimeMode, c.want.ctimeMode) << c.exactCtime << " " << c.diskCheck;
        EXPECT_EQ(got.checkFex, c.want.checkFex);
        EXPECT_EQ(got.checkAttributes, c.want.checkAttributes);
    }
    // A cloud storage that cannot set times compares one-sided by default.
    EXPECT_EQ(PVInfo::MakeOptions(*Context(-1, std::make_shared<ObjectStoreBridge>()), false).mtimeMode, 1u);
}

TEST(PVInfo, AttributesReplaceTimesAndHash) {
    const auto ctx = Context(0);
    PVInfo a = File(100, 3, false), b = File(500, 3, true);
    FSMetaImplBase::Attributes meta;
    // The record differs from the version on purpose: the version has mtime 100 and no hash, the
    // record has 500 and a hash.
    meta.modificationTime = 500;
    meta.hash = ByteVector(std::string(20, 'z'));
    a.attributes = meta;
    EXPECT_EQ(a.GetHash(), meta.hash);  // the record's hash while the version has none
    PVInfo::EqualsOptions options{1, 3, false, false};
    // Copies the record's time and hash into the version and changes the options in place: the
    // mtime mode goes from 1 to 0. The comparison that follows has to use the same options object,
    // or it would still run one-sided.
    a.ApplyAttributes(options);
    EXPECT_EQ(a.mtime, 500u);
    EXPECT_EQ(options.mtimeMode, 0u);
    EXPECT_EQ(options.ctimeMode, 3u);  // the record has no ctime
    EXPECT_EQ(a.hash, meta.hash);
    // Both mtimes are now 500, so even the exact mode passes. The other version has no hash, which
    // matches the one just copied.
    EXPECT_TRUE(a.Equals(b, *ctx, options));

    // Differing records fail only when attributes are checked.
    PVInfo c = File(1, 3, true), d = File(1, 3, true);
    // Both versions get a record, so the outcome cannot hinge on one being absent; the mode in the
    // second record is the sole difference.
    c.attributes = FSMetaImplBase::Attributes{};
    d.attributes = FSMetaImplBase::Attributes{};
    d.attributes->mode = 0100644;
    EXPECT_FALSE(c.Equals(d, *ctx, PVInfo::EqualsOptions{0, 0, true, true}));
    EXPECT_TRUE(c.Equals(d, *ctx, PVInfo::EqualsOptions{0, 0, true, false}));
}

TEST(PVInfo, ExactEqualityResetAndValidate) {
    PVInfo a = File(1, 3, true);
    PVInfo b = a;
    b.otime = 77;
    // This assignment drops the written flag that a has and sets kLocal instead, and the owner
    // times differ as well. None of the three counts for operator==, while the placeholder bit set
    // next does.
    b.flags = PVInfo::kLocal;
    EXPECT_TRUE(a == b);
    b.flags |= PVInfo::kPlaceholder;
    EXPECT_FALSE(a == b);
    b = a;
    // An empty record is not the same as no record: its mere presence makes the versions differ.
    b.attributes = FSMetaImplBase::Attributes{};
    EXPECT_FALSE(a == b);
    a.attributes = FSMetaImplBase::Attributes{};
    // Both sides have a record again, so the check below rests on one record having a hash and the
    // other none.
    a.attributes->hash = ByteVector(std::string(20, 'h'));
    EXPECT_FALSE(a == b);  // strict: an empty hash is not a wildcard

    PVInfo r = File(9, 9, false);
    r.otime = 5;
    r.hash = ByteVector(std::string(20, 'q'));
    r.attributes = FSMetaImplBase::Attributes{};
    // Reset clears the type and the hash and sets the flags to kTimesWritten, although this
    // version started without that flag. Owner time and attribute record survive, so code that
    // reuses a version after Reset still carries the old ones.
    r.Reset();
    EXPECT_EQ(r.type, 0u);
    EXPECT_EQ(r.flags, PVInfo::kTimesWritten);
    EXPECT_TRUE(r.hash.empty());
    EXPECT_EQ(r.otime, 5u);
    EXPECT_TRUE(r.attributes.has_value());

    struct Case {
        uint32_t type;
        uint32_t mtime;
        uint64_t size;
        bool valid;
    } cases[] = {
        {FT_FILE, 0xFFFFFFFF, 1, false}, {FT_FILE, 1, ~uint64_t{0}, false}, {FT_FILE, 1, 1, true},
        {FT_STREAM, 0xFFFFFFFF, ~uint64_t{0}, false}, {FT_STREAM, 0xFFFFFFFF, 1, true},
        {FT_DIRECTORY, 0xFFFFFFFF, ~uint64_t{0}, true},
    };
    for (const Case& c : cases) {
        PVInfo v;
        v.type = c.type;
        v.mtime = c.mtime;
        v.size = c.size;
        EXPECT_EQ(v.Validate(), c.valid) << c.type << " " << c.mtime;
        // Validate changes the version when it fails: the type becomes 0, so it reads as no
        // version afterwards. A version that passes keeps its type.
        EXPECT_EQ(v.type, c.valid ? c.type : 0u);
    }
}

TEST(PVInfo, TextForm) {
    const auto local = Context(0);
    const auto flat = Context(0, std::make_shared<FlatBridge>());
    // Without a type the fixed text stands for the whole version and no field is printed.
    EXPECT_EQ(PVInfo().GetFmt(*local)->ToString(), "pvi[NULL]");
    PVInfo v = File(5, 10, true);
    // Fields that are unset, such as ctime and hash, leave no empty label behind.
    EXPECT_EQ(v.ToString(*local), "pvi[type:1 s:10 mt:5]");
    v.ctime = 4;
    v.otime = 9;
    v.hash = ByteVector("\x01\xab", 2);
    v.etag = "E";
    // The etag is already set but missing from the next text. It appears in the one after that,
    // once kLocal and the partial bit have been added to the flags.
    v.flags |= PVInfo::kPlaceholder;
    EXPECT_EQ(v.ToString(*local), "pvi[type:1 s:10 mt:5 ct:4 h:01AB ot:9 sph:full]");
    v.flags |= PVInfo::kLocal | PVInfo::kPartialPlaceholder;
    v.aclId = 12345;  // not in the table: an empty text
    EXPECT_EQ(v.ToString(*local), "pvi[type:1 s:10 mt:5 ct:4 h:01AB ot:9 acl: etag:E sph:part]");

    PVInfo folder;
    folder.type = FT_DIRECTORY;
    folder.size = 0;
    folder.mtime = 1;
    // The fex value is printed for 1 but not for 2 or 3, and just where the bridge has no real
    // folders. On the POSIX bridge the text leaves it out for all three values.
    for (uint32_t fex : {1u, 2u, 3u}) {
        folder.SetFex(fex);
        const bool printed = folder.ToString(*flat).find(" fex") != std::string::npos;
        EXPECT_EQ(printed, fex == 1) << fex;
        EXPECT_EQ(folder.ToString(*local).find(" fex"), std::string::npos);
    }
}

TEST(PVInfo, FromLookups) {
    const auto ctx = Context(0);
    TempDir dir("pvi_");
    { std::ofstream(dir / "f") << "hello"; }
    // The target does not exist, so the lookup further down has to describe the link itself and
    // cannot follow it.
    ASSERT_EQ(::symlink("target/x", (dir / "l").c_str()), 0);

    // A path that is not there gives a version of type 0, not an error, so a caller tells the two
    // apart by the type.
    const PVInfo missing(SyncFileInfo(dir / "none", 0u), *ctx);
    EXPECT_EQ(missing.type, 0u);
    EXPECT_EQ(missing.ToString(*ctx), "pvi[NULL]");

    // Kept in a variable, so the mtime check compares with the very lookup the version was built
    // from and not with a later one.
    const SyncFileInfo fileInfo(dir / "f", 0u);
    const PVInfo file(fileInfo, *ctx);
    EXPECT_EQ(file.type, uint32_t{FT_FILE});
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.mtime, uint32_t(fileInfo.GetModificationTime()));
    // A version read from disk is local and its times count as written, so the one-sided modes
    // compare it strictly where the flag matters.
    EXPECT_EQ(file.flags, PVInfo::kLocal | PVInfo::kTimesWritten);
    EXPECT_EQ(file.aclId, PVInfo::kNoAcl);  // the folder's ACL mode is off
    EXPECT_FALSE(file.attributes.has_value());
    EXPECT_TRUE(file.Equals(PVInfo(fileInfo, *ctx), *ctx, true));

    const PVInfo link(SyncFileInfo(dir / "l", 0u), *ctx);
    ASSERT_EQ(link.type, uint32_t{FT_SYMLINK});
    Sha1 sha;
    // The hash of a link is the SHA-1 of its target text, 8 bytes here, without a terminating
    // zero. Comparisons ignore the times of links, so a new target of the same length shows
    // through this hash.
    sha.Update("target/x", 8);
    ByteVector want;
    want.resize(20);
    sha.Final(want.data(), want.size());
    EXPECT_EQ(link.hash, want);

    // The lookup result is the same as before; the mode is consulted when the version is built
    // from it. The ACL then goes into the context's table, and its id leads back to a POSIX ACL.
    ctx->posixAclMode = 1;
    const PVInfo owned(fileInfo, *ctx);
    ASSERT_NE(owned.aclId, PVInfo::kNoAcl);
    EXPECT_EQ(ctx->acls->GetAclObject(owned.aclId)->GetType(), FSAclBase::kPosix);
}

TEST(PVInfo, StoredInEntry) {
    const auto ctx = Context(0);
    LineCapture lines;
    SyncFileEntry e;
    EXPECT_EQ(e.GetPVInfo().type, 0u);
    EXPECT_EQ(e.GetDiskSize(), 0u);
    // Cleared by hand first, so that IsModified afterwards reports what ClearPVInfo did. Clearing
    // an entry that holds no version neither marks it as modified nor writes a log line.
    e.SetFlag(SyncFileEntry::modified, false);
    e.ClearPVInfo(*ctx);
    EXPECT_FALSE(e.IsModified());
    EXPECT_FALSE(lines.Saw("Set new pvinfo"));

    PVInfo v = File(100, 4096, true);
    v.ctime = 50;
    v.hash = ByteVector(std::string(20, 'k'));
    v.etag = "tag";
    v.otime = 42;
    // The context's ACL table is empty, yet this id has to come back unchanged: the entry keeps
    // the number without needing the ACL behind it.
    v.aclId = 3;
    v.attributes = FSMetaImplBase::Attributes{};
    v.attributes->mode = 0100600;
    v.SetFex(2);
    e.SetPVInfo(v, *ctx);
    EXPECT_TRUE(e.IsModified());
    EXPECT_TRUE(lines.Saw("Set new pvinfo for file"));
    const PVInfo back = e.GetPVInfo();
    EXPECT_TRUE(back == v);
    // operator== skips the owner time and some of the flags, so both need a check of their own to
    // prove the round trip.
    EXPECT_EQ(back.otime, 42u);
    EXPECT_EQ(back.flags, v.flags);
    EXPECT_EQ(e.GetDiskSize(), 4096u);
    EXPECT_EQ(e.GetPVInfoHash(), v.hash);

    // Storing the same version again changes nothing.
    e.SetFlag(SyncFileEntry::modified, false);
    PVInfo sameButOwner = v;
    sameButOwner.otime = 99;
    // The owner time does not count for equality, so this is the same version and the entry stays
    // unmodified. The new time is not stored either: the check after the next store still finds
    // 42, not 99.
    e.SetPVInfo(sameButOwner, *ctx);
    EXPECT_FALSE(e.IsModified());

    // No ACL id, owner time or attributes: the stored ones stay.
    PVInfo bare = File(200, 1, true);
    e.SetPVInfo(bare, *ctx);
    const PVInfo kept = e.GetPVInfo();
    EXPECT_EQ(kept.mtime, 200u);
    EXPECT_EQ(kept.aclId, 3u);
    EXPECT_EQ(kept.otime, 42u);
    EXPECT_TRUE(kept.attributes.has_value());
    // The etag is treated differently from the three fields above: an empty one in the new version
    // wipes the stored one.
    EXPECT_TRUE(kept.etag.empty());

    // Clearing goes further than storing a bare version: the attribute record, which the bare
    // version left in place, is gone as well.
    e.ClearPVInfo(*ctx);
    EXPECT_FALSE(e.HasDiskSize());
    EXPECT_EQ(e.GetPVInfo().type, 0u);
    EXPECT_TRUE(e.GetPVInfoHash().empty());
    EXPECT_FALSE(e.GetPVInfo().attributes.has_value());
}

TEST(PVInfo, EntryHashAndSignature) {
    SyncFileEntry e;
    e.SetOwnerTimeRaw(0x0102030405060708ull);
    e.SetOwnerIDRaw(9);
    e.SetTimeRaw(10);
    e.SetMTimeRaw(11);
    e.SetTotalPiecesRaw(12);
    const ByteVector sig = e.GetSignature();
    // The signature is the owner time in 8 bytes, then owner id, time, mtime and piece count in 4
    // bytes each, all with the low byte first: 8 + 4 * 4 = 24. The owner time has eight different
    // bytes, so a wrong byte order would show.
    const uint8_t want[24] = {8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0};
    EXPECT_EQ(sig, ByteVector(want, sizeof(want)));

    const ShareContext ctx;
    std::string zeroHead(8, '\0');
    struct Case {
        std::string stored;
        bool usable;
    } cases[] = {{zeroHead + std::string(12, 'x'), false}, {std::string(7, '\0') + std::string(13, 'x'), true}};
    // A stored hash that begins with eight zero bytes is treated as absent. The second row has
    // seven zero bytes and then an x, which is enough to make the hash usable. Both strings are 20
    // bytes long, so the length does not decide.
    for (const Case& c : cases) {
        SyncFileEntry f(ctx, PathVectorT<std::string>(), ByteVector(c.stored), 1, 10, FT_FILE);
        EXPECT_EQ(f.GetHash().empty(), !c.usable);
    }
}

TEST(PVInfo, EntryMetadataAttributes) {
    const auto ctx = Context(0);
    ctx->posixAclMode = 1;
    std::unique_ptr<FSAclBase> posixAcl = std::make_unique<FSAclPosix>(1, 2, 0640, "u", "g");
    const uint32_t posix = ctx->acls->Intern(posixAcl).first;
    BencodedDict windows;
    windows.InsertInt("type", 1);
    windows.InsertString("sddl", "D:", 2);
    std::unique_ptr<FSAclBase> windowsAcl = FSAclBase::FromDict(windows);
    const uint32_t other = ctx->acls->Intern(windowsAcl).first;
    const ByteVector hash(std::string(20, 'm'));
    struct Case {
        FileType type;
        uint32_t perm;
        bool withAcls;
        // The file type bits joined with the permissions. A file with 0744 comes out as 0755 and
        // one with 0644 stays as it is, while a folder with no stored permissions gets 0755. In
        // the last row the permissions are 0 and the 0640 comes from the POSIX ACL.
        uint32_t mode;
        // The entry has 30 in all rows, but for a folder the record's time stays unset.
        uint32_t mtime;
    } cases[] = {
        {FT_FILE, 0644, false, 0100644, 30},      {FT_FILE, 0744, false, 0100755, 30},
        {FT_DIRECTORY, 0, false, 040755, 0xFFFFFFFF}, {FT_FILE, 0, true, 0100640, 30},
    };
    for (const Case& c : cases) {
        SyncFileEntry e(*ctx, PathVectorT<std::string>(), hash, 7, 100, c.type);
        e.SetPermRaw(c.perm);
        e.SetCTimeRaw(20);
        e.SetMTimeRaw(30);
        if (c.withAcls) {
            // Two ids as 32-bit numbers with the low byte first, the layout of the entry's ACL
            // field, number 5. Just the low bytes are filled in, which is correct while the ids of
            // this new table stay below 256.
            const uint8_t ids[8] = {uint8_t(posix), 0, 0, 0, uint8_t(other), 0, 0, 0};
            ASSERT_TRUE(FileEntryExtra(&e).Set(5, ids, sizeof(ids), sizeof(ids)));
        }
        const FSMetaImplBase::Attributes a = e.BuildFSMetaAttributes(*ctx);
        EXPECT_EQ(a.mode, c.mode) << c.type << " " << c.perm;
        EXPECT_EQ(a.creationTime, 20u);
        EXPECT_EQ(a.modificationTime, c.mtime);
        EXPECT_EQ(a.pieceCount, 7u);
        EXPECT_EQ(a.hash, hash);
        // The POSIX ACL is applied on disk; only the one the disk cannot hold
        // travels in the record.
        EXPECT_EQ(a.aclIds, c.withAcls ? std::vector<uint32_t>{other} : std::vector<uint32_t>{});
    }
}

}  // namespace pv_info_test

namespace pv_info_test::from_entry {

// Numbers of the extra fields that FileEntryExtra stores with an entry. They have to agree with
// what the PVInfo constructor reads back, or the fields set here would be missed.
constexpr uint32_t kHashField = 3;
constexpr uint32_t kLinkField = 4;
constexpr uint32_t kAclField = 5;
constexpr uint32_t kEtagField = 6;
// Eight different bytes, so a key stored in the wrong byte order would not match in the rename
// rows.
constexpr uint64_t kOwnKey = 0x0102030405060708ull;

// ASSERT_TRUE needs a function that returns void, and a failure leaves this helper without ending
// the calling test. For text the last argument is one more than the length; the binary fields pass
// the length itself.
void SetText(SyncFileEntry& e, uint32_t field, const std::string& text) {
    ASSERT_TRUE(FileEntryExtra(&e).Set(field, text.data(), text.size(), text.size() + 1));
}

// A complete local file of one piece: mtime 100 (the storage holds 120),
// ctime 50, owner time 77, a content hash, its owner sets times.
SyncFileEntry LocalFile() {
    SyncFileEntry e;
    e.SetTypeRaw(FT_FILE);
    e.SetStateRaw(SyncFileEntry::kCreated);
    e.SetSizeRaw(10);
    e.SetTotalPiecesRaw(1);
    // One piece out of one makes the file complete. The rows turn it into an incomplete file by
    // setting this to 0.
    e.SetHavePiecesRaw(1);
    e.SetMTimeRaw(100);
    e.SetCTimeRaw(50);
    // Wins over the 100 set above: versions built from this entry have mtime 120 until storing a
    // version resets it.
    e.SetRMTime(120);
    e.SetOwnerTimeRaw(77);
    // With 2 the built version carries kTimesWritten; the row that sets 0 gets a version without
    // it.
    e.SetWriteTimesRaw(2);
    const std::string hash(20, 'h');
    FileEntryExtra(&e).Set(kHashField, hash.data(), hash.size(), hash.size());
    return e;
}

// Fills the 16-byte rename record: the agent's key in bytes 0 to 7 and the owner time in bytes 8
// to 15, both with the low byte first. For kOwnKey the record begins with 08 and byte 7 is 01.
void RenamedBy(SyncFileEntry& e, uint64_t agent, uint64_t otime) {
    uint8_t record[16];
    for (int i = 0; i < 8; ++i) {
        record[i] = static_cast<uint8_t>(agent >> (8 * i));
        record[8 + i] = static_cast<uint8_t>(otime >> (8 * i));
    }
    e.SetRenameRecord(record);
}

TEST(PVInfo, FromEntry) {
    struct Row {
        const char* name;
        // Turns the complete file into the case of the row. A plain function pointer can hold
        // these lambdas because they capture nothing.
        void (*change)(SyncFileEntry&);
        // Both go to the constructor. With current set, an incomplete file still counts as a file
        // and keeps its owner time; with placeholders set, it becomes a partial placeholder with
        // owner time 0. With neither it gets no type.
        bool current, placeholders;
        uint32_t type;
        uint32_t flags;
        // A foreign owner gives 0, unless the rename record names this context's own key: then the
        // record's time, 55, is used. A record from another agent changes nothing for a local
        // file, which keeps its 77.
        uint64_t otime;
    };
    constexpr uint32_t kLocalWritten = PVInfo::kLocal | PVInfo::kTimesWritten;
    constexpr uint32_t kPartial = PVInfo::kPlaceholder | PVInfo::kPartialPlaceholder;
    const Row rows[] = {
        {"complete local file", [](SyncFileEntry&) {}, false, false, FT_FILE, kLocalWritten, 77},
        {"incomplete", [](SyncFileEntry& e) { e.SetHavePiecesRaw(0); }, false, false, FT_NONE, kLocalWritten, 0},
        {"incomplete, present state", [](SyncFileEntry& e) { e.SetHavePiecesRaw(0); }, true, false, FT_FILE,
         kLocalWritten, 77},
        {"incomplete placeholder", [](SyncFileEntry& e) { e.SetHavePiecesRaw(0); }, false, true, FT_FILE,
         kLocalWritten | kPartial, 0},
        {"complete placeholder", [](SyncFileEntry&) {}, false, true, FT_FILE, kLocalWritten | PVInfo::kPlaceholder,
         77},
        {"system placeholder", [](SyncFileEntry& e) { e.SetFlag(SyncFileEntry::systemPlaceholder, true); }, false,
         false, FT_FILE, kLocalWritten | PVInfo::kPlaceholder, 77},
        {"foreign owner", [](SyncFileEntry& e) { e.SetOwnerIDRaw(3); }, false, false, FT_FILE,
         PVInfo::kTimesWritten, 0},
        {"foreign owner, renamed here",
         [](SyncFileEntry& e) {
             e.SetOwnerIDRaw(3);
             RenamedBy(e, kOwnKey, 55);
         },
         false, false, FT_FILE, PVInfo::kTimesWritten, 55},
        {"local, renamed elsewhere", [](SyncFileEntry& e) { RenamedBy(e, kOwnKey + 1, 55); }, false, false, FT_FILE,
         kLocalWritten, 77},
        {"entity tag, times unknown",
         [](SyncFileEntry& e) {
             e.SetWriteTimesRaw(0);
             SetText(e, kEtagField, "v1");
         },
         false, false, FT_FILE, PVInfo::kLocal, 77},
    };
    const auto ctx = Context(0);
    ctx->ownShortKey = kOwnKey;
    for (const Row& r : rows) {
        // A new entry for each row, since change modifies it and a leftover would alter the rows
        // after it.
        SyncFileEntry e = LocalFile();
        r.change(e);
        const PVInfo v(e, *ctx, r.current, r.placeholders);
        EXPECT_EQ(v.type, r.type) << r.name;
        EXPECT_EQ(v.flags, r.flags) << r.name;
        EXPECT_EQ(v.otime, r.otime) << r.name;
        // These fields are filled in even for the row whose type is FT_NONE. A version without a
        // type is therefore not empty, and its type has to be looked at first.
        EXPECT_EQ(v.size, 10u) << r.name;
        EXPECT_EQ(v.mtime, 120u) << r.name;
        EXPECT_EQ(v.ctime, 50u) << r.name;
        EXPECT_EQ(v.hash, ByteVector(std::string(20, 'h'))) << r.name;
        EXPECT_EQ(v.etag, e.GetEtag()) << r.name;
        EXPECT_FALSE(v.attributes.has_value()) << r.name;
    }
}

TEST(PVInfo, FromEntryStoredVersion) {
    const auto ctx = Context(0);
    SyncFileEntry e = LocalFile();
    PVInfo stored = File(300, 4, true);
    stored.otime = 42;
    stored.etag = "s";
    e.SetPVInfo(stored, *ctx);
    // The stored version, without its owner time; the present state when
    // asked for.
    const PVInfo kept(e, *ctx, false, false);
    // The comparison ignores the owner time, so the next line checks by itself that the stored 42
    // was not handed out.
    EXPECT_TRUE(kept == stored);
    EXPECT_EQ(kept.otime, 0u);
    // Storing a version reset the storage's own times.
    const PVInfo now(e, *ctx, true, false);
    // The entry's own mtime, not the 120 that LocalFile had set as the storage's time.
    EXPECT_EQ(now.mtime, 100u);
    EXPECT_EQ(now.otime, 77u);
}

TEST(PVInfo, FromEntryLinksFoldersAndAcls) {
    const auto flat = Context(0, std::make_shared<FlatBridge>());
    SyncFileEntry link = LocalFile();
    link.SetTypeRaw(FT_SYMLINK);
    link.SetFlag(SyncFileEntry::selected, true);
    link.SetFlag(SyncFileEntry::exists, true);
    // The entry says size 10, while this text has 8 characters, so the 8 expected below can come
    // from the target alone.
    SetText(link, kLinkField, "target/x");
    const PVInfo l(link, *flat, false, false);
    Sha1 sha;
    sha.Update("target/x", 8);
    ByteVector want;
    want.resize(20);
    sha.Final(want.data(), want.size());
    EXPECT_EQ(l.hash, want);
    EXPECT_EQ(l.size, 8u);  // kept as an object: its size is the target's

    // A folder the storage only knows through its children: existing as
    // an object of its own or not; absent but current on such a storage.
    SyncFileEntry folder;
    folder.SetTypeRaw(FT_DIRECTORY);
    folder.SetStateRaw(SyncFileEntry::kCreated);
    folder.SetFlag(SyncFileEntry::selected, true);
    folder.SetFlag(SyncFileEntry::exists, true);
    folder.SetFlag(SyncFileEntry::explicitFolder, true);
    EXPECT_EQ(PVInfo(folder, *flat, false, false).GetFex(), 1u);
    folder.SetFlag(SyncFileEntry::explicitFolder, false);
    // Without the explicit flag the folder is known through its children alone, which gives 2 in
    // place of 1.
    EXPECT_EQ(PVInfo(folder, *flat, false, false).GetFex(), 2u);
    folder.SetFlag(SyncFileEntry::exists, false);
    EXPECT_EQ(PVInfo(folder, *flat, true, false).GetFex(), 1u);
    // The same folder on a bridge with real folders: the distinction does not apply and fex stays
    // 0.
    EXPECT_EQ(PVInfo(folder, *Context(0), true, false).GetFex(), 0u);
    // Without the exists flag, and without asking for the present state, the folder yields no
    // version at all.
    EXPECT_EQ(PVInfo(folder, *flat, false, false).type, 0u);

    // The first ACL that exists, applies under the mode and is valid.
    const auto ctx = Context(0);
    PVInfo probe;
    probe.SetAcl(FSAclPosix(1, 2, 0644, "", "g"), *ctx);  // no owner name: invalid in mode 2
    const uint32_t invalid = probe.aclId;
    probe.SetAcl(FSAclPosix(1, 2, 0600, "u", "g"), *ctx);
    const uint32_t valid = probe.aclId;
    SyncFileEntry owned = LocalFile();
    // The list is searched in order. The id 9 is not in the table and is passed over. The ACL
    // without an owner name comes before the complete one, so mode 2 has to go on past it to reach
    // the last id.
    const uint32_t ids[3] = {9, invalid, valid};
    uint8_t bytes[12];
    // Writes the ids as 32-bit numbers with the low byte first: the first fills bytes 0 to 3, the
    // second 4 to 7, the third 8 to 11.
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(ids[i] >> (8 * b));
    FileEntryExtra(&owned).Set(kAclField, bytes, sizeof(bytes), sizeof(bytes));
    EXPECT_EQ(PVInfo(owned, *ctx, false, false).aclId, PVInfo::kNoAcl);  // the mode is off
    ctx->posixAclMode = 2;
    EXPECT_EQ(PVInfo(owned, *ctx, false, false).aclId, valid);
    ctx->posixAclMode = 1;
    // Mode 1 accepts an ACL without an owner name, so the same list now ends at the earlier id.
    // The chosen ACL thus depends on the mode as well as on the order.
    EXPECT_EQ(PVInfo(owned, *ctx, false, false).aclId, invalid);
}

TEST(PVInfo, TimeMatchesTimesEqualAndNormalize) {
    const auto ctx = Context(2);
    struct TimeCase {
        uint32_t mode;
        bool timesWritten;
        uint32_t a, b;
        bool match;
    } times[] = {
        {0, true, 100, 102, true},   {0, true, 100, 103, false}, {0, false, 103, 100, false},
        {3, true, 100, 0xFFFFFFFF, true}, {3, false, 0, 5000, true},
        {1, true, 103, 100, false},  {1, false, 103, 100, true}, {1, true, 100, 9000, true},
        {2, false, 9000, 100, true}, {2, false, 100, 103, false}, {2, true, 9000, 100, false},
        // An unset time widens to -1, not to four billion.
        {0, true, 0xFFFFFFFF, 1, true}, {0, true, 0xFFFFFFFF, 2, false},
    };
    for (const TimeCase& c : times) {
        // Both times are passed to TimeMatches, so the version supplies nothing but its written
        // flag; its own mtime of 0 plays no part.
        const PVInfo v = File(0, 1, c.timesWritten);
        EXPECT_EQ(v.TimeMatches(c.a, c.b, 2, c.mode), c.match) << c.mode << " " << c.a << " " << c.b;
    }

    // mtimes decide first; ctimes only when both are set.
    PVInfo a = File(100, 1, true), b = File(102, 1, true);
    // 100 and 102 lie within the tolerance of 2 and no ctime is set. Once the ctimes are 10 and
    // 50, they fail in mode 0, while mode 3 ignores them and a single unset ctime takes them out
    // of the comparison.
    EXPECT_TRUE(a.TimesEqual(b, *ctx, 0, 0));
    a.ctime = 10;
    b.ctime = 50;
    EXPECT_FALSE(a.TimesEqual(b, *ctx, 0, 0));
    EXPECT_TRUE(a.TimesEqual(b, *ctx, 0, 3));
    b.ctime = PVInfo::kUnsetTime;
    EXPECT_TRUE(a.TimesEqual(b, *ctx, 0, 0));
    // Ignoring the ctime does not help when the mtimes are already 3 apart.
    EXPECT_FALSE(File(100, 1, true).TimesEqual(File(103, 1, true), *ctx, 0, 3));

    // Normalize tells whether the version is complete and may change its type on the way. With
    // allowStream a hashed file without an mtime goes on as a stream, which needs just a size;
    // with neither mtime nor size it is dropped. A file that has its mtime stays a file even when
    // streams are allowed.
    struct NormCase {
        const char* name;
        uint32_t type;
        uint32_t mtime;
        uint64_t size;
        bool hashed, allowStream;
        bool complete;
        uint32_t typeAfter;
    } norms[] = {
        {"hashed file without mtime becomes a stream", FT_FILE, PVInfo::kUnsetTime, 5, true, true, true, FT_STREAM},
        {"such a stream without size is dropped", FT_FILE, PVInfo::kUnsetTime, ~uint64_t{0}, true, true, false,
         FT_NONE},
        {"without allowStream it is an incomplete file", FT_FILE, PVInfo::kUnsetTime, 5, true, false, false,
         FT_NONE},
        {"complete file", FT_FILE, 100, 5, false, true, true, FT_FILE},
        {"file without size", FT_FILE, 100, ~uint64_t{0}, false, false, false, FT_NONE},
        {"stream with size", FT_STREAM, PVInfo::kUnsetTime, 5, false, false, true, FT_STREAM},
        {"stream without size", FT_STREAM, 100, ~uint64_t{0}, false, false, false, FT_NONE},
        {"folder", FT_DIRECTORY, PVInfo::kUnsetTime, ~uint64_t{0}, false, false, true, FT_DIRECTORY},
    };
    for (const NormCase& c : norms) {
        PVInfo v;
        v.type = c.type;
        v.mtime = c.mtime;
        v.size = c.size;
        if (c.hashed) v.hash = ByteVector(std::string(20, 'h'));
        EXPECT_EQ(v.Normalize(c.allowStream), c.complete) << c.name;
        EXPECT_EQ(v.type, c.typeAfter) << c.name;
        // Dropping a version has to clear the hash along with the type. For complete versions the
        // hash is not checked here.
        if (!c.complete) {
            EXPECT_TRUE(v.hash.empty()) << c.name;
        }
    }
}

}  // namespace pv_info_test::from_entry
