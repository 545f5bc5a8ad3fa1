// The page API object's services in a desktop session: the shell's platform
// forms on a private session bus, with a file chooser portal written here,
// recording clipboard tools first on PATH, xdg-open handing what it opens to
// a recording browser, and the usage statistics' start-up record, on a
// running core with a real synchronised folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "errors/ErrorInfo.h"
#include "crypto/SyncSecret.h"
#include "desktop/Clipboard.h"
#include "desktop/CoreUsageStatistics.h"
#include "desktop/DesktopBus.h"
#include "desktop/DesktopPlatform.h"
#include "desktop/PortalFileChooser.h"
#include "desktop/ChooserPortal.h"
#include "desktop/SessionBus.h"
#include "desktop/UsageStatistics.h"
#include "fs/LineCapture.h"
#include "gui/PageTestHost.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageScriptObject.h"
#include "gui/webui/BaseJSApi.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/path/FolderPathMacros.h"

namespace page_services_desktop_test {

using testsupport::ScopedEnv;

// An upper bound, not a delay: a wait given it returns as soon as its condition holds, so the 30
// seconds are spent only when something fails.
constexpr auto kStall = std::chrono::seconds(30);
class ServicesApi final : public BaseJSApi {};

// The value is passed on as a C string, so a text holding a NUL would end at it.
BencodedDict Texts(std::initializer_list<std::pair<const char*, std::string>> texts) {
    BencodedDict args;
    for (const auto& [name, value] : texts) args.InsertCString(name, value.c_str());
    return args;
}

// A file that does not exist reads as an empty string, because a failed open leaves nothing to
// insert. The clipboard test relies on this: no record means that no tool ran.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream is destroyed at the end of its statement, so the script is written and
// closed before it becomes executable. Linux refuses to execute a file that is still open for
// writing.
void WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The shell's side on a private session bus (its loop on a thread of the
// test), and one page whose members the test thread calls as the page's
// thread would.
class PageServicesDesktopTest : public pagetest::PageObjectFixture<ServicesApi> {
protected:
    // The platform is made before the loop's thread starts, so its construction cannot overlap
    // with a running loop. A failed assertion returns with platform_ null and loop_ not started,
    // and AfterPage checks for both.
    void BeforePage() override {
        ASSERT_TRUE(bus_.Connected());
        platform_ = std::make_unique<DesktopPlatform>(bus_, nullptr);
        loop_ = std::thread([this] { bus_.Run(); });
    }
    // The platform goes first, while the loop still runs, because DropPlatform posts its work
    // there. Were the loop stopped earlier, that work would wait for nobody. platform_ is already
    // null where a test dropped it itself.
    void AfterPage() override {
        if (platform_) DropPlatform();
        bus_.Stop();
        if (loop_.joinable()) loop_.join();
    }

    // Destroys the platform on the loop's thread and returns once that has happened. The wait also
    // keeps done alive, which the posted function holds by reference.
    void DropPlatform() {
        std::promise<void> done;
        bus_.Post([&] {
            platform_.reset();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(kStall), std::future_status::ready) << "loop stalled";
    }
    // Calls a page member by name and gives its reply as JSON. "<failed>" is not valid JSON, so no
    // real reply can look like it. A list of files comes back as a JSON string that itself holds
    // an array, hence the doubled quoting in the expected results.
    std::string Method(const std::string& name, const BencodedDict& args) {
        std::optional<BencEntity> reply = script_->InvokeMethod(name, {BencEntity(args)});
        return reply ? BencToJson(*reply) : std::string("<failed>");
    }

    // Declared before bus_, which needs its address to connect, and therefore destroyed after it:
    // the connection closes before the daemon ends.
    PrivateSessionBus session_;
    DesktopBus bus_{session_.Address()};
    std::unique_ptr<DesktopPlatform> platform_;
    std::thread loop_;
};

// ---- Choosers through the portal

TEST_F(PageServicesDesktopTest, ChoosersAskThePortalAndAnswerWhatTheUserChose) {
    const std::string home = BuildFolderPath("%HOME%/photos").first;
    // Had the macro stayed unexpanded here, the case with a known macro would compare the raw path
    // with itself and prove nothing.
    ASSERT_NE(home, "%HOME%/photos");
    // Three spellings of an ending in one list: "jpg", ".png" after a blank and "*.gif" are to
    // reach the portal as *.jpg, *.png and *.gif.
    BencodedDict severalFiles = Texts({{"filetype", "jpg, .png,*.gif"}});
    severalFiles.InsertBool("multiplefiles", true);
    const struct {
        const char* what;
        const char* member;
        BencodedDict args;
        FakeChooserPortal::Answer answer;
        const char* result;
        ChooserCall asked;
    } cases[] = {
        {"a folder", "showchoosefolderdialog", Texts({{"path", "/srv/start here"}}),
         {true, 0, {"file:///srv/chosen%20folder"}}, R"("/srv/chosen folder")",
         {"", "", true, false, "/srv/start here", {}}},
        {"a folder, cancelled", "showchoosefolderdialog", Texts({{"path", "/srv"}}), {true, 1, {}}, R"("")",
         {"", "", true, false, "/srv", {}}},
        {"a folder, the dialog ended otherwise", "showchoosefolderdialog", Texts({{"path", "/srv"}}),
         {true, 2, {"file:///srv/x"}}, R"("")", {"", "", true, false, "/srv", {}}},
        {"a known macro", "showchoosefolderdialog", Texts({{"path", "%HOME%/photos"}}), {true, 1, {}}, R"("")",
         {"", "", true, false, home, {}}},
        {"an unknown macro keeps the path", "showchoosefolderdialog", Texts({{"path", "%NOT_A_MACRO%/photos"}}),
         {true, 1, {}}, R"("")", {"", "", true, false, "%NOT_A_MACRO%/photos", {}}},
        {"a known and an unknown macro", "showchoosefolderdialog", Texts({{"path", "%HOME%/%NOT_A_MACRO%"}}),
         {true, 1, {}}, R"("")", {"", "", true, false, "%HOME%/%NOT_A_MACRO%", {}}},
        {"several files of some types", "showchoosefiledialog", severalFiles,
         {true, 0, {"file:///srv/a.jpg", "file:///srv/b%25.png", "https://example.test/not-local"}},
         R"("[\"/srv/a.jpg\",\"/srv/b%.png\"]")", {"", "", false, true, std::nullopt, {"*.jpg", "*.png", "*.gif"}}},
        {"one file of any type", "showchoosefiledialog", Texts({{"filetype", "*"}}),
         {true, 0, {"file:///srv/only.txt"}}, R"("[\"/srv/only.txt\"]")",
         {"", "", false, false, std::nullopt, {}}},
        {"files, cancelled", "showchoosefiledialog", Texts({{"filetype", "*"}}), {true, 1, {}}, R"("[]")",
         {"", "", false, false, std::nullopt, {}}},
    };
    for (const auto& c : cases) {
        // Each case has a portal of its own, so the first recorded call is the one this case made.
        FakeChooserPortal portal(session_, c.answer);
        EXPECT_EQ(Method(c.member, c.args), c.result) << c.what;
        // Asserted rather than expected, because front() on an empty list is undefined.
        ASSERT_TRUE(portal.WaitForCalls(1)) << c.what;
        const ChooserCall asked = portal.Calls().front();
        EXPECT_EQ(asked.directory, c.asked.directory) << c.what;
        EXPECT_EQ(asked.multiple, c.asked.multiple) << c.what;
        EXPECT_EQ(asked.currentFolder, c.asked.currentFolder) << c.what;
        EXPECT_EQ(asked.globs, c.asked.globs) << c.what;
        EXPECT_FALSE(asked.token.empty()) << c.what;
    }
}

TEST_F(PageServicesDesktopTest, WithoutAPortalNothingIsChosen) {
    // Nobody answers for the portal on this private bus. The page gets the same replies as for a
    // cancelled dialog: an empty path for a folder, an empty array for files.
    EXPECT_EQ(Method("showchoosefolderdialog", Texts({{"path", "/srv"}})), R"("")");
    EXPECT_EQ(Method("showchoosefiledialog", Texts({{"filetype", "*"}})), R"("[]")");
}

// The user may take as long as they like; the wait ends when the portal or
// the shell goes.
TEST_F(PageServicesDesktopTest, AnOpenChooserEndsWhenThePortalOrTheShellGoes) {
    // The platform case has to stay last: DropPlatform leaves no platform that a later case could
    // ask.
    const struct {
        const char* what;
        bool portalLeaves;
    } cases[] = {{"the portal leaves the bus", true}, {"the shell's platform goes", false}};
    for (const auto& c : cases) {
        // This portal takes the request and never replies, so only its leaving or the platform's
        // end can finish the wait.
        FakeChooserPortal portal(session_, {false, 0, {}});
        // The member blocks until the chooser ends, so it runs on another thread and leaves this
        // one free to end the portal or the platform.
        std::future<std::string> chosen = std::async(std::launch::async, [this] {
            return Method("showchoosefolderdialog", Texts({{"path", "/srv"}}));
        });
        // Without this wait the portal could leave before it was asked, and the test would repeat
        // the case without a portal.
        ASSERT_TRUE(portal.WaitForCalls(1)) << c.what;
        if (c.portalLeaves) portal.Leave();
        else DropPlatform();
        ASSERT_EQ(chosen.wait_for(kStall), std::future_status::ready) << c.what << ": the chooser still waits";
        EXPECT_EQ(chosen.get(), R"("")") << c.what;
    }
}

// The answer arrives on the loop: asked there, the chooser would wait for
// itself.
TEST_F(PageServicesDesktopTest, AChooserAskedOnTheBusLoopAnswersAtOnce) {
    // This portal would answer /srv/x at once, so an empty answer below cannot have come from it.
    FakeChooserPortal portal(session_, {true, 0, {"file:///srv/x"}});
    // The loop has run once since the platform was made: it knows its thread.
    std::promise<std::string> chosen;
    bus_.Post([&] { chosen.set_value(PlatformApi::ChooseFolderDialog("/srv")); });
    std::future<std::string> answer = chosen.get_future();
    ASSERT_EQ(answer.wait_for(kStall), std::future_status::ready) << "the loop waits for itself";
    EXPECT_EQ(answer.get(), "");
    // No request went out either: the chooser gave up before asking, not after a reply.
    EXPECT_TRUE(portal.Calls().empty());
    // From another thread the same portal answers.
    EXPECT_EQ(PlatformApi::ChooseFolderDialog("/srv"), "/srv/x");
}

TEST_F(PageServicesDesktopTest, AnOpenChooserEndsWhenTheBusConnectionDrops) {
    // A shell of its own on a bus of its own, whose daemon the test ends.
    DropPlatform();
    // Held by pointer so that the test can end the daemon in the middle while bus, platform and
    // loop live on.
    auto session = std::make_unique<PrivateSessionBus>();
    DesktopBus bus(session->Address());
    ASSERT_TRUE(bus.Connected());
    auto platform = std::make_unique<DesktopPlatform>(bus, nullptr);
    std::thread loop([&] { bus.Run(); });
    {
        FakeChooserPortal portal(*session, {false, 0, {}});
        std::future<std::string> chosen = std::async(std::launch::async, [this] {
            return Method("showchoosefiledialog", Texts({{"filetype", "*"}}));
        });
        ASSERT_TRUE(portal.WaitForCalls(1));
        // Ends the daemon while the request is open. The loop has to survive the lost connection,
        // since it must still release the chooser and run the function posted below.
        session.reset();
        ASSERT_EQ(chosen.wait_for(kStall), std::future_status::ready) << "the chooser still waits";
        EXPECT_EQ(chosen.get(), R"("[]")");
    }
    std::promise<void> done;
    // The platform was made with this bus, so it is destroyed on the running loop before the bus
    // is stopped and goes out of scope.
    bus.Post([&] {
        platform.reset();
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(kStall), std::future_status::ready) << "loop stalled";
    bus.Stop();
    loop.join();
}

TEST(PortalFileChooserTest, UrisBecomePathsAndEndingsBecomeGlobs) {
    // Six URIs give three paths. %20 and %2F are decoded, the host localhost is accepted, and
    // %e2%82%ac becomes the three UTF-8 bytes of the euro sign. The cut-off escape %2, the encoded
    // NUL and the sftp address are dropped without spoiling the others.
    EXPECT_EQ(PortalFileChooser::PathsOfUris({"file:///a%20b/c%2Fd", "file://localhost/x", "file:///bad%2", "file:///nul%00x",
                                              "sftp://host/x", "file:///%e2%82%ac"}),
              (std::vector<std::string>{"/a b/c/d", "/x", "/\xe2\x82\xac"}));
    // Blanks are trimmed and a leading "." or "*." is not doubled. Nothing, blanks or a bare "*"
    // put no limit on the type and give an empty glob.
    const struct {
        const char* ending;
        const char* glob;
    } cases[] = {{"jpg", "*.jpg"}, {".jpg", "*.jpg"}, {"*.jpg", "*.jpg"}, {"  png ", "*.png"}, {"", ""}, {"*", ""},
                 {" ", ""}};
    for (const auto& c : cases) EXPECT_EQ(PortalFileChooser::GlobOf(c.ending), c.glob) << "'" << c.ending << "'";
}

// ---- Clipboard tools

TEST_F(PageServicesDesktopTest, TheClipboardToolGetsTheTextOnItsInputOnly) {
    testsupport::TempDir tools{"page-clipboard-tools-"};
    testsupport::TempDir empty{"page-clipboard-none-"};
    const std::string args = tools.path() + "/args";
    const std::string input = tools.path() + "/input";
    // Each tool records its own path and its arguments, one a line, and then its input. cat is
    // named by its full path because PATH will hold nothing but the tools' folder.
    for (const char* tool : {"wl-copy", "xclip"})
        WriteScript(tools.path() + "/" + tool, "printf '%s\\n' \"$0\" \"$@\" > '" + args + "'\n/bin/cat > '" + input +
                                                   "'\n");
    // A folder key with shell syntax in it stays text on the tool's input.
    const std::string secret = "AKEY7WQZ secret; $(touch x)\nsecond line";
    // Wayland's tool is taken when both displays are set; xclip serves X11 alone and needs its
    // selection named. The first line of argv is the script's full path, which shows which of the
    // two ran.
    const struct {
        const char* what;
        const char* wayland;
        const char* display;
        bool toolsOnPath;
        bool copied;
        std::string argv;
    } cases[] = {
        {"Wayland", "wayland-0", nullptr, true, true, tools.path() + "/wl-copy\n"},
        {"Wayland and X11", "wayland-0", ":0", true, true, tools.path() + "/wl-copy\n"},
        {"X11", nullptr, ":0", true, true, tools.path() + "/xclip\n-selection\nclipboard\n"},
        {"no display", nullptr, nullptr, true, false, ""},
        {"no tool", "wayland-0", ":0", false, false, ""},
    };
    for (const auto& c : cases) {
        // Records of the case before would hide that no tool ran in the cases that copy nothing.
        // Removing a file that is not there is no error.
        std::filesystem::remove(args);
        std::filesystem::remove(input);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv path("PATH", (c.toolsOnPath ? tools.path() : empty.path()).c_str());
        EXPECT_EQ(PlatformApi::CopyTextToPasteboard(secret), c.copied) << c.what;
        EXPECT_EQ(ReadFile(args), c.argv) << c.what;
        EXPECT_EQ(ReadFile(input), c.copied ? secret : "") << c.what;
        // A program's arguments can be read by others through /proc, while its input does not show
        // there.
        EXPECT_EQ(ReadFile(args).find("AKEY7WQZ"), std::string::npos) << c.what;
    }
    // The page's member takes the same way.
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ScopedEnv path("PATH", tools.path().c_str());
    // The reply is null and says nothing about the copy, so the tool's recorded input is what
    // proves it.
    EXPECT_EQ(Method("copytoclipboard", Texts({{"text", "from the page"}})), "null");
    EXPECT_EQ(ReadFile(input), "from the page");
}

TEST_F(PageServicesDesktopTest, AFailingClipboardToolCopiesNothing) {
    testsupport::TempDir tools{"page-clipboard-failing-"};
    // Ends without reading, with an error.
    WriteScript(tools.path() + "/wl-copy", "exit 3\n");
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ScopedEnv path("PATH", tools.path().c_str());
    // 1 << 20 is 1048576 bytes, more than the 65536 a Linux pipe holds by default, so the text
    // cannot disappear whole into a pipe's buffer while the tool exits unread.
    EXPECT_FALSE(Clipboard::CopyText(std::string(1 << 20, 'x')));
}

// ---- Paths and addresses through xdg-open

// xdg-open as the user's session has it, without a desktop it recognises,
// hands what it opens to $BROWSER: a script that writes its argument, one
// line a call. No file manager is on the bus, so folders go to xdg-open.
class PageOpenerTest : public PageServicesDesktopTest {
protected:
    // The members are initialised before this body runs, so both paths are set. The script
    // appends, so the lines add up over a test in the order of the calls.
    PageOpenerTest() { WriteScript(browser_, "printf '%s\\n' \"$1\" >> '" + out_ + "'\n"); }

    // Reads the whole record again every 20 ms until it has count lines, since the browser runs in
    // a process of its own. At the deadline it returns what there is, so a missing call shows up
    // as a difference in the caller's comparison. Lines beyond count are returned too if they are
    // already there.
    std::vector<std::string> Opened(size_t count) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + kStall;
        while (std::chrono::steady_clock::now() < deadline) {
            lines.clear();
            std::ifstream in(out_);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    // The order of these members matters: the paths are built from scripts_, and browserVariable_
    // takes browser_. The bus address comes from the base class, which is complete by then.
    testsupport::TempDir scripts_{"page-opener-"};
    std::string out_ = scripts_.path() + "/opened";
    std::string browser_ = scripts_.path() + "/browser";
    ScopedEnv display_{"DISPLAY", nullptr};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
    ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", nullptr};
    ScopedEnv session_name_{"DESKTOP_SESSION", nullptr};
    ScopedEnv browserVariable_{"BROWSER", browser_.c_str()};
    ScopedEnv busAddress_{"DBUS_SESSION_BUS_ADDRESS", session_.Address().c_str()};
};

TEST_F(PageOpenerTest, OpenPathShowsAnExistingPathOfAFolderInTheFileManager) {
    const std::string folder = AddFolder("shared files");
    std::filesystem::create_directories(folder + "/sub");
    std::ofstream(folder + "/sub/a file.txt") << "x";
    // A path that does not exist is answered with false and opens nothing: the comparison of the
    // whole record below has no line for it.
    EXPECT_EQ(Method("openpath", Texts({{"path", folder + "/missing"}})), "false");
    EXPECT_EQ(Method("openpath", Texts({{"path", folder + "/sub"}})), "true");
    EXPECT_EQ(Opened(1), (std::vector<std::string>{folder + "/sub"}));
    // A file is shown in its folder.
    EXPECT_EQ(Method("openpath", Texts({{"path", folder + "/sub/a file.txt"}})), "true");
    // The record still holds the first call; the second line is the file's, and it names the
    // folder.
    EXPECT_EQ(Opened(2), (std::vector<std::string>{folder + "/sub", folder + "/sub"}));
}

TEST_F(PageOpenerTest, OpenUrlOpensOnlyWebAndMailAddresses) {
    // A refused address gets the same null reply as an opened one, so the refusal is read from the
    // log.
    LineCapture log;
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(document.cookie)", "/usr/bin/xterm"}) {
        log.Clear();
        EXPECT_EQ(Method("openurl", Texts({{"url", refused}})), "null") << refused;
        std::vector<std::string> lines;
        // The running core may log as well, so only the refusals are counted, and exactly one is
        // expected for each address.
        for (const std::string& line : log.Take())
            if (line.find("openurl refused") != std::string::npos) lines.push_back(line);
        EXPECT_EQ(lines.size(), 1u) << refused;
    }
    EXPECT_EQ(Method("openurl", Texts({{"url", "https://example.test/page?q=1"}})), "null");
    // The record has this one line, so none of the refused addresses reached the browser.
    EXPECT_EQ(Opened(1), (std::vector<std::string>{"https://example.test/page?q=1"}));
}

// ---- The page's start-up timings

TEST_F(PageServicesDesktopTest, ThePagesTimingsReachTheStartupRecord) {
    // Returns a copy made under the core's lock, so the comparisons below need no lock.
    auto record = [] {
        CoreLockGuard lock;
        return GetUsageStatistics().Startup();
    };
    {
        // The record is shared by the whole process, so times left by an earlier test are cleared
        // first.
        CoreLockGuard lock;
        GetUsageStatistics().Startup() = UsageStatistics::StartupTimes{};
    }
    auto event = [](int32_t id) {
        BencodedDict args;
        args.InsertInt("event", id);
        return args;
    };
    // An event number the record does not know is accepted and changes neither time.
    EXPECT_EQ(Method("performancestatevent", event(7)), "null");
    EXPECT_EQ(record().uilt, 0);
    EXPECT_EQ(record().uifdt, 0);

    // The times are whole seconds. The comparisons include both ends, so they also hold when
    // everything happens within one second.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    EXPECT_EQ(Method("performancestatevent", event(0)), "null");
    EXPECT_EQ(Method("performancestatevent", event(1)), "null");
    EXPECT_EQ(Method("performancestatsetua", Texts({{"ua", "Page/1.0"}})), "null");
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    const UsageStatistics::StartupTimes times = record();
    EXPECT_GE(times.uilt, before);
    EXPECT_LE(times.uilt, after);
    EXPECT_GE(times.uifdt, before);
    EXPECT_LE(times.uifdt, after);
    EXPECT_EQ(times.ua, "Page/1.0");
    {
        // Clears the record again so that these times do not reach a later test.
        CoreLockGuard lock;
        GetUsageStatistics().Startup() = UsageStatistics::StartupTimes{};
    }
}

}  // namespace page_services_desktop_test
