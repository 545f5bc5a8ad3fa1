#pragma once
// What torrents ask of the agent that runs them: its worker pool, its disk
// cache, its global file index, whether it is stopping, and the way onto its
// core thread. The core installs one host at start-up and removes it when it
// goes away; without a host (tests, tools) torrents run their work on the
// calling thread, cache nothing and look up no local copies.
//
// Threads: installing and reading the pointer are atomic. A torrent reads the
// pool and the cache once, when it is made, on the core thread: the host
// hands out objects that outlive every torrent made while it was installed
// (the pool is held weakly, so a stopped pool is skipped). The other calls
// may come from any thread.

#include <functional>
#include <memory>

class DiskIOCache;
class GlobalFileStorage;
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
    virtual std::shared_ptr<GlobalFileStorage> GetGlobalFileStorage() = 0;
    // Whether a data check may search with the rolling checksum; the
    // folder's setting decides within it.
    virtual bool AllowsRollingChecksum() = 0;
    // Once true, finished pieces are no longer hashed.
    virtual bool IsShuttingDown() = 0;
    // Runs the work on the core thread under the core lock: at once when the
    // caller is there, else posted. A post the stopping loop refuses destroys
    // the work unrun, so what it holds it gives back in its destructor.
    virtual void RunInCoreThread(std::function<void()> work) = 0;
};

namespace Torrents {

// Null removes the host.
void SetHost(TorrentHost* host);
TorrentHost* GetHost();
// Through the host; without one the work runs at once.
void RunInCoreThread(std::function<void()> work);

}  // namespace Torrents
