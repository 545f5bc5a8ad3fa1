// The Google Storage metadata record: the reserved POSIX names of other
// tools taken over (the first of a key wins), the attribute record read
// from its items (a folder's mtime ignored, a hash of no pieces, owners
// only with a mode, links by their type bits), the 8192-byte limit with 11
// bytes per held item, and its printed form.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud/gs/GSFSMetaImpl.h"
#include "fs/ShareContext.h"
#include "fs/TestShareContext.h"

namespace gs_meta_test {

using Items = std::vector<std::pair<std::string, std::string>>;

// The cases are read in vector order, and that order decides conflicts: with the reserved mode "1"
// ahead of plain mode "2" the record holds "1", and with the two swapped it holds "2". An item
// with an empty name is dropped without harming the one after it.
TEST(GSFSMetaImpl, ReservedNamesAreTakenOverAndTheFirstOfAKeyWins) {
    struct Case {
        Items items;
        const char* key;
        const char* value;  // null: absent
    } cases[] = {
        {{{"goog-reserved-posix-mode", "33188"}}, "mode", "33188"},
        {{{"goog-reserved-file-mtime", "86400"}}, "mtime", "86400"},
        {{{"goog-reserved-file-atime", "7"}}, "atime", "7"},
        {{{"goog-reserved-posix-uid", "1000"}, {"goog-reserved-posix-gid", "100"}}, "gid", "100"},
        {{{"goog-reserved-file-ctime", "5"}}, "ctime", "5"},
        {{{"goog-reserved-posix-mode", "1"}, {"mode", "2"}}, "mode", "1"},
        {{{"mode", "2"}, {"goog-reserved-posix-mode", "1"}}, "mode", "2"},
        // Names are compared exactly.
        {{{"Goog-Reserved-Posix-Mode", "1"}}, "mode", nullptr},
        {{{"", "x"}, {"mode", "3"}}, "", nullptr},
    };
    for (const Case& c : cases) {
        const GSFSMetaImpl meta(c.items);
        const auto value = meta.Get(c.key, false);
        if (c.value == nullptr) EXPECT_FALSE(value.has_value()) << c.key;
        else EXPECT_EQ(value.value_or("<none>"), c.value) << c.key;
    }
    // The item is renamed, not duplicated: the map holds "atime" alone, so the reserved name is
    // not carried along with it.
    EXPECT_EQ(GSFSMetaImpl(Items{{"goog-reserved-file-atime", "7"}}).GetMap().count("goog-reserved-file-atime"), 0u);
}

TEST(GSFSMetaImpl, AttributesFromItems) {
    const auto shared = testsupport::MetaContext(20, true);
    const ShareContext& ctx = *shared;
    // An mtime of 0xFFFFFFFF means that no time is known, while an absent or unreadable mode is 0.
    // The aclIds are 0 throughout; in "no mode" this shows that a uid alone yields no owner.
    struct Case {
        const char* name;
        Items items;
        uint32_t mode;
        uint32_t mtime;
        bool symlink;
        size_t aclIds;
    } cases[] = {
        {"reserved mode", {{"goog-reserved-posix-mode", "33188"}}, 33188, 0xFFFFFFFF, false, 0},
        {"reserved mtime", {{"goog-reserved-file-mtime", "86400"}}, 0, 86400, false, 0},
        {"a folder's mtime", {{"mode", "16877"}, {"mtime", "5"}}, 16877, 0xFFFFFFFF, false, 0},
        {"a file's mtime", {{"mode", "33188"}, {"mtime", "5"}}, 33188, 5, false, 0},
        {"a link", {{"mode", "41471"}}, 41471, 0xFFFFFFFF, true, 0},
        {"no mode", {{"uid", "1000"}}, 0, 0xFFFFFFFF, false, 0},
        {"a fraction", {{"mode", "420.75"}}, 420, 0xFFFFFFFF, false, 0},
        {"no number", {{"mode", "0x1A4"}}, 0, 0xFFFFFFFF, false, 0},
    };
    for (const Case& c : cases) {
        // Modes are decimal text. 41471 is octal 120777, whose type bits mark a link, and 16877 is
        // octal 40755, a folder, so its mtime of 5 is passed over. "420.75" is cut to 420, and
        // "0x1A4" gives 0 rather than its hexadecimal value 420.
        const GSFSMetaImpl meta(c.items);
        const FSMetaImplBase::Attributes attributes = meta.GetAttributes(ctx);
        EXPECT_EQ(attributes.mode, c.mode) << c.name;
        EXPECT_EQ(attributes.modificationTime, c.mtime) << c.name;
        EXPECT_EQ(meta.IsSymlink(), c.symlink) << c.name;
        EXPECT_EQ(attributes.aclIds.size(), c.aclIds) << c.name;
    }
    EXPECT_FALSE(GSFSMetaImpl().IsSymlink());
    const GSFSMetaImpl noPieces(Items{{"qvmhash", "ABCD-0"}});
    EXPECT_TRUE(noPieces.GetAttributes(ctx).hash.empty());
}

TEST(GSFSMetaImpl, TheLimitCountsElevenBytesAnItem) {
    EXPECT_EQ(GSFSMetaImpl::kMaxSize, 8192u);
    EXPECT_EQ(GSFSMetaImpl::kEntryOverhead, 11u);
    // One held item "a" = 10 bytes costs 1 + 10 + 11 = 22; a new key "b"
    // of n bytes adds 1 + n.
    for (const auto& [size, stored] : std::vector<std::pair<size_t, bool>>{{8169, true}, {8170, false}}) {
        GSFSMetaImpl meta;
        ASSERT_TRUE(meta.Set("a", std::string(10, 'x'), false));
        // With 22 bytes held, 22 + 1 + 8169 = 8192 still fits and 8170 makes 8193, which is
        // refused. The limit itself is thus allowed, and the new item's own 11 bytes are not
        // counted yet.
        EXPECT_EQ(meta.Set("b", std::string(size, 'y'), false), stored) << size;
        // A refused Set leaves the map as it was.
        EXPECT_EQ(meta.GetMap().size(), stored ? 2u : 1u) << size;
    }
    // Replacing counts the old value as held: 8012 + 1 + n.
    GSFSMetaImpl meta;
    ASSERT_TRUE(meta.Set("a", std::string(8000, 'x'), false));
    // 8012 + 1 + 180 = 8193 is refused although the new value is far shorter than the old one; 179
    // bytes reach exactly 8192 and are stored.
    EXPECT_FALSE(meta.Set("a", std::string(180, 'y'), false));
    EXPECT_EQ(meta.Get("a", false)->size(), 8000u);
    EXPECT_TRUE(meta.Set("a", std::string(179, 'y'), false));
    EXPECT_EQ(meta.Get("a", false)->size(), 179u);
}

TEST(GSFSMetaImpl, FormatAndRequestMetadata) {
    EXPECT_EQ(GSFSMetaImpl().Format(), "{}");
    EXPECT_EQ(GSFSMetaImpl(Items{{"mode", "420"}}).Format(), "{\"mode\": \"420\"}");
    const std::string two = GSFSMetaImpl(Items{{"mode", "420"}, {"un", "me"}}).Format();
    // The order of the map's items is not fixed, so both orders are accepted.
    EXPECT_TRUE(two == "{\"mode\": \"420\", \"un\": \"me\"}" || two == "{\"un\": \"me\", \"mode\": \"420\"}") << two;
    const GSFSMetaImpl meta(Items{{"mode", "420"}, {"un", "me"}});
    // The keys carry no header prefix here; the request that sends them adds it.
    EXPECT_EQ(meta.GetRequestMetadata(), (GSMetadata{{"mode", "420"}, {"un", "me"}}));
    GSFSMetaImpl encoded;
    // The last argument selects percent-encoding on writing and decoding on reading. Reading with
    // false shows the stored text, in which '/' stays as it is.
    ASSERT_TRUE(encoded.Set("qvmorigpath", "a b/c", true));
    EXPECT_EQ(encoded.Get("qvmorigpath", false).value_or(""), "a%20b/c");
    EXPECT_EQ(encoded.Get("qvmorigpath", true).value_or(""), "a b/c");
}

TEST(GSFSMetaImpl, WrittenFromAnAttributeRecord) {
    const auto shared = testsupport::MetaContext(20, true);
    const ShareContext& ctx = *shared;
    FSMetaImplBase::Attributes attributes;
    attributes.mode = 33188;
    attributes.creationTime = 10;
    attributes.modificationTime = 20;
    const GSFSMetaImpl meta(attributes, ctx);
    EXPECT_EQ(meta.Get("mode", false).value_or(""), "33188");
    EXPECT_EQ(meta.Get("ctime", false).value_or(""), "10");
    EXPECT_EQ(meta.Get("mtime", false).value_or(""), "20");
    // Fields left unset in the record add no items, so just the three assigned ones appear.
    EXPECT_EQ(meta.GetMap().size(), 3u);
    const FSMetaImplBase::Attributes back = meta.GetAttributes(ctx);
    EXPECT_EQ(back.mode, 33188u);
    EXPECT_EQ(back.creationTime, 10u);
    EXPECT_EQ(back.modificationTime, 20u);
}

}  // namespace gs_meta_test
