#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/Utp3Log.h"

namespace {

struct Utp3CapturedSink {
    std::vector<std::string> lines;
    Utp3CapturedSink() {
        Utp3::SetLogSink([this](std::string s) { lines.push_back(std::move(s)); });
    }
    ~Utp3CapturedSink() { Utp3::ResetLogSink(); }
    int Count(const std::string& text) const {
        int n = 0;
        for (const auto& l : lines) n += l == text ? 1 : 0;
        return n;
    }
};

// The trace is process-wide and its index never goes back; each test runs in
// a process of its own, so this one starts from index 0.
TEST(Utp3Trace, FullTableDumpsOnceAndStopsTracing) {
    Utp3CapturedSink sink;
    Utp3::TraceToggle();
    ASSERT_TRUE(Utp3::TraceEnabled());
    for (uint64_t i = 0; i < Utp3::kTraceRecords; ++i) Utp3::TraceRecord("tag", "text", i, 1, 2, 3);
    EXPECT_EQ(sink.Count("UTP3 inmem dump complete"), 0);
    Utp3::TraceRecord("tag", "over", 7, 0, 0, 0);
    EXPECT_EQ(sink.Count("UTP3 inmem dump complete"), 1);
    EXPECT_FALSE(Utp3::TraceEnabled());
    // enabled line + 65,536 records + the end line
    EXPECT_EQ(sink.lines.size(), 1u + Utp3::kTraceRecords + 1u);
    // Records keep wrapping without a second dump of their own.
    for (uint64_t i = 0; i < Utp3::kTraceRecords; ++i) Utp3::TraceRecord("tag", "again", i, 0, 0, 0);
    EXPECT_EQ(sink.Count("UTP3 inmem dump complete"), 1);
    // Switching on and off dumps what was stored since, once.
    Utp3::TraceToggle();
    Utp3::TraceToggle();
    EXPECT_EQ(sink.Count("UTP3 inmem dump complete"), 2);
    EXPECT_EQ(sink.Count("UTP3 inmem logging off"), 1);
    Utp3::TraceDump();
    EXPECT_EQ(sink.Count("UTP3 inmem dump complete"), 2);
}

TEST(Utp3Trace, DumpLineFormatAndIndexOrderSkippingEmpty) {
    Utp3CapturedSink sink;
    Utp3::TraceToggle();
    Utp3::TraceRecord("first", "a", 1, 2, 3, 4);
    Utp3::TraceRecord("second", "b", 18446744073709551615ull, 0, 0, 5);
    Utp3::TraceToggle();
    ASSERT_EQ(sink.lines.size(), 5u);
    EXPECT_EQ(sink.lines[0], "UTP3 inmem logging enabled");
    EXPECT_EQ(sink.lines[1], "UTP3 inmem logging off");
    EXPECT_EQ(sink.lines[2], "0ms: \tfirst\ta\t1\t2\t3\t4");
    EXPECT_EQ(sink.lines[3], "0ms: \tsecond\tb\t18446744073709551615\t0\t0\t5");
    EXPECT_EQ(sink.lines[4], "UTP3 inmem dump complete");
}

TEST(Utp3LogSink, StandardOutputUntilReplacedAndAfterReset) {
    testing::internal::CaptureStdout();
    Utp3::Log("to stdout");
    {
        Utp3CapturedSink sink;
        Utp3::Log("to sink");
        EXPECT_EQ(sink.Count("to sink"), 1);
    }
    Utp3::Log("|again");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout|again");
}

}  // namespace

namespace {

// Two contexts (one per address family) install their sinks while the other
// one's threads log: no line is lost and no call races the replacement.
TEST(Utp3LogSink, ReplacedWhileAnotherThreadLogs) {
    std::atomic<int> first{0}, second{0};
    constexpr int kLines = 20000;
    Utp3::SetLogSink([&first](std::string) { first.fetch_add(1); });
    std::thread logger([] {
        for (int i = 0; i < kLines; ++i) Utp3::Log("line");
    });
    for (int i = 0; i < 2000; ++i) {
        Utp3::SetLogSink([&second](std::string) { second.fetch_add(1); });
        Utp3::SetLogSink([&first](std::string) { first.fetch_add(1); });
    }
    logger.join();
    Utp3::ResetLogSink();
    EXPECT_EQ(first.load() + second.load(), kLines);
}

}  // namespace
