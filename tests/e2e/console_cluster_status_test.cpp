// The agent as a process tells its console of its scale-out cluster: a
// folder configured as the lone member of an "ha" cluster takes the lead,
// and the console's status carries the cluster under its id with the role
// and the approved term.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "e2e/ConsoleAgent.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

// The first full report comes with the first tick after the connection;
// the lead is taken within a heartbeat or two.
constexpr std::chrono::milliseconds kClusterReportLimit{60000};

class ConsoleClusterStatusTest : public ConsoleAgentTest {};

TEST_F(ConsoleClusterStatusTest, ALoneHaMemberIsReportedAsLeader) {
    const std::string clusterSecret(GenerateSyncSecret().GetUnprotected());
    const std::shared_ptr<FolderKey> clusterKey = FolderKey::Create(clusterSecret, 1);
    ASSERT_NE(clusterKey, nullptr);
    // Without "peerid" the console knows the cluster by its identifier, in
    // upper-case hex.
    std::string uid = clusterKey->GetIdHex();
    std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return std::toupper(c); });
    // The member is named by the device id the folder takes in the cluster,
    // so the agent's own id need not be known beforehand.
    const std::string device = PeerID::GenerateDevicePeerID().ToString();
    agent_->folderMembers += R"(, "settings": {"cluster_info": {"secret": ")" + clusterSecret +
                             R"(", "v": 2, "local_peerid": ")" + device + R"(", "agents": [")" + device + R"("]}})";
    const std::string dir = root_.path() + "/clustered";
    std::filesystem::create_directories(dir);
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent("", {{dir, std::string(GenerateSyncSecret().GetUnprotected())}}));
    ASSERT_TRUE(WaitState("CONNECTED"));

    std::optional<JsonValue> leader;
    const bool reported = console_->WaitUntil(
        [&](const std::vector<TestConsole::Frame>& frames) {
            for (const TestConsole::Frame& frame : frames) {
                if (!frame.incoming || frame.Type() != "status") continue;
                const std::optional<JsonValue> status = testsupport::ParseJson(frame.payload);
                const JsonValue* clusters = status ? status->Find("clusters") : nullptr;
                if (clusters == nullptr) continue;
                for (const JsonValue& element : clusters->items)
                    if (element.String("uid") == uid && element.String("cl_role") == "leader") leader = element;
            }
            return leader.has_value();
        },
        kClusterReportLimit);
    ASSERT_TRUE(reported) << Context();
    EXPECT_EQ(leader->Integer("clv"), 2) << Context();
    ASSERT_TRUE(leader->Integer("elv").has_value()) << Context();
    EXPECT_GE(*leader->Integer("elv"), 0);
}

}  // namespace
}  // namespace e2e
