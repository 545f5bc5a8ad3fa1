// The console's upload actions on the agent as a process: a log upload is
// handed to the agent's feedback uploads (recorded, nothing sent, until the
// shell's uploads exist) without an answer and without its token in
// sync.log; a refused server is answered on the action channel.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2e/ConsolePolicyAgent.h"
#include "support/TestConsole.h"

namespace e2e {
namespace {

using testsupport::JsonValue;

class ConsoleUploadsTest : public ConsolePolicyAgentTest {};

TEST_F(ConsoleUploadsTest, ALogUploadIsHandedOnAndARefusedServerAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    console_->Send(R"({"m":"action","action":"upload_logs","token":"UPLOADTOKEN1",)"
                   R"("server":"https://{MANAGEMENT_HOST}/SERVERPATH1"})");
    EXPECT_TRUE(WaitLog("FEEDBACK: logs upload recorded")) << Context();
    console_->Send(R"({"m":"action","action":"upload_logs","token":"ftp","server":"ftp://127.0.0.1/logs"})");
    const std::optional<JsonValue> refused = WaitReply("action", "ftp", from);
    ASSERT_TRUE(refused.has_value()) << Context();
    EXPECT_EQ(refused->String("error"), "Upload server URL must be http or https");
    EXPECT_EQ(refused->Find("complete"), nullptr);
    // The accepted upload never answered on the action channel.
    for (const testsupport::TestConsole::Frame& frame : console_->Frames()) {
        if (!frame.incoming) continue;
        EXPECT_EQ(frame.payload.find("UPLOADTOKEN1"), std::string::npos) << frame.payload;
    }
    EXPECT_EQ(Log().find("UPLOADTOKEN1"), std::string::npos);
}

}  // namespace
}  // namespace e2e
