// The agent as a real process on a private session bus: on the desktop road
// its shell connects there; headless it never does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/SessionBus.h"
#include "support/AgentProcess.h"
#include "support/Sandbox.h"
#include "support/TestFiles.h"

namespace desktop_agent_test {

// The process ids of the bus's connections but the asking one.
std::vector<pid_t> ConnectionPids(const PrivateSessionBus& bus) {
    std::vector<pid_t> pids;
    sd_bus* client = bus.Connect();
    if (client == nullptr) {
        ADD_FAILURE() << "no client connection";
        return pids;
    }
    const char* self = nullptr;
    sd_bus_get_unique_name(client, &self);
    char** names = nullptr;
    EXPECT_GE(sd_bus_list_names(client, &names, nullptr), 0);
    for (char** n = names; n != nullptr && *n != nullptr; ++n) {
        if ((*n)[0] == ':' && (self == nullptr || std::string(*n) != self)) {
            sd_bus_creds* creds = nullptr;
            pid_t pid = 0;
            if (sd_bus_get_name_creds(client, *n, SD_BUS_CREDS_PID, &creds) >= 0 &&
                sd_bus_creds_get_pid(creds, &pid) >= 0) {
                pids.push_back(pid);
            }
            sd_bus_creds_unref(creds);
        }
        free(*n);
    }
    free(names);
    sd_bus_flush_close_unref(client);
    return pids;
}

bool HasConnectionOf(const PrivateSessionBus& bus, pid_t pid) {
    for (pid_t p : ConnectionPids(bus)) {
        if (p == pid) return true;
    }
    return false;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

class AgentOnBus {
public:
    // useGui false: the launch configuration turns the desktop road off.
    AgentOnBus(const PrivateSessionBus& bus, bool useGui, std::vector<std::string> env)
        : home_("desktop-agent-") {
        storage_ = home_.path() + "/storage";
        EXPECT_EQ(::mkdir(storage_.c_str(), 0700), 0);
        const std::string config = home_.path() + "/agent.json";
        EXPECT_TRUE(testsupport::WriteFile(
            config, std::string("{\"use_gui\": ") + (useGui ? "true" : "false") +
                        ", \"storage_path\": \"storage\", \"device_name\": \"desktop-box\","
                        " \"management_server\": {\"host\": \"127.0.0.1:1\"}}\n"));
        // env's unsettings must come before any assignment.
        std::vector<std::string> args = {"-u", "WAYLAND_DISPLAY"};
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), QUORBEL_AGENT_BINARY, "--config", config});
        agent_ = std::make_unique<testsupport::AgentProcess>("/usr/bin/env", home_.path(), args);
    }

    testsupport::AgentProcess& Process() { return *agent_; }
    const std::string& Storage() const { return storage_; }
    bool Started() { return testsupport::WaitAgentStarted(*agent_, storage_, std::chrono::seconds(60)); }
    std::string Log() { return testsupport::ReadAgentLog(storage_) + agent_->Output(); }

private:
    testsupport::TempDir home_;
    std::string storage_;
    std::unique_ptr<testsupport::AgentProcess> agent_;
};

TEST(DesktopAgentTest, DesktopRoadConnectsAndLeavesTheBusOnSigterm) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    AgentOnBus agent(bus, true, {"DISPLAY=:99"});
    ASSERT_TRUE(agent.Started()) << agent.Log();
    const pid_t pid = agent.Process().pid();
    EXPECT_TRUE(HasConnectionOf(bus, pid));
    EXPECT_EQ(testsupport::StopAgent(agent.Process(), SIGTERM, std::chrono::seconds(30)), 0) << agent.Log();
    EXPECT_FALSE(HasConnectionOf(bus, pid));
    EXPECT_EQ(agent.Log().find("No desktop session"), std::string::npos);
}

// Headless, with the bus in reach: no connection, the one line only when
// the desktop road was asked for.
TEST(DesktopAgentTest, HeadlessAgentNeverConnects) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    const struct {
        bool useGui;
        std::vector<std::string> env;
        size_t noSessionLines;
    } cases[] = {
        {false, {"DISPLAY=:99"}, 0},
        {true, {"-u", "DISPLAY"}, 1},
    };
    for (const auto& c : cases) {
        AgentOnBus agent(bus, c.useGui, c.env);
        ASSERT_TRUE(agent.Started()) << agent.Log();
        EXPECT_FALSE(HasConnectionOf(bus, agent.Process().pid()));
        EXPECT_EQ(testsupport::StopAgent(agent.Process(), SIGTERM, std::chrono::seconds(30)), 0) << agent.Log();
        const std::string log = agent.Log();
        EXPECT_EQ(CountOf(log, "No desktop session"), c.noSessionLines) << log;
        EXPECT_EQ(CountOf(log, "session bus"), c.noSessionLines) << log;
    }
}

}  // namespace desktop_agent_test
