/*
 * Compares several producers of bencoded bytes with literal strings and with Serialized(), the
 * common yardstick. BencodeWriter appends tokens one at a time to a growing vector that can be
 * taken, hashed or saved. SerializeReserved encodes a whole tree behind a gap at the front of a
 * heap block, and ArenaBencWriter encodes into an ArenaWriteBuffer that gets its blocks from a
 * callback. The file tests save to a temporary directory and load the result back, which ties the
 * writer's output to the loader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "util/TestText.h"
#include "util/bencode/BencValues.h"
#include "util/bencode/BencodedFile.h"
#include "util/memory/ByteVector.h"
#include "util/memory/MemArena.h"
#include "util/net/SockAddr.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"

namespace {

std::string Text(const Memory::ArenaSpan& s) { return std::string(s.chars(), s.length); }

// A tree with every writable kind, nested, with a string long enough to make
// the arena buffer grow several times.
BencodedDict SampleTree() {
    BencodedDict d;
    d.InsertInt("int", -7);
    d.InsertInt64("big", INT64_MIN);
    d.InsertBool("flag", true);
    d.InsertString("long", std::string(5000, 'q').c_str());
    d.InsertString("", "empty key");
    // Static because the dictionary keeps a pointer to these bytes, not a copy, and the tree
    // outlives this function. The length passed is 9: the NUL in the middle counts, the terminator
    // does not.
    static const char kBytes[] = "raw\0bytes";
    d.InsertByteRange("range", kBytes, sizeof(kBytes) - 1);
    BencodedList& list = d.InsertList("list");
    list.AppendInt(1);
    list.AppendString("two", 3);
    list.AppendList().AppendDict().InsertInt("deep", 3);
    d.InsertDict("sub").InsertString("k", "v");
    return d;
}

// ---------------------------------------------------------------- BencodeWriter

TEST(BencodeWriterTest, TokensGiveSerializeBytes) {
    BencodeWriter w;
    // The writer adds no brackets and WriteRaw no length prefix, so the test itself must open and
    // close the dictionary and give the keys in sorted order to match a serialized tree.
    w.WriteRaw("d");
    w.WriteCString("a");
    w.WriteInt(-1);
    w.WriteCString("b");
    w.WriteString("xyz", 3);
    w.WriteRaw("e");

    BencodedDict d;
    d.InsertInt("a", -1);
    d.InsertString("b", "xyz");
    EXPECT_EQ(Text(w.Bytes()), "d1:ai-1e1:b3:xyze");
    EXPECT_EQ(Text(w.Bytes()), Serialized(d));
}

TEST(BencodeWriterTest, SingleTokens) {
    struct Case {
        const char* name;
        std::function<void(BencodeWriter&)> write;
        std::string bytes;
    } cases[] = {
        {"uint max", [](BencodeWriter& w) { w.WriteUInt(UINT32_MAX); }, "i4294967295e"},
        {"int64 min", [](BencodeWriter& w) { w.WriteInt64(INT64_MIN); }, "i-9223372036854775808e"},
        {"int64 max", [](BencodeWriter& w) { w.WriteInt64(INT64_MAX); }, "i9223372036854775807e"},
        {"int min", [](BencodeWriter& w) { w.WriteInt(INT32_MIN); }, "i-2147483648e"},
        {"zero", [](BencodeWriter& w) { w.WriteInt(0); }, "i0e"},
        {"empty vector", [](BencodeWriter& w) { w.WriteByteVector(ByteVector()); }, "0:"},
        {"vector", [](BencodeWriter& w) { w.WriteByteVector(ByteVector("a\0b", 3)); }, std::string("3:a\0b", 5)},
        {"null c string", [](BencodeWriter& w) { w.WriteCString(nullptr); }, "0:"},
        {"c string", [](BencodeWriter& w) { w.WriteCString("hello"); }, "5:hello"},
        {"raw", [](BencodeWriter& w) { w.WriteRaw("li1ee"); }, "li1ee"},
        {"null raw", [](BencodeWriter& w) { w.WriteRaw(nullptr); }, ""},
        {"ipv4", [](BencodeWriter& w) { w.WriteCompactAddress(SockAddr::FromIPv4(0xC0A80102, 0x1F90)); },
         std::string("6:\xC0\xA8\x01\x02\x1F\x90", 8)},
        {"no family", [](BencodeWriter& w) { w.WriteCompactAddress(SockAddr::MakeNone()); }, "0:"},
    };
    // UINT32_MAX must come out as 4294967295; passed through a signed 32-bit value it would read
    // -1. Null pointers are accepted: as a string they give the empty token "0:", as raw text
    // nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodeWriter w;
        c.write(w);
        EXPECT_EQ(Text(w.Bytes()), c.bytes);
    }
}

TEST(BencodeWriterTest, CompactIPv6AddressIsEighteenBytes) {
    uint8_t a[16];
    for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(i + 1);
    BencodeWriter w;
    w.WriteCompactAddress(SockAddr::FromBytes(a, 443));
    const std::string s = Text(w.Bytes());
    // An ASSERT, since substr(19) throws on a shorter string. The 16 address bytes start at offset
    // 3 and the port at 19, high byte first: 443 is 0x01BB.
    ASSERT_EQ(s.size(), 3u + 18u);
    EXPECT_EQ(s.substr(0, 3), "18:");
    EXPECT_EQ(s.substr(3, 16), std::string(reinterpret_cast<const char*>(a), 16));
    EXPECT_EQ(s.substr(19), std::string("\x01\xBB", 2));
}

TEST(BencodeWriterTest, CapacityStartsAtOneMiBAndDoublesOnce) {
    BencodeWriter w;
    EXPECT_EQ(w.Bytes().capacity(), BencodeWriter::kInitialCapacity);
    EXPECT_TRUE(w.Bytes().empty());

    const std::string mib(BencodeWriter::kInitialCapacity, 'x');
    // Taken before the first write: the first MiB is reserved at construction, so this address
    // must still hold once it is exactly full.
    const uint8_t* storage = w.Bytes().data();
    w.WriteRaw(mib.c_str());
    EXPECT_EQ(w.Bytes().data(), storage) << "filling the first MiB must not reallocate";
    w.WriteRaw("y");
    EXPECT_EQ(w.Bytes().capacity(), 2 * BencodeWriter::kInitialCapacity);
    EXPECT_EQ(w.Bytes().size(), BencodeWriter::kInitialCapacity + 1);
    EXPECT_EQ(w.Bytes().back(), 'y');
}

TEST(BencodeWriterTest, LargeAppendGrowsToWhatItNeeds) {
    BencodeWriter w;
    // Doubling the initial capacity gives 2 MiB, too little for 3 MiB, so the buffer grows to the
    // exact size instead of doubling again.
    const std::string big(3 * BencodeWriter::kInitialCapacity, 'z');
    w.WriteRaw(big.c_str());
    EXPECT_EQ(w.Bytes().capacity(), big.size());
    EXPECT_EQ(Text(w.Bytes()), big);
}

TEST(BencodeWriterTest, TakeBytesLeavesWriterEmpty) {
    BencodeWriter w;
    w.WriteInt(5);
    ByteVector taken = w.TakeBytes();
    EXPECT_EQ(Text(taken), "i5e");
    // The storage leaves with the taken vector and no new MiB is reserved. The next write must
    // therefore grow from capacity 0, where doubling alone would stay at 0.
    EXPECT_EQ(w.Bytes().size(), 0u);
    EXPECT_EQ(w.Bytes().capacity(), 0u);

    w.WriteCString("again");
    EXPECT_EQ(Text(w.Bytes()), "5:again");
    EXPECT_EQ(Text(taken), "i5e");
}

TEST(BencodeWriterTest, OversizedStringIsRefusedWhole) {
    BencodeWriter w;
    w.WriteRaw("l");
    // Refused before the bytes are read, so the pointer is never touched.
    EXPECT_FALSE(w.WriteString("x", 0x80000000u));
    // The refused length is 2^31. Its prefix must not stay behind either: after "2147483648:" this
    // next element would be read as part of the refused string.
    EXPECT_TRUE(w.WriteString("x", 1));
    EXPECT_EQ(Text(w.Bytes()), "l1:x");
}

TEST(BencodeWriterTest, WriteEntityMatchesSerialize) {
    const BencodedDict tree = SampleTree();
    BencodeWriter w;
    w.WriteRaw("l");
    EXPECT_TRUE(w.WriteEntity(tree));
    w.WriteRaw("e");
    EXPECT_EQ(Text(w.Bytes()), "l" + Serialized(tree) + "e");
}

// Values bencoding cannot hold go with their key; the rest stays decodable.
TEST(BencodeWriterTest, WriteEntitySkipsEntriesBencodingCannotHold) {
    BencEntity target;
    target.SetInt(1);
    struct Case {
        const char* name;
        std::function<void(BencEntity&)> make;
    } cases[] = {
        {"null", [](BencEntity& e) { e.SetNull(); }},
        {"double", [](BencEntity& e) { e.SetDouble(1.5); }},
        {"reference", [&](BencEntity& e) { e.MakeRef(&target); }},
        {"span", [](BencEntity& e) { e.MakeSpan("abc", 3); }},
        {"empty", [](BencEntity&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict d;
        d.InsertInt("a", 1);
        BencEntity bad;
        c.make(bad);
        // Moved, not copied: copying a reference gives a copy of its target, here the integer 1,
        // which could be written and would defeat that case.
        d.Emplace("b", std::move(bad));
        d.InsertInt("c", 3);

        BencodeWriter w;
        // false reports that something was left out, yet the output is complete. Were only the
        // value dropped, "1:b" would take "1:c" as its value and i3e would stand where a key
        // belongs.
        EXPECT_FALSE(w.WriteEntity(d));
        EXPECT_EQ(Text(w.Bytes()), "d1:ai1e1:ci3ee");
        BencEntity back;
        EXPECT_TRUE(Bencoding::DecodeAll(w.Bytes().data(), w.Bytes().size(), back));
    }
}

TEST(BencodeWriterTest, Sha1OfBytesWritten) {
    BencodeWriter w;
    EXPECT_EQ(w.GetSha1().ToString(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    w.WriteRaw("d1:ai1ee");
    const ByteVector digest = w.GetSha1();
    EXPECT_EQ(digest.size(), 20u);
    EXPECT_EQ(digest.ToString(), "F07B49D80353D8BC839CB1B2782F2EB8FC1CCDD2");
    EXPECT_EQ(w.GetSha1(), digest) << "hashing must not change the bytes";
    // The digest follows the buffer at each call, so one computed earlier must not be returned
    // after a further write.
    w.WriteRaw("x");
    EXPECT_NE(w.GetSha1(), digest);
}

class BencodeWriterFileTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so nothing is written under
    // an empty path.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    testsupport::TempDir dir_{"benc_writer_test."};
};

TEST_F(BencodeWriterFileTest, SavedStateFileLoadsBack) {
    BencodeWriter w;
    w.WriteRaw("d");
    w.WriteCString("count");
    w.WriteInt64(1234567890123LL);
    w.WriteCString("name");
    w.WriteCString("folder");
    w.WriteCString("peers");
    w.WriteRaw("l");
    w.WriteCompactAddress(SockAddr::FromIPv4(0x7F000001, 3838));
    w.WriteRaw("e");
    w.WriteRaw("e");
    const std::string path = dir_ / "sync.dat";
    ASSERT_TRUE(w.SaveToFile(path));

    // These 17 bytes are "d", the 13 bytes of "10:.fileguard" and "40:", the prefix of the hex
    // digest. '.' sorts before letters, so putting the guard first keeps the keys in order.
    EXPECT_EQ(testsupport::ReadFile(path).substr(0, 17), "d10:.fileguard40:");
    BencodedDict loaded;
    ASSERT_EQ(LoadBencodedFile(path, loaded), 0);
    EXPECT_EQ(loaded.GetInt64("count"), 1234567890123LL);
    EXPECT_EQ(loaded.GetString("name"), "folder");
    const BencEntity* peers = loaded.Get("peers");
    ASSERT_NE(peers, nullptr);
    ASSERT_EQ(peers->GetType(), BENC_LIST);
    EXPECT_EQ(static_cast<const BencodedList*>(peers)->GetString(0), std::string("\x7F\0\0\x01\x0E\xFE", 6));
    // The guard entry is the saver's, not part of the state.
    EXPECT_EQ(loaded.Get(".fileguard"), nullptr);
}

TEST_F(BencodeWriterFileTest, FailedSaveKeepsBytesForRetry) {
    BencodeWriter w;
    w.WriteRaw("d1:ai1ee");
    // Saving does not create missing parent directories, so this fails. The bytes must stay in the
    // writer, or the second save below would have nothing to write.
    EXPECT_FALSE(w.SaveToFile(dir_ / "missing/sub/state.dat"));
    EXPECT_EQ(Text(w.Bytes()), "d1:ai1ee");
    const std::string path = dir_ / "state.dat";
    ASSERT_TRUE(w.SaveToFile(path));
    BencodedDict loaded;
    EXPECT_EQ(LoadBencodedFile(path, loaded), 0);
    EXPECT_EQ(loaded.GetInt("a"), 1);
}

TEST_F(BencodeWriterFileTest, SaveRefusesWhatIsNotADictionary) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"list", "li1ee"},
        {"key without value", "d1:ae"},
        {"unterminated", "d1:ai1e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodeWriter w;
        w.WriteRaw(c.bytes.c_str());
        const std::string path = dir_ / "bad.dat";
        EXPECT_FALSE(w.SaveToFile(path));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    }
}

// ---------------------------------------------------------------- arena writers

TEST(SerializeReservedTest, RoomInFrontOfTheBody) {
    BencodedDict d;
    d.InsertInt("a", 1);
    struct Case {
        uint64_t initial;
        uint64_t blockSize;  // owner's allocation
    } cases[] = {{2048, 84 + 2048}, {4, 84 + 8}, {8, 84 + 8}, {1, 84 + 8}};
    // The body starts at 84: the 44 bytes requested here plus 40 that are present even with a
    // reserve of 0. It takes 8 bytes, so an initial size of 1 doubles through 2 and 4 to 8, giving
    // a block of 84 + 8 = 92, while 2048 never grows and keeps its spare room.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        Memory::ArenaSpan s = Bencoding::SerializeReserved(d, c.initial, 44);
        EXPECT_EQ(Text(s), "d1:ai1ee");
        EXPECT_EQ(s.data - s.owner.get(), 84);
        EXPECT_EQ(s.owner.tag(), Memory::Arena::Ptr::kHeap);
        EXPECT_EQ(s.owner.payload(), c.blockSize);
    }
}

TEST(SerializeReservedTest, SameBytesAsSerialize) {
    const BencodedDict tree = SampleTree();
    for (uint64_t initial : {1u, 7u, 64u, 100000u}) {
        SCOPED_TRACE(initial);
        Memory::ArenaSpan s = Bencoding::SerializeReserved(tree, initial, 0);
        EXPECT_EQ(Text(s), Serialized(tree));
        EXPECT_EQ(s.data - s.owner.get(), 40);
    }
}

// Strings of every short length (binary, NULs and high bytes included),
// keys of every short length and integers at each digit-count step, so that
// every kind of token meets the end of a block somewhere.
BencodedDict BoundaryTree() {
    BencodedDict d;
    BencodedList& texts = d.InsertList("texts");
    for (size_t n = 0; n <= 40; ++n) {
        std::string t(n, '\0');
        // The cast keeps the low 8 bits: n = 34, i = 6 gives 256, a NUL, and n = 40, i = 39 gives
        // 1483, byte 0xCB. Hence the append with an explicit length.
        for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>(i * 37 + n);
        texts.AppendString(t.data(), t.size());
    }
    BencodedList& ints = d.InsertList("ints");
    // 1 to 10^18, stopping before the power that would overflow.
    for (int64_t p = 1;; p *= 10) {
        for (int64_t v : {p - 1, p, -p, -(p - 1)}) ints.AppendInt64(v);
        // Checked before the loop multiplies: at p = 10^18 another factor of 10 would overflow
        // int64_t, which is undefined behaviour.
        if (p > INT64_MAX / 10) break;
    }
    ints.AppendInt64(INT64_MAX);
    ints.AppendInt64(INT64_MIN);
    BencodedDict& keys = d.InsertDict("keys");
    for (size_t n = 1; n <= 20; ++n) {
        const std::string key(n, static_cast<char>('a' + n));
        keys.InsertString(key.c_str(), std::string(n % 5, 'v').c_str());
    }
    keys.InsertDict("zz").InsertList("l").AppendDict();
    d.InsertBool("no", false);
    return d;
}

TEST(SerializeReservedTest, EveryFirstBlockSizeGivesSerializeBytes) {
    const BencodedDict tree = BoundaryTree();
    const std::string expected = Serialized(tree);
    // Runs to one past the encoded size, so the last rounds cover an exact fit and a block with a
    // byte to spare.
    for (uint64_t initial = 1; initial <= expected.size() + 1; ++initial) {
        SCOPED_TRACE(initial);
        ASSERT_EQ(Text(Bencoding::SerializeReserved(tree, initial, 0)), expected);
    }
}

TEST(ArenaWriteBufferTest, GrowsByDoublingAndReleasesOldBlocks) {
    std::vector<uint64_t> asked;
    int live = 0;
    auto alloc = [&](uint64_t n) {
        asked.push_back(n);
        ++live;
        void* block = std::malloc(n);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), n, Memory::Arena::Ptr::Heap(block, n));
    };
    {
        ArenaWriteBuffer buf(4, alloc);
        buf.Append("abcd", 4);
        EXPECT_EQ(asked, (std::vector<uint64_t>{4}));
        buf.Append("e", 1);
        EXPECT_EQ(asked, (std::vector<uint64_t>{4, 8}));
        buf.Append("0123456789", 10);  // 15 bytes: doubles past 8 to 16 in one step
        EXPECT_EQ(asked, (std::vector<uint64_t>{4, 8, 16}));
        EXPECT_EQ(buf.Written(), 15u);
        EXPECT_EQ(std::string(buf.Block().chars(), buf.Written()), "abcde0123456789");
        // Block() spans the whole capacity and not just the bytes in use, so a reader must pair it
        // with Written(), 15 here.
        EXPECT_EQ(buf.Block().length, 16u);
    }
    EXPECT_EQ(live, 3);
}

TEST(ArenaWriteBufferTest, EmptyCallbackThrows) {
    // The constructor asks for the first block itself, so an unset callback fails here and not at
    // the first Append.
    EXPECT_THROW(ArenaWriteBuffer(16, ArenaWriteBuffer::AllocFn()), std::bad_function_call);
}

TEST(ArenaWriteBufferTest, ShortBlockThrowsBadAlloc) {
    auto nothing = [](uint64_t) { return Memory::ArenaSpan(); };
    EXPECT_THROW(ArenaWriteBuffer(16, nothing), std::bad_alloc);

    bool first = true;
    auto onceOnly = [&](uint64_t n) {
        if (!first) return Memory::ArenaSpan();
        first = false;
        void* block = std::malloc(n);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), n, Memory::Arena::Ptr::Heap(block, n));
    };
    ArenaWriteBuffer buf(2, onceOnly);
    buf.Append("ab", 2);
    EXPECT_THROW(buf.Append("c", 1), std::bad_alloc);
    // The old block must be kept until the new one is accepted, so what was written before the
    // failed growth stays readable.
    EXPECT_EQ(std::string(buf.Block().chars(), buf.Written()), "ab");
}

TEST(ArenaBencWriterTest, SkipsEntriesBencodingCannotHold) {
    BencodedDict d;
    d.InsertInt("a", 1);
    BencEntity n;
    n.SetNull();
    d.Emplace("b", std::move(n));
    BencEntity x;
    x.SetDouble(2.5);
    // A list element has no key to drop with it, so only the element goes and the list is written
    // as "le". The null under "b" takes its key along.
    d.InsertList("c").Append(std::move(x));
    d.InsertInt("d", 4);

    auto alloc = [](uint64_t size) {
        void* block = std::malloc(size);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), size, Memory::Arena::Ptr::Heap(block, size));
    };
    ArenaWriteBuffer buf(2, alloc);
    // The 2-byte first block forces growth during the write, so skipping and growing are tested
    // together.
    EXPECT_FALSE(ArenaBencWriter(&buf).Write(d));
    const std::string bytes(buf.Block().chars(), buf.Written());
    EXPECT_EQ(bytes, "d1:ai1e1:cle1:di4ee");
    EXPECT_EQ(bytes, Serialized(d));
    BencEntity back;
    EXPECT_TRUE(Bencoding::DecodeAll(bytes.data(), bytes.size(), back));

    ArenaWriteBuffer good(2, alloc);
    EXPECT_TRUE(ArenaBencWriter(&good).Write(SampleTree()));
}

}  // namespace
