#pragma once
// What the core object hands its threads: the pools whose finished jobs come
// back to the message thread, and the name resolver.

#include <atomic>
#include <cstdint>
#include <memory>

#include "fs/CompletionQueue.h"

class TransferSettings;
class WorkerPool;

// Name lookups run elsewhere and complete into one queue of the owner's
// choice (the message thread's).
class DnsResolver : public WorkCompleter {
public:
    DnsResolver() = default;

    void SetCompletionQueue(int32_t id) { queueId_.store(id, std::memory_order_release); }
    // -1 until the owner sets one.
    int32_t GetCompletionQueue() const { return queueId_.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> queueId_{-1};
};

// The core's feature switches: all on at creation and never changed
// afterwards, so any thread reads them without a lock.
struct SyncFeatures {
    // The rolling checksum in a torrent's data check.
    bool rollingChecksum = true;
    // The global file index: its additions, removals and lookups.
    bool globalFileIndex = true;
    // Compression of tunnel streams.
    bool tunnelCompression = true;
    // Lazy indexing by the files controller.
    bool lazyIndexing = true;
};

// The core object owns the pools; the context only points at them, so a pool
// that is gone is skipped. The core settings layer sits below the
// configuration's layer and above every folder's.
struct RunContext {
    RunContext();
    RunContext(std::weak_ptr<WorkCompleter> diskIo, std::weak_ptr<WorkerPool> workers);
    ~RunContext();

    std::weak_ptr<WorkCompleter> diskIoPool;
    std::weak_ptr<WorkerPool> workerPool;
    std::shared_ptr<DnsResolver> dnsResolver;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<const SyncFeatures> features;
};
