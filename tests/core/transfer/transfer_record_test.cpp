// The transfer's stored record: what it writes, what a load restores from
// it, the peers it keeps, a record kept whole without a usable key, and the
// traffic totals and speed updates.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/status/FolderState.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "core/status/TransferError.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "logging/LogTestLines.h"
#include "net/NetGlobals.h"
#include "support/TestFolderKey.h"
#include "torrent/TorrentController.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/TextCodecs.h"
#include "util/net/RatePool.h"
#include "util/time/CoreClock.h"

namespace transfer_record_test {

using testsupport::CountingPeer;
using testsupport::TestFolderKey;

// Stored times are in seconds and the fixture pins the wall clock to this value, so the age of a
// peer comes out the same on every run.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kDay = 86400;

// A transfer whose files controller is never made: it keeps the record it
// was handed instead.
class RecordTransfer : public NullTransfer {
public:
    using BaseTransfer::allowedSsids;
    using BaseTransfer::bytesWritten;
    using BaseTransfer::dateAdded;
    using BaseTransfer::initialSyncingState;
    using BaseTransfer::isDisconnectable;
    using BaseTransfer::key;
    using BaseTransfer::localSync;
    using BaseTransfer::mcInfo;
    using BaseTransfer::metadata;
    using BaseTransfer::minAllowedInterface;
    using BaseTransfer::pathPatterns;
    using BaseTransfer::stats;
    using BaseTransfer::statusStr;
    using BaseTransfer::storedRecord;
    using BaseTransfer::uiName;

    // Stays empty until the creation hook is called, which lets a test tell a record that was
    // never handed over from one that was.
    std::optional<BencodedDict> controllerRecord;

protected:
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict& record) override {
        controllerRecord = record;
        // With no controller to write its own part, the transfer has to write "fc" back from the
        // record it loaded.
        return nullptr;
    }
};

class SpeedListener final : public SyncCoreListener {
public:
    // The upload rate comes first in each pair, in the order of the callback's arguments.
    void OnTransferSpeedChanged(BaseTransfer*, int64_t upRate, int64_t downRate) override {
        heard.emplace_back(upRate, downRate);
    }
    std::vector<std::pair<int64_t, int64_t>> heard;
};

ByteVector Written(BaseTransfer& transfer) {
    BencodeWriter writer;
    transfer.Serialize(writer);
    return writer.Bytes();
}

std::string Text(const ByteVector& bytes) {
    // The length is passed along because bencoded data holds raw peer ids, and a zero byte in one
    // would otherwise cut the text short.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

BencodedDict StoredPeer(const PeerID& id, int64_t lastSeen, int64_t lastSync) {
    BencodedDict peer;
    // The id is stored as its raw bytes, not as text, hence the explicit length.
    peer.InsertString("id", reinterpret_cast<const char*>(id.bytes.data()), PeerID::kSize);
    peer.InsertInt64("last_seen", lastSeen);
    peer.InsertInt64("last_sync_completed", lastSync);
    peer.InsertCString("name", "laptop");
    return peer;
}

BencodedDict KeyDict(const std::shared_ptr<FolderKey>& key) {
    BencodedDict dict;
    key->WriteProtectedDict(dict, false);
    return dict;
}

bool HasText(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class TransferRecordTest : public MessageThreadFixture {
protected:
    // The clock and the expiry setting are process-wide, so both are saved before they are
    // overwritten. With two days allowed and kNow as the present, a peer last seen at kNow - 2 *
    // kDay already counts as expired.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        savedWallNow = CoreWallNow.load();
        savedExpiration = g_coreSettings.peer_expiration_days;
        CoreWallNow = kNow;
        g_coreSettings.peer_expiration_days = 2;
    }
    // The globals go back to their saved values before the base fixture is taken down, so no later
    // test runs with the pinned clock.
    void TearDown() override {
        CoreWallNow = savedWallNow;
        g_coreSettings.peer_expiration_days = savedExpiration;
        MessageThreadFixture::TearDown();
    }

    // A record with nothing but a usable key.
    BencodedDict RecordWithKey() {
        BencodedDict record;
        record.Insert("key", KeyDict(TestFolderKey(7, CountingPeer(100))));
        return record;
    }

    int64_t savedWallNow = 0;
    int32_t savedExpiration = 0;
};

// Fills a transfer, writes it, loads the result into a second one and writes that again. Equal
// bytes show that what was written is also read. A field missing from the record would go
// unnoticed that way, as both records would lack it, so values are checked one by one too.
TEST_F(TransferRecordTest, WrittenRecordLoadsBackToTheSameRecord) {
    BencodedDict start = RecordWithKey();
    start.InsertList("peers").Append(StoredPeer(CountingPeer(1), kNow - kDay, kNow - 300));
    RecordTransfer first;
    ASSERT_TRUE(first.Load(start, false, nullptr));
    // Sets localSync and also pins settings such as the tunnel protocol. Both have to come back
    // through the second load.
    first.EnableLocalSyncMode();
    // These numbers, like the statistics below, differ from one another so that two fields swapped
    // in writing or reading would show up.
    first.mcInfo.jid = 41;
    first.mcInfo.jrid = 42;
    first.mcInfo.startId = 43;
    first.statusStr = "status";
    first.uiName = "Photos";
    first.bytesWritten = 123456;
    first.pathPatterns = {{"HOME", "/home/a"}, {"DOCS", "/home/a/docs"}};
    first.minAllowedInterface = 2;
    first.allowedSsids = {"office", "home"};
    first.metadata = "meta";
    first.isDisconnectable = true;
    first.initialSyncingState = 3;
    first.dateAdded = kNow - 500;
    BencodedDict statistics;
    statistics.InsertInt64("down_transferred", 1000);
    statistics.InsertInt64("up_transferred", 2000);
    statistics.InsertInt64("net_down_transferred", 3000);
    statistics.InsertInt64("net_up_transferred", 4000);
    statistics.InsertInt64("files_downloaded", 5);
    statistics.InsertInt64("disconnects", 6);
    statistics.InsertInt64("progress_down", 7);
    // Past 2^31: the unsigned 32-bit form keeps it positive.
    statistics.InsertInt64("last_sync_completed", 3'000'000'000);
    statistics.InsertInt("ever_connected", 1);
    statistics.InsertInt("all_owned_files_have_remote_copy", 0);
    statistics.InsertInt64("bytes_deduplicated", 8);
    statistics.InsertInt64("files_scanned", 9);
    statistics.InsertInt64("files_indexed", 10);
    statistics.InsertInt64("bytes_indexed", 11);
    statistics.InsertInt64("oldest_alive_cleanup_candidate_atime", 12);
    statistics.InsertInt64("last_disk_filled_up", 13);
    first.LoadStatistics(statistics);
    const ByteVector written = Written(first);
    // In bencode a key is preceded by its length, here 19, and an integer stands between i and e.
    // Kept in a signed 32-bit field, 3000000000 would have come out as -1294967296.
    EXPECT_NE(Text(written).find("19:last_sync_completedi3000000000e"), std::string::npos);

    const BencodedDict record(written);
    RecordTransfer second;
    ASSERT_TRUE(second.Load(record, false, nullptr));
    EXPECT_EQ(Text(Written(second)), Text(written));
    EXPECT_EQ(second.mcInfo.jid, 41);
    // jobId is never set by hand here: the loaded value equals the hex id of the folder key.
    EXPECT_EQ(second.mcInfo.jobId, first.key->GetIdHex());
    EXPECT_EQ(second.GetDisplayName(), "Photos");
    EXPECT_EQ(second.pathPatterns, first.pathPatterns);
    EXPECT_EQ(second.allowedSsids, first.allowedSsids);
    EXPECT_TRUE(second.isDisconnectable);
    EXPECT_EQ(second.initialSyncingState, 3);
    EXPECT_TRUE(second.localSync);
    // Local sync mode comes back with the values it pinned.
    EXPECT_EQ(second.GetRunContext()->settings->Get<std::string>(tsid::tunnel_protocols), "inproc");
    EXPECT_FALSE(second.GetRunContext()->settings->Get<bool>(tsid::folder_defaults_use_relay));
    ASSERT_EQ(second.peers.size(), 1u);
    const TransferStats& stats = second.stats;
    EXPECT_EQ(stats.downTransferred, 1000);
    EXPECT_EQ(stats.netUpTransferred, 4000);
    // The stored statistic stands, although the restored peer brings a last sync of its own at the
    // earlier time kNow - 300.
    EXPECT_EQ(stats.lastSyncCompleted, 3'000'000'000);
    EXPECT_TRUE(stats.everConnected);
    EXPECT_FALSE(stats.allOwnedFilesHaveRemoteCopy);
    EXPECT_EQ(stats.lastDiskFilledUp, 13);
    // The cluster description goes with the record, empty outside a cluster.
    ASSERT_NE(record.Get("cluster_info"), nullptr);
    EXPECT_EQ(record.Get("cluster_info")->GetType(), BENC_DICT);
    EXPECT_NE(record.Get("peers"), nullptr);
}

TEST_F(TransferRecordTest, StatisticsDefaults) {
    struct Case {
        const char* name;
        // Optional, so that a missing key can be told from a stored 0: the first leaves the flag
        // true, the second makes it false.
        std::optional<int> stored;
        bool expected;
    };
    const Case cases[] = {{"absent", std::nullopt, true}, {"zero", 0, false}, {"one", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordTransfer transfer;
        BencodedDict dict;
        if (c.stored) dict.InsertInt("all_owned_files_have_remote_copy", *c.stored);
        // The other statistics are missing in all three rows and must read as false or 0.
        transfer.LoadStatistics(dict);
        EXPECT_EQ(transfer.stats.allOwnedFilesHaveRemoteCopy, c.expected);
        EXPECT_FALSE(transfer.stats.everConnected);
        EXPECT_EQ(transfer.stats.filesDownloaded, 0);
    }
}

TEST_F(TransferRecordTest, PeersSurviveARestartUnlessExpired) {
    BencodedDict record = RecordWithKey();
    BencodedList& peers = record.InsertList("peers");
    peers.Append(StoredPeer(CountingPeer(1), kNow - kDay, kNow - 300));
    // Last seen just past the two days of peer_expiration_days.
    peers.Append(StoredPeer(CountingPeer(2), kNow - 2 * kDay, kNow - 100));
    // Never seen.
    peers.Append(StoredPeer(CountingPeer(3), 0, 0));
    // The first one again.
    peers.Append(StoredPeer(CountingPeer(1), kNow - 10, kNow - 10));
    // An entry that is not a dictionary is skipped and does not make the load fail.
    peers.AppendInt(5);

    RecordTransfer loaded;
    ASSERT_TRUE(loaded.Load(record, false, nullptr));
    // Of five entries one is left. Peer 1 was seen a day ago and stays; peer 2 is exactly two days
    // old and goes; peer 3 has no last-seen time and goes; the second entry for peer 1 and the
    // bare number are passed over.
    ASSERT_EQ(loaded.peers.size(), 1u);
    EXPECT_EQ(loaded.peers[0]->GetPeerID(), CountingPeer(1));
    EXPECT_EQ(loaded.peers[0]->GetName(), "laptop");
    EXPECT_TRUE(loaded.stats.everConnected);
    // No completed sync of its own: the restored peers' latest.
    EXPECT_EQ(loaded.stats.lastSyncCompleted, kNow - 300);

    // Written with the record and restored from it.
    RecordTransfer again;
    ASSERT_TRUE(again.Load(BencodedDict(Written(loaded)), false, nullptr));
    ASSERT_EQ(again.peers.size(), 1u);
    EXPECT_EQ(again.peers[0]->GetPeerID(), CountingPeer(1));
    // The first entry for a repeated id wins. Had the second replaced it, this would read kNow -
    // 10.
    EXPECT_EQ(again.peers[0]->GetLastSeen(), kNow - kDay);
    EXPECT_EQ(again.peers[0]->GetLastSyncCompleted(), kNow - 300);
}

// The counterpart to the test above: a peer too old to be restored lends the folder neither its
// past connection nor its last sync time, so both keep their starting values.
TEST_F(TransferRecordTest, OnlyExpiredPeersLeaveTheFolderNeverConnected) {
    BencodedDict record = RecordWithKey();
    record.InsertList("peers").Append(StoredPeer(CountingPeer(2), kNow - 3 * kDay, kNow - 3 * kDay));
    RecordTransfer loaded;
    ASSERT_TRUE(loaded.Load(record, false, nullptr));
    EXPECT_TRUE(loaded.peers.empty());
    EXPECT_FALSE(loaded.stats.everConnected);
    EXPECT_EQ(loaded.stats.lastSyncCompleted, 0);
}

TEST_F(TransferRecordTest, OldRecordKeysBecomeSettings) {
    BencodedDict record = RecordWithKey();
    record.InsertInt("use_tracker", 0);
    // A host and its port are separate values in the old form. The setting joins them with a colon
    // and ends the entry with a comma, giving "nas.local:4000,".
    BencodedDict& host = record.InsertList("known_hosts").AppendDict();
    host.InsertCString("host", "nas.local");
    host.InsertInt("port", 4000);
    record.InsertCString("path", "/data/Photos");

    RecordTransfer loaded;
    ASSERT_TRUE(loaded.Load(record, false, nullptr));
    const TransferSettings& layer = *loaded.GetRunContext()->settings;
    EXPECT_FALSE(layer.Get<bool>(tsid::folder_defaults_use_tracker));
    EXPECT_EQ(layer.Get<std::string>(tsid::folder_defaults_known_hosts), "nas.local:4000,");
    // Without "ui_name" the folder shows its last path component.
    EXPECT_EQ(loaded.GetDisplayName(), "Photos");
    // Written as settings from now on.
    const BencodedDict written(Written(loaded));
    const BencodedDict* sett = static_cast<const BencodedDict*>(written.Get("sett"));
    // The cast above passes a null through unchanged, so a missing "sett" is caught here before it
    // is used.
    ASSERT_NE(sett, nullptr);
    EXPECT_EQ(sett->GetString("folder_defaults.known_hosts"), "nas.local:4000,");
}

TEST_F(TransferRecordTest, APeersPolicyConflictSavedWithTheFolderIsClearedAtLoad) {
    RecordTransfer first;
    ASSERT_TRUE(first.Load(RecordWithKey(), false, nullptr));
    first.GetFolderState()->AddError(
        std::make_shared<TransferError>(kErrorScopeJobs, SE_PEERS_POLICY_INVALID_USE, "both configured"));
    const ByteVector written = Written(first);
    // Makes sure the error really was saved. Without this, the check on the second transfer would
    // also pass if errors were never written.
    ASSERT_NE(Text(written).find("both configured"), std::string::npos);

    // The policy reports a conflict that still holds again.
    RecordTransfer second;
    ASSERT_TRUE(second.Load(BencodedDict(written), false, nullptr));
    EXPECT_FALSE(second.GetFolderState()->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
}

TEST_F(TransferRecordTest, FilesControllerRecordIsHandedOverAndKeptWithoutController) {
    BencodedDict record = RecordWithKey();
    BencodedDict& fc = record.InsertDict("fc");
    fc.InsertCString("db_name", "abc.db");
    fc.InsertInt("selective_sync", 1);
    BencodedDict& cluster = record.InsertDict("cluster_info");
    cluster.InsertCString("name", "west");

    RecordTransfer loaded;
    ASSERT_TRUE(loaded.Load(record, false, nullptr));
    ASSERT_TRUE(loaded.controllerRecord.has_value());
    // fc refers to the dictionary inside record, so record has to stay alive and unchanged up to
    // the comparisons here and below.
    EXPECT_TRUE(loaded.controllerRecord->Get("fc")->Equals(fc));

    const BencodedDict written(Written(loaded));
    ASSERT_NE(written.Get("fc"), nullptr);
    // The hook returned no controller, so this "fc" can only come from the record kept at load,
    // and it must equal what was handed in.
    EXPECT_TRUE(written.Get("fc")->Equals(fc));
    ASSERT_NE(written.Get("cluster_info"), nullptr);
    EXPECT_TRUE(written.Get("cluster_info")->Equals(cluster));
}

TEST_F(TransferRecordTest, RecordWithoutUsableKeyIsWrittenBackByteForByte) {
    // Twenty bytes, written below as 40 hex digits: the folder's id is given by "job_id", since
    // the key dictionary has no secret that could be opened.
    const ByteVector shareId(std::string(20, '\x5a'));
    BencodedDict record;
    record.InsertCString("job_id", HexEncode(shareId.data(), shareId.size(), true).c_str());
    BencodedDict& key = record.InsertDict("key");
    key.InsertCString("secret", "a stored text no key opens");
    record.InsertCString("ui_name", "Lost");
    record.InsertDict("fc").InsertCString("db_name", "lost.db");
    record.InsertList("unknown_list").AppendInt(1);
    record.InsertDict("sett");

    RecordTransfer loaded;
    // The second argument permits a placeholder for a key that cannot be loaded. With false, a
    // record like this one fails to load, as the next test shows.
    ASSERT_TRUE(loaded.Load(record, true, nullptr));
    ASSERT_NE(loaded.key, nullptr);
    EXPECT_FALSE(loaded.key->secret->HasSecret());
    // A folder without its secret never gets as far as creating a files controller.
    EXPECT_FALSE(loaded.controllerRecord.has_value());
    // Comparing the serialized bytes covers the whole record, including "unknown_list", the empty
    // "sett" and the unreadable key itself. Writing it from the transfer's fields instead could
    // lose the stored secret text for good.
    EXPECT_EQ(Text(Written(loaded)), Text(record.SerializeToByteVector()));
}

TEST_F(TransferRecordTest, LoadWithoutKeyFails) {
    struct Case {
        const char* name;
        bool withKeyDict;
        // The second text stops at the opening brace, which is enough to tell a dictionary that
        // was present from a missing one without fixing how its contents are printed.
        const char* logged;
    };
    const Case cases[] = {
        {"no key dictionary", false, "failed to load key from config, dict = nullptr"},
        {"key without secret", true, "failed to load key from config, dict = {"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict record;
        if (c.withKeyDict) record.InsertDict("key").InsertCString("secret", "not a secret");
        record.InsertCString("job_id", "5a5a");
        // Clears out earlier lines, so that a match further down can only come from this row's
        // load.
        TakeNewLogTexts();
        RecordTransfer loaded;
        // Without permission for a placeholder nothing stands in for it.
        EXPECT_FALSE(loaded.Load(record, false, nullptr));
        EXPECT_EQ(loaded.key, nullptr);
        EXPECT_TRUE(HasText(TakeNewLogTexts(), c.logged));
        // Lets the message thread run once before the folder's errors are read, so that a report
        // passed through it has arrived.
        Cycle();
        EXPECT_TRUE(loaded.GetFolderState()->HasErrorCode(SE_SM_INVALID_SECRET));
    }
}

TEST_F(TransferRecordTest, TrafficTotalsAddToEarlierRuns) {
    RecordTransfer transfer;
    BencodedDict statistics;
    statistics.InsertInt64("down_transferred", 1000);
    statistics.InsertInt64("up_transferred", 50);
    transfer.LoadStatistics(statistics);
    // These totals belong to the whole process and other tests may have added to them, so only the
    // difference is checked. The first value counts bytes sent, the second bytes received.
    const auto before = TorrentController::GetPayloadTraffic();
    transfer.OnBytesReceived(24);
    transfer.OnBytesSent(6);

    TransferStats totals;
    transfer.GetTrafficTotals(totals);
    // The stored 1000 plus 24 received now gives 1024; on the sending side 50 plus 6 gives 56.
    EXPECT_EQ(totals.downTransferred, 1024);
    EXPECT_EQ(totals.upTransferred, 56);
    EXPECT_EQ(TorrentController::GetPayloadTraffic().first - before.first, 6u);
    EXPECT_EQ(TorrentController::GetPayloadTraffic().second - before.second, 24u);

    // Saved as they are now, not as of the last speed update.
    const BencodedDict written(Written(transfer));
    EXPECT_EQ(written.GetInt64("down_transferred"), 1024);
    EXPECT_EQ(written.GetInt64("up_transferred"), 56);
}

// Longer than the counter's shortest sampling interval.
constexpr std::chrono::milliseconds kSampleGap{850};

TEST_F(TransferRecordTest, SpeedsAreOfTheLastIntervalAndFallToZeroWhenTrafficStops) {
    RecordTransfer transfer;
    // The first call only sets the starting point. The rates further down are measured from here,
    // so it has to come before the pause and the traffic.
    transfer.UpdateSpeeds();
    std::this_thread::sleep_for(kSampleGap);
    transfer.OnBytesReceived(4'000'000);
    transfer.OnBytesSent(1'000'000);
    transfer.UpdateSpeeds();
    // At most the bytes over the shortest interval, and not spread thinner
    // than over the gap plus scheduling delay.
    EXPECT_GT(transfer.stats.downRate, 1'000'000);
    // Over the planned 0.85 s, 4,000,000 bytes make about 4.7 million a second, just below this
    // limit. The lower bound of 1,000,000 would be met only if the gap stretched to 4 s, which
    // leaves room for a slow machine.
    EXPECT_LE(transfer.stats.downRate, 5'000'000);
    // A quarter of the bytes sent, so the upload check tolerates the same 4 s gap as the download
    // check.
    EXPECT_GT(transfer.stats.upRate, 250'000);
    // Sampled again at once: the figures stand.
    const int64_t down = transfer.stats.downRate;
    transfer.UpdateSpeeds();
    EXPECT_EQ(transfer.stats.downRate, down);
    // Nothing moved in the next interval: both read 0.
    std::this_thread::sleep_for(kSampleGap);
    transfer.UpdateSpeeds();
    EXPECT_EQ(transfer.stats.downRate, 0);
    EXPECT_EQ(transfer.stats.upRate, 0);
}

TEST_F(TransferRecordTest, SpeedListenersHearOnlyWhenNetworkTrafficMoved) {
    RecordTransfer transfer;
    SpeedListener listener;
    transfer.AddListener(&listener, "speed");

    // Takes a first sample with no traffic, so that the next update has something to compare with.
    transfer.UpdateSpeeds();
    transfer.OnBytesReceived(700);
    // Payload alone does not count as network traffic.
    transfer.UpdateSpeeds();
    EXPECT_TRUE(listener.heard.empty());

    const Quota::Links links = Net::GetTransferLinks();
    // The rest of the test works through both link pools directly, so it stops here if either one
    // was not set up.
    ASSERT_NE(links.first, nullptr);
    ASSERT_NE(links.second, nullptr);
    const auto tick = [&] {
        links.first->TickPrecise(uint64_t(1) << 31, uint64_t(1) << 31);
        links.second->TickPrecise(uint64_t(1) << 31, uint64_t(1) << 31);
    };
    Quota::Tickets tickets(links, 0, TCP);
    tick();
    // Ties the tickets to this transfer, so that the bytes consumed below are counted as its
    // network traffic. It therefore has to come before the Consume calls.
    tickets.Account(&transfer, true);
    // The second ticket is the download side and the first the upload side: 4000 ends up in
    // netDownTransferred and 300 in netUpTransferred.
    tickets.second->Consume(4000);
    tickets.first->Consume(300);
    tick();

    transfer.UpdateSpeeds();
    ASSERT_EQ(listener.heard.size(), 1u);
    EXPECT_EQ(transfer.stats.netDownTransferred, 4000);
    EXPECT_EQ(transfer.stats.netUpTransferred, 300);
    EXPECT_TRUE(transfer.stats.netDownChanged);
    // The 700 payload bytes were already taken up by the previous update, so this one reports
    // movement on the network side alone.
    EXPECT_FALSE(transfer.stats.downChanged);

    // Nothing was consumed since the last update, so the listener is not called again and its
    // count stays at 1.
    transfer.UpdateSpeeds();
    EXPECT_EQ(listener.heard.size(), 1u);
    tickets.Release();
    tick();
    // The transfer was given a plain pointer, and listener, declared after it, is destroyed first.
    // Removing it here keeps the transfer from holding a pointer to a dead object.
    transfer.RemoveListener(&listener);
}

}  // namespace transfer_record_test
