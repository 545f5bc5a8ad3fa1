#pragma once
// Availability record streams: one short record per entry of a folder tree,
// without names, telling which pieces of each entry the writer holds. Four
// formats, chosen by the protocol version of the peer that reads the stream;
// each later one adds information.
//
// Bits are packed from the least significant bit of each byte upwards;
// multi-byte values go least significant part first. Format 1 writes 2-bit
// codes, so its counts are unaligned and the last byte may carry padding
// that reads as one more record: readers walk a stream in step with a tree
// identical to the writer's (equal tree hashes) and stop with it.
//
// A stream object is either a writer (records appended) or a reader (records
// taken with Next); the digest works on both.
//
// Threads: none of their own. A full writer reads and marks the tree, so it
// is built on the core thread; a finished object may be read by one thread
// at a time.

#include <cstdint>
#include <memory>

#include "util/memory/ByteVector.h"

class HashProvider;
class ShareContext;
class SyncFileEntry;
class SyncFileEntryTree;

// One decoded record.
struct AvailabilityRecord {
    // False at the end of the stream or on a malformed record.
    bool valid = false;
    // The writer does not hold the entry (not selected there, invalidated or
    // ignored).
    bool notSelected = false;
    bool complete = false;
    bool needsFullIndex = false;
    bool seedable = true;
    bool entryFlag15 = false;
    // A folder below which the writer holds pieces.
    bool childrenHavePieces = false;
    // Meaningful when neither complete nor notSelected.
    uint32_t havePieces = 0;
    // First 4 bytes of the digest of the writer's have-pieces bitmap, read
    // little-endian; 0 when the format has none.
    uint32_t piecesHash = 0;
};

// The format (1 to 4) for a reader of the given protocol version.
int GetAvailabilityInfoVersion(uint32_t peerVersion);

// The fingerprint of a have-pieces bitmap that records carry: the first 4
// bytes of its digest under the folder's hash function, read
// little-endian; 0 (unknown) without a hash function.
uint32_t PiecesFingerprint(const ByteVector& bitmap, const HashProvider* hashes);
// The folder's hash function; null without a folder key.
const HashProvider* FolderHashes(const ShareContext& ctx);

class AvailabilityInfo {
public:
    virtual ~AvailabilityInfo();
    AvailabilityInfo(const AvailabilityInfo&) = delete;
    AvailabilityInfo& operator=(const AvailabilityInfo&) = delete;

    // The next record; advances the read position. After a malformed record
    // the stream is out of step, so every later call reports the end.
    virtual AvailabilityRecord Next() = 0;
    // 1 to 4.
    virtual int GetFormat() const = 0;

    // Digest of the tree hash followed by the stream bytes, computed once;
    // empty without a hash function.
    const ByteVector& GetHash();
    // Appends 8 bits; only for the byte-aligned formats 2 to 4.
    void WriteByte(uint8_t value);

    const ByteVector& GetData() const { return data_; }
    const ByteVector& GetTreeHash() const { return treeHash_; }
    uint64_t GetBitsWritten() const { return bitsWritten_; }

    // Public so that each format inherits them; the class is abstract.
    // A writer: 4096 bytes reserved, no records.
    AvailabilityInfo(ByteVector treeHash, const HashProvider* hashes);
    // A reader of received bytes, at bit 0.
    AvailabilityInfo(ByteVector treeHash, ByteVector data, const HashProvider* hashes);

protected:
    // count is at most 32.
    void WriteBits(uint32_t value, unsigned count);
    // Low 16 bits then high 16 bits, continuing the bit stream.
    void Write32(uint32_t value);
    // False, nothing consumed, when fewer than count bits are left.
    bool ReadBits(unsigned count, uint32_t& out);
    bool Read32(uint32_t& out);
    uint64_t BitsLeft() const;
    // Ends the stream for the reader.
    AvailabilityRecord Malformed();
    // One record of formats 2 and 3, which differ only in the fingerprint
    // after a partial count.
    AvailabilityRecord NextCodeByteRecord(bool withFingerprint);
    // PiecesFingerprint of the entry's bitmap.
    uint32_t EntryFingerprint(const SyncFileEntry& entry, const ShareContext& ctx) const;
    // Tree hash of a tree, computed first when it is stale.
    static ByteVector TreeHashOf(SyncFileEntryTree& tree);

private:
    ByteVector data_;
    ByteVector digest_;
    uint64_t bitsWritten_ = 0;
    uint64_t readPosition_ = 0;
    ByteVector treeHash_;
    const HashProvider* hashes_;
};

// 2-bit codes, counts unaligned; no notion of selection.
class AvailabilityInfo_v1 final : public AvailabilityInfo {
public:
    using AvailabilityInfo::AvailabilityInfo;
    // Every entry below the root, in the tree's descendant order.
    explicit AvailabilityInfo_v1(SyncFileEntryTree& tree);

    void WriteEntry(const SyncFileEntry& entry);
    AvailabilityRecord Next() override;
    int GetFormat() const override { return 1; }
};

// One code byte per entry, counts byte-aligned.
class AvailabilityInfo_v2 final : public AvailabilityInfo {
public:
    using AvailabilityInfo::AvailabilityInfo;
    explicit AvailabilityInfo_v2(SyncFileEntryTree& tree);

    void WriteEntry(const SyncFileEntry& entry);
    AvailabilityRecord Next() override;
    int GetFormat() const override { return 2; }
};

// Format 2 with the pieces fingerprint after a partial count.
class AvailabilityInfo_v3 final : public AvailabilityInfo {
public:
    using AvailabilityInfo::AvailabilityInfo;
    explicit AvailabilityInfo_v3(SyncFileEntryTree& tree);

    void WriteEntry(const SyncFileEntry& entry, const ShareContext& ctx);
    AvailabilityRecord Next() override;
    int GetFormat() const override { return 3; }
};

// One flags byte per entry (folders with pieces below, full index, seedable,
// flag 15), then count and fingerprint for a partial entry.
class AvailabilityInfo_v4 final : public AvailabilityInfo {
public:
    using AvailabilityInfo::AvailabilityInfo;
    // Reads "seed_partially_completed_files" from the tree's settings.
    explicit AvailabilityInfo_v4(SyncFileEntryTree& tree);

    // seedPartial: the folder lets peers fetch pieces of files it holds only
    // in part.
    void WriteEntry(const SyncFileEntry& entry, bool seedPartial, const ShareContext& ctx);
    AvailabilityRecord Next() override;
    int GetFormat() const override { return 4; }
};

// A reader of that format over received bytes; null for another number.
std::unique_ptr<AvailabilityInfo> CreateAvailabilityInfoReader(int format, ByteVector treeHash, ByteVector data,
                                                               const HashProvider* hashes);
