// A folder's size counters, kept entry by entry, must agree with a count of
// the tree and never wrap below zero.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/files/folder/TransferSize.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace {

using Counter = TransferSize::SizeAndFiles;

struct SizesTree : tree_fixture::Tree {
    // Size 0 selects the empty-file type. Such a file has no pieces that could show it is present,
    // so the exists flag is set for it. Pieces are given as total and have, and their ratio
    // decides how much of the size counts as being on disk.
    SyncFileEntry* File(const std::string& name, uint64_t size, uint32_t total, uint32_t have, bool selected = true) {
        SyncFileEntry* e = Add(&root(), name, size == 0 ? FT_EMPTY_FILE : FT_FILE);
        e->SetSizeRaw(size);
        e->SetTotalPiecesRaw(total);
        e->SetHavePiecesRaw(have);
        e->SetFlag(SyncFileEntry::selected, selected);
        if (size == 0) e->SetFlag(SyncFileEntry::exists, true);
        return e;
    }
};

// The total and managed figures differ, so a mix-up of the two pairs would be noticed.
class FakeTrash : public TrashSizesView {
public:
    bool present = true;
    uint64_t GetTotalSize() const override { return 900; }
    uint32_t GetTotalFiles() const override { return 9; }
    uint64_t GetManagedSize() const override { return 400; }
    uint32_t GetManagedFiles() const override { return 4; }
    bool IsPresent() const override { return present; }
};

// The five counters share one type, so the compiler does not notice swapped arguments: the order
// is tree, total, selected, current, payload.
void ExpectCounters(const TransferSize& s, Counter tree, Counter total, Counter sel, Counter cur, Counter payload) {
    EXPECT_EQ(s.GetTreeSize(), tree) << s.ToString();
    EXPECT_EQ(s.GetTotalFolderSize(), total) << s.ToString();
    EXPECT_EQ(s.GetSelectedSizeOnPeer(), sel) << s.ToString();
    EXPECT_EQ(s.GetCurrentSizeOnDisk(), cur) << s.ToString();
    EXPECT_EQ(s.GetPayloadSizeOnDisk(), payload) << s.ToString();
}

}  // namespace

TEST(TransferSize, StoredFormRoundTripsInItsFixedKeyOrder) {
    BencodedDict stored;
    // The file count has 32 bits, so a stored 2^32 + 1 is read back as 1.
    stored.InsertInt64("treeSize_files", (int64_t{1} << 32) + 1);
    stored.InsertInt64("treeSize_size", 77);
    // Stored without its files key; the missing half is read as 0, and a counter with neither key
    // is empty.
    stored.InsertInt64("trashManagedSize_size", 5);
    auto sizes = TransferSize::Create(stored);
    EXPECT_EQ(sizes->GetTreeSize(), (Counter{77, 1}));
    EXPECT_EQ(sizes->GetTrashManagedSize(), (Counter{5, 0}));
    EXPECT_EQ(sizes->GetTotalFolderSize(), Counter{});

    BencodeWriter writer;
    writer.WriteRaw("d");
    EXPECT_TRUE(sizes->Save(writer));
    writer.WriteRaw("e");
    const ByteVector& bytes = writer.Bytes();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A prefix test: it fixes the order of the first keys, the size before the files of each
    // counter, and leaves the rest of the text open.
    EXPECT_EQ(text.rfind("d13:treeSize_sizei77e14:treeSize_filesi1e20:totalFolderSize_size", 0), 0u) << text;
    auto again = TransferSize::Create(BencodedDict(bytes));
    EXPECT_EQ(again->GetTreeSize(), sizes->GetTreeSize());
    EXPECT_EQ(again->GetTrashManagedSize(), sizes->GetTrashManagedSize());

    // A type this build does not know still gives the base counters.
    BencodedDict other;
    other.InsertString("type", "FilePolicy", 10);
    EXPECT_NE(TransferSize::Create(other), nullptr);
}

TEST(TransferSize, AddEntryCountsByKindStateAndPieces) {
    SizesTree t;
    // The last four columns are the expected counters. The tree counter has no column, because it
    // is the entry's size and one file in every row, even for folders, ignored and deleted
    // entries.
    struct Case {
        const char* name;
        FileType type;
        uint64_t size;
        uint32_t total, have;
        bool selected, ignored, created, sameSelection;
        // What AddEntry must return: true in just those rows where the entry also counts in the
        // total.
        bool answer;
        // For half downloaded, 2 of 4 pieces of 1000 bytes give 500 on disk and no file, since a
        // file is counted there only when complete. The payload counts complete files alone.
        Counter total_, sel, cur, payload;
    } cases[] = {
        {"folder", FT_DIRECTORY, 0, 0, 0, true, false, true, false, false, {}, {}, {}, {}},
        {"half downloaded", FT_FILE, 1000, 4, 2, true, false, true, false, true, {1000, 1}, {1000, 1}, {500, 0}, {}},
        {"complete", FT_FILE, 1000, 3, 3, true, false, true, false, true, {1000, 1}, {1000, 1}, {1000, 1}, {1000, 1}},
        {"same selection", FT_FILE, 1000, 3, 3, true, false, true, true, true, {1000, 1}, {}, {}, {}},
        {"not selected", FT_FILE, 1000, 3, 3, false, false, true, false, true, {1000, 1}, {}, {}, {}},
        {"ignored", FT_FILE, 1000, 3, 3, true, true, true, false, false, {}, {}, {}, {}},
        {"deleted", FT_FILE, 1000, 3, 3, true, false, false, false, false, {}, {}, {}, {}},
        {"empty file", FT_EMPTY_FILE, 0, 0, 0, true, false, true, false, true, {0, 1}, {0, 1}, {0, 1}, {0, 1}},
        {"stream", FT_STREAM, 1000, 3, 3, true, false, true, false, false, {}, {}, {}, {}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFileEntry* e = t.Add(&t.root(), "e" + std::to_string(i++), c.type);
        e->SetSizeRaw(c.size);
        e->SetTotalPiecesRaw(c.total);
        e->SetHavePiecesRaw(c.have);
        e->SetFlag(SyncFileEntry::selected, c.selected);
        e->SetFlag(SyncFileEntry::ignored, c.ignored);
        // Set for every row, so that rows differ only through the columns, and not because the
        // file seems to be missing.
        e->SetFlag(SyncFileEntry::exists, true);
        if (!c.created) e->SetStateRaw(SyncFileEntry::kDeleted);
        TransferSize sizes;
        // The removal below must pass the same sameSelection. Otherwise it would take 1000 bytes
        // from a selected counter to which nothing was added.
        EXPECT_EQ(sizes.AddEntry(e, c.sameSelection, false), c.answer);
        ExpectCounters(sizes, {c.size, 1}, c.total_, c.sel, c.cur, c.payload);
        // Removal takes back exactly that: nothing wraps.
        sizes.RemoveEntry(e, e, c.sameSelection, true);
        ExpectCounters(sizes, {}, {}, {}, {}, {});
    }
}

TEST(TransferSize, HavePiecesChanges) {
    SizesTree t;
    SyncFileEntry* f = t.File("f", 1000, 4, 2);
    // Counts in the tree and the total but not as selected, hence 2000 and 1000 in the checks
    // below.
    SyncFileEntry* unselected = t.File("u", 1000, 4, 0, false);
    TransferSize sizes;
    sizes.AddEntry(f, false, false);
    sizes.AddEntry(unselected, false, false);

    // Neither an all-ones previous count nor one equal to the present count may move a counter;
    // both calls return false.
    EXPECT_FALSE(sizes.OnHavePiecesChanged(f, ~uint64_t{0}));
    EXPECT_FALSE(sizes.OnHavePiecesChanged(f, 2));  // unchanged
    ExpectCounters(sizes, {2000, 2}, {2000, 2}, {1000, 1}, {500, 0}, {});

    // The entry is changed first and the notice then brings the old count, because the counters
    // are corrected by the difference: going from 2 to 4 pieces adds 500 bytes and completes one
    // file.
    f->SetHavePiecesRaw(4);  // the last pieces arrive
    EXPECT_TRUE(sizes.OnHavePiecesChanged(f, 2));
    ExpectCounters(sizes, {2000, 2}, {2000, 2}, {1000, 1}, {1000, 1}, {1000, 1});
    // From 4 pieces to 1, the current size drops to 1000 * 1 / 4 = 250. The file is no longer
    // complete, so it leaves the file count and the payload entirely.
    f->SetHavePiecesRaw(1);  // lost again
    EXPECT_TRUE(sizes.OnHavePiecesChanged(f, 4));
    ExpectCounters(sizes, {2000, 2}, {2000, 2}, {1000, 1}, {250, 0}, {});
    // A partial file that loses its pieces was never a counted file.
    f->SetHavePiecesRaw(0);
    EXPECT_TRUE(sizes.OnHavePiecesChanged(f, 1));
    // The remaining 250 bytes go, but the file count is already 0 and must not be lowered again.
    ExpectCounters(sizes, {2000, 2}, {2000, 2}, {1000, 1}, {}, {});
    // Pieces of a file that is not selected count nowhere.
    unselected->SetHavePiecesRaw(4);
    sizes.OnHavePiecesChanged(unselected, 0);
    ExpectCounters(sizes, {2000, 2}, {2000, 2}, {1000, 1}, {}, {});
}

TEST(TransferSize, SelectionIgnoreAndDownloadNotices) {
    SizesTree t;
    SyncFileEntry* f = t.File("f", 300, 1, 0, false);
    TransferSize sizes;
    sizes.AddEntry(f, false, false);
    // Nothing was counted as selected for this file. Subtracting its 300 bytes from 0 would wrap,
    // so the notice has to leave the counter at zero.
    EXPECT_TRUE(sizes.OnSelectionChanged(f));  // deselected while not counted
    EXPECT_EQ(sizes.GetSelectedSizeOnPeer(), Counter{});
    f->SetFlag(SyncFileEntry::selected, true);
    EXPECT_TRUE(sizes.OnSelectionChanged(f));
    EXPECT_EQ(sizes.GetSelectedSizeOnPeer(), (Counter{300, 1}));
    EXPECT_FALSE(sizes.OnSelectionChanged(nullptr));
    // A copy has the same fields but is not part of the tree, and a notice about such an entry is
    // refused just like null.
    SyncFileEntry standalone(*f);
    EXPECT_FALSE(sizes.OnSelectionChanged(&standalone));

    f->SetFlag(SyncFileEntry::ignored, true);
    // The flag is changed before the notice, and the notice reads the new value to decide whether
    // to subtract or to add.
    EXPECT_TRUE(sizes.OnIgnoredChanged(f));
    EXPECT_EQ(sizes.GetTotalFolderSize(), Counter{});
    f->SetFlag(SyncFileEntry::ignored, false);
    EXPECT_TRUE(sizes.OnIgnoredChanged(f));
    EXPECT_EQ(sizes.GetTotalFolderSize(), (Counter{300, 1}));

    EXPECT_TRUE(sizes.OnFileDownloaded(f));
    // A deleted entry counts in no total, so later notices about it return false.
    f->SetStateRaw(SyncFileEntry::kDeleted);
    EXPECT_FALSE(sizes.OnFileDownloaded(f));
    EXPECT_FALSE(sizes.OnIgnoredChanged(f));
}

TEST(TransferSize, TrashCountersRecountAndReports) {
    SizesTree t;
    SyncFileEntry* f = t.File("f", 1000, 4, 4);
    TransferSize sizes;
    sizes.AddEntry(f, false, false);
    // The file enters the managed trash counter as well, as the check after the first scan shows.
    EXPECT_TRUE(sizes.AddTrashFile(f));
    EXPECT_EQ(sizes.GetTrashTotalSize(), (Counter{1000, 1}));

    FakeTrash trash;
    // When the trash is not present, its figures are not taken over and the counters keep their
    // old values.
    trash.present = false;
    EXPECT_TRUE(sizes.OnPeriodicScanFinished(nullptr, &trash));
    EXPECT_EQ(sizes.GetTrashManagedSize(), (Counter{1000, 1}));
    trash.present = true;
    // The figures of the trash replace the counters and are not added to them: 900 and not 1900.
    EXPECT_TRUE(sizes.OnPeriodicScanFinished(nullptr, &trash));
    EXPECT_EQ(sizes.GetTrashTotalSize(), (Counter{900, 9}));
    EXPECT_EQ(sizes.GetTrashManagedSize(), (Counter{400, 4}));
    // A scan without a trash succeeds too and leaves the trash counters as they are; the clone
    // below still finds 900 and 9.
    EXPECT_TRUE(sizes.OnPeriodicScanFinished(nullptr, nullptr));

    // The clone starts a new count of the tree from zero but keeps the trash counters, which a
    // walk over the tree could not supply.
    auto recount = sizes.CloneForRecount();
    ExpectCounters(*recount, {}, {}, {}, {}, {});
    EXPECT_EQ(recount->GetTrashTotalSize(), (Counter{900, 9}));
    EXPECT_EQ(recount->GetTrashManagedSize(), (Counter{400, 4}));
    EXPECT_TRUE(sizes.DiffersInSizeOnDisk(recount.get()));
    EXPECT_TRUE(sizes.DiffersInFilesOnDisk(recount.get()));
    // With nothing to compare against, no difference is reported.
    EXPECT_FALSE(sizes.DiffersInSizeOnDisk(nullptr));
    recount->AddEntry(f, false, false);
    EXPECT_FALSE(sizes.DiffersInSizeOnDisk(recount.get()));
    EXPECT_FALSE(sizes.DiffersInFilesOnDisk(recount.get()));

    EXPECT_EQ(sizes.ToString(), "[total: {1000, 1}, sel: {1000, 1}, cur: {1000, 1}, tree: {1000, 1}]");
    BencodedDict stats;
    sizes.FillStats(stats);
    const BencodedDict* s = static_cast<const BencodedDict*>(stats.Get("size"));
    ASSERT_NE(s, nullptr);
    // The default of -1 tells a missing key from a real zero.
    EXPECT_EQ(s->GetInt64("total_files_count", -1), 1);
    EXPECT_EQ(s->GetInt64("selected_bytes", -1), 1000);
    EXPECT_EQ(s->GetInt64("synced_bytes", -1), 1000);
    EXPECT_EQ(s->GetInt64("synced_files_count", -1), 1);
}

// Random adds, removals, changes of selection, state and ignore, and piece
// arrivals, as the files controller reports them, against a recount.
TEST(TransferSize, RandomRunEqualsRecount) {
    SizesTree t;
    // The fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 random(20261215);
    std::vector<SyncFileEntry*> entries;
    for (int i = 0; i < 48; ++i) {
        // Every sixth file is empty. The other sizes all differ, for example 137 for i = 1 and 174
        // for i = 2, so that counting the wrong entry changes the sum.
        const uint64_t size = i % 6 == 0 ? 0 : 100 + 37 * i;
        const uint32_t total = size == 0 ? 0 : 1 + i % 7;
        entries.push_back(t.File("f" + std::to_string(i), size, total, i % 3 == 0 ? total : 0, i % 2 == 0));
        // Turned into folders after creation, mostly with size and pieces left in place: i = 11
        // keeps 507 bytes, which must not reach the total.
        if (i % 11 == 0) entries.back()->SetTypeRaw(FT_DIRECTORY);
    }
    // Remembers which entries the counters know of. Entries outside are changed too, but without a
    // notice, and are counted as they are once added.
    std::vector<bool> added(entries.size(), false);
    TransferSize sizes;
    for (int step = 0; step < 6000; ++step) {
        const size_t i = random() % entries.size();
        SyncFileEntry* e = entries[i];
        // Copied before the change, because UpdateEntry needs the old state to take back what the
        // entry had contributed.
        const SyncFileEntry before(*e);
        switch (random() % 6) {
            case 0:
                // Adding an entry twice, or removing one that was never added, would break the
                // balance, so both calls depend on the added flag.
                if (!added[i]) sizes.AddEntry(e, false, false);
                added[i] = true;
                // This continue goes on with the next step of the loop and so skips the
                // UpdateEntry after the switch; the cases that end in break reach it.
                continue;
            case 1:
                if (added[i]) sizes.RemoveEntry(e, e, false, true);
                added[i] = false;
                continue;
            case 2:
                e->SetFlag(SyncFileEntry::selected, !e->IsSelected());
                break;
            case 3:
                e->SetFlag(SyncFileEntry::ignored, !e->HasFlag(SyncFileEntry::ignored));
                break;
            case 4:
                e->SetStateRaw(e->IsCreated(false) ? SyncFileEntry::kDeleted : SyncFileEntry::kCreated);
                break;
            case 5: {
                const uint64_t previous = e->GetHavePieces();
                // Yields any count from 0 to the total, both included. Entries without pieces stay
                // at 0.
                e->SetHavePiecesRaw(e->GetTotalPieces() == 0 ? 0 : random() % (e->GetTotalPieces() + 1));
                // Piece changes have their own notice. Also calling UpdateEntry for them would
                // apply the same difference twice.
                if (added[i]) sizes.OnHavePiecesChanged(e, previous);
                continue;
            }
        }
        if (added[i]) sizes.UpdateEntry(&before, e, false);
    }
    // Counted from the final state of the entries alone, so any error gathered on the way shows as
    // a difference.
    TransferSize recount;
    for (size_t i = 0; i < entries.size(); ++i)
        if (added[i]) recount.AddEntry(entries[i], false, false);
    ExpectCounters(sizes, recount.GetTreeSize(), recount.GetTotalFolderSize(), recount.GetSelectedSizeOnPeer(),
                   recount.GetCurrentSizeOnDisk(), recount.GetPayloadSizeOnDisk());
    // Everything removed: all back to zero, nothing wrapped on the way.
    for (size_t i = 0; i < entries.size(); ++i)
        if (added[i]) sizes.RemoveEntry(entries[i], entries[i], false, true);
    // The removals subtract the present state of each entry. They reach zero only if each earlier
    // change was brought into the counters exactly.
    ExpectCounters(sizes, {}, {}, {}, {}, {});
}
