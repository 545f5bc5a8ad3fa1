#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/discovery/NetworkState.h"
#include "net/util/InterfaceBindings.h"
#include "support/ScratchNetNamespace.h"

namespace {

using namespace std::chrono_literals;
using ReachClock = std::chrono::steady_clock;

TEST(ReachDebounce, ABurstRunsOnceAfterTheQuietPeriodOrTheMaximumDelay) {
    int runs = 0;
    DebounceTask<std::chrono::milliseconds> task(1000ms, std::chrono::milliseconds::max(), [&] { ++runs; });
    const ReachClock::time_point start{};
    EXPECT_FALSE(task.RunIfDue(start + 5s));  // never poked

    for (int i = 0; i < 10; ++i) {
        task.PokeAt(start + i * 200ms);
        EXPECT_FALSE(task.RunIfDue(start + i * 200ms + 100ms));
    }
    const ReachClock::time_point last = start + 1800ms;
    EXPECT_FALSE(task.RunIfDue(last + 1000ms));  // exactly the quiet period is not more than it
    EXPECT_TRUE(task.RunIfDue(last + 1001ms));
    EXPECT_FALSE(task.RunIfDue(last + 5s));
    EXPECT_EQ(runs, 1);

    DebounceTask<std::chrono::milliseconds> bounded(1000ms, 1500ms, [&] { ++runs; });
    for (int i = 0; i < 8; ++i) bounded.PokeAt(start + i * 200ms);
    EXPECT_TRUE(bounded.RunIfDue(start + 1501ms));  // pokes still coming, but the first is too old
    EXPECT_EQ(runs, 2);
}

class ReachStateTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        state = NetworkState::Instance();
        saved = state->GetConnectionType();
    }
    void TearDown() override {
        state->OnNetworkChangeEvent(saved, std::string());
        MessageThreadFixture::TearDown();
    }
    // Lines of the posts and of the processed messages since the last call.
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        for (std::string& line : TakeNewLogTexts())
            if (line.rfind("Posting message", 0) == 0 || line.rfind("Got network change", 0) == 0)
                out.push_back(std::move(line));
        return out;
    }

    NetworkState* state = nullptr;
    NetworkState::ConnectionType saved = NetworkState::WIRED_NETWORK;
};

TEST_F(ReachStateTest, TypesPrintByNameAndOnlyWifiOrWiredIsConnected) {
    const char* const names[] = {"NO_NETWORK", "MOBILE_NETWORK", "WIFI_NETWORK", "WIRED_NETWORK"};
    for (int type = 0; type < 4; ++type) EXPECT_STREQ(NetworkState::TypeName(type), names[type]);
    EXPECT_STREQ(NetworkState::TypeName(4), "UNKNOWN");
    EXPECT_STREQ(NetworkState::TypeName(-1), "UNKNOWN");

    const bool connected[] = {false, false, true, true};
    for (int type = 0; type < 4; ++type) {
        state->OnNetworkChangeEvent(static_cast<NetworkState::ConnectionType>(type), "net");
        EXPECT_EQ(state->IsConnected(), connected[type]) << type;
    }
}

TEST_F(ReachStateTest, PostedChangeIsProcessedOnTheCoreThreadAndKeepsItsType) {
    state->OnNetworkChangeEvent(NetworkState::WIRED_NETWORK, std::string());
    Events();
    state->PostNetworkChange(NetworkState::NO_NETWORK, "office");
    EXPECT_TRUE(state->IsConnected());  // not before the core thread runs it
    Cycle();
    EXPECT_FALSE(state->IsConnected());
    EXPECT_EQ(state->GetConnectionType(), NetworkState::NO_NETWORK);
    EXPECT_EQ(state->GetNetworkName(), "office");
    EXPECT_EQ(Events(), (std::vector<std::string>{"Posting message to change network to NO_NETWORK",
                                                  "Got network change event (suggested type: NO_NETWORK)"}));
}

// Address changes inside a namespace of the test's own, watched from inside it.
class ReachNamespaceTest : public ReachStateTest {
protected:
    void SetUp() override {
        ReachStateTest::SetUp();
        InterfaceBindings::Reset();
        std::string why;
        if (!ns.Create(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(ns.Ip("addr add 10.77.0.37/24 dev en0"));
    }
    void TearDown() override {
        reachability.reset();
        ReachStateTest::TearDown();
    }
    // Runs the core loop for a while, keeping the lines it logs.
    void CycleFor(std::chrono::milliseconds span, std::vector<std::string>* events) {
        const auto end = ReachClock::now() + span;
        while (ReachClock::now() < end) {
            Cycle();
            for (std::string& line : Events()) events->push_back(std::move(line));
            std::this_thread::sleep_for(20ms);
        }
    }
    // Cycles until a line of the given text shows or the bound passes.
    bool CycleUntil(const std::string& line, std::vector<std::string>* events) {
        const auto end = ReachClock::now() + 20s;
        while (ReachClock::now() < end) {
            CycleFor(50ms, events);
            for (const std::string& seen : *events)
                if (seen == line) return true;
        }
        return false;
    }

    ScratchNetNamespace ns;
    std::unique_ptr<NetworkReachability> reachability;
};

TEST_F(ReachNamespaceTest, BurstOfChangesPostsOnceAndLosingEveryAddressPostsNoNetwork) {
    state->OnNetworkChangeEvent(NetworkState::WIRED_NETWORK, std::string());
    Events();
    ASSERT_TRUE(ns.RunInside([&] { reachability = std::make_unique<NetworkReachability>(); }));
    ASSERT_TRUE(reachability->IsWatching());

    // Start-up with an address posts nothing.
    std::vector<std::string> events;
    CycleFor(1500ms, &events);
    EXPECT_TRUE(events.empty()) << testing::PrintToString(events);

    // Ten changes 200 ms apart: one post, after the last of them.
    auto previous = ReachClock::now();
    auto longestGap = ReachClock::duration::zero();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(ns.Ip(i % 2 == 0 ? "addr add 10.77.0.50/24 dev en0" : "addr del 10.77.0.50/24 dev en0"));
        const auto now = ReachClock::now();
        longestGap = std::max(longestGap, now - previous);
        previous = now;
        if (i < 9) CycleFor(200ms, &events);
    }
    if (longestGap > 900ms) GTEST_SKIP() << "the changes came too far apart on this loaded machine to form one burst";
    EXPECT_TRUE(events.empty()) << "posted inside the burst: " << testing::PrintToString(events);
    ASSERT_TRUE(CycleUntil("Got network change event (suggested type: WIRED_NETWORK)", &events));
    CycleFor(1500ms, &events);
    EXPECT_EQ(events, (std::vector<std::string>{"Posting message to change network to WIRED_NETWORK",
                                                "Got network change event (suggested type: WIRED_NETWORK)"}));
    EXPECT_TRUE(state->IsConnected());

    // No address left: NO_NETWORK, and the state is offline.
    events.clear();
    ASSERT_TRUE(ns.Ip("addr flush dev en0"));
    ASSERT_TRUE(CycleUntil("Got network change event (suggested type: NO_NETWORK)", &events));
    EXPECT_EQ(events.front(), "Posting message to change network to NO_NETWORK");
    EXPECT_FALSE(state->IsConnected());
    EXPECT_EQ(state->GetConnectionType(), NetworkState::NO_NETWORK);

    // An address again: back online.
    events.clear();
    ASSERT_TRUE(ns.Ip("addr add 10.77.0.37/24 dev en0"));
    ASSERT_TRUE(CycleUntil("Got network change event (suggested type: WIRED_NETWORK)", &events));
    EXPECT_TRUE(state->IsConnected());
}

}  // namespace
