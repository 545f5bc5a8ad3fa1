// The members of this agent's own cluster as peers of a folder: which class
// a peer gets by the folder's cluster kind and its type, that the members
// queue nothing for download, and the conversions between leader and
// follower that keep the member's identity and endpoint and nothing of its
// downloads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/peers/ClusterPeers.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FolderCluster.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "core/TreeFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"

namespace cluster_peers_test {

class ClusterTransfer final : public NullTransfer {
public:
    bool CanProcessFiles() const override { return true; }
    bool ShouldRequestEntry(const SyncFileEntry&) const override { return true; }
    uint8_t GetClusterType() const override { return clusterType; }

    uint8_t clusterType = FolderCluster::kTypeNone;
};

// A peer of class Base with its download queue in view.
template <class Base>
class Probe final : public Base {
public:
    using Base::Base;
    size_t QueueSize() const { return this->downloadQueue_.Size(); }
};

enum class Kind { kLeader, kFollower, kPlain };

Kind KindOf(const std::shared_ptr<SyncPeer>& peer) {
    if (dynamic_cast<ClusterLeaderPeer*>(peer.get()) != nullptr) return Kind::kLeader;
    if (dynamic_cast<ClusterFollowerPeer*>(peer.get()) != nullptr) return Kind::kFollower;
    return Kind::kPlain;
}

class ClusterPeers : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings);
        settings = TransferSettings::CreateChild(*rootSettings);
        files = std::make_shared<testsupport::TreeFilesController>(t, settings);
        transfer.controller = files;
        transfer.settings = settings;
        transfer.logIdentity = ByteVector(std::string("F1"));
    }

    tree_fixture::Tree t;
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<testsupport::TreeFilesController> files;
    ClusterTransfer transfer;
};

// Only a high-availability folder makes its leader and followers peers of
// their own classes; elsewhere they are plain peers. The log suffix follows
// the type either way.
TEST_F(ClusterPeers, CreatePicksTheClassByTheFolderClusterKindAndTheType) {
    const struct Row {
        const char* name;
        bool withTransfer;
        uint8_t cluster;
        SyncPeerType type;
        Kind kind;
        const char* suffix;
    } rows[] = {
        {"ha leader", true, FolderCluster::kTypeHa, kPeerOwnClusterLeader, Kind::kLeader, " [L]"},
        {"ha follower", true, FolderCluster::kTypeHa, kPeerOwnClusterFollower, Kind::kFollower, " [F]"},
        {"ha ordinary peer", true, FolderCluster::kTypeHa, kPeerPlain, Kind::kPlain, ""},
        {"follower without a cluster", true, FolderCluster::kTypeNone, kPeerOwnClusterFollower, Kind::kPlain,
         " [F]"},
        {"leader in a gws folder", true, FolderCluster::kTypeGws, kPeerOwnClusterLeader, Kind::kPlain, " [L]"},
        {"follower without a folder", false, FolderCluster::kTypeHa, kPeerOwnClusterFollower, Kind::kPlain, " [F]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        transfer.clusterType = r.cluster;
        const std::shared_ptr<SyncPeer> peer = SyncPeer::Create(
            settings, testsupport::CountingPeer(1), r.withTransfer ? &transfer : nullptr, r.type, nullptr);
        EXPECT_EQ(KindOf(peer), r.kind);
        EXPECT_EQ(peer->GetType(), r.type);
        TakeNewLogTexts();
        peer->OnRequestLimitReached();
        const std::vector<std::string> lines = LinesStartingWith("SP[");
        ASSERT_EQ(lines.size(), 1u);
        // CountingPeer(1): bytes 18 and 19 are 0x13 and 0x14.
        EXPECT_NE(lines[0].find(std::string("[1314]") + r.suffix + ": SLOW"), std::string::npos) << lines[0];
    }
}

// A file offered to a leader or follower is never queued; a plain peer of
// the same type in a "gws" folder queues it.
TEST_F(ClusterPeers, MembersQueueNothingOffered) {
    settings->Set<bool>(tsid::merge_full_availability, true);
    transfer.clusterType = FolderCluster::kTypeGws;
    SyncFileEntry* e = t.Add(&t.root(), "wanted", FT_FILE);
    e->SetInode(1);
    e->SetSizeRaw(1);
    e->SetTotalPiecesRaw(1);
    e->SetHavePiecesRaw(0);
    e->SetFlag(SyncFileEntry::selected, true);
    const PeerID id = testsupport::CountingPeer(1);
    const struct Row {
        const char* name;
        std::shared_ptr<SyncPeer> peer;
        size_t queued;
    } rows[] = {
        {"leader", std::make_shared<Probe<ClusterLeaderPeer>>(settings, id, &transfer, kPeerOwnClusterLeader, nullptr),
         0},
        {"follower",
         std::make_shared<Probe<ClusterFollowerPeer>>(settings, id, &transfer, kPeerOwnClusterFollower, nullptr), 0},
        {"plain", std::make_shared<Probe<SyncPeer>>(settings, id, &transfer, kPeerOwnClusterLeader, nullptr), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.peer->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, 0x04000000u, ByteVector(),
                               r.peer->GetType());
        ASSERT_TRUE(r.peer->HasDownloadTasks());
        r.peer->GetAvailability()->SetAvailability(*e, 1, {}, 0);
        r.peer->OnFileWantsDownload(e, false);
        size_t queued = 0;
        if (auto* p = dynamic_cast<Probe<ClusterLeaderPeer>*>(r.peer.get())) queued = p->QueueSize();
        if (auto* p = dynamic_cast<Probe<ClusterFollowerPeer>*>(r.peer.get())) queued = p->QueueSize();
        if (auto* p = dynamic_cast<Probe<SyncPeer>*>(r.peer.get())) queued = p->QueueSize();
        EXPECT_EQ(queued, r.queued);
        r.peer->StopDownloadTasks();
    }
}

// A leader turns into a follower and back: a new object of the other class
// for the same member, with its endpoint, version (handed to its partial
// record), user id, priority and priority-server mark, and without the old
// one's downloads or cluster id. The old object is left as it was; the
// conversion that does not belong to the class is fatal.
TEST_F(ClusterPeers, ConversionCarriesIdentityAndEndpointOnly) {
    transfer.clusterType = FolderCluster::kTypeHa;
    const SockAddr address = testsupport::ParsedAddress("203.0.113.7:4000");
    const ByteVector userId(std::string("user"));
    constexpr uint32_t kVersion = 0x04010002;
    SyncFileEntry* e = t.Add(&t.root(), "downloading", FT_FILE);
    e->SetInode(1);
    const Scaleout::RemoteClusterID clusterId(std::string(12, 'c'));
    for (const SyncPeerType from : {kPeerOwnClusterLeader, kPeerOwnClusterFollower}) {
        const bool leader = from == kPeerOwnClusterLeader;
        SCOPED_TRACE(leader ? "downgrade" : "upgrade");
        const std::shared_ptr<SyncPeer> old =
            SyncPeer::Create(settings, testsupport::CountingPeer(1), &transfer, from, &clusterId);
        old->UpdateEndpoint(address, uTP3, kVersion, userId, from);
        old->SetPriorityServer(true);
        old->SetPriority(77);
        old->AddActiveDownload(e, nullptr);

        const std::shared_ptr<SyncPeer> copy = leader ? old->DowngradeToFollower() : old->UpgradeToLeader();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, old);
        EXPECT_EQ(KindOf(copy), leader ? Kind::kFollower : Kind::kLeader);
        EXPECT_EQ(copy->GetType(), leader ? kPeerOwnClusterFollower : kPeerOwnClusterLeader);
        EXPECT_EQ(copy->GetPeerID(), old->GetPeerID());
        EXPECT_EQ(copy->GetTransfer(), &transfer);
        EXPECT_EQ(copy->GetEndpoint(), address);
        EXPECT_EQ(copy->GetLastAddress(), address);
        EXPECT_EQ(copy->GetTransport(), int(uTP3));
        EXPECT_EQ(copy->GetVersion(), kVersion);
        ASSERT_NE(copy->GetPartialAvailability(), nullptr);
        EXPECT_EQ(copy->GetPartialAvailability()->GetPeerVersion(), kVersion);
        EXPECT_EQ(copy->GetUserId(), userId);
        EXPECT_TRUE(copy->IsPriorityServer());
        EXPECT_EQ(copy->priority, 77);
        EXPECT_TRUE(copy->GetClusterId().empty());
        EXPECT_FALSE(copy->IsDownloading(e));

        EXPECT_EQ(old->GetType(), from);
        EXPECT_TRUE(old->IsDownloading(e));
        EXPECT_EQ(old->GetClusterId(), clusterId);
        if (leader) {
            EXPECT_DEATH(old->UpgradeToLeader(), "");
        } else {
            EXPECT_DEATH(old->DowngradeToFollower(), "");
        }
    }
}

}  // namespace cluster_peers_test
