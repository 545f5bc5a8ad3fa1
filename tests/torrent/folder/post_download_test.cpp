// A torrent that holds every piece of a newer version of a file, on a real
// folder over the running core: its partial file flushed and hashed again
// where the folder asks for verification (a changed piece fails it),
// measured and handed to the folder's post-download job, which puts it in
// place of the old file; a failed flush or a partial file gone leave the
// old file as it was; the handles of a torrent let go are closed in a job
// of their own; no other torrent of the file loads until it is in place; a
// peer's read of the partial file meanwhile gets its bytes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskBuffer.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/storage/SyncDb.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/folder/RealFolderTorrentFixture.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentLoginRequisites.h"
#include "torrent/folder/TorrentStorageDoubles.h"

namespace post_download_test {

std::string Bytes(size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + seed + i / 251);
    return data;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Case {
    const char* name;
    bool verify;
    bool failFlush;
    // The partial file is gone before the work starts.
    bool partialGone;
    // The entry becomes another version before the work starts.
    bool entryChanged;
    // What ends up at the final path: the new version, else the old one.
    bool moved;
    // The error the torrent records (0: none).
    int32_t error;
    std::vector<const char*> seen;
    std::vector<const char*> unseen;
    // One byte of piece 2 of the partial file changes before the work.
    bool corrupt = false;
};

// "file.bin" holds the old version on disk; its entry describes a newer one
// of the same size, every piece of which is in the partial file.
class PostDownloadFixture : public real_folder_torrent::RealFolderTorrentFixture {
protected:
    static constexpr size_t kSize = 200000;

    void TearDown() override {
        UnloadTorrents({torrent_, other_});
        RealFolderFixture::TearDown();
    }

    void Prepare(bool verify) {
        lines.Clear();
        Write(Full("file.bin"), old_);
        Start([verify](TransferSettings& s) {
            s.Set<bool>(tsid::lazy_indexing, false);
            s.Set<bool>(tsid::transfer_job_verify_downloaded_files, verify);
        });
        ASSERT_TRUE(WaitTicking([&] { return Indexed(); }));
        Locked([&] {
            const std::shared_ptr<ShareContext>& ctx = fc_->GetShareContextShared();
            // The folder is idle: its storage's handles now fail on request.
            ctx->bridge = std::make_shared<torrent_storage_doubles::FaultBridge>(folder_, &faults_);
            SyncFileEntry* entry = fc_->FindEntryByRelativePath("file.bin");
            // The old version stays recorded as what is on disk; the entry
            // and the stored metadata describe the new one.
            entry->SetPVInfo(PVInfo(*entry, *ctx, true, false), *ctx);
            SyncTorrentCreator creator(fc_->GetSettings(), *ctx, kSize, 0);
            creator.HashRange(reinterpret_cast<const uint8_t*>(new_.data()), kSize, 0);
            ByteVector metadata;
            ByteVector fileHash;
            creator.BuildInfo(metadata, fileHash);
            entry->SetHash(*ctx, fileHash, kSize, entry->GetTotalPieces());
            fc_->GetDatabase()->SetValue(SyncDb::kMeta, fileHash, metadata);
            const uint32_t count = entry->GetTotalPieces();
            std::vector<uint8_t> bits((count + 31) / 32 * 4, 0);
            // All but the last piece: a file with every piece counts as on disk.
            for (uint32_t i = 0; i + 1 < count; ++i) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
            ASSERT_TRUE(entry->SetHavePieces(count - 1, bits, *ctx, true, false));
            partial_ = entry->GetDownloadFilePath(*ctx);
        });
        Write(partial_, new_);
        Locked([&] {
            SyncFileEntry* entry = fc_->FindEntryByRelativePath("file.bin");
            const SyncFilesController::TorrentLoad load = fc_->Torrents().Load(*entry, BaseTorrentFile::kTorrentFile);
            ASSERT_EQ(load.error, 0u);
            torrent_ = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
            // Held until the test ends.
            torrent_->AddRef();
        });
        ASSERT_TRUE(WaitTicking([&] {
            return Locked([&] {
                const int32_t state = torrent_->GetState();
                return state == BaseTorrentFile::DOWNLOAD || state == BaseTorrentFile::REC_METADATA;
            });
        }));
            Locked([&] {
            // The last piece arrives and passes its check.
            torrent_->MarkHadQuietly(torrent_->GetPieceCount() - 1);
            ASSERT_EQ(torrent_->GetHaveCount(), torrent_->GetPieceCount());
            ASSERT_TRUE(torrent_->IsHashRequired());
        });
    }
    // One of the lines so far contains the text (they are kept).
    bool Logged(const std::string& text) { return lines.Contains(text); }
    bool Indexed() {
        if (!Settled()) return false;
        CoreLockGuard lock;
        SyncFileEntry* e = fc_->FindEntryByRelativePath("file.bin");
        return e != nullptr && e->ExistsOnDisk(true) && !e->HasNoHash();
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_storage_doubles::Faults faults_;
    const std::string old_ = Bytes(kSize, 1);
    const std::string new_ = Bytes(kSize, 2);
    std::string partial_;
    TorrentFile* torrent_ = nullptr;
    // A second torrent of the file the test loaded, held until it ends.
    TorrentFile* other_ = nullptr;
};

class PostDownloadTest : public PostDownloadFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(PostDownloadTest, FinishedFileTakesThePlaceOfTheOldOneOrLeavesIt) {
    const Case& c = GetParam();
    Prepare(c.verify);
    faults_.failFlush = c.failFlush;
    if (c.partialGone) std::filesystem::remove(partial_);
    if (c.corrupt) {
        std::fstream file(partial_, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(2 * 32768 + 5);
        file.put(static_cast<char>(new_[2 * 32768 + 5] ^ 0x40));
    }
    if (c.entryChanged) {
        Locked([&] {
            SyncFileEntry* entry = fc_->FindEntryByRelativePath("file.bin");
            entry->SetOwnerTimeRaw(entry->GetOwnerTime() + 1);
        });
    }
    Locked([&] { torrent_->SetupPostDownloadWork(false); });

    if (c.moved) {
        ASSERT_TRUE(WaitTicking([&] { return Logged("Finished post-download-work for entry"); }));
        EXPECT_TRUE(Logged(", result: 1"));
        EXPECT_EQ(ReadAll(Full("file.bin")), new_);
        EXPECT_FALSE(std::filesystem::exists(partial_));
        Locked([&] {
            EXPECT_TRUE(torrent_->IsDeleted());
            EXPECT_FALSE(torrent_->HasError());
            EXPECT_TRUE(fc_->FindEntryByRelativePath("file.bin")->ExistsOnDisk(true));
        });
    } else {
        ASSERT_TRUE(WaitTicking([&] {
            return c.error != 0 ? Locked([&] { return torrent_->HasError(); })
                                : Logged("entry changed, skipping post download");
        }));
        // Whatever else runs now sees the same outcome.
        for (int i = 0; i < 3; ++i) WaitTicking([] { return true; });
        Locked([&] { EXPECT_EQ(torrent_->GetErrorCode(), c.error); });
        EXPECT_FALSE(Logged("torrent finished"));
        EXPECT_EQ(ReadAll(Full("file.bin")), old_);
        if (!c.partialGone && !c.corrupt) {
            EXPECT_EQ(ReadAll(partial_), new_);
        }
        // A failed verification leaves the entry with the pieces really there.
        if (c.corrupt) {
            Locked([&] { EXPECT_EQ(fc_->FindEntryByRelativePath("file.bin")->GetHavePieces(), 6u); });
        }
        // Removed and let go with its partial file still open (after a
        // failed flush, or read again by the verification): the last
        // reference closes it in a job of its own.
        Locked([&] {
            EXPECT_EQ(torrent_->GetFileStorage()->HasOpenHandle(), c.failFlush || c.corrupt);
            torrent_->Remove("test");
            torrent_->ReleaseAndNotify();
            torrent_ = nullptr;
        });
        if (c.failFlush || c.corrupt) {
            EXPECT_TRUE(WaitTicking([&] { return Logged("closed all handles, fs_refs = 0"); }));
        }
    }
    for (const char* text : c.seen) EXPECT_TRUE(Logged(text)) << text;
    for (const char* text : c.unseen) EXPECT_FALSE(Logged(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostDownloadTest,
    ::testing::Values(
        Case{"verified_flush",
             true,
             false,
             false,
             false,
             true,
             0,
             {"will verify downloaded file", "suffix file buffers were flushed",
              "performing full rescan for file", "successfully verified downloaded file",
              "removing torrent for file: work complete", "torrent finished"},
             {"unable to flush", "skipp full rescan"}},
        Case{"verification_fails",
             true,
             false,
             false,
             false,
             false,
             FileEntryErrorCode::BadFileHash,
             {"will verify downloaded file", "checknextpiece: valid piece 1",
              "file verification failed, have 6 of 7 pieces"},
             {"checknextpiece: valid piece 2", "successfully verified", "work complete"},
             true},
        Case{"failed_flush",
             true,
             true,
             false,
             false,
             false,
             FileEntryErrorCode::FixSuffixFile,
             {"will verify downloaded file", "unable to flush buffers on suffix file"},
             {"suffix file buffers were flushed", "work complete"}},
        // Without verification nothing is flushed: the flush fault is never met.
        Case{"plain", false, true, false, false, true, 0, {"torrent finished"}, {"will verify", "flushing suffix"}},
        Case{"partial_gone",
             false,
             false,
             true,
             false,
             false,
             FileEntryErrorCode::FixSuffixFile,
             {"error occurred during DoPostDownloadWork - tf error: ERROR_FIX_SUFFIX_FILE",
              "removing torrent for file: work complete"},
             {}},
        Case{"entry_changed",
             false,
             false,
             false,
             true,
             false,
             0,
             {"removing torrent for file: work complete"},
             {"torrent finished", "error occurred"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace post_download_test

namespace post_download_test {

// Who asks for a torrent of the file: a peer's login, or this agent's own
// download queue.
struct Asker {
    const char* name;
    bool login;
};

class PlacementTest : public PostDownloadFixture, public ::testing::WithParamInterface<Asker> {
protected:
    static constexpr uint32_t kPeerVersion = 0x02050000;

    SyncFilesController::TorrentLoad Ask() {
        SyncFileEntry* entry = fc_->FindEntryByRelativePath("file.bin");
        if (!GetParam().login) return fc_->Torrents().Load(*entry, BaseTorrentFile::kTorrentFile);
        const TorrentLoginRequisites requisites =
            TorrentLoginRequisites::FromEntry(*entry, kPeerVersion, *fc_->GetShareContextShared());
        return fc_->Torrents().GetForPath("file.bin", requisites, BaseTorrentFile::kTorrentFile, kPeerVersion);
    }
    // Holds a torrent the folder gave until the test ends.
    void Hold(const SyncFilesController::TorrentLoad& load) {
        if (load.torrent == nullptr || load.torrent->GetKind() != BaseTorrentFile::kTorrentFile) return;
        other_ = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
        other_->AddRef();
    }
    // The first move of the partial file waits until released_ is.
    void HoldTheMove() {
        const std::string leaf = std::filesystem::path(partial_).filename().string();
        faults_.beforeMove = [this, leaf](const std::string& from) {
            if (from.find(leaf) == std::string::npos || held_.exchange(true)) return;
            released_.wait_for(std::chrono::minutes(2));
        };
    }

    std::atomic<bool> held_{false};
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// The finished torrent has left the registry and its placement is held at
// its move: a torrent loaded now would open the partial file and write a
// peer's pieces into it after it became the live file. None loads until
// the placement has ended; then the placed file seeds, as placed.
TEST_P(PlacementTest, NoTorrentOfAFileLoadsWhileItsDownloadIsPutInPlace) {
    Prepare(false);
    HoldTheMove();
    Locked([&] { torrent_->SetupPostDownloadWork(false); });
    const bool reached = WaitTicking([&] { return held_.load(); });
    if (reached) {
        Locked([&] {
            EXPECT_TRUE(torrent_->IsDeleted());
            const SyncFilesController::TorrentLoad load = Ask();
            Hold(load);
            EXPECT_EQ(load.torrent, nullptr);
            EXPECT_EQ(load.error, SE_TORRENT_INIT_ERROR);
        });
    }
    release_.set_value();
    ASSERT_TRUE(reached);
    EXPECT_TRUE(Logged("its download is being put in place"));
    ASSERT_TRUE(WaitTicking([&] { return Logged("Finished post-download-work for entry"); }));
    EXPECT_TRUE(Logged(", result: 1"));
    ASSERT_EQ(ReadAll(Full("file.bin")), new_);
    struct stat placed {};
    ASSERT_EQ(::stat(Full("file.bin").c_str(), &placed), 0);

    if (other_ == nullptr) {
        Locked([&] {
            const SyncFilesController::TorrentLoad load = Ask();
            EXPECT_EQ(load.error, 0u);
            Hold(load);
        });
        ASSERT_NE(other_, nullptr);
    }
    EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return other_->GetState() == BaseTorrentFile::SEED; }); }));
    struct stat after {};
    ASSERT_EQ(::stat(Full("file.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, placed.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, placed.st_mtim.tv_nsec);
    EXPECT_EQ(ReadAll(Full("file.bin")), new_);
    EXPECT_FALSE(std::filesystem::exists(partial_));
}

INSTANTIATE_TEST_SUITE_P(Askers, PlacementTest, ::testing::Values(Asker{"load", false}, Asker{"login", true}),
                         [](const ::testing::TestParamInfo<Asker>& info) { return std::string(info.param.name); });

}  // namespace post_download_test

namespace post_download_test {

// A peer asks for a piece just as the last one arrives: its read has the
// partial file's handle when the step that measures the file closes the
// storage's handles. The close waits for the read, which gets the piece's
// bytes (when its answer comes before the torrent is removed), and the file
// is put in place. A read overtaken by the close found no descriptor: in a
// five-agent soak its failure was the torrent's, the finished file was not
// put in place and waited two minutes for the download-error reset.
TEST_F(PostDownloadFixture, APeersReadOfThePartialFileOutlastsTheStepThatClosesIt) {
    // Bounds the read's wait for the close: once the close waits for the
    // read, the read goes on when it ends.
    constexpr auto kCloseWait = std::chrono::seconds(1);
    constexpr uint64_t kPiece = 32768;
    Prepare(false);
    const std::string leaf = std::filesystem::path(partial_).filename().string();
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool closed = false;
    bool closedUnderRead = false;
    const torrent_storage_doubles::ReadHooksUnset unhook{faults_};
    faults_.beforeRead = [&](const std::string& path) {
        if (path.find(leaf) == std::string::npos) return;
        std::unique_lock<std::mutex> lock(mutex);
        if (std::exchange(reading, true)) return;
        changed.notify_all();
        closedUnderRead = changed.wait_for(lock, kCloseWait, [&] { return closed; });
    };
    faults_.afterClose = [&](const std::string& path) {
        if (path.find(leaf) == std::string::npos) return;
        std::lock_guard<std::mutex> lock(mutex);
        // Opening a handle closes it first.
        if (!reading) return;
        closed = true;
        changed.notify_all();
    };
    std::atomic<bool> answered{false};
    ErrorInfo readError;
    std::string readBytes;
    Locked([&] {
        torrent_->ReadChunks(2 * kPiece, kPiece, [&](const ErrorInfo& error, unsigned long, const DiskBuffer& buffer) {
            readError = error;
            if (!error.HasError()) readBytes.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
            answered = true;
        });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reading; }));
    }
    Locked([&] { torrent_->SetupPostDownloadWork(false); });
    {
        // Not ticking while the read is held: the torrent would go inactive.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return closed; }));
    }

    ASSERT_TRUE(WaitTicking([&] { return Logged("Finished post-download-work for entry"); }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(closedUnderRead) << "the partial file's handle closed under a read through it";
    }
    if (answered) {
        EXPECT_FALSE(readError.HasError()) << readError.GetText();
        EXPECT_EQ(readBytes, new_.substr(2 * kPiece, kPiece));
    }
    EXPECT_TRUE(Logged(", result: 1"));
    EXPECT_FALSE(Logged("error occurred during DoPostDownloadWork"));
    EXPECT_FALSE(Logged("ReadFile: "));
    EXPECT_EQ(ReadAll(Full("file.bin")), new_);
    Locked([&] {
        EXPECT_FALSE(torrent_->HasError());
        EXPECT_TRUE(fc_->FindEntryByRelativePath("file.bin")->ExistsOnDisk(true));
    });
}

}  // namespace post_download_test
