// The folder's record of one remote agent: its saved record (what is
// restored, the fixed key order, which address is kept), its endpoint and
// role, choking, and which of its tasks exist when.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/net/SockAddr.h"
#include "util/time/CoreClock.h"

namespace sync_peer_test {

PeerID MakeId(uint8_t seed) {
    PeerID id;
    for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = uint8_t(seed + i);
    return id;
}

std::string Bytes(const PeerID& id) { return std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()); }

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string Compact(const SockAddr& address) {
    ByteVector out;
    address.AppendCompact(out, true);
    return std::string(out.begin(), out.end());
}

class PeerTransfer final : public NullTransfer {
public:
    uint8_t GetClusterType() const override { return clusterType; }
    bool OpenTunnelledConnection(SyncPeer* peer, std::function<DataPipe*(TunnelConnection*)>, uint8_t kind) override {
        streams.push_back({peer, kind});
        return openResult;
    }

    struct Stream {
        SyncPeer* peer;
        int kind;
    };
    uint8_t clusterType = 0;
    bool openResult = true;
    std::vector<Stream> streams;
};

// Which of the peer's tasks exist.
struct Tasks {
    bool processQueue, findDownload, expireFailed, findNotify, merge, expireExtended, expireAvailability, findResolve;
    bool operator==(const Tasks&) const = default;
};

class ProbePeer final : public SyncPeer {
public:
    using SyncPeer::SyncPeer;
    Tasks GetTasks() const {
        return {processDownloadQueueTask_ != nullptr, findFilesToDownloadTask_ != nullptr,
                expireFailedDownloadsTask_ != nullptr,  findFilesToNotifyTask_ != nullptr,
                mergeAvailabilityTask_ != nullptr,      expireExtendedTimer_ != nullptr,
                expireAvailabilityTask_ != nullptr,     findFilesToResolveTask_ != nullptr};
    }
    const void* ProcessTask() const { return processDownloadQueueTask_.get(); }
    void SetPendingRequest(std::shared_ptr<PeerMessageConnection> c) { pendingAvailabilityRequest_ = std::move(c); }
    bool HasPendingRequest() const { return pendingAvailabilityRequest_ != nullptr; }
};

constexpr Tasks kNoTasks{false, false, false, false, false, false, false, false};
constexpr Tasks kAllButResolve{true, true, true, true, true, true, true, false};
constexpr Tasks kDownloadOnly{true, true, true, false, false, false, false, false};

class SyncPeerTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*root_);
        transfer.settings = settings;
        transfer.canProcess = true;
        CoreWallNow = 1700000000;
    }

    std::shared_ptr<ProbePeer> Make(SyncPeerType type = kPeerPlain, BaseTransfer* t = nullptr) {
        return std::make_shared<ProbePeer>(settings, MakeId(1), t != nullptr ? t : &transfer, type, nullptr);
    }
    static SockAddr Public() { return SockAddr::Parse("203.0.113.7:4000"); }
    static SockAddr Lan() { return SockAddr::Parse("192.168.1.20:4001"); }
    static void Connect(SyncPeer& peer, const SockAddr& address, SyncPeerType type = kPeerPlain) {
        peer.UpdateEndpoint(address, TCP, 0x04000000, ByteVector(std::string("uid")), type);
    }
    static std::string Save(const SyncPeer& peer) {
        BencodeWriter writer;
        peer.SaveState(writer);
        return std::string(writer.Bytes().begin(), writer.Bytes().end());
    }
    std::shared_ptr<SyncPeer> Load(const std::string& record) {
        bool ok = false;
        const BencodedDict dict = Bencoding::DecodeDict(record.data(), record.size(), &ok);
        EXPECT_TRUE(ok) << record;
        return SyncPeer::LoadState(settings, dict, &transfer);
    }

    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings = TransferSettings::CreateChild(*root_);
    PeerTransfer transfer;
};

// ---- Saved record

TEST_F(SyncPeerTest, RecordsWithoutAValidIdGiveNoPeer) {
    const std::string tail = "19:last_sync_completedi5ee";
    struct Row {
        std::string id;
        bool restored;
    };
    const std::vector<Row> rows = {
        {std::string(19, 'a'), false},
        {std::string(21, 'a'), false},
        {std::string(20, '\0'), false},
        {Bytes(MakeId(3)), true},
    };
    for (const Row& row : rows) {
        const std::shared_ptr<SyncPeer> peer = Load("d2:id" + Str(row.id) + tail);
        EXPECT_EQ(peer != nullptr, row.restored) << row.id.size();
    }
    EXPECT_EQ(Load("d19:last_sync_completedi5ee"), nullptr);
}

TEST_F(SyncPeerTest, ARestoredPeerIsOrdinaryUnconnectedAndWritesItsRecordBackInTheFixedOrder) {
    // Keys in the writer's order, which is not the sorted order.
    const std::string record = "d2:id" + Str(Bytes(MakeId(9))) + "19:last_sync_completedi11e9:last_addr" +
                               Str(Compact(Public())) + "4:name6:laptop9:last_seeni12e14:last_data_senti13e" +
                               "14:last_data_recvi14e7:user_id3:uide";
    const std::shared_ptr<SyncPeer> peer = Load(record);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->GetPeerID(), MakeId(9));
    EXPECT_EQ(peer->GetType(), kPeerPlain);
    EXPECT_TRUE(peer->GetClusterId().empty());
    EXPECT_FALSE(peer->IsOnline());
    EXPECT_EQ(peer->GetLastAddress(), Public());
    EXPECT_EQ(peer->GetName(), "laptop");
    EXPECT_EQ(peer->GetLastSyncCompleted(), 11);
    EXPECT_EQ(peer->GetLastSeen(), 12);
    EXPECT_EQ(peer->GetLastDataSent(), 13);
    EXPECT_EQ(peer->GetLastDataReceived(), 14);
    EXPECT_EQ(peer->GetUserId(), ByteVector(std::string("uid")));
    EXPECT_EQ(Save(*peer), record);
}

TEST_F(SyncPeerTest, MissingValuesReadAsZeroAndABadAddressIsDropped) {
    const std::shared_ptr<SyncPeer> peer = Load("d2:id" + Str(Bytes(MakeId(9))) + "9:last_addr3:xyze");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->GetLastSyncCompleted(), 0);
    EXPECT_EQ(peer->GetLastSeen(), 0);
    EXPECT_EQ(peer->GetLastAddress().port, 0);
    EXPECT_FALSE(peer->GetLastAddress().IsSpecified());
    // Neither the empty name, the zero last-seen nor the unset address is written.
    EXPECT_EQ(Save(*peer), "d2:id" + Str(Bytes(MakeId(9))) +
                               "19:last_sync_completedi0e14:last_data_senti0e14:last_data_recvi0e7:user_id0:e");
}

TEST_F(SyncPeerTest, LastAddressFollowsTheConnectionAndTheOwnClusterWritesNothing) {
    struct Row {
        const char* what;
        SyncPeerType type;
        bool connect, disconnect, reconnectLan;
        std::string lastAddr;  // empty: no key
    };
    const std::vector<Row> rows = {
        {"never connected", kPeerPlain, false, false, false, ""},
        {"connected", kPeerPlain, true, false, false, Compact(Public())},
        {"disconnected", kPeerPlain, true, true, false, Compact(Public())},
        {"moved then disconnected", kPeerPlain, true, true, true, Compact(Lan())},
        {"other cluster member", kPeerOtherClusterMember, true, false, false, Compact(Public())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::shared_ptr<ProbePeer> peer = Make(row.type);
        if (row.connect) Connect(*peer, Public(), row.type);
        if (row.reconnectLan) {
            peer->OnDisconnected();
            Connect(*peer, Lan(), row.type);
        }
        if (row.disconnect) peer->OnDisconnected();
        const std::string saved = Save(*peer);
        const size_t at = saved.find("9:last_addr");
        if (row.lastAddr.empty()) {
            EXPECT_EQ(at, std::string::npos);
        } else {
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(saved.substr(at + 11, Str(row.lastAddr).size()), Str(row.lastAddr));
        }
        peer->StopDownloadTasks();
    }
    for (SyncPeerType type : {kPeerOwnClusterLeader, kPeerOwnClusterFollower}) {
        const std::shared_ptr<ProbePeer> peer = Make(type);
        Connect(*peer, Public(), type);
        EXPECT_EQ(Save(*peer), "") << int(type);
    }
}

// ---- Endpoint and role

TEST_F(SyncPeerTest, UpdateEndpointConnectsRanksLanPeersAndStartsTasksOnlyWhenTheFolderIsReady) {
    transfer.canProcess = false;
    const std::shared_ptr<ProbePeer> peer = Make();
    Connect(*peer, Public());
    EXPECT_TRUE(peer->IsOnline());
    EXPECT_EQ(peer->priority, 0);
    EXPECT_EQ(peer->GetTransport(), int(TCP));
    EXPECT_EQ(peer->GetVersion(), 0x04000000u);
    EXPECT_EQ(peer->GetTasks(), kNoTasks);

    transfer.canProcess = true;
    Connect(*peer, Lan());  // already connected: no start
    EXPECT_EQ(peer->priority, SyncPeer::kLanPriority);
    EXPECT_EQ(peer->GetTasks(), kNoTasks);
    peer->StartDownloadTasksIfReady();
    EXPECT_EQ(peer->GetTasks(), kAllButResolve);

    peer->syncedRemoteState = ByteVector(std::string("state"));
    peer->syncedLocalHash = ByteVector(std::string("hash"));
    peer->OnDisconnected();
    EXPECT_FALSE(peer->IsOnline());
    EXPECT_EQ(peer->GetTransport(), int(UNKNOWN));
    EXPECT_TRUE(peer->syncedRemoteState.empty());
    EXPECT_TRUE(peer->syncedLocalHash.empty());
    EXPECT_EQ(peer->GetTasks(), kNoTasks);
    EXPECT_EQ(peer->GetLastAddress(), Lan());

    Connect(*peer, Public());  // newly connected with the folder ready
    EXPECT_EQ(peer->GetTasks(), kAllButResolve);
    peer->StopDownloadTasks();
}

TEST_F(SyncPeerTest, TypesChangeOnlyBetweenCompatibleRoles) {
    struct Row {
        SyncPeerType a, b;
        bool compatible;
    };
    const std::vector<Row> rows = {
        {kPeerOwnClusterLeader, kPeerOwnClusterLeader, true},  {kPeerOwnClusterLeader, kPeerOwnClusterFollower, false},
        {kPeerOwnClusterFollower, kPeerPlain, false},          {kPeerOtherClusterLeader, kPeerPlain, true},
        {kPeerOtherClusterMember, kPeerOtherClusterLeader, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AreCompatiblePeerTypes(row.a, row.b), row.compatible) << int(row.a) << "/" << int(row.b);
        EXPECT_EQ(AreCompatiblePeerTypes(row.b, row.a), row.compatible) << int(row.b) << "/" << int(row.a);
    }
    const std::shared_ptr<ProbePeer> peer = Make(kPeerPlain);
    EXPECT_EQ(peer->SetType(kPeerOtherClusterLeader), kPeerPlain);
    EXPECT_EQ(peer->GetType(), kPeerOtherClusterLeader);
    EXPECT_DEATH(peer->SetType(kPeerOwnClusterLeader), "");
    EXPECT_DEATH(peer->DowngradeToFollower(), "");
    EXPECT_DEATH(peer->UpgradeToLeader(), "");
}

TEST_F(SyncPeerTest, LogLinesCarryTheFolderTheShortIdAndTheRoleSuffix) {
    transfer.logIdentity = ByteVector(std::string("F1"));
    const std::shared_ptr<ProbePeer> leader = Make(kPeerOwnClusterLeader);
    settings->Set<bool>(tsid::choke_peers, true);
    const std::shared_ptr<ProbePeer> plain = Make(kPeerPlain);
    TakeNewLogTexts();
    leader->OnRequestLimitReached();
    plain->Unchoke();
    const std::vector<std::string> lines = LinesStartingWith("SP[");
    ASSERT_EQ(lines.size(), 2u);
    // MakeId(1): bytes 18 and 19 are 0x13 and 0x14.
    EXPECT_NE(lines[0].find("] [1314] [L]: SLOW: RequestIssuer reached max request limit"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("] [1314]: unchoked"), std::string::npos) << lines[1];
}

TEST_F(SyncPeerTest, OpenStreamGoesThroughTheTransferWhileAttached) {
    const std::shared_ptr<ProbePeer> peer = Make();
    EXPECT_TRUE(peer->OpenStream([](TunnelConnection*) { return nullptr; }, 12));
    ASSERT_EQ(transfer.streams.size(), 1u);
    EXPECT_EQ(transfer.streams[0].peer, peer.get());
    EXPECT_EQ(transfer.streams[0].kind, 12);
    peer->Detach();
    EXPECT_FALSE(peer->OpenStream([](TunnelConnection*) { return nullptr; }, 12));
    EXPECT_EQ(transfer.streams.size(), 1u);
    EXPECT_EQ(peer->GetTransfer(), nullptr);
}

// ---- Choke

TEST_F(SyncPeerTest, AnUnchokedPeerStaysUnchokedForMoreThanAMinute) {
    settings->Set<bool>(tsid::choke_peers, true);
    const std::shared_ptr<ProbePeer> peer = Make();
    Connect(*peer, Public());
    EXPECT_TRUE(peer->IsChoked());
    EXPECT_TRUE(peer->Choke());  // already choked
    EXPECT_EQ(peer->GetTasks(), kAllButResolve);  // connected with the folder ready

    peer->StopDownloadTasks();
    SetSecond(5000);
    peer->Unchoke();
    EXPECT_FALSE(peer->IsChoked());
    EXPECT_EQ(peer->GetTasks(), kAllButResolve);

    SetSecond(5030);
    EXPECT_FALSE(peer->Choke());
    EXPECT_FALSE(peer->IsChoked());
    EXPECT_EQ(peer->GetTasks(), kAllButResolve);
    SetSecond(5060);
    EXPECT_FALSE(peer->Choke());
    SetSecond(5061);
    EXPECT_TRUE(peer->Choke());
    EXPECT_TRUE(peer->IsChoked());
    EXPECT_EQ(peer->GetTasks(), kNoTasks);

    // Unchoking an unconnected peer starts nothing.
    peer->OnDisconnected();
    peer->Unchoke();
    EXPECT_EQ(peer->GetTasks(), kNoTasks);
}

// ---- Download tasks

TEST_F(SyncPeerTest, StartingTwiceMakesTheTasksOnce) {
    const std::shared_ptr<ProbePeer> peer = Make();
    const size_t tasks = mt.TaskCount();
    const size_t coTasks = mt.CoTaskCount();
    peer->StartDownloadTasks();
    const void* first = peer->ProcessTask();
    ASSERT_NE(first, nullptr);
    peer->StartDownloadTasks();
    EXPECT_EQ(peer->ProcessTask(), first);
    // Process queue, expire failed, merge, expire availability, retry
    // refused loads; find to download and to notify (co-tasks are tasks too).
    EXPECT_EQ(mt.TaskCount(), tasks + 7);
    EXPECT_EQ(mt.CoTaskCount(), coTasks + 2);
    peer->StopDownloadTasks();
    peer->StopDownloadTasks();
    EXPECT_EQ(peer->GetTasks(), kNoTasks);
}

TEST_F(SyncPeerTest, WhichTasksExist) {
    struct Row {
        const char* what;
        bool fullAvailability;
        bool priorityServer;
        uint8_t clusterType;
        Tasks tasks;
    };
    Tasks withResolve = kAllButResolve;
    withResolve.findResolve = true;
    const std::vector<Row> rows = {
        {"partial availability", false, false, 0, kAllButResolve},
        {"full availability", true, false, 0, kDownloadOnly},
        {"priority server", false, true, 0, withResolve},
        {"priority server, full availability", true, true, 0, kDownloadOnly},
        {"high-availability cluster folder", false, false, 1, kNoTasks},
        {"gateway cluster folder", false, false, 2, kAllButResolve},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings->Set<bool>(tsid::merge_full_availability, row.fullAvailability);
        transfer.clusterType = row.clusterType;
        const std::shared_ptr<ProbePeer> peer = Make();
        peer->SetPriorityServer(row.priorityServer);
        peer->StartDownloadTasks();
        EXPECT_EQ(peer->GetTasks(), row.tasks);
        peer->StopDownloadTasks();
    }
}

TEST_F(SyncPeerTest, BecomingAPriorityServerNeedsARestartOfTheTasksForTheResolveTask) {
    const std::shared_ptr<ProbePeer> peer = Make();
    peer->StartDownloadTasks();
    peer->SetPriorityServer(true);
    peer->StartDownloadTasks();
    EXPECT_FALSE(peer->GetTasks().findResolve);
    peer->StopDownloadTasks();
    peer->StartDownloadTasks();
    EXPECT_TRUE(peer->GetTasks().findResolve);
    peer->StopDownloadTasks();
}

TEST_F(SyncPeerTest, WithoutATransferNothingStarts) {
    const auto peer = std::make_shared<ProbePeer>(settings, MakeId(2), nullptr, kPeerPlain, nullptr);
    peer->UpdateEndpoint(Public(), TCP, 1, ByteVector(), kPeerPlain);
    peer->StartDownloadTasks();
    EXPECT_EQ(peer->GetTasks(), kNoTasks);
    EXPECT_EQ(peer->GetAvailability(), nullptr);
}

// ---- Message connections

class RecordingCallback final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection*, const BencodedDict&) override {
        ++messages;
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override {}
    int messages = 0;
};

TEST_F(SyncPeerTest, ClosingAMessageConnectionReleasesEveryReferenceThePeerHolds) {
    const std::shared_ptr<ProbePeer> peer = Make();
    RecordingCallback callback;
    auto a = std::make_shared<PeerMessageConnection>(peer, &callback, "a");
    auto b = std::make_shared<PeerMessageConnection>(peer, &callback, "b");
    auto c = std::make_shared<PeerMessageConnection>(peer, &callback, "c");
    peer->AddMessageConnection(a);
    peer->AddMessageConnection(b);
    peer->AddMessageConnection(c);
    peer->stateSyncConnection = a;
    peer->otherMessageConnection = b;
    peer->SetPendingRequest(c);
    // The transfer's requests: the pull among them, and a state notice.
    auto notify = std::make_shared<PeerMessageConnection>(peer, &callback, "state notify");
    peer->stateNotifyConnection = notify;
    peer->activeRequests = {a, notify};
    ASSERT_EQ(peer->GetMessageConnections().size(), 3u);
    EXPECT_EQ(peer->GetMessageConnections().front(), c);

    const std::weak_ptr<PeerMessageConnection> weakA = a;
    a.reset();
    peer->stateSyncConnection->Close();
    EXPECT_EQ(peer->stateSyncConnection, nullptr);
    EXPECT_TRUE(weakA.expired());
    b->Close();
    EXPECT_EQ(peer->otherMessageConnection, nullptr);
    c->Close();
    EXPECT_FALSE(peer->HasPendingRequest());
    EXPECT_TRUE(peer->GetMessageConnections().empty());
    // A notice closed without an answer no longer reads as pending.
    const std::weak_ptr<PeerMessageConnection> weakNotify = notify;
    notify.reset();
    peer->stateNotifyConnection->Close();
    EXPECT_EQ(peer->stateNotifyConnection, nullptr);
    EXPECT_TRUE(peer->activeRequests.empty());
    EXPECT_TRUE(weakNotify.expired());
}

TEST_F(SyncPeerTest, DetachClosesTheMessageConnectionsWithoutReportingBack) {
    const std::shared_ptr<ProbePeer> peer = Make();
    RecordingCallback callback;
    auto listed = std::make_shared<PeerMessageConnection>(peer, peer.get(), "listed");
    auto stateSync = std::make_shared<PeerMessageConnection>(peer, &callback, "state");
    auto other = std::make_shared<PeerMessageConnection>(peer, &callback, "other");
    // The transfer's own requests: a state notify and a greeting.
    auto notify = std::make_shared<PeerMessageConnection>(peer, &callback, "state notify");
    auto greeting = std::make_shared<PeerMessageConnection>(peer, &callback, "greeting");
    peer->AddMessageConnection(listed);
    peer->AddMessageConnection(stateSync);
    peer->stateSyncConnection = stateSync;
    peer->otherMessageConnection = other;
    peer->stateNotifyConnection = notify;
    peer->activeRequests = {stateSync, greeting};
    peer->stateTask = std::make_shared<ScheduledTask>(60, nullptr, "StateNotify");

    peer->Detach();
    EXPECT_EQ(peer->GetTransfer(), nullptr);
    EXPECT_TRUE(peer->GetMessageConnections().empty());
    EXPECT_EQ(peer->stateSyncConnection, nullptr);
    EXPECT_EQ(peer->otherMessageConnection, nullptr);
    EXPECT_EQ(peer->stateNotifyConnection, nullptr);
    EXPECT_TRUE(peer->activeRequests.empty());
    EXPECT_EQ(peer->stateTask, nullptr);
    for (const auto& connection : {listed, stateSync, other, notify, greeting}) {
        EXPECT_EQ(connection->GetPeer(), nullptr) << connection->GetName();
        EXPECT_EQ(connection->GetCallback(), nullptr) << connection->GetName();
    }
    EXPECT_EQ(callback.messages, 0);
}

// ---- Version thresholds

TEST(PeerVersionTest, EachThresholdIsStrictlyAbove) {
    using namespace peer_version;
    using peer_version::PeerVersion;
    struct Row {
        bool (*above)(PeerVersion);
        PeerVersion at;
    };
    const std::vector<Row> rows = {
        {Above1_3_0, 0x01030000},       {Above1_4_65535, 0x0104FFFF},   {Above2_0_8, 0x02000008},
        {Above2_0_65535, 0x0200FFFF},   {Above2_1_65535, 0x0201FFFF},   {Above2_2_65535, 0x0202FFFF},
        {Above2_6_65535, 0x0206FFFF},   {Above2_8_65535, 0x0208FFFF},   {Above2_11_5, 0x020B0005},
        {Above2_255_65535, 0x02FFFFFF}, {Above3_255_65535, 0x03FFFFFF},
    };
    for (const Row& row : rows) {
        EXPECT_FALSE(row.above(row.at)) << std::hex << row.at;
        EXPECT_TRUE(row.above(row.at + 1)) << std::hex << row.at;
        EXPECT_FALSE(row.above(row.at - 1)) << std::hex << row.at;
    }
}

TEST(PeerVersionTest, MappedValues) {
    using namespace peer_version;
    using peer_version::PeerVersion;
    struct Row {
        PeerVersion version;
        int format, directKind, generation;
    };
    const std::vector<Row> rows = {
        {0x01000000, 1, 0, 1}, {0x01030000, 1, 0, 1}, {0x01030001, 2, 0, 1}, {0x02000000, 2, 0, 2},
        {0x0201FFFF, 2, 0, 2}, {0x02020000, 3, 0, 2}, {0x0202FFFF, 3, 0, 2}, {0x02030000, 4, 1, 2},
        {0x02FFFFFF, 4, 1, 2}, {0x03000000, 4, 2, 2}, {0x04000000, 4, 2, 2},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AvailabilityFormat(row.version), row.format) << std::hex << row.version;
        EXPECT_EQ(DirectTransferKind(row.version), row.directKind) << std::hex << row.version;
        EXPECT_EQ(ProtocolGeneration(row.version), row.generation) << std::hex << row.version;
    }
    EXPECT_EQ(DefaultForKind(2), 0x02000000u);
    EXPECT_EQ(DefaultForKind(1), 0x01020000u);
    EXPECT_EQ(DefaultForKind(0), 0x01000000u);
    EXPECT_EQ(DefaultForKind(7), 0x01000000u);
}

}  // namespace sync_peer_test
