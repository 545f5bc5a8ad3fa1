#pragma once
// A suite of S3 handles against the cloud test server (s3rver behind the
// verifying front, tests/support): the agent's HTTP client on loopback, the
// bucket's credentials in the registry, the connections' pauses on a
// recording clock, and every request of a test checked for a good
// signature (no 403 in the front's log).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/s3/S3Connection.h"
#include "core/settings/TransferSettings.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"
#include "support/CloudServer.h"
#include "transfer/CloudCredentials.h"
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

class S3HandleServerTest : public CloudServerTest<> {
protected:
    using Base = CloudServerTest<>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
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
        Base::TearDownTestSuite();
    }
    void SetUp() override {
        Base::SetUp();
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        CloudStorage::Instance().Store<S3Credentials>().Set(Credentials(), true);
        clock.Take();
        mark = server->LogLines().size();
        seen = mark;
    }
    void TearDown() override {
        for (const std::string& line : server->LogLinesSince(mark))
            EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        CloudStorage::Instance().Load(BencodedDict());
        Base::TearDown();
    }

    S3Credentials Credentials() const {
        S3Credentials c;
        c.bucket = bucket;
        c.region = "us-east-1";
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccessKey;
        c.accessId = Secrets::String(CloudServer::kKeyId);
        c.accessSecret = Secrets::String(CloudServer::kSecret);
        return c;
    }
    CloudTransport Transport() const { return CloudTransport{pool, &clock}; }
    // The cloud path of a key in the test's bucket.
    std::string PathOf(const std::string& key) const { return "cloud://s3/us-east-1/" + bucket + "/" + key; }
    std::shared_ptr<S3Connection> Connection() const {
        return std::make_shared<S3Connection>(CloudPathT<std::string>(PathOf("x")), Transport());
    }
    // The front's lines since the last call (or the test's start).
    std::vector<std::string> NewLines() {
        std::vector<std::string> lines = server->LogLinesSince(seen);
        seen += lines.size();
        return lines;
    }
    void SkipLines() { NewLines(); }

    static inline std::shared_ptr<TransferSettings> settings;
    static inline HttpClientTestLink* link = nullptr;
    static inline HttpConnectionPool* pool = nullptr;
    static inline uint8_t previousNoIpv6 = 0;
    static inline RecordingCloudClock clock;
    size_t mark = 0;
    size_t seen = 0;
};

}  // namespace testsupport
