// "testDiskWritePerformance": the disk write test, conducted by its own job
// (DiskWritePerformanceHolderWorkerJob). Core thread, under the core lock.

#include <memory>
#include <string>

#include "core/base/RunContext.h"
#include "jqv/DiskWritePerformanceHolderWorkerJob.h"
#include "jqv/MCActionsHandler.h"
#include "core/transfer/BaseTransfer.h"
#include "util/string/strfmt.h"

bool MCActionsHandler::ActionTestDiskWritePerformance(const std::string& token, const BencodedDict& request) {
    if (!deleteFilesState_) deleteFilesState_ = std::make_shared<DeleteFilesState>();
    if (request.Get("path") == nullptr) {
        SendActionError(token, StrFormat("'%S' key is missing", "path"));
        return false;
    }
    const std::string path = request.GetStringCopy("path");
    std::string error;
    BaseTransfer::ResolveJobPath(path, nullptr, error);
    if (!error.empty()) {
        SendActionError(token, StrFormat("Failed to resolve path '%s' : %s", path.c_str(), error.c_str()));
        return false;
    }
    // A deletion left by the previous test is waited for by the new test.
    if (deleteFilesState_->state.load() != DeleteFilesState::kDeleting) {
        deleteFilesState_->Reset();
        diskWriteTestFlag_->store(DiskWritePerformanceHolderWorkerJob::kTesting);
    }
    DiskWritePerformanceHolderWorkerJob::Setup setup;
    setup.driveId = pools_.actionPoolId;
    setup.diskIo = pools_.diskIo.lock();
    if (const std::shared_ptr<RunContext> context = links_.runContext ? links_.runContext() : nullptr)
        setup.settings = context->settings;
    setup.writeTestFlag = diskWriteTestFlag_;
    setup.deletion = deleteFilesState_;
    setup.restricted = IsRestrictedAccess();
    // Owns itself: it lives on its timer and deletes itself when it ends.
    new DiskWritePerformanceHolderWorkerJob(shared_from_this(), token, request, std::move(setup));
    return true;
}
