#pragma once
// A folder's scale-out cluster as its files controller sees it: the remote
// cluster id and the cluster type (0 none, 1 "ha", 2 "gws"). Outside a
// cluster the transfer still hands over one, of type 0.
//
// Threads: made by the transfer, read on the core thread.

#include <cstdint>

#include "util/memory/ByteVector.h"

struct FolderCluster {
    static constexpr uint8_t kTypeNone = 0;
    static constexpr uint8_t kTypeHa = 1;
    static constexpr uint8_t kTypeGws = 2;

    // Empty outside a described cluster.
    ByteVector remoteClusterId;
    uint8_t type = kTypeNone;
};
