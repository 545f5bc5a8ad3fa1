#pragma once
// A suite of Google Storage tests against the cloud test server in its
// Google Storage mode (s3rver behind the front at gs.test over TLS): the
// agent's HTTP client on loopback with the test's names resolved to
// 127.0.0.1 and the front's CA trusted alone, the bucket's credentials in
// the registry, the connections' pauses on a recording clock, and every
// request of a test checked for a good signature (no 403 in the front's
// log).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/gs/GSConnection.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace testsupport {

class GSServerTest : public CloudServerTest<CloudServer::Mode::Gs> {
protected:
    using Base = CloudServerTest<CloudServer::Mode::Gs>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        names = new ScopedLoopbackNames({CloudServer::kGsHost});
        trust = new ScopedTrustedCA(server->CaFile());
        http.Start();
        http.link->resolver = names->resolver();
    }
    static void TearDownTestSuite() {
        http.Stop();
        delete trust;
        trust = nullptr;
        delete names;
        names = nullptr;
        Base::TearDownTestSuite();
    }
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(trust->loaded()) << server->CaFile();
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        CloudStorage::Instance().Store<GSCredentials>().Set(Credentials(), true);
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

    GSCredentials Credentials() const {
        GSCredentials c;
        c.bucket = bucket;
        c.project = CloudServer::kGsProject;
        c.endpoint = server->Endpoint();
        c.proto = "https";
        c.authType = CloudAuthType::kAccessKey;
        c.accessId = Secrets::String(CloudServer::kGsAccessId);
        c.accessSecret = Secrets::String(CloudServer::kGsSecret);
        return c;
    }
    CloudTransport Transport() const { return http.Transport(); }
    // The cloud path of an object in the test's bucket.
    std::string PathOf(const std::string& name) const {
        return std::string("cloud://gs/") + CloudServer::kGsProject + "/" + bucket + "/" + name;
    }
    std::shared_ptr<GSConnection> Connection() const {
        return std::make_shared<GSConnection>(CloudPathT<std::string>(PathOf("x")), Transport());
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
    static inline ScopedLoopbackNames* names = nullptr;
    static inline ScopedTrustedCA* trust = nullptr;
    size_t mark = 0;
    size_t seen = 0;
};

}  // namespace testsupport
