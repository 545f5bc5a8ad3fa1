#include "net/ServiceConnectionManager.h"

#include "net/BindState.h"
#include "net/util/WebCache.h"
#include "util/threads/ThreadHelpers.h"
#include "util/time/Clocks.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

}  // namespace

ServiceConnectionManager::ServiceConnectionManager(std::string name, uint16_t index, int64_t defaultTimeout)
    : ConnectionPool(std::move(name), index, false, static_cast<int64_t>(GetMonotonicMicros() / kMicrosPerSecond),
                     defaultTimeout) {}

ServiceConnectionManager::~ServiceConnectionManager() { Stop(); }

void ServiceConnectionManager::StartThreads() {
    StartNetworkThread([this] { NetworkLoop(); });
    WaitUntilStarted();
}

void ServiceConnectionManager::Resume() {
    Net::GetBindState().RunReadLocked([this] { ConnectionPool::Resume(); });
}

void ServiceConnectionManager::NetworkLoop() {
    SetCurrentThreadName(kThreadName);
    SeedRand();
    if (stopped()) return;
    do {
        ServicePass(kWaitMillis);
        WebCache::DeliverSessionEvents();
        RunTimers(GetMonotonicMicros());
    } while (!stopped());
}

