/*
 * Checks how a record becomes bytes and is read back, in two forms: the database row that
 * WriteBinary produces, and the older tagged stream that ConstructFromBinSerializer converts.
 * Tests build a record with Bare or a stream with Tagged, change single words or keys, and load
 * the result, for rows together with a checksum over the bytes and the path. Refused input has to
 * leave the state unknown or return false. The cause is told apart by the assertion's line number
 * in the captured log, so these numbers have to follow the assertions they name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/TreeFixture.h"
#include "fs/util/BinarySerializer.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace sync_file_entry_database_test {

using Path = PathVectorT<std::string>;
using Status = SyncFileEntry::ErrorStatus;

// CRC-64/XZ bit by bit, independent of the table-driven one under test.
uint64_t ReferenceCrc64(const std::string& bytes) {
    // Bits are taken lowest first: the register shifts right, and the constant is mixed in
    // whenever a 1 falls out. Starting from all ones makes leading zero bytes change the result,
    // and the final inversion belongs to the same definition.
    uint64_t crc = ~0ULL;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (crc & 1 ? 0xC96C5795D7870F42ULL : 0);
    }
    return ~crc;
}

std::string Text(const ByteVector& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
// Copies the bytes instead of casting the pointer, so the offset needs no alignment. The value is
// in the host's byte order, which is little-endian on the machines this expects. There is no
// bounds check: at + 4 has to lie inside the vector.
uint32_t Le32(const ByteVector& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t Le64(const ByteVector& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
// Overwrites four bytes in place and never grows the vector, so the row must already be long
// enough.
void PutLe32(ByteVector& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A standalone record at path with only the fields the test sets.
std::unique_ptr<SyncFileEntry> Bare(const std::string& path, FileType type) {
    // The root record gets the whole path and the entry only its last component: "dir/file.txt"
    // gives the name "file.txt". The state is set to kCreated so that a successful load can be
    // told from a refused one, which ends in kUnknown.
    auto e = std::make_unique<SyncFileEntry>();
    const Path p(path, '/');
    e->GetRootRecord()->relativePath = p;
    e->SetName(p.GetFileName());
    e->SetTypeRaw(type);
    e->SetStateRaw(SyncFileEntry::kCreated);
    return e;
}

// The form read back with the checksum of the row's path.
std::unique_ptr<SyncFileEntry> Load(const ByteVector& row, const std::string& path, const ShareContext& ctx) {
    // The checksum is computed from the bytes as passed in, so the argument is right for this row
    // and path. A load fails on it only if the sum stored inside the row was made for other bytes
    // or another path.
    return std::make_unique<SyncFileEntry>(
        row.data(), row.size(), Path(path, '/'), nullptr, ctx,
        SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), path, '/'));
}

std::vector<Status> Statuses(const SyncFileEntry& e) { return e.GetErrorStatusList(); }

// Has to exist before the call whose log lines are wanted. The number becomes part of the text
// searched for, so an expectation points at one particular assertion and not merely at some
// failure.
struct Capture {
    LineCapture lines;
    bool Asserted(int line) { return lines.Has("assert failed sync/fs/SyncFileEntry:" + std::to_string(line)); }
};

// ---- the database form ----

TEST(EntryDatabaseForm, FolderNamedAIsNinetyTwoBytesGuardedByCrc64OfFormAndPath) {
    // The customary check string for CRCs proves the reference itself before anything is measured
    // against it.
    EXPECT_EQ(ReferenceCrc64("123456789"), 0x995DC9BBDF1939FAULL);
    ShareContext ctx;
    auto a = Bare("a", FT_DIRECTORY);
    a->SetModified(true, false);
    ByteVector row;
    a->WriteBinary(row);
    // The header takes 88 bytes and the name 4 more: a two-byte prefix holding 2, then the letter
    // and a closing zero, which the prefix counts. 88 + 4 = 92.
    ASSERT_EQ(row.size(), 92u);
    EXPECT_EQ(Le32(row, 0), 88u);
    EXPECT_EQ(Le32(row, 4), 0u);
    EXPECT_EQ(Le64(row, 16), 0u);
    // The explicit length of 4 keeps the zero bytes in the string. The literal is split because
    // "\x00a" would be read as a single hex escape.
    EXPECT_EQ(Text(row).substr(88), std::string("\x02\x00" "a\x00", 4));
    // The stored flags never carry the modified mark; the record keeps it.
    EXPECT_EQ(Le32(row, 76), a->GetFlags() & ~(1u << SyncFileEntry::modified));
    EXPECT_TRUE(a->IsModified());

    // The sum occupies bytes 8 to 15 and cannot cover itself, so it is taken as if those bytes
    // were zero. The path follows the row: here 92 bytes and then "a", 93 in all.
    std::string zeroed = Text(row);
    std::memset(zeroed.data() + 8, 0, 8);
    EXPECT_EQ(Le64(row, 8), ReferenceCrc64(zeroed + "a"));
    // The row passed in already holds its sum and the result is still the same, so the function
    // has to ignore what stands in that field.
    EXPECT_EQ(SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "a", '/'), Le64(row, 8));

    auto back = Load(row, "a", ctx);
    EXPECT_EQ(back->GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(back->GetName(), "a");
    EXPECT_EQ(back->GetPath(), "a");
    EXPECT_EQ(back->GetFlags(), a->GetFlags() & ~(1u << SyncFileEntry::modified));
    EXPECT_FALSE(back->IsModified());

    // The row's path is part of what the checksum guards.
    Capture capture;
    // The row still stores the sum made for "a" while the argument is computed for "b". The bytes
    // are intact, and the mismatch alone has to refuse them and leave no extra data behind.
    auto moved = Load(row, "b", ctx);
    EXPECT_TRUE(capture.Asserted(858));
    EXPECT_EQ(moved->GetStateRaw(), SyncFileEntry::kUnknown);
    EXPECT_EQ(moved->GetExtraBlob(), nullptr);
    EXPECT_EQ(moved->GetExtraPresence(), 0u);
}

TEST(EntryDatabaseForm, PathComponentsAreHashedWithoutDelimiters) {
    // A linked entry holds just its own name, so the path in the checksum has to be put together
    // from its parents. The delimiter serves only to split the string argument into components.
    tree_fixture::Tree t;
    SyncFileEntry* d = t.Add(&t.root(), "dir");
    SyncFileEntry* f = t.Add(d, "file.txt", FT_FILE);
    ByteVector row;
    f->WriteBinary(row);
    EXPECT_EQ(Le64(row, 8), SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "dir/file.txt", '/'));
    // The same components under another delimiter; another path differs.
    EXPECT_EQ(Le64(row, 8), SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "dir|file.txt", '|'));
    EXPECT_NE(Le64(row, 8), SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "dir/file.txu", '/'));

    auto standalone = Bare("dir/file.txt", FT_FILE);
    // The buffer is used again, so WriteBinary has to replace its content rather than append. The
    // standalone record takes its path from the root record and ends up with a sum for the same
    // path as the linked one.
    standalone->WriteBinary(row);
    EXPECT_EQ(Le64(row, 8), SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "dir/file.txt", '/'));
}

TEST(EntryDatabaseForm, DamagedRowsAreRefusedWithTheirLine) {
    // The damage is done first and the checksum computed afterwards, so a case reaches the check
    // it is meant for instead of stopping at the checksum.
    struct Case {
        const char* what;
        std::function<void(ByteVector&)> damage;
        int line;  // 0: accepted
    };
    // The header size is read from the first word, or from the second if the first is zero, so 0
    // followed by 88 is accepted. Sizes 88 and 96 pass, while 87, 105 and two zero words are
    // refused at the first check. A row that is one byte too long or too short has a valid header
    // and fails at the next one.
    const Case cases[] = {
        {"size at offset 4", [](ByteVector& r) { PutLe32(r, 0, 0), PutLe32(r, 4, 88); }, 0},
        {"header of 96 bytes",
         [](ByteVector& r) {
             // Eight filler bytes go in right after the known header and the size is raised to 96.
             // The reader has to step over them and still find the name.
             r.insert(r.begin() + 88, 8, 0xEE);
             PutLe32(r, 0, 96);
         },
         0},
        {"header 87", [](ByteVector& r) { PutLe32(r, 0, 87); }, 815},
        {"header 105", [](ByteVector& r) { PutLe32(r, 0, 105); }, 815},
        {"both size words zero", [](ByteVector& r) { PutLe32(r, 0, 0); }, 815},
        {"shorter than a header", [](ByteVector& r) { r.resize(60); }, 815},
        {"one byte more", [](ByteVector& r) { r.push_back(0); }, 844},
        {"one byte less", [](ByteVector& r) { r.pop_back(); }, 844},
        {"name prefix past the end", [](ByteVector& r) { r[88] = 0xFF, r[89] = 0xFF; }, 844},
        {"header larger than the row",
         [](ByteVector& r) {
             // A header of 100 is within the accepted range, but the row ends at 92. This tests
             // the header size against the row, not against its limits.
             PutLe32(r, 84, 0);
             r.resize(92);
             PutLe32(r, 0, 100);
         },
         844},
        {"no name",
         [](ByteVector& r) {
             // With the word at 84 cleared, the 88 bytes of header are a complete row as far as
             // sizes go. It gets past the length check and is refused at the next one for having
             // no name.
             PutLe32(r, 84, 0);
             r.resize(88);
         },
         851},
        {"checksum", [](ByteVector&) {}, 858},
        {"current layout without version", [](ByteVector& r) { PutLe32(r, 80, Le32(r, 80) & ~(0xFFu << 10)); }, 4931},
    };
    ShareContext ctx;
    auto source = Bare("dir/a", FT_DIRECTORY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVector row;
        source->WriteBinary(row);
        c.damage(row);
        // The checksum is right for the damaged bytes, except where it is
        // what the case damages.
        const uint64_t sum = SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "dir/a", '/');
        // Writing the sum into the row does not spoil it, since those bytes count as zero when it
        // is computed. The shortest row in the table has 60 bytes, so the field is there each
        // time.
        if (row.size() >= 16) std::memcpy(row.data() + 8, &sum, 8);
        // For the checksum case one bit of the expected value is flipped, so the row and the
        // argument disagree although the bytes are whole.
        const uint64_t expected =
            SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "dir/a", '/') ^ (c.line == 858 ? 1 : 0);
        Capture capture;
        SyncFileEntry e;
        const bool ok = e.ReadDatabaseRecord(row.data(), row.size(), nullptr, expected);
        EXPECT_EQ(ok, c.line == 0);
        if (c.line == 0) {
            EXPECT_EQ(e.GetName(), "a");
            // An accepted row must not log any assertion, even if its header is of an unusual
            // size.
            EXPECT_TRUE(capture.lines.Matching("assert failed").empty());
        } else {
            EXPECT_TRUE(capture.Asserted(c.line));
            EXPECT_EQ(e.GetExtraBlob(), nullptr);
            EXPECT_EQ(e.GetExtraPresence(), 0u);
        }
    }
}

TEST(EntryDatabaseForm, ShortFormIsNotReadAndRefusedFormLeavesStateUnknown) {
    ShareContext ctx;
    // 40 bytes cannot hold the 88-byte header. The constructor then leaves the record at its
    // defaults without logging an assertion, whereas ReadDatabaseRecord called directly with 60
    // bytes asserts.
    const ByteVector tiny(std::string(40, 'x'));
    Capture capture;
    SyncFileEntry untouched(tiny.data(), tiny.size(), Path("x", '/'), nullptr, ctx, 0);
    EXPECT_TRUE(capture.lines.Matching("assert failed").empty());
    EXPECT_EQ(untouched.GetFlags(), SyncFileEntry::kDefaultFlags);

    auto source = Bare("x", FT_FILE);
    ByteVector row;
    source->WriteBinary(row);
    // An expected checksum of 0 does not match the row, so the content is refused. The path comes
    // from the argument and not from the row, which is why it is there even so.
    SyncFileEntry refused(row.data(), row.size(), Path("x", '/'), nullptr, ctx, 0);
    EXPECT_EQ(refused.GetStateRaw(), SyncFileEntry::kUnknown);
    EXPECT_EQ(refused.GetPath(), "x");
}

TEST(EntryDatabaseForm, LoadingDropsTransientMarks) {
    ShareContext ctx;
    auto f = Bare("f", FT_FILE);
    f->SetSizeRaw(1000);
    f->SetTotalPiecesRaw(1);
    // These marks describe the running process or the link to a tree. A row that brought inTree
    // back would make a standalone record look linked, so the load has to clear them whatever was
    // stored.
    const uint32_t transient = 1u << SyncFileEntry::modified | 1u << SyncFileEntry::inTree |
                               1u << SyncFileEntry::childrenModified | 1u << SyncFileEntry::indexed |
                               1u << SyncFileEntry::forceIndex | 1u << SyncFileEntry::pendingFSEvent |
                               1u << SyncFileEntry::pendingFolderScan;
    f->SetFlagsRaw((f->GetFlags() | transient) & ~(3u << 20));
    ByteVector row;
    f->WriteBinary(row);
    // Standalone again, so that it frees what it owns.
    f->SetFlag(SyncFileEntry::inTree, false);
    auto back = Load(row, "f", ctx);
    ASSERT_EQ(back->GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(back->GetFlags() & transient, 0u);
    EXPECT_TRUE(back->HasFlag(SyncFileEntry::needChildrenTreeHash));
    EXPECT_TRUE(back->HasFlag(SyncFileEntry::availabilityStale));
    // Without its own hash the entry's hash is stale.
    EXPECT_TRUE(back->HasFlag(SyncFileEntry::needTreeHash));
    EXPECT_EQ(back->GetSize(), 1000u);
    EXPECT_FALSE(back->IsInTree());
    EXPECT_EQ(back->GetPath(), "f");

    // A folder keeps its incomplete-scan mark: the bit means that there.
    auto d = Bare("d", FT_DIRECTORY);
    d->SetScanCompleted(false);
    d->WriteBinary(row);
    EXPECT_FALSE(Load(row, "d", ctx)->IsScanCompleted());
}

TEST(EntryDatabaseForm, TreeAllocatorHoldsTheBlob) {
    tree_fixture::Tree t;
    auto source = Bare("n", FT_DIRECTORY);
    ByteVector row;
    source->WriteBinary(row);
    // This constructor takes no path, so there is no root record, and the name can come only from
    // the row itself.
    SyncFileEntry e(row.data(), row.size(), &t.alloc(),
                    SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), "n", '/'));
    EXPECT_EQ(e.GetName(), "n");
    EXPECT_EQ(e.GetRootRecord(), nullptr);
    // Not linked yet: the blob goes back to the tree's allocator by hand.
    e.ReleaseStandaloneBlob(&t.alloc());
}

// ---- the previous layout ----

TEST(EntryDatabaseForm, LegacyErrorBitsBecomeStatuses) {
    struct Case {
        FileType type;
        uint32_t bits;
        std::vector<int32_t> codes;
    };
    // The same bits mean different codes by type: 0x3 is the single code 12 for a folder, but 1
    // and 2 for a file. Bits 0, 1, 2 and 9 give their position plus one, while bits 10 and 11
    // break that pattern. For example 0xC01 has bits 0, 10 and 11 and gives 1, 0x80000001 and 11,
    // in that order.
    const Case cases[] = {
        {FT_DIRECTORY, 0x3, {12}},
        {FT_DIRECTORY, 0x7, {12, 3}},
        {FT_FILE, 0x3, {1, 2}},
        {FT_FILE, 0x200, {10}},
        {FT_FILE, 0x400, {static_cast<int32_t>(0x80000001u)}},
        {FT_FILE, 0xC01, {1, static_cast<int32_t>(0x80000001u), 11}},
        {FT_FILE, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        std::vector<int32_t> codes;
        for (const Status& s : SyncFileEntry::ConvertLegacyErrorBits(c.type, c.bits)) {
            codes.push_back(s.code);
            // A bit can say only that an error occurred, so a converted status has no detail,
            // which is written as -1.
            EXPECT_EQ(s.detail, -1);
        }
        EXPECT_EQ(codes, c.codes);
    }
}

TEST(EntryDatabaseForm, PreviousLayoutIsConvertedOnLoad) {
    ShareContext ctx;
    // Filler for extra fields 23 and 25, which the conversion has to remove. Their content does
    // not matter, only that the fields are there before the load.
    const uint8_t four[4] = {1, 2, 3, 4};
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* what;
        FileType type;
        uint32_t legacyBits;
        bool storedStatus;
        std::vector<Status> expected;
    };
    const Case cases[] = {
        {"folder with bits 0 and 1", FT_DIRECTORY, 0x3, false, {Status(12, -1)}},
        {"bits zero keep the stored statuses", FT_FILE, 0, true, {Status(5, 7)}},
        {"bits replace the stored statuses", FT_FILE, 0x2, true, {Status(2, -1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = Bare("old", c.type);
        FileEntryExtra extra(e.get());
        if (c.storedStatus) {
            const Status stored(5, 7);
            // Field 17 holds the statuses as raw structs, so one Status makes a list of one. It
            // survives the load only if the legacy bits are zero.
            extra.Set(17, &stored, sizeof(stored), sizeof(stored));
        }
        uint8_t version[24] = {};
        // Loading keeps the low four bits of this byte and clears the high four: 0xF5 becomes
        // 0x05.
        version[20] = 0xF5;
        extra.Set(19, version, sizeof(version), sizeof(version));
        extra.Set(23, eight, 8, 8);
        extra.Set(25, four, 4, 4);
        // Without this flag the reader takes the twelve bits from bit 10 of the packed word as
        // legacy error bits. In the current layout the lower eight of them hold the version. Bits
        // 0x3, for example, are stored as 0xC00.
        e->SetFlag(SyncFileEntry::currentLayout, false);
        e->SetPackedRaw((e->GetPacked() & ~(0xFFFu << 10)) | c.legacyBits << 10);
        ByteVector row;
        e->WriteBinary(row);
        auto back = Load(row, "old", ctx);
        ASSERT_EQ(back->GetStateRaw(), SyncFileEntry::kCreated);
        EXPECT_EQ(Statuses(*back), c.expected);
        const FileEntryExtra loaded(back.get());
        EXPECT_FALSE(loaded.Has(23));
        EXPECT_FALSE(loaded.Has(25));
        ASSERT_TRUE(loaded.Has(19));
        EXPECT_EQ(loaded.Get(19)[20], 0x05);
        EXPECT_EQ(back->GetLayoutVersion(), 1u);
        // Bits 18 to 21 are the part of the old twelve-bit field that the eight-bit version does
        // not overwrite. They have to be cleared, or old error bits would be read as marks of the
        // current layout.
        EXPECT_EQ(back->GetPacked() >> 18 & 0xF, 0u);
        EXPECT_TRUE(back->HasFlag(SyncFileEntry::currentLayout));
        EXPECT_FALSE(back->IsModified());
        EXPECT_EQ(back->GetName(), "old");
    }
}

// ---- the older tagged form ----

struct Tagged {
    // The writer is bound to bytes in its initializer, so bytes has to be declared first. Pass a
    // Tagged by reference: the writer of a copy would still refer to the first object's vector.
    ByteVector bytes;
    BinarySerializerWriter w{bytes};

    // The name is not a plain chunk: key 32 holds a whole nested stream, in which key 1 is the
    // name. Another nested key builds a stream that is well formed but has no name the reader
    // knows.
    Tagged& Name(const std::string& name, uint8_t nestedKey = 1) {
        ByteVector nested;
        BinarySerializerWriter n(nested);
        n.WriteChunk(nestedKey, name);
        w.WriteChunk(32, nested);
        return *this;
    }
    // Writes the state and the type. This is not enough for a record to be accepted, since the
    // name is required as well.
    Tagged& Basic(FileType type = FT_FILE) {
        w.WriteInt8(2, SyncFileEntry::kCreated);
        w.WriteInt8(4, type);
        return *this;
    }
    Tagged& Dict(const std::string& bencoded) {
        w.WriteChunk(1, bencoded);
        return *this;
    }
};

// The entry is returned even if reading failed, so that a test can look at what a refused record
// still holds.
struct TaggedResult {
    bool ok;
    std::unique_ptr<SyncFileEntry> entry;
};

// The counter is taken by reference, because reading a record without an inode uses up one number
// from it.
TaggedResult ReadTagged(const Tagged& t, uint64_t& counter, const ShareContext& ctx) {
    auto e = std::make_unique<SyncFileEntry>();
    const bool ok = e->ConstructFromBinSerializer(t.bytes.data(), t.bytes.size(), counter, ctx);
    return {ok, std::move(e)};
}

TEST(EntryTaggedForm, TimesNamesAndDictionary) {
    ShareContext ctx;
    struct Case {
        const char* what;
        std::function<void(Tagged&)> build;
        bool ok;
        const char* logged;  // a line that must be there, or null
        int assertLine;      // 0: none
    };
    // 0x100000000 is the first value that needs more than 32 bits, and the dictionary's 4294967296
    // is the same number. A time of all ones is the exception: it stands for -1, an unset time,
    // and is accepted. Key 21 already refuses 0xFFFFFFFF.
    const Case cases[] = {
        {"time past 32 bits", [](Tagged& t) { t.Basic().Name("n").w.WriteInt64(3, 0x100000000ULL); }, false, nullptr,
         415},
        {"time -1", [](Tagged& t) { t.Basic().Name("n").w.WriteInt64(3, ~0ULL); }, true, nullptr, 0},
        {"mtime past 32 bits", [](Tagged& t) { t.Basic().Name("n").w.WriteInt64(21, 0xFFFFFFFFULL); }, false, nullptr,
         469},
        {"ctime past 32 bits", [](Tagged& t) { t.Basic().Name("n").w.WriteInt64(47, 0x1FFFFFFFFULL); }, false, nullptr,
         487},
        {"dictionary ctime past 32 bits", [](Tagged& t) { t.Basic().Name("n").Dict("d5:ctimei4294967296ee"); },
         false, nullptr, 588},
        {"no name", [](Tagged& t) { t.Basic(); }, false, nullptr, 0},
        {"nested key 2", [](Tagged& t) { t.Basic().Name("n", 2); }, false, "SyncFileEntry::DeserializeName() unexpected key 2",
         0},
        {"nested stream without header", [](Tagged& t) { t.Basic().w.WriteChunk(32, std::string("xx")); }, false,
         "SyncFileEntry::DeserializeName() invalid path data", 0},
        {"unknown key goes on", [](Tagged& t) { t.Basic().w.WriteInt8(99, 1), t.Name("n"); }, true,
         "SyncFileEntry::ConstructFromBinSerializer() unexpected key 99", 0},
        {"dictionary keys nothing carries", [](Tagged& t) { t.Basic().Name("n").Dict("d4:etag1:x3:zzzi1ee"); }, false,
         "Unexpected extra fields upon upgrade {\"zzz\":1}", 0},
        {"a broken acl", [](Tagged& t) { t.Basic().Name("n").w.WriteChunk(39, std::string("nope")); }, false,
         "SyncFileEntry::ConstructFromBinSerializer() invalid acl (corrupted database)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tagged t;
        // Keys are read in the order they are written. In the unknown-key case the name comes
        // after key 99, so success shows that reading went on. In the dictionary case etag is
        // consumed, and only the leftover zzz appears in the message.
        c.build(t);
        Capture capture;
        uint64_t counter = 1;
        TaggedResult r = ReadTagged(t, counter, ctx);
        EXPECT_EQ(r.ok, c.ok);
        if (c.logged) {
            bool found = false;
            // Looks for the text anywhere in a line, since the logger may put something before it.
            for (const std::string& line : capture.lines.Lines()) found = found || line.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << c.logged;
        }
        if (c.assertLine) EXPECT_TRUE(capture.Asserted(c.assertLine));
        else EXPECT_TRUE(capture.lines.Matching("assert failed").empty());
    }

    uint64_t counter = 1;
    Tagged unset;
    unset.Basic().Name("n").w.WriteInt64(3, ~0ULL);
    EXPECT_EQ(ReadTagged(unset, counter, ctx).entry->GetTime(), -1);

    // A stored flag word claiming a tree link leaves a standalone record
    // standalone, so it still frees what it owns when refused later on.
    Tagged linked;
    // The flag word stands before the time that is refused, so it has already been taken in when
    // the failure occurs.
    linked.Basic().Name("n").w.WriteInt32(38, 1u << SyncFileEntry::inTree);
    linked.w.WriteInt64(3, 0x100000000ULL);
    TaggedResult refused = ReadTagged(linked, counter, ctx);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.entry->IsInTree());
    EXPECT_NE(refused.entry->GetRootRecord(), nullptr);

    uint8_t bad[] = {'1', 'S', 'F', 'E', 1, 0};
    SyncFileEntry e;
    EXPECT_FALSE(e.ConstructFromBinSerializer(bad, sizeof(bad), counter, ctx));
}

TEST(EntryTaggedForm, FirstEtagWriteTimesAndCTimeComeFromTheDictionary) {
    ShareContext ctx;
    uint64_t counter = 1;
    Tagged both;
    // Keys and dictionary carry different values for the same three properties, so the winner is
    // visible: "from-key", 100 and 1 against "from-dict", 200 and 2. The dictionary wins each of
    // them.
    both.Basic().Name("n");
    both.w.WriteChunk(45, std::string("from-key"));
    both.w.WriteInt64(47, 100);
    both.w.WriteInt8(50, 1);
    both.Dict("d5:ctimei200e4:etag9:from-dict11:write_timesi2ee");
    TaggedResult r = ReadTagged(both, counter, ctx);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.entry->GetEtag(), "from-dict");
    EXPECT_EQ(r.entry->GetCTime(), 200);
    EXPECT_EQ(r.entry->GetWriteTimes(), 2u);

    Tagged keysOnly;
    keysOnly.Basic().Name("n");
    keysOnly.w.WriteChunk(45, std::string("from-key"));
    keysOnly.w.WriteInt64(47, 100);
    keysOnly.w.WriteInt8(50, 1);
    r = ReadTagged(keysOnly, counter, ctx);
    EXPECT_EQ(r.entry->GetEtag(), "from-key");
    EXPECT_EQ(r.entry->GetCTime(), 100);
    EXPECT_EQ(r.entry->GetWriteTimes(), 1u);

    Tagged none;
    none.Basic().Name("n");
    r = ReadTagged(none, counter, ctx);
    EXPECT_EQ(r.entry->GetEtag(), "");
    EXPECT_EQ(r.entry->GetCTimeRaw(), SyncFileEntry::kUnsetTime);
    EXPECT_EQ(r.entry->GetWriteTimes(), 0u);
}

TEST(EntryTaggedForm, InodesComeFromTheCounterOnlyWhenMissing) {
    ShareContext ctx;
    // The record without an inode gets 41, the value before the counter is raised to 42. The one
    // that stores 7 keeps it and leaves the counter alone, so no number is used up needlessly.
    uint64_t counter = 41;
    Tagged without;
    without.Basic().Name("n");
    EXPECT_EQ(ReadTagged(without, counter, ctx).entry->GetInode(), 41u);
    EXPECT_EQ(counter, 42u);
    Tagged with;
    with.Basic().Name("n").w.WriteInt64(51, 7);
    EXPECT_EQ(ReadTagged(with, counter, ctx).entry->GetInode(), 7u);
    EXPECT_EQ(counter, 42u);
}

TEST(EntryTaggedForm, ConvertedRecordIsWrittenInTheCurrentLayout) {
    ShareContext ctx;
    uint64_t counter = 1;
    Tagged t;
    t.Basic(FT_FILE).Name("song.mp3");
    t.w.WriteInt64(6, 5000);
    t.w.WriteInt64(8, 2);
    t.w.WriteInt64(21, 1700000000);
    t.w.WriteInt64(31, 99);
    t.w.WriteInt8(24, 1);
    // The value 0x02 has bit 1 set, which for a file becomes status 2 with detail -1, as in the
    // conversion table tested above.
    t.w.WriteInt8(42, 0x02);  // legacy error bit 1
    // A stored flag word without the current-layout bit, with marks that
    // are never stored.
    t.w.WriteInt32(38, (1u << SyncFileEntry::selected) | (1u << SyncFileEntry::modified) |
                           (1u << SyncFileEntry::pendingFSEvent) | (1u << SyncFileEntry::indexed));
    std::string hash(20, '\x11');
    t.w.WriteChunk(7, hash);
    TaggedResult r = ReadTagged(t, counter, ctx);
    ASSERT_TRUE(r.ok);
    SyncFileEntry& e = *r.entry;
    EXPECT_TRUE(e.HasFlag(SyncFileEntry::currentLayout));
    EXPECT_EQ(e.GetLayoutVersion(), 1u);
    EXPECT_TRUE(e.HasFlag(SyncFileEntry::exists));
    EXPECT_TRUE(e.IsSelected());
    EXPECT_FALSE(e.IsModified());
    EXPECT_FALSE(e.HasFlag(SyncFileEntry::pendingFSEvent));
    EXPECT_FALSE(e.HasFlag(SyncFileEntry::indexed));
    EXPECT_EQ(e.GetSize(), 5000u);
    EXPECT_EQ(e.GetMTime(), 1700000000);
    EXPECT_EQ(e.GetOwnerTime(), 99u);
    EXPECT_EQ(Statuses(e), std::vector<Status>{Status(2, -1)});
    EXPECT_EQ(e.GetHash(), ByteVector(hash));

    // Written and read back unchanged: its version is not taken for a
    // legacy error bit.
    e.GetRootRecord()->relativePath = Path("music/song.mp3", '/');
    ByteVector row;
    e.WriteBinary(row);
    auto back = Load(row, "music/song.mp3", ctx);
    ASSERT_EQ(back->GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(Statuses(*back), Statuses(e));
    EXPECT_EQ(back->GetHash(), e.GetHash());
    EXPECT_EQ(back->GetName(), "song.mp3");
}

TEST(EntryTaggedForm, ConstructorGivesTheRootRecordOrStateUnknown) {
    ShareContext ctx;
    ctx.SetRootPath("/srv/f");
    uint64_t counter = 1;
    Tagged good;
    good.Basic().Name("b");
    // This constructor joins the context's root with the path it is given: "/srv/f" and "a/b" make
    // "/srv/f/a/b".
    SyncFileEntry e(good.bytes.data(), good.bytes.size(), Path("a/b", '/'), counter, ctx);
    EXPECT_EQ(e.GetStateRaw(), SyncFileEntry::kCreated);
    EXPECT_EQ(e.GetFullPath(), "/srv/f/a/b");
    Tagged bad;
    // The stream has no name and is refused. A constructor returns nothing, so the unknown state
    // is how the caller learns of it.
    bad.Basic();
    SyncFileEntry refused(bad.bytes.data(), bad.bytes.size(), Path("a/b", '/'), counter, ctx);
    EXPECT_EQ(refused.GetStateRaw(), SyncFileEntry::kUnknown);
}

}  // namespace sync_file_entry_database_test
