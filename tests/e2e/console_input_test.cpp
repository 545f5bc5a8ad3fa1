// What a connected agent does with bad input from its console: frames it
// cannot use are logged and dropped on a connection that stays; only a frame
// over the size limit ends the connection, which the agent then makes again.

#include <string>

#include "e2e/ConsoleAgent.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

// The largest frame an agent accepts: max_packet_size of 32 MiB.
constexpr size_t kLargestConsoleFrame = 33554432;
// The agent rechecks a lost connection after 30 seconds.
constexpr std::chrono::milliseconds kInputRecheckLimit{40000};

class ConsoleInputTest : public ConsoleAgentTest {
protected:
    void SetUp() override {
        ConsoleAgentTest::SetUp();
        if (HasFatalFailure()) return;
        console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        ASSERT_TRUE(StartAgent());
        ASSERT_TRUE(WaitState("CONNECTED"));
    }
    // Every frame sent before has been processed once the agent logs that
    // this confirmation has no waiting sender.
    ::testing::AssertionResult Probe() {
        const size_t seen = LinesWith(Log(), "Delivery confirmation handler not found").size();
        console_->Send(TestConsole::Confirm("424242"));
        if (PollUntil([&] { return LinesWith(Log(), "Delivery confirmation handler not found").size() > seen; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the probe was not processed\n" << Context();
    }
};

TEST_F(ConsoleInputTest, UnusableFramesAreLoggedAndDropped) {
    struct Case {
        const char* payload;
        const char* logged;
    };
    const Case cases[] = {
        {"this is not JSON", "failed to parse JSON message"},
        {R"({"m":"event","data":{"list":[1,null]}})", "failed to parse JSON message"},
        {R"([{"m":"ping"}])", "received invalid message"},
        {R"({"m":""})", "received invalid message"},
        {R"({"m":"no-such-type"})", "unsupported \"no-such-type\" message type"},
        {R"({"m":"ping"})", "Received ping message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const size_t before = LinesWith(Log(), c.logged).size();
        console_->Send(c.payload);
        ASSERT_TRUE(Probe());
        EXPECT_EQ(LinesWith(Log(), c.logged).size(), before + 1) << Context();
    }
    EXPECT_EQ(console_->Connections(), 1) << Context();
    for (const TestConsole::Frame& frame : console_->Received()) EXPECT_NE(frame.Type(), "ping") << "a ping answered";
}

TEST_F(ConsoleInputTest, BrokenPolicyRaisesAnErrorTheNextValidOneClears) {
    const std::string error = "code: 1000000000035";
    console_->Send(R"({"m":"policy","id":3,"jobs":null})");
    ASSERT_TRUE(WaitLog("activated error - " + error)) << Context();
    console_->Send(TestConsole::Policy(4));
    ASSERT_TRUE(WaitLog("removed error - " + error)) << Context();
    EXPECT_EQ(console_->Connections(), 1);
}

TEST_F(ConsoleInputTest, FrameAtTheLimitIsTakenOneMoreEndsTheConnection) {
    const std::string head = R"({"m":"ping","pad":")";
    const std::string tail = R"("})";
    std::string largest = head + std::string(kLargestConsoleFrame - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(largest.size(), kLargestConsoleFrame);
    const size_t pings = LinesWith(Log(), "Received ping message").size();
    console_->Send(largest);
    largest.clear();
    ASSERT_TRUE(PollUntil([&] { return LinesWith(Log(), "Received ping message").size() > pings; })) << Context();
    EXPECT_EQ(console_->Connections(), 1);

    // One byte more: the declared length alone ends the connection.
    const size_t tooLong = kLargestConsoleFrame + 1;
    console_->SendRaw(std::string{char(tooLong >> 24), char((tooLong >> 16) & 0xff), char((tooLong >> 8) & 0xff),
                                  char(tooLong & 0xff)} +
                      "{\"m\":\"ping\"");
    ASSERT_TRUE(WaitLog("received packet with invalid size")) << Context();
    ASSERT_TRUE(console_->WaitConnections(2, kInputRecheckLimit)) << Context();
}

}  // namespace
}  // namespace e2e
