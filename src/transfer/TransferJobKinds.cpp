// The job kinds this build makes from the console's descriptions and from
// sync.dat: each kind registers its constructor here. A stored job of a type
// not listed (the continuous and script-only kinds) is kept as read.

#include "transfer/MasterTransferJob.h"
#include "transfer/SlaveTransferJob.h"
#include "transfer/TransferJob.h"

void TransferJob::RegisterBuiltInKinds() {
    RegisterMasterTransferJobKind();
    SlaveTransferJob::RegisterKind();
}
