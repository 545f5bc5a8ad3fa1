// Availability record streams: the bytes each format writes for an entry,
// how received bytes read back (malformed ones included), whole trees in
// their walk order, the digest, and the tree's cache of full streams.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/AvailabilityInfo.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFolderKey.h"
#include "util/memory/ByteVector.h"

namespace availability_info_test {

using F = SyncFileEntry;
using tree_fixture::Tree;

ByteVector Bytes(std::initializer_list<uint8_t> bytes) { return ByteVector(bytes.begin(), bytes.size()); }

// The first argument is taken by value, so the caller's vector stays as it was and calls can be
// nested to build a record piece by piece.
ByteVector Concat(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lowest byte first whatever the host's byte order: 65536 becomes 00 00 01 00.
ByteVector LittleEndian32(uint32_t v) {
    return Bytes({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// A folder with a key (for digests and fingerprints) and a pieces store.
struct KeyedTree {
    Tree t;
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(7, testsupport::CountingPeer(0x40));
    // Stays null when no key could be made. Fingerprint and Digest dereference it unchecked, so
    // tests that use them assert on it first.
    const HashProvider* hashes = nullptr;
    uint64_t nextInode = 1;

    KeyedTree() {
        t.ctx->folderKey = key;
        t.ctx->pieces = std::make_shared<PiecesStorage>();
        hashes = key ? key->hashProvider : nullptr;
    }

    // A created file (or other type) with its own number.
    F* File(F* parent, const std::string& name, uint32_t total, uint32_t have, FileType type = FT_FILE) {
        // The size is 1024 bytes for each piece, so 10 pieces make 10240 bytes; folders get size
        // 0. The multiplication is widened to 64 bits first because the product can pass 32 bits
        // for large counts. The have count is only a number here: a partial file also needs
        // SetBitmap before its fingerprint means anything.
        F* e = t.Add(parent, name, type);
        e->SetInode(nextInode++);
        e->SetSizeRaw(type == FT_FILE || type == FT_STREAM ? uint64_t{total} * 1024 : 0);
        e->SetTotalPiecesRaw(total);
        e->SetHavePiecesRaw(have);
        return e;
    }
    // Stores the bitmap alone and leaves the entry's have count untouched, so a test must keep the
    // two in agreement itself.
    void SetBitmap(const F& e, const ByteVector& bitmap) { t.ctx->pieces->SetPieces(e, bitmap.data(), bitmap.size()); }

    // Computed here from the definition: the first 4 digest bytes of the
    // bitmap, little-endian.
    ByteVector Fingerprint(const ByteVector& bitmap) const {
        std::unique_ptr<BaseHash> h = hashes->NewEntryHash();
        h->Update(bitmap);
        ByteVector digest(h->DigestSize());
        h->Final(digest.data(), digest.size());
        return ByteVector(digest.data(), 4);
    }
    // Both parts go into one running hash, so the result equals the digest of their concatenation.
    // An empty second part adds nothing and is skipped.
    ByteVector Digest(const ByteVector& a, const ByteVector& b) const {
        std::unique_ptr<BaseHash> h = hashes->NewEntryHash();
        h->Update(a);
        if (!b.empty()) h->Update(b);
        ByteVector digest(h->DigestSize());
        h->Final(digest.data(), digest.size());
        return digest;
    }
};

// Every format's bytes for one entry written alone.
struct WrittenRecords {
    ByteVector v1, v2, v3, v4;
};

// Each writer starts with no tree hash and no bytes, so the result holds this one entry's record
// and nothing else. Only formats 3 and 4 take the context, which leads to the pieces store, and
// only format 4 is told whether partial files are offered.
WrittenRecords WriteAll(const F& e, const ShareContext& ctx, const HashProvider* hashes, bool seedPartial) {
    AvailabilityInfo_v1 v1(ByteVector(), hashes);
    AvailabilityInfo_v2 v2(ByteVector(), hashes);
    AvailabilityInfo_v3 v3(ByteVector(), hashes);
    AvailabilityInfo_v4 v4(ByteVector(), hashes);
    v1.WriteEntry(e);
    v2.WriteEntry(e);
    v3.WriteEntry(e, ctx);
    v4.WriteEntry(e, seedPartial, ctx);
    return {v1.GetData(), v2.GetData(), v3.GetData(), v4.GetData()};
}

TEST(AvailabilityRecords, EachFormatWritesTheEntryItsWay) {
    KeyedTree k;
    ASSERT_NE(k.hashes, nullptr);
    // 0x1F has its five low bits set, which matches the have count of 5 in the partial rows.
    const ByteVector bitmap = Bytes({0x1F, 0, 0, 0});  // 5 of 10 pieces
    enum Setup { kPlain, kNotSelected, kInvalidated, kIgnored, kChildrenHavePieces, kPendingEvent, kErrorStatus,
                 kFlag15, kWaitingIndex };
    // Formats 3 and 4 end a partial record with the same eight bytes, the count and then the
    // fingerprint; they differ only in the leading byte.
    const ByteVector partialTail = Concat(LittleEndian32(5), k.Fingerprint(bitmap));
    // In format 4 the leading byte is a set of bits: 0x01 complete, 0x02 no pieces, 0x04 partial,
    // 0x08 not selected, 0x10 waiting for an index, 0x20 not seedable, 0x40 flag 15, 0x80 pieces
    // below. A partial file with a pending event is thus 0x04 + 0x20 = 0x24. A file without pieces
    // stays 0x02 even with a pending event.
    const struct Row {
        const char* name;
        FileType type;
        uint32_t total, have;
        Setup setup;
        bool seedPartial;
        // An empty v3 or v4 means that format is not compared in this row. In v1, 5 of 10 pieces
        // is code 1 plus the count shifted by two bits, 5 * 4 + 1 = 0x15; its 18 bits are padded
        // to three bytes.
        ByteVector v1, v2, v3, v4;
    } rows[] = {
        {"empty file", FT_FILE, 0, 0, kPlain, true, {0x03}, {0x00}, {0x00}, {0x01}},
        {"folder", FT_DIRECTORY, 0, 0, kPlain, true, {0x03}, {0x00}, {0x00}, {0x01}},
        {"folder with pieces below", FT_DIRECTORY, 0, 0, kChildrenHavePieces, true, {0x03}, {0x00}, {0x00},
         {0x82}},
        {"complete", FT_FILE, 10, 10, kPlain, true, {0x03}, {0x00}, {0x00}, {0x01}},
        {"no pieces", FT_FILE, 10, 0, kPlain, true, {0x00}, {0x01}, {0x01}, {0x02}},
        // Code 1 in the low 2 bits, then 0xFFFF from bit 2 on.
        {"65535 of 70000", FT_FILE, 70000, 65535, kPlain, true, {0xFD, 0xFF, 0x03},
         Concat({0x02}, LittleEndian32(65535)), {}, {}},
        // Code 2, then 0x00010000 as low 16 bits (0) and high 16 bits (1).
        {"65536 of 70000", FT_FILE, 70000, 65536, kPlain, true, {0x02, 0x00, 0x04, 0x00, 0x00},
         Concat({0x02}, LittleEndian32(65536)), {}, {}},
        {"partial", FT_FILE, 10, 5, kPlain, true, {0x15, 0x00, 0x00}, Concat({0x02}, LittleEndian32(5)),
         Concat({0x02}, partialTail), Concat({0x04}, partialTail)},
        {"partial, partial seeding off", FT_FILE, 10, 5, kPlain, false, {0x15, 0x00, 0x00},
         Concat({0x02}, LittleEndian32(5)), Concat({0x02}, partialTail), Concat({0x24}, partialTail)},
        {"partial, pending event", FT_FILE, 10, 5, kPendingEvent, true, {0x15, 0x00, 0x00},
         Concat({0x02}, LittleEndian32(5)), Concat({0x02}, partialTail), Concat({0x24}, partialTail)},
        {"not selected", FT_FILE, 10, 10, kNotSelected, true, {0x03}, {0x03}, {0x03}, {0x08}},
        {"invalidated", FT_FILE, 10, 5, kInvalidated, true, {0x15, 0x00, 0x00}, {0x03}, {0x03}, {0x08}},
        {"ignored", FT_FILE, 10, 0, kIgnored, true, {0x00}, {0x03}, {0x03}, {0x08}},
        {"complete, pending event", FT_FILE, 10, 10, kPendingEvent, true, {0x03}, {0x00}, {0x00}, {0x21}},
        {"complete, error status", FT_FILE, 10, 10, kErrorStatus, true, {0x03}, {0x00}, {0x00}, {0x21}},
        {"no pieces, pending event", FT_FILE, 10, 0, kPendingEvent, true, {0x00}, {0x01}, {0x01}, {0x02}},
        {"complete, flag 15", FT_FILE, 10, 10, kFlag15, true, {0x03}, {0x00}, {0x00}, {0x41}},
        {"waiting for a full index", FT_FILE, 10, 0, kWaitingIndex, true, {0x00}, {0x01}, {0x01}, {0x12}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // All rows share one tree, so their names must differ. Earlier entries do not disturb
        // later rows because each entry is written alone.
        F* e = k.File(&k.t.root(), r.name, r.total, r.have, r.type);
        // Only partial entries need a bitmap. The two 70000-piece rows get this one too, though it
        // does not match their counts, which is harmless as only formats 1 and 2 are compared
        // there and those carry just the count.
        if (r.have != 0 && r.have != r.total) k.SetBitmap(*e, bitmap);
        switch (r.setup) {
            case kPlain: break;
            case kNotSelected: e->SetFlag(F::selected, false); break;
            case kInvalidated: e->SetFlag(F::invalidated, true); break;
            case kIgnored: e->SetFlag(F::ignored, true); break;
            case kChildrenHavePieces: e->SetFlag(F::childrenHavePieces, true); break;
            case kPendingEvent: e->SetFlag(F::pendingFSEvent, true); break;
            // Asserted because a refused status would leave the entry plain, and the row would
            // then test something else.
            case kErrorStatus: ASSERT_TRUE(e->AddErrorStatus(F::ErrorStatus(1))); break;
            // What the rows call flag 15 is modificationIgnored. It shows up as 0x40 in format 4
            // and leaves no trace in the earlier formats.
            case kFlag15: e->SetFlag(F::modificationIgnored, true); break;
            case kWaitingIndex: e->SetFlag(F::waitingFullIndex, true); break;
        }
        const WrittenRecords w = WriteAll(*e, *k.t.ctx, k.hashes, r.seedPartial);
        EXPECT_EQ(w.v1, r.v1);
        EXPECT_EQ(w.v2, r.v2);
        if (!r.v3.empty()) {
            EXPECT_EQ(w.v3, r.v3);
        }
        if (!r.v4.empty()) {
            EXPECT_EQ(w.v4, r.v4);
        }
    }
}

TEST(AvailabilityRecords, ReadersDecodeAndRefuseMalformedRecords) {
    // The defaults describe a valid record of an entry without pieces, so a row spells out only
    // what differs from that. Seedable starts as true because only bit 0x20 of format 4 takes it
    // away.
    struct Expect {
        bool valid = true;
        bool complete = false;
        bool notSelected = false;
        bool childrenHavePieces = false;
        bool seedable = true;
        bool needsFullIndex = false;
        bool entryFlag15 = false;
        uint32_t havePieces = 0;
        uint32_t piecesHash = 0;
    };
    const Expect complete{.complete = true};
    const Expect none{};
    const Expect invalid{.valid = false};
    // Format 1 is read from the low bits up: 0x33 gives codes 3, 0, 3, 0, and the padding at the
    // end reads as one more entry without pieces. A 16-bit count uses 18 of 24 bits, so three such
    // codes follow it. In format 4, 0x01 beats 0x02 and 0x80, and 0x02 beats 0x08: 0x5A has both
    // 0x02 and 0x08 set, yet it is not reported as unselected. 0x10 alone has none of the deciding
    // bits and is invalid.
    const struct Row {
        const char* name;
        int format;
        ByteVector bytes;
        std::vector<Expect> records;  // then the end
    } rows[] = {
        {"v1 codes 3, 0, 3 and a padding code", 1, {0x33}, {complete, none, complete, none}},
        {"v1 16-bit count", 1, {0xFD, 0xFF, 0x03}, {{.havePieces = 65535}, none, none, none}},
        {"v1 32-bit count", 1, {0x02, 0x00, 0x04, 0x00, 0x00}, {{.havePieces = 65536}, none, none, none}},
        {"v1 16-bit count cut short", 1, {0x01, 0x00}, {invalid}},
        {"v2 every code", 2, Concat({0x00, 0x01, 0x03, 0x02}, LittleEndian32(7)),
         {complete, none, {.notSelected = true}, {.havePieces = 7}}},
        {"v2 byte 4", 2, {0x00, 0x04, 0x00}, {complete, invalid}},
        {"v2 count cut short", 2, {0x02, 0x01, 0x00, 0x00}, {invalid}},
        {"v3 partial with fingerprint", 3, Concat(Concat({0x02}, LittleEndian32(9)), LittleEndian32(0xA1B2C3D4)),
         {{.havePieces = 9, .piecesHash = 0xA1B2C3D4}}},
        {"v3 fingerprint missing", 3, Concat({0x02}, LittleEndian32(9)), {invalid}},
        {"v4 0x00", 4, {0x00}, {invalid}},
        {"v4 0x83: complete wins", 4, {0x83}, {complete}},
        {"v4 0x82", 4, {0x82}, {{.childrenHavePieces = true}}},
        {"v4 0x22", 4, {0x22}, {{.seedable = false}}},
        {"v4 0x08 and 0x5A", 4, {0x08, 0x5A}, {{.notSelected = true}, {.needsFullIndex = true, .entryFlag15 = true}}},
        {"v4 partial", 4, Concat(Concat({0x24}, LittleEndian32(3)), LittleEndian32(0x01020304)),
         {{.seedable = false, .havePieces = 3, .piecesHash = 0x01020304}}},
        {"v4 partial cut after its count", 4, Concat(Concat({0x04}, LittleEndian32(3)), {0x01}), {invalid}},
        {"v4 an invalid record ends the stream", 4, {0x10, 0x01}, {invalid}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Decoding needs neither a tree hash nor a hash provider, so both are left out here.
        std::unique_ptr<AvailabilityInfo> reader =
            CreateAvailabilityInfoReader(r.format, ByteVector(), r.bytes, nullptr);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->GetFormat(), r.format);
        for (size_t i = 0; i < r.records.size(); ++i) {
            const Expect& x = r.records[i];
            const AvailabilityRecord got = reader->Next();
            EXPECT_EQ(got.valid, x.valid) << i;
            // After an invalid record the other fields are not compared, and nothing further is
            // expected from the stream.
            if (!x.valid) break;
            EXPECT_EQ(got.complete, x.complete) << i;
            EXPECT_EQ(got.notSelected, x.notSelected) << i;
            EXPECT_EQ(got.childrenHavePieces, x.childrenHavePieces) << i;
            EXPECT_EQ(got.seedable, x.seedable) << i;
            EXPECT_EQ(got.needsFullIndex, x.needsFullIndex) << i;
            EXPECT_EQ(got.entryFlag15, x.entryFlag15) << i;
            EXPECT_EQ(got.havePieces, x.havePieces) << i;
            EXPECT_EQ(got.piecesHash, x.piecesHash) << i;
        }
        // Asked twice because the end has to last: after a malformed record the reader must not
        // pick up again at the bytes behind it, such as the 0x01 after 0x10.
        EXPECT_FALSE(reader->Next().valid);
        EXPECT_FALSE(reader->Next().valid);
    }
    // 0 and 5 lie just outside the known formats 1 to 4, and the factory answers them with null.
    EXPECT_EQ(CreateAvailabilityInfoReader(0, ByteVector(), ByteVector(), nullptr), nullptr);
    EXPECT_EQ(CreateAvailabilityInfoReader(5, ByteVector(), ByteVector(), nullptr), nullptr);
}

// A folder "d" holding a complete file "a" and an empty-handed "b", then a
// partial file "f" at the top: the walk order is d, d/a, d/b, f.
struct AvailabilityWholeTree : ::testing::Test {
    KeyedTree k;
    F* folder = nullptr;
    F* a = nullptr;
    F* b = nullptr;
    // Its name in the tree is "f". It is the only partial entry, so it alone carries a count and a
    // fingerprint.
    F* c = nullptr;

    void SetUp() override {
        ASSERT_NE(k.hashes, nullptr);
        folder = k.File(&k.t.root(), "d", 0, 0, FT_DIRECTORY);
        a = k.File(folder, "a", 4, 4);
        b = k.File(folder, "b", 4, 0);
        c = k.File(&k.t.root(), "f", 4, 2);
        // 0x05 sets bits 0 and 2, two pieces, in line with the have count of 2.
        k.SetBitmap(*c, Bytes({0x05, 0, 0, 0}));
    }
};

TEST_F(AvailabilityWholeTree, WritersWalkTheTreeAndClearTheStaleMarks) {
    for (F* e : {folder, a, b, c}) e->SetFlag(F::availabilityStale, true);
    // Building a writer from a tree does the whole walk in the constructor, and that same walk
    // clears the marks checked next.
    AvailabilityInfo_v4 v4(*k.t.tree);
    for (F* e : {folder, a, b, c}) EXPECT_FALSE(e->IsAvailabilityStale());
    const ByteVector tail = Concat(LittleEndian32(2), k.Fingerprint(Bytes({0x05, 0, 0, 0})));
    // The folder is written as complete since it has 0 of 0 pieces. It lacks 0x80 although "a" has
    // pieces, because that bit follows the folder's own childrenHavePieces flag, which is not set
    // here.
    EXPECT_EQ(v4.GetData(), Concat({0x01, 0x01, 0x02, 0x04}, tail));
    EXPECT_EQ(v4.GetTreeHash(), k.t.tree->GetTreeHash(false));

    // With this file complete too, every entry takes a bare two-bit code, and four of them fill
    // one byte exactly. Left partial, it would need 18 bits.
    c->SetHavePiecesRaw(4);
    AvailabilityInfo_v1 v1(*k.t.tree);
    EXPECT_EQ(v1.GetData(), Bytes({0xCF}));  // codes 3, 3, 0, 3 from the low bits up
    EXPECT_EQ(v1.GetBitsWritten(), 8u);
}

TEST_F(AvailabilityWholeTree, TheFoldersSettingDecidesWhetherPartialFilesAreOffered) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    k.t.ctx->settings = TransferSettings::CreateChild(*root);
    const ByteVector tail = Concat(LittleEndian32(2), k.Fingerprint(Bytes({0x05, 0, 0, 0})));
    // The setting has not been touched yet, so this shows its default: partial files are offered.
    // Switching it off below changes only the last leading byte, from 0x04 to 0x24; the count and
    // the fingerprint stay.
    EXPECT_EQ(AvailabilityInfo_v4(*k.t.tree).GetData(), Concat({0x01, 0x01, 0x02, 0x04}, tail));
    ASSERT_TRUE(k.t.ctx->settings->Set<bool>(tsid::seed_partially_completed_files, false));
    EXPECT_EQ(AvailabilityInfo_v4(*k.t.tree).GetData(), Concat({0x01, 0x01, 0x02, 0x24}, tail));
}

TEST_F(AvailabilityWholeTree, EveryFormatReadsBackInStep) {
    for (int format = 1; format <= 4; ++format) {
        SCOPED_TRACE(format);
        std::unique_ptr<AvailabilityInfo> writer;
        switch (format) {
            case 1: writer = std::make_unique<AvailabilityInfo_v1>(*k.t.tree); break;
            case 2: writer = std::make_unique<AvailabilityInfo_v2>(*k.t.tree); break;
            case 3: writer = std::make_unique<AvailabilityInfo_v3>(*k.t.tree); break;
            default: writer = std::make_unique<AvailabilityInfo_v4>(*k.t.tree); break;
        }
        // The digest covers the tree hash and the stream, so the reader needs the writer's tree
        // hash, bytes and provider for the two digests to agree.
        std::unique_ptr<AvailabilityInfo> reader =
            CreateAvailabilityInfoReader(format, writer->GetTreeHash(), writer->GetData(), k.hashes);
        EXPECT_EQ(reader->GetHash(), writer->GetHash());
        for (F* e : {folder, a, b, c}) {
            const AvailabilityRecord r = reader->Next();
            // Records carry no names and are matched to entries by position alone, so one bad
            // record makes every later comparison meaningless.
            ASSERT_TRUE(r.valid) << e->GetName();
            EXPECT_EQ(r.complete, e->GetHavePieces() == e->GetTotalPieces()) << e->GetName();
            // A complete record carries no count: "a" has all 4 pieces and still reads back as 0.
            // Only the partial file reports its 2.
            EXPECT_EQ(r.havePieces, e == c ? 2u : 0u) << e->GetName();
            const bool fingerprinted = format >= 3 && e == c;
            EXPECT_EQ(r.piecesHash != 0, fingerprinted) << e->GetName();
        }
    }
}

// No key is needed, as format 1 holds no fingerprint. Codes 3, 0, 3 take six bits and the upper
// two bits of the byte stay zero, giving 0x33. The bytes alone cannot tell this from four entries;
// the bit count can.
TEST(AvailabilityRecords, ThreeEntriesOfFormatOneFillSixBits) {
    Tree t;
    t.ctx->pieces = std::make_shared<PiecesStorage>();
    const struct {
        const char* name;
        uint32_t have;
    } files[] = {{"x", 3}, {"y", 0}, {"z", 3}};
    for (const auto& f : files) {
        F* e = t.Add(&t.root(), f.name, FT_FILE);
        e->SetSizeRaw(3000);
        e->SetTotalPiecesRaw(3);
        e->SetHavePiecesRaw(f.have);
    }
    AvailabilityInfo_v1 v1(*t.tree);
    EXPECT_EQ(v1.GetData(), Bytes({0x33}));
    EXPECT_EQ(v1.GetBitsWritten(), 6u);
}

TEST(AvailabilityRecords, DigestCoversTreeHashAndStream) {
    KeyedTree k;
    ASSERT_NE(k.hashes, nullptr);
    const ByteVector treeHash = Bytes({1, 2, 3, 4, 5});
    AvailabilityInfo_v4 empty(treeHash, k.hashes);
    EXPECT_EQ(empty.GetHash(), k.Digest(treeHash, ByteVector()));

    AvailabilityInfo_v4 written(treeHash, k.hashes);
    written.WriteByte(0x01);
    written.WriteByte(0x02);
    // The first GetHash call fixes the digest, and bytes written afterwards no longer reach it.
    // All records must therefore be written before anyone asks for the hash.
    const ByteVector first = written.GetHash();
    EXPECT_EQ(first, k.Digest(treeHash, Bytes({0x01, 0x02})));
    written.WriteByte(0x08);
    EXPECT_EQ(written.GetHash(), first) << "computed once";

    // Without a provider the digest is simply empty; the call does not fail.
    AvailabilityInfo_v4 keyless(treeHash, nullptr);
    EXPECT_TRUE(keyless.GetHash().empty());
}

TEST_F(AvailabilityWholeTree, TheTreeRebuildsItsStreamsOnceMarkedStale) {
    constexpr uint32_t kV4 = 0x02030000;
    constexpr uint32_t kV3 = 0x02020000;
    constexpr uint32_t kV2 = 0x01030001;
    // These first calls build the streams, and the later checks compare against their digests.
    const ByteVector v4Before = k.t.tree->GetHavePiecesHash(kV4);
    const ByteVector v3Before = k.t.tree->GetHavePiecesHash(kV3);
    const ByteVector v2Before = k.t.tree->GetHavePiecesHash(kV2);
    ASSERT_FALSE(v4Before.empty());

    // Other pieces at the same count: unseen until marked, then formats 3
    // and 4 differ while format 2 cannot tell.
    k.SetBitmap(*c, Bytes({0x0A, 0, 0, 0}));
    EXPECT_EQ(k.t.tree->GetHavePiecesHash(kV4), v4Before);
    // One mark has to serve every format: v4 is asked first, and v3 must still come out new after
    // it.
    c->SetAvailabilityStale(true);
    EXPECT_NE(k.t.tree->GetHavePiecesHash(kV4), v4Before);
    EXPECT_NE(k.t.tree->GetHavePiecesHash(kV3), v3Before);
    EXPECT_EQ(k.t.tree->GetHavePiecesHash(kV2), v2Before);

    // A new count shows in every format.
    c->SetHavePiecesRaw(3);
    // Marked again because the streams rebuilt just above still hold the old count.
    c->SetAvailabilityStale(true);
    EXPECT_NE(k.t.tree->GetHavePiecesHash(kV2), v2Before);
}

}  // namespace availability_info_test
