/*
 * Exercises the PCRE2 wrapper: a Pattern compiles in its constructor, GetError tells whether that
 * worked, and Search takes a pointer with a length and answers yes or no. Tables of expressions
 * and subjects cover refused expressions, case, and the two grammars side by side. Two further
 * tests share state on purpose: one Pattern is searched again after hitting its match limit, and
 * one is searched by eight threads at once, whose match records are then compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/patterns/Pcre2Regex.h"

namespace {

TEST(Pcre2RegexTest, SyntaxErrorKeepsPcre2MessageAndCode) {
    struct Row {
        std::string expression;
        const char* messagePart;
    };
    const Row rows[] = {
        {"(abc", "missing closing parenthesis"},
        {"a{2,1}", "out of order"},
        // Texts longer than the cap are refused by PCRE2 itself.
        {std::string(Pcre2Regex::kMaxPatternLength + 1, 'a'), "longer than the limit"},
    };
    // SyntaxErrorKeepsPcre2MessageAndCode looks for part of the message only, so the rest of
    // PCRE2's wording may differ without failing the rows.
    for (const Row& row : rows) {
        Pcre2Regex::Pattern pattern(row.expression.c_str(), false);
        EXPECT_TRUE(pattern.GetError().HasError());
        EXPECT_NE(pattern.GetError().message.find(row.messagePart), std::string::npos) << pattern.GetError().message;
        EXPECT_GT(pattern.GetError().system_error, 100);  // PCRE2 compile errors are 101 and above
        EXPECT_EQ(pattern.GetError().http_status, 200);
        EXPECT_EQ(pattern.GetSource(), row.expression);
        // A pattern that failed to compile must still accept searches and answer false, even for
        // the empty subject, so callers need not test the error first.
        for (const char* subject : {"", "abc", "aaaa"}) EXPECT_FALSE(pattern.Search(subject, std::strlen(subject)));
    }
    // The cap is inclusive: kMaxPatternLength characters compile, while the row above with one
    // more is refused.
    Pcre2Regex::Pattern fine(std::string(Pcre2Regex::kMaxPatternLength, 'a').c_str(), false);
    EXPECT_FALSE(fine.GetError().HasError());
}

TEST(Pcre2RegexTest, CaselessAndUnanchored) {
    struct Row {
        const char* expression;
        bool caseless;
        const char* subject;
        bool matched;
    };
    const Row rows[] = {
        {"abc", true, "xABCx", true},  {"abc", false, "xABCx", false}, {"abc", true, "xabcx", true},
        {"abc", false, "xabcx", true}, {"^abc", false, "xabc", false},  {"a\\x00b", false, "a\0b", true},
    };
    for (const Row& row : rows) {
        Pcre2Regex::Pattern pattern(row.expression, row.caseless);
        ASSERT_FALSE(pattern.GetError().HasError()) << pattern.GetError().message;
        // Both sides of this comparison end at the zero byte, so it really asks whether the
        // subject reads as "a", which holds for the last row alone. That row needs the explicit
        // length 3, since strlen would give 1 and hide the zero byte and the "b" from the search.
        const size_t length = row.subject == std::string("a\0b") ? 3 : std::strlen(row.subject);
        EXPECT_EQ(pattern.Search(row.subject, length), row.matched) << row.expression << " " << row.subject;
    }
}

// The ECMAScript reading against PCRE2's own: escapes, back references to
// unset groups, the end anchor and line ends.
TEST(Pcre2RegexTest, EcmaScriptGrammar) {
    using Grammar = Pcre2Regex::Grammar;
    struct Row {
        const char* expression;
        std::string subject;
        // Matched under each grammar; nullopt: refused.
        bool ecmaScript;
        std::optional<bool> pcre2;
    };
    // In "b" the group (a)? takes no part: ECMAScript lets \1 match the empty text then, PCRE2
    // makes it fail. For "a.pdf\n" PCRE2's $ also matches before a final line feed, ECMAScript's
    // only at the very end. The dot passes over a carriage return in PCRE2 but not in ECMAScript,
    // and over a line feed in neither.
    const Row rows[] = {
        {"^\\u0041\\x42$", "AB", true, std::nullopt},
        {"^(a)?\\1b$", "b", true, false},
        {"pdf$", "a.pdf\n", false, true},
        {"a.b", "a\rb", false, true},
        {"a.b", "a\nb", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        Pcre2Regex::Pattern ecma(row.expression, false, Grammar::kEcmaScript);
        ASSERT_FALSE(ecma.GetError().HasError()) << ecma.GetError().message;
        EXPECT_EQ(ecma.Search(row.subject.data(), row.subject.size()), row.ecmaScript);
        Pcre2Regex::Pattern plain(row.expression, false);
        EXPECT_EQ(!plain.GetError().HasError(), row.pcre2.has_value());
        if (row.pcre2) {
            EXPECT_EQ(plain.Search(row.subject.data(), row.subject.size()), *row.pcre2);
        }
    }
}

TEST(Pcre2RegexTest, CatastrophicBacktrackingStopsAtTheLimit) {
    Pcre2Regex::Pattern pattern("(a+)+$", false);
    ASSERT_FALSE(pattern.GetError().HasError());
    // The run of 40 letters can be split among the rounds of (a+)+ in 2^39 ways, and the closing
    // "b" makes $ fail for each, so without a limit the search would practically not end.
    const std::string subject = std::string(40, 'a') + "b";
    EXPECT_FALSE(pattern.Search(subject.data(), subject.size()));
    EXPECT_TRUE(pattern.LimitReached());
    // The limit spoils nothing else: the next search still answers.
    EXPECT_TRUE(pattern.Search("aaa", 3));

    // Same subject, but without the nested repeat there are at most 40 run lengths per start, some
    // 820 in all, so this false is a real "no match" and must not be reported as a limit.
    Pcre2Regex::Pattern tame("a+$", false);
    EXPECT_FALSE(tame.Search(subject.data(), subject.size()));
    EXPECT_FALSE(tame.LimitReached());
}

TEST(Pcre2RegexTest, ThreadsSearchOnePatternEachWithItsOwnRecord) {
    Pcre2Regex::Pattern pattern("^dir/[^/]+\\.tmp$", false);
    ASSERT_FALSE(pattern.GetError().HasError());
    constexpr int kThreads = 8;
    // Slot t is written by thread t alone and read after the joins, so the vector needs no lock.
    std::vector<Pcre2Regex::ThreadMatchData*> records(kThreads);
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread waits until all eight have arrived. Without this the first ones could be
            // done before the last one starts, and the searches would hardly overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                const std::string hit = "dir/f" + std::to_string(i) + ".tmp";
                // The extra '/' falls in the part that [^/]+ has to cover, so this path must not
                // match.
                const std::string miss = "dir/sub/f" + std::to_string(t) + ".tmp";
                if (!pattern.Search(hit.data(), hit.size()) || pattern.Search(miss.data(), miss.size())) ++wrong;
            }
            records[t] = pattern.GetThreadMatchData();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int a = 0; a < kThreads; ++a) {
        // The records are read after their threads have ended, so they must outlive the threads
        // that used them.
        ASSERT_NE(records[a], nullptr);
        EXPECT_FALSE(records[a]->status.HasError());
        for (int b = a + 1; b < kThreads; ++b) EXPECT_NE(records[a], records[b]);
    }
}

}  // namespace
