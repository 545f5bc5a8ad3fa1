// Two agents' torrents of one file in one process: two folders on disk,
// each with its database and files controller on the real core, each
// loading its torrent and checking its copy on the disk pool; their peer
// connections are joined by an in-process stream pair.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "torrent/folder/RealFolderPairFixture.h"

namespace peer_pair_real_folders_test {

using PeerPairRealFoldersTest = real_folder_pair::RealFolderPairTest;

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
    // The announcements cross on the socket thread: a loaded machine may
    // hand them on after the streams first ran dry.
    EXPECT_TRUE(WaitTicking([&] {
        bool seen = false;
        OnCore([&] {
            seen = connectionA_->GetPeerPieceCount() == c.seenByA && connectionB_->GetPeerPieceCount() == c.seenByB;
        });
        return seen;
    }));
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
        const auto logged = [&](const std::string& text) {
            for (const std::string& line : lines.Lines())
                if (line.find(text) != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(WaitTicking([&] { return logged("removing torrent for file: work complete"); }));
        // Whole on both sides now: the connection ended as a seed facing a seed.
        EXPECT_EQ(Reasons().front(), "Is seed");
        EXPECT_TRUE(logged("piece 6 complete (downloaded)"));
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
