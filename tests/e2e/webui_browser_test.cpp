// The shipped web page in a real browser: the agent as a process with a web
// UI password and two folders, headless Chromium driven over WebDriver by
// tests/support/webdriver/check_webui.py and check_webui_folders.py, which
// check the page in the DOM and save a screenshot. Beside the page, curl
// sends state-changing commands without the page token or with a wrong
// login, and the agent's state afterwards shows they changed nothing.
// Without chromium or chromedriver the test fails with the reason
// (scripts/install-deps.sh installs both).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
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

namespace webui_browser_test {

constexpr const char* kBrowserUser = "pageuser";
constexpr const char* kBrowserPassword = "page pass 7";
constexpr const char* kBrowserPython = "/usr/bin/python3";
constexpr const char* kBrowserCurl = "/usr/bin/curl";
// Left in the test binary's working folder (the build's tests/) to look at.
constexpr const char* kBrowserScreenshot = "webui-screenshot.png";
constexpr const char* kFoldersScreenshot = "webui-folders-screenshot.png";
// A file dated before 1970 has no modification time the folder can keep:
// the folder raises its invalid-modification-time warning (kind 16).
constexpr const char* kUndatedFile = "undated.txt";
constexpr int kInvalidTimeWarning = 16;
// The configured console is a loopback port where nothing listens: the agent
// raises its own error "No connection to Management Console".
constexpr const char* kNoConsoleError = "1000000000030";

using testsupport::CurlReply;

class WebUiBrowserTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (agent_ && agent_->Process() != nullptr) agent_->Stop(SIGKILL);
    }

    // The agent with the folders alpha and beta and its web UI on a free
    // loopback port; before, beta holds files what adds there.
    void StartAgent(const std::function<void(const std::string& beta)>& before = {}) {
        for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
            ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
        ASSERT_EQ(::access(kBrowserPython, X_OK), 0) << kBrowserPython;

        testsupport::HeldLoopbackPort peer;
        testsupport::HeldLoopbackPort web;
        const uint16_t peerPort = peer.port();
        webPort_ = web.port();
        ASSERT_NE(peerPort, 0);
        ASSERT_NE(webPort_, 0);
        peer.Release();
        web.Release();

        agent_ = std::make_unique<e2e::Agent>("browser-agent", root_ / "home");
        ::mkdir(agent_->Home().c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        const std::string alpha = root_ / "alpha";
        const std::string beta = root_ / "beta";
        ASSERT_TRUE(e2e::PutFile(alpha + "/a.txt", "alpha"));
        ASSERT_TRUE(e2e::PutFile(beta + "/b.txt", "beta"));
        if (before) before(beta);
        const testsupport::ToolRun writer = testsupport::RunTool(
            QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {agent_->Storage(), kBrowserUser, kBrowserPassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        // The folders' known host is a port held for the whole test, bound
        // and never listening: no other test's agent can answer there.
        ASSERT_NE(deadPeer_.port(), 0);
        agent_->Configure(peerPort, deadPeer_.port(),
                          {{alpha, "A" + std::string(32, 'C')}, {beta, "A" + std::string(32, 'D')}},
                          "\"agree_to_EULA\": \"yes\",\n  \"allow_pause_from_ui\": true,\n  \"webui\": {\"listen\": \"127.0.0.1:" +
                              std::to_string(webPort_) + "\"},\n  ");
        // Folders from the configuration file turn the web UI off unless the
        // debug features allow both (0x80).
        ::setenv("ORVANTI_SYNC_DEBUG_LOG", "FFFFFFFF", 1);
        ::setenv("ORVANTI_SYNC_DEBUG_FEATURES", "80", 1);
        const ::testing::AssertionResult started = agent_->Start();
        ::unsetenv("ORVANTI_SYNC_DEBUG_LOG");
        ::unsetenv("ORVANTI_SYNC_DEBUG_FEATURES");
        ASSERT_TRUE(started);
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(webPort_); }))
            << agent_->LogSinceStart();
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(webPort_); }

    // Runs a check script with the page's address and login; its output.
    std::string RunCheck(const char* script, std::vector<std::string> args) {
        std::vector<std::string> all{std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/" + script, "--url",
                                     Url(), "--user", kBrowserUser, "--password", kBrowserPassword};
        all.insert(all.end(), args.begin(), args.end());
        testsupport::AgentProcess check(kBrowserPython, root_.path(), all);
        const std::optional<int> code = check.WaitExit(std::chrono::seconds(150));
        EXPECT_EQ(code, 0) << check.Ending() << "\n" << check.Output() << "\n" << agent_->LogSinceStart();
        return check.Output();
    }

    // curl -i with a cookie jar (by default the test's) and the arguments
    // before the URL.
    CurlReply Curl(const std::string& target, std::vector<std::string> args = {}, std::string jar = {}) {
        if (jar.empty()) jar = root_ / "cookies";
        std::vector<std::string> all{"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(Url() + target);
        return testsupport::ParseCurlReply(testsupport::RunTool(kBrowserCurl, root_.path(), all).output);
    }
    CurlReply CurlAs(const std::string& password, const std::string& target) {
        return Curl(target, {"-u", std::string(kBrowserUser) + ":" + password});
    }
    // The page token, read from token.html as the page reads it.
    std::string Token() {
        const CurlReply reply = CurlAs(kBrowserPassword, "/gui/token.html");
        const std::string token = testsupport::WebUiTokenOf(reply);
        if (token.empty()) ADD_FAILURE() << "no token: " << reply.raw;
        return token;
    }
    // One command with the right login and the token; its JSON body. A
    // quiet one expects no status, for polls.
    std::string Command(const std::string& query, const std::string& token, bool quiet = false) {
        const CurlReply reply = CurlAs(kBrowserPassword, "/gui/?" + query + "&token=" + token);
        if (!quiet) {
            EXPECT_EQ(reply.status, 200) << query << "\n" << reply.raw;
        }
        return reply.body;
    }

    testsupport::TempDir root_{"webui-browser-"};
    uint16_t webPort_ = 0;
    testsupport::HeldLoopbackPort deadPeer_;
    std::unique_ptr<e2e::Agent> agent_;
};

TEST_F(WebUiBrowserTest, ShippedPageWorksInChromium) {
    StartAgent();
    const std::string output = RunCheck(
        "check_webui.py", {"--folder", "alpha", "--folder", "beta", "--screenshot",
                           (std::filesystem::current_path() / kBrowserScreenshot).string()});
    for (const char* line : {"ok: without the login the page gets 401", "ok: without the login no folder is shown",
                             "ok: the page got its token", "ok: the folders are listed",
                             "ok: the agent's event shows the agent paused",
                             "ok: the local storage is kept across a reload"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_TRUE(agent_->Stop(SIGTERM));
}

namespace {

// The first match of pattern's group 1 in text, or "(none)".
std::string Capture(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string("(none)");
}

}  // namespace

TEST_F(WebUiBrowserTest, FolderListShowsStatesAndWarningAndRefusedCommandsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(StartAgent([](const std::string& beta) {
        const std::string undated = beta + "/" + kUndatedFile;
        ASSERT_TRUE(e2e::PutFile(undated, "no date"));
        const struct timespec times[2] = {{0, UTIME_OMIT}, {-1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, undated.c_str(), times, 0), 0) << undated;
    }));
    ASSERT_EQ(::access(kBrowserCurl, X_OK), 0) << kBrowserCurl;
    const std::string token = Token();
    ASSERT_FALSE(token.empty());

    // What the refused commands would change, read with the login and token.
    const auto pauseSources = [&] { return Capture(Command("action=pause", token), "\"sources\":\\[([^\\]]*)\\]"); };
    const auto notifications = [&] {
        return Capture(Command("action=settings", token), "\"show_notifications\":(true|false)");
    };
    const auto storagePath = [&](bool quiet = false) {
        return Capture(Command("action=getfoldersstoragepath", token, quiet),
                       "\"path\":\"((?:[^\"\\\\]|\\\\.)*)\"");
    };
    const std::string sourcesBefore = pauseSources();
    const std::string notificationsBefore = notifications();
    const std::string storageBefore = storagePath();
    ASSERT_EQ(sourcesBefore, "");
    ASSERT_NE(notificationsBefore, "(none)");
    const std::string flipped = notificationsBefore == "true" ? "false" : "true";
    const std::string otherStorage = root_ / "other-storage";
    ::mkdir(otherStorage.c_str(), 0700);
    const std::vector<std::string> commands{"action=setpause&value=true",
                                            "action=setsettings&show_notifications=" + flipped,
                                            "action=setfoldersstoragepath&path=" + otherStorage};

    std::string tampered = token;
    tampered[4] = tampered[4] == 'A' ? 'B' : 'A';
    const std::string noCookies = root_ / "no-cookies";
    struct Attempt {
        const char* what;
        std::vector<std::string> login;  // curl's -u, or nothing
        std::string token;               // the query's token, or none
        std::string jar;                 // another cookie jar, or the test's
        int status;
    };
    const std::string rightLogin = std::string(kBrowserUser) + ":" + kBrowserPassword;
    const std::vector<Attempt> attempts{
        {"without the token", {"-u", rightLogin}, "", "", 400},
        {"with a changed token", {"-u", rightLogin}, tampered, "", 400},
        {"with the token outside its session", {"-u", rightLogin}, token, noCookies, 400},
        {"with a wrong password", {"-u", std::string(kBrowserUser) + ":wrong"}, token, "", 401},
        {"with another user", {"-u", std::string("other:") + kBrowserPassword}, token, "", 401},
        {"without a login", {}, token, "", 401},
    };
    // The state is read after each row: the good login between rows also
    // keeps the failed logins under the count that delays the next login.
    for (const Attempt& attempt : attempts) {
        for (const std::string& command : commands) {
            const std::string query = "/gui/?" + command + (attempt.token.empty() ? "" : "&token=" + attempt.token);
            const CurlReply reply = Curl(query, attempt.login, attempt.jar);
            EXPECT_EQ(reply.status, attempt.status) << attempt.what << ": " << command << "\n" << reply.raw;
        }
        EXPECT_EQ(pauseSources(), sourcesBefore) << attempt.what << ": a refused setpause paused the agent";
        EXPECT_EQ(notifications(), notificationsBefore)
            << attempt.what << ": a refused setsettings changed show_notifications";
        EXPECT_EQ(storagePath(), storageBefore)
            << attempt.what << ": a refused setfoldersstoragepath changed the storage folder";
    }

    // The folders' only known host is a port where nothing listens: they
    // have never met a peer, and say so.
    const std::string screenshot = (std::filesystem::current_path() / kFoldersScreenshot).string();
    const std::string output = RunCheck(
        "check_webui_folders.py",
        {"--folder", "alpha", "--folder", "beta", "--state", "no-peers", "--warning-folder", "beta", "--warning-type",
         std::to_string(kInvalidTimeWarning), "--warning-file", kUndatedFile, "--core-error", kNoConsoleError,
         "--screenshot", screenshot});
    for (const char* line : {"ok: the folders are listed", "ok: each folder shows its state",
                             "ok: the warning is shown in beta", "ok: the other folders show no warning",
                             "ok: the agent is shown running", "ok: the job list shows no job",
                             "ok: the agent's own error is shown",
                             "ok: pausing from the page shows each folder paused"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    std::cout << "web UI folder list screenshot: " << screenshot << std::endl;

    // With the login and token the commands do change the state, so the
    // refusals above were what kept it: the page's button paused the agent.
    EXPECT_EQ(pauseSources(), "1");
    Command("action=setsettings&show_notifications=" + flipped, token);
    EXPECT_EQ(notifications(), flipped);
    // The storage folder is checked on disk in a task and stored when it ends.
    const CurlReply stored =
        CurlAs(kBrowserPassword, "/gui/?action=setfoldersstoragepath&path=" + otherStorage + "&token=" + token);
    EXPECT_EQ(stored.status, 202) << stored.raw;
    EXPECT_TRUE(e2e::PollUntil([&] { return storagePath(true) == otherStorage; })) << storagePath();
    EXPECT_TRUE(agent_->Stop(SIGTERM));
}

}  // namespace webui_browser_test

namespace webui_browser_test {

// A user shares a folder from the page alone: opened with the login in its
// address, the page's "Share" shows the folder's secrets; a second agent
// joins with the read-only one and the folder's file arrives there. A wrong
// password or a cancelled login gets a page that says what to do.
TEST(WebUiShareTest, TheReadOnlySecretThePageShowsBringsTheFolderToAnotherAgent) {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
        ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    testsupport::TempDir root("webui-share-");
    testsupport::HeldLoopbackPort portA, portB, web;
    const uint16_t a = portA.port(), b = portB.port(), webPort = web.port();
    portA.Release();
    portB.Release();
    web.Release();
    const std::string shared = root.path() + "/shared";
    const std::string received = root.path() + "/received";
    ASSERT_TRUE(e2e::PutFile(shared + "/hello.txt", "hello from the shared folder"));

    e2e::Agent first("page-agent", root.path() + "/home-a");
    ::mkdir(first.Home().c_str(), 0700);
    ::mkdir(first.Storage().c_str(), 0700);
    const testsupport::ToolRun writer = testsupport::RunTool(
        QUORBEL_WEBUI_PASSWORD_WRITER, root.path(), {first.Storage(), kBrowserUser, kBrowserPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;
    first.Configure(a, b, {{shared, "A" + std::string(32, 'E')}},
                    "\"agree_to_EULA\": \"yes\",\n  \"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort) +
                        "\"},\n  ");
    // Folders from the configuration file turn the web UI off unless the
    // debug features allow both (0x80).
    ::setenv("ORVANTI_SYNC_DEBUG_LOG", "FFFFFFFF", 1);
    ::setenv("ORVANTI_SYNC_DEBUG_FEATURES", "80", 1);
    const ::testing::AssertionResult started = first.Start();
    ::unsetenv("ORVANTI_SYNC_DEBUG_LOG");
    ::unsetenv("ORVANTI_SYNC_DEBUG_FEATURES");
    ASSERT_TRUE(started);
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(webPort); })) << first.LogSinceStart();

    const std::string url = "http://127.0.0.1:" + std::to_string(webPort);
    testsupport::AgentProcess check(
        kBrowserPython, root.path(),
        {std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/check_webui_share.py", "--url", url, "--user",
         kBrowserUser, "--password", kBrowserPassword, "--folder", "shared", "--screenshot",
         (std::filesystem::current_path() / "webui-share-screenshot.png").string()});
    ASSERT_EQ(check.WaitExit(std::chrono::seconds(150)), 0)
        << check.Ending() << "\n" << check.Output() << "\n" << first.LogSinceStart();
    const std::string output = check.Output();
    for (const char* line : {"ok: a cancelled login gets 401",
                             "ok: the page works with the login in its address",
                             "ok: the share view shows both secrets"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    // A wrong password (or a cancelled login, whose body the browser then
    // shows) gets a page that says what happened and what to do.
    const std::string refused = testsupport::ParseCurlReply(
        testsupport::RunTool(kBrowserCurl, root.path(), {"-s", "-i", "--max-time", "30", "-u",
                                                         std::string(kBrowserUser) + ":wrong", url + "/gui/"}).output).raw;
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    EXPECT_NE(refused.find("The user name or the password was wrong"), std::string::npos) << refused;
    const std::string readOnly = Capture(output, "read-only secret: (\\S+)");
    ASSERT_NE(readOnly, "(none)") << output;

    e2e::Agent second("joining-agent", root.path() + "/home-b");
    ::mkdir(second.Home().c_str(), 0700);
    ::mkdir(second.Storage().c_str(), 0700);
    ::mkdir(received.c_str(), 0700);
    second.Configure(b, a, {{received, readOnly}});
    ASSERT_TRUE(second.Start());
    EXPECT_TRUE(e2e::PollUntil([&] { return testsupport::ReadFile(received + "/hello.txt") ==
                                            "hello from the shared folder"; },
                               std::chrono::seconds(90)))
        << first.LogSinceStart() << second.LogSinceStart();
    EXPECT_TRUE(second.Stop(SIGTERM));
    EXPECT_TRUE(first.Stop(SIGTERM));
}

}  // namespace webui_browser_test

namespace webui_browser_test {

// A user runs an agent from its page alone: a new secret, a folder added by
// its path, whose read-only secret brings its file to a second agent; the
// folder paused and resumed; the agent's limits set, as its settings then
// hold them; and the folder removed, its files kept.
TEST(WebUiManageTest, AFolderAddedFromThePageReachesAnotherAgentAndIsRemovedFromIt) {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", kBrowserCurl}) {
        ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    testsupport::TempDir root("webui-manage-");
    testsupport::HeldLoopbackPort portA, portB, web;
    const uint16_t a = portA.port(), b = portB.port(), webPort = web.port();
    portA.Release();
    portB.Release();
    web.Release();
    const std::string added = root.path() + "/from-the-page";
    const std::string received = root.path() + "/received";
    ASSERT_TRUE(e2e::PutFile(added + "/report.txt", "made before the folder was added"));

    // No folder of its own: the web UI is on, and new folders know B.
    e2e::Agent first("page-agent", root.path() + "/home-a");
    ::mkdir(first.Home().c_str(), 0700);
    ::mkdir(first.Storage().c_str(), 0700);
    const testsupport::ToolRun writer = testsupport::RunTool(
        QUORBEL_WEBUI_PASSWORD_WRITER, root.path(), {first.Storage(), kBrowserUser, kBrowserPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;
    first.Configure(a, 0, {},
                    "\"agree_to_EULA\": \"yes\",\n  \"mc_can_manage_bandwidth_limit\": true,\n"
                    "  \"folder_defaults.known_hosts\": \"127.0.0.1:" + std::to_string(b) + "\",\n"
                    "  \"folder_defaults.use_tracker\": false,\n  \"folder_defaults.use_relay\": false,\n"
                    "  \"folder_defaults.lan_discovery_mode\": 0,\n"
                    "  \"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort) + "\"},\n  ");
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(webPort); })) << first.LogSinceStart();

    constexpr int kDownLimit = 700;
    constexpr int kUpLimit = 300;
    const std::string url = "http://127.0.0.1:" + std::to_string(webPort);
    const std::string screenshot = (std::filesystem::current_path() / "webui-add-folder-screenshot.png").string();
    testsupport::AgentProcess check(
        kBrowserPython, root.path(),
        {std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/check_webui_manage.py", "--url", url, "--user",
         kBrowserUser, "--password", kBrowserPassword, "--path", added, "--down", std::to_string(kDownLimit), "--up",
         std::to_string(kUpLimit), "--remove-after", received + "/report.txt", "--screenshot", screenshot});
    std::string readOnly = "(none)";
    EXPECT_TRUE(e2e::PollUntil([&] {
        readOnly = Capture(check.Output(), "read-only secret: (\\S+)");
        return readOnly != "(none)" || !check.Running();
    }, std::chrono::seconds(120)));
    ASSERT_NE(readOnly, "(none)") << check.Ending() << "\n" << check.Output() << "\n" << first.LogSinceStart();

    e2e::Agent second("joining-agent", root.path() + "/home-b");
    ::mkdir(second.Home().c_str(), 0700);
    ::mkdir(second.Storage().c_str(), 0700);
    ::mkdir(received.c_str(), 0700);
    second.Configure(b, a, {{received, readOnly}});
    ASSERT_TRUE(second.Start());
    EXPECT_TRUE(e2e::PollUntil([&] { return testsupport::ReadFile(received + "/report.txt") ==
                                            "made before the folder was added"; },
                               std::chrono::seconds(90)))
        << first.LogSinceStart() << second.LogSinceStart();

    ASSERT_EQ(check.WaitExit(std::chrono::seconds(150)), 0)
        << check.Ending() << "\n" << check.Output() << "\n" << first.LogSinceStart();
    const std::string output = check.Output();
    for (const char* line : {"ok: a new secret is shown with its read-only form",
                             "ok: the folder added from the page is listed",
                             "ok: the new folder's share view shows both secrets",
                             "ok: pausing the folder from the page pauses it",
                             "ok: resuming the folder from the page resumes it", "ok: the page sets the limits",
                             "ok: removing the folder from the page removes it"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    std::cout << "web UI add-folder screenshot: " << screenshot << std::endl;

    // The agent's own view, asked beside the page: the limits are its
    // settings, the folder is gone and its files stay.
    const std::string jar = root.path() + "/cookies";
    const auto curl = [&](const std::string& target) {
        return testsupport::ParseCurlReply(
            testsupport::RunTool(kBrowserCurl, root.path(),
                                 {"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar, "-u",
                                  std::string(kBrowserUser) + ":" + kBrowserPassword, url + target})
                .output);
    };
    const std::string token = testsupport::WebUiTokenOf(curl("/gui/token.html"));
    ASSERT_FALSE(token.empty());
    const std::string settings = curl("/gui/?action=settings&token=" + token).body;
    EXPECT_NE(settings.find("\"dlrate\":" + std::to_string(kDownLimit)), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"ulrate\":" + std::to_string(kUpLimit)), std::string::npos) << settings;
    const std::string folders = curl("/gui/?action=getsyncfolders&token=" + token).body;
    EXPECT_EQ(folders.find("from-the-page"), std::string::npos) << folders;
    EXPECT_EQ(testsupport::ReadFile(added + "/report.txt"), "made before the folder was added");
    EXPECT_TRUE(second.Stop(SIGTERM));
    EXPECT_TRUE(first.Stop(SIGTERM));
}

}  // namespace webui_browser_test
