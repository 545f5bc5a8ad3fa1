/*
 * Checks single records: their starting values, how they are built from a path, copied, moved and
 * compared, and when they count as present on disk. Besides its fixed fields a record can have a
 * blob of optional fields, read by number through FileEntryExtra, and a standalone one also has a
 * root record with its relative path and shared root. The tests up to the last keep to records
 * outside a tree; the last one hands a copy to a tree and watches its allocator.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace sync_file_entry_test {

using Path = PathVectorT<std::string>;

// Both ways of building a record outside a tree must give the same values; they differ in the root
// record, which the standalone one has, with an empty path, and the tree root lacks.
TEST(SyncFileEntry, NewRecordsStartFromTheDefaults) {
    SyncFileEntry standalone;
    SyncFileEntry treeRoot{SyncFileEntry::TreeRootTag{}};
    for (const SyncFileEntry* e : {&standalone, &treeRoot}) {
        EXPECT_EQ(e->GetFlags(), 0x2038000Cu);
        EXPECT_EQ(e->GetPacked(), 0x0E000400u);
        // All bits set means no time: the raw value stays 0xFFFFFFFF while the widened getter
        // turns it into -1.
        EXPECT_EQ(e->GetTimeRaw(), 0xFFFFFFFFu);
        EXPECT_EQ(e->GetTime(), -1);
        EXPECT_EQ(e->GetMTimeRaw(), 0xFFFFFFFFu);
        EXPECT_EQ(e->GetCTimeRaw(), 0xFFFFFFFFu);
        EXPECT_EQ(e->GetExtraBlob(), nullptr);
        EXPECT_EQ(e->GetExtraPresence(), 0u);
        EXPECT_EQ(e->GetInode(), 0u);
        EXPECT_EQ(e->GetOwnerTime(), 0u);
        EXPECT_EQ(e->GetOwnerID(), 0u);
        EXPECT_EQ(e->GetPerm(), 0u);
        EXPECT_EQ(e->GetSize(), 0u);
        EXPECT_EQ(e->GetMainPartSize(), 56u);
        EXPECT_EQ(e->GetLayoutVersion(), 1u);
        EXPECT_EQ(e->GetStateRaw(), SyncFileEntry::kUnknown);
        EXPECT_FALSE(e->IsInTree());
        EXPECT_EQ(e->GetChildrenArray(), nullptr);
        EXPECT_EQ(e->GetAllocator(), nullptr);
        EXPECT_EQ(e->GetName(), "");
        EXPECT_STREQ(e->GetNameCString(), "");
    }
    ASSERT_NE(standalone.GetRootRecord(), nullptr);
    EXPECT_TRUE(standalone.GetRootRecord()->relativePath.empty());
    EXPECT_EQ(treeRoot.GetRootRecord(), nullptr);

    SyncFileEntry old;
    // The layout version follows this flag: set gives 1, cleared gives 0.
    old.SetFlag(SyncFileEntry::currentLayout, false);
    EXPECT_EQ(old.GetLayoutVersion(), 0u);
}

TEST(SyncFileEntry, LocalEntryIsNamedByItsPathAndCreatedNow) {
    // The constructor takes the record's time from this global clock, so it is set before the
    // record is built.
    CoreWallNow = 1234567;
    ShareContext ctx;
    ctx.SetRootPath("/srv/f");
    ctx.fileHashLength = 20;
    const ByteVector hash(std::vector<uint8_t>(20, 9).data(), 20);
    SyncFileEntry e(ctx, Path("a/b.txt", '/'), hash, 3, 100, FT_FILE);
    EXPECT_EQ(e.GetName(), "b.txt");
    EXPECT_EQ(e.GetTime(), 1234567);
    EXPECT_EQ(e.GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(e.GetType(), FT_FILE);
    EXPECT_EQ(e.GetTotalPieces(), 3u);
    EXPECT_EQ(e.GetSize(), 100u);
    EXPECT_EQ(e.GetFieldBytes(3), hash);
    EXPECT_EQ(e.GetPath(), "a/b.txt");
    EXPECT_EQ(e.GetFullPath(), "/srv/f/a/b.txt");
    EXPECT_EQ(e.GetRootPathString(), "/srv/f");
    EXPECT_EQ(e.GetRelativeDiskPath(), "a/b.txt");
    // The record's own path components stop at its name, as it has no parent; the folders above
    // are known only to the root record.
    EXPECT_EQ(e.GetPathComponents(), (std::vector<std::string_view>{"b.txt"}));
    EXPECT_EQ(e.GetRootRecordComponents(), (std::vector<std::string_view>{"a", "b.txt"}));
    EXPECT_EQ(e.BuildPathString('\\'), "a\\b.txt");
    EXPECT_EQ(e.GetRootRecord()->root, ctx.GetRootPathShared());
    EXPECT_EQ(e.GetParentFolder(), nullptr);
    EXPECT_EQ(e.GetTopmostAncestor(), &e);

    ShareContext rootless;
    SyncFileEntry folder(rootless, Path("x/y", '/'), FT_DIRECTORY);
    // Without a root path the full path falls back to the relative one, here x/y, and the missing
    // hash reads as zero bytes.
    EXPECT_EQ(folder.GetFullPath(), "x/y");
    EXPECT_EQ(folder.GetRelativeDiskPath(), "x/y");
    EXPECT_EQ(folder.GetRootPathString(), "");
    EXPECT_EQ(folder.GetFieldBytes(3).size(), 0u);

    SyncFileEntry unnamed(rootless, Path(), FT_DIRECTORY);
    EXPECT_FALSE(FileEntryExtra(&unnamed).Has(0));
}

TEST(SyncFileEntry, StandaloneCopiesShareTheirRootObjects) {
    ShareContext ctx;
    ctx.SetRootPath("/srv/f");
    SyncFileEntry source(ctx, Path("a/b", '/'), FT_FILE);
    // The disk path differs from the relative path in case only, so the full path checked on the
    // copy, /srv/f/A/B, shows which of the two was used.
    source.GetRootRecord()->diskPath = std::make_shared<const Path>("A/B", '/');
    source.SetOwnerTimeRaw(77);
    source.SetInode(5);
    // The two bits are cleared on the source so that finding them set in the copy proves that
    // copying sets them.
    source.SetFlagsRaw(source.GetFlags() & ~(1u << SyncFileEntry::needChildrenTreeHash | 1u << SyncFileEntry::modified));

    SyncFileEntry copy(source);
    EXPECT_EQ(copy.GetRootRecord()->diskPath, source.GetRootRecord()->diskPath);
    EXPECT_EQ(copy.GetRootRecord()->root, source.GetRootRecord()->root);
    // The copy has a root record of its own, but the root and disk path in it are the very objects
    // of the source. Its blob is separate too.
    EXPECT_NE(copy.GetRootRecord(), source.GetRootRecord());
    EXPECT_EQ(copy.GetRootRecord()->relativePath, source.GetRootRecord()->relativePath);
    EXPECT_NE(copy.GetExtraBlob(), source.GetExtraBlob());
    EXPECT_EQ(copy.GetName(), "b");
    EXPECT_EQ(copy.GetOwnerTime(), 77u);
    EXPECT_EQ(copy.GetInode(), 5u);
    EXPECT_EQ(copy.GetFullPath(), "/srv/f/A/B");
    EXPECT_TRUE(copy.IsModified());
    EXPECT_TRUE(copy.HasFlag(SyncFileEntry::needChildrenTreeHash));
    EXPECT_TRUE(copy.HasFlag(SyncFileEntry::availabilityStale));

    // Assigning over a record with a blob of another size, then of the same.
    SyncFileEntry other(ctx, Path("a/much-longer-name", '/'), FT_FILE);
    other = source;
    EXPECT_EQ(other.GetName(), "b");
    EXPECT_EQ(other.GetPath(), "a/b");
    SyncFileEntry same(ctx, Path("c/d", '/'), FT_FILE);
    // Names d and b are equally long, so the assignment can reuse the blob: the address noted here
    // must not change.
    const uint8_t* blob = same.GetExtraBlob();
    same = source;
    EXPECT_EQ(same.GetExtraBlob(), blob);
    EXPECT_EQ(same.GetName(), "b");

    // Both pointers are noted before the move, because it hands them to the new record and leaves
    // null behind in the old one.
    SyncFileEntry::RootRecord* record = source.GetRootRecord();
    const uint8_t* sourceBlob = source.GetExtraBlob();
    SyncFileEntry moved(std::move(source));
    EXPECT_EQ(moved.GetRootRecord(), record);
    EXPECT_EQ(moved.GetExtraBlob(), sourceBlob);
    EXPECT_EQ(moved.GetName(), "b");
    EXPECT_EQ(source.GetExtraBlob(), nullptr);
    EXPECT_EQ(source.GetRootRecord(), nullptr);
    EXPECT_EQ(source.GetName(), "");
    EXPECT_EQ(source.GetPath(), "");
}

TEST(SyncFileEntry, ExistsOnDiskByTypeAndPieces) {
    struct Row {
        const char* name;
        FileType type;
        SyncFileEntry::SyncFileState state;
        uint64_t size;
        uint32_t total, have;
        std::vector<SyncFileEntry::FlagBit> flags;
        bool exists;
    };
    using F = SyncFileEntry;
    // A file with content counts as there when it has all its pieces, selected or not: 4 of 4
    // passes, 3 of 4 fails. Having 0 of 0 is not enough for 1000 bytes. An empty file or a folder
    // has no pieces to count and needs both the exists and the selected bit. A deleted or unknown
    // state, the ignored bit or a pending disk operation rules out even a complete file.
    const Row rows[] = {
        {"all four pieces", FT_FILE, F::kCreated, 1000, 4, 4, {F::selected}, true},
        {"three of four", FT_FILE, F::kCreated, 1000, 4, 3, {F::selected}, false},
        {"none of four", FT_FILE, F::kCreated, 1000, 4, 0, {F::selected}, false},
        {"not selected, all pieces", FT_FILE, F::kCreated, 1000, 4, 4, {}, true},
        {"deleted", FT_FILE, F::kDeleted, 1000, 4, 4, {F::selected}, false},
        {"unknown state", FT_FILE, F::kUnknown, 1000, 4, 4, {F::selected}, false},
        {"ignored", FT_FILE, F::kCreated, 1000, 4, 4, {F::selected, F::ignored}, false},
        {"pending disk operation", FT_FILE, F::kCreated, 1000, 4, 4, {F::selected, F::pendingDiskOperation}, false},
        {"no pieces at all", FT_FILE, F::kCreated, 1000, 0, 0, {F::selected}, false},
        {"empty, exists", FT_FILE, F::kCreated, 0, 0, 0, {F::selected, F::exists}, true},
        {"empty, not there", FT_FILE, F::kCreated, 0, 0, 0, {F::selected}, false},
        {"empty, not selected", FT_FILE, F::kCreated, 0, 0, 0, {F::exists}, false},
        {"stream", FT_STREAM, F::kCreated, 10, 1, 1, {}, true},
        {"folder, not selected", FT_DIRECTORY, F::kCreated, 0, 0, 0, {F::exists}, false},
        {"folder, selected", FT_DIRECTORY, F::kCreated, 0, 0, 0, {F::exists, F::selected}, true},
        {"link, selected, not there", FT_SYMLINK, F::kCreated, 0, 0, 0, {F::selected}, false},
    };
    for (const Row& r : rows) {
        SyncFileEntry e;
        e.SetTypeRaw(r.type);
        e.SetStateRaw(r.state);
        e.SetSizeRaw(r.size);
        e.SetTotalPiecesRaw(r.total);
        e.SetHavePiecesRaw(r.have);
        // Cleared first, so that a row without the bit really tests an unselected record.
        e.SetFlag(SyncFileEntry::selected, false);
        for (auto bit : r.flags) e.SetFlag(bit, true);
        EXPECT_EQ(e.ExistsOnDisk(false), r.exists) << r.name;
        EXPECT_EQ(e.ExistsOnDisk(true), r.exists) << r.name;
    }
}

TEST(SyncFileEntry, WeakPointerFollowsTheCapturedValues) {
    FileEntryWeakPtr none;
    EXPECT_TRUE(none.IsNull());
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Get(), nullptr);

    SyncFileEntry e;
    e.SetTimeRaw(100);
    e.SetOwnerTimeRaw(7);
    e.SetOwnerIDRaw(2);
    // The pointer notes the record's time, owner time, owner and existence when it is made, so the
    // values above are set first.
    FileEntryWeakPtr weak(&e);
    EXPECT_EQ(weak.Get(), &e);
    EXPECT_TRUE(weak == &e);

    const struct {
        const char* name;
        void (*change)(SyncFileEntry&);
        void (*undo)(SyncFileEntry&);
    } changes[] = {
        {"time", [](SyncFileEntry& x) { x.SetTimeRaw(101); }, [](SyncFileEntry& x) { x.SetTimeRaw(100); }},
        {"owner time", [](SyncFileEntry& x) { x.SetOwnerTimeRaw(8); }, [](SyncFileEntry& x) { x.SetOwnerTimeRaw(7); }},
        {"owner", [](SyncFileEntry& x) { x.SetOwnerIDRaw(3); }, [](SyncFileEntry& x) { x.SetOwnerIDRaw(2); }},
        {"existence",
         [](SyncFileEntry& x) {
             // A created folder with the exists bit counts as there. Going back to the unknown
             // state is enough to undo it, even with the type and the bit left in place.
             x.SetStateRaw(SyncFileEntry::kCreated);
             x.SetTypeRaw(FT_DIRECTORY);
             x.SetFlag(SyncFileEntry::exists, true);
         },
         [](SyncFileEntry& x) { x.SetStateRaw(SyncFileEntry::kUnknown); }},
    };
    for (const auto& c : changes) {
        c.change(e);
        // A changed record makes Get return null, but IsNull stays false: the pointer still has a
        // target, only one that no longer matches. Undoing the change revives it, because values
        // are compared and changes are not counted.
        EXPECT_EQ(weak.Get(), nullptr) << c.name;
        EXPECT_FALSE(weak.IsNull()) << c.name;
        c.undo(e);
        EXPECT_EQ(weak.Get(), &e) << c.name;
    }
    e.MarkDead();
    EXPECT_EQ(weak.Get(), nullptr);
    EXPECT_FALSE(weak.IsNull());

    SyncFileEntry other;
    FileEntryWeakPtr copy = weak;
    // Reset gives back the old target even though it is dead and Get no longer returns it.
    EXPECT_EQ(copy.Reset(&other), &e);
    EXPECT_EQ(copy.Get(), &other);
    EXPECT_EQ(copy < weak, &other < &e);
}

TEST(SyncFileEntry, FindByPathWithoutChildren) {
    SyncFileEntry e;
    EXPECT_EQ(e.FindByPath(""), &e);
    // A lone separator names no child, so like the empty path it means the record itself; a real
    // name finds nothing without children and gives null.
    EXPECT_EQ(e.FindByPath("/"), &e);
    EXPECT_EQ(e.FindByPath("a"), nullptr);
    EXPECT_EQ(e.FindByPath("a/b"), nullptr);
}

TEST(SyncFileEntry, VersionRecordIsCreatedOnce) {
    SyncFileEntry e;
    uint8_t* v = e.GetOrCreateVersionRecord();
    ASSERT_NE(v, nullptr);
    const std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    2,    0,    0,    0};
    EXPECT_EQ(std::vector<uint8_t>(v, v + 24), expected);
    // A byte is changed through the pointer so that a second call which rebuilt the record would
    // show: the address and the changed byte must both survive, and field 19 must show the byte
    // too.
    v[16] = 1;
    EXPECT_EQ(e.GetOrCreateVersionRecord(), v);
    EXPECT_EQ(e.GetFieldBytes(19)[16], 1);
}

TEST(SyncFileEntry, StandaloneMarksStayOnTheRecord) {
    SyncFileEntry e;
    e.SetFlagsRaw(0);
    e.InvalidateTreeHash();
    EXPECT_EQ(e.GetFlags(), 1u << SyncFileEntry::needTreeHash | 1u << SyncFileEntry::availabilityStale);
    // With no parent there is nowhere to carry a mark to, so the calls act on the record's own
    // flags.
    e.SetModified(true, true);
    e.SetChildrenModified(true);
    e.SetChildrenHavePieces(true);
    EXPECT_TRUE(e.IsModified() && e.AreChildrenModified() && e.GetChildrenHavePieces());
    e.SetAvailabilityStale(false);
    EXPECT_FALSE(e.IsAvailabilityStale());
    e.SetModified(false, false);
    EXPECT_FALSE(e.IsModified());
}

TEST(SyncFileEntry, ReleasingAStandaloneBlob) {
    ShareContext ctx;
    SyncFileEntry e(ctx, Path("a", '/'), FT_FILE);
    ASSERT_NE(e.GetExtraBlob(), nullptr);
    e.ReleaseStandaloneBlob(nullptr);
    EXPECT_EQ(e.GetExtraBlob(), nullptr);
    EXPECT_EQ(e.GetExtraPresence(), 0u);
    EXPECT_EQ(e.GetName(), "");
}

// A file taken into a tree without its disk version (as received from a
// peer) keeps room for it: the download's version record then fills the blob
// in place instead of leaving its first block free in the tree's pages.
TEST(SyncFileEntry, ATreeCopyKeepsRoomForTheDiskVersionItsDownloadAdds) {
    struct Case {
        const char* name;
        FileType type;
        uint64_t size;
        bool etag;
        bool versioned;  // the copy already has its disk version
        bool selected;
        bool deleted;
        bool held;  // all its pieces are here, as a file indexed locally
        bool room;
        // Sent by its owner before the owner recorded its hash: the download
        // records the hash its bytes were checked against.
        bool hashless = false;
    };
    // Room is kept for a selected, undeleted file with content whose pieces are not here and which
    // has no disk version yet. Each row without room breaks one of these conditions, for example
    // size 0 in the empty file; the folder breaks two.
    const Case cases[] = {
        {"received file", FT_FILE, 1024, false, false, true, false, false, true},
        {"received file with an entity tag", FT_FILE, 1024, true, false, true, false, false, true},
        {"received file without a hash", FT_FILE, 1024, false, false, true, false, false, true, true},
        {"file with its disk version", FT_FILE, 1024, false, true, true, false, false, false},
        {"file indexed here", FT_FILE, 1024, false, false, true, false, true, false},
        {"file not selected", FT_FILE, 1024, false, false, false, false, false, false},
        {"deleted file", FT_FILE, 1024, false, false, true, true, false, false},
        {"empty file", FT_FILE, 0, false, false, true, false, false, false},
        {"folder", FT_DIRECTORY, 0, false, false, true, false, false, false},
    };
    const ByteVector hash(std::vector<uint8_t>(20, 7).data(), 20);
    const std::string etag = "etag-1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = std::make_shared<ShareContext>();
        ctx->SetRootPath("/srv/f");
        ctx->fileHashLength = 20;
        auto allocator = std::make_shared<MemAllocator<1024u, 8u>>(SyncFileEntryTree::kPageSize);
        SyncFileEntryTree tree(ctx, nullptr, '/', allocator);

        SyncFileEntry copy(*ctx, Path("f.bin", '/'), c.size && !c.hashless ? hash : ByteVector(), c.size ? 1 : 0,
                           c.size, c.type);
        copy.SetSelected(c.selected);
        if (c.deleted) copy.SetStateRaw(SyncFileEntry::kDeleted);
        if (c.held) copy.SetHavePiecesRaw(copy.GetTotalPieces());
        if (c.etag) {
            ASSERT_TRUE(FileEntryExtra(&copy).Set(6, etag.data(), etag.size(), etag.size() + 1));
        }
        if (c.versioned) copy.SetPVInfo(PVInfo(copy, *ctx, true, false), *ctx);

        SyncFileEntry* e = tree.UpdateFromCopy(copy);
        ASSERT_NE(e, nullptr);
        const uint8_t* blob = e->GetExtraBlob();
        const uint64_t content = FileEntryExtra(e).GetSize();
        // The room is not content: the record in the tree reports the same blob size as the copy,
        // and only the allocator shows the larger block.
        ASSERT_EQ(FileEntryExtra(e).GetSize(), FileEntryExtra(&copy).GetSize());
        EXPECT_EQ(allocator->GetAllocatedSize(blob) > content, c.room);
        if (!c.room) {
            EXPECT_EQ(allocator->GetAllocatedSize(blob), content);
        }
        // Read after the insert, so that only what adding the disk version frees can change it.
        const uint64_t freed = allocator->GetFreedSize();

        if (!c.versioned) {
            PVInfo placed(*e, *ctx, true, false);
            // Set by hand because the record has no hash from which PVInfo could take it.
            if (c.hashless) placed.hash = hash;
            e->SetPVInfo(placed, *ctx);
        }
        EXPECT_EQ(e->GetName(), "f.bin");
        // The hash goes to the disk version alone: the record itself still counts as having none.
        if (c.hashless) EXPECT_TRUE(e->HasNoHash());
        else EXPECT_EQ(e->GetFieldBytes(3), c.size ? hash : ByteVector());
        EXPECT_EQ(e->GetDiskSize(), c.size);
        EXPECT_EQ(e->GetPVInfoHash(), c.size ? hash : ByteVector());
        EXPECT_EQ(e->GetPVInfo().etag, c.etag ? etag : std::string());
        if (c.room) {
            EXPECT_EQ(e->GetExtraBlob(), blob);
            // The room was neither short nor too large: with the version record added, content and
            // block are the same size.
            EXPECT_EQ(allocator->GetAllocatedSize(blob), FileEntryExtra(e).GetSize());
            EXPECT_EQ(allocator->GetFreedSize(), freed);
        }
    }
}

}  // namespace sync_file_entry_test
