// Which chunks a torrent asks a remote for: chunk sizes, the order of
// pieces, ranges, requests handed back, and how a connection keeps, answers
// and gives back its requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/SyncTypes.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerWireMessages.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/folder/TorrentFileFixture.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace torrent_file_picker_test {

using torrent_test_support::MakeTestPeer;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kNone = ~uint64_t(0);

ByteVector Bitmap(uint64_t count, const std::vector<uint64_t>& set) {
    ByteVector bits((count + 31) / 32 * 4, 0);
    for (uint64_t i : set) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
    return bits;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// The pieces of the keys in the order first asked for.
std::vector<uint64_t> PieceOrder(const std::vector<ChunkID::Key>& keys) {
    std::vector<uint64_t> out;
    for (const ChunkID::Key& k : keys)
        if (std::find(out.begin(), out.end(), k.index) == out.end()) out.push_back(k.index);
    return out;
}

class PickerTest : public torrent_file_fixture::TorrentFileFixture {
protected:
    // A downloading torrent of count pieces of pieceLength bytes, the last
    // lastBytes long (a whole piece when 0).
    TorrentFile& Downloading(uint32_t count, uint64_t pieceLength, uint64_t lastBytes = 0) {
        if (torrent) DropTorrent();
        const uint64_t size = (count - 1) * pieceLength + (lastBytes != 0 ? lastBytes : pieceLength);
        SyncFileEntry* entry = folder.AddFile("f" + std::to_string(files++) + ".bin", size, count, false);
        Bind(entry);
        EXPECT_EQ(torrent->GetPieceLength(), pieceLength);
        torrent->SetState(BaseTorrentFile::DOWNLOAD);
        return *torrent;
    }
    // An attached connection without a socket whose remote holds pieces.
    std::shared_ptr<PeerConnection> Remote(const std::vector<uint64_t>& pieces, bool choked = false) {
        // A peer starts choked under "choke_peers".
        folder.f.settings->Set<bool>(tsid::choke_peers, choked);
        auto peer = MakeTestPeer(uint8_t(connections.size() + 1), folder.f.settings);
        auto c = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
        c->CreateOutgoing(torrent.get(), peer, nullptr);
        connections.push_back(c);
        const uint64_t count = torrent->GetPieceCount();
        if (pieces.size() == count) {
            Deliver(*c, PeerConnData::QS_HAVE_ALL);
        } else {
            const ByteVector bits = Bitmap(count, pieces);
            PeerConnData::IncomingPkt packet;
            packet.id = PeerConnData::QS_BITFIELD;
            packet.data = bits.data();
            packet.length = (count + 7) / 8;
            c->OnData(nullptr, std::move(packet));
        }
        return c;
    }
    static void Deliver(PeerConnection& c, uint8_t id, uint32_t a = 0, uint32_t b = 0, uint32_t length = 0) {
        PeerConnData::IncomingPkt packet;
        packet.id = id;
        packet.a = a;
        packet.b = b;
        packet.c = length;
        c.OnData(nullptr, std::move(packet));
    }
    static void DeliverPiece(PeerConnection& c, uint32_t index, uint32_t begin, uint64_t length) {
        PeerConnData::IncomingPkt packet;
        packet.id = PeerConnData::QS_PIECE;
        packet.a = index;
        packet.b = begin;
        packet.buffer = AlignedBuf(AlignedBufPool::Allocate(length, false), length);
        c.OnData(nullptr, std::move(packet));
    }
    std::vector<ChunkID::Key> Pick(const std::shared_ptr<PeerConnection>& c, const ByteVector& have,
                                   uint64_t requests = 100000, std::deque<uint32_t> recent = {},
                                   uint64_t lastPiece = kNone, uint64_t rate = 0) {
        std::vector<ChunkID::Key> keys;
        auto push = [&keys](const ChunkID::Key& k) { keys.push_back(k); };
        const uint64_t n = torrent->PickPieces(c, have.data(), push, INT32_MAX, requests, lastPiece, 32768, rate,
                                               recent);
        EXPECT_EQ(n, keys.size());
        return keys;
    }

    int files = 0;
};

// ---- Chunk sizes

TEST(ChunkSizeTest, FollowsSettingRemoteLimitAndRate) {
    struct Row {
        const char* what;
        int64_t setting;
        uint64_t pieceLength;
        uint64_t maxReq;
        uint64_t rate;
        uint64_t expected;
    };
    const Row rows[] = {
        {"setting 0: the remote's limit", 0, kMiB, 16384, 0, 16384},
        {"fast remote", 262144, kMiB, kMiB, 200000, 131072},
        {"slow remote", 262144, kMiB, kMiB, 60000, 32768},
        {"at 64 KiB/s still the base", 262144, kMiB, kMiB, 65536, 32768},
        {"the setting caps", 65536, kMiB, kMiB, 100000000, 65536},
        {"the remote's limit caps", 262144, kMiB, 100000, 100000000, 65536},
        {"the piece caps", 262144, 65536, kMiB, 100000000, 65536},
        {"small pieces", 262144, 16384, kMiB, 0, 16384},
        {"a remote limit of 0 still makes chunks", 0, kMiB, 0, 0, 32768},
    };
    for (const Row& r : rows)
        EXPECT_EQ(TorrentFile::ChooseChunkSize(r.setting, r.pieceLength, r.maxReq, r.rate), r.expected) << r.what;
}

// A piece smaller than the chunk size is one chunk; the last piece of a
// file ends where the file does.
TEST_F(PickerTest, RecordsCoverThePieceInChunks) {
    TorrentFile& t = Downloading(3, 65536, 1000);
    DownloadPiece* last = t.StartPiece(2, 16384);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->size, 1000u);
    EXPECT_EQ(last->chunkSize, 32768u);
    EXPECT_EQ(last->chunkCount, 1u);
    DownloadPiece* first = t.StartPiece(0, 16384);
    EXPECT_EQ(first->chunkCount, 4u);
    EXPECT_EQ(first->KeyOf(3).offset, 49152u);
    EXPECT_EQ(t.StartPiece(0, 32768), first) << "a piece has one record";
    EXPECT_EQ(t.GetDownload(3), nullptr);
    EXPECT_EQ(t.GetDownloadCount(), 2u);
}

// ---- Order of pieces

// Equal candidates: two keep index order, more are shuffled (a permutation
// of the same pieces).
TEST_F(PickerTest, EqualCandidatesInOrderOrShuffled) {
    Downloading(64, 16384);
    auto partial = Remote({5, 9});
    EXPECT_EQ(PieceOrder(Pick(partial, Bitmap(64, {5, 9}))), (std::vector<uint64_t>{5, 9}));
    EXPECT_FALSE(torrent->IsSequential()) << "a remote without the whole file attached";

    bool shuffled = false;
    for (int round = 0; round < 3 && !shuffled; ++round) {
        Downloading(64, 16384);
        auto r = Remote(Range(0, 40));
        const std::vector<uint64_t> order = PieceOrder(Pick(r, Bitmap(64, Range(0, 40))));
        std::vector<uint64_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, Range(0, 40));
        shuffled = order != sorted;
    }
    EXPECT_TRUE(shuffled);
}

// A piece the remote just announced comes before a rarer one; without the
// announcement the rarest comes first.
TEST_F(PickerTest, FreshPiecesBeforeRarerOnes) {
    struct Row {
        std::deque<uint32_t> recent;
        uint64_t first;
    };
    const Row rows[] = {{{}, 3}, {{7}, 7}};
    for (const Row& r : rows) {
        Downloading(16, 16384);
        auto both = Remote({3, 7});
        Remote({7});
        ASSERT_EQ(torrent->GetAvailability(7), 2u);
        ASSERT_EQ(torrent->GetAvailability(3), 1u);
        const std::vector<ChunkID::Key> keys = Pick(both, Bitmap(16, {3, 7}), 1, r.recent);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].index, r.first);
    }
}

// While every attached remote has the whole file pieces go in index order,
// whatever was announced; the first remote without it ends that for good.
TEST_F(PickerTest, SequentialWhileEveryRemoteIsWhole) {
    TorrentFile& t = Downloading(16, 16384);
    auto whole = Remote(Range(0, 16));
    EXPECT_TRUE(t.IsSequential());
    EXPECT_EQ(PieceOrder(Pick(whole, Bitmap(16, Range(0, 16)), 3, {9, 12})), (std::vector<uint64_t>{0, 1, 2}));

    auto partial = Remote({14});
    EXPECT_FALSE(t.IsSequential());
    partial->Disconnect("gone");
    EXPECT_FALSE(t.IsSequential()) << "decided once";
    EXPECT_EQ(PieceOrder(Pick(whole, Bitmap(16, Range(0, 16)), 1, {12})), (std::vector<uint64_t>{12}));
    folder.f.settings->Set<bool>(tsid::force_sequential_download, true);
    EXPECT_TRUE(t.IsSequential());
    folder.f.settings->Set<bool>(tsid::force_sequential_download, false);
}

// Pieces in progress are completed first during the first pieces; the
// range of the last request is continued before anything else.
TEST_F(PickerTest, ContinuesStartedPiecesAndTheLastRange) {
    Downloading(8, 65536);
    auto c = Remote({2, 5, 6});
    DownloadPiece* started = torrent->StartPiece(6, 16384);
    const std::vector<ChunkID::Key> first = Pick(c, Bitmap(8, {2, 5, 6}), 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].index, 6u);
    EXPECT_EQ(first[1].offset, 16384u);
    EXPECT_EQ(started->unrequested, 2u);
    EXPECT_TRUE(torrent->WantsPiece(6));

    const std::vector<ChunkID::Key> rest = Pick(c, Bitmap(8, {2, 5, 6}), 2, {}, 6);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1].chunk, 3u);
    EXPECT_EQ(started->unrequested, 0u);
    EXPECT_FALSE(torrent->WantsPiece(6)) << "every chunk requested";
}

// With ranges of 4 a remote lacking piece 6 is asked for no piece of 4-7.
TEST_F(PickerTest, RangesAreTakenWhole) {
    folder.f.settings->Set<int>(tsid::torrent_disk_write_aggregation, 4 * 16384);
    TorrentFile& t = Downloading(12, 16384);
    folder.f.settings->Set<int>(tsid::torrent_disk_write_aggregation, 0);
    ASSERT_EQ(t.GetRangeSpan(), 4u);
    std::vector<uint64_t> held = Range(0, 12);
    held.erase(held.begin() + 6);
    auto c = Remote(held);
    std::vector<uint64_t> order = PieceOrder(Pick(c, Bitmap(12, held)));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(t.GetDownload(9)->rangeStart, 8u);
    EXPECT_EQ(t.GetDownload(5), nullptr);

    // The range is dropped only once none of its pieces holds a request.
    ChunkID::Key key = t.GetDownload(0)->KeyOf(0);
    t.ReturnChunkRequest(key, false);
    EXPECT_NE(t.GetDownload(0), nullptr);
    for (uint64_t i = 1; i < 4; ++i) t.ReturnChunkRequest(t.GetDownload(i)->KeyOf(0), false);
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(t.GetDownload(i), nullptr) << i;
    EXPECT_NE(t.GetDownload(8), nullptr);
}

// ---- Requests handed back

TEST_F(PickerTest, ReturnedRequests) {
    TorrentFile& t = Downloading(4, 65536);
    auto c = Remote({1, 2});
    const std::vector<ChunkID::Key> keys = Pick(c, Bitmap(4, {1, 2}), 1);
    ASSERT_EQ(keys.size(), 1u);
    const uint64_t piece = keys[0].index;
    DownloadPiece* record = t.GetDownload(piece);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->chunks[0].requesterRaw, c.get());

    // A stale key (another length) and a chunk never requested change nothing.
    t.ReturnChunkRequest(ChunkID::Key{piece, 0, 100, 0}, true);
    t.ReturnChunkRequest(record->KeyOf(1), true);
    EXPECT_EQ(t.GetDownload(piece), record);
    EXPECT_EQ(record->unrequested, 1u);

    // The only requested chunk of a fresh record: the record goes and the
    // piece is picked again from scratch.
    t.ReturnChunkRequest(keys[0], true);
    EXPECT_EQ(t.GetDownload(piece), nullptr);
    EXPECT_EQ(t.GetDownloadCount(), 0u);
    EXPECT_TRUE(t.WantsPiece(uint32_t(piece)));
    t.ReturnChunkRequest(keys[0], true);
    const std::vector<ChunkID::Key> again = Pick(c, Bitmap(4, {piece}), 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], keys[0]);
    EXPECT_FALSE(t.GetDownload(piece)->chunks[0].Has(ChunkRecord::kRejected));

    // One chunk of two back: the record stays, the piece is wanted again.
    const std::vector<ChunkID::Key> second = Pick(c, Bitmap(4, {piece}), 5);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(t.WantsPiece(uint32_t(piece)));
    t.ReturnChunkRequest(second[0], true);
    EXPECT_TRUE(t.WantsPiece(uint32_t(piece)));
    EXPECT_TRUE(t.GetDownload(piece)->chunks[1].Has(ChunkRecord::kRejected));
    EXPECT_EQ(t.GetDownload(piece)->unrequested, 1u);
}

// ---- Connections and availability

TEST_F(PickerTest, SmallFilesTakeOnePeerUnlessItIsChoked) {
    struct Row {
        uint32_t pieces;
        bool choked;
        bool second;
    };
    const Row rows[] = {{5, false, false}, {5, true, true}, {8, false, true}};
    for (const Row& r : rows) {
        TorrentFile& t = Downloading(r.pieces, 16384);
        EXPECT_TRUE(t.CanAddPeer());
        Remote({1}, r.choked);
        EXPECT_EQ(t.CanAddPeer(), r.second) << r.pieces << " choked " << r.choked;
        for (const auto& c : connections) c->Disconnect("next");
        connections.clear();
    }
}

TEST_F(PickerTest, AvailabilitySaturates) {
    TorrentFile& t = Downloading(9, 16384);
    const ByteVector all = Bitmap(9, Range(0, 9));
    for (int i = 0; i < 65540; ++i) t.OnHave(8);
    EXPECT_EQ(t.GetAvailability(8), 65535u);
    t.AddBitfieldAvailability(all.data(), +1);
    EXPECT_EQ(t.GetAvailability(8), 65535u);
    EXPECT_EQ(t.GetAvailability(0), 1u);
    t.AddBitfieldAvailability(all.data(), -1);
    t.AddBitfieldAvailability(all.data(), -1);
    EXPECT_EQ(t.GetAvailability(0), 0u);
    EXPECT_EQ(t.GetAvailability(8), 65533u);
}

// A sync peer already connected is not connected again; dropping it closes
// its connection.
TEST_F(PickerTest, DropSyncPeerAndPeerVersions) {
    TorrentFile& t = Downloading(9, 16384);
    EXPECT_TRUE(t.AllPeersAbove(0x020B0005u));
    auto c = Remote({1});
    EXPECT_FALSE(t.AllPeersAbove(0x020B0005u)) << "version 0 of the test peer is not above";
    t.ConnectPeer(c->GetSyncPeer());
    EXPECT_TRUE(Logged("peer [0001] already connected"));
    EXPECT_FALSE(t.DropSyncPeer(MakeTestPeer(), "other"));
    EXPECT_TRUE(t.DropSyncPeer(c->GetSyncPeer(), "stop downloading"));
    EXPECT_EQ(t.GetAttachedCount(), 0u);
}

// ---- The connection's side

// Requests go out on a tick, answers move them to in-write, the written
// chunk frees its bytes; a reject hands the chunk back.
TEST_F(PickerTest, ConnectionKeepsItsRequests) {
    TorrentFile& t = Downloading(4, 65536);
    auto c = Remote({2});
    EXPECT_EQ(c->GetRequestByteLimit(), 1048576u);
    c->Tick();
    ASSERT_EQ(c->GetOutstandingCount(), 2u);
    EXPECT_EQ(c->GetPendingBytes(), 65536u);
    EXPECT_TRUE(Logged("Requesting 2:0->32768 pending:1/0"));
    EXPECT_TRUE(Logged("Requesting 2:32768->32768 pending:2/0"));

    DeliverPiece(*c, 2, 0, 32768);
    EXPECT_TRUE(Logged("Got Piece: 2:0->32768 rtt:"));
    EXPECT_TRUE(Logged("speed:"));
    EXPECT_EQ(c->GetOutstandingCount(), 1u);
    EXPECT_EQ(c->GetInWriteCount(), 1u);
    EXPECT_EQ(c->GetPendingBytes(), 65536u);
    c->OnChunkWritten(ChunkID::Key{2, 0, 32768, 0});
    EXPECT_EQ(c->GetInWriteCount(), 0u);
    EXPECT_EQ(c->GetPendingBytes(), 32768u);

    // The picker found nothing more after the first answer: the reject is
    // handed back and asked again at the tick.
    EXPECT_EQ(c->GetRequestByteLimit(), 0u);
    Deliver(*c, PeerConnData::QS_REJECT, 2, 32768, 32768);
    EXPECT_TRUE(Logged("Got Reject: 2:32768->32768"));
    EXPECT_NE(c->GetTorrentFile(), nullptr);
    EXPECT_EQ(c->GetOutstandingCount(), 0u);
    EXPECT_EQ(c->GetPendingBytes(), 0u);
    EXPECT_TRUE(t.GetDownload(2)->chunks[1].Has(ChunkRecord::kRejected));
    EXPECT_TRUE(t.WantsPiece(2));
    c->Tick();
    EXPECT_EQ(c->GetOutstandingCount(), 1u);
    EXPECT_FALSE(t.GetDownload(2)->chunks[1].Has(ChunkRecord::kRejected));
}

// Answers that match no request.
TEST_F(PickerTest, UnrequestedAnswers) {
    struct Row {
        const char* what;
        uint8_t id;
        uint32_t begin;
        uint64_t length;
        const char* line;
        const char* reason;  // null: the connection stays
    };
    const Row rows[] = {
        {"piece never asked for", PeerConnData::QS_PIECE, 16384, 16384, "Got unrequested piece : 1:16384->16384", nullptr},
        {"piece past the piece end", PeerConnData::QS_PIECE, 65536 - 100, 16384, "Got invalid piece: 1:65436->16384",
         "Invalid QS_PIECE"},
        {"reject of nothing asked for", PeerConnData::QS_REJECT, 16384, 16384, "Got Reject Unrequested!: 1:16384->16384",
         "Invalid QS_REJECT"},
    };
    for (const Row& r : rows) {
        Downloading(4, 65536);
        auto c = Remote({1});
        if (r.id == PeerConnData::QS_PIECE) DeliverPiece(*c, 1, r.begin, r.length);
        else Deliver(*c, r.id, 1, r.begin, uint32_t(r.length));
        EXPECT_TRUE(Logged(r.line)) << r.what;
        EXPECT_EQ(c->GetTorrentFile() != nullptr, r.reason == nullptr) << r.what;
        if (r.reason != nullptr) {
            EXPECT_TRUE(Logged(std::string("reason: \"") + r.reason)) << r.what;
        }
    }
}

// When the picker finds nothing no request is made until the next tick.
TEST_F(PickerTest, NothingToPickWaitsForTheTick) {
    TorrentFile& t = Downloading(4, 65536);
    auto c = Remote({0});
    c->Tick();
    ASSERT_EQ(c->GetOutstandingCount(), 2u);
    c->RequestChunks();
    EXPECT_EQ(c->GetRequestByteLimit(), 0u);
    EXPECT_FALSE(t.WantsPiece(0));
    c->Tick();
    EXPECT_TRUE(c->IsInterested()) << "requests are still out";
    Deliver(*c, PeerConnData::QS_HAVE, 1);
    EXPECT_EQ(c->GetOutstandingCount(), 2u);
    EXPECT_EQ(t.GetDownload(1), nullptr);
    c->Tick();
    EXPECT_EQ(c->GetRequestByteLimit(), 1048576u) << "reset at the tick";
    EXPECT_EQ(c->GetOutstandingCount(), 4u);
    EXPECT_NE(t.GetDownload(1), nullptr);
}

// The byte limit: at least "peer_min_queue" or a whole range, at most
// "peer_max_queue" once a chunk has measured the speed (a loopback answer is
// far faster than the low caps here).
TEST_F(PickerTest, RequestByteLimit) {
    struct Row {
        const char* what;
        int minQueue;
        int maxQueue;
        uint64_t rangePieces;
        uint64_t onAttach;
        uint64_t afterAnswer;
    };
    const Row rows[] = {
        {"defaults", 1048576, 268435456, 0, 1048576, 268435456},
        {"capped", 1000, 5000, 0, 1000, 5000},
        {"a range is the floor", 1000, 5000, 4, 4 * 65536, 4 * 65536},
    };
    for (const Row& r : rows) {
        folder.f.settings->Set<int>(tsid::peer_min_queue, r.minQueue);
        folder.f.settings->Set<int>(tsid::peer_max_queue, r.maxQueue);
        folder.f.settings->Set<int>(tsid::torrent_disk_write_aggregation, int(r.rangePieces * 65536));
        Downloading(64, 65536);
        auto c = Remote(Range(0, 64));
        EXPECT_EQ(c->GetRequestByteLimit(), r.onAttach) << r.what;
        c->Tick();
        ASSERT_GT(c->GetOutstandingCount(), 0u) << r.what;
        DeliverPiece(*c, 0, 0, 32768);
        // A range's chunk leaves the connection once it is in the range's
        // buffer; a plain one waits for its write.
        if (r.rangePieces == 0) {
            EXPECT_EQ(c->GetInWriteCount(), 1u) << r.what;
        }
        // The measured speed depends on the machine: the answer lands
        // between the floor and the cap, exactly on the cap when it is low.
        if (r.afterAnswer == 268435456) {
            EXPECT_GE(c->GetRequestByteLimit(), r.onAttach) << r.what;
            EXPECT_LE(c->GetRequestByteLimit(), r.afterAnswer) << r.what;
        } else {
            EXPECT_EQ(c->GetRequestByteLimit(), r.afterAnswer) << r.what;
        }
    }
    folder.f.settings->Set<int>(tsid::peer_min_queue, 1048576);
    folder.f.settings->Set<int>(tsid::peer_max_queue, 268435456);
    folder.f.settings->Set<int>(tsid::torrent_disk_write_aggregation, 0);
}

// A disconnect hands every outstanding request back: the records go.
TEST_F(PickerTest, DisconnectReturnsRequests) {
    TorrentFile& t = Downloading(4, 65536);
    auto c = Remote({0, 3});
    c->Tick();
    ASSERT_EQ(c->GetOutstandingCount(), 4u);
    ASSERT_EQ(t.GetDownloadCount(), 2u);
    c->Disconnect("gone");
    EXPECT_EQ(t.GetDownloadCount(), 0u);
    EXPECT_EQ(c->GetOutstandingCount(), 0u);
    EXPECT_EQ(c->GetPendingBytes(), 0u);
    EXPECT_TRUE(t.WantsPiece(0));
    EXPECT_TRUE(t.WantsPiece(3));
}

}  // namespace torrent_file_picker_test
