// A file found without hashes on a real folder, served by its torrent on
// the running core: reading every piece through the torrent hashes the file
// on the way, and the last piece gives the entry its hash and the torrent
// its metadata. A hashed file whose metadata is missing is served without
// it only to peers that take that.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskBuffer.h"
#include "fs/LineCapture.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/storage/SyncDb.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentController.h"
#include "torrent/folder/RealFolderTorrentFixture.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "torrent/TorrentFile.h"

namespace torrent_file_lazy_indexing_test {

class LazyIndexingRealFolderTest : public real_folder_torrent::RealFolderTorrentFixture {
protected:
    void TearDown() override {
        UnloadTorrents({torrent_});
        RealFolderFixture::TearDown();
    }
    SyncFileEntry* Entry() { return fc_->FindEntryByRelativePath("file.bin"); }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    TorrentFile* torrent_ = nullptr;
};

std::string FileData(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 777);
    return data;
}

TEST_F(LazyIndexingRealFolderTest, ServingEveryPieceIndexesTheFile) {
    const std::string data = FileData(300000);
    Start([](TransferSettings& s) {
        s.Set<bool>(tsid::lazy_indexing, true);
        s.Set<bool>(tsid::transfer_job_force_owner_to_hash_file, true);
    });
    // Made after the first scan, which hashes what it finds.
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    Write(Full("file.bin"), data);
    ASSERT_TRUE(WaitTicking([&] {
        return Settled() && Locked([&] {
                   SyncFileEntry* e = Entry();
                   return e != nullptr && e->ExistsOnDisk(true);
               });
    }));
    Locked([&] {
        ASSERT_TRUE(Entry()->HasNoHash());
        const SyncFilesController::TorrentLoad load = fc_->Torrents().Load(*Entry(), BaseTorrentFile::kTorrentFile);
        ASSERT_NE(load.torrent, nullptr);
        ASSERT_EQ(load.torrent->GetKind(), BaseTorrentFile::kTorrentFile);
        torrent_ = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
        torrent_->AddRef();
    });
    ASSERT_NE(torrent_, nullptr);
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return torrent_->GetState() == BaseTorrentFile::SEED; }); }));
    uint64_t pieces = 0;
    uint64_t pieceLength = 0;
    Locked([&] {
        EXPECT_TRUE(torrent_->IsLazyIndexing());
        pieces = torrent_->GetPieceCount();
        pieceLength = torrent_->GetPieceLength();
    });
    ASSERT_GT(pieces, 2u);

    // Every piece asked twice, as two peers would: the bytes come back as
    // on disk, each piece read once.
    std::vector<std::string> got(pieces);
    int answers = 0;
    OnCore([&] {
        for (int round = 0; round < 2; ++round)
            torrent_->ReadChunks(0, data.size(), [&](const ErrorInfo& error, unsigned long piece, const DiskBuffer& b) {
                EXPECT_FALSE(error.HasError());
                got[piece].assign(reinterpret_cast<const char*>(b.GetData()), b.GetSpanSize());
                ++answers;
            });
        EXPECT_EQ(torrent_->GetPendingReads(), 1);
    });
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] { return answers == int(2 * pieces) && !Entry()->HasNoHash(); });
    }));
    for (uint64_t i = 0; i < pieces; ++i) EXPECT_EQ(got[i], data.substr(i * pieceLength, pieceLength)) << i;

    SyncTorrentCreator reference(fc_->GetSettings(), *fc_->GetShareContext(), data.size(), pieceLength);
    reference.HashRange(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
    ByteVector info;
    ByteVector fileHash;
    reference.BuildInfo(info, fileHash);
    Locked([&] {
        EXPECT_EQ(Entry()->GetHash(), fileHash);
        EXPECT_EQ(torrent_->GetIndexedCount(), pieces);
        EXPECT_FALSE(torrent_->IsLazyIndexing());
        EXPECT_TRUE(torrent_->IsMetadataLoaded());
        EXPECT_EQ(torrent_->GetMetadata(), info);
    });
    EXPECT_TRUE(lines.Saw("last piece indexed"));
}

// A hashed file whose stored metadata is gone, with lazy indexing on, while
// a peer waits on its torrent: the torrent goes on without metadata only
// when every peer runs a version above 2.11.5; otherwise the metadata is
// calculated again and the torrent gives way.
TEST_F(LazyIndexingRealFolderTest, AHashedFileWithoutMetadataIsServedLazilyOnlyToPeersAbove2_11_5) {
    struct Case {
        const char* name;
        uint32_t peerVersion;
        bool servedWithoutMetadata;
    };
    const std::vector<Case> cases{{"old.bin", 0x020B0005u, false}, {"new.bin", 0x020B0006u, true}};
    for (const Case& c : cases) Write(Full(c.name), FileData(300000));
    Start([](TransferSettings& s) { s.Set<bool>(tsid::lazy_indexing, false); });
    ASSERT_TRUE(WaitTicking([&] {
        return Settled() && Locked([&] {
                   for (const Case& c : cases) {
                       SyncFileEntry* e = fc_->FindEntryByRelativePath(c.name);
                       if (e == nullptr || e->HasNoHash() || fc_->Database().Get()->GetValue(e->GetHash()).empty())
                           return false;
                   }
                   return true;
               });
    }));
    std::vector<TorrentFile*> torrents;
    std::vector<std::shared_ptr<PeerConnection>> connections;
    Locked([&] {
        fc_->SetLazyIndexing(true);
        uint8_t seed = 1;
        for (const Case& c : cases) {
            SyncFileEntry* e = fc_->FindEntryByRelativePath(c.name);
            fc_->Database().Get()->RemoveValue(e->GetHash());
            const SyncFilesController::TorrentLoad load = fc_->Torrents().Load(*e, BaseTorrentFile::kTorrentFile);
            ASSERT_NE(load.torrent, nullptr) << c.name;
            TorrentFile* torrent = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
            torrent->AddRef();
            torrents.push_back(torrent);
            // The peer that asked for the file waits while the metadata loads.
            const std::shared_ptr<SyncPeer> peer = torrent_test_support::MakeTestPeer(seed++, fc_->GetSettings());
            peer->SetVersion(c.peerVersion);
            auto connection = std::make_shared<PeerConnection>(fc_->GetSettings(), nullptr);
            connection->CreateOutgoing(torrent, peer, nullptr);
            connections.push_back(connection);
        }
    });
    ASSERT_EQ(torrents.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        TorrentFile* torrent = torrents[i];
        // Seen at once: the fast test clock soon ends an idle torrent anyway.
        bool loaded = false;
        bool deleted = false;
        EXPECT_TRUE(WaitTicking([&] {
            return Locked([&] {
                loaded = torrent->GetState() >= BaseTorrentFile::LOADED && !torrent->IsMetadataLoaded();
                deleted = torrent->IsDeleted();
                return loaded || deleted;
            });
        })) << c.name;
        EXPECT_EQ(loaded && !deleted, c.servedWithoutMetadata) << c.name;
        const bool recalculated = lines.Contains("/" + std::string(c.name) + "\" without metadata, will be calculated");
        EXPECT_EQ(recalculated, !c.servedWithoutMetadata) << c.name;
    }
    Locked([&] {
        for (const std::shared_ptr<PeerConnection>& connection : connections)
            if (connection->GetTorrentFile() != nullptr) connection->Disconnect("test end");
    });
    UnloadTorrents({torrents[0], torrents[1]});
}

}  // namespace torrent_file_lazy_indexing_test
