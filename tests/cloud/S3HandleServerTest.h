#pragma once
// A suite of S3 handles against the cloud test server (s3rver behind the
// verifying front, tests/support): the agent's HTTP client on loopback, the
// bucket's credentials in the registry, the connections' pauses on a
// recording clock, and every request of a test checked for a good
// signature (no 403 in the front's log).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/s3/S3Connection.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace testsupport {

class S3HandleServerTest : public CloudServerTest<> {
protected:
    using Base = CloudServerTest<>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        http.Start();
    }
    static void TearDownTestSuite() {
        http.Stop();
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
    CloudTransport Transport() const { return http.Transport(); }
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

    static inline CloudTestHttp http;
    static inline RecordingCloudClock& clock = http.clock;
    size_t mark = 0;
    size_t seen = 0;
};

}  // namespace testsupport
