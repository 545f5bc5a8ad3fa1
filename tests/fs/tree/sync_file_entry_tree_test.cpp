/*
 * Checks how entries linked into a tree differ from standalone records: how a change marks the
 * ancestors, and what copying, deletion, state and path building do with a parent chain. The flag
 * tests add entries through the fixture, wipe the marks that setup left, perform one operation and
 * then read the flags upwards. That order matters, because adding an entry already marks the
 * folders above it. The path tests set a name on disk beside the tree name and show which of the
 * two each path getter follows. Allocator tests compare the freed size before and after a block is
 * returned.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/LentAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "fs/tree/TreeFixture.h"
#include "util/memory/ByteVector.h"

namespace sync_file_entry_tree_test {

using tree_fixture::Tree;
using F = SyncFileEntry;

// FlagBit values are bit positions, not masks, so each has to be shifted before it can be combined
// or compared with GetFlags().
constexpr uint32_t Bit(F::FlagBit b) { return 1u << b; }
// The three bits that hash invalidation deals in; tests mask with them so that unrelated flags
// cannot disturb a comparison.
constexpr uint32_t kHashBits = Bit(F::needTreeHash) | Bit(F::needChildrenTreeHash) | Bit(F::availabilityStale);

// Clears every flag but the in-tree bit, so a test sees only what it causes.
void ClearFlags(std::initializer_list<F*> entries) {
    // The in-tree bit is kept because the entries stay linked; the write is raw, so clearing one
    // entry is not meant to mark another.
    for (F* e : entries) e->SetFlagsRaw(e->GetFlags() & Bit(F::inTree));
}

// A tree with nothing added still has one entry, its root, which sits at the very address of the
// tree object and so needs no allocation of its own.
TEST(SyncFileEntryTree, TheShellHoldsTheRootFirst) {
    Tree t;
    SyncFileEntry& root = t.root();
    EXPECT_EQ(static_cast<void*>(&root), static_cast<void*>(t.tree.get()));
    EXPECT_TRUE(root.IsInTree());
    EXPECT_EQ(root.GetParent(), nullptr);
    EXPECT_EQ(root.GetTree(), t.tree.get());
    EXPECT_EQ(root.GetAllocator(), &t.alloc());
    EXPECT_EQ(root.GetRootRecord(), nullptr);
    // Field 24 of a new root reads as 20 zero bytes, the same length as the tree's hash.
    EXPECT_EQ(root.GetFieldBytes(24), ByteVector(std::vector<uint8_t>(20, 0).data(), 20));
    EXPECT_EQ(t.tree->GetEntryCount(), 1u);
    EXPECT_EQ(t.tree->GetHashLength(), 20u);
    EXPECT_EQ(t.tree->GetDelimiter(), '/');
    EXPECT_FALSE(t.tree->HasDiskNameLookups());
    EXPECT_FALSE(t.tree->IsHashCalcRunning());
    EXPECT_FALSE(t.tree->IsHashOnDemand());
    // Checked before the first Add, while the shell accounts for exactly one page.
    EXPECT_EQ(t.tree->GetAllocatedSize(), SyncFileEntryTree::kPageSize);
    EXPECT_EQ(&t.tree->GetShareContext(), t.ctx.get());

    SyncFileEntry* a = t.Add(&root, "a");
    // Asking for the children creates the array on demand, and its header has the length of the
    // tree's hash even though "a" has no child yet.
    const auto [header, size] = a->GetOrCreateChildren().GetHeader();
    EXPECT_NE(header, nullptr);
    EXPECT_EQ(size, 20u);
}

TEST(SyncFileEntryTree, AGivenAllocatorIgnoresFreesAfterTheTree) {
    // Held by the test as well as by the tree, so the allocator can still be queried once the tree
    // is gone.
    auto allocator = std::make_shared<MemAllocator<1024u, 8u>>(4096);
    void* block = nullptr;
    {
        Tree t("/srv/f", allocator);
        t.Add(t.Add(&t.root(), "a"), "b");
        // Taken straight from the allocator while the tree lives, so the block belongs to no entry
        // and is still outstanding when the tree ends.
        block = allocator->Alloc(40);
    }
    // Read after the tree's destruction, so whatever the teardown itself freed is already in the
    // number and only the Free below could change it.
    const uint64_t freed = allocator->GetFreedSize();
    allocator->Free(block);
    EXPECT_EQ(allocator->GetFreedSize(), freed);
}

// The counterpart of the test above: the same late Free must count here, because the borrowing
// tree got a wrapper and its end must not switch off freeing in the lender.
TEST(SyncFileEntryTree, ATreeOnALentAllocatorLeavesTheLenderFreeing) {
    auto allocator = std::make_shared<MemAllocator<1024u, 8u>>(4096);
    void* block = allocator->Alloc(40);
    {
        Tree borrower("/srv/f", std::make_shared<LentAllocator>(allocator));
        F* a = borrower.Add(&borrower.root(), "a");
        borrower.Add(a, "b");
        // Makes the borrower give back entries before it ends, so the lender is checked after real
        // use and not just after an idle tree.
        borrower.tree->DestroyChildren(&borrower.root());
    }
    const uint64_t freed = allocator->GetFreedSize();
    allocator->Free(block);
    EXPECT_GT(allocator->GetFreedSize(), freed);
}

TEST(SyncFileEntryTree, NewEntriesMarkTheirAncestors) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    // Adding "a" marked the root, and "a" has its own initial flags; without this reset the marks
    // expected below could come from setup.
    ClearFlags({&t.root(), a});
    F* b = t.Add(a, "b");
    // The children bit is expected only if kDefaultFlags carries it, so the test follows the
    // default instead of fixing it; the other bits must be set on every new named entry.
    EXPECT_EQ(b->GetFlags() & (kHashBits | Bit(F::modified) | Bit(F::inTree)),
              Bit(F::needTreeHash) | Bit(F::availabilityStale) | Bit(F::modified) | Bit(F::inTree) |
                  (F::kDefaultFlags & Bit(F::needChildrenTreeHash)));
    for (F* up : {a, &t.root()}) {
        // Ancestors get the children bit but not needTreeHash: their own data did not change, only
        // what lies below them.
        EXPECT_EQ(up->GetFlags() & kHashBits, Bit(F::needChildrenTreeHash) | Bit(F::availabilityStale));
        EXPECT_FALSE(up->AreChildrenModified());  // a named entry leaves them alone
    }

    // A tree entry built from a standalone copy also marks children modified
    // and, with pieces, children have pieces.
    ClearFlags({&t.root(), a});
    SyncFileEntry copy;
    copy.SetTypeRaw(FT_FILE);
    copy.SetSizeRaw(10);
    // One piece is enough for the ancestors' children-have-pieces mark expected at the end.
    copy.SetHavePiecesRaw(1);
    copy.SetInode(42);
    tree_fixture::Tree::SetString(copy, 0, "c");
    // Tree entries are constructed in place in memory from the tree's own allocator. The
    // constructor takes the parent, but the entry joins the parent's children only through
    // AddChild.
    void* memory = t.alloc().Alloc(sizeof(F));
    F* c = new (memory) F(a, copy, t.alloc());
    ASSERT_TRUE(a->AddChild(c));
    EXPECT_EQ(c->GetName(), "c");
    EXPECT_EQ(c->GetInode(), 42u);
    // The extra blob must be duplicated, as the standalone copy still owns its own and will
    // release it separately.
    EXPECT_NE(c->GetExtraBlob(), copy.GetExtraBlob());
    EXPECT_TRUE(c->IsInTree());
    EXPECT_EQ(c->GetParent(), a);
    // A tree entry finds its root through its parents, so it carries no root record, unlike a
    // standalone copy of a tree entry.
    EXPECT_EQ(c->GetRootRecord(), nullptr);
    for (F* up : {a, &t.root()}) {
        EXPECT_TRUE(up->AreChildrenModified());
        EXPECT_TRUE(up->GetChildrenHavePieces());
        EXPECT_TRUE(up->IsAvailabilityStale());
    }
}

// Upward marking stops early on the rule that a marked entry implies marked ancestors. The rows
// break that rule on purpose, leaving the root clear above a marked parent, to make the stopping
// point visible.
TEST(SyncFileEntryTree, MarksStopAtTheFirstMarkedAncestor) {
    const struct {
        const char* name;
        bool entryModified, force, parentMarked;
        bool parentAfter, rootAfter;
    } rows[] = {
        {"first change", false, false, false, true, true},
        {"already modified", true, false, false, false, false},
        {"already modified, forced", true, true, false, true, true},
        {"parent already marked", false, false, true, true, false},
    };
    // In the last row "a" is marked beforehand, so marking "b" ends there: "a" still reads true
    // and the root stays false. In the second row "b" itself is already modified, so without force
    // the climb never starts.
    for (const auto& r : rows) {
        Tree t;
        F* a = t.Add(&t.root(), "a");
        F* b = t.Add(a, "b");
        ClearFlags({&t.root(), a, b});
        b->SetFlag(F::modified, r.entryModified);
        a->SetFlag(F::childrenModified, r.parentMarked);
        b->SetModified(true, r.force);
        EXPECT_TRUE(b->IsModified()) << r.name;
        EXPECT_EQ(a->AreChildrenModified(), r.parentAfter) << r.name;
        EXPECT_EQ(t.root().AreChildrenModified(), r.rootAfter) << r.name;

        ClearFlags({&t.root(), a, b});
        a->SetFlag(F::childrenHavePieces, r.parentMarked);
        // The same early stop for the pieces mark: the root is reached only when "a" did not have
        // it yet.
        b->SetChildrenHavePieces(true);
        EXPECT_EQ(t.root().GetChildrenHavePieces(), !r.parentMarked) << r.name;
    }

    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b");
    ClearFlags({&t.root(), a, b});
    // Invalidating the root leaves its three hash bits clear; there is no ancestor to pass a mark
    // to.
    t.root().InvalidateTreeHash();
    EXPECT_EQ(t.root().GetFlags() & kHashBits, 0u);
    b->SetFlag(F::needTreeHash, true);
    b->SetFlag(F::availabilityStale, true);
    b->InvalidateTreeHash();  // both bits already there: nothing above
    EXPECT_EQ(a->GetFlags() & kHashBits, 0u);
    b->SetFlag(F::availabilityStale, false);
    // One missing bit is enough to start the climb again: needTreeHash is still set here, and only
    // availabilityStale was cleared.
    b->InvalidateTreeHash();
    EXPECT_EQ(a->GetFlags() & kHashBits, Bit(F::needChildrenTreeHash) | Bit(F::availabilityStale));
    EXPECT_EQ(t.root().GetFlags() & kHashBits, Bit(F::needChildrenTreeHash) | Bit(F::availabilityStale));

    ClearFlags({&t.root(), a, b});
    b->SetFlag(F::availabilityStale, true);
    b->SetAvailabilityStale(true);  // unchanged: nothing above
    EXPECT_FALSE(a->IsAvailabilityStale());
    // Only the change from false to true climbs, so the bit has to be dropped before setting it
    // can reach the ancestors.
    b->SetAvailabilityStale(false);
    b->SetAvailabilityStale(true);
    EXPECT_TRUE(a->IsAvailabilityStale() && t.root().IsAvailabilityStale());
}

// Assignment takes over the source's content but not its identity: parent, children, inode and the
// flags that describe the destination's own place must survive.
TEST(SyncFileEntryTree, CopyingOverATreeEntryKeepsItsPlace) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* dest = t.Add(a, "dest", FT_FILE);
    // Gives dest a children array, so that keeping the very same pointer can be told apart from
    // both sides having none.
    t.Add(dest, "child");
    dest->SetInode(9);
    dest->SetSizeRaw(5);
    FileEntryArray* children = dest->GetChildrenArray();
    ClearFlags({&t.root(), a, dest});
    dest->SetFlag(F::forceIndex, true);
    dest->SetFlag(F::childrenModified, true);
    dest->SetFlag(F::pendingFolderScan, true);
    // Set on both source and destination, yet absent from the expected flags: assignment drops it
    // instead of merging it.
    dest->SetFlag(F::indexed, true);
    dest->SetFlag(F::needChildrenTreeHash, true);

    F* source = t.Add(a, "source", FT_DIRECTORY);
    source->SetFlagsRaw(Bit(F::inTree) | Bit(F::selected) | Bit(F::needTreeHash) | Bit(F::indexed));
    source->SetInode(100);
    source->SetOwnerTimeRaw(55);
    source->SetHavePiecesRaw(2);
    // Adding source marked "a" and the root again, so they are reset to show what the assignment
    // alone causes.
    ClearFlags({a, &t.root()});

    *dest = *source;
    EXPECT_EQ(dest->GetParent(), a);
    EXPECT_EQ(dest->GetChildrenArray(), children);
    EXPECT_EQ(dest->GetInode(), 9u);
    EXPECT_EQ(dest->GetOwnerTime(), 55u);
    EXPECT_EQ(dest->GetName(), "source");
    EXPECT_NE(dest->GetExtraBlob(), source->GetExtraBlob());
    EXPECT_EQ(dest->GetType(), FT_DIRECTORY);
    // From the source come selected and needTreeHash; forceIndex, childrenModified,
    // pendingFolderScan and needChildrenTreeHash are dest's own; modified and availabilityStale
    // were on neither side and result from the assignment.
    const uint32_t expected = Bit(F::inTree) | Bit(F::selected) | Bit(F::needTreeHash) | Bit(F::forceIndex) |
                              Bit(F::childrenModified) | Bit(F::pendingFolderScan) | Bit(F::modified) |
                              Bit(F::needChildrenTreeHash) | Bit(F::availabilityStale);
    EXPECT_EQ(dest->GetFlags(), expected);  // bit 14 went with the content
    EXPECT_TRUE(a->AreChildrenModified());
    EXPECT_TRUE(a->GetChildrenHavePieces());
    EXPECT_EQ(a->GetFlags() & kHashBits, Bit(F::needChildrenTreeHash) | Bit(F::availabilityStale));
}

// A copy has no parent to walk, so it must carry what its paths need in a root record. Each case
// compares the copy's full path with the one the tree entry builds from its ancestors.
TEST(SyncFileEntryTree, CopyingATreeEntryIntoAStandaloneRecord) {
    const struct {
        const char* name;
        std::string rootPath;
        const char* folderDiskName;  // on "a", null for none
        bool sharesRoot;
        std::vector<std::string> diskPath;  // empty: none
        std::string fullPath;
    } cases[] = {
        {"plain", "/srv/f", nullptr, true, {}, "/srv/f/a/b"},
        {"folder with a name on disk", "/srv/f", "A", true, {"A", "b"}, "/srv/f/A/b"},
        {"absolute name on disk", "/srv/f", "/mnt/elsewhere", false, {"/", "mnt", "elsewhere", "b"},
         "/mnt/elsewhere/b"},
        {"root path unknown", "", nullptr, false, {"a", "b"}, "a/b"},
    };
    // A disk path is recorded when the root path and tree names do not suffice. With "A" on disk
    // it is A/b while GetPath stays a/b; with an absolute name the folder's root no longer
    // applies, so the shared root is left out.
    for (const auto& c : cases) {
        Tree t(c.rootPath);
        F* a = t.Add(&t.root(), "a");
        if (c.folderDiskName) Tree::SetString(*a, 1, c.folderDiskName);
        F* b = t.Add(a, "b", FT_FILE);
        b->SetOwnerTimeRaw(3);

        SyncFileEntry copy(*b);
        EXPECT_FALSE(copy.IsInTree()) << c.name;
        ASSERT_NE(copy.GetRootRecord(), nullptr) << c.name;
        const SyncFileEntry::RootRecord& r = *copy.GetRootRecord();
        EXPECT_EQ(r.root == t.ctx->GetRootPathShared(), c.sharesRoot) << c.name;
        if (!c.sharesRoot) {
            EXPECT_EQ(r.root, nullptr) << c.name;
        }
        std::vector<std::string> disk;
        if (r.diskPath) {
            for (std::string_view part : *r.diskPath) disk.emplace_back(part);
        }
        EXPECT_EQ(disk, c.diskPath) << c.name;
        EXPECT_EQ(copy.GetPath(), "a/b") << c.name;
        EXPECT_EQ(copy.GetFullPath(), b->GetFullPath()) << c.name;
        EXPECT_EQ(copy.GetFullPath(), c.fullPath) << c.name;
        EXPECT_EQ(copy.GetOwnerTime(), 3u) << c.name;
        // The copy is of one record, not of a subtree.
        EXPECT_EQ(copy.GetChildrenArray(), nullptr) << c.name;
        EXPECT_TRUE(copy.HasFlag(F::needChildrenTreeHash) && copy.IsAvailabilityStale()) << c.name;
    }
}

// EXPECT_DEATH runs its statement in a child process, so "a" is unharmed here and can serve all
// three checks.
TEST(SyncFileEntryTreeDeathTest, MovingAcrossKindsAndReleasingATreeBlobAreFatal) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    EXPECT_DEATH(
        {
            SyncFileEntry standalone;
            *a = std::move(standalone);
        },
        "");
    EXPECT_DEATH(SyncFileEntry moved(std::move(*a)), "");
    EXPECT_DEATH(a->ReleaseStandaloneBlob(&t.alloc()), "");
}

TEST(SyncFileEntryTree, DeleteMakesWeakPointersInvalid) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b", FT_FILE);
    t.Add(b, "s", FT_STREAM);
    // Time and owner get known values first, so the reset values read after Delete cannot be
    // leftovers of construction.
    b->SetTimeRaw(10);
    b->SetOwnerIDRaw(1);
    FileEntryWeakPtr weak(b);
    ASSERT_EQ(weak.Get(), b);
    ClearFlags({&t.root(), a, b});
    const uint64_t freed = t.tree->GetFreedSize();

    b->Delete();
    EXPECT_EQ(weak.Get(), nullptr);
    // An expired pointer stays distinct from one that never pointed anywhere: Get() gives null
    // while IsNull() is false.
    EXPECT_FALSE(weak.IsNull());
    // The record stays readable after Delete, which resets its fields in place; time becomes -1
    // and both owner fields have all bits set.
    EXPECT_EQ(b->GetTime(), -1);
    EXPECT_EQ(b->GetOwnerID(), 0xFFFFFFFFu);
    EXPECT_EQ(b->GetOwnerTime(), ~uint64_t{0});
    EXPECT_EQ(b->GetExtraBlob(), nullptr);
    EXPECT_EQ(b->GetChildrenArray(), nullptr);
    EXPECT_GT(t.tree->GetFreedSize(), freed);  // blob, child, its blob, the array
    EXPECT_EQ(a->GetFlags() & kHashBits, Bit(F::needChildrenTreeHash) | Bit(F::availabilityStale));

    // The root only dies.
    t.root().Delete();
    // The root loses its time like other entries but keeps its extra blob.
    EXPECT_EQ(t.root().GetTime(), -1);
    EXPECT_NE(t.root().GetExtraBlob(), nullptr);
}

TEST(SyncFileEntryTree, StateCountsTheAncestors) {
    struct Row {
        const char* name;
        F::SyncFileState folderState;
        FileType folderType;
        FileType type;
        bool ignored;
        F::SyncFileState expected;
        bool alive;
    };
    // GetState(true) lets a bad ancestor override the entry's own kCreated. A file can hold
    // streams but neither files nor folders, so those read as deleted; an ignored entry keeps its
    // state and still does not count as alive.
    const Row rows[] = {
        {"created below a created folder", F::kCreated, FT_DIRECTORY, FT_FILE, false, F::kCreated, true},
        {"below a deleted folder", F::kDeleted, FT_DIRECTORY, FT_FILE, false, F::kDeleted, false},
        {"below an unknown folder", F::kUnknown, FT_DIRECTORY, FT_FILE, false, F::kUnknown, false},
        {"file below a file", F::kCreated, FT_FILE, FT_FILE, false, F::kDeleted, false},
        {"stream below a file", F::kCreated, FT_FILE, FT_STREAM, false, F::kCreated, true},
        {"folder below a file", F::kCreated, FT_FILE, FT_DIRECTORY, false, F::kDeleted, false},
        {"ignored", F::kCreated, FT_DIRECTORY, FT_FILE, true, F::kCreated, false},
    };
    for (const Row& r : rows) {
        Tree t;
        t.root().SetStateRaw(F::kDeleted);  // the root's own state is never asked
        F* top = t.Add(&t.root(), "top");
        F* folder = t.Add(top, "folder", r.folderType);
        folder->SetStateRaw(r.folderState);
        F* e = t.Add(folder, "e", r.type);
        e->SetFlag(F::ignored, r.ignored);
        EXPECT_EQ(e->GetState(true), r.expected) << r.name;
        EXPECT_EQ(e->GetState(false), F::kCreated) << r.name;
        EXPECT_EQ(F::IsAliveInTree(e), r.alive) << r.name;
        EXPECT_TRUE(F::IsAliveInTree(top)) << r.name;
    }
    Tree t;
    // Null, the root and a record outside a tree are never alive, even when their own state is
    // kCreated.
    EXPECT_FALSE(F::IsAliveInTree(nullptr));
    t.root().SetStateRaw(F::kCreated);
    EXPECT_FALSE(F::IsAliveInTree(&t.root()));
    SyncFileEntry standalone;
    standalone.SetStateRaw(F::kCreated);
    EXPECT_FALSE(F::IsAliveInTree(&standalone));

    // A selected, fully present file below a deleted folder exists only by
    // its own state.
    F* folder = t.Add(t.Add(&t.root(), "top"), "gone");
    folder->SetStateRaw(F::kDeleted);
    F* file = t.Add(folder, "f", FT_FILE);
    file->SetSizeRaw(1000);
    file->SetTotalPiecesRaw(4);
    file->SetHavePiecesRaw(4);
    // The argument selects whether ancestors count: with 4 of 4 pieces the file passes on its own,
    // and the deleted folder overrules that.
    EXPECT_TRUE(file->ExistsOnDisk(false));
    EXPECT_FALSE(file->ExistsOnDisk(true));
}

TEST(SyncFileEntryTree, FindByPathFollowsNames) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b");
    F* upper = t.Add(&t.root(), "A");
    // Empty components are skipped, so "a//b/" finds the same entry as "a/b", and case is
    // significant: "A" is another folder, without a "b".
    const struct {
        const char* path;
        F* found;
    } rows[] = {
        {"", &t.root()}, {"/", &t.root()}, {"a", a},           {"/a", a},        {"a/b", b},
        {"a//b/", b},    {"A", upper},     {"a/x", nullptr},   {"A/b", nullptr}, {"a/b/c", nullptr},
    };
    for (const auto& r : rows) EXPECT_EQ(t.root().FindByPath(r.path), r.found) << r.path;
    // The search starts at the entry it is called on, not at the root.
    EXPECT_EQ(a->FindByPath("b"), b);
}

TEST(SyncFileEntryTree, PathsAndNamesOnDisk) {
    Tree t;
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b", FT_FILE);
    EXPECT_EQ(b->GetPath(), "a/b");
    EXPECT_EQ(b->GetFullPath(), "/srv/f/a/b");
    EXPECT_EQ(b->GetRelativeDiskPath(), "a/b");
    EXPECT_EQ(b->GetRootPathString(), "/srv/f");
    EXPECT_EQ(b->GetPathComponents(), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(b->GetPathVector().GetPath(), "a/b");
    EXPECT_EQ(b->GetPathView().size(), 2u);
    EXPECT_EQ(b->BuildPathString('|'), "a|b");
    EXPECT_EQ(b->GetParentFolder(), a);
    // For a top-level entry the answer is null and not the root, so callers cannot use this in
    // place of GetParent().
    EXPECT_EQ(a->GetParentFolder(), nullptr);
    EXPECT_EQ(b->GetTopmostAncestor(), &t.root());
    EXPECT_EQ(t.root().GetPath(), "");
    EXPECT_EQ(t.root().GetFullPath(), "/srv/f");

    // Linking an entry with a name on disk indexes it and turns on disk-name
    // lookups; the name stays its key in the children.
    Tree::SetString(*a, 1, "A-on-disk");
    // Setting the string alone does not link anything; passing the same parent again is what runs
    // the linking step with the new disk name in place.
    a->SetParent(&t.root());
    EXPECT_TRUE(t.tree->HasDiskNameLookups());
    EXPECT_EQ(t.root().GetChildrenArray()->FindByNameOnDisk("A-on-disk"), a);
    EXPECT_EQ(t.root().GetChildrenArray()->Find("a"), a);
    EXPECT_EQ(b->GetFullPath(), "/srv/f/A-on-disk/b");
    EXPECT_EQ(b->GetPath(), "a/b");
    EXPECT_EQ(b->GetRelativeDiskPath(), "A-on-disk/b");

    // Moving it under another folder moves its index entry.
    F* other = t.Add(&t.root(), "other");
    a->SetParent(other);
    EXPECT_EQ(t.root().GetChildrenArray()->FindByNameOnDisk("A-on-disk"), nullptr);
    EXPECT_EQ(other->GetChildrenArray()->FindByNameOnDisk("A-on-disk"), a);
    // Nothing was changed on "b" itself: its path is built from the parent chain at the time of
    // the call.
    EXPECT_EQ(b->GetFullPath(), "/srv/f/other/A-on-disk/b");

    // An absolute disk name cuts off everything above it, so neither the root path nor the folder
    // names appear any more.
    Tree::SetString(*b, 1, "/mnt/x");
    EXPECT_TRUE(b->HasAbsoluteNameOnDisk());
    EXPECT_EQ(b->GetFullPath(), "/mnt/x");
    EXPECT_EQ(b->GetRelativeDiskPath(), "/mnt/x");
}

// Deeper than the views a path holds inline and than the ancestors a full
// path joins at once.
TEST(SyncFileEntryTree, DeepPathsJoinEveryLevel) {
    Tree t;
    F* e = &t.root();
    F* second = nullptr;
    std::vector<std::string> names;
    // Builds d0/d1/.../d39, with a file only at the bottom and folders elsewhere.
    for (int i = 0; i < 40; ++i) {
        names.push_back("d" + std::to_string(i));
        e = t.Add(e, names.back(), i == 39 ? FT_FILE : FT_DIRECTORY);
        if (i == 1) second = e;
    }
    std::string path;
    for (const std::string& n : names) path += (path.empty() ? "" : "/") + n;
    EXPECT_EQ(e->GetPath(), path);
    EXPECT_EQ(e->GetFullPath(), "/srv/f/" + path);
    EXPECT_EQ(e->GetPathVector().GetPath(), path);
    EXPECT_EQ(e->GetPathView().GetPathWithDelimiter('/'), path);
    EXPECT_EQ(e->GetPathComponents(), std::vector<std::string_view>(names.begin(), names.end()));

    // An absolute name on disk near the top is where the full path starts.
    Tree::SetString(*second, 1, "/mnt/y");
    // Second is d1, so the six characters of "d0/d1/" give way to its absolute name and the result
    // runs /mnt/y/d2/d3 and so on.
    EXPECT_EQ(e->GetFullPath(), "/mnt/y/" + path.substr(std::string("d0/d1/").size()));
    EXPECT_EQ(e->GetPath(), path);
}

}  // namespace sync_file_entry_tree_test
