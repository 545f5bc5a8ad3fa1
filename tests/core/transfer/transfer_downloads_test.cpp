/*
 * Drives the download decisions of a transfer: how a file is fetched, whether torrents may load,
 * what a failed file does to the folder, and which peers are ranked or asked. The fixture
 * surrounds a transfer with fake files, torrents, peers and a listener; a test sets their public
 * fields, calls the transfer and reads what they recorded or what was logged. The fake registry is
 * installed for the whole process in SetUp and withdrawn in TearDown, once the transfer is gone.
 * The disk-full tests share one path: a file is held with the bytes it still needs, and
 * CheckDiskSpace later asks the drive for them and keeps or ends the error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/MessageThreadFixture.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncPeer.h"
#include "core/TreeFilesController.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/SyncFileEntry.h"
#include "net/PeersPolicy.h"
#include "support/TestFolderKey.h"
#include "torrent/BaseTorrent.h"
#include "torrent/CoreTorrentRegistry.h"
#include "core/transfer/RunStateTestTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/path/PathVector.h"

namespace transfer_downloads_test {

// Versions carry the major number in the top byte and the minor in the next, so 0x02030000 is
// 2.3.0 and 0x02630000 is 2.99.0 (0x63 is 99).
constexpr uint32_t kDownloadV3 = 0x03000000;

// The folder's files, always ready; the test decides whether the drive has
// room and records what was asked.
class DownloadFiles final : public testsupport::TreeFilesController {
public:
    DownloadFiles(tree_fixture::Tree& tree, std::shared_ptr<TransferSettings> settings)
        : TreeFilesController(tree, std::move(settings)) {}
    bool IsReady() const override { return true; }
    std::string GetRootPath() const override { return rootPath; }
    // Notes the request before answering, so refused ones are seen as well. Both conditions must
    // hold: with 500 bytes free a request for 907 fails and one for 0 passes, while without room
    // even 0 fails.
    bool HasAvailableDiskSpace(uint64_t required) const override {
        asked.push_back(required);
        return room && required <= freeBytes;
    }

    std::string rootPath = "/srv/f";
    // room: the drive is above the folder's free-space threshold.
    bool room = true;
    // The default fits any request, which leaves the decision to room until a test lowers it.
    uint64_t freeBytes = UINT64_MAX;
    // Mutable because the query that fills it is const.
    mutable std::vector<uint64_t> asked;
};

class DownloadTransfer final : public runstate::TestTransfer {
public:
    // With countLoads set, each call is counted and allowed, which makes a restart of the peers
    // visible as a number. Otherwise the transfer's real checks decide.
    bool CanLoadTorrents(int32_t kind) override {
        if (!countLoads) return BaseTransfer::CanLoadTorrents(kind);
        ++loadChecks;
        return true;
    }

    using BaseTransfer::diskFullBytes;
    using BaseTransfer::diskFullEntry;
    using BaseTransfer::folderState;
    using BaseTransfer::mergeController;
    using BaseTransfer::peersPolicy;
    using BaseTransfer::sizeLimitEntry;
    using BaseTransfer::sizeLimitSize;

    bool countLoads = false;
    int loadChecks = 0;
};

// A peer of a given version that holds whatever the test says.
class DownloadModePeer final : public SyncPeer {
public:
    DownloadModePeer(BaseTransfer& transfer, const PeerID& id)
        : SyncPeer(transfer.GetRunContext()->settings, id, &transfer, kPeerPlain, nullptr) {}
    bool IsOnline() const override { return online; }
    uint32_t GetVersion() const override { return version; }
    bool HoldsWholeFile(const SyncFileEntry&) const override { return holds; }
    // Records the offer instead of starting a download. A null entry is kept like any other.
    void OnFileWantsDownload(SyncFileEntry* entry, bool) override { offered.push_back(entry); }

    bool online = true;
    uint32_t version = kDownloadV3;
    bool holds = true;
    std::vector<SyncFileEntry*> offered;
};

// A torrent cut down to the entry it serves, the connections asked of it and the bytes it claims
// are left. It accepts each peer, so when connects stays empty it was the transfer that held back.
class DownloadFakeTorrent final : public BaseTorrentFile {
public:
    explicit DownloadFakeTorrent(SyncFileEntry* entry) : BaseTorrentFile(nullptr), entry_(entry) {}
    SyncFileEntry* GetEntry() const override { return entry_; }
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) override {
        connects.push_back(peer);
        return true;
    }
    bool DropSyncPeer(const std::shared_ptr<TorrentPeer>&, const char*) override { return true; }
    bool CanAddPeer() override { return true; }
    int32_t GetType() const override { return kTorrentFile; }
    void OnMetadataLoaded() override {}
    void Load() override {}
    void Remove(const char*) override {}
    void OnTimer() override {}
    void PrintStatus() override {}
    bool CanUnload() override { return false; }
    void KillPeers(const char*) override {}
    std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const override { return {}; }
    uint64_t GetBytesToDownload() const override { return bytesToDownload; }

    std::vector<std::shared_ptr<TorrentPeer>> connects;
    uint64_t bytesToDownload = 0;

private:
    SyncFileEntry* entry_;
};

class DownloadFakeRegistry final : public CoreTorrentRegistry {
public:
    // Entries are matched by address, and a lookup for any other entry finds nothing.
    Torrent* FindTorrentForFile(const SyncFileEntry* entry) const override {
        return torrent != nullptr && torrent->GetEntry() == entry ? torrent : nullptr;
    }
    bool RemoveTorrentsWithPath(const std::string&, const char*) override { return false; }
    size_t GetTorrentCount() const override { return torrents; }
    uint64_t GetUnwrittenBytes(uint64_t) const override { return unwritten; }
    int32_t GetMaxPriority() const override { return maxPriority; }
    int64_t GetArchiveCount() const override { return archives; }

    DownloadFakeTorrent* torrent = nullptr;
    size_t torrents = 0;
    uint64_t unwritten = 0;
    // The lowest possible value, so priority is no ground for refusal until a test raises it.
    int32_t maxPriority = INT32_MIN;
    int64_t archives = 0;
};

// Two lists, because an oversized file is announced as failed and may also be announced as too
// large. The second happens for one held file at a time, so the lists can differ.
class DownloadHeard final : public SyncCoreListener {
public:
    void OnFileSizeLimitExceeded(BaseTransfer*, SyncFileEntry* entry) override { tooLarge.push_back(entry); }
    void OnFileDownloadFailed(BaseTransfer*, SyncFileEntry* entry, const std::shared_ptr<FileEntryError>&) override {
        failed.push_back(entry);
    }
    std::vector<SyncFileEntry*> tooLarge;
    std::vector<SyncFileEntry*> failed;
};

class TransferDownloadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoreTorrentRegistry::SetCore(&registry);
        files = std::make_shared<DownloadFiles>(tree, transfer->GetSettings());
        transfer->filesController = files;
        // No test here calls Create, which would make these tasks, and a failed download needs
        // resetFileErrorTask to schedule.
        transfer->CreatePeriodicTasks();
        transfer->AddListener(&heard, "heard");
        peer = std::make_shared<DownloadModePeer>(*transfer, testsupport::CountingPeer(60));
        transfer->peers.push_back(peer);
    }
    void TearDown() override {
        // The transfer must go while the registry and the listener still exist. The listener is
        // declared after it, so plain member destruction would end the listener first.
        transfer.reset();
        CoreTorrentRegistry::SetCore(nullptr);
    }
    // Size and piece count are set independently and taken as given, so a test may pair 5000000
    // bytes with a single piece.
    SyncFileEntry* File(const char* name, uint64_t size, uint32_t pieces) {
        SyncFileEntry* e = tree.Add(&tree.root(), name, FT_FILE);
        e->SetSizeRaw(size);
        e->SetTotalPiecesRaw(pieces);
        e->SetFlag(SyncFileEntry::selected, true);
        return e;
    }
    // Fills in the system error alone. The tests pass EFBIG for a file over the size limit and
    // ENOSPC for a full disk, and the transfer picks its reaction by that number.
    static std::shared_ptr<ErrorInfo> SystemError(int32_t number) {
        auto error = std::make_shared<ErrorInfo>();
        error->system_error = number;
        return error;
    }
    // Counts matching lines, not matches: each comparison adds 0 or 1. The lines stay in the
    // capture, so several counts can follow one another.
    int Count(const std::string& text) {
        int n = 0;
        for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    // Declared first, so the core lock is taken before the other members are built and released
    // after the last of them is gone.
    CoreLockGuard lock;
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    runstate::ScopedCoreClock clock{100000, 1700000000};
    tree_fixture::Tree tree;
    DownloadFakeRegistry registry;
    std::unique_ptr<DownloadTransfer> transfer = std::make_unique<DownloadTransfer>();
    std::shared_ptr<DownloadFiles> files;
    std::shared_ptr<DownloadModePeer> peer;
    DownloadHeard heard;
};

// ---- How a file is downloaded

struct DownloadModeCase {
    const char* name;
    uint64_t size;
    uint32_t pieces;
    // 0, 1 and 2 are the direct modes, rising with the peer's version; 3 means that the file is
    // taken in pieces.
    int32_t expected;
    // The defaults describe a file and peer that nothing rules out, so a row spells out its values
    // up to the field that it changes.
    uint32_t version = kDownloadV3;
    // Overrides the other conditions that its row sets against it: 50000000 bytes in nine pieces,
    // version 1.0, direct transfers disabled, verification on and a peer without the file still
    // give 0.
    bool forced = false;
    bool enabled = true;
    bool verify = false;
    bool holds = true;
    uint32_t have = 0;
    bool failedBefore = false;
    FileType type = FT_FILE;
};

TEST_F(TransferDownloadsTest, ChooseDownloadModeChecksInOrder) {
    const int64_t savedMax = g_coreSettings.direct_torrent_max_file_size;
    // This is 10 MiB and the limit is inclusive: 10485760 goes direct, 10485761 doesn't. Both rows
    // use one piece, since a file of several pieces is already refused above 1 MiB.
    g_coreSettings.direct_torrent_max_file_size = 10485760;
    const DownloadModeCase cases[] = {
        {"several pieces within 1 MiB go direct", 1048576, 2, 2},
        {"one byte over 1 MiB without a tunnel limit", 1048577, 2, 3},
        {"one piece goes direct whatever its size", 5000000, 1, 2},
        {"over direct_torrent_max_file_size", 10485761, 1, 3},
        {"at direct_torrent_max_file_size", 10485760, 1, 2},
        {"peer 2.1.x takes pieces", 1000, 1, 3, 0x0201FFFF},
        {"peer 2.2.0 is generation 0", 1000, 1, 0, 0x02020000},
        {"peer 2.3.0 is generation 1", 1000, 1, 1, 0x02030000},
        {"peer 2.99.0 is generation 1", 1000, 1, 1, 0x02630000},
        {"forced answers the generation of an old peer", 50000000, 9, 0, 0x01000000, true, false, true, false},
        {"direct transfers disabled", 1000, 1, 3, kDownloadV3, false, false},
        {"downloaded files are verified", 1000, 1, 3, kDownloadV3, false, true, true},
        {"the peer does not hold the file", 1000, 1, 3, kDownloadV3, false, true, false, false},
        {"pieces already held", 1000, 2, 3, kDownloadV3, false, true, false, true, 1},
        {"direct transfer failed before", 1000, 1, 3, kDownloadV3, false, true, false, true, 0, true},
        {"a stream", 1000, 1, 3, kDownloadV3, false, true, false, true, 0, false, FT_STREAM},
    };
    int n = 0;
    for (const DownloadModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name gives each row a fresh entry. The settings and the peer are shared by the
        // rows, so each of their values is set again every time.
        SyncFileEntry* e = File(("f" + std::to_string(n++)).c_str(), c.size, c.pieces);
        e->SetTypeRaw(c.type);
        e->SetHavePiecesRaw(c.have);
        e->SetFlag(SyncFileEntry::directTorrentFailed, c.failedBefore);
        transfer->GetSettings()->Set<bool>(tsid::direct_torrent_forced, c.forced);
        transfer->GetSettings()->Set<bool>(tsid::direct_torrent_enabled, c.enabled);
        transfer->GetSettings()->Set<bool>(tsid::transfer_job_verify_downloaded_files, c.verify);
        peer->version = c.version;
        peer->holds = c.holds;
        EXPECT_EQ(transfer->ChooseDownloadMode(*e, *peer), c.expected);
    }
    g_coreSettings.direct_torrent_max_file_size = savedMax;
}

// ---- May torrents load now

TEST_F(TransferDownloadsTest, CanLoadTorrentsRefusesInItsOrder) {
    // Every refusal holds at first; lifting them one by one shows each
    // line once the checks before it pass.
    registry.maxPriority = 5;
    files->rootPath.clear();
    auto connection = std::make_shared<PeerMessageConnection>(peer, transfer.get(), "exclusive");
    ASSERT_TRUE(transfer->mergeController->TryStartExclusiveMerge(connection));
    transfer->GetSettings()->Set<bool>(tsid::merge_blocks_downloads, true);
    // The open job makes the files controller busy, which counts while merge_blocks_downloads is
    // on. Further down the setting is switched off and the job stays, yet the refusal is lifted.
    files->OnFileEntryJobCreated();
    transfer->SetDownloadBlocked(true);
    // The archive limit itself: 16 is refused and 15 is allowed.
    registry.archives = 16;

    // Turns one call into one text. The log is cleared first and may gain a single line at most,
    // because the checks stop at the first refusal. The prefix up to and including "]: " (3
    // characters) is cut off, and a refusal without a line gets a text of its own.
    const auto refusal = [this](int32_t kind) {
        log.Clear();
        const bool allowed = transfer->CanLoadTorrents(kind);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_LE(lines.size(), 1u) << testing::PrintToString(lines);
        if (allowed) return std::string("allowed");
        if (lines.empty()) return std::string("refused silently");
        const std::string& line = lines.front();
        return line.substr(line.find("]: ") + 3);
    };
    EXPECT_EQ(refusal(4), "Not loading torrents - priority");
    registry.maxPriority = 0;
    EXPECT_EQ(refusal(4), "Not loading torrents - initial periodic");
    // Torrents wait for the folder's root path, and giving one ends the "initial periodic"
    // refusal.
    files->rootPath = "/srv/f";
    EXPECT_EQ(refusal(4), "Not loading torrents - has pending exclusive merge");
    transfer->mergeController->Clear();
    EXPECT_EQ(refusal(4), "Not loading torrents - fc is busy");
    transfer->GetSettings()->Set<bool>(tsid::merge_blocks_downloads, false);
    // The rest of this line varies with the folder's state, so the test looks at its start and two
    // telling parts.
    const std::string state = refusal(4);
    EXPECT_EQ(state.rfind("Not loading torrents - state: {", 0), 0u) << state;
    EXPECT_NE(state.find("\"downloadPaused\":1"), std::string::npos) << state;
    EXPECT_NE(state.find("error description: \""), std::string::npos) << state;
    transfer->SetDownloadBlocked(false);
    EXPECT_EQ(refusal(4), "Max number of archive torrents reached");
    registry.archives = 15;
    EXPECT_EQ(refusal(4), "allowed");

    // The download limit is reached at 1000 and applies to kind 3; kind 4 has the archive limit
    // instead. At 999 a further download may start.
    registry.torrents = 1000;
    EXPECT_EQ(refusal(3), "Max number of active downloads reached (1000/1000)");
    EXPECT_EQ(refusal(4), "allowed") << "archive restores are not counted as downloads";
    registry.torrents = 999;
    EXPECT_EQ(refusal(3), "allowed");
}

// ---- Failed downloads

TEST_F(TransferDownloadsTest, SecondTooLargeFileIsNotReported) {
    SyncFileEntry* first = File("first.iso", 5000000000, 1200);
    SyncFileEntry* second = File("second.iso", 6000000000, 1400);

    transfer->OnFileDownloadError(first, SystemError(EFBIG), 0);
    transfer->OnFileDownloadError(second, SystemError(EFBIG), 0);
    EXPECT_EQ(heard.tooLarge, std::vector<SyncFileEntry*>{first});
    EXPECT_EQ(transfer->sizeLimitSize, 5000000000u);
    EXPECT_TRUE(transfer->IsDownloadFailed(*first));
    EXPECT_TRUE(transfer->IsDownloadFailed(*second));
    // The failures are not final: this task is due to clear them, after which the files may be
    // tried again.
    EXPECT_TRUE(transfer->resetFileErrorTask->IsPending());
    EXPECT_EQ(heard.failed, (std::vector<SyncFileEntry*>{first, second}));

    // A failed file fails silently until the reset task forgets it.
    transfer->OnFileDownloadError(first, SystemError(EFBIG), 0);
    // first.iso has failed twice by now and was logged once.
    EXPECT_EQ(Count("Error downloading file \"first.iso\""), 1) << testing::PrintToString(log.Lines());
    EXPECT_EQ(Count("Error downloading file \"second.iso\""), 1);

    // Once the held file is gone, the next one is reported.
    transfer->sizeLimitEntry->Reset(nullptr);
    // The emptied pointer stands for an entry that no longer exists. The check notices it, sets
    // the size to 0 and frees the place.
    transfer->CheckFileSizeLimitEntry();
    EXPECT_EQ(transfer->sizeLimitSize, 0u);
    // Called directly because second is still marked as failed, and OnFileDownloadError would stay
    // silent for it.
    transfer->OnFileTooLarge(second);
    EXPECT_EQ(heard.tooLarge, (std::vector<SyncFileEntry*>{first, second}));
}

TEST_F(TransferDownloadsTest, DiskFullWatchHoldsOneEntryUntilThereIsRoom) {
    // The folder state takes its errors on the core thread.
    RunAsCoreThread([&] {
        SyncFileEntry* big = File("big.bin", 900, 1);
        SyncFileEntry* other = File("other.bin", 300, 1);
        // Gives the peer the tasks that the transfer restarts once there is room, a restart that
        // loadChecks counts below.
        peer->StartDownloadTasks();
        // Bytes that are still to be written to the drive for other torrents. They are added to
        // what the held file needs: 900 + 7 = 907.
        registry.unwritten = 7;

        transfer->OnFileDownloadError(big, SystemError(ENOSPC), 0);
        FolderState& state = *transfer->folderState;
        // The disk-full error sits in scope 3, and a code of 0 there means that no such error
        // stands.
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), SE_FS_NOT_ENOUGH_FREE_SPACE);
        EXPECT_EQ(state.GetErrorInfo().message.rfind("Not enough free space on the drive \"/srv/f\", total size ", 0),
                  0u)
            << state.GetErrorInfo().message;
        EXPECT_EQ(transfer->diskFullBytes, 900u);
        EXPECT_FALSE(transfer->IsDownloadFailed(*big)) << "a full disk is not the file's failure";

        // A further full disk while the held file exists changes nothing.
        transfer->OnFileDownloadError(other, SystemError(ENOSPC), 0);
        EXPECT_EQ(transfer->diskFullBytes, 900u);
        // The 300 bytes of other.bin must not replace the 900: a smaller need would let the check
        // succeed too early for the file that is held.
        EXPECT_EQ(transfer->diskFullEntry->Get(), big);
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), SE_FS_NOT_ENOUGH_FREE_SPACE);

        files->room = false;
        // From here a load check is counted instead of decided. It has to stay at 0 while the
        // drive is full, or the peers would retry in vain.
        transfer->countLoads = true;
        transfer->CheckDiskSpace();
        EXPECT_EQ(files->asked, std::vector<uint64_t>{907}) << "the bytes needed and those reserved on the drive";
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), SE_FS_NOT_ENOUGH_FREE_SPACE);
        EXPECT_EQ(transfer->loadChecks, 0);

        files->room = true;
        // With room the check does three things: it ends the error, forgets the held bytes and
        // starts the connected peers again.
        transfer->CheckDiskSpace();
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), 0);
        EXPECT_EQ(transfer->diskFullBytes, 0u);
        EXPECT_EQ(transfer->loadChecks, 1) << "the connected peer was told to start again";

        // Without a held file, no room raises the error again.
        files->room = false;
        transfer->CheckDiskSpace();
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), SE_FS_NOT_ENOUGH_FREE_SPACE);
    });
}

// What a file cut short by a full disk waits for: the bytes its download
// still has to write, not its whole size again.
TEST_F(TransferDownloadsTest, AFullDiskWaitsForTheRestOfThePartialDownload) {
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t pieces;
        // The rows fit pieces of 4096 bytes. Two of four held leave 16384 - 8192 = 8192; three of
        // four held leave 15000 - 12288 = 2712, the short last piece.
        uint32_t have;
        // A loaded torrent knows what it still has to write, so its 5000 is taken where the held
        // pieces would give 8192.
        bool loaded;
        uint64_t expected;
    };
    const Case cases[] = {
        {"nothing written yet", 16384, 4, 0, false, 16384},
        {"half of its pieces held", 16384, 4, 2, false, 8192},
        {"all but a short last piece", 15000, 4, 3, false, 2712},
        {"a loaded torrent counts for itself", 16384, 4, 2, true, 5000},
    };
    RunAsCoreThread([&] {
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SyncFileEntry* e = File(("cut" + std::to_string(n++)).c_str(), c.size, c.pieces);
            e->SetHavePiecesRaw(c.have);
            // Lives for one row, so the registry's pointer to it is withdrawn before the row ends.
            DownloadFakeTorrent torrent(e);
            torrent.bytesToDownload = 5000;
            registry.torrent = c.loaded ? &torrent : nullptr;
            transfer->OnFileDownloadError(e, SystemError(ENOSPC), 0);
            EXPECT_EQ(transfer->diskFullBytes, c.expected);
            ASSERT_NE(transfer->diskFullEntry, nullptr);
            EXPECT_EQ(transfer->diskFullEntry->Get(), e);
            registry.torrent = nullptr;
            // The need was fixed when the error arrived and isn't counted again here: the last row
            // still asks for 5000 although its torrent is no longer found. Success also empties
            // the hold, which the next row needs before its own file can be taken.
            transfer->CheckDiskSpace();
            // The requests pile up over the rows, and the last one belongs to this check.
            EXPECT_EQ(files->asked.back(), c.expected) << "room for the rest is enough";
            EXPECT_EQ(transfer->diskFullBytes, 0u);
        }
    });
}

// A file whose torrent was not loaded for lack of room is held the same way:
// the folder shows the error, and the next check with room restarts the peers.
TEST_F(TransferDownloadsTest, AFileWaitingForRoomIsHeldUntilTheCheckFindsIt) {
    RunAsCoreThread([&] {
        SyncFileEntry* first = File("first.bin", 3000, 1);
        SyncFileEntry* second = File("second.bin", 5000, 1);
        peer->StartDownloadTasks();
        FolderState& state = *transfer->folderState;

        // Null means that the file was taken. Otherwise the answer is the file already held, and
        // the new one is not remembered.
        EXPECT_EQ(transfer->SetWaitingEntry(first, 3000), nullptr);
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), SE_FS_NOT_ENOUGH_FREE_SPACE);
        EXPECT_EQ(transfer->SetWaitingEntry(second, 5000), first) << "one file is held at a time";
        EXPECT_EQ(transfer->diskFullBytes, 3000u);

        registry.unwritten = 100;
        files->room = false;
        transfer->countLoads = true;
        transfer->CheckDiskSpace();
        // 3000 for the held file plus 100 still unwritten on the drive.
        EXPECT_EQ(files->asked, std::vector<uint64_t>{3100});
        EXPECT_EQ(transfer->loadChecks, 0);
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), SE_FS_NOT_ENOUGH_FREE_SPACE);

        files->room = true;
        // Success releases first, so the same call for second that was turned down above is
        // accepted below.
        transfer->CheckDiskSpace();
        EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), 0);
        EXPECT_EQ(transfer->loadChecks, 1) << "the connected peer was told to start again";

        // Held again once the first is no longer held.
        EXPECT_EQ(transfer->SetWaitingEntry(second, 5000), nullptr);
        EXPECT_EQ(transfer->diskFullEntry->Get(), second);
    });
}

// The held file takes a new version, or goes, while the drive stays full:
// the error ends only with the room the file still wants, or with the
// folder's threshold met when it wants none. Ended at once, it came back at
// the next refused load, each time with a retry of the failed disk steps.
TEST_F(TransferDownloadsTest, AHeldFileChangedWhileFullKeepsTheErrorUntilThereIsRoom) {
    // What befalls the held file between the error and the check. Each case moves the owner time
    // to 1001; what differs is whether anything is left to fetch, and whether the entry itself
    // survives or another takes its path.
    enum Change { kNewVersion, kDeleted, kWhole, kReplaced, kNewVersionThenAWrittenFile };
    struct Case {
        const char* name;
        Change change;
        // Becomes the drive's room for the check, while the free bytes stay at 500.
        bool thresholdMet;
        // What the check asks of the drive, and whether the error stays with
        // 500 bytes free.
        uint64_t asked;
        bool stays;
    };
    // A version still to download wants 900 + 7 = 907 bytes, more than the 500 free, so the error
    // stays. A deleted or whole file wants nothing and the check asks for 0: that passes if the
    // threshold is met and fails if it isn't.
    const Case cases[] = {
        {"a new version still to download", kNewVersion, true, 907, true},
        {"a new entry at its path still to download", kReplaced, true, 907, true},
        // Another file's write runs out of room once all its pieces are
        // written: it wants no room, and the held file still does.
        {"a new version, then a file with nothing left to write", kNewVersionThenAWrittenFile, true, 907, true},
        {"deleted by its new version", kDeleted, true, 0, false},
        {"deleted, the drive below its threshold", kDeleted, false, 0, true},
        {"whole by its new version", kWhole, true, 0, false},
    };
    RunAsCoreThread([&] {
        FolderState& state = *transfer->folderState;
        registry.unwritten = 7;
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string name = "held" + std::to_string(n++) + ".bin";
            SyncFileEntry* held = File(name.c_str(), 900, 1);
            // The version that gets held; 1001 below marks a newer one.
            held->SetOwnerTimeRaw(1000);
            // The drive reports room at this moment, so the error comes from the failed write
            // alone and not from a check.
            files->room = true;
            files->freeBytes = 500;
            transfer->OnFileDownloadError(held, SystemError(ENOSPC), 0);
            ASSERT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), SE_FS_NOT_ENOUGH_FREE_SPACE);
            switch (c.change) {
                case kNewVersion: held->SetOwnerTimeRaw(1001); break;
                case kNewVersionThenAWrittenFile: {
                    held->SetOwnerTimeRaw(1001);
                    // Its one piece is already held, so it wants 0 bytes. If it took the held
                    // file's place, the check would ask for 0 and end the error too early.
                    SyncFileEntry* written = File(("written" + name).c_str(), 400, 1);
                    written->SetHavePiecesRaw(1);
                    transfer->OnFileDownloadError(written, SystemError(ENOSPC), 0);
                    break;
                }
                case kDeleted:
                    held->SetOwnerTimeRaw(1001);
                    held->SetStateRaw(SyncFileEntry::kDeleted);
                    break;
                case kWhole:
                    held->SetOwnerTimeRaw(1001);
                    held->SetHavePiecesRaw(1);
                    break;
                case kReplaced:
                    // The held pointer leads to the removed entry, so the new file can be found
                    // through its path alone.
                    tree.tree->RemoveEntry(held);
                    File(name.c_str(), 900, 1)->SetOwnerTimeRaw(1001);
                    break;
            }
            files->room = c.thresholdMet;
            // Drops the requests of earlier rows, so the comparison shows that this check asks
            // once.
            files->asked.clear();
            transfer->CheckDiskSpace();
            EXPECT_EQ(files->asked, std::vector<uint64_t>{c.asked});
            EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)),
                      c.stays ? SE_FS_NOT_ENOUGH_FREE_SPACE : 0);
            // The room back, the error ends whatever the file became.
            files->room = true;
            files->freeBytes = UINT64_MAX;
            // Also leaves nothing held, so the next row starts afresh.
            transfer->CheckDiskSpace();
            EXPECT_EQ(state.GetScopeErrorCode(static_cast<ErrorScope>(3)), 0);
            EXPECT_EQ(transfer->diskFullBytes, 0u);
        }
    });
}

// ---- Peer exchange and bad signatures

TEST_F(TransferDownloadsTest, PexOfAFailedFileOnlyLogs) {
    SyncFileEntry* wanted = File("wanted.bin", 4000, 2);
    DownloadFakeTorrent torrent(wanted);
    // The torrent can be found and accepts peers, which leaves the failed mark as the reason for
    // the first refusal.
    registry.torrent = &torrent;
    auto offeredPeer = std::make_shared<DownloadModePeer>(*transfer, testsupport::CountingPeer(90));
    transfer->peers.push_back(offeredPeer);
    // Deliberately not added to the transfer's peers: an offered peer that the folder doesn't know
    // is no valid one.
    auto stranger = std::make_shared<DownloadModePeer>(*transfer, testsupport::CountingPeer(120));

    transfer->SetDownloadFailed(wanted);
    transfer->OnPexRequest(FileEntryWeakPtr(wanted), peer.get(), {offeredPeer});
    EXPECT_EQ(Count("PEX - file not downloadable"), 1);
    EXPECT_EQ(Count("PEX going to connect"), 0);
    EXPECT_TRUE(torrent.connects.empty());

    log.Clear();
    // Lifts the failed mark, so the second request gets as far as the peers.
    transfer->downloadErrors.clear();
    // The unknown peer comes first to show that it is skipped and doesn't end the loop:
    // offeredPeer behind it is still connected.
    transfer->OnPexRequest(FileEntryWeakPtr(wanted), peer.get(), {stranger, offeredPeer});
    EXPECT_EQ(Count("PEX - no valid peer"), 1) << testing::PrintToString(log.Lines());
    EXPECT_EQ(Count("PEX going to connect to "), 1);
    ASSERT_EQ(torrent.connects.size(), 1u);
    EXPECT_EQ(torrent.connects.front(), offeredPeer);
    EXPECT_TRUE(offeredPeer->IsDownloading(wanted));
}

TEST_F(TransferDownloadsTest, BadSignatureOfAnEntryWithoutStoredPathIsRefused) {
    SyncFileEntry* inTree = File("signed.txt", 10, 1);
    // The entry has a place in the tree but no path of its own. The refusal comes after the first
    // log line and before any request is made.
    transfer->OnBadFileSignature(peer, inTree);
    EXPECT_EQ(Count("sending bad signature for file \"signed.txt\""), 1);
    EXPECT_EQ(Count("OnBadFileSignature - entry without a stored path, refused"), 1)
        << testing::PrintToString(log.Lines());
    EXPECT_TRUE(peer->GetMessageConnections().empty());

    // A received entry names its path; without discovery nothing can carry it.
    SyncFileEntry received(*tree.ctx, PathVectorT<std::string>("a/b.txt", '/'), FT_FILE);
    // Built outside the tree with a path of its own, so it passes the path check and stops at the
    // next step, creating the request.
    transfer->OnBadFileSignature(peer, &received);
    EXPECT_EQ(Count("OnBadFileSignature - can't create outgoing req"), 1);
    EXPECT_TRUE(peer->GetMessageConnections().empty());
}

// ---- Peer ranking

TEST_F(TransferDownloadsTest, PeersAboveAndBelowFollowThePolicyRanks) {
    // The fixture's own peer would otherwise join the ranking as one more unlisted peer.
    transfer->peers.clear();
    EXPECT_FALSE(transfer->HasPeerPriorityPolicy());
    const auto make = [this](uint8_t first, bool online) {
        auto p = std::make_shared<DownloadModePeer>(*transfer, testsupport::CountingPeer(first));
        p->online = online;
        transfer->peers.push_back(p);
        return p;
    };
    const auto a = make(10, true);
    const auto b = make(30, true);
    const auto c = make(50, true);
    const auto unlisted = make(70, true);
    // Listed at level 1 like c, so being offline is what keeps it out of the results.
    const auto offline = make(90, false);
    EXPECT_TRUE(transfer->GetPeersAbove(*a).empty()) << "no policy, no cluster: no ranking";

    BencodedDict policy;
    BencodedList& list = policy.InsertList("peers_policy");
    for (const auto& [p, level] : {std::pair{a, 2}, std::pair{b, 0}, std::pair{c, 1}, std::pair{offline, 1}}) {
        BencodedDict& item = list.AppendDict();
        const PeerID id = p->GetPeerID();
        // The id goes in as raw bytes with its length, since a zero byte inside it would cut a C
        // string short.
        item.InsertString("peer", reinterpret_cast<const char*>(id.bytes.data()), int64_t(id.bytes.size()));
        item.InsertInt("prio", level);
    }
    ASSERT_TRUE(transfer->peersPolicy->LoadPeersPolicy(policy));
    ASSERT_TRUE(transfer->HasPeerPriorityPolicy());
    // -1 comes before level 0, which puts an unlisted peer above each listed one.
    EXPECT_EQ(transfer->GetPeerPriorityRank(*unlisted), -1);
    EXPECT_EQ(transfer->GetPeerPriorityRank(*c), 1);

    using Peers = std::vector<std::shared_ptr<SyncPeer>>;
    // A smaller number is a higher rank: unlisted -1, b 0, c 1, a 2. The peers above a therefore
    // come as -1, 0, 1, while those below b start from the far end with 2 and then 1.
    EXPECT_EQ(transfer->GetPeersAbove(*a), (Peers{unlisted, b, c})) << "highest rank first, unlisted above all";
    EXPECT_EQ(transfer->GetPeersBelow(*b), (Peers{a, c})) << "lowest rank first; offline peers left out";
    EXPECT_TRUE(transfer->GetPeersAbove(*unlisted).empty());
    // Nothing ranks below level 2, so a has nobody under it.
    EXPECT_EQ(transfer->GetPeersBelow(*a), Peers{});
}

// ---- A file selected for download

TEST_F(TransferDownloadsTest, SelectedEntryIsOfferedToConnectedPeers) {
    auto offline = std::make_shared<DownloadModePeer>(*transfer, testsupport::CountingPeer(90));
    offline->online = false;
    transfer->peers.push_back(offline);
    SyncFileEntry* file = File("file.bin", 4000, 2);
    SyncFileEntry* empty = File("empty.bin", 0, 0);
    SyncFileEntry* folder = tree.Add(&tree.root(), "folder", FT_DIRECTORY);
    SyncFileEntry* inner = tree.Add(folder, "inner.bin", FT_FILE);

    // Null is passed on to the connected peers as it is, and is the first entry in their record.
    transfer->RequestEntryDownload(nullptr);
    transfer->RequestEntryDownload(file);
    transfer->RequestEntryDownload(empty);
    // A folder is not offered itself; the file inside it is.
    transfer->RequestEntryDownload(folder);
    EXPECT_EQ(peer->offered, (std::vector<SyncFileEntry*>{nullptr, file, inner})) << "an empty file has nothing to fetch";
    EXPECT_TRUE(offline->offered.empty());

    // Emptied so that any offer made by a follower would be seen.
    peer->offered.clear();
    tree.ctx->clusterRole = ClusterRole::kFollower;
    transfer->RequestEntryDownload(file);
    EXPECT_TRUE(peer->offered.empty()) << "a cluster follower leaves downloads to its leader";
    // Put back so that the transfer is torn down in its ordinary role.
    tree.ctx->clusterRole = ClusterRole::kNone;
}

}  // namespace transfer_downloads_test
