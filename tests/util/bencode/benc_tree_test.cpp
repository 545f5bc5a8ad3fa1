#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/bencode/BencTree.h"
#include "util/bencode/BencValues.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

BencodedDict Decode(const std::string& bencoded) {
    BencEntity e;
    EXPECT_TRUE(Bencoding::DecodeAll(bencoded.data(), bencoded.size(), e)) << bencoded;
    BencodedDict d;
    static_cast<BencEntity&>(d) = std::move(e);
    return d;
}

// The bencoded form with references followed, for comparing trees.
std::string Render(const BencEntity& e) {
    BencEntity copy(e);  // copying resolves references
    switch (copy.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            return "i" + std::to_string(copy.GetInt64(0)) + "e";
        case BENC_STRING:
        case BENC_BYTES: {
            std::string s(copy.GetStringView());
            return std::to_string(s.size()) + ":" + s;
        }
        case BENC_LIST: {
            std::string out = "l";
            const auto& list = static_cast<const BencodedList&>(copy);
            for (size_t i = 0; i < list.GetCount(); ++i) out += Render(*list.At(i));
            return out + "e";
        }
        case BENC_DICT: {
            std::string out = "d";
            for (const auto& [key, value] : copy.GetDictMap())
                out += std::to_string(key.size()) + ":" + key + Render(value);
            return out + "e";
        }
        case BENC_NULL:
            return "null";
        case BENC_DOUBLE:
            return "double:" + std::to_string(copy.GetDouble(0));
        default:
            return "?";
    }
}

// ---------------------------------------------------------------- MergeChanges

TEST(BencTreeMerge, ReportsOnlyNestedAdditionThenNothing) {
    BencodedDict stored = Decode("d1:ai1e1:bd1:ci2eee");
    BencodedDict changes = Decode("d1:ai1e1:bd1:ci2e1:di3eee");
    BencodedDict out;
    BencTree::MergeChanges(out, stored, changes, nullptr, 0);

    ASSERT_EQ(out.GetDictMap().size(), 1u);
    const auto* b = static_cast<const BencodedDict*>(out.Get("b"));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->GetType(), BENC_DICT);
    ASSERT_EQ(b->GetDictMap().size(), 1u);
    const BencEntity* d = b->Get("d");
    ASSERT_EQ(d->GetType(), BENC_REF);
    EXPECT_EQ(d->GetRef(), static_cast<BencodedDict*>(stored.Get("b"))->Get("d"));
    EXPECT_EQ(Render(stored), "d1:ai1e1:bd1:ci2e1:di3eee");

    BencodedDict again = Decode("d1:ai1e1:bd1:ci2e1:di3eee");
    BencTree::MergeChanges(out, stored, again, nullptr, 0);
    EXPECT_TRUE(out.GetDictMap().empty());
}

TEST(BencTreeMerge, ChangedValueReplacesStoredAndIsReferenced) {
    BencodedDict stored = Decode("d1:ai1e1:ki7ee");
    BencodedDict changes = Decode("d1:ai2ee");
    BencodedDict out;
    BencTree::MergeChanges(out, stored, changes, nullptr, 0);
    ASSERT_EQ(out.GetDictMap().size(), 1u);
    EXPECT_EQ(out.Get("a")->GetRef(), stored.Get("a"));
    EXPECT_EQ(stored.GetInt64("a"), 2);
    // A stored key the new values lack stays and is not reported.
    EXPECT_EQ(stored.GetInt64("k"), 7);
    EXPECT_EQ(out.Get("k"), nullptr);
    EXPECT_EQ(Render(out), "d1:ai2ee");
}

TEST(BencTreeMerge, OnePassFindsEveryKeyAmongInterleavedEntries) {
    // Keys in byte order, including one above 0x7F.
    BencodedDict stored = Decode("d1:bi1e1:di4e1:fi6e2:\xC3\xA9i9ee");
    BencodedDict changes = Decode("d1:ai0e1:bi2e1:ci3e1:di4e1:ei5e1:gi7e2:\xC3\xA9i9e1:zi8ee");
    BencodedDict out;
    BencTree::MergeChanges(out, stored, changes, nullptr, 0);
    EXPECT_EQ(Render(out), "d1:ai0e1:bi2e1:ci3e1:ei5e1:gi7e1:zi8ee");
    EXPECT_EQ(Render(stored), "d1:ai0e1:bi2e1:ci3e1:di4e1:ei5e1:fi6e1:gi7e1:zi8e2:\xC3\xA9i9ee");
}

TEST(BencTreeMerge, SkipListAppliesToTopLevelByExactKey) {
    BencodedDict stored = Decode("d1:ai1e2:abi1e1:nd2:abi1eee");
    BencodedDict changes = Decode("d1:ai2e2:abi2e1:nd2:abi2eee");
    const std::string skip[] = {"ab", "zz"};
    BencodedDict out;
    BencTree::MergeChanges(out, stored, changes, skip, 2);
    // "ab" is skipped; "a" is not (same bytes, other length); nested "ab" is not.
    EXPECT_EQ(Render(out), "d1:ai2e1:nd2:abi2eee");
    EXPECT_EQ(stored.GetInt64("ab"), 1);
}

TEST(BencTreeMerge, NullAndDoubleAreNotReportedAgain) {
    BencodedDict stored;
    BencodedDict first;
    first.Emplace("n", BencEntity()).first->SetNull();
    first.Emplace("d", BencEntity()).first->SetDouble(1.5);
    first.InsertCString("s", "x");
    BencodedDict second(first);
    BencodedDict out;
    BencTree::MergeChanges(out, stored, first, nullptr, 0);
    EXPECT_EQ(out.GetDictMap().size(), 3u);

    BencTree::MergeChanges(out, stored, second, nullptr, 0);
    EXPECT_TRUE(out.GetDictMap().empty()) << Render(out);

    BencodedDict third;
    third.Emplace("d", BencEntity()).first->SetDouble(2.5);
    third.Emplace("n", BencEntity()).first->SetNull();
    BencTree::MergeChanges(out, stored, third, nullptr, 0);
    ASSERT_EQ(out.GetDictMap().size(), 1u);
    EXPECT_EQ(out.Get("d")->GetRef()->GetDouble(0), 2.5);
}

TEST(BencTreeMerge, DictionaryOverNonDictionaryReplacesItWhenNotEmpty) {
    BencodedDict stored = Decode("d1:ai1e1:bi2ee");
    BencodedDict changes = Decode("d1:ad1:xi1ee1:bdee");
    BencodedDict out;
    BencTree::MergeChanges(out, stored, changes, nullptr, 0);
    EXPECT_EQ(Render(out), "d1:ad1:xi1eee");
    EXPECT_EQ(Render(stored), "d1:ad1:xi1ee1:bi2ee");
}

TEST(BencTreeMerge, EmptyOrMissingStoredTakesEverything) {
    BencodedDict stored;
    BencodedDict changes = Decode("d1:ad1:xi1ee1:bi2ee");
    BencodedDict out = Decode("d3:oldi1ee");
    BencTree::MergeChanges(out, stored, changes, nullptr, 0);
    EXPECT_EQ(Render(out), "d1:ad1:xi1ee1:bi2ee");
    EXPECT_EQ(Render(stored), "d1:ad1:xi1ee1:bi2ee");
    EXPECT_EQ(out.Get("a")->GetRef(), stored.Get("a"));
}

// ---------------------------------------------------------------- MakeOwned

TEST(BencTreeMakeOwned, TreeOutlivesTheDecodedBuffer) {
    const std::string text = "d1:ad1:b3:xyze1:ll3:one3:twoe1:ni5e1:s0:e";
    auto buffer = std::make_unique<uint8_t[]>(text.size());
    std::memcpy(buffer.get(), text.data(), text.size());
    BencEntity tree;
    ASSERT_NE(Bencoding::DecodeView(buffer.get(), buffer.get() + text.size(), tree), nullptr);
    auto& dict = static_cast<BencodedDict&>(tree);
    ASSERT_EQ(static_cast<BencodedDict*>(dict.Get("a"))->Get("b")->GetType(), BENC_BYTES);

    BencTree::MakeOwned(tree);
    std::memset(buffer.get(), 'Z', text.size());
    buffer.reset();

    EXPECT_EQ(Render(tree), text);
    EXPECT_EQ(static_cast<BencodedDict*>(dict.Get("a"))->Get("b")->GetType(), BENC_STRING);
    EXPECT_EQ(static_cast<BencodedList*>(dict.Get("l"))->At(1)->GetType(), BENC_STRING);
    EXPECT_EQ(dict.Get("n")->GetInt64(0), 5);
}

TEST(BencTreeMakeOwned, ReferencesAndSpansAreLeftAlone) {
    const char bytes[] = "raw";
    BencEntity target = Str("t");
    BencodedDict dict;
    dict.Emplace("r", BencEntity()).first->MakeRef(&target);
    dict.Emplace("s", BencEntity()).first->MakeSpan(bytes, 3);
    BencTree::MakeOwned(dict);
    EXPECT_EQ(dict.Get("r")->GetType(), BENC_REF);
    EXPECT_EQ(dict.Get("r")->GetRef(), &target);
    EXPECT_EQ(dict.Get("s")->GetType(), BENC_SPAN);
}

// ---------------------------------------------------------------- GetPath

TEST(BencTreeGetPath, FollowsDictionariesOnly) {
    // {"": {"": 9}, a: {"": 7, b: 5, l: [1]}, x: 1}
    const BencodedDict dict = Decode("d0:d0:i9ee1:ad0:i7e1:bi5e1:lli1eee1:xi1ee");
    const struct {
        const char* path;
        const char* rendered;  // null: not found
    } cases[] = {
        {"a.b", "i5e"},       {"a.b.c", nullptr},    {"a.", "i7e"},      {"x", "i1e"},
        {"x.y", nullptr},     {"missing", nullptr},  {"a.l.0", nullptr}, {".", "i9e"},
        {"", "d0:i9ee"},      {"a.missing", nullptr}, {"..", nullptr},
    };
    for (const auto& c : cases) {
        const BencEntity* found = BencTree::GetPath(&dict, c.path);
        if (c.rendered == nullptr) {
            EXPECT_EQ(found, nullptr) << c.path;
        } else {
            ASSERT_NE(found, nullptr) << c.path;
            EXPECT_EQ(Render(*found), c.rendered) << c.path;
        }
    }
    EXPECT_EQ(BencTree::GetPath(static_cast<const BencodedDict*>(nullptr), "a"), nullptr);

    BencodedDict mutableDict = Decode("d1:ad1:bi5eee");
    BencTree::GetPath(&mutableDict, "a.b")->SetInt64(6);
    EXPECT_EQ(Render(mutableDict), "d1:ad1:bi6eee");
}

// ---------------------------------------------------------------- FromUrlQuery

TEST(BencTreeUrlQuery, TextsBecomePathAndParameters) {
    const struct {
        const char* text;
        bool multi;
        const char* rendered;
    } cases[] = {
        {"/api?x=1&y=a%20b&&=z&w", false, "d4:/apid1:x1:11:y3:a bee"},
        {"x=1&x=2", false, "d0:d1:x1:2ee"},
        {"x=1&x=2", true, "d0:d1:xl1:11:2eee"},
        {"x=1&x=2&x=3&y=4", true, "d0:d1:xl1:11:21:3e1:y1:4ee"},
        {"x=1", false, "d0:d1:x1:1ee"},
        {"", false, "d0:dee"},
        {"a=1?", false, "d0:d1:a1:1ee"},
        {"/p?", false, "d0:dee"},
        {"/p?q=a+b%21&e=", false, "d2:/pd1:e0:1:q4:a b!ee"},
        {"/p?a=1?b=2", false, "d2:/pd1:a5:1?b=2ee"},
        {"/p?a%20b=1", false, "d2:/pd5:a%20b1:1ee"},
        // A value that would decode to NUL is malformed and skipped.
        {"/p?a=%00&b=2", false, "d2:/pd1:b1:2ee"},
    };
    for (const auto& c : cases) {
        BencEntity out;
        BencTree::FromUrlQuery(out, c.text, std::strlen(c.text), c.multi);
        EXPECT_EQ(Render(out), c.rendered) << c.text << (c.multi ? " (multi)" : "");
    }
}

TEST(BencTreeUrlQuery, ValuesAreStringsAndLengthIsRespected) {
    BencEntity out = Int(1);
    const char text[] = "x=1&y=2";
    BencTree::FromUrlQuery(out, text, 3, false);
    ASSERT_EQ(out.GetType(), BENC_DICT);
    EXPECT_EQ(Render(out), "d0:d1:x1:1ee");
    const auto* params = static_cast<BencodedDict*>(static_cast<BencodedDict&>(out).Get(""));
    EXPECT_EQ(params->Get("x")->GetType(), BENC_STRING);

    BencTree::FromUrlQuery(out, nullptr, 0, true);
    EXPECT_EQ(Render(out), "d0:dee");
}

}  // namespace
