// Two agents as processes, folders made, shared, paused and removed through
// each one's APIv1 with curl over loopback, behind the web UI's password and
// the session token; paths the agents may not use are refused and a call
// without the right credentials changes nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace api_folders_e2e {

constexpr const char* kCurl = "/usr/bin/curl";
// The password writer stores this account in the agent's storage folder and curl sends the same
// pair, so both constants serve both sides.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "folders-pw";
// SE_FS_RESTRICTED_AREA.
constexpr int64_t kRestrictedArea = 1000000000108;
// SE_FS_INVALID_PATH.
constexpr int64_t kInvalidPath = 1000000000126;

using Query = std::vector<std::pair<std::string, std::string>>;

// Each test picks its start: StartApis for two agents that know each other, or Prepare followed by
// StartApiA for agent A alone. Whatever shapes the configuration (trackers_, an agent's
// folderMembers) has to be set before Prepare, which writes it.
class ApiFoldersTwoAgentsTest : public e2e::TwoAgentsTest {
protected:
    void SetUp() override {
        e2e::TwoAgentsTest::SetUp();
        // Both holders live until SetUp returns, so the two ports are picked side by side. They
        // are gone before a test starts an agent, which then needs the ports itself.
        testsupport::HeldLoopbackPort apiA;
        testsupport::HeldLoopbackPort apiB;
        apiPortA_ = apiA.port();
        apiPortB_ = apiB.port();
        ASSERT_NE(apiPortA_, 0);
        ASSERT_NE(apiPortB_, 0);
        // Only this parent is made here. The folders the tests name below it are not created by
        // them before the agent is told of them.
        data_ = root_ / "data";
        std::filesystem::create_directories(data_);
    }
    // Catches agents left running when a failed ASSERT ends a test early. Process() is null for an
    // agent that was not started, as B is in the tests that use A alone.
    void TearDown() override {
        for (e2e::Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
    }

    // The agent with its API on the port, a web UI account, the folder
    // root at the test's root (its storage folder inside it) and the other
    // agent as every folder's known host (none when otherPort is 0); the
    // folders of its configuration.
    void Prepare(e2e::Agent& agent, uint16_t port, uint16_t otherPort, uint16_t apiPort,
                 const std::vector<e2e::FolderConfig>& folders = {}) {
        ::mkdir(agent.Home().c_str(), 0700);
        ::mkdir(agent.Storage().c_str(), 0700);
        // The writer works in the storage folder, so the two mkdir calls come first. Their results
        // are not looked at, which lets a folder that already exists pass.
        const testsupport::ToolRun writer =
            testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {agent.Storage(), kUser, kPassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        ASSERT_TRUE(testsupport::WriteFile(agent.Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
        const std::string hosts =
            otherPort != 0 ? "\"folder_defaults.known_hosts\": \"127.0.0.1:" + std::to_string(otherPort) + "\",\n  " : "";
        // The root holds the storage folder too, so a refusal of that folder cannot come from its
        // lying outside the root. Relay and LAN search are off, and the tracker as well unless
        // trackers_ is filled, which leaves the known hosts as the way to a peer.
        const std::string extra = "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort) +
                                  ",\n  \"directory_root\": \"" + root_.path() + "\",\n  " + hosts +
                                  trackers_ +
                                  "\"folder_defaults.use_tracker\": " + (trackers_.empty() ? "false" : "true") +
                                  ",\n  \"folder_defaults.use_relay\": false,\n"
                                  "  \"folder_defaults.lan_discovery_mode\": 0,\n  ";
        agent.Configure(port, otherPort, folders, extra);
    }
    // Does not call Prepare, because the callers differ in folders and trackers; they must have
    // done so before.
    void StartApiA() {
        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(apiPortA_); })) << LogTails();
        // Asking for all 26 characters keeps an empty or half-written token file from being used
        // in a call.
        ASSERT_TRUE(e2e::PollUntil([&] { return Token(*a_).size() == 26u; })) << LogTails();
    }
    void StartApis() {
        // An ASSERT inside a helper leaves only the helper. The wrapper makes this function stop
        // too, and the tests wrap StartApis for the same reason.
        ASSERT_NO_FATAL_FAILURE(Prepare(*a_, portA_, portB_, apiPortA_));
        ASSERT_NO_FATAL_FAILURE(Prepare(*b_, portB_, portA_, apiPortB_));
        StartBoth();
        for (uint16_t port : {apiPortA_, apiPortB_})
            ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(port); })) << LogTails();
        // The token is written after the port listens.
        for (const e2e::Agent* agent : {a_.get(), b_.get()})
            ASSERT_TRUE(e2e::PollUntil([&] { return Token(*agent).size() == 26u; })) << LogTails();
    }

    // Read from disk for each call and not kept, so a call carries what the agent has in its file
    // at that moment.
    static std::string Token(const e2e::Agent& agent) {
        return testsupport::ReadFile(agent.Storage() + "/client_api.token");
    }
    // One APIv1 call through curl: every parameter URL-encoded into the query.
    testsupport::CurlReply Call(uint16_t apiPort, const std::string& method, const Query& query,
                                const std::string& credentials, const std::string& token) {
        // With -G curl sends the data as the query of a GET, and the "name=value" form encodes
        // just the value: "dir=/x/A" goes out as dir=%2Fx%2FA. The -i puts status line and headers
        // into the output for ParseCurlReply, and --max-time ends a call that gets no answer.
        std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-G", "--data-urlencode", "method=" + method};
        // Empty credentials or an empty token drop the option altogether, so the request goes
        // without it and does not send an empty value. The "no password" and "no token" cases rest
        // on this.
        if (!credentials.empty()) args.insert(args.end(), {"-u", credentials});
        if (!token.empty()) args.insert(args.end(), {"--data-urlencode", "token=" + token});
        for (const auto& [key, value] : query) args.insert(args.end(), {"--data-urlencode", key + "=" + value});
        args.push_back("http://127.0.0.1:" + std::to_string(apiPort) + "/api");
        return testsupport::ParseCurlReply(testsupport::RunTool(kCurl, root_.path(), args).output);
    }
    // With the account and the agent's token.
    BencEntity Api(e2e::Agent& agent, uint16_t apiPort, const std::string& method, const Query& query = {}) {
        const testsupport::CurlReply reply =
            Call(apiPort, method, query, std::string(kUser) + ":" + kPassword, Token(agent));
        // An error of the API itself also comes with status 200 and is told by "error" in the
        // body, so tests of refused paths can use this helper. It is an EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_EQ(reply.status, 200) << method << ": " << reply.raw;
        return BencJson::FromJson(reply.body);
    }
    BencEntity ApiA(const std::string& method, const Query& query = {}) { return Api(*a_, apiPortA_, method, query); }
    BencEntity ApiB(const std::string& method, const Query& query = {}) { return Api(*b_, apiPortB_, method, query); }

    // Gives a reference into value, or a shared empty dictionary for another type. So a reply of
    // the wrong type reads as missing members, not as a bad cast. The reference is good only as
    // long as value: use it within the same expression, or keep the reply in a named variable.
    static const BencodedDict& AsDict(const BencEntity& value) {
        static const BencodedDict none;
        return value.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(value) : none;
    }
    // The same for lists, with the same lifetime rule. A reply that is not a list has a count of
    // 0, so loops over it do not run.
    static const BencodedList& AsList(const BencEntity& value) {
        static const BencodedList none;
        return value.GetType() == BENC_LIST ? static_cast<const BencodedList&>(value) : none;
    }
    // The ids get_folders lists.
    std::vector<int64_t> FolderIds(e2e::Agent& agent, uint16_t apiPort) {
        // Kept in a variable because list below refers into it.
        const BencEntity listed = Api(agent, apiPort, "get_folders");
        std::vector<int64_t> ids;
        const BencodedList& list = AsList(listed);
        for (size_t i = 0; i < list.GetCount(); ++i) ids.push_back(list.GetDict(i)->GetInt64("id", 0));
        return ids;
    }

    uint16_t apiPortA_ = 0;
    uint16_t apiPortB_ = 0;
    std::string data_;
    // The folder configuration's tracker members; none by default.
    std::string trackers_;
};

TEST_F(ApiFoldersTwoAgentsTest, FolderIsSharedPausedAndRemovedThroughTheApiAndForbiddenPathsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(StartApis());
    const std::string dirA = data_ + "/A";
    const std::string dirB = data_ + "/B";

    // A's folder, and its secret's forms.
    const BencEntity added = ApiA("add_folder", {{"dir", dirA}});
    // The default of -1 makes a reply without "error" fail; only a 0 that is really there counts
    // as success.
    ASSERT_EQ(AsDict(added).GetInt64("error", -1), 0) << BencToJson(added);
    const int64_t id = AsDict(added).GetInt64("id", 0);
    ASSERT_GT(id, 0);
    const std::string idText = std::to_string(id);
    const BencEntity listedA = ApiA("get_folders", {{"id", idText}});
    // Has to stop the test on failure, since GetDict(0) is used right after it.
    ASSERT_EQ(AsList(listedA).GetCount(), 1u);
    const std::string secretA = AsList(listedA).GetDict(0)->GetString("secret");
    const BencEntity secrets = ApiA("get_secrets", {{"id", idText}, {"secret", secretA}});
    const BencodedDict& forms = AsDict(secrets);
    EXPECT_EQ(forms.GetString("read_write"), secretA);
    EXPECT_FALSE(forms.GetString("read_only").empty());
    EXPECT_EQ(forms.GetString("share_id"), AsList(listedA).GetDict(0)->GetString("share_id"));

    // B joins with it; A's new file reaches B.
    const BencEntity joined = ApiB("add_folder", {{"dir", dirB}, {"secret", forms.GetString("read_write")}});
    ASSERT_EQ(AsDict(joined).GetInt64("error", -1), 0);
    // B numbers its folders itself, so its id for the shared folder is kept apart from A's and
    // used in calls to B alone.
    const std::string idB = std::to_string(AsDict(joined).GetInt64("id", 0));
    ASSERT_TRUE(e2e::PutFile(dirA + "/hello.txt", "hello from A"));
    // The listing and the disk are polled one after the other: a listed name does not yet prove
    // that the bytes are in place, which the second poll checks by the whole content.
    EXPECT_TRUE(e2e::PollUntil([&] {
        const BencEntity listed = ApiB("get_files", {{"id", idB}});
        const BencodedList& files = AsList(listed);
        for (size_t i = 0; i < files.GetCount(); ++i)
            if (files.GetDict(i)->GetString("name") == "hello.txt") return true;
        return false;
    })) << LogTails();
    EXPECT_TRUE(e2e::PollUntil([&] { return testsupport::ReadFile(dirB + "/hello.txt") == "hello from A"; }))
        << LogTails();

    // A sees B among the folder's peers.
    EXPECT_TRUE(e2e::PollUntil([&] {
        const BencEntity listed = ApiA("get_folder_peers", {{"id", idText}});
        const BencodedList& peers = AsList(listed);
        // Exactly one peer, so A must not list itself. The flag is looked for in the rendered text
        // and has to be a JSON true, with no blank after the colon.
        return peers.GetCount() == 1 && BencToJson(*peers.GetDict(0)).find("\"is_online\":true") != std::string::npos;
    })) << LogTails();

    // Paused by the API, for the reason the API gives.
    const BencEntity paused = ApiA("set_folder_prefs", {{"id", idText}, {"paused", "1"}});
    EXPECT_EQ(AsDict(paused).GetInt64("paused", 0), 1);
    // A second call reads the state back, so a reply that merely echoed the request would not be
    // enough.
    EXPECT_EQ(AsList(ApiA("get_folders", {{"id", idText}})).GetDict(0)->GetInt64("paused", 0), 1);
    EXPECT_TRUE(e2e::PollUntil([&] { return !e2e::LinesWith(a_->LogSinceStart(), "paused: API request").empty(); }))
        << LogTails();

    // Without the token, or with a wrong password: refused, nothing removed.
    const std::string goodCredentials = std::string(kUser) + ":" + kPassword;
    // Each row has one thing wrong and the rest right, so its status belongs to that one fault:
    // 400 for the token, 401 for the account. The wrong token has the right length of 26, so it
    // must be refused for its content.
    const struct {
        const char* what;
        std::string credentials;
        std::string token;
        int status;
    } refused[] = {
        {"no token", goodCredentials, "", 400},
        {"wrong token", goodCredentials, std::string(26, 'A'), 400},
        {"wrong password", std::string(kUser) + ":wrong", Token(*a_), 401},
        {"no password", "", Token(*a_), 401},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        // Uses Call directly, as Api would add the good credentials and expect 200. Both a
        // removing and an adding call are tried, and the checks after the loop look for the traces
        // of either.
        const testsupport::CurlReply reply = Call(apiPortA_, "remove_folder", {{"id", idText}}, r.credentials, r.token);
        EXPECT_EQ(reply.status, r.status) << reply.raw;
        const testsupport::CurlReply other =
            Call(apiPortA_, "add_folder", {{"dir", data_ + "/never"}}, r.credentials, r.token);
        EXPECT_EQ(other.status, r.status) << other.raw;
    }
    // The braces build a list of one element with the value id. Parentheses would ask for id
    // elements.
    EXPECT_EQ(FolderIds(*a_, apiPortA_), std::vector<int64_t>{id});
    EXPECT_FALSE(std::filesystem::exists(data_ + "/never"));

    // Removed: gone from the list, its files still on disk.
    EXPECT_EQ(BencToJson(ApiA("remove_folder", {{"id", idText}})), "{\"error\":0}");
    EXPECT_EQ(FolderIds(*a_, apiPortA_), std::vector<int64_t>{});
    EXPECT_EQ(testsupport::ReadFile(dirA + "/hello.txt"), "hello from A");

    // Outside the root, the storage folder, inside it, or through a link into it.
    const std::string link = data_ + "/to-storage";
    // The link itself lies under the root, so comparing path text would let it through. It has to
    // be followed to see that it leads into the storage folder.
    ASSERT_EQ(::symlink(a_->Storage().c_str(), link.c_str()), 0);
    // "/../elsewhere" starts with the root's text yet lies beside it, and the last entry reaches
    // the storage folder by way of "..". "force" is sent with each one and must not lift the
    // refusal.
    for (const std::string& dir :
         {std::string("/tmp"), root_.path() + "/../elsewhere", a_->Storage(), a_->Storage() + "/inside", link,
          link + "/below", data_ + "/../home-A/storage"}) {
        SCOPED_TRACE(dir);
        const BencEntity reply = ApiA("add_folder", {{"dir", dir}, {"force", "1"}});
        EXPECT_EQ(AsDict(reply).GetInt64("error", 0), kRestrictedArea) << BencToJson(reply);
        EXPECT_FALSE(AsDict(reply).GetString("message").empty());
    }
    EXPECT_EQ(FolderIds(*a_, apiPortA_), std::vector<int64_t>{});
    // The refusal has to come before any directory is made, and here the parent exists, so a
    // folder made too early would be seen.
    EXPECT_FALSE(std::filesystem::exists(a_->Storage() + "/inside"));
    StopBoth(SIGTERM);
}

// What "known_hosts" entries become, the same from the configuration file
// and from set_folder_hosts: an entry is read whole or refused with a line
// that names it as written.
struct KnownHostRow {
    // Pasted unescaped between quotes into the configuration and joined with commas for the API,
    // so an entry must hold no quote, backslash or comma.
    const char* entry;
    // Just one of listed and refusal is set in a row: the log check uses listed without a test for
    // null when refusal is null.
    const char* listed;   // in get_folder_hosts; null when refused
    const char* refusal;  // the log line's reason when refused
};

TEST_F(ApiFoldersTwoAgentsTest, KnownHostsFromTheConfigurationAndTheApiAreReadAlikeAndBadEntriesRefused) {
    // The bad ports are a letter O among the digits, a trailing x, no port at all, and 470300,
    // which is above 65535. A good entry comes last, to show that the refused ones before it do
    // not end the reading.
    const KnownHostRow rows[] = {
        {"[::1]:47030", "[::1]:47030", nullptr},
        {"127.0.0.1:47O30", nullptr, "not host:port"},
        {"127.0.0.1:47030x", nullptr, "not host:port"},
        {"127.0.0.1", nullptr, "not host:port"},
        {"127.0.0.1:470300", nullptr, "port out of range"},
        {"localhost:47031", "localhost:47031", nullptr},
    };
    std::string entries;
    std::vector<std::string> listed;
    for (const KnownHostRow& row : rows) {
        entries += std::string(entries.empty() ? "" : ", ") + "\"" + row.entry + "\"";
        // Keeps the order of the rows. The comparisons below are of whole vectors, so the agent
        // must list "[::1]:47030" before "localhost:47031".
        if (row.listed != nullptr) listed.emplace_back(row.listed);
    }
    std::mt19937 random(std::random_device{}());
    const std::string dir = data_ + "/hosts";
    // Added to the members already there, hence the leading comma. Prepare gets 0 as the other
    // port below, so it puts no default known host beside these entries.
    a_->folderMembers += ", \"known_hosts\": [" + entries + "]";
    ASSERT_NO_FATAL_FAILURE(Prepare(*a_, portA_, 0, apiPortA_, {{dir, e2e::RandomSecret(random)}}));
    ASSERT_NO_FATAL_FAILURE(StartApiA());
    std::vector<int64_t> ids;
    // A token on disk does not mean that the configured folder is listed yet. The last poll leaves
    // its result in ids, and the ASSERT guards ids[0].
    ASSERT_TRUE(e2e::PollUntil([&] {
        ids = FolderIds(*a_, apiPortA_);
        return ids.size() == 1;
    })) << LogTails();
    const std::string id = std::to_string(ids[0]);
    // A reply without a "hosts" list gives an empty vector, which differs from the two expected
    // hosts, so the poll simply goes on.
    auto hostsOf = [](const BencEntity& reply) {
        std::vector<std::string> hosts;
        const BencEntity* list = AsDict(reply).Get("hosts");
        if (list == nullptr || list->GetType() != BENC_LIST) return hosts;
        const BencodedList& entries = *static_cast<const BencodedList*>(list);
        for (size_t i = 0; i < entries.GetCount(); ++i) hosts.push_back(entries.GetString(i));
        return hosts;
    };

    // The configuration file's road.
    EXPECT_TRUE(e2e::PollUntil([&] { return hostsOf(ApiA("get_folder_hosts", {{"id", id}})) == listed; }))
        << BencToJson(ApiA("get_folder_hosts", {{"id", id}})) << LogTails();
    const std::string configLog = a_->LogSinceStart();
    for (const KnownHostRow& row : rows) {
        SCOPED_TRACE(row.entry);
        const std::string refused = std::string("Refused known host: ") + row.entry + " (";
        if (row.refusal == nullptr) {
            EXPECT_FALSE(e2e::LinesWith(configLog, std::string("Added known host: ") + row.listed).empty()) << configLog;
            EXPECT_TRUE(e2e::LinesWith(configLog, refused).empty()) << configLog;
        } else {
            EXPECT_FALSE(e2e::LinesWith(configLog, refused + row.refusal + ")").empty()) << configLog;
        }
    }

    // The API's road, with a list first so that a change is seen.
    ASSERT_EQ(hostsOf(ApiA("set_folder_hosts", {{"id", id}, {"hosts", "127.0.0.9:1"}})),
              std::vector<std::string>{"127.0.0.9:1"});
    std::string text;
    for (const KnownHostRow& row : rows) text += std::string(text.empty() ? "" : ",") + row.entry;
    // The host set before is not among the expected ones, so this also shows that a new list
    // replaces the old one and is not added to it.
    EXPECT_EQ(hostsOf(ApiA("set_folder_hosts", {{"id", id}, {"hosts", text}})), listed);
    EXPECT_EQ(hostsOf(ApiA("get_folder_hosts", {{"id", id}})), listed);
    ASSERT_TRUE(a_->Stop(SIGTERM));
}

// A relative "dir" would be taken from the agent's working directory, a
// place the caller does not see: refused, naming the path, and nothing made.
TEST_F(ApiFoldersTwoAgentsTest, AddFolderRefusesARelativeDirNamingIt) {
    ASSERT_NO_FATAL_FAILURE(Prepare(*a_, portA_, 0, apiPortA_));
    ASSERT_NO_FATAL_FAILURE(StartApiA());
    // The elements are C strings; the loop variable's type turns them into std::string, which the
    // joining with + below needs.
    for (const std::string dir : {"relative-folder", "./relative-folder", "../home-A/relative-folder"}) {
        SCOPED_TRACE(dir);
        const BencEntity reply = ApiA("add_folder", {{"dir", dir}});
        // The code differs from that of a path outside the root, also for the entry that begins
        // with "..".
        EXPECT_EQ(AsDict(reply).GetInt64("error", 0), kInvalidPath) << BencToJson(reply);
        EXPECT_NE(AsDict(reply).GetString("message").find("\"" + dir + "\" is relative"), std::string::npos)
            << BencToJson(reply);
    }
    EXPECT_EQ(FolderIds(*a_, apiPortA_), std::vector<int64_t>{});
    EXPECT_FALSE(std::filesystem::exists(a_->Home() + "/relative-folder"));
    ASSERT_TRUE(a_->Stop(SIGTERM));
}

// A tracker that never answers: after its delay the folder's status shows
// the tracker warning.
TEST_F(ApiFoldersTwoAgentsTest, AFolderWhoseTrackerDoesNotAnswerShowsTheTrackerWarning) {
    // The number outlives the holder, which ends with the inner block, so the tracker's address
    // names a port that the test does not serve.
    uint16_t silent = 0;
    {
        testsupport::HeldLoopbackPort held;
        silent = held.port();
    }
    ASSERT_NE(silent, 0);
    const std::string tracker = "127.0.0.1:" + std::to_string(silent);
    // Being non-empty also makes Prepare write "folder_defaults.use_tracker" as true.
    trackers_ = "\"folder_config\": {\"trackers\": [{\"addr\": \"" + tracker + "\"}]},\n  ";
    const std::string dir = data_ + "/tracked";
    // Assigned, not appended, so these members take the place of the agent's own defaults.
    a_->folderMembers = "\"use_relay_server\": false, \"use_tracker\": true, \"search_lan\": false";
    ASSERT_NO_FATAL_FAILURE(Prepare(*a_, portA_, 0, apiPortA_, {{dir, "ATRACKERWARNINGTESTSECRET234567AB"}}));
    ASSERT_NO_FATAL_FAILURE(StartApiA());
    // Shown once its thirty seconds have passed.
    std::string listed;
    // The limit of 90 seconds leaves a minute beyond the delay. The last reply is kept outside the
    // lambda for the failure text.
    EXPECT_TRUE(e2e::PollUntil(
        [&] {
            const BencEntity folders = ApiA("get_folders");
            listed = BencToJson(folders);
            const BencodedList& list = AsList(folders);
            const BencodedDict* folder = list.GetCount() == 1 ? list.GetDict(0) : nullptr;
            const BencEntity* warnings = folder != nullptr ? folder->Get("warnings") : nullptr;
            if (warnings == nullptr || warnings->GetType() != BENC_LIST) return false;
            const BencodedList& each = static_cast<const BencodedList&>(*warnings);
            // The warning is known by its type number, 8; others in the list are passed over.
            for (size_t i = 0; i < each.GetCount(); ++i)
                if (each.GetDict(i) != nullptr && each.GetDict(i)->GetInt64("warning_type", 0) == 8) return true;
            return false;
        },
        std::chrono::seconds(90)))
        << listed << "\n" << LogTails();
    ASSERT_TRUE(a_->Stop(SIGTERM));
}

// A read-only agent's own edits and new files stay, are not sent, and its
// folder says so; overwrite_changes puts the folder's version back.
TEST_F(ApiFoldersTwoAgentsTest, AReadOnlyFolderWithLocalChangesSaysSoAndOverwriteChangesUndoesTheEdit) {
    ASSERT_NO_FATAL_FAILURE(StartApis());
    const std::string dirA = data_ + "/rw";
    const std::string dirB = data_ + "/ro";
    const BencEntity added = ApiA("add_folder", {{"dir", dirA}});
    ASSERT_EQ(AsDict(added).GetInt64("error", -1), 0) << BencToJson(added);
    const std::string idA = std::to_string(AsDict(added).GetInt64("id", 0));
    const std::string secretA = AsList(ApiA("get_folders", {{"id", idA}})).GetDict(0)->GetString("secret");
    const std::string readOnly = AsDict(ApiA("get_secrets", {{"id", idA}, {"secret", secretA}})).GetString("read_only");
    ASSERT_FALSE(readOnly.empty());
    ASSERT_TRUE(e2e::PutFile(dirA + "/kept.txt", "the folder's version"));

    const BencEntity joined = ApiB("add_folder", {{"dir", dirB}, {"secret", readOnly}});
    ASSERT_EQ(AsDict(joined).GetInt64("error", -1), 0) << BencToJson(joined);
    const std::string idB = std::to_string(AsDict(joined).GetInt64("id", 0));
    // B must hold A's version before the edit below, so that the edit is a change to a received
    // file and not a file B already had.
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ReadFile(dirB + "/kept.txt") == "the folder's version"; }))
        << LogTails();
    const auto folderB = [&] {
        const BencEntity listed = ApiB("get_folders", {{"id", idB}});
        const BencodedList& list = AsList(listed);
        // Returns a copy, because the reply it is taken from ends with the lambda.
        return list.GetCount() == 1 ? BencodedDict(*list.GetDict(0)) : BencodedDict();
    };
    // With no local changes the member is absent, not 0; the poll at the end of the test relies on
    // the same.
    EXPECT_EQ(folderB().Get("local_changes"), nullptr);

    // An edit and a new file on B.
    ASSERT_TRUE(e2e::PutFile(dirB + "/kept.txt", "edited on the read-only agent"));
    ASSERT_TRUE(e2e::PutFile(dirB + "/only-here.txt", "new on the read-only agent"));
    std::string status;
    EXPECT_TRUE(e2e::PollUntil([&] {
        const BencodedDict folder = folderB();
        status = BencToJson(folder);
        // Two are the edited kept.txt and the new only-here.txt.
        return folder.GetInt64("local_changes", 0) == 2;
    })) << status << "\n" << LogTails();
    const BencodedDict changed = folderB();
    const std::string text = changed.GetStringCopy("local_changes_text");
    EXPECT_NE(text.find("won't be synced"), std::string::npos) << text;
    EXPECT_NE(text.find("overwrite_changes"), std::string::npos) << text;
    // The warning lists both files.
    const std::string warnings = BencToJson(*changed.Get("warnings"));
    EXPECT_NE(warnings.find("\"warning_type\":9"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("kept.txt"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("only-here.txt"), std::string::npos) << warnings;
    // One line in B's log.
    const std::vector<std::string> said = e2e::LinesWith(b_->LogSinceStart(), "has local changes that are not sent");
    // Two changed files but one line: it is said for the folder, not for each file.
    EXPECT_EQ(said.size(), 1u) << LogTails();
    // Nothing reached A.
    EXPECT_EQ(testsupport::ReadFile(dirA + "/kept.txt"), "the folder's version");
    // Looked at after B has counted both changes, so B had noticed them by then and still did not
    // send them.
    EXPECT_FALSE(std::filesystem::exists(dirA + "/only-here.txt"));

    // overwrite_changes brings the folder's version back; the new file stays listed.
    const BencEntity set = ApiB("set_folder_prefs", {{"id", idB}, {"overwrite_changes", "1"}});
    EXPECT_EQ(AsDict(set).GetInt64("error", 0), 0) << BencToJson(set);
    EXPECT_TRUE(e2e::PollUntil([&] { return testsupport::ReadFile(dirB + "/kept.txt") == "the folder's version"; }))
        << LogTails();
    EXPECT_TRUE(e2e::PollUntil([&] {
        const BencodedDict folder = folderB();
        status = BencToJson(folder);
        // Down from 2 to 1: the edit is undone, while the new file has no version in the folder
        // that could replace it.
        return folder.GetInt64("local_changes", 0) == 1;
    })) << status << "\n" << LogTails();
    EXPECT_EQ(testsupport::ReadFile(dirB + "/only-here.txt"), "new on the read-only agent");

    // Deleting the new file leaves the folder as its peers have it.
    ASSERT_EQ(::unlink((dirB + "/only-here.txt").c_str()), 0);
    EXPECT_TRUE(e2e::PollUntil([&] {
        const BencodedDict folder = folderB();
        status = BencToJson(folder);
        return folder.Get("local_changes") == nullptr;
    })) << status << "\n" << LogTails();
    ASSERT_TRUE(a_->Stop(SIGTERM));
    ASSERT_TRUE(b_->Stop(SIGTERM));
}

// One folder set up on two agents with different secrets: each agent's
// folder shows the error of the peer that has no folder of its secret.
TEST_F(ApiFoldersTwoAgentsTest, TheSameFolderWithDifferentSecretsShowsAnErrorOnBothAgents) {
    ASSERT_NO_FATAL_FAILURE(StartApis());
    constexpr int64_t kUnknownShare = 1000000036881;
    std::string ids[2];
    e2e::Agent* agents[2] = {a_.get(), b_.get()};
    const uint16_t apis[2] = {apiPortA_, apiPortB_};
    for (int i = 0; i < 2; ++i) {
        // No secret is given, so each agent's folder gets one of its own, while the agents still
        // know each other as hosts.
        const BencEntity added = Api(*agents[i], apis[i], "add_folder", {{"dir", data_ + "/own" + std::to_string(i)}});
        ASSERT_EQ(AsDict(added).GetInt64("error", -1), 0) << BencToJson(added);
        ids[i] = std::to_string(AsDict(added).GetInt64("id", 0));
    }
    for (int i = 0; i < 2; ++i) {
        std::string status;
        EXPECT_TRUE(e2e::PollUntil([&] {
            const BencEntity listed = Api(*agents[i], apis[i], "get_folders", {{"id", ids[i]}});
            const BencodedList& list = AsList(listed);
            status = BencToJson(listed);
            if (list.GetCount() != 1) return false;
            const BencEntity* errors = list.GetDict(0)->Get("errors");
            if (errors == nullptr || errors->GetType() != BENC_LIST) return false;
            const BencodedList& each = static_cast<const BencodedList&>(*errors);
            for (size_t k = 0; k < each.GetCount(); ++k) {
                const BencodedDict* error = each.GetDict(k);
                const BencEntity* found = error != nullptr ? error->Get("data") : nullptr;
                // The code and text sit in a dictionary inside the error entry, so its type is
                // checked before the cast.
                const BencodedDict* data = found != nullptr && found->GetType() == BENC_DICT
                                               ? static_cast<const BencodedDict*>(found)
                                               : nullptr;
                // Both the code and the hint about the same secret must be in one entry; a match
                // spread over two errors does not count.
                if (data != nullptr && data->GetInt64("error", 0) == kUnknownShare &&
                    data->GetStringCopy("description").find("same secret") != std::string::npos)
                    return true;
            }
            return false;
        })) << agents[i]->Name() << ": " << status << "\n" << LogTails();
    }
    ASSERT_TRUE(a_->Stop(SIGTERM));
    ASSERT_TRUE(b_->Stop(SIGTERM));
}

}  // namespace api_folders_e2e
