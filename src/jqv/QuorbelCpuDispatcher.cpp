#include "jqv/QuorbelCpuDispatcher.h"

#include <algorithm>

#include "core/FileSync.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace QuorbelCpu {

namespace {

constexpr uint32_t kDispatcherLog = 0x40200000;

// Knows its run id and holds no request: there is nothing to run them yet.
class RunIdOnlyJobImpl final : public JobImpl {
public:
    explicit RunIdOnlyJobImpl(std::string runId) : runId_(std::move(runId)) {}
    bool CancelAllRequests() override { return true; }
    void OnTransferAnnounced(const BencodedDict&) override {}
    void OnCommandRequest(const BencodedDict&) override {}
    std::string GetIdText() const override { return runId_; }

private:
    std::string runId_;
};

}  // namespace

Job::ImplFactory DispatcherImpl::MakeJobImpl(const std::string& runId) {
    return [runId](Job&) -> std::shared_ptr<JobImpl> { return std::make_shared<RunIdOnlyJobImpl>(runId); };
}

void DispatcherImpl::AddJob(Job& job) {
    const uint64_t id = job.GetKey();
    if (std::find(jobIds_.begin(), jobIds_.end(), id) == jobIds_.end()) jobIds_.push_back(id);
}

std::vector<Job*> DispatcherImpl::GetJobs() const {
    std::vector<Job*> jobs;
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return jobs;
    for (uint64_t id : jobIds_)
        if (auto* job = dynamic_cast<Job*>(core->GetTransferById(id))) jobs.push_back(job);
    return jobs;
}

bool DispatcherImpl::ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>&, const BencodedDict& entry) {
    LogPrintMasked(kDispatcherLog, "QuorbelCpu: no remote-function component takes workflow transfer \"%s\"",
                   entry.GetString("workflowTransferId").c_str());
    return false;
}

DispatcherImpl& GetDispatcher() {
    static DispatcherImpl dispatcher;
    return dispatcher;
}

}  // namespace QuorbelCpu
