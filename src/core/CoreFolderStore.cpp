#include "core/CoreFolderStore.h"

#include <memory>
#include <vector>

#include "core/FileSync.h"
#include "core/RunContext.h"
#include "core/SyncFilesController.h"
#include "core/TransferSize.h"
#include "fs/DiskIO.h"
#include "transfer/SyncFolder.h"
#include "util/bencode/bencstream.h"

namespace {

bool WriteKeptRecords(BencodeWriter& out, const BencodedList& list) {
    bool ok = true;
    for (size_t i = 0; i < list.GetCount(); ++i) ok = out.WriteEntity(*list.At(i)) && ok;
    return ok;
}

uint64_t TreeFiles(const BaseTransfer& transfer) {
    const TransferSize* size = transfer.GetTransferSizeOrNull();
    return size != nullptr ? size->GetTreeSize().GetFiles() : 0;
}

}  // namespace

bool CoreFolderStore::LoadFolder(const BencodedDict& entry, int folderType, uint64_t* files) {
    *files = 0;
    const std::shared_ptr<RunContext>& context = core_.GetRunContext();
    if (context == nullptr || context->settings == nullptr) {
        // No settings layer for a folder's own to derive from: the record
        // waits, kept as read, for a start that has one.
        keptFolders_.Append(BencodedDict(entry));
        return true;
    }
    std::unique_ptr<SyncFolder> folder;
    if (folderType == SyncFolder::kOrdinaryFolder) {
        folder = std::make_unique<SyncFolder>(core_.GetRunContext());
    } else if (folderType == SyncFolder::kServiceFolder && entry.GetInt("service_folder", 0) != 0) {
        folder = std::make_unique<ServiceFolder>(core_.GetRunContext());
    } else if (folderType == SyncFolder::kServiceFolder) {
        // A remote-function folder: no object of its kind yet, so its record
        // is kept for the next start.
        keptFolders_.Append(BencodedDict(entry));
        return true;
    } else {
        return false;
    }

    // A copy: a listener may change the list while the folder is told.
    const std::vector<CoreListener> listeners = GetCoreListenerList().Merged();
    const bool loaded = folder->Load(entry, true, listeners, core_.GetDiskIO());
    if (const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController()) fc->QueueCleanTempFiles(true);
    if (!loaded) return false;
    *files = TreeFiles(*folder);
    core_.AddLoadedFolder(folder.release());
    return true;
}

bool CoreFolderStore::LoadJob(const BencodedDict& entry, uint64_t* files) {
    *files = 0;
    keptJobs_.Append(BencodedDict(entry));
    return true;
}

bool CoreFolderStore::WriteFolders(BencodeWriter& out, uint64_t* files) {
    for (BaseTransfer* folder : core_.GetFolders()) {
        folder->Serialize(out);
        *files += TreeFiles(*folder);
    }
    return WriteKeptRecords(out, keptFolders_);
}

bool CoreFolderStore::WriteJobs(BencodeWriter& out, uint64_t*) { return WriteKeptRecords(out, keptJobs_); }
