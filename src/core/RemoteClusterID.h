#pragma once
// A scale-out cluster's id as agents carry it: the bytes of the cluster's
// hash, or those a peer sent (the "cm" of a tunnel handshake). Compared and
// copied as bytes; PeerID::IsMemberOfCluster reads its last nine.

#include <cstdint>
#include <string>

namespace Scaleout {
using RemoteClusterID = std::string;

// A cluster's own id as the cluster gives it: its id text, its kind (1 or
// 2) and its identity bytes (empty when it has none).
struct ClusterID {
    std::string text;
    uint8_t kind = 0;
    RemoteClusterID bytes;
};
}  // namespace Scaleout
