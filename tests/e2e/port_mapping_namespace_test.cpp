// The real agent behind a router made of two network namespaces on a veth
// pair: the router runs the Debian UPnP/NAT-PMP daemon, the agent maps its
// port, the Debian reference clients read what the router holds, and the
// mappings go when the agent stops.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace {

// The agent listens on this port and Lists() expects the same number outside and inside. It must
// lie within 1024-65535, the only range the daemon's allow line in StartRouter() accepts.
constexpr uint16_t kMappedAgentPort = 45123;
constexpr const char* kMappedAgentAddress = "192.168.77.37";
constexpr const char* kMappedRouterAddress = "192.168.77.1";
constexpr std::chrono::seconds kMappingStep{20};

// Output of a shell command, bounded in time.
std::string MappingCommandOutput(const std::string& command) {
    std::string out;
    // The prefix covers a single program with its arguments, so shell builtins or compound
    // commands have to be wrapped in "sh -c". Error output is merged in, which lets a failed
    // assertion show it.
    FILE* pipe = ::popen(("timeout 10 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

bool MappingCommandOk(const std::string& command) {
    // True only for exit status 0; a command cut off by timeout ends with 124 and so counts as
    // failed.
    return std::system(("timeout 10 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The router and agent namespaces; both go (with their interfaces) however
// the test ends.
class MappingNamespaces {
public:
    MappingNamespaces() {
        // The process id keeps parallel runs apart: process 4242 gets "qpm-4242-r" and
        // "qpm-4242-a". Two live objects in one process would share the names.
        const std::string id = std::to_string(::getpid());
        router = "qpm-" + id + "-r";
        agent = "qpm-" + id + "-a";
    }
    ~MappingNamespaces() {
        // The result is ignored because after a partial Create() one of the names may not exist.
        // Deleting a namespace also takes the veth ends inside it.
        for (const std::string* name : {&router, &agent})
            if (made_) MappingCommandOk("ip netns del " + *name);
    }

    bool Create(std::string* why) {
        if (::geteuid() != 0) {
            *why = "network namespaces need root";
            return false;
        }
        // Set before the first command, so that the destructor cleans up even when only one of the
        // two namespaces could be added.
        made_ = true;
        if (!MappingCommandOk("ip netns add " + router) || !MappingCommandOk("ip netns add " + agent)) {
            *why = "ip netns add failed";
            return false;
        }
        const std::string r = "ip -n " + router + " ";
        const std::string a = "ip -n " + agent + " ";
        // LAN: lan0 (router) to en0 (agent); WAN: a veth whose far end stays
        // in the router, so the daemon has an external address.
        for (const std::string& step :
             {r + "link add lan0 type veth peer name en0 netns " + agent, r + "link add wan0 type veth peer name wanpeer",
              r + "addr add " + kMappedRouterAddress + "/24 dev lan0", r + "addr add 1.2.3.4/24 dev wan0",
              r + "addr add 10.99.0.1/32 dev lo", r + "link set lo up", r + "link set lan0 up", r + "link set wan0 up",
              r + "link set wanpeer up", a + "addr add " + kMappedAgentAddress + "/24 dev en0", a + "link set lo up",
              a + "link set en0 up", a + "route add default via " + kMappedRouterAddress}) {
            // The first failing step ends the setup, and its full command becomes the reason shown
            // with the skip.
            if (!MappingCommandOk(step)) {
                *why = "could not set up the namespaces: " + step;
                return false;
            }
        }
        return true;
    }

    // A socket made inside the router namespace.
    int RouterSocket(int type) {
        int fd = -1;
        // setns() with CLONE_NEWNET moves only the calling thread, so a short-lived thread enters
        // the namespace and the test's own thread stays where it was. A socket keeps the namespace
        // it was created in, and so remains usable from outside.
        std::thread inside([&] {
            const int ns = ::open(("/var/run/netns/" + router).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            ::close(ns);
        });
        // Joining first makes reading fd here free of a race. It is still -1 if the namespace
        // could not be opened or entered, or the socket not made; otherwise the caller has to
        // close it.
        inside.join();
        return fd;
    }

    std::string router;
    std::string agent;

private:
    bool made_ = false;
};

class PortMappingNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A machine without root or namespace support skips the test, while a missing tool below
        // fails it. GTEST_SKIP returns from SetUp(), so nothing after it runs.
        if (!spaces.Create(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
        for (const char* tool : {"miniupnpd", "upnpc", "natpmpc", "nft"})
            ASSERT_TRUE(MappingCommandOk(std::string("sh -c 'command -v ") + tool + "'")) << tool << " is not installed";
        // Forwarding is dropped by default, and the three miniupnpd chains start empty, hooked in
        // by jumps. They are loaded before StartRouter(), so the daemon finds them in place.
        const std::string rules = root.path() + "/router.nft";
        ASSERT_TRUE(testsupport::WriteFile(
            rules,
            "table inet filter {\n"
            "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
            "  chain miniupnpd { }\n"
            "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
            "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
            "  chain prerouting_miniupnpd { }\n"
            "  chain postrouting_miniupnpd { }\n"
            "}\n"));
        ASSERT_TRUE(MappingCommandOk("ip netns exec " + spaces.router + " nft -f " + rules));
        home = root.path() + "/agent";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(Storage().c_str(), 0700), 0);
        // The configuration turns port mapping on and shares no folder. The management server is a
        // loopback address within the agent's own namespace, where the test starts no server.
        ASSERT_TRUE(testsupport::WriteFile(
            home + "/agent.json", "{\n  \"device_name\": \"mapper\",\n  \"use_gui\": false,\n  \"storage_path\": \"" +
                                      Storage() + "\",\n  \"listening_port\": " + std::to_string(kMappedAgentPort) +
                                      ",\n  \"use_upnp\": true,\n  \"management_server\": {\"host\": \"127.0.0.1:1\"},\n"
                                      "  \"shared_folders\": []\n}\n"));
    }
    void TearDown() override {
        // The agent goes first, while its router is still there. Both processes end before the
        // fixture's members are destroyed, and with them the namespaces they run in.
        agentProcess.reset();
        daemon.reset();
    }

    std::string Storage() const { return home + "/storage"; }

    void StartRouter(bool natPmp) {
        // Each mode has its own directory, so leases of the first router never reach the second. A
        // second call with the same mode in one test would fail at mkdir.
        const std::string dir = root.path() + (natPmp ? "/router-b" : "/router-a");
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        // The daemon takes the first rule that matches, so the allow line has to precede the deny
        // line. Port 0 lets it pick its HTTP port, which clients learn by discovery.
        ASSERT_TRUE(testsupport::WriteFile(dir + "/miniupnpd.conf",
                                           "ext_ifname=wan0\nlistening_ip=lan0\nport=0\nenable_upnp=yes\n"
                                           "enable_natpmp=" + std::string(natPmp ? "yes" : "no") +
                                               "\nsecure_mode=yes\nsystem_uptime=yes\nlease_file=" + dir +
                                               "/leases\nuuid=3e1b2f34-1111-4c5d-9e7f-aabbccddeeff\n"
                                               "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                               "deny 0-65535 0.0.0.0/0 0-65535\n"));
        // With -d the daemon stays in the foreground and writes its messages to the output, which
        // the wait below searches for the sign that it is listening.
        daemon = std::make_unique<testsupport::AgentProcess>(
            "/usr/sbin/ip", dir,
            std::vector<std::string>{"netns", "exec", spaces.router, "miniupnpd", "-d", "-f", dir + "/miniupnpd.conf",
                                     "-P", dir + "/miniupnpd.pid"});
        ASSERT_TRUE(e2e::PollUntil([&] { return daemon->Output().find("HTTP listening on port") != std::string::npos; },
                                   kMappingStep))
            << daemon->Output();
    }
    void StopRouter() {
        daemon->Signal(SIGTERM);
        daemon->WaitExit(kMappingStep);
        daemon.reset();
    }
    void StartAgent() {
        // "ip netns exec" replaces itself with the program it runs, so a signal sent to this
        // process reaches the agent itself.
        agentProcess = std::make_unique<testsupport::AgentProcess>(
            "/usr/sbin/ip", home,
            std::vector<std::string>{"netns", "exec", spaces.agent, QUORBEL_AGENT_BINARY, "--config",
                                     home + "/agent.json"});
        ASSERT_TRUE(testsupport::WaitAgentStarted(*agentProcess, Storage(), kMappingStep)) << agentProcess->Output();
    }
    void StopAgent() {
        // A clean exit with status 0 within the time limit is part of what is tested, because the
        // agent withdraws its mappings while stopping.
        EXPECT_EQ(testsupport::StopAgent(*agentProcess, SIGTERM, kMappingStep), 0) << agentProcess->Ending();
        agentProcess.reset();
    }
    // Asked from the agent's namespace, since discovery has to come from the router's LAN side.
    std::string RouterList() { return MappingCommandOutput("ip netns exec " + spaces.agent + " upnpc -l"); }
    static bool Lists(const std::string& list, const char* protocol) {
        const std::string port = std::to_string(kMappedAgentPort);
        return list.find(std::string(protocol) + " " + port + "->" + kMappedAgentAddress + ":" + port) !=
               std::string::npos;
    }
    std::string Log() { return testsupport::ReadAgentLog(Storage()); }

    // Declared first and therefore destroyed last, after the process objects and the temporary
    // folder.
    MappingNamespaces spaces;
    testsupport::TempDir root{"port-mapping-"};
    std::string home;
    std::unique_ptr<testsupport::AgentProcess> daemon;
    std::unique_ptr<testsupport::AgentProcess> agentProcess;
};

TEST_F(PortMappingNamespaceTest, TheAgentMapsItsPortOnTheRouterAndRemovesItWhenItStops) {
    // UPnP alone: the router keeps the agent's own descriptions.
    StartRouter(false);
    StartAgent();
    std::string list;
    EXPECT_TRUE(e2e::PollUntil(
        [&] {
            // The list is kept outside the lambda so that the checks after the wait, and the
            // failure message, use the last one read.
            list = RouterList();
            return list.find("'Orvanti Quorbel Agent (TCP)'") != std::string::npos &&
                   list.find("'Orvanti Quorbel Agent (UDP)'") != std::string::npos;
        },
        kMappingStep))
        << list << Log();
    EXPECT_TRUE(Lists(list, "TCP")) << list;
    EXPECT_TRUE(Lists(list, "UDP")) << list;

    // A location outside the subnet, announced from the router itself.
    const int listener = spaces.RouterSocket(SOCK_STREAM);
    const int announcer = spaces.RouterSocket(SOCK_DGRAM);
    ASSERT_GE(listener, 0);
    ASSERT_GE(announcer, 0);
    sockaddr_in foreign{};
    foreign.sin_family = AF_INET;
    foreign.sin_port = htons(5555);
    ::inet_pton(AF_INET, "10.99.0.1", &foreign.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&foreign), sizeof(foreign)), 0);
    // The kernel completes connections to a listening socket without accept(), so an attempt by
    // the agent would stay queued for the poll further down.
    ASSERT_EQ(::listen(listener, 4), 0);
    sockaddr_in agentSsdp{};
    agentSsdp.sin_family = AF_INET;
    agentSsdp.sin_port = htons(1900);
    ::inet_pton(AF_INET, kMappedAgentAddress, &agentSsdp.sin_addr);
    // The announcement is sent straight to the agent's address on port 1900, although its HOST
    // header names the multicast group.
    const std::string notify = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
                               "NTS: ssdp:alive\r\nLOCATION: http://10.99.0.1:5555/rootDesc.xml\r\n\r\n";
    // Again until it is heard: a network reload closes the listener for a moment.
    EXPECT_TRUE(e2e::PollUntil(
        [&] {
            ::sendto(announcer, notify.data(), notify.size(), 0, reinterpret_cast<sockaddr*>(&agentSsdp),
                     sizeof(agentSsdp));
            return Log().find("Found host at 10.99.0.1, but that is not on the local network") != std::string::npos;
        },
        kMappingStep))
        << Log();
    // Checked only after the log line has shown that the agent judged the location. A timeout of
    // zero just asks whether a connection is queued, and 0 means none.
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the agent connected to a location outside its subnet";
    ::close(listener);
    ::close(announcer);

    StopAgent();
    // Read before StopRouter(), because upnpc needs the running daemon to answer.
    list = RouterList();
    EXPECT_FALSE(Lists(list, "TCP")) << list;
    EXPECT_FALSE(Lists(list, "UDP")) << list;
    StopRouter();

    // With NAT-PMP as well: the reference client sees the router, the agent
    // learns the external address, and a stop leaves nothing behind.
    StartRouter(true);
    // Both agent runs use the same storage folder. Searching from this offset keeps lines logged
    // by the first run out of the NAT-PMP check.
    const size_t before = Log().size();
    StartAgent();
    // The daemon labels the rules it made or took over for NAT-PMP.
    const std::string port = std::to_string(kMappedAgentPort);
    EXPECT_TRUE(e2e::PollUntil(
        [&] {
            // Here the descriptions differ from the first half: the wait is for 'NAT-PMP 45123
            // tcp' and its udp counterpart.
            list = RouterList();
            return list.find("'NAT-PMP " + port + " tcp'") != std::string::npos &&
                   list.find("'NAT-PMP " + port + " udp'") != std::string::npos;
        },
        kMappingStep))
        << list << Log();
    EXPECT_EQ(Log().find("NAT-PMP: Unable to map port", before), std::string::npos);
    // The address expected in the answer is the one Create() put on wan0, the interface the
    // daemon's configuration names as external.
    const std::string reference =
        MappingCommandOutput("ip netns exec " + spaces.agent + " natpmpc -g " + kMappedRouterAddress);
    EXPECT_NE(reference.find("Public IP address : 1.2.3.4"), std::string::npos) << reference;
    list = RouterList();
    EXPECT_TRUE(Lists(list, "TCP")) << list;
    EXPECT_TRUE(Lists(list, "UDP")) << list;
    StopAgent();
    list = RouterList();
    EXPECT_FALSE(Lists(list, "TCP")) << list;
    EXPECT_FALSE(Lists(list, "UDP")) << list;
    StopRouter();
}

}  // namespace
