// The direct transfer object: which kinds the controller builds, connecting
// and its failures, the inactivity time-out, the status line, the bytes
// still to download, unloading, the release of a seed whose peers are gone,
// the block cache's trim and, on a real folder, a whole download that ends
// with the file on disk and the memory counter where it started.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/ConnectionPool.h"
#include "torrent/folder/DirectTorrentFixture.h"
#include "torrent/FileEntryError.h"
#include "torrent/folder/RealFolderTorrentFixture.h"
#include "torrent/TorrentController.h"
#include "util/time/CoreClock.h"

namespace direct_torrent_test {

using direct_torrent_fixture::Content;
using direct_torrent_fixture::kV2Peer;
using direct_torrent_fixture::kV3Peer;
using direct_torrent_fixture::WireFeedPipe;

class DirectTorrentTest : public direct_torrent_fixture::DirectTorrentFixture {};

TEST_F(DirectTorrentTest, TheControllerBuildsBothVersionsAsReceivingObjects) {
    TorrentController controller(nullptr);
    controller.InstallAsCore();
    const Content content = MakeFile(700);
    struct Case {
        int32_t kind;
        bool v2;
    };
    for (const Case c : {Case{BaseTorrentFile::kDirectTorrent, false}, Case{BaseTorrentFile::kDirectTorrentV2, true}}) {
        SCOPED_TRACE(c.kind);
        SyncFileEntry* entry = AddEntry("kind" + std::to_string(c.kind), content, false);
        Torrent* made = nullptr;
        thread.Run([&] { made = controller.CreateTorrent(*folder.f.fc, *entry, c.kind, true); });
        ASSERT_NE(made, nullptr);
        auto* t = static_cast<DirectTorrent*>(static_cast<BaseTorrentFile*>(made));
        EXPECT_EQ(t->GetType(), c.kind);
        EXPECT_EQ(dynamic_cast<DirectTorrent_v2*>(t) != nullptr, c.v2);
        EXPECT_FALSE(t->IsSeeding());
        EXPECT_TRUE(t->IsHashRequired());
        EXPECT_EQ(controller.FindTorrentForFile(entry), made);
        // Nothing to read for a file that is not here yet.
        EXPECT_EQ(t->GetState(), 0);
    }
    thread.Run([&] { controller.UnloadAll(); });
    Cycle();
    thread.Run([&] { controller.CheckTorrents(); });
    EXPECT_EQ(controller.GetTorrentCount(), 0u);
    Cycle();
}

// A stream that cannot be opened leaves the object as it was; a second
// connect while one connection exists is refused.
TEST_F(DirectTorrentTest, ConnectingFailsWithoutAStreamAndWhileAConnectionExists) {
    const Content content = MakeFile(1200);
    DirectTorrent_v2& t = Make<DirectTorrent_v2>(AddEntry("c.bin", content, false));
    std::shared_ptr<SyncPeer> peer = Peer(20, kV2Peer);
    bool connected = true;
    thread.Run([&] { connected = t.ConnectPeer(peer); });
    EXPECT_FALSE(connected);
    EXPECT_EQ(t.GetState(), 0);
    EXPECT_EQ(t.GetDownloadPeer(), nullptr);
    EXPECT_TRUE(t.GetConnections().empty());
    EXPECT_TRUE(Logged("ConnectPeer failed to connect"));

    ASSERT_NE(Connect(t, peer), nullptr);
    EXPECT_EQ(t.GetDownloadPeer(), peer);
    EXPECT_EQ(t.GetConnections().size(), 1u);
    thread.Run([&] { connected = t.ConnectPeer(Peer(21, kV2Peer)); });
    EXPECT_FALSE(connected);
    EXPECT_TRUE(Logged("ConnectPeer already connected"));
    EXPECT_EQ(t.GetDownloadPeer(), peer);
    EXPECT_EQ(transfer.kinds, (std::vector<int>{10, 10}));
    // Connected: not unloadable even with no reference.
    EXPECT_EQ(t.GetRefCount(), 0);
    EXPECT_FALSE(t.CanUnload());
    thread.Run([&] { t.KillPeers("test end"); });
    // Once its notice gave the reference back.
    Cycle();
    EXPECT_TRUE(t.CanUnload());
}

// Active up to exactly peer_data_timeout seconds after the last activity;
// one second later the tick times the peer out and records the error.
TEST_F(DirectTorrentTest, TheTimeOutComesOneSecondAfterThePeerDataTimeout) {
    folder.f.settings->Set<int>(tsid::peer_data_timeout, 30);
    const Content content = MakeFile(800);
    SetSecond(5000);
    DirectTorrent& t = Make<DirectTorrent>(AddEntry("t.bin", content, false));
    ASSERT_NE(Connect(t, Peer(22, kV2Peer)), nullptr);
    EXPECT_EQ(t.GetLastActivity(), 5000);

    SetSecond(5030);
    thread.Run([&] { t.OnTimer(); });
    EXPECT_TRUE(t.IsActive());
    EXPECT_EQ(t.GetConnections().size(), 1u);
    EXPECT_TRUE(Reports().empty());

    SetSecond(5031);
    thread.Run([&] { t.OnTimer(); });
    EXPECT_FALSE(t.IsActive());
    EXPECT_TRUE(t.GetConnections().empty());
    EXPECT_EQ(t.GetErrorCode(), FileEntryErrorCode::InactiveTimeout);
    EXPECT_EQ(Reports(), (std::vector<std::string>{"direct torrent peer timed out/0"}));
}

TEST_F(DirectTorrentTest, TheStatusLineComesAtMostOnceInTenSecondsAndCountsConnectedSockets) {
    const Content content = MakeFile(900);
    DirectTorrent& t = Make<DirectTorrent>(AddEntry("s.bin", content, true));
    std::shared_ptr<DataPipe> socket = SeedSocket<DirectTorrent::Socket>(nullptr);
    thread.Run([&] { t.OnIncomingConnection(Peer(23, kV2Peer), socket, 0, false); });
    socket.reset();
    const auto statusLines = [&] {
        size_t n = 0;
        for (const std::string& line : lines.Lines())
            if (line.find("]: state: '") != std::string::npos) ++n;
        return n;
    };
    struct Step {
        int64_t second;
        size_t lines;
    };
    const Step steps[] = {{7000, 1}, {7005, 1}, {7010, 1}, {7011, 2}, {7020, 2}, {7022, 3}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.second);
        SetSecond(s.second);
        thread.Run([&] { t.PrintStatus(); });
        EXPECT_EQ(statusLines(), s.lines);
    }
    EXPECT_TRUE(Logged("connected: 1, refs: 0, deleted: 0"));
    thread.Run([&] { t.KillPeers("test end"); });
}

TEST_F(DirectTorrentTest, TheBytesToDownloadFollowTheState) {
    const Content content = MakeFile(1001);
    DirectTorrent& t = Make<DirectTorrent>(AddEntry("b.bin", content, false));
    struct Case {
        BaseTorrentFile::State state;
        uint64_t bytes;
    };
    const Case cases[] = {{BaseTorrentFile::DOWNLOAD, 1001},
                          {BaseTorrentFile::STATE_VERIFY_DATA, 1001},
                          {BaseTorrentFile::POST_DOWNLOAD_WORK, 500},
                          {BaseTorrentFile::SEED, 0}};
    for (const Case& c : cases) {
        thread.Run([&] { t.SetState(c.state); });
        EXPECT_EQ(t.GetBytesToDownload(), c.bytes) << BaseTorrentFile::StateName(c.state);
    }
}

// A seed whose last connection closed is removed by a posted task, unless a
// new connection came before the task ran.
TEST_F(DirectTorrentTest, ASeedWhosePeersAreGoneIsRemovedUnlessANewOneCameMeanwhile) {
    const Content content = MakeFile(600);
    DirectTorrent_v2& t = Make<DirectTorrent_v2>(AddEntry("r.bin", content, true));
    ASSERT_TRUE(t.IsSeeding());
    std::shared_ptr<DataPipe> first = SeedSocket<DirectTorrent_v2::Socket>(nullptr);
    std::shared_ptr<DataPipe> second = SeedSocket<DirectTorrent_v2::Socket>(nullptr);
    DataPipe* firstPipe = first.get();
    DataPipe* secondPipe = second.get();
    thread.Run([&] {
        t.OnIncomingConnection(Peer(24, kV2Peer), first, 0, false);
        t.OnStateChanged(firstPipe, DataPipe::kClosed, DataPipeError());
        EXPECT_TRUE(t.GetConnections().empty());
        EXPECT_EQ(t.GetRefCount(), 1) << "the posted release holds the object";
        t.OnIncomingConnection(Peer(25, kV2Peer), second, 0, false);
    });
    first.reset();
    second.reset();
    Cycle();
    EXPECT_FALSE(t.IsDeleted());
    EXPECT_EQ(t.GetRefCount(), 0);
    thread.Run([&] { t.OnStateChanged(secondPipe, DataPipe::kError, DataPipeError(SE_NET_STREAM_ERROR)); });
    Cycle();
    EXPECT_TRUE(t.IsDeleted());
    EXPECT_TRUE(Logged("removing direct torrent for file: work complete"));
    // A seed reports no disconnects to its folder.
    EXPECT_TRUE(Reports().empty());
}

// A receiving object's closed connection records the pipe's error as the
// peer error; an object destroyed before any content changes no memory.
TEST_F(DirectTorrentTest, AClosedReceivingConnectionEndsTheDownloadWithThePipesError) {
    const Content content = MakeFile(1300);
    const uint64_t memoryBefore = GetDirectTorrentMemoryUsage();
    DirectTorrent_v2& t = Make<DirectTorrent_v2>(AddEntry("closed.bin", content, false));
    ASSERT_NE(Connect(t, Peer(26, kV2Peer)), nullptr);
    DataPipe* pipe = t.GetConnections().begin()->first;
    thread.Run([&] { t.OnStateChanged(pipe, DataPipe::kError, DataPipeError(SE_NET_STREAM_ERROR)); });
    EXPECT_EQ(t.GetPeerError(), SE_NET_STREAM_ERROR);
    EXPECT_EQ(Reports(), (std::vector<std::string>{"connection closed/" + std::to_string(SE_NET_STREAM_ERROR)}));
    thread.Run([&] {
        torrents.back().reset();
        torrents.pop_back();
    });
    EXPECT_EQ(GetDirectTorrentMemoryUsage(), memoryBefore);
}

// The per-second call trims the block cache at most every ten seconds.
TEST_F(DirectTorrentTest, TheBlockCacheIsTrimmedAtMostEveryTenSeconds) {
    const Memory::ArenaCursor& cursor = DirectTorrent::Cache().cursor;
    // Past any second an earlier run of the test trimmed at.
    static int64_t later = int64_t(1) << 40;
    later += 1000;
    const int64_t base = later;
    TrimDirectTorrentAlloc(base);
    DirectTorrent::AllocFromCache(100).Reset();
    ASSERT_NE(cursor.current(), nullptr);
    TrimDirectTorrentAlloc(base + 9);
    EXPECT_NE(cursor.current(), nullptr) << "within ten seconds of the last trim";
    TrimDirectTorrentAlloc(base + 10);
    EXPECT_EQ(cursor.current(), nullptr) << "an unused block goes back";
}

// ---- A whole download on a real folder

class DirectDownloadTest : public real_folder_torrent::RealFolderTorrentFixture {
protected:
    void SetUp() override {
        // Set before the core's thread starts: its tick reads it.
        saved_ = g_coreSettings.direct_torrent_max_file_size;
        g_coreSettings.direct_torrent_max_file_size = 10485760;
        RealFolderTorrentFixture::SetUp();
        Start();
        ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    }
    void TearDown() override {
        UnloadTorrents({});
        RealFolderTorrentFixture::TearDown();
        g_coreSettings.direct_torrent_max_file_size = saved_;
    }

    int64_t saved_ = 0;
};

// The received content is checked piece by piece against the metadata, the
// post-download job writes it, and once the object is gone the memory
// counter is back where it started.
TEST_F(DirectDownloadTest, AReceivedFileIsCheckedWrittenAndItsMemoryGivenBack) {
    struct Case {
        const char* name;
        int32_t kind;
        size_t size;
    };
    const Case cases[] = {
        {"one piece, version 1", BaseTorrentFile::kDirectTorrent, 3000},
        {"one piece, version 2", BaseTorrentFile::kDirectTorrentV2, 3001},
        {"many pieces, version 2", BaseTorrentFile::kDirectTorrentV2, 700000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("got-") + std::to_string(c.size) + ".bin";
        const uint64_t memoryBefore = Locked([&] { return GetDirectTorrentMemoryUsage(); });
        Content content;
        DirectTorrent* t = nullptr;
        Locked([&] {
            const std::shared_ptr<ShareContext>& ctx = fc_->GetShareContextShared();
            content = direct_torrent_fixture::MakeContent(fc_->GetSettings(), *ctx, c.size, 'k');
            auto built = std::make_shared<SyncFileEntry>(*ctx, PathVectorT<std::string>(path, '/'), content.hash,
                                                         content.pieces, c.size, FT_FILE);
            built->SetMTime(1000);
            built->SetSelected(true);
            built->SetExists(true, 0, *ctx);
            SyncFileEntry* entry = fc_->InsertEntry(*built);
            entry->SetExists(false, 0, *ctx);
            Torrent* made = Core().GetTorrentController().CreateTorrent(*fc_, *entry, c.kind, true);
            ASSERT_NE(made, nullptr);
            t = static_cast<DirectTorrent*>(static_cast<BaseTorrentFile*>(made));
            const std::string meta(reinterpret_cast<const char*>(content.metadata.data()), content.metadata.size());
            if (c.kind == BaseTorrentFile::kDirectTorrent) {
                t->OnData(nullptr, direct_torrent_fixture::HeapSpan(meta));
                t->OnData(nullptr, direct_torrent_fixture::HeapSpan(content.bytes));
            } else {
                BencodedDict payload;
                payload.InsertString("meta", meta.data(), int64_t(meta.size()));
                payload.InsertString("data", content.bytes.data(), int64_t(content.bytes.size()));
                t->OnData(nullptr, direct_torrent_fixture::HeapSpan(direct_torrent_fixture::Bencoded(payload)));
            }
            EXPECT_GT(GetDirectTorrentMemoryUsage(), memoryBefore);
        });
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(WaitTicking([&] { return testsupport::ReadFile(Full(path)) == content.bytes; })) << c.name;
        ASSERT_TRUE(WaitTicking([&] {
            return Locked([&] { return Core().GetTorrentController().FindTorrentsByPath(Full(path)).empty(); });
        }));
        EXPECT_EQ(Locked([&] { return GetDirectTorrentMemoryUsage(); }), memoryBefore);
    }
}

}  // namespace direct_torrent_test
