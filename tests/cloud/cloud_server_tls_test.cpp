// s3rver over TLS with a certificate of a CA made for it, reached by the
// agent's own HTTP client: trusted through the client's trust store once
// the test hands it that CA, refused without it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "net/http/HttpClientTestSupport.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"

namespace cloud_server_tls_test {

using testsupport::CloudServer;

class CloudServerTlsTest : public HttpClientNetTest {
protected:
    static void SetUpTestSuite() { server = new CloudServer(CloudServer::Mode::Tls); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // The base first: its TearDown runs after a failed assertion too.
        HttpClientNetTest::SetUp();
        ASSERT_TRUE(server->Running()) << server->Failure();
    }

    static inline CloudServer* server = nullptr;
};

TEST_F(CloudServerTlsTest, TheServerIsTrustedOnlyThroughTheCAHandedToTheClient) {
    const std::string url = "https://" + server->Endpoint() + "/" + CloudServer::kBucket;
    {
        testsupport::ScopedTrustedCA trust(server->CaFile());
        ASSERT_TRUE(trust.loaded());
        const HttpClientOutcome outcome = Exchange(NewConnection(false), HttpRequest(HTTP_GET, url));
        EXPECT_EQ(outcome.error, 0u) << outcome.errorText;
        EXPECT_EQ(outcome.status, 200);
        EXPECT_NE(outcome.body.find("<Name>photos</Name>"), std::string::npos) << outcome.body;
    }
    // The system's store does not hold the test's CA.
    const HttpClientOutcome refused = Exchange(NewConnection(false), HttpRequest(HTTP_GET, url));
    EXPECT_EQ(refused.error, uint64_t(SE_ENC_PEER_VERIFY_ERROR)) << refused.errorText;
    EXPECT_EQ(refused.status, 0);
}

// The front still makes the test's buckets on a server that speaks TLS.
TEST_F(CloudServerTlsTest, BucketsAreMadeThroughTheFront) {
    const std::string bucket = server->NewBucket("tls bucket");
    ASSERT_FALSE(bucket.empty()) << server->Failure();
    EXPECT_NE(bucket.find("-tls-bucket"), std::string::npos);
    testsupport::ScopedTrustedCA trust(server->CaFile());
    const HttpClientOutcome outcome =
        Exchange(NewConnection(false), HttpRequest(HTTP_GET, "https://" + server->Endpoint() + "/" + bucket));
    EXPECT_EQ(outcome.status, 200) << outcome.errorText;
    EXPECT_NE(outcome.body.find("<Name>" + bucket + "</Name>"), std::string::npos) << outcome.body;
}

}  // namespace cloud_server_tls_test
