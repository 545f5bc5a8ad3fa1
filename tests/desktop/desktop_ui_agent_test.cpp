// The desktop UI of the real agent, on a private session bus, with a
// recording browser behind xdg-open and the web UI on a loopback port:
// quitting from the tray while a folder is not yet in step with its priority
// peer is handed to the page (callback 46 in the page's events poll, the
// main window opened in the browser) and the agent keeps running; an error
// a file action raises in a folder, asked for through the file-manager link,
// opens its error window's address in the browser once; the shipped page
// shows the view of an error window's address in headless Chromium.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/SessionBus.h"
#include "desktop/TrayMenuClient.h"
#include "desktop/TrayItem.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/FileManagerLinkClient.h"
#include "support/LoopbackConnect.h"
#include "support/Sandbox.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace desktop_ui_agent_test {

constexpr const char* kUser = "deskuser";
constexpr const char* kPassword = "desk pass 3";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";
// Any peer: nobody with this id ever connects.
constexpr const char* kPriorityPeer = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// SE_SD_SS_UNKNOWN_PLACEHOLDER, as an error window's address carries it.
constexpr const char* kErrorCode = "1000000000410";
// SE_SD_SS_FOLDER_IS_SYNCING: a download asked for in a folder that is not
// selective.
constexpr const char* kSyncingErrorCode = "1000000000409";
constexpr const char* kScreenshot = "desktop-ui-error-screenshot.png";

class DesktopUIAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {kCurl, kPython}) ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed";
        ASSERT_FALSE(bus_.Address().empty());
        storage_ = home_.path() + "/storage";
        folder_ = home_.path() + "/photos";
        bin_ = home_.path() + "/bin";  // no spaces in a temporary folder's name
        runtime_ = home_.path() + "/runtime";
        opened_ = home_.path() + "/xdg-open.log";
        for (const std::string& dir : {storage_, folder_, bin_, runtime_})
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        ASSERT_TRUE(testsupport::WriteFile(folder_ + "/a.txt", "a file only this agent holds"));
        // xdg-open, without a desktop environment it recognises, hands an
        // address to $BROWSER: a script that writes it, one line a call
        // (xdg-open splits $BROWSER at spaces: its folder has none).
        const std::string opener = bin_ + "/browser";
        ASSERT_TRUE(testsupport::WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_ + "'\n"));
        ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);
        const testsupport::ToolRun writer =
            testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, home_.path(), {storage_, kUser, kPassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        // Every log line; folders from the configuration file keep the web UI
        // on only with the debug feature 0x80.
        ASSERT_TRUE(testsupport::WriteFile(storage_ + "/debug.txt", "FFFFFFFF\n80\n"));

        testsupport::HeldLoopbackPort web, listen;
        webPort_ = web.port();
        const uint16_t listenPort = listen.port();
        ASSERT_NE(webPort_, 0);
        ASSERT_NE(listenPort, 0);
        web.Release();
        listen.Release();
        // The folder has a priority peer that never comes: its file has no
        // copy there.
        const std::string config = home_.path() + "/agent.json";
        ASSERT_TRUE(testsupport::WriteFile(
            config, "{\"use_gui\": true, \"storage_path\": \"storage\", \"device_name\": \"desktop-ui-box\","
                    " \"listening_port\": " + std::to_string(listenPort) +
                        ", \"use_upnp\": false, \"management_server\": {\"host\": \"127.0.0.1:1\"},"
                        " \"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort_) +
                        "\"}, \"priority_peers\": \"" + kPriorityPeer +
                        "\", \"shared_folders\": [{\"secret\": \"A" + std::string(32, 'E') + "\", \"dir\": \"" +
                        folder_ + "\", \"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": false,"
                        " \"known_hosts\": []}]}\n"));
        agent_ = std::make_unique<testsupport::AgentProcess>(
            "/usr/bin/env", home_.path(),
            std::vector<std::string>{"-u", "WAYLAND_DISPLAY", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION",
                                     "DISPLAY=:99", "BROWSER=" + opener,
                                     // No application of the machine's takes web addresses.
                                     "XDG_DATA_DIRS=" + bin_, "XDG_DATA_HOME=" + home_.path() + "/data",
                                     "XDG_CONFIG_HOME=" + home_.path() + "/config",
                                     // The file-manager link's socket goes here.
                                     "XDG_RUNTIME_DIR=" + runtime_,
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(), QUORBEL_AGENT_BINARY, "--config",
                                     // Only the quit opens the main window.
                                     config, "--minimized"});
        ASSERT_TRUE(testsupport::WaitAgentStarted(*agent_, storage_, std::chrono::seconds(60))) << Log();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ConnectsToLoopback(webPort_); })) << Log();
    }
    void TearDown() override {
        if (agent_ && agent_->Running()) testsupport::StopAgent(*agent_, SIGKILL, std::chrono::seconds(30));
    }

    std::string Log() { return testsupport::ReadAgentLog(storage_) + (agent_ ? agent_->Output() : std::string()); }
    std::string WebUrl() const { return "http://127.0.0.1:" + std::to_string(webPort_); }
    std::vector<std::string> Opened() {
        std::vector<std::string> lines;
        std::string line;
        for (char c : testsupport::ReadFile(opened_)) {
            if (c != '\n') {
                line += c;
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        return lines;
    }

    // A web UI request with the login and the test's cookie jar.
    testsupport::CurlReply Web(const std::string& target, int maxSeconds = 30) {
        const std::string jar = home_.path() + "/cookies";
        return testsupport::ParseCurlReply(
            testsupport::RunTool(kCurl, home_.path(),
                                 {"-s", "-i", "--max-time", std::to_string(maxSeconds), "-c", jar, "-b", jar, "-u",
                                  std::string(kUser) + ":" + kPassword, WebUrl() + target})
                .output);
    }
    std::string PageToken() {
        const testsupport::CurlReply reply = Web("/gui/token.html");
        const std::string token = testsupport::WebUiTokenOf(reply);
        if (token.empty()) ADD_FAILURE() << "no token: " << reply.raw;
        return token;
    }

    PrivateSessionBus bus_;
    testsupport::TempDir home_{"desktop-ui-agent-"};
    std::string storage_, folder_, bin_, runtime_, opened_;
    uint16_t webPort_ = 0;
    std::unique_ptr<testsupport::AgentProcess> agent_;
};

TEST_F(DesktopUIAgentTest, QuittingBehindAPriorityPeerAsksThePageAndTheAgentKeepsRunning) {
    FakeService watcher(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        [](const FakeService::Call&, sd_bus_message*) { return 0; });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Log().find("has up diff for own files") != std::string::npos; }))
        << Log();

    // The page waits for events, as the shipped page does.
    const std::string token = PageToken();
    ASSERT_FALSE(token.empty());
    auto poll = std::async(std::launch::async, [&] {
        for (int i = 0; i < 6; ++i) {
            const testsupport::CurlReply reply = Web("/gui/?action=events&token=" + token, 60);
            if (reply.body.find("\"id\":46") != std::string::npos) return reply.body;
        }
        return std::string("(no callback 46)");
    });

    ASSERT_TRUE(watcher.WaitForCalls(1)) << Log();
    const std::string item = watcher.Calls()[0].strings.at(0);
    sd_bus* client = bus_.Connect();
    ASSERT_NE(client, nullptr);
    const int32_t quit = MenuItemId(client, item, "Quit ");
    ASSERT_GT(quit, 0) << Log();
    ASSERT_TRUE(ClickMenuItem(client, item, quit));
    sd_bus_flush_close_unref(client);

    ASSERT_EQ(poll.wait_for(std::chrono::seconds(300)), std::future_status::ready);
    const std::string events = poll.get();
    EXPECT_NE(events.find("unsyncedWithPriorityPeers"), std::string::npos) << events;
    EXPECT_NE(events.find("photos"), std::string::npos) << events;
    // The page was brought to the user: the main window is the web UI in the browser.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Opened().empty(); })) << Log();
    const std::vector<std::string> opened = Opened();
    ASSERT_EQ(opened.size(), 1u) << testsupport::ReadFile(opened_);
    EXPECT_EQ(opened[0], WebUrl() + "/gui/");
    EXPECT_TRUE(agent_->Running());
    EXPECT_NE(Log().find("[UI] Quit: the page asks the user first"), std::string::npos);
    EXPECT_EQ(testsupport::StopAgent(*agent_, SIGTERM, std::chrono::seconds(60)), 0) << Log();
}

// A download asked for in a folder that is not selective is refused with an
// error window: the browser is handed its address once.
TEST_F(DesktopUIAgentTest, AnErrorRaisedInAFolderOpensItsWindowsAddressOnce) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Log().find("has up diff for own files") != std::string::npos; }))
        << Log();
    testsupport::FileManagerLinkClient link(runtime_ + "/orvanti-quorbel-agent/cfport_sync");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return link.Connect(); })) << Log();
    EXPECT_EQ(link.Request(1, "[" + testsupport::Quoted(folder_ + "/a.txt") + "]"), std::optional<std::string>(""))
        << Log();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Opened().empty(); })) << Log();
    // Nothing else follows.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<std::string> opened = Opened();
    ASSERT_EQ(opened.size(), 1u) << testsupport::ReadFile(opened_);
    EXPECT_EQ(opened[0], WebUrl() + "/gui/#error/" + kSyncingErrorCode);
    EXPECT_TRUE(agent_->Running());
}

// An error window's address, as the desktop UI opens it in the browser: the
// shipped page shows the error's view there.
TEST_F(DesktopUIAgentTest, TheShippedPageShowsAnErrorWindowsAddress) {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
        ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
    const std::string screenshot = (std::filesystem::current_path() / kScreenshot).string();
    testsupport::AgentProcess check(
        kPython, home_.path(),
        {std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/check_webui_route.py", "--url", WebUrl(), "--user",
         kUser, "--password", kPassword, "--route", std::string("error/") + kErrorCode, "--title",
         "The agent could not do that", "--text", "Error 410", "--screenshot", screenshot});
    EXPECT_EQ(check.WaitExit(std::chrono::seconds(150)), 0) << check.Output() << "\n" << Log();
    std::cout << "desktop UI error view screenshot: " << screenshot << std::endl;
}

}  // namespace desktop_ui_agent_test
