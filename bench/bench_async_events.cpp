// What a file event costs the core thread: the hub's record (an entry copy
// and the cached shared transfer description) queued for its drain, beside
// a bare push of the same entry copy onto a std::deque. The queues are
// emptied outside the timed part every batch.

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <new>
#include <string>

#include "core/NullTransfer.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "events/AsyncCoreListeners.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

constexpr int64_t kBatch = 256;

class BenchTransfer final : public NullTransfer {
public:
    std::string GetName() const override { return "Photos"; }
    uint64_t GetKey() const override { return 7; }
};

// A file of a folder tree as the files controller would report it.
struct BenchEntry {
    BenchEntry() {
        ctx->SetRootPath("/srv/f");
        ctx->separator = '/';
        ctx->peerIds = std::make_shared<PeerIDStorage>(nullptr);
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/', nullptr);
        SyncFileEntry* docs = Add(&tree->Root(), "documents", FT_DIRECTORY);
        file = Add(docs, "quarterly report final version.xlsx", FT_FILE);
        file->SetSizeRaw(123456);
        file->SetTimeRaw(1700000000);
    }
    SyncFileEntry* Add(SyncFileEntry* parent, const char* name, FileType type) {
        void* memory = tree->GetAllocator().Alloc(sizeof(SyncFileEntry));
        auto* e = new (memory) SyncFileEntry(parent, name, tree->GetAllocator());
        parent->AddChild(e);
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        return e;
    }
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;
    SyncFileEntry* file = nullptr;
};

void BM_HubQueueFileEvent(benchmark::State& state) {
    BenchEntry entry;
    BenchTransfer transfer;
    SyncManager::Create();
    {
        AsyncCoreListeners hub(*SyncManager::syncManager);
        CoreLockGuard lock;
        // The description is cached by the first event, as in a running core.
        hub.OnLocalFileAdded(entry.file, &transfer);
        for (auto _ : state) {
            for (int64_t i = 0; i < kBatch; ++i) hub.OnLocalFileAdded(entry.file, &transfer);
            state.PauseTiming();
            // Without a pool the drained batch is destroyed at once.
            hub.OnDrainEventsQueueTask();
            state.ResumeTiming();
        }
        hub.Stop();
    }
    SyncManager::Destroy();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HubQueueFileEvent);

void BM_DequePushEntryCopy(benchmark::State& state) {
    BenchEntry entry;
    std::deque<SyncFileEntry> queue;
    for (auto _ : state) {
        for (int64_t i = 0; i < kBatch; ++i) queue.push_back(*entry.file);
        state.PauseTiming();
        queue.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DequePushEntryCopy);

}  // namespace
