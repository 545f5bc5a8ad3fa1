#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/PackedEntryBatch.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/TreeFixture.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

namespace packed_entry_batch_test {

// Every field a standalone entry holds, compared one by one.
void ExpectSameRecord(const SyncFileEntry& want, const SyncFileEntry& got, size_t at) {
    SCOPED_TRACE(testing::Message() << "entry " << at);
    ASSERT_FALSE(got.IsInTree());
    EXPECT_EQ(want.GetInode(), got.GetInode());
    EXPECT_EQ(want.GetTimeRaw(), got.GetTimeRaw());
    EXPECT_EQ(want.GetPerm(), got.GetPerm());
    EXPECT_EQ(want.GetTotalPieces(), got.GetTotalPieces());
    EXPECT_EQ(want.GetHavePiecesRaw(), got.GetHavePiecesRaw());
    EXPECT_EQ(want.GetSize(), got.GetSize());
    EXPECT_EQ(want.GetOwnerTime(), got.GetOwnerTime());
    EXPECT_EQ(want.GetMTimeRaw(), got.GetMTimeRaw());
    EXPECT_EQ(want.GetCTimeRaw(), got.GetCTimeRaw());
    EXPECT_EQ(want.GetOwnerID(), got.GetOwnerID());
    EXPECT_EQ(want.GetFlags(), got.GetFlags());
    EXPECT_EQ(want.GetPacked(), got.GetPacked());
    EXPECT_EQ(want.GetExtraPresence(), got.GetExtraPresence());
    const uint64_t blob = FileEntryExtra(&want).GetSize();
    ASSERT_EQ(blob, FileEntryExtra(&got).GetSize());
    if (blob != 0) {
        EXPECT_EQ(0, std::memcmp(want.GetExtraBlob(), got.GetExtraBlob(), blob));
    }
    const SyncFileEntry::RootRecord* a = want.GetRootRecord();
    const SyncFileEntry::RootRecord* b = got.GetRootRecord();
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a == nullptr) return;
    EXPECT_EQ(a->relativePath.GetDelimiter(), b->relativePath.GetDelimiter());
    EXPECT_EQ(a->relativePath.GetPathView(), b->relativePath.GetPathView());
    ASSERT_EQ(a->relativePath.Size(), b->relativePath.Size());
    for (size_t i = 0; i < a->relativePath.Size(); ++i) EXPECT_EQ(a->relativePath[i], b->relativePath[i]);
    EXPECT_EQ(a->root, b->root);
    ASSERT_EQ(a->diskPath == nullptr, b->diskPath == nullptr);
    if (a->diskPath) {
        EXPECT_EQ(a->diskPath->GetPathView(), b->diskPath->GetPathView());
    }
    EXPECT_EQ(want.GetFullPath(), got.GetFullPath());
}

TEST(PackedEntryBatch, EveryKindOfRecordComesBackExactlyInOrder) {
    tree_fixture::Tree t("/srv/f");
    const ShareContext& ctx = *t.ctx;
    std::vector<SyncFileEntry> kept;
    kept.reserve(16);  // growth would copy, and a copy always gets a record

    // A file as a peer's batch brings it: a hash, owner, times, the root.
    const ByteVector hash(std::vector<uint8_t>(20, 0xAB).data(), 20);
    SyncFileEntry file(ctx, PathVectorT<std::string>("00000/0000007.bin", '/'), hash, 1, 1024, FT_FILE);
    file.SetInode(77);
    file.SetOwnerTimeRaw(123456789);
    file.SetTimeRaw(1700000000);
    kept.push_back(file);
    kept.push_back(SyncFileEntry(ctx, PathVectorT<std::string>("00000", '/'), FT_DIRECTORY));
    // The empty record of a fresh entry, and one with no record at all.
    kept.emplace_back();
    SyncFileEntry gone(file);
    SyncFileEntry taken(std::move(gone));
    kept.push_back(std::move(gone));
    // A path whose text is not the plain join of its names, and one
    // without a delimiter: both come back as they were.
    SyncFileEntry odd(file);
    odd.GetRootRecord()->relativePath = PathVectorT<std::string>("/a//b/", '/');
    kept.push_back(odd);
    SyncFileEntry bare(file);
    bare.GetRootRecord()->relativePath = PathVectorT<std::string>("a", '\0');
    kept.push_back(bare);
    // Copies out of a tree: a name on disk gives a disk path, another root.
    SyncFileEntry* dir = t.Add(&t.root(), "Docs");
    SyncFileEntry* leaf = t.Add(dir, "note.txt", FT_FILE);
    leaf->SetNameOnDisk("Note.TXT");
    kept.push_back(SyncFileEntry(*leaf));
    SyncFileEntry other(file);
    other.GetRootRecord()->root = std::make_shared<const std::string>("/elsewhere");
    kept.push_back(other);
    kept.push_back(file);

    PackedEntryBatch batch;
    EXPECT_TRUE(batch.Empty());
    for (const SyncFileEntry& e : kept) batch.Append(e);
    // A tree entry goes in as its standalone copy.
    batch.Append(*leaf);
    kept.push_back(SyncFileEntry(*leaf));
    batch.ShrinkToFit();
    ASSERT_EQ(kept.size(), batch.Size());

    // Read back into fresh records and into one reused record.
    SyncFileEntry reused;
    for (size_t i = 0; i < kept.size(); ++i) {
        SyncFileEntry fresh;
        batch.Get(i, fresh);
        ExpectSameRecord(kept[i], fresh, i);
        batch.Get(i, reused);
        ExpectSameRecord(kept[i], reused, i);
    }
    for (size_t i = kept.size(); i-- > 0;) {
        batch.Get(i, reused);
        ExpectSameRecord(kept[i], reused, i);
    }
}

TEST(PackedEntryBatch, HoldsFarLessThanSeparateRecords) {
    tree_fixture::Tree t("/srv/f");
    const ByteVector hash(std::vector<uint8_t>(20, 0x11).data(), 20);
    PackedEntryBatch batch;
    for (int i = 0; i < 1000; ++i) {
        const std::string path = "00003/" + std::to_string(3000000 + i) + ".bin";
        SyncFileEntry e(*t.ctx, PathVectorT<std::string>(path, '/'), hash, 1, 1024, FT_FILE);
        batch.Append(e);
    }
    batch.ShrinkToFit();
    // A separate record is the object alone plus a root record with its
    // own path store, before any heap block.
    const size_t separate = sizeof(SyncFileEntry) + sizeof(SyncFileEntry::RootRecord);
    EXPECT_LT(batch.GetHeapBytes(), 1000 * separate / 2);
}

}  // namespace packed_entry_batch_test
