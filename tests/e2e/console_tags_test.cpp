// The agent as a process tells its console when its tags change: a user's
// change through the local API reaches the console as {"m":"tags"}.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

// Starts an agent with its local API enabled on a loopback port, changes the tags with one PATCH
// request sent by curl, and expects the console to receive a "tags" frame with exactly that tag.
// The request goes out only once the console connection is up and the API port accepts
// connections.
class ConsoleTagsTest : public ConsolePolicyAgentTest {};

TEST_F(ConsoleTagsTest, TagsChangedThroughTheLocalApiReachTheConsole) {
    uint16_t api = 0;
    {
        // Free again for the agent to bind.
        testsupport::HeldLoopbackPort held;
        // The number outlives the holder, which gives the port up at the end of this block, before
        // the agent starts.
        api = held.port();
    }
    ASSERT_NE(api, 0);
    console_->OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent("", {},
                           "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(api) + ",\n  "));
    ASSERT_TRUE(WaitState("CONNECTED"));
    // The CONNECTED state concerns the console link alone, so the API's listener is waited for
    // separately.
    ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(api); })) << Context();

    // Counted before the request, so that a "tags" frame sent while connecting cannot pass for the
    // answer to this change.
    const size_t from = FrameCount();
    const std::string token = testsupport::ReadFile(agent_->Storage() + "/client_api.token");
    const std::string tags = R"({"tags":[{"name":"ROLE","value":"edge"}]})";
    const testsupport::CurlReply reply = testsupport::ParseCurlReply(
        testsupport::RunTool("/usr/bin/curl", root_.path(),
                             {"-s", "-i", "--max-time", "30", "-X", "PATCH", "-H", "Content-Type: application/json",
                              "--data-binary", tags,
                              "http://127.0.0.1:" + std::to_string(api) + "/api/v3/tags?token=" + token})
            .output);
    // Checked first, so that a rejected request fails here with curl's raw output and not later as
    // a frame that never came.
    ASSERT_EQ(reply.status, 200) << reply.raw;

    const std::optional<testsupport::TestConsole::Frame> frame = console_->WaitFor("tags", kConsoleStep, from);
    ASSERT_TRUE(frame.has_value()) << Context();
    const std::optional<testsupport::JsonValue> message = testsupport::ParseJson(frame->payload);
    ASSERT_TRUE(message.has_value());
    const testsupport::JsonValue* list = message->Find("tags");
    ASSERT_NE(list, nullptr) << frame->payload;
    ASSERT_EQ(list->items.size(), 1u) << frame->payload;
    EXPECT_EQ(list->items[0].String("name"), "ROLE");
    EXPECT_EQ(list->items[0].String("value"), "edge");
}

}  // namespace
}  // namespace e2e
