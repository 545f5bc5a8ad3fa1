// stand-in until the partial availability messages and their scheduling
// exist: neutral bodies.
#include "core/SyncPeer.h"

bool SyncPeer::OnPeerMessage(PeerMessageConnection* /*connection*/, const BencodedDict& /*message*/) { return false; }
bool SyncPeer::SendAvailabilityMergeRequest() { return true; }
void SyncPeer::NotifyAvailabilityChange(SyncFileEntry* /*entry*/) {}
void SyncPeer::ScheduleAvailabilityMerge(bool /*copyReason*/) {}
void SyncPeer::ForceResolveAvailability(SyncFileEntry* /*entry*/) {}
bool SyncPeer::ExpireAvailability() { return true; }
void SyncPeer::ExpireExtendedAvailability() {}
CoTask::LazyTask SyncPeer::FindFilesToNotify(CoUtil::Scheduler& /*scheduler*/) { co_return; }
CoTask::LazyTask SyncPeer::FindFilesToResolve(CoUtil::Scheduler& /*scheduler*/) { co_return; }
void SyncPeer::ResumeFindTasks() {}
void SyncPeer::ForgetAvailabilityRequest() {}
