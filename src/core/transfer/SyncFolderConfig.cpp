// What sync.conf's "shared_folders" options set on a synchronised folder.

#include "core/discovery/KnownHosts.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncTrashFolder.h"
#include "net/DiscoverySettings.h"
#include "core/transfer/SyncFolder.h"

void SyncFolder::SetSearchLan(bool on) { discoverySettings->SetSearchLan(on); }

void SyncFolder::SetUseTrash(bool on) {
    // The setting's reaction keeps useSyncTrash in step; a read-only value
    // stays, with its log line.
    GetSettings()->Set<bool>(tsid::use_synctrash_folder, on);
}

void SyncFolder::SetTrashEnabled(bool on) {
    if (!filesController) return;
    if (SyncTrashFolder* trash = filesController->GetTrashFolder()) trash->SetEnabled(on);
}

void SyncFolder::SetOverwriteChanges(int32_t value) { GetSettings()->Set<int>(tsid::overwrite_changes, value); }

void SyncFolder::SetKnownHosts(bool enabled, const std::vector<std::string>& entries) {
    knownHosts->SetUseKnownHosts(enabled);
    knownHosts->Clear();
    for (const std::string& entry : entries) knownHosts->AddEntries(entry);
}
