#include "transfer/QuorbelCpuJob.h"

#include "util/process/ProcessState.h"

namespace QuorbelCpu {

Job::Job(std::shared_ptr<RunContext> context, const ImplFactory& makeImpl) : BaseTransfer(std::move(context)) {
    if (makeImpl) impl = makeImpl(*this);
}

Job::~Job() {
    // The job object goes before the transfer it may still point to.
    impl.reset();
}

void Job::OnTransferAnnounced(const BencodedDict& transfer) {
    if (impl) impl->OnTransferAnnounced(transfer);
}

void Job::OnCommandRequest(const BencodedDict& request) {
    if (impl) impl->OnCommandRequest(request);
}

std::string Job::GetIdText() const { return impl ? impl->GetIdText() : std::string(); }

bool Job::Remove(bool deleteFiles) {
    if (impl) impl->CancelAllRequests();
    return BaseTransfer::Remove(deleteFiles);
}

const std::string& Job::GetPath() const {
    storagePath_ = GetFoldersStoragePath();
    return storagePath_;
}

}  // namespace QuorbelCpu
