// The console's bandwidth schedule on the agent as a process: applied from
// the policy, kept in sync.dat, and in force again after a restart without
// the console sending it again.

#include <string>

#include "e2e/ConsoleAgent.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

// Every hour of the week at 120 kB/s down and 60 up: in force whatever the
// agent's clock says.
std::string WholeWeek() {
    std::string rules;
    for (int day = 0; day < 7; ++day)
        rules += std::string(day ? "," : "") + "{\"day\":" + std::to_string(day) +
                 ",\"start\":0,\"end\":24,\"down_limit\":120,\"up_limit\":60}";
    return "[" + rules + "]";
}

TEST_F(ConsoleAgentTest, TheConsoleScheduleSurvivesARestartOfTheAgent) {
    const std::string applied = "Scheduler: Apply rule, download limit: 120, upload limit: 60";
    console_->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitState("CONNECTED"));
    console_->Send(TestConsole::Policy(3, "\"schedule\":" + WholeWeek()));
    ASSERT_TRUE(WaitLog("schedule applying status: 2"));
    ASSERT_TRUE(WaitLog(applied));
    ASSERT_TRUE(StopAgent());
    // The console's set, on, its hours one by one.
    const std::string saved = SavedState();
    EXPECT_NE(saved.find("14:speed_scheduled4:userd7:enabledi0e"), std::string::npos) << Context();
    EXPECT_NE(saved.find("2:mcd7:enabledi1e9:global_upi-1e11:global_downi-1e5:rulesld3:dayi0e5:starti0e3:endi1e"
                         "10:down_limiti120e8:up_limiti60ee"),
              std::string::npos)
        << Context();

    // The console sends no policy this time: the limits come from sync.dat
    // alone, and the stored policy is not applied again.
    const size_t from = FrameCount();
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitLog(applied));
    ASSERT_TRUE(WaitHello(from).has_value()) << Context();
    EXPECT_EQ(Log().find("schedule applying status"), std::string::npos) << Context();
    ASSERT_TRUE(StopAgent());
}

}  // namespace
}  // namespace e2e
