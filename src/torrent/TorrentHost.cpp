/*
 * Keeps one host pointer and forwards work and queries to it; when it is null, each forwarding
 * function has its own fixed fallback.
 */
#include "torrent/TorrentHost.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<TorrentHost*> g_host{nullptr};

}  // namespace

namespace Torrents {

// The release store pairs with the acquire load in GetHost, so a thread that sees the pointer also
// sees the host's construction.
void SetHost(TorrentHost* host) { g_host.store(host, std::memory_order_release); }

TorrentHost* GetHost() { return g_host.load(std::memory_order_acquire); }

void RunInCoreThread(std::function<void()> work) {
    if (TorrentHost* host = GetHost()) {
        host->RunInCoreThread(std::move(work));
        return;
    }
    work();
}

bool PostToCoreThread(std::function<void()>&& work) {
    // No core thread runs later work: as once the loop has stopped.
    TorrentHost* host = GetHost();
    // Without a host the work is left unmoved with the caller.
    return host != nullptr && host->PostToCoreThread(std::move(work));
}

void RunAfterCoreLoop(std::function<void()> work) {
    if (TorrentHost* host = GetHost()) {
        host->RunAfterCoreLoop(std::move(work));
        return;
    }
    work();
}

int32_t DiskQueueId() {
    TorrentHost* host = GetHost();
    return host != nullptr ? host->GetDiskQueueId() : -1;
}

bool HoldsCoreLock() {
    TorrentHost* host = GetHost();
    return host == nullptr || host->HoldsCoreLock();
}

}  // namespace Torrents
