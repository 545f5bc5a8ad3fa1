#pragma once
// What the rest of the core reads of the direct transfers' memory: the
// process-wide count of bytes held by received direct transfers, which the
// transfer compares with "direct_torrent_mem_limit" before it loads
// torrents, and the per-second trim of their block cache.
//
// Threads: core thread.

#include <cstdint>

uint64_t GetDirectTorrentMemoryUsage();
// Trims the direct-transfer block cache at most once every 10 seconds
// (now: the core's coarse seconds); makes the cache when it does not exist.
void TrimDirectTorrentAlloc(int64_t now);
