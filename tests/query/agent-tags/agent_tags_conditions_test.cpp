// Tag conditions: the language, its comparisons, the error texts, the limits
// on hostile texts and the callback rules of a transfer's condition set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/agent-tags/AgentTagComparator.h"
#include "query/agent-tags/AgentTags.h"
#include "query/agent-tags/AgentTagsConditions.h"
#include "query/EntityQueryOperations.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace agent_tags_conditions_test {

using ::testing::Contains;
using ::testing::HasSubstr;

AgentTags MakeTags(const std::vector<std::pair<std::string, std::string>>& pairs) {
    AgentTags tags;
    for (const auto& [name, value] : pairs) tags.SetTag(AgentTag{name, value, 1});
    return tags;
}

// The rest is glued on straight after "syntax", with no separator. SyntaxError("The rule", ")")
// therefore reads "The rule for this job has a wrong syntax). Please check ...", and an empty rest
// leaves just the full stop.
std::string SyntaxError(const std::string& rule, const std::string& rest) {
    return rule + " for this job has a wrong syntax" + rest + ". Please check the Job profile and correct the syntax settings";
}

class AgentTagsConditionTest : public ::testing::Test {
protected:
    // The options must exist before the mask can be set through the pointer, and the log is
    // drained last, so that a test's first TakeNewLogTexts() returns only its own lines.
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
    }
};

// ---- The language

struct LanguageCase {
    const char* text;
    // The serialised tree; empty when the text is refused.
    const char* tree;
    // For a refused text: the rest in the error text.
    const char* rest;
};

std::string Leaf(const char* name, const char* pattern) {
    return std::string("{\"operands\":{\"column\":\"") + name + "\",\"value\":\"" + pattern +
           "\"},\"operator\":\"LIKE\"}";
}
std::string Node(const char* op, const std::string& a, const std::string& b) {
    return std::string("{\"operands\":[") + a + "," + b + "],\"operator\":\"" + op + "\"}";
}
std::string Not(const std::string& a) { return "{\"operands\":" + a + ",\"operator\":\"NOT\"}"; }

TEST_F(AgentTagsConditionTest, TextsCompileToTheirTreesOrAreRefusedWithTheirRest) {
    const std::string site = Leaf("SITE", "berlin");
    struct Row {
        std::string text;
        std::string tree;  // empty: refused
        // Where reading stopped. "SITE=a AND" leaves "AND", since an operator without a right side
        // is given back whole, and "SITE=[" leaves nothing, as the text was read to its end and
        // refused for its pattern.
        std::string rest;
    };
    // AND and OR have equal rank and group to the right: "A AND B OR C" becomes AND(A, OR(B, C)),
    // and "A OR B AND C" becomes OR(A, AND(B, C)). Parentheses override this. Keywords may be in
    // lower case, tag names may not. OR needs no blank behind it, so "ORB=2" reads as OR and B=2,
    // while "NOTE=1" stays a tag called NOTE.
    const std::vector<Row> rows = {
        {"SITE=berlin", site, ""},
        {" \t SITE=berlin \n", site, ""},
        {"SITE=berlin AND ROLE=backup OR ROLE=edge",
         Node("AND", site, Node("OR", Leaf("ROLE", "backup"), Leaf("ROLE", "edge"))), ""},
        {"SITE=a OR SITE=b AND ROLE=c", Node("OR", Leaf("SITE", "a"), Node("AND", Leaf("SITE", "b"), Leaf("ROLE", "c"))),
         ""},
        {"not SITE=berlin", Not(site), ""},
        {"NOT(SITE=berlin)", Not(site), ""},
        {"NOT (SITE=berlin)", Not(site), ""},
        {"NOT\n(SITE=berlin)", Not(site), ""},
        {"NOT \t\n SITE=berlin", Not(site), ""},
        {"NOT NOT SITE=berlin", Not(Not(site)), ""},
        {"NOT\nSITE=berlin", "", "NOT\nSITE=berlin"},
        {"NOTE=1", Leaf("NOTE", "1"), ""},
        {"SITE=1 ORB=2", Node("OR", Leaf("SITE", "1"), Leaf("B", "2")), ""},
        {"(SITE=1 or ROLE=2)and B=3", Node("AND", Node("OR", Leaf("SITE", "1"), Leaf("ROLE", "2")), Leaf("B", "3")), ""},
        {"((SITE=berlin))", site, ""},
        {"SITE = berlin", "", "SITE = berlin"},
        {"site=berlin", "", "site=berlin"},
        {"SITE=", Leaf("SITE", ""), ""},
        {"SITE=ber.*", Leaf("SITE", "ber.*"), ""},
        {"SITE=x\\ y", Leaf("SITE", "x\\\\ y"), ""},
        {"SITE=(ab)+", Leaf("SITE", "(ab)+"), ""},
        {"SITE=(a", "", "(a"},
        {"SITE=[", "", ""},
        {"SITE=a )", "", ")"},
        {"SITE=a AND", "", "AND"},
        {"(SITE=a", "", "(SITE=a"},
        {" \t\n", "", " \t\n"},
    };
    for (const Row& row : rows) {
        AgentTagsCondition condition("The rule", row.text);
        if (row.tree.empty()) {
            EXPECT_FALSE(condition.IsCompiled()) << row.text;
            EXPECT_EQ(condition.error, SyntaxError("The rule", row.rest)) << row.text;
            EXPECT_TRUE(condition.text.empty()) << row.text;
        } else {
            ASSERT_TRUE(condition.IsCompiled()) << row.text << ": " << condition.error;
            EXPECT_EQ(condition.tree->SerializeAsJsonT(), row.tree) << row.text;
            EXPECT_EQ(condition.text, row.text);
            EXPECT_TRUE(condition.error.empty());
        }
    }
}

TEST_F(AgentTagsConditionTest, CompilationLogsTheTreeOrTheSplitText) {
    AgentTagsCondition good("The rule", "SITE=\"x\"");
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("AgentTags: condition \"SITE=\\\"x\\\"\" compiled: " + Leaf("SITE", "\\\"x\\\"")));
    // The line splits the text where reading stopped: "SITE=a " was consumed, blank included, and
    // ")" is the rest that also goes into the error.
    AgentTagsCondition bad("The rule", "SITE=a )");
    EXPECT_THAT(TakeNewLogTexts(), Contains("AgentTags: can't compile SITE=a ): \"SITE=a \" -> \")\""));
}

// A leaf matches its pattern against the whole value and ignores case, while the tag's name must
// be exact. A missing tag fails even ".*", and so makes a NOT over it true.
TEST_F(AgentTagsConditionTest, ConditionsEvaluateOnTheTags) {
    struct Row {
        const char* text;
        std::vector<std::pair<std::string, std::string>> tags;
        bool expected;
    };
    // The last row tells right grouping from the usual precedence: with only ROLE=edge,
    // "SITE=berlin AND (ROLE=backup OR ROLE=edge)" is false, where "(SITE=berlin AND ROLE=backup)
    // OR ROLE=edge" would be true.
    const std::vector<Row> rows = {
        {"SITE=berlin", {{"SITE", "BERLIN"}}, true},
        {"SITE=berlin", {{"SITE", "berlin2"}}, false},
        {"SITE=BERLIN", {{"SITE", "berlin"}}, true},
        {"SITE=berlin", {{"ROLE", "berlin"}}, false},
        {"SITE=.*", {}, false},
        {"SITE=.*", {{"site", "x"}}, false},
        {"SITE=abc", {{"SITE", "xabcx"}}, false},
        {"SITE=.*abc.*", {{"SITE", "xabcx"}}, true},
        {"SITE=", {{"SITE", ""}}, true},
        {"SITE=", {{"SITE", "x"}}, false},
        {"SITE=ber.*", {{"SITE", "bern"}}, true},
        {"SITE=x\\ y", {{"SITE", "x y"}}, true},
        {"SITE=(ab)+", {{"SITE", "abab"}}, true},
        {"SITE=(ab)+", {{"SITE", "aba"}}, false},
        {"NOT SITE=berlin", {{"SITE", "paris"}}, true},
        {"NOT SITE=berlin", {}, true},
        {"SITE=a OR SITE=b AND ROLE=c", {{"SITE", "a"}}, true},
        {"SITE=a OR SITE=b AND ROLE=c", {{"SITE", "b"}}, false},
        {"SITE=a OR SITE=b AND ROLE=c", {{"SITE", "b"}, {"ROLE", "c"}}, true},
        {"SITE=berlin AND ROLE=backup OR ROLE=edge", {{"SITE", "berlin"}, {"ROLE", "edge"}}, true},
        {"SITE=berlin AND ROLE=backup OR ROLE=edge", {{"ROLE", "edge"}}, false},
    };
    for (const Row& row : rows) {
        AgentTagsCondition condition("The rule", row.text);
        // Without this stop a refused text would pass the rows that expect false, because an
        // uncompiled condition evaluates to false too.
        ASSERT_TRUE(condition.IsCompiled()) << row.text;
        EXPECT_EQ(condition.Evaluate(MakeTags(row.tags)), row.expected) << row.text;
    }
    EXPECT_FALSE(AgentTagsCondition("The rule", "SITE=[").Evaluate(MakeTags({{"SITE", "["}})));
    EXPECT_FALSE(AgentTagsCondition().Evaluate(MakeTags({})));
}

TEST_F(AgentTagsConditionTest, TheComparatorAnswersAsTheLeafNeeds) {
    const AgentTagComparator comparator;
    AgentTagValueOperation node("SITE", "x");
    const AgentTags tags = MakeTags({{"SITE", "Berlin"}});
    BencEntity needle;
    needle.SetString("erl", 3);
    EXPECT_TRUE(comparator.SubstringMatch(tags, "SITE", needle, node).IsMatched());
    needle.SetString("ERL", 3);
    EXPECT_FALSE(comparator.SubstringMatch(tags, "SITE", needle, node).IsMatched()) << "case counts";
    // An empty needle is found in a tag that exists. The check after it uses the same needle on
    // the missing ROLE and fails, so absence isn't treated as an empty value.
    needle.SetString("", 0);
    EXPECT_TRUE(comparator.SubstringMatch(tags, "SITE", needle, node).IsMatched());
    EXPECT_FALSE(comparator.SubstringMatch(tags, "ROLE", needle, node).IsMatched());

    BencEntity value;
    EXPECT_TRUE(comparator.IsValidValue("SITE", value)) << "no value";
    value.SetString("x", 1);
    EXPECT_TRUE(comparator.IsValidValue("SITE", value));
    BencEntity number, flag;
    number.SetInt(1);
    flag.SetBool(true);
    for (const BencEntity& bad : {number, flag, static_cast<const BencEntity&>(BencodedList()),
                                  static_cast<const BencEntity&>(BencodedDict())})
        EXPECT_FALSE(comparator.IsValidValue("SITE", bad)) << BencToJson(bad);
    EXPECT_TRUE(comparator.IsCaseInsensitive());
    EXPECT_TRUE(comparator.AcceptsEmptyPattern("ANY"));
}

TEST_F(AgentTagsConditionTest, ComparingIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern at the end accepts whatever is written to stderr; only the death counts.
    // The tag set is empty, so the call dies even with nothing to compare.
    EXPECT_DEATH(
        {
            AgentTagComparator comparator;
            AgentTagValueOperation node("SITE", "x");
            BencEntity value;
            comparator.Compare(AgentTags(), "SITE", value, node);
        },
        "");
}

// ---- Limits on hostile texts

TEST_F(AgentTagsConditionTest, OverlongAndDeeplyNestedTextsAreRefused) {
    struct Row {
        std::string what;
        std::string text;
        bool compiles;
        std::string rest;
    };
    const std::string deep32 = std::string(32, '(') + "SITE=a" + std::string(32, ')');
    const std::string deep33 = std::string(33, '(') + "SITE=a" + std::string(33, ')');
    const std::string value32 = "SITE=" + std::string(31, '(') + "a" + std::string(31, ')');
    // Groups in a value share the count with the parentheses around it: one outside and 32 inside
    // make 33. The rest starts at offset 6 + 31, behind "(SITE=" and the 31 groups that still
    // fitted.
    const std::string value33 = "(SITE=" + std::string(32, '(') + "a" + std::string(32, ')') + ")";
    std::string longest = "SITE=";
    longest += std::string(kMaxAgentTagsConditionLength - longest.size(), 'a');
    std::string notChain;
    while (notChain.size() < kMaxAgentTagsConditionLength - 10) notChain += "NOT ";
    // The loop adds 4 bytes to a size of at most the limit minus 11. With these 6 the text still
    // stays below the limit, so the row tests the chain and not the length.
    notChain += "SITE=a";
    // Each refused parenthesis once read again after its NOT: 2^30 reads.
    std::string unclosedNots;
    // Only 30 parentheses and 156 bytes, so neither the nesting nor the length limit cuts this
    // text short; reading it has to be cheap by itself.
    for (int i = 0; i < 30; ++i) unclosedNots += "NOT (";
    unclosedNots += "SITE=a";
    std::string andChain = "SITE=a";
    while (andChain.size() < kMaxAgentTagsConditionLength - 12) andChain += " AND SITE=a";
    // Past the length limit the rest is the part beyond it: one byte too many leaves "a".
    // Operators don't count as nesting, so the long NOT and AND chains compile.
    const std::vector<Row> rows = {
        {"32 levels", deep32, true, ""},
        {"33 levels", deep33, false, deep33.substr(32)},
        {"32 levels with a value group", value32, true, ""},
        {"33 levels with value groups", value33, false, value33.substr(6 + 31)},
        {"the longest text", longest, true, ""},
        {"one byte more", longest + "a", false, "a"},
        {"unclosed value groups", "SITE=" + std::string(4000, '('), false, std::string(4000 - 32, '(')},
        {"a long NOT chain", notChain, true, ""},
        {"a long AND chain", andChain, true, ""},
        {"a chain of NOTs of unclosed parentheses", unclosedNots, false, unclosedNots},
    };
    for (const Row& row : rows) {
        AgentTagsCondition condition("The pausing rule", row.text);
        EXPECT_EQ(condition.IsCompiled(), row.compiles) << row.what;
        if (!row.compiles) {
            EXPECT_EQ(condition.error, SyntaxError("The pausing rule", row.rest)) << row.what;
        }
    }
    // Removing the 6 bytes of "SITE=a" and dividing by 4 gives the number of NOTs. The leaf is
    // false for SITE=b, so an odd number turns it true: three NOTs make 18 bytes, and (18 - 6) / 4
    // = 3.
    const bool oddNots = (notChain.size() - 6) / 4 % 2 == 1;
    EXPECT_EQ(AgentTagsCondition("The rule", notChain).Evaluate(MakeTags({{"SITE", "b"}})), oddNots);
}

TEST_F(AgentTagsConditionTest, APatternThatHitsTheMatchLimitIsFalseWithOneLogLine) {
    // Nested stars can split a run of "a" in a huge number of ways, and without a "b" in the value
    // the engine tries them until it reaches its limit. That counts as no match.
    AgentTagsCondition condition("The rule", "SITE=(a*)*b");
    ASSERT_TRUE(condition.IsCompiled());
    const AgentTags tags = MakeTags({{"SITE", std::string(64, 'a')}});
    TakeNewLogTexts();
    EXPECT_FALSE(condition.Evaluate(tags));
    // The second run hits the limit again but must not log again; one condition reports this once.
    EXPECT_FALSE(condition.Evaluate(tags));
    std::vector<std::string> errors;
    for (const std::string& line : TakeNewLogTexts())
        if (line.find("tregex_match error") != std::string::npos) errors.push_back(line);
    EXPECT_EQ(errors.size(), 1u);
}

// ---- A transfer's condition set

class ConditionSetTest : public AgentTagsConditionTest {
protected:
    // The callback writes "name:1" or "name:0" into the fixture's list, so one list shows both who
    // was called and in which order. The name is captured by value because callers pass
    // temporaries.
    std::function<void(bool)> Recorder(const std::string& name) {
        return [this, name](bool value) { calls.push_back(name + (value ? ":1" : ":0")); };
    }
    AgentTagsConditions set;
    std::vector<std::string> calls;
};

TEST_F(ConditionSetTest, AddingCallsOnceWithTheCurrentValue) {
    const AgentTags tags = MakeTags({{"SITE", "berlin"}});
    // The callback runs inside the add, with the value for the tags passed in, and it runs for
    // false as well: SITE=paris gives "a:0".
    EXPECT_TRUE(AddTagsCondition(set, "pause_if", "SITE=paris", Recorder("a"), tags).success);
    EXPECT_TRUE(AddTagsCondition(set, "other", "SITE=berlin", Recorder("b"), tags).success);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:0", "b:1"}));
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("AgentTags: tags condition added. Key: other, condition: 'SITE=berlin', check result: 1"));

    calls.clear();
    const TagsConditionResult same = AddTagsCondition(set, "pause_if", "SITE=paris", Recorder("c"), tags);
    EXPECT_TRUE(same.success);
    EXPECT_TRUE(same.error.empty());
    EXPECT_TRUE(calls.empty()) << "the same text changes nothing";

    // An empty key or an empty text fails without an error text, so a caller has to look at
    // success and can't rely on error alone.
    for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{{"", "SITE=a"}, {"k", ""}}) {
        const TagsConditionResult empty = AddTagsCondition(set, key, text, Recorder("d"), tags);
        EXPECT_FALSE(empty.success);
        EXPECT_TRUE(empty.error.empty());
    }
    EXPECT_EQ(set.entries.size(), 2u);
    EXPECT_TRUE(calls.empty());
}

// Three texts go in turn through one key: paris and rome are both false for berlin, so "b" stays
// silent, then ber.* is true and "c" is called.
TEST_F(ConditionSetTest, UpdatingCallsTheNewCallbackOnlyWhenTheValueChanges) {
    const AgentTags tags = MakeTags({{"SITE", "berlin"}});
    AddTagsCondition(set, "k", "SITE=paris", Recorder("a"), tags);
    calls.clear();
    ASSERT_TRUE(AddTagsCondition(set, "k", "SITE=rome", Recorder("b"), tags).success);
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(AddTagsCondition(set, "k", "SITE=ber.*", Recorder("c"), tags).success);
    EXPECT_EQ(calls, (std::vector<std::string>{"c:1"}));
    EXPECT_THAT(TakeNewLogTexts(), Contains("AgentTags: tags condition updated. Key: k, condition: 'SITE=rome' -> "
                                            "'SITE=ber.*', new check result: 1"));
    calls.clear();
    ReevaluateTagsConditions(set, MakeTags({}));
    EXPECT_EQ(calls, (std::vector<std::string>{"c:0"})) << "the newest callback is the one in force";
}

TEST_F(ConditionSetTest, ARefusedUpdateKeepsTheConditionInForce) {
    const AgentTags tags = MakeTags({{"SITE", "berlin"}});
    AddTagsCondition(set, "pause_if", "SITE=berlin", Recorder("a"), tags);
    AddTagsCondition(set, "other", "SITE=berlin", Recorder("b"), tags);
    calls.clear();
    // The key chooses the wording: "pause_if" is reported as "The pausing rule", and "other" as
    // "The rule".
    const TagsConditionResult pause = AddTagsCondition(set, "pause_if", "SITE=(x", Recorder("c"), tags);
    EXPECT_FALSE(pause.success);
    EXPECT_EQ(pause.error, SyntaxError("The pausing rule", "(x"));
    EXPECT_EQ(AddTagsCondition(set, "other", "SITE=[", Recorder("d"), tags).error, SyntaxError("The rule", ""));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(set.entries.at("pause_if").condition.text, "SITE=berlin");
    // With no tags both stored conditions fall to false. "other" sorts before "pause_if", so "b"
    // is called first although it was added second.
    ReevaluateTagsConditions(set, MakeTags({}));
    EXPECT_EQ(calls, (std::vector<std::string>{"b:0", "a:0"})) << "old callbacks, in key order";
}

TEST_F(ConditionSetTest, ReevaluationCallsOnlyOnChangeAndRemovalAlwaysSaysFalse) {
    AddTagsCondition(set, "k", "SITE=berlin", Recorder("a"), MakeTags({}));
    calls.clear();
    ReevaluateTagsConditions(set, MakeTags({{"ROLE", "x"}}));
    EXPECT_TRUE(calls.empty());
    ReevaluateTagsConditions(set, MakeTags({{"SITE", "berlin"}}));
    ReevaluateTagsConditions(set, MakeTags({{"SITE", "Berlin"}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1"}));

    AddTagsCondition(set, "z", "SITE=none", Recorder("z"), MakeTags({}));
    calls.clear();
    RemoveTagsCondition(set, "z");
    // Removing a key that is gone or was never there is quiet: neither of these calls adds an
    // entry.
    RemoveTagsCondition(set, "z");
    RemoveTagsCondition(set, "absent");
    EXPECT_EQ(calls, (std::vector<std::string>{"z:0"})) << "false although it was false";
    EXPECT_THAT(TakeNewLogTexts(), Contains("AgentTags: tags condition for z removed"));
    EXPECT_EQ(set.entries.count("z"), 0u);
}

}  // namespace agent_tags_conditions_test
