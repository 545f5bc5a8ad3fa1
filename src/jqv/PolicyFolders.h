#pragma once
// The synchronised folders of the console's policy: for each folder job
// ("sync", "storage", "cache", "hybrid") one folder with the job's key, path,
// mode and preferences. The job's path is resolved here (path macros, the
// default folder, a path the user chose before, the restriction to the
// folders storage location); paths another folder or a mounted volume uses
// are refused; the folder is created, moved, given a new key or made again.
// Path resolution, the restriction rule and the preferences are shared with
// the transfer jobs of the policy.
//
// Threads: everything runs on the core thread with the core lock held.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/SyncErrors.h"
#include "jqv/ManagedClientContext.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

class BaseTransfer;
class FolderKey;
class PolicyJobEntry;
class PolicyJobHost;
class PolicyJobs;
class PolicyStartIds;
class SyncSecret;
class TransferSettings;

// What a job's path resolves to.
struct ResolvedTransferPath {
    // 0 a plain path; 1 "%USERDEFINED%" (the user chooses); 2 "%GETFILES%"
    // (no local path of its own).
    int kind = 0;
    std::string path;
    // Why the path cannot be used; empty when it can.
    std::string error;
};

// The cache folder of a folder shown through an on-demand volume: prefix,
// then the job name (when not empty), then the mount point's last component;
// '\\' separates when the prefix begins with it, else '/'.
std::string BuildCacheFolderPath(const std::string& prefix, const std::string& jobName,
                                 const std::string& mountPoint);

// The path equals the folders storage location or lies below it (both with
// macros expanded and normalised); false for an empty path or location.
bool IsInsideFoldersStorage(const std::string& path);

// A console name joined into a path must be exactly one component: no
// separator, not "." or "..", no NUL. An empty name passes (nothing joined).
bool IsSafeJobName(const std::string& name);

// The text of a refused job name.
std::string UnsafeJobNameError(const std::string& name);

class PolicyFolders {
public:
    // Folder classes of a creation request.
    static constexpr int kPolicyFolder = 0;
    static constexpr int kRemoteFunctionFolder = 1;

    // startIds may be null (no start-id check). customPaths is the client
    // context's remembered user paths, by jid.
    PolicyFolders(PolicyJobs& jobs, PolicyJobHost& host, PolicyStartIds* startIds,
                  std::shared_ptr<TransferSettings> settings, std::map<int64_t, CustomPathCacheEntry>& customPaths);
    PolicyFolders(const PolicyFolders&) = delete;
    PolicyFolders& operator=(const PolicyFolders&) = delete;

    // 1 failed or skipped, 2 the folder exists and is up to date, 8
    // postponed until the user chooses a path.
    int ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass);
    // The remote-function component's folder for the key and job; null when
    // none could be made.
    BaseTransfer* CreateSyncTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& job);

    ResolvedTransferPath ResolveJobPath(const PolicyJobEntry& entry, BaseTransfer* existing) const;
    bool IsRestrictedAccess() const;
    bool IsPathAllowedByPolicy(const std::string& path) const;
    // The folders storage location as first asked, kept from then on; else
    // "%DOWNLOADS%".
    std::string GetDefaultJobFolder() const;

    // 2 moved or nothing to do; 1 failed (the failure is attached to the folder).
    int RelocateFolder(BaseTransfer& folder, const std::string& path, const BencodedDict* preferences);
    // Pause, priority, initial syncing, settings, peers and ignore list of
    // the job's "preferences"; nothing when absent.
    static void ApplyTransferPreferences(BaseTransfer& transfer, const BencodedDict* preferences);

    // One pass over the policy's jobs: while it lasts, the transfers' paths
    // and share ids are looked up in indexes built once; a transfer made here
    // joins them, and they are rebuilt after any job that may have moved or
    // removed a transfer, or made one elsewhere.
    void BeginPass();
    void EndPass();
    void TransfersChanged();

    // The remembered user paths of live user-chosen folders follow them; an
    // entry not renewed for ttl seconds is forgotten.
    void SweepCustomPaths(int64_t ttl);

    // A job's failure and custom status, for the console.
    void ReportJobError(const PolicyJobEntry& entry, SYNC_ERROR code, const std::string& text) const;
    void ReportJobStatus(const PolicyJobEntry& entry, const std::string& status) const;

private:
    struct Processing;
    bool HasFolderPathConflict(Processing& work, const std::string& path) const;
    // The core's first transfer of the share that is not being removed.
    BaseTransfer* FindTransferByShareId(const ByteVector& shareId) const;
    void BuildIndexes() const;
    void DropIndexes() const;
    void IndexTransfer(BaseTransfer* transfer) const;
    bool HasVolumeConflict(Processing& work, const std::string& path) const;
    int FailFolder(Processing& work, BaseTransfer* folder, SYNC_ERROR code, const std::string& text);
    int64_t WallNow() const;

    PolicyJobs& jobs_;
    PolicyJobHost& host_;
    PolicyStartIds* startIds_;
    std::shared_ptr<TransferSettings> settings_;
    std::map<int64_t, CustomPathCacheEntry>& customPaths_;
    mutable std::optional<std::string> foldersStorage_;
    bool inPass_ = false;
    // The first transfer in the core's order under a key of an index; more:
    // another transfer has the same key.
    struct IndexedTransfer {
        BaseTransfer* transfer = nullptr;
        bool more = false;
    };
    // Within a pass, built together: path and mount point → transfer; share
    // id bytes → transfer. The keys view the transfers' paths, the mount
    // points kept here and the share ids of the secrets kept here; a job
    // that moves a folder or gives it a new key drops the indexes first.
    mutable bool indexed_ = false;
    mutable std::unordered_map<std::string_view, IndexedTransfer> pathIndex_;
    mutable std::unordered_map<std::string_view, IndexedTransfer> shareIndex_;
    mutable std::deque<std::string> indexedMounts_;
    mutable std::vector<std::shared_ptr<SyncSecret>> indexedSecrets_;
};
