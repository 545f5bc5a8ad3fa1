#pragma once
// The job object of one remote-function job: its requests in progress, the
// requests parked until the policy of their folder arrives, and the last
// "workflowTransfer" entry of each of its folders. It answers a repeated
// request from the response cache, skips one already in progress, makes new
// ones from the command table and is their ITaskCallback.
//
// Threads: core thread under the core lock, like the transfer that owns it;
// the cache's answers come back on it too. No lock of its own.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "core/transfer/QuorbelCpuJob.h"

namespace QuorbelCpu {

class JobImpl final : public IJobImpl, public ITaskCallback, public std::enable_shared_from_this<JobImpl> {
public:
    // server: not owned; it outlives the job. commands: what its requests
    // are made from.
    JobImpl(std::string runId, IServerMsgCallback* server, CommandTable commands = Commands());
    ~JobImpl() override;

    // With the core's management client as its server.
    static std::shared_ptr<IJobImpl> Create(const std::string& runId);
    // What the transfer of a new job is made with.
    static Job::ImplFactory Factory(const std::string& runId);

    // ---- IJobImpl
    bool CancelAll() override;
    void OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) override;
    void ProcessRequest(const BencodedDict& message) override;
    std::string GetId() const override { return id_; }

    // ---- ITaskCallback
    void OnRequestComplete(const std::shared_ptr<AbstractRequest>& request, BencodedDict&& reply) override;
    void RemoveRequest(const std::shared_ptr<AbstractRequest>& request) override;
    SyncFolder* GetOrCreateSyncFolder(const std::string& secret, const std::string& path,
                                      const std::function<void(BencodedDict&)>& modifier) override;
    BaseTransfer* FindSyncFolder(const std::string& secret) override;
    void RemoveFolder(SyncFolder* folder) override;
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) override;

    size_t GetRunningCount() const { return running_.size(); }
    size_t GetWaitingCount() const { return waiting_.size(); }

private:
    void StartRequest(const std::shared_ptr<AbstractRequest>& request);
    // Answers a request that could not be made with an error; not cached.
    void RefuseRequest(const RequestId& id, const std::string& text);

    std::vector<std::shared_ptr<AbstractRequest>> running_;
    std::string id_;
    std::vector<std::pair<std::shared_ptr<FolderKey>, std::shared_ptr<AbstractRequest>>> waiting_;
    IServerMsgCallback* server_;
    CommandTable commands_;
    // Folder identity (hexadecimal) -> its last "workflowTransfer" entry.
    std::map<std::string, BencodedDict> folders_;
};

}  // namespace QuorbelCpu
