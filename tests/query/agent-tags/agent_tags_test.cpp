// The agent's tag set: its list and state forms, merging, replacing and lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/agent-tags/AgentTags.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace agent_tags_test {

using ::testing::Contains;
using ::testing::HasSubstr;

// A null name or value, or a negative time, leaves that key out of the element, so a row can also
// describe a faulty one. A time of 0 is written.
struct TagRow {
    const char* name;
    const char* value;
    int64_t modified;
};

BencodedList TagList(const std::vector<TagRow>& rows) {
    BencodedList list;
    for (const TagRow& row : rows) {
        BencodedDict& dict = list.AppendDict();
        if (row.name) dict.InsertCString("name", row.name);
        if (row.value) dict.InsertCString("value", row.value);
        if (row.modified >= 0) dict.InsertInt64("modified", row.modified);
    }
    return list;
}

// Goes through Parse, so rows with a repeated name are resolved by its rules. If Parse refuses,
// the test is marked failed and an empty set comes back, and the empty optional isn't read.
AgentTags Tags(const std::vector<TagRow>& rows) {
    std::optional<AgentTags> tags = AgentTags::Parse(TagList(rows));
    EXPECT_TRUE(tags.has_value());
    return tags ? *tags : AgentTags();
}

// "name=value@modified" per tag, in set order.
std::vector<std::string> Dump(const AgentTags& tags) {
    std::vector<std::string> out;
    for (const AgentTag& tag : tags.Tags()) out.push_back(tag.name + "=" + tag.value + "@" + std::to_string(tag.modified));
    return out;
}

class AgentTagsTest : public ::testing::Test {
protected:
    // The wall clock is fixed at 1700000000 so that a time stamped by Update can be written into
    // an expectation. Its old value is saved first and put back in TearDown, which also runs after
    // a failed ASSERT.
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        savedWall_ = CoreWallNow.load();
        CoreWallNow = 1700000000;
        TakeNewLogTexts();
    }
    void TearDown() override { CoreWallNow = savedWall_; }
    int64_t savedWall_ = 0;
};

TEST_F(AgentTagsTest, ParseKeepsNameOrderAndResolvesDuplicates) {
    // Three elements give two tags, sorted by name: the second SITE has another value and replaces
    // the first together with its time.
    EXPECT_EQ(Dump(Tags({{"SITE", "b", 2}, {"ROLE", "x", 1}, {"SITE", "c", 3}})),
              (std::vector<std::string>{"ROLE=x@1", "SITE=c@3"}))
        << "a later element with another value wins";
    EXPECT_EQ(Dump(Tags({{"SITE", "b", 2}, {"SITE", "b", 9}})), (std::vector<std::string>{"SITE=b@2"}))
        << "an equal later element leaves the earlier with its time";
    // A missing value reads as empty and a missing time as 0; only the name is required.
    EXPECT_EQ(Dump(Tags({{"A", nullptr, -1}})), (std::vector<std::string>{"A=@0"}));
    ASSERT_TRUE(AgentTags::Parse(BencodedList()).has_value());
    EXPECT_EQ(AgentTags::Parse(BencodedList())->Count(), 0u);
}

TEST_F(AgentTagsTest, ParseRefusesTheWholeListForOneBadElement) {
    struct Case {
        const char* what;
        BencodedList list;
    };
    // Starts with a good element, so a refusal shows that the elements before the bad one aren't
    // kept either.
    BencodedList withString = TagList({{"A", "1", 1}});
    withString.AppendString("B", 1);
    BencodedList intName = TagList({{"A", "1", 1}});
    intName.AppendDict().InsertInt("name", 5);
    const std::vector<Case> cases = {
        {"a string element", withString},
        {"no name", TagList({{"A", "1", 1}, {nullptr, "v", 1}})},
        {"an empty name", TagList({{"", "v", 1}})},
        {"a name that is not a string", intName},
    };
    for (const Case& c : cases) {
        TakeNewLogTexts();
        EXPECT_FALSE(AgentTags::Parse(c.list).has_value()) << c.what;
        EXPECT_THAT(TakeNewLogTexts(), Contains(HasSubstr("AgentTags: invalid agent tags: ["))) << c.what;
    }
}

TEST_F(AgentTagsTest, EqualityIgnoresModifiedTimes) {
    EXPECT_EQ(Tags({{"A", "1", 5}, {"B", "2", 6}}), Tags({{"A", "1", 0}, {"B", "2", 99}}));
    EXPECT_NE(Tags({{"A", "1", 5}}), Tags({{"A", "2", 5}}));
    // An empty value still makes a tag, so the two sets differ.
    EXPECT_NE(Tags({{"A", "1", 5}}), Tags({{"A", "1", 5}, {"B", "", 0}}));
    EXPECT_NE(Tags({{"A", "1", 5}}), Tags({{"a", "1", 5}}));
}

TEST_F(AgentTagsTest, UpdateMergesStampsUnsetTimesAndKeepsEqualTags) {
    AgentTags tags = Tags({{"KEEP", "k", 10}, {"SAME", "s", 20}, {"NEW", "old", 30}});
    // SAME has an equal value and keeps its time 20. NEW changes and arrives with time 0, so it
    // gets the clock's 1700000000. ADDED brings its own 77, and KEEP stays because a merge doesn't
    // remove tags.
    tags.Update(Tags({{"SAME", "s", 0}, {"NEW", "fresh", 0}, {"ADDED", "a", 77}}));
    EXPECT_EQ(Dump(tags), (std::vector<std::string>{"ADDED=a@77", "KEEP=k@10", "NEW=fresh@1700000000", "SAME=s@20"}));
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_THAT(lines, Contains(HasSubstr("AgentTags: update agent tags [")));
    EXPECT_THAT(lines, Contains(HasSubstr("AgentTags: new agent tags: [")));
}

TEST_F(AgentTagsTest, ReplaceTakesTheOtherSetAsItIs) {
    AgentTags tags = Tags({{"A", "1", 1}, {"B", "2", 2}});
    AgentTags other = Tags({{"C", "3", 0}});
    // Unlike Update, this stamps nothing: C keeps the time 0. The source is left empty, yet moving
    // a set into itself, further down, must keep its tags.
    tags.Replace(std::move(other));
    EXPECT_EQ(Dump(tags), (std::vector<std::string>{"C=3@0"}));
    EXPECT_EQ(other.Count(), 0u);
    EXPECT_THAT(TakeNewLogTexts(), Contains(HasSubstr("AgentTags: update agent tags, old: [")));
    tags.Replace(std::move(tags));
    EXPECT_EQ(Dump(tags), (std::vector<std::string>{"C=3@0"}));
}

TEST_F(AgentTagsTest, GetTagIsExactAndAnswersTheEmptyTagOtherwise) {
    const AgentTags tags = Tags({{"SITE", "berlin", 4}, {"SITEX", "x", 1}});
    EXPECT_EQ(tags.GetTag("SITE", 4).value, "berlin");
    EXPECT_EQ(tags.GetTag("SITEX", 4).value, "berlin") << "the length counts, not the terminator";
    TakeNewLogTexts();
    for (const char* name : {"site", "SIT", "OTHER"}) {
        const AgentTag& tag = tags.GetTag(name, std::string(name).size());
        EXPECT_TRUE(tag.name.empty()) << name;
        EXPECT_TRUE(tag.value.empty()) << name;
        EXPECT_EQ(tag.modified, 0) << name;
        EXPECT_THAT(TakeNewLogTexts(), Contains(HasSubstr(std::string("AgentTags: not found tag ") + name))) << name;
    }
}

TEST_F(AgentTagsTest, ListAndStateFormsReadBackTheSameSet) {
    // The second time needs more than 32 bits. The state form keeps 0x34567890 of it, which is
    // 878082192, while the list form keeps the full number.
    const AgentTags tags = Tags({{"ROLE", "", 0}, {"SITE", "ber lin", 0x1234567890LL}});
    EXPECT_EQ(BencToJson(tags.ToBencodedList()),
              BencToJson(TagList({{"ROLE", "", 0}, {"SITE", "ber lin", 0x1234567890LL}})));

    BencodeWriter out;
    // WriteState writes the key "tags" with its list and no dictionary around it; the "d" and "e"
    // supplied here make it readable.
    out.WriteRaw("d");
    ASSERT_TRUE(tags.WriteState(out));
    out.WriteRaw("e");
    const ByteVector bytes = out.TakeBytes();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Keys name, value, modified; the time's low 32 bits.
    EXPECT_EQ(text, "d4:tagsld4:name4:ROLE5:value0:8:modifiedi0eed4:name4:SITE5:value7:ber lin8:modifiedi878082192eeee");

    const BencodedDict state(bytes);
    const BencEntity* list = state.Get("tags");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetType(), BENC_LIST);
    std::optional<AgentTags> back = AgentTags::Parse(static_cast<const BencodedList&>(*list));
    ASSERT_TRUE(back.has_value());
    // Holds in spite of the shortened time, because equality compares names and values only.
    EXPECT_EQ(*back, tags);
}

}  // namespace agent_tags_test
