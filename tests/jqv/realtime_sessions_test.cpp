// Realtime data sessions made directly as the console's actions make them:
// when a session sends and ends, renewal by the same source, requests never
// stored, the statistics window of a long interval, the scans of a folder
// that does not exist, a late asynchronous message; then on a real core:
// the connections written on its worker pool, the connectivity and the
// activity of chosen folders.

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "crypto/SyncSecret.h"
#include "jqv/RealtimeSessions.h"
#include "logging/LogTestLines.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/JsonSerializer.h"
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

// An asynchronous session whose replies the test hands over itself.
class HeldReplySession final : public BaseMCRealtimeDataSession {
public:
    HeldReplySession(const BencodedDict& request, int64_t now, std::vector<Reply>* held)
        : BaseMCRealtimeDataSession(request, now, true), held_(held) {}

protected:
    void FillMessageAsync(Reply reply) override { held_->push_back(std::move(reply)); }

private:
    std::vector<Reply>* held_;
};

TEST_F(RealtimeSessionsTest, AnAsynchronousMessageGoesOutWithItsSourceUnlessItsOwnerIsGone) {
    std::vector<BaseMCRealtimeDataSession::Reply> held;
    sessions_.Request<HeldReplySession>(Request("watcher", 1, 5), &held);
    sessions_.Tick();
    ASSERT_EQ(held.size(), 1u);
    BencodedDict message;
    message.InsertStringChecked("m", "connections");
    held[0](BencodedDict(message));
    // An empty message is not sent.
    held[0](BencodedDict());
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].type, "connections");
    EXPECT_EQ(sent_[0].source, "watcher");

    bool late = false;
    {
        RealtimeSessions gone([&late](BencodedDict&&) { late = true; }, [this] { return now_; });
        gone.Request<HeldReplySession>(Request("watcher", 1, 5), &held);
        gone.Tick();
    }
    ASSERT_EQ(held.size(), 2u);
    held[1](BencodedDict(message));
    EXPECT_FALSE(late);
}

// ---- On a real core

class RealtimeSessionsOnCore : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
    }
    void TearDown() override {
        Locked([&] {
            sessions_.reset();
            return true;
        });
        CoreFoldersFixture::TearDown();
    }
    BaseTransfer* AddFolder(const std::string& name) {
        folders_.emplace_back("realtime_" + name + "_");
        AddTransferParams params;
        params.path = folders_.back().path();
        params.secret = GenerateSyncSecret();
        params.name = name;
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.message;
        return folder;
    }
    std::string IdOf(BaseTransfer* transfer) {
        return Locked([&] { return transfer->GetKeyIdText(); });
    }
    static BencodedDict Request(const std::string& source, const std::vector<std::string>& ids) {
        BencodedDict request;
        request.InsertStringChecked("source", source);
        request.InsertInt64("interval", 1);
        request.InsertInt64("duration", 10);
        BencodedList& list = request.InsertList("folderIds");
        for (const std::string& id : ids) list.AppendString(id.data(), id.size());
        return request;
    }
    // Asks for the session and ticks it once; its message is the next one.
    template <class Session>
    void RequestAndTick(const BencodedDict& request) {
        Locked([&] {
            sessions_->Request<Session>(request);
            sessions_->Tick();
            return true;
        });
    }
    // The messages sent so far (the core thread sends asynchronous ones).
    std::vector<BencodedDict> Sent() {
        std::lock_guard<std::mutex> hold(lock_);
        return sent_;
    }
    // The JSON text under key of the last message, parsed.
    BencEntity LastJson(const char* key) {
        const std::vector<BencodedDict> sent = Sent();
        return sent.empty() ? BencEntity() : BencJson::FromJson(sent.back().GetStringCopy(key));
    }
    static std::set<std::string> Keys(const BencEntity* dict) {
        std::set<std::string> keys;
        if (dict == nullptr || dict->GetType() != BENC_DICT) return keys;
        for (const auto& [key, value] : static_cast<const BencodedDict*>(dict)->GetDictMap()) keys.insert(key);
        return keys;
    }

    std::list<testsupport::TempDir> folders_;
    std::mutex lock_;
    std::vector<BencodedDict> sent_;
    int64_t now_ = 1000;
    std::unique_ptr<RealtimeSessions> sessions_ = std::make_unique<RealtimeSessions>(
        [this](BencodedDict&& message) {
            std::lock_guard<std::mutex> hold(lock_);
            sent_.push_back(std::move(message));
        },
        [this] { return now_; });
};

TEST_F(RealtimeSessionsOnCore, ConnectionsAreSentOnceTheWorkerPoolWroteThem) {
    AddFolder("F1");
    RequestAndTick<MCRealtimeActiveConnectionsSession>(Request("live", {}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent().size() == 1; }));
    const BencodedDict message = Sent()[0];
    EXPECT_EQ(message.GetStringCopy("m"), "connections");
    EXPECT_EQ(message.GetStringCopy("source"), "live");
    // A folder without peers has no connection.
    EXPECT_EQ(message.GetStringCopy("connections"), "[]");
}

TEST_F(RealtimeSessionsOnCore, ConnectivityCoversTheRunningRequestedFoldersBesideTrackersAndRelays) {
    BaseTransfer* first = AddFolder("F1");
    BaseTransfer* second = AddFolder("F2");
    BaseTransfer* paused = AddFolder("F3");
    ASSERT_TRUE(first && second && paused);
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        return Locked([&] { return first->GetDiscovery() && second->GetDiscovery() && paused->GetDiscovery(); });
    }));
    Locked([&] {
        paused->Pause(2);
        return true;
    });

    RequestAndTick<MCRealtimeConnectivitySession>(Request("all", {}));
    BencEntity report = LastJson("connectivity");
    EXPECT_EQ(Sent().back().GetStringCopy("m"), "connectivity");
    EXPECT_EQ(Keys(&report), (std::set<std::string>{"proxies", "trackers", "transfers"}));
    EXPECT_EQ(Keys(static_cast<BencodedDict&>(report).Get("transfers")),
              (std::set<std::string>{IdOf(first), IdOf(second)}));

    // Empty ids are no request for everything.
    RequestAndTick<MCRealtimeConnectivitySession>(Request("one", {"", IdOf(second), IdOf(paused)}));
    report = LastJson("connectivity");
    EXPECT_EQ(Sent().back().GetStringCopy("source"), "one");
    EXPECT_EQ(Keys(static_cast<BencodedDict&>(report).Get("transfers")), (std::set<std::string>{IdOf(second)}));
}

TEST_F(RealtimeSessionsOnCore, ActivityRowsComeFromTheFoldersThatExist) {
    BaseTransfer* folder = AddFolder("F1");
    ASSERT_NE(folder, nullptr);
    TakeNewLogTexts();
    RequestAndTick<MCRealtimeTransfersActivitySession>(Request("jobs", {IdOf(folder), "0badc0de"}));
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].GetStringCopy("m"), "activity");
    const BencEntity rows = LastJson("activity");
    ASSERT_EQ(rows.GetType(), BENC_LIST);
    // The collection names every activity it knows, with "-" where none runs.
    EXPECT_GT(static_cast<const BencodedList&>(rows).GetCount(), 0u);
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "MCRealtimeTransfersActivitySession error: not found transfer with id: 0badc0de"));

    RequestAndTick<MCRealtimeTransfersActivitySession>(Request("gone", {"0badc0de"}));
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[1].GetStringCopy("activity"), "[]");

    // Without ids the session is never kept.
    Locked([&] {
        sessions_->Request<MCRealtimeTransfersActivitySession>(Request("none", {""}));
        return true;
    });
    EXPECT_EQ(Locked([&] { return sessions_->Sessions().count("none"); }), 0u);
}

}  // namespace realtime_sessions_test
