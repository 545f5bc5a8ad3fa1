// A tracker entry at the console's stub address stands for the console's own
// host: the agent looks for that peer at the address its console connection
// last reached, remembered across a restart.

#include <string>

#include "e2e/ConsoleAgent.h"
#include "support/LoopbackTracker.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

TEST_F(ConsoleAgentTest, TrackerStubEntryReachesTheConsolesLastAddress) {
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitState("CONNECTED"));
    ASSERT_TRUE(StopAgent());

    // The default stub address 127.0.38.39, port 7777.
    testsupport::LoopbackTracker tracker;
    ASSERT_NE(tracker.port(), 0) << "the tracker could not listen on loopback";
    tracker.ListPeer("console-stub-peer-01", std::string{127, 0, 38, 39, 0x1e, 0x61});
    agent_->folderMembers = "\"use_relay_server\": false, \"use_tracker\": true, \"search_lan\": false";
    ASSERT_TRUE(StartAgent("", {{root_ / "folder", "ACONSOLETRACKERTESTSECRET234567AB"}},
                           "\"folder_config\": {\"trackers\": [{\"addr\": \"" + tracker.Address() + "\"}]},\n  "));
    ASSERT_TRUE(WaitLog("addr: 127.0.0.1:7777")) << tracker.Received();
}

}  // namespace
}  // namespace e2e
