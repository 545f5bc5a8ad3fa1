#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "util/bencode/BencRender.h"
#include "util/bencode/BencValues.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace {

BencEntity Dbl(double v) {
    BencEntity e;
    e.SetDouble(v);
    return e;
}

BencEntity Null() {
    BencEntity e;
    e.SetNull();
    return e;
}

// ---------------------------------------------------------------- JSON

TEST(BencRenderJson, DictionaryInKeyOrderWithoutBlanks) {
    BencodedDict d;
    d.InsertBool("b", true);
    BencodedList& a = d.InsertList("a");
    a.AppendInt(1);
    a.AppendString("x y", 3);
    d.Set("c", Null());
    EXPECT_EQ(BencToJson(d), R"({"a":[1,"x y"],"b":true,"c":null})");
    EXPECT_EQ(BencToJson(BencodedDict()), "{}");
    EXPECT_EQ(BencToJson(BencodedList()), "[]");
}

TEST(BencRenderJson, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\x01\x0b\x1f\x7f", "\"\\u0001\\u000b\\u001f\x7f\""},
        {"a\tb", "\"a\\tb\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\xff\xfe not utf-8", "\"\xff\xfe not utf-8\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(BencToJson(Str(c.in)), c.out);

    BencodedList holder;
    holder.AppendByteRange("ab\"", 3);
    holder.AppendByteRange(nullptr, 0);
    EXPECT_EQ(BencToJson(holder), R"(["ab\"",""])");
}

TEST(BencRenderJson, LongTextsAndLongRenderingsKeepEveryByte) {
    // Texts short and long, escapes first, last and nowhere, in values and
    // keys, making renderings of a few bytes to many kilobytes.
    const auto escaped = [](const std::string& text) {
        std::string out = "\"";
        JsonSerializer::AppendEscaped(out, text.data(), text.size());
        return out + "\"";
    };
    const size_t lengths[] = {1, 7, 169, 170, 171, 200, 1023, 1024, 1025, 5000};
    const char* const fills[] = {"a", "\"", "a\x01", "\\b"};
    for (size_t length : lengths) {
        for (const char* fill : fills) {
            std::string text;
            while (text.size() < length) text += fill;
            text.resize(length);
            const std::string plainEnd = text + "z";
            const std::string escapeEnd = "z" + text.substr(1) + "\n";
            BencodedList list;
            std::string expected = "[";
            const std::string* const texts[] = {&text, &plainEnd, &escapeEnd};
            for (const std::string* t : texts) {
                list.AppendString(t->data(), t->size());
                expected += (expected.size() > 1 ? "," : "") + escaped(*t);
            }
            list.AppendInt64(-9223372036854775807LL - 1);
            expected += ",-9223372036854775808]";
            EXPECT_EQ(BencToJson(list), expected) << length << " " << fill;

            BencodedDict dict;
            dict.InsertInt(text.c_str(), 12345);
            dict.InsertString("k", plainEnd.data(), int64_t(plainEnd.size()));
            EXPECT_EQ(BencToJson(dict), "{" + escaped(text) + ":12345," + R"("k":)" + escaped(plainEnd) + "}")
                << length << " " << fill;
        }
    }
}

// Every value renders to text that parses back: the forms without a JSON
// value of their own are null.
TEST(BencRenderJson, ValuesWithoutJsonFormAreNull) {
    BencodedList l;
    l.Append(BencEntity());
    l.Append(Null());
    BencEntity span;
    span.MakeSpan("xy", 2);
    l.Append(std::move(span));
    l.Append(Dbl(std::numeric_limits<double>::quiet_NaN()));
    l.Append(Dbl(std::numeric_limits<double>::infinity()));
    l.Append(Dbl(-std::numeric_limits<double>::infinity()));
    BencEntity nullRef;
    nullRef.MakeRef(nullptr);
    l.Append(std::move(nullRef));
    EXPECT_EQ(BencToJson(l), "[null,null,null,null,null,null,null]");
    EXPECT_EQ(BencToJson(BencEntity()), "null");

    BencodedDict d;
    d.Set("e", BencEntity());
    d.Set("d", Dbl(0.5));
    const std::string json = BencToJson(d);
    EXPECT_EQ(json, R"({"d":0.5,"e":null})");
    EXPECT_TRUE(BencJson::FromJson(json).Equals(d));
}

TEST(BencRenderJson, DoublesAreNumbersThatReadBackExactly) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {2.5, "2.5"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {100000.0, "1e+05"},
        {123456.0, "123456.0"},
        {1e300, "1e+300"},
        {-1.5e-7, "-1.5e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        const std::string json = BencToJson(Dbl(c.v));
        EXPECT_EQ(json, c.text);
        const BencEntity back = BencJson::FromJson(json);
        ASSERT_EQ(back.GetType(), BENC_DOUBLE) << json;
        EXPECT_TRUE(back.Equals(Dbl(c.v))) << json;
    }
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string json = BencToJson(Dbl(v));
        const BencEntity back = BencJson::FromJson(json);
        ASSERT_TRUE(back.Equals(Dbl(v))) << json;
    }
}

TEST(BencRenderJson, IntegersAndReferences) {
    BencEntity small;
    small.SetInt(-7);
    EXPECT_EQ(BencToJson(small), "-7");
    EXPECT_EQ(BencToJson(Int(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(BencToJson(Int(INT64_MAX)), "9223372036854775807");
    BencEntity f;
    f.SetBool(false);
    EXPECT_EQ(BencToJson(f), "false");

    BencodedDict target;
    target.InsertInt("x", 1);
    BencEntity ref1, ref2;
    ref1.MakeRef(&target);
    ref2.MakeRef(&ref1);
    BencodedDict outer;
    outer.Set("r", std::move(ref2));
    EXPECT_EQ(BencToJson(outer), R"({"r":{"x":1}})");
}

// A dictionary of scalars at the top takes the one-pass form; nested in a
// list the same dictionary takes the general walk, and both texts agree.
TEST(BencRenderJson, FlatDictionaryRendersAsTheGeneralWalk) {
    const auto dictOf = [](std::initializer_list<std::pair<std::string, BencEntity>> entries) {
        BencodedDict d;
        for (const auto& [key, value] : entries) d.Emplace(key, BencEntity(value));
        return d;
    };
    BencEntity yes, no, span, range, ref, small;
    yes.SetBool(true);
    no.SetBool(false);
    span.MakeSpan("xy", 2);
    range.SetString("", 0);
    small.SetInt(-7);
    BencodedDict target;
    target.InsertInt("x", 1);
    ref.MakeRef(&target);
    BencodedList byteRange;
    byteRange.AppendByteRange("r\"\n", 3);
    const std::string longText(300, 'a');
    const std::string escapedLong(200, '\x01');

    const BencodedDict cases[] = {
        BencodedDict(),
        dictOf({{"status", Int(200)}, {"value", Str("3.1.4 (1234)")}}),
        dictOf({{"a", yes}, {"b", no}, {"c", BencEntity()}, {"d", Null()}, {"e", span}, {"f", range}}),
        dictOf({{"min", Int(INT64_MIN)}, {"max", Int(INT64_MAX)}, {"zero", Int(0)}, {"small", small}}),
        dictOf({{"q\"uote", Str("say \"hi\"")}, {"back\\", Str("a\\b")}, {"ctl\t", Str("\x01\x1f\x7f\b\f\n\r")}}),
        dictOf({{std::string("cut\0here", 8), Str(std::string("kept\0here", 9))}, {"", Str("")}}),
        dictOf({{"bytes", *byteRange.At(0)}, {"utf8", Str("\xc3\xa9\xff")}}),
        dictOf({{"eight!!!", Str("12345678")}, {"sixteen bytes!!!", Str("0123456789abcdef\"")}}),
        // Too long for the one-pass buffer at the top: the general walk.
        dictOf({{"long", Str(longText + longText + longText + longText)}}),
        dictOf({{"escaped", Str(escapedLong)}}),
        // Values only the general walk writes.
        dictOf({{"list", BencEntity(BencodedList())}, {"n", Int(1)}}),
        dictOf({{"dict", BencEntity(target)}}),
        dictOf({{"double", Dbl(0.5)}}),
        dictOf({{"ref", ref}}),
    };
    for (const BencodedDict& d : cases) {
        BencodedList nested;
        nested.Append(BencEntity(d));
        const std::string general = BencToJson(nested);
        ASSERT_GE(general.size(), 2u);
        const std::string expected = general.substr(1, general.size() - 2);
        EXPECT_EQ(BencToJson(d), expected);
        EXPECT_EQ(std::string(BencToJsonView(d)), expected);
        std::string served;
        BencSerializeForContentType(served, d, nullptr, "root", nullptr, nullptr);
        EXPECT_EQ(served, expected);
    }
    EXPECT_EQ(BencToJson(cases[1]), R"j({"status":200,"value":"3.1.4 (1234)"})j");
    EXPECT_EQ(BencToJson(cases[5]), R"({"":"","cut":"kept\u0000here"})");
}

TEST(BencRenderJson, TreesRoundTrip) {
    const char* docs[] = {
        R"({"a":[1,-2,{"b":[]},"s\u0001",true,false,null,2.5,-0.0,1e-300],"c":{},"":"empty key"})",
        R"([[[[]]],{"k":{"k":{"k":null}}},"\u00e9\ud83d\ude00",-9223372036854775808])",
    };
    for (const char* doc : docs) {
        const BencEntity v = BencJson::FromJson(doc);
        ASSERT_NE(v.GetType(), BENC_EMPTY) << doc;
        const std::string json = BencToJson(v);
        EXPECT_TRUE(BencJson::FromJson(json).Equals(v)) << json;
        EXPECT_EQ(BencToJson(BencJson::FromJson(json)), json);
    }
}

// ---------------------------------------------------------------- XML

TEST(BencRenderXml, ContainersOpenAndCloseOnTheirOwnLines) {
    BencodedDict d;
    d.InsertInt("a", 1);
    d.InsertList("b").AppendInt(2);
    EXPECT_EQ(BencToXml(d, "r"),
              "<r>\r\n"
              "  <a>1</a>\r\n"
              "  <b>\r\n"
              "    <item>2</item>\r\n"
              "  </b>\r\n"
              "</r>\r\n");
}

TEST(BencRenderXml, ScalarsAndEscaping) {
    EXPECT_EQ(BencToXml(Str("a b"), "v"), "<v>a%20b</v>\r\n");
    EXPECT_EQ(BencToXml(Str("x-y.z/~_9"), "v"), "<v>x-y.z/~_9</v>\r\n");
    EXPECT_EQ(BencToXml(Str("<&>\xc3\xa9"), "v"), "<v>%3c%26%3e%c3%a9</v>\r\n");
    EXPECT_EQ(BencToXml(Str(""), "v"), "<v></v>\r\n");
    BencEntity t;
    t.SetBool(true);
    EXPECT_EQ(BencToXml(t, "v"), "<v></v>\r\n");
    EXPECT_EQ(BencToXml(Dbl(2.5), "v"), "<v></v>\r\n");
    EXPECT_EQ(BencToXml(Null(), "v"), "<v></v>\r\n");
    EXPECT_EQ(BencToXml(Int(-3), "a b"), "<a%20b>-3</a%20b>\r\n");
    BencodedList holder;
    holder.AppendByteRange("ab", 2);
    EXPECT_EQ(BencToXml(*holder.At(0), "v"), "<v></v>\r\n");
}

TEST(BencRenderXml, LongNamesAreCutAndLongStringsAreNot) {
    const std::string name(300, 'n');
    const std::string xml = BencToXml(Int(1), name.c_str());
    EXPECT_EQ(xml, "<" + std::string(126, 'n') + "1</" + std::string(125, 'n'));

    const std::string big(300000, ' ');
    std::string expected = "<v>";
    for (size_t i = 0; i < big.size(); ++i) expected += "%20";
    expected += "</v>\r\n";
    EXPECT_EQ(BencToXml(Str(big), "v"), expected);
}

TEST(BencRenderXml, IndentStopsAtTwentyFourBlanks) {
    struct Case {
        int depth;
        size_t blanks;
    } cases[] = {{0, 0}, {1, 2}, {5, 10}, {12, 24}, {13, 24}, {40, 24}, {-1, 0}};
    for (const Case& c : cases) {
        std::string out = "x";
        BencodedEmitter(&out).EmitIndent(c.depth);
        EXPECT_EQ(out, "x" + std::string(c.blanks, ' ')) << c.depth;
    }
}

// ---------------------------------------------------------------- text

TEST(BencRenderText, PathsPerLeaf) {
    BencodedDict d;
    d.InsertInt("a", 1);
    d.InsertDict("b").InsertCString("c", "x");
    BencodedList& l = d.InsertList("l");
    l.AppendInt(5);
    l.AppendDict().InsertInt("d", 6);
    EXPECT_EQ(BencToText(d), "a=1\r\nb.c=x\r\nl.0=5\r\nl.1.d=6\r\n");
}

TEST(BencRenderText, ScalarsAndOddValues) {
    EXPECT_EQ(BencToText(Int(-4)), "-4");
    EXPECT_EQ(BencToText(Str("raw\r\nbytes")), "raw\r\nbytes");
    EXPECT_EQ(BencToText(Null()), "");
    EXPECT_EQ(BencToText(Dbl(1.5)), "");
    BencodedList l;
    l.AppendBool(true);
    l.Append(Null());
    l.AppendList();
    EXPECT_EQ(BencToText(l), "0=true\r\n1=\r\n");
}

TEST(BencRenderText, LongPrefixesAreCut) {
    BencodedDict d;
    const std::string key(70, 'k');
    d.InsertDict(key.c_str()).InsertInt("z", 1);
    EXPECT_EQ(BencToText(d), std::string(63, 'k') + "1\r\n");
}

// ---------------------------------------------------------------- content type

TEST(BencRenderContentType, ChoosesByCaseSensitivePrefix) {
    BencodedDict d;
    d.InsertInt("a", 1);
    struct Case {
        const char* contentType;
        const char* callback;
        const char* output;
        const char* reply;
    } cases[] = {
        {"text/xml", nullptr, "<r>\r\n  <a>1</a>\r\n</r>\r\n", "text/xml; charset=UTF-8"},
        {"text/xmlfoo", nullptr, "<r>\r\n  <a>1</a>\r\n</r>\r\n", "text/xml; charset=UTF-8"},
        {"TEXT/XML", nullptr, R"({"a":1})", "unchanged"},
        {"text/ascii", "cb", "a=1\r\n", "text/ascii; charset=UTF-8"},
        {"application/jsonrequest", nullptr, R"({"a":1})", "application/jsonrequest"},
        {"application/json", "cb", R"(cb({"a":1});)", "unchanged"},
        {nullptr, nullptr, R"({"a":1})", "unchanged"},
        {nullptr, "cb", R"(cb({"a":1});)", "unchanged"},
    };
    for (const Case& c : cases) {
        std::string out = "old text";
        std::string reply = "unchanged";
        BencSerializeForContentType(out, d, c.contentType, "r", &reply, c.callback);
        EXPECT_EQ(out, c.output) << (c.contentType ? c.contentType : "(none)");
        EXPECT_EQ(reply, c.reply) << (c.contentType ? c.contentType : "(none)");
    }
    std::string out;
    BencSerializeForContentType(out, d, "text/xml", "r", nullptr, nullptr);
    EXPECT_EQ(out, "<r>\r\n  <a>1</a>\r\n</r>\r\n");
}

TEST(BencRenderFromJson, OnlyObjectsMakeADictionary) {
    const BencodedDict d = BencodedDictFromJson(R"({"a":{"b":1}})");
    EXPECT_EQ(BencToJson(d), R"({"a":{"b":1}})");
    const char* notObjects[] = {"[1]", "1", "\"s\"", "null", "", "{\"a\":", "{\"a\":{\"b\":1}", "not json"};
    for (const char* text : notObjects) {
        const BencodedDict e = BencodedDictFromJson(text);
        EXPECT_EQ(e.GetType(), BENC_DICT) << text;
        EXPECT_TRUE(e.GetDictMap().empty()) << text;
    }
}

// ---------------------------------------------------------------- masking

TEST(BencMasking, FolderAndOtherSecrets) {
    BencodedDict d;
    d.InsertCString("secret", "AXYZ");
    d.InsertCString("read_only", "BXYZ");
    d.InsertCString("password", "hunter2");
    d.InsertCString("key", "CXYZ");
    d.InsertInt("n", 1);
    RemoveSensitiveInfo(d);
    EXPECT_EQ(BencToJson(d), R"({"key":"***","n":1,"password":"***","read_only":"RO***","secret":"RW***"})");
}

TEST(BencMasking, FolderSecretKeepsOnlyTheAccessLetter) {
    struct Case {
        BencEntity value;
        const char* masked;
    } cases[] = {
        {Str("Aabc"), "RW***"}, {Str("Gabc"), "RW***"}, {Str("Babc"), "RO***"}, {Str("Habc"), "RO***"},
        {Str("Cabc"), "***"},   {Str("aabc"), "***"},   {Str(""), "***"},       {Int(65), "***"},
        {Null(), "***"},
    };
    for (Case& c : cases) {
        BencodedDict d;
        d.Set("readonlysecret", std::move(c.value));
        RemoveSensitiveInfo(d);
        EXPECT_EQ(d.GetString("readonlysecret"), c.masked);
    }
    BencodedDict d;
    d.InsertByteRange("read_write", "Gsecretbytes", 12);
    RemoveSensitiveInfo(d);
    EXPECT_EQ(d.GetString("read_write"), "RW***");
}

TEST(BencMasking, SecretNamesMatchedBeyondTheExactList) {
    struct Case {
        const char* key;
        bool masked;
    } cases[] = {
        {"account", true},        {"accessID", true},      {"accessSecret", true},   {"sasToken", true},
        {"folder", true},         {"client_token", true},  {"bootstrap_token", true}, {"clientSecret", true},
        {"client_secret", true},  {"api_token", true},     {"AuthToken", true},       {"refresh_token", true},
        {"PASSWD", true},         {"user_password", true}, {"Password", true},        {"private_key", true},
        {"apiKey", true},         {"Secret", true},        {"credentials", true},     {"name", false},
        {"size", false},          {"n", false},            {"path", false},           {"Account", false},
        {"folders_count", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSensitiveKey(c.key), c.masked) << c.key;
        BencodedDict d;
        d.InsertCString(c.key, "value");
        RemoveSensitiveInfo(d);
        EXPECT_EQ(d.GetString(c.key), c.masked ? "***" : "value") << c.key;
    }
    EXPECT_FALSE(IsSensitiveKey(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(IsSensitiveKey(std::string_view("token\0x", 7)));
    EXPECT_FALSE(IsSensitiveKey(std::string_view("x\0token", 7)));
}

TEST(BencMasking, WalksNestedContainers) {
    BencEntity v = BencJson::FromJson(
        R"({"key":{"inner":{"password":"p","ok":1}},"list":[{"token":"t"},[{"secret":"Ax"}]],"secret":[1,"Ax"]})");
    RemoveSensitiveInfo(v);
    // Containers under secret names are walked, not replaced.
    EXPECT_EQ(BencToJson(v),
              R"({"key":{"inner":{"ok":1,"password":"***"}},"list":[{"token":"***"},[{"secret":"RW***"}]],)"
              R"("secret":[1,"Ax"]})");
}

TEST(BencMasking, KeyTokensHideEveryV) {
    BencEntity v = BencJson::FromJson(R"({"key_tokens":[{"v":"abc","k":2},[{"v":{"deep":1}}]],"v":"kept"})");
    RemoveSensitiveInfo(v);
    EXPECT_EQ(BencToJson(v), R"({"key_tokens":[{"k":2,"v":"***"},[{"v":"***"}]],"v":"kept"})");
}

TEST(BencMasking, KnownRawIdentifiersAsHex) {
    BencodedDict d;
    d.InsertString("peer", "\xab\x01", 2);
    d.InsertInt("share", 5);
    d.InsertByteRange("hash", "\x00\xff", 2);
    d.InsertCString("p", "");
    d.InsertDict("owner").InsertString("sig", "\x10", 1);
    d.InsertCString("secret", "Axx");
    d.InsertCString("other", "\xab");
    RemoveSensitiveInfoAndConvertKnownKeysToHex(d);
    EXPECT_EQ(BencToJson(d),
              "{\"hash\":\"00FF\",\"other\":\"\xab\",\"owner\":{\"sig\":\"10\"},\"p\":\"\","
              "\"peer\":\"AB01\",\"secret\":\"RW***\",\"share\":\"\"}");

    BencodedDict plain;
    plain.InsertString("peer", "\xab\x01", 2);
    RemoveSensitiveInfo(plain);
    EXPECT_EQ(plain.GetString("peer"), "\xab\x01");
}

TEST(BencMasking, SafeJsonLeavesTheCallersValue) {
    BencodedDict d;
    d.InsertCString("password", "hunter2");
    d.InsertString("peer", "\x01\x02", 2);
    d.InsertDict("cfg").InsertCString("sasToken", "tok");
    const BencodedDict before = d;
    EXPECT_EQ(BencToSafeJson(d), R"({"cfg":{"sasToken":"***"},"password":"***","peer":"0102"})");
    EXPECT_TRUE(d.Equals(before));

    // A tree that refers into another is rendered without touching either.
    BencodedDict target;
    target.InsertCString("secret", "Bzz");
    BencodedDict outer;
    BencEntity ref;
    ref.MakeRef(&target);
    outer.Set("t", std::move(ref));
    EXPECT_EQ(BencToSafeJson(outer), R"({"t":{"secret":"RO***"}})");
    EXPECT_EQ(target.GetString("secret"), "Bzz");
}

}  // namespace
