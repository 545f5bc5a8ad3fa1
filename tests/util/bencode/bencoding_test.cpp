/*
 * Pins the rules of the bencode value classes: which tag a value carries, when a getter answers or
 * falls back to the caller's default, and what copying, moving, assigning and comparing do.
 * Inserts of dictionaries and lists return a reference to the stored child, so nested trees are
 * built as chains and then read back through typed getters, iterators and the VisitDictEntries
 * walk. Some tests compare addresses, with kBencEmptyString or with a source array, because
 * shared, borrowed and copied storage cannot be told apart by the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/bencode/BencValues.h"
#include "util/bencode/bencoding.h"

namespace {

std::vector<std::string> Keys(const BencEntity& e) {
    std::vector<std::string> keys;
    for (const auto& entry : e.GetDictMap()) keys.push_back(entry.first);
    return keys;
}

TEST(BencValues, DefaultsAndSizes) {
    EXPECT_EQ(sizeof(BencEntity), 4 * sizeof(void*));
    EXPECT_EQ(BencEntity().GetType(), BENC_EMPTY);
    EXPECT_EQ(BencodedDict().GetType(), BENC_DICT);
    EXPECT_EQ(BencodedList().GetType(), BENC_LIST);
    EXPECT_TRUE(BencodedDict().GetDictMap().empty());
}

TEST(BencDict, FirstInsertWinsUntilSet) {
    BencodedDict d;
    d.InsertInt("k", 1);
    // An insert on a taken key stores nothing and returns the entry already there, so the caller
    // must not take the result for its own value. Emplace reports the same through its false flag;
    // Set is the call that overwrites.
    BencEntity& second = d.InsertInt("k", 2);
    EXPECT_EQ(second.GetInt(0), 1);
    EXPECT_EQ(&second, d.Get("k"));
    EXPECT_EQ(d.GetInt("k"), 1);

    auto [stored, inserted] = d.Emplace(std::string("k"), Int(3));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(stored->GetInt64(0), 1);

    BencEntity& set = d.Set("k", Int(2));
    EXPECT_EQ(&set, d.Get("k"));
    EXPECT_EQ(d.GetInt("k"), 2);
    EXPECT_EQ(d.GetDictMap().size(), 1u);

    auto [added, wasNew] = d.Set(std::string("n"), Int(9));
    EXPECT_TRUE(wasNew);
    EXPECT_EQ(added->GetInt64(0), 9);
    // false here means that an entry was replaced, not that the call failed: the 10 is stored.
    EXPECT_FALSE(d.Set(std::string("n"), Int(10)).second);
    EXPECT_EQ(d.GetInt64("n"), 10);
}

TEST(BencDict, KeysIterateInStrcmpOrder) {
    BencodedDict d;
    for (const char* k : {"a", "B", "ab", ""}) d.InsertInt(k, 1);
    // Byte order, not alphabetical: 'B' is 0x42 and sorts before 'a', 0x61, and a prefix comes
    // before the longer key.
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"", "B", "a", "ab"}));
}

TEST(BencDict, KeysAgreeingUpToNulAreOneKey) {
    BencodedDict d;
    EXPECT_TRUE(d.Emplace(std::string("a\0b", 3), Int(1)).second);
    // Key comparison ends at the first NUL, so "a\0b", "a\0c" and "a" are the same key, and the
    // first value, 1, stays.
    EXPECT_FALSE(d.Emplace(std::string("a\0c", 3), Int(2)).second);
    ASSERT_NE(d.Get("a"), nullptr);
    EXPECT_EQ(d.GetInt("a"), 1);
    // A null key means the empty key.
    d.InsertInt(nullptr, 5);
    EXPECT_EQ(d.GetInt(""), 5);
    EXPECT_TRUE(d.Erase(nullptr));
    EXPECT_FALSE(d.Erase(""));
}

TEST(BencDict, TypedGetters) {
    BencodedDict d;
    d.InsertInt64("big", 4294967297LL);
    d.InsertInt64("neg", -1);
    d.InsertBool("flag", true);
    d.InsertCString("text", "1");
    static const char kRange[] = "xyz";
    d.InsertByteRange("range", kRange, 3);
    d.InsertInt("zero", 0);

    // 4294967297 is 2^32 + 1, so GetInt keeps the low 32 bits, 1. The default 7 is for a missing
    // key or a value of another type, not for a number out of range.
    EXPECT_EQ(d.GetInt("big", 7), 1);
    EXPECT_EQ(d.GetInt64("big", 7), 4294967297LL);
    EXPECT_EQ(d.GetInt("neg", 7), -1);
    EXPECT_EQ(d.GetInt("flag", 7), 7);
    EXPECT_EQ(d.GetInt("missing", 7), 7);

    EXPECT_TRUE(d.GetBool("flag", false));
    EXPECT_FALSE(d.GetBool("zero", true));
    EXPECT_TRUE(d.GetBool("text", true));  // a string is not a boolean
    EXPECT_FALSE(d.GetBool("text", false));
    EXPECT_FALSE(d.GetBoolFromInt("flag", false));  // only integers count
    EXPECT_TRUE(d.GetBoolFromInt("big", false));
    EXPECT_TRUE(d.ParseBool("text", false));
    EXPECT_TRUE(d.ParseBool("missing", true));

    // A byte range has no std::string to refer to, so GetString gives the shared empty one
    // although the range holds 3 bytes. Code that must accept both kinds has to use GetStringView,
    // GetStringCopy or GetBytes.
    EXPECT_EQ(&d.GetString("range"), &kBencEmptyString);
    EXPECT_EQ(d.GetStringView("range"), "xyz");
    // The view points into the caller's array: the range was never copied, so the source must
    // outlive the dictionary.
    EXPECT_EQ(d.GetStringView("range").data(), kRange);
    EXPECT_EQ(d.GetStringCopy("range"), "xyz");
    EXPECT_EQ(d.GetBytes("range"), ByteVector("xyz", 3));
    EXPECT_EQ(d.GetCString("range"), nullptr);
    EXPECT_STREQ(d.GetCString("text"), "1");
    EXPECT_EQ(d.GetString(std::string("text")), "1");
    EXPECT_EQ(&d.GetString("missing"), &kBencEmptyString);
    EXPECT_EQ(d.GetStringView("big").data(), nullptr);
    EXPECT_TRUE(d.GetBytes("missing").empty());
}

TEST(BencDict, LookupsOnOtherValuesActAsEmpty) {
    BencodedList list;
    list.AppendInt(1);
    // The cast leaves the tag at BENC_LIST; the getters must check it and answer as for a missing
    // key instead of reading the list as a map.
    const auto& asDict = static_cast<const BencodedDict&>(static_cast<const BencEntity&>(list));
    EXPECT_EQ(asDict.Get("a"), nullptr);
    EXPECT_EQ(asDict.GetInt("a", 3), 3);
    EXPECT_EQ(&asDict.GetString("a"), &kBencEmptyString);
}

TEST(BencDict, InsertStringForms) {
    BencodedDict d;
    d.InsertString("nul", "ab\0cd", 5);
    d.InsertString("term", "abc");
    d.InsertStringChecked("view", std::string_view("q"));
    d.InsertByteVector("vec", ByteVector("\x00\x01", 2));
    EXPECT_EQ(d.GetString("nul"), std::string("ab\0cd", 5));
    EXPECT_EQ(d.GetString("term"), "abc");
    EXPECT_EQ(d.GetString("view"), "q");
    EXPECT_EQ(d.GetString("vec"), std::string("\x00\x01", 2));
    EXPECT_EQ(d.Get("vec")->GetType(), BENC_STRING);
}

TEST(BencDict, InsertDictBuildsInPlaceAndReturnsExisting) {
    BencodedDict d;
    d.InsertDict("outer").InsertList("items").AppendDict().InsertInt("n", 1);
    BencodedDict& again = d.InsertDict(std::string("outer"));
    EXPECT_EQ(&again, d.Get("outer"));
    const BencodedList* items = static_cast<const BencodedList*>(again.Get("items"));
    ASSERT_NE(items, nullptr);
    ASSERT_NE(items->GetDict(0), nullptr);
    EXPECT_EQ(items->GetDict(0)->GetInt("n"), 1);
}

TEST(BencDeathTest, NullStringDataIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            BencEntity e;
            e.SetString(nullptr, 3);
        },
        "");
    // A null pointer is fatal even with length 0, where no byte would be read; an empty string
    // needs a non-null pointer. The empty pattern accepts whatever the dying process prints.
    EXPECT_DEATH(
        {
            BencodedDict d;
            d.InsertStringChecked("k", nullptr, 0);
        },
        "");
}

TEST(BencValues, ParseNumbersFromText) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"-0012", true, -12},
        {"0", true, 0},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"12x", false, 0},
        {"+5", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {" 1", false, 0},
    };
    for (const auto& c : cases) {
        BencEntity s = Str(c.text);
        // 77 marks a refusal. The whole text must be digits after an optional '-': leading zeros
        // pass, so "-0012" is -12, while a '+', a space or a trailing letter does not. One past
        // either int64 limit is refused too, not clamped. StringToInt64 takes no default, so its 0
        // can mean failure or "0".
        EXPECT_EQ(s.ParseInt64(77), c.ok ? c.value : 77) << c.text;
        EXPECT_EQ(s.StringToInt64(), c.ok ? c.value : 0) << c.text;
        BencodedList holder;
        holder.AppendByteRange(c.text, std::strlen(c.text));
        EXPECT_EQ(holder.At(0)->ParseInt64(77), c.ok ? c.value : 77) << c.text;
    }
    EXPECT_EQ(Int(5).ParseInt64(0), 5);
    EXPECT_EQ(Int(5).StringToInt64(), 0);
}

TEST(BencValues, BooleansFromValues) {
    BencEntity one = Str("1");
    EXPECT_FALSE(one.GetBool(false));
    EXPECT_TRUE(one.ParseBool(false));
    EXPECT_FALSE(Str("0").ParseBool(true));
    EXPECT_TRUE(Str("x").ParseBool(true));
    BencEntity b;
    b.SetBool(true);
    EXPECT_TRUE(b.GetBool(false));
    EXPECT_EQ(b.GetInt(9), 9);
    BencEntity d;
    d.SetInt(-2);
    EXPECT_EQ(d.GetType(), BENC_INT);
    EXPECT_EQ(d.GetInt64(0), -2);  // sign-extended
}

TEST(BencValues, EqualsByTagRules) {
    BencEntity null1, null2, dbl, span, empty1, empty2, boolTrue, int1;
    null1.SetNull();
    null2.SetNull();
    dbl.SetDouble(2.5);
    span.MakeSpan("x", 1);
    static const char kAb[] = "ab";
    BencodedList holder;
    BencEntity& bytes = holder.AppendByteRange(kAb, 2);
    boolTrue.SetBool(true);
    int1.SetInt(1);

    EXPECT_TRUE(empty1.Equals(empty2));
    // Integer 1 and true are equal in either order, but text does not match a number, as "1"
    // against 1 shows below.
    EXPECT_TRUE(int1.Equals(boolTrue));
    EXPECT_TRUE(boolTrue.Equals(int1));
    EXPECT_TRUE(Int(5).Equals(Int(5)));
    EXPECT_FALSE(Int(5).Equals(Int(6)));
    EXPECT_TRUE(Str("ab").Equals(bytes));
    EXPECT_TRUE(bytes.Equals(Str("ab")));
    EXPECT_FALSE(Str("ab").Equals(Str("abc")));
    EXPECT_FALSE(Str("1").Equals(int1));
    EXPECT_TRUE(null1.Equals(null2));
    EXPECT_TRUE(null1.Equals(null1));
    EXPECT_TRUE(dbl.Equals(dbl));
    BencEntity dblSame, dblOther, negZero, posZero;
    dblSame.SetDouble(2.5);
    dblOther.SetDouble(2.25);
    negZero.SetDouble(-0.0);
    posZero.SetDouble(0.0);
    EXPECT_TRUE(dbl.Equals(dblSame));
    EXPECT_FALSE(dbl.Equals(dblOther));
    EXPECT_FALSE(negZero.Equals(posZero));  // compared by bits
    EXPECT_FALSE(null1.Equals(dbl));
    EXPECT_FALSE(dbl.Equals(int1));
    // A span is not equal even to itself, nor is the reference further down, so Equals cannot
    // serve as an identity test for these tags.
    EXPECT_FALSE(span.Equals(span));
    EXPECT_FALSE(empty1.Equals(null1));
    EXPECT_EQ(dbl.GetDouble(0), 2.5);
    EXPECT_EQ(dbl.GetInt64(3), 3);
    BencEntity ref;
    ref.MakeRef(&int1);
    EXPECT_FALSE(ref.Equals(ref));
    EXPECT_FALSE(empty1.Equals(int1));

    BencodedDict a, b;
    a.InsertInt("x", 1);
    a.InsertList("l").AppendString("s", 1);
    b.InsertList("l").AppendString("s", 1);
    // Inserted in another order and with true for 1, yet the dictionaries are equal: entries are
    // matched by key and their values compared by the same rules as above.
    b.InsertBool("x", true);
    EXPECT_TRUE(a.Equals(b));
    b.InsertInt("y", 0);
    EXPECT_FALSE(a.Equals(b));
    BencodedDict c;
    c.InsertInt("x", 1);
    c.InsertInt("m", 1);
    EXPECT_FALSE(a.Equals(c));  // same count, different keys
    EXPECT_FALSE(BencodedList().Equals(BencodedDict()));
    EXPECT_TRUE(BencodedDict().Equals(BencodedDict()));
}

TEST(BencValues, CopyOfReferenceIsIndependentDeepCopy) {
    BencodedDict target;
    target.InsertInt("a", 1);
    target.InsertList("l").AppendInt(2);
    BencEntity ref1, ref2;
    ref1.MakeRef(&target);
    ref2.MakeRef(&ref1);

    // Copying follows the chain ref2, ref1, target and copies what it finds at the end, so the
    // result is a dictionary with no tie to the target.
    BencEntity copy(ref2);
    ASSERT_EQ(copy.GetType(), BENC_DICT);
    EXPECT_TRUE(copy.Equals(target));
    static_cast<BencodedDict&>(copy).Set("a", Int(5));
    static_cast<BencodedList*>(static_cast<BencodedDict&>(copy).Get("l"))->AppendInt(3);
    EXPECT_EQ(target.GetInt("a"), 1);
    EXPECT_EQ(static_cast<const BencodedList*>(target.Get("l"))->GetCount(), 1u);

    // References inside a tree are copied as their targets too.
    BencodedList list;
    list.Append(BencEntity(ref1));
    BencEntity nested;
    nested.MakeRef(&target);
    // The move keeps this one a reference inside the list, whereas the element before it was
    // already resolved by the copy made for it. Copying the whole list then resolves this one too.
    list.Append(std::move(nested));
    BencodedList listCopy(list);
    EXPECT_EQ(listCopy.At(0)->GetType(), BENC_DICT);
    EXPECT_EQ(listCopy.At(1)->GetType(), BENC_DICT);

    BencEntity assigned;
    assigned = ref1;
    EXPECT_EQ(assigned.GetType(), BENC_DICT);
}

TEST(BencValues, MoveLeavesTagWithEmptyPayload) {
    BencEntity s = Str("hello world, long enough to allocate");
    BencEntity s2(std::move(s));
    EXPECT_EQ(s.GetType(), BENC_STRING);
    // The tag survives the move, so the source still counts as a string, only an empty one;
    // testing for BENC_EMPTY does not detect a moved-from value.
    EXPECT_EQ(s.GetString(), "");
    EXPECT_EQ(s2.GetString(), "hello world, long enough to allocate");

    BencodedDict d;
    d.InsertInt("a", 1);
    BencodedDict d2(std::move(d));
    EXPECT_EQ(d.GetType(), BENC_DICT);
    EXPECT_TRUE(d.GetDictMap().empty());
    EXPECT_EQ(d2.GetInt("a"), 1);
    d.InsertInt("b", 2);  // the moved-from dictionary stays usable
    EXPECT_EQ(d.GetInt("b"), 2);

    BencodedList l;
    l.AppendInt(1);
    BencodedList l2(std::move(l));
    EXPECT_EQ(l.GetType(), BENC_LIST);
    EXPECT_EQ(l.GetCount(), 0u);
    EXPECT_EQ(l2.GetCount(), 1u);

    BencEntity r;
    r.MakeRef(&l2);
    BencEntity r2(std::move(r));
    EXPECT_EQ(r.GetType(), BENC_REF);
    BencEntity copyOfNullRef(r);
    // A moved-from reference keeps its tag but has no target, so copying it must give an empty
    // value and not follow the null pointer.
    EXPECT_EQ(copyOfNullRef.GetType(), BENC_EMPTY);
}

TEST(BencValues, AssignFromOwnChild) {
    BencodedDict d;
    d.InsertDict("child").InsertDict("grandchild").InsertInt("x", 7);
    // The source lives inside the destination. The child's payload must be taken out before the
    // old map is destroyed, which would free the child in mid-assignment.
    static_cast<BencEntity&>(d) = std::move(*d.Get("child"));
    EXPECT_EQ(Keys(d), std::vector<std::string>{"grandchild"});

    BencodedDict e;
    e.InsertDict("child").InsertInt("y", 8);
    static_cast<BencEntity&>(e) = *e.Get("child");  // copy from own child
    EXPECT_EQ(e.GetInt("y"), 8);

    BencodedList l;
    l.AppendString("first", 5);
    // The last element moves on each time, across a growth of the storage.
    for (int i = 0; i < 6; ++i) l.Append(std::move(*l.At(l.GetCount() - 1)));
    // One element plus six appends. Each append moves from the list's own last slot, which a
    // reallocation would free, so the value must be secured before the old storage goes. Only the
    // newest slot holds "first"; the others are left as empty strings.
    EXPECT_EQ(l.GetCount(), 7u);
    EXPECT_EQ(l.GetString(6), "first");
    EXPECT_EQ(l.GetString(5), "");
}

TEST(BencValues, SettersReplacePayload) {
    BencEntity e;
    e.SetString("abc", -1);
    EXPECT_EQ(e.GetString(), "abc");
    // The source lies in the buffer being replaced, so its two bytes must be read before that
    // buffer is overwritten or freed.
    e.SetString(e.GetStringData() + 1, 2);  // from its own bytes
    EXPECT_EQ(e.GetString(), "bc");
    std::string moved = "taken";
    e.SetStringMove(std::move(moved));
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(e.StringRef(), "taken");
    e.SetText("t\0x", 3);
    EXPECT_EQ(e.GetString(), std::string("t\0x", 3));
    e.SetInt(4);
    EXPECT_EQ(e.GetType(), BENC_INT);
    EXPECT_EQ(e.GetStringData(), nullptr);
    EXPECT_EQ(e.ToString(), "");
    e.Clear();
    EXPECT_EQ(e.GetType(), BENC_EMPTY);
}

TEST(BencVisit, StopsAtFalseAndSkipsThatValue) {
    BencodedDict d;
    d.InsertInt("a", 1);
    d.InsertDict("b").InsertInt("inner", 1);
    d.InsertInt("c", 1);
    std::vector<std::string> seen;
    d.VisitDictEntries([&](const std::string& key, BencEntity*) {
        seen.push_back(key);
        return key != "b";
    });
    // The key is reported before its contents are entered, so false at "b" ends the whole walk:
    // "inner" and also "c" go unseen.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    seen.clear();
    const auto all = [&seen](const std::string& key, BencEntity*) {
        seen.push_back(key);
        return true;
    };
    d.VisitDictEntries(all);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "inner", "c"}));
}

TEST(BencVisit, WalksNestedListsAndReplacedValues) {
    BencodedDict other;
    other.InsertInt("viaRef", 1);

    BencodedDict d;
    BencodedList& l = d.InsertList("list");
    l.AppendDict().InsertInt("inList", 1);
    l.AppendList().AppendDict().InsertInt("deep", 1);
    BencEntity ref;
    ref.MakeRef(&other);
    l.Append(std::move(ref));  // list elements that are references are not followed
    d.InsertInt("swap", 0);
    BencEntity dictRef;
    dictRef.MakeRef(&other);
    d.Set("zref", std::move(dictRef));  // dictionary values are followed

    std::vector<std::string> seen;
    d.VisitDictEntries([&](const std::string& key, BencEntity* value) {
        seen.push_back(key);
        // The value is examined only after the callback returns, so the walk enters the dictionary
        // put in place of the integer and reports "replaced".
        if (key == "swap") {
            BencodedDict replacement;
            replacement.InsertInt("replaced", 1);
            *value = std::move(replacement);
        }
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"list", "inList", "deep", "swap", "replaced", "zref", "viaRef"}));

    BencEntity rootRef;
    rootRef.MakeRef(&other);
    seen.clear();
    rootRef.VisitDictEntries([&](const std::string& key, BencEntity*) {
        seen.push_back(key);
        return true;
    });
    EXPECT_EQ(seen, std::vector<std::string>{"viaRef"});
}

TEST(BencList, GettersAndEmptyList) {
    BencodedList empty;
    EXPECT_EQ(empty.GetDict(0), nullptr);
    EXPECT_EQ(empty.GetCount(), 0u);
    EXPECT_EQ(empty.begin(), empty.end());

    BencodedList l;
    l.AppendInt(-5);
    l.AppendInt64(1LL << 40);
    l.AppendBool(true);
    l.AppendString(ByteVector("bv", 2));
    l.AppendString(ByteVector());
    static const char kRange[] = "rr";
    l.AppendByteRange(kRange, 2);
    l.AppendDict().InsertInt("k", 1);
    l.AppendList().AppendInt(1);

    EXPECT_EQ(l.GetCount(), 8u);
    EXPECT_EQ(l.GetInt(0), -5);
    EXPECT_EQ(l.GetInt64(1), 1LL << 40);
    // The low half of 2^40 is zero, so the result is 0 and not the default 3.
    EXPECT_EQ(l.GetInt(1, 3), 0);  // low 32 bits
    EXPECT_TRUE(l.GetBool(2));
    EXPECT_EQ(l.GetInt(2, 3), 3);
    EXPECT_EQ(l.GetString(3), "bv");
    EXPECT_STREQ(l.GetCString(3), "bv");
    EXPECT_EQ(l.At(4)->GetType(), BENC_STRING);
    EXPECT_EQ(l.GetString(4), "");
    EXPECT_EQ(&l.GetString(5), &kBencEmptyString);
    EXPECT_EQ(l.GetCString(5), nullptr);
    EXPECT_EQ(l.GetStringCopy(5), "rr");
    EXPECT_EQ(l.GetBytes(5), ByteVector("rr", 2));
    ASSERT_NE(l.GetDict(6), nullptr);
    EXPECT_EQ(l.GetDict(6)->GetInt("k"), 1);
    EXPECT_EQ(l.GetDict(7), nullptr);
    ASSERT_NE(l.GetList(7), nullptr);
    EXPECT_EQ(l.GetList(7)->GetCount(), 1u);
    EXPECT_EQ(l.GetList(6), nullptr);
}

TEST(BencList, RemoveClearReserveAndCopy) {
    BencodedList l;
    l.Reserve(2);
    for (int i = 0; i < 10; ++i) l.AppendString(std::to_string(i).c_str(), std::to_string(i).size());
    l.RemoveAt(0);
    // The first removal shifts everything down, so index 4 now holds "5". What is left is 1, 2, 3,
    // 4, 6, 7, 8, 9.
    l.RemoveAt(4);
    EXPECT_EQ(l.GetCount(), 8u);
    EXPECT_EQ(l.GetString(0), "1");
    EXPECT_EQ(l.GetString(4), "6");
    EXPECT_EQ(l.GetString(7), "9");

    BencEntity values[2];
    values[0].SetInt(1);
    values[1].SetString("two", 3);
    BencodedList fromArray(values, 2);
    EXPECT_EQ(fromArray.GetCount(), 2u);
    EXPECT_EQ(fromArray.GetString(1), "two");
    EXPECT_EQ(values[1].GetString(), "two");

    BencodedList copy(l);
    l.Clear();
    // Clear on a list keeps the list tag, so appending can go on; on the plain BencEntity above it
    // left BENC_EMPTY.
    EXPECT_EQ(l.GetType(), BENC_LIST);
    EXPECT_EQ(l.GetCount(), 0u);
    EXPECT_EQ(copy.GetCount(), 8u);
    l.AppendInt(1);
    EXPECT_EQ(l.GetCount(), 1u);
}

TEST(BencList, IteratorReadsAndCompares) {
    BencodedList l;
    l.AppendString("a", 1);
    l.AppendInt(7);
    l.AppendDict();
    static const char kRange[] = "zz";
    l.AppendByteRange(kRange, 2);

    auto it = l.begin();
    EXPECT_EQ(it.GetString(), "a");
    EXPECT_EQ(it.GetStringEntity(), "a");
    EXPECT_EQ(it.GetInt(3), 3);
    ++it;
    EXPECT_EQ(it.GetInt(0), 7);
    EXPECT_EQ(it.GetInt64(0), 7);
    EXPECT_TRUE(it.GetBool(false));
    EXPECT_EQ(&it.GetStringEntity(), &kBencEmptyString);
    ++it;
    EXPECT_NE(it.GetDict(), nullptr);
    EXPECT_EQ(it.GetList(), nullptr);
    ++it;
    EXPECT_EQ(it.GetString(), "");
    EXPECT_EQ(it.GetStringView(), "zz");
    EXPECT_EQ(it.GetBytes(), ByteVector("zz", 2));
    auto copy = it;
    ++it;
    EXPECT_EQ(it, l.end());
    EXPECT_NE(copy, it);
    ++it;
    EXPECT_EQ(it, l.end());  // past the end still equals end

    BencodedList other;
    // Iterators are equal when both are at their end, whichever list they belong to, so a step too
    // far cannot make a loop miss end().
    EXPECT_EQ(other.begin(), l.end());  // both at their ends
    EXPECT_NE(l.begin(), other.begin());

    int count = 0;
    for (const BencEntity& e : l) count += e.GetType() != BENC_EMPTY;
    EXPECT_EQ(count, 4);
}

TEST(BencList, ReadersOnNonListGiveMissingResults) {
    BencodedDict d;
    const auto& asList = static_cast<const BencodedList&>(static_cast<const BencEntity&>(d));
    EXPECT_EQ(asList.GetCount(), 0u);
    EXPECT_EQ(asList.At(0), nullptr);
    EXPECT_EQ(asList.GetDict(0), nullptr);
    EXPECT_EQ(asList.GetInt(0, 4), 4);
    EXPECT_EQ(&asList.GetString(0), &kBencEmptyString);
    EXPECT_EQ(asList.GetStringCopy(0), "");
    // The count of a non-list is 0, so an iterator built on it starts at its end and its getters
    // return the defaults.
    BencodedList::Iterator it(0, &asList);
    EXPECT_EQ(it.GetInt64(6), 6);
    EXPECT_EQ(it, asList.end());
}

}  // namespace
