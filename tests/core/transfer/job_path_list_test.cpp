// The list of a distributing job's sources and where they go in its tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transfer/JobPathList.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace {

// Flattens the order in which the list hands its pairs to the files controller, so a test can
// compare it as a whole. An empty first member stands for a folder made without a source.
std::vector<std::pair<std::string, std::string>> PathListCalls(const JobPathList& list) {
    std::vector<std::pair<std::string, std::string>> calls;
    for (const JobPathPair& pair : list.ControllerOrder()) calls.emplace_back(pair.path, pair.treePath);
    return calls;
}

// Save writes only the list's own fields, so the dictionary's opening "d" and closing "e" are
// added here to get a record that parses.
BencodedDict PathListRecord(const JobPathList& list) {
    BencodeWriter writer;
    writer.WriteRaw("d");
    list.Save(writer);
    writer.WriteRaw("e");
    return BencodedDict(writer.Bytes());
}

TEST(JobPathList, TreePathsThatCouldLeaveTheTreeAreRefused) {
    const struct {
        const char* treePath;
        bool safe;
    } cases[] = {
        {"", true},          {"x", true},        {"d1/x", true},     {"a/b/c.txt", true}, {"..x", true},
        {"x..", true},       {".hidden", true},  {"/x", false},      {"/", false},        {"..", false},
        {"../x", false},     {"a/../x", false},  {"a/..", false},    {".", false},        {"./x", false},
        {"a/./x", false},    {"a//x", false},    {"a/", false},      {"//a", false},
    };
    // ".." is refused as a whole path part, not as a piece of text: "..x" and "x.." pass while
    // "a/.." fails. Empty parts fail too, which covers leading, doubled and trailing slashes; the
    // wholly empty path is the tree's root and passes.
    for (const auto& c : cases) EXPECT_EQ(IsSafeJobTreePath(c.treePath), c.safe) << '"' << c.treePath << '"';
    // The length is given because a string built from the bare literal would end at the zero byte
    // and test just "a".
    EXPECT_FALSE(IsSafeJobTreePath(std::string("a\0b", 3)));
}

TEST(JobPathList, ATreePathKeepsItsFirstSourceAndTheSameSourceAgainChangesNothing) {
    JobPathList list;
    EXPECT_EQ(list.Add("/src/a", "x", false), JobPathList::AddResult::kAdded);
    EXPECT_EQ(list.Add("/src/a", "x", false), JobPathList::AddResult::kSame);
    const JobPathPair* existing = nullptr;
    // The fourth argument returns the pair that already holds the tree path, so a caller can name
    // the first source in its error.
    EXPECT_EQ(list.Add("/src/b", "x", false, &existing), JobPathList::AddResult::kDuplicate);
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(existing->path, "/src/a");
    ASSERT_EQ(list.Pairs().size(), 1u);
    EXPECT_EQ(list.First().path, "/src/a");
    ASSERT_NE(list.Find("x"), nullptr);
    EXPECT_EQ(list.Find("y"), nullptr);
}

// The mode belongs to the whole list. One pair added with createParents switches it on for good,
// also for pairs added before; after that a pair without it gets kModeRefused.
TEST(JobPathList, TreeModeRefusesPlainPairsButAPlainListMayTurnToTreeMode) {
    struct Step {
        const char* treePath;
        bool createParents;
        JobPathList::AddResult result;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool treeMode;
    } cases[] = {
        {"tree then plain",
         {{"d/a", true, JobPathList::AddResult::kAdded}, {"d/b", false, JobPathList::AddResult::kModeRefused}},
         true},
        {"plain then tree",
         {{"a", false, JobPathList::AddResult::kAdded}, {"d/b", true, JobPathList::AddResult::kAdded}},
         true},
        {"plain only",
         {{"a", false, JobPathList::AddResult::kAdded}, {"b", false, JobPathList::AddResult::kAdded}},
         false},
    };
    for (const auto& c : cases) {
        JobPathList list;
        for (const Step& step : c.steps)
            EXPECT_EQ(list.Add(std::string("/src/") + step.treePath, step.treePath, step.createParents), step.result)
                << c.name << ": " << step.treePath;
        EXPECT_EQ(list.CreateParents(), c.treeMode) << c.name;
    }
}

TEST(JobPathList, TreeModeMakesTheFoldersBetweenTheRootAndTheItemsFirst) {
    using Calls = std::vector<std::pair<std::string, std::string>>;
    JobPathList tree;
    tree.Add("/a/x", "d1/x", true);
    tree.Add("/b/y", "d1/y", true);
    // "d1" is the parent of both items but appears once, with an empty source, and before the
    // first item inside it.
    EXPECT_EQ(PathListCalls(tree), (Calls{{"", "d1"}, {"/a/x", "d1/x"}, {"/b/y", "d1/y"}}));

    // A named folder keeps its source; deeper items follow their folder, and
    // a pair with the empty tree path feeds the root, which comes first.
    JobPathList deep;
    deep.Add("/s/deep", "p/q/r", true);
    deep.Add("/s/p", "p", true);
    deep.Add("/s/top", "t", true);
    deep.Add("/s/root", "", true);
    // "p" was added after "p/q/r" yet comes first with its own source, while "p/q" has none and is
    // made up. "p" is thus not made up a second time.
    EXPECT_EQ(PathListCalls(deep),
              (Calls{{"/s/root", ""}, {"/s/p", "p"}, {"", "p/q"}, {"/s/deep", "p/q/r"}, {"/s/top", "t"}}));

    // Without tree mode the pairs go as they were added.
    JobPathList plain;
    plain.Add("/s/2", "b", false);
    plain.Add("/s/1", "a", false);
    EXPECT_EQ(PathListCalls(plain), (Calls{{"/s/2", "b"}, {"/s/1", "a"}}));
}

TEST(JobPathList, TheStoredListLoadsBackAndUnsafeStoredTreePathsAreDropped) {
    JobPathList list;
    list.Add("/a/x", "d1/x", true);
    list.Add("/b/y", "d1/y", true);
    const BencodedDict record = PathListRecord(list);
    EXPECT_EQ(record.GetInt("path_list_create_parents"), 1);

    JobPathList loaded;
    // Starts at a value the load must overwrite, so the zero below proves that the count was
    // written and not just left alone.
    size_t dropped = 9;
    loaded.Load(record, &dropped);
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(loaded.CreateParents());
    ASSERT_EQ(loaded.Pairs().size(), 2u);
    EXPECT_EQ(loaded.Pairs()[1].path, "/b/y");
    EXPECT_EQ(loaded.Pairs()[1].treePath, "d1/y");
    ASSERT_NE(loaded.Find("d1/x"), nullptr);

    // An empty list writes no "path_list"; loading it empties a full list.
    const BencodedDict empty = PathListRecord(JobPathList());
    EXPECT_EQ(empty.Get("path_list"), nullptr);
    // Loading replaces the old content, including the lookup by tree path, and the count of
    // dropped pairs may be left out.
    loaded.Load(empty);
    EXPECT_TRUE(loaded.IsEmpty());
    EXPECT_EQ(loaded.Find("d1/x"), nullptr);

    // Four items: a good pair, one with "../x", a number in place of a dictionary, and a pair for
    // the root. Two pairs remain, but the count is 1: the unsafe path is counted and the number is
    // passed over uncounted. Without the "path_list_create_parents" field tree mode is off.
    const BencodedDict edited(ByteVector(std::string(
        "d9:path_listld4:path5:/a/ok9:tree_path2:oked4:path6:/a/bad9:tree_path4:../xei7e"
        "d4:path7:/a/root9:tree_path0:eee")));
    loaded.Load(edited, &dropped);
    EXPECT_EQ(dropped, 1u);
    ASSERT_EQ(loaded.Pairs().size(), 2u);
    EXPECT_EQ(loaded.Pairs()[0].treePath, "ok");
    EXPECT_EQ(loaded.Pairs()[1].path, "/a/root");
    EXPECT_FALSE(loaded.CreateParents());
}

}  // namespace
