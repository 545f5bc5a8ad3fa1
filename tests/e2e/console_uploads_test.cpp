// The console's upload actions on the agent as a process: a refused server
// is answered on the action channel; an accepted log upload sends its
// requests along a new events connection announced with the action's token,
// never answers on the action channel and keeps its token out of sync.log.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/ConsolePolicyAgent.h"
#include "support/TestConsole.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using Frame = testsupport::TestConsole::Frame;

class ConsoleUploadsTest : public ConsolePolicyAgentTest {};

TEST_F(ConsoleUploadsTest, ALogUploadGoesAlongTheEventsConnectionAndARefusedServerIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    // Refused first: the console sends to its newest connection, which the
    // accepted upload's own connection becomes.
    console_->Send(R"({"m":"action","action":"upload_logs","token":"ftp","server":"ftp://127.0.0.1/logs"})");
    const std::optional<JsonValue> refused = WaitReply("action", "ftp", from);
    ASSERT_TRUE(refused.has_value()) << Context();
    EXPECT_EQ(refused->String("error"), "Upload server URL must be http or https");
    EXPECT_EQ(refused->Find("complete"), nullptr);

    const std::vector<Frame> before = console_->Frames();
    ASSERT_FALSE(before.empty());
    const int actionConnection = before.back().connection;
    console_->Send(R"({"m":"action","action":"upload_logs","token":"UPLOADTOKEN1",)"
                   R"("server":"https://{MANAGEMENT_HOST}/SERVERPATH1"})");
    const auto forwarded = [](const Frame& frame) {
        return frame.incoming && frame.payload.find("11:fwdToEvents") != std::string::npos &&
               frame.payload.find("5:token12:UPLOADTOKEN1") != std::string::npos;
    };
    EXPECT_TRUE(console_->WaitUntil(
        [&](const std::vector<Frame>& frames) {
            for (const Frame& frame : frames)
                if (forwarded(frame)) return true;
            return false;
        },
        std::chrono::seconds(60)))
        << Context();
    for (const Frame& frame : console_->Frames()) {
        if (!frame.incoming || frame.connection != actionConnection) continue;
        EXPECT_EQ(frame.payload.find("UPLOADTOKEN1"), std::string::npos) << frame.payload;
    }
    for (const Frame& frame : console_->Frames()) {
        if (!forwarded(frame)) continue;
        EXPECT_NE(frame.connection, actionConnection);
    }
    EXPECT_EQ(Log().find("UPLOADTOKEN1"), std::string::npos);
}

}  // namespace
}  // namespace e2e
