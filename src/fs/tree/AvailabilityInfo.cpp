/*
 * Turns the piece counts of a folder tree into a packed stream and reads such a stream back record
 * by record. A writer's constructor fetches the tree hash and walks the tree, and WriteEntry
 * appends through WriteBits, WriteByte or Write32, which share data_ and bitsWritten_. A reader is
 * built over received bytes, and Next advances readPosition_ through ReadBits and Read32. The
 * layouts of WriteEntry and Next must change together, because the stream carries neither record
 * lengths nor its format number. GetHash keeps its first result, so it belongs after the last
 * write.
 */
#include "fs/tree/AvailabilityInfo.h"

#include <algorithm>
#include <utility>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/Hashes.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/ByteOrder.h"

namespace avail_codes {

constexpr uint32_t kFormat4From = 0x02030000;
constexpr uint32_t kFormat3From = 0x02020000;
constexpr uint32_t kFormat1Below = 0x01030001;

constexpr size_t kWriterReserve = 4096;

// Format 1 codes.
constexpr uint32_t kV1None = 0;
constexpr uint32_t kV1Count16 = 1;
constexpr uint32_t kV1Count32 = 2;
constexpr uint32_t kV1Complete = 3;
// The first count that no longer fits 16 bits: 65535 is written in the short form, 65536 in the
// long one.
constexpr uint32_t kV1Count16Limit = 0x10000;

// Format 2 and 3 code bytes.
constexpr uint8_t kV2Complete = 0;
constexpr uint8_t kV2None = 1;
constexpr uint8_t kV2Partial = 2;
constexpr uint8_t kV2NotSelected = 3;

// Format 4 flag bits.
constexpr uint8_t kV4Complete = 0x01;
constexpr uint8_t kV4None = 0x02;
constexpr uint8_t kV4Partial = 0x04;
constexpr uint8_t kV4NotSelected = 0x08;
// From here to kV4EntryFlag15 the bits are independent additions that may be combined with any of
// the states above.
constexpr uint8_t kV4NeedsFullIndex = 0x10;
constexpr uint8_t kV4NotSeedable = 0x20;
constexpr uint8_t kV4EntryFlag15 = 0x40;
constexpr uint8_t kV4ChildrenHavePieces = 0x80;
// The value is 0x82. Because the "none" bit is set too, Next has to test kV4ChildrenHavePieces
// before kV4None, or such a folder would read as holding nothing.
constexpr uint8_t kV4ChildrenBase = kV4ChildrenHavePieces | kV4None;

// Formats 2 to 4 ask this before looking at counts, so an excluded entry is reported as not
// selected even if all its pieces are present. Format 1 has no code for it and writes the count
// alone.
bool IsExcluded(const SyncFileEntry& e) {
    return !e.IsSelected() || e.HasFlag(SyncFileEntry::invalidated) || e.HasFlag(SyncFileEntry::ignored);
}

// Every entry below the root in descendant order; each loses its stale mark
// first, since the stream now reflects it.
template <class Write>
void WriteWholeTree(SyncFileEntryTree& tree, Write write) {
    for (SyncFileEntry::d_iterator it(&tree.Root()); it != SyncFileEntry::d_end(); ++it) {
        SyncFileEntry* entry = *it;
        entry->SetFlag(SyncFileEntry::availabilityStale, false);
        write(*entry);
    }
}

// The tree's own settings win, then those of the share; with neither, partial files are offered.
bool SeedPartialOf(const SyncFileEntryTree& tree) {
    const TransferSettings* settings = tree.GetSettings().get();
    if (settings == nullptr) settings = tree.GetShareContext().settings.get();
    return settings == nullptr || settings->Get<bool>(tsid::seed_partially_completed_files);
}

}  // namespace avail_codes

// Tested from the newest threshold down. 0x02030000 gives 4, 0x0202FFFF gives 3, 0x0201FFFF and
// 0x01030001 give 2, and 0x01030000 gives 1.
int GetAvailabilityInfoVersion(uint32_t peerVersion) {
    if (peerVersion >= avail_codes::kFormat4From) return 4;
    if (peerVersion >= avail_codes::kFormat3From) return 3;
    if (peerVersion < avail_codes::kFormat1Below) return 1;
    return 2;
}

// Zero stands for "unknown" and also covers a hash object that cannot be made or a digest under 4
// bytes. An empty bitmap is not such a case: it gets the digest of empty input. Digest bytes 01 02
// 03 04 yield 0x04030201.
uint32_t PiecesFingerprint(const ByteVector& bitmap, const HashProvider* hashes) {
    if (hashes == nullptr) return 0;
    std::unique_ptr<BaseHash> hash = hashes->NewEntryHash();
    if (!hash || hash->DigestSize() < 4) return 0;
    if (!bitmap.empty()) hash->Update(bitmap);
    ByteVector digest(hash->DigestSize());
    hash->Final(digest.data(), digest.size());
    return ByteOrder::LoadLE32(digest.data());
}

// A null result is passed on without an error: fingerprints become 0 and GetHash stays empty.
const HashProvider* FolderHashes(const ShareContext& ctx) {
    return ctx.folderKey ? ctx.folderKey->hashProvider : nullptr;
}

// ---- base ----

AvailabilityInfo::AvailabilityInfo(ByteVector treeHash, const HashProvider* hashes)
    : treeHash_(std::move(treeHash)), hashes_(hashes) {
    data_.reserve(avail_codes::kWriterReserve);
}

// The size is read from data_, not from the parameter, which has been moved from by then. This
// relies on data_ being declared before bitsWritten_ in the class. Three received bytes count as
// 24 bits, padding included.
AvailabilityInfo::AvailabilityInfo(ByteVector treeHash, ByteVector data, const HashProvider* hashes)
    : data_(std::move(data)), bitsWritten_(uint64_t{data_.size()} * 8), treeHash_(std::move(treeHash)),
      hashes_(hashes) {}

AvailabilityInfo::~AvailabilityInfo() = default;

const ByteVector& AvailabilityInfo::GetHash() {
    // An empty digest_ means "not computed yet". Records appended after the first successful call
    // would not change the result.
    if (!digest_.empty() || hashes_ == nullptr) return digest_;
    std::unique_ptr<BaseHash> hash = hashes_->NewEntryHash();
    if (!hash) return digest_;
    hash->Update(treeHash_);
    if (!data_.empty()) hash->Update(data_);
    digest_.resize(hash->DigestSize());
    hash->Final(digest_.data(), digest_.size());
    return digest_;
}

void AvailabilityInfo::WriteByte(uint8_t value) {
    // On a byte boundary the value can be appended whole; otherwise WriteBits splits it over two
    // bytes.
    if (bitsWritten_ % 8 == 0) {
        data_.push_back(value);
        bitsWritten_ += 8;
        return;
    }
    WriteBits(value, 8);
}

// Fills the free upper bits of the last byte, then opens new bytes. With 2 bits in use and a last
// byte of 1, writing 5 in 16 bits takes 6, 8 and 2 bits: the last byte becomes 1 | 5 << 2 = 21 and
// two zero bytes follow. Bits of value above count are ignored.
void AvailabilityInfo::WriteBits(uint32_t value, unsigned count) {
    while (count > 0) {
        const unsigned used = static_cast<unsigned>(bitsWritten_ % 8);
        if (used == 0) data_.push_back(0);
        const unsigned take = std::min(count, 8 - used);
        const uint32_t part = value & ((1u << take) - 1);
        data_.back() = static_cast<uint8_t>(data_.back() | part << used);
        value = take == 32 ? 0 : value >> take;
        count -= take;
        bitsWritten_ += take;
    }
}

void AvailabilityInfo::Write32(uint32_t value) {
    WriteBits(value & 0xFFFF, 16);
    WriteBits(value >> 16, 16);
}

// The comparison keeps the unsigned subtraction from wrapping.
uint64_t AvailabilityInfo::BitsLeft() const {
    return readPosition_ < bitsWritten_ ? bitsWritten_ - readPosition_ : 0;
}

bool AvailabilityInfo::ReadBits(unsigned count, uint32_t& out) {
    // Checking the full length up front keeps the indexing below inside data_ and leaves both out
    // and the position untouched on failure.
    if (BitsLeft() < count) return false;
    uint32_t value = 0;
    unsigned got = 0;
    // The mirror of WriteBits: from bit 2 of a byte holding 21, the first pass takes 6 bits and
    // gets 5, and later passes add their bits above those.
    while (got < count) {
        const unsigned at = static_cast<unsigned>(readPosition_ % 8);
        const unsigned take = std::min(count - got, 8 - at);
        const uint32_t byte = data_[readPosition_ / 8];
        value |= (byte >> at & ((1u << take) - 1)) << got;
        got += take;
        readPosition_ += take;
    }
    out = value;
    return true;
}

bool AvailabilityInfo::Read32(uint32_t& out) {
    // Tested for all 32 bits at once, so the two reads below cannot fail and the low half is not
    // consumed alone.
    if (BitsLeft() < 32) return false;
    uint32_t low = 0;
    uint32_t high = 0;
    ReadBits(16, low);
    ReadBits(16, high);
    out = low | high << 16;
    return true;
}

// With the position at the end, BitsLeft is 0 and later Next calls return an invalid record. The
// fresh record also discards fields the caller had already filled.
AvailabilityRecord AvailabilityInfo::Malformed() {
    readPosition_ = bitsWritten_;
    return AvailabilityRecord{};
}

uint32_t AvailabilityInfo::EntryFingerprint(const SyncFileEntry& entry, const ShareContext& ctx) const {
    // The null test spares building the bitmap when the fingerprint would be 0 anyway.
    return hashes_ == nullptr ? 0 : PiecesFingerprint(entry.GetPieces(ctx), hashes_);
}

ByteVector AvailabilityInfo::TreeHashOf(SyncFileEntryTree& tree) {
    // A calculation already under way may not be started twice; its result
    // is not ready, so the stale marker stands for it.
    return tree.GetTreeHash(!tree.IsHashCalcRunning());
}

// ---- format 1 ----

AvailabilityInfo_v1::AvailabilityInfo_v1(SyncFileEntryTree& tree)
    : AvailabilityInfo(TreeHashOf(tree), FolderHashes(tree.GetShareContext())) {
    avail_codes::WriteWholeTree(tree, [this](const SyncFileEntry& e) { WriteEntry(e); });
}

void AvailabilityInfo_v1::WriteEntry(const SyncFileEntry& entry) {
    const uint32_t have = entry.GetHavePieces();
    const uint32_t total = entry.GetTotalPieces();
    // Equality is tested before zero, so an entry with 0 of 0 pieces is complete, not empty. A
    // holding of 3 out of 10 pieces takes 2 + 16 = 18 bits.
    if (have == total) {
        WriteBits(avail_codes::kV1Complete, 2);
    } else if (have == 0) {
        WriteBits(avail_codes::kV1None, 2);
    } else if (have < avail_codes::kV1Count16Limit) {
        WriteBits(avail_codes::kV1Count16, 2);
        WriteBits(have, 16);
    } else {
        WriteBits(avail_codes::kV1Count32, 2);
        Write32(have);
    }
}

AvailabilityRecord AvailabilityInfo_v1::Next() {
    AvailabilityRecord r;
    uint32_t code = 0;
    // Fewer than 2 bits left is the ordinary end, returned as an invalid record.
    if (!ReadBits(2, code)) return r;
    switch (code) {
        case avail_codes::kV1Complete: r.complete = true; break;
        case avail_codes::kV1None: break;
        case avail_codes::kV1Count16:
            if (!ReadBits(16, r.havePieces)) return Malformed();
            break;
        // Two bits leave just kV1Count32 for this branch.
        default:
            if (!Read32(r.havePieces)) return Malformed();
            break;
    }
    r.valid = true;
    return r;
}

// ---- formats 2 and 3 ----

namespace avail_codes {

// Formats 2 and 3 differ only in the fingerprint after a partial count.
template <class Fingerprint>
void WriteV2Record(AvailabilityInfo& info, const SyncFileEntry& entry, Fingerprint fingerprint) {
    const uint32_t have = entry.GetHavePieces();
    // The order of the tests decides overlapping cases: exclusion beats the counts, and 0 of 0
    // pieces is complete.
    if (IsExcluded(entry)) {
        info.WriteByte(kV2NotSelected);
    } else if (have == entry.GetTotalPieces()) {
        info.WriteByte(kV2Complete);
    } else if (have > 0) {
        info.WriteByte(kV2Partial);
        // WriteByte is public while Write32 is protected, so this free function writes the count
        // by bytes. On an aligned stream the result equals Write32: 300 becomes 2C 01 00 00, after
        // the code byte 02.
        for (int shift = 0; shift < 32; shift += 8) info.WriteByte(static_cast<uint8_t>(have >> shift));
        fingerprint();
    } else {
        info.WriteByte(kV2None);
    }
}

}  // namespace avail_codes

AvailabilityInfo_v2::AvailabilityInfo_v2(SyncFileEntryTree& tree)
    : AvailabilityInfo(TreeHashOf(tree), FolderHashes(tree.GetShareContext())) {
    avail_codes::WriteWholeTree(tree, [this](const SyncFileEntry& e) { WriteEntry(e); });
}

void AvailabilityInfo_v2::WriteEntry(const SyncFileEntry& entry) {
    avail_codes::WriteV2Record(*this, entry, [] {});
}

// withFingerprint must match the format that wrote the stream. A partial record takes 5 bytes
// without the fingerprint and 9 with it, so a wrong choice puts all following records out of step.
AvailabilityRecord AvailabilityInfo::NextCodeByteRecord(bool withFingerprint) {
    AvailabilityRecord r;
    uint32_t code = 0;
    if (!ReadBits(8, code)) return r;
    switch (code) {
        case avail_codes::kV2Complete: r.complete = true; break;
        case avail_codes::kV2None: break;
        case avail_codes::kV2Partial:
            if (!Read32(r.havePieces)) return Malformed();
            if (withFingerprint && !Read32(r.piecesHash)) return Malformed();
            break;
        case avail_codes::kV2NotSelected: r.notSelected = true; break;
        // The length of an unknown record cannot be told, so there is no way to find the next one.
        default: return Malformed();
    }
    r.valid = true;
    return r;
}

AvailabilityRecord AvailabilityInfo_v2::Next() { return NextCodeByteRecord(false); }

AvailabilityInfo_v3::AvailabilityInfo_v3(SyncFileEntryTree& tree)
    : AvailabilityInfo(TreeHashOf(tree), FolderHashes(tree.GetShareContext())) {
    const ShareContext& ctx = tree.GetShareContext();
    avail_codes::WriteWholeTree(tree, [this, &ctx](const SyncFileEntry& e) { WriteEntry(e, ctx); });
}

void AvailabilityInfo_v3::WriteEntry(const SyncFileEntry& entry, const ShareContext& ctx) {
    avail_codes::WriteV2Record(*this, entry, [&] { Write32(EntryFingerprint(entry, ctx)); });
}

AvailabilityRecord AvailabilityInfo_v3::Next() { return NextCodeByteRecord(true); }

// ---- format 4 ----

AvailabilityInfo_v4::AvailabilityInfo_v4(SyncFileEntryTree& tree)
    : AvailabilityInfo(TreeHashOf(tree), FolderHashes(tree.GetShareContext())) {
    const ShareContext& ctx = tree.GetShareContext();
    // Read once before the walk, so the whole stream is written under one setting.
    const bool seedPartial = avail_codes::SeedPartialOf(tree);
    avail_codes::WriteWholeTree(tree,
                                [this, &ctx, seedPartial](const SyncFileEntry& e) { WriteEntry(e, seedPartial, ctx); });
}

void AvailabilityInfo_v4::WriteEntry(const SyncFileEntry& entry, bool seedPartial, const ShareContext& ctx) {
    const uint32_t have = entry.GetHavePieces();
    uint8_t base;
    // One state is chosen, the first that fits. A folder with pieces below it is caught before the
    // count tests, which would otherwise describe the folder by its own counts.
    if (avail_codes::IsExcluded(entry))
        base = avail_codes::kV4NotSelected;
    else if (entry.IsFolder() && entry.GetChildrenHavePieces())
        base = avail_codes::kV4ChildrenBase;
    else if (have == entry.GetTotalPieces())
        base = avail_codes::kV4Complete;
    else if (have > 0)
        base = avail_codes::kV4Partial;
    else
        base = avail_codes::kV4None;

    uint8_t flags = base;
    if (entry.NeedsFullIndex(ctx.settings.get())) flags |= avail_codes::kV4NeedsFullIndex;
    // Pieces that may change or be unreadable under the reader are not
    // offered.
    const bool holdsPieces = base == avail_codes::kV4Complete || base == avail_codes::kV4Partial;
    const bool unsettled = entry.HasErrorStatus() || entry.HasFlag(SyncFileEntry::pendingFSEvent);
    // Two separate reasons to withhold: the setting affects partial entries alone, while an error
    // or a pending file event affects complete ones too.
    if ((base == avail_codes::kV4Partial && !seedPartial) || (holdsPieces && unsettled))
        flags |= avail_codes::kV4NotSeedable;
    if (entry.HasFlag(SyncFileEntry::modificationIgnored)) flags |= avail_codes::kV4EntryFlag15;

    // Holding 3 of 10 pieces with seedPartial off and no other flag gives 0x04 | 0x20 = 0x24. The
    // count and fingerprint still follow, because the reader expects them whenever the state is
    // partial.
    WriteByte(flags);
    if (base == avail_codes::kV4Partial) {
        Write32(have);
        Write32(EntryFingerprint(entry, ctx));
    }
}

AvailabilityRecord AvailabilityInfo_v4::Next() {
    AvailabilityRecord r;
    uint32_t flags = 0;
    if (!ReadBits(8, flags)) return r;
    // If a received byte has several state bits set, the first test that matches decides.
    if (flags & avail_codes::kV4Complete) {
        r.complete = true;
    } else if (flags & avail_codes::kV4ChildrenHavePieces) {
        r.childrenHavePieces = true;
    } else if (!(flags & avail_codes::kV4None)) {
        if (flags & avail_codes::kV4Partial) {
            if (!Read32(r.havePieces) || !Read32(r.piecesHash)) return Malformed();
        } else if (flags & avail_codes::kV4NotSelected) {
            r.notSelected = true;
        } else {
            // A byte with no state bit, such as 0x10, says nothing about the entry and ends the
            // stream.
            return Malformed();
        }
    }
    r.needsFullIndex = (flags & avail_codes::kV4NeedsFullIndex) != 0;
    // The bit is inverted on the wire: set means not seedable, so a byte without it reads as
    // seedable.
    r.seedable = (flags & avail_codes::kV4NotSeedable) == 0;
    r.entryFlag15 = (flags & avail_codes::kV4EntryFlag15) != 0;
    r.valid = true;
    return r;
}

// The format must be agreed outside the stream, for instance through GetAvailabilityInfoVersion. A
// caller passing a received number has to be ready for null.
std::unique_ptr<AvailabilityInfo> CreateAvailabilityInfoReader(int format, ByteVector treeHash, ByteVector data,
                                                               const HashProvider* hashes) {
    switch (format) {
        case 1: return std::make_unique<AvailabilityInfo_v1>(std::move(treeHash), std::move(data), hashes);
        case 2: return std::make_unique<AvailabilityInfo_v2>(std::move(treeHash), std::move(data), hashes);
        case 3: return std::make_unique<AvailabilityInfo_v3>(std::move(treeHash), std::move(data), hashes);
        case 4: return std::make_unique<AvailabilityInfo_v4>(std::move(treeHash), std::move(data), hashes);
        default: return nullptr;
    }
}
