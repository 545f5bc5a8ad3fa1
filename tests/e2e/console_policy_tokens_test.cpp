// Two agents at the default that tunnels need console key tokens, each with
// a console of its own: the consoles' policies give both the same folder
// with the same two key tokens, and a file put into A reaches B. Without
// the tokens the same policies leave the agents unable to connect.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "e2e/TwoAgents.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

class ConsolePolicyTwoAgentsTest : public TwoAgentsTest {
protected:
    void SetUp() override {
        TwoAgentsTest::SetUp();
        for (auto* console : {&consoleA_, &consoleB_}) {
            ASSERT_NE(console->Port(), 0) << "a test console did not start";
            console->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        }
        a_->management = "{\"host\": \"" + consoleA_.Address() + "\"}";
        b_->management = "{\"host\": \"" + consoleB_.Address() + "\"}";
        a_->tokensOptional = false;
        b_->tokensOptional = false;
        a_->Configure(portA_, 0, {});
        b_->Configure(portB_, 0, {});
        ::mkdir(folderA_.c_str(), 0755);
        ::mkdir(folderB_.c_str(), 0755);
    }
    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()})
            if (agent->Process() != nullptr) (void)agent->Stop(SIGKILL);
        consoleA_.Stop();
        consoleB_.Stop();
    }

    // The one folder's job for an agent whose peer listens on otherPort; a
    // full copy ("sync_level" 0), so B fetches what A has.
    std::string Job(const std::string& path, uint16_t otherPort, bool withTokens) const {
        const std::shared_ptr<FolderKey> key = FolderKey::Create(secret_, 1);
        std::string job = "{\"id\":\"" + (key ? key->GetIdHex() : std::string()) +
                          "\",\"jid\":1,\"type\":\"sync\",\"name\":\"shared\",\"secret\":\"" + secret_ +
                          "\",\"path\":\"" + path +
                          "\",\"preferences\":{\"folder_defaults.known_hosts\":\"127.0.0.1:" +
                          std::to_string(otherPort) +
                          "\",\"folder_defaults.use_tracker\":false,\"folder_defaults.use_relay\":false,"
                          "\"folder_defaults.lan_discovery_mode\":0,\"sync_level\":0}";
        if (withTokens)
            job += ",\"key_tokens\":[{\"v\":\"" + tokenOld_ + "\",\"from\":0,\"to\":4000000000},{\"v\":\"" + tokenNew_ +
                   "\",\"from\":0,\"to\":4000000001}]";
        return job + "}";
    }
    void StartWithPolicies(bool withTokens) {
        StartBothAtOnce();
        for (auto [console, agent] : {std::pair{&consoleA_, a_.get()}, std::pair{&consoleB_, b_.get()}})
            ASSERT_TRUE(PollUntil([&] { return agent->LogSinceStart().find("to \"CONNECTED\"") != std::string::npos; }))
                << LogTails();
        consoleA_.Send(TestConsole::Policy(2, "\"folders\":{\"items\":[" + Job(folderA_, portB_, withTokens) + "]}"));
        consoleB_.Send(TestConsole::Policy(2, "\"folders\":{\"items\":[" + Job(folderB_, portA_, withTokens) + "]}"));
        for (Agent* agent : {a_.get(), b_.get()})
            ASSERT_TRUE(PollUntil([&] { return agent->LogSinceStart().find("new id: 2, status: 2") != std::string::npos; }))
                << agent->Name() << " did not apply the policy\n" << LogTails();
    }

    TestConsole consoleA_;
    TestConsole consoleB_;
    const std::string secret_{GenerateSyncSecret().GetUnprotected()};
    const std::string tokenOld_ = "console-token-older-1";
    const std::string tokenNew_ = "console-token-newer-2";
};

TEST_F(ConsolePolicyTwoAgentsTest, KeyTokensFromThePolicyLetTheAgentsSync) {
    // Put before the folder exists: its first scan takes it.
    ASSERT_TRUE(testsupport::WriteFile(InA("from-a.txt"), "put on A"));
    ASSERT_NO_FATAL_FAILURE(StartWithPolicies(true));
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("from-a.txt")) == "put on A"; }))
        << "the file did not reach B\n" << LogTails();
    StopBoth(SIGTERM);
}

TEST_F(ConsolePolicyTwoAgentsTest, WithoutKeyTokensTheAgentsDoNotConnect) {
    ASSERT_TRUE(testsupport::WriteFile(InA("from-a.txt"), "put on A"));
    ASSERT_NO_FATAL_FAILURE(StartWithPolicies(false));
    ASSERT_TRUE(PollUntil([&] {
        return a_->LogSinceStart().find("no console key token") != std::string::npos ||
               b_->LogSinceStart().find("no console key token") != std::string::npos;
    })) << LogTails();
    // The refused handshake is logged a moment after the missing token.
    EXPECT_TRUE(PollUntil([&] {
        return (a_->LogSinceStart() + b_->LogSinceStart()).find("SE_ENC_NEGOTIATION_ERROR") != std::string::npos;
    })) << LogTails();
    EXPECT_FALSE(std::filesystem::exists(InB("from-a.txt")));
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
