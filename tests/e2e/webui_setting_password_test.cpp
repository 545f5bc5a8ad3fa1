// The web UI account of a headless agent, given as a headless user gives it:
// the agent as a process started with "--setting webui.password=...", asked
// with curl on the web UI and the local API, its storage folder and log read
// for the plain text afterwards; then the page's event poll, and the shipped
// page in headless Chromium driven by
// tests/support/webdriver/check_webui_console.py (log in with that password,
// the folders, a second agent on loopback TCP marked direct, a speed above
// 0 while a large file arrives from it, the page's console over 20 s, a
// screenshot). Without chromium or chromedriver the browser tests fail with
// the reason.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace webui_setting_password_test {

// The account's user name when none is set.
constexpr const char* kSetUser = "admin";
constexpr const char* kSetPassword = "s3cret setting 59";
constexpr const char* kSetCurl = "/usr/bin/curl";
constexpr const char* kSetPython = "/usr/bin/python3";
constexpr const char* kSetScreenshot = "webui-setting-password-screenshot.png";
constexpr const char* kSetTermsScreenshot = "webui-terms-notice-screenshot.png";
// The agent's event of a pause change.
constexpr const char* kSetPausedEvent = "\"id\":3,";
constexpr const char* kSetAlphaSecret = "AEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE";
// 300 MiB sent at 6 MiB/s by the second agent's own upload limit: about
// 50 s on the wire, longer than the page takes to show it.
constexpr uint64_t kSetLargeSize = uint64_t{300} << 20;
constexpr int kSetPacedUploadKiBps = 6 * 1024;
// A rate that the agents' own chatter never reaches.
constexpr int kSetBusyRate = 1 << 20;

using testsupport::CurlReply;

class WebUiSettingPasswordTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (e2e::Agent* agent : {agent_.get(), peer_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
    }

    struct Start {
        bool acceptTerms = true;  // "agree_to_EULA": "yes"
        bool passwordOption = true;
        bool localApi = false;
    };

    // The agent with the folders alpha and beta, its web UI on loopback
    // and the password from the command line only.
    void StartAgent(const Start& start) {
        if (!agent_) {
            testsupport::HeldLoopbackPort peer;
            testsupport::HeldLoopbackPort web;
            testsupport::HeldLoopbackPort api;
            testsupport::HeldLoopbackPort other;
            peerPort_ = peer.port();
            otherPort_ = other.port();
            webPort_ = web.port();
            apiPort_ = api.port();
            ASSERT_NE(peerPort_, 0);
            ASSERT_NE(webPort_, 0);
            ASSERT_NE(apiPort_, 0);
            ASSERT_NE(otherPort_, 0);
            agent_ = std::make_unique<e2e::Agent>("setting-agent", root_ / "home");
            ::mkdir(agent_->Home().c_str(), 0700);
            ::mkdir(agent_->Storage().c_str(), 0700);
            ASSERT_TRUE(e2e::PutFile(root_ / "alpha/a.txt", "alpha"));
            ASSERT_TRUE(e2e::PutFile(root_ / "beta/b.txt", "beta"));
        }
        agent_->programArgs.clear();
        if (start.passwordOption) agent_->programArgs = {"--setting", std::string("webui.password=") + kSetPassword};
        std::string extra = "\"allow_pause_from_ui\": true,\n  \"webui\": {\"listen\": \"127.0.0.1:" +
                            std::to_string(webPort_) + "\"},\n  ";
        if (start.acceptTerms) extra += "\"agree_to_EULA\": \"yes\",\n  ";
        if (start.localApi)
            extra += "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort_) + ",\n  ";
        agent_->Configure(peerPort_, otherPort_,
                          {{root_ / "alpha", kSetAlphaSecret}, {root_ / "beta", "A" + std::string(32, 'F')}}, extra);
        // Everything logged, so that a plain password anywhere in the log
        // is found; folders from the configuration file turn the web UI
        // off unless the debug features allow both (0x80).
        ::setenv("ORVANTI_SYNC_DEBUG_LOG", "FFFFFFFF", 1);
        ::setenv("ORVANTI_SYNC_DEBUG_FEATURES", "80", 1);
        const ::testing::AssertionResult started = agent_->Start();
        ::unsetenv("ORVANTI_SYNC_DEBUG_LOG");
        ::unsetenv("ORVANTI_SYNC_DEBUG_FEATURES");
        ASSERT_TRUE(started);
        // With the local API on, the web UI answers on the API's port.
        ASSERT_TRUE(e2e::PollUntil([&] {
            const int port = std::atoi(testsupport::ReadFile(agent_->Storage() + "/http.port").c_str());
            if (port <= 0 || !testsupport::ConnectsToLoopback(static_cast<uint16_t>(port))) return false;
            servedPort_ = static_cast<uint16_t>(port);
            return true;
        })) << agent_->LogSinceStart();
    }

    // A second agent on the other port, sharing alpha, that sends at most
    // kSetPacedUploadKiBps, also to a peer on this machine.
    void StartPeer() {
        peer_ = std::make_unique<e2e::Agent>("peer-agent", root_ / "peer-home");
        peer_->programArgs = {"--setting", "max_ul_rate=" + std::to_string(kSetPacedUploadKiBps), "--setting",
                              "rate_limit_local_peers=true"};
        peer_->Configure(otherPort_, peerPort_, {{root_ / "peer-alpha", kSetAlphaSecret}});
        ASSERT_TRUE(peer_->Start());
    }

    std::string Url(uint16_t port = 0) const {
        return "http://127.0.0.1:" + std::to_string(port != 0 ? port : servedPort_);
    }

    // curl -i with the test's cookie jar; login is "user:password" or empty.
    CurlReply Curl(const std::string& url, const std::string& login) {
        const std::string jar = root_ / "cookies";
        std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar};
        if (!login.empty()) args.insert(args.end(), {"-u", login});
        args.push_back(url);
        return testsupport::ParseCurlReply(testsupport::RunTool(kSetCurl, root_.path(), args).output);
    }
    static std::string Login(const std::string& password) { return std::string(kSetUser) + ":" + password; }

    // Every file under the storage folder that holds the plain password.
    std::vector<std::string> FilesHoldingThePassword() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(agent_->Storage())) {
            if (!entry.is_regular_file()) continue;
            if (testsupport::ReadFile(entry.path().string()).find(kSetPassword) != std::string::npos)
                found.push_back(entry.path().string());
        }
        return found;
    }

    std::string RunPageCheck(std::vector<std::string> args) {
        for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", kSetPython}) {
            EXPECT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
        std::vector<std::string> all{std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/check_webui_console.py",
                                     "--url", Url(), "--user", kSetUser, "--password", kSetPassword};
        all.insert(all.end(), args.begin(), args.end());
        testsupport::AgentProcess check(kSetPython, root_.path(), all);
        const std::optional<int> code = check.WaitExit(std::chrono::seconds(150));
        EXPECT_EQ(code, 0) << check.Ending() << "\n" << check.Output() << "\n" << agent_->LogSinceStart();
        return check.Output();
    }

    testsupport::TempDir root_{"webui-setting-"};
    uint16_t peerPort_ = 0;
    uint16_t webPort_ = 0;
    uint16_t apiPort_ = 0;
    uint16_t servedPort_ = 0;
    uint16_t otherPort_ = 0;
    std::unique_ptr<e2e::Agent> agent_;
    std::unique_ptr<e2e::Agent> peer_;
};

TEST_F(WebUiSettingPasswordTest, PasswordFromTheCommandLineGuardsWebUiAndApiAndIsStoredOnlyAsItsDigest) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({.localApi = true}));
    struct Attempt {
        const char* what;
        std::string target;
        std::string login;
        int status;
    };
    // A right login between the wrong ones keeps the failures under the
    // count that delays the next login.
    const std::vector<Attempt> attempts{
        {"web UI without a login", "/gui/", "", 401},
        {"web UI with the password", "/gui/", Login(kSetPassword), 200},
        {"web UI with a wrong password", "/gui/", Login("s3cret"), 401},
        {"web UI with the password again", "/gui/", Login(kSetPassword), 200},
        {"API without a login", "/api?method=get_version", "", 401},
        {"API with the password", "/api?method=get_version", Login(kSetPassword), 200},
        {"API with a wrong password", "/api?method=get_version", Login(std::string(kSetPassword) + "x"), 401},
        {"API with the password again", "/api?method=get_version", Login(kSetPassword), 200},
    };
    const auto tryAll = [&](const char* when) {
        for (const Attempt& attempt : attempts) {
            const uint16_t port = attempt.target.rfind("/api", 0) == 0 ? apiPort_ : servedPort_;
            const CurlReply reply = Curl(Url(port) + attempt.target, attempt.login);
            EXPECT_EQ(reply.status, attempt.status) << when << ": " << attempt.what << "\n" << reply.raw;
        }
    };
    tryAll("started with the option");
    EXPECT_TRUE(agent_->Stop(SIGTERM));
    EXPECT_EQ(FilesHoldingThePassword(), std::vector<std::string>{});

    // The digest is what the agent keeps: started again without the option,
    // the same password lets in.
    ASSERT_NO_FATAL_FAILURE(StartAgent({.passwordOption = false, .localApi = true}));
    tryAll("started again without the option");
    EXPECT_TRUE(agent_->Stop(SIGTERM));
    EXPECT_EQ(FilesHoldingThePassword(), std::vector<std::string>{});
}

TEST_F(WebUiSettingPasswordTest, EventPollOfALoggedInPageIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({}));
    const std::string token = testsupport::WebUiTokenOf(Curl(Url() + "/gui/token.html", Login(kSetPassword)));
    ASSERT_FALSE(token.empty());
    const auto command = [&](const std::string& query) {
        return Curl(Url() + "/gui/?" + query + "&token=" + token, Login(kSetPassword));
    };
    // A poll waits for the agent's next events; a pause change makes one.
    // The session's first poll only confirms it, so a few rounds may pass.
    bool paused = false;
    std::string last;
    ASSERT_TRUE(e2e::PollUntil([&] {
        // A copy: the command below rewrites the jar while the poll reads it.
        const std::string jar = root_ / "cookies-poll";
        std::filesystem::copy_file(root_ / "cookies", jar, std::filesystem::copy_options::overwrite_existing);
        testsupport::AgentProcess poll(kSetCurl, root_.path(),
                                       {"-s", "-i", "--max-time", "15", "-b", jar, "-u", Login(kSetPassword),
                                        Url() + "/gui/?action=events&token=" + token});
        paused = !paused;
        const CurlReply changed = command(std::string("action=setpause&value=") + (paused ? "true" : "false"));
        EXPECT_EQ(changed.status, 200) << changed.raw;
        if (poll.WaitExit(std::chrono::seconds(40)) != 0) return false;
        const CurlReply reply = testsupport::ParseCurlReply(poll.Output());
        last = reply.raw;
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.status == 200 && reply.body.find(kSetPausedEvent) != std::string::npos;
    })) << last;
    EXPECT_TRUE(agent_->Stop(SIGTERM));
}

TEST_F(WebUiSettingPasswordTest, PageLogsInWithThePasswordShowsADirectPeerAndASpeedAndHasNoConsoleError) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({}));
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    ASSERT_TRUE(e2e::PutLargeRandomFile(root_ / "large.bin", root_ / "peer-alpha/large.bin", kSetLargeSize));
    const std::string screenshot = (std::filesystem::current_path() / kSetScreenshot).string();
    const std::string output =
        RunPageCheck({"--folder", "alpha", "--folder", "beta", "--direct-peer", "alpha", "--speed-above",
                      std::to_string(kSetBusyRate), "--screenshot", screenshot});
    for (const char* line : {"ok: the folders are listed", "ok: the event poll is answered",
                             "ok: a peer of alpha is marked direct", "ok: the page shows a speed above",
                             "ok: no console error from the page over 20 s"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    std::cout << "web UI screenshot: " << screenshot << std::endl;
    EXPECT_TRUE(agent_->Stop(SIGTERM));
    EXPECT_TRUE(peer_->Stop(SIGTERM));
}

TEST_F(WebUiSettingPasswordTest, PageOfAnAgentWithoutAcceptedTermsSaysWhatToDoAndDoesNotPollAgain) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({.acceptTerms = false}));
    const std::string screenshot = (std::filesystem::current_path() / kSetTermsScreenshot).string();
    const std::string output =
        RunPageCheck({"--folder", "alpha", "--folder", "beta", "--refused-poll", "--screenshot", screenshot});
    for (const char* line : {"ok: the folders are listed", "ok: the page says how to accept the terms",
                             "ok: the refused poll is not asked again over 20 s"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    std::cout << "web UI terms notice screenshot: " << screenshot << std::endl;
    EXPECT_TRUE(agent_->Stop(SIGTERM));
}

}  // namespace webui_setting_password_test
