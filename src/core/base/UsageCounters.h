#pragma once
// Events the core counts for the usage statistics where it keeps no other
// record of them: failed folder additions and files of read-only folders
// selected for download. Each is one relaxed atomic increment on a path that
// runs once per user action, never per piece, message or database write.
//
// Threads: any thread counts and reads.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace UsageCounters {

enum class Event : size_t {
    // A folder refused because it would nest in another or hold one.
    kNestedFolderRefused,
    // Any other failure of adding a folder or job.
    kFolderAddFailed,
    kReadOnlyFileSelected,
    kCount
};

inline std::atomic<uint64_t> counts[static_cast<size_t>(Event::kCount)];

inline void Count(Event event) { counts[static_cast<size_t>(event)].fetch_add(1, std::memory_order_relaxed); }
// Since the process started.
inline uint64_t Get(Event event) { return counts[static_cast<size_t>(event)].load(std::memory_order_relaxed); }

}  // namespace UsageCounters
