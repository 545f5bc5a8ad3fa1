// APIv1 preferences of the agent as a process, asked with curl behind the
// web UI's credentials: what the configuration file gives stays the
// administrator's (refused, and the same after a restart), what the API
// sets is saved and stays changeable, junk changes nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace local_api_prefs_test {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "prefs-pw";
constexpr std::chrono::seconds kStep{30};

class LocalApiPrefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::HeldLoopbackPort peer;
        testsupport::HeldLoopbackPort api;
        peerPort_ = peer.port();
        apiPort_ = api.port();
        ASSERT_NE(peerPort_, 0);
        ASSERT_NE(apiPort_, 0);
        agent_ = std::make_unique<e2e::Agent>("prefs-agent", root_ / "home");
        ::mkdir((root_ / "home").c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        const testsupport::ToolRun writer =
            testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {agent_->Storage(), kUser, kPassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        // The configuration fixes the listening port, a global setting and
        // a folder default.
        agent_->Configure(peerPort_, peerPort_ + 1, {{root_ / "folder", "A" + std::string(32, 'C')}},
                          "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort_) +
                              ",\n  \"log_ttl\": 12,\n  \"transfer_job_verify_downloaded_files\": true,\n  ");
    }
    void TearDown() override {
        if (agent_ && agent_->Process() != nullptr) agent_->Stop(SIGKILL);
    }

    void Start() {
        // The agent listens before it writes this run's token: the last
        // run's file must not pass for it.
        const std::string tokenFile = agent_->Storage() + "/client_api.token";
        ::unlink(tokenFile.c_str());
        ASSERT_TRUE(agent_->Start());
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(apiPort_); }, kStep))
            << agent_->LogSinceStart();
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ReadFile(tokenFile).size() == 26u; }, kStep))
            << agent_->LogSinceStart();
        token_ = testsupport::ReadFile(tokenFile);
    }

    // The reply body of an APIv1 call with the credentials and the token.
    std::string Api(const std::string& query) {
        const std::string url = "http://127.0.0.1:" + std::to_string(apiPort_) + "/api?" + query + "&token=" + token_;
        const std::string credentials = std::string(kUser) + ":" + kPassword;
        const std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-u", credentials, url};
        const testsupport::CurlReply reply =
            testsupport::ParseCurlReply(testsupport::RunTool(kCurl, root_.path(), args).output);
        EXPECT_EQ(reply.status, 200) << query << "\n" << reply.raw;
        return reply.body;
    }
    // A member of a get_prefs reply as its JSON text.
    static std::string Member(const std::string& body, const std::string& key) {
        std::smatch m;
        if (!std::regex_search(body, m, std::regex("\"" + key + "\":(\"[^\"]*\"|-?[0-9]+)"))) return "<none>";
        return m[1];
    }

    testsupport::TempDir root_{"local-api-prefs-"};
    uint16_t peerPort_ = 0;
    uint16_t apiPort_ = 0;
    std::string token_;
    std::unique_ptr<e2e::Agent> agent_;
};

TEST_F(LocalApiPrefsTest, ConfiguredValuesAreRefusedAcrossARestartWhileApiValuesAreSavedAndStayChangeable) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string port = std::to_string(peerPort_);
    const std::string before = Api("method=get_prefs");
    EXPECT_EQ(Member(before, "log_ttl"), "\"12\"") << before;
    EXPECT_EQ(Member(before, "listening_port"), port);

    const std::string refused = R"({"error":5,"message":"Unknown error"})";
    const std::string invalid = R"({"error":3,"message":"Invalid parameter"})";
    auto refusals = [&] {
        EXPECT_EQ(Api("method=set_prefs&log_ttl=30&sync_max_time_diff=900"), refused);
        EXPECT_EQ(Api("method=set_prefs&listening_port=" + std::to_string(peerPort_ + 7)), refused);
        EXPECT_EQ(Api("method=set_prefs&transfer_job_verify_downloaded_files=0"), refused);
        EXPECT_EQ(Api("method=set_prefs&listening_port=abc&sync_max_time_diff=900"), invalid);
        EXPECT_EQ(Api("method=set_prefs&download_limit=abc&sync_max_time_diff=900"), invalid);
    };
    refusals();

    // Values the configuration does not give: applied, saved, not marked.
    const std::string set = Api("method=set_prefs&sync_max_time_diff=700&download_limit=0&upload_limit=40");
    EXPECT_EQ(Member(set, "sync_max_time_diff"), "\"700\"") << set;
    EXPECT_EQ(Member(set, "download_limit"), "0");
    EXPECT_EQ(Member(set, "upload_limit"), "40");
    EXPECT_EQ(Member(set, "log_ttl"), "\"12\"");

    ASSERT_TRUE(agent_->Stop(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string after = Api("method=get_prefs");
    EXPECT_EQ(Member(after, "log_ttl"), "\"12\"") << after;
    EXPECT_EQ(Member(after, "listening_port"), port);
    EXPECT_EQ(Member(after, "sync_max_time_diff"), "\"700\"");
    EXPECT_EQ(Member(after, "upload_limit"), "40");
    refusals();
    EXPECT_EQ(Member(Api("method=get_prefs"), "sync_max_time_diff"), "\"700\"");
    EXPECT_EQ(Member(Api("method=set_prefs&sync_max_time_diff=800"), "sync_max_time_diff"), "\"800\"");
    EXPECT_EQ(Member(Api("method=get_prefs"), "log_ttl"), "\"12\"");
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

}  // namespace local_api_prefs_test
