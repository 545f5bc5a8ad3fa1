#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/patterns/PatternList.h"
#include "core/patterns/PatternListPatterns.h"
#include "core/patterns/SyncIgnoreList.h"

namespace {

// A list holding the texts in matching order, built the way feeds build it.
void FillThroughFeed(SyncIgnoreList& list, const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& t : texts) joined += t + "\n";
    list.SetMCFeed(joined);
}

// Every way of testing a path gives the same answer.
bool MatchAllForms(const PatternList& list, const std::string& path) {
    size_t index = 0;
    const bool text = list.Match(path, &index);
    const PathVectorT<std::string> owning(path[0] == '/' ? path.substr(1) : path, '/');
    const bool owned = list.MatchPath(owning);
    const bool viewText = list.MatchView(path.c_str());
    const PathVectorT<std::string_view> view = owning.ToView();
    const bool viewed = list.MatchPathView(view);
    EXPECT_EQ(text, owned) << path;
    EXPECT_EQ(text, viewText) << path;
    EXPECT_EQ(text, viewed) << path;
    return text;
}

struct MatchRow {
    std::vector<std::string> patterns;
    std::string path;
    bool matched;
};

// Test names and failure lines show the row, not its bytes.
void PrintTo(const MatchRow& row, std::ostream* out) {
    for (const std::string& p : row.patterns) *out << '\'' << p << "' ";
    *out << "on '" << row.path << "'";
}

class PatternListMatchTest : public ::testing::TestWithParam<MatchRow> {};

TEST_P(PatternListMatchTest, EveryFormGivesTheSameAnswer) {
    const MatchRow& row = GetParam();
    SyncIgnoreList list;
    FillThroughFeed(list, row.patterns);
    EXPECT_EQ(MatchAllForms(list, row.path), row.matched) << row.patterns[0] << " / " << row.path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternListMatchTest,
    ::testing::Values(
        // A name matches at any depth, and a matching folder covers its contents.
        MatchRow{{"*.tmp"}, "a/b/c.tmp", true}, MatchRow{{"*.tmp"}, "a/x.tmp/c", true},
        MatchRow{{"*.tmp"}, "tmp", false}, MatchRow{{"*.tmp"}, "a/b.tmpx", false},
        // Two components anchor at the root.
        MatchRow{{"docs/old"}, "docs/old", true}, MatchRow{{"docs/old"}, "docs/old/a.txt", true},
        MatchRow{{"docs/old"}, "x/docs/old", false}, MatchRow{{"docs/old"}, "docs/x/old", false},
        MatchRow{{"/build"}, "build/out.o", true}, MatchRow{{"/build"}, "src/build/out.o", false},
        MatchRow{{"build"}, "src/build/out.o", true}, MatchRow{{"build"}, "/build", true},
        // Spans.
        MatchRow{{"**/cache"}, "cache", true}, MatchRow{{"**/cache"}, "a/cache", true},
        MatchRow{{"**/cache"}, "a/b/cache/x", true}, MatchRow{{"a/**"}, "a", true},
        MatchRow{{"a/**"}, "a/b/c", true}, MatchRow{{"a/**"}, "b/a", false},
        MatchRow{{"**/b/c"}, "b/x/b/c", false}, MatchRow{{"**/b/c"}, "x/b/c", true},
        // Bytes compare exactly: case, brackets.
        MatchRow{{"Thumbs.db"}, "thumbs.db", false}, MatchRow{{"Thumbs.db"}, "x/Thumbs.db", true},
        MatchRow{{"[ab].txt"}, "a.txt", false}, MatchRow{{"[ab].txt"}, "[ab].txt", true},
        // A trailing '/' changes nothing; spaces and tabs around are trimmed.
        MatchRow{{"build/"}, "build", true}, MatchRow{{"build/"}, "x/build/y", true},
        MatchRow{{"  *.bak\t"}, "d/x.bak", true}, MatchRow{{"! a"}, "a", false},
        // Deeper decides first; at equal depth the exception decides first.
        MatchRow{{"!*.log", "a/*.log"}, "a/x.log", true}, MatchRow{{"!*.log", "a/*.log"}, "b/x.log", false},
        MatchRow{{"*.tmp", "!keep.tmp"}, "keep.tmp", false}, MatchRow{{"*.tmp", "!keep.tmp"}, "other.tmp", true},
        // A literal name found at any of its occurrences in the text.
        MatchRow{{"foo"}, "foo/xfoo", true}, MatchRow{{"foo"}, "xfoo/foo", true}, MatchRow{{"foo"}, "xfoo", false},
        MatchRow{{"foo"}, "foox/afoo", false},
        // Prefix and suffix keys.
        MatchRow{{"log*"}, "a/logs", true}, MatchRow{{"log*"}, "alog", false}, MatchRow{{"?.c"}, "x/a.c", true},
        MatchRow{{"?.c"}, "ab.c", false},
        // Texts that give no pattern match nothing.
        MatchRow{{"/"}, "a", false}, MatchRow{{"!"}, "a", false}, MatchRow{{std::string(5000, 'a')}, "a", false}));

TEST(PatternListTest, TextFormKeepsTheRawText) {
    SyncIgnoreList list;
    FillThroughFeed(list, {"  *.bak\t"});
    EXPECT_EQ(list.GetPatternTexts(), std::vector<std::string>{"  *.bak\t"});
    EXPECT_TRUE(list.IsMatched("x.bak"));
}

TEST(PatternListTest, IndexNamesTheDecidingPattern) {
    SyncIgnoreList list;
    FillThroughFeed(list, {"*.tmp", "a/b/c", "!keep.tmp"});
    ASSERT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"a/b/c", "!keep.tmp", "*.tmp"}));
    size_t index = 99;
    EXPECT_TRUE(list.Match("x/y.tmp", &index));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(list.Match("keep.tmp", &index));
    EXPECT_EQ(index, 1u);
    // An anchored pattern passes every quick test; none matches: the count.
    EXPECT_FALSE(list.Match("a/b/x", &index));
    EXPECT_EQ(index, 3u);
    // Names only, and no quick test passes: index 0.
    SyncIgnoreList names;
    FillThroughFeed(names, {"*.tmp", "!keep.tmp"});
    EXPECT_FALSE(names.Match("plain", &index));
    EXPECT_EQ(index, 0u);
}

TEST(PatternListTest, SortingDropsEqualNeighbours) {
    SyncIgnoreList list;
    FillThroughFeed(list, {"*.tmp", "*.tmp", "x"});
    EXPECT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"*.tmp", "x"}));
}

TEST(PatternListTest, AddAndRemoveWithoutFeeds) {
    PatternList list;
    list.AddPattern("a/b");
    list.AddPattern("*.log");
    list.AddPattern("!a/b");  // negated patterns go to the front
    EXPECT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"!a/b", "a/b", "*.log"}));
    EXPECT_FALSE(list.IsMatched("a/b"));
    // Components decide, so 'a/b' also takes '!a/b'.
    EXPECT_TRUE(list.RemovePattern("/a/b"));
    EXPECT_EQ(list.GetPatternTexts(), std::vector<std::string>{"*.log"});
    EXPECT_FALSE(list.RemovePattern("a/b"));

    list.AddRegexPattern("^x\\\\y$");  // a pair of backslashes stands for '/'
    EXPECT_TRUE(list.IsMatched("x/y"));
    list.AddRegexPattern("(");  // fails: nothing added, the process goes on
    EXPECT_EQ(list.GetPatternTexts(), (std::vector<std::string>{"*.log", "^x/y$"}));
}

TEST(PatternListTest, RegexPatternsSearchThePathText) {
    struct Row {
        const char* expression;
        bool caseless;
        const char* path;
        bool matched;
    };
    const Row rows[] = {
        {"\\.tmp$", false, "a/b.tmp", true}, {"^a/b", false, "a/b/c", true}, {"^b", false, "a/b", false},
        {"ABC", true, "x/abc", true},        {"ABC", false, "x/abc", false},
    };
    for (const Row& row : rows) {
        auto pattern = PatternList::CreateRegexPattern(row.expression, row.caseless);
        ASSERT_TRUE(pattern) << row.expression;
        const PathVectorT<std::string> owning(row.path, '/');
        const PathVectorT<std::string_view> view(row.path, '/');
        EXPECT_EQ(pattern->Match(std::string_view(row.path)), row.matched) << row.expression;
        EXPECT_EQ(pattern->Match(owning), row.matched) << row.expression;
        EXPECT_EQ(pattern->Match(view), row.matched) << row.expression;
        // A view gathered from separate strings is joined, not read across.
        const std::vector<std::string> parts{"a", "b.tmp"};
        const PathVectorT<std::string_view> gathered(parts, '/');
        auto tmp = PatternList::CreateRegexPattern("^a/b\\.tmp$", false);
        EXPECT_TRUE(tmp->Match(gathered));
    }
    EXPECT_FALSE(PatternList::CreateRegexPattern("(", false));
    EXPECT_FALSE(PatternList::CreateRegexPattern("\\\\", false));  // only '/': no component
    EXPECT_FALSE(PatternList::CreateRegexPattern(std::string(5000, 'a'), false));
    auto wildcard = PatternList::CreatePattern("x", false);
    auto regex = PatternList::CreatePattern("x", true);
    EXPECT_FALSE(wildcard->Equals(*regex));
    EXPECT_FALSE(regex->Equals(*wildcard));
    EXPECT_TRUE(regex->Equals(*PatternList::CreatePattern("x", true)));
}

TEST(PatternListTest, ReadersTestWhileTheFeedsChange) {
    SyncIgnoreList list;
    list.SetInternals("*.!sync");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            const PathVectorT<std::string> owning("a/b.!sync", '/');
            while (!stop.load()) {
                // The internals are in every version of the list.
                if (!list.IsMatched("a/b.!sync") || !list.MatchPath(owning)) ++wrong;
                {
                    auto lock = list.GetSharedLock();
                    if (!list.MatchPathViewUnlocked(owning.ToView())) ++wrong;
                }
                list.IsMatched("x/y.tmp");
            }
        });
    }
    for (int i = 0; i < 50; ++i) list.SetMCFeed(i % 2 ? "*.tmp" : "^x\\y");
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
