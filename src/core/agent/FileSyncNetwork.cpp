// The core object's side of the network start and change: the host the
// reload runs against and the forwarders to it.

#include <memory>
#include <string>

#include "core/status/CoreError.h"
#include "core/base/CoreLock.h"
#include "core/agent/CoreNetLink.h"
#include "core/agent/WebCacheCoreSide.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/agent/NetworkChange.h"
#include "core/base/RunContext.h"
#include "net/LANDiscovery.h"
#include "net/Network.h"
#include "net/TrackerController.h"
#include "net/TunnelCheckConnection.h"
#include "net/util/InterfaceBindings.h"
#include "core/agent/TorrentSession.h"

namespace {

// Runs on the core thread.
class CoreNetworkHost final : public NetworkChangeHost {
public:
    explicit CoreNetworkHost(SyncManager& core) : core_(core) {}

    bool IsShuttingDown() override { return core_.IsShutdownStarted(); }
    void StopCore(int source, int seconds) override {
        core_.Stop(static_cast<SuspendState::Source>(source), seconds);
    }
    void StartCore(int source) override { core_.Start(static_cast<SuspendState::Source>(source)); }
    void NotifyNetworkReloaded() override {
        // The listeners are walked and called with the core lock held.
        CoreLockGuard lock;
        ForEachCoreListener([](SyncCoreListener* listener) { listener->OnNetworkReloaded(); });
    }
    // The text is optional and is written only when the error exists; on false the caller's string
    // keeps its content.
    bool FindCoreError(int64_t code, std::string* text) override {
        const std::shared_ptr<BaseCoreError> error = core_.GetCoreState().GetError(code);
        if (!error) return false;
        if (text != nullptr) *text = error->GetMessage();
        return true;
    }
    void AddCoreError(int type, int64_t code, const std::string& text, int64_t delay, int64_t priority) override {
        core_.GetCoreState().AddError(static_cast<BaseError::ErrorType>(type), code, text,
                                      static_cast<int32_t>(delay), static_cast<int32_t>(priority));
    }
    void RemoveCoreError(int64_t code) override { core_.GetCoreState().RemoveError(code, 0); }
    void ResetDiscoveryRetries() override {
        SyncDiscovery::ResetAllPingCounts();
        Tracker::Controller::Instance().Clear();
    }
    // This pauses the client rather than ending it for good: its counterpart below resumes it.
    void StopManagedClient() override { core_.StopConsoleClient(); }
    void StartManagedClient() override { core_.ResumeConsoleClient(); }
    CoTask::LazyTask StopTorrentNetwork() override {
        return TorrentSession::Pause(CoUtil::Scheduler::GetDefault());
    }
    void StartTorrentNetwork() override { TorrentSession::Run(core_.GetRunContext()->settings); }
    std::vector<ConnectionPool*> GetConnectionPools() override { return TorrentSession::GetPools(); }
    // Only the call matters here; the returned instance is not used.
    void EnsureLanDiscovery() override { LANDiscovery::Instance(); }
    void DropTunnelChecks() override { TunnelCheckConnection::ReleaseAllPending(); }
    void RebindListenSockets(bool force) override {
        TorrentSession::SetupListeningPort(force, core_.GetRunContext()->settings);
    }

private:
    SyncManager& core_;
};

}  // namespace

void SyncManager::CreateNetworkChange() {
    // The host must exist first and live longer than the network change, which is built on a
    // reference to it. The host in turn refers back to this object, so neither may outlive the
    // core.
    networkHost_ = std::make_unique<CoreNetworkHost>(*this);
    networkChange_ = std::make_unique<NetworkChange>(*networkHost_);
    // The network layer's reports reach the network change from here on.
    CoreNetLink::Install();
    // Like the link above, this is installed only once the network change exists, and
    // DestroyNetworkChange removes both before releasing it.
    WebCacheCoreSide::Install();
}

void SyncManager::DestroyNetworkChange() {
    // Outside the core lock: pool threads may take it until they end; the
    // link stays while they may still report to it.
    Net::Stop();
    // From here to the end of the function the lock is held, so code that takes the core lock sees
    // the links and the network change either all present or all gone.
    CoreLockGuard lock;
    // The order mirrors the creation: both links are removed while the network change still
    // exists, so no report can arrive through them for an object already released.
    CoreNetLink::Remove();
    WebCacheCoreSide::Remove();
    // The host is deliberately not released here, so the reference to it stays valid while the
    // network change is destroyed. Afterwards the pointer is null, and the forwarders below turn
    // into calls without effect.
    networkChange_.reset();
    // Interface bindings end with the network.
    InterfaceBindings::Reset();
}

// Like the other forwarders below, this does nothing before CreateNetworkChange and after
// DestroyNetworkChange; the request is dropped, not kept for later.
void SyncManager::ScheduleNetworkChange(NetworkState::ConnectionType type) {
    if (networkChange_) networkChange_->ScheduleNetworkChange(type);
}

bool SyncManager::ChangeNetwork(NetworkState::ConnectionType type) {
    // False has two sources: there is no network change object, or the object itself returned
    // false. The caller cannot tell them apart.
    return networkChange_ && networkChange_->ChangeNetwork(type);
}

void SyncManager::StartNetwork(NetworkState::ConnectionType type) {
    if (networkChange_) networkChange_->StartNetwork(type);
}

void SyncManager::OnBindFailed(const SockAddr& address, const std::string& name, int error,
                               const std::string& errorText) {
    // A failure reported while no network change exists is dropped without a log line here.
    if (networkChange_) networkChange_->OnBindFailed(address, name, error, errorText);
}

void SyncManager::UpdateBindPortError() {
    if (networkChange_) networkChange_->UpdateBindPortError();
}
