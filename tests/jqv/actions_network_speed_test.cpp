// "testNetworkSpeed" on a real core with the real speed test and no peer
// (tracker, relay and LAN search off): the refusals, the status messages
// of the action's own form sent on the core thread under the core lock, a
// test that runs out of time, and a cancelled one. The runs between two
// agents are in tests/e2e.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ActionsFixture.h"
#include "crypto/SyncSecret.h"

namespace actions_network_speed_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

constexpr char kOffline[] =
    R"("preferences":{"folder_defaults.use_tracker":false,"folder_defaults.use_relay":false,)"
    R"("folder_defaults.lan_discovery_mode":0})";

class ActionsNetworkSpeedTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        onSend_ = [this](const BencodedDict&) {
            std::lock_guard<std::mutex> lock(threadsMutex_);
            onCoreThread_.push_back(CoreLock::IsHeldByCurrentThread() &&
                                    mt.GetLoopThread() == CoreLock::CurrentThreadId());
        };
    }

    std::string Start(const std::string& token, const std::string& fields) {
        Act(R"({"m":"action","action":"testNetworkSpeed","token":")" + token + R"(","secret":")" + secret_ +
            R"(",)" + fields + "," + kOffline + "}");
        return token;
    }
    // The replies up to the first with "complete" 1, the core clock moving.
    std::vector<JsonValue> UntilComplete() {
        std::vector<JsonValue> replies;
        EXPECT_TRUE(WaitWhileCoreTicks([&] {
            replies.clear();
            for (const std::string& text : Sent()) replies.push_back(testsupport::ParseJson(text).value());
            return !replies.empty() && replies.back().Integer("complete") == 1;
        })) << (Sent().empty() ? "" : Sent().back());
        return replies;
    }

    const std::string secret_ = std::string(GenerateSyncSecret().GetUnprotected());
    std::mutex threadsMutex_;
    std::vector<bool> onCoreThread_;
};

TEST_F(ActionsNetworkSpeedTest, MissingKeysAndAnInvalidSecretAnswerOneFinalError) {
    struct Row {
        std::string fields;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"", "'secret' key is missing"},
        {R"("direction":1)", "'secret' key is missing"},
        {R"("secret":")" + secret_ + "\"", "'direction' key is missing"},
        {R"("secret":"not a folder secret","direction":1)", "Invalid secret"},
        {R"("secret":"","direction":1)", "Invalid secret"},
        {R"("secret":42,"direction":1)", "Invalid secret"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fields);
        const size_t before = Sent().size();
        Act(R"({"m":"action","action":"testNetworkSpeed","token":"bad")" +
            (row.fields.empty() ? "" : "," + row.fields) + "}");
        ASSERT_EQ(Sent().size(), before + 1);
        const JsonValue reply = WaitReply(before);
        EXPECT_EQ(reply.String("error"), row.error);
        EXPECT_EQ(reply.Find("error_code"), nullptr);
        EXPECT_EQ(reply.Find("complete"), nullptr);
        EXPECT_FALSE(Locked([&] { return handler_->IsRegistered("bad"); }));
    }
}

TEST_F(ActionsNetworkSpeedTest, EveryStatusCarriesCompleteAndExtAndIsSentOnTheCoreThread) {
    Start("run", R"("direction":2,"duration":1,"connectTimeout":1)");
    const std::vector<JsonValue> replies = UntilComplete();
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies.front().String("info"), "starting speed test, direction: upload");
    EXPECT_EQ(replies.back().String("info"), "test failed");
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].String("m"), "action");
        EXPECT_EQ(replies[i].String("token"), "run");
        EXPECT_EQ(replies[i].Integer("complete"), i + 1 == replies.size() ? 1 : 0);
        const JsonValue* ext = replies[i].Find("ext");
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->kind, JsonValue::Kind::kBool);
        EXPECT_EQ(replies[i].Find("error"), nullptr);
    }
    ASSERT_TRUE(WaitUnregistered("run"));
    std::lock_guard<std::mutex> lock(threadsMutex_);
    EXPECT_EQ(onCoreThread_, std::vector<bool>(replies.size(), true));
}

TEST_F(ActionsNetworkSpeedTest, CancelEndsTheTestWithCancelledAndNothingFollows) {
    struct Row {
        std::string direction;
        std::string text;
    };
    const std::vector<Row> rows = {{"1", "download"}, {"2", "upload"}, {"3", "upload/download"},
                                   {"0", "upload/download"}, {"\"1\"", "upload/download"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.direction);
        const size_t before = Sent().size();
        const std::string token = Start("c" + std::to_string(before), R"("direction":)" + row.direction +
                                                                          R"(,"duration":30,"connectTimeout":30)");
        EXPECT_EQ(WaitReply(before).String("info"), "starting speed test, direction: " + row.text);
        EXPECT_EQ(Cancel(token).find("error"), std::string::npos);
        const JsonValue last = WaitReply(before + 1);
        EXPECT_EQ(last.String("info"), "cancelled");
        EXPECT_EQ(last.Integer("complete"), 1);
        ASSERT_TRUE(WaitUnregistered(token));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Sent().size(), before + 2);
        EXPECT_NE(Cancel(token).find("Not Found"), std::string::npos);
    }
}

}  // namespace actions_network_speed_test
