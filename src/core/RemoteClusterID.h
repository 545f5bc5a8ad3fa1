#pragma once
// A scale-out cluster's id as agents carry it: the bytes of the cluster's
// hash, or those a peer sent (the "cm" of a tunnel handshake). Compared and
// copied as bytes; PeerID::IsMemberOfCluster reads its last nine.

#include <string>

namespace Scaleout {
using RemoteClusterID = std::string;
}  // namespace Scaleout
