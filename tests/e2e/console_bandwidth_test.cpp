// The rates the console sees of the agent as a process are the effective
// ones: a direction the bandwidth schedule stops is reported as 0.

#include <optional>
#include <string>
#include <vector>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/TestConsole.h"

namespace e2e {
namespace {

class ConsoleBandwidthTest : public ConsolePolicyAgentTest {};

// The "up" of the agent preferences in a status frame, when it has one.
std::optional<int64_t> ReportedUp(const testsupport::TestConsole::Frame& frame) {
    if (!frame.incoming || frame.Type() != "status") return std::nullopt;
    const std::optional<testsupport::JsonValue> message = testsupport::ParseJson(frame.payload);
    const testsupport::JsonValue* settings = message ? message->Find("settings") : nullptr;
    const testsupport::JsonValue* bandwidth = settings != nullptr ? settings->Find("bandwidth") : nullptr;
    return bandwidth != nullptr ? bandwidth->Integer("up") : std::nullopt;
}

TEST_F(ConsoleBandwidthTest, UploadsStoppedByTheScheduleAreReportedAsZero) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    // Every hour of the week: uploads stopped, downloads limited.
    std::string rules;
    for (int day = 0; day < 7; ++day)
        rules += std::string(day != 0 ? "," : "") + "{\"day\":" + std::to_string(day) +
                 ",\"start\":0,\"end\":24,\"down_limit\":200,\"up_limit\":0}";
    const size_t from = FrameCount();
    console_->Send(testsupport::TestConsole::Policy(2, "\"schedule\":[" + rules + "]"));
    ASSERT_TRUE(WaitApplied(2)) << Context();
    EXPECT_TRUE(console_->WaitUntil(
        [&](const std::vector<testsupport::TestConsole::Frame>& frames) {
            for (size_t i = from; i < frames.size(); ++i)
                if (ReportedUp(frames[i]) == 0) return true;
            return false;
        },
        kConsoleStep))
        << Context();
}

}  // namespace
}  // namespace e2e
