// What the transfer lets its peers and torrents download, and how.
#include "transfer/BaseTransfer.h"

bool BaseTransfer::CanProcessFiles() const { return false; }
bool BaseTransfer::CanLoadTorrents(int32_t) { return true; }
int32_t BaseTransfer::ChooseTorrentKind(const SyncFileEntry&, const SyncPeer&) { return 3; }
void BaseTransfer::SetDownloadFailed(SyncFileEntry*) {}
void BaseTransfer::SetTorrentPriorityPolicy(BaseTorrentFile*) {}
bool BaseTransfer::ShouldRequestEntry(const SyncFileEntry&) const { return false; }
bool BaseTransfer::TryRestore(SyncFileEntry*) { return false; }
bool BaseTransfer::IsScanPending() const { return false; }
bool BaseTransfer::HasLoadedTorrentFor(const SyncFileEntry&) const { return false; }
bool BaseTransfer::HoldsTorrentOfOtherEntry(const SyncFileEntry&) const { return false; }
bool BaseTransfer::IsRequestPending(const SyncFileEntry&) const { return false; }
