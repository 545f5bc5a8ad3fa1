#pragma once
// The agent's HTTP client as the cloud server tests use it: the network
// started on loopback with its own settings, one connection pool, and the
// connections' pauses on a recording clock.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/CloudConnection.h"
#include "settings/TransferSettings.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"

namespace testsupport {

// Records the connections' pauses instead of waiting them out.
class RecordingCloudClock final : public CloudClock {
public:
    void Pause(std::chrono::milliseconds pause) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(static_cast<int>(pause.count()));
    }
    void PauseMicros(std::chrono::microseconds pause) override {
        std::lock_guard<std::mutex> lock(mutex_);
        finePauses_.push_back(pause.count());
    }
    int64_t TimerDelayMs(int64_t) override { return 0; }
    std::vector<int> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(pauses_);
    }
    std::vector<int64_t> TakeMicros() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(finePauses_);
    }

private:
    std::mutex mutex_;
    std::vector<int> pauses_;
    std::vector<int64_t> finePauses_;
};

// Start in a suite's set-up, Stop in its tear-down.
class CloudTestHttp {
public:
    void Start() {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        // 16 requests at once: a window of part copies fits.
        settings->Set<int>(tsid::disk_worker_pool_size, 8);
        link = new HttpClientTestLink;
        link->settings = settings;
        previousNoIpv6 = g_coreSettings.net_disable_incoming_ipv6;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(link);
        InterfaceBindings::Init("", "");
        Net::Start(settings);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        pool = new HttpConnectionPool(context);
    }
    void Stop() {
        delete pool;
        pool = nullptr;
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
        delete link;
        link = nullptr;
        settings.reset();
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6;
    }
    CloudTransport Transport() { return CloudTransport{pool, &clock}; }

    std::shared_ptr<TransferSettings> settings;
    HttpClientTestLink* link = nullptr;
    HttpConnectionPool* pool = nullptr;
    uint8_t previousNoIpv6 = 0;
    RecordingCloudClock clock;
};

}  // namespace testsupport
