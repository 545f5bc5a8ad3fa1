#pragma once
// The management console as the outside witness of a scale-out cluster's
// leader elections. The cluster holds its witness; asking for a term sends
// "electClusterLeader" over the console connection, and the console's
// "electedClusterLeader" answer goes to the callback the election installed,
// with the further peers the console names.
//
// One live witness per cluster id text: a process-wide registry keeps weak
// references, so a cluster that lets its witness go leaves nothing behind.
//
// Threads: core thread, as the clusters and the management client; no lock
// of its own.

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/ClusterID.h"
#include "events/ElectionWitness.h"

class BencodedDict;
class ManagedClient;

class McWitness final : public Scaleout::ElectionWitness {
public:
    // The live witness of the cluster, or a new one.
    static std::shared_ptr<Scaleout::ElectionWitness> Get(const Scaleout::ClusterID& id);
    // The live witness of a cluster id text; null when there is none.
    static std::shared_ptr<McWitness> Find(const std::string& clusterId);

    McWitness(std::string clusterId, uint8_t kind, Scaleout::RemoteClusterID remoteClusterId);
    ~McWitness() override;
    McWitness(const McWitness&) = delete;
    McWitness& operator=(const McWitness&) = delete;

    // Sends through the core's management client while it is connected;
    // dropped otherwise, never queued.
    void RequestElection(uint64_t clv, uint32_t elv, uint32_t lifetime) override;
    void SetCallback(Callback callback) override;

    // The console's answer "electedClusterLeader" to the witness of its
    // "clid"; an unknown cluster or a witness without callback drops it.
    static void ProcessAnswer(const BencodedDict& answer);

    const std::string& GetClusterId() const { return clusterId_; }
    uint8_t GetKind() const { return kind_; }

private:
    Callback callback_;
    std::weak_ptr<ManagedClient> client_;
    std::string clusterId_;
    uint8_t kind_ = 0;
    Scaleout::RemoteClusterID remoteClusterId_;
};
