// The web UI password the console sets through "advanced_settings": the
// agent applies it, keeps only its digest (no file under the storage folder
// holds the plain text, sync.dat decoded included) and lets the web UI and the
// local API in with it, and only with it, at once and after a restart.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

using testsupport::CurlReply;
using testsupport::TestConsole;

constexpr const char* kConsolePwPassword = "console-pw 7Hq2 never stored";
constexpr const char* kConsolePwCurl = "/usr/bin/curl";

class ConsoleWebUiPasswordTest : public ConsolePolicyAgentTest {
protected:
    // The agent with its web UI and local API on loopback, approved by the
    // console; the web UI answers on the API's port. Started again with its
    // stored policy, the agent waits for the console's next policy before it
    // counts as connected; the test does not send one.
    void StartWithWebUi(bool waitConnected) {
        if (webPort_ == 0) {
            testsupport::HeldLoopbackPort web;
            testsupport::HeldLoopbackPort api;
            webPort_ = web.port();
            apiPort_ = api.port();
            ASSERT_NE(webPort_, 0);
            ASSERT_NE(apiPort_, 0);
            ::mkdir(agent_->Home().c_str(), 0700);
            ::mkdir(agent_->Storage().c_str(), 0700);
        }
        console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        ASSERT_TRUE(StartAgent("", {},
                               "\"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort_) +
                                   "\"},\n  \"client_api_enabled\": true,\n  \"client_api_port\": " +
                                   std::to_string(apiPort_) + ",\n  "));
        if (waitConnected) {
            ASSERT_TRUE(WaitState("CONNECTED"));
        }
        ASSERT_TRUE(PollUntil([&] {
            const int port = std::atoi(testsupport::ReadFile(agent_->Storage() + "/http.port").c_str());
            return port > 0 && testsupport::ConnectsToLoopback(static_cast<uint16_t>(port));
        })) << Context();
        servedPort_ = static_cast<uint16_t>(std::atoi(testsupport::ReadFile(agent_->Storage() + "/http.port").c_str()));
    }

    // A request nothing answered (status 0) is made again: a change of any
    // link of the machine reloads the agent's network about a second later,
    // and the reload closes the listener for a moment.
    int Status(const std::string& target, const std::string& password) {
        std::vector<std::string> args{"-s", "-i", "--max-time", "30"};
        if (!password.empty()) args.insert(args.end(), {"-u", std::string("admin:") + password});
        args.push_back("http://127.0.0.1:" + std::to_string(servedPort_) + target);
        int status = 0;
        PollUntil([&] {
            const testsupport::ToolRun run = testsupport::RunTool(kConsolePwCurl, root_.path(), args);
            status = testsupport::ParseCurlReply(run.output).status;
            return status != 0;
        });
        return status;
    }

    // The right password between wrong ones keeps the failures under the
    // count that delays the next login.
    // withApi: the local API too, which lets in only once the credentials
    // count as set (at the start after the password was given).
    void ExpectOnlyThePasswordLetsIn(const char* when, bool withApi) {
        struct Attempt {
            const char* what;
            const char* target;
            std::string password;
            int status;
        };
        const std::string right = kConsolePwPassword;
        const std::vector<Attempt> attempts{
            {"web UI without a login", "/gui/", "", 401},
            {"web UI with the password", "/gui/", right, 200},
            {"web UI with a wrong password", "/gui/", right + "x", 401},
            {"API with the password", "/api?method=get_version", right, 200},
            {"API with a wrong password", "/api?method=get_version", "console-pw", 401},
            {"API without a login", "/api?method=get_version", "", 401},
        };
        for (const Attempt& attempt : attempts) {
            if (!withApi && std::string(attempt.target).rfind("/api", 0) == 0) continue;
            EXPECT_EQ(Status(attempt.target, attempt.password), attempt.status) << when << ": " << attempt.what;
        }
    }

    // Every file under the storage folder holding the plain password, and
    // sync.dat as the agent's own tool decodes it.
    std::vector<std::string> PlacesHoldingThePassword() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(agent_->Storage())) {
            if (!entry.is_regular_file()) continue;
            if (testsupport::ReadFile(entry.path().string()).find(kConsolePwPassword) != std::string::npos)
                found.push_back(entry.path().string());
        }
        testsupport::AgentProcess tool(QUORBEL_AGENT_BINARY, agent_->Home(),
                                       {"--benc2js", agent_->Storage() + "/sync.dat"});
        tool.WaitExit(kStepDeadline);
        if (tool.Output().find("\"policy\"") == std::string::npos) found.push_back("(sync.dat has no stored policy)");
        if (tool.Output().find(kConsolePwPassword) != std::string::npos) found.push_back("sync.dat decoded");
        return found;
    }

    uint16_t webPort_ = 0;
    uint16_t apiPort_ = 0;
    uint16_t servedPort_ = 0;
};

TEST_F(ConsoleWebUiPasswordTest, PasswordFromThePolicyIsKeptOnlyAsItsDigestAndHoldsAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(StartWithWebUi(true));
    console_->Send(TestConsole::Policy(
        2, "\"advanced_settings\":{\"webui.password\":" + JsonString(kConsolePwPassword) + "}"));
    ASSERT_TRUE(WaitApplied(2));
    ASSERT_EQ(StatusOf(2) & 1, 0) << Context();
    // Advanced settings count as a network change: the agent reloads its
    // network once it reported the policy applied.
    ASSERT_TRUE(WaitLog("Network reloaded"));
    ExpectOnlyThePasswordLetsIn("policy applied", true);
    ASSERT_TRUE(StopAgent());
    EXPECT_EQ(PlacesHoldingThePassword(), std::vector<std::string>{});

    // The digest in settings.dat is what lets in after a restart.
    ASSERT_NO_FATAL_FAILURE(StartWithWebUi(false));
    ExpectOnlyThePasswordLetsIn("restarted", true);
    ASSERT_TRUE(StopAgent());
    EXPECT_EQ(PlacesHoldingThePassword(), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
