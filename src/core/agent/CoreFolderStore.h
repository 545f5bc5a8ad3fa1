#pragma once
// The folders and jobs of sync.dat as the core keeps them: a stored folder
// becomes a SyncFolder, a ServiceFolder or a remote-function folder (by
// "folder_type" and "service_folder") that loads itself and joins the core's
// registry, and the registry's folders write themselves back. A stored job
// becomes the transfer job of its "job_type" the same way. Job records that
// cannot be restored (a kind this build lacks, a missing or wrongly typed
// key) are kept as read and written back unchanged, as are folder records
// whose path or mount point overlaps the volume of a folder loaded before.
//
// Threads: core thread or core lock, as the state file.

#include <cstdint>

#include "core/state/CoreStateFile.h"
#include "util/bencode/bencoding.h"

class SyncManager;

class CoreFolderStore final : public CoreTransferStore {
public:
    explicit CoreFolderStore(SyncManager& core);

    bool LoadFolder(const BencodedDict& entry, int folderType, uint64_t* files) override;
    bool LoadJob(const BencodedDict& entry, uint64_t* files) override;
    bool WriteFolders(BencodeWriter& out, uint64_t* files) override;
    bool WriteJobs(BencodeWriter& out, uint64_t* files) override;

private:
    SyncManager& core_;
    BencodedList keptFolders_;
    BencodedList keptJobs_;
};
