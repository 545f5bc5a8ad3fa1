#pragma once
// What torrents ask of the agent that runs them: its worker pool, its disk
// cache, its global file index, whether it is stopping, its core lock and
// the ways onto its core thread. The core installs one host at start-up and
// removes it when it goes away; without a host (tests, tools) torrents run
// their work on the calling thread, lock nothing, cache nothing and look up
// no local copies, and work meant for a later core turn is dropped as when
// the loop has stopped.
//
// Threads: installing and reading the pointer are atomic. A torrent reads the
// pool and the cache once, when it is made, on the core thread: the host
// hands out objects that outlive every torrent made while it was installed
// (the pool is held weakly, so a stopped pool is skipped). The other calls
// may come from any thread.

#include <cstdint>
#include <functional>
#include <memory>

class DiskIOCache;
class LocalCopyIndex;
class WorkerPool;

class TorrentHost {
public:
    virtual ~TorrentHost() = default;
    // The shared worker pool (piece hashes, data checks); null while there
    // is none.
    virtual std::shared_ptr<WorkerPool> GetWorkerPool() = 0;
    // The cache of pieces read and written; null while there is none.
    virtual DiskIOCache* GetDiskCache() = 0;
    // The index of files already on this machine, by content; null while
    // there is none or it is switched off.
    virtual std::shared_ptr<LocalCopyIndex> GetGlobalFileStorage() = 0;
    // Whether a data check may search with the rolling checksum; the
    // folder's setting decides within it.
    virtual bool AllowsRollingChecksum() = 0;
    // Once true, finished pieces are no longer hashed.
    virtual bool IsShuttingDown() = 0;
    // Runs the work on the core thread under the core lock: at once when the
    // caller is there, else posted. A post the stopping loop refuses destroys
    // the work unrun, so what it holds it gives back in its destructor.
    virtual void RunInCoreThread(std::function<void()> work) = 0;
    // Queues the work for a later turn of the core thread, also when the
    // caller is on it (the work must not run inside the caller's call
    // chain). False when the stopping loop refuses it: the work then stays
    // with the caller, unrun.
    virtual bool PostToCoreThread(std::function<void()>&& work) = 0;
    // Runs the work on the core loop's thread once the loop has ended, after
    // its last task, or at once when it already has: for what a refused post
    // leaves behind that tasks still queued may use.
    virtual void RunAfterCoreLoop(std::function<void()> work) = 0;
    // The completion queue that brings finished disk jobs back to the core
    // thread; -1 while none is registered.
    virtual int32_t GetDiskQueueId() = 0;
    // The core lock, which the core thread holds while it touches torrents:
    // a worker takes it around writes the core thread reads. Recursive.
    virtual void LockCore() = 0;
    virtual void UnlockCore() = 0;
    // The calling thread holds the core lock.
    virtual bool HoldsCoreLock() = 0;
};

namespace Torrents {

// Null removes the host.
void SetHost(TorrentHost* host);
TorrentHost* GetHost();
// Through the host. Without one there is no core thread, as once its loop
// has stopped: a post is refused, other work runs at once, the queue is -1
// and the lock is not taken but counts as held.
void RunInCoreThread(std::function<void()> work);
bool PostToCoreThread(std::function<void()>&& work);
void RunAfterCoreLoop(std::function<void()> work);
int32_t DiskQueueId();
bool HoldsCoreLock();

// Holds the core lock for the scope.
class CoreLockScope {
public:
    CoreLockScope() : host_(GetHost()) {
        if (host_ != nullptr) host_->LockCore();
    }
    ~CoreLockScope() {
        if (host_ != nullptr) host_->UnlockCore();
    }
    CoreLockScope(const CoreLockScope&) = delete;
    CoreLockScope& operator=(const CoreLockScope&) = delete;

private:
    TorrentHost* const host_;
};

}  // namespace Torrents
