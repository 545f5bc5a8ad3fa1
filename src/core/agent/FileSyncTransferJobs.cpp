// Adding a transfer job to the core from a description of the local API.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/status/FolderState.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

// Builds a transfer job under the core lock and hands it to the registry through AddLoadedJob. The
// volume check comes first, so nothing is created for a refused directory. error is cleared on
// entry and filled on each path that returns null, so the caller can rely on either one.
BaseTransfer* SyncManager::AddTransferJob(int kind, std::shared_ptr<FolderKey> key, const std::string& directory,
                                          ErrorInfo& error, const BencodedDict& overrides) {
    CoreLockGuard lock;
    error = ErrorInfo();
    if (ErrorInfo conflict = FuseVolume::CheckVolumeConflict(directory); conflict.HasError()) {
        error = std::move(conflict);
        return nullptr;
    }
    JobCreationParams params;
    params.runContext = runContext_;
    params.jobType = kind;
    params.folderKey = std::move(key);
    params.path = directory;
    params.scriptLauncher = scriptLauncher_;
    params.settings = std::make_shared<BencodedDict>(overrides);
    TransferJob* job = TransferJob::Create(params);
    if (job == nullptr) {
        error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE, StrFormat("no job of kind %d", kind));
        return nullptr;
    }
    // A created job can already carry an error in its folder state. It is in no list yet, so it is
    // deleted directly; DeactivateTransfer would reject it as unlisted.
    if (const FolderState* state = job->GetFolderState(); state != nullptr) {
        const ErrorInfo failed = state->GetErrorInfo();
        if (failed.HasError()) {
            error = failed;
            DeleteTransfer(job);
            return nullptr;
        }
    }
    AddLoadedJob(job);
    return job;
}
