// A peer's signed entries through the folder's verification queue: 100,000
// entries in batches of 1,000, checked on the core's worker pool and handed
// to their file-entry jobs in arrival order, against a bare Ed25519 verify
// loop over the same entries' signing forms and signatures.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "crypto/ed25519/Ed25519.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "util/codec/Base64.h"
#include "util/path/PathVector.h"
#include "util/threads/PosixThread.h"

namespace {

constexpr size_t kSvEntries = 100000;
constexpr size_t kSvBatch = 1000;
constexpr uint32_t kSvSignatureField = 2;

// A read-write key of the kind that signs the compact form directly.
std::shared_ptr<FolderKey> SvKey() {
    ByteVector seed;
    for (uint8_t i = 0; i < 32; ++i) seed.push_back(static_cast<uint8_t>(1 + 11 * i));
    return FolderKey::Create("G" + Base32Encode(seed), 2);
}

// The folder and its signed entries, made once.
struct SvFolder {
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key = SvKey();
    std::vector<SyncFileEntry> entries;
    // The baseline's inputs: each entry's signing form and signature.
    std::vector<ByteVector> messages;
    std::vector<ByteVector> signatures;

    SvFolder() {
        RegisterTransferSettings(*settings);
        ctx->SetKeyAndSettings(key, settings);
        ctx->signFilesMode = 2;
        entries.reserve(kSvEntries);
        for (size_t i = 0; i < kSvEntries; ++i) {
            const std::string path = "folder-" + std::to_string(i / 500) + "/file-" + std::to_string(i % 500);
            SyncFileEntry e(*ctx, PathVectorT<std::string>(path, '/'), FT_EMPTY_FILE);
            e.SetMTimeRaw(1700000000);
            e.SetOwnerTimeRaw(1000 + i);
            key->SignEntry(e, *ctx, false);
            ByteVector message;
            e.WriteSigningForm(message, *ctx);
            messages.push_back(std::move(message));
            signatures.push_back(e.GetFieldBytes(kSvSignatureField));
            entries.push_back(std::move(e));
        }
    }
    static const SvFolder& Get() {
        static const SvFolder folder;
        return folder;
    }
};

class SvPeer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return PeerID(); }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
};

// Counts the entries handed to their jobs.
class SvController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    void MarkInitialized() { initialized = true; }
    void QueueRemoteFileEntryJob(const SyncFileEntry&, std::shared_ptr<SyncPeer>) override {
        taken.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> taken{0};
};

// The message thread with a worker pool for the length of one benchmark.
class SvLoop {
public:
    explicit SvLoop(uint32_t workers)
        : workers_(std::make_shared<WorkerPool>("sig-bench", workers, false)),
          diskIO_(std::make_shared<DiskIO>(nullptr)) {
        SyncMessageThread& mt = SyncMessageThread::Get();
        mt.DiscardQueuedTasks();
        mt.Start(thread_, std::make_shared<RunContext>(diskIO_, workers_));
        while (mt.GetLoopThread() == 0) std::this_thread::yield();
    }
    ~SvLoop() {
        SyncMessageThread::Get().Stop(thread_);
        workers_->Stop();
    }

private:
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<DiskIO> diskIO_;
    PosixThread thread_;
};

// range(0): worker threads.
void BM_SignatureVerificationQueue(benchmark::State& state) {
    const SvFolder& folder = SvFolder::Get();
    SvLoop loop(static_cast<uint32_t>(state.range(0)));
    std::shared_ptr<SvController> fc;
    {
        CoreLockGuard lock;
        fc = std::make_shared<SvController>(folder.settings, folder.ctx);
        fc->MarkInitialized();
    }
    auto peer = std::make_shared<SvPeer>();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<SyncFileEntry>> batches;
        for (size_t at = 0; at < kSvEntries; at += kSvBatch)
            batches.emplace_back(folder.entries.begin() + at, folder.entries.begin() + at + kSvBatch);
        fc->taken.store(0);
        state.ResumeTiming();
        {
            CoreLockGuard lock;
            for (std::vector<SyncFileEntry>& batch : batches) fc->OnFilesFromRemote(std::move(batch), peer);
        }
        // Polled gently: a spinning waiter would take a core from the workers.
        while (fc->taken.load(std::memory_order_acquire) < static_cast<int64_t>(kSvEntries))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    {
        CoreLockGuard lock;
        fc.reset();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSvEntries));
}
BENCHMARK(BM_SignatureVerificationQueue)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: Ed25519 over the same signing forms and signatures, one thread.
void BM_SignatureVerificationQueue_BaselineEd25519Loop(benchmark::State& state) {
    const SvFolder& folder = SvFolder::Get();
    const uint8_t* publicKey = folder.key->secret->GetPubKey().data();
    for (auto _ : state) {
        size_t valid = 0;
        for (size_t i = 0; i < kSvEntries; ++i) {
            const ByteVector& message = folder.messages[i];
            valid += Ed25519Verify(message.data(), message.size(), folder.signatures[i].data(), publicKey) ? 1 : 0;
        }
        if (valid != kSvEntries) state.SkipWithError("an entry did not verify");
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSvEntries));
}
BENCHMARK(BM_SignatureVerificationQueue_BaselineEd25519Loop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
