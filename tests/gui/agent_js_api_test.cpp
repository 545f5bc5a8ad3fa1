// The agent's commands on a started core with the real management client
// (its console never reached) and the real bandwidth scheduler: parameters
// read as texts, the policy's rights, a refused "setsettings" that changes
// nothing, the storage folder checked on a disk thread and its completion
// event, the console's jobs that wait for a path, and the folder commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FuseVolume.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "volume/FUSEVolume.h"
#include "gui/webui/AgentJSApi.h"
#include "gui/webui/SyncUIListener.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyJobs.h"
#include "support/TestFiles.h"
#include "torrent/BaseTorrent.h"
#include "torrent/TorrentController.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace agent_js_api_test {

using Params = std::vector<std::pair<std::string, std::string>>;

// The page's callbacks, as the web UI session's relay hears them.
class PageCallbacks final : public SyncUIEventCallbackListener {
public:
    bool OnEvent(int32_t callbackId, const std::string& json, bool) override {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.emplace_back(callbackId, json);
        return true;
    }
    // The value of callback 62 for the task; empty until it came.
    std::string TaskResult(const std::string& taskId) const {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& [id, json] : events_) {
            if (id != kTaskCompletedId) continue;
            const BencEntity event = BencJson::FromJson(json);
            if (event.GetType() != BENC_DICT) continue;
            const BencEntity* value = static_cast<const BencodedDict&>(event).Get("value");
            if (value == nullptr || value->GetType() != BENC_DICT) continue;
            const auto& dict = static_cast<const BencodedDict&>(*value);
            if (dict.GetStringCopy("task_id") != taskId) continue;
            const BencEntity* result = dict.Get("result");
            return result != nullptr ? BencToJson(*result) : std::string("null");
        }
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int32_t, std::string>> events_;
};

const BencodedDict* DictOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

const BencodedList* ListOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_LIST ? static_cast<const BencodedList*>(value) : nullptr;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AgentJSApiTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        // On-demand folders mount a real volume, as the program's do.
        FUSEVolume::InstallMaker();
        ManagementClient::Install();
        BandwidthScheduling::Install();
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        // Nothing listens there: the client stays unconnected.
        config->management->host = "127.0.0.1:9";
        StartCore(config);
        // As the program's start wires them: the path macros read the settings.
        RegisterGlobalSettingsHooks();
        AllowSettingsSave();
        client_ = Locked([&] { return dynamic_cast<ManagedClient*>(core_->GetConsoleClient()); });
        ASSERT_NE(client_, nullptr);
        ASSERT_TRUE(SyncManager::AddListener(CoreListener{&callbacks_, "AgentJSApiTest"}));
        savedNotify_ = g_coreSettings.notify_complete;
    }
    void TearDown() override {
        SyncManager::RemoveListener(&callbacks_);
        DropTransfers();
        CoreFoldersFixture::TearDown();
        BandwidthScheduling::Uninstall();
        ManagementClient::Uninstall();
        FuseVolume::SetMaker({});
        SetSettingFromText(FindSettingId("notify_complete"), savedNotify_ != 0 ? "true" : "false");
        // "show_notifications" also made or dropped the notifier the other UI tests use.
        SyncUIListenerController::GetInstance()->SetNotificationsEnabled(savedNotify_ != 0);
        SetSettingFromText(FindSettingId("folders_storage_path"), "");
        SetSettingReadOnlyByName("folders_storage_path", false);
    }

    std::string Run(const char* name, const Params& params = {}, uint32_t* status = nullptr) {
        BencodedDict request;
        for (const auto& [key, value] : params) request.InsertString(key.c_str(), value.data(), value.size());
        BencodedDict reply;
        const uint32_t got = api_->Call(name, request, reply, SyncApiActionSource::WebUI);
        if (status != nullptr) *status = got;
        return BencToJson(reply);
    }
    BencodedDict RunDict(const char* name, const Params& params = {}) {
        BencEntity value = BencJson::FromJson(Run(name, params));
        EXPECT_EQ(value.GetType(), BENC_DICT);
        return value.GetType() == BENC_DICT ? static_cast<BencodedDict&&>(value) : BencodedDict();
    }
    void SetRight(uint64_t id, bool on) {
        Locked([&] { return core_->GetCoreSettings()->Set<bool>(id, on); });
    }
    // The completion event's result of the task the reply started.
    std::string TaskResult(const std::string& reply) {
        const BencEntity parsed = BencJson::FromJson(reply);
        const std::string id =
            parsed.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(parsed).GetStringCopy("task_id") : "";
        EXPECT_FALSE(id.empty()) << reply;
        std::string result;
        EXPECT_TRUE(WaitTicking([&] { return !(result = callbacks_.TaskResult(id)).empty(); })) << reply;
        return result;
    }

    SyncFolder* AddFolder(const std::string& path, bool userDefined) {
        std::filesystem::create_directories(path);
        AddTransferParams params;
        params.path = path;
        params.secret = GenerateSyncSecret();
        params.name = std::filesystem::path(path).filename().string();
        params.force = true;
        params.userDefinedPath = userDefined;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.message;
        return folder != nullptr ? folder->AsSyncFolder() : nullptr;
    }
    static std::string IdOf(BaseTransfer* transfer) { return std::to_string(transfer->GetKey()); }

    // A console job waiting for its path; its share id (lowercase hex).
    std::shared_ptr<PolicyJobEntry> AddPending(const std::string& type, const std::string& name, bool writable) {
        std::shared_ptr<FolderKey> key =
            writable ? FolderKey::Create(GenerateSyncSecret(), 2)
                     : FolderKey::Create(Secrets::String(CreateSyncSecret(GenerateSyncSecret())->GetReadOnlySecret()), 2);
        BencodedDict job;
        job.InsertStringChecked("type", type);
        job.InsertStringChecked("id", "job-" + name);
        job.InsertStringChecked("name", name);
        job.InsertStringChecked("path", "%USERDEFINED%");
        CoreLockGuard lock;
        auto entry = std::make_shared<PolicyJobEntry>(type, job, key);
        entry->MarkPending();
        client_->GetJobs().pendingJobs.emplace_back(key->secret->GetShareID(), entry);
        return entry;
    }

    ManagedClient* client_ = nullptr;
    PageCallbacks callbacks_;
    std::shared_ptr<BaseJSApi> api_ = MakeAgentJSApi();
    testsupport::TempDir data_{"agent_jsapi_data_"};
    uint8_t savedNotify_ = 1;
};

TEST_F(AgentJSApiTest, SettingsAddThePolicyRights) {
    SetRight(tsid::mc_can_manage_bandwidth_limit, true);
    SetRight(tsid::mc_can_manage_name, true);
    const BencodedDict reply = RunDict("settings");
    const BencodedDict* value = DictOf(reply, "value");
    ASSERT_NE(value, nullptr);
    // The base's keys stay.
    EXPECT_NE(value->Get("devicename"), nullptr);
    EXPECT_TRUE(value->GetBool("mc_can_manage_bandwidth_limit", false));
    EXPECT_TRUE(value->GetBool("mc_can_manage_name", false));
    EXPECT_FALSE(value->GetBool("mc_restricted_access", true));
    api_->SetShuttingDown();
    EXPECT_EQ(Run("settings"), R"({"error":"Rezo is shutting down","status":500})");
}

TEST_F(AgentJSApiTest, ARefusedSetSettingsChangesNothing) {
    ASSERT_TRUE(SaveSettingsFile());
    const std::string settingsFile = storage_.path() + "/settings.dat";
    const std::string saved = FileText(settingsFile);
    ASSERT_FALSE(saved.empty());
    const bool notify = g_coreSettings.notify_complete != 0;
    const std::string flipped = notify ? "false" : "true";
    SetRight(tsid::mc_can_manage_bandwidth_limit, true);
    const struct {
        Params params;
        const char* error;
    } refusals[] = {
        {{{"show_notifications", flipped}, {"devicename", "renamed"}}, "Device name management is forbidden"},
        {{{"show_notifications", flipped}, {"mc_restricted_access", "1"}, {"dlrate", "0"}, {"ulrate", "5"}},
         "'dlrate' value is invalid"},
        {{{"show_notifications", flipped}, {"dlrate", "-2"}}, "'dlrate' value is invalid"},
        {{{"dlrate", "x"}}, "'dlrate' value is invalid"},
        {{{"dlrate", "5"}, {"ulrate", "0"}}, "'ulrate' value is invalid"},
    };
    const int32_t downBefore = BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser);
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(Run("setsettings", r.params), std::string(R"({"error":")") + r.error + R"(","status":500})");
        EXPECT_EQ(g_coreSettings.notify_complete != 0, notify);
        EXPECT_FALSE(Locked([&] { return core_->GetCoreSettings()->Get<bool>(tsid::mc_restricted_access); }));
        EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser), downBefore);
        EXPECT_EQ(FileText(settingsFile), saved);
    }
    SetRight(tsid::mc_can_manage_bandwidth_limit, false);
    EXPECT_EQ(Run("setsettings", {{"ulrate", "5"}}),
              R"({"error":"Bandwidth management is forbidden","status":500})");

    // All valid: all applied and saved.
    SetRight(tsid::mc_can_manage_bandwidth_limit, true);
    EXPECT_EQ(Run("setsettings", {{"show_notifications", flipped}, {"mc_restricted_access", "1"}, {"dlrate", "-1"},
                                  {"ulrate", "0x20"}}),
              R"({"status":200})");
    EXPECT_EQ(g_coreSettings.notify_complete != 0, !notify);
    EXPECT_TRUE(Locked([&] { return core_->GetCoreSettings()->Get<bool>(tsid::mc_restricted_access); }));
    EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser), BandwidthScheduler::kNoLimit);
    EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalUploadLimit(BandwidthScheduler::kUser), 32);
    EXPECT_NE(FileText(settingsFile), saved);
}

TEST_F(AgentJSApiTest, DeviceNameNeedsTheRight) {
    EXPECT_EQ(Run("setsettings", {{"devicename", "box"}}),
              R"({"error":"Device name management is forbidden","status":500})");
    SetRight(tsid::mc_can_manage_name, true);
    EXPECT_EQ(Run("setsettings", {{"devicename", "box"}}), R"({"status":200})");
    EXPECT_EQ(Locked([&] { return core_->GetDeviceName(); }), "box");
}

TEST_F(AgentJSApiTest, StorageFolderIsCheckedOnDiskAndTold) {
    uint32_t status = 0;
    EXPECT_EQ(Run("setfoldersstoragepath", {{"path", "relative/dir"}}, &status),
              R"({"error":1000000000126,"message":"Invalid path","status":200})");
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(Run("setfoldersstoragepath", {{"path", "//server/share"}}),
              R"({"error":1000000000108,"message":"Access to destination folder not permitted","status":200})");
    EXPECT_EQ(Run("setfoldersstoragepath"), R"({"error":"path is needed","status":500})");

    const std::string made = data_.path() + "/store/new/deeper";
    const std::string reply = Run("setfoldersstoragepath", {{"path", made + "/"}}, &status);
    EXPECT_EQ(status, 202u) << reply;
    EXPECT_EQ(TaskResult(reply), R"({"path":")" + made + R"("})");
    EXPECT_TRUE(std::filesystem::is_directory(made));
    const BencodedDict storage = RunDict("getfoldersstoragepath");
    const BencodedDict* value = DictOf(storage, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetStringCopy("path"), made);
    EXPECT_TRUE(value->GetBool("can_manage", false));

    SetSettingReadOnlyByName("folders_storage_path", true);
    EXPECT_EQ(Run("setfoldersstoragepath", {{"path", made}}),
              R"({"error":"Storage path management is forbidden","status":500})");
}

TEST_F(AgentJSApiTest, PathsOnAMountedVolumeAreRefusedWithItsFolder) {
    const std::string cache = data_.path() + "/cache";
    const std::string mount = data_.path() + "/mnt";
    std::filesystem::create_directories(cache);
    std::filesystem::create_directories(mount);
    AddTransferParams params;
    params.path = cache;
    params.secondPath = mount;
    params.selectiveSync = true;
    params.secret = GenerateSyncSecret();
    params.name = "Cloud";
    params.force = true;
    ErrorInfo error;
    BaseTransfer* volume = Locked([&] {
        TransferSettings& settings = *core_->GetRunContext()->settings;
        settings.Set<bool>(tsid::system_native_placeholders, true);
        BaseTransfer* made = core_->AddTransfer(params, error, nullptr, nullptr);
        settings.Reset(tsid::system_native_placeholders);
        return made;
    });
    ASSERT_NE(volume, nullptr) << error.ToString();
    ASSERT_TRUE(WaitTicking([&] { return FuseVolume::MountedCount() > 0; }));
    const std::string message = SyncErrorMessage(SE_FUSE_RESTRICTED_AREA) + " Conflicting job: Cloud";
    EXPECT_EQ(Run("setfoldersstoragepath", {{"path", mount + "/inside"}}),
              R"({"error":1000000036912,"message":")" + message + R"(","status":200})");
    std::shared_ptr<PolicyJobEntry> job = AddPending("transfer", "Docs", false);
    EXPECT_EQ(Run("setpendingjobpath", {{"path", mount}, {"share_id", job->key->GetIdHex()}}),
              R"({"status":200,"value":{"code":1000000036912,"message":")" + message + R"("}})");
    EXPECT_EQ(Locked([&] { return job->path; }), "%USERDEFINED%");
}

TEST_F(AgentJSApiTest, PendingJobPathChecksTheFolderUnlessForced) {
    std::shared_ptr<PolicyJobEntry> readOnly = AddPending("transfer", "Reports", false);
    std::shared_ptr<PolicyJobEntry> writable = AddPending("sync", "Shared", true);
    const std::string full = data_.path() + "/full";
    std::filesystem::create_directories(full);
    std::ofstream(full + "/a.txt") << "a";
    const std::string hiddenOnly = data_.path() + "/hidden";
    std::filesystem::create_directories(hiddenOnly);
    std::ofstream(hiddenOnly + "/.keep") << "k";

    EXPECT_EQ(Run("setpendingjobpath", {{"share_id", "ab"}}), R"({"error":"path is needed","status":500})");
    EXPECT_EQ(Run("setpendingjobpath", {{"path", full}}), R"({"error":"share_id is needed","status":500})");
    EXPECT_EQ(Run("setpendingjobpath", {{"path", full}, {"share_id", "00ff"}}),
              R"({"error":"job not found","status":500})");

    const struct {
        std::shared_ptr<PolicyJobEntry> job;
        int64_t code;
        const char* message;
    } cases[] = {
        {readOnly, SE_FS_RO_FOLDER_NOT_EMPTY, "Destination folder is not empty and files could be overwritten.  Add anyway?"},
        {writable, SE_FS_FOLDER_NOT_EMPTY, "Destination folder is not empty. Add anyway?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job->name);
        uint32_t status = 0;
        const std::string reply = Run("setpendingjobpath", {{"path", full}, {"share_id", c.job->key->GetIdHex()}}, &status);
        EXPECT_EQ(status, 202u) << reply;
        EXPECT_EQ(TaskResult(reply),
                  R"({"value":{"code":)" + std::to_string(c.code) + R"(,"message":")" + c.message + R"("}})");
        EXPECT_EQ(Locked([&] { return c.job->path; }), "%USERDEFINED%");
    }
    // Only hidden names: the check passes and the job takes the path.
    uint32_t status = 0;
    std::string reply =
        Run("setpendingjobpath", {{"path", hiddenOnly}, {"share_id", writable->key->GetIdHex()}}, &status);
    EXPECT_EQ(status, 202u) << reply;
    TaskResult(reply);
    EXPECT_EQ(Locked([&] { return writable->path; }), hiddenOnly);

    // Forced: no check, the path is set at once.
    reply = Run("setpendingjobpath", {{"path", full}, {"share_id", readOnly->key->GetIdHex()}, {"force", "true"}},
                &status);
    EXPECT_EQ(status, 200u) << reply;
    EXPECT_EQ(Locked([&] { return readOnly->path; }), full);
}

TEST_F(AgentJSApiTest, PendingJobsAreListedWithFoldersAndJobs) {
    std::shared_ptr<PolicyJobEntry> job = AddPending("transfer", "Reports", false);
    std::shared_ptr<PolicyJobEntry> folder = AddPending("sync", "Shared", true);
    Locked([&] {
        folder->SetError(SE_FS_NO_PERMISSIONS, "");
        return true;
    });
    const BencodedDict pending = RunDict("getpendingjobs");
    const BencodedList* list = ListOf(pending, "value");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 2u);
    EXPECT_EQ(BencToJson(*list->GetDict(0)), R"({"name":"Reports","path":"%USERDEFINED%","share_id":")" +
                                                 job->key->GetIdHex() + R"(","type":"transfer"})");
    EXPECT_EQ(BencToJson(*list->GetDict(1)),
              R"({"error":{"code":1000000000101,"message":"Don't have permissions to write to the selected folder."},)"
              R"("name":"Shared","path":"%USERDEFINED%","share_id":")" +
                  folder->key->GetIdHex() + R"(","type":"sync"})");

    const BencodedDict folders = RunDict("getsyncfolders");
    const BencodedList* listed = ListOf(folders, "folders");
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->GetCount(), 1u);
    EXPECT_EQ(listed->GetDict(0)->GetStringCopy("name"), "Shared");
    EXPECT_EQ(listed->GetDict(0)->GetInt64("synclevel", -1), 0);

    // Against a base that answers {"value": {"jobs": [...]}}.
    const BencodedDict jobs = RunDict("getsyncjobs");
    const BencodedDict* value = DictOf(jobs, "value");
    ASSERT_NE(value, nullptr);
    const BencodedList* jobList = ListOf(*value, "jobs");
    ASSERT_NE(jobList, nullptr);
    ASSERT_EQ(jobList->GetCount(), 1u);
    EXPECT_EQ(jobList->GetDict(0)->GetStringCopy("name"), "Reports");
    EXPECT_FALSE(jobList->GetDict(0)->GetBool("is_connected", true));
}

TEST_F(AgentJSApiTest, ActiveFilesReadTheirParametersAsTexts) {
    const std::string path = data_.path() + "/active";
    std::filesystem::create_directories(path);
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i) std::ofstream(path + "/f" + std::to_string(i) + ".bin") << std::string(1000 + i, 'x');
    SyncFolder* folder = AddFolder(path, false);
    ASSERT_NE(folder, nullptr);
    const std::string id = IdOf(folder);

    for (const char* direction : {"0", "4", "x"})
        EXPECT_EQ(Run("getactivefiles", {{"id", id}, {"direction", direction}}),
                  R"({"error":"'direction' value is invalid","status":500})")
            << direction;
    EXPECT_EQ(Run("getactivefiles", {{"id", id}}), R"({"error":"'direction' value is invalid","status":500})");
    EXPECT_EQ(Run("getactivefiles", {{"id", "0"}, {"direction", "1"}}),
              R"({"error":"transfer not found","status":500})");
    EXPECT_EQ(Run("getactivefiles", {{"id", id}, {"direction", "2"}, {"files", "x"}}),
              R"({"error":"'files' value is invalid","status":500})");

    // Every file served: seeding torrents of the folder.
    std::shared_ptr<SyncFilesController> fc = Locked([&] { return folder->GetFilesController(); });
    ASSERT_NE(fc, nullptr);
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            for (int i = 0; i < kFiles; ++i) {
                SyncFileEntry* e = fc->FindEntryByRelativePath("f" + std::to_string(i) + ".bin");
                if (e == nullptr || !e->ExistsOnDisk(true)) return false;
            }
            return true;
        });
    }));
    std::vector<BaseTorrentFile*> held;
    Locked([&] {
        for (int i = 0; i < kFiles; ++i) {
            SyncFileEntry* e = fc->FindEntryByRelativePath("f" + std::to_string(i) + ".bin");
            const SyncFilesController::TorrentLoad load = fc->Torrents().Load(*e, BaseTorrentFile::kTorrentFile);
            if (load.torrent == nullptr) continue;
            auto* torrent = static_cast<BaseTorrentFile*>(load.torrent);
            torrent->AddRef();
            held.push_back(torrent);
        }
        return true;
    });
    ASSERT_EQ(held.size(), static_cast<size_t>(kFiles));
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            for (BaseTorrentFile* t : held)
                if (t->GetState() != BaseTorrentFile::SEED) return false;
            return true;
        });
    }));
    const BencodedDict limited = RunDict("getactivefiles", {{"id", id}, {"direction", "2"}, {"files", "0x10"}});
    const BencodedDict* value = DictOf(limited, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetInt64("upActiveFilesCount", -1), kFiles);
    ASSERT_NE(ListOf(*value, "upActiveFiles"), nullptr);
    EXPECT_EQ(ListOf(*value, "upActiveFiles")->GetCount(), 16u);
    EXPECT_EQ(value->Get("downActiveFilesCount"), nullptr);
    const BencodedDict all = RunDict("getactivefiles", {{"id", id}, {"direction", "3"}, {"files", "0"}});
    ASSERT_NE(DictOf(all, "value"), nullptr);
    EXPECT_EQ(DictOf(all, "value")->GetInt64("downActiveFilesCount", -1), 0);
    ASSERT_NE(ListOf(*DictOf(all, "value"), "upActiveFiles"), nullptr);
    EXPECT_EQ(ListOf(*DictOf(all, "value"), "upActiveFiles")->GetCount(), static_cast<size_t>(kFiles));
    // Another folder's request lists none of them.
    SyncFolder* other = AddFolder(data_.path() + "/other", false);
    ASSERT_NE(other, nullptr);
    const BencodedDict none = RunDict("getactivefiles", {{"id", IdOf(other)}, {"direction", "2"}});
    ASSERT_NE(DictOf(none, "value"), nullptr);
    EXPECT_EQ(DictOf(none, "value")->GetInt64("upActiveFilesCount", -1), 0);

    Locked([&] {
        for (BaseTorrentFile* t : held) t->ReleaseAndNotify();
        core_->GetTorrentController().UnloadAll();
        return true;
    });
    WaitTicking([&] { return Locked([&] { return core_->GetTorrentController().GetTorrentCount() == 0; }); });
}

TEST_F(AgentJSApiTest, FolderPathChangesAndDisconnects) {
    SyncFolder* plain = AddFolder(data_.path() + "/plain", false);
    SyncFolder* chosen = AddFolder(data_.path() + "/chosen", true);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(chosen, nullptr);
    const std::string current = Locked([&] { return chosen->GetPath(); });
    EXPECT_EQ(Run("changepathofsyncfolder", {{"id", IdOf(plain)}, {"path", "/x"}}),
              R"({"error":"specified folder is not disconnectable","status":500})");
    EXPECT_EQ(Run("changepathofsyncfolder", {{"id", "0x0"}, {"path", "/x"}}),
              R"({"error":"transfer not found","status":500})");
    EXPECT_EQ(Run("changepathofsyncfolder", {{"id", IdOf(chosen)}, {"path", " \t\r\n"}}),
              R"({"error":"path is required","status":500})");
    EXPECT_EQ(Run("changepathofsyncfolder", {{"id", IdOf(chosen)}, {"path", current + "\n"}}),
              R"({"error":"same path","status":500})");

    EXPECT_EQ(Run("disconnecttransfer", {{"id", IdOf(plain)}}),
              R"({"error":"specified folder is not disconnectable","status":500})");
    const std::string chosenId = IdOf(chosen);
    EXPECT_EQ(Run("disconnecttransfer", {{"id", chosenId}}), R"({"status":200})");
    EXPECT_EQ(Locked([&] { return core_->GetTransferById(std::stoull(chosenId)); }), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(current));
}

TEST_F(AgentJSApiTest, ConsoleStateAndAddress) {
    const BencodedDict state = RunDict("getmanagedclientstate");
    const BencodedDict* value = DictOf(state, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetStringCopy("addr"), "127.0.0.1:9");
    EXPECT_TRUE(value->GetBool("management_server_config", false));
    EXPECT_EQ(value->GetInt64("policy_id", 0), -1);
    EXPECT_NE(value->Get("state"), nullptr);
    EXPECT_NE(value->Get("key_load_source"), nullptr);

    const char* refused = R"({"error":"Address is invalid or the same","status":500})";
    EXPECT_EQ(Run("setserveraddr"), refused);
    EXPECT_EQ(Run("setserveraddr", {{"address", "127.0.0.1:9"}}), refused);
    EXPECT_EQ(Run("setserveraddr", {{"address", "127.0.0.1:10"}}), R"({"status":200})");
    EXPECT_EQ(DictOf(RunDict("getmanagedclientstate"), "value")->GetStringCopy("addr"), "127.0.0.1:10");
}

TEST_F(AgentJSApiTest, SchedulesUserFirstConsoleSecond) {
    SetRight(tsid::mc_can_manage_bandwidth_limit, true);
    EXPECT_EQ(Run("setscheduler", {{"rules", R"([{"day":0,"start":2,"end":5,"down_limit":7,"up_limit":-1}])"}}),
              R"({"status":200})");
    EXPECT_EQ(Run("getscheduler"),
              R"({"status":200,"value":[{"enabled":true,"rules":[{"day":0,"down_limit":7,"end":5,"start":2,)"
              R"("up_limit":-1}]},{"enabled":false,"rules":[]}]})");
}

}  // namespace agent_js_api_test

namespace agent_js_api_test {

// What the page does with folders goes through the agent's own set: a new
// secret, a folder added with it (the reply gives both secrets to a caller
// that may see them), paused and resumed, and removed with its files kept.
TEST_F(AgentJSApiTest, ThePageAddsPausesAndRemovesAFolder) {
    const BencodedDict made = RunDict("secret");
    const BencodedDict* secret = DictOf(made, "value");
    ASSERT_NE(secret, nullptr) << BencToJson(made);
    EXPECT_EQ(secret->GetInt64("secrettype", 0), SyncSecret::kReadWrite);
    const std::string readWrite = secret->GetStringCopy("secret");
    const std::string readOnly = secret->GetStringCopy("readonlysecret");
    ASSERT_FALSE(readWrite.empty());
    ASSERT_FALSE(readOnly.empty());

    const std::string path = data_.path() + "/added";
    std::filesystem::create_directories(path);
    EXPECT_EQ(Run("addsyncfolder"), R"({"error":"'path' parameter is required","status":500})");
    BencodedDict added = RunDict("addsyncfolder", {{"path", path}, {"secret", readWrite}});
    const BencodedDict* value = DictOf(added, "value");
    ASSERT_NE(value, nullptr) << BencToJson(added);
    ASSERT_EQ(value->Get("error"), nullptr) << BencToJson(added);
    EXPECT_EQ(value->GetStringCopy("secret"), readWrite);
    EXPECT_EQ(value->GetStringCopy("readonlysecret"), readOnly);
    const std::string id = value->GetStringCopy("folderid");
    ASSERT_FALSE(id.empty());
    // The same secret again is the same folder: refused with the code.
    const BencodedDict again = RunDict("addsyncfolder", {{"path", data_.path() + "/again"}, {"secret", readWrite}});
    ASSERT_NE(DictOf(again, "value"), nullptr);
    EXPECT_EQ(DictOf(again, "value")->GetInt64("error", 0), static_cast<int64_t>(SE_SM_DUPLICATE_FOLDER));

    // A caller over plain HTTP from elsewhere gets no secret of a new folder.
    {
        ScopedJsApiCaller remote(false);
        const BencodedDict hidden = RunDict("addsyncfolder", {{"path", data_.path() + "/hidden"}});
        const BencodedDict* fresh = DictOf(hidden, "value");
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->Get("secret"), nullptr) << BencToJson(hidden);
        EXPECT_EQ(fresh->Get("readonlysecret"), nullptr) << BencToJson(hidden);
        EXPECT_EQ(fresh->GetInt64("secrettype", 0), SyncSecret::kReadWrite);
    }

    EXPECT_EQ(Run("setfolderpref", {{"id", id}, {"paused", "true"}}), R"({"status":200})");
    EXPECT_TRUE(DictOf(RunDict("folderpref", {{"id", id}}), "value")->GetBool("paused", false));
    EXPECT_EQ(Run("setfolderpref", {{"id", id}, {"paused", "false"}}), R"({"status":200})");
    EXPECT_FALSE(DictOf(RunDict("folderpref", {{"id", id}}), "value")->GetBool("paused", true));

    EXPECT_EQ(Run("removefolder", {{"folderid", "0"}}),
              R"({"error":"'folder' parameter is required and must be valid","status":500})");
    EXPECT_EQ(Run("removefolder", {{"folderid", id}}), R"({"status":200})");
    EXPECT_EQ(Locked([&] { return core_->FindTransferByKey(std::stoull(id), nullptr); }), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // The desktop set's file deletion stays off the page's set.
    EXPECT_EQ(Run("deletepath", {{"path", path}}), R"({"error":"Unknown action"})");
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace agent_js_api_test
