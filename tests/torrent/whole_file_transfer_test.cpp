// A whole file between two folders in one process: A holds it, B has only
// the entry and the metadata a remote would have sent, and fetches every
// piece over an in-process stream through the real disk and hashing pools.
// B's final path holds either nothing (or the old version) or the whole new
// file, never a partial one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/FileEntryError.h"
#include "crypto/Hashes.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "torrent/PeerConnData.h"
#include "torrent/RealFolderPairFixture.h"
#include "torrent/TorrentStorageDoubles.h"
#include "util/bencode/bencoding.h"

namespace whole_file_transfer_test {

std::vector<uint8_t> Sha256Of(const std::string& data) {
    std::vector<uint8_t> digest(Sha2::kDigestSize);
    Sha2 hash;
    hash.Update(data.data(), data.size());
    hash.Final(digest.data(), digest.size());
    return digest;
}

std::string RandomData(size_t size, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(data.data() + i, &word, 8);
    }
    return data;
}

struct Case {
    const char* name;
    size_t size;
    // One byte of one block of this piece is flipped on its way (-1: none).
    int64_t flipPiece;
    // B's final path holds an older version and flushing the finished file fails.
    bool failFlush;
};

class WholeFileTransferTest : public real_folder_pair::RealFolderPairTest,
                              public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override {
        if (b_.fc) Locked([&] { b_.fc->GetShareContextShared()->bridge.reset(); });
        RealFolderPairTest::TearDown();
    }

    // A seeds `data`; B, holding `old` at the final path or nothing, gets
    // A's entry through a file-entry job as from a remote, and the metadata
    // in its database, and loads its torrent with no piece.
    void Prepare(const std::string& data, const std::string& old, bool verify) {
        Write(Full("file.bin"), data);
        if (!old.empty()) {
            ASSERT_TRUE(testsupport::WriteFile(b_.folder + "/file.bin", old));
        }
        const auto configure = [verify](TransferSettings& settings) {
            settings.Set<bool>(tsid::lazy_indexing, false);
            settings.Set<bool>(tsid::transfer_job_verify_downloaded_files, verify);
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
            b_.fc->QueueRemoteFileEntryJob(arrived, std::make_shared<peer_pair_support::VersionPeer>(2, kVersion));
            b_.fc->ScheduleDispatch();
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
            // Idle: the storage's handles now fail on request.
            b_.fc->GetShareContextShared()->bridge =
                std::make_shared<torrent_storage_doubles::FaultBridge>(b_.folder, &faults_);
        });
        b_.torrent = Load(b_.fc);
        ASSERT_NE(b_.torrent, nullptr);
        ASSERT_TRUE(WaitTicking([&] { return StateOf(b_.torrent) == BaseTorrentFile::DOWNLOAD; }));
        Locked([&] { EXPECT_EQ(b_.torrent->GetHaveCount(), 0u); });
        EXPECT_EQ(testsupport::ReadFile(b_.folder + "/file.bin"), old);
    }
    bool Idle(const std::shared_ptr<SyncFilesController>& fc) {
        return Locked([&] {
            return fc->IsInitialized() && fc->IsWatchRunning() && !fc->IsInitialScanPending() && fc->IsIdle();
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
    bool Logged(const std::string& text) {
        for (const std::string& line : lines.Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    bool PartialLeft() {
        for (const auto& f : std::filesystem::recursive_directory_iterator(b_.folder))
            if (f.path().string().find(".!sync") != std::string::npos) return true;
        return false;
    }

    torrent_storage_doubles::Faults faults_;
};

// Flips one byte in the first block A sends of `piece`: a piece message's
// 13-byte head is written alone, its block next.
std::function<void(std::vector<uint8_t>&)> FlipOnce(uint32_t piece) {
    auto armed = std::make_shared<int>(0);
    return [piece, armed](std::vector<uint8_t>& bytes) {
        if (*armed == 1 && !bytes.empty()) {
            bytes[bytes.size() / 2] ^= 0x20;
            *armed = 2;
            return;
        }
        if (*armed == 0 && bytes.size() == 13 && bytes[4] == PeerConnData::QS_PIECE &&
            (uint32_t{bytes[5]} << 24 | uint32_t{bytes[6]} << 16 | uint32_t{bytes[7]} << 8 | bytes[8]) == piece)
            *armed = 1;
    };
}

TEST_P(WholeFileTransferTest, ArrivesWholeOrLeavesTheOldFile) {
    const Case& c = GetParam();
    const std::string data = RandomData(c.size, 7);
    const std::string old = c.failFlush ? RandomData(c.size / 2, 8) : std::string();
    Prepare(data, old, c.failFlush);
    faults_.failFlush = c.failFlush;
    if (c.flipPiece >= 0) tamperA_ = FlipOnce(uint32_t(c.flipPiece));
    Connect();

    const std::string final = b_.folder + "/file.bin";
    bool partialSeen = false;
    bool wholeSeen = false;
    // The final path holds the old file, or the new one whole; once whole it
    // is not read again.
    const auto watch = [&] {
        if (wholeSeen || !std::filesystem::exists(final)) return;
        const std::string now = testsupport::ReadFile(final);
        if (now == data) wholeSeen = true;
        else if (now != old) partialSeen = true;
    };
    const auto ended = [&] {
        watch();
        return c.failFlush ? Locked([&] { return b_.torrent->HasError(); })
                           : Logged("torrent removed: work complete") && !PartialLeft();
    };
    ASSERT_TRUE(WaitGently(ended)) << ::testing::PrintToString(Reasons());
    watch();
    EXPECT_FALSE(partialSeen);

    const std::string flipped = "*** PIECE " + std::to_string(c.flipPiece) + " FAILED HASH CHECK";
    EXPECT_EQ(Logged(flipped), c.flipPiece >= 0);
    if (c.failFlush) {
        Locked([&] { EXPECT_EQ(b_.torrent->GetErrorCode(), FileEntryErrorCode::FixSuffixFile); });
        EXPECT_TRUE(Logged("unable to flush buffers on suffix file"));
        EXPECT_FALSE(wholeSeen);
        EXPECT_EQ(testsupport::ReadFile(final), old);
        return;
    }
    EXPECT_TRUE(wholeSeen);
    EXPECT_FALSE(PartialLeft());
    EXPECT_EQ(Sha256Of(testsupport::ReadFile(final)), Sha256Of(data));
}

INSTANTIATE_TEST_SUITE_P(Files, WholeFileTransferTest,
                         ::testing::Values(Case{"whole_64mib", 64u << 20, -1, false},
                                           Case{"one_byte_flipped", 4u << 20, 2, false},
                                           Case{"flush_fails", 4u << 20, -1, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace whole_file_transfer_test
