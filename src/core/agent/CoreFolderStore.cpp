#include "core/agent/CoreFolderStore.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/strategy/FuseVolume.h"
#include "fs/DiskIO.h"
#include "core/transfer/QuorbelCpuSyncFolder.h"
#include "core/transfer/SyncFolder.h"
#include "core/transfer/TransferJob.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"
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

CoreFolderStore::CoreFolderStore(SyncManager& core) : core_(core) { TransferJob::RegisterBuiltInKinds(); }

bool CoreFolderStore::LoadFolder(const BencodedDict& entry, int folderType, uint64_t* files) {
    *files = 0;
    const std::shared_ptr<RunContext>& context = core_.GetRunContext();
    if (context == nullptr || context->settings == nullptr) {
        // No settings layer for a folder's own to derive from: the record
        // waits, kept as read, for a start that has one.
        keptFolders_.Append(BencodedDict(entry));
        return true;
    }
    // Checked before the folder looks at its path: that path may be served
    // by a volume of a folder loaded before it. The record is kept as read,
    // so that nothing of it is lost at the next save.
    for (const char* key : {"path", "virtual_folder"}) {
        const std::string path = entry.GetStringCopy(key);
        if (path.empty() || CloudPathT<std::string_view>::IsCloudPath(path)) continue;
        if (const std::optional<std::string> other = FuseVolume::FindFuseConflict(nullptr, path)) {
            LogPrintAlways("SF: stored folder \"%s\" is not restored: it overlaps the on-demand volume of \"%s\"",
                           path.c_str(), other->c_str());
            keptFolders_.Append(BencodedDict(entry));
            return false;
        }
    }
    std::unique_ptr<SyncFolder> folder;
    if (folderType == SyncFolder::kOrdinaryFolder) {
        folder = std::make_unique<SyncFolder>(core_.GetRunContext());
    } else if (folderType == SyncFolder::kServiceFolder && entry.GetInt("service_folder", 0) != 0) {
        folder = std::make_unique<ServiceFolder>(core_.GetRunContext());
    } else if (folderType == SyncFolder::kServiceFolder) {
        folder = std::make_unique<QuorbelCpuSyncFolder>(core_.GetRunContext());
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
    const std::shared_ptr<RunContext>& context = core_.GetRunContext();
    std::string why;
    if (context == nullptr || context->settings == nullptr) {
        why = "no settings layer yet";
    } else if (!TransferJob::CheckRecord(entry, &why)) {
        // Reported below.
    } else if (TransferJob* job = TransferJob::CreateFromRecord(entry, context, true, core_.GetDiskIO(),
                                                              core_.GetScriptLauncher())) {
        *files = TreeFiles(*job);
        core_.AddLoadedJob(job);
        return true;
    } else {
        why = "no job of its type could be restored from it";
    }
    // Kept as read, so that nothing of it is lost at the next save.
    LogPrint(LOG_GENERAL, "TRANSFER: job record kept as read: %s", why.c_str());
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

bool CoreFolderStore::WriteJobs(BencodeWriter& out, uint64_t* files) {
    for (BaseTransfer* job : core_.GetJobs()) {
        job->Serialize(out);
        *files += TreeFiles(*job);
    }
    return WriteKeptRecords(out, keptJobs_);
}
