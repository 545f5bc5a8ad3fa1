// The desktop UI's windows as pages of the web UI in the user's browser: the
// address a window opens, the desktop session and loopback conditions, and
// page events that wait for a web UI session's long poll on the real
// embedded server.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/WebCacheServerFixture.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/LineCapture.h"
#include "gui/desktop-ui/BrowserWindows.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/webui/WebuiConnection.h"
#include "net/http/WebCacheHttpClient.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"
#include "util/net/SockAddr.h"

namespace browserwindowstest {

TEST(BrowserWindowAddressTest, ThePageUnderGuiAndTheRouteAsFragment) {
    const SockAddr v4 = SockAddr::FromIPv4(0x7F000001, 8888);
    uint8_t loopback6[16] = {};
    loopback6[15] = 1;
    const SockAddr v6 = SockAddr::FromBytes(loopback6, 8889);
    struct Case {
        const SockAddr* webUi;
        const char* base;
        const char* html;
        const char* parameter;
        const char* address;
    };
    const Case cases[] = {
        {&v4, "trovelui://sync/", "trovelui://sync/index.html", "", "http://127.0.0.1:8888/gui/"},
        {&v4, "trovelui://sync/", "trovelui://sync/index.html", R"({"route":"error/1000000000100","folder":"/d"})",
         "http://127.0.0.1:8888/gui/#error/1000000000100"},
        {&v4, "trovelui://sync/", "trovelui://sync/share.html", R"({"route":"share/7"})",
         "http://127.0.0.1:8888/gui/share.html#share/7"},
        {&v4, "/tmp/ui/", "/tmp/ui/pages/a b.html", "", "http://127.0.0.1:8888/gui/pages/a%20b.html"},
        // Not a route: the parameter itself, encoded.
        {&v4, "trovelui://sync/", "trovelui://sync/index.html", "a b#c", "http://127.0.0.1:8888/gui/#a%20b%23c"},
        {&v4, "trovelui://sync/", "trovelui://sync/index.html", R"({"other":1})",
         "http://127.0.0.1:8888/gui/#%7B%22other%22%3A1%7D"},
        {&v6, "trovelui://sync/", "trovelui://sync/index.html", "", "http://[::1]:8889/gui/"},
    };
    for (const Case& c : cases) {
        DesktopWindowInfo window;
        window.html = c.html;
        window.parameter = c.parameter;
        EXPECT_EQ(BrowserWindows::WindowAddress(*c.webUi, c.base, window), c.address) << c.html << " " << c.parameter;
    }
}

// What the desktop's opener was asked to open.
struct Opened {
    std::mutex mutex;
    std::vector<std::string> urls;
};

Opened& TheOpened() {
    static Opened opened;
    return opened;
}

void RecordUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(TheOpened().mutex);
    TheOpened().urls.push_back(url);
}

std::vector<std::string> OpenedUrls() {
    std::lock_guard<std::mutex> lock(TheOpened().mutex);
    return TheOpened().urls;
}

constexpr const char* kWindowList =
    R"([{"id":"main","html":"index.html"},{"id":"error","html":"index.html"},{"id":"sharewithsync","html":"share.html"}])";

class BrowserWindowsTest : public WebCacheServerTest {
protected:
    void SetUp() override {
        WebCacheServerTest::SetUp();
        // Closing the main window before the first-run window would end the program.
        savedFirstRun_ = g_coreSettings.is_firstrun_window_shown;
        g_coreSettings.is_firstrun_window_shown = 1;
        {
            std::lock_guard<std::mutex> lock(TheOpened().mutex);
            TheOpened().urls.clear();
        }
        BrowserWindows::Install();
        ASSERT_TRUE(testsupport::WriteFile(ui_ / "config.json", kWindowList));
        desktop_ = std::make_unique<DesktopUI>(true);
        desktop_->Init(ui_.path());
        ASSERT_TRUE(desktop_->IsConfigLoaded());
    }
    void TearDown() override {
        desktop_->CloseAllWindows();
        desktop_.reset();
        BrowserWindows::Uninstall();
        PlatformApi::SetDesktopHooks(nullptr);
        HtmlUIStorage::GetInstance()->UseBundle();
        g_coreSettings.is_firstrun_window_shown = savedFirstRun_;
        WebCacheServerTest::TearDown();
    }
    static void InstallDesktopSession() {
        static const PlatformApi::DesktopHooks hooks{&RecordUrl, nullptr, nullptr, nullptr, nullptr};
        PlatformApi::SetDesktopHooks(&hooks);
    }
    std::string Root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/gui/"; }

    testsupport::TempDir ui_{"browser_windows_ui_"};
    std::unique_ptr<DesktopUI> desktop_;
    uint8_t savedFirstRun_ = 0;
};

TEST_F(BrowserWindowsTest, WithoutADesktopSessionTheAddressIsLoggedOnce) {
    LineCapture log;
    EXPECT_FALSE(desktop_->ShowMainWindow());
    EXPECT_FALSE(desktop_->ShowMainWindow());
    EXPECT_TRUE(OpenedUrls().empty());
    const std::string line = "DesktopUI: window \"main\" not opened here; its page is at " + Root();
    size_t seen = 0;
    for (const std::string& logged : log.Lines()) seen += logged == line ? 1 : 0;
    EXPECT_EQ(seen, 1u);
}

TEST_F(BrowserWindowsTest, WindowsOpenTheirPagesAndActivateByOpeningAgain) {
    InstallDesktopSession();
    ASSERT_TRUE(desktop_->ShowMainWindow());
    ASSERT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "/d", ""));
    ASSERT_TRUE(desktop_->ShowShareDialog(7));
    const std::string error = Root() + "#error/" + std::to_string(SE_FS_NO_FOLDER);
    EXPECT_EQ(OpenedUrls(), (std::vector<std::string>{Root(), error, Root() + "share.html#share/7"}));
    // The error's window exists: the second error brings it up again.
    ASSERT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "/d", ""));
    ASSERT_TRUE(desktop_->ShowMainWindow());
    EXPECT_EQ(OpenedUrls(), (std::vector<std::string>{Root(), error, Root() + "share.html#share/7", error, Root()}));
}

TEST_F(BrowserWindowsTest, PageEventsWaitForAWebUISessionsPoll) {
    InstallDesktopSession();
    ASSERT_TRUE(desktop_->ShowMainWindow());
    // No session listens yet: the events wait.
    EXPECT_TRUE(desktop_->SendCallback(46, R"({"reason":"activeFeedbacks"})", false));
    EXPECT_TRUE(desktop_->SendCallback(47, "{}", false));
    EXPECT_EQ(BrowserWindows::PendingCount(), 2u);
    OnCore([] { BrowserWindows::DeliverPending(); });
    EXPECT_EQ(BrowserWindows::PendingCount(), 2u);

    WebCacheHttpClient page(port_);
    const std::optional<WebCacheHttpReply> made = page.Get("/gui/new");
    ASSERT_TRUE(made);
    const std::string sid = made->body;
    ASSERT_EQ(sid.size(), 20u);
    std::optional<WebCacheHttpReply> delivered;
    std::thread poll([&] {
        WebCacheHttpClient client(port_);
        delivered = client.Get("/gui/poll?sid=" + sid);
    });
    ASSERT_TRUE(route.WaitFor([&] { return route.parked[sid] == 1; }));
    // The core's second tick hands them on; the service loop answers the poll.
    OnCore([] {
        for (const CoreListener& entry : GetCoreListenerList().Merged())
            if (entry.listener != nullptr && entry.name == "BrowserWindows") entry.listener->OnSecondsTick(0);
    });
    EXPECT_EQ(BrowserWindows::PendingCount(), 0u);
    Net::GetServicePool().QueueNT([] {});
    poll.join();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->status, 200);
    const size_t first = delivered->body.find("\"id\":46");
    const size_t second = delivered->body.find("\"id\":47");
    EXPECT_NE(first, std::string::npos) << delivered->body;
    EXPECT_NE(second, std::string::npos) << delivered->body;
    EXPECT_LT(first, second) << delivered->body;
    EXPECT_NE(delivered->body.find("activeFeedbacks"), std::string::npos) << delivered->body;
}

// As the program runs: the web UI's relays stand for the listening sessions.
TEST_F(BrowserWindowsTest, PageEventsReachSessionsThroughTheWebUIsRelays) {
    WebUi::Install();
    HttpServer::Server::Instance().SetWebUiRoute(routeHeld);
    InstallDesktopSession();
    ASSERT_TRUE(desktop_->ShowMainWindow());
    EXPECT_TRUE(desktop_->SendCallback(46, R"({"reason":"activeFeedbacks"})", false));

    WebCacheHttpClient page(port_);
    const std::optional<WebCacheHttpReply> made = page.Get("/gui/new");
    ASSERT_TRUE(made);
    const std::string sid = made->body;
    std::optional<WebCacheHttpReply> delivered;
    std::thread poll([&] {
        WebCacheHttpClient client(port_);
        delivered = client.Get("/gui/poll?sid=" + sid);
    });
    ASSERT_TRUE(route.WaitFor([&] { return route.parked[sid] == 1; }));
    OnCore([] { BrowserWindows::DeliverPending(); });
    Net::GetServicePool().QueueNT([] {});
    poll.join();
    WebUi::Uninstall();
    ASSERT_TRUE(delivered);
    EXPECT_NE(delivered->body.find("\"id\":46"), std::string::npos) << delivered->body;
}

TEST_F(BrowserWindowsTest, OnlyTheNewestEventsWait) {
    InstallDesktopSession();
    ASSERT_TRUE(desktop_->ShowMainWindow());
    for (int i = 0; i < static_cast<int>(BrowserWindows::kPendingLimit) + 3; ++i)
        desktop_->SendCallback(100 + i, "{}", false);
    EXPECT_EQ(BrowserWindows::PendingCount(), BrowserWindows::kPendingLimit);
}

}  // namespace browserwindowstest
