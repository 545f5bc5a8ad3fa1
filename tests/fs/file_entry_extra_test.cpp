/*
 * Checks FileEntryExtra, which packs the optional fields of a SyncFileEntry into one blob, in
 * index order, with a bitmap telling which are present. Fields have a length prefix, a fixed size
 * or no data at all, and reading one means walking over those before it. The tests cover that walk
 * first, both on a record's own blob and on outside bytes that may be cut short. Then come the
 * writers: Set and Remove change one field, while a Builder gathers several changes for a single
 * Apply. The last tests cover the default fields that a new record receives.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "settings/GlobalSettingsValues.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "support/TestFiles.h"
#include "util/path/PathVector.h"
#include "util/time/CoreClock.h"

namespace file_entry_extra_test {

// Fills field index with dataLength bytes of the value index, the way the
// entry's own writers lay them out.
void AddField(SyncFileEntry& e, uint32_t index, size_t dataLength) {
    // For fields of fixed size the layout decides and dataLength is ignored, which is why the
    // tables below pass 0 for them: {2, 0} still adds 64 bytes.
    const auto layout = FileEntryExtra::GetFieldLayout(index);
    const size_t n = layout.prefixWidth ? dataLength : layout.fixedSize;
    // Every data byte equals the index, so a test can tell from a single byte which field it has
    // landed in.
    const std::vector<uint8_t> value(n, static_cast<uint8_t>(index));
    // The last argument is the stored length. Here it equals the source length; one byte more, as
    // in Set(0, "abc", 3, 4), stores a closing NUL as well.
    ASSERT_TRUE(FileEntryExtra(&e).Set(index, value.data(), n, n)) << index;
}

// Present fields in walk order with their data lengths.
std::vector<std::pair<uint32_t, uint64_t>> Fields(const SyncFileEntry& e) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    FileEntryExtra extra(&e);
    for (uint32_t i = 0; i < FileEntryExtra::kFieldCount; ++i)
        if (extra.Has(i)) out.emplace_back(i, extra.GetView(i).size);
    return out;
}

// A copy of the whole blob, for comparison before and after a write. A record without a blob has a
// null pointer and size 0, which gives an empty vector.
std::vector<uint8_t> BlobBytes(const SyncFileEntry& e) {
    FileEntryExtra extra(&e);
    return std::vector<uint8_t>(extra.GetBlob(), extra.GetBlob() + extra.GetSize());
}

TEST(FileEntryExtra, LayoutTable) {
    // Each layout is the width of the length prefix, then the fixed size. {0, 0} stands both for a
    // field that is only a flag, such as 8 or 14, and for an index that is no field, such as 31 or
    // 200, so the layout alone cannot tell these apart.
    const struct {
        uint32_t index;
        FileEntryExtra::FieldLayout layout;
    } rows[] = {
        {0, {2, 0}},  {1, {2, 0}},  {2, {0, 64}}, {3, {1, 0}},  {4, {2, 0}},  {5, {1, 0}},  {6, {1, 0}},
        {7, {0, 16}}, {8, {0, 0}},  {14, {0, 0}}, {15, {2, 0}}, {16, {0, 4}}, {17, {1, 0}}, {18, {0, 4}},
        {19, {0, 24}}, {20, {1, 0}}, {21, {1, 0}}, {22, {0, 4}}, {23, {0, 8}}, {24, {1, 0}}, {25, {1, 0}},
        {26, {0, 4}}, {27, {0, 4}}, {28, {0, 16}}, {29, {4, 0}}, {30, {4, 0}}, {31, {0, 0}}, {200, {0, 0}},
    };
    for (const auto& r : rows) EXPECT_EQ(FileEntryExtra::GetFieldLayout(r.index), r.layout) << r.index;
    // The limit is what the prefix can express: one byte reaches 255, two bytes 65535, four bytes
    // 4294967295.
    EXPECT_EQ(FileEntryExtra::MaxDataLength(3), 255u);
    EXPECT_EQ(FileEntryExtra::MaxDataLength(0), 65535u);
    EXPECT_EQ(FileEntryExtra::MaxDataLength(29), 4294967295u);
}

// Where each field lies in a record's blob, found by walking the presence
// bits: no offsets are stored.
TEST(FileEntryExtra, FieldsAreFoundByWalkingThePresentOnes) {
    // Offsets point at the data, behind the prefix. In the first case field 0 takes 2 + 5 = 7
    // bytes and field 3 has a one-byte prefix, so its data starts at 8 and the blob ends at 28. In
    // the last case 5 + 9 + 16 = 30 bytes come before field 30, whose four-byte prefix moves its
    // data to 34.
    const struct {
        const char* name;
        std::initializer_list<std::pair<uint32_t, size_t>> fields;
        uint64_t blobSize;
        uint32_t asked;
        uint64_t offset;  // of the asked field's data; ~0 when absent
    } cases[] = {
        {"name and hash", {{0, 5}, {3, 20}}, 28, 3, 8},
        {"absent field", {{0, 5}, {3, 20}}, 28, 1, ~0ull},
        {"fixed fields", {{2, 0}, {7, 0}, {16, 0}}, 84, 16, 80},
        {"four-byte prefix", {{29, 70000}}, 70004, 29, 4},
        {"last of all", {{0, 3}, {17, 8}, {28, 0}, {30, 2}}, 5 + 9 + 16 + 6, 30, 30 + 4},
    };
    for (const auto& c : cases) {
        SyncFileEntry e;
        for (auto [index, length] : c.fields) AddField(e, index, length);
        FileEntryExtra extra(&e);
        EXPECT_EQ(extra.GetSize(), c.blobSize) << c.name;
        if (c.offset == ~0ull) {
            EXPECT_EQ(extra.Get(c.asked), nullptr) << c.name;
            EXPECT_EQ(extra.GetView(c.asked).data, nullptr) << c.name;
        } else {
            EXPECT_EQ(extra.Get(c.asked), extra.GetBlob() + c.offset) << c.name;
            // The first data byte shows that the offset belongs to the field asked for and not
            // merely to some place inside the blob.
            EXPECT_EQ(*extra.Get(c.asked), c.asked) << c.name;
        }
        std::vector<uint64_t> walked;
        // The iterator also stops at absent fields, so they are filtered out before counting.
        for (auto it = extra.begin(); !(it == FileEntryExtra::end()); ++it)
            if (it.IsPresent()) walked.push_back(it.GetSize());
        EXPECT_EQ(walked.size(), c.fields.size()) << c.name;
        EXPECT_EQ(extra.Get(31), nullptr);
        EXPECT_FALSE(extra.Has(31));
    }
}

TEST(FileEntryExtra, FlagOnlyFieldsWithoutBlob) {
    // 0x7F00 sets bits 8 to 14. These fields carry no data, so the bitmap is all there is to them
    // and no blob is needed.
    for (uint32_t bits : {0u, 1u << 8 | 1u << 12, 0x7F00u}) {
        SyncFileEntry e;
        FileEntryExtra extra(&e);
        // Goes through all 32 bits although the last one is no field; none of the patterns sets
        // it.
        for (uint32_t i = 0; i < 32; ++i)
            if (bits >> i & 1) extra.MarkPresent(i);
        EXPECT_EQ(*extra.GetPresenceBits(), bits);
        EXPECT_EQ(extra.Get(8), nullptr);
        uint32_t visited = 0;
        for (auto it = extra.begin(); !(it == FileEntryExtra::end()); ++it) {
            EXPECT_EQ(it.Index(), visited);
            EXPECT_EQ(it.GetSize(), 0u);
            ++visited;
        }
        // The walk visits indexes 0 to 30 whatever the bitmap holds, even when it is empty.
        EXPECT_EQ(visited, 31u) << bits;
    }
}

TEST(FileEntryExtra, MarkingChangesOnlyTheBitmap) {
    SyncFileEntry e;
    FileEntryExtra extra(&e);
    extra.MarkPresent(9);
    extra.MarkPresent(31);  // no such field
    // The request for 31 was ignored; otherwise the top bit would be set here too.
    EXPECT_EQ(*extra.GetPresenceBits(), 1u << 9);
    extra.MarkAbsent(9);
    EXPECT_EQ(*extra.GetPresenceBits(), 0u);
    EXPECT_EQ(extra.GetBlob(), nullptr);
    EXPECT_FALSE(extra.IsInTree());
}

// Bytes that are not a record's own (a peer's extra part, a stored record)
// are walked with the bounded iterator: nothing past the end is read.
TEST(FileEntryExtra, IteratorOverOutsideBytesStopsAtTheEnd) {
    // Field 0 with 5 bytes ends at 7. Keeping 9 bytes leaves half of field 29's four-byte prefix,
    // and keeping 20 cuts field 3, whose data runs from 8 to 28. Keeping 66 leaves 2 of the 4
    // bytes of field 16 behind the 64 of field 2. Keeping exactly 7 loses field 3 but leaves field
    // 0 whole.
    const struct {
        const char* name;
        std::initializer_list<std::pair<uint32_t, size_t>> fields;
        size_t keep;  // bytes kept of the full blob
        uint32_t asked;
        bool found;
    } cases[] = {
        {"inside the prefix of the asked field", {{0, 5}, {29, 10}}, 9, 29, false},
        {"inside the data of the asked field", {{0, 5}, {3, 20}}, 20, 3, false},
        {"inside an earlier field", {{0, 5}, {3, 20}}, 4, 3, false},
        {"inside a fixed field", {{2, 0}, {16, 0}}, 66, 16, false},
        {"earlier fields stay readable", {{0, 5}, {3, 20}}, 7, 0, true},
        {"exactly the whole blob", {{0, 5}, {3, 20}}, 28, 3, true},
    };
    for (const auto& c : cases) {
        SyncFileEntry e;
        for (auto [index, length] : c.fields) AddField(e, index, length);
        const std::vector<uint8_t> full = BlobBytes(e);
        // An exact-size copy, so a sanitizer sees the end.
        const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.keep));
        // The bitmap is that of the full record, so it promises more fields than the shortened
        // bytes can hold.
        const uint32_t bits = *FileEntryExtra(&e).GetPresenceBits();
        const uint8_t* data = nullptr;
        bool truncated = false;
        uint32_t visited = 0;
        FileEntryExtra::Iterator it(cut.data(), cut.size(), &bits);
        for (; !(it == FileEntryExtra::end()); ++it) {
            ++visited;
            if (it.Index() == c.asked) data = it.FieldData();
            // Fits speaks of the current field only, so a misfit has to be remembered while the
            // walk goes on.
            truncated = truncated || !it.Fits();
        }
        EXPECT_EQ(data != nullptr, c.found) << c.name;
        EXPECT_EQ(truncated || it.Truncated(), c.keep < full.size()) << c.name;
        // A cut must not keep the walk from ending: it takes at most one step for each field
        // index.
        EXPECT_LE(visited, 31u) << c.name;
    }
}

// The prefix of field 29 claims 4294967295 bytes where 9 follow. Added up in 32 bits, 4 +
// 4294967295 would wrap to 3 and lead the walk back into the buffer. Instead the field must have
// no data, and the walk must report truncation after the next step.
TEST(FileEntryExtra, HugePrefixInOutsideBytesDoesNotWrap) {
    const uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 1, 0, 0, 0, 9};
    const uint32_t bits = 1u << 29 | 1u << 30;
    FileEntryExtra::Iterator it(bytes, sizeof(bytes), &bits);
    while (it.Index() != 29) ++it;
    EXPECT_EQ(it.FieldData(), nullptr);
    ++it;
    EXPECT_TRUE(it.Truncated());
}

// ---- writers ----

// Lengths at the edge of each prefix: a value with its NUL must fit.
TEST(FileEntryExtra, ValuesMustFitTheirPrefix) {
    // Text is stored with a NUL that counts towards the limit: 65534 + 1 fills a two-byte prefix
    // and 254 + 1 a one-byte prefix, and one character more is refused. Raw bytes may use the full
    // 255. A fixed field takes exactly its size, so 63 bytes for field 2 fail, and neither the
    // flag field 8 nor index 31 accepts data.
    const struct {
        uint32_t field;
        size_t length;  // text bytes, or raw bytes when !text
        bool text;
        bool accepted;
    } rows[] = {
        {0, 65534, true, true},   {0, 65535, true, false}, {1, 65534, true, true},  {6, 254, true, true},
        {6, 255, true, false},    {4, 65535, true, false}, {3, 255, false, true},   {3, 256, false, false},
        {29, 70000, false, true}, {2, 64, false, true},    {2, 63, false, false},   {8, 1, false, false},
        {31, 4, false, false},
    };
    for (const auto& r : rows) {
        const std::string value(r.length, 'x');
        for (bool viaBuilder : {false, true}) {
            SyncFileEntry e;
            FileEntryExtra extra(&e);
            // A neighbour that must come through both an accepted and a refused write.
            AddField(e, 16, 0);
            // AddField has just marked the record as modified. The mark is cleared so that the
            // checks below see the effect of the tested write alone.
            e.SetModified(false, false);
            const std::vector<uint8_t> before = BlobBytes(e);
            bool ok;
            if (viaBuilder) {
                FileEntryExtra::Builder b;
                ok = r.text ? b.SetString(r.field, value) : b.SetBytes(r.field, value.data(), value.size());
                // A refused value leaves its slot unset, so a later Apply would not touch that
                // field.
                EXPECT_EQ(b.IsSet(r.field), ok);
                if (ok) extra.Apply(b);
            } else {
                ok = extra.Set(r.field, value.data(), value.size(), value.size() + (r.text ? 1 : 0));
            }
            EXPECT_EQ(ok, r.accepted) << r.field << " " << r.length << " builder " << viaBuilder;
            if (!ok) {
                // A refusal must leave no trace: the bytes stay the same and the record does not
                // count as modified.
                EXPECT_EQ(BlobBytes(e), before);
                EXPECT_FALSE(e.IsModified());
                continue;
            }
            const FileEntryExtra::FieldView v = extra.GetView(r.field);
            ASSERT_NE(v.data, nullptr);
            EXPECT_EQ(v.size, r.length + (r.text ? 1 : 0));
            if (r.text) {
                EXPECT_EQ(v.data[r.length], 0);
                // The string view leaves out the NUL that the raw view above includes.
                EXPECT_EQ(e.GetStringFieldView(r.field).size(), r.length);
            }
            EXPECT_EQ(e.GetFieldBytes(16).size(), 4u);  // the other field survived
            EXPECT_TRUE(e.IsModified());
        }
    }
}

TEST(FileEntryExtra, SameSizeSetRewritesInPlace) {
    SyncFileEntry e;
    AddField(e, 0, 4);
    AddField(e, 3, 20);
    AddField(e, 6, 3);
    e.SetModified(false, false);
    FileEntryExtra extra(&e);
    const uint8_t* blob = extra.GetBlob();
    std::vector<uint8_t> expected = BlobBytes(e);
    const std::vector<uint8_t> hash(20, 0xAB);
    ASSERT_TRUE(extra.Set(3, hash.data(), hash.size(), hash.size()));
    // Field 0 takes 2 + 4 = 6 bytes and field 3 has one prefix byte, so its data starts at 7. Only
    // these 20 bytes may differ, and the unchanged pointer shows that the blob was not moved.
    std::memset(expected.data() + 6 + 1, 0xAB, 20);
    EXPECT_EQ(extra.GetBlob(), blob);
    EXPECT_EQ(BlobBytes(e), expected);
    EXPECT_TRUE(e.IsModified());
}

TEST(FileEntryExtra, RemovingTheOnlyFieldFreesTheBlob) {
    SyncFileEntry e;
    ASSERT_TRUE(FileEntryExtra(&e).Set(0, "abc", 3, 4));
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and could not share one list. The second way, SetOrRemove with null
    // data, has to end in the same state as Remove.
    for (auto remove : {+[](SyncFileEntry& x) { FileEntryExtra(&x).Remove(0); },
                        +[](SyncFileEntry& x) { ASSERT_TRUE(FileEntryExtra(&x).SetOrRemove(0, nullptr, 0)); }}) {
        // Each removal works on its own copy, so the second one also starts with the field
        // present.
        SyncFileEntry copy(e);
        remove(copy);
        EXPECT_EQ(FileEntryExtra(&copy).GetBlob(), nullptr);
        EXPECT_EQ(FileEntryExtra(&copy).GetSize(), 0u);
        EXPECT_EQ(*FileEntryExtra(&copy).GetPresenceBits(), 0u);
        EXPECT_EQ(copy.GetName(), "");
    }
}

TEST(FileEntryExtra, ApplyKeepsUntouchedFieldsAndSkipsNoOps) {
    const std::vector<uint8_t> acl = {1, 0, 0, 0, 2, 0, 0, 0};
    const struct {
        const char* name;
        void (*fill)(FileEntryExtra::Builder&, const std::vector<uint8_t>&);
        std::vector<std::pair<uint32_t, uint64_t>> fields;  // empty: untouched
    } cases[] = {
        {"nothing set", [](FileEntryExtra::Builder&, const std::vector<uint8_t>&) {}, {}},
        {"removals of absent fields",
         [](FileEntryExtra::Builder& b, const std::vector<uint8_t>&) {
             b.MarkRemoved(1);
             b.MarkRemoved(29);
         },
         {}},
        {"value for 5, removals of 3 and 6",
         [](FileEntryExtra::Builder& b, const std::vector<uint8_t>& v) {
             // One Apply grows field 5 from 2 to 8 bytes and drops a field on either side of it.
             b.SetBytes(5, v.data(), v.size());
             b.MarkRemoved(3);
             b.MarkRemoved(6);
         },
         {{0, 5}, {5, 8}}},
        {"new field between present ones",
         [](FileEntryExtra::Builder& b, const std::vector<uint8_t>&) { b.SetString(4, "target"); },
         {{0, 5}, {3, 20}, {4, 7}, {5, 2}, {6, 4}}},
    };
    for (const auto& c : cases) {
        SyncFileEntry e;
        ASSERT_TRUE(FileEntryExtra(&e).Set(0, "name", 4, 5));
        AddField(e, 3, 20);
        AddField(e, 5, 2);
        AddField(e, 6, 4);
        // Without this the record would still count as modified from its setup, and the cases that
        // change nothing could not be told from the others.
        e.SetModified(false, false);
        const uint8_t* blob = FileEntryExtra(&e).GetBlob();
        const std::vector<uint8_t> before = BlobBytes(e);
        FileEntryExtra::Builder b;
        c.fill(b, acl);
        FileEntryExtra(&e).Apply(b);
        // A Builder without effect, either empty or holding only removals of absent fields, must
        // keep the same blob at the same address and not mark the record, so callers may apply it
        // without causing a needless save.
        if (c.fields.empty()) {
            EXPECT_EQ(FileEntryExtra(&e).GetBlob(), blob) << c.name;
            EXPECT_EQ(BlobBytes(e), before) << c.name;
            EXPECT_FALSE(e.IsModified()) << c.name;
            continue;
        }
        EXPECT_EQ(Fields(e), c.fields) << c.name;
        EXPECT_EQ(e.GetName(), "name") << c.name;
        EXPECT_TRUE(e.IsModified()) << c.name;
    }
}

// Builder values may point into the record's own blob (LoadFrom); the blob
// moves when it grows, so Apply must not read them from the old place. A
// record whose blob is large already (a long stored field 30) is read from a
// copy no small buffer holds.
TEST(FileEntryExtra, ApplyWithValuesLoadedFromTheSameRecord) {
    const struct {
        const char* name;
        size_t stored;  // bytes of field 30 before Apply, 0: absent
    } cases[] = {{"small blob", 0}, {"blob past a small buffer", 3000}};
    for (const auto& c : cases) {
        SyncFileEntry e;
        ASSERT_TRUE(FileEntryExtra(&e).Set(0, "keep-me", 7, 8)) << c.name;
        AddField(e, 3, 20);
        const std::string stored(c.stored, 'y');
        if (c.stored) {
            ASSERT_TRUE(FileEntryExtra(&e).Set(30, stored.data(), stored.size(), stored.size())) << c.name;
        }
        FileEntryExtra(&e).MarkPresent(9);   // flag only: loaded and kept
        FileEntryExtra(&e).MarkPresent(12);  // flag only: left untouched and kept
        FileEntryExtra::Builder b;
        b.LoadFrom(e, 0);
        b.LoadFrom(e, 3);
        b.LoadFrom(e, 4);  // absent: a removal
        b.LoadFrom(e, 9);
        // In the first case field 30 is absent, so this becomes a removal; the comparison further
        // down then expects an empty string.
        b.LoadFrom(e, 30);
        EXPECT_TRUE(b.IsSet(9)) << c.name;
        // Large enough to make the blob grow, while the slots loaded above still refer to the
        // record's old content.
        const std::string big(4000, 'z');
        ASSERT_TRUE(b.SetBytes(29, big.data(), big.size())) << c.name;
        EXPECT_TRUE(b.IsSet(0)) << c.name;
        EXPECT_TRUE(b.IsRemoved(4)) << c.name;
        FileEntryExtra(&e).Apply(b);
        EXPECT_EQ(e.GetName(), "keep-me") << c.name;
        EXPECT_EQ(e.GetFieldBytes(3), ByteVector(std::vector<uint8_t>(20, 3).data(), 20)) << c.name;
        EXPECT_EQ(e.GetFieldString(29), big) << c.name;
        EXPECT_EQ(e.GetFieldString(30), stored) << c.name;
        EXPECT_TRUE(FileEntryExtra(&e).Has(9)) << c.name;
        EXPECT_TRUE(FileEntryExtra(&e).Has(12)) << c.name;
        // Prefixes count, flags do not: 2 + 8 for the name, 1 + 20 for field 3 and 4 + 4000 for
        // field 29 give 4035 bytes, and the stored field 30 adds 4 + 3000.
        EXPECT_EQ(FileEntryExtra(&e).GetSize(), 10u + 21u + 4u + big.size() + (c.stored ? 4u + c.stored : 0u))
            << c.name;
    }
}

TEST(FileEntryExtra, BuilderTotalFollowsItsSlots) {
    FileEntryExtra::Builder b;
    EXPECT_EQ(b.GetTotalSize(), 0u);
    ASSERT_TRUE(b.SetString(0, "n"));
    ASSERT_TRUE(b.SetBytes(16, "\x01\x02\x03\x04", 4));
    b.MarkRemoved(3);
    ASSERT_TRUE(b.SetString(6, "etag"));
    ASSERT_TRUE(b.SetString(6, "e"));  // replaces: counted once
    // Totals include prefix and NUL: 2 + 2 for "n", 4 for the fixed field 16 and 1 + 2 for "e".
    // The removal of field 3 adds nothing.
    EXPECT_EQ(b.GetTotalSize(), 4u + 4u + 3u);
    EXPECT_FALSE(b.SetString(6, std::string(255, 'x')));  // refused: the old value stays
    EXPECT_EQ(b.GetTotalSize(), 4u + 4u + 3u);
    b.MarkRemoved(0);
    EXPECT_EQ(b.GetTotalSize(), 4u + 3u);
    EXPECT_TRUE(b.IsRemoved(0));
    EXPECT_FALSE(b.IsSet(0));
    EXPECT_TRUE(b.SetString(0, ""));  // empty text: a removal
    EXPECT_TRUE(b.IsRemoved(0));
}

// String fields whose stored bytes lack their NUL are never read as C
// strings, and ACL ids are read in whole 4-byte units only.
TEST(FileEntryExtra, AccessorsStayInsideTheStoredBytes) {
    for (uint32_t field : {0u, 1u, 4u, 6u}) {
        SyncFileEntry e;
        // The stored length equals the text length, so no NUL is added, and reading the value as a
        // C string would run past the field.
        ASSERT_TRUE(FileEntryExtra(&e).Set(field, "abc", 3, 3));  // no NUL
        EXPECT_EQ(e.GetStringFieldView(field), "") << field;
        // Every accessor is asked in each round, although only one string field is stored. Absent
        // and unterminated fields give the same answers: an empty text, or null for the name on
        // disk.
        EXPECT_STREQ(e.GetNameCString(), "") << field;
        EXPECT_EQ(e.GetNameOnDiskCString(), nullptr) << field;
        EXPECT_EQ(e.GetLink(), "") << field;
        EXPECT_EQ(e.GetEtag(), "") << field;
        EXPECT_EQ(e.GetNameOnDiskOrNameView(), "") << field;
        EXPECT_FALSE(e.HasAbsoluteNameOnDisk()) << field;
    }
    // Ids are stored lowest byte first, so 78 56 34 12 reads as 0x12345678. Seven bytes hold one
    // whole id and the other three are ignored; a single byte holds none.
    const struct {
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> ids;
    } acls[] = {
        {{1, 0, 0, 0}, {1}},
        {{1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}, {1, 0x12345678}},
        {{1, 0, 0, 0, 2, 0, 0}, {1}},
        {{7}, {}},
    };
    for (const auto& a : acls) {
        SyncFileEntry e;
        ASSERT_TRUE(FileEntryExtra(&e).Set(5, a.bytes.data(), a.bytes.size(), a.bytes.size()));
        EXPECT_EQ(e.GetAclIds(), a.ids) << a.bytes.size();
    }
}

TEST(FileEntryExtraDeathTest, ReservingTheCurrentSizeIsFatal) {
    SyncFileEntry e;
    ASSERT_TRUE(FileEntryExtra(&e).Set(0, "ab", 2, 3));
    // The size passed to Reserve includes the prefix. The field already takes 2 + 3 = 5 bytes, so
    // this call asks for no change, which counts as a programming error.
    EXPECT_DEATH(FileEntryExtra(&e).Reserve(0, 5), "");
}

// ---- defaults reserved for later fields ----

TEST(FileEntryExtra, DefaultFieldsFollowTheContext) {
    CoreWallNow = 1700000000;
    // Fields 3 and 16 appear only when the size is not 0, fields 3 and 24 only when their hash
    // length is not 0. Tracked file ids add field 28, remote times add 26 and 27, and of these
    // rows only the folder gets 25.
    const struct {
        const char* name;
        FileType type;
        uint64_t size;
        uint64_t entryHash, fileHash;
        bool fileIds, remoteTimes;
        std::vector<std::pair<uint32_t, uint64_t>> fields;
    } cases[] = {
        {"file with content", FT_FILE, 10, 20, 32, false, false, {{3, 32}, {16, 4}, {24, 20}}},
        {"empty file", FT_FILE, 0, 20, 32, false, false, {{24, 20}}},
        {"stream, ids and disk times", FT_STREAM, 1, 0, 20, true, true,
         {{3, 20}, {16, 4}, {26, 4}, {27, 4}, {28, 16}}},
        {"file without hash functions", FT_FILE, 5, 0, 0, false, false, {{16, 4}}},
        {"folder", FT_DIRECTORY, 0, 32, 32, false, false, {{24, 32}, {25, 4}}},
    };
    for (const auto& c : cases) {
        ShareContext ctx;
        ctx.entryHashLength = c.entryHash;
        ctx.fileHashLength = c.fileHash;
        ctx.tracksFileIds = c.fileIds;
        // A global switch read while the record is constructed. It is turned off again right
        // after, so it cannot leak into the next case or another test.
        g_remoteTimes = c.remoteTimes;
        SyncFileEntry e(ctx, PathVectorT<std::string>("dir/item", '/'), ByteVector(), 1, c.size, c.type);
        g_remoteTimes = false;
        // Field 0 holds the last part of the path, "item", with its NUL.
        std::vector<std::pair<uint32_t, uint64_t>> expected = {{0, 5}};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(Fields(e), expected) << c.name;
        // Room for a hash is reserved as zero bytes of the context's length, and not at all for an
        // entry of size 0.
        EXPECT_EQ(e.GetFieldBytes(3), ByteVector(std::vector<uint8_t>(c.fileHash).data(), c.size ? c.fileHash : 0))
            << c.name;
        if (c.remoteTimes) {
            EXPECT_EQ(e.GetFieldBytes(26), ByteVector("\xFF\xFF\xFF\xFF", 4)) << c.name;
        }
        if (c.size) {
            // Field 16 is filled from the wall clock set above: 1700000000 is 0x6553F100, stored
            // lowest byte first.
            EXPECT_EQ(e.GetFieldBytes(16), ByteVector("\x00\xF1\x53\x65", 4)) << c.name;
        }
    }
}

TEST(FileEntryExtra, DefaultsLeaveSetSlotsAlone) {
    ShareContext ctx;
    ctx.entryHashLength = 20;
    ctx.fileHashLength = 20;
    // Built without a context and given its type and size directly, so the constructor has added
    // no defaults and the Builder's slots are all that the call below can meet.
    SyncFileEntry record;
    record.SetTypeRaw(FT_FILE);
    record.SetSizeRaw(100);
    FileEntryExtra::Builder b;
    const std::vector<uint8_t> hash(20, 7);
    ASSERT_TRUE(b.SetBytes(3, hash.data(), hash.size()));
    b.MarkRemoved(24);
    AddDefaultExtraFields(record, ctx, b);
    EXPECT_TRUE(b.IsSet(3));
    EXPECT_TRUE(b.IsSet(24));  // a removal has no data: the default fills it
    EXPECT_TRUE(b.IsSet(16));
    // One prefix byte and 20 data bytes each for fields 3 and 24, plus the four bytes of field 16,
    // make 46.
    EXPECT_EQ(b.GetTotalSize(), 21u + 21u + 4u);
}

}  // namespace file_entry_extra_test
