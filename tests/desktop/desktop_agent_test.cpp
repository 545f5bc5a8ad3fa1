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
    // The asking needs a connection of its own, which then shows up in the bus's list and has to
    // be left out by its unique name.
    sd_bus* client = bus.Connect();
    if (client == nullptr) {
        ADD_FAILURE() << "no client connection";
        return pids;
    }
    const char* self = nullptr;
    sd_bus_get_unique_name(client, &self);
    char** names = nullptr;
    EXPECT_GE(sd_bus_list_names(client, &names, nullptr), 0);
    // The list ends with a null pointer, and both the strings and the array belong to the caller.
    // After a failed call names is still null and the loop does not start.
    for (char** n = names; n != nullptr && *n != nullptr; ++n) {
        // Names that begin with a colon are the unique ones, one per connection. Well-known names
        // are skipped, or a connection that owns one would be counted twice.
        if ((*n)[0] == ':' && (self == nullptr || std::string(*n) != self)) {
            sd_bus_creds* creds = nullptr;
            pid_t pid = 0;
            // A connection may leave between the listing and this question; it is then passed over
            // without failing the test.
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

// Looks at the bus once, without waiting, so callers ask only when the agent's state is settled:
// after its start or after its exit.
bool HasConnectionOf(const PrivateSessionBus& bus, pid_t pid) {
    for (pid_t p : ConnectionPids(bus)) {
        if (p == pid) return true;
    }
    return false;
}

// Counts without overlap, as the search goes on behind each match: "aa" is found twice in "aaaa".
// The searched text must not be empty, or the position would never advance.
size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The constructor writes the configuration and starts the agent; it does not wait, so a test calls
// Started before it looks at the bus.
class AgentOnBus {
public:
    // useGui false: the launch configuration turns the desktop road off.
    // extraConfig: more of the configuration's keys, each with its comma.
    AgentOnBus(const PrivateSessionBus& bus, bool useGui, std::vector<std::string> env,
               const std::string& extraConfig = ", \"management_server\": {\"host\": \"127.0.0.1:1\"}")
        : home_("desktop-agent-") {
        // The configuration names this folder by the relative path "storage". It is made before
        // the start, and Started and Log read from it.
        storage_ = home_.path() + "/storage";
        EXPECT_EQ(::mkdir(storage_.c_str(), 0700), 0);
        const std::string config = home_.path() + "/agent.json";
        EXPECT_TRUE(testsupport::WriteFile(
            config, std::string("{\"use_gui\": ") + (useGui ? "true" : "false") +
                        ", \"storage_path\": \"storage\", \"device_name\": \"desktop-box\"" + extraConfig + "}\n"));
        // env's unsettings must come before any assignment.
        std::vector<std::string> args = {"-u", "WAYLAND_DISPLAY"};
        // env reads its own options first, then assignments, then the command with its arguments.
        // So the case's entries precede the bus address, and the agent's binary and its options
        // come last.
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), QUORBEL_AGENT_BINARY, "--config", config});
        // env changes the environment of the child alone and then becomes the agent by exec, so
        // the process id stays the same. The tests rely on this when they compare pid() with the
        // bus's connections.
        agent_ = std::make_unique<testsupport::AgentProcess>("/usr/bin/env", home_.path(), args);
    }

    testsupport::AgentProcess& Process() { return *agent_; }
    const std::string& Storage() const { return storage_; }
    bool Started() { return testsupport::WaitAgentStarted(*agent_, storage_, std::chrono::seconds(60)); }
    // Joins the log file and the captured output, so CountOf on this text counts over both.
    std::string Log() { return testsupport::ReadAgentLog(storage_) + agent_->Output(); }

private:
    // Declared before agent_ and so destroyed after it: the folder is still there while the
    // process object is torn down.
    testsupport::TempDir home_;
    std::string storage_;
    std::unique_ptr<testsupport::AgentProcess> agent_;
};

TEST(DesktopAgentTest, DesktopRoadConnectsAndLeavesTheBusOnSigterm) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    AgentOnBus agent(bus, true, {"DISPLAY=:99"});
    ASSERT_TRUE(agent.Started()) << agent.Log();
    // Kept in a variable because it is needed again after the process has ended.
    const pid_t pid = agent.Process().pid();
    EXPECT_TRUE(HasConnectionOf(bus, pid));
    EXPECT_EQ(testsupport::StopAgent(agent.Process(), SIGTERM, std::chrono::seconds(30)), 0) << agent.Log();
    // The same question was answered with yes before the stop, so a no here means the connection
    // was there and has gone.
    EXPECT_FALSE(HasConnectionOf(bus, pid));
    EXPECT_EQ(agent.Log().find("No desktop session"), std::string::npos);
}

// Headless, with the bus in reach: no connection, the one line only when
// the desktop road was asked for.
TEST(DesktopAgentTest, HeadlessAgentNeverConnects) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    // WAYLAND_DISPLAY is unset in both cases by AgentOnBus, so DISPLAY alone decides whether a
    // desktop session is found.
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
        // Any further mention of the session bus, such as a failed attempt to connect, would raise
        // this count above the expected one.
        EXPECT_EQ(CountOf(log, "session bus"), c.noSessionLines) << log;
    }
}

}  // namespace desktop_agent_test

namespace desktop_agent_test {

// A first start without configuration on the desktop road: the hint, as a
// notification and a line, and exit code 3; nothing starts again.
TEST(DesktopAgentTest, AFirstStartWithoutConfigurationShowsTheHintAndExitsWithThree) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    FakeService server(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       [](const FakeService::Call&, sd_bus_message* reply) {
                           return sd_bus_message_append(reply, "u", 1u);
                       });
    testsupport::TempDir home("desktop-hint-");
    // Started without AgentOnBus, which would write a configuration and pass it along.
    // XDG_DATA_HOME leads into the fresh folder, so the default storage place holds no
    // configuration either.
    testsupport::AgentProcess agent("/usr/bin/env", home.path(),
                                    {"-u", "WAYLAND_DISPLAY", "DISPLAY=:99", "XDG_DATA_HOME=" + home.path() + "/data",
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), QUORBEL_AGENT_BINARY});
    // No signal is sent: the agent has to end by itself within the time limit.
    EXPECT_EQ(agent.WaitExit(std::chrono::seconds(60)), 3) << agent.Output();
    // Read after the exit, so no later call can follow and the count covers the whole run.
    const std::vector<FakeService::Call> calls = server.Calls();
    ASSERT_EQ(calls.size(), 1u) << agent.Output();
    EXPECT_EQ(calls[0].member, "Notify");
    ASSERT_EQ(calls[0].strings.size(), 4u);
    // The strings are app name, icon, summary and body in that order, so index 3 is the body.
    EXPECT_NE(calls[0].strings[3].find("sync.conf"), std::string::npos) << calls[0].strings[3];
    EXPECT_NE(calls[0].strings[3].find("--config"), std::string::npos) << calls[0].strings[3];
    // The printed line repeats the notification's body word for word, and exactly once.
    EXPECT_EQ(CountOf(agent.Output(), calls[0].strings[3]), 1u) << agent.Output();
}

}  // namespace desktop_agent_test

namespace desktop_agent_test {

// An empty result stands for a failed read as well as an empty icon name. The tray test uses this
// twice: while polling, a failure just means not yet, and after the stop it is the expected
// answer.
std::string IconNameOf(sd_bus* bus, const std::string& item) {
    char* name = nullptr;
    if (sd_bus_get_property_string(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconName",
                                   nullptr, &name) < 0)
        return std::string();
    std::string out = name ? name : "";
    // The property is handed over as an allocated string, which is released once it has been
    // copied.
    free(name);
    return out;
}

// The tray of the real agent: registered with the panel's watcher, its icon
// the error picture once the agent holds an error (here: its listening port
// is taken), and gone with the agent.
TEST(DesktopAgentTest, TheTrayItemRegistersShowsTheAgentsErrorAndLeavesWithTheAgent) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.Address().empty());
    // The handler adds nothing to the reply, since the registration call returns no value.
    FakeService watcher(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        [](const FakeService::Call&, sd_bus_message*) { return 0; });
    // Holds the port from before the agent starts until after it is gone, so the agent cannot get
    // it at any time in the test.
    testsupport::HeldLoopbackPort taken;
    ASSERT_NE(taken.port(), 0);
    // The last argument replaces the default extra configuration, so the management server has to
    // be repeated next to the port.
    AgentOnBus agent(bus, true, {"DISPLAY=:99"},
                     ", \"management_server\": {\"host\": \"127.0.0.1:1\"}, \"listening_port\": " +
                         std::to_string(taken.port()));
    ASSERT_TRUE(agent.Started()) << agent.Log();
    // The name is made from the process id and a running number: process 1234 gives
    // "org.kde.StatusNotifierItem-1234-1".
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(agent.Process().pid()) + "-1";
    // Registration may come later than the start that Started waits for, and Calls()[0] below
    // needs at least one call.
    ASSERT_TRUE(watcher.WaitForCalls(1)) << agent.Log();
    const FakeService::Call registration = watcher.Calls()[0];
    EXPECT_EQ(registration.member, "RegisterStatusNotifierItem");
    EXPECT_EQ(registration.strings, std::vector<std::string>{item});

    sd_bus* client = bus.Connect();
    ASSERT_NE(client, nullptr);
    // Polled, because the error may reach the icon some time after the item is registered.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return IconNameOf(client, item) == "tray_error"; },
                                       std::chrono::seconds(30)))
        << IconNameOf(client, item) << "\n" << agent.Log();
    EXPECT_EQ(testsupport::StopAgent(agent.Process(), SIGTERM, std::chrono::seconds(30)), 0) << agent.Log();
    // The client is the test's own connection to the bus, so it can still ask after the agent has
    // ended.
    EXPECT_FALSE(NameHasOwner(client, item));
    EXPECT_TRUE(IconNameOf(client, item).empty());
    sd_bus_flush_close_unref(client);
}

}  // namespace desktop_agent_test
