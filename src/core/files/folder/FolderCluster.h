#pragma once
// A folder's scale-out cluster as its files controller sees it: the remote
// cluster id and the cluster type (0 none, 1 "ha", 2 "gws"). Outside a
// cluster the transfer still hands over one, of type 0.
//
// Threads: made by the transfer, read on the core thread.

#include <cstdint>
#include <memory>

#include "util/memory/ByteVector.h"

class BencodedDict;

struct FolderCluster {
    static constexpr uint8_t kTypeNone = 0;
    static constexpr uint8_t kTypeHa = 1;
    static constexpr uint8_t kTypeGws = 2;

    // Empty outside a described cluster.
    ByteVector remoteClusterId;
    uint8_t type = kTypeNone;
};

// What a files controller asks of its transfer (the object behind its
// listener) to rebuild the folder's cluster object. Core thread, core lock.
class FolderClusterHost {
public:
    // The transfer's own stop and start.
    virtual void Stop(int source, bool keepSource, bool keepCluster) = 0;
    virtual void Start(int source, bool force) = 0;
    // Shuts the current cluster object down and builds one from config; the
    // transfer's value is recomputed with it.
    virtual std::shared_ptr<FolderCluster> RecreateCluster(const BencodedDict& config, bool flag) = 0;
    virtual uintptr_t GetTransferValue() const = 0;
    virtual bool HasDiscovery() const = 0;
    virtual void RestartDiscovery(bool keepCluster) = 0;

protected:
    ~FolderClusterHost() = default;
};
