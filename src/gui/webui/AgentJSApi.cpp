// The agent's command set on top of the base commands. Each handler takes
// the core lock; the two that start a path check read their parameters
// before it.
#include "gui/webui/AgentJSApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/ApplySettings.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "core/services/SyncNotification.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/DiskInfo.h"
#include "gui/webui/SyncUIListener.h"
#include "jqv/ActiveFiles.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyJobs.h"
#include "jqv/ServerAddresses.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/path/FolderPathMacros.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"

namespace {

// Refusals that more than one handler gives, kept here so that the page gets the same wording from
// each.
constexpr const char* kAgentPathNeeded = "path is needed";
constexpr const char* kAgentTransferNotFound = "transfer not found";
constexpr const char* kAgentNotDisconnectable = "specified folder is not disconnectable";
constexpr const char* kAgentFailedToStartTask = "Failed to start task";
// Drive type of a network volume (DiskInfo).
constexpr int32_t kAgentNetworkDrive = DRIVE_NETWORK;
// access(2) mode: readable and writable.
constexpr int kAgentReadWriteAccess = 6;

// An absent key and a value that is not a string both read as empty text, so a handler that must
// know whether a key was sent asks Get itself. The static string gives the empty case something
// lasting to refer to; otherwise treat the result as valid only while the request lives.
const std::string& AgentText(const BencodedDict& request, const char* key) {
    static const std::string empty;
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : empty;
}

void AgentInsertText(BencodedDict& out, const char* key, const std::string& text) {
    out.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

// A folder id: decimal or "0x" text; 0 when it does not parse.
uint64_t AgentFolderId(const BencodedDict& request) {
    // 0 doubles as "no id": a request that sends "0" is handled like one whose id does not parse.
    // "31" and "0x1f" name the same folder.
    uint64_t id = 0;
    if (ParseUInt64(AgentText(request, "id").c_str(), &id) != kNumberParseOk) return 0;
    return id;
}

// Null without a core, and also when the console client is not a ManagedClient, which the
// dynamic_cast finds out. Callers have to test the result each time.
ManagedClient* AgentClient() {
    SyncManager* core = SyncManager::syncManager;
    return core != nullptr ? dynamic_cast<ManagedClient*>(core->GetConsoleClient()) : nullptr;
}

// Without a core or its settings the flag reads as false, so a right that depends on it is denied,
// not granted.
bool AgentCoreFlag(uint64_t id) {
    SyncManager* core = SyncManager::syncManager;
    TransferSettings* settings = core != nullptr ? core->GetCoreSettings() : nullptr;
    return settings != nullptr && settings->Get<bool>(id);
}

// A device name in the configuration wins over the user's. ApiSettings and ApiSetSettings both ask
// this, so the right shown to the page and the refusal agree.
bool AgentDeviceNameFixed() {
    SyncManager* core = SyncManager::syncManager;
    return core != nullptr && core->GetConfig() && !core->GetConfig()->device_name.empty();
}

// The result is a plain pointer owned elsewhere; callers hold the core lock from before this call
// until they are done with it.
BaseTransfer* AgentFindTransfer(const BencodedDict& request) {
    SyncManager* core = SyncManager::syncManager;
    const uint64_t id = AgentFolderId(request);
    return core != nullptr && id != 0 ? core->GetTransferById(id) : nullptr;
}

// {"code", "message"} under key.
void AgentInsertCode(BencodedDict& out, const char* key, SYNC_ERROR code, const std::string& message) {
    // Code 0 is written like any other, which ApiChangePathOfSyncFolder relies on to report
    // success.
    BencodedDict& value = out.InsertDict(key);
    value.InsertInt64("code", static_cast<int64_t>(code));
    AgentInsertText(value, "message", message);
}

// The pending job as the page lists it, with its error when it has one.
void AgentInsertPendingJob(BencodedDict& out, const PolicyJobEntry& job) {
    // Needs a job with a key, since the share id comes from it; AgentListedPendingJobs leaves out
    // the others.
    AgentInsertText(out, "name", job.name);
    AgentInsertText(out, "path", job.path);
    AgentInsertText(out, "share_id", job.key->GetIdHex());
    if (job.errorCode != 0) AgentInsertCode(out, "error", job.errorCode, job.errorMessage);
}

// Splits the pending jobs between two commands: getsyncjobs adds the ones this accepts and
// getsyncfolders adds the rest, so a listed job appears in exactly one of them.
bool AgentIsJobType(const PolicyJobEntry& job) { return job.type == "transfer" || job.type == "script"; }

// The console client's pending jobs that have a folder key, in its order;
// none without a client.
std::vector<const PolicyJobEntry*> AgentListedPendingJobs() {
    // The pointers are borrowed from the client's job map. Use them under the core lock they were
    // collected under, and before anything changes the map.
    std::vector<const PolicyJobEntry*> listed;
    ManagedClient* client = AgentClient();
    if (client == nullptr) return listed;
    for (const auto& [shareId, job] : client->GetJobs().GetPendingJobs())
        if (job != nullptr && job->key != nullptr) listed.push_back(job.get());
    return listed;
}

// The list (or dictionary) the base handler wrote under key, made when it
// wrote none.
BencodedList& AgentListIn(BencodedDict& dict, const char* key) {
    BencEntity* found = dict.Get(key);
    // The type is tested before the cast because static_cast would turn a value of another type
    // into a list without complaint. The reference points into the reply, so what is appended
    // lands there directly.
    return found != nullptr && found->GetType() == BENC_LIST ? static_cast<BencodedList&>(*found) : dict.InsertList(key);
}
BencodedDict& AgentDictIn(BencodedDict& dict, const char* key) {
    BencEntity* found = dict.Get(key);
    return found != nullptr && found->GetType() == BENC_DICT ? static_cast<BencodedDict&>(*found) : dict.InsertDict(key);
}

// A UNC path names another machine's share; "//" and "\\" begin one.
bool AgentIsUncPath(const std::string& path) {
    // The length test guards path[1]: "/" alone is no UNC path, and neither is "/home".
    // "//nas/share" is one, while a mixed start of one slash and one backslash is not.
    return path.size() >= 2 && ((path[0] == '/' && path[1] == '/') || (path[0] == '\\' && path[1] == '\\'));
}

void AgentShowNotificationsSwitch(const char* text) {
    // The click does nothing, unlike notices that lead to a page.
    SyncUIListenerController::GetInstance()->ShowNotification(
        std::make_shared<SyncNotificationDoNothing>("Info", "System notifications", text, 0));
}

// The console client's pending jobs again, after one of them got a path.
void AgentProcessPendingJobs(ManagedClient& client) { client.GetJobs().ReapplyPendingJobs(client.GetContext().policy); }

// ---- Disk thread: the path checks

// The storage folder of new folders: usable, or made.
class SetFoldersStoragePathTask final : public BaseJSApi::BaseLongRunningJsApiTask {
public:
    explicit SetFoldersStoragePathTask(std::string path) : path_(std::move(path)) {}

    // Runs without the core lock and touches only this object's fields. It returns true even when
    // the folder is refused, because the verdict travels in code_ to CompleteTask.
    bool Perform() override {
        // The normalised form replaces the given one, so it is also what gets stored and sent back
        // to the page.
        path_ = LocalFS::NormalizePath(path_);
        const char* path = path_.c_str();
        const bool accessible = LocalFS::IsPathAccessible(path);
        // The first match decides the error. The root is singled out because it could not be
        // created if it is not accessible. A network volume is refused even when it is writable.
        // The last branch has a side effect: it makes the folder, and is reached only by a path
        // that is not accessible and that no earlier branch refused.
        if (path_ == "/" && !accessible) code_ = SE_FS_NO_FOLDER;
        else if (GetDriveTypeOfPath(path_) == kAgentNetworkDrive) code_ = SE_FS_RESTRICTED_AREA;
        else if (accessible && !LocalFS::CheckAccess(path, kAgentReadWriteAccess)) code_ = SE_FS_NO_PERMISSIONS;
        else if (!accessible && !LocalFS::CreateDirectoryTree(path)) code_ = SE_FS_NO_PERMISSIONS;
        return true;
    }

    // Core thread.
    void CompleteTask() override {
        // A refused path leaves the stored setting untouched. The page tells the outcomes apart by
        // the keys: "error" with "message", or "path".
        if (code_ != 0) {
            Result().InsertInt64("error", static_cast<int64_t>(code_));
            AgentInsertText(Result(), "message", SyncErrorMessage(code_));
            return;
        }
        CoreLockGuard lock;
        SetFoldersStoragePath(path_.c_str());
        AgentInsertText(Result(), "path", path_);
        // Folders whose paths use the storage folder resolve again; not
        // inside the completion, which the policy's folder work must not nest in.
        SyncMessageThread::Get().PostTask([] {
            // The posted task runs later, after the guard above is gone, so it takes the lock
            // itself and looks the client up again instead of keeping a pointer that might no
            // longer hold.
            CoreLockGuard held;
            if (ManagedClient* client = AgentClient()) client->ReapplyPolicy();
        });
    }

private:
    std::string path_;
    // 0 means the folder can be used. Perform sets it and CompleteTask reads it afterwards.
    SYNC_ERROR code_ = 0;
};

// A pending job's path: absent (made later) or an empty folder; else the
// user confirms with "force".
class CheckPathOnDiskTask final : public BaseJSApi::BaseLongRunningJsApiTask {
public:
    // Whether the folder is writable is passed in as a value, so that Perform need not read the
    // job, which belongs to the core lock, from the disk thread.
    CheckPathOnDiskTask(std::weak_ptr<PolicyJobEntry> job, std::string path, bool writable)
        : job_(std::move(job)), path_(std::move(path)), writable_(writable) {}

    bool Perform() override {
        const char* path = path_.c_str();
        // A path that cannot be accessed counts as absent and passes with code_ still 0.
        if (!LocalFS::IsPathAccessible(path)) return true;
        std::vector<std::string> names;
        // Something that is not a folder and a folder that cannot be listed get the same error.
        if (!LocalFS::IsFolder(path) || LocalFS::ListDirectory(&names, path, false) != 0) {
            code_ = SE_FS_NO_PERMISSIONS;
            return true;
        }
        // Names starting with a dot do not count, which also covers "." and "..". A folder with
        // only ".cache" passes as empty; one with "a.txt" does not. The first name that counts
        // settles it, and the code depends on whether the folder's key allows writing.
        for (const std::string& name : names) {
            if (name.empty() || name[0] == '.') continue;
            code_ = writable_ ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_RO_FOLDER_NOT_EMPTY;
            break;
        }
        return true;
    }

    // Core thread.
    void CompleteTask() override {
        if (code_ != 0) {
            // The job keeps its earlier path and stays pending, so the page can send the same path
            // again with "force".
            AgentInsertCode(Result(), "value", code_, SyncErrorMessage(code_));
            return;
        }
        CoreLockGuard lock;
        // The job may have gone while the disk was being read. Once this succeeds, the shared
        // pointer keeps it alive to the end of the function, even if the processing below drops it
        // from the pending jobs.
        std::shared_ptr<PolicyJobEntry> job = job_.lock();
        ManagedClient* client = AgentClient();
        if (job == nullptr || client == nullptr) {
            Result().InsertCString("error", "Job is not valid anymore");
            return;
        }
        job->SetPath(path_);
        // Clears a "force" that an earlier request may have set, so the confirmation for one path
        // does not carry over to another.
        job->force = false;
        AgentProcessPendingJobs(*client);
        // The disk check passed, but processing the job can still put an error on it; the page
        // gets that error in the same shape.
        if (job->errorCode != 0) AgentInsertCode(Result(), "value", job->errorCode, job->errorMessage);
    }

private:
    // Weak, so a running check does not keep alive a job that the client has given up.
    std::weak_ptr<PolicyJobEntry> job_;
    std::string path_;
    bool writable_;
    SYNC_ERROR code_ = 0;
};

}  // namespace

// The base handlers are fetched in the initialisers, before the body registers its own under the
// same three names. Fetched afterwards, they would be this class's handlers, and ApiSettings,
// ApiGetSyncFolders and ApiGetSyncJobs would call themselves.
AgentJSApi::AgentJSApi()
    : baseSettings_(FindHandler("settings")),
      baseGetSyncFolders_(FindHandler("getsyncfolders")),
      baseGetSyncJobs_(FindHandler("getsyncjobs")) {
    RegisterPageFolderCommands();
    RegisterMember(std::string("getactivefiles"), &AgentJSApi::ApiGetActiveFiles);
    RegisterMember(std::string("getmanagedclientstate"), &AgentJSApi::ApiGetManagedClientState);
    RegisterMember(std::string("settings"), &AgentJSApi::ApiSettings);
    RegisterMember(std::string("setsettings"), &AgentJSApi::ApiSetSettings);
    RegisterMember(std::string("setserveraddr"), &AgentJSApi::ApiSetServerAddr);
    RegisterMember(std::string("getfoldersstoragepath"), &AgentJSApi::ApiGetFoldersStoragePath);
    RegisterMember(std::string("setfoldersstoragepath"), &AgentJSApi::ApiSetFoldersStoragePath);
    RegisterMember(std::string("getscheduler"), &AgentJSApi::ApiGetScheduler);
    RegisterMember(std::string("getpendingjobs"), &AgentJSApi::ApiGetPendingJobs);
    RegisterMember(std::string("setpendingjobpath"), &AgentJSApi::ApiSetPendingJobPath);
    RegisterMember(std::string("getsyncfolders"), &AgentJSApi::ApiGetSyncFolders);
    RegisterMember(std::string("disconnecttransfer"), &AgentJSApi::ApiDisconnectTransfer);
    RegisterMember(std::string("changepathofsyncfolder"), &AgentJSApi::ApiChangePathOfSyncFolder);
    RegisterMember(std::string("getsyncjobs"), &AgentJSApi::ApiGetSyncJobs);
}

AgentJSApi::~AgentJSApi() = default;

std::shared_ptr<BaseJSApi> MakeAgentJSApi() { return std::make_shared<AgentJSApi>(); }

// ---- Core lock

uint32_t AgentJSApi::ApiGetActiveFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    // A non-zero result is the finished refusal, with the reply already filled in, so it is
    // returned as it is. The check is made under the lock and before anything of the core is used.
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* transfer = AgentFindTransfer(request);
    if (transfer == nullptr) return Fail(reply, kAgentTransferNotFound);
    int64_t direction = 0;
    if (ParseInt64(AgentText(request, "direction").c_str(), &direction) != kNumberParseOk || direction < kActiveDownloads ||
        direction > kActiveBoth)
        return Fail(reply, "'direction' value is invalid");
    // An absent "files" and a "files" of 0 both mean no limit; "25" lists at most 25, and text
    // that is not a number is refused.
    uint64_t limit = kActiveFilesNoLimit;
    if (request.Get("files") != nullptr) {
        uint64_t files = 0;
        if (ParseUInt64(AgentText(request, "files").c_str(), &files) != kNumberParseOk)
            return Fail(reply, "'files' value is invalid");
        if (files != 0) limit = files;
    }
    const std::shared_ptr<FolderKey> key = transfer->GetFolderKey();
    // A folder without a key or secret gets an empty id here.
    const ByteVector folderId = key && key->secret ? key->secret->GetShareID() : ByteVector();
    BencodedDict& value = reply.InsertDict("value");
    ListActiveFiles(SyncManager::syncManager->GetTorrentController(), value, static_cast<int32_t>(direction), limit,
                    false, [&](const ByteVector& id) -> BaseTransfer* {
                        // Only the requested folder's id is answered with a transfer, which ties
                        // the listing to that folder. The empty test matters: without it an empty
                        // id would equal an empty folderId and match by accident.
                        return !folderId.empty() && id == folderId ? transfer : nullptr;
                    });
    return kOk;
}

uint32_t AgentJSApi::ApiGetManagedClientState(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    ManagedClient* client = AgentClient();
    if (client == nullptr) return Fail(reply, "no managed client");
    const AppSecrets& secrets = GetAppSecrets();
    // No null test is needed for the manager: AgentClient found the client through it, and the
    // lock has been held since.
    const std::shared_ptr<SyncConfig>& config = SyncManager::syncManager->GetConfig();
    BencodedDict& value = reply.InsertDict("value");
    value.InsertInt64("state", client->GetConnectionState());
    AgentInsertText(value, "addr", client->GetServerAddressText());
    value.InsertInt64("policy_id", client->GetContext().policyId);
    value.InsertBool("config_load_failed", secrets.ConfigLoadFailed());
    AgentInsertText(value, "key_load_source", secrets.KeyLoadSource());
    AgentInsertText(value, "key_save_destination", secrets.KeySaveDestination());
    // The "message" key is there only when there is something to say, so the page has to treat it
    // as optional.
    if (!client->GetStateMessage().empty()) AgentInsertText(value, "message", client->GetStateMessage());
    // Tells whether the configuration names a console host, whatever address the client is using
    // now.
    value.InsertBool("management_server_config", config && config->management && !config->management->host.empty());
    return kOk;
}

uint32_t AgentJSApi::ApiSettings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
    CoreLockGuard lock;
    // The base handler fills the reply first and the agent's rights are added to its "value". Any
    // status other than kOk is passed on with the reply as the base left it.
    const uint32_t status = baseSettings_(request, reply, source);
    if (status != kOk) return status;
    BencEntity* found = reply.Get("value");
    if (found == nullptr || found->GetType() != BENC_DICT) return status;
    auto& value = static_cast<BencodedDict&>(*found);
    value.InsertBool("mc_can_manage_bandwidth_limit", AgentCoreFlag(tsid::mc_can_manage_bandwidth_limit));
    // Two conditions, the same ones ApiSetSettings tests before it accepts a new name: the
    // configuration must not fix the name and the right must be granted.
    value.InsertBool("mc_can_manage_name", !AgentDeviceNameFixed() && AgentCoreFlag(tsid::mc_can_manage_name));
    value.InsertBool("mc_restricted_access", AgentCoreFlag(tsid::mc_restricted_access));
    return status;
}

uint32_t AgentJSApi::ApiSetSettings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    const bool bandwidthRight = AgentCoreFlag(tsid::mc_can_manage_bandwidth_limit);
    // Presence is noted apart from the value: a key that was not sent leaves its setting alone,
    // while one sent with a false value changes it.
    const bool notifications = request.Get("show_notifications") != nullptr;
    const bool deviceName = request.Get("devicename") != nullptr;
    const bool restricted = request.Get("mc_restricted_access") != nullptr;
    const bool dlrate = request.Get("dlrate") != nullptr;
    const bool ulrate = request.Get("ulrate") != nullptr;

    // Every key is checked before any is applied: a refused request changes
    // nothing, so the page never shows half of what it sent.
    if (deviceName && (AgentDeviceNameFixed() || !AgentCoreFlag(tsid::mc_can_manage_name)))
        return Fail(reply, "Device name management is forbidden");
    // Filled in only for a rate that was sent and parsed. The start value 0 is never applied by
    // itself, because the calls below test dlrate and ulrate again.
    int32_t down = 0;
    int32_t up = 0;
    if (dlrate) {
        if (!bandwidthRight) return Fail(reply, "Bandwidth management is forbidden");
        if (!JsApiRate(AgentText(request, "dlrate"), &down)) return Fail(reply, "'dlrate' value is invalid");
    }
    if (ulrate) {
        if (!bandwidthRight) return Fail(reply, "Bandwidth management is forbidden");
        if (!JsApiRate(AgentText(request, "ulrate"), &up)) return Fail(reply, "'ulrate' value is invalid");
    }

    if (notifications) {
        const bool on = JsApiFlag(request.Get("show_notifications"));
        SetSettingFromText(FindSettingId("notify_complete"), on ? "true" : "false");
        // The user sees the switch in both directions: the last one shown
        // before they go off, the first one after they come on.
        if (!on) AgentShowNotificationsSwitch("Disabled");
        SyncUIListenerController::GetInstance()->SetNotificationsEnabled(on);
        if (on) AgentShowNotificationsSwitch("Enabled");
    }
    // The refusals are all behind this point, so from here on the keys are applied one after
    // another.
    if (deviceName && core != nullptr) core->SetDeviceName(AgentText(request, "devicename"));
    if (restricted && core != nullptr && core->GetCoreSettings() != nullptr) {
        // A value the policy fixed is only logged by the settings layer.
        core->GetCoreSettings()->Set<bool>(tsid::mc_restricted_access, JsApiFlag(request.Get("mc_restricted_access")));
    }
    if (BandwidthScheduler* scheduler = BandwidthScheduler::Get()) {
        // The limits go into the user's rule set; the console's set, which ApiGetScheduler lists
        // beside it, is not touched here.
        if (dlrate) scheduler->SetGlobalDownloadLimit(down, BandwidthScheduler::kUser);
        if (ulrate) scheduler->SetGlobalUploadLimit(up, BandwidthScheduler::kUser);
    }
    // Applied and then saved once for the whole request, not once per key.
    ApplySettingsChange(false, true);
    SaveSettingsFile();
    return kOk;
}

uint32_t AgentJSApi::ApiSetServerAddr(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    if (!SyncManager::IsStarted()) return Fail(reply, "Core is not initialized yet");
    ManagedClient* client = AgentClient();
    const std::string& text = AgentText(request, "address");
    // The normalised form serves the comparison, while SetServerAddress gets the text as sent.
    // That call is the last term of the condition below, so it runs only with a client and a
    // non-empty address that differs from the current one. If it returns false, the refusal is the
    // same.
    const std::string address = NormalizeServerAddress(text);
    // The same console again would only drop its connection.
    if (client == nullptr || address.empty() || address == client->GetContext().addresses.GetServerText() ||
        !client->SetServerAddress(text))
        return Fail(reply, "Address is invalid or the same");
    return kOk;
}

uint32_t AgentJSApi::ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    // Each macro resolves or fails by itself. A failed one is sent as empty text, so the page
    // still gets the other path and the right to change it.
    const auto [path, pathError] = BuildFolderPath("%FOLDERS_STORAGE%");
    const auto [downloads, downloadsError] = BuildFolderPath("%DOWNLOADS%");
    BencodedDict& value = reply.InsertDict("value");
    AgentInsertText(value, "path", pathError.empty() ? path : std::string());
    AgentInsertText(value, "default_path", downloadsError.empty() ? downloads : std::string());
    value.InsertBool("can_manage", !IsSettingReadOnlyByName("folders_storage_path"));
    return kOk;
}

uint32_t AgentJSApi::ApiSetFoldersStoragePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    const std::string path = AgentText(request, "path");
    if (path.empty()) return Fail(reply, kAgentPathNeeded);
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    // The same test that ApiGetFoldersStoragePath reports as "can_manage".
    if (IsSettingReadOnlyByName("folders_storage_path")) return Fail(reply, "Storage path management is forbidden");
    SYNC_ERROR code = 0;
    std::string message;
    // The UNC test has to come before the test for a leading slash, because "//nas/x" would pass
    // that one. So "//nas/x" is a restricted area, "docs/x" an invalid path, and "/srv/x" goes on
    // to the volume check. path[0] exists because an empty path was refused above.
    if (AgentIsUncPath(path)) {
        code = SE_FS_RESTRICTED_AREA;
    } else if (path[0] != '/') {
        code = SE_FS_INVALID_PATH;
    } else {
        // Before anything looks at the disk: a path on a volume the core
        // thread serves would wait for this very thread.
        const ErrorInfo conflict = FuseVolume::CheckVolumeConflict(path);
        code = conflict.code;
        message = conflict.message;
    }
    // A path that is refused is still an answered request: the status is kOk and the page reads
    // the code from "error". The volume check brings its own message, and the other codes use the
    // general one.
    if (code != 0) {
        reply.InsertInt64("error", static_cast<int64_t>(code));
        AgentInsertText(reply, "message", message.empty() ? SyncErrorMessage(code) : message);
        return kOk;
    }
    std::unique_ptr<BaseLongRunningJsApiTask> task = std::make_unique<SetFoldersStoragePathTask>(path);
    const std::string id = RunLongRunningTask(task, true);
    if (id.empty()) return Fail(reply, kAgentFailedToStartTask);
    AgentInsertText(reply, "task_id", id);
    // 202 is HTTP's "accepted": the folder has not been checked yet. The page follows the task by
    // its id, and the outcome is what CompleteTask writes.
    return 202;
}

uint32_t AgentJSApi::ApiGetScheduler(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    const BandwidthScheduler* scheduler = BandwidthScheduler::Get();
    BencodedList& value = reply.InsertList("value");
    // The reply holds two schedules in a fixed order, the user's and then the console's, with
    // nothing in them to name which is which. Without a scheduler both are sent as disabled with
    // no rules, so the positions stay the same.
    for (BandwidthScheduler::RuleSet set : {BandwidthScheduler::kUser, BandwidthScheduler::kConsole}) {
        BencodedDict& schedule = value.AppendDict();
        schedule.InsertBool("enabled", scheduler != nullptr && scheduler->IsEnabled(set));
        BencodedList& rules = schedule.InsertList("rules");
        if (scheduler != nullptr) scheduler->GetRules(rules, set);
    }
    return kOk;
}

uint32_t AgentJSApi::ApiGetPendingJobs(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BencodedList& value = reply.InsertList("value");
    for (const PolicyJobEntry* job : AgentListedPendingJobs()) {
        BencodedDict& out = value.AppendDict();
        // The type is sent here because this list mixes folders with jobs; the two commands that
        // split them leave it out.
        AgentInsertText(out, "type", job->type);
        AgentInsertPendingJob(out, *job);
    }
    return kOk;
}

uint32_t AgentJSApi::ApiSetPendingJobPath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    const std::string path = AgentText(request, "path");
    const std::string shareId = AgentText(request, "share_id");
    if (path.empty()) return Fail(reply, kAgentPathNeeded);
    if (shareId.empty()) return Fail(reply, "share_id is needed");
    const bool force = JsApiFlag(request.Get("force"));
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    ManagedClient* client = AgentClient();
    if (client == nullptr) return Fail(reply, "not initialized");
    // A shared pointer and not a bare one: with "force" the job is still read after the
    // processing, which may take it out of the map this loop walks.
    std::shared_ptr<PolicyJobEntry> job;
    for (const auto& [id, pending] : client->GetJobs().GetPendingJobs()) {
        // The id is compared as text with the key's hex form, so it must be spelled exactly as
        // getpendingjobs sent it.
        if (pending != nullptr && pending->key != nullptr && pending->key->GetIdHex() == shareId) {
            job = pending;
            break;
        }
    }
    if (job == nullptr) return Fail(reply, "job not found");
    // Comes before the force branch, so "force" can skip the question about a folder that is not
    // empty, but not a volume conflict.
    const ErrorInfo conflict = FuseVolume::CheckVolumeConflict(path);
    if (conflict.HasError()) {
        AgentInsertCode(reply, "value", conflict.code, conflict.message);
        return kOk;
    }
    // The user has confirmed, so the disk is not looked at and the job is processed at once, under
    // this lock. An error it runs into is returned in "value"; without one the reply has no
    // "value".
    if (force) {
        job->SetPath(path);
        job->force = true;
        AgentProcessPendingJobs(*client);
        if (job->errorCode != 0) AgentInsertCode(reply, "value", job->errorCode, job->errorMessage);
        return kOk;
    }
    // Read here, under the lock, for the task to carry along. A key without a secret counts as
    // read-only.
    const bool writable = job->key->secret != nullptr && job->key->secret->IsReadWrite();
    std::unique_ptr<BaseLongRunningJsApiTask> task = std::make_unique<CheckPathOnDiskTask>(job, path, writable);
    const std::string id = RunLongRunningTask(task, true);
    if (id.empty()) return Fail(reply, kAgentFailedToStartTask);
    AgentInsertText(reply, "task_id", id);
    return 202;
}

uint32_t AgentJSApi::ApiGetSyncFolders(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
    CoreLockGuard lock;
    const uint32_t status = baseGetSyncFolders_(request, reply, source);
    if (status != kOk) return status;
    BencodedList& folders = AgentListIn(reply, "folders");
    for (const PolicyJobEntry* job : AgentListedPendingJobs()) {
        // Transfer and script jobs belong to getsyncjobs; the others are folders waiting for a
        // path and are added after the base handler's folders.
        if (AgentIsJobType(*job)) continue;
        BencodedDict& out = folders.AppendDict();
        out.InsertInt64("synclevel", 0);
        AgentInsertPendingJob(out, *job);
    }
    return status;
}

uint32_t AgentJSApi::ApiDisconnectTransfer(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* transfer = AgentFindTransfer(request);
    if (transfer == nullptr) return Fail(reply, kAgentTransferNotFound);
    // Only a folder whose path the user chose can be disconnected.
    if (!transfer->IsUserDefinedPath()) return Fail(reply, kAgentNotDisconnectable);
    // The id is taken before the deactivation, after which the transfer must not be read any more.
    const int64_t transferId = static_cast<int64_t>(transfer->GetId());
    // If this fails, the job map and the remembered path are left as they were.
    if (!SyncManager::syncManager->DeactivateTransfer(transfer, false)) return Fail(reply, kAgentNotDisconnectable);
    if (ManagedClient* client = AgentClient()) {
        // The job map only compares the pointer, so the transfer may be gone.
        client->GetJobs().ForgetTransfer(transfer);
        // Without this the remembered path makes the folder again at once.
        client->GetContext().RemoveCustomPath(transferId);
        // Comes after both removals, because the policy is to be applied to the state they leave.
        client->ReapplyPolicy();
    }
    return kOk;
}

uint32_t AgentJSApi::ApiChangePathOfSyncFolder(const BencodedDict& request, BencodedDict& reply,
                                               SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* transfer = AgentFindTransfer(request);
    if (transfer == nullptr) return Fail(reply, kAgentTransferNotFound);
    // The type is tested first, so AsSyncFolder is asked only of a transfer of type 0; a null
    // result is refused in the same way.
    SyncFolder* folder = transfer->GetTransferType() == 0 ? transfer->AsSyncFolder() : nullptr;
    if (folder == nullptr) return Fail(reply, "specified transfer is not a sync folder");
    if (!transfer->IsUserDefinedPath()) return Fail(reply, kAgentNotDisconnectable);
    const std::string& given = AgentText(request, "path");
    // Cuts white space from both ends. In "  /data/a " the first other character is at 2 and the
    // last at 8, so 8 - 2 + 1 = 7 characters remain: "/data/a". Text of white space only finds no
    // first character and becomes empty, which is refused below.
    const size_t first = given.find_first_not_of(" \t\r\n");
    const std::string path =
        first == std::string::npos ? std::string() : given.substr(first, given.find_last_not_of(" \t\r\n") - first + 1);
    if (path.empty()) return Fail(reply, "path is required");
    // Compared as plain text, so "/data/a/" is not the same path as "/data/a" here.
    if (path == transfer->GetPath()) return Fail(reply, "same path");
    const ErrorInfo result = folder->SetPath(path, JsApiFlag(request.Get("force")));
    // "value" is written for success too, with code 0, and the status is kOk either way: the page
    // has to look at the code to know whether the folder moved.
    AgentInsertCode(reply, "value", result.code, result.code != 0 ? result.GetText() : result.message);
    return kOk;
}

uint32_t AgentJSApi::ApiGetSyncJobs(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
    CoreLockGuard lock;
    const uint32_t status = baseGetSyncJobs_(request, reply, source);
    if (status != kOk) return status;
    // The jobs sit in a list inside "value", unlike the folders, whose list is at the top of the
    // reply. Both levels are made when the base handler left them out, so pending jobs are listed
    // even then.
    BencodedList& jobs = AgentListIn(AgentDictIn(reply, "value"), "jobs");
    for (const PolicyJobEntry* job : AgentListedPendingJobs()) {
        if (!AgentIsJobType(*job)) continue;
        BencodedDict& out = jobs.AppendDict();
        // A pending job has no running transfer yet, so it is reported as not connected.
        out.InsertBool("is_connected", false);
        AgentInsertPendingJob(out, *job);
    }
    return status;
}
