// The archive restore queue: which entries it takes, how it starts archive
// torrents, the tree walk that fills it, and the hand-back of entries the
// archive does not hold to the folder's active peers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "torrent/CoreTorrentRegistry.h"
#include "core/WarningFakes.h"
#include "core/peers/ArchiveTorrentsQueue.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/agent/FileSync.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/TrashTestSupport.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"

namespace archive_queue_test {

constexpr uint64_t kOwnKey = 0x1122334455667788ull;
constexpr uint64_t kTransferKey = 77;

ByteVector Hash(uint32_t n) {
    std::vector<uint8_t> bytes(20, 0xA5);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    return ByteVector(bytes.data(), bytes.size());
}

void SetOwnerRecord(SyncFileEntry* e, uint64_t agent, uint64_t otime) {
    uint8_t record[16];
    for (int i = 0; i < 8; ++i) {
        record[i] = static_cast<uint8_t>(agent >> (8 * i));
        record[8 + i] = static_cast<uint8_t>(otime >> (8 * i));
    }
    e->SetRenameRecord(record);
}

class ArchiveQueueFiles final : public warning_fakes::FakeFilesController {
public:
    ArchiveQueueFiles(SyncFileEntry& root, std::shared_ptr<const ShareContext> ctx, SyncTrashFolder* trash)
        : FakeFilesController(root), trash_(trash), root_(root), ctx_(std::move(ctx)) {}

    std::shared_ptr<const ShareContext> GetShareContext() const override { return ctx_; }
    SyncFileEntry* GetRootEntry() const override { return &root_; }
    SyncTrashFolder* GetTrashFolder() const override {
        ++archiveLookups;
        return trash_;
    }
    bool IsScanPendingUnder(const SyncFileEntry* folder) const override { return scanBusy && folder == &root_; }
    bool IsReady() const override { return ready || FakeFilesController::IsReady(); }
    bool LoadArchiveTorrent(SyncFileEntry& entry, int priority) override;

    SyncTrashFolder* trash_;
    mutable int archiveLookups = 0;
    bool scanBusy = false;
    bool ready = false;
    bool loadSucceeds = true;
    std::vector<std::pair<SyncFileEntry*, int>> loaded;
    size_t* torrentCount = nullptr;

private:
    SyncFileEntry& root_;
    std::shared_ptr<const ShareContext> ctx_;
};

class ArchiveQueueTorrents final : public CoreTorrentRegistry {
public:
    Torrent* FindTorrentForFile(const SyncFileEntry*) const override { return nullptr; }
    bool RemoveTorrentsWithPath(const std::string&, const char*) override { return false; }
    size_t GetTorrentCount() const override { return count; }
    bool HasTorrentsWithPath(const std::string& fullPath) const override { return paths.count(fullPath) != 0; }

    size_t count = 0;
    std::set<std::string> paths;
};

bool ArchiveQueueFiles::LoadArchiveTorrent(SyncFileEntry& entry, int priority) {
    loaded.emplace_back(&entry, priority);
    if (loadSucceeds && torrentCount != nullptr) ++*torrentCount;
    return loadSucceeds;
}

// A peer of the folder with its download queue in view.
class ArchiveQueuePeer final : public SyncPeer {
public:
    using SyncPeer::SyncPeer;
    std::vector<SyncFileEntry*> Queued() const {
        return std::vector<SyncFileEntry*>(downloadQueue_.items.begin(), downloadQueue_.items.end());
    }
};

// A folder whose checks the test sets; entries are wanted while they
// should be downloaded and are not pending.
class ArchiveQueueTransfer final : public NullTransfer {
public:
    using BaseTransfer::CreatePeriodicTasks;
    using BaseTransfer::filesController;
    using BaseTransfer::RetryPassingFailures;

    uint64_t GetKey() const override { return kTransferKey; }

    bool CanProcessFiles() const override { return canProcess; }
    bool ShouldRequestEntry(const SyncFileEntry& entry) const override {
        return refused.count(&entry) == 0 && entry.ShouldDownload(*ctx) && !IsRequestPending(entry);
    }
    bool CanLoadTorrents(int32_t priority) override {
        loadChecks.push_back(priority);
        return canLoad && priority != peerLoadPriority;
    }
    bool IsPathUsedByAnotherTorrent(const SyncFileEntry& entry) const override {
        return otherTorrent.count(&entry) != 0;
    }
    void SetDownloadFailed(SyncFileEntry* entry) override { failed.push_back(entry); }
    bool IsRequestPending(const SyncFileEntry& entry) const override { return pending.count(&entry) != 0; }

    const ShareContext* ctx = nullptr;
    bool canProcess = false;
    bool canLoad = true;
    // A peer's downloads load at this priority: refused, so that what a
    // peer was asked for stays in its queue.
    static constexpr int32_t peerLoadPriority = 3;
    std::vector<int> loadChecks;
    std::set<const SyncFileEntry*> refused;
    std::set<const SyncFileEntry*> otherTorrent;
    std::set<const SyncFileEntry*> pending;
    std::vector<SyncFileEntry*> failed;
};

class ArchiveQueueTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        folder.ctx->ownShortKey = kOwnKey;
        RegisterTransferSettings(*rootSettings);
        transfer->settings = TransferSettings::CreateChild(*rootSettings);
        transfer->ctx = folder.ctx.get();
        files = std::make_shared<ArchiveQueueFiles>(folder.root(), folder.ctx, &trash);
        files->torrentCount = &torrents.count;
        transfer->controller = files;
        CoreTorrentRegistry::SetCore(&torrents);
        queue = std::make_unique<ArchiveTorrentsQueue>(*transfer);
        TakeNewLogTexts();
    }
    void TearDown() override {
        for (const std::shared_ptr<ArchiveQueuePeer>& peer : peers)
            if (peer) peer->StopDownloadTasks();
        peers.clear();
        queue.reset();
        CoreTorrentRegistry::SetCore(nullptr);
        if (core != nullptr) {
            {
                CoreLockGuard lock;
                while (!core->GetTransfers().empty()) core->DeactivateTransfer(core->GetTransfers().front(), false);
            }
            transfer.release();  // deleted by the core
            SyncManager::Destroy();
        }
        MessageThreadFixture::TearDown();
    }

    // A file missing on disk, with a hash, whose content the archive holds
    // unless inArchive is false.
    SyncFileEntry* File(const std::string& path, bool inArchive = true) {
        SyncFileEntry* e = folder.At(path);
        e->SetHash(*folder.ctx, Hash(++hashes), 1000, 1);
        if (inArchive) Archive(path, SyncTrashFolderKey(Hash(hashes)));
        return e;
    }
    // A file without a hash whose owner record names agent.
    SyncFileEntry* OwnedFile(const std::string& path, uint64_t agent, uint64_t otime) {
        SyncFileEntry* e = folder.At(path);
        e->SetSizeRaw(1000);
        e->SetTotalPiecesRaw(1);
        SetOwnerRecord(e, agent, otime);
        Archive(path, SyncTrashFolderKey(otime));
        return e;
    }
    void Archive(const std::string& path, const SyncTrashFolderKey& key) {
        trash.AddDeletedFile(path, path, key, 1000, 0, 1000, 0);
    }
    void SetSetting(uint64_t id, int value) { transfer->settings->Set<int>(id, value); }
    // Registers the transfer with a core so that the hand-back finds it.
    void RegisterWithCore() {
        SyncManager::Create();
        core = SyncManager::syncManager;
        CoreLockGuard lock;
        ASSERT_TRUE(core->RegisterTransfer(transfer.get()));
    }
    // A peer of owner (the folder's transfer unless given) that holds every
    // file the test names; connected (its download tasks then run) unless
    // offline.
    std::shared_ptr<ArchiveQueuePeer> Peer(uint8_t id, bool online, const std::vector<SyncFileEntry*>& holds,
                                           ArchiveQueueTransfer* owner = nullptr) {
        if (owner == nullptr) owner = transfer.get();
        std::shared_ptr<TransferSettings> settings = TransferSettings::CreateChild(*owner->settings);
        // The dense table: what the peer holds is what the test writes.
        settings->Set<bool>(tsid::merge_full_availability, true);
        // The peer's own walk of the tree, which would queue the same
        // files, waits longer than the test.
        settings->Set<int>(tsid::tree_scan_task_interval, 3600);
        auto peer =
            std::make_shared<ArchiveQueuePeer>(settings, testsupport::CountingPeer(id), owner, kPeerPlain, nullptr);
        peers.push_back(peer);
        if (online) {
            // Its download tasks start with a folder ready for files.
            const bool ready = std::exchange(owner->canProcess, true);
            peer->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, 0x03000000u, ByteVector(),
                                 kPeerPlain);
            owner->canProcess = ready;
            EXPECT_TRUE(peer->HasDownloadTasks());
            EXPECT_NE(peer->GetAvailability(), nullptr);
            if (peer->GetAvailability() == nullptr) return peer;
            for (SyncFileEntry* e : holds) peer->GetAvailability()->SetAvailability(*e, 1, {}, 0);
        }
        return peer;
    }
    std::vector<std::string> ArchiveLines() { return LinesStartingWith("ARCHIVE["); }
    std::vector<std::string> FindTaskRuns() {
        return LinesStartingWith("ScheduledBaseCoTask: \"ArchiveTorrentsQueue::FindFilesToRestore\" invoked");
    }

    warning_fakes::Folder folder;
    std::unique_ptr<SyncTrashFolder> trashOwner = testsupport::IndexOnlyTrash("/srv/f", "/srv/f/.sync", folder.ctx);
    SyncTrashFolder& trash = *trashOwner;
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::unique_ptr<ArchiveQueueTransfer> transfer = std::make_unique<ArchiveQueueTransfer>();
    std::shared_ptr<ArchiveQueueFiles> files;
    ArchiveQueueTorrents torrents;
    std::unique_ptr<ArchiveTorrentsQueue> queue;
    SyncManager* core = nullptr;
    uint32_t hashes = 0;
    std::vector<std::shared_ptr<ArchiveQueuePeer>> peers;
};

TEST_F(ArchiveQueueTest, WhichEntriesAreTaken) {
    SyncFileEntry* hashed = File("a");
    SyncFileEntry* ours = OwnedFile("own", kOwnKey, 41);
    SyncFileEntry* theirs = OwnedFile("theirs", kOwnKey + 1, 42);
    SyncFileEntry* unrecorded = OwnedFile("unrecorded", 0, 0);
    SyncFileEntry* notArchived = File("b", false);
    SyncFileEntry* notWanted = File("c");
    transfer->refused.insert(notWanted);
    SyncFileEntry* dir = folder.At("d", FT_DIRECTORY);
    const struct {
        SyncFileEntry* entry;
        bool restored;
    } cases[] = {
        {hashed, true}, {ours, true},         {theirs, false}, {unrecorded, false},
        {notArchived, false}, {notWanted, false}, {dir, false},   {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry != nullptr ? c.entry->GetPath() : "(null)");
        EXPECT_EQ(queue->TryRestore(c.entry), c.restored);
        EXPECT_EQ(queue->IsQueued(c.entry), c.restored);
    }
    EXPECT_EQ(queue->GetQueueSize(), 2u);
    EXPECT_EQ(ArchiveLines(), (std::vector<std::string>{
                                  "ARCHIVE[null]: will try to restore file from archive \"a\"",
                                  "ARCHIVE[null]: will try to restore file from archive \"own\"",
                              }));

    // Queued already: no second look into the archive.
    const int lookups = files->archiveLookups;
    EXPECT_TRUE(queue->TryRestore(hashed));
    EXPECT_EQ(files->archiveLookups, lookups);
    EXPECT_EQ(queue->GetQueueSize(), 2u);
}

TEST_F(ArchiveQueueTest, FullQueueRefusesTheNewcomerAndSchedulesARescan) {
    SetSetting(tsid::archive_queue_size, 3);
    std::vector<SyncFileEntry*> e;
    for (int i = 0; i < 4; ++i) e.push_back(File("f" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->TryRestore(e[i]));
    ASSERT_EQ(queue->GetQueueSize(), 3u);
    Cycle();
    EXPECT_TRUE(FindTaskRuns().empty());

    // Exactly at capacity: refused, still true, and the walk is asked for.
    EXPECT_TRUE(queue->TryRestore(e[3]));
    EXPECT_FALSE(queue->IsQueued(e[3]));
    EXPECT_EQ(queue->GetQueueSize(), 3u);
    Cycle();
    EXPECT_EQ(FindTaskRuns(), (std::vector<std::string>{
                                  "ScheduledBaseCoTask: \"ArchiveTorrentsQueue::FindFilesToRestore\" invoked: "
                                  "immediately, reason:TryRestore - queue is full",
                              }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue->IsQueued(e[i]));
}

// With the default capacity of 10000 the low watermark is 2000: the walk
// stops above it and goes on once processing leaves fewer.
TEST_F(ArchiveQueueTest, TreeWalkSuspendsAboveTheLowWatermarkAndResumesBelowIt) {
    ASSERT_EQ(queue->GetQueueCapacity(), 10000u);
    ASSERT_EQ(queue->GetLowWatermark(), 2000u);
    for (int i = 0; i < 2010; ++i) File("f" + std::to_string(i));
    folder.At("here", FT_FILE)->SetFlag(SyncFileEntry::exists, true);  // on disk: passed over

    queue->OnFilesControllerLoaded();
    for (int i = 0; i < 5; ++i) Cycle();
    EXPECT_TRUE(queue->IsScanSuspended());
    EXPECT_EQ(queue->GetQueueSize(), 2001u);

    // One archive torrent may start (16 running, the limit is 16): 2000 left.
    transfer->canProcess = true;
    torrents.count = 16;
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_EQ(files->loaded.size(), 1u);
    EXPECT_EQ(queue->GetQueueSize(), 2000u);
    Cycle();
    EXPECT_TRUE(queue->IsScanSuspended());

    torrents.count = 16;
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_EQ(queue->GetQueueSize(), 1999u);
    EXPECT_FALSE(queue->IsScanSuspended());

    // The walk goes on with the entry it stopped at, and stops again.
    for (int i = 0; i < 5; ++i) Cycle();
    EXPECT_TRUE(queue->IsScanSuspended());
    EXPECT_EQ(queue->GetQueueSize(), 2001u);
}

TEST_F(ArchiveQueueTest, ProcessingStartsArchiveTorrentsUpToTheLimit) {
    SetSetting(tsid::archive_max_torrents, 2);
    SyncFileEntry* hashed = File("h");
    SyncFileEntry* owned = OwnedFile("o", kOwnKey, 0x1234);
    ASSERT_TRUE(queue->TryRestore(hashed));
    ASSERT_TRUE(queue->TryRestore(owned));
    TakeNewLogTexts();

    transfer->canProcess = true;
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    ASSERT_EQ(files->loaded.size(), 2u);
    for (const auto& [entry, priority] : files->loaded) EXPECT_EQ(priority, ArchiveTorrentsQueue::kArchiveLoadPriority);
    EXPECT_EQ(transfer->loadChecks, std::vector<int>{ArchiveTorrentsQueue::kArchiveLoadPriority});
    const std::string hash = Hash(1).ToString();
    const std::set<std::string> lines = [&] {
        const std::vector<std::string> v = ArchiveLines();
        return std::set<std::string>(v.begin(), v.end());
    }();
    EXPECT_EQ(lines, (std::set<std::string>{
                         "ARCHIVE[null]: Found file \"h\" with hash " + hash + " in trash, will try to load torrent",
                         "ARCHIVE[null]: Loaded torrent for file \"h\" with hash " + hash +
                             ", file will be moved from trash",
                         "ARCHIVE[null]: Found file \"o\" with ot 4660 in trash, will try to load torrent",
                         "ARCHIVE[null]: Loaded torrent for file \"o\" with ot 4660, file will be moved from trash",
                     }));

    // Over the limit: nothing starts, the entries wait for the task.
    torrents.count = 3;
    SyncFileEntry* waiting = File("w");
    EXPECT_TRUE(queue->TryRestore(waiting));
    EXPECT_TRUE(queue->IsQueued(waiting));
    EXPECT_EQ(files->loaded.size(), 2u);

    // A failed start drops the entry all the same.
    torrents.count = 0;
    files->loadSucceeds = false;
    TakeNewLogTexts();
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_FALSE(queue->IsQueued(waiting));
    const std::string hashW = Hash(2).ToString();
    EXPECT_EQ(ArchiveLines().back(), "ARCHIVE[null]: Failed to init torrent for file \"w\" with hash " + hashW +
                                         " to restore from trash, skipping");
}

TEST_F(ArchiveQueueTest, ProcessingSkipsWhatCannotBeRestored) {
    SyncFileEntry* regular = File("regular");
    SyncFileEntry* unwanted = File("unwanted");
    SyncFileEntry* otherRecord = File("other");
    SyncFileEntry* fine = File("fine");
    for (SyncFileEntry* e : {regular, unwanted, otherRecord, fine}) ASSERT_TRUE(queue->TryRestore(e));
    torrents.paths.insert(regular->GetFullPath());
    transfer->refused.insert(unwanted);
    transfer->otherTorrent.insert(otherRecord);
    files->scanBusy = true;
    TakeNewLogTexts();

    transfer->canProcess = true;
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    ASSERT_EQ(files->loaded.size(), 1u);
    EXPECT_EQ(files->loaded[0].first, fine);
    EXPECT_EQ(transfer->failed, std::vector<SyncFileEntry*>{otherRecord});
    const std::vector<std::string> lines = ArchiveLines();
    const std::set<std::string> skips(lines.begin(), lines.end());
    EXPECT_EQ(skips.count("ARCHIVE[null]: Skip file \"regular\", regular torrent found"), 1u);
    EXPECT_EQ(skips.count("ARCHIVE[null]: Skip file \"unwanted\", can't start download"), 1u);
}

// Another torrent on the path (the old version's upload, or its download
// that a peer refused just as the newer version arrived) holds the restore
// only until it has gone: the folder offers the file again after a few
// seconds, and its own queue restores it then, long before the download-error
// reset. Without a scan pending too: the queue then dropped the file as one a
// download held, though that torrent was for the version gone and left with
// nothing asking for the new one.
TEST_F(ArchiveQueueTest, PathHeldByAnotherTorrentIsRestoredSoon) {
    // The transfer's own tasks and queue, over a folder that is ready.
    files->ready = true;
    transfer->filesController = files;
    transfer->CreatePeriodicTasks();
    transfer->canProcess = true;
    for (const bool scanPending : {true, false}) {
        SCOPED_TRACE(scanPending ? "scan pending" : "no scan pending");
        const std::string name = scanPending ? "held" : "held-idle";
        SyncFileEntry* held = File(name);
        transfer->otherTorrent.insert(held);
        torrents.paths.insert(held->GetFullPath());
        files->scanBusy = scanPending;
        transfer->failed.clear();
        files->loaded.clear();
        TakeNewLogTexts();

        ASSERT_TRUE(queue->TryRestore(held));
        EXPECT_EQ(transfer->failed, std::vector<SyncFileEntry*>{held});
        EXPECT_TRUE(files->loaded.empty());
        const std::vector<std::string> lines = ArchiveLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "ARCHIVE[null]: path of \"" + name + "\" is used by another torrent, again in 3 s"),
                  1)
            << testing::PrintToString(lines);

        // The other torrent has gone and the scan is done.
        transfer->otherTorrent.clear();
        torrents.paths.clear();
        files->scanBusy = false;
        CoreNow = CoreNow + 2;
        transfer->RetryPassingFailures();
        EXPECT_TRUE(files->loaded.empty()) << "offered before its back-off";
        CoreNow = CoreNow + 1;
        transfer->RetryPassingFailures();
        ASSERT_EQ(files->loaded.size(), 1u);
        EXPECT_EQ(files->loaded[0].first, held);
    }
}

TEST_F(ArchiveQueueTest, TransferThatCannotLoadTorrentsKeepsTheQueue) {
    SyncFileEntry* e = File("a");
    ASSERT_TRUE(queue->TryRestore(e));
    transfer->canProcess = true;
    transfer->canLoad = false;
    EXPECT_FALSE(queue->ProcessQueue());
    EXPECT_TRUE(queue->IsQueued(e));
    EXPECT_TRUE(files->loaded.empty());

    // The process task tries again and starts it once the transfer may.
    transfer->canLoad = true;
    g_testSteadySeconds = 1002;  // the next cycle runs the per-second step
    Cycle();
    EXPECT_FALSE(queue->IsQueued(e));
    EXPECT_EQ(files->loaded.size(), 1u);
}

TEST_F(ArchiveQueueTest, ClearDropsTheWalkAndAStalledQueueLeavesItSuspended) {
    SetSetting(tsid::archive_queue_size, 5);  // low watermark 1
    for (int i = 0; i < 4; ++i) File("f" + std::to_string(i));
    queue->OnFilesControllerLoaded();
    for (int i = 0; i < 3; ++i) Cycle();
    ASSERT_TRUE(queue->IsScanSuspended());
    ASSERT_EQ(queue->GetQueueSize(), 2u);

    queue->Clear();
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    EXPECT_FALSE(queue->HasFindTask());
    queue->ForceTreeScan();  // no task: nothing

    queue->OnFilesControllerLoaded();
    for (int i = 0; i < 3; ++i) Cycle();
    ASSERT_TRUE(queue->IsScanSuspended());
    const size_t queued = queue->GetQueueSize();
    transfer->canProcess = true;
    torrents.count = 17;  // nothing may start, nothing leaves
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_EQ(queue->GetQueueSize(), queued);
    EXPECT_TRUE(queue->IsScanSuspended());
}

TEST_F(ArchiveQueueTest, EntryThatLeftTheTreeIsDropped) {
    SyncFileEntry* gone = File("gone");
    SyncFileEntry* stays = File("stays");
    ASSERT_TRUE(queue->TryRestore(gone));
    ASSERT_TRUE(queue->TryRestore(stays));
    folder.tree->RemoveEntry(gone);
    EXPECT_FALSE(queue->IsQueued(gone));

    transfer->canProcess = true;
    EXPECT_TRUE(queue->ProcessQueue());
    ASSERT_EQ(files->loaded.size(), 1u);
    EXPECT_EQ(files->loaded[0].first, stays);
    EXPECT_EQ(queue->GetQueueSize(), 0u);
}

// A walk paused on an entry that is freed meanwhile ends instead of going
// on from it; the next walk starts again at the root.
TEST_F(ArchiveQueueTest, TreeWalkWhosePlaceLeftTheTreeEnds) {
    SetSetting(tsid::archive_queue_size, 5);  // low watermark 1
    std::vector<SyncFileEntry*> f;
    for (int i = 0; i < 4; ++i) f.push_back(File("f" + std::to_string(i)));
    queue->OnFilesControllerLoaded();
    for (int i = 0; i < 3; ++i) Cycle();
    ASSERT_TRUE(queue->IsScanSuspended());  // on f2, with f0 and f1 queued
    folder.tree->RemoveEntry(f[2]);

    transfer->canProcess = true;
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_EQ(files->loaded.size(), 2u);
    for (int i = 0; i < 3; ++i) Cycle();
    EXPECT_FALSE(queue->IsScanSuspended());
    EXPECT_EQ(files->loaded.size(), 2u);  // f3 was not reached

    queue->ForceTreeScan();
    g_testSteadySeconds = 1002;  // the next cycle runs the per-second step
    for (int i = 0; i < 3; ++i) Cycle();
    // From the root again: f0 and f1 (still missing here), then f3.
    ASSERT_EQ(files->loaded.size(), 5u);
    EXPECT_EQ(files->loaded.back().first, f[3]);
}

// Entries the archive turns out not to hold go into the download queue of
// each connected peer on the next cycle, unless they no longer should be
// downloaded, are already pending, or left the tree.
TEST_F(ArchiveQueueTest, EntriesNotInTheArchiveGoToConnectedPeersNextCycle) {
    RegisterWithCore();
    const std::vector<std::string> names = {"plain", "pending", "deselected", "removed"};
    std::map<std::string, SyncFileEntry*> e;
    for (const std::string& name : names) {
        e[name] = File(name);
        ASSERT_TRUE(queue->TryRestore(e[name]));
    }
    std::vector<SyncFileEntry*> all;
    for (const auto& [name, entry] : e) all.push_back(entry);
    const std::shared_ptr<ArchiveQueuePeer> connected = Peer(1, true, all);
    const std::shared_ptr<ArchiveQueuePeer> offline = Peer(2, false, all);
    transfer->peers = {connected, offline};
    auto emptyArchive = testsupport::IndexOnlyTrash("/srv/f", "/srv/f/.sync", folder.ctx);
    files->trash_ = emptyArchive.get();
    transfer->canProcess = true;
    TakeNewLogTexts();
    EXPECT_TRUE(queue->ProcessQueue());
    EXPECT_TRUE(files->loaded.empty());
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    const std::vector<std::string> lines = ArchiveLines();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"ARCHIVE[null]: Skip file \"plain\", not found in trash",
                                     "ARCHIVE[null]: Skip file \"pending\", not found in trash",
                                     "ARCHIVE[null]: Skip file \"deselected\", not found in trash",
                                     "ARCHIVE[null]: Skip file \"removed\", not found in trash"}));
    EXPECT_TRUE(connected->Queued().empty());

    transfer->pending.insert(e["pending"]);
    e["deselected"]->SetSelected(false);
    folder.tree->RemoveEntry(e["removed"]);
    Cycle();
    EXPECT_EQ(connected->Queued(), std::vector<SyncFileEntry*>{e["plain"]});
    EXPECT_TRUE(offline->Queued().empty());
    files->trash_ = &trash;
}

TEST_F(ArchiveQueueTest, HandBackToATransferThatIsGoneDoesNothing) {
    RegisterWithCore();
    SyncFileEntry* e = File("a");
    // The peer's own transfer outlives the folder's, so that a request
    // that reached it would be queued.
    ArchiveQueueTransfer survivor;
    survivor.settings = transfer->settings;
    survivor.ctx = transfer->ctx;
    survivor.controller = files;
    const std::shared_ptr<ArchiveQueuePeer> connected = Peer(1, true, {e}, &survivor);
    transfer->peers = {connected};
    ASSERT_TRUE(queue->TryRestore(e));
    auto emptyArchive = testsupport::IndexOnlyTrash("/srv/f", "/srv/f/.sync", folder.ctx);
    files->trash_ = emptyArchive.get();
    transfer->canProcess = true;
    EXPECT_TRUE(queue->ProcessQueue());
    {
        CoreLockGuard lock;
        queue.reset();
        ASSERT_TRUE(core->DeactivateTransfer(transfer.release(), false));
    }
    Cycle();  // the task finds no transfer
    EXPECT_TRUE(connected->Queued().empty());
    connected->StopDownloadTasks();
}

}  // namespace archive_queue_test
