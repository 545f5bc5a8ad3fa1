// stand-in until the peer download queue exists: neutral bodies.
#include "core/SyncPeer.h"

void SyncPeer::OnFileWantsDownload(SyncFileEntry* /*entry*/, bool /*processNow*/) {}
bool SyncPeer::AddToDownloadQueue(SyncFileEntry* /*entry*/, bool /*processNow*/) { return false; }
bool SyncPeer::ProcessDownloadQueue() { return true; }
CoTask::LazyTask SyncPeer::FindFilesToDownload(CoUtil::Scheduler& /*scheduler*/) { co_return; }
bool SyncPeer::ExpireFailedDownloads() { return true; }
void SyncPeer::RecordFailedDownload(SyncFileEntry* /*entry*/, const std::string& /*reason*/) {}
const uint32_t* SyncPeer::GetFailureCount(SyncFileEntry* /*entry*/) const { return nullptr; }
bool SyncPeer::IsDownloadBlocked(SyncFileEntry* /*entry*/) const { return false; }
void SyncPeer::UpdateQueueLimit(uint64_t /*speed*/) {}
bool SyncPeer::CanDownload() const { return false; }
bool SyncPeer::CanStartDownload() const { return false; }
void SyncPeer::AddActiveDownload(SyncFileEntry* /*entry*/, BaseTorrentFile* /*torrent*/) {}
bool SyncPeer::IsDownloading(SyncFileEntry* /*entry*/) const { return false; }
BaseTorrentFile* SyncPeer::GetActiveDownload(SyncFileEntry* /*entry*/) const { return nullptr; }
void SyncPeer::RemoveActiveDownload(SyncFileEntry* /*entry*/) {}
bool SyncPeer::StopDownloading(SyncFileEntry* /*entry*/, std::shared_ptr<SyncPeer> /*peer*/,
                               const std::string& /*reason*/) {
    return false;
}
void SyncPeer::OnFileFoundOnPriorityPeer(SyncFileEntry* /*entry*/, const PeerID& /*priorityPeer*/) {}
void SyncPeer::OnFileMissingOnPriorityPeers(SyncFileEntry* /*entry*/,
                                            const std::vector<std::shared_ptr<SyncPeer>>& /*priorityPeers*/) {}
void SyncPeer::OnFilesQueueProcessed() {}
void SyncPeer::OfferFolderChildren(SyncFileEntry* /*folder*/, bool /*processNow*/) {}
void SyncPeer::OfferEntry(SyncFileEntry* /*entry*/) {}
