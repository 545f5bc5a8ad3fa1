// The files controller's events as the transfer takes them.
#include "transfer/BaseTransfer.h"

void BaseTransfer::OnFilesControllerReady(SyncFilesController*) {}
void BaseTransfer::OnLocalTreeChanged() {}
