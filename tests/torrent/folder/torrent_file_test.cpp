// The torrent of a file: what it takes from its entry, its states up to the
// data check, its references, its status line, what it still has to fetch,
// and how errors and removal end its connections.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/posix/FSBridgeImpl.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/PeerConnection.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJobs.h"
#include "torrent/folder/TorrentFileFixture.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace torrent_file_test {

constexpr uint64_t kMiB = 1024 * 1024;

class TorrentFileTest : public torrent_file_fixture::TorrentFileFixture {
protected:
    // A file of count pieces of size bytes, absent, with had.size() pieces
    // recorded (stored) and the bits of had set.
    SyncFileEntry* Absent(const std::string& name, uint64_t size, uint32_t count, const std::vector<uint32_t>& had,
                          uint32_t stored) {
        SyncFileEntry* entry = folder.AddFile(name, size, count, false);
        if (stored != 0) {
            std::vector<uint8_t> bits((count + 31) / 32 * 4, 0);
            for (uint32_t i : had) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
            EXPECT_TRUE(entry->SetHavePieces(stored, bits, *folder.f.ctx, true, false));
        }
        return entry;
    }
    std::vector<std::string> Reasons() { return peer_pair_support::DisconnectReasons(lines); }
};

// The files controller's loads make this kind; a one-piece file on disk
// without a hash needs no stored metadata and goes straight to its check.
TEST_F(TorrentFileTest, ControllerBuildsItAndLoadNeedsNoMetadataJob) {
    auto built = std::make_shared<SyncFileEntry>(*folder.f.ctx, PathVectorT<std::string>("plain.bin", '/'),
                                                 ByteVector(), 1, 3000, FT_FILE);
    built->SetSelected(true);
    built->SetExists(true, 0, *folder.f.ctx);
    SyncFileEntry* entry = folder.f.fc->InsertEntry(*built);
    ASSERT_TRUE(entry->HasNoHash());

    // A kind no torrent class has builds nothing.
    EXPECT_EQ(controller.CreateTorrent(*folder.f.fc, *entry, 7, false), nullptr);
    Torrent* made = controller.CreateTorrent(*folder.f.fc, *entry, BaseTorrentFile::kTorrentFile, false);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(controller.FindTorrentForFile(entry), made);
    auto* t = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(made));
    EXPECT_EQ(t->GetType(), BaseTorrentFile::kTorrentFile);
    EXPECT_EQ(t->GetHaveCount(), 1u);
    EXPECT_TRUE(Logged("torrent loaded, meta:0, is_meta_partial:0, want_meta: 0, lazy_indexing:1"));
    // The check waits for a disk pool (none here); loading never went through LOAD.
    EXPECT_EQ(t->GetState(), BaseTorrentFile::RECHECK);
    EXPECT_FALSE(Logged("to \"LOAD\""));
    EXPECT_EQ(t->GetBytesToDownload(), 0u);
}

// A size a remote announces for metadata not yet held: bounded by the
// global limit, then kept; another one later is taken only while none is
// wanted.
TEST_F(TorrentFileTest, AnnouncedMetadataSize) {
    const int32_t previousLimit = std::exchange(g_coreSettings.max_torrent_metadata_size, 1);
    TorrentFile& t = Bind(Absent("meta.bin", 5 * 4096, 5, {}, 0));
    ASSERT_FALSE(t.IsMetadataLoaded());
    EXPECT_FALSE(t.SetMetadataSize(kMiB + 1));
    EXPECT_TRUE(Logged("Got metadata with too large size 1048577"));
    EXPECT_TRUE(t.SetMetadataSize(kMiB));
    EXPECT_TRUE(Logged("got metadata size 1048576, pieces 64"));
    EXPECT_TRUE(t.SetMetadataSize(kMiB));
    EXPECT_EQ(t.SetMetadataSize(500), !t.WantsMetadata());
    EXPECT_TRUE(Logged("got metadata size 500 when I already thought it was 1048576"));
    g_coreSettings.max_torrent_metadata_size = previousLimit;
}

// Pieces had come from the entry; a count the bitmap does not give means
// nothing recorded can be trusted.
TEST_F(TorrentFileTest, HaveCountMustMatchTheEntry) {
    struct Case {
        const char* name;
        uint32_t stored;
        uint64_t have;
        bool reset;
    };
    const Case cases[] = {
        {"consistent", 2, 2, false},
        {"count 3, bitmap of 2", 3, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        lines.Clear();
        SyncFileEntry* entry = Absent("f" + std::to_string(n++) + ".bin", 5 * 4096 - 100, 5, {0, 1}, c.stored);
        TorrentFile& t = Bind(entry);
        EXPECT_EQ(t.GetHaveCount(), c.have) << c.name;
        EXPECT_EQ(Logged("inconsistent number of pieces (2/3), reset"), c.reset) << c.name;
        EXPECT_EQ(entry->GetHavePieces(), c.have) << c.name;
        EXPECT_EQ(t.HasPiece(0), !c.reset) << c.name;
        EXPECT_EQ(t.WantsPiece(0), c.reset) << c.name;
        EXPECT_TRUE(t.WantsPiece(4)) << c.name;
        EXPECT_EQ(t.GetHaveBytes(), c.have * 4096) << c.name;
        torrent.reset();
        Cycle();
    }
}

// 10 pieces of 1 MiB, pieces 0-3 had, a partial file of 2 MiB found by the
// check: the rest less half a piece.
TEST_F(TorrentFileTest, BytesToDownloadAfterTheCheck) {
    TorrentFile& t = Bind(Absent("big.bin", 10 * kMiB, 10, {0, 1, 2, 3}, 4));
    ASSERT_EQ(t.GetPieceLength(), kMiB);
    BaseTorrentFile::MetadataRecord none;
    ASSERT_TRUE(t.ApplyMetadata(none));
    EXPECT_FALSE(t.WantsMetadata());
    t.StartRecheck();
    EXPECT_EQ(t.GetBytesToDownload(), 10 * kMiB);
    InitialRecheckJob::Result result;
    result.suffixExists = true;
    result.suffixSize = 2 * kMiB;
    t.OnRecheckCompleted(std::move(result));
    EXPECT_EQ(t.GetState(), BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(t.GetBytesToDownload(), 10 * kMiB - 4 * kMiB - kMiB / 2);
}

// A failed check tells nobody anything but ends the torrent with the error.
TEST_F(TorrentFileTest, FailedCheckRecordsTheError) {
    TorrentFile& t = Bind(Absent("bad.bin", 3 * 4096 - 100, 3, {}, 0));
    t.StartRecheck();
    InitialRecheckJob::Result result;
    result.error.system_error = 5;
    t.OnRecheckCompleted(std::move(result));
    EXPECT_EQ(t.GetErrorCode(), FileEntryErrorCode::Recheck);
    EXPECT_EQ(t.GetState(), BaseTorrentFile::RECHECK);
    EXPECT_FALSE(t.CanAddPeer());
}

TEST_F(TorrentFileTest, WriteAggregationMakesRanges) {
    struct Case {
        int aggregation;
        uint64_t span;
    };
    const Case cases[] = {{0, 0}, {int(5 * kMiB), 5}, {int(5 * kMiB + 1), 6}};
    int n = 0;
    for (const Case& c : cases) {
        folder.f.settings->Set<int>(tsid::torrent_disk_write_aggregation, c.aggregation);
        TorrentFile& t = Bind(Absent("r" + std::to_string(n++) + ".bin", 10 * kMiB, 10, {}, 0));
        EXPECT_EQ(t.GetRangeSpan(), c.span) << c.aggregation;
        EXPECT_TRUE(Logged("aggregation=" + std::to_string(c.aggregation) + ", range_span=" +
                              std::to_string(c.span) + ", piece_size=1048576, have=0/10"));
        torrent.reset();
        Cycle();
    }
}

// A storage that takes a file only through an upload session, in ranges of
// at least 5 MiB and in whole units of 320 KiB.
class SessionBridge final : public FSBridgeImpl {
public:
    explicit SessionBridge(const std::string& root) : FSBridgeImpl(root, FSBridgeParams()) {}
    bool RequiresSequentialUpload() const override { return true; }
    int64_t GetMinPartSize() const override { return 5242880; }
    int64_t GetPartSizeUnit() const override { return 327680; }
};

// The range fills the least part and whole units: 3 pieces of 2 MiB
// (6 MiB) is no multiple of 320 KiB, 5 of them are. Pieces come in order
// and ranges are written in order.
TEST_F(TorrentFileTest, ASessionStorageGetsOrderedRangesOfWholeUnits) {
    folder.f.ctx->bridge = std::make_shared<SessionBridge>(folder.f.dir.path());
    struct Case {
        uint64_t size;
        uint32_t count;
        uint64_t span;
    };
    const Case cases[] = {{40 * kMiB, 20, 5}, {10 * kMiB, 10, 5}, {40 * kMiB, 10, 5}, {kMiB / 2, 32, 320}};
    int n = 0;
    for (const Case& c : cases) {
        TorrentFile& t = Bind(Absent("o" + std::to_string(n++) + ".bin", c.size, c.count, {}, 0));
        EXPECT_EQ(t.GetRangeSpan(), c.span) << c.size << "/" << c.count;
        EXPECT_EQ(t.GetRangeSpan() * t.GetPieceLength() % 327680, 0u);
        EXPECT_TRUE(t.IsSequentialDecided());
        EXPECT_TRUE(t.IsSequential());
        torrent.reset();
        Cycle();
    }
}

TEST_F(TorrentFileTest, StatusLineAtMostEveryTenSeconds) {
    TorrentFile& t = Bind(Absent("s.bin", 3 * 4096 - 100, 3, {}, 0));
    for (int64_t second = 1000; second < 1025; ++second) {
        SetSecond(second);
        t.PrintStatus();
    }
    int count = 0;
    for (const std::string& line : lines.Lines())
        if (line.find("state:INVALID error: meta:0 conns:0 io:0 active:1 deleted:0") != std::string::npos) ++count;
    EXPECT_EQ(count, 3);
}

// Its references are the uses of its storage; it may go when idle, or when
// active with no connection and nothing using its files.
TEST_F(TorrentFileTest, ReferencesAndUnloading) {
    SetSecond(1000);
    TorrentFile& t = Bind(Absent("u.bin", 3 * 4096 - 100, 3, {}, 0));
    t.AddRef();
    EXPECT_EQ(t.GetFileStorage()->GetUses(), 1);
    EXPECT_EQ(t.GetRefCount(), 1);
    EXPECT_FALSE(t.CanUnload());
    t.Release();
    EXPECT_TRUE(t.CanUnload());
    Attach(1);
    EXPECT_FALSE(t.CanUnload());
    // Idle longer than "torrent_inactive_timeout".
    SetSecond(1301);
    EXPECT_TRUE(t.IsActive() == false);
    EXPECT_TRUE(t.CanUnload());
}

// The first error ends every connection; removal ends them with its reason
// and happens once.
TEST_F(TorrentFileTest, ErrorsAndRemovalEndConnections) {
    TorrentFile& t = Bind(Absent("e.bin", 3 * 4096 - 100, 3, {}, 0));
    Attach(1);
    Attach(2);
    ASSERT_EQ(t.GetAttachedCount(), 2u);
    t.SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, ErrorInfo()));
    EXPECT_EQ(Reasons(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(t.GetAttachedCount(), 0u);
    t.SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::Recheck, ErrorInfo()));
    EXPECT_EQ(t.GetErrorCode(), FileEntryErrorCode::WriteToDisk);

    // The ends' reports to the folder hold the torrent until they run.
    EXPECT_EQ(t.GetRefCount(), 2);
    Cycle();
    EXPECT_EQ(t.GetRefCount(), 0);

    lines.Clear();
    Attach(3);
    t.Remove("gone");
    t.Remove("again");
    EXPECT_EQ(Reasons(), std::vector<std::string>{"torrent removed: gone"});
    EXPECT_TRUE(Logged("removing torrent for file: gone, io: 1"));
    EXPECT_FALSE(Logged("again"));
    EXPECT_TRUE(t.IsDeleted());
    EXPECT_FALSE(t.IsReadyToDelete());
    Cycle();
    EXPECT_TRUE(t.IsReadyToDelete());
}

// A file of at most 7 pieces is fetched from one peer at a time.
TEST_F(TorrentFileTest, SmallFilesTakeOnePeer) {
    struct Case {
        uint32_t pieces;
        bool second;
    };
    const Case cases[] = {{5, false}, {7, false}, {8, true}};
    int n = 0;
    for (const Case& c : cases) {
        TorrentFile& t = Bind(Absent("p" + std::to_string(n++) + ".bin", uint64_t{c.pieces} * 4096 - 100, c.pieces,
                                     {}, 0));
        t.SetState(BaseTorrentFile::DOWNLOAD);
        EXPECT_TRUE(t.CanAddPeer()) << c.pieces;
        Attach(1);
        EXPECT_EQ(t.CanAddPeer(), c.second) << c.pieces;
        t.SetState(BaseTorrentFile::SEED);
        EXPECT_FALSE(t.CanAddPeer()) << c.pieces;
        t.KillPeers("next");
        connections.clear();
        Cycle();
        torrent.reset();
        Cycle();
    }
}

}  // namespace torrent_file_test
