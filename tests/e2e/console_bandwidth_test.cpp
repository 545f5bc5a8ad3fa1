// The rates the console sees of the agent as a process are the effective
// ones: a direction the bandwidth schedule stops is reported as 0.

#include <optional>
#include <string>
#include <utility>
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

// The "up" and "down" of the agent preferences in a hello.
std::optional<std::pair<int64_t, int64_t>> HelloRates(const std::optional<testsupport::JsonValue>& hello) {
    const testsupport::JsonValue* settings = hello ? hello->Find("settings") : nullptr;
    const testsupport::JsonValue* bandwidth = settings != nullptr ? settings->Find("bandwidth") : nullptr;
    if (bandwidth == nullptr || !bandwidth->Integer("up") || !bandwidth->Integer("down")) return std::nullopt;
    return std::make_pair(*bandwidth->Integer("up"), *bandwidth->Integer("down"));
}

// The limits of the agent's configuration are its rates: at its first
// console, through the schedule's first hour, and after a restart.
TEST_F(ConsoleBandwidthTest, ConfiguredLimitsAreTheRatesReportedAndApplied) {
    const std::string limits = "\"download_limit\": 4096,\n  \"upload_limit\": 512,\n  ";
    const std::pair<int64_t, int64_t> configured{512, 4096};
    for (const char* start : {"first start", "restart"}) {
        const size_t from = FrameCount();
        ASSERT_TRUE(StartAgent("", {}, limits)) << start;
        EXPECT_EQ(HelloRates(WaitHello(from)), configured) << start << "\n" << Context();
        ASSERT_TRUE(WaitLog("Scheduler: Apply global rule")) << start;
        const std::vector<std::string> applied = LinesWith(Log(), "Scheduler: Apply");
        ASSERT_FALSE(applied.empty()) << start;
        EXPECT_NE(applied.back().find("download limit: 4096, upload limit: 512"), std::string::npos)
            << start << "\n" << applied.back();
        ASSERT_TRUE(StopAgent()) << start;
    }
}

}  // namespace
}  // namespace e2e
