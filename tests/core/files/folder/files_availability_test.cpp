// What a remote agent holds, per entry: the record arithmetic both tables
// share, the dense table filled from whole streams, and the sparse estimate
// with its states, owner guess, covered paths and expiry on the core clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/TreeFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/AvailabilityInfo.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFolderKey.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace files_availability_test {

using F = SyncFileEntry;
using P = PartialFilesAvailability;
// A count of its own, distinct from 0. With 0 the peer lacks all pieces and mine are worth
// uploading; with kNotHeld there is nothing to exchange in either direction.
constexpr uint32_t kNotHeld = EntryAvailability::kNotHeld;
// A fixed starting time, so ages in the expiry tests come from AdvanceClock alone and not from the
// machine's clock.
constexpr int64_t kStart = 2'000'000'000;

// Piece 0 is the lowest bit of the first byte, so 0x0F names pieces 0 to 3.
ByteVector Bitmap(std::initializer_list<uint8_t> bytes) { return ByteVector(bytes.begin(), bytes.size()); }

// A keyed folder with a pieces store and a peer table; the remote agent
// and a third one are known to it. The core clock stands at kStart.
struct PeerAvailability : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(9, testsupport::CountingPeer(0x50));
    const PeerID remote = testsupport::CountingPeer(0x10);
    const PeerID third = testsupport::CountingPeer(0x30);
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    uint64_t nextInode = 1;
    int64_t savedNow = 0;

    // The key must be in place before the peer table is built from it. The clock is global, so its
    // value is saved here and put back in TearDown, or later tests would run at kStart.
    void SetUp() override {
        ASSERT_TRUE(key);
        t.ctx->folderKey = key;
        t.ctx->pieces = std::make_shared<PiecesStorage>();
        t.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
        RegisterTransferSettings(*rootSettings);
        settings = TransferSettings::CreateChild(*rootSettings);
        savedNow = CoreNow.load();
        CoreNow.store(kStart);
    }
    void TearDown() override { CoreNow.store(savedNow); }

    F* File(const std::string& name, uint32_t total, uint32_t have, const ByteVector& mine = {}) {
        return FileAt(&t.root(), name, total, have, mine);
    }
    // Gives the entry the next inode number, counting from 1, which is the number the tables are
    // indexed by. The piece counts are written raw and need not agree with the bitmap. The order
    // in which a test creates files thus decides their places in the tables.
    F* FileAt(F* parent, const std::string& name, uint32_t total, uint32_t have, const ByteVector& mine = {}) {
        F* e = t.Add(parent, name, FT_FILE);
        e->SetInode(nextInode++);
        e->SetSizeRaw(uint64_t{total} * 1024 + 1);
        e->SetTotalPiecesRaw(total);
        e->SetHavePiecesRaw(have);
        // With no bitmap passed, nothing is stored, so the folder knows how many pieces it has but
        // not which. Several rows below depend on that difference.
        if (!mine.empty()) t.ctx->pieces->SetPieces(*e, mine.data(), mine.size());
        return e;
    }
    uint32_t Fingerprint(const ByteVector& bitmap) const { return PiecesFingerprint(bitmap, key->hashProvider); }

    // Each call makes an empty sparse table for the same remote agent, so table rows that call it
    // do not see each other's records.
    std::unique_ptr<P> Partial() {
        auto fc = std::make_shared<testsupport::TreeFilesController>(t, settings);
        return std::make_unique<P>(fc, remote);
    }
    void AdvanceClock(int64_t seconds) { CoreNow.store(CoreNow.load() + seconds); }
};

// The arithmetic on one record: the same through the dense table and a
// detailed record of the sparse one.
TEST_F(PeerAvailability, RecordArithmeticCountsUsefulPieces) {
    // With both bitmaps known the answer is exact. Mine holds 2, 3, 4, 5 and theirs 0, 1, 2, 3, so
    // 0 and 1 are worth downloading and 4 and 5 worth uploading: 2 each way, although both counts
    // are 4.
    const ByteVector mine = Bitmap({0x3C, 0, 0, 0});    // pieces 2-5 of 10
    const ByteVector theirs = Bitmap({0x0F, 0, 0, 0});  // pieces 0-3
    enum HashKind { kNoHash, kTheirs, kMine };
    // Without both bitmaps the counts decide: 6 against my 4 gives 2 to download, 3 against 4
    // gives 1 to upload. Equal counts give 0 unless both fingerprints are known and differ; then
    // at least one piece differs on each side, so the answer is 1 and 1.
    const struct Row {
        const char* name;
        uint32_t myCount;
        bool myBitmap;
        uint32_t count;
        bool bitfield;
        HashKind hash;
        bool seedable;
        uint32_t download, downloadOnlySeedable, upload;
    } rows[] = {
        {"peer complete", 4, true, 10, false, kNoHash, true, 6, 6, 0},
        {"peer ahead, no bitmaps", 4, false, 6, false, kNoHash, true, 2, 2, 0},
        {"peer behind, no bitmaps", 4, false, 3, false, kNoHash, true, 0, 0, 1},
        {"both bitmaps", 4, true, 4, true, kNoHash, true, 2, 2, 2},
        {"equal counts, hashes differ", 4, true, 4, false, kTheirs, true, 1, 1, 1},
        {"equal counts, peer hash unknown", 4, true, 4, false, kNoHash, true, 0, 0, 0},
        {"equal counts, my bitmap unknown", 4, false, 4, false, kTheirs, true, 0, 0, 0},
        {"equal counts, same pieces", 4, true, 4, false, kMine, true, 0, 0, 0},
        {"not held", 4, true, kNotHeld, false, kNoHash, true, 0, 0, 0},
        {"not seedable", 4, false, 10, false, kNoHash, false, 6, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        F* e = File(r.name, 10, r.myCount, r.myBitmap ? mine : ByteVector());
        // A fingerprint of 0 means unknown, so it is not taken as a difference from mine.
        const uint32_t hash = r.hash == kTheirs ? Fingerprint(theirs) : r.hash == kMine ? Fingerprint(mine) : 0;
        const std::span<const uint8_t> bitfield =
            r.bitfield ? std::span<const uint8_t>(theirs) : std::span<const uint8_t>();

        FullFilesAvailability full(t.ctx);
        std::unique_ptr<P> partial = Partial();
        // A partial count first, so that the sparse table keeps a record.
        partial->SetAvailability(*e, 1, {}, 0);
        FilesAvailability* const tables[] = {&full, partial.get()};
        for (FilesAvailability* table : tables) {
            table->SetAvailability(*e, r.count, bitfield, hash);
            table->SetSeedable(*e, r.seedable);
            // The first flag limits the answer to seedable entries: the last row gives 6 without
            // it and 0 with it. The second flag switches off the owner guess, which leaves just
            // the record to be measured.
            EXPECT_EQ(table->GetPiecesToDownload(*e, false, true), r.download);
            EXPECT_EQ(table->GetPiecesToDownload(*e, true, true), r.downloadOnlySeedable);
            EXPECT_EQ(table->GetPiecesToUpload(*e), r.upload);
        }
        // This holds even for the complete peer. Reported on an untouched entry, 10 of 10 would be
        // kept as kComplete with no record; the earlier count of 1 has already created one.
        EXPECT_EQ(partial->GetState(*e), P::kDetailed);
    }
}

TEST_F(PeerAvailability, BitfieldsAreKeptInWholeWordsForPartialCountsOnly) {
    F* e = File("f", 33, 0);
    // Longer than any row needs. 33 pieces take 33 bits, so two 32-bit words or 8 bytes are kept:
    // 16 given bytes are cut to 8, and 2 given bytes are filled up to 8.
    const ByteVector sixteen(16, uint8_t{0xFF});
    const struct {
        const char* name;
        uint32_t count;
        ByteVector given;
        size_t kept;  // 0: none
    } rows[] = {
        {"33 pieces take two words", 10, sixteen, 8},
        {"a short bitfield is padded", 10, Bitmap({0xFF, 0x01}), 8},
        {"complete keeps none", 33, sixteen, 0},
        {"no piece keeps none", 0, sixteen, 0},
        {"none given", 10, {}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EntryAvailability record;
        // The count and the fingerprint are stored as given, whatever happens to the bitfield. The
        // count is not worked out from the bits: here it is 10 even where the bitfield has every
        // bit set.
        record.Set(*e, r.count, r.given, 7);
        EXPECT_EQ(record.count, r.count);
        EXPECT_EQ(record.piecesHash, 7u);
        // Fatal on purpose, because the lines below dereference the bitfield whenever the record
        // has one.
        ASSERT_EQ(record.bitfield != nullptr, r.kept != 0);
        if (!record.bitfield) continue;
        EXPECT_EQ(record.bitfield->size(), r.kept);
        // Bytes past what was given are absent pieces.
        for (size_t i = r.given.size(); i < r.kept; ++i) EXPECT_EQ((*record.bitfield)[i], 0) << i;
    }
    // A short bitfield counts only the pieces it names.
    FullFilesAvailability full(t.ctx);
    F* half = File("half", 33, 1, Bitmap({0x01, 0, 0, 0, 0, 0, 0, 0}));
    full.SetAvailability(*half, 9, Bitmap({0xFF, 0x01}), 0);
    EXPECT_EQ(full.GetPiecesToDownload(*half, false, false), 8u);
}

TEST_F(PeerAvailability, DenseTableGrowsPastTheWrittenEntry) {
    FullFilesAvailability full(t.ctx);
    F* unknown = File("unknown", 10, 4);  // number 1
    // The three pads take numbers 2 to 4, leaving a gap of unwritten entries below the fifth.
    for (int i = 0; i < 3; ++i) File("pad" + std::to_string(i), 1, 0);
    F* fifth = File("fifth", 10, 0);  // number 5
    ASSERT_EQ(fifth->GetInode(), 5u);

    // An entry past the end of the table has no record. It is read as a peer with no pieces:
    // nothing to download, all 4 of mine to upload, and neither seedable nor complete. Asking must
    // not need a record to exist.
    EXPECT_EQ(full.GetPiecesToDownload(*unknown, false, false), 0u);
    EXPECT_EQ(full.GetPiecesToUpload(*unknown), 4u);
    EXPECT_FALSE(full.IsSeedable(*unknown));
    EXPECT_FALSE(full.IsComplete(*unknown, false));
    EXPECT_TRUE(full.CannotSupply(*unknown));
    EXPECT_EQ(full.GetHeldPieces(*unknown), std::nullopt);

    full.SetAvailability(*fifth, 10, {}, 0);
    // Writing entry 5 leaves 133 records, 128 more than its number, so writes to the entries just
    // after it do not each grow the table.
    EXPECT_EQ(full.GetRecordCount(), 133u);
    EXPECT_TRUE(full.IsComplete(*fifth, true));
    EXPECT_FALSE(full.CannotSupply(*fifth));
    EXPECT_EQ(full.GetPiecesToDownload(*fifth, true, true), 10u);
    EXPECT_EQ(full.GetHeldPieces(*fifth), 10u);
    full.SetSeedable(*fifth, false);
    // Supplying takes both completeness and seedability. The record still counts 10 of 10, yet the
    // cleared flag alone is enough to refuse it.
    EXPECT_TRUE(full.CannotSupply(*fifth));

    // Inside the table now, never written: a record with no pieces.
    EXPECT_TRUE(full.IsSeedable(*unknown));
    // A zero count gives the same upload of 4 as no record did. What changed by growing the table
    // is the seedable flag, which starts as true in a new record.
    EXPECT_EQ(full.GetPiecesToUpload(*unknown), 4u);

    // In the dense table the mark takes effect without force; the sparse table ignores such a call
    // for an entry that has no detailed record.
    full.SetNotHeld(*fifth, false);
    EXPECT_FALSE(full.IsComplete(*fifth, false));
    EXPECT_EQ(full.GetPiecesToDownload(*fifth, false, false), 0u);
    EXPECT_EQ(full.GetPiecesToUpload(*fifth), 0u);
    EXPECT_EQ(full.GetHeldPieces(*fifth), std::nullopt);
    // Clearing resets the one record and keeps the table's size. The upload of 0 says nothing
    // about the peer here, since the file was created with no pieces of mine.
    full.Clear(*fifth);
    EXPECT_EQ(full.GetPiecesToUpload(*fifth), 0u);  // my count: none held here
    EXPECT_EQ(full.GetRecordCount(), 133u);
}

// What the upload policy and the entry listing ask, in every state of the
// sparse table, with and without the owner guess.
TEST_F(PeerAvailability, SparseStatesAnswerCompletenessAndSupply) {
    enum Setup { kNothing, kFull, kNone, kPartial, kFullAfterPartial, kFullNotSeedable };
    // The guess applies to an unknown entry whose owner is the remote agent: it is taken to hold
    // everything, so 10 less my 3 gives 7 to download, and 0 once the guess is off. A stored state
    // overrides it, as in the row for none, where the peer is the owner but counts as holding
    // nothing.
    const struct Row {
        const char* name;
        Setup setup;
        const PeerID* owner;
        P::State state;
        bool complete, completeNoGuess, cannotSupply;
        uint32_t download, downloadNoGuess;
        std::optional<uint32_t> held;
    } rows[] = {
        {"unknown, owned by the peer", kNothing, &remote, P::kUnknown, true, false, false, 7, 0, 10},
        {"unknown, owned by another", kNothing, &third, P::kUnknown, false, false, false, 0, 0, std::nullopt},
        {"complete", kFull, &third, P::kComplete, true, true, false, 7, 7, 10},
        {"none", kNone, &remote, P::kNone, false, false, true, 0, 0, std::nullopt},
        {"partial", kPartial, &remote, P::kDetailed, false, false, true, 2, 2, 5},
        // A full count on a detailed record stays detailed, and complete.
        {"full after partial", kFullAfterPartial, &third, P::kDetailed, true, true, false, 7, 7, 10},
        {"complete, then not seedable", kFullNotSeedable, &third, P::kDetailed, true, true, true, 7, 7, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<P> partial = Partial();
        F* e = File(r.name, 10, 3);
        // The owner is stored through the context's peer table, which SetUp has to have created.
        e->SetOwner(*r.owner, *t.ctx);
        switch (r.setup) {
            case kNothing: break;
            case kFull: partial->SetAvailability(*e, 10, {}, 0); break;
            case kNone: partial->SetAvailability(*e, 0, {}, 0); break;
            case kPartial: partial->SetAvailability(*e, 5, {}, 0); break;
            case kFullAfterPartial:
                // The smaller count must come first. It creates the detailed record, and the full
                // count then updates that record instead of turning the state into kComplete.
                partial->SetAvailability(*e, 5, {}, 0);
                partial->SetAvailability(*e, 10, {}, 0);
                break;
            case kFullNotSeedable:
                partial->SetAvailability(*e, 10, {}, 0);
                // kComplete has no room for a cleared seedable flag, so the entry moves to a
                // detailed record that keeps the count of 10. It remains complete but can no
                // longer supply.
                partial->SetSeedable(*e, false);
                break;
        }
        EXPECT_EQ(partial->GetState(*e), r.state);
        EXPECT_EQ(partial->IsComplete(*e, false), r.complete);
        EXPECT_EQ(partial->IsComplete(*e, true), r.completeNoGuess);
        // Not the opposite of IsComplete: an unknown entry owned by another agent is not complete,
        // yet it is not ruled out as a source either.
        EXPECT_EQ(partial->CannotSupply(*e), r.cannotSupply);
        EXPECT_EQ(partial->GetPiecesToDownload(*e, false, false), r.download);
        EXPECT_EQ(partial->GetPiecesToDownload(*e, false, true), r.downloadNoGuess);
        EXPECT_EQ(partial->GetHeldPieces(*e), r.held);
    }
}

TEST_F(PeerAvailability, SparseSeedableNotHeldAndClear) {
    std::unique_ptr<P> partial = Partial();
    F* e = File("e", 10, 3);

    // Seedable is already the answer for an unknown entry, so there is nothing to store and the
    // state array stays empty.
    partial->SetSeedable(*e, true);
    EXPECT_EQ(partial->GetState(*e), P::kUnknown);
    EXPECT_EQ(partial->GetStateArraySize(), 0u);
    // The opposite value has to be remembered, so this call creates a record. Its count is zero,
    // not kNotHeld, which is why all 3 of my pieces are still offered for upload.
    partial->SetSeedable(*e, false);
    EXPECT_EQ(partial->GetState(*e), P::kDetailed);
    EXPECT_FALSE(partial->IsSeedable(*e));
    EXPECT_EQ(partial->GetHeldPieces(*e), std::nullopt);  // a new record holds nothing
    EXPECT_EQ(partial->GetPiecesToUpload(*e), 3u);

    // Drops the record along with its seedable flag, so the entry answers with the defaults again.
    partial->Clear(*e);
    EXPECT_EQ(partial->GetState(*e), P::kUnknown);
    EXPECT_TRUE(partial->IsSeedable(*e));

    // Without force only a detailed entry is marked not held.
    partial->SetAvailability(*e, 10, {}, 0);
    partial->SetNotHeld(*e, false);
    EXPECT_EQ(partial->GetState(*e), P::kComplete);
    partial->SetNotHeld(*e, true);
    EXPECT_EQ(partial->GetState(*e), P::kDetailed);
    EXPECT_FALSE(partial->IsComplete(*e, false));
    EXPECT_EQ(partial->GetPiecesToDownload(*e, false, false), 0u);
    EXPECT_EQ(partial->GetPiecesToUpload(*e), 0u);
    EXPECT_EQ(partial->GetHeldPieces(*e), std::nullopt);
    // The entry is detailed by now, so the new count of 4 goes into its record and the unforced
    // call below is enough to mark it not held.
    partial->SetAvailability(*e, 4, {}, 0);
    partial->SetNotHeld(*e, false);
    EXPECT_EQ(partial->GetHeldPieces(*e), std::nullopt);
}

TEST_F(PeerAvailability, StateArrayGrowsByWholeBlocks) {
    std::unique_ptr<P> partial = Partial();
    F* e = File("e", 10, 0);
    // The number is set by hand to reach far into an empty array. The array ends up shorter than
    // the entry number because several states share one byte.
    e->SetInode(4095);
    partial->SetAvailability(*e, 10, {}, 0);
    EXPECT_EQ(partial->GetStateArraySize(), 2047u);
    EXPECT_EQ(partial->GetState(*e), P::kComplete);
    // Neighbours in the same byte keep their states.
    F* n = File("n", 10, 0);
    // The entry just below needs no growth, but its state is packed beside the first one, so a
    // write must change its own bits and leave the others.
    n->SetInode(4094);
    partial->SetAvailability(*n, 0, {}, 0);
    EXPECT_EQ(partial->GetState(*n), P::kNone);
    EXPECT_EQ(partial->GetState(*e), P::kComplete);
    F* beyond = File("beyond", 10, 0);
    // Far past the end of the array. Reading must answer kUnknown, and clearing must not enlarge
    // the array just to store the state it already has.
    beyond->SetInode(1'000'000);
    EXPECT_EQ(partial->GetState(*beyond), P::kUnknown);
    partial->Clear(*beyond);
    EXPECT_EQ(partial->GetStateArraySize(), 2047u);
}

TEST_F(PeerAvailability, ExpiryFollowsTheCoreClock) {
    std::unique_ptr<P> partial = Partial();
    F* folder = t.Add(&t.root(), "d", FT_DIRECTORY);
    F* inside = FileAt(folder, "x", 10, 0);
    F* detailed = File("detailed", 10, 0);
    F* none = File("none", 10, 0);
    // Sets up three kinds of knowledge that expire differently: a detailed record, a bare state
    // and a covered path.
    partial->SetAvailability(*detailed, 4, {}, 0);
    partial->SetAvailability(*none, 0, {}, 0);
    const std::string_view d[] = {"d"};
    partial->MarkCovered(d);
    // The file has no information of its own; the answer comes from its folder's cover.
    EXPECT_TRUE(partial->HasInfoOrCovered(*inside));
    EXPECT_FALSE(partial->IsCoveredTreeEmpty());

    EXPECT_TRUE(partial->ExpireAvailability());  // "none" goes at once
    EXPECT_EQ(partial->GetState(*none), P::kUnknown);
    // The result tells whether anything was removed. With "none" gone and the clock unmoved, a
    // second pass finds nothing, and the cover and the detailed record both stay.
    EXPECT_FALSE(partial->ExpireAvailability());
    EXPECT_FALSE(partial->ExpireDetailed());
    EXPECT_TRUE(partial->HasInfoOrCovered(*inside));

    // 31 seconds is past the lifetime of a detailed record and of a cover under the default
    // settings. Each kind still needs its own call to remove it.
    AdvanceClock(31);
    EXPECT_TRUE(partial->ExpireDetailed());
    EXPECT_EQ(partial->GetState(*detailed), P::kUnknown);
    EXPECT_EQ(partial->GetHeldPieces(*detailed), std::nullopt);
    EXPECT_TRUE(partial->ExpireAvailability());
    EXPECT_TRUE(partial->IsCoveredTreeEmpty());
    EXPECT_FALSE(partial->HasInfoOrCovered(*inside));

    // A detailed record refreshed meanwhile lives on.
    partial->SetAvailability(*detailed, 4, {}, 0);
    AdvanceClock(20);
    partial->SetAvailability(*detailed, 5, {}, 0);
    AdvanceClock(20);
    // The record was first written 40 seconds ago, longer than the 31 that expired it above, but
    // its age counts from the second write and is 20.
    EXPECT_FALSE(partial->ExpireDetailed());
    EXPECT_EQ(partial->GetHeldPieces(*detailed), 5u);
}

TEST_F(PeerAvailability, CoveredPathsAndTheirTimeout) {
    // Replaces the default timeout for covers. Every advance of the clock below is chosen around
    // these 60 seconds.
    ASSERT_TRUE(settings->Set<int>(tsid::partial_availability_timeout, 60));
    std::unique_ptr<P> partial = Partial();
    const std::string_view ab[] = {"a", "b"};
    const std::string_view abc[] = {"a", "b", "c"};
    const std::string_view a[] = {"a"};
    const std::string_view ax[] = {"a", "x"};
    // A cover holds for the path itself and whatever lies below it. The parent "a" and the sibling
    // "a/x" stay uncovered, though "a" is part of the marked path.
    partial->MarkCovered(ab);
    EXPECT_TRUE(partial->IsCovered(abc));
    EXPECT_TRUE(partial->IsCovered(ab));
    EXPECT_FALSE(partial->IsCovered(a));
    EXPECT_FALSE(partial->IsCovered(ax));

    // A path below a covered one refreshes the cover instead of adding.
    AdvanceClock(40);
    partial->MarkCovered(abc);
    // The cover was marked 80 seconds ago and would be gone without the refresh at 40, which
    // leaves its age at 40. The 21 seconds that follow make it 61, just over the timeout.
    AdvanceClock(40);
    EXPECT_FALSE(partial->ExpireAvailability());  // 40 s old, timeout 60
    EXPECT_TRUE(partial->IsCovered(abc));
    AdvanceClock(21);
    EXPECT_TRUE(partial->ExpireAvailability());
    EXPECT_FALSE(partial->IsCovered(abc));
    // One expiry empties the tree, so marking "a/b/c" left no separate cover behind.
    EXPECT_TRUE(partial->IsCoveredTreeEmpty());

    // Siblings expire one by one.
    partial->MarkCovered(ab);
    AdvanceClock(50);
    partial->MarkCovered(ax);
    // "a/b" is now 61 seconds old and "a/x" 11. The first goes and the second stays, so removing a
    // path must not take along the parent it shares with a living one.
    AdvanceClock(11);
    EXPECT_TRUE(partial->ExpireAvailability());
    EXPECT_FALSE(partial->IsCovered(ab));
    EXPECT_TRUE(partial->IsCovered(ax));
}

}  // namespace files_availability_test
