// Query trees: reading the serial form, executing over entities, the files
// result's information, and the limits that keep untrusted queries harmless.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "query/EntityQueryOperations.h"
#include "query/FilesQueryComparatorResult.h"
#include "logging/Log.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace entity_query_test {

using EntityQuery::ComparatorResult;

// An entity with number and text columns.
struct Row {
    // Which map holds a column decides the predicate that can see it: Compare looks here,
    // RegexMatch and SubstringMatch look in texts. A column in neither is a missing one.
    std::map<std::string, int64_t> numbers;
    std::map<std::string, std::string> texts;
};

// Number columns take integers, text columns strings; "size_kb" is prepared
// into bytes, so the prepared value differs from the one given. Every call
// that evaluates a column is counted under the column's name (for "IN" under
// the element's value too), and a files result carries "column=value" as its
// information.
template <class R>
class RowComparator : public EntityQuery::Comparator<Row, R> {
public:
    using Node = EntityQuery::CompareOperation<Row, R>;

    // By default patterns keep case and may be empty. Tests that need the other answers pass them
    // here.
    explicit RowComparator(bool caseInsensitive = false, bool emptyPatterns = true)
        : caseInsensitive_(caseInsensitive), emptyPatterns_(emptyPatterns) {}

    // Counted under a lock: one comparator serves every thread of a tree.
    mutable std::map<std::string, int> calls;
    mutable std::mutex callsMutex;
    // It is const, like the predicates that call it, which is why the map and the lock are
    // mutable. Tests read the counts without the lock, after execution has ended.
    void Count(const std::string& key) const {
        std::lock_guard<std::mutex> lock(callsMutex);
        ++calls[key];
    }

    // Changes the value in place before it is compared: 2 for size_kb becomes 2048. Other columns
    // are left as they are.
    void PrepareValue(const std::string&, const std::string& column, BencEntity& value) const override {
        if (column == "size_kb") value.SetInt64(value.GetInt64(0) * 1024);
    }

    // Each call counts twice, once under "size" and once under, say, "size=2048", so tests can
    // tell how often a column was compared and with which element of a list. The value in the key
    // is the prepared one.
    R Compare(const Row& row, const std::string& column, const BencEntity& value,
              const Node& node) const override {
        Count(column);
        Count(column + "=" + BencToJson(value));
        auto it = row.numbers.find(column == "size_kb" ? "size" : column);
        // A missing column gives no match before the operator is asked, so even "!=" doesn't hold
        // for it.
        if (it == row.numbers.end()) return R();
        const int64_t want = value.GetInt64(0);
        // The sign is that of the entity against the value: 2048 against 1000 gives 1, and
        // CheckResult then decides whether the node's operator accepts it.
        const int r = it->second < want ? -1 : it->second > want ? 1 : 0;
        return Answer(node.CheckResult(r), column + "=" + std::to_string(it->second));
    }

    // The regex alone decides here; the node isn't consulted, as a LIKE node has no result check
    // to offer. Search finds the pattern anywhere in the text, unless it is anchored.
    R RegexMatch(const Row& row, const std::string& column, const EntityQuery::QueryRegex& regex,
                 const Node&) const override {
        Count(column);
        auto it = row.texts.find(column);
        if (it == row.texts.end()) return R();
        return Answer(regex.Search(it->second), column + "=" + it->second);
    }

    R SubstringMatch(const Row& row, const std::string& column, const BencEntity& value,
                     const Node& node) const override {
        Count(column);
        auto it = row.texts.find(column);
        if (it == row.texts.end()) return R();
        // Found maps to 0 and not found to 1, the same scale as in Compare, because the node's
        // check expects a comparison result.
        const bool found = it->second.find(value.GetString()) != std::string::npos;
        return Answer(node.CheckResult(found ? 0 : 1), column + "=" + it->second);
    }

    // Names and paths take strings only, and any other column, known or not, takes integers only.
    // A list is refused as a value, so for IN it is the elements that are put to this check: [1,2]
    // passes and [1,"x"] fails.
    bool IsValidValue(const std::string& column, const BencEntity& value) const override {
        if (column == "name" || column == "path") return value.GetType() == BENC_STRING;
        return value.GetType() == BENC_INT || value.GetType() == BENC_BIGINT;
    }

    bool IsCaseInsensitive() const override { return caseInsensitive_; }
    bool AcceptsEmptyPattern(const std::string&) const override { return emptyPatterns_; }

private:
    // Information goes on a match only. The branch is discarded at compile time for the plain
    // result, so that type needs no Info().
    static R Answer(bool matched, const std::string& info) {
        R r(matched);
        if constexpr (std::is_same_v<R, FilesQueryComparatorResult>) {
            if (matched) r.Info().AppendString(info.data(), info.size());
        }
        return r;
    }

    bool caseInsensitive_;
    bool emptyPatterns_;
};

using PlainComparator = RowComparator<ComparatorResult>;
using FilesComparator = RowComparator<FilesQueryComparatorResult>;
using PlainOp = EntityQuery::Operation<Row, ComparatorResult>;
using FilesOp = EntityQuery::Operation<Row, FilesQueryComparatorResult>;

// Gives null when the tree is refused. The comparator is shared with the caller, who can read its
// call counts afterwards.
std::shared_ptr<PlainOp> Parse(const std::string& json, const std::shared_ptr<PlainComparator>& comparator) {
    return PlainOp::Deserialize(BencodedDictFromJson(json), comparator);
}

std::shared_ptr<FilesOp> ParseFiles(const std::string& json, const std::shared_ptr<FilesComparator>& comparator) {
    return FilesOp::Deserialize(BencodedDictFromJson(json), comparator);
}

// The JSON of a node: {"operator": op, "operands": operands} plus extra keys.
std::string Cmp(const std::string& op, const std::string& column, const std::string& value) {
    // The value is pasted in as raw JSON, so a string brings its own quotes, as in Cmp("LIKE",
    // "name", R"("x")"). A backslash in a pattern has to be doubled for JSON.
    return R"({"operator":")" + op + R"(","operands":{"column":")" + column + R"(","value":)" + value + "}}";
}

// Has a size of 2048, which is 2 for size_kb, and no "owner", which serves as the missing column.
const Row kRow{{{"size", 2048}, {"mtime", 100}}, {{"name", "Report.TXT"}, {"path", "docs/Report.TXT"}}};

// Two results are kept apart: a fault in the structure gives no node, while a pattern that can't
// be compiled gives a node that reports itself invalid.
struct ParseCase {
    const char* what;
    std::string json;
    bool node;   // Deserialize gives a node
    bool valid;  // and the tree is usable
};

TEST(EntityQueryDeserialize, AcceptsWellFormedTreesAndRefusesEveryStructuralFault) {
    const std::string size1 = Cmp(">", "size", "1");
    const std::string size2 = Cmp("<", "size", "9999");
    // An operator name must be written exactly as known: "and", "like" and "==" are refused. LIKE
    // doesn't put its pattern to IsValidValue, so it is accepted on size, a column that refuses
    // strings. A fault in a leaf travels up: a refused leaf refuses the tree, and an invalid one
    // makes the tree invalid.
    const ParseCase cases[] = {
        {"comparison", size1, true, true},
        {"AND of two", R"({"operator":"AND","operands":[)" + size1 + "," + size2 + "]}", true, true},
        {"OR and BIT_OR of three", R"({"operator":"OR","operands":[)" + size1 + "," + size2 +
                                       R"(,{"operator":"BIT_OR","operands":[)" + size1 + "," + size2 + "]}]}",
         true, true},
        {"AND with one operand", R"({"operator":"AND","operands":[)" + size1 + "]}", false, false},
        {"AND with operands not a list", R"({"operator":"AND","operands":)" + size1 + "}", false, false},
        {"'and' in lower case", R"({"operator":"and","operands":[)" + size1 + "," + size2 + "]}", false, false},
        {"no operator", R"({"operands":{"column":"size","value":1}})", false, false},
        {"operator not a string", R"({"operator":7,"operands":{"column":"size","value":1}})", false, false},
        {"second operand a string", R"({"operator":"OR","operands":[)" + size1 + R"(,"x"]})", false, false},
        {"second operand fails", R"({"operator":"OR","operands":[)" + size1 + "," + Cmp("==", "size", "1") + "]}",
         false, false},
        {"NOT over a node", R"({"operator":"NOT","operands":)" + size1 + "}", true, true},
        {"NOT over a list", R"({"operator":"NOT","operands":[)" + size1 + "]}", false, false},
        {"NOT without operands", R"({"operator":"NOT"})", false, false},
        {"IN []", Cmp("IN", "size", "[]"), false, false},
        {"IN not a list", Cmp("IN", "size", "1"), false, false},
        {"IN with an element the column refuses", Cmp("IN", "size", R"([1,"x"])"), false, false},
        {"NOT IN [1,2]", Cmp("NOT IN", "size", "[1,2]"), true, true},
        {"LIKE with a number", Cmp("LIKE", "name", "5"), false, false},
        {"LIKE with null", Cmp("LIKE", "name", "null"), false, false},
        {"LIKE ''", Cmp("LIKE", "name", R"("")"), true, true},
        {"LIKE on a column that refuses strings", Cmp("LIKE", "size", R"("^2")"), true, true},
        {"LIKE that does not compile", Cmp("LIKE", "name", R"("(unclosed")"), true, false},
        {"LIKE too long", Cmp("LIKE", "name", "\"" + std::string(EntityQuery::QueryRegex::kMaxPatternLength + 1, 'a') + "\""),
         true, false},
        {"'==' is no operator", Cmp("==", "size", "1"), false, false},
        {"'like' in lower case", Cmp("like", "name", R"("x")"), false, false},
        {"empty column", Cmp("=", "", "1"), false, false},
        {"column not a string", R"({"operator":"=","operands":{"column":3,"value":1}})", false, false},
        {"missing value", R"({"operator":"=","operands":{"column":"size"}})", false, false},
        {"value the column refuses", Cmp("=", "size", R"("big")"), false, false},
        {"operands a list", R"({"operator":"=","operands":[{"column":"size","value":1}]})", false, false},
        {"a bad leaf deep inside", R"({"operator":"NOT","operands":{"operator":"AND","operands":[)" + size1 +
                                       R"(,{"operator":"NOT","operands":)" + Cmp("=", "", "1") + "}]}}",
         false, false},
        {"an invalid leaf deep inside", R"({"operator":"NOT","operands":{"operator":"AND","operands":[)" + size1 +
                                            "," + Cmp("LIKE", "name", R"("[")") + "]}}",
         true, false},
    };
    auto comparator = std::make_shared<PlainComparator>();
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto node = Parse(c.json, comparator);
        ASSERT_EQ(node != nullptr, c.node);
        if (node) {
            EXPECT_EQ(node->IsValid(), c.valid);
        }
    }
    // An empty pattern is the comparator's call.
    EXPECT_EQ(Parse(Cmp("LIKE", "name", R"("")"), std::make_shared<PlainComparator>(false, false)), nullptr);
}

struct RunCase {
    const char* what;
    std::string json;
    bool matched;
};

// Each tree runs with both result types, since the files result also merges information and must
// still agree on the match.
TEST(EntityQueryExecute, OperatorsAndLogicAgreeWithTheEntity) {
    const std::string yes = Cmp("=", "size", "2048");
    const std::string no = Cmp("=", "size", "1");
    // size_kb = 2 holds because the value is prepared to 2048 and compared with size. A LIKE whose
    // pattern didn't compile still has a node; it runs and answers false.
    const RunCase cases[] = {
        {"'>' holds when the entity's value is greater", Cmp(">", "size", "1000"), true},
        {"'>' not the reverse", Cmp(">", "size", "4096"), false},
        {"'>=' on equal", Cmp(">=", "size", "2048"), true},
        {"'<'", Cmp("<", "size", "4096"), true},
        {"'<=' below", Cmp("<=", "size", "2047"), false},
        {"'!='", Cmp("!=", "size", "2048"), false},
        {"prepared value is compared", Cmp("=", "size_kb", "2"), true},
        {"IN hits the second element", Cmp("IN", "size", "[1,2048]"), true},
        {"IN misses", Cmp("IN", "size", "[1,2]"), false},
        {"NOT IN hits", Cmp("NOT IN", "size", "[2048,1]"), false},
        {"NOT IN misses", Cmp("NOT IN", "size", "[1,2]"), true},
        {"SUBSTRING", Cmp("SUBSTRING", "path", R"("Report")"), true},
        {"SUBSTRING misses", Cmp("SUBSTRING", "path", R"("report")"), false},
        {"LIKE searches, case kept", Cmp("LIKE", "name", R"("port\\.TXT$")"), true},
        {"LIKE is case-sensitive here", Cmp("LIKE", "name", R"("report")"), false},
        {"LIKE anchored at the text's start", Cmp("LIKE", "path", R"("^Report")"), false},
        {"LIKE that did not compile never matches", Cmp("LIKE", "name", R"("(")"), false},
        {"LIKE over a column the entity lacks", Cmp("LIKE", "owner", R"("x")"), false},
        {"NOT", R"({"operator":"NOT","operands":)" + no + "}", true},
        {"NOT NOT", R"({"operator":"NOT","operands":{"operator":"NOT","operands":)" + no + "}}", false},
        {"AND all", R"({"operator":"AND","operands":[)" + yes + "," + yes + "]}", true},
        {"AND one fails", R"({"operator":"AND","operands":[)" + yes + "," + no + "]}", false},
        {"OR one", R"({"operator":"OR","operands":[)" + no + "," + yes + "]}", true},
        {"OR none", R"({"operator":"OR","operands":[)" + no + "," + no + "]}", false},
        {"BIT_OR one", R"({"operator":"BIT_OR","operands":[)" + no + "," + yes + "]}", true},
        {"BIT_OR none", R"({"operator":"BIT_OR","operands":[)" + no + "," + no + "]}", false},
    };
    auto plain = std::make_shared<PlainComparator>();
    auto files = std::make_shared<FilesComparator>();
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = Parse(c.json, plain);
        auto f = ParseFiles(c.json, files);
        ASSERT_TRUE(p && f);
        EXPECT_EQ(p->Execute(kRow).IsMatched(), c.matched);
        EXPECT_EQ(f->Execute(kRow).IsMatched(), c.matched);
    }
}

TEST(EntityQueryExecute, LikeFollowsTheComparatorsCase) {
    const std::string json = Cmp("LIKE", "name", R"("^report\\.txt$")");
    EXPECT_FALSE(Parse(json, std::make_shared<PlainComparator>(false))->Execute(kRow).IsMatched());
    // Only the comparator changes between the two runs. "Report.TXT" fits the lower-case pattern
    // once it reports that case doesn't matter.
    EXPECT_TRUE(Parse(json, std::make_shared<PlainComparator>(true))->Execute(kRow).IsMatched());
}

// Columns "t" and "f" answer true and false; "x" must not be reached where
// the operator has already decided.
TEST(EntityQueryExecute, AndOrStopEarlyWhileBitOrRunsEveryOperand) {
    // Each column is compared with 1, so f, holding 0, is the false one. x stands last in each
    // operand list and is true, so its call count tells whether evaluation got that far.
    const Row row{{{"t", 1}, {"f", 0}, {"x", 1}}, {}};
    const std::string t = Cmp("=", "t", "1"), f = Cmp("=", "f", "1"), x = Cmp("=", "x", "1");
    // AND(t, f, x) is decided by f and OR(f, t, x) by t, so x isn't called. BIT_OR(t, t, x) is
    // decided by its first operand and still runs x.
    const struct {
        const char* op;
        std::string a, b;
        bool matched;
        int xCalls;
    } cases[] = {
        {"AND", t, f, false, 0},
        {"OR", f, t, true, 0},
        {"BIT_OR", t, t, true, 1},
        {"BIT_OR", f, f, true, 1},
        {"AND", t, t, true, 1},
        {"OR", f, f, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.a + " " + c.b);
        // A new comparator for each row starts the counts at zero; a shared one would carry x
        // over.
        auto comparator = std::make_shared<FilesComparator>();
        auto node = ParseFiles(std::string(R"({"operator":")") + c.op + R"(","operands":[)" + c.a + "," + c.b + "," +
                                   x + "]}",
                               comparator);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->Execute(row).IsMatched(), c.matched);
        EXPECT_EQ(comparator->calls["x"], c.xCalls);
    }
}

TEST(EntityQueryExecute, InListsStopAtTheFirstDecidingElement) {
    // 2048 comes first in both lists and equals the entity's size. That settles IN as true and NOT
    // IN as false, so 7 must not be compared.
    const struct {
        const char* op;
        const char* list;
        bool matched;
        const char* notCompared;
    } cases[] = {
        {"IN", "[2048,7]", true, "size=7"},
        {"NOT IN", "[2048,7]", false, "size=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto comparator = std::make_shared<FilesComparator>();
        auto node = ParseFiles(Cmp(c.op, "size", c.list), comparator);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->Execute(kRow).IsMatched(), c.matched);
        EXPECT_EQ(comparator->calls["size=2048"], 1);
        EXPECT_EQ(comparator->calls[c.notCompared], 0);
    }
}

std::vector<std::string> Strings(const BencodedList& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.GetCount(); ++i) out.push_back(list.GetStringCopy(i));
    return out;
}

// What a files query collects: which operands' information survives, and
// where "getInfo" puts it.
TEST(EntityQueryFilesInfo, OperatorsCollectAndGroupAsTheyShould) {
    // With these values a, b and c match, and miss compares a with 9 and doesn't. The information
    // tells which operands were evaluated and kept: a match on b gives "b=2".
    const Row row{{{"a", 1}, {"b", 2}, {"c", 3}}, {}};
    const std::string a = Cmp("=", "a", "1"), b = Cmp("=", "b", "2"), c = Cmp("=", "c", "3");
    const std::string miss = Cmp("=", "a", "9");
    using Named = std::map<std::string, std::vector<std::string>>;
    // In the nested row the inner AND puts b=2 and c=3 under "inner". That group passes through
    // the outer AND untouched, and only the flat "a=1" goes under "outer".
    const struct {
        const char* what;
        std::string json;
        bool matched;
        // The flat list holds information no getInfo has claimed, and named holds the groups.
        // Naming a group moves the information out of the flat list, so rows with a string getInfo
        // expect the flat list empty.
        std::vector<std::string> info;
        Named named;
    } cases[] = {
        {"OR keeps only the first match", R"({"operator":"OR","operands":[)" + miss + "," + b + "," + c + "]}", true,
         {"b=2"}, {}},
        {"AND merges every operand", R"({"operator":"AND","operands":[)" + a + "," + b + "," + c + "]}", true,
         {"a=1", "b=2", "c=3"}, {}},
        {"AND that fails drops what it collected", R"({"operator":"AND","operands":[)" + a + "," + miss + "]}",
         false, {}, {}},
        {"BIT_OR merges every match", R"({"operator":"BIT_OR","operands":[)" + a + "," + miss + "," + c + "]}",
         true, {"a=1", "c=3"}, {}},
        {"NOT carries nothing", R"({"operator":"NOT","operands":)" + miss + "}", true, {}, {}},
        {"getInfo groups under its name",
         R"({"operator":"BIT_OR","getInfo":"hits","operands":[)" + a + "," + miss + "," + c + "]}", true, {},
         {{"hits", {"a=1", "c=3"}}}},
        {"getInfo that is not a string groups nothing",
         R"({"operator":"AND","getInfo":5,"operands":[)" + a + "," + b + "]}", true, {"a=1", "b=2"}, {}},
        {"groups travel up, flat information joins the outer group",
         R"({"operator":"AND","getInfo":"outer","operands":[)" + a +
             R"(,{"operator":"AND","getInfo":"inner","operands":[)" + b + "," + c + "]}]}",
         true, {}, {{"inner", {"b=2", "c=3"}}, {"outer", {"a=1"}}}},
        {"a leaf's own getInfo", R"({"operator":"=","getInfo":"leaf","operands":{"column":"b","value":2}})", true,
         {}, {{"leaf", {"b=2"}}}},
        {"IN carries the matching element's", R"({"operator":"IN","getInfo":"in","operands":{"column":"b","value":[1,2]}})",
         true, {}, {{"in", {"b=2"}}}},
        {"NOT IN carries nothing, even with getInfo",
         R"({"operator":"NOT IN","getInfo":"nin","operands":{"column":"b","value":[1,3]}})", true, {}, {}},
    };
    auto comparator = std::make_shared<FilesComparator>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto node = ParseFiles(c.json, comparator);
        ASSERT_TRUE(node);
        const FilesQueryComparatorResult r = node->Execute(row);
        EXPECT_EQ(r.IsMatched(), c.matched);
        EXPECT_EQ(Strings(r.Info()), c.info);
        Named named;
        for (const auto& [name, list] : r.GetNamedInfo()) named[name] = Strings(list);
        EXPECT_EQ(named, c.named);
    }
}

TEST(EntityQueryFilesInfo, AppendInfoFlattensListsAndSkipsEmptyValues) {
    BencodedList source;
    source.AppendString("a", 1);
    BencodedList& inner = source.AppendList();
    inner.AppendInt(1);
    // An entity without a value is dropped, not kept as a gap.
    inner.Append(BencEntity());
    inner.AppendList().AppendString("b", 1);
    BencodedList target;
    target.AppendString("first", 5);
    // Nested lists are unpacked at each depth and added behind what the target holds, and the
    // source is emptied. "first" plus a, 1 and b make the four entries that the empty value below
    // must leave unchanged.
    FilesQueryComparatorResult::AppendInfo(target, source);
    EXPECT_EQ(BencToJson(target), R"(["first","a",1,"b"])");
    EXPECT_EQ(source.GetCount(), 0u);

    BencEntity empty;
    FilesQueryComparatorResult::AppendInfo(target, empty);
    EXPECT_EQ(target.GetCount(), 4u);
}

TEST(EntityQuerySerialize, WritesBackExtraKeysAndTheValueAsRead) {
    const std::string json =
        R"({"getInfo":"g","note":{"k":[1,2]},"operator":"BIT_OR","operands":[)"
        R"({"id":7,"operator":"=","operands":{"column":"size_kb","value":2}},)"
        R"({"operator":"NOT","operands":{"operator":"LIKE","operands":{"column":"name","value":"^R"}},"tag":"x"},)"
        R"({"operator":"IN","operands":{"column":"size_kb","value":[1,3]}}]})";
    // Parsing and rendering the input once gives the writer's own key order, so the comparison
    // doesn't hang on how the text above is laid out.
    const std::string canonical = BencToJson(BencodedDictFromJson(json));
    auto comparator = std::make_shared<FilesComparator>();
    auto node = ParseFiles(json, comparator);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->SerializeAsJsonT(), canonical);
    // Serializing again reads the same tree.
    auto again = FilesOp::Deserialize(node->Serialize(), comparator);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->SerializeAsJsonT(), canonical);
    // Operator and operands are not extra fields, so they are absent here; getInfo is among them
    // and survives although the files result acts on it.
    EXPECT_EQ(BencToJson(node->GetExtraFields()), R"({"getInfo":"g","note":{"k":[1,2]}})");

    // The comparator rewrote the value; the node still writes what it was given.
    auto leaf = EntityQuery::CompareOperation<Row, FilesQueryComparatorResult>::Deserialize(
        BencodedDictFromJson(Cmp("=", "size_kb", "2")), comparator);
    ASSERT_TRUE(leaf);
    // The leaf keeps two values: 2048 to compare with and the 2 it was given. Writing the prepared
    // one would multiply by 1024 again at each round of writing and reading.
    EXPECT_EQ(leaf->GetPreparedValue().GetInt64(0), 2048);
    EXPECT_EQ(leaf->SerializeAsJsonT(), BencToJson(BencodedDictFromJson(Cmp("=", "size_kb", "2"))));
}

// A chain of `nots` NOT nodes over one comparison: nots + 1 levels.
BencodedDict NotChain(int nots, const std::string& op = "NOT") {
    BencodedDict root;
    // Points to the dictionary being filled and moves one level down each round, so a tree of
    // 10000 levels is built without recursion here.
    BencodedDict* at = &root;
    for (int i = 0; i < nots; ++i) {
        at->InsertString("operator", op.data(), int64_t(op.size()));
        if (op == "NOT") {
            at = &at->InsertDict("operands");
        } else {
            // For the other operators each level is a list of two, a comparison first and the
            // deeper node second, since one operand alone would be refused.
            BencodedList& list = at->InsertList("operands");
            list.Append(BencodedDictFromJson(Cmp("=", "size", "1")));
            at = &list.AppendDict();
        }
    }
    *at = BencodedDictFromJson(Cmp("=", "size", "2048"));
    return root;
}

TEST(EntityQueryDeserialize, RefusesTreesDeeperThanTheLimitWithoutRecursingThrough) {
    auto comparator = std::make_shared<PlainComparator>();
    const struct {
        int levels;
        const char* op;
        bool accepted;
    } cases[] = {
        {EntityQuery::kMaxDepth, "NOT", true},
        {EntityQuery::kMaxDepth + 1, "NOT", false},
        {EntityQuery::kMaxDepth, "AND", true},
        {EntityQuery::kMaxDepth + 1, "OR", false},
        {10000, "NOT", false},
        {10000, "BIT_OR", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + " " + c.op);
        // The last level is the comparison itself, so c.levels levels take one operator less. At
        // exactly kMaxDepth the tree is accepted; one more is refused, whether the depth comes
        // from NOT or from a list operator.
        const BencodedDict tree = NotChain(c.levels - 1, c.op);
        auto node = PlainOp::Deserialize(tree, comparator);
        ASSERT_EQ(node != nullptr, c.accepted);
        if (node) {
            EXPECT_TRUE(node->IsValid());
        }
    }
    // The same limit holds from a subtree's own entry points.
    EXPECT_EQ((EntityQuery::UnaryOperation<Row, ComparatorResult>::Deserialize(NotChain(10000), comparator)), nullptr);
}

TEST(EntityQueryNodes, DirectlyBuiltNodesWithUnknownNamesAreInvalidAndNeverMatch) {
    using Compare = EntityQuery::CompareOperation<Row, ComparatorResult>;
    using Unary = EntityQuery::UnaryOperation<Row, ComparatorResult>;
    using Multi = EntityQuery::MultinaryOperation<Row, ComparatorResult>;
    auto comparator = std::make_shared<PlainComparator>();
    BencEntity value;
    value.SetInt64(2048);
    // Building a node directly skips the refusals of Deserialize and gives an object even for an
    // unknown name or a refused value, so the fault shows up in IsValid() instead.
    auto yes = std::make_shared<Compare>("=", comparator, "size", value, BencodedDict());
    ASSERT_TRUE(yes->IsValid());

    // The second node is wrong by its value, a list that the column refuses. The last two have a
    // valid operand, which doesn't help: their own name is unknown.
    const std::shared_ptr<PlainOp> invalid[] = {
        std::make_shared<Compare>("==", comparator, "size", value, BencodedDict()),
        std::make_shared<Compare>("=", comparator, "size", BencodedList(), BencodedDict()),
        std::make_shared<Unary>("NEG", yes, BencodedDict()),
        std::make_shared<Multi>("XOR", yes, yes, BencodedDict()),
    };
    for (const auto& node : invalid) {
        SCOPED_TRACE(node->SerializeAsJsonT());
        EXPECT_FALSE(node->IsValid());
        EXPECT_FALSE(node->Execute(kRow).IsMatched());
    }
    // None of the invalid nodes got as far as the comparator, not even those holding a valid
    // operand.
    EXPECT_EQ(comparator->calls["size"], 0);
    // Invalidity travels up the tree.
    Multi withBadOperand("AND", yes, std::make_shared<Unary>("NEG", yes, BencodedDict()), BencodedDict());
    EXPECT_FALSE(withBadOperand.IsValid());
    EXPECT_FALSE(withBadOperand.Execute(kRow).IsMatched());

    // A recognised name with no operands is valid: AND of nothing holds, OR does not.
    EXPECT_TRUE((Multi("AND", {}, BencodedDict()).IsValid()));
    // With no operand to fail, AND stays true; with none to match, OR stays false. Direct building
    // is what gets here, as Deserialize already refuses a list of one.
    EXPECT_TRUE((Multi("AND", {}, BencodedDict()).Execute(kRow).IsMatched()));
    EXPECT_FALSE((Multi("OR", {}, BencodedDict()).Execute(kRow).IsMatched()));

    // The empty node matches everything and writes nothing.
    EntityQuery::NoOperation<Row, ComparatorResult> none;
    EXPECT_TRUE(none.IsValid());
    EXPECT_TRUE(none.Execute(Row{}).IsMatched());
    EXPECT_EQ(none.SerializeAsJsonT(), "{}");

    // A "LIKE" node has no predicate for a comparator to call.
    BencEntity pattern;
    pattern.SetStringMove("x");
    Compare like("LIKE", comparator, "name", pattern, BencodedDict());
    EXPECT_TRUE(like.IsValid());
    // LIKE is decided by the regex, so the node's check is an empty std::function, and calling it
    // throws. A comparator that used CheckResult in its RegexMatch would run into this.
    EXPECT_THROW(like.CheckResult(0), std::bad_function_call);
}

using EntityQueryNodesDeathTest = testing::Test;
using PlainCompare = EntityQuery::CompareOperation<Row, ComparatorResult>;

TEST_F(EntityQueryNodesDeathTest, NullComparatorStopsTheProcess) {
    // A forked child never starts a log its parent made: once an earlier test
    // has logged, the report would go nowhere. A fresh process starts its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both parts must hold: the process is ended by SIGINT, and its stderr contains the given
    // place.
    EXPECT_EXIT(
        {
            StartLogToStderr();
            BencEntity value;
            value.SetInt64(1);
            PlainCompare node("=", nullptr, "size", value, BencodedDict());
        },
        testing::KilledBySignal(SIGINT), "sync/core/entity-query/EntityQueryOperations:302");
}

// Patterns come from outside: engine failures while matching answer no
// match instead of escaping, and the next text is matched as usual.
TEST(EntityQueryRegex, EngineFailuresAnswerNoMatch) {
    // The first two rows make the engine give up, and that counts as no match for both calls.
    // Match needs the whole text, so "b.d" is found in "abcde" but doesn't match it. ^ and $ hold
    // only at the ends of the text, not at a line break, while a dot does accept one.
    const struct {
        const char* pattern;
        std::string text;
        bool search;
        bool match;
    } cases[] = {
        {"(a+)+$", std::string(40, 'a') + "b", false, false},
        {"(a*)*b", std::string(5000, 'a'), false, false},
        {"(a+)+$", "aaa", true, true},
        {"b.d", "abcde", true, false},
        {"^b", "a\nb", false, false},
        {"a$", "a\nb", false, false},
        {"a.b", "a\nb", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EntityQuery::QueryRegex regex;
        ASSERT_TRUE(regex.Compile(c.pattern, false));
        EXPECT_EQ(regex.Search(c.text), c.search);
        EXPECT_EQ(regex.Match(c.text), c.match);
    }
    // A pattern that failed on one text still answers on the next.
    EntityQuery::QueryRegex regex;
    ASSERT_TRUE(regex.Compile("(a+)+$", false));
    // This text runs into the engine's failure. The object must recover from it by itself: the
    // next call uses the same compiled pattern and finds "aa" at the end of "xaa".
    EXPECT_FALSE(regex.Search(std::string(40, 'a') + "b"));
    EXPECT_TRUE(regex.Search("xaa"));

    // Through a query: the catastrophic pattern is a valid node that does not match.
    auto comparator = std::make_shared<PlainComparator>();
    auto node = Parse(Cmp("LIKE", "name", R"("(a+)+$")"), comparator);
    ASSERT_TRUE(node && node->IsValid());
    EXPECT_FALSE(node->Execute(Row{{}, {{"name", std::string(40, 'a') + "b"}}}).IsMatched());
}

TEST(EntityQueryRegex, CompileRefusesBadAndOverlongPatternsKeepingTheOldOne) {
    EntityQuery::QueryRegex regex;
    std::string error;
    EXPECT_TRUE(regex.Empty());
    EXPECT_FALSE(regex.Search("x"));
    ASSERT_TRUE(regex.Compile("abc", true, &error));
    EXPECT_TRUE(regex.Search("xABCx"));

    const std::string longest(EntityQuery::QueryRegex::kMaxPatternLength, 'a');
    const struct {
        std::string pattern;
        bool compiles;
    } cases[] = {
        {"(", false},
        {"[z-a]", false},
        {"a{2,1}", false},
        {longest, true},
        {longest + "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 20));
        // Each row starts from a copy that already holds "abc", so that a refused Compile can be
        // seen to leave it in place.
        EntityQuery::QueryRegex other = regex;
        // The text of the row before must go, since a successful Compile is expected to leave
        // error empty.
        error.clear();
        EXPECT_EQ(other.Compile(c.pattern, false, &error), c.compiles);
        EXPECT_EQ(error.empty(), c.compiles);
        if (!c.compiles) {
            EXPECT_TRUE(other.Search("xabcx"));  // the old expression stays
        }
    }
}

// One tree, LIKE nodes and their failure flag included, runs on several
// threads at once (the sanitizer build checks the sharing).
TEST(EntityQueryRegex, OneTreeRunsOnManyThreads) {
    auto comparator = std::make_shared<FilesComparator>(true);
    auto tree = ParseFiles(R"({"operator":"BIT_OR","getInfo":"g","operands":[)" +
                               Cmp("LIKE", "name", R"("^report\\.txt$")") + "," +
                               Cmp("LIKE", "path", R"("(a+)+$")") + "]}",
                           comparator);
    ASSERT_TRUE(tree);
    // Neither pattern matches here, the second because it exhausts the engine on 40 times "a"
    // before a "b". BIT_OR runs both operands, so the failing pattern is run in each thread while
    // others evaluate the same node.
    const Row hostile{{}, {{"name", "x"}, {"path", std::string(40, 'a') + "b"}}};
    // One counter per thread: each writes its own element, so no lock is needed.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The rest is held by
        // reference, which works because the threads are joined before anything goes out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (!tree->Execute(kRow).IsMatched()) ++wrong[t];
                if (tree->Execute(hostile).IsMatched()) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace entity_query_test
