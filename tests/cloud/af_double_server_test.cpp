// The Azure Files double takes the agent's Shared Key signatures as the
// service does: blob requests signed by the agent's Azure Blob code (which
// azurite accepts, az_server_test) pass its check and are refused only for
// their service version; a wrong key is refused with 403.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "cloud/azure/requests/AzListRequests.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace af_double_server_test {

using testsupport::AzureFilesServer;
using testsupport::CloudTestHttp;

class AfDoubleSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new AzureFilesServer;
        http.Start();
    }
    static void TearDownTestSuite() {
        http.Stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
        CoreWallNow.store(Timestamp::Now().seconds);
    }

    AzCredentials Credentials(const std::string& key = AzureFilesServer::kKey) const {
        AzCredentials c;
        c.account = AzureFilesServer::kAccount;
        c.container = "share";
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(key);
        return c;
    }
    template <class RequestT>
    std::shared_ptr<RequestT> Send(std::shared_ptr<RequestT> request, const std::string& key = AzureFilesServer::kKey) {
        CloudConnection<RequestT, AzCredentials> connection(Credentials(key), http.Transport());
        return connection.Request(std::move(request));
    }

    static inline AzureFilesServer* server = nullptr;
    static inline CloudTestHttp http;
};

TEST_F(AfDoubleSignatureTest, AgentSignedBlobRequestsPassTheCheckAndFailOnlyForTheirVersion) {
    const std::string wrongKey = std::string(86, 'A') + "==";
    const size_t mark = server->LogLines().size();

    // A HEAD of an escaped path, a PUT with a body and metadata, a GET with a
    // query of several parameters.
    const auto properties = Send(std::make_shared<AzGetBlobPropertiesRequest>("dir/a b+c.txt"));
    EXPECT_EQ(properties->response.error.http_status, 400);
    const auto put = Send(std::make_shared<AzPutBlobRequest>("x/y.bin", ByteVector("0123456789", 10),
                                                             CloudMetaMap{{"mtime", "1700000000"}}));
    EXPECT_EQ(put->response.error.http_status, 400);
    EXPECT_EQ(put->response.providerError, "InvalidHeaderValue");
    const auto list = Send(std::make_shared<AzListBlobsRequest>("dir/a b", 7, "/", "marker=1", 0));
    EXPECT_EQ(list->response.error.http_status, 400);
    EXPECT_EQ(list->response.providerError, "InvalidHeaderValue");

    const auto refused = Send(std::make_shared<AzGetBlobPropertiesRequest>("dir/a b+c.txt"), wrongKey);
    EXPECT_EQ(refused->response.error.http_status, 403);
    EXPECT_EQ(refused->response.error.system_error, EACCES);

    const auto lines = server->LogLinesSince(mark);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].ends_with(" 400")) << lines[i];
    EXPECT_TRUE(lines[3].ends_with(" 403")) << lines[3];
}

}  // namespace af_double_server_test
