#include "torrent/TorrentHost.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<TorrentHost*> g_host{nullptr};

}  // namespace

namespace Torrents {

void SetHost(TorrentHost* host) { g_host.store(host, std::memory_order_release); }

TorrentHost* GetHost() { return g_host.load(std::memory_order_acquire); }

void RunInCoreThread(std::function<void()> work) {
    if (TorrentHost* host = GetHost()) {
        host->RunInCoreThread(std::move(work));
        return;
    }
    work();
}

}  // namespace Torrents
