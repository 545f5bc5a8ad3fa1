// The job kinds this build makes from the console's descriptions and from
// sync.dat: each kind registers its constructor here. A stored job of a type
// not listed is kept as read.

#include "core/transfer/ContinuousMasterTransferJob.h"
#include "core/transfer/MasterTransferJob.h"
#include "core/transfer/ScriptOnlyTransferJob.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"

void TransferJob::RegisterBuiltInKinds() {
    // Every core start calls this: a kind already registered (a test's own
    // stand-in) is kept.
    if (!HasKind(kMasterJob)) RegisterMasterTransferJobKind();
    if (!HasKind(kContinuousMasterJob)) ContinuousMasterTransferJob::RegisterKind();
    if (!HasKind(kSlaveJob)) SlaveTransferJob::RegisterKind();
    if (!HasKind(kScriptOnlyJob)) ScriptOnlyTransferJob::RegisterKind();
}
