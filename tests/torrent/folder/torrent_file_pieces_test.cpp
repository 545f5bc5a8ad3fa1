// A torrent file's pieces from the wire to the disk: chunks kept in the
// cache and written once, ranges written whole and in order when asked,
// write failures, pieces hashed from memory or read back, the verdict on a
// digest (a bad piece or a bad range fetched again, twins copied, the last
// piece left for the post-download work) and a remote's bad-piece report.
// The torrent's disk and hashing jobs are taken by the test and run on the
// test thread in the order they were queued.

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/services/GlobalFileStorage.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIOCache.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/SyncTypes.h"
#include "support/TestFiles.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/PeerWireTestChain.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJobs.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace torrent_file_pieces_test {

using peer_pair_support::MakeVersionPeer;
using torrent_test_support::TorrentFolder;

constexpr uint64_t kChunk = 16384;

std::string Content(size_t size, uint8_t seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 4096 + seed) & 0xFF);
    return s;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PiecesTest : public MessageThreadFixture {
protected:
    void TearDown() override {
        for (const auto& c : connections)
            if (c->GetTorrentFile() != nullptr) c->Disconnect("test end");
        connections.clear();
        jobs.clear();
        Cycle();
        if (torrent) {
            // What the close job of a removed torrent does.
            torrent->GetFileStorage()->CloseHandles();
        }
        torrent.reset();
        Cycle();
        MessageThreadFixture::TearDown();
    }

    // A downloading torrent of data in pieces of pieceSize (the metadata
    // holds the real digests); ranges of rangePieces pieces when not 0.
    TorrentFile& Make(const std::string& content, uint64_t pieceSize, uint64_t rangePieces = 0,
                      bool withMetadata = true) {
        data = content;
        const uint64_t count = (data.size() + pieceSize - 1) / pieceSize;
        folder.f.settings->Set<int>(tsid::torrent_disk_write_aggregation, int(rangePieces * pieceSize));
        SyncTorrentCreator creator(folder.f.settings, *folder.f.ctx, data.size(), pieceSize);
        creator.HashRange(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
        ByteVector metadata;
        ByteVector fileHash;
        creator.BuildInfo(metadata, fileHash);
        auto built = std::make_shared<SyncFileEntry>(*folder.f.ctx, PathVectorT<std::string>("file.bin", '/'), fileHash,
                                                     uint32_t(count), data.size(), FT_FILE);
        built->SetMTime(1000);
        built->SetSelected(true);
        built->SetExists(true, 0, *folder.f.ctx);
        entry = folder.f.fc->InsertEntry(*built);
        entry->SetExists(false, 0, *folder.f.ctx);

        torrent = std::make_unique<TorrentFile>(folder.f.settings);
        torrent->Init(entry, folder.f.fc, nullptr);
        EXPECT_EQ(torrent->GetPieceLength(), pieceSize);
        torrent->SetDiskCacheForTest(cache.get());
        torrent->SetJobSinkForTest([this](std::unique_ptr<TorrentJob> job) { jobs.push_back(std::move(job)); });
        if (withMetadata) {
            BaseTorrentFile::MetadataRecord record{metadata};
            torrent->FinishLoadMetadata(record, false);
            EXPECT_TRUE(torrent->IsMetadataLoaded());
        } else {
            torrent->SetHashRequired(true);
        }
        // The data check's job went nowhere: the test starts the download.
        torrent->SwitchState(BaseTorrentFile::DOWNLOAD);
        partial = torrent->GetFileStorage()->GetPath(kFileStoragePartial);
        return *torrent;
    }
    // An attached connection (no socket) of a remote with seed's id.
    std::shared_ptr<PeerConnection> Remote(uint8_t seed) {
        auto c = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
        c->CreateOutgoing(torrent.get(), MakeVersionPeer(seed, 0x04000000), nullptr);
        connections.push_back(c);
        return c;
    }
    DownloadPiece* Start(uint64_t piece, uint64_t chunkSize = kChunk, uint64_t rangeStart = DownloadPiece::kNoRange) {
        DownloadPiece* record = torrent->StartPieceForTest(piece, chunkSize, rangeStart);
        EXPECT_NE(record, nullptr);
        return record;
    }
    // Chunk j of the record as the remote sends it; flip changes one byte.
    void Deliver(DownloadPiece* record, uint64_t j, const std::shared_ptr<PeerConnection>& from, bool flip = false) {
        const ChunkID::Key key = record->KeyOf(j);
        // As the picker asked for it.
        ChunkRecord& chunk = record->chunks[j];
        if (!chunk.Has(ChunkRecord::kRequested)) {
            chunk.flags = uint8_t(chunk.flags | ChunkRecord::kRequested);
            record->unrequested -= 1;
        }
        std::string bytes = data.substr(record->index * torrent->GetPieceLength() + key.offset, key.length);
        if (flip) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
        AlignedBuf block(AlignedBufPool::Allocate(key.length, false), key.length);
        std::copy(bytes.begin(), bytes.end(), block.data());
        torrent->GotChunk(record, key, std::move(block), from);
    }
    void DeliverAll(DownloadPiece* record, const std::shared_ptr<PeerConnection>& from, bool flip = false) {
        for (uint64_t j = 0; j < record->chunkCount; ++j) Deliver(record, j, from, flip && j == 0);
    }
    // Runs the queued jobs, and those they queue, in order; their names
    // and file offsets.
    std::vector<std::string> RunJobs() {
        std::vector<std::string> ran;
        while (!jobs.empty()) {
            std::unique_ptr<TorrentJob> job = std::move(jobs.front());
            jobs.pop_front();
            ran.push_back(std::string(job->GetName()) + "@" + std::to_string(job->GetOffset()));
            job->Perform();
            job->Complete();
        }
        return ran;
    }
    std::vector<std::string> QueuedNames() const {
        std::vector<std::string> out;
        for (const auto& job : jobs) out.push_back(std::string(job->GetName()) + "@" + std::to_string(job->GetOffset()));
        return out;
    }
    std::string PieceOnDisk(uint64_t piece) {
        const uint64_t size = torrent->GetPieceLength();
        const std::string all = ReadFile(partial);
        return all.size() < piece * size ? std::string() : all.substr(piece * size, size);
    }
    std::string PieceOfData(uint64_t piece) { return data.substr(piece * torrent->GetPieceLength(), torrent->GetPieceLength()); }
    bool Logged(const std::string& text) { return lines.Contains(text); }
    int ErrorCode() const { return torrent->GetError() ? torrent->GetError()->GetCode() : 0; }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    TorrentFolder folder;
    std::unique_ptr<DiskIOCache> cache = std::make_unique<DiskIOCache>(64 * 1024 * 1024);
    std::string data;
    SyncFileEntry* entry = nullptr;
    std::unique_ptr<TorrentFile> torrent;
    std::string partial;
    std::deque<std::unique_ptr<TorrentJob>> jobs;
    std::vector<std::shared_ptr<PeerConnection>> connections;
};

// Remotes over sockets whose writes the test reads; the torrent's work runs
// on the connections' message thread.
class PiecesOverSockets : public PiecesTest {
protected:
    void TearDown() override {
        thread.Run([this] {
            for (const auto& c : connections)
                if (c->GetTorrentFile() != nullptr) c->Disconnect("test end");
            connections.clear();
        });
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
        NetTestWaitFor([this] { return thread.users.load() == 0; });
        PiecesTest::TearDown();
    }
    // A connected remote with seed's id; its writes go to the feed.
    std::shared_ptr<PeerConnection> Open(uint8_t seed) {
        auto* feed = new peer_wire_test_chain::WireFeedPipe(&running.pool);
        feeds.push_back(feed);
        std::shared_ptr<PeerConnection> c;
        PeerConnectionSocket* raw = nullptr;
        thread.Run([&] {
            c = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
            raw = c->CreateOutgoing(torrent.get(), MakeVersionPeer(seed, 0x04000000), &running.pool,
                                    &thread);
            raw->BindWithNextMT(feed);
            connections.push_back(c);
        });
        running.Run([raw] { raw->StackInitialized(); });
        NetTestWaitFor([&] { return c->GetSocket()->state() == DataPipe::kConnected; });
        // The remote's login lets our frames out.
        running.Run([feed] { feed->Feed(peer_wire_test_chain::LoginFor("file.bin"), false); });
        thread.Settle();
        return c;
    }
    // The QS_BAD_PIECE frames of the piece a feed got.
    int BadPieceFrames(size_t feed, uint32_t piece) {
        thread.Settle();
        // A pass runs posted work before it flushes writes: the second pass
        // starts after the writes queued before the first went out.
        running.Run([] {});
        running.Run([] {});
        std::string all;
        for (const std::string& w : feeds[feed]->Writes()) all += w;
        const std::string frame{'\0', '\0', '\0', '\x05', '\x15', char(piece >> 24), char(piece >> 16),
                                char(piece >> 8), char(piece)};
        int n = 0;
        for (size_t at = all.find(frame); at != std::string::npos; at = all.find(frame, at + 1)) ++n;
        return n;
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;
    std::vector<peer_wire_test_chain::WireFeedPipe*> feeds;
};

// A connection whose pipe has not connected yet has sent nothing: the
// torrent's idle check counts from its making, so a busy machine's slow
// connect does not end it, and one that stays silent ends at the timeout.
TEST_F(PiecesOverSockets, AConnectionStillConnectingIsIdleOnlyAfterTheTimeout) {
    folder.f.settings->Set<int>(tsid::peer_inactive_timeout, 60);
    Make(Content(4 * 65536, 7), 65536);
    auto* feed = new peer_wire_test_chain::WireFeedPipe(&running.pool);
    feeds.push_back(feed);
    std::shared_ptr<PeerConnection> c;
    PeerConnectionSocket* raw = nullptr;
    thread.Run([&] {
        c = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
        raw = c->CreateOutgoing(torrent.get(), MakeVersionPeer(1, 0x04000000), &running.pool, &thread);
        raw->BindWithNextMT(feed);
        connections.push_back(c);
        torrent->OnTimer();
    });
    EXPECT_EQ(c->GetTorrentFile(), torrent.get());
    EXPECT_FALSE(Logged("Timeout due to inactivity"));

    SetSecond(1061);
    thread.Run([&] { torrent->OnTimer(); });
    EXPECT_EQ(c->GetTorrentFile(), nullptr);
    EXPECT_TRUE(Logged("Timeout due to inactivity"));
}

// Each remote that sent a chunk of a corrupt piece is told once, however
// many chunks it sent; a remote that sent none is not told.
TEST_F(PiecesOverSockets, CorruptPieceIsReportedToEachSender) {
    Make(Content(4 * 65536, 12), 65536);
    std::shared_ptr<PeerConnection> a = Open(1);
    std::shared_ptr<PeerConnection> b = Open(2);
    Open(3);
    thread.Run([&] {
        DownloadPiece* record = Start(2);
        ASSERT_EQ(record->chunkCount, 4u);
        Deliver(record, 0, a, true);
        Deliver(record, 1, b);
        Deliver(record, 2, a);
        Deliver(record, 3, b);
        RunJobs();
    });
    EXPECT_TRUE(Logged("*** PIECE 2 FAILED HASH CHECK"));
    EXPECT_TRUE(Logged("sending bad piece 2 to peer [1314]"));
    EXPECT_TRUE(Logged("sending bad piece 2 to peer [1415]"));
    EXPECT_EQ(BadPieceFrames(0, 2), 1);
    EXPECT_EQ(BadPieceFrames(1, 2), 1);
    EXPECT_EQ(BadPieceFrames(2, 2), 0);
    EXPECT_EQ(torrent->GetBadPieceCount(), 1u);
    EXPECT_EQ(torrent->GetWastedBytes(), 65536u);
}

struct ReleaseCase {
    const char* name;
    // What each logged-in remote tells after its login; "" for nothing.
    std::string told;
    int remotes;
};

class PiecesReleased : public PiecesOverSockets, public ::testing::WithParamInterface<ReleaseCase> {};

// A verified piece is on disk: its cached copy goes, whatever the remotes
// hold. Kept for remotes that lack it, a receiver among several held the
// pieces the swarm had not spread yet up to the cache's whole limit.
TEST_P(PiecesReleased, VerifiedPieceLeavesTheCache) {
    const ReleaseCase& c = GetParam();
    Make(Content(4 * 65536, 21), 65536);
    std::vector<std::shared_ptr<PeerConnection>> remotes;
    for (int i = 0; i < c.remotes; ++i) {
        remotes.push_back(Open(uint8_t(1 + i)));
        if (!c.told.empty()) running.Run([&] { feeds[size_t(i)]->Feed(c.told, false); });
    }
    thread.Settle();
    thread.Run([&] {
        // A remote with the piece may have had its chunks asked for already.
        DownloadPiece* record = torrent->GetDownload(2);
        if (record == nullptr) record = Start(2);
        ASSERT_NE(record, nullptr);
        DeliverAll(record, remotes[0]);
        EXPECT_NE(torrent->GetCachedPiece(2), nullptr);
        RunJobs();
        EXPECT_TRUE(torrent->HasPiece(2));
        EXPECT_EQ(torrent->GetCachedPiece(2), nullptr);
        EXPECT_EQ(cache->GetUsed(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, PiecesReleased,
    ::testing::Values(
        ReleaseCase{"has_all", peer_wire_test_chain::Frame(PeerConnData::QS_HAVE_ALL), 1},
        ReleaseCase{"has_the_piece", peer_wire_test_chain::Frame(PeerConnData::QS_HAVE, peer_wire_test_chain::Be32(2)),
                    1},
        ReleaseCase{"has_another_piece",
                    peer_wire_test_chain::Frame(PeerConnData::QS_HAVE, peer_wire_test_chain::Be32(1)), 1},
        ReleaseCase{"told_nothing_yet", "", 1},
        ReleaseCase{"three_lack_it", peer_wire_test_chain::Frame(PeerConnData::QS_HAVE, peer_wire_test_chain::Be32(1)),
                    3}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// Every byte asked for is held from its arrival until it is on disk. While
// the disk lags, what two remotes answering at once are asked for stays
// within the receive budget, shared between them; once the writes are done
// the requests go on.
TEST_F(PiecesTest, LaggingDiskHoldsRequestsWithinTheReceiveBudget) {
    constexpr uint64_t kPiece = 524288;
    // Twenty seconds at the measured speed: the speed alone asks for more
    // than the budget on a slow machine too.
    folder.f.settings->Set<double>(tsid::peer_queue_factor, 20.0);
    TorrentFile& t = Make(Content(80 * kPiece, 9), kPiece);
    const std::vector<std::shared_ptr<PeerConnection>> remotes = {Remote(1), Remote(2)};
    for (const auto& c : remotes) {
        PeerConnData::IncomingPkt haveAll;
        haveAll.id = PeerConnData::QS_HAVE_ALL;
        c->OnData(nullptr, std::move(haveAll));
    }
    // Answers every request outstanding at once; true when there was one.
    auto answer = [&] {
        bool answered = false;
        for (uint64_t i = 0; i < t.GetPieceCount(); ++i) {
            for (uint64_t j = 0; t.GetDownload(i) != nullptr && j < t.GetDownload(i)->chunkCount; ++j) {
                const ChunkRecord& chunk = t.GetDownload(i)->chunks[j];
                if (chunk.requesterRaw == nullptr || chunk.Has(ChunkRecord::kReceived)) continue;
                const ChunkID::Key key = t.GetDownload(i)->KeyOf(j);
                PeerConnData::IncomingPkt packet;
                packet.id = PeerConnData::QS_PIECE;
                packet.a = uint32_t(i);
                packet.b = uint32_t(key.offset);
                packet.buffer = AlignedBuf(AlignedBufPool::Allocate(key.length, false), key.length);
                const std::string bytes = data.substr(i * kPiece + key.offset, key.length);
                std::copy(bytes.begin(), bytes.end(), packet.buffer.data());
                chunk.requesterRaw->OnData(nullptr, std::move(packet));
                answered = true;
            }
        }
        return answered;
    };
    auto pending = [&] {
        uint64_t sum = 0;
        for (const auto& c : remotes) sum += c->GetPendingBytes();
        return sum;
    };
    for (const auto& c : remotes) c->Tick();
    while (answer()) {
    }
    for (const auto& c : remotes) {
        EXPECT_EQ(c->GetOutstandingCount(), 0u);
        EXPECT_GT(c->GetPendingBytes(), 0u);
        EXPECT_GT(c->GetRequestByteLimit(), PeerConnection::kReceiveBudget) << "the speed alone would ask for more";
    }
    EXPECT_LE(pending(), PeerConnection::kReceiveBudget);
    EXPECT_GE(pending(), PeerConnection::kReceiveBudget / 2);

    // The disk catches up: the written chunks free their bytes, and the
    // connections ask for more, still within the budget.
    RunJobs();
    EXPECT_GT(remotes[0]->GetOutstandingCount() + remotes[1]->GetOutstandingCount(), 0u);
    while (answer()) {
    }
    EXPECT_LE(pending(), PeerConnection::kReceiveBudget);
    RunJobs();
    EXPECT_GT(t.GetHaveCount(), PeerConnection::kReceiveBudget / kPiece) << "more than one budget's worth written";
}

// A torrent's cached pieces go with it: the cache is keyed by the torrent's
// address, which a later torrent may be given.
TEST_F(PiecesTest, ADestroyedTorrentLeavesNothingInTheCache) {
    Make(Content(2 * 32768, 3), 32768);
    auto a = Remote(1);
    DownloadPiece* record = Start(0);
    Deliver(record, 0, a);
    ASSERT_NE(torrent->GetCachedPiece(0), nullptr);
    for (const auto& c : connections) c->Disconnect("test end");
    connections.clear();
    a.reset();
    jobs.clear();
    Cycle();
    torrent->GetFileStorage()->CloseHandles();
    torrent.reset();
    EXPECT_EQ(cache->GetCount(), 0u);
}

// A chunk's bytes are held once until they are written: the write goes
// from the cache entry that took them, and the block they arrived in is let
// go at once.
TEST_F(PiecesTest, ChunkIsHeldOnceUntilWritten) {
    Make(Content(4 * 65536, 5), 65536);
    auto a = Remote(1);
    DownloadPiece* record = Start(1);
    const uint64_t before = AlignedBufPool::LiveBytes();
    Deliver(record, 0, a);
    Deliver(record, 1, a);
    ASSERT_EQ(QueuedNames(), (std::vector<std::string>{"WriteChunkJob@65536", "WriteChunkJob@81920"}));
    ASSERT_NE(torrent->GetCachedPiece(1), nullptr);
    // The entry's buffer of a whole piece, and no block of a chunk beside it.
    EXPECT_GE(AlignedBufPool::LiveBytes() - before, 65536u);
    EXPECT_LT(AlignedBufPool::LiveBytes() - before, 65536u + 2 * kChunk);
    Deliver(record, 2, a);
    Deliver(record, 3, a);
    RunJobs();
    EXPECT_TRUE(torrent->HasPiece(1));
    EXPECT_EQ(PieceOnDisk(1), PieceOfData(1));
}

// Two remotes answered the same request: the second delivery is neither
// counted nor written again.
TEST_F(PiecesTest, ChunkDeliveredTwiceIsWrittenOnce) {
    Make(Content(4 * 32768, 1), 32768);
    auto a = Remote(1);
    auto b = Remote(2);
    DownloadPiece* record = Start(0);
    Deliver(record, 0, a);
    Deliver(record, 0, b);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"WriteChunkJob@0"}));
    EXPECT_EQ(record->unreceived, 1u);
    EXPECT_EQ(torrent->GetHaveBytes(), kChunk);
    EXPECT_EQ(torrent->GetDownloadedBytes(), kChunk);
    EXPECT_EQ(RunJobs(), (std::vector<std::string>{"WriteChunkJob@0"}));
    EXPECT_EQ(record->unwritten, 1u);
    EXPECT_FALSE(torrent->HasPiece(0));
}

// Chunks smaller than the cache's blocks: a block is served from memory
// only once every chunk over it arrived, whatever their order.
TEST_F(PiecesTest, CachedPieceServesOnlyWholeBlocks) {
    Make(Content(2 * 65536, 15), 65536);
    auto a = Remote(1);
    DownloadPiece* record = Start(0);
    ASSERT_EQ(record->chunkCount, 4u);
    Deliver(record, 1, a);
    Deliver(record, 2, a);
    std::shared_ptr<CachePiece> cached = torrent->GetCachedPiece(0);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->Read(16384, 16384, 16384), nullptr);
    EXPECT_EQ(cached->Read(32768, 16384, 16384), nullptr);
    Deliver(record, 0, a);
    std::shared_ptr<DiskBuffer> first = cached->Read(0, 32768, 32768);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->GetData()), 32768), data.substr(0, 32768));
    EXPECT_EQ(cached->Read(32768, 16384, 16384), nullptr);
    EXPECT_FALSE(cached->IsComplete());
    Deliver(record, 3, a);
    EXPECT_TRUE(cached->IsComplete());
}

struct HashCase {
    const char* name;
    int64_t cacheSize;
    bool evict;
    std::vector<std::string> jobs;
    bool missLogged;
};

class PiecesHashing : public PiecesTest, public ::testing::WithParamInterface<HashCase> {};

// A piece whose chunks are all on disk is hashed from the cache when the
// cache still holds all of it, else read back from the partial file; a
// cache too small for a piece is never used.
TEST_P(PiecesHashing, WrittenPieceIsHashedAndHad) {
    const HashCase& c = GetParam();
    cache = std::make_unique<DiskIOCache>(c.cacheSize);
    Make(Content(3 * 32768 + 1000, 2), 32768);
    auto a = Remote(1);
    DownloadPiece* record = Start(1);
    DeliverAll(record, a);
    EXPECT_EQ(torrent->GetCachedPiece(1) != nullptr, c.cacheSize >= 32768);
    if (c.evict) cache->Remove(torrent.get(), 1);
    EXPECT_EQ(RunJobs(), c.jobs);
    EXPECT_TRUE(torrent->HasPiece(1));
    EXPECT_EQ(torrent->GetDownload(1), nullptr);
    EXPECT_EQ(torrent->GetHaveCount(), 1u);
    EXPECT_EQ(torrent->GetHaveBytes(), 32768u);
    EXPECT_EQ(PieceOnDisk(1), PieceOfData(1));
    EXPECT_EQ(Logged("cache miss (hash) for piece at offset 32768"), c.missLogged);
    EXPECT_TRUE(Logged("piece 1 complete (downloaded) dl:"));
    EXPECT_EQ(entry->GetHavePieces(), 1u);
    EXPECT_EQ(ErrorCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cache, PiecesHashing,
    ::testing::Values(HashCase{"from_cache", 64 * 1024 * 1024, false,
                               {"WriteChunkJob@32768", "WriteChunkJob@49152", "HashJob@32768"}, false},
                      HashCase{"evicted", 64 * 1024 * 1024, true,
                               {"WriteChunkJob@32768", "WriteChunkJob@49152", "ReadJob@32768", "HashJob@32768"},
                               true},
                      HashCase{"cache_too_small", 16384, false,
                               {"WriteChunkJob@32768", "WriteChunkJob@49152", "ReadJob@32768", "HashJob@32768"},
                               false}),
    [](const ::testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

struct WriteFailure {
    const char* name;
    ErrorInfo error;
    bool suffixLine;
};

class PiecesWriteFailures : public PiecesTest, public ::testing::WithParamInterface<WriteFailure> {};

// Every failed write is the torrent's error; a missing partial file also
// sets the entry's count of had pieces back to 0. Later completions change
// nothing.
TEST_P(PiecesWriteFailures, FailedWriteIsTheTorrentsError) {
    const WriteFailure& c = GetParam();
    Make(Content(4 * 32768, 3), 32768);
    std::vector<uint8_t> bits(4, 0);
    bits[0] = 1;
    ASSERT_TRUE(entry->SetHavePieces(1, bits, *folder.f.ctx, true, false));
    DownloadPiece* record = Start(2);
    DeliverAll(record, Remote(1));
    jobs.clear();
    torrent->OnDoneWriteToDisk(2, c.error, 0);
    EXPECT_EQ(ErrorCode(), FileEntryErrorCode::WriteToDisk);
    EXPECT_EQ(Logged("missing or broken suffix file on WriteToDisk"), c.suffixLine);
    EXPECT_EQ(entry->GetHavePieces(), c.suffixLine ? 0u : 1u);
    torrent->OnDoneWriteToDisk(2, ErrorInfo(), 1);
    EXPECT_FALSE(record->chunks[1].Has(ChunkRecord::kWritten));
    EXPECT_EQ(record->unwritten, 2u);
    EXPECT_TRUE(jobs.empty());
}

ErrorInfo HttpError(int32_t status) {
    ErrorInfo e;
    e.http_status = status;
    return e;
}

INSTANTIATE_TEST_SUITE_P(Errors, PiecesWriteFailures,
                         ::testing::Values(WriteFailure{"no_such_file", ErrorInfo(ENOENT), true},
                                           WriteFailure{"io_error", ErrorInfo(EIO), false},
                                           WriteFailure{"http_status", HttpError(500), false}),
                         [](const ::testing::TestParamInfo<WriteFailure>& info) { return std::string(info.param.name); });

// A corrupt piece is counted and discarded: its record starts over, the
// cache forgets it, and the good bytes fetched again make it had.
TEST_F(PiecesTest, CorruptPieceIsFetchedAgain) {
    Make(Content(4 * 32768, 4), 32768);
    auto a = Remote(1);
    auto b = Remote(2);
    DownloadPiece* record = Start(1);
    Deliver(record, 0, a, true);
    Deliver(record, 1, b);
    RunJobs();
    EXPECT_TRUE(Logged("*** PIECE 1 FAILED HASH CHECK, "));
    EXPECT_EQ(torrent->GetBadPieceCount(), 1u);
    EXPECT_EQ(torrent->GetWastedBytes(), 32768u);
    EXPECT_FALSE(torrent->HasPiece(1));
    EXPECT_EQ(torrent->GetHaveBytes(), 0u);
    EXPECT_EQ(record->unreceived, record->chunkCount);
    EXPECT_EQ(record->unwritten, record->chunkCount);
    EXPECT_EQ(record->unrequested, record->chunkCount);
    for (const ChunkRecord& chunk : record->chunks) EXPECT_EQ(chunk.flags, 0);
    EXPECT_EQ(torrent->GetCachedPiece(1), nullptr);

    DeliverAll(record, b);
    RunJobs();
    EXPECT_TRUE(torrent->HasPiece(1));
    EXPECT_EQ(torrent->GetBadPieceCount(), 1u);
    EXPECT_EQ(PieceOnDisk(1), PieceOfData(1));
}

// Ranges of 4 written in order: range 8 completed before range 4 waits;
// range 4 then writes 4 and 8, in that order, each in one write.
TEST_F(PiecesTest, OrderedRangesWaitForTheirTurn) {
    Make(Content(12 * 16384 - 100, 5), 16384, 4);
    ASSERT_EQ(torrent->GetRangeSpan(), 4u);
    torrent->SetOrderedRangeWritesForTest(true);
    auto a = Remote(1);
    std::vector<DownloadPiece*> records;
    for (uint64_t first : {0, 4, 8}) {
        ASSERT_TRUE(cache->ReserveRange(torrent.get(), first, first + 4, 16384));
        for (uint64_t i = first; i < first + 4; ++i) records.push_back(Start(i, kChunk, first));
    }
    for (uint64_t i = 0; i < 4; ++i) DeliverAll(records[i], a);
    EXPECT_TRUE(Logged("finished downloading range 0"));
    EXPECT_EQ(RunJobs(), (std::vector<std::string>{"WriteChunkJob@0", "HashJob@0", "HashJob@16384", "HashJob@32768",
                                                   "HashJob@49152"}));
    for (uint64_t i = 8; i < 12; ++i) DeliverAll(records[i], a);
    EXPECT_TRUE(Logged("downloaded range is out of order: 8/4"));
    EXPECT_TRUE(jobs.empty());
    for (uint64_t i = 4; i < 8; ++i) DeliverAll(records[i], a);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"WriteChunkJob@65536", "WriteChunkJob@131072"}));
    RunJobs();
    EXPECT_TRUE(Logged("written range 8/11"));
    EXPECT_EQ(torrent->GetHaveCount(), 12u);
    EXPECT_EQ(ReadFile(partial), data);
}

// A range without its cache entry: the chunk is handed back uncounted and
// every connection ends.
TEST_F(PiecesTest, RangeWithoutCacheEntryEndsTheConnections) {
    Make(Content(8 * 16384, 6), 16384, 4);
    auto a = Remote(1);
    DownloadPiece* record = Start(0, kChunk, 0);
    Deliver(record, 0, a);
    EXPECT_TRUE(Logged("no cache entry for range download"));
    EXPECT_FALSE(record->chunks[0].Has(ChunkRecord::kReceived));
    EXPECT_EQ(record->unreceived, 1u);
    EXPECT_EQ(torrent->GetHaveBytes(), 0u);
    EXPECT_EQ(torrent->GetAttachedCount(), 0u);
    EXPECT_TRUE(jobs.empty());
}

// With ranges of 4, a bad piece 5 gives back the range's pieces already
// had and starts the others over.
TEST_F(PiecesTest, BadPieceTakesBackItsRange) {
    Make(Content(8 * 16384, 7), 16384, 4);
    auto a = Remote(1);
    ASSERT_TRUE(cache->ReserveRange(torrent.get(), 4, 8, 16384));
    std::vector<DownloadPiece*> records;
    for (uint64_t i = 4; i < 8; ++i) records.push_back(Start(i, kChunk, 4));
    for (DownloadPiece* record : records) DeliverAll(record, a, record->index == 5);
    EXPECT_EQ(RunJobs(), (std::vector<std::string>{"WriteChunkJob@65536", "HashJob@65536", "HashJob@81920",
                                                   "HashJob@98304", "HashJob@114688"}));
    EXPECT_TRUE(Logged("*** PIECE 5 FAILED HASH CHECK"));
    EXPECT_EQ(torrent->GetBadPieceCount(), 1u);
    EXPECT_EQ(torrent->GetHaveCount(), 0u);
    EXPECT_EQ(entry->GetHavePieces(), 0u);
    for (uint64_t i = 4; i < 8; ++i) {
        EXPECT_FALSE(torrent->HasPiece(i)) << i;
        EXPECT_TRUE(torrent->WantsPiece(uint32_t(i))) << i;
    }
    for (DownloadPiece* record : {records[1], records[2], records[3]}) EXPECT_EQ(record->unreceived, record->chunkCount);
    // Pieces 6 and 7 were started over before their digests came.
    EXPECT_FALSE(Logged("piece 6 complete"));
}

struct TwinCase {
    const char* name;
    bool preferNet;
};

class PiecesTwins : public PiecesTest, public ::testing::WithParamInterface<TwinCase> {};

// Pieces 0, 2 and 3 hold the same bytes: piece 3, not started, is copied
// from piece 0 on disk unless the network is preferred to the disk; piece
// 2, already being downloaded, is left to its download.
TEST_P(PiecesTwins, TwinOfACompletedPiece) {
    folder.f.settings->Set<bool>(tsid::prefer_net_over_disk_operations, GetParam().preferNet);
    std::string content = Content(5 * 16384, 8);
    std::copy(content.begin(), content.begin() + 16384, content.begin() + 2 * 16384);
    std::copy(content.begin(), content.begin() + 16384, content.begin() + 3 * 16384);
    Make(content, 16384);
    Start(2);
    DeliverAll(Start(0), Remote(1));
    const std::vector<std::string> ran = RunJobs();
    if (GetParam().preferNet) {
        EXPECT_EQ(ran, (std::vector<std::string>{"WriteChunkJob@0", "HashJob@0"}));
        EXPECT_FALSE(torrent->HasPiece(3));
        EXPECT_TRUE(torrent->WantsPiece(3));
        return;
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"WriteChunkJob@0", "HashJob@0", "ReadJob@0", "WritePieceJob@49152"}));
    EXPECT_TRUE(Logged("found duplicate piece 3"));
    EXPECT_TRUE(Logged("piece 3 complete (dup)"));
    EXPECT_FALSE(Logged("found duplicate piece 2"));
    EXPECT_FALSE(torrent->HasPiece(2));
    EXPECT_TRUE(torrent->HasPiece(3));
    EXPECT_EQ(torrent->GetHaveCount(), 2u);
    EXPECT_EQ(PieceOnDisk(3), PieceOfData(0));
}

INSTANTIATE_TEST_SUITE_P(Settings, PiecesTwins,
                         ::testing::Values(TwinCase{"copied", false}, TwinCase{"prefer_net", true}),
                         [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

// The entry counts a complete file only once the post-download work ends.
TEST_F(PiecesTest, LastPieceLeavesTheEntryOneShort) {
    Make(Content(2 * 16384 - 10, 9), 16384);
    auto a = Remote(1);
    DeliverAll(Start(0), a);
    RunJobs();
    EXPECT_EQ(entry->GetHavePieces(), 1u);
    DeliverAll(Start(1), a);
    RunJobs();
    EXPECT_EQ(torrent->GetHaveCount(), 2u);
    EXPECT_EQ(entry->GetHavePieces(), 1u);
    // Had already: nothing more.
    torrent->SetPieceComplete(1, true);
    EXPECT_TRUE(Logged("already have piece 1"));
    EXPECT_EQ(torrent->GetHaveCount(), 2u);
}

class PiecesWithoutMetadata : public PiecesTest, public ::testing::WithParamInterface<bool> {};

// Without metadata each downloaded piece keeps its own digest; once all are
// had, their file hash must be the entry's, else the metadata is fetched to
// find the bad piece.
TEST_P(PiecesWithoutMetadata, AllPiecesHadCheckTheFileHash) {
    const bool corrupt = GetParam();
    Make(Content(3 * 16384 - 5, 14), 16384, 0, false);
    ASSERT_FALSE(torrent->IsMetadataLoaded());
    auto a = Remote(1);
    for (uint64_t i = 0; i < 3; ++i) {
        DeliverAll(Start(i), a, corrupt && i == 1);
        RunJobs();
    }
    EXPECT_EQ(torrent->GetHaveCount(), 3u);
    EXPECT_EQ(torrent->GetBadPieceCount(), 0u);
    EXPECT_EQ(Logged("file hash mismatch after downloading all pieces"), corrupt);
    EXPECT_EQ(torrent->GetState() == BaseTorrentFile::REC_METADATA, corrupt);
    EXPECT_EQ(torrent->WantsMetadata(), corrupt);
}

INSTANTIATE_TEST_SUITE_P(Data, PiecesWithoutMetadata, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "corrupt" : "intact");
                         });

// ---- A remote's bad-piece report

PeerConnData::IncomingPkt BadPiece(uint32_t index) {
    PeerConnData::IncomingPkt packet;
    packet.id = PeerConnData::QS_BAD_PIECE;
    packet.a = index;
    return packet;
}

struct ReportCase {
    const char* name;
    uint32_t index;
    bool served;
    // The piece is had; the partial file holds the file's bytes (corrupt
    // ones in piece 2), or is missing.
    bool had;
    bool onDisk;
    bool corrupt;
    bool checked;
    int error;
    uint32_t entryCount;
    const char* line;
    // Seeding: the original file is hashed, and a bad one is rescanned.
    bool seeding = false;
};

class PiecesBadReports : public PiecesTest, public ::testing::WithParamInterface<ReportCase> {};

// Only a piece we served the remote is hashed from disk; a digest that
// matches changes nothing.
TEST_P(PiecesBadReports, ReportIsCheckedOnlyForServedPieces) {
    const ReportCase& c = GetParam();
    Make(Content(4 * 16384, 10), 16384);
    if (c.had) torrent->SetPieceComplete(2, false);
    if (c.seeding) torrent->SetState(BaseTorrentFile::SEED);
    if (c.onDisk) {
        std::string onDisk = data;
        if (c.corrupt) onDisk[2 * 16384 + 7] = static_cast<char>(onDisk[2 * 16384 + 7] ^ 1);
        const std::string path = c.seeding ? torrent->GetFileStorage()->GetPath(kFileStorageOriginal) : partial;
        std::ofstream(path, std::ios::binary) << onDisk;
    }
    auto remote = Remote(1);
    if (c.served) remote->MarkPieceServed(c.index);
    remote->OnData(nullptr, BadPiece(c.index));
    EXPECT_TRUE(Logged("got bad piece " + std::to_string(c.index)));
    EXPECT_EQ(QueuedNames().size(), c.checked ? 1u : 0u);
    RunJobs();
    EXPECT_EQ(ErrorCode(), c.error);
    if (c.line[0] != 0) {
        EXPECT_TRUE(Logged(c.line));
    }
    EXPECT_EQ(entry->GetHavePieces(), c.entryCount);
    EXPECT_EQ(entry->HasFlag(SyncFileEntry::forceUpdate), c.seeding && c.error != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, PiecesBadReports,
    ::testing::Values(
        ReportCase{"past_the_file", 4, true, true, true, true, false, 0, 1, ""},
        ReportCase{"never_served", 2, false, true, true, true, false, 0, 1, ""},
        ReportCase{"digest_matches", 2, true, true, true, false, true, 0, 1, ""},
        ReportCase{"bad_on_disk", 2, true, true, true, true, true, FileEntryErrorCode::BadPieceHash, 0, ""},
        ReportCase{"not_had", 2, true, false, true, true, true, 0, 0, "badPiece request for missing piece 2"},
        ReportCase{"unreadable", 2, true, true, false, false, true, FileEntryErrorCode::BadPieceHash, 1,
                   "Verify bad piece hash"},
        ReportCase{"seeding_intact", 2, true, true, true, false, true, 0, 1, "", true},
        ReportCase{"seeding_changed", 2, true, true, true, true, true, FileEntryErrorCode::BadPieceHash, 1,
                   "force scan for path \"file.bin\"", true}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// Reports of one piece while its check runs start no second check.
TEST_F(PiecesTest, OneCheckPerPieceAtATime) {
    Make(Content(4 * 16384, 11), 16384);
    torrent->SetPieceComplete(1, false);
    std::ofstream(partial, std::ios::binary) << data;
    auto a = Remote(1);
    auto b = Remote(2);
    a->MarkPieceServed(1);
    b->MarkPieceServed(1);
    a->OnData(nullptr, BadPiece(1));
    b->OnData(nullptr, BadPiece(1));
    a->OnData(nullptr, BadPiece(1));
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"ReadJob@16384"}));
    RunJobs();
    b->OnData(nullptr, BadPiece(1));
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"ReadJob@16384"}));
    RunJobs();
    EXPECT_EQ(ErrorCode(), 0);
}

// ---- The local copy look-up

struct LookupCase {
    const char* name;
    bool deduplication;
    // What happened to the torrent before the answer came.
    bool removed;
    bool failed;
    int32_t state;
    bool notFoundLine;
};

class PiecesLocalCopy : public PiecesTest, public ::testing::WithParamInterface<LookupCase> {};

// Whatever the answer finds the torrent doing, the look-up's reference
// comes back; a live torrent without a copy goes on to the network.
TEST_P(PiecesLocalCopy, LookupGivesItsReferenceBack) {
    const LookupCase& c = GetParam();
    folder.f.settings->Set<bool>(tsid::file_deduplication, c.deduplication);
    Make(Content(3 * 16384, 13), 16384);
    // Without the disk service a look-up answers "not found" at once. Its
    // database goes to a scratch storage folder, never the working folder.
    testsupport::TempDir storage("pieces_index_");
    const std::string previousStorage = GetStoragePath();
    ASSERT_TRUE(SetStoragePath(storage.path()));
    std::shared_ptr<GlobalFileStorage> index = GlobalFileStorage::Create(nullptr, nullptr);
    SetStoragePath(previousStorage);
    torrent->SetGlobalStorageForTest(index);
    torrent->SetState(BaseTorrentFile::LOOKUP_LOCAL_COPY);
    if (c.removed) torrent->Remove("test");
    if (c.failed) torrent->SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, ErrorInfo(EIO)));
    const int32_t refs = torrent->GetRefCount();
    torrent->CheckGlobalCache();
    EXPECT_EQ(torrent->GetRefCount(), refs);
    EXPECT_EQ(torrent->GetState(), c.state);
    EXPECT_EQ(Logged("file was not found in storage, offset = 0"), c.notFoundLine);
    torrent->SetGlobalStorageForTest(nullptr);
    index->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PiecesLocalCopy,
    ::testing::Values(LookupCase{"switched_off", false, false, false, BaseTorrentFile::DOWNLOAD, false},
                      LookupCase{"not_found", true, false, false, BaseTorrentFile::DOWNLOAD, true},
                      LookupCase{"removed", true, true, false, BaseTorrentFile::LOOKUP_LOCAL_COPY, false},
                      LookupCase{"failed", true, false, true, BaseTorrentFile::LOOKUP_LOCAL_COPY, false}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

}  // namespace torrent_file_pieces_test
