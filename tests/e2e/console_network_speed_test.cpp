// "testNetworkSpeed" answered by the agent as a process under the test
// console, measured against a second agent's core running the speed test
// program, both on loopback: the status messages of an upload, the
// request's packet size over the preferences' (the downloader frames the
// stream by its own size, so a different one breaks it), and a cancel.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ConsolePolicyAgent.h"
#include "support/AgentProcess.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

// Sets up a speed test between the agent connected to the test console and a separate process that
// LaunchPeer starts. Both ends use the same secret, and each is given the other's loopback port as
// its known host. A test notes the frame index before it sends its request, and Replies later
// picks the answers out of the frames recorded from that index on. UntilComplete polls Replies
// until the last answer is marked complete.
class ConsoleNetworkSpeedTest : public ConsolePolicyAgentTest {
protected:
    void SetUp() override {
        ConsolePolicyAgentTest::SetUp();
        // The holder is local to SetUp, so it is gone before LaunchPeer starts the process that
        // uses the port number.
        testsupport::HeldLoopbackPort held;
        ASSERT_NE(held.port(), 0);
        peerPort_ = held.port();
        peer_ = std::make_unique<Agent>("speed-peer", root_ / "peer");
        peer_->Configure(peerPort_, 0, {});
        secret_ = NewSecret();
    }
    void TearDown() override {
        // The pointer stays null when a test launches no peer or SetUp stops early, since TearDown
        // runs even after a fatal failure there.
        if (peerProcess_) (void)testsupport::StopAgent(*peerProcess_, SIGKILL, std::chrono::seconds(10));
        ConsolePolicyAgentTest::TearDown();
    }

    // The peer downloads for seconds, framing the stream by packetSize.
    void LaunchPeer(int seconds, uint64_t packetSize) {
        // The peer's known host is port_, the agent's side, while the request names peerPort_.
        // Direction 1 makes the peer the downloader, matching the request's 2 for upload.
        const std::vector<std::string> args{"--secret",      secret_,
                                            "--direction",   "1",
                                            "--duration",    std::to_string(seconds),
                                            "--allowance",   "40",
                                            "--packet-size", std::to_string(packetSize),
                                            "--pref",        "folder_defaults.known_hosts=127.0.0.1:" + std::to_string(port_),
                                            "--pref",        "tunnel_protocols=tcp",
                                            "--",            "--config",
                                            peer_->ConfigPath()};
        peerProcess_ = std::make_unique<testsupport::AgentProcess>(QUORBEL_SPEED_PROGRAM, peer_->Home(), args);
    }
    // The action's request; fields: more members with a leading comma.
    void SendTest(const std::string& token, const std::string& fields, const std::string& preferences) {
        // The two extra strings land at different depths: fields beside the secret at the top
        // level, preferences inside the nested object. Each must be empty or start with a comma.
        // Nothing is escaped, so the token must hold no quotes.
        console_->Send(R"({"m":"action","action":"testNetworkSpeed","token":")" + token + R"(","secret":")" +
                       secret_ + "\"" + fields + R"(,"preferences":{"folder_defaults.known_hosts":"127.0.0.1:)" +
                       std::to_string(peerPort_) +
                       R"(","tunnel_protocols":"tcp","folder_defaults.use_tracker":false,)"
                       R"("folder_defaults.use_relay":false,"folder_defaults.lan_discovery_mode":0)" +
                       preferences + "}}");
    }
    // The agent's messages for the token from frame index from on.
    std::vector<JsonValue> Replies(const std::string& token, size_t from) const {
        std::vector<JsonValue> replies;
        const std::vector<TestConsole::Frame> frames = console_->Frames();
        for (size_t i = from; i < frames.size(); ++i) {
            // The request has the same type and token as its answers, so only the direction tells
            // them apart. An "action_cancel" answer has another type and is not counted.
            if (!frames[i].incoming || frames[i].Type() != "action") continue;
            std::optional<JsonValue> value = testsupport::ParseJson(frames[i].payload);
            if (value && value->String("token") == token) replies.push_back(std::move(*value));
        }
        return replies;
    }
    std::vector<JsonValue> UntilComplete(const std::string& token, size_t from) {
        std::vector<JsonValue> replies;
        // The result of the wait is dropped: on a timeout the latest snapshot is returned,
        // possibly empty or unfinished, so callers check it before they use back().
        testsupport::WaitUntil(
            [&] {
                // Rebuilt from the frames on every poll, so no answer is added twice.
                replies = Replies(token, from);
                return !replies.empty() && replies.back().Integer("complete") == 1;
            },
            std::chrono::seconds(90));
        return replies;
    }
    static std::vector<std::string> Texts(const std::vector<JsonValue>& replies) {
        // Keeps the order and length of replies, so one index serves both lists.
        std::vector<std::string> texts;
        for (const JsonValue& reply : replies) texts.push_back(reply.String("info"));
        return texts;
    }
    static bool Has(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    uint16_t peerPort_ = 0;
    std::unique_ptr<Agent> peer_;
    std::unique_ptr<testsupport::AgentProcess> peerProcess_;
    std::string secret_;
};

TEST_F(ConsoleNetworkSpeedTest, AnUploadToAPeerReportsEachStatusAndTheRequestsPacketSizeWins) {
    // A fatal failure inside a helper only leaves that helper; this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    constexpr uint64_t kPacket = 65536;
    LaunchPeer(3, kPacket);
    const size_t from = FrameCount();
    // The preference asks for 1048576, sixteen times the request's 65536. The peer frames by
    // 65536, so it could not read the stream if the preference won.
    SendTest("up", R"(,"direction":2,"duration":3,"connectTimeout":40,"packetSize":)" + std::to_string(kPacket),
             R"(,"net.speed_test.pkt_size":1048576)");
    const std::vector<JsonValue> replies = UntilComplete("up", from);
    ASSERT_FALSE(replies.empty()) << Context();
    ASSERT_EQ(replies.back().Integer("complete"), 1) << Context();
    const std::vector<std::string> texts = Texts(replies);
    EXPECT_EQ(texts.front(), "starting speed test, direction: upload");
    EXPECT_TRUE(Has(texts, "connected")) << Context();
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        // Only the last answer may be complete: of five, indexes 0 to 3 carry 0 and index 4
        // carries 1.
        EXPECT_EQ(replies[i].Integer("complete"), i + 1 == replies.size() ? 1 : 0);
        const JsonValue* ext = replies[i].Find("ext");
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->kind, JsonValue::Kind::kBool);
    }

    // The downloader read whole packets of its own size all the way.
    ASSERT_EQ(peerProcess_->WaitExit(std::chrono::seconds(90)), 0) << peerProcess_->Output();
    // Read after the exit, so the closing summary can be expected in it.
    const std::string output = peerProcess_->Output();
    EXPECT_EQ(output.find("invalid packet type"), std::string::npos) << output;
    const size_t at = output.find("complete: average speed: ");
    ASSERT_NE(at, std::string::npos) << output;
    // The label takes 25 characters and "0 Kb/" five more, hence 30. A speed such as "10 Kb/s"
    // already differs at the first digit and passes.
    EXPECT_NE(output.compare(at, 30, "complete: average speed: 0 Kb/"), 0) << output;
    // The newlines on both sides demand a whole line, such as "status: 12.5 Mb/s".
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(\nstatus: [0-9.]+ [KMG]b/s\n)"))) << output;
}

TEST_F(ConsoleNetworkSpeedTest, CancelEndsTheRunningTestWithCancelledAndNothingFollows) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    // No peer listens: the test would wait a minute.
    SendTest("cx", R"(,"direction":1,"duration":30,"connectTimeout":30)", "");
    // The first answer shows that the request was taken up, so the cancel meets a running test.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Replies("cx", from).empty(); }, std::chrono::seconds(20)))
        << Context();
    console_->Send(R"({"m":"action_cancel","token":"cx"})");
    const std::optional<JsonValue> cancel = WaitReply("action_cancel", "cx", from);
    ASSERT_TRUE(cancel.has_value()) << Context();
    EXPECT_EQ(cancel->Find("error"), nullptr);
    const std::vector<JsonValue> replies = UntilComplete("cx", from);
    ASSERT_FALSE(replies.empty()) << Context();
    EXPECT_EQ(replies.back().String("info"), "cancelled");
    EXPECT_EQ(replies.back().Integer("complete"), 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The earlier snapshot ended with the completing answer, so any larger count means a message
    // came after it.
    EXPECT_EQ(Replies("cx", from).size(), replies.size()) << Context();
}

}  // namespace
}  // namespace e2e
