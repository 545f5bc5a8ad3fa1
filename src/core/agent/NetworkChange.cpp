#include "core/agent/NetworkChange.h"

#include <chrono>
#include <future>
#include <thread>

#include "errors/SyncErrors.h"
#include "core/base/SyncMessageThread.h"
#include "core/agent/ApplySettings.h"
#include "core/agent/InterfaceBindingsSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "crypto/AppSecrets.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/PortBinding.h"
#include "util/net/SockAddr.h"
#include "util/string/strfmt.h"

// ---- Host defaults

void NetworkChangeHost::ReapplyNetworkSettings() {
    InitInterfaceBindingsFromSettings();
    SettingsLockGuard lock(GetSettingsLock());
    ReapplyNetworkSettingsLocked();
}

void NetworkChangeHost::UpdateDecryptError() { GetAppSecrets().UpdateCoreError(); }

int32_t NetworkChangeHost::GetConfiguredBindPort() {
    SettingsLockGuard lock(GetSettingsLock());
    return g_coreSettings.bind_port;
}

uint16_t NetworkChangeHost::GetBoundBindPort() { return PortBinding::GetListeningPort(); }

// ---- Retries

// Refused changes are retried by the per-second step, not by reposting a
// task each cycle: a repost would spin the core thread for as long as the
// active reload lasts (which has no limit while pools stay busy).
class NetworkChange::RetryTicker final : public BaseTask {
public:
    explicit RetryTicker(NetworkChange& owner) : owner_(owner) {}
    void SecondsTick() override { owner_.RetryPending(); }
    void InvokeImmediately() override {}

private:
    NetworkChange& owner_;
};

NetworkChange::NetworkChange(NetworkChangeHost& host) : host_(host) {}

NetworkChange::~NetworkChange() {
    StopMonitor();
    retry_.reset();
    task_.reset();
}

// A reload scheduled but not yet started counts: replacing it would drop a change.
bool NetworkChange::IsReloadActive() const { return task_ && (task_->IsActive() || task_->IsPending()); }

void NetworkChange::ScheduleNetworkChange(NetworkState::ConnectionType type) {
    // Older refused changes go first, so the last reload is for the newest state.
    if (pending_.empty() && ChangeNetwork(type)) return;
    pending_.push_back(type);
    if (!retry_) retry_ = std::make_unique<RetryTicker>(*this);
}

void NetworkChange::RetryPending() {
    while (!pending_.empty() && ChangeNetwork(pending_.front())) pending_.pop_front();
}

bool NetworkChange::ChangeNetwork(NetworkState::ConnectionType type) {
    if (IsReloadActive() || host_.IsShuttingDown()) return false;
    auto factory = [this, type](CoUtil::Scheduler& scheduler) { return Reload(scheduler, type); };
    task_ = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(std::move(factory), kTaskName,
                                                                      CoUtil::Scheduler{0, 0});
    task_->Schedule("ChangeNetwork");
    return true;
}

CoTask::LazyTask NetworkChange::StopNetworkServices() {
    host_.StopManagedClient();
    CoTask::LazyTask stop = host_.StopTorrentNetwork();
    co_await std::move(stop);
}

CoTask::LazyTask NetworkChange::Reload(CoUtil::Scheduler& scheduler, NetworkState::ConnectionType type) {
    LogPrint(LOG_GENERAL, "We are about network reload");
    if (type == NetworkState::NO_NETWORK)
        host_.AddCoreError(1, SE_NO_NETWORK, std::string(), 5, 0);
    else
        host_.RemoveCoreError(SE_NO_NETWORK);

    host_.StopCore(kStopSource, 0);
    host_.ResetDiscoveryRetries();
    {
        CoTask::LazyTask stop = StopNetworkServices();
        co_await std::move(stop);
    }
    co_await scheduler.Yield();

    host_.DropTunnelChecks();
    while (!PauseAllPools(host_.GetConnectionPools())) co_await scheduler.Yield();

    host_.StartTorrentNetwork();
    StartNetwork(type);
    host_.StartManagedClient();
    if (type != NetworkState::NO_NETWORK) host_.StartCore(kStopSource);
    host_.NotifyNetworkReloaded();
    LogPrint(LOG_GENERAL, "Network reloaded");
    UpdateBindPortError();
    host_.UpdateDecryptError();
}

void NetworkChange::StartNetwork(NetworkState::ConnectionType type) {
    if (type == NetworkState::NO_NETWORK) return;
    host_.EnsureLanDiscovery();
    host_.ReapplyNetworkSettings();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    NetworkChangeHost* host = &host_;
    RunInMessageThread([host, done] {
        host->RebindListenSockets(true);
        done->set_value();
    });
    // A task the core thread refused breaks the promise: wait() returns then too.
    finished.wait();
}

void NetworkChange::OnBindFailed(const SockAddr& address, const std::string& name, int error,
                                 const std::string& errorText) {
    if (static_cast<int32_t>(address.port) != host_.GetConfiguredBindPort()) return;
    bindFailures_[name] = StrFormat("%A: %d (%s)", &address, error, errorText.c_str());
}

void NetworkChange::UpdateBindPortError() {
    const int32_t configured = host_.GetConfiguredBindPort();
    const uint16_t bound = host_.GetBoundBindPort();
    // No port at all is as busy as a configured port taken by another.
    if (bound == 0 || (configured != 0 && configured != static_cast<int32_t>(bound))) {
        std::string joined;
        for (const auto& [name, text] : bindFailures_) {
            if (!joined.empty()) joined += "; ";
            joined += StrFormat("%s %s", name.c_str(), text.c_str());
        }
        const std::string instead = bound != 0 ? StrFormat("; listening on port %d instead", static_cast<int>(bound))
                                               : std::string("; no other port could be bound");
        const std::string message =
            StrFormat("Bind port %d is busy (%s)%s", configured, joined.c_str(), instead.c_str());
        std::string current;
        if (!host_.FindCoreError(SE_BIND_PORT_BUSY, &current) || current != message) {
            // Peers that name the configured port never reach this one: the
            // user who started the agent sees it, once per change.
            ReportToConsole(message);
            host_.RemoveCoreError(SE_BIND_PORT_BUSY);
            host_.AddCoreError(1, SE_BIND_PORT_BUSY, message, 5, 0);
        } else {
            LogPrint(LOG_GENERAL, "%s", message.c_str());
        }
    } else {
        host_.RemoveCoreError(SE_BIND_PORT_BUSY);
    }
    bindFailures_.clear();
}

bool NetworkChange::StartMonitor() {
    if (!monitor_) monitor_ = std::make_unique<NetworkReachability>();
    return monitor_->IsWatching();
}

void NetworkChange::StopMonitor() { monitor_.reset(); }
