// The core's own management client tells a real console connection of its
// "ha" clusters' roles: a cluster's role change reaches the console with the
// tick that follows it, a client without a console ignores such changes, and
// changes made before the connection wait for it.
//
// The core's per-second steps are the test's: each is taken by hand, so
// "the next tick" is a step, not a wait.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettingsValues.h"
#include "jqv/ManagementClient.h"
#include "jqv/ReportedClusters.h"
#include "support/TestConsole.h"
#include "util/time/CoreClock.h"

namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

constexpr auto kConsoleLimit = std::chrono::seconds(30);

// The "clusters" elements of every status the console got, from frame index
// from on, each as (uid, the element).
std::vector<std::pair<std::string, JsonValue>> ReportedClusterRecords(const std::vector<TestConsole::Frame>& frames,
                                                                      size_t from = 0) {
    std::vector<std::pair<std::string, JsonValue>> out;
    for (size_t i = from; i < frames.size(); ++i) {
        if (!frames[i].incoming || frames[i].Type() != "status") continue;
        const std::optional<JsonValue> status = testsupport::ParseJson(frames[i].payload);
        const JsonValue* clusters = status ? status->Find("clusters") : nullptr;
        if (clusters == nullptr) continue;
        for (const JsonValue& element : clusters->items) out.emplace_back(element.String("uid"), element);
    }
    return out;
}

class ClusterStatusOverConsole : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NE(console_.Port(), 0);
        // The console's frames are read up to this size (MiB).
        savedPacketSize_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 32;
        ManagementClient::Install();
    }
    void TearDown() override {
        if (core_ != nullptr)
            Locked([&] {
                clusters_.Clear();
                unregistered_.clear();
                return 0;
            });
        CoreFoldersFixture::TearDown();
        ManagementClient::Uninstall();
        g_coreSettings.max_packet_size = savedPacketSize_;
    }
    // The console is the configured management server; approve: it
    // approves the agent's hello at once.
    void Start(bool approve) {
        if (approve) console_.OnMessage("id", {TestConsole::AuthStatus("approved")});
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        config->management->host = console_.Address();
        StartCore(config);
    }
    // The core's own client; under the core lock.
    ManagedClient& Client() { return *static_cast<ManagedClient*>(core_->GetConsoleClient()); }
    ManagedClient::State State() {
        return Locked([&] { return Client().GetState(); });
    }
    // One of the core's seconds, and its per-second step done: the step
    // sets the core clock under the core lock it holds throughout.
    bool Step() {
        const int64_t next = g_testSteadySeconds.fetch_add(1) + 1;
        return testsupport::WaitUntil([&] {
            mt.Wake();
            return Locked([&] { return CoreNow >= next; });
        });
    }
    // Steps until pred holds after one. The election's timer follows the
    // real clock's seconds, which the steps do not move.
    template <class Pred>
    bool StepUntil(Pred pred) {
        return testsupport::WaitUntil([&] { return Step() && Locked(pred); });
    }
    // Steps until connected and the first (full) status is in.
    bool ConnectedWithFirstStatus() {
        return WaitTicking([&] {
            return State() == ManagedClient::CONNECTED && console_.WaitFor("status", std::chrono::milliseconds(0));
        });
    }
    std::shared_ptr<jqvtest::ReportedCluster> Unregistered(uint8_t seed) {
        return Locked([&] {
            unregistered_.push_back(jqvtest::MakeUnregisteredCluster(core_->GetRunContext(), {.seed = seed, .alone = false}));
            return unregistered_.back();
        });
    }
    // Waits (without stepping) until the console got a status with a
    // record for id from frame index from on; that record.
    std::optional<JsonValue> WaitRecord(const std::string& id, size_t from) {
        std::optional<JsonValue> found;
        console_.WaitUntil(
            [&](const std::vector<TestConsole::Frame>& frames) {
                for (auto& [uid, record] : ReportedClusterRecords(frames, from))
                    if (uid == id) found = record;
                return found.has_value();
            },
            kConsoleLimit);
        return found;
    }

    TestConsole console_;
    int32_t savedPacketSize_ = 0;
    jqvtest::ReportedClusters clusters_;
    std::vector<std::shared_ptr<jqvtest::ReportedCluster>> unregistered_;
};

// The lead taken at a step is in the status the same step sends; giving it
// up is in the one of the step that follows. Neither waits for the plain
// report's interval or a full report: no step is taken while the console
// waits for them.
TEST_F(ClusterStatusOverConsole, RoleChangesReachTheConsoleWithTheNextTick) {
    Start(true);
    ASSERT_TRUE(ConnectedWithFirstStatus());
    const auto cluster = Locked([&] { return clusters_.Join(core_->GetRunContext(), {.seed = 71}); });
    const std::string id = cluster->GetClusterID().GetTextId();
    size_t from = console_.Frames().size();
    ASSERT_TRUE(StepUntil([&] { return cluster->IsLeader(); }));
    const Scaleout::FullRaftTerm term = Locked([&] { return cluster->GetLastApprovedClusterTerm(); });
    std::optional<JsonValue> record = WaitRecord(id, from);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->String("cl_role"), "leader");
    EXPECT_EQ(record->Integer("clv"), 3);
    EXPECT_EQ(record->Integer("clv"), static_cast<int64_t>(term.clv));
    EXPECT_EQ(record->Integer("elv"), static_cast<int64_t>(term.elv));

    from = console_.Frames().size();
    Locked([&] {
        cluster->DropLeadership();
        return 0;
    });
    ASSERT_TRUE(Step());
    record = WaitRecord(id, from);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->String("cl_role"), "follower");
    EXPECT_EQ(record->Find("clv"), nullptr);
}

// A client without a console drops the clusters' changes; a change made
// while the console has not yet approved the agent waits for the
// connection. Neither cluster is registered, so no full report would enter
// it.
TEST_F(ClusterStatusOverConsole, IgnoredWithoutAConsoleKeptUntilConnected) {
    Start(false);
    ASSERT_TRUE(WaitTicking([&] { return console_.WaitFor("id", std::chrono::milliseconds(0)).has_value(); }));
    const auto dropped = Unregistered(72);
    const auto kept = Unregistered(73);
    Locked([&] {
        const ManagedClient::State state = Client().GetState();
        EXPECT_NE(state, ManagedClient::CONNECTED);
        Client().SetState(ManagedClient::NOT_CONFIGURED, std::string());
        dropped->GiveupLeadership();
        Client().SetState(state, std::string());
        kept->GiveupLeadership();
        return 0;
    });
    // Ticks before the verdict send nothing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Step());
    EXPECT_FALSE(console_.WaitFor("status", std::chrono::milliseconds(0)).has_value());
    console_.Send(TestConsole::AuthStatus("approved"));
    ASSERT_TRUE(ConnectedWithFirstStatus());
    const std::optional<JsonValue> record = WaitRecord(kept->GetClusterID().GetTextId(), 0);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->String("cl_role"), "follower");
    std::set<std::string> reported;
    for (const auto& [uid, each] : ReportedClusterRecords(console_.Frames())) reported.insert(uid);
    EXPECT_EQ(reported, std::set<std::string>{kept->GetClusterID().GetTextId()});
}

}  // namespace
