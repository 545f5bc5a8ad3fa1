#pragma once
// A folder's tree in memory with its share context, settings layer and a
// files controller that answers from the tree, for the targets that run
// the core's own code over a folder: entries are added by hand.

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "core/SyncFilesController.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"

namespace fuzzfolder {

inline PeerID MakePeer(uint8_t seed) {
    PeerID id;
    for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + 3 * i);
    return id;
}

// The registered defaults every folder's layer derives from.
inline std::shared_ptr<TransferSettings> Defaults() {
    static const std::shared_ptr<TransferSettings> defaults = [] {
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        return root;
    }();
    return defaults;
}

class TreeFilesController final : public SyncFilesController {
public:
    TreeFilesController(std::shared_ptr<TransferSettings> settings, std::shared_ptr<ShareContext> ctx,
                        SyncFileEntryTree& tree)
        : SyncFilesController(std::move(settings), ctx), ctx_(std::move(ctx)), tree_(tree) {}
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return ctx_->GetRootPath(); }
    std::shared_ptr<const ShareContext> GetShareContext() const override { return ctx_; }
    SyncFileEntry* GetRootEntry() const override { return &tree_.Root(); }
    bool AreFilesLoaded() const override { return true; }

private:
    std::shared_ptr<ShareContext> ctx_;
    SyncFileEntryTree& tree_;
};

struct Folder {
    Folder(const PeerID& ownId, int hashingAlgo, const std::string& rootPath)
        : own(ownId), settings(TransferSettings::CreateChild(*Defaults())) {
        settings->Set<int>(tsid::transfer_job_hashing_algo, hashingAlgo);
        ByteVector secret;
        for (uint8_t i = 0; i < 20; ++i) secret.push_back(static_cast<uint8_t>(7 + 13 * i));
        std::shared_ptr<FolderKey> key = FolderKey::Create("A" + Base32Encode(secret), hashingAlgo);
        if (key) key->FormatShortPeerId(own);
        ctx->SetKeyAndSettings(key, settings);
        ctx->SetRootPath(rootPath);
        ctx->separator = '/';
        ctx->signFilesMode = 0;
        tree = std::make_unique<SyncFileEntryTree>(ctx, settings, '/');
        tree->ActivateChangeList();
        tree->SetHashOnDemand(true);
        files = std::make_shared<TreeFilesController>(settings, ctx, *tree);
    }

    // A created entry owned by this copy; a file gets a content hash of
    // bytes otime.
    SyncFileEntry* Add(SyncFileEntry* parent, const char* name, FileType type, uint64_t otime) {
        void* memory = tree->GetAllocator().Alloc(sizeof(SyncFileEntry));
        auto* e = new (memory) SyncFileEntry(parent, name, tree->GetAllocator());
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        e->SetTimeRaw(1000);
        e->SetMTimeRaw(1000);
        tree->InsertEntry(parent, e);
        if (type != FT_DIRECTORY) {
            ByteVector hash(ctx->fileHashLength, uint8_t(otime));
            e->SetHash(*ctx, hash, 10, 1);
        }
        e->SetOwner(own, *ctx);
        e->SetOwnerTimeRaw(otime);
        tree->MoveToChangeListTail(e);
        return e;
    }

    PeerID own;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;
    std::shared_ptr<TreeFilesController> files;
};

}  // namespace fuzzfolder
