// The UI's own address scheme answered from the UI storage, folder and
// bundle alike, for a recording page host's tasks.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/desktop-ui/SyncUISchemeHandler.h"
#include "support/TestFiles.h"
#include "support/ZipBytes.h"
#include "util/SyncPlatformApi.h"

namespace schemetest {

// What a page host's task was told, in order.
class RecordingTask final : public SchemeTask {
public:
    explicit RecordingTask(std::string url) : url_(std::move(url)) {}
    const std::string& RequestUrl() const override { return url_; }
    void DidReceiveResponse(const SchemeResponse& response) override {
        calls.push_back("response");
        // The parameter hides the member of the same name, so this-> is needed to store the
        // response; DidFailWithError does the same for the error.
        this->response = response;
    }
    void DidReceiveData(const ByteVector& data) override {
        calls.push_back("data");
        // Appends, so an answer delivered in several pieces would still add up in bytes, while
        // calls would show one "data" for each piece.
        bytes.append(data.begin(), data.end());
    }
    void DidFinish() override { calls.push_back("finish"); }
    void DidFailWithError(const SchemeError& error) override {
        calls.push_back("fail");
        this->error = error;
    }

    std::vector<std::string> calls;
    SchemeResponse response;
    std::string bytes;
    SchemeError error;

private:
    std::string url_;
};

// The one set of files that both UseFolder() and UseBundle() lay out, so a single table of
// expected answers fits either storage. A row in kFound must match the name and contents given
// here.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"app.js", "var a;"},     {"images/logo.svg", "<svg/>"}, {"font.woff", "wOFF"},
    {"LOGO.PNG", "png"},      {"style.css", "b{}"},          {"config.json", "[]"},
    {"empty.html", ""},
};

// The storage singleton and the bundle path outlive a test, so each test picks its storage through
// UseFolder() or UseBundle() and TearDown() puts the shared state back. TearDown() runs before the
// temporary directories are destroyed, so the storage is switched away from them first.
class SchemeHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { previousBundle_ = PlatformApi::GetSyncBundle(); }
    void TearDown() override {
        PlatformApi::SetSyncBundlePath(previousBundle_);
        HtmlUIStorage::GetInstance()->UseBundle();
    }
    void UseFolder() {
        // Creates both levels in one call: ui for the files at the top and ui/images for
        // images/logo.svg.
        std::filesystem::create_directories(folder_ / "ui/images");
        // A failed ASSERT only leaves this helper, not the test that called it; hence the
        // ASSERT_NO_FATAL_FAILURE around each call.
        for (const auto& [name, data] : kFiles) ASSERT_TRUE(testsupport::WriteFile(folder_ / ("ui/" + name), data));
        // Beside the UI folder, where "../" would lead.
        ASSERT_TRUE(testsupport::WriteFile(folder_ / "secret", "secret"));
        HtmlUIStorage::GetInstance()->SetUIPath(folder_ / "ui");
    }
    void UseBundle() {
        std::vector<testsupport::ZipEntry> entries;
        for (const auto& [name, data] : kFiles) entries.emplace_back(name, data, 0);
        ASSERT_TRUE(testsupport::WriteFile(resources_ / "webui.zip", testsupport::ZipArchive(entries)));
        PlatformApi::SetSyncBundlePath(resources_.path());
        HtmlUIStorage::GetInstance()->UseBundle();
    }
    // The handler is a temporary that is gone when this returns, so the task must have its whole
    // answer by the end of StartTask. Being static lets the tests pass this function's address to
    // ExpectTable().
    static RecordingTask Answer(const std::string& url) {
        RecordingTask task(url);
        SyncUISchemeHandler().StartTask(task);
        return task;
    }

    testsupport::TempDir folder_{"scheme_folder_"};
    testsupport::TempDir resources_{"scheme_resources_"};
    std::string previousBundle_;
};

struct Found {
    const char* url;
    const char* type;
    const char* bytes;
};
// The path alone chooses: host, query and fragment play no part.
const Found kFound[] = {
    {"trovelui://sync/app.js?x", "application/javascript", "var a;"},
    {"trovelui://sync/app.js#top", "application/javascript", "var a;"},
    {"trovelui://sync/images/logo.svg", "image/svg+xml", "<svg/>"},
    {"trovelui://sync/font.woff", "text/html", "wOFF"},
    // Endings compare with their case.
    {"trovelui://sync/LOGO.PNG", "text/html", "png"},
    {"trovelui://sync/style.css", "text/css", "b{}"},
    {"trovelui://sync/config.json", "application/json", "[]"},
    {"trovelui://sync/%61pp.js", "application/javascript", "var a;"},
    {"trovelui://sync/empty.html", "text/html", ""},
};

// The ui folder is the root, so "../secret" and "images/../../secret" both lead to the file beside
// it, and %2E%2E is the same ".." percent-encoded. app.js does exist, so its two rows fail by
// their host or their scheme, not by a missing file.
const char* const kMissing[] = {
    "trovelui://sync/missing.js",
    "trovelui://sync/../secret",
    "trovelui://sync/%2E%2E/secret",
    "trovelui://sync/images/../../secret",
    "trovelui://sync/",
    "trovelui://sync",
    "trovelui://syncx/app.js",
    "https://sync/app.js",
    "file:///etc/passwd",
};

void ExpectTable(const std::function<RecordingTask(const std::string&)>& answer) {
    for (const Found& row : kFound) {
        const RecordingTask task = answer(row.url);
        // Fatal, because the checks below read fields that are only filled in when these calls
        // came. The row for empty.html expects a "data" call too, carrying no bytes.
        ASSERT_EQ(task.calls, (std::vector<std::string>{"response", "data", "finish"})) << row.url;
        EXPECT_EQ(task.response.status, 200) << row.url;
        EXPECT_EQ(task.response.httpVersion, "1.1") << row.url;
        // The address comes back as requested, with its query or fragment: "?x" is ignored for the
        // lookup but kept here.
        EXPECT_EQ(task.response.url, row.url);
        // Compared as a vector, so the order of the headers counts as well. The length is taken
        // from the expected bytes: 6 for "var a;" and 0 for empty.html.
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", row.type},
            {"Content-Length", std::to_string(std::string(row.bytes).size())},
            {"Content-Encoding", "UTF-8"},
        };
        EXPECT_EQ(task.response.headers, headers) << row.url;
        EXPECT_EQ(task.bytes, row.bytes) << row.url;
    }
    for (const char* url : kMissing) {
        const RecordingTask task = answer(url);
        // No response goes out before the failure.
        EXPECT_EQ(task.calls, std::vector<std::string>{"fail"}) << url;
        EXPECT_EQ(task.error.code, 404) << url;
        EXPECT_EQ(task.error.url, url);
    }
}

TEST_F(SchemeHandlerTest, FolderFilesAnswerByTheirEndingAndNothingOutsideIsServed) {
    ASSERT_NO_FATAL_FAILURE(UseFolder());
    ExpectTable(&SchemeHandlerTest::Answer);
}

TEST_F(SchemeHandlerTest, BundleEntriesAnswerAsFolderFilesDo) {
    ASSERT_NO_FATAL_FAILURE(UseBundle());
    ExpectTable(&SchemeHandlerTest::Answer);
}

TEST_F(SchemeHandlerTest, TheTaskHoldsItsAnswerFromTheStart) {
    ASSERT_NO_FATAL_FAILURE(UseFolder());
    // Built without a handler or a StartTask call: the constructor alone looks up the file, and
    // the const object can only be read afterwards.
    const SyncSchemeHandlerTask found("trovelui://sync/app.js?x");
    EXPECT_FALSE(found.hasError());
    EXPECT_EQ(std::string(found.data().begin(), found.data().end()), "var a;");
    const SyncSchemeHandlerTask missing("trovelui://sync/nothing.png");
    EXPECT_TRUE(missing.hasError());
    EXPECT_TRUE(missing.data().empty());
    // The response of a failed task keeps status 0; the 404 is reported through the error instead.
    EXPECT_EQ(missing.response().status, 0);
    // A stopped task needs nothing done.
    RecordingTask task("trovelui://sync/app.js");
    SyncUISchemeHandler().StopTask(task);
    EXPECT_TRUE(task.calls.empty());
}

}  // namespace schemetest
