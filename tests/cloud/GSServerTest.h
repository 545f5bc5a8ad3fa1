#pragma once
// A suite against the cloud test server in its Google Storage mode (s3rver
// behind the front, tests/support CloudServer): one server per suite, a
// bucket of its own per test, its credentials in the registry under the
// bucket's key, the agent's HTTP client on loopback over TLS (the front's
// CA trusted, gs.test and its subdomains resolving to 127.0.0.1), the
// connections' pauses on a recording clock, and every request of a test
// checked for a good signature (no 403 in the front's log).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/gs/GSConnection.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace testsupport {

class GSServerTest : public CloudServerTest<CloudServer::Mode::Gs> {
protected:
    using Base = CloudServerTest<CloudServer::Mode::Gs>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        if (server->Running()) trust = new ScopedTrustedCA(server->CaFile());
        names = new ScopedLoopbackNames({CloudServer::kGsHost});
        http.Start();
        http.link->resolver = names->resolver();
    }
    static void TearDownTestSuite() {
        http.Stop();
        delete names;
        names = nullptr;
        delete trust;
        trust = nullptr;
        Base::TearDownTestSuite();
    }
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(trust != nullptr && trust->loaded());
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
    // The cloud path of the bucket's root, or of an object name in it.
    std::string PathOf(const std::string& name) const {
        const std::string root = std::string("cloud://gs/") + CloudServer::kGsProject + "/" + bucket;
        return name.empty() ? root : root + "/" + name;
    }
    std::shared_ptr<GSConnection> Connection() const {
        return std::make_shared<GSConnection>(CloudPathT<std::string>(PathOf("")), Transport());
    }
    // One request through its own connection.
    template <class RequestT>
    std::shared_ptr<RequestT> Send(std::shared_ptr<RequestT> request) const {
        Connection()->Request(request);
        return request;
    }
    // The front's lines since the last call (or the test's start).
    std::vector<std::string> NewLines() {
        std::vector<std::string> lines = server->LogLinesSince(seen);
        seen += lines.size();
        return lines;
    }
    void SkipLines() { NewLines(); }

    static inline ScopedTrustedCA* trust = nullptr;
    static inline ScopedLoopbackNames* names = nullptr;
    static inline CloudTestHttp http;
    static inline RecordingCloudClock& clock = http.clock;
    size_t mark = 0;
    size_t seen = 0;
};

}  // namespace testsupport
