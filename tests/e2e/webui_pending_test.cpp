// The shipped web page of an agent that the test console governs: a folder
// and a transfer job the console assigns with a path the user must choose
// wait for that path, and the page lists them as waiting, in headless Chromium driven by
// tests/support/webdriver/check_webui_pending.py. Without chromium or
// chromedriver the test fails with the reason.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/path/FolderPathMacros.h"

namespace e2e {
namespace {

// One test drives three parties: the console hands out the policy, the agent logs that it
// postponed both entries, and a Python script logs in to the page and checks what it shows. The
// account is written to the agent's storage before the start, and the script is run only once both
// log lines are there and the web port accepts connections. The script's exit code and its "ok:"
// lines decide the result.
constexpr const char* kPendingUser = "pageuser";
constexpr const char* kPendingPassword = "pending pass 3";
constexpr const char* kPendingPython = "/usr/bin/python3";
constexpr const char* kPendingScreenshot = "webui-pending-screenshot.png";
// Neither name contains the other when case counts ("Chosen" against "chosen"), so a
// case-sensitive search for one cannot hit the other's entry.
constexpr const char* kPendingName = "Chosen later";
constexpr const char* kPendingJobName = "Job chosen later";

// Adds nothing to its base; it only gives the test a suite name of its own.
class WebUiPendingTest : public ConsolePolicyAgentTest {};

TEST_F(WebUiPendingTest, FolderAndJobWaitingForTheirPathAreListedAsWaiting) {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", kPendingPython}) {
        ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    testsupport::HeldLoopbackPort web;
    const uint16_t webPort = web.port();
    ASSERT_NE(webPort, 0);
    // The port stays held until here so that its number is settled; the agent can listen on it
    // only after the release.
    web.Release();
    ::mkdir(agent_->Home().c_str(), 0700);
    ::mkdir(agent_->Storage().c_str(), 0700);
    const testsupport::ToolRun writer = testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                                             {agent_->Storage(), kPendingUser, kPendingPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;

    // Set before the agent starts, so that the approval is ready when the agent first identifies
    // itself.
    console_->OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent("", {},
                           "\"agree_to_EULA\": \"yes\",\n  \"webui\": {\"listen\": \"127.0.0.1:" +
                               std::to_string(webPort) + "\"},\n  "));
    ASSERT_TRUE(WaitState("CONNECTED"));
    // A folder and a transfer job, each waiting for the user's path.
    std::string transfer = SyncJob(2, NewSecret(), kUserDefinedPathMacro, kPendingJobName);
    // 13 is the length of "type":"sync" with its quotes and colon. If SyncJob stops writing
    // exactly that text, find gives npos and replace throws, which fails the test.
    transfer.replace(transfer.find("\"type\":\"sync\""), 13, "\"type\":\"transfer\"");
    console_->Send(FoldersPolicy(2, {SyncJob(1, NewSecret(), kUserDefinedPathMacro, kPendingName), transfer}));
    ASSERT_TRUE(WaitLog("Postponed adding of folder"));
    ASSERT_TRUE(WaitLog("Postponed adding of transfer"));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(webPort); })) << Context();

    // Absolute, so it names the same file whatever directory the script runs in.
    const std::string screenshot = (std::filesystem::current_path() / kPendingScreenshot).string();
    testsupport::AgentProcess check(
        kPendingPython, root_.path(),
        {std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/check_webui_pending.py", "--url",
         "http://127.0.0.1:" + std::to_string(webPort), "--user", kPendingUser, "--password", kPendingPassword,
         "--pending", kPendingName, "--pending-job", kPendingJobName, "--screenshot", screenshot});
    const std::optional<int> code = check.WaitExit(std::chrono::seconds(150));
    // An empty optional is not equal to 0, so a run without an exit code fails here too.
    EXPECT_EQ(code, 0) << check.Ending() << "\n" << check.Output() << "\n" << Context();
    // These must match the script's output word for word.
    for (const char* line : {"ok: the folder without a path is listed as waiting for one",
                             "ok: the job without a path is listed as waiting for one"}) {
        EXPECT_NE(check.Output().find(line), std::string::npos) << line << "\n" << check.Output();
    }
    std::cout << "web UI pending folder screenshot: " << screenshot << std::endl;
}

}  // namespace
}  // namespace e2e
