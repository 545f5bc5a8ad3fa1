// A new version of a file between two folders in one process, B holding
// the old version at the final path: B's data check scans the old version
// through the real disk and worker pools before anything is fetched, and
// only what it could not find there comes over the stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "settings/TransferSettingsRegistry.h"
#include "support/TestFiles.h"
#include "torrent/folder/RealFolderPairFixture.h"

namespace rescan_real_folders_test {

constexpr uint64_t kPiece = 32768;

class RescanRealFoldersTest : public real_folder_pair::RealFolderPairTest {};

// 100 bytes inserted at the start: every whole piece after the first is
// found in the old version by the rolling search and copied; the first and
// the short last piece are downloaded.
TEST_F(RescanRealFoldersTest, BytesInsertedAtTheStartLeaveTwoPiecesToFetch) {
    const std::string old = real_folder_pair::RandomData(32 * kPiece, 11);
    const std::string data = real_folder_pair::RandomData(100, 12) + old;
    preparedSettings_ = [](TransferSettings& s) { s.Set<bool>(tsid::prefer_net_over_disk_operations, false); };
    preparedHave_ = 31;
    Prepare(data, old, false);
    ASSERT_EQ(Locked([&] { return b_.torrent->GetPieceLength(); }), kPiece);
    for (uint64_t piece = 1; piece <= 31; ++piece)
        EXPECT_TRUE(Logged("checknextpiece: found piece " + std::to_string(piece) + " at " +
                           std::to_string(piece * kPiece - 100)))
            << piece;

    Connect();
    ASSERT_TRUE(WaitGently([&] { return Logged("removing torrent for file: work complete") && !PartialLeft(); }))
        << ::testing::PrintToString(Reasons());
    EXPECT_EQ(testsupport::ReadFile(b_.folder + "/file.bin"), data);
    Locked([&] { EXPECT_EQ(b_.torrent->GetDownloadedBytes(), kPiece + 100); });
}

}  // namespace rescan_real_folders_test
