/*
 * Checks how ACLs are parsed, validated, compared, written as text, derived from settings or
 * metadata, and applied to files. The mode numbers in a share context steer most of this: mode 1
 * works with numeric ids, mode 2 with names, and mode 3 with the group name while leaving the
 * owner aside. Kind 0 is a POSIX ACL and kind 1 a Windows one, and the same numbers are the keys
 * of an ACL set. The tests at the end touch real files and run as an ordinary user, because root
 * may change any ownership.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSMeta.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "support/TestFiles.h"
#include "OrdinaryUser.h"
#include "TestShareContext.h"
#include "support/MapFSMeta.h"

namespace acl_test {

// The id the store gives the ACL.
uint32_t InternAcl(FSAclStorage& store, std::unique_ptr<FSAclBase> acl) { return store.Intern(acl).first; }

using testsupport::AclContext;
using testsupport::AsOrdinaryUser;
using testsupport::TempDir;

// Integers go in as 64-bit values and texts as C strings, the two forms the ACL dictionaries here
// are built from.
BencodedDict Dict(std::initializer_list<std::pair<const char*, int64_t>> ints,
                  std::initializer_list<std::pair<const char*, const char*>> texts = {}) {
    BencodedDict d;
    for (auto [k, v] : ints) d.InsertInt64(k, v);
    for (auto [k, v] : texts) d.InsertCString(k, v);
    return d;
}

// A group of the user other than the primary one, or the primary one.
gid_t OtherGroup() {
    // An ordinary user may give a file only to a group of their own, so the tests need a real
    // second membership. In the child forked for root the groups are 65534 and 100 with 65534 as
    // primary, so this yields 100. With more than 64 groups getgroups returns -1, the loop does
    // not run, and the primary group is the answer.
    std::vector<gid_t> groups(64);
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[i] != ::getegid()) return groups[i];
    return ::getegid();
}

TEST(FSAcl, FromDictKinds) {
    BencodedDict none = Dict({{"uid", 5}});
    auto unknown = FSAclBase::FromDict(none);
    // Without a "type" key the kind is -1, whatever other keys there are.
    EXPECT_EQ(unknown->GetType(), -1);
    EXPECT_EQ(none.GetDictMap().size(), 0u);  // taken over

    BencodedDict bare = Dict({{"type", 0}});
    auto posix = FSAclBase::FromDict(bare);
    ASSERT_EQ(posix->GetType(), 0);
    const auto* p = dynamic_cast<const FSAclPosix*>(posix.get());
    ASSERT_NE(p, nullptr);
    // Missing numbers read as 0 and missing names as empty; a bare type is enough to make a POSIX
    // ACL.
    EXPECT_EQ(p->uid + p->gid + p->perm, 0u);
    EXPECT_TRUE(p->ownerName.empty() && p->groupName.empty());

    const ByteVector bytes = FSAclPosix(1, 2, 0644, "u", "g").Serialize();
    auto back = FSAclBase::FromBytes(bytes.data(), bytes.size());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->Equals(FSAclPosix(1, 2, 0644, "u", "g"), 0));
    // Valid bencoding, but an integer and not a dictionary.
    EXPECT_EQ(FSAclBase::FromBytes("i5e", 3), nullptr);
    // A dictionary cut off after its first key.
    EXPECT_EQ(FSAclBase::FromBytes("d4:type", 7), nullptr);
}

// One table: each ACL against each (posix, windows, bridge holds ACLs) mode.
TEST(FSAcl, ValidityAcrossModes) {
    // FromDict empties the dictionary it is given, so this takes a copy by value and hands that
    // over.
    auto make = [](BencodedDict d) { return FSAclBase::FromDict(d); };
    struct Row {
        const char* name;
        std::unique_ptr<FSAclBase> acl;
        std::shared_ptr<ShareContext> ctx;
        bool valid;
    };
    std::vector<Row> rows;
    // Each row carries its own context, since validity depends on the modes and on the bridge as
    // much as on the ACL.
    auto add = [&](const char* name, BencodedDict d, std::shared_ptr<ShareContext> ctx, bool valid) {
        rows.push_back({name, make(std::move(d)), ctx, valid});
    };
    // Having no kind is invalid even with both modes on, whereas the unfamiliar kind 7 in the last
    // row passes. For POSIX, mode 1 asks for no names, mode 2 refuses a bare ACL, and mode 3 is
    // content with a group name. The name check of mode 2 is waived when the bridge holds no POSIX
    // ACLs. For Windows, mode 1 needs a non-empty sddl, and mode 2 refuses one that comes without
    // the two SIDs.
    add("no type", Dict({{"perm", 0644}}), AclContext(1, 1), false);
    add("bare posix, mode 1", Dict({{"type", 0}}), AclContext(1, 0), true);
    add("bare posix, mode 2", Dict({{"type", 0}}), AclContext(2, 0), false);
    add("bare posix, mode 2, bridge without ACLs", Dict({{"type", 0}}), AclContext(2, 0, false), true);
    add("named posix, mode 2", Dict({{"type", 0}}, {{"un", "u"}, {"gn", "g"}}), AclContext(2, 0), true);
    add("group only, mode 3", Dict({{"type", 0}}, {{"gn", "g"}}), AclContext(3, 0), true);
    add("owner only, mode 3", Dict({{"type", 0}}, {{"un", "u"}}), AclContext(3, 0), false);
    add("windows, empty sddl", Dict({{"type", 1}}, {{"sddl", ""}}), AclContext(0, 1), false);
    add("windows, sddl, mode 1", Dict({{"type", 1}}, {{"sddl", "D:AI"}}), AclContext(0, 1), true);
    add("windows, sddl, mode 2", Dict({{"type", 1}}, {{"sddl", "D:AI"}}), AclContext(0, 2), false);
    add("windows, all, mode 2", Dict({{"type", 1}}, {{"sddl", "D:AI"}, {"usid", "O"}, {"gsid", "G"}}),
        AclContext(0, 2), true);
    add("other kind", Dict({{"type", 7}}), AclContext(0, 0), true);
    for (const Row& r : rows) EXPECT_EQ(r.acl->IsValid(*r.ctx), r.valid) << r.name;

    // A default of kind 0 (an FSAclUnknown) follows the same rules.
    FSAclUnknown def(Dict({{"type", 0}}, {{"gn", "g"}}), 0);
    EXPECT_TRUE(def.IsValid(*AclContext(3, 0)));
    EXPECT_FALSE(def.IsValid(*AclContext(2, 0)));
}

TEST(FSAcl, EqualsByModeAndAcrossClasses) {
    // Mode 1 ignores names and compares ids. Mode 2 does the reverse, so {9,9} with the same names
    // is equal. Mode 3 ignores the owner entirely, so {9, 2, "x", "g"} is equal, yet a different
    // permission still is not. Mode 0 compares everything, so a changed group name alone makes a
    // difference.
    const FSAclPosix a(1, 2, 0644, "u", "g");
    const struct {
        FSAclPosix b;
        int32_t mode;
        bool equal;
    } rows[] = {
        {{1, 2, 0644, "x", "y"}, 1, true},  {{1, 3, 0644, "u", "g"}, 1, false}, {{9, 9, 0644, "u", "g"}, 2, true},
        {{1, 2, 0644, "x", "g"}, 2, false}, {{9, 2, 0644, "x", "g"}, 3, true},  {{1, 2, 0600, "u", "g"}, 3, false},
        {{1, 2, 0644, "u", "g"}, 0, true},  {{1, 2, 0644, "u", "h"}, 0, false},
    };
    for (const auto& r : rows) EXPECT_EQ(a.Equals(r.b, r.mode), r.equal) << r.mode;

    // A folder default of kind 0 against a POSIX ACL: dictionary forms.
    BencodedDict d;
    a.ToDict(d);
    const FSAclUnknown same(d, 0);
    // Both directions are asked because the two classes each have their own view of the other; the
    // answer must not depend on which side is called.
    EXPECT_TRUE(a.Equals(same, 0));
    EXPECT_TRUE(same.Equals(a, 0));
    const FSAclUnknown other(Dict({{"type", 0}, {"uid", 1}, {"gid", 2}, {"perm", 0600}}, {{"un", "u"}, {"gn", "g"}}), 0);
    EXPECT_FALSE(a.Equals(other, 0));
    EXPECT_FALSE(other.Equals(a, 0));
    // Only agreement between the two directions is required here, not a particular answer.
    EXPECT_TRUE(other.Equals(a, 2) == a.Equals(other, 2));
    const FSAclUnknown windows(Dict({{"type", 1}}, {{"sddl", "D:AI"}}), 1);
    EXPECT_FALSE(a.Equals(windows, 0));
    EXPECT_FALSE(windows.Equals(a, 0));
}

TEST(FSAcl, FormatAcls) {
    // The two spaces stay when there is no entry, and the closing one of a filled set also has two
    // before its brace.
    EXPECT_EQ(FSAclBase::FormatAcls(FSAclSet()), "{  }");
    FSAclSet set;
    set[0] = std::make_unique<FSAclPosix>(1, 2, 0644, "u", "g");
    EXPECT_EQ(FSAclBase::FormatAcls(set), "{ \"0\" : " + SerializeAcl(*set[0]) + "  }");
    // Keys come out in sorted order and permissions in decimal, so 0644 reads 420. Logs and tests
    // that compare this text depend on both.
    EXPECT_EQ(SerializeAcl(*set[0]), "{\"gid\":2,\"gn\":\"g\",\"perm\":420,\"type\":0,\"uid\":1,\"un\":\"u\"}");
}

TEST(FSAcl, TextForm) {
    // Covers what a POSIX ACL cannot hold: a value beyond 32 bits (1 << 40 is 1099511627776), a
    // list with an empty entity, which prints as null, and a dictionary inside a dictionary.
    BencodedDict nested = Dict({{"type", 1}, {"big", int64_t{1} << 40}}, {{"sddl", "D:AI"}});
    nested.InsertList("l").Append(BencEntity());
    nested.InsertDict("d").InsertInt("x", 1);
    const std::string utf8 = "J\xC3\xBCrgen \xE6\x97\xA5";
    struct Row {
        std::unique_ptr<FSAclBase> acl;
        std::string text;
    };
    Row rows[] = {
        {std::make_unique<FSAclPosix>(0, 80, 0755, "root", "admin"),
         R"({"gid":80,"gn":"admin","perm":493,"type":0,"uid":0,"un":"root"})"},
        {std::make_unique<FSAclPosix>(4294967294u, 4294967295u, 0600, "", ""),
         R"({"gid":-1,"gn":"","perm":384,"type":0,"uid":-2,"un":""})"},
        {std::make_unique<FSAclPosix>(1, 2, 0644, "a\"b\\c\nd\x01", utf8),
         "{\"gid\":2,\"gn\":\"" + utf8 + R"(","perm":420,"type":0,"uid":1,"un":"a\"b\\c\nd\u0001"})"},
        {std::make_unique<FSAclUnknown>(BencodedDict(), -1), "{}"},
        {std::make_unique<FSAclUnknown>(Dict({{"uid", 5}}, {{"usid", "S-1"}}), -1), R"({"uid":5,"usid":"S-1"})"},
        {std::make_unique<FSAclUnknown>(std::move(nested), 1),
         R"({"big":1099511627776,"d":{"x":1},"l":[null],"sddl":"D:AI","type":1})"},
    };
    for (const Row& r : rows) {
        const std::string text = SerializeAcl(*r.acl);
        EXPECT_EQ(text, r.text);
        // Writing the text must leave the ACL as it was, so a second call gives the same result.
        EXPECT_EQ(SerializeAcl(*r.acl), text);
        // No raw control character may remain, so a name containing a newline cannot split a line.
        // The cast matters: where char is signed, UTF-8 bytes would compare as negative.
        for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << text;
    }

    // The stored and sent form holds the same signed values and reads back.
    const FSAclPosix nobody(4294967294u, 4294967295u, 0600, "n", "g");
    const ByteVector bytes = nobody.Serialize();
    // In bencoding this is the 3-byte key "uid" followed by the integer -2.
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("3:uidi-2e"), std::string::npos);
    auto back = FSAclBase::FromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    // Reading turns -2 back into the unsigned id, so the round trip loses nothing.
    EXPECT_EQ(static_cast<FSAclPosix&>(*back).uid, 4294967294u);
    EXPECT_EQ(static_cast<FSAclPosix&>(*back).gid, 4294967295u);

    // The store keeps that text beside each ACL it takes in.
    FSAclStorage store;
    std::unique_ptr<FSAclBase> acl = std::make_unique<FSAclPosix>(0, 80, 0755, "root", "admin");
    const uint32_t id = store.Intern(acl).first;
    EXPECT_EQ(store.GetText(id), R"({"gid":80,"gn":"admin","perm":493,"type":0,"uid":0,"un":"root"})");
}

TEST(FSAcl, DefaultsFromFolderSettings) {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    // Registration has to come first, as it gives the settings the default values that the
    // expectations below rely on.
    RegisterTransferSettings(*settings);
    // A stream gets no defaults, even with both modes on and a bridge that would allow them.
    FSAclSet none = FSAclBase::GetDefaults(FT_STREAM, *AclContext(1, 1, false), *settings);
    EXPECT_TRUE(none.empty());
    // Kind-0 defaults exist only for bridges without POSIX ACLs of their own.
    EXPECT_EQ(FSAclBase::GetDefaults(FT_FILE, *AclContext(1, 0, true), *settings).size(), 0u);
    FSAclSet file = FSAclBase::GetDefaults(FT_FILE, *AclContext(1, 1, false), *settings);
    // Both modes are on, so there is one entry for each kind, keyed 0 and 1.
    ASSERT_EQ(file.size(), 2u);
    BencodedDict posix, windows;
    file[0]->ToDict(posix);
    file[1]->ToDict(windows);
    EXPECT_EQ(posix.GetInt64("perm"), 0644);
    EXPECT_EQ(windows.GetString("sddl"), "D:AI");
    FSAclSet dir = FSAclBase::GetDefaults(FT_DIRECTORY, *AclContext(1, 0, false), *settings);
    // With the Windows mode off only kind 0 remains, and a directory gets 0755 where a file gets
    // 0644.
    ASSERT_EQ(dir.size(), 1u);
    BencodedDict dirDict;
    dir[0]->ToDict(dirDict);
    EXPECT_EQ(dirDict.GetInt64("perm"), 0755);
    // Mode 2 needs names, which the defaults leave empty: left out.
    EXPECT_TRUE(FSAclBase::GetDefaults(FT_FILE, *AclContext(2, 0, false), *settings).empty());
}

// Gives the map-backed metadata a fixed Format text, which no expectation here looks at.
class MetaWithOwner : public testsupport::MapFSMeta {
public:
    using MapFSMeta::MapFSMeta;
    std::string Format() const override { return "m"; }
};

TEST(FSAcl, MetadataKeysBecomeStoredAcls) {
    const auto ctx = AclContext(1, 1);
    // AclContext makes no store, and the ids returned below are ids in this one.
    ctx->acls = std::make_shared<FSAclStorage>();
    FSAclStorage& store = *ctx->acls;
    // "33261" is decimal for 0100755: a regular file with permissions 0755. Only the permission
    // part ends up in the ACL.
    MetaWithOwner meta(FSMetaImplBase::Map{{"mode", "33261"}, {"uid", "7"}, {"gn", "staff"}, {"sddl", "D:AI"}});
    const FSMetaImplBase::Attributes a = meta.GetAttributes(*ctx);
    // One id per kind, the POSIX one first: mode, uid and gn form one ACL and sddl the other.
    ASSERT_EQ(a.aclIds.size(), 2u);
    const FSAclBase* posix = store.GetAclObject(a.aclIds[0]);
    ASSERT_NE(posix, nullptr);
    BencodedDict d;
    posix->ToDict(d);
    EXPECT_EQ(d.GetInt64("perm"), 0755);
    EXPECT_EQ(d.GetInt64("uid"), 7);
    EXPECT_EQ(d.GetString("gn"), "staff");
    EXPECT_EQ(store.GetAclObject(a.aclIds[1])->GetType(), 1);
    // Interned: the same keys again give the same ids.
    EXPECT_EQ(meta.GetAttributes(*ctx).aclIds, a.aclIds);
    EXPECT_EQ(store.Size(), 2u);
    // Without a mode, the owner keys make no POSIX ACL.
    MetaWithOwner noMode(FSMetaImplBase::Map{{"uid", "7"}});
    EXPECT_TRUE(noMode.GetAttributes(*ctx).aclIds.empty());
}

TEST(FSAcl, MakeModeMasksPeerPermissions) {
    ShareContext ctx;
    ctx.acls = std::make_shared<FSAclStorage>();
    FSAclStorage& store = *ctx.acls;
    const uint32_t id = InternAcl(store, std::make_unique<FSAclPosix>(0, 0, 04755, "", ""));
    // The set-user-id bit in 04755 is dropped, leaving 0755, and the regular-file bits 0100000 are
    // added. A peer must not be able to create a set-user-id file through an ACL.
    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_FILE, false, {id}), 0100755u);
}

// ---- On disk ----

TEST(FSAclOnDisk, LocalLookupGivesOneAclUnderMode1) {
    AsOrdinaryUser([] {
        TempDir dir("acl_");
        ASSERT_FALSE(dir.path().empty());
        const std::string path = dir / "f";
        ASSERT_TRUE(testsupport::WriteFile(path, "x", 0640));
        // The umask may have removed bits at creation (077 would turn 0640 into 0600), so the mode
        // is set again explicitly, and before the file info is taken.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        const SyncFileInfo info(path, 0u);
        const auto ctx = AclContext(1, 0);
        // The default has 0600 and the file 0640, so the permission found below tells which of the
        // two was used.
        ctx->defaultAcls[FT_FILE][0] = std::make_unique<FSAclUnknown>(Dict({{"type", 0}, {"perm", 0600}}), 0);
        const FSAclSet acls = FSAclBase::FromFileInfo(info, *ctx, true);
        ASSERT_EQ(acls.size(), 1u);
        const auto* p = dynamic_cast<const FSAclPosix*>(acls.at(0).get());
        ASSERT_NE(p, nullptr);  // from the lookup, not the default
        EXPECT_EQ(p->uid, ::geteuid());
        EXPECT_EQ(p->perm, 0640u);
        // No ACLs at all when both modes are off.
        EXPECT_TRUE(FSAclBase::FromFileInfo(info, *AclContext(0, 0), true).empty());
    });
}

TEST(FSAclOnDisk, ApplyByModes) {
    AsOrdinaryUser([] {
        TempDir dir("acl_");
        ASSERT_FALSE(dir.path().empty());
        const std::string file = dir / "f";
        ASSERT_TRUE(testsupport::WriteFile(file, "x", 0644));
        // If the user has no second group this is the primary one; the group checks then still
        // hold, but the group does not change.
        const gid_t group = OtherGroup();
        // Mode 3 finds the group by name, so the group must have one on this machine.
        const std::string groupName = UserGroupNameCache::GetGroupName(group);
        ASSERT_FALSE(groupName.empty());

        // Mode 3: owner kept (uid -1), group and permissions changed.
        const FSAclPosix byGroup(12345, 12345, 0604, "no-such-user-here", groupName);
        // The ids 12345 and the unknown owner name would make this fail if mode 3 used them.
        // Success means that the group came from its name and that the owner was never looked up.
        ASSERT_TRUE(byGroup.Apply(file, FT_FILE, 3));
        struct stat st;
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, 0604u);

        // A peer's "perm" 04755 applies 0755.
        const FSAclPosix setuid(::geteuid(), group, 04755, "", "");
        ASSERT_TRUE(setuid.Apply(file, FT_FILE, 1));
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        // A link gets owner and group only: its target keeps its mode.
        const std::string link = dir / "l";
        // The target is relative, so the link leads to the file beside it.
        ASSERT_EQ(::symlink("f", link.c_str()), 0);
        const FSAclPosix toLink(::geteuid(), group, 0600, "", "");
        ASSERT_TRUE(toLink.Apply(link, FT_SYMLINK, 1));
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // Here lstat reads the link itself, to show that the group change reached it; the stat
        // calls follow the link and watch the target.
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, group);

        // A link planted where a file is expected: refused, target untouched.
        EXPECT_FALSE(toLink.Apply(link, FT_FILE, 1));
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        // A name that does not resolve: nothing applied.
        const FSAclPosix unknownGroup(0, 0, 0600, "", "no-such-group-here");
        // The group name has to resolve before anything is changed: 0600 must not be set when the
        // group cannot be, or the file would be left with half an ACL.
        EXPECT_FALSE(unknownGroup.Apply(file, FT_FILE, 3));
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    });
}

}  // namespace acl_test
