#pragma once
// Holds one folder's file policy and carries it out on the folder's entries:
// marks them ignored or not, pins them, selects them for download with the
// folders above them, answers exclusion questions from any thread, and starts
// the job that applies the whole policy again whenever it changes.
//
// Threads: everything runs on the core thread (the files controller's)
// except IsExcluded and the path form of GetPolicyType. The core policy is
// written only by SetPolicy under the exclusive lock and read on the core
// thread without it; the shared policy is its copy for other threads, read
// under the shared lock. An apply job's snapshot (the copy constructor) is a
// controller of its own whose patterns nobody else uses, read by workers
// without a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "core/files/policy/FilePolicy.h"
#include "util/bencode/bencoding.h"

class FilePolicyApplyJob;
class SyncFileEntry;
class SyncFilesController;
class SyncIgnoreList;

enum class FilePolicySetResult {
    // The same dictionary is already in force: nothing happened.
    kUnchanged,
    // The dictionary is in force now and an apply job is queued.
    kAccepted,
    // The dictionary was refused; the previous policy, if any, stays.
    kRejected,
};

class FilePolicyCacheController {
public:
    FilePolicyCacheController(std::shared_ptr<SyncFilesController> controller, const BencodedDict& policy);
    // The snapshot an apply job classifies with: re-parses the source's
    // dictionary, so its patterns belong to the copy alone; no current job,
    // no shared policy.
    FilePolicyCacheController(const FilePolicyCacheController& other);
    FilePolicyCacheController& operator=(const FilePolicyCacheController&) = delete;
    // Cancels the current apply job.
    ~FilePolicyCacheController();

    FilePolicySetResult SetPolicy(std::shared_ptr<SyncFilesController> controller, const BencodedDict& policy);
    // Applies the policy in force to every entry again.
    void Reapply();
    // The entry's type, applied; FPT_INVALID when it is not subject to the policy.
    FilePolicyType ApplyToEntry(SyncFileEntry* entry, bool immediate, bool withAncestors);
    bool IsPolicyEntry(const SyncFileEntry* entry) const;
    void ApplyPolicyType(SyncFileEntry* entry, FilePolicyType type, bool immediate, bool withAncestors);
    void SelectFileForDownload(SyncFileEntry* entry, bool pin, bool immediate, bool withAncestors);
    FilePolicyType GetPolicyType(const SyncFileEntry& entry) const;
    // Files only, with the hydrate-candidate flag taken on the core thread;
    // callable from a worker on a snapshot.
    FilePolicyType GetPolicyType(const char* path, size_t length, bool hydrateCandidate) const;
    // Any thread.
    bool IsExcluded(const char* path, size_t length) const;
    // Core thread, without the lock.
    bool IsFileIgnored(const SyncFileEntry& entry) const;
    void OnEntryHasRemoteCopy(SyncFileEntry* entry);
    static int32_t GetQueueIndex(int32_t n) { return n + 3; }
    // Marks the current apply job cancelled and forgets it.
    void CancelApplyJob();

    bool HasPolicy() const { return hasPolicy_; }
    SyncFilesController* GetFilesController() const { return controller_; }
    const std::shared_ptr<SyncFilesController> GetSharedFilesController() const { return controllerWeak_.lock(); }
    const FilePolicy& GetCorePolicy() const { return corePolicy_; }
    const BencodedDict& GetPolicyDict() const { return policyDict_; }
    FilePolicyApplyJob* GetCurrentApplyJob() const { return currentJob_; }

private:
    void StartApplyJob();

    BencodedDict policyDict_;
    bool hasPolicy_ = false;
    SyncFilesController* controller_ = nullptr;
    std::weak_ptr<SyncFilesController> controllerWeak_;
    // Taken on the core thread so workers need not ask the controller.
    const SyncIgnoreList* ignoreList_ = nullptr;
    FilePolicy corePolicy_;
    FilePolicyApplyJob* currentJob_ = nullptr;
    mutable std::shared_mutex lock_;
    FilePolicy sharedPolicy_;
};
