// The synchronised folder and the service folder on temporary folders with
// the real core: creating the root folder and its checks, restoring the
// folder's own keys, its stored form, its files controller, the service
// folder's pinned settings and the checks that follow entry events.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/TreeFixture.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace sync_folder_test {

template <class Base>
class Exposed : public Base {
public:
    using Base::Base;
    using Base::ApplyInitialSettings;
    using Base::CreateFilesController;
    using Base::CreateFilesControllerFromDict;
    using Base::LoadKnownHosts;
    using Base::OnInit;
    using Base::ResetCluster;
    using Base::accessType;
    using Base::deletePending;
    using Base::fcType;
    using Base::filePolicy;
    using Base::filesController;
    using Base::folderState;
    using Base::key;
    using Base::knownHosts;
    using Base::lastModified;
    using Base::path;
    using Base::prettyPath;
    using Base::restartRequiredSettings;
    using Base::selectiveSync;
    using Base::shareContext;
    using Base::stats;
    using Base::statusStr;
    using Base::transferSize;
    using Base::uiName;
    using Base::virtualFolder;
};
using TestFolder = Exposed<SyncFolder>;
using TestServiceFolder = Exposed<ServiceFolder>;

// What the transfer listeners heard, one word an event.
class Recorder : public SyncCoreListener {
public:
    std::vector<std::string> heard;
    void OnSyncFolderCheckFolderPath(SyncFolder*) override { heard.push_back("check-path"); }
    void OnSyncFolderAdded(SyncFolder*) override { heard.push_back("added"); }
    void OnSyncFolderDestroyed(SyncFolder*) override { heard.push_back("destroyed"); }
    void OnLowDiskSpace(SyncFolder*) override { heard.push_back("low-disk"); }
    void OnFuseMounted(SyncFolder*) override { heard.push_back("mounted"); }
    void OnFuseUnmounted(SyncFolder*) override { heard.push_back("unmounted"); }
    void OnFileEditConflict(SyncFolder*, SyncFileEntry*) override { heard.push_back("edit-conflict"); }
    void OnSyncFolderChildrenSelectionToDownloadChanged(SyncFolder*) override { heard.push_back("children"); }
    void OnFileInvalidModificationTime(SyncFileEntry*, BaseTransfer*) override { heard.push_back("future"); }
    void OnInvalidatedFileCountChanged(SyncFolder*) override { heard.push_back("invalidated"); }
    void OnRemoteFileChanged(SyncFileEntry* previous, SyncFileEntry* updated, BaseTransfer*,
                             const PeerID& owner) override {
        heard.push_back("changed " + std::string(previous->GetName()) + ">" + std::string(updated->GetName()) +
                        " " + std::to_string(owner.bytes[0]));
    }
    void OnLocalFileUpdated(SyncFileEntry* entry, BaseTransfer*) override {
        heard.push_back("updated " + std::string(entry->GetName()));
    }
    void OnRemoteFileInserted(SyncFileEntry* entry, BaseTransfer*, bool isNew) override {
        heard.push_back("inserted " + std::string(entry->GetName()) + (isNew ? " new" : ""));
    }
    void OnRemoteFileVersionAccepted(SyncFileEntry* entry, const SyncFileEntry& remote, BaseTransfer*) override {
        heard.push_back("version " + std::string(entry->GetName()) + ">" + std::string(remote.GetName()));
    }
    std::vector<std::string> Take() { return std::exchange(heard, {}); }
};

bool HasLogText(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class SyncFolderTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // Errors need a wall-clock time, and a new folder takes it as its newest time.
        savedWallNow_ = CoreWallNow.load();
        CoreWallNow.store(kWallNow);
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    }
    void TearDown() override {
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        CoreWallNow.store(savedWallNow_);
        MessageThreadFixture::TearDown();
    }

    static constexpr int64_t kWallNow = 1'800'000'000;

    template <class Folder = TestFolder>
    std::unique_ptr<Folder> NewFolder() {
        return std::make_unique<Folder>(SyncManager::syncManager->GetRunContext());
    }
    std::shared_ptr<FolderKey> Key(uint8_t seed = 7) const {
        return testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed));
    }
    std::string Dir(const std::string& name) const { return data_.path() + "/" + name; }
    static void WriteFile(const std::string& file) { std::ofstream(file) << "x"; }
    // The folder's own keys of its stored form, as a dictionary.
    static BencodedDict Stored(SyncFolder& folder) {
        BencodeWriter writer;
        writer.WriteRaw("d");
        folder.SerializeFields(writer);
        writer.WriteRaw("e");
        return BencodedDict(writer.Bytes());
    }

    testsupport::TempDir storage_{"sf-storage-"};
    testsupport::TempDir data_{"sf-data-"};
    std::string previousStorage_;
    int64_t savedWallNow_ = 0;
};

// The root folder's checks: made when missing, and an existing folder must
// be empty unless forced, with the error telling a read-only key apart.
TEST_F(SyncFolderTest, CreateChecksTheRootFolder) {
    struct Case {
        const char* what;
        bool exists;
        bool nonEmpty;
        bool readOnly;
        bool force;
        ErrorScope scope;
        SYNC_ERROR expected;
    };
    const ErrorScope path = static_cast<ErrorScope>(6);
    const std::vector<Case> cases = {
        {"missing folder is made", false, false, false, false, path, 0},
        {"empty folder", true, false, true, false, path, 0},
        {"non-empty, read-write key", true, true, false, false, path, SE_FS_FOLDER_NOT_EMPTY},
        {"non-empty, read-only key", true, true, true, false, path, SE_FS_RO_FOLDER_NOT_EMPTY},
        {"non-empty, read-only key, forced", true, true, true, true, path, 0},
    };
    const std::vector<SYNC_ERROR> createCodes = {SE_FS_FOLDER_NOT_EMPTY, SE_FS_RO_FOLDER_NOT_EMPTY,
                                                 SE_FS_NO_PERMISSIONS, SE_FS_NO_FOLDER, SE_FS_RESTRICTED_AREA};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = Dir("case" + std::to_string(n++));
        if (c.exists) std::filesystem::create_directories(dir);
        if (c.nonEmpty) WriteFile(dir + "/file.txt");
        AddTransferParams params;
        params.path = dir;
        params.givenPath = dir;
        params.localPath = true;
        params.force = c.force;
        params.folderKey = c.readOnly ? Key()->CreateReadOnlyCopy() : Key();
        OnCore([&] {
            auto folder = NewFolder();
            folder->Create(params, {}, nullptr);
            EXPECT_TRUE(std::filesystem::is_directory(dir));
            EXPECT_EQ(folder->GetPath(), dir);
            if (c.expected != 0) {
                EXPECT_NE(folder->GetFolderState()->FindShownError(c.scope, c.expected), nullptr);
                EXPECT_EQ(folder->GetFilesController(), nullptr);
            } else {
                for (SYNC_ERROR code : createCodes) EXPECT_FALSE(folder->GetFolderState()->HasErrorCode(code)) << code;
            }
        });
    }
}

// A root folder that cannot be made is reported in the root scope with the
// path and the system error, and nothing else is attempted.
TEST_F(SyncFolderTest, CreateReportsARootFolderThatCannotBeMade) {
    const std::string blocker = Dir("plain-file");
    WriteFile(blocker);
    AddTransferParams params;
    params.path = blocker + "/inside";
    params.givenPath = params.path;
    params.folderKey = Key();
    Recorder recorder;
    OnCore([&] {
        auto folder = NewFolder();
        TakeNewLogTexts();
        folder->Create(params, {{&recorder, "recorder"}}, nullptr);
        const std::shared_ptr<BaseTransferError> error =
            folder->GetFolderState()->FindShownError(static_cast<ErrorScope>(3), SE_FS_NO_FOLDER);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(HasLogText(TakeNewLogTexts(), "Failed to create root folder \"" + params.path + "\""));
        EXPECT_TRUE(recorder.Take().empty());
        EXPECT_EQ(folder->GetFilesController(), nullptr);
    });
}

// Create takes the description's values; the description's "virtual" kind
// and mount folder reach the folder, which makes the mount folder.
TEST_F(SyncFolderTest, CreateTakesTheDescription) {
    AddTransferParams params;
    params.path = Dir("described");
    params.givenPath = Dir("described//");
    params.secondPath = Dir("mount");
    params.selectiveSync = true;
    params.accessType = 2;
    params.folderKey = Key();
    params.filePolicy = std::make_shared<BencodedDict>();
    params.filePolicy->InsertInt("max", 3);
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->Create(params, {}, nullptr);
    EXPECT_EQ(folder->prettyPath, Dir("described//"));
    EXPECT_EQ(folder->virtualFolder, Dir("mount"));
    EXPECT_TRUE(std::filesystem::is_directory(Dir("mount")));
    EXPECT_EQ(folder->GetControllerKind(), 2);
    EXPECT_TRUE(folder->IsSelectiveSync());
    EXPECT_EQ(folder->GetFilePolicy().GetInt("max"), 3);
    EXPECT_EQ(folder->GetLastModified(), kWallNow);
    EXPECT_EQ(folder->accessType, true);
}

// The folder's own keys are read before anything else: a record without a
// "pretty_path" shows its path, one with an empty "path" is not restored.
TEST_F(SyncFolderTest, LoadReadsTheFolderKeysFirst) {
    const std::string dir = Dir("stored");
    std::filesystem::create_directories(dir);
    {
        BencodedDict record;
        record.InsertString("path", dir.c_str());
        record.InsertInt64("last_modified", 1234);
        record.InsertInt("selective_sync", 1);
        record.InsertInt("fc_type", 1);
        record.InsertDict("file_policy").InsertInt("max", 2);
        OnCore([&] {
            auto folder = NewFolder();
            folder->Load(record, false, nullptr);
            EXPECT_EQ(folder->GetPrettyPath(), dir);
            EXPECT_EQ(folder->GetPath(), dir);
            EXPECT_EQ(folder->lastModified, 1234);
            EXPECT_TRUE(folder->IsSelectiveSync());
            EXPECT_EQ(folder->GetControllerKind(), 1);
            EXPECT_EQ(folder->GetFilePolicy().GetInt("max"), 2);
        });
    }
    {
        BencodedDict record;
        record.InsertString("path", "");
        record.InsertString("pretty_path", "/somewhere");
        OnCore([&] {
            auto folder = NewFolder();
            EXPECT_FALSE(folder->Load(record, true, nullptr));
            EXPECT_NE(folder->GetFolderState()->FindShownError(static_cast<ErrorScope>(6), SE_FS_NO_FOLDER), nullptr);
        });
    }
}

// A stored folder whose cloud path is malformed (no known provider, an
// incomplete resource) is not restored: the path error is shown, and no
// bridge or files controller is made for it.
TEST_F(SyncFolderTest, StoredCloudPathOfUnknownProviderIsNotRestored) {
    const std::string dir = Dir("made");
    AddTransferParams params;
    params.path = dir;
    params.givenPath = dir;
    params.localPath = true;
    params.folderKey = Key();
    OnCore([&] {
        auto made = NewFolder();
        made->Create(params, {}, nullptr);
        ASSERT_NE(made->GetFilesController(), nullptr);
        BencodeWriter writer;
        made->Serialize(writer);
        BencodedDict record(writer.Bytes());
        ASSERT_NE(record.Get("key"), nullptr);
        for (const char* path : {"cloud://xx/a/b", "cloud:/ftp/h/p", "cloud://s3/eu-west-1", "cloud://od/tenant/sites"}) {
            SCOPED_TRACE(path);
            record.Get("path")->SetString(path, -1);
            auto folder = NewFolder();
            EXPECT_FALSE(folder->Load(record, true, nullptr));
            EXPECT_NE(folder->GetFolderState()->FindShownError(static_cast<ErrorScope>(6), SE_FS_MALFORMED_CLOUD_PATH),
                      nullptr);
            EXPECT_EQ(folder->GetFilesController(), nullptr);
        }
    });
}

// The stored keys: optional ones only when they hold something, the
// service flag from the folder type; read back, they give the same keys.
TEST_F(SyncFolderTest, StoredKeysRoundTrip) {
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->path = Dir("a");
    folder->prettyPath = "~/a";
    folder->lastModified = 1'700'000'000;
    folder->fcType = 1;
    BencodedDict plain = Stored(*folder);
    EXPECT_EQ(plain.GetString("path"), Dir("a"));
    EXPECT_EQ(plain.GetString("pretty_path"), "~/a");
    EXPECT_EQ(plain.GetInt64("last_modified"), 1'700'000'000);
    EXPECT_EQ(plain.GetInt("folder_type", -1), 0);
    EXPECT_EQ(plain.GetInt("service_folder", -1), 0);
    EXPECT_EQ(plain.GetInt("delete_pending", -1), 0);
    EXPECT_EQ(plain.GetInt("fc_type", -1), 1);
    for (const char* absent : {"virtual_folder", "folderExData", "file_policy"})
        EXPECT_EQ(plain.Get(absent), nullptr) << absent;

    folder->virtualFolder = Dir("mount");
    folder->selectiveSync = true;
    folder->deletePending = true;
    folder->filePolicy.InsertInt("max", 5);
    folder->GetFolderUIData()->SetWasRoChangesNotifShown(true);
    const BencodedDict full = Stored(*folder);
    EXPECT_EQ(full.GetString("virtual_folder"), Dir("mount"));
    EXPECT_EQ(full.GetInt("selective_sync"), 1);
    EXPECT_EQ(full.GetInt("delete_pending"), 1);
    ASSERT_NE(full.Get("file_policy"), nullptr);
    ASSERT_NE(full.Get("folderExData"), nullptr);
    EXPECT_EQ(full.Get("folderExData")->GetType(), BENC_DICT);

    // Read back (the pending deletion left out: it would delete the tree).
    folder->deletePending = false;
    const BencodedDict stored = Stored(*folder);
    auto restored = NewFolder();
    restored->Load(stored, true, nullptr);
    for (const char* key : {"path", "pretty_path", "virtual_folder"})
        EXPECT_EQ(Stored(*restored).GetString(key), stored.GetString(key)) << key;
    for (const char* key : {"last_modified", "selective_sync", "fc_type", "delete_pending"})
        EXPECT_EQ(Stored(*restored).GetInt64(key), stored.GetInt64(key)) << key;
    EXPECT_EQ(restored->GetFilePolicy().GetInt("max"), 5);

    auto service = NewFolder<TestServiceFolder>();
    const BencodedDict serviceKeys = Stored(*service);
    EXPECT_EQ(serviceKeys.GetInt("folder_type"), 1);
    EXPECT_EQ(serviceKeys.GetInt("service_folder"), 1);
}

// The real files controller for the folder's path and kind; none without a
// key or while the folder waits for its deletion.
TEST_F(SyncFolderTest, MakesTheFilesController) {
    const std::string dir = Dir("controlled");
    std::filesystem::create_directories(dir);
    std::vector<std::shared_ptr<SyncFilesController>> held;
    auto folder = NewFolder();
    {
        CoreLockGuard lock;
        folder->path = dir;
        EXPECT_EQ(folder->CreateFilesController(true), nullptr);
        folder->key = Key();
        folder->deletePending = true;
        EXPECT_EQ(folder->CreateFilesController(true), nullptr);
        EXPECT_EQ(folder->CreateFilesControllerFromDict(BencodedDict()), nullptr);
        folder->deletePending = false;
        held.push_back(folder->CreateFilesController(true));
        ASSERT_NE(held.back(), nullptr);
        EXPECT_EQ(held.back()->GetPath(), dir);
        EXPECT_EQ(held.back()->GetKind(), 0);
        EXPECT_FALSE(held.back()->IsVirtual());
        folder->filesController = held.back();
    }
    std::shared_ptr<SyncFilesController> fc = held.back();
    EXPECT_TRUE(WaitWhileCoreTicks([&] { return ControllerInitialized(fc); }));
    {
        CoreLockGuard lock;
        TakeNewLogTexts();
        EXPECT_FALSE(folder->IsFuseInUse());
        EXPECT_EQ(folder->GetVirtualFolder(), "");
        EXPECT_FALSE(HasLogText(TakeNewLogTexts(), "fc isn't initialized"));
        EXPECT_EQ(folder->GetArchivePath(), dir + "/.sync/Archive");
        EXPECT_EQ(folder->GetFolderName(), "controlled");
        struct Case {
            std::string absolute;
            std::string relative;
        };
        for (const Case& c : std::vector<Case>{{dir + "/a/b.txt", "a/b.txt"},
                                               {dir, ""},
                                               {dir + "x/b.txt", ""},
                                               {"/elsewhere/b.txt", ""}})
            EXPECT_EQ(folder->GetRelativePath(c.absolute), c.relative) << c.absolute;

        Recorder recorder;
        folder->AddListener(&recorder, "recorder");
        folder->SetChildrenSelectedForDownload(1);
        EXPECT_TRUE(fc->AreChildrenSelectedForDownload());
        EXPECT_EQ(recorder.Take(), std::vector<std::string>{"children"});
        folder->RemoveListener(&recorder);

        (*folder->GetSettings()).Set<bool>(tsid::use_synctrash_folder, false);
        folder->ApplyInitialSettings();
        EXPECT_FALSE(folder->GetUseSyncTrash());
        if (fc->GetTrashFolder() != nullptr) {
            EXPECT_FALSE(fc->GetTrashFolder()->IsEnabled());
        }
        folder->filesController.reset();
    }
    ReleaseController(held, fc);
}

// Removing with the files deletes the folder's tree; when that fails the
// folder stays, waiting for its deletion: it keeps its record, makes no
// files controller and ignores the global pause.
TEST_F(SyncFolderTest, RemoveDeletesTheTreeOrWaits) {
    struct Case {
        const char* what;
        bool deleteFiles;
        bool pathMissing;
        bool removed;
    };
    int n = 0;
    for (const Case& c : std::vector<Case>{{"kept files", false, false, true},
                                           {"deleted files", true, false, true},
                                           {"tree cannot be deleted", true, true, false}}) {
        SCOPED_TRACE(c.what);
        const std::string dir = Dir("removed" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        WriteFile(dir + "/file.txt");
        std::vector<std::shared_ptr<SyncFilesController>> held;
        auto folder = NewFolder();
        OnCore([&] {
            folder->path = dir;
            folder->key = Key();
            held.push_back(folder->CreateFilesController(true));
            ASSERT_NE(held.back(), nullptr);
            folder->filesController = held.back();
        });
        std::shared_ptr<SyncFilesController> fc = held.back();
        EXPECT_TRUE(WaitWhileCoreTicks([&] { return ControllerInitialized(fc); }));
        OnCore([&] {
            if (c.pathMissing) folder->path = Dir("never-made");
            EXPECT_EQ(folder->Unload(c.deleteFiles), c.removed);
            EXPECT_EQ(std::filesystem::exists(dir + "/file.txt"), !c.deleteFiles || c.pathMissing);
            EXPECT_EQ(folder->IsBeingRemoved(), !c.removed);
            EXPECT_EQ(folder->IgnoresGlobalPause(), !c.removed);
            EXPECT_EQ(Stored(*folder).GetInt("delete_pending"), c.removed ? 0 : 1);
            EXPECT_EQ(folder->GetFolderState()->FindShownError(static_cast<ErrorScope>(1),
                                                               SE_SM_SYNC_FOLDER_DELETE_PENDING) != nullptr,
                      !c.removed);
            if (!c.removed) {
                EXPECT_EQ(folder->CreateFilesController(false), nullptr);
            }
            folder->filesController.reset();
        });
        ReleaseController(held, fc);
    }
}

// Without a files controller the controller's queries log and answer
// nothing; the folder name then comes from the path.
TEST_F(SyncFolderTest, QueriesWithoutAFilesController) {
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->path = Dir("only-path");
    TakeNewLogTexts();
    EXPECT_FALSE(folder->IsFuseInUse());
    EXPECT_EQ(folder->GetVirtualFolder(), "");
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_TRUE(HasLogText(lines, "Trying to check that fuse is in use, but fc isn't initialized"));
    EXPECT_TRUE(HasLogText(lines, "Trying to get a virtual folder, but fc isn't initialized"));
    EXPECT_EQ(folder->GetFolderName(), "only-path");
    EXPECT_EQ(folder->GetUiName(), "only-path");
    EXPECT_EQ(folder->GetName(), "only-path");
    folder->uiName = "Named";
    EXPECT_EQ(folder->GetUiName(), "Named");
    EXPECT_EQ(folder->GetRelativePath(Dir("only-path/a")), "");
    EXPECT_EQ(folder->GetArchivePath(), "");
}

// A key of another access only matters while a volume serves the folder:
// without one the restart entry goes (and the missing controller is logged).
TEST_F(SyncFolderTest, KeyAccessChanges) {
    CoreLockGuard lock;
    auto folder = NewFolder();
    const std::shared_ptr<FolderKey> readWrite = Key();
    folder->SetKey(readWrite->CreateReadOnlyCopy());
    EXPECT_FALSE(folder->accessType);
    EXPECT_EQ(folder->GetAccessType(), 0);
    folder->SetKey(readWrite);
    EXPECT_FALSE(folder->accessType);  // the first key's access stays
    EXPECT_EQ(folder->GetAccessType(), 1);

    folder->restartRequiredSettings["folder_key"] = "old";
    TakeNewLogTexts();
    folder->ChangeKey(readWrite->CreateReadOnlyCopy());
    EXPECT_FALSE(HasLogText(TakeNewLogTexts(), "fc isn't initialized"));  // same access: nothing asked
    EXPECT_EQ(folder->restartRequiredSettings.count("folder_key"), 1u);
    folder->ChangeKey(readWrite);
    EXPECT_TRUE(HasLogText(TakeNewLogTexts(), "Trying to check that fuse is in use, but fc isn't initialized"));
    EXPECT_EQ(folder->restartRequiredSettings.count("folder_key"), 0u);
}

// The status line after the base text: no peers, synced when nothing is
// left to fetch and the selected size is on disk, else syncing.
TEST_F(SyncFolderTest, StatusText) {
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->transferSize = std::make_unique<TransferSize>(BencodedDict());
    struct Case {
        const char* base;
        uint32_t peers;
        int64_t pending;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{{"", 0, 0, "no peers"},
                                           {"", 2, 0, "synced"},
                                           {"", 2, 100, "syncing"},
                                           {"paused", 0, 0, "paused"}}) {
        folder->statusStr = c.base;
        folder->stats.peerCounts.connectedPeers = c.peers;
        folder->stats.pendingDownloadBytes = c.pending;
        EXPECT_EQ(folder->GetStatusText(), c.expected) << c.peers << "/" << c.pending;
    }
}

// A service folder never takes the global pause; an ordinary one only
// while it waits for its deletion.
TEST_F(SyncFolderTest, GlobalPauseAndPendingDeletion) {
    CoreLockGuard lock;
    auto folder = NewFolder();
    auto service = NewFolder<TestServiceFolder>();
    EXPECT_FALSE(folder->IgnoresGlobalPause());
    EXPECT_FALSE(folder->IsHidden());
    EXPECT_FALSE(folder->IsPendingDeletion());
    EXPECT_FALSE(folder->IsDeletePending());
    folder->deletePending = true;
    EXPECT_TRUE(folder->IsDeletePending());
    EXPECT_TRUE(folder->IgnoresGlobalPause());
    EXPECT_TRUE(folder->IsBeingRemoved());
    EXPECT_TRUE(service->IgnoresGlobalPause());
    EXPECT_TRUE(service->IsHidden());
    EXPECT_TRUE(service->IsDeletePending());
    EXPECT_TRUE(service->IsPendingDeletion());
    EXPECT_EQ(service->GetFolderType(), 1);
}

// The service folder pins its settings read-only (keeping one that is
// already read-only) and takes the agent-wide discovery values; the known
// hosts of its stored record are not used.
// A cluster configuration without "local_peerid" (a configuration file's)
// joins this agent as its own device: the folder key goes back to the
// agent's id before the new coordinator derives the member id from it, and a
// folder that leaves the cluster presents the agent's id again.
TEST_F(SyncFolderTest, AClusterChangeKeepsTheAgentsOwnIdentity) {
    // The folder goes before the lock: its cluster's tasks leave the core's
    // list under it.
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->key = Key();
    const PeerID agent = SyncManager::syncManager->GetStateFile().GetPeerId();
    ASSERT_FALSE(agent.IsEmpty());
    BencodedDict config;
    config.InsertStringChecked("secret", testsupport::TestSecretText(0x5A));
    config.InsertCString("type", "ha");
    config.InsertInt64("v", 1);
    BencodedList& agents = config.InsertList("agents");
    const std::string hex = agent.ToString();
    agents.AppendString(hex.data(), hex.size());

    folder->ResetCluster(config, true);
    ASSERT_TRUE(folder->HasClusterConfig());
    const PeerID member = folder->key->GetPeerID();
    EXPECT_TRUE(member.IsClusterMemberKind());
    EXPECT_TRUE(member.SameDevice(agent));
    EXPECT_EQ(member, folder->GetClusterCoordinator()->GetCluster()->GetClusterPeerID());
    // Listed by its device id, the agent is in the cluster, not leaving it.
    EXPECT_TRUE(folder->GetClusterCoordinator()->GetCluster()->GetElection() != nullptr);

    folder->ResetCluster(BencodedDict(), true);
    EXPECT_FALSE(folder->HasClusterConfig());
    EXPECT_EQ(folder->key->GetPeerID(), agent);
}

TEST_F(SyncFolderTest, ServiceFolderSettings) {
    CoreLockGuard lock;
    std::shared_ptr<TransferSettings> agent = SyncManager::syncManager->GetRunContext()->settings;
    agent->Set<std::string>(tsid::folder_defaults_known_hosts, "host.example:4000");
    agent->Set<bool>(tsid::folder_defaults_use_tracker, false);
    auto service = NewFolder<TestServiceFolder>();
    TransferSettings& own = (*service->GetSettings());
    own.Set<int>(tsid::posix_fs_acl_mode, 5, true);
    TakeNewLogTexts();
    service->OnInit();
    EXPECT_TRUE(HasLogText(TakeNewLogTexts(), "Settings: \"posix_fs_acl_mode\" is RO, has not been changed"));
    EXPECT_EQ(own.Get<int>(tsid::posix_fs_acl_mode), 5);
    EXPECT_FALSE(own.Get<bool>(tsid::lazy_indexing));
    EXPECT_EQ(own.Get<int>(tsid::windows_fs_acl_mode), 0);
    for (uint64_t id : {tsid::lazy_indexing, tsid::windows_fs_acl_mode, tsid::transfer_job_skip_locked_files,
                        tsid::transfer_job_remove_prefs_folder}) {
        EXPECT_FALSE(own.Set<int>(id, 1)) << own.GetName(id);
    }

    BencodedDict record;
    record.InsertInt("use_known_hosts", 1);
    record.InsertString("known_hosts", "stored.example:5000");
    service->LoadKnownHosts(record);
    EXPECT_FALSE(service->knownHosts->GetUseKnownHosts());
    EXPECT_TRUE(service->knownHosts->GetHostList().empty());
    EXPECT_EQ(own.Get<std::string>(tsid::folder_defaults_known_hosts), "host.example:4000");
    EXPECT_FALSE(own.Get<bool>(tsid::folder_defaults_use_tracker));
    EXPECT_TRUE(own.Get<bool>(tsid::folder_defaults_use_relay));
    EXPECT_EQ(own.Get<int>(tsid::folder_defaults_lan_discovery_mode), 3);
    EXPECT_EQ(own.Get<int>(tsid::reset_file_error_interval), 10);
    EXPECT_EQ(own.Get<int>(tsid::state_notify_interval), 1);
}

// An ordinary folder pins only the two job settings.
TEST_F(SyncFolderTest, FolderPinsJobSettings) {
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->OnInit();
    TransferSettings& own = (*folder->GetSettings());
    EXPECT_FALSE(own.Set<bool>(tsid::transfer_job_skip_locked_files, true));
    EXPECT_FALSE(own.Set<bool>(tsid::transfer_job_remove_prefs_folder, true));
    EXPECT_TRUE(own.Set<bool>(tsid::lazy_indexing, false));
}

// Events the folder passes on to its listeners.
TEST_F(SyncFolderTest, PassesEventsOn) {
    CoreLockGuard lock;
    auto folder = NewFolder();
    Recorder recorder;
    Recorder other;
    folder->AddListener(&recorder, "recorder");
    folder->NotifyLowDiskSpace();
    folder->OnFuseMounted();
    folder->OnFuseUnmounted();
    folder->OnInvalidatedFileCountChanged(3);
    folder->SetChildrenSelectedForDownload(1);  // no controller: nothing
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"low-disk", "mounted", "unmounted", "invalidated"}));
    // The path check goes to the list it is given, not the folder's own.
    folder->NotifyCheckFolderPath({{&other, "other"}});
    EXPECT_EQ(other.Take(), std::vector<std::string>{"check-path"});
    EXPECT_TRUE(recorder.Take().empty());
    folder.reset();
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"destroyed"});
}

// A file whose time lies beyond the allowed clock difference is reported
// once per local event; the newest entry time is kept either way.
TEST_F(SyncFolderTest, FutureModificationTime) {
    tree_fixture::Tree tree;
    const int64_t now = kWallNow;
    const int32_t savedDiff = g_coreSettings.sync_max_time_diff;
    g_coreSettings.sync_max_time_diff = 600;
    struct Case {
        const char* what;
        int64_t ahead;
        size_t reports;
    };
    CoreLockGuard lock;
    auto folder = NewFolder();
    Recorder recorder;
    folder->AddListener(&recorder, "recorder");
    for (const Case& c : std::vector<Case>{{"one hour ahead", 3600, 2},
                                           {"exactly the allowed difference", 600, 0},
                                           {"a little ahead", 60, 0},
                                           {"in the past", -3600, 0}}) {
        SCOPED_TRACE(c.what);
        SyncFileEntry* entry = tree.Add(&tree.root(), c.what, FT_FILE);
        entry->SetMTime(now + c.ahead);
        entry->SetTime(now + c.ahead);
        folder->OnLocalEntryEvent(entry);
        folder->OnLocalEntryEvent(entry);
        EXPECT_EQ(recorder.Take().size(), c.reports);
        EXPECT_EQ(folder->GetLastModified(), now + 3600);
    }
    folder->RemoveListener(&recorder);
    g_coreSettings.sync_max_time_diff = savedDiff;
}

// A received file conflicts with a local edit when its previous version was
// made here, has other content and lies within the configured time.
TEST_F(SyncFolderTest, EditConflict) {
    tree_fixture::Tree tree;
    const std::shared_ptr<FolderKey> key = Key();
    tree.ctx->folderKey = key;
    tree.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
    const PeerID remote = testsupport::CountingPeer(0x40);
    const ByteVector hashA(std::string(20, 'a'));
    const ByteVector hashB(std::string(20, 'b'));
    struct Case {
        const char* what;
        int setting;
        bool owner;
        bool local;
        bool sameHash;
        int64_t apart;
        bool conflict;
    };
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->shareContext = tree.ctx;
    Recorder recorder;
    folder->AddListener(&recorder, "recorder");
    int n = 0;
    for (const Case& c : std::vector<Case>{{"within the time", 60, true, true, false, 30, true},
                                           {"setting off", 0, true, true, false, 30, false},
                                           {"too far apart", 60, true, true, false, 60, false},
                                           {"same content", 60, true, true, true, 30, false},
                                           {"previous version not local", 60, true, false, false, 30, false},
                                           {"no owner", 60, false, true, false, 30, false}}) {
        SCOPED_TRACE(c.what);
        (*folder->GetSettings()).Set<int>(tsid::notify_file_edit_conflict_time_diff, c.setting);
        SyncFileEntry* entry = tree.Add(&tree.root(), "file" + std::to_string(n++), FT_FILE);
        entry->SetTime(1'000'000);
        entry->SetHash(*tree.ctx, hashA, 10, 1);
        if (c.owner) entry->SetOwner(remote, *tree.ctx);
        PVInfo previous;
        previous.type = FT_FILE;
        previous.flags = c.local ? PVInfo::kLocal : 0;
        previous.mtime = static_cast<uint32_t>(1'000'000 + c.apart);
        previous.size = 10;
        previous.hash = c.sameHash ? hashA : hashB;
        entry->SetPVInfo(previous, *tree.ctx);
        folder->CheckEditConflict(entry, true);
        EXPECT_EQ(recorder.Take().size(), c.conflict ? 1u : 0u);
    }
    folder->RemoveListener(&recorder);
}

// The controller's entry reports reach the folder's listeners: a replaced
// entry as a changed file with its owner, a removal from the tree, an
// inserted remote entry and a newer version taken by a download; remote
// events move the newest time, local ones also check it.
TEST_F(SyncFolderTest, EntryReportsReachTheListeners) {
    tree_fixture::Tree tree;
    const std::shared_ptr<FolderKey> key = Key();
    tree.ctx->folderKey = key;
    tree.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
    const PeerID remote = testsupport::CountingPeer(0x40);
    const int32_t savedDiff = g_coreSettings.sync_max_time_diff;
    g_coreSettings.sync_max_time_diff = 600;
    CoreLockGuard lock;
    auto folder = NewFolder();
    folder->shareContext = tree.ctx;
    Recorder recorder;
    folder->AddListener(&recorder, "recorder");
    FilesControllerListener& controllerSide = *folder;

    SyncFileEntry* old = tree.Add(&tree.root(), "a", FT_FILE);
    SyncFileEntry* updated = tree.Add(&tree.root(), "b", FT_FILE);
    updated->SetOwner(remote, *tree.ctx);
    updated->SetTime(kWallNow + 100);
    controllerSide.OnRemoteFileChanged(old, updated, 0);
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"changed a>b " + std::to_string(remote.bytes[0])}));
    EXPECT_EQ(folder->GetLastModified(), kWallNow + 100);

    controllerSide.OnLocalFileReplaced(old);
    controllerSide.OnRemoteEntryInserted(updated, 1);
    controllerSide.OnRemoteEntryInserted(old, 0);
    controllerSide.OnRemoteVersionAccepted(old, *updated);
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"updated a", "inserted b new", "inserted a",
                                                         "version a>b"}));

    // A file from a peer far ahead moves the time without the check; the
    // same time on a local file is reported.
    SyncFileEntry* ahead = tree.Add(&tree.root(), "ahead", FT_FILE);
    ahead->SetMTime(kWallNow + 3600);
    ahead->SetTime(kWallNow + 3600);
    controllerSide.OnRemoteFileAdded(ahead);
    EXPECT_EQ(folder->GetLastModified(), kWallNow + 3600);
    EXPECT_TRUE(recorder.Take().empty());
    controllerSide.OnLocalFileChanged(ahead);
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"future"}));

    folder->RemoveListener(&recorder);
    g_coreSettings.sync_max_time_diff = savedDiff;
}

}  // namespace sync_folder_test
