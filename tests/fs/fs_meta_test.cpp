// Metadata sets: the attribute record's binary and text forms, the hash text
// form, modes and record equality.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/FSMeta.h"
#include "fs/acl/FSAcl.h"
#include "TestShareContext.h"
#include "util/bencode/bencoding.h"

namespace {

// The id the store gives the ACL.
uint32_t InternAcl(FSAclStorage& store, std::unique_ptr<FSAclBase> acl) { return store.Intern(acl).first; }

using testsupport::MetaContext;
using Attributes = FSMetaImplBase::Attributes;

// A map-backed set as the cloud storages keep one; refuses past a size cap.
class MapMeta : public FSMetaImplBase {
public:
    std::string Format() const override { return "meta:" + std::to_string(map_.size()); }
    std::optional<std::string> Get(const std::string& key, bool) const override {
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    bool Set(const std::string& key, const std::string& value, bool) override {
        // The cap applies to a single entry, not to the whole map: the lengths of key and value
        // plus 10 must not exceed limit. A refused call returns before the map is touched, so an
        // older value of the key stays.
        if (key.size() + value.size() + 10 > limit) return false;
        map_[key] = value;
        return true;
    }
    // erase gives the number of entries removed, so removing an absent key reports false.
    bool Remove(const std::string& key) override { return map_.erase(key) != 0; }
    const Map& GetMap() const override { return map_; }

    // Public so that a test can lower it midway; entries already stored stay in the map whatever
    // their size.
    size_t limit = 8192;

private:
    Map map_;
};

ByteVector ByteList(std::initializer_list<uint8_t> b) { return ByteVector(b.begin(), b.size()); }

// The numbers differ from one another, so swapped fields show up in the layout test. The ACL ids
// are in descending order, so a sort on the way through a record would show as well.
Attributes SampleRecord() {
    Attributes a;
    a.mode = 0100644;
    a.pieceCount = 3;
    a.creationTime = 50;
    a.modificationTime = 100;
    a.hash = ByteList({0xAB, 0x01});
    a.aclIds = {7, 2};
    return a;
}

TEST(FSMetaAttributes, BinaryFormLayoutAndRoundTrip) {
    const Attributes a = SampleRecord();
    const ByteVector bin = a.Serialize();
    // Numbers are little-endian 32-bit words: mode 0100644 is 0x81A4 and so starts with A4 81.
    // Five words take 20 bytes, the two ids 8 and the hash 2, which makes 30. No length is stored
    // for the hash: it is whatever follows the ids, so a wrong id count would shift it.
    const ByteVector expected = ByteList({0xA4, 0x81, 0, 0,  // mode 0100644
                                       50, 0, 0, 0,       // creation time
                                       100, 0, 0, 0,      // modification time
                                       3, 0, 0, 0,        // piece count
                                       0x20, 0, 0, 0,     // two ACL ids in bits 4-7
                                       7, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0x01});
    EXPECT_EQ(bin, expected);

    Attributes b;
    b.Deserialize(bin.data(), bin.size());
    // EqualsStrict ignores the order of the ACL ids, as the Equality test shows, so the order
    // needs its own check below.
    EXPECT_TRUE(b.EqualsStrict(a));
    EXPECT_EQ(b.aclIds, (std::vector<uint32_t>{7, 2}));  // order kept
}

TEST(FSMetaAttributes, PlainRecordIsTwentyBytes) {
    Attributes a;
    a.mode = 040755;
    a.modificationTime = 1;
    const ByteVector bin = a.Serialize();
    // With no ids and no hash, only the five fixed words remain. The creation time was not set
    // above and has to come back as 0xFFFFFFFF, not as 0.
    ASSERT_EQ(bin.size(), 20u);
    Attributes b;
    b.Deserialize(bin.data(), bin.size());
    EXPECT_TRUE(b.EqualsStrict(a));
    EXPECT_EQ(b.creationTime, 0xFFFFFFFFu);
}

TEST(FSMetaAttributes, HashWithoutPiecesIsStillRead) {
    Attributes a;
    // pieceCount stays 0 here. The binary reader takes the three trailing bytes as the hash
    // regardless, unlike GetAttributes, which drops a hash whose count is 0.
    a.hash = ByteList({1, 2, 3});
    const ByteVector bin = a.Serialize();
    Attributes b;
    b.Deserialize(bin.data(), bin.size());
    EXPECT_EQ(b.hash, a.hash);
    EXPECT_EQ(b.pieceCount, 0u);
}

TEST(FSMetaAttributes, MalformedBinaryGivesDefaultRecord) {
    Attributes full = SampleRecord();
    // Without ids, everything after the 20 fixed bytes is hash, so the reader sees 129 hash bytes
    // and refuses the record for that alone.
    full.aclIds.clear();
    full.hash = ByteVector(129);
    const ByteVector tooLongHash = full.Serialize();

    ByteVector shortForm = SampleRecord().Serialize();
    // One byte less than the fixed part of a record.
    shortForm.resize(19);

    ByteVector idsPastEnd = SampleRecord().Serialize();
    // Byte 16 is the low byte of the fifth word, which holds the id count in its upper four bits.
    // Fifteen ids need 60 bytes after the first 20, but the resize below leaves only 4.
    idsPastEnd[16] = 0xF0;  // claims 15 ids
    idsPastEnd.resize(24);

    const struct {
        const char* name;
        const ByteVector* bytes;
    } cases[] = {{"129 hash bytes", &tooLongHash}, {"19 bytes", &shortForm}, {"ids past the end", &idsPastEnd}};
    for (const auto& c : cases) {
        // The record starts out filled, so a field that Deserialize forgets to reset on malformed
        // input keeps its sample value and fails the comparison.
        Attributes r = SampleRecord();
        r.Deserialize(c.bytes->data(), c.bytes->size());
        EXPECT_TRUE(r.EqualsStrict(Attributes())) << c.name;
        // The comparison above only shows equality with a default record; these two lines pin the
        // default times themselves.
        EXPECT_EQ(r.creationTime, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(r.modificationTime, 0xFFFFFFFFu) << c.name;
    }
    Attributes r = SampleRecord();
    // No data at all counts as malformed too: the filled record is reset to the defaults.
    r.Deserialize(nullptr, 0);
    EXPECT_TRUE(r.EqualsStrict(Attributes()));
}

TEST(FSMetaAttributes, MoreThanFifteenAclIdsStayReadable) {
    Attributes a;
    a.hash = ByteList({9, 9});
    a.pieceCount = 1;
    // The count has four bits, so 15 is the most it can state; 17 put there uncut would read back
    // as 1. The writer therefore has to drop the last two ids as well as limit the count, or their
    // 8 bytes would be read as the start of the hash.
    for (uint32_t i = 0; i < 17; ++i) a.aclIds.push_back(i);
    const ByteVector bin = a.Serialize();
    Attributes b;
    b.Deserialize(bin.data(), bin.size());
    EXPECT_EQ(b.aclIds.size(), 15u);
    EXPECT_EQ(b.hash, a.hash);  // the cut ids do not leak into the hash
}

TEST(FSMetaAttributes, TextForm) {
    const auto context = MetaContext(2, true);
    const ShareContext& ctx = *context;
    FSAclStorage& store = *context->acls;
    BencodedDict acl;
    acl.InsertInt("perm", 0600);
    BencodedDict first;
    first.InsertInt("first", 1);
    // Ids are given out from 0 in the order of interning, so this ACL gets 0 and the next one 1.
    // The expected texts below depend on that order.
    InternAcl(store, FSAclBase::FromDict(first));
    InternAcl(store, FSAclBase::FromDict(acl));

    Attributes a;
    a.mode = 0100644;
    a.modificationTime = 100;
    a.creationTime = 50;
    // The mode is printed in decimal: 0100644 is 33188. Hash, piece count and ACLs are left out
    // while they are unset.
    EXPECT_EQ(a.ToString(ctx), "x-t:1 x-md:33188 x-mt:100 x-ct:50");

    a.hash = ByteList({0xAB, 0x01});
    a.pieceCount = 3;
    EXPECT_EQ(a.ToString(ctx), "x-t:1 x-md:33188 x-mt:100 x-ct:50 x-h:AB01 x-np:3");

    // The ACLs are printed in the order of this list, not by id: id 1 comes first, with its
    // permissions 0600 shown as 384.
    a.aclIds = {1, 0};
    EXPECT_EQ(a.ToString(ctx),
              "x-t:1 x-md:33188 x-mt:100 x-ct:50 x-h:AB01 x-np:3 x-acl: {\"perm\":384} x-acl: {\"first\":1}");
    EXPECT_EQ(a.GetFmt(ctx)->ToString(), a.ToString(ctx));

    Attributes link;
    link.mode = 0120777;
    // Unset times are printed as the number 4294967295 rather than left out.
    EXPECT_EQ(link.ToString(ctx), "x-t:3 x-md:41471 x-mt:4294967295 x-ct:4294967295");
}

TEST(FSMetaAttributes, Equality) {
    const Attributes a = SampleRecord();
    Attributes noHash = a;
    noHash.hash.clear();
    // Equals passes over the hash if either side has none, so it is checked in both directions;
    // EqualsStrict counts a missing hash as a difference.
    EXPECT_TRUE(noHash.Equals(a));
    EXPECT_TRUE(a.Equals(noHash));
    EXPECT_FALSE(noHash.EqualsStrict(a));

    Attributes otherHash = a;
    otherHash.hash = ByteList({0xAB, 0x02});
    EXPECT_FALSE(otherHash.Equals(a));

    Attributes x = a, y = a;
    x.aclIds = {3, 1};
    y.aclIds = {1, 3};
    EXPECT_TRUE(x.EqualsStrict(y));
    // Both lists have two ids and each id of x occurs in y, so a one-way membership test would
    // call them equal. The next case has the same distinct ids but another length. Duplicates
    // therefore have to be counted.
    x.aclIds = {1, 1};
    EXPECT_FALSE(x.Equals(y));
    x.aclIds = {1, 3, 3};
    EXPECT_FALSE(x.Equals(y));

    Attributes t = a;
    t.modificationTime++;
    EXPECT_FALSE(t.Equals(a));
    t = a;
    t.pieceCount++;
    EXPECT_FALSE(t.Equals(a));
}

TEST(FSMetaHash, FormatHash) {
    EXPECT_EQ(FSMeta::FormatHash(ByteList({0xAB, 0x01}), 3), "AB01-3");
    // An empty hash still gets the dash and the count. ParseHash does not take such a text back as
    // a hash: "-3" gives an empty result.
    EXPECT_EQ(FSMeta::FormatHash(ByteVector(), 0), "-0");
    EXPECT_EQ(FSMeta::FormatHash(ByteList({0x0f}), 4294967295u), "0F-4294967295");
}

TEST(FSMetaHash, ParseHashTable) {
    const auto context = MetaContext(2, false);
    const ShareContext& ctx = *context;
    const ByteVector ab01 = ByteList({0xAB, 0x01});
    // The context asks for a digest of 2 bytes, hence four hex digits before the dash. An empty
    // hash with count 0 stands for refusal: a bad or overflowing count discards the hash too,
    // while a missing count only gives 0. "AB01Z" passes because its five characters form two
    // whole pairs; "AB" and "AB0102" give one and three bytes and fail.
    const struct {
        const char* text;
        ByteVector hash;
        uint32_t count;
    } cases[] = {
        {"AB01-3", ab01, 3},
        {"ab01", ab01, 0},
        {"AB01-", ab01, 0},
        {"AB01-007", ab01, 7},
        {"AB01-4294967295", ab01, 4294967295u},
        {"AB01Z-2", ab01, 2},              // the unpaired last character is ignored
        {"ZZ01-2", ByteList({0x00, 0x01}), 2},  // a non-digit counts as 0
        {"AB01-3-4", {}, 0},
        {"AB01-x", {}, 0},
        {"AB01-+3", {}, 0},
        {"AB01-3 ", {}, 0},
        {"AB01-4294967296", {}, 0},
        {"AB01-99999999999999999999", {}, 0},
        {"AB-3", {}, 0},
        {"AB0102-3", {}, 0},
        {"-3", {}, 0},
        {"--", {}, 0},
    };
    for (const auto& c : cases) {
        const auto [hash, count] = FSMeta::ParseHash(ctx, c.text);
        EXPECT_EQ(hash, c.hash) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
}

TEST(FSMetaHash, ParseHashFollowsTheFolderDigestLength) {
    const ByteVector h(20, 0x5A);
    const std::string text = FSMeta::FormatHash(h, 12);
    const auto [hash, count] = FSMeta::ParseHash(*MetaContext(20, false), text);
    EXPECT_EQ(hash, h);
    EXPECT_EQ(count, 12u);
    // The same 40 digits are refused once the context expects 32 bytes.
    EXPECT_TRUE(FSMeta::ParseHash(*MetaContext(32, false), text).first.empty());
}

TEST(FSMetaMode, ModeToFileType) {
    const struct {
        uint32_t mode;
        FileType type;
    } cases[] = {{0120777, FT_SYMLINK}, {0100644, FT_FILE}, {040755, FT_DIRECTORY}, {0, FT_NONE},
                 {0140755, FT_NONE},    {010644, FT_NONE}};
    // The type bits have to be compared as a whole. 0140000 contains the bits of both 0100000 and
    // 0040000, so a test of single bits would take 0140755 for a file or a folder.
    for (const auto& c : cases) {
        Attributes a;
        a.mode = c.mode;
        EXPECT_EQ(FSMeta::ModeToFileType(a), c.type) << std::oct << c.mode;
    }
}

TEST(FSMetaMode, MakeMode) {
    const auto context = MetaContext(20, true);
    const ShareContext& ctx = *context;
    FSAclStorage& store = *context->acls;
    BencodedDict windowsAcl;
    windowsAcl.InsertInt("type", 1);
    // These wide permissions would show in the results below if a Windows ACL were used for the
    // mode.
    windowsAcl.InsertInt("perm", 0777);
    BencodedDict posixAcl;
    posixAcl.InsertInt("perm", 0600);  // no "type": a POSIX ACL
    const uint32_t win = InternAcl(store, FSAclBase::FromDict(windowsAcl));
    const uint32_t posix = InternAcl(store, FSAclBase::FromDict(posixAcl));

    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_DIRECTORY, false, {}), 040755u);
    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_FILE, false, {}), 0100644u);
    // An empty file gets the type bits of a regular file, and the flag turns 0644 into 0755.
    // Folders get 0755 without the flag.
    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_EMPTY_FILE, true, {}), 0100755u);
    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_SYMLINK, false, {}), 0120644u);
    // The Windows ACL is passed over and the POSIX one decides. Its 0600 replaces the default
    // entirely, so the executable flag adds nothing.
    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_FILE, true, {win, posix}), 0100600u);
    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_FILE, false, {win}), 0100644u);
    // An id the store does not hold must not strip every permission.
    EXPECT_EQ(FSMetaImplBase::MakeMode(ctx, FT_FILE, false, {99, posix}), 0100600u);
    // This context has no ACL store to look the id up in, so the default permissions apply.
    EXPECT_EQ(FSMetaImplBase::MakeMode(ShareContext(), FT_FILE, false, {posix}), 0100644u);
}

// GoogleTest runs suites whose names end in DeathTest before the others. The empty pattern accepts
// whatever the dying process prints.
TEST(FSMetaModeDeathTest, MakeModeRefusesOtherTypes) {
    const ShareContext ctx;
    EXPECT_DEATH(FSMetaImplBase::MakeMode(ctx, FT_STREAM, false, {}), "");
}

TEST(FSMetaImpl, NumbersBytesAndSymlink) {
    MapMeta m;
    m.Set("n", "4294967295", false);
    // One more than 32 bits can hold: it has to be reported as a failure, not wrapped to 0.
    m.Set("big", "4294967296", false);
    m.Set("neg", "-1", false);
    m.Set("hex", "0aFF", false);
    m.Set("odd", "0aF", false);
    m.Set("bad", "0g", false);
    EXPECT_EQ(m.GetNumber("n"), std::make_pair(4294967295u, true));
    EXPECT_FALSE(m.GetNumber("big").second);
    EXPECT_FALSE(m.GetNumber("neg").second);
    EXPECT_FALSE(m.GetNumber("absent").second);
    EXPECT_EQ(m.GetBytes("hex"), std::optional<ByteVector>(ByteList({0x0A, 0xFF})));
    // GetBytes is stricter than ParseHash: an unpaired or non-hex character refuses the whole
    // value.
    EXPECT_FALSE(m.GetBytes("odd"));
    EXPECT_FALSE(m.GetBytes("bad"));

    EXPECT_FALSE(m.IsSymlink());
    m.Set("mode", "41453", false);  // 0120755
    EXPECT_TRUE(m.IsSymlink());
}

TEST(FSMetaImpl, SetHashPassesRefusalOn) {
    MapMeta m;
    EXPECT_TRUE(m.SetHash(ByteList({0xAB, 0x01}), 3));
    EXPECT_EQ(m.Get("qvmhash", false), std::optional<std::string>("AB01-3"));
    // The entry needs 7 characters for the key, 6 for "AB01-3" and the extra 10, which is 23 and
    // over the new limit.
    m.limit = 12;
    EXPECT_FALSE(m.SetHash(ByteList({0xAB, 0x01}), 3));
}

TEST(FSMetaImpl, GetAttributesFromKeys) {
    const auto context = MetaContext(2, false);
    const ShareContext& ctx = *context;
    MapMeta file;
    file.Set("mode", "33188", false);
    file.Set("ctime", "50", false);
    file.Set("mtime", "100", false);
    file.Set("qvmhash", "AB01-3", false);
    Attributes a = file.GetAttributes(ctx);
    EXPECT_EQ(a.mode, 0100644u);
    EXPECT_EQ(a.creationTime, 50u);
    EXPECT_EQ(a.modificationTime, 100u);
    EXPECT_EQ(a.hash, ByteList({0xAB, 0x01}));
    EXPECT_EQ(a.pieceCount, 3u);

    file.Set("qvmhash", "AB01-0", false);  // no pieces: no hash
    a = file.GetAttributes(ctx);
    EXPECT_TRUE(a.hash.empty());
    EXPECT_EQ(a.pieceCount, 0u);

    MapMeta folder;
    folder.Set("mode", "16877", false);
    // The time is present, so the default value expected below shows that it was ignored, not that
    // it was missing.
    folder.Set("mtime", "100", false);
    a = folder.GetAttributes(ctx);
    EXPECT_EQ(a.mode, 040755u);
    EXPECT_EQ(a.modificationTime, 0xFFFFFFFFu);  // not read for folders
    EXPECT_EQ(a.creationTime, 0xFFFFFFFFu);
}

TEST(FSMetaHandle, EmptyAndForwarding) {
    FSMeta empty;
    EXPECT_FALSE(empty.HasImpl());
    EXPECT_EQ(empty.ToString(), "");
    auto impl = std::make_shared<MapMeta>();
    impl->Set("k", "v", false);
    FSMeta meta(impl);
    FSMeta copy = meta;
    // Copying a handle shares the implementation; the set itself is not duplicated.
    EXPECT_EQ(copy.GetImpl(), impl.get());
    EXPECT_EQ(copy.ToString(), "meta:1");  // ToString of the base goes through Format
    EXPECT_EQ(copy.Format(), "meta:1");
}

}  // namespace
