// The agent as a process with its web UI on a free loopback port, driven by
// curl: the storage folder of new folders set through the page's action,
// its disk check answered later on the page's long poll as callback 62 with
// the task's id, and a refused "setsettings" that leaves the settings file
// as it was.

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace webui_agent_commands_test {

// Each test gets its own agent process in a fresh temporary folder. SetUp must write the login,
// the debug masks and the configuration before the launch, and it finishes once the web UI port
// accepts connections. The helpers are layered: Token and Action both go through Curl, which adds
// the login and a cookie jar kept for the whole test. A test therefore fetches a token first and
// passes it to its actions, then checks the reply bodies, the agent's log or its files.
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "ui-pw";

class WebUiAgentCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        {
            // Held only while picked: the agent binds them.
            testsupport::HeldLoopbackPort peer;
            // Both holders are alive at the same time, so the two picked ports cannot be equal.
            testsupport::HeldLoopbackPort web;
            peerPort_ = peer.port();
            webPort_ = web.port();
        }
        // Port 0 means that no port could be picked.
        ASSERT_NE(peerPort_, 0);
        ASSERT_NE(webPort_, 0);
        uiDir_ = root_ / "ui";
        ::mkdir(uiDir_.c_str(), 0755);
        ASSERT_TRUE(testsupport::WriteFile(uiDir_ + "/index.html", "<html></html>"));
        agent_ = std::make_unique<e2e::Agent>("webui-agent-cmds", root_ / "home");
        ::mkdir((root_ / "home").c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        // The page bridge's lines show when a long poll listens.
        ASSERT_TRUE(testsupport::WriteFile(agent_->Storage() + "/debug.txt",
                                           "{\"features_mask\": \"80\", \"log_mask\": \"80000400\"}"));
        const testsupport::ToolRun writer = testsupport::RunTool(
            QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
            {agent_->Storage(), kUser, kPassword, "is_firstrun_window_shown=1"});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        // The second port stands for the other side, but no second agent is started here. The two
        // secrets differ in their repeated letter, so the folders are distinct.
        agent_->Configure(peerPort_, peerPort_ + 1,
                          {{root_ / "A", "A" + std::string(32, 'B')}, {root_ / "B", "A" + std::string(32, 'C')}},
                          "\"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort_) + "\"},\n  ");
        // Launched here and not through agent_, because the command line needs --uipath. agent_
        // only supplies the paths, the configuration and the log, so TearDown has to stop
        // process_.
        process_ = std::make_unique<testsupport::AgentProcess>(
            QUORBEL_AGENT_BINARY, agent_->Home(),
            std::vector<std::string>{"--config", agent_->ConfigPath(), "--uipath", uiDir_});
        ASSERT_TRUE(testsupport::WaitAgentStarted(*process_, agent_->Storage(), e2e::kStepDeadline))
            << process_->Output() << agent_->Log();
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(webPort_); })) << agent_->Log();
    }
    void TearDown() override {
        // gtest runs TearDown even after a failed assertion in SetUp, when process_ may still be
        // null.
        if (process_) testsupport::StopAgent(*process_, SIGKILL, std::chrono::seconds(30));
    }

    std::string Url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(webPort_) + target;
    }
    testsupport::CurlReply Curl(const std::string& target) {
        // The jar is both read and written, so cookies set with token.html go along with later
        // requests: a token is refused outside its session.
        const std::string jar = root_ / "cookies";
        const std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar,
                                            "-u", std::string(kUser) + ":" + kPassword, Url(target)};
        return testsupport::ParseCurlReply(testsupport::RunTool(kCurl, root_.path(), args).output);
    }
    std::string Token() {
        const testsupport::CurlReply reply = Curl("/gui/token.html");
        const std::string token = testsupport::WebUiTokenOf(reply);
        // This failure does not end the test, so callers assert that the token is not empty.
        if (token.empty()) ADD_FAILURE() << "no token: " << reply.raw;
        return token;
    }
    // The query goes into the URL as it stands, so its values must need no escaping.
    testsupport::CurlReply Action(const std::string& query, const std::string& token) {
        return Curl("/gui/?" + query + "&token=" + token);
    }

    // Declared first and so destroyed last, after the process object that works inside it.
    testsupport::TempDir root_{"webui-agent-cmds-"};
    uint16_t peerPort_ = 0;
    uint16_t webPort_ = 0;
    std::string uiDir_;
    std::unique_ptr<e2e::Agent> agent_;
    std::unique_ptr<testsupport::AgentProcess> process_;
};

TEST_F(WebUiAgentCommandsTest, StorageFolderTaskCompletesOnTheLongPoll) {
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Action("action=setfoldersstoragepath&path=relative", token).body,
              R"({"error":1000000000126,"message":"Invalid path","status":200})");

    const std::string jar = root_ / "cookies";
    // This curl blocks until the agent answers, so it runs beside the test. It only reads the jar,
    // which the next Action writes.
    testsupport::AgentProcess poll(kCurl, root_.path(),
                                   {"-s", "--max-time", "60", "-b", jar, "-u", std::string(kUser) + ":" + kPassword,
                                    Url("/gui/?action=events&token=" + token)});
    // Without this wait the task could end before the poll listens for its callback.
    ASSERT_TRUE(e2e::PollUntil([&] { return agent_->Log().find("WebUI Added as listener") != std::string::npos; }))
        << agent_->Log();
    const std::string storage = root_ / "new-storage";
    const testsupport::CurlReply started = Action("action=setfoldersstoragepath&path=" + storage, token);
    // 202 says the task was accepted; its result comes through the poll.
    EXPECT_EQ(started.status, 202) << started.raw;
    std::smatch match;
    // The id is a quoted number: "task_id":"17" gives 17.
    ASSERT_TRUE(std::regex_search(started.body, match, std::regex(R"re("task_id":"([0-9]+)")re"))) << started.body;
    const std::string taskId = match[1];
    // Exit code 0 means the poll got its answer; curl's own time-out would give another code.
    ASSERT_EQ(poll.WaitExit(e2e::kStepDeadline), 0);
    const std::string events = poll.Output();
    // The trailing comma keeps an id such as 620 from matching.
    EXPECT_NE(events.find(R"("id":62,)"), std::string::npos) << events;
    EXPECT_NE(events.find(taskId), std::string::npos) << events;
    EXPECT_NE(events.find(storage), std::string::npos) << events;
    EXPECT_NE(Action("action=getfoldersstoragepath", token).body.find("\"path\":\"" + storage + "\""),
              std::string::npos);
}

TEST_F(WebUiAgentCommandsTest, RefusedSetSettingsLeavesTheSettingsFile) {
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    const std::string settingsFile = agent_->Storage() + "/settings.dat";
    const std::string before = testsupport::ReadFile(settingsFile);
    ASSERT_FALSE(before.empty());
    const std::string shown = Action("action=settings", token).body;
    // An ordinary setting comes before the forbidden one, so the comparisons below also cover a
    // request applied in part.
    EXPECT_EQ(Action("action=setsettings&show_notifications=false&devicename=other", token).body,
              R"({"error":"Device name management is forbidden","status":500})");
    // The settings the agent reports are compared as well as the file, since a change could be
    // held in memory alone.
    EXPECT_EQ(Action("action=settings", token).body, shown);
    EXPECT_EQ(testsupport::ReadFile(settingsFile), before);
}

}  // namespace webui_agent_commands_test
