/*
 * Checks the core's registry of folders and jobs: what may be added, how entries are found, and
 * how they leave it. One fixture puts fake transfers straight into a core that is not started, for
 * states that are hard to reach otherwise. The other starts a core and lets it build real folders
 * in temporary directories. In both, the registry owns what it is given, so a pointer is no longer
 * usable once its transfer was removed. The remaining tests cover permitted paths, saving of
 * state, default timeouts, job activity and pausing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/BaseTransfer.h"
#include "errors/ErrorInfo.h"
#include "core/agent/FileSync.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "net/ConnectionPool.h"
#include "net/TunnelledSocket.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/state/CoreStateFile.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "support/ParsedAddress.h"
#include "support/StreamOfferer.h"
#include "support/TestFiles.h"
#include "support/TestCluster.h"
#include "support/TestFolderKey.h"
#include "core/transfer/QuorbelCpuSyncFolder.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/time/MonotonicClock.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::TempDir;

namespace {

// Counts the fakes alive. TearDown expects 0, which shows that the registry deleted each fake it
// was given.
int g_liveFolders = 0;

// A transfer put into the registry directly, for the rules that need a
// folder or job in a state a real one reaches only with time (being removed,
// refusing to unload, an expired job run).
class FakeFolder final : public NullTransfer {
public:
    FakeFolder() { ++g_liveFolders; }
    ~FakeFolder() override { --g_liveFolders; }

    std::string name;
    std::string path;
    // GetTransferById finds a transfer by this value, while RemoveTransferByKey goes by id. Tests
    // that use one of them set the field it compares.
    uint64_t key = 0;
    uint64_t id = 0;
    std::shared_ptr<SyncSecret> secret;
    bool selective = false;
    bool controller = true;
    int kind = 0;
    // The answer of Unload. While it is false, DeactivateTransfer fails and the fake stays
    // registered.
    bool unloads = true;
    bool beingRemoved = false;
    int priority = 0;
    int jobState = 0;
    int64_t finishTime = 0;
    int pauses = 0;
    ErrorInfo initError;

    std::string GetName() const override { return name; }
    const std::string& GetPath() const override { return path; }
    uint64_t GetKey() const override { return key; }
    int GetJobState() const override { return jobState; }
    int64_t GetFinishTime() const override { return finishTime; }
    int32_t GetPriority() const override { return priority; }
    std::shared_ptr<SyncSecret> GetSecret() const override { return secret; }
    bool IsBeingRemoved() const override { return beingRemoved; }
    bool HasFilesController() const override { return controller; }
    int GetControllerKind() const override { return kind; }
    bool IsSelectiveSync() const override { return selective; }
    bool Unload(bool) override { return unloads; }
    void ApplyDescription(const AddTransferParams& params) override { name = params.name; }
    // Copies what it needs from the parameters without touching the disk. The secret is set only
    // when a folder key came along, and the name arrives separately through ApplyDescription.
    ErrorInfo InitNew(AddTransferParams& params) override {
        path = params.path;
        selective = params.selectiveSync;
        kind = params.accessType;
        if (params.folderKey) secret = params.folderKey->secret;
        return initError;
    }

    uint64_t GetId() const override { return id; }
    void Pause(int) override { ++pauses; }
};

// Keeps the announced transfers in the order in which they were announced. It does not own them;
// the tests only compare the pointers.
class AddedListener : public SyncCoreListener {
public:
    std::vector<BaseTransfer*> added;
    void OnTransferAdded(BaseTransfer* transfer) override { added.push_back(transfer); }
};

// Gives the read-only form of the same share's secret, to test that both forms count as one share.
// The argument has to be a valid secret, since the result of parsing it is used at once.
std::string ReadOnlyOf(const Secrets::String& secret) {
    return CreateSyncSecret(secret)->GetReadOnlyFullStringPlain();
}

// Works on a core that was created but not started, with FakeFolder objects in its registry. The
// root directory holds a "data" folder and a "link" that leads out of it to a second temporary
// directory, for the tests of permitted paths.
class TransferRegistryTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        // Set before the core is made, so that the files it writes end up in the temporary
        // directory.
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        ASSERT_EQ(::mkdir((root_.path() + "/data").c_str(), 0755), 0);
        ASSERT_EQ(::symlink(outside_.path().c_str(), (root_.path() + "/link").c_str()), 0);
        NewCore();
    }
    void TearDown() override {
        DropCore();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
        // Checked last, when the core is gone and can hold no transfer any more.
        EXPECT_EQ(g_liveFolders, 0);
    }

    void NewCore() {
        // SyncManager::syncManager is a single global instance, so the earlier core has to go
        // before another is created. In the first call core_ is null and this does nothing.
        DropCore();
        SyncManager::Create();
        core_ = SyncManager::syncManager;
    }
    void DropCore() {
        if (core_ == nullptr) return;
        {
            CoreLockGuard lock;
            // A fake that refuses to unload would stay at the front of the list and keep the loop
            // below from ending, so each is made to agree first. The cast relies on the tests of
            // this fixture registering nothing but FakeFolder objects.
            for (BaseTransfer* transfer : core_->GetTransfers()) static_cast<FakeFolder*>(transfer)->unloads = true;
            while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
        }
        SyncManager::Destroy();
        core_ = nullptr;
    }

    // A folder double at path with the secret (none when empty), registered.
    FakeFolder* Insert(const std::string& path, const std::string& secret = std::string()) {
        // The registry takes over the new object; the returned pointer is for setting fields and
        // comparing. The name is the last part of the path, so ".../data/old1" gives "old1".
        auto* folder = new FakeFolder();
        folder->path = path;
        folder->name = path.substr(path.rfind('/') + 1);
        if (!secret.empty()) folder->secret = CreateSyncSecret(Secrets::String(secret));
        core_->AddLoadedFolder(folder);
        return folder;
    }
    std::string Data(const std::string& rest) const { return root_.path() + "/data" + rest; }

    TempDir storage_{"reg-storage-"};
    TempDir root_{"reg-root-"};
    TempDir outside_{"reg-outside-"};
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
};

// Folders the core makes itself, on temporary directories, in a started core.
class TransferRegistryFolderTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_EQ(::symlink(outside_.path().c_str(), (root_.path() + "/link").c_str()), 0);
        // The directories are emptied before the core starts, because a state file found at the
        // start could bring folders back.
        FreshData();
        StartCore();
    }

    // An empty data directory; the folders made in the previous one gone.
    // A clean data folder, and no state file: each case starts with no folder.
    void FreshData() {
        // Removes whatever the core has stored, including its state file. Tests that call this
        // again stop the core first and start it afterwards, so that it neither writes into the
        // emptied folder nor keeps folders of the earlier round.
        for (const auto& stored : std::filesystem::directory_iterator(storage_.path()))
            std::filesystem::remove_all(stored.path());
        std::filesystem::remove_all(root_.path() + "/data");
        ASSERT_TRUE(std::filesystem::create_directory(root_.path() + "/data"));
    }

    // force: the folder may be made in a directory that is not empty.
    SyncFolder* Add(const std::string& path, const std::string& secret, const std::string& name,
                    ErrorInfo* errorOut = nullptr, uint8_t access = AddTransferParams::kReadWrite,
                    bool selective = false, uint32_t type = AddTransferParams::kSyncFolder, bool force = true) {
        // Describes the folder and adds it under the core lock. The error is copied out on success
        // too, so a caller can compare its code with SE_NO_ERROR. The result is null when the core
        // refused the folder.
        AddTransferParams params;
        params.path = path;
        params.secret = Secrets::String(secret);
        params.name = name;
        params.accessType = access;
        params.selectiveSync = selective;
        params.folderType = type;
        params.force = force;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        if (errorOut != nullptr) *errorOut = error;
        return folder != nullptr ? folder->AsSyncFolder() : nullptr;
    }
    std::string Data(const std::string& rest) const { return root_.path() + "/data" + rest; }

    TempDir root_{"reg-root-"};
    TempDir outside_{"reg-outside-"};
};

// Each case starts with one folder "first" at data/a/b and tries to add a second. Nesting is
// allowed between plain read-write folders and refused once selective sync or a read-only secret
// is involved, with different codes for a parent and a child. The path data/a/bc begins with the
// same letters as data/a/b but is not inside it, so it must be accepted.
TEST_F(TransferRegistryFolderTest, AddCases) {
    const Secrets::String existingSecret = GenerateSyncSecret();
    const std::string existing(existingSecret.GetUnprotected());
    const std::string fresh(GenerateSyncSecret().GetUnprotected());
    // The last part of the outside directory's path. Going up from the root by ".." and down by
    // this name reaches it when both temporary directories share a parent.
    const std::string outsideName = outside_.path().substr(outside_.path().rfind('/') + 1);
    struct Case {
        const char* what;
        std::string path;
        std::string secret;
        uint8_t access;
        bool selective;
        // Gives the folder at data/a/b the read-only form of its secret; existingSelective turns
        // on selective sync for it. Both describe the folder already there, while access and
        // selective describe the new one.
        bool existingReadOnly;
        bool existingSelective;
        // Entries are relative to the directory root: "data" permits root/data and what lies below
        // it. An empty list sets no such limit.
        std::vector<std::string> whitelist;
        uint32_t type;
        SYNC_ERROR expected;
    };
    const std::vector<Case> cases = {
        {"same path", Data("/a/b"), fresh, 0, false, false, false, {}, 0, SE_SM_DUPLICATE_FOLDER},
        {"same secret elsewhere", Data("/c"), existing, 0, false, false, false, {}, 0, SE_SM_DUPLICATE_FOLDER},
        {"read-only secret of the same share", Data("/c"), ReadOnlyOf(existingSecret), 0, false, false, false, {}, 0,
         SE_SM_DUPLICATE_FOLDER},
        {"another secret elsewhere", Data("/c"), fresh, 0, false, false, false, {}, 0, SE_NO_ERROR},
        {"no secret elsewhere", Data("/c"), "", 0, false, false, false, {}, 0, SE_NO_ERROR},
        {"sibling with a common prefix", Data("/a/bc"), fresh, 0, false, false, false, {}, 0, SE_NO_ERROR},
        {"parent of a read-write folder", Data("/a"), fresh, 0, false, false, false, {}, 0, SE_NO_ERROR},
        {"parent with selective sync", Data("/a"), fresh, 0, true, false, false, {}, 0, SE_SM_CHILD_NESTED_FOLDER},
        {"parent of a selective folder", Data("/a"), fresh, 0, false, false, true, {}, 0, SE_SM_CHILD_NESTED_FOLDER},
        {"parent of a read-only folder", Data("/a"), fresh, 0, false, true, false, {}, 0,
         SE_SM_SYNC_FOLDER_INSIDE_FOLDER},
        {"inside a read-write folder", Data("/a/b/c"), fresh, 0, false, false, false, {}, 0, SE_NO_ERROR},
        {"inside with selective sync", Data("/a/b/c"), fresh, 0, true, false, false, {}, 0,
         SE_SM_PARENT_NESTED_FOLDER},
        {"inside a read-only folder", Data("/a/b/c"), fresh, 0, false, true, false, {}, 0,
         SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
        {"empty path", "", fresh, 0, false, false, false, {}, 0, SE_FS_NO_FOLDER},
        // Cloud paths that name no storage: refused before anything is made.
        {"cloud scheme alone", "cloud:", fresh, 0, false, false, false, {}, 0, SE_FS_MALFORMED_CLOUD_PATH},
        {"unknown cloud provider", "cloud://xx/a/b", fresh, 0, false, false, false, {}, 0,
         SE_FS_MALFORMED_CLOUD_PATH},
        {"S3 region without its bucket", "cloud://s3/eu-west-1", fresh, 0, false, false, false, {}, 0,
         SE_FS_MALFORMED_CLOUD_PATH},
        {"S3 region without its bucket, one slash", "cloud:/s3/eu-west-1/", fresh, 0, false, false, false, {}, 0,
         SE_FS_MALFORMED_CLOUD_PATH},
        {"OneDrive without its drive", "cloud://od/tenant/sites", fresh, 0, false, false, false, {}, 0,
         SE_FS_MALFORMED_CLOUD_PATH},
        {"provider in capitals", "cloud://S3/eu-west-1/photos", fresh, 0, false, false, false, {}, 0,
         SE_FS_MALFORMED_CLOUD_PATH},
        {"unknown folder type", Data("/c"), fresh, 0, false, false, false, {}, 5, SE_SM_INVALID_FOLDER_TYPE},
        {"invalid secret", Data("/c"), "not a secret", 0, false, false, false, {}, 0, SE_SM_INVALID_SECRET},
        {"dot-dot out of the root", root_.path() + "/../" + outsideName, fresh, 0, false, false, false, {}, 0,
         SE_FS_RESTRICTED_AREA},
        {"dot-dot out of the root to a new folder", root_.path() + "/data/../../" + outsideName + "/new", fresh, 0,
         false, false, false, {}, 0, SE_FS_RESTRICTED_AREA},
        {"link out of the root", root_.path() + "/link", fresh, 0, false, false, false, {}, 0,
         SE_FS_RESTRICTED_AREA},
        {"new folder behind a link out of the root", root_.path() + "/link/new", fresh, 0, false, false, false, {},
         0, SE_FS_RESTRICTED_AREA},
        {"dot-dot that stays inside", Data("/x/../c"), fresh, 0, false, false, false, {}, 0, SE_NO_ERROR},
        {"whitelisted folder", Data("/c"), fresh, 0, false, false, false, {"data"}, 0, SE_NO_ERROR},
        {"outside the whitelist", root_.path() + "/other", fresh, 0, false, false, false, {"data"}, 0,
         SE_FS_RESTRICTED_AREA},
        {"whitelist entry reached through dot-dot", root_.path() + "/data/../other", fresh, 0, false, false, false,
         {"data"}, 0, SE_FS_RESTRICTED_AREA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new core on empty directories, so an accepted folder cannot conflict
        // with the next case. The directory root, its policy and the whitelist belong to the core
        // and have to be set again.
        StopCore();
        FreshData();
        StartCore();
        ASSERT_TRUE(core_->SetDirectoryRoot(root_.path()));
        // Policy 1 permits folders below the root but not the root itself.
        core_->SetDirectoryRootPolicy(1);
        core_->SetDirectoryWhitelist(c.whitelist);
        const std::string existingText = c.existingReadOnly ? ReadOnlyOf(existingSecret) : existing;
        SyncFolder* first = Add(Data("/a/b"), existingText, "first", nullptr, AddTransferParams::kReadWrite,
                                c.existingSelective);
        ASSERT_NE(first, nullptr);

        ErrorInfo error;
        SyncFolder* added = Add(c.path, c.secret, "second", &error, c.access, c.selective, c.type);
        EXPECT_EQ(error.code, c.expected) << error.ToString();
        EXPECT_EQ(added != nullptr, c.expected == SE_NO_ERROR);
        // An accepted folder makes two and a refused one leaves the first alone, so a failed
        // addition must not stay in the list.
        EXPECT_EQ(Locked([&] { return core_->GetFolders().size(); }), c.expected == SE_NO_ERROR ? 2u : 1u);
        if (c.expected == SE_SM_DUPLICATE_FOLDER) {
            // The message for a duplicate also names the folder that was there before, here
            // "first".
            EXPECT_EQ(error.message, SyncErrorMessage(SE_SM_DUPLICATE_FOLDER) + " Conflicting job: first");
        }
    }
}

TEST_F(TransferRegistryFolderTest, ARemoteFunctionFolderIsMadeOfItsOwnKind) {
    StopCore();
    FreshData();
    StartCore();
    ASSERT_TRUE(core_->SetDirectoryRoot(root_.path()));
    ErrorInfo error;
    SyncFolder* added = Add(Data("/r"), std::string(GenerateSyncSecret().GetUnprotected()), "remote", &error,
                            AddTransferParams::kReadWrite, false, AddTransferParams::kCpuSyncFolder);
    ASSERT_NE(added, nullptr) << error.ToString();
    // The folder type is a value the object reports about itself; the cast checks that the object
    // really is of the class made for this kind.
    EXPECT_NE(dynamic_cast<QuorbelCpuSyncFolder*>(added), nullptr);
    EXPECT_EQ(added->GetFolderType(), SyncFolder::kServiceFolder);
}

// A member of a scale-out cluster may add a folder at the path of one that
// belongs to a configured cluster; any other folder at that path conflicts.
TEST_F(TransferRegistryFolderTest, OnlyAClusterMemberSharesThePathOfAClusterFolder) {
    StopCore();
    FreshData();
    StartCore();
    // A folder whose description names a cluster, and one without.
    const BencodedDict cluster = testsupport::TestHaCluster(5, "east");
    // Adds a folder with a secret of its own, so two folders made by this conflict by path or not
    // at all. The cluster description is copied for each folder instead of being shared between
    // them.
    auto addWith = [&](const std::string& path, const BencodedDict* info) {
        AddTransferParams params;
        params.path = path;
        params.secret = GenerateSyncSecret();
        params.name = "first";
        params.force = true;
        if (info != nullptr) params.clusterInfo = std::make_shared<BencodedDict>(*info);
        ErrorInfo error;
        return Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
    };
    BaseTransfer* clustered = addWith(Data("/a/b"), &cluster);
    BaseTransfer* plain = addWith(Data("/a/c"), nullptr);
    ASSERT_NE(clustered, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(clustered->HasClusterConfig());
    EXPECT_EQ(clustered->GetClusterName(), "east");
    EXPECT_FALSE(plain->HasClusterConfig());
    struct Case {
        const char* name;
        const char* path;
        bool member;
        SYNC_ERROR expected;
    };
    const Case cases[] = {
        {"a member beside a cluster folder", "/a/b", true, SE_NO_ERROR},
        {"a plain folder beside a cluster folder", "/a/b", false, SE_SM_DUPLICATE_FOLDER},
        {"a member beside a folder outside a cluster", "/a/c", true, SE_SM_DUPLICATE_FOLDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddTransferParams params;
        params.path = Data(c.path);
        params.secret = GenerateSyncSecret();
        params.clusterMember = c.member;
        // Only asks for a verdict and adds nothing, so all three cases meet the same two folders.
        // The secret is new each time, which leaves the path as the one possible conflict.
        const ErrorInfo error = Locked([&] { return core_->CheckFolderConflicts(nullptr, params); });
        EXPECT_EQ(error.code, c.expected) << error.ToString();
    }
}

// A network thread hands a stream a member opened to the transfer its
// cluster lists for the stream's folder. A folder removed while the agent
// runs must leave that list before it is destroyed: the thread that offers
// streams all along never reaches a transfer on its way out (a thread
// sanitizer build reports the call into the destroyed folder otherwise).
TEST_F(TransferRegistryFolderTest, ARemovedFolderLeavesItsClusterBeforeItIsDestroyed) {
    const BencodedDict config = testsupport::TestHaCluster(6, "west");
    // Keeps the offerers, and with them their streams, until the removed folders have finished
    // ending. They are held by pointer, so the vector can grow without moving them.
    std::vector<std::unique_ptr<testsupport::StreamOfferer>> offerers;
    for (const char* name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        AddTransferParams params;
        params.path = Data(std::string("/") + name);
        params.secret = GenerateSyncSecret();
        params.name = name;
        params.force = true;
        params.clusterInfo = std::make_shared<BencodedDict>(config);
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        ASSERT_NE(folder, nullptr) << error.ToString();
        ASSERT_TRUE(WaitFolderLoaded(folder));
        // This reference keeps the cluster alive after the folder has left, so the offering thread
        // can go on calling it during the removal.
        std::shared_ptr<BaseTransfer::ClusterCoordinator::Cluster> cluster =
            Locked([&] { return folder->GetClusterCoordinator()->GetCluster(); });
        ASSERT_NE(cluster, nullptr);
        // The folder refuses the stream and keeps nothing of it.
        const PeerID peer = testsupport::CountingPeer(0x40);
        // The callback refers to cluster and peer, which are local to this round of the loop. That
        // is why Stop has to be called before the round ends.
        auto& offerer = *offerers.emplace_back(std::make_unique<testsupport::StreamOfferer>(
            peer, folder->GetFolderIdentifier(), [&](TunnelledSocket* stream) {
                cluster->OnTunnelSocketAcceptedNT(peer, testsupport::StreamOfferer::kPeerVersion, stream, 2);
            }));
        // The folder is removed while the other thread is still offering streams for it; this
        // overlap is the point of the test.
        EXPECT_TRUE(Locked([&] { return core_->DeactivateTransfer(folder, false); }));
        offerer.Stop();
        // With the folder off the list the cluster finds nobody for the stream and returns false.
        EXPECT_FALSE(cluster->OnTunnelSocketAcceptedNT(peer, testsupport::StreamOfferer::kPeerVersion,
                                                       offerer.Stream(), 1));
        // The test's reference is dropped under the core lock, because it may be the last one and
        // would then destroy the cluster.
        Locked([&] { cluster.reset(); });
    }
    // Parts of a removed folder end later on their own, so the test waits for them before it lets
    // the offerers and their streams go.
    EXPECT_TRUE(WaitForRetiredControllers());
    offerers.clear();
}

// The network thread reads the key of a transfer its cluster lists (the
// log line of a refused stream names the folder by it). A folder joins its
// cluster with the key the cluster gave it, and leaves the cluster before
// its key goes back to this agent's own id (a thread sanitizer build reports
// the key written under the thread's read otherwise).
TEST_F(TransferRegistryFolderTest, AFolderIsListedInItsClusterOnlyWithItsKeyInItsFinalForm) {
    const BencodedDict config = testsupport::TestHaCluster(7, "south");
    // Adds a folder that names the same cluster each time. It may return null, as EXPECT does not
    // stop the test, so callers have to check the result.
    const auto add = [&](const char* name, const Secrets::String& secret) {
        AddTransferParams params;
        params.path = Data(std::string("/") + name);
        params.secret = secret;
        params.name = name;
        params.force = true;
        params.clusterInfo = std::make_shared<BencodedDict>(config);
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.ToString();
        return folder;
    };
    BaseTransfer* first = add("first", GenerateSyncSecret());
    ASSERT_NE(first, nullptr);
    std::shared_ptr<BaseTransfer::ClusterCoordinator::Cluster> cluster =
        Locked([&] { return first->GetClusterCoordinator()->GetCluster(); });
    ASSERT_NE(cluster, nullptr);

    // Streams for the second folder, of a kind no transfer takes, from before
    // it is added until after it left.
    const Secrets::String secret = GenerateSyncSecret();
    const PeerID peer = testsupport::CountingPeer(0x41);
    // The share id follows from the secret alone, so streams for the second folder can be offered
    // before that folder exists.
    testsupport::StreamOfferer offerer(peer, CreateSyncSecret(secret)->GetShareID(), [&](TunnelledSocket* stream) {
        cluster->OnTunnelSocketAcceptedNT(peer, testsupport::StreamOfferer::kPeerVersion, stream, 2);
    });
    BaseTransfer* second = add("second", secret);
    // A plain condition instead of an ASSERT, so that the offerer is stopped and the cluster
    // released under the lock even when the folder could not be added.
    if (second != nullptr) {
        EXPECT_TRUE(WaitFolderLoaded(second));
        Locked([&] {
            // The second folder names the same configuration and must join the cluster object that
            // already exists, not a new one.
            EXPECT_EQ(second->GetClusterCoordinator()->GetCluster(), cluster);
            // An empty description takes the folder out of its cluster while it stays registered
            // and the streams keep coming.
            second->RecreateCluster(BencodedDict(), true);
            EXPECT_FALSE(second->HasClusterConfig());
        });
    }
    offerer.Stop();
    EXPECT_FALSE(
        cluster->OnTunnelSocketAcceptedNT(peer, testsupport::StreamOfferer::kPeerVersion, offerer.Stream(), 1));
    Locked([&] { cluster.reset(); });
}

// An on-demand folder may be described before it has a place on the disk, so only the ordinary
// read-write type is refused without a path.
TEST_F(TransferRegistryTest, AnEmptyPathPassesTheDescriptionCheckOnlyOnDemand) {
    for (const auto& [access, expected] : {std::pair{AddTransferParams::kReadWrite, SE_FS_NO_FOLDER},
                                           std::pair{AddTransferParams::kOnDemandReadWrite, SE_NO_ERROR},
                                           std::pair{AddTransferParams::kOnDemandReadOnly, SE_NO_ERROR}}) {
        AddTransferParams params;
        params.accessType = access;
        EXPECT_EQ(core_->ValidateFolderDescription(params, false).code, expected) << int(access);
    }
}

// The second folder repeats both path and secret of the first. The count is taken over all
// transfers, not just the folders, so a leftover of either kind would show.
TEST_F(TransferRegistryFolderTest, ARefusedFolderLeavesNothingRegistered) {
    const std::string secret(GenerateSyncSecret().GetUnprotected());
    ASSERT_NE(Add(Data("/a"), secret, "first"), nullptr);
    ErrorInfo error;
    EXPECT_EQ(Add(Data("/a"), secret, "again", &error), nullptr);
    EXPECT_EQ(Locked([&] { return core_->GetTransfers().size(); }), 1u);
}

// Add asks for read-write access by default, but the secret permits only reading, and the secret
// decides.
TEST_F(TransferRegistryFolderTest, AReadOnlySecretMakesAReadOnlyFolder) {
    const std::string readOnly = ReadOnlyOf(GenerateSyncSecret());
    SyncFolder* folder = Add(Data("/a"), readOnly, "ro");
    ASSERT_NE(folder, nullptr);
    Locked([&] {
        ASSERT_NE(folder->GetSecret(), nullptr);
        EXPECT_FALSE(folder->GetSecret()->IsReadWrite());
        EXPECT_FALSE(folder->IsReadWrite());
        EXPECT_EQ(folder->GetAccessType(), 0);
    });
}

// All three cases use the same directory and share. That works because the first two are refused
// and leave nothing registered, so only the forced one at the end adds a folder.
TEST_F(TransferRegistryFolderTest, ANonEmptyDirectoryNeedsTheForceFlag) {
    ASSERT_TRUE(std::filesystem::create_directory(Data("/full")));
    ASSERT_TRUE(testsupport::WriteFile(Data("/full/old.txt"), "kept"));
    const Secrets::String secret = GenerateSyncSecret();
    struct Case {
        const char* what;
        std::string secret;
        bool force;
        SYNC_ERROR expected;
    };
    // A read-only secret has an error code of its own for a directory that is not empty, and the
    // force flag lifts the refusal.
    const std::vector<Case> cases = {
        {"read-write key", std::string(secret.GetUnprotected()), false, SE_FS_FOLDER_NOT_EMPTY},
        {"read-only key", ReadOnlyOf(secret), false, SE_FS_RO_FOLDER_NOT_EMPTY},
        {"read-only key, forced", ReadOnlyOf(secret), true, SE_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorInfo error;
        SyncFolder* folder = Add(Data("/full"), c.secret, "full", &error, AddTransferParams::kReadWrite, false,
                                 AddTransferParams::kSyncFolder, c.force);
        EXPECT_EQ(error.code, c.expected) << error.ToString();
        EXPECT_EQ(folder != nullptr, c.expected == SE_NO_ERROR);
    }
    // The forced folder takes the directory over as it is; the file that was there keeps its
    // content.
    EXPECT_EQ(testsupport::ReadFile(Data("/full/old.txt")), "kept");
}

TEST_F(TransferRegistryFolderTest, LookupsFindTheFirstMatchInPriorityOrder) {
    SyncFolder* low = Add(Data("/low"), "", "low");
    SyncFolder* high = Add(Data("/high"), "", "high");
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    // Priorities are applied at the next insertion.
    Locked([&] { high->SetPriority(5); });
    // A changed priority does not move a folder by itself. Adding a third one sorts the list
    // again, and the folder "high", added second, comes to the front.
    SyncFolder* third = Add(Data("/third"), "", "third");
    ASSERT_NE(third, nullptr);
    // Taken only now, after the last Add; the lookups and the list they are compared with are then
    // read under one lock.
    CoreLockGuard lock;
    ASSERT_NE(low->GetKey(), high->GetKey());
    ASSERT_EQ(core_->GetFolders().front(), high);

    // A value that is no valid index here, so the lookup must have written it for the next check
    // to pass.
    size_t index = 99;
    EXPECT_EQ(core_->FindTransferByKey(low->GetKey(), &index), low);
    EXPECT_EQ(core_->GetFolders()[index], low);
    EXPECT_EQ(core_->GetTransferById(high->GetKey()), high);
    EXPECT_EQ(core_->FindFolderByPath(Data("/low")), low);
    // The path is compared as text, so the same directory written with a slash at the end is not
    // found.
    EXPECT_EQ(core_->FindFolderByPath(Data("/low/")), nullptr);
    // Finds the folder that contains a path. The folder's own path does not count as inside it,
    // and "highest/x" shares only its first letters with "high", so both of those find nothing.
    EXPECT_EQ(core_->FindFolderByAnyPath(Data("/high/x/y")), high);
    EXPECT_EQ(core_->FindFolderByAnyPath(Data("/high")), nullptr);
    EXPECT_EQ(core_->FindFolderByAnyPath(Data("/highest/x")), nullptr);
    ASSERT_NE(low->GetSecret(), nullptr);
    EXPECT_EQ(core_->GetTransferByShareID(low->GetSecret()->GetShareID()), low);
    EXPECT_EQ(core_->FindFolderBySecretId(low->GetSecret()->GetShareID()), low);
}

TEST_F(TransferRegistryTest, LookupsBySecretSkipFoldersBeingRemoved) {
    const std::string secret(GenerateSyncSecret().GetUnprotected());
    FakeFolder* folder = Insert(Data("/a"), secret);
    // The id and the key are made different, so the lookup below shows which of the two it
    // compares.
    folder->id = 21;
    folder->key = 11;
    EXPECT_EQ(core_->GetTransferById(11), folder);
    EXPECT_EQ(core_->GetTransferById(99), nullptr);
    EXPECT_EQ(core_->GetTransferByShareID(folder->secret->GetShareID()), folder);
    // A folder on its way out no longer stands for its share, which leaves room for adding the
    // same share again. It is still in the registry, only these lookups pass over it.
    folder->beingRemoved = true;
    EXPECT_EQ(core_->GetTransferByShareID(folder->secret->GetShareID()), nullptr);
    EXPECT_EQ(core_->FindFolderBySecretId(folder->secret->GetShareID()), nullptr);
}

// A refused unload must change nothing: the folder is still found by its path and still counted.
// The second try, with unloading allowed, empties both lists, and the pointer must not be used
// after it.
TEST_F(TransferRegistryTest, AFolderThatCannotUnloadStaysRegistered) {
    FakeFolder* folder = Insert(Data("/a"));
    folder->unloads = false;
    CoreLockGuard lock;
    EXPECT_FALSE(core_->DeactivateTransfer(folder, false));
    EXPECT_EQ(core_->FindFolderByPath(Data("/a")), folder);
    EXPECT_EQ(core_->GetTransfers().size(), 1u);
    folder->unloads = true;
    EXPECT_TRUE(core_->DeactivateTransfer(folder, false));
    EXPECT_THAT(core_->GetFolders(), IsEmpty());
    EXPECT_THAT(core_->GetTransfers(), IsEmpty());
}

TEST_F(TransferRegistryFolderTest, AnnouncementsWaitWhileACollectorIsHeld) {
    AddedListener listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "added"}));
    // New transfers are collected for as long as somebody holds this object, and the listener
    // hears of them only when it is released.
    std::shared_ptr<PendingTransferEvents> pending = Locked([&] { return core_->JoinNewJobsEntriesEvents(); });
    BaseTransfer* first = Add(Data("/a"), "", "a");
    BaseTransfer* dropped = Add(Data("/b"), "", "b");
    BaseTransfer* second = Add(Data("/c"), "", "c");
    Locked([&] { EXPECT_THAT(listener.added, IsEmpty()); });
    // Removed before the collector is released, so this folder must not be announced at all; the
    // listener would otherwise get a pointer to a transfer that is gone.
    Locked([&] { EXPECT_TRUE(core_->DeactivateTransfer(dropped, false)); });
    EXPECT_TRUE(WaitForRetiredControllers());
    // Dropping the last reference sends the announcements, in the order in which the folders were
    // added, and does so under the core lock.
    Locked([&] { pending.reset(); });
    Locked([&] { EXPECT_THAT(listener.added, ElementsAre(first, second)); });
    // With no collector held, a new folder is announced right away.
    BaseTransfer* later = Add(Data("/d"), "", "d");
    Locked([&] { EXPECT_THAT(listener.added, ElementsAre(first, second, later)); });
    // The folders keep the core's listeners in lists of their own and tell
    // them of their end: the core ends before the listener does.
    StopCore();
}

TEST_F(TransferRegistryTest, PruningKeepsTheNewestExpiredRuns) {
    auto layer = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*layer);
    std::shared_ptr<TransferSettings> core = TransferSettings::CreateChild(*layer);
    // The limit of two expired runs is set on the core's own layer; the parent layer keeps its
    // default.
    ASSERT_TRUE(core->Set<int>(tsid::keep_expired_transfer_num, 2));
    core_->SetSettingsLayer(core);

    std::vector<FakeFolder*> runs;
    // The finish times are out of order, so neither the first nor the last two added are the right
    // ones to keep. Of 50, 10, 40, 20 and 30 the runs 40 and 50 stay, and the other three are
    // deleted.
    for (int64_t finished : {50, 10, 40, 20, 30}) {
        auto* run = new FakeFolder();
        run->jobState = BaseTransfer::kJobStateExpired;
        run->finishTime = finished;
        runs.push_back(run);
        core_->AddLoadedJob(run);
    }
    // A job that is not expired. It must neither be pruned nor count towards the limit of two, so
    // three jobs remain in the end.
    auto* active = new FakeFolder();
    core_->AddLoadedJob(active);
    {
        CoreLockGuard lock;
        core_->PruneExpiredJobs();
    }
    std::vector<int64_t> kept;
    // Reads what is left from the registry, not from the pointers collected above, because three
    // of those objects no longer exist.
    for (BaseTransfer* job : core_->GetJobs())
        if (job != active) kept.push_back(job->GetFinishTime());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<int64_t>{40, 50}));
    EXPECT_EQ(core_->GetJobs().size(), 3u);
}

// Uses the functions through which the configuration adds, lists and removes folders, and checks
// that they work on the same registry as everything else. They report an error as a code plus a
// text.
TEST_F(TransferRegistryFolderTest, TheConfigurationAddsSeesAndRemovesFoldersThroughTheRegistry) {
    const Secrets::String secret = GenerateSyncSecret();
    std::string text;
    {
        CoreLockGuard lock;
        EXPECT_EQ(core_->AddFolder(Data("/shared"), secret, false, false, &text), SE_NO_ERROR);
        ASSERT_EQ(core_->GetFolders().size(), 1u);
        EXPECT_EQ(core_->GetFolders().front()->GetPath(), Data("/shared"));
        // The folder speaks for this agent: its key carries the agent's peer id.
        ASSERT_NE(core_->GetFolders().front()->GetFolderKey(), nullptr);
        EXPECT_EQ(core_->GetFolders().front()->GetFolderKey()->GetPeerID(), core_->GetStateFile().GetPeerId());
        // Compares with an empty peer id, since the equality above would also hold if neither side
        // had been given one.
        EXPECT_FALSE(core_->GetStateFile().GetPeerId() == PeerID());
        // The path is new but the secret is not, and one share can be registered only once.
        EXPECT_EQ(core_->AddFolder(Data("/again"), secret, false, false, &text), SE_SM_DUPLICATE_FOLDER);
        EXPECT_NE(text.find("Conflicting job"), std::string::npos) << text;
        EXPECT_EQ(core_->AddFolder("", Secrets::String(), false, false, &text), SE_FS_NO_FOLDER);
        // The text of the earlier error is replaced, not added to: only the message for the
        // missing path is left.
        EXPECT_EQ(text, SyncErrorMessage(SE_FS_NO_FOLDER));

        // The configuration's view of the folder is the folder itself.
        ASSERT_EQ(core_->GetFolderCount(), 1u);
        SyncConfigFolder* seen = core_->GetFolder(0);
        ASSERT_EQ(seen, core_->GetFolders().front()->AsSyncFolder());
        ASSERT_NE(seen->GetSecret(), nullptr);
        EXPECT_EQ(seen->GetSecret()->GetShareID(), CreateSyncSecret(secret)->GetShareID());
        EXPECT_FALSE(seen->IsServiceFolder());
        EXPECT_FALSE(seen->IsDeletionPending());
        // One past the last folder gives null instead of an error, so a caller can ask with any
        // index.
        EXPECT_EQ(core_->GetFolder(1), nullptr);
        core_->RemoveFolder(seen);
        EXPECT_THAT(core_->GetFolders(), IsEmpty());
    }
    // Waits after the core lock has been given up, as the block above has ended by now.
    EXPECT_TRUE(WaitForRetiredControllers());
}

// ---- Permitted folder paths

TEST_F(TransferRegistryTest, ResolveFolderPathFollowsRootPolicyAndWhitelistOnCanonicalPaths) {
    const std::string root = root_.path();
    ASSERT_EQ(::mkdir((root + "/data/sub").c_str(), 0755), 0);
    // The policy decides about the root itself: 0 permits it and 1 permits only what lies below.
    // Mode 0 is the plain check. Mode 1 also accepts a folder that contains a permitted one, such
    // as root/data when only data/sub is whitelisted. Mode 2 wants the first folder below the root
    // to exist: root/data/new passes, root/missing/new does not.
    struct Case {
        const char* what;
        int policy;
        std::vector<std::string> whitelist;
        std::string path;
        int mode;
        bool permitted;
    };
    const std::vector<Case> cases = {
        {"root itself, belowroot", 1, {}, root, 0, false},
        {"below root, belowroot", 1, {}, root + "/x", 0, true},
        {"root itself, all", 0, {}, root, 0, true},
        {"relative path under the root", 1, {}, "data/sub", 0, true},
        {"root inside the path, mode 1", 1, {}, root, 1, true},
        {"dot-dot out", 0, {}, root + "/../etc", 0, false},
        {"link out", 0, {}, root + "/link", 0, false},
        {"new folder behind a link out", 0, {}, root + "/link/new/deeper", 0, false},
        {"new folder, mode 2, existing first folder", 1, {}, root + "/data/new", 2, true},
        {"new folder, mode 2, missing first folder", 1, {}, root + "/missing/new", 2, false},
        {"whitelisted", 1, {"data"}, root + "/data/sub", 0, true},
        {"whitelist entry itself", 1, {"data"}, root + "/data", 0, true},
        {"not whitelisted", 1, {"data"}, root + "/x", 0, false},
        {"whitelist holds a permitted folder, mode 1", 1, {"data/sub"}, root + "/data", 1, true},
        {"missing whitelist entries are ignored", 1, {"nothing"}, root + "/x", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Root, policy and whitelist are all set for each case, because the same core serves the
        // whole table.
        ASSERT_TRUE(core_->SetDirectoryRoot(root));
        core_->SetDirectoryRootPolicy(c.policy);
        core_->SetDirectoryWhitelist(c.whitelist);
        EXPECT_EQ(core_->ResolveFolderPath(c.path, c.mode, nullptr), c.permitted);
    }
}

// The path is cleaned before it is judged: "data/./x/../new" becomes root/data/new although there
// is no folder x. A link is followed, so "link/new" turns into a path in the outside directory.
// The result is filled in on a refusal too, so the return value alone says whether the path may be
// used.
TEST_F(TransferRegistryTest, ResolvedPathIsCanonical) {
    ASSERT_TRUE(core_->SetDirectoryRoot(root_.path()));
    std::string resolved;
    EXPECT_TRUE(core_->ResolveFolderPath("data/./x/../new", 0, &resolved));
    EXPECT_EQ(resolved, root_.path() + "/data/new");
    EXPECT_FALSE(core_->ResolveFolderPath("link/new", 0, &resolved));
    EXPECT_EQ(resolved, outside_.path() + "/new");
}

TEST_F(TransferRegistryTest, WithoutARootEveryPathIsPermitted) {
    EXPECT_TRUE(core_->ResolveFolderPath("/anywhere/at/all", 0, nullptr));
    // A root that does not exist is refused and not stored, so the core goes on without any root.
    EXPECT_FALSE(core_->SetDirectoryRoot(root_.path() + "/missing"));
    EXPECT_TRUE(core_->GetDirectoryRoot().empty());
}

// ---- Housekeeping

TEST_F(TransferRegistryTest, RemoveFolderTakesSiblingsOfTheSameShareOnTheirWayOut) {
    const Secrets::String secret = GenerateSyncSecret();
    FakeFolder* older1 = Insert(Data("/old1"), std::string(secret.GetUnprotected()));
    // The older copies are being removed; their share may be added again.
    older1->beingRemoved = true;
    // A second old copy of the share that refuses to unload. It must stay registered and be
    // missing from the returned paths.
    auto* older2 = new FakeFolder();
    older2->path = Data("/old2");
    older2->secret = older1->secret;
    older2->beingRemoved = true;
    older2->unloads = false;
    core_->AddLoadedFolder(older2);
    auto* current = new FakeFolder();
    current->path = Data("/new");
    current->secret = older1->secret;
    core_->AddLoadedFolder(current);
    // This folder is being removed as well but belongs to another share, so removing the current
    // one must leave it alone.
    FakeFolder* other = Insert(Data("/other"), std::string(GenerateSyncSecret().GetUnprotected()));
    other->beingRemoved = true;

    // Returns the paths of what really left the registry, the requested folder first. Two of the
    // four folders remain: the copy that cannot unload and the one of the other share.
    const std::vector<std::string> removed = core_->RemoveFolder(current, false);
    EXPECT_THAT(removed, ElementsAre(Data("/new"), Data("/old1")));
    EXPECT_EQ(core_->GetFolders().size(), 2u) << "the folder that cannot unload and the other share stay";
    EXPECT_THAT(core_->RemoveFolder(nullptr, false), IsEmpty());
}

// The number given is compared with GetId; the key of this fake stays 0. An unknown number, a job
// and a null pointer all give false and remove nothing.
TEST_F(TransferRegistryTest, RemoveTransferByKeyFindsFoldersByNumericId) {
    FakeFolder* folder = Insert(Data("/a"));
    folder->id = 77;
    EXPECT_FALSE(core_->RemoveTransferByKey(78, false));
    EXPECT_TRUE(core_->RemoveTransferByKey(77, false));
    EXPECT_THAT(core_->GetFolders(), IsEmpty());
    auto* job = new FakeFolder();
    core_->AddLoadedJob(job);
    EXPECT_FALSE(core_->RemoveTransfer(job, false)) << "jobs are not removed as folders";
    EXPECT_FALSE(core_->RemoveTransfer(nullptr, false));
}

TEST_F(TransferRegistryTest, ForceSaveStateWritesNothingBeforeTheStateIsLoaded) {
    TakeNewLogTexts();
    core_->ForceSaveState("new error", true);
    EXPECT_THAT(TakeNewLogTexts(), IsEmpty());
    // Neither a log line nor a state file may appear, even though the save was forced.
    EXPECT_FALSE(testsupport::Exists(storage_.path() + "/sync.dat"));

    core_->LoadState();
    // Drops the lines written while loading, so those found below come from the forced save.
    TakeNewLogTexts();
    core_->SetDeviceName("after load");
    core_->ForceSaveState("has free space", false);
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_THAT(lines, ::testing::Contains("force save state, reason: has free space"));
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("Saving config")));
    EXPECT_TRUE(testsupport::Exists(storage_.path() + "/sync.dat"));
}

TEST_F(TransferRegistryTest, NetDefaultTimeoutComesFromTheCoreLayer) {
    EXPECT_EQ(core_->GetNetDefaultTimeout(), 30) << "no layer: the default";
    auto registry = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*registry);
    // The core gets a child layer with no value of its own for this setting, so each question goes
    // on to the parent.
    std::shared_ptr<TransferSettings> layer = TransferSettings::CreateChild(*registry);
    core_->SetSettingsLayer(layer);
    EXPECT_EQ(core_->GetNetDefaultTimeout(), 30);
    // Set on the parent after the child was handed to the core; the core sees the new value
    // without being told, so it keeps no copy of the old one.
    ASSERT_TRUE(registry->Set<int>(tsid::net_default_timeout, 45));
    EXPECT_EQ(core_->GetNetDefaultTimeout(), 45) << "inherited from the parent layer";
    ConnectionPool pool("test", 1, false, 0);
    EXPECT_EQ(pool.defaultTimeout(), 45) << "a new pool keeps the core's value as its lingering count";
}

// The smallest job a worker accepts: both of its steps do nothing and report success.
class NoJob final : public Worker::Job {
public:
    bool Perform() override { return true; }
    bool Complete() override { return true; }
};

// A job without an activity gets activity 15 and the core's monitor, while one that has set its
// own keeps it. The same must happen when a worker queues a job and asks the core.
TEST_F(TransferRegistryTest, QueuedJobsGetTheDefaultActivityUnlessTheyHaveTheirOwn) {
    core_->CreateJobActivityMonitor();
    NoJob plain;
    core_->SetDefaultJobActivity(plain);
    EXPECT_EQ(plain.GetActivity(), 15);
    EXPECT_EQ(plain.GetActivityMonitor(), core_->GetJobActivityMonitor());
    NoJob own;
    own.SetActivity(3, nullptr);
    core_->SetDefaultJobActivity(own);
    EXPECT_EQ(own.GetActivity(), 3);

    // A worker asks the core for the activity of a job queued without one.
    Worker worker("workers", nullptr, false);
    auto queued = std::make_unique<NoJob>();
    NoJob* raw = queued.get();
    raw->SetCompletionQueue(0);
    // Queue takes a pointer to the base class, so ownership moves into one first; raw remains for
    // looking at the job's fields.
    std::unique_ptr<Worker::Job> job = std::move(queued);
    worker.Queue(job, true);
    EXPECT_EQ(raw->GetActivity(), 15);
    EXPECT_EQ(raw->GetActivityMonitor(), core_->GetJobActivityMonitor());
    // One pending job, although the job "plain" was given activity 15 as well: it is queueing that
    // counts, not the assignment of an activity.
    EXPECT_EQ(core_->GetJobActivityMonitor()->GetPending(15), 1);
    worker.Stop();
}

// Two reasons for pausing are set one after the other, and the folder is paused only for the
// first, since the core is already paused when the second arrives. Both reasons are taken back
// before the limit is expected to go from 0, nothing allowed, to -1, no limit.
TEST_F(TransferRegistryTest, PausingReachesRegisteredTransfers) {
    FakeFolder* folder = Insert(Data("/a"));
    core_->Pause(SuspendState::kUserPause, 0);
    core_->Pause(SuspendState::kLocalApi, 0);
    EXPECT_EQ(folder->pauses, 1);
    EXPECT_EQ(core_->GetUploadLimit(), 0) << "paused";
    core_->Resume(SuspendState::kUserPause);
    core_->Resume(SuspendState::kLocalApi);
    EXPECT_EQ(core_->GetUploadLimit(), -1) << "unlimited";
}

}  // namespace
