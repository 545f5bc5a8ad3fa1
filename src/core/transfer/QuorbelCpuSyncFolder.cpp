#include "core/transfer/QuorbelCpuSyncFolder.h"

#include <stdexcept>

#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/SyncFileEntryTree.h"

QuorbelCpuSyncFolder::QuorbelCpuSyncFolder(std::shared_ptr<RunContext> context) : SyncFolder(std::move(context)) {
    folderType = kServiceFolder;
}

QuorbelCpuSyncFolder::~QuorbelCpuSyncFolder() = default;

std::list<std::string> QuorbelCpuSyncFolder::GetIncompleteFiles() const {
    std::list<std::string> files;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    SyncFileEntry* root = fc != nullptr ? fc->GetRootEntry() : nullptr;
    if (root == nullptr) return files;
    for (SyncFileEntry::d_iterator it(root, SyncFileEntry::IteratorFilter::GetDefault()); it != SyncFileEntry::d_end();
         ++it) {
        const SyncFileEntry* entry = *it;
        if (entry->HasMissingPieces()) files.push_back(entry->GetFullPath());
    }
    return files;
}

const ByteVector& QuorbelCpuSyncFolder::GetTreeHashForReceive() {
    if (IsReceivingData()) throw std::runtime_error("busy receiving data");
    return TakeTreeHash();
}

const ByteVector& QuorbelCpuSyncFolder::GetTreeHashForSend() {
    if (IsIndexingData()) throw std::runtime_error("busy indexing folder");
    return TakeTreeHash();
}

const ByteVector& QuorbelCpuSyncFolder::TakeTreeHash() {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    SyncFileEntryTree* tree = fc != nullptr ? fc->GetTree() : nullptr;
    if (tree != nullptr) treeHash = tree->GetTreeHash(true);
    else treeHash.clear();
    return treeHash;
}

bool QuorbelCpuSyncFolder::IsReceivingData() const {
    if (!IsIdle()) return true;
    // A merge in flight may still bring entries to fetch.
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer != nullptr && peer->stateSyncConnection != nullptr) return true;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    SyncFileEntry* root = fc != nullptr ? fc->GetRootEntry() : nullptr;
    if (root == nullptr) return false;
    const std::shared_ptr<const ShareContext> context = fc->GetShareContext();
    for (SyncFileEntry::d_iterator it(root, SyncFileEntry::IteratorFilter::GetDefault()); it != SyncFileEntry::d_end();
         ++it) {
        const SyncFileEntry* entry = *it;
        if (entry->GetType() != FT_FILE) continue;
        if (entry->NeedsFullIndex(context != nullptr ? context->settings.get() : nullptr)) return true;
        if (context != nullptr && entry->ShouldDownload(*context) && entry->HasMissingPieces()) return true;
    }
    return false;
}

bool QuorbelCpuSyncFolder::IsIndexingData() const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc == nullptr) return true;
    // The folder's first scan of this run has finished.
    const bool firstScanDone = fc->GetLastScanEnd() != 0;
    return !firstScanDone || !fc->IsIdle() || fc->GetLiveIndexingJobs() > 0 || IsScanPending();
}
