#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/TorrentRegistry.h"
#include "fs/tree/TreeFixture.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace entry_properties_test {

using F = SyncFileEntry;
using tree_fixture::Tree;

constexpr uint32_t kLastSeenField = 16;
constexpr uint32_t kErrorStatusField = 17;
constexpr uint32_t kVersionField = 19;
constexpr uint32_t kFileIdField = 28;

// A folder tree whose context has a pieces storage, with helpers that make
// entries as a scan would leave them.
struct Folder : Tree {
    Folder() { ctx->pieces = std::make_shared<PiecesStorage>(); }

    // A created folder present on disk.
    F* Dir(F* parent, std::string_view name) {
        F* e = Add(parent, name, FT_DIRECTORY);
        e->SetFlag(F::exists, true);
        return e;
    }
    // A created, selected file of size bytes in total pieces, have of them
    // present; its inode keys its bitmap.
    F* File(F* parent, std::string_view name, uint64_t size, uint32_t total, uint32_t have) {
        F* e = Add(parent, name, FT_FILE);
        e->SetSizeRaw(size);
        e->SetTotalPiecesRaw(total);
        e->SetHavePiecesRaw(have);
        e->SetInode(++inodes);
        return e;
    }
    uint64_t inodes = 0;
};

// The marks a change leaves; cleared on the whole chain before the change.
constexpr F::FlagBit kMarks[] = {F::modified, F::childrenModified, F::needTreeHash, F::needChildrenTreeHash,
                                 F::availabilityStale};

void ClearMarks(F* e) {
    for (; e != nullptr; e = e->GetParent())
        for (F::FlagBit bit : kMarks) e->SetFlag(bit, false);
}

void SetField(F* e, uint32_t field, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(FileEntryExtra(e).Set(field, bytes.data(), bytes.size(), bytes.size()));
}

std::vector<uint8_t> Stored(F* e, const ShareContext& ctx) {
    const ByteVector bits = e->GetPieces(ctx);
    return std::vector<uint8_t>(bits.begin(), bits.end());
}

// The core's torrent controller as the entries see it: records removals.
struct RecordingTorrents : TorrentRegistry {
    RecordingTorrents() { Install(this); }
    ~RecordingTorrents() override { Install(nullptr); }
    bool RemoveTorrentsWithPath(const std::string& fullPath, const char* reason) override {
        removed.emplace_back(fullPath, reason);
        return true;
    }
    std::vector<std::pair<std::string, std::string>> removed;
};

TEST(EntryProperties, WhatAParentDecidesForItsChild) {
    enum Parent { kUnderRoot, kFolder, kDeletedFolder, kFileParent, kPendingFolder, kInvalidatedFolder, kErrorFolder };
    struct Row {
        const char* name;
        Parent parent;
        FileType type;
        F::SyncFileState state;        // GetState(true)
        bool available;                // IsParentAvailable
        bool download;                 // ShouldDownload
        bool blocking, blockingErrors;  // GetBlockingAncestor(false, false / true) is the parent
    };
    const Row rows[] = {
        {"directly under the root", kUnderRoot, FT_FILE, F::kCreated, true, true, false, false},
        {"under a folder on disk", kFolder, FT_FILE, F::kCreated, true, true, false, false},
        {"under a deleted folder", kDeletedFolder, FT_FILE, F::kDeleted, true, false, true, true},
        {"under a file", kFileParent, FT_FILE, F::kDeleted, false, false, true, true},
        {"stream under a file", kFileParent, FT_STREAM, F::kCreated, true, false, true, true},
        {"under a folder with a pending disk operation", kPendingFolder, FT_FILE, F::kCreated, true, false, true,
         true},
        {"under an invalidated folder", kInvalidatedFolder, FT_FILE, F::kCreated, true, false, true, true},
        {"under a folder holding an error", kErrorFolder, FT_FILE, F::kCreated, true, true, false, true},
    };
    for (const Row& r : rows) {
        Folder t;
        // The root's own state is never asked.
        t.root().SetStateRaw(F::kDeleted);
        F* top = t.Dir(&t.root(), "top");
        F* parent = &t.root();
        switch (r.parent) {
            case kUnderRoot: break;
            case kFolder: parent = t.Dir(top, "p"); break;
            case kDeletedFolder:
                parent = t.Dir(top, "p");
                parent->SetStateRaw(F::kDeleted);
                break;
            case kFileParent: parent = t.File(top, "p", 5000, 2, 1); break;
            case kPendingFolder:
                parent = t.Dir(top, "p");
                parent->SetFlag(F::pendingDiskOperation, true);
                break;
            case kInvalidatedFolder:
                parent = t.Dir(top, "p");
                parent->SetFlag(F::invalidated, true);
                break;
            case kErrorFolder:
                parent = t.Dir(top, "p");
                SetField(parent, kErrorStatusField, {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
                break;
        }
        F* e = t.File(parent, "e", 5000, 2, 1);
        e->SetTypeRaw(r.type);
        EXPECT_EQ(e->GetState(true), r.state) << r.name;
        EXPECT_EQ(e->GetState(false), F::kCreated) << r.name;
        EXPECT_EQ(e->IsCreated(true), r.state == F::kCreated) << r.name;
        EXPECT_EQ(e->IsParentAvailable(), r.available) << r.name;
        EXPECT_EQ(e->ShouldDownload(*t.ctx), r.download) << r.name;
        EXPECT_EQ(e->GetBlockingAncestor(false, false), r.blocking ? parent : nullptr) << r.name;
        EXPECT_EQ(e->GetBlockingAncestor(false, true), r.blockingErrors ? parent : nullptr) << r.name;
        // Ancestry never reaches the root.
        EXPECT_FALSE(e->IsDescendantOf(&t.root())) << r.name;
        EXPECT_EQ(e->IsDescendantOf(parent), parent != &t.root()) << r.name;
        EXPECT_FALSE(e->IsDescendantOf(e)) << r.name;
        EXPECT_EQ(e->GetDepth(), parent == &t.root() ? 1u : 3u) << r.name;
    }

    // Walking up asks each ancestor about itself only, so the first ancestor
    // that fails is found, not the child below it.
    Folder t;
    F* gone = t.Dir(&t.root(), "gone");
    gone->SetStateRaw(F::kDeleted);
    F* mid = t.Dir(gone, "mid");
    F* leaf = t.File(mid, "leaf", 10, 1, 0);
    EXPECT_EQ(leaf->GetBlockingAncestor(false, false), mid);
    EXPECT_EQ(leaf->GetBlockingAncestor(true, false), gone);
    EXPECT_EQ(mid->GetBlockingAncestor(true, false), gone);
    EXPECT_EQ(gone->GetBlockingAncestor(true, false), nullptr);
}

TEST(EntryProperties, ShouldDownloadOnlyAnIncompleteSelectedFile) {
    struct Row {
        const char* name;
        std::function<void(F*)> change;
        bool download;
        bool pending;  // IsPendingDownloadOrIndex
    };
    const Row rows[] = {
        {"incomplete", [](F*) {}, true, true},
        {"no piece count yet", [](F* e) { e->SetTotalPiecesRaw(0); }, true, false},
        {"complete", [](F* e) { e->SetHavePiecesRaw(4); }, false, false},
        {"not selected", [](F* e) { e->SetFlag(F::selected, false); }, false, false},
        {"invalidated", [](F* e) { e->SetFlag(F::invalidated, true); }, false, false},
        {"ignored", [](F* e) { e->SetFlag(F::ignored, true); }, false, false},
        {"forced update", [](F* e) { e->SetFlag(F::forceUpdate, true); }, false, false},
        {"modification ignored", [](F* e) { e->SetFlag(F::modificationIgnored, true); }, false, false},
        {"deleted", [](F* e) { e->SetStateRaw(F::kDeleted); }, false, false},
        {"empty", [](F* e) { e->SetSizeRaw(0); }, false, false},
        {"stream", [](F* e) { e->SetTypeRaw(FT_STREAM); }, true, false},
        {"waiting for its owner's hash", [](F* e) { e->SetFlag(F::waitingFullIndex, true); }, false, true},
    };
    for (const Row& r : rows) {
        Folder t;
        F* e = t.File(&t.root(), "f", 4000, 4, 1);
        r.change(e);
        EXPECT_EQ(e->ShouldDownload(*t.ctx), r.download) << r.name;
        EXPECT_EQ(e->IsPendingDownloadOrIndex(*t.ctx), r.pending) << r.name;
    }
}

TEST(EntryProperties, NeedsFullIndexWithoutAUsableHash) {
    const std::vector<uint8_t> hash = {0, 0, 0, 0, 0, 0, 0, 1, 9, 9};
    const std::vector<uint8_t> zeroHead = {0, 0, 0, 0, 0, 0, 0, 0, 9, 9};
    struct Row {
        const char* name;
        const std::vector<uint8_t>* hash;
        bool waiting, version, preferNet, preferNetForced, forceOwner;
        bool needs;
    };
    const Row rows[] = {
        {"hash, waiting", &hash, true, true, false, false, true, false},
        {"zero head, waiting", &zeroHead, true, false, false, false, false, true},
        {"no hash, waiting", nullptr, true, false, false, false, false, true},
        {"no stored version", nullptr, false, false, false, false, true, false},
        {"owner must hash", nullptr, false, true, false, false, true, true},
        {"owner need not hash", nullptr, false, true, false, false, false, false},
        {"network preferred", nullptr, false, true, true, false, true, false},
        {"network preferred, forced", nullptr, false, true, false, true, true, false},
    };
    for (const Row& r : rows) {
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        // The folder's layer is asked first, then the defaults beneath.
        auto settings = TransferSettings::CreateChild(*root);
        ASSERT_TRUE(settings->Set(tsid::prefer_net_over_disk_operations, r.preferNet));
        ASSERT_TRUE(root->Set(tsid::prefer_net_over_disk_operations_forced, r.preferNetForced));
        ASSERT_TRUE(settings->Set(tsid::transfer_job_force_owner_to_hash_file, r.forceOwner));
        SyncFileEntry e;
        e.SetTypeRaw(FT_FILE);
        if (r.hash) SetField(&e, 3, *r.hash);
        e.SetFlag(F::waitingFullIndex, r.waiting);
        if (r.version) e.GetOrCreateVersionRecord();
        EXPECT_EQ(e.NeedsFullIndex(settings.get()), r.needs) << r.name;
    }
    SyncFileEntry e;
    e.GetOrCreateVersionRecord();
    EXPECT_FALSE(e.NeedsFullIndex(nullptr));
}

TEST(EntryProperties, EachChangeLeavesItsMarks) {
    enum : unsigned { kMod = 1, kHash = 2, kAvail = 4 };
    struct Row {
        const char* name;
        FileType type;
        std::function<void(F*, const ShareContext&)> change;
        unsigned marks;
    };
    const Row rows[] = {
        {"unselect", FT_FILE, [](F* e, auto&) { e->SetSelected(false); }, kMod | kAvail},
        {"select again", FT_FILE, [](F* e, auto&) { e->SetSelected(true); }, 0},
        {"always selected", FT_FILE, [](F* e, auto&) { e->SetAlwaysSelectedForDownload(true); }, kMod},
        {"always selected, inherited", FT_FILE, [](F* e, auto&) { e->SetAlwaysSelectedInherited(true); }, kMod},
        {"dehydrated file", FT_FILE, [](F* e, auto&) { e->SetDehydrated(true); }, kMod},
        {"dehydrated folder refused", FT_DIRECTORY, [](F* e, auto&) { e->SetDehydrated(true); }, 0},
        {"dehydrated empty file refused", FT_EMPTY_FILE, [](F* e, auto&) { e->SetDehydrated(true); }, 0},
        {"placeholder", FT_FILE, [](F* e, auto&) { e->SetSystemPlaceholder(true); }, kMod},
        {"placeholder populated", FT_FILE, [](F* e, auto&) { e->SetSystemPlaceholderPopulated(true); }, kMod},
        {"pending disk operation", FT_FILE, [](F* e, auto&) { e->SetPendingDiskOperation(true); }, kMod},
        {"direct download failed", FT_FILE, [](F* e, auto&) { e->SetDirectTorrentDownloadAttemptFailed(true); },
         kMod},
        {"pending file-system event", FT_FILE, [](F* e, auto&) { e->SetPendingFSEvent(true); }, kAvail},
        {"waiting for a full index", FT_FILE, [](F* e, auto&) { e->SetWaitingFullIndex(true); }, kHash | kAvail},
        {"tried to download", FT_FILE, [](F* e, auto&) { e->SetTriedToDownload(true); }, 0},
        {"indexed", FT_FILE, [](F* e, auto&) { e->SetIndexedFlag(true); }, 0},
        {"scan completed", FT_DIRECTORY, [](F* e, auto&) { e->SetScanCompleted(false); }, 0},
        {"owner cleared", FT_FILE,
         [](F* e, auto&) {
             e->SetOwnerIDRaw(3);
             e->ClearOwnerID();
         },
         kMod | kHash | kAvail},
        {"no owner to clear", FT_FILE, [](F* e, auto&) { e->ClearOwnerID(); }, 0},
        {"ignored", FT_FILE, [](F* e, auto&) { e->SetIgnored(true); }, kMod | kAvail},
        // The availability is marked on every call, changed or not.
        {"not ignored, again", FT_FILE, [](F* e, auto&) { e->SetIgnored(false); }, kAvail},
        {"invalidated", FT_DIRECTORY, [](F* e, auto& c) { e->SetInvalidated(c, true); }, kMod},
        {"created locally", FT_FILE, [](F* e, auto& c) { e->MarkCreatedLocally(c); }, kMod | kHash | kAvail},
        {"download finished", FT_FILE, [](F* e, auto& c) { e->OnDownloadFinished(c); }, kMod | kAvail},
    };
    for (const Row& r : rows) {
        Folder t;
        F* a = t.Dir(&t.root(), "a");
        F* b = t.Dir(a, "b");
        F* e = t.File(b, "e", 3000, 3, 1);
        e->SetTypeRaw(r.type);
        if (r.type != FT_FILE) e->SetSizeRaw(0);
        ClearMarks(e);
        r.change(e, *t.ctx);
        const bool mod = (r.marks & kMod) != 0, hash = (r.marks & kHash) != 0, avail = (r.marks & kAvail) != 0;
        EXPECT_EQ(e->IsModified(), mod) << r.name;
        EXPECT_EQ(e->HasFlag(F::needTreeHash), hash) << r.name;
        EXPECT_EQ(e->IsAvailabilityStale(), avail) << r.name;
        for (F* up : {b, a, &t.root()}) {
            EXPECT_EQ(up->AreChildrenModified(), mod) << r.name << " at " << up->GetName();
            EXPECT_EQ(up->HasFlag(F::needChildrenTreeHash), hash) << r.name << " at " << up->GetName();
            EXPECT_EQ(up->IsAvailabilityStale(), avail) << r.name << " at " << up->GetName();
        }
    }

    // Outside a tree the hash marks stay on the entry.
    SyncFileEntry standalone;
    ClearMarks(&standalone);
    standalone.SetWaitingFullIndex(true);
    EXPECT_TRUE(standalone.HasFlag(F::needTreeHash));
    EXPECT_TRUE(standalone.IsAvailabilityStale());
}

TEST(EntryProperties, UnignoringLeavesTheCreationOnDiskPending) {
    struct Row {
        const char* name;
        FileType type;
        uint64_t size;
        bool parentDeleted;
        bool pending;
    };
    const Row rows[] = {
        {"created folder", FT_DIRECTORY, 0, false, true},
        {"file with content", FT_FILE, 500, false, false},
        {"stream with content", FT_STREAM, 500, false, false},
        {"empty file", FT_FILE, 0, false, true},
        {"symbolic link", FT_SYMLINK, 0, false, true},
        {"folder below a deleted folder", FT_DIRECTORY, 0, true, false},
    };
    for (const Row& r : rows) {
        Folder t;
        F* parent = t.Dir(&t.root(), "p");
        parent->SetStateRaw(r.parentDeleted ? F::kDeleted : F::kCreated);
        F* e = t.File(parent, "e", r.size, r.size ? 1 : 0, 0);
        e->SetTypeRaw(r.type);
        e->SetIgnored(true);
        EXPECT_FALSE(e->HasFlag(F::pendingDiskOperation)) << r.name;
        ClearMarks(e);
        e->SetIgnored(false);
        EXPECT_FALSE(e->HasFlag(F::ignored)) << r.name;
        EXPECT_EQ(e->HasFlag(F::pendingDiskOperation), r.pending) << r.name;
        EXPECT_TRUE(e->IsModified()) << r.name;
        EXPECT_TRUE(parent->AreChildrenModified()) << r.name;
    }
}

TEST(EntryProperties, HavePiecesAreRefusedRepeatedAndStored) {
    Folder t;
    F* dir = t.Dir(&t.root(), "d");
    // 40 pieces: bitmaps of two words.
    F* e = t.File(dir, "f", 40 * 1024, 40, 0);
    t.SetString(*e, kLastSeenField, "abc");
    const std::vector<uint8_t> bits = {0x05, 0, 0, 0, 0x80, 0, 0, 0};  // pieces 0, 2, 39
    const std::vector<uint8_t> more = {0x07, 0, 0, 0, 0x80, 0, 0, 0};
    const std::vector<uint8_t> shortBits = {0x01};

    struct Step {
        const char* name;
        std::function<void()> before;
        uint32_t count;
        const std::vector<uint8_t>* bitmap;
        bool force;
        bool accepted;
        uint32_t have;
        std::vector<uint8_t> stored;
        bool lastSeen;
    };
    const Step steps[] = {
        {"not selected: refused", [&] { e->SetFlag(F::selected, false); }, 3, &bits, false, false, 0, {}, true},
        {"parent deleted: refused",
         [&] {
             e->SetFlag(F::selected, true);
             dir->SetStateRaw(F::kDeleted);
         },
         3, &bits, false, false, 0, {}, true},
        {"no pieces is never refused", [] {}, 0, nullptr, true, true, 0, {}, true},
        {"created again: stored", [&] { dir->SetStateRaw(F::kCreated); }, 3, &bits, false, true, 3, bits, true},
        {"same count: nothing changes", [] {}, 3, &more, false, false, 3, bits, true},
        {"same count, forced", [] {}, 3, &more, true, true, 3, more, true},
        {"no bitmap: the stored one stays", [] {}, 4, nullptr, false, true, 4, more, true},
        {"a short bitmap is padded", [] {}, 1, &shortBits, false, true, 1,
         {0x01, 0, 0, 0, 0, 0, 0, 0}, true},
        {"complete: bitmap and last-seen time go", [] {}, 40, &bits, false, true, 40, {}, false},
        {"none present", [] {}, 0, nullptr, false, true, 0, {}, false},
    };
    for (const Step& s : steps) {
        s.before();
        ClearMarks(e);
        dir->SetFlag(F::childrenHavePieces, false);
        t.root().SetFlag(F::childrenHavePieces, false);
        EXPECT_EQ(e->SetHavePieces(s.count, s.bitmap ? std::span<const uint8_t>(*s.bitmap) : std::span<const uint8_t>(),
                                   *t.ctx, s.force, true),
                  s.accepted)
            << s.name;
        EXPECT_EQ(e->GetHavePieces(), s.have) << s.name;
        EXPECT_EQ(Stored(e, *t.ctx), s.stored) << s.name;
        EXPECT_EQ(FileEntryExtra(e).Has(kLastSeenField), s.lastSeen) << s.name;
        EXPECT_EQ(e->IsModified(), s.accepted) << s.name;
        // Pieces below a folder mark it and the folders above.
        EXPECT_EQ(dir->GetChildrenHavePieces(), s.accepted && s.count != 0) << s.name;
        EXPECT_EQ(t.root().GetChildrenHavePieces(), s.accepted && s.count != 0) << s.name;
    }
}

TEST(EntryProperties, BitmapsAreWholeWords) {
    const struct {
        uint32_t total;
        size_t bytes;
    } rows[] = {{40, 8}, {33, 8}, {32, 4}, {1, 4}, {0, 0}, {0xFFFFFFFF, 0x20000000}};
    for (const auto& r : rows) EXPECT_EQ(PiecesStorage::BitmapLength(r.total), r.bytes) << r.total;

    for (const auto& r : rows) {
        // One piece present of one is a complete file: no bitmap.
        if (r.total < 2 || r.total > 40) continue;
        Folder t;
        F* e = t.File(&t.root(), "f", uint64_t{r.total} * 1024, r.total, 0);
        const std::vector<uint8_t> given(16, 0x01);
        ASSERT_TRUE(e->SetHavePieces(1, given, *t.ctx, false, false)) << r.total;
        EXPECT_EQ(e->GetPieces(*t.ctx).size(), r.bytes) << r.total;
        EXPECT_TRUE(e->HavePiece(0, *t.ctx)) << r.total;
        EXPECT_FALSE(e->HavePiece(1, *t.ctx)) << r.total;
        EXPECT_FALSE(e->HavePiece(static_cast<uint32_t>(r.bytes * 8), *t.ctx)) << r.total;
    }
}

TEST(EntryProperties, RemainingSizeCountsThePiecesPresent) {
    // 100,000 bytes in 4 pieces of 32 KiB: the last holds 1,696 bytes.
    struct Row {
        const char* name;
        std::vector<uint8_t> bitmap;
        uint32_t have;
        uint64_t remaining;
    };
    const Row rows[] = {
        {"only the short last piece", {0x08, 0, 0, 0}, 1, 100000 - 1696},
        {"the last and the first", {0x09, 0, 0, 0}, 2, 100000 - 1696 - 32768},
        {"the second and the last", {0x0A, 0, 0, 0}, 2, 100000 - 1696 - 32768},
        {"only the first", {0x01, 0, 0, 0}, 1, 100000 - 32768},
        {"three full pieces", {0x07, 0, 0, 0}, 3, 1696},
        {"padding bits are no pieces", {0xF1, 0xFF, 0xFF, 0xFF}, 1, 100000 - 32768},
        {"no bitmap: the count", {}, 2, 100000 - 65536},
        {"no bitmap, nothing", {}, 0, 100000},
    };
    for (const Row& r : rows) {
        Folder t;
        F* e = t.File(&t.root(), "f", 100000, 4, r.have);
        if (!r.bitmap.empty()) t.ctx->pieces->SetPieces(*e, r.bitmap.data(), r.bitmap.size());
        EXPECT_EQ(e->GetRemainingDownloadSize(*t.ctx), r.remaining) << r.name;
    }

    // Pieces across byte boundaries: 40 pieces of 1 KiB, the last 1014 bytes.
    Folder t;
    F* e = t.File(&t.root(), "f", 40 * 1024 - 10, 40, 3);
    const uint8_t bits[8] = {0, 0x01, 0, 0, 0x82, 0xFF, 0xFF, 0xFF};  // pieces 8, 33, 39 and padding
    t.ctx->pieces->SetPieces(*e, bits, sizeof(bits));
    EXPECT_EQ(e->GetRemainingDownloadSize(*t.ctx), 40u * 1024 - 10 - 1024 - 1024 - 1014);

    // Nothing is left of a file on disk, gone, or without content.
    e->SetHavePiecesRaw(40);
    EXPECT_EQ(e->GetRemainingDownloadSize(*t.ctx), 0u);
    F* dir = t.Dir(&t.root(), "d");
    F* below = t.File(dir, "g", 5000, 2, 0);
    dir->SetStateRaw(F::kDeleted);
    EXPECT_EQ(below->GetRemainingDownloadSize(*t.ctx), 0u);
    F* empty = t.File(&t.root(), "empty", 0, 0, 0);
    EXPECT_EQ(empty->GetRemainingDownloadSize(*t.ctx), 0u);
}

TEST(EntryProperties, PresenceOnDiskByKind) {
    struct ObjectStore : FSBridgeImplFaulty {
        bool SupportsFolders() const override { return false; }
    };
    struct Row {
        const char* name;
        FileType type;
        bool realFolders;
        bool exists;
        int presence;
        uint32_t have;         // after SetExists
        int folderOnDisk;      // IsFolderOnDisk(true)
        uint32_t typeOnDisk;   // GetTypeOnDisk(true)
    };
    const Row rows[] = {
        {"file with content appears", FT_FILE, true, true, 0, 4, 0, FT_FILE},
        {"file with content goes", FT_FILE, true, false, 0, 0, 0, FT_SYMLINK},
        {"folder on a disk", FT_DIRECTORY, true, true, 1, 0, 2, FT_DIRECTORY},
        {"folder object of its own", FT_DIRECTORY, false, true, 1, 0, 1, FT_DIRECTORY},
        {"folder only through children", FT_DIRECTORY, false, true, 2, 0, 2, FT_DIRECTORY},
        {"folder goes", FT_DIRECTORY, false, false, 1, 0, 0, FT_SYMLINK},
    };
    for (const Row& r : rows) {
        Folder t;
        t.ctx->bridge = r.realFolders ? CreateFSBridgeForType(StorageType::Posix)
                                      : std::shared_ptr<FSBridgeImplBase>(std::make_shared<ObjectStore>());
        F* e = t.File(&t.root(), "e", r.type == FT_FILE ? 4000 : 0, r.type == FT_FILE ? 4 : 0, r.exists ? 0 : 4);
        e->SetTypeRaw(r.type);
        e->SetFlag(F::exists, !r.exists);
        // The stored version says what was on disk before.
        e->GetOrCreateVersionRecord()[16] = FT_SYMLINK;
        ClearMarks(e);
        e->SetExists(r.exists, r.presence, *t.ctx);
        EXPECT_TRUE(e->IsModified()) << r.name;
        EXPECT_EQ(e->GetHavePieces(), r.have) << r.name;
        EXPECT_EQ(e->IsFolderOnDisk(true), r.folderOnDisk) << r.name;
        EXPECT_EQ(e->GetTypeOnDisk(true), r.typeOnDisk) << r.name;
        EXPECT_EQ(e->IsComplete(), r.type != FT_FILE || r.exists) << r.name;
    }
}

TEST(EntryProperties, DownloadFinishedAndModificationIgnored) {
    Folder t;
    F* e = t.File(&t.root(), "f", 3000, 3, 1);
    t.SetString(*e, kLastSeenField, "abc");
    const uint8_t bits[4] = {0x02, 0, 0, 0};
    t.ctx->pieces->SetPieces(*e, bits, sizeof(bits));
    e->OnDownloadFinished(*t.ctx);
    EXPECT_TRUE(e->IsComplete());
    EXPECT_FALSE(e->HasMissingPieces());
    EXPECT_FALSE(FileEntryExtra(e).Has(kLastSeenField));
    EXPECT_TRUE(t.root().GetChildrenHavePieces());
    // The bitmap is left for the owner of the download to drop.
    EXPECT_EQ(Stored(e, *t.ctx).size(), 4u);

    e->SetModificationIgnored(*t.ctx);
    EXPECT_EQ(e->GetHavePieces(), 0u);
    EXPECT_TRUE(Stored(e, *t.ctx).empty());
    EXPECT_FALSE(e->ShouldDownload(*t.ctx));
    ClearMarks(e);
    e->SetModificationIgnored(*t.ctx);
    EXPECT_FALSE(e->IsModified());
}

TEST(EntryProperties, NextLocalTimeComesAfterAForeignVersion) {
    constexpr int64_t kNow = 1'700'000'000;
    constexpr uint64_t kOwnKey = 0x1122334455667788;
    struct Row {
        const char* name;
        uint32_t owner;
        int64_t time;
        uint64_t renamedBy;  // 0: no rename record
        int64_t expected;
    };
    const Row rows[] = {
        {"no owner", 0, kNow + 100, 0, kNow},
        {"foreign, clock ahead", 4, kNow + 100, 0, kNow + 101},
        {"foreign, same second", 4, kNow, 0, kNow + 1},
        {"foreign, in the past", 4, kNow - 100, 0, kNow},
        {"foreign, unknown time", 4, -1, 0, kNow},
        {"renamed here", 4, kNow + 100, kOwnKey, kNow},
        {"renamed elsewhere", 4, kNow + 100, kOwnKey + 1, kNow + 101},
    };
    CoreWallNow = kNow;
    for (const Row& r : rows) {
        Folder t;
        t.ctx->ownShortKey = kOwnKey;
        F* e = t.File(&t.root(), "f", 10, 1, 1);
        e->SetOwnerIDRaw(r.owner);
        e->SetTimeRaw(static_cast<uint32_t>(r.time));
        if (r.renamedBy != 0) {
            std::vector<uint8_t> record(16, 0);
            for (int i = 0; i < 8; ++i) record[i] = static_cast<uint8_t>(r.renamedBy >> (8 * i));
            record[8] = 1;
            SetField(e, 7, record);
        }
        EXPECT_EQ(e->NextLocalTime(*t.ctx), r.expected) << r.name;
        e->MarkCreatedLocally(*t.ctx);
        EXPECT_EQ(e->GetTime(), r.expected) << r.name;
        EXPECT_EQ(e->GetOwnerID(), 0u) << r.name;
        EXPECT_TRUE(e->IsCreated(true)) << r.name;
    }
}

TEST(EntryProperties, DeletedLocallyLeavesADeletionRecord) {
    constexpr int64_t kNow = 1'700'000'000;
    CoreWallNow = kNow;
    RecordingTorrents torrents;
    struct Row {
        const char* name;
        FileType type;
        uint64_t size;
        bool indexed;
        bool removesTorrents;
    };
    const Row rows[] = {
        {"indexed file", FT_FILE, 3000, true, true},
        {"file without a torrent", FT_FILE, 3000, false, false},
        {"stream", FT_STREAM, 3000, true, true},
        {"folder", FT_DIRECTORY, 0, false, false},
    };
    for (const Row& r : rows) {
        torrents.removed.clear();
        Folder t;
        F* e = t.File(t.Dir(&t.root(), "d"), "f", r.size, r.size ? 3 : 0, r.size ? 2 : 0);
        e->SetTypeRaw(r.type);
        e->SetFlag(F::indexed, r.indexed);
        e->SetOwnerIDRaw(5);
        e->SetTimeRaw(kNow + 50);
        for (F::FlagBit bit : {F::alwaysSelected, F::streamInFile, F::systemPlaceholder, F::dehydrated, F::exists,
                               F::explicitFolder})
            e->SetFlag(bit, true);
        SetField(e, 3, std::vector<uint8_t>(20, 7));
        SetField(e, 26, {1, 2, 3, 4});
        SetField(e, kFileIdField, std::vector<uint8_t>(16, 9));
        const uint8_t bits[4] = {0x03, 0, 0, 0};
        if (r.size) t.ctx->pieces->SetPieces(*e, bits, sizeof(bits));
        ClearMarks(e);

        e->MarkDeletedLocally(*t.ctx);
        EXPECT_EQ(e->GetStateRaw(), F::kDeleted) << r.name;
        EXPECT_EQ(e->GetTime(), kNow + 51) << r.name;  // after the foreign version
        EXPECT_EQ(e->GetOwnerID(), 0u) << r.name;
        for (F::FlagBit bit : {F::alwaysSelected, F::streamInFile, F::systemPlaceholder, F::dehydrated, F::exists,
                               F::explicitFolder})
            EXPECT_FALSE(e->HasFlag(bit)) << r.name << " flag " << bit;
        EXPECT_TRUE(e->IsModified()) << r.name;
        EXPECT_TRUE(e->HasFlag(F::needTreeHash)) << r.name;
        EXPECT_TRUE(t.root().HasFlag(F::needChildrenTreeHash)) << r.name;
        // Disk times unknown, the file identity emptied in place.
        EXPECT_EQ(e->GetFieldBytes(26), ByteVector(std::vector<uint8_t>(4, 0xFF).data(), 4)) << r.name;
        EXPECT_FALSE(FileEntryExtra(e).Has(27)) << r.name;
        EXPECT_EQ(e->GetFieldBytes(kFileIdField), ByteVector(std::vector<uint8_t>(16, 0).data(), 16)) << r.name;
        // What the record keeps.
        EXPECT_EQ(e->GetName(), "f") << r.name;
        EXPECT_EQ(e->GetSize(), r.size) << r.name;
        EXPECT_EQ(e->GetFieldBytes(3).size(), 20u) << r.name;
        EXPECT_EQ(e->GetTotalPieces(), r.size ? 3u : 0u) << r.name;
        EXPECT_EQ(e->GetHavePieces(), 0u) << r.name;
        EXPECT_TRUE(Stored(e, *t.ctx).empty()) << r.name;
        const std::vector<std::pair<std::string, std::string>> removed =
            r.removesTorrents ? std::vector<std::pair<std::string, std::string>>{{"/srv/f/d/f", "file deleted locally"}}
                              : std::vector<std::pair<std::string, std::string>>{};
        EXPECT_EQ(torrents.removed, removed) << r.name;
    }
}

TEST(EntryProperties, InvalidatingAFileDropsItsPiecesAndTorrents) {
    RecordingTorrents torrents;
    Folder t;
    F* e = t.File(&t.root(), "f", 3000, 3, 2);
    e->SetIndexedFlag(true);
    EXPECT_TRUE(e->IsIndexed());
    const uint8_t bits[4] = {0x03, 0, 0, 0};
    t.ctx->pieces->SetPieces(*e, bits, sizeof(bits));
    e->SetInvalidated(*t.ctx, true);
    EXPECT_TRUE(e->HasFlag(F::invalidated));
    EXPECT_EQ(e->GetHavePieces(), 0u);
    EXPECT_TRUE(Stored(e, *t.ctx).empty());
    EXPECT_EQ(torrents.removed, (std::vector<std::pair<std::string, std::string>>{{"/srv/f/f", "file invalidated"}}));

    // Lifting it touches neither pieces nor torrents.
    torrents.removed.clear();
    e->SetInvalidated(*t.ctx, false);
    EXPECT_FALSE(e->HasFlag(F::invalidated));
    EXPECT_TRUE(torrents.removed.empty());
}

TEST(EntryPropertiesDeathTest, TorrentsAreUnregisteredOnlyForTreeEntries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SyncFileEntry standalone;
    EXPECT_DEATH(standalone.UnregisterTorrents("file deleted locally"), "");
}

TEST(EntryProperties, NamesOfStatesAndTypes) {
    const struct {
        uint32_t value;
        const char* state;
        const char* type;
    } rows[] = {{0, "invalid", "unknown"}, {1, "created", "file"},   {2, "deleted", "folder"},
                {3, "unknown", "symlink"}, {4, "unknown", "empty"},  {5, "unknown", "stream"},
                {6, "unknown", "unknown"}, {15, "unknown", "unknown"}};
    for (const auto& r : rows) {
        EXPECT_STREQ(F::GetStateName(r.value), r.state) << r.value;
        EXPECT_STREQ(F::GetTypeName(r.value), r.type) << r.value;
    }
    Folder t;
    F* e = t.File(t.Dir(&t.root(), "a b"), "c", 1, 1, 0);
    EXPECT_EQ(e->GetPathFmt()->ToString(), "\"a b/c\"");
    EXPECT_EQ(e->GetFullPathFmt()->ToString(), "\"/srv/f/a b/c\"");
}

TEST(EntryProperties, APeersRecordTakesTheLocalPiecesUnderTheLocalId) {
    Folder t;
    F* dir = t.Dir(&t.root(), "d");
    F* local = t.File(dir, "f", 40 * 1024, 40, 3);
    const std::vector<uint8_t> bits = {0x05, 0, 0, 0, 0x80, 0, 0, 0};  // pieces 0, 2, 39
    t.ctx->pieces->SetPieces(*local, bits.data(), bits.size());
    // A peer's record of the same file, as the network gives it: no id.
    F remote(*local);
    remote.SetInode(0);
    remote.CopyLocalState(*local, *t.ctx);
    EXPECT_EQ(remote.GetInode(), local->GetInode());
    EXPECT_EQ(Stored(&remote, *t.ctx), bits);
    // In the local entry's place the record keeps the id and its pieces.
    ASSERT_EQ(t.tree->UpdateFromCopy(remote), local);
    EXPECT_EQ(Stored(local, *t.ctx), bits);
}

}  // namespace entry_properties_test
