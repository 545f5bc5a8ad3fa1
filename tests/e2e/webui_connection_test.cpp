// The agent as a process with its web UI on a free loopback port, a web UI
// account and two folders, its pages from a --uipath folder, driven by curl:
// redirects, logins, the page token and its session cookie, actions with
// and without the token, files that stay inside the UI folder, folder
// listings, the address list, and the local API's use of a page token. One
// pair of tests runs the agent in a network namespace of its own whose
// loopback device also holds an address outside 127/8, to be a caller from
// another address, over plain HTTP and over TLS.

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace webui_connection_test {

constexpr const char* kUiCurl = "/usr/bin/curl";
constexpr const char* kUiUser = "admin";
constexpr const char* kUiPassword = "ui-pw";
constexpr const char* kUiIndex = "<html><body>agent page</body></html>";
constexpr const char* kUiUnshare = "/usr/bin/unshare";
constexpr const char* kUiNsenter = "/usr/bin/nsenter";
// Not a loopback address, held by the namespace's own loopback device.
constexpr const char* kUiOtherHost = "10.200.0.1";

using testsupport::CurlReply;

class WebUiConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        testsupport::HeldLoopbackPort peer;
        testsupport::HeldLoopbackPort web;
        peerPort_ = peer.port();
        webPort_ = web.port();
        listenPort_ = webPort_;
        ASSERT_NE(peerPort_, 0);
        ASSERT_NE(webPort_, 0);
        uiDir_ = root_ / "ui";
        ::mkdir(uiDir_.c_str(), 0755);
        ASSERT_TRUE(testsupport::WriteFile(uiDir_ + "/index.html", kUiIndex));
        ASSERT_TRUE(testsupport::WriteFile(root_ / "secret.txt", "outside the UI folder"));
        agent_ = std::make_unique<e2e::Agent>("webui-agent", root_ / "home");
    }
    void TearDown() override {
        if (process_) testsupport::StopAgent(*process_, SIGKILL, std::chrono::seconds(30));
    }

    // Starts the agent with two folders; settings "name=value" go to the
    // stopped agent's settings first; without password no account is set.
    void StartAgent(const std::vector<std::string>& settings, bool withPassword = true,
                    const std::string& extra = "", const std::string& webuiExtra = "") {
        ::mkdir((root_ / "home").c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        // The web UI serves configured folders only with this feature bit;
        // the page bridge's lines show when a long poll listens.
        ASSERT_TRUE(testsupport::WriteFile(agent_->Storage() + "/debug.txt",
                                           "{\"features_mask\": \"80\", \"log_mask\": \"80000400\"}"));
        if (withPassword || !settings.empty()) {
            std::vector<std::string> args{agent_->Storage(), kUiUser, withPassword ? kUiPassword : ""};
            args.insert(args.end(), settings.begin(), settings.end());
            const testsupport::ToolRun writer = testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), args);
            ASSERT_EQ(writer.exit, 0) << writer.output;
        }
        agent_->Configure(peerPort_, peerPort_ + 1,
                          {{root_ / "A", "A" + std::string(32, 'B')}, {root_ / "B", "A" + std::string(32, 'C')}},
                          extra + "\"webui\": {\"listen\": \"" + host_ + ":" + std::to_string(listenPort_) + "\"" +
                              webuiExtra + "},\n  ");
        const std::vector<std::string> agentArgs{"--config", agent_->ConfigPath(), "--uipath", uiDir_};
        if (!ownNetwork_) {
            process_ = std::make_unique<testsupport::AgentProcess>(QUORBEL_AGENT_BINARY, agent_->Home(), agentArgs);
        } else {
            // unshare runs the shell, and the shell the agent, in one process:
            // the namespace goes with it.
            std::vector<std::string> args{"-rn", "/bin/sh", "-c",
                                          std::string("ip link set lo up && ip addr add ") + kUiOtherHost +
                                              "/8 dev lo && exec \"$0\" \"$@\"",
                                          QUORBEL_AGENT_BINARY};
            args.insert(args.end(), agentArgs.begin(), agentArgs.end());
            process_ = std::make_unique<testsupport::AgentProcess>(kUiUnshare, agent_->Home(), args);
        }
        ASSERT_TRUE(testsupport::WaitAgentStarted(*process_, agent_->Storage(), e2e::kStepDeadline))
            << process_->Output() << agent_->Log();
        if (ownNetwork_) {
            ASSERT_TRUE(e2e::PollUntil([&] { return Curl("/gui/").status != 0; })) << agent_->Log();
        } else {
            ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(webPort_); })) << agent_->Log();
        }
    }

    std::string Url(const std::string& target) const {
        return scheme_ + "://" + host_ + ":" + std::to_string(webPort_) + target;
    }
    // curl -i with the cookie jar of the test and the arguments before the URL.
    CurlReply Curl(const std::string& target, std::vector<std::string> args = {}) {
        const std::string jar = root_ / "cookies";
        std::vector<std::string> all{"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar};
        // The certificate is the one the agent made for itself.
        if (scheme_ == "https") all.push_back("-k");
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(Url(target));
        if (!ownNetwork_) return testsupport::ParseCurlReply(testsupport::RunTool(kUiCurl, root_.path(), all).output);
        // curl joins the agent's namespaces.
        std::vector<std::string> entered{"-t", std::to_string(process_->pid()), "-U", "-n", "--preserve-credentials",
                                         kUiCurl};
        entered.insert(entered.end(), all.begin(), all.end());
        return testsupport::ParseCurlReply(testsupport::RunTool(kUiNsenter, root_.path(), entered).output);
    }
    CurlReply CurlAuth(const std::string& target, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"-u", std::string(kUiUser) + ":" + kUiPassword});
        return Curl(target, std::move(args));
    }
    // The token of the page, read from token.html like the page does.
    std::string Token() {
        const CurlReply reply = CurlAuth("/gui/token.html");
        const std::string token = testsupport::WebUiTokenOf(reply);
        if (token.empty()) ADD_FAILURE() << "no token: " << reply.raw;
        return token;
    }
    CurlReply Action(const std::string& query, const std::string& token) {
        return CurlAuth("/gui/?" + query + (token.empty() ? "" : "&token=" + token));
    }
    // The token with one character of its MAC changed.
    static std::string Tampered(std::string token) {
        token[4] = token[4] == 'A' ? 'B' : 'A';
        return token;
    }
    bool AgentRuns() { return process_ && process_->Running(); }

    testsupport::TempDir root_{"webui-conn-"};
    // Where the web UI listens and curl asks.
    std::string host_ = "127.0.0.1";
    std::string scheme_ = "http";
    // The agent and curl run in a network namespace of their own.
    bool ownNetwork_ = false;
    uint16_t peerPort_ = 0;
    // Where curl asks, and the configuration's web UI address (the local
    // API's port takes both when the API is on).
    uint16_t webPort_ = 0;
    uint16_t listenPort_ = 0;
    std::string uiDir_;
    std::unique_ptr<e2e::Agent> agent_;
    std::unique_ptr<testsupport::AgentProcess> process_;
};

TEST_F(WebUiConnectionTest, PagesRedirectsAndLogins) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}));

    for (const char* path : {"/gui", "/"}) {
        SCOPED_TRACE(path);
        const CurlReply reply = Curl(path);
        EXPECT_EQ(reply.status, 301);
        EXPECT_EQ(reply.Header("location"), "/gui/");
    }
    const CurlReply index = CurlAuth("/gui/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, kUiIndex);
    EXPECT_EQ(index.Header("content-type"), "text/html");
    EXPECT_EQ(CurlAuth("/gui/index.html").body, kUiIndex);
    // The folder of --uipath answers a missing file as a failed read.
    const CurlReply missing = CurlAuth("/gui/missing.js");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.raw.rfind("HTTP/1.1 500 Internal error", 0), 0u) << missing.raw;

    const struct {
        std::vector<std::string> login;
    } refused[] = {{{"-u", "admin:wrong"}}, {{"-u", std::string("root:") + kUiPassword}}, {{}}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.login.empty() ? "none" : r.login[1]);
        for (const char* path : {"/gui/", "/gui/token.html", "/gui/?action=version"}) {
            const CurlReply reply = Curl(path, r.login);
            EXPECT_EQ(reply.status, 401) << path;
            EXPECT_EQ(reply.body.find("token"), std::string::npos) << path;
        }
    }

    // Names that climb out of the UI folder, plain and percent-encoded.
    for (const char* path : {"/gui/../secret.txt", "/gui/%2e%2e/secret.txt", "/gui/..%2fsecret.txt",
                             "/gui/../../../../etc/passwd", "/gui/%2E%2E/%2E%2E/%2E%2E/%2E%2E/etc/passwd"}) {
        SCOPED_TRACE(path);
        const CurlReply reply = CurlAuth(path, {"--path-as-is"});
        EXPECT_NE(reply.status, 200);
        EXPECT_EQ(reply.body.find("outside the UI folder"), std::string::npos);
        EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    }
}

TEST_F(WebUiConnectionTest, ActionsNeedTheTokenOfTheirSession) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}));

    // A first request makes the session and names it in a cookie.
    const CurlReply first = CurlAuth("/gui/token.html");
    EXPECT_NE(first.Header("set-cookie").find("GUID="), std::string::npos) << first.raw;
    const std::string token = Token();
    ASSERT_FALSE(token.empty());

    const CurlReply version = Action("action=version", token);
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, R"j({"status":200,"value":"4.1.1 (2449)"})j");

    EXPECT_EQ(Action("action=setlocalstorage&value=kept", token).status, 200);
    // Without the token, with another, or with the token of another session:
    // refused before anything runs.
    const std::string otherSession = [&] {
        const std::string jar = root_ / "other-cookies";
        const std::string body = testsupport::RunTool(kUiCurl, root_.path(),
                                                      {"-s", "-c", jar, "-b", jar, "-u",
                                                       std::string(kUiUser) + ":" + kUiPassword,
                                                       Url("/gui/token.html")})
                                     .output;
        const size_t start = body.find("'display:none;'>");
        const size_t end = body.find("</div>");
        return start == std::string::npos || end == std::string::npos ? std::string()
                                                                      : body.substr(start + 16, end - start - 16);
    }();
    ASSERT_FALSE(otherSession.empty());
    ASSERT_NE(otherSession, token);
    for (const std::string& bad : {std::string(), std::string("AAAA"), Tampered(token),
                                   otherSession}) {
        SCOPED_TRACE(bad);
        const CurlReply reply = Action("action=setlocalstorage&value=changed", bad);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.raw.rfind("HTTP/1.1 400 Invalid request", 0), 0u) << reply.raw;
    }
    EXPECT_EQ(Action("action=localstorage", token).body, R"({"status":200,"value":"kept"})");

    // The frame's answers as the page sees them.
    const struct {
        const char* query;
        int status;
        const char* body;
    } cases[] = {
        {"action=nosuchcommand", 400, R"({"error":"Unknown action"})"},
        {"action=ostype", 200, R"({"status":200,"value":"linux"})"},
        {"action=sleep&time=10", 500, nullptr},
        {"action=sleep", 500, R"({"error":"'time' parameter is required","status":500})"},
        {"action=history&start=abc", 500, R"({"error":"'start' value is invalid","status":500})"},
        {"action=setlocalstorage&value=", 500, R"({"error":"'value' parameter is required","status":500})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const CurlReply reply = Action(c.query, token);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
    // A query without "action" goes to the core thread and comes back refused.
    EXPECT_EQ(Action("x=1", token).status, 400);
    EXPECT_TRUE(AgentRuns());

    // The configuration's addresses as the settings page sees them.
    const CurlReply settings = Action("action=settings", token);
    for (const std::string& part : {std::string(R"("listeningport_config":true)"), std::string(R"("webui_config":true)"),
                                    std::string(R"("webui_localhost":true)"),
                                    "\"webui_port\":" + std::to_string(listenPort_) + "}"}) {
        EXPECT_NE(settings.body.find(part), std::string::npos) << part << " in " << settings.body;
    }
    const CurlReply folders = Action("action=getsyncfolders", token);
    EXPECT_EQ(folders.status, 200);
    EXPECT_NE(folders.body.find("\"path\":\"" + (root_ / "A") + "\""), std::string::npos) << folders.body;
    EXPECT_NE(folders.body.find("\"path\":\"" + (root_ / "B") + "\""), std::string::npos) << folders.body;
    // Logged in from this machine: the folder secrets come along.
    EXPECT_NE(folders.body.find("\"secret\":\"A" + std::string(32, 'B') + "\""), std::string::npos) << folders.body;
}

TEST_F(WebUiConnectionTest, FolderListingSortsWithoutCase) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}));
    const std::string list = root_ / "list";
    ::mkdir(list.c_str(), 0755);
    for (const char* name : {"b", "A", "c"}) ::mkdir((list + "/" + name).c_str(), 0755);
    ASSERT_TRUE(testsupport::WriteFile(list + "/file.txt", "x"));
    const std::string token = Token();
    ASSERT_FALSE(token.empty());

    const CurlReply dirs = Action("action=getdir&dir=" + list, token);
    EXPECT_EQ(dirs.status, 200);
    EXPECT_EQ(dirs.body, "{\"folders\":[\"" + list + "/A\",\"" + list + "/b\",\"" + list + "/c\"]}");
    const struct {
        std::string path;
        const char* expected;
    } attrs[] = {
        {list + "/A", R"("dir":true,"exec":true,"read":true,"write":true})"},
        {list + "/file.txt", R"("dir":false,"exec":false,"read":true,"write":true})"},
        {list + "/missing", R"({"error":1000000000101,"message":")"},
    };
    for (const auto& a : attrs) {
        SCOPED_TRACE(a.path);
        const CurlReply reply = Action("action=getattr&path=" + a.path, token);
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find(a.expected), std::string::npos) << reply.body;
    }
    // The log: recent lines, and the download as an attachment.
    const CurlReply lines = Action("action=getlog", token);
    EXPECT_EQ(lines.body.rfind("{\"lines\":[\"", 0), 0u) << lines.raw.substr(0, 300);
    const CurlReply download = Action("action=downloadlog", token);
    EXPECT_EQ(download.status, 200);
    EXPECT_NE(download.Header("content-disposition").find("attachment"), std::string::npos) << download.raw.substr(0, 400);
    EXPECT_FALSE(download.body.empty());
    const CurlReply withFiles = Action("action=getdir&files=1&dir=" + list, token);
    EXPECT_NE(withFiles.body.find("\"files\":[\"" + list + "/file.txt\"]"), std::string::npos) << withFiles.body;
}

TEST_F(WebUiConnectionTest, AddressOutsideTheListGets403AndTheConnectionCloses) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"webui.restrict=10.11.12.13"}));
    const CurlReply reply = CurlAuth("/gui/token.html");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.Header("connection"), "close");
    EXPECT_EQ(reply.body.find("token"), std::string::npos);
}

TEST_F(WebUiConnectionTest, WithoutAPasswordNothingIsServed) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}, false));
    for (const char* path : {"/gui/", "/gui/token.html", "/gui/?action=version"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Curl(path).status, 401);
        EXPECT_EQ(Curl(path, {"-u", "admin:"}).status, 401);
    }
}

// An empty password allowed by the configuration lets in only requests
// that name this server: a foreign name pointed here is a page of another
// site.
TEST_F(WebUiConnectionTest, EmptyPasswordAllowedOnlyForThisServersNames) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}, false, "", ", \"allow_empty_password\": true"));
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 200},
        {{"-H", "Host: localhost:" + std::to_string(webPort_)}, 200},
        {{"-H", "Host: attacker.example"}, 401},
        {{"-H", "Host: attacker.example:" + std::to_string(webPort_)}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "own address" : c.args[1]);
        const CurlReply reply = Curl("/gui/token.html", c.args);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body.find("id='token'") != std::string::npos, c.status == 200) << reply.body;
    }
}

TEST_F(WebUiConnectionTest, TokenAuthOffStillNeedsTheToken) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1", "webui.token_auth=false"}));
    EXPECT_EQ(Action("action=setlocalstorage&value=changed", "").status, 400);
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Action("action=localstorage", token).body, R"({"status":200,"value":""})");
    // The agent's log writer runs behind its reply.
    const auto lines = [&] { return e2e::LinesWith(agent_->Log(), "webui.token_auth is off; ignored").size(); };
    EXPECT_TRUE(e2e::PollUntil([&] { return lines() != 0; })) << agent_->Log();
    EXPECT_EQ(lines(), 1u) << agent_->Log();
}

TEST_F(WebUiConnectionTest, PauseFromThePageReachesItsLongPoll) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}, true, "\"allow_pause_from_ui\": true,\n  "));
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    const std::string jar = root_ / "cookies";
    const std::vector<std::string> pollArgs = {"-s", "--max-time", "60", "-b", jar, "-u",
                                               std::string(kUiUser) + ":" + kUiPassword,
                                               Url("/gui/?action=events&token=" + token)};
    auto poll = std::make_unique<testsupport::AgentProcess>(kUiCurl, root_.path(), pollArgs);
    ASSERT_TRUE(e2e::PollUntil([&] { return agent_->Log().find("WebUI Added as listener") != std::string::npos; }))
        << agent_->Log();
    EXPECT_EQ(Action("action=setpause&value=true", token).body, R"({"status":200})");
    // The poll answers with whatever the agent reported first (a failed
    // connection to a peer, say); the page polls again, and so does this.
    std::string events;
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(poll->WaitExit(e2e::kStepDeadline), 0);
        events += poll->Output();
        if (events.find(R"("id":3,)") != std::string::npos) break;
        poll = std::make_unique<testsupport::AgentProcess>(kUiCurl, root_.path(), pollArgs);
    }
    EXPECT_NE(events.find(R"("id":3,)"), std::string::npos) << events;
    EXPECT_NE(events.find(R"("value":"{ \"value\": true}")"), std::string::npos) << events;
    EXPECT_EQ(Action("action=pause", token).body, R"({"status":200,"value":{"allowed":true,"sources":[1]}})");
}

// The local API takes a page token of the web UI in "token" for a call that
// changes the agent's state.
TEST_F(WebUiConnectionTest, LocalApiTakesAPageTokenForStateChanges) {
    // With the local API on, both answer on the API's port.
    testsupport::HeldLoopbackPort api;
    const uint16_t apiPort = api.port();
    ASSERT_NE(apiPort, 0);
    api.Release();
    webPort_ = apiPort;
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}, true,
                                       "\"client_api_enabled\": true,\n  \"client_api_port\": " +
                                           std::to_string(apiPort) + ",\n  "));
    const std::string token = Token();
    ASSERT_FALSE(token.empty());

    for (const std::string& bad : {std::string("AAAA"), Tampered(token)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CurlAuth("/api?method=shutdown&token=" + bad).status, 400);
    }
    EXPECT_TRUE(AgentRuns());
    const CurlReply done = CurlAuth("/api?method=shutdown&token=" + token);
    EXPECT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(process_->WaitExit(e2e::kStepDeadline), 0) << agent_->Log();
}

TEST_F(WebUiConnectionTest, SecretsStayOutOfPlainHttpRepliesToAnotherAddress) {
    host_ = kUiOtherHost;
    ownNetwork_ = true;
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}));
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    const CurlReply folders = Action("action=getsyncfolders", token);
    EXPECT_EQ(folders.status, 200);
    // Logged in, but the request came from 10.200.0.1 over plain HTTP.
    EXPECT_NE(folders.body.find("\"path\":\"" + (root_ / "A") + "\""), std::string::npos) << folders.body;
    EXPECT_EQ(folders.body.find("\"secret\""), std::string::npos) << folders.body;
    EXPECT_EQ(folders.body.find("\"readonlysecret\""), std::string::npos) << folders.body;
    EXPECT_EQ(folders.body.find(std::string(32, 'B')), std::string::npos) << folders.body;
    EXPECT_NE(folders.body.find("\"secrettype\":1"), std::string::npos) << folders.body;
}

TEST_F(WebUiConnectionTest, SecretsGoOverTlsToAnotherAddress) {
    host_ = kUiOtherHost;
    ownNetwork_ = true;
    scheme_ = "https";
    ASSERT_NO_FATAL_FAILURE(StartAgent({"is_firstrun_window_shown=1"}, true, "", ", \"force_https\": true"));
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    const CurlReply folders = Action("action=getsyncfolders", token);
    EXPECT_EQ(folders.status, 200);
    EXPECT_NE(folders.body.find("\"secret\":\"A" + std::string(32, 'B') + "\""), std::string::npos) << folders.body;
}

}  // namespace webui_connection_test
