/*
 * Exercises FilesTree, a tree of folder nodes and file names that is filled from sync entries or
 * from a stored bencoded dict. Add and Remove change the structure at once, while the totals
 * follow only with Recalculate, and both the limit check in Add and Serialize depend on those
 * totals. Extract, Merge and the loading constructor leave totals that can be read straight away.
 * Folder nodes are held by shared_ptr, so moving or merging a subtree can hand over the node
 * itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/status/FilesTree.h"
#include "core/WarningFakes.h"
#include "util/bencode/bencoding.h"

namespace {

using FilesTreeFolder = warning_fakes::Folder;

// Gives an empty vector for a null pointer or a value that is not a list, so a missing key and an
// empty list look alike. Callers that care about the difference check the pointer themselves.
std::vector<std::string> FilesTreeTexts(const BencEntity* list) {
    std::vector<std::string> out;
    if (list == nullptr || list->GetType() != BENC_LIST) return out;
    for (const BencEntity& e : static_cast<const BencodedList&>(*list)) out.emplace_back(e.GetStringView());
    return out;
}

// Adds the files at the paths and brings the totals up to date.
std::shared_ptr<FilesTree> FilesTreeOf(FilesTreeFolder& folder, const std::vector<std::string>& paths) {
    auto tree = std::make_shared<FilesTree>();
    // Limit 0 means no limit, so a long path list is not cut short while the tree is filled.
    tree->SetLimit(0);
    for (const std::string& p : paths) tree->Add(folder.At(p));
    tree->Recalculate();
    return tree;
}

// A max of 0 lists every path, and the empty prefix leaves the paths relative to the tree's root.
std::vector<std::string> FilesTreePaths(const FilesTree& tree, uint64_t max = 0) {
    BencodedList list;
    tree.AppendFilePaths(list, max, std::string());
    return FilesTreeTexts(&list);
}

}  // namespace

TEST(FilesTree, AddBuildsTheFoldersAndRemoveTakesThemAway) {
    FilesTreeFolder folder;
    FilesTree tree;
    SyncFileEntry* deep = folder.At("a/b/c.txt");
    SyncFileEntry* top = folder.At("top.txt");
    tree.Add(deep);
    tree.Add(top);
    tree.Recalculate();
    EXPECT_EQ(tree.GetTotalFiles(), 2u);
    // The two folders are a and a/b; the root node itself is not counted.
    EXPECT_EQ(tree.GetTotalFolders(), 2u);
    ASSERT_EQ(tree.GetFolders().count("a"), 1u);
    const FilesTree& a = *tree.GetFolders().at("a");
    ASSERT_EQ(a.GetFolders().count("b"), 1u);
    EXPECT_EQ(a.GetFolders().at("b")->GetFiles(), std::set<std::string>{"c.txt"});
    EXPECT_TRUE(tree.Contains(deep));
    EXPECT_TRUE(tree.Contains(top));
    EXPECT_FALSE(tree.Contains(folder.At("a/b/other.txt")));
    // Contains answers for files only: a/b is a folder in the tree, yet it is not contained.
    EXPECT_FALSE(tree.Contains(folder.At("a/b")));

    EXPECT_TRUE(tree.Remove(deep));
    EXPECT_FALSE(tree.Remove(deep));
    // Taking out c.txt empties b and then a, so both nodes go at once, before any Recalculate.
    EXPECT_TRUE(tree.GetFolders().empty());
    EXPECT_TRUE(tree.Remove(top));
    tree.Recalculate();
    EXPECT_EQ(tree.GetTotalFiles() + tree.GetTotalFolders(), 0u);

    // The root entry has no parent: refused.
    tree.Add(&folder.root());
    EXPECT_FALSE(tree.Remove(&folder.root()));
    EXPECT_FALSE(tree.Contains(&folder.root()));
    EXPECT_TRUE(tree.GetFiles().empty());
}

TEST(FilesTree, LimitCountsFilesAndFoldersOfTheLastRecalculate) {
    FilesTreeFolder folder;
    FilesTree tree;
    ASSERT_EQ(tree.GetLimit(), FilesTree::kDefaultLimit);
    // 40 folders with one file each, and 20 files at the top: 100 items.
    for (int i = 0; i < 40; ++i) tree.Add(folder.At("d" + std::to_string(i) + "/f"));
    for (int i = 0; i < 20; ++i) tree.Add(folder.At("t" + std::to_string(i)));
    // Not recalculated yet: the tree still counts as empty.
    tree.Add(folder.At("early"));
    // The total is now 61 files and 40 folders, 101 items, so the default limit is reached for the
    // adds that follow.
    tree.Recalculate();
    EXPECT_EQ(tree.GetTotalFiles(), 61u);
    EXPECT_EQ(tree.GetTotalFolders(), 40u);

    SyncFileEntry* late = folder.At("late");
    tree.Add(late);
    // Refused as well, although the folder d0 already exists: the limit also covers a new file in
    // a known folder.
    tree.Add(folder.At("d0/second"));
    tree.Recalculate();
    EXPECT_FALSE(tree.Contains(late));
    EXPECT_EQ(tree.GetTotalFiles(), 61u);

    // Two items fewer: room again.
    tree.Remove(folder.At("early"));
    // The folder d1 goes with its only file, which leaves 59 files and 39 folders, 98 items.
    tree.Remove(folder.At("d1/f"));
    tree.Recalculate();
    tree.Add(late);
    tree.Recalculate();
    EXPECT_TRUE(tree.Contains(late));

    tree.SetLimit(0);
    for (int i = 0; i < 5; ++i) tree.Add(folder.At("u" + std::to_string(i)));
    tree.Recalculate();
    // 59 files, then late, then the five u files make 65.
    EXPECT_EQ(tree.GetTotalFiles(), 65u);
}

TEST(FilesTree, ExtractMovesOneFileOrOneSubtree) {
    FilesTreeFolder folder;
    auto tree = FilesTreeOf(folder, {"a/b/c.txt", "a/d.txt", "e/f.txt", "g.txt"});
    // Keeps a pointer to the node, so that the check below can tell a moved node from a copy with
    // the same content.
    const std::shared_ptr<FilesTree> e = tree->GetFolders().at("e");

    // A folder: the node itself moves.
    const auto folderPart = tree->Extract(PathVectorT<std::string_view>("e", '/'));
    ASSERT_TRUE(folderPart);
    EXPECT_EQ(folderPart->GetFolders().at("e"), e);
    EXPECT_EQ(tree->GetFolders().count("e"), 0u);
    EXPECT_EQ(folderPart->GetTotalFiles(), 1u);

    // A file below folders: the same shape; a keeps its other file.
    const auto filePart = tree->Extract(PathVectorT<std::string_view>("a/b/c.txt", '/'));
    ASSERT_TRUE(filePart);
    EXPECT_EQ(FilesTreePaths(*filePart), std::vector<std::string>{"a/b/c.txt"});
    // The folders a and a/b are built anew around the extracted file. In the source tree b
    // disappears because it is now empty, while a stays for d.txt.
    EXPECT_EQ(filePart->GetTotalFolders(), 2u);
    EXPECT_EQ(FilesTreePaths(*tree), (std::vector<std::string>{"a/d.txt", "g.txt"}));
    // Extract has already brought the source's totals up to date, so no Recalculate is needed
    // after it.
    EXPECT_FALSE(tree->HasChanges());

    // The last file of a: a goes too.
    ASSERT_TRUE(tree->Extract(PathVectorT<std::string_view>("a/d.txt", '/')));
    EXPECT_EQ(tree->GetFolders().count("a"), 0u);
    EXPECT_EQ(tree->GetTotalFiles(), 1u);

    // Nothing there: nothing extracted, nothing changed.
    EXPECT_FALSE(tree->Extract(PathVectorT<std::string_view>("missing", '/')));
    EXPECT_FALSE(tree->Extract(PathVectorT<std::string_view>("missing/x", '/')));
    EXPECT_FALSE(tree->Extract(PathVectorT<std::string_view>()));
    EXPECT_EQ(FilesTreePaths(*tree), std::vector<std::string>{"g.txt"});
}

// A page is a window over one sequence, the folders first and then the files. Here A, B, C are
// items 0 to 2 and f0 to f4 are items 3 to 7, so first 2 with count 3 covers items 2, 3 and 4: C,
// f0, f1. Count 0 means up to the end.
TEST(FilesTree, SerializePagesFoldersThenFiles) {
    FilesTreeFolder folder;
    auto tree = FilesTreeOf(folder, {"A/1", "B/1", "C/1", "f0", "f1", "f2", "f3", "f4"});
    const struct {
        uint64_t first, count;
        std::vector<std::string> folders, files;
        bool hasFiles;
    } rows[] = {
        {2, 3, {"C"}, {"f0", "f1"}, true},
        {0, 3, {"A", "B", "C"}, {}, false},
        {0, 0, {"A", "B", "C"}, {"f0", "f1", "f2", "f3", "f4"}, true},
        {4, 2, {}, {"f1", "f2"}, true},
        {7, 5, {}, {"f4"}, true},
        {9, 0, {}, {}, true},
    };
    for (const auto& r : rows) {
        BencodedDict page;
        tree->Serialize(page, false, r.first, r.count);
        EXPECT_EQ(FilesTreeTexts(page.Get("folders")), r.folders) << r.first << "/" << r.count;
        // The "files" key is absent only where the folders alone fill the page, as with 0/3. A
        // start past the end, as with 9/0, still writes an empty list.
        EXPECT_EQ(page.Get("files") != nullptr, r.hasFiles) << r.first << "/" << r.count;
        EXPECT_EQ(FilesTreeTexts(page.Get("files")), r.files) << r.first << "/" << r.count;
    }

    // The whole form, read back, is the same tree.
    BencodedDict whole;
    // With true the folders are written as dicts holding a name and a nested tree; with false, as
    // in the pages above, they are plain names.
    tree->Serialize(whole, true, 0, 0);
    const BencEntity* folders = whole.Get("folders");
    ASSERT_TRUE(folders && folders->GetType() == BENC_LIST);
    const auto* firstFolder = static_cast<const BencodedList*>(folders)->GetDict(0);
    ASSERT_NE(firstFolder, nullptr);
    EXPECT_EQ(firstFolder->GetStringView("name"), "A");
    const FilesTree back(whole);
    EXPECT_EQ(FilesTreePaths(back), FilesTreePaths(*tree));
    EXPECT_EQ(back.GetTotalFolders(), 3u);
}

TEST(FilesTree, SerializeOfAStaleTreeStops) {
    FilesTreeFolder folder;
    FilesTree tree;
    tree.Add(folder.At("x"));
    BencodedDict page;
    // The tree was changed by Add without a Recalculate. The death test runs Serialize in a child
    // process, and the empty pattern accepts whatever it prints.
    EXPECT_DEATH(tree.Serialize(page, false, 0, 0), "");
}

TEST(FilesTree, LoadSkipsMalformedElements) {
    BencodedDict stored;
    BencodedList& folders = stored.InsertList("folders");
    BencodedDict& good = folders.AppendDict();
    good.InsertString("name", "sub");
    good.InsertDict("tree").InsertList("files").AppendString("inner", 5);
    // A folder is loaded only if it has both a non-empty name and a "tree" dict; this one and the
    // next fail one condition each.
    folders.AppendDict().InsertString("name", "no-tree");
    BencodedDict& unnamed = folders.AppendDict();
    unnamed.InsertString("name", "");
    unnamed.InsertDict("tree");
    folders.AppendInt(3);
    BencodedList& files = stored.InsertList("files");
    files.AppendString("top", 3);
    files.AppendString("", 0);
    files.AppendInt(7);
    // Files are kept as a set, so the repeated name counts once.
    files.AppendString("top", 3);

    const FilesTree tree(stored);
    EXPECT_EQ(FilesTreePaths(tree), (std::vector<std::string>{"sub/inner", "top"}));
    EXPECT_EQ(tree.GetTotalFolders(), 1u);

    BencodedDict wrong;
    // A value of the wrong type under either key is treated as if the key were absent.
    wrong.InsertInt("folders", 1);
    wrong.InsertString("files", "x");
    EXPECT_EQ(FilesTree(wrong).GetTotalFiles(), 0u);
}

TEST(FilesTree, AppendFilePathsSubfoldersFirstUpToMax) {
    FilesTreeFolder folder;
    auto tree = FilesTreeOf(folder, {"g", "x/y/f"});
    EXPECT_EQ(FilesTreePaths(*tree), (std::vector<std::string>{"x/y/f", "g"}));
    EXPECT_EQ(FilesTreePaths(*tree, 1), std::vector<std::string>{"x/y/f"});
    EXPECT_EQ(FilesTreePaths(*tree, 5), (std::vector<std::string>{"x/y/f", "g"}));
    BencodedList prefixed;
    tree->AppendFilePaths(prefixed, 0, "p");
    EXPECT_EQ(FilesTreeTexts(&prefixed), (std::vector<std::string>{"p/x/y/f", "p/g"}));
}

TEST(FilesTree, MergeSharesNodesWithinTheLimit) {
    FilesTreeFolder folder;
    auto other = FilesTreeOf(folder, {"a/1", "b/1", "c/1", "x", "y"});

    // Room for two items: two folders, no file.
    auto small = FilesTreeOf(folder, {"own"});
    // The file own uses one of the three units, which leaves two. Folders are taken before files,
    // so a and b fit while c, x and y do not. A folder costs one unit whatever it holds.
    small->SetLimit(3);
    small->Merge(other);
    EXPECT_EQ(FilesTreePaths(*small), (std::vector<std::string>{"a/1", "b/1", "own"}));
    // The same node now belongs to both trees, so a later change made through one of them is
    // visible in the other.
    EXPECT_EQ(small->GetFolders().at("a"), other->GetFolders().at("a"));
    // Full: nothing more.
    small->Merge(FilesTreeOf(folder, {"z"}));
    EXPECT_EQ(small->GetTotalFiles(), 3u);

    // A folder both have is merged into, using no allowance; b takes the last unit.
    auto both = FilesTreeOf(folder, {"a/2"});
    // a and a/2 use two units, which leaves one for b.
    both->SetLimit(3);
    both->Merge(other);
    EXPECT_EQ(FilesTreePaths(*both), (std::vector<std::string>{"a/1", "a/2", "b/1"}));

    // Without a limit everything comes, once.
    auto all = FilesTreeOf(folder, {"x"});
    all->Merge(other);
    all->Merge(other);
    EXPECT_EQ(FilesTreePaths(*all), (std::vector<std::string>{"a/1", "b/1", "c/1", "x", "y"}));
}

TEST(FilesTree, RemoveIfWalksFilesThenFoldersAndDropsEmptyFolders) {
    FilesTreeFolder folder;
    auto tree = FilesTreeOf(folder, {"a/b/gone", "a/keep", "c/gone", "top"});
    std::vector<std::string> seen;
    const bool removed = tree->RemoveIf([&](const PathVectorT<std::string_view>& path) {
        // The path holds views, so its parts are copied into owned strings before being kept
        // beyond the callback.
        seen.push_back(PathVectorT<std::string>(std::vector<std::string>(path.begin(), path.end()), '/').GetPath(0));
        return path.GetFileName() == "gone";
    });
    EXPECT_TRUE(removed);
    EXPECT_EQ(seen, (std::vector<std::string>{"top", "a/keep", "a/b/gone", "c/gone"}));
    tree->Recalculate();
    EXPECT_EQ(FilesTreePaths(*tree), (std::vector<std::string>{"a/keep", "top"}));
    EXPECT_EQ(tree->GetTotalFolders(), 1u);
    // The return value tells whether a file was removed, not whether the predicate ran.
    EXPECT_FALSE(tree->RemoveIf([](const PathVectorT<std::string_view>&) { return false; }));
}

TEST(FilesTree, FirstFileNameIsTheNameOnly) {
    FilesTreeFolder folder;
    // A node's own files come before those of its subfolders, so m wins although b/z sorts
    // earlier.
    EXPECT_EQ(FilesTreeOf(folder, {"b/z", "m"})->GetFirstFileName(), "m");
    EXPECT_EQ(FilesTreeOf(folder, {"b/z", "a/c/y"})->GetFirstFileName(), "y");
    EXPECT_EQ(FilesTree().GetFirstFileName(), "");
}
