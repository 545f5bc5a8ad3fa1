#pragma once
// The network side of the cloud handle suites: the agent's HTTP client on
// loopback with its pool (16 requests at once), the core's wall clock, and
// the connections' pauses on a recording clock. Server is the suite's base
// (a test server suite, or ::testing::Test for servers a test starts).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "core/settings/TransferSettings.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"
#include "util/bencode/bencoding.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace testsupport {

// Records the connections' pauses instead of waiting them out.
class RecordingCloudClock final : public CloudClock {
public:
    void Pause(std::chrono::milliseconds pause) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(static_cast<int>(pause.count()));
    }
    int64_t TimerDelayMs(int64_t) override { return 0; }
    std::vector<int> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(pauses_);
    }

private:
    std::mutex mutex_;
    std::vector<int> pauses_;
};

template <class Server>
class CloudHandleNet : public Server {
protected:
    static void SetUpTestSuite() {
        Server::SetUpTestSuite();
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
    static void TearDownTestSuite() {
        delete pool;
        pool = nullptr;
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
        delete link;
        link = nullptr;
        settings.reset();
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6;
        Server::TearDownTestSuite();
    }
    // The registry emptied before and after each test.
    void SetUp() override {
        Server::SetUp();
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        clock.Take();
    }
    void TearDown() override {
        CloudStorage::Instance().Load(BencodedDict());
        Server::TearDown();
    }

    CloudTransport Transport() const { return CloudTransport{pool, &clock}; }

    static inline std::shared_ptr<TransferSettings> settings;
    static inline HttpClientTestLink* link = nullptr;
    static inline HttpConnectionPool* pool = nullptr;
    static inline uint8_t previousNoIpv6 = 0;
    static inline RecordingCloudClock clock;
};

}  // namespace testsupport
