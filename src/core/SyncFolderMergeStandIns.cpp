// Stand-in until the file exchange, the node walk and the fast merge join
// the controller (SyncFolderMergeFiles.cpp, SyncFolderMergeNodes.cpp,
// SyncFolderMergeFast.cpp): the merge proper ends at once and fails, so the
// opening handshake links and runs on its own. Delete this file when they come.

#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "fs/tree/SyncFileEntryTree.h"

bool SyncFolderMergeController::IsFastMergeAllowed() {
    const int mode = Setting<int>(tsid::merge_full);
    if (mode == 2) return true;
    if (mode == 1) return false;
    if (!peer_ || !peer_->fullMergePending) return true;
    peer_->fullMergePending = false;
    peer_->fullMergeActive = true;
    return false;
}

void SyncFolderMergeController::AddOwnerTimes(BencodedDict& reply) const {
    BencodedList& list = reply.InsertList("owner_times");
    for (uint64_t time : tree_->GetLatestOwnerTimes()) list.AppendInt64(static_cast<int64_t>(time));
}

CoTask::EagerTask SyncFolderMergeController::OnStartFullMerge(Request& request) {
    request.result = false;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnGetNodes(Request& request) {
    request.result = false;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnNodes(Request& request) {
    request.result = false;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnGetFiles(Request& request) {
    request.result = false;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnFiles(Request& request) {
    request.result = false;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnGetFilesNext(Request& request) {
    request.result = false;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnGetFiles2(Request& request) {
    request.result = false;
    co_return;
}
