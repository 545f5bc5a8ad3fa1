/*
 * Tests bencoding carried in zlib streams in both directions, along with the dictionary and view
 * decoders for plain text. Helpers built directly on zlib make and unpack streams, so each
 * direction is checked independently of the other before round trips are tried. The uncompressed
 * decoder serves as the reference for text that crosses window edges or ends early. Error
 * reporting is controlled by an environment variable that the fixture sets: unarmed, a failure
 * must return an empty value, and armed, the same input must end the process, which death tests
 * observe in a child.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/bencode/BencValues.h"
#include "util/memory/ByteVector.h"
#include "util/memory/MemArena.h"
#include "util/process/UnexpectedErrors.h"
#include "util/bencode/benccompress.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

std::string Zlib(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
    // compress2 takes n as the buffer's capacity and returns the used length in it. compressBound
    // gives enough room for any input of this size, and the resize below cuts off the unused rest.
    uLongf n = compressBound(text.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                        text.size(), level),
              Z_OK);
    out.resize(n);
    return out;
}

// The zlib stream of head, `count` copies of body, then tail, without holding
// the whole text in memory.
std::string ZlibRepeated(const std::string& head, const std::string& body, size_t count, const std::string& tail) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
    std::string out;
    // Feeds one piece of input and drains the output in 64 KiB blocks. Without a flush it may stop
    // once the input is used up, because zlib keeps pending output for the next call. With
    // Z_FINISH it must go on until Z_STREAM_END, or the end of the stream would be lost.
    auto feed = [&](const std::string& in, int mode) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        int r;
        do {
            char buf[65536];
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof(buf);
            r = deflate(&zs, mode);
            out.append(buf, sizeof(buf) - zs.avail_out);
        } while (zs.avail_in != 0 || (mode == Z_FINISH && r != Z_STREAM_END));
    };
    feed(head, Z_NO_FLUSH);
    for (size_t i = 0; i < count; ++i) feed(body, Z_NO_FLUSH);
    feed(tail, Z_FINISH);
    deflateEnd(&zs);
    return out;
}

std::string Unzlib(const uint8_t* data, size_t len) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(len);
    std::string out;
    int r;
    // A stream that is cut short makes inflate return Z_BUF_ERROR instead of Z_OK, so the loop
    // ends and the check below fails rather than spinning.
    do {
        char buf[65536];
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof(buf);
        r = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - zs.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

BencEntity DecodeZ(const std::string& z) { return Bencoding::DecodeCompressed(z.data(), z.size()); }

BencEntity DecodeFlat(const std::string& text) {
    BencEntity v;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    Bencoding::Decode(p, v, p + text.size());
    return v;
}

// Runs the report checks with "BencodingDecode" armed: a report stops the
// process, so cases that must not report simply return.
class BencCompressTest : public ::testing::Test {
protected:
    // The variable has to change before Init is called, as Init is what makes the new setting take
    // effect. Passing null removes the variable and so disarms reporting.
    static void Arm(const char* value) {
        if (value) ::setenv("ORVANTI_SYNC_UNEXPECTED_ERRORS", value, 1);
        else ::unsetenv("ORVANTI_SYNC_UNEXPECTED_ERRORS");
        UnexpectedErrors::Init();
    }
    // In this style the child runs the test binary afresh instead of continuing from a fork, so it
    // repeats the test's own setup, including the calls to Arm, before reaching the fatal
    // statement.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Disarms after the test, so a failure expected by a later test does not stop the whole
    // process.
    void TearDown() override { Arm(nullptr); }
};

// ---------------------------------------------------------------- DecodeCompressed

TEST_F(BencCompressTest, DecodesZlibStream) {
    const BencEntity v = DecodeZ(Zlib("d1:ai1e1:b3:xyze"));
    ASSERT_EQ(v.GetType(), BENC_DICT);
    const auto& d = static_cast<const BencodedDict&>(v);
    EXPECT_EQ(d.Get("a")->GetType(), BENC_BIGINT);
    EXPECT_EQ(d.GetInt("a"), 1);
    // Strings are BENC_STRING here, not the BENC_BYTES views that DecodeDict gives, because the
    // inflated text has no caller's buffer to point into.
    ASSERT_EQ(d.Get("b")->GetType(), BENC_STRING);
    EXPECT_EQ(d.GetString("b"), "xyz");
}

TEST_F(BencCompressTest, NothingToDecodeIsNoFailure) {
    Arm("BencodingDecode");
    const std::string cases[] = {
        Zlib(""),
        "not a zlib stream",
        "",
        std::string("\x78\x9c", 2),  // a header and nothing more
    };
    for (const std::string& z : cases) EXPECT_EQ(DecodeZ(z).GetType(), BENC_EMPTY);
}

TEST_F(BencCompressTest, BrokenStreamsReportAndGiveEmpty) {
    std::mt19937 rng(5);
    std::string noise(3000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    // The noise hardly compresses, so the stream stays around 3000 bytes long. That leaves room to
    // cut it in half or to overwrite bytes 10 to 49 and still damage the middle of the data.
    const std::string whole = Zlib("d1:ai1e1:b3000:" + noise + "e");
    struct Case {
        const char* name;
        std::string z;
    } cases[] = {
        {"cut inside a dictionary", Zlib("d1:ai1e")},
        {"stream cut short", whole.substr(0, whole.size() / 2)},
        {"corrupt body", whole.substr(0, 10) + std::string(40, '\xAB') + whole.substr(50)},
        {"string longer than text", Zlib("10:abc")},
        {"key without value", Zlib("d1:ae")},
        {"bad integer", Zlib("li+5ee")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous pass left reporting armed, so it must be switched off before the call that
        // is expected to return.
        Arm(nullptr);
        EXPECT_EQ(DecodeZ(c.z).GetType(), BENC_EMPTY);
        Arm("BencodingDecode");
        // The empty pattern matches any output, so only the process's death is required and not a
        // particular message.
        EXPECT_DEATH(DecodeZ(c.z), "");
    }
}

TEST_F(BencCompressTest, StringAcrossManyWindows) {
    std::string s(5000, '\0');
    // i * 7 alone repeats after 256 bytes, so all 1 KiB windows would look alike. Adding i / 300
    // breaks this: index 0 gives 0, while index 1024 gives 7168 + 3, which is 3 as a byte. A
    // window that is repeated or swapped therefore changes the result.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 300);
    const BencEntity v = DecodeZ(Zlib("5000:" + s));
    ASSERT_EQ(v.GetType(), BENC_STRING);
    EXPECT_EQ(v.GetString(), s);
}

// Tokens that straddle the 1 KiB window at every offset decode exactly as
// the flat decoder reads the same text.
TEST_F(BencCompressTest, TokensAcrossWindowEdgesMatchFlatDecoder) {
    const std::string items[] = {
        "i-9223372036854775808e", "i9223372036854775807e", "i0e",  "i-0e", "i007e", "4294967295:",
        "0:",                     "3:abc",                 "03:abc", "d1:ai1ee", "le", "10:abcdefghij",
        "i12345678901234:abcd",  // 14 characters then ':': 13 of them are the number
    };
    for (const std::string& item : items) {
        // The padding moves the start of the item from offset 1000 (1 + 3 + 1 + 995) to offset
        // 1030 (1 + 4 + 1 + 1024), so the edge at 1024 falls before, inside and after it.
        for (size_t pad = 995; pad < 1025; ++pad) {
            // The extra i1e after most items shows whether the decoder continued at the right
            // place. Items that make the text invalid are useful as well, since both decoders must
            // then agree on the failure.
            const std::string text = "l" + std::to_string(pad) + ":" + std::string(pad, 'p') + item +
                                     (item.back() == ':' ? "" : "i1e") + "e";
            SCOPED_TRACE(item + " after " + std::to_string(pad));
            const BencEntity flat = DecodeFlat(text);
            const BencEntity z = DecodeZ(Zlib(text));
            EXPECT_TRUE(z.Equals(flat));
        }
    }
}

TEST_F(BencCompressTest, IntegerMayEndWithTheText) {
    // The closing 'e' is missing, yet the value is accepted when the text ends right after the
    // digits.
    const BencEntity v = DecodeZ(Zlib("i42"));
    EXPECT_EQ(v.GetType(), BENC_BIGINT);
    EXPECT_EQ(v.GetInt64(0), 42);
}

// An integer cut off by the end of the text is read as the flat decoder
// reads it, however long its digit run up to the limit the window allows.
TEST_F(BencCompressTest, IntegerCutOffByTheEndMatchesFlatDecoder) {
    const std::string texts[] = {
        "i-00000000000000000042",  // found by the fuzzer: the last window ended with the stream
        "i000000000000000000042", "i-9223372036854775808", "i00000000000000000000", "i-",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const BencEntity flat = DecodeFlat(text);
        // The level changes how the stream is laid out, and so how its end reaches the decoder,
        // while the text stays the same.
        for (const int level : {Z_NO_COMPRESSION, Z_BEST_SPEED, Z_BEST_COMPRESSION}) {
            EXPECT_TRUE(DecodeZ(Zlib(text, level)).Equals(flat)) << "level " << level;
        }
    }
}

TEST_F(BencCompressTest, FirstValueOfRepeatedKeyWins) {
    const BencEntity v = DecodeZ(Zlib("d1:ai1e1:ai2ee"));
    EXPECT_EQ(static_cast<const BencodedDict&>(v).GetInt("a"), 1);
}

// ---------------------------------------------------------------- limits

TEST_F(BencCompressTest, NestingLimit) {
    const int limit = kBencMaxDepth;
    // Exactly kBencMaxDepth nested lists must decode, and one more must be refused, which fixes
    // the limit on both sides.
    const std::string ok = std::string(limit, 'l') + std::string(limit, 'e');
    EXPECT_EQ(DecodeZ(Zlib(ok)).GetType(), BENC_LIST);
    const std::string deep = std::string(limit + 1, 'l') + std::string(limit + 1, 'e');
    EXPECT_EQ(DecodeZ(Zlib(deep)).GetType(), BENC_EMPTY);
    // Far deeper than any stack allows, in a few hundred bytes.
    EXPECT_EQ(DecodeZ(ZlibRepeated("", "d1:a", 1 << 20, "")).GetType(), BENC_EMPTY);
}

TEST_F(BencCompressTest, DeclaredHugeStringFailsWithoutAllocating) {
    // 4 GiB declared in a handful of bytes: refused before any allocation.
    EXPECT_EQ(DecodeZ(Zlib("4294967295:abc")).GetType(), BENC_EMPTY);
    // Longer than the inflated-size cap, and actually present.
    const std::string prefix = std::to_string(kBencMaxInflatedSize + 1) + ":";
    // Rounding the cap down to whole MiB and adding one gives at least cap + 1 bytes, so the
    // declared string is really there and the failure cannot come from missing data. Zero bytes
    // keep the stream under the size checked below.
    const std::string z = ZlibRepeated(prefix, std::string(1 << 20, '\0'), (kBencMaxInflatedSize >> 20) + 1, "");
    EXPECT_LT(z.size(), 200000u);
    EXPECT_EQ(DecodeZ(z).GetType(), BENC_EMPTY);
}

TEST_F(BencCompressTest, InflatedSizeCap) {
    // A list of 1 MiB strings: each is fine, the whole text is what counts.
    const std::string mib = "1048576:" + std::string(1 << 20, 'z');
    // An element is 8 bytes longer than 1 MiB because of its "1048576:" prefix. Leaving out one
    // whole MiB makes room for these prefixes and for the list's own two characters.
    const size_t underCap = (kBencMaxInflatedSize >> 20) - 1;
    const BencEntity fits = DecodeZ(ZlibRepeated("l", mib, underCap, "e"));
    ASSERT_EQ(fits.GetType(), BENC_LIST);
    EXPECT_EQ(static_cast<const BencodedList&>(fits).GetCount(), underCap);

    const std::string bomb = ZlibRepeated("l", mib, (kBencMaxInflatedSize >> 20) + 1, "e");
    EXPECT_LT(bomb.size(), 200000u);
    EXPECT_EQ(DecodeZ(bomb).GetType(), BENC_EMPTY);
}

// ---------------------------------------------------------------- SerializeCompressed

std::vector<BencEntity> RoundTripTrees() {
    std::vector<BencEntity> trees;
    BencEntity n;
    n.SetInt64(INT64_MIN);
    trees.push_back(n);
    BencEntity s;
    s.SetString("", 0);
    trees.push_back(s);

    BencodedDict d;
    d.InsertInt("int", -7);
    d.InsertInt64("big", INT64_MAX);
    d.InsertBool("flag", true);
    d.InsertString("", "empty key");
    static const char kBytes[] = "raw\0bytes";
    // sizeof counts the terminating zero, so subtracting 1 leaves 9 bytes, including the zero in
    // the middle.
    d.InsertByteRange("range", kBytes, sizeof(kBytes) - 1);
    std::mt19937 rng(7);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    d.InsertStringChecked("noise", noise);
    BencodedList& list = d.InsertList("list");
    // The factor takes later items past 32 bits: the last one is 2999 * 1000000007, about 3 *
    // 10^12.
    for (int64_t i = 0; i < 3000; ++i) list.AppendInt64(i * 1000000007);
    BencodedDict* deep = &d.InsertDict("deep");
    // The pointer moves to the newly inserted child on each pass, which nests 400 dictionaries
    // without recursion.
    for (int i = 0; i < 400; ++i) deep = &deep->InsertDict("x");
    deep->InsertString("leaf", "end");
    trees.push_back(d);

    trees.push_back(BencodedList());
    trees.push_back(BencodedDict());
    return trees;
}

TEST_F(BencCompressTest, RoundTrip) {
    for (const BencEntity& tree : RoundTripTrees()) {
        // Starting at 1 byte forces the output to grow, while 2048 lets small trees fit at once.
        // The result must not depend on which is used.
        for (uint64_t initial : {1u, 2048u}) {
            Memory::ArenaSpan z = Bencoding::SerializeCompressed(tree, initial, 44);
            ASSERT_FALSE(z.empty());
            ASSERT_GT(z.length, 0u);
            // The last argument reserves 44 bytes in front of the stream. data points past them
            // and length counts only the stream, so a caller can fill in a header without copying.
            EXPECT_EQ(z.data - z.owner.get(), 44);
            EXPECT_EQ(z.owner.tag(), Memory::Arena::Ptr::kHeap);
            // The inflated text must equal the plain serializer's output byte for byte, which a
            // decoded comparison alone would not prove.
            EXPECT_EQ(Unzlib(z.data, z.length), Serialized(tree));
            const BencEntity back = Bencoding::DecodeCompressed(z.data, z.length);
            EXPECT_TRUE(back.Equals(tree));
        }
    }
}

TEST_F(BencCompressTest, InitialSizeOneGrowsByDoubling) {
    BencodedDict d;
    d.InsertInt("a", 1);
    Memory::ArenaSpan z = Bencoding::SerializeCompressed(d, 1, 44);
    EXPECT_EQ(Unzlib(z.data, z.length), "d1:ai1ee");
    EXPECT_EQ(z.data - z.owner.get(), 44);
    // The allocation is the reserve plus a power-of-two output size.
    const uint64_t out = z.owner.payload() - 44;
    EXPECT_GE(out, z.length);
    // A power of two shares no bits with the number below it: 16 & 15 is 0, whereas 24 & 23 is 16.
    EXPECT_EQ(out & (out - 1), 0u);
}

TEST_F(BencCompressTest, SkipsEntriesBencodingCannotHold) {
    BencodedDict d;
    d.InsertInt("a", 1);
    BencEntity n;
    n.SetNull();
    d.Emplace("b", std::move(n));
    BencEntity x;
    x.SetDouble(0.5);
    d.Emplace("c", std::move(x));
    Memory::ArenaSpan z = Bencoding::SerializeCompressed(d, 64, 0);
    // The keys must disappear together with their null and double values. A key left alone would
    // make the text undecodable, which the armed decode below would turn into a process exit.
    EXPECT_EQ(Unzlib(z.data, z.length), "d1:ai1ee");
    Arm("BencodingDecode");
    const BencEntity back = Bencoding::DecodeCompressed(z.data, z.length);
    EXPECT_EQ(static_cast<const BencodedDict&>(back).GetInt("a"), 1);
}

// Child side of the failure test: compresses 16 MiB of noise with address
// space for the compressor's state and small output blocks only.
[[noreturn]] void CompressUnderAddressLimit() {
    std::mt19937 rng(3);
    std::string noise(16 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    BencEntity v;
    v.SetStringMove(std::move(noise));
    long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld", &pages) != 1) std::_Exit(2);
    std::fclose(f);
    // The first number in statm is the total mapped size in pages, read after the noise is
    // allocated. The limit thus leaves 6 MiB for new allocations, while 16 MiB of noise needs
    // about 16 MiB of output.
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (6 << 20);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = limit;
    if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
    Memory::ArenaSpan z = Bencoding::SerializeCompressed(v, 1, 44);
    // Exit code 0 means the expected empty result and 1 means that some output came back. Codes 2
    // and 3 mark a failed setup, so it cannot pass for success.
    std::_Exit(z.empty() && z.length == 0 ? 0 : 1);
}

// When the output cannot grow, the result is empty rather than a stream cut
// short that a peer would fail to decode.
TEST_F(BencCompressTest, FailureGivesEmptyResult) {
    // A reserve of 2^62 bytes cannot be allocated, so this fails at the first allocation, while
    // the child process below fails during growth.
    const uint64_t impossible = uint64_t{1} << 62;
    Memory::ArenaSpan z = Bencoding::SerializeCompressed(BencodedDict(), 64, impossible);
    EXPECT_TRUE(z.empty());
    EXPECT_EQ(z.length, 0u);
    // The address limit cannot be raised again by an ordinary process, so it is set in a child and
    // does not affect the other tests.
    EXPECT_EXIT(CompressUnderAddressLimit(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- DecodeDict / DecodeViewValue

TEST_F(BencCompressTest, DecodeDict) {
    bool ok = false;
    // Empty input counts as success and gives an empty dictionary, not a failure.
    BencodedDict empty = Bencoding::DecodeDict("", 0, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(empty.GetType(), BENC_DICT);
    EXPECT_TRUE(empty.GetDictMap().empty());

    const std::string input = "d1:a3:xyze";
    BencodedDict d = Bencoding::DecodeDict(input.data(), input.size(), &ok);
    EXPECT_TRUE(ok);
    const BencEntity* a = d.Get("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetType(), BENC_BYTES);
    // The value is a view into the input: in d1:a3:xyze the text xyz starts at offset 6. The input
    // must therefore outlive the decoded dictionary.
    EXPECT_EQ(a->GetStringView().data(), input.data() + 6);
    EXPECT_EQ(a->GetStringView(), "xyz");

    const std::string trailing = "d1:ai1eeXYZ";
    // Bytes after the closing 'e' are ignored, so a true flag does not mean that the whole input
    // was used.
    d = Bencoding::DecodeDict(trailing.data(), trailing.size(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(d.GetInt("a"), 1);
    d = Bencoding::DecodeDict(trailing.data(), trailing.size());  // no flag
    EXPECT_EQ(d.GetInt("a"), 1);
}

TEST_F(BencCompressTest, DecodeDictFailures) {
    // The first three inputs are complete values but not dictionaries, and they must fail just
    // like the cut-off ones.
    for (const char* input : {"li1ee", "3:abc", "i1e", "d1:ai1e", "d1:a", "x"}) {
        SCOPED_TRACE(input);
        Arm(nullptr);
        // Starts as true so that the check below proves the failure path writes the flag.
        bool ok = true;
        BencodedDict d = Bencoding::DecodeDict(input, std::strlen(input), &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(d.GetType(), BENC_DICT);
        EXPECT_TRUE(d.GetDictMap().empty());
        Arm("BencodingDecode");
        EXPECT_DEATH(Bencoding::DecodeDict(input, std::strlen(input), &ok), "");
    }
}

TEST_F(BencCompressTest, DecodeViewValue) {
    const std::string abc = "3:abc";
    BencEntity v = Bencoding::DecodeViewValue(abc.data(), abc.size());
    EXPECT_EQ(v.GetType(), BENC_BYTES);
    EXPECT_EQ(v.GetStringView().data(), abc.data() + 2);
    EXPECT_EQ(Bencoding::DecodeViewValue("li1ei2ee", 8).GetType(), BENC_LIST);

    Arm("BencodingDecode");
    // Runs while armed, so returning at all shows that empty input is not reported. "3:ab"
    // declares three bytes and holds two, which is a reported failure.
    EXPECT_EQ(Bencoding::DecodeViewValue("", 0).GetType(), BENC_EMPTY);
    EXPECT_DEATH(Bencoding::DecodeViewValue("3:ab", 4), "");
    Arm(nullptr);
    EXPECT_EQ(Bencoding::DecodeViewValue("3:ab", 4).GetType(), BENC_EMPTY);
}

}  // namespace
