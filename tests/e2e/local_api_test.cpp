// The agent as a process with its local API on a free loopback port, a web UI
// account and one folder, asked over loopback with curl and with the
// project's own HTTP client: APIv1 behind the web UI's credentials and
// tokens, the REST token's file, and the refusals that keep other hosts'
// pages and other users out.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "e2e/TwoAgents.h"
#include "net/Network.h"
#include "net/QuietCoreLink.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "net/util/InterfaceBindings.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/codec/Base64.h"

namespace local_api_test {

// Starts a real agent with a configuration written for the test, waits until its API port accepts
// connections, then compares the replies to requests with exact statuses, headers and bodies.
// Requests go out through curl, as raw bytes on one connection, or through the project's own
// client running inside the test process, which a second fixture sets up on top of the first. The
// token is read from the agent's storage folder, so a test has to start the agent before it asks
// for one. A call that shuts the agent down comes last in its test, because nothing answers after
// it.
constexpr const char* kApiCurl = "/usr/bin/curl";
constexpr const char* kApiUser = "admin";
constexpr const char* kApiPassword = "api-pw";
// The bound for waiting on the agent: its port, its state file and, in the test that runs its own
// process, its start and its stop. The 30 seconds given to curl are written separately in Curl().
constexpr std::chrono::seconds kApiStep{30};

using ApiReply = testsupport::CurlReply;

class LocalApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home, the folder and curl's working directory all lie below this path, so nothing
        // after this line makes sense without it.
        ASSERT_FALSE(root_.path().empty());
        // Both holders live at the same time, so the second cannot be handed the port of the
        // first. They end with SetUp, before StartAgent makes the agent bind the two numbers.
        testsupport::HeldLoopbackPort peer;
        testsupport::HeldLoopbackPort api;
        peerPort_ = peer.port();
        apiPort_ = api.port();
        ASSERT_NE(peerPort_, 0);
        ASSERT_NE(apiPort_, 0);
        folder_ = root_ / "folder";
        // Made but not started: the tests differ in account and configuration, so each one starts
        // the agent itself.
        agent_ = std::make_unique<e2e::Agent>("api-agent", root_ / "home");
    }
    void TearDown() override {
        // Runs after a failed SetUp as well, when agent_ may still be null. SIGKILL will do, since
        // nothing looks at the agent's saved state after this point.
        if (agent_ && agent_->Process() != nullptr) agent_->Stop(SIGKILL);
    }

    // Starts the agent with the API on; extra global members first.
    void StartAgent(bool withPassword, const std::string& extra = "\"client_api_enabled\": true,\n  ") {
        ::mkdir((root_ / "home").c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        // The account goes into the storage folder before the agent starts, which is why the
        // folders are made first. The results of mkdir are not looked at: a test that starts the
        // agent a second time finds both folders already there.
        if (withPassword) {
            const testsupport::ToolRun writer = testsupport::RunTool(
                QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {agent_->Storage(), kApiUser, kApiPassword});
            ASSERT_EQ(writer.exit, 0) << writer.output;
        }
        // The extra text is pasted in front of the port member, so it has to end with a comma. A
        // caller that passes its own text replaces the default and must therefore switch the API
        // on again itself.
        agent_->Configure(peerPort_, peerPort_ + 1, {{folder_, "A" + std::string(32, 'B')}},
                          extra + "\"client_api_port\": " + std::to_string(apiPort_) + ",\n  ");
        ASSERT_TRUE(agent_->Start());
        // A started process may not listen yet; without this wait a test's first curl could meet a
        // closed port.
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(apiPort_); }, kApiStep))
            << agent_->LogSinceStart();
    }

    std::string Url(const std::string& target) const {
        // The numeric address also becomes the Host header that curl sends, so a request is local
        // unless a test overrides that header with -H.
        return "http://127.0.0.1:" + std::to_string(apiPort_) + target;
    }
    // curl -i with the arguments before the URL.
    ApiReply Curl(const std::string& target, std::vector<std::string> args = {}) {
        // -i puts the status line and the headers in front of the body, which ParseCurlReply
        // needs, and -s keeps the progress meter out of the output. curl's exit code is not looked
        // at, so a failed call shows up as a reply that does not match.
        std::vector<std::string> all{"-s", "-i", "--max-time", "30"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(Url(target));
        return testsupport::ParseCurlReply(testsupport::RunTool(kApiCurl, root_.path(), all).output);
    }
    ApiReply CurlAuth(const std::string& target, std::vector<std::string> args = {}) {
        // The right credentials go in front of the caller's arguments. A test that needs wrong
        // ones, or none, calls Curl() directly.
        args.insert(args.begin(), {"-u", std::string(kApiUser) + ":" + kApiPassword});
        return Curl(target, std::move(args));
    }
    // Sends the bytes on one connection and reads until the agent closes it
    // or 30 s pass.
    std::string Exchange(const std::string& bytes) { return testsupport::ExchangeLoopback(apiPort_, bytes); }
    // Read afresh at each call and returned untrimmed, so the checks for 26 characters cover the
    // whole file.
    std::string TokenFile() const { return testsupport::ReadFile(agent_->Storage() + "/client_api.token"); }
    bool AgentRuns() { return agent_->Process() != nullptr && agent_->Process()->Running(); }

    // Declared before agent_, hence destroyed after it: the folder outlives the object that works
    // in it.
    testsupport::TempDir root_{"local-api-"};
    uint16_t peerPort_ = 0;
    uint16_t apiPort_ = 0;
    std::string folder_;
    std::unique_ptr<e2e::Agent> agent_;
};

TEST_F(LocalApiTest, ApiV1AnswersWithTheWebUiCredentialsOnly) {
    // A fatal assertion inside StartAgent returns from StartAgent alone. This wrapper ends the
    // test too, which would otherwise go on against an agent that never came up.
    ASSERT_NO_FATAL_FAILURE(StartAgent(true));

    const ApiReply version = CurlAuth("/api?method=get_version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.Header("content-type"), "application/json");
    // The whole body has to match, so the order of the members and the absence of spaces are part
    // of the check. The version number is spelled out and has to change together with the agent's.
    EXPECT_TRUE(std::regex_match(version.body, std::regex(R"(\{"branding":"[^"]*","commit":"[0-9a-fA-F]{40}",)"
                                                          R"("version":"4\.1\.1\.2449"\})")))
        << version.body;

    const std::string invalidName = R"({"error":1,"message":"Invalid API method name or format."})";
    // API errors travel in the JSON body under HTTP status 200. The names are matched exactly:
    // capitals are not folded, and the space that %20 stands for is not trimmed.
    for (const char* target : {"/api?method=GET_VERSION", "/api?method=get_version%20", "/api?x=1", "/api"}) {
        SCOPED_TRACE(target);
        const ApiReply reply = CurlAuth(target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, invalidName);
    }

    // Wrong credentials: 401 with an empty body, and the call does not run.
    const std::string token = TokenFile();
    // With a complete token in hand, the credentials are the one thing wrong in the calls below,
    // so a 401 can be put down to them.
    ASSERT_EQ(token.size(), 26u);
    const struct {
        const char* user;
        const char* password;
    } wrong[] = {{"admin", "wrong"}, {"other", kApiPassword}, {"admin", ""}};
    // The method is shutdown on purpose: had one of these calls run, the agent would be gone by
    // the checks at the end of the test.
    for (const auto& w : wrong) {
        SCOPED_TRACE(std::string(w.user) + ":" + w.password);
        const ApiReply reply =
            Curl("/api?method=shutdown&token=" + token, {"-u", std::string(w.user) + ":" + w.password});
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, "");
    }
    const ApiReply none = Curl("/api?method=get_version");
    EXPECT_EQ(none.status, 401);

    // A process-id token that does not match stops the call before it runs.
    const ApiReply pid = CurlAuth("/api?method=shutdown&pid_as_token=x&token=" + token);
    // The credentials and the ordinary token are both right here, so the refusal comes from
    // pid_as_token. It is reported as code 6 in the body, unlike a missing token, which gives HTTP
    // status 400.
    EXPECT_EQ(pid.body, R"({"error":6,"message":"Unknown error"})");
    EXPECT_TRUE(AgentRuns());
    // A process can still be running for a moment after it accepted a shutdown. An answer to one
    // more call shows that it is really still serving.
    EXPECT_EQ(CurlAuth("/api?method=get_os").body, R"({"os":"linux"})");
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

TEST_F(LocalApiTest, TwoShutdownCallsAnswerAndTheAgentExitsCleanlyWithItsStateSaved) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(true));
    const std::string token = TokenFile();
    // The state file's time put an hour back: a save at shutdown shows.
    const std::string state = agent_->Storage() + "/sync.dat";
    struct stat before {};
    // The agent listens before its first save of the state file.
    ASSERT_TRUE(e2e::PollUntil([&] { return ::stat(state.c_str(), &before) == 0; }, kApiStep))
        << agent_->LogSinceStart();
    // Without the shift, a save in the same second as the first one would leave the time in
    // seconds unchanged. With a first save at second 10000 the file is set to 6400, and any later
    // save lifts it well above that.
    const timespec hourBack[2] = {{before.st_atim.tv_sec - 3600, 0}, {before.st_mtim.tv_sec - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), hourBack, 0), 0);

    // Both in one write: the second arrives before the core stops, as a
    // client's second click would, and is served too.
    const std::string credentials = std::string(kApiUser) + ":" + kApiPassword;
    // HTTP/1.1 keeps the connection open by default and no header here asks to close it, so the
    // second request can follow on the same connection. Exchange() returns once the agent closes
    // it.
    const std::string request = "GET /api?method=shutdown&token=" + token +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                Base64Encode(credentials.data(), credentials.size()) + "\r\n\r\n";
    const std::string replies = Exchange(request + request);
    // The blank line that ends the headers, followed directly by the body. Searching for both
    // together ties each match to one complete reply.
    const std::string done = "\r\n\r\n{\"error\":0}";
    const size_t first = replies.find(done);
    ASSERT_NE(first, std::string::npos) << replies;
    // The second search starts behind the first match, so one reply cannot be counted twice.
    EXPECT_NE(replies.find(done, first + done.size()), std::string::npos) << replies;
    const std::optional<int> code = agent_->Process()->WaitExit(std::chrono::seconds(10));
    // An empty optional compares unequal to 0 as well, so an agent without an exit code fails here
    // just like one that ended with an error.
    EXPECT_EQ(code, 0) << agent_->Process()->Ending();
    struct stat after {};
    ASSERT_EQ(::stat(state.c_str(), &after), 0);
    // The right side is the time set by hand above: an agent that did not save leaves 6400 against
    // 6400 in the example, which is not greater.
    EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec - 3600);
}

TEST_F(LocalApiTest, RestTokenFileIsOwnerOnlyBase32WrittenWhenTheListenerComesUp) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(true));
    const std::string token = TokenFile();
    // regex_match covers the whole file, so a line break or padding after the 26 characters would
    // fail.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Z2-7]{26}"))) << token;
    struct stat st {};
    ASSERT_EQ(::stat((agent_->Storage() + "/client_api.token").c_str(), &st), 0);
    // The mask leaves the permission bits: reading and writing for the owner, nothing for the
    // group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the token's own file: no temporary name left beside it.
    for (const std::string& name : testsupport::ListDir(agent_->Storage()))
        EXPECT_EQ(name.find("client_api.token."), std::string::npos) << name;
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

// The safety table: each row a request that must be refused, or answered
// without running anything the caller is not allowed to run.
TEST_F(LocalApiTest, RefusalsKeepOtherUsersAndOtherSitesOut) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(true));
    const std::string token = TokenFile();
    const std::string creds = std::string(kApiUser) + ":" + kApiPassword;
    const struct {
        const char* what;
        std::string target;
        std::vector<std::string> args;
        int status;
    } refused[] = {
        {"state-changing GET without a token", "/api?method=shutdown", {"-u", creds}, 400},
        {"state-changing GET with a wrong token", "/api?method=shutdown&token=" + std::string(26, 'A'),
         {"-u", creds}, 400},
        {"state-changing GET with the token one short", "/api?method=shutdown&token=" + token.substr(1),
         {"-u", creds}, 400},
        {"state-changing POST without a token", "/api/?method=shutdown", {"-u", creds, "-X", "POST"}, 400},
        {"foreign Host", "/api?method=get_version", {"-u", creds, "-H", "Host: evil.example"}, 400},
        {"foreign Host on a port", "/api?method=get_version", {"-u", creds, "-H", "Host: evil.example:3840"}, 400},
        {"foreign Origin", "/api?method=get_version", {"-u", creds, "-H", "Origin: http://evil.example"}, 400},
        {"Origin of another local port", "/api?method=get_version",
         {"-u", creds, "-H", "Origin: http://127.0.0.1:1"}, 400},
        {"foreign Host for REST", "/api/v3/token", {"-u", creds, "-H", "Host: evil.example"}, 400},
        // The server itself refuses other methods on "/api" without a slash.
        {"POST to /api with the right token", "/api?method=shutdown&token=" + token, {"-u", creds, "-X", "POST"},
         400},
    };
    // The rows carry their own credentials, so the plain Curl() sends them. Of the wrong tokens
    // one has the full 26 characters and the other is the real one without its first character, so
    // neither the right length nor a matching tail is enough.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const ApiReply reply = Curl(r.target, r.args);
        EXPECT_EQ(reply.status, r.status) << reply.raw;
        EXPECT_TRUE(AgentRuns());
    }

    // The agent's own web UI is a welcome origin.
    const ApiReply own =
        CurlAuth("/api?method=get_os", {"-H", "Origin: http://127.0.0.1:" + std::to_string(apiPort_)});
    // The port is part of an origin: the same address with port 1 was refused in the table above.
    EXPECT_EQ(own.body, R"({"os":"linux"})");

    // JSONP: a plain name wraps the reply as script; anything else is code
    // 3 and never echoed; error replies are never wrapped.
    const ApiReply jsonp = CurlAuth("/api?method=get_os&callback=cb");
    EXPECT_EQ(jsonp.body, R"(cb({"os":"linux"}))");
    EXPECT_EQ(jsonp.Header("content-type"), "application/javascript");
    // The reply is script built around a name from the request, so browsers are told to keep to
    // the declared type and not to guess another.
    EXPECT_EQ(jsonp.Header("x-content-type-options"), "nosniff");
    for (const char* callback : {"%3Cscript%3Ealert(1)%3C/script%3E", "1cb", "", "a%20b", "cb();x"}) {
        SCOPED_TRACE(callback);
        const ApiReply bad = CurlAuth(std::string("/api?method=get_os&callback=") + callback);
        EXPECT_EQ(bad.body, R"({"error":3,"message":"Invalid parameter"})");
        EXPECT_EQ(bad.Header("content-type"), "application/json");
    }
    const ApiReply unwrapped = CurlAuth("/api?method=GET_VERSION&callback=cb");
    EXPECT_EQ(unwrapped.body, R"({"error":1,"message":"Invalid API method name or format."})");
    // A refusal with a callback is no script either.
    const ApiReply refusedScript = Curl("/api?method=shutdown&callback=%3Cscript%3E", {"-u", creds});
    EXPECT_EQ(refusedScript.status, 400);
    // The callback was sent percent-encoded; the search is for its decoded form, which a page
    // echoing the parameter would contain.
    EXPECT_EQ(refusedScript.body.find("<script>"), std::string::npos);

    // The REST token serves for a state-changing call, GET included.
    EXPECT_EQ(CurlAuth("/api?method=shutdown&token=" + token).body, R"({"error":0})");
    // The log is read after this wait, since a running agent could still add lines to it.
    EXPECT_EQ(agent_->Process()->WaitExit(std::chrono::seconds(10)), 0);
    // No line of the whole run (read once the agent has written them all)
    // shows the token.
    const std::string log = agent_->LogSinceStart();
    // Searching for the last 25 characters finds the full token and also the shortened one sent in
    // the table above, so a logged copy of that refused request would be noticed too.
    EXPECT_EQ(log.find(token.substr(1)), std::string::npos) << log;
}

TEST_F(LocalApiTest, WithoutAWebUiPasswordApiV1AnswersOnlyWhenAnEmptyOneIsAllowed) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(false));
    // No account was written for this start, so there is nothing to match: the call is refused
    // without credentials and with a bare user name alike.
    EXPECT_EQ(Curl("/api?method=get_version").status, 401);
    EXPECT_EQ(Curl("/api?method=get_version", {"-u", "admin:"}).status, 401);
    ASSERT_TRUE(agent_->Stop(SIGTERM));

    // The second start uses the same folders and ports, so the first process has to be stopped
    // before it. The extra text repeats client_api_enabled because it takes the place of the
    // default.
    ASSERT_NO_FATAL_FAILURE(StartAgent(
        false, "\"client_api_enabled\": true,\n  \"webui\": {\"allow_empty_password\": true},\n  "));
    const ApiReply allowed = Curl("/api?method=get_os");
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, R"({"os":"linux"})");
    // Still no page of another host.
    EXPECT_EQ(Curl("/api?method=get_os", {"-H", "Host: evil.example"}).status, 400);
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

// REST v3: the token to the web UI's account only, every other resource
// behind it, and the resources' answers through the agent itself.
TEST_F(LocalApiTest, RestTokenIsGivenToTheWebUiAccountOnlyAndGuardsEveryOtherResource) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(true));
    const std::string token = TokenFile();
    // Asked twice to show that handing out the token neither uses it up nor replaces it: both
    // replies equal the file read before.
    for (int call = 0; call < 2; ++call) {
        const ApiReply reply = CurlAuth("/api/v3/token");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.Header("x-xss-protection"), "1; mode=block");
        EXPECT_EQ(reply.Header("x-frame-options"), "sameorigin");
        EXPECT_EQ(reply.body, "{\"token\":\"" + token + "\"}");
    }
    EXPECT_EQ(Curl("/api/v3/token").status, 401);
    EXPECT_EQ(Curl("/api/v3/token", {"-u", "admin:wrong"}).status, 401);
    // With a query the target is no longer exactly the token's: it needs one.
    EXPECT_EQ(CurlAuth("/api/v3/token?x=1").status, 400);

    std::string wrong = token;
    // Changes one character and keeps the length and the alphabet: a token starting with Q now
    // starts with A, one starting with A now starts with B.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    // A body that would visibly change the agent if a refused request ran after all; the state is
    // read once the table is done.
    const std::string pause = R"({"paused": true})";
    const struct {
        const char* what;
        std::string target;
    } refused[] = {
        {"no token", "/api/v3/client"},
        {"empty token", "/api/v3/client?token="},
        {"wrong token", "/api/v3/client?token=" + wrong},
        {"one short", "/api/v3/client?token=" + token.substr(0, 25)},
        {"one too long", "/api/v3/client?token=" + token + "A"},
        {"no resource path", "/api/v3?token=" + token},
        {"no resource path, no token", "/api/v3"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const ApiReply reply =
            Curl(r.target, {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary", pause});
        EXPECT_EQ(reply.status, 400);
        // The 29 characters reach up to and including the carriage return, so the reason phrase
        // has to end exactly there.
        EXPECT_EQ(reply.raw.substr(0, 29), "HTTP/1.1 400 Invalid request\r");
    }
    // Nothing was changed by any of them.
    const ApiReply client = Curl("/api/v3/client?token=" + token);
    EXPECT_EQ(client.status, 200);
    EXPECT_NE(client.body.find("\"paused\":false"), std::string::npos) << client.body;

    const ApiReply missing = Curl("/api/v3/runs/42/x?token=" + token);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not found.");
    EXPECT_EQ(missing.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(missing.Header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(missing.Header("x-frame-options"), "sameorigin");
    // -I sends HEAD. The same target answers GET with 200 a few lines above, so it is the method
    // that is not found.
    EXPECT_EQ(Curl("/api/v3/client?token=" + token, {"-I"}).status, 404);
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

TEST_F(LocalApiTest, RestResourcesChangeTheAgentOnlyAsAsked) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(true));
    // Holds the query's question mark and name as well as the token, so the helpers below can
    // append it to a bare resource path.
    const std::string token = "?token=" + TokenFile();
    auto patch = [&](const std::string& resource, const std::string& body) {
        return Curl(resource + token, {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary", body});
    };
    auto paused = [&] { return Curl("/api/v3/client" + token).body; };

    EXPECT_EQ(patch("/api/v3/client", R"({"paused": true, "resume_timer": 60})").status, 200);
    std::string state = paused();
    EXPECT_NE(state.find("\"paused\":true"), std::string::npos) << state;
    // The timer counts down while the second curl starts, so up to five seconds may have passed:
    // 60 to 55 are accepted.
    EXPECT_TRUE(std::regex_search(state, std::regex(R"("resume_timer":(60|59|58|57|56|55))"))) << state;
    EXPECT_EQ(patch("/api/v3/client", R"({"paused": "maybe"})").status, 200);
    // The agent was already paused, so a parser that took an unknown word for false would show up
    // here. The status is 200 although nothing changed.
    EXPECT_NE(paused().find("\"paused\":true"), std::string::npos);
    // Not JSON: nothing changes, and the log shows the body's length only.
    const std::string broken = R"({"paused": "false)";
    // The text stops before its closing quote and brace. Its 17 bytes are what the log line has to
    // name.
    patch("/api/v3/client", broken);
    EXPECT_NE(paused().find("\"paused\":true"), std::string::npos);
    const std::string log = agent_->LogSinceStart();
    const std::vector<std::string> lines = e2e::LinesWith(log, "REST API: Could not parse from PATCH");
    // Exactly one line: the "maybe" body before it was valid JSON with an unusable value and must
    // not be logged as unparsable.
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines[0].find("body of " + std::to_string(broken.size()) + " bytes"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("paused"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(TokenFile()), std::string::npos) << lines[0];
    // The word false as a JSON string is accepted like the boolean, and it ends the pause for the
    // check that follows.
    EXPECT_EQ(patch("/api/v3/client", R"({"paused": "false"})").status, 200);
    EXPECT_NE(paused().find("\"paused\":false"), std::string::npos);
    EXPECT_EQ(patch("/api/v3/client", R"({"restart": false})").status, 200);
    EXPECT_TRUE(AgentRuns());

    // An object where a list is expected is refused, while an empty list is a valid request that
    // leaves no tags.
    EXPECT_EQ(patch("/api/v3/tags", R"({"tags": {"name": "A"}})").status, 400);
    const ApiReply cleared = patch("/api/v3/tags", R"({"tags": []})");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, "{}");
    const std::string tags = R"({"tags":[{"name":"ROLE","value":"edge"},{"name":"ZONE","value":"b"}]})";
    EXPECT_EQ(patch("/api/v3/tags", tags).status, 200);
    // Compared as text with what was sent, so spacing and member order count too. The two names
    // are already in alphabetical order.
    EXPECT_EQ(Curl("/api/v3/tags" + token).body, tags);

    EXPECT_EQ(patch("/api/v3/transfer", "{}").body, R"({"error":1000000000007,"message":"missing job run id, 'jrid'"})");
    // A run id that is given but unknown has its own code, ending in 9, apart from the one ending
    // in 7 for an id left out.
    const ApiReply unknown = patch("/api/v3/transfer", R"({"jrid": 999})");
    EXPECT_NE(unknown.body.find("\"error\":1000000000009"), std::string::npos) << unknown.body;
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

TEST_F(LocalApiTest, WithTheRestSwitchOffEveryRestTargetIsRefusedWhileApiV1Answers) {
    // The API on by the command line's port, the REST switch off: the
    // server listens at the web UI's address.
    ::mkdir((root_ / "home").c_str(), 0700);
    ::mkdir(agent_->Storage().c_str(), 0700);
    const testsupport::ToolRun writer = testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                                             {agent_->Storage(), kApiUser, kApiPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;
    // StartAgent cannot be used here: it always writes client_api_port and passes no command-line
    // arguments. In this run the port comes from the web UI's address and from --apiport.
    agent_->Configure(peerPort_, peerPort_ + 1, {{folder_, "A" + std::string(32, 'B')}},
                      "\"client_api_enabled\": false,\n  \"webui\": {\"listen\": \"127.0.0.1:" +
                          std::to_string(apiPort_) + "\"},\n  ");
    // agent_ lends its paths but does not own this process, so TearDown does not stop it; the test
    // does so itself at its end.
    testsupport::AgentProcess process(QUORBEL_AGENT_BINARY, agent_->Home(),
                                      {"--config", agent_->ConfigPath(), "--apiport", std::to_string(apiPort_)});
    ASSERT_TRUE(testsupport::WaitAgentStarted(process, agent_->Storage(), kApiStep)) << process.Output();
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(apiPort_); }, kApiStep));

    const std::string token = "?token=" + TokenFile();
    for (const char* target : {"/api/v3/token", "/api/v3/client", "/api/v3/tags", "/api/v3/runs", "/api/v3/nothing"}) {
        SCOPED_TRACE(target);
        // The credentials are right, so the refusal comes from the switch. The made-up resource
        // gets the same 400 as the real ones, not the 404 that an unknown path gives while REST is
        // on.
        EXPECT_EQ(CurlAuth(target + token).status, 400);
        EXPECT_EQ(CurlAuth(target).status, 400);
    }
    EXPECT_EQ(CurlAuth("/api?method=get_os").body, R"({"os":"linux"})");
    EXPECT_EQ(testsupport::StopAgent(process, SIGTERM, kApiStep), 0);
}

// The project's HTTP client in the test process: the network layer with one
// TCP pool and the client connection pool over it.
class LocalApiClientLink : public QuietCoreLink {
public:
    // Empty until the fixture fills it, which has to happen before the network layer gets this
    // link.
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
};

// Adds the client's network layer to the agent fixture. SetUp builds from the bottom up, settings,
// link, network, then pool, and TearDown takes them down in reverse, so that nothing outlives what
// it runs on.
class LocalApiClientTest : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        link_.settings = settings_;
        // This setting is global to the test process, so the old value is kept and put back in
        // TearDown; otherwise later tests in the same binary would run with the changed one.
        previousNoIpv6_ = g_coreSettings.net_disable_incoming_ipv6;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(&link_);
        InterfaceBindings::Init("", "");
        Net::Start(settings_);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings_;
        pool_ = std::make_unique<HttpConnectionPool>(context);
    }
    void TearDown() override {
        // The pool goes first, while the network it sends through is still running.
        pool_.reset();
        Net::Stop();
        InterfaceBindings::Reset();
        // link_ is a member of the fixture and is about to be destroyed, so the network layer must
        // not keep a pointer to it.
        Net::SetCoreLink(nullptr);
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6_;
        LocalApiTest::TearDown();
    }

    std::shared_ptr<HttpServerResponse> Send(HttpMethod method, const std::string& target, bool withCredentials) {
        HttpRequest request(method, Url(target));
        if (withCredentials) {
            const std::string pair = std::string(kApiUser) + ":" + kApiPassword;
            request.SetHeader("Authorization", "Basic " + Base64Encode(pair.data(), pair.size()));
        }
        return pool_->SendRequest(std::move(request));
    }
    static std::string Body(const HttpServerResponse& reply) {
        // The body is a run of bytes without a terminator, so its size has to be passed along.
        return std::string(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
    }

    std::shared_ptr<TransferSettings> settings_;
    LocalApiClientLink link_;
    uint8_t previousNoIpv6_ = 0;
    std::unique_ptr<HttpConnectionPool> pool_;
};

TEST_F(LocalApiClientTest, TheProjectsClientIsAnsweredAndRefusedAsCurlIs) {
    ASSERT_NO_FATAL_FAILURE(StartAgent(true));
    const std::string token = TokenFile();
    const struct {
        const char* target;
        bool withCredentials;
        int status;
        const char* body;  // null: not compared
    } cases[] = {
        {"/api?method=get_os", true, 200, R"({"os":"linux"})"},
        {"/api?method=get_os", false, 401, ""},
        {"/api?method=GET_VERSION", true, 200, R"({"error":1,"message":"Invalid API method name or format."})"},
        {"/api?method=shutdown", true, 400, nullptr},
        {"/api?method=get_os&callback=cb", true, 200, R"(cb({"os":"linux"}))"},
        {"/api?method=get_os&callback=1x", true, 200, R"({"error":3,"message":"Invalid parameter"})"},
    };
    // Several on one kept-alive connection, answered in order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::shared_ptr<HttpServerResponse> reply = Send(HTTP_GET, c.target, c.withCredentials);
        // Checked before the status, which means nothing if no reply came over the connection. It
        // is fatal, so the comparisons below are skipped.
        ASSERT_EQ(reply->errorCode, 0u) << reply->errorText;
        EXPECT_EQ(reply->status, c.status);
        // The shutdown row has null here: its status of 400 is what counts. It carries no token,
        // so the agent stays up for the rows after it.
        if (c.body != nullptr) {
            EXPECT_EQ(Body(*reply), c.body);
        }
    }
    const std::shared_ptr<HttpServerResponse> version = Send(HTTP_GET, "/api?method=get_version", true);
    EXPECT_EQ(version->GetHeader("Content-Type"), "application/json");
    EXPECT_TRUE(std::regex_match(Body(*version), std::regex(R"(\{"branding":"[^"]*","commit":"[0-9a-fA-F]{40}",)"
                                                            R"("version":"4\.1\.1\.2449"\})")))
        << Body(*version);

    // With the token the same method is carried out, so it has to be the last request; the exit
    // code then shows an orderly end.
    const std::shared_ptr<HttpServerResponse> bye = Send(HTTP_GET, "/api?method=shutdown&token=" + token, true);
    EXPECT_EQ(Body(*bye), R"({"error":0})");
    EXPECT_EQ(agent_->Process()->WaitExit(std::chrono::seconds(10)), 0);
}

}  // namespace local_api_test
