/*
 * Keeps one process-wide link pointer, null until set and never deleted here.
 */
#include "net/NetCoreLink.h"

#include <atomic>

namespace {

std::atomic<NetCoreLink*> g_coreLink{nullptr};

}  // namespace

namespace Net {

// Pairs with GetCoreLink's acquire, so readers see the link's earlier writes.
void SetCoreLink(NetCoreLink* link) { g_coreLink.store(link, std::memory_order_release); }

NetCoreLink* GetCoreLink() { return g_coreLink.load(std::memory_order_acquire); }

}  // namespace Net
