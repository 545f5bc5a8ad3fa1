#pragma once
// The one process-wide client of the trackers. Every folder that uses
// trackers registers here; its tracker endpoints become shared servers (one
// per endpoint, whoever names it), each connected server is asked for the
// folder's peers with "get_peers" every 300 seconds, and what the trackers
// say goes back to the folders whose share it names.
//
// Threads: the core thread only; no lock of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors/ErrorInfo.h"
#include "events/PeerID.h"
#include "net/TrackerServer.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"

class BencodedDict;
class FolderKey;
class TransferSettings;

namespace Tracker {

// One tracker endpoint: its addresses (an IPv4 address, an IPv6 address or both).
struct Endpoint {
    std::vector<SockAddr> addresses;
};

using SlotErrors = std::map<int, ErrorInfo>;

// Implemented by a folder's discovery.
class IMessageListener {
public:
    virtual void OnTrackerError(const SockAddr& ipv4, const SockAddr& ipv6, const SlotErrors& errors) = 0;
    virtual void OnPeersList(const SockAddr& ipv4, const SockAddr& ipv6, const BencodedDict& message) = 0;

protected:
    ~IMessageListener() = default;
};

class Controller final : public Server::IListener {
public:
    // What the controller needs of the core.
    class IHost {
    public:
        // The folder's tracker endpoints: all of them, or with oneForShare
        // the single one its configuration chooses for the share id.
        virtual std::vector<Endpoint> GetTrackerEndpoints(const FolderKey& key, bool oneForShare) = 0;
        // Adopt a tracker's wall-clock time (Unix seconds).
        virtual void SetTrackerTime(int64_t trackerTime) = 0;

    protected:
        ~IHost() = default;
    };

    // A request is repeated once this many seconds have passed.
    static constexpr int64_t kRequestPeriodSeconds = 300;
    // A tracker's clock further than this from ours is not adopted: trackers
    // are not authenticated.
    static constexpr int64_t kTimeBoundSeconds = 24 * 3600;

    struct Request {
        std::unordered_set<std::shared_ptr<Server>> servers;
        IMessageListener* listener = nullptr;
        std::shared_ptr<FolderKey> folderKey;
        int64_t lastRequestTime = 0;
        std::vector<PeerID> allowedPeers;
        PeerID ownPeerId;
        ByteVector shareId;
    };

    struct ServerKey {
        SockAddr ipv4;
        SockAddr ipv6;
        bool operator==(const ServerKey& other) const;
    };
    struct ServerKeyHash {
        size_t operator()(const ServerKey& key) const;
    };
    struct ServerEntry {
        Server* server = nullptr;
        std::weak_ptr<Server> weak;
    };
    using ServerMap = std::unordered_map<ServerKey, ServerEntry, ServerKeyHash>;

    // The process-wide controller, made on first use; it reads the core's
    // root settings.
    static Controller& Instance();

    // Null settings: the core's root settings, asked for at each use.
    explicit Controller(std::shared_ptr<TransferSettings> settings);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The core installs its host at start and removes it (null) at stop;
    // without one no folder has tracker endpoints.
    void SetHost(IHost* host) { host_ = host; }

    void Register(const std::shared_ptr<FolderKey>& key, IMessageListener* listener,
                  std::vector<PeerID>&& allowedPeers);
    void Unregister(IMessageListener* listener);
    void Clear();
    void SecondsTick();
    void RequestPeers(Request& request);
    void BuildGetPeers(BencodedDict& message, const Request& request) const;
    bool IsAllDisconnected() const;
    void ReportConnectivity(BencodedDict& report) const;

    const ServerMap& servers() const { return servers_; }
    // The active address family (2 or 30; 0 while no slot is up) of the
    // server of an endpoint pair, kServerNotFound, or kServerGone when its
    // object no longer exists.
    static constexpr int kServerNotFound = -1;
    static constexpr int kServerGone = -2;
    int FindServerFamily(const SockAddr& ipv4, const SockAddr& ipv6) const;
    const std::vector<std::unique_ptr<Request>>& requests() const { return requests_; }
    int preferredSlot() const { return preferredSlot_; }

    // Server::IListener
    void OnServerMessage(const std::shared_ptr<Server>& server, const BencodedDict& message) override;
    void OnServerStateChanged(const std::shared_ptr<Server>& server, Server::State state, int slot) override;
    int* GetPreferredSlot() override { return &preferredSlot_; }

private:
    std::shared_ptr<TransferSettings> Settings() const;
    std::shared_ptr<Server> GetOrCreateServer(const Endpoint& endpoint);

    std::shared_ptr<TransferSettings> settings_;
    IHost* host_ = nullptr;
    std::vector<std::unique_ptr<Request>> requests_;
    ServerMap servers_;
    // No slot at first: the first server tries every slot at once, later
    // ones the best slot that worked.
    int preferredSlot_ = Server::kNoSlot;
};

}  // namespace Tracker
