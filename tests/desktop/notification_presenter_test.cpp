// The notification presenter and the platform hooks against a private session
// bus with a notification server, a file manager and a settings portal
// written here.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/services/SyncNotification.h"
#include "settings/GlobalSettings.h"
#include "desktop/DesktopBus.h"
#include "desktop/DesktopPlatform.h"
#include "desktop/NotificationPresenter.h"
#include "desktop/SessionBus.h"
#include "gui/webui/SyncUIListener.h"
#include "util/SyncPlatformApi.h"
#include "util/print/LogPrint.h"

namespace {

// A folder (by default one whose name holds a space), removed with what it holds.
class TempFolder {
public:
    explicit TempFolder(std::string pattern = "/tmp/received files XXXXXX") {
        if (mkdtemp(pattern.data())) path_ = pattern.c_str();
        EXPECT_FALSE(path_.empty());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    operator const std::string&() const { return path_; }  // NOLINT: used as its path
    std::string operator+(const char* tail) const { return path_ + tail; }

private:
    std::string path_;
};

// The log lines written while it lives, every category on.
class LogCapture : public LogLineSink {
public:
    LogCapture() : previous_(SetLogLineSink(this)) {}
    ~LogCapture() { SetLogLineSink(previous_); }
    bool LogMask(uint32_t* mask) const override {
        *mask = 0xffffffffu;
        return true;
    }
    bool FeaturesMask(uint32_t* mask) const override {
        *mask = 0;
        return true;
    }
    void WriteFormatted(const char* fmt, va_list ap) override {
        char line[1024];
        vsnprintf(line, sizeof line, fmt, ap);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    }
    bool HasOutput() const override { return true; }
    void Flush() override {}
    // The lines that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            const size_t at = line.find(prefix);
            if (at != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }

private:
    LogLineSink* previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

// The agent's side: its bus served on a thread of the test, with the
// presenter and the platform hooks made on that loop.
class DesktopSide {
public:
    explicit DesktopSide(const PrivateSessionBus& session) : bus_(session.Address()) {
        EXPECT_TRUE(bus_.Connected());
        presenter_ = std::make_unique<NotificationPresenter>(bus_);
        platform_ = std::make_unique<DesktopPlatform>(bus_, presenter_.get());
        loop_ = std::thread([this] { bus_.Run(); });
    }
    ~DesktopSide() {
        OnLoop([this] {
            platform_.reset();
            presenter_.reset();
        });
        bus_.Stop();
        loop_.join();
    }

    template <class F>
    auto OnLoop(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        bus_.Post([&task] { task(); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "loop stalled";
        return result.get();
    }

    // Every message the named services sent before this call has been handled
    // by the loop, and whatever the loop sent them meanwhile has reached them:
    // each service answers a ping only after what came before it.
    void Settle(const std::vector<const char*>& services) {
        for (const char* service : services) {
            std::promise<void> done;
            bus_.Post([&] {
                bus_.Call(service, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                          [&done](sd_bus_message*, const sd_bus_error*) { done.set_value(); });
            });
            ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
    }

    DesktopBus& Bus() { return bus_; }
    NotificationPresenter& Presenter() { return *presenter_; }

private:
    DesktopBus bus_;
    std::unique_ptr<NotificationPresenter> presenter_;
    std::unique_ptr<DesktopPlatform> platform_;
    std::thread loop_;
};

class NotificationPresenterTest : public ::testing::Test {
protected:
    NotificationPresenterTest()
        : server_(session_, kNotifications, "/org/freedesktop/Notifications",
                  [this](const FakeService::Call& call, sd_bus_message* reply) {
                      if (call.member != "Notify") return 0;
                      return sd_bus_message_append(reply, "u", ++lastId_);
                  }),
          fileManager_(session_, kFileManager, "/org/freedesktop/FileManager1",
                       [](const FakeService::Call&, sd_bus_message*) { return 0; }) {}

    // Posts count notifications that each reveal <folder>/file-<i> and waits
    // until the server has them; the server's ids are 1 to count in order.
    void PostOpenPaths(int count) {
        const size_t before = server_.Calls().size();
        for (int i = 0; i < count; ++i) {
            desktop_.Presenter().ShowNotification(std::make_shared<SyncNotificationOpenPath>(
                "File received", "Title " + std::to_string(i), "Text", folder_,
                std::vector<std::string>{"file " + std::to_string(i)}, 0));
        }
        ASSERT_TRUE(server_.WaitForCalls(before + count));
        desktop_.Settle({kNotifications});
    }
    // Spaces are the only characters of these paths that need encoding.
    static std::string Uri(const std::string& path) {
        std::string out = "file://";
        for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
        return out;
    }
    std::string UriOf(int i) { return Uri(folder_ + "/file " + std::to_string(i)); }

    void Click(uint32_t id, const char* action = "default") {
        server_.Emit("ActionInvoked",
                     [=](sd_bus_message* m) { return sd_bus_message_append(m, "us", id, action); });
    }
    // The file manager calls so far, once everything sent has arrived.
    std::vector<FakeService::Call> Revealed() {
        desktop_.Settle({kNotifications, kFileManager});
        return fileManager_.Calls();
    }

    PrivateSessionBus session_;
    uint32_t lastId_ = 0;  // server thread only
    FakeService server_;
    FakeService fileManager_;
    DesktopSide desktop_{session_};
    TempFolder folder_;
};

TEST_F(NotificationPresenterTest, NotifyCarriesTitleTextAndTheDefaultAction) {
    desktop_.Presenter().ShowNotification(
        std::make_shared<SyncNotificationDoNothing>("Info", "Folder shared", "Two files arrived", 1));
    ASSERT_TRUE(server_.WaitForCalls(1));
    const FakeService::Call call = server_.Calls().at(0);
    EXPECT_EQ(call.member, "Notify");
    EXPECT_EQ(call.signature, "susssasa{sv}i");
    // app_name, app_icon, summary, body, then the actions as key and label.
    EXPECT_EQ(call.strings, (std::vector<std::string>{"Quorbel Agent", "", "Folder shared", "Two files arrived",
                                                      "default", ""}));
    // replaces_id 0 and the server's own expiry.
    EXPECT_EQ(call.numbers, (std::vector<int64_t>{0, -1}));
}

TEST_F(NotificationPresenterTest, TheUIListenersFanOutReachesTheServer) {
    InitGlobalSettingsTable();
    SyncUIListenerController& controller = *SyncUIListenerController::GetInstance();
    controller.SetNotificationsEnabled(true);
    ASSERT_TRUE(controller.AddListener({&desktop_.Presenter(), "NotificationPresenter"}));
    controller.ShowNotification(std::make_shared<SyncNotificationDoNothing>("Info", "From the core", "Text", 1));
    controller.RemoveListener(&desktop_.Presenter());
    controller.SetNotificationsEnabled(false);
    InitGlobalSettingsTable();
    ASSERT_TRUE(server_.WaitForCalls(1));
    EXPECT_EQ(server_.Calls().at(0).strings.at(2), "From the core");
}

TEST_F(NotificationPresenterTest, AClickOnAnOpenPathNotificationReachesTheFileManagerWithTheFilesUri) {
    PostOpenPaths(2);
    Click(2);
    const auto calls = Revealed();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "ShowItems");
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{UriOf(1), ""}));
}

TEST_F(NotificationPresenterTest, APathWithoutNamesShowsAFolderOrSelectsAFile) {
    const std::string file = folder_ + "/a file.txt";
    std::ofstream(file) << "x";
    struct Case {
        std::string path;
        const char* member;
    };
    const std::vector<Case> cases = {{folder_, "ShowFolders"}, {file, "ShowItems"}};
    for (size_t i = 0; i < cases.size(); ++i) {
        desktop_.Presenter().ShowNotification(std::make_shared<SyncNotificationOpenPath>(
            "Info", "T", "X", cases[i].path, std::vector<std::string>{}, 0));
        ASSERT_TRUE(server_.WaitForCalls(i + 1));
        desktop_.Settle({kNotifications});
        Click(static_cast<uint32_t>(i + 1));
        const auto calls = Revealed();
        ASSERT_EQ(calls.size(), i + 1);
        EXPECT_EQ(calls[i].member, cases[i].member) << cases[i].path;
        EXPECT_EQ(calls[i].strings, (std::vector<std::string>{Uri(cases[i].path), ""}));
    }
}

TEST_F(NotificationPresenterTest, TheHundredAndSecondNotificationReusesSlotZeroAndTheOldClickRunsNothing) {
    PostOpenPaths(102);
    EXPECT_EQ(desktop_.OnLoop([this] { return desktop_.Presenter().SlotOfServerId(101); }), 100);
    EXPECT_EQ(desktop_.OnLoop([this] { return desktop_.Presenter().SlotOfServerId(102); }), 0);
    Click(1);  // slot 0's first notification: its slot now holds the 102nd
    EXPECT_TRUE(Revealed().empty());
    Click(102);
    const auto calls = Revealed();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].strings.at(0), UriOf(101));
}

TEST_F(NotificationPresenterTest, ADismissalRunsNothing) {
    PostOpenPaths(1);
    server_.Emit("NotificationClosed", [](sd_bus_message* m) { return sd_bus_message_append(m, "uu", 1u, 2u); });
    EXPECT_TRUE(Revealed().empty());
    Click(1);  // after its close the notification has no way back
    EXPECT_TRUE(Revealed().empty());
}

TEST_F(NotificationPresenterTest, MalformedActionInvokedIsIgnored) {
    PostOpenPaths(1);
    struct Case {
        const char* what;
        std::function<int(sd_bus_message*)> append;
    };
    const std::vector<Case> cases = {
        {"unknown id", [](sd_bus_message* m) { return sd_bus_message_append(m, "us", 77u, "default"); }},
        {"id as text", [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "1", "default"); }},
        {"no action key", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 1u); }},
        {"extra argument", [](sd_bus_message* m) { return sd_bus_message_append(m, "uss", 1u, "default", "x"); }},
        {"other action key", [](sd_bus_message* m) { return sd_bus_message_append(m, "us", 1u, "reply"); }},
    };
    for (const Case& c : cases) {
        server_.Emit("ActionInvoked", c.append);
        EXPECT_TRUE(Revealed().empty()) << c.what;
    }
    // A well-formed click from a connection other than the server's.
    sd_bus* other = session_.Connect();
    ASSERT_NE(other, nullptr);
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(other, &m, "/org/freedesktop/Notifications", kNotifications, "ActionInvoked"),
              0);
    ASSERT_GE(sd_bus_message_append(m, "us", 1u, "default"), 0);
    ASSERT_GE(sd_bus_send(other, m, nullptr), 0);
    sd_bus_message_unref(m);
    sd_bus_flush(other);
    // Its signal went before this ping's reply, from the same sender.
    ASSERT_GE(sd_bus_call_method(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                                 "Ping", nullptr, nullptr, ""),
              0);
    sd_bus_flush_close_unref(other);
    EXPECT_TRUE(Revealed().empty()) << "foreign sender";

    Click(1);
    EXPECT_EQ(Revealed().size(), 1u);
}

TEST_F(NotificationPresenterTest, AnAlertAlsoBecomesANotification) {
    PlatformApi::ShowAlert("Disk full", "Free some space");
    ASSERT_TRUE(server_.WaitForCalls(1));
    const FakeService::Call call = server_.Calls().at(0);
    EXPECT_EQ(call.strings.at(2), "Disk full");
    EXPECT_EQ(call.strings.at(3), "Free some space");
}

TEST(NotificationPresenterNoServer, WithoutANotificationServerTheRequestFailsAndIsLogged) {
    PrivateSessionBus session;
    LogCapture log;
    DesktopSide desktop(session);
    desktop.Presenter().ShowNotification(std::make_shared<SyncNotificationDoNothing>("Info", "T", "X", 0));
    // The bus answers for the missing name before it answers the ping.
    desktop.Settle({"org.freedesktop.DBus"});
    EXPECT_EQ(desktop.OnLoop([&] { return desktop.Presenter().SlotOfServerId(1); }), -1);
    const auto lines = log.Lines("[MN]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[MN]: Posting user notification Info[0]");
    EXPECT_EQ(lines[1], "[MN]: Show user notification: Info[0]");
    EXPECT_EQ(lines[2].rfind("[MN]: Error while adding notification request: ", 0), 0u) << lines[2];
}

TEST(DesktopBusTest, WithoutADesktopSessionThereIsNoConnectionAndOnlyThePostingLine) {
    LogCapture log;
    DesktopBus bus(false);
    EXPECT_FALSE(bus.Connected());
    NotificationPresenter presenter(bus);
    presenter.Present(std::make_shared<SyncNotificationDoNothing>("Info", "T", "X", 0));
    EXPECT_EQ(presenter.SlotOfServerId(1), -1);
    EXPECT_EQ(log.Lines("[MN]"), (std::vector<std::string>{"[MN]: Posting user notification Info[0]"}));
    EXPECT_TRUE(log.Lines("[UI]").empty());  // the session check's caller says it
}

TEST(DesktopBusTest, PostedWorkRunsOnTheLoopInOrder) {
    DesktopBus bus(false);
    std::vector<int> order;
    std::thread::id loopThread;
    std::thread loop([&] {
        loopThread = std::this_thread::get_id();
        bus.Run();
    });
    std::vector<std::thread> posters;
    std::vector<std::thread::id> ranOn(2);
    for (int i = 0; i < 2; ++i) {
        posters.emplace_back([&, i] { bus.Post([&, i] { ranOn[i] = std::this_thread::get_id(); }); });
    }
    for (std::thread& t : posters) t.join();
    for (int i = 0; i < 5; ++i) bus.Post([&order, i] { order.push_back(i); });
    bus.Stop();
    loop.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ranOn[0], loopThread);
    EXPECT_EQ(ranOn[1], loopThread);
}

// The settings portal: answers Read of the colour scheme with value_, wrapped
// in the two variants of the older Read.
class AppearanceTest : public ::testing::Test {
protected:
    AppearanceTest()
        : portal_(session_, kPortal, "/org/freedesktop/portal/desktop",
                  [this](const FakeService::Call& call, sd_bus_message* reply) {
                      if (call.member != "Read") return -1;
                      return sd_bus_message_append(reply, "v", "v", "u", value_);
                  }) {}
    void Changed(const char* ns, const char* key, uint32_t value) {
        portal_.Emit(
            "SettingChanged",
            [=](sd_bus_message* m) { return sd_bus_message_append(m, "ssv", ns, key, "u", value); },
            "org.freedesktop.portal.Settings");
    }

    PrivateSessionBus session_;
    uint32_t value_ = 1;
    FakeService portal_;
};

TEST_F(AppearanceTest, TheColourSchemeSetsTheDarkFlagAndFollowsItsChanges) {
    DesktopSide desktop(session_);
    desktop.Settle({kPortal});
    EXPECT_TRUE(PlatformApi::IsDarkAppearance());
    Changed("org.freedesktop.appearance", "color-scheme", 2);  // prefer light
    desktop.Settle({kPortal});
    EXPECT_FALSE(PlatformApi::IsDarkAppearance());
    Changed("org.freedesktop.appearance", "other-key", 1);
    desktop.Settle({kPortal});
    EXPECT_FALSE(PlatformApi::IsDarkAppearance());
    Changed("org.freedesktop.appearance", "color-scheme", 1);
    desktop.Settle({kPortal});
    EXPECT_TRUE(PlatformApi::IsDarkAppearance());
}

TEST(AppearanceNoPortal, LightWithoutAPortalAndHeadless) {
    PrivateSessionBus session;
    {
        DesktopSide desktop(session);
        desktop.Settle({"org.freedesktop.DBus"});
        EXPECT_FALSE(PlatformApi::IsDarkAppearance());
    }
    EXPECT_FALSE(PlatformApi::IsDarkAppearance());
}

// xdg-open as the user's session has it, without a desktop environment it
// recognises, so it hands everything to $BROWSER: here a script that writes
// its argument, one line a call.
class OpenerTest : public ::testing::Test {
protected:
    OpenerTest() {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "DBUS_SESSION_BUS_ADDRESS", "BROWSER"}) {
            const char* value = getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        // xdg-open splits $BROWSER at spaces: its folder has none.
        const std::string script = scripts_ + "/browser";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out_ << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        setenv("BROWSER", script.c_str(), 1);
        // xdg-open asks the session bus which desktop runs; without an
        // address its tools would start a bus of their own.
        setenv("DBUS_SESSION_BUS_ADDRESS", session_.Address().c_str(), 1);
    }
    ~OpenerTest() override {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    // The arguments the browser got, once count of them arrived.
    std::vector<std::string> Opened(size_t count) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            lines.clear();
            std::ifstream in(out_);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    TempFolder folder_;
    TempFolder scripts_{"/tmp/opener-XXXXXX"};
    std::string out_ = folder_ + "/opened";
    PrivateSessionBus session_;  // no file manager on it
    DesktopSide desktop_{session_};
};

TEST_F(OpenerTest, UrlsFilesAndFoldersGoToXdgOpenAsOneArgumentEach) {
    // Shell syntax in the texts stays text: no shell sees them.
    const std::string url = "https://example.test/a b;$(touch x)?q='1'";
    const std::string file = folder_ + "/a file;`x`.txt";
    std::ofstream(file) << "x";
    const std::string dir = folder_ + "/sub folder";
    std::filesystem::create_directory(dir);

    PlatformApi::OpenUrlInBrowser(url);
    EXPECT_EQ(Opened(1), (std::vector<std::string>{url}));
    PlatformApi::OpenFileWithDefaultApp(file);
    EXPECT_EQ(Opened(2).back(), file);
    // Without a file manager on the bus, the folder itself is opened.
    PlatformApi::RevealInFinder(dir, {"a"});
    EXPECT_EQ(Opened(3).back(), dir);
}

}  // namespace
