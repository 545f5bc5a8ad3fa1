#pragma once
// One copy of a folder in memory: a tree with its share context and
// settings layer, and a files controller that answers from the tree.
// Entries are added by hand. The merge tests build their two copies on it,
// and so do the fuzz targets that run the core's own code over a folder:
// it needs no test framework.

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"

namespace treefolder {

inline PeerID MakePeer(uint8_t seed) {
    PeerID id;
    for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + 3 * i);
    return id;
}

// Every copy shares the secret; each has its own peer id.
inline std::shared_ptr<FolderKey> MakeFolderKey(const PeerID& own, int hashingAlgo) {
    ByteVector secret;
    for (uint8_t i = 0; i < 20; ++i) secret.push_back(static_cast<uint8_t>(7 + 13 * i));
    std::shared_ptr<FolderKey> key = FolderKey::Create("A" + Base32Encode(secret), hashingAlgo);
    if (key) key->FormatShortPeerId(own);
    return key;
}

// Answers from the tree; Stop() and the activity monitor can be set.
class TreeFilesController : public SyncFilesController {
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

    void MarkStopped() { stopping.store(true); }
    void SetMonitor(const std::shared_ptr<JobActivityMonitor>& monitor) { jobMonitor = monitor; }

private:
    std::shared_ptr<ShareContext> ctx_;
    SyncFileEntryTree& tree_;
};

struct TreeFolder {
    // settings derive from defaults, which hold the registered settings.
    TreeFolder(const PeerID& ownId, int hashingAlgo, const std::shared_ptr<TransferSettings>& defaults,
               const std::string& rootPath)
        : own(ownId), settings(TransferSettings::CreateChild(*defaults)) {
        settings->Set<int>(tsid::transfer_job_hashing_algo, hashingAlgo);
        ctx->SetKeyAndSettings(MakeFolderKey(own, hashingAlgo), settings);
        ctx->SetRootPath(rootPath);
        ctx->separator = '/';
        ctx->signFilesMode = 0;
        tree = std::make_unique<SyncFileEntryTree>(ctx, settings, '/');
        tree->ActivateChangeList();
        tree->SetHashOnDemand(true);
        files = std::make_shared<TreeFilesController>(settings, ctx, *tree);
    }
    TreeFolder(const TreeFolder&) = delete;
    TreeFolder& operator=(const TreeFolder&) = delete;

    // A created entry; a file's content hash is fileHashLength bytes of
    // content (none for 0). inserted says whether the tree took it.
    SyncFileEntry* AddUnder(SyncFileEntry* parent, std::string_view name, FileType type, const PeerID& owner,
                            uint64_t otime, uint8_t content = 1, uint64_t size = 10, bool* inserted = nullptr) {
        void* memory = tree->GetAllocator().Alloc(sizeof(SyncFileEntry));
        auto* e = new (memory) SyncFileEntry(parent, name, tree->GetAllocator());
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        e->SetTimeRaw(1000);
        e->SetMTimeRaw(1000);
        const bool took = tree->InsertEntry(parent, e);
        if (inserted != nullptr) *inserted = took;
        if (type != FT_DIRECTORY && content != 0) {
            ByteVector hash(ctx->fileHashLength, content);
            e->SetHash(*ctx, hash, size, 1);
        }
        e->SetOwner(owner, *ctx);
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

}  // namespace treefolder
