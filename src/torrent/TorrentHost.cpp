#include "torrent/TorrentHost.h"

#include <atomic>

namespace {

std::atomic<TorrentHost*> g_host{nullptr};

}  // namespace

namespace Torrents {

void SetHost(TorrentHost* host) { g_host.store(host, std::memory_order_release); }

TorrentHost* GetHost() { return g_host.load(std::memory_order_acquire); }

}  // namespace Torrents
