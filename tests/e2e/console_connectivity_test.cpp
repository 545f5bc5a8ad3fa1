// The console's connectivity settings applied by the agent as a process: a
// policy whose host names are resolved is reported once, after the lookup,
// with the status of every step; the console's ping interval paces the
// agent's pings over a connection that stays up while the console answers.

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/ConsoleAgent.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

class ConsoleConnectivityTest : public ConsoleAgentTest {
protected:
    // Approved at its first hello.
    void StartConnected() {
        console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        ASSERT_TRUE(StartAgent());
        ASSERT_TRUE(WaitState("CONNECTED"));
    }
    static std::string Reported(int64_t id) { return "new id: " + std::to_string(id) + ", status: "; }
};

TEST_F(ConsoleConnectivityTest, ResolvedPolicyIsReportedOnceWithEveryStep) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    // Complete at once, without a network change.
    console_->Send(TestConsole::Policy(2, R"("connectivity_settings":{"ping_interval":60})"));
    ASSERT_TRUE(WaitLog(Reported(2))) << Context();
    EXPECT_EQ(Occurrences(Log(), Reported(2)), 1u) << Context();
    EXPECT_NE(Log().find(Reported(2) + "2\n"), std::string::npos) << Context();

    // The tags step after the connectivity step fails; its status must not
    // be lost to the report that follows the lookup.
    console_->Send(TestConsole::Policy(
        3, R"("connectivity_settings":{"trackers":"localhost:3000"},"tags":[{"name":"","value":"1"}])"));
    ASSERT_TRUE(WaitLog(Reported(3))) << Context();
    const std::string log = Log();
    EXPECT_NE(log.find("policy[3] applying - connectivity_settings applying status: 8"), std::string::npos)
        << Context();
    EXPECT_EQ(Occurrences(log, Reported(3)), 1u) << Context();
    // Connected and changed (4), the failed tags (1).
    EXPECT_NE(log.find(Reported(3) + "5\n"), std::string::npos) << Context();
}

TEST_F(ConsoleConnectivityTest, PingIntervalPacesPingsOnALiveConnection) {
    // The console keeps the connection alive from its side as well.
    console_->OnMessage("ping", {R"({"m":"ping"})"});
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    console_->Send(TestConsole::Policy(2, R"("connectivity_settings":{"ping_interval":1})"));
    // Three pings span more than the three seconds of the connection's
    // inactivity time-out: the exchange keeps it up.
    EXPECT_TRUE(console_->WaitUntil(
        [&](const std::vector<TestConsole::Frame>& frames) {
            return std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())),
                                 frames.end(), [](const TestConsole::Frame& f) {
                                     return f.incoming && f.Type() == "ping";
                                 }) >= 3;
        },
        kConsoleStep))
        << Context();
    EXPECT_EQ(console_->Connections(), 1) << Context();
    EXPECT_TRUE(console_->Connected());
}

}  // namespace
}  // namespace e2e
