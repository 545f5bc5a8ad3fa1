/*
 * Keeps the shared settings alive and logs once per process that no HTTP client exists, so Stop
 * has nothing to close.
 */
#include "net/HttpConnectionPool.h"

#include <atomic>
#include <utility>

#include "util/print/LogPrint.h"

namespace {

std::atomic<bool> g_httpPoolSaid{false};

}  // namespace

HttpConnectionPool::HttpConnectionPool(std::shared_ptr<TransferSettings> settings) : settings_(std::move(settings)) {
    // exchange returns the old value, so of several pools, even ones built concurrently, one logs.
    if (!g_httpPoolSaid.exchange(true, std::memory_order_relaxed))
        LogPrint(LOG_NET, "HTTP client: not available, no HTTP requests are made");
}

HttpConnectionPool::~HttpConnectionPool() = default;

void HttpConnectionPool::Stop() {}
