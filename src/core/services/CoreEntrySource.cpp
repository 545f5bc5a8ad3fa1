#include "core/services/CoreEntrySource.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/transfer/BaseTransfer.h"
#include "core/files/folder/FCJobTypes.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/services/RenameFileJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "util/path/PathVector.h"

std::string CoreEntrySource::KeyOf(const BaseTransfer& transfer) { return std::to_string(transfer.GetId()); }

std::vector<BaseTransfer*> CoreEntrySource::ListTransfers() { return core_.GetTransfers(); }

BaseTransfer* CoreEntrySource::FindTransferById(uint64_t id) {
    for (BaseTransfer* transfer : core_.GetTransfers())
        if (transfer->GetId() == id) return transfer;
    return nullptr;
}

BaseTransfer* CoreEntrySource::FindTransferByKey(const std::string& key) {
    for (BaseTransfer* transfer : core_.GetTransfers())
        if (KeyOf(*transfer) == key) return transfer;
    return nullptr;
}

EntrySource::TransferFacts CoreEntrySource::GetTransferFacts(BaseTransfer* transfer) {
    TransferFacts facts;
    if (transfer == nullptr) return facts;
    facts.id = transfer->GetId();
    facts.job = transfer->GetTransferKind() == BaseTransfer::kTransferJobKind;
    facts.selective = transfer->IsSelectiveSync();
    facts.visible = !transfer->IsHidden();
    const std::vector<BaseTransfer*>& registered = core_.GetTransfers();
    facts.loaded = !transfer->IsBeingRemoved() &&
                   std::find(registered.begin(), registered.end(), transfer) != registered.end();
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    facts.filesControllerKind = fc ? fc->GetKind() : transfer->GetControllerKind();
    return facts;
}

std::shared_ptr<SyncFilesController> CoreEntrySource::GetReadyFilesController(BaseTransfer* transfer) {
    if (transfer == nullptr) return nullptr;
    std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    if (!fc || !fc->IsReady()) return nullptr;
    return fc;
}

SyncFileEntry* CoreEntrySource::FindEntry(BaseTransfer* transfer, const std::string& path) {
    const std::shared_ptr<SyncFilesController> fc = transfer != nullptr ? transfer->GetFilesController() : nullptr;
    if (!fc) return nullptr;
    // The browser's paths are "/"-joined; a leading "/" names the root as well.
    std::string_view relative = path;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) return fc->GetRootEntry();
    return fc->FindEntry(PathVectorT<std::string>(std::string(relative), '/'));
}

void CoreEntrySource::GetPeerPieces(BaseTransfer* transfer, SyncFileEntry* entry, std::vector<PeerPieces>& out) {
    out.clear();
    if (transfer == nullptr || entry == nullptr) return;
    for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
        if (!peer) continue;
        PeerPieces pieces;
        pieces.connected = peer->IsOnline();
        if (const FilesAvailability* availability = peer->GetAvailability()) {
            const std::optional<uint32_t> held = availability->GetHeldPieces(*entry);
            pieces.holdsFile = held.has_value();
            pieces.count = held.value_or(0);
        }
        out.push_back(pieces);
    }
}

void CoreEntrySource::QueueRename(BaseTransfer* transfer, const std::string& oldPath, const std::string& newPath,
                                  RenameFileJobCallback* callback) {
    const std::shared_ptr<SyncFilesController> fc = GetReadyFilesController(transfer);
    if (!fc) return;
    fc->QueueDefaultJob(std::make_unique<RenameFileJob>(fc.get(), KeyOf(*transfer), oldPath, newPath, callback),
                        QueueJobParams());
}
