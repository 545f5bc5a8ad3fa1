// The core object's side of the network start and change: the host the
// reload runs against and the forwarders to it.

#include <map>
#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/NetworkChange.h"
#include "logging/Log.h"

namespace {

// Runs on the core thread. The core state does not exist yet: its errors
// are kept here and logged.
class CoreNetworkHost final : public NetworkChangeHost {
public:
    explicit CoreNetworkHost(SyncManager& core) : core_(core) {}

    bool IsShuttingDown() override { return core_.IsShutdownStarted(); }
    void StopCore(int source, int seconds) override {
        core_.Stop(static_cast<SuspendState::Source>(source), seconds);
    }
    void StartCore(int source) override { core_.Start(static_cast<SuspendState::Source>(source)); }
    // Listeners are called with the core lock held for the whole round.
    void NotifyNetworkReloaded() override {
        CoreLockGuard lock;
        ForEachCoreListener([](SyncCoreListener* listener) { listener->OnNetworkReloaded(); });
    }
    // text may be null when the caller only asks whether the code is present; on a miss it is left
    // unchanged.
    bool FindCoreError(int64_t code, std::string* text) override {
        auto it = errors_.find(code);
        if (it == errors_.end()) return false;
        if (text != nullptr) *text = it->second;
        return true;
    }
    // One text is kept per code, so adding code 5 twice leaves the later text. The type is only
    // logged, and the last two arguments are ignored.
    void AddCoreError(int type, int64_t code, const std::string& text, int64_t, int64_t) override {
        errors_[code] = text;
        LogPrint(LOG_GENERAL, "core error added: type %d, code %Ld, \"%s\"", type, code, text.c_str());
    }
    // Removing a code that is not stored does nothing and logs nothing.
    void RemoveCoreError(int64_t code) override {
        if (errors_.erase(code) != 0) LogPrint(LOG_GENERAL, "core error removed: code %Ld", code);
    }

private:
    SyncManager& core_;
    std::map<int64_t, std::string> errors_;
};

}  // namespace

// The host comes first because the NetworkChange is built on a reference to it.
void SyncManager::CreateNetworkChange() {
    networkHost_ = std::make_unique<CoreNetworkHost>(*this);
    networkChange_ = std::make_unique<NetworkChange>(*networkHost_);
}

// Only the change object is destroyed, under the core lock; the host it refers to stays alive
// throughout its destructor. Afterwards the forwarders below find a null pointer and do nothing.
void SyncManager::DestroyNetworkChange() {
    CoreLockGuard lock;
    networkChange_.reset();
}

void SyncManager::ScheduleNetworkChange(NetworkState::ConnectionType type) {
    if (networkChange_) networkChange_->ScheduleNetworkChange(type);
}

// False also covers the time before CreateNetworkChange and after DestroyNetworkChange, when there
// is nothing to forward to.
bool SyncManager::ChangeNetwork(NetworkState::ConnectionType type) {
    return networkChange_ && networkChange_->ChangeNetwork(type);
}

void SyncManager::StartNetwork(NetworkState::ConnectionType type) {
    if (networkChange_) networkChange_->StartNetwork(type);
}

void SyncManager::OnBindFailed(const SockAddr& address, const std::string& name, int error,
                               const std::string& errorText) {
    if (networkChange_) networkChange_->OnBindFailed(address, name, error, errorText);
}

void SyncManager::UpdateBindPortError() {
    if (networkChange_) networkChange_->UpdateBindPortError();
}
