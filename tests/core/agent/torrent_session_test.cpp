// The network session: the listening port it chooses and how it walks the
// range, the bind error when nothing can be bound, its states, the port
// mapping it asks for at the ticks, the bounded waits of its shutdown, and
// the rate limits it applies and waits for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/discovery/NetworkState.h"
#include "core/state/config/SyncConfig.h"
#include "core/agent/NetworkChange.h"
#include "core/state/SettingsFile.h"
#include "core/agent/TorrentSession.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/ConnectionPool.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/NetTestPipes.h"
#include "net/PortBinding.h"
#include "net/PortMapping.h"
#include "net/mapping/MappingTestSupport.h"
#include "net/QuietCoreLink.h"
#include "net/ServiceConnection.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpServer.h"
#include "support/LoopbackConnect.h"
#include "util/SyncPlatformApi.h"
#include "util/time/MonotonicClock.h"

namespace torrent_session_test {

// Records the ports tried; refuses those the test says are taken. No
// socket is made: the UDP families count as bound without pools.
class RecordingBinding final : public PortBinding {
public:
    RecordingBinding() : PortBinding(nullptr) {}

    // One entry for each port tried over TCP, in order and refused ones included, so the last
    // entry is the port that was bound, or the last one refused when nothing was free.
    std::vector<uint16_t> attempts;
    // Asked after the attempt has been recorded. The default refuses nothing, so the first try
    // succeeds.
    std::function<bool(uint16_t)> taken = [](uint16_t) { return false; };
    // Whether the session may pick a port by itself. With false and a configured port of 0,
    // BindListeningPort tries nothing and asks the agent to shut down.
    bool autoSelect = true;

protected:
    bool CanAutoSelectPort() override { return autoSelect; }
    ConnectionPool* GetUdp4Pool() override { return nullptr; }
    ConnectionPool* GetUdp6Pool() override { return nullptr; }
    // Looks at the IPv4 address alone, so a port offered for both families counts as one attempt.
    // Returning false is what sends the session on to the next port of its walk.
    bool BindTcp(const SockAddr& ipv4, const SockAddr&) override {
        attempts.push_back(ipv4.port);
        return !taken(ipv4.port);
    }
    // Succeeds for any port, so the outcome of an attempt rests on BindTcp and the test's taken
    // function.
    bool BindUdp(ConnectionPool*, const SockAddr&) override { return true; }
};

// Writes each mapping request down as a short text in call order, with no router behind it, so a
// test can compare a whole sequence at once. Port 20000 mapped over UPnP for TCP only becomes
// "upnp 20000 tcp", and a NAT-PMP request with port 0, the release, becomes "natpmp 0".
class RecordingMapping final : public PortMapping {
public:
    void MapUpnp(uint32_t, uint16_t port, bool tcpOnly) override {
        calls.push_back("upnp " + std::to_string(port) + (tcpOnly ? " tcp" : ""));
    }
    // Runs done inside the call when removalCompletes is set and drops it otherwise, which keeps a
    // shutdown waiting for the answer until its time is up.
    void RemoveUpnpMappings(std::function<void()> done) override {
        calls.push_back("remove upnp");
        if (removalCompletes) done();
    }
    void StopUpnp() override { calls.push_back("stop upnp"); }
    void MapNatPmp(uint32_t, uint16_t port) override { calls.push_back("natpmp " + std::to_string(port)); }
    void StopNatPmp() override { calls.push_back("stop natpmp"); }
    // Reports a port for TCP only; the UDP answer is 0 whatever the test sets.
    uint16_t GetNatPmpPort(bool tcp) const override { return tcp ? natPmpTcpPort : 0; }

    // Hands out the calls so far and leaves the list empty, so the next comparison sees only what
    // came after this one.
    std::vector<std::string> Take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    bool removalCompletes = true;
    uint16_t natPmpTcpPort = 0;
};

// Keeps the code and reason of a requested shutdown for the test to read; nothing is shut down by
// it.
class ShutdownRecordingLink final : public QuietCoreLink {
public:
    void PostShutdown(int32_t code, const std::string& reason) override { shutdowns.emplace_back(code, reason); }
    std::vector<std::pair<int32_t, std::string>> shutdowns;
};

// The reload's host with nothing to do; the bind-port check reads the
// configured and the bound port as the agent does.
class BindCheckHost final : public NetworkChangeHost {
public:
    bool IsShuttingDown() override { return false; }
    void StopCore(int, int) override {}
    void StartCore(int) override {}
    void NotifyNetworkReloaded() override {}
    // Leaves text as it was when there is no entry for the code.
    bool FindCoreError(int64_t code, std::string* text) override {
        auto it = errors.find(code);
        if (it == errors.end()) return false;
        *text = it->second;
        return true;
    }
    // Holds one text per code: an error raised again replaces its earlier text. The remaining
    // arguments are not kept.
    void AddCoreError(int, int64_t code, const std::string& text, int64_t, int64_t) override { errors[code] = text; }
    void RemoveCoreError(int64_t code) override { errors.erase(code); }
    // A coroutine without anything to wait for, which ends the first time it is resumed.
    CoTask::LazyTask StopTorrentNetwork() override { co_return; }
    void StartTorrentNetwork() override {}
    void DropTunnelChecks() override {}
    std::vector<ConnectionPool*> GetConnectionPools() override { return {}; }
    void RebindListenSockets(bool) override {}

    std::map<int64_t, std::string> errors;
};

// A pool whose one loop turn the test lets happen.
class HeldPool {
public:
    // The thread waits for turn, runs the timers one time and from then on only sleeps until the
    // pool is stopped. Whoever waits for a loop turn of this pool is thus held until LetItLoop and
    // gets exactly one. The thread is started in the constructor's body because it uses turn at
    // once, and by then the members declared after pool exist too.
    HeldPool() : pool("held", 3, false, 0) {
        pool.StartNetworkThread([this] {
            turn.get_future().wait();
            pool.RunTimers(GetMonotonicMicros());
            while (!pool.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~HeldPool() {
        // The thread has to leave its wait for turn first; before that it cannot notice that the
        // pool was stopped.
        LetItLoop();
        pool.Stop();
    }
    void LetItLoop() {
        // A promise takes its value once and throws std::future_error at a second set_value. The
        // flag lets a test release the pool and the destructor call this again.
        if (!released_) turn.set_value();
        released_ = true;
    }

    ConnectionPool pool;
    std::promise<void> turn;

private:
    bool released_ = false;
};

// Runs the session, which is reached through static functions, with a recorder in place of the
// port mapping. The session, the global settings and the rate limits outlive a test, so SetUp
// saves the settings the tests change and TearDown stops the session and puts everything back.
class TorrentSessionTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*settings);
        {
            SettingsLockGuard lock(GetSettingsLock());
            // The braces fill Saved by position, so this order must match the order of its fields.
            saved_ = {g_coreSettings.bind_port, g_coreSettings.actual_bind_port, g_coreSettings.max_ul_rate,
                      g_coreSettings.max_dl_rate, g_coreSettings.rate_limit_local_peers};
        }
        // The session shares the recorder with the fixture, so its requests can be read from
        // mapping->calls while it runs and after it stopped.
        TorrentSession::SetPortMapping(mapping);
    }
    void TearDown() override {
        // Ends the session in whatever state the test left it, and does so while the recorder is
        // still set: stopping a running session calls StopNatPmp and StopUpnp on the mapping.
        EXPECT_TRUE(RunToEnd(TorrentSession::Stop(scheduler)));
        TorrentSession::SetPortMapping(nullptr);
        Net::SetUdpManagers(nullptr, nullptr);
        // Takes away the upload limit of 102400 that the rate limit test leaves in the globals,
        // which would otherwise hold for later tests.
        Net::GetGlobals().SetLimits(Net::Globals::kNoLimit, false, Net::Globals::kNoLimit, false, 0);
        {
            SettingsLockGuard lock(GetSettingsLock());
            g_coreSettings.bind_port = saved_.bind_port;
            g_coreSettings.actual_bind_port = saved_.actual_bind_port;
            g_coreSettings.max_ul_rate = saved_.max_ul_rate;
            g_coreSettings.max_dl_rate = saved_.max_dl_rate;
            g_coreSettings.rate_limit_local_peers = saved_.rate_limit_local_peers;
        }
        MessageThreadFixture::TearDown();
    }

    // A configured port of 0 leaves the choice to the session. The kept port is the one remembered
    // from an earlier binding; BindListeningPort tries it first when it lies in the range and
    // stores its own result in the same field.
    static void Ports(int32_t configured, int32_t kept) {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.bind_port = configured;
        g_coreSettings.actual_bind_port = kept;
    }
    static int32_t ActualPort() {
        SettingsLockGuard lock(GetSettingsLock());
        return g_coreSettings.actual_bind_port;
    }
    // Resumes the coroutine until it ends; false when it still runs after
    // that many turns.
    static bool RunToEnd(CoTask::LazyTask task, int turns = 100) {
        // ResumeInnermost returns true while the coroutine has more to do. The test clock is not
        // moved between turns, so a call with turns = 1 shows a task that ends without a single
        // wait.
        for (int i = 0; i < turns; ++i)
            if (!task.ResumeInnermost()) return true;
        return false;
    }
    // Takes the session through both steps, Start to kStarted and Run to kRunning. A failed ASSERT
    // in here ends this helper only, not the test that called it.
    void StartRunning() {
        TorrentSession::Start(settings);
        TorrentSession::Run(settings);
        ASSERT_EQ(TorrentSession::GetState(), TorrentSession::kRunning);
    }
    // Finds the text anywhere within a line, so a caller can leave out the start or the end of a
    // log line.
    static bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<RecordingMapping> mapping = std::make_shared<RecordingMapping>();
    CoUtil::Scheduler scheduler{0, 0};

private:
    // The fields stand in the order in which SetUp lists the values; a new one has to be added at
    // the same place in both, and in TearDown.
    struct Saved {
        int32_t bind_port;
        int32_t actual_bind_port;
        int32_t max_ul_rate;
        int32_t max_dl_rate;
        uint8_t rate_limit_local_peers;
    } saved_{};
};

// Each case sets the configured and the kept port and compares the ports tried. With 64999 kept
// and both 64999 and 65000 taken, the walk tries 64999, then 65000, then wraps to 10000 and binds
// there. A configured port takes precedence over the kept one: 30000 is tried before 20000 is
// thought of, and when it is taken the next try is 30001.
TEST_F(TorrentSessionTest, TheFirstPortAndTheWalkThroughTheRange) {
    struct Case {
        const char* name;
        int32_t configured;
        int32_t kept;
        std::set<uint16_t> taken;
        std::vector<uint16_t> attempts;  // empty: one random port
    };
    const Case cases[] = {
        {"a kept port below 10000 is not reused", 0, 8888, {}, {}},
        {"a kept port in the range is tried first", 0, 20000, {}, {20000}},
        {"past 65000 the walk starts again at 10000", 0, 64999, {64999, 65000}, {64999, 65000, 10000}},
        {"a configured port above 65000 is never tried", 65100, 0, {}, {10000}},
        {"a taken configured port moves on", 30000, 20000, {30000}, {30000, 30001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ports are set anew for each case, because the binding of the case before has stored
        // its own port as the kept one.
        Ports(c.configured, c.kept);
        RecordingBinding binding;
        binding.taken = [&](uint16_t port) { return c.taken.count(port) != 0; };
        const SockAddr wildcard = SockAddr::MakeAny(true);
        TorrentSession::BindListeningPort(binding, wildcard);
        ASSERT_FALSE(binding.attempts.empty());
        // A random first port cannot be named in the table, so only its range is checked: one
        // attempt, from 10000 to 64999.
        if (c.attempts.empty()) {
            ASSERT_EQ(binding.attempts.size(), 1u);
            EXPECT_GE(binding.attempts[0], 10000);
            EXPECT_LE(binding.attempts[0], 64999);
        } else {
            EXPECT_EQ(binding.attempts, c.attempts);
        }
        // The last port tried is the one that worked, and it becomes the kept port for the next
        // start.
        EXPECT_EQ(ActualPort(), binding.attempts.back());
        SockAddr listen;
        ASSERT_TRUE(TorrentSession::GetListenAddress(&listen));
        SockAddr expected = wildcard;
        // The stored listen address carries the configured port, not the bound one. With 0
        // configured and 20000 bound its port is 0, so a later comparison notices a changed
        // setting and not the session's own choice.
        expected.port = static_cast<uint16_t>(c.configured);
        EXPECT_EQ(listen, expected);
    }
}

// Nothing bound at all is no success: the port becomes 0, the core's bind
// error stands, and port mapping is never asked to map port 0.
TEST_F(TorrentSessionTest, EveryPortTakenLeavesNoPortRaisesTheBindErrorAndMapsNothing) {
    Ports(0, 20000);
    RecordingBinding binding;
    binding.taken = [](uint16_t) { return true; };
    TorrentSession::BindListeningPort(binding, SockAddr::MakeAny(true));
    // The walk starts at the kept port 20000 and has to wrap to reach the ports below it. The set
    // shows that no port is tried twice, and its two ends show that both 10000 and 65000 are
    // included.
    EXPECT_EQ(binding.attempts.size(), PortBinding::kAutoPortCount);
    const std::set<uint16_t> distinct(binding.attempts.begin(), binding.attempts.end());
    EXPECT_EQ(distinct.size(), binding.attempts.size());
    EXPECT_EQ(*distinct.begin(), 10000);
    EXPECT_EQ(*distinct.rbegin(), 65000);
    EXPECT_EQ(ActualPort(), 0);

    BindCheckHost host;
    NetworkChange change(host);
    change.UpdateBindPortError();
    ASSERT_EQ(host.errors.count(SE_BIND_PORT_BUSY), 1u);
    // rfind with position 0 matches at the start only, so this is a prefix test that leaves the
    // text in the parentheses open.
    EXPECT_EQ(host.errors[SE_BIND_PORT_BUSY].rfind("Bind port 0 is busy (", 0), 0u);

    StartRunning();
    TorrentSession::RefreshSettings(true, false, 5);
    // With no bound port these ticks send nothing, yet they do not use up the request: the first
    // tick after a port exists sends it.
    for (int i = 0; i < 3; ++i) TorrentSession::Tick(CoreNow);
    EXPECT_TRUE(mapping->Take().empty());
    // Once a port is bound the request that was due goes out.
    Ports(0, 20001);
    TorrentSession::Tick(CoreNow);
    EXPECT_EQ(mapping->Take(), std::vector<std::string>{"upnp 20001"});
}

// Configured port 0 asks for an automatic choice, which this binding denies. The session then
// tries no port, leaves the kept port 20000 alone and reports through the core link that it needs
// one.
TEST_F(TorrentSessionTest, NoPortToChooseShutsTheAgentDown) {
    NetCoreLink* previous = Net::GetCoreLink();
    ShutdownRecordingLink link;
    Net::SetCoreLink(&link);
    Ports(0, 20000);
    RecordingBinding binding;
    binding.autoSelect = false;
    TorrentSession::BindListeningPort(binding, SockAddr::MakeAny(true));
    // The link lives on this test's stack, so the previous one goes back before the first ASSERT
    // that could leave the test.
    Net::SetCoreLink(previous);
    EXPECT_TRUE(binding.attempts.empty());
    ASSERT_EQ(link.shutdowns.size(), 1u);
    EXPECT_EQ(link.shutdowns[0].first, -2);
    EXPECT_EQ(link.shutdowns[0].second, "Listening port must be specified");
    EXPECT_EQ(ActualPort(), 20000);
}

// Walks the states from stopped to started to running and back, repeating calls on the way. A
// second Start must not build another HTTP pool, which the unchanged pointer shows, and a second
// Run must leave the session running.
TEST_F(TorrentSessionTest, EachTransitionHappensOnceAndOnlyFromItsState) {
    TorrentSession::Start(settings);
    ASSERT_EQ(TorrentSession::GetState(), TorrentSession::kStarted);
    HttpConnectionPool* pool = TorrentSession::GetHttpPool();
    ASSERT_NE(pool, nullptr);
    TorrentSession::Start(settings);
    EXPECT_EQ(TorrentSession::GetHttpPool(), pool);
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStarted);

    // Not running: the pause ends at once and stops nothing.
    EXPECT_TRUE(RunToEnd(TorrentSession::Pause(scheduler), 1));
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStarted);
    EXPECT_TRUE(mapping->Take().empty());

    TorrentSession::Run(settings);
    TorrentSession::Run(settings);
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kRunning);
    EXPECT_TRUE(RunToEnd(TorrentSession::Stop(scheduler)));
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStopped);
    EXPECT_EQ(TorrentSession::GetHttpPool(), nullptr);
    // One pair of calls, NAT-PMP before UPnP: the services are stopped a single time although Run
    // was called twice.
    EXPECT_EQ(mapping->Take(), (std::vector<std::string>{"stop natpmp", "stop upnp"}));

    // A started session stops without its services.
    TorrentSession::Start(settings);
    EXPECT_NE(TorrentSession::GetHttpPool(), nullptr);
    // One turn is enough, because a session that never ran has no services to end and does not
    // touch the port mapping.
    EXPECT_TRUE(RunToEnd(TorrentSession::Stop(scheduler), 1));
    EXPECT_TRUE(mapping->Take().empty());
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStopped);
}

TEST_F(TorrentSessionTest, PauseStopsTheUdpManagersAndRunResumesThePools) {
    ConnectionPool udp("UDP4", 0, false, 0);
    udp.StartNetworkThread([&] { udp.RunLoop(); });
    Net::SetUdpManagers(&udp, nullptr);
    StartRunning();

    // Pausing leads back to kStarted and not to kStopped, so a later Run can take the session up
    // again. The UDP pool is stopped and accepts nothing more on the way.
    EXPECT_TRUE(RunToEnd(TorrentSession::Pause(scheduler)));
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStarted);
    EXPECT_TRUE(udp.stopped());
    EXPECT_FALSE(udp.accepting());
    EXPECT_EQ(mapping->Take(), (std::vector<std::string>{"stop natpmp", "stop upnp"}));

    TorrentSession::Run(settings);
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kRunning);
    EXPECT_FALSE(udp.paused());
    EXPECT_TRUE(udp.accepting());
    // A stopped pool is idle, not a pool that never answers.
    EXPECT_TRUE(RunToEnd(TorrentSession::Pause(scheduler)));
    // The pool is destroyed when this test returns, before TearDown stops the session, so the
    // session has to lose its pointer here.
    Net::SetUdpManagers(nullptr, nullptr);
}

// A network restart suspends the HTTP pool; the pool, its thread and its
// queue stay.
TEST_F(TorrentSessionTest, PauseAndRunKeepTheHttpPoolAndItsThread) {
    StartRunning();
    HttpConnectionPool* pool = TorrentSession::GetHttpPool();
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(RunToEnd(TorrentSession::Pause(scheduler)));
    ASSERT_EQ(TorrentSession::GetHttpPool(), pool);
    // The task runs on the pool's thread and refers to this local promise; waiting for its value
    // keeps the promise alive until the task has set it. A true value shows that the paused pool
    // still has its working thread.
    std::promise<bool> ran;
    ASSERT_TRUE(pool->Post([&] { ran.set_value(pool->IsCurrentThread()); }));
    EXPECT_TRUE(ran.get_future().get());
    // Not running: answered at once.
    EXPECT_EQ(pool->SendRequest(HttpRequest(HTTP_GET, "http://127.0.0.1:9/"))->errorCode, uint64_t(SE_NET_RESTART));

    // Going back to running reuses the same pool object. Only Stop destroys it, and GetHttpPool
    // then returns null.
    TorrentSession::Run(settings);
    EXPECT_EQ(TorrentSession::GetHttpPool(), pool);
    EXPECT_TRUE(RunToEnd(TorrentSession::Stop(scheduler)));
    EXPECT_EQ(TorrentSession::GetHttpPool(), nullptr);
}

TEST_F(TorrentSessionTest, UnchangedBindAddressAndPortNeedNoNewBinding) {
    TorrentSession::Start(settings);
    Ports(0, 20000);
    RecordingBinding binding;
    // Records the current bind address with configured port 0 as the one in use, which is what the
    // checks below compare against.
    TorrentSession::BindListeningPort(binding, TorrentSession::GetBindAddress());
    EXPECT_FALSE(TorrentSession::HasBindAddressChanged(TorrentSession::GetBindAddress()));

    // Only the kept port differs now. It is not part of the compared address, so the setup has
    // nothing to bind and leaves 12345 in place.
    Ports(0, 12345);
    TorrentSession::SetupListeningPort(false, settings);
    EXPECT_EQ(ActualPort(), 12345);

    // The configured port is part of the compared address, so going from 0 to 30000 counts as a
    // change even though the IP address is the same.
    Ports(30000, 12345);
    EXPECT_TRUE(TorrentSession::HasBindAddressChanged(TorrentSession::GetBindAddress()));
}

// Counts ticks rather than time. The first tick after switching on sends the UPnP and the NAT-PMP
// request, the next 1199 send nothing, and the 1200th sends UPnP again but not NAT-PMP.
TEST_F(TorrentSessionTest, PortMappingFollowsTheSwitchAndIsRenewedEvery1200Ticks) {
    StartRunning();
    Ports(0, 20000);
    TorrentSession::RefreshSettings(false, true, 5);
    for (int i = 0; i < 3; ++i) TorrentSession::Tick(CoreNow);
    EXPECT_TRUE(mapping->Take().empty());

    TorrentSession::RefreshSettings(true, true, 5);
    TorrentSession::Tick(CoreNow);
    EXPECT_EQ(mapping->Take(), (std::vector<std::string>{"upnp 20000 tcp", "natpmp 20000"}));
    for (int i = 0; i < 1199; ++i) TorrentSession::Tick(CoreNow);
    EXPECT_TRUE(mapping->Take().empty());
    TorrentSession::Tick(CoreNow);
    EXPECT_EQ(mapping->Take(), std::vector<std::string>{"upnp 20000 tcp"});

    TorrentSession::RefreshSettings(false, true, 5);
    // More ticks than one renewal period, so a renewal still counted after switching off would
    // show up.
    for (int i = 0; i < 1300; ++i) TorrentSession::Tick(CoreNow);
    EXPECT_TRUE(mapping->Take().empty());
    EXPECT_EQ(TorrentSession::GetSettings().stateWord, 5);
}

// Runs the shutdown twice: once with a mapping that answers the removal at once and once with one
// that never does. In the second case the test clock is moved on by hand, one second after each
// resume, so the five seconds pass without real waiting.
TEST_F(TorrentSessionTest, ShutdownWaitsAtMostFiveSecondsForTheMappingsThenStops) {
    struct Case {
        bool removalCompletes;
        int64_t secondsWaited;
    };
    for (const Case& c : {Case{true, 0}, Case{false, 5}}) {
        SCOPED_TRACE(c.removalCompletes);
        StartRunning();
        TorrentSession::RefreshSettings(true, false, 5);
        Ports(0, 20000);
        mapping->removalCompletes = c.removalCompletes;
        // A port other than 0 tells the shutdown that NAT-PMP holds a mapping, which it gives back
        // by asking for port 0.
        mapping->natPmpTcpPort = 20000;
        // Drops the log lines so far, so that the timeout line of one case is not found in
        // another.
        TakeNewLogTexts();

        CoTask::LazyTask shutdown = TorrentSession::QsShutdown(scheduler);
        for (int64_t second = 0; second < c.secondsWaited; ++second) {
            ASSERT_TRUE(shutdown.ResumeInnermost());
            // The tick stays away from the mapping while the shutdown waits.
            EXPECT_TRUE(TorrentSession::IsShuttingDown());
            // Mapping is switched on and a port is bound, so outside a shutdown this tick would
            // send a request. The exact list of calls below shows that it did not.
            TorrentSession::Tick(CoreNow);
            g_testSteadySeconds.fetch_add(1);
        }
        EXPECT_TRUE(RunToEnd(std::move(shutdown)));
        // The order matters: both kinds of mapping are released while their services still run,
        // and the services are stopped afterwards.
        EXPECT_EQ(mapping->Take(), (std::vector<std::string>{"natpmp 0", "remove upnp", "stop natpmp", "stop upnp"}));
        EXPECT_FALSE(TorrentSession::IsShuttingDown());
        EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStopped);
        const std::vector<std::string> lines = TakeNewLogTexts();
        EXPECT_TRUE(HasLine(lines, "Torrent session shutdown: done waiting"));
        EXPECT_EQ(HasLine(lines, "Torrent session shutdown: port mappings not removed after 5 seconds"),
                  !c.removalCompletes);
    }
}

// A mapping made by NAT-PMP alone: no tick runs once the session stops, so
// the release must leave during the shutdown or the router keeps it an hour.
TEST_F(TorrentSessionTest, ShutdownReleasesTheNatPmpMappingsAtTheRouter) {
    MappingUdpPeer router{"127.0.0.1"};
    ASSERT_TRUE(router.bound());
    Net::StartServicePool();
    ServiceConnectionManager& service = *Net::FindServicePool();
    NatPmpEnvironment env;
    env.localIPv4 = [] { return MappingIPv4("127.0.0.2"); };
    env.netmaskOf = [](uint32_t) { return MappingIPv4("255.0.0.0"); };
    env.gatewayPort = router.port();
    env.bindPort = 0;
    auto real = std::make_shared<PortMapping>(PortMappingSettings{}, env);
    TorrentSession::SetPortMapping(real);
    StartRunning();

    real->MapNatPmp(0, 20000);
    // Each step runs on the service pool's thread, not on the test's own.
    const auto step = [&] { MappingRunOnPool(service, [&] { real->StepNatPmp(); }); };
    sockaddr_in client{};
    step();  // releases what an earlier run left
    // Both requests have the 12 bytes of a NAT-PMP mapping request. The first Receive also fills
    // in the sender's address, where the answer has to go later.
    ASSERT_EQ(router.Receive(&client).size(), 12u);
    ASSERT_EQ(router.Receive().size(), 12u);
    step();  // maps TCP and UDP, asks for the address
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(router.Receive().empty());
    ASSERT_TRUE(router.SendTo(client, MappingBytes({0, 130, 0, 0, 0, 0, 0, 1, 0x4e, 0x20, 0x4e, 0x20, 0, 0, 0x0e, 0x10})));
    // The answer is handled on another thread, so the test waits until the mapped port is known.
    // Without it the shutdown would have no mapping to release.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return real->GetNatPmpPort(true) == 20000; }));

    CoTask::LazyTask shutdown = TorrentSession::QsShutdown(scheduler);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // A real mapping is at work here, so the loop sleeps in real time between turns and gives up
    // at a deadline instead of hanging.
    while (shutdown.ResumeInnermost()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStopped);
    // Port and lifetime 0: every mapping of this host, TCP then UDP.
    EXPECT_EQ(router.Receive(), MappingBytes({0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(router.Receive(), MappingBytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The recorder goes back in before the service pool ends, so TearDown's stop does not reach
    // the real mapping, whose pool is gone by then.
    TorrentSession::SetPortMapping(mapping);
    Net::DestroyServicePool();
}

TEST_F(TorrentSessionTest, WaitForIdlePoolsEndsAfterThirtySecondsNamingTheBusyOnes) {
    ConnectionPool pool("busy", 1, false, 0);
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    // The pool counts as busy for as long as this pipe belongs to it.
    std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(new NetTestSink(&pool, "sink"));
    Net::SetUdpManagers(&pool, nullptr);
    TakeNewLogTexts();

    // Starts as true, so the false found later must have been written by the wait.
    bool idle = true;
    CoTask::LazyTask wait = TorrentSession::WaitPoolsIdle(scheduler, &idle);
    const int64_t start = g_testSteadySeconds;
    while (wait.ResumeInnermost()) {
        // Ends the test if the wait ignores its limit; each turn adds one second, so 30 seconds
        // take 30 turns.
        ASSERT_LT(g_testSteadySeconds - start, 40);
        g_testSteadySeconds.fetch_add(1);
    }
    EXPECT_EQ(g_testSteadySeconds - start, 30);
    EXPECT_FALSE(idle);
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "TorrentSession: pools still busy after 30 seconds: busy (1)"));

    owner.reset();
    // The pipe leaves the pool some time after its last owner is gone, so the count is polled
    // before the second wait, which must then end in one turn.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return pool.pipeCount() == 0; }));
    EXPECT_TRUE(RunToEnd(TorrentSession::WaitPoolsIdle(scheduler, &idle), 1));
    EXPECT_TRUE(idle);
    Net::SetUdpManagers(nullptr, nullptr);
    pool.Stop();
}

// The first resume applies the limits before anything is waited for. The settings count in units
// of 1024, so 100 becomes 102400, while 0 means no limit at all.
TEST_F(TorrentSessionTest, RateLimitsAreAppliedThenEveryRunningPoolLoopsOnce) {
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.max_ul_rate = 100;
        g_coreSettings.max_dl_rate = 0;
        g_coreSettings.rate_limit_local_peers = 1;
    }
    Net::Globals& globals = Net::GetGlobals();
    CoTask::LazyTask apply = TorrentSession::ApplyRateLimitsAndWait(scheduler);
    EXPECT_TRUE(apply.ResumeInnermost());
    EXPECT_EQ(globals.GetUploadLimit(), 102400);
    EXPECT_EQ(globals.GetUploadMode(), 1);
    EXPECT_EQ(globals.GetDownloadLimit(), Net::Globals::kNoLimit);
    EXPECT_EQ(globals.GetDownloadMode(), Net::Globals::kModeNotLimited);
    // No pool runs: nothing to wait for.
    EXPECT_FALSE(apply.ResumeInnermost());

    HeldPool held;
    Net::SetUdpManagers(&held.pool, nullptr);
    CoTask::LazyTask wait = TorrentSession::ApplyRateLimitsAndWait(scheduler);
    // The pool's thread is still held, so no number of resumes can end the wait.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait.ResumeInnermost());
    held.LetItLoop();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !wait.ResumeInnermost(); }));
    Net::SetUdpManagers(nullptr, nullptr);
}

// The real core: its start binds the listening port and runs the session;
// a network reload pauses it, waits for the pools and binds again; the
// core's end stops it.
class CoreSessionTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        // The storage folder is set before the core is created and initialised, so the core works
        // in a temporary directory from its first moment.
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    }
    // The tests end the core themselves, so Destroy may run here a second time. It comes before
    // the old storage path is restored, because a core still alive belongs to the temporary
    // folder.
    void TearDown() override {
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    static uint16_t ListeningPort() {
        SettingsLockGuard lock(GetSettingsLock());
        return static_cast<uint16_t>(g_coreSettings.actual_bind_port);
    }

    // The reload ended since the last call that found it so.
    bool HasReloaded() {
        // Taking the log texts also removes them, so the line is seen by a single call and has to
        // be remembered in reloaded_. The line alone is not enough: the change must have finished
        // as well, which is read under the core lock. The flag is not reset, so it serves one
        // reload per test.
        for (const std::string& line : TakeNewLogTexts()) reloaded_ = reloaded_ || line == "Network reloaded";
        CoreLockGuard lock;
        return reloaded_ && !SyncManager::syncManager->IsNetworkChangeRunning();
    }

    bool reloaded_ = false;
    testsupport::TempDir storage_{"core-session-"};
    std::string previousStorage_;
};

TEST_F(CoreSessionTest, TheCoreListensFromItsStartAndAgainAfterANetworkReload) {
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kRunning);
    const uint16_t port = ListeningPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(PortBinding::GetListeningPort(), port);
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return testsupport::ConnectsToLoopback(port); }, std::chrono::seconds(10)));

    // Drops the lines of the core's start, so the reload is recognised by its own log line.
    TakeNewLogTexts();
    ASSERT_TRUE(mt.PostTask([] { SyncManager::syncManager->ScheduleNetworkChange(NetworkState::WIRED_NETWORK); }));
    ASSERT_TRUE(WaitTicking([&] { return HasReloaded(); }));
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kRunning);
    // The kept port is bound again.
    EXPECT_EQ(ListeningPort(), port);
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return testsupport::ConnectsToLoopback(port); }, std::chrono::seconds(10)));

    SyncManager::Destroy();
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStopped);
    EXPECT_EQ(TorrentSession::GetHttpPool(), nullptr);
}

// The core with a "webui" section: the embedded HTTP server listens from
// the core's start, stops with the session's pause and listens again (on
// the port it had) when the reload binds again; the core's end closes it.
class CoreWebUiSessionTest : public CoreSessionTest {
protected:
    // What the configuration's "webui" section sets before the core starts.
    void SetUp() override {
        savedConfig_ = GetWebUiServerConfig();
        savedEnable_ = g_webUiSettings.webui_enable;
        // Port 0 lets the system pick a free one, which the test reads back from the server. All
        // of this has to be set before the base SetUp starts the core.
        GetWebUiServerConfig().listen = "127.0.0.1:0";
        g_webUiSettings.webui_enable = 1;
        // As the agent's start connects it: the lower layers' storage folder.
        PlatformApi::SetStoragePathReader([] { return std::string(GetStoragePath()); });
        CoreSessionTest::SetUp();
    }
    void TearDown() override {
        // The core ends first, while the reader and the settings it was started with are still in
        // place; only then are they put back.
        CoreSessionTest::TearDown();
        PlatformApi::SetStoragePathReader(nullptr);
        g_webUiSettings.webui_enable = savedEnable_;
        GetWebUiServerConfig() = savedConfig_;
    }

private:
    WebUiServerConfig savedConfig_;
    uint8_t savedEnable_ = 0;
};

TEST_F(CoreWebUiSessionTest, TheWebUiListensFromTheCoreStartAndAgainAfterANetworkReload) {
    HttpServer::Server& server = HttpServer::Server::Instance();
    ASSERT_TRUE(server.IsListening());
    const uint16_t port = server.ListenAddress().port;
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.ListenAddress().ToText(), "127.0.0.1");
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return testsupport::ConnectsToLoopback(port); }, std::chrono::seconds(10)));
    // The core also writes the chosen port to the file http.port in the storage folder, as plain
    // digits without a line end.
    EXPECT_EQ(testsupport::ReadFile(storage_.path() + "/http.port"), std::to_string(port));

    TakeNewLogTexts();
    ASSERT_TRUE(mt.PostTask([] { SyncManager::syncManager->ScheduleNetworkChange(NetworkState::WIRED_NETWORK); }));
    ASSERT_TRUE(WaitTicking([&] { return HasReloaded(); }));
    EXPECT_TRUE(server.IsListening());
    // The configuration still says port 0, so an equal port shows that the reload asked for the
    // earlier one again.
    EXPECT_EQ(server.ListenAddress().port, port);
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return testsupport::ConnectsToLoopback(port); }, std::chrono::seconds(10)));

    SyncManager::Destroy();
    // The server object is a process-wide instance, so the reference can still be asked after the
    // core is gone.
    EXPECT_FALSE(server.IsListening());
    EXPECT_FALSE(testsupport::ConnectsToLoopback(port));
}

}  // namespace torrent_session_test
