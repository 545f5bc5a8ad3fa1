// Common mistakes met by real agent processes on loopback, each told in one
// log line that says what happened: a peer asking for a folder this agent
// does not have (the two folder secrets differ), a listening port, API port
// or web UI port taken by another program (also said on the terminal), and
// where the web UI listens or why it does not.

#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace mistake_messages_test {

constexpr const char* kMistakeCurl = "/usr/bin/curl";

class MistakeMessagesTest : public e2e::TwoAgentsTest {
protected:
    void TearDown() override {
        for (e2e::Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
    }
};

TEST_F(MistakeMessagesTest, APeerAskingForAFolderThisAgentLacksIsLoggedOncePerAddress) {
    std::mt19937 random(std::random_device{}());
    // Each knows the other, each with a secret of its own.
    a_->Configure(portA_, portB_, {{folderA_, e2e::RandomSecret(random)}});
    b_->Configure(portB_, portA_, {{folderB_, e2e::RandomSecret(random)}});
    StartBothAtOnce();
    const std::string line =
        "Tunnel from 127.0.0.1 refused: the peer asked for a folder this agent does not have";
    // Several attempts are refused, the line is written once.
    ASSERT_TRUE(e2e::PollUntil([&] {
        return e2e::LinesWith(a_->LogSinceStart(), "unknown shareID").size() >= 3 &&
               e2e::LinesWith(b_->LogSinceStart(), "unknown shareID").size() >= 3;
    })) << LogTails();
    for (e2e::Agent* agent : {a_.get(), b_.get()}) {
        SCOPED_TRACE(agent->Name());
        EXPECT_EQ(e2e::LinesWith(agent->LogSinceStart(), line).size(), 1u) << agent->LogSinceStart();
    }
    StopBoth(SIGTERM);
}

TEST_F(MistakeMessagesTest, ABusyListeningPortSaysWhyAndWhichPortIsUsedInstead) {
    testsupport::HeldLoopbackPort taken;
    ASSERT_NE(taken.port(), 0);
    a_->Configure(taken.port(), 0, {});
    ASSERT_TRUE(a_->Start());
    const std::regex busy("Bind port " + std::to_string(taken.port()) +
                          R"( is busy \((.*)\); listening on port (\d+) instead$)");
    std::smatch found;
    std::string line;
    ASSERT_TRUE(e2e::PollUntil([&] {
        for (const std::string& l : e2e::LinesWith(a_->LogSinceStart(), "Bind port ")) {
            line = l;
            if (std::regex_search(line, found, busy)) return true;
        }
        return false;
    })) << a_->LogSinceStart();
    // The reason names the socket that failed and the system's error.
    EXPECT_NE(found[1].str().find(std::to_string(taken.port()) + ": 98 (Address already in use)"), std::string::npos)
        << line;
    const int instead = std::stoi(found[2].str());
    EXPECT_NE(instead, int(taken.port()));
    EXPECT_TRUE(testsupport::ConnectsToLoopback(uint16_t(instead))) << line;
    // The same line on the terminal the agent was started from.
    const std::string said = line.substr(line.find("Bind port "));
    EXPECT_EQ(e2e::LinesWith(a_->Process()->Output(), said).size(), 1u) << a_->Process()->Output();
    ASSERT_TRUE(a_->Stop(SIGTERM));
}

struct TakenServicePortRow {
    const char* what;
    bool api;          // the local API on the taken port, else the web UI alone
    const char* line;  // "%P" the taken port
};

TEST_F(MistakeMessagesTest, ATakenApiOrWebUiPortIsSaidOnTheTerminalAndInTheLog) {
    const TakenServicePortRow rows[] = {
        {"local API", true, "Local API is off: Failed to bind to 127.0.0.1:%P, error = 98 (Address already in use)"},
        {"web UI", false, "Web UI is off: Failed to bind to 127.0.0.1:%P, error = 98 (Address already in use)"},
    };
    int made = 0;
    for (const TakenServicePortRow& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Agent agent("service-port", root_ / ("home-service-" + std::to_string(++made)));
        testsupport::HeldLoopbackPort taken;
        ASSERT_NE(taken.port(), 0);
        const std::string port = std::to_string(taken.port());
        agent.Configure(portA_, 0, {},
                        row.api ? "\"client_api_enabled\": true,\n  \"client_api_port\": " + port + ",\n  "
                                : "\"webui\": {\"listen\": \"127.0.0.1:" + port + "\"},\n  ");
        ASSERT_TRUE(agent.Start());
        std::string expected = row.line;
        expected.replace(expected.find("%P"), 2, port);
        EXPECT_EQ(e2e::LinesWith(agent.Process()->Output(), expected).size(), 1u) << agent.Process()->Output();
        EXPECT_EQ(e2e::LinesWith(agent.LogSinceStart(), "] " + expected).size(), 1u) << agent.LogSinceStart();
        ASSERT_TRUE(agent.Stop(SIGTERM));
    }
}

struct WebUiPlaceRow {
    const char* what;
    bool listen;       // a "webui" section with "listen"
    bool folder;       // a "shared_folders" entry
    bool api;          // the local API on
    const char* line;  // the start of the line; "%W" the web UI port, "%A" the API port
};

TEST_F(MistakeMessagesTest, OneLineAtStartSaysWhereTheWebUiListensOrWhyItDoesNot) {
    const WebUiPlaceRow rows[] = {
        {"alone", true, false, false, "Web UI listens on http://127.0.0.1:%W/gui/"},
        {"with the API", true, false, true,
         "Web UI listens on http://127.0.0.1:%A/gui/ (the local API's port: with the API on, both answer there)"},
        {"with folders", true, true, false, "Web UI is off: the configuration lists \"shared_folders\""},
        {"no section", false, false, false, "Web UI is off: the configuration has no \"webui\" section with \"listen\""},
    };
    std::mt19937 random(std::random_device{}());
    int made = 0;
    for (const WebUiPlaceRow& row : rows) {
        SCOPED_TRACE(row.what);
        // A home of its own: a restart's log would already hold the line
        // that tells the start has ended.
        e2e::Agent agent("webui-place", root_ / ("home-web-" + std::to_string(++made)));
        testsupport::HeldLoopbackPort webHeld;
        testsupport::HeldLoopbackPort apiHeld;
        const uint16_t web = webHeld.port();
        const uint16_t api = apiHeld.port();
        ASSERT_NE(web, 0);
        ASSERT_NE(api, 0);
        webHeld.Release();
        apiHeld.Release();
        std::string extra;
        if (row.listen) extra += "\"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(web) + "\"},\n  ";
        if (row.api) extra += "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(api) + ",\n  ";
        std::vector<e2e::FolderConfig> folders;
        if (row.folder) folders.push_back({folderA_, e2e::RandomSecret(random)});
        agent.Configure(portA_, 0, folders, extra);
        ASSERT_TRUE(agent.Start());
        std::string expected = row.line;
        if (const size_t at = expected.find("%W"); at != std::string::npos) expected.replace(at, 2, std::to_string(web));
        if (const size_t at = expected.find("%A"); at != std::string::npos) expected.replace(at, 2, std::to_string(api));
        const std::vector<std::string> lines = e2e::LinesWith(agent.LogSinceStart(), "] Web UI ");
        ASSERT_EQ(lines.size(), 1u) << agent.LogSinceStart();
        EXPECT_TRUE(lines[0].ends_with("] " + expected)) << lines[0];
        // Where it says, the web UI answers: its page wants the password.
        if (const size_t at = expected.find("http://"); at != std::string::npos) {
            const std::string url = expected.substr(at, expected.find("/gui/") + 5 - at) + "index.html";
            const testsupport::ToolRun run = testsupport::RunTool(
                kMistakeCurl, root_.path(), {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", url});
            EXPECT_EQ(run.output, "401") << url;
        }
        ASSERT_TRUE(agent.Stop(SIGTERM));
    }
}

}  // namespace mistake_messages_test
