// The console's verdicts on a real agent: what each does to the connection
// state, the pinned fingerprint and the client token, as the log and sync.dat
// show them.

#include <string>

#include "e2e/ConsoleAgent.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

// A bounded window in which the agent must not do something it would do at
// once or at its regular 30-second reconnection.
constexpr std::chrono::milliseconds kNoReconnectWindow{35000};

TEST_F(ConsoleAgentTest, PendingKeepsTheAgentWaitingAndOtherCaseStatusIsOnlyLogged) {
    console_->OnMessage("id", {TestConsole::AuthStatus("pending", "\"message\":\"Waiting for the administrator\"")});
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitLog("Auth req pending approval"));
    ASSERT_TRUE(WaitState("PENDING_APPROVAL"));

    console_->Send(TestConsole::AuthStatus("Approved"));
    ASSERT_TRUE(WaitLog("Unknown status Approved"));
    // A policy before approval is not for an unpinned agent.
    console_->Send(TestConsole::Policy(5));
    ASSERT_TRUE(WaitLog("\"policy\""));
    EXPECT_FALSE(PollUntil([&] { return EnteredState("CONNECTED"); }, std::chrono::seconds(3))) << Context();
    EXPECT_EQ(console_->Connections(), 1);
    ASSERT_TRUE(StopAgent());
    EXPECT_FALSE(SavedAnyFingerprint());
}

TEST_F(ConsoleAgentTest, ApprovalPinsTheConsoleAndAppliesItsToken) {
    console_->OnMessage("id", {TestConsole::AuthStatus("approved", "\"client_token\":\"CONSOLE-GIVEN-TOKEN\"")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitState("CONNECTED"));
    ASSERT_TRUE(WaitLog("Auth req approved"));
    ASSERT_TRUE(StopAgent());
    EXPECT_TRUE(SavedFingerprintIs(console_->Certificate().Fingerprint())) << Context();

    // Restarted, the agent keeps its console: the token the console gave, no
    // new approval, the pinned certificate accepted.
    const size_t before = FrameCount();
    ASSERT_TRUE(StartAgent());
    const auto hello = WaitHello(before);
    ASSERT_TRUE(hello) << Context();
    EXPECT_EQ(hello->String("client_token"), "CONSOLE-GIVEN-TOKEN");
    EXPECT_FALSE(PollUntil([&] { return EnteredState("PENDING_APPROVAL"); }, std::chrono::seconds(3))) << Context();
    EXPECT_EQ(Log().find("code: 1000000000031"), std::string::npos) << "the pinned certificate was refused";
}

TEST_F(ConsoleAgentTest, DeclineForgetsTokenAndPinAndStaysDeclined) {
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    const auto first = WaitHello();
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitState("CONNECTED"));

    console_->Send(TestConsole::AuthStatus("declined", "\"message\":\"not this one\""));
    ASSERT_TRUE(WaitState("DECLINED"));
    // No reconnection, neither at once nor at the regular recheck.
    EXPECT_FALSE(console_->WaitConnections(2, kNoReconnectWindow)) << Context();
    ASSERT_TRUE(StopAgent());
    EXPECT_FALSE(SavedAnyFingerprint()) << Context();

    // The token went with the decline: a start makes a new one and waits for
    // approval again.
    const size_t before = FrameCount();
    ASSERT_TRUE(StartAgent());
    const auto hello = WaitHello(before);
    ASSERT_TRUE(hello) << Context();
    EXPECT_TRUE(IsBase32(hello->String("client_token"), 52));
    EXPECT_NE(hello->String("client_token"), first->String("client_token"));
    EXPECT_TRUE(WaitState("PENDING_APPROVAL"));
}

TEST_F(ConsoleAgentTest, AuthErrorReconnectsAtOnceWithoutTokenAndPinsAgainOnApproval) {
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitState("CONNECTED"));

    const size_t before = FrameCount();
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    console_->Send("{\"m\":\"status\",\"subsystem\":\"auth\",\"status\":\"error\",\"error\":7}");
    // At once, not after 30 seconds.
    ASSERT_TRUE(console_->WaitConnections(2, std::chrono::milliseconds(10000))) << Context();
    const auto hello = WaitHello(before);
    ASSERT_TRUE(hello) << Context();
    EXPECT_EQ(hello->Find("client_token"), nullptr) << "the error drops the token";
    ASSERT_TRUE(PollUntil([&] {
        return LinesWith(Log(), "Auth req approved").size() >= 2;
    })) << Context();
    ASSERT_TRUE(StopAgent());
    EXPECT_TRUE(SavedFingerprintIs(console_->Certificate().Fingerprint())) << Context();
}

TEST_F(ConsoleAgentTest, BootstrapAgentIsConnectedByItsFirstPolicyNotByApproval) {
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent(", \"bootstrap_token\": \"BT-1\""));
    const auto hello = WaitHello();
    ASSERT_TRUE(hello) << Context();
    EXPECT_EQ(hello->String("bootstrap_token"), "BT-1");
    ASSERT_TRUE(WaitLog("\"approved\""));
    // Ignored: the agent needs no approval.
    EXPECT_FALSE(PollUntil([&] { return EnteredState("CONNECTED") || EnteredState("PENDING_APPROVAL"); },
                           std::chrono::seconds(3)))
        << Context();

    console_->Send(TestConsole::Policy(1));
    ASSERT_TRUE(WaitState("CONNECTED"));
    ASSERT_TRUE(StopAgent());
    EXPECT_TRUE(SavedFingerprintIs(console_->Certificate().Fingerprint())) << Context();
    EXPECT_EQ(agent_->Log().find("BT-1"), std::string::npos) << "the bootstrap token reached the log";
}

TEST_F(ConsoleAgentTest, WrongBootstrapTokenAnsweredWithErrorPinsNothing) {
    console_->OnMessage("id", {"{\"m\":\"status\",\"subsystem\":\"auth\",\"status\":\"error\",\"error\":7}",
                               TestConsole::Policy(1)});
    ASSERT_TRUE(StartAgent(", \"bootstrap_token\": \"BT-WRONG\""));
    // It tries again at once, and is refused again.
    ASSERT_TRUE(console_->WaitConnections(2, kConsoleStep)) << Context();
    EXPECT_FALSE(EnteredState("CONNECTED")) << Context();
    ASSERT_TRUE(StopAgent());
    EXPECT_FALSE(SavedAnyFingerprint()) << Context();
    EXPECT_EQ(SavedState().find("9:policy_idi1e"), std::string::npos) << "a policy was applied";
}

TEST_F(ConsoleAgentTest, ApprovalPinsWithCertificateCheckDisabled) {
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent(", \"disable_cert_check\": true"));
    ASSERT_TRUE(WaitState("CONNECTED"));
    EXPECT_EQ(Log().find("can't get server fingerprint"), std::string::npos) << Context();
    ASSERT_TRUE(StopAgent());
    EXPECT_TRUE(SavedFingerprintIs(console_->Certificate().Fingerprint())) << Context();
}

}  // namespace
}  // namespace e2e
