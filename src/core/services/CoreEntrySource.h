#pragma once
// What the entry browser reads of the core's transfers: their facts, their
// ready files controllers, their entries and what their sync peers hold of
// an entry. The core object installs one on its entry controller.
//
// Threads: core thread or core lock, as the entry controller.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/services/EntryController.h"

class CoreServices;

class CoreEntrySource final : public EntrySource {
public:
    explicit CoreEntrySource(CoreServices& core) : core_(core) {}

    // The key a rename job hands back: the transfer's numeric id in decimal.
    static std::string KeyOf(const BaseTransfer& transfer);

    std::vector<BaseTransfer*> ListTransfers() override;
    BaseTransfer* FindTransferById(uint64_t id) override;
    BaseTransfer* FindTransferByKey(const std::string& key) override;
    TransferFacts GetTransferFacts(BaseTransfer* transfer) override;
    std::shared_ptr<SyncFilesController> GetReadyFilesController(BaseTransfer* transfer) override;
    SyncFileEntry* FindEntry(BaseTransfer* transfer, const std::string& path) override;
    void GetPeerPieces(BaseTransfer* transfer, SyncFileEntry* entry, std::vector<PeerPieces>& out) override;
    void QueueRename(BaseTransfer* transfer, const std::string& oldPath, const std::string& newPath,
                     RenameFileJobCallback* callback) override;

private:
    CoreServices& core_;
};
