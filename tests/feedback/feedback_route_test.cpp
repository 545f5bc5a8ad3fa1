// The console route of the reports' requests, with the agent connected to a
// test console on loopback: a console-requested report's request goes along
// the events connection announced with its token; a report without a token
// goes to its server on an ordinary connection.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "settings/GlobalSettingsValues.h"
#include "feedback/AgentFeedback.h"
#include "feedback/FeedbackManager.h"
#include "feedback/FeedbackRoute.h"
#include "feedback/LogFeedback.h"
#include "jqv/ManagementClient.h"
#include "logging/DebugOptions.h"
#include "support/HttpTestServer.h"
#include "support/TestConsole.h"
#include "util/string/strfmt.h"

namespace feedback_route_test {

using testsupport::TestConsole;

class FeedbackRouteTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NE(console_.Port(), 0);
        savedPacketSize_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 32;
        savedReporter_ = g_coreSettings.enable_history_reporter;
        g_coreSettings.enable_history_reporter = 0;
        ManagementClient::Install([] { return TestSteadySeconds(); });
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        config->management->host = console_.Address();
        console_.OnMessage("id", {TestConsole::AuthStatus("approved")});
        StartCore(config);
        manager_ = Locked([&] { return std::make_unique<FeedbackManager>(core_); });
        FeedbackRoutes::InstallConsoleRoute();
        ASSERT_TRUE(StepUntilConnected());
    }
    void TearDown() override {
        Locked([&] {
            manager_.reset();
            return true;
        });
        FeedbackRoutes::Install(nullptr);
        server_.Stop();
        CoreFoldersFixture::TearDown();
        ManagementClient::Uninstall();
        g_coreSettings.enable_history_reporter = savedReporter_;
        g_coreSettings.max_packet_size = savedPacketSize_;
    }

    ManagedClient& Client() { return *static_cast<ManagedClient*>(core_->GetConsoleClient()); }
    bool StepUntilConnected() {
        const auto connected = [&] { return Locked([&] { return Client().GetState(); }) == ManagedClient::CONNECTED; };
        for (int second = 0; second < 300 && !connected(); ++second) {
            g_testSteadySeconds.fetch_add(1);
            const int64_t target = TestSteadySeconds();
            testsupport::WaitUntil([&] {
                mt.Wake();
                return CoreNow.load() >= target;
            });
            testsupport::WaitUntil(connected, std::chrono::seconds(1));
        }
        return connected();
    }
    std::vector<TestConsole::Frame> Forwards() {
        std::vector<TestConsole::Frame> found;
        for (TestConsole::Frame& frame : console_.Received())
            if (frame.payload.find("11:fwdToEvents") != std::string::npos) found.push_back(std::move(frame));
        return found;
    }

    TestConsole console_;
    HttpTestServer server_{[](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); }};
    std::unique_ptr<FeedbackManager> manager_;
    uint8_t savedReporter_ = 0;
    decltype(g_coreSettings.max_packet_size) savedPacketSize_{};
};

TEST_F(FeedbackRouteTest, AConsoleReportGoesAlongTheEventsConnectionWithItsToken) {
    const std::shared_ptr<AgentErrorFilesListFeedback> report = Locked([&] {
        return manager_->CreateAgentErrorFilesListFeedback(server_.Url("/files"), "route-token-1",
                                                           ByteVector(std::string("path\na.txt")));
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Forwards().empty(); }));
    const TestConsole::Frame frame = Forwards().front();
    const PeerID peer = Locked([&] { return core_->GetStateFile().GetPeerId(); });
    EXPECT_EQ(frame.payload, "d1:m11:fwdToEvents4:peer20:" +
                                 std::string(reinterpret_cast<const char*>(peer.bytes.data()), peer.bytes.size()) +
                                 "5:token13:route-token-1e");
    // Not to the server directly.
    EXPECT_TRUE(server_.Received().empty());
    Locked([&] {
        manager_->CancelByToken("route-token-1");
        return true;
    });
}

TEST_F(FeedbackRouteTest, AReportWithoutATokenGoesToItsServerDirectly) {
    DebugOptions* options = GetDebugOptions();
    ASSERT_TRUE(options->Parse(StrFormat(R"({"update_server":"%s","log_mask":"%X","features_mask":"%X"})",
                                         server_.Url("").c_str(), options->GetLogMask(),
                                         options->GetFeaturesMask())));
    const std::shared_ptr<SyncFeedback> report =
        Locked([&] { return manager_->CreateSyncFeedback("", "", "text", false, true, {}); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.Received().size() == 1; }));
    EXPECT_TRUE(Forwards().empty());
    EXPECT_TRUE(options->Parse(StrFormat(R"({"log_mask":"%X","features_mask":"%X"})", options->GetLogMask(),
                                         options->GetFeaturesMask())));
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        return Locked([&] {
            const BaseFeedback::State state = report->GetState();
            return state == BaseFeedback::State::Done || state == BaseFeedback::State::DoneWithErrors;
        });
    }));
}

}  // namespace feedback_route_test
