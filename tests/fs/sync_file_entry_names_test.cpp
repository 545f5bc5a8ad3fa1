/*
 * Checks the attributes an entry carries beside its path, such as the name on disk, hash, link
 * target, file id, signature and version digest, both for entries in a tree and for one that
 * stands alone. The tree tests start from folder a holding x.txt, and often clear the two change
 * marks first, so that a mark seen afterwards comes from the call under test. Where absence
 * matters they ask FileEntryExtra for the numbered field, since a getter's default hides whether
 * anything is stored. A name on disk is also indexed by the parent folder, and that index has to
 * follow a set, a rename, a copy and a removal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/BaseHash.h"
#include "crypto/FolderKey.h"
#include "crypto/Sha1.h"
#include "crypto/SyncSecret.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

namespace entry_names_test {

using F = SyncFileEntry;

constexpr uint32_t kNameOnDiskField = 1;
constexpr uint32_t kHashField = 3;
constexpr uint32_t kPriorityField = 18;
constexpr uint32_t kFileIdField = 28;

ByteVector Filled(size_t n, uint8_t value) {
    ByteVector b;
    for (size_t i = 0; i < n; ++i) b.push_back(value);
    return b;
}

struct EntryNames : ::testing::Test {
    // Declared before dir and file, whose initialisers call into it; members are initialised in
    // declaration order.
    tree_fixture::Tree t;
    F* dir = t.Add(&t.root(), "a", FT_DIRECTORY);
    F* file = t.Add(dir, "x.txt", FT_FILE);

    // Setters raise these flags and do not lower them, so a test clears both before the step it
    // wants to observe.
    void ClearMarks(F* e) {
        e->SetFlag(F::modified, false);
        e->SetFlag(F::needTreeHash, false);
    }
};

TEST_F(EntryNames, NameOnDiskInTheTree) {
    ClearMarks(file);
    file->SetNameOnDisk("X.TXT");
    EXPECT_TRUE(file->IsModified());
    EXPECT_EQ(file->GetNameOnDiskView(), "X.TXT");
    EXPECT_EQ(file->GetName(), "x.txt");
    EXPECT_EQ(dir->FindChildByDiskName("X.TXT"), file);
    EXPECT_TRUE(t.tree->HasDiskNameLookups());
    // The path on disk ends in the disk name, while GetName still gives x.txt.
    EXPECT_EQ(file->GetFullPath(), "/srv/f/a/X.TXT");

    // The same name again changes nothing.
    ClearMarks(file);
    file->SetNameOnDisk("X.TXT");
    EXPECT_FALSE(file->IsModified());

    // Renamed on disk: the index follows.
    file->SetNameOnDisk("y.TXT");
    // The old key must go as well as the new one appear, or a lookup would return an entry under a
    // name it no longer has.
    EXPECT_EQ(dir->GetChildren().FindByNameOnDisk("X.TXT"), nullptr);
    EXPECT_EQ(dir->GetChildren().FindByNameOnDisk("y.TXT"), file);

    ClearMarks(file);
    file->RemoveNameOnDisk();
    EXPECT_TRUE(file->IsModified());
    EXPECT_FALSE(FileEntryExtra(file).Has(kNameOnDiskField));
    EXPECT_EQ(file->GetName(), "x.txt");
    EXPECT_EQ(dir->GetChildren().FindByNameOnDisk("y.TXT"), nullptr);
    ClearMarks(file);
    // With no name stored, both a removal and setting an empty name must leave the entry unmarked;
    // the flag is checked once for the two.
    file->RemoveNameOnDisk();
    file->SetNameOnDisk("");
    EXPECT_FALSE(file->IsModified());
}

TEST(EntryStandaloneNames, PathOnDiskFollowsTheName) {
    ShareContext ctx;
    ctx.SetRootPath("/srv/f");
    F e(ctx, PathVectorT<std::string>("a/x.txt", '/'), FT_FILE);
    EXPECT_EQ(e.GetFullPath(), "/srv/f/a/x.txt");

    e.SetNameOnDisk("X.TXT");
    EXPECT_EQ(e.GetFullPath(), "/srv/f/a/X.TXT");
    // An absolute disk name replaces the whole path, folder and root included, not just the last
    // component.
    e.SetNameOnDisk("/mnt/other/x.txt");
    EXPECT_EQ(e.GetFullPath(), "/mnt/other/x.txt");
    e.RemoveNameOnDisk();
    EXPECT_EQ(e.GetFullPath(), "/srv/f/a/x.txt");

    // Moving keeps the name the file has on disk.
    e.SetNameOnDisk("X.TXT");
    // The folder part follows the new path but the last component still comes from the disk name:
    // b/c plus X.TXT.
    e.SetStandalonePath(ctx, "b/c/y.txt");
    EXPECT_EQ(e.GetName(), "y.txt");
    EXPECT_EQ(e.GetPath(), "b/c/y.txt");
    EXPECT_EQ(e.GetFullPath(), "/srv/f/b/c/X.TXT");
    e.RemoveNameOnDisk();
    e.SetStandalonePath(ctx, "d/z.txt");
    EXPECT_EQ(e.GetFullPath(), "/srv/f/d/z.txt");
    EXPECT_TRUE(e.IsModified());

    F same(ctx, PathVectorT<std::string>("d/z.txt", '/'), FT_FILE);
    EXPECT_TRUE(e.IsSamePath(same));
    // Both entries still have the path d/z.txt, so the difference comes from the disk name alone.
    same.SetNameOnDisk("Z.txt");
    EXPECT_FALSE(e.IsSamePath(same));
}

TEST_F(EntryNames, HashAndLinkAccessors) {
    EXPECT_TRUE(file->HasNoHash());
    EXPECT_EQ(file->GetHashOrZero(), Filled(20, 0));

    // Eight leading zero bytes make a hash unusable.
    ByteVector leadingZeros = Filled(20, 0);
    // Bytes 0 to 7 stay zero and byte 8 is the first that is not, so a hash can be unusable
    // without being all zeros.
    leadingZeros[8] = 1;
    const ByteVector good = Filled(20, 7);
    const struct {
        ByteVector hash;
        bool usable;
    } cases[] = {{good, true}, {leadingZeros, false}, {Filled(32, 9), true}};
    for (const auto& c : cases) {
        ClearMarks(file);
        // Size 100 and piece count 2 are taken even when the hash is unusable. Such a hash reads
        // as 20 zeros from GetHashOrZero and as an empty view from GetHashView.
        file->SetHash(*t.ctx, c.hash, 100, 2);
        EXPECT_TRUE(file->IsModified());
        EXPECT_TRUE(file->HasFlag(F::needTreeHash));
        EXPECT_EQ(file->GetSize(), 100u);
        EXPECT_EQ(file->GetTotalPieces(), 2u);
        EXPECT_EQ(!file->HasNoHash(), c.usable);
        EXPECT_EQ(file->GetHashOrZero(), c.usable ? c.hash : Filled(20, 0));
        EXPECT_EQ(file->GetHashView().size(), c.usable ? c.hash.size() : 0u);
    }
    file->SetHash(*t.ctx, ByteVector(), 0, 0);
    EXPECT_FALSE(FileEntryExtra(file).Has(kHashField));
    // Too long for its field: not stored, and the old one does not stay.
    file->SetHash(*t.ctx, good, 1, 1);
    file->SetHash(*t.ctx, Filled(256, 3), 1, 1);
    EXPECT_FALSE(FileEntryExtra(file).Has(kHashField));

    F* link = t.Add(dir, "l", FT_SYMLINK);
    ClearMarks(link);
    link->SetLink("../target");
    EXPECT_EQ(link->GetLink(), "../target");
    EXPECT_TRUE(link->IsModified());
    link->SetLink("");
    EXPECT_FALSE(FileEntryExtra(link).Has(4));
}

TEST_F(EntryNames, FileIdPrioritySignature) {
    const FileID none;
    // An invalid id creates no field where none exists, yet it is written over an existing one
    // further down. Has on this field therefore does not prove a valid id; ask IsValid.
    file->SetFileID(none);
    EXPECT_FALSE(FileEntryExtra(file).Has(kFileIdField));
    file->ClearFileID();
    EXPECT_FALSE(FileEntryExtra(file).Has(kFileIdField));
    file->SetFileID(FileID{3, 77});
    EXPECT_EQ(file->GetFileID(), (FileID{3, 77}));
    // An invalid id overwrites one that exists.
    file->SetFileID(none);
    EXPECT_TRUE(FileEntryExtra(file).Has(kFileIdField));
    EXPECT_FALSE(file->GetFileID().IsValid());

    EXPECT_EQ(file->GetCachedPriority(), -1);
    file->SetCachedPriority(42);
    EXPECT_EQ(file->GetCachedPriority(), 42);
    EXPECT_TRUE(FileEntryExtra(file).Has(kPriorityField));

    EXPECT_FALSE(file->SetSignature(Filled(63, 1)));
    EXPECT_TRUE(file->SetSignature(Filled(64, 1)));
    EXPECT_EQ(file->GetSignature(), Filled(64, 1));
    EXPECT_FALSE(file->HasEtag());
}

TEST_F(EntryNames, VersionDigestIsKeyedAndFeedsPathThenType) {
    auto key = FolderKey::Create("A" + Base32Encode(Filled(20, 2)), 1);
    auto otherKey = FolderKey::Create("A" + Base32Encode(Filled(20, 5)), 1);
    ASSERT_TRUE(key && otherKey);
    F* b = t.Add(dir, "b", FT_DIRECTORY);
    t.ctx->folderKey = key;

    std::unique_ptr<BaseHash> expected = Sha1Factory();
    expected->Update(key->secret->GetShareID());
    // The length is explicit because the bytes hold a NUL: 'a', 0, 'b', then the type byte 2.
    // Taken as a C string, the input would end after the first byte.
    expected->Update("a\0b\x02", 4);
    ByteVector digest = Filled(20, 0);
    expected->Final(digest.data(), digest.size());
    EXPECT_EQ(b->GetVersionDigest(*t.ctx), digest);

    t.ctx->folderKey = otherKey;
    EXPECT_NE(b->GetVersionDigest(*t.ctx), digest);
    // Without a folder key the digest is empty, not an unkeyed hash.
    t.ctx->folderKey = nullptr;
    EXPECT_TRUE(b->GetVersionDigest(*t.ctx).empty());
}

TEST_F(EntryNames, CopyLocalStateAndEqualsMetadata) {
    F* other = t.Add(dir, "y.txt", FT_FILE);
    PVInfo version;
    version.type = FT_FILE;
    version.size = 9;
    version.mtime = 50;
    other->SetPVInfo(version, *t.ctx);
    other->SetFileID(FileID{1, 2});
    other->SetNameOnDisk("Y.TXT");
    other->SetSelected(true);
    other->SetFlag(F::ignored, true);
    // The target gets values of its own first, so that the copy has to replace an id and drop a
    // field the source lacks.
    file->SetFileID(FileID{8, 8});
    file->SetRMTime(4);

    file->CopyLocalState(*other, *t.ctx);
    EXPECT_EQ(file->GetDiskSize(), 9u);
    EXPECT_EQ(file->GetPVInfo().mtime, 50u);
    EXPECT_EQ(file->GetFileID(), (FileID{1, 2}));
    EXPECT_EQ(file->GetNameOnDiskView(), "Y.TXT");
    // Both entries now carry Y.TXT in the same folder, and the lookup gives the one that took the
    // name last.
    EXPECT_EQ(dir->GetChildren().FindByNameOnDisk("Y.TXT"), file);
    EXPECT_FALSE(FileEntryExtra(file).Has(26));  // the source has none
    EXPECT_TRUE(file->IsSelected());
    EXPECT_TRUE(file->HasFlag(F::ignored));

    F* twin = t.Add(dir, "z.txt", FT_FILE);
    file->SetPermRaw(0644);
    twin->SetPermRaw(0644);
    file->SetMTimeRaw(1);
    twin->SetMTimeRaw(1);
    file->SetCTimeRaw(twin->GetCTimeRaw());
    file->SetTimeRaw(twin->GetTimeRaw());
    file->SetOwnerTimeRaw(twin->GetOwnerTime());
    file->SetSizeRaw(twin->GetSize());
    file->SetTotalPiecesRaw(twin->GetTotalPieces());
    file->SetStateRaw(twin->GetStateRaw());
    // The file still has a copied disk name and file id that its twin lacks, so neither counts as
    // metadata here.
    EXPECT_TRUE(file->EqualsMetadata(*twin));
    const uint8_t ids[4] = {1, 0, 0, 0};
    ASSERT_TRUE(FileEntryExtra(file).Set(5, ids, 4, 4));
    EXPECT_FALSE(file->EqualsMetadata(*twin));  // only the ACL ids differ
}

}  // namespace entry_names_test
