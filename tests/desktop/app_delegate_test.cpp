// The application delegate with the shell's parts on a private session bus:
// the notifier and its centre, the folder icons on a suspended core queue
// (a refresh is an operation waiting there), the question about programs
// holding volume files against a notification server written here, and
// xdg-mime as a script that records its argument vector. The core's shutdown
// and the desktop UI's main window are recorded. The wake from sleep comes
// from a login manager written here on a second private bus.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/FileSync.h"
#include "core/files/strategy/FuseVolume.h"
#include "desktop/AppDelegate.h"
#include "desktop/AppsPreventingShutdown.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/CoreQueue.h"
#include "desktop/DesktopBus.h"
#include "desktop/FolderIcons.h"
#include "desktop/SessionBus.h"
#include "desktop/WakeWatcher.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"
#include "util/process/ProcessState.h"
#include "util/process/Version.h"

namespace app_delegate_test {

constexpr auto kStall = std::chrono::seconds(30);
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr uint32_t kNotificationId = 7;

using Check = AppsPreventingShutdown::AppsCheck;

// A holder's check: one editor keeps a file open.
FuseVolume::AppsAccessingResult OneHolder() { return {{{1, "/usr/bin/editor"}}, true}; }
FuseVolume::AppsAccessingResult NoHolder() { return {{}, true}; }

std::atomic<int> g_restartPosts{0};
void RecordPost(uint32_t, void*) { ++g_restartPosts; }
bool ManagedPeer() { return true; }

// Sets the variable for the test's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(session_.Address().empty());
        ASSERT_TRUE(bus_.Connected());
        std::ofstream(xdgMime_) << "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; echo .; } >> '" << xdgMimeRuns_
                                << "'\n";
        std::filesystem::permissions(xdgMime_, std::filesystem::perms::owner_all);
        SetStartMinimizedFlag(false);
        loop_ = std::thread([this] { bus_.Run(); });
    }
    void TearDown() override {
        OnLoop([this] {
            delegate_.reset();
            holders_.reset();
            icons_.reset();
            queue_.reset();
        });
        bus_.Stop();
        loop_.join();
        SyncManager::MountedVolumeCount = 0;
        SetStartMinimizedFlag(false);
        PlatformApi::CancelRestartRequest();
        PlatformApi::SetAgentMessagePoster(nullptr);
        PlatformApi::SetManagementPeerReader(nullptr);
        SetExitStatus(0, "", false);
    }

    template <class F>
    void OnLoop(F fn) {
        RunOnBusLoop(bus_, std::move(fn), kStall);
    }

    // The shell's parts and the delegate, made on the loop.
    void Make(Check check, bool desktopUIReady = true) {
        OnLoop([&] {
            FolderIcons::Tools tools;
            tools.gio = "/bin/false";
            delegate_.reset();
            icons_.reset();
            queue_ = std::make_unique<CoreQueue>(true);
            icons_ = std::make_unique<FolderIcons>(bus_, center_, *queue_, tools);
            holders_ = std::make_unique<AppsPreventingShutdown>(bus_, [this, check] {
                ++checks_;
                return check();
            });
            AppDelegate::Actions actions;
            actions.shutdown = [this] { ++shutdowns_; };
            actions.mayQuit = [this] { return mayQuit_.load(); };
            actions.showMainWindow = [this] { ++mainWindows_; };
            actions.desktopUIReady = [desktopUIReady] { return desktopUIReady; };
            AppDelegate::Tools delegateTools;
            delegateTools.xdgMime = xdgMime_;
            delegate_ = std::make_unique<AppDelegate>(center_, *holders_, icons_.get(), std::move(actions),
                                                      delegateTools);
        });
    }
    // As the core raises it; delivered on the loop.
    void SettingsLoaded() {
        notifier_.OnSettingsLoaded();
        OnLoop([] {});
    }
    void Quit() {
        OnLoop([this] { delegate_->Quit(); });
    }
    std::vector<FakeService::Call> Notify() {
        std::vector<FakeService::Call> out;
        for (const FakeService::Call& call : server_.Calls())
            if (call.member == "Notify") out.push_back(call);
        return out;
    }
    void Click(const char* action) {
        server_.Emit(
            "ActionInvoked",
            [=](sd_bus_message* m) { return sd_bus_message_append(m, "us", kNotificationId, action); },
            kNotifications);
        OnLoop([] {});
    }
    // Each xdg-mime run's arguments after the program.
    std::vector<std::vector<std::string>> XdgMimeRuns() {
        std::vector<std::vector<std::string>> runs;
        std::vector<std::string> current;
        std::ifstream in(xdgMimeRuns_);
        for (std::string line; std::getline(in, line);) {
            if (line == ".") {
                if (!current.empty()) current.erase(current.begin());
                runs.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return runs;
    }

    testsupport::TempDir home_{"app-delegate-"};
    ScopedEnv config_{"XDG_CONFIG_HOME", home_.path() + "/config"};
    ScopedEnv data_{"XDG_DATA_HOME", home_.path() + "/data"};
    const std::string xdgMime_ = home_.path() + "/xdg-mime";
    const std::string xdgMimeRuns_ = home_.path() + "/xdg-mime.runs";
    PrivateSessionBus session_;
    FakeService server_{session_, kNotifications, kNotificationsPath,
                        [](const FakeService::Call& call, sd_bus_message* reply) {
                            return call.member == "Notify" ? sd_bus_message_append(reply, "u", kNotificationId) : 0;
                        }};
    DesktopBus bus_{session_.Address()};
    CoreEventCenter center_{[this](std::function<void()> fn) { bus_.Post(std::move(fn)); }};
    CoreEventNotifier notifier_{center_};
    // Suspended: what the icons queue waits there.
    std::unique_ptr<CoreQueue> queue_;
    std::thread loop_;
    std::unique_ptr<FolderIcons> icons_;
    std::unique_ptr<AppsPreventingShutdown> holders_;
    std::unique_ptr<AppDelegate> delegate_;
    std::atomic<int> checks_{0};
    std::atomic<int> shutdowns_{0};
    std::atomic<int> mainWindows_{0};
    std::atomic<bool> mayQuit_{true};
};

// ---- Settings loaded

TEST_F(AppDelegateTest, AnUpdateFromBelowTwoRefreshesTheFolderIconsAndStoresThisVersion) {
    const std::string current = GetAppVersion().ToString();
    const struct {
        std::optional<std::string> stored;
        bool refreshed;
    } cases[] = {
        {std::nullopt, true},
        {"1.4.0.0", true},
        {"1.9", true},
        {"2.0.0.0", false},
        {current, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        Make(&NoHolder);
        const std::string file = home_.path() + "/config/orvanti-quorbel-agent/APPLICATION_VERSION";
        std::filesystem::remove(file);
        if (c.stored) {
            ASSERT_TRUE(PlatformApi::SetAppDefault(AppDelegate::kVersionKey, *c.stored));
        }
        SettingsLoaded();
        EXPECT_EQ(queue_->Waiting(), c.refreshed ? 1u : 0u);
        EXPECT_EQ(PlatformApi::GetAppDefault(AppDelegate::kVersionKey), current);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(AppDelegateTest, TheFirstWindowOpensOnceUnlessStartedMinimized) {
    const struct {
        bool minimized;
        bool desktopUIReady;
        int windows;
    } cases[] = {
        {false, true, 1},
        {true, true, 0},
        {false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "minimized " << c.minimized << ", ready " << c.desktopUIReady);
        mainWindows_ = 0;
        SetStartMinimizedFlag(c.minimized);
        Make(&NoHolder, c.desktopUIReady);
        SettingsLoaded();
        // Settings loaded again (a reload) opens nothing more.
        SettingsLoaded();
        EXPECT_EQ(mainWindows_.load(), c.windows);
    }
}

// The scheme's entry is written once, and xdg-mime makes it the default by
// argument vector, once per start; without the desktop UI neither happens.
TEST_F(AppDelegateTest, TheUrlSchemeIsRegisteredThroughItsEntryAndXdgMime) {
    const std::string entry = home_.path() + "/data/applications/orvanti-quorbel-agent.desktop";
    Make(&NoHolder, false);
    SettingsLoaded();
    EXPECT_FALSE(testsupport::Exists(entry));

    Make(&NoHolder, true);
    SettingsLoaded();
    SettingsLoaded();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !XdgMimeRuns().empty(); }, kStall));
    ASSERT_TRUE(testsupport::Exists(entry));
    EXPECT_NE(testsupport::ReadFile(entry).find("\nMimeType=x-scheme-handler/qvmquorbel;\n"), std::string::npos);
    struct stat first {};
    ASSERT_EQ(::stat(entry.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0644u);
    const std::vector<std::string> expected = {"default", "orvanti-quorbel-agent.desktop", "x-scheme-handler/qvmquorbel"};
    EXPECT_EQ(XdgMimeRuns(), std::vector<std::vector<std::string>>{expected});

    // The next start finds the entry as it is: not written again.
    Make(&NoHolder, true);
    SettingsLoaded();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return XdgMimeRuns().size() == 2; }, kStall));
    struct stat second {};
    ASSERT_EQ(::stat(entry.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(XdgMimeRuns()[1], expected);
}

// A run still going when the delegate goes is stopped, not waited for.
TEST_F(AppDelegateTest, AnXdgMimeThatHangsIsStoppedWithTheDelegate) {
    std::ofstream(xdgMime_) << "#!/bin/sh\necho started >> '" << xdgMimeRuns_ << "'\nexec sleep 60\n";
    Make(&NoHolder, true);
    SettingsLoaded();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Exists(xdgMimeRuns_); }, kStall));
    const auto before = std::chrono::steady_clock::now();
    OnLoop([this] { delegate_.reset(); });
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

// ---- Quit

TEST_F(AppDelegateTest, WithoutAVolumeOrWithARestartPendingTheCoreShutsDownAtOnce) {
    PlatformApi::SetAgentMessagePoster(&RecordPost);
    PlatformApi::SetManagementPeerReader(&ManagedPeer);
    Make(&OneHolder);
    Quit();
    EXPECT_EQ(shutdowns_.load(), 1);

    SyncManager::MountedVolumeCount = 1;
    ASSERT_EQ(PlatformApi::RequestRestart(), 0);
    Quit();
    EXPECT_EQ(shutdowns_.load(), 2);
    EXPECT_EQ(checks_.load(), 0);
    EXPECT_TRUE(Notify().empty());
}

TEST_F(AppDelegateTest, TheDesktopUIMayHandTheQuitToThePage) {
    mayQuit_ = false;
    Make(&OneHolder);
    Quit();
    EXPECT_EQ(shutdowns_.load(), 0);
    EXPECT_EQ(checks_.load(), 0);
}

TEST_F(AppDelegateTest, AMountedVolumeWithoutHoldersQuitsWithoutAsking) {
    SyncManager::MountedVolumeCount = 1;
    Make(&NoHolder);
    Quit();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return shutdowns_.load() == 1; }, kStall));
    EXPECT_EQ(checks_.load(), 1);
    EXPECT_TRUE(Notify().empty());
}

// A holder: the question; "Keep running" keeps the agent, cancels the restart
// asked for meanwhile and opens the main window; "Force Quit" shuts down.
TEST_F(AppDelegateTest, AHolderIsAskedAboutAndKeepRunningOpensTheMainWindow) {
    PlatformApi::SetAgentMessagePoster(&RecordPost);
    PlatformApi::SetManagementPeerReader(&ManagedPeer);
    SyncManager::MountedVolumeCount = 1;
    Make(&OneHolder);
    Quit();
    ASSERT_TRUE(server_.WaitForCalls(1));
    std::vector<FakeService::Call> notify = Notify();
    ASSERT_EQ(notify.size(), 1u);
    ASSERT_GE(notify[0].strings.size(), 4u);
    EXPECT_EQ(notify[0].strings[2], "Force Quit Agent");
    EXPECT_NE(notify[0].strings[3].find("/usr/bin/editor"), std::string::npos) << notify[0].strings[3];
    ASSERT_EQ(PlatformApi::RequestRestart(), 0);
    // An answer counts once the server's reply has arrived: clicked until
    // it does.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            Click("0");
            return mainWindows_.load() == 1;
        },
        kStall));
    EXPECT_EQ(shutdowns_.load(), 0);
    EXPECT_EQ(mainWindows_.load(), 1);
    EXPECT_TRUE(PlatformApi::ExitNotRequested());

    Quit();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Notify().size() >= 2; }, kStall));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            Click("100");
            return shutdowns_.load() == 1;
        },
        kStall));
    EXPECT_EQ(mainWindows_.load(), 1);
}

// A check that fails is no "nobody holds a file": the user is asked.
TEST_F(AppDelegateTest, ACheckThatFailsNeverLetsTheQuitGoOnUnasked) {
    SyncManager::MountedVolumeCount = 1;
    Make([]() -> FuseVolume::AppsAccessingResult { throw std::runtime_error("no /proc"); });
    Quit();
    ASSERT_TRUE(server_.WaitForCalls(1));
    EXPECT_EQ(shutdowns_.load(), 0);
    ASSERT_FALSE(Notify().empty());
    EXPECT_NE(Notify()[0].strings.at(3).find("could not find out which apps"), std::string::npos);
}

// ---- Wake from sleep

// PrepareForSleep(false) of the login manager is a wake; going to sleep is
// none, and the same signal from another connection is nobody's.
TEST(WakeWatcherTest, TheLoginManagersPrepareForSleepFalseIsAWake) {
    PrivateSessionBus system;
    ASSERT_FALSE(system.Address().empty());
    PrivateSessionBus session;
    FakeService login(system, WakeWatcher::kLoginManager, WakeWatcher::kLoginManagerPath, nullptr);
    FakeService impostor(system, "org.test.Impostor", WakeWatcher::kLoginManagerPath, nullptr);
    DesktopBus loop(session.Address());
    std::atomic<int> wakes{0};
    std::unique_ptr<WakeWatcher> watcher;
    std::thread serve;
    {
        watcher = std::make_unique<WakeWatcher>(loop, [&] { ++wakes; }, system.Address());
        ASSERT_TRUE(watcher->Watching());
        serve = std::thread([&] { loop.Run(); });
    }
    const auto sleep = [](FakeService& from, int going) {
        from.Emit(
            "PrepareForSleep", [going](sd_bus_message* m) { return sd_bus_message_append(m, "b", going); },
            WakeWatcher::kLoginManagerInterface);
    };
    sleep(impostor, 0);
    // The daemon has routed the impostor's signal once it answers the
    // impostor's next call: before anything of the login manager's.
    impostor.RunOnService([](sd_bus* bus) { NameHasOwner(bus, WakeWatcher::kLoginManager); });
    sleep(login, 1);
    sleep(login, 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return wakes.load() >= 1; }, kStall));
    // An impostor's wake, had it passed, would have come just before.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(wakes.load(), 1);
    std::promise<void> gone;
    loop.Post([&] {
        watcher.reset();
        gone.set_value();
    });
    EXPECT_EQ(gone.get_future().wait_for(kStall), std::future_status::ready);
    loop.Stop();
    serve.join();
}

TEST(WakeWatcherTest, WithoutASystemBusNothingIsWatched) {
    PrivateSessionBus session;
    DesktopBus loop(session.Address());
    WakeWatcher watcher(loop, [] {}, "unix:path=/nonexistent/bus");
    EXPECT_FALSE(watcher.Watching());
}

}  // namespace app_delegate_test
