#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/discovery/NetworkState.h"
#include "core/base/SuspendState.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

using Source = SuspendState::Source;

// ---- SuspendState ----

TEST(SuspendStateTest, HoldsAreKeptPerSourceInAscendingOrder) {
    SuspendState state;
    EXPECT_TRUE(state.Empty());
    EXPECT_FALSE(state.Has(SuspendState::kAnySource));
    EXPECT_EQ(state.GetValue(SuspendState::kUserPause), -1);

    state.Add(SuspendState::kBandwidthScheduler, 0);
    state.Add(SuspendState::kUserPause, 30);
    state.Add(SuspendState::kLocalApi, -4);
    EXPECT_THAT(state.Sources(), ElementsAre(1, 3, 4));
    EXPECT_TRUE(state.Has(SuspendState::kAnySource));
    EXPECT_TRUE(state.Has(SuspendState::kLocalApi));
    EXPECT_FALSE(state.Has(SuspendState::kNetwork));
    EXPECT_EQ(state.GetValue(SuspendState::kUserPause), 30);
    EXPECT_EQ(state.GetValue(SuspendState::kLocalApi), -4);

    // Holding again keeps the first timer and the first callback.
    int firstCalls = 0;
    int secondCalls = 0;
    state.Add(SuspendState::kNetwork, 1, [&](Source) { ++firstCalls; });
    state.Add(SuspendState::kNetwork, 9, [&](Source) { ++secondCalls; });
    EXPECT_EQ(state.GetValue(SuspendState::kNetwork), 1);
    state.Tick();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);

    state.Remove(SuspendState::kUserPause);
    state.Remove(SuspendState::kUserPause);  // absent: nothing
    EXPECT_THAT(state.Sources(), ElementsAre(3, 4, 5));
}

TEST(SuspendStateTest, CountdownExpiresOnItsLastSecondOnly) {
    SuspendState state;
    std::vector<Source> expired;
    auto record = [&](Source source) { expired.push_back(source); };
    state.Add(SuspendState::kLocalApi, 5, record);
    state.Add(SuspendState::kUserPause, 0, record);
    state.Add(SuspendState::kNetwork, -1, record);
    state.Add(SuspendState::kBandwidthScheduler, 2);  // expires without a callback

    for (int tick = 1; tick <= 4; ++tick) {
        state.Tick();
        EXPECT_TRUE(expired.empty()) << "tick " << tick;
    }
    EXPECT_EQ(state.GetValue(SuspendState::kLocalApi), 1);
    EXPECT_EQ(state.GetValue(SuspendState::kBandwidthScheduler), 0);
    state.Tick();
    EXPECT_THAT(expired, ElementsAre(SuspendState::kLocalApi));

    // Expired entries without limit, and holds that never had one, stay.
    for (int tick = 0; tick < 100; ++tick) state.Tick();
    EXPECT_THAT(expired, ElementsAre(SuspendState::kLocalApi));
    EXPECT_EQ(state.GetValue(SuspendState::kUserPause), 0);
    EXPECT_EQ(state.GetValue(SuspendState::kNetwork), -1);
}

TEST(SuspendStateTest, CallbacksRunAfterTheWalkAndMayRemoveEntries) {
    SuspendState state;
    std::vector<Source> calls;
    auto token = std::make_shared<int>(42);
    std::weak_ptr<int> watch = token;
    // Each callback removes its own entry and the other one, as Resume would.
    state.Add(SuspendState::kUserPause, 1, [&, token](Source source) {
        state.Remove(source);
        state.Remove(SuspendState::kLocalApi);
        // Its own captures must survive the removal of its entry.
        calls.push_back(*token == 42 ? source : -1);
    });
    state.Add(SuspendState::kLocalApi, 1, [&](Source source) { calls.push_back(source); });
    token.reset();
    state.Tick();
    EXPECT_THAT(calls, ElementsAre(SuspendState::kUserPause, SuspendState::kLocalApi));
    EXPECT_TRUE(state.Empty());
    EXPECT_TRUE(watch.expired());
}

// ---- SuspendControl with a fake core ----

class FakeSuspendTransfer : public SuspendTransfer {
public:
    FakeSuspendTransfer(uint64_t id, bool hidden, std::vector<std::string>* events) : id_(id), hidden_(hidden), events_(events) {}

    uint64_t GetId() const override { return id_; }
    bool IsHidden() const override { return hidden_; }
    void Pause(int reason) override { Record("pause", reason, &pauses); }
    void Unpause(int reason) override { Record("unpause", reason, &unpauses); }
    void Stop(int reason) override { Record("stop", reason, &stops); }
    void Start(int reason) override { Record("start", reason, &starts); }
    bool IsNetworkAllowed(int connectionType, const std::string& networkName) const override {
        return !onlyNetwork || (connectionType == NetworkState::WIFI_NETWORK && networkName == *onlyNetwork);
    }
    void SetUploadBlocked(bool blocked) override { uploadBlocked = blocked; }
    void SetDownloadBlocked(bool blocked) override { downloadBlocked = blocked; }

    int pauses = 0, unpauses = 0, stops = 0, starts = 0;
    bool uploadBlocked = false, downloadBlocked = false;
    bool lockHeldInCalls = true;
    const std::string* onlyNetwork = nullptr;

private:
    void Record(const char* what, int reason, int* counter) {
        EXPECT_EQ(reason, SuspendControl::kCoreReason);
        lockHeldInCalls = lockHeldInCalls && CoreLock::IsHeldByCurrentThread();
        ++*counter;
        events_->push_back(std::string(what) + " " + std::to_string(id_));
    }
    uint64_t id_;
    bool hidden_;
    std::vector<std::string>* events_;
};

class FakeSuspendHost : public SuspendHost {
public:
    void ForEachTransfer(const std::function<void(SuspendTransfer&)>& fn) override {
        for (auto& transfer : transfers) fn(*transfer);
    }
    void NotifySyncPaused() override { events.push_back("listeners paused"); }
    void NotifySyncResumed() override { events.push_back("listeners resumed"); }
    void UnloadAllTorrents() override { ++unloads; }
    void StopClusterCommunication() override { ++clusterStops; }
    void StartClusterCommunication() override { ++clusterStarts; }
    void ResetIdle() override { ++idleResets; }
    int GetConnectionType() override { return NetworkState::WIFI_NETWORK; }
    std::string GetNetworkName() override { return network; }
    int32_t GetCurrentUploadLimit() override { return uploadLimit; }
    int32_t GetCurrentDownloadLimit() override { return downloadLimit; }

    FakeSuspendTransfer& Add(uint64_t id, bool hidden) {
        transfers.push_back(std::make_unique<FakeSuspendTransfer>(id, hidden, &events));
        return *transfers.back();
    }
    int Count(const std::string& event) const {
        int n = 0;
        for (const auto& e : events) n += e == event;
        return n;
    }

    std::vector<std::unique_ptr<FakeSuspendTransfer>> transfers;
    std::vector<std::string> events;
    int unloads = 0, clusterStops = 0, clusterStarts = 0, idleResets = 0;
    std::string network = "home";
    int32_t uploadLimit = 0, downloadLimit = 0;
};

class SuspendControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDebugOptions();
        TakeNewLogTexts();
        visible = &host.Add(1, false);
        hidden = &host.Add(2, true);
    }

    FakeSuspendHost host;
    SuspendState pauseState;
    SuspendState stopState;
    SuspendControl control{pauseState, stopState, host};
    FakeSuspendTransfer* visible = nullptr;
    FakeSuspendTransfer* hidden = nullptr;
};

TEST_F(SuspendControlTest, StackedPausesTellOnceAndResumeWithTheLastSource) {
    control.Pause(SuspendState::kUserPause, 0);
    control.Pause(SuspendState::kBandwidthScheduler, 0);
    // Listeners hear of it before the transfers pause; hidden ones stay running.
    EXPECT_THAT(host.events, ElementsAre("listeners paused", "pause 1"));
    EXPECT_EQ(hidden->pauses, 0);
    EXPECT_TRUE(control.IsPaused());

    control.Resume(SuspendState::kUserPause);
    EXPECT_TRUE(control.IsPaused());
    EXPECT_THAT(pauseState.Sources(), ElementsAre(SuspendState::kBandwidthScheduler));
    EXPECT_EQ(host.Count("listeners resumed"), 0);
    EXPECT_EQ(visible->unpauses, 0);

    host.events.clear();
    control.Resume(SuspendState::kBandwidthScheduler);
    // Every transfer, hidden included, resumes before the listeners are told.
    EXPECT_THAT(host.events, ElementsAre("unpause 1", "unpause 2", "listeners resumed"));
    EXPECT_EQ(host.idleResets, 1);
    EXPECT_FALSE(control.IsPaused());
    EXPECT_TRUE(visible->lockHeldInCalls);
    EXPECT_THAT(TakeNewLogTexts(), testing::IsSupersetOf({"paused: 1", "paused: 4", "resumed: 1", "resumed: 4"}));
}

TEST_F(SuspendControlTest, ResumeOfAnUnheldSourceOnAnEmptyStateResumesEverything) {
    control.Resume(SuspendState::kUserPause);
    EXPECT_THAT(host.events, ElementsAre("unpause 1", "unpause 2", "listeners resumed"));
}

TEST_F(SuspendControlTest, TimedPauseExpiresThroughTheTick) {
    control.Pause(SuspendState::kLocalApi, 5);
    control.Pause(SuspendState::kLocalApi, 60);  // held already: the first timer stays
    control.Pause(SuspendState::kUserPause, 0);
    EXPECT_EQ(pauseState.GetValue(SuspendState::kLocalApi), 5);
    for (int tick = 1; tick <= 4; ++tick) pauseState.Tick();
    EXPECT_TRUE(pauseState.Has(SuspendState::kLocalApi));
    pauseState.Tick();
    EXPECT_THAT(pauseState.Sources(), ElementsAre(SuspendState::kUserPause));

    // The untimed hold never expires; releasing it resumes once.
    for (int tick = 0; tick < 50; ++tick) pauseState.Tick();
    EXPECT_TRUE(control.IsPaused());
    EXPECT_EQ(host.Count("listeners resumed"), 0);
    control.Resume(SuspendState::kUserPause);
    EXPECT_EQ(host.Count("listeners resumed"), 1);
    EXPECT_EQ(host.Count("listeners paused"), 1);
}

TEST_F(SuspendControlTest, StopsStackAndStartWaitsForTheLastSource) {
    const std::string home = "home";
    hidden->onlyNetwork = &home;
    FakeSuspendTransfer& office = host.Add(7, false);
    const std::string work = "office";
    office.onlyNetwork = &work;

    control.Stop(SuspendState::kNetwork, 0);
    control.Stop(SuspendState::kLocalApi, 0);
    // Unlike pause, every stop unloads and stops again.
    EXPECT_EQ(visible->stops, 2);
    EXPECT_EQ(hidden->stops, 2);
    EXPECT_EQ(host.unloads, 2);
    EXPECT_EQ(host.clusterStops, 2);
    EXPECT_EQ(host.idleResets, 2);
    EXPECT_TRUE(control.IsStopped());

    control.Start(SuspendState::kNetwork);
    EXPECT_EQ(visible->starts + hidden->starts + office.starts, 0);
    EXPECT_EQ(host.clusterStarts, 0);

    TakeNewLogTexts();
    control.Start(SuspendState::kLocalApi);
    EXPECT_FALSE(control.IsStopped());
    EXPECT_EQ(visible->starts, 1);
    EXPECT_EQ(hidden->starts, 1);
    EXPECT_EQ(office.starts, 0);
    EXPECT_EQ(host.clusterStarts, 1);
    EXPECT_EQ(host.idleResets, 3);
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("Start transfers: transfer 7 is not allowed in current network (type:2 ssid:home)"));

    // A later start, once the network allows it, starts the transfer.
    host.network = "office";
    control.Start(SuspendState::kUserPause);
    EXPECT_EQ(office.starts, 1);
}

TEST_F(SuspendControlTest, TimedStopStartsAgainOnExpiry) {
    control.Stop(SuspendState::kLocalApi, 2);
    stopState.Tick();
    EXPECT_EQ(visible->starts, 0);
    stopState.Tick();
    EXPECT_FALSE(control.IsStopped());
    EXPECT_EQ(visible->starts, 1);
    EXPECT_EQ(hidden->starts, 1);
}

TEST_F(SuspendControlTest, EffectiveLimits) {
    struct Case {
        bool paused;
        bool off;
        int32_t limit;
        int32_t expected;
    };
    const Case cases[] = {
        {false, false, 0, -1}, {false, false, 500, 500}, {false, true, 500, 0},
        {true, false, 500, 0}, {true, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.paused << c.off << c.limit);
        pauseState.Remove(SuspendState::kUserPause);
        if (c.paused) pauseState.Add(SuspendState::kUserPause, 0);
        if (control.UploadsOff() != c.off) control.SetUploadsOff(c.off);
        if (control.DownloadsOff() != c.off) control.SetDownloadsOff(c.off);
        host.uploadLimit = host.downloadLimit = c.limit;
        EXPECT_EQ(control.GetUploadLimit(), c.expected);
        EXPECT_EQ(control.GetDownloadLimit(), c.expected);
    }
}

TEST_F(SuspendControlTest, SchedulerSwitchesBlockVisibleTransfersAndPauseWhenBothOff) {
    control.ApplySchedulerLimits(0, 100);
    EXPECT_TRUE(control.UploadsOff());
    EXPECT_FALSE(control.DownloadsOff());
    EXPECT_TRUE(visible->uploadBlocked);
    EXPECT_FALSE(hidden->uploadBlocked);
    EXPECT_FALSE(control.IsPaused());

    control.ApplySchedulerLimits(0, 0);
    control.ApplySchedulerLimits(0, 0);
    EXPECT_TRUE(visible->downloadBlocked);
    EXPECT_THAT(pauseState.Sources(), ElementsAre(SuspendState::kBandwidthScheduler));
    EXPECT_EQ(pauseState.GetValue(SuspendState::kBandwidthScheduler), 0);
    EXPECT_EQ(host.Count("listeners paused"), 1);

    control.ApplySchedulerLimits(50, 0);
    EXPECT_FALSE(control.UploadsOff());
    EXPECT_FALSE(visible->uploadBlocked);
    EXPECT_TRUE(visible->downloadBlocked);
    EXPECT_FALSE(control.IsPaused());
    EXPECT_EQ(host.Count("listeners resumed"), 1);

    // The scheduler's hold leaves a user pause alone.
    control.Pause(SuspendState::kUserPause, 0);
    control.ApplySchedulerLimits(50, 50);
    EXPECT_THAT(pauseState.Sources(), ElementsAre(SuspendState::kUserPause));
}

}  // namespace
