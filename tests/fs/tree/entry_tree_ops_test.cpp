/*
 * Exercises lookup, insertion, removal, stubbing, cached availability, fixed-length hash helpers
 * and the settling of have-pieces flags on small trees built in memory. A test either links
 * entries through the fixture's Add, or makes them with Fresh and Standalone and hands them to the
 * tree, then checks paths, child order and the entry count. That count covers the root and live
 * entries, while stubs hold a place in the tree without being counted. Entry pointers stay in use
 * across calls, so the order of steps matters: once a removal or replacement has dropped an entry,
 * its pointer is not used again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/AvailabilityInfo.h"
#include "fs/tree/ChildrenHavePiecesCalc.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace entry_tree_ops_test {

using tree_fixture::Tree;
using F = SyncFileEntry;
using T = SyncFileEntryTree;

// A live entry made for insertion: in the tree's allocator, not yet linked.
F* Fresh(Tree& t, F* parent, std::string_view name, FileType type = FT_FILE) {
    F* e = t.New(parent, name);
    e->SetTypeRaw(type);
    // An entry with a parent and the state kUnknown reads as a stub, and stubs are left out of the
    // entry count. The tests that count entries depend on this state being set before insertion.
    e->SetStateRaw(F::kCreated);
    return e;
}

// A standalone copy with a relative path, as the database and peers hand
// entries to the tree.
F Standalone(const std::vector<std::string>& path, FileType type = FT_FILE) {
    // The path must have at least one component, because its last one becomes the name. The full
    // path goes into the copy's own root record, since the copy has no parent chain to derive it
    // from.
    F e;
    e.GetRootRecord()->relativePath = PathVectorT<std::string>(path, '/');
    e.SetName(path.back());
    e.SetTypeRaw(type);
    e.SetStateRaw(F::kCreated);
    return e;
}

// Names come in the order of the children array, so a comparison also checks sorting. A folder
// without an array gives an empty vector, the same as a folder whose array has been emptied.
std::vector<std::string> ChildNames(const F* folder) {
    std::vector<std::string> names;
    if (folder->GetChildrenArray())
        for (F* child : *folder->GetChildrenArray()) names.emplace_back(child->GetName());
    return names;
}

// The two lookups treat slashes differently. The walk from an entry skips a leading slash, so "/a"
// finds a, while the tree counts the empty part before the slash as a component and finds nothing.
TEST(EntryTreeLookup, PathsFromTheTreeAndFromAnEntry) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b");
    F* upper = t.Add(&t.root(), "A");
    F* file = t.Add(b, "f.txt", FT_FILE);
    // "a" and "A" are separate folders here, which makes the case rule visible: "a/B" fails
    // although "a/b" exists, and "A/b" fails because b sits under the lower-case folder.
    // "a/b/f.txt/x" asks for a child of a file.
    const struct {
        const char* path;
        F* fromRoot;   // SyncFileEntry::FindByPath on the root
        F* fromTree;   // SyncFileEntryTree::FindByPath
    } rows[] = {
        {"", &t.root(), &t.root()},
        {"/", &t.root(), nullptr},  // the tree takes "/" as a component
        {"/a", a, nullptr},
        {"a", a, a},
        {"A", upper, upper},
        {"a/b/f.txt", file, file},
        {"a/B", nullptr, nullptr},
        {"A/b", nullptr, nullptr},
        {"a/b/f.txt/x", nullptr, nullptr},
        {"x", nullptr, nullptr},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(t.root().FindByPath(r.path), r.fromRoot) << r.path;
        EXPECT_EQ(t.tree->FindByPath(r.path), r.fromTree) << r.path;
    }
    // Paths given to an entry are relative to it: "/b" asked of a finds a/b and does not restart
    // at the root.
    EXPECT_EQ(a->FindByPath(""), a);
    EXPECT_EQ(a->FindByPath("/"), a);
    EXPECT_EQ(a->FindByPath("/b"), b);
    EXPECT_EQ(t.tree->FindByPath(PathVectorT<std::string_view>("a/b", '/')), b);
}

TEST(EntryTreeLookup, ANameOnDiskHidesThePlainName) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b", FT_FILE);
    F* c = t.Add(a, "c", FT_FILE);
    ASSERT_EQ(t.tree->FindByPath("a/b"), b);
    ASSERT_FALSE(t.tree->HasDiskNameLookups());

    // Field 1 holds the name on disk. Setting the string alone does not put it in the parent's
    // lookup, so the entry has to be linked again afterwards.
    Tree::SetString(*b, 1, "B on disk");
    b->SetParent(a);  // relinked with its name on disk, as the tree links entries
    // One entry with a name on disk is enough to switch this on for the tree. It was false while
    // the children had plain names only.
    EXPECT_TRUE(t.tree->HasDiskNameLookups());
    const struct {
        const char* path;
        F* found;
    } rows[] = {
        {"a/b", nullptr},
        {"a/B on disk", b},
        {"a/c", c},  // no name on disk: still by name
        {"a/C", nullptr},
    };
    for (const auto& r : rows) EXPECT_EQ(t.tree->FindByPath(r.path), r.found) << r.path;
    // The entry's own walk goes by name only.
    EXPECT_EQ(t.root().FindByPath("a/b"), b);

    // The search goes below the starting entry, since b is a grandchild of the root. It needs the
    // whole name, so "B on dis" misses, and it finds nothing when started at a file.
    EXPECT_EQ(T::FindByNameOnDisk(&t.root(), "B on disk"), b);
    EXPECT_EQ(T::FindByNameOnDisk(&t.root(), "B on dis"), nullptr);
    EXPECT_EQ(T::FindByNameOnDisk(c, "B on disk"), nullptr);
}

TEST(EntryTreeLookup, ParentFoldersCursorsAndStubs) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b");
    // Only the folders before the last component have to exist. "a/b/x" passes although there is
    // no x, and "a/c/x" fails because c is missing. A single component has the root as its parent.
    const struct {
        std::vector<std::string> path;
        bool hasParent;
    } rows[] = {
        {{"top"}, true}, {{"a", "x"}, true}, {{"a", "b", "x"}, true}, {{"a", "c", "x"}, false}, {{"z", "x"}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(t.tree->HasParentFolder(Standalone(r.path)), r.hasParent) << r.path.size();

    // A new cursor stands on the first component, not on the deepest one that exists: b is in the
    // tree, yet the cursor for "a/b/c" holds a at index 0 with three components still in its path.
    T::PathCursor cursor(*t.tree, "a/b/c");
    EXPECT_EQ(cursor.entry, a);
    EXPECT_EQ(cursor.path.size(), 3u);
    EXPECT_EQ(cursor.index, 0u);
    // Given an entry instead of the tree, the cursor reads the path from there, so the first
    // component is looked up among the children of a. That zz does not exist has no effect yet.
    EXPECT_EQ(T::PathCursor(a, PathVectorT<std::string>("b/zz", '/')).entry, b);
    EXPECT_EQ(T::PathCursor(*t.tree, "").entry, nullptr);
    EXPECT_EQ(T::PathCursor(*t.tree, "nothing").entry, nullptr);
    EXPECT_EQ(T::PathCursor::Empty().entry, nullptr);
    EXPECT_TRUE(T::PathCursor::Empty().path.empty());

    EXPECT_FALSE(T::IsStub(&t.root()));  // no parent
    EXPECT_FALSE(T::IsStub(b));
    // A deleted entry is still a real record of a deletion. Only kUnknown together with a parent
    // makes a stub.
    b->SetStateRaw(F::kDeleted);
    EXPECT_FALSE(T::IsStub(b));
    b->SetStateRaw(F::kUnknown);
    EXPECT_TRUE(T::IsStub(b));
}

// Follows one name through a refusal, a conversion to a stub and a replacement. The count goes 4,
// 4, 3, 3, 4: the root, dir, one and two at first, less dir while it is a stub, and back once
// clash takes its place.
TEST(EntryTreeInsert, AStubIsReplacedInPlaceAndHandsOverItsChildren) {
    Tree t;
    F* folder = Fresh(t, &t.root(), "dir", FT_DIRECTORY);
    ASSERT_TRUE(t.tree->InsertEntry(&t.root(), folder));
    F* child1 = Fresh(t, folder, "one");
    F* child2 = Fresh(t, folder, "two");
    ASSERT_TRUE(t.tree->InsertEntry(folder, child1));
    ASSERT_TRUE(t.tree->InsertEntry(folder, child2));
    EXPECT_EQ(t.tree->GetEntryCount(), 4u);

    // A live entry of that name refuses the newcomer.
    F* clash = Fresh(t, &t.root(), "dir", FT_DIRECTORY);
    // The refused record is neither linked nor released, which lets the same pointer be inserted
    // again below, after the folder has become a stub.
    EXPECT_FALSE(t.tree->InsertEntry(&t.root(), clash));
    EXPECT_EQ(t.tree->FindByPath("dir"), folder);
    EXPECT_EQ(t.tree->GetEntryCount(), 4u);

    t.tree->ConvertToStub(folder);
    EXPECT_TRUE(T::IsStub(folder));
    // The conversion resets the values that describe a live entry, here the time to -1 and the
    // owner ID to the largest 32-bit value. The record itself and its children stay where they
    // are.
    EXPECT_EQ(folder->GetTime(), -1);
    EXPECT_EQ(folder->GetOwnerID(), 0xFFFFFFFFu);
    EXPECT_EQ(t.tree->GetEntryCount(), 3u);
    t.tree->ConvertToStub(folder);  // already a stub: no second count
    EXPECT_EQ(t.tree->GetEntryCount(), 3u);

    // Taken just before the replacement so that the growth checked at the end comes from the stub
    // alone. From the next insertion on, folder points at released memory and must not be read.
    const uint64_t freedBefore = t.tree->GetFreedSize();
    EXPECT_TRUE(t.tree->InsertEntry(&t.root(), clash));
    EXPECT_EQ(t.tree->GetEntryCount(), 4u);
    EXPECT_EQ(t.tree->FindByPath("dir"), clash);
    EXPECT_EQ(ChildNames(&t.root()), (std::vector<std::string>{"dir"}));
    // The children are moved, not copied: child1 and child2 keep their addresses and only their
    // parent pointer changes. Pointers to entries below a replaced stub therefore stay usable.
    EXPECT_EQ(ChildNames(clash), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(child1->GetParent(), clash);
    EXPECT_EQ(child2->GetParent(), clash);
    EXPECT_EQ(t.tree->FindByPath("dir/two"), child2);
    EXPECT_GT(t.tree->GetFreedSize(), freedBefore);  // the stub's record and blob
}

TEST(EntryTreeInsert, AtPathAndFromCopies) {
    Tree t;
    // The list has to be active before the first insertion for the checks on its head and tail to
    // mean anything. It is a ring through the root, whose next entry is the head and whose
    // previous entry is the tail.
    t.tree->ActivateChangeList();
    F* a = Fresh(t, &t.root(), "a", FT_DIRECTORY);
    a->SetOwnerTimeRaw(1);
    EXPECT_TRUE(t.tree->InsertAtPath(a, PathVectorT<std::string_view>("a", '/')));
    EXPECT_EQ(T::ChangeListNext(&t.root()), a);

    F* lost = Fresh(t, &t.root(), "x");
    // The insertion does not create folders on the way. With "missing" absent it fails and leaves
    // the count at 2, the root and a.
    EXPECT_FALSE(t.tree->InsertAtPath(lost, PathVectorT<std::string_view>("missing/x", '/')));
    EXPECT_EQ(t.tree->GetEntryCount(), 2u);

    // Update: a missing folder refuses; a new name makes an entry; a known
    // name takes the copy's values in place.
    F deep = Standalone({"missing", "f"});
    EXPECT_EQ(t.tree->UpdateFromCopy(deep), nullptr);
    // The same copy object is used for both updates. The first call makes a separate entry in the
    // tree, and the second must find that one by path and return the same pointer.
    F copy = Standalone({"a", "f"});
    copy.SetSizeRaw(100);
    copy.SetOwnerTimeRaw(2);
    F* f = t.tree->UpdateFromCopy(copy);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->IsInTree());
    EXPECT_EQ(f->GetParent(), a);
    EXPECT_EQ(f->GetSize(), 100u);
    EXPECT_EQ(t.tree->FindByPath("a/f"), f);
    EXPECT_EQ(t.tree->GetEntryCount(), 3u);
    EXPECT_EQ(T::ChangeListPrev(&t.root()), f);  // the tail

    copy.SetSizeRaw(200);
    // The owner time rises with each change, 1 for the folder, then 2 and 3 for the file.
    copy.SetOwnerTimeRaw(3);
    EXPECT_EQ(t.tree->UpdateFromCopy(copy), f);
    EXPECT_EQ(f->GetSize(), 200u);
    EXPECT_EQ(t.tree->GetEntryCount(), 3u);

    // Load: folders on the way are made as stubs and the list stays as is.
    F loaded = Standalone({"p", "q", "r"});
    // This time is later than the others in the list. An entry that was linked by time would
    // become the new tail, so the checks below show that loading leaves the list alone.
    loaded.SetOwnerTimeRaw(9);
    F* r = t.tree->LoadFromCopy(loaded);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(t.tree->FindByPath("p/q/r"), r);
    EXPECT_TRUE(T::IsStub(t.tree->FindByPath("p")));
    EXPECT_TRUE(T::IsStub(t.tree->FindByPath("p/q")));
    EXPECT_EQ(t.tree->GetEntryCount(), 4u);
    EXPECT_EQ(T::ChangeListNext(r), nullptr);
    EXPECT_EQ(T::ChangeListPrev(&t.root()), f);

    // Loading over a stub counts it again.
    F folderCopy = Standalone({"p"}, FT_DIRECTORY);
    // The stub is filled in place and keeps its address, so the result is the same whichever
    // argument is evaluated first. Its child q stays a stub, and r can still be reached through
    // both.
    EXPECT_EQ(t.tree->LoadFromCopy(folderCopy), t.tree->FindByPath("p"));
    EXPECT_FALSE(T::IsStub(t.tree->FindByPath("p")));
    EXPECT_EQ(t.tree->GetEntryCount(), 5u);
    EXPECT_EQ(t.tree->FindByPath("p/q/r"), r);
}

// A known entry updated from a copy is found under the copy's name on disk,
// and no longer under the one it had: a removed entry's copy made again
// under another spelling on disk, or a name on disk that a copy drops.
TEST(EntryTreeInsert, ACopyOverAKnownEntryBringsItsNameOnDiskToTheIndex) {
    Tree t;
    F* a = Fresh(t, &t.root(), "a", FT_DIRECTORY);
    ASSERT_TRUE(t.tree->InsertAtPath(a, PathVectorT<std::string_view>("a", '/')));
    // The rows build on each other: the name before in one row is the name after in the row above.
    // They have to run in this order on the one entry f.
    const struct {
        const char* what;
        const char* before;  // the entry's name on disk; empty: none
        const char* after;   // the copy's
    } rows[] = {
        {"given one", "", "f on disk"},
        {"given another", "f on disk", "F on disk"},
        {"dropped", "F on disk", ""},
    };
    F* f = t.tree->UpdateFromCopy(Standalone({"a", "f"}));
    ASSERT_NE(f, nullptr);
    for (const auto& r : rows) {
        F copy = Standalone({"a", "f"});
        // Without the string the copy carries no name on disk at all, which is how the last row
        // asks for the name to be dropped.
        if (*r.after != '\0') Tree::SetString(copy, 1, r.after);
        EXPECT_EQ(t.tree->UpdateFromCopy(copy), f) << r.what;
        if (*r.before != '\0') {
            // Asks the folder's index directly. A path lookup could also miss for other reasons,
            // while this shows that the old key itself has gone.
            EXPECT_EQ(a->GetChildrenArray()->FindByNameOnDisk(r.before), nullptr) << r.what;
        }
        if (*r.after != '\0') {
            EXPECT_EQ(t.tree->FindByPath(std::string("a/") + r.after), f) << r.what;
        } else {
            // With no name on disk left, the entry answers to its plain name again. In the rows
            // above the plain name would be hidden by the one on disk.
            EXPECT_EQ(t.tree->FindByPath("a/f"), f) << r.what;
        }
    }
}

TEST(EntryTreeRemove, StubCleanupClimbsEmptiedStubFolders) {
    Tree t;
    F* keep = t.Add(&t.root(), "keep");
    F* outer = t.Add(keep, "outer");
    F* inner = t.Add(outer, "inner");
    F* leaf = t.Add(inner, "leaf", FT_FILE);
    F* sibling = t.Add(keep, "sibling", FT_FILE);
    // The count of entries made by hand: root and five.
    for (int i = 0; i < 5; ++i) t.tree->InsertEntry(&t.root(), Fresh(t, &t.root(), "n" + std::to_string(i)));
    // The checks below are differences from this value, so they do not depend on how entries
    // linked by Add affect the count.
    const uint32_t base = t.tree->GetEntryCount();

    // A folder that still has children stays as a stub in place.
    t.tree->ConvertToStubAndCleanup(inner);
    EXPECT_EQ(t.tree->FindByPath("keep/outer/inner"), inner);
    EXPECT_TRUE(T::IsStub(inner));
    // The conversion takes one off the count even though nothing is unlinked. Cleanup has to stop
    // here because leaf is still inside and would be lost with the folder.
    EXPECT_EQ(t.tree->GetEntryCount(), base - 1);
    t.tree->ConvertToStubAndCleanup(outer);
    EXPECT_EQ(t.tree->FindByPath("keep/outer"), outer);

    // The only child of a stub folder: the leaf, inner and outer all go; the
    // live folder above stays.
    t.tree->ConvertToStubAndCleanup(leaf);
    // Removing leaf empties inner, which is a stub and goes too, and that in turn empties outer.
    // The climb ends at keep, which is live and also still has sibling.
    EXPECT_EQ(t.tree->FindByPath("keep/outer"), nullptr);
    EXPECT_EQ(ChildNames(keep), (std::vector<std::string>{"sibling"}));
    EXPECT_EQ(t.tree->FindByPath("keep/sibling"), sibling);
    // Three conversions, three off the count: inner and outer were taken off when they became
    // stubs, so unlinking them now must not count them again.
    EXPECT_EQ(t.tree->GetEntryCount(), base - 3);
}

TEST(EntryTreeRemove, ALargeFolderGathersStubsBeforeOnePass) {
    Tree t;
    F* big = t.Add(&t.root(), "big");
    std::vector<F*> files;
    // Starting the numbers at 10000 gives each name five digits, so the byte order of the names is
    // the order of the vector.
    for (int i = 0; i < 1100; ++i) files.push_back(t.Add(big, "f" + std::to_string(10000 + i), FT_FILE));
    // Stubs pile up until more than 1,024 have gathered, then go at once.
    for (int i = 0; i < 1024; ++i) t.tree->ConvertToStubAndCleanup(files[i]);
    EXPECT_EQ(big->GetChildrenArray()->Size(), 1100u);
    // The folder's inode field serves as the running number of stubs gathered in it. The array
    // still has its 1,100 slots because nothing has been taken out yet.
    EXPECT_EQ(big->GetInode(), 1024u);
    t.tree->ConvertToStubAndCleanup(files[1024]);
    // The 1,025th stub sets off the pass, leaving 1100 - 1025 = 75 children and the counter at
    // zero. The last stub is f11024 and the first survivor f11025.
    EXPECT_EQ(big->GetChildrenArray()->Size(), 75u);
    EXPECT_EQ(big->GetInode(), 0u);
    EXPECT_EQ(t.tree->FindByPath("big/f11024"), nullptr);
    EXPECT_EQ(t.tree->FindByPath("big/f11025"), files[1025]);
}

TEST(EntryTreeRemove, RemovalCountsTheSubtreeAndStubsOnce) {
    Tree t;
    F* a = Fresh(t, &t.root(), "a", FT_DIRECTORY);
    t.tree->InsertEntry(&t.root(), a);
    F* b = Fresh(t, a, "b", FT_DIRECTORY);
    t.tree->InsertEntry(a, b);
    for (const char* name : {"1", "2", "3"}) t.tree->InsertEntry(b, Fresh(t, b, name));
    F* other = Fresh(t, &t.root(), "other");
    t.tree->InsertEntry(&t.root(), other);
    ASSERT_EQ(t.tree->GetEntryCount(), 7u);

    t.tree->RemoveEntry(a);  // a, b and three files
    EXPECT_EQ(t.tree->GetEntryCount(), 2u);
    EXPECT_EQ(t.tree->FindByPath("a"), nullptr);
    // Losing a child changes what a hash over the children would cover, so the parent is marked as
    // needing a new one.
    EXPECT_TRUE(t.root().HasFlag(F::needChildrenTreeHash));

    // A stub is uncounted once, when it becomes one.
    t.tree->ConvertToStub(other);
    EXPECT_EQ(t.tree->GetEntryCount(), 1u);
    t.tree->RemoveEntry(other);
    // A second subtraction would give 0 here although the root is still present. Removal has to
    // tell a stub from a live entry before it touches the count.
    EXPECT_EQ(t.tree->GetEntryCount(), 1u);
    EXPECT_TRUE(ChildNames(&t.root()).empty());
}

TEST(EntryTreeRemove, RemoveStubsShowsLiveEntriesInsideFirst) {
    Tree t;
    // The tree holds a live entry and a stub inside the stub folder s1, and a stub inside the live
    // folder. Six entries are counted at first, and the three conversions bring that to 3.
    F* s1 = Fresh(t, &t.root(), "s1", FT_DIRECTORY);
    t.tree->InsertEntry(&t.root(), s1);
    F* inside = Fresh(t, s1, "inside");
    t.tree->InsertEntry(s1, inside);
    F* deeper = Fresh(t, s1, "stub-inside", FT_DIRECTORY);
    t.tree->InsertEntry(s1, deeper);
    F* live = Fresh(t, &t.root(), "live", FT_DIRECTORY);
    t.tree->InsertEntry(&t.root(), live);
    F* s2 = Fresh(t, live, "s2");
    t.tree->InsertEntry(live, s2);
    t.tree->ConvertToStub(s1);
    t.tree->ConvertToStub(deeper);
    t.tree->ConvertToStub(s2);
    ASSERT_EQ(t.tree->GetEntryCount(), 3u);  // root, inside, live

    std::vector<std::string> seen;
    // The callback runs while the entry is still linked, since it can build the full path. It
    // hears neither the stubs nor live, which is not inside a stub and survives.
    t.tree->RemoveStubs([&](F* e) { seen.push_back(e->GetPath()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"s1/inside"}));
    EXPECT_EQ(ChildNames(&t.root()), (std::vector<std::string>{"live"}));
    EXPECT_TRUE(ChildNames(live).empty());
    // The entry inside was live and therefore counted, so taking it away with its stub folder
    // lowers the count from 3 to 2. The three stubs add nothing to that.
    EXPECT_EQ(t.tree->GetEntryCount(), 2u);

    t.tree->DestroyChildren(&t.root());
    // The array itself is released, not just emptied. Code that keeps a reference to it must fetch
    // it again afterwards.
    EXPECT_EQ(t.root().GetChildrenArray(), nullptr);
    EXPECT_EQ(t.tree->GetEntryCount(), 1u);
    t.tree->DestroyChildren(&t.root());  // nothing left: nothing happens
}

TEST(EntryTreeDeathTest, StubWithoutParentAndRemovingTheRootAreFatal) {
    Tree t;
    // Each statement runs in a child process, so the aborted call leaves this tree as it was for
    // the next check.
    EXPECT_DEATH(t.tree->ConvertToStub(&t.root()), "");
    EXPECT_DEATH(t.tree->ConvertToStubAndCleanup(&t.root()), "");
    EXPECT_DEATH(t.tree->RemoveEntry(&t.root()), "");
    EXPECT_DEATH(T::FixedHashEquals("", "x"), "");
}

TEST(EntryTreeAvailability, FormatsAreCachedUntilTheRootIsStale) {
    // The rows sit on both sides of each boundary: 0x1030000 is the last version with format 1,
    // 0x2020000 the first with format 3 and 0x2030000 the first with format 4.
    const struct {
        uint32_t version;
        int format;
    } rows[] = {
        {0, 1},         {0x1030000, 1}, {0x1030001, 2}, {0x201FFFF, 2},
        {0x2020000, 3}, {0x202FFFF, 3}, {0x2030000, 4}, {0xFFFFFFFF, 4},
    };
    for (const auto& r : rows) EXPECT_EQ(T::AvailabilityFormat(r.version), r.format) << std::hex << r.version;

    Tree t;
    AvailabilityInfo* v3 = t.tree->GetAvailabilityInfo(0x2020000);
    ASSERT_NE(v3, nullptr);
    EXPECT_EQ(v3->GetFormat(), 3);
    EXPECT_FALSE(t.root().IsAvailabilityStale());  // cleared on the first ask
    // The cache is kept by format, not by version. 0x2020001 also maps to format 3 and therefore
    // returns the very same object.
    EXPECT_EQ(t.tree->GetAvailabilityInfo(0x2020001), v3);
    EXPECT_TRUE(t.tree->GetAvailabilityData(0x2020000).empty());
    EXPECT_EQ(t.tree->GetAvailabilityInfo(1)->GetFormat(), 1);

    t.Add(&t.root(), "new");  // a change marks the root stale
    ASSERT_TRUE(t.root().IsAvailabilityStale());
    t.tree->ResetAvailabilityInfo();
    EXPECT_FALSE(t.root().IsAvailabilityStale());
    // Asks for the info anew instead of comparing with v3, because a reset gives no promise that
    // the earlier pointer is still valid.
    EXPECT_EQ(t.tree->GetAvailabilityInfo(0x2020000)->GetFormat(), 3);
}

TEST(EntryTreeFixedHash, EqualityAndDictionaryForms) {
    const std::string zeros20(20, '\0');
    const struct {
        std::string stored, value;
        bool equal;
    } rows[] = {
        {zeros20, "", true},
        {zeros20, std::string(1, '\0'), false},
        {zeros20, zeros20, true},
        {std::string(19, '\0') + "\x01", "", false},
        {"abc", "abc", true},
        {"abc", "abd", false},
    };
    for (const auto& r : rows) EXPECT_EQ(T::FixedHashEquals(r.stored, r.value), r.equal) << r.value.size();

    BencodedDict dict;
    // An absent hash is written as zero bytes. Size 20 gives 20 of them, and both 32 and 16 give
    // 32.
    InsertFixedHash(dict, "h20", "", 20);
    InsertFixedHash(dict, "h32", "", 32);
    InsertFixedHash(dict, "hother", "", 16);
    InsertFixedHash(dict, "given", std::string("\x01\x02", 2), 20);  // wrong length: inserted anyway
    const std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(dict.GetBytes("h20"), ByteVector(zeros.data(), 20));
    EXPECT_EQ(dict.GetBytes("h32"), ByteVector(zeros.data(), 32));
    EXPECT_EQ(dict.GetBytes("hother"), ByteVector(zeros.data(), 32));
    EXPECT_EQ(dict.GetString("given"), std::string("\x01\x02", 2));

    const uint8_t bytes[] = {0x0A, 0xBC, 0xFF};
    // The vector form writes upper-case hex text instead of raw bytes, two digits per byte. An
    // empty vector with length 4 therefore becomes eight zeros.
    InsertFixedHashVector(dict, "hex", ByteVector(bytes, sizeof bytes), 3);
    InsertFixedHashVector(dict, "hexempty", ByteVector(), 4);
    EXPECT_EQ(dict.GetString("hex"), "0ABCFF");
    EXPECT_EQ(dict.GetString("hexempty"), "00000000");
}

TEST(EntryTreeChildrenHavePieces, SumsClearUnmodifiedEmptyFolders) {
    Tree t;
    F* withPieces = t.Add(&t.root(), "with");
    F* sub = t.Add(withPieces, "sub");
    F* file = t.Add(sub, "f", FT_FILE);
    file->SetSizeRaw(10);
    file->SetHavePiecesRaw(2);
    F* without = t.Add(&t.root(), "without");
    F* emptyFile = t.Add(without, "e", FT_FILE);  // pieces but no size: nothing
    emptyFile->SetHavePiecesRaw(5);
    F* modifiedFolder = t.Add(&t.root(), "modified");
    t.Add(modifiedFolder, "g", FT_FILE);
    F* stream = t.Add(modifiedFolder, "s", FT_STREAM);
    stream->SetSizeRaw(0);
    // The flags are set beforehand because the calculation is checked for clearing them. Starting
    // from false, a folder that was never settled would look the same as one that was cleared.
    for (F* e : {&t.root(), withPieces, sub, without, modifiedFolder}) {
        e->SetFlag(F::childrenHavePieces, true);
        e->SetFlag(F::modified, false);
    }
    modifiedFolder->SetFlag(F::modified, true);

    ChildrenHavePiecesCalc calc;
    // The walk must hand over a folder before its contents, so that the calculation can sum each
    // subtree as it goes. Finish then settles the folders that are still open at the end, the root
    // among them.
    for (F::d_iterator it(&t.root()); it != F::d_end(); ++it) calc.Add(*it);
    calc.Finish();
    EXPECT_TRUE(withPieces->GetChildrenHavePieces());
    EXPECT_TRUE(sub->GetChildrenHavePieces());
    EXPECT_TRUE(t.root().GetChildrenHavePieces());
    EXPECT_FALSE(without->GetChildrenHavePieces());
    EXPECT_TRUE(modifiedFolder->GetChildrenHavePieces());  // modified keeps it

    // With nothing present anywhere the root loses it too.
    file->SetHavePiecesRaw(0);
    ChildrenHavePiecesCalc again;
    // The root is cleared although one folder below it is marked modified. Only pieces in files
    // count towards a parent, not a flag that a child folder was allowed to keep.
    for (F::d_iterator it(&t.root()); it != F::d_end(); ++it) again.Add(*it);
    again.Finish();
    EXPECT_FALSE(sub->GetChildrenHavePieces());
    EXPECT_FALSE(withPieces->GetChildrenHavePieces());
    EXPECT_FALSE(t.root().GetChildrenHavePieces());

    ChildrenHavePiecesCalc wrongStart;
    // The first entry given to a calculation cannot be a plain file.
    EXPECT_DEATH(wrongStart.Add(file), "");
}

// A walk that lets go of the tree before every entry settles the same
// folders as one that never does; a folder it holds that goes away while
// it is parked makes it drop the calculation instead of settling it.
TEST(EntryTreeChildrenHavePieces, AParkedWalkSettlesTheSameFoldersOrDropsWhatItHeld) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* aSub = t.Add(a, "sub");
    F* held = t.Add(aSub, "held.bin", FT_FILE);
    held->SetSizeRaw(100);
    held->SetTotalPiecesRaw(1);
    held->SetHavePiecesRaw(1);
    F* b = t.Add(&t.root(), "b");
    F* bSub = t.Add(b, "sub");
    F* missing = t.Add(bSub, "missing.bin", FT_FILE);
    missing->SetSizeRaw(100);
    t.Add(bSub, "other.bin", FT_FILE)->SetSizeRaw(100);
    F* c = t.Add(&t.root(), "c");
    t.Add(c, "empty.bin", FT_FILE);
    const std::vector<F*> folders = {a, aSub, b, bSub, c};

    // whileParked hears the entry added last.
    const auto walk = [&](const std::function<void(F*)>& whileParked) {
        // The flags are set again for each walk, because the first walk clears some of them and
        // the second one relies on b starting out true.
        for (F* folder : folders) {
            folder->SetFlag(F::childrenHavePieces, true);
            folder->SetFlag(F::modified, false);
        }
        ChildrenHavePiecesCalc calc;
        EntryTreeCursor cursor;
        cursor.Start(&t.root());
        bool held = true;
        while (!cursor.AtEnd()) {
            F* added = cursor.Current();
            calc.Add(added);
            cursor.Advance();
            if (cursor.AtEnd()) break;
            // Folders that the next entry is not inside are complete and get settled before the
            // tree is let go. Only the folders leading to the next entry are still held while
            // parked.
            calc.SettleBefore(cursor.Current());
            cursor.Park();
            whileParked(added);
            cursor.Resume(&t.root());
            // The check comes after Resume and before the next Add, since Add would work on the
            // held folders and one of them may have been freed meanwhile.
            if (!calc.IsOnPath(cursor)) {
                calc.Drop();
                held = false;
                break;
            }
        }
        // Finish would settle the folders still held, so it must not run after a drop.
        if (held) calc.Finish();
        return held;
    };

    EXPECT_TRUE(walk([](F*) {}));
    EXPECT_TRUE(a->GetChildrenHavePieces());
    EXPECT_TRUE(aSub->GetChildrenHavePieces());
    EXPECT_FALSE(b->GetChildrenHavePieces());
    EXPECT_FALSE(bSub->GetChildrenHavePieces());
    EXPECT_FALSE(c->GetChildrenHavePieces());

    // b/sub goes while the walk is parked between its two files: the walk
    // drops b and b/sub unsettled rather than touch the freed folder.
    bool removed = false;
    EXPECT_FALSE(walk([&](F* added) {
        // Children are visited in byte order, so missing.bin is followed by other.bin and b/sub is
        // still held at this moment. Removing it earlier or later would not test a folder in use.
        if (added != missing) return;
        removed = true;
        t.tree->RemoveEntry(bSub);
    }));
    EXPECT_TRUE(removed);
    // The first walk cleared this flag and the second set it again at its start. Finding it true
    // shows that b was left unsettled.
    EXPECT_TRUE(b->GetChildrenHavePieces());
}

TEST(EntryTreeName, SetNameStoresAndRemovesFieldZero) {
    F e;
    e.SetName("report.txt");
    EXPECT_EQ(e.GetName(), "report.txt");
    // Ten letters and the terminator make eleven bytes, while GetName returns the text without it.
    EXPECT_EQ(e.GetFieldBytes(0).size(), 11u);  // with its NUL
    e.SetName("");
    EXPECT_FALSE(FileEntryExtra(&e).Has(0));
}

}  // namespace entry_tree_ops_test
