#pragma once
// Two folders on the running core, each with its own disk folder, key,
// database and files controller, whose torrents of one file are joined by
// an in-process stream pair: B's connection logs in to A's folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <chrono>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/RealFolderFixture.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/storage/SyncDb.h"
#include "net/NetTestStream.h"
#include "support/TestFiles.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/folder/RealFolderTorrentFixture.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "util/bencode/bencoding.h"

namespace real_folder_pair {

using peer_pair_support::LinkedPipe;
using peer_pair_support::MakeVersionPeer;

// Bytes from a seeded generator, whole 8-byte words of it (a shorter tail
// stays zero).
inline std::string RandomData(size_t size, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(data.data() + i, &word, 8);
    }
    return data;
}

// One folder on the running core: its own disk folder, key and database.
struct Side {
    std::string folder;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<SyncFilesController> fc;
    std::unique_ptr<realfolder::RealFolderTransfer> transfer;
    realfolder::RealFolderListener listener;
    TorrentFile* torrent = nullptr;
};

class RealFolderPairTest : public real_folder_torrent::RealFolderTorrentFixture {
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
        UnloadTorrents({a_.torrent, b_.torrent});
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
        if (!fc->IsInitialized() || !fc->Watch().IsRunning() || fc->IsInitialScanPending() || !fc->IsIdle())
            return false;
        SyncFileEntry* e = fc->FindEntryByRelativePath("file.bin");
        return e != nullptr && e->ExistsOnDisk(true) && !e->HasNoHash();
    }
    TorrentFile* Load(const std::shared_ptr<SyncFilesController>& fc) {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc->FindEntryByRelativePath("file.bin");
        const SyncFilesController::TorrentLoad load = fc->Torrents().Load(*entry, BaseTorrentFile::kTorrentFile);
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
    // B connects to A: A's side is accepted for A's folder, whose
    // controller B's login reaches.
    void Connect() {
        auto* pipeA = new LinkedPipe(&running_.pool, true);
        auto* pipeB = new LinkedPipe(&running_.pool, false);
        pipeA->onWrite = std::move(tamperA_);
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

    // A seeds `data`; B, holding `old` at the final path or nothing, gets
    // A's entry through a file-entry job as from a remote, and the metadata
    // in its database, and loads its torrent, which starts its download
    // with preparedHave_ pieces (none unless set); onceIdle runs on B's
    // share context while its folder is idle, before the load. Both
    // folders take preparedSettings_ too.
    void Prepare(const std::string& data, const std::string& old, bool verify,
                 const std::function<void(ShareContext&)>& onceIdle = {}) {
        Write(Full("file.bin"), data);
        if (!old.empty()) {
            ASSERT_TRUE(testsupport::WriteFile(b_.folder + "/file.bin", old));
        }
        const auto configure = [this, verify](TransferSettings& settings) {
            settings.Set<bool>(tsid::lazy_indexing, false);
            settings.Set<bool>(tsid::transfer_job_verify_downloaded_files, verify);
            if (preparedSettings_) preparedSettings_(settings);
        };
        Start(configure);
        StartB(configure);
        ASSERT_TRUE(WaitTicking([&] {
            return Indexed(fc_) && (old.empty() ? Idle(b_.fc) : Indexed(b_.fc));
        }));
        a_.fc = fc_;
        a_.torrent = Load(fc_);
        ASSERT_NE(a_.torrent, nullptr);
        ASSERT_TRUE(WaitTicking([&] { return StateOf(a_.torrent) == BaseTorrentFile::SEED; }));
        ByteVector hash;
        std::unique_ptr<PVInfo> onDisk;
        Locked([&] {
            if (!old.empty()) {
                const SyncFileEntry* own = b_.fc->FindEntryByRelativePath("file.bin");
                onDisk = std::make_unique<PVInfo>(*own, *b_.fc->GetShareContextShared(), true, false);
            }
            ASSERT_FALSE(a_.torrent->GetMetadata().empty());
            SyncFileEntry* sent = fc_->FindEntryByRelativePath("file.bin");
            hash = sent->GetHash();
            BencodedDict message;
            sent->WriteBencoded(message, *fc_->GetShareContextShared());
            SyncFileEntry arrived(*b_.fc->GetShareContextShared(), message);
            ASSERT_EQ(arrived.GetHash(), hash);
            // Newer than B's own old version.
            arrived.SetTime(arrived.GetTime() + 5);
            b_.fc->QueueRemoteFileEntryJob(arrived, MakeVersionPeer(2, kVersion));
            b_.fc->JobQueue().ScheduleDispatch();
        });
        ASSERT_TRUE(WaitTicking([&] {
            return Idle(b_.fc) && Locked([&] {
                       SyncFileEntry* e = b_.fc->FindEntryByRelativePath("file.bin");
                       return e != nullptr && e->GetHash() == hash;
                   });
        }));
        Locked([&] {
            // The old version stays recorded as what is on disk.
            if (onDisk) {
                b_.fc->FindEntryByRelativePath("file.bin")->SetPVInfo(*onDisk, *b_.fc->GetShareContextShared());
            }
            b_.fc->GetDatabase()->SetValue(SyncDb::kMeta, hash, a_.torrent->GetMetadata());
            if (onceIdle) onceIdle(*b_.fc->GetShareContextShared());
        });
        b_.torrent = Load(b_.fc);
        ASSERT_NE(b_.torrent, nullptr);
        ASSERT_TRUE(WaitTicking([&] { return StateOf(b_.torrent) == BaseTorrentFile::DOWNLOAD; }));
        Locked([&] { EXPECT_EQ(b_.torrent->GetHaveCount(), preparedHave_); });
        EXPECT_EQ(testsupport::ReadFile(b_.folder + "/file.bin"), old);
    }
    bool Idle(const std::shared_ptr<SyncFilesController>& fc) {
        return Locked([&] {
            return fc->IsInitialized() && fc->Watch().IsRunning() && !fc->IsInitialScanPending() && fc->IsIdle();
        });
    }
    // Polls; the core clock moves a second every 50 ms, so that a long run
    // meets no idle timeout.
    template <class Pred>
    static bool WaitGently(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (int i = 0;; ++i) {
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (i % 25 == 0) {
                g_testSteadySeconds.fetch_add(1);
                SyncMessageThread::Get().Wake();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // One of the lines so far contains the text (they are kept).
    bool Logged(const std::string& text) { return lines.Contains(text); }
    bool PartialLeft() {
        for (const auto& f : std::filesystem::recursive_directory_iterator(b_.folder))
            if (f.path().string().find(".!sync") != std::string::npos) return true;
        return false;
    }


    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    std::function<void(TransferSettings&)> preparedSettings_;
    uint64_t preparedHave_ = 0;
    // Given to A's end of the stream by Connect.
    std::function<void(std::vector<uint8_t>&)> tamperA_;
    Side a_;
    Side b_;
    NetTestRunningPool running_;
    std::shared_ptr<PeerConnectionSocket> socketA_;
    std::shared_ptr<PeerConnection> connectionA_;
    std::shared_ptr<PeerConnection> connectionB_;
};

}  // namespace real_folder_pair
