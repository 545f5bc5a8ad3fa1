// The application delegate of the real agent on the desktop road: a private
// session bus, a private bus standing in for the system bus with a login
// manager written here, a recording browser behind xdg-open, the system's
// xdg-mime, and the web UI on a loopback port. The first start opens the main
// window, makes the agent the handler of its URL scheme and stores its
// version; the machine's wake reaches the core as a network change; a start
// with "--minimized" opens no window.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/SessionBus.h"
#include "desktop/WakeWatcher.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/Sandbox.h"
#include "support/TestFiles.h"
#include "util/process/Version.h"

namespace app_delegate_agent_test {

constexpr const char* kXdgMime = "/usr/bin/xdg-mime";
constexpr const char* kWakeLine = "Got network change event (suggested type: WIRED_NETWORK)";

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

class AppDelegateAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(kXdgMime, X_OK), 0) << kXdgMime << " is not installed (Debian package xdg-utils)";
        ASSERT_FALSE(session_.Address().empty());
        ASSERT_FALSE(system_.Address().empty());
        storage_ = home_.path() + "/storage";
        bin_ = home_.path() + "/bin";  // no spaces in a temporary folder's name
        opened_ = home_.path() + "/xdg-open.log";
        for (const std::string& dir : {storage_, bin_}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        // xdg-open, without a desktop environment it recognises, hands an
        // address to $BROWSER: a script that writes it, one line a call.
        browser_ = bin_ + "/browser";
        ASSERT_TRUE(testsupport::WriteFile(browser_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_ + "'\n"));
        ASSERT_EQ(::chmod(browser_.c_str(), 0700), 0);
        // Every log line: the network change is a masked one.
        ASSERT_TRUE(testsupport::WriteFile(storage_ + "/debug.txt", "FFFFFFFF\n80\n"));
        testsupport::HeldLoopbackPort web, listen;
        webPort_ = web.port();
        listenPort_ = listen.port();
        ASSERT_NE(webPort_, 0);
        ASSERT_NE(listenPort_, 0);
        web.Release();
        listen.Release();
        config_ = home_.path() + "/agent.json";
        ASSERT_TRUE(testsupport::WriteFile(
            config_, "{\"use_gui\": true, \"storage_path\": \"storage\", \"device_name\": \"delegate-box\","
                     " \"listening_port\": " + std::to_string(listenPort_) +
                         ", \"use_upnp\": false, \"management_server\": {\"host\": \"127.0.0.1:1\"},"
                         " \"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort_) + "\"}}\n"));
    }
    void TearDown() override {
        if (agent_ && agent_->Running()) testsupport::StopAgent(*agent_, SIGKILL, std::chrono::seconds(30));
    }

    void Start(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"-u", "WAYLAND_DISPLAY", "-u", "XDG_CURRENT_DESKTOP", "-u",
                                         "DESKTOP_SESSION", "DISPLAY=:99", "BROWSER=" + browser_,
                                         // No application of the machine's takes web addresses.
                                         "XDG_DATA_DIRS=" + bin_, "XDG_DATA_HOME=" + home_.path() + "/data",
                                         "XDG_CONFIG_HOME=" + home_.path() + "/config",
                                         "DBUS_SESSION_BUS_ADDRESS=" + session_.Address(),
                                         "DBUS_SYSTEM_BUS_ADDRESS=" + system_.Address(), QUORBEL_AGENT_BINARY,
                                         "--config", config_};
        args.insert(args.end(), options.begin(), options.end());
        agent_ = std::make_unique<testsupport::AgentProcess>("/usr/bin/env", home_.path(), args);
        ASSERT_TRUE(testsupport::WaitAgentStarted(*agent_, storage_, std::chrono::seconds(60))) << Log();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ConnectsToLoopback(webPort_); })) << Log();
    }
    void Stop() { EXPECT_EQ(testsupport::StopAgent(*agent_, SIGTERM, std::chrono::seconds(60)), 0) << Log(); }

    std::string Log() { return testsupport::ReadAgentLog(storage_) + (agent_ ? agent_->Output() : std::string()); }
    std::string WebUrl() const { return "http://127.0.0.1:" + std::to_string(webPort_); }
    size_t OpenedCount() { return CountOf(testsupport::ReadFile(opened_), "\n"); }

    PrivateSessionBus session_;
    PrivateSessionBus system_;
    FakeService login_{system_, WakeWatcher::kLoginManager, WakeWatcher::kLoginManagerPath, nullptr};
    testsupport::TempDir home_{"app-delegate-agent-"};
    std::string storage_, bin_, opened_, browser_, config_;
    uint16_t webPort_ = 0, listenPort_ = 0;
    std::unique_ptr<testsupport::AgentProcess> agent_;
};

TEST_F(AppDelegateAgentTest, TheFirstStartOpensTheMainWindowRegistersTheSchemeAndHearsTheWake) {
    Start({});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return OpenedCount() >= 1; })) << Log();
    EXPECT_EQ(testsupport::ReadFile(opened_), WebUrl() + "/gui/\n");

    // The scheme's entry, made the default by the system's xdg-mime.
    const std::string entry = home_.path() + "/data/applications/orvanti-quorbel-agent.desktop";
    const std::string mimeapps = home_.path() + "/config/mimeapps.list";
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        return testsupport::ReadFile(mimeapps).find("x-scheme-handler/qvmquorbel=orvanti-quorbel-agent.desktop") !=
               std::string::npos;
    })) << testsupport::ReadFile(mimeapps) << Log();
    EXPECT_NE(testsupport::ReadFile(entry).find("\nMimeType=x-scheme-handler/qvmquorbel;\n"), std::string::npos);
    EXPECT_EQ(ModeOf(entry), 0644u);
    const std::string version = home_.path() + "/config/orvanti-quorbel-agent/APPLICATION_VERSION";
    EXPECT_EQ(testsupport::ReadFile(version), GetAppVersion().ToString());
    EXPECT_EQ(ModeOf(version), 0600u);

    // Going to sleep is no change; waking is one.
    const size_t before = CountOf(Log(), kWakeLine);
    for (int going : {1, 0}) {
        login_.Emit(
            "PrepareForSleep", [going](sd_bus_message* m) { return sd_bus_message_append(m, "b", going); },
            WakeWatcher::kLoginManagerInterface);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CountOf(Log(), kWakeLine) > before; })) << Log();
    EXPECT_EQ(CountOf(Log(), "[UI] The machine woke from sleep"), 1u) << Log();
    Stop();

    // As the autostart entry starts it: no window.
    Start({"--minimized"});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Log().find("[UI] Started minimized") != std::string::npos; }))
        << Log();
    EXPECT_EQ(OpenedCount(), 1u) << testsupport::ReadFile(opened_);
    Stop();
}

}  // namespace app_delegate_agent_test
