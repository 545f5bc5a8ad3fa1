#include "core/transfer/QuorbelCpuJob.h"

#include "util/process/ProcessState.h"

namespace QuorbelCpu {

Job::Job(std::shared_ptr<RunContext> context, const ImplFactory& makeImpl) : BaseTransfer(std::move(context)) {
    if (makeImpl) impl = makeImpl(*this);
}

Job::~Job() {
    // The job object goes before the transfer it may still point to.
    impl.reset();
}

void Job::OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) {
    if (impl) impl->OnTransferPolicy(key, entry);
}

void Job::ProcessRequest(const BencodedDict& message) {
    if (impl) impl->ProcessRequest(message);
}

std::string Job::GetRunId() const { return impl ? impl->GetId() : std::string(); }

bool Job::Remove(bool deleteFiles) {
    if (impl && !impl->CancelAll()) return false;
    return BaseTransfer::Remove(deleteFiles);
}

const std::string& Job::GetPath() const {
    storagePath_ = GetFoldersStoragePath();
    return storagePath_;
}

}  // namespace QuorbelCpu
