// Two agents' torrents of one file in one process: two folders on disk,
// each with its database and files controller on the real core, each
// loading its torrent and checking its copy on the disk pool; their peer
// connections are joined by an in-process stream pair.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/RealFolderFixture.h"
#include "core/SyncPeer.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "net/NetTestStream.h"
#include "support/TestFiles.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerPairSupport.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"

namespace peer_pair_real_folders_test {

using peer_pair_support::LinkedPipe;
using peer_pair_support::MakeVersionPeer;

// One folder on the running core: its own disk folder, key and database.
struct Side {
    std::string folder;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<SyncFilesController> fc;
    std::unique_ptr<realfolder::RealFolderTransfer> transfer;
    realfolder::RealFolderListener listener;
    TorrentFile* torrent = nullptr;
};

class PeerPairRealFoldersTest : public realfolder::RealFolderFixture<> {
protected:
    static constexpr uint32_t kVersion = 0x02050000;

    void SetUp() override {
        RealFolderFixture::SetUp();
        lines.Clear();
        b_.folder = dir_ / "folder_b";
        b_.key = testsupport::TestFolderKey(6, testsupport::CountingPeer(6));
        std::filesystem::create_directories(b_.folder);
    }
    void TearDown() override {
        OnCore([this] {
            for (const std::shared_ptr<PeerConnection>& c : {connectionB_, connectionA_})
                if (c && c->GetTorrentFile() != nullptr) c->Disconnect("test end");
            connectionA_.reset();
            connectionB_.reset();
            socketA_.reset();
        });
        NetTestWaitFor([this] { return running_.pool.pipeCount() == 0; });
        Locked([&] {
            for (TorrentFile* torrent : {a_.torrent, b_.torrent})
                if (torrent != nullptr) torrent->ReleaseAndNotify();
            Core().GetTorrentController().UnloadAll();
        });
        WaitTicking([&] { return Locked([&] { return Core().GetTorrentController().GetTorrentCount() == 0; }); });
        StopB();
        RealFolderFixture::TearDown();
    }

    // Both folders hold `data` as "file.bin", indexed when found; each
    // controller loads its torrent, which checks the file on disk. A side
    // given a count of pieces instead holds only that many first pieces, in
    // its partial file.
    void StartBoth(const std::string& data, bool seedPartially, uint32_t partialA = 0, uint32_t partialB = 0) {
        Write(Full("file.bin"), data);
        ASSERT_TRUE(testsupport::WriteFile(b_.folder + "/file.bin", data));
        const auto configure = [seedPartially](TransferSettings& settings) {
            settings.Set<bool>(tsid::lazy_indexing, false);
            settings.Set<bool>(tsid::seed_partially_completed_files, seedPartially);
        };
        Start(configure);
        StartB(configure);
        ASSERT_TRUE(WaitTicking([&] { return Indexed(fc_) && Indexed(b_.fc); }));
        a_.fc = fc_;
        if (partialA != 0) HoldPart(fc_, data, partialA);
        if (partialB != 0) HoldPart(b_.fc, data, partialB);
        a_.torrent = Load(fc_);
        b_.torrent = Load(b_.fc);
        ASSERT_NE(a_.torrent, nullptr);
        ASSERT_NE(b_.torrent, nullptr);
    }
    // The second folder, started as the fixture starts its own.
    void StartB(const std::function<void(TransferSettings&)>& configure) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        settings->Set<int>(tsid::folder_rescan_interval, kNoPeriodicScan);
        settings->Set<int>(tsid::folder_rescan_interval_hot, kNoPeriodicScan);
        configure(*settings);
        b_.fc = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        b_.fc->Init(coretest::FolderParams(b_.folder, b_.key), 0, &b_.listener, Core().GetDiskIO(), {},
                    Core().GetJobActivityMonitor());
        b_.transfer = std::make_unique<realfolder::RealFolderTransfer>();
        b_.transfer->controller = b_.fc;
        Core().RegisterTransfer(b_.transfer.get());
    }
    void StopB() {
        if (!b_.fc) return;
        {
            CoreLockGuard lock;
            Core().DeactivateTransfer(b_.transfer.release(), false);
        }
        std::vector<std::shared_ptr<SyncFilesController>> held{b_.fc};
        ReleaseController(held, b_.fc);
    }
    // The entry keeps the first `count` pieces of the same version and the
    // partial file holds them; the file on disk stays recorded as the local
    // copy, so the data check takes it as unchanged.
    void HoldPart(const std::shared_ptr<SyncFilesController>& fc, const std::string& data, uint32_t count) {
        std::string partial;
        Locked([&] {
            const std::shared_ptr<ShareContext>& ctx = fc->GetShareContextShared();
            SyncFileEntry* entry = fc->FindEntryByRelativePath("file.bin");
            ASSERT_LT(count, entry->GetTotalPieces());
            entry->SetPVInfo(PVInfo(*entry, *ctx, true, false), *ctx);
            std::vector<uint8_t> bits((entry->GetTotalPieces() + 31) / 32 * 4, 0);
            for (uint32_t i = 0; i < count; ++i) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
            ASSERT_TRUE(entry->SetHavePieces(count, bits, *ctx, true, false));
            partial = entry->GetDownloadFilePath(*ctx);
        });
        Write(partial, data);
    }
    bool Indexed(const std::shared_ptr<SyncFilesController>& fc) {
        CoreLockGuard lock;
        if (!fc->IsInitialized() || !fc->IsWatchRunning() || fc->IsInitialScanPending() || !fc->IsIdle())
            return false;
        SyncFileEntry* e = fc->FindEntryByRelativePath("file.bin");
        return e != nullptr && e->ExistsOnDisk(true) && !e->HasNoHash();
    }
    TorrentFile* Load(const std::shared_ptr<SyncFilesController>& fc) {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc->FindEntryByRelativePath("file.bin");
        const SyncFilesController::TorrentLoad load = fc->LoadTorrent(*entry, BaseTorrentFile::kTorrentFile);
        EXPECT_EQ(load.error, 0u);
        if (load.torrent == nullptr || load.torrent->GetKind() != BaseTorrentFile::kTorrentFile) return nullptr;
        // Held until the test ends: a torrent unloaded meanwhile (a failed
        // check, a slow run's inactivity) must fail the test, not free it.
        auto* torrent = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
        torrent->AddRef();
        return torrent;
    }
    BaseTorrentFile::State StateOf(const TorrentFile* torrent) {
        return Locked([&] { return static_cast<BaseTorrentFile::State>(torrent->GetState()); });
    }
    // Runs fn on the core thread and waits for it.
    void OnCore(std::function<void()> fn) {
        std::promise<void> done;
        ASSERT_TRUE(mt.PostTask([&] {
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    }
    // B connects to A: A's side is accepted for A's folder, whose
    // controller B's login reaches.
    void Connect() {
        auto* pipeA = new LinkedPipe(&running_.pool, true);
        auto* pipeB = new LinkedPipe(&running_.pool, false);
        LinkedPipe::Join(pipeA, pipeB);
        auto* rawA = new PeerConnectionSocket(&running_.pool, nullptr, true, nullptr);
        rawA->BindWithNextMT(pipeA);
        socketA_ = std::static_pointer_cast<PeerConnectionSocket>(DataPipe::MakeShared(rawA));
        PeerConnectionSocket* rawB = nullptr;
        OnCore([&] {
            connectionA_ = std::make_shared<PeerConnection>(fc_->GetSettings(), transfer_.get());
            connectionA_->AcceptIncoming(MakeVersionPeer(2, kVersion), socketA_);
            connectionB_ = std::make_shared<PeerConnection>(b_.fc->GetSettings(), b_.transfer.get());
            rawB = connectionB_->CreateOutgoing(b_.torrent, MakeVersionPeer(1, kVersion), &running_.pool,
                                                nullptr);
            if (rawB != nullptr) rawB->BindWithNextMT(pipeB);
        });
        ASSERT_NE(rawB, nullptr);
        NetTestWaitFor([&] { return socketA_->state() == DataPipe::kConnected; });
        running_.Run([rawB] { rawB->StackInitialized(); });
        Settle();
    }
    // Lets the streams run dry.
    void Settle() {
        for (int i = 0; i < 4; ++i) {
            OnCore([] {});
            running_.Run([] {});
        }
        OnCore([] {});
    }
    // The reasons of the disconnect lines so far.
    std::vector<std::string> Reasons() {
        Settle();
        return peer_pair_support::DisconnectReasons(lines);
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    Side a_;
    Side b_;
    NetTestRunningPool running_;
    std::shared_ptr<PeerConnectionSocket> socketA_;
    std::shared_ptr<PeerConnection> connectionA_;
    std::shared_ptr<PeerConnection> connectionB_;
};

std::string FileData(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 100);
    return data;
}

struct SeedCase {
    const char* name;
    size_t size;
    uint64_t pieces;
};

class PeerPairRealFoldersSeeds : public PeerPairRealFoldersTest, public ::testing::WithParamInterface<SeedCase> {};

// Both copies pass their real data checks and seed; B logs in to A, A
// loads its torrent and logs in back; each announces it has all and the
// metadata, and each ends the connection as a seed facing a seed.
TEST_P(PeerPairRealFoldersSeeds, LoginBothWaysAnnounceAllAndEndAsSeeds) {
    const SeedCase& c = GetParam();
    StartBoth(FileData(c.size), false);
    ASSERT_TRUE(WaitTicking([&] {
        return StateOf(a_.torrent) == BaseTorrentFile::SEED && StateOf(b_.torrent) == BaseTorrentFile::SEED;
    }));
    Locked([&] {
        EXPECT_EQ(a_.torrent->GetPieceCount(), c.pieces);
        EXPECT_EQ(b_.torrent->GetPieceCount(), c.pieces);
    });
    Connect();
    ASSERT_TRUE(WaitTicking([&] { return Reasons().size() >= 2; }));
    EXPECT_EQ(Reasons(), (std::vector<std::string>{"Is seed", "Is seed"}));
    const uint32_t announced = PeerConnection::kRemoteHasAll | PeerConnection::kRemoteHasMetadata;
    OnCore([&] {
        EXPECT_EQ(connectionA_->GetFlags() & announced, announced);
        EXPECT_EQ(connectionB_->GetFlags() & announced, announced);
    });
    EXPECT_TRUE(lines.Saw("Handshake completed"));
}

INSTANTIATE_TEST_SUITE_P(Files, PeerPairRealFoldersSeeds,
                         ::testing::Values(SeedCase{"one_piece", 10000, 1}, SeedCase{"two_pieces", 40000, 2}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) { return std::string(info.param.name); });

struct PartCase {
    const char* name;
    bool seedPartially;
    // Pieces A holds (0: the whole file); B holds the first three.
    uint32_t partialA;
    // What each side learns of the other's pieces, and whether it learns that
    // the other has them all.
    uint64_t seenByA;
    uint64_t seenByB;
    bool bHearsAll;
};

class PeerPairRealFoldersPartial : public PeerPairRealFoldersTest, public ::testing::WithParamInterface<PartCase> {};

// B holds the first three of seven pieces. With partial seeding it announces
// them by its bitmap; without, a remote that has not said it holds the whole
// file hears that B has none. With equal bitmaps nothing ends the connection
// at once; once A has sent nothing for more than 30 seconds (test clock), a
// piece B announces that A already holds leaves A's side synced.
TEST_P(PeerPairRealFoldersPartial, AnnounceWhatTheyHoldAndEndSyncedOnceIdle) {
    const PartCase& c = GetParam();
    StartBoth(FileData(200000), c.seedPartially, c.partialA, 3);
    const auto stateA = c.partialA != 0 ? BaseTorrentFile::DOWNLOAD : BaseTorrentFile::SEED;
    ASSERT_TRUE(WaitTicking(
        [&] { return StateOf(a_.torrent) == stateA && StateOf(b_.torrent) == BaseTorrentFile::DOWNLOAD; }));
    Locked([&] {
        ASSERT_EQ(a_.torrent->GetPieceCount(), 7u);
        EXPECT_EQ(b_.torrent->GetHaveCount(), 3u);
    });
    // B requests nothing until the announcements are seen.
    if (c.partialA == 0)
        Locked([&] {
            b_.fc->GetSettings()->Set<int>(tsid::peer_min_queue, 0);
            b_.fc->GetSettings()->Set<int>(tsid::peer_max_queue, 0);
        });
    Connect();
    EXPECT_TRUE(lines.Saw("Handshake completed"));
    OnCore([&] {
        ASSERT_NE(connectionA_->GetTorrentFile(), nullptr);
        ASSERT_NE(connectionB_->GetTorrentFile(), nullptr);
        EXPECT_EQ(connectionA_->GetPeerPieceCount(), c.seenByA);
        EXPECT_EQ(connectionB_->GetPeerPieceCount(), c.seenByB);
        EXPECT_EQ(connectionA_->GetFlags() & PeerConnection::kRemoteHasAll, 0u);
        EXPECT_EQ((connectionB_->GetFlags() & PeerConnection::kRemoteHasAll) != 0, c.bHearsAll);
    });
    EXPECT_TRUE(Reasons().empty()) << ::testing::PrintToString(Reasons());
    if (c.partialA == 0) {
        // Let B request: it fetches the four pieces it lacks and its torrent
        // finishes, handing the file over.
        Locked([&] {
            b_.fc->GetSettings()->Set<int>(tsid::peer_min_queue, 1048576);
            b_.fc->GetSettings()->Set<int>(tsid::peer_max_queue, 268435456);
        });
        ASSERT_TRUE(WaitTicking([&] { return !Reasons().empty(); }));
        EXPECT_EQ(Reasons().front(), "torrent removed: work complete");
        EXPECT_TRUE(lines.Saw("piece 6 complete (downloaded)"));
        const auto partialLeft = [&] {
            for (const auto& f : std::filesystem::recursive_directory_iterator(b_.folder))
                if (f.path().string().find(".!sync") != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(WaitTicking([&] { return !partialLeft(); }));
        EXPECT_EQ(testsupport::ReadFile(b_.folder + "/file.bin"), FileData(200000));
        return;
    }

    // A comes to hold piece 3 without a word to B.
    OnCore([&] { a_.torrent->MarkHadQuietly(3); });
    const int64_t start = CoreNow.load();
    ASSERT_TRUE(WaitTicking([&] { return CoreNow.load() - start > 31; }));
    EXPECT_TRUE(Reasons().empty());
    OnCore([&] {
        b_.torrent->MarkHadQuietly(3);
        connectionB_->AnnouncePiece(3);
    });
    ASSERT_TRUE(WaitTicking([&] { return !Reasons().empty(); }));
    EXPECT_EQ(Reasons().front(), "Synced");
    OnCore([&] { EXPECT_EQ(connectionA_->GetTorrentFile(), nullptr); });
}

INSTANTIATE_TEST_SUITE_P(Parts, PeerPairRealFoldersPartial,
                         ::testing::Values(PartCase{"bitfields", true, 3, 3, 3, false},
                                           PartCase{"none_to_a_whole_file", false, 0, 0, 7, true}),
                         [](const ::testing::TestParamInfo<PartCase>& info) { return std::string(info.param.name); });

}  // namespace peer_pair_real_folders_test
