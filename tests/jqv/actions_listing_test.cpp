// Folder and entry listings on real folders through the action handler: the
// pages of a large folder and their continuation token, the edges of paging,
// tokens the cache does not hold, errors, links, the restricted mode, and
// the continuation cache's order and age limit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "core/state/SettingsFile.h"
#include "jqv/actions/ListingTask.h"
#include "logging/LogTestLines.h"
#include "util/path/FolderPathMacros.h"
#include "util/process/ProcessState.h"

namespace actions_listing_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

std::string g_listingStorage;

std::string ReadListingStorage() { return g_listingStorage; }

std::string ReadListingMacro(PathMacroSetting setting) {
    return setting == PathMacroSetting::FoldersStoragePath ? g_listingStorage : std::string();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

struct Page {
    std::string error;
    std::vector<std::string> names;
    std::string listKey;
    std::string token;  // "continuationToken", empty when absent
    bool hasToken = false;
    bool isEmpty = false;
    std::string path;
    std::string info;
};

class ActionsListingTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        g_listingStorage.clear();
        SetFoldersStoragePathReader(ReadListingStorage);
        SetPathMacroSettingReader(ReadListingMacro);
    }
    void TearDown() override {
        RegisterGlobalSettingsHooks();
        ActionsFixture::TearDown();
    }

    // A folder below the test's root with `folders` sub-folders and `files`
    // files.
    std::string MakeFolder(const std::string& name, int folders, int files) {
        const std::string path = root_.path() + "/" + name;
        std::filesystem::create_directories(path);
        for (int i = 0; i < folders; ++i) std::filesystem::create_directory(path + "/d" + std::to_string(i));
        for (int i = 0; i < files; ++i) std::ofstream(path + "/f" + std::to_string(i)) << "x";
        return path;
    }

    // One listing request (members: JSON members without braces) and its reply.
    Page List(const std::string& members, const char* action = "get_fs_entries_list") {
        const size_t index = Sent().size();
        Act(std::string(R"({"m":"action","action":")") + action + R"(","token":"L)" + std::to_string(index) + "\"" +
            (members.empty() ? "" : ",") + members + "}");
        const JsonValue reply = WaitReply(index);
        Page page;
        page.error = reply.String("error");
        if (!page.error.empty()) return page;
        EXPECT_EQ(reply.Find("complete"), nullptr);
        page.info = reply.String("info");
        const std::optional<JsonValue> info = testsupport::ParseJson(page.info);
        EXPECT_TRUE(info.has_value()) << page.info;
        if (!info) return page;
        for (const char* key : {"drives", "folders", "files"})
            if (const JsonValue* list = info->Find(key)) {
                page.listKey = key;
                for (const JsonValue& item : list->items) page.names.push_back(item.text);
            }
        page.hasToken = info->Find("continuationToken") != nullptr;
        page.token = info->String("continuationToken");
        const JsonValue* empty = info->Find("isEmpty");
        page.isEmpty = empty != nullptr && empty->boolean;
        page.path = info->String("path");
        return page;
    }

    testsupport::TempDir root_{"actions-listing-"};
};

// A token no earlier test of this process left parked.
void ForgetParked(const std::string& token) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    ContinuationCache::Get().Take(token, now);
}

bool IsUpperHex(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

TEST_F(ActionsListingTest, LargeFolderComesInPagesUnderOneToken) {
    const std::string dir = MakeFolder("big", 25, 3);
    const Page first = List(R"("path":)" + Quoted(dir) + R"(,"maxEntries":10)");
    ASSERT_TRUE(first.error.empty()) << first.error;
    EXPECT_EQ(first.listKey, "folders");
    EXPECT_EQ(first.names.size(), 10u);
    EXPECT_TRUE(IsUpperHex(first.token, 32)) << first.token;
    EXPECT_FALSE(first.isEmpty);
    EXPECT_EQ(first.path, dir);
    const std::string more = R"("path":)" + Quoted(dir) + R"(,"maxEntries":10,"continuationToken":)" + Quoted(first.token);
    const Page second = List(more);
    EXPECT_EQ(second.names.size(), 10u);
    EXPECT_EQ(second.token, first.token);
    const Page last = List(more);
    EXPECT_EQ(last.names.size(), 5u);
    EXPECT_FALSE(last.hasToken);
    std::set<std::string> all(first.names.begin(), first.names.end());
    all.insert(second.names.begin(), second.names.end());
    all.insert(last.names.begin(), last.names.end());
    EXPECT_EQ(all.size(), 25u);
    // The two action names give the same listing.
    const Page whole = List(R"("path":)" + Quoted(dir), "get_folders_list");
    EXPECT_EQ(std::set<std::string>(whole.names.begin(), whole.names.end()), all);
    EXPECT_FALSE(whole.hasToken);
}

TEST_F(ActionsListingTest, PagingEdges) {
    const std::string ten = MakeFolder("ten", 10, 0);
    const std::string empty = MakeFolder("empty", 0, 0);
    const std::string filesOnly = MakeFolder("filesonly", 0, 4);
    struct Case {
        std::string members;
        size_t names;
        bool token;
        bool isEmpty;
        std::string listKey;
    };
    const Case cases[] = {
        {R"("path":)" + Quoted(ten) + R"(,"maxEntries":10)", 10, false, false, "folders"},
        {R"("path":)" + Quoted(empty) + R"(,"maxEntries":10)", 0, false, true, ""},
        {R"("path":)" + Quoted(filesOnly), 0, false, true, ""},
        {R"("path":)" + Quoted(filesOnly) + R"(,"entry":"file")", 4, false, false, "files"},
        {R"("path":)" + Quoted(filesOnly) + R"(,"entry":"files")", 0, false, true, ""},
        {R"("path":)" + Quoted(ten) + R"(,"maxEntries":0)", 0, true, true, ""},
        {R"("path":)" + Quoted(ten) + R"(,"maxEntries":-1)", 10, false, false, "folders"},
    };
    for (const Case& c : cases) {
        const Page page = List(c.members);
        EXPECT_TRUE(page.error.empty()) << c.members << ": " << page.error;
        EXPECT_EQ(page.names.size(), c.names) << c.members;
        EXPECT_EQ(page.hasToken, c.token) << c.members;
        EXPECT_EQ(page.isEmpty, c.isEmpty) << c.members;
        EXPECT_EQ(page.listKey, c.listKey) << c.members;
    }
}

TEST_F(ActionsListingTest, UnknownTokenStartsOverAndIsEchoed) {
    const std::string dir = MakeFolder("abc", 25, 0);
    ForgetParked("ABC");
    const std::string members = R"("path":)" + Quoted(dir) + R"(,"maxEntries":10,"continuationToken":"ABC")";
    const Page first = List(members);
    EXPECT_EQ(first.names.size(), 10u);
    EXPECT_EQ(first.token, "ABC");
    const Page second = List(members);
    EXPECT_EQ(second.names.size(), 10u);
    EXPECT_NE(second.names, first.names);
}

TEST_F(ActionsListingTest, SixthParkedListingPushesOutTheFirst) {
    const std::string dir = MakeFolder("six", 25, 0);
    for (int i = 1; i <= 6; ++i) ForgetParked("P" + std::to_string(i));
    std::vector<std::string> firstPages;
    for (int i = 1; i <= 6; ++i) {
        const Page page = List(R"("path":)" + Quoted(dir) + R"(,"maxEntries":10,"continuationToken":"P)" +
                               std::to_string(i) + "\"");
        firstPages.push_back(page.names.empty() ? std::string() : page.names.front());
    }
    auto next = [&](int i) {
        return List(R"("path":)" + Quoted(dir) + R"(,"maxEntries":10,"continuationToken":"P)" + std::to_string(i) +
                    "\"");
    };
    // P2 goes on; P1 was pushed out and starts over.
    EXPECT_NE(next(2).names.front(), firstPages[1]);
    EXPECT_EQ(next(1).names.front(), firstPages[0]);
}

TEST_F(ActionsListingTest, LaterPagesGoOnFromTheOpenFolder) {
    const std::string dir = MakeFolder("open", 25, 0);
    const Page first = List(R"("path":)" + Quoted(dir) + R"(,"maxEntries":10)");
    ASSERT_EQ(first.names.size(), 10u);
    // A walk from the start would skip ten of the remaining fifteen.
    for (const std::string& name : first.names) std::filesystem::remove(dir + "/" + name);
    const std::string more = R"("path":)" + Quoted(dir) + R"(,"maxEntries":10,"continuationToken":)" + Quoted(first.token);
    const Page second = List(more);
    const Page third = List(more);
    std::set<std::string> all(first.names.begin(), first.names.end());
    all.insert(second.names.begin(), second.names.end());
    all.insert(third.names.begin(), third.names.end());
    EXPECT_EQ(all.size(), 25u);
}

TEST_F(ActionsListingTest, ErrorsAndLinks) {
    const std::string dir = MakeFolder("links", 1, 1);
    const std::string target = MakeFolder("target", 0, 0);
    std::filesystem::create_directory_symlink(target, dir + "/toFolder");
    std::filesystem::create_symlink(dir + "/f0", dir + "/toFile");
    const Page folders = List(R"("path":)" + Quoted(dir));
    EXPECT_EQ(std::set<std::string>(folders.names.begin(), folders.names.end()),
              (std::set<std::string>{"d0", "toFolder"}));
    const Page files = List(R"("path":)" + Quoted(dir) + R"(,"entry":"file")");
    EXPECT_EQ(std::set<std::string>(files.names.begin(), files.names.end()), (std::set<std::string>{"f0", "toFile"}));

    EXPECT_EQ(List(R"("path":)" + Quoted(dir + "/f0")).error, "Specified path isn't a directory");
    EXPECT_EQ(List(R"("path":)" + Quoted(dir + "/missing")).error.rfind("Failed to list folders: ", 0), 0u);
    EXPECT_EQ(List(R"("path":"%FOLDERS_STORAGE%/x")").error,
              "Cannot build folder path, undefined path macro: %FOLDERS_STORAGE%");
    EXPECT_EQ(List(R"("path":"cloud:/s3/r")").error, "No cloud credentials provided");
    EXPECT_EQ(List(R"("path":"cloud:/s3/r","creds":{"accessSecret":"x"})").error, "Invalid credentials");
    // The volumes.
    const Page drives = List("");
    EXPECT_TRUE(drives.error.empty()) << drives.error;
    EXPECT_EQ(drives.listKey, "drives");
    EXPECT_EQ(drives.path, "");
}

TEST_F(ActionsListingTest, RestrictedModeStaysInsideTheFoldersStorage) {
    const std::string storage = MakeFolder("S", 2, 0);
    const std::string sibling = MakeFolder("S2", 1, 0);
    const std::string outside = MakeFolder("outside", 1, 0);
    std::filesystem::create_directory_symlink(outside, storage + "/out");
    g_listingStorage = storage;
    restricted_ = true;
    TakeNewLogTexts();
    const Page inside = List(R"("path":)" + Quoted(storage));
    bool logged = false;
    for (const std::string& line : TakeNewLogTexts())
        logged |= line.find("listing \"" + storage + "\" (restricted)") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(inside.error.empty()) << inside.error;
    EXPECT_EQ(std::set<std::string>(inside.names.begin(), inside.names.end()), (std::set<std::string>{"d0", "d1"}));
    EXPECT_TRUE(List(R"("path":)" + Quoted(storage + "/d0")).error.empty());
    EXPECT_TRUE(List(R"("path":"%FOLDERS_STORAGE%/d1")").error.empty());
    const std::string refused = "This location is not allowed by the user. Go to allowed directory";
    for (const std::string& path :
         {sibling, std::string(), std::string("cloud:/s3/r"), storage + "/out", storage + "/../outside"})
        EXPECT_EQ(List(R"("path":)" + Quoted(path) + R"(,"creds":{})").error, refused) << path;
}

// ---- The continuation cache alone

class CountedTask final : public ListingTask {
public:
    CountedTask() : ListingTask(1, "folders") {}

protected:
    Batch FetchBatch() override { return {}; }
};

TEST(ContinuationCacheOrder, FirstInFirstOutAndTenMinutes) {
    ContinuationCache cache;
    for (int i = 1; i <= 5; ++i) cache.Park("T" + std::to_string(i), std::make_unique<CountedTask>(), 100);
    // Taking one from the middle keeps the order of the others.
    ASSERT_NE(cache.Take("T3", 100), nullptr);
    EXPECT_EQ(cache.Tokens(), (std::vector<std::string>{"T1", "T2", "T4", "T5"}));
    cache.Park("T6", std::make_unique<CountedTask>(), 100);
    cache.Park("T7", std::make_unique<CountedTask>(), 100);
    EXPECT_EQ(cache.Tokens(), (std::vector<std::string>{"T2", "T4", "T5", "T6", "T7"}));
    EXPECT_EQ(cache.Take("T1", 100), nullptr);
    EXPECT_EQ(cache.Take("", 100), nullptr);
    // Parked at 100: still there just before ten minutes, gone at ten.
    EXPECT_NE(cache.Take("T2", 100 + ContinuationCache::kMaxAgeSeconds - 1), nullptr);
    EXPECT_EQ(cache.Take("T4", 100 + ContinuationCache::kMaxAgeSeconds), nullptr);
    EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace actions_listing_test
