// The torrent of a file built by the real core: a folder on disk with its
// database, indexed by the core, whose files controller loads a torrent for
// a file; the torrent reads the metadata the indexer stored, checks the
// file on the disk pool and seeds it.

#include <gtest/gtest.h>

#include <string>

#include "core/RealFolderFixture.h"
#include "fs/LineCapture.h"
#include "settings/TransferSettingsRegistry.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"

namespace torrent_file_core_test {

class TorrentFileCoreTest : public realfolder::RealFolderFixture<> {
protected:
    bool Logged(const std::string& text) { return lines.Contains(text); }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
};

TEST_F(TorrentFileCoreTest, LoadReadsStoredMetadataChecksTheFileAndSeedsIt) {
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 100);
    Write(Full("file.bin"), data);
    // Files are hashed when found: the metadata waits in the database.
    Start([](TransferSettings& settings) { settings.Set<bool>(tsid::lazy_indexing, false); });
    ASSERT_TRUE(WaitTicking([&] {
        if (!Settled()) return false;
        return Locked([&] {
            SyncFileEntry* e = fc_->FindEntryByRelativePath("file.bin");
            return e != nullptr && e->ExistsOnDisk(true) && !e->HasNoHash();
        });
    }));
    const TorrentFile* torrent = Locked([&]() -> TorrentFile* {
        SyncFileEntry* entry = fc_->FindEntryByRelativePath("file.bin");
        // Where the torrent opens the file.
        EXPECT_EQ(entry->GetFullPath(), Full("file.bin"));
        const SyncFilesController::TorrentLoad load = fc_->Torrents().Load(*entry, BaseTorrentFile::kTorrentFile);
        EXPECT_EQ(load.error, 0u);
        if (load.torrent == nullptr || load.torrent->GetKind() != BaseTorrentFile::kTorrentFile) return nullptr;
        return static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
    });
    ASSERT_NE(torrent, nullptr);
    // The stored metadata (written by the indexer) is read and applied,
    // then the data check goes to the disk pool.
    ASSERT_TRUE(WaitTicking([&] { return Logged("change state from \"LOADED\" to \"RECHECK\""); }));
    EXPECT_TRUE(Logged("change state from \"INVALID\" to \"LOAD\""));
    EXPECT_TRUE(Logged("torrent loaded, meta:1, is_meta_partial:0, want_meta: 0, lazy_indexing:0"));
    EXPECT_TRUE(Logged("have=1/1"));
    // The file on disk is the one indexed: it is seeded.
    ASSERT_TRUE(WaitTicking([&] { return Logged("to \"SEED\""); }));
    Locked([&] { Core().GetTorrentController().UnloadAll(); });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return Core().GetTorrentController().GetTorrentCount() == 0; }); }));
}

}  // namespace torrent_file_core_test
