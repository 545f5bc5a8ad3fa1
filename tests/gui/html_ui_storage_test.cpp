// The UI files as the web UI and the pages read them: from "webui.zip" in the
// program's resource folder, or from a folder, and nothing before either.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fs/LineCapture.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "support/TestFiles.h"
#include "support/ZipBytes.h"
#include "util/SyncPlatformApi.h"
#include "util/memory/ByteVector.h"

namespace {

// A ZIP archive of stored entries; a name ending in "/" is a folder entry.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<testsupport::ZipEntry> entries;
    for (const auto& [name, data] : files) entries.emplace_back(name, data, 0);
    return testsupport::ZipArchive(entries);
}

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

class HtmlUIStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousBundle_ = PlatformApi::GetSyncBundle();
        PlatformApi::SetSyncBundlePath(resources_.path());
    }
    void TearDown() override {
        PlatformApi::SetSyncBundlePath(previousBundle_);
        // The storage lives for the process: leave it as a fresh start finds it
        // as far as the tests can tell (no bundle, no folder).
        Storage().UseBundle();
    }
    static HtmlUIStorage& Storage() { return *HtmlUIStorage::GetInstance(); }

    void WriteBundle(const std::string& bytes) {
        ASSERT_TRUE(testsupport::WriteFile(resources_ / "webui.zip", bytes));
    }
    // Result and bytes of one read.
    static std::pair<int32_t, std::string> Read(const std::string& path) {
        ByteVector out;
        const int32_t result = Storage().ReadFile(path, out);
        EXPECT_EQ(Storage().GetFile(path, out), result == HtmlUIStorage::kRead) << path;
        return {result, Text(out)};
    }

    testsupport::TempDir resources_{"ui_resources_"};
    testsupport::TempDir folder_{"ui_folder_"};
    std::string previousBundle_;
};

TEST_F(HtmlUIStorageTest, BundleNamesAnEntryExactlyWithOneLeadingSlashAtMost) {
    WriteBundle(StoredZip({{"index.html", "<html>index</html>"},
                           {"Case.js", "upper"},
                           {"css/", ""},
                           {"css/app.css", "body{}"},
                           {"empty.txt", ""}}));
    Storage().UseBundle();

    struct Case {
        const char* path;
        int32_t result;
        const char* bytes;
    };
    const Case cases[] = {
        {"index.html", HtmlUIStorage::kRead, "<html>index</html>"},
        {"/index.html", HtmlUIStorage::kRead, "<html>index</html>"},
        {"//index.html", HtmlUIStorage::kNotFound, ""},
        {"INDEX.html", HtmlUIStorage::kNotFound, ""},
        {"case.js", HtmlUIStorage::kNotFound, ""},
        {"Case.js", HtmlUIStorage::kRead, "upper"},
        {"css/", HtmlUIStorage::kNotFound, ""},
        {"css", HtmlUIStorage::kNotFound, ""},
        {"/css/app.css", HtmlUIStorage::kRead, "body{}"},
        {"empty.txt", HtmlUIStorage::kRead, ""},
        {"missing.html", HtmlUIStorage::kNotFound, ""},
        {"", HtmlUIStorage::kNotFound, ""},
        {"../index.html", HtmlUIStorage::kNotFound, ""},
    };
    for (const Case& c : cases) {
        const auto [result, bytes] = Read(c.path);
        EXPECT_EQ(result, c.result) << c.path;
        EXPECT_EQ(bytes, c.result == HtmlUIStorage::kRead ? c.bytes : "") << c.path;
    }
}

// The bundle is read once at set-up; a new one counts from the next set-up,
// also for the entries read already.
TEST_F(HtmlUIStorageTest, ReplacedBundleIsReadFromTheNextSetUpOn) {
    WriteBundle(StoredZip({{"index.html", "first"}, {"app.js", "one"}}));
    Storage().UseBundle();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Read("index.html").second, "first");
        EXPECT_EQ(Read("/index.html").second, "first");
    }
    WriteBundle(StoredZip({{"index.html", "second"}}));
    EXPECT_EQ(Read("index.html").second, "first");
    Storage().UseBundle();
    EXPECT_EQ(Read("index.html").second, "second");
    EXPECT_EQ(Read("app.js").first, HtmlUIStorage::kNotFound);

    // A folder in between: its files, then the bundle's again.
    ASSERT_TRUE(testsupport::WriteFile(folder_ / "index.html", "folder"));
    Storage().SetUIPath(folder_.path());
    EXPECT_EQ(Read("index.html").second, "folder");
    ASSERT_TRUE(testsupport::WriteFile(folder_ / "index.html", "edited"));
    EXPECT_EQ(Read("index.html").second, "edited");
    Storage().UseBundle();
    EXPECT_EQ(Read("index.html").second, "second");
}

TEST_F(HtmlUIStorageTest, EntryWhoseBytesAreDamagedIsAFailureNotAMissingFile) {
    std::string zip = StoredZip({{"app.js", "console.log(1)"}});
    // The entry's data no longer matches its CRC.
    zip[30 + 6] ^= 0x20;
    WriteBundle(zip);
    Storage().UseBundle();
    EXPECT_EQ(Read("app.js").first, HtmlUIStorage::kFailed);
}

TEST_F(HtmlUIStorageTest, MissingOrBrokenBundleIsLoggedAndEveryReadFindsNothing) {
    struct Case {
        const char* what;
        std::string bytes;  // empty: no file at all
        const char* line;
    };
    const Case cases[] = {
        {"missing", "", "ZIP: Data is broken. Error is 2"},
        {"not a ZIP archive", "<html>not an archive</html>", "ZIP: Can't get zip's global info."},
        {"cut short", StoredZip({{"index.html", "<html>index</html>"}}).substr(0, 40),
         "ZIP: Can't get zip's global info."},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(resources_ / "webui.zip");
        if (!c.bytes.empty()) WriteBundle(c.bytes);
        LineCapture lines;
        Storage().UseBundle();
        EXPECT_TRUE(lines.Contains(c.line)) << c.what;
        for (const char* path : {"index.html", "/index.html", "config.json"})
            EXPECT_EQ(Read(path).first, HtmlUIStorage::kNotFound) << c.what << " " << path;
        EXPECT_EQ(Storage().GetURL("index.html"), "trovelui://sync/index.html");
    }
    // A good bundle put there later is read once set-up runs again.
    WriteBundle(StoredZip({{"index.html", "<html>index</html>"}}));
    Storage().UseBundle();
    EXPECT_EQ(Read("index.html"), std::make_pair(int32_t(HtmlUIStorage::kRead), std::string("<html>index</html>")));
}

TEST_F(HtmlUIStorageTest, FolderReadsBelowTheFolderOnlyAndEveryFailureIsOne) {
    // The UI folder inside a scratch folder, which also holds a file beside
    // it that ".." would reach.
    const std::string ui = folder_ / "ui";
    std::filesystem::create_directories(ui + "/js/sub");
    ASSERT_TRUE(testsupport::WriteFile(ui + "/index.html", "<html>folder</html>"));
    ASSERT_TRUE(testsupport::WriteFile(ui + "/js/app.js", "app"));
    const std::string outside = "ui-secret";
    ASSERT_TRUE(testsupport::WriteFile(folder_ / outside, "secret"));
    Storage().SetUIPath(ui);

    struct Case {
        std::string path;
        int32_t result;
        const char* bytes;
    };
    const Case cases[] = {
        {"index.html", HtmlUIStorage::kRead, "<html>folder</html>"},
        {"/index.html", HtmlUIStorage::kRead, "<html>folder</html>"},
        {"//js//app.js", HtmlUIStorage::kRead, "app"},
        {"missing.html", HtmlUIStorage::kFailed, ""},
        {"js", HtmlUIStorage::kFailed, ""},
        {"js/sub/", HtmlUIStorage::kFailed, ""},
        {"../" + outside, HtmlUIStorage::kNotFound, ""},
        {"js/../../" + outside, HtmlUIStorage::kNotFound, ""},
        {"..", HtmlUIStorage::kNotFound, ""},
        {"js/sub/../../index.html", HtmlUIStorage::kNotFound, ""},
        {"..index.html", HtmlUIStorage::kFailed, ""},
    };
    for (const Case& c : cases) {
        const auto [result, bytes] = Read(c.path);
        EXPECT_EQ(result, c.result) << c.path;
        // A failed read leaves nothing behind.
        EXPECT_EQ(bytes, c.result == HtmlUIStorage::kRead ? c.bytes : "") << c.path;
    }
}

TEST_F(HtmlUIStorageTest, AddressesNameTheFolderOrTheScheme) {
    struct Case {
        const char* uiPath;  // null: the bundle
        const char* url;
    };
    const Case cases[] = {
        {"/tmp/ui", "/tmp/ui/index.html"},
        {"/tmp/ui/", "/tmp/ui/index.html"},
        {nullptr, "trovelui://sync/index.html"},
    };
    for (const Case& c : cases) {
        if (c.uiPath != nullptr) Storage().SetUIPath(c.uiPath);
        else Storage().UseBundle();
        EXPECT_EQ(Storage().GetURL("index.html"), c.url) << (c.uiPath ? c.uiPath : "bundle");
    }
}

TEST_F(HtmlUIStorageTest, EmptyFolderIsReportedAndServesNothing) {
    ASSERT_TRUE(testsupport::WriteFile(folder_ / "index.html", "<html>folder</html>"));
    Storage().SetUIPath(folder_.path());
    LineCapture lines;
    Storage().SetUIPath("");
    EXPECT_TRUE(lines.Contains("assert failed")) << ::testing::PrintToString(lines.Lines());
    // "/" would make the whole file system the UI folder.
    const std::string absolute = (folder_ / "index.html").substr(1);
    EXPECT_EQ(Read(absolute).first, HtmlUIStorage::kFailed);
    EXPECT_EQ(Read("etc/hostname").first, HtmlUIStorage::kFailed);
}

// The storage is one per process: a fresh one is only seen in a process of
// its own.
TEST_F(HtmlUIStorageTest, EveryReadFailsBeforeEitherSource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(testsupport::WriteFile(folder_ / "index.html", "<html>folder</html>"));
    const std::string absolute = folder_ / "index.html";
    EXPECT_EXIT(
        {
            ByteVector out;
            HtmlUIStorage& fresh = *HtmlUIStorage::GetInstance();
            const bool failed = fresh.ReadFile(absolute, out) == HtmlUIStorage::kFailed &&
                                fresh.ReadFile(absolute.substr(1), out) == HtmlUIStorage::kFailed &&
                                fresh.ReadFile("index.html", out) == HtmlUIStorage::kFailed && out.empty() &&
                                !fresh.GetFile(absolute, out);
            std::exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
