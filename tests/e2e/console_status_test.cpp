// The agent as a process reports to its console: the first status after the
// connection is whole and an unchanged agent then stays quiet; "stats" is a
// JSON text of figures and stops when the console sets its interval to 0; a
// folder made by the policy appears in the full report that follows it; a
// job's status and error reach the console at once.
// Quiet windows are bounded waits for frames that must not come.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "e2e/ConsoleAgent.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

// Three "stats" periods of 5 seconds, with room for a loaded machine.
constexpr std::chrono::milliseconds kReportsLimit{30000};
// A window in which a switched-off "stats" must stay away: two of its former
// 5-second periods and some.
constexpr std::chrono::milliseconds kStatsQuietWindow{12000};

std::vector<JsonValue> IncomingOfType(const std::vector<TestConsole::Frame>& frames, const std::string& type,
                                      size_t from = 0) {
    std::vector<JsonValue> out;
    for (size_t i = from; i < frames.size(); ++i) {
        if (!frames[i].incoming || frames[i].Type() != type) continue;
        if (std::optional<JsonValue> value = testsupport::ParseJson(frames[i].payload)) out.push_back(*value);
    }
    return out;
}

size_t CountOfType(const std::vector<TestConsole::Frame>& frames, const std::string& type, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i].incoming && frames[i].Type() == type) ++n;
    return n;
}

class ConsoleStatusTest : public ConsoleAgentTest {
protected:
    void StartConnected() {
        console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        ASSERT_TRUE(StartAgent());
        ASSERT_TRUE(WaitState("CONNECTED"));
    }
    // Waits until at least count frames of type arrived from index from on.
    bool WaitCount(const std::string& type, size_t count, size_t from = 0) {
        return console_->WaitUntil([&](const auto& frames) { return CountOfType(frames, type, from) >= count; },
                                   kReportsLimit);
    }
};

TEST_F(ConsoleStatusTest, FirstStatusWholeThenQuiet) {
    StartConnected();
    ASSERT_TRUE(WaitCount("status", 1)) << Context();
    const std::vector<JsonValue> statuses = IncomingOfType(console_->Frames(), "status");
    ASSERT_FALSE(statuses.empty());
    const JsonValue& first = statuses.front();
    for (const char* key :
         {"policy_id", "shares", "total", "errors", "events", "paused", "coreRestartRequired", "settings"})
        EXPECT_NE(first.Find(key), nullptr) << key << " " << Context();
    EXPECT_EQ(first.Integer("policy_id"), -1);
    const JsonValue* total = first.Find("total");
    ASSERT_NE(total, nullptr);
    EXPECT_NE(total->Find("transferred"), nullptr);

    // "stats" is a JSON text of the last seconds' figures.
    ASSERT_TRUE(WaitCount("stats", 1)) << Context();
    const std::vector<JsonValue> stats = IncomingOfType(console_->Frames(), "stats");
    ASSERT_FALSE(stats.empty());
    const JsonValue* text = stats.front().Find("stats");
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->kind, JsonValue::Kind::kString);
    const std::optional<JsonValue> figures = testsupport::ParseJson(text->text);
    ASSERT_TRUE(figures && figures->IsObject()) << text->text;
    for (const char* key : {"cpu", "mem", "up", "dn", "mtl", "ntl"})
        EXPECT_TRUE(figures->Integer(key).has_value()) << key << " " << text->text;

    // Two more "stats" periods (10 s) without a change: no second status.
    ASSERT_TRUE(WaitCount("stats", 3)) << Context();
    EXPECT_EQ(CountOfType(console_->Frames(), "status"), 1u) << Context();
}

TEST_F(ConsoleStatusTest, PolicyFolderInFullReportAndStatsSwitchedOff) {
    StartConnected();
    ASSERT_TRUE(WaitCount("stats", 1)) << Context();
    const std::string secret(GenerateSyncSecret().GetUnprotected());
    const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
    ASSERT_NE(key, nullptr);
    const std::string id = key->GetIdHex();
    const std::string path = root_.path() + "/f1";
    std::filesystem::create_directories(path);
    const size_t before = FrameCount();
    console_->Send(TestConsole::Policy(
        7, R"("advanced_settings":{"agent_stats_update_interval":0},)"
           R"("folders":{"items":[{"id":")" +
               id + R"(","jid":1,"type":"sync","secret":")" + secret + R"(","path":")" + path +
               R"(","name":"f1"}]})"));
    ASSERT_TRUE(WaitLog("new id: 7, status: ")) << Context();
    ASSERT_TRUE(console_->WaitUntil(
        [&](const auto& frames) {
            for (const JsonValue& status : IncomingOfType(frames, "status", before))
                if (status.Integer("policy_id") == 7) return true;
            return false;
        },
        kReportsLimit))
        << Context();
    const std::vector<TestConsole::Frame> frames = console_->Frames();
    size_t reportAt = before;
    std::optional<JsonValue> report;
    for (size_t i = before; i < frames.size(); ++i) {
        if (!frames[i].incoming || frames[i].Type() != "status") continue;
        std::optional<JsonValue> value = testsupport::ParseJson(frames[i].payload);
        if (value && value->Integer("policy_id") == 7) {
            report = value;
            reportAt = i + 1;
            break;
        }
    }
    ASSERT_TRUE(report);
    const JsonValue* shares = report->Find("shares");
    ASSERT_NE(shares, nullptr) << frames[reportAt - 1].payload;
    ASSERT_EQ(shares->kind, JsonValue::Kind::kArray);
    const auto share = std::find_if(shares->items.begin(), shares->items.end(),
                                    [&](const JsonValue& item) { return item.String("id") == id; });
    ASSERT_NE(share, shares->items.end()) << frames[reportAt - 1].payload;
    EXPECT_EQ(share->String("path"), path);
    EXPECT_NE(share->Find("status"), nullptr);
    EXPECT_NE(share->Find("errors"), nullptr);

    // Two periods of the old interval pass without a "stats".
    EXPECT_FALSE(console_->WaitUntil([&](const auto& all) { return CountOfType(all, "stats", reportAt) > 0; },
                                     kStatsQuietWindow))
        << Context();
}

// Policy processing reports a share at once: a job waiting for the user's
// path as {"id", "status"} alone, a job without a path as its error.
TEST_F(ConsoleStatusTest, JobStatusAndErrorReportedAtOnce) {
    StartConnected();
    ASSERT_TRUE(WaitCount("status", 1)) << Context();
    const auto newJob = [] {
        const std::string secret(GenerateSyncSecret().GetUnprotected());
        const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
        return std::make_pair(key ? key->GetIdHex() : std::string(), secret);
    };
    const auto [waiting, waitingSecret] = newJob();
    const auto [broken, brokenSecret] = newJob();
    ASSERT_FALSE(waiting.empty());
    ASSERT_FALSE(broken.empty());
    const size_t before = FrameCount();
    console_->Send(TestConsole::Policy(
        8, R"("folders":{"items":[{"id":")" + waiting + R"(","jid":1,"type":"sync","secret":")" + waitingSecret +
               R"(","path":"%USERDEFINED%","name":"w"},{"id":")" + broken + R"(","jid":2,"type":"sync","secret":")" +
               brokenSecret + R"("}]})"));
    ASSERT_TRUE(WaitLog("new id: 8, status: ")) << Context();
    std::optional<JsonValue> waitingElement;
    std::optional<JsonValue> brokenElement;
    ASSERT_TRUE(console_->WaitUntil(
        [&](const auto& frames) {
            for (const JsonValue& status : IncomingOfType(frames, "status", before)) {
                const JsonValue* shares = status.Find("shares");
                if (shares == nullptr) continue;
                for (const JsonValue& element : shares->items) {
                    if (element.String("id") == waiting && element.Find("status") != nullptr) waitingElement = element;
                    if (element.String("id") == broken && element.Find("errors") != nullptr) brokenElement = element;
                }
            }
            return waitingElement && brokenElement;
        },
        kReportsLimit))
        << Context();
    EXPECT_EQ(waitingElement->members.size(), 2u);
    EXPECT_EQ(waitingElement->String("status"), "path not selected");
    const JsonValue* errors = brokenElement->Find("errors");
    ASSERT_EQ(errors->items.size(), 1u);
    EXPECT_EQ(errors->items[0].String("code"), "SE_FS_NO_FOLDER");
    EXPECT_EQ(errors->items[0].String("description"), R"("path" and "name" params not found)");
}

}  // namespace
}  // namespace e2e
