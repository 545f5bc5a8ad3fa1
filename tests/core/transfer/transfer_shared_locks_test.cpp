// A folder's shared-locks server as its transfer makes and drops it: made
// while "shared_locks" is on, a files controller is there and the server
// list names this agent (by its id or by its cluster); dropped when any of
// these ends or a new list is applied; its lock timeout runs from the
// periodic check with no message arriving.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/storage/PeerIDStorage.h"
#include "shared-locks/FolderSharedLocks.h"
#include "shared-locks/SharedLocksRegistry.h"
#include "shared-locks/SharedLocksServer.h"
#include "shared-locks/SharedLocksTestHost.h"
#include "support/TestFolderKey.h"
#include "core/transfer/PeerTransferFixture.h"
#include "core/transfer/SharedLocksLink.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/time/CoreClock.h"

namespace transfer_shared_locks_test {

using peer_transfer_fixture::PeerTransfer;

class TransferSharedLocks : public peer_transfer_fixture::PeerTransferTest {
protected:
    void SetUp() override {
        PeerTransferTest::SetUp();
        SetSharedLocksMaker(MakeFolderSharedLocks);
    }
    void TearDown() override {
        transfers.clear();
        SetSharedLocksMaker({});
        PeerTransferTest::TearDown();
    }
    static void SetSharedLocks(PeerTransfer& transfer, bool on) {
        Settings(transfer).Set<bool>(tsid::shared_locks, on);
        transfer.OnSettingChanged(tsid::shared_locks, Settings(transfer).GetEffective(tsid::shared_locks), nullptr);
    }
    static FolderSharedLocks* Server(PeerTransfer& transfer) {
        return static_cast<FolderSharedLocks*>(transfer.GetSharedLocksServer().get());
    }

    const std::string clusterId = std::string(20, '\x5A');
    const PeerID device = testsupport::CountingPeer(0x20);
    const PeerID other = testsupport::CountingPeer(0x60);
};

// The list names this agent by its id or through its cluster; the server
// follows the setting and the list.
TEST_F(TransferSharedLocks, MadeWhileOnAndNamedDroppedOtherwise) {
    struct Case {
        const char* name;
        PeerID own;
        std::string entry;
    };
    const PeerID member = PeerID::CreateClusterPeerID(clusterId, device);
    const Case cases[] = {
        {"by peer id", device, device.ToBase32()},
        {"by cluster", member, HexEncode(clusterId.data(), clusterId.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTransfer& transfer = Make(c.own, false);
        transfer.ApplySharedLocksServerPeer(c.entry);
        ASSERT_TRUE(transfer.selfIsSharedLocksServer);
        EXPECT_EQ(transfer.GetSharedLocksServer(), nullptr) << "the setting is off";

        SetSharedLocks(transfer, true);
        ASSERT_NE(transfer.GetSharedLocksServer(), nullptr);
        std::weak_ptr<SharedLocksLink> first = transfer.GetSharedLocksServer();
        // The console's actions find it by the folder's share id.
        const std::shared_ptr<SyncSecret> secret = transfer.GetFolderKey()->secret;
        ASSERT_NE(secret, nullptr);
        EXPECT_EQ(SharedLocksRegistry::Find(secret->GetShareID()).server, Server(transfer)->Server());

        SetSharedLocks(transfer, false);
        EXPECT_EQ(transfer.GetSharedLocksServer(), nullptr);
        EXPECT_TRUE(first.expired());
        EXPECT_EQ(SharedLocksRegistry::Find(secret->GetShareID()).server, nullptr);

        SetSharedLocks(transfer, true);
        first = transfer.GetSharedLocksServer();
        ASSERT_FALSE(first.expired());
        // A new list drops the server even when it names this agent again.
        transfer.ApplySharedLocksServerPeer(c.entry);
        EXPECT_TRUE(first.expired());
        EXPECT_NE(transfer.GetSharedLocksServer(), nullptr);

        transfer.ApplySharedLocksServerPeer(other.ToBase32());
        EXPECT_EQ(transfer.GetSharedLocksServer(), nullptr) << "another agent serves the locks";
        transfers.clear();
    }
}

TEST_F(TransferSharedLocks, DroppedWhenTheFilesControllerGoes) {
    PeerTransfer& transfer = Make(device, false);
    SetSharedLocks(transfer, true);
    transfer.ApplySharedLocksServerPeer(device.ToBase32());
    std::weak_ptr<SharedLocksLink> server = transfer.GetSharedLocksServer();
    ASSERT_FALSE(server.expired());

    transfer.DropFilesController();
    EXPECT_TRUE(server.expired());
    transfer.UpdateSharedLocksServer();
    EXPECT_EQ(transfer.GetSharedLocksServer(), nullptr) << "no controller, no server";

    transfer.filesController = controller;
    transfer.UpdateSharedLocksServer();
    EXPECT_NE(transfer.GetSharedLocksServer(), nullptr);
    // Another controller: the server made over the old one goes.
    server = transfer.GetSharedLocksServer();
    transfer.filesController = std::make_shared<peer_transfer_fixture::ReadyController>(tree);
    transfer.UpdateSharedLocksServer();
    EXPECT_TRUE(server.expired());
    EXPECT_NE(transfer.GetSharedLocksServer(), nullptr);
}

// With a lock timeout of 10 s a lock its peer does not state again goes at
// the periodic check, though no message arrives.
TEST_F(TransferSharedLocks, PeriodicCheckExpiresStaleLocks) {
    sltest::ClockAt clock(CoreNow.load() + 1000);
    PeerTransfer& transfer = Make(device, false);
    Settings(transfer).Set<int>(tsid::shared_locks_lock_timeout, 10);
    SetSharedLocks(transfer, true);
    transfer.ApplySharedLocksServerPeer(device.ToBase32());
    FolderSharedLocks* link = Server(transfer);
    ASSERT_NE(link, nullptr);
    SharedLocksServer& server = *link->Server();
    EXPECT_EQ(server.GetLockTimeout(), 10);

    SharedLocksServer::Sender sender;
    sender.id = other;
    const BencodedDict reply = server.OnPeerMessage(sender, sltest::LocksMessage(5, sltest::Handle("doc.txt", 1, 1)));
    EXPECT_EQ(reply.GetString("c"), "locks");
    const auto locked = [&] {
        BencodedDict locks;
        link->GetLocks(locks);
        const BencEntity* held = locks.Get("locks");
        return held != nullptr && !held->GetDictMap().empty();
    };
    ASSERT_TRUE(locked());

    clock.Set(CoreNow.load() + 5);
    link->OnPeriodicCheck();
    EXPECT_TRUE(locked()) << "not due yet";
    clock.Set(CoreNow.load() + 20);
    link->OnPeriodicCheck();
    EXPECT_FALSE(locked()) << "revoked by timeout";
}

// A newer version a download takes reaches the server at the path of the
// entry in the tree, with the incoming entry's owner: a writer's file
// arriving from someone else is a conflict.
TEST_F(TransferSharedLocks, AVersionTakenByADownloadReachesTheServer) {
    PeerTransfer& transfer = Make(device, false);
    SetSharedLocks(transfer, true);
    transfer.ApplySharedLocksServerPeer(device.ToBase32());
    FolderSharedLocks* link = Server(transfer);
    ASSERT_NE(link, nullptr);
    SharedLocksServer::Sender sender;
    sender.id = other;
    // Write access and share read: the writer owns the file.
    link->Server()->OnPeerMessage(sender, sltest::LocksMessage(5, sltest::Handle("dir/doc.txt", 3, 1)));

    SyncFileEntry* folder = tree.Add(&tree.root(), "dir", FT_DIRECTORY);
    SyncFileEntry* live = tree.Add(folder, "doc.txt", FT_FILE);
    transfer.shareContext = std::make_shared<ShareContext>();
    ShareContext& share = *transfer.shareContext;
    share.folderKey = transfer.GetFolderKey();
    share.peerIds = std::make_shared<PeerIDStorage>(share.folderKey);
    SyncFileEntry incoming(*live);
    incoming.SetOwner(testsupport::CountingPeer(0x90), share);
    Lines("");
    FilesControllerListener& controllerSide = transfer;
    controllerSide.OnRemoteVersionAccepted(live, incoming);
    char owner[8];
    std::snprintf(owner, sizeof owner, "[%04X]", SLShortId(SLPeerKey(testsupport::CountingPeer(0x90))));
    EXPECT_EQ(Lines(std::string("new version for file \"dir/doc.txt\" arrived with owner ") + owner).size(), 1u);
}

}  // namespace transfer_shared_locks_test
