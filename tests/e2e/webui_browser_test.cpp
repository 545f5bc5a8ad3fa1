// The shipped web page in a real browser: the agent as a process with a web
// UI password and two folders, headless Chromium driven over WebDriver by
// tests/support/webdriver/check_webui.py, which checks the page in the DOM
// and saves a screenshot. Without chromium or chromedriver the test fails
// with the reason (scripts/install-deps.sh installs both).

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace webui_browser_test {

constexpr const char* kBrowserUser = "pageuser";
constexpr const char* kBrowserPassword = "page pass 7";
constexpr const char* kBrowserPython = "/usr/bin/python3";
// Left in the test binary's working folder (the build's tests/) to look at.
constexpr const char* kBrowserScreenshot = "webui-screenshot.png";

class WebUiBrowserTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (agent_ && agent_->Process() != nullptr) agent_->Stop(SIGKILL);
    }

    testsupport::TempDir root_{"webui-browser-"};
    std::unique_ptr<e2e::Agent> agent_;
};

TEST_F(WebUiBrowserTest, ShippedPageWorksInChromium) {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
        ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    ASSERT_EQ(::access(kBrowserPython, X_OK), 0) << kBrowserPython;

    testsupport::HeldLoopbackPort peer;
    testsupport::HeldLoopbackPort web;
    const uint16_t peerPort = peer.port();
    const uint16_t webPort = web.port();
    ASSERT_NE(peerPort, 0);
    ASSERT_NE(webPort, 0);
    peer.Release();
    web.Release();

    agent_ = std::make_unique<e2e::Agent>("browser-agent", root_ / "home");
    ::mkdir(agent_->Home().c_str(), 0700);
    ::mkdir(agent_->Storage().c_str(), 0700);
    const std::string alpha = root_ / "alpha";
    const std::string beta = root_ / "beta";
    ASSERT_TRUE(e2e::PutFile(alpha + "/a.txt", "alpha"));
    ASSERT_TRUE(e2e::PutFile(beta + "/b.txt", "beta"));
    const testsupport::ToolRun writer = testsupport::RunTool(
        QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
        {agent_->Storage(), kBrowserUser, kBrowserPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;
    agent_->Configure(peerPort, peerPort + 1,
                      {{alpha, "A" + std::string(32, 'C')}, {beta, "A" + std::string(32, 'D')}},
                      "\"agree_to_EULA\": \"yes\",\n  \"allow_pause_from_ui\": true,\n  \"webui\": {\"listen\": \"127.0.0.1:" +
                          std::to_string(webPort) + "\"},\n  ");
    // Folders from the configuration file turn the web UI off unless the
    // debug features allow both (0x80).
    ::setenv("ORVANTI_SYNC_DEBUG_LOG", "FFFFFFFF", 1);
    ::setenv("ORVANTI_SYNC_DEBUG_FEATURES", "80", 1);
    const ::testing::AssertionResult started = agent_->Start();
    ::unsetenv("ORVANTI_SYNC_DEBUG_LOG");
    ::unsetenv("ORVANTI_SYNC_DEBUG_FEATURES");
    ASSERT_TRUE(started);
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(webPort); })) << agent_->LogSinceStart();

    testsupport::AgentProcess check(
        kBrowserPython, root_.path(),
        {std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/check_webui.py", "--url",
         "http://127.0.0.1:" + std::to_string(webPort), "--user", kBrowserUser, "--password", kBrowserPassword,
         "--folder", "alpha", "--folder", "beta", "--screenshot",
         (std::filesystem::current_path() / kBrowserScreenshot).string()});
    const std::optional<int> code = check.WaitExit(std::chrono::seconds(150));
    ASSERT_EQ(code, 0) << check.Ending() << "\n" << check.Output() << "\n" << agent_->LogSinceStart();
    for (const char* line : {"ok: without the login the page gets 401", "ok: without the login no folder is shown",
                             "ok: the page got its token", "ok: the folders are listed",
                             "ok: the agent's event shows the agent paused",
                             "ok: the local storage is kept across a reload"}) {
        EXPECT_NE(check.Output().find(line), std::string::npos) << line << "\n" << check.Output();
    }
    EXPECT_TRUE(agent_->Stop(SIGTERM));
}

}  // namespace webui_browser_test
