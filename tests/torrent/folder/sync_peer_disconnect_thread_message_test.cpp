// A torrent connection's report of a peer, posted to the core message thread:
// the folder hears it while the peer lives, and the message keeps the torrent
// alive until it is gone, also when the stopping loop refuses it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "errors/SyncErrors.h"
#include "torrent/SyncPeerDisconnectThreadMessage.h"
#include "torrent/TorrentController.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/threads/PosixThread.h"

namespace peer_disconnect_message_test {

using torrent_test_support::MakeTestPeer;
using torrent_test_support::TestTorrent;
using torrent_test_support::TorrentFolder;

class PeerDisconnectMessageTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        entry = folder.AddFile("peer.bin", 3000, 1, false);
        torrent = static_cast<TestTorrent*>(
            controller.StartTorrent(std::make_unique<TestTorrent>(), *folder.f.fc, *entry, true));
        torrent->destroyed = &destroyed;
    }
    void TearDown() override {
        controller.UnloadAll();
        controller.CheckTorrents();
        MessageThreadFixture::TearDown();
    }

    TorrentFolder folder;
    TorrentController controller{nullptr};
    const bool installed_ = (controller.InstallAsCore(), true);
    SyncFileEntry* entry = nullptr;
    TestTorrent* torrent = nullptr;
    bool destroyed = false;
};

TEST_F(PeerDisconnectMessageTest, FolderHearsTheReportOnAFreshTurn) {
    auto peer = MakeTestPeer();
    SyncPeerDisconnectThreadMessage::Post(torrent, peer, true, SE_TORRENT_INIT_ERROR, "closed", 1);
    SyncPeerDisconnectThreadMessage::Post(torrent, peer, false, 0, "", 0);
    EXPECT_EQ(torrent->GetRefCount(), 2);
    EXPECT_TRUE(folder.transfer.reports.empty());
    Cycle();
    ASSERT_EQ(folder.transfer.reports.size(), 2u);
    const auto& first = folder.transfer.reports[0];
    EXPECT_EQ(first.torrent, torrent);
    EXPECT_EQ(first.peer, peer.get());
    EXPECT_TRUE(first.disconnected);
    EXPECT_EQ(first.peerError, SE_TORRENT_INIT_ERROR);
    EXPECT_EQ(first.reason, "closed");
    EXPECT_FALSE(folder.transfer.reports[1].disconnected);
    EXPECT_EQ(folder.transfer.countedEvents, 1);
    EXPECT_EQ(torrent->GetRefCount(), 0);
}

TEST_F(PeerDisconnectMessageTest, GonePeerOnlyGivesTheReferenceBack) {
    auto peer = MakeTestPeer();
    SyncPeerDisconnectThreadMessage::Post(torrent, peer, true, 0, "closed", 1);
    peer.reset();
    // Removed while the message waits: it survives the tick.
    torrent->Remove("transfer stop");
    controller.CheckTorrents();
    ASSERT_FALSE(destroyed);
    Cycle();
    EXPECT_TRUE(folder.transfer.reports.empty());
    // The message's release does not ask the controller: the next tick does.
    EXPECT_FALSE(destroyed);
    controller.CheckTorrents();
    EXPECT_TRUE(destroyed);
}

TEST_F(PeerDisconnectMessageTest, AReportTheStoppingLoopRefusesGivesTheReferenceBack) {
    auto peer = MakeTestPeer();
    {
        PosixThread loop;
        ASSERT_TRUE(mt.Start(loop, std::make_shared<RunContext>()));
        mt.Stop(loop);
    }
    EXPECT_FALSE(SyncPeerDisconnectThreadMessage::Post(torrent, peer, true, 0, "closed", 1));
    EXPECT_EQ(torrent->GetRefCount(), 0);
    mt.ClearStop();
    Cycle();
    EXPECT_TRUE(folder.transfer.reports.empty());
}

}  // namespace peer_disconnect_message_test
