// The page API object's services driven as a page host drives them, on a
// running core with real synchronised folders, without a desktop session:
// what each member answers and hands on. Their desktop forms (the portal,
// the clipboard tools, xdg-open) are tested with the desktop shell.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/services/SyncNotification.h"
#include "errors/ErrorInfo.h"
#include "crypto/SyncSecret.h"
#include "fs/LineCapture.h"
#include "gui/PageTestHost.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/JSSyncApiPageServices.h"
#include "gui/desktop-ui/PageScriptObject.h"
#include "gui/desktop-ui/ScriptValues.h"
#include "gui/webui/BaseJSApi.h"
#include "gui/webui/SyncUIListener.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace page_services_test {

using pagetest::RecordingPageHost;

// Adds nothing to BaseJSApi; it gives the fixture template a type of its own to be instantiated
// with.
class ServicesApi final : public BaseJSApi {};

// What the UI listeners are shown.
class ShownNotifications final : public SyncUIListener {
public:
    // The lock lets the listener be called from another thread while the test reads. Keeping the
    // shared pointer keeps the notification alive for the checks.
    void ShowNotification(const std::shared_ptr<SyncNotification>& n) override {
        std::lock_guard<std::mutex> hold(lock_);
        shown_.push_back(n);
    }
    std::vector<std::shared_ptr<SyncNotification>> Shown() {
        // Returns a copy, so the test can walk through it without holding the lock.
        std::lock_guard<std::mutex> hold(lock_);
        return shown_;
    }

private:
    std::mutex lock_;
    std::vector<std::shared_ptr<SyncNotification>> shown_;
};

BencodedDict Texts(std::initializer_list<std::pair<const char*, std::string>> texts) {
    BencodedDict args;
    // The value goes in as a C string, so a text with a zero byte inside would be cut there.
    for (const auto& [name, value] : texts) args.InsertCString(name, value.c_str());
    return args;
}

class PageServicesTest : public pagetest::PageObjectFixture<ServicesApi> {
protected:
    // The member's answer as the page gets it, as JSON; "<failed>" when the
    // invoke failed.
    std::string Method(const std::string& name, const BencodedDict& args) {
        // Members take a single object argument, so the dictionary is wrapped as the one element
        // of the list. "<failed>" isn't valid JSON and can't be mistaken for an answer, unlike
        // "null", which means success without a value.
        std::optional<BencEntity> reply = script_->InvokeMethod(name, {BencEntity(args)});
        return reply ? BencToJson(*reply) : std::string("<failed>");
    }
    // Goes to the dispatch object directly, because the script wrapper reports a failure without
    // saying which HRESULT caused it. Without withResult the member gets a null result pointer and
    // must cope with it.
    HRESULT InvokeWith(DISPID id, const std::vector<BencEntity>& arguments, bool withResult = true) {
        DISPPARAMS params = MakeDispParams(arguments);
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr =
            page_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, withResult ? &result : nullptr, nullptr, nullptr);
        // Both the result and the arguments belong to this helper, and are freed whether or not
        // the call succeeded.
        VariantClear(&result);
        FreeDispParams(params);
        return hr;
    }
    std::string OpenPath(const std::string& path) { return Method("openpath", Texts({{"path", path}})); }

};

TEST_F(PageServicesTest, OpenPathShowsOnlyExistingPathsOfSynchronisedFolders) {
    const std::string folder = AddFolder("shared");
    std::filesystem::create_directories(folder + "/sub dir");
    std::ofstream(folder + "/sub dir/a file.txt") << "x";
    testsupport::TempDir outside{"page-services-outside-"};
    std::ofstream(outside.path() + "/private.txt") << "x";
    // A link inside the folder leads out of it: what it names is outside.
    std::filesystem::create_symlink(outside.path(), folder + "/way out");
    // Existing isn't enough: the outside file and data_.path() both exist but belong to no
    // synchronised folder. A path with ".." is judged by where it ends up, so the detour through
    // "sub dir" is accepted, while the link is followed and refused. A path that goes on below a
    // regular file counts as missing.
    const struct {
        std::string path;
        const char* answer;
    } cases[] = {
        {folder, "true"},
        {folder + "/sub dir", "true"},
        {folder + "/sub dir/a file.txt", "true"},
        {folder + "/sub dir/../sub dir/a file.txt", "true"},
        {folder + "/missing.txt", "false"},
        {folder + "/sub dir/a file.txt/below", "false"},
        {"", "false"},
        {outside.path() + "/private.txt", "false"},
        {folder + "/way out/private.txt", "false"},
        {"/etc/passwd", "false"},
        {data_.path(), "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(OpenPath(c.path), c.answer) << c.path;
    // The result slot is optional, and a path given as a number is no path.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kOpenPath, {BencEntity(Texts({{"path", folder}}))}, false), S_OK);
    // A number where a text is needed fails the call itself, which differs from the "false" that a
    // refused path gets.
    BencodedDict number;
    number.InsertInt("path", 7);
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kOpenPath, {BencEntity(number)}), DISP_E_BADPARAMCOUNT);
}

TEST_F(PageServicesTest, NotificationsAreMadeByTypeAndOtherTypesShowNothing) {
    ShownNotifications ui;
    SyncUIListenerController& controller = *SyncUIListenerController::GetInstance();
    // The controller is shared by the whole process, so the switch is turned off again at the end
    // to leave later tests unaffected.
    controller.SetNotificationsEnabled(true);
    ASSERT_TRUE(controller.AddListener({&ui, "page services"}));
    // The lambdas capture nothing, so they convert to plain function pointers. Rows that show
    // nothing carry a null isKind, which is never called because the loop moves on first.
    const struct {
        int32_t type;
        bool shown;
        bool (*isKind)(const SyncNotification&);
        const char* target;
    } cases[] = {
        {0, true, [](const SyncNotification& n) { return dynamic_cast<const SyncNotificationDoNothing*>(&n) != nullptr; },
         ""},
        {1, true, [](const SyncNotification& n) { return dynamic_cast<const SyncNotificationOpenPath*>(&n) != nullptr; },
         "/some/folder"},
        {2, true, [](const SyncNotification& n) { return dynamic_cast<const SyncNotificationOpenUrl*>(&n) != nullptr; },
         "https://example.test/"},
        {3, true,
         [](const SyncNotification& n) { return dynamic_cast<const SyncNotificationOpenWindow*>(&n) != nullptr; },
         "preferences"},
        {7, false, nullptr, ""},
        {-1, false, nullptr, ""},
    };
    for (const auto& c : cases) {
        // The listener collects over all rows, so each row compares with the count from just
        // before its own call.
        const size_t before = ui.Shown().size();
        BencodedDict args = Texts({{"title", "T"}, {"message", "M"}, {"param", c.target}});
        args.InsertInt("type", c.type);
        // The answer is "null" for unknown types as well; the page can't learn from it whether
        // anything was shown.
        EXPECT_EQ(Method("shownotification", args), "null") << c.type;
        const std::vector<std::shared_ptr<SyncNotification>> shown = ui.Shown();
        // Read straight after the call, without waiting, so listeners have to be told before the
        // member returns.
        ASSERT_EQ(shown.size(), before + (c.shown ? 1 : 0)) << c.type;
        if (!c.shown) continue;
        const SyncNotification& n = *shown.back();
        EXPECT_TRUE(c.isKind(n)) << c.type;
        EXPECT_EQ(n.GetCategory(), "Action notifications");
        EXPECT_EQ(n.GetTitle(), "T");
        EXPECT_EQ(n.GetMessage(), "M");
        if (c.type != 0) {
            EXPECT_EQ(n.GetTarget(), c.target) << c.type;
        }
        EXPECT_EQ(n.GetFlag(), 0);
    }
    // The controller holds a plain pointer to ui, a local, so it must be removed before ui goes
    // out of scope.
    controller.RemoveListener(&ui);
    controller.SetNotificationsEnabled(false);
}

TEST_F(PageServicesTest, UiFilesAreReadThroughTheStorage) {
    testsupport::TempDir ui{"page-services-ui-"};
    std::filesystem::create_directories(ui.path() + "/pages");
    std::ofstream(ui.path() + "/pages/a.txt") << "page text";
    // The explicit length keeps the zero byte in the file: 6 + 1 + 5 = 12 bytes. The answer ends
    // at that byte, hence "before" in the table.
    std::ofstream(ui.path() + "/cut.txt") << std::string("before\0after", 12);
    std::ofstream(data_.path() + "/secret.txt") << "not for the page";
    // Points the process-wide storage at the temporary folder; UseBundle at the end undoes this
    // for later tests.
    HtmlUIStorage::GetInstance()->SetUIPath(std::filesystem::path(ui.path()).string());
    // A path that leaves the UI folder gets the same empty text as a missing file. In
    // "pages/../../secret.txt" the first ".." returns to the UI folder and the second one leaves
    // it.
    const struct {
        std::string path;
        const char* text;
    } cases[] = {
        {"pages/a.txt", "\"page text\""},
        {"cut.txt", "\"before\""},
        {"missing.txt", "\"\""},
        {"../" + std::filesystem::path(data_.path()).filename().string() + "/secret.txt", "\"\""},
        {"pages/../../secret.txt", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Method("getuifile", Texts({{"path", c.path}})), c.text) << c.path;
    // Without a result slot the file is read all the same.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kGetUiFile, {BencEntity(Texts({{"path", "pages/a.txt"}}))}, false), S_OK);
    HtmlUIStorage::GetInstance()->UseBundle();
}

TEST_F(PageServicesTest, WithoutADesktopSessionDialogsAnswerNothingChosen) {
    // The empty answers below belong to a process without a desktop session, so the test stops
    // here if there is one, before any chooser is asked for.
    ASSERT_FALSE(PlatformApi::HasDesktopSession());
    EXPECT_EQ(Method("showchoosefolderdialog", Texts({{"path", "%HOME%"}})), "\"\"");
    // A path that cannot be read starts the chooser without one.
    BencodedDict numberPath;
    // Unlike openpath, the folder chooser treats the path as a mere suggestion, so a wrong type is
    // ignored instead of failing the call.
    numberPath.InsertInt("path", 3);
    EXPECT_EQ(Method("showchoosefolderdialog", numberPath), "\"\"");
    // The files come back as a text holding a JSON list, so "nothing chosen" is the text "[]" and
    // the page has to parse it. The folder dialog answers with an empty text instead.
    EXPECT_EQ(Method("showchoosefiledialog", Texts({{"filetype", "*"}})), "\"[]\"");
    BencodedDict multiple = Texts({{"filetype", "jpg,png"}});
    multiple.InsertBool("multiplefiles", true);
    EXPECT_EQ(Method("showchoosefiledialog", multiple), "\"[]\"");
    // filetype is required; multiplefiles is not.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kShowChooseFileDialog, {BencEntity(BencodedDict())}),
              DISP_E_BADPARAMCOUNT);
    // No result slot: no chooser, and no failure for the page.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kShowChooseFolderDialog, {BencEntity(Texts({{"path", "/"}}))}, false),
              S_OK);
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kShowChooseFileDialog, {BencEntity(Texts({{"filetype", "*"}}))}, false),
              S_OK);
}

TEST_F(PageServicesTest, MembersWithoutAnAnswerSucceed) {
    BencodedDict window = Texts({{"filename", "page.html"}, {"parameter", "p"}});
    window.InsertInt("width", 300);
    window.InsertInt("height", 200);
    window.InsertBool("topmost", false);
    BencodedDict event0, event1, event9;
    event0.InsertInt("event", 0);
    event1.InsertInt("event", 1);
    event9.InsertInt("event", 9);
    // openurl answers "null" for the file address too, although IsOpenableUrl refuses it: the
    // answer doesn't tell the page whether anything opened. Event 9 likewise succeeds without an
    // answer.
    std::vector<std::pair<std::string, BencodedDict>> cases = {
        {"copytoclipboard", Texts({{"text", "key"}})},
        {"openurl", Texts({{"url", "https://example.test/"}})},
        {"openurl", Texts({{"url", "file:///etc/passwd"}})},
        {"opennewwindow", window},
        {"performancestatevent", event0},
        {"performancestatevent", event1},
        {"performancestatevent", event9},
        {"performancestatsetua", Texts({{"ua", "agent/1"}})},
    };
    // Each id has to succeed, the negative one included, so a page asking for an unknown
    // preferences page gets no failure.
    for (int32_t id : {0, 1, 2, 3, -4}) {
        BencodedDict page;
        page.InsertInt("pageid", id);
        cases.emplace_back("opensyspreferences", page);
    }
    // "null" is what an invoke that succeeded without a result looks like to the page. The
    // arguments are printed because several rows share a name.
    for (const auto& [name, args] : cases) EXPECT_EQ(Method(name, args), "null") << name << " " << BencToJson(args);
    // The alert takes its one text directly, never an object.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kAlert, {BencJson::FromJson(R"("hello")")}), S_OK);
}

TEST(PageServicesUrlTest, OnlyWebAndMailAddressesOpen) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://example.test/path?q=1#f", true},
        {"http://127.0.0.1:8888/gui/", true},
        {"HTTPS://Example.test", true},
        {"http://user@example.test/", true},
        {"mailto:someone@example.test", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<script>x</script>", false},
        {"ssh://example.test", false},
        {"/etc/passwd", false},
        {"https:/etc/passwd", false},
        {"https://", false},
        {"https://:80/", false},
        {"mailto:", false},
        {"https://example.test/a b", false},
        {"https://example.test/\n", false},
        {"", false},
        {"://example.test", false},
    };
    // The check is a static function of the address alone, so this test needs neither a running
    // core nor the fixture.
    for (const auto& c : cases) EXPECT_EQ(PageServices::IsOpenableUrl(c.url), c.opens) << c.url;
}

}  // namespace page_services_test
