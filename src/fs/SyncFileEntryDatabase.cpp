// The stored forms of an entry: the database row (header and blob, guarded
// by a CRC-64 over the row and its path) and the older tagged form that the
// files-database upgrade reads once.

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "fs/FSAclStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/util/BinarySerializer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/memory/Memory.h"
#include "util/path/CloudPath.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"

namespace {

// Header numbers and checksum words are copied straight between memory and the row, and the CRC
// loads its input eight bytes at a time. With the other byte order, rows would read back reversed
// and sums would differ.
static_assert(std::endian::native == std::endian::little, "the stored form is the memory image");

// CRC-64 with the ECMA-182 polynomial, reflected, all-ones start and
// inverted result, eight bytes a step: every record of a folder passes
// through it on each load and save, so a byte-wise table walk would be the
// load's costliest step after decoding.
using DbCrcTables = std::array<std::array<uint64_t, 256>, 8>;

// Table 0 is the usual one-byte table. Entry i of table k is the effect of byte i followed by k
// zero bytes, which lets eight lookups stand in for eight single-byte steps.
constexpr DbCrcTables DbMakeCrcTables() {
    constexpr uint64_t kReflectedPoly = 0xC96C5795D7870F42ULL;
    DbCrcTables t{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t c = i;
        // The reflected form shifts right and tests the low bit. For i = 0x80, seven shifts bring
        // c to 1 and the eighth turns it into the polynomial itself, so t[0][0x80] equals
        // kReflectedPoly.
        for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) != 0 ? kReflectedPoly : 0);
        t[0][i] = c;
    }
    // Each table is derived from the one before it, so k has to run upwards from a finished table
    // 0.
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

// Built at compile time: 8 tables of 256 eight-byte entries, 16 KiB in all.
constexpr DbCrcTables kDbCrcTables = DbMakeCrcTables();

// Holds the running state of one sum. Input may arrive in pieces of any size, and the result
// depends only on the joined bytes, so path components "ab", "c" and "a", "bc" give the same
// checksum.
class DbCrc64 {
public:
    void process_bytes(const void* bytes, size_t n) {
        const auto& t = kDbCrcTables;
        const auto* p = static_cast<const uint8_t*>(bytes);
        uint64_t c = state_;
        for (; n >= 8; n -= 8, p += 8) {
            uint64_t w;
            // The copy allows p to have any alignment, which matters because names and row parts
            // start anywhere.
            std::memcpy(&w, p, 8);
            c ^= w;
            // The low byte of c is the earliest of the eight and still has seven bytes after it,
            // hence table 7. The top byte is the last one and uses table 0.
            c = t[7][c & 0xFF] ^ t[6][c >> 8 & 0xFF] ^ t[5][c >> 16 & 0xFF] ^ t[4][c >> 24 & 0xFF] ^
                t[3][c >> 32 & 0xFF] ^ t[2][c >> 40 & 0xFF] ^ t[1][c >> 48 & 0xFF] ^ t[0][c >> 56];
        }
        // The zero to seven bytes left over go one at a time and give the same state the wide step
        // would have reached.
        for (; n != 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
        state_ = c;
    }
    // Does not alter the state, so more bytes may follow. With no input at all the result is 0.
    uint64_t checksum() const { return ~state_; }

private:
    uint64_t state_ = ~uint64_t{0};
};

constexpr const char* kDbEntrySource = QS_ASSERT_SOURCE("fs/SyncFileEntry");
constexpr const char* kDbHeapSource = QS_ASSERT_SOURCE("util/util");
// These numbers are handed to the assertion calls as the line to report. They are constants rather
// than the real position, so a reported number does not change when code moves.
constexpr int kDbLineHeapAlloc = 89;
constexpr int kLineTimeTooLarge = 415;
constexpr int kLineMTimeTooLarge = 469;
constexpr int kLineCTimeTooLarge = 487;
constexpr int kLineDictCTimeTooLarge = 588;
constexpr int kLineBadHeaderSize = 815;
constexpr int kLineLengthMismatch = 844;
constexpr int kLineNoName = 851;
constexpr int kLineChecksumMismatch = 858;
// A current-layout record without a layout version: refused like any other
// damaged row, so one bad row cannot stop every start.
constexpr int kLineNoLayoutVersion = 4931;

constexpr size_t kDbHeader = SyncFileEntry::kDatabaseHeaderSize;
// A row states its own header length. Anything from kDbHeader up to this bound is accepted, and
// header bytes beyond kDbHeader are skipped on reading.
constexpr size_t kDbMaxHeader = 104;
constexpr size_t kDbChecksumAt = 8;
constexpr size_t kDbFixedAt = 24;
// Offset in the row, which is 52 bytes into the image copied from inode_. WriteBinary overwrites
// this word after the bulk copy, so the number has to follow flags_ if the class members are
// moved.
constexpr size_t kDbFlagsAt = 76;
constexpr size_t kDbFixedBytes = kDbHeader - kDbFixedAt;
// Bits 10 to 21 of the packed word, mask 0x3FFC00. In the old layout they are twelve error bits;
// in the current one the low eight of them hold the layout version.
constexpr uint32_t kDbLegacyBitsShift = 10;
constexpr uint32_t kDbLegacyBitsMask = 0xFFFu << kDbLegacyBitsShift;
constexpr uint32_t kDbLayoutVersion = 1;

// A field's number is also its bit in the presence word and sets its place in the blob, where
// fields lie in ascending order. Renumbering one would make stored rows unreadable.
constexpr uint32_t kDbNameField = 0;
constexpr uint32_t kDbNameOnDiskField = 1;
constexpr uint32_t kDbSignatureField = 2;
constexpr uint32_t kDbHashField = 3;
constexpr uint32_t kDbLinkField = 4;
constexpr uint32_t kDbAclField = 5;
constexpr uint32_t kDbEtagField = 6;
constexpr uint32_t kDbLastSeenField = 16;
constexpr uint32_t kDbErrorField = 17;
constexpr uint32_t kDbVersionField = 19;
constexpr uint32_t kDbVersionHashField = 20;
constexpr uint32_t kDbVersionEtagField = 21;
constexpr uint32_t kDbVersionAclField = 22;
constexpr uint32_t kDbOldVersionOTimeField = 23;
constexpr uint32_t kDbEntryHashField = 24;
constexpr uint32_t kDbOldSubtreeTimeField = 25;
constexpr uint32_t kDbRMTimeField = 26;
constexpr uint32_t kDbRCTimeField = 27;
constexpr uint32_t kDbFileIdField = 28;
// Byte of field 19 whose high bits meant something else in the old layout.
constexpr size_t kDbOldVersionFlagsByte = 20;

constexpr uint32_t DbBit(SyncFileEntry::FlagBit b) { return 1u << b; }

// Transient and tree-only marks no stored record keeps.
constexpr uint32_t kDbClearedOnLoad = DbBit(SyncFileEntry::forceIndex) | DbBit(SyncFileEntry::modified) |
                                    DbBit(SyncFileEntry::forceUpdate) | DbBit(SyncFileEntry::pendingFSEvent) |
                                    DbBit(SyncFileEntry::needChildrenTreeHash) |
                                    DbBit(SyncFileEntry::availabilityStale) | DbBit(SyncFileEntry::inTree) |
                                    DbBit(SyncFileEntry::childrenModified) | DbBit(SyncFileEntry::childrenHavePieces) |
                                    DbBit(SyncFileEntry::pendingFolderScan);
// Both marks are in the cleared set as well. The readers clear first and set second, so they end
// up on whatever the stored word said.
constexpr uint32_t kDbSetOnLoad = DbBit(SyncFileEntry::needChildrenTreeHash) | DbBit(SyncFileEntry::availabilityStale);
// The tagged reader keeps a stored pending file-system event.
constexpr uint32_t kDbClearedOnConvert = kDbClearedOnLoad & ~DbBit(SyncFileEntry::pendingFSEvent);

// Reads through memcpy because a field in a row or blob need not be aligned for its type.
uint32_t DbGetLE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t DbGetLE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void DbPutLE32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void DbPutLE64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The stored form with its checksum bytes taken as zero.
void DbCrcRecord(DbCrc64& crc, const uint8_t* data, size_t length) {
    static constexpr uint8_t kZeros[8] = {};
    // Splits the row into the bytes before the checksum, the checksum slot and the rest, and copes
    // with rows that end early. A length of 100 feeds 8 bytes, 8 zeros and then 84 bytes from
    // offset 16; a length of 12 feeds 8 bytes and 4 zeros.
    const size_t head = length < kDbChecksumAt ? length : kDbChecksumAt;
    crc.process_bytes(data, head);
    if (length <= kDbChecksumAt) return;
    const size_t zeros = length - kDbChecksumAt < 8 ? length - kDbChecksumAt : 8;
    // Zeros are fed in rather than skipped, so the slot still counts towards the length. The
    // writer sums before it stores the checksum and the checker sums afterwards, and both see the
    // same bytes.
    crc.process_bytes(kZeros, zeros);
    if (length > kDbChecksumAt + 8) crc.process_bytes(data + kDbChecksumAt + 8, length - kDbChecksumAt - 8);
}

uint8_t* DbHeapBlob(size_t size) {
    void* p = MemAlloc(size);
    if (p == nullptr) AssertFailed(kDbHeapSource, kDbLineHeapAlloc, kAssertCode);
    return static_cast<uint8_t*>(p);
}

// The 32-bit time a tagged element holds, or false when it is neither -1
// nor below the unset value.
bool DbTaggedTime(uint64_t value, uint32_t* out) {
    // All ones is how the tagged form says that no time is set.
    if (value == ~uint64_t{0}) {
        *out = SyncFileEntry::kUnsetTime;
        return true;
    }
    // The unset value itself is refused too, since it could not be told apart from a missing time.
    // On refusal the output is left untouched.
    if (value >= SyncFileEntry::kUnsetTime) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Whether the fields the presence bits name take exactly the n bytes at
// blob. Every prefix is read only within the bytes left, so a damaged row
// cannot send the walk past its end.
bool DbBlobSizeIs(const uint8_t* blob, size_t n, uint32_t presence) {
    size_t at = 0;
    // Clearing the lowest set bit each round visits the fields in ascending order: presence
    // 0b10011 visits 0, 1 and 4. Bits from kFieldCount upwards are masked off and have no
    // influence on the size.
    for (uint32_t bits = presence & ((1u << FileEntryExtra::kFieldCount) - 1); bits != 0; bits &= bits - 1) {
        const FileEntryExtra::FieldLayout layout =
            FileEntryExtra::GetFieldLayout(static_cast<uint32_t>(__builtin_ctz(bits)));
        // The checks below keep at no larger than n, so this subtraction cannot wrap.
        const size_t left = n - at;
        if (layout.prefixWidth == 0) {
            if (layout.fixedSize > left) return false;
            at += layout.fixedSize;
            continue;
        }
        if (layout.prefixWidth > left) return false;
        uint64_t value = 0;
        // The length prefix is little-endian: a two-byte prefix 0x2C 0x01 gives 300.
        for (uint32_t i = 0; i < layout.prefixWidth; ++i) value |= uint64_t{blob[at + i]} << (8 * i);
        // Compared with the bytes left instead of adding to at first, because a huge damaged
        // length could overflow that sum and appear to fit.
        if (value > left - layout.prefixWidth) return false;
        at += layout.prefixWidth + value;
    }
    // Bytes left over are as wrong as missing ones. With no presence bits set, only an empty blob
    // passes.
    return at == n;
}

// The parser has two integer types and two string types; the dictionary reader accepts either of
// each pair.
bool DbIsInt(const BencEntity& v) { return v.GetType() == BENC_INT || v.GetType() == BENC_BIGINT; }
bool DbIsString(const BencEntity& v) { return v.GetType() == BENC_STRING || v.GetType() == BENC_BYTES; }

}  // namespace

// ---- construction ----

SyncFileEntry::SyncFileEntry(const uint8_t* data, size_t length, const PathVectorT<std::string>& path,
                             BaseAllocator* allocator, const ShareContext& ctx, uint64_t expectedChecksum) {
    // A row shorter than the header is not read at all, so the entry keeps its initial values.
    // Only a row that was read and refused sets the state to kUnknown.
    if (length >= kDbHeader && !ReadDatabaseRecord(data, length, allocator, expectedChecksum)) SetStateRaw(kUnknown);
    // Has to follow the read, because ReadDatabaseRecord destroys the root record and resets
    // third_. It is made after a refused row as well, so the entry still knows its path.
    if (allocator == nullptr) third_ = new RootRecord{path, nullptr, ctx.GetRootPathShared()};
}

SyncFileEntry::SyncFileEntry(const uint8_t* data, size_t length, BaseAllocator* allocator,
                             uint64_t expectedChecksum) {
    // Without a path there is nothing to build a root record from, so this form makes none, even
    // when the allocator is null.
    if (length >= kDbHeader && !ReadDatabaseRecord(data, length, allocator, expectedChecksum)) SetStateRaw(kUnknown);
}

SyncFileEntry::SyncFileEntry(const uint8_t* data, size_t length, const PathVectorT<std::string>& path,
                             uint64_t& inodeCounter, const ShareContext& ctx)
    : third_(new RootRecord) {
    // The conversion writes members as it parses, so a refused entry can hold some of its fields.
    // Its root record stays, but without path and root, and kUnknown is what marks it.
    if (!ConstructFromBinSerializer(data, length, inodeCounter, ctx)) {
        SetStateRaw(kUnknown);
        return;
    }
    GetRootRecord()->relativePath = path;
    GetRootRecord()->root = ctx.GetRootPathShared();
}

// ---- writing ----

void SyncFileEntry::WriteBinary(ByteVector& out) const {
    static_assert(offsetof(SyncFileEntry, presence_) + sizeof(presence_) - offsetof(SyncFileEntry, inode_) ==
                      kDbFixedBytes,
                  "the fixed fields from inode on are the stored header's tail");
    const uint64_t n = FileEntryExtra(this).GetSize();
    out.resize(kDbHeader + n);
    uint8_t* p = out.data();
    // Bytes 4 to 7 and 16 to 23 are not filled later, yet the CRC covers them. They must be zero
    // and not leftovers of a reused buffer.
    std::memset(p, 0, kDbFixedAt);
    // The reader finds the start of the blob from this number, not from its own header constant.
    DbPutLE32(p, kDbHeader);
    // Copies the members as they lie in memory, from inode_ through presence_. Reordering,
    // resizing or inserting members in that range changes the stored format.
    std::memcpy(p + kDbFixedAt, &inode_, kDbFixedBytes);
    // Only the row loses the modified mark; the entry itself is unchanged. This has to come before
    // the checksum, which covers the word.
    DbPutLE32(p + kDbFlagsAt, flags_ & ~DbBit(modified));
    if (n != 0) std::memcpy(p + kDbHeader, extra_, n);

    DbCrc64 crc;
    DbCrcRecord(crc, p, kDbHeader + n);
    if (IsInTree()) {
        // The names from the root's child down; a short fixed stack covers
        // nearly every depth without allocating.
        const SyncFileEntry* stack[64];
        std::vector<const SyncFileEntry*> deep;
        size_t depth = 0;
        // Climbs from the entry to the root and stops at the node without a parent, so the root's
        // own name is not part of the sum.
        for (const SyncFileEntry* e = this; e->GetParent() != nullptr; e = e->GetParent()) {
            if (depth < std::size(stack)) stack[depth] = e;
            else deep.push_back(e);
            ++depth;
        }
        // The overflow list holds the levels nearest the root, so it goes first and backwards. At
        // depth 70 the six topmost names come from here and the other 64 from the stack; for
        // a/b/c.txt the order fed is a, b, c.txt.
        for (size_t i = deep.size(); i-- > 0;) crc.process_bytes(deep[i]->GetName().data(), deep[i]->GetName().size());
        for (size_t i = depth < std::size(stack) ? depth : std::size(stack); i-- > 0;) {
            const std::string_view name = stack[i]->GetName();
            crc.process_bytes(name.data(), name.size());
        }
    } else if (const RootRecord* record = GetRootRecord()) {
        // Outside the tree there are no parents to follow, so the path kept in the root record
        // takes their place. An entry with no record is summed without a path.
        for (const std::string_view c : record->relativePath) crc.process_bytes(c.data(), c.size());
    }
    DbPutLE64(p + kDbChecksumAt, crc.checksum());
}

// Repeats the sum of WriteBinary from a stored row and its path as text. Both must feed the same
// components in the same order, so a change to one needs the same change in the other. A result
// that differs from bytes 8 to 15 of the row shows that row or path has changed.
uint64_t SyncFileEntry::ComputeBinaryChecksum(const uint8_t* data, size_t length, std::string_view path,
                                              char delimiter) {
    DbCrc64 crc;
    DbCrcRecord(crc, data, length);
    // A root or cloud prefix is a component of its own, delimiter included.
    if (!path.empty() && (path[0] == delimiter || CloudPathT<std::string_view>::IsCloudPath(path))) {
        const PathVectorT<std::string_view> components(path, delimiter);
        for (const std::string_view c : components) crc.process_bytes(c.data(), c.size());
        return crc.checksum();
    }
    // Components are the text between delimiters: the text without them.
    while (!path.empty()) {
        // The path a/b/c.txt feeds a, b and c.txt. An empty component between two delimiters adds
        // no bytes, and a trailing delimiter just ends the loop.
        const size_t cut = path.find(delimiter);
        const std::string_view c = path.substr(0, cut);
        crc.process_bytes(c.data(), c.size());
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return crc.checksum();
}

// ---- reading the database form ----

bool SyncFileEntry::ReadDatabaseRecord(const uint8_t* data, size_t length, BaseAllocator* allocator,
                                       uint64_t expectedChecksum) {
    // Whatever the record held goes first: it is rebuilt from scratch.
    if (extra_ != nullptr) {
        // Must be decided before the row overwrites flags_, because IsInTree describes the old
        // blob. The given allocator takes back only the blob of an entry outside the tree;
        // FreeBlob handles the rest.
        if (allocator != nullptr && !IsInTree()) allocator->Free(extra_);
        else FreeBlob();
        extra_ = nullptr;
    }
    // Goes before third_ is cleared, or the record could no longer be reached.
    DestroyRootRecord();
    third_ = nullptr;
    children_ = nullptr;
    // No blob exists from here until the row has passed its checks, so no presence bit may claim a
    // field.
    presence_ = 0;

    // Stays zero for null or short data, which the range check below then refuses.
    size_t h = 0;
    if (data != nullptr && length >= kDbHeader) {
        h = DbGetLE32(data);
        // The length is looked for in the second word when the first one is zero.
        if (h == 0) h = DbGetLE32(data + 4);
    }
    if (h < kDbHeader || h > kDbMaxHeader) {
        ReportAssertFailure(kDbEntrySource, kLineBadHeaderSize, kAssertCode);
        return false;
    }
    // Within bounds, as a header length that passed the range check implies at least kDbHeader
    // bytes of data. It fills flags_, packed_ and presence_ at once, and the checks below rely on
    // them.
    std::memcpy(&inode_, data + kDbFixedAt, kDbFixedBytes);
    flags_ = (flags_ & ~kDbClearedOnLoad) | kDbSetOnLoad;

    // A refused row keeps its copied fixed fields but loses its presence bits, since extra_ is
    // still null. The constructors turn the false result into kUnknown.
    auto refuse = [this](int line) {
        presence_ = 0;
        ReportAssertFailure(kDbEntrySource, line, kAssertCode);
        return false;
    };
    // Every prefix is read within the bytes left, so a damaged row cannot
    // send the walk past its end.
    const size_t n = length > h ? length - h : 0;
    // The length test comes first: for a row shorter than its stated header n is 0, and data + h
    // would point past the end.
    if (length < h || !DbBlobSizeIs(data + h, n, presence_)) return refuse(kLineLengthMismatch);
    if (!(presence_ >> kDbNameField & 1)) return refuse(kLineNoName);
    // The sum is not computed here. The caller has to work it out from the same row and path and
    // pass it in.
    if (DbGetLE64(data + kDbChecksumAt) != expectedChecksum) return refuse(kLineChecksumMismatch);
    // Bits 10 to 17 of the packed word hold the layout version, which WriteBinary stores as part
    // of the fixed fields.
    if (HasFlag(currentLayout) && (packed_ >> 10 & 0xFF) == 0) return refuse(kLineNoLayoutVersion);

    extra_ = allocator != nullptr ? static_cast<uint8_t*>(allocator->Alloc(n)) : DbHeapBlob(n);
    if (extra_ == nullptr) AssertFailed(kDbHeapSource, kDbLineHeapAlloc, kAssertCode);
    std::memcpy(extra_, data + h, n);

    // Works on presence_ and extra_ of this entry, so it is made only once both are in place.
    FileEntryExtra extra(this);
    // Without a stored entry hash the entry is marked so that the hash is computed again.
    if (!extra.Has(kDbEntryHashField)) flags_ |= DbBit(needTreeHash) | DbBit(availabilityStale);

    if (!HasFlag(currentLayout)) {
        // Remembered across the upgrade and put back at its end, so that moving a row to the
        // current layout does not by itself mark the entry as modified.
        const bool wasModified = HasFlag(modified);
        // With only bit 12 of the packed word set, legacy is 4 and the result is a single record
        // with code 3. When no bit is set, an error field already in the blob is left alone.
        if (const uint32_t legacy = (packed_ & kDbLegacyBitsMask) >> kDbLegacyBitsShift) {
            const std::vector<ErrorStatus> records = ConvertLegacyErrorBits(GetType(), legacy);
            if (records.empty()) extra.Remove(kDbErrorField, allocator);
            else extra.Set(kDbErrorField, records.data(), records.size() * sizeof(ErrorStatus),
                           records.size() * sizeof(ErrorStatus), allocator);
        }
        extra.Remove(kDbOldVersionOTimeField, allocator);
        extra.Remove(kDbOldSubtreeTimeField, allocator);
        // Byte 20 is the low byte of the version's flags word. Only its low four bits are kept, so
        // 0xF3 becomes 0x03. The pointer is fetched after the edits above because they may
        // rearrange the blob.
        if (extra.Has(kDbVersionField)) const_cast<uint8_t*>(extra.Get(kDbVersionField))[kDbOldVersionFlagsByte] &= 0x0F;
        // Replaces the error bits with layout version 1, so it must follow their conversion.
        // Together with currentLayout it keeps a later load from reading the version as an error
        // bit.
        packed_ = (packed_ & ~kDbLegacyBitsMask) | kDbLayoutVersion << kDbLegacyBitsShift;
        SetFlag(currentLayout, true);
        SetFlag(modified, wasModified);
    }
    // For a file with content a stored indexed mark does not survive loading; other entries keep
    // theirs.
    if (IsFileWithContent()) SetFlag(indexed, false);
    return true;
}

// Bits 0 to 9 become codes 1 to 10, bit 10 becomes 0x80000001 and bit 11 becomes 11. Both readers
// use it, one with twelve bits from the packed word and one with the byte of key 42.
std::vector<SyncFileEntry::ErrorStatus> SyncFileEntry::ConvertLegacyErrorBits(FileType type, uint32_t bits) {
    constexpr int32_t kFolderBoth = 12;
    constexpr int32_t kBit10Code = static_cast<int32_t>(0x80000001u);
    constexpr int32_t kBit11Code = 11;
    std::vector<ErrorStatus> out;
    // A directory with both lowest bits gets the single code 12 in their place. Bits 0b111 give 12
    // and 3 for a directory, but 1, 2 and 3 for any other type. Clearing the two bits stops the
    // loop from adding them again.
    if (type == FT_DIRECTORY && (bits & 3) == 3) {
        out.emplace_back(kFolderBoth, -1);
        bits &= ~3u;
    }
    for (int32_t i = 1; i <= 10; ++i)
        if (bits >> (i - 1) & 1) out.emplace_back(i, -1);
    if (bits >> 10 & 1) out.emplace_back(kBit10Code, -1);
    if (bits >> 11 & 1) out.emplace_back(kBit11Code, -1);
    return out;
}

// ---- reading the tagged form ----

bool SyncFileEntry::ConstructFromBinSerializer(const uint8_t* data, size_t length, uint64_t& inodeCounter,
                                               const ShareContext& ctx) {
    BinarySerializerReader reader;
    if (!reader.Open(data, length)) return false;
    // Assumed until an entry hash turns up under key 29.
    SetFlag(needTreeHash, true);
    const ByteVector logName(ctx.GetLogName());
    constexpr const char* kFunction = "ConstructFromBinSerializer";

    // Every buffer the builder points to lives until WriteAll.
    FileEntryExtra::Builder builder;
    std::string name;
    ByteVector hash;
    std::string link;
    ByteVector signature;
    ByteVector bitmap;
    std::string nameOnDisk;
    ByteVector entryHash;
    FileID fileId;
    uint8_t fileIdBytes[FileID::kByteSize];
    uint8_t rmtime[4];
    uint8_t rctime[4];
    std::vector<uint8_t> aclIds;
    // The same three values can come from the dictionary of key 1 or from keys of their own. They
    // are kept apart until the stream ends, so which one wins does not depend on the order of
    // elements.
    std::optional<std::string> dictEtag;
    std::optional<uint32_t> dictWriteTimes;
    std::optional<uint32_t> dictCTime;
    std::string keyEtag;
    std::optional<uint32_t> keyWriteTimes;
    std::optional<uint32_t> keyCTime;
    uint32_t legacyBits = 0;
    PVInfo version;
    bool lastSeenDropped = false;

    auto fail = [](int line) {
        ReportAssertFailure(kDbEntrySource, line, kAssertCode);
        return false;
    };
    // Turns a serialised ACL into the id under which ctx.acls keeps it. An ACL that cannot be
    // parsed or is invalid, or a context without an ACL store, fails the whole conversion and
    // leaves the id untouched.
    auto internAcl = [&](const char* invalidText, const char* rejectedText, uint32_t* id) {
        std::unique_ptr<FSAclBase> acl = FSAclBase::FromBytes(reader.Payload(), reader.PayloadSize());
        if (acl == nullptr) {
            LogPrint(LOG_FILES, invalidText, &logName, kFunction);
            return false;
        }
        if (!acl->IsValid(ctx) || ctx.acls == nullptr) {
            const std::string text = SerializeAcl(*acl);
            LogPrint(LOG_FILES, rejectedText, &logName, kFunction, text.c_str());
            return false;
        }
        *id = ctx.acls->Intern(acl).first;
        return true;
    };
    auto flag = [&](FlagBit bit) { SetFlag(bit, reader.GetInt8() != 0); };
    auto versionFlag = [&](uint32_t bit) {
        version.flags = reader.GetInt8() != 0 ? (version.flags | bit) : (version.flags & ~bit);
    };

    uint8_t key = 0;
    while (reader.ParseNext(&key)) {
        switch (key) {
            case 1: {
                // An empty payload or one that is not a dictionary is ignored and does not fail
                // the entry.
                if (reader.PayloadSize() == 0) break;
                BencodedDict dict(reader.GetBytes());
                if (dict.GetType() != BENC_DICT) break;
                if (const BencEntity* v = dict.Get("write_times"); v && DbIsInt(*v)) {
                    dictWriteTimes = static_cast<uint32_t>(v->GetInt64(0)) & 3;
                    dict.Erase("write_times");
                }
                if (const BencEntity* v = dict.Get("etag"); v && DbIsString(*v)) {
                    // Copied out before the erase, which ends the life of the element v points to.
                    dictEtag = std::string(v->GetStringView());
                    dict.Erase("etag");
                }
                if (const BencEntity* v = dict.Get("ctime"); v && DbIsInt(*v)) {
                    uint32_t t;
                    if (!DbTaggedTime(static_cast<uint64_t>(v->GetInt64(0)), &t)) return fail(kLineDictCTimeTooLarge);
                    dictCTime = t;
                    dict.Erase("ctime");
                }
                // Recognised members were erased above, so whatever remains is unknown or has an
                // unexpected type. A dictionary with only etag and ctime passes; one whose etag is
                // an integer does not.
                if (!dict.GetDictMap().empty()) {
                    const std::string json = BencToJson(dict);
                    LogPrintMasked(LOG_FILES, "FC[%R]: Unexpected extra fields upon upgrade %s", &logName,
                                   json.c_str());
                    // Written without them the record would lose them.
                    return false;
                }
                break;
            }
            case 2: SetStateRaw(static_cast<SyncFileState>(reader.GetInt8() & 0xF)); break;
            case 3:
                if (!DbTaggedTime(reader.GetInt64(), &time_)) return fail(kLineTimeTooLarge);
                break;
            case 4: SetTypeRaw(static_cast<FileType>(reader.GetInt8() & 0xF)); break;
            // Either key sets the modification time, and the later one in the stream wins.
            case 5:
            case 21:
                if (!DbTaggedTime(reader.GetInt64(), &mtime_)) return fail(kLineMTimeTooLarge);
                break;
            case 6: size_ = reader.GetInt64(); break;
            case 7: reader.GetBytes(&hash); break;
            case 8: totalPieces_ = static_cast<uint32_t>(reader.GetInt64()); break;
            case 9: reader.GetString(&link); break;
            case 10: perm_ = reader.GetInt32(); break;
            case 11:
                // A payload of any other length is ignored and leaves the owner as it was. Key 56
                // carries the owner's id directly, without a lookup.
                if (reader.PayloadSize() == sizeof(PeerID::bytes) && ctx.peerIds != nullptr) {
                    PeerID peer;
                    reader.CopyPayload(peer.bytes.data(), peer.bytes.size());
                    ownerId_ = ctx.peerIds->GetOrAdd(peer).first;
                }
                break;
            // Known keys whose content is dropped. Listing them keeps them out of the log message
            // for unexpected keys.
            case 12:
            case 27:
            case 30:
            case 41:
            case 55: break;
            case 13: reader.GetBytes(&signature); break;
            case 14: {
                const uint32_t count = static_cast<uint32_t>(reader.GetInt64());
                if (count == havePieces_) break;
                SetFlag(availabilityStale, true);
                havePieces_ = count;
                // Compared with the total as read so far, so key 8 has to come before this key for
                // its value to count.
                lastSeenDropped = count == totalPieces_;
                break;
            }
            case 15: reader.GetBytes(&bitmap); break;
            case 16: version.type = reader.GetInt8(); break;
            // Times of the version are clamped and do not stop the conversion, unlike the entry's
            // own times, which fail it when out of range.
            case 17: version.mtime = ClampToUInt32(reader.GetInt64()); break;
            case 18: version.size = reader.GetInt64(); break;
            case 19: reader.GetBytes(&version.hash); break;
            case 20: reader.GetString(&nameOnDisk); break;
            case 22: DbPutLE32(rmtime, ClampToUInt32(reader.GetInt64())); builder.SetBytes(kDbRMTimeField, rmtime, 4); break;
            case 23: flag(invalidated); break;
            case 24: flag(selected); break;
            case 25: flag(ignored); break;
            case 26: flag(pendingDiskOperation); break;
            case 28: flag(streamInFile); break;
            case 29:
                reader.GetBytes(&entryHash);
                SetFlag(needTreeHash, false);
                break;
            case 31: otime_ = reader.GetInt64(); break;
            case 32: {
                // The name is a tagged stream of its own, in which only key 1 is accepted. Any
                // other key empties the name and ends the inner loop, and an entry without a name
                // is refused at the end.
                name.clear();
                BinarySerializerReader nested;
                if (!nested.Open(reader.Payload(), reader.PayloadSize())) {
                    LogPrint(LOG_FILES, "FC[%R]: SyncFileEntry::%S() invalid path data", &logName, "DeserializeName");
                    break;
                }
                uint8_t nestedKey = 0;
                while (nested.ParseNext(&nestedKey)) {
                    if (nestedKey != 1) {
                        LogPrint(LOG_FILES, "FC[%R]: SyncFileEntry::%S() unexpected key %u", &logName,
                                 "DeserializeName", uint32_t{nestedKey});
                        name.clear();
                        break;
                    }
                    nested.GetString(&name);
                }
                // A name that would not fit its field, counting one byte beyond the text, is
                // dropped whole and not cut, which also leads to refusal.
                if (name.size() + 1 > FileEntryExtra::MaxDataLength(kDbNameField)) name.clear();
                break;
            }
            case 34:
                if (reader.PayloadSize() >= FileID::kByteSize) {
                    fileId = FileID::FromBytes(reader.Payload(), reader.PayloadSize());
                    fileId.ToBytes(fileIdBytes);
                    builder.SetBytes(kDbFileIdField, fileIdBytes, sizeof(fileIdBytes));
                }
                break;
            case 37: flag(alwaysSelected); break;
            case 38: {
                // Whether the record is linked is this record's own business,
                // also when the stream fails later on.
                const uint32_t stored = (reader.GetInt32() | DbBit(exists)) & ~DbBit(pendingFSEvent);
                // Replaces the marks set by earlier elements, while single-flag keys that come
                // later still change the result.
                flags_ = (stored & ~DbBit(inTree)) | (flags_ & DbBit(inTree));
                break;
            }
            case 39: {
                uint32_t id = 0;
                if (!internAcl("FC[%R]: SyncFileEntry::%S() invalid acl (corrupted database)",
                               "FC[%R]: SyncFileEntry::%S() invalid acl %s", &id))
                    return false;
                uint8_t bytes[4];
                DbPutLE32(bytes, id);
                // Keys 39 and 57 add to one list of four-byte ids in stream order; the first
                // interns a full ACL and the second already carries an id.
                aclIds.insert(aclIds.end(), bytes, bytes + 4);
                break;
            }
            case 40:
                if (!internAcl("FC[%R]: SyncFileEntry::%S() invalid acl (pvinfo) (corrupted database)",
                               "FC[%R]: SyncFileEntry::%S() invalid acl (pvinfo) %s", &version.aclId))
                    return false;
                break;
            case 42: legacyBits = reader.GetInt8(); break;
            case 43: flag(exists); break;
            case 44: versionFlag(PVInfo::kLocal); break;
            case 45: reader.GetString(&keyEtag); break;
            case 46: reader.GetString(&version.etag); break;
            case 47: {
                uint32_t t;
                if (!DbTaggedTime(reader.GetInt64(), &t)) return fail(kLineCTimeTooLarge);
                keyCTime = t;
                break;
            }
            case 48: DbPutLE32(rctime, ClampToUInt32(reader.GetInt64())); builder.SetBytes(kDbRCTimeField, rctime, 4); break;
            case 49: version.ctime = ClampToUInt32(reader.GetInt64()); break;
            case 50: keyWriteTimes = reader.GetInt8() & 3u; break;
            case 51: inode_ = reader.GetInt64(); break;
            case 53: versionFlag(PVInfo::kPlaceholder); break;
            case 54: versionFlag(PVInfo::kPartialPlaceholder); break;
            case 56: ownerId_ = reader.GetInt32(); break;
            case 57: {
                uint8_t bytes[4];
                DbPutLE32(bytes, reader.GetInt32());
                aclIds.insert(aclIds.end(), bytes, bytes + 4);
                break;
            }
            case 58: version.aclId = reader.GetInt32(); break;
            // An unknown key is logged and skipped, and the rest of the stream is still read.
            default:
                LogPrint(LOG_FILES, "FC[%R]: SyncFileEntry::%S() unexpected key %u", &logName, kFunction,
                         uint32_t{key});
                break;
        }
    }

    flags_ = (flags_ & ~kDbClearedOnConvert) | kDbSetOnLoad;
    // Written in the current layout, so its version is never read back as
    // a legacy error bit.
    SetFlag(currentLayout, true);
    SetWriteTimesRaw(dictWriteTimes.value_or(keyWriteTimes.value_or(0)));
    ctime_ = dictCTime.value_or(keyCTime.value_or(kUnsetTime));
    // A dictionary etag wins even when it is empty, because only its presence is tested.
    const std::string etag = dictEtag.value_or(keyEtag);
    // An inode of 0 counts as not assigned. With the counter at 7 the entry gets 7 and the next
    // one 8. The number is used up even if the entry is refused below for want of a name.
    if (inode_ == 0) inode_ = inodeCounter++;

    uint8_t versionFixed[24];
    uint8_t versionAcl[4];
    // Comes after the transient flags were cleared, or the modified mark would be wiped again. The
    // version is stored even when Validate returns false.
    if (version.type != 0 && !version.Validate()) SetModified(true, false);
    if (version.type != 0) {
        // Fixed layout of field 19: mtime at 0, ctime at 4, size at 8, type at 16 and flags at 20.
        // The old-layout upgrade of database rows patches the flags at that same offset.
        DbPutLE32(versionFixed, version.mtime);
        DbPutLE32(versionFixed + 4, version.ctime);
        DbPutLE64(versionFixed + 8, version.size);
        DbPutLE32(versionFixed + 16, version.type);
        DbPutLE32(versionFixed + 20, version.flags);
        builder.SetBytes(kDbVersionField, versionFixed, sizeof(versionFixed));
        builder.SetBytes(kDbVersionHashField, version.hash.data(), version.hash.size());
        builder.SetBytes(kDbVersionEtagField, version.etag.data(), version.etag.size());
        if (version.aclId != PVInfo::kNoAcl) {
            DbPutLE32(versionAcl, version.aclId);
            builder.SetBytes(kDbVersionAclField, versionAcl, sizeof(versionAcl));
        }
    }
    builder.SetString(kDbNameField, name);
    builder.SetString(kDbNameOnDiskField, nameOnDisk);
    // A signature of any length other than 64 bytes is left out, and the conversion goes on.
    if (signature.size() == 64) builder.SetBytes(kDbSignatureField, signature.data(), signature.size());
    builder.SetBytes(kDbHashField, hash.data(), hash.size());
    builder.SetString(kDbLinkField, link);
    builder.SetBytes(kDbAclField, aclIds.data(), aclIds.size());
    builder.SetString(kDbEtagField, etag);
    builder.SetBytes(kDbEntryHashField, entryHash.data(), entryHash.size());
    // Key 29 cleared needTreeHash on sight, and key 38 may have replaced the flags. Asking the
    // builder settles it by whether the hash is really going to be stored.
    if (!builder.IsSet(kDbEntryHashField)) flags_ |= DbBit(needTreeHash) | DbBit(availabilityStale);
    // Runs after the loop because the result depends on the entry's type, which may arrive after
    // the error bits.
    const std::vector<ErrorStatus> errors = ConvertLegacyErrorBits(GetType(), legacyBits);
    builder.SetBytes(kDbErrorField, errors.data(), errors.size() * sizeof(ErrorStatus));
    if (lastSeenDropped) builder.MarkRemoved(kDbLastSeenField);

    if (extra_ != nullptr) FreeBlob();
    presence_ = 0;
    // The blob is sized from the builder's total before WriteAll copies the collected buffers into
    // it.
    if (const uint64_t total = builder.GetTotalSize()) extra_ = DbHeapBlob(total);
    FileEntryExtra(this).WriteAll(builder);

    // Tested only after everything is written, so a nameless entry returns false with its other
    // fields filled in, but its piece bitmap is not passed on.
    if (name.empty()) return false;
    // The bitmap is not part of the blob. It goes to the piece storage, which is given this entry
    // once its fields are complete.
    if (!bitmap.empty() && ctx.pieces != nullptr) ctx.pieces->SetPieces(*this, bitmap.data(), bitmap.size());
    if (IsFileWithContent()) SetFlag(indexed, false);
    return true;
}
