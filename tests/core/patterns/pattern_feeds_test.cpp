#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "core/patterns/PatternListFeeds.h"
#include "core/patterns/SyncIgnoreList.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Sha1Digest.h"

namespace {

using Registry = PatternList::FeedRegistry;

std::string SavedState(const PatternList& list) {
    BencodeWriter writer;
    list.SaveState(writer);
    const ByteVector& bytes = writer.Bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The saved content wrapped in the dictionary its owner opens.
BencodedDict AsDict(const std::string& saved) {
    const std::string wrapped = "d" + saved + "e";
    return BencodedDict(ByteVector(reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size()));
}

// Names of the persistent feeds, in feed order, as the saved state lists them.
std::vector<std::string> SavedFeedNames(const PatternList& list) {
    const BencodedDict state = AsDict(SavedState(list));
    std::vector<std::string> names;
    const auto* feeds = static_cast<const BencodedList*>(state.Get("feeds"));
    for (size_t i = 0; feeds && i < feeds->GetCount(); ++i) names.push_back(feeds->GetDict(i)->GetString("name"));
    return names;
}

class FeedRecordingListener : public PatternListCallback {
public:
    void OnPatternListUpdated(PatternList*) override { ++calls; }
    int calls = 0;
};

TEST(PatternFeedsTest, FileLineRule) {
    struct Row {
        std::string bytes;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {"a\r\n\r\nb\r\n#c\r\n", {"a", "b"}},
        {"a\n\nb\n#c\n", {"a", "b"}},
        {"a\rb\r\r\n\nc", {"a", "b", "c"}},
        {std::string("a\0b\nc", 5), {"a"}},
        {std::string("\0a", 2), {}},
        {"  #x\n# y\n", {"  #x"}},
        {" a \t\n", {" a \t"}},
    };
    for (const Row& row : rows) {
        SyncIgnoreList::IgnoreListFeed feed;
        feed.ParseBuffer(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(feed.patterns, row.texts) << testing::PrintToString(row.bytes);
    }
}

TEST(PatternFeedsTest, FileReadingSkipsTheBomOnlyBeforeText) {
    testsupport::TempDir dir("pattern_feeds");
    struct Row {
        std::string bytes;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {"\xEF\xBB\xBF", {"\xEF\xBB\xBF"}},  // the mark alone is the text
        {"\xEF\xBB\xBFx\n", {"x"}},
        {"\xEF\xBB\xBF#x\ny", {"y"}},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(testsupport::Rewrite(dir / "list", row.bytes));
        SyncIgnoreList::IgnoreListFeed feed;
        feed.file_path = dir / "list";
        bool changed = false;
        EXPECT_EQ(feed.GetPatterns(&changed), row.texts);
        EXPECT_TRUE(changed);
        changed = false;
        EXPECT_EQ(feed.GetPatterns(&changed), row.texts);  // same time and size: not read again
        EXPECT_FALSE(changed);
    }
}

TEST(PatternFeedsTest, ConsoleTextSeparatorsAndBackslashes) {
    struct Row {
        bool internals;
        std::string text;
        bool backslashes;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {false, "x\r\ny", true, {"x", "y"}},
        {true, "x\r\ny", true, {"x\r", "y"}},  // line feed alone separates the internals
        {false, "a\\b", true, {"a/b"}},
        {false, "a\\b", false, {"a\\b"}},
        {false, "\n\n\r", true, {}},
        {true, "Icon\r", true, {"Icon\r"}},
    };
    for (const Row& row : rows) {
        std::unique_ptr<PatternList::MCFeed> feed;
        if (row.internals) feed = Registry::CreateOf<SyncIgnoreList::InternalsFeed>();
        else feed = Registry::CreateOf<SyncIgnoreList::ManagementClientFeed>();
        feed->SetPatterns(row.text, row.backslashes);
        EXPECT_EQ(feed->patterns, row.texts) << testing::PrintToString(row.text);
        EXPECT_EQ(static_cast<uint32_t>(feed->checksum),
                  crc32(0, reinterpret_cast<const Bytef*>(row.text.data()), static_cast<uInt>(row.text.size())));
    }
}

TEST(PatternFeedsTest, SameConsoleTextTwiceChangesNothing) {
    SyncIgnoreList list;
    EXPECT_FALSE(list.SetMCFeed(""));  // no feed yet, empty text
    EXPECT_TRUE(list.SetMCFeed("a\\b\r\n*.tmp"));
    EXPECT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"a/b", "*.tmp"}));
    EXPECT_FALSE(list.SetMCFeed("a\\b\r\n*.tmp"));
    EXPECT_TRUE(list.SetMCFeed("c"));
    EXPECT_EQ(list.GetPatternTexts(), std::vector<std::string>{"c"});
    EXPECT_TRUE(list.SetMCFeed(""));  // leaves an empty console feed
    EXPECT_TRUE(list.GetPatternTexts().empty());
    EXPECT_FALSE(list.SetMCFeed(""));
}

TEST(PatternFeedsTest, ThrottledRebuildWaitsForTheClockForcedDoesNot) {
    int64_t now = 1000;
    SyncIgnoreList list;
    list.SetClock([&] { return now; });
    list.SetMCFeed("a");  // adding a feed is a forced rebuild at 1000
    auto* feed = list.FindFeed(Registry::TypeId<SyncIgnoreList::ManagementClientFeed>());
    ASSERT_NE(feed, nullptr);
    feed->patterns = {"b"};

    struct Step {
        const char* feedText;
        int64_t time;
        bool force;
        const char* listText;
    };
    const Step steps[] = {
        {"b", 1004, false, "a"},  // under five seconds: nothing
        {"c", 1005, false, "c"},  // five seconds: rebuilt
        {"d", 1006, true, "d"},   // forced: at once
        {"e", 1010, false, "d"},  // four seconds after the forced one
        {"f", 1011, false, "f"},
    };
    for (const Step& step : steps) {
        feed->patterns = {step.feedText};
        now = step.time;
        list.Rebuild(step.force);
        EXPECT_EQ(list.GetPatternTexts(), std::vector<std::string>{step.listText}) << step.time;
    }
}

TEST(PatternFeedsTest, AddingAFeedOfAPresentNameReplacesItInPlace) {
    SyncIgnoreList list;
    list.SetIgnoreListFile(true, "");
    list.SetMCFeed("x");
    list.SetInternals(".sync");
    EXPECT_EQ(SavedFeedNames(list),
              (std::vector<std::string>{"DefaultsFeed", "ManagementClientFeed", "InternalsFeed"}));
    list.SetMCFeed("y");
    list.SetInternals(".other");
    EXPECT_EQ(SavedFeedNames(list),
              (std::vector<std::string>{"DefaultsFeed", "ManagementClientFeed", "InternalsFeed"}));
    EXPECT_TRUE(list.IsMatched("a/y"));
    EXPECT_FALSE(list.IsMatched("a/x"));
    EXPECT_TRUE(list.IsMatched(".other"));
    EXPECT_FALSE(list.IsMatched(".sync"));
    // The internals' priority puts them first.
    EXPECT_EQ(list.GetPatternTexts().front(), ".other");

    EXPECT_TRUE(list.RemoveFeed(Registry::TypeId<SyncIgnoreList::ManagementClientFeed>()));
    EXPECT_FALSE(list.RemoveFeed(Registry::TypeId<SyncIgnoreList::ManagementClientFeed>()));
    EXPECT_EQ(SavedFeedNames(list), (std::vector<std::string>{"DefaultsFeed", "InternalsFeed"}));
    EXPECT_FALSE(list.IsMatched("a/y"));
}

TEST(PatternFeedsTest, SavedStateBytes) {
    PatternList empty;
    // SHA-1 of nothing.
    const std::string emptyHash("\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09", 20);
    EXPECT_EQ(SavedState(empty), "4:hash20:" + emptyHash + "5:feedsle");

    SyncIgnoreList list;
    list.SetMCFeed("a\nb");
    // Hash over "a\0b\0" in list order.
    uint8_t digest[20];
    const std::string texts("a\0b\0", 4);
    Sha1Digest(texts.data(), texts.size(), digest, nullptr, 0);
    const std::string hash(reinterpret_cast<const char*>(digest), 20);
    const int32_t crc = static_cast<int32_t>(crc32(0, reinterpret_cast<const Bytef*>("a\nb"), 3));
    EXPECT_EQ(SavedState(list), "4:hash20:" + hash + "5:feedsld4:datad4:hashi" + std::to_string(crc) +
                                    "e8:patternsl1:a1:bee4:name20:ManagementClientFeedee");
}

TEST(PatternFeedsTest, RestoreByNameAndByTypeIndexSkippingUnknownNames) {
    const std::string consoleId = std::to_string(Registry::TypeId<SyncIgnoreList::ManagementClientFeed>());
    const std::string saved =
        "4:hash20:" + std::string(20, 'x') +
        "5:feedsl"
        "d4:datad8:patternsl5:nameddeee4:name13:InternalsFeede"
        "d4:datad8:patternsl5:typedee10:type_indexi" + consoleId + "ee"
        "d4:datad8:patternsl7:unknownee4:name10:NoSuchFeede"
        "d4:datad8:patternsl3:badee10:type_indexi999ee"
        "d4:datad8:patternsl3:bigee10:type_indexi4294967297ee"
        "i5e"
        "e";
    SyncIgnoreList list;
    list.LoadState(AsDict(saved));
    EXPECT_EQ(SavedFeedNames(list), (std::vector<std::string>{"InternalsFeed", "ManagementClientFeed"}));
    // A non-string element loads as an empty text, which gives no match.
    EXPECT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"named", "", "typed"}));
    EXPECT_TRUE(list.IsMatched("dir/typed"));
    EXPECT_TRUE(list.IsChanged());  // the saved hash is not the list's
}

TEST(PatternFeedsTest, RestoredDefaultsDoNotGrow) {
    SyncIgnoreList first;
    first.SetIgnoreListFile(true, "");
    const std::string saved = SavedState(first);

    SyncIgnoreList second;
    second.LoadState(AsDict(saved));
    const auto* defaults = second.FindFeed(Registry::TypeId<SyncIgnoreList::DefaultsFeed>());
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->patterns.size(), SyncIgnoreList::kDefaultCount);
    EXPECT_EQ(SavedState(second), saved);
    EXPECT_FALSE(second.IsChanged());

    SyncIgnoreList third;
    third.LoadState(AsDict(SavedState(second)));
    EXPECT_EQ(SavedState(third), saved);
}

TEST(PatternFeedsTest, RegexFeedLeavesOutWhatDoesNotCompile) {
    SharedLocksIgnoreList list;
    auto feed = Registry::CreateOf<SharedLocksIgnoreList::ManagementClientFeed>();
    ASSERT_NE(feed, nullptr);
    feed->SetPatterns("\\.lock$\n(\n^tmp", false);
    list.AddFeed(std::move(feed));
    EXPECT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"\\.lock$", "^tmp"}));
    EXPECT_TRUE(list.IsMatched("a/b.lock"));
    EXPECT_TRUE(list.IsMatched("tmp/x"));
    EXPECT_FALSE(list.IsMatched("a/tmp"));
}

TEST(PatternFeedsTest, ListenerHearsOfChangedFileTexts) {
    testsupport::TempDir dir("pattern_listener");
    ASSERT_TRUE(testsupport::WriteFile(dir / "IgnoreList", "a\n"));
    SyncIgnoreList list;
    FeedRecordingListener listener;
    list.SetListener(&listener);
    list.SetMCFeed("x");  // console texts do not call it
    EXPECT_EQ(listener.calls, 0);
    list.SetIgnoreListFile(true, dir / "IgnoreList");
    EXPECT_EQ(listener.calls, 1);
    list.Rebuild(true);  // file unchanged
    EXPECT_EQ(listener.calls, 1);
    ASSERT_TRUE(testsupport::Rewrite(dir / "IgnoreList", "a\nbb\n"));
    list.Rebuild(true);
    EXPECT_EQ(listener.calls, 2);
}

TEST(PatternFeedsTest, RegistryByNameAndIdentity) {
    const Registry& registry = Registry::Get();
    for (const char* name : {"DefaultsFeed", "InternalsFeed", "IgnoreListFileFeed", "ManagementClientFeed",
                             "SharedLocksManagementClientFeed"}) {
        auto feed = registry.CreateByName(name);
        ASSERT_NE(feed, nullptr) << name;
        EXPECT_STREQ(feed->GetName(), name);
        EXPECT_NE(feed->GetTypeId(), 0u);
        EXPECT_STREQ(registry.Create(feed->GetTypeId())->GetName(), name);
        EXPECT_TRUE(feed->IsPersistent());
    }
    EXPECT_EQ(registry.CreateByName("FileFeed"), nullptr);
    EXPECT_EQ(registry.Create(0), nullptr);
    EXPECT_EQ(Registry::CreateOf<SyncIgnoreList::InternalsFeed>()->priority, 64);
}

}  // namespace
