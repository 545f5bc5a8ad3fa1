/*
 * Drops a file's download when the entry is in the tree, created, selected and not yet on disk,
 * and does nothing for an entry that fails one of these tests.
 */
#include "core/files/jobs/CancelDownloadingEntryMessage.h"

#include <string>

#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "torrent/CoreTorrentRegistry.h"

void CancelDownloadingEntryMessage::Process(SyncFilesController* fc) {
    SyncFileEntry* entry = GetEntry();
    if (entry == nullptr || !entry->IsInTree() || !entry->IsCreated(true) || entry->ExistsOnDisk(true) ||
        entry->GetType() != FT_FILE || !entry->IsSelected())
        return;
    cancelled_.fetch_add(1, std::memory_order_relaxed);
    fc->SetEntryState(entry, 0);
    entry->SetAlwaysSelectedForDownload(false);
    // Transfers are looked up by path, and just for an indexed entry with content; without a
    // registry the step is skipped.
    if (entry->IsFileWithContent() && entry->HasFlag(SyncFileEntry::indexed)) {
        if (CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core())
            torrents->RemoveTorrentsWithPath(entry->GetFullPath(), "CancelDownloadingEntryMessage");
    }
    entry->SetPendingDiskOperation(true);
    fc->QueueFileEntryJob(entry);
    fc->SaveFilesNow();
}
