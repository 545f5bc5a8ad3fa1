// Realtime data sessions made directly as the console's actions make them:
// when a session sends and ends, renewal by the same source, requests never
// stored, the statistics window of a long interval, and the scans of a
// folder that does not exist.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jqv/RealtimeSessions.h"
#include "util/bencode/bencoding.h"

namespace realtime_sessions_test {

struct Sent {
    int64_t at = 0;
    std::string type;
    std::string source;
    std::string body;
};

class RealtimeSessionsTest : public ::testing::Test {
protected:
    static BencodedDict Request(const std::string& source, int64_t interval, int64_t duration) {
        BencodedDict request;
        request.InsertString("source", source.data(), static_cast<int64_t>(source.size()));
        request.InsertInt64("interval", interval);
        request.InsertInt64("duration", duration);
        return request;
    }
    void RequestStats(const BencodedDict& request) {
        sessions_.Request<MCRealtimeStatsSession>(request, [this](BencodedDict& stats, int64_t window) {
            windows_.push_back(window);
            stats.InsertInt64("cpu", 7);
        });
    }
    // Ticks once a second until the clock reads last.
    void TickUntil(int64_t last) {
        while (now_ < last) {
            ++now_;
            sessions_.Tick();
        }
    }
    std::vector<int64_t> SentTimes() const {
        std::vector<int64_t> times;
        for (const Sent& s : sent_) times.push_back(s.at - kStart);
        return times;
    }

    static constexpr int64_t kStart = 1000;
    int64_t now_ = kStart;
    std::vector<Sent> sent_;
    std::vector<int64_t> windows_;
    RealtimeSessions sessions_{[this](BencodedDict&& m) {
                                   sent_.push_back({now_, m.GetStringCopy("m"), m.GetStringCopy("source"),
                                                    m.GetStringCopy("stats") + m.GetStringCopy("scans")});
                               },
                               [this] { return now_; }};
};

TEST_F(RealtimeSessionsTest, SendsAtTheFirstTickThenEveryIntervalUntilTheFirstDueTickAfterItsDuration) {
    RequestStats(Request("watcher", 2, 5));
    ASSERT_EQ(sessions_.Sessions().size(), 1u);
    // The first tick comes at the session's own second.
    --now_;
    TickUntil(kStart + 9);
    EXPECT_EQ(SentTimes(), (std::vector<int64_t>{0, 2, 4, 6}));
    EXPECT_TRUE(sessions_.Sessions().empty());
    ASSERT_FALSE(sent_.empty());
    EXPECT_EQ(sent_[0].type, "rtstats");
    EXPECT_EQ(sent_[0].source, "watcher");
    EXPECT_EQ(sent_[0].body, R"({"cpu":7})");
}

TEST_F(RealtimeSessionsTest, TheSameSourceExtendsItsSessionAndAnotherSourceIsASecondOne) {
    RequestStats(Request("watcher", 1, 3));
    --now_;
    TickUntil(kStart + 2);
    RequestStats(Request("watcher", 1, 5));
    ASSERT_EQ(sessions_.Sessions().size(), 1u);
    TickUntil(kStart + 10);
    // Renewed at second 2 for five more seconds: the last message at 7.
    EXPECT_EQ(SentTimes(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    RequestStats(Request("a", 1, 5));
    RequestStats(Request("b", 1, 5));
    EXPECT_EQ(sessions_.Sessions().size(), 2u);
}

TEST_F(RealtimeSessionsTest, RequestsThatAreNeverStored) {
    struct Case {
        const char* name;
        std::string source;
        int64_t interval;
        int64_t duration;
    };
    const Case cases[] = {
        {"empty source", "", 2, 10},
        {"interval -1", "watcher", -1, 10},
        {"expiry at 0", "watcher", 2, -kStart},
    };
    for (const Case& c : cases) {
        RequestStats(Request(c.source, c.interval, c.duration));
        EXPECT_TRUE(sessions_.Sessions().empty()) << c.name;
    }
    // A renewal with interval -1 ends a stored session at once.
    RequestStats(Request("watcher", 2, 10));
    ASSERT_EQ(sessions_.Sessions().size(), 1u);
    RequestStats(Request("watcher", -1, 10));
    EXPECT_TRUE(sessions_.Sessions().empty());
}

TEST_F(RealtimeSessionsTest, TheStatisticsWindowIsTheIntervalWithinOneMinute) {
    struct Case {
        int64_t interval;
        std::vector<int64_t> windows;
    };
    const Case cases[] = {{120, {60}}, {60, {60}}, {1, {1}}, {0, {}}};
    for (const Case& c : cases) {
        windows_.clear();
        sent_.clear();
        RequestStats(Request("s" + std::to_string(c.interval), c.interval, 1));
        sessions_.Tick();
        EXPECT_EQ(windows_, c.windows) << c.interval;
        // Interval 0 has nothing to average: no message.
        EXPECT_EQ(sent_.size(), c.windows.size()) << c.interval;
    }
}

TEST_F(RealtimeSessionsTest, ScansOfAFolderThatDoesNotExistAreAnEmptyListUntilTheSessionEnds) {
    BencodedDict request = Request("scan-view", 0, 1);
    request.InsertStringChecked("folderId", "0123456789ABCDEF");
    sessions_.Request<MCRealtimeFolderScanStatsSession>(request);
    sessions_.SendFolderScanStatsNow();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].type, "scans");
    EXPECT_EQ(sent_[0].body, "[]");
    // Sending at once leaves the session's own timing alone: its one due
    // tick still sends, and ends it.
    TickUntil(kStart + 3);
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_TRUE(sessions_.Sessions().empty());
}

}  // namespace realtime_sessions_test
