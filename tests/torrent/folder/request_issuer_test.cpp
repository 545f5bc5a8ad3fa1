// The pacing of what is sent to one remote agent: sources take turns while
// the committed bytes stay below the window, the window widens as sent
// reports drain the queue, and the reports from the network threads reach
// the core thread as one task per burst.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "torrent/RequestIssuer.h"
#include "core/peers/SyncPeer.h"

namespace request_issuer_test {

constexpr uint64_t kMiB = 1048576;

// Hands out units of a fixed size; the last of budget units carries the
// idle flag. A negative budget never runs out.
class UnitSource final : public RequestSource {
public:
    UnitSource(std::string name, uint64_t unit, uint32_t extraFlags = 0, int budget = -1)
        : name(std::move(name)), unit(unit), extraFlags(extraFlags), budget(budget) {}
    Issued IssueNext() override {
        trace->push_back(name);
        if (during) during();
        if (budget == 0) return {0, kIdle};
        if (budget > 0) --budget;
        return {unit, extraFlags | (budget == 0 ? kIdle : 0u)};
    }

    std::string name;
    uint64_t unit;
    uint32_t extraFlags;
    int budget;
    std::vector<std::string>* trace = &own;
    std::vector<std::string> own;
    // Runs inside IssueNext, as a read that ends at once would.
    std::function<void()> during;
};

class OwnerPeer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return {}; }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
    void OnRequestLimitReached() override { ++limitReached; }
    int limitReached = 0;
};

TEST(RequestIssuerWindow, FourQuarterUnitsFillTheFirstWindow) {
    RequestIssuer issuer(nullptr);
    UnitSource source("a", 256 * 1024);
    issuer.AddSource(&source);
    EXPECT_EQ(source.own.size(), 4u);
    EXPECT_EQ(issuer.GetOutstanding(), kMiB);
    EXPECT_TRUE(issuer.IsWindowFull());
    EXPECT_EQ(issuer.GetReadyCount(), 1u);
    // Nothing starts while the window stays full.
    issuer.AddSource(&source);
    EXPECT_EQ(source.own.size(), 4u);
    // A finished unit makes room for exactly one more.
    issuer.OnRequestDone(&source, 256 * 1024);
    EXPECT_EQ(source.own.size(), 5u);
    EXPECT_EQ(issuer.GetOutstanding(), kMiB);
}

TEST(RequestIssuerWindow, IdleSourceLeavesUntilAddedAgain) {
    RequestIssuer issuer(nullptr);
    UnitSource source("a", 1000, 0, 1);
    issuer.AddSource(&source);
    EXPECT_EQ(source.own.size(), 1u);
    EXPECT_EQ(issuer.GetReadyCount(), 0u);
    EXPECT_FALSE(issuer.IsWindowFull());
    issuer.OnRequestDone(&source, 1000);
    EXPECT_EQ(source.own.size(), 1u) << "an idle source is not asked";
    source.budget = 1;
    issuer.AddSource(&source);
    EXPECT_EQ(source.own.size(), 2u);
    EXPECT_EQ(issuer.GetOutstanding(), 1000u);
}

TEST(RequestIssuerWindow, SourcesTakeTurnsAndKeepTheTurnUntilTheWindowFills) {
    RequestIssuer issuer(nullptr);
    std::vector<std::string> trace;
    UnitSource a("a", 512 * 1024);
    UnitSource b("b", 512 * 1024);
    a.trace = &trace;
    b.trace = &trace;
    issuer.AddSource(&a);
    issuer.AddSource(&b);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "a"}));
    trace.clear();
    issuer.OnRequestDone(&a, kMiB);
    EXPECT_EQ(trace, (std::vector<std::string>{"b", "b"}));
    trace.clear();
    issuer.OnRequestDone(&b, kMiB);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "a"}));
}

TEST(RequestIssuerWindow, UnknownSourcesChangeOnlyTheQueuedCount) {
    RequestIssuer issuer(nullptr);
    UnitSource known("k", 100, 0, 1);
    issuer.AddSource(&known);
    UnitSource stranger("s", 100);
    issuer.OnRequestDone(&stranger, 100);
    issuer.RemoveSource(&stranger);
    EXPECT_EQ(issuer.GetOutstanding(), 100u);
    issuer.OnRequestServed(&stranger, 100, 700);
    EXPECT_EQ(issuer.GetOutstanding(), 100u);
    EXPECT_EQ(issuer.GetQueued(), 700u);
    EXPECT_TRUE(stranger.own.empty());
    // A removed source gives its outstanding bytes back.
    issuer.RemoveSource(&known);
    EXPECT_EQ(issuer.GetOutstanding(), 0u);
    EXPECT_FALSE(issuer.IsRegistered(&known));
}

// A unit that ends inside its own IssueNext (a read refused at once) reports
// before the issuer counts it: the pair must net out, or the window shrinks
// for good.
TEST(RequestIssuerWindow, UnitEndedInsideItsOwnTurnLeavesNothingBehind) {
    RequestIssuer issuer(nullptr);
    UnitSource source("a", 16384, 0, 3);
    source.during = [&] { issuer.OnRequestDone(&source, 16384); };
    issuer.AddSource(&source);
    EXPECT_EQ(source.own.size(), 3u);
    EXPECT_EQ(issuer.GetOutstanding(), 0u);
    EXPECT_FALSE(issuer.IsWindowFull());
}

TEST(RequestIssuerWindow, SourceRemovedDuringItsTurnIsLeftAlone) {
    RequestIssuer issuer(nullptr);
    UnitSource gone("g", 1000);
    gone.during = [&] { issuer.RemoveSource(&gone); };
    issuer.AddSource(&gone);
    EXPECT_FALSE(issuer.IsRegistered(&gone));
    EXPECT_EQ(gone.own.size(), 1u);
    EXPECT_EQ(issuer.GetOutstanding(), 0u) << "the removed source's unit is not counted";
    UnitSource other("o", 512 * 1024);
    issuer.AddSource(&other);
    EXPECT_EQ(other.own.size(), 2u);
}

class RequestIssuerSent : public MessageThreadFixture {
protected:
    // Sends what is queued as one report and runs the posted task.
    void DrainAll(const std::shared_ptr<RequestIssuer>& issuer) {
        issuer->OnPacketSentNT(issuer->GetQueued());
        Cycle();
    }
};

TEST_F(RequestIssuerSent, ReportsFromManyThreadsPostOneTaskWithTheirSum) {
    auto issuer = std::make_shared<RequestIssuer>(nullptr);
    UnitSource source("a", 4096, RequestSource::kQueued, 100);
    issuer->AddSource(&source);
    ASSERT_EQ(issuer->GetQueued(), 409600u);
    const size_t before = mt.QueuedTaskCount();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 25; ++i) issuer->OnPacketSentNT(4096);
        });
    for (std::thread& s : senders) s.join();
    EXPECT_EQ(mt.QueuedTaskCount(), before + 1);
    EXPECT_EQ(issuer->GetQueued(), 409600u) << "applied only on the core thread";
    Cycle();
    EXPECT_EQ(issuer->GetQueued(), 0u);
    // The next burst posts again.
    issuer->OnPacketSentNT(1);
    EXPECT_EQ(mt.QueuedTaskCount(), before + 1);
    Cycle();
}

TEST_F(RequestIssuerSent, PendingTaskKeepsTheIssuerAlive) {
    auto issuer = std::make_shared<RequestIssuer>(nullptr);
    const std::weak_ptr<RequestIssuer> weak = issuer;
    issuer->OnPacketSentNT(10);
    issuer.reset();
    EXPECT_FALSE(weak.expired());
    Cycle();
    EXPECT_TRUE(weak.expired());
}

TEST_F(RequestIssuerSent, WindowGrowsOnlyOnceTheQueueDrainsBelowOneMiB) {
    auto issuer = std::make_shared<RequestIssuer>(nullptr);
    UnitSource source("a", 768 * 1024, RequestSource::kQueued, 3);
    issuer->AddSource(&source);
    ASSERT_TRUE(issuer->IsWindowFull());
    ASSERT_EQ(issuer->GetQueued(), 3 * kMiB / 2);
    // Still above 1 MiB - 1 queued: no wider window, nothing started.
    issuer->OnPacketSentNT(256 * 1024);
    Cycle();
    EXPECT_EQ(issuer->GetWindow(), kMiB);
    EXPECT_EQ(source.own.size(), 2u);
    // Down to 1 MiB - 1 with no rate measured yet: what left may only have
    // gone into the kernel's buffer, no wider; the source fills the room.
    issuer->OnPacketSentNT(256 * 1024 + 1);
    Cycle();
    EXPECT_EQ(issuer->GetWindow(), kMiB);
    EXPECT_EQ(source.own.size(), 3u);
    // Drained: one step wider.
    DrainAll(issuer);
    EXPECT_EQ(issuer->GetWindow(), 2 * kMiB);
    EXPECT_EQ(source.own.size(), 3u);
    EXPECT_FALSE(issuer->IsWindowFull());
    // A window that did not fill does not grow.
    issuer->OnPacketSentNT(issuer->GetQueued());
    Cycle();
    EXPECT_EQ(issuer->GetWindow(), 2 * kMiB);
}

// A remote that takes the data at a steady rate: one report every 100 ms
// while the source keeps the queue full. Once the rate is measured (a busy
// second), the window holds what that rate sends in two seconds, never less
// than 256 KiB: what waits behind the queue (a merge, a stream's opening)
// waits that long at most. A fast road widens as before.
TEST_F(RequestIssuerSent, WindowKeepsToWhatTheMeasuredRateDrains) {
    struct Case {
        const char* name;
        uint64_t bytesPerSecond;
        uint64_t window;  // once the rate is known; 0: wider than 64 MiB
    };
    const Case cases[] = {
        {"a limited road (256 kB/s)", 256000, 512000},
        {"a modem (16 kB/s)", 16000, RequestIssuer::kMinDrainWindow},
        {"four MB/s: wider while the queue falls below 1 MiB", 4000000, 2 * kMiB},
        {"a fast road (1 GB/s)", 1000000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto issuer = std::make_shared<RequestIssuer>(nullptr);
        UnitSource source("a", 64 * 1024, RequestSource::kQueued);
        issuer->AddSource(&source);
        uint64_t now = 1000000;
        uint64_t widest = 0;
        // Long enough for the slowest road to send what it was given
        // before its rate was known.
        for (int step = 0; step < 1000; ++step) {
            now += 100000;
            issuer->OnPacketSentNT(std::min(issuer->GetQueued(), c.bytesPerSecond / 10));
            issuer->ProcessSentBytes(now);
            widest = std::max(widest, issuer->GetWindow());
        }
        EXPECT_EQ(issuer->GetDrainRate(), c.bytesPerSecond);
        if (c.window != 0) {
            EXPECT_EQ(issuer->GetWindow(), c.window);
            EXPECT_EQ(widest, std::max(kMiB, c.window)) << "no wider before the rate was known";
            EXPECT_LE(issuer->GetQueued(), c.window + 64 * 1024) << "one unit past the window at most";
        } else {
            EXPECT_GT(issuer->GetWindow(), 32 * kMiB);
        }
    }
}

// A source with less to send than the window holds sets the pace itself:
// that says nothing of the road, and no rate holds the window back.
TEST_F(RequestIssuerSent, ASourceThatCannotFillTheWindowMeasuresNoRate) {
    auto issuer = std::make_shared<RequestIssuer>(nullptr);
    uint64_t now = 1000000;
    for (int step = 0; step < 40; ++step) {
        UnitSource burst("a", 16 * 1024, RequestSource::kQueued, 2);
        issuer->AddSource(&burst);
        now += 100000;
        issuer->OnPacketSentNT(16 * 1024);
        issuer->ProcessSentBytes(now);
        issuer->OnPacketSentNT(issuer->GetQueued());
        issuer->ProcessSentBytes(now + 50000);
        issuer->RemoveSource(&burst);
    }
    EXPECT_EQ(issuer->GetDrainRate(), 0u);
    EXPECT_EQ(issuer->GetWindow(), RequestIssuer::kInitialWindow);
}

// A road measured slow (a limit) that turns fast (the limit lifted): the
// full window now empties at once, the new rate is measured, and the window
// widens again.
TEST_F(RequestIssuerSent, ARoadThatTurnsFastWidensAgain) {
    auto issuer = std::make_shared<RequestIssuer>(nullptr);
    UnitSource source("a", 64 * 1024, RequestSource::kQueued);
    issuer->AddSource(&source);
    uint64_t now = 1000000;
    for (int step = 0; step < 100; ++step) {
        now += 100000;
        issuer->OnPacketSentNT(std::min<uint64_t>(issuer->GetQueued(), 25600));
        issuer->ProcessSentBytes(now);
    }
    ASSERT_EQ(issuer->GetDrainRate(), 256000u);
    ASSERT_EQ(issuer->GetWindow(), 512000u);
    for (int step = 0; step < 300; ++step) {
        now += 10000;
        issuer->OnPacketSentNT(issuer->GetQueued());
        issuer->ProcessSentBytes(now);
    }
    EXPECT_GT(issuer->GetDrainRate(), 10u * 1000 * 1000);
    EXPECT_GT(issuer->GetWindow(), 4 * kMiB);
}

TEST_F(RequestIssuerSent, WindowStopsAt100MiBAndTellsTheOwnerOnce) {
    OwnerPeer owner;
    auto issuer = std::make_shared<RequestIssuer>(&owner);
    UnitSource source("a", kMiB, RequestSource::kQueued);
    issuer->AddSource(&source);
    for (int round = 0; round < 98; ++round) DrainAll(issuer);
    EXPECT_EQ(issuer->GetWindow(), 99 * kMiB);
    DrainAll(issuer);
    EXPECT_EQ(issuer->GetWindow(), RequestIssuer::kMaxWindow);
    EXPECT_EQ(owner.limitReached, 0);
    for (int round = 0; round < 3; ++round) DrainAll(issuer);
    EXPECT_EQ(issuer->GetWindow(), RequestIssuer::kMaxWindow);
    EXPECT_EQ(owner.limitReached, 1);
}

TEST_F(RequestIssuerSent, PeerGoneBeforeTheLastReportIsNotTold) {
    auto owner = std::make_unique<OwnerPeer>();
    std::shared_ptr<RequestIssuer> issuer = owner->GetRequestIssuer();
    ASSERT_EQ(owner->GetRequestIssuer(), issuer) << "one issuer per peer";
    UnitSource source("a", 50 * kMiB, RequestSource::kQueued);
    issuer->AddSource(&source);
    while (issuer->GetWindow() < RequestIssuer::kMaxWindow) DrainAll(issuer);
    owner.reset();
    DrainAll(issuer);
    DrainAll(issuer);
    EXPECT_EQ(issuer->GetWindow(), RequestIssuer::kMaxWindow);
}

}  // namespace request_issuer_test
