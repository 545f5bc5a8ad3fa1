// The folder commands: adding a folder (also with another folder's key),
// choosing and checking paths, removing a folder while keeping its files and
// deleting those files later, secrets, per-folder preferences and known
// hosts, moving a folder, the per-peer queue, archived files by hash,
// selective-sync marks and rescans.
#include "gui/webui/FolderJSApi.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/Secrets.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/SyncPlatformApi.h"
#include "util/codec/Base64.h"
#include "util/path/FolderPathMacros.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"
#include "util/string/NumberParse.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr const char* kSfNoFolder = "can't find folder by folderid";
// Sent when the key is absent. An empty "path" counts as present and passes that test.
constexpr const char* kSfPathRequired = "'path' parameter is required";
// Debug feature bits that switch the relay and the LAN search off.
constexpr uint32_t kSfFeatureNoLan = 1;
constexpr uint32_t kSfFeatureNoRelay = 8;
// lan_discovery_mode of a folder that searches the LAN.
constexpr int kSfLanDiscoveryOn = 3;
// access(2) mode: readable and writable.
constexpr int kSfReadWriteAccess = 6;
// Candidates getsuggestedpath tests: the name itself, then (1) to (999).
constexpr int kSfSuggestedCandidates = 1000;
// Used when "max" is absent. It limits the entries listed, not the total reported beside them.
constexpr int kSfDefaultQueueMax = 50;

// Other value types read as empty text, so SfHas can be true while this is empty; a handler that
// must tell the two apart tests both. The reference is good for as long as the request lives.
const std::string& SfText(const BencodedDict& request, const char* key) {
    static const std::string empty;
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : empty;
}

// Presence alone, whatever the type or value. The setters depend on it: an absent key leaves a
// setting untouched, while a present false value switches it off.
bool SfHas(const BencodedDict& request, const char* key) { return request.Get(key) != nullptr; }

// A folder id as decimal or "0x" text; 0 when absent or unparsable.
uint64_t SfId(const BencodedDict& request, const char* key) {
    // SfActiveFolder takes 0 for no folder, so a malformed id ends in the caller's usual "no
    // folder" refusal and needs no error path of its own.
    uint64_t id = 0;
    if (ParseUInt64(SfText(request, key).c_str(), &id) != kNumberParseOk) return 0;
    return id;
}

// The active folder the key names; core lock held.
BaseTransfer* SfActiveFolder(uint64_t id) {
    // A missing core, the id 0 and an unknown id all give null, so callers have a single case to
    // handle. The pointer is not owned and is to be used only while the lock is held.
    SyncManager* core = SyncManager::syncManager;
    return core != nullptr && id != 0 ? core->FindTransferByKey(id, nullptr) : nullptr;
}

// {"error": code, "message": its text} at the top of the reply.
void SfInsertCode(BencodedDict& out, SYNC_ERROR code) {
    // Handlers return kOk after this: the request was well formed, and its outcome stands in the
    // reply. Fail is kept for requests that cannot be carried out as written, so a page has to
    // look at "error" even after a successful call.
    out.InsertInt64("error", static_cast<int64_t>(code));
    JsApiInsertText(out, "message", SyncErrorMessage(code));
}

// Where new folders go: the chosen storage folder, else the home folder.
std::string SfStorageFolder() {
    std::string path = GetFoldersStoragePath();
    // An empty storage path means none has been chosen. "%HOME%" is expanded on each call, so the
    // fallback is not stored as a choice.
    if (path.empty()) path = BuildFolderPath("%HOME%").first;
    return path;
}

// The loaded folder or job whose files the path holds or lies among, or
// whose mounted volume it touches; null when none. Core lock held.
const BaseTransfer* SfFolderAtPath(const std::string& path) {
    const SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return nullptr;
    for (const BaseTransfer* transfer : core->GetTransfers()) {
        const std::string& own = transfer->GetPath();
        // A transfer without a path has no place on disk to compare.
        if (own.empty()) continue;
        // Asked in both directions: for the path "/a/b", a folder at "/a" contains it and one at
        // "/a/b/c" lies inside it. Equal paths match as well. One direction alone would miss half
        // of the overlaps.
        if (IsSameOrAncestorPath(path.c_str(), own.c_str()) || IsSameOrAncestorPath(own.c_str(), path.c_str()))
            return transfer;
    }
    return nullptr;
}

// The key a folder made from the origin's gets; null with the refusal text
// in *error.
std::shared_ptr<FolderKey> SfKeyFromOrigin(const FolderKey& origin, bool readOnly, const char** error) {
    // The origin must have a secret, since it is dereferenced unchecked; ApiAddSyncFolder tests
    // for it before calling.
    const SyncSecret& secret = *origin.secret;
    if (!readOnly) {
        // A read-only secret cannot be turned into a writable one, so write access has to come
        // from an origin that has it.
        if (!secret.IsReadWrite()) {
            *error = "Can't get RW key from RO folder";
            return nullptr;
        }
        return FolderKey::Create(origin, origin.secret);
    }
    // For a read-only folder, a read-write origin gives its derived read-only secret along with
    // its hashing algorithm. A read-only origin already holds what is wanted, so its own secret is
    // used again. Other kinds are refused.
    switch (secret.GetSecretType()) {
        case SyncSecret::kReadWrite:
            return FolderKey::Create(secret.GetReadOnlyFullString(), origin.GetHashingAlgo());
        case SyncSecret::kReadOnly:
            return FolderKey::Create(origin, origin.secret);
        default:
            *error = "Can't get RO secret of origin folder";
            return nullptr;
    }
}

}  // namespace

FolderJSApi::FolderJSApi() = default;

FolderJSApi::~FolderJSApi() = default;

// Returns a copy made under the mutex, so the caller can walk it while another thread adds or
// erases paths. The mutex is recursive, so a thread that already holds it may call this.
std::vector<std::string> FolderJSApi::PreservedPaths() const {
    std::lock_guard<std::recursive_mutex> hold(ApiMutex());
    return preservedPaths_;
}

// A smaller set than RegisterFolderCommands: these five commands, under the same names and with
// the same handlers. A command added there does not appear here by itself.
void FolderJSApi::RegisterPageFolderCommands() {
    RegisterMember(std::string("addsyncfolder"), &FolderJSApi::ApiAddSyncFolder);
    RegisterMember(std::string("removefolder"), &FolderJSApi::ApiRemoveFolder);
    RegisterMember(std::string("secret"), &FolderJSApi::ApiSecret);
    RegisterMember(std::string("folderpref"), &FolderJSApi::ApiFolderPref);
    RegisterMember(std::string("setfolderpref"), &FolderJSApi::ApiSetFolderPref);
}

// The names are what requests use to pick a handler, so renaming one breaks its callers even
// though the code still compiles.
void FolderJSApi::RegisterFolderCommands() {
    RegisterMember(std::string("addsyncfolder"), &FolderJSApi::ApiAddSyncFolder);
    RegisterMember(std::string("getsuggestedpath"), &FolderJSApi::ApiGetSuggestedPath);
    RegisterMember(std::string("createtempfolder"), &FolderJSApi::ApiCreateTempFolder);
    RegisterMember(std::string("getfoldersstoragepath"), &FolderJSApi::ApiGetFoldersStoragePath);
    RegisterMember(std::string("setfoldersstoragepath"), &FolderJSApi::ApiSetFoldersStoragePath);
    RegisterMember(std::string("removefolder"), &FolderJSApi::ApiRemoveFolder);
    RegisterMember(std::string("secret"), &FolderJSApi::ApiSecret);
    RegisterMember(std::string("folderpref"), &FolderJSApi::ApiFolderPref);
    RegisterMember(std::string("setfolderpref"), &FolderJSApi::ApiSetFolderPref);
    RegisterMember(std::string("knownhosts"), &FolderJSApi::ApiKnownHosts);
    RegisterMember(std::string("setknownhosts"), &FolderJSApi::ApiSetKnownHosts);
    RegisterMember(std::string("updatepath"), &FolderJSApi::ApiUpdatePath);
    RegisterMember(std::string("queue"), &FolderJSApi::ApiQueue);
    RegisterMember(std::string("getarchivefilepath"), &FolderJSApi::ApiGetArchiveFilePath);
    RegisterMember(std::string("deletepath"), &FolderJSApi::ApiDeletePath);
    RegisterMember(std::string("setfilemode"), &FolderJSApi::ApiSetFileMode);
    RegisterMember(std::string("rescanfolder"), &FolderJSApi::ApiRescanFolder);
}

// Reads "id" and "isfolder", so the known-hosts commands can address a job too. Commands that use
// SfActiveFolder do not look at "isfolder".
BaseTransfer* FolderJSApi::FindFolderForRequest(const BencodedDict& request) { return FindTransferForRequest(request); }

// Asks the file system about the path itself, unlike the folder list, which takes the figure from
// the resources monitor's drives.
int64_t FolderJSApi::GetAvailableSpace(const std::string& path) { return LocalFS::GetFreeSpaceForPath(path.c_str()); }

uint32_t FolderJSApi::ApiAddSyncFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    // Checked before the lock, so a request without a path does not wait for the core.
    if (!SfHas(request, "path")) return Fail(reply, kSfPathRequired);
    const std::string& path = SfText(request, "path");
    AddTransferParams params;
    params.path = path;
    params.selectiveSync = JsApiFlag(request.Get("selectivesync"));
    params.force = JsApiFlag(request.Get("force"));

    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    // "origin_id" takes precedence: with it the new folder's key comes from the origin, and a
    // "secret" in the same request is merely echoed in the reply. Without it the given secret is
    // used, which is empty when the request has none.
    if (!SfHas(request, "origin_id")) {
        params.secret = Secrets::String(std::string_view(SfText(request, "secret")));
    } else {
        BaseTransfer* origin = SfActiveFolder(SfId(request, "origin_id"));
        if (origin == nullptr) return Fail(reply, "Can't find folder by origin_id");
        const std::shared_ptr<FolderKey> originKey = origin->GetFolderKey();
        // Both are needed: SfKeyFromOrigin reads the secret without testing it.
        if (originKey == nullptr || originKey->secret == nullptr)
            return Fail(reply, "Origin folder doesn't have a key");
        const char* error = nullptr;
        params.folderKey = SfKeyFromOrigin(*originKey, JsApiFlag(request.Get("read_only")), &error);
        if (error != nullptr) return Fail(reply, error);
        // SfKeyFromOrigin sets a text for the refusals it decides itself. A null from
        // FolderKey::Create arrives without one and is caught here; otherwise AddTransfer would
        // get neither a key nor a secret.
        if (params.folderKey == nullptr) return Fail(reply, "Can't get RO secret of origin folder");
    }

    ErrorInfo error;
    BaseTransfer* folder = core != nullptr ? core->AddTransfer(params, error, nullptr, nullptr) : nullptr;
    // Makes sure that a null folder comes with an error, including when the core is missing. The
    // code after the HasError branch relies on this when it dereferences folder.
    if (folder == nullptr && !error.HasError()) error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE);
    BencodedDict& value = reply.InsertDict("value");
    JsApiInsertText(value, "path", path);
    // The text the caller sent goes back to it, on failure as well, which is why no SecretsAllowed
    // test stands here.
    if (SfHas(request, "secret")) JsApiInsertText(value, "secret", SfText(request, "secret"));
    // A folder that could not be added is still a kOk reply: the reason lies in "error" and
    // "message" inside "value", and "folderid" is absent.
    if (error.HasError()) {
        value.InsertInt64("error", static_cast<int64_t>(error.code));
        JsApiInsertText(value, "message", error.GetText());
        return kOk;
    }
    JsApiInsertText(value, "folderid", std::to_string(folder->GetKey()));
    const std::shared_ptr<FolderKey> key = folder->GetFolderKey();
    // Read from the folder just added, not from the request, so a folder made from an origin
    // reports the secret it really got.
    if (key != nullptr && key->secret != nullptr) {
        const SyncSecret& secret = *key->secret;
        // The status record's rule: a caller that may not see secrets gets the kind only.
        if (ScopedJsApiCaller::SecretsAllowed())
            JsApiInsertText(value, "secret", secret.GetFullString().GetUnprotected());
        value.InsertInt("secrettype", secret.GetSecretType());
        if (secret.GetSecretType() == SyncSecret::kReadWrite && ScopedJsApiCaller::SecretsAllowed())
            JsApiInsertText(value, "readonlysecret", secret.GetReadOnlyFullStringPlain());
    }
    return kOk;
}

uint32_t FolderJSApi::ApiGetSuggestedPath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    if (!SfHas(request, "foldername")) return Fail(reply, "'foldername' parameter is required");
    std::string base;
    {
        CoreLockGuard lock;
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        base = SfStorageFolder() + "/" + SfText(request, "foldername");
    }
    // The disk is asked without the core lock: a candidate on a volume the
    // core thread serves would otherwise wait for the lock's holder.
    std::string candidate = base;
    bool found = false;
    // The number i belongs to the next candidate: pass 1 tests the plain name, pass 2 tests "name
    // (1)" and pass 1000 tests "name (999)". The "name (1000)" built at the end of the last pass
    // is not tested, and found stays false.
    for (int i = 1; i <= kSfSuggestedCandidates; ++i) {
        // A path that cannot be accessed counts as free, so the first one ends the search.
        if (!LocalFS::IsPathAccessible(candidate.c_str())) {
            found = true;
            break;
        }
        candidate = base + " (" + std::to_string(i) + ")";
    }
    if (!found) {
        SfInsertCode(reply, SE_FS_FOLDER_EXISTS);
        return kOk;
    }
    bool permitted = false;
    {
        CoreLockGuard lock;
        // The lock was given up during the disk search, so a shutdown may have begun since. It is
        // asked again, and the core pointer is read afresh instead of being carried over from the
        // first block.
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        const SyncManager* core = SyncManager::syncManager;
        // Only the yes or no of the call is used. The reply gives the candidate as it was built,
        // not the resolved form.
        std::string resolved;
        permitted = core != nullptr && core->ResolveFolderPath(candidate, 2, &resolved);
    }
    if (!permitted) {
        SfInsertCode(reply, SE_FS_RESTRICTED_AREA);
        return kOk;
    }
    // A suggestion and no more: nothing is created or reserved, so the name can be taken by the
    // time the page adds the folder.
    JsApiInsertText(reply, "path", candidate);
    reply.InsertInt64("available_space", GetAvailableSpace(candidate));
    return kOk;
}

uint32_t FolderJSApi::ApiCreateTempFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    // This handler touches no core state and so takes no lock and asks for no shutdown.
    if (!SfHas(request, "name")) return Fail(reply, "'name' parameter is required");
    const std::string& name = SfText(request, "name");
    // One name inside the temporary folder, never a path out of it.
    if (name.empty() || !LocalFS::IsValidName(name)) return Fail(reply, "'name' parameter is invalid");
    const std::string path = PlatformApi::GetTempFolder() + "/" + name;
    LocalFS::MakeDirectory(path.c_str(), 0777, true);
    JsApiInsertText(reply, "value", path);
    return kOk;
}

uint32_t FolderJSApi::ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    const std::string path = SfStorageFolder();
    JsApiInsertText(reply, "value", path);
    reply.InsertInt64("available_space", GetAvailableSpace(path));
    return kOk;
}

uint32_t FolderJSApi::ApiSetFoldersStoragePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    if (!SfHas(request, "path")) return Fail(reply, "path is needed");
    const std::string& path = SfText(request, "path");
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    const SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return Fail(reply, kShuttingDownText);
    // Before anything looks at the disk: a path on a volume the core thread
    // serves would wait for this very thread.
    const ErrorInfo conflict = FuseVolume::CheckVolumeConflict(path);
    // A conflict ends the command here, before a path on such a volume reaches the access tests
    // below. The stored path stays as it was.
    if (conflict.HasError()) {
        reply.InsertInt64("error", static_cast<int64_t>(conflict.code));
        JsApiInsertText(reply, "message", conflict.GetText());
        return kOk;
    }
    std::string resolved;
    SYNC_ERROR code = 0;
    // The steps run as one chain and the first failure picks the code: the path must be permitted;
    // an existing folder must be readable and writable; a missing one is created or refused. Later
    // steps use the resolved path, not the text from the request.
    if (!core->ResolveFolderPath(path, 0, &resolved)) code = SE_FS_RESTRICTED_AREA;
    else if (LocalFS::IsPathAccessible(resolved.c_str())) {
        if (!LocalFS::CheckAccess(resolved.c_str(), kSfReadWriteAccess)) code = SE_FS_NO_PERMISSIONS;
    } else if (!core->GetDirectoryRoot().empty()) {
        // With a directory root set, a missing folder is refused. The branch that creates one runs
        // only when no root is set.
        code = SE_FS_NO_FOLDER;
    } else if (!LocalFS::CreateDirectoryTree(resolved.c_str())) {
        code = SE_FS_NO_PERMISSIONS;
    }
    // Resolved once more because the folder may have been created since the first call. The path
    // stored and returned is the one from this call.
    if (code == 0 && !core->ResolveFolderPath(path, 0, &resolved)) code = SE_FS_RESTRICTED_AREA;
    if (code != 0) {
        SfInsertCode(reply, code);
        return kOk;
    }
    // Reached only when all checks have passed; an earlier return leaves the previous storage
    // folder in force.
    SetFoldersStoragePath(resolved.c_str());
    JsApiInsertText(reply, "path", resolved);
    return kOk;
}

uint32_t FolderJSApi::ApiRemoveFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = SfActiveFolder(SfId(request, "folderid"));
    if (folder == nullptr) return Fail(reply, "'folder' parameter is required and must be valid");
    // The core pointer needs no test: SfActiveFolder could not have returned a folder without it.
    // The result lists the paths whose files stay on disk. Nothing after this call uses the folder
    // pointer, and it should stay that way, since the folder is being removed.
    const std::vector<std::string> kept = SyncManager::syncManager->RemoveFolder(folder, false);
    for (const std::string& path : kept)
        LogPrint(LOG_GENERAL, "Folder is being removed and the files at '%s' are being preserved.", path.c_str());
    // Taken while the core lock is held. ApiDeletePath nests the two in the same order; taking
    // them the other way round elsewhere could deadlock.
    std::lock_guard<std::recursive_mutex> hold(ApiMutex());
    // Appended without looking for duplicates, so a path can be listed twice; ApiDeletePath erases
    // all equal entries at once.
    preservedPaths_.insert(preservedPaths_.end(), kept.begin(), kept.end());
    return kOk;
}

uint32_t FolderJSApi::ApiDeletePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    if (!SfHas(request, "path")) return Fail(reply, kSfPathRequired);
    const std::string& path = SfText(request, "path");
    LogPrint(LOG_GENERAL, "Deleting folder by path '%s'\n", path.c_str());
    // Under the core lock no folder is added at the path while its files go.
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    bool listed = false;
    {
        std::lock_guard<std::recursive_mutex> hold(ApiMutex());
        // The path has to equal a kept one character for character: "/a/b/" does not match "/a/b".
        // This list limits what the command will delete, so loosening the comparison widens that.
        // The mutex covers just the scan and is not held while files are deleted.
        for (const std::string& kept : preservedPaths_) listed = listed || kept == path;
    }
    if (!listed) {
        // A path that is not listed gets a plain false without a code, which tells it apart from
        // the failures below.
        reply.InsertBool("value", false);
        return kOk;
    }
    // A folder added at, inside or around the path since owns those files now.
    if (SfFolderAtPath(path) != nullptr || FuseVolume::CheckVolumeConflict(path).HasError()) {
        SfInsertCode(reply, SE_FS_RESTRICTED_AREA);
        reply.InsertBool("value", false);
        return kOk;
    }
    // A successful call need not reset errno, so a stale value from earlier work could otherwise
    // end up in the log line.
    errno = 0;
    const bool walked = LocalFS::DeleteTree(path.c_str());
    // Saved at once, because the access test and the logging that follow may change errno.
    const int error = errno;
    // The walk has to succeed and the path has to be gone. Only then is it struck from the list;
    // after a failure it stays there, so the page can ask again.
    if (walked && !LocalFS::IsPathAccessible(path.c_str())) {
        std::lock_guard<std::recursive_mutex> hold(ApiMutex());
        std::erase(preservedPaths_, path);
        reply.InsertBool("value", true);
        return kOk;
    }
    LogPrint(LOG_GENERAL, "Can't remove folder %s:  %d %s", path.c_str(), error, std::strerror(error));
    // Asks the disk again to choose the code: a path that is still there was not emptied, while
    // one that is gone despite the failed walk is reported as no folder.
    SfInsertCode(reply, LocalFS::IsPathAccessible(path.c_str()) ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_NO_FOLDER);
    reply.InsertBool("value", false);
    return kOk;
}

// Describes the secret in the request or, without one, a newly generated one. It belongs to no
// folder yet: nothing is stored, the core is not touched, and so there is neither a lock nor a
// shutdown check.
uint32_t FolderJSApi::ApiSecret(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    std::shared_ptr<SyncSecret> secret;
    if (SfHas(request, "secret")) {
        const std::string& text = SfText(request, "secret");
        // A "secret" that is present but empty or not text is refused instead of being treated as
        // absent, so a mistake in the request does not come back as a fresh secret.
        if (text.empty()) return Fail(reply, "Invalid 'secret' parameter");
        secret = CreateSyncSecret(text);
    } else {
        secret = CreateSyncSecret(GenerateSyncSecret());
    }
    if (secret == nullptr || !secret->IsValid()) return Fail(reply, "'Invalid secret key");
    BencodedDict& value = reply.InsertDict("value");
    value.InsertInt("secrettype", secret->GetSecretType());
    // Not subject to SecretsAllowed, unlike the folder replies: this text came with the request or
    // was generated just now.
    JsApiInsertText(value, "secret", secret->GetFullString().GetUnprotected());
    if (secret->GetSecretType() == SyncSecret::kReadWrite)
        JsApiInsertText(value, "readonlysecret", secret->GetReadOnlyFullStringPlain());
    return kOk;
}

uint32_t FolderJSApi::ApiFolderPref(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = SfActiveFolder(SfId(request, "id"));
    if (folder == nullptr) return Fail(reply, kSfNoFolder);
    const std::shared_ptr<TransferSettings> layer = folder->GetSettings();
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    const std::shared_ptr<FolderKey> key = folder->GetFolderKey();
    // A borrowed pointer; the shared key above keeps the secret alive until the handler returns.
    const SyncSecret* secret = key != nullptr ? key->secret.get() : nullptr;
    const bool writable = secret != nullptr && secret->IsReadWrite();
    const FolderState* state = folder->GetFolderState();
    BencodedDict& value = reply.InsertDict("value");
    // The debug feature bit outweighs the folder's own setting: with the relay switched off there,
    // this reads false even if the folder has it on. The stored setting is not changed and counts
    // again once the bit is cleared.
    value.InsertBool("relay", !IsFeatureEnabled(kSfFeatureNoRelay) && layer != nullptr &&
                                  layer->Get<bool>(tsid::folder_defaults_use_relay));
    value.InsertBool("usetracker", layer != nullptr && layer->Get<bool>(tsid::folder_defaults_use_tracker));
    // Any mode other than 0 shows as on, although ApiSetFolderPref itself writes only 3 or 0 into
    // the setting.
    value.InsertBool("searchlan", !IsFeatureEnabled(kSfFeatureNoLan) && layer != nullptr &&
                                      layer->Get<int>(tsid::folder_defaults_lan_discovery_mode) != 0);
    value.InsertBool("usehosts", folder->GetKnownHosts().GetUseKnownHosts());
    value.InsertBool("iswritable", writable);
    value.InsertBool("paused", state != nullptr && state->IsPaused(FolderState::kAnySource));
    value.InsertBool("stopped", state != nullptr && state->IsStopped(FolderState::kAnySource));
    value.InsertBool("selectivesync", folder->IsSelectiveSync());
    // Once a trash folder exists its own state is shown. Without one, for instance when there is
    // no files controller, the flag kept by the SyncFolder stands in; with neither the answer is
    // false.
    const SyncTrashFolder* trash = fc != nullptr ? fc->GetTrashFolder() : nullptr;
    const SyncFolder* syncFolder = folder->AsSyncFolder();
    value.InsertBool("deletetotrash",
                     trash != nullptr ? trash->IsEnabled() : syncFolder != nullptr && syncFolder->GetUseSyncTrash());
    if (secret != nullptr) value.InsertInt("secrettype", secret->GetSecretType());
    // The read-only secret goes to a caller that may see secrets, and only for a writable folder;
    // the read-write secret itself is not part of this reply.
    if (writable && ScopedJsApiCaller::SecretsAllowed())
        JsApiInsertText(value, "readonlysecret", secret->GetReadOnlyFullStringPlain());
    // The overwrite mode is reported for folders that cannot write, which here includes a folder
    // without a secret. A writable folder's reply lacks the key.
    if (!writable && fc != nullptr) value.InsertInt("override", fc->GetOverwriteMode());
    return kOk;
}

// Applies the settings one after another, each only when its key is in the request, so a page can
// send just what changed. There is no rollback and no report per setting: parts the folder has no
// object for are passed over, and the reply is still kOk.
uint32_t FolderJSApi::ApiSetFolderPref(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = SfActiveFolder(SfId(request, "id"));
    if (folder == nullptr) return Fail(reply, kSfNoFolder);
    const std::shared_ptr<TransferSettings> layer = folder->GetSettings();
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    SyncFolder* syncFolder = folder->AsSyncFolder();
    // Reads the value alone. The SfHas tests beside it are needed because an absent key must leave
    // its setting as it is.
    const auto flag = [&request](const char* key) { return JsApiFlag(request.Get(key)); };
    // A read-only value is refused by the layer with its log line.
    if (layer != nullptr) {
        if (SfHas(request, "relay")) layer->Set<bool>(tsid::folder_defaults_use_relay, flag("relay"));
        if (SfHas(request, "usetracker")) layer->Set<bool>(tsid::folder_defaults_use_tracker, flag("usetracker"));
    }
    if (SfHas(request, "searchlan")) {
        // A folder's discovery also switches the LAN search's mode.
        if (syncFolder != nullptr) syncFolder->SetSearchLan(flag("searchlan"));
        else if (layer != nullptr)
            layer->Set<int>(tsid::folder_defaults_lan_discovery_mode, flag("searchlan") ? kSfLanDiscoveryOn : 0);
    }
    if (SfHas(request, "usehosts")) folder->GetKnownHosts().SetUseKnownHosts(flag("usehosts"));
    if (SfHas(request, "override") && fc != nullptr)
        fc->SetOverwriteModeSetting(static_cast<int>(ParseDecimal(SfText(request, "override").c_str())));
    // Handled before "paused", so a request with "stopped" false and "paused" true starts the
    // folder first and then pauses it. Swapping the blocks would change that sequence.
    if (SfHas(request, "stopped")) {
        if (flag("stopped")) folder->Stop(BaseTransfer::kStopUser);
        else folder->Start(BaseTransfer::kStopUser);
    }
    if (SfHas(request, "paused")) {
        if (flag("paused")) folder->Pause(BaseTransfer::kPauseUser, {});
        else folder->Unpause(BaseTransfer::kPauseUser, {});
    }
    // Written to the folder's flag and to the live trash folder, the two places ApiFolderPref
    // reads. With only one of them updated, the page could read back the old value.
    if (SfHas(request, "deletetotrash")) {
        const bool on = flag("deletetotrash");
        if (syncFolder != nullptr) syncFolder->SetUseTrash(on);
        if (SyncTrashFolder* trash = fc != nullptr ? fc->GetTrashFolder() : nullptr) trash->SetEnabled(on);
    }
    // An action, not a setting: it needs a true value, not mere presence, and it applies only to a
    // selective-sync folder. The cleaning is queued, so it may still be outstanding when the reply
    // goes out.
    if (flag("clearfoldercontents") && folder->IsSelectiveSync() && fc != nullptr) {
        LogPrint(LOG_GENERAL, "Clearing folder contents for selective sync folder '%s'.", folder->GetPath().c_str());
        fc->QueueCleanDownloadedFiles();
    }
    return kOk;
}

uint32_t FolderJSApi::ApiKnownHosts(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = FindFolderForRequest(request);
    if (folder == nullptr) return Fail(reply, kSfNoFolder);
    BencodedList& value = reply.InsertList("value");
    // Counts from 0 in list order on each call, so an index is a position in this reply and no
    // lasting name for a host.
    int64_t index = 0;
    for (const std::string& peer : folder->GetKnownHosts().GetHostList()) {
        BencodedDict& out = value.AppendDict();
        JsApiInsertText(out, "peer", peer);
        out.InsertInt64("index", index++);
    }
    return kOk;
}

// Replaces the whole setting with the one text from the request. To add a host, the caller has to
// send the full list again; the text is neither split nor checked here.
uint32_t FolderJSApi::ApiSetKnownHosts(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = FindFolderForRequest(request);
    if (folder == nullptr) return Fail(reply, "'folderid', 'hosts' parameters are required");
    // The layer's listeners (the known-hosts list among them) hear of a change.
    if (const std::shared_ptr<TransferSettings> layer = folder->GetSettings())
        layer->Set<std::string>(tsid::folder_defaults_known_hosts, SfText(request, "hosts"));
    return kOk;
}

uint32_t FolderJSApi::ApiUpdatePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = SfActiveFolder(SfId(request, "folderid"));
    // Only a SyncFolder can be moved; another kind of transfer gets the same refusal as an unknown
    // id.
    SyncFolder* syncFolder = folder != nullptr ? folder->AsSyncFolder() : nullptr;
    if (syncFolder == nullptr) return Fail(reply, kSfNoFolder);
    if (!SfHas(request, "newpath")) return Fail(reply, "'newpath' parameter is required");
    // Blanks around the path are dropped before it is used: " /a/b " moves the folder to "/a/b".
    const std::string path = TrimWhitespace(SfText(request, "newpath"));
    const ErrorInfo result = syncFolder->SetPath(path, JsApiFlag(request.Get("force")));
    // The outcome of the move stands in "value" as a code while the call itself returns kOk, so
    // the caller has to read the code to learn whether the move worked.
    reply.InsertInt64("value", static_cast<int64_t>(result.code));
    return kOk;
}

uint32_t FolderJSApi::ApiQueue(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    int64_t max = kSfDefaultQueueMax;
    // Parsed only when present. Text that is no number, 0 and negative values are all refused, so
    // the limit used below is at least 1.
    if (SfHas(request, "max") && (ParseInt64(SfText(request, "max").c_str(), &max) != kNumberParseOk || max <= 0))
        return Fail(reply, "'max' must be a positive number");
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    const SyncManager* core = SyncManager::syncManager;
    const uint64_t id = SfId(request, "id");
    BaseTransfer* folder = core != nullptr && id != 0 ? core->GetTransferById(id) : nullptr;
    if (folder == nullptr) return Fail(reply, kSfNoFolder);
    const PeerID peerId = PeerID::FromString(SfText(request, "peer"));
    std::shared_ptr<SyncPeer> peer;
    // Compares the parsed ids, not their text. The shared pointer keeps the peer, and with it the
    // availability read below, alive for the whole walk.
    for (const std::shared_ptr<SyncPeer>& each : folder->GetPeers())
        if (each != nullptr && each->GetPeerID() == peerId) peer = each;
    if (peer == nullptr) return Fail(reply, "can't find peer by peer_id");
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    // The walk below dereferences the tree, so a folder without one is refused before anything is
    // written to the reply.
    if (fc == nullptr || fc->GetTree() == nullptr) return Fail(reply, "folder is incorrect");
    const std::shared_ptr<const ShareContext> context = fc->GetShareContext();
    const FilesAvailability* availability = peer->GetAvailability();
    BencodedDict& value = reply.InsertDict("value");
    BencodedList& files = value.InsertList("files");
    int64_t count = 0;
    // Counts first and then tests, so counting goes on after the list is full: with "max" 2 and
    // five items, "files" holds the first two in tree order and "totalfiles" is 5.
    const auto item = [&](const char* action, const SyncFileEntry& entry) {
        if (++count > max) return;
        BencodedDict& out = files.AppendDict();
        out.InsertCString("action", action);
        JsApiInsertText(out, "file", entry.GetPath());
        out.InsertInt64("size", static_cast<int64_t>(entry.GetSize()));
    };
    // The availability is tested ahead of each step, so a peer without one gives an empty list and
    // a total of 0 instead of a refusal.
    for (SyncFileEntry::d_iterator it(&fc->GetTree()->Root()); availability != nullptr && it != SyncFileEntry::d_end();
         ++it) {
        const SyncFileEntry& entry = **it;
        // Entries this folder is not to download are skipped in both directions, so they do not
        // appear as uploads either.
        if (!entry.ShouldDownload(*context)) continue;
        // The two tests are independent: a file of which each side lacks some pieces is listed
        // twice, as "down" and as "up". "totalfiles" counts these items and can exceed the number
        // of files.
        if (availability->GetPiecesToDownload(entry, false, false) != 0) item("down", entry);
        if (availability->GetPiecesToUpload(entry) != 0) item("up", entry);
    }
    value.InsertInt64("totalfiles", count);
    return kOk;
}

uint32_t FolderJSApi::ApiGetArchiveFilePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = SfActiveFolder(SfId(request, "folderid"));
    if (folder == nullptr) return Fail(reply, kSfNoFolder);
    if (!SfHas(request, "hash")) return Fail(reply, "'hash' value is invalid");
    // A copy, because the padding is cut off next: "YWI=" reaches the decoder as "YWI". Padded and
    // unpadded hashes are accepted alike.
    std::string text = SfText(request, "hash");
    while (!text.empty() && text.back() == '=') text.pop_back();
    ByteVector hash;
    // Catches three cases: text that was empty or nothing but padding, text the decoder rejects
    // with a negative result, and text that decodes to no bytes.
    if (text.empty() || Base64DecodeAppend(text, hash) < 0 || hash.empty())
        return Fail(reply, "invalid hash is specified");
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    // A folder without a controller or a trash folder gives an empty "value" with kOk, not an
    // error, so the caller has to test the path for being empty.
    SyncTrashFolder* trash = fc != nullptr ? fc->GetTrashFolder() : nullptr;
    const std::string path = trash != nullptr ? trash->FindArchivedCopy(SyncTrashFolderKey(hash)).path : std::string();
    JsApiInsertText(reply, "value", path);
    return kOk;
}

uint32_t FolderJSApi::ApiSetFileMode(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    uint64_t id = 0;
    const std::string& idText = SfText(request, "folderid");
    // Garbled text is refused with its own message before the lock is taken. An absent id stays 0,
    // which SfActiveFolder turns into null, and so ends as "No folder with such id".
    if (!idText.empty() && ParseUInt64(idText.c_str(), &id) != kNumberParseOk)
        return Fail(reply, "'folderid' parameter must be a number");
    const std::string& path = SfText(request, "path");
    const bool selected = JsApiFlag(request.Get("selected"));
    const bool removeFromAll = JsApiFlag(request.Get("removefromall"));
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = SfActiveFolder(id);
    if (folder == nullptr) return Fail(reply, "No folder with such id");
    if (!folder->IsSelectiveSync()) return Fail(reply, "The folder is not in selective sync mode");
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    // Each part is tested before the next is used; a missing controller, a missing tree and an
    // unknown path all leave entry null.
    SyncFileEntry* entry = fc != nullptr && fc->GetTree() != nullptr ? fc->GetTree()->Root().FindByPath(path) : nullptr;
    const std::shared_ptr<FilesControllerStrategy> strategy = fc != nullptr ? fc->GetStrategy() : nullptr;
    // Nothing to act on is no error here. The entry without a parent is the root, so this command
    // cannot mark or remove the whole folder in one go.
    if (entry == nullptr || entry->GetParent() == nullptr || strategy == nullptr) return kOk;
    // A file that already has the wanted mark needs no work. A folder is not judged by its own
    // mark and goes on, and so does "removefromall", which asks for more than the local mark: a
    // file that is already unselected here must still reach RemovePath.
    if (!removeFromAll && !entry->IsFolder() && selected == entry->IsSelected()) return kOk;
    // "selected" decides the direction. When it is true, "removefromall" has no effect beyond
    // skipping the shortcut above; it is passed on only with a removal.
    if (selected) strategy->OnEntrySelectedForDownload(entry, true);
    else strategy->RemovePath(entry, removeFromAll);
    return kOk;
}

uint32_t FolderJSApi::ApiRescanFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* folder = SfActiveFolder(SfId(request, "id"));
    if (folder == nullptr) return Fail(reply, "Can't find folder by id");
    // Without a files controller there is nothing to scan, and the reply is kOk all the same. The
    // empty path names no single place in the folder, and the text records why the scan was asked
    // for.
    if (const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController())
        fc->ForceScan(std::string(), "Manually initiated from Agent");
    return kOk;
}
