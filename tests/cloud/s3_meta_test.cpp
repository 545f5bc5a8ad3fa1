// The metadata record of S3 objects: its text form, the size rule, encoded
// values, aliases of other tools, hash text, and the conversions to and
// from the attribute record with the folder's ACL table, where an ACL the
// record cannot carry is left out with a log line.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/s3/S3FSMetaImpl.h"
#include "fs/FSAclStorage.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/TestShareContext.h"
#include "fs/acl/FSAcl.h"
#include "util/bencode/bencoding.h"

namespace s3_meta_test {

using testsupport::MetaContext;

// Builds the ACL from its dictionary, adds it to the store and returns the id that
// Attributes::aclIds refers to. In a fresh store the ids follow the order of the calls, starting
// at 0, which the log lines expected further down rely on.
uint32_t InternDict(FSAclStorage& store, BencodedDict dict) {
    std::unique_ptr<FSAclBase> acl = FSAclBase::FromDict(dict);
    return store.Intern(acl).first;
}

// The group is fixed at 20 and "staff", and the tests compare with those values. The record keeps
// no perm of its own, so perm must match the permission bits of the mode it is written with: 0644
// goes with 0100644, while 0600 gets the whole ACL skipped.
BencodedDict PosixDict(int64_t perm, int64_t uid, const char* owner) {
    BencodedDict d;
    d.InsertInt("type", FSAclBase::kPosix);
    d.InsertInt64("perm", perm);
    d.InsertInt64("uid", uid);
    d.InsertInt64("gid", 20);
    d.InsertCString("un", owner);
    d.InsertCString("gn", "staff");
    return d;
}

TEST(S3FSMeta, FormatsEntriesInBraces) {
    S3FSMetaImpl meta;
    EXPECT_EQ(meta.Format(), "{}");
    ASSERT_TRUE(meta.Set("mode", "33188", false));
    EXPECT_EQ(meta.Format(), "{\"mode\": \"33188\"}");
    EXPECT_EQ(meta.ToString(), meta.Format());
    ASSERT_TRUE(meta.Set("mtime", "7", false));
    // The order of two entries is not part of the contract, so either one passes.
    const std::string two = meta.Format();
    EXPECT_TRUE(two == "{\"mode\": \"33188\", \"mtime\": \"7\"}" || two == "{\"mtime\": \"7\", \"mode\": \"33188\"}")
        << two;
}

// Set refuses an entry that would take the record over 2048 and returns false. It never shortens a
// value.
TEST(S3FSMeta, SizeRuleRefusesWhatOutgrowsTheHeaders) {
    S3FSMetaImpl meta;
    // 1 + 2000 <= 2048.
    ASSERT_TRUE(meta.Set("k", std::string(2000, 'v'), false));
    // 2001 + 11 stored, + 1 + 40 new > 2048: refused, nothing changed.
    EXPECT_FALSE(meta.Set("x", std::string(40, 'w'), false));
    EXPECT_EQ(meta.GetMap().size(), 1u);
    EXPECT_FALSE(meta.Get("x", false).has_value());
    // What is left still fits: 2012 + 1 + 35 = 2048.
    EXPECT_TRUE(meta.Set("y", std::string(35, 'w'), false));
    // The size counts the encoded form.
    S3FSMetaImpl encoded;
    // Each space is stored as "%20", so 700 of them need 2100 bytes and are refused. 682 need
    // 2046, which with the one-byte key makes 2047 and fits.
    EXPECT_FALSE(encoded.Set("k", std::string(700, ' '), true));
    EXPECT_TRUE(encoded.Set("k", std::string(682, ' '), true));
    EXPECT_EQ(encoded.Get("k", false)->size(), 2046u);
}

TEST(S3FSMeta, EncodedValuesReadBackDecoded) {
    S3FSMetaImpl meta;
    // The last argument of Set encodes the value on its way in, that of Get decodes it on its way
    // out. The two are independent, so reading with false shows the text as it is stored.
    ASSERT_TRUE(meta.Set("un", "Jane Doe", true));
    EXPECT_EQ(*meta.Get("un", false), "Jane%20Doe");
    EXPECT_EQ(*meta.Get("un", true), "Jane Doe");
    ASSERT_TRUE(meta.Set("gn", "50%", false));
    // A "%" without two characters after it stays.
    EXPECT_EQ(*meta.Get("gn", true), "50%");
    EXPECT_FALSE(meta.Get("absent", true).has_value());
    // Remove tells whether the key was there, so a second call for the same key returns false.
    EXPECT_TRUE(meta.Remove("un"));
    EXPECT_FALSE(meta.Remove("un"));
}

TEST(S3FSMeta, NumbersAndBytes) {
    // A number is read up to the first character that is no digit, so "12.5" gives 12. 4294967296
    // is 2^32, one more than a uint32_t holds: it is reported as no number instead of wrapping to
    // 0.
    const S3FSMetaImpl meta({{"a", "12.5"}, {"b", "4294967296"}, {"c", "x1"}, {"d", "01aB"}, {"e", "01aB9"}});
    const std::vector<std::pair<std::string, std::pair<uint32_t, bool>>> numbers = {
        {"a", {12, true}}, {"b", {0, false}}, {"c", {0, false}}, {"absent", {0, false}}};
    for (const auto& [key, want] : numbers) EXPECT_EQ(meta.GetNumber(key), want) << key;
    EXPECT_EQ(*meta.GetBytes("d"), ByteVector({0x01, 0xAB}));
    // Hex digits are taken in pairs and in either case. The single "9" left at the end of "01aB9"
    // is dropped, and the two bytes before it are still returned.
    EXPECT_EQ(*meta.GetBytes("e"), ByteVector({0x01, 0xAB}));
}

// The mode is stored as decimal text, and its file type bits alone decide: 41453 is 0120755, a
// link, and 33188 is 0100644, a regular file. A mode that is missing or not a number means no
// link.
TEST(S3FSMeta, LinkByModeType) {
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, bool>> cases = {
        {{{"mode", "41453"}}, true},   // 0120755
        {{{"mode", "33188"}}, false},  // 0100644
        {{{"mode", "oops"}}, false},
        {{}, false},
    };
    for (const auto& [entries, link] : cases) EXPECT_EQ(S3FSMetaImpl(entries).IsSymlink(), link);
}

TEST(S3FSMeta, ResponseListTakesOtherToolsNamesAndKeepsTheFirst) {
    // The names with "file-" are stored under the record's own keys. "file-mtime" comes before
    // "mtime", so its value takes the key and the later "5" is ignored.
    const S3FSMetaImpl meta({{"file-owner", "501"},
                             {"file-group", "20"},
                             {"file-mtime", "1700000000"},
                             {"mtime", "5"},
                             {"", "nameless"},
                             {"note", "as is"}});
    EXPECT_EQ(meta.GetNumber("uid"), std::make_pair(501u, true));
    EXPECT_EQ(meta.GetNumber("gid"), std::make_pair(20u, true));
    EXPECT_EQ(*meta.Get("mtime", false), "1700000000");
    EXPECT_FALSE(meta.Get("file-owner", false).has_value());
    EXPECT_FALSE(meta.Get("", false).has_value());
    // Six pairs go in and four stay: uid, gid, mtime and note. The second mtime and the pair
    // without a name are gone.
    EXPECT_EQ(meta.GetMap().size(), 4u);
    // The size rule is for records we write, not for what a server holds.
    const S3FSMetaImpl big({{"k", std::string(3000, 'v')}});
    EXPECT_EQ(big.Get("k", false)->size(), 3000u);
}

TEST(S3FSMeta, HashTextIsLowerCaseWithItsPieceCount) {
    S3FSMetaImpl meta;
    ASSERT_TRUE(meta.SetHash(ByteVector({0x01, 0xAB}), 0));
    // The piece count is written even when it is 0, so the text has both halves.
    EXPECT_EQ(*meta.Get("qvmhash", false), "01ab-0");
    const auto ctx = MetaContext(2, false);
    // Setting the hash again replaces the old text, and GetAttributes splits the new one back into
    // bytes and count.
    ASSERT_TRUE(meta.SetHash(ByteVector({0x01, 0xAB}), 3));
    const FSMetaImplBase::Attributes a = meta.GetAttributes(*ctx);
    EXPECT_EQ(a.hash, ByteVector({0x01, 0xAB}));
    EXPECT_EQ(a.pieceCount, 3u);
}

// An owner alone is not enough for a POSIX ACL, because its permissions come from the mode.
// Nothing may be added to the table either, while the times are still read.
TEST(S3FSMeta, NoModeAndNoWindowsKeysMakeNoAcl) {
    const auto ctx = MetaContext(20, true);
    const S3FSMetaImpl meta({{"uid", "501"}, {"un", "jane"}, {"mtime", "9"}});
    const FSMetaImplBase::Attributes a = meta.GetAttributes(*ctx);
    EXPECT_TRUE(a.aclIds.empty());
    EXPECT_EQ(a.modificationTime, 9u);
    EXPECT_EQ(ctx->acls->Size(), 0u);
}

TEST(S3FSMeta, AttributesTravelAndComeBack) {
    const auto ctx = MetaContext(2, true);
    FSAclStorage& store = *ctx->acls;
    FSMetaImplBase::Attributes a;
    a.mode = 0100644;
    a.creationTime = 1600000000;
    a.modificationTime = 1700000000;
    a.hash = ByteVector({0xAB, 0x01});
    a.pieceCount = 4;
    a.aclIds.push_back(InternDict(store, PosixDict(0644, 501, "jane")));
    BencodedDict windows;
    windows.InsertInt("type", FSAclBase::kWindows);
    windows.InsertCString("sddl", "D:AI");
    windows.InsertCString("usid", "S-1-5-21-1");
    a.aclIds.push_back(InternDict(store, std::move(windows)));

    const S3FSMetaImpl meta(a, *ctx);
    // There is no "perm" among the keys: the mode carries it, and reading takes it back from
    // there. The mode is decimal text, 0100644 being 33188.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"ctime", "1600000000"}, {"mtime", "1700000000"}, {"mode", "33188"}, {"qvmhash", "ab01-4"},
        {"uid", "501"},          {"gid", "20"},           {"un", "jane"},    {"gn", "staff"},
        {"sddl", "D:AI"},        {"usid", "S-1-5-21-1"}};
    for (const auto& [key, value] : want) EXPECT_EQ(meta.Get(key, false).value_or("(none)"), value) << key;
    // With every wanted key found above, an equal count proves that the record holds nothing else.
    EXPECT_EQ(meta.GetMap().size(), want.size());
    EXPECT_FALSE(meta.Get("gsid", false).has_value());

    const FSMetaImplBase::Attributes back = meta.GetAttributes(*ctx);
    EXPECT_TRUE(back.EqualsStrict(a)) << back.ToString(*ctx) << " / " << a.ToString(*ctx);
    // The ACLs read back equal the two already in the table, so they get the same ids and the
    // table does not grow. Attributes with other ids would not compare equal here.
    EXPECT_EQ(store.Size(), 2u);
}

// The table's dictionaries may come from a peer: an ACL the record cannot
// carry is skipped with a log line, and the rest of the record is written.
TEST(S3FSMeta, AclsThatCannotTravelAreSkipped) {
    const auto ctx = MetaContext(2, true);
    FSAclStorage& store = *ctx->acls;
    BencodedDict unknown;
    unknown.InsertInt("type", 7);
    unknown.InsertCString("what", "ever");
    const uint32_t unknownId = InternDict(store, std::move(unknown));
    // Second in the store, hence id 1. Its perm 0600 is 384 in decimal, against the 0644 in the
    // mode.
    const uint32_t otherPerm = InternDict(store, PosixDict(0600, 501, "jane"));
    struct Case {
        std::vector<uint32_t> ids;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {{unknownId}, "S3_META: skip ACL 0 of unknown type 7"},
        {{otherPerm}, "S3_META: skip POSIX ACL 1: perm 384 differs from mode 33188"},
        // An id outside the table reads as an empty dictionary: no type.
        {{99}, "S3_META: skip ACL 99 of unknown type -1"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a line logged by an earlier one cannot satisfy the
        // check.
        LineCapture log;
        FSMetaImplBase::Attributes a;
        a.mode = 0100644;
        a.modificationTime = 5;
        a.aclIds = c.ids;
        const S3FSMetaImpl meta(a, *ctx);
        EXPECT_EQ(*meta.Get("mode", false), "33188");
        EXPECT_EQ(*meta.Get("mtime", false), "5");
        // Only mode and mtime are left. A skipped ACL is dropped whole: no uid or owner name of it
        // remains.
        EXPECT_EQ(meta.GetMap().size(), 2u) << meta.Format();
        EXPECT_TRUE(log.Has(c.logged)) << c.logged;
    }
}

// An entry that does not fit is left out by the constructor without failing the record, and
// smaller ones are still taken.
TEST(S3FSMeta, AttributesBeyondTheLimitDropTheLaterEntries) {
    const auto ctx = MetaContext(2, true);
    BencodedDict windows;
    windows.InsertInt("type", FSAclBase::kWindows);
    // Alone this value would fit, 4 + 1990 = 1994 of 2048. It is the entries beside it that leave
    // too little room.
    windows.InsertString("sddl", std::string(1990, 'D').c_str(), 1990);
    windows.InsertCString("usid", "S-1-5-21-1");
    FSMetaImplBase::Attributes a;
    a.mode = 0100644;
    a.modificationTime = 5;
    a.aclIds.push_back(InternDict(*ctx->acls, std::move(windows)));
    const S3FSMetaImpl meta(a, *ctx);
    // "sddl" no longer fits after mode and mtime; "usid" does.
    EXPECT_FALSE(meta.Get("sddl", false).has_value());
    EXPECT_EQ(*meta.Get("usid", false), "S-1-5-21-1");
    EXPECT_EQ(*meta.Get("mode", false), "33188");
}

TEST(S3FSMeta, RequestMetadataOfAnFSMeta) {
    // An FSMeta without a record gives no value at all, which is different from an empty set of
    // metadata: a copy given no record keeps the metadata of its source.
    EXPECT_FALSE(S3RequestMetadataOf(FSMeta()).has_value());
    auto record = std::make_shared<S3FSMetaImpl>();
    record->Set("mode", "420", false);
    const std::optional<S3Metadata> metadata = S3RequestMetadataOf(FSMeta(record));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(*metadata, (S3Metadata{{"mode", "420"}}));
}

}  // namespace s3_meta_test
