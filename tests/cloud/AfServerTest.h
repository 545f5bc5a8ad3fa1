#pragma once
// A suite against the Azure Files double (tests/support): one server per
// suite, a share of its own per test, its credentials in the registry under
// the share's key, the agent's HTTP client on loopback and the connections'
// pauses on a recording clock. The double's request log tells what was sent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/af/AfConnection.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace testsupport {

class AfServerTest : public ::testing::Test {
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
        CloudStorage::Instance().Load(BencodedDict());
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        share = server->NewShare(info != nullptr ? info->name() : "test");
        ASSERT_FALSE(share.empty()) << server->Failure();
        CloudStorage::Instance().Store<AfCredentials>().Set(Credentials(), true);
        clock.Take();
    }
    void TearDown() override {
        if (server != nullptr && server->Running()) server->ClearFaults();
        CloudStorage::Instance().Load(BencodedDict());
    }

    // The double's account with its key, at its loopback address.
    AfCredentials Credentials() const {
        AfCredentials c;
        c.account = AzureFilesServer::kAccount;
        c.container = share;
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(AzureFilesServer::kKey);
        return c;
    }
    CloudTransport Transport() const { return http.Transport(); }
    // The cloud path of a path in the test's share ("" for its root).
    std::string PathOf(const std::string& path) const {
        std::string url = std::string("cloud://af/") + AzureFilesServer::kAccount + "/" + share;
        if (!path.empty()) url += "/" + path;
        return url;
    }
    // The double's log lines from now on: Mark(), act, Sent().
    void Mark() { mark_ = server->LogLines().size(); }
    std::vector<std::string> Sent() const { return server->LogLinesSince(mark_); }
    // "<method> <path inside the share>[?query]" of each line sent since
    // Mark(), the status and extras cut off.
    std::vector<std::string> SentRequests() const {
        std::vector<std::string> out;
        const std::string root = std::string("/") + AzureFilesServer::kAccount + "/" + share;
        for (const std::string& line : Sent()) {
            const size_t space = line.find(' ');
            const size_t end = line.find(' ', space + 1);
            std::string target = line.substr(space + 1, end - space - 1);
            if (target.rfind(root, 0) == 0) target = target.substr(root.size());
            out.push_back(line.substr(0, space) + " " + target);
        }
        return out;
    }

    static inline AzureFilesServer* server = nullptr;
    static inline CloudTestHttp http;
    static inline RecordingCloudClock& clock = http.clock;
    std::string share;

private:
    size_t mark_ = 0;
};

}  // namespace testsupport
