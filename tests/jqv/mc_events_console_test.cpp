// Console event batches through the core's own management client on a real
// console connection: what a batch holds, when the next one follows, and
// what the console's confirmation, its priority and its delay do. The
// core's clock is the test's: a minute passes in sixty quick steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/RunContext.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/EventsSocket.h"
#include "jqv/MCEventHandler.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpOutgoingMessage.h"
#include "jqv/ManagementClient.h"
#include "support/TestConsole.h"
#include "support/TestEventsServer.h"
#include "logging/LogTestLines.h"

namespace mc_events_console_test {

using testsupport::JsonValue;
using testsupport::TestConsole;

// With ticking this counts steps of the core's clock, otherwise it is real time.
constexpr auto kLimit = std::chrono::seconds(30);

// One parsed events frame. Its frame index is where a test resumes looking: frame + 1 finds the
// next batch, frame itself would find the same one again.
struct Batch {
    size_t frame = 0;
    std::string confirmId;
    // Stays -1 when the frame carries no integer priority, which no test expects, so a missing key
    // fails a comparison with 0, 1 or 2.
    int64_t priority = -1;
    // Runs parallel to types: entry i of both comes from the same event, in the order of the
    // frame.
    std::vector<uint64_t> ids;
    std::vector<int64_t> types;
    int64_t second = 0;  // the core's steady second when it was seen
    JsonValue json;
};

// The console is a real server on a local port and the core is a full one, so frames arrive at any
// moment while the clock stands still between steps. Tests therefore either wait in real time for
// something already due, or step the clock for something the core does by its own seconds.
class McEventsOverConsole : public CoreFoldersFixture {
    // A free function used by two tests needs the protected helpers below, and friendship gives it
    // these.
    friend void EmptyBatchEveryMinute(McEventsOverConsole& test, int64_t priority);

protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NE(console_.Port(), 0);
        savedPacketSize_ = g_coreSettings.max_packet_size;
        // At this value a full pack is 30 events in the tests below: 70 errors leave as 30, 30 and
        // 10. Changing it shifts every expected id range.
        g_coreSettings.max_packet_size = 32;
        // Only the test's events reach the queue.
        savedReporter_ = g_coreSettings.enable_history_reporter;
        g_coreSettings.enable_history_reporter = 0;
        // The client's and the queue's seconds are the core's test clock.
        ManagementClient::Install([] { return TestSteadySeconds(); });
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        config->management->host = console_.Address();
        // Comes last, since the core starts with the host, the packet size and the clock set
        // above.
        StartCore(config);
    }
    void TearDown() override {
        // The fixture's own teardown runs before the client is uninstalled and the settings change
        // back. They are globals of the process, so a packet size left at 32 would reach the tests
        // that run next.
        CoreFoldersFixture::TearDown();
        ManagementClient::Uninstall();
        g_coreSettings.max_packet_size = savedPacketSize_;
        g_coreSettings.enable_history_reporter = savedReporter_;
    }

    // The cast is unchecked and holds only for a core whose console client is a ManagedClient.
    // Callers use the reference inside Locked and don't keep it beyond.
    ManagedClient& Client() { return *static_cast<ManagedClient*>(core_->GetConsoleClient()); }
    MCEventHandler& Handler() { return *Client().GetEventHandler(); }

    // Approved, a policy applied, the queue's metadata read.
    void Connect(const std::string& policyExtra = {}) {
        // Registered before the first step, so that the first id frame already finds an answer.
        console_.OnMessage("id", {TestConsole::AuthStatus("approved")});
        ASSERT_TRUE(StepUntilConnected());
        // policyExtra is raw JSON members without a leading comma. The comma is added only when
        // there is something to join, as a trailing one would spoil the object.
        console_.Send(TestConsole::Policy(4, "\"ts\":1800000000" + (policyExtra.empty() ? "" : "," + policyExtra)));
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            // Id 4 is the one sent just above, so seeing it in the context shows that this policy
            // has arrived. Both conditions are read under one lock.
            return Locked([&] { return Client().GetContext().policyId == 4 && Handler().IsInitialized(); });
        }));
    }

    // Queues count events of one type under a single Locked call. Ids count up from 0 over all
    // calls of a test: 70 errors and then 10 infos become 0 to 69 and 70 to 79, and the expected
    // ranges are built on that.
    void Report(int32_t type, int count) {
        Locked([&] {
            for (int i = 0; i < count; ++i)
                Handler().OnHistoryEvent(
                    std::make_shared<HistoryEvent>(7, Timestamp::FromSeconds(CoreWallNow.load()), type, 0, "e", "App",
                                                   ByteVector(), std::string()),
                    0);
            return true;
        });
    }

    std::optional<Batch> ParseBatch(const TestConsole::Frame& frame, size_t index) {
        std::optional<JsonValue> json = testsupport::ParseJson(frame.payload);
        // Anything that isn't JSON or isn't an events message gives nullopt, and the caller's
        // has_value check then fails.
        if (!json || json->String("m") != "events") return std::nullopt;
        Batch batch;
        batch.frame = index;
        batch.confirmId = json->String("confirmId");
        batch.priority = json->Integer("priority").value_or(-1);
        if (const JsonValue* events = json->Find("events"))
            for (const JsonValue& event : events->items) {
                // A missing id becomes -1 and, cast to unsigned, the largest 64-bit value, so it
                // can't pass for an id of an expected range.
                batch.ids.push_back(static_cast<uint64_t>(event.Integer("id").value_or(-1)));
                batch.types.push_back(event.Integer("t").value_or(-1));
            }
        // Taken when the frame is parsed, not when it was sent, so it may lie later than the
        // sending but not earlier.
        batch.second = TestSteadySeconds();
        // Moved last, because events points into this object and the loop above still reads
        // through it.
        batch.json = std::move(*json);
        return batch;
    }
    // The next batch after frame index from; ticking moves the clock.
    std::optional<Batch> NextBatch(size_t from, bool ticking, std::chrono::seconds limit = kLimit) {
        std::optional<Batch> found;
        // Searches a fresh snapshot from index from, which is inclusive. An events frame that
        // doesn't parse still ends the search, with found left empty, so a malformed batch is
        // reported as missing instead of being skipped for a later one.
        const auto look = [&] {
            const std::vector<TestConsole::Frame> frames = console_.Frames();
            for (size_t i = from; i < frames.size(); ++i)
                if (frames[i].incoming && frames[i].Type() == "events") {
                    found = ParseBatch(frames[i], i);
                    return true;
                }
            return false;
        };
        // The clock stands still here, so a batch found this way was not waiting for a timer. The
        // tests use it to show that a confirmation alone brings the next batch.
        if (!ticking) {
            testsupport::WaitUntil(look, limit);
            return found;
        }
        // Looks before each step, so a batch that is already there costs no tick. The limit is a
        // number of steps: 120 seconds allow 120 of them, which sleep about two real seconds in
        // all.
        for (int64_t second = 0; second < limit.count() && !look(); ++second) Step();
        return found;
    }
    // A failed attempt is retried on the client's clock: it moves on.
    bool StepUntilConnected() {
        const auto connected = [&] { return Locked([&] { return Client().GetState(); }) == ManagedClient::CONNECTED; };
        // Each round moves the clock by one second for the retry and then gives the sockets up to
        // one real second. Stepping alone would run through the 300 seconds before a handshake
        // could finish.
        for (int second = 0; second < 300 && !connected(); ++second) {
            Step();
            testsupport::WaitUntil(connected, std::chrono::seconds(1));
        }
        return connected();
    }
    // One second on the core's clock, once the core has taken it and a
    // batch it sent has had time to arrive.
    void Step() {
        // The target is read after the increment and the core's own copy of the time must reach it
        // before the step ends. Without that wait several ticks could merge into one for the core,
        // and timers would be seen late.
        g_testSteadySeconds.fetch_add(1);
        const int64_t target = TestSteadySeconds();
        testsupport::WaitUntil([&] {
            // Repeated on each poll, so that an idle core is made to look at the clock instead of
            // sleeping on.
            mt.Wake();
            return CoreNow.load() >= target;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // data is raw JSON and goes in as it is. With id 5 and {"priority":0} the frame is
    // {"m":"confirm","id":"5","data":{"priority":0}}; with an empty string the data key is left
    // out altogether, which is a case of its own for the core.
    void Confirm(const Batch& batch, const std::string& data) {
        std::string frame = "{\"m\":\"confirm\",\"id\":\"" + batch.confirmId + "\"";
        if (!data.empty()) frame += ",\"data\":" + data;
        console_.Send(frame + "}");
    }
    // The first batch of a fresh agent asks for its priority; answered
    // with 0, the queue starts to drain.
    Batch FirstBatchAnswered(const std::string& data = "{\"priority\":0}") {
        // Needs the clock to move, and looks from frame 0, so it belongs at the start of a test.
        // Events reported before this call are in the queue by the time the answer lets it drain.
        std::optional<Batch> first = NextBatch(0, true);
        EXPECT_TRUE(first.has_value());
        // ASSERT macros need a function returning void, so a missing batch is handled by hand. The
        // empty Batch has frame 0, and a caller's search then goes on from frame 1.
        if (!first) return {};
        EXPECT_EQ(first->priority, 2);
        // Empty even though most callers have queued events by now: at priority 2 they are held
        // back.
        EXPECT_TRUE(first->ids.empty());
        Confirm(*first, data);
        return *first;
    }
    // Half open: Range(30, 31) is just 30, and equal bounds give an empty list.
    static std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
        std::vector<uint64_t> ids;
        for (uint64_t id = from; id < to; ++id) ids.push_back(id);
        return ids;
    }

    // Whether a log line since the last look holds the text; the lines seen
    // stay for later looks.
    bool McEventsFixtureLogged(const std::string& text) {
        for (std::string& line : TakeNewLogTexts()) logSeen_.push_back(std::move(line));
        for (const std::string& line : logSeen_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    TestConsole console_;
    int32_t savedPacketSize_ = 0;
    uint8_t savedReporter_ = 0;
    // Log lines are handed out once, so they are kept here for a second question about the same
    // stretch of log.
    std::vector<std::string> logSeen_;
};

TEST_F(McEventsOverConsole, ErrorsAndWarningsFirstAndTheNextBatchFollowsAConfirmationAtOnce) {
    Connect();
    Report(kHistoryError, 70);
    Report(kHistoryInfo, 10);
    const Batch first = FirstBatchAnswered();
    // Without a tick: each confirmation sends the next batch.
    std::optional<Batch> second = NextBatch(first.frame + 1, false);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->priority, 0);
    EXPECT_EQ(second->ids, Range(0, 30));
    for (int64_t type : second->types) EXPECT_EQ(type, kHistoryError);
    // No identity on the console route.
    EXPECT_EQ(second->json.Find("peer"), nullptr);
    EXPECT_EQ(second->json.Find("agent_name"), nullptr);
    // A delay of 0 acts like no delay: the third batch comes without a tick, just as the fourth
    // does after an answer that leaves the key out.
    Confirm(*second, "{\"priority\":0,\"delay\":0}");
    std::optional<Batch> third = NextBatch(second->frame + 1, false);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->ids, Range(30, 60));
    Confirm(*third, "{\"priority\":0}");
    // Ten errors left: the batch tops up with the other row, which comes first.
    std::optional<Batch> fourth = NextBatch(third->frame + 1, false);
    ASSERT_TRUE(fourth.has_value());
    // Ids 60 to 69 don't fill a pack of 30, so infos 70 to 79 join them and stand in front: 20
    // ids, the higher ones first.
    std::vector<uint64_t> expected = Range(70, 80);
    for (uint64_t id : Range(60, 70)) expected.push_back(id);
    EXPECT_EQ(fourth->ids, expected);
    Confirm(*fourth, "{\"priority\":0}");
    // The confirmation is still on its way when Confirm returns, so the count is polled. Events
    // leave the queue when they are confirmed, not when they are sent.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Locked([&] { return Handler().GetQueuedEventsCount(false); }) == 0; }));
}

TEST_F(McEventsOverConsole, AFewErrorsComeAfterAFullPackOfTheOtherRow) {
    Connect();
    // Warnings get ids 0 to 4, the infos 5 to 104.
    Report(kHistoryWarning, 5);
    Report(kHistoryInfo, 100);
    const Batch first = FirstBatchAnswered();
    std::optional<Batch> batch = NextBatch(first.frame + 1, false);
    ASSERT_TRUE(batch.has_value());
    // 30 infos and then 5 warnings make 35 ids, so 30 bounds what one row gives and not the batch
    // as a whole.
    std::vector<uint64_t> expected = Range(5, 35);
    for (uint64_t id : Range(0, 5)) expected.push_back(id);
    EXPECT_EQ(batch->ids, expected);
}

// At priority 1 only row 0 is queued, at 2 nothing is sent at all: either
// way an empty batch asks again every minute and the events stay.
void EmptyBatchEveryMinute(McEventsOverConsole& test, int64_t priority);

TEST_F(McEventsOverConsole, PriorityOneSendsAnEmptyBatchEveryMinute) { EmptyBatchEveryMinute(*this, 1); }
TEST_F(McEventsOverConsole, PriorityTwoSendsAnEmptyBatchEveryMinute) { EmptyBatchEveryMinute(*this, 2); }

TEST_F(McEventsOverConsole, ADelayHoldsEveryBatchBack) {
    Connect();
    Report(kHistoryError, 40);
    const Batch first = FirstBatchAnswered("{\"priority\":0,\"delay\":300}");
    // No step lies between the answer and this reading, so it is the very second the delay was
    // sent in.
    const int64_t confirmed = TestSteadySeconds();
    // A limit of 400 steps leaves 100 beyond the delay, enough for a late batch to be found and
    // judged by its second.
    std::optional<Batch> next = NextBatch(first.frame + 1, true, std::chrono::seconds(400));
    ASSERT_TRUE(next.has_value());
    // The 40 errors would fill a pack at once at priority 0, so only the delay can account for the
    // gap.
    EXPECT_GE(next->second - confirmed, 300);
    EXPECT_EQ(next->ids, Range(0, 30));
}

TEST_F(McEventsOverConsole, AnUnconfirmedBatchGoesAgainWithTheSameIds) {
    Connect();
    Report(kHistoryError, 3);
    const Batch first = FirstBatchAnswered();
    std::optional<Batch> batch = NextBatch(first.frame + 1, false);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->ids, Range(0, 3));
    // No answer: after the confirmation's 30 seconds the same ids go again.
    std::optional<Batch> again = NextBatch(batch->frame + 1, true, std::chrono::seconds(120));
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(again->second - batch->second, 30);
    EXPECT_EQ(again->ids, batch->ids);
    // Each sending has its own confirmId, so an answer to the first can be told from an answer to
    // the second, although both carry the same events.
    EXPECT_NE(again->confirmId, batch->confirmId);
}

TEST_F(McEventsOverConsole, AConfirmationWithoutDataConfirmsTheWholeBatchAtPriorityZero) {
    Connect();
    // One more than a pack: 0 to 29 go first and 30 is left to show what the bare confirmation did
    // to the priority.
    Report(kHistoryError, 31);
    const Batch first = FirstBatchAnswered("{\"priority\":1}");
    std::optional<Batch> batch = NextBatch(first.frame + 1, true, std::chrono::seconds(120));
    ASSERT_TRUE(batch.has_value());
    // Errors do go out at priority 1, unlike the infos in EmptyBatchEveryMinute.
    EXPECT_EQ(batch->priority, 1);
    EXPECT_EQ(batch->ids, Range(0, 30));
    Confirm(*batch, "");
    std::optional<Batch> next = NextBatch(batch->frame + 1, false);
    ASSERT_TRUE(next.has_value());
    // The answer named no priority, yet the value falls from 1 to 0. The range below shows that
    // all 30 ids counted as confirmed, because only id 30 is left.
    EXPECT_EQ(next->priority, 0);
    EXPECT_EQ(next->ids, Range(30, 31));
}

TEST_F(McEventsOverConsole, ARejectedBatchStaysQueued) {
    Connect();
    Report(kHistoryError, 2);
    const Batch first = FirstBatchAnswered();
    std::optional<Batch> batch = NextBatch(first.frame + 1, false);
    ASSERT_TRUE(batch.has_value());
    Confirm(*batch, "{\"priority\":0,\"rejected\":true}");
    // Comes without a tick: a rejection brings the same ids back at once and doesn't wait for the
    // 30 seconds of an unanswered batch.
    std::optional<Batch> again = NextBatch(batch->frame + 1, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ids, batch->ids);
}

void EmptyBatchEveryMinute(McEventsOverConsole& test, int64_t priority) {
    test.Connect();
    test.Report(kHistoryInfo, 3);
    const std::string answer = "{\"priority\":" + std::to_string(priority) + "}";
    const Batch first = test.FirstBatchAnswered(answer);
    // Start of the first interval. The second one is measured from the moment the next batch was
    // seen, because its confirmation follows without a step.
    const int64_t confirmed = TestSteadySeconds();
    std::optional<Batch> next = test.NextBatch(first.frame + 1, true, std::chrono::seconds(120));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->priority, priority);
    EXPECT_TRUE(next->ids.empty());
    // Seen a few steps after it went out at the most.
    EXPECT_GE(next->second - confirmed, 59);
    // The lower bound leaves one second of slack below the minute, the upper one 20 steps for a
    // batch that is noticed late.
    EXPECT_LE(next->second - confirmed, 80);
    // The same priority again, so the queue stays in the state under test for the second minute.
    test.Confirm(*next, answer);
    std::optional<Batch> again = test.NextBatch(next->frame + 1, true, std::chrono::seconds(120));
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(again->second - next->second, 59);
    EXPECT_TRUE(again->ids.empty());
    // Confirming a batch without ids removes nothing, so all three infos are still there after two
    // rounds.
    EXPECT_EQ(test.Locked([&] { return test.Handler().GetQueuedEventsCount(false); }), 3u);
}

// ---- Events connections through the console

class McEventsConnection : public McEventsOverConsole {
protected:
    // The target travels as the token of the forward frame. The completion callback does nothing,
    // as these tests look only at what the console receives; whoever opens a connection ends it
    // with Close.
    std::shared_ptr<HttpClientConnection> Open(const std::string& url, const std::string& target) {
        return Locked([&] {
            return Client().OpenEventsConnection(HttpRequest(HTTP_POST, url), [](HttpClientConnection&) {}, target);
        });
    }
    // Takes the pointer by value and moves it into the task, so ForceClose runs as a task of mt
    // and not on the test's thread, and the caller gives up its reference by moving it in.
    void Close(std::shared_ptr<HttpClientConnection> connection) {
        std::atomic<bool> closed{false};
        mt.PostTask([&closed, connection = std::move(connection)] {
            connection->ForceClose();
            closed = true;
        });
        ASSERT_TRUE(testsupport::WaitUntil([&] { return closed.load(); }));
    }
    // Finds the frames by their bencoded message name: 11 is the length of fwdToEvents. They
    // aren't JSON, so a search by message type wouldn't suit them.
    std::vector<TestConsole::Frame> Forwards() {
        std::vector<TestConsole::Frame> found;
        for (TestConsole::Frame& frame : console_.Received())
            if (frame.payload.find("11:fwdToEvents") != std::string::npos) found.push_back(std::move(frame));
        return found;
    }
};

TEST_F(McEventsConnection, TheConsoleGetsTheForwardFrameBeforeTheExchange) {
    Connect();
    std::shared_ptr<HttpClientConnection> connection = Open("http://127.0.0.1:9/feedback", "target-7");
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Forwards().empty(); }));
    const TestConsole::Frame frame = Forwards().front();
    // On a connection of its own; the console strips the four-byte length,
    // which therefore was that of the dictionary.
    std::optional<TestConsole::Frame> hello = console_.WaitFor("id", std::chrono::milliseconds(1000));
    ASSERT_TRUE(hello.has_value());
    // The id frame came over the management connection, so a different number shows that the
    // events connection is separate from it.
    EXPECT_NE(frame.connection, hello->connection);
    const PeerID peer = Locked([&] { return core_->GetStateFile().GetPeerId(); });
    // A bencoded dictionary with its keys in sorted order: m, peer, token. The peer is 20 raw
    // bytes and may hold zeros, which is why the string is built with an explicit size.
    const std::string expected = "d1:m11:fwdToEvents4:peer20:" +
                                 std::string(reinterpret_cast<const char*>(peer.bytes.data()), peer.bytes.size()) +
                                 "5:token8:target-7e";
    EXPECT_EQ(frame.payload, expected);
    const ByteVector made = EventsSocket::MakeFrame("target-7", peer);
    ASSERT_EQ(made.size(), expected.size() + 4);
    EXPECT_EQ(made[0], 0);
    // The length prefix is big-endian. The dictionary has 65 bytes here, 27 up to the peer, 20 for
    // it and 18 after, so the value fits the last byte and the first one is 0.
    EXPECT_EQ(made[3], static_cast<uint8_t>(expected.size()));
    Close(std::move(connection));
}

TEST_F(McEventsConnection, NoForwardFrameWithTheConsoleRouteOff) {
    Connect();
    // Switched off before the connection is opened, since the route is chosen for that connection.
    Locked([&] { return core_->GetRunContext()->settings->Set<bool>(tsid::events_connection_use_mc, false); });
    std::shared_ptr<HttpClientConnection> connection = Open("http://127.0.0.1:9/feedback", "target-8");
    ASSERT_NE(connection, nullptr);
    // The absence of a frame can't be waited for, so five steps give one the time to show up.
    for (int second = 0; second < 5; ++second) Step();
    EXPECT_TRUE(Forwards().empty());
    // The one connection is the management client's own.
    EXPECT_EQ(console_.Connections(), 1);
    Close(std::move(connection));
}

// ---- Over HTTPS to an events server the policy names

class McEventsOverHttps : public McEventsOverConsole {
protected:
    void SetUp() override {
        McEventsOverConsole::SetUp();
        ASSERT_NE(server_.Port(), 0);
        caFile_ = storage_.File("events-ca.pem");
        ASSERT_TRUE(server_.WriteCertificatePem(caFile_));
        // Saved for every test of this class, although just one changes it, so TearDown can
        // restore it without knowing which test ran.
        savedUntrusted_ = g_coreSettings.allow_untrusted_https;
    }
    void TearDown() override {
        g_coreSettings.allow_untrusted_https = savedUntrusted_;
        McEventsOverConsole::TearDown();
    }
    // The first batch of the console route answered, then the policy that
    // names the events server.
    void ConnectTo(const std::string& url, bool trusted = true) {
        // Unlike Connect, this holds the policy back until the console has had the first batch,
        // because the policy moves the events to the server it names.
        console_.OnMessage("id", {TestConsole::AuthStatus("approved")});
        ASSERT_TRUE(StepUntilConnected());
        // Trusted from here on; the console's own connection, which reads
        // the same setting when it connects, stands already.
        if (trusted)
            Locked([&] { return core_->GetRunContext()->settings->Set<std::string>(tsid::mc_ca_path, caFile_); });
        std::optional<Batch> first = NextBatch(0, true);
        ASSERT_TRUE(first.has_value());
        // Priority 2 keeps the queue shut while the route changes. Tests report their events after
        // this function, so none of them can leave through the console.
        Confirm(*first, "{\"priority\":2}");
        console_.Send(TestConsole::Policy(
            4, "\"ts\":1800000000,\"connectivity_settings\":{\"events_servers\":\"" + url + "\"}"));
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            return Locked([&] { return Client().GetContext().policyId == 4 && Handler().IsInitialized(); });
        }));
    }
    // The events of a request body by id.
    static std::vector<uint64_t> Ids(const std::string& body) {
        // A body that isn't JSON and a batch without events both give an empty list. Responders
        // must check for that before they call back().
        std::vector<uint64_t> ids;
        std::optional<JsonValue> json = testsupport::ParseJson(body);
        if (!json) return ids;
        if (const JsonValue* events = json->Find("events"))
            for (const JsonValue& event : events->items) ids.push_back(static_cast<uint64_t>(event.Integer("id").value_or(-1)));
        return ids;
    }
    // Steps the core's clock until the server holds count requests.
    bool StepUntilRequests(size_t count, int64_t seconds) {
        // The count is the total since the server started, not the number of new requests: after
        // one request, a call with 2 waits for one more. It is checked before each step and once
        // more after the last.
        for (int64_t second = 0; second < seconds; ++second) {
            if (server_.Requests().size() >= count) return true;
            Step();
        }
        return server_.Requests().size() >= count;
    }

    testsupport::TestEventsServer server_;
    std::string caFile_;
    uint8_t savedUntrusted_ = 0;
};

TEST_F(McEventsOverHttps, TheBatchCarriesTheAgentAndAConfirmedBatchIsFollowedByTheNext) {
    // The reply names the last id of the batch.
    server_.SetResponder([](const std::string& body) -> std::optional<std::string> {
        const std::vector<uint64_t> ids = Ids(body);
        // A batch of 0 to 29 is answered with id 29. An empty one gets 0, as back() on an empty
        // vector is undefined.
        return "{\"id\":" + std::to_string(ids.empty() ? 0 : ids.back()) + ",\"priority\":0}";
    });
    ConnectTo(server_.Url());
    // One pack and a rest: 0 to 29 in the first request, 30 to 34 in the second.
    Report(kHistoryError, 35);
    ASSERT_TRUE(StepUntilRequests(1, 30));
    // The next batch follows the confirmation without a tick.
    ASSERT_TRUE(server_.WaitRequests(2, std::chrono::seconds(20)));
    const std::vector<testsupport::TestEventsServer::Request> requests = server_.Requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_NE(requests[0].headers.find("application/json"), std::string::npos);
    std::optional<JsonValue> json = testsupport::ParseJson(requests[0].body);
    ASSERT_TRUE(json.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : json->members) keys.push_back(key);
    // Compares the order of the keys as well as their names. The peer and the agent's name are
    // here because no console connection vouches for the sender, and there is no confirmId, since
    // the reply names an event id instead.
    EXPECT_EQ(keys, (std::vector<std::string>{"m", "priority", "peer", "agent_name", "events"}));
    EXPECT_EQ(json->String("m"), "events");
    EXPECT_EQ(json->Integer("priority"), 0);
    EXPECT_EQ(json->String("peer"), Locked([&] { return core_->GetStateFile().GetPeerId().ToBase32(); }));
    EXPECT_EQ(Ids(requests[0].body), Range(0, 30));
    EXPECT_EQ(Ids(requests[1].body), Range(30, 35));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Locked([&] { return Handler().GetQueuedEventsCount(false); }) == 0; }));
    // Neither the console's token nor the agent's secrets travel or are logged.
    const std::string token(Locked([&] { return std::string(Client().GetContext().clientToken.View()); }));
    // An empty token would be found at position 0 of every text, and the searches below would fail
    // for the wrong reason.
    ASSERT_FALSE(token.empty());
    for (const auto& request : requests) EXPECT_EQ(request.body.find(token), std::string::npos);
    for (const std::string& line : TakeNewLogTexts()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(McEventsOverHttps, AReplyWithAnotherIdConfirmsNothingAndTheBatchGoesAgain) {
    server_.SetResponder([](const std::string& body) -> std::optional<std::string> {
        const std::vector<uint64_t> ids = Ids(body);
        // For the batch 0, 1, 2 this answers 1 where 2 is expected, the two numbers in the log
        // line checked below.
        return "{\"id\":" + std::to_string(ids.empty() ? 0 : ids.back() - 1) + "}";
    });
    ConnectTo(server_.Url());
    Report(kHistoryError, 3);
    // Discards the lines so far, so a match below can only come from what is logged from here on.
    TakeNewLogTexts();
    ASSERT_TRUE(StepUntilRequests(2, 60));
    const auto requests = server_.Requests();
    EXPECT_EQ(Ids(requests[0].body), Range(0, 3));
    EXPECT_EQ(Ids(requests[1].body), Range(0, 3));
    EXPECT_TRUE(McEventsFixtureLogged("MCEvents: Got unexpected server response. Expected id is 2, but got 1"));
    EXPECT_EQ(Locked([&] { return Handler().GetQueuedEventsCount(false); }), 3u);
}

TEST_F(McEventsOverHttps, ABatchWithoutReplyGoesAgainAfterItsTimeOut) {
    // nullopt leaves the request without a reply, so only the handler's own time-out can bring the
    // batch back.
    server_.SetResponder([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    ConnectTo(server_.Url());
    Report(kHistoryError, 2);
    ASSERT_TRUE(StepUntilRequests(1, 30));
    // Read once the server holds the request: a slow exchange reaches it a
    // step after the handler sent it.
    const int64_t seen = TestSteadySeconds();
    // The first request still counts, so this waits for exactly one more.
    ASSERT_TRUE(StepUntilRequests(2, 200));
    EXPECT_GE(TestSteadySeconds() - seen, MCEventHandler::kHttpTimeoutSeconds - 1);
    const auto requests = server_.Requests();
    EXPECT_EQ(Ids(requests[1].body), Ids(requests[0].body));
}

TEST_F(McEventsOverHttps, AnUntrustedCertificateGetsNothingUnlessTheConfigurationAllowsIt) {
    server_.SetResponder([](const std::string& body) -> std::optional<std::string> {
        const std::vector<uint64_t> ids = Ids(body);
        return "{\"id\":" + std::to_string(ids.empty() ? 0 : ids.back()) + "}";
    });
    // Without the CA path the server's certificate has nothing to vouch for it.
    ConnectTo(server_.Url(), false);
    Report(kHistoryError, 2);
    TakeNewLogTexts();
    ASSERT_TRUE(server_.WaitFailedHandshakes(0, std::chrono::seconds(1)));
    for (int second = 0; second < 40; ++second) Step();
    EXPECT_GE(server_.FailedHandshakes(), 1);
    // The handshake fails before any HTTP is sent, so the server hasn't seen a request, let alone
    // an event.
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_TRUE(McEventsFixtureLogged("MCEvents: received invalid response from events server - code: "));
    EXPECT_EQ(Locked([&] { return Handler().GetQueuedEventsCount(false); }), 2u);
    // The local configuration's switch, and only that, lets it through.
    g_coreSettings.allow_untrusted_https = 1;
    // The switch works on the running core, without a restart. As no request came before, the
    // first one now holds the two events that stayed queued.
    ASSERT_TRUE(StepUntilRequests(1, 30));
    EXPECT_EQ(Ids(server_.Requests()[0].body), Range(0, 2));
}

TEST_F(McEventsOverHttps, APlainHttpEventsServerIsRefused) {
    // Emptied before the policy goes out, because the refusal may be logged as soon as the
    // server's address is taken in.
    TakeNewLogTexts();
    // The port is that of the running server, so a count of 0 connections shows that no attempt
    // was made, not that one failed.
    ConnectTo("http://127.0.0.1:" + std::to_string(server_.Port()) + "/events");
    Report(kHistoryError, 2);
    for (int second = 0; second < 30; ++second) Step();
    EXPECT_EQ(server_.Connections(), 0);
    EXPECT_TRUE(McEventsFixtureLogged("refused: not an https URL"));
    EXPECT_EQ(Locked([&] { return Handler().GetQueuedEventsCount(false); }), 2u);
}

}  // namespace mc_events_console_test
