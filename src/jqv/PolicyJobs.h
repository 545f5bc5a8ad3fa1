#pragma once
// The console's job list: each job of a policy as a PolicyJobEntry, the
// dispatch of an entry by its type to the code that makes its folder or job,
// the pending entries that wait for the user to choose a path, the job ids
// bound to their transfers, and the memory that keeps a job failing again
// and again out of the event history more than once a minute.
//
// Threads: everything runs on the core thread with the core lock held; the
// local API and the web UI take the core lock before they call in. Nothing
// here is locked separately. Entries are shared so that the user interface
// may keep the ones it was shown after a pass.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

class BaseTransfer;
class FolderKey;
class HistoryReporter;
class TransferSettings;
struct HistoryEvent;

// Outcome of one policy: the bits below, ORed over its steps and its jobs.
using PolicyStatus = uint32_t;
constexpr PolicyStatus kPolicyFailed = 1;
constexpr PolicyStatus kPolicyApplied = 2;
constexpr PolicyStatus kPolicyNetworkChanged = 4;
constexpr PolicyStatus kPolicyReportedLater = 8;

// What a job handler answers for one entry. ProcessJobs ORs them, except
// kJobPostponed, which makes the entry pending instead.
constexpr int kJobNothing = 0;    // remote-function entries only
constexpr int kJobFailed = 1;     // failed or skipped; logged (and reported where the handler does so)
constexpr int kJobUpToDate = 2;   // the folder or job exists and is up to date
constexpr int kJobPostponed = 8;  // the user must choose a path first

class PolicyJobEntry {
public:
    // Sets the type, then Update.
    PolicyJobEntry(std::string type, const BencodedDict& job, std::shared_ptr<FolderKey> key, bool borrow = false);

    // Takes the key and a copy of the job, or with borrow the job itself,
    // which must outlive the pass over the policy (ProcessJobs makes the
    // entries it keeps take a copy); the path only when the policy changed
    // it, so a path the user chose stays while the policy keeps its own. A
    // changed policy path ends pending.
    void Update(const BencodedDict& job, std::shared_ptr<FolderKey> key, bool borrow = false);
    // The same for an entry taken over from the pending list, which must be
    // pending (an assertion report otherwise; the update still runs).
    void UpdatePending(const BencodedDict& job, std::shared_ptr<FolderKey> key, bool borrow = false);
    // A borrowed job becomes the entry's own copy.
    void Own();
    const BencodedDict& Dict() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }

    // The user's choice: the path, and no error.
    void SetPath(const std::string& newPath);
    // A new non-zero code marks the entry changed; an empty text takes the
    // code's message. Code 0 clears (a text with it is a programming error).
    void SetError(SYNC_ERROR code, const std::string& text);
    void ClearError();
    void MarkChanged() { changed = true; }
    void ClearChanged() { changed = false; }
    // Changed only on the way into pending, never again while pending.
    void MarkPending();

    bool IsScript() const { return type == "script"; }
    // A "transfer" whose key grants write access.
    bool IsReadWriteTransfer() const;
    bool IsUserDefinedPath() const { return policyPath == "%USERDEFINED%"; }

    std::shared_ptr<FolderKey> key;
    int64_t jid = 0;
    int64_t jrid = 0;
    std::string type;
    std::string name;
    std::string path;        // in use: the policy's, or the user's choice
    std::string policyPath;  // as the policy gave it last
    SYNC_ERROR errorCode = 0;
    std::string errorMessage;
    bool force = true;
    bool changed = false;
    bool pending = false;

private:
    // A policy re-applied every 30 seconds names the same jobs again: only
    // the entries that stay pending pay for a copy.
    const BencodedDict* borrowed_ = nullptr;
    BencodedDict owned_;
};

// The "id" of every job of a policy, as views into the policy's items.
using PolicyJobIds = std::unordered_set<std::string_view>;

// Pairs of (share id bytes, entry), in policy order.
using PolicyJobList = std::vector<std::pair<ByteVector, std::shared_ptr<PolicyJobEntry>>>;

// What the job list needs of the management client: the makers of each kind
// of transfer and the values of its log prefix. Called on the core thread
// under the core lock, from inside PolicyJobs::ProcessJobs.
class PolicyJobHost {
public:
    // "JQV[%s][%Ld]: ": the connection state's name and the id of the policy
    // being applied.
    virtual const char* JobLogState() const = 0;
    virtual int64_t JobLogPolicyId() const = 0;
    // The core's history reporter; null when there is none.
    virtual HistoryReporter* JobHistoryReporter() const = 0;
    // A job's failure and a job's custom status, for the console.
    virtual void ReportJobError(const std::shared_ptr<FolderKey>& key, SYNC_ERROR code, const std::string& text) = 0;
    virtual void ReportJobStatus(const std::shared_ptr<FolderKey>& key, const std::string& status) = 0;
    // "sync", "storage", "cache", "hybrid": a kJob* result.
    virtual int ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass) = 0;
    // "transfer", "script", with the policy's "scripts" (null when absent).
    virtual int ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>& entry, const BencodedDict* scripts) = 0;
    // "workflowJob".
    virtual int ProcessWorkflowJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) = 0;
    // "workflowTransfer", through the remote-function dispatcher; false when
    // it refuses the entry.
    virtual bool ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) = 0;

protected:
    ~PolicyJobHost() = default;
};

// Held by the management client: its jobMap, pendingJobs and the failure
// memory, with the operations on them.
class PolicyJobs {
public:
    // Core steady seconds.
    using Clock = std::function<int64_t()>;
    // A failure of the same job with the same code is told to the history
    // once in this many seconds.
    static constexpr int64_t kFailureQuietSeconds = 60;

    // An empty clock reads the core's cached steady clock.
    explicit PolicyJobs(PolicyJobHost& host, Clock clock = {});
    PolicyJobs(const PolicyJobs&) = delete;
    PolicyJobs& operator=(const PolicyJobs&) = delete;

    // Runs every entry through its handler, rebuilds pendingJobs, announces
    // the changed pending entries; the OR of the results.
    int ProcessJobs(const PolicyJobList& jobs, const BencodedDict* scripts);
    // kJobUpToDate when nothing is pending; else ProcessJobs over pendingJobs
    // with the "scripts" of the last policy (when a dictionary). After the
    // user set a path.
    int ReapplyPendingJobs(const BencodedDict& lastPolicy);
    const PolicyJobList& GetPendingJobs() const { return pendingJobs; }
    // Tells the core listeners of the pending entries: all of them, or those
    // changed since they were last told; clears their changed flags.
    void AnnouncePendingJobs(bool all);

    // The job's folder key from its "secret" (in its stored, encrypted form)
    // and "key_tokens"; null when the secret is invalid (logged). ts is the policy's "ts"; settings (may be
    // null) give the default hashing algorithm.
    // The key of the job's running folder itself when a new key would equal
    // it: same secret text, same hashing algorithm, no key tokens on either.
    std::shared_ptr<FolderKey> MakeFolderKey(const BencodedDict& job, int64_t ts, const TransferSettings* settings);

    // The transfer bound to the job's "id" (null when none) and the id text;
    // false only when the bound transfer has another kind (logged).
    bool FindJobTransfer(const BencodedDict& job, int expectedKind, BaseTransfer*& transfer,
                         std::string& jobId) const;

    // Ask first; when it answers false, only remember.
    bool ShouldReportFailure(const std::string& jobId, SYNC_ERROR code) const;
    void RememberReportedFailure(const std::string& jobId, SYNC_ERROR code);
    // Once a second: forgets records older than the quiet time.
    void PruneReportedFailures();
    // Reports the event agent-wide (transfer id 0), then remembers it.
    void ReportJobFailureEvent(const std::string& jobId, SYNC_ERROR code, std::shared_ptr<HistoryEvent> event);

    // Drops every job id bound to the transfer, which the core lets go: the
    // pointer is only compared.
    void ForgetTransfer(const BaseTransfer* transfer);

    // Job id text → the transfer made for it. The folder and transfer-job
    // code inserts; the core-event side erases a transfer the core removes.
    std::unordered_map<std::string, BaseTransfer*> jobMap;
    // Only pending entries, no two with equal share id bytes; kept from one
    // policy to the next.
    PolicyJobList pendingJobs;
    // Job id → code → steady second the failure was last seen.
    std::map<std::string, std::map<SYNC_ERROR, int64_t>> reportedFailures;

private:
    // A job's stored (encrypted) secret text found to be the secret of the
    // key its folder holds.
    struct CheckedSecret {
        std::string stored;
        std::weak_ptr<FolderKey> key;
    };
    // Records of keys no folder holds any more are dropped once there are
    // this many more records than twice the bound jobs.
    static constexpr size_t kCheckedSecretsSlack = 64;

    int64_t Now() const { return clock_(); }

    PolicyJobHost& host_;
    Clock clock_;
    // Job id text → the last check.
    std::unordered_map<std::string, CheckedSecret> checkedSecrets_;
};
