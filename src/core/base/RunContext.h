#pragma once
// What the core object hands its threads: the pools whose finished jobs come
// back to the message thread, and the name resolver.

#include <memory>

class DiskLoadController;
class DnsResolver;
class IndexingBufferPool;
class SyncFolderScannerHolder;
class TransferSettings;
class WorkCompleter;
class WorkerPool;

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
    // Set by the core at start, released at shutdown.
    std::shared_ptr<DnsResolver> dnsResolver;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<const SyncFeatures> features;
    // What every file indexer shares: the disk quota and the read-buffer
    // budget (owned by the core, which outlives every indexer).
    std::shared_ptr<DiskLoadController> diskLoad;
    IndexingBufferPool* indexingBuffers = nullptr;
    // The folder scanners: set by the core at start, released at shutdown.
    std::shared_ptr<SyncFolderScannerHolder> scannerHolder;
};
