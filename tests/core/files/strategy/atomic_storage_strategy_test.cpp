// The atomic-storage strategy of a read-only folder: which inserted remote
// entries are settled as already on disk, which wait for the owner's full
// hash and which get a file entry job; its own local files tree; the
// transfer's path for the folder and the second duplicate check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StrategyFolder.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "support/ParsedAddress.h"
#include "core/files/strategy/AtomicStorageStrategy.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"

namespace atomic_storage_strategy_test {

using strategy_test::StrategyErrorSink;

// Exposes the path the transfer gave and records the controller's
// duplicate checks.
class AtomicController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    void SetTransferPath(std::string value) { transferPath = std::move(value); }
    bool CheckFSDuplicates(SyncFileEntry* /*treeEntry*/, const SyncFileEntry& /*entry*/,
                           const std::string& candidatePath, std::string& /*candidateName*/, bool /*nameChanged*/,
                           bool& abort) override {
        checked.push_back(candidatePath);
        abort = abortCheck;
        return taken;
    }
    std::vector<std::string> checked;
    bool taken = false;
    bool abortCheck = false;
};

class HashRequests final : public FilesControllerListenerStub {
public:
    void RequestEntryHash(SyncFileEntry* e) override { asked.push_back(e->GetPath()); }
    std::vector<std::string> asked;
};

bool Logged(LineCapture& lines, const std::string& text) {
    for (const std::string& line : lines.Lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A read-only folder whose description carries the atomic-storage flag.
struct AtomicFolder {
    testsupport::TempDir dir{"qatomic"};
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<AtomicController> fc;
    std::shared_ptr<StrategyErrorSink> errors = std::make_shared<StrategyErrorSink>();
    HashRequests listener;

    // listener: the folder's own in place of the recording one.
    explicit AtomicFolder(FilesControllerListener* other = nullptr) {
        RegisterTransferSettings(*settings);
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1))->CreateReadOnlyCopy(),
                               settings);
        fc = std::make_shared<AtomicController>(settings, ctx);
        fc->SetTransferPath(dir.path());
        strategy_test::PrepareStrategyController(*fc, dir.path(), other != nullptr ? other : &listener);
        AddTransferParams params;
        params.atomicStorage = true;
        fc->InstallStrategy(FilesControllerStrategy::Create(fc.get(), params, false, errors));
    }
    ~AtomicFolder() {
        fc->InstallStrategy(nullptr);
        fc->SetListener(nullptr);
    }

    SyncFileEntry* Find(const std::string& path) { return fc->FindEntryByRelativePath(path); }
    AtomicStorageStrategy& strategy() { return dynamic_cast<AtomicStorageStrategy&>(*fc->GetStrategy()); }

    // A peer's entry just inserted into the tree: created, not on disk.
    SyncFileEntry* Remote(const std::string& path, FileType type, uint64_t size, uint32_t mtime, bool hashed = true,
                          bool foreignOwner = true) {
        const PathVectorT<std::string> vector(path, '/');
        // Its folders are the folder's already.
        for (size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
            if (Find(path.substr(0, cut)) == nullptr)
                fc->InsertEntry(SyncFileEntry(*ctx, PathVectorT<std::string>(path.substr(0, cut), '/'), FT_DIRECTORY));
        }
        SyncFileEntry built = type == FT_FILE ? SyncFileEntry(*ctx, vector, hashed ? Hash() : ByteVector(), 1, size, type)
                                              : SyncFileEntry(*ctx, vector, type);
        built.SetMTime(mtime);
        if (foreignOwner) built.SetOwner(testsupport::CountingPeer(9), *ctx);
        built.SetFlag(SyncFileEntry::remoteNotInserted, true);
        SyncFileEntry* e = fc->InsertEntry(built);
        e->SetPendingDiskOperation(true);
        return e;
    }
    // A file only on disk as the scan hands it to the read-only handling.
    void LocalOnly(const std::string& path, uint64_t size, uint32_t mtime) {
        NewEntryJobContext context;
        context.path = fc->GetFullPath(path);
        context.pathVector = PathVectorT<std::string>(path, '/');
        const PathVectorT<std::string> vector(path, '/');
        auto fresh = std::make_shared<SyncFileEntry>(*ctx, vector, Hash(), 1, size, FT_FILE);
        fresh->SetMTime(mtime);
        fresh->SetSelected(true);
        fresh->SetExists(true, 0, *ctx);
        context.newEntry = fresh;
        context.entryKind = FT_FILE;
        strategy().OnFileUpdated(context);
    }
    // The version of the file on disk the entry keeps.
    void OnDisk(SyncFileEntry* e, uint32_t mtime, bool hashed = true) {
        PVInfo disk(*e, *ctx, true, false);
        disk.mtime = mtime;
        if (!hashed) disk.hash.clear();
        e->SetPVInfo(disk, *ctx);
    }
    SyncFileEntry* Cached(const std::string& path) {
        SyncFileEntryTree* local = SyncFileEntryTree::FromRoot(strategy().GetLocalTreeRoot());
        SyncFileEntry* e = local->FindByPath(std::string_view(path));
        return e != nullptr && !SyncFileEntryTree::IsStub(e) ? e : nullptr;
    }
    static ByteVector Hash() { return ByteVector(std::string(20, 'h')); }
};

TEST(AtomicStorageStrategy, FactoryInstallsItForReadOnlyAtomicFoldersOnly) {
    AtomicFolder folder;
    ASSERT_NE(folder.fc->GetStrategy(), nullptr);
    EXPECT_NE(dynamic_cast<AtomicStorageStrategy*>(folder.fc->GetStrategy().get()), nullptr);
    EXPECT_TRUE(folder.errors->errors.empty());
    EXPECT_EQ(folder.fc->GetStrategy()->GetStrategy(), 1);
    EXPECT_EQ(folder.fc->GetKind(), 1);
    // Its own local files tree, named by the transfer's path.
    SyncFileEntry* root = folder.strategy().GetLocalTreeRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_NE(SyncFileEntryTree::FromRoot(root), folder.fc->GetAuxTree());
    EXPECT_EQ(root->GetFullPath(), folder.dir.path());
}

// The strategy's tree borrows the main tree's blocks; when it goes, the
// main tree still reuses what it frees.
TEST(AtomicStorageStrategy, MainTreeKeepsFreeingAfterTheStrategyGoes) {
    AtomicFolder folder;
    folder.LocalOnly("local.bin", 10, 1000);
    ASSERT_NE(folder.Cached("local.bin"), nullptr);
    folder.fc->InstallStrategy(nullptr);
    SyncFileEntry* e = folder.Remote("later.bin", FT_FILE, 10, 1000);
    const uint64_t freed = folder.fc->GetTree()->GetFreedSize();
    folder.fc->RemoveEntryFromTree(e);
    EXPECT_GT(folder.fc->GetTree()->GetFreedSize(), freed);
}

TEST(AtomicStorageStrategy, FolderAndScanRootAreTheTransfersPath) {
    AtomicFolder folder;
    // The bridge's normalised path differs from what the transfer gave.
    folder.fc->SetTransferPath(folder.dir.path() + "/./");
    EXPECT_EQ(folder.strategy().GetFolderPath(), folder.dir.path() + "/./");
    EXPECT_EQ(folder.strategy().GetScanRootPath(), folder.dir.path() + "/./");
    EXPECT_EQ(folder.fc->GetPath(), folder.dir.path());
}

TEST(AtomicStorageStrategy, LocalOnlyFilesGoToTheStrategysTree) {
    AtomicFolder folder;
    folder.LocalOnly("kept.bin", 10, 1000);
    EXPECT_NE(folder.Cached("kept.bin"), nullptr);
    // The controller's second tree is not the one filled here.
    EXPECT_EQ(folder.fc->GetAuxTree()->FindByPath(std::string_view("kept.bin")), nullptr);
    // Gone from disk: gone from the strategy's tree too.
    NewEntryJobContext context;
    context.path = folder.fc->GetFullPath("kept.bin");
    context.pathVector = PathVectorT<std::string>("kept.bin", '/');
    folder.strategy().OnEntryRemovedLocally(&context, nullptr);
    EXPECT_EQ(folder.Cached("kept.bin"), nullptr);
}

// What the strategy decides for an inserted remote entry whose path has
// no disk version and may be cached as a local-only file.
TEST(AtomicStorageStrategy, CachedLocalFileDecidesAnEntryWithoutDiskVersion) {
    struct Case {
        const char* name;
        bool cached;
        uint64_t cachedSize;
        bool perform;
    } cases[] = {
        {"nothing cached", false, 0, true},
        {"cached file is the wanted version", true, 10, false},
        {"cached file has another size", true, 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtomicFolder folder;
        if (c.cached) folder.LocalOnly("a.bin", c.cachedSize, 1000);
        SyncFileEntry* e = folder.Remote("a.bin", FT_FILE, 10, 1000);
        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        lines.Clear();

        EXPECT_EQ(folder.strategy().ShouldPerformFileEntryJobForInsertedEntry(e, nullptr), c.perform);
        EXPECT_EQ(Logged(lines, "(R/O-A): perform FileEntryJob for \"a.bin\""), !c.cached);
        // A cached entry is consumed whatever it decided.
        EXPECT_EQ(Logged(lines, "(R/O-A): Removing cached entry \"" + folder.dir.path() +
                                    "/a.bin\" from local files tree 2"),
                  c.cached);
        EXPECT_EQ(folder.Cached("a.bin"), nullptr);
        EXPECT_EQ(e->HasFlag(SyncFileEntry::remoteNotInserted), c.perform);
        // The base rule that clears the pending disk operation is not applied.
        EXPECT_TRUE(e->HasFlag(SyncFileEntry::pendingDiskOperation));
        EXPECT_TRUE(folder.listener.asked.empty());
    }
}

TEST(AtomicStorageStrategy, FileAlreadyOnDiskIsSettledWithoutAJob) {
    AtomicFolder folder;
    SyncFileEntry* e = folder.Remote("sub/b.bin", FT_FILE, 10, 1000);
    folder.OnDisk(e, 1000);
    e->SetModified(false, true);
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    lines.Clear();

    EXPECT_FALSE(folder.strategy().OnAtomicEntry(e, nullptr));
    const std::string diskPath = folder.dir.path() + "/sub/b.bin";
    EXPECT_TRUE(Logged(lines, "(R/O-A): looks like entry \"sub/b.bin\" has desired state: "));
    EXPECT_TRUE(Logged(lines, "(R/O-A): setting disk path: \"" + diskPath + "\""));
    EXPECT_EQ(e->GetNameOnDiskView(), diskPath);
    EXPECT_FALSE(e->HasFlag(SyncFileEntry::remoteNotInserted));
    EXPECT_TRUE(e->IsModified());
    e->SetPendingDiskOperation(false);
    EXPECT_TRUE(e->ExistsOnDisk(false));
}

TEST(AtomicStorageStrategy, OnlyFilesAreSettled) {
    AtomicFolder folder;
    SyncFileEntry* dir = folder.Remote("d", FT_DIRECTORY, 0, 1000);
    folder.OnDisk(dir, 1000);
    EXPECT_TRUE(folder.strategy().OnAtomicEntry(dir, nullptr));
    EXPECT_TRUE(dir->HasFlag(SyncFileEntry::remoteNotInserted));
    EXPECT_TRUE(dir->GetNameOnDiskView().empty());
}

// A disk version without a hash that otherwise matches: the owner is asked
// for the full hash when it is another agent; the agent's own entry needs
// no one's hash.
TEST(AtomicStorageStrategy, UnhashedMatchWaitsForTheOwnersHash) {
    struct Case {
        const char* name;
        bool foreignOwner;
        bool asked;
    } cases[] = {
        {"owner is another agent", true, true},
        {"the agent's own entry", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtomicFolder folder;
        SyncFileEntry* e = folder.Remote("c.bin", FT_FILE, 10, 1000, false, c.foreignOwner);
        folder.OnDisk(e, 1000, false);
        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        lines.Clear();

        EXPECT_FALSE(folder.strategy().OnAtomicEntry(e, nullptr));
        EXPECT_EQ(e->HasFlag(SyncFileEntry::waitingFullIndex), c.asked);
        EXPECT_EQ(folder.listener.asked, c.asked ? std::vector<std::string>{"c.bin"} : std::vector<std::string>{});
        EXPECT_EQ(Logged(lines, "will wait for the full file hash from the owner"), c.asked);
        EXPECT_EQ(Logged(lines, "(R/O-A): requesting hash for"), c.asked);
        // Waiting leaves the entry as it was; settling marks it present.
        EXPECT_EQ(e->HasFlag(SyncFileEntry::remoteNotInserted), c.asked);
        EXPECT_EQ(e->GetPVInfo().size, 10u);
        EXPECT_EQ(e->GetPVInfo().mtime, 1000u);
    }
}

// A transfer whose peers keep their availability exchange.
class HashTransfer final : public NullTransfer {
public:
    bool CanProcessFiles() const override { return true; }
    bool HasDiscovery() const override { return true; }
    bool ShouldRequestEntry(const SyncFileEntry&) const override { return false; }
};

class NotifyPeer final : public SyncPeer {
public:
    using SyncPeer::SyncPeer;
    size_t NotifyQueued() const { return notifyQueue_.Size(); }
};

class AtomicHashRequestTest : public MessageThreadFixture {};

// The inserted entry that waits for its owner's hash asks the folder's
// transfer, and the owner's peer, not another online peer, has the file
// queued for its next availability exchange.
TEST_F(AtomicHashRequestTest, TheOwnersPeerIsAskedThroughTheTransfer) {
    constexpr uint32_t kVersion = 0x04000000;
    HashTransfer transfer;
    AtomicFolder folder(&transfer);
    transfer.controller = folder.fc;
    const PeerID ownerId = testsupport::CountingPeer(9);
    std::vector<std::shared_ptr<NotifyPeer>> peers;
    for (const PeerID& id : {ownerId, testsupport::CountingPeer(10)}) {
        peers.push_back(std::make_shared<NotifyPeer>(folder.settings, id, &transfer, kPeerPlain, nullptr));
        peers.back()->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, kVersion, ByteVector(),
                                     kPeerPlain);
        ASSERT_TRUE(peers.back()->HasDownloadTasks());
        transfer.peers.push_back(peers.back());
    }
    SyncFileEntry* e = folder.Remote("c.bin", FT_FILE, 10, 1000, false, true);
    folder.OnDisk(e, 1000, false);

    EXPECT_FALSE(folder.strategy().ShouldPerformFileEntryJobForInsertedEntry(e, &ownerId));
    EXPECT_TRUE(e->HasFlag(SyncFileEntry::waitingFullIndex));
    EXPECT_EQ(peers[0]->NotifyQueued(), 1u);
    EXPECT_EQ(peers[1]->NotifyQueued(), 0u);

    transfer.peers.clear();
    for (const std::shared_ptr<NotifyPeer>& peer : peers) {
        peer->StopDownloadTasks();
        peer->Detach();
    }
    transfer.controller.reset();
}

TEST(AtomicStorageStrategy, DifferentDiskVersionGetsAJob) {
    AtomicFolder folder;
    SyncFileEntry* e = folder.Remote("d.bin", FT_FILE, 10, 1000);
    folder.OnDisk(e, 5000);
    EXPECT_TRUE(folder.strategy().OnAtomicEntry(e, nullptr));
    EXPECT_TRUE(folder.listener.asked.empty());
    EXPECT_TRUE(e->HasFlag(SyncFileEntry::remoteNotInserted));
}

// Two empty files that differ in times are the same file only when the
// folder writes no attributes to disk.
TEST(AtomicStorageStrategy, EmptyFilesDifferingInTimes) {
    for (bool writeAttributes : {false, true}) {
        SCOPED_TRACE(writeAttributes ? "attributes written" : "no attributes written");
        AtomicFolder folder;
        folder.settings->Set<bool>(tsid::fs_write_file_attributes, writeAttributes);
        ASSERT_FALSE(folder.fc->IsFSMetaEnabled());
        SyncFileEntry* e = folder.Remote("empty", FT_EMPTY_FILE, 0, 1000);
        PVInfo disk(*e, *folder.ctx, true, false);
        ASSERT_EQ(disk.type, static_cast<uint32_t>(FT_EMPTY_FILE));
        disk.mtime = 2000;
        EXPECT_EQ(AtomicStorageStrategy::HasDesiredStateOnDisk(folder.fc.get(), e, disk), !writeAttributes);
        disk.mtime = 1000;
        EXPECT_TRUE(AtomicStorageStrategy::HasDesiredStateOnDisk(folder.fc.get(), e, disk));
    }
}

TEST(AtomicStorageStrategy, WantedVersionIsEmptyUnlessCreated) {
    AtomicFolder folder;
    SyncFileEntry* e = folder.Remote("gone.bin", FT_FILE, 10, 1000);
    EXPECT_EQ(AtomicStorageStrategy::GetDesiredRecord(folder.fc.get(), *e).type, static_cast<uint32_t>(FT_FILE));
    e->MarkDeletedLocally(*folder.ctx);
    EXPECT_EQ(AtomicStorageStrategy::GetDesiredRecord(folder.fc.get(), *e).type, 0u);
    bool matched = true;
    EXPECT_FALSE(AtomicStorageStrategy::HasMinimalStateOnDisk(folder.fc.get(), e, PVInfo(), matched));
    EXPECT_FALSE(matched);
}

// The second duplicate check looks for the candidate name beside the file
// under the transfer's path, and only when that path differs.
TEST(AtomicStorageStrategy, DuplicateCheckUnderTheTransfersPath) {
    struct Case {
        const char* name;
        const char* transferSuffix;
        bool firstTaken;
        bool firstAborts;
        size_t checks;
    } cases[] = {
        {"same path", "", false, false, 1},
        {"other path", "/given", false, false, 2},
        {"taken at once", "/given", true, false, 1},
        {"first check aborted", "/given", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtomicFolder folder;
        SyncFileEntry* e = folder.Remote("sub/e.txt", FT_FILE, 10, 1000);
        const std::string transfer = folder.dir.path() + c.transferSuffix;
        folder.fc->SetTransferPath(transfer);
        folder.fc->taken = c.firstTaken;
        folder.fc->abortCheck = c.firstAborts;
        std::string name = "e (1).txt";
        bool abort = false;
        const std::string candidate = folder.dir.path() + "/sub/e (1).txt";
        const bool taken = folder.strategy().CheckFSDuplicates(e, *e, candidate, name, true, abort);
        EXPECT_EQ(taken, c.firstTaken);
        ASSERT_EQ(folder.fc->checked.size(), c.checks);
        EXPECT_EQ(folder.fc->checked[0], candidate);
        if (c.checks == 2) {
            EXPECT_EQ(folder.fc->checked[1], transfer + "/sub/e (1).txt");
        }
    }
}

}  // namespace atomic_storage_strategy_test
