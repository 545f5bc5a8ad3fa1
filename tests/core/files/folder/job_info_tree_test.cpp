#include "core/files/folder/JobInfoTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

JobInfoTree::Path JitPath(const char* text) {
    return JobInfoTree::Path(text, '/');
}

size_t JitNodeCount(const JobInfoTree::Node* node) {
    size_t n = 1;
    for (uint32_t i = 0; i < node->GetChildren().count; ++i) n += JitNodeCount(node->GetChildren().items[i]);
    return n;
}

TEST(JobInfoTree, RunningMarkOrdersPathsAndAncestors) {
    JobInfoTree tree;
    tree.MarkRunning(JitPath("a/b/c"));
    EXPECT_EQ(tree.GetRunningCount(), 1u);
    EXPECT_TRUE(tree.IsRootFree());
    const struct {
        const char* path;
        bool canStart;
    } cases[] = {
        {"", false},        // the root overlaps everything
        {"a", false},       // an ancestor of a running path
        {"a/b", false},
        {"a/b/c", false},   // the path itself
        {"a/b/c/d", false}, // below a running path
        {"a/x", true},
        {"a/b/x", true},
        {"b", true},
        {"a/bc", true},     // a name sharing a prefix is another path
    };
    for (const auto& c : cases) EXPECT_EQ(tree.CanStart(JitPath(c.path)), c.canStart) << c.path;

    tree.MarkRunning(JitPath("a/x"));
    EXPECT_EQ(tree.GetRunningCount(), 2u);
    EXPECT_FALSE(tree.CanStart(JitPath("a/x")));
    tree.UnmarkRunning(JitPath("a/b/c"));
    EXPECT_TRUE(tree.CanStart(JitPath("a/b/c")));
    EXPECT_FALSE(tree.CanStart(JitPath("a")));
    tree.UnmarkRunning(JitPath("a/x"));
    EXPECT_EQ(tree.GetRunningCount(), 0u);
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 1u);
    EXPECT_TRUE(tree.CanStart(JitPath("")));
}

TEST(JobInfoTree, RunningRootIsExclusive) {
    JobInfoTree tree;
    tree.MarkRunning(JitPath(""));
    EXPECT_FALSE(tree.IsRootFree());
    EXPECT_EQ(tree.GetRunningCount(), 1u);
    for (const char* p : {"", "a", "a/b"}) EXPECT_FALSE(tree.CanStart(JitPath(p))) << p;
    tree.UnmarkRunning(JitPath(""));
    EXPECT_TRUE(tree.IsRootFree());
    EXPECT_TRUE(tree.CanStart(JitPath("a")));
}

TEST(JobInfoTree, NestedRunningMarksCountEachOnce) {
    JobInfoTree tree;
    // A folder and its child both running (a root job, then one below it,
    // never happens through the queue, but the counts must still hold).
    tree.MarkRunning(JitPath("a"));
    tree.MarkRunning(JitPath("a/b"));
    EXPECT_EQ(tree.GetRunningCount(), 2u);
    tree.UnmarkRunning(JitPath("a"));
    EXPECT_EQ(tree.GetRunningCount(), 1u);
    EXPECT_FALSE(tree.CanStart(JitPath("a")));
    tree.UnmarkRunning(JitPath("a/b"));
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 1u);
}

TEST(JobInfoTree, PendingMarks) {
    JobInfoTree tree;
    EXPECT_TRUE(tree.Add(JitPath("a"), JobInfoTree::kFileEventCheck));
    EXPECT_FALSE(tree.Add(JitPath("a"), JobInfoTree::kFileEventCheck));
    EXPECT_TRUE(tree.Add(JitPath("a"), JobInfoTree::kMetadata));
    EXPECT_TRUE(tree.Has(JitPath("a"), JobInfoTree::kFileEventCheck | JobInfoTree::kFolderScan));
    EXPECT_FALSE(tree.Has(JitPath("a"), JobInfoTree::kFolderScan));
    tree.Remove(JitPath("a"), JobInfoTree::kFileEventCheck);
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 2u);  // the metadata mark keeps it
    tree.Remove(JitPath("a"), JobInfoTree::kMetadata);
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 1u);

    // A pending mark does not stop a job from starting.
    EXPECT_TRUE(tree.Add(JitPath("a/b/c"), JobInfoTree::kFileEventCheck));
    EXPECT_TRUE(tree.CanStart(JitPath("a/b")));
    tree.Remove(JitPath("a/b/c"), JobInfoTree::kFileEventCheck);
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 1u);
}

// The paths of one kind, wherever they sit, and none once their marks went;
// running jobs and other kinds on the same paths are not counted.
TEST(JobInfoTree, PathsWithAKindFollowTheirMarks) {
    JobInfoTree tree;
    const auto paths = [&] {
        std::vector<std::string> found;
        for (const JobInfoTree::Path& path : tree.PathsWith(JobInfoTree::kScanAfterStep)) found.push_back(path.GetPath());
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_TRUE(paths().empty());
    tree.MarkRunning(JitPath("a/b"));
    EXPECT_TRUE(tree.Add(JitPath("a/b"), JobInfoTree::kScanAfterStep));
    EXPECT_TRUE(tree.Add(JitPath("a/b/c"), JobInfoTree::kFolderScan));
    EXPECT_TRUE(tree.Add(JitPath("d"), JobInfoTree::kScanAfterStep | JobInfoTree::kMetadata));
    EXPECT_FALSE(tree.Add(JitPath("d"), JobInfoTree::kScanAfterStep));
    EXPECT_EQ(paths(), (std::vector<std::string>{"a/b", "d"}));
    EXPECT_TRUE(tree.PathsWith(JobInfoTree::kRunning).empty()) << "running marks are not listed";

    tree.UnmarkRunning(JitPath("a/b"));
    tree.Remove(JitPath("a/b/c"), JobInfoTree::kFolderScan);
    EXPECT_EQ(paths(), (std::vector<std::string>{"a/b", "d"}));
    tree.Remove(JitPath("d"), JobInfoTree::kScanAfterStep);
    // A kind the path does not carry takes nothing from the count.
    tree.Remove(JitPath("a/b"), JobInfoTree::kMetadata);
    EXPECT_EQ(paths(), (std::vector<std::string>{"a/b"}));
    tree.Remove(JitPath("a/b"), JobInfoTree::kScanAfterStep);
    EXPECT_TRUE(paths().empty());
    tree.Remove(JitPath("d"), JobInfoTree::kMetadata);
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 1u);
}

TEST(JobInfoTree, HasOnPathLooksAtAncestorsOnly) {
    const struct {
        const char* marked;
        const char* asked;
        bool has;
    } cases[] = {
        {"a", "a/b", true},
        {"a/b", "a/b", true},
        {"", "a/b", true},
        {"a/b/c", "a/b", false},
        {"x", "a/b", false},
    };
    for (const auto& c : cases) {
        JobInfoTree tree;
        ASSERT_TRUE(tree.Add(JitPath(c.marked), JobInfoTree::kFolderScan));
        EXPECT_EQ(tree.HasOnPath(JitPath(c.asked), JobInfoTree::kFolderScan), c.has) << c.marked << " " << c.asked;
        EXPECT_FALSE(tree.HasOnPath(JitPath(c.asked), JobInfoTree::kBackgroundFolderScan));
    }
}

TEST(JobInfoTree, ScopedMarkRemovesOnlyItsOwnMark) {
    JobInfoTree tree;
    {
        JobInfoTree::ScopedMark first(tree, JitPath("a/f"), JobInfoTree::kMetadata);
        EXPECT_TRUE(first.IsHeld());
        {
            JobInfoTree::ScopedMark second(tree, JitPath("a/f"), JobInfoTree::kMetadata);
            EXPECT_FALSE(second.IsHeld());
        }
        EXPECT_TRUE(tree.Has(JitPath("a/f"), JobInfoTree::kMetadata));
        JobInfoTree::ScopedMark moved(std::move(first));
        EXPECT_TRUE(moved.IsHeld());
        EXPECT_FALSE(first.IsHeld());
    }
    EXPECT_FALSE(tree.Has(JitPath("a/f"), JobInfoTree::kMetadata));
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 1u);
}

TEST(JobInfoTree, ChildrenStaySortedWhateverTheInsertOrder) {
    JobInfoTree tree;
    const std::vector<std::string> names = {"m", "b", "z", "a", "mm", "m0", "B", ""};
    for (const std::string& n : names) {
        if (n.empty()) continue;
        tree.MarkRunning(JitPath(n.c_str()));
    }
    const auto& children = tree.GetRoot()->GetChildren();
    ASSERT_EQ(children.count, names.size() - 1);
    for (uint32_t i = 1; i < children.count; ++i)
        EXPECT_LT(children.items[i - 1]->GetName(), children.items[i]->GetName());
    for (const std::string& n : names) {
        if (n.empty()) continue;
        EXPECT_FALSE(tree.CanStart(JitPath(n.c_str()))) << n;
        tree.UnmarkRunning(JitPath(n.c_str()));
    }
    EXPECT_EQ(JitNodeCount(tree.GetRoot()), 1u);
}

TEST(JobInfoTreeDeathTest, UnmarkingAPathThatDoesNotRunStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            JobInfoTree tree;
            tree.Add(JitPath("a"), JobInfoTree::kFileEventCheck);
            tree.UnmarkRunning(JitPath("a"));
        },
        "");
}

}  // namespace
