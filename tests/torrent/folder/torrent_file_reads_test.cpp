// A torrent's reads for peers and for its own indexing: the limit of reads
// in flight and how a refused read is answered, one disk read for two
// requests of a piece being indexed, hashing the pieces a remote holds, a
// failed read, partial metadata of an earlier run, and a file whose hash
// turns out different once every piece is hashed. The folder has no disk
// pool, so every read started stays in flight.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/util/FileInfo.h"
#include "torrent/FileEntryError.h"
#include "torrent/PeerConnection.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/folder/TorrentFileFixture.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace torrent_file_reads_test {

constexpr uint64_t kPiece = 16384;

class TorrentFileReadsTest : public torrent_file_fixture::TorrentFileFixture {
protected:
    TorrentFile& Bind(SyncFileEntry* entry) {
        DropConnections("next torrent");
        return TorrentFileFixture::Bind(entry);
    }
    // A file on disk with a known hash, seeding.
    TorrentFile& Seed(uint32_t pieces) {
        TorrentFile& t = Bind(folder.AddFile("seed.bin", pieces * kPiece, pieces, true));
        t.SwitchState(BaseTorrentFile::SEED);
        return t;
    }
    // A file on disk without a hash, whose pieces are hashed as they are
    // read; the partial metadata of an earlier run is given.
    TorrentFile& LazySeed(uint32_t pieces, ByteVector partial = ByteVector()) {
        const std::string name = "lazy" + std::to_string(++files) + ".bin";
        auto built = std::make_shared<SyncFileEntry>(*folder.f.ctx, PathVectorT<std::string>(name, '/'),
                                                     ByteVector(), pieces, pieces * kPiece, FT_FILE);
        built->SetMTime(1000);
        built->SetSelected(true);
        built->SetExists(true, 0, *folder.f.ctx);
        TorrentFile& t = Bind(folder.f.fc->InsertEntry(*built));
        t.SetHashRequired(true);
        BaseTorrentFile::MetadataRecord record;
        record.data = std::move(partial);
        const bool isPartial = !record.data.empty();
        t.FinishLoadMetadata(record, isPartial);
        t.SwitchState(BaseTorrentFile::SEED);
        return t;
    }
    size_t HashLength() const { return folder.f.ctx->folderKey->hashProvider->NewPieceHash()->DigestSize(); }
    size_t CountLogged(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : lines.Lines())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> LoggedLines(const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& line : lines.Lines())
            if (line.find(text) != std::string::npos) out.push_back(line.substr(line.find(text)));
        return out;
    }
    static void Ignore(const ErrorInfo&, unsigned long, const DiskBuffer&) {}

    int files = 0;
};

// The limit counts reads in flight: with 10240 a read is still started;
// with 10241 a run over four pieces is refused with one answer per piece,
// so a serving connection can refuse every request of the run.
TEST_F(TorrentFileReadsTest, ReadRefusedForOverloadAnswersEveryPiece) {
    TorrentFile& t = Seed(8);
    for (int i = 0; i < 10240; ++i) t.ReadChunks(0, 100, Ignore);
    ASSERT_EQ(t.GetPendingReads(), 10240);
    t.ReadChunks(kPiece, 100, Ignore);
    ASSERT_EQ(t.GetPendingReads(), 10241);

    struct Answer {
        unsigned long piece;
        ErrorInfo error;
        uint64_t size;
    };
    std::vector<Answer> answers;
    t.ReadChunks(2 * kPiece + 100, 3 * kPiece, [&](const ErrorInfo& e, unsigned long piece, const DiskBuffer& b) {
        answers.push_back({piece, e, b.GetSpanSize()});
    });
    EXPECT_EQ(t.GetPendingReads(), 10241);
    ASSERT_EQ(answers.size(), 4u);
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].piece, 2 + i);
        EXPECT_EQ(answers[i].error.message, "too many reads pending");
        EXPECT_EQ(answers[i].error.code, SE_SD_OPERATION_DELAYED);
        EXPECT_EQ(answers[i].error.system_error, 0);
        EXPECT_EQ(answers[i].error.http_status, 200);
        EXPECT_TRUE(answers[i].error.HasError());
        EXPECT_EQ(answers[i].size, 0u);
    }
    EXPECT_EQ(CountLogged("failing read request base=32868 size=49152, 10241 pending"), 1u);
}

// Two peers asking for one piece of a file being indexed: one disk read,
// both requests wait for it. With the hashes known each read is its own.
TEST_F(TorrentFileReadsTest, TwoRequestsOfAPieceBeingIndexedShareOneRead) {
    TorrentFile& lazy = LazySeed(4);
    ASSERT_TRUE(lazy.IsLazyIndexing());
    lazy.ReadChunks(kPiece, kPiece, Ignore);
    lazy.ReadChunks(kPiece + 4096, 4096, Ignore);
    EXPECT_EQ(lazy.GetPendingReads(), 1);
    EXPECT_EQ(lazy.GetIndexState(1), 1u);
    EXPECT_EQ(lazy.GetWaiterCount(1), 2u);

    TorrentFile& known = Seed(4);
    ASSERT_FALSE(known.IsLazyIndexing());
    known.ReadChunks(kPiece, kPiece, Ignore);
    known.ReadChunks(kPiece + 4096, 4096, Ignore);
    EXPECT_EQ(known.GetPendingReads(), 2);
    EXPECT_EQ(known.GetIndexState(1), 0u);
}

// A remote announcing pieces whose hash is unknown here: they are read for
// hashing from the lowest one announced, at most four per disk worker at a
// time; pieces already hashed and pieces already counted are skipped.
struct UnknownCase {
    const char* name;
    int poolSize;  // 0: the default
    uint32_t firstAnnounced;
    uint32_t firstQueued;
    uint32_t queued;
};

class UnknownPiecesTest : public TorrentFileReadsTest, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownPiecesTest, HashesAnnouncedPiecesUpToTheLimit) {
    const UnknownCase& c = GetParam();
    if (c.poolSize != 0) folder.f.settings->Set<int>(tsid::disk_worker_pool_size, c.poolSize);
    // Pieces 30 and 31 are hashed already.
    ByteVector partial(100 * HashLength(), 0);
    for (size_t i = 30 * HashLength(); i < 32 * HashLength(); ++i) partial[i] = 1;
    TorrentFile& t = LazySeed(100, partial);
    ASSERT_EQ(t.GetIndexedCount(), 2u);
    std::shared_ptr<PeerConnection> remote = Attach(1);

    ByteVector bits(13, 0);
    for (uint32_t i = c.firstAnnounced; i < 100; ++i) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
    t.OnPeerPieces(*remote, bits.data(), 100 - c.firstAnnounced);
    const size_t announced = 100 - c.firstAnnounced - (c.firstAnnounced <= 30 ? 2 : 0);
    EXPECT_EQ(CountLogged("will hash " + std::to_string(announced) + " pieces with no hash but known to remote peer"),
              1u);
    EXPECT_EQ(t.GetUnknownPieceReads(), c.queued);
    EXPECT_EQ(t.GetPendingReads(), c.queued);

    std::vector<std::string> expected;
    for (uint32_t i = c.firstQueued; expected.size() < c.queued; ++i)
        if (i != 30 && i != 31)
            expected.push_back("will hash piece " + std::to_string(i) +
                               " as remote peer has it and its hash is locally unknown");
    EXPECT_EQ(LoggedLines("will hash piece "), expected);

    // The same announcement again, from a second remote, adds nothing.
    std::shared_ptr<PeerConnection> second = Attach(2);
    t.OnPeerPieces(*second, bits.data(), 100 - c.firstAnnounced);
    EXPECT_EQ(t.GetUnknownPieceReads(), c.queued);
    EXPECT_EQ(LoggedLines("will hash piece ").size(), c.queued);
}

INSTANTIATE_TEST_SUITE_P(Limits, UnknownPiecesTest,
                         ::testing::Values(UnknownCase{"DefaultPool", 0, 20, 20, 16},
                                           UnknownCase{"TwoWorkers", 2, 20, 20, 8},
                                           UnknownCase{"FewLeft", 0, 90, 90, 10}),
                         [](const ::testing::TestParamInfo<UnknownCase>& info) { return info.param.name; });

// Pieces marked while the limit was reached wait; the next announcement's
// search starts at its lowest new piece and wraps around once to them.
TEST_F(TorrentFileReadsTest, UnknownPieceSearchWrapsAround) {
    TorrentFile& t = LazySeed(100);
    std::shared_ptr<PeerConnection> a = Attach(1);
    std::shared_ptr<PeerConnection> b = Attach(2);
    const auto announce = [&](PeerConnection& c, uint32_t first, uint32_t end) {
        ByteVector bits(13, 0);
        for (uint32_t i = first; i < end; ++i) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
        t.OnPeerPieces(c, bits.data(), end - first);
    };
    announce(*a, 0, 30);
    ASSERT_EQ(t.GetUnknownPieceReads(), 16u);
    folder.f.settings->Set<int>(tsid::disk_worker_pool_size, 8);
    announce(*b, 50, 60);
    EXPECT_EQ(t.GetUnknownPieceReads(), 32u);

    std::vector<std::string> queued;
    for (const std::string& line : LoggedLines("will hash piece ")) queued.push_back(line.substr(16, line.find(' ', 16) - 16));
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i) expected.push_back(std::to_string(i));
    for (int i = 50; i < 60; ++i) expected.push_back(std::to_string(i));
    for (int i = 16; i < 22; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(queued, expected);
}

// Waiting for metadata no remote can send: the first remote with pieces
// and without the metadata exchange (or, offering it, with every piece and
// no metadata) turns lazy indexing on (kept only when
// the hash is required) and the download starts; once per torrent.
TEST_F(TorrentFileReadsTest, RemoteWithoutMetadataStartsTheDownload) {
    for (const bool hashRequired : {true, false}) {
        SCOPED_TRACE(hashRequired);
        const std::string name = "absent" + std::to_string(++files) + ".bin";
        TorrentFile& t = Bind(folder.AddFile(name, 5 * kPiece, 5, false));
        t.SetHashRequired(true);
        BaseTorrentFile::MetadataRecord none;
        t.FinishLoadMetadata(none, false);
        ASSERT_EQ(t.GetState(), BaseTorrentFile::REC_METADATA);
        ASSERT_FALSE(t.IsLazyIndexing());
        t.SetHashRequired(hashRequired);
        lines.Clear();

        ByteVector bits(4, 0);
        bits[0] = 0x1F;
        std::shared_ptr<PeerConnection> remote = Attach(1);
        t.OnPeerPieces(*remote, bits.data(), 5);
        EXPECT_EQ(CountLogged("peer [0001] has 5 pieces and no meta, turn lazy_indexing on"), 1u);
        EXPECT_EQ(CountLogged("disable lazy indexing as metadata in not required to complete download"),
                  hashRequired ? 0u : 1u);
        EXPECT_EQ(t.IsLazyIndexing(), hashRequired);
        EXPECT_EQ(t.RechecksWhenMetadataArrives(), !hashRequired);
        EXPECT_EQ(t.GetState(), BaseTorrentFile::DOWNLOAD);

        t.OnPeerPieces(*Attach(2), bits.data(), 5);
        EXPECT_EQ(CountLogged("turn lazy_indexing on"), 1u);
    }
}

// A failed read makes the piece indexable again and records the file's
// error: a precondition failure says the file changed.
TEST_F(TorrentFileReadsTest, FailedReadReleasesThePiece) {
    struct Row {
        int32_t httpStatus;
        int32_t systemError;
        int32_t code;
    };
    for (const Row& row : {Row{412, 0, FileEntryErrorCode::FileChanged}, Row{200, EIO, -1}}) {
        TorrentFile& t = LazySeed(4);
        ASSERT_TRUE(t.ClaimIndexRead(2));
        ErrorInfo error(row.systemError);
        error.http_status = row.httpStatus;
        t.DoneReadingPiece(error, true, 2, DiskBuffer(nullptr, 0, 0));
        EXPECT_EQ(t.GetIndexState(2), 0u);
        ASSERT_TRUE(t.GetError());
        if (row.code >= 0) EXPECT_EQ(t.GetErrorCode(), row.code);
        else EXPECT_NE(t.GetErrorCode(), FileEntryErrorCode::FileChanged);
        EXPECT_TRUE(t.ClaimIndexRead(2));
    }
}

// A piece read for indexing is hashed into the indexer at its offset.
TEST_F(TorrentFileReadsTest, IndexedPieceIsHashed) {
    TorrentFile& t = LazySeed(3);
    ASSERT_TRUE(t.ClaimIndexRead(1));
    std::shared_ptr<DiskBuffer> data = DiskBuffer::Allocate(kPiece);
    for (uint64_t i = 0; i < kPiece; ++i) data->GetData()[i] = uint8_t(i * 13);
    t.DoneReadingPiece(ErrorInfo(), true, 1, *data);
    EXPECT_EQ(t.GetIndexState(1), 3u);
    EXPECT_EQ(t.GetIndexedCount(), 1u);

    SyncTorrentCreator reference(folder.f.settings, *folder.f.ctx, 3 * kPiece, kPiece);
    reference.HashRange(data->GetData(), kPiece, kPiece);
    // The digest of piece 1 appears in what the torrent leaves as partial
    // metadata: checked through a second torrent that loads it.
    ByteVector digests = reference.GetPieceDigests();
    TorrentFile& next = LazySeed(3, digests);
    EXPECT_EQ(next.GetIndexedCount(), 1u);
    EXPECT_EQ(next.GetIndexState(1), 3u);
    EXPECT_EQ(next.GetIndexState(0), 0u);
}

// Partial metadata of the wrong size is ignored: every piece is indexed
// from scratch. While downloading, a had piece without a hash in it makes
// it unusable and the had pieces are forgotten.
TEST_F(TorrentFileReadsTest, PartialMetadataChecks) {
    ByteVector wrong(3 * HashLength() + 1, 7);
    TorrentFile& t = LazySeed(4, wrong);
    EXPECT_EQ(CountLogged("invalid partial meta, wrong size: " + std::to_string(wrong.size()) + " != " +
                          std::to_string(4 * HashLength())),
              1u);
    EXPECT_EQ(t.GetIndexedCount(), 0u);
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(t.GetIndexState(i), 0u);

    ByteVector some(4 * HashLength(), 0);
    for (size_t i = 0; i < HashLength(); ++i) some[i] = 9;
    TorrentFile& u = LazySeed(4, some);
    EXPECT_EQ(u.GetIndexedCount(), 1u);
    EXPECT_EQ(u.GetIndexState(0), 3u);
    EXPECT_EQ(u.GetIndexState(1), 0u);
}

// Once every piece is hashed, a file hash unlike the entry's means the file
// changed: every connection ends with "entry changed" and the torrent
// records the changed file.
TEST_F(TorrentFileReadsTest, HashUnlikeTheEntrysEndsEveryConnection) {
    TorrentFile& t = Seed(4);
    Attach(1);
    Attach(2);
    ASSERT_EQ(t.GetAttachedCount(), 2u);
    ByteVector other(20, 'x');
    t.OnIndexingComplete(SyncFileInfo(), ErrorInfo(), ByteVector(), ByteVector(other));
    EXPECT_EQ(CountLogged("looks like file content has been changed, calculated file hash"), 1u);
    EXPECT_EQ(peer_pair_support::DisconnectReasons(lines), (std::vector<std::string>{"entry changed", "entry changed"}));
    EXPECT_EQ(t.GetAttachedCount(), 0u);
    EXPECT_EQ(t.GetErrorCode(), FileEntryErrorCode::FileChanged);
    EXPECT_EQ(t.GetFileHash(), ByteVector(std::string(20, 'h')));
}

}  // namespace torrent_file_reads_test
