// What a torrent file takes from the disk before it downloads: the verdict
// on its data check, the rescan of a partial file or of the previous
// version of the file (pieces found at their own offset, at a twin's, or at
// any byte offset through the rolling sums), read errors, and the chunks of
// unfinished pieces kept from one torrent of an entry to the next. The
// torrent's disk and hashing jobs are taken by the test and run on its
// thread; without a core the rolling search runs there too.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/storage/PiecesStorage.h"
#include "support/TestFiles.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/PartialPieces.h"
#include "torrent/folder/TorrentFileFixture.h"
#include "torrent/TorrentJobs.h"
#include "torrent/folder/TorrentStorageDoubles.h"
#include "util/time/CoreClock.h"

namespace torrent_file_rescan_test {

constexpr uint64_t kPiece = 4096;

std::string Random(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

class RescanTest : public torrent_file_fixture::TorrentFileFixture {
protected:
    RescanTest() {
        folder.f.ctx->bridge = std::make_shared<torrent_storage_doubles::FaultBridge>(folder.f.dir.path(), &faults);
        folder.f.ctx->pieces = std::make_shared<PiecesStorage>();
        folder.f.settings->Set<bool>(tsid::prefer_net_over_disk_operations, false);
    }
    void TearDown() override {
        DropTorrent();
        TorrentFileFixture::TearDown();
    }
    // The jobs go first (each holds a reference), then the handles, as the
    // close job of a removed torrent does.
    void DropTorrent() {
        jobs.clear();
        if (torrent) torrent->GetFileStorage()->CloseHandles();
        TorrentFileFixture::DropTorrent();
    }

    // "file.bin" in a version holding content (pieces of kPiece, metadata
    // with digests and rolling sums), not on disk; old, when given, is
    // what the final path holds. The torrent waits in its data check.
    TorrentFile& Make(const std::string& content, const std::string& old = {}) {
        data = content;
        SyncTorrentCreator creator(folder.f.settings, *folder.f.ctx, data.size(), kPiece);
        creator.HashRange(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
        ByteVector fileHash;
        creator.BuildInfo(metadata_, fileHash);
        auto built = std::make_shared<SyncFileEntry>(*folder.f.ctx, PathVectorT<std::string>("file.bin", '/'), fileHash,
                                                     uint32_t((data.size() + kPiece - 1) / kPiece), data.size(),
                                                     FT_FILE);
        built->SetMTime(1000);
        built->SetSelected(true);
        built->SetExists(true, 0, *folder.f.ctx);
        entry = folder.f.fc->InsertEntry(*built);
        entry->SetExists(false, 0, *folder.f.ctx);
        if (!old.empty()) {
            EXPECT_TRUE(testsupport::WriteFile(Path("file.bin"), old));
        }
        return Load();
    }
    // A torrent of the entry as it stands, its metadata loaded.
    TorrentFile& Load() {
        TorrentFile& t = Bind(entry);
        t.SetJobSinkForTest([this](std::unique_ptr<TorrentJob> job) { jobs.push_back(std::move(job)); });
        BaseTorrentFile::MetadataRecord record{metadata_};
        // The check job finds no disk pool here: the test hands in its verdict.
        t.FinishLoadMetadata(record, false);
        EXPECT_TRUE(t.IsMetadataLoaded());
        EXPECT_EQ(t.GetState(), BaseTorrentFile::RECHECK);
        return t;
    }
    void Checked(bool suffixExists, uint64_t suffixSize, bool fileExists) {
        InitialRecheckJob::Result result;
        result.completed = true;
        result.suffixExists = suffixExists;
        result.suffixSize = suffixSize;
        result.fileExists = fileExists;
        torrent->OnRecheckCompleted(std::move(result));
    }
    // Runs the oldest queued job; its name and offset.
    std::string RunNext() {
        std::unique_ptr<TorrentJob> job = std::move(jobs.front());
        jobs.pop_front();
        const std::string ran = std::string(job->GetName()) + "@" + std::to_string(job->GetOffset());
        job->Perform();
        job->Complete();
        return ran;
    }
    std::vector<std::string> RunJobs() {
        std::vector<std::string> ran;
        while (!jobs.empty()) ran.push_back(RunNext());
        return ran;
    }
    std::vector<uint64_t> Had() const {
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < torrent->GetPieceCount(); ++i)
            if (torrent->HasPiece(i)) out.push_back(i);
        return out;
    }
    std::string Path(const std::string& relative) const { return folder.f.dir.path() + "/" + relative; }
    std::string Partial() const { return torrent->GetFileStorage()->GetPath(kFileStoragePartial); }
    std::string PieceIn(const std::string& file, uint64_t piece) const {
        std::ifstream in(file, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return piece * kPiece < all.size() ? all.substr(piece * kPiece, kPiece) : std::string();
    }
    std::string PieceOfData(uint64_t piece) const { return data.substr(piece * kPiece, kPiece); }
    std::vector<uint64_t> QueuedOffsets() const {
        std::vector<uint64_t> out;
        for (const auto& job : jobs) out.push_back(job->GetOffset());
        return out;
    }
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : lines.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    torrent_storage_doubles::Faults faults;
    std::string data;
    ByteVector metadata_;
    SyncFileEntry* entry = nullptr;
    std::deque<std::unique_ptr<TorrentJob>> jobs;
};

// The previous version at the final path, read block by block: pieces at
// their own offset are found by their digest, and with the rolling sums
// at any byte offset; each is copied into the partial file and had.
struct OldCase {
    const char* name;
    bool rolling;
    // The new version is the old with 100 bytes before it; else with
    // piece 3 changed.
    bool inserted;
    std::vector<uint64_t> found;
};

class OldVersionTest : public RescanTest, public ::testing::WithParamInterface<OldCase> {};

TEST_P(OldVersionTest, PiecesOfTheNewVersionAreCopiedFromTheOldOne) {
    const OldCase& c = GetParam();
    folder.f.settings->Set<bool>(tsid::torrent_rolling_checksum, c.rolling);
    // Eight whole pieces and 1000 bytes.
    const std::string old = Random(8 * kPiece + 1000, 1);
    std::string content = old;
    if (c.inserted) content = Random(100, 2) + old;
    else content[3 * kPiece + 7] = static_cast<char>(content[3 * kPiece + 7] ^ 0x11);
    Make(content, old);
    EXPECT_EQ(torrent->IsRollingCheck(), c.rolling);
    EXPECT_EQ(torrent->GetCheckJobLimit(), c.rolling ? 1 : 4);
    // No partial file, the old version found: the local copy is looked for
    // (none), then the old version is scanned.
    Checked(false, 0, true);
    EXPECT_TRUE(Logged("performing full rescan for file \"" + Path("file.bin") + "\" (original), size: " +
                       std::to_string(content.size())));
    RunJobs();

    EXPECT_EQ(torrent->GetState(), BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(Had(), c.found);
    for (uint64_t piece : c.found) EXPECT_EQ(PieceIn(Partial(), piece), PieceOfData(piece)) << piece;
    if (c.inserted && c.rolling) {
        // Found where the old version holds them: 100 bytes before their place.
        for (uint64_t piece = 1; piece <= 7; ++piece)
            EXPECT_TRUE(Logged("checknextpiece: found piece " + std::to_string(piece) + " at " +
                               std::to_string(piece * kPiece - 100)))
                << piece;
        EXPECT_EQ(Count("checknextpiece: found piece"), 7u);
    }
    // The entry learns what the rescan found; its check is done.
    EXPECT_EQ(entry->GetHavePieces(), c.found.size());
    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::torrentRecheckCompleted));
    EXPECT_EQ(torrent->GetPendingCheckJobs(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OldVersionTest,
    ::testing::Values(
        // Every whole piece after the first; the last one (1100 bytes) is
        // shorter than a window.
        OldCase{"inserted_rolling", true, true, {1, 2, 3, 4, 5, 6, 7}},
        OldCase{"inserted_without_rolling", false, true, {}},
        OldCase{"changed_rolling", true, false, {0, 1, 2, 4, 5, 6, 7, 8}},
        OldCase{"changed_without_rolling", false, false, {0, 1, 2, 4, 5, 6, 7, 8}}),
    [](const ::testing::TestParamInfo<OldCase>& info) { return std::string(info.param.name); });

// A partial file the check found that the entry's pieces do not account
// for is hashed block by block: 3.5 pieces are four blocks, the last one
// half a piece; never more hashing jobs at once than the limit. A folder
// that prefers the network skips the rescan.
struct PartialCase {
    const char* name;
    bool rolling;
    bool preferNet;
    size_t atOnce;
    std::vector<std::string> reads;
    std::vector<uint64_t> had;
};

class PartialFileTest : public RescanTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialFileTest, BlocksOfThePartialFileAreHashed) {
    const PartialCase& c = GetParam();
    folder.f.settings->Set<bool>(tsid::torrent_rolling_checksum, c.rolling);
    folder.f.settings->Set<bool>(tsid::prefer_net_over_disk_operations, c.preferNet);
    Make(Random(5 * kPiece + 300, 3));
    const uint64_t partialSize = 3 * kPiece + kPiece / 2;
    ASSERT_TRUE(testsupport::WriteFile(Partial(), data.substr(0, partialSize)));
    Checked(true, partialSize, false);
    EXPECT_EQ(jobs.size(), c.atOnce);
    std::vector<std::string> reads;
    for (const std::string& ran : RunJobs())
        if (ran.rfind("ReadJob", 0) == 0) reads.push_back(ran);

    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(Had(), c.had);
    EXPECT_FALSE(Logged("read file error"));
    EXPECT_EQ(Logged("skipp full rescan due to prefer_net_over_disk_operations"), c.preferNet);
    EXPECT_EQ(torrent->GetState(), BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(entry->GetHavePieces(), c.had.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialFileTest,
    ::testing::Values(PartialCase{"rolling",
                                  true,
                                  false,
                                  1,
                                  {"ReadJob@0", "ReadJob@4096", "ReadJob@8192", "ReadJob@12288"},
                                  {0, 1, 2}},
                      PartialCase{"without_rolling",
                                  false,
                                  false,
                                  4,
                                  {"ReadJob@0", "ReadJob@4096", "ReadJob@8192", "ReadJob@12288"},
                                  {0, 1, 2}},
                      PartialCase{"prefer_net", true, true, 0, {}, {}}),
    [](const ::testing::TestParamInfo<PartialCase>& info) { return std::string(info.param.name); });

// A read that fails ends the scan: nothing more is read, what was found
// stays, and the torrent moves on once the jobs in flight are back.
TEST_F(RescanTest, ReadErrorEndsTheScanOnceTheJobsInFlightAreBack) {
    folder.f.settings->Set<bool>(tsid::torrent_rolling_checksum, false);
    Make(Random(5 * kPiece + 300, 4));
    ASSERT_TRUE(testsupport::WriteFile(Partial(), data));
    Checked(true, data.size(), false);
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(RunNext(), "ReadJob@0");
    faults.shortRead = true;
    EXPECT_EQ(RunNext(), "ReadJob@4096");
    faults.shortRead = false;
    EXPECT_TRUE(Logged("checknextpiece: read file error"));
    EXPECT_TRUE(Logged("at 4096, aborting rescan"));
    EXPECT_EQ(torrent->GetState(), BaseTorrentFile::RECHECK);

    const std::vector<std::string> rest = RunJobs();
    for (const std::string& ran : rest) EXPECT_EQ(ran.find("@16384"), std::string::npos) << ran;
    EXPECT_EQ(Had(), (std::vector<uint64_t>{0, 2, 3}));
    EXPECT_EQ(torrent->GetState(), BaseTorrentFile::DOWNLOAD);
    EXPECT_FALSE(torrent->HasError());
}

// A check that found no partial file although the entry records pieces,
// or that rejects the file, ends the torrent with its error.
TEST_F(RescanTest, CheckResultsThatEndTheTorrent) {
    struct Case {
        const char* name;
        bool rejected;
        int32_t error;
        const char* line;
    };
    const Case cases[] = {
        {"partial file gone", false, FileEntryErrorCode::FixSuffixFile, "missing or broken suffix file"},
        {"rejected", true, FileEntryErrorCode::Recheck, "force scan for path \"file.bin\""},
    };
    Make(Random(3 * kPiece, 5));
    for (const Case& c : cases) {
        lines.Clear();
        DropTorrent();
        std::vector<uint8_t> bits(4, 0);
        bits[0] = 0x3;
        ASSERT_TRUE(entry->SetHavePieces(2, bits, *folder.f.ctx, true, false)) << c.name;
        Load();
        ASSERT_EQ(torrent->GetHaveCount(), 2u) << c.name;
        InitialRecheckJob::Result result;
        result.rejected = c.rejected;
        torrent->OnRecheckCompleted(std::move(result));
        EXPECT_EQ(torrent->GetErrorCode(), c.error) << c.name;
        EXPECT_TRUE(Logged(c.line)) << c.name;
        EXPECT_EQ(entry->GetHavePieces(), c.rejected ? 2u : 0u) << c.name;
    }
}

// The written chunks of unfinished pieces outlive their torrent: the next
// torrent of the same entry version takes them over (a piece with every
// chunk is hashed at once), and a record goes when it is too old or its
// entry changed.
TEST_F(RescanTest, PartialPiecesCarryOverToTheNextTorrent) {
    Make(Random(6 * kPiece, 6));
    Checked(false, 0, false);
    ASSERT_EQ(torrent->GetState(), BaseTorrentFile::DOWNLOAD);
    const auto write = [](DownloadPiece* record, std::vector<uint64_t> chunks) {
        for (uint64_t j : chunks) {
            record->chunks[j].flags = ChunkRecord::kRequested | ChunkRecord::kReceived | ChunkRecord::kWritten;
            record->unrequested -= 1;
            record->unwritten -= 1;
            record->unreceived -= 1;
        }
    };
    write(torrent->StartPieceForTest(1, 1024, DownloadPiece::kNoRange), {0, 2});
    write(torrent->StartPieceForTest(3, 1024, DownloadPiece::kNoRange), {0, 1, 2, 3});
    torrent->StartPieceForTest(4, 1024, DownloadPiece::kNoRange);
    ASSERT_TRUE(testsupport::WriteFile(Partial(), data));
    DropTorrent();
    EXPECT_TRUE(Logged("storing chunk 2 of partial piece 1"));
    EXPECT_FALSE(Logged("of partial piece 4"));
    const std::shared_ptr<PartialPiecesStore>& store = folder.f.fc->GetPartialPieces();
    ASSERT_EQ(store->records.size(), 1u);

    // The partial file is there; the entry went through its check before.
    Load();
    Checked(true, data.size(), false);
    EXPECT_TRUE(Logged("loading chunk 0 of partial piece 1"));
    EXPECT_TRUE(store->records.empty());
    ASSERT_EQ(torrent->GetState(), BaseTorrentFile::DOWNLOAD);
    const DownloadPiece* one = torrent->GetDownload(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->unrequested, 2u);
    EXPECT_TRUE(one->chunks[2].Has(ChunkRecord::kWritten));
    EXPECT_FALSE(one->chunks[1].Has(ChunkRecord::kRequested));
    EXPECT_TRUE(torrent->WantsPiece(1));
    EXPECT_EQ(torrent->GetDownload(4), nullptr);
    EXPECT_EQ(QueuedOffsets(), (std::vector<uint64_t>{3 * kPiece}));
    RunJobs();
    EXPECT_EQ(Had(), (std::vector<uint64_t>{3}));

    struct Case {
        const char* name;
        void (*age)(SyncFileEntry& entry, const ShareContext& ctx);
        const char* line;
    };
    const Case cases[] = {
        {"too old", [](SyncFileEntry&, const ShareContext&) { SetSecond(CoreNow.load() + g_coreSettings.partial_piece_ttl + 1); },
         "unload outdated partial pieces info - timed out"},
        {"entry changed", [](SyncFileEntry& e, const ShareContext&) { e.SetOwnerTimeRaw(e.GetOwnerTime() + 1); },
         "unload outdated partial pieces info - entry lock failed"},
    };
    for (const Case& c : cases) {
        lines.Clear();
        // Piece 1 is still unfinished when this torrent goes.
        DropTorrent();
        ASSERT_EQ(store->records.size(), 1u) << c.name;
        c.age(*entry, *folder.f.ctx);
        // The next torrent of the folder walks the store when it is set up.
        Load();
        EXPECT_TRUE(Logged(c.line)) << c.name;
        EXPECT_TRUE(store->records.empty()) << c.name;
        Checked(true, data.size(), false);
        RunJobs();
        ASSERT_EQ(torrent->GetState(), BaseTorrentFile::DOWNLOAD) << c.name;
        // Nothing was taken over: piece 1 starts again.
        EXPECT_EQ(torrent->GetDownload(1), nullptr) << c.name;
        write(torrent->StartPieceForTest(1, 1024, DownloadPiece::kNoRange), {0, 2});
    }
}

}  // namespace torrent_file_rescan_test
