// The agent's own windows, end to end: the real agent on the desktop road on
// a private session bus and an X display of the test's (Xvfb), its windows in
// the real window host with WebKitGTK, a UI folder (--uipath) whose page
// drives the page object and reports each result through the page's
// "openurl" (xdg-open hands it to a recording browser), the test's file
// chooser portal, notification server and clipboard tool. The main window
// opens at start and shows its page from trovelui://sync/; "version" from the
// page answers the agent's version; the folder chooser asks the portal; a
// load of another scheme is refused and a web link goes to the browser; the
// agent itself never maps a window library, and its end ends the host.
// Started minimized, the tray's
// "Open", a second start and a new host after the old one was killed bring
// the window. A screenshot of the window stays in the build folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/AgentActivation.h"
#include "desktop/ChooserPortal.h"
#include "desktop/NotificationPresenter.h"
#include "desktop/SessionBus.h"
#include "desktop/TrayMenuClient.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/Sandbox.h"
#include "support/TestFiles.h"
#include "support/VirtualDisplay.h"
#include "support/XKeyboard.h"

namespace window_host_agent_test {

constexpr auto kPageWait = std::chrono::seconds(60);
constexpr const char* kReportPrefix = "http://127.0.0.1:9/report?";
// A web link the page follows (any port a browser does not refuse).
constexpr const char* kWebLink = "http://127.0.0.1:44444/link";
constexpr const char* kChosenUri = "file:///srv/chosen%20folder";
constexpr const char* kScreenshot = "window-host-main-window.png";
// Libraries only the window host may map.
const char* const kWindowLibraries[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"};

constexpr const char* kWindowKinds = R"([
  {"id": "main", "html": "index.html", "width": 640, "height": 480},
  {"id": "error", "html": "index.html", "width": 420, "height": 300, "resizeable": false, "topmost": true}
])";

constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Window test</title>
<style>body { font: 28px sans-serif; background: #dfe; }</style></head>
<body><h1 id="state">Loading</h1><script src="test.js"></script></body></html>
)";

// Each step's result goes out as "report?<step>=<value>"; "after" and
// "done" are sent last.
constexpr const char* kPageScript = R"((async function () {
  var handler = window.webkit.messageHandlers.jsToNativeHandler;
  function member(m, t, args) { return handler.postMessage({ m: m, t: t, args: args }); }
  function report(step, value) {
    return member('openurl', 0, { url: 'http://127.0.0.1:9/report?' + step + '=' + encodeURIComponent(value) });
  }
  await report('page', location.href);
  await report('size', innerWidth + 'x' + innerHeight);
  await report('debugtools', String(await member('debugtools', 2)));
  var version = JSON.parse(await member('callapi', 0, { type: 1, action: 'version', params: '', async: false }));
  document.getElementById('state').textContent = 'Agent ' + version.value;
  await report('version', version.value);
  await report('folder', await member('showchoosefolderdialog', 0, { path: '/tmp' }));
  await member('copytoclipboard', 0, { text: 'copied from the page' });
  await member('shownotification', 0, { title: 'Page title', message: 'Page message', type: 0, param: '' });
  location.href = 'about:blank';
  setTimeout(function () {
    report('after', location.href).then(function () {
      location.href = 'http://127.0.0.1:44444/link';
      return report('done', '1');
    });
  }, 1000);
})();
)";

std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The mapped files of a process whose paths hold one of the names.
std::vector<std::string> MappedOf(pid_t pid, const char* const* names, size_t count) {
    std::vector<std::string> found;
    // A read of a process that is going away fails: no stream that throws then.
    std::istringstream maps(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        for (size_t i = 0; i < count; ++i)
            if (line.find(names[i]) != std::string::npos) found.push_back(line.substr(line.find('/')));
    }
    return found;
}

// The window host the agent started: a child of pid running the host program.
pid_t WindowHostOf(pid_t agent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = testsupport::ReadFile(entry.path() / "stat");
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (parent == agent && !error && exe.filename() == "quorbel-window-host") return std::stoi(name);
    }
    return -1;
}

class WindowHostAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.Address().empty());
        ASSERT_FALSE(display_.Name().empty());
        ASSERT_EQ(::access(QUORBEL_WINDOW_HOST_BINARY, X_OK), 0) << QUORBEL_WINDOW_HOST_BINARY;
        storage_ = home_.path() + "/storage";
        ui_ = home_.path() + "/ui";
        bin_ = home_.path() + "/bin";
        runtime_ = home_.path() + "/runtime";
        opened_ = home_.path() + "/opened.log";
        clipboard_ = home_.path() + "/clipboard.txt";
        for (const std::string& dir : {storage_, ui_, bin_, runtime_}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        ASSERT_TRUE(testsupport::WriteFile(ui_ + "/config.json", kWindowKinds));
        ASSERT_TRUE(testsupport::WriteFile(ui_ + "/index.html", kPage));
        ASSERT_TRUE(testsupport::WriteFile(ui_ + "/test.js", kPageScript));
        // xdg-open hands a web address to $BROWSER when no application of
        // XDG_DATA_DIRS takes it; GTK still finds the MIME database there.
        const std::string browser = bin_ + "/browser";
        ASSERT_TRUE(testsupport::WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_ + "'\n"));
        ASSERT_EQ(::chmod(browser.c_str(), 0700), 0);
        ASSERT_EQ(::symlink("/usr/share/mime", (bin_ + "/mime").c_str()), 0);
        // The X11 clipboard's tool, first on PATH.
        const std::string xclip = bin_ + "/xclip";
        ASSERT_TRUE(testsupport::WriteFile(xclip, "#!/bin/sh\ncat > '" + clipboard_ + "'\n"));
        ASSERT_EQ(::chmod(xclip.c_str(), 0700), 0);
        ASSERT_TRUE(testsupport::WriteFile(storage_ + "/debug.txt", "FFFFFFFF\n0\n"));
        testsupport::HeldLoopbackPort listen;
        listenPort_ = listen.port();
        ASSERT_NE(listenPort_, 0);
        listen.Release();
        config_ = home_.path() + "/agent.json";
        ASSERT_TRUE(testsupport::WriteFile(
            config_, "{\"use_gui\": true, \"storage_path\": \"storage\", \"device_name\": \"window-box\","
                     " \"listening_port\": " + std::to_string(listenPort_) +
                         ", \"use_upnp\": false, \"management_server\": {\"host\": \"127.0.0.1:1\"}}\n"));
    }
    void TearDown() override {
        for (auto& agent : agents_)
            if (agent->Running()) testsupport::StopAgent(*agent, SIGKILL, std::chrono::seconds(30));
    }

    // An agent on the test's display and bus, with the extra arguments.
    testsupport::AgentProcess& Start(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-u", "WAYLAND_DISPLAY", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION",
                                      "DISPLAY=" + display_.Name(), "BROWSER=" + bin_ + "/browser",
                                      "PATH=" + bin_ + ":/usr/bin:/bin", "XDG_DATA_DIRS=" + bin_,
                                      "XDG_DATA_HOME=" + home_.path() + "/data",
                                      "XDG_CONFIG_HOME=" + home_.path() + "/config", "XDG_RUNTIME_DIR=" + runtime_,
                                      "DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(), QUORBEL_AGENT_BINARY, "--config",
                                      config_, "--uipath", ui_};
        args.insert(args.end(), extra.begin(), extra.end());
        agents_.push_back(std::make_unique<testsupport::AgentProcess>("/usr/bin/env", home_.path(), args));
        return *agents_.back();
    }

    std::string Log() {
        std::string out = testsupport::ReadAgentLog(storage_);
        for (auto& agent : agents_) out += agent->Output();
        return out;
    }

    std::vector<std::string> Opened() {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::ReadFile(opened_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The page's reports, step to value; xdg-open runs each on a thread of
    // its own, so they come in any order.
    std::map<std::string, std::vector<std::string>> Reports() {
        std::map<std::string, std::vector<std::string>> reports;
        for (const std::string& line : Opened()) {
            if (!line.starts_with(kReportPrefix)) continue;
            const std::string pair = line.substr(std::string(kReportPrefix).size());
            const size_t equals = pair.find('=');
            reports[pair.substr(0, equals)].push_back(Decode(pair.substr(equals + 1)));
        }
        return reports;
    }
    // Waits until the page reported step count times.
    bool WaitForReport(const std::string& step, size_t count = 1) {
        return testsupport::WaitUntil([&] { return Reports()[step].size() >= count; }, kPageWait);
    }

    PrivateSessionBus bus_;
    testsupport::TempDir home_{"window-host-agent-"};
    testsupport::VirtualDisplay display_{home_.path()};
    std::string storage_, ui_, bin_, runtime_, opened_, clipboard_, config_;
    uint16_t listenPort_ = 0;
    std::vector<std::unique_ptr<testsupport::AgentProcess>> agents_;
};

TEST_F(WindowHostAgentTest, TheMainWindowShowsThePageAndItsServicesReachIt) {
    FakeChooserPortal portal(bus_, {true, 0, {kChosenUri}});
    FakeService notifications(bus_, NotificationPresenter::kService, NotificationPresenter::kPath,
                              [](const FakeService::Call& call, sd_bus_message* reply) {
                                  if (call.member != "Notify") return 0;
                                  return sd_bus_message_append(reply, "u", 7u);
                              });
    testsupport::AgentProcess& agent = Start({});
    ASSERT_TRUE(testsupport::WaitAgentStarted(agent, storage_, std::chrono::seconds(60))) << Log();
    for (const char* last : {"after", "done"}) ASSERT_TRUE(WaitForReport(last)) << last << "\n" << Log();
    std::map<std::string, std::vector<std::string>> reports = Reports();

    EXPECT_EQ(reports["page"], std::vector<std::string>{"trovelui://sync/index.html"});
    // The page has the size the window kind gives it; the title bar is on top.
    EXPECT_EQ(reports["size"], std::vector<std::string>{"640x480"});
    EXPECT_EQ(reports["debugtools"], std::vector<std::string>{"false"}) << "only with --debug or --debugui";
    ASSERT_EQ(reports["version"].size(), 1u);
    EXPECT_TRUE(reports["version"][0].starts_with(QUORBEL_TEST_VERSION)) << reports["version"][0];
    EXPECT_EQ(reports["folder"], std::vector<std::string>{"/srv/chosen folder"});
    ASSERT_TRUE(portal.WaitForCalls(1));
    EXPECT_TRUE(portal.Calls().front().directory);
    EXPECT_EQ(portal.Calls().front().currentFolder, std::optional<std::string>("/tmp"));
    // about:blank was refused: the page stayed.
    EXPECT_EQ(reports["after"], std::vector<std::string>{"trovelui://sync/index.html"});
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            for (const std::string& line : Opened())
                if (line == kWebLink) return true;
            return false;
        },
        kPageWait))
        << "the web link did not reach the browser\n" << Log();
    EXPECT_EQ(testsupport::ReadFile(clipboard_), "copied from the page");
    ASSERT_TRUE(notifications.WaitForCalls(1));
    bool notified = false;
    for (const FakeService::Call& call : notifications.Calls()) {
        if (call.member != "Notify") continue;
        notified = std::find(call.strings.begin(), call.strings.end(), "Page title") != call.strings.end() &&
                   std::find(call.strings.begin(), call.strings.end(), "Page message") != call.strings.end();
    }
    EXPECT_TRUE(notified) << "no notification with the page's texts";

    // The window's libraries are the window host's, never the agent's.
    const pid_t host = WindowHostOf(agent.pid());
    ASSERT_GT(host, 0) << "no window host under the agent";
    EXPECT_FALSE(MappedOf(host, kWindowLibraries, std::size(kWindowLibraries)).empty());
    EXPECT_EQ(MappedOf(agent.pid(), kWindowLibraries, std::size(kWindowLibraries)), std::vector<std::string>{});

    const std::string screenshot = (std::filesystem::current_path() / kScreenshot).string();
    std::string why;
    EXPECT_TRUE(display_.Screenshot(screenshot, &why)) << why;
    std::cout << "window host screenshot: " << screenshot << std::endl;

    // An agent that is told to end lets its window go and ends its host.
    EXPECT_EQ(testsupport::StopAgent(agent, SIGTERM, std::chrono::seconds(60)), 0) << Log();
    EXPECT_NE(::kill(host, 0), 0) << "the window host outlived the agent";
}

// The window opens only when asked for, and each way of asking brings it.
TEST_F(WindowHostAgentTest, StartedMinimizedTheWindowComesWhenAskedFor) {
    enum class Ask { kTray, kSecondStart, kAfterTheHostWasKilled };
    const struct {
        const char* what;
        Ask ask;
    } cases[] = {
        {"the tray's Open", Ask::kTray},
        {"a second start on the same storage folder", Ask::kSecondStart},
        {"the tray's Open after the window host was killed", Ask::kAfterTheHostWasKilled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        agents_.clear();
        std::filesystem::remove(opened_);
        testsupport::AgentProcess& agent = Start({"--minimized"});
        ASSERT_TRUE(testsupport::WaitAgentStarted(agent, storage_, std::chrono::seconds(60))) << Log();
        sd_bus* client = bus_.Connect();
        ASSERT_NE(client, nullptr);
        const std::string tray = "org.kde.StatusNotifierItem-" + std::to_string(agent.pid()) + "-1";
        ASSERT_TRUE(testsupport::WaitUntil([&] { return NameHasOwner(client, tray); }, kPageWait)) << Log();
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return NameHasOwner(client, AgentActivation::NameOf(agent.pid())); }, kPageWait))
            << Log();
        EXPECT_TRUE(Reports()["page"].empty()) << "a minimized start opened the window";
        size_t pages = 0;
        if (c.ask == Ask::kAfterTheHostWasKilled) {
            const int32_t open = MenuItemId(client, tray, "Open ");
            ASSERT_TRUE(ClickMenuItem(client, tray, open));
            ASSERT_TRUE(WaitForReport("page", ++pages)) << Log();
            const pid_t host = WindowHostOf(agent.pid());
            ASSERT_GT(host, 0);
            ASSERT_EQ(::kill(host, SIGKILL), 0);
            ASSERT_TRUE(testsupport::WaitUntil([&] { return WindowHostOf(agent.pid()) < 0; }, kPageWait));
        }
        if (c.ask == Ask::kSecondStart) {
            testsupport::AgentProcess& second = Start({});
            ASSERT_TRUE(testsupport::WaitUntil([&] { return !second.Running(); }, kPageWait)) << Log();
            EXPECT_TRUE(WaitForReport("page", ++pages)) << Log();
        } else {
            const int32_t open = MenuItemId(client, tray, "Open ");
            ASSERT_GE(open, 0);
            // A click that comes before the agent heard of the host's end
            // goes to the window that went: the user clicks again.
            ++pages;
            EXPECT_TRUE(testsupport::WaitUntil(
                [&] {
                    ClickMenuItem(client, tray, open);
                    return testsupport::WaitUntil([&] { return Reports()["page"].size() >= pages; },
                                                  std::chrono::seconds(5));
                },
                kPageWait))
                << Log();
        }
        EXPECT_TRUE(agent.Running()) << Log();
        sd_bus_flush_close_unref(client);
    }
}

// The headless road maps no window library: without a display, and with the
// configuration's UI switch off where a display is there.
TEST(HeadlessWindowLibrariesTest, TheHeadlessAgentMapsNoWindowLibrary) {
    const struct {
        const char* what;
        bool useGui;
    } cases[] = {{"no display", true}, {"use_gui false", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir home("headless-window-libraries-");
        const std::string storage = home.path() + "/storage";
        ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
        testsupport::HeldLoopbackPort listen;
        const uint16_t port = listen.port();
        listen.Release();
        const std::string config = home.path() + "/agent.json";
        ASSERT_TRUE(testsupport::WriteFile(
            config, std::string("{\"use_gui\": ") + (c.useGui ? "true" : "false") +
                        ", \"storage_path\": \"storage\", \"listening_port\": " + std::to_string(port) +
                        ", \"use_upnp\": false, \"management_server\": {\"host\": \"127.0.0.1:1\"}}\n"));
        std::vector<std::string> args{"-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"};
        if (c.useGui) args.insert(args.end(), {"-u", "DISPLAY"});
        else args.push_back("DISPLAY=:0");
        args.insert(args.end(), {QUORBEL_AGENT_BINARY, "--config", config});
        testsupport::AgentProcess agent("/usr/bin/env", home.path(), args);
        ASSERT_TRUE(testsupport::WaitAgentStarted(agent, storage, std::chrono::seconds(60)))
            << testsupport::ReadAgentLog(storage) << agent.Output();
        EXPECT_EQ(MappedOf(agent.pid(), kWindowLibraries, std::size(kWindowLibraries)), std::vector<std::string>{});
        EXPECT_EQ(WindowHostOf(agent.pid()), -1);
        testsupport::StopAgent(agent, SIGKILL, std::chrono::seconds(30));
    }
}

}  // namespace window_host_agent_test

namespace window_host_agent_test {

// The command line of a process, its arguments separated by NULs.
std::vector<std::string> CommandLineOf(pid_t pid) {
    std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

// A first start without a configuration on a desktop with a display: the
// configuration dialog of the window host asks for one (for the default
// storage folder's sync.conf); a dialog that ends without an answer leaves
// the hint, and the agent ends with 3.
TEST(ConfigDialogAgentTest, AFirstStartWithoutConfigurationShowsTheDialog) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    testsupport::TempDir home("config-dialog-agent-");
    testsupport::VirtualDisplay display(home.path());
    ASSERT_FALSE(display.Name().empty());
    FakeService notifications(bus, NotificationPresenter::kService, NotificationPresenter::kPath,
                              [](const FakeService::Call&, sd_bus_message* reply) {
                                  return sd_bus_message_append(reply, "u", 1u);
                              });
    const std::string data = home.path() + "/data";
    testsupport::AgentProcess agent("/usr/bin/env", home.path(),
                                    {"-u", "WAYLAND_DISPLAY", "DISPLAY=" + display.Name(), "XDG_DATA_HOME=" + data,
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), QUORBEL_AGENT_BINARY});
    pid_t dialog = -1;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (dialog = WindowHostOf(agent.pid())) > 0; }, kPageWait))
        << agent.Output();
    const std::vector<std::string> args = CommandLineOf(dialog);
    ASSERT_EQ(args.size(), 4u) << ::testing::PrintToString(args);
    EXPECT_EQ(args[1], "--config-dialog");
    EXPECT_EQ(args[2], data + "/Orvanti Quorbel Agent/sync.conf");
    EXPECT_TRUE(args[3].ends_with("/installclient")) << args[3];
    // The dialog on the screen, for a look.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string screenshot = (std::filesystem::current_path() / "window-host-config-dialog.png").string();
    std::string why;
    EXPECT_TRUE(display.Screenshot(screenshot, &why)) << why;
    std::cout << "configuration dialog screenshot: " << screenshot << std::endl;
    EXPECT_TRUE(notifications.Calls().empty()) << "the hint came with the dialog";

    ASSERT_EQ(::kill(dialog, SIGTERM), 0);
    EXPECT_EQ(agent.WaitExit(std::chrono::seconds(60)), 3) << agent.Output();
    ASSERT_TRUE(notifications.WaitForCalls(1)) << agent.Output();
    EXPECT_EQ(notifications.Calls()[0].member, "Notify");
}

}  // namespace window_host_agent_test

namespace window_host_agent_test {

// A first start as a new user makes it: no configuration, the dialog, OK on
// one of its tabs; the agent ends with 4 and starts again on its own, the
// configuration it was given in place, and that agent opens the main window
// (a configuration that does not say "use_gui" takes the desktop road).
TEST(ConfigDialogAgentTest, OkOnEachTabStartsTheAgentWithItsMainWindow) {
    enum class Tab { kConsole, kEditor };
    const struct {
        const char* what;
        Tab tab;
    } cases[] = {{"the management console's fields", Tab::kConsole}, {"the configuration's text", Tab::kEditor}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateSessionBus bus;
        ASSERT_FALSE(bus.Address().empty());
        testsupport::TempDir home("config-dialog-ok-");
        testsupport::VirtualDisplay display(home.path());
        ASSERT_FALSE(display.Name().empty());
        FakeService notifications(bus, NotificationPresenter::kService, NotificationPresenter::kPath,
                                  [](const FakeService::Call&, sd_bus_message* reply) {
                                      return sd_bus_message_append(reply, "u", 1u);
                                  });
        const std::string data = home.path() + "/data";
        const std::string storage = home.path() + "/storage";
        const std::string runtime = home.path() + "/runtime";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        testsupport::HeldLoopbackPort console;
        const std::string consolePort = std::to_string(console.port());
        testsupport::AgentProcess first(
            "/usr/bin/env", home.path(),
            {"-u", "WAYLAND_DISPLAY", "DISPLAY=" + display.Name(), "XDG_DATA_HOME=" + data,
             "XDG_CONFIG_HOME=" + home.path() + "/config", "XDG_RUNTIME_DIR=" + runtime,
             "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), QUORBEL_AGENT_BINARY});
        testsupport::XKeyboard keyboard(display.Name());
        ASSERT_TRUE(keyboard.Connected());
        testsupport::XKeyboard::WindowId dialog = 0;
        ASSERT_TRUE(testsupport::WaitUntil([&] { return (dialog = keyboard.FindWindow("Orvanti Quorbel Agent")) != 0; },
                                           kPageWait))
            << first.Output();
        keyboard.Focus(dialog);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.tab == Tab::kConsole) {
            keyboard.Press(XK_a, true);
            keyboard.Type("127.0.0.1");
            keyboard.Press(XK_p, true);
            keyboard.Type(consolePort);
            keyboard.Press(XK_s, true);
            keyboard.Type(storage);
        } else {
            ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
            keyboard.Press(XK_t, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            keyboard.Press(XK_Tab);
            keyboard.Type("{\"storage_path\": \"" + storage + "\", \"use_upnp\": false,\n"
                          " \"management_server\": {\"host\": \"127.0.0.1:" + consolePort + "\"}}\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string shot = (std::filesystem::current_path() /
                                  (c.tab == Tab::kConsole ? "window-host-config-dialog-console.png"
                                                          : "window-host-config-dialog-text.png")).string();
        std::string why;
        EXPECT_TRUE(display.Screenshot(shot, &why)) << why;
        keyboard.Press(XK_o, true);

        // The first agent hands over and ends with 4.
        EXPECT_EQ(first.WaitExit(std::chrono::seconds(60)), 4) << first.Output();
        const std::string conf = data + "/Orvanti Quorbel Agent/sync.conf";
        EXPECT_NE(testsupport::ReadFile(conf).find("127.0.0.1:" + consolePort), std::string::npos)
            << testsupport::ReadFile(conf);
        // The agent started again runs on the storage folder it was given.
        pid_t again = -1;
        const bool started = testsupport::WaitUntil(
            [&] {
                const std::string pid = testsupport::ReadFile(storage + "/sync.pid");
                if (pid.empty() || testsupport::ReadAgentLog(storage).find("] IPv6 is ") == std::string::npos)
                    return false;
                again = std::stoi(pid);
                return again > 0 && ::kill(again, 0) == 0;
            },
            kPageWait);
        ASSERT_TRUE(started) << testsupport::ReadFile(conf) << "\n" << testsupport::ReadAgentLog(storage)
                             << testsupport::ReadAgentLog(data + "/Orvanti Quorbel Agent");
        // Not a child of ours: ended by its pid however the case ends.
        std::unique_ptr<void, std::function<void(void*)>> stop(reinterpret_cast<void*>(1), [again](void*) {
            ::kill(again, SIGTERM);
            testsupport::WaitUntil([&] { return ::kill(again, 0) != 0; }, std::chrono::seconds(30));
            if (::kill(again, 0) == 0) ::kill(again, SIGKILL);
        });
        // Its main window: a window host of its own with a window on the screen.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return WindowHostOf(again) > 0 && keyboard.ViewableWindows() > 0; }, kPageWait))
            << testsupport::ReadAgentLog(storage);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const std::string main = (std::filesystem::current_path() /
                                  (c.tab == Tab::kConsole ? "window-host-first-start-main-console.png"
                                                          : "window-host-first-start-main-text.png")).string();
        EXPECT_TRUE(display.Screenshot(main, &why)) << why;
        std::cout << "first start screenshots: " << shot << ", " << main << std::endl;
    }
}

}  // namespace window_host_agent_test
