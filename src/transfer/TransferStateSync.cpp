#include "transfer/BaseTransfer.h"

void BaseTransfer::ScheduleStateUpdate(const std::shared_ptr<SyncPeer>&) {}
bool BaseTransfer::SyncStateWithPeer(const std::weak_ptr<SyncPeer>&) { return true; }
bool BaseTransfer::SendStateNotifyToPeer(const std::weak_ptr<SyncPeer>&) { return true; }
void BaseTransfer::MergeNow(const PeerID&) {}
bool BaseTransfer::CanSyncStateWith(const SyncPeer&) const { return true; }
