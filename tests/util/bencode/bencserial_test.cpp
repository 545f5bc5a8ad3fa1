#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/bencode/BencValues.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

const uint8_t* DataOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Encode(const BencEntity& v, bool* ok = nullptr) {
    ByteVector out;
    const bool r = Bencoding::Serialize(out, v);
    if (ok) *ok = r;
    return std::string(out.begin(), out.end());
}

TEST(BencSerialize, DictionaryInKeyOrder) {
    BencodedDict d;
    d.InsertInt("b", 1);
    d.InsertInt("a", 1);
    d.InsertInt("", 1);
    bool ok = false;
    EXPECT_EQ(Encode(d, &ok), "d0:i1e1:ai1e1:bi1ee");
    EXPECT_TRUE(ok);
}

TEST(BencSerialize, ScalarsAndContainers) {
    BencEntity t;
    t.SetBool(true);
    EXPECT_EQ(Encode(t), "i1e");
    t.SetBool(false);
    EXPECT_EQ(Encode(t), "i0e");
    EXPECT_EQ(Encode(Int(0)), "i0e");
    EXPECT_EQ(Encode(Int(-42)), "i-42e");
    EXPECT_EQ(Encode(Int(INT64_MAX)), "i9223372036854775807e");
    EXPECT_EQ(Encode(Int(INT64_MIN)), "i-9223372036854775808e");
    BencEntity small;
    small.SetInt(-7);
    EXPECT_EQ(Encode(small), "i-7e");

    BencEntity s;
    s.SetString("a\0b", 3);
    EXPECT_EQ(Encode(s), std::string("3:a\0b", 5));
    s.SetString("", 0);
    EXPECT_EQ(Encode(s), "0:");

    static const char kRange[] = "xyz";
    BencodedList l;
    l.AppendByteRange(kRange, 3);
    l.AppendList();
    l.AppendDict().InsertString("k", std::string(100, 'v').c_str());
    EXPECT_EQ(Encode(l), "l3:xyzled1:k100:" + std::string(100, 'v') + "ee");

    BencodedDict nulKey;
    nulKey.Emplace(std::string("k\0x", 3), Int(1));
    EXPECT_EQ(Encode(nulKey), std::string("d3:k\0xi1ee", 10));
}

TEST(BencSerialize, AppendsAndStartsWith4096Bytes) {
    ByteVector out("pre", 3);
    EXPECT_TRUE(Bencoding::Serialize(out, Int(5)));
    EXPECT_EQ(std::string(out.begin(), out.end()), "prei5e");

    BencodedDict d;
    d.InsertInt("a", 1);
    ByteVector v = d.SerializeToByteVector();
    EXPECT_EQ(std::string(v.begin(), v.end()), "d1:ai1ee");
    EXPECT_GE(v.capacity(), 4096u);
}

TEST(BencSerialize, LargeTreeGrowsOutput) {
    BencodedDict d;
    std::string expect = "d";
    for (int i = 0; i < 2000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%05d", i);
        d.InsertString(key, "some value text");
        expect += "6:" + std::string(key) + "15:some value text";
    }
    expect += "e";
    EXPECT_EQ(Encode(d), expect);
}

// Values bencoding cannot hold are left out whole and reported.
TEST(BencSerialize, RefusesUnwritableValues) {
    BencodedDict target;
    static const char kSpan[] = "sp";
    auto make = [&](int kind) {
        BencEntity e;
        switch (kind) {
            case 0: break;  // empty: also a non-fatal assertion
            case 1: e.SetNull(); break;
            case 2: e.SetDouble(1.5); break;
            case 3: e.MakeRef(&target); break;
            case 4: e.MakeSpan(kSpan, 2); break;
        }
        return e;
    };
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(kind);
        bool ok = true;
        ByteVector out("x", 1);
        EXPECT_FALSE(Bencoding::Serialize(out, make(kind)));
        EXPECT_EQ(std::string(out.begin(), out.end()), "x");

        BencodedDict d;
        d.InsertInt("a", 1);
        d.Emplace("b", make(kind));
        d.InsertInt("c", 2);
        const std::string bytes = Encode(d, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(bytes, "d1:ai1e1:ci2ee");
        BencEntity back;
        EXPECT_TRUE(Bencoding::DecodeAll(bytes.data(), bytes.size(), back));

        BencodedList l;
        l.AppendInt(1);
        l.Append(make(kind));
        l.AppendDict().Emplace("only", make(kind));
        ok = true;
        EXPECT_EQ(Encode(l, &ok), "li1edee");
        EXPECT_FALSE(ok);
    }
}

struct DecodeCase {
    const char* input;
    size_t inputLen;  // 0: strlen
    bool ok;
    const char* reencoded;  // the decoded value written back
    size_t consumed;
};

// The decoders' leniencies and strictness, one input at a time.
TEST(BencDecode, Table) {
    const DecodeCase cases[] = {
        {"i42e", 0, true, "i42e", 4},
        {"i42", 0, true, "i42e", 3},
        {"i-0e", 0, true, "i0e", 4},
        {"i007e", 0, true, "i7e", 5},
        {"i5x", 0, true, "i5e", 2},
        {"ie", 0, false, nullptr, 0},
        {"i-e", 0, false, nullptr, 0},
        {"i+5e", 0, false, nullptr, 0},
        {"i", 0, false, nullptr, 0},
        {"i9223372036854775807e", 0, true, "i9223372036854775807e", 21},
        {"i-9223372036854775808e", 0, true, "i-9223372036854775808e", 22},
        {"i9223372036854775808e", 0, false, nullptr, 0},
        {"i-9223372036854775809e", 0, false, nullptr, 0},
        {"i99999999999999999999999e", 0, false, nullptr, 0},
        // Thirteen characters of number run straight into a string.
        {"i12345678901234:abcd", 0, true, "i1234567890123e", 14},
        {"li12345678901234:abcde", 0, true, "li1234567890123e4:abcde", 22},
        {"i-12345678901234:abcd", 0, true, "i-123456789012e", 14},
        {"i1234567890123:", 0, true, "i1234567890123e", 14},
        {"3:abcd", 0, true, "3:abc", 5},
        {"03:abc", 0, true, "3:abc", 6},
        {":x", 0, true, "0:", 1},
        {"4:abc", 0, false, nullptr, 0},
        {"-1:a", 0, false, nullptr, 0},
        {"1a:b", 0, false, nullptr, 0},
        {"abc", 0, false, nullptr, 0},
        {"e", 0, false, nullptr, 0},
        {"4294967296:", 0, false, nullptr, 0},
        {"99999999999999999999:", 0, false, nullptr, 0},
        {"4294967295:abc", 0, false, nullptr, 0},
        {"00000000000000000000002:ab", 0, true, "2:ab", 26},
        {"3:a\0c", 5, true, "3:a\0c", 5},
        {"d1:ai1e1:ai2ee", 0, true, "d1:ai1ee", 14},
        {"d0:i1ee", 0, true, "d0:i1ee", 7},
        {"d:i1ee", 0, true, "d0:i1ee", 6},
        {"d1:bi1e1:ai2ee", 0, true, "d1:ai2e1:bi1ee", 14},
        {"de", 0, true, "de", 2},
        {"le", 0, true, "le", 2},
        {"li1ee", 0, true, "li1ee", 5},
        {"li1e1:xe", 0, true, "li1e1:xe", 8},
        {"li1 e", 0, false, nullptr, 0},
        {"l", 0, false, nullptr, 0},
        {"li1e", 0, false, nullptr, 0},
        {"d", 0, false, nullptr, 0},
        {"d1:ai1e", 0, false, nullptr, 0},
        {"d1:a", 0, false, nullptr, 0},
        {"d1:ae", 0, false, nullptr, 0},
        {"di1ei2ee", 0, false, nullptr, 0},
        {"dli1ee1:ae", 0, false, nullptr, 0},
        {"ld1:ai1ee", 0, false, nullptr, 0},
        {"l1:a1:b", 0, false, nullptr, 0},
    };
    for (const auto& c : cases) {
        const std::string in(c.input, c.inputLen ? c.inputLen : std::strlen(c.input));
        SCOPED_TRACE(in);
        for (bool view : {false, true}) {
            BencodedDict out;
            out.InsertInt("stale", 1);
            const uint8_t* first = DataOf(in);
            const uint8_t* end = first + in.size();
            const uint8_t* r = view ? Bencoding::DecodeView(first, end, out) : Bencoding::Decode(first, out, end);
            if (!c.ok) {
                EXPECT_EQ(r, nullptr);
                EXPECT_EQ(out.GetType(), BENC_EMPTY);
                continue;
            }
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(static_cast<size_t>(r - first), c.consumed);
            EXPECT_EQ(Encode(out), std::string(c.reencoded, c.inputLen ? c.inputLen : std::strlen(c.reencoded)));
            if (c.input[0] == 'i') {
                EXPECT_EQ(out.GetType(), BENC_BIGINT);
            }
        }
    }
}

TEST(BencDecode, DecodeAllRejectsTrailingBytes) {
    const std::string in = "li1eee";
    BencEntity out;
    EXPECT_EQ(Bencoding::Decode(DataOf(in), out, DataOf(in) + in.size()), DataOf(in) + 5);
    EXPECT_EQ(out.GetType(), BENC_LIST);
    EXPECT_FALSE(Bencoding::DecodeAll(in.data(), in.size(), out));
    EXPECT_TRUE(Bencoding::DecodeAll(in.data(), 5, out));
    EXPECT_EQ(out.GetType(), BENC_LIST);
}

TEST(BencDecode, EmptyInputLeavesOutputAlone) {
    BencEntity out;
    out.SetInt(7);
    const uint8_t buf[1] = {'x'};
    EXPECT_EQ(Bencoding::Decode(buf, out, buf), buf);
    EXPECT_EQ(Bencoding::DecodeView(buf, buf, out), buf);
    EXPECT_EQ(out.GetInt(0), 7);
    EXPECT_TRUE(Bencoding::DecodeAll(buf, 0, out));
    EXPECT_EQ(out.GetInt(0), 7);
}

TEST(BencDecode, CopyingAndReferencingStrings) {
    const std::string in = "d3:key5:valuee";
    BencEntity copied, viewed;
    ASSERT_NE(Bencoding::Decode(DataOf(in), copied, DataOf(in) + in.size()), nullptr);
    ASSERT_NE(Bencoding::DecodeView(DataOf(in), DataOf(in) + in.size(), viewed), nullptr);

    const BencEntity* c = static_cast<BencodedDict&>(copied).Get("key");
    const BencEntity* v = static_cast<BencodedDict&>(viewed).Get("key");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(c->GetType(), BENC_STRING);
    EXPECT_EQ(v->GetType(), BENC_BYTES);
    EXPECT_EQ(v->GetStringView(), "value");
    EXPECT_EQ(v->GetStringData(), in.data() + 8);  // points into the input
    EXPECT_NE(c->GetStringData(), in.data() + 8);
    const std::string& key = viewed.GetDictMap().begin()->first;
    EXPECT_TRUE(key.data() < in.data() || key.data() >= in.data() + in.size());  // keys are copied
    EXPECT_TRUE(copied.Equals(viewed));
}

TEST(BencDecode, RoundTripsABuiltTree) {
    BencodedDict d;
    d.InsertInt64("size", 1LL << 40);
    d.InsertString("name", "file.txt");
    d.InsertBool("dir", false);
    BencodedList& l = d.InsertList("children");
    for (int i = 0; i < 50; ++i) {
        BencodedDict& c = l.AppendDict();
        c.InsertInt("i", -i);
        c.InsertString("bin", std::string("\0\xff", 2).c_str(), 2);
    }
    ByteVector bytes = d.SerializeToByteVector();
    BencEntity back;
    ASSERT_EQ(Bencoding::DecodeByteVector(bytes, back), bytes.data() + bytes.size());
    EXPECT_TRUE(back.Equals(d));
    ByteVector again = back.SerializeToByteVector();
    EXPECT_EQ(again, bytes);
}

std::string Nested(char open, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == 'l' ? "l" : "d1:k";
    s += "i1e";
    for (int i = 0; i < depth; ++i) s += "e";
    return s;
}

TEST(BencDecode, NestingLimit) {
    for (char kind : {'l', 'd'}) {
        SCOPED_TRACE(kind);
        BencEntity out;
        const std::string atLimit = Nested(kind, kBencMaxDepth);
        EXPECT_TRUE(Bencoding::DecodeAll(atLimit.data(), atLimit.size(), out));
        const std::string over = Nested(kind, kBencMaxDepth + 1);
        EXPECT_FALSE(Bencoding::DecodeAll(over.data(), over.size(), out));
        EXPECT_EQ(out.GetType(), BENC_EMPTY);
    }
    // Far deeper than any stack could take: fails cleanly.
    const std::string hostile(10'000'000, 'l');
    BencEntity out;
    EXPECT_EQ(Bencoding::DecodeView(DataOf(hostile), DataOf(hostile) + hostile.size(), out), nullptr);
    EXPECT_EQ(out.GetType(), BENC_EMPTY);
}

TEST(BencDecode, ByteVectorConstructor) {
    const std::string good = "d1:ai1eeTRAILING";
    BencodedDict d{ByteVector(good)};
    EXPECT_EQ(d.GetType(), BENC_DICT);
    EXPECT_EQ(d.GetInt("a"), 1);

    BencodedDict bad{ByteVector(std::string("d1:ai1e"))};
    EXPECT_EQ(bad.GetType(), BENC_EMPTY);

    BencodedDict empty{ByteVector()};
    EXPECT_EQ(empty.GetType(), BENC_DICT);
    EXPECT_TRUE(empty.GetDictMap().empty());
}

}  // namespace
