// The registry of loaded folders and jobs: adding with validation and
// conflict rules, announcing, lookups, deactivation, and the permitted
// folder paths.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/CoreLock.h"
#include "errors/ErrorInfo.h"
#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/base/UsageCounters.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/QuorbelCpuSyncFolder.h"
#include "core/transfer/SyncFolder.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "util/memory/ScopeExitCallback.h"
#include "util/path/CloudPath.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/string/strfmt.h"

namespace {

// Keeps the lists of live transfers and decides what may enter them. A new folder goes from
// AddTransfer through validation, a conflict check and object creation to RegisterNewFolder, which
// repeats the conflict check under the core lock, sets the folder up and only then lists it. What
// AddLoadedFolder puts in folders_ and AddLoadedJob in jobs_ is also in transfers_, with all three
// sorted by priority. DeactivateTransfer is the way out: unload, unlist, delete. ResolveFolderPath
// judges separately whether a path lies in the permitted area.
constexpr int kDefaultHashingAlgo = 1;

// Highest priority first. The sort is stable, so a transfer just pushed to the back lands behind
// those of equal priority: 5, 3 plus a new 5 gives 5, new 5, 3.
void SortByPriority(std::vector<BaseTransfer*>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const BaseTransfer* a, const BaseTransfer* b) { return a->GetPriority() > b->GetPriority(); });
}

bool Contains(const std::vector<BaseTransfer*>& list, const BaseTransfer* transfer) {
    return std::find(list.begin(), list.end(), transfer) != list.end();
}

// Removes the pointer only; the object lives on. The result tells whether it was listed, which
// DeactivateTransfer uses to tell folders from other transfers.
bool Erase(std::vector<BaseTransfer*>& list, const BaseTransfer* transfer) {
    auto it = std::find(list.begin(), list.end(), transfer);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

ErrorInfo ConflictError(SYNC_ERROR code, const std::string& name) {
    return ErrorInfo(code, StrFormat("%s Conflicting job: %s", SyncErrorMessage(code).c_str(), name.c_str()));
}

bool IsOnDemand(int accessType) {
    return accessType == AddTransferParams::kOnDemandReadWrite || accessType == AddTransferParams::kOnDemandReadOnly;
}

bool HasShareId(const BaseTransfer& transfer, const ByteVector& shareId) {
    const std::shared_ptr<SyncSecret> secret = transfer.GetSecret();
    return secret != nullptr && secret->GetShareID() == shareId;
}

// The joined path is a heap string that has to be freed here. A null result becomes an empty
// string.
std::string Join(const std::string& dir, const std::string& name) {
    char* joined = PathJoin(dir.c_str(), name.c_str());
    std::string result = joined != nullptr ? joined : std::string();
    free(joined);
    return result;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so a run of ".." parts stops at the root.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Resolves links and dot components of every part of an absolute path that
// exists; the missing rest is appended as text (it cannot hold links). False
// when an existing part cannot be resolved (a dangling or looping link).
bool CanonicalizeExistingPart(const std::string& absolute, std::string* out) {
    // Parts are resolved from left to right, so ".." applies to the target of a link and not to
    // its name. If /data/link points to /mnt/d, then /data/link/../x becomes /mnt/d, then /mnt,
    // then /mnt/x; cutting the text first would give /data/x.
    std::string current = "/";
    size_t pos = 0;
    while (pos < absolute.size()) {
        size_t end = absolute.find('/', pos);
        if (end == std::string::npos) end = absolute.size();
        const std::string_view part(absolute.data() + pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            current = ParentOf(current);
            continue;
        }
        std::string candidate = current == "/" ? "/" + std::string(part) : current + "/" + std::string(part);
        struct stat info {};
        // lstat sees the link itself. With stat a dangling link would report ENOENT and pass for a
        // missing name, whereas here it reaches realpath, which fails.
        if (lstat(candidate.c_str(), &info) == 0) {
            char* real = ::realpath(candidate.c_str(), nullptr);
            if (real == nullptr) return false;
            current = real;
            free(real);
        } else if (errno == ENOENT || errno == ENOTDIR) {
            current = std::move(candidate);
        } else {
            // Any other failure, such as a directory that may not be searched, leaves it unknown
            // whether the part is a link, so the path counts as unresolved.
            return false;
        }
    }
    *out = std::move(current);
    return true;
}

bool IsSameOrBelow(const std::string& parent, const std::string& path) {
    return path == parent || IsStrictParentPath(parent, path);
}

}  // namespace

// ---- Pending announcements

PendingTransferEvents::~PendingTransferEvents() {
    // Runs when the last holder of the batch lets go, and announces the collected transfers in the
    // order they were added.
    for (BaseTransfer* transfer : transfers_) announce_(transfer);
}

// Needed when a transfer is dropped while a batch is open: the destructor would otherwise announce
// a deleted object.
void PendingTransferEvents::Remove(BaseTransfer* transfer) { Erase(transfers_, transfer); }

// Opens a batch: until the returned pointer and its copies are gone, RegisterTransfer collects new
// transfers instead of announcing them. The manager keeps only a weak reference, so the caller
// decides when the announcements go out. The callback takes the core lock itself because the
// release can happen outside any call of the manager.
std::shared_ptr<PendingTransferEvents> SyncManager::JoinNewJobsEntriesEvents() {
    auto pending = std::make_shared<PendingTransferEvents>([](BaseTransfer* transfer) {
        CoreLockGuard lock;
        ForEachCoreListener([transfer](SyncCoreListener* listener) { listener->OnTransferAdded(transfer); });
    });
    pendingEvents_ = pending;
    return pending;
}

// ---- Registering

bool SyncManager::RegisterTransfer(BaseTransfer* transfer) {
    // A null or already listed transfer is refused, and both callers then stop, which keeps
    // duplicates out of folders_ and jobs_ as well.
    if (transfer == nullptr || Contains(transfers_, transfer)) return false;
    transfers_.push_back(transfer);
    SortByPriority(transfers_);
    if (std::shared_ptr<PendingTransferEvents> pending = pendingEvents_.lock()) {
        pending->Add(transfer);
    } else {
        ForEachCoreListener([transfer](SyncCoreListener* listener) { listener->OnTransferAdded(transfer); });
    }
    return true;
}

void SyncManager::AddLoadedFolder(BaseTransfer* folder) {
    if (!RegisterTransfer(folder)) return;
    folders_.push_back(folder);
    SortByPriority(folders_);
    // A copy: a listener may change the list while it is told.
    const std::vector<CoreListener> listeners = GetCoreListenerList().Merged();
    // Each listener is attached to the folder before it is told of the creation, so it is already
    // subscribed when its callback runs.
    for (const CoreListener& entry : listeners) {
        folder->AddListener(entry.listener, entry.name);
        if (SyncFolder* syncFolder = folder->AsSyncFolder()) entry.listener->OnSyncFolderCreated(syncFolder);
    }
}

void SyncManager::AddLoadedJob(BaseTransfer* job) {
    if (!RegisterTransfer(job)) return;
    jobs_.push_back(job);
    SortByPriority(jobs_);
    // A copy: a listener may change the list while it is told.
    const std::vector<CoreListener> listeners = GetCoreListenerList().Merged();
    for (const CoreListener& entry : listeners) job->AddListener(entry.listener, entry.name);
}

// ---- Adding a folder

BaseTransfer* SyncManager::CreateFolderObject(uint32_t folderType) {
    if (folderType == AddTransferParams::kCpuSyncFolder) return new QuorbelCpuSyncFolder(runContext_);
    if (folderType != AddTransferParams::kSyncFolder) return nullptr;
    return new SyncFolder(runContext_);
}

BaseTransfer* SyncManager::AddTransfer(AddTransferParams& params, ErrorInfo& error, const BencodedDict* settings,
                                       std::shared_ptr<ErrorInfo>* failureNotice) {
    // Every failure below, the folder's own set-up included, leaves through
    // error; the usage statistics count it by kind.
    ScopeExitCallback countFailure;
    // error is captured by reference, so the callback judges the value it has when the function is
    // left. A successful add leaves it empty and counts nothing.
    countFailure.Set([&error] {
        if (!error.HasError()) return;
        const SYNC_ERROR code = error.code;
        const bool nested = code == SE_SM_SYNC_FOLDER_INSIDE_FOLDER || code == SE_SM_FOLDER_INSIDE_SYNC_FOLDER ||
                            code == SE_SM_PARENT_NESTED_FOLDER || code == SE_SM_CHILD_NESTED_FOLDER;
        UsageCounters::Count(nested ? UsageCounters::Event::kNestedFolderRefused
                                    : UsageCounters::Event::kFolderAddFailed);
    });
    error = ValidateFolderDescription(params, false);
    if (error.HasError()) return nullptr;
    // This check also normalizes params.path, which the validation above was told not to do.
    // Everything from here on sees the normalized path.
    error = CheckFolderConflicts(nullptr, params);
    if (error.HasError()) return nullptr;

    if (params.folderType != AddTransferParams::kSyncFolder && params.folderType != AddTransferParams::kCpuSyncFolder) {
        error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE);
        return nullptr;
    }
    BaseTransfer* folder = CreateFolderObject(params.folderType);
    if (folder == nullptr) {
        error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE);
        return nullptr;
    }
    folder->ApplyDescription(params);

    if (params.parent != nullptr) {
        params.localSyncMode = true;
        // A child folder without a key of its own takes over its parent's secret. The conflict
        // check skips its comparisons of secrets when params.parent is set; otherwise the child
        // would be refused as a duplicate of its parent.
        if (!params.folderKey) {
            if (std::shared_ptr<FolderKey> parentKey = params.parent->GetFolderKey())
                params.folderKey = FolderKey::Create(*parentKey, parentKey->secret);
        }
    }
    if (params.localSyncMode) folder->EnableLocalSyncMode();
    uint32_t changed = 0;
    if (settings != nullptr) folder->SetSettings(*settings, changed);

    // A key made by the caller (a console job's) still needs the agent's own
    // identity, as a key made here gets it.
    if (params.folderKey && params.folderKey->GetPeerID().IsEmpty())
        params.folderKey->FormatShortPeerId(stateFile_->GetPeerId());
    // Both branches end in RegisterNewFolder; PrepareFolderSecret first makes the missing key.
    // RegisterNewFolder can fail only before it lists the folder, so on error no list holds the
    // pointer and it can be deleted directly. Only failures from this step reach failureNotice;
    // the earlier returns leave it untouched.
    error = params.folderKey ? RegisterNewFolder(folder, params) : PrepareFolderSecret(folder, params);
    if (error.HasError()) {
        if (failureNotice != nullptr) *failureNotice = std::make_shared<ErrorInfo>(error);
        DeleteTransfer(folder);
        return nullptr;
    }
    return folder;
}

ErrorInfo SyncManager::ValidateFolderDescription(AddTransferParams& params, bool normalize) {
    if (!params.secret.empty() && !CreateSyncSecret(params.secret)) return ErrorInfo(SE_SM_INVALID_SECRET);

    // Only on-demand folders may come without a path. They still go through the volume check, for
    // the sake of secondPath, and then return early since there is no location to judge.
    if (params.path.empty() && !IsOnDemand(params.accessType)) return ErrorInfo(SE_FS_NO_FOLDER);
    // Before anything looks at the disk: a path on a volume of this agent is
    // served by the core thread that would be waiting for it.
    ErrorInfo conflict = FuseVolume::CheckVolumeConflict(params.path);
    if (!conflict.HasError()) conflict = FuseVolume::CheckVolumeConflict(params.secondPath);
    if (conflict.HasError()) return conflict;
    if (params.path.empty()) return ErrorInfo();

    if (CloudPathT<std::string_view>::IsCloudPath(params.path)) {
        if (!CloudPathT<std::string_view>(params.path, false).IsValid()) return ErrorInfo(SE_FS_MALFORMED_CLOUD_PATH);
    } else if (!ResolveFolderPath(params.path, 0, nullptr)) {
        // Checked on the canonical path: ".." or a link cannot leave the root.
        return ErrorInfo(SE_FS_RESTRICTED_AREA);
    }
    if (normalize) NormalizeFolderPath(params);
    return ErrorInfo();
}

bool SyncManager::HasVolumeConflict(const std::string& path) {
    return FuseVolume::CheckVolumeConflict(path).HasError();
}

void SyncManager::NormalizeFolderPath(AddTransferParams& params) {
    // The flag makes repeated calls harmless. An add runs the conflict check twice, and a second
    // pass would overwrite givenPath, the text as the caller wrote it, with the normalized path.
    if (params.pathNormalized) return;
    params.pathNormalized = true;
    params.givenPath = params.path;
    params.path = LocalFS::NormalizePath(params.path);
    params.localPath = true;
}

// Compares the new folder with each listed one and returns the first conflict, from the broadest
// rule to the narrowest: same share, same key or path, then nesting. Each continue exempts a pair
// from the rules below it. excluded lets a folder that is already listed be checked without
// conflicting with itself.
ErrorInfo SyncManager::CheckFolderConflicts(const BaseTransfer* excluded, AddTransferParams& params) {
    NormalizeFolderPath(params);
    const std::string& path = params.path;
    const int access = params.accessType;

    // The new folder's secret: its key's, else the text's. A folder without
    // either gets a fresh secret and is nobody's duplicate by secret.
    std::shared_ptr<SyncSecret> secret;
    if (params.folderKey) secret = params.folderKey->secret;
    else if (!params.secret.empty()) secret = CreateSyncSecret(params.secret);

    for (const BaseTransfer* folder : folders_) {
        if (folder == excluded) continue;
        const std::shared_ptr<SyncSecret> folderSecret = folder->GetSecret();
        // Stands before the exemptions below, so a share can be a duplicate even if the listed
        // folder has no files controller or is on demand.
        if (params.parent == nullptr && params.uniqueShareCheck && secret && folderSecret &&
            folderSecret->GetShareID() == secret->GetShareID())
            return ConflictError(SE_SM_DUPLICATE_FOLDER, folder->GetName());

        if (!folder->HasFilesController() || folder->GetControllerKind() == AddTransferParams::kOnDemandReadWrite ||
            access == AddTransferParams::kOnDemandReadWrite)
            continue;

        const bool sameKey = params.parent == nullptr && secret && folderSecret &&
                             folderSecret->GetFullString() == secret->GetFullString();
        const bool samePath = folder->GetPath() == path;
        // A cluster member may use the same path as a folder that has a cluster configuration. An
        // equal key is still refused.
        const bool clusterPair = params.clusterMember && folder->HasClusterConfig();
        if (sameKey || (samePath && !clusterPair && !IsOnDemand(access)))
            return ConflictError(SE_SM_DUPLICATE_FOLDER, folder->GetName());

        if (IsOnDemand(access) || folder->GetControllerKind() == AddTransferParams::kMobileBackup ||
            access == AddTransferParams::kMobileBackup)
            continue;

        // Nesting is allowed only if the listed folder's secret can write, the new folder asks for
        // read-write access and neither of the two is selective. With /a listed and /a/b added, a
        // read-only side gives SE_SM_FOLDER_INSIDE_SYNC_FOLDER, and a selective one
        // SE_SM_PARENT_NESTED_FOLDER.
        const bool writable = folderSecret && folderSecret->IsReadWrite() && access == AddTransferParams::kReadWrite;
        const bool selective = folder->IsSelectiveSync() || params.selectiveSync;
        if (IsStrictParentPath(path, folder->GetPath())) {
            if (!writable) return ConflictError(SE_SM_SYNC_FOLDER_INSIDE_FOLDER, folder->GetName());
            if (selective) return ConflictError(SE_SM_CHILD_NESTED_FOLDER, folder->GetName());
            continue;
        }
        if (IsStrictParentPath(folder->GetPath(), path)) {
            if (!writable) return ConflictError(SE_SM_FOLDER_INSIDE_SYNC_FOLDER, folder->GetName());
            if (selective) return ConflictError(SE_SM_PARENT_NESTED_FOLDER, folder->GetName());
        }
    }

    // A child may lie neither below nor above its own parent folder, even where the loop would
    // accept the nesting of two writable folders.
    if (params.parent != nullptr && !path.empty()) {
        if (IsStrictParentPath(params.parent->GetPath(), path)) return ErrorInfo(SE_SM_FOLDER_INSIDE_SYNC_FOLDER);
        if (IsStrictParentPath(path, params.parent->GetPath())) return ErrorInfo(SE_SM_SYNC_FOLDER_INSIDE_FOLDER);
    }
    return ErrorInfo();
}

ErrorInfo SyncManager::PrepareFolderSecret(BaseTransfer* folder, AddTransferParams& params) {
    Secrets::String text = params.secret;
    if (text.empty()) {
        // Records that the secret was made here and not given by the caller.
        params.secretGenerated = true;
        text = GenerateSyncSecret();
    }
    const int hashingAlgo = runContext_->settings ? runContext_->settings->Get<int>(tsid::transfer_job_hashing_algo)
                                                  : kDefaultHashingAlgo;
    std::shared_ptr<FolderKey> key = FolderKey::Create(std::move(text), hashingAlgo);
    if (!key || !key->secret) return ErrorInfo(SE_SM_INVALID_SECRET);
    // The folder's own identity is the agent's: without it every agent of
    // the folder would present the same empty id and refuse the others as
    // itself. The key keeps it in its stored form from here on.
    key->FormatShortPeerId(stateFile_->GetPeerId());
    // A secret that cannot write lowers the requested access. This has to precede
    // RegisterNewFolder, whose conflict check and InitNew both work from params.
    if (params.accessType == AddTransferParams::kReadWrite && !key->secret->IsReadWrite())
        params.accessType = AddTransferParams::kReadOnly;
    params.folderKey = std::move(key);
    return RegisterNewFolder(folder, params);
}

ErrorInfo SyncManager::RegisterNewFolder(BaseTransfer* folder, AddTransferParams& params) {
    CoreLockGuard lock;
    // The lists may have changed since the first check.
    ErrorInfo error = CheckFolderConflicts(nullptr, params);
    if (error.HasError()) return error;
    uint32_t changed = 0;
    if (params.settings) folder->SetSettings(*params.settings, changed);
    // Set-up comes before listing, so a folder whose InitNew fails was never visible to lookups or
    // listeners. After AddLoadedFolder nothing here can fail any more.
    error = folder->InitNew(params);
    if (error.HasError()) return error;
    AddLoadedFolder(folder);
    // Once registered, a new folder announces itself as a loaded one does
    // (the listeners hear of it only after its set-up).
    if (SyncFolder* added = folder->AsSyncFolder())
        ForEachCoreListener([added](SyncCoreListener* listener) { listener->OnSyncFolderAdded(added); });
    stateFile_->RequestStateSave();
    return ErrorInfo();
}

// ---- Dropping

bool SyncManager::DeactivateTransfer(BaseTransfer* transfer, bool flag) {
    if (std::shared_ptr<PendingTransferEvents> pending = pendingEvents_.lock()) pending->Remove(transfer);
    if (!Contains(transfers_, transfer)) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/FileSync"), __LINE__, kAssertCode);
        return false;
    }
    // The folder leaves folders_ before Unload, so folder lookups made meanwhile no longer find
    // it, though transfers_ still does. If Unload refuses, it is put back and sorted, and ends up
    // behind folders of equal priority.
    if (Erase(folders_, transfer)) {
        if (!transfer->Unload(flag)) {
            folders_.push_back(transfer);
            SortByPriority(folders_);
            stateFile_->RequestStateSave();
            return false;
        }
    } else if (!transfer->Unload(flag)) {
        stateFile_->RequestStateSave();
        return false;
    }
    Erase(transfers_, transfer);
    Erase(jobs_, transfer);
    DeleteTransfer(transfer);
    // The next tick looks at the state file again.
    stateFile_->RequestStateSave();
    return true;
}

void SyncManager::DeleteTransfer(BaseTransfer* transfer) {
    // The cluster has to forget the transfer before the delete, or it would keep a dangling
    // pointer.
    if (BaseTransfer::ClusterCoordinator* coordinator = transfer->GetClusterCoordinator())
        if (const auto& cluster = coordinator->GetCluster()) cluster->RemoveTransfer(transfer);
    delete transfer;
}

void SyncManager::PruneExpiredJobs() {
    // Collected into a separate list first, because DeactivateTransfer erases from jobs_ and would
    // invalidate a loop over it.
    std::vector<BaseTransfer*> expired;
    for (BaseTransfer* job : jobs_)
        if (job->GetJobState() == BaseTransfer::kJobStateExpired) expired.push_back(job);
    const int keep = runContext_->settings ? runContext_->settings->Get<int>(tsid::keep_expired_transfer_num) : 100;
    // Zero or a negative limit turns pruning off instead of dropping everything.
    if (keep <= 0 || expired.size() <= static_cast<size_t>(keep)) return;
    std::stable_sort(expired.begin(), expired.end(), [](const BaseTransfer* a, const BaseTransfer* b) {
        return a->GetFinishTime() < b->GetFinishTime();
    });
    // The oldest finish times are at the front. With 103 expired jobs and a limit of 100, the
    // first three are dropped.
    const size_t drop = expired.size() - static_cast<size_t>(keep);
    for (size_t i = 0; i < drop; ++i) DeactivateTransfer(expired[i], false);
}

// ---- Lookups

BaseTransfer* SyncManager::GetTransferById(uint64_t key) const {
    for (BaseTransfer* transfer : transfers_)
        if (transfer->GetKey() == key) return transfer;
    return nullptr;
}

BaseTransfer* SyncManager::GetTransferByJobId(uint64_t id) const {
    for (BaseTransfer* transfer : transfers_)
        if (transfer->GetJobId() == id) return transfer;
    return nullptr;
}

BaseTransfer* SyncManager::GetTransferByJobRunId(uint64_t id) const {
    for (BaseTransfer* transfer : transfers_)
        if (transfer->GetJobRunId() == id) return transfer;
    return nullptr;
}

BaseTransfer* SyncManager::GetTransferByShareID(const ByteVector& shareId) const {
    // Skips transfers being removed, so that a new one with the same share is found instead.
    for (BaseTransfer* transfer : transfers_)
        if (!transfer->IsBeingRemoved() && HasShareId(*transfer, shareId)) return transfer;
    return nullptr;
}

BaseTransfer* SyncManager::FindFolderBySecretId(const ByteVector& shareId) const {
    for (BaseTransfer* folder : folders_)
        if (!folder->IsBeingRemoved() && HasShareId(*folder, shareId)) return folder;
    return nullptr;
}

BaseTransfer* SyncManager::FindFolderByPath(const std::string& path) const {
    for (BaseTransfer* folder : folders_)
        if (folder->GetPath() == path) return folder;
    return nullptr;
}

BaseTransfer* SyncManager::FindFolderByAnyPath(const std::string& path) const {
    // Matches a folder that lies above the path; FindFolderByPath handles the folder's own path.
    // With nested folders the first in priority order wins, not the deepest.
    for (BaseTransfer* folder : folders_)
        if (folder->HasFilesController() && IsStrictParentPath(folder->GetPath(), path)) return folder;
    return nullptr;
}

// Searches folders only, unlike GetTransferById. index is written only on a hit, and holds only
// until folders_ is next sorted or changed.
BaseTransfer* SyncManager::FindTransferByKey(uint64_t key, size_t* index) const {
    for (size_t i = 0; i < folders_.size(); ++i) {
        if (folders_[i]->GetKey() != key) continue;
        if (index != nullptr) *index = i;
        return folders_[i];
    }
    return nullptr;
}

// ---- Permitted paths

bool SyncManager::ResolveFolderPath(const std::string& path, int mode, std::string* resolved) const {
    std::string absolute;
    if (IsAbsolutePath(path.c_str())) {
        absolute = path;
    } else if (!directoryRoot_.empty()) {
        absolute = Join(directoryRoot_, path);
    } else {
        char* cwd = GetCurrentDirectory();
        absolute = Join(cwd != nullptr ? cwd : "/", path);
        free(cwd);
    }

    std::string canonical;
    const bool known = CanonicalizeExistingPart(absolute, &canonical);
    if (resolved != nullptr) *resolved = known ? canonical : GetCanonicalPath(absolute, false);
    if (!known) return false;

    size_t existing = 0;
    for (const std::string& entry : directoryWhitelist_) {
        std::string allowed;
        const std::string joined = Join(directoryRoot_, entry);
        if (!LocalFS::IsPathAccessible(joined.c_str()) || !CanonicalizeExistingPart(joined, &allowed)) continue;
        // Counts the entries that exist and resolve. If there is at least one, the whitelist alone
        // decides and the root rules below are not consulted.
        ++existing;
        if (IsSameOrBelow(allowed, canonical)) return true;
        // Lets a caller walk down to an allowed directory: with /srv/a/b allowed, /srv passes in
        // mode 1 but not in mode 0.
        if (mode == 1 && IsSameOrBelow(canonical, allowed)) return true;
    }
    if (existing != 0) return false;

    if (directoryRoot_.empty()) return true;
    std::string root;
    if (!LocalFS::IsPathAccessible(directoryRoot_.c_str()) || !CanonicalizeExistingPart(directoryRoot_, &root))
        return false;
    if (mode == 1 && IsSameOrBelow(canonical, root)) return true;

    switch (directoryRootPolicy_) {
        case 0:
            return IsSameOrBelow(root, canonical);
        case 1: {
            // Policy 1 excludes the root itself, which policy 0 accepts.
            if (mode != 2) return IsStrictParentPath(root, canonical);
            // Mode 2 wants the path at least two levels below the root, and the first of those
            // levels must be accessible. With root /srv, /srv/a fails because its parent is the
            // root. For /srv/a/b/c, start is 5 and end is 6, so /srv/a is the directory tested. A
            // root of "/" already ends in the slash, hence the start of 1.
            if (!IsStrictParentPath(root, ParentOf(canonical))) return false;
            const size_t start = root == "/" ? 1 : root.size() + 1;
            const size_t end = canonical.find('/', start);
            return LocalFS::IsPathAccessible(canonical.substr(0, end).c_str());
        }
        default:
            return false;
    }
}
