#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <optional>
#include <string>

#include "util/TestText.h"
#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace {

using BencJson::Parser;

// Parses a complete document; the root's element 0 or an empty value.
bool Parse(const std::string& text, BencEntity* out, uint32_t options = 0, std::string* error = nullptr) {
    std::optional<Parser> parser;
    const bool ok = BencJson::ParseText(parser, text.data(), int64_t(text.size()), options);
    if (error) *error = parser->Error();
    *out = parser->Root().GetCount() ? BencEntity(*parser->Root().At(0)) : BencEntity();
    if (!ok) {
        EXPECT_EQ(parser->Root().GetCount(), 0u) << "a failed parse must leave no partial tree";
    }
    return ok;
}

std::string NestedJson(size_t depth, const char* open, const char* close, const char* inner = "1") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// ---------------------------------------------------------------- reader

TEST(BencJsonReader, MapsEveryJsonKind) {
    BencEntity v;
    ASSERT_TRUE(Parse(R"({"a":1,"b":[true,2.5,"x"],"c":null})", &v));
    ASSERT_EQ(v.GetType(), BENC_DICT);
    const auto& d = static_cast<const BencodedDict&>(v);
    EXPECT_EQ(d.Get("a")->GetType(), BENC_BIGINT);
    EXPECT_EQ(d.GetInt64("a"), 1);
    const BencEntity* b = d.Get("b");
    ASSERT_EQ(b->GetType(), BENC_LIST);
    const auto& l = static_cast<const BencodedList&>(*b);
    ASSERT_EQ(l.GetCount(), 3u);
    EXPECT_EQ(l.At(0)->GetType(), BENC_BOOL);
    EXPECT_TRUE(l.At(0)->GetBool(false));
    EXPECT_EQ(l.At(1)->GetType(), BENC_DOUBLE);
    EXPECT_EQ(l.At(1)->GetDouble(0), 2.5);
    EXPECT_EQ(l.At(2)->GetType(), BENC_STRING);
    EXPECT_EQ(l.At(2)->GetString(), "x");
    ASSERT_NE(d.Get("c"), nullptr);
    EXPECT_EQ(d.Get("c")->GetType(), BENC_EMPTY);
}

TEST(BencJsonReader, RejectNullNamesTheKey) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"a":1,"b":[true,2.5,"x"],"c":null})", "null value for 'c'"},
        {"[null]", "null value for ''"},
        {R"({"o":{"k":[1,null]}})", "null value for ''"},
    };
    for (const Case& c : cases) {
        std::optional<Parser> parser;
        EXPECT_FALSE(BencJson::ParseText(parser, c.text, -1, BencJson::RejectNull)) << c.text;
        EXPECT_EQ(parser->Error(), c.error) << c.text;
        EXPECT_EQ(parser->Root().GetCount(), 0u);
        // The first failure's text stays.
        EXPECT_FALSE(parser->Finish());
        EXPECT_EQ(parser->Error(), c.error);
    }
}

TEST(BencJsonReader, CompleteParseAndFromJson) {
    std::optional<Parser> parser;
    ASSERT_TRUE(BencJson::ParseText(parser, "42", -1));
    ASSERT_EQ(parser->Root().GetCount(), 1u);
    EXPECT_EQ(parser->Root().At(0)->GetType(), BENC_BIGINT);
    EXPECT_EQ(parser->Root().GetInt64(0), 42);

    // FromJson completes the document, so a bare number is delivered.
    BencEntity n = BencJson::FromJson("42");
    EXPECT_EQ(n.GetType(), BENC_BIGINT);
    EXPECT_EQ(n.GetInt64(0), 42);
    EXPECT_EQ(BencJson::FromJson(R"("s")").GetString(), "s");
}

TEST(BencJsonReader, TruncatedOrEmptyInputIsAnErrorNotAPartialTree) {
    const char* cases[] = {"", "   ", R"({"a":{"b":1)", R"({"a":{"b":1}}x)", "[1,[2", R"({"a")", R"({"a":)",
                           R"(["abc)", "[1,", "{", "[", "tru", "-", "1.", "1e"};
    for (const char* text : cases) {
        EXPECT_EQ(BencJson::FromJson(text).GetType(), BENC_EMPTY) << text;
        std::optional<Parser> parser;
        EXPECT_FALSE(BencJson::ParseText(parser, text, -1)) << text;
        EXPECT_FALSE(parser->Error().empty()) << text;
        EXPECT_EQ(parser->Root().GetCount(), 0u) << text;
        EXPECT_EQ(BencodedDictFromJson(text).GetDictMap().size(), 0u) << text;
    }
}

TEST(BencJsonReader, KeepPartialLeavesWhatWasReadBeforeTheFault) {
    struct Case {
        const char* text;
        const char* kept;  // the first value as JSON; empty: none
    } cases[] = {
        {R"({"m":"policy","jobs":[1,2)", R"({"jobs":[1,2],"m":"policy"})"},
        {R"({"m":"policy","a":{"b":"x","c":nul)", R"({"a":{"b":"x"},"m":"policy"})"},
        {R"({"m":"ping"} trailing)", R"({"m":"ping"})"},
        {R"({"m":"ping","s":"unterminated)", R"({"m":"ping"})"},
        {R"([1,{"k":true},)", R"([1,{"k":true}])"},
        {"nonsense", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::optional<Parser> parser;
        EXPECT_FALSE(BencJson::ParseText(parser, c.text, -1, BencJson::RejectNull | BencJson::KeepPartial)) << c.text;
        EXPECT_FALSE(parser->Error().empty()) << c.text;
        const std::string kept = parser->Root().GetCount() ? BencToJson(*parser->Root().At(0)) : std::string();
        EXPECT_EQ(kept, c.kept) << c.text;
    }
}

TEST(BencJsonReader, StreamingFeedKeepsOpenContainersUntilFinish) {
    Parser parser;
    EXPECT_TRUE(parser.Feed(R"({"a":{"b":1)", -1));
    EXPECT_FALSE(parser.Finish());
    EXPECT_EQ(parser.Root().GetCount(), 0u);
    EXPECT_FALSE(parser.Error().empty());
    EXPECT_FALSE(parser.Feed("}}", -1));  // a failed parser stays failed
}

TEST(BencJsonReader, ByteByByteFeedBuildsTheSameTree) {
    const std::string text = R"( {"k":[1,-2,3.25,"a\"b\\c\u00e9",{"x":[]},true,false,null],"e":{},"n":-9223372036854775808} )";
    BencEntity whole;
    ASSERT_TRUE(Parse(text, &whole));
    Parser parser;
    for (char c : text) ASSERT_TRUE(parser.Feed(&c, 1));
    ASSERT_TRUE(parser.Finish());
    ASSERT_EQ(parser.Root().GetCount(), 1u);
    EXPECT_TRUE(parser.Root().At(0)->Equals(whole));
    EXPECT_EQ(static_cast<const BencodedDict&>(whole).GetString("k"), "");  // k is a list
    EXPECT_EQ(static_cast<const BencodedList*>(static_cast<const BencodedDict&>(whole).Get("k"))->GetString(3),
              "a\"b\\c\xc3\xa9");
}

TEST(BencJsonReader, Numbers) {
    struct Case {
        const char* text;
        bool ok;
        BencType type;
        int64_t i;
        double d;
    } cases[] = {
        {"9223372036854775807", true, BENC_BIGINT, INT64_MAX, 0},
        {"-9223372036854775808", true, BENC_BIGINT, INT64_MIN, 0},
        {"9223372036854775808", false, BENC_EMPTY, 0, 0},
        {"-9223372036854775809", false, BENC_EMPTY, 0, 0},
        {"123456789012345678901234567890", false, BENC_EMPTY, 0, 0},
        {"-0", true, BENC_BIGINT, 0, 0},
        {"0", true, BENC_BIGINT, 0, 0},
        {"1.0", true, BENC_DOUBLE, 0, 1.0},
        {"-2.5e3", true, BENC_DOUBLE, 0, -2500.0},
        {"1E2", true, BENC_DOUBLE, 0, 100.0},
        {"1e+2", true, BENC_DOUBLE, 0, 100.0},
        {"0.1", true, BENC_DOUBLE, 0, 0.1},
        {"1e400", false, BENC_EMPTY, 0, 0},
        {"-1e400", false, BENC_EMPTY, 0, 0},
        {"1e-400", true, BENC_DOUBLE, 0, 0.0},
        {"4.9406564584124654e-324", true, BENC_DOUBLE, 0, 4.9406564584124654e-324},
        {"1.7976931348623157e308", true, BENC_DOUBLE, 0, 1.7976931348623157e308},
        {"01", false, BENC_EMPTY, 0, 0},
        {"+1", false, BENC_EMPTY, 0, 0},
        {".5", false, BENC_EMPTY, 0, 0},
    };
    for (const Case& c : cases) {
        BencEntity v;
        std::string error;
        EXPECT_EQ(Parse(c.text, &v, 0, &error), c.ok) << c.text;
        EXPECT_EQ(v.GetType(), c.type) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
        }
        if (c.type == BENC_BIGINT) {
            EXPECT_EQ(v.GetInt64(0), c.i) << c.text;
        }
        if (c.type == BENC_DOUBLE) {
            EXPECT_EQ(v.GetDouble(-1), c.d) << c.text;
        }
    }
    std::string error;
    BencEntity v;
    EXPECT_FALSE(Parse("[9223372036854775808]", &v, 0, &error));
    EXPECT_EQ(error, "integer overflow");
    EXPECT_FALSE(Parse("[1e400]", &v, 0, &error));
    EXPECT_EQ(error, "numeric (floating point) overflow");
    EXPECT_TRUE(std::signbit(BencJson::FromJson("-0.0").GetDouble(1)));
}

// Numbers must not follow the process locale (a decimal comma would turn
// 2.5 into 2). Runs where such a locale is installed.
TEST(BencJsonReader, NumbersIgnoreTheLocale) {
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "nl_NL.UTF-8"};
    locale_t loc = nullptr;
    for (const char* n : names)
        if ((loc = newlocale(LC_ALL_MASK, n, static_cast<locale_t>(nullptr)))) break;
    if (!loc) GTEST_SKIP() << "no locale with a decimal comma installed";
    const locale_t old = uselocale(loc);
    BencodedDict d;
    d.InsertList("v").Append([] {
        BencEntity e;
        e.SetDouble(2.5);
        return e;
    }());
    const std::string json = BencToJson(d);
    const BencEntity back = BencJson::FromJson(json);
    uselocale(old);
    freelocale(loc);
    EXPECT_EQ(json, R"({"v":[2.5]})");
    EXPECT_TRUE(back.Equals(d));
}

TEST(BencJsonReader, FromJsonList) {
    EXPECT_EQ(BencJson::FromJsonList(R"({"a":1})").GetCount(), 0u);
    EXPECT_EQ(BencJson::FromJsonList(R"({"a":1})").GetType(), BENC_LIST);
    const BencodedList l = BencJson::FromJsonList("[1,2]");
    ASSERT_EQ(l.GetCount(), 2u);
    EXPECT_EQ(l.GetInt(0), 1);
    EXPECT_EQ(l.GetInt(1), 2);
    EXPECT_EQ(BencJson::FromJsonList("[1,2").GetCount(), 0u);
}

TEST(BencJsonReader, EscapedNulInKeyCutsTheKeyButNotAValue) {
    BencEntity v;
    ASSERT_TRUE(Parse(R"({"a\u0000b":"x\u0000y"})", &v));
    const auto& d = static_cast<const BencodedDict&>(v);
    ASSERT_EQ(d.GetDictMap().size(), 1u);
    EXPECT_EQ(d.GetDictMap().begin()->first, "a");
    EXPECT_EQ(d.GetString("a"), std::string("x\0y", 3));
}

TEST(BencJsonReader, RejectsWhatStrictJsonRejects) {
    const char* cases[] = {"[1] [2]", "1 2", "{} x", "/* c */ 1", "[1,]", "{'a':1}", "[\"\xff\"]", "[\"\xc3\"]",
                           "{\"a\" 1}", "[01]", "nul", "[\"a\nb\"]"};
    for (const char* text : cases) {
        BencEntity v;
        EXPECT_FALSE(Parse(text, &v)) << text;
        EXPECT_EQ(v.GetType(), BENC_EMPTY) << text;
    }
}

TEST(BencJsonReader, NestingLimit) {
    BencEntity v;
    EXPECT_TRUE(Parse(NestedJson(BencJson::kMaxDepth, "[", "]"), &v));
    EXPECT_TRUE(Parse(NestedJson(BencJson::kMaxDepth, "{\"k\":", "}"), &v));
    std::string error;
    EXPECT_FALSE(Parse(NestedJson(BencJson::kMaxDepth + 1, "[", "]"), &v, 0, &error));
    EXPECT_EQ(error, "maximum nesting depth exceeded");
    EXPECT_FALSE(Parse(NestedJson(BencJson::kMaxDepth + 1, "{\"k\":", "}"), &v));
    // Far deeper than any stack could walk: refused early, not crashed on.
    EXPECT_FALSE(Parse(NestedJson(2000000, "[", "]"), &v));
    EXPECT_FALSE(Parse(std::string(2000000, '['), &v));
    EXPECT_EQ(v.GetType(), BENC_EMPTY);
    // Depth is counted per path, not per container.
    std::string wide = "[";
    for (int i = 0; i < 5000; ++i) wide += i ? ",[[1]]" : "[[1]]";
    wide += "]";
    EXPECT_TRUE(Parse(wide, &v));
    EXPECT_EQ(static_cast<const BencodedList&>(v).GetCount(), 5000u);
}

TEST(BencJsonReader, RepeatedKeys) {
    struct Case {
        const char* text;
        const char* expected;  // rendering of the result
    } cases[] = {
        {R"({"a":1,"a":2})", R"({"a":1})"},
        {R"({"a":"x","a":"y"})", R"({"a":"x"})"},
        {R"({"a":null,"a":3})", R"({"a":null})"},
        {R"({"a":true,"a":false})", R"({"a":false})"},
        {R"({"a":1.5,"a":2.5})", R"({"a":2.5})"},
        {R"({"o":{"x":1},"o":{"y":2,"x":9}})", R"({"o":{"x":1,"y":2}})"},
        {R"({"l":[1],"l":[2,3]})", R"({"l":[1,2,3]})"},
        {R"({"a":1,"a":{"z":1}})", R"({"a":{"z":1}})"},
        {R"({"a":{"z":1},"a":[5]})", R"({"a":[5]})"},
        {R"({"a":[5],"a":{"z":[1,{"q":1}]}})", R"({"a":{"z":[1,{"q":1}]}})"},
    };
    for (const Case& c : cases) {
        BencEntity v;
        ASSERT_TRUE(Parse(c.text, &v)) << c.text;
        EXPECT_EQ(BencToJson(v), c.expected) << c.text;
    }
}

// ---------------------------------------------------------------- writer

TEST(JsonWriter, ObjectWithMembers) {
    JsonSerializer w;
    w.BeginObject().WriteString("id").WriteInt(1).WriteString("time").WriteUInt64(1700000000).EndObject();
    EXPECT_EQ(Text(w.Output()), R"({"id":1,"time":1700000000})");
    EXPECT_EQ(w.CurrentState(), JsonSerializer::Top);
}

TEST(JsonWriter, ArrayWithContainerFirst) {
    JsonSerializer w;
    w.BeginArray().WriteInt(1).BeginObject().EndObject().WriteString("a").EndArray();
    EXPECT_EQ(Text(w.Output()), R"([1,{},"a"])");

    JsonSerializer w2;
    w2.BeginArray().BeginArray().EndArray().BeginObject().WriteString("k").BeginArray().WriteBool(false).EndArray();
    w2.EndObject().WriteSignedInt(-3).EndArray();
    EXPECT_EQ(Text(w2.Output()), R"([[],{"k":[false]},-3])");
}

TEST(JsonWriter, Numbers) {
    struct Case {
        void (*write)(JsonSerializer&);
        const char* expected;
    } cases[] = {
        {[](JsonSerializer& w) { w.WriteUInt64(uint64_t{1} << 63); }, "[9223372036854775808]"},
        {[](JsonSerializer& w) { w.WriteUInt64(UINT64_MAX); }, "[18446744073709551615]"},
        {[](JsonSerializer& w) { w.WriteInt64(INT64_MIN); }, "[-9223372036854775808]"},
        {[](JsonSerializer& w) { w.WriteInt(UINT32_MAX); }, "[4294967295]"},
        {[](JsonSerializer& w) { w.WriteSignedInt(INT32_MIN); }, "[-2147483648]"},
        {[](JsonSerializer& w) { w.WriteInt(0); }, "[0]"},
        {[](JsonSerializer& w) { w.WriteBool(true); }, "[true]"},
    };
    for (const Case& c : cases) {
        JsonSerializer w;
        w.BeginArray();
        c.write(w);
        w.EndArray();
        EXPECT_EQ(Text(w.Output()), c.expected);
    }
    JsonSerializer w;
    w.BeginArray().WriteUInt64((uint64_t{1} << 63) - 1).EndArray();
    EXPECT_EQ(BencJson::FromJsonList(Text(w.Output())).GetInt64(0), INT64_MAX);
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string("a\x0b\"", 3), "a\\u000b\\\""},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\\", "\\\\"},
        {"\x7f\x80\xff/", "\x7f\x80\xff/"},
        {"", ""},
        {"plain text, no escapes", "plain text, no escapes"},
    };
    for (const Case& c : cases) {
        JsonSerializer w;
        w.BeginArray().WriteString(c.in.data(), c.in.size()).EndArray();
        EXPECT_EQ(Text(w.Output()), "[\"" + c.out + "\"]");
    }
    // Every control byte escapes in a form the reader reads back.
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(char(c));
    JsonSerializer w;
    w.BeginArray().WriteString(all).EndArray();
    EXPECT_EQ(BencJson::FromJsonList(Text(w.Output())).GetString(0), all);
}

// The direct writers agree with the appending one and with its own size for
// every byte at every place around the eight-byte steps; a key ends at its
// first NUL.
TEST(JsonWriter, WriteEscapedAgreesWithAppendEscaped) {
    const auto write = [](auto writer, const std::string& text) {
        std::string out(JsonSerializer::kEscapedMax * text.size(), '\0');
        auto* begin = reinterpret_cast<uint8_t*>(out.data());
        out.resize(size_t(writer(begin, text.data(), text.size()) - begin));
        return out;
    };
    for (size_t length = 1; length <= 25; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string text(length, 'x');
                text[at] = char(byte);
                if (at + 3 < length) text[at + 3] = '"';
                std::string appended;
                JsonSerializer::AppendEscaped(appended, text.data(), text.size());
                ASSERT_EQ(write(&JsonSerializer::WriteEscaped, text), appended) << length << " " << at << " " << byte;
                ASSERT_EQ(JsonSerializer::EscapedSize(text.data(), text.size()), appended.size());
                const std::string key = text.substr(0, text.find('\0'));
                std::string appendedKey;
                JsonSerializer::AppendEscaped(appendedKey, key.data(), key.size());
                ASSERT_EQ(write(&JsonSerializer::WriteEscapedKey, text), appendedKey) << length << " " << at << " " << byte;
            }
        }
    }
}

TEST(JsonWriter, MisuseWritesNothing) {
    JsonSerializer w;
    w.WriteInt(1).WriteBool(true).WriteString("top");
    EXPECT_TRUE(w.Output().empty());
    w.EndObject().EndArray();  // nothing open
    EXPECT_TRUE(w.Output().empty());
    EXPECT_EQ(w.CurrentState(), JsonSerializer::Top);
    w.BeginObject().WriteBool(true).WriteInt(3).EndObject();
    EXPECT_EQ(Text(w.Output()), "{}");
    EXPECT_EQ(w.CurrentState(), JsonSerializer::Top);
}

TEST(JsonWriter, SecondTopLevelContainerFollowsDirectly) {
    JsonSerializer w;
    w.BeginObject().EndObject().BeginArray().EndArray();
    EXPECT_EQ(Text(w.Output()), "{}[]");
}

TEST(JsonWriter, Reopen) {
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {R"({"a":1})", R"({"a":1,"b":true})"},
        {"{}", R"({"b":true})"},
    };
    for (const Case& c : cases) {
        JsonSerializer w{ByteVector(std::string(c.before))};
        w.Reopen().WriteString("b").WriteBool(true).EndObject();
        EXPECT_EQ(Text(w.Output()), c.after);
    }
    JsonSerializer arr{ByteVector(std::string("[1]"))};
    arr.Reopen().WriteInt(2).EndArray();
    EXPECT_EQ(Text(arr.Output()), "[1,2]");
    JsonSerializer empty{ByteVector(std::string("[]"))};
    empty.Reopen().WriteInt(2).EndArray();
    EXPECT_EQ(Text(empty.Output()), "[2]");

    // The same writer grows one object across calls.
    JsonSerializer w;
    w.BeginObject().WriteString("a").WriteInt(1).EndObject();
    w.Reopen().WriteString("c").BeginArray().EndArray().EndObject();
    EXPECT_EQ(Text(w.Output()), R"({"a":1,"c":[]})");
    ByteVector taken = w.TakeOutput();
    EXPECT_EQ(Text(taken), R"({"a":1,"c":[]})");
}

TEST(JsonWriterDeathTest, ReopenOfNonContainerStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(JsonSerializer{ByteVector(std::string("12"))}.Reopen(), "");
    EXPECT_DEATH(JsonSerializer{}.Reopen(), "");
}

TEST(JsonWriter, Scopes) {
    JsonSerializer w;
    {
        JsonSerializer::ObjectScope root(w);
        {
            JsonSerializer::ArrayScope list(w, "list");
            w.WriteInt(1);
            JsonSerializer::ObjectScope item(w);
        }
        JsonSerializer::ObjectScope inner(w, "inner", 5);
        w.WriteString("x").WriteString("y");
    }
    EXPECT_EQ(Text(w.Output()), R"({"list":[1,{}],"inner":{"x":"y"}})");
    EXPECT_EQ(w.CurrentState(), JsonSerializer::Top);
}

TEST(JsonWriter, RawValueAndRoundTripThroughReader) {
    ByteVector raw(std::string(R"({"nested":[1,2]})"));
    JsonSerializer w;
    w.BeginObject().WriteString("raw").WriteRawValue(&raw).WriteString("s").WriteString("q\"\\\n");
    w.WriteString("n").WriteInt64(-5).WriteString("t").WriteBool(true);
    w.EndObject();
    BencEntity v;
    ASSERT_TRUE(Parse(Text(w.Output()), &v)) << Text(w.Output());
    const auto& d = static_cast<const BencodedDict&>(v);
    EXPECT_EQ(BencToJson(*d.Get("raw")), R"({"nested":[1,2]})");
    EXPECT_EQ(d.GetString("s"), "q\"\\\n");
    EXPECT_EQ(d.GetInt64("n"), -5);
    EXPECT_TRUE(d.GetBool("t"));

    JsonSerializer a;
    a.BeginArray().WriteRawValue(nullptr).WriteInt(1).EndArray();
    EXPECT_EQ(Text(a.Output()), "[1]");
}

}  // namespace
