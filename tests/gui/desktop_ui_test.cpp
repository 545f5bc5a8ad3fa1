// The desktop UI on a started core with a recording page host as the
// platform's window opener: the window list of "config.json", the main
// window and its pending event, one error window per code from any thread,
// the share and add-folder windows, clicked notifications, and the quit
// check with real folders.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/FolderUIData.h"
#include "core/services/SyncNotification.h"
#include "core/services/desktop/SyncDesktopLogic.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/LineCapture.h"
#include "gui/JsApiFoldersFixture.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/webui/SyncUIListener.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace desktopuitest {

using Event = std::tuple<int32_t, std::string, bool>;

// The page of a recorded window: every event it was handed.
class RecordingPage final : public SyncUIEventCallbackListener {
public:
    bool OnEvent(int32_t callbackId, const std::string& json, bool canDefer) override {
        // Tests raise events from the core thread as well as their own, so the list is only
        // touched under the mutex. Events() hands out a copy, which stays stable while a test
        // compares it.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(callbackId, json, canDefer);
        return true;
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// Declared early because Host holds pointers to it. Host::Reset() is defined after the class,
// since clearing the list destroys the windows and needs the complete type.
class RecordingWindow;

// The page host: what was opened, activated and closed, in order.
struct Host {
    std::mutex mutex;
    std::vector<DesktopWindowInfo> opened;  // failed attempts too
    std::vector<std::unique_ptr<RecordingWindow>> windows;
    std::vector<std::string> closed;  // ids, in closing order
    // How many of the next open attempts return null. RecordingOpen counts it down by one per
    // refused attempt, so 1 fails just the next one.
    int failNext = 0;

    void Reset();
    std::vector<DesktopWindowInfo> Opened() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }
    size_t OpenedCount(const std::string& id) {
        size_t n = 0;
        // Opened() takes the mutex itself and returns a copy. Locking here as well would lock a
        // non-recursive mutex twice on one thread.
        for (const DesktopWindowInfo& info : Opened()) n += info.id == id ? 1 : 0;
        return n;
    }
};

Host& TheHost() {
    // The opener is a plain function that is not handed the running test, so the record has to be
    // reachable globally. It outlives each test, which is why the fixture calls Reset() at both
    // ends.
    static Host host;
    return host;
}

class RecordingWindow final : public SyncWindowController {
public:
    using SyncWindowController::SyncWindowController;
    void Activate() override { ++activations; }
    SyncUIEventCallbackListener* GetJSApi() override { return &page; }
    void Close() override {
        // A second Close() does nothing, so each window is recorded once and the desktop UI hears
        // of its closing once.
        if (closed) return;
        closed = true;
        {
            std::lock_guard<std::mutex> lock(TheHost().mutex);
            // The id and parameter are joined so that several error windows can be told apart. The
            // main window has an empty parameter and shows up as plain "main".
            TheHost().closed.push_back(GetInfo().id + GetInfo().parameter);
        }
        // Called after the inner scope has released the host's mutex, so the desktop UI may open
        // or close other windows from here without a deadlock. The object itself stays in
        // Host::windows until Reset(), so tests can still read a closed window.
        Listener()->OnWindowClosed(this);
    }
    void GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) override {
        *x = frame[0];
        *y = frame[1];
        *width = frame[2];
        *height = frame[3];
    }

    RecordingPage page;
    // Atomic because ShowErrorMessage may activate a window on the core thread while the test
    // thread reads the count.
    std::atomic<int> activations{0};
    bool closed = false;
    // x, y, width and height as GetFrame reports them. The zero width of a fresh window means it
    // has no frame worth keeping, so tests that do not set it leave the stored frame alone.
    int32_t frame[4] = {0, 0, 0, 0};
};

void Host::Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    opened.clear();
    windows.clear();
    closed.clear();
    failNext = 0;
}

// As the platform's opener: the window exists and the desktop UI hears of
// it before the call returns.
SyncWindowController* RecordingOpen(DesktopUI* ui, const DesktopWindowInfo& info) {
    RecordingWindow* window = nullptr;
    {
        Host& host = TheHost();
        std::lock_guard<std::mutex> lock(host.mutex);
        // Recorded before the failure check, so a refused attempt counts in Opened() although no
        // window is added for it.
        host.opened.push_back(info);
        if (host.failNext > 0) {
            --host.failNext;
            return nullptr;
        }
        host.windows.push_back(std::make_unique<RecordingWindow>(info, ui));
        // The host keeps ownership. The raw pointer stays valid when the vector grows, because
        // only the unique_ptr moves, and it ends with Reset().
        window = host.windows.back().get();
    }
    // Outside the lock, since the desktop UI reacts at once, for instance by delivering the
    // pending event to the page. A refused attempt returns earlier and is reported only through
    // the null result.
    ui->OnWindowOpened(info.id, window);
    return window;
}

RecordingWindow* Window(DesktopUIWindow* window) { return static_cast<RecordingWindow*>(window); }

BencodedDict JsonDict(const std::string& text) {
    const BencEntity value = BencJson::FromJson(text);
    EXPECT_EQ(value.GetType(), BENC_DICT) << text;
    // The expectation above does not stop the test, so a text that is not a dictionary yields an
    // empty one. The caller's lookups then fail cleanly instead of working on a wrong cast.
    return value.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(value) : BencodedDict();
}

constexpr const char* kWindowList = R"(// the window kinds
[
  {"id": "main", "html": "index.html", "width": 800, "height": 600, "min-width": 640},
  {"id": "sharewithsync", "html": "share.html", "width": 500.9, "height": 400, "parameter": "from-file"},
  /* one for every error code */
  {"id": "error", "html": "error.html", "width": 400, "height": 300, "resizeable": false, "topmost": true}
])";

class DesktopUITest : public jsapitest::JsApiFoldersFixture {
protected:
    void SetUp() override {
        jsapitest::JsApiFoldersFixture::SetUp();
        // These settings are global to the process. They are saved here and put back in TearDown()
        // so that one test's frame or first-run state does not reach the next.
        savedFirstRun_ = g_coreSettings.is_firstrun_window_shown;
        std::memcpy(savedFrame_, g_coreSettings.mainWndLocation, sizeof savedFrame_);
        // Closing the main window before the first-run window would end the program.
        g_coreSettings.is_firstrun_window_shown = 1;
        // With no stored frame the main window opens at the size of the window list, 800 by 600,
        // which the tests expect.
        std::memset(g_coreSettings.mainWndLocation, 0, sizeof savedFrame_);
        TheHost().Reset();
        PlatformApi::SetDesktopWindowOpener(&RecordingOpen);
        // The list has to be on disk before Init(), which reads it. Writing another one later does
        // not change an instance that has already loaded its list.
        ASSERT_TRUE(testsupport::WriteFile(ui_ / "config.json", kWindowList));
        desktop_ = std::make_unique<DesktopUI>(true);
        desktop_->Init(ui_.path());
        ASSERT_TRUE(desktop_->IsConfigLoaded());
    }
    void TearDown() override {
        // The desktop UI goes first, while the windows it was told about still exist. The host
        // destroys them a few lines below.
        desktop_.reset();
        PlatformApi::SetDesktopWindowOpener(nullptr);
        DesktopUI::SetHooks(nullptr);
        TheHost().Reset();
        // The storage is one per process, so it is turned away from this fixture's folder before a
        // later test reads through it.
        HtmlUIStorage::GetInstance()->UseBundle();
        g_coreSettings.is_firstrun_window_shown = savedFirstRun_;
        std::memcpy(g_coreSettings.mainWndLocation, savedFrame_, sizeof savedFrame_);
        jsapitest::JsApiFoldersFixture::TearDown();
    }
    RecordingWindow* OpenedWindow(size_t index) {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        // The index counts windows that really opened, not attempts. After one refused attempt,
        // Opened()[1] belongs to OpenedWindow(0).
        return index < TheHost().windows.size() ? TheHost().windows[index].get() : nullptr;
    }
    RecordingWindow* MainWindow() {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        // Closed windows stay in the list, so after a close and a reopen the "closed" check is
        // what picks the current main window.
        for (const auto& window : TheHost().windows)
            if (window->GetInfo().id == "main" && !window->closed) return window.get();
        return nullptr;
    }
    // Runs fn on the core thread and waits for it.
    void OnCore(std::function<void()> fn) {
        std::promise<void> done;
        // The task captures locals by reference, which holds because this function waits until it
        // has run. If posting fails, the assertion returns before the wait, which would otherwise
        // not end. Calling this on the core thread would block that thread on its own task.
        ASSERT_TRUE(SyncMessageThread::Get().PostTask([&] {
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    }

    testsupport::TempDir ui_{"desktop_ui_"};
    std::unique_ptr<DesktopUI> desktop_;
    uint8_t savedFirstRun_ = 0;
    uint8_t savedFrame_[kMainWndLocationSize] = {};
};

// ---- "config.json"

TEST(DesktopUIWindowListTest, AnArrayOfWindowObjectsWithTheNineKeysIsTheOnlyList) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Accepted are an empty array, comments and objects with few keys. Refused are a dictionary at
    // the top, unknown or differently cased keys, null, values of the wrong type and text that is
    // cut off. "x" is refused although the parsed struct has such a field, because a position
    // cannot be set from the list.
    const Case cases[] = {
        {"[]", true},
        {R"([{"id":"a"},{"id":"b","html":"b.html"}])", true},
        {"/* c */ [ // line\n {\"id\":\"a\"} ]", true},
        {R"({"id":"main"})", false},
        {R"({"windows":[{"id":"main"}]})", false},
        {R"([{"id":"main","unknown":1}])", false},
        {R"([{"ID":"main"}])", false},
        {R"([{"id":"main","x":5}])", false},
        {R"([{"id":"main","html":null}])", false},
        {R"([{"id":"main","width":null}])", false},
        {"[", false},
        {R"([{"id":"main"})", false},
        {R"([{"id":"main"}, )", false},
        {R"([{"id":{"x":"y"}}])", false},
        {R"([{"id":5}])", false},
        {R"([{"width":"800"}])", false},
        {R"([{"topmost":1}])", false},
        {"", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        std::vector<DesktopUIWindowInfo> windows;
        EXPECT_EQ(DesktopUI::ParseWindowKinds(c.text, &windows), c.ok) << c.text;
    }

    std::vector<DesktopUIWindowInfo> windows;
    ASSERT_TRUE(DesktopUI::ParseWindowKinds(
        R"([{"id":"a","width":800,"height":600},
            {"id":"b","width":800.7,"height":300.2,"min-width":-1,"min-height":120},
            {"id":"c","html":"c.html","parameter":"p","topmost":true,"resizeable":false,"min-width":10}])",
        &windows));
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].id, "a");
    // Without a minimum of its own, a window gets its size as the minimum, here 800 by 600.
    EXPECT_EQ(windows[0].minWidth, 800);
    EXPECT_EQ(windows[0].minHeight, 600);
    // The list has no key for a position, so -1 stands for "not set" in both coordinates.
    EXPECT_EQ(windows[0].x, -1);
    EXPECT_EQ(windows[0].y, -1);
    EXPECT_TRUE(windows[0].resizeable);
    EXPECT_FALSE(windows[0].topmost);
    // Fractions are cut, not rounded: 800.7 becomes 800.
    EXPECT_EQ(windows[1].width, 800);
    EXPECT_EQ(windows[1].height, 300);
    // A min-width of -1 counts as not given and falls back to the width of 800, while the given
    // 120 below is kept.
    EXPECT_EQ(windows[1].minWidth, 800);
    EXPECT_EQ(windows[1].minHeight, 120);
    EXPECT_EQ(windows[2].html, "c.html");
    EXPECT_EQ(windows[2].parameter, "p");
    EXPECT_TRUE(windows[2].topmost);
    EXPECT_FALSE(windows[2].resizeable);
    EXPECT_EQ(windows[2].width, 0);
    // This window has no size, so its width is 0. The given minimum of 10 still stands, and the
    // missing min-height falls back to the height of 0.
    EXPECT_EQ(windows[2].minWidth, 10);
    EXPECT_EQ(windows[2].minHeight, 0);
}

TEST_F(DesktopUITest, AnUnreadableWindowListOpensNoWindowForGood) {
    // The capture has to exist before Init(), which logs the failed assertion while reading the
    // list.
    LineCapture log;
    ASSERT_TRUE(testsupport::WriteFile(ui_ / "config.json", R"([{"id":"main","html":null}])"));
    DesktopUI broken(true);
    broken.Init(ui_.path());
    EXPECT_FALSE(broken.IsConfigLoaded());
    EXPECT_TRUE(broken.IsConfigFailed());
    EXPECT_TRUE(log.Contains("assert failed sync/gui/desktop-ui/desktop/DesktopUI:71"));
    // A good file now changes nothing: the failure stands.
    ASSERT_TRUE(testsupport::WriteFile(ui_ / "config.json", kWindowList));
    EXPECT_FALSE(broken.ShowMainWindow());
    EXPECT_EQ(broken.OpenWindow("main", ""), nullptr);
    EXPECT_FALSE(broken.ShowErrorMessage(SE_FS_NO_FOLDER, "", ""));
    EXPECT_TRUE(TheHost().Opened().empty());

    // A kind the list does not have.
    EXPECT_EQ(desktop_->OpenWindow("nosuch", ""), nullptr);
    EXPECT_TRUE(log.Contains("assert failed sync/gui/desktop-ui/desktop/DesktopUI:141"));
    EXPECT_TRUE(TheHost().Opened().empty());
}

// ---- The main window and its pending event

TEST_F(DesktopUITest, TheMainWindowTakesThePendingEventWhenItOpensAndWhenItIsActivated) {
    // Without a main window nothing is sent and nothing opens.
    EXPECT_FALSE(desktop_->SendCallback(13, "{}", false));
    EXPECT_TRUE(TheHost().Opened().empty());

    EXPECT_TRUE(desktop_->ShowPreferences());
    ASSERT_EQ(TheHost().Opened().size(), 1u);
    const DesktopWindowInfo info = TheHost().Opened()[0];
    EXPECT_EQ(info.id, "main");
    EXPECT_EQ(info.html, ui_.path() + "/index.html");
    EXPECT_EQ(info.parameter, "");
    EXPECT_EQ(info.width, 800);
    EXPECT_EQ(info.minWidth, 640);
    EXPECT_EQ(info.minHeight, 600);
    RecordingWindow* main = MainWindow();
    ASSERT_NE(main, nullptr);
    // Callback 11 with no JSON was left pending by ShowPreferences() and handed over once, as the
    // window opened.
    EXPECT_EQ(main->page.Events(), (std::vector<Event>{{11, "", true}}));

    EXPECT_TRUE(desktop_->SendCallback(13, "{}", false));
    // While it is open: activated, the event delivered with can-defer true.
    EXPECT_TRUE(desktop_->ShowFeedbackForm());
    EXPECT_EQ(TheHost().Opened().size(), 1u);
    // Only ShowFeedbackForm() activated the window. SendCallback() delivers its event without
    // bringing the window forward.
    EXPECT_EQ(main->activations.load(), 1);
    EXPECT_EQ(main->page.Events(), (std::vector<Event>{{11, "", true}, {13, "{}", false}, {25, "", true}}));
}

TEST_F(DesktopUITest, AMainWindowThatDidNotOpenLeavesTheEventPending) {
    TheHost().failNext = 1;
    EXPECT_FALSE(desktop_->ShowAddFolder("/tmp/a \"b\""));
    EXPECT_EQ(TheHost().Opened().size(), 1u);
    EXPECT_EQ(MainWindow(), nullptr);
    EXPECT_TRUE(desktop_->ShowMainWindow());
    ASSERT_NE(MainWindow(), nullptr);
    // ShowMainWindow() adds no event of its own, so this is the one left from the failed attempt,
    // with the quotes in the path escaped for JSON.
    EXPECT_EQ(MainWindow()->page.Events(), (std::vector<Event>{{42, R"({"value":"/tmp/a \"b\""})", true}}));
}

TEST_F(DesktopUITest, TheMainWindowsFrameIsKeptWhenItHasOne) {
    ASSERT_TRUE(desktop_->ShowMainWindow());
    RecordingWindow* main = MainWindow();
    ASSERT_NE(main, nullptr);
    main->frame[0] = 10;
    main->frame[1] = 20;
    main->frame[2] = 900;
    main->frame[3] = 700;
    // The frame was set after opening and nothing else runs in between, so closing is the moment
    // when it is read and stored.
    main->Close();
    ASSERT_TRUE(desktop_->ShowMainWindow());
    DesktopWindowInfo info = TheHost().Opened().back();
    EXPECT_EQ(std::vector<int32_t>({info.x, info.y, info.width, info.height}),
              std::vector<int32_t>({10, 20, 900, 700}));

    // A frame without width leaves the kept one.
    main = MainWindow();
    ASSERT_NE(main, nullptr);
    main->frame[0] = 1;
    // A width of 0 makes the whole frame invalid. The x of 1 and the height of 500 are dropped
    // with it, and 10, 20, 900, 700 stay.
    main->frame[2] = 0;
    main->frame[3] = 500;
    main->Close();
    ASSERT_TRUE(desktop_->ShowMainWindow());
    info = TheHost().Opened().back();
    EXPECT_EQ(std::vector<int32_t>({info.x, info.y, info.width, info.height}),
              std::vector<int32_t>({10, 20, 900, 700}));
}

// ---- Error, share and add-folder windows

TEST_F(DesktopUITest, OneErrorWindowPerCodeFromAnyThread) {
    EXPECT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "", "/data/a.txt"));
    // The same code again, with other paths. The open window is only activated and keeps its first
    // parameter, which the checks below read.
    EXPECT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "/data", ""));
    ASSERT_EQ(TheHost().OpenedCount("error"), 1u);
    const DesktopWindowInfo first = TheHost().Opened()[0];
    EXPECT_EQ(first.html, ui_.path() + "/error.html");
    EXPECT_TRUE(first.topmost);
    EXPECT_FALSE(first.resizeable);
    // An empty folder text leaves "folder" out.
    const BencodedDict parameter = JsonDict(first.parameter);
    EXPECT_EQ(parameter.GetString("route"), "error/" + std::to_string(SE_FS_NO_FOLDER));
    EXPECT_EQ(parameter.GetString("file"), "/data/a.txt");
    EXPECT_EQ(parameter.Get("folder"), nullptr);
    RecordingWindow* window = OpenedWindow(0);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->activations.load(), 1);

    // From the core thread and the test thread at once: still one per code.
    std::thread other([&] { desktop_->ShowErrorMessage(SE_FS_NO_PERMISSIONS, "/data", ""); });
    OnCore([&] {
        desktop_->ShowErrorMessage(SE_FS_NO_PERMISSIONS, "/data", "");
        desktop_->ShowErrorMessage(SE_FS_NO_PERMISSIONS, "/data", "");
    });
    other.join();
    EXPECT_EQ(TheHost().OpenedCount("error"), 2u);
    const BencodedDict second = JsonDict(TheHost().Opened()[1].parameter);
    EXPECT_EQ(second.GetString("folder"), "/data");
    EXPECT_EQ(second.Get("file"), nullptr);

    // Once closed, the code opens a window again.
    window->Close();
    EXPECT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "", ""));
    // Two windows for the missing folder, before and after the close, and one for the permissions.
    EXPECT_EQ(TheHost().OpenedCount("error"), 3u);
}

TEST_F(DesktopUITest, AnErrorWindowThatDidNotOpenIsTriedAgain) {
    TheHost().failNext = 1;
    EXPECT_FALSE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "", ""));
    EXPECT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "", ""));
    EXPECT_EQ(TheHost().OpenedCount("error"), 2u);
    ASSERT_NE(OpenedWindow(0), nullptr);
    // This is the window of the second attempt. A count of 0 shows that it was newly opened and
    // that the failed attempt left no entry to activate.
    EXPECT_EQ(OpenedWindow(0)->activations.load(), 0);
}

// A file action's error, raised twice on the core thread, reaches the user
// as one error window of its code.
TEST_F(DesktopUITest, AFileActionsErrorOpensOneWindowOfItsCode) {
    const std::string outside = ui_.path() + "/nowhere/x.txt";
    OnCore([&] {
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(SyncDesktopLogic::GetInstance().SelectiveSyncPath(outside, false, "", true),
                      SE_SD_SS_UNKNOWN_PLACEHOLDER);
    });
    ASSERT_EQ(TheHost().OpenedCount("error"), 1u);
    const BencodedDict parameter = JsonDict(TheHost().Opened()[0].parameter);
    EXPECT_EQ(parameter.GetString("route"), "error/" + std::to_string(SE_SD_SS_UNKNOWN_PLACEHOLDER));
    EXPECT_EQ(parameter.GetString("file"), outside);
    ASSERT_NE(OpenedWindow(0), nullptr);
    EXPECT_EQ(OpenedWindow(0)->activations.load(), 1);
}

TEST_F(DesktopUITest, TheShareWindowTakesTheFoldersRouteInPlaceOfTheFilesParameter) {
    EXPECT_TRUE(desktop_->ShowShareDialog(7));
    ASSERT_EQ(TheHost().Opened().size(), 1u);
    const DesktopWindowInfo info = TheHost().Opened()[0];
    EXPECT_EQ(info.id, "sharewithsync");
    EXPECT_EQ(info.parameter, R"({"route":"share/7"})");
    EXPECT_EQ(info.width, 500);
    EXPECT_EQ(info.minWidth, 500);
    // The window for folder 7 is still open. A false result shows that folder 8 asks for a window
    // of its own instead of activating that one.
    TheHost().failNext = 1;
    EXPECT_FALSE(desktop_->ShowShareDialog(8));
}

TEST_F(DesktopUITest, ClosingAllClosesTheMainWindowFirstAndNothingWithoutOne) {
    // Opened in the reverse of the closing order expected below, so the result cannot be mistaken
    // for the order of opening.
    ASSERT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_PERMISSIONS, "", ""));
    ASSERT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "", ""));
    EXPECT_FALSE(desktop_->CloseAllWindows());
    EXPECT_TRUE(TheHost().closed.empty());
    ASSERT_TRUE(desktop_->ShowMainWindow());
    EXPECT_TRUE(desktop_->CloseAllWindows());
    // The form RecordingWindow::Close() records: the id followed by the parameter. With both paths
    // empty, the parameter holds only the route.
    const std::string noFolder = "error{\"route\":\"error/" + std::to_string(SE_FS_NO_FOLDER) + "\"}";
    const std::string noPermissions = "error{\"route\":\"error/" + std::to_string(SE_FS_NO_PERMISSIONS) + "\"}";
    EXPECT_EQ(TheHost().closed, (std::vector<std::string>{"main", noFolder, noPermissions}));
    // The error windows are forgotten: the codes open again.
    EXPECT_TRUE(desktop_->ShowErrorMessage(SE_FS_NO_FOLDER, "", ""));
    EXPECT_EQ(TheHost().OpenedCount("error"), 3u);
}

TEST_F(DesktopUITest, APageWindowIsOpenedUntrackedAtItsOwnSize) {
    desktop_->OpenPageWindow("about.html", "p", 320, 200, true);
    ASSERT_EQ(TheHost().Opened().size(), 1u);
    const DesktopWindowInfo info = TheHost().Opened()[0];
    EXPECT_EQ(info.id, "");
    EXPECT_EQ(info.html, ui_.path() + "/about.html");
    EXPECT_EQ(info.parameter, "p");
    // No position is given, and the minimum equals the size, so the page cannot be made smaller
    // than 320 by 200.
    EXPECT_EQ(std::vector<int32_t>({info.x, info.y, info.width, info.height, info.minWidth, info.minHeight}),
              std::vector<int32_t>({-1, -1, 320, 200, 320, 200}));
    EXPECT_TRUE(info.topmost);
    EXPECT_TRUE(info.resizeable);
    // Not the main window: events for it still find none.
    EXPECT_FALSE(desktop_->SendCallback(13, "{}", false));
}

TEST_F(DesktopUITest, InvalidatedFilesMarkTheReadOnlyNoticeAsShown) {
    BaseTransfer* transfer = AddFolder("Marked", {{"a.txt", "x"}});
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    ASSERT_NE(folder, nullptr);
    // Held to the end of the test, over the reads of the folder's UI data and both calls that may
    // change it.
    CoreLockGuard lock;
    ASSERT_FALSE(folder->GetFolderUIData()->GetWasRoChangesNotifShown());
    // The switched-off instance has to come first, since once the flag is set its lack of effect
    // could no longer be seen.
    DesktopUI(false).OnInvalidatedFileCountChanged(folder);
    EXPECT_FALSE(folder->GetFolderUIData()->GetWasRoChangesNotifShown());
    desktop_->OnInvalidatedFileCountChanged(folder);
    EXPECT_TRUE(folder->GetFolderUIData()->GetWasRoChangesNotifShown());
}

// ---- Clicked notifications

TEST_F(DesktopUITest, ClickedNotificationsReachTheWindowsUntilTheCoreShutsDown) {
    SyncNotificationOpenWindow("Info", "t", "m", "sharewithsync", 0).Activate();
    ASSERT_EQ(TheHost().Opened().size(), 1u);
    EXPECT_EQ(TheHost().Opened()[0].id, "sharewithsync");
    // The notification's empty parameter also replaces the list's "from-file".
    EXPECT_EQ(TheHost().Opened()[0].parameter, "");

    // Callback id 0 means there is nothing to call, so no main window opens. Id 31 below opens one
    // and delivers its event.
    SyncNotificationJSCallback("Info", "t", "m", 0, "{\"a\":1}", 0).Activate();
    EXPECT_EQ(TheHost().Opened().size(), 1u);
    SyncNotificationJSCallback("Info", "t", "m", 31, "{\"a\":1}", 0).Activate();
    ASSERT_NE(MainWindow(), nullptr);
    EXPECT_EQ(MainWindow()->page.Events(), (std::vector<Event>{{31, "{\"a\":1}", true}}));
    SyncNotificationOpenMainWindow("Info", "t", "m", "MY_SYNC", 0).Activate();
    EXPECT_EQ(MainWindow()->activations.load(), 1);

    desktop_->OnShuttingDown();
    // False although the main window is still open: after the shutdown call, notifications no
    // longer reach this desktop UI. The count stays at 2, the share window and the main window.
    EXPECT_FALSE(NotificationDesktop::Get().ShowMainWindow());
    SyncNotificationOpenWindow("Info", "t", "m", "sharewithsync", 0).Activate();
    EXPECT_EQ(TheHost().Opened().size(), 2u);
}

// ---- Quitting

TEST_F(DesktopUITest, QuittingBehindPriorityPeersAsksThePageAndStaysRunning) {
    // Nothing holds the quit: the windows close.
    ASSERT_TRUE(desktop_->ShowMainWindow());
    EXPECT_TRUE(desktop_->OnApplicationShouldTerminate());
    EXPECT_EQ(TheHost().closed, std::vector<std::string>{"main"});

    BaseTransfer* folder = AddFolder("Reports", {{"a.txt", "own file"}});
    ASSERT_NE(folder, nullptr);
    Locked([&] {
        folder->ApplyPriorityPeers(testsupport::CountingPeer(9).ToString());
        return 0;
    });
    // The folder's next statistics pass finds its own file on no priority peer.
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return !folder->GetStats().allOwnedFilesHaveRemoteCopy;
    }));
    BencodedDict reasons;
    EXPECT_FALSE(desktop_->CanQuit(reasons));
    const std::string expected = R"({"reason":"unsyncedWithPriorityPeers","transfers":["Reports"]})";
    EXPECT_EQ(BencToJson(reasons), expected);

    EXPECT_FALSE(desktop_->OnApplicationShouldTerminate());
    ASSERT_NE(MainWindow(), nullptr);
    // The main window was closed by the first quit, so it is opened again for this event. The page
    // gets the same JSON that CanQuit() filled in.
    EXPECT_EQ(MainWindow()->page.Events(), (std::vector<Event>{{46, expected, true}}));
    EXPECT_FALSE(MainWindow()->closed);

    // Without a main window to ask, the quit goes on.
    MainWindow()->Close();
    // The reasons still hold, but the window that should show them cannot open. The quit is then
    // allowed, as otherwise the user could not end the program.
    TheHost().failNext = 1;
    EXPECT_TRUE(desktop_->OnApplicationShouldTerminate());
}

TEST_F(DesktopUITest, AnActiveReportHoldsTheQuit) {
    // Static because SetHooks() is given an address that is used after the call. TearDown() clears
    // it again.
    static const DesktopUIHooks active{[] { return true; }, nullptr};
    DesktopUI::SetHooks(&active);
    BencodedDict reasons;
    EXPECT_FALSE(desktop_->CanQuit(reasons));
    EXPECT_EQ(BencToJson(reasons), R"({"reason":"activeFeedbacks"})");
    EXPECT_FALSE(desktop_->OnApplicationShouldTerminate());
    ASSERT_NE(MainWindow(), nullptr);
    EXPECT_EQ(MainWindow()->page.Events(), (std::vector<Event>{{46, R"({"reason":"activeFeedbacks"})", true}}));
}

TEST_F(DesktopUITest, TheMainWindowsOpeningIsRecordedForTheStatistics) {
    static std::atomic<int64_t> recorded{0};
    // The hook captures nothing, so the value it writes has to be static. It starts at 0, and a
    // hook that was not called would fail the comparison with the current time.
    static const DesktopUIHooks hooks{nullptr, [](int64_t now) { recorded = now; }};
    DesktopUI::SetHooks(&hooks);
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(desktop_->ShowMainWindow());
    EXPECT_GE(recorded.load(), before);
}

TEST_F(DesktopUITest, SwitchedOffNothingOpensAndQuittingIsAllowed) {
    // An active report would hold the quit of a running desktop UI, so the allowed quit below
    // shows that a switched-off one skips the check.
    static const DesktopUIHooks active{[] { return true; }, nullptr};
    DesktopUI::SetHooks(&active);
    // Comparing addresses before and after Init() shows that the switched-off instance does not
    // take over the notifications from the fixture's one.
    NotificationDesktop& before = NotificationDesktop::Get();
    DesktopUI off(false);
    off.Init(ui_.path());
    EXPECT_FALSE(off.IsConfigLoaded());
    EXPECT_EQ(&NotificationDesktop::Get(), &before);
    EXPECT_FALSE(off.ShowMainWindow());
    EXPECT_EQ(off.OpenWindow("main", ""), nullptr);
    // This call returns nothing, so only the host's empty record at the end shows that no window
    // was opened.
    off.OpenPageWindow("index.html", "", 100, 100, false);
    EXPECT_FALSE(off.ShowErrorMessage(SE_FS_NO_FOLDER, "", ""));
    EXPECT_FALSE(off.ShowShareDialog(7));
    EXPECT_FALSE(off.ShowPreferences());
    EXPECT_FALSE(off.SendCallback(13, "{}", false));
    EXPECT_TRUE(off.OnApplicationShouldTerminate());
    EXPECT_TRUE(TheHost().Opened().empty());
    CoreLockGuard lock;
    EXPECT_FALSE(GetCoreListenerList().Contains(&off));
    // The fixture's own instance is in the list, which proves that the check above looks at a list
    // in use.
    EXPECT_TRUE(GetCoreListenerList().Contains(desktop_.get()));
}

}  // namespace desktopuitest
