#include "api/SyncApiConnection.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_apiV1Requests{0};
std::atomic<uint64_t> g_restRequests{0};
}  // namespace

namespace SyncApiConnectionCounts {
std::pair<uint64_t, uint64_t> Take() { return {g_apiV1Requests.exchange(0), g_restRequests.exchange(0)}; }
}  // namespace SyncApiConnectionCounts
