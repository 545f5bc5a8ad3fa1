#include "core/agent/CoreNetLink.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/state/FolderConfig.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "net/NetCoreLink.h"
#include "net/TrackerController.h"
#include "util/net/SockAddr.h"

namespace {

// Work goes to the core thread through RunInMessageThread. A network thread
// never waits for the core lock: the core thread may hold it while it waits
// for the pools. Work the stopping message thread refuses is dropped.
class CoreLink final : public NetCoreLink {
public:
    void OnBindFailed(const SockAddr& address, const std::string& name, int error,
                      const std::string& errorText) override {
        RunInMessageThread([address, name, error, errorText] {
            if (SyncManager* core = SyncManager::syncManager) core->OnBindFailed(address, name, error, errorText);
        });
    }

    void OnSocketBufferTooSmall(const std::string& protocol, const std::string& message) override {
        RunInMessageThread([protocol, message] {
            ForEachCoreListener(
                [&](SyncCoreListener* listener) { listener->OnSocketBufferTooSmall(protocol, message); });
        });
    }

    bool IsMessageThreadRunning() override { return SyncMessageThread::Exists(); }
    bool IsShuttingDown() override {
        SyncManager* core = SyncManager::syncManager;
        return core != nullptr && core->IsShutdownStarted();
    }

    std::shared_ptr<TransferSettings> GetRootSettings() override {
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr || !core->GetRunContext()) return nullptr;
        return core->GetRunContext()->settings;
    }

    PeerID GetOwnPeerId() override {
        SyncManager* core = SyncManager::syncManager;
        return core != nullptr ? core->GetStateFile().GetPeerId() : PeerID();
    }

    std::shared_ptr<DnsResolver> GetDnsResolver() override {
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr || !core->GetRunContext()) return nullptr;
        return core->GetRunContext()->dnsResolver;
    }

    std::shared_ptr<WorkerPool> GetWorkerPool() override {
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr || !core->GetRunContext()) return nullptr;
        return core->GetRunContext()->workerPool.lock();
    }

    void PostShutdown(int32_t code, const std::string& reason) override {
        SyncManager::PostShutdown(code, reason, false);
    }

    void AddCoreError(int type, int64_t code, const std::string& text, int delay, int priority) override {
        RunInMessageThread([type, code, text, delay, priority] {
            if (SyncManager* core = SyncManager::syncManager)
                core->GetCoreState().AddError(static_cast<BaseError::ErrorType>(type), code, text, delay, priority);
        });
    }

    void RemoveCoreError(int64_t code) override {
        RunInMessageThread([code] {
            if (SyncManager* core = SyncManager::syncManager) core->GetCoreState().RemoveError(code, 0);
        });
    }

    bool OnUdpPacket(const SockAddr& source, const SockAddr& destination, uint64_t socketId, const void* bytes,
                     size_t length) override {
        SyncManager* core = SyncManager::syncManager;
        return core != nullptr && core->OnPacketReceived(source, destination, socketId, bytes, length);
    }
};

// Core thread.
class TrackerHost final : public Tracker::Controller::IHost {
public:
    std::vector<Tracker::Endpoint> GetTrackerEndpoints(const FolderKey& key, bool oneForShare) override {
        // stand-in until folders carry their configuration domain: the default domain's configuration.
        const std::shared_ptr<FolderConfig> config = FolderConfigCache::Instance().GetForFolder(std::string());
        std::vector<Tracker::Endpoint> endpoints;
        auto add = [&endpoints](const FolderConfigServer& server) {
            Tracker::Endpoint endpoint;
            for (const ConfigAddress& address : server.addresses) endpoint.addresses.push_back(address.GetSockAddr());
            if (!endpoint.addresses.empty()) endpoints.push_back(std::move(endpoint));
        };
        if (oneForShare) {
            if (const FolderConfigServer* chosen = ChooseEndpointForShare(*config, key)) add(*chosen);
        } else {
            for (const FolderConfigServer& server : config->trackers) add(server);
        }
        return endpoints;
    }

    void SetTrackerTime(int64_t trackerTime) override {
        if (SyncManager* core = SyncManager::syncManager)
            core->GetCoreState().SetTrackerTime(static_cast<uint32_t>(trackerTime));
    }
};

CoreLink g_link;
TrackerHost g_trackerHost;

}  // namespace

namespace CoreNetLink {

void Install() {
    Net::SetCoreLink(&g_link);
    Tracker::Controller::Instance().SetHost(&g_trackerHost);
}

void Remove() {
    Tracker::Controller::Instance().SetHost(nullptr);
    if (Net::GetCoreLink() == &g_link) Net::SetCoreLink(nullptr);
}

}  // namespace CoreNetLink
