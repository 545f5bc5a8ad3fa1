// The disk worker a file's writes go to, on a real folder over the running
// core whose disk pool has several workers: a torrent of a local file, or of
// a storage that takes its parts only in order, names one worker of the
// pool, and every write job it makes asks for that worker, so one large
// download's writes occupy one worker and the folder's other jobs keep the
// rest; a cloud storage's parts still go out from any worker.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/DiskBuffer.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/posix/FSBridgeImpl.h"
#include "settings/TransferSettingsRegistry.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJobs.h"
#include "torrent/folder/RealFolderTorrentFixture.h"

namespace torrent_write_worker_test {

class WriteWorkerTest : public real_folder_torrent::RealFolderTorrentFixture {
protected:
    void TearDown() override {
        ReleaseHeld();
        RealFolderFixture::TearDown();
    }
    // Gives back the references the test holds and unloads every torrent.
    void ReleaseHeld() {
        Locked([&] {
            for (TorrentFile* torrent : held_) torrent->ReleaseAndNotify();
            held_.clear();
            Core().GetTorrentController().UnloadAll();
        });
        WaitTicking([&] { return Locked([&] { return Core().GetTorrentController().GetTorrentCount() == 0; }); });
    }

    std::vector<TorrentFile*> held_;
};

// A storage of the folder's own root: local files, or a cloud storage's
// kind, whose handles send parts while letting go of themselves.
class KindBridge final : public FSBridgeImpl {
public:
    KindBridge(const std::string& root, bool local, bool inOrder)
        : FSBridgeImpl(root, FSBridgeParams()), local_(local), inOrder_(inOrder) {}
    bool IsLocalStorage() const override { return local_; }
    bool RequiresSequentialUpload() const override { return inOrder_; }

private:
    bool local_;
    bool inOrder_;
};

TEST_F(WriteWorkerTest, ALocalFileWritesThroughOneWorkerOfTheFolderPool) {
    static constexpr int kWorkers = 4;
    struct Case {
        const char* name;
        bool local;
        bool inOrder;
        // One worker of the pool; else -1, any worker.
        bool oneWorker;
    };
    const Case cases[] = {
        {"a.bin", true, false, true},     {"b.bin", true, false, true},   {"sub/c.bin", true, false, true},
        {"sub/d.bin", true, false, true}, {"e.bin", false, false, false}, {"f.bin", false, true, true},
    };
    std::filesystem::create_directories(Full("sub"));
    int n = 0;
    for (const Case& c : cases) {
        Write(Full(c.name), std::string(40000 + 1000 * n, char('a' + n)));
        ++n;
    }
    Start([](TransferSettings& s) {
        s.Set<int>(tsid::disk_worker_pool_size, kWorkers);
        s.Set<bool>(tsid::lazy_indexing, false);
    });
    ASSERT_TRUE(WaitTicking([&] {
        return Settled() && Locked([&] {
                   for (const Case& c : cases) {
                       SyncFileEntry* e = fc_->FindEntryByRelativePath(c.name);
                       if (e == nullptr || !e->ExistsOnDisk(true) || e->HasNoHash()) return false;
                   }
                   return true;
               });
    }));
    const int64_t pool =
        Locked([&] { return static_cast<int64_t>(fc_->GetDiskIO()->GetPoolSize(fc_->GetDiskPoolId())); });
    ASSERT_EQ(pool, kWorkers);
    for (const Case& c : cases) {
        // The disk workers read the storage too: swapped only once the last
        // torrent's jobs (its initial check) are over.
        ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return fc_->JobQueue().GetPendingTorrentJobs() == 0; }); }));
        Locked([&] {
            // The folder is idle: the torrent made next takes this storage.
            fc_->GetShareContextShared()->bridge = std::make_shared<KindBridge>(folder_, c.local, c.inOrder);
            const SyncFilesController::TorrentLoad load =
                fc_->Torrents().Load(*fc_->FindEntryByRelativePath(c.name), BaseTorrentFile::kTorrentFile);
            ASSERT_NE(load.torrent, nullptr) << c.name;
            auto* torrent = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
            torrent->AddRef();
            held_.push_back(torrent);
            const int64_t worker = torrent->GetWriteWorker();
            if (c.oneWorker) {
                EXPECT_GE(worker, 0) << c.name;
                EXPECT_LT(worker, pool) << c.name;
            } else {
                EXPECT_EQ(worker, -1) << c.name;
            }
            const auto ignored = [](const ErrorInfo&) {};
            WriteChunkJob chunk(torrent, ignored, 0, DiskBuffer::Allocate(4096));
            WritePieceJob piece(torrent, ignored, 0, DiskBuffer::Allocate(4096));
            EXPECT_EQ(chunk.GetPreferredWorker(), worker) << c.name;
            EXPECT_EQ(piece.GetPreferredWorker(), worker) << c.name;
        });
    }
}

}  // namespace torrent_write_worker_test
