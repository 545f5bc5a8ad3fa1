#pragma once
// The process-wide front of the remote-function component: every
// "quorbelCpu" message of the console goes to the job its "id" names, or
// waits for that job until the policy makes it; the policy's
// "workflowTransfer" entries go to the job they serve.
//
// Threads: core thread under the core lock (console messages, policy
// application, transfer removal); no lock of its own.

#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "events/SyncCoreListener.h"
#include "util/bencode/bencoding.h"

class BaseTransfer;
class FolderKey;

namespace QuorbelCpu {

class IJobImpl;
class Job;

class IRequestDispatcher {
public:
    virtual ~IRequestDispatcher() = default;

    // Made on first use; lives for the process.
    static std::shared_ptr<IRequestDispatcher> Instance();

    // A "workflowTransfer" entry: handed to the job its "workflowTransferId"
    // names; false when no such job exists.
    virtual bool OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) = 0;
    // One "quorbelCpu" message; never answers itself, logs what fails.
    virtual void ProcessRequest(const BencodedDict& message) = 0;
    // A job the policy has just made and the core holds.
    virtual void AddJob(Job* job) = 0;
};

// A message whose job does not exist yet.
struct PendingRequest {
    std::string job;
    time_t arrived = 0;
    BencodedDict message;
};

class DispatcherImpl final : public IRequestDispatcher, public SyncCoreListener {
public:
    // Messages waiting for their job: at most this many (the oldest goes
    // first), none older than a day.
    static constexpr size_t kMaxPending = 1000;
    static constexpr time_t kPendingLifetime = 86400;

    // Wall-clock seconds; tests give their own.
    using Clock = std::function<time_t()>;
    explicit DispatcherImpl(Clock clock = {});
    ~DispatcherImpl();
    DispatcherImpl(const DispatcherImpl&) = delete;
    DispatcherImpl& operator=(const DispatcherImpl&) = delete;

    bool OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) override;
    void ProcessRequest(const BencodedDict& message) override;
    void AddJob(Job* job) override;

    // A job leaves the table; the cache keeps the replies of the jobs left.
    void OnTransferRemoved(BaseTransfer* transfer) override;

    // The jobs that exist now, in run id order.
    std::vector<Job*> GetJobs();
    size_t GetPendingCount() const { return pending_.size(); }

private:
    struct JobEntry {
        Job* job = nullptr;
        // Expires when the core deletes the job without removing it
        // (shutdown): the entry is then stale.
        std::weak_ptr<IJobImpl> impl;
    };
    // The live job of that run id, or null (a stale entry is dropped).
    Job* FindJob(const std::string& runId);
    void DropExpiredPending(time_t now);
    time_t Now() const;

    Clock clock_;
    std::map<std::string, JobEntry> jobs_;
    std::list<PendingRequest> pending_;
};

}  // namespace QuorbelCpu
