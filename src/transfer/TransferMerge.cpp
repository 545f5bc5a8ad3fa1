#include "transfer/BaseTransfer.h"

SyncFolderMergeController* BaseTransfer::CreateMerge(PeerMessageConnection*, bool) { return nullptr; }
void BaseTransfer::FinishStateSync(PeerMessageConnection*) {}
bool BaseTransfer::IsInitialIndexingPrioritized(const SyncPeer*) const { return false; }
void BaseTransfer::ProcessMergeAdmission(PeerMessageConnection*, const BencodedDict&) {}
void BaseTransfer::FeedMerge(PeerMessageConnection*, BencodedDict) {}
void BaseTransfer::ProcessMergeResult(const std::shared_ptr<void>&, PeerMessageConnection*) {}
void BaseTransfer::FinishExclusiveMerge() {}
void BaseTransfer::ResumeExclusiveMerge() {}
