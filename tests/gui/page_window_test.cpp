// A page window and its script bridge on a recording page host (no host
// ships on Linux): the window set up from its description, the page's
// messages through the real page API object on a running core, the two
// reply roads, callbacks into the page, closing, navigation and the
// developer tools.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/state/SettingsFile.h"
#include "fs/LineCapture.h"
#include "gui/desktop-ui/PageHost.h"
#include "gui/desktop-ui/PageWindowController.h"
#include "gui/desktop-ui/SyncJSNativeInterop.h"
#include "gui/desktop-ui/SyncWindow.h"
#include "gui/webui/BaseJSApi.h"
#include "logging/LogClass.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace page_window_test {

// Serves twice: as the page the windows load, and as the sender Post assumes for a message. The
// bridge looks at the sender, so it has to be one of the UI's own pages.
constexpr const char* kIndexPage = "trovelui://sync/index.html";

// One recorded call. The arguments are turned into JSON text when they arrive, so the test can
// compare them later as plain strings.
struct AsyncScript {
    std::string script;
    // name=JSON of each argument, in order.
    std::vector<std::pair<std::string, std::string>> arguments;
};

// The host's side as a platform window would see it: every call recorded.
// The host's thread is the test's; scripts also arrive from the page
// object's thread and the core's.
class RecordingPageHost final : public PageHost {
public:
    RecordingPageHost(bool replies, int32_t titleBar) : replies_(replies), titleBar_(titleBar) {}

    // The window passes null here to detach. Post, Navigate and FinishClose then reach nobody, as
    // with a host whose window has gone.
    void SetClient(PageHostClient* client) override { client_ = client; }
    int32_t TitleBarHeight() override { return titleBar_; }
    void SetFrame(int32_t x, int32_t y, int32_t width, int32_t height) override {
        frame = {x, y, width, height};
        hasFrame = true;
    }
    void Center() override { ++centred; }
    void SetMinSize(int32_t width, int32_t height) override { minSize = {width, height}; }
    // Stays empty unless the window asks for a maximum, which is how the tests see that a
    // resizeable window has none.
    void SetMaxSize(int32_t width, int32_t height) override { maxSize = {width, height}; }
    void SetTopmost(bool on) override { topmost = on; }
    void SetTitle(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock_);
        title_ = text;
    }
    void Show() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++shown_;
    }
    void Close() override {
        std::lock_guard<std::mutex> hold(lock_);
        // Counts the request and does nothing more. The window closes when the test calls
        // FinishClose, as a platform host closes later on its own thread.
        ++closeRequests_;
    }
    bool GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) override {
        // Without a frame the caller's values are left untouched, so a caller must set them itself
        // or check the result.
        if (!hasFrame) return false;
        *x = frame[0];
        *y = frame[1];
        *width = frame[2];
        *height = frame[3];
        return true;
    }
    void SetLocalStorageFolder(const std::string& folder) override { storageFolder = folder; }
    void SetSchemeHandler(const std::string& scheme, SyncUISchemeHandler* handler) override {
        // Records the handler's address without owning it.
        schemes.emplace_back(scheme, handler);
    }
    void SetDeveloperTools(bool on) override {
        std::lock_guard<std::mutex> hold(lock_);
        developerTools_ = on;
    }
    bool DeveloperTools() override {
        std::lock_guard<std::mutex> hold(lock_);
        return developerTools_;
    }
    bool SupportsReplies() override { return replies_; }
    void AddScriptMessageHandler(const std::string& name) override { handlers.push_back(name); }
    void Load(const std::string& url) override { loads.push_back(url); }
    void EvaluateScript(const std::string& script) override {
        std::lock_guard<std::mutex> hold(lock_);
        scripts_.push_back(script);
        // Wakes WaitForScripts, which counts this list and the asynchronous one together.
        changed_.notify_all();
    }
    void CallAsyncScript(const std::string& script, const PageScriptArguments& arguments) override {
        AsyncScript call{script, {}};
        // The conversion to JSON happens before the lock is taken, on the calling thread, so the
        // lock covers no more than the append.
        for (const auto& [name, value] : arguments) call.arguments.emplace_back(name, BencToJson(value));
        std::lock_guard<std::mutex> hold(lock_);
        asyncScripts_.push_back(std::move(call));
        changed_.notify_all();
    }

    // ---- What the test does as the platform

    // The page posts body; the reply the host got, if it supports them.
    struct Answer {
        // Kept apart from json because a reply can carry nothing: replied with no json is an
        // answer of "nothing", while not replied means the reply was never called.
        bool replied = false;
        std::optional<std::string> json;  // the reply value as JSON
    };
    Answer Post(const std::string& body, const std::string& page = kIndexPage,
                const std::string& handler = SyncJSNativeInterop::kHandlerName) {
        Answer answer;
        if (client_ == nullptr) return answer;
        // Left empty when the host has no reply support. That is how the bridge learns that it
        // must answer through onResponse.
        PageReply reply;
        if (replies_) {
            // Captures answer by reference, which holds only while Post runs. The bridge has to
            // reply before OnScriptMessage returns; a later reply would write to a local that no
            // longer exists.
            reply = [&answer](std::optional<BencEntity> value) {
                // A page's message may be answered once. A second call is reported here, since it
                // would otherwise just overwrite the first value.
                EXPECT_FALSE(answer.replied) << "a second reply";
                answer.replied = true;
                if (value) answer.json = BencToJson(*value);
            };
        }
        client_->OnScriptMessage(handler, page, body, reply);
        return answer;
    }
    // An empty result means that there was no client to ask, which a test can tell from a refusal.
    std::optional<bool> Navigate(const std::string& url) {
        if (client_ == nullptr) return std::nullopt;
        return client_->ShouldNavigate(url);
    }
    // The window closes on the host's thread (the user, or a Close request).
    void FinishClose() {
        // The client is told first, while the frame can still be read; the listener relies on that
        // to store the window's position. Only then does the frame go. The client may detach
        // during this call, so client_ can be null afterwards.
        if (client_ != nullptr) client_->OnWindowWillClose();
        hasFrame = false;
    }
    bool HasClient() const { return client_ != nullptr; }

    std::vector<std::string> Scripts() {
        // A copy, because other threads may go on adding scripts while the test looks at the
        // result.
        std::lock_guard<std::mutex> hold(lock_);
        return scripts_;
    }
    std::vector<AsyncScript> AsyncScripts() {
        std::lock_guard<std::mutex> hold(lock_);
        return asyncScripts_;
    }
    // Stall guard only.
    bool WaitForScripts(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate is tested before waiting, so scripts that have already arrived are not
        // missed. Counting both lists makes one wait serve both reply roads. After 30 seconds it
        // returns false and the test fails instead of hanging.
        return changed_.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return scripts_.size() + asyncScripts_.size() >= count; });
    }
    int Shown() {
        std::lock_guard<std::mutex> hold(lock_);
        return shown_;
    }
    int CloseRequests() {
        std::lock_guard<std::mutex> hold(lock_);
        return closeRequests_;
    }
    std::string Title() {
        std::lock_guard<std::mutex> hold(lock_);
        return title_;
    }

    // The public fields from here on have no lock: they are set and read on the test's thread.
    // Whatever may be touched by another thread is private and behind lock_.
    std::vector<int32_t> frame = {0, 0, 0, 0};
    bool hasFrame = false;
    int centred = 0;
    std::vector<int32_t> minSize, maxSize;
    bool topmost = false;
    std::string storageFolder;
    std::vector<std::pair<std::string, SyncUISchemeHandler*>> schemes;
    std::vector<std::string> handlers;
    std::vector<std::string> loads;

private:
    const bool replies_;
    const int32_t titleBar_;
    // Not owned; null before the window attaches and again after it detaches.
    PageHostClient* client_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> scripts_;
    std::vector<AsyncScript> asyncScripts_;
    std::string title_;
    int shown_ = 0;
    int closeRequests_ = 0;
    bool developerTools_ = false;
};

// What the window's listener saw when it was told.
class RecordingListener final : public DesktopUIWindowListener {
public:
    // Takes the address of the fixture's pointer, not the host itself, because each Open replaces
    // the host while the listener stays.
    explicit RecordingListener(RecordingPageHost** host) : host_(host) {}
    void OnWindowClosed(DesktopUIWindow* window) override {
        ++closed;
        closedWindow = window;
        int32_t x = 0, y = 0, width = 0, height = 0;
        // Asks for the frame inside the callback, since that is the last moment it can be had. The
        // zeros above remain if the window can't tell it, and the closing test would then fail.
        window->GetFrame(&x, &y, &width, &height);
        frameWhenTold = {x, y, width, height};
        // Shows that the host is still connected when the listener is told, so the listener comes
        // before the detaching.
        hostAttachedWhenTold = (*host_)->HasClient();
    }
    int closed = 0;
    DesktopUIWindow* closedWindow = nullptr;
    std::vector<int32_t> frameWhenTold;
    bool hostAttachedWhenTold = false;

private:
    RecordingPageHost** host_;
};

// A global, because the desktop hooks are plain functions and have no object to record into.
std::vector<std::string> g_browserUrls;
std::mutex g_browserLock;

void RecordBrowserUrl(const std::string& url) {
    std::lock_guard<std::mutex> hold(g_browserLock);
    g_browserUrls.push_back(url);
}

std::vector<std::string> TakeBrowserUrls() {
    std::lock_guard<std::mutex> hold(g_browserLock);
    std::vector<std::string> urls;
    // Swapping empties the shared list and hands over its contents under one lock, so each call
    // returns just the addresses since the one before.
    urls.swap(g_browserUrls);
    return urls;
}

DesktopWindowInfo PageInfo() {
    // Sets what most tests need; the remaining fields, such as the minimum size, keep their
    // defaults unless a test changes them.
    DesktopWindowInfo info;
    info.id = "main";
    info.html = kIndexPage;
    info.parameter = "the parameter";
    info.x = 10;
    info.y = 20;
    info.width = 800;
    info.height = 600;
    return info;
}

class PageWindowTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartCore());
        // Static, because SetDesktopHooks gets the address and the table must outlive SetUp. Only
        // the browser hook is given; the other entries are null.
        static const PlatformApi::DesktopHooks hooks{&RecordBrowserUrl, nullptr, nullptr, nullptr, nullptr};
        PlatformApi::SetDesktopHooks(&hooks);
        // Throws away addresses left over from an earlier test.
        TakeBrowserUrls();
    }
    void TearDown() override {
        // The window goes first, while the core and the hooks it may use are still there. Turning
        // debug mode off also needs the core, so it comes before the base class stops it.
        controller_.reset();
        SetDebugMode(false);
        SetLogEchoToStdout(false);
        PlatformApi::SetDesktopHooks(nullptr);
        CoreFoldersFixture::TearDown();
    }

    void Open(bool replies, const DesktopWindowInfo& info = PageInfo(), int32_t titleBar = 28) {
        // Ends the previous window before the new one is built. That also destroys its host, so
        // host_ dangles until it is set again two lines further on.
        controller_.reset();
        auto host = std::make_unique<RecordingPageHost>(replies, titleBar);
        // Keeps a plain pointer before ownership moves to the controller. host_ is valid only as
        // long as controller_ holds that window.
        host_ = host.get();
        controller_ = PageWindowController::ShowWindow(info, &listener_, std::move(host), api_);
        // A failed ASSERT leaves this function only, not the test, so callers wrap Open in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(controller_, nullptr);
    }
    void SetDebugMode(bool on) {
        // Goes through the same API command a page would use, which takes its value as the text
        // "1" or "0".
        BencodedDict request;
        request.InsertCString("value", on ? "1" : "0");
        BencodedDict reply;
        ASSERT_EQ(api_->Call("setdebugmode", request, reply, SyncApiActionSource::DesktopUI), BaseJSApi::kOk);
    }
    // Asks the API directly, without window or bridge, to get the reply that the page's answers
    // are compared with.
    std::string VersionReply() {
        BencodedDict direct;
        api_->Call("version", BencodedDict(), direct, SyncApiActionSource::DesktopUI);
        return BencToJson(direct);
    }

    std::shared_ptr<BaseJSApi> api_ = std::make_shared<BaseJSApi>();
    RecordingPageHost* host_ = nullptr;
    RecordingListener listener_{&host_};
    // Declared last and therefore destroyed first, before the listener and the API object that the
    // window refers to.
    std::unique_ptr<PageWindowController> controller_;
};

TEST_F(PageWindowTest, TheDescriptionSetsUpTheWindow) {
    // The fields up to titleBar go in; frame, minSize, maxSize and centred are what the host must
    // have been told.
    struct Case {
        const char* what;
        int32_t x, y, width, height, minWidth, minHeight;
        bool resizeable, topmost;
        int32_t titleBar;  // as the host tells it
        std::vector<int32_t> frame, minSize, maxSize;
        bool centred;
    };
    // The description gives the page's size and the frame adds the title bar: 600 + 28 = 628. A
    // host that answers 0 gets 21 instead, so 200 becomes 221. The minimum size is passed on
    // without a title bar. Centring needs -1 for both coordinates. A window that isn't resizeable
    // gets the same size as minimum and maximum, and a minimum of -1 means the page's own size.
    const Case cases[] = {
        {"placed", 10, 20, 800, 600, 400, 300, true, false, 28, {10, 20, 800, 628}, {400, 300}, {}, false},
        {"centred", -1, -1, 800, 600, 400, 300, true, false, 28, {-1, -1, 800, 628}, {400, 300}, {}, true},
        {"one coordinate -1 is a position", -1, 5, 800, 600, 400, 300, true, false, 28, {-1, 5, 800, 628},
         {400, 300}, {}, false},
        {"not resizeable", 0, 0, 640, 480, 500, 400, false, true, 28, {0, 0, 640, 508}, {500, 400}, {500, 400},
         false},
        {"the page's size as minimum", 0, 0, 640, 480, -1, -1, false, false, 28, {0, 0, 640, 508}, {640, 480},
         {640, 480}, false},
        {"a host that can't tell its title bar", 3, 4, 300, 200, 300, 200, true, false, 0, {3, 4, 300, 221},
         {300, 200}, {}, false},
    };
    for (const Case& c : cases) {
        DesktopWindowInfo info = PageInfo();
        info.x = c.x;
        info.y = c.y;
        info.width = c.width;
        info.height = c.height;
        info.minWidth = c.minWidth;
        info.minHeight = c.minHeight;
        info.resizeable = c.resizeable;
        info.topmost = c.topmost;
        ASSERT_NO_FATAL_FAILURE(Open(false, info, c.titleBar));
        EXPECT_EQ(host_->frame, c.frame) << c.what;
        EXPECT_EQ(host_->minSize, c.minSize) << c.what;
        EXPECT_EQ(host_->maxSize, c.maxSize) << c.what;
        // Centring is counted, so a second call would fail the check as well.
        EXPECT_EQ(host_->centred, c.centred ? 1 : 0) << c.what;
        EXPECT_EQ(host_->topmost, c.topmost) << c.what;
        EXPECT_EQ(host_->Shown(), 1) << c.what;
    }
}

// The desktop UI keeps the main window's frame and opens it again as the
// window's description: the window comes back as it was, at any title bar.
TEST_F(PageWindowTest, TheFrameTheDesktopUIKeepsOpensTheSameWindow) {
    for (const int32_t titleBar : {28, 0, 46}) {
        DesktopWindowInfo info = PageInfo();
        info.x = 10;
        info.y = 20;
        ASSERT_NO_FATAL_FAILURE(Open(false, info, titleBar));
        const std::vector<int32_t> first = host_->frame;
        // Several restarts make a small error visible. If GetFrame returned the outer height, 600
        // would come back as 628 and the next window would be 656 high, growing by 28 with each
        // start.
        for (int start = 0; start < 3; ++start) {
            // The frame must be read before Open, which destroys the window it belongs to.
            controller_->Delegate()->GetFrame(&info.x, &info.y, &info.width, &info.height);
            ASSERT_NO_FATAL_FAILURE(Open(false, info, titleBar));
            EXPECT_EQ(host_->frame, first) << "title bar " << titleBar << ", start " << start;
        }
    }
}

TEST_F(PageWindowTest, ThePageLoadsWithItsStorageSchemeAndHandler) {
    DesktopWindowInfo info = PageInfo();
    // The space has to be encoded for the host, while the # must stay as it is; encoded, it would
    // become part of the file name and the page would lose its fragment.
    info.html = "trovelui://sync/a page.html#x";
    ASSERT_NO_FATAL_FAILURE(Open(false, info));
    const std::string folder = MakeStoragePath("wstorage");
    EXPECT_EQ(host_->storageFolder, folder);
    struct stat st {};
    // The folder has to exist on disk by now, not merely be named to the host.
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(host_->schemes.size(), 1u);
    EXPECT_EQ(host_->schemes[0].first, "trovelui");
    EXPECT_NE(host_->schemes[0].second, nullptr);
    EXPECT_EQ(host_->handlers, std::vector<std::string>{"jsToNativeHandler"});
    EXPECT_EQ(host_->loads, std::vector<std::string>{"trovelui://sync/a%20page.html#x"});
    // The window the desktop UI sees carries its description.
    EXPECT_EQ(controller_->Delegate()->GetInfo().id, "main");
    EXPECT_EQ(controller_->Delegate()->GetParameter(), "the parameter");
    // Both ways lead to the same API object, so an event given to the window's API reaches the
    // page this controller shows.
    EXPECT_EQ(controller_->Delegate()->GetJSApi(), controller_->JSApi());
}

TEST_F(PageWindowTest, MessagesAreAnsweredByTheirTypeOnBothReplyRoads) {
    // callapi's reply is the command's reply as JSON text.
    BencEntity versionText;
    const std::string direct = VersionReply();
    // The reply is wrapped once more as a text, so version holds JSON inside a JSON string, with
    // its quotes escaped. The length is passed explicitly.
    versionText.SetString(direct.data(), static_cast<int64_t>(direct.size()));
    const std::string version = BencToJson(versionText);
    struct Case {
        const char* what;
        std::string body;
        // The reply value as JSON; null: none.
        std::optional<std::string> reply;
        // window.trovel.onResponse's arguments without reply support.
        std::string response;
    };
    // t picks the action: missing or 0 calls, 1 writes, 2 reads, and other numbers send the
    // message back with its keys in sorted order. A write answers with an empty text even when
    // there is no such member. The id i is returned in the kind it came in, so "four" keeps its
    // quotes and a missing id becomes undefined. A failed call answers nothing, or undefined on
    // the onResponse road.
    const Case cases[] = {
        {"no t: a call", R"({"m":"callapi","i":1,"args":{"type":1,"action":"version","params":"","async":false}})", version,
         "1," + version},
        {"t 0: a call", R"({"m":"callapi","t":0,"i":2,"args":{"type":1,"action":"version","params":"","async":false}})", version,
         "2," + version},
        {"t 2: a read", R"({"m":"parameter","t":2,"i":3})", R"("the parameter")", R"(3,"the parameter")"},
        {"t 1: empty text", R"({"m":"debugtools","t":1,"i":"four","args":false})", R"("")", R"("four","")"},
        {"t 1 of no member: empty text all the same", R"({"m":"nosuch","t":1,"i":5,"args":1})", R"("")",
         R"(5,"")"},
        {"t 5: the body", R"({"m":"x","t":5,"i":6,"args":[1]})", R"({"args":[1],"i":6,"m":"x","t":5})",
         R"(6,{"args":[1],"i":6,"m":"x","t":5})"},
        {"t 2.5: the body", R"({"t":2.5,"i":7})", R"({"i":7,"t":2.5})", R"(7,{"i":7,"t":2.5})"},
        {"a call that fails: nothing", R"({"m":"nosuch","i":8,"args":{}})", std::nullopt, "8,undefined"},
        {"a call without args: nothing to call with", R"({"m":"callapi","i":9})", std::nullopt, "9,undefined"},
        {"no call id", R"({"m":"parameter","t":2})", R"("the parameter")", R"(undefined,"the parameter")"},
    };
    // The same messages run on both roads, so the value given to a reply and the one written into
    // a script can't drift apart.
    for (const bool replies : {true, false}) {
        ASSERT_NO_FATAL_FAILURE(Open(replies));
        for (const Case& c : cases) {
            const RecordingPageHost::Answer answer = host_->Post(c.body);
            const std::string what = std::string(c.what) + (replies ? " (reply)" : " (onResponse)");
            if (replies) {
                EXPECT_TRUE(answer.replied) << what;
                EXPECT_EQ(answer.json, c.reply) << what;
            } else {
                EXPECT_FALSE(answer.replied) << what;
                const std::vector<std::string> scripts = host_->Scripts();
                ASSERT_FALSE(scripts.empty()) << what;
                // The latest script is this message's answer, because the bridge sends it before
                // Post returns.
                EXPECT_EQ(scripts.back(), "window.trovel.onResponse(" + c.response + ")") << what;
            }
        }
        if (replies) {
            // The reply road never calls onResponse.
            EXPECT_TRUE(host_->Scripts().empty());
            EXPECT_TRUE(host_->AsyncScripts().empty());
        } else {
            // One script per message: none went unanswered and none was answered twice.
            EXPECT_EQ(host_->Scripts().size(), std::size(cases));
        }
    }
}

TEST_F(PageWindowTest, BrokenMessagesAreLoggedAndDroppedAndTheBridgeGoesOn) {
    struct Case {
        const char* what;
        std::string body;
        std::string page;
        std::string handler;
    };
    const std::string handler = SyncJSNativeInterop::kHandlerName;
    const Case cases[] = {
        {"not JSON", R"({"m":"parameter","t":2,"args":{"password":"hunter2"})", kIndexPage, handler},
        {"not an object", R"(["parameter",2])", kIndexPage, handler},
        {"a text", R"("hunter2")", kIndexPage, handler},
        {"empty", "", kIndexPage, handler},
        {"no member", R"({"t":2,"i":1})", kIndexPage, handler},
        {"a member that is no text", R"({"m":5,"t":0,"args":{}})", kIndexPage, handler},
        {"t as a text", R"({"m":"parameter","t":"2"})", kIndexPage, handler},
        {"args of a call as a list", R"({"m":"callapi","args":[1,"hunter2"]})", kIndexPage, handler},
        {"from a page outside the UI", R"({"m":"parameter","t":2,"i":1})", "https://example.com/", handler},
        {"from a look-alike page", R"({"m":"parameter","t":2,"i":1})", "trovelui://sync.example/", handler},
        {"to another handler", R"({"m":"parameter","t":2,"i":1})", kIndexPage, "otherHandler"},
    };
    for (const bool replies : {true, false}) {
        ASSERT_NO_FATAL_FAILURE(Open(replies));
        // A capture for each road; Take below empties it after each message, so lines are counted
        // for one case at a time.
        LineCapture log;
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + (replies ? " (reply)" : " (onResponse)");
            // A host waiting for a reply must get one even for a dropped message, or the page's
            // promise would stay open. Without reply support nothing is sent, not even undefined.
            const RecordingPageHost::Answer dropped = host_->Post(c.body, c.page, c.handler);
            // A host with replies still gets its answer: nothing.
            EXPECT_EQ(dropped.replied, replies) << what;
            EXPECT_EQ(dropped.json, std::nullopt) << what;
            EXPECT_TRUE(host_->Scripts().empty()) << what;
            std::vector<std::string> lines = log.Take();
            size_t told = 0;
            for (const std::string& line : lines) {
                told += line.find("dropped") != std::string::npos ? 1 : 0;
                EXPECT_EQ(line.find("hunter2"), std::string::npos) << what << ": " << line;
            }
            // Exactly one line tells of the message: it neither vanishes silently nor is reported
            // by two checks in turn.
            EXPECT_EQ(told, 1u) << what;
        }
        // The bridge still answers.
        const RecordingPageHost::Answer answer = host_->Post(R"({"m":"parameter","t":2,"i":1})");
        // The same window has been used for all the broken messages, so this shows that none of
        // them left the bridge in a state where it stops answering.
        if (replies) {
            EXPECT_EQ(answer.json, std::optional<std::string>(R"("the parameter")"));
        } else {
            EXPECT_EQ(host_->Scripts(), std::vector<std::string>{R"(window.trovel.onResponse(1,"the parameter"))"});
        }
    }
}

TEST(PageScriptTextTest, ValuesBecomeScriptTexts) {
    BencodedList pair;
    pair.AppendInt(55);
    const std::string quoted = R"(a "quoted" text)";
    pair.AppendString(quoted.data(), quoted.size());
    // none stays as constructed, without a type, while null is set explicitly. Both must come out
    // as undefined.
    BencEntity yes, no, half, text, none, null;
    yes.SetBool(true);
    no.SetBool(false);
    half.SetDouble(2.5);
    // With -1 the length is taken from the C string. The literal holds three characters, x, a
    // backslash and y.
    text.SetString("x\\y", -1);
    null.SetNull();
    BencodedList nested;
    nested.Append(BencEntity(pair));
    nested.Append(BencodedList());
    nested.Append(BencEntity());
    const BencEntity object = BencJson::FromJson(R"({"b":[1,true],"a":"t"})");
    struct Case {
        const char* what;
        BencEntity value;
        std::string script;
    };
    // Scalars and lists are written out by the bridge itself: booleans become 1 and 0, and an
    // empty entity becomes undefined, also inside a list. An object is written as JSON with sorted
    // keys, so the true inside it stays true.
    const Case cases[] = {
        {"55 and a quoted text", BencEntity(pair), R"([55,"a \"quoted\" text"])"},
        {"undefined", none, "undefined"},
        {"null", null, "undefined"},
        {"true", yes, "1"},
        {"false", no, "0"},
        {"a fraction", half, "2.5"},
        {"a backslash", text, R"("x\\y")"},
        {"nested lists", BencEntity(nested), R"([[55,"a \"quoted\" text"],[],undefined])"},
        {"an object as JSON", object, R"({"a":"t","b":[1,true]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(SyncJSNativeInterop::ValueToStrRepr(c.value), c.script) << c.what;
    // A byte span has no script form, and a list holding one has none either.
    const char bytes[] = "abc";
    BencEntity span;
    // A span refers to raw bytes by address and length, and there is no script value for it.
    span.MakeSpan(bytes, 3);
    EXPECT_EQ(SyncJSNativeInterop::ValueToStrRepr(span), std::nullopt);
    BencodedList holding;
    holding.AppendInt(1);
    holding.Append(BencEntity(span));
    // One element without a script form makes the whole list fail, so the page never gets a list
    // with a gap or a shifted position.
    EXPECT_EQ(SyncJSNativeInterop::ValueToStrRepr(holding), std::nullopt);
}

TEST_F(PageWindowTest, RepliesAndEventsReachOnCallbackAsIdAndJson) {
    for (const bool replies : {true, false}) {
        ASSERT_NO_FATAL_FAILURE(Open(replies));
        const std::string what = replies ? "reply" : "onResponse";
        // Names the page function that replies and events go to. Without reply support this
        // message is itself answered by a script, which is why the count below is taken after it.
        host_->Post(R"({"m":"setcallback","i":1,"args":{"functionname":"pageEvents"}})");
        const size_t before = host_->Scripts().size();
        host_->Post(R"({"m":"callapi","i":2,"args":{"type":1,"action":"version","params":"","async":true}})");
        // Without replies the call's own answer is also a script and has to be waited for. The
        // counts are 1 and 2 on the reply road, and 3 and 4 on the other, where the answer to
        // setcallback is already there.
        const size_t answered = before + (replies ? 0 : 1);
        // Waiting here before the event is sent fixes the order: the asynchronous reply is
        // calls[0] and the event is calls[1].
        ASSERT_TRUE(host_->WaitForScripts(answered + 1)) << what;
        // An event the desktop UI hands the window.
        ASSERT_TRUE(controller_->Delegate()->GetJSApi()->OnEvent(46, R"({"reason":"x"})", true));
        ASSERT_TRUE(host_->WaitForScripts(answered + 2)) << what;

        std::vector<std::pair<std::string, std::string>> calls;  // name, params
        if (replies) {
            for (const AsyncScript& call : host_->AsyncScripts()) {
                // The values travel as named arguments, so the script text is the same for each
                // call and no page data is pasted into it.
                EXPECT_EQ(call.script, "window.trovel.onCallback(name,params)") << what;
                ASSERT_EQ(call.arguments.size(), 2u) << what;
                EXPECT_EQ(call.arguments[0].first, "name");
                EXPECT_EQ(call.arguments[1].first, "params");
                calls.emplace_back(call.arguments[0].second, call.arguments[1].second);
            }
        } else {
            // The call's own answer and its asynchronous reply come from two
            // threads: either may be queued first.
            const std::vector<std::string> scripts = host_->Scripts();
            size_t responses = 0;
            for (size_t i = before; i < scripts.size(); ++i) {
                // Skips the direct answer to message 2 wherever it stands in the queue; the check
                // after the loop makes sure that there was exactly one.
                if (scripts[i].rfind("window.trovel.onResponse(2,", 0) == 0) {
                    ++responses;
                    continue;
                }
                // Here the arguments are part of the script text. Cutting off the prefix and the
                // closing parenthesis leaves the second argument, which is a JSON list on this
                // road too, so both roads share the checks below.
                const std::string prefix = R"(window.trovel.onCallback("pageEvents",)";
                ASSERT_EQ(scripts[i].rfind(prefix, 0), 0u) << scripts[i];
                ASSERT_EQ(scripts[i].back(), ')');
                calls.emplace_back(R"("pageEvents")",
                                   scripts[i].substr(prefix.size(), scripts[i].size() - prefix.size() - 1));
            }
            EXPECT_EQ(responses, 1u);
        }
        ASSERT_EQ(calls.size(), 2u) << what;
        for (const auto& [name, params] : calls) EXPECT_EQ(name, R"("pageEvents")") << what;
        const BencodedList reply = BencJson::FromJsonList(calls[0].second);
        ASSERT_EQ(reply.GetCount(), 2u) << calls[0].second;
        // The callback gets a list of two: a number saying what came, here 55 for the reply and 46
        // for the event, and then the text.
        EXPECT_EQ(reply.GetInt(0), 55) << what;
        // The asynchronous reply's value: the batch's replies as JSON text.
        EXPECT_NE(reply.GetString(1).find(VersionReply()), std::string::npos) << reply.GetString(1);
        // The event's own JSON arrives as a text with escaped quotes, so the page has to parse it
        // a second time.
        EXPECT_EQ(calls[1].second, R"([46,"{\"reason\":\"x\"}"])") << what;
    }
}

TEST_F(PageWindowTest, ClosingTellsTheListenerOnceWhileTheWindowIsThere) {
    enum Step { kClose, kUserCloses, kPageCloses };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // The rows cover each starting point and the orders in which two of them can meet. Whatever
    // the order, the listener may hear of it once.
    const Case cases[] = {
        {"Close", {kClose}},
        {"Close twice", {kClose, kClose}},
        {"the user", {kUserCloses}},
        {"the user, then Close", {kUserCloses, kClose}},
        {"Close, then the user", {kClose, kUserCloses}},
        {"the page's closewindow", {kPageCloses}},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Open(false));
        // Assigning resets the recorded values but keeps the object's address, so the pointer the
        // window already holds remains valid.
        listener_ = RecordingListener(&host_);
        // With a callback set, an event would reach the page while the window is open, so the
        // silence checked after closing really comes from the closing.
        host_->Post(R"({"m":"setcallback","args":{"functionname":"pageEvents"}})");
        for (const Step step : c.steps) {
            if (step == kClose) {
                // Asks only; the host's count then decides whether its window closes. If the step
                // repeats after closing, FinishClose finds no client and tells nobody again.
                controller_->Delegate()->Close();
                // A real host closes its window later, on its own thread.
                if (host_->CloseRequests() == 1) host_->FinishClose();
            } else if (step == kUserCloses) {
                host_->FinishClose();
            } else {
                // Without arguments: closewindow takes none.
                host_->Post(R"({"m":"closewindow"})");
                // The page's request runs through the bridge, and the host finishes it afterwards,
                // outside the message's own handling.
                host_->FinishClose();
            }
        }
        EXPECT_EQ(listener_.closed, 1) << c.what;
        // The listener gets the same pointer the desktop UI holds, so it can tell which of its
        // windows closed.
        EXPECT_EQ(listener_.closedWindow, controller_->Delegate()) << c.what;
        // Told before anything went: the frame is still there to be kept
        // (as the page's size, which opens the same frame again).
        EXPECT_EQ(listener_.frameWhenTold, (std::vector<int32_t>{10, 20, 800, 600})) << c.what;
        EXPECT_TRUE(listener_.hostAttachedWhenTold) << c.what;
        EXPECT_TRUE(controller_->IsClosed()) << c.what;
        // Afterwards the window does nothing: the host hears nobody, events
        // no longer reach the page, activating shows nothing.
        EXPECT_FALSE(host_->HasClient()) << c.what;
        // Counted after closing, so that the comparison covers just the event and the activation
        // that follow.
        const size_t scripts = host_->Scripts().size();
        controller_->Delegate()->GetJSApi()->OnEvent(46, "{}", false);
        controller_->Delegate()->Activate();
        EXPECT_EQ(host_->Scripts().size(), scripts) << c.what;
        EXPECT_EQ(host_->Shown(), 1) << c.what;
        // Starts from ones, so the zeros show that a closed window writes the frame and doesn't
        // merely leave the variables alone.
        int32_t x = 1, y = 1, width = 1, height = 1;
        controller_->Delegate()->GetFrame(&x, &y, &width, &height);
        EXPECT_EQ((std::vector<int32_t>{x, y, width, height}), (std::vector<int32_t>{0, 0, 0, 0})) << c.what;
        // Destroying the controller of a closed window must not report the closing a second time.
        controller_.reset();
        EXPECT_EQ(listener_.closed, 1) << c.what;
    }
}

TEST_F(PageWindowTest, AWindowThatGoesOpenTellsNobody) {
    ASSERT_NO_FATAL_FAILURE(Open(true));
    // Destroying a window that is still open isn't a closing: the owner dropped it and needs no
    // message about it.
    controller_.reset();
    EXPECT_EQ(listener_.closed, 0);
}

TEST_F(PageWindowTest, OnlyTheUIsPagesLoadAndWebLinksGoToTheBrowser) {
    ASSERT_NO_FATAL_FAILURE(Open(true));
    struct Case {
        const char* url;
        bool loads;
        bool browser;
    };
    // No row has both flags: an address loads in the window, goes to the browser, or does nothing.
    // The UI's scheme isn't enough, since the host part must be exactly "sync". Web and mail
    // addresses are recognised in any case and handed over unchanged.
    const Case cases[] = {
        {"trovelui://sync/index.html", true, false},
        {"trovelui://sync/pages/share.html#share/7", true, false},
        {"https://example.com/help?x=1", false, true},
        {"http://127.0.0.1:8888/gui/", false, true},
        {"HTTPS://example.com/", false, true},
        {"mailto:someone@example.com", false, true},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"trovelui://sync.example/index.html", false, false},
        {"trovelui://other/index.html", false, false},
        {"about:blank", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // Links for the browser return false as well, so the window stays on its page while the
        // browser opens the address.
        EXPECT_EQ(host_->Navigate(c.url), std::optional<bool>(c.loads)) << c.url;
        // Emptied for each row, so an address opened by one link can't satisfy the next.
        const std::vector<std::string> opened = TakeBrowserUrls();
        if (c.browser) {
            EXPECT_EQ(opened, std::vector<std::string>{c.url}) << c.url;
        } else {
            EXPECT_TRUE(opened.empty()) << c.url;
        }
    }
}

TEST_F(PageWindowTest, DeveloperToolsOnlyWithTheDebugOptions) {
    enum Option { kNone, kDebug, kDebugUi };
    struct Case {
        const char* what;
        Option option;
        bool tools;
    };
    const Case cases[] = {
        {"by default", kNone, false},
        {"debug", kDebug, true},
        {"debugui", kDebugUi, true},
    };
    for (const Case& c : cases) {
        // Both switches are set in each row, so that the choice of the row before doesn't carry
        // over. They come before Open because the first check looks at the state the window starts
        // with.
        SetLogEchoToStdout(c.option == kDebug);
        ASSERT_NO_FATAL_FAILURE(SetDebugMode(c.option == kDebugUi));
        ASSERT_NO_FATAL_FAILURE(Open(true));
        EXPECT_EQ(host_->DeveloperTools(), c.tools) << c.what;
        // Read through the bridge, the state comes as a real boolean, not as the 1 or 0 used in
        // script texts.
        EXPECT_EQ(host_->Post(R"({"m":"debugtools","t":2})").json, std::optional<std::string>(c.tools ? "true" : "false"))
            << c.what;
        // The page turns them off, and on only where they are allowed.
        host_->Post(R"({"m":"debugtools","t":1,"args":false})");
        EXPECT_FALSE(host_->DeveloperTools()) << c.what;
        host_->Post(R"({"m":"debugtools","t":1,"args":true})");
        // Without a debug option the request to turn the tools on has no effect. The page isn't
        // told, since a write answers with an empty text either way; reading the value back is how
        // it finds out.
        EXPECT_EQ(host_->DeveloperTools(), c.tools) << c.what;
        SetLogEchoToStdout(false);
    }
}

TEST_F(PageWindowTest, TheTitleReachesTheHost) {
    ASSERT_NO_FATAL_FAILURE(Open(true));
    // Set through the delegate, the way the desktop UI does it; the host must have the new title
    // by the time the call returns.
    controller_->Delegate()->SetTitle("Folders");
    EXPECT_EQ(host_->Title(), "Folders");
}

}  // namespace page_window_test
