// Secrets exchanged with the console stay out of the agent's log, and the
// client token is saved only encrypted.

#include <cstdio>
#include <string>

#include "e2e/ConsoleAgent.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

// Runs one approved agent session with three known secrets in play: the bootstrap token of its
// configuration, the client token its hello carries and a key token sent in a policy. After the
// agent has stopped, its log and saved state are searched for them. HexOf spells bytes as
// hexadecimal in either letter case, so that a byte dump is found as well as plain text.
std::string HexOf(const std::string& bytes, bool upper) {
    std::string hex;
    char two[3];
    // Unsigned, so that byte 0xE9 prints as E9; a negative char would widen to FFFFFFE9 and the
    // buffer would keep only FF.
    for (const unsigned char c : bytes) {
        std::snprintf(two, sizeof(two), upper ? "%02X" : "%02x", c);
        hex += two;
    }
    return hex;
}

TEST_F(ConsoleAgentTest, TokensAndKeyTokensNeverReachTheLogAndTheTokenIsSavedEncrypted) {
    const std::string keyToken = "KEYTOKEN-SECRET-VALUE-31337";
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent(", \"bootstrap_token\": \"BT-1\""));
    const auto hello = WaitHello();
    ASSERT_TRUE(hello) << Context();
    const std::string token = hello->String("client_token");
    ASSERT_TRUE(IsBase32(token, 52)) << token;

    console_->Send(TestConsole::Policy(
        1, "\"key_tokens\":[{\"v\":\"" + keyToken + "\",\"from\":1,\"to\":2}]"));
    ASSERT_TRUE(WaitState("CONNECTED"));
    // Without this wait the agent could stop before the key token reached it.
    ASSERT_TRUE(WaitLog("received \"policy\""));
    ASSERT_TRUE(StopAgent());

    const std::string log = agent_->Log();
    ASSERT_NE(log.find("sending message"), std::string::npos) << "the hello was not logged";
    for (const std::string& secret : {std::string("BT-1"), token, keyToken, token.substr(0, 10)}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.find(secret), std::string::npos);
        // Nor their first bytes written as hexadecimal.
        EXPECT_EQ(log.find(HexOf(secret.substr(0, 10), true)), std::string::npos);
        EXPECT_EQ(log.find(HexOf(secret.substr(0, 10), false)), std::string::npos);
    }

    const std::string saved = SavedState();
    EXPECT_EQ(saved.find(token), std::string::npos) << "the token is saved in plain text";
    const std::string key = "12:client_token";
    const size_t at = saved.find(key);
    ASSERT_NE(at, std::string::npos);
    // The value follows its key as length, colon and bytes, so "0:" here would be an empty token.
    EXPECT_NE(saved.compare(at + key.size(), 2, "0:"), 0) << "no token saved";
}

}  // namespace
}  // namespace e2e
