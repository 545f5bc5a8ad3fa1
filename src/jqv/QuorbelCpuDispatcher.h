#pragma once
// stand-in until the remote-function component exists: the process-wide
// dispatcher that the console policy hands remote-function jobs to, and the
// job objects it would make for them. A job registered here answers its
// run id and drops every request; nothing can take a workflow transfer yet.
//
// Threads: core thread under the core lock, like every transfer. The
// dispatcher keeps transfer ids, never pointers: a job the core removed is
// simply not found any more.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/QuorbelCpuJob.h"

class BencodedDict;
class FolderKey;

namespace QuorbelCpu {

class DispatcherImpl {
public:
    // The job object of a new remote-function job for its "workflowRunId".
    static Job::ImplFactory MakeJobImpl(const std::string& runId);

    // Registers the job; once per transfer id.
    void AddJob(Job& job);
    // The registered jobs the core still holds.
    std::vector<Job*> GetJobs() const;
    // Hands a workflow transfer to its job; false when it cannot be taken
    // (always, until the component exists; logged).
    bool ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry);

private:
    std::vector<uint64_t> jobIds_;
};

// Made on first use; lives for the process.
DispatcherImpl& GetDispatcher();

}  // namespace QuorbelCpu
