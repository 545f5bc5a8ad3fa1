// A folder's "fc" record, its preferences folder, disk pool and mutex file,
// and its start-up, on real temporary folders with the real message thread
// and disk pools; the stock sqlite3 shell checks the database start-up made.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/status/ErrorHandler.h"
#include "core/agent/FileSync.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/db/LoadMetadataJob.h"
#include "core/RunningCoreFixture.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FSProbes.h"
#include "fs/MutexFileRecord.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/posix/ChildProcess.h"
#include "util/threads/PosixThread.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

// The transfer as the controller sees it: a job id, and whether a deletion
// of the folder is pending.
class FcConfigListener final : public FilesControllerListenerStub {
public:
    // The job id is what replaces %JOBID% in preferences folder templates.
    uint64_t GetJobId() override { return jobId; }
    bool IsDeletePending() override { return deletePending; }
    // The call may arrive on another thread than the one that polls Ready, so the count is guarded
    // by a mutex. The two plain fields have no guard; tests set them before they hand the listener
    // to a controller.
    void OnFilesControllerReady(SyncFilesController*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ready_;
    }
    int Ready() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ready_;
    }
    uint64_t jobId = 0;
    bool deletePending = false;

private:
    mutable std::mutex mutex_;
    int ready_ = 0;
};

// The folder errors reported, by code; core lock.
class FcConfigErrors final : public ErrorHandler {
public:
    // Errors of other types are dropped. A code reported twice is stored twice, and ResetError
    // erases every copy of it, so one reset is enough to make Has answer false.
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        if (auto* e = dynamic_cast<TransferError*>(error.get())) active_.push_back(e->error);
    }
    void ResetError(ErrorScope, SYNC_ERROR code) override { std::erase(active_, code); }
    void ResetErrorsScope(ErrorScope) override { active_.clear(); }
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    // With several errors active, the one reported first is returned.
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return active_.empty() ? 0 : active_.front(); }
    // Takes the core lock itself so that a test can poll without it. Some tests call this with the
    // lock already held, which relies on the lock being re-entrant.
    bool Has(SYNC_ERROR code) const {
        CoreLockGuard lock;
        return std::find(active_.begin(), active_.end(), code) != active_.end();
    }

private:
    std::vector<SYNC_ERROR> active_;
};

// Counts every change a settings layer announces.
class FcConfigSettingsSpy final : public TransferSettings::CallbackListener {
public:
    void OnSettingChanged(uint64_t, const TransferSettings::BaseVal*, const TransferSettings::BaseVal*) override {
        ++calls;
    }
    int calls = 0;
};

// The set-up Init and LoadConfig share, without an init job.
class FcConfigBare final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
};

// The top-level keys of a bencoded dictionary in the order they were written.
std::vector<std::string> FcConfigKeysInOrder(std::string_view b) {
    // Walks the raw text, because a parsed dictionary need not keep the written order. It expects
    // well-formed input: lengths and end marks are not checked.
    std::vector<std::string> keys;
    size_t at = 0;
    // Reads one "length:bytes" string at the cursor and moves past it. For "7:db_name" the colon
    // is at offset 1, so the cursor advances to 1 + 1 + 7 = 9.
    auto skipString = [&]() -> std::string {
        const size_t colon = b.find(':', at);
        const size_t length = std::stoul(std::string(b.substr(at, colon - at)));
        std::string text(b.substr(colon + 1, length));
        at = colon + 1 + length;
        return text;
    };
    // Held in a std::function because it calls itself for nested values. An integer ends at its
    // 'e'. A list or dictionary is stepped through until its own 'e', and in a dictionary each
    // value has a key before it that is skipped first.
    std::function<void()> skipValue = [&] {
        const char c = b[at];
        if (c == 'i') {
            at = b.find('e', at) + 1;
        } else if (c == 'l' || c == 'd') {
            ++at;
            while (b[at] != 'e') {
                if (c == 'd') skipString();
                skipValue();
            }
            ++at;
        } else {
            skipString();
        }
    };
    // Text that is not a dictionary gives an empty list.
    if (b.empty() || b[0] != 'd') return keys;
    at = 1;
    while (at < b.size() && b[at] != 'e') {
        // Keys of nested dictionaries are passed over by skipValue, so they do not show up in the
        // result.
        keys.push_back(skipString());
        skipValue();
    }
    return keys;
}

class FcConfigTest : public RunningCoreFixture<SyncFilesController> {
protected:
    // The storage path is redirected into the temporary folder before the core starts, because
    // databases are placed there. The earlier path is remembered, as it is process-wide state that
    // TearDown has to restore.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        std::filesystem::create_directories(storage_);
        ASSERT_TRUE(SetStoragePath(storage_));
        StartCore();
    }
    // The order matters: the core stops first, then the bare controllers are dropped under the
    // core lock, and only after that do the manager and the storage path go, which controllers may
    // still use.
    void TearDown() override {
        StopCore();
        {
            CoreLockGuard lock;
            bare_.clear();
        }
        // The manager exists only if a test created it. Destroying it here also covers a test that
        // an ASSERT ended early.
        if (SyncManager::syncManager != nullptr) SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // The controller is also kept in controllers_, so dropping the returned pointer does not
    // destroy it; Release is the way to let it go within a test.
    std::shared_ptr<SyncFilesController> Make(std::shared_ptr<TransferSettings> settings = nullptr) {
        CoreLockGuard lock;
        auto c = SyncFilesController::Create(settings ? settings : NewSettings(), std::make_shared<ShareContext>(), 0);
        controllers_.push_back(c);
        return c;
    }
    AddTransferParams Params(const std::string& path) const {
        AddTransferParams params = coretest::FolderParams(path, 3);
        return params;
    }
    // Runs the set-up and queues no start-up work, so a test sees the state exactly as SetUp
    // leaves it. The controller is also held in bare_, and a test that wants it destroyed early
    // must erase it there too.
    std::shared_ptr<FcConfigBare> MakeBare(const std::string& path, FilesControllerListener* listener,
                                           const BencodedDict* stored = nullptr,
                                           std::shared_ptr<TransferSettings> settings = nullptr,
                                           std::weak_ptr<ErrorHandler> errors = {}) {
        CoreLockGuard lock;
        auto c = std::make_shared<FcConfigBare>(settings ? settings : NewSettings(), std::make_shared<ShareContext>());
        c->SetUp(Params(path), listener, diskIo_, std::move(errors), stored);
        bare_.push_back(c);
        return c;
    }
    static bool Initialized(const std::shared_ptr<SyncFilesController>& c) { return ControllerInitialized(c); }
    void Release(std::shared_ptr<SyncFilesController>& c) { ReleaseController(controllers_, c); }
    static int CountLines(const std::vector<std::string>& lines, const std::string& text) {
        int n = 0;
        for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // SaveConfig writes just the key and its value, so the enclosing 'd' and 'e' are added here to
    // make a complete dictionary. The result begins with "d2:fc".
    static std::string Saved(const SyncFilesController& c) {
        BencodeWriter w;
        w.WriteRaw("d");
        c.SaveConfig(w);
        w.WriteRaw("e");
        const ByteVector& bytes = w.Bytes();
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Success returns the shell's output including its newline, hence the "ok\n" in the tests. A
    // failure returns a marked text that cannot equal an expected result and shows the error in
    // the test output.
    static std::string Shell(const std::string& file, const std::string& sql) {
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", file, sql};
        request.timeoutSeconds = 30;
        const ProcessResult result = PlatformApi::RunProcess(request);
        return result.code == 0 ? result.output : "<failed> " + result.error;
    }

    // Must stay above storage_, whose initialiser uses it.
    TempDir dir_{"fc_config_"};
    const std::string storage_ = dir_ / "storage";
    std::string previousStorage_;
    std::vector<std::shared_ptr<FcConfigBare>> bare_;
};

// ---- The "fc" record

TEST_F(FcConfigTest, ARecordSavedBeforeStartUpCompletedIsTheLoadedOneWrappedOrNot) {
    FcConfigListener listener;
    const std::string folder = dir_ / "folder";
    auto first = Make();
    first->Init(Params(folder), 0, &listener, diskIo_, {}, {});
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));

    // The live record: the keys in their fixed order.
    const std::string live = Saved(*first);
    // Skips the five characters "d2:fc", so the text starts at the record's own 'd'. The outer
    // dictionary's closing 'e' is left at the end and does no harm, as parsing stops at the inner
    // one.
    const std::vector<std::string> order = FcConfigKeysInOrder(std::string_view(live).substr(5));
    const std::vector<std::string> expectedOrder = {
        "delete_to_trash", "db_name", "db_locate_in_prefs_folder", "continuous_file_transfer", "fs_notifications",
        "initial_periodic", "scan_ever_started", "prefs_folder_name", "periodic_enabled", "sign_files",
        "selective_sync", "system_native_placeholders", "creation_time", "max_path_component_length",
        "children_selected_for_download", "ignore_acl_protected_flag", "cluster_role", "cluster_type", "cluster_id",
        "acl_modes", "default_acls", "id_high", "id_low", "jmutex", "pmutex", "suffix", "file_ignore_list",
        "stream_white_list", "scan_history", "fs_bridge_params", "fs_probes"};
    // Bencoded dictionaries are normally sorted by key, but this record is not: "delete_to_trash"
    // comes before "db_name". That is why the raw text is compared and not a parsed dictionary.
    EXPECT_EQ(order, expectedOrder);
    BencodedDict record;
    {
        CoreLockGuard lock;
        record = first->GetConfig();
    }
    ASSERT_FALSE(record.GetString("db_name").empty());
    EXPECT_TRUE(SyncFilesController::HasStoredDatabase(record));

    // While the first controller lives, a second one of the folder cannot
    // complete its start-up: what it saves is exactly what it loaded.
    BencodedDict wrapped;
    wrapped.Insert("fc", record);
    // Both forms must lead to the same stored record: the wrapper is removed on loading and
    // written back once on saving.
    for (const BencodedDict* stored : {&record, &wrapped}) {
        SCOPED_TRACE(stored == &record ? "plain" : "wrapped");
        auto second = Make();
        second->LoadConfig(Params(folder), *stored, 0, true, nullptr, diskIo_, {}, {});
        CoreLockGuard lock;
        // A precondition of the checks below: a controller that had completed its start-up would
        // give its live record instead of the loaded one.
        ASSERT_FALSE(second->IsInitialized());
        EXPECT_TRUE(second->GetConfig().Equals(record));
        const ByteVector bytes = record.SerializeToByteVector();
        EXPECT_EQ(Saved(*second), "d2:fc" + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + "e");
        EXPECT_EQ(second->Database().GetFileName(), std::string()) << "the database waits for the init job";
        // Shut down before the next pass loads another controller for the same folder.
        second->Shutdown();
    }
}

TEST_F(FcConfigTest, StoredValuesAndTheirDefaultsAreRestored) {
    struct Case {
        const char* what;
        int signSetting;
        std::function<void(BencodedDict&)> fill;
        uint32_t signFiles;
        uint32_t posixMode;
        uint32_t windowsMode;
        bool continuous;
        bool selective;
    };
    // The columns after the name are the sign setting, the keys stored, and then the expected
    // values. With acl_modes holding only 3, the POSIX mode is 3 and the Windows mode becomes 0,
    // not the setting's 5: a list that is present replaces both. The older acl_mode of 2 touches
    // the POSIX mode alone, so Windows keeps 5.
    const Case cases[] = {
        {"no keys: the folder's sign setting, default 0", 0, [](BencodedDict&) {}, 0, 0, 5, true, false},
        {"no keys: the folder's sign setting", 2, [](BencodedDict&) {}, 2, 0, 5, true, false},
        {"stored sign_files wins", 0, [](BencodedDict& d) { d.InsertInt("sign_files", 1); }, 1, 0, 5, true, false},
        {"a mistyped value is missing", 0,
         [](BencodedDict& d) {
             // Text where a number belongs counts as a missing key. The sign mode therefore falls
             // back to the setting, 0, and the continuous flag to its default, true, although both
             // strings look like valid values.
             d.InsertString("sign_files", "1");
             d.InsertString("continuous_file_transfer", "0");
         },
         0, 0, 5, true, false},
        {"one ACL mode sets only the POSIX one", 0,
         [](BencodedDict& d) { d.InsertList("acl_modes").AppendInt(3); }, 0,
         3, 0, true, false},
        {"older single ACL mode", 0, [](BencodedDict& d) { d.InsertInt("acl_mode", 2); }, 0, 2, 5, true, false},
        {"flags", 0,
         [](BencodedDict& d) {
             d.InsertInt("continuous_file_transfer", 0);
             d.InsertInt("selective_sync", 1);
         },
         0, 0, 5, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto settings = NewSettings();
        settings->Set<int>(tsid::transfer_job_sign_files, k.signSetting);
        // 5 differs from the default 0 and from every number the cases store, so an expected 5 can
        // come only from this setting.
        settings->Set<int>(tsid::windows_fs_acl_mode, 5);
        BencodedDict stored;
        // The record needs a database name or path to count as a stored folder; this key provides
        // it without adding any of the values under test.
        stored.InsertString("db_path", (storage_ + "/named.db").c_str());
        k.fill(stored);
        auto c = Make(settings);
        c->LoadConfig(Params(dir_ / "values"), stored, 0, true, nullptr, diskIo_, {}, {});
        CoreLockGuard lock;
        const ShareContext& ctx = *c->GetShareContextShared();
        EXPECT_EQ(ctx.signFilesMode, k.signFiles);
        EXPECT_EQ(ctx.posixAclMode, k.posixMode);
        EXPECT_EQ(ctx.windowsAclMode, k.windowsMode);
        EXPECT_EQ(c->IsContinuousTransfer(), k.continuous);
        EXPECT_EQ(c->IsSelectiveSync(), k.selective);
        // Named by "db_path" alone, the folder is restored, not set up new.
        EXPECT_TRUE(c->GetStoredConfig().Equals(stored));
        c->Shutdown();
    }
}

TEST_F(FcConfigTest, AStoredClusterMemberWaitsAsAFollower) {
    BencodedDict stored;
    stored.InsertString("db_name", "x.db");
    // The stored role is not taken over as it stands: 1 goes in and the context comes up with 5.
    // Type and id, in contrast, are restored unchanged.
    stored.InsertInt("cluster_role", 1);
    stored.InsertInt("cluster_type", 2);
    stored.InsertString("cluster_id", "cid");
    auto c = Make();
    AddTransferParams params = Params(dir_ / "cluster");
    params.cluster->type = FolderCluster::kTypeHa;
    c->LoadConfig(params, stored, 0, true, nullptr, diskIo_, {}, {});
    CoreLockGuard lock;
    const ShareContext& ctx = *c->GetShareContextShared();
    EXPECT_EQ(ctx.clusterRole, 5);
    EXPECT_EQ(ctx.clusterType, 2u) << "the stored type, not the description's";
    EXPECT_EQ(ctx.remoteClusterId, ByteVector(std::string("cid")));
    c->Shutdown();
}

TEST_F(FcConfigTest, HasStoredDatabaseLooksAtTheRecordAndTheOneUnderFc) {
    BencodedDict named;
    named.InsertString("db_name", "a.db");
    BencodedDict byPath;
    byPath.InsertString("db_path", "/x/a.db");
    BencodedDict wrapped;
    wrapped.Insert("fc", byPath);
    // Here "fc" is a string whose text happens to be a key name. Only a dictionary under "fc" is
    // looked into, so this must not count as a stored database.
    BencodedDict wrappedText;
    wrappedText.InsertString("fc", "db_name");
    BencodedDict other;
    other.InsertInt("creation_time", 5);
    BencEntity text;
    // A bare string entity and, below, an empty one must be answered with false instead of being
    // read as dictionaries.
    text.SetString("db_name", -1);
    EXPECT_TRUE(SyncFilesController::HasStoredDatabase(named));
    EXPECT_TRUE(SyncFilesController::HasStoredDatabase(byPath));
    EXPECT_TRUE(SyncFilesController::HasStoredDatabase(wrapped));
    EXPECT_FALSE(SyncFilesController::HasStoredDatabase(wrappedText));
    EXPECT_FALSE(SyncFilesController::HasStoredDatabase(other));
    EXPECT_FALSE(SyncFilesController::HasStoredDatabase(text));
    EXPECT_FALSE(SyncFilesController::HasStoredDatabase(BencEntity()));
}

// ---- Preferences folder

TEST_F(FcConfigTest, PreferencesNamesAndTemplatesResolveToPermittedPlacesOnly) {
    const std::string root = dir_ / "root";
    std::filesystem::create_directories(root);
    SyncManager::Create();
    // This root is one of the places where a template may point. The other two the cases use are
    // the storage path and the folder itself.
    ASSERT_TRUE(SyncManager::syncManager->SetDirectoryRoot(root));
    const std::string folder = dir_ / "prefs";
    struct Case {
        std::string stored;
        std::string name;
        std::string full;
        bool refused;
    };
    // Plain names are kept if they are ".sync" or ".sync." with a suffix; ".syncx" and "sync" fall
    // back without a log line. With job id 42, root + "/%JOBID%/meta" becomes root + "/42/meta". A
    // template is refused, with one log line, when it is relative or ends up outside the permitted
    // places: root + "/../%JOBID%" starts with the root but climbs out of it.
    const Case cases[] = {
        {".sync.backup", ".sync.backup", folder + "/.sync.backup", false},
        {".sync", ".sync", folder + "/.sync", false},
        {".syncx", ".sync", folder + "/.sync", false},
        {"sync", ".sync", folder + "/.sync", false},
        {root + "/%JOBID%/meta", root + "/42/meta", root + "/42/meta", false},
        {"%FOLDERS_STORAGE%/meta", ".sync", folder + "/.sync", false},
        {"/etc/%JOBID%", ".sync", folder + "/.sync", true},
        {root + "/../%JOBID%", ".sync", folder + "/.sync", true},
        {"relative/%JOBID%", ".sync", folder + "/.sync", true},
        {storage_ + "/prefs/%JOBID%", storage_ + "/prefs/42", storage_ + "/prefs/42", false},
        {folder + "/inner/%JOBID%", folder + "/inner/42", folder + "/inner/42", false},
    };
    FcConfigListener listener;
    listener.jobId = 42;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stored);
        auto settings = NewSettings();
        FcConfigSettingsSpy spy;
        settings->AddListener(&spy);
        spy.calls = 0;  // the replay of every value a new listener gets
        BencodedDict stored;
        stored.InsertString("prefs_folder_name", k.stored.c_str());
        // Built without SetUp, so LoadPrefsFolderName is the single step under test. Path and
        // listener have to be set by hand before it, as the result depends on both.
        auto c = std::make_shared<FcConfigBare>(settings, std::make_shared<ShareContext>());
        CoreLockGuard lock;
        c->SetPath(folder);
        c->SetListener(&listener);
        // Discards lines logged earlier, so the count below covers this one load.
        TakeNewLogTexts();
        c->LoadPrefsFolderName(stored);
        EXPECT_EQ(c->GetPrefsFolderName(), k.name);
        EXPECT_EQ(c->GetPrefsFolderPath(), k.full);
        // The share context has its own copy of the path, which must follow the resolved one.
        EXPECT_EQ(c->GetShareContextShared()->syncFolderPath, k.full);
        EXPECT_EQ(CountLines(TakeNewLogTexts(), "is not permitted, set default value"), k.refused ? 1 : 0);
        // The resolved name is the folder's setting now, read-only, and
        // nobody was told.
        EXPECT_EQ(settings->Get<std::string>(tsid::transfer_job_prefs_folder_name), k.name);
        const TransferSettings::BaseVal* value = settings->GetEffective(tsid::transfer_job_prefs_folder_name);
        ASSERT_NE(value, nullptr);
        // The value is marked read-only, and this is why the Set below is rejected even for a name
        // that would be accepted in a stored record.
        EXPECT_EQ(value->ro, 1);
        EXPECT_EQ(spy.calls, 0);
        EXPECT_FALSE(settings->Set<std::string>(tsid::transfer_job_prefs_folder_name, ".sync.other"));
        // The settings layer holds a plain pointer to the spy, and the spy goes out of scope
        // first.
        settings->RemoveListener(&spy);
    }
}

TEST_F(FcConfigTest, ARefusedPreferencesPathIsReportedAsARestrictedArea) {
    auto errors = std::make_shared<FcConfigErrors>();
    FcConfigListener listener;
    BencodedDict stored;
    stored.InsertString("prefs_folder_name", "/etc/%JOBID%");
    // The record is passed to SetUp here, so the refusal travels the whole way through the
    // controller's error source instead of just into the log.
    auto c = MakeBare(dir_ / "restricted", &listener, &stored, nullptr, errors);
    CoreLockGuard lock;
    EXPECT_TRUE(errors->Has(SE_FS_RESTRICTED_AREA));
    EXPECT_EQ(c->GetPrefsFolderPath(), (dir_ / "restricted") + "/.sync");
}

TEST_F(FcConfigTest, AFolderWithoutAPathKeepsItsPreferencesFolder) {
    FcConfigListener listener;
    auto c = MakeBare("", &listener);
    BencodedDict stored;
    // This name would be accepted for a folder with a path, like ".sync.backup" above, so it is
    // the missing path that keeps the default.
    stored.InsertString("prefs_folder_name", ".sync.other");
    CoreLockGuard lock;
    c->LoadPrefsFolderName(stored);
    EXPECT_EQ(c->GetPrefsFolderName(), ".sync");
    EXPECT_EQ(c->GetPrefsFolderPath(), "");
}

TEST_F(FcConfigTest, TheMovedPreferencesFolderKeepsItsPlaceBelowTheNewRoot) {
    FcConfigListener listener;
    auto c = MakeBare(dir_ / "old", &listener);
    CoreLockGuard lock;
    // The part below the old root, "/.sync", is carried over to the new one. The new root need not
    // exist for this, since the result is just a path.
    EXPECT_EQ(c->GetPrefsFolderPathUnder("/new/root"), "/new/root/.sync");
}

// ---- Disk pool

TEST_F(FcConfigTest, TheDiskPoolIsTheFoldersOwnTheServicePoolOrTheSharedOne) {
    struct Case {
        bool perJob;
        bool deletePending;
        int64_t expectedKind;  // 1 own, -2 service, 0 shared
    };
    // The per-job setting wins over a pending deletion: with both true the folder still gets its
    // own pool. A pending deletion leads to the service pool only without that setting, and with
    // neither the shared pool is used.
    const Case cases[] = {{true, false, 1}, {true, true, 1}, {false, true, -2}, {false, false, 0}};
    std::filesystem::create_directories(dir_ / "pool");
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.perJob << k.deletePending);
        auto settings = NewSettings();
        settings->Set<bool>(tsid::disk_worker_per_job, k.perJob);
        settings->Set<int>(tsid::disk_worker_pool_size, 3);
        FcConfigListener listener;
        listener.deletePending = k.deletePending;
        auto c = MakeBare(dir_ / "pool", &listener, nullptr, settings);
        int64_t id = 0;
        {
            CoreLockGuard lock;
            id = c->GetDiskPoolId();
        }
        // The id tells the kinds apart: a folder's own pool is numbered from kAnonymousPoolBase
        // upwards and has exactly the three workers asked for.
        if (k.expectedKind == 1) {
            EXPECT_GE(id, DiskIO::kAnonymousPoolBase);
            EXPECT_EQ(diskIo_->GetPoolSize(id), 3u);
        } else if (k.expectedKind == -2) {
            EXPECT_EQ(id, DiskIO::kServicePoolId);
        } else {
            EXPECT_NE(id, DiskIO::kServicePoolId);
            EXPECT_LT(id, DiskIO::kAnonymousPoolBase);
            // At least 3 and not exactly 3, because a shared pool may already be larger than this
            // folder asks for.
            EXPECT_GE(diskIo_->GetPoolSize(id), 3u);
        }
        {
            CoreLockGuard lock;
            // Both references, the one in bare_ and the local one, must go for the controller to
            // be destroyed, and that happens under the core lock. A pool that has gone reports
            // size 0.
            std::erase(bare_, c);
            c.reset();
        }
        // Only a pool of the folder's own goes with it.
        if (k.expectedKind == 1) {
            EXPECT_EQ(diskIo_->GetPoolSize(id), 0u);
        }
        if (k.expectedKind == 0) {
            EXPECT_GE(diskIo_->GetPoolSize(id), 3u);
        }
    }
}

// ---- Mutex file

TEST_F(FcConfigTest, TheMutexFileFollowsTheSettingAndTheFoldersClusterRole) {
    const std::string folder = dir_ / "mutex";
    // The preferences folder is created by hand, as a bare controller has no init job to do it.
    std::filesystem::create_directories(folder + "/.sync");
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        auto settings = NewSettings();
        settings->Set<bool>(tsid::transfer_job_mutex_lock, on);
        FcConfigListener listener;
        auto c = MakeBare(folder, &listener, nullptr, settings);
        c->CreateMutexFile(1);
        EXPECT_EQ(c->GetMutexFile() != nullptr, on);
        // Loading from an empty record must agree with creating: with the setting on there is a
        // mutex file, with it off there is none.
        c->LoadMutexFile(BencodedDict());
        EXPECT_EQ(c->GetMutexFile() != nullptr, on);
    }

    // A member of a cluster: a leader's check brings the shared record to
    // the cluster's version; a follower's leaves it.
    auto settings = NewSettings();
    FcConfigListener listener;
    const std::string member = dir_ / "member";
    std::filesystem::create_directories(member + "/.sync");
    auto c = MakeBare(member, &listener, nullptr, settings);
    const std::shared_ptr<ShareContext> ctx = c->GetShareContextShared();
    // Role and version are put into the context before the file is created, since a leader writes
    // the version into the shared record at that moment: it holds 4 from the start.
    ctx->clusterRole = ClusterRole::kLeader;
    ctx->clusterVersion = 4;
    c->CreateMutexFile(1);
    const std::shared_ptr<SyncMutexFile> mutex = c->GetMutexFile();
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(mutex->GetSharedRecord(), nullptr);
    ASSERT_EQ(mutex->GetSharedRecord()->GetClusterVersion(), std::optional<uint64_t>(4));
    ctx->clusterRole = ClusterRole::kFollower;
    ctx->clusterVersion = 9;
    // As a follower, the controller knows version 9 but leaves the 4 in the record. Switched back
    // to leader, the same check writes 9 and returns true, so the role alone makes the difference.
    mutex->Check(*c, true);
    EXPECT_EQ(mutex->GetSharedRecord()->GetClusterVersion(), std::optional<uint64_t>(4));
    ctx->clusterRole = ClusterRole::kLeader;
    EXPECT_TRUE(mutex->Check(*c, true));
    EXPECT_EQ(mutex->GetSharedRecord()->GetClusterVersion(), std::optional<uint64_t>(9));
}

// ---- Start-up

TEST_F(FcConfigTest, ASecondControllerOfAFolderWaitsASecondBetweenRunsOnceItsQuietRetriesAreSpent) {
    const std::string folder = dir_ / "twice";
    FcConfigListener firstListener;
    auto first = Make();
    first->Init(Params(folder), 0, &firstListener, diskIo_, {}, {});
    // The first controller must be fully started before the second begins, so that it is clearly
    // the older owner of the folder.
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));

    auto errors = std::make_shared<FcConfigErrors>();
    FcConfigListener listener;
    auto second = Make();
    TakeNewLogTexts();
    second->Init(Params(folder), 0, &listener, diskIo_, errors, {});
    // Ten quiet runs, then the job waits for the clock, still unreported.
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return second->HasParkedInitJob();
    }));
    // The quiet runs leave no trace: neither an error for the user nor a log line, so a short
    // overlap of two controllers goes unnoticed.
    EXPECT_FALSE(errors->Has(SE_SM_DUPLICATE_FOLDER));
    std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "old fc still alive"), 0);

    // Each second one run: it reports the older controller.
    for (int second_ = 1; second_ <= 3; ++second_) {
        SCOPED_TRACE(second_);
        // Moves the test's steady clock by one second; the message thread is then woken so that it
        // looks at the new time at once and finds the parked job due.
        g_testSteadySeconds.fetch_add(1);
        SyncMessageThread::Get().Wake();
        ASSERT_TRUE(WaitUntil([&] {
            // Taking the log texts empties them, so each poll must add its share to the collected
            // lines; otherwise a line taken by a failed poll would be lost to the count.
            for (const std::string& line : TakeNewLogTexts()) lines.push_back(line);
            CoreLockGuard lock;
            // The count must match exactly, so a second run within one tick would make the wait
            // fail. Waiting for the job to be parked again makes sure that the run is over before
            // the clock moves on.
            return CountLines(lines, "old fc still alive") == second_ && second->HasParkedInitJob();
        }));
        EXPECT_TRUE(errors->Has(SE_SM_DUPLICATE_FOLDER));
    }
    EXPECT_EQ(listener.Ready(), 0);

    Release(first);
    // The parked job runs again only when the clock moves, so this wait has to keep ticking; a
    // plain WaitUntil would leave the second controller parked.
    ASSERT_TRUE(WaitTicking([&] { return Initialized(second); }));
    ASSERT_TRUE(WaitUntil([&] { return listener.Ready() == 1; }));
    // Completing the start-up also withdraws the duplicate-folder error reported during the
    // earlier runs.
    EXPECT_FALSE(errors->Has(SE_SM_DUPLICATE_FOLDER));
}

TEST_F(FcConfigTest, ANewFolderStartsWithItsDatabaseNamedForTheFolder) {
    for (const bool inPrefs : {false, true}) {
        SCOPED_TRACE(inPrefs);
        const std::string folder = dir_ / (inPrefs ? "new_in_prefs" : "new");
        auto settings = NewSettings();
        // Decides where the database goes: into the folder's ".sync" when set, otherwise into the
        // common storage path.
        settings->Set<bool>(tsid::db_locate_in_prefs_folder, inPrefs);
        FcConfigListener listener;
        auto c = Make(settings);
        c->Init(Params(folder), 0, &listener, diskIo_, {}, {});
        ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
        std::string mainPath;
        std::string name;
        {
            CoreLockGuard lock;
            ASSERT_NE(c->Database().Get(), nullptr);
            mainPath = c->Database().Get()->GetMainPath();
            name = c->GetConfig().GetString("db_name");
        }
        // Forty uppercase hex digits, a number and ".db", separated by dots.
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F]{40}\\.[0-9]+\\.db"))) << name;
        EXPECT_EQ(mainPath, (inPrefs ? folder + "/.sync" : storage_) + "/" + name);
        // The controller is let go before the external shell opens its database files.
        Release(c);
        // Cuts the three characters ".db" and adds the second database's ending, so "X.db" is
        // accompanied by "X.files2.db".
        const std::string files = mainPath.substr(0, mainPath.size() - 3) + ".files2.db";
        EXPECT_EQ(Shell(mainPath, "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(Shell(files, "PRAGMA integrity_check;"), "ok\n");
    }
}

TEST_F(FcConfigTest, AFolderThatCannotBeCreatedIsReportedAndStartUpCompletes) {
    // A file where the folder's parent should be: no user can create it.
    const std::string blocker = dir_ / "blocker";
    { std::ofstream(blocker) << "x"; }
    const std::string folder = blocker + "/folder";
    auto errors = std::make_shared<FcConfigErrors>();
    FcConfigListener listener;
    auto c = Make();
    TakeNewLogTexts();
    c->Init(Params(folder), 0, &listener, diskIo_, errors, {});
    // A missing root folder does not hold up start-up: the failure is logged once, the error stays
    // active, and the listener still hears once that the controller is ready.
    ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "Failed to create root folder \"" + folder + "\" - "), 1);
    EXPECT_EQ(CountLines(lines, "init complete"), 1);
    EXPECT_TRUE(errors->Has(SE_FS_NO_FOLDER));
    EXPECT_EQ(listener.Ready(), 1);
}

// ---- File-system probes and default ACLs at start-up

TEST_F(FcConfigTest, StartUpTakesTheProbesAFolderLacksAndKeepsTheStoredOnes) {
    struct Case {
        const char* what;
        bool restored;
        bool folderNotify;
    };
    const Case cases[] = {
        {"a new folder measures everything", false, true},
        {"a stored result is not measured again", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string folder = dir_ / (k.restored ? "probes_restored" : "probes_new");
        std::filesystem::create_directories(folder);
        FcConfigListener listener;
        auto c = Make();
        if (k.restored) {
            BencodedDict stored;
            stored.InsertString("db_path", (storage_ + "/probes.db").c_str());
            // The stored 0 is the opposite of what the first case measures on the same kind of
            // folder, so a 0 afterwards proves that the stored answer was kept. The record lacks
            // "open_create_new_api", which is therefore still measured.
            stored.InsertDict("fs_probes").InsertInt("folder_notify", 0);
            c->LoadConfig(Params(folder), stored, 0, true, nullptr, diskIo_, {}, {});
        } else {
            c->Init(Params(folder), 0, &listener, diskIo_, {}, {});
        }
        ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
        CoreLockGuard lock;
        const std::shared_ptr<FSProbesController> probes = c->GetShareContextShared()->probes;
        ASSERT_NE(probes, nullptr);
        EXPECT_TRUE(probes->ProbesRun());
        EXPECT_EQ(probes->IsFolderNotifySupported(), k.folderNotify);
        const BencodedDict record = c->GetConfig();
        const BencEntity* saved = record.Get("fs_probes");
        ASSERT_TRUE(saved != nullptr && saved->GetType() == BENC_DICT);
        const auto& results = static_cast<const BencodedDict&>(*saved);
        // The default of -1 keeps a missing key apart from a stored 0, which is a valid answer
        // here.
        EXPECT_EQ(results.GetInt("folder_notify", -1), k.folderNotify ? 1 : 0);
        EXPECT_NE(results.Get("open_create_new_api"), nullptr) << "measured in the folder";
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + probes->GetProbesFileName())) << "the probe file goes";
        c->Shutdown();
    }
}

TEST_F(FcConfigTest, DefaultAclsComeFromTheRecordElseFromTheSettings) {
    // sddl per entry kind 0 to 5; empty: no default ACL of that kind.
    using Sddls = std::vector<std::string>;
    // Kinds 0 and 5 get no default ACL from the settings; the four between them share the same
    // one.
    const Sddls fromSettings = {"", "D:AI", "D:AI", "D:AI", "D:AI", ""};
    struct Case {
        const char* what;
        std::function<void(BencodedDict&)> fill;
        Sddls expected;
    };
    const Case cases[] = {
        {"no default_acls: rebuilt", [](BencodedDict&) {}, fromSettings},
        {"default_acls not a list: rebuilt", [](BencodedDict& d) { d.InsertString("default_acls", "x"); },
         fromSettings},
        {"an empty list: none", [](BencodedDict& d) { d.InsertList("default_acls"); }, Sddls(6)},
        {"stored elements only, a bad kind skipped",
         [](BencodedDict& d) {
             BencodedList& list = d.InsertList("default_acls");
             BencodedDict& good = list.AppendDict();
             good.InsertInt("ft", 2);
             BencodedDict& acl = good.InsertDict("acl");
             acl.InsertInt("type", 1);
             acl.InsertString("sddl", "D:P");
             BencodedDict& bad = list.AppendDict();
             // 9 lies outside the kinds 0 to 5. This element is skipped and must not cost the
             // valid one before it, so kind 2 still gets "D:P".
             bad.InsertInt("ft", 9);
             bad.InsertDict("acl").InsertInt("type", 1);
         },
         {"", "", "D:P", "", "", ""}},
    };
    // Looks only at the ACLs stored under type 1. A kind without one keeps its empty string, which
    // makes the result directly comparable with the tables above.
    auto sddls = [](const ShareContext& ctx) {
        Sddls out(6);
        for (int kind = 0; kind < 6; ++kind) {
            const auto it = ctx.defaultAcls[kind].find(1);
            if (it == ctx.defaultAcls[kind].end()) continue;
            BencodedDict form;
            it->second->ToDict(form);
            out[kind] = form.GetString("sddl");
        }
        return out;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BencodedDict stored;
        stored.InsertString("db_path", (storage_ + "/acls.db").c_str());
        // The first element is the POSIX mode and the second the Windows mode, so these cases run
        // with 0 and 1. The new folder below gets its Windows mode of 1 from the setting instead.
        BencodedList& modes = stored.InsertList("acl_modes");
        modes.AppendInt(0);
        modes.AppendInt(1);
        k.fill(stored);
        auto c = Make();
        c->LoadConfig(Params(dir_ / "acls"), stored, 0, true, nullptr, diskIo_, {}, {});
        CoreLockGuard lock;
        EXPECT_EQ(sddls(*c->GetShareContextShared()), k.expected);
        c->Shutdown();
    }

    // A new folder builds them from both modes of its settings.
    auto settings = NewSettings();
    settings->Set<int>(tsid::windows_fs_acl_mode, 1);
    FcConfigListener listener;
    auto c = Make(settings);
    c->Init(Params(dir_ / "acls_new"), 0, &listener, diskIo_, {}, {});
    // There is no wait for start-up to complete: the modes and default ACLs are expected to be in
    // place as soon as Init returns.
    CoreLockGuard lock;
    EXPECT_EQ(c->GetShareContextShared()->windowsAclMode, 1u);
    EXPECT_EQ(sddls(*c->GetShareContextShared()), fromSettings);
    c->Shutdown();
}

// ---- Metadata reads

TEST_F(FcConfigTest, MetadataComesFromTheFullRecordElseThePartialOne) {
    FcConfigListener listener;
    auto c = Make();
    c->Init(Params(dir_ / "meta"), 0, &listener, diskIo_, {}, {});
    ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
    SyncDb* db = nullptr;
    {
        CoreLockGuard lock;
        // The lock covers fetching the pointer, not its later use; it stays valid because the
        // controller is kept running to the end of the test.
        db = c->Database().Get();
    }
    ASSERT_NE(db, nullptr);
    const ByteVector fullKey(std::string("full-key"));
    const ByteVector partialKey(std::string("partial-key"));
    const ByteVector ident(std::string("ident"));
    // Both records are written at once instead of through a queued job, so they are there before
    // the first read starts.
    ASSERT_TRUE(db->WriteValueNow(SyncDb::kMeta, fullKey, ByteVector(std::string("full"))));
    ASSERT_TRUE(db->WritePartialMetaNow(partialKey, ident, ByteVector(std::string("partial"))));

    struct Case {
        const char* what;
        ByteVector key;
        bool partialOnly;
        bool found;
        std::string data;
    };
    // The partial record's key and ident are the same in each case. The full key exists in the
    // first two, so only the partialOnly flag makes the second return "partial"; the third asks
    // for a key nobody wrote and falls back.
    const Case cases[] = {
        {"the full record", fullKey, false, true, "full"},
        {"partial only skips the full record", fullKey, true, true, "partial"},
        {"no full record: the partial one", ByteVector(std::string("absent")), false, true, "partial"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto result = std::make_shared<LoadMetadataJob::Result>();
        // -1 means no answer yet, 0 not found and 1 found. The value is shared with the callback,
        // which may run on another thread or after an ASSERT has left the loop.
        auto heard = std::make_shared<std::atomic<int>>(-1);
        {
            CoreLockGuard lock;
            c->QueueDefaultJob(std::make_unique<LoadMetadataJob>(c.get(), nullptr, k.key, partialKey, ident,
                                                                 std::vector<uint32_t>{0, 1}, k.partialOnly, result,
                                                                 [heard](bool found) { heard->store(found ? 1 : 0); }),
                               QueueJobParams{});
        }
        // The result's data may be read only after the callback has been heard, since the job
        // fills it in the background.
        ASSERT_TRUE(WaitUntil([&] { return heard->load() != -1; }));
        EXPECT_EQ(heard->load() == 1, k.found);
        EXPECT_EQ(result->data, ByteVector(k.data));
    }
}

}  // namespace
