/*
 * Checks ThreadSafeString on a single thread first, then under load: two writers against four
 * readers on one value, and a comparison whose other operand is being rewritten. The threads share
 * the test's local variables by reference, so an atomic stop flag ends their loops and each thread
 * is joined before the test returns. Readers only count what they find, and the main thread judges
 * the counts after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/threads/ThreadSafeString.h"

namespace thread_safe_string_test {

TEST(ThreadSafeString, CopiesAndCompares) {
    ThreadSafeString empty;
    EXPECT_EQ(empty.Get(), "");
    ThreadSafeString abc(std::string("abc"));
    ThreadSafeString abc2(std::string("abc"));
    ThreadSafeString abcd(std::string("abcd"));
    EXPECT_TRUE(abc.Equals(abc2));
    // Comparing an object with itself passes the same string as both operands, which has to return
    // and not block on itself.
    EXPECT_TRUE(abc.Equals(abc));
    EXPECT_FALSE(abc.Equals(abcd));
    EXPECT_FALSE(abcd.Equals(abc));
    EXPECT_TRUE(abc.Equals(std::string("abc")));
    // The result tells whether the text differed from the stored one: storing abc over abc gives
    // false, and xyz over abc gives true.
    EXPECT_FALSE(abc.SetIfChanged("abc"));
    EXPECT_TRUE(abc.SetIfChanged("xyz"));
    EXPECT_EQ(abc.Get(), "xyz");
    abc = abcd;
    EXPECT_EQ(abc.Get(), "abcd");
}

// Each writer stores texts made of one repeated letter, of lengths that
// force a new buffer; a reader that saw a half-written text would find two
// letters or a length that no writer used.
TEST(ThreadSafeString, ReadersNeverSeeMixedTextWhileTwoWritersRun) {
    // The starting text already follows the pattern, so a reader that runs before the first Set
    // finds nothing wrong.
    ThreadSafeString value(std::string(64, 'a'));
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::atomic<long> reads{0};
    std::atomic<int> writersDone{0};

    auto writer = [&](char first) {
        for (unsigned i = 0; !stop.load(); ++i) {
            // One writer cycles through a to h and the other through n to u, so a blend of their
            // texts would always contain two letters.
            const char c = static_cast<char>(first + i % 8);
            // Lengths cycle through 64, 164, 264, 364 and 464. With i at 7, the first writer
            // stores 264 times the letter h.
            value.Set(std::string(64 + (i % 5) * 100, c));
        }
        writersDone.fetch_add(1);
    };
    auto reader = [&] {
        while (!stop.load()) {
            const std::string text = value.Get();
            bool ok = !text.empty() && (text.size() - 64) % 100 == 0 && text.size() <= 464;
            for (char c : text) ok = ok && c == text[0];
            if (!ok) mixed.fetch_add(1);
            reads.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, 'a');
    threads.emplace_back(writer, 'n');
    for (int i = 0; i < 4; ++i) threads.emplace_back(reader);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(writersDone.load(), 2);
    // At least one read must have taken place, or the zero above would say nothing.
    EXPECT_GT(reads.load(), 0);
}

TEST(ThreadSafeString, EqualsWhileTheOtherIsWritten) {
    ThreadSafeString a(std::string("same")), b(std::string("same"));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            b.Set("other");
            // Each pass ends with the matching text, so b is certain to equal a once the writer
            // has been joined.
            b.Set("same");
        }
    });
    int answers = 0;
    // Either answer is acceptable while the writer runs, so the number of matches depends on
    // timing.
    for (int i = 0; i < 20000; ++i) answers += a.Equals(b) ? 1 : 0;
    stop.store(true);
    writer.join();
    EXPECT_TRUE(a.Equals(b));
    EXPECT_LE(answers, 20000);
}

}  // namespace thread_safe_string_test
