#include "jqv/quorbel-cpu/QuorbelCpuDispatcher.h"

#include <set>
#include <stdexcept>

#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "core/transfer/QuorbelCpuJob.h"
#include "util/print/LogPrint.h"

namespace QuorbelCpu {

std::shared_ptr<IRequestDispatcher> IRequestDispatcher::Instance() {
    static const std::shared_ptr<IRequestDispatcher> instance = std::make_shared<DispatcherImpl>();
    return instance;
}

DispatcherImpl::DispatcherImpl(Clock clock) : clock_(std::move(clock)) {}

DispatcherImpl::~DispatcherImpl() {
    for (auto& [runId, entry] : jobs_)
        if (!entry.impl.expired()) entry.job->RemoveListener(this);
}

time_t DispatcherImpl::Now() const { return clock_ ? clock_() : ::time(nullptr); }

Job* DispatcherImpl::FindJob(const std::string& runId) {
    const auto found = jobs_.find(runId);
    if (found == jobs_.end()) return nullptr;
    if (found->second.impl.expired()) {
        jobs_.erase(found);
        return nullptr;
    }
    return found->second.job;
}

void DispatcherImpl::DropExpiredPending(time_t now) {
    pending_.remove_if([now](const PendingRequest& request) { return now - request.arrived > kPendingLifetime; });
}

void DispatcherImpl::ProcessRequest(const BencodedDict& message) {
    try {
        const BencEntity* id = message.Get("id");
        if (id == nullptr || id->GetType() != BENC_DICT) throw std::runtime_error("missing request id");
        const BencEntity* job = static_cast<const BencodedDict*>(id)->Get("job");
        const std::string runId = job != nullptr && job->GetType() == BENC_STRING ? job->GetString() : std::string();
        const time_t now = Now();
        DropExpiredPending(now);
        if (Job* found = FindJob(runId)) {
            found->ProcessRequest(message);
            return;
        }
        if (pending_.size() >= kMaxPending) {
            LogPrintMasked(kQcpuFailureLog, "QuorbelCPU: too many queued requests, dropping the oldest for job=%s",
                           pending_.front().job.c_str());
            pending_.pop_front();
        }
        pending_.push_back(PendingRequest{runId, now, message});
        LogPrintMasked(kQcpuDetailLog, "Request queued and will be executed on policy arrival");
    } catch (const std::exception& e) {
        LogPrintMasked(kQcpuFailureLog, "QuorbelCPU: error processing command: %s", e.what());
    }
}

void DispatcherImpl::AddJob(Job* job) {
    if (job == nullptr) return;
    const std::string runId = job->GetRunId();
    job->AddListener(Listener<SyncCoreListener*>{this, "QCpuDispatcher"});
    jobs_[runId] = JobEntry{job, job->GetImpl()};
    const time_t now = Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->job == runId) {
            // Taken out first: the job may call back into the dispatcher.
            const BencodedDict message = std::move(it->message);
            it = pending_.erase(it);
            try {
                job->ProcessRequest(message);
            } catch (const std::exception& e) {
                LogPrintMasked(kQcpuFailureLog, "QuorbelCPU error: %s", e.what());
            }
        } else if (now - it->arrived > kPendingLifetime) {
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

bool DispatcherImpl::OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) {
    const std::string& name = entry.GetString("workflowTransferId");
    Job* job = nullptr;
    for (auto& [runId, candidate] : jobs_) {
        if (candidate.impl.expired()) continue;
        if (candidate.job->GetKeyIdText() == name) {
            job = candidate.job;
            break;
        }
    }
    if (job == nullptr) {
        LogPrintMasked(kQcpuFailureLog, "Policy specifies QCPU transfer for non-existing QCPU job=%s", name.c_str());
        return false;
    }
    try {
        job->OnTransferPolicy(key, entry);
    } catch (const std::exception& e) {
        LogPrintMasked(kQcpuFailureLog, "QuorbelCPU: error processing new transfer from policy: %s", e.what());
    }
    return true;
}

void DispatcherImpl::OnTransferRemoved(BaseTransfer* transfer) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second.job == transfer) {
            jobs_.erase(it);
            break;
        }
    }
    std::set<std::string> kept;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.impl.expired()) {
            it = jobs_.erase(it);
            continue;
        }
        kept.insert(it->first);
        ++it;
    }
    ICache::Instance()->RetainJobRuns(kept);
}

std::vector<Job*> DispatcherImpl::GetJobs() {
    std::vector<Job*> live;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.impl.expired()) {
            it = jobs_.erase(it);
            continue;
        }
        live.push_back(it->second.job);
        ++it;
    }
    return live;
}

}  // namespace QuorbelCpu
