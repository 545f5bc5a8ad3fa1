// A whole file between two folders in one process: A holds it, B has only
// the entry and the metadata a remote would have sent, and fetches every
// piece over an in-process stream through the real disk and hashing pools.
// B's final path holds either nothing (or the old version) or the whole new
// file, never a partial one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Hashes.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "torrent/FileEntryError.h"
#include "torrent/PeerConnData.h"
#include "torrent/folder/RealFolderPairFixture.h"
#include "torrent/folder/TorrentStorageDoubles.h"
#include "util/bencode/bencoding.h"

namespace whole_file_transfer_test {

std::vector<uint8_t> Sha256Of(const std::string& data) {
    std::vector<uint8_t> digest(Sha2::kDigestSize);
    Sha2 hash;
    hash.Update(data.data(), data.size());
    hash.Final(digest.data(), digest.size());
    return digest;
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
    const std::string data = real_folder_pair::RandomData(c.size, 7);
    const std::string old = c.failFlush ? real_folder_pair::RandomData(c.size / 2, 8) : std::string();
    Prepare(data, old, c.failFlush, [&](ShareContext& ctx) {
        // Idle: the storage's handles now fail on request.
        ctx.bridge = std::make_shared<torrent_storage_doubles::FaultBridge>(b_.folder, &faults_);
    });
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
                           : Logged("removing torrent for file: work complete") && !PartialLeft();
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
