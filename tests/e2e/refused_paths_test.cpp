// Two agents as processes, each with its local API on: paths longer than the
// 1,024 bytes other systems allow reach B byte for byte up to Linux's limits;
// what B cannot make (a path past PATH_MAX in B's folder) and what an agent
// refuses (links to their own folder or above it, links leading out, names
// that are not UTF-8) is listed once in that agent's folder status, with its
// path and the reason, and is not tried again while nothing changes.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace e2e {
namespace {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "refused-pw";

// One item of a folder's status: a warning (its kind) or an error (its
// code), the file it names relative to the folder, and its text.
struct StatusItem {
    std::string kind;
    std::string path;
    std::string text;
};

std::string TextOf(const BencodedDict& dict, const char* key) {
    const BencEntity* e = dict.Get(key);
    return e != nullptr && (e->GetType() == BENC_STRING || e->GetType() == BENC_BYTES) ? std::string(e->GetStringView())
                                                                                       : std::string();
}

// The text of a link, or "" when path is none.
std::string ReadLink(const std::string& path) {
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// A path made of names of at most 255 bytes: folders of 200-byte names and a
// file whose name takes the rest, so that the whole is size bytes.
std::string PathOfSize(size_t size, char letter) {
    std::string path;
    while (size - path.size() > 255) {
        path.append(199, letter).append("/");
        letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
    }
    path.append(size - path.size(), 'f');
    return path;
}

class RefusedPathsTest : public TwoAgentsTest {
protected:
    void SetUp() override {
        TwoAgentsTest::SetUp();
        for (uint16_t* port : {&apiA_, &apiB_}) {
            testsupport::HeldLoopbackPort held;
            *port = held.port();
            ASSERT_NE(*port, 0);
        }
    }
    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
    }

    std::string ApiMembers(uint16_t port) const {
        return "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(port) + ",\n  ";
    }
    void ConfigureWithApis() {
        for (Agent* agent : {a_.get(), b_.get()}) {
            const testsupport::ToolRun writer =
                testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {agent->Storage(), kUser, kPassword});
            ASSERT_EQ(writer.exit, 0) << writer.output;
        }
        ConfigureBoth(false, ApiMembers(apiA_), ApiMembers(apiB_));
    }
    void StartWithApis() {
        StartBoth();
        for (const auto& [agent, port] : {std::pair{a_.get(), apiA_}, std::pair{b_.get(), apiB_}}) {
            ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(port); })) << LogTails();
            ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(agent->Storage() + "/client_api.token").size() == 26u; }))
                << LogTails();
        }
    }

    // The warnings and errors of the agent's folder as get_folders lists them.
    std::vector<StatusItem> FolderStatus(Agent& agent, uint16_t port) {
        const std::vector<std::string> args{
            "-s", "-i", "--max-time", "30", "-G", "--data-urlencode", "method=get_folders", "-u",
            std::string(kUser) + ":" + kPassword, "--data-urlencode",
            "token=" + testsupport::ReadFile(agent.Storage() + "/client_api.token"),
            "http://127.0.0.1:" + std::to_string(port) + "/api"};
        const testsupport::CurlReply reply =
            testsupport::ParseCurlReply(testsupport::RunTool(kCurl, root_.path(), args).output);
        std::vector<StatusItem> items;
        lastBody_ = reply.body;
        const BencEntity folders = BencJson::FromJson(reply.body);
        if (folders.GetType() != BENC_LIST) return items;
        const BencodedList& list = static_cast<const BencodedList&>(folders);
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const BencodedDict* folder = list.GetDict(i);
            if (folder == nullptr) continue;
            for (const char* key : {"warnings", "errors"}) {
                const BencEntity* entries = folder->Get(key);
                if (entries == nullptr || entries->GetType() != BENC_LIST) continue;
                const BencodedList& each = static_cast<const BencodedList&>(*entries);
                for (size_t j = 0; j < each.GetCount(); ++j) {
                    const BencodedDict* entry = each.GetDict(j);
                    const BencEntity* data = entry != nullptr ? entry->Get("data") : nullptr;
                    if (data == nullptr || data->GetType() != BENC_DICT) {
                        items.push_back({std::string(key) + " without data", "", ""});
                        continue;
                    }
                    const BencodedDict& d = static_cast<const BencodedDict&>(*data);
                    if (std::string(key) == "errors") {
                        items.push_back({"error " + std::to_string(d.GetInt64("error", 0)), "",
                                         TextOf(d, "description")});
                        continue;
                    }
                    const std::string kind = "warning " + std::to_string(entry->GetInt64("warning_type", 0));
                    const BencEntity* files = d.Get("files");
                    if (files == nullptr || files->GetType() != BENC_LIST) continue;
                    const BencodedList& fl = static_cast<const BencodedList&>(*files);
                    for (size_t k = 0; k < fl.GetCount(); ++k)
                        if (const BencodedDict* f = fl.GetDict(k))
                            items.push_back({kind, TextOf(*f, "path"), TextOf(*f, "reason")});
                }
            }
        }
        return items;
    }

    uint16_t apiA_ = 0;
    uint16_t apiB_ = 0;
    std::string lastBody_;
};

// The items of the status that name path.
std::vector<StatusItem> Naming(const std::vector<StatusItem>& items, const std::string& path) {
    std::vector<StatusItem> out;
    for (const StatusItem& item : items)
        if (item.path == path || (item.path.empty() && item.text.find(path) != std::string::npos)) out.push_back(item);
    return out;
}

std::string Dump(const std::vector<StatusItem>& items) {
    std::string out;
    for (const StatusItem& i : items) out += i.kind + " | " + i.path + " | " + i.text + "\n";
    return out;
}

struct LongPathRow {
    const char* what;
    size_t onB;    // bytes of the whole path in B's folder, its root included
    bool reaches;  // else listed in B's status
};

TEST_F(RefusedPathsTest, LongPathsReachBByteForByteUpToLinuxLimits) {
    // B's folder lies deeper than A's, so that a path A holds can be past
    // the limit in B's folder.
    folderB_ = root_ / (std::string(250, 'b') + "/" + std::string(250, 'c') + "/B");
    std::filesystem::create_directories(folderB_);
    const LongPathRow rows[] = {
        {"1,500 bytes", 1500, true},
        {"3,900 bytes", 3900, true},
        {"past PATH_MAX in B's folder", PATH_MAX + 100, false},
    };
    std::vector<std::string> relative;
    char letter = 'a';
    for (const LongPathRow& row : rows) {
        relative.push_back(PathOfSize(row.onB - folderB_.size() - 1, letter));
        letter = static_cast<char>(letter + 5);
        ASSERT_TRUE(PutFile(InA(relative.back()), std::string(row.what) + RandomBytes(3000, uint32_t(row.onB))))
            << row.what;
        ASSERT_EQ(InB(relative.back()).size(), row.onB);
    }
    ASSERT_NO_FATAL_FAILURE(ConfigureWithApis());
    ASSERT_NO_FATAL_FAILURE(StartWithApis());
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        const std::string path = relative[i];
        const std::string bytes = testsupport::ReadFile(InA(path));
        if (rows[i].reaches) {
            EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(path)) == bytes; })) << LogTails();
            continue;
        }
        // The first folder on the way that B cannot make is named, once.
        const std::string named = path.substr(0, path.find('/', PATH_MAX - 1 - folderB_.size() - 1));
        EXPECT_TRUE(PollUntil([&] { return !Naming(FolderStatus(*b_, apiB_), named).empty(); }))
            << Dump(FolderStatus(*b_, apiB_)) << LogTails();
        EXPECT_FALSE(testsupport::Exists(InB(named)));
        EXPECT_TRUE(testsupport::Exists(InB(named.substr(0, named.rfind('/')))));
    }
    // A change beside them is taken in; the refused path is not tried again.
    const std::string tooLong = "its path is too long for the folder's storage";
    const size_t tries = LinesWith(b_->Log(), tooLong).size();
    ASSERT_TRUE(PutFile(InA("later.txt"), "later"));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("later.txt")) == "later"; })) << LogTails();
    sleep(5);
    EXPECT_EQ(LinesWith(b_->Log(), tooLong).size(), tries) << b_->Log();
    const std::vector<StatusItem> status = FolderStatus(*b_, apiB_);
    EXPECT_EQ(status.size(), 1u) << Dump(status);
    StopBoth(SIGTERM);
    // A still holds all of its files.
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_TRUE(testsupport::Exists(InA(relative[i]))) << rows[i].what;
}

struct RefusedLinkRow {
    const char* path;
    const char* target;
    const char* reason;
};

TEST_F(RefusedPathsTest, RefusedLinksAndNamesAreListedOnceWithPathAndReason) {
    const RefusedLinkRow links[] = {
        {"self", ".", "a link to its own folder: a loop"},
        {"d/here", "../d", "a link to its own folder: a loop"},
        {"d/e/up", "..", "a link to a folder above it: a loop"},
        {"d/e/top", "../..", "a link to a folder above it: a loop"},
        {"out", "../outside", "link target leads out of the folder"},
        {"abs", "/tmp", "absolute link target"},
    };
    ASSERT_TRUE(PutFile(InA("d/e/x.txt"), "x"));
    for (const RefusedLinkRow& row : links) ASSERT_EQ(::symlink(row.target, InA(row.path).c_str()), 0) << row.path;
    // A link that stays inside and leads elsewhere is made.
    ASSERT_EQ(::symlink("e/x.txt", InA("d/to-x").c_str()), 0);
    const std::string notUtf8 = "bad\xff.txt";
    ASSERT_TRUE(PutFile(InA(notUtf8), "not UTF-8"));
    ASSERT_NO_FATAL_FAILURE(ConfigureWithApis());
    ASSERT_NO_FATAL_FAILURE(StartWithApis());
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("d/to-x")) == "x"; })) << LogTails();
    EXPECT_EQ(ReadLink(InB("d/to-x")), "e/x.txt");

    const auto listed = [&](const std::vector<StatusItem>& status) {
        for (const RefusedLinkRow& row : links)
            if (Naming(status, row.path).empty()) return false;
        return true;
    };
    ASSERT_TRUE(PollUntil([&] { return listed(FolderStatus(*b_, apiB_)); })) << Dump(FolderStatus(*b_, apiB_));
    // A change beside them makes the agents compare their trees again.
    ASSERT_TRUE(PutFile(InA("later.txt"), "later"));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("later.txt")) == "later"; })) << LogTails();
    sleep(5);
    const std::vector<StatusItem> status = FolderStatus(*b_, apiB_);
    const std::string log = b_->Log();
    for (const RefusedLinkRow& row : links) {
        SCOPED_TRACE(row.path);
        const std::vector<StatusItem> items = Naming(status, row.path);
        ASSERT_EQ(items.size(), 1u) << Dump(status);
        EXPECT_EQ(items[0].kind, "warning 30");  // an invalid link
        EXPECT_EQ(items[0].text, row.reason);
        // Logged once: "refused link" for a loop kept in the tree, "refused
        // entry" for one that stays out of it.
        size_t logged = 0;
        for (const std::string& line : LinesWith(log, "\"" + std::string(row.path) + "\""))
            logged += line.find("]: refused ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(logged, 1u) << log;
        EXPECT_FALSE(testsupport::Exists(InB(row.path)));
        EXPECT_EQ(ReadLink(InA(row.path)), row.target);
    }
    EXPECT_EQ(status.size(), std::size(links)) << Dump(status);

    // A refuses the name that is not UTF-8, and shows it as text.
    const std::vector<StatusItem> own = FolderStatus(*a_, apiA_);
    const std::vector<StatusItem> named = Naming(own, "bad\xEF\xBF\xBD.txt");
    ASSERT_EQ(named.size(), 1u) << Dump(own);
    EXPECT_EQ(named[0].kind, "warning 17");  // invalid Unicode in the name
    EXPECT_FALSE(testsupport::Exists(InB(notUtf8)));
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
