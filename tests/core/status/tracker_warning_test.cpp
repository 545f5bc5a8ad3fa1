/*
 * Drives the tracker connection warning through a fake transfer, from its first failure to its
 * removal. The warning keeps a list of failures per tracker key; UpdateTracker and RemoveTracker
 * change it, and Recheck compares it with the configuration, the settings and the folder key of
 * the transfer. Recheck answers 0 when the warning should go, 1 when it stands unchanged and 2
 * when it stands but lost some trackers. The core clocks and the tracker_mode setting are global,
 * so the fixture sets the clocks before each test and puts the mode back afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/state/FolderConfig.h"
#include "core/status/TransferWarningTrackerError.h"
#include "core/WarningFakes.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "net/ServiceServerGroup.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

// A transfer of a folder with a share id.
class TrackerWarningTransfer : public warning_fakes::Transfer {
public:
    // Stays null until a test assigns it. The load balancing test swaps it between rechecks to
    // move the same folder to another server.
    std::shared_ptr<FolderKey> GetFolderKey() const override { return key; }
    std::shared_ptr<FolderKey> key;
};

namespace {

// Takes the address without a port. The check is non-fatal because a fatal gtest assertion cannot
// be used in a function that returns a value.
SockAddr TrackerAddr(const char* literal, uint16_t port) {
    bool ok = false;
    SockAddr a = SockAddr::Parse(literal, &ok);
    EXPECT_TRUE(ok) << literal;
    a.port = port;
    return a;
}

// IPv4 first, then IPv6. Both must match the last literals of the first server in Reset, or
// Recheck would drop this tracker as not configured.
const TrackerKey kTrackerOne{TrackerAddr("10.0.0.1", 3000), TrackerAddr("2001:db8::1", 3000)};
// The second server lists no IPv6 literal, so that half of its key is the unspecified address.
const TrackerKey kTrackerTwo{TrackerAddr("10.0.0.2", 3000), SockAddr::MakeAny(true)};

// The protocol also picks the address family that the text names: 0 is UTP and 3 is TCP over IPv4,
// 1 is UTP and 2 is TCP over IPv6.
TrackerFailure TrackerFailureOf(int32_t protocol, int32_t systemError, const char* message) {
    return TrackerFailure{protocol, ErrorInfo(systemError, message)};
}

// Needs the settings table to be set up. A failed assertion here leaves only this helper; the
// calling test goes on.
void TrackerMode(const char* mode) { ASSERT_TRUE(SetSettingFromText(FindSettingId("tracker_mode"), mode)); }

// A folder key whose share id the server groups of the servers send to the
// group keyed by keyHost.
std::shared_ptr<FolderKey> TrackerKeyChoosing(const FolderConfigServerList& servers, const char* keyHost) {
    std::vector<std::vector<ConfigAddress>> lists;
    for (const FolderConfigServer& server : servers) lists.push_back(server.addresses);
    const ServiceServerGroups groups = BuildServiceServerGroups(lists);
    // The group follows from the share id and cannot be set directly, so fixed seeds are tried
    // until one lands on the wanted group. The keys depend on the seed alone, which keeps the
    // search repeatable.
    for (uint8_t seed = 1; seed < 200; ++seed) {
        auto key = testsupport::TestFolderKey(seed, testsupport::CountingPeer(1));
        const ByteVector& shareId = key->secret->GetShareID();
        const ServiceServerGroup& group = SelectServiceServerGroup(groups, shareId.data(), shareId.size(), true);
        // Only the IPv4 address is compared, so the port given to TrackerAddr does not matter.
        if (group.keyAddress == TrackerAddr(keyHost, 0).GetIPv4()) return key;
    }
    ADD_FAILURE() << "no share chooses " << keyHost;
    return nullptr;
}

}  // namespace

class TrackerWarningTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before any TrackerMode call, which looks the setting up by name.
        InitGlobalSettingsTable();
        Reset();
    }
    void TearDown() override {
        // The mode outlives the fixture, and the load balancing test relies on it without setting
        // it.
        TrackerMode("lb");
    }

    // Clocks, folder settings and configuration as a new test finds them.
    void Reset() {
        CoreNow = 500;
        CoreWallNow = 1700000000;
        // A new root and child each time, so a value set on the transfer by one test row is gone
        // for the next.
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        transfer.settings = TransferSettings::CreateChild(*root);
        transfer.config = std::make_shared<FolderConfig>();
        // The first server lists a name too; the last literal of each family counts.
        transfer.config->Assign({{"10.9.9.9:1", "10.0.0.1:3000", "tracker.example:3000", "[2001:db8::1]:3000"},
                                 {"10.0.0.2:3000"}},
                                {}, {});
    }

    // Adds the first tracker through the constructor and the second through UpdateTracker, giving
    // a warning of size 2.
    TransferWarningTrackerError TwoTrackers() {
        TransferWarningTrackerError w(kTrackerOne, {TrackerFailureOf(0, ECONNREFUSED, "refused")});
        w.UpdateTracker(kTrackerTwo, {TrackerFailureOf(3, ETIMEDOUT, "timed out")});
        return w;
    }

    TrackerWarningTransfer transfer;
};

TEST_F(TrackerWarningTest, NewWarningWaitsThirtySecondsAndIsNeverSaved) {
    const TransferWarningTrackerError w(kTrackerOne, {TrackerFailureOf(0, ECONNREFUSED, "refused")});
    EXPECT_EQ(w.warning_type, 8);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.delay, 30);
    EXPECT_EQ(w.created, 500);
    EXPECT_TRUE(w.IsValid());
    EXPECT_FALSE(w.IsPersistent());
    EXPECT_EQ(w.GetSize(), 1u);
    EXPECT_EQ(w.GetErrorCode(), SE_NO_TRACKER_CONNECTION);
    // A tracker without failures is nothing to warn about.
    EXPECT_FALSE(TransferWarningTrackerError(kTrackerOne, {}).IsValid());
}

TEST_F(TrackerWarningTest, UpdateTrackerAnswersWhetherAnythingChanged) {
    TransferWarningTrackerError w(kTrackerOne, {TrackerFailureOf(0, ECONNREFUSED, "refused")});
    // The rows run in order on one warning, so each starts from what the row before left. Failures
    // are compared by their numbers: a new message alone is no change, while ECONNREFUSED turning
    // into EHOSTUNREACH is. An empty list means that the tracker answers and takes it out.
    const struct {
        const char* name;
        TrackerKey key;
        TrackerFailures failures;
        bool changed;
        uint64_t trackers;
    } rows[] = {
        {"same numbers, other message", kTrackerOne, {TrackerFailureOf(0, ECONNREFUSED, "other words")}, false, 1},
        {"one more record", kTrackerOne,
         {TrackerFailureOf(0, ECONNREFUSED, "refused"), TrackerFailureOf(3, ETIMEDOUT, "late")}, true, 1},
        {"another error", kTrackerOne,
         {TrackerFailureOf(0, EHOSTUNREACH, "refused"), TrackerFailureOf(3, ETIMEDOUT, "late")}, true, 1},
        {"unknown tracker answering", kTrackerTwo, {}, false, 1},
        {"unknown tracker failing", kTrackerTwo, {TrackerFailureOf(2, ETIMEDOUT, "late")}, true, 2},
        {"answering again", kTrackerOne, {}, true, 1},
    };
    int64_t wall = 1700000000;
    for (const auto& r : rows) {
        // The wall clock moves one second per row, so last_updated shows whether the row stamped
        // the warning.
        CoreWallNow = ++wall;
        const int64_t before = w.last_updated;
        EXPECT_EQ(w.UpdateTracker(r.key, r.failures), r.changed) << r.name;
        EXPECT_EQ(w.GetSize(), r.trackers) << r.name;
        EXPECT_EQ(w.last_updated, r.changed ? wall : before) << r.name;
    }
    // The last row already removed the first tracker at 1700000006. Removing it again at
    // 1700000007 must leave that stamp, hence wall - 1; removing the second tracker is a real
    // change and takes the new time.
    CoreWallNow = ++wall;
    w.RemoveTracker(kTrackerOne);
    EXPECT_EQ(w.last_updated, wall - 1);
    w.RemoveTracker(kTrackerTwo);
    EXPECT_EQ(w.last_updated, wall);
    EXPECT_FALSE(w.IsValid());
}

TEST_F(TrackerWarningTest, TextAndExtraInfoNameEveryFailure) {
    // Given as 3 then 0, but the text lists protocol 0 first, so the order does not depend on the
    // caller.
    const TransferWarningTrackerError w(
        kTrackerOne, {TrackerFailureOf(3, ETIMEDOUT, "timed out"), TrackerFailureOf(0, ECONNREFUSED, "refused")});
    EXPECT_EQ(w.GetDescription(), "Failed to connect to tracker: 10.0.0.1:3000/UTP code=" + std::to_string(ECONNREFUSED) +
                                      " error=refused | 10.0.0.1:3000/TCP code=" + std::to_string(ETIMEDOUT) +
                                      " error=timed out");
    const TransferWarningTrackerError v6(kTrackerOne, {TrackerFailureOf(1, EIO, "a"), TrackerFailureOf(2, EIO, "b")});
    EXPECT_EQ(v6.GetDescription(), "Failed to connect to tracker: [2001:db8::1]:3000/UTP code=" + std::to_string(EIO) +
                                       " error=a | [2001:db8::1]:3000/TCP code=" + std::to_string(EIO) + " error=b");

    ErrorInfo coded(SE_NO_TRACKER_CONNECTION, "no answer");
    const TransferWarningTrackerError only4(kTrackerTwo, {TrackerFailure{3, coded}});
    const BencEntity info = only4.GetExtraInfo();
    // Fatal, because the casts below are valid only for a dictionary.
    ASSERT_EQ(info.GetType(), BENC_DICT);
    const auto* trackers = static_cast<const BencodedList*>(static_cast<const BencodedDict&>(info).Get("trackers"));
    ASSERT_NE(trackers, nullptr);
    ASSERT_EQ(trackers->GetCount(), 1u);
    const BencodedDict* tracker = trackers->GetDict(0);
    EXPECT_EQ(tracker->GetStringView("ipv4"), "10.0.0.2:3000");
    // An unspecified address is left out instead of being written as a wildcard.
    EXPECT_EQ(tracker->Get("ipv6"), nullptr);
    const BencodedDict* error = static_cast<const BencodedList*>(tracker->Get("errors"))->GetDict(0);
    EXPECT_EQ(error->GetInt("protocol"), 3);
    EXPECT_EQ(error->GetStringView("code"), "SE_NO_TRACKER_CONNECTION");
    EXPECT_EQ(error->GetStringView("str"), "no answer");

    const BencEntity both = w.GetExtraInfo();
    const BencodedDict* first =
        static_cast<const BencodedList*>(static_cast<const BencodedDict&>(both).Get("trackers"))->GetDict(0);
    EXPECT_EQ(first->GetStringView("ipv6"), "[2001:db8::1]:3000");
}

TEST_F(TrackerWarningTest, HighAvailabilityKeepsTheTrackersStillConfigured) {
    TrackerMode("ha");
    TransferWarningTrackerError w = TwoTrackers();
    EXPECT_EQ(w.Recheck(transfer, false), 1);

    // The second server is dropped from the configuration.
    transfer.config->trackers.pop_back();
    // Moves the clock so that the stamp proves that dropping a tracker counts as an update.
    CoreWallNow = 1700000100;
    EXPECT_EQ(w.Recheck(transfer, false), 2);
    EXPECT_EQ(w.GetSize(), 1u);
    EXPECT_EQ(w.trackers.count(kTrackerOne), 1u);
    EXPECT_EQ(w.last_updated, 1700000100);

    // A host name alone leaves both families unspecified.
    transfer.config->Assign({{"tracker.example:3000"}}, {}, {});
    EXPECT_EQ(w.Recheck(transfer, false), 0);
    // With only a host name configured, the expected key is unspecified in both families. The
    // warning for real addresses went above, while one with exactly this key stands.
    TransferWarningTrackerError named(
        TrackerKey{SockAddr::MakeAny(false), SockAddr::MakeAny(true)},
        {TrackerFailureOf(0, EIO, "x")});
    EXPECT_EQ(named.Recheck(transfer, false), 1);
}

TEST_F(TrackerWarningTest, LoadBalancingFollowsTheSelectedTracker) {
    TransferWarningTrackerError w(kTrackerOne, {TrackerFailureOf(0, ECONNREFUSED, "refused")});
    // Every agent of the folder uses the tracker chosen for its share id.
    transfer.key = TrackerKeyChoosing(transfer.config->trackers, "10.9.9.9");
    EXPECT_EQ(w.Recheck(transfer, true), 1);
    transfer.key = TrackerKeyChoosing(transfer.config->trackers, "10.0.0.2");
    EXPECT_EQ(w.Recheck(transfer, true), 0);
    EXPECT_TRUE(w.trackers.empty());
}

TEST_F(TrackerWarningTest, GoesWhenTrackersAreNotUsed) {
    const struct {
        const char* name;
        bool useTracker;
        bool emptyList;
        bool noConfig;
    } rows[] = {
        {"use_tracker off", false, false, false},
        {"no tracker configured", true, true, false},
        {"no configuration", true, false, true},
    };
    // In this mode both trackers would stand, so each row can only get 0 from the one condition it
    // changes.
    TrackerMode("ha");
    for (const auto& r : rows) {
        // Needed for each row, since the rows before may have emptied or dropped the
        // configuration.
        Reset();
        TransferWarningTrackerError w = TwoTrackers();
        transfer.settings->Set<bool>(tsid::folder_defaults_use_tracker, r.useTracker);
        if (r.emptyList) transfer.config->trackers.clear();
        if (r.noConfig) transfer.config.reset();
        EXPECT_EQ(w.Recheck(transfer, true), 0) << r.name;
    }
}
