// What a click on each kind of user notification does, through a desktop
// that records what it is asked, and the headless desktop of this build.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/services/SyncNotification.h"
#include "fs/LineCapture.h"
#include "support/TestFiles.h"

namespace sync_notification_test {

// Writes down each call as one line of text in call order, so a test compares the complete list
// and an extra call fails it just as a missing one does.
class RecordingDesktop final : public NotificationDesktop {
public:
    void RevealInFileManager(const std::string& folder, const std::vector<std::string>& names) override {
        std::string call = "reveal " + folder;
        for (const std::string& name : names) call += " [" + name + "]";
        calls.push_back(call);
    }
    void OpenUrlInBrowser(const std::string& url) override { calls.push_back("url " + url); }
    bool ShowMainWindow() override {
        calls.push_back("main window");
        // Answers as a desktop that has a window; the headless test at the end expects false from
        // the desktop of this build.
        return true;
    }
    void OpenWindow(const std::string& name, const std::string& parameters) override {
        calls.push_back("window " + name + " (" + parameters + ")");
    }
    bool RunJSCallback(int32_t id, const std::string& argument, bool showWindow) override {
        calls.push_back("callback " + std::to_string(id) + " " + argument + (showWindow ? " shown" : ""));
        return true;
    }
    std::vector<std::string> calls;
};

class NotificationClickTest : public ::testing::Test {
protected:
    // The members are built before this body runs and destroyed after the destructor's body, so
    // the desktop is complete for as long as it is installed.
    NotificationClickTest() { NotificationDesktop::Install(&desktop); }
    ~NotificationClickTest() override { NotificationDesktop::Install(nullptr); }

    std::vector<std::string> Click(SyncNotification& notification) {
        // Calls of an earlier click are dropped first, so the returned copy holds this click's
        // calls alone.
        desktop.calls.clear();
        notification.Activate();
        return desktop.calls;
    }

    RecordingDesktop desktop;
    testsupport::TempDir dir{"notify-"};
};

using Calls = std::vector<std::string>;

TEST_F(NotificationClickTest, WindowAndCallbackActions) {
    // The path ends in a folder that does not exist, yet the click shows the main window and
    // reveals nothing.
    SyncNotificationOpenMainWindow missingFolder("Error", "Folder not found", "x", dir.path() + "/gone", 0);
    EXPECT_EQ(Click(missingFolder), Calls{"main window"});

    SyncNotificationOpenWindow window("Info", "t", "m", "sharewithsync", 1);
    EXPECT_EQ(Click(window), Calls{"window sharewithsync ()"});

    // Id 0 means no callback, so nothing is run. With 42 the target text is passed on unchanged as
    // the argument, and the window is asked for as well.
    SyncNotificationJSCallback noCallback("Action notifications", "t", "m", 0, "{\"a\":1}", 0);
    EXPECT_EQ(Click(noCallback), Calls{});
    SyncNotificationJSCallback callback("Action notifications", "t", "m", 42, "{\"a\":1}", 0);
    EXPECT_EQ(Click(callback), Calls{"callback 42 {\"a\":1} shown"});
    EXPECT_EQ(callback.GetCallbackId(), 42);
    EXPECT_EQ(callback.GetTarget(), "{\"a\":1}");

    SyncNotificationDoNothing nothing("Offer", "Key copied to clipboard", "m", 1);
    EXPECT_EQ(Click(nothing), Calls{});
    EXPECT_EQ(nothing.GetTarget(), "");
    EXPECT_EQ(nothing.GetCategory(), "Offer");
    EXPECT_EQ(nothing.GetTitle(), "Key copied to clipboard");
    EXPECT_EQ(nothing.GetMessage(), "m");
    EXPECT_EQ(nothing.GetFlag(), 1);
    // The base class does nothing on a click although it has the target "/x"; what happens is up
    // to the derived classes.
    SyncNotification base("Info", "t", "m", "/x", 1);
    EXPECT_EQ(Click(base), Calls{});
}

TEST_F(NotificationClickTest, OpenPathRevealsWhatExists) {
    const std::string folder = dir.path();
    const std::string file = folder + "/report.txt";
    // The file has to be on disk, since the cases below differ in whether the target is a file, a
    // folder or missing.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    // With names given, the target is the folder and the names go through as they are: neither
    // a.txt nor b.txt was created here.
    SyncNotificationOpenPath twoNames("File received", "t", "m", folder, {"a.txt", "b.txt"}, 0);
    EXPECT_EQ(Click(twoNames), Calls{"reveal " + folder + " [a.txt] [b.txt]"});
    // Without names, an existing file is split into its parent folder and its own name.
    SyncNotificationOpenPath aFile("File received", "t", "m", file, {}, 0);
    EXPECT_EQ(Click(aFile), Calls{"reveal " + folder + " [report.txt]"});
    SyncNotificationOpenPath aFolder("File received", "t", "m", folder, {}, 0);
    EXPECT_EQ(Click(aFolder), Calls{"reveal " + folder});
    SyncNotificationOpenPath missing("File received", "t", "m", folder + "/gone", {}, 0);
    EXPECT_EQ(Click(missing), Calls{});

    LineCapture capture;
    SyncNotificationOpenPath empty("File received", "t", "m", "", {}, 0);
    EXPECT_EQ(Click(empty), Calls{});
    EXPECT_TRUE(capture.Has("assert failed sync/core/SyncNotification:41"));
}

// Only web addresses are opened: a notification must not open local files
// or start programs through other schemes.
TEST_F(NotificationClickTest, OpenUrlOpensOnlyHttpAndHttps) {
    // The near misses show that the whole scheme with "://" has to match, whatever its case:
    // "http:/" lacks a slash, "httpsx" merely begins like a valid scheme, and a leading space is
    // not skipped.
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.test/help", true},
        {"http://example.test/", true},
        {"HTTPS://example.test/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.test/", false},
        {"http:/example.test", false},
        {"httpsx://example.test", false},
        {"/usr/bin/xterm", false},
        {" https://example.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SyncNotificationOpenUrl notification("Info", "t", "m", c.url, 1);
        // An accepted URL reaches the desktop as it was written, "HTTPS" in capitals included.
        EXPECT_EQ(Click(notification), c.opened ? Calls{std::string("url ") + c.url} : Calls{});
    }
    LineCapture capture;
    // An empty URL fails the assertion and is then refused by the scheme check too, so both lines
    // appear.
    SyncNotificationOpenUrl empty("Info", "t", "m", "", 1);
    EXPECT_EQ(Click(empty), Calls{});
    EXPECT_TRUE(capture.Has("assert failed sync/core/SyncNotification:63"));
    EXPECT_TRUE(capture.Has("Notification: URL not opened, only http and https are allowed"));
}

// Nothing installed: paths and URLs reach the platform layer, which has no
// desktop here; the window actions do nothing.
TEST(NotificationHeadless, PlatformDesktopAnswersNothing) {
    // This test has no fixture, so it relies on the click tests having uninstalled their desktop
    // on destruction.
    LineCapture capture;
    SyncNotificationOpenUrl url("Info", "t", "m", "https://example.test/", 1);
    url.Activate();
    EXPECT_TRUE(capture.Has("PlatformApi: no desktop, URL not opened"));
    SyncNotificationOpenMainWindow main("Error", "t", "m", "", 0);
    main.Activate();
    EXPECT_TRUE(capture.Has("Notification: no desktop user interface, main window not shown"));
    // Get() gives a usable desktop even with none installed, and that one reports that no window
    // was shown.
    EXPECT_FALSE(NotificationDesktop::Get().ShowMainWindow());
}

}  // namespace sync_notification_test
