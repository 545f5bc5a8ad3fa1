#include "core/agent/NetworkChange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "util/net/SockAddr.h"

namespace {

// A pool without a network thread that answers from its counters.
struct FakePool : ConnectionPool {
    explicit FakePool(std::vector<std::string>& log, std::string name)
        : ConnectionPool(name, 0, false, 0), log(log), name(std::move(name)) {}
    void Pause() override { log.push_back(name + ".Pause"); }
    bool IsEmpty() override {
        log.push_back(name + ".IsEmpty");
        if (busyPasses > 0) {
            --busyPasses;
            return false;
        }
        return !stuck;
    }
    std::vector<std::string>& log;
    std::string name;
    int busyPasses = 0;
    bool stuck = false;
};

struct AddedError {
    int type;
    int64_t code;
    std::string text;
    int64_t delay;
    int64_t value;
};

class FakeNetworkHost : public NetworkChangeHost {
public:
    bool IsShuttingDown() override { return shuttingDown; }
    void StopCore(int source, int seconds) override {
        calls.push_back("StopCore " + std::to_string(source) + " " + std::to_string(seconds));
    }
    void StartCore(int source) override { calls.push_back("StartCore " + std::to_string(source)); }
    void NotifyNetworkReloaded() override {
        calls.push_back("NotifyNetworkReloaded");
        ++reloads;
    }
    bool FindCoreError(int64_t code, std::string* text) override {
        auto it = errors.find(code);
        if (it == errors.end()) return false;
        *text = it->second;
        return true;
    }
    void AddCoreError(int type, int64_t code, const std::string& text, int64_t delay, int64_t value) override {
        added.push_back({type, code, text, delay, value});
        errors[code] = text;
    }
    void RemoveCoreError(int64_t code) override {
        ++removes[code];
        errors.erase(code);
    }
    void ResetDiscoveryRetries() override { calls.push_back("ResetDiscoveryRetries"); }
    void StopManagedClient() override { calls.push_back("StopManagedClient"); }
    void StartManagedClient() override { calls.push_back("StartManagedClient"); }
    CoTask::LazyTask StopTorrentNetwork() override {
        calls.push_back("StopTorrentNetwork");
        co_return;
    }
    void StartTorrentNetwork() override { calls.push_back("StartTorrentNetwork"); }
    void DropTunnelChecks() override { calls.push_back("DropTunnelChecks"); }
    std::vector<ConnectionPool*> GetConnectionPools() override { return pools; }
    void EnsureLanDiscovery() override { calls.push_back("EnsureLanDiscovery"); }
    void ReapplyNetworkSettings() override { calls.push_back("ReapplyNetworkSettings"); }
    void RebindListenSockets(bool force) override {
        calls.push_back(force ? "RebindListenSockets force" : "RebindListenSockets");
        rebindThread = std::this_thread::get_id();
        if (onRebind) onRebind();
    }
    void UpdateDecryptError() override { calls.push_back("UpdateDecryptError"); }
    int32_t GetConfiguredBindPort() override { return configuredPort; }
    uint16_t GetBoundBindPort() override { return boundPort; }

    int Count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

    std::vector<std::string> calls;
    std::vector<AddedError> added;
    std::map<int64_t, std::string> errors;
    std::map<int64_t, int> removes;
    std::vector<ConnectionPool*> pools;
    std::function<void()> onRebind;
    std::thread::id rebindThread;
    bool shuttingDown = false;
    int reloads = 0;
    int32_t configuredPort = 0;
    // A port the session chose itself.
    uint16_t boundPort = 20000;
};

class NetworkChangeTest : public MessageThreadFixture {
protected:
    // Cycles until no reload is active; the bound keeps a broken reload from hanging the test.
    void RunReload() {
        for (int i = 0; i < 1000 && change.IsReloadActive(); ++i) Cycle();
        ASSERT_FALSE(change.IsReloadActive());
    }
    void NextSecond() {
        g_testSteadySeconds = g_testSteadySeconds.load() + 1;
        Cycle();
    }

    FakeNetworkHost host;
    NetworkChange change{host};
};

TEST_F(NetworkChangeTest, ReloadStopsEverythingThenStartsItAgainInOrder) {
    change.ScheduleNetworkChange(NetworkState::WIFI_NETWORK);
    EXPECT_TRUE(change.IsReloadActive());
    RunReload();

    const std::vector<std::string> expected = {
        "StopCore 5 0",
        "ResetDiscoveryRetries",
        "StopManagedClient",
        "StopTorrentNetwork",
        "DropTunnelChecks",
        "StartTorrentNetwork",
        "EnsureLanDiscovery",
        "ReapplyNetworkSettings",
        "RebindListenSockets force",
        "StartManagedClient",
        "StartCore 5",
        "NotifyNetworkReloaded",
        "UpdateDecryptError",
    };
    EXPECT_EQ(host.calls, expected);
    EXPECT_EQ(host.removes[SE_NO_NETWORK], 1);
    EXPECT_TRUE(host.added.empty());
    // The bind-port check ran and found nothing to report.
    EXPECT_EQ(host.removes[SE_BIND_PORT_BUSY], 1);

    std::vector<std::string> lines = TakeNewLogTexts();
    auto about = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("We are about network reload") != std::string::npos; });
    auto done = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("Network reloaded") != std::string::npos; });
    ASSERT_NE(about, lines.end());
    ASSERT_NE(done, lines.end());
    EXPECT_LT(about, done);
}

TEST_F(NetworkChangeTest, ReloadToNoNetworkRaisesErrorKeepsTransfersStoppedAndBindsNothing) {
    change.ScheduleNetworkChange(NetworkState::NO_NETWORK);
    RunReload();

    ASSERT_EQ(host.added.size(), 1u);
    EXPECT_EQ(host.added[0].type, 1);
    EXPECT_EQ(host.added[0].code, SE_NO_NETWORK);
    EXPECT_EQ(host.added[0].text, "");
    EXPECT_EQ(host.added[0].delay, 5);
    EXPECT_EQ(host.added[0].value, 0);
    EXPECT_EQ(host.Count("StopCore 5 0"), 1);
    EXPECT_EQ(host.Count("StartCore 5"), 0);
    EXPECT_EQ(host.Count("EnsureLanDiscovery"), 0);
    EXPECT_EQ(host.Count("ReapplyNetworkSettings"), 0);
    EXPECT_EQ(host.Count("RebindListenSockets force"), 0);
    EXPECT_EQ(host.Count("StartManagedClient"), 1);
    EXPECT_EQ(host.reloads, 1);
    EXPECT_EQ(host.removes[SE_BIND_PORT_BUSY], 1);
}

TEST_F(NetworkChangeTest, NetworkAppearsAndDisappearsReloadsOnceEach) {
    change.ScheduleNetworkChange(NetworkState::NO_NETWORK);
    RunReload();
    EXPECT_EQ(host.reloads, 1);
    EXPECT_EQ(host.errors.count(SE_NO_NETWORK), 1u);

    change.ScheduleNetworkChange(NetworkState::WIFI_NETWORK);
    RunReload();
    EXPECT_EQ(host.reloads, 2);
    EXPECT_EQ(host.errors.count(SE_NO_NETWORK), 0u);
    EXPECT_EQ(host.Count("StartCore 5"), 1);

    change.ScheduleNetworkChange(NetworkState::NO_NETWORK);
    RunReload();
    EXPECT_EQ(host.reloads, 3);
    EXPECT_EQ(host.errors.count(SE_NO_NETWORK), 1u);

    // Nothing runs again on its own, per cycle or per second.
    for (int i = 0; i < 5; ++i) NextSecond();
    EXPECT_EQ(host.reloads, 3);
    EXPECT_EQ(change.PendingChangeCount(), 0u);
}

TEST_F(NetworkChangeTest, ChangeDuringReloadWaitsForItOnTheSecondTimerWithoutBusyRetry) {
    FakePool pool(host.calls, "pool");
    pool.stuck = true;
    host.pools = {&pool};

    change.ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
    for (int i = 0; i < 10; ++i) Cycle();
    ASSERT_TRUE(change.IsReloadActive());

    EXPECT_FALSE(change.ChangeNetwork(NetworkState::NO_NETWORK));
    change.ScheduleNetworkChange(NetworkState::NO_NETWORK);
    EXPECT_EQ(change.PendingChangeCount(), 1u);
    // A retry is never reposted to the queue, so the core thread can wait.
    for (int i = 0; i < 20; ++i) Cycle();
    EXPECT_EQ(mt.QueuedTaskCount(), 0u);
    for (int i = 0; i < 3; ++i) NextSecond();
    EXPECT_EQ(change.PendingChangeCount(), 1u);
    EXPECT_EQ(host.reloads, 0);

    // The first reload ends; the queued change starts at the next second, not before.
    pool.stuck = false;
    RunReload();
    EXPECT_EQ(host.reloads, 1);
    for (int i = 0; i < 5; ++i) Cycle();
    EXPECT_EQ(change.PendingChangeCount(), 1u);
    EXPECT_FALSE(change.IsReloadActive());
    NextSecond();
    EXPECT_EQ(change.PendingChangeCount(), 0u);
    RunReload();
    EXPECT_EQ(host.reloads, 2);
    EXPECT_EQ(host.Count("StartCore 5"), 1);  // only the wired reload
    EXPECT_EQ(host.errors.count(SE_NO_NETWORK), 1u);
}

TEST_F(NetworkChangeTest, QueuedChangesRunInArrivalOrderSoTheNewestStateWins) {
    FakePool pool(host.calls, "pool");
    pool.stuck = true;
    host.pools = {&pool};
    change.ScheduleNetworkChange(NetworkState::NO_NETWORK);
    Cycle();
    change.ScheduleNetworkChange(NetworkState::WIFI_NETWORK);
    change.ScheduleNetworkChange(NetworkState::NO_NETWORK);
    pool.stuck = false;
    RunReload();
    // A fresh change while older ones wait goes behind them.
    change.ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
    EXPECT_FALSE(change.IsReloadActive());
    EXPECT_EQ(change.PendingChangeCount(), 3u);

    for (int i = 0; i < 3; ++i) {
        NextSecond();
        RunReload();
    }
    EXPECT_EQ(host.reloads, 4);
    EXPECT_EQ(change.PendingChangeCount(), 0u);
    EXPECT_EQ(host.errors.count(SE_NO_NETWORK), 0u);
    EXPECT_EQ(host.Count("StartCore 5"), 2);
}

TEST_F(NetworkChangeTest, NoChangeStartsWhileShuttingDown) {
    host.shuttingDown = true;
    EXPECT_FALSE(change.ChangeNetwork(NetworkState::WIFI_NETWORK));
    change.ScheduleNetworkChange(NetworkState::WIFI_NETWORK);
    for (int i = 0; i < 3; ++i) NextSecond();
    EXPECT_FALSE(change.IsReloadActive());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(change.PendingChangeCount(), 1u);
}

TEST_F(NetworkChangeTest, BusyPoolsArePolledOncePerCycleUntilAllIdle) {
    FakePool first(host.calls, "a");
    FakePool second(host.calls, "b");
    first.busyPasses = 3;
    host.pools = {&first, &second};

    change.ScheduleNetworkChange(NetworkState::WIFI_NETWORK);
    int cycles = 0;
    while (change.IsReloadActive() && host.Count("StartTorrentNetwork") == 0 && cycles < 1000) {
        const int before = host.Count("a.IsEmpty");
        Cycle();
        ++cycles;
        EXPECT_LE(host.Count("a.IsEmpty") - before, 1);
    }
    EXPECT_EQ(host.Count("a.IsEmpty"), 4);
    EXPECT_EQ(host.Count("a.Pause"), 4);
    EXPECT_EQ(host.Count("b.Pause"), 4);
    // b is asked only in the pass where a was idle.
    EXPECT_EQ(host.Count("b.IsEmpty"), 1);
    RunReload();
    EXPECT_EQ(host.reloads, 1);
}

TEST_F(NetworkChangeTest, EachAcceptedChangeReplacesTheTask) {
    change.ScheduleNetworkChange(NetworkState::WIFI_NETWORK);
    RunReload();
    const size_t coTasks = mt.CoTaskCount();
    EXPECT_TRUE(change.ChangeNetwork(NetworkState::WIRED_NETWORK));
    RunReload();
    EXPECT_EQ(host.reloads, 2);
    EXPECT_EQ(mt.CoTaskCount(), coTasks);
}

TEST_F(NetworkChangeTest, StartNetworkFromAnotherThreadWaitsForTheRebindOnTheCoreThread) {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        change.StartNetwork(NetworkState::WIRED_NETWORK);
        returned = true;
    });
    for (int i = 0; i < 20000 && !returned; ++i) {
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(host.Count("RebindListenSockets force"), 1);
    EXPECT_EQ(host.rebindThread, std::this_thread::get_id());

    host.calls.clear();
    change.StartNetwork(NetworkState::NO_NETWORK);
    EXPECT_TRUE(host.calls.empty());
}

class BindPortTest : public NetworkChangeTest {
protected:
    void SetUp() override {
        NetworkChangeTest::SetUp();
        host.configuredPort = 8888;
        host.boundPort = 8889;
    }
    void FailBoth() {
        change.OnBindFailed(SockAddr::FromIPv4(0x7F000001, 8888), "tcp4", 98, "Address already in use");
        change.OnBindFailed(SockAddr::FromIPv4(0x7F000001, 8888), "udp4", 98, "Address already in use");
        change.OnBindFailed(SockAddr::FromIPv4(0x7F000001, 9999), "other", 98, "Address already in use");
    }
};

TEST_F(BindPortTest, BusyConfiguredPortListsEveryFailedSocketInNameOrder) {
    FailBoth();
    EXPECT_EQ(change.GetBindFailures().size(), 2u);
    change.UpdateBindPortError();
    ASSERT_EQ(host.added.size(), 1u);
    EXPECT_EQ(host.added[0].type, 1);
    EXPECT_EQ(host.added[0].code, SE_BIND_PORT_BUSY);
    EXPECT_EQ(host.added[0].delay, 5);
    EXPECT_EQ(host.added[0].value, 0);
    EXPECT_EQ(host.added[0].text,
              "Bind port 8888 is busy (tcp4 127.0.0.1:8888: 98 (Address already in use); "
              "udp4 127.0.0.1:8888: 98 (Address already in use)); listening on port 8889 instead");
    EXPECT_TRUE(change.GetBindFailures().empty());
}

TEST_F(BindPortTest, SameMessageLeavesTheErrorAloneAndANewOneReplacesIt) {
    FailBoth();
    change.UpdateBindPortError();
    const int removesBefore = host.removes[SE_BIND_PORT_BUSY];
    FailBoth();
    change.UpdateBindPortError();
    EXPECT_EQ(host.added.size(), 1u);
    EXPECT_EQ(host.removes[SE_BIND_PORT_BUSY], removesBefore);

    change.OnBindFailed(SockAddr::FromIPv4(0x7F000001, 8888), "tcp4", 13, "Permission denied");
    change.UpdateBindPortError();
    ASSERT_EQ(host.added.size(), 2u);
    EXPECT_EQ(host.errors[SE_BIND_PORT_BUSY],
              "Bind port 8888 is busy (tcp4 127.0.0.1:8888: 13 (Permission denied)); listening on port 8889 instead");
}

TEST_F(BindPortTest, ErrorIsClearedWhenThePortIsBoundOrNoneIsConfigured) {
    struct Case {
        int32_t configured;
        uint16_t bound;
    };
    for (const Case& c : {Case{8888, 8888}, Case{0, 8889}}) {
        SCOPED_TRACE(std::to_string(c.configured) + "/" + std::to_string(c.bound));
        host.configuredPort = 8888;
        host.boundPort = 8889;
        FailBoth();
        change.UpdateBindPortError();
        ASSERT_EQ(host.errors.count(SE_BIND_PORT_BUSY), 1u);
        host.configuredPort = c.configured;
        host.boundPort = c.bound;
        FailBoth();
        change.UpdateBindPortError();
        EXPECT_EQ(host.errors.count(SE_BIND_PORT_BUSY), 0u);
        EXPECT_TRUE(change.GetBindFailures().empty());
    }
}

// Nothing listens: the error stands whether a port was configured or chosen.
TEST_F(BindPortTest, NoBoundPortAtAllRaisesTheError) {
    for (const int32_t configured : {8888, 0}) {
        SCOPED_TRACE(configured);
        host.errors.clear();
        host.configuredPort = configured;
        host.boundPort = 0;
        FailBoth();
        change.UpdateBindPortError();
        ASSERT_EQ(host.errors.count(SE_BIND_PORT_BUSY), 1u);
        EXPECT_EQ(host.errors[SE_BIND_PORT_BUSY].rfind(
                      "Bind port " + std::to_string(configured) + " is busy (", 0),
                  0u);
        EXPECT_TRUE(host.errors[SE_BIND_PORT_BUSY].ends_with("; no other port could be bound"))
            << host.errors[SE_BIND_PORT_BUSY];
        host.boundPort = 8888;
        change.UpdateBindPortError();
        EXPECT_EQ(host.errors.count(SE_BIND_PORT_BUSY), 0u);
    }
}

TEST_F(BindPortTest, ReloadReportsFailuresRecordedWhileRebinding) {
    host.onRebind = [&] { FailBoth(); };
    change.ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
    RunReload();
    ASSERT_EQ(host.errors.count(SE_BIND_PORT_BUSY), 1u);
    EXPECT_NE(host.errors[SE_BIND_PORT_BUSY].find("tcp4"), std::string::npos);

    host.onRebind = nullptr;
    host.boundPort = 8888;
    change.ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
    RunReload();
    EXPECT_EQ(host.errors.count(SE_BIND_PORT_BUSY), 0u);
}

TEST_F(NetworkChangeTest, MonitorStartsAndStopsAndCanRestart) {
    ASSERT_TRUE(change.StartMonitor());
    EXPECT_TRUE(change.StartMonitor());
    change.StopMonitor();
    change.StopMonitor();
    ASSERT_TRUE(change.StartMonitor());
    // Destruction stops it too (the fixture's object goes at the end).
}

}  // namespace
