#pragma once
// A suite against the Graph double (tests/support): one double per suite,
// emptied before each test, a token it issued and the resolved site and
// drive in the registry under the drive's storage key, the agent's HTTP
// client on loopback and the connections' pauses on a recording clock.
// The double's request log tells what was sent; its store what the drive
// holds.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "net/http/HttpIncomingMessage.h"
#include "support/GraphDouble.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace testsupport {

class ODServerTest : public ::testing::Test {
protected:
    static constexpr char kTenant[] = "t1";
    static constexpr char kClient[] = "app";
    static constexpr char kSecret[] = "a&b=c+d";
    static constexpr char kDrive[] = "drive-1";
    // The drive's cloud path; an item's is this, "/" and its path.
    static constexpr char kRoot[] = "cloud://od/t1/MySite/Documents";
    // Graph's address of the drive's root as the double sees it.
    static constexpr char kDriveRoot[] = "/v1.0/sites/site-1/drives/drive-1/root";

    static void SetUpTestSuite() {
        http.Start();
        graph = new GraphDouble();
        if (graph->Running()) SetODIdentityEndpointForTesting(graph->Endpoint());
    }
    static void TearDownTestSuite() {
        SetODIdentityEndpointForTesting("");
        delete graph;
        graph = nullptr;
        http.Stop();
    }
    void SetUp() override {
        ASSERT_TRUE(graph != nullptr && graph->Running()) << (graph != nullptr ? graph->Failure() : "");
        ASSERT_TRUE(graph->Clear());
        ASSERT_TRUE(graph->Configure(std::string(R"({"clients":{"t1":{"id":")") + kClient + R"(","secret":")" +
                                     kSecret + R"("}}})"));
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        record = Resolved();
        ASSERT_FALSE(record.accessToken.empty());
        CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
        http.clock.Take();
    }
    void TearDown() override { CloudStorage::Instance().Load(BencodedDict()); }

    // The double's client with a token it issued and the ids resolved.
    static ODCredentials Resolved() {
        ODCredentials c;
        c.tenant = kTenant;
        c.authType = CloudAuthType::kClientSecret;
        c.clientId = kClient;
        c.clientSecret = Secrets::String(kSecret);
        c.endpoint = graph->GraphEndpoint();
        c.proto = "http";
        c.rootName = "MySite";
        c.driveName = "Documents";
        c.accessToken = Token(c);
        c.expiration = CoreWallNow + 3600;
        c.siteId = "site-1";
        c.driveId = kDrive;
        c.idsExpiration = CoreWallNow + 3600;
        return c;
    }
    static Secrets::String Token(const ODCredentials& c) {
        ODGetAccessTokenRequest token;
        token.OnResponse(*http.pool->SendRequest(token.BuildHttpRequest(c)));
        EXPECT_FALSE(token.response.IsError()) << token.response.error.Format(true);
        return token.response.accessToken;
    }
    static std::string PathOf(const std::string& item) {
        return item.empty() ? std::string(kRoot) : std::string(kRoot) + "/" + item;
    }
    static CloudTransport Transport() { return http.Transport(); }
    static std::shared_ptr<ODConnection> Connection() {
        return std::make_shared<ODConnection>(CloudPathT<std::string>(kRoot, false), Transport());
    }
    // The double's request lines except the token's.
    static std::vector<std::string> GraphRequests() {
        std::vector<std::string> lines;
        for (const std::string& line : graph->Requests())
            if (line.find("/oauth2/") == std::string::npos) lines.push_back(line);
        return lines;
    }
    static std::string Stored(const std::string& item) {
        std::string content;
        return graph->Item(kDrive, item, &content) ? content : std::string("<missing>");
    }

    static inline CloudTestHttp http;
    static inline GraphDouble* graph = nullptr;
    ODCredentials record;
};

}  // namespace testsupport
