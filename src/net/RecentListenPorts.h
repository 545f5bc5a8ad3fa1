#pragma once
// The listen addresses this process released lately, with the core second
// of their last use. A listener on an address released less than a minute
// ago listens with address reuse at once (its old connections may still
// linger in the kernel); any other first tests that nobody else listens there.
//
// Threads: any thread; the map is guarded by the registry's mutex, held only
// while the map is read or changed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "util/net/SockAddr.h"

class RecentListenPorts {
public:
    // Seconds an address counts as recently used.
    static constexpr int64_t kRecentSeconds = 60;
    // Above this many entries the stale ones are pruned at the next lookup.
    static constexpr size_t kPruneAbove = 100;

    static RecentListenPorts& Get();

    // True when the address was used at most kRecentSeconds before now: its
    // time becomes now. An older entry is removed.
    bool TakeRecent(const SockAddr& address, int64_t now);
    // Records the release of the address at now.
    void Touch(const SockAddr& address, int64_t now);

    size_t size() const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::map<SockAddr, int64_t> used_;
};
