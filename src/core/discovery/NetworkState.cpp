/*
 * Works out which kind of network the machine is on and carries changes of it to the core thread.
 * An address change recomputes the type and, under the core lock, pokes one of two debounce tasks;
 * the task that falls due posts a message, and its processing stores the name and type and passes
 * the change on to the core services. The stored type therefore follows the machine with a delay,
 * while ComputeConnectionType reads the machine directly.
 */
#include "core/discovery/NetworkState.h"

#include <cstring>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/util/LocalAddresses.h"
#include "net/util/NetworkInterfaces.h"
#include "util/posix/NetworkMonitor.h"
#include "util/print/LogPrint.h"

// ---- NetworkState

NetworkState* NetworkState::Instance() {
    // Threads racing for the first call all wait for the one construction, which already computes
    // the present type.
    static std::once_flag once;
    static NetworkState* instance = nullptr;
    std::call_once(once, [] { instance = new NetworkState(ComputeConnectionType()); });
    return instance;
}

const char* NetworkState::TypeName(int type) {
    switch (type) {
        case NO_NETWORK: return "NO_NETWORK";
        case MOBILE_NETWORK: return "MOBILE_NETWORK";
        case WIFI_NETWORK: return "WIFI_NETWORK";
        case WIRED_NETWORK: return "WIRED_NETWORK";
        default: return "UNKNOWN";
    }
}

NetworkState::ConnectionType NetworkState::ComputeConnectionType() {
    const SockAddr local = GetLocalAddressAnyFamily();
    if (!(local).IsSpecified()) return NO_NETWORK;
    for (const auto& [name, record] : ListNetworkInterfaces(0)) {
        for (const auto& [held, netmask] : record.addresses) {
            if (std::memcmp(held.addr, local.addr, sizeof(held.addr)) != 0) continue;
            // Mobile is tested first, so an interface marked both mobile and wireless counts as
            // mobile.
            if (record.mobile) return MOBILE_NETWORK;
            return record.wireless ? WIFI_NETWORK : WIRED_NETWORK;
        }
    }
    // A bind address no interface holds any longer: nothing to reach the network with.
    return NO_NETWORK;
}

void NetworkState::PostNetworkChange(ConnectionType type, const std::string& name) {
    LogPrintMasked(LOG_NET, "Posting message to change network to %s", TypeName(type));
    SyncMessageThread::Get().AddMessage(new NetworkChangedMessage(type, name));
}

void NetworkState::PostNetworkTypeChange(ConnectionType type) { PostNetworkChange(type, std::string()); }

void NetworkState::OnNetworkChangeEvent(ConnectionType type, const std::string& name) {
    LogPrintMasked(LOG_NET, "Got network change event (suggested type: %s)", TypeName(type));
    {
        // The name's lock ends with this block, so it is not held while the core services are
        // called below.
        std::lock_guard<std::mutex> hold(nameLock_);
        name_ = name;
    }
    // The type is what the machine has now, so an offline change reloads as offline.
    type_.store(type, std::memory_order_release);
    if (CoreServices::IsStarted()) CoreServices::Get()->ScheduleNetworkChange(type);
}

std::string NetworkState::GetNetworkName() const {
    std::lock_guard<std::mutex> hold(nameLock_);
    return name_;
}

void NetworkState::NetworkChangedMessage::Process() { NetworkState::Instance()->OnNetworkChangeEvent(type_, name_); }

// ---- NetworkReachability

NetworkReachability::NetworkReachability() {
    {
        CoreLockGuard lock;
        // With the largest duration as maximum delay only the quiet period counts: pokes at 0, 400
        // and 900 ms let the action run once more than 1900 ms have passed.
        const auto noMaximum = std::chrono::milliseconds::max();
        connected_ = std::make_shared<Task>(kQuietPeriod, noMaximum, [this] { PostIfEnabled(latest_); });
        disconnected_ =
            std::make_shared<Task>(kQuietPeriod, noMaximum, [this] { PostIfEnabled(NetworkState::NO_NETWORK); });
    }
    monitor_ = std::make_unique<NetworkMonitor>([this] { OnAddressChange(); });
    // Without change events the watcher stays silent; the present state is still judged.
    monitor_->Start();
    OnAddressChange();
}

NetworkReachability::~NetworkReachability() {
    // Stopped before the tasks go, because its handler pokes them, and outside the core lock,
    // because that handler takes the lock itself.
    monitor_->Stop();
    CoreLockGuard lock;
    connected_.reset();
    disconnected_.reset();
}

bool NetworkReachability::IsWatching() const { return monitor_->IsRunning(); }

void NetworkReachability::OnAddressChange() {
    // The addresses are read before the core lock is taken.
    const NetworkState::ConnectionType type = NetworkState::ComputeConnectionType();
    CoreLockGuard lock;
    // On the first call an online result is dropped when the stored state is already online; later
    // calls poke even if the type is unchanged.
    if (type == NetworkState::NO_NETWORK) {
        disconnected_->Poke();
    } else if (!firstCallback_ || NetworkState::Instance()->GetConnectionType() == NetworkState::NO_NETWORK) {
        // Read only when the task fires, so a burst that passes from wired to Wi-Fi posts Wi-Fi.
        latest_ = type;
        connected_->Poke();
    }
    firstCallback_ = false;
}

void NetworkReachability::PostIfEnabled(NetworkState::ConnectionType type) {
    // The setting is asked when the task fires, not when it is poked. Before the core has started
    // there is no setting to ask, and the change is posted.
    if (CoreServices::IsStarted()) {
        TransferSettings* settings = CoreServices::Get()->GetCoreSettings();
        if (settings && !settings->Get<bool>(tsid::enable_network_notifications)) return;
    }
    NetworkState::Instance()->PostNetworkTypeChange(type);
}
