// The metadata record of blobs: the size rule at its edge, a replaced key
// that still counts, encoded values, the hash text, the link test by mode,
// the first of two pairs, and the conversions to and from the attribute
// record, where entries past the budget are left out in writing order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/azure/AzFSMetaImpl.h"
#include "fs/FSAclStorage.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/TestShareContext.h"
#include "fs/acl/FSAcl.h"
#include "util/bencode/bencoding.h"

namespace az_meta_test {

using testsupport::MetaContext;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds the ACL object from the dictionary and interns it in the given store, handing back the id
// alone. Pass the store of the same context that the record is later built with, since an
// attribute list holds ids and not the ACLs themselves. The dictionary is taken by value, so
// callers move theirs in.
uint32_t InternDict(FSAclStorage& store, BencodedDict dict) {
    std::unique_ptr<FSAclBase> acl = FSAclBase::FromDict(dict);
    return store.Intern(acl).first;
}

TEST(AzFSMeta, EmptyRecord) {
    const AzFSMetaImpl meta;
    EXPECT_EQ(meta.Format(), "{}");
    EXPECT_FALSE(meta.IsSymlink());
    const auto ctx = MetaContext(20, true);
    const FSMetaImplBase::Attributes a = meta.GetAttributes(*ctx);
    EXPECT_EQ(a.mode, 0u);
    // A missing time reads as all ones and not as 0, which keeps it apart from a stored time of 0.
    // A missing mode does read as 0.
    EXPECT_EQ(a.creationTime, 0xFFFFFFFFu);
    EXPECT_EQ(a.modificationTime, 0xFFFFFFFFu);
    EXPECT_TRUE(a.hash.empty());
    EXPECT_TRUE(a.aclIds.empty());
}

// Each entry stored counts name + value + 10, the new pair its name and
// value alone; 8192 is the most.
TEST(AzFSMeta, SizeRuleAtItsEdge) {
    struct Case {
        const char* what;
        Pairs before;  // set first, each must fit
        std::string key;
        std::string value;
        bool encode;
        bool stored;
    };
    // The replaced key shows the rule best: 1 + 5000 + 10 = 5011 bytes are stored and 1 + 5000 are
    // new, 10012 in all. That is refused although the record would hold 5001 bytes of text after
    // the exchange.
    const std::vector<Case> cases = {
        {"8192 alone", {}, "k", std::string(8191, 'v'), false, true},
        {"8193 alone", {}, "k", std::string(8192, 'v'), false, false},
        // 1 + 4000 + 10 stored, + 1 + 4180 new = 8192.
        {"8192 with one stored", {{"a", std::string(4000, 'v')}}, "b", std::string(4180, 'w'), false, true},
        {"8193 with one stored", {{"a", std::string(4000, 'v')}}, "b", std::string(4181, 'w'), false, false},
        // The old value of the key being replaced still counts.
        {"replaced key still counted", {{"a", std::string(5000, 'v')}}, "a", std::string(5000, 'w'), false, false},
        // The encoded length counts: 2730 blanks are 8190 bytes, + "k".
        {"encoded 8191", {}, "k", std::string(2730, ' '), true, true},
        {"encoded 8194", {}, "k", std::string(2731, ' '), true, false},
    };
    for (const Case& c : cases) {
        AzFSMetaImpl meta;
        // A setup pair that was refused would leave a smaller total and the case would test
        // another sum, so the test stops here.
        for (const auto& [key, value] : c.before) ASSERT_TRUE(meta.Set(key, value, false)) << c.what;
        // A refused Set must leave the record as it was, the old value of the same key included,
        // so the whole map is compared and not just the key.
        const FSMetaImplBase::Map was = meta.GetMap();
        EXPECT_EQ(meta.Set(c.key, c.value, c.encode), c.stored) << c.what;
        if (!c.stored) EXPECT_EQ(meta.GetMap(), was) << c.what;
        else EXPECT_TRUE(meta.Get(c.key, false).has_value()) << c.what;
    }
}

TEST(AzFSMeta, EncodedValueKeepsSlashAndReadsBackDecoded) {
    AzFSMetaImpl meta;
    ASSERT_TRUE(meta.Set("un", "Jane Doe/x~y_z.-", true));
    // The blank becomes "%20", while the slash and the marks "~", "_", "." and "-" go through as
    // they are.
    EXPECT_EQ(*meta.Get("un", false), "Jane%20Doe/x~y_z.-");
    EXPECT_EQ(*meta.Get("un", true), "Jane Doe/x~y_z.-");
    ASSERT_TRUE(meta.Set("gn", "100%+", true));
    // "%" and "+" are both escaped, so a decoding read gives back the same text and cannot mistake
    // a literal "%" for the start of an escape.
    EXPECT_EQ(*meta.Get("gn", false), "100%25%2B");
    EXPECT_EQ(*meta.Get("gn", true), "100%+");
    // Decoding leaves a "%" among the last two characters and "+" alone.
    ASSERT_TRUE(meta.Set("raw", "a+b%4", false));
    // This value was stored without encoding. Its "%" has one character after it, too few for two
    // hex digits, and so it is kept.
    EXPECT_EQ(*meta.Get("raw", true), "a+b%4");
}

TEST(AzFSMeta, FormatAndTheFirstOfTwoPairs) {
    // Three pairs go in and one entry comes out: the second "a" does not overwrite the first, and
    // the pair without a name is dropped.
    const AzFSMetaImpl meta(Pairs{{"a", "1"}, {"a", "2"}, {"", "nameless"}});
    EXPECT_EQ(*meta.Get("a", false), "1");
    EXPECT_EQ(meta.GetMap().size(), 1u);
    EXPECT_EQ(meta.Format(), "{\"a\": \"1\"}");
    EXPECT_EQ(meta.ToString(), meta.Format());
    // What a server holds is read whatever its size.
    const AzFSMetaImpl big(Pairs{{"k", std::string(9000, 'v')}});
    // Set would refuse this pair, as 1 + 9000 is over 8192. The constructor from pairs does not
    // apply that limit.
    EXPECT_EQ(big.Get("k", false)->size(), 9000u);
}

TEST(AzFSMeta, LinkByMode) {
    // The mode is decimal text, and its file type bits decide: 41471 is 0120777, a link, and 33188
    // is 0100644, a plain file. Text that is no number, a negative number and a missing mode all
    // read as no link.
    const std::vector<std::pair<Pairs, bool>> cases = {
        {{{"mode", "41471"}}, true},   // 0120777
        {{{"mode", "33188"}}, false},  // 0100644
        {{{"mode", "abc"}}, false},
        {{{"mode", "41471.5"}}, true},  // cut at the "."
        {{{"mode", "-41471"}}, false},
        {{}, false},
    };
    for (const auto& [pairs, link] : cases)
        EXPECT_EQ(AzFSMetaImpl(pairs).IsSymlink(), link) << (pairs.empty() ? "none" : pairs[0].second);
}

TEST(AzFSMeta, HashTextIsUpperCaseAndWithoutPiecesReadsAsNone) {
    AzFSMetaImpl written;
    ASSERT_TRUE(written.SetHash(ByteVector({0x01, 0xAB}), 3));
    // Hex digits of the hash, a dash and the piece count in decimal make up the text.
    EXPECT_EQ(*written.Get("qvmhash", false), "01AB-3");
    const auto ctx = MetaContext(2, false);
    const FSMetaImplBase::Attributes a = written.GetAttributes(*ctx);
    EXPECT_EQ(a.hash, ByteVector({0x01, 0xAB}));
    EXPECT_EQ(a.pieceCount, 3u);

    struct Case {
        const char* text;
        bool reported;  // malformed: one assertion report
    };
    // A count of 0 and a hash with no count are read quietly as no hash. A third byte where two
    // are accepted, a second dash or a count that is no number is reported as well.
    const std::vector<Case> none = {{"01AB-0", false}, {"01ab", false}, {"01AB01-3", true}, {"01AB-3-4", true},
                                    {"01AB-x", true}};
    for (const Case& c : none) {
        // The capture is opened before the read and anew for each text, so that the count below
        // belongs to this text.
        LineCapture log;
        const FSMetaImplBase::Attributes b = AzFSMetaImpl(Pairs{{"qvmhash", c.text}}).GetAttributes(*ctx);
        EXPECT_TRUE(b.hash.empty()) << c.text;
        EXPECT_EQ(b.pieceCount, 0u) << c.text;
        EXPECT_EQ(log.Matching("assert failed").size(), c.reported ? 1u : 0u) << c.text;
    }
}

TEST(AzFSMeta, FolderKeepsNoModificationTime) {
    const auto ctx = MetaContext(20, false);
    const Pairs folder = {{"mode", "16877"}, {"mtime", "9"}, {"ctime", "7"}};
    // 16877 is 040755, a folder, so its "mtime" of 9 is passed over and reads as missing, while
    // "ctime" is kept. The file below has the same "mtime" and does report it.
    const FSMetaImplBase::Attributes a = AzFSMetaImpl(folder).GetAttributes(*ctx);
    EXPECT_EQ(a.mode, 040755u);
    EXPECT_EQ(a.creationTime, 7u);
    EXPECT_EQ(a.modificationTime, 0xFFFFFFFFu);
    const Pairs file = {{"mode", "33188"}, {"mtime", "9"}};
    EXPECT_EQ(AzFSMetaImpl(file).GetAttributes(*ctx).modificationTime, 9u);
}

TEST(AzFSMeta, AttributesTravelAndComeBack) {
    const auto ctx = MetaContext(2, true);
    FSAclStorage& store = *ctx->acls;
    FSMetaImplBase::Attributes a;
    a.mode = 0100644;
    a.creationTime = 1600000000;
    a.modificationTime = 1700000000;
    a.hash = ByteVector({0xAB, 0x01});
    a.pieceCount = 4;
    BencodedDict posix;
    posix.InsertInt("type", FSAclBase::kPosix);
    // These bits must equal the permission bits of the mode set above. With other bits the ACL
    // would be skipped and the round trip would fail.
    posix.InsertInt64("perm", 0644);
    posix.InsertInt64("uid", 501);
    posix.InsertInt64("gid", 20);
    posix.InsertCString("un", "jane");
    posix.InsertCString("gn", "staff");
    a.aclIds.push_back(InternDict(store, std::move(posix)));
    BencodedDict windows;
    windows.InsertInt("type", FSAclBase::kWindows);
    windows.InsertCString("sddl", "D:AI");
    windows.InsertCString("usid", "S-1-5-21-1");
    windows.InsertCString("gsid", "S-1-5-21-2");
    a.aclIds.push_back(InternDict(store, std::move(windows)));

    const AzFSMetaImpl meta(a, *ctx);
    // Neither "perm" nor "type" has a key here. The permission bits have to come back from the
    // mode, and the kind of ACL from the keys that are present.
    const Pairs want = {{"ctime", "1600000000"}, {"mtime", "1700000000"}, {"mode", "33188"}, {"qvmhash", "AB01-4"},
                        {"uid", "501"},          {"gid", "20"},           {"un", "jane"},    {"gn", "staff"},
                        {"sddl", "D:AI"},        {"usid", "S-1-5-21-1"},  {"gsid", "S-1-5-21-2"}};
    for (const auto& [key, value] : want) EXPECT_EQ(meta.Get(key, false).value_or("(none)"), value) << key;
    // An exact count, so an extra entry fails the test as surely as a missing one.
    EXPECT_EQ(meta.GetMap().size(), want.size());

    const FSMetaImplBase::Attributes back = meta.GetAttributes(*ctx);
    EXPECT_TRUE(back.EqualsStrict(a)) << back.ToString(*ctx) << " / " << a.ToString(*ctx);
    // Reading back interns the ACLs again. The store still holds two, so they were found to be
    // equal to the first ones and got no new entries.
    EXPECT_EQ(store.Size(), 2u);
}

// Entries are written in a fixed order and each one that passes the budget
// is left out: a long descriptor goes, what came before it stays, and the
// owner ids after it are still tried.
TEST(AzFSMeta, SddlDroppedAtTheBudget) {
    const auto ctx = MetaContext(2, true);
    BencodedDict windows;
    windows.InsertInt("type", FSAclBase::kWindows);
    windows.InsertCString("usid", "S-1-5-21-1");
    // This length is chosen to fail by a little. Before it, ctime, mtime, mode and qvmhash count
    // 25 + 25 + 19 + 23 = 92, and "sddl" adds 4 + 8100, which makes 8196, four over the limit.
    // Alone it would fit, so changing any of the values above can turn the case around.
    const std::string sddl(8100, 'D');
    windows.InsertString("sddl", sddl.c_str(), static_cast<int64_t>(sddl.size()));
    FSMetaImplBase::Attributes a;
    a.mode = 0100644;
    a.creationTime = 1600000000;
    a.modificationTime = 1700000000;
    a.hash = ByteVector({0xAB, 0x01});
    a.pieceCount = 4;
    a.aclIds.push_back(InternDict(*ctx->acls, std::move(windows)));
    BencodedDict posix;
    posix.InsertInt("type", FSAclBase::kPosix);
    posix.InsertInt64("perm", 0644);
    posix.InsertInt64("uid", 501);
    a.aclIds.push_back(InternDict(*ctx->acls, std::move(posix)));
    const AzFSMetaImpl meta(a, *ctx);
    EXPECT_FALSE(meta.Get("sddl", false).has_value());
    // The POSIX record brings its gid and names too.
    for (const char* key : {"ctime", "mtime", "mode", "qvmhash", "usid", "uid", "gid", "un", "gn"})
        EXPECT_TRUE(meta.Get(key, false).has_value()) << key;
    // Four entries from the attributes, "usid", and four from the POSIX record. The Windows record
    // names no group, so no "gsid" is written.
    EXPECT_EQ(meta.GetMap().size(), 9u) << meta.Format();
}

TEST(AzFSMeta, AclThatCannotTravelIsSkippedWithALine) {
    const auto ctx = MetaContext(2, true);
    BencodedDict posix;
    posix.InsertInt("type", FSAclBase::kPosix);
    // 0600 is 384 in decimal, while the mode below carries 0644. As the record keeps no separate
    // permission bits, this ACL could not be restored from it.
    posix.InsertInt64("perm", 0600);
    posix.InsertCString("un", "jane");
    const uint32_t id = InternDict(*ctx->acls, std::move(posix));
    LineCapture log;
    FSMetaImplBase::Attributes a;
    a.mode = 0100644;
    a.aclIds = {id};
    const AzFSMetaImpl meta(a, *ctx);
    // The mode is all that is left: the unset times and the empty hash write no entry, and "un" is
    // dropped together with its ACL.
    EXPECT_EQ(meta.GetMap().size(), 1u) << meta.Format();
    EXPECT_TRUE(log.Has("AZ_META: skip POSIX ACL 0: perm 384 differs from mode 33188"));
}

}  // namespace az_meta_test
