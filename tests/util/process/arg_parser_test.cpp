#include "util/process/ArgParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Words {
    std::vector<std::string> text;
    std::vector<const char*> ptrs;
    explicit Words(std::vector<std::string> w) : text(std::move(w)) {
        for (const auto& s : text) ptrs.push_back(s.c_str());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    const char* const* argv() const { return ptrs.data(); }
};

std::vector<std::string> Errors(const ArgParser& p) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < p.ErrorCount(); ++i) out.emplace_back(p.Error(i));
    return out;
}

std::vector<std::string> GroupWords(const ArgGroup* g) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < g->count; ++i) out.emplace_back(g->argv[g->start + static_cast<uint32_t>(i)]);
    return out;
}

TEST(IsOptionWord, NeedsTwoDashesAndAName) {
    struct Case {
        const char* word;
        bool option;
    } cases[] = {{"--x", true}, {"--storage", true}, {"--", false}, {"-", false},
                 {"-x", false}, {"x--", false},      {"", false},   {nullptr, false}};
    for (const Case& c : cases) EXPECT_EQ(IsOptionWord(c.word), c.option) << (c.word ? c.word : "null");
}

TEST(ArgParser, GroupsOptionsWithTheirValuesLastFirst) {
    Words w({"prog", "--debug", "--storage", "/a/b", "extra"});
    ArgParser p(nullptr, 0);
    ASSERT_TRUE(p.Parse(w.argc(), w.argv()));
    EXPECT_EQ(p.GroupCount(), 2);

    const ArgGroup* first = p.Head();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "storage");
    EXPECT_EQ(first->start, 2u);
    EXPECT_EQ(first->count, 3);
    EXPECT_EQ(first->named, 1u);
    EXPECT_EQ(first->ValueCount(), 2);
    EXPECT_STREQ(first->Value(0), "/a/b");
    EXPECT_STREQ(first->Value(1), "extra");
    const ArgGroup* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name, "debug");
    EXPECT_EQ(second->start, 1u);
    EXPECT_EQ(second->count, 1);
    EXPECT_EQ(second->next, nullptr);

    ArgGroup* debug = p.Find("DEBUG");
    EXPECT_EQ(debug, second);
    EXPECT_TRUE(debug->used);
    EXPECT_FALSE(first->used);
    EXPECT_EQ(p.Find("missing"), nullptr);
}

TEST(ArgParser, FindReturnsTheLastOccurrenceAndFindAllKeepsCommandLineOrder) {
    Words w({"prog", "--setting", "a=1", "--setting", "b=2"});
    ArgParser p(nullptr, 0);
    ASSERT_TRUE(p.Parse(w.argc(), w.argv()));
    const ArgGroup* last = p.Find("Setting");
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->Value(0), "b=2");

    std::deque<ArgGroup*> all = p.FindAll("setting");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[0]->Value(0), "a=1");
    EXPECT_STREQ(all[1]->Value(0), "b=2");
    EXPECT_TRUE(all[0]->used);
    EXPECT_TRUE(p.FindAll("nothing").empty());

    EXPECT_TRUE(p.Remove("SETTING"));  // the last occurrence goes
    EXPECT_EQ(p.GroupCount(), 1);
    EXPECT_STREQ(p.Find("setting")->Value(0), "a=1");
    EXPECT_TRUE(p.Remove("setting"));
    EXPECT_FALSE(p.Remove("setting"));
    EXPECT_EQ(p.GroupCount(), 0);
}

TEST(ArgParser, PositionalWordsFormOneUnnamedGroup) {
    struct Case {
        std::vector<std::string> words;
        int groups;
        uint32_t start;
        int32_t count;
    } cases[] = {
        {{"prog", "file1", "file2"}, 1, 1, 2},
        {{"prog"}, 0, 0, 0},
        {{"prog", "--"}, 1, 1, 1},  // two dashes alone is a plain word
    };
    for (const Case& c : cases) {
        Words w(c.words);
        ArgParser p(nullptr, 0);
        ASSERT_TRUE(p.Parse(w.argc(), w.argv()));
        ASSERT_EQ(p.GroupCount(), c.groups) << c.words.size();
        if (c.groups == 0) {
            EXPECT_EQ(p.Head(), nullptr);
            continue;
        }
        const ArgGroup* g = p.Head();
        EXPECT_EQ(g->start, c.start);
        EXPECT_EQ(g->count, c.count);
        EXPECT_STREQ(g->name, "");
        EXPECT_EQ(g->named, 0u);
        EXPECT_EQ(p.Find(""), g);
    }
}

TEST(ArgParser, PlainWordsBeforeTheFirstOptionBelongToNoGroup) {
    Words w({"prog", "stray", "--a", "1", "--", "2", "--b"});
    ArgParser p(nullptr, 0);
    ASSERT_TRUE(p.Parse(w.argc(), w.argv()));
    ASSERT_EQ(p.GroupCount(), 2);
    EXPECT_EQ(GroupWords(p.Find("a")), (std::vector<std::string>{"--a", "1", "--", "2"}));
    EXPECT_EQ(GroupWords(p.Find("b")), (std::vector<std::string>{"--b"}));
    EXPECT_EQ(p.JoinArguments(), " --a 1 -- 2 --b");
}

TEST(ArgParser, JoinArgumentsOfPositionalGroup) {
    Words w({"prog", "x", "y"});
    ArgParser p(nullptr, 0);
    ASSERT_TRUE(p.Parse(w.argc(), w.argv()));
    EXPECT_EQ(p.JoinArguments(), " x y");
}

const ArgDef kDefs[] = {
    ArgDef("storage", "<path>", "Storage folder", true),
    ArgDef("help", "Show help", false),
    ArgDef("x", "Ex", [] { return true; }),
};

TEST(ArgParser, TableValidationMessages) {
    struct Case {
        std::vector<std::string> words;
        bool accepted;
        std::vector<std::string> errors;
    } cases[] = {
        {{"prog", "-", "--x"}, false, {"Can't accept '-' as argument"}},
        {{"prog", "--bogus"}, false, {"Can't accept '--bogus' as argument"}},
        {{"prog", "--bogus", "v", "--other"},
         false,
         {"Can't accept '--bogus' as argument", "Can't accept 'v' as argument", "Can't accept '--other' as argument"}},
        {{"prog", "--STORAGE", "/a", "--x"}, true, {}},
        // Once a known option was seen, later plain words pass whatever precedes them.
        {{"prog", "--x", "v1", "--nope", "v2"}, false, {"Can't accept '--nope' as argument"}},
        {{"prog", "--", "--help"}, false, {"Can't accept '--' as argument"}},
        {{"prog"}, true, {}},
        {{"/usr/bin/prog-with-dash"}, true, {}},  // the program name is never an error
    };
    for (const Case& c : cases) {
        Words w(c.words);
        ArgParser p(kDefs, 3);
        EXPECT_EQ(p.Parse(w.argc(), w.argv()), c.accepted) << c.words[1 % c.words.size()];
        EXPECT_EQ(Errors(p), c.errors);
        if (!c.accepted) {
            EXPECT_EQ(p.GroupCount(), 0);
            EXPECT_EQ(p.Head(), nullptr);
        }
    }
}

TEST(ArgParser, ReparseClearsPreviousGroupsAndErrors) {
    ArgParser p(kDefs, 3);
    Words bad({"prog", "--bad"});
    EXPECT_FALSE(p.Parse(bad.argc(), bad.argv()));
    EXPECT_EQ(p.ErrorCount(), 1u);
    Words good({"prog", "--storage", "/s"});
    EXPECT_TRUE(p.Parse(good.argc(), good.argv()));
    EXPECT_EQ(p.ErrorCount(), 0u);
    EXPECT_EQ(p.GroupCount(), 1);
    p.Clear();
    EXPECT_EQ(p.GroupCount(), 0);
    EXPECT_EQ(p.Head(), nullptr);
}

TEST(ArgParser, WithoutTableEveryOptionPasses) {
    Words w({"prog", "stray", "--anything", "--", "-"});
    ArgParser p(nullptr, 0);
    EXPECT_TRUE(p.Parse(w.argc(), w.argv()));
    EXPECT_EQ(p.ErrorCount(), 0u);
    EXPECT_EQ(p.GroupCount(), 1);
}

TEST(ArgParser, HelpTextListsEveryDefinitionInTableOrder) {
    ArgParser p(kDefs, 3);
    EXPECT_EQ(p.HelpText(), "storage\tStorage folder\nhelp\tShow help\nx\tEx\n");
    ArgParser none(nullptr, 0);
    EXPECT_EQ(none.HelpText(), "");
}

TEST(ArgDef, ConstructorsFillFieldsAndNullLeavesThemEmpty) {
    ArgDef a("name", nullptr, false);
    EXPECT_EQ(a.name, "name");
    EXPECT_EQ(a.placeholder, "");
    EXPECT_EQ(a.description, "");
    EXPECT_FALSE(a.visible());

    bool shown = false;
    ArgDef b("port", "<port>", "Port", [&shown] { return shown; });
    EXPECT_EQ(b.placeholder, "<port>");
    EXPECT_FALSE(b.visible());
    shown = true;
    ArgDef copy(b);
    EXPECT_TRUE(copy.visible());
    EXPECT_EQ(copy.description, "Port");
    EXPECT_TRUE(kDefs[0].visible());
    EXPECT_EQ(kDefs[0].placeholder, "<path>");
}

}  // namespace
