#pragma once
// An in-memory folder tree for the files-query benches: folders "d0000"...
// of files "f00000.dat"..., whose sizes run over 0..kSizeSpread-1 and
// modification times over 0..4999, and a files controller that knows that
// tree and nothing else.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "fs/ShareContext.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace benchtree {

constexpr uint64_t kSizeSpread = 1000000;

struct QueryTree {
    QueryTree(const std::string& rootPath, size_t folders, size_t filesPerFolder) : root(rootPath) {
        ctx->SetRootPath(root);
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/', nullptr);
        BaseAllocator& alloc = tree->GetAllocator();
        uint64_t n = 0;
        char name[32];
        for (size_t f = 0; f < folders; ++f) {
            std::snprintf(name, sizeof name, "d%04zu", f);
            SyncFileEntry* folder = Add(&tree->Root(), name, alloc, FT_DIRECTORY);
            for (size_t i = 0; i < filesPerFolder; ++i, ++n) {
                std::snprintf(name, sizeof name, "f%05zu.dat", i);
                SyncFileEntry* e = Add(folder, name, alloc, FT_FILE);
                e->SetSizeRaw((n * 7919) % kSizeSpread);
                e->SetMTimeRaw(static_cast<uint32_t>(n % 5000));
            }
        }
    }

    static SyncFileEntry* Add(SyncFileEntry* parent, const char* name, BaseAllocator& alloc, FileType type) {
        SyncFileEntry* e = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, alloc);
        parent->AddChild(e);
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        return e;
    }

    const std::string root;
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;
};

class TreeController : public SyncFilesController {
public:
    explicit TreeController(QueryTree& tree) : tree_(tree) {}
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return tree_.root; }
    std::shared_ptr<const ShareContext> GetShareContext() const override { return tree_.ctx; }
    SyncFileEntry* GetRootEntry() const override { return &tree_.tree->Root(); }
    bool AreFilesLoaded() const override { return true; }

private:
    QueryTree& tree_;
};

}  // namespace benchtree
