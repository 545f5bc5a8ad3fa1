#pragma once
// A folder's role in its scale-out cluster, as the role byte of its
// ShareContext holds it (and the folder's stored configuration writes it).
// Constants only; any thread.

#include <cstdint>

namespace ClusterRole {

enum Value : uint8_t {
    kNone = 0,
    kLeader = 1,
    kFollower = 5,
    // A follower that never scans its folder periodically.
    kFollowerNoScans = 6,
};

// Roles from kFollower up take their files from the leader; those below lead
// or stand alone.
constexpr bool IsFollower(int role) { return role >= kFollower; }

}  // namespace ClusterRole
