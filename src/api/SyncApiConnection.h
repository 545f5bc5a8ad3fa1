#pragma once
// One local API request: the entry of APIv1 ("/api?method=…") and of the
// REST resources ("/api/v3/…").

#include <cstdint>
#include <utility>

namespace SyncApiConnectionCounts {
// The APIv1 and REST requests answered since the last call; resets both.
std::pair<uint64_t, uint64_t> Take();
}  // namespace SyncApiConnectionCounts
