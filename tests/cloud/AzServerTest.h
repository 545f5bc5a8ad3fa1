#pragma once
// A suite against the Azure Blob emulator (azurite, tests/support): one
// emulator per suite, a container of its own per test made with the
// agent's own request, its credentials in the registry under the
// container's key, the agent's HTTP client on loopback and the
// connections' pauses on a recording clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace testsupport {

class AzServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new AzuriteServer;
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
        CloudStorage::Instance().Load(BencodedDict());
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        container = server->NewContainerName(info != nullptr ? info->name() : "test");
        CloudStorage::Instance().Store<AzCredentials>().Set(Credentials(), true);
        const auto made = Connection<AzCreateContainerRequest>()->Request(std::make_shared<AzCreateContainerRequest>());
        ASSERT_FALSE(made->response.IsError()) << made->response.error.ToString();
        clock.Take();
    }
    void TearDown() override { CloudStorage::Instance().Load(BencodedDict()); }

    // The emulator's account with its key, at its loopback address.
    AzCredentials Credentials() const {
        AzCredentials c;
        c.account = AzuriteServer::kAccount;
        c.container = container;
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(AzuriteServer::kKey);
        return c;
    }
    CloudTransport Transport() const { return http.Transport(); }
    // The cloud path of a blob in the test's container.
    std::string PathOf(const std::string& blob) const {
        return std::string("cloud://azure/") + AzuriteServer::kAccount + "/" + container + "/" + blob;
    }
    // A connection with the registry's credentials of the test's container.
    template <class RequestT>
    std::shared_ptr<CloudConnection<RequestT, AzCredentials>> Connection() const {
        return std::make_shared<CloudConnection<RequestT, AzCredentials>>(CloudPathT<std::string>(PathOf("x")),
                                                                          Transport());
    }
    // One request through its own connection.
    template <class RequestT>
    std::shared_ptr<RequestT> Send(std::shared_ptr<RequestT> request) const {
        return Connection<RequestT>()->Request(std::move(request));
    }

    static inline AzuriteServer* server = nullptr;
    static inline CloudTestHttp http;
    static inline RecordingCloudClock& clock = http.clock;
    std::string container;
};

}  // namespace testsupport
